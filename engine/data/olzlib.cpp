#include "data/olzlib.h"

namespace Orlinde {

namespace {
// The version text handed to the versioned init entry points. zlib compares
// only its first character with its own, so any 1.x library accepts it.
constexpr char kStreamVersion[] = "1.2.1";
}  // namespace

int OLZLib::oldeflateInit2(z_stream* stream, int level, int method, int windowBits,
                           int memLevel, int strategy) {
  return deflateInit2_(stream, level, method, windowBits, memLevel, strategy,
                       kStreamVersion, static_cast<int>(sizeof(z_stream)));
}

int OLZLib::oldeflate(z_stream* stream, int flush) { return deflate(stream, flush); }

int OLZLib::oldeflateEnd(z_stream* stream) { return deflateEnd(stream); }

int OLZLib::olinflateInit2(z_stream* stream, int windowBits) {
  return inflateInit2_(stream, windowBits, kStreamVersion, static_cast<int>(sizeof(z_stream)));
}

int OLZLib::olinflate(z_stream* stream, int flush) { return inflate(stream, flush); }

int OLZLib::olinflateEnd(z_stream* stream) { return inflateEnd(stream); }

gzFile OLZLib::olgzopen(const char* path, const char* mode) { return gzopen(path, mode); }

gzFile OLZLib::olgzdopen(int descriptor, const char* mode) { return gzdopen(descriptor, mode); }

int OLZLib::olgzread(gzFile file, void* buffer, unsigned length) {
  return gzread(file, buffer, length);
}

int OLZLib::olgzwrite(gzFile file, const void* buffer, unsigned length) {
  return gzwrite(file, buffer, length);
}

char* OLZLib::olgzgets(gzFile file, char* buffer, int length) {
  return gzgets(file, buffer, length);
}

int OLZLib::olgzputs(gzFile file, const char* text) { return gzputs(file, text); }

int OLZLib::olgzclose(gzFile file) { return gzclose(file); }

const char* olzlibVersion() { return "1.2.3"; }

}  // namespace Orlinde
