// The TCP transport of the resolver, driven the way a host drives a
// context, against real servers: unbound through tests/tools/dns_peer.py
// (an answer too large for UDP) and the scripted server of
// tests/tools/dns_script_peer.py (truncation over UDP and TCP servers that
// stall, close early, send a bad length or a wrong reply).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "dns.h"
#include "dns_engine_test_util.h"
#include "dns_resolv.h"

namespace {

using dns_engine_test::AnswerLines;
using dns_engine_test::Ask;
using dns_engine_test::Drive;
using dns_engine_test::OpenCtx;
using dns_engine_test::Peer;
using dns_engine_test::Record;
using dns_engine_test::Result;
using dns_engine_test::SetMs;
using dns_engine_test::SetU32;

// A context on 127.0.0.1 with 4 UDP sockets and ntcp TCP sockets.
dns_ctx* TcpCtx(const std::vector<int>& ports, unsigned ntcp) {
  dns_ctx* ctx = OpenCtx(ports);
  EXPECT_GE(dns_add_iface(ctx, "127.0.0.1", 4, ntcp), 1);
  return ctx;
}

// Debug event codes seen, in order.
void Collect(dns_ctx*, dns_qhdl*, int code, void*, void* data) { static_cast<std::vector<int>*>(data)->push_back(code); }

bool Has(const std::vector<int>& v, int code) { return std::find(v.begin(), v.end(), code) != v.end(); }

class ScriptTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<Peer>(orlinde_test::PeerScript("dns_script_peer.py"), std::vector<std::string>{});
    if (peer_->port() == 0) GTEST_SKIP() << "dnspython is not installed (see scripts/setup)";
  }
  std::vector<std::string> Asked() { return orlinde_test::SplitLines(peer_->Log()); }
  std::unique_ptr<Peer> peer_;
};

TEST_F(ScriptTcpTest, TruncatedUdpReplyIsAskedAgainOverTcp) {
  dns_ctx* ctx = TcpCtx({peer_->port()}, 2);
  ASSERT_EQ(dns_open(ctx), 0);
  const Result r = Ask(ctx, "tconly.example.", DNS_T_A);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AnswerLines(r.packet), (std::vector<std::string>{"A 192.0.2.20"}));
  EXPECT_EQ(dns_nsent_proto(ctx, DNS_PT_TCP), 1u);
  EXPECT_EQ(dns_nrcvd_proto(ctx, DNS_PT_TCP), 1u);
  dns_destroy(ctx);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"tconly.example. 1 edns=0", "tconly.example. 1 edns=1",
                                               "tconly.example. 1 edns=0 tcp"}));
}

TEST_F(ScriptTcpTest, ContextWithoutTcpSocketsNeverConnects) {
  dns_ctx* ctx = OpenCtx({peer_->port()});
  ASSERT_EQ(dns_open(ctx), 0);
  EXPECT_EQ(Ask(ctx, "tconly.example.", DNS_T_A).status, DNS_E_TEMPFAIL);
  dns_destroy(ctx);
  for (const std::string& l : Asked()) EXPECT_EQ(l.find(" tcp"), std::string::npos) << l;
}

// Each faulty server gives up its connection and the query fails after its
// tries (one connection per try). Fourteen failed connections pass through
// the context's two TCP sockets, so none may stay taken.
TEST_F(ScriptTcpTest, FaultyTcpServersFreeTheirConnection) {
  struct Case {
    const char* name;
    int event;  // a debug event the failure must report
  };
  const Case cases[] = {
      {"tcpstall.example.", DNS_D_NET_CONNCLOSE}, {"tcpclose.example.", DNS_D_NET_RECVFAIL},
      {"tcphalf.example.", DNS_D_NET_RECVFAIL},   {"tcpzero.example.", DNS_D_NET_RECVFAIL},
      {"tcpwrong.example.", DNS_D_PKT_RPINV},     {"tcpnoqr.example.", DNS_D_PKT_NOQR},
      {"tcptc.example.", DNS_D_PKT_RPINV},
  };
  dns_ctx* ctx = TcpCtx({peer_->port()}, 2);
  SetU32(ctx, DNS_OPT_NTRIES, 2);
  SetMs(ctx, DNS_OPT_TCPTIMEOUT, 300);
  std::vector<int> events;
  dns_set_dbgfn(ctx, Collect, &events);
  ASSERT_EQ(dns_open(ctx), 0);
  for (const Case& c : cases) {
    events.clear();
    const Result r = Ask(ctx, c.name, DNS_T_A);
    EXPECT_EQ(r.status, DNS_E_TEMPFAIL) << c.name;
    EXPECT_TRUE(Has(events, c.event)) << c.name;
    EXPECT_EQ(Ask(ctx, "tconly.example.", DNS_T_A).status, 0) << "after " << c.name;
  }
  dns_destroy(ctx);
  const std::vector<std::string> asked = Asked();
  for (const Case& c : cases)
    EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string(c.name) + " 1 edns=0 tcp"), 2) << c.name;
}

// A query that needs EDNS0 (DO) and whose server refuses it over TCP has
// no smaller form left: the server is skipped instead of being connected to
// again for every refusal.
TEST_F(ScriptTcpTest, Edns0RefusedOverTcpSkipsTheServer) {
  dns_ctx* ctx = TcpCtx({peer_->port()}, 2);
  SetU32(ctx, DNS_OPT_NTRIES, 3);
  ASSERT_EQ(dns_open(ctx), 0);
  EXPECT_EQ(Ask(ctx, "tcpformerr.example.", DNS_T_A, static_cast<int>(DNS_DO)).status, DNS_E_TEMPFAIL);
  dns_destroy(ctx);
  const std::vector<std::string> asked = Asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string("tcpformerr.example. 1 edns=1 tcp")), 1);
}

TEST_F(ScriptTcpTest, SecondReplyOnTheConnectionIsNotUsed) {
  dns_ctx* ctx = TcpCtx({peer_->port()}, 1);
  ASSERT_EQ(dns_open(ctx), 0);
  const Result r = Ask(ctx, "tcptwice.example.", DNS_T_A);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AnswerLines(r.packet), (std::vector<std::string>{"A 192.0.2.21"}));
  EXPECT_EQ(dns_nrcvd_proto(ctx, DNS_PT_TCP), 1u);
  EXPECT_EQ(Ask(ctx, "tconly.example.", DNS_T_A).status, 0);
  dns_destroy(ctx);
}

TEST_F(ScriptTcpTest, ClosingAbortsAnOpenConnection) {
  dns_ctx* ctx = TcpCtx({peer_->port()}, 1);
  ASSERT_EQ(dns_open(ctx), 0);
  Result r;
  ASSERT_NE(dns_submit_p(ctx, "tcpstall.example.", DNS_C_IN, DNS_T_A, 0, nullptr, Record, &r), nullptr);
  // Runs until the request is written; the server then holds the
  // connection open without answering.
  EXPECT_TRUE(Drive(ctx, [&] { return dns_nsent_proto(ctx, DNS_PT_TCP) == 1; }));
  EXPECT_FALSE(r.called);
  dns_close(ctx);
  EXPECT_EQ(r.ncalls, 1);
  EXPECT_EQ(r.status, DNS_E_CANCEL);
  EXPECT_EQ(dns_sockio(ctx, nullptr, 0), 0);
  dns_destroy(ctx);
}

TEST(DnsTcp, AnswerTooLargeForUdpComesOverTcpFromUnbound) {
  Peer unbound(orlinde_test::PeerScript("dns_peer.py"),
               {"serve", std::string(ORLINDE_TEST_DATA) + "/dns/zone.conf"});
  if (unbound.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  dns_ctx* ctx = TcpCtx({unbound.port()}, 2);
  ASSERT_EQ(dns_open(ctx), 0);
  const Result r = Ask(ctx, "big.test.", DNS_T_TXT);
  EXPECT_EQ(r.status, 0);
  EXPECT_GT(r.packet.size(), 4096u);
  const std::vector<std::string> lines = AnswerLines(r.packet);
  EXPECT_EQ(lines, std::vector<std::string>(20, "TXT 241"));
  EXPECT_EQ(dns_nrcvd_proto(ctx, DNS_PT_TCP), 1u);
  dns_destroy(ctx);
}

// Requests longer than an idle connection's buffer (a long name) grow it
// before anything was written; the reply still arrives.
TEST(DnsTcp, LongRequestOnAFreshConnectionIsSent) {
  Peer unbound(orlinde_test::PeerScript("dns_peer.py"),
               {"serve", std::string(ORLINDE_TEST_DATA) + "/dns/zone.conf"});
  if (unbound.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  dns_ctx* ctx = TcpCtx({unbound.port()}, 2);
  ASSERT_EQ(dns_open(ctx), 0);
  const std::string name = std::string(60, 'x') + "." + std::string(60, 'y') + ".test.";
  for (int round = 0; round < 2; ++round) {
    const Result r = Ask(ctx, name, DNS_T_A, static_cast<int>(DNS_NOEDNS0 | DNS_NO512));
    EXPECT_EQ(r.status, DNS_E_NXDOMAIN) << round;
  }
  EXPECT_EQ(dns_nrcvd_proto(ctx, DNS_PT_TCP), 2u);
  dns_destroy(ctx);
}

}  // namespace
