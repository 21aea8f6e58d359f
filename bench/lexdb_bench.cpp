// Look-ups per second on a database trio of 1M entries: 1M lexemes in the
// lexeme file (100k of them starting a two-word phrase of the phrase index)
// and 1M ranges in the IP-range file, all written here with fixed seeds.
// Token streams are 80% known words, 20% unknown ones.
//
// Reported: lexemes_check_first_ext (with the phrases it completes taken by
// lexemes_check_next_with_coherency), lexemes_check_alone_ext, and IP-range
// searches. The "heap_bytes_grown" counter is the heap growth over the timed
// loop (mallinfo2): look-ups allocate nothing once a context is warm.
#include <cdb.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lexemes.h"
#include "qelsdk_coding_internal.h"

namespace {

constexpr uint32_t kWords = 1000000;
constexpr uint32_t kPhrases = 100000;  // words 0..kPhrases-1 start "wI w(I+1)"
constexpr uint32_t kRanges = 1000000;
// The trust-class record of every lexeme: SDK field of section (0, 0).
const unsigned char kRecord[7] = {0, 0, 0x40, 2, 5, 0x40, 0x83};

std::string Word(uint32_t i) { return "word" + std::to_string(i); }

struct Trio {
  std::string dir;
  t_lex_container* c = nullptr;
  std::vector<std::string> tokens;      // uniform over the 1M words
  std::vector<std::string> zipf;        // word frequencies of running text
  std::vector<std::string> addrs;

  Trio() {
    char tmpl[] = "/tmp/lexdb_benchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    if (!Write()) return;
    c = lexemes_init_by_name(dir.c_str(), 1024, "b");
    std::mt19937 rng(5150);
    for (int i = 0; i < 65536; ++i)
      tokens.push_back(rng() % 5 == 0 ? "unknown" + std::to_string(rng() % 1000)
                                      : Word(rng() % kWords));
    // Zipf (s = 1) over the 1M words, by inverting the cumulative sum.
    std::vector<double> cum(kWords);
    double sum = 0;
    for (uint32_t k = 0; k < kWords; ++k) cum[k] = (sum += 1.0 / (k + 1));
    std::uniform_real_distribution<double> u(0, sum);
    for (int i = 0; i < 65536; ++i) {
      const double v = u(rng);
      const uint32_t k = static_cast<uint32_t>(std::lower_bound(cum.begin(), cum.end(), v) - cum.begin());
      zipf.push_back(rng() % 5 == 0 ? "unknown" + std::to_string(rng() % 1000) : Word(k));
    }
    for (int i = 0; i < 65536; ++i) {
      const uint32_t ip = static_cast<uint32_t>(rng());
      addrs.push_back(std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
                      std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255));
    }
  }
  ~Trio() {
    lexemes_deinit(c);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  bool Write() {
    // Record offsets first: every value's size is known before the entry
    // points are.
    std::vector<uint32_t> off(kWords);
    uint32_t pos = 2048 + 8 + 4 + 4;  // after the version record
    for (uint32_t i = 0; i < kWords; ++i) {
      off[i] = pos;
      const uint32_t vlen = 1 + (i < kPhrases ? 4 : 0) + sizeof kRecord;
      pos += 8 + static_cast<uint32_t>(Word(i).size()) + vlen;
    }
    // Phrase index: per phrase a root (7 + 4 bytes) and an end node (7 + 4).
    const uint32_t data_offset = 44 + kPhrases * 22;
    std::vector<unsigned char> phi(data_offset + 8);
    static const unsigned char kSign[16] = {0x69, 0x36, 0xF7, 0xAD, 0x22, 0xF2, 0x16, 0x71,
                                            0x51, 0xB9, 0x2A, 0x99, 0x34, 0x0F, 0xFA, 0x92};
    std::memcpy(phi.data(), kSign, 16);
    const unsigned char ver[8] = {3, 6, 1, 0, 3, 1, 0, 0};
    std::memcpy(phi.data() + 16, ver, 8);
    const uint32_t head[5] = {1, 1700000000, kPhrases, 2, data_offset};
    for (int k = 0; k < 5; ++k) qelsdk_put_u32be(phi.data() + 24 + 4 * k, head[k]);
    std::vector<uint32_t> entry(kPhrases);
    for (uint32_t i = 0; i < kPhrases; ++i) {
      unsigned char* r = phi.data() + 44 + 22 * i;
      entry[i] = 44 + 22 * i;
      qelsdk_put_u32be(r, off[i]);
      r[4] = 0;
      qelsdk_put_u16be(r + 5, 1);
      qelsdk_put_u32be(r + 7, entry[i] + 11);
      qelsdk_put_u32be(r + 11, off[i + 1]);
      r[15] = 0x40;  // end of phrase, 1 length byte
      qelsdk_put_u16be(r + 16, 0);
      qelsdk_put_u32be(r + 18, 0);  // every phrase shares the one data record
    }
    phi[data_offset] = 7;
    std::memcpy(phi.data() + data_offset + 1, kRecord, 7);
    phi.resize(data_offset + 8);

    const std::string base = dir + "/b";
    FILE* f = std::fopen((base + ".phi").c_str(), "wb");
    if (f == nullptr || std::fwrite(phi.data(), 1, phi.size(), f) != phi.size()) return false;
    std::fclose(f);

    const int fd = open((base + ".cdb").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct cdb_make m;
    if (fd < 0 || cdb_make_start(&m, fd) != 0) return false;
    const unsigned char version[4] = {3, 1, 0, 0};
    cdb_make_add(&m, "\0\0\0\0", 4, version, 4);
    for (uint32_t i = 0; i < kWords; ++i) {
      unsigned char v[16];
      unsigned n = 0;
      const bool phrase_word = i <= kPhrases;
      v[n++] = static_cast<unsigned char>(0x40 | (phrase_word ? 0x20 : 0) | (i < kPhrases ? 0x10 : 0));
      if (i < kPhrases) {
        qelsdk_put_u32be(v + n, entry[i]);
        n += 4;
      }
      std::memcpy(v + n, kRecord, sizeof kRecord);
      n += sizeof kRecord;
      const std::string w = Word(i);
      cdb_make_add(&m, w.data(), static_cast<unsigned>(w.size()), v, n);
    }
    if (cdb_make_finish(&m) != 0) return false;
    close(fd);

    // IP ranges: 1M ranges of 2048 addresses with gaps of 2048, one 8-byte
    // data record each.
    std::vector<unsigned char> ips(16 + 12 * kRanges + 4 + 8 * kRanges);
    qelsdk_put_u32be(ips.data(), 0xFFFFCEADu);
    qelsdk_put_u32be(ips.data() + 4, 0x03010000u);
    qelsdk_put_u32be(ips.data() + 8, kRanges);
    qelsdk_put_u32be(ips.data() + 12, 4 + 8 * kRanges);
    unsigned char* area = ips.data() + 16 + 12 * kRanges;
    for (uint32_t i = 0; i < kRanges; ++i) {
      unsigned char* r = ips.data() + 16 + 12 * i;
      qelsdk_put_u32be(r, i * 4096u);
      qelsdk_put_u32be(r + 4, i * 4096u + 2047u);
      qelsdk_put_u32be(r + 8, 4 + 8 * i);
      area[4 + 8 * i] = 7;
      std::memcpy(area + 5 + 8 * i, kRecord, 7);
    }
    f = std::fopen((base + ".ips").c_str(), "wb");
    if (f == nullptr || std::fwrite(ips.data(), 1, ips.size(), f) != ips.size()) return false;
    std::fclose(f);
    return true;
  }
};

Trio& T() {
  static Trio t;
  return t;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// Argument 0: uniform token stream; 1: Zipf-distributed stream.
void BM_LexemesCheckFirstExt(benchmark::State& state) {
  Trio& t = T();
  const auto& tokens = state.range(0) ? t.zipf : t.tokens;
  t_lex_context* x = t.c ? lexemes_init_search(t.c) : nullptr;
  if (x == nullptr) {
    state.SkipWithError("no database");
    return;
  }
  size_t i = 0, phrases = 0;
  QELSDK_MSG_TRUST_CLASS trust;
  int id = 0, wc = 0, cc = 0, lc = 0;
  const uint32_t *chr = nullptr, *lex = nullptr;
  // Warm the context (its conditions) before measuring the heap.
  for (const auto& w : tokens) {
    int r = lexemes_check_first_ext(x, 20, w.data(), static_cast<int>(w.size()), &trust, &id, &wc);
    while (r > 0 && (r = lexemes_check_next_with_coherency(x, &trust, &id, &wc, &cc, &chr, &lc, &lex)) > 0) {
    }
  }
  const size_t heap = HeapInUse();
  for (auto _ : state) {
    const std::string& w = tokens[i++ & 65535];
    int r = lexemes_check_first_ext(x, 20, w.data(), static_cast<int>(w.size()), &trust, &id, &wc);
    while (r > 0 && (r = lexemes_check_next_with_coherency(x, &trust, &id, &wc, &cc, &chr, &lc, &lex)) > 0)
      ++phrases;
    benchmark::DoNotOptimize(trust);
  }
  state.counters["heap_bytes_grown"] = static_cast<double>(HeapInUse() - heap);
  state.counters["phrases"] = static_cast<double>(phrases);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  lexemes_deinit_search(x);
}
BENCHMARK(BM_LexemesCheckFirstExt)->Arg(0)->Arg(1)->ArgName("zipf");

// The floor set by the file format: tinycdb's own look-up of the same
// uniform stream in the same file, nothing decoded.
void BM_TinycdbFind(benchmark::State& state) {
  Trio& t = T();
  const int fd = open((t.dir + "/b.cdb").c_str(), O_RDONLY);
  struct cdb c;
  if (fd < 0 || cdb_init(&c, fd) != 0) {
    state.SkipWithError("no database");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& w = t.tokens[i++ & 65535];
    benchmark::DoNotOptimize(cdb_find(&c, w.data(), static_cast<unsigned>(w.size())));
  }
  cdb_free(&c);
  close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TinycdbFind);

// Lone look-ups of `keys` of lexeme type `type`, one search context, no
// allocation expected in the timed loop.
void RunCheckAlone(benchmark::State& state, const std::vector<std::string>& keys, int type) {
  Trio& t = T();
  t_lex_context* x = t.c ? lexemes_init_search(t.c) : nullptr;
  if (x == nullptr) {
    state.SkipWithError("no database");
    return;
  }
  size_t i = 0;
  QELSDK_MSG_TRUST_CLASS trust;
  int id = 0;
  const size_t heap = HeapInUse();
  for (auto _ : state) {
    const std::string& w = keys[i++ & 65535];
    benchmark::DoNotOptimize(
        lexemes_check_alone_ext(x, type, w.data(), static_cast<int>(w.size()), &trust, &id));
  }
  state.counters["heap_bytes_grown"] = static_cast<double>(HeapInUse() - heap);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  lexemes_deinit_search(x);
}

void BM_LexemesCheckAlone(benchmark::State& state) { RunCheckAlone(state, T().tokens, 20); }
BENCHMARK(BM_LexemesCheckAlone);

void BM_IpStorageSearch(benchmark::State& state) { RunCheckAlone(state, T().addrs, 5); }
BENCHMARK(BM_IpStorageSearch);

}  // namespace
