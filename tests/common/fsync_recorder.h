// Test helper: records which files the code under test syncs. Include it in
// exactly one source of a test program: it defines fsync(2) for the whole
// program, so the library's calls land here. Each call notes the path the
// descriptor names at that moment (from /proc/self/fd) and then syncs for
// real. A file synced under its temporary name was synced before it was
// renamed.
#ifndef ORLINDE_TESTS_COMMON_FSYNC_RECORDER_H_
#define ORLINDE_TESTS_COMMON_FSYNC_RECORDER_H_

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace orlinde_test {

struct FsyncRecord {
  std::mutex mu;
  std::vector<std::string> paths;  // guarded by mu
};

inline FsyncRecord& Fsyncs() {
  static FsyncRecord record;
  return record;
}

// The paths synced since the last call, in call order.
inline std::vector<std::string> TakeFsyncs() {
  FsyncRecord& r = Fsyncs();
  std::lock_guard<std::mutex> hold(r.mu);
  std::vector<std::string> out;
  out.swap(r.paths);
  return out;
}

}  // namespace orlinde_test

extern "C" int fsync(int fd) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n > 0) {
    orlinde_test::FsyncRecord& r = orlinde_test::Fsyncs();
    std::lock_guard<std::mutex> hold(r.mu);
    r.paths.emplace_back(target, static_cast<size_t>(n));
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

#endif  // ORLINDE_TESTS_COMMON_FSYNC_RECORDER_H_
