// Fuzzes the reader of the downloaded offset data sets (PHP-serialized
// records).
//
// Input layout: byte 0 chooses where the text is cut (as a fraction of its
// length), the rest is the text. Checked:
//   - reading it whole, in two pieces or byte by byte applies the same
//     records and gives the same verdict on the header;
//   - every applied digest is 16 hexadecimal characters;
//   - the records applied, written back in the data-set form, are read back
//     to the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "foundation/ollog.h"
#include "reputation/oloffsetcache.h"

namespace {

using Orlinde::OLDigestKey;
using Orlinde::OLOffsetSetDecoder;

class State : public Orlinde::OLOffsetReplay {
 public:
  void replayAddress(int32_t, const std::string&, const std::string&, uint32_t, uint32_t,
                     int32_t) override {
    std::abort();
  }
  void replayAddressOffset(const std::string&, int32_t) override { std::abort(); }
  void replayAddressDelete(const std::string&) override { std::abort(); }
  void replayMessage(const OLDigestKey& key, int32_t offset, int32_t time) override {
    check(key);
    if (time != 555) std::abort();
    calls.push_back("M" + key.str() + "|" + std::to_string(offset));
    offsets[key.str()] = offset;
  }
  void replayMessageDelete(const OLDigestKey& key) override {
    check(key);
    calls.push_back("X" + key.str());
    offsets.erase(key.str());
  }
  static void check(const OLDigestKey& key) {
    OLDigestKey again;
    if (!OLDigestKey::parse(key.str(), again)) std::abort();
  }
  std::vector<std::string> calls;
  std::map<std::string, int32_t> offsets;
};

Orlinde::OLLog& Log() {
  static Orlinde::OLLog log;
  return log;
}

bool Read(const std::string& text, const std::vector<size_t>& cuts, State& state) {
  OLOffsetSetDecoder decoder(state, Log(), 555);
  size_t at = 0;
  for (size_t cut : cuts) {
    if (!decoder.feed(text.data() + at, cut - at)) std::abort();
    at = cut;
  }
  if (!decoder.feed(text.data() + at, text.size() - at)) std::abort();
  return decoder.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > Orlinde::OLOffsetCache::kMaxRecordBytes) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = text.size() * data[0] / 255;

  State whole;
  const bool wholeOk = Read(text, {}, whole);
  State two;
  if (Read(text, {cut}, two) != wholeOk || two.calls != whole.calls) std::abort();
  if (text.size() <= 512) {
    std::vector<size_t> every;
    for (size_t i = 1; i < text.size(); ++i) every.push_back(i);
    State bytes;
    if (Read(text, every, bytes) != wholeOk || bytes.calls != whole.calls) std::abort();
  }

  std::string again = "a:" + std::to_string(whole.offsets.size()) + ":{";
  int index = 0;
  for (const auto& [key, offset] : whole.offsets) {
    again += "i:" + std::to_string(index++) +
             ";a:4:{s:6:\"action\";s:3:\"add\";s:4:\"type\";i:1;s:3:\"key\";s:16:\"" + key +
             "\";s:6:\"offset\";i:" + std::to_string(offset) + ";}";
  }
  again += "}";
  State back;
  if (!Read(again, {again.size() / 3}, back) || back.offsets != whole.offsets) std::abort();
  return 0;
}
