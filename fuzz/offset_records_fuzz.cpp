// Fuzzes the reader of the score-offset full file and change log.
//
// Input layout: byte 0 picks the mode (bit 0: change log) and where the text
// is cut (the rest of the byte, as a fraction of the length); the rest is
// the text. Checked:
//   - reading the text whole or in two pieces applies the same records;
//   - every applied digest is 16 hexadecimal characters;
//   - the state the records leave, written back as records and read again,
//     is the same state (the writer and the reader agree).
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
using Orlinde::OLOffsetRecordReader;

// The state a store would hold after the records.
class State : public Orlinde::OLOffsetReplay {
 public:
  void replayAddress(int32_t offset, const std::string& key, const std::string& scores,
                     uint32_t to, uint32_t from, int32_t time) override {
    calls.push_back("A" + key + "|" + std::to_string(offset) + "|" + scores + "|" +
                    std::to_string(to) + "|" + std::to_string(from) + "|" + std::to_string(time));
    addresses[key] = offset;
  }
  void replayAddressOffset(const std::string& key, int32_t offset) override {
    calls.push_back("O" + key + "|" + std::to_string(offset));
    addresses[key] = offset;
  }
  void replayAddressDelete(const std::string& key) override {
    calls.push_back("D" + key);
    addresses.erase(key);
  }
  void replayMessage(const OLDigestKey& key, int32_t offset, int32_t time) override {
    check(key);
    calls.push_back("M" + key.str() + "|" + std::to_string(offset) + "|" + std::to_string(time));
    messages[key.str()] = {offset, time};
  }
  void replayMessageDelete(const OLDigestKey& key) override {
    check(key);
    calls.push_back("X" + key.str());
    messages.erase(key.str());
  }
  static void check(const OLDigestKey& key) {
    OLDigestKey again;
    if (!OLDigestKey::parse(key.str(), again)) std::abort();
  }

  std::vector<std::string> calls;
  std::map<std::string, int32_t> addresses;
  std::map<std::string, std::pair<int32_t, int32_t>> messages;
};

Orlinde::OLLog& Log() {
  static Orlinde::OLLog log;
  return log;
}

void Read(const std::string& text, size_t cut, bool changeLog, State& state) {
  OLOffsetRecordReader reader(state, Log(), changeLog, 777);
  if (!reader.feed(text.data(), cut)) std::abort();
  if (!reader.feed(text.data() + cut, text.size() - cut)) std::abort();
  reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > Orlinde::OLOffsetCache::kMaxRecordBytes) return 0;
  const bool changeLog = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = text.size() * (data[0] >> 1) / 127;

  State whole;
  Read(text, text.size(), changeLog, whole);
  State pieces;
  Read(text, cut, changeLog, pieces);
  if (whole.calls != pieces.calls) std::abort();

  // Write the state back as change-log records and read it again.
  std::string again;
  for (const auto& [key, offset] : whole.addresses) {
    Orlinde::OLOffsetRecord::appendAdd(again, key.data(), key.size(), offset,
                                       Orlinde::OLOffsetRecord::kAddress, 0);
  }
  for (const auto& [key, value] : whole.messages) {
    Orlinde::OLOffsetRecord::appendAdd(again, key.data(), key.size(), value.first,
                                       Orlinde::OLOffsetRecord::kMessage, value.second);
  }
  State back;
  Read(again, again.size() / 2, true, back);
  if (back.addresses != whole.addresses) std::abort();
  for (const auto& [key, value] : whole.messages) {
    auto it = back.messages.find(key);
    if (it == back.messages.end() || it->second.first != value.first) std::abort();
    // A time of 0 is written without "time" and read back as the load time.
    if (it->second.second != (value.second == 0 ? 777 : value.second)) std::abort();
  }
  if (back.messages.size() != whole.messages.size()) std::abort();
  return 0;
}
