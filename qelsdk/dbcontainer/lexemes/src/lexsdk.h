/*
 * Packed-data interface: tools keep bytes of their own in a lexeme database.
 * On import a caller's bytes for an entry (lexeme, phrase or IP range) are
 * stored as the RAW field (field id 0) of section (feature 0, language 0) of
 * the entry's packed record (lexpack.h). A search keeps the current result of
 * a look-up and reads that RAW field, or any field of any section of the
 * entry. Export hands every entry's RAW bytes to a callback.
 *
 * Result codes are the LEX_* values under the names LEXSDK_*; codes of the
 * layers below pass through unchanged.
 *
 * Calling order: lexsdk_storage_init, lexsdk_search_init, per key
 * lexsdk_search_first (or lexsdk_search_alone), then for phrases
 * lexsdk_search_next until 0, reading each current result before the next
 * search call replaces it; lexsdk_search_close, lexsdk_storage_close.
 *
 * Thread-safety: a storage handle may serve search handles on several
 * threads; each search handle and each import handle belongs to one thread
 * at a time.
 */
#ifndef LEXSDK_H
#define LEXSDK_H

#include <stdint.h>

#include "lex_errors.h"
#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LEXSDK_OK = LEX_OK,
  LEXSDK_FAIL = LEX_FAIL,
  LEXSDK_NOMEM = LEX_NOMEM,
  LEXSDK_FILE = LEX_FILE,
  LEXSDK_BADPAR = LEX_BADPAR,
  LEXSDK_CDB = LEX_CDB,
  LEXSDK_API = LEX_API
};

/* Entry kinds: the LEX_TYPE values. */
#define LEXSDK_LEXEME LEX_LEXEME
#define LEXSDK_IP LEX_IP
#define LEXSDK_PHRASE LEX_PHRASE
#define LEXSDK_ALL LEX_ALL

typedef struct lexsdk_import_t *LEXSDK_IMPORT;
typedef struct lexsdk_storage_t *LEXSDK_STORAGE;
typedef struct lexsdk_search_t *LEXSDK_SEARCH;

/* Receives one entry: its key (not terminated) and its RAW bytes; 0 to go
 * on, non-zero to have the entry reported as skipped. */
typedef int (*LEXSDK_EXPORT_CALLBACK)(void *ucontext, const char *key, uint32_t klen,
                                      const unsigned char *data, uint32_t dsize);

/* ---- Import ------------------------------------------------------------------ */

/* Opens an import of the three files (temporary files in "/tmp", default
 * phrase sort settings). Null (logged) on failure, nothing left behind. */
QELSDK_API LEXSDK_IMPORT lexsdk_import_init(const char *lex_path, const char *phi_path,
                                            const char *ips_path);
/* Stores `data` (1 to 0x3fffffff bytes) as the RAW field of the entry `key`;
 * `type` is a mask of LEXSDK_IP, LEXSDK_PHRASE and LEXSDK_LEXEME tried in that
 * order (see lex_import_add). LEXSDK_API without handle; the packer's and
 * the import's codes. */
QELSDK_API int lexsdk_import_add(LEXSDK_IMPORT imp, LEX_TYPE type, const char *key, uint32_t klen,
                                 const void *data, uint32_t dsize);
/* Builds the database, once (lex_import_create_db). LEXSDK_API without
 * handle. */
QELSDK_API int lexsdk_import_create_database(LEXSDK_IMPORT imp);
/* Ends the import, built or not; null is ignored. */
QELSDK_API void lexsdk_import_close(LEXSDK_IMPORT imp);

/* ---- Storage ----------------------------------------------------------------- */

/* Opens a database (lex_storage_init). Null (logged) on failure. */
QELSDK_API LEXSDK_STORAGE lexsdk_storage_init(const char *lex_path, const char *phi_path,
                                              const char *ips_path);
/* Closes the storage; its search handles must be closed first. Null is
 * ignored. */
QELSDK_API void lexsdk_storage_close(LEXSDK_STORAGE st);
/* Hands the RAW bytes of every entry of the kinds in `type` to `cb`, in the
 * order of lex_export_ext. Entries without section (0, 0) or without a RAW
 * field there are passed over silently; an entry whose data does not unpack,
 * or for which `cb` fails, is skipped with a warning. LEXSDK_API without
 * handle or callback; else as lex_export_ext. */
QELSDK_API int lexsdk_storage_export(LEXSDK_STORAGE st, LEX_TYPE type, LEXSDK_EXPORT_CALLBACK cb,
                                     void *ucontext);

/* ---- Search ------------------------------------------------------------------ */

/* A search handle on `st`; null without storage or memory (logged). */
QELSDK_API LEXSDK_SEARCH lexsdk_search_init(LEXSDK_STORAGE st);
/* Null is ignored. */
QELSDK_API void lexsdk_search_close(LEXSDK_SEARCH se);
/* The next word of a text (lex_search_first): the phrases it completed, plus
 * 1 when the key is in the lexeme file (1 for an IP range found with
 * LEXSDK_IP); 0 when nothing; negative on error, also when the entry's data
 * does not unpack. The key itself becomes the current result when found. */
QELSDK_API int lexsdk_search_first(LEXSDK_SEARCH se, LEX_TYPE type, const char *key,
                                   uint32_t klen);
/* The next completed phrase becomes the current result: the phrases pending
 * including it, 0 when none is left, negative on error. */
QELSDK_API int lexsdk_search_next(LEXSDK_SEARCH se);
/* A lone look-up without phrase continuation: with the LEXSDK_IP bit the
 * IP-range file is asked first, with the LEXSDK_LEXEME bit then the lexeme
 * file, with the LEXSDK_PHRASE bit then the whole key as one stored phrase;
 * the first that finds it gives the current result. 1 found, 0 not,
 * negative on error; LEXSDK_BADPAR for type 0 or an empty key. */
QELSDK_API int lexsdk_search_alone(LEXSDK_SEARCH se, LEX_TYPE type, const char *key,
                                   uint32_t klen);
/* Clears the current result and every phrase in progress. 0; LEXSDK_API
 * without handle. */
QELSDK_API int lexsdk_search_restart(LEXSDK_SEARCH se);
/* The current result's id (record offset, range id or phrase id); 0 without
 * a current result or handle. */
QELSDK_API uint32_t lexsdk_search_getid(LEXSDK_SEARCH se);
/* The coherency lists and word ids of the current phrase result; each pair
 * is set when both of its outputs are given (arrays valid until the next
 * search call). 0; LEXSDK_API unless the current result came from a search
 * of type LEXSDK_PHRASE (lexsdk_search_next). */
QELSDK_API int lexsdk_search_get_phrase_info(LEXSDK_SEARCH se, const uint32_t **coherency,
                                             uint32_t *coherency_len,
                                             const uint32_t **lex_coherency,
                                             uint32_t *lex_coherency_len, const uint32_t **words,
                                             uint32_t *word_count);
/* The RAW bytes of section (0, 0) of the current result: 1 with a pointer
 * into the database (valid while the storage is open) and the byte count;
 * 0 when the result has no data, no such section or no RAW field; negative
 * on damage; LEXSDK_API without a current result. */
QELSDK_API int lexsdk_search_get_veskara_data(LEXSDK_SEARCH se, const void **data,
                                              uint32_t *dsize);
/* Unpacks field `fid` of section (feature, lang) of the current result into
 * `buf` in the field type's in-memory form (lexpack.h): 1 with *written; 0
 * when the result has no data or lacks the section or field; the unpacker's
 * code otherwise (LEXSDK_NOMEM with the size needed for a small buffer);
 * LEXSDK_API without a current result. */
QELSDK_API int lexsdk_search_unpack(LEXSDK_SEARCH se, unsigned char feature, unsigned char lang,
                                    int fid, void *buf, uint32_t bsize, uint32_t *written);

#ifdef __cplusplus
}
#endif

#endif /* LEXSDK_H */
