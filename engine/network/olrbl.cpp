#include "network/olrbl.h"

namespace Orlinde {

int32_t OLRbl::checkIp(const std::string& /*ip*/) { return 0; }

int32_t OLRbl::checkDomain(const std::string& /*domain*/) { return 0; }

void OLRbl::setNetworkCallback(void (*callback)(void*), void* user) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  networkCallback_ = callback;
  networkUser_ = user;
}

void OLRbl::networkCallbackPair(void (*&callback)(void*), void*& user) {
  OLThreadSafe::SharedGuard hold(*this);
  callback = networkCallback_;
  user = networkUser_;
}

}  // namespace Orlinde
