/*
 * Address helpers used inside the library: the IPv6 reserved-address test
 * and the sender-address decision. Pure functions, safe for concurrent use.
 */
#ifndef QELSDK_IP_INTERNAL_H
#define QELSDK_IP_INTERNAL_H

#include "qelsdk_ip.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * 1 for a reserved IPv6 address, else 0: ff00::/8, fe50:: to febf:ff..ff,
 * fc00::/16, an IPv4-mapped address (::ffff:a.b.c.d) whose IPv4 address is
 * reserved (qelsdk_isreserved_ip), "::" and "::1".
 */
int qelsdk_isreserved_ip6(const unsigned char *ip6);

/*
 * Canonical form of a connecting client's address, as qelsdk_set_sender_ip
 * decides it: on success writes the canonical text into `out` (at least 40
 * bytes), stores its length in *out_len and the event type to post
 * (THESENDERIP for IPv4, THESENDERIP6 for IPv6) in *type, and returns 0.
 * Returns QELSDK_INVPARAM (7) for text that is not wholly one address and
 * for private and special addresses. With `sender_known` set every address
 * is refused with 7: a message has one sender.
 */
int qelsdk_sender_ip_canonical(const char *text, int len, int sender_known, char *out,
                               int *out_len, int *type);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_IP_INTERNAL_H */
