// Look-ups through an open lookup context: each is a subscription, a wait
// for the full answer, a copy of the answer and the unsubscription, as a
// client thread does them. Cached: a fixed set of names answered once, then
// from the answer cache through the server thread. Uncached: a context
// without cache asking a local unbound (tests/tools/dns_peer.py) for names
// its static zone answers, each name new to the server. Reports look-ups per
// second over all client threads and the p50/p99 latency of one look-up.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dudi_internal.h"
#include "local_unbound.h"

namespace {

// The local unbound, started once for the program; port 0 when missing.
LocalUnbound& Server() {
  static LocalUnbound u("tests/data/dns/zone.conf");
  return u;
}

constexpr const char* kCachedNames[] = {"a.test", "five.test", "ns1.test", "ns2.test", "2.0.0.127.bl.test"};

// One look-up; its latency in nanoseconds, or -1 on failure.
int64_t LookUp(DUDI d, const std::string& name) {
  const auto start = std::chrono::steady_clock::now();
  DUDI_ANSWER* ans = nullptr;
  uint32_t n = 0;
  const DUDI_ERR rc = dudi_query(d, ERBLT_DNS_A, name.data(), static_cast<uint32_t>(name.size()), &ans, 0, &n,
                                 5000, ERBLWT_FULL, 0);
  const auto end = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < n; ++i) dudi_rr_free(&ans[i].rr);
  dns_free(ans);
  if (rc != ERBLE_OK) return -1;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
}

// Arguments: cached (0/1), client threads, look-ups per thread.
void BM_LookUps(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  const int threads = static_cast<int>(state.range(1));
  const int per_thread = static_cast<int>(state.range(2));
  if (Server().port() == 0) {
    state.SkipWithError("unbound or dnspython is not installed (see scripts/setup)");
    return;
  }
  DUDI d = nullptr;
  if (dudi_init(&d, 4096, cached ? (16 << 20) : 0, 0) != ERBLE_OK ||
      dudi_set_dns_server(d, "127.0.0.1", static_cast<uint32_t>(Server().port()), 1) != ERBLE_OK ||
      dudi_open(d) != ERBLE_OK) {
    state.SkipWithError("context");
    if (d != nullptr) dudi_free(d);
    return;
  }
  for (const char* name : kCachedNames) LookUp(d, name);
  std::vector<int64_t> all;
  int64_t failures = 0;
  int64_t total = 0;
  uint64_t round = 0;
  for (auto _ : state) {
    std::mutex mu;
    all.clear();
    std::vector<std::thread> pool;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::vector<int64_t> mine;
        mine.reserve(static_cast<size_t>(per_thread));
        int64_t bad = 0;
        for (int i = 0; i < per_thread; ++i) {
          // Uncached names are new to the server each time: it answers
          // NXDOMAIN from its static zone.
          const std::string name = cached ? std::string(kCachedNames[(i + t) % 5])
                                          : "r" + std::to_string(round) + "t" + std::to_string(t) + "i" +
                                                std::to_string(i) + ".test";
          const int64_t ns = LookUp(d, name);
          if (ns < 0) {
            ++bad;
          } else {
            mine.push_back(ns);
          }
        }
        std::lock_guard<std::mutex> g(mu);
        all.insert(all.end(), mine.begin(), mine.end());
        failures += bad;
      });
    }
    for (std::thread& th : pool) th.join();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    total += static_cast<int64_t>(threads) * per_thread;
    ++round;
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(all[std::min(all.size() - 1, all.size() * 99 / 100)]) / 1000.0;
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(total);
  dudi_close(d);
  dudi_free(d);
}

BENCHMARK(BM_LookUps)
    ->ArgNames({"cached", "threads", "per_thread"})
    ->Args({1, 1, 20000})
    ->Args({1, 16, 5000})
    ->Args({1, 32, 2500})
    ->Args({0, 1, 2000})
    ->Args({0, 32, 200})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
