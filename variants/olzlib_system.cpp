// The zlib binding of the build that links no zlib: the system's zlib,
// opened at run time once for the life of the process.
#include <new>
#include <string>

#include "data/olzlib.h"
#include "olsystembinding.h"
#include "olsystemlibrary_internal.h"

// The exported name a zlib function has in this build: zlib.h maps some
// names to their large-file forms (gzopen to gzopen64), and the binding
// looks up what a direct call would reach.
#define OL_ZLIB_NAME_TEXT(name) #name
#define OL_ZLIB_NAME(name) OL_ZLIB_NAME_TEXT(name)

namespace Orlinde {

OLZLibCalls olzlibBindSystem(const char* const* names, size_t count) {
  OLZLibCalls c{};
  c.streamVersion = ZLIB_VERSION;
  try {
    std::string opened;
    std::string missing;
    void* lib = olOpenSystemLibrary(names, count, opened);
    olBindSymbol(lib, OL_ZLIB_NAME(gzopen), c.gzOpen, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(gzdopen), c.gzDopen, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(zlibVersion), c.version, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(deflate), c.deflateFn, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(deflateEnd), c.deflateEndFn, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(inflateInit2_), c.inflateInit2Fn, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(inflate), c.inflateFn, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(inflateEnd), c.inflateEndFn, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(gzread), c.gzRead, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(gzwrite), c.gzWrite, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(gzputs), c.gzPuts, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(deflateInit2_), c.deflateInit2Fn, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(gzgets), c.gzGets, missing);
    olBindSymbol(lib, OL_ZLIB_NAME(gzclose), c.gzClose, missing);
    olReportBinding("zlib", opened, missing);
  } catch (const std::bad_alloc&) {
    // Only the texts of the report can run out of memory; the entries
    // bound so far stay usable.
  }
  return c;
}

const OLZLibCalls* olzlibBinding() {
  static const char* const kNames[] = {"libz.so.1", "libz.so"};
  static const OLZLibCalls calls = olzlibBindSystem(kNames, sizeof kNames / sizeof kNames[0]);
  return &calls;
}

}  // namespace Orlinde
