// OLLockHold: one claim of an OLThreadSafe, released when the hold goes or
// earlier by release(). Unlike the guards of OLThreadSafe it may hold
// nothing (a null lock), take over a claim the caller already made (a
// successful TryClaim) and let go before the end of its scope.
//
// One thread: the thread that made the claim releases it.
#ifndef ORLINDE_ENGINE_SCORING_OLLOCKHOLD_H_
#define ORLINDE_ENGINE_SCORING_OLLOCKHOLD_H_

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLockHold {
 public:
  // Marks the constructor that takes over an existing claim.
  enum AdoptClaim { kAdopt };

  // Claims `lock` in `mode` (OLThreadSafe::kShared or kExclusive); a null
  // lock holds nothing.
  OLLockHold(OLThreadSafe* lock, int mode) : lock_(lock), mode_(mode) {
    if (lock_ != nullptr) lock_->Claim(mode_);
  }
  // Takes over the caller's claim of `lock` in `mode`.
  // REQUIRES: the calling thread holds `lock` in `mode`.
  OLLockHold(OLThreadSafe& lock, int mode, AdoptClaim) : lock_(&lock), mode_(mode) {}
  ~OLLockHold() { release(); }
  OLLockHold(const OLLockHold&) = delete;
  OLLockHold& operator=(const OLLockHold&) = delete;

  // Releases the claim now; later calls do nothing.
  void release() {
    if (lock_ != nullptr) lock_->Release(mode_);
    lock_ = nullptr;
  }

 private:
  OLThreadSafe* lock_;
  int mode_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLLOCKHOLD_H_
