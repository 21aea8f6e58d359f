#include "rules/olrulemultiscreen.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ollog.h"
#include "rules/olrule.h"
#include "rules_test_util.h"

namespace Orlinde {
namespace {

using orlinde_test::RuleLine;
using Texts = std::vector<std::pair<const char*, size_t>>;

constexpr int32_t kProduct = 17;
constexpr int32_t kSdk = 8000002;

// A rule vector of body rules (and, where `area` is given, header rules of
// area index 0), one per expression, ids 1001 on.
class RuleSet {
 public:
  RuleSet(const std::vector<std::string>& bodies, const std::vector<std::string>& headers = {}) {
    int id = 1001;
    for (const std::string& p : bodies) Add(id++, "body", p, -1);
    for (const std::string& p : headers) Add(id++, "subject", p, 0);
  }
  // Rules in the given order: (area index, expression), -1 for a body rule.
  struct InOrder {};
  RuleSet(InOrder, const std::vector<std::pair<int32_t, std::string>>& rules) {
    int id = 1001;
    for (const auto& [area, p] : rules) Add(id++, area < 0 ? "body" : "subject", p, area);
  }
  const std::vector<OLRule*>& rules() const { return view_; }
  const OLRule& rule(size_t i) const { return *view_[i]; }

 private:
  void Add(int id, const char* area, const std::string& pattern, int32_t areaIndex) {
    owned_.push_back(std::make_unique<OLRule>(
        RuleLine({std::to_string(id), area, pattern, "i", "1", "1.0"}), kProduct, kSdk, log_,
        1500));
    owned_.back()->areaIndex = areaIndex;
    view_.push_back(owned_.back().get());
  }
  OLLog log_;
  std::vector<std::unique_ptr<OLRule>> owned_;
  std::vector<OLRule*> view_;
};

// Views of `texts`, which must outlive them.
Texts Of(const std::vector<std::string>& texts) {
  Texts out;
  for (const std::string& t : texts) out.emplace_back(t.data(), t.size());
  return out;
}

TEST(OLRuleMultiScreen, BodyDatabasesEndWhereTheSecondPassBegins) {
  if (!OLRuleMultiScreen::supported()) GTEST_SKIP() << "built without Hyperscan";
  const RuleSet set({"lottery winner", "cheap pills", "urgent transfer", "act fast now",
                     "free bonus", "claim reward"});
  OLLog log;
  OLRuleMultiScreen screen(log);
  // Split after rule 2: rules 0-1 form the first pass's database, 2-5 the
  // second's.
  screen.build(set.rules(), 0, 2);
  ASSERT_EQ(screen.judgedCount(), 6u);
  EXPECT_EQ(screen.databaseCount(), 2u);
  screen.build(set.rules(), 0, 0);
  EXPECT_EQ(screen.databaseCount(), 1u) << "no split: one database";
  screen.build(set.rules(), 0, 6);
  EXPECT_EQ(screen.databaseCount(), 1u) << "split past the end: one database";

  screen.build(set.rules(), 0, 2);
  const std::vector<std::string> body = {"you are the lottery winner: claim reward"};
  const Texts texts = Of(body);
  OLRuleMultiScreen::Candidates c;
  // Asking about a first-pass rule scans only its database: the second
  // pass's rules are not judged by that scan.
  EXPECT_TRUE(screen.reports(0, texts.data(), texts.size(), c));
  EXPECT_TRUE(screen.scannedFor(c, 1));
  EXPECT_FALSE(screen.scannedFor(c, 5));
  EXPECT_FALSE(screen.reports(1, texts.data(), texts.size(), c));
  // The second pass's database is scanned at its first rule asked about.
  EXPECT_TRUE(screen.reports(5, texts.data(), texts.size(), c));
  EXPECT_TRUE(screen.scannedFor(c, 2));
  EXPECT_FALSE(screen.reports(2, texts.data(), texts.size(), c));
  EXPECT_FALSE(screen.reports(4, texts.data(), texts.size(), c));
}

// Whatever order rules are asked in, and however the databases are cut, a
// rule whose expression matches one of the texts is reported, and the
// per-database answers equal those of one scan with every database.
TEST(OLRuleMultiScreen, LazyAnswersEqualAFullScanAndNeverMissAMatch) {
  if (!OLRuleMultiScreen::supported()) GTEST_SKIP() << "built without Hyperscan";
  const RuleSet set(
      {"lottery\\s+winner", "(?<!un)subscribe", "\\bdeal\\b", "c[a@4]sh.{0,10}now",
       "^offer$", "pills?", "(\\w+) \\1 again", "transfer \\$\\d+", "zzqx", "meeting agenda"},
      {"^re: free", "urgent"});
  const std::vector<std::vector<std::string>> messages = {
      {"the lottery   winner gets c4sh fast now", "please subscribe"},
      {"unsubscribe here", "a dealer", ""},
      {"hello hello again", "transfer $500 today", "offer"},
      {"nothing to see"},
  };
  OLLog log;
  OLRuleMultiScreen screen(log);
  // Kept from message to message and reset before each: it must answer as
  // fresh candidates do, a mark of an earlier message left behind would
  // report a rule that cannot match.
  OLRuleMultiScreen::Candidates reused;
  for (const size_t split : {size_t{0}, size_t{3}, size_t{7}}) {
    screen.build(set.rules(), 1, split);
    ASSERT_GT(screen.judgedCount(), 8u);
    for (const auto& texts : messages) {
      SCOPED_TRACE("split " + std::to_string(split) + ", first text: " + texts.front());
      const Texts t = Of(texts);
      const Texts subject(t.begin(), t.begin() + 1);
      OLRuleMultiScreen::Candidates full;
      ASSERT_TRUE(screen.scanBody(t.data(), t.size(), full));
      ASSERT_TRUE(screen.scanArea(0, subject.data(), subject.size(), full));
      OLRuleMultiScreen::Candidates lazy;
      reused.reset();
      // Last rule first, so a later database is scanned before an earlier.
      for (size_t k = set.rules().size(); k-- > 0;) {
        if (!screen.judged(k)) continue;
        const OLRule& rule = set.rule(k);
        const bool header = rule.type == OLRule::kTypeHeader;
        const Texts& own = header ? subject : t;
        const bool answer = screen.reports(k, own.data(), own.size(), lazy);
        EXPECT_EQ(answer, OLRuleMultiScreen::reported(full, k)) << rule.pattern;
        EXPECT_EQ(screen.reports(k, own.data(), own.size(), reused), answer)
            << rule.pattern << " (reset candidates)";
        bool matches = false;
        for (const auto& [data, size] : own) {
          matches = matches || rule.expressionMatches(data, static_cast<int>(size));
        }
        if (matches) {
          EXPECT_TRUE(answer) << rule.pattern << " matches but was not reported";
        }
      }
    }
  }
}

// The settled words a walk tests 64 rules at a time with answer for every
// rule index what settledOut() answers, however many databases were
// scanned, across word ends, the pass split and candidates kept from
// message to message.
TEST(OLRuleMultiScreen, SettledWordsEqualSettledOutForEveryRule) {
  if (!OLRuleMultiScreen::supported()) GTEST_SKIP() << "built without Hyperscan";
  // 200 rules: body rules, rules of two header areas and rules no
  // database holds (a repeated-character body rule, a header rule of an
  // unknown area) interleaved, so each word holds several databases.
  std::vector<std::pair<int32_t, std::string>> rules;
  for (int i = 0; i < 200; ++i) {
    const std::string word = "w" + std::to_string(i) + "x";
    if (i % 37 == 5) {
      rules.emplace_back(-1, "(.)\\1{4}");
    } else if (i % 41 == 7) {
      rules.emplace_back(5, word);
    } else {
      rules.emplace_back(i % 3 == 0 ? -1 : i % 3 - 1, word);
    }
  }
  const RuleSet set(RuleSet::InOrder{}, rules);
  ASSERT_EQ(set.rule(5).repeatRun, 5);
  const std::vector<std::string> messages = {"w0x w3x w64x w127x w128x w199x", "w66x w67x w1x",
                                             "nothing here"};
  OLLog log;
  OLRuleMultiScreen screen(log);
  screen.build(set.rules(), 2, 100);
  ASSERT_GT(screen.databaseCount(), 3u);
  OLRuleMultiScreen::Candidates c;
  for (const std::string& text : messages) {
    // Each message asks about a different share of the rules, so some
    // databases stay unscanned.
    for (const size_t stride : {size_t{1}, size_t{7}, size_t{50}}) {
      SCOPED_TRACE(text + ", asking every " + std::to_string(stride) + "th rule");
      c.reset();
      const Texts t = Of({text});
      for (size_t k = 0; k < set.rules().size(); k += stride) {
        if (screen.judged(k)) screen.reports(k, t.data(), t.size(), c);
      }
      OLRuleMultiScreen::Settled settled;
      settled.refresh(screen, c);
      size_t settledCount = 0;
      for (size_t k = 0; k < set.rules().size(); ++k) {
        const bool bit = (settled.word(k / 64) >> (k % 64) & 1) != 0;
        EXPECT_EQ(bit, screen.settledOut(c, k)) << "rule " << k;
        EXPECT_EQ(bit, settled.out(k)) << "rule " << k;
        settledCount += bit ? 1 : 0;
      }
      EXPECT_EQ(settled.word(set.rules().size() / 64 + 1), 0u) << "past the last rule";
      if (stride == 1) {
        EXPECT_GT(settledCount, 150u);
      }
    }
  }
}

// Candidates belong to the build that found them: after a rebuild over
// other rules, the old marks (same indexes, other expressions) must not
// answer for the new databases.
TEST(OLRuleMultiScreen, CandidatesOfAnEarlierBuildAreNotReused) {
  if (!OLRuleMultiScreen::supported()) GTEST_SKIP() << "built without Hyperscan";
  const RuleSet first({"alpha words", "beta words"});
  const RuleSet second({"gamma words", "delta words"});
  OLLog log;
  OLRuleMultiScreen screen(log);
  screen.build(first.rules(), 0, 0);
  const std::vector<std::string> body = {"some gamma words here"};
  const Texts t = Of(body);
  OLRuleMultiScreen::Candidates c;
  EXPECT_FALSE(screen.reports(0, t.data(), t.size(), c));
  EXPECT_TRUE(screen.scannedFor(c, 0));

  screen.build(second.rules(), 0, 0);
  EXPECT_FALSE(screen.scannedFor(c, 0));
  EXPECT_TRUE(screen.reports(0, t.data(), t.size(), c)) << "gamma must be found anew";
  EXPECT_FALSE(screen.reports(1, t.data(), t.size(), c));

  // A cleared screen judges nothing and reports every rule.
  screen.clear();
  EXPECT_FALSE(screen.judged(0));
  EXPECT_TRUE(screen.reports(1, t.data(), t.size(), c));
}

// A screen built from the same expressions as a live one (a reload of an
// unchanged rule set) takes that screen's databases; they serve it after
// the first screen is gone, and a screen of changed expressions answers
// for its own.
TEST(OLRuleMultiScreen, ScreensOfTheSameExpressionsShareDatabasesThatOutliveEither) {
  if (!OLRuleMultiScreen::supported()) GTEST_SKIP() << "built without Hyperscan";
  const RuleSet set({"lottery winner", "cheap pills", "urgent transfer"}, {"free money"});
  const RuleSet changed({"lottery winner", "cheap tablets", "urgent transfer"}, {"free money"});
  OLLog log;
  auto first = std::make_unique<OLRuleMultiScreen>(log);
  first->build(set.rules(), 1, 0);
  OLRuleMultiScreen same(log);
  same.build(set.rules(), 1, 0);
  OLRuleMultiScreen other(log);
  other.build(changed.rules(), 1, 0);
  const size_t databases = first->databaseCount();
  first.reset();

  const std::vector<std::string> body = {"cheap pills for the urgent transfer"};
  const std::vector<std::string> subject = {"free money now"};
  const Texts b = Of(body);
  const Texts s = Of(subject);
  struct Case {
    const OLRuleMultiScreen* screen;
    std::vector<bool> bodyReports;  // rules 0 to 2
  };
  for (const Case& k : {Case{&same, {false, true, true}}, Case{&other, {false, false, true}}}) {
    EXPECT_EQ(k.screen->databaseCount(), databases);
    EXPECT_EQ(k.screen->judgedCount(), 4u);
    OLRuleMultiScreen::Candidates c;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(k.screen->reports(i, b.data(), b.size(), c), k.bodyReports[i]) << i;
    }
    OLRuleMultiScreen::Candidates h;
    EXPECT_TRUE(k.screen->reports(3, s.data(), s.size(), h));
  }
}

}  // namespace
}  // namespace Orlinde
