#include "reputation/olpinkdomain.h"

namespace Orlinde {

bool OLPinkDomain::isPink(const std::string& /*url*/, const std::set<std::string>& /*names*/) {
  return false;
}

}  // namespace Orlinde
