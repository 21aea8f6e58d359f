// OLZLib: the table of zlib calls the engine makes. Stream compression and
// decompression serve the gzip buffer files (OLgzbf), the container check of
// data-set files (OLCache) and archive unpacking; the gzip file functions
// serve the feature-statistics input and output.
//
// This is the one place in the engine that names zlib functions. In this build
// every entry forwards to the zlib linked into the library and returns its
// result unchanged; a run-time-binding build supplies the same class over a
// dynamically loaded zlib.
//
// The object carries no state: it is safe for concurrent use, and any number
// of them may exist. The streams and gzip files it is handed belong to the
// caller and are used by one thread at a time, as zlib requires.
#ifndef ORLINDE_ENGINE_DATA_OLZLIB_H_
#define ORLINDE_ENGINE_DATA_OLZLIB_H_

#include <zlib.h>

namespace Orlinde {

class OLZLib {
 public:
  OLZLib() {}
  ~OLZLib() {}

  OLZLib(const OLZLib&) = delete;
  OLZLib& operator=(const OLZLib&) = delete;

  // deflateInit2 / inflateInit2 with the version text "1.2.1" and the size of
  // the stream record, as zlib's versioned entry points require (zlib checks
  // only the major version). Results are zlib's (Z_OK = 0 on success).
  int oldeflateInit2(z_stream* stream, int level, int method, int windowBits,
                     int memLevel, int strategy);
  int oldeflate(z_stream* stream, int flush);
  int oldeflateEnd(z_stream* stream);
  int olinflateInit2(z_stream* stream, int windowBits);
  int olinflate(z_stream* stream, int flush);
  int olinflateEnd(z_stream* stream);

  // The gzip file functions; a null gzFile means failure, as in zlib.
  gzFile olgzopen(const char* path, const char* mode);
  gzFile olgzdopen(int descriptor, const char* mode);
  int olgzread(gzFile file, void* buffer, unsigned length);
  int olgzwrite(gzFile file, const void* buffer, unsigned length);
  char* olgzgets(gzFile file, char* buffer, int length);
  int olgzputs(gzFile file, const char* text);
  int olgzclose(gzFile file);
};

// The fixed text "1.2.3": the zlib version the engine's data files are
// written for (informational; nothing decides on it).
const char* olzlibVersion();

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_OLZLIB_H_
