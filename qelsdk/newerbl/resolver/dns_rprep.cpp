// The answer packet a caller receives: the question as asked, the alias
// chain and the answer records of the last reply, the SOA (and DNSSEC
// denial records when asked for) of a negative answer, the name servers and
// their addresses, every time to live clamped into the context's bounds and
// identifier 0. Built in the context's answer buffer, which grows to what
// the records need.
#include <cstring>
#include <new>

#include "dns_engine_internal.h"
#include "qelsdk_coding_internal.h"

namespace {

struct Builder {
  dns_ctx* ctx;
  dns_response* rp;
  dns_packet pk;

  void clamp(dns_rr* rr) const {
    if (rr->dnsrr_ttl < ctx->dnsc_minttl) rr->dnsrr_ttl = ctx->dnsc_minttl;
    if (rr->dnsrr_ttl > ctx->dnsc_maxttl) rr->dnsrr_ttl = ctx->dnsc_maxttl;
  }
  int add(dns_rr* rr, const dns_parse* p) {
    clamp(rr);
    const int r = _dns_pbuf_addrr(&ctx->dnsc_apbuf, &ctx->dnsc_apbsiz, &pk, p, rr, 0);
    if (r == DNS_E_NOMEM) pk.dnspk_pkt[DNS_H_F1] |= DNS_HF1_TC;
    return r < 0 ? r : 0;
  }
  // Adds the reply's RRSIGs of section sec with this owner and class whose
  // covered type is `covered` (owner null: any owner).
  int add_rrsigs(int sec, const dnsc_t* owner, int cls, int covered) {
    if ((rp->dnsrp_flags & DNS_RF_DO) == 0) return 0;
    dns_parse p = rp->dnsrp_p;
    int r = dns_rewind_sec(&p, sec);
    if (r != 0) return r;
    dns_rr rr;
    while ((r = dns_nextrr(&p, &rr)) > 0) {
      if (rr.dnsrr_typ != DNS_T_RRSIG || rr.dnsrr_cls != cls || rr.dnsrr_dsz < 2) continue;
      if (owner != nullptr && dns_dnequal(rr.dnsrr_dn, owner) == 0) continue;
      if (qelsdk_get_u16be(rr.dnsrr_dptr) != covered) continue;
      if ((r = add(&rr, &rp->dnsrp_p)) != 0) return r;
    }
    return r;
  }
};

// Looks (dn, cls, typ) up in cache c with the context's scratch record:
// the number of cached records when the entry holds NOERROR data, else 0.
unsigned cached_records(dns_ctx* ctx, dns_cacher* c, const dnsc_t* dn, int cls, int typ, dns_time now) {
  dns_cdata* cd = ctx->dnsc_cdata;
  if (c == nullptr || cd == nullptr || dns_cdata_setdn(cd, dn) != 0) return 0;
  dns_cdata_setcls(cd, cls);
  dns_cdata_settyp(cd, typ);
  dns_cdata_setflags(cd, 0);
  if (dns_cacher_get(c, cd, now) <= 0 || dns_cdata_rcode(cd) != DNS_R_NOERROR) return 0;
  return dns_cdata_nrr(cd);
}

// Adds the records of the scratch record's last lookup: false when one of
// them could not be read or added.
bool add_cached(dns_ctx* ctx, Builder* b) {
  dns_cdata_rewind(ctx->dnsc_cdata);
  dns_rr rr;
  int r;
  while ((r = dns_get_chdrr(ctx, ctx->dnsc_cdata, &rr, 0)) > 0)
    if (b->add(&rr, nullptr) != 0) return false;
  return r == 0;
}

// The data name of an NS or MX record in the built packet; false when it
// cannot be decoded or does not end with the record data.
bool host_of(const dnsc_t* pkt, const dnsc_t* end, const dns_rr& rr, dnsc_t* host) {
  const dnsc_t* d = rr.dnsrr_dptr;
  if (rr.dnsrr_typ == DNS_T_MX) {
    if (rr.dnsrr_dsz < 2) return false;
    d += 2;
  }
  if (dns_getdn(pkt, &d, end, host, DNS_MAXDN) < 0) return false;
  return d == rr.dnsrr_dend;
}

}  // namespace

extern "C" int dns_response_prepare(dns_ctx* ctx, dns_query* q, dns_response* rp, dns_timeval now) {
  const int32_t status = rp->dnsrp_status;
  const bool cached = (rp->dnsrp_flags & DNS_RF_CACHED) != 0;
  const bool rcrs = (static_cast<uint32_t>(q->dnsq_flags) & DNS_RCRS) != 0;
  const bool dnssec = (rp->dnsrp_flags & DNS_RF_DO) != 0;
  const dnsc_t* rpkt = rp->dnsrp_p.dnsp_pkt;
  Builder b{ctx, rp, {}};
  int r = dns_initpacket(&b.pk, ctx->dnsc_apbuf, ctx->dnsc_apbsiz, q->dnsq_dn, q->dnsq_typ, q->dnsq_cls);
  if (r < 0) return r;
  dnsc_t* h = b.pk.dnspk_pkt;
  h[DNS_H_F1] = static_cast<dnsc_t>((rpkt[DNS_H_F1] & (DNS_HF1_OPCODE | DNS_HF1_AA)) | DNS_HF1_QR);
  h[DNS_H_F2] = static_cast<dnsc_t>(rp->dnsrp_rcode & DNS_HF2_RCODE);
  if (rcrs) {
    h[DNS_H_F1] |= DNS_HF1_RD;
    h[DNS_H_F2] |= DNS_HF2_RA;
  } else {
    h[DNS_H_F1] |= static_cast<dnsc_t>(rpkt[DNS_H_F1] & DNS_HF1_RD);
    h[DNS_H_F2] |= static_cast<dnsc_t>(rpkt[DNS_H_F2] & DNS_HF2_RA);
  }
  if (dnssec) h[DNS_H_F2] |= static_cast<dnsc_t>(rpkt[DNS_H_F2] & DNS_HF2_AD);
  dns_end_section(&b.pk, DNS_S_AN);

  // Aliases followed in earlier replies (iterative queries).
  if (rcrs) {
    dns_rc* rc = dns_query_rc(q);
    const dnsc_t* prev = q->dnsq_dn;
    for (dns_dlink* l = rc->dnsrc_cnames.next; l != &rc->dnsrc_cnames; l = l->next) {
      dns_cn* cn = DNS_CONTAINER(l, dns_cn, dnscn_link);
      dns_rr rr;
      std::memcpy(rr.dnsrr_dn, prev, dns_dnlen(prev));
      rr.dnsrr_cls = q->dnsq_cls;
      rr.dnsrr_typ = DNS_T_CNAME;
      rr.dnsrr_ttl = cn->dnscn_ttl;
      rr.dnsrr_dsz = dns_dnlen(cn->dnscn_dn);
      rr.dnsrr_dptr = cn->dnscn_dn;
      rr.dnsrr_dend = cn->dnscn_dn + rr.dnsrr_dsz;
      if ((r = b.add(&rr, nullptr)) != 0) return r;
      prev = cn->dnscn_dn;
    }
  }
  // The reply's alias chain, in chain order.
  if ((rp->dnsrp_flags & DNS_RF_CNAME) != 0) {
    dnsc_t cur[DNS_MAXDN];
    std::memcpy(cur, rp->dnsrp_qdn, dns_dnlen(rp->dnsrp_qdn));
    dns_parse p = rp->dnsrp_p;
    if ((r = dns_rewind_sec(&p, DNS_S_AN)) != 0) return r;
    dns_rr rr;
    while ((r = dns_nextrr(&p, &rr)) > 0) {
      if (rr.dnsrr_typ != DNS_T_CNAME || rr.dnsrr_cls != rp->dnsrp_qcls || dns_dnequal(rr.dnsrr_dn, cur) == 0) continue;
      dnsc_t target[DNS_MAXDN];
      const dnsc_t* d = rr.dnsrr_dptr;
      if (dns_getdn(rpkt, &d, rp->dnsrp_p.dnsp_end, target, sizeof target) < 0) return DNS_E_PROTOCOL;
      if ((r = b.add(&rr, &rp->dnsrp_p)) != 0) return r;
      if ((r = b.add_rrsigs(DNS_S_AN, cur, rp->dnsrp_qcls, DNS_T_CNAME)) != 0) return r;
      std::memcpy(cur, target, dns_dnlen(target));
      if ((rp->dnsrp_flags & DNS_RF_CTL) != 0 && dns_dnsuffix(target, rp->dnsrp_ctl) < 0) break;
    }
    if (r < 0) return r;
  }
  // Answer records of the final name.
  if (status == 0) {
    const dnsc_t* fin = (rp->dnsrp_flags & DNS_RF_CNAME) != 0 ? rp->dnsrp_cname : rp->dnsrp_qdn;
    const bool any = rp->dnsrp_qtyp == DNS_T_ANY;
    dns_parse p = rp->dnsrp_p;
    if ((r = dns_rewind_sec(&p, DNS_S_AN)) != 0) return r;
    dns_rr rr;
    int lasttyp = -1;
    while ((r = dns_nextrr(&p, &rr)) > 0) {
      if (rr.dnsrr_cls != rp->dnsrp_qcls || dns_dnequal(rr.dnsrr_dn, fin) == 0) continue;
      if (!any && rr.dnsrr_typ != rp->dnsrp_qtyp) continue;
      if (any && dnssec) {
        if (rr.dnsrr_typ == DNS_T_RRSIG) continue;
        if (lasttyp >= 0 && rr.dnsrr_typ != lasttyp) {
          const int rs = b.add_rrsigs(DNS_S_AN, fin, rp->dnsrp_qcls, lasttyp);
          if (rs != 0) return rs;
        }
        lasttyp = rr.dnsrr_typ;
      }
      const int t = rr.dnsrr_typ;
      if ((r = b.add(&rr, &rp->dnsrp_p)) != 0) return r;
      (void)t;
    }
    if (r < 0) return r;
    if (!any) {
      if ((r = b.add_rrsigs(DNS_S_AN, fin, rp->dnsrp_qcls, rp->dnsrp_qtyp)) != 0) return r;
    } else if (dnssec && lasttyp >= 0) {
      if ((r = b.add_rrsigs(DNS_S_AN, fin, rp->dnsrp_qcls, lasttyp)) != 0) return r;
    }
  }
  dns_end_section(&b.pk, DNS_S_NS);
  // Negative answers: the SOA, and the denial records when asked for.
  if (status == DNS_E_NXDOMAIN || status == DNS_E_NODATA) {
    if ((rp->dnsrp_flags & DNS_RF_SOA) != 0) {
      b.clamp(&rp->dnsrp_soa);
      dns_rr soa = rp->dnsrp_soa;
      if ((r = b.add(&soa, &rp->dnsrp_p)) != 0) return r;
      if ((r = b.add_rrsigs(DNS_S_NS, rp->dnsrp_soa.dnsrr_dn, rp->dnsrp_soa.dnsrr_cls, DNS_T_SOA)) != 0) return r;
    }
    if (dnssec) {
      dns_parse p = rp->dnsrp_p;
      if ((r = dns_rewind_sec(&p, DNS_S_NS)) != 0) return r;
      dns_rr rr;
      while ((r = dns_nextrr(&p, &rr)) > 0) {
        if (rr.dnsrr_cls != rp->dnsrp_qcls) continue;
        if (rr.dnsrr_typ != DNS_T_NSEC && rr.dnsrr_typ != DNS_T_NSEC3 && rr.dnsrr_typ != DNS_T_NSEC3PARAM) continue;
        dnsc_t owner[DNS_MAXDN];
        std::memcpy(owner, rr.dnsrr_dn, dns_dnlen(rr.dnsrr_dn));
        const int typ = rr.dnsrr_typ;
        const int cls = rr.dnsrr_cls;
        int a = b.add(&rr, &rp->dnsrp_p);
        if (a == 0) a = b.add_rrsigs(DNS_S_NS, owner, cls, typ);
        if (a != 0) return a;
      }
      if (r < 0) return r;
    }
  }
  // Name servers: a stub answer carries those of the reply; an iterative
  // one those of the zone cut that answered, from the reply or else from
  // the recursion cache.
  const bool ctl = (rp->dnsrp_flags & DNS_RF_CTL) != 0;
  unsigned nsadded = 0;
  // A record of the cut's name servers or of their addresses that cannot be
  // added ends the packet there; the answer is complete without them.
  bool complete = true;
  if ((static_cast<uint32_t>(q->dnsq_flags) & DNS_SHORT) == 0 && status == 0 && q->dnsq_typ != DNS_T_NS) {
    if (!rcrs) {
      dns_parse p = rp->dnsrp_p;
      if ((r = dns_rewind_sec(&p, DNS_S_NS)) != 0) return r;
      dns_rr rr;
      while ((r = dns_nextrr(&p, &rr)) > 0) {
        if (rr.dnsrr_typ != DNS_T_NS || rr.dnsrr_cls != q->dnsq_cls) continue;
        if ((r = b.add(&rr, &rp->dnsrp_p)) != 0) return r;
        ++nsadded;
      }
      if (r < 0) return r;
      if (dnssec && (r = b.add_rrsigs(DNS_S_NS, nullptr, q->dnsq_cls, DNS_T_NS)) != 0) return r;
    } else if (ctl) {
      if ((rp->dnsrp_flags & DNS_RF_NS) != 0) {
        dns_parse p = rp->dnsrp_p;
        if ((r = dns_rewind_sec(&p, DNS_S_NS)) != 0) return r;
        dns_rr rr;
        while (complete && (r = dns_nextrr(&p, &rr)) > 0) {
          if (rr.dnsrr_typ != DNS_T_NS || rr.dnsrr_cls != q->dnsq_cls || dns_dnequal(rr.dnsrr_dn, rp->dnsrp_ctl) == 0)
            continue;
          if (b.add(&rr, &rp->dnsrp_p) != 0) {
            complete = false;
          } else {
            ++nsadded;
          }
        }
        if (r < 0) return r;
        if (complete && dnssec && nsadded > 0 &&
            (r = b.add_rrsigs(DNS_S_NS, rp->dnsrp_ctl, q->dnsq_cls, DNS_T_NS)) != 0)
          return r;
      }
      if (complete && nsadded == 0) {
        nsadded = cached_records(ctx, ctx->dnsc_rcache, rp->dnsrp_ctl, q->dnsq_cls, DNS_T_NS, now.tv_sec);
        if (nsadded > 0) complete = add_cached(ctx, &b);
      }
    }
  }
  dns_end_section(&b.pk, DNS_S_AR);
  // Addresses of the hosts named by the answer (NS, MX) and of the name
  // servers just added, from the reply's additional section or a cache.
  const bool hostq = status == 0 && (q->dnsq_typ == DNS_T_MX || q->dnsq_typ == DNS_T_NS);
  bool glue_ok = complete;
  if (complete && (nsadded > 0 || hostq)) {
    // Host names first: adding records may move the buffer being read. The
    // hosts the answer names (NS, MX) come first, then the name servers
    // added above.
    const dnsc_t* bpkt = b.pk.dnspk_pkt;
    const dnsc_t* bend = b.pk.dnspk_cur;
    const unsigned cnt = qelsdk_get_u16be(bpkt + DNS_H_ANCNT) + qelsdk_get_u16be(bpkt + DNS_H_NSCNT);
    auto* hosts = static_cast<dnsc_t*>(dns_malloc(static_cast<dnsize_t>(cnt) * DNS_MAXDN + 1));
    unsigned nhost = 0, nanswer = 0;
    // Reads the data names of section sec's records of type htyp (owned by
    // `owner` when given): 0 or DNS_E_PROTOCOL.
    auto collect = [&](int sec, int htyp, const dnsc_t* owner) -> int {
      dns_parse bp;
      if (dns_initparse(&bp, bpkt, bend, nullptr) != 0 || dns_rewind_sec(&bp, sec) != 0) return DNS_E_PROTOCOL;
      dns_rr rr;
      int pr;
      while ((pr = dns_nextrr(&bp, &rr)) > 0) {
        if (rr.dnsrr_typ != htyp || rr.dnsrr_cls != q->dnsq_cls) continue;
        if (owner != nullptr && dns_dnequal(rr.dnsrr_dn, owner) == 0) continue;
        if (nhost == cnt || !host_of(bpkt, bend, rr, hosts + nhost * DNS_MAXDN)) return DNS_E_PROTOCOL;
        ++nhost;
      }
      return pr < 0 ? DNS_E_PROTOCOL : 0;
    };
    // Without room for the names the answer simply goes without glue.
    if (hosts != nullptr) {
      int cr = hostq ? collect(DNS_S_AN, q->dnsq_typ, q->dnsq_qdn) : 0;
      nanswer = nhost;
      if (cr == 0 && nsadded > 0) cr = collect(DNS_S_NS, DNS_T_NS, ctl ? rp->dnsrp_ctl : nullptr);
      if (cr != 0) {
        dns_free(hosts);
        return cr;
      }
    }
    for (unsigned i = 0; i < nhost && glue_ok; ++i) {
      const dnsc_t* host = hosts + i * DNS_MAXDN;
      // Addresses the reply lacks come from the cache that holds them: the
      // answer cache for mail hosts, the recursion cache for name servers.
      dns_cacher* const cache = i < nanswer && q->dnsq_typ == DNS_T_MX ? ctx->dnsc_cache : ctx->dnsc_rcache;
      unsigned found = 0;
      if (!ctl || dns_dnsuffix(host, rp->dnsrp_ctl) >= 0) {
        dns_parse p = rp->dnsrp_p;
        if (dns_rewind_sec(&p, DNS_S_AR) != 0) break;
        dns_rr rr;
        while (dns_nextrr(&p, &rr) > 0) {
          if (rr.dnsrr_typ != DNS_T_A || rr.dnsrr_cls != DNS_C_IN || dns_dnequal(rr.dnsrr_dn, host) == 0) continue;
          if (b.add(&rr, &rp->dnsrp_p) != 0) {
            glue_ok = false;
            break;
          }
          ++found;
        }
        if (glue_ok && found > 0 && b.add_rrsigs(DNS_S_AR, host, q->dnsq_cls, DNS_T_A) != 0) glue_ok = false;
      }
      if (glue_ok && found == 0 && cached_records(ctx, cache, host, DNS_C_IN, DNS_T_A, now.tv_sec) > 0)
        glue_ok = add_cached(ctx, &b);
    }
    dns_free(hosts);
  }
  // The reply's OPT record when DNSSEC records were asked for.
  if (glue_ok && dnssec) {
    dns_parse p = rp->dnsrp_p;
    if ((r = dns_rewind_sec(&p, DNS_S_AR)) != 0) return r;
    dns_rr rr;
    while ((r = dns_nextrr(&p, &rr)) > 0) {
      if (rr.dnsrr_typ != DNS_T_OPT || rr.dnsrr_dn[0] != 0) continue;
      const int a = _dns_pbuf_addrr(&ctx->dnsc_apbuf, &ctx->dnsc_apbsiz, &b.pk, &rp->dnsrp_p, &rr, 0);
      if (a < 0) {
        if (a == DNS_E_NOMEM) b.pk.dnspk_pkt[DNS_H_F1] |= DNS_HF1_TC;
        return a;
      }
    }
    if (r < 0) return r;
  }
  dns_end_section(&b.pk, DNS_S_ALL);
  b.pk.dnspk_pkt[DNS_H_F1] |= DNS_HF1_QR;
  r = dns_response_init(ctx, rp, b.pk.dnspk_pkt, static_cast<unsigned>(b.pk.dnspk_cur - b.pk.dnspk_pkt));
  if (r != 0) return r;
  rp->dnsrp_status = status;
  if (cached) rp->dnsrp_flags |= DNS_RF_CACHED;
  return 0;
}
