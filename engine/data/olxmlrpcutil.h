// OLXmlRpcUtil: static operations on XML text for the XML-RPC values and
// the update client: escaping of the five XML special characters, the small
// tag scanners the whole-document value reader is built on, and both ends of
// an XML-RPC exchange (building a method call, taking the result value out
// of a method response).
//
// Texts are byte strings; offsets are unsigned indexes into them, passed by
// reference where an operation moves them. No operation reads past the end
// of its text. Nothing throws: an operation that returns a text returns ""
// when memory runs out, one that returns a bool returns false.
//
// Thread-safety: stateless; safe for concurrent use.
#ifndef ORLINDE_ENGINE_DATA_OLXMLRPCUTIL_H_
#define ORLINDE_ENGINE_DATA_OLXMLRPCUTIL_H_

#include <cstddef>
#include <string>

namespace Orlinde {

class OLXmlRpcVal;

class OLXmlRpcUtil {
 public:
  OLXmlRpcUtil() = delete;

  // --- Escaping ---------------------------------------------------------

  // The text with "<", ">", "&", "'" and '"' written as "&lt;", "&gt;",
  // "&amp;", "&apos;" and "&quot;"; every other byte is copied.
  static std::string xmlEncode(const std::string& text);
  // Appends the escaped form of `length` bytes at `data` to `out`.
  static void xmlEncodeAppend(std::string& out, const char* data, size_t length);
  // The text with those five entities replaced by their characters, one
  // step only ("&amp;lt;" gives "&lt;"). An "&" that starts no entity of the
  // five is copied; numeric references are left as they are.
  static std::string xmlDecode(const std::string& text);
  static std::string xmlDecode(const char* data, size_t length);

  // --- Tag scanning -----------------------------------------------------

  // True when, after white space (isspace) from `offset`, the text continues
  // with `tag`; `offset` then moves past the tag. False at or past the end,
  // at a NUL byte, or when the tag does not follow (offset unchanged).
  static bool nextTagIs(const char* tag, const std::string& text, unsigned& offset);
  // True when `tag` occurs at or after `offset`; `offset` then moves just
  // past its first occurrence. False (offset unchanged) otherwise.
  static bool findTag(const char* tag, const std::string& text, unsigned& offset);
  // The text between the first `tag` at or after `offset` and the closing
  // tag that follows it ("</" + tag without its first character, so "<name>"
  // closes with "</name>"); `offset` then moves past the closing tag. "" with
  // `offset` unchanged when either tag is missing.
  static std::string parseTag(const char* tag, const std::string& text, unsigned& offset);
  // After white space: the next tag from "<" up to and including ">" (or to
  // the end of the text when no ">" follows); `offset` moves past it. ""
  // with `offset` unchanged when the next non-blank byte is not "<".
  static std::string getNextTag(const std::string& text, unsigned& offset);

  // --- XML-RPC envelope -------------------------------------------------

  // Stores in `out` the method call: the XML declaration, the method name
  // (not escaped: callers pass fixed method names), and, for a valid
  // `params`, one <param> per element of an array or a single <param> for
  // any other kind. Returns true (false only when memory runs out).
  static bool generateRequest(const std::string& method, const OLXmlRpcVal& params,
                              std::string& out);
  // Reads the first parameter of the method response in `text` into
  // `result`. True on success, the text then emptied. A response that holds
  // a fault gives false with the text left whole, so that the caller can
  // log it; a text without "<methodResponse>" gives false and stays whole;
  // any other failure gives false with the text emptied.
  static bool parseResponse(OLXmlRpcVal& result, std::string& text);
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_OLXMLRPCUTIL_H_
