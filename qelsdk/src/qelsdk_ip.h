/*
 * IP address text forms of the token scanner and the sender address of a
 * message.
 *
 * The scanner turns every IP address it meets into binary form and back into
 * one canonical text, so that one address always yields one token:
 *   - IPv4: the four bytes in decimal, joined by "." ("1.2.3.4");
 *   - IPv6: eight groups of exactly four lower-case hexadecimal digits joined
 *     by ":", the first run of zero groups (even a single one) written as
 *     "::" ("2001:0db8::0001"); an IPv4-mapped address (::ffff:a.b.c.d) is
 *     written as its IPv4 text.
 *
 * The parsers and printers are pure functions: safe for concurrent use, they
 * never log and report failure with a 0 result. They serve both the sender
 * address below and the URL parser's host classification (qelsdk_url.h).
 * qelsdk_set_sender_ip works on a scanner, which is used by one thread at a
 * time.
 */
#ifndef QELSDK_IP_H
#define QELSDK_IP_H

#include <stddef.h>
#include <time.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_scanner;

/* An IPv4 address: four bytes in network order (the first dotted part first). */
typedef unsigned char QELSDK_IP[4];
typedef QELSDK_IP QELSDK_IP_TYPE;
/* An IPv6 address: sixteen bytes in network order. */
typedef unsigned char QELSDK_IPv6[16];

/* Text formats accepted by qelsdk_convert_str2ip_fmt. A negative value is the
 * dotted form of the base; QELSDK_IP_ANY takes every inet-style form. */
typedef enum QELSDK_IP_FORMAT {
  QELSDK_IP_ANY = 0,      /* one to four parts, each decimal, octal or hex */
  QELSDK_IP_DOTHEX = -16, /* every part written "0x..." */
  QELSDK_IP_DOTDEC = -10, /* exactly four dotted decimal numbers, each <= 255 */
  QELSDK_IP_DOT = -10,
  QELSDK_IP_DOTOCT = -8,  /* every part written "0..." */
  QELSDK_IP_OCT = 8,
  QELSDK_IP_DEC = 10,
  QELSDK_IP_HEX = 16
} QELSDK_IP_FORMAT;

/*
 * Parses one to four numeric parts separated by "." from at most `len`
 * characters of `text` into `ip` (4 bytes). Blanks and tabs may precede a
 * part. With base 0 each part's radix follows its prefix ("0x" hexadecimal,
 * "0" octal, else decimal); with base 8 or 16 every part must carry that
 * prefix; bases 2..35 read every part in that base; a negative base is taken
 * as its absolute value. The last part fills the remaining bytes
 * ("1.2.772" is 1.2.3.4, "16909060" is 1.2.3.4). A part too large for its
 * place fails, however many digits it has (no part wraps round).
 * Returns the number of characters consumed (the text may go on after them),
 * or 0 when the text does not start with an address. On failure `ip` may
 * already hold the parts read before the fault.
 */
QELSDK_API int qelsdk_convert_strn2ip_inet(const char *text, int len, unsigned char *ip,
                                           int base);

/*
 * Parses an IPv6 text of at most `len` characters into `ip6` (16 bytes):
 * groups of hexadecimal digits (value at most 0xffff, leading zeros allowed)
 * separated by ":", at most one "::" standing for one or more zero groups, a
 * single leading ":" ignored, and an optional embedded IPv4 address (any form
 * of qelsdk_convert_strn2ip_inet with base 0) which ends the address.
 * Returns the characters consumed: `len`, or after an embedded IPv4 address
 * the start of that address plus what the IPv4 parser consumed
 * ("::1.2.3.4xyz" gives 9). A caller that needs the whole text to be an
 * address compares the result with `len`. 0 when the text is not an IPv6
 * address (`ip6` is then untouched).
 */
QELSDK_API int qelsdk_convert_strn2ip6(const char *text, int len, unsigned char *ip6);

/*
 * Parses the whole of `text` (`len` characters) as an IPv4 address of
 * `format`. A leading "::" is skipped, and "ffff:" after it when the text is
 * longer than 7 characters, so IPv4-compatible and IPv4-mapped texts read as
 * their IPv4 address ("::1" gives 0.0.0.1). Returns `len` when the rest is
 * entirely an address of the format; otherwise zeroes `ip` and returns 0.
 */
QELSDK_API int qelsdk_convert_str2ip_fmt(const char *text, int len, unsigned char *ip,
                                         int format);

/*
 * Base 10: reads a run of decimal digits (no sign, no blanks) into *value,
 * wrapping at 32 bits. Other bases: strtoul (leading blanks, a sign and, for
 * base 16, a "0x" prefix allowed). Returns the characters consumed; 0 when
 * nothing was converted or `text` is null.
 */
QELSDK_API int qelsdk_str2ulong(const char *text, unsigned long *value, int base);

/* 1 when `ip` lies in 0/8, 10/8, 127/8, 172.16/12, 192.168/16 or 224..239/8,
 * else 0. */
QELSDK_API int qelsdk_isreserved_ip(const unsigned char *ip);

/*
 * Writes the dotted-decimal text of `ip` and a NUL into `out`, which holds
 * `size` bytes; -1 means `out` holds at least 16 bytes. Returns the length of
 * the full text (7..15). When the text does not fit, its first size - 1
 * characters and a NUL are written (nothing when size is 0 or below); the
 * result is still the full length. Nothing is written for a null `out`.
 */
QELSDK_API int qelsdk_ip42strn(char *out, int size, const unsigned char *ip);

/*
 * Writes the canonical IPv6 text of `ip6` (see the top of this file) and a NUL
 * into `out` of `size` bytes (-1: at least 40 bytes); 40 bytes always
 * suffice. Returns the length of the full text; a null `out` gives 0. When
 * the text does not fit, only whole groups and separators are written before
 * the NUL (nothing when size is 0 or below); an IPv4-mapped address is cut
 * as in qelsdk_ip42strn.
 */
QELSDK_API int qelsdk_ip62strn(char *out, int size, const unsigned char *ip6);

/*
 * Tells the scanner the address of the connecting client of the current
 * message. `text` holds `len` characters. The canonical text is posted as
 * THESENDERIP (IPv4) or THESENDERIP6 (IPv6); then, unless `sent` is -1, the
 * time `sent` (the current time when 0) as THERECEIVEDDATE with its 4 bytes
 * (native order) as text, and the non-empty `rfdomain1` / `rfdomain2` as
 * THERFDOMAIN1 / THERFDOMAIN2 (NUL-terminated, may be null).
 * Returns 0; QELSDK_INVPARAM (7) for a null scanner or text, for text that is
 * no acceptable public address, and once a sender is known (a second call for
 * one message); QELSDK_PASS (15) when the host marked the address token to be
 * skipped (the sender then stays unknown); otherwise the error of a post.
 * REQUIRES: the scanner is held by the calling thread.
 */
QELSDK_API int qelsdk_set_sender_ip(struct qel_scanner *scanner, const char *text, int len,
                                    time_t sent, const char *rfdomain1,
                                    const char *rfdomain2);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_IP_H */
