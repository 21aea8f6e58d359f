// Server statistics: scripted series of requests, replies and time-outs
// checked against a Python reference of the arithmetic
// (tests/tools/dns_bsc_peer.py), long round trips included, plus the set's
// bounds and the per-server reports.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "dns_ctx_internal.h"

namespace {

// The whole union is zeroed first, so the bytes that the IPv4 form doesn't use have a fixed value.
dns_sockaddr Sa(const char* ip, int port = 53) {
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  sa.sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin.sin_addr);
  return sa;
}

// Runs an event script (the peer's format) through the implementation and
// returns one line per event in the peer's output format.
std::vector<std::string> RunEvents(const std::string& script) {
  dns_bsc bsc;
  std::memset(&bsc, 0, sizeof bsc);
  dns_bsc_init(&bsc);
  bsc.bsc_chunk = DNS_BSC_CHUNK;
  // Needed before the insert below: with a limit of 0 dns_bsc_insupd returns null, as
  // SetBoundsAndRecycling shows.
  EXPECT_EQ(dns_bsc_setopt(&bsc, DNS_BSC_OPT_SIZE, 10), 0);
  const dns_sockaddr sa = Sa("192.0.2.1");
  // One record serves the whole script. Nothing else is inserted, so the record is not recycled
  // and the pointer holds until dns_bsc_destroy.
  dns_bsc_info* i = dns_bsc_insupd(&bsc, &sa);
  EXPECT_NE(i, nullptr);
  std::vector<std::string> out;
  std::istringstream in(script);
  std::string ev;
  while (in >> ev) {
    // Changes a setting and prints nothing, so it doesn't count as an event in the output.
    if (ev == "updtime") {
      uint32_t v;
      in >> v;
      EXPECT_EQ(dns_bsc_setopt(&bsc, DNS_BSC_OPT_UPDTIME, v), 0);
      continue;
    }
    if (ev == "req") {
      dns_bsc_request(i);
    } else if (ev == "resp") {
      dns_msec rtt;
      dns_timeval now;
      in >> rtt >> now.tv_sec >> now.tv_usec;
      dns_bsc_response(&bsc, i, rtt, now);
    } else {
      // Any word other than updtime, req and resp is read as a time-out, followed by its seconds
      // and microseconds.
      dns_timeval now;
      in >> now.tv_sec >> now.tv_usec;
      dns_bsc_timeout(&bsc, i, now);
    }
    // Score and estimated round trip are printed only for a server that isn't skipped and has both
    // an average and a deviation; otherwise a dash takes their place. The reference has to follow
    // the same rule for the lines to match.
    const bool shown = !i->ibsc_skip && i->ibsc_ema != DNS_BSC_UND_EMA && i->ibsc_sigma != DNS_BSC_UND_SIGMA;
    const dns_timeval d = dns_bsc_deadline(&bsc, i);
    std::ostringstream line;
    // The time-out probability is printed as whole millionths (0.5 becomes 500000), so the lines
    // can be compared as text without differences in floating-point formatting.
    line << i->ibsc_rsent << ' ' << i->ibsc_ntt << ' ' << i->ibsc_ema << ' ' << i->ibsc_sigma << ' '
         << i->ibsc_skip << ' ' << i->ibsc_lrtt << ' ' << i->ibsc_iema << ' ' << i->ibsc_ttm << ' ' << i->ibsc_noup
         << ' ' << i->ibsc_nforceupd << ' ' << i->ibsc_utm.tv_sec << ' ' << i->ibsc_utm.tv_usec << ' '
         << std::llround(dns_bsc_ttp(i) * 1e6) << ' ' << (shown ? std::to_string(dns_bsc_score(i)) : "-") << ' '
         << (shown ? std::to_string(dns_bsc_ertt(i)) : "-") << ' ' << d.tv_sec << ' ' << d.tv_usec;
    out.push_back(line.str());
  }
  dns_bsc_destroy(&bsc);
  return out;
}

// A seeded series: bursts of fast replies, slow and very long round trips
// (beyond 46 s and beyond the 65534 ms a record holds), runs of time-outs
// that skip the server and back off, and recoveries, at varied intervals.
std::string Series(uint32_t seed, uint32_t updtime) {
  // The C++ standard fixes the output of mt19937, and plain remainders are used instead of library
  // distributions, which it leaves open. A seed therefore gives the same script with every
  // standard library.
  std::mt19937 rng(seed);
  std::ostringstream s;
  s << "updtime " << updtime << "\n";
  // Time is kept as one count of microseconds and split only when printed, which carries into the
  // seconds by itself. The start gives 800000000 s and 123456 us.
  int64_t us = int64_t{800000000} * 1000000 + 123456;
  for (int step = 0; step < 400; ++step) {
    const uint32_t pick = rng() % 100;
    // Of the gaps, about 40% are below 2 s, 40% below 20 s and 20% below 200 s. They are never
    // negative, so the clock doesn't run backwards.
    const int64_t gap_ms = pick < 40 ? rng() % 2000 : pick < 80 ? rng() % 20000 : rng() % 200000;
    us += gap_ms * 1000 + rng() % 1000;
    const int64_t sec = us / 1000000, usec = us % 1000000;
    s << "req\n";
    const uint32_t kind = rng() % 100;
    // Besides a random quarter, whole blocks of 40 steps time out: 40 to 79, 160 to 199 and 280 to
    // 319. The blocks between them let the server recover.
    if (kind < 25 || (step / 40) % 3 == 1) {
      s << "tmo " << sec << ' ' << usec << "\n";
    } else {
      const uint32_t r = rng() % 100;
      // About 70% of the replies take under 300 ms, 20% under 5 s, and the rest from 40000 to
      // 99999 ms, which lies on both sides of the 65534 ms limit.
      const int rtt = r < 70 ? static_cast<int>(rng() % 300) : r < 90 ? static_cast<int>(rng() % 5000)
                                                                 : static_cast<int>(40000 + rng() % 60000);
      s << "resp " << rtt << ' ' << sec << ' ' << usec << "\n";
    }
  }
  return s.str();
}

TEST(DnsBsc, ScriptedSeriesMatchPythonReference) {
  // The update times include 0 and 86400, the largest value the option accepts.
  const struct {
    uint32_t seed, updtime;
  } kCases[] = {{1, 0}, {2, 60}, {3, 1}, {4, 86400}, {5, 300}};
  for (const auto& c : kCases) {
    const std::string script = Series(c.seed, c.updtime);
    const auto peer = orlinde_test::RunPythonScript(orlinde_test::PeerScript("dns_bsc_peer.py"), {}, script);
    ASSERT_EQ(peer.status, 0) << "the Python reference failed";
    const auto want = orlinde_test::SplitLines(peer.out);
    const auto got = RunEvents(script);
    // Checked before the loop, which indexes both lists with one counter. A series of 400 steps
    // gives 800 lines, one for each request and one for its outcome.
    ASSERT_EQ(got.size(), want.size()) << "seed " << c.seed;
    for (size_t k = 0; k < got.size(); ++k) {
      // Stops at the first difference, because the statistics build on each other and later lines
      // would mostly repeat the same error.
      ASSERT_EQ(got[k], want[k]) << "seed " << c.seed << ", event " << k;
    }
  }
}

TEST(DnsBsc, FirstRepliesAndLongRoundTrips) {
  const auto lines = RunEvents(
      "req\nresp 120 1000 0\n"
      "req\nresp 100 1001 0\n"
      "req\nresp 90000 1002 0\n");
  ASSERT_EQ(lines.size(), 6u);  // one line after each request and each reply
  // rsent ntt ema sigma skip lrtt iema ttm noup nforceupd ...
  EXPECT_EQ(lines[0].substr(0, 30), "1 0 65535 16383 0 65535 65535 ");
  // Odd indexes are replies. The first reply sets the average to 120 with deviation 0, and the
  // outcome bits go from 1, the marker alone, to 2, the marker followed by a 0 for a reply. The
  // trailing "10" is the start of the time 1000, cut by substr.
  EXPECT_EQ(lines[1].substr(0, 30), "1 0 120 0 0 120 65535 2 0 8 10");
  // The average moves by an eighth of the difference: 120 - 20 / 8 is 117.5, kept as 117. The two
  // replies are a second apart, hence the interval of 1000 ms. In the same way 117 + (65534 - 117)
  // / 8 gives the 8294 checked below.
  EXPECT_EQ(lines[3].substr(0, 30), "2 0 117 12 0 100 1000 4 0 7 10");
  // A round trip of 90 s counts as 65534 ms; its deviation reaches the cap
  // of 16382 without wrapping.
  EXPECT_EQ(lines[5].substr(0, 22), "3 0 8294 16382 0 65534");
}

TEST(DnsBsc, SkipAtNineOfTenTimeouts) {
  for (int timeouts : {8, 9}) {
    // Ten outcomes in a window of ten (interval 6000 ms): `timeouts`
    // time-outs among them, the last outcome being a time-out.
    std::ostringstream s;
    // Seconds; each later outcome comes 6 s after the one before, which keeps the interval at the
    // 6000 ms that the window of ten needs.
    int t = 1000;
    s << "req\nresp 50 " << t << " 0\n";
    // With the first reply this makes 10 - timeouts replies: two before eight time-outs, or one
    // before nine.
    for (int k = 0; k < 9 - timeouts; ++k) s << "req\nresp 50 " << (t += 6) << " 0\n";
    for (int k = 0; k < timeouts; ++k) s << "req\ntmo " << (t += 6) << " 0\n";
    const auto lines = RunEvents(s.str());
    // Ten requests and ten outcomes, one line each.
    ASSERT_EQ(lines.size(), 20u);
    std::istringstream last(lines.back());
    uint64_t rsent, ntt, ema, sigma, skip;
    last >> rsent >> ntt >> ema >> sigma >> skip;
    // Nine time-outs in ten set the skip flag; eight leave it clear.
    EXPECT_EQ(skip, timeouts == 9 ? 1u : 0u) << timeouts << " time-outs";
  }
}

TEST(DnsBsc, DerivedValues) {
  // The derived values are read from the record alone, so it can be filled by hand without a set.
  dns_bsc_info i;
  std::memset(&i, 0, sizeof i);
  i.ibsc_ema = 100;
  i.ibsc_sigma = 2;
  i.ibsc_ttm = 1;  // no outcome: probability 0.5
  EXPECT_EQ(dns_bsc_ttp(&i), 0.5);
  EXPECT_EQ(dns_bsc_ertt(&i), 115);
  EXPECT_EQ(dns_bsc_score(&i), 108u);
  // The windows fit 60000 ms divided by the interval, kept between 1 and 30: 4000 gives 15, 61000
  // would give 0 and is raised to 1, and an interval of 0 gives the full 30.
  const struct {
    uint16_t iema;
    int window;
  } kWindows[] = {{2000, 30}, {4000, 15}, {60000, 1}, {61000, 1}, {65535, 1}, {0, 30}};
  for (const auto& w : kWindows) {
    // 30 outcomes, the newest w.window of them time-outs, the rest replies:
    // the probability is 1 exactly when the window covers the time-outs only.
    i.ibsc_iema = w.iema;
    // Bit 30 marks the start of the history and the low bits are the newest outcomes, 1 for a
    // time-out. For a window of 15 the value is 0x40007FFF.
    i.ibsc_ttm = (1u << 30) | ((1u << w.window) - 1);
    EXPECT_EQ(dns_bsc_ttp(&i), 1.0) << w.iema;
    // One time-out fewer turns the oldest outcome in the window into a reply, which must bring the
    // probability below 1.
    i.ibsc_ttm = (1u << 30) | ((1u << (w.window - 1)) - 1);
    EXPECT_LT(dns_bsc_ttp(&i), 1.0) << w.iema;
  }

  dns_bsc bsc;
  std::memset(&bsc, 0, sizeof bsc);
  dns_bsc_init(&bsc);
  bsc.bsc_updtime = 60;
  std::memset(&i, 0, sizeof i);
  i.ibsc_utm = {1000, 5};
  i.ibsc_skip = 1;
  // The wait doubles with each step of nskip: 60 * 2^3 = 480 gives 1480, and 60 * 2^8 is 15360.
  // With an update time of 86400 the doubled wait is held at 86400. An update time of 0 means no
  // deadline, shown as 2147483647.
  const struct {
    uint16_t nskip;
    dns_time updtime, want;
  } kDeadlines[] = {{3, 60, 1480}, {8, 60, 1000 + 15360}, {1, 86400, 1000 + 86400}, {0, 0, 2147483647}};
  for (const auto& d : kDeadlines) {
    bsc.bsc_updtime = d.updtime;
    i.ibsc_nskip = d.nskip;
    EXPECT_EQ(dns_bsc_deadline(&bsc, &i).tv_sec, d.want) << d.nskip << " / " << d.updtime;
  }
  bsc.bsc_updtime = 60;
  i.ibsc_skip = 0;
  i.ibsc_nforceupd = 3;
  // With forced updates pending, the server is due at once, at the time of its last update.
  EXPECT_EQ(dns_bsc_deadline(&bsc, &i).tv_sec, 1000);
  i.ibsc_noup = 1;
  // The noup flag wins over pending forced updates.
  EXPECT_EQ(dns_bsc_deadline(&bsc, &i).tv_sec, 2147483647);
  i.ibsc_noup = 0;
  i.ibsc_nforceupd = 0;
  bsc.bsc_updtime = 86400;
  i.ibsc_utm = {2147483000, 0};
  // The sum would pass the 32-bit range, so it stops one below 2147483647, the value that stands
  // for no deadline.
  EXPECT_EQ(dns_bsc_deadline(&bsc, &i).tv_sec, 2147483646);
}

TEST(DnsBsc, ForcedUpdatesAfterASlowReply) {
  dns_bsc bsc;
  std::memset(&bsc, 0, sizeof bsc);
  dns_bsc_init(&bsc);
  // Pairs of a round trip and the forced updates it should cause: the further the reply lies above
  // the average of 100 ms, the more there are, and 140 ms causes none.
  for (const auto& c : {std::pair<int, uint32_t>{1100, 32}, {220, 8}, {140, 0}}) {
    dns_bsc_info i;
    std::memset(&i, 0, sizeof i);
    i.ibsc_ema = 100;
    i.ibsc_sigma = 50;
    i.ibsc_lrtt = 100;
    i.ibsc_iema = DNS_BSC_UND_IEMA;
    // The marker and one reply, so the new reply isn't treated as the record's first.
    i.ibsc_ttm = 2;
    i.ibsc_utm = {1000, 0};
    dns_bsc_response(&bsc, &i, c.first, dns_timeval{1010, 0});
    EXPECT_EQ(i.ibsc_nforceupd, c.second) << "rtt " << c.first;
  }
}

TEST(DnsBsc, SetBoundsAndRecycling) {
  dns_bsc bsc;
  std::memset(&bsc, 0, sizeof bsc);
  dns_bsc_init(&bsc);
  bsc.bsc_chunk = DNS_BSC_CHUNK;
  const dns_sockaddr a = Sa("192.0.2.1");
  EXPECT_EQ(dns_bsc_insupd(&bsc, &a), nullptr);  // limit 0 keeps nothing
  EXPECT_EQ(dns_bsc_setopt(&bsc, DNS_BSC_OPT_SIZE, 262145), DNS_E_INVAL);
  EXPECT_EQ(dns_bsc_setopt(&bsc, DNS_BSC_OPT_UPDTIME, 86401), DNS_E_INVAL);
  EXPECT_EQ(dns_bsc_setopt(&bsc, 7, 1), DNS_E_INVAL);
  EXPECT_EQ(dns_bsc_setopt(&bsc, DNS_BSC_OPT_SIZE, 5), 0);
  // A limit of 5 is accepted but raised to 10.
  EXPECT_EQ(dns_bsc_getopt(&bsc, DNS_BSC_OPT_SIZE), 10);
  for (int k = 1; k <= 10; ++k) {
    const dns_sockaddr s = Sa(("10.0.0." + std::to_string(k)).c_str());
    dns_bsc_info* i = dns_bsc_insupd(&bsc, &s);
    ASSERT_NE(i, nullptr);
    // The number labels the record, so the checks below can tell whether they got an old record or
    // a fresh one.
    i->ibsc_rsent = static_cast<uint64_t>(k);
  }
  // 10.0.0.1 is used again, so 10.0.0.2 is the least recently used.
  const dns_sockaddr first = Sa("10.0.0.1");
  EXPECT_EQ(dns_bsc_insupd(&bsc, &first)->ibsc_rsent, 1u);
  const dns_sockaddr eleventh = Sa("10.0.0.11");
  dns_bsc_info* n = dns_bsc_insupd(&bsc, &eleventh);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->ibsc_rsent, 0u);
  EXPECT_EQ(n->ibsc_ttm, 1u);
  EXPECT_EQ(bsc.bsc_size, 10u);
  const dns_sockaddr second = Sa("10.0.0.2");
  // dns_bsc_find only looks; dns_bsc_insupd would insert the missing address and change the set
  // being checked.
  EXPECT_EQ(dns_bsc_find(&bsc, &second), nullptr);
  EXPECT_NE(dns_bsc_find(&bsc, &first), nullptr);
  EXPECT_EQ(dns_bsc_setopt(&bsc, DNS_BSC_OPT_SIZE, 30), 0);
  EXPECT_NE(dns_bsc_find(&bsc, &first), nullptr);  // raising keeps the records
  EXPECT_EQ(dns_bsc_setopt(&bsc, DNS_BSC_OPT_SIZE, 20), 0);
  EXPECT_EQ(dns_bsc_find(&bsc, &first), nullptr);  // lowering discards them
  EXPECT_EQ(bsc.bsc_size, 0u);
  dns_bsc_destroy(&bsc);
}

TEST(DnsBsc, PerServerReports) {
  dns_ctx* ctx = dns_new(nullptr);
  ASSERT_NE(ctx, nullptr);
  dns_reset(ctx);
  const dns_sockaddr a = Sa("192.0.2.1");
  uint64_t n = 0;
  dns_msec ms = 0;
  uint32_t score = 0;
  EXPECT_EQ(dns_get_serv_nqsent(ctx, &a, &n), DNS_E_NODATA);  // statistics off
  EXPECT_EQ(dns_get_serv_nqsent(ctx, nullptr, &n), DNS_E_INVAL);
  EXPECT_EQ(dns_get_serv_avgrtt(ctx, &a, nullptr), DNS_E_INVAL);
  uint32_t size = 10;
  ASSERT_EQ(dns_set_opt(ctx, DNS_OPT_BSC_SIZE, &size, sizeof size), 0);
  // Inserted straight into the context's own set, which the report functions read, so no query has
  // to be sent.
  dns_bsc_info* i = dns_bsc_insupd(&ctx->dnsc_bsc, &a);
  ASSERT_NE(i, nullptr);
  dns_bsc_request(i);
  EXPECT_EQ(dns_get_serv_nqsent(ctx, &a, &n), DNS_E_NODATA);  // never updated
  dns_bsc_response(&ctx->dnsc_bsc, i, 40, dns_timeval{5000, 0});
  // Set by hand, since no query in this test makes use of the server.
  i->ibsc_nused = 1;
  EXPECT_EQ(dns_get_serv_nqsent(ctx, &a, &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(dns_get_serv_nused(ctx, &a, &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(dns_get_serv_ntimeout(ctx, &a, &n), 0);
  EXPECT_EQ(n, 0u);
  dns_time t = 0;
  EXPECT_EQ(dns_get_serv_last_check(ctx, &a, &t), 0);
  EXPECT_EQ(t, 5000);
  EXPECT_EQ(dns_get_serv_avgrtt(ctx, &a, &ms), 0);
  EXPECT_EQ(ms, 40);
  EXPECT_EQ(dns_get_serv_lastrtt(ctx, &a, &ms), 0);
  EXPECT_EQ(dns_get_serv_rttsigma(ctx, &a, &ms), 0);
  EXPECT_EQ(ms, 0);
  EXPECT_EQ(dns_get_serv_score(ctx, &a, &score), 0);
  // A skipped server has no average or score to report, while its time-out count stays available.
  i->ibsc_skip = 1;
  EXPECT_EQ(dns_get_serv_avgrtt(ctx, &a, &ms), DNS_E_NODATA);
  EXPECT_EQ(dns_get_serv_score(ctx, &a, &score), DNS_E_NODATA);
  EXPECT_EQ(dns_get_serv_ntimeout(ctx, &a, &n), 0);
  dns_sockaddr v6 = a;
  // The address bytes stay the same, so the lookup must also compare the family.
  v6.sin.sin_family = AF_INET6;
  EXPECT_EQ(dns_get_serv_ntimeout(ctx, &v6, &n), DNS_E_NODATA);
  // The pointer i must not be used from here on, since its record is gone.
  dns_close(ctx);  // closing discards the records, keeps the setting
  EXPECT_EQ(dns_get_serv_ntimeout(ctx, &a, &n), DNS_E_NODATA);
  EXPECT_EQ(ctx->dnsc_bsc.bsc_maxsize, 10u);
  dns_destroy(ctx);
}

}  // namespace
