// Building databases from text, with inputs generated here from fixed seeds:
//   - the external merge sort on 1M random lines (8 to 32 printable bytes),
//     beside GNU sort (LC_ALL=C) on the same file; bytes per second of input;
//   - a whole trio build with lexemes_create_database from a source text of
//     1M lexemes, 100k phrases and 100k IP ranges.
// Wall-clock time: the sort writes temporary files and the build runs
// worker threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "emsort.h"
#include "lexemes.h"

namespace {

// Writes random text into a private temporary directory once, then times sorting that text and
// building databases from it. The benchmarks share the one object In() returns: it makes the files
// on first use, ahead of the timed loops, and its destructor removes the directory with whatever
// the sorts and builds left there. The sizes kept beside the paths turn iterations into bytes per
// second. If no directory can be made, the paths stay empty and the sizes zero.
struct Inputs {
  std::string dir, lines, source;
  size_t lines_bytes = 0, source_bytes = 0;

  Inputs() {
    char tmpl[] = "/tmp/lexdb_build_benchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    lines = dir + "/lines.txt";
    source = dir + "/source.txt";
    // One generator feeds both files in sequence, so a draw added or removed early changes the
    // text after it.
    std::mt19937 rng(1234);
    std::string text;
    for (int i = 0; i < 1000000; ++i) {
      const int len = 8 + static_cast<int>(rng() % 25);
      // Codes 33 to 126 leave out space and newline, so a line is never split by its own content.
      for (int k = 0; k < len; ++k) text += static_cast<char>('!' + rng() % 94);
      text += '\n';
    }
    lines_bytes = text.size();
    Save(lines, text);
    text.clear();
    const char *names[] = {"HAM", "SPAM", "UNK", "SKIP"};
    // Ends an entry with a name and three hex bytes, as in "SPAM,0A,FF,3C": at most 13 characters,
    // well inside b.
    auto tc = [&] {
      char b[32];
      snprintf(b, sizeof b, "%s,%02X,%02X,%02X", names[rng() % 4],
               static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 256),
               static_cast<unsigned>(rng() % 256));
      return std::string(b);
    };
    // The product wraps at 32 bits for large i, but the odd multiplier keeps the numbers distinct.
    for (int i = 0; i < 1000000; ++i)
      text += "lexeme" + std::to_string(i * 7919u) + "," + tc() + "\n";
    for (int i = 0; i < 100000; ++i)
      text += "w" + std::to_string(rng() % 20000) + " w" + std::to_string(rng() % 20000) + " p" +
              std::to_string(i) + "," + tc() + "\n";
    for (uint32_t i = 0; i < 100000; ++i) {
      // Gives each i its own /20 block: 4097 becomes 2.0.16.0. Prefixes run from 20 to 32, so no
      // range reaches into the next block.
      const uint32_t a = (1u + i / 4096) << 24 | (i % 4096) << 12;
      text += std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
              std::to_string((a >> 8) & 255) + ".0/" + std::to_string(20 + rng() % 13) + "," +
              tc() + "\n";
    }
    source_bytes = text.size();
    Save(source, text);
  }
  ~Inputs() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  static void Save(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
};

Inputs &In() {
  static Inputs in;
  return in;
}

void BM_EmsortMillionLines(benchmark::State &state) {
  Inputs &in = In();
  const int files = static_cast<int>(state.range(0)), nodes = static_cast<int>(state.range(1));
  for (auto _ : state) {
    t_ExtSortDesc *s =
        emsort_open_dir(in.dir.c_str(), in.lines.c_str(), nullptr, files, nodes, 64, nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (s == nullptr || emsort_process(s) != 0) {
      state.SkipWithError("sort failed");
      emsort_close(s);
      return;
    }
    emsort_close(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.lines_bytes));
}
BENCHMARK(BM_EmsortMillionLines)
    ->Args({3, 1024})
    ->Args({8, 65536})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GnuSortMillionLines(benchmark::State &state) {
  Inputs &in = In();
  const std::string cmd =
      "LC_ALL=C sort -T " + in.dir + " -o " + in.dir + "/sorted.txt " + in.lines;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("GNU sort not available");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.lines_bytes));
}
// The sort runs in a child process, whose work this process's CPU time would miss, so real time is
// reported.
BENCHMARK(BM_GnuSortMillionLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildTrio(benchmark::State &state) {
  Inputs &in = In();
  for (auto _ : state) {
    if (lexemes_create_database(in.source.c_str(), in.dir.c_str(), "db", in.dir.c_str(), 0, 0) !=
        0) {
      state.SkipWithError("build failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.source_bytes));
}
// A fixed count of two builds replaces the library's own choice of iterations.
BENCHMARK(BM_BuildTrio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
