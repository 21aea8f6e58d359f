#include "update/olxmlrpc.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "foundation/ollog.h"
#include "foundation/olutils.h"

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
  log_.log(kLogTrace, "OLXmlRpc module: no network client for data set %d\n", dataSet);
  return kNoConnection;
}

int OLXmlRpc::getEngineUpdate(const std::string& /*directory*/) {
  log_.log(kLogTrace, "OLXmlRpc module: no network client for the engine update\n");
  return kNoConnection;
}

void OLXmlRpc::setTransferSettings(const TransferSettings& settings) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  transfer_ = settings;
}

OLXmlRpc::TransferSettings OLXmlRpc::transferSettings() {
  OLThreadSafe::SharedGuard hold(*this);
  return transfer_;
}

void OLXmlRpc::hostchange(const std::string& host) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  host_ = host;
  resolveHost_ = true;
}

std::string OLXmlRpc::host() {
  OLThreadSafe::SharedGuard hold(*this);
  return host_;
}

bool OLXmlRpc::hostNeedsResolving() {
  OLThreadSafe::SharedGuard hold(*this);
  return resolveHost_;
}

int OLXmlRpc::uploadAllMstat(const std::string& directory, const std::string& /*url*/,
                             const std::string& prefix, bool cleanupOnly,
                             bool /*bypassProxy*/) {
  if (!cleanupOnly) return kNoConnection;
  std::vector<std::string> paths;
  OLUtils::addFilesToVector(prefix, paths, directory);
  const time_t now = time(nullptr);
  for (const std::string& path : paths) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size > 0 && now - st.st_mtime > kStatFileMaxAge_s) {
      if (std::remove(path.c_str()) == 0) {
        log_.log(kLogDebug, "OLXmlRpc module: removed old statistics file %s\n", path.c_str());
      }
    }
  }
  return 0;
}

}  // namespace Orlinde
