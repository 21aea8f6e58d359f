// OLEngine operations whose work belongs to the scoring, rule, update and
// reputation layers: scoring runs a message object of its own; until the
// other layers are attached each answers as an engine without them: there
// is no network client, and the training and reputation stores do not
// exist.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/olengine.h"
#include "reputation/olrulehistory.h"
#include "reputation/olscoreoffsets.h"
#include "reputation/olwordhistory.h"
#include "scoring/olmessage.h"

namespace Orlinde {

int OLEngine::computeScore(const char* text, unsigned length, unsigned* score) {
  if (text == nullptr || score == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  log.log(kLogWarning, "Reliability : Inside OLEngine::computeScore\n");
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    if (settings.dbg_engine_disable) return 0;
  }
  if (engineState.load() == kNotReady) {
    const int rc = initialize();
    if (rc != 0) return rc;
  }
  std::unique_ptr<OLMessage> message;
  try {
    message = std::make_unique<OLMessage>(*this);
  } catch (const std::bad_alloc&) {
    return ORLINDE_RC_NO_MEMORY;
  }
  return message->computeScore(text, length, score);
}

int OLEngine::retrieveRules(const std::string& directory, bool /*external*/) {
  int rc = 0;
  if (!validateConfigDir(directory, rc)) return rc;
  // The main rule file; without a published version to compare with, the
  // service is always asked.
  const OLEngineSettings s = settingsCopy();
  return components_.xmlRpc->getCacheFiles(directory, 1, s.retrieve_incr_only ? 1 : 0, "",
                                           s.retrieverules_method > 0, UINT32_MAX);
}

int OLEngine::retrieveEngineUpdate() { return components_.xmlRpc->getEngineUpdate(confdir); }

int OLEngine::addAddress(int /*offset*/, const char* address) {
  if (address == nullptr || engineState.load() == kNotReady) return ORLINDE_RC_INVALID_ARGUMENT;
  return ORLINDE_RC_INVALID_ARGUMENT;  // no score-offset store
}

int OLEngine::addMessage(int /*offset*/, const char* text, unsigned /*length*/, int /*flag*/) {
  if (text == nullptr || engineState.load() == kNotReady) return ORLINDE_RC_INVALID_ARGUMENT;
  return ORLINDE_RC_INVALID_ARGUMENT;  // no score-offset store or history
}

int OLEngine::deleteAddress(const char* address) {
  if (address == nullptr || engineState.load() == kNotReady) return ORLINDE_RC_INVALID_ARGUMENT;
  return ORLINDE_RC_INVALID_ARGUMENT;
}

int OLEngine::deleteMessage(const char* text, unsigned /*length*/) {
  if (text == nullptr || engineState.load() == kNotReady) return ORLINDE_RC_INVALID_ARGUMENT;
  return ORLINDE_RC_INVALID_ARGUMENT;
}

int OLEngine::saveScoreOffsets() {
  log.log(kLogWarning, "Reliability : Inside OLEngine::saveScoreOffsets\n");
  if (engineState.load() == kNotReady) return ORLINDE_RC_INVALID_ARGUMENT;
  if (!settings.use_score_offsets) return 0;
  OLScoreOffsets* store = scoreOffsets();
  return store == nullptr ? ORLINDE_RC_INVALID_ARGUMENT : store->saveScoreOffsets();
}

int OLEngine::flushTrainingWriteBuffer() {
  log.log(kLogWarning, "Reliability : Inside OLEngine::flushTrainingWriteBuffer\n");
  if (engineState.load() == kNotReady) return ORLINDE_RC_INVALID_ARGUMENT;
  saveScoreOffsets();
  // Each history writes its files under its own shared claim.
  if (OLRuleHistory* rules = ruleHistory()) rules->save();
  if (OLWordHistory* words = wordHistory()) words->save();
  return 0;
}

int OLEngine::getReputeIP(const char* ip, unsigned* reputation) {
  if (ip == nullptr || reputation == nullptr || engineState.load() == kNotReady) {
    return ORLINDE_RC_INVALID_ARGUMENT;
  }
  return ORLINDE_RC_INVALID_ARGUMENT;  // no reputation lists
}

int OLEngine::getReputeDomain(const char* text, unsigned* reputation) {
  if (text == nullptr || reputation == nullptr || engineState.load() == kNotReady) {
    return ORLINDE_RC_INVALID_ARGUMENT;
  }
  return ORLINDE_RC_INVALID_ARGUMENT;
}

int OLEngine::getRuleVersion(int /*dataSet*/, char* buffer) {
  if (buffer == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  buffer[0] = '\0';
  return ORLINDE_RC_NO_RULES;
}

int OLEngine::verifyRuleFileFormat(const char* path, int* result) {
  if (path == nullptr || result == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  *result = 0;
  return ORLINDE_RC_NO_RULES;
}

int OLEngine::getLastRuleUpdateTime(long* time) {
  if (time == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  *time = lastRuleUpdateTime.load();
  return 0;
}

int OLEngine::setRuleUpdateCallback(OLHostCallbacks::RuleUpdate callback, void* user) {
  hostCallbacks_.setRuleUpdate(callback, user);
  return 0;
}

int OLEngine::setRetrieveRuleProgressCallback(OLHostCallbacks::Progress callback, void* user) {
  hostCallbacks_.setProgress(callback, user);
  return 0;
}

}  // namespace Orlinde
