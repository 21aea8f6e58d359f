// OLEngine: the learned per-message stores as message scoring sees them,
// through the attached OLMessageLearning view; without one the engine
// answers as an engine without stores.
#include "core/olengine.h"
#include "core/olmessagelearning.h"

namespace Orlinde {

void OLEngine::setMessageLearning(OLMessageLearning* view) { messageLearning = view; }

int OLEngine::getMessageScoreOffset(const std::string& hash, const std::string& hash2) {
  if (messageLearning == nullptr) return 0;
  return messageLearning->messageScoreOffset(hash, hash2);
}

int OLEngine::getAddressScoreOffset(const std::string& address) {
  if (messageLearning == nullptr || !settings.use_score_offsets) return 0;
  return messageLearning->addressScoreOffset(address);
}

int OLEngine::getTrackingAdjustedScore(const char* address, int score, int* adjusted) {
  if (messageLearning == nullptr || !settings.use_score_history || address == nullptr ||
      adjusted == nullptr) {
    return ORLINDE_RC_INVALID_ARGUMENT;
  }
  return messageLearning->trackingAdjustedScore(address, score, *adjusted);
}

int OLEngine::addMessage(OLMessage* message, bool spam) {
  if (messageLearning == nullptr || message == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return messageLearning->addMessage(*message, spam);
}

}  // namespace Orlinde
