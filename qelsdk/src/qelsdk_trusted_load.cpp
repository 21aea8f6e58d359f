/*
 * Loads a shared library only after checking who could have altered it. The path is opened once,
 * and the file's type, owner and mode are read from that descriptor. The directory and then its
 * ancestors are checked by path. Only when all of this passes does the same descriptor go on to
 * the loader, and the first failed check supplies the refusal text.
 */
#include "qelsdk_trusted_load.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

void SetRefusal(char *out, size_t room, const char *what, const char *detail) {
  if (out == nullptr || room == 0) return;
  snprintf(out, room, "%s%s", what, detail != nullptr ? detail : "");
}

}  // namespace

extern "C" {

int qelsdk_trusted_owner(const struct stat *st) {
  // Mode 0755 passes; 0775 fails because 0775 & 0022 leaves 0020.
  return (st->st_uid == 0 || st->st_uid == geteuid()) && (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int qelsdk_trusted_ancestors(const char *dir) {
  char *resolved = realpath(dir != nullptr && dir[0] != '\0' ? dir : ".", nullptr);
  if (resolved == nullptr) return 0;
  // The path is cut in place, one component at a time.
  size_t len = strlen(resolved);
  bool trusted = true;
  // `dir` itself is not tested here, so the caller checks it separately. "/opt/lib" is cut to
  // "/opt", then to "/", and the loop ends once the root has been checked.
  while (trusted && len > 1) {
    while (len > 1 && resolved[len - 1] != '/') --len;
    if (len > 1) --len;  // drop the separator, but keep the root's
    resolved[len] = '\0';
    struct stat st;
    if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
      trusted = false;
    } else {
      // In a sticky directory only an entry's owner, the directory's owner or root may rename or
      // remove it, so write access for others is tolerated.
      const bool stickyOfRoot = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
      trusted = qelsdk_trusted_owner(&st) || stickyOfRoot;
    }
  }
  free(resolved);
  return trusted ? 1 : 0;
}

// A plain pthread mutex rather than std::mutex: the engine loader is built
// from this file without the C++ run-time library.
void *qelsdk_dlopen_descriptor(int fd, int flags) {
  static pthread_mutex_t serial = PTHREAD_MUTEX_INITIALIZER;
  static int lastUsed = 2;  // guarded by `serial`
  pthread_mutex_lock(&serial);
  // Takes the lowest free number from the minimum up: with lastUsed 5 and 6 open it yields 7, and
  // the next search starts at 8 although 7 is closed again.
  const int dup = fcntl(fd, F_DUPFD_CLOEXEC, lastUsed + 1);
  void *lib = nullptr;
  if (dup < 0) {
    // fcntl reports EINVAL when the minimum exceeds the descriptor limit; callers see one code for
    // either failure.
    errno = EMFILE;
  } else {
    lastUsed = dup;
    char fdPath[64];
    snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", dup);
    lib = dlopen(fdPath, flags);
    close(dup);
  }
  pthread_mutex_unlock(&serial);
  return lib;
}

void *qelsdk_load_trusted_library(const char *dir, const char *name, int flags, char *refusal,
                                  size_t refusal_size) {
  // Success therefore leaves an empty string.
  SetRefusal(refusal, refusal_size, "", nullptr);
  if (name == nullptr) {
    SetRefusal(refusal, refusal_size, "no file name", nullptr);
    return nullptr;
  }
  const char *base = dir != nullptr && dir[0] != '\0' ? dir : ".";
  char path[4096];
  const int n = snprintf(path, sizeof path, "%s/%s", base, name);
  // snprintf returns the untruncated length, so 4095 is the longest path that fits.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    SetRefusal(refusal, refusal_size, "path too long", nullptr);
    return nullptr;
  }
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      SetRefusal(refusal, refusal_size, "missing", nullptr);
    } else {
      SetRefusal(refusal, refusal_size, "not opened: ", strerror(errno));
    }
    return nullptr;
  }
  struct stat fileSt;
  struct stat dirSt;
  const char *why = nullptr;
  if (fstat(fd, &fileSt) != 0 || !S_ISREG(fileSt.st_mode)) {
    why = "not a regular file";
  } else if (!qelsdk_trusted_owner(&fileSt)) {
    why = "not owned by root or this user, or group/world-writable";
  } else if (stat(base, &dirSt) != 0 || !qelsdk_trusted_owner(&dirSt)) {
    why = "directory not owned by root or this user, or group/world-writable";
  } else if (!qelsdk_trusted_ancestors(base)) {
    why = "a parent directory is not owned by root or this user, or is group/world-writable";
  }
  void *lib = nullptr;
  if (why != nullptr) {
    SetRefusal(refusal, refusal_size, why, nullptr);
  } else {
    lib = qelsdk_dlopen_descriptor(fd, flags);
    if (lib == nullptr) {
      const char *err = dlerror();
      // dlerror may have nothing to report when duplicating the descriptor failed before dlopen
      // ran.
      SetRefusal(refusal, refusal_size, "not loaded: ", err != nullptr ? err : "?");
    }
  }
  close(fd);
  return lib;
}

}  // extern "C"
