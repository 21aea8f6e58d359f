#include "reputation/olsenderiprep.h"

namespace Orlinde {

bool OLSenderIpRep::getOffset(const std::string& /*sender*/, const std::string& /*ip*/,
                              int32_t& /*offset*/) {
  return false;
}

}  // namespace Orlinde
