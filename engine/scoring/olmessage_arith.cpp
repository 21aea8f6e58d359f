// Score arithmetic: weight to score, the statistical combinations, automatic
// training and score offsets.
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "scoring/olscoringengine.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "reputation/olbayestokenizer.h"
#include "rules/olruleholder.h"
#include "rules/olrulevector.h"
#include "scoring/olmessage.h"

namespace Orlinde {

namespace {

// The score of weight 3 is 50: s = 100 x^2 / (x^2 + kHalfWeightSquared).
constexpr long double kHalfWeightSquared = 9.0L;
// A score's magnitude stays below 100 for every finite weight; rounding of
// very large weights must not reach it.
constexpr int kMaxNoNetScore = 99;
// Offset of a sender with a negative learned offset: it outweighs any
// other offset (offsets beyond +-199 set the applied flag).
constexpr int kNegativeSenderOffset = -200;
constexpr int kStrongOffset = 199;

// Entry `index` of the Bayes knob list read as a decimal number, or
// `fallback` when the list is shorter. An empty entry reads as 0.
double knob(const std::vector<std::string>& knobs, size_t index, double fallback) {
  if (index >= knobs.size()) return fallback;
  return OLUtils::ascii_atof(knobs[index].c_str());
}

}  // namespace

int OLMessage::getNoNetScore(double weight) {
  if (std::isnan(weight)) return 0;
  if (std::isinf(weight)) return weight > 0 ? kMaxNoNetScore : -kMaxNoNetScore;
  const long double x2 = static_cast<long double>(weight) * weight;
  long double s = 100.0L * x2 / (x2 + kHalfWeightSquared);
  int magnitude = static_cast<int>(std::trunc(s));
  if (magnitude > kMaxNoNetScore) magnitude = kMaxNoNetScore;
  return weight < 0 ? -magnitude : magnitude;
}

int OLMessage::getScoringMethodAndScore(double& robinson, double& wordBayes, double& combo) {
  const bool ruleReady = engine->ruleBayesReady();
  const bool wordReady = engine->wordBayesReady();
  robinson = 0.5;
  if (ruleReady && passState.ruleHolder != nullptr) {
    robinson = passState.ruleHolder->rules.rob_compute_spamicity(passState.ruleHits);
    if (wordReady) {
      engine->comboBayesProbability(scoreMix.bayesWords, scoreMix.bayesWordsExcluded, combo,
                                    passState.ruleHolder->rules, passState.ruleHits);
    }
  }

  const OLEngineSettings& s = engine->passOptions();
  const std::vector<std::string>& knobs = s.bayes_knobs;
  double f0 = 1.0;
  if (!knobs.empty() && !knobs[0].empty()) f0 = knob(knobs, 0, 1.0);
  double f1 = knob(knobs, 1, 0.0);
  double f2 = knob(knobs, 2, 0.0);
  double f3 = knob(knobs, 3, 0.0);

  // Which sources are available: full rule training, word Bayes, rules.
  int method = (s.full_training_weight ? 1 : 0) + (wordReady ? 2 : 0) + (s.enable_rules ? 4 : 0);
  if (!ruleReady) {
    if (method == 5) method = 4;
    if (method == 7) method = 3;
  }

  double divisor = 1.0;
  if (f0 != 1.0) {
    divisor = f0 + f1 + f2 + f3;
  } else if (f1 != 0.0 || f2 != 0.0 || f3 != 0.0 || method > 7) {
    divisor = 1.0 + f1 + f2 + f3;
  } else {
    // Default weights: the method picks one source.
    switch (method) {
      case 2:
      case 3:
        f0 = 0.0;
        f2 = 1.0;
        break;
      case 5:
        f0 = 0.0;
        f1 = 1.0;
        break;
      case 7:
        f0 = 0.0;
        f3 = 1.0;
        break;
      default:
        break;
    }
  }
  log->log(kLogDebug,
           "formula0=%g, formula1=%g, formula2=%g,  formula3=%g, bayesianRuleReady is %d,  "
           "bayesianWordReady is %d\n",
           f0, f1, f2, f3, ruleReady ? 1 : 0, wordReady ? 1 : 0);

  // Weights that cancel out leave nothing to divide by: the rule-based
  // score stands.
  if (divisor == 0.0) return scoreMix.score;
  const double mixed =
      (f0 * scoreMix.score + 100.0 * f1 * robinson + 100.0 * f2 * wordBayes + 100.0 * f3 * combo) /
      divisor;
  if (std::isnan(mixed)) return scoreMix.score;
  if (mixed >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (mixed <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(std::trunc(mixed));
}

double OLMessage::bayesianWordScore() {
  const OLEngineSettings& s = engine->passOptions();
  if (!(s.enable_word_training || s.extended_rules2)) return 0.0;
  OLBayesTokenizer::Message message;
  message.headers = &parsedMsg.headers;
  message.body = &parsedMsg.body;
  message.bodyAlt = &parsedMsg.bodyAlt;
  message.bodyAttach = &parsedMsg.bodyAttach;
  message.envelope = &parsedMsg.envelopeText;
  message.countryCodes = &stageVerdicts.countryCodes;
  message.ignoreEasyHeaders = s.bayesian_ignore_easyheaders;
  OLBayesTokenizer().tokenize(message, scoreMix.bayesWords, scoreMix.bayesWordsExcluded);
  return 0.0;
}

OLTrainingMessage OLMessage::trainingMessage() const {
  OLTrainingMessage message;
  message.ruleHits = &passState.ruleHits;
  message.ruleTimes = &passState.rulePerformance;
  message.rules = passState.ruleHolder != nullptr ? &passState.ruleHolder->rules : nullptr;
  message.ruleScore = scoreMix.ruleScore;
  message.words = &scoreMix.bayesWords;
  return message;
}

void OLMessage::setWordBayesProbGlobal() {
  const OLEngineSettings& s = engine->passOptions();
  const bool wordsOn = s.enable_word_training || s.extended_rules2;
  if (wordsOn) bayesianWordScore();
  if (engine->wordBayesReady()) {
    engine->wordBayesProbability(scoreMix.bayesWords, scoreMix.bayesWordsExcluded,
                                 scoreMix.wordBayesProb, false);
    scoreMix.wordBayesLocal = scoreMix.wordBayesProb;
  }
  if (!wordsOn) {
    scoreMix.wordBayesGlobal = 0.5;
  } else if (!engine->wordBayesProbability(scoreMix.bayesWords, scoreMix.bayesWordsExcluded,
                                           scoreMix.wordBayesGlobal, true)) {
    scoreMix.wordBayesGlobal = 0.5;
  }
  log->log(kLogDebug, "wordBayesProbGlobal is %g\n", scoreMix.wordBayesGlobal);
}

int OLMessage::updateTrainingAssumedStats(int s) {
  const OLEngineSettings& o = engine->passOptions();
  if (!(o.enable_rules || o.enable_word_training) || !o.enable_training_updates) return 0;
  if (scoreMix.autoTrainHigh >= 1 && s >= scoreMix.autoTrainHigh)
    return engine->trainMessage(*this, true);
  if (scoreMix.autoTrainLow >= 1 && s <= scoreMix.autoTrainLow)
    return engine->trainMessage(*this, false);
  return 0;
}

int OLMessage::apply_score_offsets(int& s, bool& applied) {
  std::string hash, hash2;
  getOffsetHash(hash, hash2);
  applied = false;
  if (hash.empty()) return 0;
  int offset = engine->messageScoreOffset(hash, hash2);
  const OLEngineSettings& o = engine->passOptions();
  if (o.use_score_offsets && offset == 0) {
    for (const std::string& sender : parsedMsg.senders) {
      const int b = engine->addressScoreOffset(sender);
      if (b == 0) continue;
      if (b < 0) {
        applied = true;
        offset = kNegativeSenderOffset;
        break;
      }
      if (b > offset) offset = b;
      if (offset > kStrongOffset || offset < -kStrongOffset) applied = true;
    }
  }
  if (offset != 0) {
    s = static_cast<int>((static_cast<long long>(offset) + s) / 2);
    return 0;
  }
  // No offset applied, so no sender was singled out: the score history is
  // asked about the first sender.
  if (o.use_score_history && !parsedMsg.senders.empty()) {
    int adjusted = s;
    if (engine->trackingAdjustedScore(parsedMsg.senders.front().c_str(), s, &adjusted) == 0)
      s = adjusted;
  }
  return 0;
}

}  // namespace Orlinde
