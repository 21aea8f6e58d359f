/*
 * Resolver context of the DNS lookup service: options, configuration from
 * resolv.conf and the environment, name servers, root servers, local
 * interfaces, the search list, expected servers with their cost hints, and
 * per-server statistics.
 *
 * Part of the resolver's public interface; include "dns.h" first (this
 * header includes it).
 *
 * Results: 0 or a non-negative count on success, a negative dns_status on
 * failure, unless a comment says otherwise. Nothing here throws.
 *
 * A null context argument means the built-in context dns_defctx.
 *
 * Thread safety: none. A context (the built-in one included) belongs to
 * one thread at a time; its owner serialises every call on it. The
 * configuration calls are made while the context is closed.
 *
 * Only IPv4 is handled: socket addresses of another family give
 * DNS_E_AFNOSUP.
 */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_RESOLV_H
#define QELSDK_NEWERBL_RESOLVER_DNS_RESOLV_H

#include "dns.h"
#include "dns_cache.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Types                                                                     */
/* ------------------------------------------------------------------------ */

/* A query handle; the engine owns it. */
typedef struct dns_qhdl dns_qhdl;
/* Statistics of one server and cost information of one expected server. */
typedef struct dns_bsc_info dns_bsc_info;
typedef struct dns_exp_info dns_exp_info;

/* The built-in context, used wherever a context argument is null. It starts
 * cleared and is brought to its defaults by dns_reset or dns_init. */
QELSDK_API extern dns_ctx dns_defctx;

/* Public query flags: the upper 16 bits of a flags word. */
#define DNS_SRCH 0x80000000u      /* apply the search list */
#define DNS_NORD 0x40000000u      /* recursion-desired bit cleared */
#define DNS_AAONLY 0x20000000u    /* the request carries the AA bit */
#define DNS_RCRS 0x10000000u      /* iterative resolution by the resolver */
#define DNS_SERVRRB 0x08000000u   /* rotate the starting server */
#define DNS_DCACHE 0x04000000u    /* distributed-cache query (opcode 15) */
#define DNS_SHORT 0x02000000u
#define DNS_CHONLY 0x01000000u    /* answer from the cache only */
#define DNS_NOCH 0x00800000u      /* do not consult the cache */
#define DNS_DO 0x00400000u        /* EDNS0 DNSSEC-OK bit */
#define DNS_NEW 0x00200000u       /* set by the engine on a query not yet started */
#define DNS_NO512 0x00100000u     /* no plain 512-byte UDP */
#define DNS_NOEDNS0 0x00080000u   /* no EDNS0 */
#define DNS_NOTCP 0x00040000u     /* no TCP */
#define DNS_FORCEDNS0 0x00020000u /* EDNS0 even where a server lacks it */

/* Internal bits of a context's flags word. */
#define DNS_INITED 0x1u           /* the context has been reset */
#define DNS_RINTERNAL 0xFFFFu     /* never reported */
#define DNS_WINTERNAL 0x20FFFFu   /* never set by an owner */

/* Status flags (dns_get_sflags). */
#define DNS_SF_CACHED 1 /* the last answer came from the answer cache */

/* Option numbers. Never renumbered: callers pass them as integers. */
typedef enum dns_opt {
  DNS_OPT_FLAGS = 0,       /* u32 query flags (upper 16 bits)           */
  DNS_OPT_TIMEOUT = 1,     /* UDP reply wait, default 4000 ms          */
  DNS_OPT_RTRTIME = 2,     /* UDP retransmission time, default 0 ms    */
  DNS_OPT_TCPTIMEOUT = 3,  /* TCP time-out, default 60000 ms           */
  DNS_OPT_NTRIES = 4,      /* tries, default 3 (1..50)                 */
  DNS_OPT_NDOTS = 5,       /* default 1 (0..1000)                      */
  DNS_OPT_UDPSIZE = 6,     /* EDNS0 payload size, default 4096 (512..65535) */
  DNS_OPT_PORT = 7,        /* server port, default 53 (1..65535)       */
  DNS_OPT_MAXLOOP = 8,     /* default 100 (1..32767)                   */
  DNS_OPT_MAXALIAS = 9,    /* default 16 (1..127)                      */
  DNS_OPT_MAXCHILD = 10,   /* default 4 (1..127)                       */
  DNS_OPT_BSC_SIZE = 11,   /* servers with statistics, default 0 (<= 262144) */
  DNS_OPT_BSC_UPDTIME = 12,/* statistics update interval, default 0 s (<= 86400) */
  DNS_OPT_SHSIZE = 13,     /* shared-query buckets, default 0 (off)    */
  DNS_OPT_BSC_NBEST = 14,  /* best servers per try, default 1          */
  DNS_OPT_MINTTL = 15,     /* i32 s, default 0 (-604800..604800)       */
  DNS_OPT_MAXTTL = 16,     /* i32 s, default 604800 (-604800..604800)  */
  DNS_OPT_MAXTIME = 17,    /* query life time, default 60000 ms; 0 means none */
  DNS_OPT_NMMSG = 18,      /* reserved: neither set nor read           */
  DNS_OPT_RZQUOTA = 19     /* UDP sockets per ready-set member, default 2 (1..65536) */
} dns_opt;

/* ------------------------------------------------------------------------ */
/* Callbacks and debug events                                                */
/* ------------------------------------------------------------------------ */

/* Completion of a query: (context, handle, result, result size, data). The
 * delivery's status is dns_get_status(ctx). */
typedef void dns_query_fn(dns_ctx *ctx, dns_qhdl *qh, void *result, unsigned size, void *data);
/* Turns an answer packet into a result the callback receives and owns:
 * (context, handle, question name, packet, answer section, packet end,
 * result out, flags 0) -> result size or a negative status. */
typedef int dns_parse_fn(dns_ctx *ctx, dns_qhdl *qh, const dnsc_t *qdn, const dnsc_t *pkt,
                         const dnsc_t *cur, const dnsc_t *end, void **result, int flags);
/* Debug events: (context, handle or null, code, event record, data). */
typedef void dns_dbg_fn(dns_ctx *ctx, dns_qhdl *qh, int code, void *info, void *data);
/* Distributed-cache failures (code DNS_DC_CHFAIL). */
typedef void dns_dcache_fn(dns_ctx *ctx, dns_qhdl *qh, int code, void *info, void *data);
#define DNS_DC_CHFAIL 1

/* Socket records handed to owners (dns_sockio and the socket-management
 * callback). */
#define DNS_IO_IN 1
#define DNS_IO_OUT 2
#define DNS_IO_ERR 4
#define DNS_IO_HUP 8
typedef struct dns_ios {
  dnsock_t dnsio_sock;
  int32_t dnsio_events;
} dns_ios;
typedef enum dns_pmcode {
  DNS_PM_OPEN = 0, DNS_PM_CLOSE = 1, DNS_PM_ADD = 2, DNS_PM_DELETE = 3,
  DNS_PM_REQUEST = 4, DNS_PM_MODIFY = 5, DNS_PM_DROP = 6
} dns_pmcode;
typedef void dns_upm_fn(dns_ctx *ctx, int code, dns_ios *ios, void *sdata, void *data);
/* Timer: with a context, call the time-out processing at `when`
 * (dns_tv_zero: at once; dns_tv_infinite: not needed); with a null context
 * the timer is cancelled. */
typedef void dns_utm_fn(dns_ctx *ctx, dns_timeval when, void *data);

/* Debug codes: area in bits 16..23, number in the low 16 bits, bit 0x8000
 * marks failures. */
#define DNS_D_SYS 0xFF0000
#define DNS_D_CODE 0xFFFF
#define DNS_D_ERR 0x8000
#define DNS_D_Z 0xFF000000u
enum dns_dcode {
  DNS_D_PKT = 0, DNS_D_CU = 1, DNS_D_CH = 2, DNS_D_NET = 3,
  DNS_D_PKT_REQ = 0x0, DNS_D_PKT_RPAN = 0x1, DNS_D_PKT_RPCNAME = 0x4, DNS_D_PKT_RPNS = 0x5,
  DNS_D_PKT_RPDC = 0x6, DNS_D_PKT_RPSTAT = 0x7,
  DNS_D_PKT_RPINV = 0x8000, DNS_D_PKT_NOREQ = 0x8001, DNS_D_PKT_RFINV = 0x8002,
  DNS_D_PKT_LAME = 0x8003, DNS_D_PKT_TC = 0x8004, DNS_D_PKT_NEDNS0 = 0x8005,
  DNS_D_PKT_SERVERR = 0x8006, DNS_D_PKT_NOQR = 0x8007, DNS_D_PKT_INVSOA = 0x8008,
  DNS_D_CU_AN = 0x10000, DNS_D_CU_NOAN = 0x10001, DNS_D_CU_NS = 0x10002,
  DNS_D_CU_CNAME = 0x10003, DNS_D_CU_SERV = 0x10004,
  DNS_D_NET_CONNOPEN = 0x30000, DNS_D_NET_CONNCLOSE = 0x30001, DNS_D_NET_CONNABORT = 0x30002,
  DNS_D_NET_SOCKOPEN = 0x30003, DNS_D_NET_SOCKCLOSE = 0x30004, DNS_D_NET_TIMEOUT = 0x30005,
  DNS_D_NET_SENDFAIL = 0x38000, DNS_D_NET_RECVFAIL = 0x38001, DNS_D_NET_CONNFAIL = 0x38002,
  DNS_D_NET_CONNBRK = 0x38003, DNS_D_NET_RECVTRUNC = 0x38004, DNS_D_NET_RECVUNEXP = 0x38005
};

/* Event record of packets (area DNS_D_PKT). */
typedef struct dns_dpkt {
  const dnsc_t *dnsd_pkt;
  unsigned dnsd_plen;
  const dns_sockaddr *dnsd_lsa; /* local address */
  const dns_sockaddr *dnsd_rsa; /* remote address */
  int32_t dnsd_proto;
  dns_msec dnsd_rtt;
} dns_dpkt;

/* Event record of sockets (area DNS_D_NET). */
typedef struct dns_dnet {
  dnsock_t dnsd_sock;
  const dns_sockaddr *dnsd_lsa;
  const dns_sockaddr *dnsd_rsa;
  int32_t dnsd_proto;
  int32_t dnsd_errno;
  const dnsc_t *dnsd_pkt;
  unsigned dnsd_plen;
} dns_dnet;

/* Each registration replaces the earlier one; `data` is handed back on
 * every call. */
QELSDK_API void dns_set_dbgfn(dns_ctx *ctx, dns_dbg_fn *fn, void *data);
QELSDK_API void dns_set_dcfn(dns_ctx *ctx, dns_dcache_fn *fn, void *data);
/* A null fn restores the built-in binder dns_rndbind. */
QELSDK_API void dns_set_bindfn(dns_ctx *ctx, dns_bind_fn *fn, void *data);
QELSDK_API void dns_set_pmcbck(dns_ctx *ctx, dns_upm_fn *fn, void *data);
QELSDK_API void dns_set_tmcbck(dns_ctx *ctx, dns_utm_fn *fn, void *data);

/* ------------------------------------------------------------------------ */
/* Life cycle                                                                */
/* ------------------------------------------------------------------------ */

/* Closes the context, frees its cost zone and expected servers and sets
 * every option to its default: no servers, roots, interfaces or search
 * list. */
QELSDK_API void dns_reset(dns_ctx *ctx);
/* A closed, independent copy of `copy` (null: dns_defctx) with its
 * options, callbacks, servers, roots, interfaces, search list, cost zone
 * and expected servers; statistics settings without records. Null on no
 * memory. Release with dns_destroy. */
QELSDK_API dns_ctx *dns_new(const dns_ctx *copy);
/* dns_reset, then frees a context made by dns_new (the built-in context is
 * only reset). */
QELSDK_API void dns_destroy(dns_ctx *ctx);
/* Ends every query and frees the work areas, pools and statistics records;
 * the configuration stays. A context never reset is left alone. */
QELSDK_API void dns_close(dns_ctx *ctx);

/* Prepares a configured, closed context for queries: a search list gets
 * its closing root entry, no servers or roots mean 127.0.0.1, ports 0 get
 * the context port, no interface means 0.0.0.0 with UDP sockets only; the
 * sockets are opened. 0 (also for an open context), DNS_E_INVAL for a
 * context never reset, DNS_E_NOIFACE, DNS_E_NOMEM or a socket error (the
 * context is then closed and the code is in dns_get_status). */
QELSDK_API int dns_open(dns_ctx *ctx);
/* Fills up to nios records with the sockets to watch and the events each
 * wants; returns the number of sockets (which may exceed nios), 0 for a
 * closed context. */
QELSDK_API int dns_sockio(dns_ctx *ctx, dns_ios *ios, unsigned nios);

/* ------------------------------------------------------------------------ */
/* Queries                                                                   */
/* ------------------------------------------------------------------------ */

/*
 * Submits a query for the wire name dn (copied) and returns its handle, or
 * null with the reason in dns_get_status: DNS_E_INVAL for a context that
 * is not open, DNS_E_BADQUERY (null name, class or type 0, contradicting
 * flags, DNS_RCRS, an empty explicit server list), DNS_E_TEMPFAIL,
 * DNS_E_NOMEM, DNS_E_FAIL (no server). flags are or-ed with the context's
 * DNS_OPT_FLAGS. cbck (null: none) is called exactly once per handle from
 * inside dns_timeouts, dns_ioevent, dns_cancel or dns_close, with the
 * delivery's status in dns_get_status: 0, DNS_E_NXDOMAIN, DNS_E_NODATA,
 * DNS_E_TEMPFAIL (servers or time exhausted), DNS_E_CANCEL, or a parse
 * error. The result is parse's output (the caller owns it), or, without a
 * parse function, the answer packet itself (valid during the call only).
 * The answer packet has identifier 0 and times to live clamped to the
 * context's bounds.
 */
QELSDK_API dns_qhdl *dns_submit_dn(dns_ctx *ctx, const dnsc_t *dn, int qcls, int qtyp, int flags,
                                   dns_parse_fn *parse, dns_query_fn *cbck, void *data);
/* As dns_submit_dn, asking only the ssize bytes of packed socket addresses
 * at serv (null or 0: the context's servers). */
QELSDK_API dns_qhdl *dns_submit_dn_serv(dns_ctx *ctx, const dnsc_t *dn, int qcls, int qtyp, int flags,
                                        const void *serv, unsigned ssize, dns_parse_fn *parse,
                                        dns_query_fn *cbck, void *data);
/* Answers a question from the final-answer cache alone, at once, in the
 * calling thread: when the cache holds a live answer that a question
 * submitted with these flags would be given from it, the answer is made
 * and delivered exactly as the event loop would deliver it (cbck is called
 * once, with the status in dns_get_status) and the result is 1. 0 when the
 * question would go to the network (nothing cached, an expired entry, a
 * search list to follow, a cache the flags bypass); nothing is called.
 * DNS_E_NOMEM or DNS_E_BADQUERY otherwise. The context is used as the
 * consultation's workspace: give each thread its own, made by dns_new and
 * never opened, with the caches of the context whose answers it gives. */
QELSDK_API int dns_answer_cached(dns_ctx *ctx, const dnsc_t *dn, int qcls, int qtyp, int flags,
                                 dns_parse_fn *parse, dns_query_fn *cbck, void *data);
/* A text name; one without a trailing dot goes through the search list. */
QELSDK_API dns_qhdl *dns_submit_p(dns_ctx *ctx, const char *name, int qcls, int qtyp, int flags,
                                  dns_parse_fn *parse, dns_query_fn *cbck, void *data);
/* Calls the handle's callback with DNS_E_CANCEL and a null result and
 * forgets the handle; the query ends when no handle remains. 0,
 * DNS_E_INVAL for a null or dead handle, DNS_E_BADQUERY for a handle in a
 * synchronous resolution. */
QELSDK_API int dns_cancel(dns_ctx *ctx, dns_qhdl *qh);
/* A callback that does nothing. */
QELSDK_API void dns_dummy_cb(dns_ctx *ctx, dns_qhdl *qh, void *result, unsigned size, void *data);

/* Synchronous resolution: drives the context (poll) until the handle's
 * query completes. The result (its size in dns_get_status), or null with
 * the status in dns_get_status. */
typedef struct dns_resolve_data {
  int dnsrd_done;
  void *dnsrd_result;
  unsigned dnsrd_size;
} dns_resolve_data;
QELSDK_API void *dns_resolve(dns_ctx *ctx, dns_qhdl *qh);
QELSDK_API void *dns_resolve_p(dns_ctx *ctx, const char *name, int qcls, int qtyp, int flags, dns_parse_fn *parse);
QELSDK_API void *dns_resolve_dn(dns_ctx *ctx, const dnsc_t *dn, int qcls, int qtyp, int flags, dns_parse_fn *parse);

/* Lets due queries progress (send, retransmit, fail) and returns how long
 * the driver may wait before calling again: at most maxwait, maxwait when
 * no query is queued. A zero or infinite now reads the clock. */
QELSDK_API dns_timeval dns_timeouts(dns_ctx *ctx, dns_timeval maxwait, dns_timeval now);
/* Handles the events of one socket listed by dns_sockio (others are
 * ignored). A zero now reads the clock. */
QELSDK_API void dns_ioevent(dns_ctx *ctx, dns_ios *ios, dns_timeval now);
/* Re-evaluates the timer callback at time now (zero: as if due). */
QELSDK_API void dns_request_utm(dns_ctx *ctx, dns_timeval now);

/* ------------------------------------------------------------------------ */
/* Options                                                                   */
/* ------------------------------------------------------------------------ */

/*
 * Sets option `opt` from `siz` bytes at `val`:
 *   DNS_OPT_FLAGS: u32; the bits of DNS_WINTERNAL keep the context's.
 *   time options (1, 2, 3, 17): a dns_timeval (siz >= 8), rounded to ms;
 *     negative gives DNS_E_BADQUERY; for 17, 0 means no limit.
 *   11, 12: to the statistics set; a refused value gives DNS_E_FAIL.
 *   15, 16: i32 clamped to -604800..604800; a minimum above the maximum
 *     (or a maximum below the minimum) gives DNS_E_BADQUERY.
 *   others: u32 clamped into the option's bounds as an unsigned number.
 * Null val or siz below 4: DNS_E_INVAL; 18 and unknown numbers:
 * DNS_E_NOSYS.
 */
QELSDK_API int dns_set_opt(dns_ctx *ctx, int opt, const void *val, unsigned siz);
/* Writes the option as a 32-bit value (time options in ms). Null val or
 * siz 0: DNS_E_INVAL; siz below 4: DNS_E_NOBUFS; 15, 16, 18 and unknown
 * numbers: DNS_E_NOSYS. */
QELSDK_API int dns_get_opt(dns_ctx *ctx, int opt, void *val, unsigned siz);
/*
 * Applies options written as text, words separated by blanks, in the form
 * of resolv.conf's "options" line: name, ":" or "=", a decimal number (time
 * options in seconds with an optional fraction). Names: retrans, timeout,
 * rtrtime, tcp_timeout, retry, attempts, ndots, udpbuf, port, maxloop,
 * maxalias, maxchild, bsc_size, bsc_updtime, bsc_uptime, shsize, nbest,
 * maxtime, nmmsg, rzquota. Unknown words are skipped, values out of range
 * are clamped or dropped. A known name not followed by ":" or "=" and a
 * digit stops the text with DNS_E_FORMERR; the options before it stay set.
 * A null text is 0.
 */
QELSDK_API int dns_set_opts(dns_ctx *ctx, const char *opts);

/* ------------------------------------------------------------------------ */
/* Configuration from resolv.conf and the environment                        */
/* ------------------------------------------------------------------------ */

/*
 * Resets the context and configures it from the file UDNS_RESOLV_CONF names
 * (else "/etc/resolv.conf", first 2048 bytes) and the variables NSCACHEIP
 * (or NAMESERVERS), LOCALDOMAIN and RES_OPTIONS; adds the built-in root
 * servers when none were configured. Bad input is skipped. 0, DNS_E_FAIL
 * when the roots cannot be added, or, with do_open not 0, the result of
 * opening.
 */
QELSDK_API int dns_init(dns_ctx *ctx, int do_open);
/* Replaces the roots by the 13 built-in root servers (port 0): their
 * number, or a negative status. */
QELSDK_API int dns_set_defroot(dns_ctx *ctx);

/* ------------------------------------------------------------------------ */
/* Servers, roots, interfaces, search list, cost zone                        */
/* ------------------------------------------------------------------------ */

/* Each returns the table's new count or a negative status; a null address
 * or text clears the table. Tables hold 32 servers, 32 roots, 16
 * interfaces (DNS_E_NOBUFS beyond). Text is dotted IPv4 (DNS_E_INVAL
 * otherwise) and gives port 0. */
#define DNS_MAXSERV 32
#define DNS_MAXIFACE 16
#define DNS_MAXSRCH 1024 /* bytes of the search list */
QELSDK_API int dns_add_serv(dns_ctx *ctx, const char *text);
QELSDK_API int dns_add_serv_s(dns_ctx *ctx, const dns_sockaddr *sa);
QELSDK_API int dns_add_root(dns_ctx *ctx, const char *text);
QELSDK_API int dns_add_root_s(dns_ctx *ctx, const dns_sockaddr *sa);
/* An interface with the number of UDP and TCP sockets to open on it. Each
 * kind with a count above 0 is probed by opening and closing one socket on
 * the address (DNS_E_FAIL when that fails; nothing is added). */
QELSDK_API int dns_add_iface(dns_ctx *ctx, const char *text, unsigned nudp, unsigned ntcp);
QELSDK_API int dns_add_iface_s(dns_ctx *ctx, const dns_sockaddr *sa, unsigned nudp, unsigned ntcp);
/* Expected servers: DNS_E_INVAL for bad text, DNS_E_FAIL (text form) or
 * DNS_E_NOMEM (address form) on no memory. An address already present
 * leaves the count unchanged. */
QELSDK_API int dns_add_expserv(dns_ctx *ctx, const char *text);
QELSDK_API int dns_add_expserv_s(dns_ctx *ctx, const dns_sockaddr *sa);

/* Copy the 16-byte entries while they fit in *size bytes and set *size to
 * the bytes all entries need: the count, or DNS_E_NOBUFS when buf was given
 * and is too small. dns_get_iface answers DNS_E_NOBUFS whenever the space
 * given (0 for a null buf) is too small. */
QELSDK_API int dns_get_serv(dns_ctx *ctx, void *buf, unsigned *size);
QELSDK_API int dns_get_root(dns_ctx *ctx, void *buf, unsigned *size);
QELSDK_API int dns_get_iface(dns_ctx *ctx, void *buf, unsigned *size);
/* 1 and the socket counts of the interface with sa's address, 0 when none,
 * DNS_E_AFNOSUP for another family. */
QELSDK_API int dns_get_ifcap(dns_ctx *ctx, const dns_sockaddr *sa, unsigned *nudp, unsigned *ntcp);

/* Appends a text domain name to the search list (1024 bytes of wire
 * names): 0, or DNS_E_INVAL for an invalid name or one that does not fit
 * (the list unchanged). Null clears the list. */
QELSDK_API int dns_add_srch(dns_ctx *ctx, const char *text);

/* The zone under which cost hints of expected servers are asked (TXT of
 * the reversed address under it): 0, DNS_E_NOMEM, or DNS_E_INVAL for an
 * invalid name (then no zone is left). Null removes it. */
QELSDK_API int dns_set_cost_zone(dns_ctx *ctx, const char *text);

/*
 * Parses one cost hint: "bsc2 <cost> <target interval ms>" ("bsc" in any
 * case; blanks around the fields). The cost is 0 or 2^-14..16384; a cost of
 * 0 needs an interval of 0. Stores it in iexp (valid until now + ttl) and
 * returns 0; a text not starting with "bsc" returns 0 and changes nothing.
 * DNS_E_INVAL for null arguments or ttl <= 0, DNS_E_NODATA for len 0,
 * DNS_E_PROTOCOL for a malformed hint (iexp unchanged).
 */
QELSDK_API int dns_exp_parse(const char *text, unsigned len, int ttl, dns_exp_info *iexp, dns_time now);

/* ------------------------------------------------------------------------ */
/* Per-server statistics reports                                             */
/* ------------------------------------------------------------------------ */

/* 0 and the value; DNS_E_INVAL for a null address or out-pointer;
 * DNS_E_NODATA when the server has no record, was never updated, or (the
 * round-trip values and the score) is skipped or the value is undefined. */
QELSDK_API int dns_get_serv_nqsent(dns_ctx *ctx, const dns_sockaddr *sa, uint64_t *out);
QELSDK_API int dns_get_serv_ntimeout(dns_ctx *ctx, const dns_sockaddr *sa, uint64_t *out);
QELSDK_API int dns_get_serv_nused(dns_ctx *ctx, const dns_sockaddr *sa, uint64_t *out);
QELSDK_API int dns_get_serv_last_check(dns_ctx *ctx, const dns_sockaddr *sa, dns_time *out);
QELSDK_API int dns_get_serv_lastrtt(dns_ctx *ctx, const dns_sockaddr *sa, dns_msec *out);
QELSDK_API int dns_get_serv_avgrtt(dns_ctx *ctx, const dns_sockaddr *sa, dns_msec *out);
QELSDK_API int dns_get_serv_rttsigma(dns_ctx *ctx, const dns_sockaddr *sa, dns_msec *out);
QELSDK_API int dns_get_serv_score(dns_ctx *ctx, const dns_sockaddr *sa, uint32_t *out);

/* ------------------------------------------------------------------------ */
/* Status, counters and caches                                               */
/* ------------------------------------------------------------------------ */

QELSDK_API int dns_get_status(dns_ctx *ctx);
QELSDK_API int dns_set_status(dns_ctx *ctx, int status);
QELSDK_API int dns_get_sflags(dns_ctx *ctx);
QELSDK_API int dns_set_sflags(dns_ctx *ctx, int flags);
/* Sums of the UDP and TCP counters. */
QELSDK_API uint64_t dns_nsent(dns_ctx *ctx);
QELSDK_API uint64_t dns_nrcvd(dns_ctx *ctx);
QELSDK_API uint64_t dns_nbsent(dns_ctx *ctx);
QELSDK_API uint64_t dns_nbrcvd(dns_ctx *ctx);
/* One protocol's counter. REQUIRES: proto 0 (UDP) or 1 (TCP). */
QELSDK_API uint64_t dns_nsent_proto(dns_ctx *ctx, int proto);
QELSDK_API uint64_t dns_nsent_fail_proto(dns_ctx *ctx, int proto);
QELSDK_API uint64_t dns_nsent_again_proto(dns_ctx *ctx, int proto);
QELSDK_API uint64_t dns_nrcvd_proto(dns_ctx *ctx, int proto);
QELSDK_API uint64_t dns_nrcvd_fail_proto(dns_ctx *ctx, int proto);
QELSDK_API uint64_t dns_nrcvd_again_proto(dns_ctx *ctx, int proto);
QELSDK_API uint64_t dns_nbsent_proto(dns_ctx *ctx, int proto);
QELSDK_API uint64_t dns_nbrcvd_proto(dns_ctx *ctx, int proto);
/* Requests, server entries and pooled query handles in use. */
QELSDK_API unsigned dns_nrequest(dns_ctx *ctx);
QELSDK_API unsigned dns_nserver(dns_ctx *ctx);
QELSDK_API unsigned dns_nqhandle(dns_ctx *ctx);
/* Scheduled queries, active and inactive. */
QELSDK_API unsigned dns_active(dns_ctx *ctx);

/* Accessors of a query handle. REQUIRES: a live handle. */
QELSDK_API const dnsc_t *dns_qdn(const dns_qhdl *qh);
QELSDK_API int dns_qtyp(const dns_qhdl *qh);
QELSDK_API int dns_qcls(const dns_qhdl *qh);
QELSDK_API int dns_qflags(const dns_qhdl *qh);   /* without the low 16 bits */
QELSDK_API dns_timeval dns_qstime(const dns_qhdl *qh);
QELSDK_API unsigned dns_qnsent(const dns_qhdl *qh);
QELSDK_API unsigned dns_qnrcvd(const dns_qhdl *qh);
QELSDK_API uint64_t dns_qnbsent(const dns_qhdl *qh);
QELSDK_API uint64_t dns_qnbrcvd(const dns_qhdl *qh);
QELSDK_API unsigned dns_qnsent_proto(const dns_qhdl *qh, int proto);
QELSDK_API unsigned dns_qnrcvd_proto(const dns_qhdl *qh, int proto);
QELSDK_API uint32_t dns_qnbsent_proto(const dns_qhdl *qh, int proto);
QELSDK_API uint32_t dns_qnbrcvd_proto(const dns_qhdl *qh, int proto);
/* Null for the engine's own handles (statistics and cost-probe queries). */
QELSDK_API void *dns_qudata(const dns_qhdl *qh);
QELSDK_API dns_query_fn *dns_qcbck(const dns_qhdl *qh);
QELSDK_API dns_parse_fn *dns_qparse(const dns_qhdl *qh);
/* 1 unless the query is shared and the handle is not its first. */
QELSDK_API int dns_qisprime(const dns_qhdl *qh);

/* Answer (usage bit 1) and referral (bit 2) cachers, borrowed; null
 * removes. */
#define DNS_CU_ANS 1
#define DNS_CU_REF 2
QELSDK_API int dns_set_cache(dns_ctx *ctx, int usage, dns_cacher *cacher);
QELSDK_API dns_cacher *dns_get_cache(dns_ctx *ctx, int usage);

/* The context's result buffer grown to at least `size` bytes (contents
 * kept), valid until dns_close; null on no memory (the old buffer stays).
 * dns_ensure_resbuf ignores `buf`. */
QELSDK_API void *dns_get_resbuf(dns_ctx *ctx, unsigned size);
QELSDK_API void *dns_ensure_resbuf(dns_ctx *ctx, void *buf, unsigned size);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_RESOLV_H */
