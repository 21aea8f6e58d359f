/* Internal pieces of the URL library shared by its sources and its tests:
 * the scanner working state of parse_url, the digit-pair decoder of the
 * hexadecimal labels, the bounded strtol of the normalisers and the
 * recipient-token functions with the clock as a parameter.
 *
 * Thread safety: a url_scanner belongs to one parse; everything else keeps
 * no state. */
#ifndef QELSDK_URLENCODE_INTERNAL_H
#define QELSDK_URLENCODE_INTERNAL_H

#include <stdint.h>

#include "urlencode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Storage for the generated lexer's state and its buffer descriptor, kept
 * inside the url_scanner so a parse allocates nothing for them. The lexer
 * source checks at compile time that both fit. */
#define URL_LEXER_STATE_BYTES 256
#define URL_LEXER_BUFFER_BYTES 128
#ifdef __cplusplus
#define URLENC_ALIGN alignas(16)
#else
#define URLENC_ALIGN _Alignas(16)
#endif

struct url_scanner {
  int buflen;   /* length of the URL */
  char *buf;    /* the copy of the URL being scanned (two NULs follow it) */
  int bufpos;   /* unused by the generated lexer; kept for the layout */
  int yycond;   /* start condition the scan began in */
  void *scanner_stack[1]; /* the lexer's one-slot buffer stack */
  char *out;        /* output position in url_full */
  int default_port; /* 80, 443 or 21 after the protocol token */
  int out_of_memory; /* set when the lexer ran out of memory: the parse failed */
  URLENC_ALIGN unsigned char scanner[URL_LEXER_STATE_BYTES];  /* lexer state */
  URLENC_ALIGN unsigned char buf_state[URL_LEXER_BUFFER_BYTES]; /* buffer */
};

/* Value of one character of a digit pair: 0-9 and a-f as usual, any other
 * character its code minus 55 (so A-F count 10-15; nothing is rejected).
 * Callers keep the low eight bits of (first << 4) | second. */
static inline uint32_t urlenc_pair_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return (uint32_t)(c - '0');
  if (c >= 'a' && c <= 'f') return (uint32_t)(c - 'a' + 10);
  return (uint32_t)c - 55u;
}

/* Decodes digit pairs as decode_sbl does, reading `len` bytes at `in` and
 * writing the bytes at `out` (which may be `in`: writing never passes
 * reading). Returns the byte count or URLENC_ERR_INPUT. */
int urlenc_decode_pairs(const char *in, int len, char *out);

/* What the C library's strtol returns for the `n` bytes at `s` alone (as if
 * a NUL followed them) in base 10 or 16, without regard to the locale:
 * leading white space, a sign, for base 16 an optional "0x" or "0X", then
 * digits. *used (may be null) receives the bytes strtol would consume, 0
 * when no digit was converted. `n` is at most 3, so the value cannot
 * overflow. */
long urlenc_strtol_n(const char *s, int n, int base, int *used);

/* The recipient-token functions with the current time given as Unix
 * seconds (the public ones pass time(NULL)). */
void rcpt_to_encrypt_at(const char *user, char *outstr, int outlen, BLOWFISH_KEY *key,
                        int64_t now);
int rcpt_to_decrypt_at(const char *in, char *outstr, int inlen, BLOWFISH_KEY *key, int *hours,
                       int64_t now);
void rcpt_to_encrypt_16_at(const char *user, char suffix, char *outstr, BLOWFISH_KEY *key,
                           int64_t now);
int rcpt_to_decrypt_16_at(const char *in, char *outstr, int inlen, char *out_suffix,
                          BLOWFISH_KEY *key, int *out_hours, int64_t now);

#ifdef __cplusplus
}

/* Lexer glue (url_lexer.l), with C++ linkage: the url_scanner parameter is
 * part of each name, so another scanner's routines of the same names do not
 * collide. mylex_init clears the lexer state and points
 * its extra data at `s`; my_scan_buffer binds `base`, whose last two of
 * `size` bytes must be NUL, and returns 0, or -1 when the size is below 2
 * or those bytes are not NUL; init_state enters the first start condition;
 * my_delete_buffer unbinds the text without freeing it; mylex_destroy
 * releases what the lexer holds (nothing is allocated). */
void mylex_init(struct url_scanner *s);
int my_scan_buffer(struct url_scanner *s, char *base, int size);
void init_state(struct url_scanner *s);
void my_delete_buffer(struct url_scanner *s);
void mylex_destroy(struct url_scanner *s);
/* The current token's text (NUL-terminated) and length. */
const char *url_lex_text(struct url_scanner *s);
int url_lex_len(struct url_scanner *s);
#endif

#endif /* QELSDK_URLENCODE_INTERNAL_H */
