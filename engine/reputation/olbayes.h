// OLBayes: the Bayesian arithmetic that turns learned rule and word counts
// into probabilities: a Fisher probability per rule, computed whenever a rule
// copy is loaded, and per message a combined word probability and a combined
// word-and-rule probability (combo method 4) that the score arithmetic mixes
// into the final score.
//
// The counts come from the learned histories through the two read views
// below, so the arithmetic does not depend on how the histories store them.
// Every count is a weighted amount; it is divided by the history's overall
// default multiplier before use (a multiplier below 1 counts as 1, so an
// empty or damaged history never divides by zero).
//
// Thread safety: the operations are static and keep no state. They take the
// history's shared lock (lockShared/unlockShared) while they read it, since
// training may update the history at the same time. getBayesianWeightings
// writes the rules' probabilities: it runs only on a rule copy that no
// scoring pass holds (inside a reload or the initialisation).
#ifndef ORLINDE_ENGINE_REPUTATION_OLBAYES_H_
#define ORLINDE_ENGINE_REPUTATION_OLBAYES_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Orlinde {

class OLLog;
class OLRuleVector;

// Read view of a rule history.
class OLBayesRuleCounts {
 public:
  // Number of counters of a rule row that the arithmetic reads: ham hits in
  // the three score bands (lowest first), spam hits in the three bands
  // (lowest first), the spam total and the ham total.
  static constexpr int kCounters = 8;

  virtual ~OLBayesRuleCounts() = default;
  virtual void lockShared() const = 0;
  virtual void unlockShared() const = 0;
  // The divisor of every counter.
  virtual int getOverallDefaultMultiplier() const = 0;
  // Whether enough messages were trained for `minimum`.
  virtual bool hasEnoughTraining(int minimum) const = 0;
  // The first kCounters counters of rule `id`; false when the history has no
  // row for it. REQUIRES: the shared lock is held.
  virtual bool ruleCounters(int32_t id, double (&counters)[kCounters]) const = 0;
};

// Read view of a word history.
class OLBayesWordCounts {
 public:
  virtual ~OLBayesWordCounts() = default;
  virtual void lockShared() const = 0;
  virtual void unlockShared() const = 0;
  virtual int getOverallDefaultMultiplier() const = 0;
  // Whether both totals are at least `minimum` times the multiplier.
  virtual bool hasEnoughTraining(int minimum) const = 0;
  // Totals of trained good mail and spam (weighted).
  virtual double hamTotal() const = 0;
  virtual double spamTotal() const = 0;
  // The word's ham and spam counts; false when the history has none.
  // REQUIRES: the shared lock is held.
  virtual bool wordCounters(const std::string& word, double& ham, double& spam) const = 0;
};

class OLBayes {
 public:
  OLBayes() = delete;

  // A word whose probability lies this close to 0.5 (or closer) carries no
  // evidence and is skipped.
  static constexpr double kWordNeutralBand = 0.1;
  // Indexes of the three band weights in the Bayes knob list
  // (dbg_bayesian_knobs split at ":").
  static constexpr size_t kKnobW1 = 7;
  static constexpr size_t kKnobW2 = 8;
  static constexpr size_t kKnobW3 = 9;

  // Computes and stores the Fisher probability of every rule of `rules`
  // that has a row in `history` (OLRule::compute_probability); rules
  // without a row keep their probability. Band weights w1..w3 come from
  // `knobs` (1.0 when the list is too short): w1 weights the ham hits of the
  // lowest band and the spam hits of the highest, w3 the other two ends.
  // Logs each rule at level 10. Returns 0 when `history` is null, else 1.
  static int getBayesianWeightings(OLRuleVector& rules, const OLBayesRuleCounts* history,
                                   const std::vector<std::string>& knobs, OLLog& log);

  // Robinson combination of the Fisher probabilities of the words of
  // `words` known to `history`; words within kWordNeutralBand of 0.5 are
  // skipped, and so are spammy words (p > 0.5) listed in `excluded`.
  // `label` ("Global" or "Local") prefixes the level-8 log lines; with
  // `logHits` false nothing is logged. False with `probability` untouched
  // when `history` is null; else true.
  static bool computeWordProbability(const std::set<std::string>& words,
                                     const std::set<std::string>& excluded,
                                     const OLBayesWordCounts* history, const char* label,
                                     bool logHits, double& probability, OLLog& log);

  // Combo method 4: the words as above (local history, no log lines), then
  // the Bayesian probability of every rule of `rules` whose entry in
  // `ruleHits` is non-zero, all in one Robinson combination. Sets
  // `probability` to 0.5 first; false when `history` is null. Looking up a
  // rule id that `ruleHits` lacks adds it with count 0.
  static bool computeComboMethod4(const std::set<std::string>& words,
                                  const std::set<std::string>& excluded,
                                  const OLBayesWordCounts* history, const OLRuleVector& rules,
                                  std::map<int, int>& ruleHits, double& probability,
                                  OLLog& log);

  // The band weights of a knob list (elements kKnobW1..kKnobW3, 1.0 for a
  // missing element).
  static void bandWeights(const std::vector<std::string>& knobs, double& w1, double& w2,
                          double& w3);
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLBAYES_H_
