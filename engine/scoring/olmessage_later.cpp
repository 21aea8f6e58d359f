// Stages whose detectors belong to layers that are not part of the library yet. Each answers as a stage that found nothing, so the scoring road runs on and the verdict members keep their initial values.
#include "scoring/olmessage.h"

#include "core/olengine.h"

namespace Orlinde {

void OLMessage::getCountryCodes() {}

int OLMessage::reputationChecks(double&, int& offset, bool, bool) {
  offset = 0;
  return 0;
}

int OLMessage::runPsdk(const char*, unsigned) { return 0; }

void OLMessage::compute_messageHash() {}

void OLMessage::compute_messageHash2() {}

bool OLMessage::checkOrlinde1(const char*, unsigned, int&) { return false; }

std::string OLMessage::scoredatehash(int) { return std::string(); }

void OLMessage::addDigestToMap() {}

void OLMessage::backscatter_check() {}

bool OLMessage::isPhishTargetMsg() { return false; }

void OLMessage::preparePhishingStatus() {}

void OLMessage::getIPAddrs() {}

int OLMessage::checkApprovedOrBlockedDomainCache(double& weight, std::string& text) {
  weight = 0.0;
  text.clear();
  return 0;
}

void OLMessage::obfuscationChecks() {}

void OLMessage::spamcompilerChecks() {}

void OLMessage::pinkDomainChecks() {}

void OLMessage::emailDeferBookkeeping(int) {}

}  // namespace Orlinde
