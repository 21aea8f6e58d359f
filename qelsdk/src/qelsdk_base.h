/*
 * Base library of the C components: thin wrappers over POSIX threads,
 * mutexes, condition variables and semaphores; whole-file record locks and
 * files opened under such a lock; unique file and directory names made from a
 * template; the logging scheme shared by every component; a bit-packed vector;
 * and wrappers over dynamic loading.
 *
 * Results use the codes of qelsdk_errors.h: 0 (QELSDK_OK) on success,
 * QELSDK_FAIL (1) on failure, QELSDK_TIMEDOUT (12) when a bounded wait
 * expires, QELSDK_PASS (15) when a try-lock finds the object taken.
 *
 * Thread safety: the thread wrappers are reentrant. The logging state (level,
 * host functions, statistics log hook) is process-wide and meant to be set
 * once before scanning threads start; writing log lines is safe from any
 * thread. Whole-file locks are fcntl record locks: they exclude other
 * processes, not other threads of this process, and vanish when the
 * descriptor is closed.
 */
#ifndef QELSDK_BASE_H
#define QELSDK_BASE_H

#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include "qelsdk_errors.h"
#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QELSDK_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define QELSDK_PRINTF(fmt_index, first_arg)
#endif

struct qel_sdk;

/* ------------------------------------------------------------------------ */
/* Threads and locks                                                         */
/* ------------------------------------------------------------------------ */

/* A POSIX mutex with default attributes. */
typedef pthread_mutex_t QELSDK_MUTEX;
/* A record holding one POSIX condition variable. */
typedef struct QELSDK_COND {
  pthread_cond_t cond;
} QELSDK_COND;
/* An unnamed POSIX semaphore, private to the process. */
typedef sem_t QELSDK_SEM;
/* A POSIX thread id; 0 once joined. */
typedef pthread_t QELSDK_THREAD;
/* Result of a thread function. */
typedef void *QELSDK_THREADRESULT;
typedef QELSDK_THREADRESULT (*QELSDK_THREAD_FUNC)(void *arg);

/* 0 on success, 1 on failure. */
QELSDK_API int qelsdk_mutex_init(QELSDK_MUTEX *mutex);
QELSDK_API int qelsdk_mutex_destroy(QELSDK_MUTEX *mutex);
/* Locks, retrying while interrupted (EINTR). Any other failure is logged as
 * "Unable to pthread_mutex_lock()" and returns 1. */
QELSDK_API int qelsdk_mutex_lock(QELSDK_MUTEX *mutex);
/* The same for unlocking ("Unable to pthread_mutex_unlock()"). */
QELSDK_API int qelsdk_mutex_unlock(QELSDK_MUTEX *mutex);
/* 0 when taken, 15 (QELSDK_PASS) when already locked (nothing logged), 1 on
 * another failure (logged "Error occured during pthread_mutex_trylock()"). */
QELSDK_API int qelsdk_mutex_trylock(QELSDK_MUTEX *mutex);

/* 0 on success; 1 for a null condition or a failure. */
QELSDK_API int qelsdk_cond_init(QELSDK_COND *cond);
QELSDK_API int qelsdk_cond_destroy(QELSDK_COND *cond);
QELSDK_API int qelsdk_cond_signal(QELSDK_COND *cond);
QELSDK_API int qelsdk_cond_broadcast(QELSDK_COND *cond);
/* REQUIRES: `mutex` held by the caller. 0 on wake-up, 12 for a time-out,
 * 1 for a null argument or another failure. Interrupted waits are resumed. */
QELSDK_API int qelsdk_cond_wait(QELSDK_COND *cond, QELSDK_MUTEX *mutex);
/* Bounded by the absolute `deadline` (seconds and microseconds since the
 * epoch, CLOCK_REALTIME); null waits without bound; 12 once it passes. */
QELSDK_API int qelsdk_cond_wait_deadline(QELSDK_COND *cond, QELSDK_MUTEX *mutex,
                                         const struct timeval *deadline);
/* Bounded by the relative `timeout`: null waits without bound, negative
 * seconds return 12 at once; otherwise deadline = now + timeout, saturating
 * at 2147483647 s 999999 us. */
QELSDK_API int qelsdk_cond_wait_timeout(QELSDK_COND *cond, QELSDK_MUTEX *mutex,
                                        const struct timeval *timeout);

/* Private to the process, starting at `initial`; `max` is not used. 0 or 1. */
QELSDK_API int qelsdk_sem_init(QELSDK_SEM *sem, unsigned initial, unsigned max);
QELSDK_API int qelsdk_sem_destroy(QELSDK_SEM *sem);
QELSDK_API int qelsdk_sem_post(QELSDK_SEM *sem);
/* 1 for null or a failure other than EINTR (which is retried). */
QELSDK_API int qelsdk_sem_wait(QELSDK_SEM *sem);
/* Sets *gotit to 0 and tries once: taken -> *gotit = 1, result 0; not
 * available -> 0 with *gotit 0; any other failure (or null) -> 1. */
QELSDK_API int qelsdk_sem_trywait(QELSDK_SEM *sem, int *gotit);
/* 1 for a null semaphore; null deadline waits without bound; 12 when the
 * absolute deadline passes. */
QELSDK_API int qelsdk_sem_wait_deadline(QELSDK_SEM *sem, const struct timeval *deadline);
/* Relative form; same rules as qelsdk_cond_wait_timeout. */
QELSDK_API int qelsdk_sem_wait_timeout(QELSDK_SEM *sem, const struct timeval *timeout);

/* Default attributes; 0 or 1. */
QELSDK_API int qelsdk_thread_create(QELSDK_THREAD *thread, QELSDK_THREAD_FUNC func, void *arg);
/* Joins (the thread result is dropped). 1 for null, an id of 0 (already
 * joined) or a failure; on success the id becomes 0 and the result is 0. */
QELSDK_API int qelsdk_thread_join(QELSDK_THREAD *thread);
QELSDK_API QELSDK_THREAD qelsdk_thread_self(void);

/* ------------------------------------------------------------------------ */
/* Files                                                                     */
/* ------------------------------------------------------------------------ */

/* Lock types of the whole-file locks. */
#define QELSDK_LOCK_READ 0
#define QELSDK_LOCK_WRITE 1

/* One non-blocking fcntl record lock over the whole file: a write lock when
 * `lock_type` is 1, else a read lock. Returns 0 or -1 (errno set). */
QELSDK_API int qelsdk_trylock_file(int fd, int lock_type);
/* The same lock, waiting for it (resumed after EINTR). 0 or -1. */
QELSDK_API int qelsdk_lock_file(int fd, int lock_type);

/* Opens `name` with the stdio-like `mode` ("r", "w", "a", each optionally
 * with "b"; "w" creates, files are created 0640), takes the whole-file lock of
 * `lock_type` (not waiting when `try_lock` is non-zero) and, only when `rm` is
 * set and the lock is held, truncates the file. Returns a stream that owns the
 * descriptor and the lock (close it with qelsdk_fclose), or null on failure
 * (logged). A file whose lock cannot be taken is neither truncated nor
 * removed. */
QELSDK_API FILE *qelsdk_aux_fopen_locked(const char *name, const char *mode, int lock_type, int rm,
                                         unsigned try_lock);
/* Mode "rb", read lock, waiting / not waiting. */
QELSDK_API FILE *qelsdk_fopen_locked(const char *name);
QELSDK_API FILE *qelsdk_fopen_trylocked(const char *name);
/* Mode "wb", write lock, truncated once locked; waiting / not waiting. */
QELSDK_API FILE *qelsdk_fcreate_locked(const char *name);
QELSDK_API FILE *qelsdk_fcreate_trylocked(const char *name);
/* The general form, waiting / not waiting for the lock. */
QELSDK_API FILE *qelsdk_fopen_locked_int(const char *name, const char *mode, int lock_type, int rm);
QELSDK_API FILE *qelsdk_fopen_trylocked_int(const char *name, const char *mode, int lock_type,
                                            int rm);
/* Closes the stream (dropping its lock); returns fclose's result. */
QELSDK_API int qelsdk_fclose(FILE *f);
/* Size in bytes, the stream position left unchanged; -1 when a seek fails,
 * the size does not fit in an int, or the file is empty. */
QELSDK_API int qelsdk_file_size(FILE *f);

/* Unique names. `path` ends in a run of "X" followed by a suffix of `slen`
 * characters (e.g. "mstatXXXXXXXX.gz" with slen 3); the X are replaced in
 * place from [0-9A-Za-z] and stepped until exclusive creation succeeds.
 * Failure: -1 with errno set (EINVAL for a bad template, ENOTDIR when the
 * directory part is not a directory, EEXIST when every name is taken).
 *
 * qelsdk_mkstemp: creates a file read-write with `mode` (0 means 0600) and
 *                 returns its open descriptor (the caller closes it).
 * qelsdk_mkdtemp: creates a directory with `mode` (0 means 0700); returns 0.
 * qelsdk_mkuniq:  creates a file with exactly `mode` (subject to the umask),
 *                 closes it and returns 0. */
QELSDK_API int qelsdk_mkstemp(char *path, int slen, int mode);
QELSDK_API int qelsdk_mkdtemp(char *path, int slen, int mode);
QELSDK_API int qelsdk_mkuniq(char *path, int slen, int mode);

/* ------------------------------------------------------------------------ */
/* Logging                                                                   */
/* ------------------------------------------------------------------------ */

/* Levels of the library's own scale. A line is written when its level is at
 * most the configured highest level (default QELSDK_LOG_ERROR). Lines go to
 * the system log (crit, err, warning, info, debug for levels 1..5; other
 * levels unchanged) or to the host's vsyslog function with the level
 * unmapped. */
#define QELSDK_LOG_ASSERT 1
#define QELSDK_LOG_ERROR 2
#define QELSDK_LOG_WARN 3
#define QELSDK_LOG_INFO 4
#define QELSDK_LOG_DEBUG 5

/* Host log functions (all optional; a null one leaves the system log in use
 * for its role). */
typedef void (*QELSDK_SYSLOG_OPEN_FUNC)(const char *ident);
typedef void (*QELSDK_SYSLOG_CLOSE_FUNC)(void);
typedef void (*QELSDK_VSYSLOG_FUNC)(int level, const char *format, va_list args);

/* The prefixed calls format the message into an 8192-byte buffer (longer
 * messages are cut) and write
 *   "[error (errno %d, specific err %d) at %s:%s():%d] %s"   level 2
 *   "[warning at %s:%s():%d] %s"                            level 3
 *   "[info at %s:%s():%d] %s"                               level 4
 *   "[debug at %s:%s():%d] %s"                              level 5
 * `file` names the caller's source, `func` its function. QELSDK_ERROR also
 * feeds the statistics log hook; QELSDK_ERROR_ex only when `mstat` is set. */
QELSDK_API void QELSDK_ERROR(const char *file, const char *func, int line, int sys_err, int code,
                             const char *format, ...) QELSDK_PRINTF(6, 7);
QELSDK_API void QELSDK_ERROR_ex(int mstat, const char *file, const char *func, int line,
                                int sys_err, int code, const char *format, ...)
    QELSDK_PRINTF(7, 8);
QELSDK_API void QELSDK_WARN(const char *file, const char *func, int line, const char *format, ...)
    QELSDK_PRINTF(4, 5);
QELSDK_API void QELSDK_INFO(const char *file, const char *func, int line, const char *format, ...)
    QELSDK_PRINTF(4, 5);
QELSDK_API void QELSDK_DEBUG(const char *file, const char *func, int line, const char *format, ...)
    QELSDK_PRINTF(4, 5);
QELSDK_API void QELSDK_vERROR(const char *file, const char *func, int line, int sys_err, int code,
                              const char *format, va_list args);
QELSDK_API void QELSDK_vWARN(const char *file, const char *func, int line, const char *format,
                             va_list args);
QELSDK_API void QELSDK_vINFO(const char *file, const char *func, int line, const char *format,
                             va_list args);
QELSDK_API void QELSDK_vDEBUG(const char *file, const char *func, int line, const char *format,
                              va_list args);

/* One line at `level`, also handed to the statistics log hook. */
QELSDK_API void qelsdk_syslog(int level, const char *format, ...) QELSDK_PRINTF(2, 3);
QELSDK_API void qelsdk_vsyslog(int level, const char *format, va_list args);
/* The same, with the hook only when `mstat` is non-zero. */
QELSDK_API void qelsdk_syslog_ex(int level, int mstat, const char *format, ...)
    QELSDK_PRINTF(3, 4);
QELSDK_API void qelsdk_vsyslog_ex(int level, int mstat, const char *format, va_list args);
/* Sets the highest level written; returns it. */
QELSDK_API int qelsdk_syslog_level(int level);
/* Installs the host's log functions (process-wide; set before threads start). */
QELSDK_API void qelsdk_set_syslog(QELSDK_SYSLOG_OPEN_FUNC open_fn, QELSDK_SYSLOG_CLOSE_FUNC close_fn,
                                  QELSDK_VSYSLOG_FUNC vsyslog_fn);
/* Installs `handle` as the statistics log hook (null is allowed), then calls
 * the host open function, or opens the system log with `ident` (process id in
 * each line, also on stderr when `onstderr` is set, facility user). */
QELSDK_API void qelsdk_syslog_open(const char *ident, int onstderr, struct qel_sdk *handle);
/* Host close function if installed, else closes the system log. */
QELSDK_API void qelsdk_syslog_close(void);

/* ------------------------------------------------------------------------ */
/* Bit-packed vector                                                         */
/* ------------------------------------------------------------------------ */

typedef uint32_t pvindex_t;

/* `count` bytes of payload in `data`, plus 3 bytes of slack so that a 32-bit
 * read at the start of the last entry stays inside the block. Entries are
 * `bis` bits wide, entry i starting at bit i * bis (bit 0 = least significant
 * bit of byte 0). */
typedef struct QELSDK_PV {
  unsigned char *data;
  pvindex_t bis;   /* bits per entry */
  pvindex_t count; /* bytes of payload */
} QELSDK_PV;

/* count = ceil(bis * max_count / 8) (in 64 bits). 7 when count exceeds
 * 4294967291, 2 when the block cannot be allocated, else 0 with a zeroed
 * block of count + 3 bytes. Owner: free with qelsdk_pv_free. */
QELSDK_API int qelsdk_pv_init(QELSDK_PV *pv, pvindex_t bis, pvindex_t max_count);
/* Fills all count + 3 bytes with `byte`; nothing without a block. */
QELSDK_API void qelsdk_pv_reset(QELSDK_PV *pv, int byte);
/* Frees the block; data, count and bis become null and 0. */
QELSDK_API void qelsdk_pv_free(QELSDK_PV *pv);

/* Entry accessors for entries of 1..25 bits. REQUIRES: index below the
 * number of entries the vector was sized for. */
static inline uint32_t qelsdk_pv_get(const QELSDK_PV *pv, pvindex_t index) {
  uint64_t bit = (uint64_t)index * pv->bis;
  const unsigned char *p = pv->data + (bit >> 3);
  uint32_t w = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
               ((uint32_t)p[3] << 24);
  return (w >> (bit & 7)) & (uint32_t)((1ull << pv->bis) - 1);
}
static inline void qelsdk_pv_set(QELSDK_PV *pv, pvindex_t index, uint32_t value) {
  uint64_t bit = (uint64_t)index * pv->bis;
  unsigned char *p = pv->data + (bit >> 3);
  uint32_t shift = (uint32_t)(bit & 7);
  uint32_t mask = (uint32_t)((1ull << pv->bis) - 1) << shift;
  uint32_t w = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
               ((uint32_t)p[3] << 24);
  w = (w & ~mask) | ((value << shift) & mask);
  p[0] = (unsigned char)w;
  p[1] = (unsigned char)(w >> 8);
  p[2] = (unsigned char)(w >> 16);
  p[3] = (unsigned char)(w >> 24);
}

/* ------------------------------------------------------------------------ */
/* Dynamic loading                                                           */
/* ------------------------------------------------------------------------ */

/* Opens a shared library with lazy binding; null on failure. Owner: close
 * with qelsdk_close_library. */
QELSDK_API void *qelsdk_load_library(const char *name);
/* Looks a symbol up; null when absent or for a null handle. */
QELSDK_API void *qelsdk_resolve_symbol(void *handle, const char *name);
/* Closes the library (null accepted); returns 0. */
QELSDK_API int qelsdk_close_library(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_BASE_H */
