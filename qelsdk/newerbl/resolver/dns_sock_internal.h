/* Internals of the socket layer shared with its tests. */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_SOCK_INTERNAL_H
#define QELSDK_NEWERBL_RESOLVER_DNS_SOCK_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The source port for a 32-bit random draw r: 1025 + r * 64510 /
 * 4294967295 (64-bit product, truncating), so 0 gives 1025 and
 * 4294967295 gives 65535. */
uint16_t dns_port_from_draw(uint32_t r);

/* Number of random ports dns_rndbind tries before letting the system
 * choose. */
enum { DNS_RNDBIND_TRIES = 10 };

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_SOCK_INTERNAL_H */
