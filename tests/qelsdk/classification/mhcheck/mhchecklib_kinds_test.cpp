// Relation kinds of the header check: the data each side needs and the
// evaluation of single kinds and masks over stored answers.
#include <gtest/gtest.h>

#include "mhchecklib.h"

namespace {

// Checks the two halves of a relation kind: which stored data each side needs, and whether the
// data at hand make the kind hold. The first table needs no context; its last argument picks the
// side, 1 for the IP or first domain and 0 for the other. The later tests store records or caller
// results in a context and then evaluate kinds over them, where a last argument of 0 reads the
// stored answers and 1 reads the results callers supplied. Single-kind checks give 0 or 1, while
// mask checks give the requested bits that hold.
TEST(MHChKinds, SideDataOfKinds) {
  struct Case {
    const char *name;
    unsigned got, want;
  } cases[] = {
      {"PTR__PTR_A_MX ip side", mhchecklib_IPDRltn_to_DNSRltnT(IPDRltn_PTR__PTR_A_MX, 1), MHChDNSRltn_PTR},
      {"PTR__PTR_A_MX domain side", mhchecklib_IPDRltn_to_DNSRltnT(IPDRltn_PTR__PTR_A_MX, 0),
       MHChDNSRltn_PTR_A_MX},
      {"IP__SPF", mhchecklib_IPDRltn_to_DNSRltnT(IPDRltn_IP__SPF, 0), MHChDNSRltn_SPF},
      {"EXT_A__D", mhchecklib_IPDRltn_to_DNSRltnT(IPDRltn_EXT_A__D, 1), MHChDNSRltn_Ext_A},
      {"composite", mhchecklib_IPDRltn_to_DNSRltnT(IPDRltn_D_A, 1), 0},
      {"DD dry mask", mhchecklib_DDRltn_to_DNSRltnT_mask(DDRltn_Dry, 1), MHChDNSRltn_Object},
      {"DD dry mask, second", mhchecklib_DDRltn_to_DNSRltnT_mask(DDRltn_Dry, 0), MHChDNSRltn_Object},
      {"MX__PTR_A", mhchecklib_DDRltn_to_DNSRltnT(DDRltn_MX__PTR_A, 1), MHChDNSRltn_MX},
      {"MX__PTR_A second", mhchecklib_DDRltn_to_DNSRltnT(DDRltn_MX__PTR_A, 0), MHChDNSRltn_PTR_A},
      {"A_MX__A", mhchecklib_DDRltn_to_DNSRltnT(DDRltn_Z24_A_MX__Z24_A, 1), MHChDNSRltn_A_MX},
      {"IP mask", mhchecklib_IPDRltn_to_DNSRltnT_mask(IPDRltn_D_A_ctx, 0),
       MHChDNSRltn_A | MHChDNSRltn_PTR_A},
  };
  // The row's name goes into the message because all rows fail on the same source line.
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name << std::hex << ": got " << c.got;
}

// D and IP return the existing object for a known text, so a test can name an object again and
// still mean the same one. One client slot is enough, as no client subscribes here.
class KindEval : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mhchecklib_dns_ctx_init(&ctx_, 1), MHCheck_Ok); }
  void TearDown() override { mhchecklib_dns_ctx_release(&ctx_); }
  PDNSObjInfoS D(const char *n) { return mhchecklib_check_in_domain(&ctx_, n); }
  PDNSObjInfoS IP(const char *n) { return mhchecklib_check_in_IP(&ctx_, n); }
  // The owner is the object asked about and the data object is the answer. For a PTR record the
  // owner is therefore the IP object.
  void RR(PDNSObjInfoS owner, PDNSObjInfoS data, DNSRRT t) { mhchecklib_create_RR(&ctx_, owner, data, t); }
  MHCheckDNSContextStruct ctx_;
};

TEST_F(KindEval, SingleKindsOverStoredAnswers) {
  PDNSObjInfoS com = D("example.com"), mx = D("mx.example.net"), ip = IP("192.0.2.10");
  RR(com, IP("192.0.2.20"), DNSRR_A);
  RR(com, mx, DNSRR_MX);
  RR(mx, IP("198.51.100.1"), DNSRR_A);
  RR(ip, D("host.example.com"), DNSRR_PTR);
  // The checks run while this table is being initialised, so every record has to be stored above
  // it.
  struct Case {
    const char *name;
    unsigned got, want;
  } cases[] = {
      {"same /24 holds truncated", mhchecklib_check_IPD_relation(&ctx_, ip, com, IPDRltn_Z24__A, 0), 1},
      {"but not exactly", mhchecklib_check_IPD_relation(&ctx_, ip, com, IPDRltn_IP__A, 0), 0},
      {"PTR name under the domain", mhchecklib_check_IPD_relation(&ctx_, ip, com, IPDRltn_PTR__D, 0), 1},
      {"PTR name is not the domain", mhchecklib_check_IPD_relation(&ctx_, ip, com, IPDRltn_PTR__TheSame, 0), 0},
      {"known only from callers", mhchecklib_check_IPD_relation(&ctx_, ip, com, IPDRltn_IP__Known, 0), 0},
      {"composite is no kind", mhchecklib_check_DD_relation(&ctx_, com, mx, DDRltn_All_Resolve, 0), 0},
      // The MX host is an MX of the domain, and its address is the
      // domain's MX address (exactly and by /24).
      {"composite as a mask", mhchecklib_check_DD_relation_mask(&ctx_, mx, com, DDRltn_All_Resolve, 0),
       static_cast<unsigned>(DDRltn_D__MX | DDRltn_A__A_MX | DDRltn_Z24_A__Z24_A_MX)},
      {"same object", mhchecklib_check_DD_relation(&ctx_, com, com, DDRltn_TheSame, 0), 1},
      {"hosts of one domain", mhchecklib_check_DD_relation(&ctx_, D("a.example.com"), D("b.example.com"), DDRltn_D__D, 0), 1},
      {"other public suffix", mhchecklib_check_DD_relation(&ctx_, com, D("example.net"), DDRltn_D__D, 0), 0},
      {"caller mode without pair", mhchecklib_check_DD_relation(&ctx_, com, com, DDRltn_TheSame, 1), 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The search returns the object that meets the relation instead of a yes or no; for the
  // same-object kind that is the object itself.
  EXPECT_EQ(mhchecklib_search_DD_relation(&ctx_, com, com, DDRltn_TheSame), com);
}

TEST_F(KindEval, CallerResultsAndMtaSides) {
  PDNSObjInfoS com = D("example.com"), ip = IP("192.0.2.10");
  // The first result says that 0x1 was checked and not found. The second reports only a found 0x2,
  // which counts as checked too, so the pair ends with both bits checked.
  MHChQRes_IPD r{"192.0.2.10", "example.com", {0x1, 0x0}};
  ASSERT_EQ(mhchecklib_add_IPD_rltn_result_pr(&ctx_, &r), MHCheck_Ok);
  MHChQRes_IPD r2{"192.0.2.10", "example.com", {0x0, 0x2}};
  ASSERT_EQ(mhchecklib_add_IPD_rltn_result_pr(&ctx_, &r2), MHCheck_Ok);
  // Checked 0x3, found 0x2: a single kind needs both masks, the mask test
  // reads found alone.
  EXPECT_EQ(mhchecklib_check_IPD_relation(&ctx_, ip, com, IPDRltn_IP__A_MX, 1), 1u);
  // This kind was checked but not found, which gives the same 0 as a kind that was never checked.
  EXPECT_EQ(mhchecklib_check_IPD_relation(&ctx_, ip, com, IPDRltn_IP__A, 1), 0u);
  // 0xF asks for four bits and only the found one comes back.
  EXPECT_EQ(mhchecklib_check_IPD_relation_mask(&ctx_, ip, com, 0xF, 1), 0x2u);
  // An MTA without IP relates to nothing, whatever its names.
  MHChMTAPrS mta{};
  // Both names are the very domain asked about, the strongest match there is, and the missing IP
  // still makes every answer 0.
  mta.frHELO = com;
  mta.frRDNS = com;
  EXPECT_EQ(mhchecklib_check_MTAD_relation_mask(&ctx_, &mta, com, 0xFFFFFFFFu, 0), 0u);
  EXPECT_EQ(mhchecklib_is_HELO_verified(&ctx_, &mta), 0u);
  // With its IP the rDNS kinds count, and the HELO is verified by being the
  // rDNS name.
  mta.frIP = ip;
  EXPECT_EQ(mhchecklib_is_HELO_verified(&ctx_, &mta), 1u);
  // HELO bits can show up here because the HELO was verified by the rDNS name. The answer stays
  // within the requested kinds.
  EXPECT_EQ(mhchecklib_check_MTAD_relation_mask(&ctx_, &mta, com, MTADRltn_TheSame | MTADRltn_RDNS__D, 0),
            static_cast<unsigned>(MTADRltn_RDNS__TheSame | MTADRltn_HELO__TheSame | MTADRltn_RDNS__D));
}

}  // namespace
