// OLTrainingMessage: what the learned histories read of one scored message
// when they are trained on it. The message scorer fills it from its own
// state (OLMessage::trainingMessage) and passes it to
// OLRuleHistory::saveMessageData and OLWordHistory::saveMessageData, so the
// histories need nothing of the scoring layer above them.
//
// The pointers are borrowed from the message and must stay valid for the
// call; a null pointer counts as an empty map, rule set or token set.
#ifndef ORLINDE_ENGINE_REPUTATION_OLTRAININGMESSAGE_H_
#define ORLINDE_ENGINE_REPUTATION_OLTRAININGMESSAGE_H_

#include <map>
#include <set>
#include <string>

namespace Orlinde {

class OLRuleVector;

struct OLTrainingMessage {
  // Rule id -> 1 when the rule hit the message (other values: no hit).
  const std::map<int, int>* ruleHits = nullptr;
  // Rule id -> processing time the scorer recorded for the rule; a rule
  // without an entry spent 0.
  const std::map<int, long long>* ruleTimes = nullptr;
  // The rule set that scored the message, in rule-set order.
  const OLRuleVector* rules = nullptr;
  // The message's rule score.
  int ruleScore = 0;
  // The message's Bayes token set (OLBayesTokenizer).
  const std::set<std::string>* words = nullptr;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLTRAININGMESSAGE_H_
