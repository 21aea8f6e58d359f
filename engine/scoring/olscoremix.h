// OLScoreMix: the numbers one message's score is mixed from: the rule
// weight and rule score, the offsets the stages gather, the statistical
// probabilities and their word sets, the thresholds and clamps, the bulk
// check's proposal and the training thresholds.
//
// Writers: the constructor (copies of the engine's options), the rule
// passes (ruleWeight), the stages (offsets, clamps, verdict flags) and the
// score arithmetic and combination (probabilities, ruleScore, score).
// The summaries and extra information read it after the pass.
//
// Owned by one OLMessage; one thread at a time, as the message.
#ifndef ORLINDE_ENGINE_SCORING_OLSCOREMIX_H_
#define ORLINDE_ENGINE_SCORING_OLSCOREMIX_H_

#include <set>
#include <string>

namespace Orlinde {

class OLScoreMix {
 public:
  // Public: the stages of several files read and write them, and tests
  // inspect them.

  int ruleScore = 0;
  int luaScore = 0;
  double weightOffset = 0.0;
  double ruleWeight = 0.0;
  int totalOffset = 0;
  bool isBounce = false;
  int maxScore = 98;
  int minScore = 2;
  bool verdictFinal = false;
  int spamThreshold = 0;
  int hamThreshold = 0;
  int score = 0;
  int rblOffset = 0;
  int lblOffset = 0;
  int dnsblOffset = 0;
  int msgblOffset = 0;
  bool listVerdict = false;
  int hamOffset = 0;
  double wordBayesGlobal = 0.5;
  double wordBayesLocal = 0.5;
  int autoTrainHigh = 0;
  int autoTrainLow = 0;
  int bulkScore = -1111;
  int bulkReply = 0;
  double wordBayesProb = 0.5;
  double robinsonProb = 0.5;
  double comboProb = 0.5;
  // Whether the pass runs the assumed training (off for a training call
  // that trains after the pass), and how often the road ran it in this
  // message's life.
  bool assumedTraining = true;
  int assumedTrainingCalls = 0;

  // The message's words for word Bayes and the words left out of it,
  // filled by the word tokenizer (bayesianWordScore).
  std::set<std::string> bayesWords;
  std::set<std::string> bayesWordsExcluded;
  int spfOffset = 0;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLSCOREMIX_H_
