// Statistics file throughput: records written and read per second through
// the record writer and reader, plain and gzip, and a whole-table save and
// load of the same records.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qelsdk.h"
#include "qelsdk_stat.h"
#include "qelsdk_statfile.h"

namespace {

// Measures writing, reading and whole-table loading and saving on one fixed set of records. A
// single fixture, built on first use, holds the library handle, the temporary directory and the
// record data, and removes the directory at exit. Each benchmark writes the input file it needs
// before its loop or as the measured work, so they can run alone or in any order. The argument
// picks plain or gzip purely through the file name, as the library calls are the same for both.
constexpr int kRecords = 20000;

// tokens[i] and features[i] describe the same record: each pass of the constructor's loop must
// append exactly one entry to both.
struct Fixture {
  std::string dir;
  std::vector<std::string> tokens;
  std::vector<uint8_t> features;
  QELSDK q = nullptr;

  Fixture() {
#if !defined(__OPTIMIZE__)
    fprintf(stderr, "WARNING: benchmark built without optimisation\n");
#endif
    char tmpl[] = "/tmp/statfile_benchXXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir = tmpl;
    // Fixed seed: the same words, addresses and domains on every run.
    std::mt19937 rng(12345);
    // About one record in ten is an address, one in ten a domain and the rest words. The standard
    // does not fix how distributions use the generator, so another standard library may produce
    // other tokens.
    std::uniform_int_distribution<int> len(3, 14), ch('a', 'z'), kind(0, 9);
    for (int i = 0; i < kRecords; ++i) {
      std::string t;
      const int k = kind(rng);
      if (k == 0) {
        // Spreads i over the last three parts, which makes each address unique: i = 19999 gives
        // 10.0.78.31.
        t = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
            std::to_string(i & 255);
        features.push_back(5);  // IP
      } else if (k == 1) {
        for (int j = len(rng); j > 0; --j) t.push_back(static_cast<char>(ch(rng)));
        // Domains carry no index and may repeat, whereas words end in i and cannot.
        t += ".example";
        features.push_back(2);  // DOMAIN
      } else {
        for (int j = len(rng); j > 0; --j) t.push_back(static_cast<char>(ch(rng)));
        t += std::to_string(i);
        features.push_back(7);  // WORD
      }
      tokens.push_back(t);
    }
    q = qelsdk_init(0);
    // Concurrency and table size are set between qelsdk_init and qelsdk_prepare; keep that order.
    qelsdk_set_table_concurrency(q, 1);
    qelsdk_set_table_size(q, 64);
    qelsdk_prepare(q);
  }
  ~Fixture() {
    qelsdk_close(q);
    // dir stays empty when mkdtemp fails, and then there is nothing to remove.
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
  }
  std::string Path(bool gz) const { return dir + (gz ? "/bench.gz" : "/bench.bin"); }

  // Writes all records to path and returns true only if every save and the final finish succeed.
  // Once opened, the handle is finished on both ways out, with an error code after a failed record
  // and 0 otherwise.
  bool WriteAll(const std::string &path) {
    int err = 0;
    SAVE_STAT_HANDLE h = qelsdk_save_init(q, path.c_str(), &err);
    if (h == nullptr) return false;
    STAT_RECORD r;
    // Cleared once before the loop, so fields not set below are zero in every record.
    memset(&r, 0, sizeof r);
    for (int i = 0; i < kRecords; ++i) {
      r.token = tokens[i].data();
      // One more than the length of the text: "abc" gives 4.
      r.tok_len = static_cast<uint16_t>(tokens[i].size() + 1);
      r.feature = features[i];
      // Half of the total, rounded down, counts as spam, so spam never exceeds the total: record 7
      // has 7 and 3.
      r.common_value.cnt.total = static_cast<uint32_t>(i);
      r.common_value.cnt.spam = static_cast<uint32_t>(i / 2);
      if (qelsdk_save_record(h, &r) != 0) {
        qelsdk_save_finish(h, QELSDK_ERRWRFILE);
        return false;
      }
    }
    return qelsdk_save_finish(h, 0) == 0;
  }
};

Fixture &Data() {
  static Fixture f;
  return f;
}

void BM_WriteRecords(benchmark::State &state) {
  Fixture &f = Data();
  const std::string path = f.Path(state.range(0) != 0);
  for (auto _ : state) {
    if (!f.WriteAll(path)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetLabel(state.range(0) != 0 ? "gzip" : "plain");
}

void BM_ReadRecords(benchmark::State &state) {
  Fixture &f = Data();
  const std::string path = f.Path(state.range(0) != 0);
  // Writes the input once, untimed, so this benchmark does not depend on BM_WriteRecords having
  // run.
  if (!f.WriteAll(path)) state.SkipWithError("write failed");
  char tok[QELSDK_STAT_MAX_TOK_LEN + 1];
  for (auto _ : state) {
    int err = 0;
    LOAD_STAT_HANDLE h = qelsdk_load_init(f.q, path.c_str(), &err);
    if (h == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    STAT_RECORD r;
    memset(&r, 0, sizeof r);
    // Set after the memset, which would otherwise clear the pointer. Every record is read into the
    // same buffer, so only the latest token is available.
    r.token = tok;
    // Counts the calls that return 1. Any other result ends the loop, so a file that ends early
    // shows up as a count other than kRecords.
    int n = 0, ec = 0;
    while (qelsdk_load_record(h, &r, &ec) == 1) ++n;
    qelsdk_load_finish(h, 0, 0);
    if (n != kRecords) state.SkipWithError("short read");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetLabel(state.range(0) != 0 ? "gzip" : "plain");
}

// Loads the file into the tables and saves the tables back (no purge).
void BM_LoadAndSaveTables(benchmark::State &state) {
  Fixture &f = Data();
  const bool gz = state.range(0) != 0;
  const std::string in = f.Path(gz);
  // A separate output file, so that every pass loads the same unchanged input.
  const std::string out = f.dir + (gz ? "/tables.gz" : "/tables.bin");
  if (!f.WriteAll(in)) state.SkipWithError("write failed");
  for (auto _ : state) {
    if (qelsdk_load_statistics(f.q, in.c_str(), nullptr, nullptr) != 0)
      state.SkipWithError("load failed");
    if (qelsdk_save_statistics(f.q, out.c_str(), 0) != 0) state.SkipWithError("save failed");
  }
  // Each record counts twice, once for the load and once for the save: 40000 items per pass. The
  // figure is computed from kRecords, not read back from the tables.
  state.SetItemsProcessed(state.iterations() * kRecords * 2);
  state.SetLabel(gz ? "gzip" : "plain");
}

// Argument 0 runs the plain file and 1 the gzip file.
BENCHMARK(BM_WriteRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndSaveTables)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
