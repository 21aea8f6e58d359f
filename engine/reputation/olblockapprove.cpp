#include "reputation/olblockapprove.h"

#include "foundation/olutils.h"

namespace Orlinde {

bool OLBlockApprove::anyListed(const std::set<std::string>& list,
                               const std::vector<std::string>& addresses) {
  for (std::string a : addresses) {
    OLUtils::lowerstring(a);
    if (list.count(a) != 0) return true;
  }
  return false;
}

bool OLBlockApprove::init(const std::string& /*confdir*/) { return false; }

int OLBlockApprove::checkBA(const std::vector<std::string>& addresses) {
  OLThreadSafe::SharedGuard hold(*this);
  if (anyListed(approved_, addresses)) return kApproved;
  if (anyListed(blocked_, addresses)) return kBlocked;
  return kNeither;
}

int OLBlockApprove::checkRestrictToMe(const std::vector<std::string>& recipients) {
  OLThreadSafe::SharedGuard hold(*this);
  return anyListed(restrictToMe_, recipients) ? 1 : 0;
}

int OLBlockApprove::checkApprovedRcpt(const std::vector<std::string>& recipients) {
  OLThreadSafe::SharedGuard hold(*this);
  return anyListed(approvedRcpt_, recipients) ? 1 : 0;
}

}  // namespace Orlinde
