/*
 * z-base-32: a base-32 text encoding of binary data whose alphabet
 * "ybndrfg8ejkmcpqxot1uwisza345h769" holds only characters that stand in a
 * DNS label. Bits are taken most significant first, five input bytes become
 * eight characters and there are no fill characters: a final group of 1, 2,
 * 3 or 4 bytes gives 2, 4, 5 or 7 characters whose spare low bits are zero.
 *
 * Decoding yields zbase32_decoded_len(n) bytes, that is one byte more than
 * the whole bytes the text carries whenever its characters hold spare bits;
 * that last byte holds the spare bits (zero for text written by the encoder).
 *
 * The label variants (zbase32_encode, zbase32_decode) split the text into
 * DNS labels: a "." after every 63 characters of text.
 *
 * Results: ZBASE32_OK, ZBASE32_BAD_PARAM (null pointer, zero length or zero
 * capacity), ZBASE32_SPACE (the output does not fit; *len then holds the
 * length needed), ZBASE32_LABELS (label variants: the labels do not fit or
 * are malformed), ZBASE32_BAD_CHAR (a character outside the alphabet).
 *
 * Thread safety: no state; the alphabet and its reverse table are constant.
 * Any number of threads may call any function at once.
 */
#ifndef ORLINDE_ENGINE_NETWORK_BASE32_H_
#define ORLINDE_ENGINE_NETWORK_BASE32_H_

#include <stdint.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes; the values are part of the interface. */
#define ZBASE32_OK 0
#define ZBASE32_BAD_PARAM 1
#define ZBASE32_SPACE 2
#define ZBASE32_LABELS 3
#define ZBASE32_BAD_CHAR 4

/* Characters of one label written by zbase32_encode. */
#define ZBASE32_LABEL_LEN 63

/* a / b rounded up (b > 0; 0 for b == 0). */
QELSDK_API uint32_t zbase32_divceil(uint32_t a, uint32_t b);
/* Characters that encode `n` bytes: ceil(8n / 5), UINT32_MAX when that does
 * not fit 32 bits. */
QELSDK_API uint32_t zbase32_encoded_len(uint32_t n);
/* Bytes that `n` characters decode to: ceil(5n / 8). */
QELSDK_API uint32_t zbase32_decoded_len(uint32_t n);

/* Encodes `n` bytes of `data` as zbase32_encoded_len(n) characters and a NUL
 * into `out`. On entry *len is the capacity of `out` in bytes; on success it
 * is the number of characters (without the NUL). When the characters and
 * the NUL do not fit: ZBASE32_SPACE with *len = zbase32_encoded_len(n). */
QELSDK_API int zbase32_encode_str(const unsigned char *data, uint32_t n, char *out,
                                  uint32_t *len);

/* Decodes `n` characters of `text` into zbase32_decoded_len(n) bytes and a
 * NUL. *len: capacity in, bytes (without the NUL) out; too small:
 * ZBASE32_SPACE with *len = the bytes needed. Any character outside the
 * alphabet (upper case included): ZBASE32_BAD_CHAR. */
QELSDK_API int zbase32_decode_str(const char *text, uint32_t n, unsigned char *out,
                                  uint32_t *len);

/* As zbase32_encode_str, then a "." is inserted after every 63 characters.
 * L characters need L + ceil(L / 63) - 1 bytes and the NUL; a capacity below
 * that gives ZBASE32_LABELS with *len = L. On success *len is the length of
 * the dotted text. */
QELSDK_API int zbase32_encode(const unsigned char *data, uint32_t n, char *out, uint32_t *len);

/* Decodes text written by zbase32_encode: the dots at positions 63, 127,
 * 191 ... (each 63 characters after the previous one) are removed, then the
 * characters are decoded as zbase32_decode_str does. Any other character at
 * such a position, or a dot that ends the text (an empty last label), gives
 * ZBASE32_LABELS. */
QELSDK_API int zbase32_decode(const char *text, uint32_t n, unsigned char *out, uint32_t *len);

#ifdef __cplusplus
}
#endif

#endif /* ORLINDE_ENGINE_NETWORK_BASE32_H_ */
