// Opening a system library for the run-time bindings and looking its
// functions up; shared by olzlib_system.cpp and olcurl_system.cpp.
#ifndef ORLINDE_VARIANTS_OLSYSTEMLIBRARY_INTERNAL_H_
#define ORLINDE_VARIANTS_OLSYSTEMLIBRARY_INTERNAL_H_

#include <cstddef>
#include <string>

namespace Orlinde {

// dlopen() of the first of `names` that loads; null when none does, with
// `opened` empty. The handle is never closed.
void* olOpenSystemLibrary(const char* const* names, size_t count, std::string& opened);

// dlsym() of `name` in `lib` (null `lib`: null) converted to the pointer
// type of `slot`; appends `name` to `missing` when it is not found.
template <typename Fn>
void olBindSymbol(void* lib, const char* name, Fn& slot, std::string& missing);

// One syslog line for a binding of `what` that lacks the library (empty
// `opened`) or some of its functions (`missing`); nothing when complete.
void olReportBinding(const char* what, const std::string& opened, const std::string& missing);

void* olLookupSymbol(void* lib, const char* name);

template <typename Fn>
void olBindSymbol(void* lib, const char* name, Fn& slot, std::string& missing) {
  void* sym = olLookupSymbol(lib, name);
  slot = reinterpret_cast<Fn>(sym);
  if (sym == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
}

}  // namespace Orlinde

#endif  // ORLINDE_VARIANTS_OLSYSTEMLIBRARY_INTERNAL_H_
