// OLScopedClaim: holds an OLThreadSafe lock for the lifetime of a scope,
// shared or exclusive, so that every Claim is paired with its Release on
// every path.
//
// One thread at a time (the guard belongs to the scope that made it).
#ifndef ORLINDE_ENGINE_CONFIG_OLSCOPEDCLAIM_H_
#define ORLINDE_ENGINE_CONFIG_OLSCOPEDCLAIM_H_

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLScopedClaim {
 public:
  static constexpr int kShared = 1;
  static constexpr int kExclusive = 0;

  // Blocks until `lock` is held in the given mode (kShared or kExclusive).
  OLScopedClaim(OLThreadSafe& lock, int shared) : lock_(&lock), shared_(shared) {
    lock_->Claim(shared_);
  }
  ~OLScopedClaim() { release(); }

  // Releases early; the destructor then does nothing.
  void release() {
    if (lock_ != nullptr) lock_->Release(shared_);
    lock_ = nullptr;
  }

  OLScopedClaim(const OLScopedClaim&) = delete;
  OLScopedClaim& operator=(const OLScopedClaim&) = delete;

 private:
  OLThreadSafe* lock_;
  int shared_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CONFIG_OLSCOPEDCLAIM_H_
