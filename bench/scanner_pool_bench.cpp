// Scanners of one pool used by several threads at once, one scanner each:
// tokens posted per second through a scanner (messages of 200 words whose
// statistics are skipped, so only the posting is measured), and whole
// messages of 200 words merged into the shared statistics tables at the end
// of each message (messages per second over all threads). Fixed, seeded
// words, one in four repeated within a message. Rates are over wall time,
// summed over the threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_scanner.h"
#include "qelsdk_stat_msg.h"

namespace {

constexpr int kWordsPerMessage = 200;
constexpr int kPool = 8;

// One handle shared by every benchmark and thread, built once.
struct Shared {
  QELSDK h = nullptr;
  std::vector<std::string> words;
  Shared() {
    h = qelsdk_init(kPool);
    if (h == nullptr) std::abort();
    qelsdk_set_table_concurrency(h, kPool);
    if (qelsdk_prepare(h) != 0) std::abort();
    std::mt19937 rng(2024);
    for (int i = 0; i < 4096; ++i) words.push_back("word" + std::to_string(rng() % 50000));
  }
  ~Shared() { qelsdk_close(h); }
};

Shared &Get() {
  static Shared shared;
  return shared;
}

// One message of 200 words starting at word `first`.
void PostMessage(qel_scanner *s, const std::vector<std::string> &words, size_t first) {
  for (int k = 0; k < kWordsPerMessage; ++k) {
    const std::string &w = words[(first + static_cast<size_t>(k - (k & 3) / 3)) & 4095];
    qelsdk_stat_post_token(s, THEWORD, w.data(), static_cast<int>(w.size()), nullptr);
  }
}

void BM_ScannerPostTokens(benchmark::State &state) {
  Shared &sh = Get();
  size_t first = static_cast<size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    qel_scanner *s = qelsdk_start_process_message(sh.h, nullptr, QELSDK_SCAN_EMAIL);
    PostMessage(s, sh.words, first);
    first += kWordsPerMessage;
    // Statistics skipped: the message table is only emptied.
    benchmark::DoNotOptimize(qelsdk_end_process_message(s, 1));
  }
  state.SetItemsProcessed(state.iterations() * kWordsPerMessage);
}
BENCHMARK(BM_ScannerPostTokens)->Threads(1)->Threads(8)->UseRealTime();

void BM_MessageMerge(benchmark::State &state) {
  Shared &sh = Get();
  size_t first = static_cast<size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    qel_scanner *s = qelsdk_start_process_message(sh.h, nullptr, QELSDK_SCAN_EMAIL);
    PostMessage(s, sh.words, first);
    first += kWordsPerMessage;
    qelsdk_set_msgscanner_flags(s, 0, 0, 0, static_cast<int>(first & 1), 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0);
    benchmark::DoNotOptimize(qelsdk_end_process_message(s, 0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageMerge)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
