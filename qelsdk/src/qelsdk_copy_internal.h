// Copies of a few bytes without a call, for texts of a few bytes at a time
// (the MD5 buffers, the obfuscation scanner's staging), where a call to the
// library's memcpy costs more than the copy itself. Pure functions; safe for
// concurrent use.
#ifndef QELSDK_COPY_INTERNAL_H
#define QELSDK_COPY_INTERNAL_H

#include <stddef.h>
#include <string.h>

/* Copies n < 64 bytes: fixed-size moves, the last one overlapping the one
 * before (a byte written twice gets the same value). The buffers must not
 * overlap. */
static inline void qelsdk_copy_short(void *dst, const void *src, size_t n) {
  unsigned char *d = (unsigned char *)dst;
  const unsigned char *s = (const unsigned char *)src;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) memcpy(d + i, s + i, 8);
    memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    memcpy(d, s, 4);
    memcpy(d + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

#endif /* QELSDK_COPY_INTERNAL_H */
