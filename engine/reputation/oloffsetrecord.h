// OLOffsetRecord: the text of one record of the score-offset files, and the
// digest keys of the offset maps.
//
// A record is the XML-RPC text of one struct exactly as OLXmlRpcVal writes
// it ("\n<value><struct>", then per member "\n<member><name>NAME</name>"
// and the member's value, then "</struct></value>"); members must be
// appended in name order, which is the order the value's encoder uses.
// Writing the text directly spares building a value per record when half a
// million offsets are saved.
//
// Stateless; safe for concurrent use.
#ifndef ORLINDE_ENGINE_REPUTATION_OLOFFSETRECORD_H_
#define ORLINDE_ENGINE_REPUTATION_OLOFFSETRECORD_H_

#include <cstdint>
#include <cstring>
#include <string>

namespace Orlinde {

// A message digest: exactly 16 hexadecimal characters, compared bytewise.
struct OLDigestKey {
  static constexpr size_t kLength = 16;
  char bytes[kLength];

  // True, with `key` set, when `text` is 16 hexadecimal characters.
  static bool parse(const std::string& text, OLDigestKey& key);
  static bool parse(const char* text, size_t length, OLDigestKey& key);
  std::string str() const { return std::string(bytes, kLength); }
  bool operator<(const OLDigestKey& other) const {
    return std::memcmp(bytes, other.bytes, kLength) < 0;
  }
  bool operator==(const OLDigestKey& other) const {
    return std::memcmp(bytes, other.bytes, kLength) == 0;
  }
};

// The value of the digest maps.
struct OLOffsetData {
  int32_t time = 0;    // seconds since the epoch when the offset was set
  int32_t offset = 0;  // the score offset
};

namespace OLOffsetRecord {

// The "type" member of a record.
enum Kind : int32_t { kAddress = 0, kMessage = 1 };  // stored on disk: never renumber

// The text before the first record of the full file and after its last.
inline constexpr char kFullHead[] = "BEGIN\r\n<value><array><data>";
inline constexpr char kFullTail[] = "</data></array></value>\r\nEND";
// The delimiters the readers find records by.
inline constexpr char kRecordStart[] = "<value><struct>";
inline constexpr char kRecordEnd[] = "</struct></value>";

void appendStart(std::string& out);
void appendString(std::string& out, const char* name, const char* value, size_t length);
void appendInt(std::string& out, const char* name, int32_t value);
void appendEnd(std::string& out);

// An "add" record: "action", "key", "offset", "time" (left out when 0),
// "type".
void appendAdd(std::string& out, const char* key, size_t keyLength, int32_t offset,
               int32_t kind, int32_t time);
// A "delete" record: "action", "key", "type".
void appendDelete(std::string& out, const char* key, size_t keyLength, int32_t kind);

}  // namespace OLOffsetRecord

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLOFFSETRECORD_H_
