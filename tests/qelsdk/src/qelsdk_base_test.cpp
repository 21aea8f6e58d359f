// Base library: thread wrappers, whole-file locks against another process
// (Python's fcntl.lockf), locked opening, unique names raced across
// processes, the bit-packed vector and dynamic loading.
#include "qelsdk_base.h"
#include "qelsdk_base_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"

namespace {

// An already passed deadline returns without waiting. The bound only tells
// "returned at once" from "waited for a real timeout", and leaves room for a
// loaded two-core machine under the sanitizers.
constexpr long kNoWaitMs = 1000;

using Clock = std::chrono::steady_clock;

// Elapsed whole milliseconds on the steady clock, which wall-clock changes don't move. The cast
// truncates, so 79.9 ms reads as 79; a lower bound checked with this needs some slack below the
// nominal wait.
long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// A Python process holding an fcntl lock (fcntl.lockf) on a file until
// Release() closes its stdin.
class PythonLockHolder {
 public:
  // Forks a child with both standard streams on pipes, then blocks until it prints "locked" or
  // exits, so on return the lock is either held or locked() is false. Another process is needed
  // because POSIX fcntl locks belong to the process: two locks taken inside the test process would
  // not conflict.
  PythonLockHolder(const std::string &path, bool exclusive) {
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(from_child), 0);
    // An exclusive fcntl lock needs a writable descriptor, and 'r+b' gives one without truncating
    // the file. The final stdin read parks the process, with the file still open and locked, until
    // the parent closes its end of the pipe.
    std::string script =
        "import fcntl, sys\n"
        "f = open(sys.argv[1], 'r+b' if sys.argv[2] == 'ex' else 'rb')\n"
        "fcntl.lockf(f, fcntl.LOCK_EX if sys.argv[2] == 'ex' else fcntl.LOCK_SH)\n"
        "sys.stdout.write('locked\\n'); sys.stdout.flush()\n"
        "sys.stdin.read()\n";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // The child must drop its own copy of the write end. Otherwise its stdin would not reach end
      // of file when the parent closes in_, and Release() would hang in waitpid.
      close(to_child[1]);
      close(from_child[0]);
      execl(ORLINDE_PYTHON, ORLINDE_PYTHON, "-c", script.c_str(), path.c_str(),
            exclusive ? "ex" : "sh", static_cast<char *>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
      // from the test process; the parent then reads end of file and locked_ stays false.
      _exit(127);
    }
    // The parent gives up the child's ends before reading. If it kept from_child[1] open, a child
    // that died without printing would leave the read below waiting forever.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    char buf[16] = {};
    ssize_t n = read(out_, buf, sizeof(buf) - 1);
    locked_ = n > 0 && std::string(buf, static_cast<size_t>(n)) == "locked\n";
  }
  ~PythonLockHolder() { Release(); }
  bool locked() const { return locked_; }
  // Closing in_ must come before waitpid, since end of file on stdin is what lets the script
  // finish. The child has exited by the time waitpid returns, so its lock is gone when this method
  // returns. Setting pid_ to -1 turns a second call, such as the destructor's, into a no-op.
  void Release() {
    if (pid_ <= 0) return;
    close(in_);
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool locked_ = false;
};

// ---------------------------------------------------------------------------
// Thread wrappers

TEST(QelsdkThreads, MutexTrylockHeldElsewhereIsPassAndSilent) {
  QELSDK_MUTEX m;
  ASSERT_EQ(qelsdk_mutex_init(&m), 0);
  ASSERT_EQ(qelsdk_mutex_lock(&m), 0);
  int rc = -1;
  // The attempt comes from a second thread because the test is about a mutex held by somebody
  // else. Joining before the check orders the write to rc ahead of the read, so a plain int is
  // enough.
  std::thread other([&] { rc = qelsdk_mutex_trylock(&m); });
  other.join();
  EXPECT_EQ(rc, QELSDK_PASS) << "got " << rc << ", want 15";
  EXPECT_EQ(qelsdk_mutex_unlock(&m), 0);
  // After the unlock the same attempt must succeed. The thread that took the mutex also releases
  // it, as mutex ownership requires, and the destroy below needs it unlocked.
  std::thread again([&] {
    rc = qelsdk_mutex_trylock(&m);
    if (rc == 0) qelsdk_mutex_unlock(&m);
  });
  again.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(qelsdk_mutex_destroy(&m), 0);
}

// Walks the guard through release, repeated release, relock and scope exit, asking another thread
// after the steps whether the mutex is really taken, so held() is compared with the actual state.
TEST(QelsdkThreads, MutexGuardHoldsForItsScope) {
  QELSDK_MUTEX m;
  ASSERT_EQ(qelsdk_mutex_init(&m), 0);
  // Whether another thread finds the mutex taken.
  auto taken = [&m] {
    int rc = -1;
    std::thread other([&] {
      rc = qelsdk_mutex_trylock(&m);
      // The probe gives back what it took. A mutex left locked by the finished thread would make
      // the later guard.Lock() wait forever.
      if (rc == 0) qelsdk_mutex_unlock(&m);
    });
    other.join();
    return rc == QELSDK_PASS;
  };
  {
    QelsdkMutexGuard guard(&m);
    EXPECT_TRUE(guard.held());
    EXPECT_TRUE(taken());
    EXPECT_EQ(guard.Unlock(), 0);
    EXPECT_FALSE(guard.held());
    EXPECT_FALSE(taken());
    EXPECT_EQ(guard.Unlock(), 0) << "a second release must not unlock again";
    // Retaking the mutex through the guard leaves the destructor something to release, which the
    // check after the scope relies on.
    EXPECT_EQ(guard.Lock(), 0);
    EXPECT_TRUE(taken());
  }
  EXPECT_FALSE(taken()) << "leaving the scope must release the mutex";
  EXPECT_EQ(qelsdk_mutex_destroy(&m), 0);
}

TEST(QelsdkThreads, SemaphoreTrywaitAndTimedWaits) {
  QELSDK_SEM sem;
  ASSERT_EQ(qelsdk_sem_init(&sem, 0, 10), 0);
  // Starts at a value that is not a possible count here, so the 0 expected next shows that the
  // call wrote it.
  int got = 7;
  EXPECT_EQ(qelsdk_sem_trywait(&sem, &got), 0);
  EXPECT_EQ(got, 0);
  ASSERT_EQ(qelsdk_sem_post(&sem), 0);
  // The return value is only a status; the count comes back through got. It reports the 1 found
  // before the take, and the take does happen: the 80 ms wait below could not time out if the post
  // were still pending.
  EXPECT_EQ(qelsdk_sem_trywait(&sem, &got), 0);
  EXPECT_EQ(got, 1);

  struct timeval neg = {-1, 0};
  auto t0 = Clock::now();
  EXPECT_EQ(qelsdk_sem_wait_timeout(&sem, &neg), QELSDK_TIMEDOUT);
  EXPECT_LT(MsSince(t0), kNoWaitMs);

  struct timeval short_wait = {0, 80000};
  t0 = Clock::now();
  EXPECT_EQ(qelsdk_sem_wait_timeout(&sem, &short_wait), QELSDK_TIMEDOUT);
  // 80000 microseconds are 80 ms. The bound of 70 leaves 10 ms for truncation and clock
  // granularity while still proving that the call waited.
  EXPECT_GE(MsSince(t0), 70);

  // A post from another thread ends a bounded wait early.
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    qelsdk_sem_post(&sem);
  });
  struct timeval long_wait = {5, 0};
  t0 = Clock::now();
  EXPECT_EQ(qelsdk_sem_wait_timeout(&sem, &long_wait), 0);
  // The post comes after about 30 ms and the time-out only after 5 s, so anything under 4 s means
  // that the post ended the wait.
  EXPECT_LT(MsSince(t0), 4000);
  poster.join();

  EXPECT_EQ(qelsdk_sem_wait(nullptr), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_sem_wait_deadline(nullptr, nullptr), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_sem_trywait(nullptr, &got), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_sem_destroy(&sem), 0);
}

// A condition variable with its mutex and the flag waiters test. ready is guarded by mutex: the
// signaller sets it while holding the lock. The mutex must be unlocked and no thread may be
// waiting when the fixture is destroyed.
struct CondFixture {
  QELSDK_MUTEX mutex;
  QELSDK_COND cond;
  bool ready = false;
  CondFixture() {
    qelsdk_mutex_init(&mutex);
    qelsdk_cond_init(&cond);
  }
  ~CondFixture() {
    qelsdk_cond_destroy(&cond);
    qelsdk_mutex_destroy(&mutex);
  }
};

// The mutex stays locked across all the timed waits. A condition wait must be entered with it held
// and returns with it held again, also after a time-out, so one lock and one unlock are enough.
TEST(QelsdkThreads, CondWaitTimeouts) {
  CondFixture f;
  ASSERT_EQ(qelsdk_mutex_lock(&f.mutex), 0);
  struct timeval neg = {-1, 0};
  auto t0 = Clock::now();
  EXPECT_EQ(qelsdk_cond_wait_timeout(&f.cond, &f.mutex, &neg), QELSDK_TIMEDOUT);
  EXPECT_LT(MsSince(t0), kNoWaitMs);

  // Microseconds beyond one second are carried into the seconds.
  struct timeval carry = {0, 1100000};
  t0 = Clock::now();
  EXPECT_EQ(qelsdk_cond_wait_timeout(&f.cond, &f.mutex, &carry), QELSDK_TIMEDOUT);
  // 1100000 microseconds are 1.1 s, that is 1 s plus 100 ms once carried. POSIX timed waits refuse
  // a nanosecond field of 1000000000 or more, so a missing carry could show up as an early return,
  // which this lower bound catches.
  EXPECT_GE(MsSince(t0), 1000);
  EXPECT_LT(MsSince(t0), 3000);

  // Negative or extreme microseconds give a deadline already passed, with
  // no overflow on the way (checked by the sanitizer build).
  for (suseconds_t us : {suseconds_t{-1}, suseconds_t{-2000001},
                         std::numeric_limits<suseconds_t>::min()}) {
    struct timeval odd = {0, us};
    t0 = Clock::now();
    EXPECT_EQ(qelsdk_cond_wait_timeout(&f.cond, &f.mutex, &odd), QELSDK_TIMEDOUT) << us;
    EXPECT_LT(MsSince(t0), kNoWaitMs) << us;
  }

  struct timeval past;
  gettimeofday(&past, nullptr);
  // The deadline variant takes an absolute time on the gettimeofday clock, unlike the relative
  // time-outs above, so ten seconds ago has already passed.
  past.tv_sec -= 10;
  EXPECT_EQ(qelsdk_cond_wait_deadline(&f.cond, &f.mutex, &past), QELSDK_TIMEDOUT);
  ASSERT_EQ(qelsdk_mutex_unlock(&f.mutex), 0);

  EXPECT_EQ(qelsdk_cond_wait(nullptr, &f.mutex), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_cond_wait(&f.cond, nullptr), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_cond_signal(nullptr), QELSDK_FAIL);
}

// A huge relative time-out must not wrap into the past (no 32-bit time
// arithmetic): the wait lasts until the signal.
TEST(QelsdkThreads, CondWaitUnboundedAndHugeTimeoutWaitForSignal) {
  // Five seconds below the largest time_t: adding the present time in seconds would overflow, so a
  // plain sum cannot produce the deadline. The null pointer in the loop stands for no limit at
  // all, and both must behave alike.
  const struct timeval huge = {std::numeric_limits<time_t>::max() - 5, 999999};
  for (const struct timeval *timeout : {static_cast<const struct timeval *>(nullptr), &huge}) {
    // A fresh fixture for each time-out, so ready starts out false again.
    CondFixture f;
    std::thread signaller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The flag is set and the signal sent under the mutex. The waiter checks ready under the
      // same mutex, so the signal cannot fall between its check and its wait.
      qelsdk_mutex_lock(&f.mutex);
      f.ready = true;
      qelsdk_cond_signal(&f.cond);
      qelsdk_mutex_unlock(&f.mutex);
    });
    auto t0 = Clock::now();
    ASSERT_EQ(qelsdk_mutex_lock(&f.mutex), 0);
    // The loop ends on ready or on the first non-zero result. A time-out that wrapped into the
    // past would leave it with rc set and ready still false, and a wakeup without the flag simply
    // waits again.
    int rc = 0;
    while (!f.ready && rc == 0) rc = qelsdk_cond_wait_timeout(&f.cond, &f.mutex, timeout);
    qelsdk_mutex_unlock(&f.mutex);
    signaller.join();
    EXPECT_EQ(rc, 0) << "timeout " << (timeout ? "huge" : "null");
    EXPECT_TRUE(f.ready);
    // The signaller sleeps 100 ms but may have started before t0 was taken, so the bound is 80.
    EXPECT_GE(MsSince(t0), 80);
  }
}

// A join is expected to zero the caller's thread id. That is how a second join can be refused with
// QELSDK_FAIL; handing an already joined id to pthread_join is undefined behaviour.
TEST(QelsdkThreads, ThreadCreateJoinClearsId) {
  std::atomic<int> ran{0};
  QELSDK_THREAD t;
  // A lambda without captures converts to the plain function pointer the wrapper takes, so the
  // counter has to travel through the void pointer argument.
  auto body = [](void *arg) -> QELSDK_THREADRESULT {
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    return nullptr;
  };
  ASSERT_EQ(qelsdk_thread_create(&t, body, &ran), 0);
  EXPECT_EQ(qelsdk_thread_join(&t), 0);
  EXPECT_EQ(t, static_cast<QELSDK_THREAD>(0));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(qelsdk_thread_join(&t), QELSDK_FAIL) << "joining twice must fail, not crash";
  EXPECT_EQ(qelsdk_thread_join(nullptr), QELSDK_FAIL);
  EXPECT_TRUE(pthread_equal(qelsdk_thread_self(), pthread_self()));
}

// ---------------------------------------------------------------------------
// Whole-file locks against another process

TEST(QelsdkFileLocks, TrylockFailsAtOnceAgainstPythonHolder) {
  TempDir dir("qelsdk_base");
  const std::string path = dir.file("stats.bin");
  WriteFile(path, "keep me");
  // Shared locks coexist and an exclusive lock conflicts with both kinds, so of the four pairings
  // only a shared holder with a read request succeeds.
  struct Case {
    bool python_exclusive;
    int lock_type;
    bool want_ok;
  } cases[] = {
      {true, QELSDK_LOCK_READ, false},
      {true, QELSDK_LOCK_WRITE, false},
      {false, QELSDK_LOCK_READ, true},
      {false, QELSDK_LOCK_WRITE, false},
  };
  for (const Case &c : cases) {
    PythonLockHolder holder(path, c.python_exclusive);
    ASSERT_TRUE(holder.locked());
    // Opened for reading and writing because fcntl wants a readable descriptor for a read lock and
    // a writable one for a write lock; the same call then serves all the cases.
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto t0 = Clock::now();
    int rc = qelsdk_trylock_file(fd, c.lock_type);
    EXPECT_LT(MsSince(t0), kNoWaitMs);
    EXPECT_EQ(rc == 0, c.want_ok) << "python " << (c.python_exclusive ? "ex" : "sh")
                                  << " lock_type " << c.lock_type << ": got " << rc;
    // Closing the descriptor also drops the lock this process got in the shared case, so it does
    // not last into the next round.
    close(fd);
  }
}

// Checks that the lock is taken before the file is emptied: opening with truncation first would
// destroy the contents even though the lock is then refused.
TEST(QelsdkFileLocks, CreateTrylockedLeavesLockedFileUntouched) {
  TempDir dir("qelsdk_base");
  const std::string path = dir.file("stats.bin");
  WriteFile(path, "keep me");
  {
    PythonLockHolder holder(path, true);
    ASSERT_TRUE(holder.locked());
    auto t0 = Clock::now();
    FILE *f = qelsdk_fcreate_trylocked(path.c_str());
    EXPECT_EQ(f, nullptr);
    EXPECT_LT(MsSince(t0), kNoWaitMs);
    EXPECT_EQ(ReadFile(path), "keep me") << "a locked file must be neither truncated nor removed";
    EXPECT_EQ(qelsdk_fopen_trylocked(path.c_str()), nullptr);
  }
  // Once the holder is gone the create succeeds and truncates.
  FILE *f = qelsdk_fcreate_trylocked(path.c_str());
  ASSERT_NE(f, nullptr);
  // -1 is the answer for an empty file, so this shows the truncation while the stream is still
  // open.
  EXPECT_EQ(qelsdk_file_size(f), -1);
  EXPECT_EQ(qelsdk_fclose(f), 0);
  EXPECT_EQ(ReadFile(path), "");
}

TEST(QelsdkFileLocks, WaitingOpenBlocksUntilHolderReleases) {
  TempDir dir("qelsdk_base");
  const std::string path = dir.file("stats.bin");
  WriteFile(path, "abc");
  PythonLockHolder holder(path, true);
  ASSERT_TRUE(holder.locked());
  std::atomic<bool> done{false};
  FILE *opened = nullptr;
  // done is atomic because it is read while this thread runs; opened is a plain pointer and is
  // read only after the join.
  std::thread opener([&] {
    opened = qelsdk_fopen_locked(path.c_str());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the waiting open returned while the file was locked";
  // The release must come before the join, since the opener cannot finish while the child holds
  // its lock.
  holder.Release();
  opener.join();
  ASSERT_NE(opened, nullptr);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof(buf), opened), 3u);
  EXPECT_STREQ(buf, "abc");
  qelsdk_fclose(opened);
}

// ---------------------------------------------------------------------------
// Locked opening

TEST(QelsdkLockedOpen, ModeStrings) {
  TempDir dir("qelsdk_base");
  // The order of the letters counts: "rw" is accepted and "wr" refused, while b may stand on
  // either side of w. Doubled or mixed access letters and the unknown x are refused too.
  struct Case {
    const char *mode;
    bool want_open;
    bool want_writable;
  } cases[] = {
      {"rb", true, false}, {"r", true, false},   {"wb", true, true}, {"rw", true, true},
      {"bw", true, true},  {"ab", true, true},   {"wr", false, false}, {"ww", false, false},
      {"aw", false, false}, {"wa", false, false}, {"rx", false, false}, {"", true, false},
  };
  for (const Case &c : cases) {
    const std::string path = dir.file("f");
    // Rewritten for each mode, because the writable modes change the file and the comparison below
    // needs the original ten digits.
    WriteFile(path, "0123456789");
    // fcntl needs a readable descriptor for a read lock, a writable one for
    // a write lock.
    FILE *f = qelsdk_fopen_locked_int(path.c_str(), c.mode,
                                      c.want_writable ? QELSDK_LOCK_WRITE : QELSDK_LOCK_READ, 0);
    if (!c.want_open) {
      EXPECT_EQ(f, nullptr) << "mode '" << c.mode << "' should be refused";
      continue;
    }
    if (std::strlen(c.mode) == 0) {
      // An empty mode gives read-only access.
      ASSERT_NE(f, nullptr);
      qelsdk_fclose(f);
      continue;
    }
    ASSERT_NE(f, nullptr) << "mode '" << c.mode << "'";
    // The flush is part of the test: fputs may only fill the buffer, and a refused write would
    // then show up first in fflush.
    bool wrote = std::fputs("XY", f) >= 0 && std::fflush(f) == 0;
    qelsdk_fclose(f);
    EXPECT_EQ(wrote, c.want_writable) << "mode '" << c.mode << "'";
    if (c.want_writable) {
      // Truncating, overwriting and appending leave different contents, so only the fact of a
      // change is checked.
      EXPECT_NE(ReadFile(path), "0123456789") << "mode '" << c.mode << "'";
    }
  }
  EXPECT_EQ(qelsdk_fopen_locked_int(dir.file("f").c_str(), nullptr, 0, 0), nullptr);
  // "w" creates, "r" and "a" do not.
  EXPECT_EQ(qelsdk_fopen_locked_int(dir.file("new_r").c_str(), "r", 0, 0), nullptr);
  EXPECT_EQ(qelsdk_fopen_locked_int(dir.file("new_a").c_str(), "a", 1, 0), nullptr);
  FILE *created = qelsdk_fopen_locked_int(dir.file("new_w").c_str(), "w", 1, 0);
  ASSERT_NE(created, nullptr);
  qelsdk_fclose(created);
  struct stat st;
  ASSERT_EQ(stat(dir.file("new_w").c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 077, the expected mode is 0640 & ~077 = 0600; with 022 it stays 0640.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
}

TEST(QelsdkLockedOpen, FileSize) {
  TempDir dir("qelsdk_base");
  const std::string path = dir.file("f");
  WriteFile(path, "");
  FILE *f = qelsdk_fopen_locked(path.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qelsdk_file_size(f), -1) << "an empty file has no size";
  qelsdk_fclose(f);
  WriteFile(path, std::string(1234, 'x'));
  f = qelsdk_fopen_locked(path.c_str());
  ASSERT_NE(f, nullptr);
  // Moves off the start first, so that a size found by seeking to the end without going back would
  // be noticed.
  ASSERT_EQ(std::fseek(f, 100, SEEK_SET), 0);
  EXPECT_EQ(qelsdk_file_size(f), 1234);
  EXPECT_EQ(std::ftell(f), 100) << "the stream position must be kept";
  qelsdk_fclose(f);
}

// ---------------------------------------------------------------------------
// Unique names

TEST(QelsdkUniqueNames, TemplateKeepsPrefixAndSuffix) {
  TempDir dir("qelsdk_base");
  std::string tmpl = dir.file("mstatXXXXXXXX.gz");
  // The name is written back into the template itself, so the call needs a writable copy with its
  // own terminating zero.
  std::vector<char> path(tmpl.begin(), tmpl.end());
  path.push_back('\0');
  // 3 is the length of the suffix ".gz" to keep; the run of X right before it is replaced.
  ASSERT_EQ(qelsdk_mkuniq(path.data(), 3, 0644), 0);
  std::string got(path.data());
  ASSERT_EQ(got.size(), tmpl.size());
  EXPECT_EQ(got.substr(0, dir.path().size() + 6), dir.path() + "/mstat");
  EXPECT_EQ(got.substr(got.size() - 3), ".gz");
  // "/mstat" has 6 characters, so the 8 replaced ones start at directory length plus 6.
  const std::string random = got.substr(dir.path().size() + 6, 8);
  EXPECT_NE(random, "XXXXXXXX");
  for (char c : random) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << got;
  struct stat st;
  ASSERT_EQ(stat(got.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // mkstemp returns an open read-write descriptor, mode 0 meaning 0600.
  std::string t2 = dir.file("sXXXX");
  std::vector<char> p2(t2.begin(), t2.end());
  p2.push_back('\0');
  int fd = qelsdk_mkstemp(p2.data(), 0, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "ok", 2), 2);
  close(fd);
  ASSERT_EQ(stat(p2.data(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string t3 = dir.file("dXXXX");
  std::vector<char> p3(t3.begin(), t3.end());
  p3.push_back('\0');
  ASSERT_EQ(qelsdk_mkdtemp(p3.data(), 0, 0), 0);
  ASSERT_EQ(stat(p3.data(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(QelsdkUniqueNames, Errors) {
  TempDir dir("qelsdk_base");
  WriteFile(dir.file("plain"), "x");
  // The first two cases fail on the parent, which is a regular file or does not exist. The last
  // two have a bad suffix length: 4 is longer than the three characters of "abc", and -1 is
  // negative.
  struct Case {
    std::string tmpl;
    int slen;
    int want_errno;
  } cases[] = {
      {dir.file("plain") + "/mstatXXXXXXXX.gz", 3, ENOTDIR},
      {dir.file("missing") + "/mstatXXXXXXXX.gz", 3, ENOENT},
      {"abc", 4, EINVAL},
      {"abc", -1, EINVAL},
  };
  for (const Case &c : cases) {
    std::vector<char> path(c.tmpl.begin(), c.tmpl.end());
    path.push_back('\0');
    // Cleared first because successful calls do not reset errno, and a leftover value could
    // otherwise pass for the expected one.
    errno = 0;
    EXPECT_EQ(qelsdk_mkuniq(path.data(), c.slen, 0644), -1) << c.tmpl;
    EXPECT_EQ(errno, c.want_errno) << c.tmpl << ": got errno " << errno;
  }
  // A template without X is tried once: an existing name cannot step.
  std::string taken = dir.file("plain");
  std::vector<char> path(taken.begin(), taken.end());
  path.push_back('\0');
  errno = 0;
  EXPECT_EQ(qelsdk_mkuniq(path.data(), 0, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
}

// Stepping is an odometer over the random part: from any start it walks up
// the alphabet, so with every name but the last taken it lands on the last,
// and with all taken it fails with EEXIST.
TEST(QelsdkUniqueNames, OdometerSteppingFindsTheFreeName) {
  TempDir dir("qelsdk_base");
  const std::string alphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Creates u0.tmp to uy.tmp, 61 of the 62 possible names, and leaves only uz.tmp free.
  for (char c : alphabet.substr(0, 61)) WriteFile(dir.file(std::string("u") + c + ".tmp"), "");
  // Round 0 has to land on uz.tmp whatever its random start. That call creates the file, so in
  // round 1 all 62 names are taken.
  for (int round = 0; round < 2; ++round) {
    std::string t = dir.file("uX.tmp");
    std::vector<char> path(t.begin(), t.end());
    path.push_back('\0');
    errno = 0;
    int rc = qelsdk_mkuniq(path.data(), 4, 0600);
    if (round == 0) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(std::string(path.data()), dir.file("uz.tmp"));
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EEXIST);
    }
  }
}

TEST(QelsdkUniqueNames, RaceAcrossProcessesHasOneWinnerPerName) {
  TempDir dir("qelsdk_base");
  // 8 processes times 60 names make 480 claims among 62 * 62 = 3844 possible names: crowded enough
  // for processes to collide, with plenty of names left.
  constexpr int kProcs = 8;
  constexpr int kPerProc = 60;
  const std::string list_dir = dir.file("lists");
  const std::string out_dir = dir.file("out");
  ASSERT_EQ(mkdir(list_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(out_dir.c_str(), 0700), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Claims are gathered in memory and written to a list file of the child's own, so the lists
      // of different processes cannot mix.
      std::string mine;
      for (int i = 0; i < kPerProc; ++i) {
        std::string t = out_dir + "/nXX";
        std::vector<char> path(t.begin(), t.end());
        path.push_back('\0');
        if (qelsdk_mkuniq(path.data(), 0, 0600) == 0) mine += std::string(path.data()) + "\n";
      }
      FILE *f = std::fopen((list_dir + "/" + std::to_string(p)).c_str(), "w");
      if (f != nullptr) {
        std::fputs(mine.c_str(), f);
        std::fclose(f);
      }
      // Ends the child here. Returning would run the rest of the test in a copy of the process,
      // and a normal exit would run handlers inherited from the parent.
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  // A multiset keeps duplicates, so a name reported by two processes makes it larger than the set
  // built from it below.
  std::multiset<std::string> claimed;
  for (int p = 0; p < kProcs; ++p) {
    for (const std::string &name : orlinde_test::SplitLines(ReadFile(list_dir + "/" + std::to_string(p))))
      claimed.insert(name);
  }
  size_t on_disk = 0;
  DIR *d = opendir(out_dir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') ++on_disk;
  }
  closedir(d);
  // More than 432 of the 480 attempts must succeed. A few may fail, but a name claimed twice or a
  // file nobody reported is an error.
  EXPECT_GT(claimed.size(), static_cast<size_t>(kProcs * kPerProc) * 9 / 10);
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), claimed.size())
      << "a name was claimed by two creators";
  EXPECT_EQ(on_disk, claimed.size());
}

// ---------------------------------------------------------------------------
// Bit-packed vector

TEST(QelsdkPv, SizingAndLimits) {
  // want_count is the size in bytes, bis * max_count / 8 rounded up: 3 * 53 = 159 bits give 20,
  // and 13 * 7 = 91 bits give 12. 32-bit entries at the largest count need far more than 32 bits
  // can express; with 8-bit entries the size itself still fits, but not with three spare bytes
  // added.
  struct Case {
    pvindex_t bis, max_count;
    int want_rc;
    pvindex_t want_count;
  } cases[] = {
      {3, 53, 0, 20},           {16, 3079, 0, 6158}, {1, 1, 0, 1},
      {13, 7, 0, 12},           {0, 100, 0, 0},      {32, 0xFFFFFFFFu, 7, 0},
      {8, 0xFFFFFFFFu, 7, 0},   {2, 0xFFFFFFFFu, 0, 1073741824},
  };
  for (const Case &c : cases) {
    QELSDK_PV pv = {};
    int rc = qelsdk_pv_init(&pv, c.bis, c.max_count);
    EXPECT_EQ(rc, c.want_rc) << "bis " << c.bis << " max " << c.max_count;
    if (rc == 0) {
      EXPECT_EQ(pv.count, c.want_count) << "bis " << c.bis << " max " << c.max_count;
      EXPECT_EQ(pv.bis, c.bis);
      // The block has three bytes beyond count, which must be zeroed as well. The cap of 4096
      // avoids walking the 1073741824-byte vector.
      const pvindex_t check = std::min<pvindex_t>(pv.count + 3, 4096);
      for (pvindex_t i = 0; i < check; ++i) ASSERT_EQ(pv.data[i], 0);
      if (pv.count < 4096) {
        qelsdk_pv_reset(&pv, 0xAB);
        for (pvindex_t i = 0; i < pv.count + 3; ++i) ASSERT_EQ(pv.data[i], 0xAB);
      }
      qelsdk_pv_free(&pv);
      EXPECT_EQ(pv.data, nullptr);
      EXPECT_EQ(pv.count, 0u);
      EXPECT_EQ(pv.bis, 0u);
    }
  }
  qelsdk_pv_reset(nullptr, 0);
  QELSDK_PV empty = {};
  qelsdk_pv_reset(&empty, 1);  // no block: nothing happens
}

TEST(QelsdkPv, RandomEntriesMatchModel) {
  std::mt19937 rng(1234);
  // Widths that do not divide 8 make entries straddle bytes. With width 13, entry 1 covers bits 13
  // to 25 and so touches bytes 1 to 3; with width 25, entry 7 starts at bit 175, the last bit of
  // byte 21, and fills 32 bits counted from the start of that byte.
  for (pvindex_t bis : {1u, 3u, 4u, 7u, 9u, 12u, 13u, 17u, 25u}) {
    const pvindex_t n = 500;
    QELSDK_PV pv = {};
    ASSERT_EQ(qelsdk_pv_init(&pv, bis, n), 0);
    std::vector<uint32_t> model(n, 0);
    const uint32_t mask = static_cast<uint32_t>((1ull << bis) - 1);
    // 5000 writes over 500 entries overwrite each about ten times on average, so old bits must be
    // cleared and not merely added to.
    for (int step = 0; step < 5000; ++step) {
      pvindex_t i = rng() % n;
      uint32_t v = rng() & mask;
      qelsdk_pv_set(&pv, i, v);
      model[i] = v;
    }
    // Compared only after all the writes, so a set that damaged a neighbouring entry shows up
    // here.
    for (pvindex_t i = 0; i < n; ++i) {
      ASSERT_EQ(qelsdk_pv_get(&pv, i), model[i]) << "bis " << bis << " entry " << i;
    }
    qelsdk_pv_free(&pv);
  }
}

// ---------------------------------------------------------------------------
// Dynamic loading

TEST(QelsdkDl, LoadResolveClose) {
  void *z = qelsdk_load_library("libz.so.1");
  ASSERT_NE(z, nullptr);
  EXPECT_NE(qelsdk_resolve_symbol(z, "gzdopen"), nullptr);
  EXPECT_EQ(qelsdk_resolve_symbol(z, "no_such_symbol_here"), nullptr);
  EXPECT_EQ(qelsdk_close_library(z), 0);
  EXPECT_EQ(qelsdk_load_library("libdoes-not-exist.so.9"), nullptr);
  // dlopen accepts a null name and returns the main program's handle, so the wrapper has to refuse
  // null itself to give this result.
  EXPECT_EQ(qelsdk_load_library(nullptr), nullptr);
  EXPECT_EQ(qelsdk_resolve_symbol(nullptr, "x"), nullptr);
  EXPECT_EQ(qelsdk_close_library(nullptr), 0);
}

}  // namespace
