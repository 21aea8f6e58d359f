// Cost probes of expected servers against a local unbound that serves the
// cost hints (tests/data/dns/cost.conf through tests/tools/dns_peer.py, its
// queries logged): with server statistics on, the first query sent to an
// expected server whose hint is missing or stale also asks for the TXT
// records of the server's address under the cost zone, and the answer sets
// the entry's cost, target interval and deadline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "dns_ctx_internal.h"
#include "dns_engine_test_util.h"

namespace {

using dns_engine_test::Ask;
using dns_engine_test::Drive;
using dns_engine_test::Loopback;
using dns_engine_test::OpenCtx;
using dns_engine_test::Peer;
using dns_engine_test::Result;
using dns_engine_test::SetU32;

int Logged(Peer& peer, const std::string& what) {
  int n = 0;
  for (const std::string& l : orlinde_test::SplitLines(peer.Log()))
    if (l.find(what) != std::string::npos) ++n;
  return n;
}

class CostProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string data = std::string(ORLINDE_TEST_DATA) + "/dns/cost.conf";
    peer_ = std::make_unique<Peer>(orlinde_test::PeerScript("dns_peer.py"), std::vector<std::string>{"serve-log", data});
    if (peer_->port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  }
  // A context with statistics on, the peer as its server and as an
  // expected server, and the given cost zone.
  dns_ctx* Ctx(const char* zone) {
    dns_ctx* ctx = OpenCtx({peer_->port()});
    SetU32(ctx, DNS_OPT_BSC_SIZE, 16);
    const dns_sockaddr sa = Loopback(peer_->port());
    EXPECT_EQ(dns_add_expserv_s(ctx, &sa), 1);
    if (zone != nullptr) {
      EXPECT_EQ(dns_set_cost_zone(ctx, zone), 0);
    }
    EXPECT_EQ(dns_open(ctx), 0);
    return ctx;
  }
  dns_exp_info* Entry(dns_ctx* ctx) {
    const dns_sockaddr sa = Loopback(peer_->port());
    return dns_exp_find(&ctx->dnsc_exp, &sa);
  }
  std::unique_ptr<Peer> peer_;
};

TEST_F(CostProbeTest, ProbeAnswerSetsTheEntry) {
  struct Case {
    const char* zone;
    bool accepted;
    float cost;
    int32_t interval;
    int ttl;
    int asked;  // probe queries the server sees
  };
  const Case cases[] = {
      {"good.test", true, 0.5f, 100, 300, 1},
      // The first text that is a cost hint counts.
      {"second.test", true, 2.0f, 0, 600, 1},
      {"free.test", true, 0.0f, 0, 300, 1},
      // A malformed hint, texts that are no hints.
      {"bad.test", false, 0, 0, 0, 1},
      {"other.test", false, 0, 0, 0, 1},
      // No such name: the probe is asked again on each of its tries.
      {"none.test", false, 0, 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    dns_ctx* ctx = Ctx(c.zone);
    dns_exp_info* e = Entry(ctx);
    ASSERT_NE(e, nullptr);
    const dns_time before = dns_gettime(nullptr);
    const Result r = Ask(ctx, "a.test.", DNS_T_A);
    EXPECT_EQ(r.status, 0);
    // The probe is a query of its own; it ends once answered.
    ASSERT_TRUE(Drive(ctx, [&] { return dns_active(ctx) == 0; }));
    const std::string probe = std::string(" 1.0.0.127.") + c.zone + ". TXT IN";
    EXPECT_EQ(Logged(*peer_, probe), c.asked);
    if (c.accepted) {
      EXPECT_EQ(e->iexp_noup, 0u);
      EXPECT_FLOAT_EQ(e->iexp_cost, c.cost);
      EXPECT_EQ(e->iexp_tgtintr, c.interval);
      EXPECT_GE(static_cast<int64_t>(e->iexp_deadline), static_cast<int64_t>(before) + c.ttl);
      EXPECT_LE(static_cast<int64_t>(e->iexp_deadline), dns_gettime(nullptr) + c.ttl);
    } else {
      EXPECT_EQ(e->iexp_noup, 1u);
      EXPECT_EQ(e->iexp_deadline, 0u);
      EXPECT_FLOAT_EQ(e->iexp_cost, 16384.0f);
    }
    // The probe counted as a use of the server.
    EXPECT_NE(e->iexp_lqts.tv_sec, 0);
    // A second query does not probe again: the hint is fresh, or the
    // server gave none.
    EXPECT_EQ(Ask(ctx, "a.test.", DNS_T_A).status, 0);
    ASSERT_TRUE(Drive(ctx, [&] { return dns_active(ctx) == 0; }));
    EXPECT_EQ(Logged(*peer_, probe), c.asked);
    dns_destroy(ctx);
  }
}

TEST_F(CostProbeTest, NoProbeWithoutZoneOrStatistics) {
  // Without a cost zone nothing is probed.
  dns_ctx* ctx = Ctx(nullptr);
  EXPECT_EQ(Ask(ctx, "a.test.", DNS_T_A).status, 0);
  ASSERT_TRUE(Drive(ctx, [&] { return dns_active(ctx) == 0; }));
  EXPECT_EQ(Entry(ctx)->iexp_noup, 0u);
  dns_destroy(ctx);
  // Without statistics the servers are taken in order and never probed.
  ctx = OpenCtx({peer_->port()});
  const dns_sockaddr sa = Loopback(peer_->port());
  ASSERT_EQ(dns_add_expserv_s(ctx, &sa), 1);
  ASSERT_EQ(dns_set_cost_zone(ctx, "good.test"), 0);
  ASSERT_EQ(dns_open(ctx), 0);
  EXPECT_EQ(Ask(ctx, "a.test.", DNS_T_A).status, 0);
  ASSERT_TRUE(Drive(ctx, [&] { return dns_active(ctx) == 0; }));
  dns_destroy(ctx);
  EXPECT_EQ(Logged(*peer_, " TXT IN"), 0);
}

}  // namespace
