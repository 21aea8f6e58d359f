// Helpers shared by the learned stores that keep a text file of their own
// (greylist, relay auto-ignore, block and approve lists): bounded line
// reading, strict decimal numbers and the stores' clock.
//
// A file of a store is outside input once it is on disk: it is read in
// pieces of a fixed largest size, never as one unbounded line, so no file
// makes a reader hold more than one piece at a time.
//
// All functions are stateless and safe for concurrent use.
#ifndef ORLINDE_ENGINE_REPUTATION_OLSTOREFILE_H_
#define ORLINDE_ENGINE_REPUTATION_OLSTOREFILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Orlinde {

namespace OLStoreFile {

// The stores' source of the present time in seconds since 1970. The default
// reads the system clock; tests install their own before the store is used
// by several threads.
using Clock = std::function<int64_t()>;
Clock systemClock();

// Cuts `text` into pieces as a line reader with a buffer of maxPiece + 1
// bytes would: a piece ends after a line feed, after maxPiece bytes, or at
// the end of the text. Calls `fn` for each piece in order (the line feed,
// when present, ends the piece). A maxPiece of 0 is treated as 1.
void forEachPiece(std::string_view text, size_t maxPiece,
                  const std::function<void(std::string_view)>& fn);

// As forEachPiece over the bytes of the file `path`, read in blocks, so the
// memory used does not depend on the file's size. Returns false when the
// file cannot be opened (fn is not called) or a read error occurred (fn was
// called for the pieces before it); true otherwise.
bool forEachPieceOfFile(const std::string& path, size_t maxPiece,
                        const std::function<void(std::string_view)>& fn);

// Parses the whole of `text` as a base-10 signed 64-bit number (one leading
// '-' or '+', no blanks). False, with `value` unchanged, for an empty text,
// any other character or a value out of range.
bool parseInt64(std::string_view text, int64_t& value);

// Reads leading decimal digits as strtol does: leading blanks and one sign
// are skipped, digits are taken until the first other character, a text
// without digits gives 0 and values out of range saturate.
int64_t leadingInt64(std::string_view text);

}  // namespace OLStoreFile

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLSTOREFILE_H_
