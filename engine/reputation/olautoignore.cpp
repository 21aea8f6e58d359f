#include "reputation/olautoignore.h"

#include <ctime>

#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {

int OLAutoIgnore::restoreIpMap(const std::string& confdir) {
  const std::string path = confdir + OLUtils::dir_separator() + kFileName;
  if (!OLUtils::fileExists(path)) return kRestored;
  return kBadFile;
}

bool OLAutoIgnore::saveIpMap(const std::string& /*confdir*/) { return false; }

void OLAutoIgnore::refreshIgnoreList() {}

bool OLAutoIgnore::isIgnored(const std::string& /*ip*/) { return false; }

void OLAutoIgnore::setMaxEntries(int32_t n) {
  {
    OLThreadSafe::ExclusiveGuard hold(*this);
    maxEntries_ = n;
  }
  log_.log(kLogDebug, "OLAutoIgnore: autoignore maxEntries set to %d\n", n);
}

void OLAutoIgnore::setMinRequired(int32_t n) {
  {
    OLThreadSafe::ExclusiveGuard hold(*this);
    minRequired_ = n;
  }
  log_.log(kLogDebug, "OLAutoIgnore: autoignore minIpsRequired set to %d\n", n);
}

void OLAutoIgnore::setAutoignoreTTL(int32_t seconds) {
  {
    OLThreadSafe::ExclusiveGuard hold(*this);
    ttl_s_ = seconds;
    nextExpiry_ = static_cast<long>(time(nullptr)) + seconds;
  }
  log_.log(kLogDebug, "OLAutoIgnore: autoignore TTL set to %d\n", seconds);
}

int32_t OLAutoIgnore::maxEntries() {
  OLThreadSafe::SharedGuard hold(*this);
  return maxEntries_;
}

int32_t OLAutoIgnore::minRequired() {
  OLThreadSafe::SharedGuard hold(*this);
  return minRequired_;
}

int32_t OLAutoIgnore::ttl_s() {
  OLThreadSafe::SharedGuard hold(*this);
  return ttl_s_;
}

long OLAutoIgnore::nextExpiry() {
  OLThreadSafe::SharedGuard hold(*this);
  return nextExpiry_;
}

}  // namespace Orlinde
