// qelsdk_stat_incr: nanoseconds per increment, as the external-value path
// drives it (choose the key's table, lock, increment, unlock), with 1 and 8
// threads on a handle sized for 8 scanners (32 global tables of 2048
// records). Fixed, seeded keys; a mix of new
// and repeated keys so that insertions, updates and rank moves all occur.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qelsdk_internal.h"
#include "qelsdk_stat.h"
#include "qelsdk_stat_internal.h"

namespace {

struct Shared {
  qel_sdk *h = nullptr;
  std::vector<std::vector<std::string>> keys;  // per thread
};

Shared &Get() {
  static Shared *s = [] {
    auto *sh = new Shared;
    sh->h = static_cast<qel_sdk *>(std::calloc(1, sizeof(qel_sdk)));
    sh->h->concurrency = 8;
    sh->h->krecords = 64;
    if (qelsdk_table_init(sh->h) != 0) std::abort();
    std::mt19937 rng(2024);
    for (int t = 0; t < 8; ++t) {
      std::vector<std::string> k;
      for (int i = 0; i < 4096; ++i) k.push_back("token" + std::to_string(rng() % 50000));
      sh->keys.push_back(std::move(k));
    }
    return sh;
  }();
  return *s;
}

void BM_StatIncr(benchmark::State &state) {
  Shared &s = Get();
  const auto &keys = s.keys[static_cast<size_t>(state.thread_index()) % s.keys.size()];
  stat_value v;
  std::memset(&v, 0, sizeof v);
  v.cnt.total = 1;
  v.cnt.spam = 1;
  v.seen.traffic = 1;
  size_t i = 0;
  unsigned char key[64];
  for (auto _ : state) {
    const std::string &tok = keys[i++ & 4095];
    key[0] = 103;
    std::memcpy(key + 1, tok.data(), tok.size());
    unsigned index = 0;
    int is_local = 0;
    qelsdk_stat_table_of_key(s.h, 103, key, tok.size() + 1, &index, &is_local);
    qel_table *t = nullptr;
    qelsdk_lock_table(s.h, &t, index);
    const int rc = qelsdk_stat_incr(s.h, t, nullptr, tok.data(), static_cast<int>(tok.size()), 103, &v,
                                    nullptr, nullptr, nullptr);
    qelsdk_unlock_table(s.h, index);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StatIncr)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
