// LANGDETECT field: a list of (language, weight) byte pairs. Packed as the
// entry count (1..255) followed by the pairs.
#include <string.h>

#include "lexpkf_common_internal.h"

using lexpkf::BadParam;
using lexpkf::ClearCounters;
using lexpkf::SetCounters;

namespace {

// Converts the list between bare pairs in memory, pairs behind a count byte when packed, and
// hexadecimal numbers in text, with the first byte of a pair as the high one. For valid input each
// routine reports the full size before it returns LEX_NOMEM, so a null `out` serves to ask for it.
// Parsing is left to ParseHexItems, with StoreEntry as its callback.
constexpr const char kSrc[] = "lexpkf_lang.cpp";
constexpr uint32_t kEntry = sizeof(lexpkf_lang_t);
static_assert(sizeof(lexpkf_lang_t) == 2, "LANGDETECT entry is 2 bytes in memory");
constexpr uint32_t kMaxEntries = 255;

// Allows 2 to 510 bytes in steps of 2. The upper limit keeps the count within its one byte, and an
// empty list is refused just as in unpacking.
bool ValidSize(uint32_t size) {
  return size >= kEntry && size <= kMaxEntries * kEntry && size % kEntry == 0;
}

// The inverse of the value built in the print routine: 0x0164 gives the bytes 1 and 100. The
// caller has already checked the room.
void StoreEntry(void *out, uint32_t index, uint32_t value) {
  auto *o = static_cast<unsigned char *>(out) + index * kEntry;
  o[0] = static_cast<unsigned char>(value >> 8);
  o[1] = static_cast<unsigned char>(value & 0xff);
}

}  // namespace

extern "C" {

int lexpkf_lang_pack(void *out, uint32_t osize, uint32_t *written, const void *field,
                     uint32_t fsize, uint32_t *read) {
  ClearCounters(written, read);
  if (field == nullptr || !ValidSize(fsize))
    return BadParam(kSrc, __LINE__, __func__, "No data to pack or size of data is invalid");
  SetCounters(written, fsize + 1, read, fsize);
  if (out == nullptr || osize < fsize + 1) return LEX_NOMEM;
  auto *o = static_cast<unsigned char *>(out);
  o[0] = static_cast<unsigned char>(fsize / kEntry);
  memcpy(o + 1, field, fsize);
  return LEX_OK;
}

int lexpkf_lang_unpack(void *out, uint32_t osize, uint32_t *written, const void *data,
                       uint32_t dsize, uint32_t *read) {
  ClearCounters(written, read);
  const auto *d = static_cast<const unsigned char *>(data);
  // The smallest packed list is the count byte and one pair.
  if (d == nullptr || dsize < 3)
    return BadParam(kSrc, __LINE__, __func__, "No data to unpack or size of data is invalid");
  const uint32_t count = d[0];
  if (count == 0) return BadParam(kSrc, __LINE__, __func__, "Data to unpack is invalid");
  const uint32_t bytes = count * kEntry;
  // Bytes after the list are allowed, and `read` tells where it ends: a count of 2 needs 4 bytes
  // of pairs and reads 5.
  if (bytes > dsize - 1)
    return BadParam(kSrc, __LINE__, __func__, "No data to unpack or size of data is invalid");
  SetCounters(written, bytes, read, bytes + 1);
  if (out == nullptr || osize < bytes) return LEX_NOMEM;
  memcpy(out, d + 1, bytes);
  return LEX_OK;
}

int lexpkf_lang_print(char *out, uint32_t osize, uint32_t *written, const void *field,
                      uint32_t fsize, uint32_t *read) {
  ClearCounters(written, read);
  if (field == nullptr || !ValidSize(fsize))
    return BadParam(kSrc, __LINE__, __func__, "No data to pack or size of data is invalid");
  const auto *f = static_cast<const unsigned char *>(field);
  uint32_t pos = 0;
  for (uint32_t i = 0; i < fsize / kEntry; ++i) {
    if (i != 0) {
      if (out != nullptr && pos < osize) out[pos] = ',';
      // Counts even when nothing is written, so `pos` ends as the full length of the text; a short
      // buffer may be left partly filled.
      ++pos;
    }
    // The pair (1, 100) prints as "0x0164". The pair (0, 5) prints as "0x05", and parsing restores
    // its zero first byte.
    pos += lexpkf::PrintHexItem(out, osize, pos,
                                (static_cast<uint32_t>(f[i * kEntry]) << 8) | f[i * kEntry + 1]);
  }
  SetCounters(written, pos, read, fsize);
  if (out == nullptr || osize < pos) return LEX_NOMEM;
  return LEX_OK;
}

int lexpkf_lang_parse(void *out, uint32_t osize, uint32_t *written, const char *text,
                      uint32_t tlen, uint32_t *read) {
  ClearCounters(written, read);
  if (text == nullptr || tlen == 0) return BadParam(kSrc, __LINE__, __func__, "No CSV to parse");
  // The limit 0xffff keeps each number within the two bytes that StoreEntry writes.
  return lexpkf::ParseHexItems(out, osize, written, text, tlen, read, 0xffff, kEntry, kMaxEntries,
                               "Invalid language id or weight", kSrc, __func__, StoreEntry);
}

}  // extern "C"
