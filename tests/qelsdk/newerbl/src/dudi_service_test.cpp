// The lookup service as its clients use it: a context opened with its
// server thread, questions subscribed, waited for and read by many threads,
// sync nodes, the DNS server list, and the time helpers. Live cases run
// against a local unbound or dnsmasq (tests/tools/dns_peer.py) and skip
// without it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "dudi_internal.h"
#include "silent_server.h"
#include "qelsdk/newerbl/resolver/dns_engine_test_util.h"

namespace {

// Both the unbound and the dnsmasq modes of dns_peer.py are given this same file, so one set of
// expected records holds for either server.
std::string ZoneFile() { return std::string(ORLINDE_TEST_DATA) + "/dns/zone.conf"; }


// A context whose only server is 127.0.0.1:port, opened; closed and freed
// at the end.
struct Ctx {
  DUDI d = nullptr;
  // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
  // cannot do. The server is set here, before Open(), since a running context refuses changes to
  // its list. Zones and further options are added by the tests between construction and Open().
  Ctx(int port, int64_t cache, int32_t max_zones = 4, uint32_t timeout_ms = 2000) {
    EXPECT_EQ(dudi_init_ext(&d, 64, cache, max_zones, 0), ERBLE_OK);
    EXPECT_EQ(dudi_set_opt(d, ERBLOPT_TIMEOUT_MSEC, timeout_ms), ERBLE_OK);
    EXPECT_EQ(dudi_set_opt(d, ERBLOPT_NTRIES, 2), ERBLE_OK);
    EXPECT_EQ(dudi_set_dns_server(d, "127.0.0.1", static_cast<uint32_t>(port), 1), ERBLE_OK);
  }
  DUDI_ERR Open() { return dudi_open(d); }
  // Closing comes first because dudi_free refuses a running context with ERBLE_SRV. Closing a
  // stopped context succeeds, so this also works when a test never opened it, has closed it
  // already, or left early through a failed ASSERT.
  ~Ctx() {
    if (d == nullptr) return;
    EXPECT_EQ(dudi_close(d), ERBLE_OK);
    EXPECT_EQ(dudi_free(d), ERBLE_OK);
  }
};

// An error and a missing record set both give an empty list, which lets a table row expect no
// addresses for NXDOMAIN. An empty result alone therefore does not prove success; callers that
// care check err_code too.
std::vector<std::string> A4Texts(const DUDI_ANSWER& a) {
  std::vector<std::string> out;
  if (a.err_code != ERBLE_OK || a.rr == nullptr) return out;
  const auto* r = static_cast<const dns_rr_a4*>(a.rr);
  char text[INET_ADDRSTRLEN];
  // inet_ntop returns the shared text buffer, and push_back copies it into a string before the
  // next address overwrites it.
  for (int i = 0; i < r->dnsa4_nrr; ++i) out.push_back(inet_ntop(AF_INET, &r->dnsa4_addr[i], text, sizeof text));
  return out;
}

// Joins the texts of all records without a separator, taking each one's length from len rather
// than from a terminator, so the result can be compared with the whole expected text.
std::string TxtText(const DUDI_ANSWER& a) {
  if (a.err_code != ERBLE_OK || a.rr == nullptr) return "";
  const auto* r = static_cast<const dns_rr_txt*>(a.rr);
  std::string out;
  for (int i = 0; i < r->dnstxt_nrr; ++i)
    out += std::string(reinterpret_cast<const char*>(r->dnstxt_txt[i].txt), static_cast<size_t>(r->dnstxt_txt[i].len));
  return out;
}

// The record sets must go before the array, because the pointers to them are stored in it. Only
// for arrays the library allocated: the caller's pointer is passed by value and still holds the
// old address afterwards.
void FreeAnswers(DUDI_ANSWER* a, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) dudi_rr_free(&a[i].rr);
  dns_free(a);
}

// How many times the server's query log names `name` with `type`.
int Asked(const std::string& log, const std::string& name, const std::string& type) {
  // The spaces around name and type make the match exact. For a.test. and A the needle is "
  // a.test. A IN", which fits neither a longer name ending in a.test. nor an AAAA question. The
  // name needs its final dot, and a line counts once.
  int n = 0;
  for (const std::string& line : orlinde_test::SplitLines(log))
    if (line.find(" " + name + " " + type + " IN") != std::string::npos) ++n;
  return n;
}

TEST(DudiTime, HelpersRoundSaturateAndTruncate) {
  struct Delay {
    timeval start, finish;
    uint32_t want;
  } const delays[] = {
      {{10, 999400}, {11, 600}, 2},  // each end rounds to whole ms first
      {{5, 0}, {5, 499}, 0},
      {{5, 0}, {5, 500}, 1},
      {{11, 0}, {10, 0}, 0},          // finish before start
      {{0, 0}, {3, 250000}, 3250},
  };
  // In the first row 10.999400 s becomes 10999 ms and 11.000600 s becomes 11001 ms, giving 2
  // although the true gap is 1.2 ms. 499 us rounds down to 0 and 500 us rounds up to 1.
  for (const Delay& c : delays)
    EXPECT_EQ(dudi_time_milli_delay(&c.start, &c.finish), c.want) << c.start.tv_sec << "." << c.start.tv_usec;

  // Both fields carry the sign and the split truncates toward zero: -1500 ms is -1 s and -500000
  // us, not -2 s and +500000 us.
  struct Milli {
    int32_t ms;
    long sec, usec;
  } const millis[] = {{-1500, -1, -500000}, {1500, 1, 500000}, {999, 0, 999000}, {0, 0, 0}};
  for (const Milli& c : millis) {
    timeval tv{};
    ASSERT_EQ(dudi_time_milli_timeval(c.ms, &tv), ERBLE_OK);
    EXPECT_EQ(tv.tv_sec, c.sec) << c.ms;
    EXPECT_EQ(tv.tv_usec, c.usec) << c.ms;
  }
  EXPECT_EQ(dudi_time_milli_timeval(1, nullptr), ERBLE_BADPAR);

  struct Add {
    timeval now, timeout, want;
  } const adds[] = {
      {{2147483640, 0}, {10, 0}, {2147483647, 999999}},   // seconds alone overflow
      {{2147483646, 600000}, {1, 500000}, {2147483647, 999999}},  // overflow by the carry
      {{-2147483647, 0}, {-10, 0}, {-2147483647 - 1, -999999}},
      {{100, 900000}, {0, 200000}, {101, 100000}},
      {{1, 0}, {-1, -500000}, {0, -500000}},
      {{2, 100000}, {-1, -500000}, {0, 600000}},  // signs made to agree
      {{1, 0}, {-2, 500000}, {1, 0}},             // timeout not normalised
      {{100, 2000000}, {1, 0}, {100, 2000000}},  // not normalised: now unchanged
  };
  // Sums are clamped to the 32-bit seconds range even where tv_sec is wider. 2147483646.6 + 1.5
  // carries one second out of 1100000 us, reaches 2147483648 and is held at 2147483647.999999. For
  // 2.1 - 1.5 the parts are 1 s and -400000 us, which are brought to one sign as 0 s and 600000
  // us.
  for (const Add& c : adds) {
    timeval out{};
    dudi_time_add(&c.now, &c.timeout, &out);
    EXPECT_EQ(out.tv_sec, c.want.tv_sec) << c.now.tv_sec;
    EXPECT_EQ(out.tv_usec, c.want.tv_usec) << c.now.tv_sec;
  }

  // The values 77 are markers: for the largest time-out no deadline exists, so the helper returns
  // null, which the wait calls take as no limit, and must leave the caller's timeval alone.
  timeval tv{77, 77};
  EXPECT_EQ(dudi_get_deadline(0xFFFFFFFFu, &tv), nullptr);
  EXPECT_EQ(tv.tv_sec, 77);
  // Taken before the call, so the deadline lies at least 1500000 us after it. There is no upper
  // bound, since the thread may be held up between the two clock readings.
  timeval before{};
  gettimeofday(&before, nullptr);
  ASSERT_EQ(dudi_get_deadline(1500, &tv), &tv);
  const int64_t diff_us = (static_cast<int64_t>(tv.tv_sec) - before.tv_sec) * 1000000 + (tv.tv_usec - before.tv_usec);
  EXPECT_GE(diff_us, 1500000);
}

TEST(DudiServerList, ReadAppendAndReplace) {
  DUDI d = nullptr;
  ASSERT_EQ(dudi_init(&d, 8, 0, 0), ERBLE_OK);
  // The option has to be in place before the appends, because the first table row passes port 0
  // and expects 5353 to be stored with the address.
  ASSERT_EQ(dudi_set_opt(d, ERBLOPT_DNS_PORT, 5353), ERBLE_OK);
  ASSERT_EQ(dudi_add_dns_server(d, nullptr, 0), ERBLE_OK);
  uint32_t n = 0;
  // With no array and a count of 0 the call still succeeds here, because the null address passed
  // just above emptied the list and nothing has to be stored.
  ASSERT_EQ(dudi_get_dns_servers(d, nullptr, &n), ERBLE_OK);
  EXPECT_EQ(n, 0u);

  struct Case {
    const char* addr;
    uint32_t port;
    DUDI_ERR want;
    uint16_t stored_port;
  } const cases[] = {
      {"192.0.2.1", 0, ERBLE_OK, 5353},  // 0 takes the dns_port option
      {"192.0.2.2", 65534, ERBLE_OK, 65534},
      {"192.0.2.3", 65535, ERBLE_BADPAR, 0},
      {"2001:db8::1", 53, ERBLE_BADPAR, 0},
      {"example.test", 53, ERBLE_BADPAR, 0},
      {"192.0.2.256", 53, ERBLE_BADPAR, 0},
  };
  // Collects the ports of the accepted rows only. Comparing the stored list with it afterwards
  // checks the order of appending and also that refused rows left no entry behind.
  std::vector<uint16_t> ports;
  for (const Case& c : cases) {
    EXPECT_EQ(dudi_add_dns_server(d, c.addr, c.port), c.want) << c.addr << ":" << c.port;
    if (c.want == ERBLE_OK) ports.push_back(c.stored_port);
  }
  sockaddr_in got[4];
  // The count goes in as the room in the array and comes out as the number of servers: room for 1
  // with 2 stored fails with ERBLE_NOMEM but reports 2, so a caller can retry with enough space.
  n = 1;
  EXPECT_EQ(dudi_get_dns_servers(d, reinterpret_cast<sockaddr*>(got), &n), ERBLE_NOMEM);
  EXPECT_EQ(n, 2u);
  n = 4;
  ASSERT_EQ(dudi_get_dns_servers(d, reinterpret_cast<sockaddr*>(got), &n), ERBLE_OK);
  ASSERT_EQ(n, ports.size());
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(got[i].sin_family, AF_INET);
    EXPECT_EQ(ntohs(got[i].sin_port), ports[i]);
  }
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &got[1].sin_addr, text, sizeof text), "192.0.2.2");

  // The list holds 32: the 33rd is refused.
  ASSERT_EQ(dudi_add_dns_server(d, nullptr, 0), ERBLE_OK);
  // The list was emptied just above; with the table's two addresses still in it, the 31st append
  // of this loop would already be refused.
  for (int i = 0; i < 32; ++i) {
    const std::string a = "198.51.100." + std::to_string(i + 1);
    ASSERT_EQ(dudi_add_dns_server(d, a.c_str(), 53), ERBLE_OK) << i;
  }
  EXPECT_EQ(dudi_add_dns_server(d, "198.51.100.200", 53), ERBLE_DNS);

  // A literal replaces the whole list without any lookup.
  EXPECT_EQ(dudi_set_dns_server(d, "127.0.0.9", 1053, 0), ERBLE_OK);
  n = 4;
  ASSERT_EQ(dudi_get_dns_servers(d, reinterpret_cast<sockaddr*>(got), &n), ERBLE_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(ntohs(got[0].sin_port), 1053);
  // Refused in turn: a port beyond 16 bits, a negative direct argument, and a null name. A null
  // address means "empty the list" to dudi_add_dns_server but is an error here. The single entry
  // set before survives all three, as the count read below shows.
  EXPECT_EQ(dudi_set_dns_server(d, "127.0.0.9", 70000, 0), ERBLE_BADPAR);
  EXPECT_EQ(dudi_set_dns_server(d, "127.0.0.9", 53, -1), ERBLE_BADPAR);
  EXPECT_EQ(dudi_set_dns_server(d, nullptr, 53, 1), ERBLE_BADPAR);

  // Both are refused while the context runs; the list stays.
  ASSERT_EQ(dudi_open(d), ERBLE_OK);
  EXPECT_EQ(dudi_add_dns_server(d, "192.0.2.9", 53), ERBLE_SRV);
  EXPECT_EQ(dudi_set_dns_server(d, "192.0.2.9", 53, 1), ERBLE_SRV);
  // Reading the list, unlike changing it, is allowed while the server thread runs.
  n = 4;
  ASSERT_EQ(dudi_get_dns_servers(d, reinterpret_cast<sockaddr*>(got), &n), ERBLE_OK);
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(dudi_close(d), ERBLE_OK);
  EXPECT_EQ(dudi_free(d), ERBLE_OK);
}

TEST(DudiService, OpenCloseAndRefusalsOfAStoppedContext) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  DUDI d = nullptr;
  ASSERT_EQ(dudi_init(&d, 8, 0, 0), ERBLE_OK);
  // The callback gets this vector through its user pointer, so it must stay alive as long as the
  // context can change state. It is compared only after the second close has returned.
  std::vector<std::pair<int, int>> changes;
  ASSERT_EQ(dudi_set_srvstate_chg_cb(
                d, [](DUDI, DUDI_SRV_STATE o, DUDI_SRV_STATE n, void* u) {
                  static_cast<std::vector<std::pair<int, int>>*>(u)->push_back({o, n});
                },
                &changes),
            ERBLE_OK);
  ASSERT_EQ(dudi_set_dns_server(d, "127.0.0.1", static_cast<uint32_t>(silent.port()), 1), ERBLE_OK);
  // A context that was never opened has no server thread to take a question, so subscribing is
  // refused with ERBLE_SRV.
  DUDI_QUERY_NODE node = nullptr;
  EXPECT_EQ(dudi_subscribe_node_p(d, ERBLT_DNS_A, "a.test", 0, nullptr, &node), ERBLE_SRV);
  EXPECT_EQ(dudi_close(d), ERBLE_OK);  // already stopped
  ASSERT_EQ(dudi_open(d), ERBLE_OK);
  EXPECT_EQ(dudi_open(d), ERBLE_OK);  // already running: nothing happens
  // A refused free leaves the context intact: the same handle is closed, opened and closed again
  // afterwards.
  EXPECT_EQ(dudi_free(d), ERBLE_SRV);
  ASSERT_EQ(dudi_close(d), ERBLE_OK);
  ASSERT_EQ(dudi_open(d), ERBLE_OK);  // may be opened again
  ASSERT_EQ(dudi_close(d), ERBLE_OK);
  // Two full cycles of four changes each. The close of the stopped context and the second open of
  // the running one must add no entry, so a callback fired for a call without effect would break
  // this comparison.
  const std::vector<std::pair<int, int>> want = {
      {ERBLSS_STOPPED, ERBLSS_STARTING}, {ERBLSS_STARTING, ERBLSS_RUNNING},
      {ERBLSS_RUNNING, ERBLSS_STOPPING}, {ERBLSS_STOPPING, ERBLSS_STOPPED},
      {ERBLSS_STOPPED, ERBLSS_STARTING}, {ERBLSS_STARTING, ERBLSS_RUNNING},
      {ERBLSS_RUNNING, ERBLSS_STOPPING}, {ERBLSS_STOPPING, ERBLSS_STOPPED}};
  EXPECT_EQ(changes, want);
  EXPECT_EQ(dudi_free(d), ERBLE_OK);

  // Creation with do_open starts the server thread at once.
  DUDI opened = nullptr;
  ASSERT_EQ(dudi_init(&opened, 8, 0, 1), ERBLE_OK);
  EXPECT_EQ(dudi_free(opened), ERBLE_SRV);
  ASSERT_EQ(dudi_close(opened), ERBLE_OK);
  EXPECT_EQ(dudi_free(opened), ERBLE_OK);
}

TEST(DudiService, SubscriptionParametersAreChecked) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  Ctx c(silent.port(), 0, 4, 300);  // short resolver time-out: close drains quickly
  // Only the address type gets a zone. The two bad-address rows can then fail on the address
  // itself, while the domain row, whose type has no zone, meets ERBLE_NOZONES.
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_IP, "bl.test"), ERBLE_OK);
  ASSERT_EQ(c.Open(), ERBLE_OK);
  // An address question takes exactly four bytes here. The array really has a fifth, so the row
  // that passes length 5 names readable memory and is refused for its length alone.
  const unsigned char addr[5] = {192, 0, 2, 1, 9};
  const std::string long_name(256, 'a');
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(silent.port()));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // All 17 entries are valid IPv4 addresses, so the number of servers is the only thing that can
  // be refused in that row.
  std::vector<sockaddr_in> seventeen(17, v4);
  unsigned char dn[DNS_MAXDN];
  ASSERT_GT(dudi_dns_ptodn("a.test", 0, dn, sizeof dn), 0);

  struct Case {
    const char* what;
    std::function<DUDI_ERR(DUDI_QUERY_NODE*)> call;
    DUDI_ERR want;
  } const cases[] = {
      {"5 address bytes", [&](DUDI_QUERY_NODE* n) { return dudi_subscribe_node(c.d, ERBLT_BL_IP, addr, 5, 0, nullptr, n); }, ERBLE_BADPAR},
      {"bad dotted quad", [&](DUDI_QUERY_NODE* n) { return dudi_subscribe_node_p(c.d, ERBLT_BL_IP, "192.0.2.256", 0, nullptr, n); }, ERBLE_BADPAR},
      {"256-byte text", [&](DUDI_QUERY_NODE* n) { return dudi_subscribe_node(c.d, ERBLT_DNS_A, long_name.data(), 256, 0, nullptr, n); }, ERBLE_BADPAR},
      {"empty text", [&](DUDI_QUERY_NODE* n) { return dudi_subscribe_node(c.d, ERBLT_DNS_A, "", 0, 0, nullptr, n); }, ERBLE_BADPAR},
      {"SOA without raw flag", [&](DUDI_QUERY_NODE* n) { return dudi_subscribe_node_p(c.d, ERBLT_DNS_SOA, "test", 0, nullptr, n); }, ERBLE_NOPARSER},
      {"block list without zones", [&](DUDI_QUERY_NODE* n) { return dudi_subscribe_node_p(c.d, ERBLT_BL_DOM, "x.test", 0, nullptr, n); }, ERBLE_NOZONES},
      {"IPv6 server", [&](DUDI_QUERY_NODE* n) { return dudi_subscribe_node_serv(c.d, ERBLT_DNS_A, dn, reinterpret_cast<sockaddr*>(&v6), 1, nullptr, n); }, ERBLE_BADPAR},
      {"17 servers", [&](DUDI_QUERY_NODE* n) { return dudi_subscribe_node_serv(c.d, ERBLT_DNS_A, dn, reinterpret_cast<sockaddr*>(seventeen.data()), 17, nullptr, n); }, ERBLE_BADPAR},
  };
  for (const Case& k : cases) {
    // The handle starts as a non-null marker, which shows that a failing subscription writes null
    // to it and does not merely leave it alone.
    DUDI_QUERY_NODE n = reinterpret_cast<DUDI_QUERY_NODE>(1);
    EXPECT_EQ(k.call(&n), k.want) << k.what;
    EXPECT_EQ(n, nullptr) << k.what;
  }
  // None of the refused subscriptions may leave a node behind in the table.
  EXPECT_EQ(dudi_nactive(c.d), 0);

  // With servers the recursion flag goes: both spellings are one node.
  DUDI_QUERY_NODE a = nullptr, b = nullptr;
  // Equal questions share one node, yet each successful subscription is counted: a and b are the
  // same pointer and still need the two unsubscribe calls at the end.
  ASSERT_EQ(dudi_subscribe_node_serv_ext(c.d, ERBLT_DNS_A, dn, reinterpret_cast<sockaddr*>(&v4), 1, ERBLQF_RECURSIVE, nullptr, &a), ERBLE_OK);
  ASSERT_EQ(dudi_subscribe_node_serv(c.d, ERBLT_DNS_A, dn, reinterpret_cast<sockaddr*>(&v4), 1, nullptr, &b), ERBLE_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(dudi_node_type(c.d, a), static_cast<DUDI_TYPE>(ERBLT_DNS_A));
  unsigned char qdn[DNS_MAXDN];
  uint32_t written = 0;
  const uint32_t len = dudi_dns_dnlen(dn);
  // A buffer of exactly the name's length is enough. One byte less fails with ERBLE_NOMEM, and the
  // length needed is reported in both cases.
  EXPECT_EQ(dudi_node_qdn(c.d, a, qdn, len, &written), ERBLE_OK);
  EXPECT_EQ(written, len);
  EXPECT_EQ(std::memcmp(qdn, dn, len), 0);
  EXPECT_EQ(dudi_node_qdn(c.d, a, qdn, len - 1, &written), ERBLE_NOMEM);
  EXPECT_EQ(written, len);
  // The silent server never answers: a past deadline times out at once, a
  // wait for submission only does not wait for the answer.
  timeval past{1, 0};
  // Deadlines are absolute times, so one second after the epoch has long passed and the wait
  // becomes a single check. The ERBLWT_NONE wait can do without a deadline because it needs only
  // the submission, which the silent server cannot delay.
  EXPECT_EQ(dudi_wait_node(c.d, a, ERBLWT_FULL, &past), ERBLE_TIMEOUT);
  EXPECT_EQ(dudi_wait_node(c.d, a, ERBLWT_NONE, nullptr), ERBLE_OK);
  EXPECT_EQ(dudi_wait_node(c.d, a, 3, nullptr), ERBLE_BADPAR);
  DUDI_ANSWER_ITERATOR it = dudi_alloc_answer_iterator();
  ASSERT_NE(it, nullptr);
  // Without an answer the iterator is refused with ERBLE_NODATA, and reading through it then gives
  // null instead of an unset slot.
  EXPECT_EQ(dudi_set_answer_iterator(c.d, a, it), ERBLE_NODATA);
  EXPECT_EQ(dudi_get_answer(c.d, it), nullptr);
  EXPECT_EQ(dudi_unsubscribe_node(c.d, a), ERBLE_OK);
  EXPECT_EQ(dudi_unsubscribe_node(c.d, b), ERBLE_OK);
  dudi_free_answer_iterator(it);
}

TEST(DudiService, SyncNodesConsumeTheirSignals) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  Ctx c(silent.port(), 0);
  ASSERT_EQ(c.Open(), ERBLE_OK);
  DUDI_QUERY_NODE s1 = nullptr, s2 = nullptr;
  // Two sync nodes never share, unlike equal questions: each subscription takes the next id, and
  // the id is written into the node's key.
  ASSERT_EQ(dudi_subscribe_syncnode(c.d, nullptr, &s1), ERBLE_OK);
  ASSERT_EQ(dudi_subscribe_syncnode(c.d, nullptr, &s2), ERBLE_OK);
  EXPECT_NE(s1, s2);
  // Ids 0 and 1: one label, a dot and the digits least significant first.
  const unsigned char want1[] = {2, '.', '1', 0};
  EXPECT_EQ(std::memcmp(dudi_node_key(c.d, s2) + DUDI_KEY_HEAD, want1, sizeof want1), 0);
  // The internal counter is moved forward to reach a two-digit id. Id 10 is stored as '0' then
  // '1', so with the dot the label is 3 bytes long. No other thread subscribes at this point.
  c.d->syncid = 10;
  DUDI_QUERY_NODE s10 = nullptr;
  ASSERT_EQ(dudi_subscribe_syncnode(c.d, nullptr, &s10), ERBLE_OK);
  const unsigned char want10[] = {3, '.', '0', '1', 0};
  EXPECT_EQ(std::memcmp(dudi_node_key(c.d, s10) + DUDI_KEY_HEAD, want10, sizeof want10), 0);

  timeval past{1, 0};
  // The signal comes before any wait and is kept in the node. The deadline is already over, so the
  // first wait can succeed only by looking at the pending signal before the clock; the second
  // finds nothing left.
  ASSERT_EQ(dudi_signal_syncnode(c.d, s1), ERBLE_OK);
  EXPECT_EQ(dudi_wait_node(c.d, s1, ERBLWT_FULL, &past), ERBLE_OK);       // pending signal ends it
  EXPECT_EQ(dudi_wait_node(c.d, s1, ERBLWT_FULL, &past), ERBLE_TIMEOUT);  // consumed
  DUDI_ANSWER_ITERATOR it = dudi_alloc_answer_iterator();
  // A sync node carries signals and no answers, so an iterator cannot be set on it. The code is
  // ERBLE_FAIL, not the ERBLE_NODATA of a question still waiting for its answer.
  EXPECT_EQ(dudi_set_answer_iterator(c.d, s1, it), ERBLE_FAIL);
  dudi_free_answer_iterator(it);

  // A waiter on several nodes is woken by a signal from another thread.
  std::thread signaller([&] { EXPECT_EQ(dudi_signal_syncnode(c.d, s2), ERBLE_OK); });
  DUDI_QUERY_NODE nodes[2] = {s1, s2};
  DUDI_QUERY_NODE resolved = nullptr;
  // In any mode (0) one signalled node is enough, and resolved names it. s1 has no signal left
  // from before, so the answer must be s2. The order of the threads does not matter, because a
  // signal sent before the wait begins is kept.
  EXPECT_EQ(dudi_wait_multiple_nodes(c.d, nodes, 2, ERBLWT_FULL, 0, nullptr, &resolved), ERBLE_OK);
  signaller.join();
  EXPECT_EQ(resolved, s2);
  // Back in its waiting state: the wait on several nodes consumed the signal just as a wait on one
  // node does.
  EXPECT_EQ(s2->state, ERBLQS_SYNCWAIT);

  // A node list in all mode needs both signals.
  struct List {
    DUDI_QUERY_NODE n[2];
    uint32_t i;
  } list{{s1, s2}, 0};
  // The callbacks are, in order, the length, a reset to the first element, a step that tells
  // whether another element follows, and the current node. After the last step i is 2 and the
  // current node is null, which keeps the array from being read past its end.
  DUDI_NODELIST_ITERATOR li{&list,
                            [](void*) -> uint32_t { return 2; },
                            [](void* l) { static_cast<List*>(l)->i = 0; },
                            [](void* l) -> int { return ++static_cast<List*>(l)->i < 2; },
                            [](void* l) -> DUDI_QUERY_NODE {
                              auto* p = static_cast<List*>(l);
                              return p->i < 2 ? p->n[p->i] : nullptr;
                            }};
  ASSERT_EQ(dudi_signal_syncnode(c.d, s1), ERBLE_OK);
  // With only s1 signalled the wait for both times out, and it must not use up that signal: s1 is
  // not signalled again, yet the next wait succeeds once s2 has its own. Only the successful wait
  // consumes the two.
  EXPECT_EQ(dudi_wait_nodelist(c.d, &li, ERBLWT_FULL, 1, &past), ERBLE_TIMEOUT);
  ASSERT_EQ(dudi_signal_syncnode(c.d, s2), ERBLE_OK);
  EXPECT_EQ(dudi_wait_nodelist(c.d, &li, ERBLWT_FULL, 1, &past), ERBLE_OK);
  EXPECT_EQ(s1->state, ERBLQS_SYNCWAIT);
  EXPECT_EQ(s2->state, ERBLQS_SYNCWAIT);
  for (DUDI_QUERY_NODE n : {s1, s2, s10}) EXPECT_EQ(dudi_unsubscribe_node(c.d, n), ERBLE_OK);
  EXPECT_EQ(dudi_nactive(c.d), 0);
}

// Waits for the early levels end at the step that reaches them, long before
// a silent server's question could end: at submission for ERBLWT_NONE, at
// the answer cache's miss for ERBLWT_CACHE; alone or with another node.
TEST(DudiService, EarlyLevelWaitsEndAtTheirStep) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  // The resolver's time-out is 300 s, far beyond the 60 s deadline of each wait, so no question
  // can finish by itself and pass for an early return. The cache is there because ERBLWT_CACHE is
  // about its lookup.
  Ctx c(silent.port(), 1 << 20, 4, 300000);
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_NTRIES, 1), ERBLE_OK);
  // Without the fast close the context would have to drain questions that may stay out for 300 s
  // when the test ends.
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_CLOSE_FAST, 1), ERBLE_OK);
  ASSERT_EQ(c.Open(), ERBLE_OK);
  struct Case {
    DUDI_WAIT_LEVEL level;
    int nodes;
    dudi_query_state at_least;
  } const cases[] = {
      {ERBLWT_NONE, 1, ERBLQS_SUBMITTED},
      {ERBLWT_CACHE, 1, ERBLQS_WAIT},
      {ERBLWT_CACHE, 2, ERBLQS_WAIT},
  };
  // Runs on across the cases, so each subscription gets a name not used before (early0.test,
  // early1.test and so on) and starts as a new question from its first state.
  int name = 0;
  for (const Case& k : cases) {
    DUDI_QUERY_NODE n[2] = {nullptr, nullptr};
    for (int i = 0; i < k.nodes; ++i) {
      const std::string q = "early" + std::to_string(name++) + ".test";
      ASSERT_EQ(dudi_subscribe_node_p(c.d, ERBLT_DNS_A, q.c_str(), 0, nullptr, &n[i]), ERBLE_OK) << q;
    }
    // The deadline only turns a wait that is never woken into a failure.
    timeval tv;
    const timeval* dl = dudi_get_deadline(60000, &tv);
    if (k.nodes == 1) {
      ASSERT_EQ(dudi_wait_node(c.d, n[0], k.level, dl), ERBLE_OK) << k.level;
    } else {
      ASSERT_EQ(dudi_wait_multiple_nodes(c.d, n, k.nodes, k.level, 1, dl, nullptr), ERBLE_OK) << k.level;
    }
    for (int i = 0; i < k.nodes; ++i) {
      // The server thread moves the state on, so it is copied under the table lock. The checks on
      // it come after the unlock and work on the copy.
      ASSERT_EQ(dudi_table_lock(c.d), ERBLE_OK);
      const dudi_query_state st = n[i]->state;
      ASSERT_EQ(dudi_table_unlock(c.d), ERBLE_OK);
      // A lower bound and not an exact state, because the server thread may have gone further
      // between the wait's return and the lock. The next check sets the upper bound; both rely on
      // the states being numbered in the order they are passed through.
      EXPECT_GE(st, k.at_least) << k.level;
      EXPECT_LT(st, ERBLQS_RESOLVED) << k.level;  // the question is still out
      EXPECT_EQ(dudi_unsubscribe_node(c.d, n[i]), ERBLE_OK);
    }
  }
}

TEST(DudiService, CloseFailsWaitersOfUnansweredNodes) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  // A 60 s resolver time-out together with the fast close: the question cannot end by itself
  // during the test, so it is the close that has to end it and wake the waiter.
  Ctx c(silent.port(), 0, 4, 60000);
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_CLOSE_FAST, 1), ERBLE_OK);
  ASSERT_EQ(c.Open(), ERBLE_OK);
  DUDI_QUERY_NODE n = nullptr;
  ASSERT_EQ(dudi_subscribe_node_p(c.d, ERBLT_DNS_A, "never.test", 0, nullptr, &n), ERBLE_OK);
  // Makes sure the question has been submitted before the close begins; otherwise the close might
  // meet a node that was never sent on.
  ASSERT_EQ(dudi_wait_node(c.d, n, ERBLWT_NONE, nullptr), ERBLE_OK);
  std::atomic<DUDI_ERR> waited{-1};
  std::thread waiter([&] { waited = dudi_wait_node(c.d, n, ERBLWT_FULL, nullptr); });
  // The waiter may or may not have started waiting: either way it ends.
  ASSERT_EQ(dudi_close(c.d), ERBLE_OK);
  waiter.join();
  EXPECT_TRUE(waited == ERBLE_OK || waited == ERBLE_SRV) << waited;
  EXPECT_EQ(n->state, ERBLQS_ERROR);
  DUDI_ANSWER* ans = nullptr;
  // The marker 7 shows that a refused copy resets the count to 0, so a caller that loops over the
  // count afterwards touches nothing.
  uint32_t written = 7;
  EXPECT_EQ(dudi_copy_answer(c.d, n, &ans, 0, &written, 1), ERBLE_SRV);
  EXPECT_EQ(written, 0u);
  // Nodes outlive the close. They still have to be given back on the stopped context, and the
  // count reaches 0 only then.
  EXPECT_EQ(dudi_unsubscribe_node(c.d, n), ERBLE_OK);
  EXPECT_EQ(dudi_nactive(c.d), 0);
}

TEST(DudiServiceLive, QueriesAnswerFromTheServerThenTheCache) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {"serve-log", ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  Ctx c(peer.port(), 1 << 20);
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_IP, "bl.test"), ERBLE_OK);
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_IP_TXT, "bl.test"), ERBLE_OK);
  // The order matters: answers come in the order the zones were added, so for the domain type slot
  // 0 is rhs.test and slot 1 is bl.test. Each type has its own zone list, so bl.test can be added
  // to all three.
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_DOM, "rhs.test"), ERBLE_OK);
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_DOM, "bl.test"), ERBLE_OK);
  ASSERT_EQ(c.Open(), ERBLE_OK);

  const unsigned char listed[4] = {127, 0, 0, 2};
  const unsigned char clean[4] = {127, 0, 0, 9};
  struct Case {
    const char* what;
    DUDI_TYPE type;
    const void* query;
    uint32_t len;
    std::vector<DUDI_ERR> errs;             // per zone
    std::vector<std::vector<std::string>> a;  // A records per zone
    std::string txt;
  } const cases[] = {
      {"listed address", ERBLT_BL_IP, listed, 4, {ERBLE_OK}, {{"127.0.0.2"}}, ""},
      {"clean address", ERBLT_BL_IP, clean, 4, {ERBLE_NXDOM}, {{}}, ""},
      {"listed address text", ERBLT_BL_IP_TXT, listed, 4, {ERBLE_OK}, {}, "listed here"},
      {"domain in two zones", ERBLT_BL_DOM, "spam.example", 12, {ERBLE_OK, ERBLE_NXDOM}, {{"127.0.0.3"}, {}}, ""},
      {"plain A", ERBLT_DNS_A, "a.test", 6, {ERBLE_OK}, {{"192.0.2.1"}}, ""},
      {"no such name", ERBLT_DNS_A, "missing.test", 12, {ERBLE_NXDOM}, {{}}, ""},
      {"no data of the type", ERBLT_DNS_AAAA, "a.test", 6, {ERBLE_NODATA}, {}, ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& k : cases) {
      DUDI_ANSWER* ans = nullptr;
      uint32_t n = 0;
      ASSERT_EQ(dudi_query(c.d, k.type, k.query, k.len, &ans, 0, &n, 5000, ERBLWT_FULL, 0), ERBLE_OK) << k.what;
      ASSERT_EQ(n, k.errs.size()) << k.what;
      for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(ans[i].err_code, k.errs[i]) << k.what << " zone " << i;
        EXPECT_EQ(ans[i].type, k.type) << k.what;
        // First round from the server, second from the answer cache
        // (failures included: negative answers are cached too).
        if (k.errs[i] == ERBLE_OK) {
          EXPECT_EQ(ans[i].cache_code, round == 0 ? ERBLCC_NEXISTS : ERBLCC_EXISTS) << k.what << " round " << round;
        }
        // A row with no inner list skips this check, while a row with one empty inner list demands
        // that no address came back. The text and no-data rows are of the first kind, the NXDOMAIN
        // rows of the second.
        if (i < k.a.size()) {
          EXPECT_EQ(A4Texts(ans[i]), k.a[i]) << k.what;
        }
        if (!k.txt.empty()) {
          EXPECT_EQ(TxtText(ans[i]), k.txt) << k.what;
        }
      }
      if (k.type == ERBLT_BL_DOM) {
        EXPECT_STREQ(dudi_zonesmap_zone(c.d, ans[0].zone), "rhs.test");
        EXPECT_STREQ(dudi_zonesmap_zone(c.d, ans[1].zone), "bl.test");
      }
      FreeAnswers(ans, n);
    }
  }
  EXPECT_EQ(dudi_nactive(c.d), 0);
  // The server is stopped before its log is read, so no further line can appear between the
  // counts.
  peer.Stop();
  // Two rounds asked a.test for A, and the second was answered by the cache, hence one line. The
  // AAAA question for the same name, like the TXT question for the listed address, is of another
  // type and is not counted.
  EXPECT_EQ(Asked(peer.Log(), "a.test.", "A"), 1) << peer.Log();
  EXPECT_EQ(Asked(peer.Log(), "2.0.0.127.bl.test.", "A"), 1) << peer.Log();
}

// The peers that log every query they receive, each line in the form
// "info: ADDR NAME TYPE IN": unbound, and dnsmasq with --log-queries.
struct LoggingPeer {
  const char* mode;   // of tests/tools/dns_peer.py
  const char* needs;  // what a skip names
};

class DudiLoggingPeer : public ::testing::TestWithParam<LoggingPeer> {};

INSTANTIATE_TEST_SUITE_P(Peers, DudiLoggingPeer,
                         ::testing::Values(LoggingPeer{"serve-log", "unbound or dnspython"},
                                           LoggingPeer{"dnsmasq", "dnsmasq or dnspython"}),
                         [](const ::testing::TestParamInfo<LoggingPeer>& info) {
                           // Test names may hold only letters, digits and underscores and must
                           // differ. Any mode but dnsmasq becomes Unbound here, so a third peer
                           // would need a name of its own.
                           return std::string(info.param.mode) == "dnsmasq" ? "Dnsmasq" : "Unbound";
                         });

TEST_P(DudiLoggingPeer, EqualQuestionsOfManyThreadsReachTheServerOnce) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {GetParam().mode, ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << GetParam().needs << " is not installed (see scripts/setup)";
  Ctx c(peer.port(), 1 << 20);
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_IP, "bl.test"), ERBLE_OK);
  ASSERT_EQ(c.Open(), ERBLE_OK);
  // 32 threads with 20 rounds of the same two questions make 1280 subscriptions, of which just two
  // may reach the server: equal questions in flight share a node, and later rounds find the answer
  // in the cache.
  constexpr int kThreads = 32;
  constexpr int kRounds = 20;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const unsigned char listed[4] = {127, 0, 0, 2};
      for (int r = 0; r < kRounds; ++r) {
        // Every thread asks the listed address and its own name, and reads
        // through an iterator or a copy.
        DUDI_QUERY_NODE nodes[2] = {nullptr, nullptr};
        const std::string own = "five.test";
        timeval tv;
        // dl points into tv, so tv has to live through the whole round. The one absolute deadline
        // covers both subscriptions and the wait together: 10 s in all, not 10 s each.
        const timeval* dl = dudi_get_deadline(10000, &tv);
        if (dudi_subscribe_node(c.d, ERBLT_BL_IP, listed, 4, 0, dl, &nodes[0]) != ERBLE_OK ||
            dudi_subscribe_node_p(c.d, ERBLT_DNS_A, own.c_str(), 0, dl, &nodes[1]) != ERBLE_OK) {
          ++bad;
          return;
        }
        if (dudi_wait_multiple_nodes(c.d, nodes, 2, ERBLWT_FULL, 1, dl, nullptr) != ERBLE_OK) ++bad;
        DUDI_ANSWER_ITERATOR it = dudi_alloc_answer_iterator();
        if (dudi_set_answer_iterator(c.d, nodes[0], it) != ERBLE_OK) ++bad;
        // The iterator gives a pointer into the library's answers and no copy, so the record is
        // read before the node is unsubscribed further down. One zone means one answer, and the
        // next call has to return null.
        const DUDI_ANSWER* a = dudi_get_answer(c.d, it);
        if (a == nullptr || A4Texts(*a) != std::vector<std::string>{"127.0.0.2"}) ++bad;
        if (dudi_get_answer(c.d, it) != nullptr) ++bad;
        dudi_free_answer_iterator(it);
        DUDI_ANSWER* ans = nullptr;
        uint32_t n = 0;
        // The copied answers belong to this thread and are released by FreeAnswers, independently
        // of the node. Five is the number of addresses the zone gives five.test.
        if (dudi_copy_answer(c.d, nodes[1], &ans, 0, &n, 1) != ERBLE_OK || n != 1 || A4Texts(ans[0]).size() != 5) ++bad;
        FreeAnswers(ans, n);
        for (DUDI_QUERY_NODE q : nodes)
          if (dudi_unsubscribe_node(c.d, q) != ERBLE_OK) ++bad;
        (void)t;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(dudi_nactive(c.d), 0);
  peer.Stop();
  EXPECT_EQ(Asked(peer.Log(), "2.0.0.127.bl.test.", "A"), 1) << peer.Log();
  EXPECT_EQ(Asked(peer.Log(), "five.test.", "A"), 1) << peer.Log();
}

TEST(DudiServiceLive, RawPacketAndCopyLimits) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {"serve", ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  Ctx c(peer.port(), 0);
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_BSC_SIZE, 16), ERBLE_OK);
  ASSERT_EQ(c.Open(), ERBLE_OK);
  DUDI_QUERY_NODE n = nullptr;
  // The packet flag makes this type acceptable: a plain SOA subscription is refused with
  // ERBLE_NOPARSER, as the parameter test shows. The answer then comes back with type ERBLT_PKT
  // and not SOA.
  ASSERT_EQ(dudi_subscribe_node_p(c.d, ERBLT_DNS_SOA, "test", ERBLQF_PKT, nullptr, &n), ERBLE_OK);
  ASSERT_EQ(dudi_wait_node(c.d, n, ERBLWT_FULL, nullptr), ERBLE_OK);
  DUDI_ANSWER one{};
  // Points at a single answer on the stack. With length 0 and no permission to allocate, the
  // library must not write there; it may only report that one slot is needed.
  DUDI_ANSWER* arr = &one;
  uint32_t written = 0;
  // Without alloc a zero-length array is too short, and says how long.
  EXPECT_EQ(dudi_copy_answer(c.d, n, &arr, 0, &written, 0), ERBLE_NOMEM);
  EXPECT_EQ(written, 1u);
  DUDI_ANSWER* grown = nullptr;
  // Starting from null with allocation allowed, the library makes the array itself, and
  // FreeAnswers releases it along with the packet.
  ASSERT_EQ(dudi_copy_answer(c.d, n, &grown, 0, &written, 1), ERBLE_OK);
  ASSERT_EQ(written, 1u);
  EXPECT_EQ(grown[0].type, static_cast<DUDI_TYPE>(ERBLT_PKT));
  EXPECT_EQ(grown[0].err_code, ERBLE_OK);
  EXPECT_GT(grown[0].actual_size, 0u);
  FreeAnswers(grown, 1);
  EXPECT_EQ(dudi_unsubscribe_node(c.d, n), ERBLE_OK);
  // The resolver kept statistics of the server it used, none of others.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(peer.port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint64_t sent = 0;
  EXPECT_EQ(dudi_get_serv_nqsent(c.d, reinterpret_cast<sockaddr*>(&sa), &sent), ERBLE_OK);
  EXPECT_GE(sent, 1u);
  int32_t rtt = 0;
  sa.sin_addr.s_addr = htonl(0xC0000201);
  EXPECT_EQ(dudi_get_serv_avgrtt(c.d, reinterpret_cast<sockaddr*>(&sa), &rtt), ERBLE_NODATA);
}

TEST(DudiServiceLive, UnansweredQuestionTimesOutAndWaitsEndAtTheirDeadline) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  // One try of 200 ms ends long before the query's own limit of 60000 ms. The call as a whole
  // therefore succeeds, and the time-out shows only in the err_code of its single answer.
  Ctx c(silent.port(), 0, 4, 200);
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_NTRIES, 1), ERBLE_OK);
  ASSERT_EQ(c.Open(), ERBLE_OK);
  DUDI_ANSWER* ans = nullptr;
  uint32_t n = 0;
  // The resolver gives up first: the answer carries the time-out.
  ASSERT_EQ(dudi_query(c.d, ERBLT_DNS_A, "slow.test", 9, &ans, 0, &n, 60000, ERBLWT_FULL, 0), ERBLE_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(ans[0].err_code, ERBLE_TIMEOUT);
  EXPECT_EQ(ans[0].cache_code, ERBLCC_NEXISTS);
  FreeAnswers(ans, n);
}

}  // namespace

namespace {

TEST_P(DudiLoggingPeer, SavedAnswersComeBackWithoutAskingTheServer) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {GetParam().mode, ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << GetParam().needs << " is not installed (see scripts/setup)";
  orlinde_test::TempDir dir("dudi_dump");
  const std::string dump = dir.file("oldns.bin");
  // A file already stands at the target path, so the save has to replace it and cannot count on
  // creating it.
  ASSERT_TRUE(orlinde_test::WriteFile(dump, "an older dump"));
  const unsigned char listed[4] = {127, 0, 0, 2};
  {
    Ctx c(peer.port(), 1 << 20);
    ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_IP, "bl.test"), ERBLE_OK);
    ASSERT_EQ(c.Open(), ERBLE_OK);
    for (const char* name : {"a.test", "five.test"}) {
      DUDI_ANSWER* ans = nullptr;
      uint32_t n = 0;
      ASSERT_EQ(dudi_query(c.d, ERBLT_DNS_A, name, static_cast<uint32_t>(std::strlen(name)), &ans, 0, &n, 5000,
                           ERBLWT_FULL, 0),
                ERBLE_OK);
      FreeAnswers(ans, n);
    }
    DUDI_ANSWER* ans = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(dudi_query(c.d, ERBLT_BL_IP, listed, 4, &ans, 0, &n, 5000, ERBLWT_FULL, 0), ERBLE_OK);
    FreeAnswers(ans, n);
    // Closed before saving, so the server thread is no longer adding entries while the dump is
    // written. The second close in the destructor of Ctx does no harm.
    ASSERT_EQ(dudi_close(c.d), ERBLE_OK);
    ASSERT_EQ(dudi_cachesave(c.d, dump.c_str()), ERBLE_OK);
  }
  // Only the dump itself is left: the temporary file was renamed over it.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(e.path().filename(), "oldns.bin");
  }
  EXPECT_EQ(files, 1u);
  // The four bits together are mode 0644. The mask drops the set-id and sticky bits from the
  // comparison.
  EXPECT_EQ(std::filesystem::status(dump).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);

  Ctx c(peer.port(), 1 << 20);
  ASSERT_EQ(dudi_add_zone(c.d, ERBLT_BL_IP, "bl.test"), ERBLE_OK);
  // The two failures are told apart: ERBLE_FILE when the file cannot be read, ERBLE_FAIL when its
  // content is no dump. Neither keeps the good dump from loading into the same context afterwards.
  EXPECT_EQ(dudi_cacheload(c.d, dir.file("missing").c_str()), ERBLE_FILE);
  const std::string junk = dir.file("junk");
  ASSERT_TRUE(orlinde_test::WriteFile(junk, std::string(64, 'x')));
  EXPECT_EQ(dudi_cacheload(c.d, junk.c_str()), ERBLE_FAIL);
  ASSERT_EQ(dudi_cacheload(c.d, dump.c_str()), ERBLE_OK);
  ASSERT_EQ(c.Open(), ERBLE_OK);
  DUDI_ANSWER* ans = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(dudi_query(c.d, ERBLT_DNS_A, "five.test", 9, &ans, 0, &n, 5000, ERBLWT_FULL, 0), ERBLE_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(ans[0].cache_code, ERBLCC_EXISTS);
  EXPECT_EQ(A4Texts(ans[0]).size(), 5u);
  FreeAnswers(ans, n);
  // FreeAnswers took the pointer by value, so ans still holds the freed address. It is cleared
  // before the next query receives it.
  ans = nullptr;
  ASSERT_EQ(dudi_query(c.d, ERBLT_BL_IP, listed, 4, &ans, 0, &n, 5000, ERBLWT_FULL, 0), ERBLE_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(A4Texts(ans[0]), std::vector<std::string>{"127.0.0.2"});
  EXPECT_EQ(ans[0].cache_code, ERBLCC_EXISTS);
  FreeAnswers(ans, n);
  peer.Stop();
  // One line for both contexts together: the first one's question. The second was answered from
  // the loaded dump, through the same server address.
  EXPECT_EQ(Asked(peer.Log(), "five.test.", "A"), 1) << peer.Log();
  EXPECT_EQ(Asked(peer.Log(), "2.0.0.127.bl.test.", "A"), 1) << peer.Log();
}

TEST(DudiCacheDump, ContextWithoutCachesWritesAndReadsAnEmptyDump) {
  orlinde_test::TempDir dir("dudi_dump");
  const std::string dump = dir.file("empty.bin");
  DUDI d = nullptr;
  ASSERT_EQ(dudi_init(&d, 8, 0, 0), ERBLE_OK);
  // With a cache size of 0 there are no entries to write, and saving still succeeds with a file
  // that can be loaded again. Having nothing to save is not an error.
  ASSERT_EQ(dudi_cachesave(d, dump.c_str()), ERBLE_OK);
  EXPECT_EQ(dudi_cacheload(d, dump.c_str()), ERBLE_OK);
  EXPECT_EQ(dudi_cachesave(d, dir.file("no/such/dir").c_str()), ERBLE_FILE);
  EXPECT_EQ(dudi_cachesave(nullptr, dump.c_str()), ERBLE_BADPAR);
  EXPECT_EQ(dudi_free(d), ERBLE_OK);
}

}  // namespace

namespace {

TEST(DudiServiceLive, PlainCHostResolvesBlockListQuestions) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {"serve", ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  orlinde_test::TempDir dir("dudi_query_c");
  const std::string zones = dir.file("zones.txt");
  // The zone file has a section header per type, lines ending in CR LF and blank lines in between.
  // Its #DOMAIN section lists two zones, hence the two answers expected for spam.example.
  ASSERT_TRUE(orlinde_test::WriteFile(zones, "#IP\r\nbl.test\r\n\r\n#IP_TXT\r\nbl.test\r\n\r\n#DOMAIN\r\nrhs.test\r\nbl.test\r\n"));
  // The redirection is appended outside ShellCommand, because it is meant for the shell and is not
  // an argument of the client. It puts the client's error output into the text shown on failure.
  const auto run = orlinde_test::RunCommand(orlinde_test::ShellCommand(
                                                {std::string(ORLINDE_BINARY_DIR) + "/tests/dudi_query_client",
                                                 std::to_string(peer.port()), zones}) +
                                            " 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("spam.example: 2 answer(s)"), std::string::npos) << run.out;
}

}  // namespace

namespace {

// A record set in the parsers' layout, built in one block.
struct SetBuf {
  // Aligned because a record header with pointers is placed at the start. Those pointers lead into
  // this same block, so a SetBuf must not be copied or moved once filled. The builders need their
  // data to fit in 1024 bytes; the longest text used is 600.
  alignas(8) unsigned char mem[1024] = {};
  // Points into the buffer itself, so the result may be given to dudi_cache_put but not to
  // dudi_rr_free.
  DUDI_RR rr() { return mem; }
};

void A4Set(SetBuf* b, const std::vector<const char*>& addrs, int ttl) {
  auto* r = reinterpret_cast<dns_rr_a4*>(b->mem);
  // The addresses follow the header directly. The written count covers the header plus 4 bytes for
  // each address, while the size is that of the whole block.
  auto* a = reinterpret_cast<in_addr*>(r + 1);
  for (size_t i = 0; i < addrs.size(); ++i) inet_pton(AF_INET, addrs[i], &a[i]);
  r->dnsa4_addr = a;
  r->dnsa4_nrr = static_cast<int>(addrs.size());
  r->dnsa4_ttl = ttl;
  r->dnsa4_size = sizeof b->mem;
  r->dnsa4_written = static_cast<unsigned>(sizeof *r + addrs.size() * sizeof(in_addr));
}

void TxtSet(SetBuf* b, const std::string& text, int ttl) {
  auto* r = reinterpret_cast<dns_rr_txt*>(b->mem);
  // Laid out as the header, one dns_txt, the text and a closing zero. The zero is counted in the
  // written bytes but not in len: a 10-byte text takes 11 bytes after the dns_txt.
  auto* t = reinterpret_cast<dns_txt*>(r + 1);
  auto* s = reinterpret_cast<unsigned char*>(t + 1);
  std::memcpy(s, text.data(), text.size());
  s[text.size()] = 0;
  t->len = static_cast<int>(text.size());
  t->txt = s;
  r->dnstxt_txt = t;
  r->dnstxt_nrr = 1;
  r->dnstxt_ttl = ttl;
  r->dnstxt_size = sizeof b->mem;
  r->dnstxt_written = static_cast<unsigned>(s + text.size() + 1 - b->mem);
}

// A save that fails part-way (here the file size limit stops its writes)
// reports the failure, leaves the previous dump as it was and leaves no
// temporary file behind. The save runs in a child process so that only it
// has the limit; the context is never opened, so no other thread exists.
TEST(DudiCacheDump, FailedSaveKeepsThePreviousDump) {
  orlinde_test::TempDir dir("dudi_dump_fail");
  const std::string dump = dir.file("oldns.bin");
  DUDI d = nullptr;
  ASSERT_EQ(dudi_init(&d, 8, 1 << 20, 0), ERBLE_OK);
  DUDI_CACHE cr = dudi_get_ext_cache(d, ERBLCT_ANS);
  ASSERT_NE(cr, nullptr);
  SetBuf one;
  A4Set(&one, {"192.0.2.1"}, 3600);
  DUDI_RR set = one.rr();
  ASSERT_EQ(dudi_cache_put(cr, ERBLT_DNS_A, "first.test", 10, &set), ERBLE_OK);
  ASSERT_EQ(dudi_cachesave(d, dump.c_str()), ERBLE_OK);
  // Kept as the reference for the byte-by-byte comparison after the failed save; its size also
  // sets the limit for the child.
  const std::string before = orlinde_test::ReadFile(dump);
  ASSERT_FALSE(before.empty());

  // Enough new entries that the next dump is far larger than the limit.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "host" + std::to_string(i) + ".test";
    SetBuf b;
    A4Set(&b, {"192.0.2.2", "192.0.2.3", "192.0.2.4"}, 3600);
    DUDI_RR bs = b.rr();
    ASSERT_EQ(dudi_cache_put(cr, ERBLT_DNS_A, name.c_str(), static_cast<uint32_t>(name.size()), &bs), ERBLE_OK);
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ ends the process at the first write past the limit. Ignored, it lets that
    // write fail with EFBIG, so that the save itself has to notice and clean up.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    // 64 bytes more than the old dump: room to begin the new one, but far from enough for 200
    // further entries, so the failure comes in the middle of writing.
    limit.rlim_cur = limit.rlim_max = before.size() + 64;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
    // _exit runs no destructors or exit handlers, so the child's copies of the temporary directory
    // and the test state are not torn down a second time. Just the low 8 bits of the code reach
    // the parent; 90 marks a limit that could not be set.
    _exit(dudi_cachesave(d, dump.c_str()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child must have ended by itself: after death by a signal there is no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ERBLE_FILE);
  EXPECT_EQ(orlinde_test::ReadFile(dump), before) << "the previous dump is untouched";
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary file is left";
  // The previous dump still loads and answers.
  DUDI fresh = nullptr;
  ASSERT_EQ(dudi_init(&fresh, 8, 1 << 20, 0), ERBLE_OK);
  EXPECT_EQ(dudi_cacheload(fresh, dump.c_str()), ERBLE_OK);
  // first.test was in the dump before the failed save, so finding it in a new context shows that
  // the old file is still whole and readable.
  EXPECT_EQ(dudi_cache_has(dudi_get_ext_cache(fresh, ERBLCT_ANS), ERBLT_DNS_A, "first.test", 10), ERBLE_OK);
  EXPECT_EQ(dudi_free(fresh), ERBLE_OK);
  EXPECT_EQ(dudi_free(d), ERBLE_OK);
}

TEST(DudiDirectCache, PutGetHasAndDelete) {
  dns_cache* cache = dns_cache_init(1 << 20);
  ASSERT_NE(cache, nullptr);
  DUDI_CACHE cr = dns_cache_cacher(cache);
  SetBuf a;
  A4Set(&a, {"192.0.2.7", "192.0.2.8"}, 60);
  DUDI_RR set = a.rr();
  // An absent name gives ERBLE_NODATA from the lookup, but deleting it succeeds: the deletion asks
  // only that the entry be gone afterwards.
  EXPECT_EQ(dudi_cache_has(cr, ERBLT_DNS_A, "host.test", 9), ERBLE_NODATA);
  EXPECT_EQ(dudi_cache_del(cr, ERBLT_DNS_A, "host.test", 9), ERBLE_OK);
  ASSERT_EQ(dudi_cache_put(cr, ERBLT_DNS_A, "host.test", 9, &set), ERBLE_OK);
  EXPECT_EQ(dudi_cache_has(cr, ERBLT_DNS_A, "host.test", 9), ERBLE_OK);
  // A block-list address question asks A too: the same entry.
  EXPECT_EQ(dudi_cache_has(cr, ERBLT_BL_DOM, "host.test", 9), ERBLE_OK);
  DUDI_ANSWER ans{};
  ASSERT_EQ(dudi_cache_get(cr, ERBLT_DNS_A, "host.test", 9, &ans, 0), ERBLE_OK);
  EXPECT_EQ(ans.err_code, ERBLE_OK);
  EXPECT_EQ(ans.cache_code, ERBLCC_EXISTS);
  EXPECT_EQ(ans.type, static_cast<DUDI_TYPE>(ERBLT_DNS_A));
  EXPECT_EQ(A4Texts(ans), (std::vector<std::string>{"192.0.2.7", "192.0.2.8"}));
  EXPECT_EQ(ans.actual_size, dudi_rr_get_size(&ans.rr));
  EXPECT_GT(static_cast<const dns_rr_a4*>(ans.rr)->dnsa4_ttl, 0);

  // TXT texts are split into character-strings of 255 bytes and a rest:
  // read back raw through the extended-text type.
  struct Txt {
    size_t len;
    std::vector<size_t> strings;
  } const txts[] = {{255, {255, 0}}, {10, {10}}, {0, {0}}, {600, {255, 255, 90}}};
  // A text becomes as many full strings of 255 bytes as fit and then the rest, even an empty one.
  // So 600 gives 255, 255 and 90, exactly 255 gives 255 and 0, and an empty text gives one string
  // of length 0.
  for (const Txt& t : txts) {
    SetBuf b;
    TxtSet(&b, std::string(t.len, 'x'), 300);
    DUDI_RR tset = b.rr();
    const std::string name = "t" + std::to_string(t.len) + ".test";
    ASSERT_EQ(dudi_cache_put(cr, ERBLT_DNS_TXT, name.c_str(), static_cast<uint32_t>(name.size()), &tset), ERBLE_OK);
    DUDI_ANSWER raw{};
    ASSERT_EQ(dudi_cache_get(cr, ERBLT_DNS_ETXT, name.c_str(), static_cast<uint32_t>(name.size()), &raw, 0), ERBLE_OK)
        << t.len;
    const auto* r = static_cast<const dns_rr_txt*>(raw.rr);
    ASSERT_EQ(r->dnstxt_nrr, 1);
    std::vector<size_t> strings;
    // Each string is one length byte and that many characters, so the step is 1 plus the length.
    // For the 600-byte text that is 256 + 256 + 91 = 603 raw bytes.
    for (int i = 0; i < r->dnstxt_txt[0].len; i += 1 + r->dnstxt_txt[0].txt[i]) strings.push_back(r->dnstxt_txt[0].txt[i]);
    EXPECT_EQ(strings, t.strings) << t.len;
    DUDI_ANSWER joined{};
    ASSERT_EQ(dudi_cache_get(cr, ERBLT_DNS_TXT, name.c_str(), static_cast<uint32_t>(name.size()), &joined, 0), ERBLE_OK);
    EXPECT_EQ(TxtText(joined), std::string(t.len, 'x'));
    // Each get hands the caller a record set of its own, so the raw and the joined form are
    // released separately.
    dudi_rr_free(&raw.rr);
    dudi_rr_free(&joined.rr);
  }

  struct Bad {
    const char* what;
    DUDI_TYPE type;
    std::string query;
    DUDI_ERR want;
  } const bads[] = {
      {"256-character name", ERBLT_DNS_A, std::string(256, 'a'), ERBLE_FAIL},
      {"empty name", ERBLT_DNS_A, "", ERBLE_FAIL},
      {"type without record form", ERBLT_DNS_HINFO, "h.test", ERBLE_BADPAR},
      {"unknown query type", 131075u + 9, "h.test", ERBLE_BADPAR},
  };
  // A name of bad length and a type that cannot be stored give different codes: ERBLE_FAIL for the
  // former, ERBLE_BADPAR for the latter. The record set is valid in all rows, so it cannot be the
  // cause.
  for (const Bad& b : bads)
    EXPECT_EQ(dudi_cache_put(cr, b.type, b.query.c_str(), static_cast<uint32_t>(b.query.size()), &set), b.want) << b.what;
  EXPECT_EQ(dudi_cache_put(nullptr, ERBLT_DNS_A, "h.test", 6, &set), ERBLE_BADPAR);
  EXPECT_EQ(dudi_cache_get(cr, ERBLT_DNS_A, "h.test", 6, nullptr, 0), ERBLE_BADPAR);

  ASSERT_EQ(dudi_cache_del(cr, ERBLT_DNS_A, "host.test", 9), ERBLE_OK);
  EXPECT_EQ(dudi_cache_has(cr, ERBLT_DNS_A, "host.test", 9), ERBLE_NODATA);
  // The last argument 1 also accepts expired entries. Even so nothing comes back, which shows that
  // the entry was removed and not merely made old.
  EXPECT_EQ(dudi_cache_get(cr, ERBLT_DNS_A, "host.test", 9, &ans, 1), ERBLE_NODATA);
  dudi_rr_free(&ans.rr);
  dns_cache_destroy(cache);
}

}  // namespace

namespace {

TEST(DudiService, ExpiredCacheEntryIsDeliveredFirstWhileTheNetworkIsAsked) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  Ctx c(silent.port(), 1 << 20, 4, 300);
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_NTRIES, 1), ERBLE_OK);
  // This option is what makes the context deliver an expired entry early. It is set while the
  // context is still stopped, as are the other options in these tests.
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_CH_REXPRD, 1), ERBLE_OK);
  DUDI_CACHE cr = dudi_get_ext_cache(c.d, ERBLCT_ANS);
  ASSERT_NE(cr, nullptr);
  SetBuf a;
  A4Set(&a, {"192.0.2.44"}, 1);
  DUDI_RR set = a.rr();
  ASSERT_EQ(dudi_cache_put(cr, ERBLT_DNS_A, "old.test", 8, &set), ERBLE_OK);
  // Until its one second of life is over: the cache then no longer counts
  // it as present, but still hands it out marked old.
  while (dudi_cache_has(cr, ERBLT_DNS_A, "old.test", 8) != ERBLE_NODATA) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  DUDI_ANSWER direct{};
  ASSERT_EQ(dudi_cache_get(cr, ERBLT_DNS_A, "old.test", 8, &direct, 1), ERBLE_OK);
  EXPECT_EQ(direct.cache_code, ERBLCC_OLD);
  dudi_rr_free(&direct.rr);
  ASSERT_EQ(c.Open(), ERBLE_OK);

  DUDI_QUERY_NODE n = nullptr;
  ASSERT_EQ(dudi_subscribe_node_p(c.d, ERBLT_DNS_A, "old.test", 0, nullptr, &n), ERBLE_OK);
  // The first answer is the expired entry; the silent server never gives
  // the full one, so the resolver's time-out ends the question.
  ASSERT_EQ(dudi_wait_node(c.d, n, ERBLWT_FIRST, nullptr), ERBLE_OK);
  DUDI_ANSWER* ans = nullptr;
  uint32_t written = 0;
  DUDI_ANSWER_ITERATOR it = dudi_alloc_answer_iterator();
  // Setting the iterator succeeds although the question may still be out, because the expired
  // entry already counts as an answer.
  ASSERT_EQ(dudi_set_answer_iterator(c.d, n, it), ERBLE_OK);
  const DUDI_ANSWER* first = dudi_get_answer(c.d, it);
  // qh_count is read after the slot was fetched: if it is still nonzero now, the question was out
  // at that moment too. On a slow machine the 300 ms may already be over; the first slot is then
  // the time-out, so these checks are skipped.
  if (n->qh_count != 0) {  // still out: only the early answer is visible
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->cache_code, ERBLCC_OLD);
    EXPECT_EQ(A4Texts(*first), std::vector<std::string>{"192.0.2.44"});
  }
  ASSERT_EQ(dudi_wait_node(c.d, n, ERBLWT_FULL, nullptr), ERBLE_OK);
  // Set again to start over at the first slot, now that the list is complete. The zone's answer
  // comes first and the early one after it, whichever arrived first.
  ASSERT_EQ(dudi_set_answer_iterator(c.d, n, it), ERBLE_OK);
  const DUDI_ANSWER* zone = dudi_get_answer(c.d, it);
  const DUDI_ANSWER* old = dudi_get_answer(c.d, it);
  ASSERT_NE(zone, nullptr);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(dudi_get_answer(c.d, it), nullptr);
  EXPECT_EQ(zone->err_code, ERBLE_TIMEOUT);
  EXPECT_EQ(old->cache_code, ERBLCC_OLD);
  EXPECT_EQ(old->err_code, ERBLE_OK);
  // A copy holds the zone answers only.
  ASSERT_EQ(dudi_copy_answer(c.d, n, &ans, 0, &written, 1), ERBLE_OK);
  // The iterator showed two answers, but the copy has one slot for the question's single zone and
  // leaves the early answer out.
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(ans[0].err_code, ERBLE_TIMEOUT);
  FreeAnswers(ans, written);
  dudi_free_answer_iterator(it);
  EXPECT_EQ(dudi_unsubscribe_node(c.d, n), ERBLE_OK);
}

}  // namespace

namespace {

std::vector<std::string> ServerTexts(DUDI d) {
  sockaddr_in got[32];
  // 32 is the most the list can hold, so the array is always long enough. A failure gives the text
  // "error", which no expected address:port can equal.
  uint32_t n = 32;
  std::vector<std::string> out;
  if (dudi_get_dns_servers(d, reinterpret_cast<sockaddr*>(got), &n) != ERBLE_OK) return {"error"};
  char text[INET_ADDRSTRLEN];
  for (uint32_t i = 0; i < n; ++i)
    out.push_back(std::string(inet_ntop(AF_INET, &got[i].sin_addr, text, sizeof text)) + ":" +
                  std::to_string(ntohs(got[i].sin_port)));
  return out;
}

// Expired entries are handed out early only from the final-answer cache:
// the resolver looks final answers up there alone, and a separate recursor
// cache holds referrals, so an expired entry in it gives no early answer.
TEST(DudiService, ExpiredEntryAnswersEarlyFromTheFinalAnswerCacheOnly) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  Ctx c(silent.port(), 1 << 20, 4, 300);
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_NTRIES, 1), ERBLE_OK);
  // A size of its own gives the recursor a cache apart from the final answers. It has to be set
  // before the two handles are fetched; the check that they differ makes sure the two cases do not
  // test one cache twice.
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_DNSREC_CACHESIZE, 1 << 20), ERBLE_OK);
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_CH_REXPRD, 1), ERBLE_OK);
  DUDI_CACHE final_cache = dudi_get_ext_cache(c.d, ERBLCT_ANS);
  DUDI_CACHE recursor = dudi_get_ext_cache(c.d, ERBLCT_REF);
  ASSERT_NE(final_cache, nullptr);
  ASSERT_NE(recursor, nullptr);
  ASSERT_NE(final_cache, recursor);
  struct Case {
    const char* name;
    DUDI_CACHE cache;
    bool early;
  } const cases[] = {{"final.test", final_cache, true}, {"referral.test", recursor, false}};
  SetBuf a;
  A4Set(&a, {"192.0.2.44"}, 1);
  for (const Case& k : cases) {
    DUDI_RR set = a.rr();
    ASSERT_EQ(dudi_cache_put(k.cache, ERBLT_DNS_A, k.name, static_cast<uint32_t>(std::strlen(k.name)), &set),
              ERBLE_OK)
        << k.name;
  }
  // Both entries must have expired before the context opens. A live one would be an ordinary cache
  // hit and say nothing about early answers.
  for (const Case& k : cases) {
    while (dudi_cache_has(k.cache, ERBLT_DNS_A, k.name, static_cast<uint32_t>(std::strlen(k.name))) !=
           ERBLE_NODATA) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_EQ(c.Open(), ERBLE_OK);
  for (const Case& k : cases) {
    DUDI_QUERY_NODE n = nullptr;
    ASSERT_EQ(dudi_subscribe_node_p(c.d, ERBLT_DNS_A, k.name, 0, nullptr, &n), ERBLE_OK) << k.name;
    ASSERT_EQ(dudi_wait_node(c.d, n, ERBLWT_FULL, nullptr), ERBLE_OK) << k.name;
    // The zone's answer is the resolver's time-out; an early answer is one
    // more slot, marked old, with the expired record.
    DUDI_ANSWER_ITERATOR it = dudi_alloc_answer_iterator();
    ASSERT_EQ(dudi_set_answer_iterator(c.d, n, it), ERBLE_OK);
    std::vector<const DUDI_ANSWER*> got;
    // Reads slots until null, so an unexpected extra answer shows up in the count. The pointers
    // are the library's own and are used up before the iterator and the node are released.
    for (const DUDI_ANSWER* x = dudi_get_answer(c.d, it); x != nullptr; x = dudi_get_answer(c.d, it))
      got.push_back(x);
    ASSERT_EQ(got.size(), k.early ? 2u : 1u) << k.name;
    EXPECT_EQ(got[0]->err_code, ERBLE_TIMEOUT) << k.name;
    EXPECT_EQ(got[0]->cache_code, ERBLCC_NEXISTS) << k.name;
    if (k.early) {
      EXPECT_EQ(got[1]->cache_code, ERBLCC_OLD);
      EXPECT_EQ(A4Texts(*got[1]), std::vector<std::string>{"192.0.2.44"});
    }
    dudi_free_answer_iterator(it);
    EXPECT_EQ(dudi_unsubscribe_node(c.d, n), ERBLE_OK);
  }
}

TEST(DudiServerListLive, HostAndZoneNamesResolveThroughTheCurrentList) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {"serve", ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  const std::string local = "127.0.0.1:" + std::to_string(peer.port());
  struct Case {
    const char* name;
    // With 0 the name is taken as a zone and the addresses of its name servers are used; with 1 it
    // is a host and its own addresses are used.
    int direct;
    DUDI_ERR want;
    std::vector<std::string> servers;  // after the call
  } const cases[] = {
      // The zone's two name servers, each with the port given.
      {"test", 0, ERBLE_OK, {"192.0.2.53:5300", "192.0.2.54:5300"}},
      {"a.test", 1, ERBLE_OK, {"192.0.2.1:5300"}},
      {"five.test", 1, ERBLE_OK,
       {"192.0.2.11:5300", "192.0.2.12:5300", "192.0.2.13:5300", "192.0.2.14:5300", "192.0.2.15:5300"}},
      // Failures leave the list as it was.
      {"missing.test", 1, ERBLE_NXDOM, {local}},
      {"missing.test", 0, ERBLE_NXDOM, {local}},
  };
  for (const Case& c : cases) {
    DUDI d = nullptr;
    ASSERT_EQ(dudi_init(&d, 8, 0, 0), ERBLE_OK);
    // The lookup of the next call goes through this entry, so the peer's port belongs here. Port
    // 5300 is only stored with the addresses found and plays no part in finding them.
    ASSERT_EQ(dudi_set_dns_server(d, "127.0.0.1", static_cast<uint32_t>(peer.port()), 1), ERBLE_OK);
    EXPECT_EQ(dudi_set_dns_server(d, c.name, 5300, c.direct), c.want) << c.name;
    std::vector<std::string> got = ServerTexts(d);
    std::vector<std::string> want = c.servers;
    // Sorted only for a host that was found. The zone row keeps its order and so also checks that
    // the name servers come in the expected one.
    if (c.direct && c.want == ERBLE_OK) {
      // The order is the server's answer order; the set is what counts.
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(dudi_free(d), ERBLE_OK);
  }
}

}  // namespace

namespace {

TEST(DudiServiceLive, CloseWhileThirtyTwoClientsAsk) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {"serve", ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  DUDI d = nullptr;
  ASSERT_EQ(dudi_init(&d, 256, 1 << 20, 0), ERBLE_OK);
  ASSERT_EQ(dudi_set_dns_server(d, "127.0.0.1", static_cast<uint32_t>(peer.port()), 1), ERBLE_OK);
  ASSERT_EQ(dudi_open(d), ERBLE_OK);
  constexpr int kThreads = 32;
  std::atomic<int> done{0}, wrong{0}, stopped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const char* names[] = {"a.test", "five.test", "missing.test"};
      // There is no count to reach: a client goes on until the close makes subscribing fail with
      // ERBLE_SRV, or until an unexpected code ends it.
      for (int i = 0;; ++i) {
        // Adding the thread number spreads the clients: thread 0 begins with a.test, thread 1 with
        // five.test and thread 2 with missing.test, so shared and different questions are out at
        // the same moment.
        const char* name = names[(i + t) % 3];
        DUDI_QUERY_NODE n = nullptr;
        const DUDI_ERR s = dudi_subscribe_node_p(d, ERBLT_DNS_A, name, 0, nullptr, &n);
        if (s == ERBLE_SRV) break;  // the context was closed
        if (s != ERBLE_OK) {
          ++wrong;
          break;
        }
        const DUDI_ERR w = dudi_wait_node(d, n, ERBLWT_FULL, nullptr);
        DUDI_ANSWER* ans = nullptr;
        uint32_t k = 0;
        // The close can fall between the wait and the copy, so either may report ERBLE_SRV. c
        // carries whichever failed first, and one check below covers both.
        const DUDI_ERR c = w == ERBLE_OK ? dudi_copy_answer(d, n, &ans, 0, &k, 1) : w;
        if (c == ERBLE_OK) {
          // Only missing.test begins with m, and its right answer is NXDOMAIN; the other two names
          // exist.
          const DUDI_ERR want = name[0] == 'm' ? ERBLE_NXDOM : ERBLE_OK;
          if (k != 1 || ans[0].err_code != want) ++wrong;
          ++done;
        } else if (c != ERBLE_SRV) {
          ++wrong;  // only the close may end a question without its answer
        }
        FreeAnswers(ans, k);
        // Done for failed questions too, and possibly after the close: a node given out by a
        // subscription has to go back even if its answer never came.
        if (dudi_unsubscribe_node(d, n) != ERBLE_OK) ++wrong;
      }
      ++stopped;
    });
  }
  // Close once the clients have read a good number of answers.
  while (done.load() < 2000 && wrong.load() == 0) std::this_thread::yield();
  // The loop above also ends on the first wrong result, so a failing run still comes here and does
  // not spin forever. 2000 answers are about 62 for each client, so the close falls in the middle
  // of steady traffic.
  ASSERT_EQ(dudi_close(d), ERBLE_OK);
  // The clients still unsubscribe after the close has returned, so they must be joined before the
  // nodes are counted and the context is freed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stopped.load(), kThreads);
  // Every node went back: none was left behind by a subscription that met
  // the close.
  EXPECT_EQ(dudi_nactive(d), 0);
  EXPECT_EQ(dudi_free(d), ERBLE_OK);
}

}  // namespace
