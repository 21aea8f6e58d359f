// The second rule pass and the combination of the rule score with the
// statistical scores, the restrict-to-me factor, the ham offset and the
// update service's bulk check, each result kept within the message's
// [minScore, maxScore].
#include <cstdint>
#include <string>
#include <vector>

#include "core/olengine.h"
#include "foundation/olutils.h"
#include "scoring/olmessage.h"

namespace Orlinde {

namespace {

constexpr const char* kEmptyDigest = "d41d8cd98f00b204";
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
  const OLEngineSettings& o = engine->passSettings();
  longSummary[0] = '\0';
  shortSummary[0] = '\0';
  getSenders();
  getDomains();
  const std::string firstSender = senders.empty() ? std::string() : senders.front();
  if (length > kImageTagMaxLength) imageTagVerdicts = 0;

  const bool ruleBayesReady = engine->isBayesianRuleReady();
  const bool wordBayesReady = engine->isBayesianWordReady();
  log->log(8, "body is ::%s::\n", body.c_str());
  if (useBothMimeSections) log->log(8, "bodyAlt is ::%s::\n", bodyAlt.c_str());
  if (o.scan_attachments) log->log(8, "bodyAttach is ::%s::\n", bodyAttach.c_str());

  wordBayesProb = robinsonProb = comboProb = wordBayesGlobal = wordBayesLocal = 0.5;
  bulkReply = 0;
  score = *out;
  const int firstPass = score;

  bool bypass = false;
  if (score >= spamThreshold) {
    bypass = true;
  } else if (hamThreshold != 0 && score < hamThreshold) {
    bypass = true;
    log->log(8,
             "ham_threshold triggered. Score %d below ham_threshold %d, bypassing rest of "
             "scoring\n",
             score, hamThreshold);
  }
  const int clamped = score < minScore ? minScore : (score > maxScore ? maxScore : score);
  const double target = targetWeight(spamThreshold, clamped);

  double domainOffset = 0.0;
  bool pinkReset = false;
  if (bypass || length == 0) {
    ruleScore = 0;
    if (length == 0) {
      ruleHits.clear();
      ruleHitCount.clear();
      categoryHits.clear();
      decidedElsewhere.clear();
    }
  } else {
    if (!budgetSpent()) setWordBayesProbGlobal();
    double cacheWeight = 0.0;
    std::string cacheText;
    if (o.enable_domain_cache && !listVerdict &&
        checkApprovedOrBlockedDomainCache(cacheWeight, cacheText) != 0) {
      domainOffset = cacheWeight - weightOffset;
      ruleWeight += domainOffset;
    }
    if (!verdictFinal && (hamThreshold == 0 || firstPass >= hamThreshold) && !listVerdict &&
        o.enable_rules) {
      ruleWeight = rules_score(ruleWeight, target, false);
    }
    ruleWeight = hitRuleWeight();
    if (o.enable_pinkcap) pinkReset = resetRulesIfPinkParent(ruleWeight);
    ruleScore = getNoNetScore(ruleWeight);
    if (ruleScore > o.max_content_score && ruleWeight < kContentLimitMaxWeight) {
      const double old = ruleWeight;
      ruleWeight = contentLimitWeight(o.max_content_score);
      log->log(8, "Limiting max_content_score to %d, rs:%d, otrw: %g, ntrw %g\n",
               o.max_content_score, ruleScore, old, ruleWeight);
    }
    ruleScore = getNoNetScore(ruleWeight);
  }

  ruleWeight += weightOffset + domainOffset;
  if (score == minScore) {
    score = ruleScore;
  } else {
    score = getNoNetScore(ruleWeight) + totalOffset;
  }
  if (!verdictFinal && nonPinkUrlCount > 0 && ruleWeight == 0.0 && !wordBayesReady) {
    minScore = kLinkOnlyMinScore;
  }
  clampScore();
  score = getScoringMethodAndScore(robinsonProb, wordBayesProb, comboProb);

  if (o.restrict_to_me) {
    std::vector<std::string> rcpts;
    getRecipients(rcpts);
    const bool accepted = engine->blockApprove().checkRestrictToMe(rcpts) != 0;
    const int f = o.restrict_to_me_factor;
    log->log(10, "RestrictToMe scorefactor %.2f\n", accepted ? 1.0 - f / 100.0 : 1.0 + f / 100.0);
    score = restrictToMeScore(score, f, accepted);
  }

  clampScore();
  if (trackRulePerformance != 0 || log->verbosity.load() > 8) {
    engine->updateRulePerformance(rulePerformance);
  }
  *out = score;
  bulkScore = kNoBulkScore;
  clampScore();

  if (hamOffset < 0 && !pinkReset && !listVerdict && score > spamThreshold) {
    score += hamOffset;
    clampScore();
  }

  int networkFailure = 0;
  if (!verdictFinal && o.netcheck_on && o.netcheck_threshold.low <= score &&
      score <= o.netcheck_threshold.high && !budgetSpent()) {
    const int trained = !o.full_training_weight ? 0 : (wordBayesReady ? 1 : ruleBayesReady);
    compute_messageHash();
    compute_messageHash2();
    if (messageHash.empty() || messageHash == kEmptyDigest) messageHash = messageHash2;
    if (checkBulk(trained, firstSender, networkFailure)) {
      minScore = kBulkMinScore;
      maxScore = kBulkMaxScore;
      score = bulkScore;
    }
  }
  bulkText = "not bulk";
  clampScore();
  *out = score;
  return networkFailure != 0 ? ORLINDE_RC_NETWORK_ERROR : 0;
}

}  // namespace Orlinde
