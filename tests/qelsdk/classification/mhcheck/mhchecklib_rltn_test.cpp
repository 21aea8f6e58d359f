// Relation pairs and MTA-domain masks of the header-chain checker.
#include <random>

#include <gtest/gtest.h>

#include "mhchecklib.h"

namespace {

// Checks the masks that record how two objects relate. A pair is ordered and keeps two masks, the
// kinds that were checked and the kinds that were found. The first two tests work on plain
// numbers: turning a domain pair around, and splitting an MTA mask into its pair masks. The
// fixture tests then create pairs, merge caller results into them and combine the IP, HELO and
// rDNS pairs into one MTA mask, in which HELO bits depend on whether the HELO name could be
// verified.
class RltnTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mhchecklib_dns_ctx_init(&ctx_, 1), MHCheck_Ok); }
  void TearDown() override { mhchecklib_dns_ctx_release(&ctx_); }
  PDNSObjInfoS D(const char *n) { return mhchecklib_check_in_domain(&ctx_, n); }
  PDNSObjInfoS IP(const char *n) { return mhchecklib_check_in_IP(&ctx_, n); }
  MHCheckDNSContextStruct ctx_;
};

// Turning a pair around swaps the two sides of each kind, so a kind moves to the bit of its mirror
// image. Symmetric kinds keep their bit, and the last two rows show bits that are dropped.
TEST(MHChRltnMask, ReverseDomainDomainMask) {
  struct Case {
    unsigned in, out;
  } cases[] = {
      {0x20, 0x100},          // D__PTR_A becomes PTR_A__D
      {0x100, 0x20},
      {0x80, 0x10000},        // D__PTR_A_MX becomes PTR_A_MX__D
      {0x8000, 0x40000},      // MX__PTR_A_MX becomes PTR_A_MX__MX
      {0x400000, 0x1000000},  // A__A_MX becomes A_MX__A
      {0x2000000, 0x800000},
      {0x11, 0x11},
      {0x4300000, 0x4300000},  // the symmetric kinds stay
      {0x2, 0},
      {0xF0000000, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(mhchecklib_reverse_DD_mask(c.in), c.out) << std::hex << c.in;
  }
  // Seeing the facts from the other side twice gives them back (for the
  // bits that survive).
  std::mt19937 rng(3);
  // The fixed seed makes every run test the same 1000 masks.
  for (int i = 0; i < 1000; ++i) {
    // Bits 1 to 3 and the top four are masked out, because a bit that the reversal drops cannot
    // come back on the second turn.
    const unsigned m = rng() & 0x0FFFFFF1u;
    EXPECT_EQ(mhchecklib_reverse_DD_mask(mhchecklib_reverse_DD_mask(m)), m) << std::hex << m;
  }
}

// Each group of MTA bits moves to the place its pair mask uses: 0xF000 becomes 0xF00 for the IP
// pair, 0xF00 becomes 0xF0 for the rDNS pair. A HELO bit also asks for IP_HELO 0x1 and RDNS_HELO
// 0x11, since it counts only once the HELO is verified.
TEST(MHChRltnMask, SplitAndParse) {
  struct Case {
    unsigned mask;
    MHChMTADRltnSplitMaskS want;
  } cases[] = {
      {0x100000, {0, 0x10, 0, 0x1, 0x11}},
      {0x10000000, {0, 0, 0x1, 0, 0}},
      {0x80000000, {0, 0x1, 0, 0x1, 0x11}},
      {0x3F, {0x3F, 0, 0, 0, 0}},
      {0xF000, {0xF00, 0, 0, 0, 0}},
      {0xF0F00, {0xF0000, 0, 0xF0, 0, 0}},
      {0x60000000, {0xC0, 0, 0, 0, 0}},
      {0x0F0000C0, {0, 0, 0, 0, 0}},  // bits without a pair bit
      {0, {0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    const MHChMTADRltnSplitMaskS s = mhchecklib_MTAD_mask_split(c.mask);
    EXPECT_EQ(s.IP_D, c.want.IP_D) << std::hex << c.mask;
    EXPECT_EQ(s.HELO_D, c.want.HELO_D) << std::hex << c.mask;
    EXPECT_EQ(s.RDNS_D, c.want.RDNS_D) << std::hex << c.mask;
    EXPECT_EQ(s.IP_HELO, c.want.IP_HELO) << std::hex << c.mask;
    EXPECT_EQ(s.RDNS_HELO, c.want.RDNS_HELO) << std::hex << c.mask;
  }
  // 7 is a marker that no call here would write, so three untouched values still add up to 21.
  unsigned ipd = 7, helod = 7, rdnsd = 7;
  mhchecklib_MTAD_mask_parse(0, &ipd, &helod, &rdnsd);
  EXPECT_EQ(ipd + helod + rdnsd, 21u) << "a mask of 0 writes nothing";
  // 0x1 goes to the IP mask and 0x100 becomes 0x10 in the rDNS mask. The two HELO bits in
  // 0x80100000 have nowhere to go, as a null out-pointer is skipped.
  mhchecklib_MTAD_mask_parse(0x80100101, &ipd, nullptr, &rdnsd);
  EXPECT_EQ(ipd, 0x1u);
  EXPECT_EQ(helod, 7u);
  EXPECT_EQ(rdnsd, 0x10u);
}

// The names alone decide two bits when a domain pair is created: 0x1 for the same object and 0x10
// for the same registrable domain. Both are marked as checked even when not found.
TEST_F(RltnTest, NewPairsStartWithTheDryBits) {
  PDNSObjInfoS mail = D("mail.example.com"), ex = D("example.com"), other = D("example.net");
  PDNSObjInfoS ip = IP("192.0.2.7");
  EXPECT_EQ(mhchecklib_rltn_pair_search(&ctx_, mail, ex), nullptr);
  PMHChRltnPairS p = mhchecklib_rltn_pair_create(&ctx_, mail, ex);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->mask.checked_mask, 0x11u);
  EXPECT_EQ(p->mask.found_mask, 0x10u);
  // Creating an existing pair returns it, so callers need not search first.
  EXPECT_EQ(mhchecklib_rltn_pair_create(&ctx_, mail, ex), p);
  EXPECT_EQ(mhchecklib_rltn_pair_search(&ctx_, mail, ex), p);
  EXPECT_EQ(mhchecklib_rltn_pair_search(&ctx_, ex, mail), nullptr) << "pairs are ordered";
  EXPECT_EQ(mhchecklib_rltn_pair_mask(&ctx_, mail, mail).found_mask, 0x11u);
  EXPECT_EQ(mhchecklib_rltn_pair_mask(&ctx_, ex, other).found_mask, 0u)
      << "registrable parts differing only in the suffix";
  // An address and a domain have nothing to compare by name, so their pair starts with both masks
  // empty.
  const MHChRltnS ipd = mhchecklib_rltn_pair_mask(&ctx_, ip, ex);
  EXPECT_EQ(ipd.checked_mask, 0u);
  EXPECT_EQ(ipd.found_mask, 0u);
  // With one side missing, every kind counts as checked and none as found, so nothing is left to
  // ask about.
  const MHChRltnS none = mhchecklib_rltn_pair_mask(&ctx_, nullptr, ex);
  EXPECT_EQ(none.checked_mask, 0xFFFFFFFFu);
  EXPECT_EQ(none.found_mask, 0u);
}

TEST_F(RltnTest, CallerResultsMerge) {
  MHChQRes_IPD ipd{"192.0.2.7", "Example.COM", {0, 0x1}};
  ASSERT_EQ(mhchecklib_add_IPD_rltn_result_pr(&ctx_, &ipd), MHCheck_Ok);
  EXPECT_EQ(ctx_.update_rltn_q_fl, 1u);
  MHChQData_IPD q{"192.0.2.7", "example.com", 0xFFFF};
  // Both fields start at 9, so the values below can only come from the call.
  MHChIPDRltnS got{9, 9};
  ASSERT_EQ(mhchecklib_get_IPD_rltn_result_pr(&ctx_, &q, &got), 0);
  EXPECT_EQ(got.checked_mask, 0x1u) << "a found bit counts as checked";
  EXPECT_EQ(got.found_mask, 0x1u);
  // Merging adds bits: checked 0x1 and 0x30 give 0x31, and the empty found mask leaves the earlier
  // 0x1 in place.
  ipd.res_mask = {0x30, 0x0};
  ASSERT_EQ(mhchecklib_add_IPD_rltn_result_pr(&ctx_, &ipd), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_get_IPD_rltn_result_pr(&ctx_, &q, &got), 0);
  EXPECT_EQ(got.checked_mask, 0x31u);
  EXPECT_EQ(got.found_mask, 0x1u) << "found bits are never taken back";

  MHChQRes_IPD bad{"300.1.2.3", "example.com", {1, 1}};
  EXPECT_EQ(mhchecklib_add_IPD_rltn_result_pr(&ctx_, &bad), MHCheckErr_InvParam);
  // The getters return 0 on success, -1 when a text makes no object and -2 for a null argument,
  // while the add functions return an error code.
  MHChQData_IPD badq{"192.0.2.7", "com", 0};
  EXPECT_EQ(mhchecklib_get_IPD_rltn_result_pr(&ctx_, &badq, &got), -1);
  EXPECT_EQ(got.checked_mask, 0u) << "zeroed first";
  EXPECT_EQ(mhchecklib_get_IPD_rltn_result_pr(&ctx_, nullptr, &got), -2);
  EXPECT_EQ(mhchecklib_add_IPD_rltn_result_pr(nullptr, &ipd), MHCheckErr_NullPointer);

  // The names share no registrable domain, so the pair starts as checked 0x11 and found 0. Adding
  // 0x20 to both gives 0x31 and 0x20.
  MHChQRes_DD dd{"a.example.com", "b.example.org", {0x20, 0x20}};
  ASSERT_EQ(mhchecklib_add_DD_rltn_result_pr(&ctx_, &dd), MHCheck_Ok);
  MHChQData_DD fwd{"a.example.com", "b.example.org", 0}, back{"b.example.org", "a.example.com", 0};
  MHChDDRltnS r;
  ASSERT_EQ(mhchecklib_get_DD_rltn_result_pr(&ctx_, &fwd, &r), 0);
  EXPECT_EQ(r.checked_mask, 0x31u);
  EXPECT_EQ(r.found_mask, 0x20u);
  // One added result serves both directions: seen from the other side 0x20 becomes 0x100, and the
  // checked name bits 0x11 stay where they are.
  ASSERT_EQ(mhchecklib_get_DD_rltn_result_pr(&ctx_, &back, &r), 0);
  EXPECT_EQ(r.checked_mask, 0x111u) << "the reverse pair sees PTR_A__D";
  EXPECT_EQ(r.found_mask, 0x100u);
}

// HELO bits of the MTA mask have three states. A verified HELO passes on its checked and found
// bits, a failed one only the checked bits, and an undecided one nothing. The test goes through
// failed, undecided and verified in turn.
TEST_F(RltnTest, MtaDomainMaskAndHeloVerification) {
  PDNSObjInfoS dom = D("example.com");
  MHChMTAPrS only_rdns{};
  only_rdns.frRDNS = D("mail.example.com");
  MHChMTADRltnSplitS det;
  MHChMTADRltnS m = mhchecklib_MTAD_rltn_mask(&ctx_, &only_rdns, dom, &det);
  // Without IP and HELO every IP and HELO bit counts as checked and none as
  // found (the HELO verification failed); the rDNS bits come from the pair.
  EXPECT_EQ(det.IP_D.checked_mask, 0xFFFFFFFFu);
  EXPECT_EQ(det.HELO_D.checked_mask, 0xFFFFFFFFu);
  EXPECT_EQ(det.RDNS_D.checked_mask, 0x11u);
  EXPECT_EQ(det.RDNS_D.found_mask, 0x10u);
  // The first three terms are all IP and HELO bits. The last is the rDNS pair's checked 0x11 moved
  // to its place, 0x1 to 0x10000000 and 0x10 to 0x100.
  EXPECT_EQ(m.checked_mask, 0x80F0F03Fu | 0x60000000u | 0xF0000u | 0x10000100u);
  EXPECT_EQ(m.found_mask, 0x100u) << "RDNS__D";

  MHChMTAPrS mta{};
  mta.frIP = IP("192.0.2.7");
  mta.frHELO = D("helo.example.org");
  // IP_HELO {0x1, 0}, RDNS_HELO absent -> {0xFFFFFFFF, 0}: the HELO fails.
  MHChQRes_MTAD r{"192.0.2.7", "helo.example.org", nullptr, "example.com", {}};
  // The HELO was compared with the IP and did not match, although the HELO name itself matches the
  // domain in the next line.
  r.res_mask.IP_HELO = {0x1, 0x0};
  r.res_mask.HELO_D = {0x11, 0x11};
  ASSERT_EQ(mhchecklib_add_MTAD_rltn_result_pr(&ctx_, &r), MHCheck_Ok);
  m = mhchecklib_MTAD_rltn_mask(&ctx_, &mta, dom, nullptr);
  // 0x80F00000 selects the HELO bits. The pair's 0x11 appears as 0x80100000, and its found bits
  // are held back because the HELO failed.
  EXPECT_EQ(m.checked_mask & 0x80F00000u, 0x80100000u) << "failed: checked HELO bits only";
  EXPECT_EQ(m.found_mask & 0x80F00000u, 0u);

  // With an rDNS name that is not yet compared to the HELO name the
  // verification is undecided: no HELO bit at all.
  mta.frRDNS = D("rdns.example.net");
  PMHChRltnPairS rh = mhchecklib_rltn_pair_create(&ctx_, mta.frRDNS, mta.frHELO);
  ASSERT_NE(rh, nullptr);
  // Creating the pair already filled in the name bits, so they are cleared by hand to get a pair
  // that nobody has compared.
  rh->mask = {0x0, 0x0};
  m = mhchecklib_MTAD_rltn_mask(&ctx_, &mta, dom, nullptr);
  EXPECT_EQ(m.checked_mask & 0x80F00000u, 0u);

  // A match with the IP is enough: the HELO counts as verified although the rDNS pair is still
  // undecided.
  r.res_mask.IP_HELO = {0x1, 0x1};
  ASSERT_EQ(mhchecklib_add_MTAD_rltn_result_pr(&ctx_, &r), MHCheck_Ok);
  m = mhchecklib_MTAD_rltn_mask(&ctx_, &mta, dom, &det);
  EXPECT_EQ(m.checked_mask & 0x80F00000u, 0x80100000u) << "verified";
  EXPECT_EQ(m.found_mask & 0x80F00000u, 0x80100000u);
  EXPECT_EQ(det.IP_HELO.found_mask, 0x1u);

  // The same MTA given as texts leads to the same stored pairs, so both ways must produce equal
  // masks.
  MHChQData_MTAD q{"192.0.2.7", "helo.example.org", "rdns.example.net", "example.com", 0, {}};
  MHChMTADRltnS via;
  ASSERT_EQ(mhchecklib_get_MTAD_rltn_result_pr(&ctx_, &q, &via, nullptr), 0);
  EXPECT_EQ(via.checked_mask, m.checked_mask);
  EXPECT_EQ(via.found_mask, m.found_mask);
  // "com" makes no object, and with IP and HELO absent no sender side is left to evaluate.
  MHChQData_MTAD none{nullptr, nullptr, "com", "example.com", 0, {}};
  EXPECT_EQ(mhchecklib_get_MTAD_rltn_result_pr(&ctx_, &none, &via, nullptr), -1);
  MHChQRes_MTAD nothing{nullptr, nullptr, nullptr, "example.com", {}};
  EXPECT_EQ(mhchecklib_add_MTAD_rltn_result_pr(&ctx_, &nothing), MHCheckErr_InvParam);
  // A missing MTA reads as nothing checked, unlike a missing object in a pair, where everything
  // counts as checked.
  EXPECT_EQ(mhchecklib_MTAD_rltn_mask(&ctx_, nullptr, dom, nullptr).checked_mask, 0u);
}

}  // namespace
