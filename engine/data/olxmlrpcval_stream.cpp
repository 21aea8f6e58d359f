// OLXmlRpcVal: the incremental XML reader. It walks the text one tag or text
// run at a time and builds the values in place through the caller's value
// stack, so the elements of a large root array are never copied. Between
// calls all its state lives in the caller's two stacks:
//
//   tag stack    one entry per open element: "value" (TagValue, or
//                TagValueDone once its array or struct is closed), "array"
//                (TagArrayDone once its <data> is closed), "data", "struct",
//                "member" (TagMemberNamed once its name is read,
//                TagMemberDone once its value is read), "name", and tags of
//                no listed name around the root (an envelope).
//   value stack  the root, then every array element and struct member that
//                is a container being filled or a member whose value is
//                still to come. A null entry stands for a member whose name
//                was read before: its value is checked and dropped, so the
//                first of two members of one name stays.
//
// A scalar <value> element is read as a whole (result 2 of parseNextToken)
// or not at all: when the text ends inside it, the offset goes back to its
// start and the next call reads it again with more text.
#include <cctype>
#include <climits>
#include <cstring>
#include <new>

#include "data/olxmlrpcutil.h"
#include "olxmlrpcval.h"

namespace Orlinde {

namespace {

// Deepest tag stack: the value nesting limit allows four entries per level
// (value, array/struct, data/member, name); the rest is room for the
// envelope around the root.
constexpr size_t kMaxTagStack = 4 * (OLXmlRpcVal::kMaxNesting + 1) + 64;

using TokenTag = OLXmlRpcVal::TokenTag;

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The whole name must be the keyword: a name that only begins with one
// ("values", "value\xe8") is no XML-RPC tag, and reading it as one would
// make this reader close elements that the whole-document reader, which
// looks for the exact closing tag, keeps open.
bool IsKeyword(const char* name, size_t length, const char* keyword) {
  const size_t k = std::strlen(keyword);
  return length == k && std::memcmp(name, keyword, k) == 0;
}

// The kind of a tag name: its first letter, then the keywords of that letter
// in a fixed order.
TokenTag Classify(const char* name, size_t length) {
  if (length == 0) return OLXmlRpcVal::TagText;
  switch (name[0]) {
    case 'a':
      if (IsKeyword(name, length, "array")) return OLXmlRpcVal::TagArray;
      break;
    case 'b':
      if (IsKeyword(name, length, "boolean")) return OLXmlRpcVal::TagBoolean;
      if (IsKeyword(name, length, "base64")) return OLXmlRpcVal::TagBase64;
      break;
    case 'd':
      if (IsKeyword(name, length, "data")) return OLXmlRpcVal::TagData;
      if (IsKeyword(name, length, "dateTime.iso8601")) return OLXmlRpcVal::TagDateTime;
      if (IsKeyword(name, length, "double")) return OLXmlRpcVal::TagDouble;
      break;
    case 'i':
      if (IsKeyword(name, length, "int")) return OLXmlRpcVal::TagInt;
      if (IsKeyword(name, length, "i4")) return OLXmlRpcVal::TagInt;
      break;
    case 'm':
      if (IsKeyword(name, length, "member")) return OLXmlRpcVal::TagMember;
      break;
    case 'n':
      if (IsKeyword(name, length, "name")) return OLXmlRpcVal::TagName;
      break;
    case 's':
      if (IsKeyword(name, length, "string")) return OLXmlRpcVal::TagString;
      if (IsKeyword(name, length, "struct")) return OLXmlRpcVal::TagStruct;
      break;
    case 'v':
      if (IsKeyword(name, length, "value")) return OLXmlRpcVal::TagValue;
      break;
    default:
      break;
  }
  return OLXmlRpcVal::TagText;
}

bool IsScalarKind(TokenTag t) { return t >= OLXmlRpcVal::TagBoolean && t <= OLXmlRpcVal::TagBase64; }

// Open containers on the tag stack: the depth a new value would have.
int OpenContainers(const std::vector<TokenTag>& tags) {
  int n = 0;
  for (TokenTag t : tags)
    if (t == OLXmlRpcVal::TagValue || t == OLXmlRpcVal::TagValueDone) ++n;
  return n;
}

TokenTag Top(const std::vector<TokenTag>& tags) {
  return tags.empty() ? OLXmlRpcVal::TagText : tags.back();
}

// Where a new value goes, by the entry it stands under: an array's <data>,
// a named member, or the root (nothing or an envelope tag).
bool ValueAllowedUnder(TokenTag t) {
  return t == OLXmlRpcVal::TagData || t == OLXmlRpcVal::TagMemberNamed ||
         t == OLXmlRpcVal::TagText;
}

}  // namespace

bool OLXmlRpcVal::pushWith(bool (OLXmlRpcVal::*reader)(const std::string&, unsigned&),
                           const std::string& text, unsigned& offset) {
  if (_type == TypeArray) {
    _value.asArray->emplace_back();
    if (!(_value.asArray->back().*reader)(text, offset)) {
      _value.asArray->pop_back();
      return false;
    }
    return true;
  }
  return (this->*reader)(text, offset);
}

bool OLXmlRpcVal::pushBoolean(const std::string& text, unsigned& offset) {
  return pushWith(&OLXmlRpcVal::boolFromXml, text, offset);
}
bool OLXmlRpcVal::pushInt(const std::string& text, unsigned& offset) {
  return pushWith(&OLXmlRpcVal::intFromXml, text, offset);
}
bool OLXmlRpcVal::pushDouble(const std::string& text, unsigned& offset) {
  return pushWith(&OLXmlRpcVal::doubleFromXml, text, offset);
}
bool OLXmlRpcVal::pushString(const std::string& text, unsigned& offset) {
  return pushWith(&OLXmlRpcVal::stringFromXml, text, offset);
}
bool OLXmlRpcVal::pushTime(const std::string& text, unsigned& offset) {
  return pushWith(&OLXmlRpcVal::timeFromXml, text, offset);
}
bool OLXmlRpcVal::pushBinary(const std::string& text, unsigned& offset) {
  return pushWith(&OLXmlRpcVal::binaryFromXml, text, offset);
}

int OLXmlRpcVal::parseNextToken(const std::string& text, unsigned& offset, TokenTag& token,
                                bool& isOpen, bool& isClose, unsigned& tagStart,
                                unsigned& tagEnd, std::vector<TokenTag>& tagStack,
                                OLXmlRpcVal* current) {
  token = TagText;
  const size_t size = text.size();
  const unsigned begin = offset;
  if (offset >= size) return 0;

  // States: 0 before a value, 1 after "<value>", 2 after its type tag, 3
  // after the scalar's text, 4 after the closing type tag (or the text of a
  // value without type tag).
  int state = 0;
  TokenTag kind = TagText;
  unsigned valueStart = 0;
  unsigned afterValueTag = 0;
  for (;;) {
    // Blanks before a tag are skipped; a text keeps its leading blanks, and
    // right after a type tag every byte up to "<" is the scalar's text.
    if (state != 2) {
      size_t p = offset;
      while (p < size && IsSpace(text[p])) ++p;
      if (p < size && text[p] == '<') offset = static_cast<unsigned>(p);
    }
    if (size - offset < 3) {
      offset = begin;
      return 0;
    }
    isOpen = false;
    isClose = false;
    unsigned tagBegin = offset;
    bool isText = false;
    if (text[offset] == '<') {
      size_t q = offset + 1;
      if (text[q] == '/') {
        isClose = true;
        ++q;
      } else {
        isOpen = true;
      }
      const size_t gt = text.find('>', q);
      if (gt == std::string::npos) {
        offset = begin;
        return 0;
      }
      size_t nameEnd = gt;
      if (gt > q && text[gt - 1] == '/') {
        isClose = true;  // self-closing
        nameEnd = gt - 1;
      }
      tagStart = static_cast<unsigned>(q);
      tagEnd = static_cast<unsigned>(nameEnd);
      token = Classify(text.data() + q, nameEnd - q);
      size_t next = gt + 1;
      if (isClose)
        while (next < size && IsSpace(text[next])) ++next;
      offset = static_cast<unsigned>(next);
    } else {
      const size_t lt = text.find('<', offset);
      if (lt == std::string::npos) {
        offset = begin;
        return 0;
      }
      isText = true;
      token = TagText;
      tagStart = offset;
      tagEnd = static_cast<unsigned>(lt);
      offset = static_cast<unsigned>(lt);
      if (state <= 2) valueStart = tagStart;
    }
    const bool opening = isOpen && !isClose;
    const bool closing = isClose && !isOpen;

    switch (state) {
      case 0:
        if (!isText && token == TagValue && isOpen) {
          if (isClose) return -1;  // "<value/>"
          state = 1;
          afterValueTag = offset;
          continue;
        }
        return 1;
      case 1:
        if (isText) {
          kind = TagString;
          state = 4;
          continue;
        }
        if (token == TagArray || token == TagStruct) {
          if (!opening) return -1;
          if (OpenContainers(tagStack) > kMaxNesting || tagStack.size() >= kMaxTagStack)
            return -1;
          tagStack.push_back(TagValue);
          return 1;  // the caller handles the array or struct tag
        }
        if (token == TagValue && closing) {
          // A value element holding only blanks: those blanks are the string.
          kind = TagString;
          valueStart = afterValueTag;
          break;
        }
        if (IsScalarKind(token) && opening) {
          kind = token;
          state = 2;
          continue;
        }
        if (token == TagString && isOpen && isClose) {  // "<string/>"
          kind = TagString;
          valueStart = offset;  // reads up to the next "<": nothing
          state = 4;
          continue;
        }
        return -1;
      case 2:
        if (isText) {
          state = 3;
          continue;
        }
        if (closing && token == kind) {  // nothing between the type tags
          valueStart = tagBegin;
          state = 4;
          continue;
        }
        return -1;
      case 3:
        if (closing && token == kind) {
          state = 4;
          continue;
        }
        return -1;
      default:  // 4
        if (closing && token == TagValue) break;
        return -1;
    }

    // A whole scalar value element: store it where the tag stack says.
    const TokenTag under = Top(tagStack);
    if (!ValueAllowedUnder(under)) return -1;
    if (OpenContainers(tagStack) > kMaxNesting) return -1;
    OLXmlRpcVal scratch;  // the value of a repeated member, dropped
    OLXmlRpcVal* target = current != nullptr ? current : &scratch;
    if (under == TagData ? target->_type != TypeArray : target->_type != TypeInvalid)
      return -1;
    unsigned at = valueStart;
    bool ok = false;
    switch (kind) {
      case TagBoolean: ok = target->pushBoolean(text, at); break;
      case TagInt: ok = target->pushInt(text, at); break;
      case TagDouble: ok = target->pushDouble(text, at); break;
      case TagString: ok = target->pushString(text, at); break;
      case TagDateTime: ok = target->pushTime(text, at); break;
      case TagBase64: ok = target->pushBinary(text, at); break;
      default: break;
    }
    return ok ? 2 : -1;
  }
}

bool OLXmlRpcVal::xmlParseStream(const std::string& text, unsigned& offset,
                                 std::vector<TokenTag>& tagStack,
                                 std::vector<OLXmlRpcVal*>& valueStack) {
  if (text.size() >= UINT_MAX) return false;
  try {
    while (offset < text.size() && !valueStack.empty()) {
      TokenTag token = TagText;
      bool isOpen = false;
      bool isClose = false;
      unsigned tagStart = 0;
      unsigned tagEnd = 0;
      OLXmlRpcVal* current = valueStack.back();
      const int r = parseNextToken(text, offset, token, isOpen, isClose, tagStart, tagEnd,
                                   tagStack, current);
      if (r == 0) return true;
      if (r < 0) return false;
      const TokenTag top = Top(tagStack);

      if (r == 2) {
        // A scalar: an array element stays in its array; a member's or the
        // root's value is complete.
        if (top == TagData) continue;
        valueStack.pop_back();
        if (top == TagMemberNamed) tagStack.back() = TagMemberDone;
        continue;
      }

      if (token == TagText && !isOpen && !isClose) {
        if (top != TagName) continue;  // text elsewhere is ignored
        // A member's name (the tag stack holds ..., member, name).
        const size_t n = tagStack.size();
        if (n < 2 || tagStack[n - 2] != TagMember || tagEnd == tagStart) return false;
        if (valueStack.size() > static_cast<size_t>(kMaxNesting) + 1) return false;
        OLXmlRpcVal* member = nullptr;
        if (current != nullptr) {
          if (current->_type != TypeStruct) return false;
          auto placed = current->_value.asStruct->try_emplace(
              OLXmlRpcUtil::xmlDecode(text.data() + tagStart, tagEnd - tagStart));
          if (placed.second) member = &placed.first->second;
        }
        valueStack.push_back(member);
        tagStack[n - 2] = TagMemberNamed;
        continue;
      }

      if (isOpen && isClose) {
        // A self-closing tag is only allowed in an envelope around the root.
        if (top == TagText && token == TagText) continue;
        return false;
      }

      if (isClose) {
        if (tagStack.empty()) return false;
        switch (top) {
          case TagValueDone:
            if (token != TagValue) return false;
            tagStack.pop_back();
            valueStack.pop_back();
            if (Top(tagStack) == TagMemberNamed) tagStack.back() = TagMemberDone;
            break;
          case TagArrayDone:
            if (token != TagArray) return false;
            tagStack.pop_back();
            tagStack.back() = TagValueDone;  // under "value" by construction
            break;
          case TagStruct:
            if (token != TagStruct) return false;
            tagStack.pop_back();
            tagStack.back() = TagValueDone;
            break;
          case TagData:
            if (token != TagData) return false;
            tagStack.pop_back();
            tagStack.back() = TagArrayDone;
            break;
          case TagMemberDone:
            if (token != TagMember) return false;
            tagStack.pop_back();
            break;
          case TagName:
            if (token != TagName) return false;
            tagStack.pop_back();
            if (tagStack.back() != TagMemberNamed) return false;  // no name text
            break;
          case TagText:
            if (token != TagText) return false;
            tagStack.pop_back();
            break;
          default:
            return false;
        }
        continue;
      }

      // An opening tag.
      if (tagStack.size() >= kMaxTagStack) return false;
      switch (top) {
        case TagArray:
          if (token != TagData) return false;
          tagStack.push_back(TagData);
          break;
        case TagStruct:
          if (token != TagMember) return false;
          tagStack.push_back(TagMember);
          break;
        case TagMember:
          if (token != TagName) return false;
          tagStack.push_back(TagName);
          break;
        case TagValue: {
          // Just pushed by parseNextToken for this array or struct tag.
          if (token != TagArray && token != TagStruct) return false;
          const size_t n = tagStack.size();
          const TokenTag under = n >= 2 ? tagStack[n - 2] : TagText;
          if (!ValueAllowedUnder(under)) return false;
          const Type kind = token == TagArray ? TypeArray : TypeStruct;
          if (under == TagData) {
            // A new element of the current array, filled in place.
            OLXmlRpcVal* element = nullptr;
            if (current != nullptr) {
              if (current->_type != TypeArray) return false;
              current->_value.asArray->emplace_back();
              element = &current->_value.asArray->back();
              element->make(kind, true);
            }
            valueStack.push_back(element);
          } else if (current != nullptr) {
            // The root or a member's value: the value on top itself.
            if (current->_type != TypeInvalid) return false;
            current->make(kind, true);
          }
          tagStack.push_back(token);
          break;
        }
        case TagText:
          // An envelope around the root ("<methodResponse>", "<param>").
          if (token != TagText) return false;
          tagStack.push_back(TagText);
          break;
        default:
          return false;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace Orlinde
