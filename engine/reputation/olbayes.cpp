/*
 * Turns trained counts into probabilities at two moments: per rule, when a rule copy is prepared,
 * and per message, when its words and rule hits are combined. The raw counters are doubles that
 * pass through one rounding step, which cuts them to the 32-bit range and divides them by the
 * history's multiplier. The message paths share one word loop that feeds a local accumulator, so
 * nothing is kept between calls. History reads happen inside a scoped shared lock, and the final
 * combination runs after its release.
 */
#include "reputation/olbayes.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"
#include "rules/olrulevector.h"

namespace Orlinde {

namespace {

// Holds a history's shared lock for one scope.
template <typename History>
class SharedHold {
 public:
  explicit SharedHold(const History& h) : h_(h) { h_.lockShared(); }
  ~SharedHold() { h_.unlockShared(); }
  // A copy would unlock the same history a second time when it is destroyed.
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  // Held by reference, so the history must outlive this object.
  const History& h_;
};

// A Robinson accumulation in progress.
struct Accumulator {
  int32_t count = 0;
  double P = 1.0;
  int32_t PExp = 0;
  double Q = 1.0;
  int32_t QExp = 0;

  void add(double p) { OLUtils::robinsonAccum(p, count, P, PExp, Q, QExp); }
  double spamicity() const {
    return OLUtils::robinsonSpamicity(static_cast<uint32_t>(count), P, PExp, Q, QExp);
  }
};

// The divisor of a history's counters; a multiplier below 1 counts as 1.
double divisor(int multiplier) { return multiplier < 1 ? 1.0 : static_cast<double>(multiplier); }

// x converted toward zero, saturated to the 32-bit range (counts from a
// damaged history must not overflow the conversion).
double truncSaturated(double x) {
  // NaN fails both range comparisons below and would otherwise come back unchanged, so it is
  // caught first.
  if (std::isnan(x)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (x <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  // The result stays a double, so the division in roundCount keeps its fraction: a count of 7.9
  // with a multiplier of 2 becomes 7, then 3.5, and only then is rounded.
  return std::trunc(x);
}

// OLUtils::mathRound of a count divided by the multiplier, with the count
// saturated first.
int32_t roundCount(double count, double m) { return OLUtils::mathRound(truncSaturated(count) / m); }

// Steps shared by the word probability and combo method 4: accumulates the
// evidence of `words`. REQUIRES: the history's shared lock is held.
void accumulateWords(const std::set<std::string>& words, const std::set<std::string>& excluded,
                     const OLBayesWordCounts& history, const char* label, bool logHits,
                     Accumulator& acc, OLLog& log) {
  const double m = divisor(history.getOverallDefaultMultiplier());
  // Both totals are read once under the caller's lock, so every word is measured against the same
  // training state.
  const int32_t totalHam = roundCount(history.hamTotal(), m);
  const int32_t totalSpam = roundCount(history.spamTotal(), m);
  for (const std::string& word : words) {
    double ham = 0;
    double spam = 0;
    if (!history.wordCounters(word, ham, spam)) continue;
    const double p =
        OLUtils::fisherProb(roundCount(ham, m), roundCount(spam, m), totalHam, totalSpam);
    // Tested before the exclusion, so a neutral word is dropped without an "Excluding" log line.
    if (std::fabs(p - 0.5) <= OLBayes::kWordNeutralBand) continue;
    // The exclusion works in one direction: a listed word with p 0.9 is dropped, while one with p
    // 0.2 still counts as evidence of good mail.
    if (p > 0.5 && excluded.count(word) != 0) {
      if (logHits) log.log(kLogDebug, "Excluding %s Word hit --%s-- %g\n", label, word.c_str(), p);
      continue;
    }
    // Accumulated before logging, so the logged P and Q already include this word.
    acc.add(p);
    if (logHits) {
      log.log(kLogDebug, "%s Word hit --%s-- %g, P %g, PExp %d, Q %g, QExp %d\n", label, word.c_str(), p,
              acc.P, acc.PExp, acc.Q, acc.QExp);
    }
  }
}

}  // namespace

void OLBayes::bandWeights(const std::vector<std::string>& knobs, double& w1, double& w2,
                          double& w3) {
  w1 = w2 = w3 = 1.0;
  // Each index is checked separately: a list of eight elements sets w1 and leaves w2 and w3 at
  // 1.0.
  if (knobs.size() > kKnobW1) w1 = OLUtils::ascii_atof(knobs[kKnobW1].c_str());
  if (knobs.size() > kKnobW2) w2 = OLUtils::ascii_atof(knobs[kKnobW2].c_str());
  if (knobs.size() > kKnobW3) w3 = OLUtils::ascii_atof(knobs[kKnobW3].c_str());
}

int OLBayes::getBayesianWeightings(OLRuleVector& rules, const OLBayesRuleCounts* history,
                                   const std::vector<std::string>& knobs, OLLog& log) {
  if (history == nullptr) return 0;
  double w1, w2, w3;
  bandWeights(knobs, w1, w2, w3);
  // Stays held until the function returns, so all rules are computed from one state of the
  // history.
  SharedHold<OLBayesRuleCounts> hold(*history);
  const double m = divisor(history->getOverallDefaultMultiplier());
  for (OLRule* rule : rules.rules) {
    if (rule == nullptr) continue;
    double c[OLBayesRuleCounts::kCounters] = {};
    if (!history->ruleCounters(rule->id, c)) continue;
    // The weights are mirrored between ham and spam. With w1=2, w2=1, w3=0.5 and m=5, ham bands
    // 10, 4, 2 give 20+4+1=25, hence 5 hits; spam bands 2, 4, 10 give the same.
    const int32_t hamHits = roundCount(w1 * c[0] + w2 * c[1] + w3 * c[2], m);
    const int32_t spamHits = roundCount(w3 * c[3] + w2 * c[4] + w1 * c[5], m);
    // The totals carry no band weight, and their order is the reverse of the hits: the spam total
    // comes before the ham total in the row.
    const int32_t totalHam = roundCount(c[7], m);
    const int32_t totalSpam = roundCount(c[6], m);
    const double p = rule->compute_probability(hamHits, spamHits, totalHam, totalSpam);
    log.log(kLogDebug + 2,
            "Rule id: %d, fw: %g, hamHits: %d, spamHits: %d, totalHam: %d, totalSpam: %d, "
            "overallDefaultMultiplier is %g\n",
            rule->id, p, hamHits, spamHits, totalHam, totalSpam, m);
  }
  return 1;
}

bool OLBayes::computeWordProbability(const std::set<std::string>& words,
                                     const std::set<std::string>& excluded,
                                     const OLBayesWordCounts* history, const char* label,
                                     bool logHits, double& probability, OLLog& log) {
  if (history == nullptr) return false;
  Accumulator acc;
  {
    SharedHold<OLBayesWordCounts> hold(*history);
    // The label is printed through %s, so a null one is replaced by an empty string.
    accumulateWords(words, excluded, *history, label != nullptr ? label : "", logHits, acc, log);
  }
  probability = acc.spamicity();
  return true;
}

bool OLBayes::computeComboMethod4(const std::set<std::string>& words,
                                  const std::set<std::string>& excluded,
                                  const OLBayesWordCounts* history, const OLRuleVector& rules,
                                  std::map<int, int>& ruleHits, double& probability,
                                  OLLog& log) {
  // Set ahead of the null check, so a caller that ignores the return value still reads a neutral
  // result.
  probability = 0.5;
  if (history == nullptr) return false;
  Accumulator acc;
  {
    SharedHold<OLBayesWordCounts> hold(*history);
    accumulateWords(words, excluded, *history, "Local", false, acc, log);
  }
  // robinsonAccum ignores a value less than 0.1 away from 0.5 itself, so a
  // rule exactly 0.1 away counts while such a word does not.
  for (const OLRule* rule : rules.rules) {
    if (rule == nullptr) continue;
    // The hit count only acts as a switch: a rule that hit three times adds its probability once.
    if (ruleHits[rule->id] != 0) acc.add(rule->probability);
  }
  probability = acc.spamicity();
  return true;
}

}  // namespace Orlinde
