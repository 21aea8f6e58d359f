/*
 * Resolver core of the DNS lookup service: address-text parsing.
 *
 * All functions here keep no state and are safe for concurrent use.
 */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_H
#define QELSDK_NEWERBL_RESOLVER_DNS_H

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Parses the address text `src` of family `af` into network-order bytes at
 * `dst`.
 *   af 2 (AF_INET): exactly four decimal parts, each of at least one digit
 *     and a value of at most 255 (leading zeros allowed: "010" is 10),
 *     joined by "." with nothing before, between or after; writes 4 bytes
 *     and returns 1, else returns 0 (dst untouched).
 *   af 10 (AF_INET6): an IPv6 address text (RFC 4291 2.2: eight groups of 1
 *     to 4 hex digits, one "::" for a run of zero groups, and optionally a
 *     final dotted IPv4 part read by the rule above); writes 16 bytes and
 *     returns 1, else returns 0 (dst untouched).
 *   any other family: returns -1 with errno EAFNOSUPPORT.
 * A null `src` or `dst` returns 0.
 * REQUIRES: dst has room for 4 (af 2) or 16 (af 10) bytes.
 */
QELSDK_API int dns_pton(int af, const char *src, void *dst);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_H */
