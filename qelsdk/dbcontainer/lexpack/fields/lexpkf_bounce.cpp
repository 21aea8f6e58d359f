// BOUNCE field: one bounce-type byte.
#include <stdio.h>
#include <string.h>

#include "lexpkf_common_internal.h"

using lexpkf::BadParam;
using lexpkf::ClearCounters;
using lexpkf::EmitText;
using lexpkf::SetCounters;

namespace {

// Converts the field between memory, packed and text form; the first two are the same single byte,
// so packing and unpacking are checked copies. Each routine clears the counters, refuses bad input
// and sets the counters before it returns LEX_NOMEM, which lets a caller learn the size with a
// null `out`.
constexpr const char kSrc[] = "lexpkf_bounce.cpp";

}  // namespace

extern "C" {

int lexpkf_bounce_pack(void *out, uint32_t osize, uint32_t *written, const void *field,
                       uint32_t fsize, uint32_t *read) {
  ClearCounters(written, read);
  if (field == nullptr || fsize != 1)
    return BadParam(kSrc, __LINE__, __func__, "No data to pack or size of data is invalid");
  SetCounters(written, 1, read, 1);
  if (out == nullptr || osize < 1) return LEX_NOMEM;
  memcpy(out, field, 1);
  return LEX_OK;
}

int lexpkf_bounce_unpack(void *out, uint32_t osize, uint32_t *written, const void *data,
                         uint32_t dsize, uint32_t *read) {
  ClearCounters(written, read);
  // Longer input is accepted, unlike in the pack routine: only the first byte is taken, and `read`
  // tells the caller where to go on.
  if (data == nullptr || dsize == 0)
    return BadParam(kSrc, __LINE__, __func__, "No data to unpack or size of data is invalid");
  SetCounters(written, 1, read, 1);
  if (out == nullptr || osize < 1) return LEX_NOMEM;
  memcpy(out, data, 1);
  return LEX_OK;
}

int lexpkf_bounce_print(char *out, uint32_t osize, uint32_t *written, const void *field,
                        uint32_t fsize, uint32_t *read) {
  ClearCounters(written, read);
  if (field == nullptr || fsize != 1)
    return BadParam(kSrc, __LINE__, __func__, "No data to print or data size is invalid");
  // Room for the longest text, "255", and the NUL from snprintf, which is not copied to `out`.
  char text[4];
  const int n = snprintf(text, sizeof text, "%u",
                         static_cast<unsigned>(*static_cast<const unsigned char *>(field)));
  return EmitText(out, osize, written, text, static_cast<uint32_t>(n), read, 1);
}

// Blanks, up to two optional commas, one number (automatic base) of at most
// 255, then only blanks and line ends.
int lexpkf_bounce_parse(void *out, uint32_t osize, uint32_t *written, const char *text,
                        uint32_t tlen, uint32_t *read) {
  ClearCounters(written, read);
  if (text == nullptr || tlen == 0)
    return BadParam(kSrc, __LINE__, __func__, "No CSV string provided");
  if (out == nullptr || osize < 1) {
    // The size is known without the text, so it is reported before parsing; malformed text goes
    // unnoticed at this point and `read` stays 0.
    SetCounters(written, 1, read, 0);
    return LEX_NOMEM;
  }
  uint32_t pos = lexpkf::SkipLeadingComma(text, tlen, 0);
  // The helper has taken one comma and the blanks around it, so this takes the second: ",,7" and
  // ", ,7" both reach the 7.
  if (pos < tlen && text[pos] == ',') ++pos;
  uint32_t value = 0;
  int seen = 0, over = 0;
  // Base 0 lets the prefix decide: "0x1f" gives 31, "017" gives 15, and "256" is refused by the
  // range test.
  const uint32_t used = lexpk_strn2uint32(text + pos, tlen - pos, 0, 8, &value, &seen, &over);
  if (!seen || over || value > 0xff)
    return BadParam(kSrc, __LINE__, __func__, "Invalid bounce type");
  pos += used;
  while (pos < tlen && lexpkf::IsLineSpace(text[pos])) ++pos;
  // Anything left over refuses the whole text, so "7 8" fails at the 8.
  if (pos != tlen) return BadParam(kSrc, __LINE__, __func__, "Invalid bounce format");
  *static_cast<unsigned char *>(out) = static_cast<unsigned char>(value);
  SetCounters(written, 1, read, pos);
  return LEX_OK;
}

}  // extern "C"
