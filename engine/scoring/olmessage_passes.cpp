// The two rule passes over the borrowed rule copy.
#include "scoring/olmessage.h"

#include "core/olengine.h"

namespace Orlinde {

double OLMessage::rules_score(double weight, double, bool) { return weight; }

void OLMessage::preHamThresholdChecks() {}

bool OLMessage::resetRulesIfPinkParent(double&) { return false; }

void OLMessage::find_boolean_subrules(std::map<int, int>& set, int ruleId) { set[ruleId] = 1; }

double OLMessage::evaluate_rules(int) { return 0.0; }

}  // namespace Orlinde
