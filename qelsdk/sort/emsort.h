/*
 * External merge sort of record streams that need not fit in memory.
 *
 * Replacement selection over a tournament tree of losers forms ascending
 * runs; the runs are spread over temporary files in a Fibonacci
 * distribution (with dummy runs), and a polyphase merge joins them into one
 * sorted stream. Records are opaque: callbacks read, write, compare and
 * copy them. By default a record is one text line (ended by LF, at most
 * `recsize` - 1 bytes with its LF, no NUL byte) compared bytewise with the
 * line end as its terminator, which is the order of `LC_ALL=C sort`.
 *
 * Temporary files are created in a directory (the current one for
 * emsort_open) and unlinked at once: they live only through their open
 * descriptors, are never reopened by name and disappear when the sort is
 * closed or the process ends. Disk use is bounded by the data sorted; memory
 * is fixed at open: (nNodes + nFiles + 1) record buffers of `recsize` bytes.
 *
 * Thread-safety: one descriptor is used by one thread at a time; separate
 * descriptors may run in parallel threads.
 */
#ifndef EMSORT_H
#define EMSORT_H

#include <stdio.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads one record into `rec` (a buffer of the sort's record size) from
 * `fp`. 1 when a record was read; 0 when none was (the end test then tells
 * the end of input from a failure); negative on a failure such as a record
 * longer than the buffer (the sort then fails). */
typedef int (*EMSORT_FREAD)(void *userptr, void *rec, FILE *fp);
/* Writes one record; 1 on success. */
typedef int (*EMSORT_FWRITE)(void *userptr, const void *rec, FILE *fp);
/* Non-zero when the read that returned 0 met the end of the input. */
typedef int (*EMSORT_FEOF)(void *userptr, FILE *fp);
/* Negative, 0 or positive. */
typedef int (*EMSORT_COMPARE_FUNC)(const void *a, const void *b);
/* Copies a record into a buffer of the record size. */
typedef void (*EMSORT_COPY_FUNC)(void *dst, const void *src);

typedef struct t_ExtSortDesc t_ExtSortDesc;

/* Prepares a sort; null when memory or a temporary file cannot be had
 * (errno set). `ifName`: file to sort, or null to read through the source
 * reader with a null stream (the reader then reads from `userptr`).
 * `ofName`: file that receives the result, or null to keep it in a
 * temporary stream (emsort_getOutStream, emsort_readFirst/readNext).
 * `nFiles` below 3 becomes 3; `nNodes` below 2 becomes 2; `recsize` of 0 or
 * less becomes 4096. Null callbacks take the line defaults described above
 * (the source reader and the temporary-file reader share the default).
 * An existing file named `ofName` is never touched by a failed open or a
 * failed sort. Close with emsort_close. */
QELSDK_API t_ExtSortDesc *emsort_open(const char *ifName, const char *ofName, int nFiles,
                                      int nNodes, int recsize, void *userptr,
                                      EMSORT_FREAD srcreadfunc, EMSORT_FEOF srceoffunc,
                                      EMSORT_COMPARE_FUNC cmpfunc, EMSORT_COPY_FUNC copyfunc,
                                      EMSORT_FREAD readfunc, EMSORT_FWRITE writefunc);
/* The same with the temporary files in `tmpdir` (null: the current
 * directory). */
QELSDK_API t_ExtSortDesc *emsort_open_dir(const char *tmpdir, const char *ifName,
                                          const char *ofName, int nFiles, int nNodes,
                                          int recsize, void *userptr, EMSORT_FREAD srcreadfunc,
                                          EMSORT_FEOF srceoffunc, EMSORT_COMPARE_FUNC cmpfunc,
                                          EMSORT_COPY_FUNC copyfunc, EMSORT_FREAD readfunc,
                                          EMSORT_FWRITE writefunc);

/* Makes and opens a unique file from `templ` (its trailing X characters are
 * replaced in place); with `is_temp` non-zero the name is removed at once.
 * The descriptor, or -1 (errno set). */
QELSDK_API int emsort_mkstemp(char *templ, int is_temp);

/* Reads the whole source and sorts it, in the calling thread. 0, or -1 with
 * the cause in emsort_errno. Runs once per descriptor (a second call is -1
 * with EINVAL). */
QELSDK_API int emsort_process(t_ExtSortDesc *s);
/* errno of the failure that ended emsort_process; 0 when none. */
QELSDK_API int emsort_errno(const t_ExtSortDesc *s);
/* The rewound stream of sorted records (no output name, after a successful
 * emsort_process); null otherwise. Owned by the sort. */
QELSDK_API FILE *emsort_getOutStream(t_ExtSortDesc *s);
/* Rewinds the result and reads its first record into `buf` (a buffer of
 * the record size): 1, or 0 when the result is empty or unavailable. */
QELSDK_API int emsort_readFirst(t_ExtSortDesc *s, void *buf);
/* The next record into `buf`: 1, or 0 at the end (negative on a read
 * failure). With `uniq` non-zero, records equal to the previous one are
 * skipped. */
QELSDK_API int emsort_readNext(t_ExtSortDesc *s, void *buf, int uniq);
/* The default order of text records: bytewise, the LF that ends a line
 * counting as its end (so "ab\n" < "ab\t\n"). Both NUL-terminated. */
QELSDK_API int emsort_linecmp(const void *a, const void *b);
/* Closes every stream and frees the descriptor; null is ignored. */
QELSDK_API void emsort_close(t_ExtSortDesc *s);

#ifdef __cplusplus
}
#endif

#endif /* EMSORT_H */
