#include "reputation/olrcptrep.h"

namespace Orlinde {

int OLRcptRep::checkAddresses(const std::vector<std::string>& /*addresses*/,
                              std::string& /*hit*/, bool /*flag*/) {
  return 0;
}

}  // namespace Orlinde
