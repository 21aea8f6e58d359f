// MD5 throughput of the engine's implementation beside OpenSSL's, for the
// same fixed, seeded buffers.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstdio>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/md5.h"

namespace {

// Hashes slices of one random buffer with three MD5 routines and reports bytes per second for
// each. The buffer is filled on first use, before timing starts, and then shared, so the routines
// see the same data. Sizes supplies the length and starting offset that each benchmark reads as
// its two arguments.
const std::vector<unsigned char>& Input() {
  static const std::vector<unsigned char> data = [] {
    // The 8 spare bytes let the full 1 MiB length start at a small offset without running past the
    // end.
    std::vector<unsigned char> v((1 << 20) + 8);
    std::mt19937 rng(1321);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
  }();
  return data;
}

void BM_Md5Engine(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const unsigned char* p = Input().data() + state.range(1);  // alignment offset
  md5_byte_t digest[16];
  for (auto _ : state) {
    // A fresh state per iteration puts set-up and finishing in the measured time, which weighs
    // most at 64 bytes.
    md5_state_t st;
    md5_init(&st);
    md5_append(&st, p, static_cast<int>(len));
    md5_finish(&st, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void BM_Md5OpensslEvp(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const unsigned char* p = Input().data() + state.range(1);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Looked up once, outside the loop, so only the digest call is timed.
  const EVP_MD* md = EVP_md5();
  for (auto _ : state) {
    EVP_Digest(p, len, digest, &n, md, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void BM_Md5OpensslLowLevel(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const unsigned char* p = Input().data() + state.range(1);
  unsigned char digest[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    MD5(p, len, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t len : {64, 1024, 64 * 1024, 1024 * 1024}) {
    b->Args({len, 0});
  }
  // Pairs with the aligned 64 KiB case above, so the difference shows the cost of alignment alone.
  b->Args({64 * 1024, 1});  // unaligned input
}

BENCHMARK(BM_Md5Engine)->Apply(Sizes);
BENCHMARK(BM_Md5OpensslEvp)->Apply(Sizes);
BENCHMARK(BM_Md5OpensslLowLevel)->Apply(Sizes);

}  // namespace
