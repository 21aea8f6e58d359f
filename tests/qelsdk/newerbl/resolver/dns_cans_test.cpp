// Answers served from the answer cache: a context with a cache asks the
// network once (a local unbound through tests/tools/dns_peer.py, which logs
// the queries it receives) and answers the same question again from the
// cache, with the same typed result and nothing new reaching the server.
// Cached entries built by hand cover aliases, negative answers, expired
// data, the alias budget and the search list, against servers that never
// answer (so any answer seen came from the cache).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "dns_cache_test_util.h"
#include "dns_engine_internal.h"
#include "dns_engine_test_util.h"
#include "dns_rr.h"

namespace {

using dns_cache_test::A;
using dns_cache_test::Answer;
using dns_cache_test::Cache;
using dns_cache_test::Cdata;
using dns_engine_test::AnswerLines;
using dns_engine_test::Ask;
using dns_engine_test::Loopback;
using dns_engine_test::OpenCtx;
using dns_engine_test::SilentServer;
using dns_engine_test::Peer;
using dns_engine_test::Result;
using dns_engine_test::SetMs;
using dns_engine_test::SetU32;
using dns_test::Dn;

std::string ZoneFile() { return std::string(ORLINDE_TEST_DATA) + "/dns/zone.conf"; }


void SetCacherFlags(dns_cache* c, int flags) {
  ASSERT_EQ(dns_cacher_setopt(dns_cache_cacher(c), DNS_CROPT_FLAGS, &flags, sizeof flags), 0);
}

// The typed result of a parse function as text, one entry per record.
using Render = std::vector<std::string> (*)(void*);

std::vector<std::string> RenderA(void* p) {
  auto* r = static_cast<dns_rr_a4*>(p);
  std::vector<std::string> out;
  for (int i = 0; i < r->dnsa4_nrr; ++i) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &r->dnsa4_addr[i], text, sizeof text);
    out.push_back(text);
  }
  out.push_back(std::string("cname=") + r->dnsa4_cname);
  return out;
}
std::vector<std::string> RenderMx(void* p) {
  auto* r = static_cast<dns_rr_mx*>(p);
  std::vector<std::string> out;
  for (int i = 0; i < r->dnsmx_nrr; ++i)
    out.push_back(std::to_string(r->dnsmx_mx[i].priority) + " " + r->dnsmx_mx[i].name);
  return out;
}
std::vector<std::string> RenderTxt(void* p) {
  auto* r = static_cast<dns_rr_txt*>(p);
  std::vector<std::string> out;
  for (int i = 0; i < r->dnstxt_nrr; ++i)
    out.emplace_back(reinterpret_cast<const char*>(r->dnstxt_txt[i].txt), static_cast<size_t>(r->dnstxt_txt[i].len));
  return out;
}
std::vector<std::string> RenderSrv(void* p) {
  auto* r = static_cast<dns_rr_srv*>(p);
  std::vector<std::string> out;
  for (int i = 0; i < r->dnssrv_nrr; ++i)
    out.push_back(std::to_string(r->dnssrv_srv[i].priority) + " " + std::to_string(r->dnssrv_srv[i].weight) + " " +
                  std::to_string(r->dnssrv_srv[i].port) + " " + r->dnssrv_srv[i].name);
  return out;
}
std::vector<std::string> RenderPtr(void* p) {
  auto* r = static_cast<dns_rr_ptr*>(p);
  std::vector<std::string> out;
  for (int i = 0; i < r->dnsptr_nrr; ++i) out.push_back(r->dnsptr_ptr[i]);
  return out;
}

// The SOA of an answer packet's authority section as the typed parser
// reads it: "zone mname rname serial refresh retry expire minimum".
std::string SoaText(const std::string& packet) {
  const auto* pkt = reinterpret_cast<const dnsc_t*>(packet.data());
  const dnsc_t* end = pkt + packet.size();
  dns_parse p;
  if (dns_initparse(&p, pkt, end, nullptr) != 0 || dns_rewind_sec(&p, DNS_S_AN) != 0) return "unparsed";
  alignas(8) char buf[2048];
  void* res = buf;
  if (dns_parse_soa(nullptr, nullptr, pkt + DNS_HSIZE, pkt, p.dnsp_cur, end, &res, sizeof buf) < 0) return "none";
  const auto* soa = static_cast<const dns_rr_soa*>(res);
  return std::string(soa->dnssoa_zone) + " " + soa->dnssoa_mname + " " + soa->dnssoa_rname + " " +
         std::to_string(soa->dnssoa_serial) + " " + std::to_string(soa->dnssoa_refresh) + " " +
         std::to_string(soa->dnssoa_retry) + " " + std::to_string(soa->dnssoa_expire) + " " +
         std::to_string(soa->dnssoa_minimum);
}

// How often the server's query log names `name` with `type`.
int Logged(Peer& peer, const std::string& name, const std::string& type) {
  int n = 0;
  for (const std::string& l : orlinde_test::SplitLines(peer.Log()))
    if (l.find(" " + name + " " + type + " IN") != std::string::npos) ++n;
  return n;
}

class CachedUnboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<Peer>(orlinde_test::PeerScript("dns_peer.py"),
                                   std::vector<std::string>{"serve-log", ZoneFile()});
    if (peer_->port() == 0)
      GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup): " << peer_->Log();
    cache_.reset(dns_cache_init(1 << 20));
    ASSERT_TRUE(cache_);
    SetCacherFlags(cache_.get(), DNS_CR_NCACHE);
    ctx_ = OpenCtx({peer_->port()});
    ASSERT_EQ(dns_set_cache(ctx_, DNS_CU_ANS, dns_cache_cacher(cache_.get())), 0);
    ASSERT_EQ(dns_open(ctx_), 0);
  }
  void TearDown() override {
    if (ctx_ != nullptr) dns_destroy(ctx_);
  }
  std::unique_ptr<Peer> peer_;
  Cache cache_;
  dns_ctx* ctx_ = nullptr;
};

TEST_F(CachedUnboundTest, SecondAnswerComesFromTheCacheWithTheSameTypedResult) {
  struct Case {
    const char* name;
    int type;
    const char* logtype;
    dns_parse_fn* parse;
    Render render;
  };
  const Case cases[] = {
      {"a.test.", DNS_T_A, "A", dns_parse_a4, RenderA},
      {"five.test.", DNS_T_A, "A", dns_parse_a4, RenderA},
      {"test.", DNS_T_MX, "MX", dns_parse_mx, RenderMx},
      {"txt.test.", DNS_T_TXT, "TXT", dns_parse_txt, RenderTxt},
      {"_sip._udp.test.", DNS_T_SRV, "SRV", dns_parse_srv, RenderSrv},
      {"1.2.0.192.in-addr.arpa.", DNS_T_PTR, "PTR", dns_parse_ptr, RenderPtr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> first;
    for (int round = 0; round < 2; ++round) {
      // The result lives in the context's result buffer.
      void* res = dns_resolve_p(ctx_, c.name, DNS_C_IN, c.type, 0, c.parse);
      ASSERT_NE(res, nullptr) << dns_get_status(ctx_);
      EXPECT_EQ(dns_get_sflags(ctx_), round == 0 ? 0 : DNS_SF_CACHED) << round;
      const std::vector<std::string> got = c.render(res);
      if (round == 0) {
        first = got;
        EXPECT_FALSE(first.empty());
      } else {
        EXPECT_EQ(got, first);
      }
      EXPECT_EQ(Logged(*peer_, c.name, c.logtype), 1) << "round " << round;
    }
  }
}

TEST_F(CachedUnboundTest, NegativeAnswersAreCachedWithTheirSoa) {
  struct Case {
    const char* name;
    int type;
    const char* logtype;
    int status;
  };
  const Case cases[] = {
      {"nx.test.", DNS_T_A, "A", DNS_E_NXDOMAIN},
      {"a.test.", DNS_T_AAAA, "AAAA", DNS_E_NODATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result net = Ask(ctx_, c.name, c.type);
    const Result cached = Ask(ctx_, c.name, c.type);
    EXPECT_EQ(net.status, c.status);
    EXPECT_EQ(net.sflags, 0);
    EXPECT_EQ(cached.status, c.status);
    EXPECT_EQ(cached.sflags, DNS_SF_CACHED);
    EXPECT_TRUE(AnswerLines(cached.packet).empty());
    EXPECT_EQ(SoaText(cached.packet), "test ns1.test hostmaster.test 2024010101 7200 3600 1209600 300");
    EXPECT_EQ(SoaText(cached.packet), SoaText(net.packet));
    EXPECT_EQ(Logged(*peer_, c.name, c.logtype), 1);
  }
}

TEST_F(CachedUnboundTest, QueriesThatMustNotUseTheCacheGoToTheServer) {
  ASSERT_EQ(Ask(ctx_, "a.test.", DNS_T_A).status, 0);
  const Result r = Ask(ctx_, "a.test.", DNS_T_A, static_cast<int>(DNS_NOCH));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.sflags, 0);
  EXPECT_EQ(Logged(*peer_, "a.test.", "A"), 2);
}

// A context whose only server never answers, with a cache filled by hand at
// the current time.
class HandCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_.reset(dns_cache_init(1 << 20));
    ASSERT_TRUE(cache_);
    SetCacherFlags(cache_.get(), DNS_CR_NCACHE | DNS_CR_EXPIRED);
    now_ = dns_gettime(nullptr);
    ctx_ = OpenCtx({silent_.port()});
    SetMs(ctx_, DNS_OPT_TIMEOUT, 20);
    SetU32(ctx_, DNS_OPT_NTRIES, 1);
    ASSERT_EQ(dns_set_cache(ctx_, DNS_CU_ANS, dns_cache_cacher(cache_.get())), 0);
  }
  void TearDown() override {
    if (ctx_ != nullptr) dns_destroy(ctx_);
  }
  void Put(const std::string& name, int typ, const std::vector<std::string>& rdata, int ttl = 300, int rcode = 0,
           const std::string& soa = "", dns_time at = 0) {
    Cdata cd = Answer(name, typ, rdata, ttl, rcode, soa);
    ASSERT_EQ(dns_cacher_put(dns_cache_cacher(cache_.get()), cd.get(), at != 0 ? at : now_), 0) << name;
  }
  // An alias chain to two addresses, a NODATA and an NXDOMAIN entry, and an
  // alias to a name without data.
  void PutCommonEntries() {
    Put("a.example", DNS_T_CNAME, {Dn("b.example")});
    Put("b.example", DNS_T_CNAME, {Dn("c.example")});
    Put("c.example", DNS_T_A, {A(10, 0, 0, 1), A(10, 0, 0, 2)});
    Put("nd.example", DNS_T_MX, {}, 300, DNS_R_NOERROR, "example");
    Put("nx.example", DNS_T_ANY, {}, 300, DNS_R_NXDOMAIN, "example");
    Put("only.example", DNS_T_CNAME, {Dn("gone.example")});
    Put("gone.example", DNS_T_TXT, {}, 300, DNS_R_NOERROR, "example");
  }
  SilentServer silent_;
  Cache cache_;
  dns_ctx* ctx_ = nullptr;
  dns_time now_ = 0;
};

TEST_F(HandCacheTest, CachedEntriesBecomeCompleteResponses) {
  PutCommonEntries();
  ASSERT_EQ(dns_open(ctx_), 0);
  struct Case {
    const char* name;
    int type;
    int status;
    std::vector<std::string> answer;
    std::vector<std::string> authority;
  };
  const Case cases[] = {
      // Two aliases first, then the records of the chain's end.
      {"a.example.", DNS_T_A, 0, {"CNAME b.example", "CNAME c.example", "A 10.0.0.1", "A 10.0.0.2"}, {}},
      {"c.example.", DNS_T_A, 0, {"A 10.0.0.1", "A 10.0.0.2"}, {}},
      // NODATA: an empty answer section and the SOA in the authority one.
      {"nd.example.", DNS_T_MX, DNS_E_NODATA, {}, {"SOA 32"}},
      {"nx.example.", DNS_T_A, DNS_E_NXDOMAIN, {}, {"SOA 32"}},
      // An alias to a name that has no such data.
      {"only.example.", DNS_T_TXT, DNS_E_NODATA, {"CNAME gone.example"}, {"SOA 32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Ask(ctx_, c.name, c.type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.sflags, DNS_SF_CACHED);
    EXPECT_EQ(AnswerLines(r.packet), c.answer);
    EXPECT_EQ(AnswerLines(r.packet, 2), c.authority);
  }
  // The typed parser sees the chain's end as the answer's name.
  auto* a4 = static_cast<dns_rr_a4*>(dns_resolve_p(ctx_, "a.example.", DNS_C_IN, DNS_T_A, 0, dns_parse_a4));
  ASSERT_NE(a4, nullptr);
  EXPECT_EQ(RenderA(a4), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "cname=c.example"}));
  EXPECT_EQ(silent_.Received(), 0);
}

TEST_F(HandCacheTest, ExpiredDataServesOnlyCacheOnlyQueries) {
  Put("old.example", DNS_T_A, {A(192, 0, 2, 9)}, 60, 0, "", now_ - 3600);
  ASSERT_EQ(dns_open(ctx_), 0);
  const Result chonly = Ask(ctx_, "old.example.", DNS_T_A, static_cast<int>(DNS_CHONLY));
  EXPECT_EQ(chonly.status, 0);
  EXPECT_EQ(chonly.sflags, DNS_SF_CACHED);
  EXPECT_EQ(AnswerLines(chonly.packet), (std::vector<std::string>{"A 192.0.2.9"}));
  EXPECT_EQ(silent_.Received(), 0);
  const Result normal = Ask(ctx_, "old.example.", DNS_T_A);
  EXPECT_EQ(normal.status, DNS_E_TEMPFAIL);
  EXPECT_EQ(silent_.Received(), 1);
  // Nothing cached at all: a cache-only query fails without asking.
  const Result miss = Ask(ctx_, "none.example.", DNS_T_A, static_cast<int>(DNS_CHONLY));
  EXPECT_EQ(miss.status, DNS_E_TEMPFAIL);
  EXPECT_EQ(silent_.Received(), 1);
}

TEST_F(HandCacheTest, AliasChainAtTheBudgetFailsTheQuery) {
  Put("l1.example", DNS_T_CNAME, {Dn("l2.example")});
  Put("l2.example", DNS_T_CNAME, {Dn("l3.example")});
  Put("l3.example", DNS_T_A, {A(10, 1, 1, 1)});
  SetU32(ctx_, DNS_OPT_MAXALIAS, 2);
  ASSERT_EQ(dns_open(ctx_), 0);
  struct Case {
    const char* name;
    int status;
  };
  for (const Case& c : {Case{"l1.example.", DNS_E_TEMPFAIL}, Case{"l2.example.", 0}}) {
    SCOPED_TRACE(c.name);
    const Result r = Ask(ctx_, c.name, DNS_T_A);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(silent_.Received(), 0);
}

TEST_F(HandCacheTest, SearchListRunsOverCachedNegativeAnswers) {
  // "host" (suffixes first) does not exist under the first suffix and
  // exists under the second.
  Put("host.one.example", DNS_T_ANY, {}, 300, DNS_R_NXDOMAIN, "example");
  Put("host.two.example", DNS_T_A, {A(10, 2, 2, 2)});
  // "lone.x" (asked as it is first) has no A data, and both suffixed names
  // do not exist: the name as submitted is restored and its NODATA wins.
  Put("lone.x", DNS_T_A, {}, 300, DNS_R_NOERROR, "x");
  Put("lone.x.one.example", DNS_T_ANY, {}, 300, DNS_R_NXDOMAIN, "example");
  Put("lone.x.two.example", DNS_T_ANY, {}, 300, DNS_R_NXDOMAIN, "example");
  ASSERT_EQ(dns_add_srch(ctx_, "one.example"), 0);
  ASSERT_EQ(dns_add_srch(ctx_, "two.example"), 0);
  ASSERT_EQ(dns_open(ctx_), 0);
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {"host", 0, {"A 10.2.2.2"}},
      {"lone.x", DNS_E_NODATA, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    ASSERT_NE(dns_submit_p(ctx_, c.name, DNS_C_IN, DNS_T_A, 0, nullptr, dns_engine_test::Record, &r), nullptr);
    ASSERT_TRUE(dns_engine_test::Drive(ctx_, [&] { return r.called; }));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.sflags, DNS_SF_CACHED);
    EXPECT_EQ(AnswerLines(r.packet), c.answer);
  }
  EXPECT_EQ(silent_.Received(), 0);
}

// A question answered from the cache in the caller's thread (a never-opened
// copy of the context as its workspace) gets exactly what the event loop
// delivers from the same cache; one the cache would not answer is left to
// the event loop untouched.
TEST_F(HandCacheTest, CallerThreadConsultationMatchesTheEventLoop) {
  PutCommonEntries();
  Put("old.example", DNS_T_A, {A(192, 0, 2, 9)}, 60, 0, "", now_ - 3600);
  Put("l1.example", DNS_T_CNAME, {Dn("l2.example")});
  Put("l2.example", DNS_T_CNAME, {Dn("l3.example")});
  Put("l3.example", DNS_T_CNAME, {Dn("l4.example")});
  Put("l4.example", DNS_T_A, {A(10, 1, 1, 1)});
  // The copy takes the context's alias budget: three aliases are too many.
  SetU32(ctx_, DNS_OPT_MAXALIAS, 3);
  ASSERT_EQ(dns_open(ctx_), 0);
  dns_ctx* copy = dns_new(ctx_);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(dns_set_cache(copy, DNS_CU_ANS, dns_cache_cacher(cache_.get())), 0);
  struct Case {
    const char* name;
    int type;
    int flags;
    bool answered;
  } const cases[] = {
      {"a.example", DNS_T_A, 0, true},
      {"c.example", DNS_T_A, 0, true},
      {"nd.example", DNS_T_MX, 0, true},
      {"nx.example", DNS_T_A, 0, true},
      {"only.example", DNS_T_TXT, 0, true},
      {"l2.example", DNS_T_A, 0, true},
      {"l3.example", DNS_T_A, 0, true},
      // Expired, over the alias budget, not cached, the cache bypassed,
      // a search list to follow: the event loop's business.
      {"old.example", DNS_T_A, 0, false},
      {"l1.example", DNS_T_A, 0, false},
      {"none.example", DNS_T_A, 0, false},
      {"c.example", DNS_T_A, static_cast<int>(DNS_NOCH), false},
      {"c.example", DNS_T_A, static_cast<int>(DNS_SRCH), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    const std::string dn = Dn(c.name);
    Result mine, loop;
    int rc = 0;
    // Both within one second: times to live count whole seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
      const dns_time t0 = dns_gettime(nullptr);
      mine = Result{};
      rc = dns_answer_cached(copy, reinterpret_cast<const dnsc_t*>(dn.data()), DNS_C_IN, c.type, c.flags, nullptr,
                             dns_engine_test::Record, &mine);
      if (c.answered) loop = Ask(ctx_, std::string(c.name) + ".", c.type, c.flags);
      if (dns_gettime(nullptr) == t0) break;
    }
    if (!c.answered) {
      EXPECT_EQ(rc, 0);
      EXPECT_FALSE(mine.called);
      continue;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(mine.ncalls, 1);
    EXPECT_EQ(mine.status, loop.status);
    EXPECT_EQ(mine.sflags, DNS_SF_CACHED);
    EXPECT_EQ(loop.sflags, DNS_SF_CACHED);
    EXPECT_EQ(mine.packet, loop.packet);
    EXPECT_FALSE(mine.packet.empty());
  }
  // A parser's result is delivered as the event loop delivers it.
  Result parsed;
  const std::string dn = Dn("a.example");
  EXPECT_EQ(dns_answer_cached(copy, reinterpret_cast<const dnsc_t*>(dn.data()), DNS_C_IN, DNS_T_A, 0, dns_parse_a4,
                              [](dns_ctx* ctx, dns_qhdl*, void* result, unsigned, void* data) {
                                auto* r = static_cast<Result*>(data);
                                r->called = true;
                                r->status = dns_get_status(ctx);
                                if (result != nullptr) {
                                  for (const std::string& line : RenderA(result)) r->packet += line + ";";
                                }
                              },
                              &parsed),
            1);
  EXPECT_EQ(parsed.status, 0);
  EXPECT_EQ(parsed.packet, "10.0.0.1;10.0.0.2;cname=c.example;");
  dns_destroy(copy);
  EXPECT_EQ(silent_.Received(), 0);
}

// Cache-use events: an answer found, a miss.
struct Events {
  std::vector<int> codes;
  std::vector<std::string> names;  // the name each event's record holds
};
void OnDebug(dns_ctx*, dns_qhdl*, int code, void* info, void* data) {
  if ((code >> 16) != 1) return;
  auto* ev = static_cast<Events*>(data);
  ev->codes.push_back(code);
  dnsc_t dn[DNS_MAXDN];
  unsigned len = 0;
  char text[DNS_MAXNAME] = "";
  const auto* rec = static_cast<const dns_dcache*>(info);
  if (dns_cdata_dn(rec->dnsd_cdata, dn, &len) == 0) dns_dntop(dn, text, sizeof text);
  ev->names.push_back(text);
}

TEST_F(HandCacheTest, CacheUseIsReported) {
  Put("e.example", DNS_T_A, {A(10, 3, 3, 3)});
  Put("al.example", DNS_T_CNAME, {Dn("far.example")});
  Events ev;
  dns_set_dbgfn(ctx_, OnDebug, &ev);
  ASSERT_EQ(dns_open(ctx_), 0);
  struct Case {
    const char* name;
    std::vector<int> codes;
  };
  const Case cases[] = {
      {"e.example.", {DNS_D_CU_AN}},
      {"miss.example.", {DNS_D_CU_NOAN}},
      {"al.example.", {DNS_D_CU_NOAN, DNS_D_CU_CNAME}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ev.codes.clear();
    ev.names.clear();
    (void)Ask(ctx_, c.name, DNS_T_A);
    EXPECT_EQ(ev.codes, c.codes);
    EXPECT_EQ(ev.names, std::vector<std::string>(c.codes.size(), std::string(c.name, std::strlen(c.name) - 1)));
  }
  // Without a cache every query is a miss.
  dns_set_cache(ctx_, DNS_CU_ANS, nullptr);
  ev.codes.clear();
  (void)Ask(ctx_, "e.example.", DNS_T_A);
  EXPECT_EQ(ev.codes, std::vector<int>{DNS_D_CU_NOAN});
}

// Iterative queries consult the cache for the name they have reached; their
// followed alias chain takes part.
class IterCacheTest : public HandCacheTest {
 protected:
  void SetUp() override {
    HandCacheTest::SetUp();
    ASSERT_EQ(dns_open(ctx_), 0);
  }
  void TearDown() override {
    if (q_ != nullptr) dns_query_free(ctx_, q_);
    HandCacheTest::TearDown();
  }
  // An iterative query for `name` with the given alias budget, having
  // followed `chain` (names, and whether each came from the cache).
  void NewQuery(const std::string& name, int budget, const std::vector<std::pair<std::string, int>>& chain = {}) {
    const std::string dn = Dn(name);
    q_ = dns_query_new(ctx_, static_cast<int32_t>(DNS_RCRS), DNS_C_IN, DNS_T_A, dns_test::Bytes(dn));
    ASSERT_NE(q_, nullptr);
    dns_rc* rc = dns_query_rc(q_);
    rc->dnsrc_nalias = static_cast<int8_t>(budget);
    rc->dnsrc_ctl = q_->dnsq_dn;
    for (const auto& [n, cached] : chain) {
      const std::string d = Dn(n);
      auto* cn = static_cast<dns_cn*>(dns_malloc(offsetof(dns_cn, dnscn_dn) + d.size()));
      ASSERT_NE(cn, nullptr);
      cn->dnscn_ttl = 300;
      cn->dnscn_cached = cached;
      std::memcpy(cn->dnscn_dn, d.data(), d.size());
      dns_dl_insert_before(&rc->dnsrc_cnames, &cn->dnscn_link);
      q_->dnsq_qdn = cn->dnscn_dn;
      rc->dnsrc_ctl = cn->dnscn_dn;
    }
  }
  int Find() {
    return dns_find_ans_cname(ctx_, q_, static_cast<dns_response*>(ctx_->dnsc_rp), now_);
  }
  std::string QueryName() const {
    char text[DNS_MAXNAME];
    dns_dntop(q_->dnsq_qdn, text, sizeof text);
    return text;
  }
  std::vector<std::string> Chain() const {
    std::vector<std::string> out;
    dns_rc* rc = dns_query_rc(q_);
    for (dns_dlink* l = rc->dnsrc_cnames.next; l != &rc->dnsrc_cnames; l = l->next) {
      char text[DNS_MAXNAME];
      dns_dntop(DNS_CONTAINER(l, dns_cn, dnscn_link)->dnscn_dn, text, sizeof text);
      out.push_back(text);
    }
    return out;
  }
  int Cached(const std::string& name, int typ) {
    return dns_cache_test::Get(cache_.get(), name, typ, 0, now_).result;
  }
  dns_query* q_ = nullptr;
};

TEST_F(IterCacheTest, CachedChainWithoutAnswerMovesTheQueryToItsEnd) {
  Put("x1.example", DNS_T_CNAME, {Dn("x2.example")});
  Put("x2.example", DNS_T_CNAME, {Dn("x3.example")});
  NewQuery("x1.example", 10);
  EXPECT_EQ(Find(), 0);
  EXPECT_EQ(QueryName(), "x3.example");
  EXPECT_EQ(dns_query_rc(q_)->dnsrc_ctl, q_->dnsq_qdn);
  EXPECT_EQ(Chain(), (std::vector<std::string>{"x2.example", "x3.example"}));
  EXPECT_EQ(dns_query_rc(q_)->dnsrc_nalias, 8);
}

TEST_F(IterCacheTest, ChainLongerThanTheBudgetFails) {
  Put("y1.example", DNS_T_CNAME, {Dn("y2.example")});
  Put("y2.example", DNS_T_CNAME, {Dn("y3.example")});
  Put("y3.example", DNS_T_CNAME, {Dn("y4.example")});
  NewQuery("y1.example", 2);
  EXPECT_EQ(Find(), -2);
}

TEST_F(IterCacheTest, CachedAliasBackIntoTheChainIsPurged) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> chain;
    std::vector<std::string> left;  // the chain afterwards
    const char* qname;              // the name asked afterwards
  };
  const Case cases[] = {
      // m1 -> m2 -> m3 came from replies; the cache says m3 -> m2.
      {"from replies", {{"m2.example", 0}, {"m3.example", 0}}, {"m2.example", "m3.example"}, "m3.example"},
      // The last step came from the cache: it is taken back.
      {"from the cache", {{"m2.example", 0}, {"m3.example", 1}}, {"m2.example"}, "m2.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("m2.example", DNS_T_A, {A(10, 9, 9, 9)});
    Put("m3.example", DNS_T_CNAME, {Dn("m2.example")});
    // Asked from m3, the chain's end: its cached alias leads back to m2.
    NewQuery("m1.example", 10, c.chain);
    EXPECT_EQ(Find(), 0);
    EXPECT_EQ(Chain(), c.left);
    EXPECT_EQ(QueryName(), c.qname);
    EXPECT_EQ(Cached("m3.example", DNS_T_CNAME), 0) << "the looping alias stays cached";
    EXPECT_EQ(Cached("m2.example", DNS_T_A), 1);
    dns_query_free(ctx_, q_);
    q_ = nullptr;
  }
}

}  // namespace
