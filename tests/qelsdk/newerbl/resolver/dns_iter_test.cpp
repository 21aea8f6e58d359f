// Iterative resolution against a local tree of authoritative servers: nsd
// on 127.0.0.1 (the root), 127.0.0.2 ("test.") and 127.0.0.3 ("sub.test.",
// "gl.test.", "lame.test."), started by tests/tools/dns_peer.py from the
// zone files in tests/data/dns/iter, with unbound over the same tree as the
// reference resolver. The context's only root is 127.0.0.1; every server
// listens on the context's port.
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

#include "dns_cache_test_util.h"
#include "dns_ctx_internal.h"
#include "dns_engine_test_util.h"

namespace {

using dns_engine_test::AnswerLines;
using dns_engine_test::Drive;
using dns_engine_test::Peer;
using dns_engine_test::SetMs;
using dns_engine_test::SetU32;

std::string ZoneDir() { return std::string(ORLINDE_TEST_DATA) + "/dns/iter"; }

// What a query delivered, with the requests its handle counts.
struct Outcome {
  bool called = false;
  int status = 1;
  unsigned sent = 0;
  std::vector<std::string> answer;  // sorted "TYPE data" lines
  std::vector<std::string> authority, additional;  // in packet order
};

void Collect(dns_ctx* ctx, dns_qhdl* qh, void* result, unsigned size, void* data) {
  auto* o = static_cast<Outcome*>(data);
  o->called = true;
  o->status = dns_get_status(ctx);
  o->sent = dns_qnsent(qh);
  if (result != nullptr) {
    const std::string pkt(static_cast<const char*>(result), size);
    o->answer = AnswerLines(pkt);
    std::sort(o->answer.begin(), o->answer.end());
    o->authority = AnswerLines(pkt, DNS_S_NS);
    o->additional = AnswerLines(pkt, DNS_S_AR);
  }
}

// Counts debug events by code.
struct Events {
  std::map<int, int> n;
};

void CountEvent(dns_ctx*, dns_qhdl*, int code, void*, void* data) { ++static_cast<Events*>(data)->n[code]; }

class IterativeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new Peer(orlinde_test::PeerScript("dns_peer.py"), {"nsd", ZoneDir()});
    std::istringstream words(peer_->line());
    words >> nsd_port_ >> unbound_port_;
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (peer_->port() == 0) GTEST_SKIP() << "nsd or dnspython is not installed (see scripts/setup)";
  }
  void TearDown() override {
    for (dns_ctx* c : ctxs_) dns_destroy(c);
    for (dns_cache* c : caches_) dns_cache_destroy(c);
  }

  // A context whose root is the local root server (on `port`, else the
  // tree's); with `caches`, a recursion cache and a separate answer cache.
  dns_ctx* IterCtx(bool caches, const std::vector<std::pair<int, uint32_t>>& opts = {}, int port = 0) {
    dns_ctx* ctx = dns_new(nullptr);
    ctxs_.push_back(ctx);
    dns_reset(ctx);
    EXPECT_EQ(dns_add_root(ctx, "127.0.0.1"), 1);
    SetU32(ctx, DNS_OPT_PORT, static_cast<uint32_t>(port != 0 ? port : nsd_port_));
    // Generous time-outs: a busy machine must not turn into retransmissions.
    SetMs(ctx, DNS_OPT_TIMEOUT, 30000);
    SetMs(ctx, DNS_OPT_MAXTIME, 120000);
    for (const auto& [opt, v] : opts) SetU32(ctx, opt, v);
    if (caches) {
      dns_cache* answers = dns_cache_init(1 << 20);
      dns_cache* referrals = dns_cache_init(1 << 20);
      caches_.push_back(answers);
      caches_.push_back(referrals);
      const int ncache = DNS_CR_NCACHE;
      dns_cacher_setopt(dns_cache_cacher(answers), DNS_CROPT_FLAGS, &ncache, sizeof ncache);
      EXPECT_EQ(dns_set_cache(ctx, DNS_CU_ANS, dns_cache_cacher(answers)), 0);
      EXPECT_EQ(dns_set_cache(ctx, DNS_CU_REF, dns_cache_cacher(referrals)), 0);
    }
    EXPECT_EQ(dns_open(ctx), 0);
    return ctx;
  }

  // A stub context asking the reference resolver.
  dns_ctx* ReferenceCtx() {
    dns_ctx* ctx = dns_engine_test::OpenCtx({unbound_port_});
    ctxs_.push_back(ctx);
    SetMs(ctx, DNS_OPT_TIMEOUT, 30000);
    EXPECT_EQ(dns_open(ctx), 0);
    return ctx;
  }

  static Outcome Resolve(dns_ctx* ctx, const std::string& name, int type, int flags) {
    Outcome o;
    dnsc_t dn[DNS_MAXDN];
    EXPECT_GT(dns_ptodn(name.c_str(), 0, dn, sizeof dn, nullptr), 0) << name;
    dns_qhdl* qh = dns_submit_dn(ctx, dn, DNS_C_IN, type, flags, nullptr, Collect, &o);
    EXPECT_NE(qh, nullptr) << name << ": " << dns_get_status(ctx);
    if (qh == nullptr) return o;
    EXPECT_TRUE(Drive(ctx, [&] { return o.called; })) << name;
    return o;
  }

  static Peer* peer_;
  static int nsd_port_;
  static int unbound_port_;
  // Outlives the contexts: closing one still reports events.
  Events events_;
  std::vector<dns_ctx*> ctxs_;
  std::vector<dns_cache*> caches_;
};

Peer* IterativeTest::peer_ = nullptr;
int IterativeTest::nsd_port_ = 0;
int IterativeTest::unbound_port_ = 0;

// Names the tree answers, the requests a resolution from the root takes
// without caches (the child query of a glueless name server counts with
// its parent), and the final status.
struct TreeCase {
  const char* name;
  int type;
  unsigned sends;  // 0: not fixed (server order decides)
  int status;
};

constexpr TreeCase kAnswered[] = {
    {"www.test.", DNS_T_A, 2, 0},
    {"www.sub.test.", DNS_T_A, 3, 0},
    // An alias into the child zone comes with the child's referral.
    {"alias.test.", DNS_T_A, 3, 0},
    // An alias that leaves the zone upwards starts again at the root.
    {"back.sub.test.", DNS_T_A, 5, 0},
    // Five aliases back and forth between two zones.
    {"chain1.test.", DNS_T_A, 9, 0},
    // gl.test.'s only name server has no glue: a child query finds it.
    {"www.gl.test.", DNS_T_A, 6, 0},
    // One of lame.test.'s two servers refers back up to "test.".
    {"www.lame.test.", DNS_T_A, 0, 0},
    {"txt.test.", DNS_T_TXT, 2, 0},
    {"mx.test.", DNS_T_MX, 2, 0},
    {"none.sub.test.", DNS_T_A, 3, DNS_E_NXDOMAIN},
    {"www.test.", DNS_T_AAAA, 2, DNS_E_NODATA},
};

TEST_F(IterativeTest, AnswersMatchTheReferenceResolver) {
  if (unbound_port_ == 0) GTEST_SKIP() << "unbound is not installed (see scripts/setup)";
  dns_ctx* ref = ReferenceCtx();
  for (bool caches : {false, true}) {
    dns_ctx* ctx = IterCtx(caches);
    for (const TreeCase& c : kAnswered) {
      SCOPED_TRACE(std::string(c.name) + " " + dns_typename(c.type) + (caches ? " with caches" : ""));
      const Outcome want = Resolve(ref, c.name, c.type, 0);
      const Outcome got = Resolve(ctx, c.name, c.type, DNS_RCRS);
      EXPECT_EQ(want.status, c.status);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.answer, want.answer);
      if (!caches && c.sends != 0) {
        EXPECT_EQ(got.sent, c.sends);
      }
    }
  }
}

TEST_F(IterativeTest, CachedZoneCutIsTheNextStart) {
  dns_ctx* ctx = IterCtx(true);
  Events& ev = events_;
  dns_set_dbgfn(ctx, CountEvent, &ev);
  // The first resolution walks root, test., sub.test.; the referrals are
  // kept for their zone cuts, so the next name in sub.test. is asked of
  // its server at once.
  EXPECT_EQ(Resolve(ctx, "www.sub.test.", DNS_T_A, DNS_RCRS).sent, 3u);
  EXPECT_EQ(ev.n[DNS_D_PKT_RPNS], 2);
  const Outcome next = Resolve(ctx, "host.sub.test.", DNS_T_A, DNS_RCRS);
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.answer, std::vector<std::string>{"A 127.0.0.3"});
  EXPECT_EQ(next.sent, 1u);
  EXPECT_GE(ev.n[DNS_D_CU_NS], 1);
  EXPECT_GE(ev.n[DNS_D_CU_SERV], 1);
  // A sibling zone starts one level up, at "test.".
  EXPECT_EQ(Resolve(ctx, "www.lame.test.", DNS_T_A, DNS_RCRS).status, 0);
  EXPECT_EQ(Resolve(ctx, "www.test.", DNS_T_A, DNS_RCRS).sent, 1u);
}

TEST_F(IterativeTest, GluelessNameServerIsFoundByAChildQuery) {
  dns_ctx* ctx = IterCtx(false);
  Events& ev = events_;
  dns_set_dbgfn(ctx, CountEvent, &ev);
  const Outcome o = Resolve(ctx, "www.gl.test.", DNS_T_A, DNS_RCRS);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.answer, std::vector<std::string>{"A 192.0.2.4"});
  // Nothing is left running or parked once the parent completed.
  EXPECT_EQ(dns_active(ctx), 0);
}

// Trees built to make a resolver loop or wander: each ends with the
// status the budgets or the loop check give, and unbound gives up on the
// same names.
struct HostileCase {
  const char* name;
  std::vector<std::pair<int, uint32_t>> opts;
  int status;
  bool reference_fails;  // unbound is asked too (it answers quickly)
};

TEST_F(IterativeTest, HostileTreesEndWithinTheBudgets) {
  const HostileCase cases[] = {
      // loop1.test. -> loop2.sub.test. -> loop1.test.
      {"loop1.test.", {}, DNS_E_CNLOOP, true},
      // Five aliases with room for two.
      {"chain1.test.", {{DNS_OPT_MAXALIAS, 3}}, DNS_E_TEMPFAIL, false},
      // The name servers of nsloop1 and nsloop2 lie in each other.
      {"www.nsloop1.test.", {}, DNS_E_TEMPFAIL, true},
      {"www.nsloop1.test.", {{DNS_OPT_MAXCHILD, 1}}, DNS_E_TEMPFAIL, false},
      // Its only server is the root server, which refers back up.
      {"www.dead.test.", {}, DNS_E_TEMPFAIL, false},
      // Three zones need three sends; a budget of 3 allows two.
      {"www.sub.test.", {{DNS_OPT_MAXLOOP, 3}}, DNS_E_TEMPFAIL, false},
      // A budget of 1 allows no send at all.
      {"www.test.", {{DNS_OPT_MAXLOOP, 1}}, DNS_E_TEMPFAIL, false},
  };
  dns_ctx* ref = unbound_port_ != 0 ? ReferenceCtx() : nullptr;
  for (bool caches : {false, true}) {
    for (const HostileCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (caches ? " with caches" : ""));
      dns_ctx* ctx = IterCtx(caches, c.opts);
      const Outcome o = Resolve(ctx, c.name, DNS_T_A, DNS_RCRS);
      EXPECT_EQ(o.status, c.status);
      EXPECT_TRUE(o.answer.empty());
      EXPECT_EQ(dns_active(ctx), 0);
      if (ref != nullptr && c.reference_fails && !caches) {
        EXPECT_EQ(Resolve(ref, c.name, DNS_T_A, 0).status, DNS_E_TEMPFAIL);
      }
    }
  }
}

TEST_F(IterativeTest, LameReferralIsReportedAndSkipped) {
  dns_ctx* ctx = IterCtx(false);
  Events& ev = events_;
  dns_set_dbgfn(ctx, CountEvent, &ev);
  EXPECT_EQ(Resolve(ctx, "www.dead.test.", DNS_T_A, DNS_RCRS).status, DNS_E_TEMPFAIL);
  // The lame server is skipped for the rest of the query.
  EXPECT_EQ(ev.n[DNS_D_PKT_LAME], 1);
}

// A referral whose only name server lies outside the zone of the server
// that sent it: the glue for it is not believed (nor cached); the name
// server's address is looked up from the root instead.
TEST_F(IterativeTest, OutOfZoneGlueIsNotBelieved) {
  Peer script(orlinde_test::PeerScript("dns_script_peer.py"), {});
  if (script.port() == 0) GTEST_SKIP() << "dnspython is not installed (see scripts/setup)";
  dns_ctx* ctx = IterCtx(true, {}, script.port());
  const Outcome o = Resolve(ctx, "ooz.test.", DNS_T_A, DNS_RCRS);
  EXPECT_EQ(o.status, DNS_E_TEMPFAIL);
  EXPECT_TRUE(o.answer.empty());
  script.Stop();
  int asked = 0, evil = 0;
  for (const std::string& l : orlinde_test::SplitLines(script.Log())) {
    asked += l.rfind("ooz.test. ", 0) == 0;
    evil += l.rfind("ns.evil. ", 0) == 0;
  }
  // The root and the parent zone were asked; the out-of-zone server only
  // by name.
  EXPECT_EQ(asked, 2);
  EXPECT_GE(evil, 1);
  dns_cdata* cd = dns_cdata_init(256);
  dnsc_t dn[DNS_MAXDN];
  ASSERT_GT(dns_ptodn("ns.evil.", 0, dn, sizeof dn, nullptr), 0);
  ASSERT_EQ(dns_cdata_setdn(cd, dn), 0);
  dns_cdata_settyp(cd, DNS_T_A);
  for (dns_cache* c : caches_) EXPECT_EQ(dns_cacher_get(dns_cache_cacher(c), cd, dns_gettime(nullptr)), 0);
  dns_cdata_free(cd);
}

TEST_F(IterativeTest, PlainCHostResolvesIterativelyWithTypedCalls) {
  const auto r = orlinde_test::RunCommand(orlinde_test::ShellCommand(
      {std::string(ORLINDE_BINARY_DIR) + "/tests/dns_c_client", "iter", std::to_string(nsd_port_)}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  EXPECT_EQ(orlinde_test::SplitLines(r.out).size(), 9u) << r.out;
}

// Cached name servers of a zone start the walk there. When only some of
// them have cached addresses and those fail, the walk climbs (here on to
// the roots) and finds the zone's real server; when every one of them had
// an address, their failure ends the query.
TEST_F(IterativeTest, PartlyKnownCachedZoneCutClimbsWhenItFails) {
  using dns_cache_test::A;
  using dns_cache_test::Put;
  using dns_test::Dn;
  const struct {
    const char* what;
    bool both_known;
    int status;
  } cases[] = {
      {"one of two name servers has an address", false, 0},
      {"both name servers have addresses", true, DNS_E_TEMPFAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.n.clear();
    dns_ctx* ctx = IterCtx(true);
    dns_set_dbgfn(ctx, CountEvent, &events_);
    dns_cache* referrals = caches_.back();
    const dns_time now = dns_gettime(nullptr);
    // The cached addresses are the root server's, which is lame for the zone.
    ASSERT_EQ(Put(referrals, "sub.test.", DNS_T_NS, {Dn("ns.sub.test."), Dn("other.sub.test.")}, 3600, now), 0);
    ASSERT_EQ(Put(referrals, "ns.sub.test.", DNS_T_A, {A(127, 0, 0, 1)}, 3600, now), 0);
    if (c.both_known) {
      ASSERT_EQ(Put(referrals, "other.sub.test.", DNS_T_A, {A(127, 0, 0, 1)}, 3600, now), 0);
    }
    const Outcome o = Resolve(ctx, "www.sub.test.", DNS_T_A, DNS_RCRS);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(events_.n[DNS_D_CU_NS], 1);
    EXPECT_EQ(events_.n[DNS_D_PKT_LAME], 1);
    if (c.status == 0) {
      EXPECT_EQ(o.answer, (std::vector<std::string>{"A 192.0.2.2", "A 192.0.2.3"}));
      // The lame server, then root, test., sub.test.
      EXPECT_EQ(o.sent, 4u);
    } else {
      EXPECT_EQ(o.sent, 1u);
    }
    dns_set_dbgfn(ctx, nullptr, nullptr);
  }
}

// An alias taken from the answer cache that turns out to loop back is not
// trusted: the chain is cut back to where the cached part began and the name
// is resolved again from the network (where the loop here is real).
TEST_F(IterativeTest, LoopThroughACachedAliasIsResolvedAgain) {
  dns_ctx* ctx = IterCtx(true);
  Outcome o;
  dnsc_t dn[DNS_MAXDN], target[DNS_MAXDN];
  ASSERT_GT(dns_ptodn("loop1.test.", 0, dn, sizeof dn, nullptr), 0);
  ASSERT_GT(dns_ptodn("loop2.sub.test.", 0, target, sizeof target, nullptr), 0);
  dns_qhdl* qh = dns_submit_dn(ctx, dn, DNS_C_IN, DNS_T_A, static_cast<int>(DNS_RCRS), nullptr, Collect, &o);
  ASSERT_NE(qh, nullptr);
  // The query stands where a cached alias loop1.test -> loop2.sub.test
  // would have moved it before it started.
  dns_query* q = qh->dnsqh_q;
  dns_rc* rc = dns_query_rc(q);
  const unsigned len = dns_dnlen(target);
  auto* cn = static_cast<dns_cn*>(dns_calloc(1, offsetof(dns_cn, dnscn_dn) + len));
  ASSERT_NE(cn, nullptr);
  cn->dnscn_ttl = 300;
  cn->dnscn_cached = 1;
  std::memcpy(cn->dnscn_dn, target, len);
  dns_dl_insert_before(&rc->dnsrc_cnames, &cn->dnscn_link);
  q->dnsq_qdn = cn->dnscn_dn;
  rc->dnsrc_ctl = q->dnsq_qdn;
  --rc->dnsrc_nalias;
  ASSERT_TRUE(Drive(ctx, [&] { return o.called; }));
  EXPECT_EQ(o.status, DNS_E_CNLOOP);
  // root, test., sub.test. for the cached target; then test. (its cut now
  // cached) and sub.test. again for the name itself once the cached alias
  // was dropped.
  EXPECT_EQ(o.sent, 5u);
}

}  // namespace

namespace {

// An alias reached during the walk whose target is already in the answer
// cache: the walk stops there. The cached address differs from the zone's,
// so the answer shows where it came from; the target's server is never
// asked.
TEST_F(IterativeTest, AliasTargetInTheAnswerCacheEndsTheWalk) {
  using dns_cache_test::A;
  using dns_cache_test::Put;
  dns_ctx* ctx = IterCtx(true);
  dns_set_dbgfn(ctx, CountEvent, &events_);
  dns_cache* answers = caches_[caches_.size() - 2];
  ASSERT_EQ(Put(answers, "www.sub.test.", DNS_T_A, {A(192, 0, 2, 99)}, 3600, dns_gettime(nullptr)), 0);
  const Outcome o = Resolve(ctx, "alias.test.", DNS_T_A, DNS_RCRS);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.answer, (std::vector<std::string>{"A 192.0.2.99", "CNAME www.sub.test"}));
  // The root and test.; sub.test. is not asked.
  EXPECT_EQ(o.sent, 2u);
  EXPECT_EQ(events_.n[DNS_D_CU_AN], 1);
  EXPECT_EQ(dns_active(ctx), 0);
  dns_set_dbgfn(ctx, nullptr, nullptr);
}

// A cached chain at the alias target counts against the query's alias
// budget: within it the query completes from the cache, beyond it the
// query ends, in both cases without asking the target's server.
TEST_F(IterativeTest, CachedChainAtTheAliasTargetSpendsTheAliasBudget) {
  using dns_cache_test::A;
  using dns_cache_test::Put;
  using dns_test::Dn;
  const struct {
    uint32_t maxalias;
    int status;
    std::vector<std::string> answer;
  } cases[] = {
      {4, 0, {"A 192.0.2.77", "CNAME c1.sub.test", "CNAME c2.sub.test", "CNAME www.sub.test"}},
      // One alias live, two cached: the third spends the last of three.
      {3, DNS_E_TEMPFAIL, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("alias budget " + std::to_string(c.maxalias));
    dns_ctx* ctx = IterCtx(true, {{DNS_OPT_MAXALIAS, c.maxalias}});
    dns_cache* answers = caches_[caches_.size() - 2];
    const dns_time now = dns_gettime(nullptr);
    ASSERT_EQ(Put(answers, "www.sub.test.", DNS_T_CNAME, {Dn("c1.sub.test.")}, 3600, now), 0);
    ASSERT_EQ(Put(answers, "c1.sub.test.", DNS_T_CNAME, {Dn("c2.sub.test.")}, 3600, now), 0);
    ASSERT_EQ(Put(answers, "c2.sub.test.", DNS_T_A, {A(192, 0, 2, 77)}, 3600, now), 0);
    const Outcome o = Resolve(ctx, "alias.test.", DNS_T_A, DNS_RCRS);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.answer, c.answer);
    EXPECT_EQ(o.sent, 2u);
    EXPECT_EQ(dns_active(ctx), 0);
  }
}

// A stale or forged alias in the answer cache that leads from an alias
// target back to the name asked: the lookup at the target meets the loop
// (the reply's own alias was cached a moment before), the looping records
// are purged, and the name is resolved live.
TEST_F(IterativeTest, CachedAliasLoopMetDuringTheWalkIsPurged) {
  using dns_cache_test::Get;
  using dns_cache_test::Put;
  using dns_test::Dn;
  const struct {
    int type;
    int status;
    std::vector<std::string> target_answer;
  } cases[] = {
      {DNS_T_A, 0, {"A 192.0.2.2", "A 192.0.2.3"}},
      {DNS_T_TXT, DNS_E_NODATA, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    dns_ctx* ctx = IterCtx(true);
    Events ev;
    dns_set_dbgfn(ctx, CountEvent, &ev);
    dns_cache* answers = caches_[caches_.size() - 2];
    const dns_time now = dns_gettime(nullptr);
    ASSERT_EQ(Put(answers, "www.sub.test.", DNS_T_CNAME, {Dn("alias.test.")}, 3600, now), 0);
    const Outcome o = Resolve(ctx, "alias.test.", c.type, DNS_RCRS);
    EXPECT_EQ(o.status, c.status);
    // Two cache misses: the name at the start, and the alias target, whose
    // cached chain looped back and was dropped.
    EXPECT_EQ(ev.n[DNS_D_CU_NOAN], 2);
    EXPECT_EQ(ev.n[DNS_D_CU_CNAME], 0);
    dns_set_dbgfn(ctx, nullptr, nullptr);
    std::vector<std::string> want = c.target_answer;
    want.push_back("CNAME www.sub.test");
    EXPECT_EQ(o.answer, want);
    // The root, test., sub.test.: nothing was taken from the loop.
    EXPECT_EQ(o.sent, 3u);
    EXPECT_EQ(Get(answers, "www.sub.test.", DNS_T_CNAME, 0, now).result, 0);
    // The target now resolves from the cache with the live answer.
    const Outcome again = Resolve(ctx, "www.sub.test.", c.type, DNS_RCRS);
    EXPECT_EQ(again.status, c.status);
    EXPECT_EQ(again.answer, c.target_answer);
    EXPECT_EQ(again.sent, 0u);
  }
}

}  // namespace

namespace {

// An iterative answer names the name servers of the zone cut that gave it
// and their addresses, taken from that server's reply; glue outside the
// cut is not believed from it, only from the recursion cache (where the
// child query for the glueless name server left it).
struct CutCase {
  const char* name;
  int type;
  bool caches;
  std::vector<std::string> authority, additional;
};

TEST_F(IterativeTest, AnswerCarriesTheZoneCutsNameServers) {
  const CutCase cases[] = {
      {"www.test.", DNS_T_A, false, {"NS ns1.test"}, {"A 127.0.0.2"}},
      {"www.sub.test.", DNS_T_A, false, {"NS ns.sub.test"}, {"A 127.0.0.3"}},
      // The answer came from sub.test. after an alias in test.
      {"alias.test.", DNS_T_A, true, {"NS ns.sub.test"}, {"A 127.0.0.3"}},
      {"www.gl.test.", DNS_T_A, false, {"NS host.sub.test"}, {}},
      {"www.gl.test.", DNS_T_A, true, {"NS host.sub.test"}, {"A 127.0.0.3"}},
      // The mail host's address first, then the name server's.
      {"mx.test.", DNS_T_MX, false, {"NS ns1.test"}, {"A 192.0.2.1", "A 127.0.0.2"}},
      // Negative answers carry the SOA only.
      {"www.test.", DNS_T_AAAA, false, {"SOA 39"}, {}},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type) + (c.caches ? " with caches" : ""));
    dns_ctx* ctx = IterCtx(c.caches);
    const Outcome o = Resolve(ctx, c.name, c.type, DNS_RCRS);
    EXPECT_EQ(o.authority, c.authority);
    EXPECT_EQ(o.additional, c.additional);
    // Asked for a short answer, the name servers are left out.
    const Outcome s = Resolve(ctx, c.name, c.type, static_cast<int>(DNS_RCRS | DNS_SHORT));
    EXPECT_EQ(s.answer, o.answer);
    if (o.status == 0) {
      EXPECT_TRUE(s.authority.empty());
      EXPECT_EQ(s.additional.size(), c.type == DNS_T_MX ? 1u : 0u);
    }
  }
}

// A server that answers without naming its name servers: those of the cut
// (here the root) come from the recursion cache, with their addresses.
TEST_F(IterativeTest, CutsNameServersComeFromTheRecursionCacheWhenTheReplyLacksThem) {
  using dns_cache_test::A;
  using dns_cache_test::Put;
  using dns_test::Dn;
  Peer script(orlinde_test::PeerScript("dns_script_peer.py"), {});
  if (script.port() == 0) GTEST_SKIP() << "dnspython is not installed (see scripts/setup)";
  dns_ctx* ctx = IterCtx(true, {}, script.port());
  dns_cache* referrals = caches_.back();
  const dns_time now = dns_gettime(nullptr);
  ASSERT_EQ(Put(referrals, ".", DNS_T_NS, {Dn("a.root.test.")}, 3600, now), 0);
  ASSERT_EQ(Put(referrals, "a.root.test.", DNS_T_A, {A(127, 0, 0, 1)}, 3600, now), 0);
  const Outcome o = Resolve(ctx, "count.example.", DNS_T_A, DNS_RCRS);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.answer, std::vector<std::string>{"A 10.0.0.1"});
  EXPECT_EQ(o.authority, std::vector<std::string>{"NS a.root.test"});
  EXPECT_EQ(o.additional, std::vector<std::string>{"A 127.0.0.1"});
}

}  // namespace
