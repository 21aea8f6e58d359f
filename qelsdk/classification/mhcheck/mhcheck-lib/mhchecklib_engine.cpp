// The resumable relation engine (see mhchecklib_engine.h).
#include <cstring>

#include "mhchecklib_internal.h"

namespace {

using mhch::AnyQueryKey;
using mhch::KeyHead;
using mhch::RecordQueryKey;

// Picks the query builder, the always-complete mask and the check function for a request, and
// decides which members of Req are filled in.
enum class Fam { kIPD, kDD, kMTAD, kRRCtx };

// Kinds that need no data of their own: decided in every pass.
constexpr unsigned kIPDAlwaysComplete = ~0xF3FFFu;
// Covers bits 0 to 4 and 28 to 31; Pass skips the open-query test for these kinds but still runs
// the relation check on them.
constexpr unsigned kDDAlwaysComplete = 0xF000001Fu;
// Covers bits 6 to 8 and 24 to 28. Bits 8 and 28 are also rDNS kinds, and being listed here
// settles them even while a query of theirs is open.
constexpr unsigned kMTADAlwaysComplete = 0x1F0001C0u;
// Unlike the masks above, the two record-context masks list the kinds that do need data;
// AlwaysComplete inverts them.
constexpr unsigned kRRCtxIP = 0x30u;
constexpr unsigned kRRCtxDomain = 0x137700u;

// MTA-domain kinds read from the connecting IP, the HELO and the rDNS name.
constexpr unsigned kMTADIPKinds = 0x2000F03Fu | 0x400F0000u;
// These kinds also need the connecting IP, because the HELO name counts only once it is verified;
// see MTADSideMissing.
constexpr unsigned kMTADHeloKinds = 0x80F00000u;
constexpr unsigned kMTADRdnsKinds = 0x10000F00u;
// MTA-domain kinds whose domain side may use the www alternative in a map.
constexpr unsigned kMTADMapWww = 0x1u | 0x10u | 0x2000u | 0x20000u;

// One relation request as the passes see it.
struct Req {
  // Decides which fields below are meaningful: the MTA family leaves o1 null and takes its
  // connecting side from mta, while the other families leave mta null.
  Fam fam;
  PDNSObjInfoS o1;  // IP, D1, or the record-context object
  PDNSObjInfoS o2;  // domain, D2
  // Allows the www alternative of o1. It stays false when o1 is an IP or unused, and www2 does the
  // same job for o2.
  bool www1;
  bool www2;
  PMHChMTAPrS mta;
};

// One query of a kind, with the bits it holds in the map's need_mask and full_mask. A domain and
// its www alternative share a need bit but have separate full bits, so either answer meets the
// need while both are required for completeness.
struct SideQ {
  AnyQueryKey key;
  unsigned need_bit;
  unsigned full_bit;
};

struct KindQs {
  // Six slots are enough: a side adds at most two queries, so two sides give four, and a HELO
  // chain puts one more in front.
  SideQ q[6];
  unsigned n = 0;
  bool helo_chain = false;  // q[0] is the HELO's A, q[1] waits on it
};

// The www alternative of a domain, when it exists and is another object.
PDNSObjInfoS Alt(PMHChDNSCtxS ctx, PDNSObjInfoS d) {
  // An IP or a null object has no www alternative, so callers can pass either side of a relation
  // here.
  if (d == nullptr || d->object.type != MHChDNSObj_Domain) return nullptr;
  // The lookup may return the domain itself; that is turned into null so the same query is not
  // entered twice.
  PDNSObjInfoS w = mhchecklib_dns_object_init_www(ctx, d);
  return w == d ? nullptr : w;
}

// Adds the queries of one side's data.
void AddSide(PMHChDNSCtxS ctx, unsigned data, PDNSObjInfoS obj, bool www, PDNSObjInfoS spf_d,
             PDNSObjInfoS spf_ip, unsigned *need, unsigned *pos, KindQs *out) {
  // A missing object adds no query and uses up no bit, so the other side's numbering starts where
  // this side would have.
  if (obj == nullptr) return;
  // These data kinds are answered without a query, so the side returns before it takes a need bit.
  // A kind with only such sides ends up with empty masks and counts as complete.
  switch (data) {
    case MHChDNSRltn_Object:
    case MHChDNSRltn_Known:
    case MHChDNSRltn_Ext_A:
    case MHChDNSRltn_Null:
      return;
    default:
      break;
  }
  // One need bit per side, taken before the queries are built so that the www alternative below
  // can reuse it.
  const unsigned nb = (*need)++;
  // An SPF answer depends on both the domain and the IP, so the key is built from the pair and not
  // from this side's object.
  if (data == MHChDNSRltn_SPF) {
    out->q[out->n++] = SideQ{mhch::SPFQueryKey(spf_d, spf_ip), nb, (*pos)++};
    return;
  }
  // A PTR side is asked as the whole PTR set of the object, not under the side's own data type.
  if (data == MHChDNSRltn_PTR) {
    out->q[out->n++] = SideQ{RecordQueryKey(MHChDNSRltn_All_PTR, obj), nb, (*pos)++};
    return;
  }
  out->q[out->n++] = SideQ{RecordQueryKey(data, obj), nb, (*pos)++};
  if (data == MHChDNSRltn_A || data == MHChDNSRltn_PTR_A) {
    // The position is reserved even when no alternative exists, so the second side's full bits do
    // not shift. With A data on both sides of a domain pair, the first side owns full bits 0 and 1
    // and the second 2 and 3: need 0x3, full 0xF. Without www the full mask is 0x5.
    const unsigned alt_pos = (*pos)++;
    PDNSObjInfoS w = www ? Alt(ctx, obj) : nullptr;
    if (w != nullptr) out->q[out->n++] = SideQ{RecordQueryKey(data, w), nb, alt_pos};
  }
}

void IPDQueries(PMHChDNSCtxS ctx, PDNSObjInfoS ip, PDNSObjInfoS d, bool www, unsigned kind,
                KindQs *out) {
  // Both counters run on across the two sides, which keeps the bits of the IP side and the domain
  // side apart within one kind.
  unsigned need = 0, pos = 0;
  AddSide(ctx, mhchecklib_IPDRltn_to_DNSRltnT(kind, 1), ip, false, d, ip, &need, &pos, out);
  AddSide(ctx, mhchecklib_IPDRltn_to_DNSRltnT(kind, 0), d, www, d, ip, &need, &pos, out);
}

void DDQueries(PMHChDNSCtxS ctx, PDNSObjInfoS d1, bool www1, PDNSObjInfoS d2, bool www2,
               unsigned kind, KindQs *out) {
  unsigned need = 0, pos = 0;
  AddSide(ctx, mhchecklib_DDRltn_to_DNSRltnT(kind, 1), d1, www1, nullptr, nullptr, &need, &pos, out);
  AddSide(ctx, mhchecklib_DDRltn_to_DNSRltnT(kind, 0), d2, www2, nullptr, nullptr, &need, &pos, out);
}

// The IP-domain or domain-domain kind an MTA-domain kind maps to.
unsigned MTADSub(unsigned kind, bool *dd) {
  // Expects a single kind bit. The split gives the equivalent IP-domain kind, or a domain-domain
  // kind for the HELO or the rDNS name; dd tells the two apart.
  const MHChMTADRltnSplitMaskS s = mhchecklib_MTAD_mask_split(kind);
  *dd = s.IP_D == 0;
  return s.IP_D != 0 ? s.IP_D : (s.HELO_D != 0 ? s.HELO_D : s.RDNS_D);
}

// True when the MTA lacks the object the kind's side needs.
bool MTADSideMissing(const MHChMTAPrS *mta, unsigned kind) {
  // The sets are tested in the order IP, HELO, rDNS; a kind in none of them needs no MTA object
  // and is never reported as missing.
  if ((kind & kMTADIPKinds) != 0) return mta->frIP == nullptr;
  // Both objects are required, since the HELO is verified against the connecting IP before its
  // kinds are looked at.
  if ((kind & kMTADHeloKinds) != 0) return mta->frIP == nullptr || mta->frHELO == nullptr;
  if ((kind & kMTADRdnsKinds) != 0) return mta->frRDNS == nullptr;
  return false;
}

// The queries of one kind. For an MTA-domain HELO kind whose HELO is not
// verified the list starts with the HELO's A query (helo_chain).
void KindQueries(PMHChDNSCtxS ctx, const Req &r, unsigned kind, bool in_map, KindQs *out) {
  out->n = 0;
  out->helo_chain = false;
  switch (r.fam) {
    case Fam::kIPD:
      IPDQueries(ctx, r.o1, r.o2, r.www2, kind, out);
      return;
    case Fam::kDD:
      DDQueries(ctx, r.o1, r.www1, r.o2, r.www2, kind, out);
      return;
    case Fam::kRRCtx: {
      // Zero means the kind has no record type behind it, so the list stays empty.
      const unsigned rt = mhchecklib_MHChRRCtxRltnT_to_MHChDNSRltnT(kind);
      if (rt == 0) return;
      // The object's own answer holds need bit 0 and the www alternative bit 1. Prepare later
      // keeps only bit 0 of the need mask, so the alternative counts for completeness but does not
      // hold back the news of the kind.
      out->q[out->n++] = SideQ{RecordQueryKey(rt, r.o1), 0, 0};
      if ((rt == MHChDNSRltn_A || rt == MHChDNSRltn_PTR_A) && r.www1) {
        PDNSObjInfoS w = Alt(ctx, r.o1);
        if (w != nullptr) out->q[out->n++] = SideQ{RecordQueryKey(rt, w), 1, 1};
      }
      return;
    }
    case Fam::kMTAD:
      break;
  }
  const MHChMTAPrS &m = *r.mta;
  // With no object to ask about, the list is empty; Prepare checks the same condition first so
  // that it can try the kind again later.
  if (MTADSideMissing(&m, kind)) return;
  bool dd = false;
  const unsigned sub = MTADSub(kind, &dd);
  if (sub == 0) return;
  if ((kind & kMTADIPKinds) != 0) {
    // Without a map the caller's www choice applies to all IP kinds; with a map it is limited to
    // the kinds in kMTADMapWww.
    const bool www = r.www2 && (!in_map || (kind & kMTADMapWww) != 0);
    IPDQueries(ctx, m.frIP, r.o2, www, sub, out);
    return;
  }
  const bool helo = (kind & kMTADHeloKinds) != 0;
  PDNSObjInfoS side = helo ? m.frHELO : m.frRDNS;
  if (!helo || mhchecklib_is_HELO_verified(ctx, r.mta)) {
    DDQueries(ctx, side, false, r.o2, r.www2 && !in_map, sub, out);
    // Bit 0 of a HELO kind is kept for the HELO's own A query, so the domain-side queries move to
    // bit 1, the same layout as the chained case below.
    if (helo) {
      for (unsigned i = 0; i < out->n; ++i) out->q[i].need_bit = out->q[i].full_bit = 1;
    }
    return;
  }
  // Not verified: first the HELO's A answer, which may verify it.
  out->helo_chain = true;
  // Must be the first entry: CompleteNoMap, AskNoMap and Prepare all read q[0] as the verifying
  // query when helo_chain is set.
  out->q[out->n++] = SideQ{RecordQueryKey(MHChDNSRltn_A, m.frHELO), 0, 0};
  KindQs domain_side;
  DDQueries(ctx, side, false, r.o2, r.www2 && !in_map, sub, &domain_side);
  for (unsigned i = 0; i < domain_side.n && out->n < 6; ++i) {
    out->q[out->n] = domain_side.q[i];
    out->q[out->n].need_bit = out->q[out->n].full_bit = 1;
    ++out->n;
  }
}

// ---------------------------------------------------------------------------
// Query map

MHChDNSRltnQMapItemS *Item(PMHChDNSRltnQMapS map, unsigned i) {
  return static_cast<MHChDNSRltnQMapItemS *>(mhchst_array_get_item_by_index(&map->qitems, i));
}

// Adds one waiting query for kind bit j. The masks change only after the insert succeeds, because
// a bit without an item could never be cleared by an answer and would keep the kind open for good.
bool AppendItem(PMHChDNSRltnQMapS map, PMHChQPrS q, unsigned active, unsigned j, unsigned need_bit,
                unsigned full_bit, int *index) {
  MHChDNSRltnQMapItemS item{q, active, j, -1, need_bit, full_bit};
  if (mhchst_insert_data_to_array(&map->qitems, &item) != MHChSt_Ok) return false;
  if (index != nullptr) *index = mhchst_end_array_index(&map->qitems);
  map->need_mask[j] = static_cast<unsigned char>(map->need_mask[j] | (1u << need_bit));
  map->full_mask[j] = static_cast<unsigned char>(map->full_mask[j] | (1u << full_bit));
  return true;
}

// A query that could not be subscribed or is already done leaves nothing to wait for, so it gets
// no item and no mask bit.
bool Pending(PMHChQPrS q) { return q != nullptr && q->state != MHChQSt_Done; }

// Enters the queries of the kinds of `mask` not prepared yet.
void Prepare(PMHChDNSClientS client, const Req &r, unsigned mask, PMHChDNSRltnQMapS map) {
  PMHChDNSCtxS ctx = client->dns_ctx;
  for (unsigned j = 0; j < 32; ++j) {
    const unsigned kind = 1u << j;
    // Each kind is entered once; repeating it would add duplicate items and set bits again for
    // answers that have already come in.
    if ((mask & kind) == 0 || (map->prepared_mask & kind) != 0) continue;
    if (r.fam == Fam::kMTAD && MTADSideMissing(r.mta, kind)) continue;  // retried later
    KindQs qs;
    KindQueries(ctx, r, kind, true, &qs);
    if (qs.helo_chain) {
      // Depends on verification at this moment: if the HELO's A query is already done while the
      // HELO is still unverified, nothing is entered, the masks stay zero and the kind reads as
      // complete.
      PMHChQPrS helo_a = mhchecklib_dns_client_subscribe_query(client, KeyHead(&qs.q[0].key));
      if (Pending(helo_a)) {
        int domain_index = -1;
        // The domain side goes in first and inactive, so its index is known when the HELO item is
        // linked to it. Its mask bits are set at once, which keeps the kind open while the HELO is
        // being verified.
        for (unsigned i = 1; i < qs.n; ++i) {
          PMHChQPrS q = mhchecklib_dns_client_subscribe_query(client, KeyHead(&qs.q[i].key));
          if (Pending(q)) AppendItem(map, q, 0, j, 1, 1, &domain_index);
        }
        int helo_index = -1;
        if (AppendItem(map, helo_a, 1, j, 0, 0, &helo_index) && domain_index >= 0) {
          Item(map, static_cast<unsigned>(helo_index))->next_q_index = domain_index;
        }
      }
    } else {
      for (unsigned i = 0; i < qs.n; ++i) {
        PMHChQPrS q = mhchecklib_dns_client_subscribe_query(client, KeyHead(&qs.q[i].key));
        if (Pending(q)) AppendItem(map, q, 1, j, qs.q[i].need_bit, qs.q[i].full_bit, nullptr);
      }
    }
    if (r.fam == Fam::kRRCtx) map->need_mask[j] &= 0x1;  // only the object's own answer
    // Set even when no query was pending, because empty masks then mean that the kind's data is
    // already there.
    map->prepared_mask |= kind;
  }
}

// ---------------------------------------------------------------------------
// Passes

unsigned AlwaysComplete(const Req &r) {
  switch (r.fam) {
    case Fam::kIPD: return kIPDAlwaysComplete;
    case Fam::kDD: return kDDAlwaysComplete;
    case Fam::kMTAD: return kMTADAlwaysComplete;
    case Fam::kRRCtx:
      // For an IP object only bits 4 and 5 (0x30) can stay open; every other requested bit is
      // settled at once.
      return ~(r.o1->object.type == MHChDNSObj_IP ? kRRCtxIP : kRRCtxDomain);
  }
  return 0;
}

// A kind is complete without a map when none of its queries is needed.
bool CompleteNoMap(PMHChDNSCtxS ctx, const Req &r, unsigned kind) {
  if (r.fam == Fam::kMTAD && MTADSideMissing(r.mta, kind)) return true;
  KindQs qs;
  KindQueries(ctx, r, kind, false, &qs);
  // While the HELO is unverified the domain side does not count. Once its A answer is no longer
  // needed and the HELO still fails verification, the kind is finished.
  if (qs.helo_chain) return !mhchecklib_query_is_needed(ctx, KeyHead(&qs.q[0].key));
  for (unsigned i = 0; i < qs.n; ++i) {
    if (mhchecklib_query_is_needed(ctx, KeyHead(&qs.q[i].key))) return false;
  }
  return true;
}

void AskNoMap(PMHChDNSClientS client, const Req &r, unsigned kinds) {
  for (unsigned j = 0; j < 32; ++j) {
    const unsigned kind = 1u << j;
    if ((kinds & kind) == 0) continue;
    if (r.fam == Fam::kMTAD && MTADSideMissing(r.mta, kind)) continue;
    KindQs qs;
    KindQueries(client->dns_ctx, r, kind, false, &qs);
    // An unverified HELO asks only its A record. The domain side follows on a later call, when
    // KindQueries sees the HELO as verified and no longer builds a chain.
    const unsigned n = qs.helo_chain ? 1 : qs.n;
    for (unsigned i = 0; i < n; ++i) mhchecklib_dns_client_resolve(client, KeyHead(&qs.q[i].key));
  }
}

void AskMap(PMHChDNSClientS client, unsigned kinds, PMHChDNSRltnQMapS map) {
  const unsigned n = mhchst_array_size(&map->qitems);
  for (unsigned i = 0; i < n; ++i) {
    MHChDNSRltnQMapItemS *it = Item(map, i);
    // Three items are passed over: those whose answer came in (the done callback sets query to
    // null), those still waiting for the HELO, and those of kinds not asked for here.
    if (it->query == nullptr || !it->active || (kinds & (1u << it->rltn_index)) == 0) continue;
    mhchecklib_dns_client_resolve(client, it->query);
  }
}

// Caller-result mode: one pair query for the open kinds.
void AskPair(PMHChDNSClientS client, const Req &r, unsigned kinds) {
  // The kinds travel in the key's mask, so one query covers all open kinds of the pair instead of
  // one query per record.
  AnyQueryKey k{};
  switch (r.fam) {
    case Fam::kIPD:
      k.ipd.head.rType = MHChDNSRltn_IPD;
      k.ipd.data.IP = r.o1;
      k.ipd.data.domain = r.o2;
      k.ipd.data.mask = kinds;
      break;
    case Fam::kDD:
      k.dd.head.rType = MHChDNSRltn_DD;
      k.dd.data.domain1 = r.o1;
      k.dd.data.domain2 = r.o2;
      k.dd.data.mask = kinds;
      break;
    case Fam::kMTAD:
      k.mtad.head.rType = MHChDNSRltn_MTAD;
      k.mtad.data.frIP = r.mta->frIP;
      k.mtad.data.frHELO = r.mta->frHELO;
      k.mtad.data.frRDNS = r.mta->frRDNS;
      k.mtad.data.domain = r.o2;
      k.mtad.data.mask = kinds;
      break;
    case Fam::kRRCtx:
      // A record context is a single object and has no pair to ask about; Pass turns this
      // combination down before it gets here.
      return;
  }
  mhchecklib_dns_client_resolve(client, KeyHead(&k));
}

unsigned FoundKinds(PMHChDNSCtxS ctx, const Req &r, unsigned kinds, unsigned ext) {
  switch (r.fam) {
    case Fam::kIPD: return mhchecklib_check_IPD_relation_mask(ctx, r.o1, r.o2, kinds, ext);
    case Fam::kDD: return mhchecklib_check_DD_relation_mask(ctx, r.o1, r.o2, kinds, ext);
    case Fam::kMTAD: return mhchecklib_check_MTAD_relation_mask(ctx, r.mta, r.o2, kinds, ext);
    case Fam::kRRCtx: return 0;
  }
  return 0;
}

// In caller-result mode completeness comes from the checked bits stored for the pair, not from the
// state of record queries.
unsigned PairChecked(PMHChDNSCtxS ctx, const Req &r) {
  switch (r.fam) {
    case Fam::kIPD:
    case Fam::kDD: return mhchecklib_rltn_pair_mask(ctx, r.o1, r.o2).checked_mask;
    case Fam::kMTAD: return mhchecklib_MTAD_rltn_mask(ctx, r.mta, r.o2, nullptr).checked_mask;
    case Fam::kRRCtx: return 0;
  }
  return 0;
}

// One pass over the kinds in `*to_check`.
MHChErrT Pass(PMHChDNSClientS client, const Req &r, unsigned *to_check, unsigned *found,
              unsigned dns_resolve, PMHChDNSRltnQMapS map) {
  PMHChDNSCtxS ctx = client->dns_ctx;
  // Cleared before the early returns, so a caller never reads a stale result after an empty
  // request.
  if (found != nullptr) *found = 0;
  const unsigned req = *to_check;
  if (req == 0) return MHCheck_Ok;
  // For other object types the request returns unchanged in to_check, which a caller reads as
  // every kind settled.
  if (r.fam == Fam::kRRCtx && r.o1->object.type != MHChDNSObj_IP &&
      r.o1->object.type != MHChDNSObj_Domain) {
    return MHCheck_Ok;
  }
  // Has to run before full_mask is read below: a kind not yet entered has a zero mask and would
  // pass for complete.
  if (map != nullptr) Prepare(client, r, req, map);
  const unsigned ext = client->ext_rltn;
  if (ext && r.fam == Fam::kRRCtx) return MHCheckErr_NotImpl;
  unsigned complete = AlwaysComplete(r);
  if (ext) {
    complete |= PairChecked(ctx, r);
  } else {
    for (unsigned j = 0; j < 32; ++j) {
      const unsigned kind = 1u << j;
      if ((req & kind) == 0 || (complete & kind) != 0) continue;
      // With a map the test is a mask lookup that the done callback keeps current; without one the
      // queries are rebuilt and tested on each pass.
      const bool done = map != nullptr ? map->full_mask[j] == 0 : CompleteNoMap(ctx, r, kind);
      if (done) complete |= kind;
    }
  }
  const unsigned open = req & ~complete;
  // A zero dns_resolve gives a dry pass: it evaluates what is known and sends nothing.
  if (dns_resolve && open != 0) {
    if (ext) {
      AskPair(client, r, open);
    } else if (map != nullptr) {
      // Asks a kind on its first pass and again only after news, so repeated passes do not resend
      // waiting queries. With open 0x7, started 0x5 and updated 0x4, the mask is 0x6: bit 1 is new
      // and bit 2 has news.
      AskMap(client, open & (~map->started_mask | map->updated_mask), map);
    } else {
      AskNoMap(client, r, open);
    }
  }
  if (map != nullptr) map->started_mask |= req;
  // Checks all requested kinds, open ones included, since a relation can show before its last
  // answer is in. On return to_check holds the settled kinds: a request of 0x7 with 0x1 found and
  // 0x2 complete gives 0x3, and 0x4 is left for a later pass.
  const unsigned f = FoundKinds(ctx, r, req, ext);
  if (found != nullptr) *found = f;
  *to_check = req & (f | complete);
  // The news of every kind of this pass has been looked at.
  if (map != nullptr) map->updated_mask &= ~req;
  return MHCheck_Ok;
}

// Check orders of a family for a stepped mode, or null.
template <typename T>
struct Levels {
  // Points at a shared static order; n has to match its length, as Stepped relies on it alone to
  // end the loop.
  const T *table;
  unsigned n;
};

// Modes 2 and 5 share the trust order, 3 and 6 the query order, and the rest use the time order.
// The two modes of a pair differ in whether ByMode stops at the first hit.
Levels<long long> IPDLevels(int mode) {
  switch (mode) {
    case 2: case 5: return {mhch::ipd_check_levels_by_trust, 15};
    case 3: case 6: return {mhch::ipd_check_levels_by_query, 15};
    default: return {mhch::ipd_check_levels_by_time, 15};
  }
}

Levels<long long> DDLevels(int mode) {
  switch (mode) {
    case 2: case 5: return {mhch::dd_check_levels_by_trust, 25};
    case 3: case 6: return {mhch::dd_check_levels_by_query, 25};
    default: return {mhch::dd_check_levels_by_time, 25};
  }
}

Levels<unsigned> MTADLevels(int mode) {
  switch (mode) {
    case 2: case 5: return {mhch::mtad_check_levels_by_trust, 25};
    case 3: case 6: return {mhch::mtad_check_levels_by_query, 25};
    default: return {mhch::mtad_check_levels_by_time, 25};
  }
}

// Record contexts have two orders only: modes 4 and 7 go by time and the other stepped modes use
// the general table.
Levels<unsigned> RRCtxLevels(int mode) {
  if (mode == 4 || mode == 7) return {mhch::rrctx_check_levels_by_time, 11};
  return {mhch::rrctx_check_levels, 11};
}

// Checks the requested kinds one table level at a time, each through its own Pass, so a later
// level is not asked while an earlier one is waiting for data.
template <typename T>
MHChErrT Stepped(PMHChDNSClientS client, const Req &r, unsigned *to_check, unsigned *found,
                 Levels<T> levels, bool stop_on_find, PMHChDNSRltnQMapS map) {
  // The request moves to a local and to_check is rebuilt from the levels that were processed. A
  // requested kind that the table does not list is therefore never reported as settled.
  unsigned requested = *to_check;
  *to_check = 0;
  if (found != nullptr) *found = 0;
  for (unsigned i = 0; i < levels.n && requested != 0; ++i) {
    const unsigned kind = static_cast<unsigned>(levels.table[i]);
    if ((requested & kind) == 0) continue;
    requested &= ~kind;
    unsigned level_check = kind, level_found = 0;
    const MHChErrT e = Pass(client, r, &level_check, &level_found, 1, map);
    if (e != MHCheck_Ok) return e;
    // Returns before this level is merged, so its kind is missing from to_check and the caller can
    // tell it is unfinished. Repeating the call with the original request goes through the earlier
    // levels again; with a map their queries are not resent without news.
    if (mhchecklib_dns_client_is_wait_for_dns_data(client)) return MHCheck_Ok;
    *to_check |= level_check;
    if (found != nullptr) *found |= level_found;
    // Kinds after the hit stay out of to_check. With request 0x7 in the order 0x4, 0x1, 0x2, where
    // 0x4 completes empty and 0x1 is found, the result is to_check 0x5 and found 0x1.
    if (stop_on_find && level_found != 0) break;
  }
  return MHCheck_Ok;
}

MHChErrT ByMode(PMHChDNSClientS client, const Req &r, unsigned *to_check, unsigned *found, int mode,
                PMHChDNSRltnQMapS map) {
  if (mode < 0 || mode >= MHChRltnMode_Last) return MHCheckErr_InvParam;
  // Both full modes look at all kinds in one pass; the dry one sends no queries.
  if (mode == MHChRltnMode_Full || mode == MHChRltnMode_Full_Dry) {
    return Pass(client, r, to_check, found, mode == MHChRltnMode_Full ? 1u : 0u, map);
  }
  // Record contexts report no found kinds, so there is no hit to stop on.
  const bool stop = mode >= MHChRltnMode_FirstMaxTrust && r.fam != Fam::kRRCtx;
  switch (r.fam) {
    case Fam::kIPD: return Stepped(client, r, to_check, found, IPDLevels(mode), stop, map);
    case Fam::kDD: return Stepped(client, r, to_check, found, DDLevels(mode), stop, map);
    case Fam::kMTAD: return Stepped(client, r, to_check, found, MTADLevels(mode), stop, map);
    case Fam::kRRCtx: return Stepped(client, r, to_check, found, RRCtxLevels(mode), false, map);
  }
  return MHCheckErr_InvParam;
}

// Separates a null client from one without a DNS context, which every pass reads without further
// checks.
MHChErrT CheckClient(PMHChDNSClientS client) {
  if (client == nullptr) return MHCheckErr_NullPointer;
  return client->dns_ctx == nullptr ? MHCheckErr_InvParam : MHCheck_Ok;
}

// Drops the upper 32 bits, as kinds are numbered 0 to 31 throughout the engine.
unsigned Low(long long v) { return static_cast<unsigned>(static_cast<unsigned long long>(v)); }

// Runs `fn` over a 32-bit copy of 64-bit in/out masks.
template <typename Fn>
MHChErrT With64(long long *to_check, long long *found, Fn fn) {
  // Both results are written back even when fn returns an error, with the upper halves cleared.
  unsigned tc = Low(*to_check), f = 0;
  const MHChErrT e = fn(&tc, &f);
  *to_check = tc;
  *found = f;
  return e;
}

}  // namespace

extern "C" {

MHChErrT mhchecklib_qmap_init(PMHChDNSRltnQMapS map, unsigned cells) {
  if (map == nullptr) return MHCheckErr_NullPointer;
  if (cells == 0) return MHCheckErr_InvParam;
  // Overwrites the map without releasing it, so this is for a fresh or released map; use the reset
  // function to empty one in use.
  std::memset(map, 0, sizeof *map);
  mhchst_init_array(&map->qitems, cells, sizeof(MHChDNSRltnQMapItemS), nullptr, nullptr);
  return MHCheck_Ok;
}

void mhchecklib_qmap_reset(PMHChDNSRltnQMapS map) {
  if (map == nullptr) return;
  // Masks and items are cleared together, since a bit left behind without its item would never be
  // cleared. Zeroing prepared_mask makes the next pass enter its queries afresh.
  std::memset(map->need_mask, 0, sizeof map->need_mask);
  std::memset(map->full_mask, 0, sizeof map->full_mask);
  map->prepared_mask = map->started_mask = map->updated_mask = 0;
  mhchst_clear_array(&map->qitems);
}

void mhchecklib_qmap_release(PMHChDNSRltnQMapS map) {
  if (map == nullptr) return;
  mhchecklib_qmap_reset(map);
  mhchst_release_array(&map->qitems);
}

// Runs a single pass. The caller repeats it as answers arrive, with the same map if one is used,
// until to_check returns all the kinds it asked for.
MHChErrT mhchecklib_relate_IPD(PMHChDNSClientS client, PDNSObjInfoS ip, PDNSObjInfoS domain,
                               unsigned www_use, MHChIPDRltnT *to_check, MHChIPDRltnT *found,
                               unsigned dns_resolve, PMHChDNSRltnQMapS map) {
  if (ip == nullptr || domain == nullptr || to_check == nullptr || found == nullptr) {
    return MHCheckErr_NullPointer;
  }
  const MHChErrT c = CheckClient(client);
  if (c != MHCheck_Ok) return c;
  const Req r{Fam::kIPD, ip, domain, false, www_use != 0, nullptr};
  return With64(to_check, found,
                [&](unsigned *tc, unsigned *f) { return Pass(client, r, tc, f, dns_resolve, map); });
}

MHChErrT mhchecklib_relate_DD(PMHChDNSClientS client, PDNSObjInfoS d1, unsigned www_use1,
                              PDNSObjInfoS d2, unsigned www_use2, MHChDDRltnT *to_check,
                              MHChDDRltnT *found, unsigned dns_resolve, PMHChDNSRltnQMapS map) {
  if (d1 == nullptr || d2 == nullptr || to_check == nullptr || found == nullptr) {
    return MHCheckErr_NullPointer;
  }
  const MHChErrT c = CheckClient(client);
  if (c != MHCheck_Ok) return c;
  const Req r{Fam::kDD, d1, d2, www_use1 != 0, www_use2 != 0, nullptr};
  return With64(to_check, found,
                [&](unsigned *tc, unsigned *f) { return Pass(client, r, tc, f, dns_resolve, map); });
}

MHChErrT mhchecklib_relate_MTAD(PMHChDNSClientS client, PMHChMTAPrS mta, PDNSObjInfoS domain,
                                unsigned www_use, MHChMTADRltnT *to_check, MHChMTADRltnT *found,
                                unsigned dns_resolve, PMHChDNSRltnQMapS map) {
  if (mta == nullptr || domain == nullptr || to_check == nullptr || found == nullptr) {
    return MHCheckErr_NullPointer;
  }
  const MHChErrT c = CheckClient(client);
  if (c != MHCheck_Ok) return c;
  // The first object stays null because each MTA kind picks the IP, HELO or rDNS object from mta
  // itself.
  const Req r{Fam::kMTAD, nullptr, domain, false, www_use != 0, mta};
  return Pass(client, r, to_check, found, dns_resolve, map);
}

MHChErrT mhchecklib_resolve_RRCtx(PMHChDNSClientS client, PDNSObjInfoS object, unsigned www_use,
                                  unsigned *to_check, unsigned dns_resolve, PMHChDNSRltnQMapS map) {
  if (object == nullptr || to_check == nullptr) return MHCheckErr_NullPointer;
  const MHChErrT c = CheckClient(client);
  if (c != MHCheck_Ok) return c;
  const Req r{Fam::kRRCtx, object, nullptr, www_use != 0, false, nullptr};
  // There is no found mask for a record context; the settled kinds in to_check are the whole
  // result.
  return Pass(client, r, to_check, nullptr, dns_resolve, map);
}

MHChErrT mhchecklib_check_IPD_relations_by_mode(PMHChDNSClientS client, PDNSObjInfoS ip,
                                                PDNSObjInfoS domain, unsigned www_use,
                                                MHChIPDRltnT *to_check, MHChIPDRltnT *found,
                                                int mode, PMHChDNSRltnQMapS map) {
  if (ip == nullptr || domain == nullptr || to_check == nullptr || found == nullptr) {
    return MHCheckErr_NullPointer;
  }
  const MHChErrT c = CheckClient(client);
  if (c != MHCheck_Ok) return c;
  const Req r{Fam::kIPD, ip, domain, false, www_use != 0, nullptr};
  return With64(to_check, found,
                [&](unsigned *tc, unsigned *f) { return ByMode(client, r, tc, f, mode, map); });
}

MHChErrT mhchecklib_check_DD_relations_by_mode(PMHChDNSClientS client, PDNSObjInfoS d1,
                                               unsigned www_use1, PDNSObjInfoS d2,
                                               unsigned www_use2, MHChDDRltnT *to_check,
                                               MHChDDRltnT *found, int mode,
                                               PMHChDNSRltnQMapS map) {
  if (d1 == nullptr || d2 == nullptr || to_check == nullptr || found == nullptr) {
    return MHCheckErr_NullPointer;
  }
  const MHChErrT c = CheckClient(client);
  if (c != MHCheck_Ok) return c;
  const Req r{Fam::kDD, d1, d2, www_use1 != 0, www_use2 != 0, nullptr};
  return With64(to_check, found,
                [&](unsigned *tc, unsigned *f) { return ByMode(client, r, tc, f, mode, map); });
}

MHChErrT mhchecklib_check_MTAD_relations_by_mode(PMHChDNSClientS client, PMHChMTAPrS mta,
                                                 PDNSObjInfoS domain, unsigned www_use,
                                                 MHChMTADRltnT *to_check, MHChMTADRltnT *found,
                                                 int mode, PMHChDNSRltnQMapS map) {
  if (mta == nullptr || domain == nullptr || to_check == nullptr || found == nullptr) {
    return MHCheckErr_NullPointer;
  }
  const MHChErrT c = CheckClient(client);
  if (c != MHCheck_Ok) return c;
  const Req r{Fam::kMTAD, nullptr, domain, false, www_use != 0, mta};
  // The MTA masks are already 32 bits wide, so they go straight through without the With64 copy.
  return ByMode(client, r, to_check, found, mode, map);
}

MHChErrT mhchecklib_resolve_RRCtx_by_mode(PMHChDNSClientS client, PDNSObjInfoS object,
                                          unsigned www_use, unsigned *to_check, int mode,
                                          PMHChDNSRltnQMapS map) {
  if (object == nullptr || to_check == nullptr) return MHCheckErr_NullPointer;
  const MHChErrT c = CheckClient(client);
  if (c != MHCheck_Ok) return c;
  const Req r{Fam::kRRCtx, object, nullptr, www_use != 0, false, nullptr};
  return ByMode(client, r, to_check, nullptr, mode, map);
}

// Only sends queries and reports no relation. With a map it can ask just the kinds that an earlier
// pass has entered, and it leaves the started and updated masks alone.
MHChErrT mhchecklib_IPD_queries(PMHChDNSClientS client, PDNSObjInfoS ip, PDNSObjInfoS domain,
                                unsigned www_use, MHChIPDRltnT mask, PMHChDNSRltnQMapS map) {
  if (ip == nullptr || domain == nullptr) return MHCheckErr_NullPointer;
  const MHChErrT c = CheckClient(client);
  if (c != MHCheck_Ok) return c;
  const Req r{Fam::kIPD, ip, domain, false, www_use != 0, nullptr};
  if (map != nullptr) {
    AskMap(client, Low(mask), map);
  } else {
    AskNoMap(client, r, Low(mask));
  }
  return MHCheck_Ok;
}

MHChErrT mhchecklib_DD_queries(PMHChDNSClientS client, PDNSObjInfoS d1, unsigned www_use1,
                               PDNSObjInfoS d2, unsigned www_use2, MHChDDRltnT mask,
                               PMHChDNSRltnQMapS map) {
  if (d1 == nullptr || d2 == nullptr) return MHCheckErr_NullPointer;
  const MHChErrT c = CheckClient(client);
  if (c != MHCheck_Ok) return c;
  const Req r{Fam::kDD, d1, d2, www_use1 != 0, www_use2 != 0, nullptr};
  if (map != nullptr) {
    AskMap(client, Low(mask), map);
  } else {
    AskNoMap(client, r, Low(mask));
  }
  return MHCheck_Ok;
}

unsigned mhchecklib_IPD_is_mask_need_queries(PMHChDNSCtxS ctx, PDNSObjInfoS ip, PDNSObjInfoS domain,
                                             unsigned www_use, MHChIPDRltnT mask,
                                             PMHChDNSRltnQMapS map) {
  if (ctx == nullptr || ip == nullptr || domain == nullptr) return 0;
  const unsigned m = Low(mask);
  const Req r{Fam::kIPD, ip, domain, false, www_use != 0, nullptr};
  for (unsigned j = 0; j < 32; ++j) {
    if ((m & (1u << j)) == 0) continue;
    // With a map only the recorded bits count, so a kind that no pass has prepared reads as
    // needing nothing. One open kind is enough to return 1.
    if (map != nullptr ? map->full_mask[j] != 0 : !CompleteNoMap(ctx, r, 1u << j)) return 1;
  }
  return 0;
}

unsigned mhchecklib_DD_is_mask_need_queries(PMHChDNSCtxS ctx, PDNSObjInfoS d1, unsigned www_use1,
                                            PDNSObjInfoS d2, unsigned www_use2, MHChDDRltnT mask,
                                            PMHChDNSRltnQMapS map) {
  if (ctx == nullptr || d1 == nullptr || d2 == nullptr) return 0;
  const unsigned m = Low(mask);
  const Req r{Fam::kDD, d1, d2, www_use1 != 0, www_use2 != 0, nullptr};
  for (unsigned j = 0; j < 32; ++j) {
    if ((m & (1u << j)) == 0) continue;
    if (map != nullptr ? map->full_mask[j] != 0 : !CompleteNoMap(ctx, r, 1u << j)) return 1;
  }
  return 0;
}

unsigned mhchecklib_is_passed_by_SPF(PMHChDNSClientS client, PDNSObjInfoS ip, PDNSObjInfoS domain) {
  // Bit 0x4 is the single kind requested, and the call may send queries for it. A zero result
  // covers an error, a missing answer and a relation that does not hold, so it is no proof of a
  // failed SPF check.
  long long to_check = 0x4, found = 0;
  if (mhchecklib_relate_IPD(client, ip, domain, 0, &to_check, &found, 1, nullptr) != MHCheck_Ok) {
    return 0;
  }
  return (found & 0x4) != 0 ? 1u : 0u;
}

// ---------------------------------------------------------------------------
// Client callbacks of a relation context

void mhchecklib_dns_rltn_dns_query_asked(void *rltn_ctx, PMHChQPrS query) {
  if (rltn_ctx == nullptr || query == nullptr) return;
  // Counts only record types that map to a query type; other queries, for which the mapping gives
  // zero, leave the counter unchanged.
  if (mhchecklib_DNSRelationT_to_QueryT(static_cast<unsigned>(query->rType)) != 0) {
    ++static_cast<PMHChDNSRltnS>(rltn_ctx)->q_stat;
  }
}

// Clears the answered query's bits in each kind that waits on it, activates or drops the domain
// side behind a HELO query, and flags kinds with news for the next pass.
void mhchecklib_dns_rltn_dns_query_done(void *rltn_ctx, PMHChQPrS query) {
  if (rltn_ctx == nullptr || query == nullptr) return;
  auto *rc = static_cast<PMHChDNSRltnS>(rltn_ctx);
  PMHChDNSRltnQMapS map = &rc->qmap;
  const unsigned n = mhchst_array_size(&map->qitems);
  for (unsigned i = 0; i < n; ++i) {
    MHChDNSRltnQMapItemS *it = Item(map, i);
    // The scan does not stop at a match, because several kinds can wait on the same query.
    if (it->query != query) continue;
    const unsigned j = it->rltn_index;
    map->need_mask[j] = static_cast<unsigned char>(map->need_mask[j] & ~(1u << it->need_mask_bit));
    map->full_mask[j] = static_cast<unsigned char>(map->full_mask[j] & ~(1u << it->full_mask_bit));
    // Only a HELO item carries a link to a waiting domain item, and the index is checked against
    // the list size before use.
    if (rc->qType == MHChQ_MTAD && it->next_q_index >= 0 && ((1u << j) & kMTADHeloKinds) != 0 &&
        static_cast<unsigned>(it->next_q_index) < n) {
      MHChDNSRltnQMapItemS *next = Item(map, static_cast<unsigned>(it->next_q_index));
      if (mhchecklib_is_HELO_verified(rc->dns_ctx, &rc->mta)) {
        // The domain query may have finished in the meantime through another subscriber; only a
        // pending one is switched on. The updated bit is needed because the kind has already been
        // started, and AskMap would otherwise not ask it.
        if (Pending(next->query)) {
          next->active = 1;
          map->need_mask[j] = static_cast<unsigned char>(map->need_mask[j] | (1u << next->need_mask_bit));
          map->full_mask[j] = static_cast<unsigned char>(map->full_mask[j] | (1u << next->full_mask_bit));
          map->updated_mask |= 1u << j;
        }
      } else {
        // A HELO that fails verification makes the domain answer irrelevant, so its bits go too
        // and the kind can complete without it.
        map->need_mask[j] = static_cast<unsigned char>(map->need_mask[j] & ~(1u << next->need_mask_bit));
        map->full_mask[j] = static_cast<unsigned char>(map->full_mask[j] & ~(1u << next->full_mask_bit));
        next->query = nullptr;
      }
    }
    // Stops later passes from asking this item again and later callbacks from matching it; the
    // item stays in place so that stored indexes remain valid.
    it->query = nullptr;
    // News is flagged once each side has an answer, even if full bits remain. With need 0x3 and
    // full 0xF, answers on full bits 0 and 3 leave need 0 and full 0x6, so the next pass can
    // already find the relation while two queries are open.
    if (map->need_mask[j] == 0) map->updated_mask |= 1u << j;
  }
}

}  // extern "C"
