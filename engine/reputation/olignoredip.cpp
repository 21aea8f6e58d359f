#include "reputation/olignoredip.h"


namespace Orlinde {

bool OLIgnoredIp::isIgnored(const std::string& ip) {
  OLThreadSafe::SharedGuard hold(*this);
  return addresses_.count(ip) != 0;
}

size_t OLIgnoredIp::size() {
  OLThreadSafe::SharedGuard hold(*this);
  return addresses_.size();
}

}  // namespace Orlinde
