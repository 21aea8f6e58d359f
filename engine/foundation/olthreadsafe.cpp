/*
 * Maps claims and releases straight onto one POSIX read/write lock, whose kind the constructor
 * fixes; no state is kept beside it.
 */
#include "olthreadsafe.h"

namespace Orlinde {

OLThreadSafe::OLThreadSafe() { pthread_rwlock_init(&rwlock_, nullptr); }

OLThreadSafe::OLThreadSafe(Preference) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // In glibc the plain PREFER_WRITER kind still lets new readers pass a waiting writer; only this
  // NONRECURSIVE one holds them back.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rwlock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

OLThreadSafe::~OLThreadSafe() { pthread_rwlock_destroy(&rwlock_); }

int OLThreadSafe::Claim(int shared) {
  if (shared != 0) {
    pthread_rwlock_rdlock(&rwlock_);
  } else {
    pthread_rwlock_wrlock(&rwlock_);
  }
  return 0;
}

bool OLThreadSafe::TryClaim(int shared) {
  const int rc = shared != 0 ? pthread_rwlock_tryrdlock(&rwlock_)
                             : pthread_rwlock_trywrlock(&rwlock_);
  return rc == 0;
}

int OLThreadSafe::Release(int /*shared*/) {
  // POSIX has one unlock call for both modes.
  pthread_rwlock_unlock(&rwlock_);
  return 0;
}

}  // namespace Orlinde
