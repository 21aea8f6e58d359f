// Iterative resolution: a DNS_RCRS query is resolved by the engine itself.
// It starts at the deepest zone whose name servers (with addresses) are in
// the recursion cache, or at the root servers, follows referrals zone by
// zone, resolves glueless name servers through child address queries and
// follows aliases across zones. Three budgets bound the work of one query:
// sends (dnsrc_loop), aliases (dnsrc_nalias) and the depth of nested child
// queries (dnsrc_nchild).
//
// The control name dnsrc_ctl is the zone cut whose servers are asked now; it
// always points into the query's current name (its terminating zero byte
// for the root), so a reply's glue and cached referral data are only ever
// taken from inside that cut.
#include <cstring>
#include <functional>

#include "dns_cache_internal.h"
#include "dns_engine_internal.h"

namespace {

bool below(const dnsc_t* name, const dnsc_t* zone) { return dns_dnsuffix(name, zone) >= 0; }
bool strictly_below(const dnsc_t* name, const dnsc_t* zone) { return dns_dnsuffix(name, zone) > 0; }
const dnsc_t* root_of(const dnsc_t* dn) { return dn + dns_dnlen(dn) - 1; }
bool is_root(const dnsc_t* dn) { return *dn == 0; }
bool has_requests(const dns_query* q) { return !dns_dl_empty(&q->dnsq_requests); }

// The suffix of dn with as many labels as `like`; the root of dn when dn
// has fewer labels.
const dnsc_t* same_level(const dnsc_t* dn, const dnsc_t* like) {
  const dnsc_t* s = dns_dnlevellabel(dn, dns_dnlabels(like));
  return s != nullptr ? s : root_of(dn);
}

dns_sockaddr server_addr(const dns_ctx* ctx, const dnsc_t* a4) {
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  sa.sin.sin_port = htons(static_cast<uint16_t>(ctx->dnsc_port));
  std::memcpy(&sa.sin.sin_addr, a4, 4);
  return sa;
}

// Frees the query's servers; those with requests still out stay, marked
// never to be used again, so no request is left pointing at a freed entry.
void free_servers(dns_ctx* ctx, dns_query* q) {
  if (has_requests(q)) {
    dns_query_freeserv_idle(ctx, q);
  } else {
    dns_query_freeserv(ctx, q);
  }
}

// Forgets everything the query was doing at its current zone: requests,
// servers, a running child (which then completes without touching q) and,
// when asked, the remembered name-server names.
void drop_state(dns_ctx* ctx, dns_query* q, bool names) {
  dns_rc* rc = dns_query_rc(q);
  dns_query_dropall(ctx, q, 1);
  dns_query_freeserv(ctx, q);
  if (rc->dnsrc_child != nullptr) rc->dnsrc_child->dnsqh_cbdata = nullptr;
  rc->dnsrc_child = nullptr;
  if (names) dns_rc_clearns(rc);
}

// Reports a cache event for q with the record read-only and rewound around
// the call.
void cache_event(dns_ctx* ctx, dns_query* q, int code, dns_cacher* c, dns_cdata* cd) {
  if (ctx->dnsc_udbgfn == nullptr) return;
  cd->dnscd_flags |= DNS_CD_RO;
  dns_cdata_rewind(cd);
  dns_dcache rec{c, cd, 0};
  dns_debug_q(ctx, q, code, &rec);
  dns_cdata_rewind(cd);
  cd->dnscd_flags &= ~DNS_CD_RO;
}

// Looks (dn, cls, typ) up in c: above 0 when found, 0 when not, or the
// status of setting up the record.
int lookup(dns_cacher* c, dns_cdata* cd, const dnsc_t* dn, int cls, int typ, int flags, dns_time now) {
  const int r = dns_cdata_setdn(cd, dn);
  if (r != 0) return r;
  dns_cdata_setcls(cd, cls);
  dns_cdata_settyp(cd, typ);
  dns_cdata_setflags(cd, flags);
  return dns_cacher_get(c, cd, now) > 0 ? 1 : 0;
}

// The addresses of name server `host` from the recursion cache, else from
// a separate answer cache (aliases followed), added as servers of q.
// *resolved tells whether the caches know the name (an answer or a
// negative answer); the result is the number of servers added or a
// negative status (*found then tells nothing).
int cached_addresses(dns_ctx* ctx, dns_query* q, const dnsc_t* host, dns_time now, bool* resolved, bool* found) {
  dns_cdata* cd = ctx->dnsc_acdata;
  dns_cacher* from = nullptr;
  *resolved = *found = false;
  if (ctx->dnsc_rcache != nullptr) {
    const int r = lookup(ctx->dnsc_rcache, cd, host, DNS_C_IN, DNS_T_A, 0, now);
    if (r < 0) return r;
    if (r > 0) from = ctx->dnsc_rcache;
  }
  if (from == nullptr && ctx->dnsc_cache != nullptr && ctx->dnsc_cache != ctx->dnsc_rcache) {
    const int r = lookup(ctx->dnsc_cache, cd, host, DNS_C_IN, DNS_T_A, DNS_CD_XSEARCH, now);
    if (r < 0) return r;
    if (r > 0) from = ctx->dnsc_cache;
  }
  if (from == nullptr) return 0;
  *found = dns_cdata_numan(cd) > 0;
  const int rcode = dns_cdata_rcode(cd);
  *resolved = rcode == DNS_R_NOERROR || rcode == DNS_R_NXDOMAIN;
  if (rcode != DNS_R_NOERROR || dns_cdata_nrr(cd) <= dns_cdata_nalias(cd)) return 0;
  cache_event(ctx, q, DNS_D_CU_SERV, from, cd);
  int added = 0;
  dns_rr rr;
  int r;
  while ((r = dns_get_chdrr(ctx, cd, &rr, 0)) > 0) {
    // Aliases come first; an address must be exactly four bytes.
    if (rr.dnsrr_typ != DNS_T_A || rr.dnsrr_dsz != 4) continue;
    const dns_sockaddr sa = server_addr(ctx, rr.dnsrr_dptr);
    const int a = dns_query_addserv(ctx, q, &sa);
    if (a < 0) return a;
    added += a;
  }
  return added;
}

// The name server named by the data of a cached NS record, checked.
bool ns_target(const dns_rr& rr, dnsc_t* out) {
  const dnsc_t* cur = rr.dnsrr_dptr;
  const dnsc_t* end = rr.dnsrr_dptr + rr.dnsrr_dsz;
  return dns_getdn(rr.dnsrr_dptr, &cur, end, out, DNS_MAXDN) > 0 && cur == end;
}

// Assigns the root servers (from the rotating start) and moves the control
// name to the root: 0 or a negative status.
int assign_roots(dns_ctx* ctx, dns_query* q) {
  dns_rc* rc = dns_query_rc(q);
  free_servers(ctx, q);
  dns_rc_clearns(rc);
  dns_serv* sorted = nullptr;
  const int n = dns_query_fillserv_(ctx, ctx->dnsc_root, ctx->dnsc_nroot, &ctx->dnsc_rooti, &sorted, &q->dnsq_nserv);
  dns_svlist_disjoin(&sorted);
  if (n <= 0) return n < 0 ? n : DNS_E_FAIL;
  q->dnsq_flags &= ~DNS_LEVELUP;
  rc->dnsrc_ctl = root_of(q->dnsq_qdn);
  return 0;
}

// Appends a copy of name to the remembered name-server names, growing the
// array by exactly one entry when it is full.
int remember_name(dns_rc* rc, const dnsc_t* name) {
  if (rc->dnsrc_nns >= rc->dnsrc_nsl) {
    if (rc->dnsrc_nsl == 0xFFFF) return DNS_E_NOMEM;
    void* p = dns_realloc(rc->dnsrc_ns, (static_cast<dnsize_t>(rc->dnsrc_nsl) + 1) * sizeof(dnsc_t*));
    if (p == nullptr) return DNS_E_NOMEM;
    rc->dnsrc_ns = static_cast<dnsc_t**>(p);
    ++rc->dnsrc_nsl;
  }
  dnsc_t* copy = dns_dndup(name);
  if (copy == nullptr) return DNS_E_NOMEM;
  rc->dnsrc_ns[rc->dnsrc_nns++] = copy;
  return 0;
}

// Starts the child address query for name server `name` of q: 0 or a
// negative status (also left in dnsc_qstatus).
int start_child(dns_ctx* ctx, dns_query* q, const dnsc_t* name, dns_timeval now) {
  dns_rc* rc = dns_query_rc(q);
  auto fail = [&](int status) {
    ctx->dnsc_qstatus = status;
    return status;
  };
  if (rc->dnsrc_loop <= 0) return fail(DNS_E_TEMPFAIL);
  uint32_t f = (static_cast<uint32_t>(q->dnsq_flags) & (DNS_NO512 | DNS_NOEDNS0 | DNS_NOTCP)) | DNS_RCRS;
  if (ctx->dnsc_udpbuf <= 512) f |= DNS_NOEDNS0;
  if ((f & (DNS_NO512 | DNS_NOEDNS0 | DNS_NOTCP)) == (DNS_NO512 | DNS_NOEDNS0 | DNS_NOTCP))
    return fail(DNS_E_BADQUERY);
  dns_query* child = dns_query_new(ctx, static_cast<int32_t>(f), DNS_C_IN, DNS_T_A, name);
  if (child == nullptr) return fail(DNS_E_NOMEM);
  child->dnsq_stime = now;
  dns_rc* crc = dns_query_rc(child);
  crc->dnsrc_ctl = child->dnsq_qdn;
  crc->dnsrc_loop = rc->dnsrc_loop;
  crc->dnsrc_nchild = static_cast<int8_t>(rc->dnsrc_nchild - 1);
  crc->dnsrc_nalias = static_cast<int8_t>(ctx->dnsc_maxalias);
  child->dnsq_flags |= static_cast<int32_t>(DNS_NEW);
  child->dnsq_hdl.dnsqh_parse = nullptr;
  child->dnsq_hdl.dnsqh_cbck = dns_servreq_cb;
  child->dnsq_hdl.dnsqh_cbdata = q;
  dns_qtable_schedule(&ctx->dnsc_qtable, child, 0);
  rc->dnsrc_child = &child->dnsq_hdl;
  dns_request_utm(ctx, dns_tv_zero);
  return 0;
}

// The alias records of the reply's answer section in order; fn(rr, target)
// returns 0 to go on, anything else to stop with it. DNS_E_PROTOCOL for a
// record or target that does not decode.
template <typename Fn>
int each_alias(const dns_response* rp, int cls, Fn fn) {
  dns_parse p = rp->dnsrp_p;
  if (dns_rewind_sec(&p, DNS_S_AN) != 0) return DNS_E_PROTOCOL;
  dns_parse_filter(&p, nullptr, cls, DNS_T_CNAME);
  dns_rr rr;
  int r;
  while ((r = dns_nextrr(&p, &rr)) > 0) {
    dnsc_t target[DNS_MAXDN];
    const dnsc_t* d = rr.dnsrr_dptr;
    if (dns_getdn(p.dnsp_pkt, &d, p.dnsp_end, target, sizeof target) < 0 || d != rr.dnsrr_dend) return DNS_E_PROTOCOL;
    const int s = fn(rr, target);
    if (s != 0) return s;
  }
  return r < 0 ? DNS_E_PROTOCOL : 0;
}

dns_cn* cn_of(dns_dlink* l) { return DNS_CONTAINER(l, dns_cn, dnscn_link); }

int append_alias(dns_rc* rc, const dnsc_t* target, int32_t ttl, int cached) {
  const unsigned len = dns_dnlen(target);
  auto* cn = static_cast<dns_cn*>(dns_calloc(1, offsetof(dns_cn, dnscn_dn) + len));
  if (cn == nullptr) return DNS_E_NOMEM;
  cn->dnscn_ttl = ttl;
  cn->dnscn_cached = cached;
  std::memcpy(cn->dnscn_dn, target, len);
  dns_dl_insert_before(&rc->dnsrc_cnames, &cn->dnscn_link);
  return 0;
}

// The query's current name after its alias chain: the last target, or the
// name as submitted.
dnsc_t* chain_end(dns_query* q) {
  dns_rc* rc = dns_query_rc(q);
  if (dns_dl_empty(&rc->dnsrc_cnames)) return q->dnsq_dn;
  return cn_of(rc->dnsrc_cnames.prev)->dnscn_dn;
}

void end_with(dns_ctx* ctx, dns_query* q, int status) { dns_end_query(ctx, q, status, nullptr); }

dns_time time_of(dns_timeval now) { return now.tv_sec; }

// Completes q with the reply as a final answer of the given status.
void complete(dns_ctx* ctx, dns_query* q, dns_response* rp, int status, dns_timeval now,
              const std::function<void(int)>& ev) {
  ev(DNS_D_PKT_RPAN);
  rp->dnsrp_status = status;
  dns_response_cache(ctx, rp, time_of(now));
  dns_fin_query(ctx, q, rp, now);
}

}  // namespace

extern "C" int dns_find_ns(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  dns_rc* rc = dns_query_rc(q);
  free_servers(ctx, q);
  dns_rc_clearns(rc);
  if (ctx->dnsc_rcache == nullptr || is_root(rc->dnsrc_ctl)) return 0;
  dns_cdata* cd = ctx->dnsc_cdata;
  for (const dnsc_t* zone = rc->dnsrc_ctl; !is_root(zone); zone = dns_dnnextlabel(zone)) {
    const int lr = lookup(ctx->dnsc_rcache, cd, zone, q->dnsq_cls, DNS_T_NS, 0, time_of(now));
    if (lr < 0) return lr;
    if (lr == 0 || dns_cdata_rcode(cd) != DNS_R_NOERROR || dns_cdata_nrr(cd) == 0) continue;
    cache_event(ctx, q, DNS_D_CU_NS, ctx->dnsc_rcache, cd);
    unsigned nns = 0, resolved = 0;
    int added = 0;
    dns_rr rr;
    while (dns_get_chdrr(ctx, cd, &rr, 0) > 0) {
      if (rr.dnsrr_typ != DNS_T_NS) continue;
      ++nns;
      dnsc_t host[DNS_MAXDN];
      if (!ns_target(rr, host)) continue;
      bool ok, found;
      const int a = cached_addresses(ctx, q, host, time_of(now), &ok, &found);
      if (a < 0) return a;
      if (ok) ++resolved;
      added += a;
    }
    if (added > 0) {
      if (resolved < nns) {
        q->dnsq_flags |= DNS_LEVELUP;
      } else {
        q->dnsq_flags &= ~DNS_LEVELUP;
      }
      rc->dnsrc_ctl = zone;
      return added;
    }
  }
  return 0;
}

extern "C" int dns_restart_recursion(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  const int r = dns_find_ns(ctx, q, now);
  if (r < 0) return r;
  if (r > 0) return 0;
  return assign_roots(ctx, q);
}

extern "C" int dns_find_serv(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  dns_rc* rc = dns_query_rc(q);
  if (is_root(rc->dnsrc_ctl) || rc->dnsrc_child != nullptr) return 0;
  if (rc->dnsrc_nns > 0 && (ctx->dnsc_rcache != nullptr || ctx->dnsc_cache != nullptr)) {
    int added = 0;
    bool left = false;
    for (unsigned i = 0; i < rc->dnsrc_nns; ++i) {
      dnsc_t* name = rc->dnsrc_ns[i];
      if (name == nullptr) continue;
      bool ok, found;
      const int a = cached_addresses(ctx, q, name, time_of(now), &ok, &found);
      if (a < 0) return ctx->dnsc_qstatus = a;
      if (!found) {
        left = true;
        continue;
      }
      added += a;
      dns_free(name);
      rc->dnsrc_ns[i] = nullptr;
    }
    if (!left) dns_rc_clearns(rc);
    if (added > 0) return added;
  }
  if (rc->dnsrc_nchild <= 0) return 0;
  for (unsigned i = 0; i < rc->dnsrc_nns; ++i) {
    dnsc_t* name = rc->dnsrc_ns[i];
    if (name == nullptr) continue;
    const int r = start_child(ctx, q, name, now);
    if (r < 0) return r;
    dns_free(name);
    rc->dnsrc_ns[i] = nullptr;
    return 0;
  }
  dns_rc_clearns(rc);
  return 0;
}

extern "C" void dns_servreq_cb(dns_ctx* ctx, dns_qhdl* qh, void* result, unsigned size, void* data) {
  auto* parent = static_cast<dns_query*>(data);
  if (parent == nullptr || qh == nullptr || qh->dnsqh_q == nullptr) return;
  ctx = dns_ctxp(ctx);
  dns_query* child = qh->dnsqh_q;
  if (result != nullptr && size > DNS_HSIZE) {
    const auto* pkt = static_cast<const dnsc_t*>(result);
    dns_parse p;
    if (dns_initparse(&p, pkt, pkt + size, nullptr) == 0 && dns_rewind_sec(&p, DNS_S_AN) == 0) {
      dns_parse_filter(&p, child->dnsq_dn, DNS_C_IN, child->dnsq_typ);
      dns_rr rr;
      while (dns_nextrr(&p, &rr) > 0) {
        if (rr.dnsrr_typ != DNS_T_A || rr.dnsrr_dsz != 4) continue;
        const dns_sockaddr sa = server_addr(ctx, rr.dnsrr_dptr);
        (void)dns_query_addserv(ctx, parent, &sa);
      }
    }
  }
  for (int k = 0; k < 2; ++k) {
    parent->dnsq_nsent[k] = static_cast<uint16_t>(parent->dnsq_nsent[k] + child->dnsq_nsent[k]);
    parent->dnsq_nrcvd[k] = static_cast<uint16_t>(parent->dnsq_nrcvd[k] + child->dnsq_nrcvd[k]);
    parent->dnsq_nbsent[k] += child->dnsq_nbsent[k];
    parent->dnsq_nbrcvd[k] += child->dnsq_nbrcvd[k];
  }
  dns_query_rc(parent)->dnsrc_child = nullptr;
  if ((parent->dnsq_flags & DNS_INACTIVE) != 0) dns_query_reactivate(ctx, parent);
}

extern "C" int dns_inspect_cnames(dns_ctx* ctx, dns_query* q, dns_response* rp, dns_timeval now) {
  dns_rc* rc = dns_query_rc(q);
  if (dns_dl_empty(&rc->dnsrc_cnames)) return 0;
  // The entry the reply's chain loops back to; the chain's head (null
  // entry, `to_start`) when it returns to the name as submitted.
  dns_cn* loop_at = nullptr;
  bool to_start = false;
  const bool ctlcut = (rp->dnsrp_flags & DNS_RF_CNAMECTL) != 0;
  // Reads the whole answer section in order: a record that is not an
  // alias ends the inspection.
  dns_parse p = rp->dnsrp_p;
  if (dns_rewind_sec(&p, DNS_S_AN) != 0) return DNS_E_PROTOCOL;
  dns_rr rr;
  int r;
  while ((r = dns_nextrr(&p, &rr)) > 0) {
    if (rr.dnsrr_typ != DNS_T_CNAME) return 0;
    dnsc_t target[DNS_MAXDN];
    const dnsc_t* d = rr.dnsrr_dptr;
    if (dns_getdn(p.dnsp_pkt, &d, p.dnsp_end, target, sizeof target) < 0 || d != rr.dnsrr_dend) return DNS_E_PROTOCOL;
    if (dns_dnequal(target, q->dnsq_dn) != 0) {
      to_start = true;
      break;
    }
    for (dns_dlink* l = rc->dnsrc_cnames.next; l != &rc->dnsrc_cnames && loop_at == nullptr; l = l->next)
      if (dns_dnequal(target, cn_of(l)->dnscn_dn) != 0) loop_at = cn_of(l);
    if (loop_at != nullptr) break;
    if (ctlcut && dns_dnequal(target, rp->dnsrp_cname) != 0) return 0;
  }
  if (r < 0) return DNS_E_PROTOCOL;
  if (!to_start && loop_at == nullptr) return 0;
  if (ctx->dnsc_cache == nullptr) return DNS_E_CNLOOP;
  dns_dlink* first = to_start ? rc->dnsrc_cnames.next : &loop_at->dnscn_link;
  // Every alias record of the loop is purged from the answer cache.
  dns_cdata* cd = ctx->dnsc_acdata;
  for (dns_dlink* l = first; l != &rc->dnsrc_cnames; l = l->next) {
    const dnsc_t* owner = l->prev == &rc->dnsrc_cnames ? q->dnsq_dn : cn_of(l->prev)->dnscn_dn;
    if (dns_cdata_setdn(cd, owner) != 0) continue;
    dns_cdata_setcls(cd, DNS_C_IN);
    dns_cdata_settyp(cd, DNS_T_CNAME);
    dns_cdata_setflags(cd, 0);
    (void)dns_cacher_delete(ctx->dnsc_cache, cd, time_of(now));
  }
  // Entries taken from the cache, and all after them, are resolved again.
  dns_dlink* cut = nullptr;
  for (dns_dlink* l = first; l != &rc->dnsrc_cnames && cut == nullptr; l = l->next)
    if (cn_of(l)->dnscn_cached != 0) cut = l;
  if (cut == nullptr) return DNS_E_CNLOOP;
  while (cut != &rc->dnsrc_cnames) {
    dns_dlink* next = cut->next;
    dns_dl_remove(cut);
    dns_free(cn_of(cut));
    if (rc->dnsrc_nalias < 127) ++rc->dnsrc_nalias;
    cut = next;
  }
  drop_state(ctx, q, true);
  q->dnsq_qdn = chain_end(q);
  q->dnsq_flags &= ~DNS_LEVELUP;
  rc->dnsrc_ctl = q->dnsq_qdn;
  return 1;
}

extern "C" int dns_iter_exhausted(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  dns_rc* rc = dns_query_rc(q);
  free_servers(ctx, q);
  q->dnsq_try = 0;
  if ((q->dnsq_flags & DNS_LEVELUP) != 0) {
    if (has_requests(q)) return 0;
    // The cached name servers of this zone were only partly resolved:
    // climb one zone, then fall back to the roots.
    if (!is_root(rc->dnsrc_ctl)) rc->dnsrc_ctl = dns_dnnextlabel(rc->dnsrc_ctl);
    if (!is_root(rc->dnsrc_ctl)) {
      const int r = dns_find_ns(ctx, q, now);
      if (r < 0) {
        end_with(ctx, q, r);
        return 0;
      }
      if (r > 0) return 1;
    }
    const int r = assign_roots(ctx, q);
    if (r < 0) {
      end_with(ctx, q, r);
      return 0;
    }
    return 1;
  }
  const int r = dns_find_serv(ctx, q, now);
  if (r < 0) {
    end_with(ctx, q, DNS_E_TEMPFAIL);
    return 0;
  }
  if (r > 0) return 1;
  if (has_requests(q)) return 0;
  if (rc->dnsrc_child != nullptr) {
    dns_query_inactivate(ctx, q);
    return 0;
  }
  end_with(ctx, q, DNS_E_TEMPFAIL);
  return 0;
}

namespace {

// Asks the answer cache for the alias target just reached. The cached
// response is built in a packet buffer of its own: the reply still lives in
// the context's buffer and decides the next step when the cache has nothing
// usable (a partly built packet must not overwrite it). True when q was
// ended: completed from the cache, or over its alias budget.
bool answer_target_from_cache(dns_ctx* ctx, dns_query* q, dns_response* rp, dns_timeval now) {
  if (ctx->dnsc_cache == nullptr || ctx->dnsc_cdata == nullptr) return false;
  dnsc_t* const reply_buf = ctx->dnsc_pbuf;
  const unsigned reply_bsiz = ctx->dnsc_pbsiz;
  auto* buf = static_cast<dnsc_t*>(dns_malloc(reply_bsiz));
  // Without room for a second packet the target is simply asked live.
  if (buf == nullptr) return false;
  const dns_response reply = *rp;
  ctx->dnsc_pbuf = buf;
  const int r = dns_find_ans_cname(ctx, q, rp, time_of(now));
  if (r > 0) {
    // rp now reads the cached packet; the reply is not needed any more.
    dns_free(reply_buf);
    dns_fin_query(ctx, q, rp, now);
    return true;
  }
  dns_free(ctx->dnsc_pbuf);
  ctx->dnsc_pbuf = reply_buf;
  ctx->dnsc_pbsiz = reply_bsiz;
  *rp = reply;
  if (r == -2) {
    end_with(ctx, q, DNS_E_TEMPFAIL);
    return true;
  }
  // A miss (the name may have moved to the end of a cached alias chain) or
  // an unusable entry: the reply's flags decide the next step.
  return false;
}

// Follows the alias chain of a NOERROR reply: the query's name becomes the
// chain's last target, whose answer may already be in the answer cache.
// True when q was ended.
bool follow_cname(dns_ctx* ctx, dns_query* q, dns_response* rp, dns_timeval now, const std::function<void(int)>& ev) {
  dns_rc* rc = dns_query_rc(q);
  ev(DNS_D_PKT_RPCNAME);
  rp->dnsrp_status = 0;
  dns_response_cache(ctx, rp, time_of(now));
  drop_state(ctx, q, true);
  const bool ctlcut = (rp->dnsrp_flags & DNS_RF_CNAMECTL) != 0;
  const int r = each_alias(rp, rp->dnsrp_qcls, [&](const dns_rr& rr, const dnsc_t* target) -> int {
    if (rc->dnsrc_nalias <= 1) return DNS_E_TEMPFAIL;
    --rc->dnsrc_nalias;
    if (append_alias(rc, target, rr.dnsrr_ttl, 0) != 0) return DNS_E_NOMEM;
    // The rest of a chain that leaves the zone is asked of that zone.
    if (ctlcut && !below(target, rp->dnsrp_ctl)) return 1;
    return 0;
  });
  if (r < 0) {
    end_with(ctx, q, r);
    return true;
  }
  const unsigned old_labels = dns_dnlabels(rc->dnsrc_ctl);
  q->dnsq_qdn = chain_end(q);
  if (ctlcut) {
    rc->dnsrc_ctl = q->dnsq_qdn;
  } else {
    const dnsc_t* s = dns_dnlevellabel(q->dnsq_qdn, old_labels);
    rc->dnsrc_ctl = s != nullptr ? s : root_of(q->dnsq_qdn);
  }
  q->dnsq_flags &= ~DNS_LEVELUP;
  return answer_target_from_cache(ctx, q, rp, now);
}

// Starts the resolution over for the alias target and sends.
void restart_for_alias(dns_ctx* ctx, dns_query* q, dns_response* rp, dns_timeval now) {
  dns_rc* rc = dns_query_rc(q);
  if ((rp->dnsrp_flags & DNS_RF_CNAMECTL) == 0) rc->dnsrc_ctl = q->dnsq_qdn;
  const int r = dns_restart_recursion(ctx, q, now);
  if (r < 0) {
    end_with(ctx, q, r);
    return;
  }
  dns_qsend(ctx, q, now);
}

// Referral to zone dnsrp_ns: glue inside the asked server's zone gives
// servers, name servers without usable glue are remembered for the address
// search. 0 (DNS_RF_NS cleared when it gave nothing) or a negative status.
int take_referral(dns_ctx* ctx, dns_query* q, dns_response* rp) {
  dns_rc* rc = dns_query_rc(q);
  const dnsc_t* pkt = rp->dnsrp_p.dnsp_pkt;
  const dnsc_t* end = rp->dnsrp_p.dnsp_end;
  const bool ctl = (rp->dnsrp_flags & DNS_RF_CTL) != 0;
  dns_parse p = rp->dnsrp_p;
  if (dns_rewind_sec(&p, DNS_S_NS) != 0) return DNS_E_PROTOCOL;
  dns_parse_filter(&p, rp->dnsrp_ns, rp->dnsrp_qcls, DNS_T_NS);
  dns_rr rr;
  dnsc_t host[DNS_MAXDN];
  auto host_of = [&]() {
    const dnsc_t* d = rr.dnsrr_dptr;
    return dns_getdn(pkt, &d, end, host, sizeof host) > 0 && d == rr.dnsrr_dend;
  };
  // Every target must decode before the query's state changes, so that a
  // malformed referral only skips the server that sent it.
  int r;
  dns_parse check = p;
  while ((r = dns_nextrr(&check, &rr)) > 0)
    if (!host_of()) return DNS_E_PROTOCOL;
  if (r < 0) return DNS_E_PROTOCOL;
  bool added = false, named = false;
  while ((r = dns_nextrr(&p, &rr)) > 0) {
    if (!host_of()) continue;
    bool got = false;
    // Glue for a host outside the zone of the server that sent it is
    // not believed: that server has no authority over its address.
    if (!ctl || below(host, rp->dnsrp_ctl)) {
      dns_parse a = rp->dnsrp_p;
      if (dns_rewind_sec(&a, DNS_S_AR) != 0) return DNS_E_PROTOCOL;
      dns_parse_filter(&a, host, DNS_C_IN, 0);
      dns_rr ar;
      while (dns_nextrr(&a, &ar) > 0) {
        if (ar.dnsrr_typ != DNS_T_A || ar.dnsrr_dsz != 4) continue;
        if (!added) {
          drop_state(ctx, q, !named);
          added = true;
        }
        const dns_sockaddr sa = server_addr(ctx, ar.dnsrr_dptr);
        const int s = dns_query_addserv(ctx, q, &sa);
        if (s < 0) return s;
        got = true;
      }
    }
    if (got) continue;
    if (!added && !named) drop_state(ctx, q, true);
    named = true;
    if (remember_name(rc, host) != 0) return DNS_E_NOMEM;
  }
  if (r < 0) return DNS_E_PROTOCOL;
  if (!added && !named) {
    rp->dnsrp_flags &= static_cast<uint16_t>(~DNS_RF_NS);
    return 0;
  }
  q->dnsq_flags &= ~DNS_LEVELUP;
  rc->dnsrc_ctl = same_level(q->dnsq_qdn, rp->dnsrp_ns);
  return 0;
}

}  // namespace

extern "C" void dns_iter_reply(dns_ctx* ctx, dns_sock* s, dns_query* q, dns_response* rp, dns_serv* serv, dns_msec rtt,
                               dns_timeval now) {
  const std::function<void(int)> ev = [&](int code) { dns_reply_event(ctx, q, code, rp, s, serv, rtt); };
  // Once an alias was followed the query's servers (the sender among
  // them) are gone; there is nothing left to skip.
  bool servers_gone = false;
  auto skip_retry = [&]() {
    if (!servers_gone) serv->dnsv_hskip = 1;
    dns_reply_retry(ctx, q, now);
  };
  // Alias inspection: a loop through the aliases followed so far.
  auto inspect = [&]() -> bool {
    const int r = dns_inspect_cnames(ctx, q, rp, now);
    if (r == 0) return false;
    if (r == DNS_E_CNLOOP) {
      end_with(ctx, q, r);
    } else if (r < 0) {
      ev(DNS_D_PKT_RPINV);
      skip_retry();
    } else {
      const int rr = dns_restart_recursion(ctx, q, now);
      if (rr < 0) {
        end_with(ctx, q, rr);
      } else {
        dns_qsend(ctx, q, now);
      }
    }
    return true;
  };
  uint16_t& fl = rp->dnsrp_flags;
  const bool cname = (fl & DNS_RF_CNAME) != 0;
  const bool cnctl = cname && (fl & DNS_RF_CNAMECTL) != 0;
  const dnsc_t* fin = cname ? rp->dnsrp_cname : rp->dnsrp_qdn;
  // An SOA belongs to a negative answer when it lies inside the asked
  // server's zone and owns the final name.
  const bool soa_ok = (fl & DNS_RF_SOA) != 0 && below(rp->dnsrp_soa.dnsrr_dn, rp->dnsrp_ctl) &&
                      below(fin, rp->dnsrp_soa.dnsrr_dn);
  if (rp->dnsrp_rcode == DNS_R_NXDOMAIN) {
    if (cnctl) {
      // The name that does not exist lies in another zone: only the alias
      // is known, and the target is asked where it belongs.
      rp->dnsrp_rcode = DNS_R_NOERROR;
    } else {
      if (cname && inspect()) return;
      if (!soa_ok) fl &= static_cast<uint16_t>(~DNS_RF_SOA);
      complete(ctx, q, rp, DNS_E_NXDOMAIN, now, ev);
      return;
    }
  }
  if (cname && inspect()) return;
  if ((fl & DNS_RF_AN) != 0) {
    complete(ctx, q, rp, 0, now, ev);
    return;
  }
  if ((fl & DNS_RF_SOA) != 0 && !cnctl) {
    if (soa_ok) {
      complete(ctx, q, rp, DNS_E_NODATA, now, ev);
    } else {
      ev(DNS_D_PKT_INVSOA);
      skip_retry();
    }
    return;
  }
  if (cname) {
    if (follow_cname(ctx, q, rp, now, ev)) return;
    servers_gone = true;
  }
  if ((fl & DNS_RF_NS) == 0 || cnctl) {
    if (cname) {
      restart_for_alias(ctx, q, rp, now);
    } else {
      complete(ctx, q, rp, DNS_E_NODATA, now, ev);
    }
    return;
  }
  const dns_rc* rc = dns_query_rc(q);
  if (below(rp->dnsrp_ns, rp->dnsrp_ctl) && below(q->dnsq_qdn, rp->dnsrp_ns) &&
      strictly_below(rp->dnsrp_ns, rc->dnsrc_ctl)) {
    const int r = take_referral(ctx, q, rp);
    if (r == DNS_E_PROTOCOL) {
      ev(DNS_D_PKT_RPINV);
      skip_retry();
      return;
    }
    if (r < 0) {
      end_with(ctx, q, r);
      return;
    }
    if ((fl & DNS_RF_NS) != 0) {
      if (!cname) {
        ev(DNS_D_PKT_RPNS);
        rp->dnsrp_status = 0;
        dns_response_cache(ctx, rp, time_of(now));
      }
      dns_qsend(ctx, q, now);
      return;
    }
  }
  if (cname) {
    restart_for_alias(ctx, q, rp, now);
    return;
  }
  ev(DNS_D_PKT_LAME);
  skip_retry();
}
