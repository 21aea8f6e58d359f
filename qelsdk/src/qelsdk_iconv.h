/*
 * Character-set converters of the token scanner: charset names normalised
 * and checked against the handle's charset policy, and converters to UTF-8
 * pooled per handle.
 *
 * Converters are costly to open, so each handle keeps idle ones per charset
 * in `iconv_hash` (a ranked hash table of mp_iconv entries, guarded by
 * `iconv_hash_mutex`; both in the handle, created by qelsdk_prepare),
 * and each decoder keeps its last converter in a one-slot cache of its own so that consecutive parts in one charset take no
 * mutex at all.
 *
 * Thread safety: the pool is safe for concurrent use by all scanners of a
 * handle; every look-up, insertion, rank change and idle-list change happens
 * under iconv_hash_mutex. Opening, closing and converting happen outside it.
 * An mp_iconv_scan record (and the converter it holds) is used by one thread
 * at a time: the holder of its decoder's scanner.
 */
#ifndef QELSDK_ICONV_H
#define QELSDK_ICONV_H

#include <stddef.h>
#include <stdint.h>

#include "qelsdk_export.h"
#include "stat_hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_sdk;
struct mp_iconv_item; /* one open converter (charset -> UTF-8), pooled per handle */

/* Room for a charset name with its NUL; names may have 63 characters. */
#define QELSDK_ICONV_CHARSET_SIZE 64

/* A decoder's view of one converter. It holds a converter when both `h` and
 * `current` are set. Zero-filled means: no name, no converter. */
typedef struct mp_iconv_scan {
  char charset[QELSDK_ICONV_CHARSET_SIZE]; /* normalised name; empty when none */
  PSTAT_HASHITEM h;                        /* iconv_hash item the converter belongs to */
  struct mp_iconv_item *current;           /* converter in use, or null */
} mp_iconv_scan;

/*
 * Normalises `incharset` into ret_iconv->charset and, where conversion
 * applies, gives it a converter to UTF-8: from `cached_iconv` (a decoder's
 * one-slot cache; may be null) when that holds one for the same name, else
 * from the handle's pool, else a newly opened one.
 * Returns:
 *   0                       filled; without a converter the text is copied
 *                           unchanged (UTF-8, or no converter available)
 *   QELSDK_EDEC_NO_INPUT    null or empty name (ret_iconv zeroed)
 *   QELSDK_EDEC_INVCHARSET  refused by the charset policy, or no converter
 *                           can be opened for it (name emptied)
 *   QELSDK_EDEC_INTERNAL    the policy check failed or the mutex could not
 *                           be taken
 *   QELSDK_EDEC_INVPARAM    null handle or ret_iconv, or a name longer than
 *                           63 characters
 * A converter that ret_iconv still holds is given back first (as by
 * qelsdk_iconv_unlock_utf8 with cached_iconv), whatever the result.
 * A converter obtained here is given back with qelsdk_iconv_unlock_utf8.
 */
QELSDK_API int qelsdk_iconv_lock_utf8(struct qel_sdk *qelsdk, const char *incharset,
                                      mp_iconv_scan *cached_iconv, mp_iconv_scan *ret_iconv);

/*
 * Gives back the converter `iscan` holds (nothing when it holds none), with
 * its shift state reset. With a cache slot the converter moves into the slot
 * and the slot's previous converter, if any, returns to the pool; without a
 * slot it returns to the pool. Afterwards `iscan` holds no converter; its
 * name is kept. A null handle or iscan is ignored.
 */
QELSDK_API void qelsdk_iconv_unlock_utf8(struct qel_sdk *qelsdk, mp_iconv_scan *iscan,
                                         mp_iconv_scan *cached_iconv);

/*
 * Converts `inlen` bytes of `in` to UTF-8 into `out` (room `outlen` bytes)
 * through the converter of `cd`; copies when `cd` is null or holds none.
 * A byte sequence invalid in the source charset becomes one space and
 * conversion goes on with the next byte. `read` and `written` (each may be
 * null) receive the bytes consumed and produced.
 * Returns:
 *   0                       all input consumed with output room to spare
 *   QELSDK_EDEC_NO_OUTPUT   output full (also: a copy that exactly fills it)
 *   QELSDK_EDEC_NO_INPUT    no input, or the input ends inside a multi-byte
 *                           sequence (those bytes stay unread for the next
 *                           call)
 *   QELSDK_EDEC_EXTERNAL    the converter failed otherwise
 *   QELSDK_EDEC_INVPARAM    null `in` or `out` with a non-zero length
 */
QELSDK_API int qelsdk_iconv_decode(mp_iconv_scan *cd, const char *in, size_t inlen, char *out,
                                   size_t outlen, size_t *read, size_t *written);

/*
 * Non-zero when `cd` holds a converter that its callers hand text only up
 * to a byte that ends every shift run (a line end; for HTML text also a
 * blank), keeping the rest for the next call, unless the text ends there.
 * glibc's UTF-7 converter finds a broken Base64 run at a place that depends
 * on how much of the run one call gives it, so the same text converts
 * differently when it comes in other pieces; cut after such a byte, it
 * converts the same however the message was cut.
 *
 * The converter library ignores punctuation and case in the names it opens
 * ("#utf-7", "utf7" and "UTF-7-IMAP" all open a UTF-7 converter), so the
 * name is compared by its letters and digits alone.
 */
int qelsdk_iconv_converts_whole_lines(const mp_iconv_scan *cd);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_ICONV_H */
