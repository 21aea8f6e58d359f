/*
 * Tries library names in order with dlopen, looks functions up in whichever opened, and turns the
 * outcome into at most one syslog line, with an empty `opened` marking that none loaded.
 */
#include <dlfcn.h>
#include <syslog.h>

#include "foundation/oltrustedlibrary.h"
#include "olsystemlibrary_internal.h"

namespace Orlinde {

void* olOpenSystemLibrary(const char* const* names, size_t count, std::string& opened) {
  opened.clear();
  const int flags = OLTrustedLibrary::dlopenFlags(true);
  for (size_t i = 0; i < count; ++i) {
    void* lib = dlopen(names[i], flags);
    if (lib != nullptr) {
      opened = names[i];
      return lib;
    }
  }
  return nullptr;
}

void* olLookupSymbol(void* lib, const char* name) {
  return lib != nullptr ? dlsym(lib, name) : nullptr;
}

void olReportBinding(const char* what, const std::string& opened, const std::string& missing) {
  // Tested first because without a library every lookup fails too, and `missing` would list all
  // the names.
  if (opened.empty()) {
    syslog(LOG_WARNING, "orlinde: the system %s cannot be opened; its operations fail", what);
  } else if (!missing.empty()) {
    syslog(LOG_WARNING, "orlinde: %s lacks %s; the operations that need them fail", opened.c_str(),
           missing.c_str());
  }
}

}  // namespace Orlinde
