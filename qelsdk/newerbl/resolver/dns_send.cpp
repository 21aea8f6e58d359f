// Sending a query: choosing which of its servers is asked next (in list
// order, or by measured behaviour when server statistics are kept),
// counting tries, and ending a query whose servers are exhausted with
// nothing outstanding.
#include <cmath>

#include "dns_engine_internal.h"

namespace {

bool eligible(uint32_t f, const dns_serv* s) {
  if (s->dnsv_hskip || s->dnsv_tcEDNS0) return false;
  if ((f & DNS_NO512) != 0 && s->dnsv_nEDNS0) return false;
  if (s->dnsv_tc512 && ((f & DNS_NOEDNS0) != 0 || s->dnsv_nEDNS0)) return false;
  return true;
}

int trysend_plain(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  const uint32_t f = static_cast<uint32_t>(q->dnsq_flags);
  while (q->dnsq_nserv != nullptr) {
    dns_serv* chosen = nullptr;
    dns_serv* first = nullptr;
    for (dns_serv* s = dns_ulist_first(q->dnsq_nserv); s != nullptr; s = dns_ulist_next(q->dnsq_nserv, s)) {
      if (!eligible(f, s)) continue;
      if (first == nullptr) first = s;
      if (!s->dnsv_sskip && !((f & DNS_FORCEDNS0) != 0 && s->dnsv_nEDNS0)) {
        chosen = s;
        break;
      }
    }
    if (chosen == nullptr) chosen = first;
    if (chosen == nullptr) return 0;
    dns_query_useserv(q, chosen);
    if (dns_udp_send(ctx, q, chosen, nullptr, nullptr, now) == 0) return 1;
  }
  return 0;
}

bool exp_due(const dns_exp_info* e, dns_timeval now) {
  return e != nullptr && static_cast<int64_t>(e->iexp_deadline) <= static_cast<int64_t>(now.tv_sec);
}

// How far the server's use interval lies beyond its target (negative: it
// is used more often than wanted or cannot be judged).
int64_t interval_excess(const dns_exp_info* e, dns_timeval now) {
  if (e == nullptr) return 0;
  if (exp_due(e, now) || e->iexp_tgtintr == DNS_MSEC_INF) return DNS_MSEC_MIN;
  if (dns_timecmp_w(e->iexp_lqts, dns_tv_zero) == 0) return 0;
  if (dns_timecmp_w(e->iexp_lqts, now) > 0) return DNS_MSEC_MIN;
  const double since = dns_timediff_msec_w(now, e->iexp_lqts);
  double smooth = since;
  if (e->iexp_avgintr != DNS_MSEC_INF)
    smooth = e->iexp_avgintr * static_cast<double>(e->iexp_smooth) + (1.0 - static_cast<double>(e->iexp_smooth)) * since;
  return static_cast<int64_t>(smooth) - e->iexp_tgtintr;
}

struct Cand {
  dns_serv* s = nullptr;
  uint32_t score = 4294967295u;
  int64_t excess = 0;
  dns_bsc_info* ibsc = nullptr;
  dns_exp_info* iexp = nullptr;
};

int trysend_stats(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  const uint32_t f = static_cast<uint32_t>(q->dnsq_flags);
  int sent = 0;
  while (q->dnsq_nserv != nullptr) {
    Cand best;
    Cand zero;
    dns_serv* s = dns_ulist_first(q->dnsq_nserv);
    while (s != nullptr) {
      dns_serv* next = dns_ulist_next(q->dnsq_nserv, s);
      // An expected server whose cost hint is missing or stale is probed.
      dns_exp_info* pe = dns_exp_find(&ctx->dnsc_exp, &s->dnsv_sa);
      if (pe != nullptr && !pe->iexp_noup && exp_due(pe, now)) dns_exp_probe(ctx, &s->dnsv_sa, pe, now);
      if (s->dnsv_hskip || s->dnsv_tcEDNS0) {
        s = next;
        continue;
      }
      dns_bsc_info* ibsc = dns_bsc_insupd(&ctx->dnsc_bsc, &s->dnsv_sa);
      if (ibsc != nullptr) {
        s->dnsv_sskip |= ibsc->ibsc_skip;
        s->dnsv_nEDNS0 |= ibsc->ibsc_nEDNS0;
      }
      if (!eligible(f, s)) {
        s = next;
        continue;
      }
      dns_exp_info* iexp = dns_exp_find(&ctx->dnsc_exp, &s->dnsv_sa);
      const bool due = exp_due(iexp, now);
      const int64_t excess = interval_excess(iexp, now);
      if (ibsc != nullptr && dns_timecmp_w(dns_bsc_deadline(&ctx->dnsc_bsc, ibsc), now) <= 0 &&
          !(iexp != nullptr && (due || iexp->iexp_tgtintr == DNS_MSEC_INF || excess < 0))) {
        // Statistics are stale: this server gets a request right away.
        dns_query_useserv(q, s);
        if (dns_udp_send(ctx, q, s, ibsc, iexp, now) == 0) {
          ++sent;
          s = dns_ulist_first(q->dnsq_nserv) == nullptr ? nullptr : next;
          continue;
        }
      }
      uint32_t score = 4294967295u;
      if (!(s->dnsv_sskip || ((f & DNS_FORCEDNS0) != 0 && s->dnsv_nEDNS0) || due) && ibsc != nullptr) {
        score = dns_bsc_score(ibsc);
        if (iexp != nullptr && iexp->iexp_cost > 0) score = static_cast<uint32_t>(std::lround(score * static_cast<double>(iexp->iexp_cost)));
      }
      if (iexp != nullptr && !due && iexp->iexp_cost == 0 && iexp->iexp_tgtintr == 0 &&
          (zero.s == nullptr || score < zero.score))
        zero = Cand{s, score, excess, ibsc, iexp};
      bool take;
      const bool best_due = exp_due(best.iexp, now);
      if (best.s == nullptr) {
        take = true;
      } else if (best_due && (iexp == nullptr || static_cast<int64_t>(iexp->iexp_deadline) > static_cast<int64_t>(best.iexp->iexp_deadline))) {
        take = true;
      } else if (due) {
        take = false;
      } else if (best.excess < 0 && excess > best.excess) {
        take = true;
      } else if (excess < 0) {
        take = false;
      } else {
        take = score < best.score || (score == best.score && excess > best.excess);
      }
      if (take) best = Cand{s, score, excess, ibsc, iexp};
      s = next;
    }
    if (best.s == nullptr) return sent;
    if (sent > 0 && best.iexp != nullptr && (exp_due(best.iexp, now) || best.excess < 0)) return sent;
    const bool first_in_try = q->dnsq_userv == nullptr;
    dns_query_useserv(q, best.s);
    if (dns_udp_send(ctx, q, best.s, best.ibsc, best.iexp, now) == 0) {
      ++sent;
      ++q->dnsq_nbest;
      if (first_in_try && zero.s != nullptr && zero.s != best.s &&
          (best.iexp == nullptr || best.iexp->iexp_cost != 0 || best.iexp->iexp_tgtintr != 0)) {
        dns_query_useserv(q, zero.s);
        if (dns_udp_send(ctx, q, zero.s, zero.ibsc, zero.iexp, now) == 0) ++sent;
      }
      if (q->dnsq_nbest >= ctx->dnsc_nbest) return sent;
    }
  }
  return sent;
}

// Sends q to its next servers over UDP, else TCP, try after try: true when
// a request was started or q was ended, false when its servers are used up.
bool send_tries(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  const uint32_t f = static_cast<uint32_t>(q->dnsq_flags);
  for (;;) {
    if ((f & (DNS_NOEDNS0 | DNS_NO512)) != (DNS_NOEDNS0 | DNS_NO512)) {
      const int r = dns_trysend_udp(ctx, q, now);
      if (r < 0) {
        dns_end_query(ctx, q, r, nullptr);
        return true;
      }
      if (r > 0) return true;
    }
    if ((f & DNS_NOTCP) == 0) {
      while (q->dnsq_nserv != nullptr) {
        dns_serv* chosen = nullptr;
        for (dns_serv* s = dns_ulist_first(q->dnsq_nserv); s != nullptr; s = dns_ulist_next(q->dnsq_nserv, s)) {
          if (s->dnsv_hskip) continue;
          if (chosen == nullptr) chosen = s;
          if (!s->dnsv_sskip) {
            chosen = s;
            break;
          }
        }
        if (chosen == nullptr) break;
        dns_query_useserv(q, chosen);
        if (dns_tcp_send(ctx, q, chosen, now) == 0) return true;
      }
    }
    if (q->dnsq_userv == nullptr) return false;
    dns_query_nextry(q);
    if (q->dnsq_try >= ctx->dnsc_ntries) return false;
  }
}

}  // namespace

extern "C" int dns_trysend_udp(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  return ctx->dnsc_bsc.bsc_maxsize == 0 ? trysend_plain(ctx, q, now) : trysend_stats(ctx, q, now);
}

extern "C" void dns_qsend(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  if ((q->dnsq_flags & DNS_RCRS) != 0) {
    // One send step of the query's budget per call, however many servers
    // the call goes through.
    if (--dns_query_rc(q)->dnsrc_loop < 1) {
      dns_end_query(ctx, q, DNS_E_TEMPFAIL, nullptr);
      return;
    }
    while (!send_tries(ctx, q, now))
      if (dns_iter_exhausted(ctx, q, now) == 0) return;
    return;
  }
  if (send_tries(ctx, q, now)) return;
  if (dns_dl_empty(&q->dnsq_requests)) {
    dns_end_query(ctx, q, DNS_E_TEMPFAIL, nullptr);
    return;
  }
  // Requests are still out: no server is asked again; the query waits for
  // them (or for their time-outs).
  for (dns_serv* s = dns_ulist_first(q->dnsq_nserv); s != nullptr; s = dns_ulist_next(q->dnsq_nserv, s)) s->dnsv_hskip = 1;
}
