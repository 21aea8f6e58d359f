// OLThreadSafe: a reader/writer lock that engine classes derive from or hold
// as a member. Stores that exist once in the engine take the shared mode for
// lookups and the exclusive mode for changes.
//
// Safe for concurrent use (that is its purpose). No fairness or upgrade
// guarantees beyond those of the POSIX read/write lock: a thread holding the
// shared mode must release it before asking for the exclusive mode.
#ifndef ORLINDE_ENGINE_OLTHREADSAFE_H_
#define ORLINDE_ENGINE_OLTHREADSAFE_H_

#include <pthread.h>

namespace Orlinde {

class OLThreadSafe {
 public:
  // Selects the writer-preferring kind of lock: a thread waiting for the
  // exclusive mode blocks new shared holders, so a steady stream of readers
  // cannot starve writers. A thread must then never take the shared mode
  // twice (the second request waits behind the writer).
  enum Preference { kPreferWriters };

  // The argument of Claim, TryClaim and Release.
  enum Mode : int { kExclusive = 0, kShared = 1 };

  // Creates the lock with default attributes.
  OLThreadSafe();
  explicit OLThreadSafe(Preference);
  virtual ~OLThreadSafe();

  OLThreadSafe(const OLThreadSafe&) = delete;
  OLThreadSafe& operator=(const OLThreadSafe&) = delete;

  // Blocks until the lock is held: shared (read) mode when `shared` is
  // non-zero, exclusive (write) mode when it is 0. Always returns 0; errors
  // of the lock primitive are not reported.
  int Claim(int shared);

  // As Claim, without blocking. Returns true when the lock was taken, false
  // when it is busy (or the primitive failed).
  bool TryClaim(int shared);

  // Unlocks whichever mode the calling thread holds. The argument is ignored;
  // callers pass the value they gave to Claim. Returns 0.
  // REQUIRES: the calling thread holds the lock (one Release per successful
  // Claim/TryClaim).
  int Release(int shared);

  // Holds the lock in shared mode from construction to destruction.
  class SharedGuard {
   public:
    explicit SharedGuard(OLThreadSafe& lock) : lock_(lock) { lock_.Claim(kShared); }
    ~SharedGuard() { lock_.Release(kShared); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

   private:
    OLThreadSafe& lock_;
  };

  // Holds the lock in exclusive mode from construction to destruction.
  class ExclusiveGuard {
   public:
    explicit ExclusiveGuard(OLThreadSafe& lock) : lock_(lock) { lock_.Claim(kExclusive); }
    ~ExclusiveGuard() { lock_.Release(kExclusive); }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

   private:
    OLThreadSafe& lock_;
  };

 private:
  pthread_rwlock_t rwlock_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_OLTHREADSAFE_H_
