/* The resolver engine: the socket table, the UDP transport, the response
 * work area (reading, matching, classifying, caching and preparing a
 * reply) and the engine steps that tie them to queries (opening, sending,
 * reply processing, time-outs).
 *
 * One thread at a time, as for everything the context owns. Nothing here
 * takes a lock except the caches' own puts and look-ups. */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_ENGINE_INTERNAL_H
#define QELSDK_NEWERBL_RESOLVER_DNS_ENGINE_INTERNAL_H

#include "dns_ctx_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Responses                                                                 */
/* ------------------------------------------------------------------------ */

typedef enum dns_rpflags {
  DNS_RF_QD = 0x001,
  DNS_RF_AN = 0x002,
  DNS_RF_SOA = 0x004,
  DNS_RF_NS = 0x008,
  DNS_RF_CNAME = 0x010,
  DNS_RF_CACHED = 0x020,
  DNS_RF_CTL = 0x040,
  DNS_RF_CNAMECTL = 0x080,
  DNS_RF_DO = 0x100,
  DNS_RF_SERV = 0x200,
  DNS_RF_EDNS0 = 0x400,
  DNS_RF_REQEDNS0 = 0x800
} dns_rpflags;

/* The work area every reply passes through; it begins with its parse state,
 * so it serves wherever a dns_parse is expected. */
typedef struct dns_response {
  dns_parse dnsrp_p;
  int32_t dnsrp_status;
  uint16_t dnsrp_flags;
  uint16_t dnsrp_id;
  int dnsrp_opcode;
  int dnsrp_rcode;
  dnsc_t dnsrp_qdn[DNS_MAXDN];
  dnsc_t dnsrp_ctl[DNS_MAXDN];
  int dnsrp_qcls;
  int dnsrp_qtyp;
  dnsc_t dnsrp_cname[DNS_MAXDN];
  dnsc_t dnsrp_ns[DNS_MAXDN];
  dns_rr dnsrp_soa;
} dns_response;

/* Reads the header, question and OPT record of the plen-byte reply at pkt
 * (the bytes stay where they are): 0 or DNS_E_PROTOCOL. */
int dns_response_init(dns_ctx *ctx, dns_response *rp, const dnsc_t *pkt, unsigned plen);
/* 0 when the reply fits the request r (EDNS0 and opcode rules), else
 * DNS_E_PROTOCOL. */
int dns_response_match(dns_ctx *ctx, dns_response *rp, const dns_request *r);
/* Classifies answer and authority sections relative to the question and the
 * control name ctl (null for stub queries): 0, DNS_E_PROTOCOL,
 * DNS_E_NOMEM or a parse code. */
int dns_response_fill(dns_ctx *ctx, dns_response *rp, const dnsc_t *ctl);
/* Offers a classified reply to the caches; never fails visibly. */
void dns_response_cache(dns_ctx *ctx, dns_response *rp, dns_time now);
/* Builds the caller's answer packet for q in dnsc_apbuf and re-reads rp
 * from it: 0 or a negative status. */
int dns_response_prepare(dns_ctx *ctx, dns_query *q, dns_response *rp, dns_timeval now);
/* Appends rr to the packet being built in *pbuf (*pbsiz bytes), growing the
 * buffer to exactly what is needed when it does not fit. */
int _dns_pbuf_addrr(dnsc_t **pbuf, uint32_t *pbsiz, dns_packet *pk, const dns_parse *p, dns_rr *rr, int save);
/* Sorts record positions (owner, class, type, data) and nulls duplicates. */
void dns_usort_rrs(const dnsc_t *pkt, const dnsc_t *end, const dnsc_t **rrs, unsigned nrr);
/* Grows dnsc_rrs to hold n positions: 0 or DNS_E_NOMEM. */
int dns_rrs_reserve(dns_ctx *ctx, unsigned n);

/* ------------------------------------------------------------------------ */
/* Socket table                                                              */
/* ------------------------------------------------------------------------ */

/* UDP sockets of the default interface (0.0.0.0) when none is configured:
 * more than one, so that a used socket is replaced by one on a fresh random
 * port instead of carrying every query of the context's life. */
#define DNS_DEFIFACE_NUDP 8
/* Request-table buckets shared out over the UDP slots. */
#define DNS_RTABLE_BUCKETS 16384

static inline dns_udpx *dns_sock_udpx(dns_sock *s) { return &((dns_udpsock *)s)->dnsus_x; }
/* The local address of an open socket: its interface with its port. */
void dns_sock_sa(const dns_sock *s, dns_sockaddr *sa);

void dns_stable_reset(dns_stable *st);
int dns_stable_init(dns_stable *st, dns_ctx *ctx);
void dns_stable_destroy(dns_stable *st);
dns_sock *dns_stable_sock(dns_stable *st, int af, dns_proto proto);
void dns_stable_aquire(dns_stable *st, dns_sock *s, int ioevt);
void dns_stable_release(dns_stable *st, dns_sock *s, int ioevt);
void dns_stable_recycle(dns_stable *st);
dns_sock *dns_stable_search(dns_stable *st, dnsock_t fd);
dns_sock *dns_stable_first(dns_stable *st);
dns_sock *dns_stable_next(dns_stable *st, dns_sock *s);
dns_sock *dns_stable_prev(dns_stable *st, dns_sock *s);
dns_sock *dns_stable_last(dns_stable *st);
/* 1 when the table has any slot. */
int dns_stable_open(const dns_stable *st);
void _dns_upm_manage(dns_ctx *ctx, int code, dns_ios *ios, void **sdata);

/* ------------------------------------------------------------------------ */
/* UDP transport                                                             */
/* ------------------------------------------------------------------------ */

int dns_udp_init(dns_udpsock *s, uint32_t rtsize);
void dns_udp_destroy(dns_udpsock *s);
void dns_udp_ios(dns_sock *s, dns_ios *ios);
int dns_udp_send(dns_ctx *ctx, dns_query *q, dns_serv *serv, dns_bsc_info *ibsc, dns_exp_info *iexp, dns_timeval now);
void dns_udp_ioevent(dns_ctx *ctx, dns_sock *s, int *ioevt, dns_timeval now);
int dns_udp_recv(dns_ctx *ctx, dns_sock *s, dns_query **q, dns_response *rp, dns_serv **serv, dns_bsc_info **ibsc,
                 dns_msec *rtt, dns_timeval now);
void dns_udp_drop(dns_ctx *ctx, dns_request *r);
/* A fresh random query identifier. */
uint16_t dns_new_qid(dns_ctx *ctx);
/* now + tmo ms, or infinite when now is infinite or tmo is not finite. */
dns_timeval dns_deadline_at(dns_timeval now, dns_msec tmo);
/* Tells the distributed-cache callback, once per query, that the cache
 * does not hold the answer yet. */
void dns_dc_notify(dns_ctx *ctx, dns_query *q);

/* ------------------------------------------------------------------------ */
/* TCP transport                                                             */
/* ------------------------------------------------------------------------ */

static inline dns_tcpx *dns_sock_tcpx(dns_sock *s) { return &((dns_tcpsock *)s)->dnsts_x; }
/* A closed slot with a 50-byte buffer: 0 or DNS_E_NOMEM. */
int dns_tcp_init(dns_tcpsock *t);
/* Back to idle with a 50-byte buffer, when the socket table closes it. */
void dns_tcp_reset(dns_sock *s);
void dns_tcp_destroy(dns_tcpsock *t);
/* The events a connection state wants. */
int dns_tcp_iolist(int state);
void dns_tcp_ios(dns_sock *s, dns_ios *ios);
/* Starts a connection carrying one request of q to serv: 0 with the request
 * registered with q, else a negative status and nothing registered. */
int dns_tcp_send(dns_ctx *ctx, dns_query *q, dns_serv *serv, dns_timeval now);
/* Drives the connection on readiness events; IN left set means the reply
 * body can be read with dns_tcp_recv. */
void dns_tcp_ioevent(dns_ctx *ctx, dns_sock *s, int *ioevt);
/* 0: the reply fits its request (now detached, connection closing);
 * DNS_E_PROTOCOL or a dns_response_init code with *q set: refused and the
 * connection given up; DNS_E_NODATA: distributed-cache failure, the
 * request stays; DNS_E_AGAIN: nothing complete; DNS_E_FAIL or a read
 * error: the connection broke. */
int dns_tcp_recv(dns_ctx *ctx, dns_sock *s, dns_query **q, dns_response *rp, dns_serv **serv, dns_msec *rtt,
                 dns_timeval now);
void dns_tcp_drop(dns_ctx *ctx, dns_request *r);
void dns_tcp_abort(dns_ctx *ctx, dns_sock *s);
/* Closes a TCP socket that dns_stable_sock opened and that was never
 * acquired, and frees its slot. */
void dns_stable_abort(dns_stable *st, dns_sock *s);
/* The socket and events a slot of either protocol wants watched. */
void dns_sock_ios(dns_sock *s, dns_ios *ios);

/* Drops a request through its transport (or just from its query when it
 * is on no socket). */
void dns_request_drop(dns_ctx *ctx, dns_request *r);
/* Expected-server use at time t. */
void dns_exp_statupd(dns_exp_info *iexp, dns_timeval t);
/* Submits a cost probe for the expected server sa (entry iexp): the TXT
 * records of its address under the cost zone, asked of the context's
 * servers and sa, due at once; marks the entry probed and counts a use.
 * Failures leave dnsc_qstatus set and nothing submitted. */
void dns_exp_probe(dns_ctx *ctx, const dns_sockaddr *sa, dns_exp_info *iexp, dns_timeval now);
/* The probe's completion: the first cost hint among the texts (data: the
 * entry) is stored; without one the entry's deadline becomes 0. */
void dns_exp_cb(dns_ctx *ctx, dns_qhdl *qh, void *result, unsigned size, void *data);

/* Reports an event to every handle of q (or with a null handle when q is
 * null). */
void dns_debug_q(dns_ctx *ctx, dns_query *q, int code, void *info);

/* ------------------------------------------------------------------------ */
/* Engine                                                                    */
/* ------------------------------------------------------------------------ */

void dns_qsend(dns_ctx *ctx, dns_query *q, dns_timeval now);
int dns_trysend_udp(dns_ctx *ctx, dns_query *q, dns_timeval now);
void dns_input(dns_ctx *ctx, dns_sock *s, dns_timeval now);
int dns_next_srch(dns_ctx *ctx, dns_query *q);
/* After the search list ended in NXDOMAIN: goes back to the name that had
 * no data (the name as given, or the list entry that answered NODATA) so
 * that its NODATA answer completes the query. 1 when a name was restored,
 * 0 when there is none (the NXDOMAIN stands). */
int dns_srch_back_to_nodata(dns_ctx *ctx, dns_query *q);
void dns_fin_query(dns_ctx *ctx, dns_query *q, dns_response *rp, dns_timeval now);
void dns_end_query(dns_ctx *ctx, dns_query *q, int status, dns_response *rp);
/* Unschedules q, drops its requests and frees its servers (and, for an
 * iterative query, detaches its child and frees its name-server names). */
void dns_query_teardown(dns_ctx *ctx, dns_query *q);
/* The timer callback step of the time-out processing. */
void dns_timer_update(dns_ctx *ctx, dns_timeval now);
/* Ends every query (callers hear DNS_E_CANCEL) and closes the sockets. */
void dns_engine_close(dns_ctx *ctx);
/* Shrinks the packet buffers back to dnsc_udpbuf bytes when larger. */
void dns_shrink_pbufs(dns_ctx *ctx);
/* Reply processing hooks for iterative queries: a packet event of q about
 * the reply in rp, and the after-reply step (q is sent again when none of
 * its requests is left). */
void dns_reply_event(dns_ctx *ctx, dns_query *q, int code, dns_response *rp, dns_sock *s, const dns_serv *serv,
                     dns_msec rtt);
void dns_reply_retry(dns_ctx *ctx, dns_query *q, dns_timeval now);

/* ------------------------------------------------------------------------ */
/* Iterative resolution (DNS_RCRS queries)                                   */
/* ------------------------------------------------------------------------ */

/* Servers from the recursion cache's deepest zone at or above the control
 * name whose name servers have cached addresses: the number added (the
 * control name moves to that zone), 0, or a negative status. */
int dns_find_ns(dns_ctx *ctx, dns_query *q, dns_timeval now);
/* dns_find_ns, else the root servers with the root as control name: 0 or
 * a negative status. */
int dns_restart_recursion(dns_ctx *ctx, dns_query *q, dns_timeval now);
/* Addresses for the remembered name-server names from the caches (their
 * number), else a child address query (0; also 0 when nothing can be
 * done), or a negative status also left in dnsc_qstatus. */
int dns_find_serv(dns_ctx *ctx, dns_query *q, dns_timeval now);
/* Completion of a child address query; data is the parent or null. */
void dns_servreq_cb(dns_ctx *ctx, dns_qhdl *qh, void *result, unsigned size, void *data);
/* A reply alias that loops back into the followed chain: 1 (the chain was
 * repaired from the cache; resolve again), 0, DNS_E_PROTOCOL or
 * DNS_E_CNLOOP. */
int dns_inspect_cnames(dns_ctx *ctx, dns_query *q, dns_response *rp, dns_timeval now);
/* The servers of q are used up: 1 when new ones were found (send again),
 * 0 when the call ends (q waits, is parked or was ended). */
int dns_iter_exhausted(dns_ctx *ctx, dns_query *q, dns_timeval now);
/* The iterative part of judging a NOERROR or NXDOMAIN reply classified
 * against the control name. */
void dns_iter_reply(dns_ctx *ctx, dns_sock *s, dns_query *q, dns_response *rp, dns_serv *serv, dns_msec rtt,
                    dns_timeval now);

/* Answers from the answer cache. dns_get_chdrr reads the next record of a
 * lookup record (with soa: its SOA) into dnsc_rdata, growing it once: 1, 0
 * at the end, DNS_E_FAIL, DNS_E_NOMEM or a read code. dns_find_ans_cname
 * builds a cached response for q's current name in rp: 1 (rp holds it,
 * marked DNS_RF_CACHED), 0 (ask the network; an iterative query may have
 * moved to the end of a cached alias chain), -2 (alias budget exceeded) or
 * another negative status. dns_answer_from_cache is the consultation of a
 * due query (the search list applied to cached responses): 1 when q was
 * completed or ended (and freed), 0 when it goes on to the network. */
int dns_get_chdrr(dns_ctx *ctx, dns_cdata *cd, dns_rr *rr, int soa);
int dns_find_ans_cname(dns_ctx *ctx, dns_query *q, dns_response *rp, dns_time now);
int dns_answer_from_cache(dns_ctx *ctx, dns_query *q, dns_timeval now);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_ENGINE_INTERNAL_H */
