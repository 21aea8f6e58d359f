// Stored DNS questions of the header check: clients, chained questions and
// the hand-off of open questions.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mhchecklib.h"

namespace {

// Follows stored DNS questions from a client's request through the hand-out to the answer.
// Resolving by text returns 0 while the question is open, 1 when the data are already known and -1
// when the request makes no question. HandOut plays the resolver collecting open questions, and
// Answer feeds records back, which completes questions, runs the done callbacks and can open the
// next step of a chained question. Two clients share one context, and each has its own Counts to
// show how often its callbacks ran.
struct Counts {
  int asked = 0;
  int done = 0;
};

// The first argument is the pointer given to mhchecklib_dns_client_init, so each client raises its
// own counter.
void OnAsked(void *c, PMHChQPrS) { ++static_cast<Counts *>(c)->asked; }
void OnDone(void *c, PMHChQPrS) { ++static_cast<Counts *>(c)->done; }

// The clients are members of the fixture and outlive TearDown, so releasing the context can still
// write to them when it unsubscribes them.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mhchecklib_dns_ctx_init(&ctx_, 2), MHCheck_Ok);
    for (int i = 0; i < 2; ++i) {
      // Init has to come before subscribing, because subscribing looks at which context the client
      // belongs to.
      mhchecklib_dns_client_init(&client_[i], &counts_[i], nullptr, OnAsked, OnDone);
      ASSERT_EQ(mhchecklib_subscribe_dns_client(&ctx_, &client_[i]), MHCheck_Ok);
    }
  }
  void TearDown() override { mhchecklib_dns_ctx_release(&ctx_); }

  // The open questions of the listed clients as "TYPE object" texts.
  std::vector<std::string> HandOut(std::vector<PMHChDNSClientS> clients,
                                   std::vector<unsigned> *asked_before = nullptr) {
    PMHChQS qs = nullptr;
    unsigned n = 0;
    EXPECT_EQ(mhchecklib_get_awaited_queries_pr(&ctx_, clients.data(),
                                                static_cast<unsigned>(clients.size()), &qs, &n),
              MHCheck_Ok);
    std::vector<std::string> out;
    for (unsigned i = 0; i < n; ++i) {
      // The cast fits A, MX and PTR questions, the types these tests hand out. An SPF question
      // carries a different struct and must not go through this helper.
      out.push_back(std::string(mhchecklib_QueryTToStr(qs[i].qType)) + " " +
                    static_cast<const MHChQData_RR *>(qs[i].qData)->object);
      // Recorded in hand-out order, while the texts are sorted afterwards. The two lists line up
      // by index only when there is a single question.
      if (asked_before != nullptr) asked_before->push_back(qs[i].asked_before);
    }
    // Two steps are needed: the first call releases what the entries hold, then free gives back
    // the array itself. The texts were copied into strings before that.
    mhchecklib_release_query_data(qs, n);
    std::free(qs);
    // Sorting keeps the tests independent of the order in which questions are handed out.
    std::sort(out.begin(), out.end());
    return out;
  }

  // An empty list is a real answer: it says that the object has no such records and closes the
  // question.
  MHChErrT Answer(const char *object, std::vector<const char *> rrs, DNSRRT t) {
    return mhchecklib_add_dns_pr(&ctx_, object, rrs.data(), static_cast<unsigned>(rrs.size()), t);
  }

  MHCheckDNSContextStruct ctx_;
  MHCheckDNSClientStruct client_[2];
  Counts counts_[2];
};

TEST_F(QueryTest, OneQuestionForTwoClientsHandedOutOnce) {
  MHChQData_RR a{"Example.COM"};
  // The second request joins the stored question instead of adding one, yet each client counts it
  // as awaited.
  EXPECT_EQ(mhchecklib_dns_client_resolve_pr(&client_[0], MHChQ_A, &a), 0);
  EXPECT_EQ(mhchecklib_dns_client_resolve_pr(&client_[1], MHChQ_A, &a), 0);
  EXPECT_EQ(mhchecklib_dns_client_num_awaited_queries(&client_[0]), 1u);
  EXPECT_EQ(mhchecklib_dns_client_num_awaited_queries(&client_[1]), 1u);
  std::vector<unsigned> before;
  EXPECT_EQ(HandOut({&client_[0], &client_[1]}, &before), std::vector<std::string>{"A example.com"});
  EXPECT_EQ(before, std::vector<unsigned>{0});
  before.clear();
  // Being handed out does not close a question. It is offered again until an answer arrives, and
  // asked_before tells the caller that this is a repeat.
  EXPECT_EQ(HandOut({&client_[0]}, &before), std::vector<std::string>{"A example.com"});
  EXPECT_EQ(before, std::vector<unsigned>{1});
  // The asked callback runs once per client, when first handed out.
  EXPECT_EQ(counts_[0].asked, 1);
  EXPECT_EQ(counts_[1].asked, 1);
  // Two hand-outs of the same question leave the counter at 1.
  EXPECT_EQ(ctx_.q_asked_num, 1u);
  // One answer completes the question for both clients and calls each of them back once.
  ASSERT_EQ(Answer("example.com", {"192.0.2.1"}, DNSRR_A), MHCheck_Ok);
  EXPECT_EQ(counts_[0].done, 1);
  EXPECT_EQ(counts_[1].done, 1);
  EXPECT_FALSE(mhchecklib_dns_client_is_wait_for_dns_data(&client_[0]));
  EXPECT_EQ(mhchecklib_dns_client_resolve_pr(&client_[0], MHChQ_A, &a), 1);  // already known
}

TEST_F(QueryTest, ChainedQuestionFollowsTheAnswers) {
  // PTR_A_MX of a domain: MX hosts, their addresses, the PTR names of those.
  PDNSObjInfoS d = mhchecklib_check_in_domain(&ctx_, "example.com");
  // This key names the object by pointer, not by text, and the same key later finds the stored
  // question.
  MHChQPrS_RR key{};
  key.head.rType = MHChDNSRltn_PTR_A_MX;
  key.data.object = d;
  ASSERT_EQ(mhchecklib_dns_client_resolve(&client_[0], &key.head), MHCheck_Ok);
  // The pointer is kept so the state of the chained question can be watched while the single
  // answers come in.
  PMHChQPrS chained = mhchecklib_query_search(&ctx_, &key.head);
  ASSERT_NE(chained, nullptr);
  // Only the first step can be asked so far, since the hosts for the next step are not known yet.
  EXPECT_EQ(HandOut({&client_[0]}), std::vector<std::string>{"MX example.com"});
  ASSERT_EQ(Answer("example.com", {"mx1.example.net", "mx2.example.net"}, DNSRR_MX), MHCheck_Ok);
  EXPECT_EQ(HandOut({&client_[0]}),
            (std::vector<std::string>{"A mx1.example.net", "A mx2.example.net"}));
  ASSERT_EQ(Answer("mx1.example.net", {"192.0.2.1"}, DNSRR_A), MHCheck_Ok);
  // The second host has no address, so its branch ends here and only one PTR question follows.
  ASSERT_EQ(Answer("mx2.example.net", {}, DNSRR_A), MHCheck_Ok);
  // PTR questions name the forward address.
  EXPECT_EQ(HandOut({&client_[0]}), std::vector<std::string>{"PTR 192.0.2.1"});
  EXPECT_NE(chained->state, MHChQSt_Done);
  ASSERT_EQ(Answer("192.0.2.1", {"mx1.example.net"}, DNSRR_PTR), MHCheck_Ok);
  // The PTR name's own address is already known: nothing more to ask.
  EXPECT_TRUE(HandOut({&client_[0]}).empty());
  EXPECT_EQ(chained->state, MHChQSt_Done);
  EXPECT_FALSE(mhchecklib_dns_client_is_wait_for_dns_data(&client_[0]));
  EXPECT_EQ(mhchecklib_dns_client_num_awaited_queries(&client_[0]), 0u);
  PMHCheckArrayS list = nullptr;
  ASSERT_EQ(mhchecklib_get_dns_pr(&ctx_, "example.com", DNSRR_MX, &list), 0);
  // The answers given along the chain are stored as ordinary records and can be read back by type.
  EXPECT_EQ(mhchst_array_size(list), 2u);
}

TEST_F(QueryTest, RequestsAndKeysTheCheckerRefuses) {
  PDNSObjInfoS d = mhchecklib_check_in_domain(&ctx_, "example.com");
  MHChQPrS_RR key{};
  key.data.object = d;
  // For these values resolve still returns MHCheck_Ok, so its result does not prove that a
  // question was stored. The null from subscribe_query shows that there is none.
  for (unsigned bad : {0u, 0x1u, 0x4u, 0x200000u, 0x40u}) {
    key.head.rType = static_cast<MHChDNSRltnT>(bad);
    EXPECT_EQ(mhchecklib_dns_client_resolve(&client_[0], &key.head), MHCheck_Ok);
    EXPECT_EQ(mhchecklib_dns_client_subscribe_query(&client_[0], &key.head), nullptr);
  }
  // A PTR question of a domain object is no question.
  key.head.rType = MHChDNSRltn_PTR;
  EXPECT_EQ(mhchecklib_query_create(&ctx_, &key.head), nullptr);
  // None of the refused keys left an open question behind.
  EXPECT_EQ(mhchecklib_query_num_awaited(&ctx_), 0u);
  MHChQData_RRCtx rrctx{0, "example.com", 0x100};
  EXPECT_EQ(mhchecklib_dns_client_resolve_pr(&client_[0], MHChQ_RRCtx, &rrctx), -1);
  // Three octets make no address object, so the request ends with -1.
  MHChQData_RR bad_ip{"192.0.2"};
  EXPECT_EQ(mhchecklib_dns_client_resolve_pr(&client_[0], MHChQ_PTR, &bad_ip), -1);
  // Unsubscribing clears the client's marks; completing later calls back
  // nobody.
  MHChQData_RR a{"example.org"};
  EXPECT_EQ(mhchecklib_dns_client_resolve_pr(&client_[1], MHChQ_A, &a), 0);
  // The question was open when the client left. Its awaited count drops to 0 at once, and the
  // answer below must not reach its callback.
  mhchecklib_unsubscribe_dns_client(&ctx_, &client_[1]);
  EXPECT_EQ(mhchecklib_dns_client_num_awaited_queries(&client_[1]), 0u);
  ASSERT_EQ(Answer("example.org", {"203.0.113.1"}, DNSRR_A), MHCheck_Ok);
  EXPECT_EQ(counts_[1].done, 0);
}

TEST_F(QueryTest, SpfQuestionAndItsResult) {
  MHChQData_SPF q{"example.com", "192.0.2.7"};
  MHChSPFResT r = MHChSPFRes_Unknown;
  // 1 means that no result is known yet.
  EXPECT_EQ(mhchecklib_get_spf_check_result_pr(&ctx_, "example.com", "192.0.2.7", &r), 1);
  EXPECT_EQ(mhchecklib_dns_client_resolve_pr(&client_[0], MHChQ_SPF, &q), 0);
  EXPECT_EQ(mhchecklib_add_spf_check_result_pr(&ctx_, "example.com", "192.0.2.7", MHChSPFRes_Fail),
            MHCheck_Ok);
  // A stored Fail reads back as None. The return value 0 is what separates this from a result that
  // is still missing.
  EXPECT_EQ(mhchecklib_get_spf_check_result_pr(&ctx_, "example.com", "192.0.2.7", &r), 0);
  EXPECT_EQ(r, MHChSPFRes_None);
  // Results belong to a domain and address together, so another address of the same domain opens a
  // new question. Pass is read back unchanged.
  MHChQData_SPF q2{"example.com", "192.0.2.8"};
  EXPECT_EQ(mhchecklib_dns_client_resolve_pr(&client_[0], MHChQ_SPF, &q2), 0);
  EXPECT_EQ(mhchecklib_add_spf_check_result_pr(&ctx_, "example.com", "192.0.2.8", MHChSPFRes_Pass),
            MHCheck_Ok);
  EXPECT_EQ(mhchecklib_get_spf_check_result_pr(&ctx_, "example.com", "192.0.2.8", &r), 0);
  EXPECT_EQ(r, MHChSPFRes_Pass);
}

}  // namespace
