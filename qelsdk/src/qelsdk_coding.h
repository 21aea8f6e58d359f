/* Fixed-width integer coding and ASCII character classes shared by every
 * file and wire format of the library and the engine (statistics files,
 * data-set files, constant databases, tar headers, DNS messages).
 *
 * Every getter and putter names its byte order and works on plain bytes, so
 * 32-bit and 64-bit builds read and write identical files. Callers check the
 * bytes remaining before a get; these helpers never read past p + width.
 * The character classes ignore the locale: they answer for ASCII only.
 *
 * Plain C99 (static inline, no exported symbols): the one byte-order and
 * character-class helper of the C components and of the engine. */
#ifndef QELSDK_CODING_H
#define QELSDK_CODING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Little-endian. */
static inline void qelsdk_put_u16le(unsigned char *p, uint16_t v) {
  p[0] = (unsigned char)(v & 0xff);
  p[1] = (unsigned char)(v >> 8);
}
static inline void qelsdk_put_u32le(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v & 0xff);
  p[1] = (unsigned char)((v >> 8) & 0xff);
  p[2] = (unsigned char)((v >> 16) & 0xff);
  p[3] = (unsigned char)(v >> 24);
}
static inline void qelsdk_put_u64le(unsigned char *p, uint64_t v) {
  qelsdk_put_u32le(p, (uint32_t)(v & 0xffffffffu));
  qelsdk_put_u32le(p + 4, (uint32_t)(v >> 32));
}
static inline uint16_t qelsdk_get_u16le(const unsigned char *p) {
  return (uint16_t)(p[0] | (p[1] << 8));
}
static inline uint32_t qelsdk_get_u32le(const unsigned char *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
         ((uint32_t)p[3] << 24);
}
static inline uint64_t qelsdk_get_u64le(const unsigned char *p) {
  return (uint64_t)qelsdk_get_u32le(p) | ((uint64_t)qelsdk_get_u32le(p + 4) << 32);
}

/* Big-endian (network order). */
static inline void qelsdk_put_u16be(unsigned char *p, uint16_t v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)(v & 0xff);
}
static inline void qelsdk_put_u32be(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)((v >> 16) & 0xff);
  p[2] = (unsigned char)((v >> 8) & 0xff);
  p[3] = (unsigned char)(v & 0xff);
}
static inline void qelsdk_put_u64be(unsigned char *p, uint64_t v) {
  qelsdk_put_u32be(p, (uint32_t)(v >> 32));
  qelsdk_put_u32be(p + 4, (uint32_t)(v & 0xffffffffu));
}
static inline uint16_t qelsdk_get_u16be(const unsigned char *p) {
  return (uint16_t)((p[0] << 8) | p[1]);
}
static inline uint32_t qelsdk_get_u32be(const unsigned char *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) |
         (uint32_t)p[3];
}
static inline uint64_t qelsdk_get_u64be(const unsigned char *p) {
  return ((uint64_t)qelsdk_get_u32be(p) << 32) | (uint64_t)qelsdk_get_u32be(p + 4);
}

/* ASCII classes, independent of the locale and safe for any char value. */
static inline int qelsdk_ascii_isdigit(int c) { return c >= '0' && c <= '9'; }
static inline int qelsdk_ascii_isupper(int c) { return c >= 'A' && c <= 'Z'; }
static inline int qelsdk_ascii_islower(int c) { return c >= 'a' && c <= 'z'; }
static inline int qelsdk_ascii_isalpha(int c) {
  return qelsdk_ascii_isupper(c) || qelsdk_ascii_islower(c);
}
static inline int qelsdk_ascii_isalnum(int c) {
  return qelsdk_ascii_isalpha(c) || qelsdk_ascii_isdigit(c);
}
static inline int qelsdk_ascii_isspace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
static inline int qelsdk_ascii_tolower(int c) {
  return qelsdk_ascii_isupper(c) ? c + ('a' - 'A') : c;
}
static inline int qelsdk_ascii_toupper(int c) {
  return qelsdk_ascii_islower(c) ? c - ('a' - 'A') : c;
}
/* The value 0..15 of a hexadecimal digit (either case), or -1. */
static inline int qelsdk_hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
/* The value 0..63 of a Base64 symbol (RFC 4648 alphabet "A-Za-z0-9+/"), or -1
 * for any other byte, the padding '=' included. */
static inline int qelsdk_base64_value(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
/* The lower-case hexadecimal digit of v & 15. */
static inline char qelsdk_hex_digit(unsigned v) { return "0123456789abcdef"[v & 15u]; }

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_CODING_H */
