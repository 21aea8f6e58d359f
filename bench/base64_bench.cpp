// Base64 throughput of OLBase64 beside OpenSSL's EVP_EncodeBlock and
// EVP_DecodeBlock, and Base32 encoding, on the same seeded buffers; a
// memchr pass over the encoded text stands beside the decoders.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "foundation/olbase64.h"
#include "memchr_pass.h"

namespace {

// Turns a fixed seed into the same raw bytes on each run, so the encoders of both libraries work
// on identical input for a given size. The decoders and the memchr pass get their text by encoding
// those bytes once before the timed loop, which keeps encoding out of their rates. Output buffers
// live outside the loops, and handing their address to DoNotOptimize keeps the compiler from
// dropping the work.
std::string seeded_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Bytes processed are the raw (decoded) bytes in every benchmark.
void BM_OLBase64Encode(benchmark::State& state) {
  const std::string in = seeded_bytes(static_cast<size_t>(state.range(0)), 5);
  std::string out;
  for (auto _ : state) {
    Orlinde::OLBase64::encode(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

void BM_OpensslEncodeBlock(benchmark::State& state) {
  const std::string in = seeded_bytes(static_cast<size_t>(state.range(0)), 5);
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // which the last + 1 makes room for. 64 input bytes give 66 / 3 * 4 = 88 characters, so the
  // buffer holds 89.
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  for (auto _ : state) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(in.data()),
                    static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

void BM_OLBase64Decode(benchmark::State& state) {
  std::string text;
  Orlinde::OLBase64::encode(
      text, seeded_bytes(static_cast<size_t>(state.range(0)), 5));
  std::vector<char> out;
  for (auto _ : state) {
    Orlinde::OLBase64::decode(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

void BM_OpensslDecodeBlock(benchmark::State& state) {
  std::string text;
  Orlinde::OLBase64::encode(
      text, seeded_bytes(static_cast<size_t>(state.range(0)), 5));
  // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes.
  // 88 characters yield 66 bytes although only 64 were encoded, so the buffer is sized from the
  // text and not from the raw length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  for (auto _ : state) {
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

void BM_OLBase32Encode(benchmark::State& state) {
  const std::string in = seeded_bytes(static_cast<size_t>(state.range(0)), 5);
  std::string out;
  for (auto _ : state) {
    Orlinde::OLBase64::b32encode(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

// One memchr read of the text the decoders take, counted in raw bytes as
// they are.
void BM_MemchrBase64Text(benchmark::State& state) {
  std::string text;
  Orlinde::OLBase64::encode(
      text, seeded_bytes(static_cast<size_t>(state.range(0)), 5));
  // The scan reads the encoded text, which is at least a third longer than the raw bytes credited
  // to it: 65536 raw bytes become 87384 characters or more.
  for (auto _ : state) benchmark::DoNotOptimize(orlinde_bench::CountNuls(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

// Expands behind an existing arrow, so it must start with a bare Arg call. Each Arg becomes one
// run with that value in state.range(0).
#define SIZES Arg(64)->Arg(1024)->Arg(64 * 1024)
BENCHMARK(BM_OLBase64Encode)->SIZES;
BENCHMARK(BM_OpensslEncodeBlock)->SIZES;
BENCHMARK(BM_OLBase64Decode)->SIZES;
BENCHMARK(BM_OpensslDecodeBlock)->SIZES;
BENCHMARK(BM_MemchrBase64Text)->SIZES;
BENCHMARK(BM_OLBase32Encode)->SIZES;

}  // namespace
