// URL and domain extraction from the decoded bodies.
#include "scoring/olmessage.h"

#include "core/olengine.h"

namespace Orlinde {

void OLMessage::getDomains() {}

void OLMessage::getDomainsFromBodySection(const char*, unsigned) {}

void OLMessage::processUrls(const std::string&) {}

}  // namespace Orlinde
