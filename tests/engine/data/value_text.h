// Test helpers for OLXmlRpcVal: a canonical one-line description of a value
// (the same form tests/tools/xmlrpc_peer.py prints for Python's values, so
// the two can be compared as texts), the stream readers driven over a text
// cut into pieces, and a few value builders.
//
// Description: "-" invalid, "b:0"/"b:1", "i:<n>", "d:<%.17g>", "s:<hex>",
// "t:<YYYYMMDDTHH:MM:SS>", "x:<hex>", "[e,e,...]", "{<hex name>=v,...}".
#ifndef ORLINDE_TESTS_ENGINE_DATA_VALUE_TEXT_H_
#define ORLINDE_TESTS_ENGINE_DATA_VALUE_TEXT_H_

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "data/olphpserialize.h"
#include "data/olxmlrpcval.h"

namespace orlinde_test {

inline std::string Describe(const Orlinde::OLXmlRpcVal& v) {
  using V = Orlinde::OLXmlRpcVal;
  char buf[64];
  switch (v.getType()) {
    case V::TypeInvalid: return "-";
    case V::TypeBoolean: return v.boolValue() ? "b:1" : "b:0";
    case V::TypeInt: return "i:" + std::to_string(v.intValue());
    case V::TypeDouble:
      std::snprintf(buf, sizeof buf, "d:%.17g", v.doubleValue());
      return buf;
    case V::TypeString: return "s:" + Hex(*v.stringValue());
    case V::TypeDateTime: {
      const struct tm& t = *v.timeValue();
      std::snprintf(buf, sizeof buf, "t:%04d%02d%02dT%02d:%02d:%02d", t.tm_year, t.tm_mon,
                    t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
      return buf;
    }
    case V::TypeBase64: return "x:" + Hex(v.binaryValue()->data(), v.binaryValue()->size());
    case V::TypeArray: {
      std::string out = "[";
      for (const V& e : *v.arrayValue()) out += (out.size() > 1 ? "," : "") + Describe(e);
      return out + "]";
    }
    case V::TypeStruct: {
      std::string out = "{";
      for (const auto& m : *v.structValue())
        out += (out.size() > 1 ? "," : "") + Hex(m.first) + "=" + Describe(m.second);
      return out + "}";
    }
  }
  return "?";
}

// A dateTime value of the given fields (year and month as written).
inline Orlinde::OLXmlRpcVal Date(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y;
  t.tm_mon = mo;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return Orlinde::OLXmlRpcVal(&t);
}

inline Orlinde::OLXmlRpcVal Bytes(const std::string& b) {
  return Orlinde::OLXmlRpcVal(b.data(), static_cast<int>(b.size()));
}

// An array of the given values.
inline Orlinde::OLXmlRpcVal Array(const std::vector<Orlinde::OLXmlRpcVal>& elements) {
  Orlinde::OLXmlRpcVal v;
  v.assertArray(0);
  for (size_t i = 0; i < elements.size(); ++i) v[static_cast<int>(i)] = elements[i];
  return v;
}

// A struct of (name, value) members.
inline Orlinde::OLXmlRpcVal Struct(
    const std::vector<std::pair<std::string, Orlinde::OLXmlRpcVal>>& members) {
  Orlinde::OLXmlRpcVal v;
  v.assertStruct();
  for (const auto& m : members) v[m.first] = m.second;
  return v;
}

// The result of one stream read: whether every call succeeded, whether the
// root came out whole (value stack empty), and the root.
struct StreamResult {
  bool ok = false;
  bool whole = false;
  Orlinde::OLXmlRpcVal root;
};

// Feeds `text` to a stream reader in pieces: the first `cut` bytes, then the
// rest. After each call the consumed text is dropped (as a caller reading a
// large file does), so the reader sees only what is left. `Reader` is
// OLXmlRpcVal::xmlParseStream or OLPhpSerialize::xmlParseStream.
template <typename Reader>
StreamResult StreamRead(Reader reader, const std::string& text, size_t cut) {
  StreamResult r;
  std::vector<Orlinde::OLXmlRpcVal::TokenTag> tags;
  std::vector<Orlinde::OLXmlRpcVal*> stack{&r.root};
  std::string buffer;
  unsigned offset = 0;
  r.ok = true;
  for (int piece = 0; piece < 2 && r.ok; ++piece) {
    buffer += piece == 0 ? text.substr(0, cut) : text.substr(cut < text.size() ? cut : text.size());
    r.ok = reader(buffer, offset, tags, stack);
    buffer.erase(0, offset);
    offset = 0;
  }
  r.whole = stack.empty();
  return r;
}

// Feeds `text` to a stream reader one byte at a time, dropping the consumed
// text after each call.
template <typename Reader>
StreamResult StreamBytewise(Reader reader, const std::string& text) {
  StreamResult r;
  std::vector<Orlinde::OLXmlRpcVal::TokenTag> tags;
  std::vector<Orlinde::OLXmlRpcVal*> stack{&r.root};
  std::string buffer;
  unsigned offset = 0;
  r.ok = true;
  for (size_t i = 0; i < text.size() && r.ok; ++i) {
    buffer.push_back(text[i]);
    r.ok = reader(buffer, offset, tags, stack);
    buffer.erase(0, offset);
    offset = 0;
  }
  r.whole = stack.empty();
  return r;
}

}  // namespace orlinde_test

#endif  // ORLINDE_TESTS_ENGINE_DATA_VALUE_TEXT_H_
