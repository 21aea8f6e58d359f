// DKIM canonicalisation with SHA-256: "relaxed" and "simple" body (and
// header) hashing of whole messages through raw-text intake, on fixed,
// seeded 10 KB and 1 MB messages, beside a plain OpenSSL SHA-256 pass over
// the same bytes (the bound any canonicaliser that hashes every byte meets).
#include <openssl/evp.h>

#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "dkim.h"
#include "dkim_internal.h"

namespace {

// Mail-like text: words of 1 to 10 letters, single spaces, lines of about
// 70 bytes ending in CR LF; now and then a double space, a tab, blanks at a
// line end or an empty line, so the relaxed method has work to do.
std::string Message(size_t size) {
  std::mt19937 rng(6376);
  std::string m =
      "From: Sender <sender@example.com>\r\nTo: rcpt@example.org\r\nSubject: benchmark message\r\n"
      "Date: Thu, 17 Dec 2026 11:00:00 +0000\r\nMessage-ID: <bench@example.com>\r\n\r\n";
  size_t col = 0;
  while (m.size() < size) {
    const unsigned n = 1 + rng() % 10;
    for (unsigned i = 0; i < n; ++i) m += static_cast<char>('a' + rng() % 26);
    col += n;
    const unsigned r = rng() % 100;
    if (col > 68) {
      if (r < 5) m += "  ";
      m += "\r\n";
      if (r >= 95) m += "\r\n";
      col = 0;
    } else {
      m += r < 3 ? "  " : r < 5 ? "\t" : " ";
      ++col;
    }
  }
  m += "\r\n";
  return m;
}

const std::string& Input(size_t size) {
  static const std::string small = Message(10 * 1024);
  static const std::string large = Message(1024 * 1024);
  return size <= 10 * 1024 ? small : large;
}

void Canon(benchmark::State& state, dkim_canon_t method) {
  const std::string& msg = Input(static_cast<size_t>(state.range(0)));
  DKIM_LIB* lib = dkim_lib_init();
  for (auto _ : state) {
    DKIM_ERR st = DKIM_OK;
    DKIM* d = dkim_new(lib, "bench", method, method, DKIM_SIGN_RSASHA256, &st);
    dkim_set_canon_only(d);
    static const unsigned char kList[] = "from:to:subject:date:message-id";
    dkim_add_canon(d, 1, method, DKIM_HASHTYPE_SHA256, kList, sizeof kList - 1, nullptr, 0xffffffffu, nullptr);
    DKIM_CANON* body = nullptr;
    dkim_add_canon(d, 0, method, DKIM_HASHTYPE_SHA256, nullptr, 0, nullptr, 0xffffffffu, &body);
    dkim_canon_init(d, 0, 0);
    if (dkim_chunk(d, reinterpret_cast<const unsigned char*>(msg.data()), static_cast<unsigned>(msg.size())) != DKIM_OK ||
        dkim_chunk(d, nullptr, 0) != DKIM_OK || dkim_eom(d) != DKIM_OK) {
      state.SkipWithError("canonicalisation failed");
      dkim_free(d);
      break;
    }
    unsigned char* digest = nullptr;
    unsigned len = 0;
    dkim_canon_getfinal(body, &digest, &len);
    benchmark::DoNotOptimize(digest);
    dkim_free(d);
  }
  dkim_lib_close(lib);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(msg.size()));
}

void BM_DkimRelaxedSha256(benchmark::State& state) { Canon(state, DKIM_CANON_RELAXED); }
void BM_DkimSimpleSha256(benchmark::State& state) { Canon(state, DKIM_CANON_SIMPLE); }

void BM_OpensslSha256(benchmark::State& state) {
  const std::string& msg = Input(static_cast<size_t>(state.range(0)));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  for (auto _ : state) {
    EVP_Digest(msg.data(), msg.size(), md, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(msg.size()));
}

BENCHMARK(BM_DkimRelaxedSha256)->Arg(10 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_DkimSimpleSha256)->Arg(10 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_OpensslSha256)->Arg(10 * 1024)->Arg(1024 * 1024);

}  // namespace
