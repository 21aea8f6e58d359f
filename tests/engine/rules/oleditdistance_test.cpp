#include "rules/oleditdistance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/test_util.h"

namespace Orlinde {
namespace {

using orlinde_test::ShowList;

// Looks `token` up in the lite and the full mode, adding each find to
// `found`; every token the look-up finds must be one the screen lets
// through. `may` is the screen's answer.
void CheckFindsPassTheScreen(const OLEditDistance& ed, const std::string& token, int& found, bool& may) {
  may = ed.mayMatch(token);
  for (const bool lite : {true, false}) {
    std::string word, cleaned, deep;
    int index = 0;
    if (!ed.lookup(token, word, cleaned, deep, index, lite, false)) continue;
    ASSERT_TRUE(may) << "token \"" << token << "\" is \"" << word << "\" (lite " << lite << ")";
    ++found;
  }
}

// The normalised edit distance written the textbook way, independently of
// the engine's table layout: for every prefix pair, the least cost of an
// edit path of each length, over words cut at 20 bytes.
double ReferenceDistance(const std::string& x, const std::string& y) {
  if (x.empty() || y.empty()) return 1;
  if (x == y) return 0;
  const std::string a = (x.size() >= y.size() ? x : y).substr(0, 20);
  const std::string b = (x.size() >= y.size() ? y : x).substr(0, 20);
  const size_t m = a.size(), n = b.size();
  const double inf = std::numeric_limits<double>::infinity();
  // cost[i][j][L]: least cost of turning a[0..i) into b[0..j) in L steps.
  std::vector<std::vector<std::vector<double>>> cost(
      m + 1, std::vector<std::vector<double>>(n + 1, std::vector<double>(m + n + 1, inf)));
  cost[0][0][0] = 0;
  for (size_t i = 0; i <= m; ++i) {
    for (size_t j = 0; j <= n; ++j) {
      for (size_t L = 1; L <= m + n; ++L) {
        double best = cost[i][j][L];
        if (j > 0) best = std::min(best, cost[i][j - 1][L - 1] + 1);
        if (i > 0) best = std::min(best, cost[i - 1][j][L - 1] + 1);
        if (i > 0 && j > 0) best = std::min(best, cost[i - 1][j - 1][L - 1] + (a[i - 1] == b[j - 1] ? 0 : 1));
        cost[i][j][L] = best;
      }
    }
  }
  double result = inf;
  for (size_t L = m; L <= m + n; ++L) result = std::min(result, cost[m][n][L] / static_cast<double>(L));
  return result;
}

TEST(OLEditDistance, DistanceEdgeCases) {
  const struct {
    const char* x;
    const char* y;
    double want;
  } cases[] = {
      {"viagra", "vlagra", 1.0 / 6},
      {"viagra", "viagara", 1.0 / 7},
      {"viagra", "vlagrq", 1.0 / 3},
      {"viagra", "", 1},
      {"", "viagra", 1},
      {"", "", 1},
      {"same", "same", 0},
      {"abcdefghijklmnopqrstXYZ", "abcdefghijklmnopqrstUVW", 0},  // equal first 20 bytes
      {"ab", "ba", 2.0 / 3},  // delete, keep, insert: cost 2 over 3 steps
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(OLEditDistance::NEDistance(c.x, c.y), c.want, 1e-6) << c.x << " / " << c.y;
    EXPECT_NEAR(OLEditDistance::NEDistance(c.y, c.x), c.want, 1e-6) << c.y << " / " << c.x;
  }
  EXPECT_LT(OLEditDistance::NEDistance("viagra", "vlagra"), OLEditDistance::kLookupDistance);
  EXPECT_LT(OLEditDistance::NEDistance("viagra", "viagara"), OLEditDistance::kLookupDistance);
  EXPECT_FALSE(OLEditDistance::NEDistance("viagra", "vlagrq") < OLEditDistance::kLookupDistance);
  EXPECT_EQ(OLEditDistance::minimum(3, 1, 2), 1);
  EXPECT_EQ(OLEditDistance::minimum(1, 1, 2), 1);
}

TEST(OLEditDistance, DistanceMatchesReference) {
  std::mt19937 rng(4242);
  const std::string alphabet = "abcd";
  auto word = [&](size_t maxLength) {
    std::string w(std::uniform_int_distribution<size_t>(0, maxLength)(rng), 'a');
    for (char& c : w) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return w;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string x = word(i < 2500 ? 9 : 26), y = word(i < 2500 ? 9 : 26);
    EXPECT_NEAR(OLEditDistance::NEDistance(x, y), ReferenceDistance(x, y), 1e-6) << x << " / " << y;
  }
}

TEST(OLEditDistance, ConcurrentDistancesUseTheirOwnTables) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::string x = "viagra" + std::string(static_cast<size_t>(t), 'x');
      const double want = ReferenceDistance(x, "vlagra");
      for (int i = 0; i < 2000; ++i) {
        if (std::abs(OLEditDistance::NEDistance(x, "vlagra") - want) > 1e-6) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(OLEditDistance, Tokenize) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"v i a g r a", {"v", "i", "a", "g", "r", "viagra"}},
      {"c i a l i s x", {"c", "i", "a", "l", "cialis", "s", "x"}},
      {"a b c d e f g h i j k", {"a", "b", "c", "d", "e", "abcdef", "f", "g", "h", "i", "j", "fghijk", "k"}},
      {"  hello  world hello ", {"hello", "world"}},
      {"ab cd ef gh long ij kl", {"ab", "cd", "ef", "gh", "long", "ij", "kl"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tokens;
    OLEditDistance::Tokenize(c.text, tokens, " \r\n");
    EXPECT_EQ(tokens, c.want) << "Tokenize(\"" << c.text << "\"): got " << ShowList(tokens) << ", want "
                              << ShowList(c.want);
  }
  // Tokens already in the vector are not added again.
  std::vector<std::string> tokens = {"hello"};
  OLEditDistance::Tokenize("hello\r\nthere", tokens, " \r\n");
  EXPECT_EQ(tokens, (std::vector<std::string>{"hello", "there"}));
}

TEST(OLEditDistance, FoldingMaps) {
  OLEditDistance ed;
  const unsigned char* u = ed.getUniqueMap();
  const unsigned char* l = ed.getLiteMap();
  EXPECT_EQ(u['V'], 'v');
  EXPECT_EQ(u['1'], 'i');
  EXPECT_EQ(u['@'], 'a');
  EXPECT_EQ(u[0xE9], 'e');
  EXPECT_EQ(u['.'], 0);
  EXPECT_EQ(u['|'], 'i');
  EXPECT_EQ(l['|'], 'l');
  EXPECT_EQ(u['!'], 'i');
  EXPECT_EQ(l['!'], 0);
  EXPECT_EQ(u['$'], 's');
  EXPECT_EQ(l['$'], 0);
  EXPECT_EQ(u['+'], 't');
  EXPECT_EQ(l['+'], 0);
  EXPECT_EQ(u['('], '(');
  EXPECT_EQ(l['('], 0);
  EXPECT_EQ(l[0x92], 0);
  EXPECT_EQ(u['2'], '2');
  EXPECT_EQ(u[0xFF], 'y');
}

class LookupTest : public ::testing::Test {
 protected:
  LookupTest() {
    for (const char* w : {"viagra", "cialis", "money", "free"}) ed_.CreateSpamDictionary(w);
  }
  struct Result {
    bool found;
    std::string word, cleaned, deep;
    int index;
  };
  Result Lookup(const std::string& token, bool lite = true, bool distance = false) {
    Result r;
    r.index = -1;
    r.found = ed_.lookup(token, r.word, r.cleaned, r.deep, r.index, lite, distance);
    return r;
  }
  OLEditDistance ed_;
};

// Tokens of letters only, whose folded forms are their lower-case form: the
// found word, the index and both folded forms as the stages give them.
TEST_F(LookupTest, LetterTokens) {
  const struct {
    const char* token;
    bool lite, distance;
    bool found;
    const char* word;
    int index;
    const char* cleaned;
    const char* deep;
  } cases[] = {
      {"Viagra", true, false, true, "viagra", 0, "viagra", ""},
      {"VIAGRRA", true, false, true, "viagra", 0, "viagrra", "viagra"},
      {"VIAGRRA", false, false, false, "", 0, "viagrra", ""},
      {"rnoney", true, false, true, "money", 1, "", ""},  // glyph pair, then exact
      {"Rnoney", true, false, false, "", 0, "rnoney", "rnoney"},
      {"Vlagra", true, true, true, "viagra", 0, "vlagra", "vlagra"},
      {"Vlagra", false, true, false, "", 0, "vlagra", ""},
      {"hello", true, false, false, "", 0, "hello", "helo"},
      {"ab", true, false, false, "", 0, "ab", "ab"},
  };
  for (const auto& c : cases) {
    const Result r = Lookup(c.token, c.lite, c.distance);
    EXPECT_EQ(r.found, c.found) << c.token;
    EXPECT_EQ(r.word, c.word) << c.token;
    EXPECT_EQ(r.index, c.index) << c.token;
    EXPECT_EQ(r.cleaned, c.cleaned) << c.token;
    EXPECT_EQ(r.deep, c.deep) << c.token;
  }
}

TEST_F(LookupTest, Stages) {
  const struct {
    const char* token;
    bool lite, distance;
    bool found;
    const char* word;
    int index;
  } cases[] = {
      {"viagra", true, false, true, "viagra", 0},
      {"V1@GR@", true, false, true, "viagra", 3},     // normalised stage
      {"\\/iagra", true, false, true, "viagra", 1},    // glyph pair, then exact
      {"2010", true, false, false, "", 0},             // digits counted and taken back
      {"c.i.a.l.i.s", false, false, true, "cialis", 5},
      {"m0ney", true, false, true, "money", 1},
      {"(m)oney", false, false, false, "", 2},
      {"(m)oney", true, false, true, "money", 2},      // brackets dropped only in the deep fold
      {"mmoneyy", true, false, true, "money", 0},      // doubled letters collapsed
      {"vlagra", true, false, false, "", 0},
      {"vlagra", true, true, true, "viagra", 0},       // distance stage
      {"vlagra", false, true, false, "", 0},           // without the deep fold there is no form to compare
      {"vlagrq", true, true, false, "", 0},
      {"frrrrree", true, false, false, "", 0},
  };
  for (const auto& c : cases) {
    const Result r = Lookup(c.token, c.lite, c.distance);
    EXPECT_EQ(r.found, c.found) << c.token;
    EXPECT_EQ(r.word, c.word) << c.token;
    EXPECT_EQ(r.index, c.index) << c.token << " (cleaned \"" << r.cleaned << "\", deep \"" << r.deep << "\")";
  }
  const Result v = Lookup("V1@GR@");
  EXPECT_EQ(v.cleaned, "viagra");
  const Result deep = Lookup("(m)oney");
  EXPECT_EQ(deep.cleaned, "(m)oney");
  EXPECT_EQ(deep.deep, "money");
  // The deep fold drops one letter of each letter's first pair only.
  for (const auto& [token, want] : std::vector<std::pair<std::string, std::string>>{
           {"bookkeeper", "bokeper"}, {"frrrrree", "frrrre"}, {"aabbaa", "abaa"},
           {"xyz", "xyz"}, {"zzyyaa", "zya"}}) {
    EXPECT_EQ(Lookup(token).deep, want) << token;
  }
}

// lookup() written the plain way: every glyph searched for in turn on a
// copy of the token, both folds done byte by byte through the maps, and the
// doubled letters dropped from a fresh string. Dictionary membership is a
// linear search of the word list.
struct ReferenceResult {
  bool found = false;
  std::string word, cleaned, deep;
  int index = 0;
  bool operator==(const ReferenceResult&) const = default;
};

ReferenceResult ReferenceLookup(const OLEditDistance& ed, std::string token, bool lite) {
  ReferenceResult r;
  const auto& dict = ed.getDictionary();
  const auto in = [&dict](const std::string& w) {
    return std::find(dict.begin(), dict.end(), w) != dict.end();
  };
  const auto dropDoubles = [](const std::string& text) {
    std::string out;
    std::string done;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c >= 'a' && c <= 'z' && i + 1 < text.size() && text[i + 1] == c &&
          done.find(c) == std::string::npos) {
        done += c;
        continue;
      }
      out += c;
    }
    return out;
  };
  const auto letter = [](unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); };
  const auto digit = [](unsigned char b) { return b >= '0' && b <= '9'; };
  bool lettersOnly = true;
  for (const unsigned char b : token) lettersOnly = lettersOnly && letter(b);
  const char* const glyphs[][2] = {{"/\\", "a"}, {"rn", "m"},    {"/\\/\\", "m"}, {"/V\\", "m"},
                                   {"|\\|", "n"}, {"()", "o"},   {"[]", "o"},     {"\\/", "v"},
                                   {"\\./", "v"}, {"\\/\\/", "w"}, {"VV", "w"},     {"><", "x"},
                                   {"}{", "x"}};
  for (const auto& g : glyphs) {
    const size_t at = token.find(g[0]);
    if (at == std::string::npos) continue;
    token.replace(at, std::strlen(g[0]), g[1]);
    ++r.index;
  }
  if (in(token)) {
    r.found = true;
    r.word = token;
    return r;
  }
  if (token.size() >= 2 && lettersOnly) {
    for (const char c : token) r.cleaned += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (r.cleaned != token && in(r.cleaned)) {
      r.found = true;
      r.word = r.cleaned;
      return r;
    }
    if (lite) {
      r.deep = dropDoubles(r.cleaned);
      if (r.deep != r.cleaned && in(r.deep)) {
        r.found = true;
        r.word = r.deep;
      }
    }
    return r;
  }
  const auto fold = [&](const unsigned char* map, std::string& out, size_t& digits) {
    int added = 0;
    digits = 0;
    for (const unsigned char b : token) {
      if (digit(b)) ++digits;
      if (map[b] == 0) {
        ++added;
        continue;
      }
      out += static_cast<char>(map[b]);
      if (!letter(b)) ++added;
    }
    r.index += added;
    return added;
  };
  size_t digits = 0;
  const int len = static_cast<int>(token.size());
  int remembered = fold(ed.getUniqueMap(), r.cleaned, digits);
  if (len > 0 && static_cast<int>(digits) == len) {
    r.index -= len;
    remembered -= len;
  } else if (len > 0 && static_cast<int>(digits) + 1 == len) {
    r.index -= len - 1;
    remembered -= len;
  }
  if (in(r.cleaned)) {
    r.found = true;
    r.word = r.cleaned;
    return r;
  }
  if (lite) {
    r.index -= remembered;
    fold(ed.getLiteMap(), r.deep, digits);
    if (len > 0 && (static_cast<int>(digits) == len || static_cast<int>(digits) + 1 == len)) r.index -= len;
    if (in(r.deep)) {
      r.found = true;
      r.word = r.deep;
      return r;
    }
    r.deep = dropDoubles(r.deep);
    if (in(r.deep)) {
      r.found = true;
      r.word = r.deep;
    }
  }
  return r;
}

// Random tokens built from the dictionary words, glyph pieces, look-alikes,
// doubled letters and case changes: every answer and output of lookup()
// (the distance stage off) equals the plain reference's, also when the
// token is passed in one of the output strings.
TEST_F(LookupTest, MatchesThePlainReference) {
  for (const char* w : {"mmoney", "VIAGRA", "wow", "xanax", "ab"}) ed_.CreateSpamDictionary(w);
  const std::vector<std::string> pieces = {
      "viagra", "money", "cialis", "free", "xanax", "wow", "rn", "VV", "/\\", "\\/", "|\\|", "()",
      "[]", "><", "}{", "/V\\", "\\./", "1", "0", "@", "$", "3", ".", "-", "!", "|", "a", "e",
      "o", "M", "N", "rr", "ee", "ZZ", "\xE9", "\xA3", "\xFF", "22", "r", "n"};
  std::mt19937 rng(20261218);
  int found = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string token;
    const int parts = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < parts; ++k) token += pieces[rng() % pieces.size()];
    if (rng() % 3 == 0) {
      for (char& c : token) {
        if (rng() % 4 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    const bool lite = rng() % 4 != 0;
    const ReferenceResult want = ReferenceLookup(ed_, token, lite);
    ReferenceResult got;
    got.found = ed_.lookup(token, got.word, got.cleaned, got.deep, got.index, lite, false);
    ASSERT_EQ(got, want) << "token \"" << token << "\" lite " << lite << ": got " << got.found << " "
                         << got.word << "/" << got.cleaned << "/" << got.deep << "/" << got.index
                         << ", want " << want.found << " " << want.word << "/" << want.cleaned << "/"
                         << want.deep << "/" << want.index;
    // The token passed in an output string is read before the outputs are.
    ReferenceResult aliased;
    aliased.cleaned = token;
    aliased.found = ed_.lookup(aliased.cleaned, aliased.word, aliased.cleaned, aliased.deep,
                               aliased.index, lite, false);
    ASSERT_EQ(aliased, want) << "token \"" << token << "\" passed in an output";
    found += want.found ? 1 : 0;
  }
  // The tokens must reach matches, not only miss.
  EXPECT_GT(found, 500);
}

// mayMatch() may only turn away tokens that lookup() (distance stage off)
// does not find, with or without the deep fold, and must turn away most
// tokens that hold none of the words' letters. Tokens are built from the
// words with look-alikes, glyphs, case changes and noise, against
// dictionaries with digits, signs, capitals and repeats in their words; a
// dictionary of more byte sets than the screen keeps lets every token
// through.
TEST_F(LookupTest, ScreenTurnsAwayOnlyTokensLookupMisses) {
  const std::vector<std::vector<std::string>> dictionaries = {
      {"viagra"},
      {"viagra", "cialis", "money", "free", "viagra"},
      {"mmoney", "VIAGRA", "wow", "xanax", "ab", "v1agra", "c@sh", "m-o-n-e-y", "\xE9t\xE9",
       "cialis", "rolex", "bitcoin", "tylenol"},
  };
  const std::vector<std::string> pieces = {
      "viagra", "money", "cialis", "free", "xanax", "wow", "cash", "ete", "rn", "VV", "/\\", "\\/",
      "|\\|", "()", "[]", "><", "}{", "/V\\", "\\./", "1", "0", "@", "$", "3", "4", "5", "6", "8",
      "+", ".", "-", "!", "|", "a", "e", "o", "M", "N", "rr", "ee", "ZZ", "\xE9", "\xC9", "\xA3",
      "\xFF", "\xAA", "22", "r", "n", "hello", "the"};
  const std::pair<char, std::vector<std::string>> kAlike[] = {
      {'a', {"4", "@", "/\\", "\xE0", "\xAA"}}, {'i', {"1", "|", "!", "\xEC"}},
      {'l', {"|", "\xA3"}}, {'o', {"0", "()", "[]"}}, {'s', {"5", "$"}}, {'e', {"3", "\xE9"}},
      {'m', {"rn", "/\\/\\", "/V\\"}}, {'w', {"VV", "\\/\\/"}}, {'x', {"><", "}{"}},
      {'n', {"|\\|"}}, {'v', {"\\/", "\\./"}}, {'b', {"8"}}, {'g', {"6"}}, {'t', {"+"}},
      {'y', {"\xFF"}}, {'c', {"\xE7"}}, {'r', {"\xAE"}}};
  std::mt19937 rng(20261219);
  // Many words of different byte sets, as a large rule set gives.
  std::vector<std::vector<std::string>> all = dictionaries;
  all.emplace_back();
  for (int k = 0; k < 150; ++k) {
    std::string w;
    const size_t length = 4 + rng() % 8;
    for (size_t i = 0; i < length; ++i) w += static_cast<char>('a' + rng() % 26);
    all.back().push_back(w);
  }
  for (const char* w : {"viagra", "c@sh", "\xE9t\xE9", "1234", "zq"}) all.back().push_back(w);
  for (const auto& words : all) {
    OLEditDistance ed;
    for (const std::string& w : words) ed.CreateSpamDictionary(w);
    int found = 0, screened = 0;
    for (int round = 0; round < 20000; ++round) {
      std::string token;
      if (rng() % 2 == 0) {
        const int parts = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < parts; ++k) token += pieces[rng() % pieces.size()];
      } else {
        // A word with some letters written as look-alikes.
        for (const char c : words[rng() % words.size()]) {
          const auto alike = std::find_if(std::begin(kAlike), std::end(kAlike),
                                          [c](const auto& a) { return a.first == c; });
          if (alike != std::end(kAlike) && rng() % 2 == 0) {
            token += alike->second[rng() % alike->second.size()];
          } else {
            token += c;
          }
        }
      }
      if (rng() % 3 == 0) {
        for (char& c : token) {
          if (rng() % 4 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
      }
      bool may = false;
      ASSERT_NO_FATAL_FAILURE(CheckFindsPassTheScreen(ed, token, found, may));
      screened += may ? 0 : 1;
    }
    EXPECT_GT(found, 100) << "the tokens must reach matches";
    EXPECT_GT(screened, 1000) << "the screen must turn tokens away";
    EXPECT_FALSE(ed.mayMatch("hello")) << "no word is made of these letters";
    EXPECT_FALSE(ed.mayMatch("")) << "no empty word";
  }
  // Words of more different byte sets than the screen keeps (all sets of
  // three letters out of "a" to "p": 560, and of four: 1820, and of five:
  // 4368): every token is looked up.
  OLEditDistance many;
  for (int set = 0; set < (1 << 16); ++set) {
    const int size = std::popcount(static_cast<unsigned>(set));
    if (size < 3 || size > 5) continue;
    std::string w;
    for (int b = 0; b < 16; ++b) {
      if ((set >> b) & 1) w += static_cast<char>('a' + b);
    }
    many.CreateSpamDictionary(w);
  }
  EXPECT_TRUE(many.mayMatch("x"));
  EXPECT_TRUE(many.mayMatch("zzzz"));
  // Clearing the dictionary closes the screen again.
  many.clearDictionary();
  many.CreateSpamDictionary("viagra");
  EXPECT_FALSE(many.mayMatch("hello"));
  EXPECT_TRUE(many.mayMatch("V|/\\gr@"));
}

// The screen's second stage reads a token as the byte sets and lengths of
// its forms: the token with its glyphs rewritten, its fold with each map,
// the deep fold less doubles. The table holds tokens at each form's edge:
// one byte more or less, a doubled letter, a dropped sign, a fold only
// the deep map makes, a capital a word keeps, glyphs rewritten once. The
// random tokens are words grown, cut and disguised; the screen may turn
// away only tokens lookup() misses, and must turn away most tokens that
// merely hold a word's letters.
TEST_F(LookupTest, ScreenReadsTheFormsOfTokensWithoutGlyphs) {
  OLEditDistance ed;
  const std::vector<std::string> words = {"ruralu", "money", "MixedCase", "c@sh", "tylenol",
                                          "\xE9t\xE9", "zq", "aabb", "ohm"};
  for (const std::string& w : words) ed.CreateSpamDictionary(w);
  const struct {
    const char* token;
    bool found;   // lookup() with the deep fold, no distance stage
    bool passes;  // mayMatch()
  } cases[] = {
      {"natural", false, false},   // holds the letters of "ruralu", not its set
      {"ruralu", true, true},
      {"Ruralu", true, true},      // the fold with uniqueMap
      {"rurallu", true, true},     // a doubled letter dropped
      {"rurallus", false, false},  // a letter no word's set holds
      {"rurall", false, true},     // the set and length of "ruralu": let through
      {"ruralu.", true, true},     // a sign both maps drop
      {"r.u.r.a.l.u", true, true},
      {"m0ney", true, true},       // a digit folded onto a letter
      {"mo$ney", true, true},      // "$" only the deep map drops
      {"MixedCase", true, true},   // the token itself, capitals and all
      {"mixedcase", false, false},
      {"MIXEDCASE", false, false},
      {"cash", false, false},      // no form keeps the "@" of "c@sh"
      {"c@sh", true, true},
      {"C@SH", false, false},      // the fold turns "@" into "a": "cash"
      {"tylen0l", true, true},
      {"tyylenoll", true, true},   // two letters doubled, both dropped
      {"\xC9T\xC9", false, false}, // upper-case accents fold onto "e", not onto 0xE9
      {"\xE9t\xE9", true, true},
      {"qz", false, true},         // the set and length of "zq": let through
      {"zq", true, true},
      {"aabb", true, true},
      {"ab", false, false},        // the set of "aabb", but forms only lose bytes
      {"rnoney", true, true},      // "rn" rewritten to "m", then the token itself
      {"Rnoney", false, false},    // no glyph: "R" starts none
      {"rnoney.", true, true},     // rewritten, then folded
      {"rnorney", false, false},   // rewritten once: "morney" holds a letter too many
      {"rnrnoney", false, false},  // rewritten once: "mrnoney"
      {"tylen()l", true, true},    // a glyph within the token
      {"ohrn", true, true},        // a glyph at its end
      {"orhn", false, false},      // a glyph's bytes apart: nothing rewritten
  };
  for (const auto& c : cases) {
    std::string word, cleaned, deep;
    int index = 0;
    EXPECT_EQ(ed.lookup(c.token, word, cleaned, deep, index, true, false), c.found) << c.token;
    EXPECT_EQ(ed.mayMatch(c.token), c.passes) << c.token;
  }

  // Each word grown by bytes, cut, with letters doubled, capitals, signs
  // between its letters, look-alikes and bytes of other words.
  const std::string extras = "aeilmnorstuyz.-$@0134!|\xE9\xC9\x92 ";
  std::mt19937 rng(20261219);
  int found = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string token = words[rng() % words.size()];
    const int edits = static_cast<int>(rng() % 4);
    for (int k = 0; k < edits && !token.empty(); ++k) {
      const size_t at = rng() % (token.size() + 1);
      switch (rng() % 5) {
        case 0:
          token.insert(at, 1, extras[rng() % extras.size()]);
          break;
        case 1:
          if (at < token.size()) token.erase(at, 1);
          break;
        case 2:
          if (at < token.size()) token.insert(at, 1, token[at]);
          break;
        case 3:
          if (at < token.size() && token[at] >= 'a' && token[at] <= 'z') token[at] -= 'a' - 'A';
          break;
        default:
          token.insert(at, words[rng() % words.size()].substr(0, 1 + rng() % 2));
          break;
      }
    }
    bool may = false;
    ASSERT_NO_FATAL_FAILURE(CheckFindsPassTheScreen(ed, token, found, may));
  }
  EXPECT_GT(found, 5000) << "the tokens must reach matches";
  // A word with one letter put in holds every byte of the word, so only
  // the forms' sets and lengths can turn it away: most of those lookup()
  // misses must be.
  int misses = 0, turnedAway = 0;
  for (const std::string& w : words) {
    for (size_t at = 0; at <= w.size(); ++at) {
      for (const char c : std::string("aeilmnostuyz")) {
        std::string token = w;
        token.insert(at, 1, c);
        std::string word, cleaned, deep;
        int index = 0;
        const bool hit = ed.lookup(token, word, cleaned, deep, index, true, false);
        const bool may = ed.mayMatch(token);
        ASSERT_TRUE(may || !hit) << token;
        if (hit) continue;
        ++misses;
        turnedAway += may ? 0 : 1;
      }
    }
  }
  EXPECT_GT(turnedAway * 2, misses) << turnedAway << " of " << misses;
}

// The screen's length cut: a token is turned away when it holds more bytes
// that both maps keep than the longest word plus what the glyph rewrites
// and the dropped doubles can take away. The table's tokens sit at the
// bound, beyond it, or are long only by bytes some map drops (signs, 0x92,
// which only the deep fold drops); the random tokens, up to 120 bytes of
// every byte value, doubled letters and glyphs, must keep lookup()'s
// answers and outputs those of the plain reference, and the screen may
// turn away only tokens lookup() misses.
TEST_F(LookupTest, ScreenLengthCutKeepsEveryMatch) {
  OLEditDistance ed;
  const std::string alphabetX = "abcdefghijklmnopqrstuvwxyzx";  // 27 bytes, the longest word
  for (const std::string& w : {alphabetX, std::string("viagra"), std::string("\xE9t\xE9")})
    ed.CreateSpamDictionary(w);
  // Every letter doubled, m, n, w and the x written with the five glyphs
  // whose rewrite drops a kept byte: 58 kept bytes, every one of the
  // slack used, and the deep form is the 27-byte word.
  const std::string atBound = std::string("aabbccddeeffgghhiijjkkll") + "rnm" + "|\\|n" +
                              "ooppqqrrssttuuvv" + "VVw" + "><x" + "yyzz" + "}{";
  const std::string dotted = [] {
    std::string t;
    for (const char c : std::string("viagra")) t += std::string(30, '.') + c;
    return t + std::string(30, '-');
  }();
  const std::string liteDropped = [] {
    std::string t;
    for (const char c : std::string("viagra")) t += std::string(20, '\x92') + c;
    return t;
  }();
  const struct {
    std::string token;
    bool found;
    bool mayMatch;
  } cases[] = {
      {atBound, true, true},
      {atBound + "q", false, false},  // one kept byte beyond the bound
      {"q" + atBound, false, false},
      {dotted, true, true},          // 186 bytes, 6 kept
      {liteDropped, true, true},     // 126 bytes, only the deep fold drops 0x92
      {"viagra" + std::string(60, 'q'), false, false},
      {"\xE9t\xE9" + std::string(56, '\xE9'), false, false},  // bytes above 0x7F count when kept
      {"", false, false},
  };
  for (const auto& c : cases) {
    std::string word, cleaned, deep;
    int index = 0;
    EXPECT_EQ(ed.lookup(c.token, word, cleaned, deep, index, true, false), c.found) << c.token;
    EXPECT_EQ(ed.mayMatch(c.token), c.mayMatch) << c.token;
  }

  const std::vector<std::string> pieces = {
      "viagra", "abcdefghijklm", "nopqrstuvwxyzx", "aa", "bb", "xx", "zz", "rn", "|\\|", "VV",
      "><", "}{", "/\\", "()", ".", "----", "$", "+", "!", "\x92", "\xE9", "\xFF", "\x80",
      "0", "4", "é"};
  std::mt19937 rng(20261219);
  int found = 0, cut = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string token;
    while (token.size() < 20 + rng() % 100) {
      if (rng() % 4 == 0) {
        token += static_cast<char>(rng() % 256);
      } else if (rng() % 3 == 0) {
        // A word with each letter doubled, at times.
        for (const char c : alphabetX) token.append(rng() % 2 == 0 ? 2 : 1, c);
      } else {
        token += pieces[rng() % pieces.size()];
      }
    }
    const bool may = ed.mayMatch(token);
    for (const bool lite : {true, false}) {
      const ReferenceResult want = ReferenceLookup(ed, token, lite);
      ReferenceResult got;
      got.found = ed.lookup(token, got.word, got.cleaned, got.deep, got.index, lite, false);
      ASSERT_EQ(got, want) << "token \"" << token << "\" lite " << lite;
      if (got.found) {
        ASSERT_TRUE(may) << "token \"" << token << "\" is \"" << got.word << "\"";
        ++found;
      }
    }
    cut += may ? 0 : 1;
  }
  EXPECT_GT(found, 100) << "the long tokens must reach matches";
  EXPECT_GT(cut, 1000) << "the length cut must turn long tokens away";
}

// Tokenize() against a plain splitter that keeps a std::set of the tokens
// seen, over random texts of short and long tokens, repeats and runs of
// separators, with and without tokens given beforehand.
TEST(OLEditDistance, TokenizeMatchesThePlainReference) {
  const auto reference = [](const std::string& text, std::vector<std::string> tokens,
                            const std::string& separators = " \r\n") {
    const auto separator = [&](char c) { return separators.find(c) != std::string::npos; };
    std::set<std::string> seen(tokens.begin(), tokens.end());
    std::string run;
    int runLength = 0;
    size_t i = 0;
    while (i < text.size()) {
      if (separator(text[i])) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < text.size() && !separator(text[end])) ++end;
      const std::string token = text.substr(i, end - i);
      i = end;
      if (token.size() <= 2) {
        run += token;
        if (++runLength == OLEditDistance::kSpacedOutRun) {
          tokens.push_back(run);
          run = token;
          runLength = 1;
        }
      } else {
        run.clear();
        runLength = 0;
      }
      if (seen.insert(token).second) tokens.push_back(token);
    }
    return tokens;
  };
  std::mt19937 rng(20261218);
  const std::string alphabet = "abcAB1\xE9  \r\n";
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 300, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    // Long tokens, some repeated, past the short-string size.
    if (rng() % 2 == 0) text += " averyveryverylongtokenindeed x averyveryverylongtokenindeed";
    std::vector<std::string> given;
    if (rng() % 3 == 0) given = {"ab", "abc", "averyveryverylongtokenindeed"};
    std::vector<std::string> got = given;
    OLEditDistance::Tokenize(text, got, " \r\n");
    ASSERT_EQ(got, reference(text, given)) << "text \"" << text << "\"";
  }
  // Long tokens with separators at every offset within eight bytes, among
  // bytes that differ from a separator by one bit or by a carry (0x1F,
  // 0x21, 0x0C, 0x0E, 0xA0, 0x8A, 0xFF, NUL), with one, two, three and
  // four separator bytes.
  const std::string dense = std::string("abcdefgh\x1F\x21\x0C\x0E\xA0\x8A\xFF\x3E\x3F\x40\xBF", 19) +
                            std::string(1, '\0');
  // Separators below 0x40 are found by one test for bytes below the
  // largest of them: the sets include the largest such byte (0x3F), a
  // set next to the bound (0x40) and control bytes with blanks among them.
  for (const std::string& separators :
       {std::string(" "), std::string("\r\n"), std::string(" \r\n"), std::string(" \r\n\t"),
        std::string("\xFF"), std::string("\0", 1), std::string("\x3F"), std::string("\x40"),
        std::string("\x01\x1F"), std::string("\x0E !", 3), std::string("\0 \x3F", 3),
        std::string("\x20\x21\x0C\x0A")}) {
    for (int round = 0; round < 3000; ++round) {
      std::string text(rng() % 200, ' ');
      for (char& c : text) {
        c = rng() % 12 == 0 ? separators[rng() % separators.size()] : dense[rng() % dense.size()];
      }
      std::vector<std::string> got;
      OLEditDistance::Tokenize(text, got, separators);
      ASSERT_EQ(got, reference(text, {}, separators))
          << "text of " << text.size() << " bytes, separators of " << separators.size();
    }
  }
  // The set of tokens seen keeps its array for the thread's next texts:
  // a text of more distinct tokens than a kept array holds, a text of
  // repeats, then small texts again, each after the other on one thread.
  std::string many;
  for (int k = 0; k < 40000; ++k) many += "t" + std::to_string(k * 7919 % 40009) + (k % 9 == 0 ? "\r\n" : " ");
  std::string repeats;
  for (int k = 0; k < 3000; ++k) repeats += "word" + std::to_string(k % 50) + " ";
  for (const std::string* text : {&many, &repeats, &many, &repeats}) {
    std::vector<std::string> got;
    OLEditDistance::Tokenize(*text, got, " \r\n");
    ASSERT_EQ(got, reference(*text, {})) << "text of " << text->size() << " bytes";
    std::vector<std::string> small = {"t1"};
    OLEditDistance::Tokenize("t1 t2 t2 x y", small, " ");
    ASSERT_EQ(small, reference("t1 t2 t2 x y", {"t1"}, " "));
  }
}

// The distance stage of lookup() written the plain way: the first
// dictionary word whose distance to the deep form is below the limit.
ReferenceResult ReferenceDistanceLookup(const OLEditDistance& ed, const std::string& token,
                                        bool lite) {
  ReferenceResult r = ReferenceLookup(ed, token, lite);
  if (r.found) return r;
  for (const std::string& word : ed.getDictionary()) {
    if (OLEditDistance::NEDistance(word, r.deep) < OLEditDistance::kLookupDistance) {
      r.found = true;
      r.word = word;
      break;
    }
  }
  return r;
}

// Near misses of the dictionary words (one to three edits, cut and grown
// past 20 bytes, case changes, signs and Latin-1 bytes) against words of
// every length up to 25 with repeats, digits and capitals: lookup() with
// the distance stage gives what the plain reference gives, so the words
// set aside before their distance is computed are never ones within it.
TEST_F(LookupTest, DistanceStageMatchesThePlainReference) {
  std::mt19937 rng(20261220);
  const std::string alphabet = "abcdeilmnorstuvxyABMZ0134$@!.-|\xE9\xA3";
  const auto randomWord = [&](size_t length) {
    std::string w;
    for (size_t k = 0; k < length; ++k) {
      // Mostly a few letters, so that words share most of their bytes.
      w += rng() % 3 != 0 ? "aeinorst"[rng() % 8] : alphabet[rng() % alphabet.size()];
    }
    return w;
  };
  for (int k = 0; k < 60; ++k) ed_.CreateSpamDictionary(randomWord(1 + rng() % 25));
  for (const char* w : {"pharmacy", "replica", "mortgage", "unsubscribeeeeeeeeeeeeeee",
                        "aaaaaaaaaaaaaaaaaaaa", "ab"}) {
    ed_.CreateSpamDictionary(w);
  }
  const auto& dict = ed_.getDictionary();
  int close = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string token = round % 10 == 0 ? randomWord(rng() % 26) : dict[rng() % dict.size()];
    const int edits = static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = token.empty() ? 0 : rng() % (token.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          token.insert(at, 1, c);
          break;
        case 1:
          if (at < token.size()) token.erase(at, 1);
          break;
        default:
          if (at < token.size()) token[at] = c;
          break;
      }
    }
    const bool lite = rng() % 4 != 0;
    const ReferenceResult want = ReferenceDistanceLookup(ed_, token, lite);
    ReferenceResult got;
    got.found = ed_.lookup(token, got.word, got.cleaned, got.deep, got.index, lite, true);
    ASSERT_EQ(got, want) << "token \"" << token << "\" lite " << lite << ": got " << got.found
                         << " " << got.word << ", want " << want.found << " " << want.word;
    if (want.found && !ReferenceLookup(ed_, token, lite).found) ++close;
  }
  // Many tokens must be found by their distance alone, not only missed.
  EXPECT_GT(close, 300);
}

// Pairs at the edge of the limit: one edit in six bytes (1/6), seven (1/7)
// and three in twenty (3/20) are within it; one in five (1/5), two in
// eleven (2/11), three in seventeen (3/17) and four in twenty are not; only
// the first 20 bytes count.
TEST(OLEditDistance, DistanceStageAtTheLimit) {
  const struct {
    const char* word;
    const char* token;
    bool found;
  } cases[] = {
      {"viagra", "viagrx", true},     {"viagra", "viagr", true},
      {"viagra", "xviagra", true},    {"viagras", "viagrxs", true},
      {"money", "monex", false},      {"money", "mone", false},
      {"pharmacies", "pharmxcixs", false},
      {"pharmacists", "pharmacixts", true},
      {"pharmacists", "phxrmacixts", false},
      {"abcdefghijklmnopq", "abcdefghijklmnxyz", false},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqrstuvwxyz", true},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqrsx", true},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqxyz", true},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopwxyz", false},
      {"abcdefghijklmnopqrst", "tsrqponmlkjihgfedcba", false},
      {"v1agras", "v1@gr@s", true},
  };
  for (const auto& c : cases) {
    OLEditDistance ed;
    ed.CreateSpamDictionary("unrelated");
    ed.CreateSpamDictionary(c.word);
    std::string word, cleaned, deep;
    int index = 0;
    const bool found = ed.lookup(c.token, word, cleaned, deep, index, true, true);
    // The reference distance agrees with the table.
    EXPECT_EQ(OLEditDistance::NEDistance(c.word, deep) < OLEditDistance::kLookupDistance, c.found)
        << c.word << " / " << c.token << " (deep form " << deep << ")";
    EXPECT_EQ(found, c.found) << c.word << " / " << c.token;
    if (found) {
      EXPECT_EQ(word, c.word);
    }
  }
}

TEST_F(LookupTest, ContainsSpammyAndSettings) {
  EXPECT_DOUBLE_EQ(ed_.getThreshold(), 0.333334);
  EXPECT_TRUE(ed_.containsSpammy(std::vector<std::string>{"cash", "vlagra"}, "viagra"));
  EXPECT_FALSE(ed_.containsSpammy(std::vector<std::string>{}, "viagra"));
  EXPECT_TRUE(ed_.containsSpammy("buy vlagrq now", std::vector<std::string>{"viagra"}));  // 1/3 <= threshold
  EXPECT_FALSE(ed_.containsSpammy("buy nothing now", std::vector<std::string>{"viagra"}));
  EXPECT_TRUE(ed_.containsSpammy("c i a l i s", "cialis"));
  ed_.setThreshold(0.1);
  EXPECT_FALSE(ed_.containsSpammy("buy vlagrq now", std::vector<std::string>{"viagra"}));
  ed_.setPenaltyThreshold(7);
  EXPECT_EQ(ed_.getPenaltyThreshold(), 7);
  EXPECT_EQ(ed_.getDictionary().size(), 4u);
  ed_.clearDictionary();
  EXPECT_FALSE(Lookup("viagra").found);
}

}  // namespace
}  // namespace Orlinde
