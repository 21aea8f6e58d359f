// Helpers of the value-reader harnesses: an exact comparison of two values
// (doubles by their bits, so NaNs compare; completion flags ignored), a
// search for what a canonical text cannot carry, and driving a stream reader
// over a text in pieces.
#ifndef ORLINDE_FUZZ_VALUE_COMPARE_H_
#define ORLINDE_FUZZ_VALUE_COMPARE_H_

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "data/olxmlrpcval.h"

namespace fuzz_util {

using Orlinde::OLXmlRpcVal;

inline bool Same(const OLXmlRpcVal& a, const OLXmlRpcVal& b) {
  if (a.getType() != b.getType()) return false;
  switch (a.getType()) {
    case OLXmlRpcVal::TypeDouble: {
      const double x = a.doubleValue(), y = b.doubleValue();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case OLXmlRpcVal::TypeArray: {
      const auto& x = *a.arrayValue();
      const auto& y = *b.arrayValue();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!Same(x[i], y[i])) return false;
      return true;
    }
    case OLXmlRpcVal::TypeStruct: {
      const auto& x = *a.structValue();
      const auto& y = *b.structValue();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !Same(i->second, j->second)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

// True when some member name is empty or all blanks, or some array element
// is invalid: shapes a written text cannot bring back through every reader.
inline bool HasUnwritable(const OLXmlRpcVal& v) {
  if (const auto* arr = v.arrayValue()) {
    for (const auto& e : *arr)
      if (!e.valid() || HasUnwritable(e)) return true;
  }
  if (const auto* st = v.structValue()) {
    for (const auto& m : *st) {
      bool blank = true;
      for (char c : m.first) blank = blank && std::isspace(static_cast<unsigned char>(c));
      if (blank || HasUnwritable(m.second)) return true;
    }
  }
  return false;
}

// True when the value holds an empty struct, which the PHP form writes as
// "a:0:{}", the text of an empty array.
inline bool HasEmptyStruct(const OLXmlRpcVal& v) {
  if (const auto* arr = v.arrayValue()) {
    for (const auto& e : *arr)
      if (HasEmptyStruct(e)) return true;
  }
  if (const auto* st = v.structValue()) {
    if (st->empty()) return true;
    for (const auto& m : *st)
      if (HasEmptyStruct(m.second)) return true;
  }
  return false;
}

struct StreamOutcome {
  bool ok = false;
  bool whole = false;
  OLXmlRpcVal root;
};

// Feeds text[0..cut) and then the rest, dropping consumed text between calls.
template <typename Reader>
void StreamInPieces(Reader reader, const std::string& text, size_t cut, StreamOutcome& out) {
  std::vector<OLXmlRpcVal::TokenTag> tags;
  std::vector<OLXmlRpcVal*> stack{&out.root};
  std::string buffer;
  unsigned offset = 0;
  out.ok = true;
  for (int piece = 0; piece < 2 && out.ok; ++piece) {
    buffer += piece == 0 ? text.substr(0, cut) : text.substr(cut);
    out.ok = reader(buffer, offset, tags, stack);
    buffer.erase(0, offset);
    offset = 0;
  }
  out.whole = stack.empty();
}

// Feeds `text` to the stream reader whole and in two pieces cut at `cut`;
// aborts when the two readings disagree, else returns the whole reading.
template <typename Reader>
StreamOutcome CheckStreamPiecesAgree(Reader reader, const std::string& text, size_t cut) {
  StreamOutcome one, two;
  StreamInPieces(reader, text, text.size(), one);
  StreamInPieces(reader, text, cut, two);
  if (one.ok != two.ok) std::abort();
  if (one.ok && (one.whole != two.whole || !Same(one.root, two.root))) std::abort();
  return one;
}

}  // namespace fuzz_util

#endif  // ORLINDE_FUZZ_VALUE_COMPARE_H_
