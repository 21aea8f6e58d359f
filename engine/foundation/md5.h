/*
 * MD5 message digest (RFC 1321) as three plain C functions.
 *
 * Usage: md5_init(&st); md5_append(&st, data, len) any number of times;
 * md5_finish(&st, digest). After md5_finish the context is spent; call
 * md5_init again before reusing it.
 *
 * A context is used by one thread at a time; distinct contexts are
 * independent, so the functions are safe for concurrent use on different
 * contexts. Input may have any alignment.
 */
#ifndef ORLINDE_ENGINE_MD5_H_
#define ORLINDE_ENGINE_MD5_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char md5_byte_t;
typedef uint32_t md5_word_t;

/* The MD5 context. Plain data; lives wherever the caller puts it. */
typedef struct md5_state_s {
  md5_word_t count[2]; /* message length in bits, low word first */
  md5_word_t abcd[4];  /* chaining state A, B, C, D */
  md5_byte_t buf[64];  /* bytes of the current, unfinished block */
} md5_state_t;

/* Sets the bit count to 0 and the state to the RFC 1321 initial words.
 * A null context is ignored. */
void md5_init(md5_state_t *pms);

/* Adds `nbytes` bytes at `data`. A length of 0 or less, or a null context
 * or null data, adds nothing and leaves the context unchanged. */
void md5_append(md5_state_t *pms, const md5_byte_t *data, int nbytes);

/* Pads the message (0x80, zeros to 56 mod 64, the 64-bit bit count
 * little-endian) and writes the 16-byte digest. The context is spent.
 * Null arguments are ignored. */
void md5_finish(md5_state_t *pms, md5_byte_t digest[16]);

#ifdef __cplusplus
}
#endif

#endif /* ORLINDE_ENGINE_MD5_H_ */
