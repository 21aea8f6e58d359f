/*
 * Result codes and entry kinds shared by every database library: lexeme
 * storages, phrase indexes, IP-range files and packed lexeme records.
 *
 * The numeric values are part of the interface and are never renumbered.
 */
#ifndef LEX_ERRORS_H
#define LEX_ERRORS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LEX_OK = 0,
  LEX_FAIL = -1,
  /* Out of memory; also: an output buffer absent or too small, with the
   * size needed reported through the call's size counter. */
  LEX_NOMEM = -2,
  LEX_FILE = -3,
  LEX_BADPAR = -4,
  LEX_CDB = -5,
  /* A missing handle or a call out of order. */
  LEX_API = -6
};

/* Kinds of database entry, used as values and as bit masks. */
typedef uint32_t LEX_TYPE;
#define LEX_NONE ((LEX_TYPE)0)
#define LEX_LEXEME ((LEX_TYPE)1)
#define LEX_IP ((LEX_TYPE)2)
#define LEX_PHRASE ((LEX_TYPE)4)
#define LEX_ALL ((LEX_TYPE)0xFFFFFFFFu)

/* Data conversion callbacks of the text import and export. `ctx` is the
 * caller's context given with the callback.
 * LEX_DATA_IMPORT turns the data text of one record (`len` bytes, followed by
 * a NUL byte) into the bytes to store in `out` (room `osize`): 0 with the
 * byte count in *written; non-zero on failure, and when the room is too
 * small non-zero with the size needed in *written.
 * LEX_DATA_EXPORT turns stored bytes into text in `out` (not terminated):
 * 0 with the byte count in *written.
 * LEX_DATA_EXPORT_EXT receives one record whole: 0 to go on. */
typedef int (*LEX_DATA_IMPORT)(const char *text, uint32_t len, unsigned char *out,
                               uint32_t osize, uint32_t *written, void *ctx);
typedef int (*LEX_DATA_EXPORT)(const unsigned char *data, uint32_t dsize, char *out,
                               uint32_t osize, uint32_t *written, void *ctx);
typedef int (*LEX_DATA_EXPORT_EXT)(void *ctx, const char *key, uint32_t klen,
                                   const unsigned char *data, uint32_t dsize);

/* The version these libraries write: major 3 in the top byte, minor 1 next. */
#define LEX_DB_VERSION ((uint32_t)0x03010000u)
/* Version reported for files of the older, little-endian layouts. */
#define LEX_DB_VERSION_OLD ((uint32_t)0x02000000u)

#ifdef __cplusplus
}
#endif

#endif /* LEX_ERRORS_H */
