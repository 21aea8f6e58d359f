// The pattern automaton's passes over the generated mail corpus
// (scripts/gen_corpus.py, fixed seed), with the library's pattern table:
// the header blocks scanned from the header rules on (Subject, From and the
// other header kinds in their own conditions), the bodies in the body
// pattern condition and in the body keyword condition. Bytes per second of
// scanned text, one core. Then the whole message walk through the public
// interface (start, scan, reading every hit, end) on one shared context
// from 1 and 8 threads: messages and bytes per second of whole messages.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corpus_files.h"
#include "psdk.h"
#include "psdk_lexer_internal.h"
#include "psdk_screen_internal.h"

extern "C" const psdk_screen_table psdk_screen_main;

namespace {

struct Corpus {
  std::vector<std::string> headers, bodies;
  size_t header_bytes = 0, body_bytes = 0;
};

const Corpus &Load() {
  static const Corpus corpus = [] {
    Corpus c;
    for (const std::string &m : orlinde_bench::ReadCorpusFiles(ORLINDE_PSDK_CORPUS)) {
      size_t cut = m.find("\r\n\r\n");
      size_t skip = 4;
      if (cut == std::string::npos || m.find("\n\n") < cut) {
        cut = m.find("\n\n");
        skip = 2;
      }
      if (cut == std::string::npos) continue;
      c.headers.push_back(m.substr(0, cut + skip));
      c.bodies.push_back(m.substr(cut + skip));
      c.header_bytes += cut + skip;
      c.body_bytes += m.size() - cut - skip;
    }
    return c;
  }();
  return corpus;
}

// Scans every text in `cond` to its end token, in place, as the message walk
// does (the texts are copied once, with their two end NULs). `path`: the
// body screen's first pass on that code path (psdk_screen_internal.h), or
// on the widest the processor runs.
void Pass(benchmark::State &state, bool bodies, int cond, int part, int path = -1) {
  const Corpus &c = Load();
  const std::vector<std::string> &texts = bodies ? c.bodies : c.headers;
  if (texts.empty()) {
    state.SkipWithError("no corpus in " ORLINDE_PSDK_CORPUS);
    return;
  }
  std::vector<std::string> bufs;
  for (const std::string &t : texts) bufs.push_back(t + std::string(2, '\0'));
  p_scanner s;
  std::memset(&s, 0, sizeof s);
  if (psdk_lexer_init(&s, nullptr) != 0) {
    state.SkipWithError("no automaton");
    return;
  }
  size_t hits = 0;
  if (psdk_screen_use_path(path) != path && path >= 0) {
    psdk_screen_use_path(-1);
    psdk_lexer_destroy(&s);
    state.SkipWithError("the processor does not run this path of the screen");
    return;
  }
  for (auto _ : state) {
    for (std::string &b : bufs) {
      psdk_lexer_scan_buffer(&s, &b[0], b.size() - 2);
      psdk_lexer_set_condition(&s, cond);
      s.act_msg_part = part;
      for (;;) {
        int tok = psdk_lexer_next(&s, nullptr, nullptr);
        if (tok >= PSDK_MSGEND && tok <= PSDK_FROMEND) break;
        ++hits;
      }
      psdk_lexer_release_buffer(&s);
    }
  }
  psdk_screen_use_path(-1);
  psdk_lexer_destroy(&s);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bodies ? c.body_bytes : c.header_bytes));
  state.counters["tokens_per_pass"] =
      static_cast<double>(hits) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void BM_PsdkHeaders(benchmark::State &state) { Pass(state, false, PSDK_IN_HEADERS, PSDK_PART_HEADERS); }
void BM_PsdkBodyPatterns(benchmark::State &state) { Pass(state, true, PSDK_IN_BODY, PSDK_PART_BODY); }
void BM_PsdkBodyKeywords(benchmark::State &state) {
  Pass(state, true, PSDK_IN_BODY_PREFILTER, PSDK_PART_BODY_PREFILTER);
}
// The body passes with the screen's first pass on one path (argument:
// 0 scalar, 1 SSSE3, 2 AVX2).
void BM_PsdkBodyPatternsPath(benchmark::State &state) {
  Pass(state, true, PSDK_IN_BODY, PSDK_PART_BODY, static_cast<int>(state.range(0)));
}
void BM_PsdkBodyKeywordsPath(benchmark::State &state) {
  Pass(state, true, PSDK_IN_BODY_PREFILTER, PSDK_PART_BODY_PREFILTER,
       static_cast<int>(state.range(0)));
}

// The body pattern condition's screen alone, as the automaton runs it for
// each body, its first pass on one path (argument: 0 scalar, 1 SSSE3, 2
// AVX2): bytes per second of bodies.
void BM_PsdkBodyScreen(benchmark::State &state) {
  const Corpus &c = Load();
  const psdk_screen_cond *sc = psdk_screen_find(&psdk_screen_main, PSDK_IN_BODY);
  if (c.bodies.empty() || sc == nullptr) {
    state.SkipWithError("no corpus or no screen");
    return;
  }
  const int path = static_cast<int>(state.range(0));
  if (psdk_screen_use_path(path) != path) {
    psdk_screen_use_path(-1);
    state.SkipWithError("the processor does not run this path of the screen");
    return;
  }
  std::vector<std::string> bufs;
  size_t longest = 0;
  for (const std::string &t : c.bodies) {
    bufs.push_back(t + std::string(2, '\0'));
    longest = std::max(longest, t.size());
  }
  std::vector<uint32_t> marks(psdk_screen_words(longest));
  std::vector<size_t> scratch(psdk_screen_scratch(sc), 0);
  size_t epoch = 0;
  for (auto _ : state) {
    for (const std::string &b : bufs) {
      const size_t len = b.size() - 2;
      psdk_screen_mark_reusing(&psdk_screen_main, sc, reinterpret_cast<const unsigned char *>(b.data()),
                               len, marks.data(), scratch.data(), scratch.size(), &epoch);
      benchmark::DoNotOptimize(marks.data());
      benchmark::ClobberMemory();
    }
  }
  psdk_screen_use_path(-1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.body_bytes));
}

// Whole messages through the walk. Each thread copies every message into
// its own buffer (the walk decodes in place, so a caller always passes a
// copy), scans it and reads its hits.
void BM_PsdkWalk(benchmark::State &state) {
  static PSDK ctx = psdk_init(8, 0);
  std::vector<std::string> messages;
  size_t bytes = 0;
  for (const std::string &m : orlinde_bench::ReadCorpusFiles(ORLINDE_PSDK_CORPUS)) {
    messages.push_back(m);
    bytes += m.size();
  }
  if (ctx == nullptr || messages.empty()) {
    state.SkipWithError("no context or no corpus in " ORLINDE_PSDK_CORPUS);
    return;
  }
  std::vector<char> buf;
  size_t hits = 0;
  for (auto _ : state) {
    for (const std::string &m : messages) {
      buf.assign(m.begin(), m.end());
      buf.resize(m.size() + 2);
      PSDK_SCANNER s = psdk_start_process_message(ctx, buf.data(), static_cast<int>(m.size()));
      psdk_scan_message(s);
      PSDK_TOKEN_ITERATOR it;
      for (PSDK_TOKEN_ITERATOR *p = psdk_table_first(s, &it); p != nullptr; p = psdk_table_next(p))
        hits += static_cast<size_t>(psdk_token_counter(p));
      psdk_end_process_message(s);
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(messages.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_PsdkHeaders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsdkBodyPatterns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsdkBodyKeywords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsdkBodyScreen)->Unit(benchmark::kMillisecond)->DenseRange(0, 2);
BENCHMARK(BM_PsdkBodyPatternsPath)->Unit(benchmark::kMillisecond)->DenseRange(0, 2);
BENCHMARK(BM_PsdkBodyKeywordsPath)->Unit(benchmark::kMillisecond)->DenseRange(0, 2);
BENCHMARK(BM_PsdkWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
