// Run-time binding of the system's zlib and libcurl, for the library build
// that links neither (liborlinde_nozcurl). Each library is opened by its
// versioned name first ("libz.so.1", "libcurl.so.4"), then by the
// unversioned one, with lazy binding (and deep binding outside sanitizer
// builds), and stays loaded for the life of the process: streams, gzip
// files and easy handles made through one table remain valid through every
// later one.
//
// What cannot be opened or found is logged once, to syslog, and leaves the
// entries empty; OLZLib and OLCurl then fail the operations that need them
// with their result codes (data/olzlib.h, update/olcurl.h).
//
// Safe for concurrent use.
#ifndef ORLINDE_VARIANTS_OLSYSTEMBINDING_H_
#define ORLINDE_VARIANTS_OLSYSTEMBINDING_H_

#include <cstddef>

#include "data/olzlib.h"
#include "update/olcurl.h"

namespace Orlinde {

// Opens the first of the `count` library `names` that loads and binds every
// zlib entry of OLZLibCalls that it exports; the others stay null, and so
// does every entry when none of the names loads. The stream version text is
// the one of the zlib.h this build was compiled with. The opened library is
// never closed. Logs one line when a library or an entry is missing.
OLZLibCalls olzlibBindSystem(const char* const* names, size_t count);

// The same for libcurl and OLCurlCalls.
OLCurlCalls olcurlBindSystem(const char* const* names, size_t count);

}  // namespace Orlinde

#endif  // ORLINDE_VARIANTS_OLSYSTEMBINDING_H_
