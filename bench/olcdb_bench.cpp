// Constant-database look-ups per second: OLCdb's search over a mapped file
// and through the descriptor, the whole open-search-close of getAllMatches,
// and tinycdb's own cdb_find over the same file in the same binary.
#include <cdb.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "data/olcdb.h"
#include "foundation/olutils.h"

namespace {

// Values are the record numbers as text, "0" to "99999", so none is longer than five bytes and the
// 32-byte buffers below hold them whole.
constexpr int kRecords = 100000;

// Builds the database once and keeps the two key lists in step: keys[n] and plainKeys[n] belong to
// the same record. The directory is removed with the object.
struct Fixture {
  std::string dir;
  std::string path;
  std::vector<std::string> keys;       // as stored (scrambled)
  std::vector<std::string> plainKeys;  // as callers give them

  Fixture() {
    char tmpl[] = "/tmp/olcdb_benchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    path = dir + "/bench.cdb";
    // Fixed seed: sender-address-like keys, short values.
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int> len(4, 16), ch('a', 'z');
    std::unique_ptr<Orlinde::OLCdb::cdb_make> maker;
    if (!Orlinde::OLCdb::init(path, maker)) return;
    for (int i = 0; i < kRecords; ++i) {
      std::string k;
      for (int j = len(rng); j > 0; --j) k.push_back(static_cast<char>(ch(rng)));
      // Spreads the keys over 97 domains: record 100 ends in @example3.com.
      k += "@example" + std::to_string(i % 97) + ".com";
      const std::string v = std::to_string(i);
      Orlinde::OLCdb::cdb_make_add_bl2(maker.get(), k, v.data(), static_cast<uint32_t>(v.size()));
      plainKeys.push_back(k);
      // doxor changes its argument in place, so it gets a copy and the plain key stays as it was.
      std::string s = k;
      Orlinde::OLUtils::doxor(s);
      keys.push_back(s);
    }
    // With an empty path the open calls below fail, and the benchmarks that make them stop with
    // "no database".
    if (!Orlinde::OLCdb::finish(maker)) path.clear();
  }
  ~Fixture() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Fixture& F() {
  // Built on the first call, which each benchmark makes before its timed loop.
  static Fixture f;
  return f;
}

void BM_OLCdbFind(benchmark::State& state) {
  Fixture& f = F();
  const bool useMap = state.range(0) != 0;
  const int fd = open(f.path.c_str(), O_RDONLY);
  if (fd < 0) {
    state.SkipWithError("no database");
    return;
  }
  Orlinde::OLCdb::cdb c;
  Orlinde::OLCdb::cdb_init(c, fd, useMap);
  size_t i = 0;
  char value[32];
  for (auto _ : state) {
    // Walks the keys in the order they were added and starts again after the last, so the searches
    // are for keys that were put in.
    const std::string& k = f.keys[i++ % f.keys.size()];
    if (Orlinde::OLCdb::cdb_find(c, k.data(), static_cast<uint32_t>(k.size())) == 1) {
      Orlinde::OLCdb::cdb_read(c, value, c.dlen < 32 ? c.dlen : 32, c.dpos);
    }
    benchmark::DoNotOptimize(value);
  }
  Orlinde::OLCdb::cdb_free(c);
  close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OLCdbFind)->Arg(1)->Arg(0)->ArgName("mapped");

void BM_TinycdbFind(benchmark::State& state) {
  Fixture& f = F();
  const int fd = open(f.path.c_str(), O_RDONLY);
  struct cdb c;
  // cdb_init runs only on an open descriptor, as || stops at the first failure.
  if (fd < 0 || cdb_init(&c, fd) != 0) {
    state.SkipWithError("no database");
    return;
  }
  size_t i = 0;
  char value[32];
  for (auto _ : state) {
    const std::string& k = f.keys[i++ % f.keys.size()];
    // tinycdb returns a positive number for a hit, zero for a miss and a negative one for an
    // error. It compares raw bytes, so it needs the scrambled keys too.
    if (cdb_find(&c, k.data(), static_cast<unsigned>(k.size())) > 0) {
      const unsigned n = cdb_datalen(&c) < 32 ? cdb_datalen(&c) : 32;
      cdb_read(&c, value, n, cdb_datapos(&c));
    }
    benchmark::DoNotOptimize(value);
  }
  cdb_free(&c);
  close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TinycdbFind);

// What the stores do per look-up: open, (map,) search every value, close.
void BM_OLCdbGetAllMatches(benchmark::State& state) {
  Fixture& f = F();
  const bool useMap = state.range(0) != 0;
  std::vector<std::string> values;
  size_t i = 0;
  for (auto _ : state) {
    // Takes the plain key, unlike the searches above, and is given the same vector on each pass.
    Orlinde::OLCdb::getAllMatches(f.path, f.plainKeys[i++ % f.plainKeys.size()], useMap, values);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OLCdbGetAllMatches)->Arg(1)->Arg(0)->ArgName("mapped");

}  // namespace
