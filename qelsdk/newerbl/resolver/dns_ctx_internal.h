/* The resolver context and the objects it owns: server entries, requests,
 * queries and their handles, the query and request tables, the pools that
 * serve them, the per-server statistics set and the expected-server set.
 *
 * One thread at a time: every object here belongs to one context, and the
 * context's owner serialises all calls on it. Nothing here takes a lock.
 *
 * Lists are intrusive. Doubly linked lists are circular through a head
 * (`dns_dlink`); server lists are circular singly linked lists reached
 * through their last entry (a `dns_serv *`, null when empty), so both the
 * first entry (last->next) and appending are O(1). */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_CTX_INTERNAL_H
#define QELSDK_NEWERBL_RESOLVER_DNS_CTX_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "dns.h"
#include "dns_cache.h"
#include "dns_resolv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Intrusive doubly linked lists                                             */
/* ------------------------------------------------------------------------ */

typedef struct dns_dlink {
  struct dns_dlink *next;
  struct dns_dlink *prev;
} dns_dlink;

static inline void dns_dl_init(dns_dlink *h) { h->next = h->prev = h; }
static inline int dns_dl_empty(const dns_dlink *h) { return h->next == h; }
/* Inserts n before `at` (at a head: appends). */
static inline void dns_dl_insert_before(dns_dlink *at, dns_dlink *n) {
  n->prev = at->prev;
  n->next = at;
  at->prev->next = n;
  at->prev = n;
}
static inline void dns_dl_remove(dns_dlink *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->next = n->prev = n;
}

#define DNS_CONTAINER(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))

/* ------------------------------------------------------------------------ */
/* Server entries and requests                                               */
/* ------------------------------------------------------------------------ */

typedef struct dns_serv {
  struct dns_serv *dnsv_svlink; /* next in a sorted list; free-list link in the pool */
  struct dns_serv *dnsv_ulink;  /* next in a use-order list */
  dns_sockaddr dnsv_sa;
  uint32_t dnsv_hskip : 1;   /* not sent to again in this try */
  uint32_t dnsv_sskip : 1;   /* a request to it timed out */
  uint32_t dnsv_nEDNS0 : 1;  /* it answered that it lacks EDNS0 */
  uint32_t dnsv_tc512 : 1;   /* a reply without EDNS0 came truncated */
  uint32_t dnsv_tcEDNS0 : 1; /* a reply with EDNS0 came truncated */
  uint32_t dnsv_nref : 27;   /* requests outstanding to it */
} dns_serv;

struct dns_sock;
struct dns_query;

typedef struct dns_request {
  union {
    dns_dlink dnsr_rtlink; /* in a UDP socket's request table; pool free list */
    dns_dlink dnsr_oqlink; /* in a UDP socket's output queue */
  } dnsr_link;
  dns_dlink dnsr_qlink;     /* in the query's request list */
  struct dns_query *dnsr_q; /* null once detached */
  struct dns_sock *dnsr_s;
  dns_serv *dnsr_serv;
  dns_timeval dnsr_basetm;  /* send attempted (UDP) or connection started (TCP) */
  dns_timeval dnsr_deadline;
  dns_msec dnsr_adjtm;      /* ms from dnsr_basetm to the datagram leaving */
  uint16_t dnsr_sent : 1;
  uint16_t dnsr_rtr : 1;
  uint16_t dnsr_EDNS0 : 1;
  uint16_t dnsr_try : 13;
  uint16_t dnsr_id;
} dns_request;
#define dnsr_rtlink dnsr_link.dnsr_rtlink
#define dnsr_oqlink dnsr_link.dnsr_oqlink

/* Pools: chunks of 8 zeroed entries, freed only all together. */
#define DNS_POOL_CHUNK 8
typedef struct dns_svpool {
  dns_serv *dnsvl_free; /* singly linked through dnsv_svlink; last freed first */
  dns_chunk *dnsvl_chunks;
  uint32_t dnsvl_nused;
} dns_svpool;
typedef struct dns_rpool {
  dns_dlink dnsrl_free; /* through dnsr_rtlink; oldest freed first */
  dns_chunk *dnsrl_chunks;
  uint32_t dnsrl_nrequest;
} dns_rpool;

/* ------------------------------------------------------------------------ */
/* Queries and handles                                                       */
/* ------------------------------------------------------------------------ */

/* Internal query flags (low 16 bits). */
#define DNS_ASIS_DONE 0x10
#define DNS_ASIS_NODATA 0x20
#define DNS_CUR_SRCH 0x40
#define DNS_END_SRCH 0x80
#define DNS_INACTIVE 0x100
#define DNS_STAT 0x200
#define DNS_EXP 0x400
#define DNS_TRYCACHE 0x800
#define DNS_SHARED 0x1000
#define DNS_DCNOTIFIED 0x2000
#define DNS_LEVELUP 0x4000
#define DNS_DROPSTAT 0x8000

/* The flags that take part in a query's key: every public flag except
 * DNS_SERVRRB, DNS_DCACHE and DNS_NEW. */
#define DNS_QKEY_FLAGS 0xF3DE0000u

struct dns_qhdl {
  struct dns_query *dnsqh_q;
  dns_parse_fn *dnsqh_parse;
  dns_query_fn *dnsqh_cbck;
  void *dnsqh_cbdata;
};

/* A pooled handle of a shared query. */
typedef struct dns_qhslot {
  dns_dlink dnsqhs_link; /* in the query's handle list, or the pool's free list */
  dns_qhdl dnsqhs_h;
} dns_qhslot;

typedef struct dns_hpool {
  dns_dlink dnshl_free;
  dns_chunk *dnshl_chunks;
  uint32_t dnshl_nused;
} dns_hpool;

typedef struct dns_qshr {
  dns_dlink dnsqs_slink;  /* in a share bucket */
  dns_dlink dnsqs_hlist;  /* handles in the order attached */
  dns_serv *dnsqs_svlist; /* the explicit servers it was submitted with (sorted list) */
} dns_qshr;

/* Alias followed by an iterative query; the name follows the record. */
typedef struct dns_cn {
  dns_dlink dnscn_link;
  int32_t dnscn_ttl;
  int32_t dnscn_cached;
  dnsc_t dnscn_dn[1];
} dns_cn;

/* Recursion-control block, in front of an iterative query. */
typedef struct dns_rc {
  const dnsc_t *dnsrc_ctl; /* current zone cut inside the asked name */
  int16_t dnsrc_loop;
  int8_t dnsrc_nalias;
  int8_t dnsrc_nchild;
  uint16_t dnsrc_nsl;      /* capacity of dnsrc_ns */
  uint16_t dnsrc_nns;      /* names held */
  dnsc_t **dnsrc_ns;       /* owned array of owned names */
  dns_qhdl *dnsrc_child;
  dns_dlink dnsrc_cnames;  /* dns_cn */
} dns_rc;

/* Search block, in front of a search query. */
typedef struct dns_srch {
  const dnsc_t *dnssr_srch;
  const dnsc_t *dnssr_sNODATA;
  dnsc_t *dnssr_origdne;
} dns_srch;

typedef struct dns_query {
  dns_rb_node dnsq_alink; /* deadline tree; detached (self) while unscheduled */
  union {
    dns_qhdl dnsq_hdl;    /* unshared: the one handle */
    dns_qshr dnsq_shr;    /* DNS_SHARED */
  } dnsq_u;
  dnsc_t *dnsq_qdn;       /* name asked now */
  dns_timeval dnsq_deadline;
  dns_timeval dnsq_stime;
  int32_t dnsq_flags;
  uint16_t dnsq_try;
  uint16_t dnsq_nbest;
  dns_serv *dnsq_nserv;   /* not yet asked in this try (use order) */
  dns_serv *dnsq_userv;   /* asked in this try, most recent first */
  dns_dlink dnsq_requests;/* by deadline */
  uint16_t dnsq_nsent[2];
  uint16_t dnsq_nrcvd[2];
  uint32_t dnsq_nbsent[2];
  uint32_t dnsq_nbrcvd[2];
  uint16_t dnsq_typ;
  uint16_t dnsq_cls;
  dnsc_t dnsq_dn[1];      /* the submitted name; allocated to its length (+ dnsc_srchmax) */
} dns_query;
#define dnsq_hdl dnsq_u.dnsq_hdl
#define dnsq_shr dnsq_u.dnsq_shr

/* The blocks in front of a query. REQUIRES: the matching flag. */
static inline dns_rc *dns_query_rc(dns_query *q) { return ((dns_rc *)q) - 1; }
static inline dns_srch *dns_query_srch(dns_query *q) { return ((dns_srch *)q) - 1; }

typedef struct dns_qtable {
  dns_dlink *dnsqt_qshared; /* dnsqt_shsize buckets of shared queries, ascending keys */
  dns_rb_root dnsqt_qactive;/* scheduled queries by deadline */
  uint32_t dnsqt_shsize;
  uint32_t dnsqt_nshared;
  uint32_t dnsqt_nactive;
  uint32_t dnsqt_ninactive;
} dns_qtable;

typedef struct dns_rtable {
  dns_dlink *dnsrt_buckets;
  uint32_t dnsrt_size;
  uint32_t dnsrt_nreq;
} dns_rtable;

/* ------------------------------------------------------------------------ */
/* Server statistics                                                         */
/* ------------------------------------------------------------------------ */

#define DNS_BSC_MAX_EMA 65534
#define DNS_BSC_UND_EMA 65535
#define DNS_BSC_MAX_SIGMA 16382
#define DNS_BSC_UND_SIGMA 16383
#define DNS_BSC_MIN_SIGMA 5
#define DNS_BSC_MAX_SKIP 8
#define DNS_BSC_MAX_IEMA 60000
#define DNS_BSC_UND_IEMA 65535
#define DNS_BSC_MIN_TTML 1
#define DNS_BSC_MAX_TTML 30
#define DNS_BSC_MAX_SIZE 262144
#define DNS_BSC_MAX_UPDTIME 86400
#define DNS_BSC_CHUNK 10
#define DNS_BSC_OPT_SIZE 0
#define DNS_BSC_OPT_UPDTIME 1

struct dns_bsc_info {
  uint64_t ibsc_rsent;     /* requests sent */
  uint64_t ibsc_ntt;       /* time-outs */
  uint64_t ibsc_nused;     /* NOERROR / NXDOMAIN replies */
  uint16_t ibsc_ema;       /* smoothed RTT ms; while skipped: the back-off step */
  uint16_t ibsc_sigma : 14;
  uint16_t ibsc_nEDNS0 : 1;
  uint16_t ibsc_skip : 1;
  uint16_t ibsc_lrtt;      /* last RTT ms */
  uint16_t ibsc_iema;      /* smoothed interval between updates, ms */
  uint32_t ibsc_ttm : 31;  /* outcome history under a marker bit */
  uint32_t ibsc_noup : 1;  /* a request awaits its reply or time-out */
  uint32_t ibsc_nforceupd;
  dns_timeval ibsc_utm;    /* last update; {0, 0}: never */
};
#define ibsc_nskip ibsc_ema

typedef struct dns_bsc {
  dns_dlink bsc_list;      /* most recently used first */
  dns_rb_root bsc_rbroot;  /* by port, then address bytes; chunks and free items */
  uint32_t bsc_size;
  uint32_t bsc_maxsize;    /* 0: no statistics */
  dns_time bsc_updtime;    /* s */
  uint32_t bsc_chunk;
} dns_bsc;

int dns_bsc_init(dns_bsc *bsc);
void dns_bsc_destroy(dns_bsc *bsc);
int dns_bsc_setopt(dns_bsc *bsc, int opt, uint32_t val);
int64_t dns_bsc_getopt(const dns_bsc *bsc, int opt);
dns_bsc_info *dns_bsc_find(dns_bsc *bsc, const dns_sockaddr *addr);
dns_bsc_info *dns_bsc_insupd(dns_bsc *bsc, const dns_sockaddr *addr);
void dns_bsc_request(dns_bsc_info *ibsc);
void dns_bsc_response(const dns_bsc *bsc, dns_bsc_info *ibsc, dns_msec rtt, dns_timeval now);
void dns_bsc_timeout(const dns_bsc *bsc, dns_bsc_info *ibsc, dns_timeval now);
double dns_bsc_ttp(const dns_bsc_info *ibsc);
dns_msec dns_bsc_ertt(const dns_bsc_info *ibsc);
uint32_t dns_bsc_score(const dns_bsc_info *ibsc);
dns_timeval dns_bsc_deadline(const dns_bsc *bsc, const dns_bsc_info *ibsc);

/* ------------------------------------------------------------------------ */
/* Expected servers                                                          */
/* ------------------------------------------------------------------------ */

struct dns_exp_info {
  uint32_t iexp_noup : 1;      /* no cost probe is sent */
  uint32_t iexp_deadline : 31; /* dns_time the hint is valid until; 0: none */
  dns_msec iexp_avgintr;       /* smoothed interval between queries */
  dns_timeval iexp_lqts;       /* last query */
  float iexp_smooth;
  dns_msec iexp_tgtintr;       /* wanted interval; 0: none */
  float iexp_cost;             /* factor on the server's score */
};

#define DNS_EXP_CHUNK 10
typedef struct dns_exp {
  dns_rb_root exp_root;
  int32_t exp_count;
  int32_t exp_chunk;
} dns_exp;

int dns_exp_init(dns_exp *exp);
void dns_exp_destroy(dns_exp *exp);
dns_exp_info *dns_exp_find(dns_exp *exp, const dns_sockaddr *addr);
dns_exp_info *dns_exp_ins(dns_exp *exp, const dns_sockaddr *addr);
dns_exp_info *dns_exp_first(dns_exp *exp);
dns_exp_info *dns_exp_last(dns_exp *exp);
dns_exp_info *dns_exp_next(dns_exp *exp, dns_exp_info *iexp);
dns_exp_info *dns_exp_prev(dns_exp *exp, dns_exp_info *iexp);
/* The address of an entry's information. */
const dns_sockaddr *dns_exp_addr(const dns_exp_info *iexp);
int dns_exp_copy(const dns_exp *src, dns_exp *dst);
/* The probe name of an IPv4 address under `zone`; dn untouched for other
 * families. Always null. */
void *dns_exp_qdn(const dns_sockaddr *addr, const dnsc_t *zone, dnsc_t *dn, unsigned dnsiz);

/* ------------------------------------------------------------------------ */
/* The context                                                               */
/* ------------------------------------------------------------------------ */

typedef struct dns_iface {
  dns_sockaddr dnsif_sa; /* port 0 */
  uint32_t dnsif_ludp;
  uint32_t dnsif_ltcp;
} dns_iface;

typedef struct dns_ifqueue {
  dns_iface dnsifq_ifaces[DNS_MAXIFACE];
  dns_iface *dnsifq_end;  /* after the last used entry */
  dns_iface *dnsifq_udp;  /* next interface for UDP */
  dns_iface *dnsifq_tcp;  /* next interface for TCP */
} dns_ifqueue;

/* ------------------------------------------------------------------------ */
/* The socket table                                                          */
/* ------------------------------------------------------------------------ */

/* The head of every socket slot. A slot is in the active tree while in use,
 * otherwise in the released list or a free list (dnss_ilink). */
typedef struct dns_sock {
  dns_rb_node dnss_alink;  /* active tree, by descriptor */
  dns_dlink dnss_ilink;    /* released or free list */
  void *dnss_upmctx;       /* socket-management callback data; null while closed */
  dnsock_t dnss_sock;      /* -1 while closed */
  dns_proto dnss_proto;
  dns_iface *dnss_iface;   /* null while closed */
  uint32_t dnss_port;      /* bound port, host order; 0 while closed */
} dns_sock;

/* The UDP part of a slot. */
typedef struct dns_udpx {
  dns_rtable dnsdx_rtable; /* sent requests awaiting replies */
  dns_dlink dnsdx_oqueue;  /* requests waiting to be sent, oldest first */
  int32_t dnsdx_udprdi;    /* index in the ready set, -1 when not in it */
} dns_udpx;

typedef struct dns_udpsock {
  dns_sock dnsus_s;
  dns_udpx dnsus_x;
} dns_udpsock;

/* Connection states of a TCP slot. */
typedef enum dns_cstate {
  DNS_TCP_IDLE = 0,  /* slot not in use */
  DNS_TCP_CONN = 1,  /* connection being established */
  DNS_TCP_SEND = 2,  /* request being written */
  DNS_TCP_RECV = 3,  /* length prefix or reply being read */
  DNS_TCP_CLOSE = 4, /* shut down after the reply, waiting for the end */
  DNS_TCP_ABORT = 5  /* given up */
} dns_cstate;

/* The TCP part of a slot: one connection carrying one request. The buffer
 * holds the message being written or read after its two-byte length. */
typedef struct dns_tcpx {
  dns_cstate dnssx_state;
  uint32_t dnssx_size;
  dnsc_t *dnssx_pkt;
  dnsc_t *dnssx_end;
  dnsc_t *dnssx_cur;
  dns_request *dnssx_r;
} dns_tcpx;

typedef struct dns_tcpsock {
  dns_sock dnsts_s;
  dns_tcpx dnsts_x;
} dns_tcpsock;

typedef struct dns_sbr {
  dns_ifqueue *dnsbr_ifq;
  dns_udpsock **dnsbr_udprd; /* the ready set */
  uint32_t dnsbr_nudprd;
} dns_sbr;

typedef struct dns_stable {
  struct dns_ctx *dnsst_ctx; /* null while closed */
  dns_udpsock *dnsst_udpsock;
  uint32_t dnsst_nudpsock;
  dns_tcpsock *dnsst_tcpsock;
  uint32_t dnsst_ntcpsock;
  dns_rb_root dnsst_active;
  dns_dlink dnsst_rlsd;
  dns_dlink dnsst_tcpfree;
  dns_dlink dnsst_udpfree;
  dns_mt dnsst_rport;
  dns_mt dnsst_rsock;
  dns_sbr dnsst_sbr4;
} dns_stable;

struct dns_ctx {
  /* Options. */
  dns_msec dnsc_dtimeout, dnsc_ctimeout, dnsc_rtrtime, dnsc_maxtime;
  uint32_t dnsc_ntries, dnsc_ndots, dnsc_port, dnsc_udpbuf, dnsc_maxloop, dnsc_maxalias,
      dnsc_maxchild, dnsc_shsize, dnsc_nbest, dnsc_rzquota;
  int32_t dnsc_nmmsg, dnsc_minttl, dnsc_maxttl, dnsc_flags;
  /* Search list: wire names back to back, a zero byte after the last. */
  int32_t dnsc_srchmax;
  dnsc_t dnsc_srchbuf[DNS_MAXSRCH];
  dnsc_t *dnsc_srchend;
  dnsc_t *dnsc_costdn;
  /* Servers, roots, interfaces. */
  dns_sockaddr dnsc_serv[DNS_MAXSERV];
  int32_t dnsc_nserv, dnsc_servi;
  dns_serv *dnsc_svlserv;
  dns_sockaddr dnsc_root[DNS_MAXSERV];
  int32_t dnsc_nroot, dnsc_rooti;
  dns_ifqueue dnsc_ifq4;
  /* Traffic counters by dns_proto. */
  uint64_t dnsc_nsent[2], dnsc_nsent_fail[2], dnsc_nsent_again[2], dnsc_nrcvd[2],
      dnsc_nrcvd_fail[2], dnsc_nrcvd_again[2], dnsc_nbsent[2], dnsc_nbrcvd[2];
  /* Caches (borrowed) and work records (owned). */
  dns_cacher *dnsc_cache, *dnsc_rcache;
  dns_cdata *dnsc_cdata, *dnsc_acdata;
  dnsc_t *dnsc_rdata;
  uint32_t dnsc_rdsz;
  /* Statistics. */
  dns_bsc dnsc_bsc;
  dns_exp dnsc_exp;
  /* Callbacks. */
  dns_utm_fn *dnsc_utmfn;
  void *dnsc_utmctx;
  dns_timeval dnsc_utmexp;
  dns_dbg_fn *dnsc_udbgfn;
  void *dnsc_udbgctx;
  dns_dcache_fn *dnsc_udcfn;
  void *dnsc_udcctx;
  dns_upm_fn *dnsc_upmfn;
  void *dnsc_upmctx;
  /* Tables and pools. */
  dns_qtable dnsc_qtable;
  dns_stable dnsc_stable;
  dns_hpool dnsc_hpool;
  dns_rpool dnsc_rpool;
  dns_svpool dnsc_svpool;
  /* Status. */
  int32_t dnsc_qstatus, dnsc_qsflags;
  /* Work areas. */
  void *dnsc_rp;
  dnsc_t *dnsc_hbuf;
  uint32_t dnsc_hbsiz;
  dnsc_t *dnsc_pbuf, *dnsc_apbuf;
  uint32_t dnsc_pbsiz, dnsc_apbsiz;
  void **dnsc_rrs;
  uint32_t dnsc_rrsl;
  dns_mt dnsc_rqid;
  void *dnsc_pfd;
  /* Binds a new socket; null means dns_rndbind. dnsc_ubdctx is its data. */
  dns_bind_fn *dnsc_ubdfn;
  void *dnsc_ubdctx;
  void *dnsc_rbuf;
  uint32_t dnsc_rbsiz;
};

/* Starts the recursion state of a recursive query from the context's
 * limits. REQUIRES: DNS_RCRS among the query's flags. */
static inline void dns_query_rc_start(const dns_ctx *ctx, dns_query *q) {
  dns_rc *rc = dns_query_rc(q);
  rc->dnsrc_ctl = q->dnsq_qdn;
  rc->dnsrc_loop = (int16_t)ctx->dnsc_maxloop;
  rc->dnsrc_nchild = (int8_t)ctx->dnsc_maxchild;
  rc->dnsrc_nalias = (int8_t)ctx->dnsc_maxalias;
}

/* The context a null argument means. */
static inline dns_ctx *dns_ctxp(dns_ctx *ctx) { return ctx != NULL ? ctx : &dns_defctx; }

/* Reports a debug event when a debug callback is registered. */
void dns_debug(dns_ctx *ctx, dns_qhdl *qh, int code, void *info);

/* Option tables: names in search order, and the plain-number options. */
typedef struct dns_optname_row {
  const char *name;
  int opt;
} dns_optname_row;
extern const dns_optname_row dns_optname[20];

/* ------------------------------------------------------------------------ */
/* Queries, handles, keys, the query table, request packets                  */
/* ------------------------------------------------------------------------ */

/* A new unscheduled query for the wire name qdn (copied), with a recursion
 * block in front for DNS_RCRS, else a search block and room for the
 * longest search suffix for DNS_SRCH; null on no memory. Free with
 * dns_query_free once its servers, requests and pooled handles are gone;
 * the recursion block's names and aliases go with it. */
dns_query *dns_query_new(dns_ctx *ctx, int32_t flags, int qcls, int qtyp, const dnsc_t *qdn);
void dns_query_free(dns_ctx *ctx, dns_query *q);
/* A handle from the pool appended to a DNS_SHARED query's handle list (null
 * on no memory); dns_qhdl_free takes it off the list and back. */
dns_qhdl *dns_qhdl_new(dns_hpool *hpool, dns_query *q);
void dns_qhdl_free(dns_hpool *hpool, dns_qhdl *qh);
int dns_hpool_init(dns_hpool *hpool);
void dns_hpool_free(dns_hpool *hpool);
uint32_t dns_hpool_nused(const dns_hpool *hpool);
void dns_rc_clearns(dns_rc *rc);

/* Key order: masked flags (signed), class, type, name (dns_dncmp), then the
 * sorted server lists entry by entry (null equals empty). */
int dns_query_cmp(const dnsc_t *qdn1, int qcls1, int qtyp1, int32_t qflags1, const dns_serv *svlist1,
                  const dnsc_t *qdn2, int qcls2, int qtyp2, int32_t qflags2, const dns_serv *svlist2);
/* Builds the key in ctx->dnsc_hbuf and hashes it: 0, DNS_E_AFNOSUP or
 * DNS_E_NOMEM. */
int dns_query_hash(dns_ctx *ctx, const dnsc_t *qdn, int qcls, int qtyp, int32_t qflags,
                   const dns_serv *svlist, uint32_t *hash);
/* MurmurHash2 with big-endian 4-byte blocks, seed 0. */
uint32_t dns_qkey_murmur(const dnsc_t *key, unsigned len);

void dns_qtable_reset(dns_qtable *qt);
int dns_qtable_init(dns_qtable *qt, const dns_ctx *ctx);
void dns_qtable_destroy(dns_qtable *qt);
/* Inserts by deadline (after equal ones) and, for a shared query of a table
 * with buckets, into bucket hash % size. REQUIRES: q unscheduled. */
void dns_qtable_schedule(dns_qtable *qt, dns_query *q, uint32_t hash);
void dns_qtable_unschedule(dns_qtable *qt, dns_query *q);
void dns_qtable_reschedule(dns_qtable *qt, dns_query *q, int inactivate);
dns_query *dns_qtable_search(dns_qtable *qt, const dnsc_t *qdn, int qcls, int qtyp, int32_t qflags,
                             const dns_serv *svlist, uint32_t hash);
dns_query *dns_qtable_first(dns_qtable *qt);
dns_query *dns_qtable_last(dns_qtable *qt);
dns_query *dns_qtable_next(dns_query *q);
dns_query *dns_qtable_prev(dns_query *q);
uint32_t dns_qtable_active(const dns_qtable *qt);
uint32_t dns_qtable_inactive(const dns_qtable *qt);
uint32_t dns_qtable_hashed(const dns_qtable *qt);
/* 1 while the query is in the deadline tree. */
int dns_query_scheduled(const dns_query *q);

/* The request packet of r for q: its length, or DNS_E_NOBUFS when plen is
 * too small (nothing usable is left in pkt). */
unsigned dns_query_pktlen(const dns_ctx *ctx, const dns_query *q, const dns_request *r);
int dns_query_pkt(const dns_ctx *ctx, const dns_query *q, const dns_request *r, dnsc_t *pkt, unsigned plen);

/* ------------------------------------------------------------------------ */
/* Server lists, requests and their pools                                    */
/* ------------------------------------------------------------------------ */

void dns_svpool_init(dns_svpool *p);
void dns_svpool_free(dns_svpool *p);
uint32_t dns_svpool_nused(const dns_svpool *p);
dns_serv *dns_serv_new(dns_svpool *p);
void dns_serv_free(dns_svpool *p, dns_serv *s);

int dns_rpool_init(dns_rpool *p);
void dns_rpool_free(dns_rpool *p);
uint32_t dns_rpool_nused(const dns_rpool *p);
dns_request *dns_request_new(dns_rpool *p);
void dns_request_free(dns_rpool *p, dns_request *r);

/* Add the addresses not yet on the sorted list svlist to it and, in the
 * given order, to the use-order list ulist (when given): the number added,
 * or DNS_E_NOMEM with svlist freed and ulist emptied. The packed form ends
 * at the first entry that is not IPv4 or not whole and gives port 0 the
 * context port; the array form starts at *rrbi (advancing it) when given. */
int dns_query_fillserv(dns_ctx *ctx, const void *sas, unsigned ssize, dns_serv **svlist, dns_serv **ulist);
int dns_query_fillserv_(dns_ctx *ctx, const dns_sockaddr *sa, int nsa, int32_t *rrbi, dns_serv **svlist,
                        dns_serv **ulist);
int dns_query_addserv(dns_ctx *ctx, dns_query *q, const dns_sockaddr *sa);
void dns_svlist_free(dns_ctx *ctx, dns_serv **svlist);
void dns_svlist_disjoin(dns_serv **svlist);
void dns_query_freeserv(dns_ctx *ctx, dns_query *q);
/* Frees the servers without outstanding requests; the others stay,
 * hard-skipped. */
void dns_query_freeserv_idle(dns_ctx *ctx, dns_query *q);
/* Entries of a use-order list in order (null past the end). */
dns_serv *dns_ulist_first(dns_serv *ulist);
dns_serv *dns_ulist_next(dns_serv *ulist, dns_serv *cur);
dns_serv *dns_svlist_first(dns_serv *svlist);
dns_serv *dns_svlist_next(dns_serv *svlist, dns_serv *cur);

/* The query's requests, kept by deadline; each change renews the query's
 * deadline (rescheduling it when scheduled). rdel frees the request.
 * REQUIRES: a deleted request is off every socket table. */
void dns_query_radd(dns_ctx *ctx, dns_query *q, dns_request *r);
void dns_query_rdel(dns_ctx *ctx, dns_query *q, dns_request *r);
void dns_query_rmove(dns_ctx *ctx, dns_query *q, dns_request *r);
void dns_query_inactivate(dns_ctx *ctx, dns_query *q);
void dns_query_reactivate(dns_ctx *ctx, dns_query *q);
void dns_query_nextry(dns_query *q);
/* Moves s from the servers not yet asked in this try to those asked. */
void dns_query_useserv(dns_query *q, dns_serv *s);
void dns_query_retry(dns_ctx *ctx, dns_query *q);
/* Drops every request; with statistics kept and neither DNS_DROPSTAT nor
 * DNS_STAT, hands them to a scheduled statistics query (copying the
 * servers with `copy`, else moving them). */
void dns_query_dropall(dns_ctx *ctx, dns_query *q, int copy);
dns_query *dns_query_makestat(dns_ctx *ctx, dns_query *q, int copy);

/* Requests by DNS identifier: 0, DNS_E_INVAL (null or size 0), DNS_E_NOMEM.
 * Search: the first request with the identifier, server address and port,
 * and (when given) name, type and class of its query. */
int dns_rtable_init(dns_rtable *rt, uint32_t size);
void dns_rtable_insert(dns_rtable *rt, dns_request *r);
void dns_rtable_remove(dns_rtable *rt, dns_request *r);
dns_request *dns_rtable_search(dns_rtable *rt, uint16_t id, const dns_sockaddr *addr, const dnsc_t *qdn,
                               int qtyp, int qcls);
uint32_t dns_rtable_count(const dns_rtable *rt);
void dns_rtable_free(dns_rtable *rt);

/* Frees the work areas, pools, statistics records and scheduled queries of
 * a context (the part of closing that needs no socket). */
void dns_ctx_release(dns_ctx *ctx);

/* Orders two IPv4 socket addresses by port, then address bytes (network
 * order): negative, 0 or positive. */
int dns_sa_cmp(const dns_sockaddr *a, const dns_sockaddr *b);
static inline int dns_sa_is4(const dns_sockaddr *sa) { return sa != NULL && sa->sa.sa_family == AF_INET; }

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_CTX_INTERNAL_H */
