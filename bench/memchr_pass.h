// A memchr pass over a benchmark's input, registered beside each scanner or
// decoder benchmark that reports bytes per second: one read of the same
// bytes at memory speed, the floor against which that benchmark's MB/s is
// read.
#ifndef ORLINDE_BENCH_MEMCHR_PASS_H_
#define ORLINDE_BENCH_MEMCHR_PASS_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orlinde_bench {

// The number of NUL bytes in `bytes`, found with memchr: every byte is read
// once, whatever the data holds.
inline size_t CountNuls(const std::string& bytes) {
  size_t n = 0;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const void* hit = std::memchr(p, 0, static_cast<size_t>(end - p));
    if (hit == nullptr) break;
    ++n;
    p = static_cast<const char*>(hit) + 1;
  }
  return n;
}

// One memchr pass over each buffer per iteration; bytes per second as the
// benchmark it stands beside counts them.
inline void MemchrPass(benchmark::State& state, const std::vector<const std::string*>& buffers) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string* b : buffers) {
      benchmark::DoNotOptimize(CountNuls(*b));
      bytes += b->size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

inline void MemchrPass(benchmark::State& state, const std::string& bytes) {
  MemchrPass(state, std::vector<const std::string*>{&bytes});
}

}  // namespace orlinde_bench

#endif  // ORLINDE_BENCH_MEMCHR_PASS_H_
