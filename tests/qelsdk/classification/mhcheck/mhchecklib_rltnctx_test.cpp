// Relation contexts of the header check driven through their whole DNS
// conversation: questions handed out, answered from a table or from unbound
// and python3-spf, process again until done.
#include <algorithm>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "mhcheck_answer_harness.h"

namespace {

using mhcheck_test::Answer;
using mhcheck_test::Answerer;
using mhcheck_test::PeerAnswerer;
using mhcheck_test::TableAnswerer;

const std::string kZone = std::string(ORLINDE_TEST_DATA) + "/mhcheck/relations.conf";

// The records of tests/data/mhcheck/relations.conf, as the peer answers
// them; a question without a row has no records.
TableAnswerer ZoneTable() {
  return TableAnswerer({
      {"A example.com", {{"192.0.2.10"}}},
      {"MX example.com", {{"mx.example.com"}}},
      {"NS example.com", {{"ns1.example.net"}}},
      {"TXT example.com", {{"v=spf1 ip4:192.0.2.0/24 -all"}}},
      {"A www.example.com", {{"192.0.2.11"}}},
      {"A web.example.com", {{"192.0.2.10"}}},
      {"A mx.example.com", {{"192.0.2.20"}}},
      {"A mail.example.com", {{"192.0.2.21"}}},
      {"A example.net", {{"198.51.100.5"}}},
      {"MX example.net", {{"mail.example.com"}}},
      {"TXT example.net", {{"v=spf1 -all"}}},
      {"A ns1.example.net", {{"198.51.100.53"}}},
      {"A example.org", {{"203.0.113.7"}}},
      {"MX example.org", {{"mx.example.org"}}},
      {"A mx.example.org", {{"203.0.113.8"}}},
      {"PTR 192.0.2.10", {{"web.example.com"}}},
      {"PTR 192.0.2.11", {{"www.example.com"}}},
      {"PTR 192.0.2.20", {{"mx.example.com"}}},
      {"PTR 192.0.2.21", {{"mail.example.com"}}},
      {"PTR 198.51.100.5", {{"host.example.net"}}},
      {"PTR 203.0.113.7", {{"example.org"}}},
      // What python3-spf answers for these pairs over the zone above.
      {"SPF example.com 192.0.2.10", {{}, MHChSPFRes_Pass}},
      {"SPF example.com 192.0.2.20", {{}, MHChSPFRes_Pass}},
      {"SPF example.com 198.51.100.5", {{}, MHChSPFRes_Fail}},
  });
}

enum class Batch { kAll, kOne, kShuffled };

struct Verdict {
  MHChRltnS res{};
  MHChMTADRltnSplitS split{};
  unsigned rounds = 0;
  bool operator==(const Verdict &o) const {
    return res.checked_mask == o.res.checked_mask && res.found_mask == o.res.found_mask &&
           std::memcmp(&split, &o.split, sizeof split) == 0;
  }
};

// More rounds than any request of the zone can need: each round answers at
// least one question and no request raises more than a few dozen.
constexpr unsigned kMaxRounds = 200;

// Runs a request to the end: process, answer what is handed out (all, one,
// or all in a shuffled order), process again.
Verdict Drive(PMHChDNSRltnS ctx, Answerer &ans, Batch batch, unsigned seed) {
  Verdict v;
  std::mt19937 rng(seed);
  for (; v.rounds < kMaxRounds; ++v.rounds) {
    PMHChQS qs = nullptr;
    unsigned n = 0;
    EXPECT_EQ(mhchecklib_dns_rltn_process(ctx, nullptr, nullptr, &qs, &n), MHCheck_Ok);
    if (n == 0 && !mhchecklib_dns_rltn_is_done(ctx) && mhchecklib_dns_rltn_is_wait_for_dns_data(ctx)) {
      // No news for the engine yet, but questions are open.
      EXPECT_EQ(mhchecklib_dns_rltn_get_awaited_queries(ctx, &qs, &n), MHCheck_Ok);
    }
    if (n == 0) break;
    std::vector<unsigned> order(n);
    for (unsigned i = 0; i < n; ++i) order[i] = i;
    if (batch == Batch::kShuffled) std::shuffle(order.begin(), order.end(), rng);
    if (batch == Batch::kOne) order.resize(1);
    for (unsigned i : order) {
      EXPECT_TRUE(mhcheck_test::Feed(ctx->dns_ctx, qs[i], ans)) << mhcheck_test::QuestionText(qs[i]);
    }
    mhchecklib_release_query_data(qs, n);
    std::free(qs);
  }
  EXPECT_LT(v.rounds, kMaxRounds) << "the request kept asking";
  EXPECT_EQ(mhchecklib_dns_rltn_res(ctx, &v.res, &v.split, nullptr), MHCheck_Ok);
  return v;
}

struct Request {
  const char *name;
  int qT;
  MHChQData_IPD ipd;
  MHChQData_DD dd;
  MHChQData_MTAD mtad;
  unsigned want_checked;
  unsigned want_found;
};

const void *DataOf(const Request &r) {
  switch (r.qT) {
    case MHChQ_IPD: return &r.ipd;
    case MHChQ_DD: return &r.dd;
    default: return &r.mtad;
  }
}

// Expected verdicts, worked out from the kind definitions over the zone:
//  - 192.0.2.10 is example.com's A (and web.example.com's, its PTR name);
//    the MX host mx.example.com is 192.0.2.20, the SPF record passes
//    192.0.2.0/24: every kind but IP__A_MX, PTR__TheSame and the kinds that
//    only caller results carry.
//  - 198.51.100.5 (host.example.net) has nothing to do with example.com.
//  - example.net's MX is mail.example.com (192.0.2.21): the MX and
//    PTR_A_MX rows of D1 meet every set of example.com, and its MX address
//    shares a /24 with example.com's A and MX addresses.
//  - The MTA 192.0.2.20 / mx.example.com (HELO verified by its A) relates to
//    example.com through everything but the exact-identity kinds and
//    IP__A.
const Request kRequests[] = {
    {"ip_of_domain", MHChQ_IPD, {"192.0.2.10", "example.com", 0xF3FFF}, {}, {}, 0xF3FFF, 0xF0FB5},
    {"unrelated_ip", MHChQ_IPD, {"198.51.100.5", "example.com", 0xF3FFF}, {}, {}, 0xF3FFF, 0},
    {"mx_in_other_domain", MHChQ_DD, {}, {"example.net", "example.com", 0xFFFFFF1}, {},
     0xFFFFFF1, 0xA0FF000},
    {"mta_of_domain",
     MHChQ_MTAD,
     {},
     {},
     {"192.0.2.20", "mx.example.com", "mx.example.com", "example.com", 0xF0FFFF3F, {}},
     0xF0FFFF3F,
     0xFFFF36},
};

class RelationFixture : public ::testing::Test {
 protected:
  PMHChDNSRltnS NewContext(const Request &r, int mode = MHChRltnMode_Full) {
    PMHChDNSRltnS ctx = nullptr;
    EXPECT_EQ(mhchecklib_dns_rltn_create_context(&ctx), MHCheck_Ok);
    if (ctx != nullptr) {
      EXPECT_EQ(mhchecklib_dns_rltn_init_context(ctx, r.qT, DataOf(r), mode), MHCheck_Ok);
      made_.push_back(ctx);
    }
    return ctx;
  }
  void TearDown() override {
    for (PMHChDNSRltnS c : made_) mhchecklib_dns_rltn_release_context(c);
  }
  std::vector<PMHChDNSRltnS> made_;
};

TEST_F(RelationFixture, VerdictsFollowTheKindTablesWhateverTheBatching) {
  for (const Request &r : kRequests) {
    SCOPED_TRACE(r.name);
    TableAnswerer table = ZoneTable();
    PMHChDNSRltnS ctx = NewContext(r);
    ASSERT_NE(ctx, nullptr);
    const Verdict all = Drive(ctx, table, Batch::kAll, 1);
    EXPECT_EQ(all.res.checked_mask, r.want_checked) << std::hex << "got " << all.res.checked_mask;
    EXPECT_EQ(all.res.found_mask, r.want_found) << std::hex << "got " << all.res.found_mask;
    EXPECT_TRUE(mhchecklib_dns_rltn_is_done(ctx));
    EXPECT_GT(mhchecklib_dns_rltn_q_stat(ctx), 0u);
    const Verdict one = Drive(NewContext(r), table, Batch::kOne, 1);
    EXPECT_TRUE(one == all) << std::hex << "one at a time: found " << one.res.found_mask;
    for (unsigned seed : {2u, 3u, 4u}) {
      const Verdict shuffled = Drive(NewContext(r), table, Batch::kShuffled, seed);
      EXPECT_TRUE(shuffled == all) << std::hex << "seed " << seed << ": found "
                                   << shuffled.res.found_mask;
    }
  }
}

TEST_F(RelationFixture, UnboundAndPySpfGiveTheSameVerdicts) {
  PeerAnswerer peer(kZone);
  if (!peer.ready()) GTEST_SKIP() << "unbound, dnspython or python3-spf is missing";
  for (const Request &r : kRequests) {
    SCOPED_TRACE(r.name);
    PMHChDNSRltnS ctx = NewContext(r);
    ASSERT_NE(ctx, nullptr);
    const Verdict v = Drive(ctx, peer, Batch::kShuffled, 7);
    EXPECT_EQ(v.res.checked_mask, r.want_checked) << std::hex << "got " << v.res.checked_mask;
    EXPECT_EQ(v.res.found_mask, r.want_found) << std::hex << "got " << v.res.found_mask;
  }
}

TEST_F(RelationFixture, SteppedModesStopAsTheyShould) {
  TableAnswerer table = ZoneTable();
  // By trust the SPF check comes first; it passes, so the first-find mode
  // stops there with the other kinds undecided.
  Request r = kRequests[3];
  PMHChDNSRltnS ctx = NewContext(r, MHChRltnMode_FirstMaxTrust);
  const Verdict v = Drive(ctx, table, Batch::kAll, 1);
  EXPECT_EQ(v.res.found_mask, 0x4u);
  EXPECT_EQ(v.res.checked_mask, 0x4u);
  EXPECT_TRUE(mhchecklib_dns_rltn_is_done(ctx));
  // The level-by-level mode without early stop reaches the full verdict,
  // except IP__Known, which no check order lists.
  const Verdict full = Drive(NewContext(r, MHChRltnMode_Full_Tr), table, Batch::kAll, 1);
  EXPECT_EQ(full.res.found_mask, r.want_found) << std::hex << full.res.found_mask;
  EXPECT_EQ(full.res.checked_mask, r.want_checked & ~0x8u) << std::hex << full.res.checked_mask;
}

TEST_F(RelationFixture, WithoutDnsTheRequestSettlesOnTheDataAtHand) {
  for (const Request &r : kRequests) {
    SCOPED_TRACE(r.name);
    PMHChDNSRltnS ctx = NewContext(r);
    mhchecklib_dns_rltn_set_no_dns_info_mode(ctx, 1);
    PMHChQS qs = nullptr;
    unsigned n = 0;
    MHChRltnS res{};
    ASSERT_EQ(mhchecklib_dns_rltn_process(ctx, &res, nullptr, &qs, &n), MHCheck_Ok);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(qs, nullptr);
    EXPECT_FALSE(mhchecklib_dns_rltn_is_wait_for_dns_data(ctx));
    EXPECT_TRUE(mhchecklib_dns_rltn_is_done(ctx));
    EXPECT_EQ(res.checked_mask, r.want_checked);
    // Without data only the identity of the objects can hold; none of
    // these pairs is the same object or shares a registrable domain, but
    // the MTA's rDNS name lies under the domain, and its HELO name is its
    // rDNS name, which verifies the HELO (RDNS__D, HELO__D).
    EXPECT_EQ(res.found_mask, r.qT == MHChQ_MTAD ? 0x100100u : 0u) << std::hex << res.found_mask;
  }
}

TEST_F(RelationFixture, CallWithoutNewsLeavesTheOutputs) {
  PMHChDNSRltnS ctx = NewContext(kRequests[0]);
  PMHChQS qs = nullptr;
  unsigned n = 0;
  ASSERT_EQ(mhchecklib_dns_rltn_process(ctx, nullptr, nullptr, &qs, &n), MHCheck_Ok);
  ASSERT_GT(n, 0u);
  mhchecklib_release_query_data(qs, n);
  std::free(qs);
  MHChQS sentinel{};
  PMHChQS keep = &sentinel;
  unsigned keep_n = 77;
  MHChRltnS res{0xABCD, 0x1234};
  EXPECT_EQ(mhchecklib_dns_rltn_process(ctx, &res, nullptr, &keep, &keep_n), MHCheck_Ok);
  EXPECT_EQ(keep, &sentinel);
  EXPECT_EQ(keep_n, 77u);
  EXPECT_EQ(res.checked_mask, 0xABCDu);
  // The questions stay open and are handed out again, marked as asked.
  ASSERT_EQ(mhchecklib_dns_rltn_get_awaited_queries(ctx, &qs, &n), MHCheck_Ok);
  ASSERT_GT(n, 0u);
  for (unsigned i = 0; i < n; ++i) EXPECT_EQ(qs[i].asked_before, 1u);
  mhchecklib_release_query_data(qs, n);
  std::free(qs);
}

TEST_F(RelationFixture, BadAnswersAreRefusedAndChangeNothing) {
  PMHChDNSRltnS ctx = NewContext(kRequests[0]);
  PMHChQS qs = nullptr;
  unsigned n = 0;
  ASSERT_EQ(mhchecklib_dns_rltn_process(ctx, nullptr, nullptr, &qs, &n), MHCheck_Ok);
  mhchecklib_release_query_data(qs, n);
  std::free(qs);
  PMHChDNSCtxS dns = ctx->dns_ctx;
  const unsigned awaited = mhchecklib_query_num_awaited(dns);
  ASSERT_GT(awaited, 0u);
  struct Case {
    const char *name;
    const char *object;
    std::vector<const char *> rrs;
    DNSRRT type;
  } cases[] = {
      {"not asked", "example.org", {"203.0.113.7"}, DNSRR_A},
      {"wrong type", "example.com", {"mx.example.com"}, DNSRR_NS},
      {"malformed address", "example.com", {"192.0.2.300"}, DNSRR_A},
      {"one malformed of two", "example.com", {"192.0.2.10", "not an ip"}, DNSRR_A},
      {"malformed name", "192.0.2.10", {"nohost"}, DNSRR_PTR},
      {"malformed question", "exa mple.com", {"192.0.2.10"}, DNSRR_A},
      {"null record", "example.com", {nullptr}, DNSRR_A},
      {"type out of range", "example.com", {"x"}, static_cast<DNSRRT>(6)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(mhchecklib_add_dns_pr(dns, c.object, c.rrs.data(), static_cast<unsigned>(c.rrs.size()),
                                    c.type),
              MHCheckErr_InvParam)
        << c.name;
  }
  EXPECT_EQ(mhchecklib_add_spf_check_result_pr(dns, "example.org", "192.0.2.10", MHChSPFRes_Pass),
            MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_query_num_awaited(dns), awaited);
  PMHCheckArrayS list = nullptr;
  EXPECT_EQ(mhchecklib_get_dns_pr(dns, "example.com", DNSRR_A, &list), 1);
  EXPECT_EQ(mhchecklib_get_dns_pr(dns, "example.org", DNSRR_A, &list), 1);
  // A good answer is still taken afterwards.
  const char *good[] = {"192.0.2.10"};
  EXPECT_EQ(mhchecklib_add_dns_pr(dns, "example.com", good, 1, DNSRR_A), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_get_dns_pr(dns, "example.com", DNSRR_A, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(mhchst_array_size(list), 1u);
}

TEST_F(RelationFixture, GivingUpCompletesEveryKindWithoutData) {
  PMHChDNSRltnS ctx = NewContext(kRequests[2]);
  PMHChQS qs = nullptr;
  unsigned n = 0;
  ASSERT_EQ(mhchecklib_dns_rltn_process(ctx, nullptr, nullptr, &qs, &n), MHCheck_Ok);
  ASSERT_GT(n, 0u);
  // One question given up by its data, the rest all at once.
  EXPECT_EQ(mhchecklib_dns_rltn_interrupt_awaited_query(ctx, qs[0].qType, qs[0].qData), MHCheck_Ok);
  mhchecklib_release_query_data(qs, n);
  std::free(qs);
  EXPECT_EQ(mhchecklib_dns_rltn_interrupt_all_awaited_queries(ctx), MHCheck_Ok);
  TableAnswerer nothing({});
  const Verdict v = Drive(ctx, nothing, Batch::kAll, 1);
  EXPECT_EQ(v.res.checked_mask, 0xFFFFFF1u);
  EXPECT_EQ(v.res.found_mask, 0u);
  // A question that does not exist cannot be given up.
  MHChQData_RR q{"example.org"};
  EXPECT_EQ(mhchecklib_dns_rltn_interrupt_awaited_query(ctx, MHChQ_MX, &q), MHCheckErr_InvParam);
}

TEST_F(RelationFixture, RecordContextCollectsTheDataOfOneName) {
  MHChQData_RRCtx q{0, "example.com", 0x137700};
  PMHChDNSRltnS ctx = nullptr;
  ASSERT_EQ(mhchecklib_dns_rltn_create_context(&ctx), MHCheck_Ok);
  made_.push_back(ctx);
  ASSERT_EQ(mhchecklib_dns_rltn_init_context(ctx, MHChQ_RRCtx, &q, MHChRltnMode_Full), MHCheck_Ok);
  TableAnswerer table = ZoneTable();
  const Verdict v = Drive(ctx, table, Batch::kShuffled, 5);
  EXPECT_EQ(v.res.checked_mask & 0x137700u, 0x137700u);
  MHChQResData_RRCtx rr{};
  ASSERT_EQ(mhchecklib_dns_rltn_res(ctx, nullptr, nullptr, &rr), MHCheck_Ok);
  EXPECT_EQ(rr.MX_size, 1u);
  EXPECT_EQ(rr.A_MX_size, 1u);
  EXPECT_EQ(rr.NS_size, 1u);
  EXPECT_EQ(rr.A_NS_size, 1u);
  EXPECT_EQ(rr.TXT_size, 1u);
  EXPECT_EQ(rr.A_size, 2u);  // its own address and the www name's
  ASSERT_EQ(rr.PTR_A_size, 2u);
  std::vector<std::string> names = {rr.PTR_A[0].value, rr.PTR_A[1].value};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"web.example.com", "www.example.com"}));
  mhchecklib_RRCtx_data_free(&rr);
}

TEST(MHChMultiRelation, SharesAnswersAndKeepsItsBounds) {
  PMHChMDNSRltnS m = nullptr;
  EXPECT_EQ(mhchecklib_multi_dns_rltn_create_context(&m, 0), MHCheckErr_InvParam);
  ASSERT_EQ(mhchecklib_multi_dns_rltn_create_context(&m, 2), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_multi_dns_rltn_add_context(m, MHChQ_IPD, &kRequests[0].ipd, 0), 0);
  EXPECT_EQ(mhchecklib_multi_dns_rltn_add_context(m, MHChQ_DD, &kRequests[2].dd, 0), 1);
  EXPECT_EQ(mhchecklib_multi_dns_rltn_add_context(m, MHChQ_IPD, &kRequests[1].ipd, 0), -1);
  EXPECT_EQ(mhchecklib_multi_dns_rltn_ctx_num(m), 2u);
  EXPECT_EQ(mhchecklib_multi_dns_rltn_is_done(m, 5), 1u);
  PMHChQS qs = nullptr;
  unsigned n = 0;
  EXPECT_EQ(mhchecklib_multi_dns_rltn_get_awaited_queries(m, 5, &qs, &n), MHCheckErr_InvParam);
  TableAnswerer table = ZoneTable();
  for (unsigned round = 0; round < kMaxRounds && !mhchecklib_multi_dns_rltn_is_done(m, -1); ++round) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(mhchecklib_multi_dns_rltn_process(m, i, nullptr, nullptr, nullptr, nullptr), MHCheck_Ok);
    }
    ASSERT_EQ(mhchecklib_multi_dns_rltn_get_awaited_queries(m, -1, &qs, &n), MHCheck_Ok);
    for (unsigned i = 0; i < n; ++i) EXPECT_TRUE(mhcheck_test::Feed(m->dns_ctx, qs[i], table));
    mhchecklib_release_query_data(qs, n);
    std::free(qs);
  }
  MHChRltnS a{}, b{};
  EXPECT_EQ(mhchecklib_multi_dns_rltn_res(m, 0, &a, nullptr, nullptr), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_multi_dns_rltn_res(m, 1, &b, nullptr, nullptr), MHCheck_Ok);
  EXPECT_EQ(a.found_mask, kRequests[0].want_found) << std::hex << a.found_mask;
  EXPECT_EQ(b.found_mask, kRequests[2].want_found) << std::hex << b.found_mask;
  EXPECT_EQ(mhchecklib_multi_dns_rltn_release_context(m), MHCheck_Ok);
}

TEST(MHChRelationInit, RejectsBadRequests) {
  PMHChDNSRltnS ctx = nullptr;
  ASSERT_EQ(mhchecklib_dns_rltn_create_context(&ctx), MHCheck_Ok);
  MHChQData_IPD ok{"192.0.2.10", "example.com", 1};
  MHChQData_IPD bad_ip{"192.0.2", "example.com", 1};
  MHChQData_MTAD no_mta{nullptr, nullptr, nullptr, "example.com", 1, {}};
  EXPECT_EQ(mhchecklib_dns_rltn_init_context(ctx, MHChQ_IPD, &ok, -1), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_dns_rltn_init_context(ctx, MHChQ_IPD, &ok, 8), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_dns_rltn_init_context(ctx, MHChQ_A, &ok, 0), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_dns_rltn_init_context(ctx, MHChQ_IPD, &bad_ip, 0), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_dns_rltn_init_context(ctx, MHChQ_MTAD, &no_mta, 0), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_dns_rltn_init_context(ctx, MHChQ_IPD, nullptr, 0), MHCheckErr_NullPointer);
  EXPECT_EQ(mhchecklib_dns_rltn_process(ctx, nullptr, nullptr, nullptr, nullptr), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_dns_rltn_release_context(ctx), MHCheck_Ok);
}

}  // namespace

namespace {

// In caller-result mode the relation asks one relation question and takes
// the caller's own result for it.
TEST(MHChCallerResults, RelationQuestionsAreAnsweredByTheCaller) {
  PMHChDNSRltnS ctx = nullptr;
  ASSERT_EQ(mhchecklib_dns_rltn_create_context(&ctx), MHCheck_Ok);
  mhchecklib_dns_client_set_ext_rltn(mhchecklib_dns_rltn_get_dns_client(ctx), 1);
  MHChQData_IPD req{"192.0.2.10", "example.com", 0x13};
  ASSERT_EQ(mhchecklib_dns_rltn_init_context(ctx, MHChQ_IPD, &req, MHChRltnMode_Full), MHCheck_Ok);
  PMHChQS qs = nullptr;
  unsigned n = 0;
  ASSERT_EQ(mhchecklib_dns_rltn_process(ctx, nullptr, nullptr, &qs, &n), MHCheck_Ok);
  ASSERT_EQ(n, 1u);
  ASSERT_EQ(qs[0].qType, MHChQ_IPD);
  const auto *q = static_cast<const MHChQData_IPD *>(qs[0].qData);
  EXPECT_STREQ(q->IP, "192.0.2.10");
  EXPECT_EQ(q->mask, 0x13u);
  MHChQRes_IPD answer{q->IP, q->domain, {0x13, 0x10}};
  ASSERT_EQ(mhchecklib_add_IPD_rltn_result_pr(ctx->dns_ctx, &answer), MHCheck_Ok);
  mhchecklib_release_query_data(qs, n);
  std::free(qs);
  MHChRltnS res{};
  ASSERT_EQ(mhchecklib_dns_rltn_process(ctx, &res, nullptr, &qs, &n), MHCheck_Ok);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(res.checked_mask, 0x13u);
  EXPECT_EQ(res.found_mask, 0x10u);
  EXPECT_TRUE(mhchecklib_dns_rltn_is_done(ctx));
  EXPECT_FALSE(mhchecklib_dns_rltn_is_wait_for_dns_data(ctx));
  // A record-context request has no caller results.
  MHChQData_RRCtx rr{0, "example.com", 0x100};
  ASSERT_EQ(mhchecklib_dns_rltn_reset_context(ctx), MHCheck_Ok);
  ASSERT_EQ(mhchecklib_dns_rltn_init_context(ctx, MHChQ_RRCtx, &rr, MHChRltnMode_Full), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_dns_rltn_process(ctx, nullptr, nullptr, nullptr, nullptr), MHCheckErr_NotImpl);
  mhchecklib_dns_rltn_release_context(ctx);
}

// Giving up an MTA question marks its open bits checked in the pairs and
// finds nothing.
TEST(MHChCallerResults, GivingUpAnMtaQuestion) {
  PMHChDNSRltnS ctx = nullptr;
  ASSERT_EQ(mhchecklib_dns_rltn_create_context(&ctx), MHCheck_Ok);
  mhchecklib_dns_client_set_ext_rltn(mhchecklib_dns_rltn_get_dns_client(ctx), 1);
  MHChQData_MTAD req{"192.0.2.20", nullptr, "mx.example.com", "example.com", 0x3F | 0xF00, {}};
  ASSERT_EQ(mhchecklib_dns_rltn_init_context(ctx, MHChQ_MTAD, &req, MHChRltnMode_Full), MHCheck_Ok);
  PMHChQS qs = nullptr;
  unsigned n = 0;
  ASSERT_EQ(mhchecklib_dns_rltn_process(ctx, nullptr, nullptr, &qs, &n), MHCheck_Ok);
  ASSERT_EQ(n, 1u);
  ASSERT_EQ(qs[0].qType, MHChQ_MTAD);
  EXPECT_EQ(mhchecklib_dns_rltn_interrupt_awaited_query(ctx, qs[0].qType, qs[0].qData), MHCheck_Ok);
  mhchecklib_release_query_data(qs, n);
  std::free(qs);
  MHChRltnS res{};
  MHChMTADRltnSplitS split{};
  ASSERT_EQ(mhchecklib_dns_rltn_process(ctx, &res, &split, &qs, &n), MHCheck_Ok);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(mhchecklib_dns_rltn_is_done(ctx));
  // The rDNS name lies under the domain: that needs no data and holds.
  EXPECT_EQ(res.found_mask, 0x100u) << std::hex << res.found_mask;
  EXPECT_EQ(res.checked_mask & (0x3F | 0xF00), 0x3Fu | 0xF00u) << std::hex << res.checked_mask;
  mhchecklib_dns_rltn_release_context(ctx);
}

}  // namespace
