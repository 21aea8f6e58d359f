// Size prefix, number reader, hexadecimal items and the field table of
// packed lexeme records.
#include "lexpkf_common_internal.h"

#include "qelsdk_coding_internal.h"

namespace lexpkf {

// Holds what the field types share: error logging, the table that ties a field id to its routines,
// the size prefix of one to four bytes, a bounded number reader, and reading and printing of
// hexadecimal items. pack_size32 and unpack_size32 are inverses and must change together.
// ParseHexItems reads each value with lexpk_strn2uint32 and leaves the storing to a callback, so
// the layout in memory stays with the field type.
int BadParam(const char *src, int line, const char *func, const char *msg) {
  QELSDK_ERROR(src, func, line, 0, LEX_BADPAR, "%s", msg);
  return LEX_BADPAR;
}

}  // namespace lexpkf

extern "C" {

// The position in the table is the field id, with RAW at 0, so the order must not change. The
// routines stand as pack, unpack, parse, print, merge, get; a null slot means the type has no such
// routine.
const finfo_t LEXPK_FIELD_INFO[LEXPK_LATEST + 1] = {
    {"RAW", lexpkf_raw_pack, lexpkf_raw_unpack, lexpkf_raw_parse, lexpkf_raw_print, nullptr,
     lexpkf_raw_get},
    {"SDK", lexpkf_sdk_pack, lexpkf_sdk_unpack, lexpkf_sdk_parse, lexpkf_sdk_print, nullptr,
     nullptr},
    {"BOUNCE", lexpkf_bounce_pack, lexpkf_bounce_unpack, lexpkf_bounce_parse, lexpkf_bounce_print,
     nullptr, nullptr},
    {"NCLASS", lexpkf_nclass_pack, lexpkf_nclass_unpack, lexpkf_nclass_parse, lexpkf_nclass_print,
     lexpkf_nclass_merge, nullptr},
    {"LANGDETECT", lexpkf_lang_pack, lexpkf_lang_unpack, lexpkf_lang_parse, lexpkf_lang_print,
     nullptr, nullptr},
};

// Two bits of the first byte hold the length, which leaves 6, 14, 22 or 30 bits for the value:
// 0x3f takes one byte, 0x40 takes two. 0 means the value cannot be stored.
uint32_t pack_size32_len(uint32_t value) {
  if (value < 0x40u) return 1;
  if (value < 0x4000u) return 2;
  if (value < 0x400000u) return 3;
  if (value <= LEXPK_SIZE32_MAX) return 4;
  return 0;
}

uint32_t pack_size32(unsigned char *out, uint32_t osize, uint32_t value) {
  const uint32_t n = pack_size32_len(value);
  if (n == 0 || out == nullptr || osize < n) return 0;
  // Big-endian value bytes, then the count of further bytes in the top two
  // bits of the first (the value's top six bits are free by the size rule).
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(value >> (8 * (n - 1 - i)));
  // For 300 (0x12c) n is 2, the bytes are 01 2c, and the first becomes 0x41.
  out[0] = static_cast<unsigned char>((out[0] & 0x3f) | ((n - 1) << 6));
  return n;
}

uint32_t unpack_size32(const unsigned char *data, uint32_t dsize, uint32_t *value) {
  if (value) *value = 0;
  if (data == nullptr || dsize == 0) return 0;
  const uint32_t n = (static_cast<uint32_t>(data[0]) >> 6) + 1;
  // The prefix promises more bytes than there are; 0 is returned and `value` is already 0.
  if (n > dsize) return 0;
  uint32_t v = data[0] & 0x3fu;
  for (uint32_t i = 1; i < n; ++i) v = (v << 8) | data[i];
  if (value) *value = v;
  return n;
}

// Returns the characters used, including leading blanks and the prefix, or 0 when no number was
// seen.
uint32_t lexpk_strn2uint32(const char *text, uint32_t tlen, int base, unsigned max_digits,
                           uint32_t *value, int *had_digit, int *overflow) {
  uint32_t pos = 0, v = 0;
  int seen = 0, over = 0;
  while (pos < tlen && lexpkf::IsBlank(text[pos])) ++pos;
  const bool has_x = pos + 1 < tlen && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X');
  if (base == 0) {
    if (has_x) {
      base = 16;
      pos += 2;
      seen = 1;
    } else if (pos < tlen && text[pos] == '0') {
      base = 8;
      pos += 1;
      // The leading zero is itself a digit, so "0" alone is a valid 0. It does not count towards
      // `max_digits`.
      seen = 1;
    } else {
      base = 10;
    }
  } else if (base == 16 && has_x) {
    pos += 2;
    seen = 1;
  }
  unsigned digits = 0;
  while (pos < tlen && digits < max_digits) {
    const int d = qelsdk_hex_value(static_cast<unsigned char>(text[pos]));
    if (d < 0 || d >= base) break;
    // v * base + d must stay within 32 bits.
    if (v > (0xffffffffu - static_cast<uint32_t>(d)) / static_cast<uint32_t>(base)) over = 1;
    // After an overflow `v` wraps while the digits are still consumed, so callers must test the
    // flag before they use the value.
    v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    ++digits;
    ++pos;
    seen = 1;
  }
  if (value) *value = v;
  if (had_digit) *had_digit = seen;
  if (overflow) *overflow = over;
  return seen ? pos : 0;
}

}  // extern "C"

namespace lexpkf {

// Goes through the whole text even when `out` is null or full, so the counters give the full size
// needed. With LEX_NOMEM the items that fitted have already been stored.
int ParseHexItems(void *out, uint32_t osize, uint32_t *written, const char *text, uint32_t tlen,
                  uint32_t *read, uint32_t max_value, uint32_t entry_size, uint32_t max_items,
                  const char *bad_msg, const char *src, const char *func,
                  void (*store)(void *out, uint32_t index, uint32_t value)) {
  uint32_t pos = 0, items = 0;
  for (;;) {
    while (pos < tlen && text[pos] == ',') ++pos;
    if (pos == tlen) break;
    uint32_t value = 0;
    int seen = 0, over = 0;
    const uint32_t used =
        lexpk_strn2uint32(text + pos, tlen - pos, 16, 8, &value, &seen, &over);
    if (!seen || over || value > max_value || items >= max_items) {
      QELSDK_ERROR(src, func, __LINE__, 0, LEX_BADPAR, "%s", bad_msg);
      // The counters describe the good items before the bad one and the offset at which it was
      // met.
      SetCounters(written, items * entry_size, read, pos);
      return LEX_BADPAR;
    }
    pos += used;
    if (pos < tlen) {
      // A ninth digit is refused here, because the reader stops after eight and the next character
      // is no separator.
      if (!IsItemSeparator(text[pos])) {
        QELSDK_ERROR(src, func, __LINE__, 0, LEX_BADPAR, "%s", bad_msg);
        SetCounters(written, items * entry_size, read, pos);
        return LEX_BADPAR;
      }
      ++pos;
    }
    if (out != nullptr && (items + 1) * entry_size <= osize) store(out, items, value);
    ++items;
  }
  const uint32_t need = items * entry_size;
  SetCounters(written, need, read, pos);
  if (out == nullptr || osize < need) return LEX_NOMEM;
  return LEX_OK;
}

uint32_t PrintHexItem(char *out, uint32_t osize, uint32_t pos, uint32_t value) {
  char digits[8];
  uint32_t n = 0;
  do {
    digits[n++] = qelsdk_hex_digit(value & 15u);
    value >>= 4;
  } while (value != 0);
  // At most eight digits arise, and only an odd count is padded, so `digits` cannot overflow.
  // 0x123 prints as "0x0123" and 0 as "0x00".
  if (n % 2 != 0) digits[n++] = '0';
  const uint32_t len = 2 + n;
  // `pos` may have run past `osize` while the caller only measures; testing that first keeps the
  // subtraction from wrapping. The length is returned either way.
  if (out != nullptr && pos <= osize && osize - pos >= len) {
    out[pos] = '0';
    out[pos + 1] = 'x';
    for (uint32_t i = 0; i < n; ++i) out[pos + 2 + i] = digits[n - 1 - i];
  }
  return len;
}

}  // namespace lexpkf
