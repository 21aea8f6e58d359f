// UDP transport: one request per datagram. Sends (or queues on a socket
// that would block) with a fresh random identifier each time, sets the
// request's deadline with an early retransmission point from the server's
// statistics, reads replies one datagram at a time and accepts a reply only
// when its identifier, source address and port and question match a
// request outstanding on that socket. Everything else is read and dropped.
#include <cstring>

#include "dns_engine_internal.h"
#include "dns_random_internal.h"

namespace {

dns_request* req_of_oq(dns_dlink* l) { return DNS_CONTAINER(l, dns_request, dnsr_oqlink); }

// dnsc_dtimeout * 2^min(try, cap) ms, saturating at DNS_MSEC_MAX.
dns_msec full_timeout(const dns_ctx* ctx, unsigned tries, unsigned cap) {
  // With a base of 5000 ms, try 0 gives 5000 and try 3 gives 40000. The cap bounds the shift so
  // that the 64-bit product cannot overflow before it is clamped.
  const unsigned e = tries < cap ? tries : cap;
  const int64_t t = static_cast<int64_t>(ctx->dnsc_dtimeout) << e;
  return t > DNS_MSEC_MAX ? DNS_MSEC_MAX : static_cast<dns_msec>(t);
}

void report_pkt(dns_ctx* ctx, dns_query* q, int code, const dnsc_t* pkt, unsigned len, dns_sock* s,
                const dns_sockaddr* rsa, dns_msec rtt) {
  if (ctx->dnsc_udbgfn == nullptr) return;
  dns_sockaddr lsa;
  dns_sock_sa(s, &lsa);
  dns_dpkt d = {pkt, len, &lsa, rsa, DNS_PT_UDP, rtt};
  dns_debug_q(ctx, q, code, &d);
}

void report_net(dns_ctx* ctx, dns_query* q, int code, dns_sock* s, const dns_sockaddr* rsa, int err,
                const dnsc_t* pkt, unsigned len) {
  if (ctx->dnsc_udbgfn == nullptr) return;
  dns_sockaddr lsa;
  dns_sock_sa(s, &lsa);
  dns_dnet d = {s->dnss_sock, &lsa, rsa, DNS_PT_UDP, err, pkt, len};
  dns_debug_q(ctx, q, code, &d);
}

// Builds r's packet with a new identifier and sends it: the bytes sent or a
// negative status (the builder's or the send's).
int send_this(dns_ctx* ctx, dns_query* q, dns_request* r, int* err) {
  // Drawn for every attempt, also when a queued request is tried again. The receive table is
  // searched by identifier, so r may be inserted there only after this call; put_sent does that.
  r->dnsr_id = dns_new_qid(ctx);
  // The packet is built in the context's shared buffer, the one dns_udp_recv reads into, so a
  // datagram held there does not survive a send.
  const int len = dns_query_pkt(ctx, q, r, ctx->dnsc_pbuf, ctx->dnsc_udpbuf);
  if (len < 0) return len;
  // Starts as the base time, and dns_sendto may replace it with the actual send time. The
  // difference is kept in dnsr_adjtm: base 10.000 s and sent 10.003 s give 3 ms, which
  // dns_udp_recv adds back before measuring.
  dns_timeval stm = r->dnsr_basetm;
  const dnssize_t n = dns_sendto(r->dnsr_s->dnss_sock, r->dnsr_serv->dnsv_sa, ctx->dnsc_pbuf,
                                 static_cast<size_t>(len), &stm, err);
  if (n < 0) return static_cast<int>(n);
  report_pkt(ctx, q, DNS_D_PKT_REQ, ctx->dnsc_pbuf, static_cast<unsigned>(len), r->dnsr_s, &r->dnsr_serv->dnsv_sa, 0);
  r->dnsr_adjtm = dns_timediff_msec_w(stm, r->dnsr_basetm);
  ++q->dnsq_nsent[DNS_PT_UDP];
  q->dnsq_nbsent[DNS_PT_UDP] += static_cast<uint32_t>(len);
  ++ctx->dnsc_nsent[DNS_PT_UDP];
  ctx->dnsc_nbsent[DNS_PT_UDP] += static_cast<uint64_t>(len);
  return len;
}

// The early retransmission point replaces tmo when it is shorter.
dns_msec early_point(const dns_ctx* ctx, const dns_bsc_info* ibsc, dns_msec tmo, bool* rtr) {
  // Without statistics the configured point applies, and 0 turns it off; otherwise the estimate
  // from the statistics is used. With tmo 5000 and an estimate of 800, the result is 800 and *rtr
  // is set. The flag is written only in that case, so callers start it at false. When such a
  // deadline passes, expire_requests first extends it to the full time-out.
  if (ibsc == nullptr) {
    if (ctx->dnsc_rtrtime != 0 && ctx->dnsc_rtrtime < tmo) {
      *rtr = true;
      return ctx->dnsc_rtrtime;
    }
    return tmo;
  }
  const dns_msec e = dns_bsc_ertt(ibsc);
  if (e < tmo) {
    *rtr = true;
    return e;
  }
  return tmo;
}

void put_sent(dns_ctx* ctx, dns_sock* s, dns_request* r) {
  // A sent request holds one IN on the socket and one table entry. Both are given back together,
  // in dns_udp_recv or dns_udp_drop, and dnsr_sent tells the latter that they exist.
  dns_stable_aquire(&ctx->dnsc_stable, s, DNS_IO_IN);
  dns_rtable_insert(&dns_sock_udpx(s)->dnsdx_rtable, r);
  r->dnsr_sent = 1;
}

}  // namespace

extern "C" uint16_t dns_new_qid(dns_ctx* ctx) {
  uint16_t id;
  // The context's own generator is used only when dns_random_qid reports a failure.
  if (dns_random_qid(&id) == 0) return id;
  return dns_mt_rand16(&ctx->dnsc_rqid);
}

extern "C" dns_timeval dns_deadline_at(dns_timeval now, dns_msec tmo) {
  // An unlimited time-out or an unknown current time yields a deadline that does not expire,
  // instead of a saturated finite one.
  if (dns_timecmp_w(now, dns_tv_infinite) == 0 || tmo == DNS_MSEC_INF || tmo < DNS_MSEC_MIN) return dns_tv_infinite;
  return dns_timeadd_msec_w(now, tmo);
}

extern "C" void dns_dc_notify(dns_ctx* ctx, dns_query* q) {
  if (ctx->dnsc_udcfn == nullptr || (q->dnsq_flags & DNS_DCNOTIFIED) != 0) return;
  // Set before the callbacks run, so each query is notified at most once, even if a callback leads
  // back here.
  q->dnsq_flags |= DNS_DCNOTIFIED;
  if ((q->dnsq_flags & DNS_SHARED) != 0) {
    for (dns_dlink* l = q->dnsq_shr.dnsqs_hlist.next; l != &q->dnsq_shr.dnsqs_hlist;) {
      // The successor is read before the callback, which may cause this slot to be unlinked.
      dns_dlink* next = l->next;
      ctx->dnsc_udcfn(ctx, &DNS_CONTAINER(l, dns_qhslot, dnsqhs_link)->dnsqhs_h, DNS_DC_CHFAIL, nullptr,
                      ctx->dnsc_udcctx);
      l = next;
    }
  } else {
    ctx->dnsc_udcfn(ctx, &q->dnsq_hdl, DNS_DC_CHFAIL, nullptr, ctx->dnsc_udcctx);
  }
}

extern "C" void dns_sock_ios(dns_sock* s, dns_ios* ios) {
  if (s->dnss_proto == DNS_PT_TCP) {
    dns_tcp_ios(s, ios);
  } else {
    dns_udp_ios(s, ios);
  }
}

extern "C" void dns_exp_statupd(dns_exp_info* iexp, dns_timeval t) {
  // Times at or before zero and times beyond the largest finite one are ignored, so they cannot
  // distort the average.
  if (iexp == nullptr || dns_timecmp_w(t, dns_tv_zero) <= 0 || dns_timecmp_w(t, dns_tv_max) > 0) return;
  // The first time seen only becomes the reference; an interval needs two.
  if (dns_timecmp_w(iexp->iexp_lqts, dns_tv_zero) == 0) {
    iexp->iexp_lqts = t;
    return;
  }
  if (dns_timecmp_w(t, iexp->iexp_lqts) < 0) return;
  const dns_msec d = dns_timediff_msec_w(t, iexp->iexp_lqts);
  // The first interval is taken as it is, because there is no average to blend it with.
  if (iexp->iexp_avgintr == DNS_MSEC_INF) {
    iexp->iexp_avgintr = d;
  } else {
    const float w = iexp->iexp_smooth;
    // A weighted average in which a larger smoothing value favours the past: with 0.75, an average
    // of 1000 and a new interval of 2000 give 0.25 * 2000 + 0.75 * 1000 = 1250.
    iexp->iexp_avgintr = static_cast<dns_msec>(static_cast<double>(d) * (1.0 - static_cast<double>(w)) +
                                               static_cast<double>(iexp->iexp_avgintr) * static_cast<double>(w));
  }
  iexp->iexp_lqts = t;
}

extern "C" int dns_udp_init(dns_udpsock* u, uint32_t rtsize) {
  std::memset(static_cast<void*>(u), 0, sizeof *u);
  dns_sock* s = &u->dnsus_s;
  s->dnss_alink.rb_parent = reinterpret_cast<dns_wsize_t>(&s->dnss_alink);
  dns_dl_init(&s->dnss_ilink);
  // Zero would be a valid descriptor, hence the explicit value after memset.
  s->dnss_sock = -1;
  s->dnss_proto = DNS_PT_UDP;
  u->dnsus_x.dnsdx_udprdi = -1;
  dns_dl_init(&u->dnsus_x.dnsdx_oqueue);
  return dns_rtable_init(&u->dnsus_x.dnsdx_rtable, rtsize);
}

// Frees the table, not the requests in it or in the output queue; those must have been dropped
// before.
extern "C" void dns_udp_destroy(dns_udpsock* u) { dns_rtable_free(&u->dnsus_x.dnsdx_rtable); }

extern "C" void dns_udp_ios(dns_sock* s, dns_ios* ios) {
  ios->dnsio_sock = s->dnss_sock;
  // OUT is asked for only while something is queued. An idle UDP socket is nearly always writable
  // and would otherwise wake the driver again and again.
  ios->dnsio_events = DNS_IO_IN | (dns_dl_empty(&dns_sock_udpx(s)->dnsdx_oqueue) ? 0 : DNS_IO_OUT);
}

// Returns 0 when the request was sent or queued, and in both cases it then belongs to q. On a
// negative result the request, if there was one, has been freed and q holds nothing new.
extern "C" int dns_udp_send(dns_ctx* ctx, dns_query* q, dns_serv* serv, dns_bsc_info* ibsc, dns_exp_info* iexp,
                            dns_timeval now) {
  dns_sock* s = dns_stable_sock(&ctx->dnsc_stable, AF_INET, DNS_PT_UDP);
  if (s == nullptr) return DNS_E_NOIFACE;
  dns_request* r = dns_request_new(&ctx->dnsc_rpool);
  if (r == nullptr) return DNS_E_NOMEM;
  const uint32_t f = static_cast<uint32_t>(q->dnsq_flags);
  r->dnsr_serv = serv;
  r->dnsr_basetm = now;
  r->dnsr_s = s;
  // A server that rejected EDNS0 is asked without it.
  r->dnsr_EDNS0 =
      ((f & (DNS_DO | DNS_DCACHE | DNS_NO512 | DNS_FORCEDNS0)) != 0 || serv->dnsv_tc512) && !serv->dnsv_nEDNS0 ? 1 : 0;
  dns_udpx* x = dns_sock_udpx(s);
  // While older requests wait, a new one joins them without trying to send, which keeps the order
  // of sending.
  bool queue = !dns_dl_empty(&x->dnsdx_oqueue);
  if (!queue) {
    int err = 0;
    const int n = send_this(ctx, q, r, &err);
    if (n >= 0) {
      put_sent(ctx, s, r);
    } else if (n == DNS_E_AGAIN) {
      ++ctx->dnsc_nsent_again[DNS_PT_UDP];
      queue = true;
    } else {
      // A lack of buffer space is passed back to the caller but neither reported nor counted as a
      // send failure.
      if (n != DNS_E_NOBUFS) {
        report_net(ctx, q, DNS_D_NET_SENDFAIL, s, &serv->dnsv_sa, err, ctx->dnsc_pbuf, 0);
        ++ctx->dnsc_nsent_fail[DNS_PT_UDP];
      }
      // The request is in no table, queue or query yet, so freeing it is all the cleanup needed.
      r->dnsr_s = nullptr;
      dns_request_free(&ctx->dnsc_rpool, r);
      return n;
    }
  }
  if (queue) {
    r->dnsr_adjtm = 0;
    // Inserting before the list head appends at the tail; dns_udp_ioevent takes from the front.
    dns_dl_insert_before(&x->dnsdx_oqueue, &r->dnsr_oqlink);
    // Each queued request holds its own OUT, released one by one as the requests leave the queue.
    dns_stable_aquire(&ctx->dnsc_stable, s, DNS_IO_OUT);
  }
  r->dnsr_try = q->dnsq_try & 0x1FFF;
  // A queued request keeps this full time-out for now; the early point is worked out in
  // dns_udp_ioevent once it has really been sent.
  dns_msec tmo = full_timeout(ctx, q->dnsq_try, 31);
  if (r->dnsr_sent) {
    bool rtr = false;
    if (ibsc == nullptr) {
      tmo = early_point(ctx, nullptr, tmo, &rtr);
    } else {
      dns_bsc_request(ibsc);
      // When statistics exist, a DNS_STAT query is counted in them but still waits the full
      // time-out, so a slow answer can be measured.
      if ((q->dnsq_flags & DNS_STAT) == 0) tmo = early_point(ctx, ibsc, tmo, &rtr);
    }
    r->dnsr_rtr = rtr ? 1 : 0;
    if (iexp != nullptr) dns_exp_statupd(iexp, now);
  }
  // Has to be set before the request is added: expire_requests looks only at the first request and
  // stops if that one is not due, so the list depends on deadline order.
  r->dnsr_deadline = dns_deadline_at(now, tmo);
  dns_query_radd(ctx, q, r);
  return 0;
}

extern "C" void dns_udp_ioevent(dns_ctx* ctx, dns_sock* s, int* ioevt, dns_timeval now) {
  dns_udpx* x = dns_sock_udpx(s);
  if ((*ioevt & DNS_IO_OUT) != 0) {
    while (!dns_dl_empty(&x->dnsdx_oqueue)) {
      dns_request* r = req_of_oq(x->dnsdx_oqueue.next);
      dns_query* q = r->dnsr_q;
      // Kept so that the original time can be put back if the socket still blocks. Otherwise the
      // base becomes now, and time spent in the queue does not count as round trip.
      const dns_timeval base = r->dnsr_basetm;
      r->dnsr_basetm = now;
      int err = 0;
      const int n = send_this(ctx, q, r, &err);
      // The request is still at the head of the queue and still holds its OUT, so the next
      // writable event starts with it again.
      if (n == DNS_E_AGAIN) {
        ++ctx->dnsc_nsent_again[DNS_PT_UDP];
        r->dnsr_basetm = base;
        r->dnsr_adjtm = 0;
        *ioevt &= ~DNS_IO_OUT;
        return;
      }
      // Unlinked before either outcome is handled: on failure r is freed below, and on success it
      // moves to the receive table.
      dns_dl_remove(&r->dnsr_oqlink);
      if (n < 0) {
        if (n != DNS_E_NOBUFS) {
          report_net(ctx, q, DNS_D_NET_SENDFAIL, s, &r->dnsr_serv->dnsv_sa, err, ctx->dnsc_pbuf, 0);
          ++ctx->dnsc_nsent_fail[DNS_PT_UDP];
        }
        dns_stable_release(&ctx->dnsc_stable, s, DNS_IO_OUT);
        r->dnsr_s = nullptr;
        dns_query_rdel(ctx, q, r);
        // With this request gone, the query is moved on at once instead of waiting for a deadline.
        // It may queue a new request on this very socket, which the loop then sees.
        dns_qsend(ctx, q, now);
        continue;
      }
      dns_stable_release(&ctx->dnsc_stable, s, DNS_IO_OUT);
      put_sent(ctx, s, r);
      // Uses the try number recorded with the request, as the query's own count may have advanced
      // while it was queued.
      dns_msec tmo = full_timeout(ctx, r->dnsr_try, 31);
      bool rtr = false;
      if (ctx->dnsc_bsc.bsc_maxsize > 0) {
        dns_bsc_info* ibsc = dns_bsc_find(&ctx->dnsc_bsc, &r->dnsr_serv->dnsv_sa);
        tmo = early_point(ctx, ibsc, tmo, &rtr);
        if (dns_exp_info* iexp = dns_exp_find(&ctx->dnsc_exp, &r->dnsr_serv->dnsv_sa)) dns_exp_statupd(iexp, now);
      }
      r->dnsr_rtr = rtr ? 1 : 0;
      r->dnsr_deadline = dns_deadline_at(now, tmo);
      // The deadline has changed, so the request must be put back in its place among the query's
      // requests.
      dns_query_rmove(ctx, q, r);
    }
    *ioevt &= ~DNS_IO_OUT;
  }
  // With no request outstanding, no datagram can be a reply. They are read and discarded here so
  // that the socket does not stay readable; otherwise IN is left set and dns_input does the
  // reading.
  if ((*ioevt & DNS_IO_IN) != 0 && dns_rtable_count(&x->dnsdx_rtable) == 0) {
    for (;;) {
      int err = 0;
      const dnssize_t n = dns_recvfrom(s->dnss_sock, ctx->dnsc_pbuf, ctx->dnsc_udpbuf, nullptr, nullptr, &err, now);
      if (n == DNS_E_AGAIN) break;
      // A truncated datagram was still taken off the socket, so the loop goes on and reports it
      // with the buffer size as its length. Other errors end the loop instead of repeating.
      if (n < 0 && n != DNS_E_TRUNC) {
        report_net(ctx, nullptr, DNS_D_NET_RECVFAIL, s, nullptr, err, nullptr, 0);
        break;
      }
      const unsigned len = n < 0 ? ctx->dnsc_udpbuf : static_cast<unsigned>(n);
      report_net(ctx, nullptr, DNS_D_NET_RECVUNEXP, s, nullptr, 0, ctx->dnsc_pbuf, len);
    }
    *ioevt &= ~DNS_IO_IN;
  }
}

// Handles one datagram. Query, server and round trip stay unset unless the datagram is matched to
// a request, so a caller can tell stray input from a reply that was matched but rejected.
extern "C" int dns_udp_recv(dns_ctx* ctx, dns_sock* s, dns_query** qout, dns_response* rp, dns_serv** servout,
                            dns_bsc_info** ibscout, dns_msec* rttout, dns_timeval now) {
  *qout = nullptr;
  *servout = nullptr;
  *ibscout = nullptr;
  *rttout = -1;
  dns_sockaddr from;
  std::memset(&from, 0, sizeof from);
  // Defaults to the caller's time; dns_recvfrom may replace it with the time of arrival.
  dns_timeval rtm = now;
  int err = 0;
  const dnssize_t n = dns_recvfrom(s->dnss_sock, ctx->dnsc_pbuf, ctx->dnsc_udpbuf, &from, &rtm, &err, now);
  if (n == DNS_E_AGAIN) {
    ++ctx->dnsc_nrcvd_again[DNS_PT_UDP];
    return DNS_E_AGAIN;
  }
  if (n < 0 && n != DNS_E_TRUNC) {
    report_net(ctx, nullptr, DNS_D_NET_RECVFAIL, s, nullptr, err, nullptr, 0);
    ++ctx->dnsc_nrcvd_fail[DNS_PT_UDP];
    return static_cast<int>(n);
  }
  ++ctx->dnsc_nrcvd[DNS_PT_UDP];
  // An incomplete datagram is counted but not parsed. Its real size is not known here, so the
  // buffer size is added to the byte count.
  if (n == DNS_E_TRUNC) {
    ctx->dnsc_nbrcvd[DNS_PT_UDP] += ctx->dnsc_udpbuf;
    report_net(ctx, nullptr, DNS_D_NET_RECVFAIL, s, nullptr, 0, ctx->dnsc_pbuf, ctx->dnsc_udpbuf);
    return DNS_E_TRUNC;
  }
  const unsigned len = static_cast<unsigned>(n);
  ctx->dnsc_nbrcvd[DNS_PT_UDP] += len;
  const dnsc_t* pkt = ctx->dnsc_pbuf;
  if (len <= DNS_H_F1 || (pkt[DNS_H_F1] & DNS_HF1_QR) == 0) {
    report_pkt(ctx, nullptr, DNS_D_PKT_NOQR, pkt, len, s, &from, -1);
    return DNS_E_NODATA;
  }
  int rc = dns_response_init(ctx, rp, pkt, len);
  if (rc != 0) {
    report_pkt(ctx, nullptr, DNS_D_PKT_RPINV, pkt, len, s, &from, -1);
    return rc;
  }
  const bool qd = (rp->dnsrp_flags & DNS_RF_QD) != 0;
  dns_udpx* x = dns_sock_udpx(s);
  dns_request* r = dns_rtable_search(&x->dnsdx_rtable, rp->dnsrp_id, &from, qd ? rp->dnsrp_qdn : nullptr,
                                     qd ? rp->dnsrp_qtyp : 0, qd ? rp->dnsrp_qcls : 0);
  // The table compares type and class only when non-zero: a question of
  // type or class 0 must still equal the query's.
  if (r != nullptr && qd && (r->dnsr_q->dnsq_typ != rp->dnsrp_qtyp || r->dnsr_q->dnsq_cls != rp->dnsrp_qcls)) r = nullptr;
  if (r == nullptr) {
    // The request stays outstanding when a datagram does not match it, so a stray or forged reply
    // does not end the wait for the real one.
    report_pkt(ctx, nullptr, DNS_D_PKT_NOREQ, pkt, len, s, &from, -1);
    return DNS_E_FAIL;
  }
  dns_query* q = r->dnsr_q;
  dns_timeval sent = dns_timeadd_msec_w(r->dnsr_basetm, r->dnsr_adjtm);
  // For example, base 10.000 s, adjustment 3 ms and arrival 10.045 s give 42 ms.
  const dns_msec rtt = dns_timecmp_w(r->dnsr_basetm, dns_tv_infinite) == 0 ? DNS_MSEC_INF : dns_timediff_msec_w(rtm, sent);
  *qout = q;
  *servout = r->dnsr_serv;
  *rttout = rtt;
  ++q->dnsq_nrcvd[DNS_PT_UDP];
  q->dnsq_nbrcvd[DNS_PT_UDP] += len;
  rc = dns_response_match(ctx, rp, r);
  // A reply that was matched but does not fit still uses up the request: control continues to the
  // removal below, and rc carries the error to the caller.
  if (rc != 0) {
    report_pkt(ctx, q, DNS_D_PKT_RPINV, pkt, len, s, &from, rtt);
    r->dnsr_serv->dnsv_hskip = 1;
  } else if (rp->dnsrp_opcode == DNS_O_DCACHE && rp->dnsrp_rcode == DNS_R_DCFAIL) {
    report_pkt(ctx, q, DNS_D_PKT_RPDC, pkt, len, s, &from, rtt);
    dns_dc_notify(ctx, q);
    // Returns before the removal, so the request stays in the table and can still receive its
    // answer.
    return DNS_E_NODATA;
  }
  // The request leaves the table and gives back its IN before dns_query_rdel frees it. From then
  // on only the sender's address is used, not r.
  dns_rtable_remove(&x->dnsdx_rtable, r);
  r->dnsr_s = nullptr;
  dns_stable_release(&ctx->dnsc_stable, s, DNS_IO_IN);
  dns_query_rdel(ctx, q, r);
  if (ctx->dnsc_bsc.bsc_maxsize > 0) {
    if (dns_bsc_info* ibsc = dns_bsc_insupd(&ctx->dnsc_bsc, &from)) {
      dns_bsc_response(&ctx->dnsc_bsc, ibsc, rtt, now);
      *ibscout = ibsc;
    }
  }
  return rc;
}

// Undoes whatever dns_udp_send set up: a sent request is in the receive table and holds IN, an
// unsent one is in the output queue and holds OUT. The request is freed in every case, through its
// query if it has one.
extern "C" void dns_udp_drop(dns_ctx* ctx, dns_request* r) {
  dns_sock* s = r->dnsr_s;
  if (s != nullptr) {
    if (r->dnsr_sent) {
      dns_rtable_remove(&dns_sock_udpx(s)->dnsdx_rtable, r);
      dns_stable_release(&ctx->dnsc_stable, s, DNS_IO_IN);
    } else {
      dns_dl_remove(&r->dnsr_oqlink);
      dns_stable_release(&ctx->dnsc_stable, s, DNS_IO_OUT);
    }
  }
  r->dnsr_s = nullptr;
  if (r->dnsr_q != nullptr) {
    dns_query_rdel(ctx, r->dnsr_q, r);
  } else {
    dns_request_free(&ctx->dnsc_rpool, r);
  }
}

extern "C" void dns_request_drop(dns_ctx* ctx, dns_request* r) {
  // A request without a socket takes the UDP path, which handles a null socket.
  if (r->dnsr_s != nullptr && r->dnsr_s->dnss_proto == DNS_PT_TCP) {
    dns_tcp_drop(ctx, r);
  } else {
    dns_udp_drop(ctx, r);
  }
}
