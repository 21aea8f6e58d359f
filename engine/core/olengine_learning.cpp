// OLEngine: the learned per-message stores as message scoring sees them:
// the score-offset store (message and address offsets, the score history)
// and the rule and word histories that the scoring pass trains.
#include "core/olengine.h"
#include "reputation/olrulehistory.h"
#include "reputation/olscoreoffsets.h"
#include "reputation/oltrainingmessage.h"
#include "reputation/olwordhistory.h"
#include "scoring/olmessage.h"

namespace Orlinde {

int OLEngine::getMessageScoreOffset(const std::string& hash, const std::string& hash2) {
  OLScoreOffsets* store = scoreOffsets();
  // `hash` is the older digest form, `hash2` the newer.
  int global = 0;
  if (settings.enable_fingerprint_cache && store != nullptr && !hash2.empty()) {
    const int a = store->getGlobalMessageScoreOffset(hash);
    const int b = store->getGlobalMessageScoreOffset(hash2);
    log.log(kLogDebug, "offsetGlobal is %d, offsetGlobalNewHash is %d, oldHash is :%s: newHash is :%s:\n", a, b,
            hash.c_str(), hash2.c_str());
    global = (b != 0 && (a == 0 || a < b)) ? b : a;
  }
  if (!settings.use_score_offsets || store == nullptr) return global;
  if (!hash2.empty()) {
    const int local = store->getMessageScoreOffset(hash2);
    if (local != 0) return local;
  }
  const int local = store->getMessageScoreOffset(hash);
  return local != 0 ? local : global;
}

int OLEngine::getAddressScoreOffset(const std::string& address) {
  OLScoreOffsets* store = scoreOffsets();
  if (store == nullptr || !settings.use_score_offsets) return 0;
  return store->getAddressScoreOffset(address);
}

int OLEngine::getTrackingAdjustedScore(const char* address, int score, int* adjusted) {
  OLScoreOffsets* store = scoreOffsets();
  if (store == nullptr || !settings.use_score_history || address == nullptr || adjusted == nullptr) {
    return ORLINDE_RC_INVALID_ARGUMENT;
  }
  store->getTrackingAdjustedScore(address, score, adjusted);
  return 0;
}

int OLEngine::addMessage(OLMessage* message, bool spam) {
  if (message == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  // Training the scoring pass assumes by itself: weight 1, the message's own
  // score as weight score. The rules of the pass are still borrowed here.
  constexpr int kAssumedWeight = 1;
  const int type = spam ? 1 : 2;
  OLRuleHistory* rules = ruleHistory();
  OLWordHistory* words = wordHistory();
  if (rules == nullptr && words == nullptr) return 0;
  const OLTrainingMessage trained = message->trainingMessage();
  const int score = message->scoreMix.score;
  if (rules != nullptr) rules->saveMessageData(trained, type, kAssumedWeight, score);
  if (words != nullptr) words->saveMessageData(trained, type, kAssumedWeight, score);
  return 0;
}

}  // namespace Orlinde
