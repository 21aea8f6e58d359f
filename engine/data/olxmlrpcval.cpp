// OLXmlRpcVal: the value model, its XML writer and the whole-document
// reader. The stream reader is in olxmlrpcval_stream.cpp.
#include "olxmlrpcval.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "data/olxmlrpcutil.h"
#include "foundation/olbase64.h"
#include "foundation/olutils.h"

namespace Orlinde {

// Six digits follow the point, so smaller parts are lost in writing: 0.1234567 becomes "0.123457".
const char* const OLXmlRpcVal::_doubleFormat = "%f";

namespace {

// Offsets are 32-bit: longer texts are refused by every reader.
bool Addressable(const std::string& text) { return text.size() < UINT_MAX; }

// The text from `offset` up to (not including) the next "<", or false when
// no "<" follows.
bool TextToAngle(const std::string& text, unsigned offset, size_t& end) {
  end = text.find('<', offset);
  return end != std::string::npos;
}

// strtol-style decimal reading (leading white space and a sign allowed) of
// text[offset..], clamped to the 32-bit range. False when no digit follows.
bool ReadLong32(const std::string& text, unsigned& offset, int32_t& value) {
  if (offset >= text.size()) return false;
  const char* begin = text.c_str() + offset;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin) return false;
  // strtoll itself stops at the limits of long long, so a number too long even for that is still
  // clamped to the right side: "99999999999" gives 2147483647.
  value = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
  offset += static_cast<unsigned>(end - begin);
  return true;
}

void AppendInt(std::string& out, long long v) {
  // A long long needs at most 19 digits and a sign, so to_chars always fits. It writes no
  // terminating NUL; the length comes from r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

// Doubles in both text forms: _doubleFormat with "." as the decimal point.
// The buffer holds the longest "%f" text (DBL_MAX has 309 integer digits),
// so no double is ever cut.
void OLXmlRpcVal::appendDouble(std::string& out, double v) {
  char buf[400];
  if (OLUtils::ascii_formatd(buf, sizeof buf, _doubleFormat, v) != nullptr) out.append(buf);
}

// --- Construction -----------------------------------------------------------

OLXmlRpcVal::OLXmlRpcVal(bool value) noexcept : _type(TypeBoolean), _complete(false) {
  _value.asBool = value;
}

OLXmlRpcVal::OLXmlRpcVal(int value) noexcept : _type(TypeInt), _complete(false) {
  _value.asInt = value;
}

OLXmlRpcVal::OLXmlRpcVal(double value) noexcept : _type(TypeDouble), _complete(false) {
  _value.asDouble = value;
}

OLXmlRpcVal::OLXmlRpcVal(const struct tm* value) : OLXmlRpcVal() {
  if (value == nullptr) return;
  _value.asTime = new struct tm(*value);
  // The kind is set only after the allocation. If new throws here, the destructor still runs,
  // because the delegated constructor has finished, and it must find an invalid value.
  _type = TypeDateTime;
}

OLXmlRpcVal::OLXmlRpcVal(const char* value) : OLXmlRpcVal() {
  _value.asString = new std::string(value == nullptr ? "" : value);
  _type = TypeString;
}

OLXmlRpcVal::OLXmlRpcVal(const std::string& value) : OLXmlRpcVal() {
  _value.asString = new std::string(value);
  _type = TypeString;
}

OLXmlRpcVal::OLXmlRpcVal(const void* data, int length) : OLXmlRpcVal() {
  const char* p = static_cast<const char*>(data);
  // A null pointer or a length of zero or less gives an empty byte value, which is still of kind
  // base64.
  _value.asBinary = p != nullptr && length > 0 ? new BinaryData(p, p + length) : new BinaryData();
  _type = TypeBase64;
}

OLXmlRpcVal::OLXmlRpcVal(const std::string& text, unsigned& offset) : OLXmlRpcVal() {
  // The result is dropped: after a failed read the value is invalid and `offset` unchanged, and
  // that is how the caller can tell.
  fromXml(text, offset);
}

OLXmlRpcVal::OLXmlRpcVal(const OLXmlRpcVal& other) : OLXmlRpcVal() { copyFrom(other); }

OLXmlRpcVal::OLXmlRpcVal(OLXmlRpcVal&& other) noexcept
    : _type(other._type), _complete(other._complete), _value(other._value) {
  // The pointer in the union now belongs to this value. Making `other` invalid is what keeps it
  // from being freed twice.
  other._type = TypeInvalid;
  other._complete = false;
}

void OLXmlRpcVal::copyFrom(const OLXmlRpcVal& other) {
  // REQUIRES: *this is invalid. Builds the copy before taking the kind, so
  // a failed allocation leaves the value invalid.
  switch (other._type) {
    // Heap kinds get their own copy of the content; arrays and structs copy their elements through
    // the copy constructor and so come back here for each nested value.
    case TypeString: _value.asString = new std::string(*other._value.asString); break;
    case TypeDateTime: _value.asTime = new struct tm(*other._value.asTime); break;
    case TypeBase64: _value.asBinary = new BinaryData(*other._value.asBinary); break;
    case TypeArray: _value.asArray = new ValueArray(*other._value.asArray); break;
    case TypeStruct: _value.asStruct = new ValueStruct(*other._value.asStruct); break;
    default: _value = other._value; break;
  }
  _type = other._type;
  _complete = other._complete;
}

OLXmlRpcVal& OLXmlRpcVal::operator=(const char* value) {
  // The new string is made before clear() because `value` may point into the string this value
  // holds. A failed allocation also leaves the old value as it was.
  std::string* s = new std::string(value == nullptr ? "" : value);
  clear();
  _value.asString = s;
  _type = TypeString;
  return *this;
}

OLXmlRpcVal& OLXmlRpcVal::operator=(const std::string& value) {
  // Same order as above: `value` may be this value's own string, as handed out by operator
  // std::string&.
  std::string* s = new std::string(value);
  clear();
  _value.asString = s;
  _type = TypeString;
  return *this;
}

OLXmlRpcVal& OLXmlRpcVal::operator=(int value) {
  clear();
  _type = TypeInt;
  _value.asInt = value;
  return *this;
}

OLXmlRpcVal& OLXmlRpcVal::operator=(double value) {
  clear();
  _type = TypeDouble;
  _value.asDouble = value;
  return *this;
}

OLXmlRpcVal& OLXmlRpcVal::operator=(const OLXmlRpcVal& other) {
  if (this == &other) return *this;
  // Copy first: `other` may live inside this value.
  OLXmlRpcVal copy(other);
  // Runs the move assignment, which cannot fail, so running out of memory can only happen while
  // `copy` is made, with this value still untouched.
  return *this = std::move(copy);
}

OLXmlRpcVal& OLXmlRpcVal::operator=(OLXmlRpcVal&& other) noexcept {
  if (this == &other) return *this;
  // Detach `other` before freeing: it may live inside this value.
  const Type t = other._type;
  const bool c = other._complete;
  const auto v = other._value;
  other._type = TypeInvalid;
  other._complete = false;
  // When `other` lives inside this value, this call destroys it, so only the three locals are used
  // from here on. It was made invalid above so that its destruction does not free what v points
  // to.
  clear();
  _type = t;
  _complete = c;
  _value = v;
  return *this;
}

// --- Shape --------------------------------------------------------------------

void OLXmlRpcVal::clear() noexcept {
  // _type alone tells which pointer of the union is owned. It must therefore always match the
  // union, and it is reset below so that a second clear() frees nothing.
  switch (_type) {
    case TypeString: delete _value.asString; break;
    case TypeDateTime: delete _value.asTime; break;
    case TypeBase64: delete _value.asBinary; break;
    case TypeArray: delete _value.asArray; break;
    case TypeStruct: delete _value.asStruct; break;
    default: break;
  }
  _type = TypeInvalid;
  _complete = false;
  _value.asBinary = nullptr;
}

// Frees nothing, so the value must be invalid on entry. `zero` matters for int and double only: it
// picks 0 or the class defaults. The kind is set last, so a failed allocation leaves the value
// invalid.
void OLXmlRpcVal::make(Type t, bool zero) {
  switch (t) {
    case TypeBoolean: _value.asBool = false; break;
    case TypeInt: _value.asInt = zero ? 0 : kDefaultInt; break;
    case TypeDouble: _value.asDouble = zero ? 0.0 : kDefaultDouble; break;
    case TypeString: _value.asString = new std::string(); break;
    case TypeDateTime: _value.asTime = new struct tm(); break;
    case TypeBase64: _value.asBinary = new BinaryData(); break;
    case TypeArray: _value.asArray = new ValueArray(); break;
    case TypeStruct: _value.asStruct = new ValueStruct(); break;
    default: t = TypeInvalid; break;
  }
  _type = t;
}

int OLXmlRpcVal::size() const {
  // Counts bytes for strings and base64, elements for arrays and members for structs. Other kinds,
  // the invalid one included, give 0.
  switch (_type) {
    case TypeString: return static_cast<int>(_value.asString->size());
    case TypeBase64: return static_cast<int>(_value.asBinary->size());
    case TypeArray: return static_cast<int>(_value.asArray->size());
    case TypeStruct: return static_cast<int>(_value.asStruct->size());
    default: return 0;
  }
}

bool OLXmlRpcVal::hasMember(const std::string& name) const {
  return _type == TypeStruct && _value.asStruct->count(name) != 0;
}

bool OLXmlRpcVal::setType(Type t) {
  // Refuses a value that has a kind already, even when it is the kind asked for.
  if (_type != TypeInvalid) return false;
  make(t, true);
  return true;
}

void OLXmlRpcVal::remake(Type t) {
  clear();
  // Passes false, so an int or double that replaces another kind starts at kDefaultInt or
  // kDefaultDouble, while one made from an invalid value starts at 0.
  make(t, false);
}

// Afterwards the value has kind `t` in every case; the result tells whether content was lost.
// Asking a string for its int drops the string, leaves kDefaultInt and returns false.
bool OLXmlRpcVal::assertTypeOrInvalid(Type t) {
  if (_type == t) return true;
  if (_type == TypeInvalid) {
    make(t, true);
    return true;
  }
  remake(t);
  return false;
}

bool OLXmlRpcVal::assertStruct() {
  if (_type == TypeStruct) return true;
  if (_type == TypeInvalid) {
    make(TypeStruct, true);
    return true;
  }
  remake(TypeStruct);
  return false;
}

bool OLXmlRpcVal::assertArray(int n) {
  if (n < 0) n = 0;
  if (_type == TypeArray) {
    // Grows only: an array that is longer than n keeps its elements.
    if (_value.asArray->size() < static_cast<size_t>(n)) _value.asArray->resize(n);
    return true;
  }
  if (_type == TypeInvalid) {
    make(TypeArray, true);
    _value.asArray->resize(n);
    return true;
  }
  // After a change of kind the array is left empty, not n long; the false result tells the caller
  // to ask again.
  remake(TypeArray);
  return false;
}

// --- Access -------------------------------------------------------------------

OLXmlRpcVal& OLXmlRpcVal::operator[](const char* name) {
  assertStruct();
  // A name not yet there is added with an invalid value, so even reading through this operator
  // changes the struct. hasMember asks without adding.
  return (*_value.asStruct)[name == nullptr ? std::string() : std::string(name)];
}

OLXmlRpcVal& OLXmlRpcVal::operator[](const std::string& name) {
  assertStruct();
  return (*_value.asStruct)[name];
}

OLXmlRpcVal& OLXmlRpcVal::operator[](int i) {
  // Callers never pass a negative index; the clamps keep i + 1 defined.
  if (i < 0) i = 0;
  if (i == INT_MAX) i = INT_MAX - 1;
  // For another kind the first call only makes an empty array and returns false; the second grows
  // it. On an invalid value, index 5 makes six elements in the first call. Growing may move the
  // elements, so references from earlier calls can become stale.
  if (!assertArray(i + 1)) assertArray(i + 1);
  return (*_value.asArray)[static_cast<size_t>(i)];
}

OLXmlRpcVal::operator bool&() {
  // The result can be ignored since either way a boolean is in place. A value of another kind is
  // discarded, so this conversion, like the ones below, is no harmless read.
  assertTypeOrInvalid(TypeBoolean);
  return _value.asBool;
}

OLXmlRpcVal::operator int&() {
  assertTypeOrInvalid(TypeInt);
  return _value.asInt;
}

OLXmlRpcVal::operator double&() {
  assertTypeOrInvalid(TypeDouble);
  return _value.asDouble;
}

OLXmlRpcVal::operator struct tm&() {
  assertTypeOrInvalid(TypeDateTime);
  return *_value.asTime;
}

OLXmlRpcVal::operator std::string&() {
  assertTypeOrInvalid(TypeString);
  // The reference points into this value's own storage and ends with the next clear() or change of
  // kind.
  return *_value.asString;
}

OLXmlRpcVal::BinaryData& OLXmlRpcVal::binary() {
  assertTypeOrInvalid(TypeBase64);
  return *_value.asBinary;
}

// --- Comparison ---------------------------------------------------------------

bool OLXmlRpcVal::operator==(const OLXmlRpcVal& other) const {
  if (_type != other._type) return false;
  switch (_type) {
    case TypeInvalid: return true;
    case TypeBoolean: return _value.asBool == other._value.asBool;
    case TypeInt: return _value.asInt == other._value.asInt;
    // Exact comparison: two doubles that differ in the last bit are unequal, and a NaN equals
    // nothing, itself included.
    case TypeDouble: return _value.asDouble == other._value.asDouble;
    case TypeString: return *_value.asString == *other._value.asString;
    case TypeDateTime: {
      const struct tm& a = *_value.asTime;
      const struct tm& b = *other._value.asTime;
      // Compares just the six fields that the XML form carries. Others, such as tm_wday and
      // tm_isdst, do not survive writing and reading and are ignored.
      return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
             a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
    }
    case TypeBase64: return *_value.asBinary == *other._value.asBinary;
    case TypeArray: return *_value.asArray == *other._value.asArray;
    case TypeStruct: return *_value.asStruct == *other._value.asStruct;
  }
  return false;
}

// --- Writing ------------------------------------------------------------------

void OLXmlRpcVal::appendXml(std::string& out) const {
  // std::bad_alloc passes through to the caller; toXml and OLXmlRpcUtil::generateRequest catch it.
  // By then `out` may hold part of the value.
  switch (_type) {
    // Writes nothing at all, so an array of three elements with one invalid is written with two.
    case TypeInvalid: return;
    case TypeBoolean:
      out += _value.asBool ? "<value><boolean>1</boolean></value>"
                           : "<value><boolean>0</boolean></value>";
      return;
    case TypeInt:
      out += "<value><i4>";
      AppendInt(out, _value.asInt);
      out += "</i4></value>";
      return;
    case TypeDouble:
      out += "<value><double>";
      appendDouble(out, _value.asDouble);
      out += "</double></value>";
      return;
    case TypeString:
      out += "<value><string>";
      OLXmlRpcUtil::xmlEncodeAppend(out, _value.asString->data(), _value.asString->size());
      out += "</string></value>";
      return;
    case TypeDateTime: {
      // tm_year and tm_mon hold the numbers as written, 2024 and 3 for March 2024, not the C
      // library's counts from 1900 and from 0. timeFromXml stores them the same way.
      const struct tm& t = *_value.asTime;
      // Six ints of at most 11 characters each, plus "T", ":" and ":". The
      // year is zero-padded: a blank-padded year below 1000 would read back
      // as another date ("%4d" of the reader takes the blanks as nothing).
      char buf[80];
      std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d:%02d:%02d", t.tm_year, t.tm_mon,
                    t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
      out += "<value><dateTime.iso8601>";
      out += buf;
      out += "</dateTime.iso8601></value>";
      return;
    }
    case TypeBase64: {
      std::string b64;
      // A failed encoding is handled like lack of memory, so the text is given up as a whole
      // instead of going out with an empty element.
      if (!OLBase64::encode(b64, *_value.asBinary)) throw std::bad_alloc();
      out += "<value><base64>";
      out += b64;
      out += "</base64></value>";
      return;
    }
    case TypeArray:
      out += "<value><array><data>";
      for (const OLXmlRpcVal& e : *_value.asArray) e.appendXml(out);
      out += "</data></array></value>";
      return;
    case TypeStruct:
      // The line breaks do not disturb the reader, since nextTagIs skips white space before a tag.
      out += "\n<value><struct>";
      for (const auto& m : *_value.asStruct) {
        out += "\n<member><name>";
        // Member names can hold any bytes, so they are escaped like string values; readStruct
        // decodes them again.
        OLXmlRpcUtil::xmlEncodeAppend(out, m.first.data(), m.first.size());
        out += "</name>";
        m.second.appendXml(out);
        out += "</member>";
      }
      out += "</struct></value>";
      return;
  }
}

std::string OLXmlRpcVal::toXml() const {
  try {
    std::string out;
    appendXml(out);
    return out;
  } catch (const std::bad_alloc&) {
    // The same result as for an invalid value, so "" alone does not tell the two apart.
    return std::string();
  }
}

// The kind writers write the value when it has that kind, "" otherwise.
std::string OLXmlRpcVal::boolToXml() const { return _type == TypeBoolean ? toXml() : ""; }
std::string OLXmlRpcVal::intToXml() const { return _type == TypeInt ? toXml() : ""; }
std::string OLXmlRpcVal::doubleToXml() const { return _type == TypeDouble ? toXml() : ""; }
std::string OLXmlRpcVal::stringToXml() const { return _type == TypeString ? toXml() : ""; }
std::string OLXmlRpcVal::timeToXml() const { return _type == TypeDateTime ? toXml() : ""; }
std::string OLXmlRpcVal::binaryToXml() const { return _type == TypeBase64 ? toXml() : ""; }
std::string OLXmlRpcVal::arrayToXml() const { return _type == TypeArray ? toXml() : ""; }
std::string OLXmlRpcVal::structToXml() const { return _type == TypeStruct ? toXml() : ""; }

// --- Whole-document reader ----------------------------------------------------

bool OLXmlRpcVal::fromXml(const std::string& text, unsigned& offset) {
  const unsigned start = offset;
  try {
    if (Addressable(text) && readAt(text, offset, 0)) return true;
  } catch (const std::bad_alloc&) {
  }
  // readAt undoes its own failures, but a std::bad_alloc leaves it midway, with the offset moved
  // and perhaps part of a value built. Both are put right here for either case.
  clear();
  offset = start;
  return false;
}

// On failure the value is invalid and `offset` is back where it was. readArray relies on this to
// look for "</data>" at the place where an element could not be read.
bool OLXmlRpcVal::readAt(const std::string& text, unsigned& offset, int depth) {
  const unsigned start = offset;
  clear();
  // The outermost value has depth 0 and each array or struct around a value adds one, which bounds
  // the recursion whatever the text holds.
  if (depth > kMaxNesting) return false;
  if (!OLXmlRpcUtil::nextTagIs("<value>", text, offset)) return false;
  const unsigned afterValue = offset;
  const std::string tag = OLXmlRpcUtil::getNextTag(text, offset);
  bool ok = false;
  // An empty tag means that text follows "<value>" directly, which XML-RPC takes as a string.
  // getNextTag has not moved the offset then, so leading blanks stay part of it: "<value>
  // ab</value>" gives "  ab".
  if (tag.empty() || tag == "<string>") {
    ok = stringFromXml(text, offset);
  } else if (tag == "<i4>" || tag == "<int>") {
    ok = intFromXml(text, offset);
  } else if (tag == "<boolean>") {
    ok = boolFromXml(text, offset);
  } else if (tag == "<double>") {
    ok = doubleFromXml(text, offset);
  } else if (tag == "<dateTime.iso8601>") {
    ok = timeFromXml(text, offset);
  } else if (tag == "<base64>") {
    ok = binaryFromXml(text, offset);
  } else if (tag == "<array>") {
    ok = readArray(text, offset, depth);
  } else if (tag == "<struct>") {
    ok = readStruct(text, offset, depth);
  } else if (tag == "<string/>") {
    make(TypeString, true);
    ok = true;
  } else if (tag == "</value>") {
    // A value element holding only blanks: those blanks are the string.
    offset = afterValue;
    ok = stringFromXml(text, offset);
  }
  // Whatever the kind reader left before the closing tag (the closing type
  // tag, "</array>") is skipped; a value without "</value>" is truncated.
  if (ok) ok = OLXmlRpcUtil::findTag("</value>", text, offset);
  if (!ok) {
    clear();
    offset = start;
  }
  return ok;
}

bool OLXmlRpcVal::boolFromXml(const std::string& text, unsigned& offset) {
  unsigned p = offset;
  int32_t v = 0;
  // Takes the digits 0 and 1 only; "true" has no digit and "2" is out of range, and both fail.
  // Working on p leaves `offset` unchanged then.
  if (!ReadLong32(text, p, v) || (v != 0 && v != 1)) return false;
  clear();
  _type = TypeBoolean;
  _value.asBool = v == 1;
  offset = p;
  return true;
}

bool OLXmlRpcVal::intFromXml(const std::string& text, unsigned& offset) {
  unsigned p = offset;
  int32_t v = 0;
  if (!ReadLong32(text, p, v)) return false;
  *this = static_cast<int>(v);
  offset = p;
  return true;
}

bool OLXmlRpcVal::doubleFromXml(const std::string& text, unsigned& offset) {
  if (offset >= text.size()) return false;
  const char* begin = text.c_str() + offset;
  char* end = nullptr;
  const double v = OLUtils::ascii_strtod(begin, &end);
  if (end == nullptr || end == begin) return false;
  *this = v;
  offset += static_cast<unsigned>(end - begin);
  return true;
}

bool OLXmlRpcVal::stringFromXml(const std::string& text, unsigned& offset) {
  size_t end;
  if (offset > text.size() || !TextToAngle(text, offset, end)) return false;
  // The text ends at the next "<", so an empty element gives "". The string is complete before
  // clear(), so a failed allocation here does not lose the old value.
  std::string* s = new std::string(OLXmlRpcUtil::xmlDecode(text.data() + offset, end - offset));
  clear();
  _value.asString = s;
  _type = TypeString;
  offset = static_cast<unsigned>(end);
  return true;
}

bool OLXmlRpcVal::timeFromXml(const std::string& text, unsigned& offset) {
  size_t end;
  if (offset > text.size() || !TextToAngle(text, offset, end)) return false;
  const std::string field = text.substr(offset, end - offset);
  int f[6];
  // The widths split the run of digits: "20240315T10:20:30" gives 2024, 3, 15, 10, 20 and 30. %d
  // reads decimal, so "08" is 8. Text after the seconds is ignored.
  if (std::sscanf(field.c_str(), "%4d%2d%2dT%2d:%2d:%2d", &f[0], &f[1], &f[2], &f[3], &f[4],
                  &f[5]) != 6)
    return false;
  // The braces zero the fields that the text does not carry.
  struct tm t {};
  t.tm_year = f[0];
  t.tm_mon = f[1];
  t.tm_mday = f[2];
  t.tm_hour = f[3];
  t.tm_min = f[4];
  t.tm_sec = f[5];
  OLXmlRpcVal v(&t);
  *this = std::move(v);
  offset = static_cast<unsigned>(end);
  return true;
}

bool OLXmlRpcVal::binaryFromXml(const std::string& text, unsigned& offset) {
  size_t end;
  if (offset > text.size() || !TextToAngle(text, offset, end)) return false;
  std::string plain;
  // Numeric references inside the element, such as "&#10;", become their bytes before the base64
  // text is decoded.
  deHtmlizeInto(plain, text.substr(offset, end - offset));
  BinaryData* bytes = new BinaryData();
  if (!OLBase64::decode(*bytes, plain)) {
    delete bytes;
    // A failed decoding is reported like lack of memory. The exception leaves all nested readers
    // at once, up to the handler in fromXml, arrayFromXml or structFromXml, so the whole document
    // is refused and not just this element.
    throw std::bad_alloc();
  }
  clear();
  _value.asBinary = bytes;
  _type = TypeBase64;
  offset = static_cast<unsigned>(end);
  return true;
}

// Expects `offset` just past "<array>" and leaves it past "</data>"; the closing "</array>" is not
// read here.
bool OLXmlRpcVal::arrayFromXml(const std::string& text, unsigned& offset) {
  const unsigned start = offset;
  try {
    if (Addressable(text) && readArray(text, offset, 0)) return true;
  } catch (const std::bad_alloc&) {
  }
  clear();
  offset = start;
  return false;
}

// Expects `offset` just past "<struct>" and, unlike the array reader, also consumes the closing
// "</struct>".
bool OLXmlRpcVal::structFromXml(const std::string& text, unsigned& offset) {
  const unsigned start = offset;
  try {
    if (Addressable(text) && readStruct(text, offset, 0)) return true;
  } catch (const std::bad_alloc&) {
  }
  clear();
  offset = start;
  return false;
}

bool OLXmlRpcVal::readArray(const std::string& text, unsigned& offset, int depth) {
  if (!OLXmlRpcUtil::nextTagIs("<data>", text, offset)) return false;
  remake(TypeArray);
  ValueArray& elements = *_value.asArray;
  for (;;) {
    // The element is read in place, so a large nested value is never copied. The attempt that
    // fails marks the end of the elements, and its empty slot is removed again.
    elements.emplace_back();
    if (!elements.back().readAt(text, offset, depth + 1)) {
      elements.pop_back();
      break;
    }
  }
  // The elements end at "</data>"; anything else is an element that failed
  // to read, and the array with it.
  return OLXmlRpcUtil::nextTagIs("</data>", text, offset);
}

bool OLXmlRpcVal::readStruct(const std::string& text, unsigned& offset, int depth) {
  // Starts from an empty struct, so "<struct></struct>" is read as a struct without members.
  remake(TypeStruct);
  while (OLXmlRpcUtil::nextTagIs("<member>", text, offset)) {
    const std::string raw = OLXmlRpcUtil::parseTag("<name>", text, offset);
    std::string name = OLXmlRpcUtil::xmlDecode(raw);
    OLXmlRpcVal member;
    if (!member.readAt(text, offset, depth + 1)) {
      remake(TypeStruct);
      return false;
    }
    // The first member of a name stays.
    _value.asStruct->try_emplace(std::move(name), std::move(member));
    // The result is ignored, so a missing "</member>" is tolerated; the loop test and the check
    // for "</struct>" decide how to go on.
    OLXmlRpcUtil::nextTagIs("</member>", text, offset);
  }
  // The members end at "</struct>"; anything else (text, a stray tag) is a
  // struct that cannot be read.
  return OLXmlRpcUtil::nextTagIs("</struct>", text, offset);
}

bool OLXmlRpcVal::deHtmlize(std::string& out, const std::string& in) {
  try {
    deHtmlizeInto(out, in);
  } catch (const std::bad_alloc&) {
    // Lack of memory shows only as an empty `out`; the result is true in every case.
    out.clear();
  }
  return true;
}

void OLXmlRpcVal::deHtmlizeInto(std::string& out, const std::string& in) {
  // `out` is emptied before `in` is read, so the two must not be the same string.
  out.clear();
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const size_t amp = in.find("&#", i);
    if (amp == std::string::npos) break;
    out.append(in, i, amp - i);
    // One to three characters between "&#" and ";".
    size_t semi = std::string::npos;
    // Starts at amp + 3 because at least one character must stand before the ";": in "&#9;" it is
    // at amp + 3, in "&#255;" at amp + 5.
    for (size_t k = amp + 3; k <= amp + 5 && k < n; ++k) {
      if (in[k] == ';') {
        semi = k;
        break;
      }
    }
    // The second test refuses "&#;;", where the loop finds the later ";". It is reached only when
    // a ";" was found, so amp + 2 lies inside the text.
    if (semi == std::string::npos || in[amp + 2] == ';') {
      out.append("&#");
      // Only "&#" is copied and the search goes on right behind it, so a reference that starts
      // there is still found: "&#&#65;" gives "&#A".
      i = amp + 2;
      continue;
    }
    const std::string digits = in.substr(amp + 2, semi - amp - 2);
    // The mask keeps the low eight bits: "65" gives "A", and "300" gives 44, a comma.
    out.push_back(static_cast<char>(std::strtol(digits.c_str(), nullptr, 10) & 0xFF));
    i = semi + 1;
  }
  // Copies what follows the last reference, or the whole text when it has none.
  if (i < n) out.append(in, i, std::string::npos);
}

}  // namespace Orlinde
