// OLUtils, Files and time: existence, copies, whole-file reads and writes, temporary files, directory listings, sleeping and timing.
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
// Files
// ===========================================================================

namespace {

// The process umask, read without changing it (umask(2) can only be read by
// setting it, which would race with files other threads create meanwhile).
// When it cannot be read the most restrictive filter is assumed.
mode_t CurrentUmask() {
  FilePtr f(fopen("/proc/self/status", "re"));
  if (f) {
    char line[256];
    while (fgets(line, sizeof line, f.get()) != nullptr) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        char* end = nullptr;
        const unsigned long m = std::strtoul(line + 6, &end, 8);
        if (end != line + 6 && m <= 0777) return static_cast<mode_t>(m);
      }
    }
  }
  return 0077;
}

// Writes all of `len` bytes to `f`; false on a stream error. A write that
// makes no progress without setting the error flag is retried a bounded
// number of times.
bool WriteAll(FILE* f, const char* data, size_t len) {
  int stalls = 0;
  while (len > 0) {
    const size_t n = fwrite(data, 1, len, f);
    data += n;
    len -= n;
    if (ferror(f)) return false;
    if (n == 0 && ++stalls > 100) return false;
  }
  return true;
}

}  // namespace

bool OLUtils::fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

time_t OLUtils::fileMtime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

long OLUtils::fileTimeDiff(const std::string& a, const std::string& b) {
  return static_cast<long>(fileMtime(a) - fileMtime(b));
}

bool OLUtils::frename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool OLUtils::syncFd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool OLUtils::renameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  const size_t slash = to.rfind('/');
  std::string dir;
  try {
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
  } catch (const std::bad_alloc&) {
    return true;
  }
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    syncFd(d);
    ::close(d);
  }
  return true;
}

bool OLUtils::fileToString(std::string& out, const std::string& path) {
  out.clear();
  FilePtr f(fopen(path.c_str(), "rbe"));
  if (!f) return false;
  try {
    struct stat st;
    if (fstat(fileno(f.get()), &st) == 0 && st.st_size > 0 &&
        static_cast<unsigned long long>(st.st_size) < out.max_size())
      out.reserve(static_cast<size_t>(st.st_size));
    char block[16384];
    // Reads that return nothing without reaching end of file or an error are
    // retried at most 10 times.
    int emptyReads = 0;
    for (;;) {
      const size_t n = fread(block, 1, sizeof block, f.get());
      if (n > 0) out.append(block, n);
      if (n < sizeof block) {
        if (ferror(f.get())) return false;
        if (feof(f.get())) break;
        if (n == 0 && ++emptyReads > 10) return false;
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool OLUtils::openTmpFd(const std::string& base, std::string& path, int& fd,
                        int /*unused*/) {
  fd = -1;
  try {
    std::string name = base + "XXXXXX";
    const int d = mkostemp(name.data(), O_CLOEXEC);
    if (d < 0) {
      path.clear();
      return false;
    }
    // mkstemp creates mode 0600; the file takes the mode any new file of the
    // process gets, 0666 less the umask (never world-writable by default).
    if (fchmod(d, 0666 & ~CurrentUmask()) != 0) {
      ::close(d);
      ::unlink(name.c_str());
      path.clear();
      return false;
    }
    path.swap(name);
    fd = d;
    return true;
  } catch (const std::bad_alloc&) {
    path.clear();
    return false;
  }
}

bool OLUtils::openReplacement(const std::string& target, const std::string& modeSource,
                              std::string& tmp, int& fd) {
  if (!openTmpFd(target, tmp, fd)) return false;
  struct stat st;
  if (::stat(modeSource.c_str(), &st) == 0) {
    struct stat mine;
    if (fstat(fd, &mine) != 0 ||
        fchmod(fd, (mine.st_mode & st.st_mode) & 0777) != 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      fd = -1;
      return false;
    }
  }
  return true;
}

int64_t OLUtils::stringToFile(const std::string& content, const std::string& path,
                              bool useTmp) {
  if (!useTmp) {
    // In place, but never through a link planted at the name.
    const int d = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (d < 0) return 0;
    FilePtr f(fdopen(d, "wb"));
    if (!f) {
      ::close(d);
      return 0;
    }
    const bool ok = WriteAll(f.get(), content.data(), content.size());
    FILE* raw = f.release();
    if (fclose(raw) != 0 || !ok) return 0;
    return static_cast<int64_t>(content.size());
  }

  std::string tmp;
  int fd = -1;
  try {
    if (!openReplacement(path, path, tmp, fd)) return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  FILE* raw = fdopen(fd, "wb");
  if (raw == nullptr) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return 0;
  }
  // The bytes are synced before the rename: otherwise a power loss can
  // leave the target's name on an empty file.
  const bool ok = WriteAll(raw, content.data(), content.size()) && fflush(raw) == 0 &&
                  syncFd(fileno(raw));
  // A failed close may mean buffered bytes never reached the disk: the
  // temporary file is incomplete and must not replace the target.
  const bool closed = fclose(raw) == 0;
  if (!ok || !closed || !renameDurably(tmp, path)) {
    ::unlink(tmp.c_str());
    return 0;
  }
  return static_cast<int64_t>(content.size());
}

bool OLUtils::filecopy(const std::string& from, const std::string& to) {
  try {
    FilePtr src(fopen(from.c_str(), "rbe"));
    if (!src) return false;
    // A uniquely named temporary file in the target's directory, created
    // exclusively: a planted link cannot redirect the copy, and concurrent
    // copies to one target never share a file.
    std::string tmp;
    int fd = -1;
    if (!openReplacement(to, from, tmp, fd)) return false;
    FILE* dst = fdopen(fd, "wb");
    if (dst == nullptr) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }

    bool ok = true;
    char block[512];
    for (;;) {
      const size_t n = fread(block, 1, sizeof block, src.get());
      if (n > 0 && !WriteAll(dst, block, n)) {
        ok = false;
        break;
      }
      if (n < sizeof block) {
        if (ferror(src.get())) ok = false;
        break;
      }
    }
    if (ok && (fflush(dst) != 0 || !syncFd(fileno(dst)))) ok = false;
    if (fclose(dst) != 0) ok = false;
    if (!ok || !renameDurably(tmp, to)) {
      ::unlink(tmp.c_str());
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int OLUtils::addFilesToVector(const std::string& prefix,
                              std::vector<std::string>& out,
                              const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return -1;
  try {
    while (const struct dirent* e = readdir(dir)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
        out.push_back(directory + "/" + e->d_name);
    }
  } catch (const std::bad_alloc&) {
    closedir(dir);
    return -1;
  }
  return closedir(dir);
}

void OLUtils::parsePath(const std::string& path, std::string& directory,
                        std::string& name) {
  size_t p = path.size();
  while (p > 0) {
    const size_t slash = path.rfind('/', p - 1);
    if (slash == std::string::npos) return;
    if (slash > 0 && path[slash - 1] == '\\') {
      p = slash;  // escaped: keep looking further left
      continue;
    }
    try {
      directory.assign(path, 0, slash);
      if (slash > 0)
        name.assign(path, slash + 1, std::string::npos);
      else
        name = path;
    } catch (const std::bad_alloc&) {
    }
    return;
  }
}

int OLUtils::olfopen_s(FILE** stream, const char* path, const char* mode) {
  errno = 0;
  if (vk_fopen_s(stream, path, mode) == 0) return 0;
  return errno != 0 ? errno : EINVAL;
}

}  // namespace Orlinde
