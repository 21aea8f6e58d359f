// OLEngine: the Bayesian rule and word arithmetic over the learned
// histories (OLBayes does the arithmetic), the readiness tests and the
// per-rule timing totals.
#include <string>
#include <vector>

#include "reputation/olbayes.h"
#include "core/olengine.h"
#include "foundation/olutils.h"

namespace Orlinde {

// Keeps the bare pointers without taking ownership, so each store must outlive its view.
// initializeLearnedStores and deleteComponents therefore pass three nulls before they replace or
// reset the stores.
void OLEngine::setLearnedHistories(const OLBayesRuleCounts* rules,
                                   const OLBayesWordCounts* localWords,
                                   const OLBayesWordCounts* serverWords) {
  ruleHistoryView = rules;
  wordHistoryView = localWords;
  serverWordHistoryView = serverWords;
}

bool OLEngine::isBayesianRuleReady() {
  return settings.enable_rule_training && ruleHistoryView != nullptr &&
         ruleHistoryView->hasEnoughTraining(settings.min_training);
}

bool OLEngine::isBayesianWordReady() {
  // Either option is enough, matching initializeLearnedStores, which builds the local word store
  // for both. The null test must come before the training count is read.
  return (settings.enable_word_training || settings.extended_rules2) &&
         wordHistoryView != nullptr && wordHistoryView->hasEnoughTraining(settings.min_training);
}

int OLEngine::getBayesianWeightings(OLRuleVector& rules) {
  std::vector<std::string> knobs;
  {
    // The shared lock covers only the copy of the knobs, so the arithmetic below runs without
    // holding optionLock.
    OLThreadSafe::SharedGuard hold(optionLock);
    knobs = settings.bayes_knobs;
  }
  return OLBayes::getBayesianWeightings(rules, ruleHistoryView, knobs, log);
}

bool OLEngine::computeBayesianWordProbability(const std::set<std::string>& words,
                                              const std::set<std::string>& excluded,
                                              double& probability, bool global) {
  const OLBayesWordCounts* history = wordHistoryView;
  // A global request with extended_rules2 off passes a null history; it does not fall back to the
  // local words.
  if (global) history = settings.extended_rules2 ? serverWordHistoryView : nullptr;
  return OLBayes::computeWordProbability(words, excluded, history, global ? "Global" : "Local",
                                         true, probability, log);
}

bool OLEngine::computeBayesianComboMethod4(const std::set<std::string>& words,
                                           const std::set<std::string>& excluded,
                                           double& probability, const OLRuleVector& rules,
                                           std::map<int, int>& ruleHits) {
  return OLBayes::computeComboMethod4(words, excluded, wordHistoryView, rules, ruleHits,
                                      probability, log);
}

void OLEngine::updateRulePerformance(const std::map<int, long long>& times) {
  // At verbosity 0 the times are dropped before the mutex is taken, so the totals leave out those
  // calls.
  if (log.verbosity.load() == 0 || times.empty()) return;
  std::lock_guard<std::mutex> hold(ruleTimesMutex);
  // A rule id seen for the first time starts at zero: 5 and then 7 for one id give 12.
  for (const auto& [id, spent] : times) ruleTimes[id] += spent;
}

// Returns a copy made under the mutex, so the caller can walk it while updateRulePerformance goes
// on adding. The totals are not reset.
std::map<int, long long> OLEngine::rulePerformance() {
  std::lock_guard<std::mutex> hold(ruleTimesMutex);
  return ruleTimes;
}

}  // namespace Orlinde
