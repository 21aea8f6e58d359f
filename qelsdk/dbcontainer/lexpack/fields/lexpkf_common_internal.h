/*
 * Helpers shared by the field-type routines: counter handling of the common
 * contract, text scanning and the hexadecimal item syntax of the NCLASS and
 * LANGDETECT parsers.
 */
#ifndef LEXPKF_COMMON_INTERNAL_H
#define LEXPKF_COMMON_INTERNAL_H

#include <stdint.h>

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

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool IsItemSeparator(char c) { return c == ',' || IsLineSpace(c); }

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
