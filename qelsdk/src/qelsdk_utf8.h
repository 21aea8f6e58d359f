/*
 * UTF-8 helpers, the character-set list of a library handle, telephone
 * country-code recognition and calendar-time conversion of the token scanner.
 *
 * Lower-casing follows the Unicode 5.0.0 character database: only uppercase
 * (Lu) and titlecase (Lt) letters change.
 *
 * Thread safety: every function is reentrant and safe for concurrent use,
 * except the character-set list functions, which change the handle without a
 * lock: set the list up before messages are scanned and leave it unchanged
 * while they are (lookups take no lock either).
 */
#ifndef QELSDK_UTF8_H
#define QELSDK_UTF8_H

#include <time.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_sdk;

/* Value returned by qelsdk_utf8_get_char for a sequence that does not decode. */
#define QELSDK_UTF8_INVALID 0xFFFFFFFFu

/* Length of the sequence each lead byte starts: 1 for 0x00..0xBF (stray
 * continuation bytes included) and 0xFE/0xFF, 2 for 0xC0..0xDF, 3 for
 * 0xE0..0xEF, 4 for 0xF0..0xF7, 5 for 0xF8..0xFB, 6 for 0xFC/0xFD. */
QELSDK_API extern const unsigned char utf8_skip_data[256];

/* p advanced by the length utf8_skip_data gives for the byte at p; no
 * validation. REQUIRES: p is not null. */
QELSDK_API char *qelsdk_utf8_next_char(const char *p);

/* Code point of the sequence at p, or QELSDK_UTF8_INVALID for a bad lead byte
 * or a byte that is not a continuation byte (a NUL included, so decoding never
 * reads past a terminator). Overlong forms, surrogates and 5- and 6-byte forms
 * are decoded as they stand. REQUIRES: p is not null. */
QELSDK_API unsigned int qelsdk_utf8_get_char(const char *p);

/* Simple lowercase form of c: the mapping of an uppercase letter, the
 * lowercase form of a titlecase letter, otherwise c unchanged. */
QELSDK_API unsigned int qelsdk_uchar_tolower(unsigned int c);

/* UTF-8 length of c (1 to 4). The bytes are written to outbuf only when
 * outbuf is not null and the length is less than outlen. Values above
 * U+10FFFF are encoded as U+FFFD (3 bytes). No terminator is written. */
QELSDK_API int qelsdk_uchar_to_utf8(unsigned int c, char *outbuf, int outlen);

/* Number of sequences before the terminating NUL; a final sequence cut short
 * by the NUL counts as one. 0 for null. */
QELSDK_API int qelsdk_utf8_length(const char *s);

/* New NUL-terminated string of the first len1 sequences of s1 followed by the
 * first len2 sequences of s2; copying also stops at a NUL. A null s1 (or s2)
 * counts as empty. Returns null when memory runs out. Owner: caller, free(). */
QELSDK_API char *qelsdk_utf8_cat(const char *s1, int len1, const char *s2, int len2);

/* New NUL-terminated copy of p with every code point replaced by its
 * qelsdk_uchar_tolower form; null for a null p or when memory runs out.
 * Owner: caller, free(). */
QELSDK_API char *qelsdk_utf8_tolower(const char *p);

/* Byte comparison: 1 when len1 != len2; otherwise -1, 0 or 1 as the first
 * differing byte (unsigned) of s1 is smaller, none differs, or it is greater. */
QELSDK_API int qelsdk_utf8_cmp(const char *s1, int len1, const char *s2, int len2);

/* Lower-cases at most max_len bytes of str (stopping early at a NUL) into
 * out_buffer, which has room for out_length bytes. Uses full lowercase
 * mappings (U+0130 becomes "i" U+0307) and the final-sigma rule (capital sigma
 * becomes final sigma unless a letter follows). Undecodable sequences are
 * copied unchanged; a bad lead byte or a truncated final sequence copies the
 * rest of the input unchanged, as much as fits, and ends. A character is
 * written only when its bytes are fewer than the room left; the first that
 * does not fit ends the output. Writes no terminator.
 * Returns the bytes written, or, when out_buffer is null, the length of the
 * whole lower-cased text. Callers pass a 1024-byte buffer with out_length
 * 1023 and put a NUL at the returned index. */
QELSDK_API int qelsdk_utf8_strdown(const char *str, unsigned max_len, char *out_buffer,
                                   int out_length);

/* ---- Character-set list of a handle ------------------------------------ */
/* The handle keeps one list of upper-case character-set names, either an
 * allowed list (charset_action 0) or a denied list (1); -1 means no list. */

/* Builds the list from a comma-separated text; each item, taken exactly as it
 * stands between commas, is stored with a..z turned into A..Z.
 * Returns QELSDK_OK; QELSDK_FAIL when a non-empty list exists, the other kind
 * of list is set, or the table cannot be created; QELSDK_INVPARAM for a null
 * handle or list. */
int qelsdk_create_allowed_charset_list(struct qel_sdk *qel, const char *list);
int qelsdk_create_denied_charset_list(struct qel_sdk *qel, const char *list);

/* Removes all names, frees the table and sets charset_action to -1.
 * QELSDK_OK, or QELSDK_FAIL when the names cannot be walked (they stay). */
int qelsdk_destroy_charset_list(struct qel_sdk *qel);

/* Removes all names but keeps the empty table; charset_action becomes -1.
 * QELSDK_OK, or QELSDK_FAIL when the names cannot be walked (they stay). */
int qelsdk_clean_charset_list(struct qel_sdk *qel);

/* QELSDK_PASS when name (already upper-cased; no case folding here) is listed,
 * QELSDK_OK when it is not, QELSDK_FAIL when the handle has no table,
 * QELSDK_INVPARAM for a null name or handle. */
int qelsdk_check_charset(struct qel_sdk *qel, const char *name);

/* Hash and equality of the list's table (elements are NUL-terminated names). */
unsigned int charset_hash(void *name);
int charset_equal(void *a, void *b);

/* ---- Telephone country codes ------------------------------------------- */

#define PHONE_CC_MAX 128

typedef struct phone_range_for_country {
  char cc[PHONE_CC_MAX]; /* the country code found, NUL-terminated */
  int min;               /* least digits of the national number */
  int max;               /* greatest digits of the national number */
} phone_range_for_country;

/* Tries the leading 1, 2, ... cc_len characters of cc against the phone-code
 * list; the first (shortest) listed prefix fills buf and buf is returned.
 * Returns null when none is listed, and, after logging a consistency check,
 * for a null cc or buf or a cc_len outside 1..PHONE_CC_MAX-1. Copying stops at
 * a NUL in cc. */
phone_range_for_country *check_phone_cc(const char *cc, int cc_len, phone_range_for_country *buf);

/* ---- Calendar time ------------------------------------------------------ */

/* Normalises tm in place, taken as UTC (seconds, minutes, hours, days and
 * months out of range carry into or borrow from the next unit; leap years
 * counted), sets tm_wday and tm_yday, and returns the seconds since
 * 1970-01-01 00:00:00 UTC. Returns -1 for years before 1970 (fields
 * normalised, tm_wday and tm_yday untouched) and for moments after
 * 2038-01-19 03:14:07 UTC, the last one a signed 32-bit count holds, whatever
 * the width of time_t. tm_isdst is neither read nor written. */
int qelsdk_mktime(struct tm *tm);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_UTF8_H */
