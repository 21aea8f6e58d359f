// DKIM canonicalisation with SHA-256: "relaxed" and "simple" body (and
// header) hashing of whole messages through raw-text intake, on fixed,
// seeded 10 KB and 1 MB messages, beside a plain OpenSSL SHA-256 pass over
// the same bytes (the bound any canonicaliser that hashes every byte meets)
// and `openssl speed sha256`, run once in the same process; the body method
// is also timed alone.
//
// Signing and verification with RSA-2048 on the 10 KB message through the
// one-call interface, in signatures and verifications per second on one
// core, beside the bare RSA operations through EVP and `openssl speed
// rsa2048`, run once in the same process as the ceiling.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// With headers false only the body is canonicalised and hashed: no header
// canonicalisation is registered, so the time is the body method's alone.
void Canon(benchmark::State& state, dkim_canon_t method, bool headers = true) {
  const std::string& msg = Input(static_cast<size_t>(state.range(0)));
  DKIM_LIB* lib = dkim_lib_init();
  for (auto _ : state) {
    DKIM_ERR st = DKIM_OK;
    DKIM* d = dkim_new(lib, "bench", method, method, DKIM_SIGN_RSASHA256, &st);
    dkim_set_canon_only(d);
    static const unsigned char kList[] = "from:to:subject:date:message-id";
    if (headers) dkim_add_canon(d, 1, method, DKIM_HASHTYPE_SHA256, kList, sizeof kList - 1, nullptr, 0xffffffffu, nullptr);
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
void BM_DkimRelaxedBodySha256(benchmark::State& state) { Canon(state, DKIM_CANON_RELAXED, false); }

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

// One RSA-2048 key for the run (made once; not timed).
struct BenchKey {
  EVP_PKEY* pkey = nullptr;
  std::string pem, record;
  BenchKey() {
    pkey = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    unsigned char* der = nullptr;
    const int dlen = i2d_PUBKEY(pkey, &der);
    std::string b64(4 * ((static_cast<size_t>(dlen) + 2) / 3) + 1, '\0');
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, dlen)));
    OPENSSL_free(der);
    record = "v=DKIM1; k=rsa; p=" + b64;
  }
};
const BenchKey& Key() {
  static const BenchKey k;
  return k;
}

std::string SignedMessage(DKIM_LIB* lib, const std::string& msg) {
  std::string field(8192, '\0');
  int size = static_cast<int>(field.size());
  if (dkim_sign_message(lib, msg.data(), static_cast<unsigned>(msg.size()), Key().pem.c_str(), "bench",
                        "example.com", DKIM_CANON_RELAXED, DKIM_CANON_RELAXED, DKIM_SIGN_RSASHA256, -1, field.data(),
                        &size) != DKIM_OK)
    return {};
  field.resize(static_cast<size_t>(size - 1));
  return field + "\r\n" + msg;
}

void BM_DkimVerifyRsa2048(benchmark::State& state) {
  DKIM_LIB* lib = dkim_lib_init();
  const std::string m = SignedMessage(lib, Input(10 * 1024));
  if (m.empty() || dkim_verify_message(lib, m.data(), static_cast<unsigned>(m.size()), Key().record.c_str()) != DKIM_OK)
    state.SkipWithError("the signed message does not verify");
  for (auto _ : state) {
    const DKIM_ERR rc = dkim_verify_message(lib, m.data(), static_cast<unsigned>(m.size()), Key().record.c_str());
    benchmark::DoNotOptimize(rc);
  }
  dkim_lib_close(lib);
  state.counters["verifications_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.size()));
}

void BM_DkimSignRsa2048(benchmark::State& state) {
  DKIM_LIB* lib = dkim_lib_init();
  const std::string& msg = Input(10 * 1024);
  std::string field(8192, '\0');
  for (auto _ : state) {
    int size = static_cast<int>(field.size());
    const DKIM_ERR rc = dkim_sign_message(lib, msg.data(), static_cast<unsigned>(msg.size()), Key().pem.c_str(), "bench",
                                          "example.com", DKIM_CANON_RELAXED, DKIM_CANON_RELAXED, DKIM_SIGN_RSASHA256, -1,
                                          field.data(), &size);
    if (rc != DKIM_OK) {
      state.SkipWithError("signing failed");
      break;
    }
  }
  dkim_lib_close(lib);
  state.counters["signatures_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The bare RSA operations on a SHA-256 digest through EVP.
void BM_EvpRsa2048(benchmark::State& state, bool sign) {
  unsigned char digest[32] = {1, 2, 3};
  unsigned char sig[256];
  size_t siglen = sizeof sig;
  EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Key().pkey, nullptr);
  EVP_PKEY_sign_init(sctx);
  EVP_PKEY_CTX_set_rsa_padding(sctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(sctx, EVP_sha256());
  EVP_PKEY_sign(sctx, sig, &siglen, digest, sizeof digest);
  for (auto _ : state) {
    if (sign) {
      size_t n = sizeof sig;
      EVP_PKEY_sign(sctx, sig, &n, digest, sizeof digest);
    } else {
      EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new_from_pkey(nullptr, Key().pkey, nullptr);
      EVP_PKEY_verify_init(vctx);
      EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING);
      EVP_PKEY_CTX_set_signature_md(vctx, EVP_sha256());
      benchmark::DoNotOptimize(EVP_PKEY_verify(vctx, sig, siglen, digest, sizeof digest));
      EVP_PKEY_CTX_free(vctx);
    }
  }
  EVP_PKEY_CTX_free(sctx);
  state.counters[sign ? "signatures_per_s" : "verifications_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_EvpRsa2048Sign(benchmark::State& state) { BM_EvpRsa2048(state, true); }
void BM_EvpRsa2048Verify(benchmark::State& state) { BM_EvpRsa2048(state, false); }

// `openssl speed rsa2048` on one core, run once: its signs and verifies per
// second (machine-readable line "+F2:<n>:<bits>:<sign>:<verify>"; OpenSSL 3
// prints rates there, older releases seconds per operation).
void BM_OpensslSpeedRsa2048(benchmark::State& state) {
  double sign_s = 0, verify_s = 0;
  for (auto _ : state) {
    FILE* p = popen("openssl speed -seconds 3 -mr rsa2048 2>/dev/null", "r");
    if (p == nullptr) break;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
      unsigned n = 0, bits = 0;
      double s = 0, v = 0;
      if (sscanf(line, "+F2:%u:%u:%lf:%lf", &n, &bits, &s, &v) == 4 && bits == 2048) {
        sign_s = s;
        verify_s = v;
      }
    }
    pclose(p);
  }
  if (sign_s <= 0 || verify_s <= 0) {
    state.SkipWithError("openssl speed rsa2048 gave no result");
    return;
  }
  state.counters["signatures_per_s"] = sign_s >= 1 ? sign_s : 1.0 / sign_s;
  state.counters["verifications_per_s"] = verify_s >= 1 ? verify_s : 1.0 / verify_s;
}

// `openssl speed sha256` on one core, run once: bytes per second hashed in
// 16 KB blocks (machine-readable line "+F:<n>:sha256:<rate>"; with several
// block sizes the rates follow in order, so the last one is read).
void BM_OpensslSpeedSha256(benchmark::State& state) {
  double rate = 0;
  for (auto _ : state) {
    FILE* p = popen("openssl speed -seconds 3 -bytes 16384 -mr sha256 2>/dev/null", "r");
    if (p == nullptr) break;
    char line[1024];
    while (fgets(line, sizeof line, p) != nullptr) {
      if (std::strncmp(line, "+F:", 3) != 0 || std::strstr(line, ":sha256:") == nullptr) continue;
      const char* last = std::strrchr(line, ':');
      if (last != nullptr) rate = std::strtod(last + 1, nullptr);
    }
    pclose(p);
  }
  if (rate <= 0) {
    state.SkipWithError("openssl speed sha256 gave no result");
    return;
  }
  state.counters["MB_per_s"] = rate / 1e6;
}

BENCHMARK(BM_DkimVerifyRsa2048);
BENCHMARK(BM_DkimSignRsa2048);
BENCHMARK(BM_EvpRsa2048Verify);
BENCHMARK(BM_EvpRsa2048Sign);
BENCHMARK(BM_OpensslSpeedRsa2048)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK(BM_DkimRelaxedSha256)->Arg(10 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_DkimSimpleSha256)->Arg(10 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_DkimRelaxedBodySha256)->Arg(10 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_OpensslSha256)->Arg(10 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_OpensslSpeedSha256)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
