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

#if defined(__SSE2__)
#include <emmintrin.h>

/* 0xFF in the bytes of x from lo to hi (ASCII, lo <= hi), 0 in the others.
 * Bytes of 0x80 and above compare as negative: in no range. */
static inline __m128i qelsdk_ascii_in_range16(__m128i x, char lo, char hi) {
  return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8((char)(lo - 1))),
                       _mm_cmplt_epi8(x, _mm_set1_epi8((char)(hi + 1))));
}

/* A..Z to a..z in the sixteen bytes of x; other bytes unchanged. */
static inline __m128i qelsdk_ascii_lower16(__m128i x) {
  return _mm_or_si128(x, _mm_and_si128(qelsdk_ascii_in_range16(x, 'A', 'Z'), _mm_set1_epi8(0x20)));
}

/* The bytes of x that a lower-case host name may hold (a..z, 0..9, '-',
 * '_' and '.'): bit i set for byte i; *dotted gets the bits of the dots. */
static inline unsigned qelsdk_host_bytes16(__m128i x, unsigned *dotted) {
  const __m128i letter = qelsdk_ascii_in_range16(x, 'a', 'z');
  const __m128i digit = qelsdk_ascii_in_range16(x, '0', '9');
  const __m128i dots = _mm_cmpeq_epi8(x, _mm_set1_epi8('.'));
  const __m128i marks =
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')), _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
  *dotted = (unsigned)_mm_movemask_epi8(dots);
  return (unsigned)_mm_movemask_epi8(
      _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(marks, dots)));
}
#endif

#endif /* QELSDK_ASCII_INTERNAL_H */
