// Relation kinds, check orders and their evaluation over the DNS data of a
// DNS context (see mhchecklib_kinds.h).
#include "mhchecklib_internal.h"

namespace mhch {

const unsigned mtad_check_levels_by_trust[25] = {MTADRltn_IP__SPF, MTADRltn_IP__A, MTADRltn_IP__A_MX, MTADRltn_RDNS__TheSame, MTADRltn_HELO__TheSame, MTADRltn_EXT_A__TheSame, MTADRltn_PTR__TheSame, MTADRltn_Z24__A, MTADRltn_Z24__A_MX, MTADRltn_RDNS__D, MTADRltn_HELO__D, MTADRltn_EXT_A__D, MTADRltn_RDNS__MX, MTADRltn_HELO__MX, MTADRltn_EXT_A__MX, MTADRltn_PTR__D, MTADRltn_PTR__MX, MTADRltn_RDNS__PTR_A, MTADRltn_HELO__PTR_A, MTADRltn_EXT_A__PTR_A, MTADRltn_PTR__PTR_A, MTADRltn_RDNS__PTR_A_MX, MTADRltn_HELO__PTR_A_MX, MTADRltn_EXT_A__PTR_A_MX, MTADRltn_PTR__PTR_A_MX};
// The same 25 kinds as by trust. The kinds that compare RDNS, EXT_A and HELO with the domain
// itself come first, and the PTR_A_MX chains come last.
const unsigned mtad_check_levels_by_query[25] = {MTADRltn_RDNS__TheSame, MTADRltn_RDNS__D, MTADRltn_EXT_A__TheSame, MTADRltn_EXT_A__D, MTADRltn_HELO__TheSame, MTADRltn_HELO__D, MTADRltn_IP__SPF, MTADRltn_RDNS__MX, MTADRltn_HELO__MX, MTADRltn_EXT_A__MX, MTADRltn_PTR__TheSame, MTADRltn_PTR__D, MTADRltn_PTR__MX, MTADRltn_IP__A, MTADRltn_Z24__A, MTADRltn_PTR__PTR_A, MTADRltn_RDNS__PTR_A, MTADRltn_HELO__PTR_A, MTADRltn_EXT_A__PTR_A, MTADRltn_IP__A_MX, MTADRltn_Z24__A_MX, MTADRltn_PTR__PTR_A_MX, MTADRltn_RDNS__PTR_A_MX, MTADRltn_HELO__PTR_A_MX, MTADRltn_EXT_A__PTR_A_MX};
// Differs from the query order mainly in IP__SPF, which moves from seventh to fourteenth place,
// behind the A and MX kinds but still ahead of those that start from PTR.
const unsigned mtad_check_levels_by_time[25] = {MTADRltn_RDNS__TheSame, MTADRltn_RDNS__D, MTADRltn_EXT_A__TheSame, MTADRltn_EXT_A__D, MTADRltn_HELO__TheSame, MTADRltn_HELO__D, MTADRltn_IP__A, MTADRltn_Z24__A, MTADRltn_RDNS__MX, MTADRltn_HELO__MX, MTADRltn_EXT_A__MX, MTADRltn_IP__A_MX, MTADRltn_Z24__A_MX, MTADRltn_IP__SPF, MTADRltn_PTR__TheSame, MTADRltn_PTR__D, MTADRltn_PTR__MX, MTADRltn_PTR__PTR_A, MTADRltn_RDNS__PTR_A, MTADRltn_HELO__PTR_A, MTADRltn_EXT_A__PTR_A, MTADRltn_PTR__PTR_A_MX, MTADRltn_RDNS__PTR_A_MX, MTADRltn_HELO__PTR_A_MX, MTADRltn_EXT_A__PTR_A_MX};
const long long dd_check_levels_by_trust[25] = {DDRltn_TheSame, DDRltn_A__A, DDRltn_A__A_MX, DDRltn_A_MX__A, DDRltn_A_MX__A_MX, DDRltn_D__D, DDRltn_Z24_A__Z24_A, DDRltn_Z24_A__Z24_A_MX, DDRltn_Z24_A_MX__Z24_A, DDRltn_Z24_A_MX__Z24_A_MX, DDRltn_D__MX, DDRltn_MX__D, DDRltn_MX__MX, DDRltn_D__PTR_A, DDRltn_PTR_A__D, DDRltn_MX__PTR_A, DDRltn_PTR_A__MX, DDRltn_PTR_A__PTR_A, DDRltn_D__PTR_A_MX, DDRltn_PTR_A_MX__D, DDRltn_MX__PTR_A_MX, DDRltn_PTR_A_MX__MX, DDRltn_PTR_A__PTR_A_MX, DDRltn_PTR_A_MX__PTR_A, DDRltn_PTR_A_MX__PTR_A_MX};
const long long dd_check_levels_by_query[25] = {DDRltn_TheSame, DDRltn_D__D, DDRltn_D__MX, DDRltn_MX__D, DDRltn_MX__MX, DDRltn_A__A, DDRltn_Z24_A__Z24_A, DDRltn_A__A_MX, DDRltn_Z24_A__Z24_A_MX, DDRltn_A_MX__A, DDRltn_Z24_A_MX__Z24_A, DDRltn_A_MX__A_MX, DDRltn_Z24_A_MX__Z24_A_MX, DDRltn_D__PTR_A, DDRltn_MX__PTR_A, DDRltn_PTR_A__D, DDRltn_PTR_A__MX, DDRltn_PTR_A__PTR_A, DDRltn_D__PTR_A_MX, DDRltn_MX__PTR_A_MX, DDRltn_PTR_A__PTR_A_MX, DDRltn_PTR_A_MX__D, DDRltn_PTR_A_MX__MX, DDRltn_PTR_A_MX__PTR_A, DDRltn_PTR_A_MX__PTR_A_MX};
// Holds the same kinds in the same order as dd_check_levels_by_query.
const long long dd_check_levels_by_time[25] = {DDRltn_TheSame, DDRltn_D__D, DDRltn_D__MX, DDRltn_MX__D, DDRltn_MX__MX, DDRltn_A__A, DDRltn_Z24_A__Z24_A, DDRltn_A__A_MX, DDRltn_Z24_A__Z24_A_MX, DDRltn_A_MX__A, DDRltn_Z24_A_MX__Z24_A, DDRltn_A_MX__A_MX, DDRltn_Z24_A_MX__Z24_A_MX, DDRltn_D__PTR_A, DDRltn_MX__PTR_A, DDRltn_PTR_A__D, DDRltn_PTR_A__MX, DDRltn_PTR_A__PTR_A, DDRltn_D__PTR_A_MX, DDRltn_MX__PTR_A_MX, DDRltn_PTR_A__PTR_A_MX, DDRltn_PTR_A_MX__D, DDRltn_PTR_A_MX__MX, DDRltn_PTR_A_MX__PTR_A, DDRltn_PTR_A_MX__PTR_A_MX};
// All three IP-domain tables hold the same fifteen kinds, so the choice of table changes only how
// early a kind is tried, not whether it is.
const long long ipd_check_levels_by_trust[15] = {IPDRltn_IP__SPF, IPDRltn_IP__A, IPDRltn_IP__A_MX, IPDRltn_EXT_A__TheSame, IPDRltn_PTR__TheSame, IPDRltn_Z24__A, IPDRltn_Z24__A_MX, IPDRltn_EXT_A__D, IPDRltn_EXT_A__MX, IPDRltn_PTR__D, IPDRltn_PTR__MX, IPDRltn_EXT_A__PTR_A, IPDRltn_PTR__PTR_A, IPDRltn_EXT_A__PTR_A_MX, IPDRltn_PTR__PTR_A_MX};
const long long ipd_check_levels_by_query[15] = {IPDRltn_EXT_A__TheSame, IPDRltn_EXT_A__D, IPDRltn_IP__SPF, IPDRltn_EXT_A__MX, IPDRltn_PTR__TheSame, IPDRltn_PTR__D, IPDRltn_PTR__MX, IPDRltn_IP__A, IPDRltn_Z24__A, IPDRltn_PTR__PTR_A, IPDRltn_EXT_A__PTR_A, IPDRltn_IP__A_MX, IPDRltn_Z24__A_MX, IPDRltn_PTR__PTR_A_MX, IPDRltn_EXT_A__PTR_A_MX};
const long long ipd_check_levels_by_time[15] = {IPDRltn_EXT_A__TheSame, IPDRltn_EXT_A__D, IPDRltn_IP__A, IPDRltn_Z24__A, IPDRltn_EXT_A__MX, IPDRltn_IP__A_MX, IPDRltn_Z24__A_MX, IPDRltn_IP__SPF, IPDRltn_PTR__TheSame, IPDRltn_PTR__D, IPDRltn_PTR__MX, IPDRltn_PTR__PTR_A, IPDRltn_EXT_A__PTR_A, IPDRltn_PTR__PTR_A_MX, IPDRltn_EXT_A__PTR_A_MX};
const unsigned rrctx_check_levels[11] = {MHChRRCtxRltn_PTR, MHChRRCtxRltn_A_PTR, MHChRRCtxRltn_TXT, MHChRRCtxRltn_A, MHChRRCtxRltn_PTR_A, MHChRRCtxRltn_MX, MHChRRCtxRltn_A_MX, MHChRRCtxRltn_PTR_A_MX, MHChRRCtxRltn_NS, MHChRRCtxRltn_A_NS, MHChRRCtxRltn_PTR_A_NS};
// The same eleven kinds as above. The chains that start from PTR_A move to the end, behind each
// single record type.
const unsigned rrctx_check_levels_by_time[11] = {MHChRRCtxRltn_PTR, MHChRRCtxRltn_A_PTR, MHChRRCtxRltn_A, MHChRRCtxRltn_MX, MHChRRCtxRltn_TXT, MHChRRCtxRltn_NS, MHChRRCtxRltn_A_MX, MHChRRCtxRltn_A_NS, MHChRRCtxRltn_PTR_A, MHChRRCtxRltn_PTR_A_MX, MHChRRCtxRltn_PTR_A_NS};
}  // namespace mhch

namespace {

// Data relation types a side can need.
constexpr unsigned kObj = MHChDNSRltn_Object;
constexpr unsigned kSPF = MHChDNSRltn_SPF;
constexpr unsigned kKnown = MHChDNSRltn_Known;
constexpr unsigned kPTR = MHChDNSRltn_PTR;
constexpr unsigned kA = MHChDNSRltn_A;
constexpr unsigned kMX = MHChDNSRltn_MX;
constexpr unsigned kExtA = MHChDNSRltn_Ext_A;
constexpr unsigned kPTR_A = MHChDNSRltn_PTR_A;
constexpr unsigned kA_MX = MHChDNSRltn_A_MX;
constexpr unsigned kPTR_A_MX = MHChDNSRltn_PTR_A_MX;

// The data one kind needs: `first` names the relation type to have for the first object of the
// pair, `second` the one for the second object.
struct Sides {
  unsigned kind;
  unsigned first;
  unsigned second;
};

// kObj means that the object itself is enough and no records of it are needed. For example 0x200
// needs the address's PTR data and the domain's PTR_A data. An exact kind and its truncated
// partner share their data: 0x1 and 0x10 both read the domain's A list.
constexpr Sides kIPDSides[] = {
    {0x1, kObj, kA},          {0x2, kObj, kA_MX},        {0x4, kObj, kSPF},
    {0x8, kObj, kKnown},      {0x10, kObj, kA},          {0x20, kObj, kA_MX},
    {0x40, kPTR, kObj},       {0x80, kExtA, kObj},       {0x100, kPTR, kObj},
    {0x200, kPTR, kPTR_A},    {0x400, kPTR, kMX},        {0x800, kPTR, kPTR_A_MX},
    {0x1000, kPTR, kSPF},     {0x2000, kPTR, kKnown},    {0x10000, kExtA, kObj},
    {0x20000, kExtA, kPTR_A}, {0x40000, kExtA, kMX},     {0x80000, kExtA, kPTR_A_MX},
};

// Data of one domain for the sixteen kinds 0x10 << (4 * i + j).
constexpr unsigned kDDData[4] = {kObj, kPTR_A, kMX, kPTR_A_MX};

// Accepts one kind bit at a time. A combined mask or an unknown bit returns false and leaves both
// outputs unwritten, so callers must test the result first.
bool DDSides(unsigned kind, unsigned *first, unsigned *second) {
  switch (kind) {
    case 0x1: *first = kObj; *second = kObj; return true;
    // The exact and the truncated kind of each pair need the same records and differ only in how
    // the lists are compared.
    case 0x100000:
    case 0x200000: *first = kA; *second = kA; return true;
    case 0x400000:
    case 0x800000: *first = kA; *second = kA_MX; return true;
    case 0x1000000:
    case 0x2000000: *first = kA_MX; *second = kA; return true;
    case 0x4000000:
    case 0x8000000: *first = kA_MX; *second = kA_MX; return true;
    default: break;
  }
  for (unsigned i = 0; i < 4; ++i) {
    for (unsigned j = 0; j < 4; ++j) {
      // i selects the first domain's data and j the second's. For 0x400, 0x10 << 6 matches at i =
      // 1, j = 2: PTR_A of the first domain against MX of the second. The range runs from 0x10 to
      // 0x80000.
      if (kind == (0x10u << (4 * i + j))) {
        *first = kDDData[i];
        *second = kDDData[j];
        return true;
      }
    }
  }
  return false;
}

PMHCheckArrayS L(PDNSObjInfoS obj, unsigned rT) {
  // Goes from relation type to record slot to list. The result is the object's own list, or null
  // when SlotList has none for that slot.
  return mhch::SlotList(obj, mhchecklib_DNSRelationT_to_DNSObjRRT(rT));
}

unsigned N(PMHCheckArrayS l) { return mhchst_array_size(l); }

// X in the list: exact answers X, truncated the member found.
PDNSObjInfoS Find(PMHCheckArrayS list, PDNSObjInfoS x, bool trunc) {
  return mhchecklib_search_object_in_array(list, N(list), x, trunc ? 1 : 0);
}

// The lists meet: the matching member of the second.
PDNSObjInfoS Meet(PMHCheckArrayS a, PMHCheckArrayS b, bool trunc) {
  return mhchecklib_search_rr_arrays_overlap(a, b, trunc ? 1 : 0);
}


// Kinds arrive as 64-bit values but are evaluated in 32 bits. Higher bits are dropped, so a kind
// made only of them becomes 0 and matches nothing.
unsigned Low(long long v) { return static_cast<unsigned>(static_cast<unsigned long long>(v)); }

enum class Side { kIP, kRDNS, kHELO };

// Sends one sender-domain kind to the pair it is really about: the sender's address, RDNS or HELO
// object against the domain, under the bit that the pair's own kind set uses.
struct MtadMap {
  unsigned bit;
  Side side;
  bool dd;      // evaluated as a domain-domain kind
  unsigned sub; // the IP-domain or domain-domain kind
};

// The bits are not a plain shift of the sub-kinds. RDNS takes 0x100 to 0x800, so the address kinds
// of those values sit at 0x1000 to 0x8000, and address kinds 0x40 and 0x80 sit at 0x20000000 and
// 0x40000000. For example 0x400 becomes domain-domain kind 0x40 on RDNS: the name itself against
// the domain's MX.
constexpr MtadMap kMtadMap[] = {
    {0x1, Side::kIP, false, 0x1},          {0x2, Side::kIP, false, 0x2},
    {0x4, Side::kIP, false, 0x4},          {0x8, Side::kIP, false, 0x8},
    {0x10, Side::kIP, false, 0x10},        {0x20, Side::kIP, false, 0x20},
    {0x100, Side::kRDNS, true, 0x10},      {0x200, Side::kRDNS, true, 0x20},
    {0x400, Side::kRDNS, true, 0x40},      {0x800, Side::kRDNS, true, 0x80},
    {0x1000, Side::kIP, false, 0x100},     {0x2000, Side::kIP, false, 0x200},
    {0x4000, Side::kIP, false, 0x400},     {0x8000, Side::kIP, false, 0x800},
    {0x10000, Side::kIP, false, 0x10000},  {0x20000, Side::kIP, false, 0x20000},
    {0x40000, Side::kIP, false, 0x40000},  {0x80000, Side::kIP, false, 0x80000},
    {0x100000, Side::kHELO, true, 0x10},   {0x200000, Side::kHELO, true, 0x20},
    {0x400000, Side::kHELO, true, 0x40},   {0x800000, Side::kHELO, true, 0x80},
    {0x10000000, Side::kRDNS, true, 0x1},  {0x20000000, Side::kIP, false, 0x40},
    {0x40000000, Side::kIP, false, 0x80},  {0x80000000, Side::kHELO, true, 0x1},
};

const MtadMap *FindMtad(unsigned kind) {
  for (const MtadMap &m : kMtadMap) {
    // Compares the whole value, so a mask of several bits finds no row.
    if (m.bit == kind) return &m;
  }
  return nullptr;
}

bool PairHas(PMHChDNSCtxS ctx, PDNSObjInfoS o1, PDNSObjInfoS o2, unsigned kind) {
  PMHChRltnPairS p = mhchecklib_rltn_pair_search(ctx, o1, o2);
  // Every bit of `kind` must be both checked and found: for kind 0x3 a pair with only 0x1 found
  // does not count.
  return p != nullptr && (p->mask.checked_mask & kind) == kind && (p->mask.found_mask & kind) == kind;
}

unsigned PairFound(PMHChDNSCtxS ctx, PDNSObjInfoS o1, PDNSObjInfoS o2) {
  PMHChRltnPairS p = mhchecklib_rltn_pair_search(ctx, o1, o2);
  // A pair that was never stored gives 0, the same as a stored pair with nothing found.
  return p == nullptr ? 0 : p->mask.found_mask;
}

}  // namespace

extern "C" {

unsigned mhchecklib_IPDRltn_to_DNSRltnT(MHChIPDRltnT kind, unsigned first) {
  const unsigned k = Low(kind);
  for (const Sides &s : kIPDSides) {
    if (s.kind == k) return first ? s.first : s.second;
  }
  // Reached for a combined mask as well as for an unknown bit, since the rows are compared as
  // whole values.
  return MHChDNSRltn_Null;
}

unsigned mhchecklib_IPDRltn_to_DNSRltnT_mask(MHChIPDRltnT mask, unsigned first) {
  const unsigned m = Low(mask);
  unsigned out = 0;
  for (unsigned b = 0; b < 32; ++b) {
    // The needs are merged, so kinds that share data add it once: mask 0x11 gives just A for the
    // domain side.
    if (m & (1u << b)) out |= mhchecklib_IPDRltn_to_DNSRltnT(1u << b, first);
  }
  return out;
}

unsigned mhchecklib_DDRltn_to_DNSRltnT(MHChDDRltnT kind, unsigned first) {
  unsigned a = 0, b = 0;
  if (!DDSides(Low(kind), &a, &b)) return MHChDNSRltn_Null;
  return first ? a : b;
}

unsigned mhchecklib_DDRltn_to_DNSRltnT_mask(MHChDDRltnT mask, unsigned first) {
  const unsigned m = Low(mask);
  unsigned out = 0;
  for (unsigned b = 0; b < 32; ++b) {
    // For mask 0x30 the first side needs only the object itself, while the second needs the object
    // and its PTR_A data.
    if (m & (1u << b)) out |= mhchecklib_DDRltn_to_DNSRltnT(1u << b, first);
  }
  return out;
}

// Returns the object that proves the relation, or null. For the list comparisons an exact match
// gives the object searched for, a truncated one the list member that matched, and a meeting of
// two lists the member from the domain's list.
PDNSObjInfoS mhchecklib_search_IPD_relation(PMHChDNSCtxS ctx, PDNSObjInfoS ip, PDNSObjInfoS d,
                                            MHChIPDRltnT kind) {
  if (ctx == nullptr || ip == nullptr || d == nullptr) return nullptr;
  switch (Low(kind)) {
    case 0x1: return Find(L(d, kA), ip, false);
    case 0x2: return Find(L(d, kA_MX), ip, false);
    case 0x4: return Find(L(d, kSPF), ip, false);
    case 0x10: return Find(L(d, kA), ip, true);
    case 0x20: return Find(L(d, kA_MX), ip, true);
    case 0x40: return Find(L(ip, kPTR), d, false);
    case 0x80: return Find(L(ip, kExtA), d, false);
    case 0x100: return Find(L(ip, kPTR), d, true);
    case 0x200: return Meet(L(ip, kPTR), L(d, kPTR_A), true);
    case 0x400: return Meet(L(ip, kPTR), L(d, kMX), true);
    case 0x800: return Meet(L(ip, kPTR), L(d, kPTR_A_MX), true);
    case 0x10000: return Find(L(ip, kExtA), d, true);
    case 0x20000: return Meet(L(ip, kExtA), L(d, kPTR_A), true);
    case 0x40000: return Meet(L(ip, kExtA), L(d, kMX), true);
    case 0x80000: return Meet(L(ip, kExtA), L(d, kPTR_A_MX), true);
    // From here on the cases are fixed unions of kinds, answered by one search over object
    // contexts instead of one per kind. 0x3 joins 0x1 and 0x2, the domain's A and A_MX addresses.
    case 0x3: return mhchecklib_search_in_dns_object_ctx(d, ip, MHChDNSObjCtx_D);
    // 0x101c0 is 0x40 + 0x80 + 0x100 + 0x10000, the kinds that compare the address's PTR and EXT_A
    // names with the domain itself.
    case 0x101c0: return mhchecklib_search_in_dns_object_ctx(ip, d, MHChDNSObjCtx_PTR);
    // Joins the kinds whose domain side is the name itself, A or PTR_A.
    case 0x303d1:
      return mhchecklib_search_dns_object_ctxs_overlap(ip, MHChDNSObjCtx_PTR, d, MHChDNSObjCtx_A);
    // Joins the kinds whose domain side is MX, A_MX or PTR_A_MX.
    case 0xc0c22:
      return mhchecklib_search_dns_object_ctxs_overlap(ip, MHChDNSObjCtx_PTR, d, MHChDNSObjCtx_MX);
    // The union of the two masks before it: 0x303d1 | 0xc0c22 = 0xf0ff3.
    case 0xf0ff3:
      return mhchecklib_search_dns_object_ctxs_overlap(ip, MHChDNSObjCtx_PTR, d, MHChDNSObjCtx_D);
    // Only the unions listed above are known; any other combination gives null even if one of its
    // kinds would hold.
    default: return nullptr;
  }
}

PDNSObjInfoS mhchecklib_search_DD_relation(PMHChDNSCtxS ctx, PDNSObjInfoS d1, PDNSObjInfoS d2,
                                           MHChDDRltnT kind) {
  if (ctx == nullptr || d1 == nullptr || d2 == nullptr) return nullptr;
  const unsigned k = Low(kind);
  switch (k) {
    // Objects are compared by address, so both names must come from the same object table to count
    // as the same.
    case 0x1: return d1 == d2 ? d2 : nullptr;
    // Equal tr_object pointers make two different names match in truncated form.
    case 0x10: return d1->tr_object == d2->tr_object ? d2 : nullptr;
    case 0x100000: return Meet(L(d1, kA), L(d2, kA), false);
    case 0x200000: return Meet(L(d1, kA), L(d2, kA), true);
    case 0x400000: return Meet(L(d1, kA), L(d2, kA_MX), false);
    case 0x800000: return Meet(L(d1, kA), L(d2, kA_MX), true);
    case 0x1000000: return Meet(L(d1, kA_MX), L(d2, kA), false);
    case 0x2000000: return Meet(L(d1, kA_MX), L(d2, kA), true);
    case 0x4000000: return Meet(L(d1, kA_MX), L(d2, kA_MX), false);
    case 0x8000000: return Meet(L(d1, kA_MX), L(d2, kA_MX), true);
    // 0x30 is 0x10 + 0x20. Only the context is searched here; mhchecklib_check_DD_relation adds
    // the tr_object comparison for this mask.
    case 0x30: return mhchecklib_search_in_dns_object_ctx(d2, d1, MHChDNSObjCtx_A);
    case 0xc0: return mhchecklib_search_in_dns_object_ctx(d2, d1, MHChDNSObjCtx_MX);
    case 0xf0: return mhchecklib_search_in_dns_object_ctx(d2, d1, MHChDNSObjCtx_D);
    // 0x110 is 0x10 + 0x100, the mirror of 0x30: the roles of the two domains are swapped, so the
    // search runs in the context of d1.
    case 0x110: return mhchecklib_search_in_dns_object_ctx(d1, d2, MHChDNSObjCtx_A);
    case 0x11000: return mhchecklib_search_in_dns_object_ctx(d1, d2, MHChDNSObjCtx_MX);
    case 0x11110: return mhchecklib_search_in_dns_object_ctx(d1, d2, MHChDNSObjCtx_D);
    // Covers A against A, exact and truncated (0x300000), plus the name and PTR_A on both sides
    // (0x330).
    case 0x300330:
      return mhchecklib_search_dns_object_ctxs_overlap(d1, MHChDNSObjCtx_A, d2, MHChDNSObjCtx_A);
    case 0xc00cc0:
      return mhchecklib_search_dns_object_ctxs_overlap(d1, MHChDNSObjCtx_A, d2, MHChDNSObjCtx_MX);
    case 0x3033000:
      return mhchecklib_search_dns_object_ctxs_overlap(d1, MHChDNSObjCtx_MX, d2, MHChDNSObjCtx_A);
    case 0xc0cc000:
      return mhchecklib_search_dns_object_ctxs_overlap(d1, MHChDNSObjCtx_MX, d2, MHChDNSObjCtx_MX);
    case 0xf00ff0:
      return mhchecklib_search_dns_object_ctxs_overlap(d1, MHChDNSObjCtx_A, d2, MHChDNSObjCtx_D);
    case 0xf0ff000:
      return mhchecklib_search_dns_object_ctxs_overlap(d1, MHChDNSObjCtx_MX, d2, MHChDNSObjCtx_D);
    case 0x3333330:
      return mhchecklib_search_dns_object_ctxs_overlap(d1, MHChDNSObjCtx_D, d2, MHChDNSObjCtx_A);
    case 0xcccccc0:
      return mhchecklib_search_dns_object_ctxs_overlap(d1, MHChDNSObjCtx_D, d2, MHChDNSObjCtx_MX);
    // Every domain-domain kind except 0x1, the identity test.
    case 0xffffff0:
      return mhchecklib_search_dns_object_ctxs_overlap(d1, MHChDNSObjCtx_D, d2, MHChDNSObjCtx_D);
    default: break;
  }
  unsigned a = 0, b = 0;
  // Single kinds from 0x20 to 0x80000 get here, as do masks that no case lists; DDSides rejects
  // the latter.
  if (!DDSides(k, &a, &b)) return nullptr;
  // The sixteen kinds over D itself, PTR_A, MX and PTR_A_MX, truncated.
  if (a == kObj) return Find(L(d2, b), d1, true);
  // Here the match is a member of d1's list, while the line above and the meeting below return one
  // from d2's list.
  if (b == kObj) return Find(L(d1, a), d2, true);
  return Meet(L(d1, a), L(d2, b), true);
}

// Has two sources of truth. A nonzero ext_rltn reads only the masks stored for the pair and looks
// at no records; zero evaluates the kind afresh from the records held by the objects.
unsigned mhchecklib_check_IPD_relation(PMHChDNSCtxS ctx, PDNSObjInfoS ip, PDNSObjInfoS domain,
                                       MHChIPDRltnT kind, unsigned ext_rltn) {
  if (ctx == nullptr || ip == nullptr || domain == nullptr) return 0;
  const unsigned k = Low(kind);
  if (ext_rltn) return PairHas(ctx, ip, domain, k) ? 1u : 0u;
  // These three kinds have no comparison in the search, so they can hold only through the stored
  // masks, that is with ext_rltn set.
  if (k == 0x8 || k == 0x1000 || k == 0x2000) return 0;
  return mhchecklib_search_IPD_relation(ctx, ip, domain, kind) != nullptr ? 1u : 0u;
}

unsigned mhchecklib_check_DD_relation(PMHChDNSCtxS ctx, PDNSObjInfoS d1, PDNSObjInfoS d2,
                                      MHChDDRltnT kind, unsigned ext_rltn) {
  if (ctx == nullptr || d1 == nullptr || d2 == nullptr) return 0;
  const unsigned k = Low(kind);
  if (ext_rltn) return PairHas(ctx, d1, d2, k) ? 1u : 0u;
  // The search for this mask looks only into the context of d2, so the truncated match of the
  // names themselves, kind 0x10, is tested here as well.
  if (k == 0x30) {
    return (d1->tr_object == d2->tr_object ||
            mhchecklib_search_in_dns_object_ctx(d2, d1, MHChDNSObjCtx_A) != nullptr)
               ? 1u
               : 0u;
  }
  if (k == 0x110) {
    return (d1->tr_object == d2->tr_object ||
            mhchecklib_search_in_dns_object_ctx(d1, d2, MHChDNSObjCtx_A) != nullptr)
               ? 1u
               : 0u;
  }
  return mhchecklib_search_DD_relation(ctx, d1, d2, kind) != nullptr ? 1u : 0u;
}

// Tries the evidence in turn: the address among HELO's A records, the same result stored for the
// pair, then RDNS equal to HELO, and last both sharing a tr_object. A null RDNS simply fails the
// last two, because the domain check returns 0 for a null object.
unsigned mhchecklib_is_HELO_verified(PMHChDNSCtxS ctx, PMHChMTAPrS mta) {
  if (ctx == nullptr || mta == nullptr || mta->frHELO == nullptr || mta->frIP == nullptr) return 0;
  if (mhchecklib_check_IPD_relation(ctx, mta->frIP, mta->frHELO, 0x1, 0)) return 1;
  if (mhchecklib_check_IPD_relation(ctx, mta->frIP, mta->frHELO, 0x1, 1)) return 1;
  if (mhchecklib_check_DD_relation(ctx, mta->frRDNS, mta->frHELO, 0x1, 0)) return 1;
  return mhchecklib_check_DD_relation(ctx, mta->frRDNS, mta->frHELO, 0x10, 0);
}

PDNSObjInfoS mhchecklib_search_MTAD_relation(PMHChDNSCtxS ctx, PMHChMTAPrS mta, PDNSObjInfoS domain,
                                             MHChMTADRltnT kind) {
  if (ctx == nullptr || mta == nullptr || domain == nullptr || mta->frIP == nullptr) return nullptr;
  const MtadMap *m = FindMtad(kind);
  if (m == nullptr) return nullptr;
  if (m->side == Side::kRDNS) return mhchecklib_search_DD_relation(ctx, mta->frRDNS, domain, m->sub);
  if (m->side == Side::kHELO) {
    // A HELO that fails this test proves nothing: the relation counts as absent whatever the
    // records of that name say.
    if (!mhchecklib_is_HELO_verified(ctx, mta)) return nullptr;
    return mhchecklib_search_DD_relation(ctx, mta->frHELO, domain, m->sub);
  }
  return mhchecklib_search_IPD_relation(ctx, mta->frIP, domain, m->sub);
}

// Routes the kind as the search does, but through the check functions, so ext_rltn selects stored
// or fresh results for the chosen pair. Kind 0x100000, for example, becomes domain-domain kind
// 0x10 between HELO and the domain.
unsigned mhchecklib_check_MTAD_relation(PMHChDNSCtxS ctx, PMHChMTAPrS mta, PDNSObjInfoS domain,
                                        MHChMTADRltnT kind, unsigned ext_rltn) {
  if (ctx == nullptr || mta == nullptr || domain == nullptr || mta->frIP == nullptr) return 0;
  const MtadMap *m = FindMtad(kind);
  if (m == nullptr) return 0;
  if (m->side == Side::kRDNS) {
    return mhchecklib_check_DD_relation(ctx, mta->frRDNS, domain, m->sub, ext_rltn);
  }
  if (m->side == Side::kHELO) {
    // Required with stored results too: a found bit for the HELO pair does not count until the
    // HELO itself is verified.
    if (!mhchecklib_is_HELO_verified(ctx, mta)) return 0;
    return mhchecklib_check_DD_relation(ctx, mta->frHELO, domain, m->sub, ext_rltn);
  }
  return mhchecklib_check_IPD_relation(ctx, mta->frIP, domain, m->sub, ext_rltn);
}

unsigned mhchecklib_check_IPD_relation_mask(PMHChDNSCtxS ctx, PDNSObjInfoS ip, PDNSObjInfoS domain,
                                            MHChIPDRltnT mask, unsigned ext_rltn) {
  const unsigned m = Low(mask);
  if (ctx == nullptr || ip == nullptr || domain == nullptr || m == 0) return 0;
  // One pair lookup answers all the bits; the result is always a subset of the requested mask.
  if (ext_rltn) return m & PairFound(ctx, ip, domain);
  unsigned out = 0;
  for (unsigned b = 0; b < 32; ++b) {
    // Bits are tested one at a time, so the union cases of the search are never used here and each
    // result bit stands for its own kind.
    if ((m & (1u << b)) && mhchecklib_check_IPD_relation(ctx, ip, domain, 1u << b, 0)) out |= 1u << b;
  }
  return out;
}

unsigned mhchecklib_check_DD_relation_mask(PMHChDNSCtxS ctx, PDNSObjInfoS d1, PDNSObjInfoS d2,
                                           MHChDDRltnT mask, unsigned ext_rltn) {
  const unsigned m = Low(mask);
  if (ctx == nullptr || d1 == nullptr || d2 == nullptr || m == 0) return 0;
  // The stored masks belong to the ordered pair (d1, d2), so the objects must be given in the
  // order used when they were stored.
  if (ext_rltn) return m & PairFound(ctx, d1, d2);
  unsigned out = 0;
  for (unsigned b = 0; b < 32; ++b) {
    if ((m & (1u << b)) && mhchecklib_check_DD_relation(ctx, d1, d2, 1u << b, 0)) out |= 1u << b;
  }
  return out;
}

unsigned mhchecklib_check_MTAD_relation_mask(PMHChDNSCtxS ctx, PMHChMTAPrS mta, PDNSObjInfoS domain,
                                             MHChMTADRltnT mask, unsigned ext_rltn) {
  if (ctx == nullptr || mta == nullptr || domain == nullptr || mask == 0) return 0;
  unsigned out = 0;
  for (unsigned b = 0; b < 32; ++b) {
    // There is no shortcut for stored results here, because the bits of one mask can belong to
    // three different pairs: address, RDNS or HELO with the domain. Each bit is routed on its own,
    // and unmapped bits stay 0.
    if ((mask & (1u << b)) && mhchecklib_check_MTAD_relation(ctx, mta, domain, 1u << b, ext_rltn)) {
      out |= 1u << b;
    }
  }
  return out;
}

}  // extern "C"
