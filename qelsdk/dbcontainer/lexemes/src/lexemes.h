/*
 * Lexeme databases: a trio of files built from one source text, opened
 * together and then only read.
 *   - the lexeme file (".cdb", a constant database): words and their data,
 *     and for phrase words their place in the phrase index;
 *   - the phrase index (".phi", see phrase.h);
 *   - the IP-range file (".ips", see ipstorage.h).
 *
 * Two layers:
 *   lex_storage_* / lex_search_*: a storage is one open trio; a search
 *     context is one reader's position in it (its own copy of the lexeme
 *     file handle and its own phrase search).
 *   lexemes_*: the container interface of the phrase scanners. Every look-up
 *     answers with the trust class (QELSDK_MSG_TRUST_CLASS) stored for the
 *     token, the phrase or the IP range that matched: for databases of major
 *     version 3 the SDK field of section (0, 0) of the entry's packed record
 *     (lexpack.h), for older ones the 4 stored bytes. A token present only as
 *     a phrase word answers {0xFF, 0xFF, 0xFF, 0xFF}. IP-address features
 *     (5, 84, 113: token types THEIP, THEIPDOMAIN, THEIPTEXT less 4096) are
 *     answered from the IP-range file, all others from the lexeme file and
 *     the phrase index. Results of lexemes_check_*: -1 error, 0 nothing
 *     matched, a positive count otherwise.
 *
 * Tokens are passed with their length and need not be terminated.
 *
 * Phrase matching. Feed every token of a text to lexemes_check_first_ext;
 * when it reports completed phrases (a count above 1 for a known token),
 * take them with lexemes_check_next_with_coherency until it returns 0 before
 * the next token. lexemes_check_alone and lexemes_check_alone_ext are lone
 * look-ups: they END every phrase in progress on their context. A scanner
 * that looks single words up in the middle of a text keeps a second context
 * for those look-ups, so that the phrase search of the token stream goes on.
 *
 * Thread-safety: a storage (container) is immutable after opening and is
 * shared read-only by any number of threads without locks; each search
 * context belongs to one thread at a time. Close every search context
 * before closing its storage.
 */
#ifndef LEXEMES_H
#define LEXEMES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "ipstorage.h"
#include "lex_errors.h"
#include "lexpack.h"
#include "phrase.h"
#include "qelsdk_export.h"
#include "qelsdk_tokens.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lex_storage_t *LEX_STORAGE;
typedef struct lex_search_t *LEX_SEARCH;

typedef struct lex_info_t {
  phr_info_t phr_info;
} lex_info_t;

/* ---- Versions and names ------------------------------------------------- */

/* 0x03010000, the version these libraries write. */
QELSDK_API uint32_t lex_version(void);
/* The revision, 18239. */
QELSDK_API uint32_t lex_rev(void);
/* The storage's version; 0xFFFFFFFF for null. */
QELSDK_API uint32_t lex_db_version(LEX_STORAGE s);
/* No text is kept for the codes: always null. */
QELSDK_API const char *lex_strerr(int code);
/* "LEXEME", "IP", "PHRASE", "ALL" for 1, 2, 4, 0xFFFFFFFF; null otherwise. */
QELSDK_API const char *lex_type_to_str(LEX_TYPE type);
/* The inverse (exact, case-sensitive); LEX_NONE for other text or null. */
QELSDK_API LEX_TYPE lex_str_to_type(const char *text);

/* ---- Storage ------------------------------------------------------------- */

/* Opens a trio; any path may be null, but a phrase index needs the lexeme
 * file (it names its words by their records there). Missing, unreadable or
 * empty files are simply absent; a file that is present but does not agree
 * with its own header, or whose major version differs from the others', is
 * refused. Null (logged) on failure, with nothing left open. */
QELSDK_API LEX_STORAGE lex_storage_init(const char *lex_path, const char *phi_path,
                                        const char *ips_path);
/* Opens "<name>.cdb", "<name>.phi", "<name>.ips" in `dir`, or "cdb", "phi",
 * "ips" when `name` is null. */
QELSDK_API LEX_STORAGE lex_storage_init_dir(const char *dir, const char *name);
/* Closes the three files and frees the storage; null is ignored. */
QELSDK_API void lex_storage_close(LEX_STORAGE s);
/* Locks / unlocks the mapped lexeme file in memory; the system call's
 * result (0, or -1 with errno; EINVAL without storage or lexeme file). */
QELSDK_API int lex_storage_mlock(LEX_STORAGE s);
QELSDK_API int lex_storage_munlock(LEX_STORAGE s);
/* Clears `info` and fills it from the phrase index when there is one.
 * LEX_API without storage, LEX_BADPAR without info. */
QELSDK_API int lex_info(LEX_STORAGE s, lex_info_t *info);
/* The coherency frame of a version-2 phrase index (see phrase.h); LEX_API
 * without storage or phrase index. Set before creating search contexts. */
QELSDK_API int lex_set_chr_frame(LEX_STORAGE s, uint32_t frame_length);

/* ---- Search -------------------------------------------------------------- */

/* A new search context on `s`; null for null or no memory. */
QELSDK_API LEX_SEARCH lex_search_init(LEX_STORAGE s);
/* Frees the context; null is ignored. */
QELSDK_API void lex_search_close(LEX_SEARCH s);
/* Drops every phrase in progress and every pending result. */
QELSDK_API void lex_search_restart(LEX_SEARCH s);
/* The phrase search's options (PHRS_*); LEX_API / 0 without phrase index. */
QELSDK_API int lex_search_setopt(LEX_SEARCH s, uint32_t options);
QELSDK_API uint32_t lex_search_getopt(LEX_SEARCH s);
/* A lone look-up; ends any phrase in progress. Type LEX_IP with an IP-range
 * file: the address `word` (1 with the range id and data); otherwise the
 * lexeme file (1 for a lexeme, with its record offset as id and its data; 0
 * for a phrase word only or an unknown word). LEX_API without context;
 * LEX_BADPAR for type 0, a type with the LEX_PHRASE bit or an empty word;
 * other negative codes on errors. Data points into the mapping. */
QELSDK_API int lex_search_alone(LEX_SEARCH s, LEX_TYPE type, const char *word, uint32_t length,
                                uint32_t *id, const void **data, uint32_t *dsize);
/* The next word of a text: continues the phrases in progress and starts new
 * ones. Returns the phrases it completed, plus 1 when the word is in the
 * lexeme file (then its id, and its data for a lexeme), or a negative code.
 * Type LEX_IP: as lex_search_alone with LEX_IP (the phrase search restarts).
 * Take completed phrases with lex_search_next before the next word. */
QELSDK_API int lex_search_first(LEX_SEARCH s, LEX_TYPE type, const char *word, uint32_t length,
                                uint32_t *id, const void **data, uint32_t *dsize);
/* The next completed phrase: the results pending including this one (0 when
 * none or without phrase index), or a negative code. Every output may be
 * null; arrays stay valid until the next word or restart. */
QELSDK_API int lex_search_next(LEX_SEARCH s, uint32_t *phrase_id, const void **data,
                               uint32_t *dsize, const uint32_t **coherency,
                               uint32_t *coherency_len, const uint32_t **lex_coherency,
                               uint32_t *lex_coherency_len, const uint32_t **words,
                               uint32_t *word_count);
/* Whether the whole text is one stored phrase: positive with its id and
 * data, 0 when not (also without phrase index), negative on error. */
QELSDK_API int lex_search_phrase(LEX_SEARCH s, const char *text, uint32_t length,
                                 uint32_t *phrase_id, const void **data, uint32_t *dsize);

/* ---- Container interface of the phrase scanners --------------------------- */

typedef struct lex_storage_t t_lex_container;
typedef struct t_lex_context t_lex_context;

/* Opens the trio `cdb_name`, `ips_name`, `phi_name` in `dir`. When any name
 * is null or empty the default names "cdb", "phi", "ips" are used; when the
 * three are pairwise different they name the files; when two or more are
 * equal, ".cdb", ".ips" and ".phi" are appended to the respective name.
 * `cache` is accepted and not used. Null on failure (also when a path does
 * not fit in 4096 bytes). */
QELSDK_API t_lex_container *lexemes_init_by_passed_names(const char *dir, int cache,
                                                         const char *cdb_name,
                                                         const char *ips_name,
                                                         const char *phi_name);
/* The default names in `dir`. */
QELSDK_API t_lex_container *lexemes_init(const char *dir, int cache);
/* "<name>.cdb", "<name>.ips", "<name>.phi" in `dir`. */
QELSDK_API t_lex_container *lexemes_init_by_name(const char *dir, int cache, const char *name);
/* Closes the container; null is ignored. */
QELSDK_API void lexemes_deinit(t_lex_container *c);
/* Coherency frame of a version-2 container: 0, or -1 when it cannot be set
 * (no phrase index); 0 for null. Set before creating contexts. */
QELSDK_API int lexemes_set_container_coherency_frame(t_lex_container *c, int frame);

/* A context for one scanner; null for null or no memory. */
QELSDK_API t_lex_context *lexemes_init_search(t_lex_container *c);
/* Frees the context; null is ignored. */
QELSDK_API void lexemes_deinit_search(t_lex_context *x);
/* Forgets every open phrase; null is ignored. */
QELSDK_API void lexemes_restart_search(t_lex_context *x);
/* Phrase search options (PHRS_*): 0 or -1. */
QELSDK_API int lexemes_search_setopt(t_lex_context *x, uint32_t options);

/* A lone look-up of a token of `feature` (low 8 bits count): 1 with its
 * trust class (and unique id: record offset or IP range id), 0 when nothing
 * matched, -1 on error or invalid arguments. Ends any open phrase. */
QELSDK_API int lexemes_check_alone_ext(t_lex_context *x, int feature, const char *token,
                                       int length, QELSDK_MSG_TRUST_CLASS *trust, int *unique_id);
QELSDK_API int lexemes_check_alone(t_lex_context *x, int feature, const char *token, int length,
                                   QELSDK_MSG_TRUST_CLASS *trust);
/* The next token of a text: the phrases it completes, plus 1 when the token
 * is itself known (its trust class and record offset go out); 0 when nothing
 * matched; -1 on error. `word_count` is cleared and never set. */
QELSDK_API int lexemes_check_first_ext(t_lex_context *x, int feature, const char *token,
                                       int length, QELSDK_MSG_TRUST_CLASS *trust, int *unique_id,
                                       int *word_count);
QELSDK_API int lexemes_check_first(t_lex_context *x, int feature, const char *token, int length,
                                   QELSDK_MSG_TRUST_CLASS *trust);
/* The next completed phrase with a trust class, shortest first: the count
 * of phrases still to report including this one (1 for the last), 0 when
 * none is left, -1 on error. Phrases whose data carry no trust class are
 * passed over. Arrays stay valid until the next token or restart. */
QELSDK_API int lexemes_check_next_with_coherency(t_lex_context *x, QELSDK_MSG_TRUST_CLASS *trust,
                                                 int *unique_id, int *word_count,
                                                 int *coherency_count, const uint32_t **coherency,
                                                 int *lex_coherency_count,
                                                 const uint32_t **lex_coherency);
QELSDK_API int lexemes_check_next_ext(t_lex_context *x, QELSDK_MSG_TRUST_CLASS *trust,
                                      int *unique_id, int *word_count);
QELSDK_API int lexemes_check_next(t_lex_context *x, QELSDK_MSG_TRUST_CLASS *trust);
/* Whether the whole text is one stored phrase with a trust class: positive,
 * 0, or -1. */
QELSDK_API int lexemes_check_phrase(t_lex_context *x, const char *phrase, int length,
                                    QELSDK_MSG_TRUST_CLASS *trust);

/* ---- Building a database from text ------------------------------------------
 * One source text (or records added one by one) becomes a trio: the lexeme
 * file, the phrase index and the IP-range file. Each line of the text is
 *   IP range: a.b.c.d [[blanks] "-" [blanks] a.b.c.d | "/" 1-2 digits] [blanks] "," data
 *   phrase:   word (blanks word)+ [blanks] "," data
 *   lexeme:   word [blanks] "," data
 *   or empty (LF or CR LF);
 * leading blanks (space, TAB) are allowed and kept; a word is one or more
 * bytes other than blank, comma, CR, LF and NUL; the data runs to a doubled
 * comma, a comma at the line end, a CR or the line end, and the rest of the
 * line is passed over. Any other line ends the text with success, unread.
 * Lines are at most 65536 bytes: a longer one fails the import (LEX_FAIL).
 *
 * Every data text goes through one conversion callback. Lines whose key,
 * phrase or data is too long, whose address or prefix is invalid, or whose
 * conversion fails are skipped with a warning naming the line; a duplicate
 * lexeme (under LEXI_CDB_UNIQUE_CTRL), a storage failure or a failure of the
 * phrase or IP-range import stops the import with its code. A phrase given
 * twice is merged (the first data kept).
 *
 * lex_import_create_db writes the three files under temporary names beside
 * their targets and renames the finished set into place; a failed build
 * leaves the old files as they were. A part without entries leaves no file
 * (an old one is removed with the new set).
 *
 * Threads: the phrase import runs four worker threads from lex_import_init
 * on, and the build runs the IP-range build on a thread of its own; all are
 * joined before lex_import_create_db or lex_import_close returns. One
 * import context is used by one thread at a time. */
typedef struct lex_import_t *LEX_IMPORT;

/* Option: a lexeme already stored is refused (the default). */
#define LEXI_CDB_UNIQUE_CTRL 1u

/* Opens an import for the three files; temporary files go to `tmpdir`
 * (null: "/tmp"). `sort_ntmp` and `sort_memusage` tune the phrase sorts (0:
 * defaults; see phr_import_init). Null (logged) on failure. */
QELSDK_API LEX_IMPORT lex_import_init(const char *fname_cdb, const char *fname_phi,
                                      const char *fname_ips, const char *tmpdir,
                                      uint32_t sort_ntmp, uint32_t sort_memusage);
/* "<name>.cdb", ".phi", ".ips" in the writable directory `dbdir` (or "cdb",
 * "phi", "ips" without a name). */
QELSDK_API LEX_IMPORT lex_import_init_dir(const char *dbdir, const char *name,
                                          const char *tmpdir, uint32_t sort_ntmp,
                                          uint32_t sort_memusage);
QELSDK_API int lex_import_setopt(LEX_IMPORT ictx, uint32_t options);
QELSDK_API uint32_t lex_import_getopt(LEX_IMPORT ictx);
/* The conversion callback of every data text (set before importing text)
 * and its context. LEX_API without context; LEX_BADPAR without callback. */
QELSDK_API int lex_import_set_callback(LEX_IMPORT ictx, LEX_DATA_IMPORT cb);
QELSDK_API int lex_import_set_ucontext(LEX_IMPORT ictx, void *ucontext);
/* Imports a text stream / a text in memory (at most 6145 bytes, else
 * LEX_FAIL). `lineno` numbers the first line (0: 1 for a stream, go on
 * counting for a text). 0 or the code that stopped the import. */
QELSDK_API int lex_import_file(LEX_IMPORT ictx, FILE *in, int lineno);
QELSDK_API int lex_import_line(LEX_IMPORT ictx, const char *text, uint32_t len, int lineno);
/* Adds one record with converted data; `type` is a mask of LEX_IP,
 * LEX_PHRASE and LEX_LEXEME tried in that order. */
QELSDK_API int lex_import_add(LEX_IMPORT ictx, LEX_TYPE type, const char *key, uint32_t klen,
                              const void *data, uint32_t dsize);
/* Builds the trio, once. 0 or a negative code (LEX_API when already built). */
QELSDK_API int lex_import_create_db(LEX_IMPORT ictx);
/* Ends the import, built or not; temporary files are removed. Null is
 * ignored. */
QELSDK_API void lex_import_close(LEX_IMPORT ictx);

/* The standard conversion: a trust class in text ("NAME,%02X,%02X,%02X",
 * leading blanks skipped) stored as the packed SDK field of section (0, 0).
 * `ctx` is a packer (lexpk_packer_init). 0, or -1 (with *written the size
 * needed when only the room was too small). */
QELSDK_API int import_trust_class(const char *text, uint32_t len, unsigned char *out,
                                  uint32_t osize, uint32_t *written, void *ctx);

/* Builds "<name>.cdb", ".phi" and ".ips" in `dbdir` (or "cdb", "phi", "ips"
 * without a name) from the source text at `src_path` / the stream / the
 * standard input, with import_trust_class as the conversion. 0 or -1 (the
 * cause is logged); on -1 the old files are as they were. */
QELSDK_API int lexemes_create_database(const char *src_path, const char *dbdir, const char *name,
                                       const char *tmpdir, uint32_t sort_ntmp,
                                       uint32_t sort_memusage);
QELSDK_API int lexemes_create_database_fp(FILE *src, const char *dbdir, const char *name,
                                          const char *tmpdir, uint32_t sort_ntmp,
                                          uint32_t sort_memusage);
QELSDK_API int lexemes_create_database_stdin(const char *dbdir, const char *name,
                                             const char *tmpdir, uint32_t sort_ntmp,
                                             uint32_t sort_memusage);

/* ---- Export -----------------------------------------------------------------
 * Every entry of an open storage, in this order: lexemes (LEX_LEXEME: the
 * lexeme file's records with data of their own, in file order), phrases
 * (LEX_PHRASE: phr_storage_export), IP ranges (LEX_IP: ip_storage_export);
 * `type` is a mask of the kinds wanted. Export reads the storage only and may
 * run beside searches on it.
 *
 * lex_export writes "key,text\n" per entry to `out`, the text made by
 * `data_export` in a 2048-byte buffer; lex_export_ext hands every entry's key
 * (not terminated) and stored data to `data_export_ext`. A callback failure
 * skips that entry with a warning. A record that does not decode, damage in
 * the phrase index or the IP-range file, or a failed write ends the export
 * with its code; lines written before stay in the stream. LEX_OK; LEX_API
 * without storage; LEX_BADPAR without stream or callback. */
QELSDK_API int lex_export(LEX_STORAGE s, FILE *out, LEX_TYPE type, LEX_DATA_EXPORT data_export,
                          void *ucontext);
QELSDK_API int lex_export_ext(LEX_STORAGE s, LEX_TYPE type, LEX_DATA_EXPORT_EXT data_export_ext,
                              void *ucontext);

/* Writes the database "cdb", "phi", "ips" in `dbdir` as the source text that
 * lexemes_create_database reads: one line "key,NAME,CC,PP,RR" per entry that
 * carries a trust class (for major version 3 the SDK field of section (0, 0);
 * entries without one are left out without a message). Keys that the source
 * text cannot carry as the same entry (a lexeme with a blank, any key with a
 * comma, CR, LF or NUL) are skipped with a warning. 0, or -1 when the
 * database cannot be opened or the export fails (the cause is logged). */
QELSDK_API int lexemes_export(const char *dbdir, LEX_TYPE type, FILE *out);
/* The same for "<name>.cdb", ".phi", ".ips" (default names when `name` is
 * null) into the file `out_path`, written under a temporary name beside it
 * and renamed over it only when complete: a failed export leaves no partial
 * file and an earlier one as it was. LEX_OK or the code of the failure
 * (LEX_FILE also when the database cannot be opened). */
QELSDK_API int lexemes_export_file(const char *dbdir, const char *name, LEX_TYPE type,
                                   const char *out_path);

#ifdef __cplusplus
}
#endif

#endif /* LEXEMES_H */
