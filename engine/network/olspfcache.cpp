#include "network/olspfcache.h"

namespace Orlinde {

bool OLSpfCache::lookup(const std::string& /*domain*/, const std::string& /*ip*/,
                        std::string& /*result*/) {
  return false;
}

void OLSpfCache::clear() {}

}  // namespace Orlinde
