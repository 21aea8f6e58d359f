// The second rule pass and the combination of the rule score with the
// statistical scores, the restrict-to-me factor, the ham offset and the
// update service's bulk check, each result kept within the message's
// [minScore, maxScore].
#include <cstdint>
#include <string>
#include <vector>

#include "scoring/olscoringengine.h"
#include "foundation/olutils.h"
#include "scoring/olmessage.h"

namespace Orlinde {

namespace {

// Messages longer than this (bytes) do not keep the image-tag verdicts.
constexpr unsigned kImageTagMaxLength = 10000;
// Rule weights at or above this are not limited by max_content_score.
constexpr double kContentLimitMaxWeight = 9.0;
// Target weight when the spam threshold cannot be reached by rules.
constexpr double kUnreachableTarget = 10000.0;
// Lower clamp of a message with links and no rule or word evidence.
constexpr int kLinkOnlyMinScore = 50;
// Clamp and score marks of a bulk verdict.
constexpr int kBulkMinScore = 1;
constexpr int kBulkMaxScore = 99;
constexpr int kNoBulkScore = -1111;

// The rule weight w whose rule score is `percent`: w^2 / (w^2 + 9) = e
// with e = percent / 100, so w = sqrt(9e / (1 - e)).
double weightForScore(int percent) {
  const double e = percent / 100.0;
  return OLUtils::sqrt(9.0 * e / (1.0 - e));
}

}  // namespace

double OLMessage::targetWeight(int threshold, int clamped) {
  if (threshold >= 100) return kUnreachableTarget;
  if (threshold <= 0 || (threshold - clamped <= 0 && clamped != 2)) return 0.0;
  return weightForScore(threshold);
}

double OLMessage::contentLimitWeight(int maxContentScore) {
  // Out-of-range limits: nothing is allowed below 0, everything from 100.
  if (maxContentScore <= 0) return 0.0;
  if (maxContentScore >= 100) return kUnreachableTarget;
  return weightForScore(maxContentScore);
}

int OLMessage::restrictToMeScore(int score, int factor, bool accepted) {
  // score * (100 -/+ factor) / 100 + 1/2, truncated toward zero, computed
  // over 200 in 64 bits so no rounding of 1 - f/100 shifts a half.
  const int64_t percent = accepted ? 100 - static_cast<int64_t>(factor)
                                   : 100 + static_cast<int64_t>(factor);
  const int64_t twice = 2 * static_cast<int64_t>(score) * percent + 100;
  return static_cast<int>(twice / 200);
}

int OLMessage::computeScoreHelper(unsigned length, int* out) {
  const OLEngineSettings& o = engine->passOptions();
  messageOutput.longSummary[0] = '\0';
  messageOutput.shortSummary[0] = '\0';
  getSenders();
  getDomains();
  const std::string firstSender =
      parsedMsg.senders.empty() ? std::string() : parsedMsg.senders.front();
  if (length > kImageTagMaxLength) passState.imageTagVerdicts = 0;

  const bool ruleBayesReady = engine->ruleBayesReady();
  const bool wordBayesReady = engine->wordBayesReady();
  log->log(kLogDebug, "body is ::%s::\n", parsedMsg.body.c_str());
  if (passState.useBothMimeSections)
    log->log(kLogDebug, "bodyAlt is ::%s::\n", parsedMsg.bodyAlt.c_str());
  if (o.scan_attachments)
    log->log(kLogDebug, "bodyAttach is ::%s::\n", parsedMsg.bodyAttach.c_str());

  scoreMix.wordBayesProb = scoreMix.robinsonProb = scoreMix.comboProb = scoreMix.wordBayesGlobal =
      scoreMix.wordBayesLocal = 0.5;
  scoreMix.bulkReply = 0;
  scoreMix.score = *out;
  const int firstPass = scoreMix.score;

  bool bypass = false;
  if (scoreMix.score >= scoreMix.spamThreshold) {
    bypass = true;
  } else if (scoreMix.hamThreshold != 0 && scoreMix.score < scoreMix.hamThreshold) {
    bypass = true;
    log->log(kLogDebug,
             "ham_threshold triggered. Score %d below ham_threshold %d, bypassing rest of "
             "scoring\n",
             scoreMix.score, scoreMix.hamThreshold);
  }
  const int clamped =
      scoreMix.score < scoreMix.minScore
          ? scoreMix.minScore
          : (scoreMix.score > scoreMix.maxScore ? scoreMix.maxScore : scoreMix.score);
  const double target = targetWeight(scoreMix.spamThreshold, clamped);

  double domainOffset = 0.0;
  bool pinkReset = false;
  if (bypass || length == 0) {
    scoreMix.ruleScore = 0;
    if (length == 0) {
      passState.ruleHits.clear();
      passState.ruleHitCount.clear();
      passState.categoryHits.clear();
      passState.decidedElsewhere.clear();
    }
  } else {
    if (!budgetSpent()) setWordBayesProbGlobal();
    double cacheWeight = 0.0;
    std::string cacheText;
    if (o.enable_domain_cache && !scoreMix.listVerdict &&
        checkApprovedOrBlockedDomainCache(cacheWeight, cacheText) != 0) {
      domainOffset = cacheWeight - scoreMix.weightOffset;
      scoreMix.ruleWeight += domainOffset;
    }
    if (!scoreMix.verdictFinal &&
        (scoreMix.hamThreshold == 0 || firstPass >= scoreMix.hamThreshold) &&
        !scoreMix.listVerdict && o.enable_rules) {
      scoreMix.ruleWeight = rules_score(scoreMix.ruleWeight, target, false);
    }
    scoreMix.ruleWeight = hitRuleWeight();
    if (o.enable_pinkcap) pinkReset = resetRulesIfPinkParent(scoreMix.ruleWeight);
    scoreMix.ruleScore = getNoNetScore(scoreMix.ruleWeight);
    if (scoreMix.ruleScore > o.max_content_score && scoreMix.ruleWeight < kContentLimitMaxWeight) {
      const double old = scoreMix.ruleWeight;
      scoreMix.ruleWeight = contentLimitWeight(o.max_content_score);
      log->log(kLogDebug, "Limiting max_content_score to %d, rs:%d, otrw: %g, ntrw %g\n",
               o.max_content_score, scoreMix.ruleScore, old, scoreMix.ruleWeight);
    }
    scoreMix.ruleScore = getNoNetScore(scoreMix.ruleWeight);
  }

  scoreMix.ruleWeight += scoreMix.weightOffset + domainOffset;
  if (scoreMix.score == scoreMix.minScore) {
    scoreMix.score = scoreMix.ruleScore;
  } else {
    scoreMix.score = getNoNetScore(scoreMix.ruleWeight) + scoreMix.totalOffset;
  }
  if (!scoreMix.verdictFinal && parsedMsg.nonPinkUrlCount > 0 && scoreMix.ruleWeight == 0.0 &&
      !wordBayesReady) {
    scoreMix.minScore = kLinkOnlyMinScore;
  }
  clampScore();
  scoreMix.score =
      getScoringMethodAndScore(scoreMix.robinsonProb, scoreMix.wordBayesProb, scoreMix.comboProb);

  if (o.restrict_to_me) {
    std::vector<std::string> rcpts;
    getRecipients(rcpts);
    const bool accepted = engine->blockApproveList().checkRestrictToMe(rcpts) != 0;
    const int f = o.restrict_to_me_factor;
    log->log(kLogDebug + 2, "RestrictToMe scorefactor %.2f\n",
             accepted ? 1.0 - f / 100.0 : 1.0 + f / 100.0);
    scoreMix.score = restrictToMeScore(scoreMix.score, f, accepted);
  }

  clampScore();
  if (passState.trackRulePerformance != 0 || log->verbosity.load() > kLogDebug) {
    engine->recordRulePerformance(passState.rulePerformance);
  }
  *out = scoreMix.score;
  scoreMix.bulkScore = kNoBulkScore;
  clampScore();

  if (scoreMix.hamOffset < 0 && !pinkReset && !scoreMix.listVerdict &&
      scoreMix.score > scoreMix.spamThreshold) {
    scoreMix.score += scoreMix.hamOffset;
    clampScore();
  }

  int networkFailure = 0;
  if (!scoreMix.verdictFinal && o.netcheck_on && o.netcheck_threshold.low <= scoreMix.score &&
      scoreMix.score <= o.netcheck_threshold.high && !budgetSpent()) {
    const int trained = !o.full_training_weight ? 0 : (wordBayesReady ? 1 : ruleBayesReady);
    compute_messageHash();
    compute_messageHash2();
    digestSet.fallBackToSecondHash();
    if (checkBulk(trained, firstSender, networkFailure)) {
      scoreMix.minScore = kBulkMinScore;
      scoreMix.maxScore = kBulkMaxScore;
      scoreMix.score = scoreMix.bulkScore;
    }
  }
  messageOutput.bulkText = "not bulk";
  clampScore();
  *out = scoreMix.score;
  return networkFailure != 0 ? ORLINDE_RC_NETWORK_ERROR : 0;
}

}  // namespace Orlinde
