/*
 * IP-range files (".ips"): a sorted table of non-overlapping IPv4 address
 * ranges, each pointing to one data record, mapped read-only and searched by
 * binary search.
 *
 * Major version 3 (big-endian): signature 0xFFFFCEAD, version, range count,
 * data size (16-byte header); 12-byte range records {first, last, offset};
 * then the data area: 4 zero bytes and the data records, each a size prefix
 * (1 to 4 bytes, see lexpack) and the data. Major version 2 (little-endian,
 * read only): range count, 8-byte range records {first, last}, then one
 * 4-byte datum per range.
 *
 * A file is checked against its size when it is opened: a header, range
 * table or data area that does not fit is refused. A data record found
 * damaged during a search fails that search only.
 *
 * Thread-safety: an open storage holds no mutable state; any number of
 * threads may search it at once. Opening and closing must not overlap with
 * searches on the same storage.
 */
#ifndef IPSTORAGE_H
#define IPSTORAGE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "lex_errors.h"
#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ip_storage_t *IP_STORAGE;

/* Opens and maps the file at `path`; null (logged) on any failure, with
 * nothing left open. Close with ip_storage_close. */
QELSDK_API IP_STORAGE ip_storage_init(const char *path);
/* Unmaps, closes and frees; null is ignored. Data pointers handed out by
 * searches become invalid. */
QELSDK_API void ip_storage_close(IP_STORAGE s);
/* 0x03010000, the version this library writes. */
QELSDK_API uint32_t ip_storage_version(void);
/* The file's version (0x02000000 for major version 2); 0xffffffff for null. */
QELSDK_API uint32_t ip_storage_db_version(IP_STORAGE s);
/* As ip_storage_search_ext without the range id. */
QELSDK_API int ip_storage_search(IP_STORAGE s, const char *addr, const void **data,
                                 uint32_t *dsize);
/* Looks up a dotted IPv4 address given as a NUL-terminated text (text after
 * the fourth number is ignored). 1 when a range holds it, 0 when none does;
 * LEX_API for a null storage; LEX_BADPAR (no message) for a null or
 * malformed address; LEX_FAIL for a damaged data record. Outputs are cleared
 * first; data and size are delivered only when both are given and point
 * into the mapping; the range id is the byte position of the range record
 * within the file. */
QELSDK_API int ip_storage_search_ext(IP_STORAGE s, const char *addr, const void **data,
                                     uint32_t *dsize, uint32_t *range_id);
/* The same for an address text of `len` bytes that need not be terminated. */
QELSDK_API int ip_storage_search_n(IP_STORAGE s, const char *addr, size_t len, const void **data,
                                   uint32_t *dsize, uint32_t *range_id);
/* Parses a dotted IPv4 address of `len` bytes into a host-order number
 * (a.b.c.d = a*2^24 + b*2^16 + c*2^8 + d): four decimal numbers of at least
 * one digit, each at most 255, separated by single dots; text after the
 * fourth is ignored. 0 on success, LEX_BADPAR otherwise. */
QELSDK_API int ip_storage_parse_addr(const char *addr, size_t len, uint32_t *ip);

/* ---- Export ----------------------------------------------------------------
 * Every range in file order. ip_storage_export writes one line
 * "first-last,text\n" per range (addresses dotted; a single address as a
 * range from itself to itself), the text made by `cb` in a 2048-byte buffer
 * (at most 2047 bytes used); ip_storage_export_ext hands the key
 * "first-last" and the data to `cb`. A callback failure skips that range
 * with a warning. LEX_OK; LEX_FAIL for a damaged data record (after the
 * lines before it) or a write failure; LEX_BADPAR without output or
 * callback; LEX_API without storage. The lines read back through
 * ip_import_line give the same address-to-data mapping. */
QELSDK_API int ip_storage_export(IP_STORAGE s, FILE *out, LEX_DATA_EXPORT cb, void *ctx);
QELSDK_API int ip_storage_export_ext(IP_STORAGE s, LEX_DATA_EXPORT_EXT cb, void *ctx);

/* ---- Writer ------------------------------------------------------------------
 * Builds an IP-range file of major version 3 from ranges with binary data
 * that arrive in any order and may overlap. Ranges are spooled to a private
 * temporary directory (one spool file per first address byte) while they
 * are added; ip_import_create_db resolves the overlaps one /8 at a time and
 * writes the file under a temporary name beside the target, renamed over the
 * target only when it is complete, so a failed build leaves an existing
 * file as it was. Overlapping ranges must carry identical data; a conflict
 * fails the build. Consecutive addresses with the same data record become one
 * range, also across /8 boundaries.
 *
 * Range text (ip_import_add): [blanks] a.b.c.d [blanks], then nothing (one
 * address), "-" [blanks] a.b.c.d [blanks] (last not below first), or "/"
 * or "\\" (optionally doubled) and a prefix length in C notation (0 to 32)
 * [blanks]. The first address is not rounded down: 10.1.2.3/8 covers
 * 10.1.2.3 to 10.255.255.255.
 *
 * Line text (ip_import_line, ip_import_file): per line, an address, then
 * optionally [blanks] "-" [blanks] address or "/" and 1 or 2 digits, then
 * "," and a data text (no "#", CR, LF, NUL; single commas between non-empty
 * items); "#" starts a comment; ",," ends a data text and a further ",text"
 * adds a second record for the same range. A line end ends the record. Empty
 * lines are skipped; a line that does not begin with an address ends the
 * scan with success. Invalid addresses or prefixes, wrong ranges, too long
 * data texts (over 2047 bytes) and conversion failures skip the record with
 * a warning naming the line.
 *
 * Thread-safety: one writer is used by one thread at a time. */
typedef struct ip_import_t *IP_IMPORT;

/* A writer for the file `fname_db`, spooling in a new directory inside
 * `tmpdir` (null: "/tmp"). Null (logged) on failure, nothing left behind. */
QELSDK_API IP_IMPORT ip_import_init(const char *fname_db, const char *tmpdir);
/* LEX_OK; LEX_API without writer; LEX_BADPAR without callback. */
QELSDK_API int ip_import_set_callback(IP_IMPORT ictx, LEX_DATA_IMPORT cb);
QELSDK_API int ip_import_set_ucontext(IP_IMPORT ictx, void *ucontext);
/* Spools one range with its data (1 to 0x3fffffff bytes). LEX_OK; LEX_API
 * without writer or after the build; LEX_BADPAR (no message) for a malformed
 * or empty range text, one over 1024 bytes, or no data; LEX_FILE / LEX_FAIL
 * when spooling fails. */
QELSDK_API int ip_import_add(IP_IMPORT ictx, const char *range, uint32_t len, const void *data,
                             uint32_t dsize);
/* Imports the lines of `text` (at most 2048 bytes). `lineno` numbers the
 * first line for warnings (0: go on counting). LEX_OK; LEX_API without writer
 * or callback (or after the build); LEX_BADPAR for no text, empty text or a
 * longer one; spooling errors stop the scan and are returned. */
QELSDK_API int ip_import_line(IP_IMPORT ictx, const char *text, uint32_t len, int lineno);
/* The same over a stream (lines up to 65536 bytes: a longer one fails with
 * LEX_FAIL); `lineno` 0 starts at 1. LEX_FILE on a read error. */
QELSDK_API int ip_import_file(IP_IMPORT ictx, FILE *in, int lineno);
/* Builds the file. LEX_OK (when nothing was added, no file remains: an
 * existing one is removed); otherwise an error code, with the target left
 * as it was. At most once per writer (LEX_API after). */
QELSDK_API int ip_import_create_db(IP_IMPORT ictx);
/* Removes the spool directory and frees the writer; null is ignored. */
QELSDK_API void ip_import_close(IP_IMPORT ictx);

#ifdef __cplusplus
}
#endif

#endif /* IPSTORAGE_H */
