// Fuzzes the two readers of PHP serialize() text against each other.
//
// Input layout: byte 0 chooses where the text is cut for the stream reader
// (as a fraction of its length), the rest is the text. Checked:
//   - the stream reader gives the same result fed whole or in two pieces;
//   - when the whole-text reader and the stream reader both succeed and the
//     stream reader finished the root, they give the same value;
//   - a value the whole-text reader accepts writes a text that both readers
//     read back to the same value, and that text is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/olphpserialize.h"
#include "data/olxmlrpcval.h"
#include "value_compare.h"

using fuzz_util::HasUnwritable;
using fuzz_util::Same;
using fuzz_util::CheckStreamPiecesAgree;
using fuzz_util::StreamInPieces;
using fuzz_util::StreamOutcome;
using Orlinde::OLPhpSerialize;
using Orlinde::OLXmlRpcVal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = text.size() * data[0] / 255;

  const StreamOutcome one = CheckStreamPiecesAgree(&OLPhpSerialize::xmlParseStream, text, cut);

  unsigned offset = 0;
  OLXmlRpcVal whole;
  if (!OLPhpSerialize::fromXml(whole, text, offset)) return 0;
  if (offset > text.size()) std::abort();
  if (one.ok && one.whole && !Same(whole, one.root)) std::abort();

  if (HasUnwritable(whole) || fuzz_util::HasEmptyStruct(whole)) return 0;
  const std::string canonical = OLPhpSerialize::toXml(whole);
  unsigned at = 0;
  OLXmlRpcVal again;
  if (!OLPhpSerialize::fromXml(again, canonical, at) || at != canonical.size()) std::abort();
  if (OLPhpSerialize::toXml(again) != canonical) std::abort();
  StreamOutcome back;
  StreamInPieces(&OLPhpSerialize::xmlParseStream, canonical, canonical.size() / 2, back);
  if (!back.ok || !back.whole || !Same(back.root, again)) std::abort();
  return 0;
}
