// OLPhpSerialize: OLXmlRpcVal values in the text form of PHP's serialize(),
// the format of the rule and word history files. The operation names follow
// the XML side (toXml, fromXml, xmlParseStream), but every operation here
// writes or reads the PHP form, never XML.
//
// Text form, per kind (pieces follow one another with nothing between):
//   boolean   b:1;  or  b:0;
//   int       i:<%d>;
//   double    d:<%f>;                     ("." as the decimal point)
//   string    s:<byte length>:"<bytes>";  (bytes unescaped)
//   dateTime  i:0;                        (the date is not written)
//   base64    s:0:"";                     (the bytes are not written)
//   array     a:<count>:{ then i:<index>; and the element, each in order }
//   struct    a:<count>:{ then s:<len>:"<name>"; and the member, by name }
//   invalid   nothing
// The readers tell an array from a struct by the first key inside the
// braces: "i" makes an array, "s" a struct; "a:0:{}" reads as an empty array,
// so an empty struct comes back as an empty array.
//
// Bad input: both readers take text from downloaded and on-disk files. They
// never read past the text's end; a string length or element count is
// checked against the bytes that remain before anything is allocated for
// it; numbers outside the 32-bit int range fail; nesting deeper than
// OLXmlRpcVal::kMaxNesting fails; a string's closing quote and ";" must be
// where its length puts them. Readers answer false on malformed text and
// never throw (running out of memory is a failed read).
//
// Thread-safety: stateless; safe for concurrent use on different values.
#ifndef ORLINDE_ENGINE_DATA_OLPHPSERIALIZE_H_
#define ORLINDE_ENGINE_DATA_OLPHPSERIALIZE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "data/olxmlrpcval.h"

namespace Orlinde {

class OLPhpSerialize {
 public:
  OLPhpSerialize() {}
  virtual ~OLPhpSerialize() {}

  // The printf format of doubles: "%f".
  static const char* const _doubleFormat;

  // --- Writing ------------------------------------------------------------

  // The PHP text of the value ("" when memory runs out).
  static std::string toXml(const OLXmlRpcVal& value);
  // Appends the PHP text of the value to `out` (the writers' fast path).
  static void appendText(std::string& out, const OLXmlRpcVal& value);
  // The text of one kind; "" when the value has another kind.
  static std::string boolToXml(const OLXmlRpcVal& value);
  static std::string intToXml(const OLXmlRpcVal& value);
  static std::string doubleToXml(const OLXmlRpcVal& value);
  static std::string stringToXml(const OLXmlRpcVal& value);
  static std::string timeToXml(const OLXmlRpcVal& value);
  static std::string binaryToXml(const OLXmlRpcVal& value);
  static std::string arrayToXml(const OLXmlRpcVal& value);
  static std::string structToXml(const OLXmlRpcVal& value);

  // --- Whole-text reader ----------------------------------------------------

  // Reads one item at `offset` into `value` (emptied first); the blanks
  // " \r\n\t" before it are skipped. True with `offset` past the item. On
  // false what was read stays in `value`; `offset` is at the end of the text
  // when only blanks were left, past the item's letter when no ":" follows
  // it, and past the letter and ":" when the rest of the item is malformed.
  static bool fromXml(OLXmlRpcVal& value, const std::string& text, unsigned& offset);
  // The readers of one kind, starting just after the letter and its ":".
  // Each sets the completion flag of the value it finishes; on false the
  // offset is unchanged.
  static bool boolFromXml(OLXmlRpcVal& value, const std::string& text, unsigned& offset);
  static bool intFromXml(OLXmlRpcVal& value, const std::string& text, unsigned& offset);
  static bool doubleFromXml(OLXmlRpcVal& value, const std::string& text, unsigned& offset);
  static bool stringFromXml(OLXmlRpcVal& value, const std::string& text, unsigned& offset);
  // "a": an array or a struct, chosen by the first key (or an empty array).
  static bool arrayOrStructFromXml(OLXmlRpcVal& value, const std::string& text,
                                   unsigned& offset);
  // Exactly `count` items, then "}". Array keys must lie below the count.
  static bool arrayFromXml(OLXmlRpcVal& value, const std::string& text, unsigned& offset);
  static bool structFromXml(OLXmlRpcVal& value, const std::string& text, unsigned& offset);
  // A date in the XML form up to the next "<" (OLXmlRpcVal::timeFromXml).
  static bool timeFromXml(OLXmlRpcVal& value, const std::string& text, unsigned& offset);
  // The PHP form carries no bytes: always false.
  static bool binaryFromXml(OLXmlRpcVal& value, const std::string& text, unsigned& offset);

  // An integer key "i:<n>;" at `offset` (no blanks before it); `offset`
  // moves past ";". False, offset unchanged, otherwise.
  static bool parseInt(const std::string& text, unsigned& offset, int& key);
  // A string key "s:<len>:"<bytes>";" at `offset`; `offset` moves past it.
  static bool parseString(const std::string& text, unsigned& offset, std::string& name);

  // --- Stream reader ----------------------------------------------------------
  //
  // Reads the items whose text is complete, building the values in place.
  // The value stack starts as { &root } with the root invalid; the caller
  // keeps the offset and the stack between calls, may append text and call
  // again (an unfinished item is read again from its start), and may drop
  // the text before the offset (lowering the offset to match). The root is
  // complete when the stack is empty after a call. False for malformed
  // text (what was read stays in the values), also for an array or struct
  // whose item count differs from the count it declares. `tags` keeps the
  // reader's counts between calls: the caller passes it empty with the root
  // and keeps it with the stack.
  static bool xmlParseStream(const std::string& text, unsigned& offset,
                             std::vector<OLXmlRpcVal::TokenTag>& tags,
                             std::vector<OLXmlRpcVal*>& stack);
  // Reads one item at `offset` into `value`: 0 when its text is not complete
  // yet, 1 when a container was opened (the offset past its "{"), 2 when a
  // scalar was read, -1 for malformed text.
  static int assignNextToken(const std::string& text, unsigned& offset, OLXmlRpcVal& value);

 private:
  // assignNextToken, also giving the declared count of an opened container.
  static int assignItem(const std::string& text, unsigned& offset, OLXmlRpcVal& value,
                        int32_t& count);
  static bool readAt(OLXmlRpcVal& value, const std::string& text, unsigned& offset, int depth);
  static bool readArrayOrStruct(OLXmlRpcVal& value, const std::string& text, unsigned& offset,
                                int depth);
  static bool readContainer(OLXmlRpcVal& value, const std::string& text, unsigned& offset,
                            int depth, bool isArray);
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_OLPHPSERIALIZE_H_
