// OLHistoryText: helpers of the history files' PHP text: a writer that
// gathers the text and hands it to an open OLgzbf in large pieces, and the
// read helpers that look at parsed values without changing them.
//
// One thread at a time per writer; the read helpers are stateless.
#ifndef ORLINDE_ENGINE_REPUTATION_OLHISTORYTEXT_H_
#define ORLINDE_ENGINE_REPUTATION_OLHISTORYTEXT_H_

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "data/olgzbf.h"
#include "data/olphpserialize.h"
#include "data/olxmlrpcval.h"
#include "foundation/olutils.h"

namespace Orlinde {

class OLHistoryText {
 public:
  // Bytes gathered before they are handed to the file.
  static constexpr size_t kFlushSize = 64 * 1024;

  explicit OLHistoryText(OLgzbf& file) : file_(file) { text_.reserve(kFlushSize + 1024); }
  OLHistoryText(const OLHistoryText&) = delete;
  OLHistoryText& operator=(const OLHistoryText&) = delete;

  void raw(const std::string& piece) {
    text_ += piece;
    if (text_.size() >= kFlushSize) flush();
  }
  void raw(const char* piece) {
    text_ += piece;
    if (text_.size() >= kFlushSize) flush();
  }
  // Appends the PHP serialisation of `value`.
  void value(const OLXmlRpcVal& value) {
    OLPhpSerialize::appendText(text_, value);
    if (text_.size() >= kFlushSize) flush();
  }
  // The frame both history files share: a two-element array of the
  // control row `header` and the data element whose `rows` records follow
  // (row() each), closed by end().
  void begin(const OLXmlRpcVal& header, size_t rows) {
    raw("a:2:{i:0;");
    value(header);
    raw("i:1;a:2:{s:5:\"!type\";i:1;s:4:\"data\";a:");
    raw(std::to_string(rows));
    raw(":{");
  }
  void row(int64_t index, const OLXmlRpcVal& record) {
    raw("i:");
    raw(std::to_string(index));
    raw(";");
    value(record);
  }
  bool end() {
    raw("}}}");
    return finish();
  }
  // Hands the rest to the file. False when any write fell short.
  bool finish() {
    flush();
    return ok_;
  }

  // The member `name` of a struct value; null for a missing member or a
  // value that is no struct.
  static const OLXmlRpcVal* member(const OLXmlRpcVal& value, const char* name) {
    const OLXmlRpcVal::ValueStruct* members = value.structValue();
    if (members == nullptr) return nullptr;
    const auto it = members->find(name);
    return it == members->end() ? nullptr : &it->second;
  }
  // A value read as a counter: an int as it is, a double truncated and a
  // decimal string converted (both saturated to 32 bits), a boolean 0 or 1,
  // anything else 0.
  static int32_t asInt(const OLXmlRpcVal& value) {
    switch (value.getType()) {
      case OLXmlRpcVal::TypeInt:
        return value.intValue();
      case OLXmlRpcVal::TypeBoolean:
        return value.boolValue() ? 1 : 0;
      case OLXmlRpcVal::TypeDouble: {
        const double d = value.doubleValue();
        if (std::isnan(d)) return 0;
        if (d >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        if (d <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(d);
      }
      case OLXmlRpcVal::TypeString: {
        int32_t n = 0;
        OLUtils::string2long(*value.stringValue(), n);
        return n;
      }
      default:
        return 0;
    }
  }

 private:
  void flush() {
    if (text_.empty()) return;
    if (ok_) {
      const int wrote = file_.write(text_.data(), static_cast<uint32_t>(text_.size()));
      if (wrote < 0 || static_cast<size_t>(wrote) != text_.size()) ok_ = false;
    }
    text_.clear();
  }

  OLgzbf& file_;
  std::string text_;
  bool ok_ = true;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLHISTORYTEXT_H_
