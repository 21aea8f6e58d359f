// Answers from the answer cache: before a query goes to the network, the
// cache is asked for its current name, class and type (following cached
// alias chains). A usable entry is turned into a complete response packet in
// the context's packet buffer, read into the response work area exactly as
// a server's reply would be and marked cached, so that answer preparation
// and delivery need not know where it came from. A cached chain of aliases
// without a final answer moves an iterative query to the chain's end.
// dns_answer_cached runs the same consultation and delivery at once, in the
// caller's thread, for a question that is never queued.
#include <cstring>

#include "dns_cache_internal.h"
#include "dns_engine_internal.h"

namespace {

// Reports a cache-use event with the lookup record, read-only and rewound
// around the call.
void cu_event(dns_ctx* ctx, dns_query* q, int code, dns_cdata* cd) {
  if (ctx->dnsc_udbgfn == nullptr) return;
  dns_cdata_rewind(cd);
  const int saved = cd->dnscd_flags;
  cd->dnscd_flags |= DNS_CD_RO;
  dns_dcache rec{ctx->dnsc_cache, cd, 0};
  dns_debug_q(ctx, q, code, &rec);
  cd->dnscd_flags = saved;
  dns_cdata_rewind(cd);
}

// The alias budget of a query.
unsigned alias_budget(const dns_ctx* ctx, dns_query* q) {
  if ((static_cast<uint32_t>(q->dnsq_flags) & DNS_RCRS) != 0)
    return static_cast<unsigned>(dns_query_rc(q)->dnsrc_nalias);
  return ctx->dnsc_maxalias;
}

// The plain target name in an alias record's data; false when it is not
// exactly one name.
bool alias_target(const dns_rr& rr, dnsc_t* out) {
  const dnsc_t* d = rr.dnsrr_dptr;
  if (dns_getdn(nullptr, &d, rr.dnsrr_dend, out, DNS_MAXDN) <= 0) return false;
  return d == rr.dnsrr_dend;
}

// Removes the alias record owned by `owner` from the answer cache.
void delete_alias(dns_ctx* ctx, const dnsc_t* owner, int cls, dns_time now) {
  dns_cdata* ad = ctx->dnsc_acdata;
  if (ad == nullptr || dns_cdata_setdn(ad, owner) != 0) return;
  dns_cdata_setcls(ad, cls);
  dns_cdata_settyp(ad, DNS_T_CNAME);
  (void)dns_cacher_delete(ctx->dnsc_cache, ad, now);
}

// Cached data that points back into the chain: the chain's alias records
// from `hit` on are dropped from the cache, the chain is cut back before
// its first entry that came from the cache, and the query's name returns to
// the chain's new end.
void undo_loop(dns_ctx* ctx, dns_query* q, dns_cn* hit, dns_time now) {
  dns_rc* rc = dns_query_rc(q);
  for (dns_dlink* l = &hit->dnscn_link; l != &rc->dnsrc_cnames; l = l->next)
    delete_alias(ctx, DNS_CONTAINER(l, dns_cn, dnscn_link)->dnscn_dn, q->dnsq_cls, now);
  dns_dlink* cut = rc->dnsrc_cnames.next;
  while (cut != &rc->dnsrc_cnames && DNS_CONTAINER(cut, dns_cn, dnscn_link)->dnscn_cached == 0) cut = cut->next;
  while (cut != &rc->dnsrc_cnames) {
    dns_dlink* next = cut->next;
    dns_dl_remove(cut);
    dns_free(DNS_CONTAINER(cut, dns_cn, dnscn_link));
    cut = next;
  }
  // The name asked may have lived in a removed entry.
  const dnsc_t* end = dns_dl_empty(&rc->dnsrc_cnames)
                          ? q->dnsq_dn
                          : DNS_CONTAINER(rc->dnsrc_cnames.prev, dns_cn, dnscn_link)->dnscn_dn;
  q->dnsq_qdn = const_cast<dnsc_t*>(end);
  rc->dnsrc_ctl = end;
}

// The alias records of the lookup record that the cached answer itself
// carries (its owners are the current name and the chain after it).
void delete_cached_aliases(dns_ctx* ctx, dns_query* q, dns_cdata* cd, dns_time now) {
  dns_cdata_rewind(cd);
  const unsigned n = dns_cdata_nalias(cd);
  for (unsigned i = 0; i < n; ++i) {
    dns_rr rr;
    if (dns_get_chdrr(ctx, cd, &rr, 0) <= 0) break;
    if (rr.dnsrr_typ == DNS_T_CNAME) delete_alias(ctx, rr.dnsrr_dn, q->dnsq_cls, now);
  }
}

// The followed-chain entry whose name equals dn, or null.
dns_cn* chain_entry(dns_query* q, const dnsc_t* dn) {
  dns_rc* rc = dns_query_rc(q);
  for (dns_dlink* l = rc->dnsrc_cnames.next; l != &rc->dnsrc_cnames; l = l->next) {
    dns_cn* cn = DNS_CONTAINER(l, dns_cn, dnscn_link);
    if (dns_dnequal(cn->dnscn_dn, dn) != 0) return cn;
  }
  return nullptr;
}

// A usable cached entry as a response in rp: 1, -2, 0 (a loop back into an
// iterative query's chain: a miss) or a negative status.
int build(dns_ctx* ctx, dns_query* q, dns_response* rp, dns_cdata* cd, dns_time now) {
  const bool rcrs = (static_cast<uint32_t>(q->dnsq_flags) & DNS_RCRS) != 0;
  const unsigned nalias = dns_cdata_nalias(cd);
  const unsigned nrr = dns_cdata_nrr(cd);
  const int rcode = dns_cdata_rcode(cd);
  if (nalias >= alias_budget(ctx, q)) return -2;
  dns_packet pk;
  int r = dns_initpacket(&pk, ctx->dnsc_pbuf, ctx->dnsc_pbsiz, q->dnsq_qdn, q->dnsq_typ, q->dnsq_cls);
  if (r < 0) return r;
  pk.dnspk_pkt[DNS_H_F1] |= DNS_HF1_RD;
  pk.dnspk_pkt[DNS_H_F2] = static_cast<dnsc_t>(DNS_HF2_RA | (rcode & DNS_HF2_RCODE));
  uint16_t flags = 0;
  // Offsets (not pointers: the buffer may move while growing) of the last
  // alias's data and of the SOA record's data.
  size_t cn_off = 0, cn_end = 0, soa_off = 0;
  dns_rr soa;
  if (nrr > 0) {
    dns_end_section(&pk, DNS_S_AN);
    dns_cdata_rewind(cd);
    const bool chain = rcrs && !dns_dl_empty(&dns_query_rc(q)->dnsrc_cnames);
    for (unsigned i = 0; i < nrr; ++i) {
      dns_rr rr;
      r = dns_get_chdrr(ctx, cd, &rr, 0);
      if (r < 0) return r;
      if (r == 0) return DNS_E_PROTOCOL;
      if (chain && i < nalias && rr.dnsrr_typ == DNS_T_CNAME) {
        dnsc_t target[DNS_MAXDN];
        if (alias_target(rr, target)) {
          if (dns_cn* hit = chain_entry(q, target)) {
            undo_loop(ctx, q, hit, now);
            delete_cached_aliases(ctx, q, cd, now);
            cu_event(ctx, q, DNS_D_CU_NOAN, cd);
            return 0;
          }
        }
      }
      const bool last_alias = i + 1 == nalias;
      r = _dns_pbuf_addrr(&ctx->dnsc_pbuf, &ctx->dnsc_pbsiz, &pk, nullptr, &rr, last_alias ? 1 : 0);
      if (r < 0) return r;
      if (last_alias) {
        cn_off = static_cast<size_t>(rr.dnsrr_dptr - pk.dnspk_pkt);
        cn_end = static_cast<size_t>(rr.dnsrr_dend - pk.dnspk_pkt);
        flags |= DNS_RF_CNAME;
      }
    }
  }
  int status = 0;
  if (rcode == DNS_R_NXDOMAIN || nrr == nalias) {
    r = dns_get_chdrr(ctx, cd, &soa, 1);
    if (r < 0) return r;
    if (r > 0) {
      dns_end_section(&pk, DNS_S_NS);
      r = _dns_pbuf_addrr(&ctx->dnsc_pbuf, &ctx->dnsc_pbsiz, &pk, nullptr, &soa, 1);
      if (r < 0) return r;
      soa_off = static_cast<size_t>(soa.dnsrr_dptr - pk.dnspk_pkt);
      flags |= DNS_RF_SOA;
    }
    status = rcode == DNS_R_NXDOMAIN ? DNS_E_NXDOMAIN : DNS_E_NODATA;
  } else {
    flags |= DNS_RF_AN;
  }
  dns_end_section(&pk, DNS_S_ALL);
  pk.dnspk_pkt[DNS_H_F1] |= DNS_HF1_QR;
  const dnsc_t* pkt = pk.dnspk_pkt;
  const unsigned plen = static_cast<unsigned>(pk.dnspk_cur - pk.dnspk_pkt);
  r = dns_response_init(ctx, rp, pkt, plen);
  if (r != 0) return r;
  if ((flags & DNS_RF_CNAME) != 0) {
    const dnsc_t* d = pkt + cn_off;
    if (dns_getdn(pkt, &d, pkt + plen, rp->dnsrp_cname, DNS_MAXDN) <= 0 || d != pkt + cn_end) return DNS_E_PROTOCOL;
  }
  if ((flags & DNS_RF_SOA) != 0) {
    rp->dnsrp_soa = soa;
    rp->dnsrp_soa.dnsrr_dptr = pkt + soa_off;
    rp->dnsrp_soa.dnsrr_dend = pkt + soa_off + soa.dnsrr_dsz;
  }
  rp->dnsrp_status = status;
  rp->dnsrp_flags = static_cast<uint16_t>(rp->dnsrp_flags | flags | DNS_RF_CACHED);
  return 1;
}

// A cached chain of aliases without a usable final answer: counted against
// the alias budget and, for an iterative query, followed.
int follow_aliases(dns_ctx* ctx, dns_query* q, dns_cdata* cd) {
  const bool rcrs = (static_cast<uint32_t>(q->dnsq_flags) & DNS_RCRS) != 0;
  const unsigned nalias = dns_cdata_nalias(cd);
  dns_cdata_rewind(cd);
  unsigned taken = 0;
  dns_cn* last = nullptr;
  for (unsigned i = 0; i < nalias; ++i) {
    dns_rr rr;
    const int r = dns_get_chdrr(ctx, cd, &rr, 0);
    if (r < 0) return r;
    if (r == 0 || rr.dnsrr_ttl < 0) break;
    if (rcrs) {
      dnsc_t target[DNS_MAXDN];
      if (!alias_target(rr, target)) return DNS_E_PROTOCOL;
      const unsigned len = dns_dnlen(target);
      auto* cn = static_cast<dns_cn*>(dns_malloc(offsetof(dns_cn, dnscn_dn) + len));
      if (cn == nullptr) return DNS_E_NOMEM;
      cn->dnscn_ttl = rr.dnsrr_ttl;
      cn->dnscn_cached = 1;
      std::memcpy(cn->dnscn_dn, target, len);
      dns_dl_insert_before(&dns_query_rc(q)->dnsrc_cnames, &cn->dnscn_link);
      last = cn;
    }
    ++taken;
  }
  if (taken > alias_budget(ctx, q)) return -2;
  if (rcrs && last != nullptr) {
    dns_rc* rc = dns_query_rc(q);
    rc->dnsrc_nalias = static_cast<int8_t>(rc->dnsrc_nalias - static_cast<int>(taken));
    q->dnsq_qdn = last->dnscn_dn;
    rc->dnsrc_ctl = last->dnscn_dn;
  }
  return 0;
}

// Search list over cached responses: a cached NODATA or NXDOMAIN moves the
// search on as a reply would. Returns what the last consultation gave (with
// the rules of the caller) and, for a name restored after the search ran
// out, sets *restored.
int search_cached(dns_ctx* ctx, dns_query* q, dns_response* rp, dns_time ct, int r, bool* restored) {
  dns_srch* sr = dns_query_srch(q);
  while (r > 0) {
    if (rp->dnsrp_status == DNS_E_NODATA) {
      if (*sr->dnssr_origdne != 0) {
        sr->dnssr_sNODATA = sr->dnssr_srch;
      } else {
        q->dnsq_flags |= DNS_ASIS_NODATA;
      }
      if (!dns_next_srch(ctx, q)) return r;
    } else if (rp->dnsrp_status == DNS_E_NXDOMAIN) {
      if (!dns_next_srch(ctx, q)) {
        if (!dns_srch_back_to_nodata(ctx, q)) return r;
        *restored = true;
        return dns_find_ans_cname(ctx, q, rp, ct);
      }
    } else {
      return r;
    }
    r = dns_find_ans_cname(ctx, q, rp, ct);
  }
  return r;
}

}  // namespace

extern "C" int dns_get_chdrr(dns_ctx* ctx, dns_cdata* cd, dns_rr* rr, int soa) {
  for (int pass = 0;; ++pass) {
    rr->dnsrr_dptr = ctx->dnsc_rdata;
    rr->dnsrr_dsz = ctx->dnsc_rdata != nullptr ? ctx->dnsc_rdsz : 0;
    const int r = soa ? dns_cdata_getsoa(cd, rr) : dns_cdata_nextrr(cd, rr);
    if (r != DNS_E_NOBUFS) return r;
    if (pass > 0) return DNS_E_FAIL;
    const unsigned need = rr->dnsrr_dsz > 0 ? rr->dnsrr_dsz : 1;
    void* nb = dns_realloc(ctx->dnsc_rdata, need);
    if (nb == nullptr) return DNS_E_NOMEM;
    ctx->dnsc_rdata = static_cast<dnsc_t*>(nb);
    ctx->dnsc_rdsz = need;
  }
}

extern "C" int dns_find_ans_cname(dns_ctx* ctx, dns_query* q, dns_response* rp, dns_time now) {
  dns_cdata* cd = ctx->dnsc_cdata;
  if (cd == nullptr) return 0;
  // The lookup record names what was looked for, also in the events.
  int r = dns_cdata_setdn(cd, q->dnsq_qdn);
  if (r == 0) {
    dns_cdata_setcls(cd, q->dnsq_cls);
    dns_cdata_settyp(cd, q->dnsq_typ);
    dns_cdata_setflags(cd, DNS_CD_XSEARCH | DNS_CD_EXPIRED);
    r = ctx->dnsc_cache != nullptr ? dns_cacher_get(ctx->dnsc_cache, cd, now) : 0;
  }
  if (r <= 0) {
    cu_event(ctx, q, DNS_D_CU_NOAN, cd);
    return 0;
  }
  const bool answer = dns_cdata_numan(cd) > 0;
  const int rcode = dns_cdata_rcode(cd);
  if (answer && (rcode == DNS_R_NOERROR || rcode == DNS_R_NXDOMAIN)) {
    cu_event(ctx, q, DNS_D_CU_AN, cd);
    if (dns_cdata_ttl(cd) >= 0 || (static_cast<uint32_t>(q->dnsq_flags) & DNS_CHONLY) != 0)
      return build(ctx, q, rp, cd, now);
  }
  if (!answer) cu_event(ctx, q, DNS_D_CU_NOAN, cd);
  if (dns_cdata_nalias(cd) == 0) return 0;
  if (!answer) cu_event(ctx, q, DNS_D_CU_CNAME, cd);
  return follow_aliases(ctx, q, cd);
}

extern "C" int dns_answer_from_cache(dns_ctx* ctx, dns_query* q, dns_timeval now) {
  auto* rp = static_cast<dns_response*>(ctx->dnsc_rp);
  // Cached data is judged at the query's start, so that a query that waited
  // sees the same entries as when it was submitted.
  const dns_time ct = dns_timecmp_w(q->dnsq_stime, dns_tv_infinite) != 0 && q->dnsq_stime.tv_sec > 0
                          ? static_cast<dns_time>(q->dnsq_stime.tv_sec)
                          : static_cast<dns_time>(now.tv_sec);
  int r = dns_find_ans_cname(ctx, q, rp, ct);
  bool restored = false;
  if (r > 0 && (q->dnsq_flags & DNS_SRCH) != 0 && (q->dnsq_flags & DNS_RCRS) == 0)
    r = search_cached(ctx, q, rp, ct, r, &restored);
  if (r > 0) {
    dns_fin_query(ctx, q, rp, now);
    return 1;
  }
  if (r == -2) {
    dns_end_query(ctx, q, DNS_E_TEMPFAIL, nullptr);
    return 1;
  }
  // The network answers from here; a name restored by the search is asked
  // as it is and its answer ends the search.
  if (restored && r == 0) q->dnsq_flags |= DNS_END_SRCH;
  q->dnsq_flags &= ~DNS_TRYCACHE;
  return 0;
}

namespace {

// The work buffers of a consultation: those dns_open makes, made here for a
// context that is never opened.
bool work_buffers(dns_ctx* ctx) {
  if (ctx->dnsc_pbuf == nullptr) {
    ctx->dnsc_pbuf = static_cast<dnsc_t*>(dns_malloc(ctx->dnsc_udpbuf));
    ctx->dnsc_pbsiz = ctx->dnsc_pbuf != nullptr ? ctx->dnsc_udpbuf : 0;
  }
  if (ctx->dnsc_apbuf == nullptr) {
    ctx->dnsc_apbuf = static_cast<dnsc_t*>(dns_malloc(ctx->dnsc_udpbuf));
    ctx->dnsc_apbsiz = ctx->dnsc_apbuf != nullptr ? ctx->dnsc_udpbuf : 0;
  }
  if (ctx->dnsc_cdata == nullptr) ctx->dnsc_cdata = dns_cdata_init(1024);
  if (ctx->dnsc_acdata == nullptr) ctx->dnsc_acdata = dns_cdata_init(1024);
  if (ctx->dnsc_rp == nullptr) ctx->dnsc_rp = dns_calloc(1, sizeof(dns_response));
  return ctx->dnsc_pbuf != nullptr && ctx->dnsc_apbuf != nullptr && ctx->dnsc_cdata != nullptr &&
         ctx->dnsc_acdata != nullptr && ctx->dnsc_rp != nullptr;
}

}  // namespace

extern "C" int dns_answer_cached(dns_ctx* ctx, const dnsc_t* dn, int qcls, int qtyp, int flags, dns_parse_fn* parse,
                                 dns_query_fn* cbck, void* data) {
  ctx = dns_ctxp(ctx);
  if (dn == nullptr || qcls == 0 || qtyp == 0) return DNS_E_BADQUERY;
  if (ctx->dnsc_cache == nullptr) return 0;
  // The flags a submission gives the query. Questions it would not look up
  // in the cache, would refuse, or would first move along the search list
  // are left to it.
  uint32_t f = (static_cast<uint32_t>(flags) | static_cast<uint32_t>(ctx->dnsc_flags)) & ~DNS_WINTERNAL;
  if ((f & DNS_RCRS) != 0) f &= ~DNS_DO;
  if ((f & (DNS_DO | DNS_NOCH)) != 0) return 0;
  if ((f & DNS_RCRS) != 0 && (f & DNS_DCACHE) != 0) return 0;
  if ((f & DNS_RCRS) != 0) f &= ~DNS_SRCH;
  if ((f & DNS_SRCH) != 0) return 0;
  if (static_cast<int16_t>(ctx->dnsc_maxloop) <= 0) return 0;
  if ((f & DNS_DCACHE) != 0) {
    f |= DNS_NO512;
  } else if (ctx->dnsc_udpbuf <= 512) {
    f |= DNS_NOEDNS0;
  }
  if ((f & DNS_NOEDNS0) != 0) f &= ~DNS_FORCEDNS0;
  if ((f & (DNS_NOTCP | DNS_NOEDNS0 | DNS_NO512)) == (DNS_NOTCP | DNS_NOEDNS0 | DNS_NO512)) return 0;
  f |= DNS_TRYCACHE;
  if (!work_buffers(ctx)) return DNS_E_NOMEM;
  dns_timeval now;
  dns_gettimeofday(&now);
  // A query of its own (never shared, never scheduled) carries the
  // question through the consultation and the delivery.
  dns_query* q = dns_query_new(ctx, static_cast<int32_t>(f), qcls, qtyp, dn);
  if (q == nullptr) return DNS_E_NOMEM;
  q->dnsq_stime = now;
  if ((f & DNS_RCRS) != 0) {
    dns_query_rc_start(ctx, q);
  }
  q->dnsq_hdl.dnsqh_parse = parse;
  q->dnsq_hdl.dnsqh_cbck = cbck != nullptr ? cbck : dns_dummy_cb;
  q->dnsq_hdl.dnsqh_cbdata = data;
  auto* rp = static_cast<dns_response*>(ctx->dnsc_rp);
  if (dns_find_ans_cname(ctx, q, rp, static_cast<dns_time>(now.tv_sec)) > 0) {
    dns_fin_query(ctx, q, rp, now);
    return 1;
  }
  dns_query_free(ctx, q);
  return 0;
}
