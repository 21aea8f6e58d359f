#include "reputation/olignoredip.h"

#include "config/olscopedclaim.h"

namespace Orlinde {

bool OLIgnoredIp::isIgnored(const std::string& ip) {
  OLScopedClaim hold(*this, OLScopedClaim::kShared);
  return addresses_.count(ip) != 0;
}

size_t OLIgnoredIp::size() {
  OLScopedClaim hold(*this, OLScopedClaim::kShared);
  return addresses_.size();
}

}  // namespace Orlinde
