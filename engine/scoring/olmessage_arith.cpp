// Score arithmetic: weight to score, the statistical combinations, automatic training and score offsets.
#include "scoring/olmessage.h"

#include "core/olengine.h"

namespace Orlinde {

int OLMessage::getNoNetScore(double) { return 0; }

int OLMessage::getScoringMethodAndScore(double&, double&, double&) { return score; }

double OLMessage::bayesianWordScore() { return 0.0; }

void OLMessage::setWordBayesProbGlobal() {}

int OLMessage::updateTrainingAssumedStats(int) { return 0; }

int OLMessage::apply_score_offsets(int&, bool& applied) {
  applied = false;
  return 0;
}

}  // namespace Orlinde
