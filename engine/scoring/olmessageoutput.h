// OLMessageOutput: the texts a scored message hands to its host: the hit
// and weighted rule lists, the explanation and category lines, the long
// and short summaries, the Lua summaries, the custom-rules text, the bulk
// text and the defer bookkeeping keys.
//
// Writers: prepareSummary once the score is final (summaries and rule
// texts), the Lua stage (its summaries), the road (bulk text, defer keys
// and flag, the block-list zone suffix). getExtraInfo only reads it.
//
// Owned by one OLMessage; one thread at a time, as the message.
#ifndef ORLINDE_ENGINE_SCORING_OLMESSAGEOUTPUT_H_
#define ORLINDE_ENGINE_SCORING_OLMESSAGEOUTPUT_H_

#include <string>

namespace Orlinde {

class OLMessageOutput {
 public:
  std::string deferTriplet;
  std::string deferFlag = "no";
  std::string bulkText;
  std::string luaSummary, luaCompactSummary, luaSummaryTag;
  std::string customRulesText;

  std::string rulesHitText;
  std::string weightedRulesText;
  std::string scoringExplanation;
  std::string scoringCategory;
  char longSummary[2048] = {};
  char shortSummary[256] = {};
  // The block-list zone suffix (beginning with a dot) taken out of the
  // short summary's list texts; empty takes nothing out. The road copies
  // the deployment's setting here before the summaries are prepared.
  std::string blocklistZoneSuffix;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLMESSAGEOUTPUT_H_
