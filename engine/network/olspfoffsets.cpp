#include "network/olspfoffsets.h"

namespace Orlinde {

bool OLSpfOffsets::parseRecord(const std::string& text) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  record_ = text;
  return false;
}

int32_t OLSpfOffsets::weight(const std::string& /*result*/) { return 0; }

std::string OLSpfOffsets::record() {
  OLThreadSafe::SharedGuard hold(*this);
  return record_;
}

}  // namespace Orlinde
