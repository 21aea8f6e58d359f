#include "reputation/oldomainrep.h"

namespace Orlinde {

bool OLDomainRep::getOffset(const std::string& /*domain*/, int32_t& /*offset*/,
                            int32_t& /*value2*/, bool /*flag*/) {
  return false;
}

}  // namespace Orlinde
