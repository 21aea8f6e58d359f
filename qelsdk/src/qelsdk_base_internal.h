/*
 * Base-library declarations used inside the library only (not exported):
 * consistency checks, the current log level and, for C++, a scoped holder of
 * a QELSDK_MUTEX.
 */
#ifndef QELSDK_BASE_INTERNAL_H
#define QELSDK_BASE_INTERNAL_H

#include "qelsdk_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Consistency check: logs "[assertion at %s:%s():%d] for '%s'" at level 1
 * and returns; processing goes on. */
void qelsdk_assert_log(const char *file, const char *func, int line, const char *expr);
/* Evaluates `expr`; when false, logs the assertion line with `src` as the
 * source name. The value of the macro is the truth of `expr` (0 or 1). */
#define QELSDK_CHECK(src, expr) \
  ((expr) ? 1 : (qelsdk_assert_log((src), __func__, __LINE__, #expr), 0))

/* Returns the highest level written. */
int qelsdk_get_syslog_level(void);

#ifdef __cplusplus
}

/* Holds a QELSDK_MUTEX for one scope: the constructor locks it (a failure is
 * logged by qelsdk_mutex_lock and leaves held() false), the destructor
 * unlocks it when still held, so that no way out of the scope leaves it
 * locked. Unlock() releases it early for callers that act on the unlock
 * result. Used by one thread. */
class QelsdkMutexGuard {
 public:
  explicit QelsdkMutexGuard(QELSDK_MUTEX *mutex)
      : mutex_(mutex), held_(qelsdk_mutex_lock(mutex) == QELSDK_OK) {}
  ~QelsdkMutexGuard() { Unlock(); }
  QelsdkMutexGuard(const QelsdkMutexGuard &) = delete;
  QelsdkMutexGuard &operator=(const QelsdkMutexGuard &) = delete;

  /* True while the mutex is held. */
  bool held() const { return held_; }
  /* Unlocks a held mutex: 0, or 1 (QELSDK_FAIL) when unlocking failed; 0
   * when it is not held. */
  int Unlock() {
    if (!held_) return QELSDK_OK;
    held_ = false;
    return qelsdk_mutex_unlock(mutex_);
  }
  /* Takes the mutex again after Unlock(): 0, or 1 when locking failed. */
  int Lock() {
    if (held_) return QELSDK_OK;
    held_ = qelsdk_mutex_lock(mutex_) == QELSDK_OK;
    return held_ ? QELSDK_OK : QELSDK_FAIL;
  }

 private:
  QELSDK_MUTEX *mutex_;
  bool held_;
};
#endif

#endif /* QELSDK_BASE_INTERNAL_H */
