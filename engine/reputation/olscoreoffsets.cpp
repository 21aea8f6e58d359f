#include "reputation/olscoreoffsets.h"

#include "foundation/olresult.h"

namespace Orlinde {

OLScoreOffsets::OLScoreOffsets(OLEngine* engine, const std::string& confdir,
                               const std::string& workdir, bool useScoreHistory,
                               bool useScoreOffsets, OLLog& log)
    : engine_(engine),
      log_(log),
      confdir_(confdir),
      workdir_(workdir),
      useScoreHistory_(useScoreHistory),
      useScoreOffsets_(useScoreOffsets) {}

int32_t OLScoreOffsets::getGlobalMessageScoreOffset(const std::string& /*hash*/) { return 0; }

int32_t OLScoreOffsets::getMessageScoreOffset(const std::string& /*hash*/) { return 0; }

int32_t OLScoreOffsets::getAddressScoreOffset(const std::string& /*address*/) { return 0; }

int OLScoreOffsets::addAddress(int32_t /*offset*/, const std::string& /*address*/) {
  return ORLINDE_RC_INVALID_ARGUMENT;
}

int OLScoreOffsets::deleteAddress(const std::string& /*address*/) {
  return ORLINDE_RC_INVALID_ARGUMENT;
}

int OLScoreOffsets::saveScoreOffsets() { return ORLINDE_RC_INVALID_ARGUMENT; }

void OLScoreOffsets::setMaxMessageOffsets(int32_t count) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  maxMessageOffsets_ = count;
}

int32_t OLScoreOffsets::maxMessageOffsets() {
  OLThreadSafe::SharedGuard hold(*this);
  return maxMessageOffsets_;
}

}  // namespace Orlinde
