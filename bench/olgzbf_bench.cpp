// Buffer-file read throughput in decompressed bytes per second: OLgzbf's
// read() and gets() over plain and enciphered files, beside zlib's own gzread
// over the same plain file.
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "data/olgzbf.h"

namespace {

// A lower bound of 4,194,304 bytes: the text grows by whole lines of at most 51 bytes, so it can
// end up to 50 bytes above this.
constexpr size_t kTextBytes = 4 << 20;

struct Fixture {
  std::string dir;
  std::string plain, enciphered;
  size_t size = 0;

  Fixture() {
    char tmpl[] = "/tmp/olgzbf_benchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    plain = dir + "/plain.gz";
    enciphered = dir + "/enc.gz";
    // Fixed seed: record lines like those of the data-set files.
    std::mt19937 rng(777);
    std::uniform_int_distribution<int> len(3, 30), ch('a', 'z'), num(0, 99999);
    std::string text;
    while (text.size() < kTextBytes) {
      // A finished line looks like "+,abc.example.com,42" and a newline, 21 bytes in all.
      text += "+,";
      for (int j = len(rng); j > 0; --j) text.push_back(static_cast<char>(ch(rng)));
      text += ".example.com," + std::to_string(num(rng)) + "\n";
    }
    size = text.size();
    // Both files get the same text, so the rates for plain and enciphered reads cover the same
    // decompressed bytes.
    for (bool encrypt : {false, true}) {
      Orlinde::OLgzbf f;
      f.openWrite(encrypt ? enciphered : plain, encrypt, true);
      f.write(text.data(), static_cast<uint32_t>(text.size()));
      f.close();
    }
  }
  ~Fixture() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_OLgzbfRead(benchmark::State& state) {
  Fixture& f = F();
  const bool encrypt = state.range(0) != 0;
  std::string buf(65536, '\0');
  size_t total = 0;
  for (auto _ : state) {
    // A fresh object per pass starts again at the beginning of the file, so opening it is part of
    // the measured time.
    Orlinde::OLgzbf g;
    g.openRead(encrypt ? f.enciphered : f.plain, encrypt, false);
    int n;
    while ((n = g.read(buf.data(), static_cast<uint32_t>(buf.size()))) > 0) total += static_cast<size_t>(n);
    // The loop above ends on zero and on a negative count alike; error() tells a failed read from
    // the end of the file.
    if (g.error()) state.SkipWithError("read failed");
  }
  // total already sums the bytes of all passes, so it is not multiplied by the iterations.
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_OLgzbfRead)->Arg(0)->Arg(1)->ArgName("enciphered");

// Reads the enciphered file line by line until gets returns null, counting each line's length plus
// one.
void BM_OLgzbfGets(benchmark::State& state) {
  Fixture& f = F();
  size_t total = 0;
  for (auto _ : state) {
    Orlinde::OLgzbf g;
    g.openRead(f.enciphered, true, false);
    while (const char* line = g.gets()) total += std::char_traits<char>::length(line) + 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_OLgzbfGets);

void BM_ZlibGzread(benchmark::State& state) {
  Fixture& f = F();
  // The same 64 KiB buffer size as in BM_OLgzbfRead, so both ask for equally large pieces.
  std::string buf(65536, '\0');
  size_t total = 0;
  for (auto _ : state) {
    gzFile g = gzopen(f.plain.c_str(), "rb");
    if (g == nullptr) {
      state.SkipWithError("gzopen failed");
      break;
    }
    int n;
    while ((n = gzread(g, buf.data(), static_cast<unsigned>(buf.size()))) > 0) total += static_cast<size_t>(n);
    gzclose(g);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_ZlibGzread);

}  // namespace
