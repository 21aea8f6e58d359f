/*
 * Escapes and unescapes XML text, scans for tags by plain string matching, and builds and takes
 * apart XML-RPC messages. The scanners share nothing but the caller's offset, which moves only on
 * success, so a caller can try one tag after another from the same place. parseResponse walks the
 * envelope with them and leaves the value to OLXmlRpcVal::fromXml, whose reader uses the scanners
 * and xmlDecode in turn. generateRequest goes the other way through OLXmlRpcVal::appendXml, which
 * escapes with xmlEncodeAppend.
 */
#include "olxmlrpcutil.h"

#include <cctype>
#include <cstring>
#include <new>

#include "olxmlrpcval.h"

namespace Orlinde {

namespace {

// The five escapes, in the order the decoder tries them.
struct Escape {
  char character;
  const char* name;  // what follows "&"
  size_t length;
};
// Each name ends in its ";", so none is the start of another and at most one entry matches at a
// given "&".
constexpr Escape kEscapes[] = {
    {'<', "lt;", 3}, {'>', "gt;", 3}, {'&', "amp;", 4}, {'\'', "apos;", 5}, {'"', "quot;", 5},
};

// The cast is needed because isspace is undefined for negative values, which bytes from 0x80 up
// are where char is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

void OLXmlRpcUtil::xmlEncodeAppend(std::string& out, const char* data, size_t length) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < length; ++i) {
    const char* entity;
    switch (data[i]) {
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&apos;"; break;
      case '"': entity = "&quot;"; break;
      // Goes on with the for loop, so the code below the switch runs only for an escaped
      // character. For "a<b" it appends "a" and "&lt;" and sets run to 2; the append after the
      // loop adds "b".
      default: continue;
    }
    out.append(data + run, i - run);
    out.append(entity);
    run = i + 1;
  }
  out.append(data + run, length - run);
}

std::string OLXmlRpcUtil::xmlEncode(const std::string& text) {
  try {
    if (text.find_first_of("<>&'\"") == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 16);
    xmlEncodeAppend(out, text.data(), text.size());
    return out;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

std::string OLXmlRpcUtil::xmlDecode(const char* data, size_t length) {
  try {
    const void* amp = length == 0 ? nullptr : std::memchr(data, '&', length);
    if (amp == nullptr) return std::string(data, length);
    std::string out;
    out.reserve(length);
    size_t i = static_cast<size_t>(static_cast<const char*>(amp) - data);
    out.append(data, i);
    while (i < length) {
      const char c = data[i];
      if (c == '&' && i + 1 < length) {
        const size_t rest = length - i - 1;
        bool matched = false;
        for (const Escape& e : kEscapes) {
          // The length test comes first so that an entity cut off by the end is not compared past
          // it: "&lt" has a rest of 2, less than 3, and is copied as it stands.
          if (e.length <= rest && std::memcmp(data + i + 1, e.name, e.length) == 0) {
            out.push_back(e.character);
            i += 1 + e.length;
            matched = true;
            break;
          }
        }
        if (matched) continue;
      }
      out.push_back(c);
      ++i;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

std::string OLXmlRpcUtil::xmlDecode(const std::string& text) {
  return xmlDecode(text.data(), text.size());
}

bool OLXmlRpcUtil::nextTagIs(const char* tag, const std::string& text, unsigned& offset) {
  const size_t size = text.size();
  if (offset >= size) return false;
  size_t p = offset;
  while (p < size && IsSpace(text[p])) ++p;
  if (p >= size || text[p] == '\0') return false;
  const size_t len = std::strlen(tag);
  if (len > size - p || text.compare(p, len, tag) != 0) return false;
  offset = static_cast<unsigned>(p + len);
  return true;
}

bool OLXmlRpcUtil::findTag(const char* tag, const std::string& text, unsigned& offset) {
  if (offset >= text.size()) return false;
  const size_t at = text.find(tag, offset);
  if (at == std::string::npos) return false;
  offset = static_cast<unsigned>(at + std::strlen(tag));
  return true;
}

std::string OLXmlRpcUtil::parseTag(const char* tag, const std::string& text, unsigned& offset) {
  try {
    if (offset >= text.size() || tag[0] == '\0') return std::string();
    const size_t len = std::strlen(tag);
    const size_t at = text.find(tag, offset);
    if (at == std::string::npos) return std::string();
    std::string closing = "</";
    closing.append(tag + 1);
    // Nested elements of the same name are not counted; the first closing tag ends the text. With
    // "<a>", "<a><a>x</a></a>" gives "<a>x".
    const size_t end = text.find(closing, at + len);
    if (end == std::string::npos) return std::string();
    std::string inner = text.substr(at + len, end - at - len);
    offset = static_cast<unsigned>(end + closing.size());
    return inner;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

std::string OLXmlRpcUtil::getNextTag(const std::string& text, unsigned& offset) {
  try {
    const size_t size = text.size();
    if (offset >= size) return std::string();
    size_t p = offset;
    while (p < size && IsSpace(text[p])) ++p;
    if (p >= size || text[p] != '<') return std::string();
    const size_t close = text.find('>', p);
    const size_t end = close == std::string::npos ? size : close + 1;
    std::string tag = text.substr(p, end - p);
    offset = static_cast<unsigned>(end);
    return tag;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

bool OLXmlRpcUtil::generateRequest(const std::string& method, const OLXmlRpcVal& params,
                                   std::string& out) {
  try {
    std::string text = "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>";
    text += method;
    text += "</methodName>\r\n";
    // An invalid `params` leaves out the <params> element altogether, while an empty array writes
    // it with nothing inside.
    if (params.valid()) {
      text += "<params>";
      if (const OLXmlRpcVal::ValueArray* elements = params.arrayValue()) {
        for (const OLXmlRpcVal& e : *elements) {
          text += "<param>";
          e.appendXml(text);
          text += "</param>";
        }
      } else {
        text += "<param>";
        params.appendXml(text);
        text += "</param>";
      }
      text += "</params>";
    }
    text += "</methodCall>\r\n";
    // The call is built in a local text and swapped in last, so `out` keeps its old content when
    // memory runs out.
    out.swap(text);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLXmlRpcUtil::parseResponse(OLXmlRpcVal& result, std::string& text) {
  unsigned offset = 0;
  if (!findTag("<methodResponse>", text, offset)) return false;
  const unsigned afterResponse = offset;
  if (nextTagIs("<params>", text, offset) && nextTagIs("<param>", text, offset)) {
    const bool ok = result.fromXml(text, offset);
    text.clear();
    return ok;
  }
  // The test above may have moved past "<params>" before "<param>" failed, so the fault test
  // starts again from behind "<methodResponse>".
  offset = afterResponse;
  if (nextTagIs("<fault>", text, offset)) return false;
  text.clear();
  return false;
}

}  // namespace Orlinde
