/*
 * Phrase indexes (".phi"): the phrases of a database as word trees, one tree
 * per start word, searched word by word. The words themselves live in the
 * lexeme file of the same trio (a constant database), which names each word
 * by the position of its record; a start word's record carries the offset
 * of its tree.
 *
 * A search context is fed the words of a text one at a time; after each word
 * it reports every stored phrase that ends there, shortest first, with its
 * data, its word ids and its coherency: the phrases reported earlier that lie
 * inside it, and its trailing words that none of them covers.
 *
 * Two layouts are read: version 3 (44-byte big-endian header, data records
 * in a separate area) and version 2 (76-byte little-endian header, 4 bytes of
 * data inside each end-of-phrase node). Offsets read from a file are checked
 * against the file before use: a header that does not agree with the file
 * is refused at opening, and a damaged node or data record fails the step
 * that meets it with -1 without reading outside the mapping.
 *
 * Thread-safety: a storage is immutable after opening (set the coherency
 * frame before creating search contexts) and may be shared by any number of
 * threads; each thread uses its own search context. No locks.
 */
#ifndef PHRASE_H
#define PHRASE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "lex_errors.h"
#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cdb;
typedef struct phr_storage_t *PHR_STORAGE;
typedef struct phr_search_t *PHR_SEARCH;

typedef struct phr_info_t {
  uint32_t time;           /* Unix seconds the index was written */
  uint32_t ntrees;         /* number of trees */
  uint32_t max_phrase_len; /* words of the longest phrase (the coherency frame) */
} phr_info_t;

/* Search options (masked with PHRS_OPTMASK). */
#define PHRS_OPTMASK 0xFFu
#define PHRS_DEFAULT 0u
/* Report a phrase only at an end-of-phrase node without continuations. */
#define PHRS_LEAFONLY 1u

/* Longest phrase, in words, that a storage accepts as its coherency frame. */
#define PHR_MAX_FRAME 256u

/* 0x03010000, the version this library writes. */
QELSDK_API uint32_t phr_storage_version(void);

/* Opens the index `fname_phi` over a clone of the open dictionary handle
 * `cdb_dic` (which must stay open while the storage lives). Null (logged)
 * on failure, with nothing left open. */
QELSDK_API PHR_STORAGE phr_storage_init_clone(const char *fname_phi, const struct cdb *cdb_dic);
/* Opens the index and its dictionary file; the storage owns the dictionary. */
QELSDK_API PHR_STORAGE phr_storage_init(const char *fname_phi, const char *fname_dic);
/* Opens "<fname>.phi" and "<fname>.cdb" in `dir`, or "phi" and "cdb" when
 * `fname` is null. */
QELSDK_API PHR_STORAGE phr_storage_init_dir(const char *dir, const char *fname);
/* Unmaps and closes everything; null is ignored. No search context may be
 * in use. */
QELSDK_API void phr_storage_close(PHR_STORAGE ctx);
/* The file's version (0x03010000 or 0x02000000); 0xFFFFFFFF for null. */
QELSDK_API uint32_t phr_storage_db_version(PHR_STORAGE ctx);
/* LEX_OK; LEX_API for a null storage; LEX_BADPAR for a null info. */
QELSDK_API int phr_storage_info(PHR_STORAGE ctx, phr_info_t *info);
/* Version-2 indexes only (they store no longest-phrase length): sets the
 * coherency frame to `frame_length` words (at most PHR_MAX_FRAME, else
 * LEX_BADPAR). Changes nothing for version 3. LEX_API for null. Call before
 * creating search contexts; contexts keep the frame they were created with. */
QELSDK_API int phr_storage_set_coherency_frame(PHR_STORAGE ctx, uint32_t frame_length);
/* The text of word `word_id` (not terminated; points into the dictionary
 * mapping). LEX_OK; LEX_BADPAR for a null storage or unknown id. */
QELSDK_API int phr_storage_get_word(PHR_STORAGE ctx, uint32_t word_id, const char **word,
                                    uint32_t *len);

/* A new search context; null for a null storage or no memory. */
QELSDK_API PHR_SEARCH phr_search_init(PHR_STORAGE ctx);
/* Frees the context and its conditions; null is ignored. */
QELSDK_API void phr_search_close(PHR_SEARCH sctx);
/* Drops every phrase in progress and every pending result. */
QELSDK_API void phr_search_restart(PHR_SEARCH sctx);
/* LEX_OK, or LEX_API for null. */
QELSDK_API int phr_search_setopt(PHR_SEARCH sctx, uint32_t optmask);
/* The options; 0 for null. */
QELSDK_API uint32_t phr_search_getopt(PHR_SEARCH sctx);
/* Feeds the next word (`lexlen` bytes, not terminated). Returns the number
 * of phrases that end at this word (take them with phr_search_result), or
 * LEX_API (null context, or results of the previous word still pending),
 * LEX_BADPAR (empty word), -1 (damaged index) or a dictionary error. Outputs
 * (each optional): number of phrases in progress, the word's dictionary id
 * (0 when unknown), its lexeme data. `lex_flags` receives the word's flags
 * byte (0x40 lexeme, 0x20 phrase word). */
QELSDK_API int phr_search(PHR_SEARCH sctx, const char *lex, uint32_t lexlen, uint32_t *status,
                          uint32_t *lex_id, const unsigned char **lex_data, uint32_t *lex_dsize,
                          unsigned char *lex_flags);
/* Takes the next pending result. Every output may be null; a pair (data and
 * size, coherency and count, ...) is written only when both are given; all
 * given outputs are cleared first. Arrays point into the context and stay
 * valid until the next phr_search, restart or close. Returns the number of
 * results pending before the call (1 for the last), 0 when none, -1 for a
 * damaged data record (the result is consumed), LEX_API for null. */
QELSDK_API int phr_search_result(PHR_SEARCH sctx, uint32_t *phrase_id, const unsigned char **data,
                                 uint32_t *dsize, uint32_t *coherency_count,
                                 const uint32_t **coherency, uint32_t *coherency_lex_count,
                                 const uint32_t **coherency_lex, uint32_t *word_count,
                                 const uint32_t **words);
/* 1 when the whole text (words separated by spaces, tabs, CR, LF) is exactly
 * one stored phrase, with its id and data; 0 when not; negative on error.
 * Restarts the context before and after. */
QELSDK_API int phr_search_phrase(PHR_SEARCH sctx, const char *phrase, uint32_t phraselen,
                                 uint32_t *phrase_id, const unsigned char **data, uint32_t *dsize);

/* ---- Export ------------------------------------------------------------------
 * Every phrase with its data, grouped by start word in dictionary file order
 * and within a tree a phrase before its extensions, continuations in
 * ascending word-id order. Words are joined by single spaces.
 *
 * phr_storage_export writes "words,text\n" per phrase to `out`, the text
 * made by `data_export` in a 2048-byte buffer: the form phr_import_file
 * reads. phr_storage_export_ext hands the phrase text (not terminated) and
 * its raw data to `data_export_ext`. A conversion or callback failure skips
 * that phrase with a warning. A damaged index (an entry point or child
 * outside the node area or out of tree order, a data record outside the
 * file, a word missing from the dictionary, a phrase over 4096 bytes) ends
 * the export with its code after the lines before it; so does a failed
 * write (LEX_FILE). A version-2 index is exported through a temporary swap
 * dictionary in "/tmp", removed before the call returns.
 * LEX_OK; LEX_API for a null storage; LEX_BADPAR for a null stream or
 * callback. Reads the storage only: searches may run beside it. */
QELSDK_API int phr_storage_export(PHR_STORAGE ctx, FILE *out, LEX_DATA_EXPORT data_export,
                                  void *ucontext);
QELSDK_API int phr_storage_export_ext(PHR_STORAGE ctx, LEX_DATA_EXPORT_EXT data_export_ext,
                                      void *ucontext);

/* ---- Import ------------------------------------------------------------------
 * Collects the phrases of a database being built and writes its phrase
 * index. Phrases come one at a time (phr_import_add) or as lines of text
 * ("word word ...,data": the data converted by the caller's callback). Four
 * worker threads run from phr_import_init until the dictionary is finished:
 * three external sorts, each fed through a pipe by the caller's thread
 * (phrases, start words, further words), and the dictionary thread, which
 * writes the phrase dictionary (a constant database: start words with the
 * value {0x30, 0, 0, 0, 0}, other phrase words with {0x20}). Every thread is
 * joined before phr_import_get_dic, phr_import_create_db or phr_import_close
 * returns. The index is written under a temporary name beside `fname_phi`
 * and renamed into place when complete.
 *
 * Words are separated by runs of blanks (space, TAB); a phrase is stored
 * with its words joined by single spaces, so phrases that differ only in
 * their blanks are the same phrase. A phrase given again is merged: the
 * first one's data is kept, with a warning.
 *
 * Thread-safety: one import is used by one thread at a time. */
typedef struct phr_import_t *PHR_IMPORT;

/* Opens an import writing `fname_phi` with the dictionary `fname_dic`;
 * temporary files go to `tmpdir` (null: "/tmp"). `sort_ntmp`: temporary
 * files of the sorts, 10 to 215 (else 24); `sort_memusage`: MiB for the sort
 * trees, 1 to 21 (else the default of 1024 nodes). Null (logged) on failure,
 * with nothing left behind. */
QELSDK_API PHR_IMPORT phr_import_init(const char *fname_phi, const char *fname_dic,
                                      const char *tmpdir, uint32_t sort_ntmp,
                                      uint32_t sort_memusage);
/* The files "phi" and "cdb" in the writable directory `dbdir`. */
QELSDK_API PHR_IMPORT phr_import_init_dir(const char *dbdir, const char *tmpdir,
                                          uint32_t sort_ntmp, uint32_t sort_memusage);
QELSDK_API int phr_import_set_callback(PHR_IMPORT ictx, LEX_DATA_IMPORT cb);
QELSDK_API int phr_import_set_ucontext(PHR_IMPORT ictx, void *ucontext);
/* Adds a phrase of 2 to 64 words (each at most 1024 bytes, the text at most
 * 4096 bytes, no comma, CR, LF or NUL) with its data (1 to 0x3fffffff bytes).
 * LEX_OK; LEX_API when not running; LEX_BADPAR for anything else refused;
 * LEX_FILE when a pipe or the data file cannot be written. */
QELSDK_API int phr_import_add(PHR_IMPORT ictx, const char *phrase, uint32_t len,
                              const void *data, uint32_t dsize);
/* Imports phrase lines from a text (at most 6145 bytes) or a stream (lines of
 * at most 65536 bytes; a longer line fails with LEX_FAIL). A line that is
 * not a phrase line ends the scan with LEX_OK. `lineno` numbers the first
 * line (0: go on counting / start at 1). Refused phrases and data are skipped
 * with a warning naming the line. */
QELSDK_API int phr_import_line(PHR_IMPORT ictx, const char *line, uint32_t size, int lineno);
QELSDK_API int phr_import_file(PHR_IMPORT ictx, FILE *infile, int lineno);
/* Ends the word input, waits for the dictionary and hands out its path
 * (owned by the import). 0, -1 when the dictionary thread failed, LEX_API
 * when not running, LEX_BADPAR without `path`. No phrase may be added
 * after. */
QELSDK_API int phr_import_get_dic(PHR_IMPORT ictx, const char **path);
/* Replaces the dictionary by `fname_dic` (readable and writable; it must hold
 * every phrase word with the values above); the import's own dictionary is
 * removed. */
QELSDK_API int phr_import_set_dic(PHR_IMPORT ictx, const char *fname_dic);
/* Writes the index: word trees in the order of their start words, entry
 * points recorded in the dictionary, then the data area and the header.
 * LEX_OK (also with no phrase: then no index remains and an existing one is
 * removed) or a negative code, the index file left as it was. Once. */
QELSDK_API int phr_import_create_db(PHR_IMPORT ictx);
/* Joins every thread, removes the temporary files and frees the import;
 * null is ignored. The index and dictionary files stay. */
QELSDK_API void phr_import_close(PHR_IMPORT ictx);

#ifdef __cplusplus
}
#endif

#endif /* PHRASE_H */
