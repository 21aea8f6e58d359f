/*
 * Helpers shared by the database libraries (not exported): growable byte
 * buffers, path building, length-bounded token splitting, error logging, and
 * the record level of the lexeme file, a constant database read through
 * tinycdb.
 *
 * Lexeme file records. A record starting at file offset R is: key length
 * (u32 LE), value length (u32 LE), key, value. R is the lexeme id and, in the
 * current layout, the word id by which the phrase index names the word. The
 * first record starts at 2048, so id 0 means "none".
 *
 * Value, major version 3: one flags byte; when LEX_PEP is set a big-endian
 * u32 phrase entry point; the rest is the lexeme's data (meaningful only with
 * LEX_LEX). Major version 2 (no version record): 4 to 12 bytes, little-endian:
 * 4 bytes of data, then the word's phrase number, then the entry point.
 *
 * Thread-safety: the helpers keep no state; a tinycdb read handle holds a
 * lookup position and belongs to one thread at a time. Threads share one
 * open file through clones (cdb_clone), which never own the descriptor.
 */
#ifndef LEXDB_INTERNAL_H
#define LEXDB_INTERNAL_H

#include <cdb.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "lex_errors.h"
#include "qelsdk_base_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Logs an error line for `code` with the system error `err` (0 when none). */
#define LEX_LOG_ERROR(src, err, code, ...) \
  QELSDK_ERROR((src), __func__, __LINE__, (err), (code), __VA_ARGS__)

/* Value flags of a lexeme record. */
#define LEX_OC 0x80u  /* defined, never set, never tested */
#define LEX_LEX 0x40u /* the word is a lexeme with data */
#define LEX_PHR 0x20u /* the word occurs in a phrase */
#define LEX_PEP 0x10u /* the word starts phrases: entry point follows */

#define LEX_MAX_KEY 1024u             /* longest word, bytes */
#define LEX_MAX_DATA 0x3fffffffu      /* longest data of one record, bytes */
#define LEX_CDB_FIRST_RECORD 2048u    /* offset of the first record */
#define LEX_PATH_MAX 4096u            /* every path buffer of the libraries */

/* A decoded lexeme value. */
typedef struct lex_t {
  uint32_t phi_id;    /* word id used by the phrase index */
  uint32_t phi_entry; /* offset of the word's phrase tree root; 0 when none */
  unsigned char flags;
} lex_t;

/* The major version byte of a 32-bit database version. */
static inline unsigned lex_major(uint32_t version) { return version >> 24; }

/* Growable buffer. size 0: make sure a buffer exists of at most `soft_max`
 * bytes (allocate soft_max when there is none, shrink a larger one).
 * size > 0: LEX_NOMEM when size exceeds `max`; otherwise grow to exactly size
 * when smaller; never shrinks. The old buffer survives a failed growth.
 * LEX_BADPAR without `buf` or `len`. */
int ensure_databuf_ext(unsigned char **buf, uint32_t *len, uint32_t size, uint32_t soft_max,
                       uint32_t max);
/* ensure_databuf_ext with soft maximum 2048 and maximum LEX_MAX_DATA. */
int ensure_databuf(unsigned char **buf, uint32_t *len, uint32_t size);

/* The longest dotted text at p (before end): four groups of 1 to 3 digits
 * joined by single dots. Its end, or null. The group values are not
 * checked. */
const char *lexdb_match_dotted(const char *p, const char *end);

/* Writes dir, "/" unless dir ends in one, name (may be null) and suffix (may
 * be null) into buf. 0; -1 (buf holds "") when the lengths plus 2 reach
 * `size`; LEX_BADPAR without buf, size or dir. */
int make_path(char *buf, size_t size, const char *dir, const char *name, const char *suffix);

/* Token splitter over text that need not be terminated. */
typedef struct lex_strntok_ctx {
  const char *pos;
  const char *end;
} lex_strntok_ctx;
/* First call: text and its length; later calls: text null. Skips delimiters
 * and returns the start of the next token, with its length in *toklen; null
 * when none is left. */
const char *lex_strntok(const char *text, size_t length, const char *delims, lex_strntok_ctx *ctx,
                        size_t *toklen);
/* Number of leading bytes within `length` that belong to `set`. */
size_t strnspn(const char *text, size_t length, const char *set);
/* First position within `length` holding a byte of `set`, else text+length. */
const char *strnpbrk(const char *text, size_t length, const char *set);

/* Reads one line of a text stream into `buf`: at most `cap` bytes, line end
 * (LF) consumed and not stored, NUL bytes kept. 1 with *len set; 0 at the end
 * of input; LEX_FAIL when the line is longer than `cap` (nothing is cut off
 * silently: the caller fails); LEX_FILE on a read error. */
int lex_read_line(FILE *fp, char *buf, size_t cap, size_t *len);

/* Positions a read handle on the record at offset lex_id; returns 0, or
 * LEX_FAIL when the record does not lie within the file's record area. Id 0
 * does nothing and returns LEX_BADPAR. */
int cdb_set(struct cdb *cdb, uint32_t lex_id);
/* A second reader over the same mapping; its descriptor is -1 so it never
 * owns the file. */
void cdb_clone(struct cdb *clone, const struct cdb *from);
/* Frees an owning handle and closes its descriptor (then -1); a clone or a
 * closed handle is left alone. Returns the close result, or 0. */
int cdb_close(struct cdb *cdb);

/* Decodes the record the handle is positioned on. Every given output is
 * cleared first; key and data point into the mapped file. The data is handed
 * out only for lexemes (old layout: always, 4 bytes). `version` is the major
 * version byte. 0, LEX_FAIL, LEX_CDB, LEX_BADPAR without a handle. */
int lex_read(const struct cdb *cdb, const char **key, uint32_t *klen, uint32_t *lex_id, lex_t *lex,
             uint32_t *dsize, const unsigned char **data, unsigned version);
/* Looks `word` up and decodes its record: 1 found, 0 absent, LEX_CDB when the
 * lookup fails, LEX_BADPAR for an empty word or no handle. */
int lex_search_common(struct cdb *cdb, const char *word, uint32_t length, uint32_t *lex_id,
                      lex_t *lex, uint32_t *dsize, const unsigned char **data, unsigned version);
/* Positions on record lex_id and decodes it, key included. LEX_BADPAR for id
 * 0 or no handle; LEX_FAIL for an id outside the record area. */
int lex_get_lexeme_common(struct cdb *cdb, uint32_t lex_id, const char **key, uint32_t *klen,
                          lex_t *lex, const unsigned char **data, uint32_t *dsize,
                          unsigned version);
/* Reads the version record; LEX_DB_VERSION_OLD when absent. 0; LEX_FAIL when
 * its value is not 4 bytes; LEX_BADPAR on null arguments. */
int lex_get_version(struct cdb *cdb, uint32_t *version);
/* Writes the final lexeme file at `out_path` from the imported lexemes and
 * the phrase dictionary: lexemes not in the dictionary as they are, words in
 * both as one record {lexeme flags | dictionary flags, entry point of the
 * dictionary, data of the lexeme}, then the other dictionary words. The
 * number of records read from both inputs, or a negative code (the output
 * then removed). */
int cdb_merge(struct cdb *lex, struct cdb *dic, const char *out_path);
/* Adds the version record {3, 1, 0, 0}; LEX_CDB when tinycdb fails. */
int lex_put_version(struct cdb_make *cdbm);

#ifdef __cplusplus
}
#endif

#endif /* LEXDB_INTERNAL_H */
