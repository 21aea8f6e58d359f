#include "reputation/olwordhistory.h"

#include "foundation/ollog.h"

namespace Orlinde {

bool OLWordHistory::init(const std::string& confdir, const std::string& /*workdir*/) {
  if (log_ != nullptr) {
    log_->log(kLogDebug, "OLWordHistory: no word history %s read from %s\n", sourceFile(),
              confdir.c_str());
  }
  return false;
}

bool OLWordHistory::reload() { return false; }

bool OLWordHistory::save() { return false; }

void OLWordHistory::setMaxChangeBuffer(int32_t count) {
  if (count > 0) changeBuffer_ = count;
}

bool OLWordHistory::hasEnoughTraining(int minimum) const {
  OLThreadSafe::SharedGuard hold(lock_);
  const double needed = static_cast<double>(minimum) * kMultiplier;
  return hamTotal_ >= needed && spamTotal_ >= needed;
}

bool OLWordHistory::wordCounters(const std::string& word, double& ham, double& spam) const {
  const auto it = words_.find(word);
  if (it == words_.end()) return false;
  ham = it->second.ham;
  spam = it->second.spam;
  return true;
}

}  // namespace Orlinde
