// Base library of the C components: thread wrappers, whole-file locks,
// locked opening, unique names, the bit-packed vector and dynamic loading.
// Logging lives in qelsdk_log.cpp.
#include "qelsdk_base.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace {

// Wraps pthread, semaphore, fcntl and dlopen calls so that C callers get QELSDK_* codes, plain
// return values or null pointers. Timed waits turn a relative timeout into one absolute deadline
// and pass through CondWaitUntil or SemWaitUntil, so a retry after an interruption does not
// lengthen the wait. The locked openers meet in qelsdk_aux_fopen_locked, which opens, locks,
// truncates and only then builds the stream. The unique-name calls share MakeUnique, where
// exclusive creation, not randomness, settles who owns a name. Apart from the constants there is
// no shared state; objects, buffers and descriptors belong to the caller.
constexpr const char kSrc[] = "qelsdk_base";

// Absolute CLOCK_REALTIME deadline of a timeval (microseconds to nanoseconds).
timespec ToTimespec(const struct timeval &tv) {
  timespec ts;
  ts.tv_sec = tv.tv_sec;
  // Expects tv_usec in 0..999999. A caller's own deadline is not normalised: 1000000 would give
  // 1000000000 ns, which the timed waits reject with EINVAL once they have to block.
  ts.tv_nsec = static_cast<long>(tv.tv_usec) * 1000L;
  return ts;
}

// now + timeout, microseconds normalised to 0..999999. The sum is formed in
// 64 bits with overflow checks (a caller's microseconds may be any value,
// negative included) and saturates at the largest time_t, so the result
// never depends on a 32-bit time_t and never wraps; a sum before the epoch
// becomes the epoch, a deadline already passed.
struct timeval DeadlineFrom(const struct timeval &timeout) {
  // The default condition clock and sem_timedwait both measure against CLOCK_REALTIME, so the
  // start point must be wall-clock time; a monotonic reading here would give a meaningless
  // deadline.
  struct timeval now;
  gettimeofday(&now, nullptr);
  int64_t usec = static_cast<int64_t>(now.tv_usec) % 1000000;
  int64_t carry = static_cast<int64_t>(timeout.tv_usec) / 1000000;
  usec += static_cast<int64_t>(timeout.tv_usec) % 1000000;  // |usec| < 2000000
  carry += usec / 1000000;
  usec %= 1000000;
  // C++ division truncates toward zero, so a negative remainder borrows one second. With now at
  // 200000 us and a timeout of -1500000 us, carry is -1 and usec -300000; the borrow makes them -2
  // and 700000, which is the wanted -1.3 s.
  if (usec < 0) {
    usec += 1000000;
    carry -= 1;
  }
  const int64_t kMax = static_cast<int64_t>(std::numeric_limits<time_t>::max());
  int64_t total = 0;
  struct timeval deadline;
  // The carry is added first, then the timeout's seconds, each step checked. The comparison with
  // kMax matters where time_t is narrower than 64 bits, since the cast further down would
  // otherwise cut the value.
  if (__builtin_add_overflow(static_cast<int64_t>(now.tv_sec), carry, &total) ||
      __builtin_add_overflow(total, static_cast<int64_t>(timeout.tv_sec), &total) || total > kMax) {
    deadline.tv_sec = std::numeric_limits<time_t>::max();
    deadline.tv_usec = 999999;
  } else if (total < 0) {
    deadline.tv_sec = 0;
    deadline.tv_usec = 0;
  } else {
    deadline.tv_sec = static_cast<time_t>(total);
    deadline.tv_usec = static_cast<suseconds_t>(usec);
  }
  return deadline;
}

// The caller must hold the mutex; it is released during the wait and held again on return, a
// timeout included. QELSDK_OK can also come from a spurious wakeup, so callers have to test their
// condition again in a loop. A null deadline waits without limit.
int CondWaitUntil(QELSDK_COND *cond, QELSDK_MUTEX *mutex, const struct timeval *deadline) {
  if (cond == nullptr || mutex == nullptr) return QELSDK_FAIL;
  int rc;
  if (deadline == nullptr) {
    do {
      rc = pthread_cond_wait(&cond->cond, mutex);
    } while (rc == EINTR);
  } else {
    timespec ts = ToTimespec(*deadline);
    do {
      rc = pthread_cond_timedwait(&cond->cond, mutex, &ts);
    } while (rc == EINTR);
  }
  if (rc == 0) return QELSDK_OK;
  // The pthread calls return their error code directly and leave errno out of it, unlike the sem_*
  // calls in SemWaitUntil.
  return rc == ETIMEDOUT ? QELSDK_TIMEDOUT : QELSDK_FAIL;
}

// Takes one unit of the semaphore. The sem_* calls report through errno, so it is read straight
// after the call. A unit that is available is taken even when the deadline has already passed.
int SemWaitUntil(QELSDK_SEM *sem, const struct timeval *deadline) {
  if (sem == nullptr) return QELSDK_FAIL;
  int rc;
  if (deadline == nullptr) {
    do {
      rc = sem_wait(sem);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? QELSDK_OK : QELSDK_FAIL;
  }
  timespec ts = ToTimespec(*deadline);
  do {
    rc = sem_timedwait(sem, &ts);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return QELSDK_OK;
  return errno == ETIMEDOUT ? QELSDK_TIMEDOUT : QELSDK_FAIL;
}

// Sets an advisory lock on the whole file; a lock_type other than QELSDK_LOCK_WRITE means a shared
// lock. The descriptor needs matching access: reading for a shared lock, writing for an exclusive
// one. POSIX record locks belong to the process: they do not exclude its own threads, and closing
// any descriptor of the same file drops them.
int SetFileLock(int fd, int lock_type, int cmd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = lock_type == QELSDK_LOCK_WRITE ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however it grows
  int rc;
  do {
    // F_SETLKW sleeps until the lock is free and may be interrupted by a signal, hence the retry.
    // F_SETLK returns -1 at once on a conflict.
    rc = fcntl(fd, cmd, &fl);
  } while (rc == -1 && errno == EINTR && cmd == F_SETLKW);
  return rc;
}

// Parses an fopen-style mode into open(2) flags and the mode given to
// fdopen(3). Returns false for an invalid mode.
bool ParseOpenMode(const char *mode, int *flags, const char **stream_mode) {
  if (mode == nullptr) return false;
  int access = O_RDONLY;
  int extra = 0;
  bool write_taken = false;
  bool plus = false;
  for (const char *p = mode; *p != '\0'; ++p) {
    switch (*p) {
      case 'r':
        // Only 'w' and 'a' set write_taken, so order counts: "wr" is refused, while "rw" passes
        // and ends as write-only with creation.
        if (write_taken) return false;
        break;
      case 'w':
        if (write_taken) return false;
        access = O_WRONLY;
        // O_TRUNC is left out on purpose of the flags: the file may be locked by another process,
        // so emptying it has to wait until the lock is held.
        extra = O_CREAT;
        write_taken = true;
        break;
      case 'a':
        if (write_taken) return false;
        access = O_WRONLY;
        // Appending does not add O_CREAT, so the file must already exist.
        extra = O_APPEND;
        write_taken = true;
        break;
      case 'b':
        break;
      case '+':
        plus = true;
        break;
      default:
        return false;
    }
  }
  // Applied after the loop so that '+' works in any position: "w+b" and "wb+" both give O_RDWR
  // with O_CREAT.
  if (plus) access = O_RDWR;
  *flags = access | extra;
  // The stream mode must agree with the descriptor's access mode; "w" given
  // to fdopen does not truncate.
  if (extra & O_APPEND) {
    *stream_mode = plus ? "a+" : "a";
  } else if (access == O_RDWR) {
    *stream_mode = "r+";
  } else if (access == O_WRONLY) {
    *stream_mode = "w";
  } else {
    *stream_mode = "r";
  }
  return true;
}

// The odometer in MakeUnique steps to the next character of this string, so each character must
// occur once, and '0' must stay first because a wrapped position restarts there.
constexpr char kNameAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kNameAlphabetLen = 62;

// Selects what MakeUnique creates and returns: an open descriptor for kFile, 0 for a directory,
// and 0 for a file that is created and closed again.
enum class UniqueKind { kFile, kDirectory, kClosedFile };

// Fills all n bytes, whatever getrandom delivers. It may return fewer bytes than asked, so the
// loop continues from what it has; an error other than EINTR leaves the rest to the fallback.
void RandomBytes(unsigned char *out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (got < n) {
    // Fallback: a time- and pid-seeded mix (names are still made unique by
    // exclusive creation).
    uint64_t x = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                 reinterpret_cast<uintptr_t>(out);
    // Starts at got, so bytes already received from the kernel are kept. Each remaining byte is
    // the low byte of one SplitMix64 step.
    for (size_t i = got; i < n; ++i) {
      x += 0x9e3779b97f4a7c15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      out[i] = static_cast<unsigned char>(z ^ (z >> 31));
    }
  }
}

// Replaces the run of X characters that stands just before the last slen characters of path, then
// creates the object. The path is edited in place, so it must be writable, and it holds the final
// name on success. On failure the result is -1 with errno set, and the X characters may already be
// overwritten.
int MakeUnique(char *path, int slen, int mode, UniqueKind kind) {
  if (path == nullptr || slen < 0) {
    errno = EINVAL;
    return -1;
  }
  size_t len = std::strlen(path);
  if (static_cast<size_t>(slen) > len) {
    errno = EINVAL;
    return -1;
  }
  // For "/tmp/aXXXX.db" with slen 3, len is 13, end is 10 and start stops at 6, so positions 6 to
  // 9 are random and ".db" stays.
  size_t end = len - static_cast<size_t>(slen);  // first suffix character
  size_t start = end;
  while (start > 0 && path[start - 1] == 'X') --start;
  // Without any X the range is empty: the path is tried once as it stands, and an existing one
  // fails with EEXIST.
  if (end > start) {
    unsigned char rnd[256];
    for (size_t pos = start; pos < end;) {
      size_t n = std::min(sizeof(rnd), end - pos);
      RandomBytes(rnd, n);
      for (size_t i = 0; i < n; ++i, ++pos) path[pos] = kNameAlphabet[rnd[i] % kNameAlphabetLen];
    }
  }
  // The directory part must exist and be a directory.
  size_t slash = start;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  // A path without a slash is relative to the current directory and needs no check.
  if (slash > 0) {
    // The directory is everything before the last slash ("/" for a file
    // directly under the root).
    // The path is cut at that slash for the status query and restored.
    struct stat st;
    int rc;
    // For "/XXXX" slash is 1, and cutting there would leave an empty string, so the root is
    // queried by name instead.
    if (slash > 1) {
      path[slash - 1] = '\0';
      rc = stat(path, &st);
      path[slash - 1] = '/';
    } else {
      rc = stat("/", &st);
    }
    if (rc != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
  }
  // Each round tries to create the current name. mkdir and O_EXCL both fail with EEXIST if the
  // name is taken, so test and creation are one atomic step and two processes cannot both win the
  // same name.
  for (;;) {
    int rc;
    switch (kind) {
      case UniqueKind::kDirectory:
        rc = mkdir(path, static_cast<mode_t>(mode != 0 ? mode : 0700));
        break;
      case UniqueKind::kFile:
        rc = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(mode != 0 ? mode : 0600));
        break;
      default:
        // Here mode 0 is passed on literally, giving a file without permission bits; the other
        // kinds replace 0 by an owner-only default.
        rc = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        break;
    }
    if (rc >= 0) {
      if (kind == UniqueKind::kClosedFile) {
        // The empty file stays on disk and keeps the name reserved.
        close(rc);
        return 0;
      }
      return kind == UniqueKind::kFile ? rc : 0;
    }
    // Only a taken name is worth another try; other errors, such as a missing permission, would
    // repeat for every name.
    if (errno != EEXIST) return -1;
    // Next name: an odometer over the random part, first character first.
    size_t pos = start;
    // A character below 'z' moves one step and ends the search; 'z' wraps to '0' and carries to
    // the right. "zA" thus becomes "0B".
    for (; pos < end; ++pos) {
      const char *at = std::strchr(kNameAlphabet, path[pos]);
      if (path[pos] != '\0' && at != nullptr && at - kNameAlphabet < kNameAlphabetLen - 1) {
        path[pos] = at[1];
        break;
      }
      path[pos] = '0';
    }
    // Reached when every position wrapped or there was no random part.
    if (pos >= end) {
      errno = EEXIST;
      return -1;
    }
  }
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Mutexes, conditions, semaphores, threads

int qelsdk_mutex_init(QELSDK_MUTEX *mutex) {
  if (mutex == nullptr) return QELSDK_FAIL;
  return pthread_mutex_init(mutex, nullptr) == 0 ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_mutex_destroy(QELSDK_MUTEX *mutex) {
  if (mutex == nullptr) return QELSDK_FAIL;
  return pthread_mutex_destroy(mutex) == 0 ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_mutex_lock(QELSDK_MUTEX *mutex) {
  // Preset so that a null mutex skips the call and still takes the logged failure path below.
  int rc = EINVAL;
  if (mutex != nullptr) {
    do {
      rc = pthread_mutex_lock(mutex);
    } while (rc == EINTR);
  }
  if (rc == 0) return QELSDK_OK;
  QELSDK_ERROR(kSrc, __func__, __LINE__, rc, QELSDK_FAIL, "Unable to pthread_mutex_lock()");
  return QELSDK_FAIL;
}

int qelsdk_mutex_unlock(QELSDK_MUTEX *mutex) {
  int rc = EINVAL;
  if (mutex != nullptr) {
    do {
      rc = pthread_mutex_unlock(mutex);
    } while (rc == EINTR);
  }
  if (rc == 0) return QELSDK_OK;
  QELSDK_ERROR(kSrc, __func__, __LINE__, rc, QELSDK_FAIL, "Unable to pthread_mutex_unlock()");
  return QELSDK_FAIL;
}

int qelsdk_mutex_trylock(QELSDK_MUTEX *mutex) {
  int rc = EINVAL;
  if (mutex != nullptr) rc = pthread_mutex_trylock(mutex);
  if (rc == 0) return QELSDK_OK;
  // A mutex held elsewhere is an expected outcome: it gives QELSDK_PASS and is not logged.
  if (rc == EBUSY) return QELSDK_PASS;
  QELSDK_ERROR(kSrc, __func__, __LINE__, rc, QELSDK_FAIL,
               "Error occured during pthread_mutex_trylock()");
  return QELSDK_FAIL;
}

int qelsdk_cond_init(QELSDK_COND *cond) {
  if (cond == nullptr) return QELSDK_FAIL;
  return pthread_cond_init(&cond->cond, nullptr) == 0 ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_cond_destroy(QELSDK_COND *cond) {
  if (cond == nullptr) return QELSDK_FAIL;
  return pthread_cond_destroy(&cond->cond) == 0 ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_cond_signal(QELSDK_COND *cond) {
  if (cond == nullptr) return QELSDK_FAIL;
  return pthread_cond_signal(&cond->cond) == 0 ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_cond_broadcast(QELSDK_COND *cond) {
  if (cond == nullptr) return QELSDK_FAIL;
  return pthread_cond_broadcast(&cond->cond) == 0 ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_cond_wait(QELSDK_COND *cond, QELSDK_MUTEX *mutex) {
  return CondWaitUntil(cond, mutex, nullptr);
}

int qelsdk_cond_wait_deadline(QELSDK_COND *cond, QELSDK_MUTEX *mutex,
                              const struct timeval *deadline) {
  return CondWaitUntil(cond, mutex, deadline);
}

// The timeout is relative; null waits without limit. Negative seconds return QELSDK_TIMEDOUT at
// once, without releasing the mutex, whereas a zero timeout still goes through the wait with a
// deadline of now.
int qelsdk_cond_wait_timeout(QELSDK_COND *cond, QELSDK_MUTEX *mutex,
                             const struct timeval *timeout) {
  if (cond == nullptr || mutex == nullptr) return QELSDK_FAIL;
  if (timeout == nullptr) return CondWaitUntil(cond, mutex, nullptr);
  if (timeout->tv_sec < 0) return QELSDK_TIMEDOUT;
  struct timeval deadline = DeadlineFrom(*timeout);
  return CondWaitUntil(cond, mutex, &deadline);
}

// The semaphore is shared between threads of this process only. The maximum is ignored, so posts
// beyond it are not refused.
int qelsdk_sem_init(QELSDK_SEM *sem, unsigned initial, unsigned /*max*/) {
  if (sem == nullptr) return QELSDK_FAIL;
  return sem_init(sem, 0, initial) == 0 ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_sem_destroy(QELSDK_SEM *sem) {
  if (sem == nullptr) return QELSDK_FAIL;
  return sem_destroy(sem) == 0 ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_sem_post(QELSDK_SEM *sem) {
  if (sem == nullptr) return QELSDK_FAIL;
  return sem_post(sem) == 0 ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_sem_wait(QELSDK_SEM *sem) { return SemWaitUntil(sem, nullptr); }

// QELSDK_OK covers both a unit taken and none available; only *gotit tells them apart, so it
// should be passed whenever the caller must later post the unit back.
int qelsdk_sem_trywait(QELSDK_SEM *sem, int *gotit) {
  if (gotit != nullptr) *gotit = 0;
  if (sem == nullptr) return QELSDK_FAIL;
  int rc;
  do {
    rc = sem_trywait(sem);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    if (gotit != nullptr) *gotit = 1;
    return QELSDK_OK;
  }
  return errno == EAGAIN ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_sem_wait_deadline(QELSDK_SEM *sem, const struct timeval *deadline) {
  return SemWaitUntil(sem, deadline);
}

int qelsdk_sem_wait_timeout(QELSDK_SEM *sem, const struct timeval *timeout) {
  if (sem == nullptr) return QELSDK_FAIL;
  if (timeout == nullptr) return SemWaitUntil(sem, nullptr);
  if (timeout->tv_sec < 0) return QELSDK_TIMEDOUT;
  struct timeval deadline = DeadlineFrom(*timeout);
  return SemWaitUntil(sem, &deadline);
}

// Default attributes make the thread joinable, so it holds its resources until qelsdk_thread_join
// is called on it.
int qelsdk_thread_create(QELSDK_THREAD *thread, QELSDK_THREAD_FUNC func, void *arg) {
  if (thread == nullptr || func == nullptr) return QELSDK_FAIL;
  return pthread_create(thread, nullptr, func, arg) == 0 ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_thread_join(QELSDK_THREAD *thread) {
  // An id of 0 names no thread (it is what a join leaves behind); joining it
  // would fault inside the thread library.
  if (thread == nullptr || *thread == 0) return QELSDK_FAIL;
  int rc;
  do {
    rc = pthread_join(*thread, nullptr);
  } while (rc == EINTR);
  if (rc != 0) return QELSDK_FAIL;
  *thread = 0;
  return QELSDK_OK;
}

QELSDK_THREAD qelsdk_thread_self(void) { return pthread_self(); }

// ---------------------------------------------------------------------------
// Files

int qelsdk_trylock_file(int fd, int lock_type) { return SetFileLock(fd, lock_type, F_SETLK); }

int qelsdk_lock_file(int fd, int lock_type) { return SetFileLock(fd, lock_type, F_SETLKW); }

// Opens name, takes a lock on the whole file and returns a stream, or null after logging. A
// non-zero rm empties the file once the lock is held and also removes it if a later step fails. It
// needs a writing mode, since ftruncate fails on a read-only descriptor.
FILE *qelsdk_aux_fopen_locked(const char *name, const char *mode, int lock_type, int rm,
                              unsigned try_lock) {
  int flags = 0;
  const char *stream_mode = nullptr;
  if (name == nullptr || !ParseOpenMode(mode, &flags, &stream_mode)) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_INVPARAM,
                 "Invalid open mode string %s for file: %s", mode ? mode : "(null)",
                 name ? name : "(null)");
    return nullptr;
  }
  // A file this call may create is never reached through a symbolic link:
  // a planted link would make the writer truncate the link's target.
  if (flags & O_CREAT) flags |= O_NOFOLLOW;
  int fd = open(name, flags | O_CLOEXEC, 0640);
  if (fd < 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_ERROPFILE,
                 "Unable to open file %s with mode %s", name, mode);
    return nullptr;
  }
  // With try_lock a conflict fails at once; otherwise the call blocks until the other holder lets
  // go.
  int rc = try_lock ? qelsdk_trylock_file(fd, lock_type) : qelsdk_lock_file(fd, lock_type);
  if (rc != 0) {
    // Another holder has the file: it is neither truncated nor removed.
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_OK, "Unable to %s file: %s", "lock",
                 name);
    close(fd);
    return nullptr;
  }
  if (rm && ftruncate(fd, 0) != 0) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_OK, "Unable to %s file: %s", "truncate",
                 name);
    unlink(name);
    close(fd);
    return nullptr;
  }
  // From here the stream owns the descriptor, so closing the stream also releases the lock. On
  // failure ownership stays here and the descriptor is closed by hand.
  FILE *f = fdopen(fd, stream_mode);
  if (f == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_ERROPFILE,
                 "Unable to open file descriptor for file %s with mode %s", name, mode);
    if (rm) unlink(name);
    close(fd);
    return nullptr;
  }
  return f;
}

FILE *qelsdk_fopen_locked(const char *name) {
  return qelsdk_aux_fopen_locked(name, "rb", QELSDK_LOCK_READ, 0, 0);
}

FILE *qelsdk_fopen_trylocked(const char *name) {
  return qelsdk_aux_fopen_locked(name, "rb", QELSDK_LOCK_READ, 0, 1);
}

// Waits for the exclusive lock before emptying the file, so readers that hold the shared lock
// finish with the old content intact.
FILE *qelsdk_fcreate_locked(const char *name) {
  return qelsdk_aux_fopen_locked(name, "wb", QELSDK_LOCK_WRITE, 1, 0);
}

FILE *qelsdk_fcreate_trylocked(const char *name) {
  return qelsdk_aux_fopen_locked(name, "wb", QELSDK_LOCK_WRITE, 1, 1);
}

FILE *qelsdk_fopen_locked_int(const char *name, const char *mode, int lock_type, int rm) {
  return qelsdk_aux_fopen_locked(name, mode, lock_type, rm, 0);
}

FILE *qelsdk_fopen_trylocked_int(const char *name, const char *mode, int lock_type, int rm) {
  return qelsdk_aux_fopen_locked(name, mode, lock_type, rm, 1);
}

int qelsdk_fclose(FILE *f) {
  if (f == nullptr) return EOF;
  return fclose(f);
}

// Measures by seeking to the end and back, so the stream must be seekable; its position is
// restored.
int qelsdk_file_size(FILE *f) {
  if (f == nullptr) return -1;
  off_t here = ftello(f);
  if (here < 0) return -1;
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  off_t size = ftello(f);
  if (fseeko(f, here, SEEK_SET) != 0) return -1;
  // An empty file gives -1 just like an error, and so does a size that does not fit in an int.
  if (size <= 0 || size > INT_MAX) return -1;
  return static_cast<int>(size);
}

int qelsdk_mkstemp(char *path, int slen, int mode) {
  return MakeUnique(path, slen, mode, UniqueKind::kFile);
}

int qelsdk_mkdtemp(char *path, int slen, int mode) {
  return MakeUnique(path, slen, mode, UniqueKind::kDirectory);
}

int qelsdk_mkuniq(char *path, int slen, int mode) {
  return MakeUnique(path, slen, mode, UniqueKind::kClosedFile);
}

// ---------------------------------------------------------------------------
// Bit-packed vector

int qelsdk_pv_init(QELSDK_PV *pv, pvindex_t bis, pvindex_t max_count) {
  if (pv == nullptr) return QELSDK_INVPARAM;
  // Rounds the bits up to whole bytes: 10 elements of 5 bits need 50 bits, and (50 + 7) / 8 gives
  // 7 bytes. The allocation adds 3 more, 10 in all.
  uint64_t count = (static_cast<uint64_t>(bis) * max_count + 7) / 8;
  if (count > 4294967291ull) return QELSDK_INVPARAM;
  if (count + 3 > std::numeric_limits<size_t>::max()) return QELSDK_NMEM;
  void *data = std::calloc(static_cast<size_t>(count) + 3, 1);
  if (data == nullptr) return QELSDK_NMEM;
  pv->data = static_cast<unsigned char *>(data);
  pv->bis = bis;
  // Holds bytes, not elements, and leaves out the 3 extra bytes; qelsdk_pv_reset adds them again
  // and must stay in step with the allocation.
  pv->count = static_cast<pvindex_t>(count);
  return QELSDK_OK;
}

void qelsdk_pv_reset(QELSDK_PV *pv, int byte) {
  if (pv == nullptr || pv->data == nullptr) return;
  std::memset(pv->data, byte, static_cast<size_t>(pv->count) + 3);
}

// Clearing the pointer makes a second call harmless and turns a later qelsdk_pv_reset into a
// no-op.
void qelsdk_pv_free(QELSDK_PV *pv) {
  if (pv == nullptr) return;
  std::free(pv->data);
  pv->data = nullptr;
  pv->count = 0;
  pv->bis = 0;
}

// ---------------------------------------------------------------------------
// Dynamic loading

void *qelsdk_load_library(const char *name) {
  if (name == nullptr) return nullptr;
  // RTLD_LAZY puts off binding functions until their first call, so an unresolved function shows
  // up then and not at load time.
  return dlopen(name, RTLD_LAZY);
}

void *qelsdk_resolve_symbol(void *handle, const char *name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  return dlsym(handle, name);
}

// Returns 0 even if dlclose fails. Pointers obtained through qelsdk_resolve_symbol must not be
// used afterwards, as the library may be unmapped.
int qelsdk_close_library(void *handle) {
  if (handle != nullptr) dlclose(handle);
  return 0;
}

}  // extern "C"
