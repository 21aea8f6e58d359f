// Score arithmetic of the message: weight to score and the final mix of the
// rule score with the statistical probabilities, both against Python's
// fractions; score offsets, the score-history adjustment and automatic
// training through a recording learned-store view; and which word history
// feeds which word-Bayes probability.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "reputation/olbayes.h"
#include "scoring/olscoringengine.h"
#include "engine/scoring/message_fixture.h"
#include "engine/scoring/rule_borrow.h"

namespace Orlinde {
namespace {

using orlinde_test::ApplyOptions;
using orlinde_test::BorrowRules;
using orlinde_test::CurrentRule;

// A word history held in a plain map. With both totals at 1000, a counter reads as a share in
// thousandths: {10, 400} means 1% of ham and 40% of spam. The locks do nothing, as these tests use
// it from one thread.
class ReadyWords : public OLBayesWordCounts {
 public:
  void lockShared() const override {}
  void unlockShared() const override {}
  int getOverallDefaultMultiplier() const override { return 1; }
  // Training is reported as sufficient for any argument, so whether a history takes part depends
  // on its being attached to the engine and on the options, not on its contents.
  bool hasEnoughTraining(int) const override { return true; }
  double hamTotal() const override { return 1000; }
  double spamTotal() const override { return 1000; }
  // An unknown word returns false and leaves ham and spam as the caller set them.
  bool wordCounters(const std::string& w, double& ham, double& spam) const override {
    const auto it = counts.find(w);
    if (it == counts.end()) return false;
    ham = it->second.first;
    spam = it->second.second;
    return true;
  }
  std::map<std::string, std::pair<double, double>> counts;
};

// A rule history that is ready but has no counters for any rule. The rule's own probability field
// then decides, which lets the tests set the Robinson input directly through CurrentRule.
class ReadyRules : public OLBayesRuleCounts {
 public:
  void lockShared() const override {}
  void unlockShared() const override {}
  int getOverallDefaultMultiplier() const override { return 1; }
  bool hasEnoughTraining(int) const override { return true; }
  bool ruleCounters(int32_t, double (&)[kCounters]) const override { return false; }
};

// Records what scoring asks of the learned stores and answers from tables.
struct RecordingLearning {
  // Notes the pair before answering, so a test can see both which digests were asked for and how
  // often.
  int messageScoreOffset(const std::string& hash, const std::string& hash2) {
    askedHashes.emplace_back(hash, hash2);
    return messageOffset;
  }
  // The address is recorded even when the table lacks it; such an address answers 0, the same as
  // no offset.
  int addressScoreOffset(const std::string& address) {
    askedAddresses.push_back(address);
    const auto it = addressOffsets.find(address);
    return it == addressOffsets.end() ? 0 : it->second;
  }
  // Code 0 stands for an answer, and only then is adjusted written. With any other code, such as
  // the default 1, the caller's value stays as it was.
  int trackingAdjustedScore(const std::string& address, int, int& adjusted) {
    trackedAddresses.push_back(address);
    if (trackingCode == 0) adjusted = trackedScore;
    return trackingCode;
  }
  int messageOffset = 0;
  std::map<std::string, int> addressOffsets;
  int trackingCode = 1;
  int trackedScore = 0;
  std::vector<std::pair<std::string, std::string>> askedHashes;
  std::vector<std::string> askedAddresses;
  std::vector<std::string> trackedAddresses;
  // The pointers serve to compare identity and are not followed. The flag is the spam argument of
  // the training call.
  std::vector<std::pair<OLMessage*, bool>> trained;
};

// The engine as a message sees it, with the learned stores answered from a
// RecordingLearning under the engine's own option gates; every other call
// goes to the real engine.
class LearningSeam : public OLScoringEngine {
 public:
  // Both arguments are held by reference, so the engine and the recorder must outlive the seam,
  // and the seam must outlive the messages pointed at it.
  LearningSeam(OLScoringEngine& engine, RecordingLearning& learning) : real(engine), learning_(learning) {}
  // There is no option gate here, unlike the two look-ups below: the digest query is recorded even
  // when score offsets are switched off.
  int messageScoreOffset(const std::string& hash, const std::string& hash2) override {
    return learning_.messageScoreOffset(hash, hash2);
  }
  int addressScoreOffset(const std::string& address) override {
    // With the option off the recorder is not asked at all, so its address list stays empty as
    // well as the answer being 0.
    return real.passOptions().use_score_offsets ? learning_.addressScoreOffset(address) : 0;
  }
  // A closed gate or a null pointer returns the error code before anything is recorded and without
  // touching *adjusted. An empty trackedAddresses therefore shows that no query got through.
  int trackingAdjustedScore(const char* address, int score, int* adjusted) override {
    if (!real.passOptions().use_score_history || address == nullptr || adjusted == nullptr) {
      return ORLINDE_RC_INVALID_ARGUMENT;
    }
    return learning_.trackingAdjustedScore(address, score, *adjusted);
  }
  // Nothing is learned: the call is noted and reported as successful, so the real stores stay
  // unchanged between cases.
  int trainMessage(OLMessage& message, bool spam) override {
    learning_.trained.emplace_back(&message, spam);
    return 0;
  }
  OLLog& scoringLog() override { return real.scoringLog(); }
  int scoringState() const override { return real.scoringState(); }
  int messageBegun() override { return real.messageBegun(); }
  void messageEnded() override { real.messageEnded(); }
  int borrowRuleCopy(OLRuleCopies::Snapshot& out) override { return real.borrowRuleCopy(out); }
  int currentRuleCopyIndex() override { return real.currentRuleCopyIndex(); }
  OLThreadSafe& passOptionLock() override { return real.passOptionLock(); }
  // Options come from the real engine, so ApplyOptions on that engine also reaches messages that
  // work through the seam.
  const OLEngineSettings& passOptions() const override { return real.passOptions(); }
  OLEngineSettings optionsCopy() override { return real.optionsCopy(); }
  std::vector<std::string> skipCharsetList() const override { return real.skipCharsetList(); }
  int convertIntOption(int32_t& out, const std::string& name, const std::string& value, int32_t fallback, int32_t min, int32_t max) override { return real.convertIntOption(out, name, value, fallback, min, max); }
  const std::vector<std::string>& homeLanguageCodes() const override { return real.homeLanguageCodes(); }
  int contentActionOf(int kind) const override { return real.contentActionOf(kind); }
  OLIgnoredIp& ignoredIpsOf(int copy) override { return real.ignoredIpsOf(copy); }
  OLBlockApprove& blockApproveList() override { return real.blockApproveList(); }
  OLQelsdk* messageStatistics() override { return real.messageStatistics(); }
  OLRbl* rblFamily() override { return real.rblFamily(); }
  OLRbl* dnsblFamily() override { return real.dnsblFamily(); }
  OLDnsResolver* messageResolver() override { return real.messageResolver(); }
  void recordAssertion(const std::string& name, int trueCount, int falseCount) override { real.recordAssertion(name, trueCount, falseCount); }
  std::string assertionName(int index) const override { return real.assertionName(index); }
  void recordApiCall(const std::string& operation, int result, int count) override { real.recordApiCall(operation, result, count); }
  void recordRulePerformance(const std::map<int, long long>& ruleTimes) override { real.recordRulePerformance(ruleTimes); }
  bool ruleBayesReady() override { return real.ruleBayesReady(); }
  bool wordBayesReady() override { return real.wordBayesReady(); }
  bool wordBayesProbability(const std::set<std::string>& words, const std::set<std::string>& excluded, double& probability, bool global) override { return real.wordBayesProbability(words, excluded, probability, global); }
  bool comboBayesProbability(const std::set<std::string>& words, const std::set<std::string>& excluded, double& probability, const OLRuleVector& rules, std::map<int, int>& ruleHits) override { return real.comboBayesProbability(words, excluded, probability, rules, ruleHits); }
  std::string digestBurstAnswer(const std::string& digest, const std::string& sender) override { return real.digestBurstAnswer(digest, sender); }
  bool isPinkListed(const std::string& url, const std::set<std::string>& names) override { return real.isPinkListed(url, names); }
  void preFilterFindTokens(std::set<int>& found, const std::string& area, const std::string& text) override { real.preFilterFindTokens(found, area, text); }
  void preFilterGetPassRules(std::set<int>& found, const std::vector<OLRule*>& rules, std::set<int>& pass) override { real.preFilterGetPassRules(found, rules, pass); }
  void getLanguageOfMessage(const std::string& text, std::vector<std::string>& languages) override { real.getLanguageOfMessage(text, languages); }
  OLPsdk* patternLoader() override { return real.patternLoader(); }

 private:
  OLScoringEngine& real;
  RecordingLearning& learning_;
};

class ScoreArithmeticTest : public orlinde_test::MessageFixture {
 protected:
  std::string ruleSource() const override {
    return std::string(ORLINDE_TEST_DATA) + "/rules/passes.rules";
  }
  // The histories are locals of the test body and are gone by the time this runs, so the engine
  // must let go of them before the base class shuts it down. The engine is null if SetUp stopped
  // early.
  void TearDown() override {
    if (engine) engine->setLearnedHistories(nullptr, nullptr, nullptr);
    MessageFixture::TearDown();
  }
};

// Needs no engine, since the function is static. Each weight goes through it and through the same
// formula in exact fractions, and the two integers must be equal with no tolerance.
TEST(NoNetScoreTest, MatchesExactArithmetic) {
  // The values sit where rounding or range would show. Weight 3 gives 100 * 9 / 18 = 50, and
  // 2.9999999 must still give 49. At 1e9 the 9 is lost beside 1e18 in a double, which would make
  // 100, while the exact result truncates to 99. The square of DBL_MAX overflows and that of
  // DBL_MIN underflows.
  std::vector<double> weights = {0,    1,     2,     3,         4,      6,      9,    20,
                                 -3,   -9,    0.1,   1e-3,      -1e-9,  2.9999999, 3.0000001,
                                 1e3,  1e6,   1e9,   1e15,      1e150,  -1e300, DBL_MAX,
                                 DBL_MIN, 17.25, -0.75};
  // The fixed seed repeats the same 200 weights on each run, so a failure can be reproduced.
  std::mt19937 rng(4102);
  std::uniform_real_distribution<double> dist(-40.0, 40.0);
  for (int i = 0; i < 200; ++i) weights.push_back(dist(rng));
  std::ostringstream in;
  std::vector<int> got;
  for (double w : weights) {
    char line[64];
    // Hexadecimal floating point carries every bit, so Python starts from exactly the same double
    // and not from a rounded decimal.
    std::snprintf(line, sizeof line, "%a\n", w);
    in << line;
    got.push_back(OLMessage::getNoNetScore(w));
  }
  // Exact rationals of the doubles: s = 100 x^2 / (x^2 + 9), truncated
  // toward zero, with the weight's sign.
  const auto peer = orlinde_test::RunPython(R"PY(
import math, sys
from fractions import Fraction as F
for line in sys.stdin.read().split():
    x = F(float.fromhex(line))
    s = math.trunc(100 * x * x / (x * x + 9))
    print(-s if x < 0 else s)
)PY",
                                            {}, in.str());
  ASSERT_EQ(peer.status, 0);
  const auto want = orlinde_test::SplitLines(peer.out);
  // Every index below is read from want, so fewer lines than weights must stop the test here.
  ASSERT_GE(want.size(), weights.size());
  for (size_t i = 0; i < weights.size(); ++i) {
    EXPECT_EQ(got[i], std::stoi(want[i])) << "weight " << weights[i];
  }
  // Beyond the finite weights: the limits, and nothing for NaN.
  EXPECT_EQ(OLMessage::getNoNetScore(std::numeric_limits<double>::infinity()), 99);
  // The formula approaches 100 without reaching it, so truncation makes 99 the largest score and
  // -99 the smallest, at infinity too.
  EXPECT_EQ(OLMessage::getNoNetScore(-std::numeric_limits<double>::infinity()), -99);
  EXPECT_EQ(OLMessage::getNoNetScore(std::nan("")), 0);
}

// Every combination of the three switches, the two histories, several
// knob lists and two rule scores, checked against a model of the mix in
// Python's fractions on the printed inputs and outputs.
TEST_F(ScoreArithmeticTest, MixMatchesExactArithmetic) {
  ReadyRules ruleHistory;
  ReadyWords wordHistory;
  wordHistory.counts = {{"cheap", {10, 400}}, {"pills", {20, 300}}, {"meeting", {200, 30}}};
  // Up to four factors separated by colons: rule score, Robinson, word, combined. An empty first
  // field counts as 1 and any other empty one as 0, so "1::0.5" weighs the rule score 1 and the
  // word probability 0.5. "1:-1" makes the divisor 0, in which case the rule score is returned
  // unmixed.
  const char* knobLists[] = {"", "1:1", "0:0:1", "2:1:1:1", "1::0.5", "0.5", ":1:2", "1:-1"};
  std::ostringstream in;
  std::vector<int> got;
  for (const char* knobs : knobLists) {
    orlinde_test::RestartEngine(engine, dir.path(),
                                std::string("dbg_bayesian_knobs = ") + knobs + "\n");
    // Set again after each restart, on the rules of the engine that is now running. Both rules are
    // marked as hit in every message below.
    CurrentRule(*engine, 2101)->probability = 0.93;
    CurrentRule(*engine, 2201)->probability = 0.81;
    // The three bits of flags give all settings of the switches. With 8 knob lists, 4 states of
    // the histories and 2 rule scores this makes 8 * 8 * 4 * 2 = 512 lines for the model.
    for (int flags = 0; flags < 8; ++flags) {
      const bool full = flags & 1, rules = flags & 2, words = flags & 4;
      ApplyOptions(*engine, {{{"full_training_weight", full ? "yes" : "no"},
                              {"enable_word_training", words ? "yes" : "no"}},
                             {{"enable_rules", rules ? "yes" : "no"}}});
      for (int histories = 0; histories < 4; ++histories) {
        const bool ruleHist = histories & 1, wordHist = histories & 2;
        // A null pointer means that history is not there. The model gets the same two facts as its
        // fields rh and wh.
        engine->setLearnedHistories(ruleHist ? &ruleHistory : nullptr,
                                    wordHist ? &wordHistory : nullptr, nullptr);
        for (int ruleScore : {37, 80}) {
          auto m = newMessage();
          BorrowRules(*engine, *m);
          m->passState.ruleHits[2101] = 1;
          m->passState.ruleHits[2201] = 1;
          m->scoreMix.bayesWords = {"cheap", "pills", "meeting"};
          m->scoreMix.score = ruleScore;
          // The call takes these by reference and may replace them. Robinson starts away from the
          // neutral 0.5, so the model can tell whether it was reset when no rule history is
          // usable.
          double robinson = 0.123, word = 0.8, combo = 0.5;
          got.push_back(m->getScoringMethodAndScore(robinson, word, combo));
          char line[300];
          // Printed after the call, so the model mixes the probabilities the call left behind. An
          // empty knob list is written as "-", because the model splits on blanks and needs ten
          // fields in each line.
          std::snprintf(line, sizeof line, "%s %d %d %d %d %d %d %a %a %a\n",
                        *knobs ? knobs : "-", full, rules, words, ruleHist, wordHist,
                        ruleScore, robinson, word, combo);
          in << line;
        }
      }
    }
  }
  // The model sums e from full training (1), usable words (2) and rules (4); without a usable rule
  // history 5 becomes 4 and 7 becomes 3. With no factors given, 2 and 3 select the word
  // probability, 5 Robinson, 7 the combined one, and the rest the rule score. With "2:1:1:1",
  // score 80 and probabilities 0.5, 0.8 and 0.5 the result is (160 + 180) / 5 = 68.
  const auto peer = orlinde_test::RunPython(R"PY(
import math, sys
from fractions import Fraction as F
for line in sys.stdin.read().splitlines():
    knobs, full, rules, words, rh, wh, score, rob, word, combo = line.split()
    full, rules, words, rh, wh, score = (int(v) for v in (full, rules, words, rh, wh, score))
    rob, word, combo = (F(float.fromhex(v)) for v in (rob, word, combo))
    r = bool(rules and full and rh)
    w = bool(words and wh)
    problems = []
    if not r and rob != F(1, 2):
        problems.append("robinson")
    if not (r and w) and combo != F(1, 2):
        problems.append("combo")
    k = [] if knobs == "-" else knobs.split(":")
    f0 = F(k[0]) if k and k[0] else F(1)
    f = [F(k[i]) if i < len(k) and k[i] else F(0) for i in (1, 2, 3)]
    e = (1 if full else 0) + (2 if w else 0) + (4 if rules else 0)
    if not r:
        e = {5: 4, 7: 3}.get(e, e)
    if f0 != 1:
        c = f0 + sum(f)
    elif any(f) or e > 7:
        c = 1 + sum(f)
    else:
        c = F(1)
        if e in (2, 3):
            f0, f = F(0), [F(0), F(1), F(0)]
        elif e == 5:
            f0, f = F(0), [F(1), F(0), F(0)]
        elif e == 7:
            f0, f = F(0), [F(0), F(0), F(1)]
    if c == 0:
        result = score
    else:
        result = math.trunc((f0 * score + 100 * (f[0] * rob + f[1] * word + f[2] * combo)) / c)
    print(result, " ".join(problems))
)PY",
                                            {}, in.str());
  ASSERT_EQ(peer.status, 0);
  const auto want = orlinde_test::SplitLines(peer.out);
  const auto inputs = orlinde_test::SplitLines(in.str());
  ASSERT_GE(want.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The model prints the score, a blank and the names of values that should have been neutral
    // but were not. Expecting nothing after the blank checks the score and those resets in one
    // comparison.
    EXPECT_EQ(std::to_string(got[i]) + " ", want[i]) << inputs[i];
  }
}

TEST_F(ScoreArithmeticTest, ReferenceMixes) {
  // Rule training ready, word training not, rules and full training on:
  // 100 x the Robinson spamicity; without the rule history, the rule score.
  ReadyRules ruleHistory;
  CurrentRule(*engine, 2101)->probability = 0.75;
  // Full training (1) and rules (4) with word training off is the case that takes the Robinson
  // value alone.
  ApplyOptions(*engine, {{{"full_training_weight", "yes"}, {"enable_word_training", "no"}},
                         {{"enable_rules", "yes"}}});
  engine->setLearnedHistories(&ruleHistory, nullptr, nullptr);
  auto m = newMessage();
  BorrowRules(*engine, *m);
  m->passState.ruleHits[2101] = 1;
  m->scoreMix.score = 20;
  double rob = 0, word = 0.5, combo = 0.5;
  const int mixed = m->getScoringMethodAndScore(rob, word, combo);
  // One probability combines to itself (up to the engine's series
  // arithmetic of the chi-square tails).
  EXPECT_NEAR(rob, 0.75, 1e-4);
  // Computed from the value returned and not written as 75, because a result a hair under 0.75
  // truncates to 74.
  EXPECT_EQ(mixed, static_cast<int>(100 * rob));
  engine->setLearnedHistories(nullptr, nullptr, nullptr);
  // The same message is scored again with the history detached. The score falls back to the rule
  // score of 20, and rob, which still held about 0.75, must return to neutral.
  EXPECT_EQ(m->getScoringMethodAndScore(rob, word, combo), 20);
  EXPECT_EQ(rob, 0.5);
}

TEST_F(ScoreArithmeticTest, ScoreOffsets) {
  RecordingLearning learning;
  LearningSeam seam(*engine, learning);
  // The cases fix the precedence. A nonzero message offset wins; next a negative sender anywhere
  // in the list, which enters as -200: (-200 + 30) / 2 = -85; then the largest sender offset: (120
  // + 10) / 2 = 65. The score history comes last, for the first sender. Of the sender offsets, 250
  // and the negative one report applied as true, 120 does not.
  struct Case {
    const char* name;
    bool useOffsets, useHistory;
    int messageOffset;
    std::vector<std::pair<std::string, int>> senders;
    int trackingCode, trackedScore;
    int score, wantScore;
    bool wantApplied;
    std::string wantTracked;  // the address the history was asked about
  } cases[] = {
      // (a + score) / 2, truncated toward zero.
      {"message offset", true, false, 40, {}, 1, 0, 10, 25, false, ""},
      {"negative message offset", true, false, -40, {}, 1, 0, 10, -15, false, ""},
      {"odd negative sum", true, false, -41, {}, 1, 0, 10, -15, false, ""},
      {"message offset wins", true, false, 30, {{"a@x.test", -5}}, 1, 0, 50, 40, false, ""},
      {"largest sender offset", true, false, 0, {{"a@x.test", 0}, {"b@x.test", 50},
        {"c@x.test", 120}, {"d@x.test", 70}}, 1, 0, 10, 65, false, ""},
      {"strong sender offset", true, false, 0, {{"a@x.test", 250}}, 1, 0, 10, 130, true, ""},
      {"negative sender", true, false, 0, {{"a@x.test", 150}, {"b@x.test", -1},
        {"c@x.test", 300}}, 1, 0, 30, -85, true, ""},
      {"offsets off", false, false, 0, {{"a@x.test", 50}}, 1, 0, 30, 30, false, ""},
      {"history of the first sender", true, true, 0, {{"a@x.test", 0}, {"b@x.test", 0}}, 0, 77,
       30, 77, false, "a@x.test"},
      {"history without an answer", true, true, 0, {{"a@x.test", 0}}, 1, 77, 30, 30, false,
       "a@x.test"},
      {"history off", true, false, 0, {{"a@x.test", 0}}, 0, 77, 30, 30, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyOptions(*engine, {{{"use_score_offsets", c.useOffsets ? "yes" : "no"},
                            {"use_score_history", c.useHistory ? "yes" : "no"}}});
    // Assigned in place, because the seam holds a reference to this object; the new case starts
    // with empty records and default answers.
    learning = RecordingLearning();
    learning.messageOffset = c.messageOffset;
    learning.trackingCode = c.trackingCode;
    learning.trackedScore = c.trackedScore;
    auto m = newMessage();
    // The message was built on the real engine and is redirected afterwards, so its learned-store
    // look-ups in the call under test meet the recorder.
    m->engine = &seam;
    m->digestSet.messageHash = "0123456789abcdef";
    // The order of the list matters, because the history is asked about the first sender. Each
    // address gets its offset in the recorder as well.
    for (const auto& [address, offset] : c.senders) {
      m->parsedMsg.senders.push_back(address);
      learning.addressOffsets[address] = offset;
    }
    int score = c.score;
    // Starts as the opposite of what is expected, so a call that forgot to set it would fail the
    // case.
    bool applied = !c.wantApplied;
    EXPECT_EQ(m->apply_score_offsets(score, applied), 0);
    EXPECT_EQ(score, c.wantScore);
    EXPECT_EQ(applied, c.wantApplied);
    // One query per message, also in the case with offsets off. Only the first digest is set, and
    // the check below shows that it then fills the second place too.
    ASSERT_EQ(learning.askedHashes.size(), 1u);
    EXPECT_EQ(learning.askedHashes[0].first, "0123456789abcdef");
    EXPECT_EQ(learning.askedHashes[0].second, "0123456789abcdef");
    // An empty string stands for no history query, which is what the cases with another offset or
    // with the history off expect.
    EXPECT_EQ(learning.trackedAddresses.empty() ? "" : learning.trackedAddresses[0],
              c.wantTracked);
  }

  // The digests asked for, and no look-up at all without one.
  learning = RecordingLearning();
  auto m = newMessage();
  m->engine = &seam;
  // With no messageHash, the second hash moves into first place and the second fingerprint takes
  // the other.
  m->digestSet.messageHash2 = "second";
  m->digestSet.fingerprint2 = "print";
  int score = 10;
  bool applied = true;
  m->apply_score_offsets(score, applied);
  ASSERT_EQ(learning.askedHashes.size(), 1u);
  EXPECT_EQ(learning.askedHashes[0], std::make_pair(std::string("second"), std::string("print")));
  auto none = newMessage();
  none->engine = &seam;
  // A sender is present and the last case left score offsets switched on, so the missing address
  // query is due to the missing digest and not to the options.
  none->parsedMsg.senders = {"a@x.test"};
  learning = RecordingLearning();
  none->apply_score_offsets(score, applied);
  EXPECT_TRUE(learning.askedHashes.empty());
  EXPECT_TRUE(learning.askedAddresses.empty());
  EXPECT_FALSE(applied);
  EXPECT_EQ(score, 10);
}

TEST_F(ScoreArithmeticTest, AutomaticTraining) {
  RecordingLearning learning;
  LearningSeam seam(*engine, learning);
  // Training needs updates switched on, at least one of rules and words, and thresholds that are
  // not both 0. Each row that must not train breaks just one of these.
  struct Gate {
    const char* rules;
    const char* words;
    const char* updates;
    int high, low;
    bool trains;
  } gates[] = {
      {"yes", "no", "yes", 90, 10, true},
      {"no", "yes", "yes", 90, 10, true},
      {"no", "no", "yes", 90, 10, false},
      {"yes", "yes", "no", 90, 10, false},
      {"yes", "no", "yes", 0, 0, false},
  };
  for (const Gate& g : gates) {
    ApplyOptions(*engine, {{{"enable_rules", g.rules},
                            {"enable_word_training", g.words},
                            {"enable_training_updates", g.updates}}});
    // The scores lie on and beside both thresholds, which are inclusive: 10 trains as ham and 11
    // does not, 90 trains as spam and 89 does not.
    for (int s : {-5, 0, 9, 10, 11, 50, 89, 90, 91, 100}) {
      learning.trained.clear();
      auto m = newMessage();
      m->engine = &seam;
      m->scoreMix.autoTrainHigh = g.high;
      m->scoreMix.autoTrainLow = g.low;
      m->updateTrainingAssumedStats(s);
      // Built from the thresholds on their own. Scores between them give an empty list, so a stray
      // training call fails as surely as a missing one.
      std::vector<std::pair<OLMessage*, bool>> want;
      if (g.trains && s >= g.high) want.emplace_back(m.get(), true);
      if (g.trains && s <= g.low) want.emplace_back(m.get(), false);
      EXPECT_EQ(learning.trained, want) << "score " << s << " rules " << g.rules << " words "
                                        << g.words << " updates " << g.updates;
    }
  }
}

TEST_F(ScoreArithmeticTest, WordProbabilities) {
  // The two histories contradict each other on the same words: the local one calls them spam, the
  // server one ham. Were they mixed up, the results would land at the opposite ends.
  ReadyWords local, server;
  local.counts = {{"cheap", {5, 500}}, {"pills", {8, 400}}};
  server.counts = {{"cheap", {500, 5}}, {"pills", {400, 8}}};
  // Word training off: nothing is computed, the global value is neutral.
  ApplyOptions(*engine, {{{"enable_word_training", "no"}, {"extended_rules2", "no"}}});
  engine->setLearnedHistories(nullptr, &local, &server);
  auto off = newMessage();
  off->scoreMix.bayesWords = {"cheap", "pills"};
  // A leftover value is planted so that the 0.5 below shows a reset and not merely a default
  // nobody touched.
  off->scoreMix.wordBayesGlobal = 0.9;
  off->setWordBayesProbGlobal();
  EXPECT_EQ(off->scoreMix.wordBayesProb, 0.5);
  EXPECT_EQ(off->scoreMix.wordBayesGlobal, 0.5);

  // The local history gives the word-Bayes probability, the server history
  // (extended_rules2 only) the global one.
  for (const char* server2 : {"no", "yes"}) {
    // Only extended_rules2 changes between the two rounds. The local result must come out high in
    // both, while the global one moves from neutral to low.
    ApplyOptions(*engine, {{{"enable_word_training", "yes"}, {"extended_rules2", server2}}});
    auto m = newMessage();
    m->scoreMix.bayesWords = {"cheap", "pills"};
    m->setWordBayesProbGlobal();
    EXPECT_GT(m->scoreMix.wordBayesProb, 0.9) << server2;
    // The local copy is set along with the probability, so later code can read either and see the
    // same value.
    EXPECT_EQ(m->scoreMix.wordBayesLocal, m->scoreMix.wordBayesProb);
    if (std::string(server2) == "yes") {
      EXPECT_LT(m->scoreMix.wordBayesGlobal, 0.1);
    } else {
      // The server history is attached in this round too, so the neutral value comes from the
      // option and not from missing data.
      EXPECT_EQ(m->scoreMix.wordBayesGlobal, 0.5);
    }
  }
}

}  // namespace
}  // namespace Orlinde
