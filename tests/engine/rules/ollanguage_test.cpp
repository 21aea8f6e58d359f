// Language identification: the n-gram profile, the model file format with
// its malformed lines, the answer ratio, and models built by
// tests/tools/gen_language_models.py from Debian word lists and manual pages
// classifying paragraphs of other pages.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "data/olgzbf.h"
#include "rules/ollanguage.h"

namespace Orlinde {
namespace {

using orlinde_test::PeerScript;
using orlinde_test::ReadFile;
using orlinde_test::RunPythonScript;
using orlinde_test::TempDir;

TEST(LanguageProfileTest, FramedWordGrams) {
  OLLanguage lang;
  OLLanguage::Profile profile;
  lang.create_lm("the", profile);
  std::map<std::string, int> counts(profile.begin(), profile.end());
  const std::string nul(1, '\0');
  // NUL t h e NUL: five 1-grams (NUL twice), four 2-grams, three 3-grams,
  // two 4-grams and the whole framed word.
  EXPECT_EQ(counts.size(), 14u);
  EXPECT_EQ(counts[nul], 2);
  EXPECT_EQ(counts[nul + "the" + nul], 1);
  EXPECT_EQ(counts["he" + nul], 1);
  EXPECT_EQ(profile.front().first, nul) << "the largest count first";
  // Equal counts: the byte-wise larger n-gram first.
  for (size_t i = 1; i < profile.size(); ++i) {
    if (profile[i - 1].second == profile[i].second) {
      EXPECT_GT(profile[i - 1].first, profile[i].first);
    }
  }
  OLLanguage::Profile digits;
  lang.create_lm("12 34\t\n", digits);
  EXPECT_TRUE(digits.empty());
  OLLanguage::Profile longText;
  lang.create_lm(std::string(2000, 'x') + " abcdefghijklmnopqrstuvwxyz", longText);
  EXPECT_LE(longText.size(), 400u);
}

TEST(LanguageModelTest, FileFormatAndAnswers) {
  OLLanguage lang;
  const std::string nul(1, '\0');
  // Two models; a malformed one (an n-gram too long) and n-gram lines after
  // the last name line are dropped; a name seen again replaces the model.
  const std::string text = "a\nb\n0 first\n" + std::string(100, 'z') + "\nq\n0 broken\n" +
                           "c\nd\n0 second.utf8\nx\n0 first\ntrailing\n";
  EXPECT_EQ(lang.loadModels(text), 1);
  ASSERT_EQ(lang.models.size(), 2u);
  EXPECT_EQ(lang.models["first"].size(), 1u) << "replaced by the later model";
  EXPECT_EQ(lang.models["first"]["x"], 1);
  EXPECT_EQ(lang.models["second.utf8"]["d"], 2);

  // Distances: a text whose profile only holds n-grams missing from both
  // models is 400 per n-gram from each: both answered, name order kept.
  std::vector<std::string> answers;
  lang.classify("m", answers);
  EXPECT_EQ(answers, (std::vector<std::string>{"first", "second.utf8"}));
  answers.clear();
  lang.classify("0123 456", answers);
  EXPECT_TRUE(answers.empty()) << "digits only: no language";
  std::string name;
  lang.models.erase("first");
  EXPECT_TRUE(lang.findLanguage("c d", name));
  EXPECT_EQ(name, "second") << "cut before the full stop";
  OLLanguage empty;
  EXPECT_FALSE(empty.findLanguage("hello", name));
}

TEST(LanguageModelTest, RatioDecidesWhoIsAnswered) {
  // Models built so that a one-word text is at known distances: the text's
  // profile has 15 n-grams; each model ranks them with a fixed offset.
  OLLanguage lang;
  OLLanguage::Profile profile;
  lang.create_lm("hello", profile);
  const auto model = [&](int shift) {
    std::map<std::string, int> ranks;
    for (size_t k = 0; k < profile.size(); ++k) ranks[profile[k].first] = static_cast<int>(k) + shift;
    return ranks;
  };
  const long long n = static_cast<long long>(profile.size());
  lang.models["english"] = model(100);  // distance 100 n
  lang.models["german"] = model(104);   // 104 n < 105 n: answered
  lang.models["french"] = model(105);   // 105 n: not below the ratio
  std::vector<std::string> answers;
  lang.classify("hello", answers);
  EXPECT_EQ(answers, (std::vector<std::string>{"english", "german"})) << "n = " << n;
}

TEST(LanguageModelTest, InitializeReadsTheNewestGzipFile) {
  TempDir dir("orlinde_lang");
  ASSERT_TRUE(OLgzbf::fromString("ab\n0 older\n", dir.file("ol14.bin.full.2026-01-01_00:00:00")));
  ASSERT_TRUE(OLgzbf::fromString("cd\n0 newer\n", dir.file("ol14.bin.full.2026-02-01_00:00:00")));
  OLLanguage lang;
  EXPECT_TRUE(lang.initialize(dir.path()));
  EXPECT_EQ(lang.models.count("newer"), 1u);
  EXPECT_EQ(lang.models.count("older"), 0u);
  OLLanguage none;
  EXPECT_FALSE(none.initialize(dir.file("missing")));
  EXPECT_TRUE(none.models.empty());
}

// Models from word lists and manual pages; paragraphs of other pages must
// be told apart. Manual-page paragraphs carry option names and commands in
// English, so the bar is a clear majority per language, not perfection.
TEST(LanguageModelTest, ClassifiesParagraphsOfTranslatedManualPages) {
  TempDir dir("orlinde_langpeer");
  const auto r = RunPythonScript(PeerScript("gen_language_models.py"), {dir.path()});
  if (r.status == 3) GTEST_SKIP() << "word lists or manual pages missing (scripts/setup)";
  ASSERT_EQ(r.status, 0);
  OLLanguage lang;
  ASSERT_TRUE(lang.initialize(dir.path()));
  ASSERT_EQ(lang.models.size(), 3u);
  std::map<std::string, int> right, total;
  std::istringstream lines(ReadFile(dir.file("paragraphs.tsv")));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string want = line.substr(0, tab);
    if (total[want] >= 150) continue;
    std::string got;
    ASSERT_TRUE(lang.findLanguage(line.substr(tab + 1), got));
    ++total[want];
    right[want] += got == want;
  }
  for (const auto& [name, n] : total) {
    ASSERT_GE(n, 50) << name;
    EXPECT_GE(right[name] * 100, n * 85) << name << ": " << right[name] << " of " << n;
  }
}

}  // namespace
}  // namespace Orlinde
