// Questions answered from the final-answer cache in the caller's thread
// (dudi_query): the answers equal those the server thread gives from the
// same cache, no question reaches the DNS server, expired entries still
// take the round trip, and many threads asking while the context closes
// stay consistent. Live cases run against a local unbound or dnsmasq
// (tests/tools/dns_peer.py) and skip without it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "dudi_internal.h"
#include "silent_server.h"
#include "qelsdk/newerbl/resolver/dns_engine_test_util.h"

namespace {

std::string ZoneFile() { return std::string(ORLINDE_TEST_DATA) + "/dns/zone.conf"; }

// A context whose only server is 127.0.0.1:port, with a final-answer
// cache that keeps negative answers too; closed and freed at the end.
struct Ctx {
  DUDI d = nullptr;
  explicit Ctx(int port, uint32_t timeout_ms = 2000) {
    EXPECT_EQ(dudi_init_ext(&d, 64, 1 << 20, 4, 0), ERBLE_OK);
    EXPECT_EQ(dudi_set_opt(d, ERBLOPT_TIMEOUT_MSEC, timeout_ms), ERBLE_OK);
    EXPECT_EQ(dudi_set_opt(d, ERBLOPT_NTRIES, 1), ERBLE_OK);
    EXPECT_EQ(dudi_set_opt(d, ERBLOPT_NXDOM_TTL, 300), ERBLE_OK);
    EXPECT_EQ(dudi_set_dns_server(d, "127.0.0.1", static_cast<uint32_t>(port), 1), ERBLE_OK);
  }
  ~Ctx() {
    if (d == nullptr) return;
    EXPECT_EQ(dudi_close(d), ERBLE_OK);
    EXPECT_EQ(dudi_free(d), ERBLE_OK);
  }
  // Subscriptions that reached the query table so far: a question answered
  // in the caller's thread never does.
  uint64_t Motion() const {
    dudi_table_lock(d);
    const uint64_t m = d->table_motion;
    dudi_table_unlock(d);
    return m;
  }
};


// The answers of one look-up, each as its fields and its records in the
// record file layout (position independent, time to live included).
struct Got {
  DUDI_ERR rc = ERBLE_FAIL;
  struct One {
    DUDI_TYPE type;
    DUDI_ERR err;
    DUDI_CACHE_CODE cache;
    uint32_t size;
    int32_t zone;
    std::string records;
    bool operator==(const One&) const = default;
  };
  std::vector<One> answers;
};

std::string RecordBytes(DUDI_TYPE type, DUDI_ANSWER& a) {
  if (a.err_code != ERBLE_OK || a.rr == nullptr) return "";
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) return "memstream";
  const DUDI_ERR rc = dudi_rr_write(type, &a.rr, f);
  fclose(f);
  std::string out = rc == ERBLE_OK ? std::string(buf, len) : "write error " + std::to_string(rc);
  free(buf);
  return out;
}

Got Collect(DUDI_ERR rc, DUDI_ANSWER* ans, uint32_t n) {
  Got g;
  g.rc = rc;
  for (uint32_t i = 0; i < n; ++i) {
    g.answers.push_back({ans[i].type, ans[i].err_code, ans[i].cache_code, ans[i].actual_size, ans[i].zone,
                         RecordBytes(ans[i].type, ans[i])});
    dudi_rr_free(&ans[i].rr);
  }
  dns_free(ans);
  return g;
}

// dudi_query: in the caller's thread when the cache holds every answer.
Got Query(DUDI d, DUDI_TYPE type, const void* q, uint32_t len, uint32_t flags, DUDI_WAIT_LEVEL level = ERBLWT_FULL) {
  DUDI_ANSWER* ans = nullptr;
  uint32_t n = 0;
  const DUDI_ERR rc = dudi_query(d, type, q, len, &ans, 0, &n, 10000, level, flags);
  return Collect(rc, ans, n);
}

// The same question through a node, answered by the server thread.
Got ThroughServer(DUDI d, DUDI_TYPE type, const void* q, uint32_t len, uint32_t flags) {
  DUDI_QUERY_NODE node = nullptr;
  timeval tv;
  Got g;
  g.rc = dudi_subscribe_node(d, type, q, len, flags, dudi_get_deadline(10000, &tv), &node);
  if (g.rc != ERBLE_OK) return g;
  g.rc = dudi_wait_node(d, node, ERBLWT_FULL, dudi_get_deadline(10000, &tv));
  DUDI_ANSWER* ans = nullptr;
  uint32_t n = 0;
  if (g.rc == ERBLE_OK) g.rc = dudi_copy_answer(d, node, &ans, 0, &n, 1);
  const DUDI_ERR rc = g.rc;
  g = Collect(rc, ans, n);
  EXPECT_EQ(dudi_unsubscribe_node(d, node), ERBLE_OK);
  return g;
}

// How many times the server's query log names `name` with `type`.
int Asked(const std::string& log, const std::string& name, const std::string& type) {
  int n = 0;
  for (const std::string& line : orlinde_test::SplitLines(log))
    if (line.find(" " + name + " " + type + " IN") != std::string::npos) ++n;
  return n;
}

struct LoggingPeer {
  const char* mode;
  const char* needs;
};

class DudiCachedPeer : public ::testing::TestWithParam<LoggingPeer> {};

INSTANTIATE_TEST_SUITE_P(Peers, DudiCachedPeer,
                         ::testing::Values(LoggingPeer{"serve-log", "unbound or dnspython"},
                                           LoggingPeer{"dnsmasq", "dnsmasq or dnspython"}),
                         [](const ::testing::TestParamInfo<LoggingPeer>& info) {
                           return std::string(info.param.mode) == "dnsmasq" ? "Dnsmasq" : "Unbound";
                         });

TEST_P(DudiCachedPeer, CallerThreadAnswersEqualServerThreadAnswersWithoutAskingTheServer) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {GetParam().mode, ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << GetParam().needs << " is not installed (see scripts/setup)";
  Ctx c(peer.port());
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_IP, "bl.test"), ERBLE_OK);
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_IP_TXT, "bl.test"), ERBLE_OK);
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_DOM, "rhs.test"), ERBLE_OK);
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_DOM, "bl.test"), ERBLE_OK);
  ASSERT_EQ(dudi_open(c.d), ERBLE_OK);

  const unsigned char listed[4] = {127, 0, 0, 2};
  const unsigned char clean[4] = {127, 0, 0, 9};
  const unsigned char host[4] = {192, 0, 2, 1};
  struct Case {
    const char* what;
    DUDI_TYPE type;
    const void* query;
    uint32_t len;
    uint32_t flags;
    std::vector<DUDI_ERR> errs;  // per zone; empty: one answer, as the server gave it
    // What the server is asked, once, while the cache is filled.
    std::vector<std::pair<std::string, std::string>> asked;
  } const cases[] = {
      {"A", ERBLT_DNS_A, "a.test", 6, 0, {ERBLE_OK}, {{"a.test.", "A"}}},
      {"five A", ERBLT_DNS_A, "five.test", 9, 0, {ERBLE_OK}, {{"five.test.", "A"}}},
      // unbound's static zone stops at the first alias (NODATA), dnsmasq
      // follows both (the address).
      {"A through two aliases", ERBLT_DNS_A, "www.test", 8, 0, {}, {{"www.test.", "A"}}},
      {"AAAA", ERBLT_DNS_AAAA, "v6.test", 7, 0, {ERBLE_OK}, {{"v6.test.", "AAAA"}}},
      {"MX", ERBLT_DNS_MX, "test", 4, 0, {ERBLE_OK}, {{"test.", "MX"}}},
      {"TXT", ERBLT_DNS_TXT, "txt.test", 8, 0, {ERBLE_OK}, {{"txt.test.", "TXT"}}},
      {"raw TXT", ERBLT_DNS_ETXT, "txt.test", 8, 0, {ERBLE_OK}, {}},
      {"SRV", ERBLT_DNS_SRV, "_sip._udp.test", 14, 0, {ERBLE_OK}, {{"_sip._udp.test.", "SRV"}}},
      {"PTR", ERBLT_DNS_PTR, host, 4, 0, {ERBLE_OK}, {{"1.2.0.192.in-addr.arpa.", "PTR"}}},
      {"raw packet", ERBLT_DNS_A, "a.test", 6, ERBLQF_PKT, {ERBLE_OK}, {}},
      {"NXDOMAIN", ERBLT_DNS_A, "missing.test", 12, 0, {ERBLE_NXDOM}, {{"missing.test.", "A"}}},
      {"NODATA", ERBLT_DNS_AAAA, "a.test", 6, 0, {ERBLE_NODATA}, {{"a.test.", "AAAA"}}},
      {"listed address", ERBLT_BL_IP, listed, 4, 0, {ERBLE_OK}, {{"2.0.0.127.bl.test.", "A"}}},
      {"clean address", ERBLT_BL_IP, clean, 4, 0, {ERBLE_NXDOM}, {{"9.0.0.127.bl.test.", "A"}}},
      {"listed address text", ERBLT_BL_IP_TXT, listed, 4, 0, {ERBLE_OK}, {{"2.0.0.127.bl.test.", "TXT"}}},
      {"domain in two zones",
       ERBLT_BL_DOM,
       "spam.example",
       12,
       0,
       {ERBLE_OK, ERBLE_NXDOM},
       {{"spam.example.rhs.test.", "A"}, {"spam.example.bl.test.", "A"}}},
  };
  // Fill the cache: every question goes to the server once.
  std::vector<std::vector<DUDI_ERR>> want;
  for (const Case& k : cases) {
    const Got g = Query(c.d, k.type, k.query, k.len, k.flags);
    ASSERT_EQ(g.rc, ERBLE_OK) << k.what;
    ASSERT_EQ(g.answers.size(), k.errs.empty() ? 1u : k.errs.size()) << k.what;
    want.emplace_back();
    for (size_t i = 0; i < g.answers.size(); ++i) {
      // A question the server is not asked for shares a cached answer.
      EXPECT_EQ(g.answers[i].cache, k.asked.empty() ? ERBLCC_EXISTS : ERBLCC_NEXISTS) << k.what << " zone " << i;
      if (!k.errs.empty()) {
        EXPECT_EQ(g.answers[i].err, k.errs[i]) << k.what << " zone " << i;
      }
      want.back().push_back(g.answers[i].err);
    }
  }
  for (size_t ki = 0; ki < std::size(cases); ++ki) {
    const Case& k = cases[ki];
    // The two answers are compared when both were made within one second:
    // the remaining time to live is counted in whole seconds, and the two
    // threads read the clock at moments of their own, so a pair that
    // straddles a second's end is asked again (a real difference stays in
    // every attempt).
    Got server, caller;
    uint64_t before = 0, after = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
      const dns_time t0 = dns_gettime(nullptr);
      server = ThroughServer(c.d, k.type, k.query, k.len, k.flags);
      before = c.Motion();
      caller = Query(c.d, k.type, k.query, k.len, k.flags);
      after = c.Motion();
      if (dns_gettime(nullptr) == t0 && caller.answers == server.answers) break;
    }
    ASSERT_EQ(server.rc, ERBLE_OK) << k.what;
    ASSERT_EQ(caller.rc, ERBLE_OK) << k.what;
    EXPECT_EQ(after, before) << k.what << ": the question went through the query table";
    ASSERT_EQ(caller.answers.size(), want[ki].size()) << k.what;
    for (size_t i = 0; i < want[ki].size(); ++i) {
      EXPECT_EQ(caller.answers[i].err, want[ki][i]) << k.what << " zone " << i;
      EXPECT_EQ(caller.answers[i].cache, ERBLCC_EXISTS) << k.what << " zone " << i;
      EXPECT_EQ(caller.answers[i].type, (k.flags & ERBLQF_PKT) ? static_cast<DUDI_TYPE>(ERBLT_PKT) : k.type) << k.what;
    }
    EXPECT_TRUE(caller.answers == server.answers) << k.what;
  }
  // Every level from the cache step on ends at the full answer.
  for (DUDI_WAIT_LEVEL level : {ERBLWT_CACHE, ERBLWT_DCACHE, ERBLWT_FIRST}) {
    const uint64_t before = c.Motion();
    const Got g = Query(c.d, ERBLT_BL_DOM, "spam.example", 12, 0, level);
    EXPECT_EQ(c.Motion(), before) << "level " << level;
    ASSERT_EQ(g.rc, ERBLE_OK) << "level " << level;
    EXPECT_EQ(g.answers.size(), 2u) << "level " << level;
  }
  EXPECT_EQ(dudi_nactive(c.d), 0);
  peer.Stop();
  for (const Case& k : cases)
    for (const auto& [name, type] : k.asked) EXPECT_EQ(Asked(peer.Log(), name, type), 1) << k.what << "\n" << peer.Log();
}

// A question into a fixed-size array: the caller-thread answer grows it as
// the round trip does, and keeps the records of elements it does not fill.
TEST(DudiCachedLive, CallerArrayIsGrownAndFilledInZoneOrder) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {"serve", ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  Ctx c(peer.port());
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_DOM, "rhs.test"), ERBLE_OK);
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_DOM, "bl.test"), ERBLE_OK);
  ASSERT_EQ(dudi_open(c.d), ERBLE_OK);
  ASSERT_EQ(Query(c.d, ERBLT_BL_DOM, "spam.example", 12, 0).rc, ERBLE_OK);
  for (uint32_t have : {0u, 1u, 2u, 3u}) {
    auto* ans = static_cast<DUDI_ANSWER*>(dns_calloc(have == 0 ? 1 : have, sizeof(DUDI_ANSWER)));
    ASSERT_NE(ans, nullptr);
    uint32_t n = 99;
    const uint64_t before = c.Motion();
    ASSERT_EQ(dudi_query(c.d, ERBLT_BL_DOM, "spam.example", 12, &ans, have, &n, 10000, ERBLWT_FULL, 0), ERBLE_OK);
    EXPECT_EQ(c.Motion(), before);
    ASSERT_EQ(n, 2u) << have;
    EXPECT_EQ(ans[0].err_code, ERBLE_OK) << have;
    EXPECT_STREQ(dudi_zonesmap_zone(c.d, ans[0].zone), "rhs.test") << have;
    ASSERT_NE(ans[0].rr, nullptr);
    EXPECT_EQ(static_cast<const dns_rr_a4*>(ans[0].rr)->dnsa4_nrr, 1);
    EXPECT_EQ(ans[1].err_code, ERBLE_NXDOM) << have;
    EXPECT_STREQ(dudi_zonesmap_zone(c.d, ans[1].zone), "bl.test") << have;
    for (uint32_t i = 0; i < (have > 2 ? have : 2); ++i) dudi_rr_free(&ans[i].rr);
    dns_free(ans);
  }
}

// Puts an A entry whose life ran out: stored `age` seconds ago with a time
// to live of `ttl`.
void PutAged(DUDI_CACHE cr, const char* name, const char* addr, int ttl, int age) {
  dnsc_t dn[DNS_MAXDN];
  ASSERT_GT(dns_ptodn(name, 0, dn, sizeof dn, nullptr), 0);
  dns_cdata* cd = dns_cdata_init(256);
  ASSERT_NE(cd, nullptr);
  ASSERT_EQ(dns_cdata_setdn(cd, dn), 0);
  dns_cdata_setcls(cd, DNS_C_IN);
  dns_cdata_settyp(cd, DNS_T_A);
  dns_cdata_setttl(cd, ttl);
  unsigned char a[4];
  ASSERT_EQ(inet_pton(AF_INET, addr, a), 1);
  dns_rr rr{};
  std::memcpy(rr.dnsrr_dn, dn, dns_dnlen(dn));
  rr.dnsrr_cls = DNS_C_IN;
  rr.dnsrr_typ = DNS_T_A;
  rr.dnsrr_ttl = ttl;
  rr.dnsrr_dsz = 4;
  rr.dnsrr_dptr = a;
  rr.dnsrr_dend = a + 4;
  ASSERT_EQ(dns_cdata_addrr(cd, &rr, nullptr), 0);
  ASSERT_EQ(dns_cacher_put(cr, cd, dns_gettime(nullptr) - age), 0);
  dns_cdata_free(cd);
}

// An expired entry is never a caller-thread answer, whether the cache
// hands expired entries out or not: the question takes the round trip (to
// a server that never answers), while a live entry beside it is answered
// at once.
TEST(DudiCached, ExpiredEntriesTakeTheRoundTrip) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  for (uint32_t expired_too : {0u, 1u}) {
    Ctx c(silent.port(), 300);
    ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_CH_REXPRD, expired_too), ERBLE_OK);
    DUDI_CACHE cr = dudi_get_ext_cache(c.d, ERBLCT_ANS);
    ASSERT_NE(cr, nullptr);
    PutAged(cr, "old.test", "192.0.2.44", 10, 100);
    PutAged(cr, "live.test", "192.0.2.45", 3600, 100);
    ASSERT_EQ(dudi_cache_has(cr, ERBLT_DNS_A, "old.test", 8), ERBLE_NODATA);
    DUDI_ANSWER direct{};
    ASSERT_EQ(dudi_cache_get(cr, ERBLT_DNS_A, "old.test", 8, &direct, 1), ERBLE_OK);
    EXPECT_EQ(direct.cache_code, ERBLCC_OLD);
    dudi_rr_free(&direct.rr);
    ASSERT_EQ(dudi_open(c.d), ERBLE_OK);

    uint64_t before = c.Motion();
    const Got live = Query(c.d, ERBLT_DNS_A, "live.test", 9, 0);
    EXPECT_EQ(c.Motion(), before) << expired_too;
    ASSERT_EQ(live.rc, ERBLE_OK);
    ASSERT_EQ(live.answers.size(), 1u);
    EXPECT_EQ(live.answers[0].err, ERBLE_OK);
    EXPECT_EQ(live.answers[0].cache, ERBLCC_EXISTS);

    before = c.Motion();
    const Got old = Query(c.d, ERBLT_DNS_A, "old.test", 8, 0);
    EXPECT_GT(c.Motion(), before) << expired_too;
    ASSERT_EQ(old.rc, ERBLE_OK) << expired_too;
    ASSERT_EQ(old.answers.size(), 1u) << expired_too;
    // The zone's answer is the network's: the silent server times out.
    EXPECT_EQ(old.answers[0].err, ERBLE_TIMEOUT) << expired_too;
    EXPECT_EQ(old.answers[0].cache, ERBLCC_NEXISTS) << expired_too;
    EXPECT_EQ(dudi_nactive(c.d), 0);
  }
}

// The lowest wait level, a closed context and bad arguments keep the
// round trip's results.
TEST(DudiCachedLive, RoundTripResultsStayWhereTheCacheStepDoesNotApply) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {"serve", ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  Ctx c(peer.port());
  ASSERT_EQ(dudi_open(c.d), ERBLE_OK);
  ASSERT_EQ(Query(c.d, ERBLT_DNS_A, "a.test", 6, 0).rc, ERBLE_OK);
  uint64_t before = c.Motion();
  const Got none = Query(c.d, ERBLT_DNS_A, "a.test", 6, 0, ERBLWT_NONE);
  EXPECT_GT(c.Motion(), before);
  EXPECT_TRUE(none.rc == ERBLE_OK || none.rc == ERBLE_NODATA) << none.rc;
  before = c.Motion();
  EXPECT_EQ(Query(c.d, ERBLT_DNS_A, "a.test", 6, 0, static_cast<DUDI_WAIT_LEVEL>(3)).rc, ERBLE_BADPAR);
  EXPECT_GT(c.Motion(), before);
  EXPECT_EQ(Query(c.d, ERBLT_DNS_A, "", 0, 0).rc, ERBLE_BADPAR);
  EXPECT_EQ(Query(c.d, ERBLT_DNS_SOA, "test", 4, 0).rc, ERBLE_NOPARSER);
  EXPECT_EQ(Query(c.d, ERBLT_BL_IP, "\x7f\0\0\x02", 4, 0).rc, ERBLE_NOZONES);
  EXPECT_EQ(dudi_close(c.d), ERBLE_OK);
  EXPECT_EQ(Query(c.d, ERBLT_DNS_A, "a.test", 6, 0).rc, ERBLE_SRV);
  // Opened again, the cache still answers in the caller's thread.
  ASSERT_EQ(dudi_open(c.d), ERBLE_OK);
  before = c.Motion();
  const Got again = Query(c.d, ERBLT_DNS_A, "a.test", 6, 0);
  EXPECT_EQ(c.Motion(), before);
  ASSERT_EQ(again.rc, ERBLE_OK);
  EXPECT_EQ(again.answers.at(0).cache, ERBLCC_EXISTS);
}

// 32 threads ask cached and new names while the context is closed under
// them: every look-up either has its right answer or reports the stopped
// server, and nothing is left behind.
TEST(DudiCachedLive, ThirtyTwoThreadsMixCachedAndNewNamesWhileTheContextCloses) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {"serve", ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  DUDI d = nullptr;
  ASSERT_EQ(dudi_init(&d, 256, 1 << 20, 0), ERBLE_OK);
  ASSERT_EQ(dudi_set_dns_server(d, "127.0.0.1", static_cast<uint32_t>(peer.port()), 1), ERBLE_OK);
  ASSERT_EQ(dudi_add_zone(d, ERBLT_BL_IP, "bl.test"), ERBLE_OK);
  ASSERT_EQ(dudi_open(d), ERBLE_OK);
  constexpr int kThreads = 32;
  std::atomic<int> done{0}, wrong{0}, stopped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const unsigned char listed[4] = {127, 0, 0, 2};
      for (int i = 0;; ++i) {
        DUDI_ANSWER* ans = nullptr;
        uint32_t n = 0;
        DUDI_ERR rc;
        DUDI_ERR want;
        size_t records;
        switch ((i + t) % 4) {
          case 0:
            rc = dudi_query(d, ERBLT_DNS_A, "five.test", 9, &ans, 0, &n, 10000, ERBLWT_FULL, 0);
            want = ERBLE_OK;
            records = 5;
            break;
          case 1:
            rc = dudi_query(d, ERBLT_BL_IP, listed, 4, &ans, 0, &n, 10000, ERBLWT_FULL, 0);
            want = ERBLE_OK;
            records = 1;
            break;
          case 2:
            rc = dudi_query(d, ERBLT_DNS_A, "missing.test", 12, &ans, 0, &n, 10000, ERBLWT_FULL, 0);
            want = ERBLE_NXDOM;
            records = 0;
            break;
          default: {
            // A name new to the cache: the server answers NXDOMAIN.
            const std::string name = "t" + std::to_string(t) + "i" + std::to_string(i) + ".test";
            rc = dudi_query(d, ERBLT_DNS_A, name.data(), static_cast<uint32_t>(name.size()), &ans, 0, &n, 10000,
                            ERBLWT_FULL, 0);
            want = ERBLE_NXDOM;
            records = 0;
            break;
          }
        }
        if (rc == ERBLE_OK) {
          if (n != 1 || ans[0].err_code != want ||
              (want == ERBLE_OK &&
               (ans[0].rr == nullptr || static_cast<size_t>(static_cast<const dns_rr_a4*>(ans[0].rr)->dnsa4_nrr) != records)))
            ++wrong;
          ++done;
        } else if (rc != ERBLE_SRV) {
          ++wrong;
        }
        for (uint32_t k = 0; k < n; ++k) dudi_rr_free(&ans[k].rr);
        dns_free(ans);
        if (rc == ERBLE_SRV) break;
      }
      ++stopped;
    });
  }
  while (done.load() < 4000 && wrong.load() == 0) std::this_thread::yield();
  ASSERT_EQ(dudi_close(d), ERBLE_OK);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stopped.load(), kThreads);
  EXPECT_EQ(dudi_nactive(d), 0);
  EXPECT_EQ(dudi_free(d), ERBLE_OK);
}

}  // namespace
