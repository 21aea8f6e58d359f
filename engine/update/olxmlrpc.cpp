#include "update/olxmlrpc.h"

#include "config/olscopedclaim.h"
#include "foundation/ollog.h"

namespace Orlinde {

OLXmlRpc::OLXmlRpc(OLLog& log) : log_(log) {}

void OLXmlRpc::setProductName(const std::string& name) {
  OLScopedClaim hold(*this, OLScopedClaim::kExclusive);
  productName_ = name;
}

void OLXmlRpc::setProductVersion(const std::string& version) {
  OLScopedClaim hold(*this, OLScopedClaim::kExclusive);
  productVersion_ = version;
}

void OLXmlRpc::setProductId(const std::string& id) {
  OLScopedClaim hold(*this, OLScopedClaim::kExclusive);
  productId_ = id;
}

std::string OLXmlRpc::productName() {
  OLScopedClaim hold(*this, OLScopedClaim::kShared);
  return productName_;
}

std::string OLXmlRpc::productVersion() {
  OLScopedClaim hold(*this, OLScopedClaim::kShared);
  return productVersion_;
}

std::string OLXmlRpc::productId() {
  OLScopedClaim hold(*this, OLScopedClaim::kShared);
  return productId_;
}

void OLXmlRpc::setNetworkCallback(void (*callback)(void*), void* user) {
  OLScopedClaim hold(*this, OLScopedClaim::kExclusive);
  networkCallback_ = callback;
  networkUser_ = user;
}

int OLXmlRpc::getCacheFiles(const std::string& /*directory*/, int dataSet) {
  log_.log(6, "OLXmlRpc module: no network client for data set %d\n", dataSet);
  return kNoConnection;
}

int OLXmlRpc::getEngineUpdate(const std::string& /*directory*/) {
  log_.log(6, "OLXmlRpc module: no network client for the engine update\n");
  return kNoConnection;
}

}  // namespace Orlinde
