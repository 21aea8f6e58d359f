// SPF macro expansion of arbitrary texts. Checks that a text the syntax
// check accepts always expands (within the length limit) and that the
// expansion never exceeds the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network/olspfmacro.h"

namespace {

using namespace Orlinde;

class NoDns : public OLSpfLookup {
 public:
  void lookup(const std::string&, OLSpfQueryType, OLSpfAnswer& out) override {
    out.records.clear();
    out.status = OLSpfAnswer::kNoName;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool exp = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto state = SPF_init("rx.example", "192.0.2.10", "", "", "", 0, 0, 5, 10);
  if (state == nullptr) abort();
  SPF_smtp_helo(*state, "helo.example.org");
  SPF_smtp_from(*state, "first-last@sub.sender.example");
  state->in_exp = exp;
  NoDns dns;
  std::string out;
  const bool ok = MACRO_expand(*state, text, dns, out);
  const bool valid = MACRO_valid(text, exp);
  if (ok && !valid) abort();
  if (ok && out.size() > kSpfMaxExpansion) abort();
  // A valid text fails only by growing past the limit: every value here is
  // short, so a text well below it expands.
  if (valid && !ok && text.size() < 256) abort();
  return 0;
}
