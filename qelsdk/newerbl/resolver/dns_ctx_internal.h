/* The resolver context as far as the base utilities reach into it: the
 * bind hook through which dns_mksock binds every new socket. The resolver
 * core owns the context and adds its own state after these fields. */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_CTX_INTERNAL_H
#define QELSDK_NEWERBL_RESOLVER_DNS_CTX_INTERNAL_H

#include "dns.h"

struct dns_ctx {
  /* Binds a new socket; null means dns_rndbind. dnsc_ubdctx is its
   * context argument. */
  dns_bind_fn *dnsc_ubdfn;
  void *dnsc_ubdctx;
};

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_CTX_INTERNAL_H */
