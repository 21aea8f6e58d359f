// Blowfish ECB throughput of OLBlowfish beside OpenSSL's EVP bf-ecb (legacy
// provider) on the same seeded buffers.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <random>
#include <string>

#include "foundation/olblowfish.h"

namespace {

// Measures Blowfish on seeded buffers under one shared 16-byte key. The OLBlowfish cases set the
// key before timing and then work in place on one buffer, while the OpenSSL cases share one
// routine that takes the direction as a flag and writes to a second buffer. The full encryption
// case passes the key on every iteration, so its rate is not comparable with the others.
std::string seeded_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// 16 bytes is also OpenSSL's default key length for BF-ECB, so the OpenSSL side needs no call to
// set a length.
const std::string kKey = seeded_bytes(16, 1);

void BM_OLBlowfishEncrypt(benchmark::State& state) {
  std::string buf = seeded_bytes(static_cast<size_t>(state.range(0)), 2);
  Orlinde::OLBlowfish bf;
  bf.Set_Passwd(kKey);
  for (auto _ : state) {
    // Each pass encrypts the result of the pass before, since input and output are the same
    // buffer.
    bf.Encrypt(buf.data(), static_cast<uint32_t>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

void BM_OLBlowfishDecrypt(benchmark::State& state) {
  std::string buf = seeded_bytes(static_cast<size_t>(state.range(0)), 2);
  Orlinde::OLBlowfish bf;
  bf.Set_Passwd(kKey);
  for (auto _ : state) {
    bf.Decrypt(buf.data(), static_cast<uint32_t>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

// Key schedule plus padded encryption of a whole text, as data files use it.
void BM_OLBlowfishFullEncrypt(benchmark::State& state) {
  const std::string in = seeded_bytes(static_cast<size_t>(state.range(0)), 3);
  Orlinde::OLBlowfish bf;
  std::string out;
  for (auto _ : state) {
    out.clear();
    bf.Full_Encrypt(in, kKey, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

void BM_OpensslBfEcb(benchmark::State& state, bool encrypt) {
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading any provider explicitly turns off OpenSSL's automatic loading of the default one, so
  // it is loaded here beside legacy.
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The null checks come first so that EVP_CipherInit_ex runs only with a cipher and a context. On
  // failure the case is skipped, and the cleanup at the end still runs.
  if (legacy == nullptr || cipher == nullptr || ctx == nullptr ||
      EVP_CipherInit_ex(ctx, cipher, nullptr,
                        reinterpret_cast<const unsigned char*>(kKey.data()),
                        nullptr, encrypt ? 1 : 0) != 1) {
    state.SkipWithError("OpenSSL bf-ecb (legacy provider) unavailable");
  } else {
    // The loop calls only EVP_CipherUpdate and no final step. With padding on, decryption would
    // hold back the last block; with it off, 64 bytes in give 64 bytes out.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string in = seeded_bytes(static_cast<size_t>(state.range(0)), 2);
    // One spare 8-byte block, the room EVP_CipherUpdate may ask for beyond the input length.
    std::string out(in.size() + 8, '\0');
    for (auto _ : state) {
      int len = 0;
      EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size()));
      benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            state.range(0));
  }
  // Released from user to provider: the context, then the cipher, then the providers behind them.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (deflt) OSSL_PROVIDER_unload(deflt);
  if (legacy) OSSL_PROVIDER_unload(legacy);
}

void BM_OpensslBfEcbEncrypt(benchmark::State& state) {
  BM_OpensslBfEcb(state, true);
}
void BM_OpensslBfEcbDecrypt(benchmark::State& state) {
  BM_OpensslBfEcb(state, false);
}

// All sizes are multiples of Blowfish's 8-byte block, as the unpadded cases need.
#define SIZES Arg(64)->Arg(1024)->Arg(64 * 1024)
BENCHMARK(BM_OLBlowfishEncrypt)->SIZES;
BENCHMARK(BM_OpensslBfEcbEncrypt)->SIZES;
BENCHMARK(BM_OLBlowfishDecrypt)->SIZES;
BENCHMARK(BM_OpensslBfEcbDecrypt)->SIZES;
BENCHMARK(BM_OLBlowfishFullEncrypt)->SIZES;

}  // namespace
