// UTF-8 lower-casing throughput of qelsdk_utf8_strdown on word-sized tokens,
// the way the scanner calls it (1023 bytes of room, one call per token), for
// ASCII, Latin/Cyrillic/Greek mixes and CJK text. Fixed, seeded inputs.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qelsdk_utf8.h"

namespace {

// Words of 3..12 characters drawn from `alphabet` (UTF-8 strings).
std::vector<std::string> MakeWords(const std::vector<std::string> &alphabet, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> words(4096);
  for (auto &w : words) {
    const int n = 3 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) w += alphabet[rng() % alphabet.size()];
  }
  return words;
}

std::vector<std::string> Letters(unsigned first, unsigned last) {
  std::vector<std::string> out;
  for (unsigned cp = first; cp <= last; ++cp) {
    char buf[8];
    const int n = qelsdk_uchar_to_utf8(cp, buf, sizeof buf);
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

void Run(benchmark::State &state, const std::vector<std::string> &words) {
  char out[1024];
  size_t bytes = 0;
  for (const auto &w : words) bytes += w.size();
  for (auto _ : state) {
    for (const auto &w : words) {
      const int n = qelsdk_utf8_strdown(w.data(), static_cast<unsigned>(w.size()), out, 1023);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_StrdownAscii(benchmark::State &state) {
  static const auto words = MakeWords(Letters('A', 'z'), 1);
  Run(state, words);
}

void BM_StrdownEuropean(benchmark::State &state) {
  static const auto words = [] {
    auto a = Letters(0xC0, 0x17F);      // Latin-1 and Latin Extended-A
    auto c = Letters(0x391, 0x3C9);     // Greek
    auto r = Letters(0x410, 0x44F);     // Cyrillic
    a.insert(a.end(), c.begin(), c.end());
    a.insert(a.end(), r.begin(), r.end());
    return MakeWords(a, 2);
  }();
  Run(state, words);
}

void BM_StrdownCjk(benchmark::State &state) {
  static const auto words = MakeWords(Letters(0x4E00, 0x9FA5), 3);
  Run(state, words);
}

}  // namespace

BENCHMARK(BM_StrdownAscii);
BENCHMARK(BM_StrdownEuropean);
BENCHMARK(BM_StrdownCjk);
