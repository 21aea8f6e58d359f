// OLXmlRpcVal: the tagged value of the update and history side of the
// engine: XML-RPC requests and answers, the records of the score-offset files
// and of the address history, and the rule and word history files.
//
// A value is one of nine kinds (Type below). The scalar kinds hold their
// content inline; string, dateTime, base64, array and struct own their
// content, which copies deeply and is freed with the value. Struct members
// are kept ordered by byte-wise comparison of their names.
//
// Reading a value as a kind it does not hold never fails: the conversion
// operators and operator[] turn the value into the asked kind (see the
// "zero" and "default" contents below), destroying what it held. Callers
// that must tell an absent member from one of the wrong kind call hasMember
// or the const accessors, which never change the value.
//
// Two XML readers exist: fromXml reads one whole <value> element from a
// complete text; xmlParseStream reads a large document incrementally (the
// text may arrive in pieces) and builds the values in place. Both refuse
// nesting deeper than kMaxNesting so that hostile text cannot exhaust the
// stack or memory.
//
// Errors: readers report malformed text through their bool result and never
// throw; running out of memory while reading counts as a failed read. The
// access operators allocate like the standard containers do and may throw
// std::bad_alloc; the writers return "" when memory runs out.
//
// Thread-safety: a value has no lock; one thread at a time works on a value.
// The static members are constants.
#ifndef ORLINDE_ENGINE_DATA_OLXMLRPCVAL_H_
#define ORLINDE_ENGINE_DATA_OLXMLRPCVAL_H_

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace Orlinde {

class OLXmlRpcVal {
 public:
  // Kinds of value. The codes are shared with the stream reader's tag kinds
  // (1 to 7) and must never be renumbered.
  enum Type : int32_t {
    TypeInvalid = 0,
    TypeBoolean = 1,
    TypeInt = 2,
    TypeDouble = 3,
    TypeString = 4,
    TypeDateTime = 5,
    TypeBase64 = 6,
    TypeArray = 7,
    TypeStruct = 8,
  };

  // Tag kinds of the stream reader. Codes 1 to 7 equal the value kinds;
  // the struct tag is 9 while the struct kind is 8. Codes from 13 on are the
  // reader's own marks for containers it has partly read; they only ever
  // stand on the tag stack between calls.
  enum TokenTag : int32_t {
    TagText = 0,  // text, or a tag of no name below
    TagBoolean = 1,
    TagInt = 2,  // "int" or "i4"
    TagDouble = 3,
    TagString = 4,
    TagDateTime = 5,
    TagBase64 = 6,
    TagArray = 7,
    TagData = 8,
    TagStruct = 9,
    TagMember = 10,
    TagName = 11,
    TagValue = 12,
    TagMemberNamed = 13,  // a member whose name was read, its value not yet
    TagMemberDone = 14,   // a member with its name and value read
    TagArrayDone = 15,    // an array whose <data> element has been closed
    TagValueDone = 16,    // a value whose array or struct has been closed
  };

  typedef std::vector<char> BinaryData;
  typedef std::vector<OLXmlRpcVal> ValueArray;
  typedef std::map<std::string, OLXmlRpcVal> ValueStruct;

  // Deepest nesting the readers accept: the root value is at depth 0, each
  // array element or struct member one deeper than its container.
  static constexpr int kMaxNesting = 64;
  // The printf format of doubles in every text form: "%f".
  static const char* const _doubleFormat;
  // Contents that remake() gives an int and a double (see setType and
  // remake for the two fillings).
  static constexpr int32_t kDefaultInt = -134217727;  // 0xF8000001
  static constexpr double kDefaultDouble = -0.123456789;

  // --- Construction -------------------------------------------------------

  OLXmlRpcVal() noexcept : _type(TypeInvalid), _complete(false) { _value.asBinary = nullptr; }
  explicit OLXmlRpcVal(bool value) noexcept;
  OLXmlRpcVal(int value) noexcept;
  OLXmlRpcVal(double value) noexcept;
  // A dateTime holding a copy of *value (an invalid value for null).
  explicit OLXmlRpcVal(const struct tm* value);
  OLXmlRpcVal(const char* value);  // null gives the empty string
  OLXmlRpcVal(const std::string& value);
  // A base64 value holding a copy of `length` bytes at `data` (none for a
  // null pointer or a length below 1).
  OLXmlRpcVal(const void* data, int length);
  // Reads one value with fromXml; the value is invalid when that fails.
  OLXmlRpcVal(const std::string& text, unsigned& offset);
  OLXmlRpcVal(const char* text, unsigned& offset) : OLXmlRpcVal(std::string(text), offset) {}
  OLXmlRpcVal(const OLXmlRpcVal& other);
  OLXmlRpcVal(OLXmlRpcVal&& other) noexcept;
  ~OLXmlRpcVal() { clear(); }

  // Each empties the value first, then makes it the new kind. Assignment
  // from another value copies kind, completion flag and content deeply.
  OLXmlRpcVal& operator=(const char* value);
  OLXmlRpcVal& operator=(const std::string& value);
  OLXmlRpcVal& operator=(int value);
  OLXmlRpcVal& operator=(double value);
  OLXmlRpcVal& operator=(const OLXmlRpcVal& other);
  OLXmlRpcVal& operator=(OLXmlRpcVal&& other) noexcept;

  // --- Inspection and shape -----------------------------------------------

  Type getType() const { return _type; }
  bool valid() const { return _type != TypeInvalid; }
  // Byte length of a string or base64 value, element count of an array,
  // member count of a struct; 0 for the other kinds.
  int size() const;
  // True only for a struct with a member of that name.
  bool hasMember(const std::string& name) const;

  // The completion flag: set by the PHP readers on every value they finish;
  // copied by assignment, cleared by clear().
  bool complete() const { return _complete; }
  void setComplete(bool complete) { _complete = complete; }

  // Frees the content; the value becomes invalid with its flag cleared.
  void clear() noexcept;
  void invalidate() noexcept { clear(); }
  // On an invalid value only: makes it kind `t` with the zero content
  // (false, 0, 0.0, empty, all date fields 0) and returns true. Any other
  // value is left alone and the result is false.
  bool setType(Type t);
  // Empties the value and makes it kind `t` with the default content (an int
  // kDefaultInt, a double kDefaultDouble, the others as for setType).
  void remake(Type t);
  // True when the value has kind `t`; an invalid value becomes `t` with the
  // zero content (true); a value of another kind is remade as `t` (false).
  bool assertTypeOrInvalid(Type t);
  // An invalid value becomes an empty struct (true); a struct stays (true);
  // anything else is remade as an empty struct (false).
  bool assertStruct();
  // An invalid value becomes an array of n invalid elements (true); a shorter
  // array is lengthened to n (true), a longer one left alone; anything else
  // is remade as an empty array (false). REQUIRES: n >= 0.
  bool assertArray(int n);

  // --- Access (may change the value; see the top of this file) -------------

  // assertStruct, then the member of that name (inserted invalid when
  // missing).
  OLXmlRpcVal& operator[](const char* name);
  OLXmlRpcVal& operator[](const std::string& name);
  // assertArray(i + 1), then element i. A value of another kind is remade as
  // an array of i + 1 invalid elements. REQUIRES: i >= 0.
  OLXmlRpcVal& operator[](int i);

  // assertTypeOrInvalid of the kind, then a reference to the content.
  operator bool&();
  operator int&();
  operator double&();
  operator struct tm&();
  operator std::string&();
  // The byte vector of a base64 value, made as for the conversions above.
  BinaryData& binary();

  // Read-only views that never change the value: null (or zero) when the
  // value is not of that kind.
  bool boolValue() const { return _type == TypeBoolean && _value.asBool; }
  int intValue() const { return _type == TypeInt ? _value.asInt : 0; }
  double doubleValue() const { return _type == TypeDouble ? _value.asDouble : 0.0; }
  const std::string* stringValue() const { return _type == TypeString ? _value.asString : nullptr; }
  const struct tm* timeValue() const { return _type == TypeDateTime ? _value.asTime : nullptr; }
  const BinaryData* binaryValue() const { return _type == TypeBase64 ? _value.asBinary : nullptr; }
  const ValueArray* arrayValue() const { return _type == TypeArray ? _value.asArray : nullptr; }
  const ValueStruct* structValue() const { return _type == TypeStruct ? _value.asStruct : nullptr; }

  // --- Comparison -----------------------------------------------------------

  // Equal kinds and equal contents: doubles by IEEE equality (a NaN equals
  // nothing); strings and base64 by bytes; dates by year, month, day, hour,
  // minute and second; arrays element by element; structs by member names
  // and values in name order. Invalid values are all equal.
  bool operator==(const OLXmlRpcVal& other) const;
  bool operator!=(const OLXmlRpcVal& other) const { return !(*this == other); }

  // --- XML text -------------------------------------------------------------

  // The value as an XML-RPC <value> element, without declaration or
  // indentation (a struct and each of its members are preceded by "\n");
  // "" for an invalid value.
  std::string toXml() const;
  // Appends toXml() to `out` (the writers' fast path).
  void appendXml(std::string& out) const;
  std::string boolToXml() const;
  std::string intToXml() const;
  std::string doubleToXml() const;
  std::string stringToXml() const;
  std::string timeToXml() const;
  std::string binaryToXml() const;
  std::string arrayToXml() const;
  std::string structToXml() const;

  // Reads one <value> element of `text` starting at `offset` (blanks before
  // it skipped). On success `offset` moves past the element's "</value>";
  // on failure the value is invalid and `offset` unchanged. Member names
  // are entity-decoded as the writer encodes them; the first of two members
  // of the same name is kept.
  bool fromXml(const std::string& text, unsigned& offset);
  // The readers of one kind, starting just after the kind's opening tag.
  // Each replaces the value on success; `offset` moves past what was read.
  bool boolFromXml(const std::string& text, unsigned& offset);
  bool intFromXml(const std::string& text, unsigned& offset);
  bool doubleFromXml(const std::string& text, unsigned& offset);
  bool stringFromXml(const std::string& text, unsigned& offset);
  bool timeFromXml(const std::string& text, unsigned& offset);
  bool binaryFromXml(const std::string& text, unsigned& offset);
  bool arrayFromXml(const std::string& text, unsigned& offset);
  bool structFromXml(const std::string& text, unsigned& offset);

  // Replaces `out` with `in` where every "&#" followed by one to three
  // characters and ";" became the byte of that decimal value (low 8 bits);
  // other text, and "&#" sequences without such an ending, are copied.
  // Returns true.
  static bool deHtmlize(std::string& out, const std::string& in);

  // --- Stream reader --------------------------------------------------------
  //
  // The caller owns the text, the offset and both stacks and keeps them
  // between calls; it may append text and call again, and may drop the text
  // before the offset after a call (then lowering the offset to match). The
  // value stack starts as { &root } with the root invalid; the reader pushes
  // pointers to the elements and members it fills. Each call reads until the
  // root value is complete (the value stack is then empty) or the text runs
  // out inside an item (the offset then stands at that item's start).
  // Text before the root <value> is skipped and text after it is not read.
  // Member names are entity-decoded; the first of two members of the same
  // name is kept. True unless the text breaks the grammar (what was read
  // stays in the root).

  static bool xmlParseStream(const std::string& text, unsigned& offset,
                             std::vector<TokenTag>& tagStack,
                             std::vector<OLXmlRpcVal*>& valueStack);

  // One step of the stream reader: a structural tag or text (result 1, the
  // tag's or text's kind in `token`, its flags in isOpen / isClose and its
  // name's or text's bounds in tagStart / tagEnd), or a whole scalar
  // <value> element stored where the tag stack says (result 2). 0 when no
  // complete item is left (`offset` back where the call began); -1 for text
  // that breaks the grammar. `current` is the top of the value stack (null
  // while a repeated member is being skipped).
  static int parseNextToken(const std::string& text, unsigned& offset, TokenTag& token,
                            bool& isOpen, bool& isClose, unsigned& tagStart, unsigned& tagEnd,
                            std::vector<TokenTag>& tagStack, OLXmlRpcVal* current);

  // Store one scalar read from `offset` (the start of its text) with the
  // matching kind reader: an array gets a new element, any other value is
  // replaced. False when the kind reader fails (an appended element is then
  // removed again).
  bool pushBoolean(const std::string& text, unsigned& offset);
  bool pushInt(const std::string& text, unsigned& offset);
  bool pushDouble(const std::string& text, unsigned& offset);
  bool pushString(const std::string& text, unsigned& offset);
  bool pushTime(const std::string& text, unsigned& offset);
  bool pushBinary(const std::string& text, unsigned& offset);

 private:
  friend class OLPhpSerialize;

  // Makes an invalid value kind `t` with its zero or default content.
  void make(Type t, bool zero);
  // Appends a double in the text forms' format (both writers use it).
  static void appendDouble(std::string& out, double v);
  // deHtmlize that lets std::bad_alloc through to the reader that calls it.
  static void deHtmlizeInto(std::string& out, const std::string& in);
  void copyFrom(const OLXmlRpcVal& other);
  bool readAt(const std::string& text, unsigned& offset, int depth);
  bool readArray(const std::string& text, unsigned& offset, int depth);
  bool readStruct(const std::string& text, unsigned& offset, int depth);
  bool pushWith(bool (OLXmlRpcVal::*reader)(const std::string&, unsigned&),
                const std::string& text, unsigned& offset);

  Type _type;
  bool _complete;
  union {
    bool asBool;
    int32_t asInt;
    double asDouble;
    std::string* asString;
    struct tm* asTime;
    BinaryData* asBinary;
    ValueArray* asArray;
    ValueStruct* asStruct;
  } _value;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_OLXMLRPCVAL_H_
