// The front of the resolver engine: submitting a query (sharing a running
// equal one when the context allows it), delivering results to every
// handle exactly once, cancelling single handles, and synchronous
// resolution that drives the engine itself until the answer arrives.
#include <poll.h>

#include <cstring>
#include <new>

#include "dns_engine_internal.h"

namespace {

// Takes a query from submission to its callbacks. submit settles the flags, then either joins an
// equal query found in the table or builds and schedules a new one, and returns a handle. Finished
// queries go through deliver, which detaches the query first, then calls the handles, then frees
// it; dns_cancel does the same work for one handle. dns_resolve puts its own callback on a handle
// and runs timers and socket events until that callback fires. Failures are reported through the
// context's dnsc_qstatus.
bool is_open(const dns_ctx* ctx) { return dns_stable_open(&ctx->dnsc_stable) != 0 && ctx->dnsc_pbuf != nullptr; }

// Calls one handle with the packet (parsed when it has a parse function)
// or with no result.
void call_handle(dns_ctx* ctx, dns_qhdl* qh, int status, const dnsc_t* pkt, const dnsc_t* cur, const dnsc_t* end) {
  void* result = nullptr;
  unsigned size = 0;
  if (pkt != nullptr) {
    if (qh->dnsqh_parse != nullptr) {
      void* out = nullptr;
      const int r = qh->dnsqh_parse(ctx, qh, pkt + DNS_HSIZE, pkt, cur, end, &out, 0);
      if (r < 0) {
        // These two parser results leave the status passed in as it is; other negative ones
        // replace it for this handle only.
        if (r != DNS_E_NXDOMAIN && r != DNS_E_NODATA) status = r;
      } else {
        result = out;
        size = static_cast<unsigned>(r);
      }
    } else {
      // Without a parser the callback gets the packet itself, not a copy, with its length in
      // bytes.
      result = const_cast<dnsc_t*>(pkt);
      size = static_cast<unsigned>(end - pkt);
    }
  }
  // Set right before the call, since the callback reads its status from the context and another
  // handle may have had a different one.
  ctx->dnsc_qstatus = status;
  qh->dnsqh_cbck(ctx, qh, result, size, qh->dnsqh_cbdata);
}

// Delivers status (and the packet in rp when given) to every handle and
// frees q.
void deliver(dns_ctx* ctx, dns_query* q, int status, dns_response* rp) {
  // The query leaves the table before a callback runs, so a callback that submits the same
  // question can't join this finished one.
  dns_query_teardown(ctx, q);
  if ((q->dnsq_flags & DNS_STAT) != 0) {
    dns_query_free(ctx, q);
    return;
  }
  ctx->dnsc_qsflags = rp != nullptr && (rp->dnsrp_flags & DNS_RF_CACHED) != 0 ? DNS_SF_CACHED : 0;
  const dnsc_t* pkt = nullptr;
  const dnsc_t* cur = nullptr;
  const dnsc_t* end = nullptr;
  if (rp != nullptr) {
    // Rewinding works on a copy and leaves the response's own parse state alone. If it fails, the
    // handles get the status without a packet.
    dns_parse p = rp->dnsrp_p;
    if (dns_rewind_sec(&p, DNS_S_AN) == 0) {
      pkt = p.dnsp_pkt;
      cur = p.dnsp_cur;
      end = p.dnsp_end;
    }
  }
  if ((q->dnsq_flags & DNS_SHARED) != 0) {
    // The head is fetched anew each round because a callback may cancel a sibling handle. The
    // current handle stays linked during its callback, so such a cancel never finds the list empty
    // and can't free the query.
    while (!dns_dl_empty(&q->dnsq_shr.dnsqs_hlist)) {
      dns_qhdl* qh = &DNS_CONTAINER(q->dnsq_shr.dnsqs_hlist.next, dns_qhslot, dnsqhs_link)->dnsqhs_h;
      call_handle(ctx, qh, status, pkt, cur, end);
      dns_qhdl_free(&ctx->dnsc_hpool, qh);
    }
  } else {
    call_handle(ctx, &q->dnsq_hdl, status, pkt, cur, end);
  }
  dns_query_free(ctx, q);
}

// Records the outcome for the waiting dns_resolve; done is set even when the result is null. Its
// address on a handle also marks the query as being waited for.
void resolve_cb(dns_ctx* /*ctx*/, dns_qhdl* /*qh*/, void* result, unsigned size, void* data) {
  auto* rd = static_cast<dns_resolve_data*>(data);
  rd->dnsrd_done = 1;
  rd->dnsrd_result = result;
  rd->dnsrd_size = size;
}

dns_qhdl* submit(dns_ctx* ctx, const dnsc_t* dn, int qcls, int qtyp, int flags, const void* serv, unsigned ssize,
                 dns_parse_fn* parse, dns_query_fn* cbck, void* data) {
  ctx = dns_ctxp(ctx);
  // Caller and context flags are merged, internal bits are stripped, and sharing is assumed until
  // the context turns out not to allow it.
  uint32_t f = ((static_cast<uint32_t>(flags) | static_cast<uint32_t>(ctx->dnsc_flags)) & ~DNS_WINTERNAL) | DNS_SHARED;
  if (!is_open(ctx)) {
    ctx->dnsc_qstatus = DNS_E_INVAL;
    return nullptr;
  }
  dns_serv* xsv = nullptr;  // explicit servers: sorted view
  dns_serv* xul = nullptr;  // explicit servers: use order
  auto fail = [&](int status) -> dns_qhdl* {
    // The two explicit lists hold the same entries.
    dns_svlist_free(ctx, &xsv);
    xul = nullptr;
    ctx->dnsc_qstatus = status;
    return nullptr;
  };
  if (serv != nullptr && ssize != 0) {
    const int n = dns_query_fillserv(ctx, serv, ssize, &xsv, &xul);
    if (n < 0) return fail(n);
    if (n == 0) return fail(DNS_E_BADQUERY);
    // Explicitly named servers switch off recursion by the resolver itself.
    f &= ~DNS_RCRS;
  }
  // This has to come before the tests below: with DNS_DO gone, such a query can still try the
  // cache and isn't forced to DNS_NO512.
  if ((f & DNS_RCRS) != 0) f &= ~DNS_DO;
  if (dn == nullptr || qcls == 0 || qtyp == 0) return fail(DNS_E_BADQUERY);
  if ((f & (DNS_DO | DNS_NOCH)) == 0) f |= DNS_TRYCACHE;
  if ((f & DNS_RCRS) != 0 && (f & DNS_DCACHE) != 0) return fail(DNS_E_BADQUERY);
  if ((f & DNS_RCRS) != 0) f &= ~DNS_SRCH;
  if (static_cast<int16_t>(ctx->dnsc_maxloop) <= 0) return fail(DNS_E_TEMPFAIL);
  if ((f & (DNS_DCACHE | DNS_DO)) != 0) {
    f |= DNS_NO512;
  } else if (ctx->dnsc_udpbuf <= 512) {
    f |= DNS_NOEDNS0;
  }
  if ((f & DNS_NOEDNS0) != 0) f &= ~DNS_FORCEDNS0;
  // Together the three flags leave no way to send. For example, DNS_DO sets DNS_NO512, so a
  // caller's DNS_NOEDNS0 in a context without TCP is refused here.
  if ((f & (DNS_NOTCP | DNS_NOEDNS0 | DNS_NO512)) == (DNS_NOTCP | DNS_NOEDNS0 | DNS_NO512)) return fail(DNS_E_BADQUERY);
  dns_timeval now;
  dns_gettimeofday(&now);
  const int32_t qflags = static_cast<int32_t>(f);
  uint32_t hash = 0;
  // The server list is part of what makes two queries equal, so a query to explicit servers isn't
  // joined to one for the context's servers.
  const dns_serv* keylist = xul != nullptr ? xsv : (f & DNS_RCRS) != 0 ? nullptr : ctx->dnsc_svlserv;
  if (ctx->dnsc_shsize == 0) {
    f &= ~static_cast<uint32_t>(DNS_SHARED);
  } else {
    const int hr = dns_query_hash(ctx, dn, qcls, qtyp, qflags, keylist, &hash);
    if (hr < 0) return fail(hr);
    if (dns_query* found = dns_qtable_search(&ctx->dnsc_qtable, dn, qcls, qtyp, qflags, keylist, hash)) {
      dns_qhdl* qh = dns_qhdl_new(&ctx->dnsc_hpool, found);
      if (qh == nullptr) return fail(DNS_E_NOMEM);
      qh->dnsqh_parse = parse;
      qh->dnsqh_cbck = cbck != nullptr ? cbck : dns_dummy_cb;
      qh->dnsqh_cbdata = data;
      dns_svlist_free(ctx, &xsv);
      xul = nullptr;
      // The found query may not have been started yet, so the timer is asked for at once.
      if ((found->dnsq_flags & DNS_NEW) != 0) dns_request_utm(ctx, dns_tv_zero);
      return qh;
    }
  }
  dns_query* q = dns_query_new(ctx, static_cast<int32_t>(f), qcls, qtyp, dn);
  if (q == nullptr) return fail(DNS_E_NOMEM);
  q->dnsq_stime = now;
  if ((f & DNS_SRCH) != 0) {
    dns_srch* sr = dns_query_srch(q);
    sr->dnssr_srch = ctx->dnsc_srchbuf;
    sr->dnssr_sNODATA = nullptr;
    sr->dnssr_origdne = q->dnsq_dn + dns_dnlen(q->dnsq_dn) - 1;
    q->dnsq_flags |= DNS_CUR_SRCH;
    if (dns_dnlabels(q->dnsq_dn) > ctx->dnsc_ndots) {
      q->dnsq_flags |= DNS_ASIS_DONE;
    } else {
      (void)dns_next_srch(ctx, q);
    }
  }
  int nsv;
  if ((f & DNS_RCRS) != 0) {
    // Its servers come when it starts: cached zone cuts or the roots.
    dns_query_rc_start(ctx, q);
    nsv = 1;
  } else if (xul != nullptr) {
    q->dnsq_nserv = xul;
    // The list now belongs to the query. Clearing the local pointers keeps a later fail from
    // freeing it again.
    xul = nullptr;
    nsv = 1;
    if ((f & DNS_SHARED) != 0) {
      q->dnsq_shr.dnsqs_svlist = xsv;
      xsv = nullptr;
    } else {
      dns_svlist_disjoin(&xsv);
    }
  } else {
    dns_serv* sv = nullptr;
    // The rotating start index is passed only with DNS_SERVRRB; otherwise the servers keep their
    // configured order.
    nsv = dns_query_fillserv_(ctx, ctx->dnsc_serv, ctx->dnsc_nserv, (f & DNS_SERVRRB) != 0 ? &ctx->dnsc_servi : nullptr,
                              &sv, &q->dnsq_nserv);
    if ((f & DNS_SHARED) != 0) {
      q->dnsq_shr.dnsqs_svlist = sv;
    } else {
      dns_svlist_disjoin(&sv);
    }
  }
  if (nsv <= 0) {
    dns_query_freeserv(ctx, q);
    dns_query_free(ctx, q);
    return fail(nsv < 0 ? nsv : DNS_E_FAIL);
  }
  q->dnsq_flags |= static_cast<int32_t>(DNS_NEW);
  dns_qtable_schedule(&ctx->dnsc_qtable, q, hash);
  dns_qhdl* qh;
  if ((f & DNS_SHARED) != 0) {
    qh = dns_qhdl_new(&ctx->dnsc_hpool, q);
    // The query is already scheduled here, so it must leave the table before its servers and
    // memory are freed.
    if (qh == nullptr) {
      dns_qtable_unschedule(&ctx->dnsc_qtable, q);
      dns_query_freeserv(ctx, q);
      dns_query_free(ctx, q);
      return fail(DNS_E_NOMEM);
    }
  } else {
    qh = &q->dnsq_hdl;
  }
  qh->dnsqh_parse = parse;
  qh->dnsqh_cbck = cbck != nullptr ? cbck : dns_dummy_cb;
  qh->dnsqh_cbdata = data;
  dns_request_utm(ctx, dns_tv_zero);
  return qh;
}

}  // namespace

extern "C" void dns_dummy_cb(dns_ctx* /*ctx*/, dns_qhdl* /*qh*/, void* /*result*/, unsigned /*size*/, void* /*data*/) {}

// Detaches the query from the table, its sockets, its servers and its child, but leaves the memory
// and the handles, so callbacks can still be called afterwards.
extern "C" void dns_query_teardown(dns_ctx* ctx, dns_query* q) {
  if (dns_query_scheduled(q)) dns_qtable_unschedule(&ctx->dnsc_qtable, q);
  dns_query_dropall(ctx, q, 0);
  dns_query_freeserv(ctx, q);
  if ((q->dnsq_flags & DNS_RCRS) != 0) {
    dns_rc* rc = dns_query_rc(q);
    // The child query may outlive this one; without its data pointer its callback can't reach the
    // freed parent.
    if (rc->dnsrc_child != nullptr) rc->dnsrc_child->dnsqh_cbdata = nullptr;
    rc->dnsrc_child = nullptr;
    dns_rc_clearns(rc);
  }
}

extern "C" void dns_shrink_pbufs(dns_ctx* ctx) {
  const uint32_t want = ctx->dnsc_udpbuf;
  if (ctx->dnsc_apbsiz > want) {
    // If the reallocation fails, the old buffer and its recorded size both stay in use.
    if (void* p = dns_realloc(ctx->dnsc_apbuf, want)) {
      ctx->dnsc_apbuf = static_cast<dnsc_t*>(p);
      ctx->dnsc_apbsiz = want;
    }
  }
  if (ctx->dnsc_pbsiz > want) {
    if (void* p = dns_realloc(ctx->dnsc_pbuf, want)) {
      ctx->dnsc_pbuf = static_cast<dnsc_t*>(p);
      ctx->dnsc_pbsiz = want;
    }
  }
}

extern "C" void dns_fin_query(dns_ctx* ctx, dns_query* q, dns_response* rp, dns_timeval now) {
  const int r = dns_response_prepare(ctx, q, rp, now);
  if (r < 0) {
    deliver(ctx, q, r, nullptr);
    return;
  }
  deliver(ctx, q, rp->dnsrp_status, rp);
  // Shrinking may move the buffers, so it waits until the callbacks are done with the packet.
  dns_shrink_pbufs(ctx);
}

extern "C" void dns_end_query(dns_ctx* ctx, dns_query* q, int status, dns_response* rp) {
  deliver(ctx, q, status, rp);
}

extern "C" dns_qhdl* dns_submit_dn(dns_ctx* ctx, const dnsc_t* dn, int qcls, int qtyp, int flags, dns_parse_fn* parse,
                                   dns_query_fn* cbck, void* data) {
  // An exception must not pass through the C interface, so running out of memory becomes a status.
  try {
    return submit(ctx, dn, qcls, qtyp, flags, nullptr, 0, parse, cbck, data);
  } catch (const std::bad_alloc&) {
    dns_ctxp(ctx)->dnsc_qstatus = DNS_E_NOMEM;
    return nullptr;
  }
}

extern "C" dns_qhdl* dns_submit_dn_serv(dns_ctx* ctx, const dnsc_t* dn, int qcls, int qtyp, int flags,
                                        const void* serv, unsigned ssize, dns_parse_fn* parse, dns_query_fn* cbck,
                                        void* data) {
  try {
    return submit(ctx, dn, qcls, qtyp, flags, serv, ssize, parse, cbck, data);
  } catch (const std::bad_alloc&) {
    dns_ctxp(ctx)->dnsc_qstatus = DNS_E_NOMEM;
    return nullptr;
  }
}

extern "C" dns_qhdl* dns_submit_p(dns_ctx* ctx, const char* name, int qcls, int qtyp, int flags, dns_parse_fn* parse,
                                  dns_query_fn* cbck, void* data) {
  ctx = dns_ctxp(ctx);
  dnsc_t dn[DNS_MAXDN];
  int isabs = 0;
  if (name == nullptr || dns_ptodn(name, 0, dn, sizeof dn, &isabs) <= 0) {
    ctx->dnsc_qstatus = DNS_E_BADQUERY;
    return nullptr;
  }
  // A name not written as absolute is also tried with the search domains.
  if (!isabs) flags = static_cast<int>(static_cast<uint32_t>(flags) | DNS_SRCH);
  return dns_submit_dn(ctx, dn, qcls, qtyp, flags, parse, cbck, data);
}

extern "C" int dns_cancel(dns_ctx* ctx, dns_qhdl* qh) {
  ctx = dns_ctxp(ctx);
  if (qh == nullptr || qh->dnsqh_q == nullptr) return DNS_E_INVAL;
  // A handle that dns_resolve is waiting on can't be cancelled.
  if (qh->dnsqh_cbck == resolve_cb) return ctx->dnsc_qstatus = DNS_E_BADQUERY;
  dns_query* q = qh->dnsqh_q;
  ctx->dnsc_qstatus = DNS_E_CANCEL;
  // The callback runs while the handle still exists and sees DNS_E_CANCEL with a null result.
  qh->dnsqh_cbck(ctx, qh, nullptr, 0, qh->dnsqh_cbdata);
  if ((q->dnsq_flags & DNS_SHARED) != 0) {
    dns_qhdl_free(&ctx->dnsc_hpool, qh);
    // Other handles still want the answer, so the query goes on; only the last one ends it.
    if (!dns_dl_empty(&q->dnsq_shr.dnsqs_hlist)) return 0;
  }
  dns_query_teardown(ctx, q);
  dns_query_free(ctx, q);
  dns_request_utm(ctx, dns_tv_zero);
  return 0;
}

extern "C" void* dns_resolve(dns_ctx* ctx, dns_qhdl* qh) {
  ctx = dns_ctxp(ctx);
  if (qh == nullptr || qh->dnsqh_q == nullptr) return nullptr;
  dns_query* q = qh->dnsqh_q;
  if ((q->dnsq_flags & DNS_SHARED) != 0) {
    // One synchronous wait per query is allowed, so every handle sharing it is checked, not just
    // this one.
    for (dns_dlink* l = q->dnsq_shr.dnsqs_hlist.next; l != &q->dnsq_shr.dnsqs_hlist; l = l->next) {
      if (DNS_CONTAINER(l, dns_qhslot, dnsqhs_link)->dnsqhs_h.dnsqh_cbck == resolve_cb) {
        ctx->dnsc_qstatus = DNS_E_BADQUERY;
        return nullptr;
      }
    }
  } else if (qh->dnsqh_cbck == resolve_cb) {
    ctx->dnsc_qstatus = DNS_E_BADQUERY;
    return nullptr;
  }
  dns_resolve_data rd = {0, nullptr, 0};
  // The handle's own callback is replaced and won't be called, but its parser still runs. Once
  // resolve_cb has run the handle is freed and must not be used.
  qh->dnsqh_cbck = resolve_cb;
  qh->dnsqh_cbdata = &rd;
  auto* pfd = static_cast<struct pollfd*>(ctx->dnsc_pfd);
  const unsigned npfd = ctx->dnsc_stable.dnsst_nudpsock + ctx->dnsc_stable.dnsst_ntcpsock;
  dns_timeval now = dns_tv_zero;
  while (rd.dnsrd_done == 0) {
    const dns_timeval wait = dns_timeouts(ctx, dns_tv_infinite, now);
    // Timer processing can itself finish the query, for example on a last timeout, so this is
    // tested before blocking in poll.
    if (rd.dnsrd_done != 0) break;
    if (dns_timecmp_w(wait, dns_tv_infinite) == 0) break;
    unsigned n = 0;
    for (dns_sock* s = dns_stable_first(&ctx->dnsc_stable); s != nullptr && n < npfd;
         s = dns_stable_next(&ctx->dnsc_stable, s)) {
      dns_ios ios;
      dns_sock_ios(s, &ios);
      pfd[n].fd = ios.dnsio_sock;
      pfd[n].events = static_cast<short>(((ios.dnsio_events & DNS_IO_IN) != 0 ? POLLIN : 0) |
                                         ((ios.dnsio_events & DNS_IO_OUT) != 0 ? POLLOUT : 0) |
                                         ((ios.dnsio_events & DNS_IO_ERR) != 0 ? POLLERR : 0));
      pfd[n].revents = 0;
      ++n;
    }
    // Microseconds are rounded to the nearest millisecond: 2 s and 1600 us give 2002. The limits
    // below keep the value in range and never negative, which poll would take as no timeout.
    int64_t ms = static_cast<int64_t>(wait.tv_sec) * 1000 + (wait.tv_usec + (wait.tv_usec >= 0 ? 500 : -500)) / 1000;
    if (ms > DNS_MSEC_MAX) ms = DNS_MSEC_MAX;
    if (ms < 0) ms = 0;
    const int pr = poll(n > 0 ? pfd : nullptr, n, static_cast<int>(ms));
    dns_gettimeofday(&now);
    // A timeout or an interrupted poll goes back to the timers with the fresh time.
    if (pr <= 0 || n == 0) continue;
    int left = pr;
    for (unsigned i = 0; i < n && left > 0 && rd.dnsrd_done == 0; ++i) {
      if ((pfd[i].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0) continue;
      --left;
      dns_ios ios;
      ios.dnsio_sock = pfd[i].fd;
      ios.dnsio_events = ((pfd[i].revents & POLLIN) != 0 ? DNS_IO_IN : 0) |
                         ((pfd[i].revents & POLLOUT) != 0 ? DNS_IO_OUT : 0) |
                         ((pfd[i].revents & POLLERR) != 0 ? DNS_IO_ERR : 0) |
                         ((pfd[i].revents & POLLHUP) != 0 ? DNS_IO_HUP : 0);
      // Events are passed on by descriptor, not by socket pointer, as handling an earlier one may
      // have retired a socket.
      dns_ioevent(ctx, &ios, now);
    }
  }
  if (rd.dnsrd_result != nullptr) {
    // With a result the status holds its size instead of an error.
    ctx->dnsc_qstatus = static_cast<int>(rd.dnsrd_size);
    return rd.dnsrd_result;
  }
  // If the loop ended without an answer, a non-negative status is replaced so that the caller sees
  // a failure.
  if (rd.dnsrd_done == 0 && ctx->dnsc_qstatus >= 0) ctx->dnsc_qstatus = DNS_E_TEMPFAIL;
  return nullptr;
}

extern "C" void* dns_resolve_p(dns_ctx* ctx, const char* name, int qcls, int qtyp, int flags, dns_parse_fn* parse) {
  // A failed submission returns a null handle, which dns_resolve turns into null while the status
  // from the submission stays.
  return dns_resolve(ctx, dns_submit_p(ctx, name, qcls, qtyp, flags, parse, nullptr, nullptr));
}

extern "C" void* dns_resolve_dn(dns_ctx* ctx, const dnsc_t* dn, int qcls, int qtyp, int flags, dns_parse_fn* parse) {
  return dns_resolve(ctx, dns_submit_dn(ctx, dn, qcls, qtyp, flags, parse, nullptr, nullptr));
}
