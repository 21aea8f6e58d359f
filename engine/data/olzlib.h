// OLZLib: the table of zlib calls the engine makes. Stream compression and
// decompression serve the gzip buffer files (OLgzbf), the container check of
// data-set files (OLCache) and archive unpacking; the gzip file functions
// serve the feature-statistics input and output.
//
// This is the one place in the engine that names zlib functions. The calls
// go through a binding (OLZLibCalls): the library's own build binds the
// zlib it links (olzlib_linked.cpp); the build that links no zlib binds the
// system's zlib at run time instead, once for the life of the process, so a
// stream or gzip file opened through one table stays valid through every
// later one. An entry the binding lacks is never called: the operation
// returns zlib's Z_MEM_ERROR (-4), or null where zlib returns a pointer.
//
// The object holds only a pointer to the process's binding: it is safe for
// concurrent use, and any number of them may exist. The streams and gzip
// files it is handed belong to the caller and are used by one thread at a
// time, as zlib requires.
#ifndef ORLINDE_ENGINE_DATA_OLZLIB_H_
#define ORLINDE_ENGINE_DATA_OLZLIB_H_

#include <zlib.h>

namespace Orlinde {

// The zlib functions OLZLib calls, each null when the binding lacks it.
// The member types are those of zlib's own declarations; where zlib.h maps
// a name to its large-file form (gzopen to gzopen64), the member holds that
// form, as a direct call would.
struct OLZLibCalls {
  decltype(&zlibVersion) version;
  decltype(&gzopen) gzOpen;
  decltype(&gzdopen) gzDopen;
  decltype(&deflate) deflateFn;
  decltype(&deflateEnd) deflateEndFn;
  decltype(&inflateInit2_) inflateInit2Fn;
  decltype(&inflate) inflateFn;
  decltype(&inflateEnd) inflateEndFn;
  decltype(&gzread) gzRead;
  decltype(&gzwrite) gzWrite;
  decltype(&gzputs) gzPuts;
  decltype(&deflateInit2_) deflateInit2Fn;
  decltype(&gzgets) gzGets;
  decltype(&gzclose) gzClose;
  // The version text handed to the versioned init entry points, never null.
  const char* streamVersion;
};

// The binding of this build: the linked zlib, or the system zlib opened at
// run time (see the file comment). Never null; lives as long as the process.
const OLZLibCalls* olzlibBinding();

class OLZLib {
 public:
  // zlib's result for an operation whose entry point is missing.
  static constexpr int kMissing = Z_MEM_ERROR;

  OLZLib() : calls_(olzlibBinding()) {}
  // A table over `calls` (not owned; outlives the table). REQUIRES: non-null.
  explicit OLZLib(const OLZLibCalls* calls) : calls_(calls) {}
  ~OLZLib() {}

  OLZLib(const OLZLib&) = delete;
  OLZLib& operator=(const OLZLib&) = delete;

  // True when the binding has every one of its fourteen zlib functions.
  bool loadfuncs() const;

  // deflateInit2 / inflateInit2 with the binding's version text and the
  // size of the stream record, as zlib's versioned entry points require
  // (zlib checks only the major version). Results are zlib's (Z_OK = 0 on
  // success); -4 when the entry point is missing.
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

  // The bound zlib's own version text; null when zlibVersion is missing.
  const char* libraryVersion() const;

 private:
  const OLZLibCalls* calls_;
};

// The fixed text "1.2.3": the zlib version the engine's data files are
// written for (informational; nothing decides on it).
const char* olzlibVersion();

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_OLZLIB_H_
