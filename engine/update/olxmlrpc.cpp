#include "update/olxmlrpc.h"

#include "foundation/ollog.h"

namespace Orlinde {

OLXmlRpc::OLXmlRpc(OLLog& log) : log_(log) {}

void OLXmlRpc::setProductName(const std::string& name) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  productName_ = name;
}

void OLXmlRpc::setProductVersion(const std::string& version) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  productVersion_ = version;
}

void OLXmlRpc::setProductId(const std::string& id) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  productId_ = id;
}

std::string OLXmlRpc::productName() {
  OLThreadSafe::SharedGuard hold(*this);
  return productName_;
}

std::string OLXmlRpc::productVersion() {
  OLThreadSafe::SharedGuard hold(*this);
  return productVersion_;
}

std::string OLXmlRpc::productId() {
  OLThreadSafe::SharedGuard hold(*this);
  return productId_;
}

void OLXmlRpc::setNetworkCallback(void (*callback)(void*), void* user) {
  OLThreadSafe::ExclusiveGuard hold(*this);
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
