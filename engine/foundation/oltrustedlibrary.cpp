#include "foundation/oltrustedlibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Orlinde {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

int OLTrustedLibrary::dlopenFlags(bool deepBind) {
  int flags = RTLD_LAZY | RTLD_LOCAL;
  if (deepBind && !kSanitized) flags |= RTLD_DEEPBIND;
  return flags;
}

bool OLTrustedLibrary::trustedOwner(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool OLTrustedLibrary::trustedAncestors(const char* dir) {
  char* resolved = realpath(dir[0] ? dir : ".", nullptr);
  if (resolved == nullptr) return false;
  // The path is cut in place, one component at a time.
  size_t len = std::strlen(resolved);
  bool trusted = true;
  while (trusted && len > 1) {
    while (len > 1 && resolved[len - 1] != '/') --len;
    if (len > 1) --len;  // drop the separator, but keep the root's
    resolved[len] = '\0';
    struct stat st;
    if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
      trusted = false;
    } else {
      const bool stickyOfRoot = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
      trusted = trustedOwner(st) || stickyOfRoot;
    }
  }
  std::free(resolved);
  return trusted;
}

// A plain pthread mutex rather than std::mutex: the engine loader is built
// from this file without the C++ run-time library.
void* OLTrustedLibrary::dlopenDescriptor(int fd, int flags) {
  static pthread_mutex_t serial = PTHREAD_MUTEX_INITIALIZER;
  static int lastUsed = 2;  // guarded by `serial`
  pthread_mutex_lock(&serial);
  const int dup = fcntl(fd, F_DUPFD_CLOEXEC, lastUsed + 1);
  void* lib = nullptr;
  if (dup < 0) {
    errno = EMFILE;
  } else {
    lastUsed = dup;
    char fdPath[64];
    std::snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", dup);
    lib = dlopen(fdPath, flags);
    close(dup);
  }
  pthread_mutex_unlock(&serial);
  return lib;
}

#if !defined(ORLINDE_ENGINE_LOADER)

void* OLTrustedLibrary::open(const std::string& dir, const char* name, int flags,
                             std::string& refusal) {
  refusal.clear();
  const std::string base = dir.empty() ? std::string(".") : dir;
  const std::string path = base + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    refusal = errno == ENOENT ? "missing" : std::string("not opened: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat fileSt;
  struct stat dirSt;
  if (fstat(fd, &fileSt) != 0 || !S_ISREG(fileSt.st_mode)) {
    refusal = "not a regular file";
  } else if (!trustedOwner(fileSt)) {
    refusal = "not owned by root or this user, or group/world-writable";
  } else if (stat(base.c_str(), &dirSt) != 0 || !trustedOwner(dirSt)) {
    refusal = "directory not owned by root or this user, or group/world-writable";
  } else if (!trustedAncestors(base.c_str())) {
    refusal = "a parent directory is not owned by root or this user, or is group/world-writable";
  }
  void* lib = nullptr;
  if (refusal.empty()) {
    lib = dlopenDescriptor(fd, flags);
    if (lib == nullptr) {
      const char* err = dlerror();
      refusal = std::string("not loaded: ") + (err != nullptr ? err : "?");
    }
  }
  close(fd);
  return lib;
}

#endif  // !ORLINDE_ENGINE_LOADER

}  // namespace Orlinde
