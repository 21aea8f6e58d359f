// Bayesian rule and word arithmetic: word and combo probabilities against a
// scipy model (scipy.stats.chi2.sf for the chi-square tails), the edge cases
// of the word and rule loops, and the rule probabilities with band weights.
#include "reputation/olbayes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"
#include "rules/olrulevector.h"

namespace Orlinde {
namespace {

// Word history held in a map, so a test sets the counts the engine reads. For a word without an
// entry, wordCounters returns false and leaves h and s as they were.
class FakeWords : public OLBayesWordCounts {
 public:
  void lockShared() const override { ++locks; }
  void unlockShared() const override { --locks; }
  int getOverallDefaultMultiplier() const override { return multiplier; }
  // The minimum grows with the multiplier: with multiplier 4, a minimum of 100 needs a ham total
  // and a spam total of 400.
  bool hasEnoughTraining(int minimum) const override {
    return ham >= minimum * multiplier && spam >= minimum * multiplier;
  }
  double hamTotal() const override { return ham; }
  double spamTotal() const override { return spam; }
  bool wordCounters(const std::string& w, double& h, double& s) const override {
    const auto it = counts.find(w);
    if (it == counts.end()) return false;
    h = it->second.first;
    s = it->second.second;
    return true;
  }
  // Mutable because the lock calls are const. A value other than 0 after an engine call means that
  // lockShared and unlockShared were not paired.
  mutable int locks = 0;
  int multiplier = 1;
  double ham = 0;
  double spam = 0;
  std::map<std::string, std::pair<double, double>> counts;
};

class FakeRules : public OLBayesRuleCounts {
 public:
  void lockShared() const override { ++locks; }
  void unlockShared() const override { --locks; }
  int getOverallDefaultMultiplier() const override { return multiplier; }
  bool hasEnoughTraining(int) const override { return true; }
  // Copies kCounters values without a bounds check, so a row must hold at least that many. The
  // order is three ham bands, three spam bands, spam total, ham total.
  bool ruleCounters(int32_t id, double (&c)[kCounters]) const override {
    const auto it = rows.find(id);
    if (it == rows.end()) return false;
    for (int i = 0; i < kCounters; ++i) c[i] = it->second[i];
    return true;
  }
  mutable int locks = 0;
  int multiplier = 1;
  std::map<int32_t, std::vector<double>> rows;
};


TEST(OLBayesTest, WordAndComboProbabilitiesMatchScipy) {
  OLLog log;
  // The fixed seed and plain modulo, in place of the library's distributions, give the same cases
  // with any standard library.
  std::mt19937 rng(20261217);
  std::ostringstream in;
  std::vector<double> got;
  for (int round = 0; round < 40; ++round) {
    FakeWords words;
    words.multiplier = 1 + static_cast<int>(rng() % 4);
    words.ham = 500 + rng() % 5000;
    words.spam = 500 + rng() % 5000;
    std::set<std::string> message;
    std::set<std::string> excluded;
    in << words.multiplier << ' ' << words.ham << ' ' << words.spam << '\n';
    const int n = static_cast<int>(rng() % 60);
    for (int w = 0; w < n; ++w) {
      const std::string word = "w" + std::to_string(w);
      // Counts stay below 400 and totals start at 500, so no word has a count above its total.
      const double h = rng() % 400;
      const double s = rng() % 400;
      words.counts[word] = {h, s};
      message.insert(word);
      const bool ex = rng() % 5 == 0;
      if (ex) excluded.insert(word);
      in << word << ' ' << h << ' ' << s << ' ' << (ex ? 1 : 0) << '\n';
    }
    // Combo method 4: the same words plus the probabilities of hit rules.
    const bool combo = round % 2 == 1;
    OLRuleVector rules(log);
    std::map<int, int> hits;
    if (combo) {
      in << "rules";
      for (int r = 0; r < 6; ++r) {
        const std::string line = std::to_string(100 + r) + "\tbody\tx" + std::to_string(r) +
                                 "\ti\t1\t1";
        rules.replaceRule(line.c_str(), 0, 8000002, 100);
        const double p = 0.05 + 0.15 * r;  // 0.05 .. 0.80
        rules.rules.back()->probability = p;
        // Rules 100 and 103 are left out of the hits and of the peer's input, so their 0.05 and
        // 0.50 must not move the result, while 0.20, 0.35, 0.65 and 0.80 go to both sides.
        if (r % 3 != 0) {
          hits[100 + r] = 1;
          in << ' ' << p;
        }
      }
      in << '\n';
    }
    in << "end\n";
    // -1 is no probability, so a call that returns true without writing p fails the comparison
    // with the peer.
    double p = -1;
    if (combo) {
      ASSERT_TRUE(OLBayes::computeComboMethod4(message, excluded, &words, rules, hits, p, log));
    } else {
      ASSERT_TRUE(OLBayes::computeWordProbability(message, excluded, &words, "Local", true, p,
                                                  log));
    }
    EXPECT_EQ(words.locks, 0);
    got.push_back(p);
  }
  const auto peer = orlinde_test::RunPythonScript(
      orlinde_test::PeerScript("bayes_model_peer.py"), {}, in.str());
  ASSERT_EQ(peer.status, 0) << peer.out;
  const auto want = orlinde_test::SplitLines(peer.out);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The engine's chi-square tail is a truncated series, good to 1e-4.
    EXPECT_NEAR(got[i], std::stod(want[i]), 2e-4) << "case " << i;
  }
}

class OLBayesEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    words.ham = 100;
    words.spam = 100;
    // With equal totals a word's spam share is s / (h + s): 90 / 92 is about 0.98 for spammy and 2
    // / 92 about 0.02 for hammy.
    words.counts = {{"neutral55", {45, 55}},   // 0.55: skipped
                    {"neutral45", {55, 45}},   // 0.45: skipped
                    {"spammy", {2, 90}},       // well above 0.6
                    {"hammy", {90, 2}}};
  }
  double wordProb(const std::set<std::string>& message, const std::set<std::string>& excluded) {
    double p = -1;
    EXPECT_TRUE(OLBayes::computeWordProbability(message, excluded, &words, "Local", true, p, log));
    return p;
  }
  OLLog log;
  FakeWords words;
};

TEST_F(OLBayesEdgeTest, WordLoopSkipsNeutralAndExcludedSpammyWords) {
  EXPECT_EQ(wordProb({}, {}), 0.5);
  EXPECT_EQ(wordProb({"neutral55", "neutral45", "unknown"}, {}), 0.5);
  const double spammy = wordProb({"spammy"}, {});
  EXPECT_GT(spammy, 0.9);
  // With its one word excluded the message has no evidence left, so the result is exactly the 0.5
  // of an empty message.
  EXPECT_EQ(wordProb({"spammy"}, {"spammy"}), 0.5);
  // A hammy word in the excluded set still counts.
  EXPECT_EQ(wordProb({"hammy"}, {"hammy"}), wordProb({"hammy"}, {}));
  EXPECT_LT(wordProb({"hammy"}, {"hammy"}), 0.1);
}

// Without a history both functions return false, but computeWordProbability keeps the caller's
// value while computeComboMethod4 overwrites it with 0.5.
TEST_F(OLBayesEdgeTest, MissingHistoryLeavesProbability) {
  double p = 0.77;
  EXPECT_FALSE(OLBayes::computeWordProbability({"spammy"}, {}, nullptr, "Global", true, p, log));
  EXPECT_EQ(p, 0.77);
  OLRuleVector rules(log);
  std::map<int, int> hits;
  EXPECT_FALSE(OLBayes::computeComboMethod4({"spammy"}, {}, nullptr, rules, hits, p, log));
  EXPECT_EQ(p, 0.5);
}

TEST_F(OLBayesEdgeTest, ComboCountsARuleExactlyTheBandAway) {
  OLRuleVector rules(log);
  rules.replaceRule("7\tbody\tx\ti\t1\t1", 0, 8000002, 100);
  rules.replaceRule("8\tbody\ty\ti\t1\t1", 0, 8000002, 100);
  rules.rules[0]->probability = 0.9;
  // Rule 7 has an entry with count 0: being a key of hits does not make a rule a hit, its count
  // does.
  std::map<int, int> hits = {{7, 0}};
  double p = -1;
  ASSERT_TRUE(OLBayes::computeComboMethod4({}, {}, &words, rules, hits, p, log));
  EXPECT_EQ(p, 0.5);  // no hit rule, no word
  EXPECT_EQ(hits.count(8), 1u);  // looked up, added with count 0
  hits[7] = 1;
  ASSERT_TRUE(OLBayes::computeComboMethod4({}, {}, &words, rules, hits, p, log));
  EXPECT_GT(p, 0.5);
}

TEST(OLBayesRulesTest, RuleProbabilitiesFromBandCounts) {
  OLLog log;
  OLRuleVector rules(log);
  // Rule 1 gets real counts, rule 2 a row of zeros and rule 3 no row. A row of zeros is still
  // computed; a missing row leaves the probability alone.
  for (int id : {1, 2, 3}) {
    const std::string line = std::to_string(id) + "\tbody\tw" + std::to_string(id) + "\ti\t1\t1";
    rules.replaceRule(line.c_str(), 0, 8000002, 100);
  }
  FakeRules history;
  history.multiplier = 2;
  // ham bands 10 20 30, spam bands 40 50 60, spam total 1000, ham total 800
  history.rows[1] = {10, 20, 30, 40, 50, 60, 1000, 800};
  history.rows[2] = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(OLBayes::getBayesianWeightings(rules, nullptr, {}, log), 0);

  // The weights w1, w2 and w3 come from knobs 7, 8 and 9, and a missing knob counts as 1. They run
  // from the low band up for ham and from the high band down for spam, so in the second case ham
  // is (30 + 20 + 30) / 2 = 40 and spam is (40 + 50 + 180) / 2 = 135.
  struct Case {
    std::vector<std::string> knobs;
    int32_t ham;
    int32_t spam;
  };
  const Case cases[] = {
      // all weights 1: (10+20+30)/2 = 30, (40+50+60)/2 = 75
      {{}, 30, 75},
      // eight elements: w1 = element 7 = 3 (ham low band, spam high band)
      {{"0", "0", "0", "0", "0", "0", "0", "3"}, 40, 135},
      // w1 2, w2 0.5, w3 0: trunc(20 + 10 + 0) / 2 = 15; trunc(0 + 25 + 120) / 2 = 72.5 -> 73
      {{"0", "0", "0", "0", "0", "0", "0", "2", "0.5", "0"}, 15, 73},
  };
  // The same rules are weighted again for each case, so a run must replace the hit counts and not
  // add to them.
  for (const Case& c : cases) {
    EXPECT_EQ(OLBayes::getBayesianWeightings(rules, &history, c.knobs, log), 1);
    EXPECT_EQ(history.locks, 0);
    const OLRule* r = rules.rulesById.at(1);
    EXPECT_EQ(r->hitsFirst, c.ham) << "knobs " << c.knobs.size();
    EXPECT_EQ(r->hitsSecond, c.spam) << "knobs " << c.knobs.size();
    // The multiplier divides the totals too: 800 / 2 = 400 ham and 1000 / 2 = 500 spam. fisherProb
    // takes ham first although the row stores the spam total first.
    EXPECT_DOUBLE_EQ(r->probability, OLUtils::fisherProb(c.ham, c.spam, 400, 500));
  }
  EXPECT_DOUBLE_EQ(rules.rulesById.at(2)->probability, OLUtils::fisherProb(0, 0, 0, 0));
  EXPECT_EQ(rules.rulesById.at(3)->probability, 0.5);  // no row: unchanged
}

TEST(OLBayesRulesTest, ZeroMultiplierDoesNotDivideByZero) {
  OLLog log;
  OLRuleVector rules(log);
  rules.replaceRule("1\tbody\tw\ti\t1\t1", 0, 8000002, 100);
  FakeRules history;
  history.multiplier = 0;
  // 1e12 does not fit a 32-bit int and must not come out negative. The spam count of 5 comes back
  // as 5, so a multiplier of 0 acts as 1.
  history.rows[1] = {1e12, 0, 0, 0, 0, 5, 10, 10};
  EXPECT_EQ(OLBayes::getBayesianWeightings(rules, &history, {}, log), 1);
  EXPECT_EQ(rules.rulesById.at(1)->hitsSecond, 5);
  EXPECT_GE(rules.rulesById.at(1)->hitsFirst, 0);
}

}  // namespace
}  // namespace Orlinde
