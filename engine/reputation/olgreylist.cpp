#include "reputation/olgreylist.h"

#include "foundation/ollog.h"

namespace Orlinde {

bool OLGreyList::loadGreylistMap(const std::string& path) {
  log_.log(kLogDebug, "OLGreyList: no greylist entries read from %s\n", path.c_str());
  return false;
}

int OLGreyList::check(const std::string& /*sender*/, const std::string& /*recipient*/,
                      const std::string& /*ip*/) {
  return kPass;
}

}  // namespace Orlinde
