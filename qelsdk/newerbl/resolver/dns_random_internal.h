/* Unpredictable numbers for what protects the resolver against forged
 * answers: query identifiers and source ports. They come from the operating
 * system's CSPRNG (getrandom), never from a seeded generator whose state an
 * observer could reconstruct. Safe for concurrent use. */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_RANDOM_INTERNAL_H
#define QELSDK_NEWERBL_RESOLVER_DNS_RANDOM_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 32 random bits from getrandom (retried on EINTR and short reads). Returns
 * 0 on success, -1 when the kernel source fails (then *out is unchanged). */
int dns_csprng32(uint32_t *out);

/* A 16-bit query identifier from dns_csprng32; -1 when it fails. */
int dns_random_qid(uint16_t *out);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_RANDOM_INTERNAL_H */
