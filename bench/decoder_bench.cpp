// Throughput of the MIME decoder's hot paths: Base64 and quoted-printable
// bodies, charset conversion to UTF-8, and the bare transfer decoders.
// Inputs are fixed and seeded; every iteration restarts the decoder the way
// a scanner does for each message, and reads the body in the lexer's
// 1022-byte chunks. A memchr pass over the Base64 body stands beside the
// Base64 cases.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_decoder.h"
#include "qelsdk_decoder_internal.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"
#include "memchr_pass.h"

namespace {

// Generates encoded mail bodies of about this size and times their way through the decoder. Most
// cases hand a body to Env, which restarts its decoder, describes the body as a single text part
// and pulls UTF-8 chunks until the input is used up. The transfer-only case calls the Base64
// decoder directly and so leaves out part handling and charset conversion. Rates count encoded
// bytes, not decoded ones.
constexpr size_t kBodyBytes = 1 << 20;

// Owns one SDK handle and one scanner, whose embedded decoder is reused for every body. Setup
// failure aborts the program, so a constructed object is ready to decode.
class Env {
 public:
  Env() {
    h_ = qelsdk_init(0);
    qelsdk_set_table_size(h_, 0);
    if (h_ == nullptr || qelsdk_prepare(h_) != 0) std::abort();
    // calloc leaves every field not set below at zero. No constructor runs, so the memory is
    // released with std::free.
    s_ = static_cast<qel_scanner *>(std::calloc(1, sizeof(qel_scanner)));
    if (s_ == nullptr) std::abort();
    s_->qelsdk = h_;
    qelsdk_decode_init(&s_->decoder, h_, s_);
  }
  ~Env() {
    // Undoes the setup in reverse: the decoder lives inside the scanner and was given the handle,
    // so it goes before both.
    qelsdk_decode_free(&s_->decoder);
    std::free(s_);
    qelsdk_close(h_);
  }
  // A copy would free the same scanner and close the same handle twice.
  Env(const Env &) = delete;
  Env &operator=(const Env &) = delete;

  // Decodes `body` as one part; returns the UTF-8 bytes handed out.
  size_t DecodeBody(const std::string &body, int encoding, const char *charset) {
    qelsdk_decoder *d = &s_->decoder;
    // Reset by hand because the same scanner serves every iteration; otherwise the value would
    // carry over from the previous body.
    s_->msg_read = 0;
    qelsdk_decode_start(d);
    qelsdk_decode_mpstack_push(d, QELSDK_DEC_CNTYPE_TEXT_PLAIN, encoding, charset, nullptr, 0);
    qelsdk_decode_start_body(d, 0);
    qelsdk_decode_set_input(d, body.data(), static_cast<unsigned>(body.size()));
    char out[1022];
    size_t total = 0;
    bool ended = false;
    for (;;) {
      unsigned got = 0;
      int r = qelsdk_decode_next_utf8_chunk(d, out, sizeof out, &got);
      if (r == 0) {
        total += got;
        continue;
      }
      // The first time input runs out, an empty null buffer marks the end, so that the decoder can
      // still hand out what it holds back. A second report of no input, or any other nonzero code,
      // ends the loop, so an error only shows as a smaller total.
      if (r == QELSDK_EDEC_NO_INPUT && !ended) {
        qelsdk_decode_set_input(d, nullptr, 0);
        ended = true;
        continue;
      }
      break;
    }
    qelsdk_decode_finish(d);
    return total;
  }

  qelsdk_decoder *decoder() { return &s_->decoder; }

 private:
  qel_sdk *h_ = nullptr;
  qel_scanner *s_ = nullptr;
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Encodes whole groups of three bytes and drops a remainder, so no padding is written. 1048576
// bytes are 349525 groups and one dropped byte; with line ends that makes 1434894 characters, the
// size the rate is based on.
std::string Base64Lines(const std::string &data) {
  static const char *kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t col = 0;
  for (size_t i = 0; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    // Takes the 24 bits six at a time from the top. The bytes 4D 61 6E give the indexes 19, 22, 5
    // and 46, which is TWFu.
    for (int k = 3; k >= 0; --k) out.push_back(kAlpha[(v >> (6 * k)) & 63]);
    // 76 characters are 19 groups, or 57 raw bytes, per line.
    if ((col += 4) == 76) {
      out += "\r\n";
      col = 0;
    }
  }
  out += "\r\n";
  return out;
}

// Latin-1 text with a share of escaped bytes and soft line breaks.
std::string QuotedPrintable(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out;
  size_t col = 0;
  while (out.size() < n) {
    const unsigned c = gen() % 100;
    if (c < 10) {
      char esc[4];
      // Yields =C0 to =FF: three characters and the NUL fill esc exactly.
      std::snprintf(esc, sizeof esc, "=%02X", static_cast<unsigned>(0xC0 + gen() % 64));
      out += esc;
      col += 3;
    } else {
      out.push_back(c < 25 ? ' ' : static_cast<char>('a' + c % 26));
      ++col;
    }
    // Checked after each item, so a line reaches at most 71 + 3 = 74 characters, or 75 with the
    // soft break's equals sign. That stays within quoted-printable's limit of 76.
    if (col >= 72) {
      out += (gen() % 2) ? "=\r\n" : "\r\n";
      col = 0;
    }
  }
  return out;
}

// Cyrillic text in windows-1251, 8bit.
std::string Cp1251Text(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out;
  while (out.size() < n) {
    const unsigned c = gen() % 40;
    // Values 0 to 32 map to C0 to E0, the 32 capitals and the first small letter in windows-1251.
    // Of the other seven, five give a space and two a newline.
    out.push_back(c < 33 ? static_cast<char>(0xC0 + c) : (c < 38 ? ' ' : '\n'));
  }
  return out;
}

void BM_Base64Body(benchmark::State &state) {
  Env env;
  const std::string body = Base64Lines(RandomBytes(kBodyBytes, 1));
  for (auto _ : state) benchmark::DoNotOptimize(env.DecodeBody(body, THEBASE64, nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Base64Body);

void BM_QuotedPrintableBody(benchmark::State &state) {
  Env env;
  const std::string body = QuotedPrintable(kBodyBytes, 2);
  for (auto _ : state) benchmark::DoNotOptimize(env.DecodeBody(body, THEQUOTEDP, "UTF-8"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_QuotedPrintableBody);

void BM_QuotedPrintableLatin1(benchmark::State &state) {
  Env env;
  const std::string body = QuotedPrintable(kBodyBytes, 3);
  // Each escaped byte is one Latin-1 character that takes two bytes in UTF-8: =E9 becomes C3 A9.
  for (auto _ : state) benchmark::DoNotOptimize(env.DecodeBody(body, THEQUOTEDP, "iso-8859-1"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_QuotedPrintableLatin1);

void BM_CharsetConversionCp1251(benchmark::State &state) {
  Env env;
  const std::string body = Cp1251Text(kBodyBytes, 4);
  for (auto _ : state) benchmark::DoNotOptimize(env.DecodeBody(body, 0, "windows-1251"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CharsetConversionCp1251);

void BM_TransferBase64Only(benchmark::State &state) {
  Env env;
  const std::string body = Base64Lines(RandomBytes(kBodyBytes, 5));
  // Base64 decodes to fewer bytes than it reads, so the encoded size is always enough.
  std::vector<char> out(body.size());
  for (auto _ : state) {
    // Restarted on every pass so that no state from the previous body reaches the next one.
    qelsdk_decode_start(env.decoder());
    unsigned read = 0, written = 0;
    email_decode(env.decoder(), THEBASE64, body.data(), static_cast<unsigned>(body.size()),
                 out.data(), nullptr, &read, &written);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_TransferBase64Only);

// The Base64 body of the two cases above, read once by memchr.
void BM_MemchrBase64Body(benchmark::State &state) {
  orlinde_bench::MemchrPass(state, Base64Lines(RandomBytes(kBodyBytes, 1)));
}
BENCHMARK(BM_MemchrBase64Body);

}  // namespace
