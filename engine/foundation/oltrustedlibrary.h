// Loading native code from a configuration directory: the file and every
// directory above it must be out of reach of other users before the
// dynamic loader sees the file, and the file is loaded through the very
// descriptor that was checked, so it cannot be swapped in between.
//
// Safe for concurrent use.
#ifndef ORLINDE_ENGINE_FOUNDATION_OLTRUSTEDLIBRARY_H_
#define ORLINDE_ENGINE_FOUNDATION_OLTRUSTEDLIBRARY_H_

#include <sys/stat.h>

#include <string>

namespace Orlinde {

class OLTrustedLibrary {
 public:
  OLTrustedLibrary() = delete;

  // dlopen() flags for libraries of the system: lazy and local binding, and
  // RTLD_DEEPBIND (the library prefers its own symbols over the host's)
  // except in sanitizer builds, whose run-times interpose malloc and friends
  // and cannot work with a library that binds past them.
  static int dlopenFlags(bool deepBind);

  // True when `st` belongs to root or to the effective user and is writable
  // by neither group nor others.
  static bool trustedOwner(const struct stat& st);
  // True when every directory above `dir` (resolved, up to the root)
  // belongs to root or the effective user and is writable by neither group
  // nor others, or is a sticky directory of root (/tmp): nobody else can
  // then have put a file or a directory of their own on the path. The check
  // follows sshd's for its authorized-keys files.
  static bool trustedAncestors(const char* dir);
  // dlopen() of the file open on `fd`, through "/proc/self/fd/<n>", with
  // `flags`. Every load uses a duplicate of the descriptor whose number is
  // above every number used before in this process, so the loader never
  // hands back an object loaded earlier under the same name. Null, with
  // errno EMFILE, when no such descriptor is left, or dlopen's null.
  static void* dlopenDescriptor(int fd, int flags);

  // Opens `dir` + "/" + `name` without following a symbolic link, checks
  // that it is a regular file of a trusted owner in a trusted directory
  // whose ancestors are trusted, and loads it with `flags`. The handle, or
  // null with `refusal` saying why (a missing file: "missing"). Not in the
  // engine loader's build (ORLINDE_ENGINE_LOADER), which has no C++ run-time
  // library.
  static void* open(const std::string& dir, const char* name, int flags, std::string& refusal);
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_FOUNDATION_OLTRUSTEDLIBRARY_H_
