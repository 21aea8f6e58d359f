/*
 * Turns OLXmlRpcVal trees into PHP serialize() text and reads that text back, either in one
 * recursive pass or step by step as text arrives. Both readers rest on the Scan helpers, which
 * tell text that has merely stopped short from text that is wrong: the whole-text reader fails on
 * either, the stream reader waits on the first. The whole-text path runs from readAt through
 * readArrayOrStruct and readContainer back to readAt for each element. The stream path holds no
 * state of its own; its place lies in the caller's offset, stack and tags, which must be kept
 * together between calls.
 */
#include "olphpserialize.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "foundation/olutils.h"

namespace Orlinde {

const char* const OLPhpSerialize::_doubleFormat = "%f";

namespace {

// The shortest element text: a key "i:0;" and an item "b:1;". A declared
// count is checked against the bytes left with it before anything is
// reserved.
constexpr size_t kMinElementBytes = 8;

// The whole-text readers test for kOk alone, so kIncomplete and kBad are both failures there. The
// stream reader needs the difference: it keeps its place on kIncomplete and gives up on kBad.
enum class Scan { kOk, kIncomplete, kBad };

// Positions are counted in size_t but handed back as unsigned. With the size below UINT_MAX, each
// position up to the end of the text survives that cast unchanged.
bool Addressable(const std::string& text) { return text.size() < UINT_MAX; }

// isspace of the C locale, inlined: the readers test every item's lead.
inline bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at text[p] as strtol reads it (leading white space and a
// sign allowed). kOk with `p` past it when it fits a 32-bit int (both limits
// included); kIncomplete when the text ends inside or before the digits;
// kBad for no digits or a number outside the range.
Scan ReadInt32(const std::string& text, size_t& p, int32_t& value) {
  const size_t n = text.size();
  // Work on a copy of the position, so that a text that ends early or has no digits leaves `p` and
  // `value` as they were.
  size_t q = p;
  while (q < n && IsBlank(text[q])) ++q;
  bool negative = false;
  if (q < n && (text[q] == '+' || text[q] == '-')) negative = text[q++] == '-';
  // Only blanks or a sign so far: more text may bring the digits.
  if (q >= n) return Scan::kIncomplete;
  if (!IsDigit(text[q])) return Scan::kBad;
  // Beyond 2^31 the exact value no longer matters: stop growing it there.
  int64_t v = 0;
  for (; q < n && IsDigit(text[q]); ++q)
    if (v <= INT32_MAX) v = v * 10 + (text[q] - '0');
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return Scan::kBad;
  value = static_cast<int32_t>(v);
  p = q;
  // Digits that run up to the end may go on in the next piece of text: "12" could become "123;".
  // So kOk also promises that text[p] exists, and callers index it without a bounds check. `value`
  // and `p` are already set here even when the answer is kIncomplete.
  return q >= n ? Scan::kIncomplete : Scan::kOk;
}

// `<n>` followed by `terminator` at text[p]; `p` moves past the terminator.
Scan ReadInt32Then(const std::string& text, size_t& p, int32_t& value, char terminator) {
  size_t q = p;
  const Scan s = ReadInt32(text, q, value);
  if (s != Scan::kOk) return s;
  // text[q] is within the text because ReadInt32 answers kOk only when a character follows the
  // digits.
  if (text[q] != terminator) return Scan::kBad;
  p = q + 1;
  return Scan::kOk;
}

// `<len>:"<bytes>";` at text[p] (just after "s:"). With kOk, `out` (when not
// null) holds the bytes and `p` stands past the ";". The length is checked
// against the bytes that remain before the bytes are copied.
Scan ReadLengthString(const std::string& text, size_t& p, std::string* out) {
  const size_t size = text.size();
  size_t q = p;
  int32_t len = 0;
  const Scan s = ReadInt32(text, q, len);
  if (s != Scan::kOk) return s;
  if (text[q] != ':' || len < 0) return Scan::kBad;
  if (q + 1 >= size) return Scan::kIncomplete;
  if (text[q + 1] != '"') return Scan::kBad;
  const size_t start = q + 2;
  const size_t n = static_cast<size_t>(len);
  // The subtractions run in this order so that none can wrap: start is at most size after the
  // check on q + 1, and the second test runs only when n fits. The 2 stands for the closing quote
  // and ";". For `5:"hello";` start is 3 and n is 5, so 10 - 3 - 5 leaves exactly 2 and `p` ends
  // at 10.
  if (size - start < n || size - start - n < 2) return Scan::kIncomplete;
  // The length alone decides where the bytes end, so they may hold quotes and semicolons
  // themselves. Searching for the closing quote instead would cut such strings short.
  if (text[start + n] != '"' || text[start + n + 1] != ';') return Scan::kBad;
  if (out != nullptr) out->assign(text, start, n);
  p = start + n + 2;
  return Scan::kOk;
}

// "i:<n>;" at text[p].
Scan ReadIntKey(const std::string& text, size_t& p, int32_t& key) {
  const size_t size = text.size();
  if (p >= size) return Scan::kIncomplete;
  // No blanks are skipped before a key, unlike before an item, so a space or line break between an
  // element and the next key is malformed.
  if (text[p] != 'i') return Scan::kBad;
  if (p + 1 >= size) return Scan::kIncomplete;
  if (text[p + 1] != ':') return Scan::kBad;
  size_t q = p + 2;
  const Scan s = ReadInt32Then(text, q, key, ';');
  if (s == Scan::kOk) p = q;
  return s;
}

// "s:<len>:"<name>";" at text[p].
Scan ReadStringKey(const std::string& text, size_t& p, std::string& name) {
  const size_t size = text.size();
  if (p >= size) return Scan::kIncomplete;
  if (text[p] != 's') return Scan::kBad;
  if (p + 1 >= size) return Scan::kIncomplete;
  if (text[p + 1] != ':') return Scan::kBad;
  size_t q = p + 2;
  const Scan s = ReadLengthString(text, q, &name);
  // `p` moves, and `name` is filled, on kOk alone. The stream reader relies on this to try the
  // same key again later.
  if (s == Scan::kOk) p = q;
  return s;
}

void AppendNumber(std::string& out, long long v) {
  char buf[24];
  // The longest long long takes 20 characters with its sign, so 24 always suffice and the result
  // needs no error check. to_chars writes no terminating null; the length comes from r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Serves both string items and member names, which have the same form. The length counts bytes,
// not characters, and has to match what ReadLengthString steps over.
void AppendBytes(std::string& out, const char* data, size_t n) {
  out += "s:";
  AppendNumber(out, static_cast<long long>(n));
  out += ":\"";
  out.append(data, n);
  out += "\";";
}

}  // namespace

// --- Writing ------------------------------------------------------------------

void OLPhpSerialize::appendText(std::string& out, const OLXmlRpcVal& value) {
  switch (value.getType()) {
    case OLXmlRpcVal::TypeInvalid: return;
    case OLXmlRpcVal::TypeBoolean: out += value.boolValue() ? "b:1;" : "b:0;"; return;
    case OLXmlRpcVal::TypeInt:
      out += "i:";
      AppendNumber(out, value.intValue());
      out += ';';
      return;
    case OLXmlRpcVal::TypeDouble:
      out += "d:";
      OLXmlRpcVal::appendDouble(out, value.doubleValue());
      out += ';';
      return;
    case OLXmlRpcVal::TypeString: {
      const std::string& s = *value.stringValue();
      AppendBytes(out, s.data(), s.size());
      return;
    }
    // A placeholder is written so that the key before it still has an item and the container's
    // count still holds. The kind is lost: a date reads back as the int 0, and base64 below as an
    // empty string.
    case OLXmlRpcVal::TypeDateTime: out += "i:0;"; return;
    case OLXmlRpcVal::TypeBase64: out += "s:0:\"\";"; return;
    // The elements true and 7 give `a:2:{i:0;b:1;i:1;i:7;}`. The indexes run from 0 without gaps,
    // which keeps each key below the count as the readers demand.
    case OLXmlRpcVal::TypeArray: {
      const OLXmlRpcVal::ValueArray& elements = *value.arrayValue();
      out += "a:";
      AppendNumber(out, static_cast<long long>(elements.size()));
      out += ":{";
      long long index = 0;
      for (const OLXmlRpcVal& e : elements) {
        out += "i:";
        AppendNumber(out, index++);
        out += ';';
        appendText(out, e);
      }
      out += '}';
      return;
    }
    // A struct with the one member id = 7 gives `a:1:{s:2:"id";i:7;}`. It differs from an array
    // only in its keys.
    case OLXmlRpcVal::TypeStruct: {
      const OLXmlRpcVal::ValueStruct& members = *value.structValue();
      out += "a:";
      AppendNumber(out, static_cast<long long>(members.size()));
      out += ":{";
      for (const auto& m : members) {
        AppendBytes(out, m.first.data(), m.first.size());
        appendText(out, m.second);
      }
      out += '}';
      return;
    }
  }
}

// An empty result is ambiguous: an invalid value gives one too. appendText does not catch
// std::bad_alloc, so callers who use it directly must, and may then find part of a value in `out`.
std::string OLPhpSerialize::toXml(const OLXmlRpcVal& value) {
  try {
    std::string out;
    appendText(out, value);
    return out;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

namespace {
// The kind has to match exactly: a struct given to arrayToXml yields "", although both kinds share
// the "a:" form.
std::string KindText(const OLXmlRpcVal& value, OLXmlRpcVal::Type kind) {
  return value.getType() == kind ? OLPhpSerialize::toXml(value) : std::string();
}
}  // namespace

std::string OLPhpSerialize::boolToXml(const OLXmlRpcVal& v) { return KindText(v, OLXmlRpcVal::TypeBoolean); }
std::string OLPhpSerialize::intToXml(const OLXmlRpcVal& v) { return KindText(v, OLXmlRpcVal::TypeInt); }
std::string OLPhpSerialize::doubleToXml(const OLXmlRpcVal& v) { return KindText(v, OLXmlRpcVal::TypeDouble); }
std::string OLPhpSerialize::stringToXml(const OLXmlRpcVal& v) { return KindText(v, OLXmlRpcVal::TypeString); }
std::string OLPhpSerialize::timeToXml(const OLXmlRpcVal& v) { return KindText(v, OLXmlRpcVal::TypeDateTime); }
std::string OLPhpSerialize::binaryToXml(const OLXmlRpcVal& v) { return KindText(v, OLXmlRpcVal::TypeBase64); }
std::string OLPhpSerialize::arrayToXml(const OLXmlRpcVal& v) { return KindText(v, OLXmlRpcVal::TypeArray); }
std::string OLPhpSerialize::structToXml(const OLXmlRpcVal& v) { return KindText(v, OLXmlRpcVal::TypeStruct); }

// --- Whole-text reader ----------------------------------------------------------

bool OLPhpSerialize::fromXml(OLXmlRpcVal& value, const std::string& text, unsigned& offset) {
  try {
    // readAt and the readers under it let std::bad_alloc pass; it is turned into a failed read
    // here, once for the whole recursion. The outermost item is at depth 0.
    return Addressable(text) && readAt(value, text, offset, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLPhpSerialize::readAt(OLXmlRpcVal& value, const std::string& text, unsigned& offset,
                            int depth) {
  value.clear();
  const size_t size = text.size();
  size_t p = offset;
  while (p < size && (text[p] == ' ' || text[p] == '\r' || text[p] == '\n' || text[p] == '\t'))
    ++p;
  if (p >= size) {
    offset = static_cast<unsigned>(size);
    return false;
  }
  const char letter = text[p++];
  // `offset` moves ahead in stages, before each check, so that after a failure it shows how far
  // the item was understood.
  offset = static_cast<unsigned>(p);
  if (p >= size || text[p] != ':') return false;
  offset = static_cast<unsigned>(p + 1);
  // Bounds the recursion, since each nested container comes back through here one level deeper. An
  // item at depth kMaxNesting is still read, and scalars count as a level like containers.
  if (depth > OLXmlRpcVal::kMaxNesting) return false;
  switch (letter) {
    case 'a': return readArrayOrStruct(value, text, offset, depth);
    case 'b': return boolFromXml(value, text, offset);
    case 'd': return doubleFromXml(value, text, offset);
    case 'i': return intFromXml(value, text, offset);
    // Goes straight to a struct without looking at the first key, so `r:0:{}` becomes an empty
    // struct where `a:0:{}` becomes an empty array.
    case 'r': return readContainer(value, text, offset, depth, false);
    case 's': return stringFromXml(value, text, offset);
    default: return false;
  }
}

bool OLPhpSerialize::intFromXml(OLXmlRpcVal& value, const std::string& text, unsigned& offset) {
  size_t p = offset;
  int32_t v = 0;
  if (ReadInt32Then(text, p, v, ';') != Scan::kOk) return false;
  value = static_cast<int>(v);
  // The stream loop takes a value off its stack when it finds this flag set, so a scalar read as
  // the root must carry it.
  value.setComplete(true);
  offset = static_cast<unsigned>(p);
  return true;
}

bool OLPhpSerialize::boolFromXml(OLXmlRpcVal& value, const std::string& text,
                                 unsigned& offset) {
  // The first test guards the second: with an offset past the end, the unsigned subtraction would
  // wrap to a huge number.
  if (offset >= text.size() || text.size() - offset < 2) return false;
  const char c = text[offset];
  if ((c != '0' && c != '1') || text[offset + 1] != ';') return false;
  value = OLXmlRpcVal(c == '1');
  value.setComplete(true);
  offset += 2;
  return true;
}

bool OLPhpSerialize::doubleFromXml(OLXmlRpcVal& value, const std::string& text,
                                   unsigned& offset) {
  if (offset >= text.size()) return false;
  // c_str() ends in a null character, which stops the conversion at the end of the text at the
  // latest and makes *end readable below.
  const char* begin = text.c_str() + offset;
  char* end = nullptr;
  const double v = OLUtils::ascii_strtod(begin, &end);
  // end == begin means no number was found. Anything other than ";" right behind the number fails,
  // including the null at the end of the text.
  if (end == nullptr || end == begin || *end != ';') return false;
  value = v;
  value.setComplete(true);
  // The extra 1 steps over the ";": for `2.5;` the number takes 3 characters and the offset moves
  // by 4.
  offset += static_cast<unsigned>(end - begin) + 1;
  return true;
}

bool OLPhpSerialize::stringFromXml(OLXmlRpcVal& value, const std::string& text,
                                   unsigned& offset) {
  size_t p = offset;
  std::string bytes;
  if (ReadLengthString(text, p, &bytes) != Scan::kOk) return false;
  // The string is allocated before `value` is cleared, so running out of memory here leaves the
  // old value in place. The type must be set along with the pointer, as it tells which member of
  // _value is in use.
  std::string* content = new std::string(std::move(bytes));
  value.clear();
  value._value.asString = content;
  value._type = OLXmlRpcVal::TypeString;
  value.setComplete(true);
  offset = static_cast<unsigned>(p);
  return true;
}

// readAt has no letter that leads here, since dates are written as ints; it has to be called
// directly.
bool OLPhpSerialize::timeFromXml(OLXmlRpcVal& value, const std::string& text,
                                 unsigned& offset) {
  try {
    return value.timeFromXml(text, offset);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLPhpSerialize::binaryFromXml(OLXmlRpcVal&, const std::string&, unsigned&) {
  return false;
}

bool OLPhpSerialize::arrayOrStructFromXml(OLXmlRpcVal& value, const std::string& text,
                                          unsigned& offset) {
  try {
    return Addressable(text) && readArrayOrStruct(value, text, offset, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The kind is fixed by the caller rather than by the first key: a body with string keys fails at
// its first element, while `0:{}` gives an empty array here and an empty struct from
// structFromXml.
bool OLPhpSerialize::arrayFromXml(OLXmlRpcVal& value, const std::string& text,
                                  unsigned& offset) {
  try {
    return Addressable(text) && readContainer(value, text, offset, 0, true);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLPhpSerialize::structFromXml(OLXmlRpcVal& value, const std::string& text,
                                   unsigned& offset) {
  try {
    return Addressable(text) && readContainer(value, text, offset, 0, false);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLPhpSerialize::readArrayOrStruct(OLXmlRpcVal& value, const std::string& text,
                                       unsigned& offset, int depth) {
  // Only looks ahead: the count is parsed on a copy and readContainer parses it again from the
  // unchanged offset. For `1:{s:1:"x";b:1;}` p stops at the brace, and the "s" behind it selects a
  // struct.
  size_t p = offset;
  int32_t count = 0;
  if (ReadInt32Then(text, p, count, ':') != Scan::kOk || count < 0) return false;
  if (p + 1 >= text.size() || text[p] != '{') return false;
  switch (text[p + 1]) {
    case 'i': return readContainer(value, text, offset, depth, true);
    case 's': return readContainer(value, text, offset, depth, false);
    // Without a first key the kind is open, and an array is chosen. A count above 0 with nothing
    // inside, as in `2:{}`, is malformed.
    case '}': return count == 0 && readContainer(value, text, offset, depth, true);
    default: return false;
  }
}

bool OLPhpSerialize::readContainer(OLXmlRpcVal& value, const std::string& text,
                                   unsigned& offset, int depth, bool isArray) {
  const size_t size = text.size();
  size_t p = offset;
  int32_t count = 0;
  if (ReadInt32Then(text, p, count, ':') != Scan::kOk || count < 0) return false;
  if (p >= size || text[p] != '{') return false;
  ++p;
  // Every element takes at least kMinElementBytes, and "}" follows them.
  if (static_cast<size_t>(count) > (size - p) / kMinElementBytes) return false;
  value.clear();
  value.make(isArray ? OLXmlRpcVal::TypeArray : OLXmlRpcVal::TypeStruct, true);
  // The count has just been held against the remaining bytes, so this reservation grows with the
  // real text and not with the number it claims.
  if (isArray) value._value.asArray->reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    OLXmlRpcVal item;
    if (isArray) {
      int32_t key = 0;
      // Keys may come in any order and may repeat, a later element replacing the earlier one. With
      // a count of 3 and the keys 0, 2, 2 the array ends with three elements, of which element 1
      // stays invalid.
      if (ReadIntKey(text, p, key) != Scan::kOk || key < 0 || key >= count) return false;
      // The nested read moves its own offset, so a failure inside an element leaves the caller's
      // offset at the start of this container.
      unsigned at = static_cast<unsigned>(p);
      if (!readAt(item, text, at, depth + 1)) return false;
      p = at;
      OLXmlRpcVal::ValueArray& elements = *value._value.asArray;
      if (elements.size() <= static_cast<size_t>(key)) elements.resize(static_cast<size_t>(key) + 1);
      elements[static_cast<size_t>(key)] = std::move(item);
    } else {
      std::string name;
      if (ReadStringKey(text, p, name) != Scan::kOk) return false;
      unsigned at = static_cast<unsigned>(p);
      if (!readAt(item, text, at, depth + 1)) return false;
      p = at;
      // A repeated name is read again over the earlier value. Names written
      // here come in order, so the end is the right place to insert.
      OLXmlRpcVal::ValueStruct& members = *value._value.asStruct;
      members.try_emplace(members.end(), std::move(name))->second = std::move(item);
    }
  }
  // Makes the count exact. One element too many puts a key here instead of the brace; one too few
  // makes the key reader above fail on the brace. The completion flag is set only after this, so a
  // container that failed halfway is not marked complete by this method.
  if (p >= size || text[p] != '}') return false;
  value.setComplete(true);
  offset = static_cast<unsigned>(p + 1);
  return true;
}

// `key` is written on success only.
bool OLPhpSerialize::parseInt(const std::string& text, unsigned& offset, int& key) {
  size_t p = offset;
  int32_t k = 0;
  if (ReadIntKey(text, p, k) != Scan::kOk) return false;
  key = k;
  offset = static_cast<unsigned>(p);
  return true;
}

bool OLPhpSerialize::parseString(const std::string& text, unsigned& offset,
                                 std::string& name) {
  try {
    size_t p = offset;
    if (ReadStringKey(text, p, name) != Scan::kOk) return false;
    offset = static_cast<unsigned>(p);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// --- Stream reader --------------------------------------------------------------

int OLPhpSerialize::assignNextToken(const std::string& text, unsigned& offset,
                                    OLXmlRpcVal& value) {
  // The declared count is dropped here. Running out of memory gives -1, the same answer as
  // malformed text.
  int32_t count = 0;
  try {
    return assignItem(text, offset, value, count);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// `offset` moves only with the answers 1 and 2, and a 0 leaves `value` untouched, so the caller
// can repeat the call once more text is there. `count` has a meaning only after a 1.
int OLPhpSerialize::assignItem(const std::string& text, unsigned& offset, OLXmlRpcVal& value,
                               int32_t& count) {
  const size_t size = text.size();
  if (offset >= size) return 0;
  size_t p = offset;
  while (p < size && IsBlank(text[p])) ++p;
  if (p >= size) return 0;
  const char letter = text[p];
  // Nothing can be complete before the first ";", "{" or "}" after it.
  size_t t = p + 1;
  while (t < size && text[t] != ';' && text[t] != '{' && text[t] != '}') ++t;
  // Even text that is already wrong waits for a delimiter: "xy" gives 0, and "xy;" gives -1
  // because no ":" follows the letter.
  if (t >= size) return 0;
  if (p + 1 >= size || text[p + 1] != ':') return -1;
  const size_t numberAt = p + 2;

  if (letter == 'a') {
    size_t q = numberAt;
    int32_t number = 0;
    const Scan s = ReadInt32(text, q, number);
    if (s == Scan::kBad) return -1;
    if (s == Scan::kIncomplete) return 0;
    if (number < 0 || text[q] != ':') return -1;
    count = number;
    if (q + 1 >= size) return 0;
    if (text[q + 1] != '{') return -1;
    // The character behind the brace decides the kind, so `a:2:{` alone cannot be opened yet.
    if (q + 2 >= size) return 0;
    const size_t afterBrace = q + 2;
    switch (text[afterBrace]) {
      case 'i': {
        value.clear();
        value.make(OLXmlRpcVal::TypeArray, true);
        // Room for the declared count, but never more than the text at hand
        // can hold: the count is not trusted.
        const size_t room = (size - afterBrace) / kMinElementBytes;
        // With 40 bytes left, room is 5: a declared count of 2 reserves 3 places, a count of a
        // million reserves 5. The array can still grow later as more text arrives.
        const size_t want = static_cast<size_t>(number) + 1;
        value._value.asArray->reserve(want < room ? want : room);
        break;
      }
      case 's':
        value.clear();
        value.make(OLXmlRpcVal::TypeStruct, true);
        break;
      case '}':
        // The closing brace is not consumed. `a:0:{}` opens an array with 0 items to come, and the
        // next turn of the loop in xmlParseStream closes it.
        if (number != 0) return -1;
        value.clear();
        value.make(OLXmlRpcVal::TypeArray, true);
        break;
      default:
        return -1;
    }
    // Points at the first key, or at the closing brace of an empty array, which is where the
    // stream loop goes on.
    offset = static_cast<unsigned>(afterBrace);
    return 1;
  }

  // The scalars' own readers check their numbers, so that the doubles
  // written as "inf" and "nan" read back as the whole-text reader reads them.
  if (text.find(';', p + 1) == std::string::npos) return 0;
  unsigned at = static_cast<unsigned>(numberAt);
  bool ok = false;
  switch (letter) {
    case 'b': ok = boolFromXml(value, text, at); break;
    case 'd': ok = doubleFromXml(value, text, at); break;
    case 'i': ok = intFromXml(value, text, at); break;
    // A ";" may be part of the string, as in `s:5:"a;`, so finding one does not prove that the
    // item is whole. stringFromXml would answer false for both unfinished and malformed text, so
    // the scan is made here, where the two can be told apart.
    case 's': {
      size_t r = numberAt;
      std::string bytes;
      const Scan str = ReadLengthString(text, r, &bytes);
      if (str == Scan::kIncomplete) return 0;
      if (str == Scan::kBad) return -1;
      std::string* content = new std::string(std::move(bytes));
      value.clear();
      value._value.asString = content;
      value._type = OLXmlRpcVal::TypeString;
      value.setComplete(true);
      at = static_cast<unsigned>(r);
      ok = true;
      break;
    }
    default: return -1;
  }
  // A ";" is known to follow, so a number that fails to parse is wrong and not just unfinished;
  // more text would not help.
  if (!ok) return -1;
  offset = at;
  return 2;
}

bool OLPhpSerialize::xmlParseStream(const std::string& text, unsigned& offset,
                                    std::vector<OLXmlRpcVal::TokenTag>& tags,
                                    std::vector<OLXmlRpcVal*>& stack) {
  if (!Addressable(text)) return false;
  // `tags` holds two numbers for every open array or struct on the stack,
  // the innermost last: its declared count and the items still to come.
  auto number = [](int32_t n) { return static_cast<OLXmlRpcVal::TokenTag>(n); };
  try {
    // Each item ends in one of these two characters, so nothing behind the last of them can be
    // finished yet. It also bounds the loop: an offset up to `last` is a valid index.
    const size_t last = text.find_last_of(";}");
    if (last == std::string::npos) return true;
    const size_t size = text.size();
    while (!stack.empty()) {
      OLXmlRpcVal* top = stack.back();
      if (top == nullptr) return false;
      // A root scalar is finished this way: it was read into the top of the stack on the previous
      // turn and is removed on this one.
      if (top->complete()) {
        stack.pop_back();
        continue;
      }
      if (offset > last) break;
      const OLXmlRpcVal::Type kind = top->getType();
      const bool container =
          kind == OLXmlRpcVal::TypeArray || kind == OLXmlRpcVal::TypeStruct;
      if (container && tags.size() < 2) return false;  // not opened by this reader
      if (text[offset] == '}') {
        // "}" closes an open array or struct once all its items are read.
        if (!container || tags.back() != 0) return false;
        // Drops the pair of the container being closed, so that the last pair belongs to its
        // parent again.
        tags.resize(tags.size() - 2);
        top->setComplete(true);
        ++offset;
        stack.pop_back();
        continue;
      }
      // Key and item count as one step. If the item turns out to be unfinished, the offset returns
      // to this point, in front of the key.
      const unsigned stepStart = offset;
      OLXmlRpcVal* target = top;
      if (kind == OLXmlRpcVal::TypeArray) {
        size_t p = offset;
        int32_t key = 0;
        const Scan s = ReadIntKey(text, p, key);
        if (s == Scan::kIncomplete) return true;
        if (s == Scan::kBad || key < 0 || key >= tags[tags.size() - 2]) return false;
        // A key may open a gap of invalid elements only as wide as the text
        // after it could fill, so that a large declared count cannot make
        // the array allocate far more than the text holds. A wider gap
        // waits for more text, so the outcome does not depend on how the
        // text was cut.
        OLXmlRpcVal::ValueArray& elements = *top->_value.asArray;
        // With no elements yet and 24 bytes behind the key, the gap may be 3 wide: key 3 is
        // accepted and key 4 waits.
        const size_t k = static_cast<size_t>(key);
        if (k > elements.size() + (size - p) / kMinElementBytes) return true;
        if (elements.size() <= k) elements.resize(k + 1);
        // This pointer may go on the stack, so the array must not grow while its element is open.
        // That holds because only the top of the stack is worked on, and the parent is not the top
        // again until the element has been popped.
        target = &elements[k];
        offset = static_cast<unsigned>(p);
      } else if (kind == OLXmlRpcVal::TypeStruct) {
        size_t p = offset;
        std::string name;
        const Scan s = ReadStringKey(text, p, name);
        if (s == Scan::kIncomplete) return true;
        if (s == Scan::kBad) return false;
        OLXmlRpcVal::ValueStruct& members = *top->_value.asStruct;
        target = &members.try_emplace(members.end(), std::move(name))->second;
        offset = static_cast<unsigned>(p);
      } else if (kind != OLXmlRpcVal::TypeInvalid) {
        return false;
      }
      if (container && tags.back() <= 0) return false;  // more items than declared
      // The new value is one level below the top of the stack.
      if (target != top && stack.size() > static_cast<size_t>(OLXmlRpcVal::kMaxNesting))
        return false;
      int32_t count = 0;
      const int r = assignItem(text, offset, *target, count);
      if (r < 0) return false;
      if (r == 0) {
        // The element or member made for the key stays behind as an invalid value. Reading the key
        // again finds the same slot, so the repeat adds nothing.
        offset = stepStart;
        return true;
      }
      // An item is counted off when it is read or opened, not when it closes. This must come
      // before the pushes below, after which the last tag belongs to the new container.
      if (container) tags.back() = number(tags.back() - 1);
      if (r == 1) {
        if (target != top) stack.push_back(target);
        // Pushes the declared count, then the items still to come. For an array of 2 the tags are
        // 2, 2, and after its first item 2, 1; opening an array of 1 as the second item makes them
        // 2, 0, 1, 1.
        tags.push_back(number(count));
        tags.push_back(number(count));
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace Orlinde
