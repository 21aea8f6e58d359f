// Stages whose detectors belong to layers that are not part of the library
// yet. Each answers as a stage that found nothing, so the scoring road runs
// on and the verdict members keep their initial values.
#include "scoring/olscoringengine.h"
#include "scoring/olmessage.h"

namespace Orlinde {

void OLMessage::getCountryCodes() {}

int OLMessage::reputationChecks(double&, int& offset, bool, bool) {
  offset = 0;
  return 0;
}


int OLMessage::checkApprovedOrBlockedDomainCache(double& weight, std::string& text) {
  weight = 0.0;
  text.clear();
  return 0;
}

bool OLMessage::checkBulk(int, const std::string&, int& networkFailure) {
  networkFailure = 0;
  return false;
}

void OLMessage::borrowLuaMachine() { passState.luaMachine = nullptr; }

void OLMessage::returnLuaMachine() { passState.luaMachine = nullptr; }

void OLMessage::luaCalculateScore() {}

void OLMessage::setLuaProcessingMode(int) {}

bool OLMessage::ipListCheckerEnabled() { return false; }

bool OLMessage::ipListIgnores(const std::string&) { return false; }

void OLMessage::emailDeferBookkeeping(int) {}

}  // namespace Orlinde
