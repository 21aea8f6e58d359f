/* The configuration reader of the resolver with its inputs made explicit,
 * so that tests and the fuzzer can give the file text, the environment
 * values and the host name directly. One thread at a time per context. */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_CONF_INTERNAL_H
#define QELSDK_NEWERBL_RESOLVER_DNS_CONF_INTERNAL_H

#include "dns_resolv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the configuration file, of each variable's value and of the
 * host name that are used. */
#define DNS_CONF_MAX 2048

typedef struct dns_conf_input {
  const char *file;        /* file text (first DNS_CONF_MAX bytes used); null: no file */
  unsigned file_len;
  const char *nscacheip;   /* variable values; null: not set */
  const char *nameservers;
  const char *localdomain;
  const char *res_options;
  const char *hostname;    /* null: unknown */
} dns_conf_input;

/* Applies the file, then the variables, then the host name's domain (when
 * no search list was given) to a reset context: 0, or DNS_E_NOMEM. */
int dns_conf_apply(dns_ctx *ctx, const dns_conf_input *in);
/* Adds the built-in roots when the context has none: 0 or DNS_E_FAIL. */
int dns_conf_finish(dns_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_CONF_INTERNAL_H */
