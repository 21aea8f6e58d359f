// Relation pairs of the header-chain checker's DNS context and the split
// and composition of MTA-domain masks (see mhchecklib_rltn.h).
#include <cstdlib>

#include "mhchecklib_internal.h"
#include "qelsdk_base.h"

namespace {

// Pair masks read for a missing object: everything evaluated, nothing
// holding.
constexpr MHChRltnS kNoPair = {0xFFFFFFFFu, 0};

// IP-domain bit that verifies the HELO name (the IP is an A address of it)
// and the domain-domain bits of the reverse-DNS name that do (the same name,
// the same registrable part).
constexpr unsigned kHeloIpVerify = 0x1;
constexpr unsigned kHeloRdnsVerify = 0x11;

// The IP-HELO and rDNS-HELO pairs have no part here, because no MTA-domain bit is stored in them.
// They only decide whether the HELO bits count.
enum SplitPart { kIP_D, kHELO_D, kRDNS_D };

// One row ties one MTA-domain bit to one bit of one pair mask. The table is read in both
// directions, by mhchecklib_MTAD_mask_split from left to right and by Compose from right to left,
// so a changed row changes both.
struct MtadBit {
  unsigned mtad_bit;
  SplitPart part;
  // Pair bits are numbered separately for IP-domain and domain-domain masks, so the same value
  // under another part is another relation. 0x10 is MTA-domain bit 0x10 under kIP_D, but 0x100
  // under kRDNS_D and 0x100000 under kHELO_D.
  unsigned pair_bit;
};

// Every MTA-domain bit that has a pair bit.
constexpr MtadBit kMtadBits[] = {
    {0x1, kIP_D, 0x1},           {0x2, kIP_D, 0x2},           {0x4, kIP_D, 0x4},
    {0x8, kIP_D, 0x8},           {0x10, kIP_D, 0x10},         {0x20, kIP_D, 0x20},
    {0x100, kRDNS_D, 0x10},      {0x200, kRDNS_D, 0x20},      {0x400, kRDNS_D, 0x40},
    {0x800, kRDNS_D, 0x80},      {0x1000, kIP_D, 0x100},      {0x2000, kIP_D, 0x200},
    {0x4000, kIP_D, 0x400},      {0x8000, kIP_D, 0x800},      {0x10000, kIP_D, 0x10000},
    {0x20000, kIP_D, 0x20000},   {0x40000, kIP_D, 0x40000},   {0x80000, kIP_D, 0x80000},
    {0x100000, kHELO_D, 0x10},   {0x200000, kHELO_D, 0x20},   {0x400000, kHELO_D, 0x40},
    {0x800000, kHELO_D, 0x80},   {0x10000000, kRDNS_D, 0x1},  {0x20000000, kIP_D, 0x40},
    {0x40000000, kIP_D, 0x80},   {0x80000000, kHELO_D, 0x1},
};

// MTA-domain bits composed from one pair mask of `part`.
unsigned Compose(SplitPart part, unsigned pair_mask) {
  // Pair bits without a row for `part` are dropped. Compose(kRDNS_D, 0x111) gives 0x10000100: 0x1
  // becomes 0x10000000, 0x10 becomes 0x100, and 0x100 has no row.
  unsigned out = 0;
  for (const MtadBit &b : kMtadBits) {
    if (b.part == part && (pair_mask & b.pair_bit) != 0) out |= b.mtad_bit;
  }
  return out;
}

// Merges a result into a pair: found bits join, and every found bit also
// counts as checked.
void Merge(PMHChRltnPairS pair, const MHChRltnS &res) {
  // The found bits must be joined first, because the next line reads them back from the pair. A
  // result {0, 0x10} merged into an empty pair leaves {0x10, 0x10}. Bits are only added here, so a
  // later result cannot withdraw an earlier one.
  pair->mask.found_mask |= res.found_mask;
  pair->mask.checked_mask |= res.checked_mask | pair->mask.found_mask;
}

// Creates the pair if it does not exist yet. Whatever the reason for a null pair, the caller sees
// MHCheckErr_NoMemory, so objects must be checked for null beforehand.
MHChErrT MergeInto(PMHChDNSCtxS ctx, PDNSObjInfoS o1, PDNSObjInfoS o2, const MHChRltnS &res) {
  PMHChRltnPairS pair = mhchecklib_rltn_pair_create(ctx, o1, o2);
  if (pair == nullptr) return MHCheckErr_NoMemory;
  Merge(pair, res);
  return MHCheck_Ok;
}

// A domain-domain result into (d1, d2) and, seen from the other side, into
// (d2, d1).
MHChErrT MergeDD(PMHChDNSCtxS ctx, PDNSObjInfoS d1, PDNSObjInfoS d2, const MHChRltnS &res) {
  // A failure here skips the reversed merge. A failure of the second merge leaves the first one in
  // place.
  MHChErrT r = MergeInto(ctx, d1, d2, res);
  if (r != MHCheck_Ok) return r;
  // Both masks are turned round the same way. A found bit 0x20 of (d1, d2) is stored as 0x100 of
  // (d2, d1).
  const MHChRltnS rev = {mhchecklib_reverse_DD_mask(res.checked_mask),
                         mhchecklib_reverse_DD_mask(res.found_mask)};
  return MergeInto(ctx, d2, d1, rev);
}

// An MTA may lack its IP, HELO or reverse-DNS name. Its pair then reads as fully checked with
// nothing found, so a missing object cannot keep a composed result open.
MHChRltnS PairMaskOrNone(PMHChDNSCtxS ctx, PDNSObjInfoS o1, PDNSObjInfoS o2) {
  if (o1 == nullptr || o2 == nullptr) return kNoPair;
  return mhchecklib_rltn_pair_mask(ctx, o1, o2);
}

}  // namespace

extern "C" {

// The probe carries just the two object pointers, in the order given, so (a, b) and (b, a) are
// looked up separately. The result points at the stored pair itself, and writes through it, as in
// Merge, change the context.
PMHChRltnPairS mhchecklib_rltn_pair_search(PMHChDNSCtxS ctx, PDNSObjInfoS object1,
                                           PDNSObjInfoS object2) {
  if (ctx == nullptr || object1 == nullptr || object2 == nullptr || ctx->hash_rltn_pairs == nullptr) {
    return nullptr;
  }
  MHCheckRelationPairStruct probe{};
  probe.object1 = object1;
  probe.object2 = object2;
  return static_cast<PMHChRltnPairS>(qelsdk_hashtable_search(ctx->hash_rltn_pairs, &probe));
}

PMHChRltnPairS mhchecklib_rltn_pair_create(PMHChDNSCtxS ctx, PDNSObjInfoS object1,
                                           PDNSObjInfoS object2) {
  PMHChRltnPairS pair = mhchecklib_rltn_pair_search(ctx, object1, object2);
  // One exit for two cases: the pair exists, or an argument is missing and the search has already
  // returned null. Neither reaches the error log below.
  if (pair != nullptr || ctx == nullptr || object1 == nullptr || object2 == nullptr ||
      ctx->hash_rltn_pairs == nullptr) {
    return pair;
  }
  // Zeroed memory means nothing checked and nothing found, which is the starting state of a pair
  // that involves an IP.
  pair = static_cast<PMHChRltnPairS>(std::calloc(1, sizeof *pair));
  if (pair != nullptr) {
    pair->object1 = object1;
    pair->object2 = object2;
    if (object1->object.type == MHChDNSObj_Domain && object2->object.type == MHChDNSObj_Domain) {
      // The dry bits need no DNS data: identity, and the same registrable
      // part (objects are interned, so truncated objects compare by
      // identity too).
      pair->mask.checked_mask = MHCH_DDRLTN_DRY;
      if (object1 == object2) pair->mask.found_mask |= MHCH_DDRLTN_THESAME;
      // Two names without a truncated object must not count as sharing one, hence the null test. A
      // domain paired with itself starts with found 0x11 if it has a truncated object and 0x1 if
      // not; both bits are checked either way.
      if (object1->tr_object != nullptr && object1->tr_object == object2->tr_object) {
        pair->mask.found_mask |= MHCH_DDRLTN_D__D;
      }
    }
    // Zero means that the table did not take the pair, so it is still ours to free. After a
    // successful insert it belongs to the table.
    if (qelsdk_hashtable_insert(ctx->hash_rltn_pairs, pair) == 0) {
      std::free(pair);
      pair = nullptr;
    }
  }
  if (pair == nullptr) {
    QELSDK_ERROR(mhch::kDnsSource, "mhchecklib_rltn_pair_create", __LINE__, 0, MHCheckErr_Fail,
                 "Error: failed to create MHChRltnPairS in 'mhchecklib_rltn_pair_create' - no "
                 "memory");
  }
  return pair;
}

// Returns a copy of the masks. Reading has a side effect: a pair not seen before is created and
// stays in the context.
MHChRltnS mhchecklib_rltn_pair_mask(PMHChDNSCtxS ctx, PDNSObjInfoS object1, PDNSObjInfoS object2) {
  PMHChRltnPairS pair = mhchecklib_rltn_pair_create(ctx, object1, object2);
  return pair == nullptr ? kNoPair : pair->mask;
}

// Over the domain-domain bits (0xFFFFFF1) reversing twice gives the original mask. Bits outside
// them are dropped, so 0xFFFFFFFF comes back as 0x0FFFFFF1.
unsigned mhchecklib_reverse_DD_mask(unsigned dd_mask) {
  // Kept: the same object, the same registrable part and the symmetric
  // A-A and A_MX-A_MX kinds.
  unsigned out = dd_mask & (0x1u | 0x100000u | 0x200000u | 0x4000000u | 0x8000000u);
  // Bit 0x10 << (4 * row + column) over the data (D, PTR_A, MX, PTR_A_MX)
  // of the first domain (row) and the second (column): transposed.
  for (unsigned row = 0; row < 4; ++row) {
    for (unsigned col = 0; col < 4; ++col) {
      // Bits with equal row and column (0x10, 0x200, 0x4000, 0x80000) map to themselves. 0x400 is
      // row 1, column 2 and becomes row 2, column 1, which is 0x2000.
      if ((dd_mask & (0x10u << (4 * row + col))) != 0) out |= 0x10u << (4 * col + row);
    }
  }
  // A against A_MX and A_MX against A swap sides.
  if (dd_mask & 0x400000u) out |= 0x1000000u;
  if (dd_mask & 0x1000000u) out |= 0x400000u;
  if (dd_mask & 0x800000u) out |= 0x2000000u;
  if (dd_mask & 0x2000000u) out |= 0x800000u;
  return out;
}

MHChMTADRltnSplitMaskS mhchecklib_MTAD_mask_split(unsigned mtad_mask) {
  MHChMTADRltnSplitMaskS s = {0, 0, 0, 0, 0};
  for (const MtadBit &b : kMtadBits) {
    // Bits without a table row match nothing and are ignored. For 0x80000100 the loop gives HELO_D
    // = 0x1 and RDNS_D = 0x10, and the HELO step below adds IP_HELO = 0x1 and RDNS_HELO = 0x11.
    if ((mtad_mask & b.mtad_bit) == 0) continue;
    switch (b.part) {
      case kIP_D: s.IP_D |= b.pair_bit; break;
      case kHELO_D: s.HELO_D |= b.pair_bit; break;
      case kRDNS_D: s.RDNS_D |= b.pair_bit; break;
    }
  }
  // mhchecklib_MTAD_rltn_mask counts HELO bits only after judging the HELO name, so a request for
  // one also needs the pairs that verify it.
  if ((mtad_mask & MHCH_MTADRLTN_HELO_BITS) != 0) {
    s.IP_HELO = kHeloIpVerify;
    s.RDNS_HELO = kHeloRdnsVerify;
  }
  return s;
}

void mhchecklib_MTAD_mask_parse(unsigned mtad_mask, unsigned *IPD_mask, unsigned *HELOD_mask,
                                unsigned *RDNSD_mask) {
  // The outputs keep their old values here, so the caller has to initialise them. With a nonzero
  // mask, a part that has no bits is written as 0.
  if (mtad_mask == 0) return;
  const MHChMTADRltnSplitMaskS s = mhchecklib_MTAD_mask_split(mtad_mask);
  if (IPD_mask != nullptr) *IPD_mask = s.IP_D;
  if (HELOD_mask != nullptr) *HELOD_mask = s.HELO_D;
  if (RDNSD_mask != nullptr) *RDNSD_mask = s.RDNS_D;
}

MHChMTADRltnS mhchecklib_MTAD_rltn_mask(PMHChDNSCtxS ctx, PMHChMTAPrS mta, PDNSObjInfoS domain,
                                        PMHChMTADRltnSplitS details) {
  MHChMTADRltnS out = {0, 0};
  if (ctx == nullptr || mta == nullptr || domain == nullptr) return out;
  MHChMTADRltnSplitS s;
  // Each read may create its pair. Objects the MTA lacks give kNoPair instead.
  s.IP_D = PairMaskOrNone(ctx, mta->frIP, domain);
  s.HELO_D = PairMaskOrNone(ctx, mta->frHELO, domain);
  s.RDNS_D = PairMaskOrNone(ctx, mta->frRDNS, domain);
  s.IP_HELO = PairMaskOrNone(ctx, mta->frIP, mta->frHELO);
  s.RDNS_HELO = PairMaskOrNone(ctx, mta->frRDNS, mta->frHELO);
  out.checked_mask = Compose(kIP_D, s.IP_D.checked_mask) | Compose(kRDNS_D, s.RDNS_D.checked_mask);
  out.found_mask = Compose(kIP_D, s.IP_D.found_mask) | Compose(kRDNS_D, s.RDNS_D.found_mask);
  // One found bit is enough to verify the HELO name.
  const bool verified = (s.IP_HELO.found_mask & kHeloIpVerify) != 0 ||
                        (s.RDNS_HELO.found_mask & kHeloRdnsVerify) != 0;
  // Failure needs all the evidence in: the IP bit and both name bits checked, none found. An MTA
  // without IP and reverse-DNS name fails at once, since kNoPair has every bit checked. If neither
  // case applies, the HELO bits stay unchecked and the question remains open.
  const bool failed = !verified && (s.IP_HELO.checked_mask & kHeloIpVerify) != 0 &&
                      (s.RDNS_HELO.checked_mask & kHeloRdnsVerify) == kHeloRdnsVerify;
  if (verified) {
    out.checked_mask |= Compose(kHELO_D, s.HELO_D.checked_mask);
    out.found_mask |= Compose(kHELO_D, s.HELO_D.found_mask);
  } else if (failed) {
    // The bits count as answered but what was found is withheld, because an unconfirmed HELO name
    // says nothing about the domain. With no HELO object this adds all of 0x80F00000.
    out.checked_mask |= Compose(kHELO_D, s.HELO_D.checked_mask);
  }
  // The raw pair masks go out, including HELO-domain bits that the composed result held back.
  if (details != nullptr) *details = s;
  return out;
}

MHChErrT mhchecklib_add_IPD_rltn_result_pr(PMHChDNSCtxS ctx, const MHChQRes_IPD *res) {
  if (ctx == nullptr || res == nullptr) return MHCheckErr_NullPointer;
  PDNSObjInfoS ip = res->IP == nullptr ? nullptr : mhchecklib_check_in_IP(ctx, res->IP);
  PDNSObjInfoS d = res->domain == nullptr ? nullptr : mhchecklib_check_in_domain(ctx, res->domain);
  if (ip == nullptr || d == nullptr) return MHCheckErr_InvParam;
  const MHChErrT r = MergeInto(ctx, ip, d, res->res_mask);
  // Raised even when the merge failed; the early returns above leave it as it was.
  ctx->update_rltn_q_fl = 1;
  return r;
}

MHChErrT mhchecklib_add_DD_rltn_result_pr(PMHChDNSCtxS ctx, const MHChQRes_DD *res) {
  if (ctx == nullptr || res == nullptr) return MHCheckErr_NullPointer;
  PDNSObjInfoS d1 = res->domain1 == nullptr ? nullptr : mhchecklib_check_in_domain(ctx, res->domain1);
  PDNSObjInfoS d2 = res->domain2 == nullptr ? nullptr : mhchecklib_check_in_domain(ctx, res->domain2);
  if (d1 == nullptr || d2 == nullptr) return MHCheckErr_InvParam;
  const MHChErrT r = MergeDD(ctx, d1, d2, res->res_mask);
  // Set regardless of `r`, since the first direction may be merged even if the second failed.
  ctx->update_rltn_q_fl = 1;
  return r;
}

MHChErrT mhchecklib_add_MTAD_rltn_result_info(PMHChDNSCtxS ctx, PMHChMTAPrS mta,
                                              PDNSObjInfoS domain, const MHChMTADRltnSplitS *res) {
  if (ctx == nullptr || mta == nullptr || domain == nullptr || res == nullptr) {
    return MHCheckErr_NullPointer;
  }
  MHChErrT r = MHCheck_Ok;
  // Every merge is attempted even after a failure, and the first error is the one returned.
  auto keep = [&r](MHChErrT e) {
    if (r == MHCheck_Ok) r = e;
  };
  // IP pairs are stored in one direction, with the IP first. The HELO and reverse-DNS names are
  // domains, so their results go through MergeDD and land in both.
  if (mta->frIP != nullptr) keep(MergeInto(ctx, mta->frIP, domain, res->IP_D));
  if (mta->frIP != nullptr && mta->frHELO != nullptr) {
    keep(MergeInto(ctx, mta->frIP, mta->frHELO, res->IP_HELO));
  }
  if (mta->frHELO != nullptr) keep(MergeDD(ctx, mta->frHELO, domain, res->HELO_D));
  if (mta->frRDNS != nullptr) keep(MergeDD(ctx, mta->frRDNS, domain, res->RDNS_D));
  if (mta->frRDNS != nullptr && mta->frHELO != nullptr) {
    keep(MergeDD(ctx, mta->frRDNS, mta->frHELO, res->RDNS_HELO));
  }
  ctx->update_rltn_q_fl = 1;
  return r;
}

MHChErrT mhchecklib_add_MTAD_rltn_result_pr(PMHChDNSCtxS ctx, const MHChQRes_MTAD *res) {
  if (ctx == nullptr || res == nullptr) return MHCheckErr_NullPointer;
  // mhchecklib_check_in_qdata takes query data, not a result record, so the texts are passed on in
  // that form. The pointers are borrowed from `res`.
  MHChQData_MTAD q{};
  q.frIP = res->frIP;
  q.frHELO = res->frHELO;
  q.frRDNS = res->frRDNS;
  q.domain = res->domain;
  MHChMTAPrS mta{};
  PDNSObjInfoS domain = nullptr;
  mhchecklib_check_in_qdata(ctx, MHChQ_MTAD, &q, nullptr, &domain, &mta, nullptr);
  // One MTA object is enough; the merge skips pairs whose other object is missing.
  if (domain == nullptr || (mta.frIP == nullptr && mta.frHELO == nullptr && mta.frRDNS == nullptr)) {
    return MHCheckErr_InvParam;
  }
  return mhchecklib_add_MTAD_rltn_result_info(ctx, &mta, domain, &res->res_mask);
}

int mhchecklib_get_IPD_rltn_result_pr(PMHChDNSCtxS ctx, const MHChQData_IPD *data,
                                      PMHChIPDRltnS out) {
  if (ctx == nullptr || data == nullptr || out == nullptr) return -2;
  *out = MHChRltnS{0, 0};
  PDNSObjInfoS ip = data->IP == nullptr ? nullptr : mhchecklib_check_in_IP(ctx, data->IP);
  PDNSObjInfoS d = data->domain == nullptr ? nullptr : mhchecklib_check_in_domain(ctx, data->domain);
  // `out` was zeroed before this, so a failed call leaves {0, 0}. The same masks with return value
  // 0 mean a pair that nothing has checked yet.
  if (ip == nullptr || d == nullptr) return -1;
  *out = mhchecklib_rltn_pair_mask(ctx, ip, d);
  return 0;
}

int mhchecklib_get_DD_rltn_result_pr(PMHChDNSCtxS ctx, const MHChQData_DD *data, PMHChDDRltnS out) {
  if (ctx == nullptr || data == nullptr || out == nullptr) return -2;
  *out = MHChRltnS{0, 0};
  PDNSObjInfoS d1 = data->domain1 == nullptr ? nullptr : mhchecklib_check_in_domain(ctx, data->domain1);
  PDNSObjInfoS d2 = data->domain2 == nullptr ? nullptr : mhchecklib_check_in_domain(ctx, data->domain2);
  // Unlike an IP pair, a new pair of domains already reads with 0x11 checked, from
  // mhchecklib_rltn_pair_create.
  if (d1 == nullptr || d2 == nullptr) return -1;
  *out = mhchecklib_rltn_pair_mask(ctx, d1, d2);
  return 0;
}

int mhchecklib_get_MTAD_rltn_result_pr(PMHChDNSCtxS ctx, const MHChQData_MTAD *data,
                                       PMHChMTADRltnS out, PMHChMTADRltnSplitS details) {
  if (ctx == nullptr || data == nullptr || out == nullptr) return -2;
  *out = MHChRltnS{0, 0};
  // Cleared before the objects are made, so a return of -1 leaves no stale details behind.
  if (details != nullptr) *details = MHChMTADRltnSplitS{};
  MHChMTAPrS mta{};
  PDNSObjInfoS domain = nullptr;
  mhchecklib_check_in_qdata(ctx, MHChQ_MTAD, data, nullptr, &domain, &mta, nullptr);
  if (domain == nullptr || (mta.frIP == nullptr && mta.frHELO == nullptr && mta.frRDNS == nullptr)) {
    return -1;
  }
  *out = mhchecklib_MTAD_rltn_mask(ctx, &mta, domain, details);
  return 0;
}

}  // extern "C"
