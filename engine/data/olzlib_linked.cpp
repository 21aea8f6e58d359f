// The zlib binding of the library's own build: the zlib it links. The build
// that binds the system zlib at run time replaces this file.
#include "data/olzlib.h"

namespace Orlinde {

namespace {
// The version text handed to the versioned init entry points. zlib compares
// only its first character with its own, so any 1.x library accepts it.
constexpr char kStreamVersion[] = "1.2.1";

constexpr OLZLibCalls kLinked = {&zlibVersion, &gzopen,        &gzdopen,      &deflate,
                                 &deflateEnd,  &inflateInit2_, &inflate,      &inflateEnd,
                                 &gzread,      &gzwrite,       &gzputs,       &deflateInit2_,
                                 &gzgets,      &gzclose,       kStreamVersion};
}  // namespace

const OLZLibCalls* olzlibBinding() { return &kLinked; }

}  // namespace Orlinde
