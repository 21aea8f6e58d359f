#include "network/oldnsresolver.h"

namespace Orlinde {

bool OLDnsResolver::init(const std::string& /*workdir*/, bool /*reset*/) {
  initCalls_.fetch_add(1);
  return false;
}

bool OLDnsResolver::lookupA(const std::string& /*name*/, unsigned /*timeout_s*/,
                            std::vector<std::string>& answers) {
  answers.clear();
  return false;
}

void OLDnsResolver::addmstat(OLQelsdk* /*stats*/) {}

}  // namespace Orlinde
