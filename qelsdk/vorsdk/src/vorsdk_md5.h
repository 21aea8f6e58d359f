/*
 * MD5 message digest (RFC 1321) of the C components.
 *
 * Usage: vorsdk_md5_init(&ctx); vorsdk_md5_update(&ctx, data, size) any
 * number of times; vorsdk_md5_final(digest, &ctx). Final clears the context;
 * call vorsdk_md5_init before using it again.
 *
 * A context is plain data used by one thread at a time; distinct contexts
 * are independent. Input may have any alignment. vorsdk_md5_body is the
 * block function: the engine's own MD5 context shares it.
 */
#ifndef VORSDK_MD5_H
#define VORSDK_MD5_H

#include <stddef.h>
#include <stdint.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t VORSDK_MD5_u32plus;

typedef struct {
  VORSDK_MD5_u32plus lo, hi;       /* message length in bytes: 29 bits in lo, the rest in hi */
  VORSDK_MD5_u32plus a, b, c, d;   /* chaining state */
  unsigned char buffer[64];        /* bytes of the unfinished block */
  VORSDK_MD5_u32plus block[16];    /* the words of the block being processed */
} VORSDK_MD5_CTX;

/* Sets the length to 0 and the state to the initial words of RFC 1321, 3.3.
 * A null context is ignored. */
QELSDK_API void vorsdk_md5_init(VORSDK_MD5_CTX *ctx);

/* Adds `size` bytes at `data`. A null context, null data or size 0 adds
 * nothing. */
QELSDK_API void vorsdk_md5_update(VORSDK_MD5_CTX *ctx, const void *data, size_t size);

/* Pads the message, writes the 16-byte digest into `result` and clears the
 * context. Null arguments are ignored (a null result still clears nothing). */
QELSDK_API void vorsdk_md5_final(unsigned char *result, VORSDK_MD5_CTX *ctx);

/* Runs the compression function of RFC 1321, 3.4 over `blocks` whole
 * 64-byte blocks at `data`, updating the four state words `abcd`. */
QELSDK_API void vorsdk_md5_body(VORSDK_MD5_u32plus abcd[4], const unsigned char *data,
                                size_t blocks);

#ifdef __cplusplus
}
#endif

#endif /* VORSDK_MD5_H */
