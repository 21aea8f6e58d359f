// Eight ASCII bytes at a time, for the UTF-8 lower-casing and the fuzzy
// digests' own lower-casing of ASCII words. Pure functions; safe for
// concurrent use.
#ifndef QELSDK_ASCII_INTERNAL_H
#define QELSDK_ASCII_INTERNAL_H

#include <stdint.h>

/* A..Z to a..z in the eight bytes of w. REQUIRES: every byte below 0x80
 * (so the sums carry into no other byte): a capital reaches 0x41 and stays
 * below 0x5B. */
static inline uint64_t qelsdk_ascii_lower8(uint64_t w) {
  const uint64_t ones = 0x0101010101010101ull;
  const uint64_t capital = (w + 0x3F * ones) & ~(w + 0x25 * ones) & 0x8080808080808080ull;
  return w | (capital >> 2);
}

#endif /* QELSDK_ASCII_INTERNAL_H */
