// OLUtils, Marker files that announce readers and converters of data files.
#include "olutils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "md5.h"
#include "ollog.h"
#include "olpcre.h"
#include "vk_safe.h"
#include "olutils_internal.h"

namespace Orlinde {

using namespace olutils_detail;

// ===========================================================================
// Marker files
// ===========================================================================

std::string OLUtils::lockFileName(const std::string& file,
                                  const std::string& fromDir,
                                  const std::string& toDir, bool reading) {
  try {
    std::string name;
    // The prefix is compared byte for byte, and an empty fromDir matches every file. With fromDir
    // "/data" and toDir "/tmp", reading "/data/x.bin" gives "/tmp/x.bin.lkr0"; a file outside
    // fromDir keeps its own path.
    if (file.compare(0, fromDir.size(), fromDir) == 0)
      name = toDir + file.substr(fromDir.size());
    else
      name = file;
    name += reading ? ".lkr0" : ".lkw0";
    return name;
  } catch (const std::bad_alloc&) {
    // A built name ends in a suffix and so is never empty, which lets both callers take an empty
    // string as out of memory.
    return std::string();
  }
}

// The marker is an empty file whose existence is the whole message, so the descriptor is closed at
// once and the file stays until it is unlinked.
bool OLUtils::createOlbinLockFile(const std::string& file,
                                  const std::string& fromDir,
                                  const std::string& toDir, bool reading) {
  const std::string name = lockFileName(file, fromDir, toDir, reading);
  if (name.empty()) return false;
  // O_EXCL makes "absent, so create it" one atomic step: of several
  // processes racing for the same marker exactly one succeeds.
  const int fd = ::open(name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // An existing marker and any other open error, such as a missing directory, give the same false.
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The name is rebuilt from the arguments, so pass the same four values as at creation. The result
// is true even if there was nothing to unlink.
bool OLUtils::removeOlbinLockFile(const std::string& file,
                                  const std::string& fromDir,
                                  const std::string& toDir, bool reading) {
  const std::string name = lockFileName(file, fromDir, toDir, reading);
  if (!name.empty()) ::unlink(name.c_str());
  return true;
}

// ===========================================================================
// Time
// ===========================================================================

int OLUtils::sleep(unsigned int seconds) {
  struct timespec req = {static_cast<time_t>(seconds), 0};
  struct timespec rem = {0, 0};
  // A signal handler does not shorten the sleep: after EINTR the wait resumes with the time left
  // in rem.
  int rc;
  while ((rc = ::nanosleep(&req, &rem)) != 0 && errno == EINTR) req = rem;
  return rc == 0 ? 0 : -1;
}

int OLUtils::gettimeofday(struct timeval* tv) { return ::gettimeofday(tv, nullptr); }

// Returns microseconds elapsed since the given time, negative if it lies ahead. From 9 s 999900 us
// to 10 s 200 us: 1000000 + 200 - 999900 = 300. The result is meaningful only within about 35
// minutes either way, where it fits 31 bits.
int32_t OLUtils::microDiff(long sec, long usec) {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  // Wrapping 32-bit arithmetic, done unsigned to stay defined.
  const uint32_t d = (static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(sec)) * 1000000u +
                     static_cast<uint32_t>(now.tv_usec) - static_cast<uint32_t>(usec);
  return static_cast<int32_t>(d);
}

bool OLUtils::isLater(long sec, long usec) {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  const int32_t a = static_cast<int32_t>(static_cast<uint32_t>(now.tv_sec) * 1000000u +
                                         static_cast<uint32_t>(now.tv_usec));
  const int32_t b = static_cast<int32_t>(static_cast<uint32_t>(sec) * 1000000u +
                                         static_cast<uint32_t>(usec));
  // Equality counts: a time matching the current microsecond gives true.
  return a >= b;
}

}  // namespace Orlinde
