// Reply processing: every datagram a socket holds is read, matched to its
// request and judged. A final answer (records, NXDOMAIN, NODATA) completes
// the query, after the search list has had its say; a truncated reply or a
// server that rejects EDNS0 is asked again in the form it can answer;
// anything unusable skips the server and the query goes on with the
// others. A reply never ends a query by itself being malformed.
#include <cstring>

#include "dns_engine_internal.h"
#include "qelsdk_coding_internal.h"

namespace {

void report(dns_ctx* ctx, dns_query* q, int code, dns_response* rp, dns_sock* s, const dns_serv* serv, dns_msec rtt) {
  if (ctx->dnsc_udbgfn == nullptr) return;
  dns_sockaddr lsa;
  dns_sock_sa(s, &lsa);
  const dnsc_t* pkt = rp->dnsrp_p.dnsp_pkt;
  dns_dpkt d = {pkt, static_cast<unsigned>(rp->dnsrp_p.dnsp_end - pkt), &lsa, serv != nullptr ? &serv->dnsv_sa : nullptr,
                s->dnss_proto, rtt};
  dns_debug_q(ctx, q, code, &d);
}

// The after-reply step: a query left without outstanding requests is sent
// again (a statistics-only query simply ends).
void after_reply(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  if (!dns_dl_empty(&q->dnsq_requests)) return;
  if ((q->dnsq_flags & DNS_STAT) != 0) {
    dns_end_query(ctx, q, 0, nullptr);
  } else {
    dns_qsend(ctx, q, now);
  }
}

// An SOA of a negative answer must own a suffix of the name asked.
void check_soa(dns_response* rp) {
  if ((rp->dnsrp_flags & DNS_RF_SOA) == 0) return;
  const dnsc_t* name = (rp->dnsrp_flags & DNS_RF_CNAME) != 0 ? rp->dnsrp_cname : rp->dnsrp_qdn;
  if (dns_dnsuffix(name, rp->dnsrp_soa.dnsrr_dn) < 0) rp->dnsrp_flags &= static_cast<uint16_t>(~DNS_RF_SOA);
}

dns_time time_of(dns_timeval now) { return now.tv_sec; }

// Starts the query over for the suffix just appended: due at once.
void next_round(dns_ctx* ctx, dns_query* q) {
  if ((q->dnsq_flags & (DNS_DO | DNS_NOCH)) == 0) q->dnsq_flags |= DNS_TRYCACHE;
  dns_query_retry(ctx, q);
  if (dns_query_scheduled(q)) {
    q->dnsq_deadline = dns_tv_zero;
    dns_qtable_reschedule(&ctx->dnsc_qtable, q, 0);
  }
}

void srch_nxdomain(dns_ctx* ctx, dns_query* q, dns_response* rp, dns_timeval now) {
  if (dns_next_srch(ctx, q)) {
    next_round(ctx, q);
    return;
  }
  if (!dns_srch_back_to_nodata(ctx, q)) {
    dns_fin_query(ctx, q, rp, now);
    return;
  }
  // The answer cache is not consulted here: the restored name is asked
  // again on the network and its NODATA answer completes the query.
  q->dnsq_flags |= DNS_END_SRCH;
  q->dnsq_flags &= ~DNS_TRYCACHE;
  dns_query_retry(ctx, q);
  dns_qsend(ctx, q, now);
}

void srch_nodata(dns_ctx* ctx, dns_query* q, dns_response* rp, dns_timeval now) {
  dns_srch* sr = dns_query_srch(q);
  if (*sr->dnssr_origdne != 0) {
    sr->dnssr_sNODATA = sr->dnssr_srch;
  } else {
    q->dnsq_flags |= DNS_ASIS_NODATA;
  }
  if (dns_next_srch(ctx, q)) {
    next_round(ctx, q);
    return;
  }
  dns_fin_query(ctx, q, rp, now);
}

// True when a handle of q is the address completion of a child query.
bool serves_address(dns_query* q) {
  if ((q->dnsq_flags & DNS_SHARED) == 0) return q->dnsq_hdl.dnsqh_cbck == dns_servreq_cb;
  for (dns_dlink* l = q->dnsq_shr.dnsqs_hlist.next; l != &q->dnsq_shr.dnsqs_hlist; l = l->next)
    if (DNS_CONTAINER(l, dns_qhslot, dnsqhs_link)->dnsqhs_h.dnsqh_cbck == dns_servreq_cb) return true;
  return false;
}

// Judges one matched reply of q and acts on it.
void judge(dns_ctx* ctx, dns_sock* s, dns_query* q, dns_response* rp, dns_serv* serv, dns_bsc_info* ibsc,
           dns_msec rtt, dns_timeval now) {
  const uint32_t f = static_cast<uint32_t>(q->dnsq_flags);
  const dnsc_t* pkt = rp->dnsrp_p.dnsp_pkt;
  auto skip_retry = [&]() {
    serv->dnsv_hskip = 1;
    after_reply(ctx, q, now);
  };
  if ((f & DNS_STAT) != 0) {
    report(ctx, q, DNS_D_PKT_RPSTAT, rp, s, serv, rtt);
    after_reply(ctx, q, now);
    return;
  }
  if ((f & (DNS_NORD | DNS_RCRS)) == 0 && ((pkt[DNS_H_F1] & DNS_HF1_RD) == 0 || (pkt[DNS_H_F2] & DNS_HF2_RA) == 0))
    report(ctx, q, DNS_D_PKT_RFINV, rp, s, serv, rtt);
  if ((pkt[DNS_H_F1] & DNS_HF1_TC) != 0) {
    if (s->dnss_proto == DNS_PT_TCP) {
      // Nothing larger than a TCP message exists: the reply is unusable.
      report(ctx, q, DNS_D_PKT_RPINV, rp, s, serv, rtt);
      after_reply(ctx, q, now);
      return;
    }
    report(ctx, q, DNS_D_PKT_TC, rp, s, serv, rtt);
    if ((rp->dnsrp_flags & DNS_RF_REQEDNS0) == 0) serv->dnsv_tc512 = 1;
    if ((rp->dnsrp_flags & DNS_RF_REQEDNS0) == 0 && (f & DNS_NOEDNS0) == 0 && !serv->dnsv_nEDNS0) {
      (void)dns_udp_send(ctx, q, serv, ibsc, dns_exp_find(&ctx->dnsc_exp, &serv->dnsv_sa), now);
    } else {
      // Only TCP can carry the answer.
      serv->dnsv_tcEDNS0 = 1;
      if ((f & DNS_NOTCP) == 0) (void)dns_tcp_send(ctx, q, serv, now);
    }
    after_reply(ctx, q, now);
    return;
  }
  if ((f & DNS_DO) == 0) rp->dnsrp_flags &= static_cast<uint16_t>(~DNS_RF_DO);
  const bool rcrs = (f & DNS_RCRS) != 0;
  if (dns_response_fill(ctx, rp, rcrs ? dns_query_rc(q)->dnsrc_ctl : nullptr) != 0) {
    report(ctx, q, DNS_D_PKT_RPINV, rp, s, serv, rtt);
    skip_retry();
    return;
  }
  // The reply answers a name server's address for a parked iterative query.
  if (rcrs && q->dnsq_typ == DNS_T_A && serves_address(q)) rp->dnsrp_flags |= DNS_RF_SERV;
  const int rcode = rp->dnsrp_rcode;
  if (ibsc != nullptr && (rcode == DNS_R_NOERROR || rcode == DNS_R_NXDOMAIN)) ++ibsc->ibsc_nused;
  if (rcode > 5) {
    report(ctx, q, DNS_D_PKT_RPINV, rp, s, serv, rtt);
    after_reply(ctx, q, now);
    return;
  }
  if ((rcode == DNS_R_FORMERR || rcode == DNS_R_NOTIMPL) && (rp->dnsrp_flags & DNS_RF_REQEDNS0) != 0) {
    report(ctx, q, DNS_D_PKT_NEDNS0, rp, s, serv, rtt);
    serv->dnsv_nEDNS0 = 1;
    if (ibsc != nullptr) ibsc->ibsc_nEDNS0 = 1;
    // Over TCP there is no smaller form left to ask in.
    if (s->dnss_proto == DNS_PT_TCP) {
      skip_retry();
      return;
    }
    // A query that needs more than 512 bytes goes to this server by TCP.
    const int sent = (f & DNS_NO512) != 0 || serv->dnsv_tc512
                         ? dns_tcp_send(ctx, q, serv, now)
                         : dns_udp_send(ctx, q, serv, ibsc, dns_exp_find(&ctx->dnsc_exp, &serv->dnsv_sa), now);
    if (sent != 0) after_reply(ctx, q, now);
    return;
  }
  if (rcode == DNS_R_SERVFAIL || rcode == DNS_R_REFUSED || rcode == DNS_R_FORMERR || rcode == DNS_R_NOTIMPL) {
    report(ctx, q, DNS_D_PKT_SERVERR, rp, s, serv, rtt);
    skip_retry();
    return;
  }
  if (rcode == DNS_R_NXDOMAIN) {
    if ((f & DNS_EXP) != 0) {
      report(ctx, q, DNS_D_PKT_RPAN, rp, s, serv, rtt);
      after_reply(ctx, q, now);
      return;
    }
    if ((rp->dnsrp_flags & DNS_RF_AN) != 0) {
      report(ctx, q, DNS_D_PKT_RPINV, rp, s, serv, rtt);
      skip_retry();
      return;
    }
    if (rcrs) {
      dns_iter_reply(ctx, s, q, rp, serv, rtt, now);
      return;
    }
    rp->dnsrp_status = DNS_E_NXDOMAIN;
    check_soa(rp);
    report(ctx, q, DNS_D_PKT_RPAN, rp, s, serv, rtt);
    dns_response_cache(ctx, rp, time_of(now));
    if ((f & DNS_SRCH) != 0) {
      srch_nxdomain(ctx, q, rp, now);
    } else {
      dns_fin_query(ctx, q, rp, now);
    }
    return;
  }
  // NOERROR.
  if (rcrs) {
    dns_iter_reply(ctx, s, q, rp, serv, rtt, now);
    return;
  }
  if ((rp->dnsrp_flags & DNS_RF_AN) != 0) {
    report(ctx, q, DNS_D_PKT_RPAN, rp, s, serv, rtt);
    rp->dnsrp_status = 0;
    if ((f & DNS_EXP) == 0) dns_response_cache(ctx, rp, time_of(now));
    dns_fin_query(ctx, q, rp, now);
    return;
  }
  if ((f & DNS_EXP) != 0) {
    report(ctx, q, DNS_D_PKT_RPAN, rp, s, serv, rtt);
    after_reply(ctx, q, now);
    return;
  }
  rp->dnsrp_status = DNS_E_NODATA;
  check_soa(rp);
  report(ctx, q, DNS_D_PKT_RPAN, rp, s, serv, rtt);
  dns_response_cache(ctx, rp, time_of(now));
  if ((f & DNS_SRCH) != 0) {
    srch_nodata(ctx, q, rp, now);
  } else {
    dns_fin_query(ctx, q, rp, now);
  }
}

}  // namespace

extern "C" int dns_next_srch(dns_ctx* ctx, dns_query* q) {
  dns_srch* sr = dns_query_srch(q);
  const dnsc_t* end = ctx->dnsc_srchend;
  if (sr->dnssr_srch == nullptr || sr->dnssr_srch >= end || (q->dnsq_flags & DNS_END_SRCH) != 0) return 0;
  const dnsc_t* cand = sr->dnssr_srch;
  if ((q->dnsq_flags & DNS_CUR_SRCH) != 0) {
    q->dnsq_flags &= ~DNS_CUR_SRCH;
  } else {
    cand += dns_dnlen(cand);
  }
  const size_t base = static_cast<size_t>(sr->dnssr_origdne - q->dnsq_dn);
  for (; cand < end; cand += dns_dnlen(cand)) {
    const unsigned len = dns_dnlen(cand);
    if (base + len > DNS_MAXDN) continue;
    if (*cand == 0 && (q->dnsq_flags & DNS_ASIS_DONE) != 0) continue;
    std::memcpy(sr->dnssr_origdne, cand, len);
    if (*cand == 0) q->dnsq_flags |= DNS_ASIS_DONE;
    sr->dnssr_srch = cand;
    return 1;
  }
  sr->dnssr_srch = end;
  return 0;
}

extern "C" int dns_srch_back_to_nodata(dns_ctx* ctx, dns_query* q) {
  dns_srch* sr = dns_query_srch(q);
  if ((q->dnsq_flags & DNS_ASIS_NODATA) != 0) {
    q->dnsq_flags &= ~DNS_ASIS_NODATA;
    *sr->dnssr_origdne = 0;
    return 1;
  }
  if (sr->dnssr_sNODATA == nullptr) return 0;
  sr->dnssr_srch = sr->dnssr_sNODATA;
  sr->dnssr_sNODATA = nullptr;
  q->dnsq_flags |= DNS_CUR_SRCH;
  (void)dns_next_srch(ctx, q);
  return 1;
}

extern "C" void dns_input(dns_ctx* ctx, dns_sock* s, dns_timeval now) {
  ctx = dns_ctxp(ctx);
  if (dns_timecmp_w(now, dns_tv_zero) == 0) dns_gettimeofday(&now);
  auto* rp = static_cast<dns_response*>(ctx->dnsc_rp);
  if (s->dnss_proto == DNS_PT_TCP) {
    // One reply per connection; anything else ends the reading.
    dns_query* q;
    dns_serv* serv;
    dns_msec rtt;
    const int r = dns_tcp_recv(ctx, s, &q, rp, &serv, &rtt, now);
    if (r == DNS_E_PROTOCOL && q != nullptr) {
      after_reply(ctx, q, now);
    } else if (r == 0) {
      judge(ctx, s, q, rp, serv, nullptr, rtt, now);
    }
    return;
  }
  if (s->dnss_proto != DNS_PT_UDP) return;
  for (;;) {
    dns_query* q;
    dns_serv* serv;
    dns_bsc_info* ibsc;
    dns_msec rtt;
    const uint64_t failed = ctx->dnsc_nrcvd_fail[DNS_PT_UDP];
    const int r = dns_udp_recv(ctx, s, &q, rp, &serv, &ibsc, &rtt, now);
    if (r == DNS_E_AGAIN) return;
    // A failed read (not a bad datagram) ends this round of reading.
    if (ctx->dnsc_nrcvd_fail[DNS_PT_UDP] != failed) return;
    if (r == DNS_E_PROTOCOL && q != nullptr) {
      after_reply(ctx, q, now);
      continue;
    }
    if (r < 0) continue;
    judge(ctx, s, q, rp, serv, ibsc, rtt, now);
  }
}

extern "C" void dns_reply_event(dns_ctx* ctx, dns_query* q, int code, dns_response* rp, dns_sock* s,
                                const dns_serv* serv, dns_msec rtt) {
  report(ctx, q, code, rp, s, serv, rtt);
}

extern "C" void dns_reply_retry(dns_ctx* ctx, dns_query* q, dns_timeval now) { after_reply(ctx, q, now); }
