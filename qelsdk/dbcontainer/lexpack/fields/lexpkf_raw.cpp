// RAW field: the bytes themselves, packed behind a size prefix.
#include <string.h>

#include "lexpkf_common_internal.h"
#include "qelsdk_coding_internal.h"

using lexpkf::ClearCounters;
using lexpkf::SetCounters;

namespace {

// Moves a block of bytes in and out of its size-prefixed form, and to and from hex text. Unpack
// and get share RawHeader, which vets the prefix before either touches the bytes; unpack then
// copies them while get returns a pointer into the input. The converting functions report the size
// they need along with LEX_NOMEM when the output is absent or too small.
constexpr const char kSrc[] = "lexpkf_raw.cpp";

// Decodes the prefix and checks that the bytes it announces are all there.
// Returns the prefix length, or 0 (logged) when the data is unusable.
uint32_t RawHeader(const void *data, uint32_t dsize, uint32_t *count, const char *func) {
  *count = 0;
  const auto *d = static_cast<const unsigned char *>(data);
  uint32_t n = 0;
  // Two bytes are the least a field can have, one of prefix and one of data. With less, n stays 0
  // and the test below refuses the input.
  if (d != nullptr && dsize >= 2) n = unpack_size32(d, dsize, count);
  // The count is 1 or more by the size rule; dsize - n cannot wrap as n <= dsize.
  if (n == 0 || *count == 0 || *count > dsize - n) {
    QELSDK_ERROR(kSrc, func, __LINE__, 0, LEX_BADPAR,
                 "No data to unpack or size of data is invalid");
    return 0;
  }
  return n;
}

}  // namespace

extern "C" {

int lexpkf_raw_pack(void *out, uint32_t osize, uint32_t *written, const void *field,
                    uint32_t fsize, uint32_t *read) {
  ClearCounters(written, read);
  if (field == nullptr || fsize == 0 || fsize > LEXPK_SIZE32_MAX) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_BADPAR, "No field to pack or invalid field size");
    return LEX_BADPAR;
  }
  // The prefix length depends on the size being packed, so it must be known before the total can
  // be reported or the data placed.
  const uint32_t n = pack_size32_len(fsize);
  const uint32_t need = n + fsize;  // below 2^30 + 4
  SetCounters(written, need, read, fsize);
  if (out == nullptr || osize < need) return LEX_NOMEM;
  auto *o = static_cast<unsigned char *>(out);
  pack_size32(o, osize, fsize);
  memcpy(o + n, field, fsize);
  return LEX_OK;
}

int lexpkf_raw_unpack(void *out, uint32_t osize, uint32_t *written, const void *data,
                      uint32_t dsize, uint32_t *read) {
  ClearCounters(written, read);
  uint32_t count = 0;
  const uint32_t n = RawHeader(data, dsize, &count, __func__);
  if (n == 0) return LEX_BADPAR;
  // The two counters differ: count bytes go out, while n + count bytes of input are used up.
  SetCounters(written, count, read, n + count);
  if (out == nullptr || osize < count) return LEX_NOMEM;
  memcpy(out, static_cast<const unsigned char *>(data) + n, count);
  return LEX_OK;
}

// Hands out the bytes without copying them. The result points into data, so it is usable just as
// long as the caller keeps that buffer unchanged.
int lexpkf_raw_get(const void **out, uint32_t *osize, const void *data, uint32_t dsize,
                   uint32_t *read) {
  if (out) *out = nullptr;
  if (osize) *osize = 0;
  if (read) *read = 0;
  uint32_t count = 0;
  const uint32_t n = RawHeader(data, dsize, &count, __func__);
  if (n == 0) return LEX_BADPAR;
  if (read) *read = n + count;
  if (out) *out = static_cast<const unsigned char *>(data) + n;
  if (osize) *osize = count;
  return LEX_OK;
}

int lexpkf_raw_print(char *out, uint32_t osize, uint32_t *written, const void *field,
                     uint32_t fsize, uint32_t *read) {
  ClearCounters(written, read);
  if (field == nullptr || fsize == 0 || fsize > LEXPK_SIZE32_MAX) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_BADPAR,
                 "No data to print or size of data is invalid");
    return LEX_BADPAR;
  }
  // Two digits per byte, with no terminating zero counted or written.
  const uint32_t need = 2 * fsize;  // below 2^31
  SetCounters(written, need, read, fsize);
  if (out == nullptr || osize < need) return LEX_NOMEM;
  const auto *f = static_cast<const unsigned char *>(field);
  for (uint32_t i = 0; i < fsize; ++i) {
    // The high half of the byte goes first, so 0xa5 is printed as the digit for 10 and then the
    // digit for 5.
    out[2 * i] = qelsdk_hex_digit(f[i] >> 4);
    out[2 * i + 1] = qelsdk_hex_digit(f[i]);
  }
  return LEX_OK;
}

// Byte values of 1 or 2 hex digits with an optional "0x", separated by any
// mix of commas and white space, or following each other directly.
int lexpkf_raw_parse(void *out, uint32_t osize, uint32_t *written, const char *text,
                     uint32_t tlen, uint32_t *read) {
  ClearCounters(written, read);
  if (text == nullptr || tlen == 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_BADPAR, "No CSV to parse");
    return LEX_BADPAR;
  }
  auto *o = static_cast<unsigned char *>(out);
  uint32_t pos = 0, count = 0;
  while (pos < tlen) {
    if (lexpkf::IsItemSeparator(text[pos])) {
      ++pos;
      continue;
    }
    uint32_t value = 0;
    int seen = 0;
    // At most two digits are taken per value, which is what lets values follow each other
    // directly: "0a1b" gives 0x0a and 0x1b, and "abc" gives 0xab and 0x0c.
    const uint32_t used = lexpk_strn2uint32(text + pos, tlen - pos, 16, 2, &value, &seen, nullptr);
    if (!seen) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_BADPAR, "Invalid value");
      // On a bad value the counters tell how many bytes were parsed before it and at which text
      // position it stands.
      SetCounters(written, count, read, pos);
      return LEX_BADPAR;
    }
    // Values beyond the buffer are dropped but still counted, so LEX_NOMEM comes with the full
    // size.
    if (o != nullptr && count < osize) o[count] = static_cast<unsigned char>(value);
    ++count;
    pos += used;
  }
  SetCounters(written, count, read, tlen);
  // Text made up of separators alone is valid and yields zero bytes, even without a buffer.
  if (count != 0 && (o == nullptr || osize < count)) return LEX_NOMEM;
  return LEX_OK;
}

}  // extern "C"
