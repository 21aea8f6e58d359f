// Time-outs and I/O events: the engine has no thread of its own. Its driver
// calls dns_timeouts to let due queries progress (start, retransmit, fail
// after their tries or their time limit) and learn how long it may wait,
// watches the sockets dns_sockio lists, and hands each ready one to
// dns_ioevent. A timer callback, when registered, is told whenever the
// time of the next due query changes.
#include "dns_engine_internal.h"

namespace {

bool due(const dns_query* q, dns_timeval now) { return dns_timecmp_w(q->dnsq_deadline, now) <= 0; }

dns_request* first_request(dns_query* q) {
  return dns_dl_empty(&q->dnsq_requests) ? nullptr : DNS_CONTAINER(q->dnsq_requests.next, dns_request, dnsr_qlink);
}

void report_timeout(dns_ctx* ctx, dns_query* q, dns_request* r) {
  if (ctx->dnsc_udbgfn == nullptr) return;
  dns_sockaddr lsa;
  dns_sock* s = r->dnsr_s;
  if (s != nullptr) dns_sock_sa(s, &lsa);
  const int len = dns_query_pkt(ctx, q, r, ctx->dnsc_pbuf, ctx->dnsc_udpbuf);
  dns_dnet d = {s != nullptr ? s->dnss_sock : -1,
                s != nullptr ? &lsa : nullptr,
                r->dnsr_serv != nullptr ? &r->dnsr_serv->dnsv_sa : nullptr,
                DNS_PT_UDP,
                0,
                len > 0 ? ctx->dnsc_pbuf : nullptr,
                len > 0 ? static_cast<unsigned>(len) : 0};
  dns_debug_q(ctx, q, DNS_D_NET_TIMEOUT, &d);
}

// Expires q's requests whose deadline has passed.
void expire_requests(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  for (;;) {
    dns_request* r = first_request(q);
    if (r == nullptr || dns_timecmp_w(r->dnsr_deadline, now) > 0) return;
    if (r->dnsr_rtr) {
      const unsigned e = r->dnsr_try < 30 ? r->dnsr_try : 30;
      int64_t ms = static_cast<int64_t>(ctx->dnsc_dtimeout) << e;
      if (ms > DNS_MSEC_MAX) ms = DNS_MSEC_MAX;
      const dns_timeval full = dns_timeadd_msec_w(r->dnsr_basetm, static_cast<dns_msec>(ms));
      if (dns_timecmp_w(now, full) < 0) {
        r->dnsr_deadline = full;
        r->dnsr_rtr = 0;
        dns_query_rmove(ctx, q, r);
        continue;
      }
    }
    if (r->dnsr_s != nullptr && r->dnsr_s->dnss_proto == DNS_PT_TCP) {
      dns_tcp_drop(ctx, r);
      continue;
    }
    if (ctx->dnsc_bsc.bsc_maxsize > 0 && r->dnsr_serv != nullptr) {
      if (dns_bsc_info* i = dns_bsc_insupd(&ctx->dnsc_bsc, &r->dnsr_serv->dnsv_sa)) dns_bsc_timeout(&ctx->dnsc_bsc, i, now);
    }
    report_timeout(ctx, q, r);
    if (r->dnsr_sent && r->dnsr_serv != nullptr) r->dnsr_serv->dnsv_sskip = 1;
    dns_udp_drop(ctx, r);
  }
}

// One pass over a due query. The query may be freed.
void process(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  if ((q->dnsq_flags & DNS_TRYCACHE) != 0 && dns_answer_from_cache(ctx, q, now)) return;
  if ((static_cast<uint32_t>(q->dnsq_flags) & DNS_NEW) != 0) {
    if ((static_cast<uint32_t>(q->dnsq_flags) & DNS_CHONLY) != 0) {
      dns_end_query(ctx, q, DNS_E_TEMPFAIL, nullptr);
      return;
    }
    // An iterative query starts at the deepest cached zone cut, else at
    // the roots.
    if ((static_cast<uint32_t>(q->dnsq_flags) & DNS_RCRS) != 0) {
      const int r = dns_restart_recursion(ctx, q, now);
      if (r < 0) {
        dns_end_query(ctx, q, r, nullptr);
        return;
      }
    }
    q->dnsq_flags &= ~static_cast<int32_t>(DNS_NEW);
  }
  if (dns_timecmp_w(q->dnsq_stime, dns_tv_infinite) != 0 && ctx->dnsc_maxtime != DNS_MSEC_INF &&
      ctx->dnsc_maxtime >= DNS_MSEC_MIN) {
    const dns_timeval limit = dns_timeadd_msec_w(q->dnsq_stime, ctx->dnsc_maxtime);
    if (dns_timecmp_w(now, limit) >= 0) {
      dns_end_query(ctx, q, DNS_E_TEMPFAIL, nullptr);
      return;
    }
  }
  expire_requests(ctx, q, now);
  if ((q->dnsq_flags & DNS_STAT) != 0) {
    if (dns_dl_empty(&q->dnsq_requests)) {
      dns_end_query(ctx, q, 0, nullptr);
    } else if (due(q, now)) {
      // Its deadline is that of its earliest request, none of which is due
      // any more.
      q->dnsq_deadline = first_request(q)->dnsr_deadline;
      dns_qtable_reschedule(&ctx->dnsc_qtable, q, 0);
    }
    return;
  }
  dns_qsend(ctx, q, now);
}

}  // namespace

extern "C" void dns_timer_update(dns_ctx* ctx, dns_timeval now) {
  if (ctx->dnsc_utmfn == nullptr) return;
  dns_timeval when = dns_tv_infinite;
  dns_timeval delay = dns_tv_infinite;
  if (dns_query* q = dns_qtable_first(&ctx->dnsc_qtable)) {
    if (dns_timecmp_w(now, dns_tv_zero) == 0 || due(q, now)) {
      when = dns_tv_zero;
      delay = dns_tv_zero;
    } else {
      when = q->dnsq_deadline;
      delay = dns_timediff_w(q->dnsq_deadline, now);
    }
  }
  if (dns_timecmp_w(when, ctx->dnsc_utmexp) == 0) return;
  ctx->dnsc_utmexp = when;
  ctx->dnsc_utmfn(ctx, delay, ctx->dnsc_utmctx);
}

extern "C" void dns_request_utm(dns_ctx* ctx, dns_timeval now) { dns_timer_update(dns_ctxp(ctx), now); }

extern "C" dns_timeval dns_timeouts(dns_ctx* ctx, dns_timeval maxwait, dns_timeval now) {
  ctx = dns_ctxp(ctx);
  if (dns_timecmp_w(now, dns_tv_zero) == 0 || dns_timecmp_w(now, dns_tv_infinite) == 0) dns_gettimeofday(&now);
  dns_stable_recycle(&ctx->dnsc_stable);
  if (dns_qtable_first(&ctx->dnsc_qtable) == nullptr) return maxwait;
  // A query whose deadline does not move (nothing to do yet) ends the loop,
  // so the loop is bounded by the work done.
  while (dns_query* q = dns_qtable_first(&ctx->dnsc_qtable)) {
    if (!due(q, now)) break;
    process(ctx, q, now);
    dns_stable_recycle(&ctx->dnsc_stable);
    dns_query* again = dns_qtable_first(&ctx->dnsc_qtable);
    if (again == q && due(q, now) && (q->dnsq_flags & DNS_NEW) == 0 && !dns_dl_empty(&q->dnsq_requests)) break;
  }
  dns_timeval result = maxwait;
  if (dns_query* q = dns_qtable_first(&ctx->dnsc_qtable)) {
    const dns_timeval d = due(q, now) ? dns_tv_zero : dns_timediff_w(q->dnsq_deadline, now);
    if (dns_timecmp_w(d, maxwait) < 0) result = d;
  }
  dns_timer_update(ctx, now);
  return result;
}

extern "C" void dns_ioevent(dns_ctx* ctx, dns_ios* ios, dns_timeval now) {
  ctx = dns_ctxp(ctx);
  if (ios == nullptr || !dns_stable_open(&ctx->dnsc_stable)) return;
  if (dns_timecmp_w(now, dns_tv_zero) == 0) dns_gettimeofday(&now);
  dns_sock* s = dns_stable_search(&ctx->dnsc_stable, ios->dnsio_sock);
  if (s == nullptr) return;
  int ev = ios->dnsio_events;
  if (s->dnss_proto == DNS_PT_TCP) {
    dns_tcp_ioevent(ctx, s, &ev);
  } else {
    dns_udp_ioevent(ctx, s, &ev, now);
  }
  if ((ev & DNS_IO_IN) != 0) dns_input(ctx, s, now);
  dns_timer_update(ctx, now);
}
