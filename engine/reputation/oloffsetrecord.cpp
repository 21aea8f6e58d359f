/*
 * Checks digest keys and appends score-offset records to a caller's string as XML-RPC text.
 * appendAdd and appendDelete assemble a whole record from the smaller append functions, which only
 * ever add to the end, so the order of the calls is the order of the members in the file.
 */
#include "reputation/oloffsetrecord.h"

#include <charconv>

#include "data/olxmlrpcutil.h"

namespace Orlinde {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool OLDigestKey::parse(const std::string& text, OLDigestKey& key) {
  return parse(text.data(), text.size(), key);
}

bool OLDigestKey::parse(const char* text, size_t length, OLDigestKey& key) {
  // The length is checked before any character is read, so the loop stays within the text.
  if (text == nullptr || length != kLength) return false;
  for (size_t i = 0; i < kLength; ++i) {
    if (!isHex(text[i])) return false;
  }
  // The copy comes after the whole check, so a rejected text leaves the key unchanged. Letter case
  // is kept and no terminator is stored; since keys compare bytewise, digests differing only in
  // case are different keys.
  std::memcpy(key.bytes, text, kLength);
  return true;
}

namespace OLOffsetRecord {

void appendStart(std::string& out) { out += "\n<value><struct>"; }

void appendString(std::string& out, const char* name, const char* value, size_t length) {
  out += "\n<member><name>";
  out += name;
  out += "</name><value><string>";
  // Only the value is encoded. The name goes out as it stands, so it must hold no markup
  // characters.
  OLXmlRpcUtil::xmlEncodeAppend(out, value, length);
  out += "</string></value></member>";
}

void appendInt(std::string& out, const char* name, int32_t value) {
  out += "\n<member><name>";
  out += name;
  out += "</name><value><i4>";
  char buf[16];
  // A 32-bit value needs at most 11 characters, so the conversion always fits. to_chars writes no
  // terminator; the length comes from the returned end pointer.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
  out += "</i4></value></member>";
}

void appendEnd(std::string& out) { out += "</struct></value>"; }

void appendAdd(std::string& out, const char* key, size_t keyLength, int32_t offset,
               int32_t kind, int32_t time) {
  appendStart(out);
  appendString(out, "action", "add", 3);
  appendString(out, "key", key, keyLength);
  appendInt(out, "offset", offset);
  // A time of 0 leaves the member out entirely. When present it must stand between "offset" and
  // "type" to keep the members in name order.
  if (time != 0) appendInt(out, "time", time);
  appendInt(out, "type", kind);
  appendEnd(out);
}

void appendDelete(std::string& out, const char* key, size_t keyLength, int32_t kind) {
  appendStart(out);
  appendString(out, "action", "delete", 6);
  appendString(out, "key", key, keyLength);
  appendInt(out, "type", kind);
  appendEnd(out);
}

}  // namespace OLOffsetRecord

}  // namespace Orlinde
