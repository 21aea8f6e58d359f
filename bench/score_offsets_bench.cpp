// Score-offset store: local offset look-ups per second with 500,000 stored
// offsets on 1 and 8 threads, and the look-up latency (p50, p99, max)
// while full saves of those offsets run on another thread. A save holds
// the store's lock only to copy the maps and to compact the change log, so
// look-ups go on while the file is written (aim: p99 under 50 us).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/ollog.h"
#include "reputation/oloffsetcache.h"
#include "reputation/olscoreoffsets.h"

namespace {

constexpr unsigned kOffsets = 500000;

std::string Digest(uint64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return buf;
}

struct Fixture {
  Orlinde::OLLog log;
  std::string dir;
  std::unique_ptr<Orlinde::OLScoreOffsets> store;
  std::vector<std::string> keys;  // stored digests, then as many absent ones

  Fixture() {
    char tmpl[] = "/tmp/score_offsets_benchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    // Fixed seed. The full file is written directly and replayed, which is
    // how a store with this many offsets comes to be after a restart.
    std::mt19937_64 rng(20261217);
    Orlinde::OLOffsetCache::MessageList messages;
    messages.reserve(kOffsets);
    const int32_t now = static_cast<int32_t>(time(nullptr));
    for (unsigned i = 0; i < kOffsets; ++i) {
      const std::string d = Digest(rng());
      Orlinde::OLDigestKey key;
      Orlinde::OLDigestKey::parse(d, key);
      messages.push_back({key, Orlinde::OLOffsetData{now, static_cast<int32_t>(i % 200) - 100}});
      keys.push_back(d);
    }
    std::sort(messages.begin(), messages.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Orlinde::OLOffsetCache cache(dir, log);
    if (!cache.writeFull("", messages)) return;
    for (unsigned i = 0; i < kOffsets; ++i) keys.push_back(Digest(rng()));
    store = std::make_unique<Orlinde::OLScoreOffsets>(nullptr, dir, "", false, true, log);
    store->setMaxMessageOffsets(static_cast<int32_t>(kOffsets * 2));
  }
  ~Fixture() {
    store.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Lookup(benchmark::State& state) {
  Fixture& f = F();
  if (!f.store || f.store->localCount() < kOffsets) {
    state.SkipWithError("fixture not built");
    return;
  }
  std::mt19937 rng(7 + static_cast<unsigned>(state.thread_index()));
  std::uniform_int_distribution<size_t> pick(0, f.keys.size() - 1);
  int64_t sum = 0;
  for (auto _ : state) {
    sum += f.store->getMessageScoreOffset(f.keys[pick(rng)]);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->Threads(1)->Threads(8)->UseRealTime();

void BM_LookupDuringSave(benchmark::State& state) {
  Fixture& f = F();
  if (!f.store || f.store->localCount() < kOffsets) {
    state.SkipWithError("fixture not built");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    unsigned n = 0;
    while (!stop.load()) {
      // Training meanwhile goes to the change log.
      f.store->addMessage(5, Digest(0xfeed0000ull + (n++ % 1000)));
      if (f.store->saveScoreOffsets() == 0) saves.fetch_add(1);
    }
  });
  std::mt19937 rng(99);
  std::uniform_int_distribution<size_t> pick(0, f.keys.size() - 1);
  std::vector<double> micros;
  micros.reserve(1 << 20);
  int64_t sum = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    sum += f.store->getMessageScoreOffset(f.keys[pick(rng)]);
    const auto t1 = std::chrono::steady_clock::now();
    if (micros.size() < micros.capacity()) {
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  stop.store(true);
  saver.join();
  benchmark::DoNotOptimize(sum);
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros.empty() ? 0.0 : micros[static_cast<size_t>(q * (micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.empty() ? 0.0 : micros.back();
  state.counters["saves"] = saves.load();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupDuringSave)->MinTime(5.0)->UseRealTime();

void BM_FullSave(benchmark::State& state) {
  Fixture& f = F();
  if (!f.store || f.store->localCount() < kOffsets) {
    state.SkipWithError("fixture not built");
    return;
  }
  for (auto _ : state) {
    if (f.store->saveScoreOffsets() != 0) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations() * kOffsets);
}
BENCHMARK(BM_FullSave)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
