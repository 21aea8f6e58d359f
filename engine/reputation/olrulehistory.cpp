#include "reputation/olrulehistory.h"

#include "foundation/ollog.h"

namespace Orlinde {

bool OLRuleHistory::init(const std::string& confdir, const std::string& /*workdir*/) {
  log_.log(kLogDebug, "OLRuleHistory: no rule history read from %s\n", confdir.c_str());
  return false;
}

bool OLRuleHistory::save() { return false; }

void OLRuleHistory::setMaxChangeBuffer(int32_t size) {
  if (size > 0) changeBuffer_ = size;
}

bool OLRuleHistory::hasEnoughTraining(int minimum) const {
  OLThreadSafe::SharedGuard hold(lock_);
  const double needed = static_cast<double>(minimum) * kMultiplier;
  return spamTotal_ >= needed && hamTotal_ >= needed;
}

bool OLRuleHistory::ruleCounters(int32_t id, double (&counters)[kCounters]) const {
  const auto it = rows_.find(id);
  if (it == rows_.end()) return false;
  for (int i = 0; i < kCounters; ++i) counters[i] = it->second.counters[i];
  return true;
}

}  // namespace Orlinde
