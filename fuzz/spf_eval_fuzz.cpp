// SPF record parsing and evaluation over DNS answers taken from the input.
// The input is lines: the first is the sender's record, the others are TXT
// records the fake resolver hands out; which name gets which line, and the
// address, MX, PTR and failure answers, follow from a hash of the name so
// that includes, redirects and macros reach deep into the input. Checks the
// evaluation ends within the RFC 7208 look-up limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/olspf.h"
#include "network/olspfutil.h"

namespace {

using namespace Orlinde;

uint32_t Hash(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

class InputLookup : public OLSpfLookup {
 public:
  explicit InputLookup(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  void lookup(const std::string& name, OLSpfQueryType type, OLSpfAnswer& out) override {
    ++calls;
    out.records.clear();
    const uint32_t h = Hash(name) ^ static_cast<uint32_t>(type);
    // The sender's record is always there; other names may fail.
    const bool sender = name == "s.example" && type == kSpfQueryTxt;
    switch (sender ? 7 : h % 8) {
      case 0: out.status = OLSpfAnswer::kTempFail; return;
      case 1: out.status = OLSpfAnswer::kNoName; return;
      case 2: out.status = OLSpfAnswer::kNoData; return;
      default: out.status = OLSpfAnswer::kAnswered; break;
    }
    const uint32_t n = 1 + (h >> 8) % 3;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t v = h * (i + 7);
      switch (type) {
        case kSpfQueryA: out.records.push_back(UTIL_ip4_text((v & 1) ? 0xC0000200u | (v >> 24) : v)); break;
        case kSpfQueryMx:
        case kSpfQueryPtr:
        case kSpfQueryCname: out.records.push_back("h" + std::to_string(v % 13) + ".example"); break;
        case kSpfQueryTxt:
          out.records.push_back(name == "s.example" && i == 0 ? lines_[0] : lines_[v % lines_.size()]);
          if (name == "s.example") i = n;  // one record for the sender
          break;
      }
    }
  }
  int calls = 0;

 private:
  std::vector<std::string> lines_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += static_cast<char>(data[i]);
    }
  }
  auto state = SPF_init("rx.example", "192.0.2.10", "", "", "", 0, 0, 5, 1 + (size % 20));
  if (state == nullptr) abort();
  SPF_smtp_helo(*state, "helo.example");
  SPF_smtp_from(*state, "user@s.example");
  InputLookup dns(lines);
  const SPF_RESULT r = _SPF_fetch_policy(*state, "", dns);
  if (r < SPF_RES_PASS || r > SPF_RES_NO_POLICY) abort();
  // 10 terms, each with at most 10 names, each at most one address look-up,
  // plus the records, explanations and "p" macros: far below this.
  if (dns.calls > 2000) abort();
  return 0;
}
