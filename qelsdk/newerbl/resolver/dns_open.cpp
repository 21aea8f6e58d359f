// Opening and closing a resolver context for queries: settling servers,
// roots, interfaces and the search list, opening the socket table and
// allocating the work areas; closing ends every query (each caller is told
// DNS_E_CANCEL) and closes every socket. Also the list of sockets an event
// loop watches.
#include <poll.h>

#include <cstring>

#include "dns_engine_internal.h"

namespace {

// Ends q at close: no statistics query is left behind; callers hear
// DNS_E_CANCEL.
void close_query(dns_ctx* ctx, dns_query* q) {
  // Set before the teardown, so that the flag is already in place while it runs.
  q->dnsq_flags |= DNS_DROPSTAT;
  dns_query_teardown(ctx, q);
  // A statistics query is freed without any callback.
  if ((q->dnsq_flags & DNS_STAT) != 0) {
    dns_query_free(ctx, q);
    return;
  }
  ctx->dnsc_qsflags = 0;
  if ((q->dnsq_flags & DNS_SHARED) != 0) {
    // The head is read afresh on each pass instead of keeping a next pointer, because the handle
    // is freed at the end of the pass. The loop relies on that call taking it off the list.
    while (!dns_dl_empty(&q->dnsq_shr.dnsqs_hlist)) {
      dns_qhdl* qh = &DNS_CONTAINER(q->dnsq_shr.dnsqs_hlist.next, dns_qhslot, dnsqhs_link)->dnsqhs_h;
      // Set again for every handle, since the callback before it had the context and may have
      // changed the status.
      ctx->dnsc_qstatus = DNS_E_CANCEL;
      qh->dnsqh_cbck(ctx, qh, nullptr, 0, qh->dnsqh_cbdata);
      dns_qhdl_free(&ctx->dnsc_hpool, qh);
    }
  } else {
    ctx->dnsc_qstatus = DNS_E_CANCEL;
    q->dnsq_hdl.dnsqh_cbck(ctx, &q->dnsq_hdl, nullptr, 0, q->dnsq_hdl.dnsqh_cbdata);
  }
  // Freed last, because the handle given to the callback above lies inside q.
  dns_query_free(ctx, q);
}

// Fills in the port, given in host order: every entry when always is set, otherwise only entries
// whose port is still 0.
void settle_ports(dns_sockaddr* sa, int n, uint32_t port, bool always) {
  for (int i = 0; i < n; ++i)
    if (always || sa[i].sin.sin_port == 0) sa[i].sin.sin_port = htons(static_cast<uint16_t>(port));
}

void default_addr(dns_sockaddr* sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sin.sin_family = AF_INET;
  sa->sin.sin_addr.s_addr = htonl(0x7F000001u);
}

}  // namespace

// Queries end first, while the socket table still exists, then the timer is withdrawn and the
// table destroyed. The loop ends only if close_query takes each query out of the table.
extern "C" void dns_engine_close(dns_ctx* ctx) {
  if (dns_stable_open(&ctx->dnsc_stable)) {
    while (dns_query* q = dns_qtable_first(&ctx->dnsc_qtable)) close_query(ctx, q);
    // A null context with an infinite time tells the timer function that no timeout is wanted any
    // more.
    if (ctx->dnsc_utmfn != nullptr) ctx->dnsc_utmfn(nullptr, dns_tv_infinite, ctx->dnsc_utmctx);
    ctx->dnsc_utmctx = nullptr;
    ctx->dnsc_utmexp = dns_tv_infinite;
  }
  dns_stable_destroy(&ctx->dnsc_stable);
  dns_free(ctx->dnsc_rp);
  // Cleared so that a second close does not free the same block again.
  ctx->dnsc_rp = nullptr;
}

extern "C" int dns_open(dns_ctx* ctx) {
  ctx = dns_ctxp(ctx);
  if ((ctx->dnsc_flags & DNS_INITED) == 0) return DNS_E_INVAL;
  // Opening an open context succeeds and changes nothing.
  if (dns_stable_open(&ctx->dnsc_stable)) return 0;
  // The search list ends with the name as submitted unless it holds it.
  if (ctx->dnsc_srchend > ctx->dnsc_srchbuf) {
    bool has_root = false;
    // The names lie back to back, so each one's length leads to the next; a lone zero byte is the
    // root entry.
    for (const dnsc_t* p = ctx->dnsc_srchbuf; p < ctx->dnsc_srchend; p += dns_dnlen(p))
      if (*p == 0) has_root = true;
    // Two bytes are needed, the root entry and a zero after the new end. Without that room the
    // list stays as it is.
    if (!has_root && ctx->dnsc_srchend + 1 < ctx->dnsc_srchbuf + sizeof ctx->dnsc_srchbuf) {
      *ctx->dnsc_srchend++ = 0;
      *ctx->dnsc_srchend = 0;
      if (ctx->dnsc_srchmax < 1) ctx->dnsc_srchmax = 1;
    }
  }
  if (ctx->dnsc_nserv == 0) {
    default_addr(&ctx->dnsc_serv[0]);
    ctx->dnsc_nserv = 1;
  }
  if (ctx->dnsc_nroot == 0) {
    default_addr(&ctx->dnsc_root[0]);
    ctx->dnsc_nroot = 1;
  }
  settle_ports(ctx->dnsc_serv, ctx->dnsc_nserv, ctx->dnsc_port, false);
  // Unlike the servers above, the roots lose any port they came with.
  settle_ports(ctx->dnsc_root, ctx->dnsc_nroot, ctx->dnsc_port, true);
  for (dns_exp_info* e = dns_exp_first(&ctx->dnsc_exp); e != nullptr; e = dns_exp_next(&ctx->dnsc_exp, e)) {
    auto* sa = const_cast<dns_sockaddr*>(dns_exp_addr(e));
    if (sa->sin.sin_port == 0) sa->sin.sin_port = htons(static_cast<uint16_t>(ctx->dnsc_port));
  }
  int rc = dns_query_fillserv_(ctx, ctx->dnsc_serv, ctx->dnsc_nserv, nullptr, &ctx->dnsc_svlserv, nullptr);
  if (rc >= 0) {
    // A positive result is success too, but the steps below run only while rc is exactly 0.
    rc = 0;
    dns_ifqueue& ifq = ctx->dnsc_ifq4;
    if (ifq.dnsifq_end == ifq.dnsifq_ifaces) {
      // No interface configured: any address, UDP only.
      dns_iface* f = ifq.dnsifq_end++;
      std::memset(f, 0, sizeof *f);
      f->dnsif_sa.sin.sin_family = AF_INET;
      f->dnsif_ludp = DNS_DEFIFACE_NUDP;
      f->dnsif_ltcp = 0;
      // Both start positions must point at the entry just added, which serves as the only
      // interface.
      ifq.dnsifq_udp = ifq.dnsifq_tcp = ifq.dnsifq_ifaces;
    }
  }
  if (rc == 0) rc = dns_stable_init(&ctx->dnsc_stable, ctx);
  if (rc == 0) rc = dns_qtable_init(&ctx->dnsc_qtable, ctx);
  if (rc == 0) {
    if (ctx->dnsc_shsize != 0) {
      ctx->dnsc_hbuf = static_cast<dnsc_t*>(dns_malloc(263));
      ctx->dnsc_hbsiz = ctx->dnsc_hbuf != nullptr ? 263 : 0;
    }
    ctx->dnsc_pbuf = static_cast<dnsc_t*>(dns_malloc(ctx->dnsc_udpbuf));
    ctx->dnsc_apbuf = static_cast<dnsc_t*>(dns_malloc(ctx->dnsc_udpbuf));
    // A size is set only when its buffer exists, so size and pointer agree even after a failed
    // allocation.
    ctx->dnsc_pbsiz = ctx->dnsc_pbuf != nullptr ? ctx->dnsc_udpbuf : 0;
    ctx->dnsc_apbsiz = ctx->dnsc_apbuf != nullptr ? ctx->dnsc_udpbuf : 0;
    ctx->dnsc_cdata = dns_cdata_init(1024);
    ctx->dnsc_acdata = dns_cdata_init(1024);
    ctx->dnsc_rp = dns_calloc(1, sizeof(dns_response));
    // All allocations are tried before this one test, which leaves a single failure path through
    // dns_close below.
    if ((ctx->dnsc_shsize != 0 && ctx->dnsc_hbuf == nullptr) || ctx->dnsc_pbuf == nullptr ||
        ctx->dnsc_apbuf == nullptr || ctx->dnsc_cdata == nullptr || ctx->dnsc_acdata == nullptr ||
        ctx->dnsc_rp == nullptr)
      rc = DNS_E_NOMEM;
  }
  if (rc == 0) {
    std::memset(&ctx->dnsc_rqid, 0, sizeof ctx->dnsc_rqid);
    dns_mt_tmseed(&ctx->dnsc_rqid);
    // One poll entry for each socket, UDP and TCP together, so the table must be set up before
    // this point.
    const uint32_t nsock = ctx->dnsc_stable.dnsst_nudpsock + ctx->dnsc_stable.dnsst_ntcpsock;
    ctx->dnsc_pfd = dns_calloc(nsock, sizeof(struct pollfd));
    if (ctx->dnsc_pfd == nullptr) rc = DNS_E_NOMEM;
  }
  if (rc != 0) {
    dns_close(ctx);
    // Stored after dns_close, so that nothing done while closing can replace the reason for the
    // failure.
    ctx->dnsc_qstatus = rc;
    return rc;
  }
  for (int k = 0; k < 2; ++k) {
    ctx->dnsc_nsent[k] = ctx->dnsc_nsent_fail[k] = ctx->dnsc_nsent_again[k] = ctx->dnsc_nrcvd[k] = 0;
    ctx->dnsc_nrcvd_fail[k] = ctx->dnsc_nrcvd_again[k] = ctx->dnsc_nbsent[k] = ctx->dnsc_nbrcvd[k] = 0;
  }
  // A zero time asks for the timer at once.
  dns_request_utm(ctx, dns_tv_zero);
  return 0;
}

// Returns the number of sockets even when ios is null or holds fewer, so a caller can count first
// and then pass an array of that size. A closed context gives 0.
extern "C" int dns_sockio(dns_ctx* ctx, dns_ios* ios, unsigned nios) {
  ctx = dns_ctxp(ctx);
  if (!dns_stable_open(&ctx->dnsc_stable)) return 0;
  unsigned n = 0;
  for (dns_sock* s = dns_stable_first(&ctx->dnsc_stable); s != nullptr; s = dns_stable_next(&ctx->dnsc_stable, s)) {
    if (ios != nullptr && n < nios) dns_sock_ios(s, &ios[n]);
    ++n;
  }
  return static_cast<int>(n);
}

extern "C" void dns_debug_q(dns_ctx* ctx, dns_query* q, int code, void* info) {
  if (ctx->dnsc_udbgfn == nullptr) return;
  if (q == nullptr) {
    dns_debug(ctx, nullptr, code, info);
  } else if ((q->dnsq_flags & DNS_SHARED) != 0) {
    // A shared query is reported once for each handle waiting on it. The next link is read after
    // the call, so the handle must still be on the list when dns_debug returns.
    for (dns_dlink* l = q->dnsq_shr.dnsqs_hlist.next; l != &q->dnsq_shr.dnsqs_hlist; l = l->next)
      dns_debug(ctx, &DNS_CONTAINER(l, dns_qhslot, dnsqhs_link)->dnsqhs_h, code, info);
  } else {
    dns_debug(ctx, &q->dnsq_hdl, code, info);
  }
}
