// The resolver engine end to end: a context opened on real servers (a local
// unbound through tests/tools/dns_peer.py, a scripted server through
// tests/tools/dns_script_peer.py, and plain sockets that never answer),
// driven the way a host drives it, with answers checked against dig.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "dns_engine_test_util.h"

namespace {

using dns_engine_test::AnswerLines;
using dns_engine_test::Ask;
using dns_engine_test::OpenCtx;
using dns_engine_test::SetMs;
using dns_engine_test::SetU32;
using dns_engine_test::Drive;
using dns_engine_test::Loopback;
using dns_engine_test::Peer;
using dns_engine_test::Record;
using dns_engine_test::SilentServer;
using dns_engine_test::Result;

std::string ZoneFile() { return std::string(ORLINDE_TEST_DATA) + "/dns/zone.conf"; }

// "TYPE data" of dig's answer lines, in the form AnswerLines gives.
std::vector<std::string> DigLines(int port, const std::string& name, const std::string& type) {
  const auto out = orlinde_test::RunCommand(orlinde_test::ShellCommand(
      {"dig", "+noall", "+answer", "+nocookie", "-p", std::to_string(port), "@127.0.0.1", name, type}));
  std::vector<std::string> lines;
  for (const std::string& l : orlinde_test::SplitLines(out.out)) {
    std::vector<std::string> f;
    size_t i = 0;
    while (i < l.size()) {
      while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
      size_t j = i;
      while (j < l.size() && l[j] != ' ' && l[j] != '\t') ++j;
      if (j > i) f.push_back(l.substr(i, j - i));
      i = j;
    }
    // Lines with fewer than five fields hold no record, and f[3] is only valid past this check.
    if (f.size() < 5) continue;
    // Only the last word of the data is kept, so an MX record is compared by its host name and not
    // by its preference.
    std::string data = f.back();
    if (!data.empty() && data.back() == '.') data.pop_back();
    lines.push_back(f[3] + " " + data);
  }
  return lines;
}

// Keeps the types whose data both sides write the same way.
std::vector<std::string> Comparable(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& l : in) {
    const std::string t = l.substr(0, l.find(' '));
    // Other types shrink to their bare name, so a TXT or SOA record still counts and keeps its
    // place in the order, but its text is not compared.
    out.push_back(t == "A" || t == "AAAA" || t == "CNAME" || t == "MX" || t == "NS" ? l : t);
  }
  return out;
}

// Starts a fresh server for each test. A port of 0 means the server did not come up; skipping in
// SetUp also keeps the test body from running.
class UnboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<Peer>(orlinde_test::PeerScript("dns_peer.py"), std::vector<std::string>{"serve", ZoneFile()});
    if (peer_->port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  }
  std::unique_ptr<Peer> peer_;
};

// Like the unbound fixture, but with a scripted server that logs what it was asked. Each test has
// its own peer, so its log starts empty.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<Peer>(orlinde_test::PeerScript("dns_script_peer.py"), std::vector<std::string>{});
    if (peer_->port() == 0) GTEST_SKIP() << "dnspython is not installed (see scripts/setup)";
  }
  // The names the peer was asked, with their EDNS0 mark, in order.
  std::vector<std::string> Asked() { return orlinde_test::SplitLines(peer_->Log()); }
  // Asked() reads the log through this pointer, so the peer must stay alive after the context is
  // destroyed.
  std::unique_ptr<Peer> peer_;
};


TEST_F(UnboundTest, AnswersAgreeWithDig) {
  struct Case {
    const char* name;
    int type;
    const char* dig_type;
    int status;
  };
  const Case cases[] = {
      {"a.test.", DNS_T_A, "A", 0},           {"five.test.", DNS_T_A, "A", 0},
      {"v6.test.", DNS_T_AAAA, "AAAA", 0},    {"txt.test.", DNS_T_TXT, "TXT", 0},
      {"test.", DNS_T_MX, "MX", 0},
      // The server gives the alias alone: a stub resolver reports NODATA.
      {"www.test.", DNS_T_A, "A", DNS_E_NODATA},
      {"nx.test.", DNS_T_A, "A", DNS_E_NXDOMAIN}, {"a.test.", DNS_T_AAAA, "AAAA", DNS_E_NODATA},
  };
  // One context serves the whole table, so a query that left something behind would show in the
  // later cases or in the final counts.
  dns_ctx* ctx = OpenCtx({peer_->port()});
  ASSERT_EQ(dns_open(ctx), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Ask(ctx, c.name, c.type);
    ASSERT_TRUE(r.called);
    EXPECT_EQ(r.status, c.status);
    // Even a negative answer hands over its packet, and more than the 12 header bytes must be
    // there before the identifier and the records are read.
    ASSERT_GT(r.packet.size(), 12u);
    EXPECT_EQ(r.packet[0], 0);  // identifier 0
    EXPECT_EQ(r.packet[1], 0);
    EXPECT_EQ(Comparable(AnswerLines(r.packet)), Comparable(DigLines(peer_->port(), c.name, c.dig_type)));
    if (c.status != 0 && std::string(c.name) != "www.test.") {
      // The negative answer carries the zone's SOA.
      const auto auth = AnswerLines(r.packet, 2);
      ASSERT_EQ(auth.size(), 1u);
      EXPECT_EQ(auth[0].substr(0, 3), "SOA");
    }
  }
  const Result www = Ask(ctx, "www.test.", DNS_T_A);
  EXPECT_EQ(AnswerLines(www.packet), (std::vector<std::string>{"CNAME web.test"}));
  // Once each callback has run, neither a query nor a request may remain in the context.
  EXPECT_EQ(dns_active(ctx), 0u);
  EXPECT_EQ(dns_nrequest(ctx), 0u);
  dns_destroy(ctx);
}

TEST_F(UnboundTest, TimeToLiveIsClampedIntoTheContextBounds) {
  dns_ctx* ctx = OpenCtx({peer_->port()});
  // Above the zone's 60, so the lower bound has to raise the TTL of each record handed to the
  // callback.
  const int32_t minttl = 400;
  ASSERT_EQ(dns_set_opt(ctx, DNS_OPT_MINTTL, &minttl, 4), 0);
  ASSERT_EQ(dns_open(ctx), 0);
  const Result r = Ask(ctx, "five.test.", DNS_T_A);  // TTL 60 in the zone
  ASSERT_EQ(r.status, 0);
  const auto* p = reinterpret_cast<const dnsc_t*>(r.packet.data());
  dns_parse ps;
  ASSERT_EQ(dns_initparse(&ps, p, p + r.packet.size(), nullptr), 0);
  ASSERT_EQ(dns_rewind_sec(&ps, DNS_S_AN), 0);
  dns_rr rr;
  int n = 0;
  while (dns_nextrr(&ps, &rr) > 0) {
    EXPECT_EQ(rr.dnsrr_ttl, 400);
    ++n;
  }
  // The count keeps the test from passing when the loop finds no record at all.
  EXPECT_EQ(n, 5);
  dns_destroy(ctx);
}

TEST_F(UnboundTest, SilentServerIsRetriedThenTheNextServerAnswers) {
  SilentServer silent;
  dns_ctx* ctx = OpenCtx({silent.port(), peer_->port()});
  // At its early retransmission point the query goes on to the next server
  // while the first request stays open for its full time-out.
  SetMs(ctx, DNS_OPT_RTRTIME, 100);
  // The time-out is far longer than the retransmission point at 100 ms, so an answer from the
  // second server comes from the early move and not from an expired request.
  SetMs(ctx, DNS_OPT_TIMEOUT, 30000);
  ASSERT_EQ(dns_open(ctx), 0);
  const Result r = Ask(ctx, "a.test.", DNS_T_A);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AnswerLines(r.packet), (std::vector<std::string>{"A 192.0.2.1"}));
  // The silent server is first in the list and gets the query once; the answer arrives before it
  // would be tried again.
  EXPECT_EQ(silent.Received(), 1);
  dns_destroy(ctx);
}

TEST_F(UnboundTest, StatisticsModeMeasuresServersAndStillAnswers) {
  SilentServer silent;
  dns_ctx* ctx = OpenCtx({silent.port(), peer_->port()});
  SetMs(ctx, DNS_OPT_TIMEOUT, 1000);
  SetU32(ctx, DNS_OPT_NTRIES, 10);
  // A table size above zero switches on the per-server statistics that the rest of this test
  // reads.
  SetU32(ctx, DNS_OPT_BSC_SIZE, 16);
  ASSERT_EQ(dns_open(ctx), 0);
  for (int i = 0; i < 5; ++i) {
    const Result r = Ask(ctx, "a.test.", DNS_T_A);
    EXPECT_EQ(r.status, 0) << i;
  }
  dns_sockaddr good = Loopback(peer_->port());
  uint64_t sent = 0;
  ASSERT_EQ(dns_get_serv_nqsent(ctx, &good, &sent), 0);
  EXPECT_GE(sent, 1u);
  // Starts negative, so the check below can only pass if a measured time was written.
  dns_msec rtt = -1;
  EXPECT_EQ(dns_get_serv_avgrtt(ctx, &good, &rtt), 0);
  EXPECT_GE(rtt, 0);
  // Requests left to the silent server end in their time-outs, counted.
  ASSERT_TRUE(Drive(ctx, [&] { return dns_active(ctx) == 0; }));
  dns_sockaddr bad = Loopback(silent.port());
  uint64_t tmo = 0;
  // In this mode the servers need not be asked in list order, so the silent one may never have
  // been tried. Its time-out count is checked only if a query reached it.
  if (silent.Received() > 0) {
    ASSERT_EQ(dns_get_serv_ntimeout(ctx, &bad, &tmo), 0);
    EXPECT_GE(tmo, 1u);
  }
  EXPECT_EQ(dns_nrequest(ctx), 0u);
  dns_destroy(ctx);
}

// With two tries and two servers, four requests go out, each ending after about 50 ms. Only then
// does the query fail, and it has no packet to hand over.
TEST(DnsEngine, ServersThatNeverAnswerEndTheQueryAfterItsTries) {
  SilentServer s1, s2;
  dns_ctx* ctx = OpenCtx({s1.port(), s2.port()});
  SetMs(ctx, DNS_OPT_TIMEOUT, 50);
  SetU32(ctx, DNS_OPT_NTRIES, 2);
  ASSERT_EQ(dns_open(ctx), 0);
  const Result r = Ask(ctx, "a.test.", DNS_T_A);
  EXPECT_EQ(r.status, DNS_E_TEMPFAIL);
  EXPECT_TRUE(r.packet.empty());
  // Two tries, each server once per try.
  EXPECT_EQ(s1.Received(), 2);
  EXPECT_EQ(s2.Received(), 2);
  EXPECT_EQ(dns_nrequest(ctx), 0u);
  dns_destroy(ctx);
}

TEST(DnsEngine, TimeLimitEndsAQueryWithRequestsOutstanding) {
  SilentServer s;
  dns_ctx* ctx = OpenCtx({s.port()});
  // The request's own time-out is 60 s, so the 100 ms limit on the whole query must be what ends
  // it, with the single request still open.
  SetMs(ctx, DNS_OPT_TIMEOUT, 60000);
  SetMs(ctx, DNS_OPT_MAXTIME, 100);
  ASSERT_EQ(dns_open(ctx), 0);
  const Result r = Ask(ctx, "a.test.", DNS_T_A);
  EXPECT_EQ(r.status, DNS_E_TEMPFAIL);
  EXPECT_EQ(s.Received(), 1);
  dns_destroy(ctx);
}

TEST_F(ScriptTest, TruncatedReplyIsAskedAgainWithEdns0) {
  dns_ctx* ctx = OpenCtx({peer_->port()});
  ASSERT_EQ(dns_open(ctx), 0);
  const Result r = Ask(ctx, "tc.example.", DNS_T_A);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AnswerLines(r.packet), (std::vector<std::string>{"A 192.0.2.7"}));
  dns_destroy(ctx);
  // Each log entry holds the name, the type number (1 is A) and the EDNS0 mark. The first request
  // goes without EDNS0, and the truncated reply brings the same question back with it.
  EXPECT_EQ(Asked(), (std::vector<std::string>{"tc.example. 1 edns=0", "tc.example. 1 edns=1"}));
}

TEST_F(ScriptTest, FormerrToEdns0FallsBackToPlainDns) {
  dns_ctx* ctx = OpenCtx({peer_->port()});
  ASSERT_EQ(dns_open(ctx), 0);
  // The flag puts EDNS0 on the very first request, which gives the server something to reject; the
  // log then shows the marks in the order 1, 0.
  const Result r = Ask(ctx, "formerr.example.", DNS_T_A, static_cast<int>(DNS_FORCEDNS0));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AnswerLines(r.packet), (std::vector<std::string>{"A 192.0.2.8"}));
  dns_destroy(ctx);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"formerr.example. 1 edns=1", "formerr.example. 1 edns=0"}));
}

TEST_F(ScriptTest, ForgedRepliesAreIgnoredAndTheRealAnswerArrives) {
  dns_ctx* ctx = OpenCtx({peer_->port()});
  // The debug callback appends to this vector through its data pointer, so the vector has to live
  // until the context is destroyed.
  std::vector<int> codes;
  dns_set_dbgfn(
      ctx, [](dns_ctx*, dns_qhdl*, int code, void*, void* data) { static_cast<std::vector<int>*>(data)->push_back(code); },
      &codes);
  ASSERT_EQ(dns_open(ctx), 0);
  const Result r = Ask(ctx, "forge.example.", DNS_T_A);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AnswerLines(r.packet), (std::vector<std::string>{"A 192.0.2.9"}));
  // Wrong identifier, wrong question and wrong port match no request; the
  // non-DNS datagram is refused; the oversized one is cut.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), DNS_D_PKT_NOREQ), 3);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), DNS_D_NET_RECVFAIL), 1);
  // Refused datagrams count as received too: three unmatched ones, the non-DNS one, the oversized
  // one and the real answer make 6.
  EXPECT_EQ(dns_nrcvd(ctx), 6u);
  dns_destroy(ctx);
}

TEST_F(ScriptTest, AliasChainsAreFollowedAndMalformedAnswersRejected) {
  dns_ctx* ctx = OpenCtx({peer_->port()});
  ASSERT_EQ(dns_open(ctx), 0);
  const Result chain = Ask(ctx, "alias.example.", DNS_T_A);
  EXPECT_EQ(chain.status, 0);
  // The callback's packet holds the whole chain in order, with both aliases ahead of the address
  // they lead to.
  EXPECT_EQ(AnswerLines(chain.packet),
            (std::vector<std::string>{"CNAME b.alias.example", "CNAME c.alias.example", "A 192.0.2.12"}));
  // An alias loop and a record for an unrelated name make the reply
  // unusable: the only server is skipped and the query fails.
  for (const char* name : {"loop.example.", "stray.example."}) {
    const Result r = Ask(ctx, name, DNS_T_A);
    EXPECT_EQ(r.status, DNS_E_TEMPFAIL) << name;
    EXPECT_TRUE(r.packet.empty()) << name;
  }
  dns_destroy(ctx);
}

TEST_F(ScriptTest, RefusingServerIsSkippedAndTheNextOneDecides) {
  SilentServer never;
  dns_ctx* ctx = OpenCtx({peer_->port()});
  // Three tries are allowed, so the single log entry per name at the end shows that the remaining
  // tries do not go back to a skipped server.
  SetU32(ctx, DNS_OPT_NTRIES, 3);
  ASSERT_EQ(dns_open(ctx), 0);
  struct Case {
    const char* name;
    int status;
  };
  // SERVFAIL and REFUSED say nothing about the name, so with no other server to ask the query
  // fails temporarily. NXDOMAIN is a real answer and is reported as it is.
  for (const Case& c : {Case{"servfail.example.", DNS_E_TEMPFAIL}, Case{"refused.example.", DNS_E_TEMPFAIL},
                        Case{"nothing.example.", DNS_E_NXDOMAIN}}) {
    const Result r = Ask(ctx, c.name, DNS_T_A);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  dns_destroy(ctx);
  // A skipped server is not asked again by that query, in any try.
  EXPECT_EQ(Asked(), (std::vector<std::string>{"servfail.example. 1 edns=0", "refused.example. 1 edns=0",
                                               "nothing.example. 1 edns=0"}));
}

TEST_F(ScriptTest, SearchListOrderMatchesTheReference) {
  const std::string long_label(60, 'l');
  // Adding the first suffix costs 61 + 8 bytes and the root 1 more, which gives 253, just inside
  // the 255 bytes a DNS name may take.
  const std::string long_name = long_label + "." + long_label + "." + long_label;  // 183 bytes of wire name
  struct Case {
    std::string conf;
    std::string name;
  };
  // The names fall on both sides of the ndots limit, which decides whether the name is tried as
  // given before or after the suffixes. "host" has 0 dots, under the default 1; "x.host" has 1,
  // which reaches the default but not ndots:3. With ndots:0 even "h" reaches the limit.
  const Case cases[] = {
      {"search a.example b.example\n", "host"},
      {"search a.example b.example\n", "x.host"},
      {"search a.example b.example\noptions ndots:3\n", "x.host"},
      {"domain d.example\noptions ndots:0\n", "h"},
      {"search " + long_label + ".example short.example\noptions ndots:5\n", long_name},
  };
  orlinde_test::TempDir dir("dns_search");
  const std::string conf_path = dir.file("resolv.conf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf + " / " + c.name);
    // The peer listens on a port of its own choosing, so the port has to come in through an
    // options line of the file.
    const std::string conf =
        "nameserver 127.0.0.1\noptions port:" + std::to_string(peer_->port()) + "\n" + c.conf;
    ASSERT_TRUE(orlinde_test::WriteFile(conf_path, conf));
    // The expected order is not written in this test: the reference script works it out from the
    // same configuration text and name.
    const auto ref = orlinde_test::RunPythonScript(orlinde_test::PeerScript("dns_search_ref.py"), {c.name}, conf);
    ASSERT_EQ(ref.status, 0);
    // The variable is needed only while dns_init reads the configuration, and it is removed right
    // after so that later contexts in this process do not pick up the file.
    setenv("UDNS_RESOLV_CONF", conf_path.c_str(), 1);
    dns_ctx* ctx = dns_new(nullptr);
    // The second argument also opens the context, so Ask can follow without a dns_open.
    ASSERT_EQ(dns_init(ctx, 1), 0);
    unsetenv("UDNS_RESOLV_CONF");
    // The peer's log grows over all cases; only the entries past this point belong to the current
    // query.
    const size_t before = Asked().size();
    const Result r = Ask(ctx, c.name, DNS_T_A);
    // Each candidate name must fail for the search to run through the whole list; an early success
    // would cut the order short.
    EXPECT_EQ(r.status, DNS_E_NXDOMAIN);
    std::vector<std::string> asked;
    const auto all = Asked();
    for (size_t i = before; i < all.size(); ++i) asked.push_back(all[i].substr(0, all[i].find(' ')));
    EXPECT_EQ(asked, orlinde_test::SplitLines(ref.out));
    dns_destroy(ctx);
  }
}

TEST_F(UnboundTest, NodataAsSubmittedWinsOverNxdomainWithASuffix) {
  dns_ctx* ctx = OpenCtx({peer_->port()});
  // "a.test" has one dot, which meets the default ndots of 1, so it is asked as given first and as
  // a.test.test afterwards.
  ASSERT_EQ(dns_add_srch(ctx, "test"), 0);
  ASSERT_EQ(dns_open(ctx), 0);
  // a.test has no AAAA (NODATA); a.test.test does not exist (NXDOMAIN).
  const Result r = Ask(ctx, "a.test", DNS_T_AAAA);
  EXPECT_EQ(r.status, DNS_E_NODATA);
  const auto* p = reinterpret_cast<const dnsc_t*>(r.packet.data());
  // The question section starts right after the 12-byte header. Its name shows that the packet
  // handed over belongs to the NODATA answer and not to the later NXDOMAIN.
  const dnsc_t* cur = p + 12;
  dns_rr q;
  ASSERT_EQ(dns_getrr(p, &cur, p + r.packet.size(), DNS_S_QD, &q), 0);
  EXPECT_STREQ(dns_dntosp(q.dnsrr_dn), "a.test");
  dns_destroy(ctx);
}

TEST_F(ScriptTest, EqualQueriesShareOneRequestWhenSharingIsOn) {
  // A size of 16 turns sharing on and 0 turns it off.
  for (unsigned shsize : {16u, 0u}) {
    SCOPED_TRACE(shsize);
    dns_ctx* ctx = OpenCtx({peer_->port()}, shsize);
    ASSERT_EQ(dns_open(ctx), 0);
    // The peer's answer counts how often a name was asked, so each round needs its own name to
    // start again at 10.0.0.1.
    const std::string name = "count.s" + std::to_string(shsize) + ".example.";
    Result a, b;
    ASSERT_NE(dns_submit_p(ctx, name.c_str(), DNS_C_IN, DNS_T_A, 0, nullptr, Record, &a), nullptr);
    // Submitted before anything is driven, so the first query is still unanswered when its twin
    // arrives. That is the condition for sharing one request.
    ASSERT_NE(dns_submit_p(ctx, name.c_str(), DNS_C_IN, DNS_T_A, 0, nullptr, Record, &b), nullptr);
    ASSERT_TRUE(Drive(ctx, [&] { return a.called && b.called; }));
    EXPECT_EQ(a.ncalls, 1);
    EXPECT_EQ(b.ncalls, 1);
    // A set, because without sharing the two replies may reach the two queries in either order.
    // With sharing both hold the same address and the set shrinks to one element.
    std::set<std::string> got = {AnswerLines(a.packet).at(0), AnswerLines(b.packet).at(0)};
    if (shsize != 0) {
      EXPECT_EQ(got, (std::set<std::string>{"A 10.0.0.1"}));
    } else {
      EXPECT_EQ(got, (std::set<std::string>{"A 10.0.0.1", "A 10.0.0.2"}));
    }
    EXPECT_EQ(dns_nqhandle(ctx), 0u);
    dns_destroy(ctx);
  }
}

TEST_F(ScriptTest, CancelCallsOnceAndLeavesOtherHandlesRunning) {
  dns_ctx* ctx = OpenCtx({peer_->port()}, 16);
  ASSERT_EQ(dns_open(ctx), 0);
  Result silent, a, b;
  dns_qhdl* qs = dns_submit_p(ctx, "silent.example.", DNS_C_IN, DNS_T_A, 0, nullptr, Record, &silent);
  dns_qhdl* qa = dns_submit_p(ctx, "count.c.example.", DNS_C_IN, DNS_T_A, 0, nullptr, Record, &a);
  ASSERT_NE(dns_submit_p(ctx, "count.c.example.", DNS_C_IN, DNS_T_A, 0, nullptr, Record, &b), nullptr);
  ASSERT_NE(qs, nullptr);
  ASSERT_NE(qa, nullptr);
  dns_timeouts(ctx, dns_tv_infinite, dns_tv_zero);  // both are sent
  EXPECT_EQ(dns_cancel(ctx, qs), 0);
  // This handle shares its request with b. Cancelling it must detach only this handle and leave
  // the request running for the other.
  EXPECT_EQ(dns_cancel(ctx, qa), 0);
  EXPECT_EQ(silent.ncalls, 1);
  EXPECT_EQ(silent.status, DNS_E_CANCEL);
  EXPECT_EQ(a.ncalls, 1);
  EXPECT_EQ(a.status, DNS_E_CANCEL);
  ASSERT_TRUE(Drive(ctx, [&] { return b.called; }));
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(AnswerLines(b.packet), (std::vector<std::string>{"A 10.0.0.1"}));
  // Checked again after more input has been processed: a late reply must not call a cancelled
  // query's callback a second time.
  EXPECT_EQ(silent.ncalls, 1);
  EXPECT_EQ(a.ncalls, 1);
  EXPECT_EQ(dns_active(ctx), 0u);
  EXPECT_EQ(dns_cancel(ctx, nullptr), DNS_E_INVAL);
  dns_destroy(ctx);
}

TEST_F(ScriptTest, ClosingEndsEveryQueryWithCancel) {
  dns_ctx* ctx = OpenCtx({peer_->port()}, 16);
  ASSERT_EQ(dns_open(ctx), 0);
  Result r[3];
  // Three equal queries with sharing on, so closing has to reach each handle, including those
  // attached to another's request.
  for (Result& x : r) ASSERT_NE(dns_submit_p(ctx, "silent.example.", DNS_C_IN, DNS_T_A, 0, nullptr, Record, &x), nullptr);
  dns_timeouts(ctx, dns_tv_infinite, dns_tv_zero);
  // The callbacks run before dns_close returns, so the results can be checked straight away
  // without driving the context.
  dns_close(ctx);
  for (const Result& x : r) {
    EXPECT_EQ(x.ncalls, 1);
    EXPECT_EQ(x.status, DNS_E_CANCEL);
  }
  // With a null array dns_sockio only counts, and a closed context has no sockets.
  EXPECT_EQ(dns_sockio(ctx, nullptr, 0), 0);
  // The configuration stays: the context opens and answers again.
  ASSERT_EQ(dns_open(ctx), 0);
  EXPECT_EQ(Ask(ctx, "count.again.example.", DNS_T_A).status, 0);
  dns_destroy(ctx);
}

// A parse function that returns the number of A records as its result.
int CountA(dns_ctx*, dns_qhdl*, const dnsc_t*, const dnsc_t* pkt, const dnsc_t* cur, const dnsc_t* end, void** result,
           int) {
  // The low four bits of the fourth header byte are the response code. It is checked first because
  // a missing name should be reported as such and not as zero records.
  if ((pkt[3] & 0x0F) == DNS_R_NXDOMAIN) return DNS_E_NXDOMAIN;
  dns_parse p;
  if (dns_initparse(&p, pkt, end, cur) != 0) return DNS_E_PROTOCOL;
  // The filter limits the loop to A records of class IN, so aliases in the answer are not counted.
  dns_parse_filter(&p, nullptr, DNS_C_IN, DNS_T_A);
  dns_rr rr;
  int n = 0;
  while (dns_nextrr(&p, &rr) > 0) ++n;
  // The result goes to the caller, who releases it with free, so it has to come from malloc.
  auto* out = static_cast<int*>(std::malloc(sizeof(int)));
  if (out == nullptr) return DNS_E_NOMEM;
  *out = n;
  *result = out;
  // A return value of zero or more means success and becomes the context's status, here the size
  // of the result. Negative values are errors.
  return static_cast<int>(sizeof(int));
}

TEST_F(UnboundTest, SynchronousResolutionReturnsTheParsedResult) {
  dns_ctx* ctx = OpenCtx({peer_->port()});
  ASSERT_EQ(dns_open(ctx), 0);
  // Drives the context by itself until the answer is in, then returns what the parse function
  // stored. On failure it returns null, and the reason is left in the context's status.
  void* res = dns_resolve_p(ctx, "five.test.", DNS_C_IN, DNS_T_A, 0, CountA);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(*static_cast<int*>(res), 5);
  EXPECT_EQ(dns_get_status(ctx), static_cast<int>(sizeof(int)));
  std::free(res);
  EXPECT_EQ(dns_resolve_p(ctx, "nx.test.", DNS_C_IN, DNS_T_A, 0, CountA), nullptr);
  EXPECT_EQ(dns_get_status(ctx), DNS_E_NXDOMAIN);
  dns_destroy(ctx);
}

// A refused submission returns a null handle and leaves the reason in the status. The callback
// never runs, so a host must not wait for it.
TEST(DnsEngine, SubmissionRefusesWhatCannotBeAsked) {
  SilentServer s;
  dns_ctx* ctx = OpenCtx({s.port()});
  Result r;
  // Not open yet.
  EXPECT_EQ(dns_submit_p(ctx, "a.test.", DNS_C_IN, DNS_T_A, 0, nullptr, Record, &r), nullptr);
  EXPECT_EQ(dns_get_status(ctx), DNS_E_INVAL);
  ASSERT_EQ(dns_open(ctx), 0);
  struct Case {
    const char* name;
    int cls, type;
    uint32_t flags;
    int status;
  };
  // The refusals come from a zero class, a zero type, an empty label between two dots, and two
  // pairs of flags that cannot be combined in this context.
  const Case cases[] = {
      {"a.test.", 0, DNS_T_A, 0, DNS_E_BADQUERY},
      {"a.test.", DNS_C_IN, 0, 0, DNS_E_BADQUERY},
      {"a..test", DNS_C_IN, DNS_T_A, 0, DNS_E_BADQUERY},
      {"a.test.", DNS_C_IN, DNS_T_A, DNS_RCRS | DNS_DCACHE, DNS_E_BADQUERY},
      // No TCP in this context: a query that may exceed 512 bytes but may not
      // use EDNS0 has no way to go.
      {"a.test.", DNS_C_IN, DNS_T_A, DNS_NOEDNS0 | DNS_NO512, DNS_E_BADQUERY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dns_submit_p(ctx, c.name, c.cls, c.type, static_cast<int>(c.flags), nullptr, Record, &r), nullptr) << c.name;
    EXPECT_EQ(dns_get_status(ctx), c.status) << c.name;
  }
  EXPECT_FALSE(r.called);
  // A cache-only query that the cache cannot answer ends at once, unsent.
  const Result co = Ask(ctx, "a.test.", DNS_T_A, static_cast<int>(DNS_CHONLY));
  EXPECT_EQ(co.status, DNS_E_TEMPFAIL);
  EXPECT_EQ(dns_nsent(ctx), 0u);
  EXPECT_EQ(s.Received(), 0);
  dns_destroy(ctx);
}

TEST(DnsEngine, EveryUsedSocketIsReplacedByOneOnAFreshPort) {
  // Without configured interfaces the context still spreads its queries
  // over sockets bound to random ports.
  SilentServer s;
  dns_ctx* ctx = OpenCtx({s.port()});
  ASSERT_EQ(dns_open(ctx), 0);
  std::set<int> ports;
  std::vector<dns_qhdl*> handles;
  Result r[40];
  for (Result& x : r) {
    handles.push_back(dns_submit_p(ctx, "a.test.", DNS_C_IN, DNS_T_A, 0, nullptr, Record, &x));
    // Runs after each submission so that every query is sent by itself and can use up a socket
    // before the next one is submitted.
    dns_timeouts(ctx, dns_tv_infinite, dns_tv_zero);
  }
  // The sockets in use, as a host sees them.
  dns_ios ios[64];
  const int n = dns_sockio(ctx, ios, 64);
  EXPECT_GT(n, 4);
  // The second bound keeps the loop inside the array should the context report more sockets than
  // fit in it.
  for (int i = 0; i < n && i < 64; ++i) {
    dns_sockaddr sa;
    socklen_t l = sizeof sa.sin;
    ASSERT_EQ(getsockname(ios[i].dnsio_sock, &sa.sa, &l), 0);
    ports.insert(ntohs(sa.sin.sin_port));
  }
  // The set drops duplicates, so equal sizes mean that no two sockets share a port.
  EXPECT_EQ(static_cast<int>(ports.size()), n);
  for (dns_qhdl* qh : handles) dns_cancel(ctx, qh);
  dns_destroy(ctx);
}

// Runs a separate client program against three servers at once: one that answers, one that follows
// a script and one that stays silent.
TEST(DnsEngine, PlainCHostResolvesThroughRealServers) {
  Peer unbound(orlinde_test::PeerScript("dns_peer.py"), {"serve", ZoneFile()});
  if (unbound.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  Peer script(orlinde_test::PeerScript("dns_script_peer.py"), {});
  if (script.port() == 0) GTEST_SKIP() << "dnspython is not installed (see scripts/setup)";
  SilentServer silent;
  const auto r = orlinde_test::RunCommand(orlinde_test::ShellCommand(
      {std::string(ORLINDE_BINARY_DIR) + "/tests/dns_c_client", std::to_string(unbound.port()),
       std::to_string(script.port()), std::to_string(silent.port())}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  // The exact line count catches a client that stopped early, which the exit status and the search
  // for "FAILED" might not show.
  EXPECT_EQ(orlinde_test::SplitLines(r.out).size(), 20u) << r.out;
}

// What a host's event loop and timer learn through the callbacks.
struct Notes {
  std::vector<std::string> pm;
  std::vector<long long> timer;  // ms; -1 infinite; -2 cancelled (null context)
};

TEST(DnsEngine, SocketAndTimerCallbacksFollowTheContext) {
  SilentServer s;
  dns_ctx* ctx = OpenCtx({s.port()});
  Notes notes;
  dns_set_pmcbck(
      ctx,
      [](dns_ctx*, int code, dns_ios* ios, void*, void* data) {
        // Indexed directly by the callback's code, so the order of the names has to match the
        // numbers 0 to 6.
        static const char* const kNames[] = {"OPEN", "CLOSE", "ADD", "DELETE", "REQUEST", "MODIFY", "DROP"};
        std::string n = kNames[code];
        // Only these three codes are noted with their event mask, which gives entries such as
        // "REQUEST:1" beside a plain "ADD".
        if (ios != nullptr && (code == DNS_PM_REQUEST || code == DNS_PM_MODIFY || code == DNS_PM_DROP))
          n += ":" + std::to_string(ios->dnsio_events);
        static_cast<Notes*>(data)->pm.push_back(n);
      },
      &notes);
  dns_set_tmcbck(
      ctx,
      [](dns_ctx* c, dns_timeval when, void* data) {
        // The null context has to be tested first: a cancelled timer also comes with a time, which
        // would otherwise be noted as a real deadline.
        long long v = c == nullptr ? -2
                      : dns_timecmp_w(when, dns_tv_infinite) == 0
                          ? -1
                          : static_cast<long long>(when.tv_sec) * 1000 + when.tv_usec / 1000;
        static_cast<Notes*>(data)->timer.push_back(v);
      },
      &notes);
  SetMs(ctx, DNS_OPT_TIMEOUT, 30000);
  ASSERT_EQ(dns_open(ctx), 0);
  // The table opened, then each ready socket was added and watched for input.
  ASSERT_GE(notes.pm.size(), 4u);
  EXPECT_EQ(notes.pm[0], "OPEN");
  EXPECT_EQ(notes.pm[1], "ADD");
  EXPECT_EQ(notes.pm[2], "REQUEST:1");
  EXPECT_EQ(notes.pm[3], "MODIFY:1");
  Result r;
  // Submitting only queues the query. It asks for a timer at 0, and the dns_timeouts call below
  // does the sending.
  dns_qhdl* qh = dns_submit_p(ctx, "a.test.", DNS_C_IN, DNS_T_A, 0, nullptr, Record, &r);
  ASSERT_NE(qh, nullptr);
  // A new query asks for the time-out processing at once; after sending,
  // the timer is set to the request's time-out.
  ASSERT_FALSE(notes.timer.empty());
  EXPECT_EQ(notes.timer.back(), 0);
  dns_timeouts(ctx, dns_tv_infinite, dns_tv_zero);
  // The range leaves up to a second for the time that passed since sending; the timer can never
  // exceed the configured 30000 ms.
  EXPECT_GT(notes.timer.back(), 29000);
  EXPECT_LE(notes.timer.back(), 30000);
  EXPECT_EQ(dns_cancel(ctx, qh), 0);
  // With the only query gone there is nothing left to time, so the timer is set to infinite. It is
  // cancelled only when the context closes.
  EXPECT_EQ(notes.timer.back(), -1);
  dns_close(ctx);
  EXPECT_EQ(notes.timer.back(), -2);
  EXPECT_EQ(notes.pm.back(), "CLOSE");
  // A host that registers sockets on ADD and drops them on DELETE must end up with none, so the
  // two have to balance by the time of the close.
  EXPECT_EQ(std::count(notes.pm.begin(), notes.pm.end(), "ADD"), std::count(notes.pm.begin(), notes.pm.end(), "DELETE"));
  dns_destroy(ctx);
}

}  // namespace
