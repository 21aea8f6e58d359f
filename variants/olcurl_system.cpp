// The libcurl binding of the build that links no libcurl: the system's
// libcurl, opened at run time once for the life of the process.
#include <new>
#include <string>

#include "olsystembinding.h"
#include "olsystemlibrary_internal.h"
#include "update/olcurl.h"

namespace Orlinde {

OLCurlCalls olcurlBindSystem(const char* const* names, size_t count) {
  OLCurlCalls c{};
  try {
    std::string opened;
    std::string missing;
    void* lib = olOpenSystemLibrary(names, count, opened);
    olBindSymbol(lib, "curl_easy_init", c.easyInit, missing);
    olBindSymbol(lib, "curl_slist_append", c.slistAppend, missing);
    olBindSymbol(lib, "curl_slist_free_all", c.slistFreeAll, missing);
    olBindSymbol(lib, "curl_easy_getinfo", c.easyGetinfo, missing);
    olBindSymbol(lib, "curl_easy_setopt", c.easySetopt, missing);
    olBindSymbol(lib, "curl_easy_perform", c.easyPerform, missing);
    olBindSymbol(lib, "curl_easy_cleanup", c.easyCleanup, missing);
    // Optional: their absence costs no transfer, so it is not reported.
    std::string optional;
    olBindSymbol(lib, "curl_global_init", c.globalInit, optional);
    olBindSymbol(lib, "curl_easy_strerror", c.easyStrerror, optional);
    olReportBinding("libcurl", opened, missing);
  } catch (const std::bad_alloc&) {
    // Only the texts of the report can run out of memory; the entries
    // bound so far stay usable.
  }
  return c;
}

const OLCurlCalls* olcurlBinding() {
  static const char* const kNames[] = {"libcurl.so.4", "libcurl.so"};
  static const OLCurlCalls calls = olcurlBindSystem(kNames, sizeof kNames / sizeof kNames[0]);
  return &calls;
}

}  // namespace Orlinde
