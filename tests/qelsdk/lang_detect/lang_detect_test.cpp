// The detector and message contexts: script path, dictionary entries, rules
// and the result, on detectors of the engine's kind (no database, no
// plug-ins) and with dictionaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "lang_tools_internal.h"
#include "qelsdk_tokens.h"

namespace {

// Drives detectors through the full path: lang_init creates the rules, lang_msg_init opens a
// message context on a detector, words or dictionary entries are counted into it, lang_msg_result
// turns the counts into percentages, and lang_get_max_lang picks the best ids. The tests read the
// context's counters directly, so they pin the internal bookkeeping as well as the return codes.
// The result pointer is never freed here, because it stays tied to its message context and changes
// when that context is cleared. Rules are tested both with and without dictionaries, since a
// language name means something different in each mode.
struct DetectorFree {
  void operator()(lang_detect_ctx *d) const { lang_deinit(d); }
};
// Each test declares its Msg after the Detector it came from, so reverse destruction frees the
// message context before the detector it refers back to.
struct MsgFree {
  void operator()(lang_msg_ctx *m) const { lang_msg_deinit(m); }
};
using Detector = std::unique_ptr<lang_detect_ctx, DetectorFree>;
using Msg = std::unique_ptr<lang_msg_ctx, MsgFree>;

// Counts `n` words of `type`.
void Words(lang_msg_ctx *m, int type, int n, const char *text = "word") {
  // Return codes are dropped here, so a refused word shows up only in the counters or shares
  // checked later.
  for (int i = 0; i < n; ++i) lang_process_token(m, type, text, static_cast<int>(strlen(text)));
}

// rc is the number of top ids needed to reach the threshold, 0 if two are not enough; best and
// second can be set even when rc is 0.
struct Best {
  int rc, best, second;
};

// The ids start at 0, so an expected -1 proves that lang_get_max_lang wrote them itself.
Best Choose(lang_msg_ctx *m, int threshold = LNG_DEFAULT_THRESHOLD) {
  lang_result *r = nullptr;
  EXPECT_EQ(lang_msg_result(m, &r), LNG_OK);
  Best b{};
  b.rc = lang_get_max_lang(r, threshold, &b.best, &b.second);
  return b;
}

// The first argument is the number of rules: 1 gives one empty rule, 0 is allowed and gives none,
// and a negative count is refused.
TEST(LangDetect, DetectorKinds) {
  Detector d(lang_init(1, nullptr, nullptr));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->use_dicts, 0);
  EXPECT_EQ(d->bloom, 0);
  EXPECT_EQ(d->ctx, nullptr);
  EXPECT_EQ(lang_rule_count(d.get()), 1);
  EXPECT_EQ(lang_rule_len(d.get(), 0), 0);
  Detector empty(lang_init(0, "", ""));
  ASSERT_TRUE(empty) << "empty paths count as none";
  EXPECT_EQ(empty->use_dicts, 0);
  EXPECT_EQ(lang_rule_count(empty.get()), 0);
  EXPECT_EQ(lang_init(-1, nullptr, nullptr), nullptr);
  // The parent directory exists, so only the missing last part of the path can make lang_init
  // fail.
  orlinde_test::TempDir dir("lang_nodb");
  EXPECT_EQ(lang_init(1, (dir.path() + "/absent").c_str(), nullptr), nullptr);
  EXPECT_EQ(lang_msg_init(nullptr), nullptr);
  // Both releases must accept null; with no value to compare, the check is simply that the calls
  // return.
  lang_deinit(nullptr);
  lang_msg_deinit(nullptr);
}

// A type that stands for one language credits that language's pure weight and returns LNG_FOUND.
// Any other valid type only counts its script and returns LNG_OK, leaving found_words at 0.
TEST(LangDetect, ScriptPathCounters) {
  Detector d(lang_init(1, nullptr, nullptr));
  Msg m(lang_msg_init(d.get()));
  ASSERT_TRUE(m);
  EXPECT_EQ(lang_lang_ctx(m.get()), d.get());
  struct Case {
    int type;
    int rc;
    int lang;    // credited language, or -1
    int weight;  // its pure weight
    const char *script;  // counted script, or null
  } cases[] = {
      {THEGreek, LNG_FOUND, 38, 100, nullptr},       {THEArabic, LNG_FOUND, 8, 10, nullptr},
      {THEHiragana, LNG_FOUND, 52, 100, nullptr},    {THECoptic, LNG_FOUND, 9, 100, nullptr},
      {THECyrillic, LNG_OK, -1, 0, "cyrillicX"},     {THELatinBasic, LNG_OK, -1, 0, "latinX"},
      {THELatin, LNG_OK, -1, 0, "latinX"},           {THELatinE, LNG_OK, -1, 0, "latinX"},
      {THECyrLat, LNG_OK, -1, 0, "cyrlatX"},         {THEPhonetic, LNG_OK, -1, 0, "phoneticX"},
      {THEHanIdeograph, LNG_OK, -1, 0, "hanideographX"},
  };
  for (const Case &c : cases) {
    // Clearing before each case is what lets the totals below be exactly one word's worth.
    lang_msg_clear(m.get());
    EXPECT_EQ(lang_process_token(m.get(), c.type, "ab", 2), c.rc) << c.type;
    EXPECT_EQ(m->total_words, 1) << c.type;
    if (c.lang >= 0) {
      EXPECT_EQ(m->lang_info[c.lang].pure, c.weight) << c.type;
      EXPECT_EQ(m->pure_total, c.weight);
      EXPECT_EQ(m->found_words, 1);
      EXPECT_EQ(m->xlang_total, 0);
    } else {
      // xlang_info is indexed from the first script id, so the script's id has to be shifted down
      // before use.
      const int x = lang_str2lang(c.script) - LNG_START_X_LANG;
      EXPECT_EQ(m->xlang_info[x], 1) << c.type;
      EXPECT_EQ(m->xlang_total, 1);
      EXPECT_EQ(m->max_x_lang, 1);
      EXPECT_EQ(m->found_words, 0);
    }
  }
  // Bad words change nothing.
  lang_msg_clear(m.get());
  // 4114 and 4172 lie just outside the word token range 4115..4171, so both edges are covered.
  for (int type : {4114, 4172, 0, -1}) EXPECT_EQ(lang_process_token(m.get(), type, "ab", 2), LNG_BADPAR);
  EXPECT_EQ(lang_process_token(m.get(), THEGreek, "ab", 0), LNG_BADPAR);
  EXPECT_EQ(lang_process_token(m.get(), THEGreek, "ab", -3), LNG_BADPAR);
  EXPECT_EQ(lang_process_token(m.get(), THEGreek, nullptr, 2), LNG_BADPAR);
  EXPECT_EQ(lang_process_pure(m.get(), 4172, "ab", 2), LNG_BADPAR);
  EXPECT_EQ(lang_process_token(nullptr, THEGreek, "ab", 2), LNG_BADPAR);
  // The totals are still 0 after all the refused calls, so arguments must be checked before
  // anything is counted.
  EXPECT_EQ(m->total_words, 0);
  EXPECT_EQ(m->pure_total, 0);
}

// In a word with several entries, weight 100 goes to the language's pure sum and smaller weights
// go to the overlap sums; a lone entry is pure whatever its weight. Each accepted call counts as
// one found word, however many entries it has.
TEST(LangDetect, DictionaryEntries) {
  Detector d(lang_init(1, nullptr, nullptr));
  Msg m(lang_msg_init(d.get()));
  const lexpkf_lang_t one[] = {{34, 30}};
  EXPECT_EQ(lang_process_ovp(m.get(), one, 1), LNG_FOUND);
  EXPECT_EQ(m->lang_info[34].pure, 30) << "a single entry is the word's own language";
  const lexpkf_lang_t two[] = {{2, 100}, {1, 30}};
  EXPECT_EQ(lang_process_ovp(m.get(), two, 2), LNG_FOUND);
  EXPECT_EQ(m->lang_info[2].pure, 100);
  EXPECT_EQ(m->lang_info[1].ovp, 30);
  // 30 from the single entry plus 100 from the second word; the 30 for id 1 is kept apart in
  // ovp_total.
  EXPECT_EQ(m->pure_total, 130);
  EXPECT_EQ(m->ovp_total, 30);
  EXPECT_EQ(m->found_words, 2);
  EXPECT_EQ(m->total_words, 2);
  // Id 0 counts (with a warning); ids beyond the languages have no place.
  const lexpkf_lang_t odd[] = {{0, 20}, {200, 40}, {137, 40}};
  EXPECT_EQ(lang_process_ovp(m.get(), odd, 3), LNG_FOUND);
  EXPECT_EQ(m->lang_info[0].ovp, 20);
  // Only id 0's weight is added, 30 + 20 = 50; the entries for 200 and 137 are dropped without
  // failing the word.
  EXPECT_EQ(m->ovp_total, 50);
  // 137 entries is the upper limit, as many as there are language ids from 0 to 136. The vector
  // holds 138, so the refused call is still given a real array of that length.
  std::vector<lexpkf_lang_t> many(138, lexpkf_lang_t{5, 1});
  EXPECT_EQ(lang_process_ovp(m.get(), many.data(), 137), LNG_FOUND);
  EXPECT_EQ(lang_process_ovp(m.get(), many.data(), 138), LNG_BADPAR);
  EXPECT_EQ(lang_process_ovp(m.get(), many.data(), 0), LNG_BADPAR);
  EXPECT_EQ(lang_process_ovp(m.get(), nullptr, 1), LNG_BADPAR);
  // Four calls were accepted: the single, the pair, the odd ids and the 137 entries. The refused
  // ones add nothing.
  EXPECT_EQ(m->found_words, 4);
}

TEST(LangDetect, ResultsAndChoice) {
  Detector d(lang_init(1, nullptr, nullptr));
  Msg m(lang_msg_init(d.get()));
  // Six Greek and four Latin words: 96.77 % greek, 3.23 % latinX.
  Words(m.get(), THEGreek, 6);
  Words(m.get(), THELatinBasic, 4);
  lang_result *r = nullptr;
  lang_msg_result(m.get(), &r);
  ASSERT_NE(r, nullptr);
  // Six of the ten words were credited to a language, hence 60. The shares work out as 600 / 620
  // and 20 / 620: six Greek words at 100 each against four Latin words that weigh like 5 each in
  // this mix.
  EXPECT_EQ(r->certainty, 60);
  EXPECT_EQ(r->few_words, 6);
  EXPECT_NEAR(r->langs_res[38], 96.774, 0.01);
  EXPECT_NEAR(r->langs_res[167], 3.226, 0.01);
  EXPECT_EQ(r->result[0], 0) << "the empty rule stays 0";
  Best b{};
  // Greek alone passes 50, so rc is 1, yet the runner-up is still reported.
  b.rc = lang_get_max_lang(r, 50, &b.best, &b.second);
  EXPECT_EQ(b.rc, 1);
  EXPECT_EQ(b.best, 38);
  EXPECT_EQ(b.second, 167);

  struct Case {
    const char *name;
    std::vector<std::pair<int, int>> words;  // type, count
    // Fewer than five words give no choice and both ids are -1. Otherwise the threshold is met
    // inclusively, first by the best share and then by the best two together: with 60 and 40, a
    // threshold of 50 gives 1, 70 gives 2 because 60 + 40 reaches it, and 101 gives 0 with both
    // ids still set. When nothing else has a share, second is 0, the lowest id among the zero
    // shares.
    int threshold, rc, best, second;
  } cases[] = {
      {"nothing counted", {}, 50, 0, -1, -1},
      {"four credited words", {{THEGreek, 4}}, 50, 0, -1, -1},
      {"five credited words", {{THEGreek, 5}}, 50, 1, 38, 0},
      {"five Cyrillic words", {{THECyrillic, 5}}, 100, 1, 146, 0},
      {"two scripts", {{THECyrillic, 6}, {THEDevanagari, 4}}, 50, 1, 146, 150},
      {"two scripts together", {{THECyrillic, 6}, {THEDevanagari, 4}}, 70, 2, 146, 150},
      {"two scripts short", {{THECyrillic, 6}, {THEDevanagari, 4}}, 101, 0, 146, 150},
  };
  for (const Case &c : cases) {
    lang_msg_clear(m.get());
    for (auto [type, n] : c.words) Words(m.get(), type, n);
    const Best got = Choose(m.get(), c.threshold);
    EXPECT_EQ(got.rc, c.rc) << c.name;
    EXPECT_EQ(got.best, c.best) << c.name;
    EXPECT_EQ(got.second, c.second) << c.name;
  }
  // Only overlap weight on id 0: no share at all, generic first.
  lang_msg_clear(m.get());
  const lexpkf_lang_t generic[] = {{0, 40}, {0, 10}};
  for (int i = 0; i < 5; ++i) lang_process_ovp(m.get(), generic, 2);
  Best g = Choose(m.get());
  // Five words are enough for a choice, but every share is 0, so the two lowest ids win the tie
  // and rc stays 0 because 0 does not reach the threshold.
  EXPECT_EQ(g.best, 0);
  EXPECT_EQ(g.second, 1);
  EXPECT_EQ(g.rc, 0);
  EXPECT_EQ(lang_get_max_lang(nullptr, 50, &g.best, &g.second), 0);
  EXPECT_EQ(g.best, -1);

  // A cleared context keeps its per-rule array, zeroed.
  lang_msg_clear(m.get());
  // r was fetched before the clear and is still valid, since it refers to the context's own result
  // and not to a snapshot.
  EXPECT_EQ(r->len, 1);
  EXPECT_EQ(r->result[0], 0);
  EXPECT_EQ(r->few_words, 0);
  EXPECT_EQ(r->langs_res[38], 0.0f);
}

// Close shares: the larger wins even when both have the same whole part.
TEST(LangDetect, CloseSharesCompareAsFractions) {
  lang_result r{};
  // The result is filled by hand, so the word count must be set too; left at 0 it would fall under
  // the five-word minimum and no id would be chosen.
  r.few_words = 10;
  r.langs_res[1] = 30.2f;
  r.langs_res[2] = 30.7f;
  r.langs_res[3] = 30.7f;
  int best = 0, second = 0;
  // 30.7 alone is below 50, but 30.7 + 30.7 = 61.4 reaches it, so the answer is 2. Cut to whole
  // numbers, all three shares would be 30 and id 1 would win.
  EXPECT_EQ(lang_get_max_lang(&r, 50, &best, &second), 2);
  EXPECT_EQ(best, 2) << "30.7 beats 30.2; an exact tie keeps the earlier id";
  EXPECT_EQ(second, 3);
}

// A language that also has words of its own gets more out of shared words, while one seen only in
// shared words keeps 0.3 of their weight.
TEST(LangDetect, OverlapWeightRaisesOwnLanguages) {
  Detector d(lang_init(0, nullptr, nullptr));
  Msg m(lang_msg_init(d.get()));
  // german: own 100 + shared 50; english: shared 50 only.
  const lexpkf_lang_t own[] = {{2, 100}};
  const lexpkf_lang_t shared[] = {{2, 50}, {1, 50}};
  lang_process_ovp(m.get(), own, 1);
  lang_process_ovp(m.get(), shared, 2);
  lang_result *r = nullptr;
  lang_msg_result(m.get(), &r);
  // T is all the weight, pure 100 plus overlap 50 + 50; P is german's own weight and O is the
  // shared weight each language got.
  const double T = 200, P = 100, O = 50;
  // german's shared part becomes (0.5 * 1.9 + 1) * 50 = 97.5 and english's 0.3 * 50 = 15, so S is
  // 112.5 and N is 212.5. The shares are then about 92.94 and 7.06.
  const double S = (P / T * 1.9f + 1) * O + 0.3f * O;
  const double N = S + P;
  EXPECT_NEAR(r->langs_res[2], 100 * (P + (P / T * 1.9f + 1) * O) / N, 1e-3);
  EXPECT_NEAR(r->langs_res[1], 100 * O * 0.3f / N, 1e-3);
  EXPECT_NEAR(r->langs_res[1] + r->langs_res[2], 100, 1e-3);
  EXPECT_EQ(r->certainty, 100);
}

// Without dictionaries a rule cannot hold a language as such, so adding one adds the scripts it is
// written in.
TEST(LangDetect, RulesWithoutDictionaries) {
  Detector d(lang_init(3, nullptr, nullptr));
  lang_detect_ctx *x = d.get();
  EXPECT_EQ(lang_add_strlang(x, 0, "english"), 0);
  EXPECT_EQ(lang_rule_len(x, 0), 5);
  // The -7 filler shows that lang_rule_get writes only as many ids as the rule has or the caller
  // allows, and leaves the rest of the array untouched.
  std::vector<int> ids(8, -7);
  EXPECT_EQ(lang_rule_get(x, 0, ids.data(), 8), 0);
  EXPECT_EQ(ids, (std::vector<int>{149, 167, 168, 169, 184, -7, -7, -7}));
  std::vector<int> two(3, -7);
  EXPECT_EQ(lang_rule_get(x, 0, two.data(), 2), 0);
  EXPECT_EQ(two, (std::vector<int>{149, 167, -7}));
  EXPECT_EQ(lang_add_strlang(x, 0, "assamese"), 0);
  EXPECT_EQ(lang_rule_len(x, 0), 5) << "a language without scripts adds nothing";

  const std::string longName(200, 'q');
  // "deu" is a code and not a name, so rules accept both; the match is case-sensitive. A name of
  // 128 characters or more fails with LNG_FAIL, unlike an unknown one.
  struct Case {
    int rule;
    const char *name;
    int rc;
  } names[] = {{1, "deu", 0}, {1, "DEU", LNG_WRONG_LANG}, {1, "xx", LNG_WRONG_LANG},
               {3, "deu", LNG_BADPAR}, {-1, "deu", LNG_BADPAR}, {1, nullptr, LNG_BADPAR},
               {1, longName.c_str(), LNG_FAIL}};  // too long a name
  for (const Case &c : names) EXPECT_EQ(lang_add_strlang(x, c.rule, c.name), c.rc) << c.rule;
  for (int id : {198, 0, -1}) EXPECT_EQ(lang_add_idlang(x, 1, id), LNG_FAIL) << id;
  // A bad rule number gives LNG_FAIL here but LNG_BADPAR when adding by name, so callers cannot
  // test both functions for the same code.
  EXPECT_EQ(lang_add_idlang(x, 5, 197), LNG_FAIL);
  EXPECT_EQ(lang_add_idlang(x, 1, 197), 0);
  EXPECT_EQ(lang_rule_len(x, 1), 4) << "german's 3 scripts and yiX";

  // Negated: the rule holds every id; removing german and french takes the
  // Latin scripts out (listed as the rule's exceptions) while the language
  // bits stay set.
  EXPECT_EQ(lang_add_sign(x, 2), 0);
  EXPECT_EQ(lang_rule_sign(x, 2), 1);
  EXPECT_EQ(lang_rule_len(x, 2), 0);
  EXPECT_EQ(lang_add_strlang(x, 2, "german"), 0);
  EXPECT_EQ(lang_add_strlang(x, 2, "french"), 0);
  std::vector<int> out(LNG_COUNT_ALL, -1);
  lang_rule_get(x, 2, out.data(), LNG_COUNT_ALL);
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 4), (std::vector<int>{167, 168, 169, -1}));
  // Each removal adds its three scripts to the count even when they are already gone, 3 + 3 = 6,
  // while only three ids are listed. For a negated rule the length is therefore no exact count of
  // what lang_rule_get returns.
  EXPECT_EQ(lang_rule_len(x, 2), 6) << "counts fall with each removal";
  EXPECT_TRUE(lang_map_has(&x->rules[2].map, 2));
  EXPECT_FALSE(xlang_map_has(&x->rules[2].xmap, 167 - LNG_START_X_LANG));
  // A rule that holds something is not negated.
  EXPECT_EQ(lang_add_sign(x, 1), 0);
  EXPECT_EQ(lang_rule_sign(x, 1), 0);
  EXPECT_EQ(lang_rule_sign(x, 3), LNG_BADPAR);
  EXPECT_EQ(lang_rule_len(x, 3), LNG_BADPAR);
  EXPECT_EQ(lang_rule_get(x, 0, nullptr, 3), LNG_BADPAR);
  EXPECT_EQ(lang_rule_get(x, 0, ids.data(), 0), LNG_BADPAR);
  EXPECT_EQ(lang_add_sign(x, 7), LNG_BADPAR);
}

TEST(LangDetect, RulesWithDictionaries) {
  lang_detect_ctx *x = nullptr;
  // Declared before the detector, so the directory outlives it.
  orlinde_test::TempDir dir("lang_rules");
  // A plug-in directory (even an empty one) lets rules take languages.
  Detector d(lang_init(1, nullptr, dir.path().c_str()));
  ASSERT_TRUE(d);
  x = d.get();
  EXPECT_EQ(x->use_dicts, 1);
  EXPECT_EQ(x->bloom, 1);
  EXPECT_EQ(lang_add_sign(x, 0), 0);
  // With dictionaries in use the language itself becomes the exception, not its scripts, so the
  // length is 1 and the only id listed is 2.
  EXPECT_EQ(lang_add_idlang(x, 0, 2), 0);
  int id = -1;
  EXPECT_EQ(lang_rule_len(x, 0), 1);
  EXPECT_EQ(lang_rule_get(x, 0, &id, 1), 0);
  EXPECT_EQ(id, 2);
  for (int i = 32; i <= 71; ++i) lang_add_idlang(x, 0, i);
  std::vector<int> out(LNG_COUNT_ALL, -1);
  lang_rule_get(x, 0, out.data(), LNG_COUNT_ALL);
  // Ids 32 to 71 are 40 more exceptions, 41 with id 2, and they come back in ascending order.
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](int v) { return v >= 0; }), 41);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 32);
  EXPECT_EQ(out[40], 71);
  // With dictionaries a language's share is counted with plug-in words; a
  // Latin word without any plug-in counts for its script.
  Msg m(lang_msg_init(x));
  EXPECT_EQ(lang_process_token(m.get(), THELatin, "abc", 3), LNG_OK);
  EXPECT_EQ(m->xlang_total, 1);
}

// A rule's result is the share of its ids.
TEST(LangDetect, RuleResults) {
  Detector d(lang_init(2, nullptr, nullptr));
  ASSERT_EQ(lang_add_strlang(d.get(), 0, "greekX"), 0);
  ASSERT_EQ(lang_add_strlang(d.get(), 0, "greek"), 0);  // its script again: no change
  ASSERT_EQ(lang_add_sign(d.get(), 1), 0);
  ASSERT_EQ(lang_add_strlang(d.get(), 1, "latinX"), 0);
  Msg m(lang_msg_init(d.get()));
  Words(m.get(), THECyrillic, 6);
  Words(m.get(), THELatinBasic, 4);
  lang_result *r = nullptr;
  lang_msg_result(m.get(), &r);
  EXPECT_EQ(r->len, 2);
  EXPECT_EQ(r->result[0], 0);
  EXPECT_EQ(r->result[1], 60) << "every id but latinX";
}

}  // namespace
