// Cost of the language detector per word token.
//   BM_WordsWithDictionary  words through a message context of a detector
//                           with a 20,000-word dictionary (LANGDETECT fields
//                           of one to four languages); two thirds of the
//                           words are in it, the rest go by script
//   BM_WordsByScript        the engine's kind of detector (script path only)
// Every 400 words the message ends: result, choice, clear. Inputs are fixed
// and seeded. Reported: items = words; the aim is 5M+ words per second per
// core with the dictionary on.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../tests/qelsdk/lang_detect/lang_dictionary.h"
#include "lang_detect.h"
#include "qelsdk_base.h"
#include "qelsdk_tokens.h"

namespace {

constexpr int kDictWords = 20000;
// Must stay a power of two, because Run wraps its index with kStreamWords - 1 as a bit mask.
constexpr int kStreamWords = 1 << 16;
constexpr int kMessageWords = 400;

struct Token {
  int type;
  std::string text;
};

// Draws 3 to 10 letters. A Cyrillic letter takes two bytes, so those words are 6 to 20 bytes long.
std::string RandomWord(std::mt19937 &rng, bool cyrillic) {
  std::uniform_int_distribution<int> len(3, 10), letter(0, 25);
  std::string w;
  const int n = len(rng);
  for (int i = 0; i < n; ++i) {
    if (cyrillic) {
      w += '\xd0';
      // The modulo keeps the second byte in 0xb0..0xbf, so each pair is valid UTF-8: a draw of 25
      // gives 9 and the byte 0xb9.
      w += static_cast<char>(0xb0 + letter(rng) % 16);
    } else {
      w += static_cast<char>('a' + letter(rng));
    }
  }
  return w;
}

struct Fixture {
  std::string dir;
  lang_detect_ctx *dict = nullptr;
  lang_detect_ctx *plain = nullptr;
  std::vector<Token> stream;

  Fixture() {
    qelsdk_syslog_level(0);
    char tmpl[] = "/tmp/orlinde_lang_benchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::mt19937 rng(62);
    std::vector<Token> words;
    std::string src;
    std::uniform_int_distribution<int> lang(1, 136), nlangs(1, 4), weight(1, 100);
    for (int i = 0; i < kDictWords; ++i) {
      const bool cyr = i % 5 == 0;
      words.push_back({cyr ? THECyrillic : THELatinBasic, RandomWord(rng, cyr)});
    }
    // Sorting puts equal texts side by side for std::unique. Short random words do collide, so the
    // dictionary can end up with fewer than kDictWords entries.
    std::sort(words.begin(), words.end(), [](const Token &a, const Token &b) { return a.text < b.text; });
    words.erase(std::unique(words.begin(), words.end(),
                            [](const Token &a, const Token &b) { return a.text == b.text; }),
                words.end());
    for (const Token &t : words) {
      src += t.text + ",";
      const int n = nlangs(rng);
      for (int k = 0; k < n; ++k) {
        char item[16];
        // Each item is hex with the language above the low byte and the weight in it: language 5
        // with weight 100 prints as 564. A word with a single language gets weight 100.
        std::snprintf(item, sizeof item, "%s%x", k ? " " : "", lang(rng) << 8 | (n == 1 ? 100 : weight(rng)));
        src += item;
      }
      src += "\n";
    }
    const std::string path = dir + "/src.txt";
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fwrite(src.data(), 1, src.size(), f);
    // Closing flushes the buffered text, so the source is complete on disk before the dictionary
    // is built from it.
    std::fclose(f);
    if (!lang_test::BuildDictionary(dir, path)) std::abort();
    dict = lang_init(1, dir.c_str(), nullptr);
    plain = lang_init(1, nullptr, nullptr);
    if (dict == nullptr || plain == nullptr) std::abort();
    // The upper bound is taken after duplicates are erased, so pick cannot index past the end.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(words.size()) - 1), third(0, 2);
    const int others[] = {THEGreek, THELatinE, THECyrillic, THEHanIdeograph, THEArabic};
    for (int i = 0; i < kStreamWords; ++i) {
      if (third(rng) != 0) {
        stream.push_back(words[pick(rng)]);
      } else {
        const int type = others[i % 5];
        // Only THECyrillic entries get Cyrillic bytes; the other four types carry a-z text under
        // their own type.
        stream.push_back({type, RandomWord(rng, type == THECyrillic)});
      }
    }
  }
  ~Fixture() {
    lang_deinit(dict);
    lang_deinit(plain);
    // rmdir removes only an empty directory, so each file left in it has to be listed here.
    for (const char *n : {"/cdb", "/phi", "/ips", "/src.txt"}) unlink((dir + n).c_str());
    rmdir(dir.c_str());
  }
};

// Built on the first call and shared, so both benchmarks replay the same stream.
Fixture &Data() {
  static Fixture f;
  return f;
}

void Run(benchmark::State &state, lang_detect_ctx *d) {
  const std::vector<Token> &stream = Data().stream;
  lang_msg_ctx *m = lang_msg_init(d);
  size_t i = 0;
  int64_t words = 0;
  // One iteration is one whole message, so its time covers the result, choice and clear as well as
  // the 400 words.
  for (auto _ : state) {
    for (int k = 0; k < kMessageWords; ++k) {
      // 65536 is not a multiple of 400, so the 164th message takes the last 336 words and then the
      // first 64.
      const Token &t = stream[i++ & (kStreamWords - 1)];
      benchmark::DoNotOptimize(
          lang_process_token(m, t.type, t.text.data(), static_cast<int>(t.text.size())));
    }
    lang_result *r = nullptr;
    lang_msg_result(m, &r);
    int best = -1, second = -1;
    benchmark::DoNotOptimize(lang_get_max_lang(r, 50, &best, &second));
    lang_msg_clear(m);
    words += kMessageWords;
  }
  lang_msg_deinit(m);
  state.SetItemsProcessed(words);
}

void BM_WordsWithDictionary(benchmark::State &state) { Run(state, Data().dict); }
void BM_WordsByScript(benchmark::State &state) { Run(state, Data().plain); }

BENCHMARK(BM_WordsWithDictionary);
BENCHMARK(BM_WordsByScript);

}  // namespace
