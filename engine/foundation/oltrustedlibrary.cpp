/*
 * Thin C++ adapters over the C checks and loaders of qelsdk_trusted_load.h, turning int results
 * into bool and a refusal written to a char buffer into a std::string; only the dlopen flags are
 * chosen here.
 */
#include "foundation/oltrustedlibrary.h"

#include <dlfcn.h>

#include "qelsdk_trusted_load.h"

namespace Orlinde {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Tested in a nested #if because a preprocessor without __has_feature could not parse the call on
// the #elif line.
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
  // deepBind is only a request: in a sanitizer build true and false give the same flags.
  if (deepBind && !kSanitized) flags |= RTLD_DEEPBIND;
  return flags;
}

// The checks themselves live with the C components, whose plug-in loaders
// apply the same rules.
bool OLTrustedLibrary::trustedOwner(const struct stat& st) { return qelsdk_trusted_owner(&st) != 0; }

bool OLTrustedLibrary::trustedAncestors(const char* dir) {
  return qelsdk_trusted_ancestors(dir) != 0;
}

void* OLTrustedLibrary::dlopenDescriptor(int fd, int flags) {
  return qelsdk_dlopen_descriptor(fd, flags);
}

#if !defined(ORLINDE_ENGINE_LOADER)

void* OLTrustedLibrary::open(const std::string& dir, const char* name, int flags,
                             std::string& refusal) {
  char why[512];
  void* lib = qelsdk_load_trusted_library(dir.c_str(), name, flags, why, sizeof why);
  // The buffer is not initialised here, so it is read only after a null handle; success clears any
  // text left from an earlier call.
  refusal = lib != nullptr ? std::string() : std::string(why);
  return lib;
}

#endif  // !ORLINDE_ENGINE_LOADER

}  // namespace Orlinde
