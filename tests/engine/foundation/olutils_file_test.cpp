// OLUtils file, marker and time helpers on real files in a temporary
// directory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fsync_recorder.h"
#include "common/test_util.h"
#include "foundation/olutils.h"

namespace {

using Orlinde::OLUtils;

class OLUtilsFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Path(const std::string& name) const { return tmp_.file(name); }
  void Write(const std::string& name, const std::string& content) const {
    ASSERT_TRUE(orlinde_test::WriteFile(Path(name), content));
  }
  std::string Read(const std::string& path) const {
    return orlinde_test::TryReadFile(path).value_or("<missing>");
  }
  // Names in the directory, sorted, without "." and "..".
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs `body` in a child process whose file-size limit is `limit` bytes
  // (writes beyond it fail with EFBIG) and returns the child's exit status.
  template <typename F>
  int InChildWithFileLimit(rlim_t limit, F body) {
    const pid_t pid = fork();
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  orlinde_test::TempDir tmp_{"olutils_file"};
  const std::string dir_ = tmp_.path();
};

TEST_F(OLUtilsFiles, ExistenceAndTimes) {
  Write("a", "x");
  struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(Path("a").c_str(), tv), 0);
  EXPECT_TRUE(OLUtils::fileExists(Path("a")));
  EXPECT_TRUE(OLUtils::fileExists(dir_));
  EXPECT_FALSE(OLUtils::fileExists(Path("missing")));
  EXPECT_EQ(OLUtils::fileMtime(Path("a")), 1000000000);
  EXPECT_EQ(OLUtils::fileMtime(Path("missing")), 0);
  EXPECT_EQ(OLUtils::fileTimeDiff(Path("missing"), Path("a")), -1000000000L);
  EXPECT_EQ(OLUtils::fileTimeDiff(Path("a"), Path("missing")), 1000000000L);

  EXPECT_TRUE(OLUtils::frename(Path("a"), Path("b")));
  EXPECT_FALSE(OLUtils::frename(Path("a"), Path("c")));
  EXPECT_EQ(List(), (std::vector<std::string>{"b"}));

  FILE* f = nullptr;
  EXPECT_EQ(OLUtils::olfopen_s(&f, Path("missing").c_str(), "rb"), ENOENT);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(OLUtils::olfopen_s(&f, Path("b").c_str(), "rb"), 0);
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(OLUtils::olfopen_s(nullptr, Path("b").c_str(), "rb"), EINVAL);
}

TEST_F(OLUtilsFiles, FileToString) {
  std::string big(50000, '\0');
  std::mt19937 rng(3);
  for (auto& c : big) c = static_cast<char>(rng());
  Write("big", big);
  Write("empty", "");
  std::string out = "stale";
  EXPECT_TRUE(OLUtils::fileToString(out, Path("big")));
  EXPECT_EQ(out, big);
  EXPECT_TRUE(OLUtils::fileToString(out, Path("empty")));
  EXPECT_EQ(out, "");
  out = "stale";
  EXPECT_FALSE(OLUtils::fileToString(out, Path("missing")));
  EXPECT_EQ(out, "");
  // A directory opens but every read fails.
  EXPECT_FALSE(OLUtils::fileToString(out, dir_));
}

void OnAlarm(int) {}

// A read that fails after some data arrived (here: a FIFO read interrupted by
// a signal while the writer still holds it open) is a failure.
TEST_F(OLUtilsFiles, FileToStringReadErrorAfterDataFails) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (write(fd, "partial", 7) != 7) _exit(1);
    sleep(3);
    _exit(0);
  }
  struct sigaction sa = {};
  sa.sa_handler = OnAlarm;
  sa.sa_flags = 0;  // no SA_RESTART: the blocked read fails with EINTR
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  struct itimerval it = {{0, 0}, {0, 300000}};
  setitimer(ITIMER_REAL, &it, nullptr);
  std::string out;
  EXPECT_FALSE(OLUtils::fileToString(out, fifo));
  EXPECT_EQ(out, "partial");
  sigaction(SIGALRM, &old, nullptr);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

TEST_F(OLUtilsFiles, StringToFileDirectAndThroughTemporary) {
  for (bool useTmp : {false, true}) {
    const std::string target = Path(useTmp ? "tmp.out" : "direct.out");
    Write(useTmp ? "tmp.out" : "direct.out", "old content that is longer");
    EXPECT_EQ(OLUtils::stringToFile("new", target, useTmp), 3) << "useTmp " << useTmp;
    EXPECT_EQ(Read(target), "new");
    // Empty content reports 0 but still leaves an empty target.
    EXPECT_EQ(OLUtils::stringToFile("", target, useTmp), 0);
    EXPECT_EQ(Read(target), "");
    EXPECT_EQ(OLUtils::stringToFile("x", Path("nodir/f"), useTmp), 0);
  }
  EXPECT_EQ(List(), (std::vector<std::string>{"direct.out", "tmp.out"}));
}

TEST_F(OLUtilsFiles, InPlaceWriteRefusesALinkAtTheName) {
  Write("victim", "kept");
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("state").c_str()), 0);
  EXPECT_EQ(OLUtils::stringToFile("new", Path("state"), false), 0);
  EXPECT_EQ(Read(Path("victim")), "kept");
  ASSERT_EQ(symlink(Path("absent").c_str(), Path("dangling").c_str()), 0);
  EXPECT_EQ(OLUtils::stringToFile("new", Path("dangling"), false), 0);
  EXPECT_EQ(Read(Path("absent")), "<missing>") << "no file created through the link";
}

// A replaced file's bytes are synced under the temporary name (before the
// rename), then the directory (after it): a power loss leaves the old or the
// new content, never an empty file.
TEST_F(OLUtilsFiles, ReplacementIsSyncedBeforeTheRenameAndTheDirectoryAfter) {
  const std::string target = Path("target");
  Write("target", "old");
  Write("source", "copied");
  struct Case {
    const char* name;
    bool ok;
  };
  orlinde_test::TakeFsyncs();
  const Case cases[] = {
      {"stringToFile", OLUtils::stringToFile("new", target, true) == 3},
      {"filecopy", OLUtils::filecopy(Path("source"), target)},
  };
  // Both calls ran above; their syncs are in order: file, directory, file,
  // directory.
  const auto synced = orlinde_test::TakeFsyncs();
  ASSERT_EQ(synced.size(), 2 * std::size(cases)) << orlinde_test::ShowList(synced);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(cases[i].ok) << cases[i].name;
    const std::string& file = synced[2 * i];
    EXPECT_EQ(file.size(), target.size() + 6) << cases[i].name << ": got " << file;
    EXPECT_EQ(file.compare(0, target.size(), target), 0)
        << cases[i].name << ": got " << file << ", want the temporary name";
    EXPECT_EQ(synced[2 * i + 1], dir_) << cases[i].name;
  }
  EXPECT_EQ(Read(target), "copied");
}

TEST_F(OLUtilsFiles, ReplacementModeFollowsUmask) {
  const mode_t saved = umask(022);
  const struct {
    mode_t mask, want;
  } kCases[] = {{022, 0644}, {077, 0600}, {002, 0664}, {0, 0666}};
  for (const auto& c : kCases) {
    umask(c.mask);
    unlink(Path("f").c_str());  // a new target: no existing mode to keep
    ASSERT_EQ(OLUtils::stringToFile("data", Path("f"), true), 4);
    struct stat st;
    ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << "umask " << std::oct << c.mask << ": got "
                                          << (st.st_mode & 07777) << ", want " << c.want;
    std::string tmpPath;
    int fd = -1;
    ASSERT_TRUE(OLUtils::openTmpFd(Path("g"), tmpPath, fd, 0));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tmpPath.size(), Path("g").size() + 6);
    EXPECT_EQ(tmpPath.compare(0, Path("g").size(), Path("g")), 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    close(fd);
    unlink(tmpPath.c_str());
  }
  umask(saved);
  std::string tmpPath = "x";
  int fd = 5;
  EXPECT_FALSE(OLUtils::openTmpFd(Path("nodir/g"), tmpPath, fd, 0));
  EXPECT_EQ(fd, -1);
}

// A write that fails (disk full, size limit) or a failing close must never
// replace or truncate the target, and no temporary file may stay behind.
TEST_F(OLUtilsFiles, FailedWritesKeepTargetAndLeaveNoTemporary) {
  Write("target", "precious");
  const std::string big(100000, 'z');
  const std::string target = Path("target");
  EXPECT_EQ(InChildWithFileLimit(1000, [&] {
              return OLUtils::stringToFile(big, target, true) == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(Read(target), "precious");
  // A short content fails only when the stream is flushed at close.
  EXPECT_EQ(InChildWithFileLimit(0, [&] {
              return OLUtils::stringToFile("short", target, true) == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(Read(target), "precious");

  Write("source", big);
  EXPECT_EQ(InChildWithFileLimit(1000, [&] {
              return OLUtils::filecopy(Path("source"), target) ? 1 : 0;
            }),
            0);
  EXPECT_EQ(Read(target), "precious");
  EXPECT_EQ(List(), (std::vector<std::string>{"source", "target"}));

  // Buffered bytes that cannot be flushed at close are a failure too.
  EXPECT_EQ(OLUtils::stringToFile("abc", "/dev/full", false), 0);
}

TEST_F(OLUtilsFiles, Filecopy) {
  std::string content(70000, '\0');
  std::mt19937 rng(5);
  for (auto& c : content) c = static_cast<char>(rng());
  Write("src", content);
  Write("dst", "old");
  EXPECT_TRUE(OLUtils::filecopy(Path("src"), Path("dst")));
  EXPECT_EQ(Read(Path("dst")), content);
  Write("empty", "");
  EXPECT_TRUE(OLUtils::filecopy(Path("empty"), Path("dst")));
  EXPECT_EQ(Read(Path("dst")), "");
  EXPECT_FALSE(OLUtils::filecopy(Path("missing"), Path("dst2")));
  EXPECT_FALSE(OLUtils::filecopy(Path("src"), Path("nodir/dst")));
  // Source is a directory: the read fails and nothing is replaced.
  EXPECT_FALSE(OLUtils::filecopy(dir_, Path("dst")));
  EXPECT_EQ(Read(Path("dst")), "");
  EXPECT_EQ(List(), (std::vector<std::string>{"dst", "empty", "src"}));
}

// The copy goes through a unique, exclusively created temporary file: a
// link planted at any predictable name is never followed, and copies racing
// to one target each leave a complete file.
TEST_F(OLUtilsFiles, FilecopyIgnoresPlantedLinksAndRacesCleanly) {
  Write("victim", "keep me");
  Write("src", "copied");
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("dst.temp").c_str()), 0);
  EXPECT_TRUE(OLUtils::filecopy(Path("src"), Path("dst")));
  EXPECT_EQ(Read(Path("dst")), "copied");
  EXPECT_EQ(Read(Path("victim")), "keep me");

  const std::string a(200000, 'a'), b(150000, 'b');
  Write("a", a);
  Write("b", b);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!OLUtils::filecopy(Path(t % 2 ? "a" : "b"), Path("raced"))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string got = Read(Path("raced"));
  EXPECT_TRUE(got == a || got == b) << "mixed copy of " << got.size() << " bytes";
  EXPECT_EQ(List(), (std::vector<std::string>{"a", "b", "dst", "dst.temp", "raced", "src",
                                              "victim"}));
}

// Replacing a file never widens its permissions: the new file gets the
// stricter of the old mode (for filecopy, the source's) and the
// umask-filtered one.
TEST_F(OLUtilsFiles, ReplacementKeepsStricterMode) {
  const mode_t saved = umask(022);
  const struct {
    mode_t existing, want;
  } kCases[] = {{0600, 0600}, {0640, 0640}, {0666, 0644}, {0444, 0444}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "existing mode " << std::oct << c.existing);
    Write("t", "old");
    ASSERT_EQ(chmod(Path("t").c_str(), c.existing), 0);
    ASSERT_EQ(OLUtils::stringToFile("new", Path("t"), true), 3);
    struct stat st;
    ASSERT_EQ(stat(Path("t").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    unlink(Path("t").c_str());

    Write("s", "source");
    ASSERT_EQ(chmod(Path("s").c_str(), c.existing), 0);
    Write("d", "old");
    ASSERT_TRUE(OLUtils::filecopy(Path("s"), Path("d")));
    ASSERT_EQ(stat(Path("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    unlink(Path("s").c_str());
    unlink(Path("d").c_str());
  }
  // A new target takes the umask-filtered mode.
  ASSERT_EQ(OLUtils::stringToFile("new", Path("fresh"), true), 3);
  struct stat st;
  ASSERT_EQ(stat(Path("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  umask(saved);
}

TEST_F(OLUtilsFiles, AddFilesToVectorAndParsePath) {
  Write("mstat1.gz", "");
  Write("x", "");
  std::vector<std::string> out = {"kept"};
  EXPECT_EQ(OLUtils::addFilesToVector("mstat", out, dir_), 0);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", dir_ + "/mstat1.gz"}));
  out.clear();
  EXPECT_EQ(OLUtils::addFilesToVector("", out, dir_), 0);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{dir_ + "/.", dir_ + "/..", dir_ + "/mstat1.gz",
                                           dir_ + "/x"}));
  EXPECT_EQ(OLUtils::addFilesToVector("m", out, Path("nodir")), -1);
  EXPECT_EQ(out.size(), 4u);

  const struct {
    std::string path, dir, name;
  } kCases[] = {
      {"a/b\\/c", "a", "b\\/c"},
      {"file", "D", "N"},
      {"/file", "", "/file"},
      {"/etc/orlinde/ol1.bin", "/etc/orlinde", "ol1.bin"},
      {"dir/", "dir", ""},
      {"a\\/b", "D", "N"},
  };
  for (const auto& c : kCases) {
    std::string d = "D", n = "N";
    OLUtils::parsePath(c.path, d, n);
    EXPECT_EQ(d, c.dir) << "directory of '" << c.path << "'";
    EXPECT_EQ(n, c.name) << "name of '" << c.path << "'";
  }
}

TEST_F(OLUtilsFiles, Markers) {
  const std::string conf = "/etc/orlinde-conf";
  const std::string file = conf + "/ol1.bin";
  EXPECT_EQ(OLUtils::lockFileName(file, conf, dir_, true), dir_ + "/ol1.bin.lkr0");
  EXPECT_EQ(OLUtils::lockFileName(file, conf, dir_, false), dir_ + "/ol1.bin.lkw0");
  EXPECT_EQ(OLUtils::lockFileName("/x/y", "", "/w", true), "/w/x/y.lkr0");
  EXPECT_EQ(OLUtils::lockFileName("/x/y", "/other", "/w", true), "/x/y.lkr0");

  EXPECT_TRUE(OLUtils::createOlbinLockFile(file, conf, dir_, true));
  EXPECT_FALSE(OLUtils::createOlbinLockFile(file, conf, dir_, true));
  EXPECT_TRUE(OLUtils::createOlbinLockFile(file, conf, dir_, false));
  EXPECT_EQ(List(), (std::vector<std::string>{"ol1.bin.lkr0", "ol1.bin.lkw0"}));
  EXPECT_TRUE(OLUtils::removeOlbinLockFile(file, conf, dir_, true));
  EXPECT_TRUE(OLUtils::removeOlbinLockFile(file, conf, dir_, true));
  EXPECT_EQ(List(), (std::vector<std::string>{"ol1.bin.lkw0"}));
  EXPECT_TRUE(OLUtils::createOlbinLockFile(file, conf, dir_, true));

  // Creation that fails is not reported as success.
  EXPECT_FALSE(OLUtils::createOlbinLockFile(file, conf, dir_ + "/nodir", true));
  // A symbolic link at the marker's name is never followed.
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("ol2.bin.lkr0").c_str()), 0);
  EXPECT_FALSE(OLUtils::createOlbinLockFile(conf + "/ol2.bin", conf, dir_, true));
  EXPECT_FALSE(OLUtils::fileExists(Path("victim")));
}

TEST_F(OLUtilsFiles, MarkerRaceHasExactlyOneWinner) {
  constexpr int kProcs = 16;
  for (int round = 0; round < 5; ++round) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(gate[1]);
        char c;
        if (read(gate[0], &c, 1) != 0) _exit(3);  // wait until the gate closes
        _exit(OLUtils::createOlbinLockFile("/c/ol1.bin", "/c", dir_, false) ? 1 : 0);
      }
      pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // releases every child at once
    int winners = 0;
    for (pid_t pid : pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      winners += WEXITSTATUS(status);
    }
    EXPECT_EQ(winners, 1) << "round " << round;
    OLUtils::removeOlbinLockFile("/c/ol1.bin", "/c", dir_, false);
  }
}

TEST(OLUtilsTime, SleepSurvivesSignalsAndTimersMeasure) {
  struct sigaction sa = {};
  sa.sa_handler = OnAlarm;
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  struct itimerval it = {{0, 0}, {0, 200000}};
  struct timeval start;
  ASSERT_EQ(OLUtils::gettimeofday(&start), 0);
  setitimer(ITIMER_REAL, &it, nullptr);
  EXPECT_EQ(OLUtils::sleep(1), 0);
  const int32_t elapsed = OLUtils::microDiff(start.tv_sec, start.tv_usec);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(elapsed, 1000000);
  EXPECT_LT(elapsed, 3000000);

  struct timeval now;
  OLUtils::gettimeofday(&now);
  EXPECT_GE(OLUtils::microDiff(now.tv_sec - 2, now.tv_usec), 2000000);
  EXPECT_TRUE(OLUtils::isLater(now.tv_sec, now.tv_usec));
  // One second ahead is later in the 32-bit microsecond clock unless the
  // window happens to straddle its wrap (every ~71 minutes).
  const uint32_t nowUs = static_cast<uint32_t>(now.tv_sec) * 1000000u + static_cast<uint32_t>(now.tv_usec);
  if (static_cast<int32_t>(nowUs) < INT32_MAX - 5000000) {
    EXPECT_FALSE(OLUtils::isLater(now.tv_sec + 1, now.tv_usec));
  }
}

}  // namespace
