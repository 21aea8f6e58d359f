// Read/write lock of the answer cache: a thin layer over the platform lock
// that reports results as dns_status codes.
//
// A waiting writer goes before new readers. With readers preferred, sixteen
// threads looking answers up kept one put waiting for minutes on a busy
// machine (the lock was never free of readers), so answers stopped being
// cached. The lock is not recursive for readers either way: no caller takes
// it twice.
#include <pthread.h>

#include <cerrno>

#include "dns.h"

struct dns_rwlock {
  pthread_rwlock_t dnsrw_rwlock;
};

namespace {

int map_error(int err) {
  switch (err) {
    case 0: return 0;
    case EPERM: return DNS_E_PERM;
    case EAGAIN: return DNS_E_AGAIN;
    case ENOMEM: return DNS_E_NOMEM;
    case EBUSY: return DNS_E_BUSY;
    case EINVAL: return DNS_E_INVAL;
    case EDEADLK: return DNS_E_DEADLK;
    default: return DNS_E_FAIL;
  }
}

}  // namespace

extern "C" dns_rwlock* dns_rwlock_new(void) {
  return static_cast<dns_rwlock*>(dns_calloc(1, sizeof(dns_rwlock)));
}

extern "C" int dns_rwlock_init(dns_rwlock* rwlock, int /*flags: no effect*/) {
  if (rwlock == nullptr) return DNS_E_INVAL;
  pthread_rwlockattr_t attr;
  int r = pthread_rwlockattr_init(&attr);
  if (r != 0) return map_error(r);
  r = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (r == 0) r = pthread_rwlock_init(&rwlock->dnsrw_rwlock, &attr);
  pthread_rwlockattr_destroy(&attr);
  return map_error(r);
}

extern "C" int dns_rwlock_destroy(dns_rwlock* rwlock) {
  if (rwlock == nullptr) return DNS_E_INVAL;
  return map_error(pthread_rwlock_destroy(&rwlock->dnsrw_rwlock));
}

extern "C" void dns_rwlock_free(dns_rwlock* rwlock) { dns_free(rwlock); }

extern "C" int dns_rwlock_rdlock(dns_rwlock* rwlock) {
  if (rwlock == nullptr) return DNS_E_INVAL;
  return map_error(pthread_rwlock_rdlock(&rwlock->dnsrw_rwlock));
}

extern "C" int dns_rwlock_tryrdlock(dns_rwlock* rwlock) {
  if (rwlock == nullptr) return DNS_E_INVAL;
  return map_error(pthread_rwlock_tryrdlock(&rwlock->dnsrw_rwlock));
}

extern "C" int dns_rwlock_wrlock(dns_rwlock* rwlock) {
  if (rwlock == nullptr) return DNS_E_INVAL;
  return map_error(pthread_rwlock_wrlock(&rwlock->dnsrw_rwlock));
}

extern "C" int dns_rwlock_trywrlock(dns_rwlock* rwlock) {
  if (rwlock == nullptr) return DNS_E_INVAL;
  return map_error(pthread_rwlock_trywrlock(&rwlock->dnsrw_rwlock));
}

extern "C" int dns_rwlock_unlock(dns_rwlock* rwlock) {
  if (rwlock == nullptr) return DNS_E_INVAL;
  return map_error(pthread_rwlock_unlock(&rwlock->dnsrw_rwlock));
}
