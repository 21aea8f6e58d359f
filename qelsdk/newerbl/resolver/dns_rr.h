/* Typed record queries and answer parsers of the resolver.
 *
 * A parser turns the answer section of a reply into one self-contained
 * block: a header, an array of typed entries and the texts they point to.
 * It has the dns_parse_fn form: with a non-null *result the caller's buffer
 * of `bufsize` bytes becomes the block (DNS_E_NOBUFS when too small, the
 * buffer then untouched); otherwise the context's result buffer does
 * (valid until the next result of that context; DNS_E_INVAL without a
 * context, DNS_E_NOMEM when it cannot grow). The result is the bytes used,
 * DNS_E_PROTOCOL (-3) for malformed record data and DNS_E_NODATA (-5) when
 * no record of class IN and the parser's type is found under the query
 * name or the aliases the answer leads to. Nothing is read outside
 * pkt..end.
 *
 * Names are texts without the final dot. */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_RR_H
#define QELSDK_NEWERBL_RESOLVER_DNS_RR_H

#include <netinet/in.h>

#include "dns_resolv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The header every result starts with, under each type's own prefix:
 * capacity of the block, bytes used, canonical name (after aliases), the
 * asked name (the same pointer when no alias was followed), smallest TTL
 * of the records and aliases, number of entries; then the entry array. */
#define DNS_RR_HEAD(p)    \
  unsigned p##size;       \
  unsigned p##written;    \
  char *p##cname;         \
  char *p##qname;         \
  int p##ttl;             \
  int p##nrr

typedef struct dns_rr_null {
  DNS_RR_HEAD(dnsn_);
} dns_rr_null;

typedef struct dns_rr_a4 {
  DNS_RR_HEAD(dnsa4_);
  struct in_addr *dnsa4_addr;
} dns_rr_a4;

typedef struct dns_rr_a6 {
  DNS_RR_HEAD(dnsa6_);
  struct in6_addr *dnsa6_addr;
} dns_rr_a6;

typedef struct dns_rr_ptr {
  DNS_RR_HEAD(dnsptr_);
  char **dnsptr_ptr;
} dns_rr_ptr;

typedef struct dns_rr_ns {
  DNS_RR_HEAD(dnsns_);
  char **dnsns_ns;
} dns_rr_ns;

typedef struct dns_rr_cname {
  DNS_RR_HEAD(dnscname_);
  char **dnscname_cnames;
} dns_rr_cname;

typedef struct dns_mx {
  int priority;
  char *name;
} dns_mx;
typedef struct dns_rr_mx {
  DNS_RR_HEAD(dnsmx_);
  dns_mx *dnsmx_mx;
} dns_rr_mx;

/* TXT entries: the character-strings joined, followed by a NUL that len
 * does not count. */
typedef struct dns_txt {
  int len;
  unsigned char *txt;
} dns_txt;
typedef struct dns_rr_txt {
  DNS_RR_HEAD(dnstxt_);
  dns_txt *dnstxt_txt;
} dns_rr_txt;

typedef struct dns_srv {
  int priority;
  int weight;
  int port;
  char *name;
} dns_srv;
typedef struct dns_rr_srv {
  DNS_RR_HEAD(dnssrv_);
  dns_srv *dnssrv_srv;
} dns_rr_srv;

typedef struct dns_naptr {
  int order;
  int preference;
  char *flags;
  char *service;
  char *regexp;
  char *replacement;
} dns_naptr;
typedef struct dns_rr_naptr {
  DNS_RR_HEAD(dnsnaptr_);
  dns_naptr *dnsnaptr_naptr;
} dns_rr_naptr;

/* The SOA record of the zone holding the query name, as found in the
 * authority section: its owner, primary server, responsible mailbox and
 * the five numbers. */
typedef struct dns_rr_soa {
  unsigned dnssoa_size;
  unsigned dnssoa_written;
  char *dnssoa_zone;
  char *dnssoa_mname;
  char *dnssoa_rname;
  uint32_t dnssoa_serial;
  uint32_t dnssoa_refresh;
  uint32_t dnssoa_retry;
  uint32_t dnssoa_expire;
  uint32_t dnssoa_minimum;
} dns_rr_soa;

/* The whole reply, unparsed: the two size fields, the packet length and a
 * copy of the packet bytes after them (same buffer rules). */
typedef struct dns_rr_pkt {
  unsigned dnspkt_size;
  unsigned dnspkt_written;
  unsigned dnspkt_psize;
} dns_rr_pkt;
/* The packet bytes of a dns_rr_pkt block. */
#define DNS_RR_PKT_DATA(b) ((const dnsc_t *)((const dns_rr_pkt *)(b) + 1))

QELSDK_API int dns_parse_pkt(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt, const dnsc_t *cur,
                             const dnsc_t *end, void **result, int bufsize);
QELSDK_API int dns_parse_a4(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt, const dnsc_t *cur,
                            const dnsc_t *end, void **result, int bufsize);
QELSDK_API int dns_parse_a6(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt, const dnsc_t *cur,
                            const dnsc_t *end, void **result, int bufsize);
QELSDK_API int dns_parse_ptr(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt, const dnsc_t *cur,
                             const dnsc_t *end, void **result, int bufsize);
QELSDK_API int dns_parse_ns(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt, const dnsc_t *cur,
                            const dnsc_t *end, void **result, int bufsize);
QELSDK_API int dns_parse_cname(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt,
                               const dnsc_t *cur, const dnsc_t *end, void **result, int bufsize);
QELSDK_API int dns_parse_mx(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt, const dnsc_t *cur,
                            const dnsc_t *end, void **result, int bufsize);
QELSDK_API int dns_parse_txt(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt, const dnsc_t *cur,
                             const dnsc_t *end, void **result, int bufsize);
QELSDK_API int dns_parse_srv(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt, const dnsc_t *cur,
                             const dnsc_t *end, void **result, int bufsize);
/* TXT records unchanged: each entry is the record data with its length
 * bytes, len the data length, no NUL after it. Same result type as TXT. */
QELSDK_API int dns_parse_etxt(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt, const dnsc_t *cur,
                              const dnsc_t *end, void **result, int bufsize);
QELSDK_API int dns_parse_naptr(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt,
                               const dnsc_t *cur, const dnsc_t *end, void **result, int bufsize);
/* The one SOA record in the authority section whose owner is the query
 * name or one of its parents (records of other zones are ignored): a
 * dns_rr_soa block; -3 for a malformed one or a second one, -5 for none. */
QELSDK_API int dns_parse_soa(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt, const dnsc_t *cur,
                             const dnsc_t *end, void **result, int bufsize);

/* Completion callbacks: the typed result (or null), its size, the data. */
typedef void dns_query_a4_fn(dns_ctx *ctx, dns_qhdl *qh, dns_rr_a4 *result, unsigned size, void *data);
typedef void dns_query_a6_fn(dns_ctx *ctx, dns_qhdl *qh, dns_rr_a6 *result, unsigned size, void *data);
typedef void dns_query_mx_fn(dns_ctx *ctx, dns_qhdl *qh, dns_rr_mx *result, unsigned size, void *data);
typedef void dns_query_txt_fn(dns_ctx *ctx, dns_qhdl *qh, dns_rr_txt *result, unsigned size, void *data);
typedef void dns_query_ptr_fn(dns_ctx *ctx, dns_qhdl *qh, dns_rr_ptr *result, unsigned size, void *data);
typedef void dns_query_srv_fn(dns_ctx *ctx, dns_qhdl *qh, dns_rr_srv *result, unsigned size, void *data);
typedef void dns_query_cname_fn(dns_ctx *ctx, dns_qhdl *qh, dns_rr_cname *result, unsigned size, void *data);
typedef void dns_query_naptr_fn(dns_ctx *ctx, dns_qhdl *qh, dns_rr_naptr *result, unsigned size, void *data);
typedef void dns_query_ns_fn(dns_ctx *ctx, dns_qhdl *qh, dns_rr_ns *result, unsigned size, void *data);
typedef void dns_query_pkt_fn(dns_ctx *ctx, dns_qhdl *qh, dns_rr_pkt *result, unsigned size, void *data);

/* Submit (handle or null) and resolve (result or null; the status is then
 * in the context) by text name through the search list: IN A, IN AAAA, IN MX,
 * `qcls` TXT; PTR of an IPv4 address under in-addr.arpa. */
QELSDK_API dns_qhdl *dns_submit_a4(dns_ctx *ctx, const char *name, int flags, dns_query_a4_fn *cbck, void *data);
QELSDK_API dns_rr_a4 *dns_resolve_a4(dns_ctx *ctx, const char *name, int flags);
QELSDK_API dns_qhdl *dns_submit_a6(dns_ctx *ctx, const char *name, int flags, dns_query_a6_fn *cbck, void *data);
QELSDK_API dns_rr_a6 *dns_resolve_a6(dns_ctx *ctx, const char *name, int flags);
QELSDK_API dns_qhdl *dns_submit_mx(dns_ctx *ctx, const char *name, int flags, dns_query_mx_fn *cbck, void *data);
QELSDK_API dns_rr_mx *dns_resolve_mx(dns_ctx *ctx, const char *name, int flags);
QELSDK_API dns_qhdl *dns_submit_txt(dns_ctx *ctx, const char *name, int qcls, int flags, dns_query_txt_fn *cbck,
                                    void *data);
QELSDK_API dns_rr_txt *dns_resolve_txt(dns_ctx *ctx, const char *name, int qcls, int flags);
QELSDK_API dns_qhdl *dns_submit_a4ptr(dns_ctx *ctx, const struct in_addr *addr, dns_query_ptr_fn *cbck, void *data);
QELSDK_API dns_rr_ptr *dns_resolve_a4ptr(dns_ctx *ctx, const struct in_addr *addr);

/* PTR of an IPv6 address under ip6.arpa. */
QELSDK_API dns_qhdl *dns_submit_a6ptr(dns_ctx *ctx, const struct in6_addr *addr, dns_query_ptr_fn *cbck, void *data);
QELSDK_API dns_rr_ptr *dns_resolve_a6ptr(dns_ctx *ctx, const struct in6_addr *addr);
/* `qcls` TXT, parsed by dns_parse_etxt. */
QELSDK_API dns_qhdl *dns_submit_etxt(dns_ctx *ctx, const char *name, int qcls, int flags, dns_query_txt_fn *cbck,
                                     void *data);
QELSDK_API dns_rr_txt *dns_resolve_etxt(dns_ctx *ctx, const char *name, int qcls, int flags);
/* IN SRV of _srv._proto.name; with a null srv, of name alone (proto
 * unused). srv and proto must each be one label of at most 60 bytes and
 * name must be absolute (end with a dot), else DNS_E_BADQUERY. */
QELSDK_API dns_qhdl *dns_submit_srv(dns_ctx *ctx, const char *name, const char *srv, const char *proto, int flags,
                                    dns_query_srv_fn *cbck, void *data);
QELSDK_API dns_rr_srv *dns_resolve_srv(dns_ctx *ctx, const char *name, const char *srv, const char *proto, int flags);
QELSDK_API dns_qhdl *dns_submit_cname(dns_ctx *ctx, const char *name, int flags, dns_query_cname_fn *cbck,
                                      void *data);
QELSDK_API dns_rr_cname *dns_resolve_cname(dns_ctx *ctx, const char *name, int flags);
QELSDK_API dns_qhdl *dns_submit_naptr(dns_ctx *ctx, const char *name, int flags, dns_query_naptr_fn *cbck,
                                      void *data);
QELSDK_API dns_rr_naptr *dns_resolve_naptr(dns_ctx *ctx, const char *name, int flags);
QELSDK_API dns_qhdl *dns_submit_ns(dns_ctx *ctx, const char *name, int flags, dns_query_ns_fn *cbck, void *data);
QELSDK_API dns_rr_ns *dns_resolve_ns(dns_ctx *ctx, const char *name, int flags);
/* IN `type`, the reply kept whole (dns_parse_pkt). */
QELSDK_API dns_qhdl *dns_submit_pkt(dns_ctx *ctx, const char *name, int type, int flags, dns_query_pkt_fn *cbck,
                                    void *data);
QELSDK_API dns_rr_pkt *dns_resolve_pkt(dns_ctx *ctx, const char *name, int type, int flags);

/* Block-list queries, flags 0: the reversed IPv4 labels or IPv6 nibble
 * labels of `addr`, or the domain `name`, in front of the list's zone;
 * IN A (dns_parse_a4) or, for the _txt forms, IN TXT (dns_parse_txt). A
 * name that cannot be built (too long, malformed) sets DNS_E_BADQUERY as
 * the context's status and gives null. */
QELSDK_API dns_qhdl *dns_submit_a4dnsbl(dns_ctx *ctx, const struct in_addr *addr, const char *dnsbl,
                                        dns_query_a4_fn *cbck, void *data);
QELSDK_API dns_rr_a4 *dns_resolve_a4dnsbl(dns_ctx *ctx, const struct in_addr *addr, const char *dnsbl);
QELSDK_API dns_qhdl *dns_submit_a4dnsbl_txt(dns_ctx *ctx, const struct in_addr *addr, const char *dnsbl,
                                            dns_query_txt_fn *cbck, void *data);
QELSDK_API dns_rr_txt *dns_resolve_a4dnsbl_txt(dns_ctx *ctx, const struct in_addr *addr, const char *dnsbl);
QELSDK_API dns_qhdl *dns_submit_a6dnsbl(dns_ctx *ctx, const struct in6_addr *addr, const char *dnsbl,
                                        dns_query_a4_fn *cbck, void *data);
QELSDK_API dns_rr_a4 *dns_resolve_a6dnsbl(dns_ctx *ctx, const struct in6_addr *addr, const char *dnsbl);
QELSDK_API dns_qhdl *dns_submit_a6dnsbl_txt(dns_ctx *ctx, const struct in6_addr *addr, const char *dnsbl,
                                            dns_query_txt_fn *cbck, void *data);
QELSDK_API dns_rr_txt *dns_resolve_a6dnsbl_txt(dns_ctx *ctx, const struct in6_addr *addr, const char *dnsbl);
QELSDK_API dns_qhdl *dns_submit_rhsbl(dns_ctx *ctx, const char *name, const char *rhsbl, dns_query_a4_fn *cbck,
                                      void *data);
QELSDK_API dns_rr_a4 *dns_resolve_rhsbl(dns_ctx *ctx, const char *name, const char *rhsbl);
QELSDK_API dns_qhdl *dns_submit_rhsbl_txt(dns_ctx *ctx, const char *name, const char *rhsbl,
                                          dns_query_txt_fn *cbck, void *data);
QELSDK_API dns_rr_txt *dns_resolve_rhsbl_txt(dns_ctx *ctx, const char *name, const char *rhsbl);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_RR_H */
