// Cost of the fuzzy digests on the generated mail corpus
// (scripts/gen_corpus.py, 300 messages): each message's item stream (every
// token and HTML tag the scanner delivers) is recorded once, then replayed
// into one handle per run with every metric on: start, every item, finish,
// the results and the verified mask read.
// Reported: bytes = message bytes (MB/s per core), items in the counters.
// Aim: 200 MB/s or more. The argument picks the MD5 and shingle kernels:
// 0 those picked for the processor, 1 SSE2 and AVX2, 2 the portable ones.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/qelsdk/fuzzy/fuzzy_feed.h"
#include "corpus_files.h"
#include "fuzzy_internal.h"

namespace {

struct Recorded {
  std::vector<std::vector<fuzzy_test::Item>> streams;
  size_t bytes = 0;
  size_t items = 0;
};

const Recorded &Corpus() {
  static const Recorded r = [] {
    Recorded out;
    fuzzy_test::ItemRecorder rec;
    for (const std::string &msg : orlinde_bench::ReadCorpusFiles(ORLINDE_PSDK_CORPUS)) {
      out.streams.push_back(rec.Scan(msg));
      out.bytes += msg.size();
      out.items += out.streams.back().size();
    }
    return out;
  }();
  return r;
}

void BM_FuzzyAllMetrics(benchmark::State &state) {
  const Recorded &c = Corpus();
  if (c.streams.empty()) {
    state.SkipWithError("no corpus at " ORLINDE_PSDK_CORPUS);
    return;
  }
  FLIB_COMPILED_DIGESTFUNC_HANDLE h = nullptr;
  if (fl_calculation_init(&h, "((filter_subject;filter_body)|md5)") != FLIB_OK) {
    state.SkipWithError("default digest function does not compile");
    return;
  }
  const bool held =
      state.range(0) == 1
          ? fuzzy::use_kernels(*h, vorsdk::Md5Kernel::kSse2, fuzzy::ShingleKernel::kAvx2)
      : state.range(0) == 2
          ? fuzzy::use_kernels(*h, vorsdk::Md5Kernel::kPortable, fuzzy::ShingleKernel::kPortable)
          : true;
  if (!held) {
    fl_done(h);
    state.SkipWithError("the processor lacks these kernels");
    return;
  }
  unsigned verified = 0;
  for (auto _ : state) {
    for (const auto &stream : c.streams) {
      fl_start_calculation(h, 0x7F);
      fuzzy_test::Feed(h, stream);
      fl_finish_calculation(h);
      benchmark::DoNotOptimize(fl_get_multi_results(h));
      verified |= fl_get_mask_for_verified_results(h);
    }
  }
  benchmark::DoNotOptimize(verified);
  fl_done(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.items));
  state.SetLabel(std::to_string(c.streams.size()) + " messages");
}
BENCHMARK(BM_FuzzyAllMetrics)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
