// Per-message statistics: nanoseconds per posted token (message table
// insert or count), and a whole message of 200 word tokens posted and merged
// into the global tables. Fixed, seeded tokens (1 in 4 repeated within a
// message). The scanner is set up as the scanner pool sets it up.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_stat_msg_internal.h"

namespace {

struct Fixture {
  QELSDK h = nullptr;
  qel_scanner *s = nullptr;
  std::vector<std::string> tokens;

  Fixture() {
    h = qelsdk_init(0);
    qelsdk_set_table_concurrency(h, 8);
    if (h == nullptr || qelsdk_prepare(h) != 0) std::abort();
    s = static_cast<qel_scanner *>(std::calloc(1, sizeof(qel_scanner)));
    s->qelsdk = h;
    s->rand_state = 12345;
    if (qelsdk_scanner_table_init(s) != 0) std::abort();
    const unsigned n = static_cast<unsigned>(h->tables.count);
    s->merge_task = static_cast<merge_queue *>(std::calloc(n, sizeof(merge_queue)));
    s->merge_access = static_cast<uint16_t *>(std::calloc(n, sizeof(uint16_t)));
    for (unsigned i = 0; i < n; ++i) {
      s->merge_task[i].head.pNext = s->merge_task[i].head.pPrev = &s->merge_task[i].head;
      s->merge_access[i] = static_cast<uint16_t>(i);
    }
    qelsdk_shuffle_merge_access(s->merge_access, n, &s->rand_state);
    std::mt19937 rng(2024);
    for (int i = 0; i < 4096; ++i) tokens.push_back("word" + std::to_string(rng() % 20000));
  }
  ~Fixture() {
    qelsdk_scanner_table_destroy(s);
    std::free(s->merge_task);
    std::free(s->merge_access);
    std::free(s);
    qelsdk_close(h);
  }
};

void BM_PostToken(benchmark::State &state) {
  Fixture f;
  size_t i = 0;
  for (auto _ : state) {
    const std::string &t = f.tokens[i++ & 4095];
    benchmark::DoNotOptimize(
        qelsdk_stat_post_token(f.s, THEWORD, t.data(), static_cast<int>(t.size()), nullptr));
    // Empty the message table the way the end of a message does.
    if ((i & 511) == 0) {
      state.PauseTiming();
      f.s->ignore_stats = 1;
      qelsdk_incr_statistics(f.s, 0);
      f.s->ignore_stats = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostToken);

void BM_Message200(benchmark::State &state) {
  Fixture f;
  size_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 200; ++k) {
      const std::string &t = f.tokens[(k & 3) == 3 ? (i & 4095) : (i++ & 4095)];
      qelsdk_stat_post_token(f.s, THEWORD, t.data(), static_cast<int>(t.size()), nullptr);
    }
    f.s->spam = static_cast<int>(i & 1);
    benchmark::DoNotOptimize(qelsdk_STATS_process_message(f.s, 0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Message200);

}  // namespace
