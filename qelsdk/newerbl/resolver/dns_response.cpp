// Replies in the context's response work area: reading the header,
// question and OPT record, matching the reply to the request that was sent,
// classifying its answer and authority sections relative to the question,
// and offering accepted replies to the caches. Records are addressed by
// their positions inside the received packet; nothing is copied.
#include <cstring>

#include "dns_engine_internal.h"
#include "qelsdk_coding_internal.h"

namespace {

constexpr unsigned kFixedRr = 10;  // type, class, TTL, data length

// A 0 from dns_dnsuffix counts as below, so the zone's own name passes as well as names under it.
bool below(const dnsc_t* name, const dnsc_t* zone) { return dns_dnsuffix(name, zone) >= 0; }

// These types are skipped or tolerated when a reply carries the DO bit. A type missing here is
// treated as ordinary data, which dns_response_fill may refuse in the authority section.
bool is_dnssec_type(int t) {
  return t == DNS_T_RRSIG || t == DNS_T_NSEC || t == DNS_T_NSEC3 || t == DNS_T_NSEC3PARAM;
}

// Reads the count the header claims; nothing here proves that so many records follow, so loops
// driven by it stop when dns_getrr fails. The packet must hold a full header. The mask keeps the
// index inside the four-entry table.
unsigned section_count(const dnsc_t* pkt, int sec) {
  static constexpr int kOff[4] = {DNS_H_QDCNT, DNS_H_ANCNT, DNS_H_NSCNT, DNS_H_ARCNT};
  return qelsdk_get_u16be(pkt + kOff[sec & 3]);
}

// The start of a section, or null when an earlier section does not parse.
const dnsc_t* section_start(dns_response* rp, int sec) {
  // Working on a copy leaves the response's own parse cursor where it was.
  dns_parse p = rp->dnsrp_p;
  if (dns_rewind_sec(&p, sec) != 0) return nullptr;
  return p.dnsp_cur;
}

// Collects the positions of the n records from `start` into ctx->dnsc_rrs;
// the count collected, or a negative status when a record does not parse.
int collect(dns_ctx* ctx, const dnsc_t* pkt, const dnsc_t* end, const dnsc_t* start, unsigned n, int sec) {
  // Reserve before loading the array pointer, because growing may move the array.
  if (dns_rrs_reserve(ctx, n) != 0) return DNS_E_NOMEM;
  auto** rrs = static_cast<const dnsc_t**>(static_cast<void*>(ctx->dnsc_rrs));
  const dnsc_t* cur = start;
  dns_rr rr;
  for (unsigned i = 0; i < n; ++i) {
    // The position is stored before dns_getrr advances cur, so it points at the record's owner
    // name.
    rrs[i] = cur;
    if (dns_getrr(pkt, &cur, end, sec, &rr) != 0) return DNS_E_PROTOCOL;
  }
  return static_cast<int>(n);
}

// Type and class of the record at pos (owner skipped); false when its fixed
// fields cannot be read.
bool fixed_fields(const dnsc_t* pkt, const dnsc_t* end, const dnsc_t* pos, int* typ, int* cls, const dnsc_t** dptr,
                  unsigned* dsz) {
  const dnsc_t* cur = pos;
  // The ten fixed bytes must lie before the end of the packet before they are read. The data
  // length read at offset 8 is not compared with the end here, so callers pass the end along with
  // it.
  if (dns_skipdn(pkt, &cur, end) < 0 || end - cur < static_cast<ptrdiff_t>(kFixedRr)) return false;
  *typ = qelsdk_get_u16be(cur);
  *cls = qelsdk_get_u16be(cur + 2);
  *dsz = qelsdk_get_u16be(cur + 8);
  *dptr = cur + kFixedRr;
  return true;
}

// Puts the record being built into a cacher, ignoring its refusals.
void put(dns_cacher* c, dns_cdata* cd, dns_time now) {
  // A null cacher makes this a no-op, which lets callers offer a set without testing which caches
  // are configured.
  if (c != nullptr) (void)dns_cacher_put(c, cd, now);
}

// Caches the sorted answer positions as record sets.
void cache_answers(dns_ctx* ctx, dns_response* rp, dns_time now, bool serv) {
  const dnsc_t* pkt = rp->dnsrp_p.dnsp_pkt;
  const dnsc_t* end = rp->dnsrp_p.dnsp_end;
  const dnsc_t* start = section_start(rp, DNS_S_AN);
  if (start == nullptr) return;
  // A negative status and an empty section both end here, with nothing cached.
  const int n = collect(ctx, pkt, end, start, section_count(pkt, DNS_S_AN), DNS_S_AN);
  if (n <= 0) return;
  auto** rrs = static_cast<const dnsc_t**>(static_cast<void*>(ctx->dnsc_rrs));
  // Sorting brings records of one owner, class and type together, so the single pass below can
  // build one set at a time.
  dns_usort_rrs(pkt, end, rrs, static_cast<unsigned>(n));
  dns_cdata* cd = ctx->dnsc_cdata;
  if (dns_cdata_setdn(cd, nullptr) != 0) return;
  // The AA bit belongs to the whole reply, so it is applied to each set that gets flushed.
  const bool aa = (pkt[DNS_H_F1] & DNS_HF1_AA) != 0;
  bool open = false;
  dns_rr cur_set;  // owner, class and type of the set being built
  // Closes the open set and offers it to the caches; harmless when no set is open. The answer
  // cache may be null, when only the recursion cache brought the caller here. The recursion cache
  // receives just address sets owned by the name asked, not those of alias targets.
  auto flush = [&]() {
    if (!open || dns_cdata_nrr(cd) == 0) {
      open = false;
      return;
    }
    if (aa) dns_cdata_setflags(cd, dns_cdata_getflags(cd) | DNS_CD_AA);
    put(ctx->dnsc_cache, cd, now);
    if (serv && cur_set.dnsrr_typ == DNS_T_A && dns_dnequal(cur_set.dnsrr_dn, rp->dnsrp_qdn) != 0)
      put(ctx->dnsc_rcache, cd, now);
    open = false;
  };
  for (int i = 0; i < n; ++i) {
    // The sort leaves null where it struck out a duplicate or an unreadable record.
    if (rrs[i] == nullptr) continue;
    const dnsc_t* cur = rrs[i];
    dns_rr rr;
    if (dns_getrr(pkt, &cur, end, DNS_S_AN, &rr) != 0) {
      // The set gathered before the unreadable record is still offered.
      flush();
      return;
    }
    // Signature and denial records are left out unless their type is the one asked for.
    if ((rp->dnsrp_flags & DNS_RF_DO) != 0 && is_dnssec_type(rr.dnsrr_typ) && rr.dnsrr_typ != rp->dnsrp_qtyp) continue;
    // With a controlling zone of example.com, an answer owned by cdn.example.net is not cached,
    // even if an alias led to it.
    if ((rp->dnsrp_flags & DNS_RF_CTL) != 0 && !below(rr.dnsrr_dn, rp->dnsrp_ctl)) continue;
    // A change of type, class or owner ends the set: sorted records a/A, a/A, a/AAAA, b/A give
    // three sets.
    if (open && (rr.dnsrr_typ != cur_set.dnsrr_typ || rr.dnsrr_cls != cur_set.dnsrr_cls ||
                 dns_dnequal(rr.dnsrr_dn, cur_set.dnsrr_dn) == 0))
      flush();
    if (!open) {
      if (dns_cdata_setdn(cd, rr.dnsrr_dn) != 0) return;
      dns_cdata_setcls(cd, rr.dnsrr_cls);
      dns_cdata_settyp(cd, rr.dnsrr_typ);
      // The owner is copied because rr lives for one iteration, while the set spans several.
      std::memcpy(cur_set.dnsrr_dn, rr.dnsrr_dn, dns_dnlen(rr.dnsrr_dn));
      cur_set.dnsrr_typ = rr.dnsrr_typ;
      cur_set.dnsrr_cls = rr.dnsrr_cls;
      open = true;
    }
    if (dns_cdata_addrr(cd, &rr, &rp->dnsrp_p) != 0) {
      flush();
      return;
    }
  }
  // The last set has no following record to close it.
  flush();
}

// Builds one negative entry from the reply's status, response code and SOA. After an alias the
// entry belongs to the alias target, since that is the name found to be missing or without data.
void cache_negative(dns_ctx* ctx, dns_response* rp, dns_time now) {
  if (ctx->dnsc_cache == nullptr) return;
  dns_cdata* cd = ctx->dnsc_cdata;
  const dnsc_t* name = (rp->dnsrp_flags & DNS_RF_CNAME) != 0 ? rp->dnsrp_cname : rp->dnsrp_qdn;
  if (dns_cdata_setdn(cd, name) != 0) return;
  dns_cdata_setcls(cd, rp->dnsrp_qcls);
  // A nonexistent name has no records of any type, so the entry covers them all; a no-data result
  // holds just for the type asked.
  dns_cdata_settyp(cd, rp->dnsrp_status == DNS_E_NXDOMAIN ? DNS_T_ANY : rp->dnsrp_qtyp);
  dns_cdata_setrcode(cd, rp->dnsrp_rcode);
  if ((rp->dnsrp_flags & DNS_RF_SOA) != 0) {
    const dns_rr& soa = rp->dnsrp_soa;
    // The minimum field is the last four bytes of the SOA data, so shorter data must be refused
    // before reading back from its end.
    if (soa.dnsrr_dsz < 4) return;
    const int32_t minimum = static_cast<int32_t>(qelsdk_get_u32be(soa.dnsrr_dend - 4));
    // The lower of the two bounds the entry's life: a minimum of 300 with a TTL of 3600 gives 300.
    dns_cdata_setttl(cd, minimum < soa.dnsrr_ttl ? minimum : soa.dnsrr_ttl);
    // Passing a copy keeps the response's own SOA record unchanged.
    dns_rr copy = soa;
    if (dns_cdata_addsoa(cd, &copy, &rp->dnsrp_p) != 0) return;
  }
  put(ctx->dnsc_cache, cd, now);
}

// Groups the sorted positions' records of type `typ` (and class `cls`
// unless 0) that lie at or below `zone` by owner and puts each group into
// the recursion cache.
void cache_groups(dns_ctx* ctx, dns_response* rp, dns_time now, int sec, int typ, int cls, const dnsc_t* zone) {
  const dnsc_t* pkt = rp->dnsrp_p.dnsp_pkt;
  const dnsc_t* end = rp->dnsrp_p.dnsp_end;
  const dnsc_t* start = section_start(rp, sec);
  if (start == nullptr) return;
  const int n = collect(ctx, pkt, end, start, section_count(pkt, sec), sec);
  if (n <= 0) return;
  auto** rrs = static_cast<const dnsc_t**>(static_cast<void*>(ctx->dnsc_rrs));
  dns_usort_rrs(pkt, end, rrs, static_cast<unsigned>(n));
  dns_cdata* cd = ctx->dnsc_cdata;
  bool open = false;
  dnsc_t owner[DNS_MAXDN];
  for (int i = 0; i < n; ++i) {
    if (rrs[i] == nullptr) continue;
    const dnsc_t* cur = rrs[i];
    dns_rr rr;
    // Leaving the loop, rather than returning, lets the group built so far be put below.
    if (dns_getrr(pkt, &cur, end, sec, &rr) != 0) break;
    if (rr.dnsrr_typ != typ || (cls != 0 && rr.dnsrr_cls != cls)) continue;
    if (zone != nullptr && !below(rr.dnsrr_dn, zone)) continue;
    // Type is already fixed by the filter above, so a new owner is what ends a group.
    if (open && dns_dnequal(rr.dnsrr_dn, owner) == 0) {
      put(ctx->dnsc_rcache, cd, now);
      open = false;
    }
    if (!open) {
      if (dns_cdata_setdn(cd, rr.dnsrr_dn) != 0) return;
      dns_cdata_setcls(cd, rr.dnsrr_cls);
      dns_cdata_settyp(cd, typ);
      std::memcpy(owner, rr.dnsrr_dn, dns_dnlen(rr.dnsrr_dn));
      open = true;
    }
    if (dns_cdata_addrr(cd, &rr, &rp->dnsrp_p) != 0) break;
  }
  // The count can still be 0 here, when adding a group's first record failed.
  if (open && dns_cdata_nrr(cd) > 0) put(ctx->dnsc_rcache, cd, now);
}

}  // namespace

// Makes room for n record positions. The array never shrinks and may move, so reload ctx->dnsc_rrs
// after a call. It is one shared scratch area: collect and dns_response_fill both overwrite it
// from the start.
extern "C" int dns_rrs_reserve(dns_ctx* ctx, unsigned n) {
  if (n <= ctx->dnsc_rrsl) return 0;
  // Rounds up to a multiple of four: 5 gives (5 + 3) & ~3 = 8.
  const unsigned want = (n + 3u) & ~3u;
  void* p = dns_realloc(ctx->dnsc_rrs, static_cast<dnsize_t>(want) * sizeof(void*));
  // On failure the old array and its recorded length remain in place and usable.
  if (p == nullptr) return DNS_E_NOMEM;
  ctx->dnsc_rrs = static_cast<void**>(p);
  ctx->dnsc_rrsl = want;
  return 0;
}

// Must succeed before the other dns_response functions run on rp. It keeps pointers into pkt, so
// the packet must outlive the response. Status and flags are reset before the first check, so they
// are defined even on failure.
extern "C" int dns_response_init(dns_ctx* /*ctx*/, dns_response* rp, const dnsc_t* pkt, unsigned plen) {
  rp->dnsrp_status = 0;
  rp->dnsrp_flags = 0;
  rp->dnsrp_qdn[0] = 0;
  rp->dnsrp_qcls = rp->dnsrp_qtyp = 0;
  if (plen < DNS_HSIZE) return DNS_E_PROTOCOL;
  if (dns_initparse(&rp->dnsrp_p, pkt, pkt + plen, nullptr) != 0) {
    // A bare header (FORMERR or NOTIMP without question) has four empty
    // sections.
    if (plen != DNS_HSIZE || qelsdk_get_u16be(pkt + DNS_H_QDCNT) != 0 || qelsdk_get_u16be(pkt + DNS_H_ANCNT) != 0 ||
        qelsdk_get_u16be(pkt + DNS_H_NSCNT) != 0 || qelsdk_get_u16be(pkt + DNS_H_ARCNT) != 0)
      return DNS_E_PROTOCOL;
    dns_parse& p = rp->dnsrp_p;
    p.dnsp_pkt = pkt;
    p.dnsp_end = pkt + plen;
    // Pointing the sections at the packet end leaves later walks nothing to read.
    for (const dnsc_t*& sec : p.dnsp_secs) sec = pkt + plen;
    p.dnsp_cur = pkt + plen;
  }
  rp->dnsrp_id = qelsdk_get_u16be(pkt + DNS_H_QID);
  // The opcode occupies bits 3 to 6 of this byte, so 0x78 becomes 15.
  rp->dnsrp_opcode = (pkt[DNS_H_F1] & DNS_HF1_OPCODE) >> 3;
  rp->dnsrp_rcode = pkt[DNS_H_F2] & DNS_HF2_RCODE;
  const unsigned qd = section_count(pkt, DNS_S_QD);
  if (qd > 1) return DNS_E_PROTOCOL;
  // A server that could not read or support a query may leave out the question; with other codes
  // there would be nothing to match the reply against.
  if (qd == 0 && rp->dnsrp_rcode != DNS_R_FORMERR && rp->dnsrp_rcode != DNS_R_NOTIMPL) return DNS_E_PROTOCOL;
  if (rp->dnsrp_opcode != DNS_O_QUERY && rp->dnsrp_opcode != DNS_O_DCACHE) return DNS_E_PROTOCOL;
  if (qd == 1) {
    const dnsc_t* cur = pkt + DNS_HSIZE;
    dns_rr q;
    if (dns_getrr(pkt, &cur, pkt + plen, DNS_S_QD, &q) != 0) return DNS_E_PROTOCOL;
    rp->dnsrp_flags |= DNS_RF_QD;
    std::memcpy(rp->dnsrp_qdn, q.dnsrr_dn, dns_dnlen(q.dnsrr_dn));
    rp->dnsrp_qcls = q.dnsrr_cls;
    rp->dnsrp_qtyp = q.dnsrr_typ;
  }
  dns_parse& p = rp->dnsrp_p;
  if (dns_rewind_sec(&p, DNS_S_AR) != 0) return DNS_E_PROTOCOL;
  dns_rr rr;
  for (;;) {
    const int r = dns_nextrr(&p, &rr);
    // Reaching the end without an OPT record is success; DNS_RF_EDNS0 simply stays clear.
    if (r == 0) return 0;
    if (r < 0) return DNS_E_PROTOCOL;
    // A valid OPT record is owned by the root name, whose wire form is a single zero byte.
    if (rr.dnsrr_typ == DNS_T_OPT && rr.dnsrr_dn[0] == 0) break;
  }
  // OPT reuses the TTL field: extended response code in the top byte, then the version, then flags
  // including DO.
  const uint32_t ttl = static_cast<uint32_t>(rr.dnsrr_ttl);
  if ((ttl & DNS_X_VER) != 0) return DNS_E_PROTOCOL;
  rp->dnsrp_flags |= DNS_RF_EDNS0;
  if ((ttl & DNS_X_DO) != 0) rp->dnsrp_flags |= DNS_RF_DO;
  if (rp->dnsrp_opcode == DNS_O_DCACHE) {
    // The extended byte supplies the bits above the header's four: 1 there with 2 in the header
    // gives 18. For ordinary queries the header code is kept alone.
    const int code = static_cast<int>((ttl >> 24) * 16u) + rp->dnsrp_rcode;
    if ((ttl >> 24) != 0 && code != DNS_R_DCFAIL) return DNS_E_PROTOCOL;
    rp->dnsrp_rcode = code;
  }
  return 0;
}

// Checks that the reply's EDNS0 use and opcode fit the request as sent. A server may drop EDNS0
// from its reply unless DO was asked for, but may not add it unasked. A distributed-cache reply
// needs both a distributed-cache query and an OPT record.
extern "C" int dns_response_match(dns_ctx* /*ctx*/, dns_response* rp, const dns_request* r) {
  const uint32_t f = static_cast<uint32_t>(r->dnsr_q->dnsq_flags);
  const bool edns = (rp->dnsrp_flags & DNS_RF_EDNS0) != 0;
  if (r->dnsr_EDNS0) {
    rp->dnsrp_flags |= DNS_RF_REQEDNS0;
    if (!edns && (f & DNS_DO) != 0) return DNS_E_PROTOCOL;
  } else if (edns) {
    return DNS_E_PROTOCOL;
  }
  if (rp->dnsrp_opcode == DNS_O_DCACHE) return (f & DNS_DCACHE) != 0 && edns ? 0 : DNS_E_PROTOCOL;
  return (f & DNS_DCACHE) == 0 ? 0 : DNS_E_PROTOCOL;
}

// Follows the alias chain through the answers, then reads the authority section, recording what it
// finds as flags and names in rp. It is strict about order: an answer must belong to the name the
// chain has reached. For a question www/A, the records www CNAME x and x A set DNS_RF_CNAME and
// then DNS_RF_AN; in reverse order they are refused.
extern "C" int dns_response_fill(dns_ctx* ctx, dns_response* rp, const dnsc_t* ctl) {
  if (ctl != nullptr) {
    std::memcpy(rp->dnsrp_ctl, ctl, dns_dnlen(ctl));
    rp->dnsrp_flags |= DNS_RF_CTL;
  } else {
    rp->dnsrp_flags &= static_cast<uint16_t>(~DNS_RF_CTL);
  }
  const dnsc_t* pkt = rp->dnsrp_p.dnsp_pkt;
  const dnsc_t* end = rp->dnsrp_p.dnsp_end;
  const unsigned an = section_count(pkt, DNS_S_AN);
  // At most one alias is noted per answer record, so this count bounds the writes to aliases.
  if (dns_rrs_reserve(ctx, an) != 0) return DNS_E_NOMEM;
  auto** aliases = static_cast<const dnsc_t**>(static_cast<void*>(ctx->dnsc_rrs));
  unsigned nalias = 0;
  dnsc_t curname[DNS_MAXDN];
  std::memcpy(curname, rp->dnsrp_qdn, dns_dnlen(rp->dnsrp_qdn));
  const dnsc_t* cur = section_start(rp, DNS_S_AN);
  if (cur == nullptr) return DNS_E_PROTOCOL;
  const bool dnssec = (rp->dnsrp_flags & DNS_RF_DO) != 0;
  const int qtyp = rp->dnsrp_qtyp;
  dns_rr rr;
  for (unsigned i = 0; i < an; ++i) {
    const dnsc_t* pos = cur;
    const int pr = dns_getrr(pkt, &cur, end, DNS_S_AN, &rr);
    if (pr != 0) return pr;
    if (rr.dnsrr_cls != rp->dnsrp_qcls) return DNS_E_PROTOCOL;
    // When CNAME or ANY is asked, an alias is itself the answer and is not followed.
    if (rr.dnsrr_typ != DNS_T_CNAME || qtyp == DNS_T_CNAME || qtyp == DNS_T_ANY) {
      if (dns_dnequal(rr.dnsrr_dn, curname) != 0 && (rr.dnsrr_typ == qtyp || qtyp == DNS_T_ANY)) {
        // Once the chain has left the controlling zone, matching records are still checked but no
        // longer count as an answer.
        if ((rp->dnsrp_flags & DNS_RF_CNAMECTL) == 0) rp->dnsrp_flags |= DNS_RF_AN;
      } else if (!(rr.dnsrr_typ == DNS_T_RRSIG && dnssec)) {
        return DNS_E_PROTOCOL;
      }
      continue;
    }
    if ((rp->dnsrp_flags & DNS_RF_AN) != 0 || dns_dnequal(rr.dnsrr_dn, curname) == 0) return DNS_E_PROTOCOL;
    dnsc_t target[DNS_MAXDN];
    const dnsc_t* d = rr.dnsrr_dptr;
    const int tl = dns_getdn(pkt, &d, end, target, sizeof target);
    if (tl < 0) return tl;
    // The target name must fill the record data exactly, and an alias to itself is refused.
    if (d != rr.dnsrr_dend || dns_dnequal(target, curname) != 0) return DNS_E_PROTOCOL;
    if ((rp->dnsrp_flags & DNS_RF_CNAMECTL) == 0) {
      // Detects longer loops: with a to b, b to c and c to a, the third target equals the owner
      // noted first. Owners are read again from their packet positions.
      for (unsigned k = 0; k < nalias; ++k) {
        dnsc_t owner[DNS_MAXDN];
        const dnsc_t* op = aliases[k];
        if (dns_getdn(pkt, &op, end, owner, sizeof owner) < 0) return DNS_E_PROTOCOL;
        if (dns_dnequal(owner, target) != 0) return DNS_E_PROTOCOL;
      }
      aliases[nalias++] = pos;
      std::memcpy(rp->dnsrp_cname, target, static_cast<size_t>(tl));
      rp->dnsrp_flags |= DNS_RF_CNAME;
      // The first target outside the zone is still stored in dnsrp_cname; later ones move curname
      // but leave dnsrp_cname alone.
      if (ctl != nullptr && !below(target, ctl)) rp->dnsrp_flags |= DNS_RF_CNAMECTL;
    }
    std::memcpy(curname, target, static_cast<size_t>(tl));
  }
  // After the answer loop cur stands at the first authority record, so no rewind is needed.
  const unsigned ns = section_count(pkt, DNS_S_NS);
  for (unsigned i = 0; i < ns; ++i) {
    const int pr = dns_getrr(pkt, &cur, end, DNS_S_NS, &rr);
    if (pr != 0) return pr;
    if (rr.dnsrr_cls != rp->dnsrp_qcls) continue;
    if (rr.dnsrr_typ == DNS_T_NS) {
      // The first NS owner names the zone; further NS records must share it.
      if ((rp->dnsrp_flags & DNS_RF_NS) == 0) {
        std::memcpy(rp->dnsrp_ns, rr.dnsrr_dn, dns_dnlen(rr.dnsrr_dn));
        rp->dnsrp_flags |= DNS_RF_NS;
      } else if (dns_dnequal(rr.dnsrr_dn, rp->dnsrp_ns) == 0) {
        return DNS_E_PROTOCOL;
      }
    } else if (rr.dnsrr_typ == DNS_T_SOA) {
      if ((rp->dnsrp_flags & DNS_RF_SOA) != 0) return DNS_E_PROTOCOL;
      // The copied record's data pointers still refer to the packet.
      rp->dnsrp_soa = rr;
      rp->dnsrp_flags |= DNS_RF_SOA;
    } else if (!(is_dnssec_type(rr.dnsrr_typ) && dnssec)) {
      return DNS_E_PROTOCOL;
    }
  }
  return 0;
}

// Orders positions by owner, class and type, setting duplicates and unreadable entries to null
// without closing the gaps, so callers must skip nulls. Records that differ only in data keep
// their relative order.
extern "C" void dns_usort_rrs(const dnsc_t* pkt, const dnsc_t* end, const dnsc_t** rrs, unsigned nrr) {
  // Exchange sort over positions; a pass ends where the previous one made
  // its last exchange.
  unsigned limit = nrr;
  for (;;) {
    unsigned last = 0;
    int prev = -1;
    for (unsigned i = 0; i < limit; ++i) {
      if (rrs[i] == nullptr) continue;
      if (prev < 0) {
        prev = static_cast<int>(i);
        continue;
      }
      // These are references into the array, so assigning to a or b changes the entry itself. prev
      // is the nearest earlier entry that is not null.
      const dnsc_t*& a = rrs[prev];
      const dnsc_t*& b = rrs[i];
      bool swap = false;
      const int c = dns_pdncmp(pkt, a, end, pkt, b, end);
      if (c > 0) {
        swap = true;
      } else if (c == 0) {
        int ta, ca, tb, cb;
        const dnsc_t *da, *db;
        unsigned sa, sb;
        if (!fixed_fields(pkt, end, a, &ta, &ca, &da, &sa)) {
          a = nullptr;
          prev = static_cast<int>(i);
          continue;
        }
        if (!fixed_fields(pkt, end, b, &tb, &cb, &db, &sb)) {
          b = nullptr;
          continue;
        }
        if (ca != cb) {
          swap = ca > cb;
        } else if (ta != tb) {
          swap = ta > tb;
        } else if (dns_rdatacmp(ta, pkt, da, sa, end, pkt, db, sb, end) == 0) {
          // prev stays on the kept record, so the next entry is compared with it too.
          b = nullptr;
          continue;
        }
      }
      if (swap) {
        const dnsc_t* t = a;
        a = b;
        b = t;
        last = i;
      }
      prev = static_cast<int>(i);
    }
    // Entries from the last exchange onwards are in final order. With a last exchange at index 3,
    // the next pass covers indices 0 to 2; at 1 or 0 nothing is left to order. The limit shrinks
    // each pass, so the loop ends.
    if (last <= 1) break;
    limit = last;
  }
}

// Call after dns_response_fill and once dnsrp_status holds the verdict, since init leaves it 0 and
// fill does not set it. DNS_RF_SERV survives only with an answer and a separate recursion cache;
// with one shared cache the second put would repeat the first.
extern "C" void dns_response_cache(dns_ctx* ctx, dns_response* rp, dns_time now) {
  if (!(ctx->dnsc_rcache != nullptr && ctx->dnsc_rcache != ctx->dnsc_cache && (rp->dnsrp_flags & DNS_RF_AN) != 0))
    rp->dnsrp_flags &= static_cast<uint16_t>(~DNS_RF_SERV);
  const bool serv = (rp->dnsrp_flags & DNS_RF_SERV) != 0;
  // The helpers below build their sets in this one object in turn, so each finishes its puts
  // before the next begins.
  if (ctx->dnsc_cdata == nullptr) return;
  if (ctx->dnsc_cache != nullptr || serv) {
    if (section_count(rp->dnsrp_p.dnsp_pkt, DNS_S_AN) > 0) cache_answers(ctx, rp, now, serv);
    if (rp->dnsrp_status == DNS_E_NXDOMAIN || rp->dnsrp_status == DNS_E_NODATA) cache_negative(ctx, rp, now);
  }
  if (ctx->dnsc_rcache == nullptr || (rp->dnsrp_flags & DNS_RF_NS) == 0) return;
  // A stub reply's name servers are kept only for a zone that holds the
  // name asked, and their addresses only for hosts inside that zone, so a
  // reply can never plant records that answer an unrelated question.
  const dnsc_t* zone;
  if ((rp->dnsrp_flags & DNS_RF_CTL) != 0) {
    zone = rp->dnsrp_ctl;
  } else {
    const dnsc_t* asked = (rp->dnsrp_flags & DNS_RF_CNAME) != 0 ? rp->dnsrp_cname : rp->dnsrp_qdn;
    if (!below(asked, rp->dnsrp_ns)) return;
    zone = rp->dnsrp_ns;
  }
  cache_groups(ctx, rp, now, DNS_S_NS, DNS_T_NS, rp->dnsrp_qcls, zone);
  if (section_count(rp->dnsrp_p.dnsp_pkt, DNS_S_AR) > 0) cache_groups(ctx, rp, now, DNS_S_AR, DNS_T_A, 0, zone);
}

// Appends a record, enlarging the buffer once if it does not fit. The packet must start at *pbuf,
// and *pbuf must be memory dns_realloc can resize. Other pointers into the buffer may be stale
// after a call.
extern "C" int _dns_pbuf_addrr(dnsc_t** pbuf, uint32_t* pbsiz, dns_packet* pk, const dns_parse* p, dns_rr* rr,
                               int save) {
  int r = dns_addrr_(pk, p, rr, save);
  if (r != DNS_E_NOBUFS) return r;
  const int need = dns_addrr_size(pk, p, rr);
  if (need < 0) return need;
  // The offset is taken before reallocating, because the old pointers are then no longer valid.
  const size_t used = static_cast<size_t>(pk->dnspk_cur - pk->dnspk_pkt);
  // Grows to an exact fit: 500 bytes used and 60 needed give 560.
  const size_t size = used + static_cast<size_t>(need);
  auto* nb = static_cast<dnsc_t*>(dns_realloc(*pbuf, size));
  // The packet and *pbuf still describe the old buffer here, so the caller keeps what was written.
  if (nb == nullptr) return DNS_E_NOMEM;
  // Start, cursor and end move together onto the new block before the append is tried again.
  pk->dnspk_pkt = nb;
  pk->dnspk_cur = nb + used;
  pk->dnspk_end = nb + size;
  *pbuf = nb;
  *pbsiz = static_cast<uint32_t>(size);
  return dns_addrr_(pk, p, rr, save);
}
