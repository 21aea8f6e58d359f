/*
 * Helpers shared by the field-type routines: counter handling of the common
 * contract, text scanning and the hexadecimal item syntax of the NCLASS and
 * LANGDETECT parsers.
 */
#ifndef LEXPKF_COMMON_INTERNAL_H
#define LEXPKF_COMMON_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "lexdb_internal.h"
#include "lexpack_internal.h"

#ifdef __cplusplus
namespace lexpkf {

// Clears the optional counters, as every field routine does first.
inline void ClearCounters(uint32_t *written, uint32_t *read) {
  if (written) *written = 0;
  if (read) *read = 0;
}

// Sets the optional counters.
inline void SetCounters(uint32_t *written, uint32_t w, uint32_t *read, uint32_t r) {
  if (written) *written = w;
  if (read) *read = r;
}

// The ending of the print routines: the counters say `len` bytes written
// and `consumed` bytes of the field read, then the text (no NUL) goes to
// `out`. Returns LEX_OK, or LEX_NOMEM when `out` has no room for it.
inline int EmitText(char *out, uint32_t osize, uint32_t *written, const char *text, uint32_t len,
                    uint32_t *read, uint32_t consumed) {
  SetCounters(written, len, read, consumed);
  if (out == nullptr || osize < len) return LEX_NOMEM;
  memcpy(out, text, len);
  return LEX_OK;
}

// Logs `msg` as a bad parameter of the routine `func` (line `line` of the
// source `src`) and returns LEX_BADPAR.
int BadParam(const char *src, int line, const char *func, const char *msg);

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool IsItemSeparator(char c) { return c == ',' || IsLineSpace(c); }

// Skips blanks from `pos`, then one comma and the blanks after it when a
// comma follows; returns the position reached (at most tlen).
inline uint32_t SkipLeadingComma(const char *text, uint32_t tlen, uint32_t pos) {
  while (pos < tlen && IsBlank(text[pos])) ++pos;
  if (pos < tlen && text[pos] == ',') {
    ++pos;
    while (pos < tlen && IsBlank(text[pos])) ++pos;
  }
  return pos;
}

// Parses comma- or blank-separated hexadecimal items (at most 8 digits,
// optional "0x") into `out`, calling `store(out, index, value)` for each
// item that fits in `osize` bytes at `entry_size` bytes per entry. Items
// whose value exceeds `max_value`, malformed text, or more than `max_items`
// items are refused with `bad_msg`. See the item syntax in the parsers.
int ParseHexItems(void *out, uint32_t osize, uint32_t *written, const char *text, uint32_t tlen,
                  uint32_t *read, uint32_t max_value, uint32_t entry_size, uint32_t max_items,
                  const char *bad_msg, const char *src, const char *func,
                  void (*store)(void *out, uint32_t index, uint32_t value));

// Prints "0x" and the lower-case hex digits of `value`, zero-padded to an
// even count, at out+pos when room remains; returns the characters it takes.
uint32_t PrintHexItem(char *out, uint32_t osize, uint32_t pos, uint32_t value);

}  // namespace lexpkf
#endif

#endif /* LEXPKF_COMMON_INTERNAL_H */
