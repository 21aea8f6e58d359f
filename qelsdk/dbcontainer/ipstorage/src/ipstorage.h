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

#ifdef __cplusplus
}
#endif

#endif /* IPSTORAGE_H */
