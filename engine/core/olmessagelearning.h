// OLMessageLearning: what message scoring asks of the learned per-message
// stores: the stored score offset of a message (by its two digests) and of
// a sender address, the score-history adjustment of a sender, and the
// training of the rule and word histories on a scored message.
//
// The engine holds at most one such view (OLEngine::setMessageLearning) and
// answers as an engine without stores while it has none: offsets 0, no
// adjustment, no training.
//
// Thread safety: implementations are called by many scoring threads at once
// and must be safe for concurrent use (each store takes its own lock).
#ifndef ORLINDE_ENGINE_CORE_OLMESSAGELEARNING_H_
#define ORLINDE_ENGINE_CORE_OLMESSAGELEARNING_H_

#include <string>

namespace Orlinde {

class OLMessage;

class OLMessageLearning {
 public:
  virtual ~OLMessageLearning() = default;
  // The stored score offset of the message with digests `hash` and `hash2`;
  // 0 when none is stored.
  virtual int messageScoreOffset(const std::string& hash, const std::string& hash2) = 0;
  // The learned score offset of `address`; 0 when it is unknown.
  virtual int addressScoreOffset(const std::string& address) = 0;
  // 0 with `adjusted` set when the score history of `address` adjusts
  // `score`; any other value leaves `adjusted` alone.
  virtual int trackingAdjustedScore(const std::string& address, int score, int& adjusted) = 0;
  // Trains the rule and word histories on `message` as spam (true) or good
  // mail (false). The result is the store's own code.
  virtual int addMessage(OLMessage& message, bool spam) = 0;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CORE_OLMESSAGELEARNING_H_
