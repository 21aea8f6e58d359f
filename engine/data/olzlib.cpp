#include "data/olzlib.h"

namespace Orlinde {

bool OLZLib::loadfuncs() const {
  const OLZLibCalls& c = *calls_;
  return c.version && c.gzOpen && c.gzDopen && c.deflateFn && c.deflateEndFn && c.inflateInit2Fn &&
         c.inflateFn && c.inflateEndFn && c.gzRead && c.gzWrite && c.gzPuts && c.deflateInit2Fn &&
         c.gzGets && c.gzClose;
}

int OLZLib::oldeflateInit2(z_stream* stream, int level, int method, int windowBits, int memLevel,
                           int strategy) {
  if (calls_->deflateInit2Fn == nullptr) return kMissing;
  return calls_->deflateInit2Fn(stream, level, method, windowBits, memLevel, strategy,
                                calls_->streamVersion, static_cast<int>(sizeof(z_stream)));
}

int OLZLib::oldeflate(z_stream* stream, int flush) {
  return calls_->deflateFn != nullptr ? calls_->deflateFn(stream, flush) : kMissing;
}

int OLZLib::oldeflateEnd(z_stream* stream) {
  return calls_->deflateEndFn != nullptr ? calls_->deflateEndFn(stream) : kMissing;
}

int OLZLib::olinflateInit2(z_stream* stream, int windowBits) {
  if (calls_->inflateInit2Fn == nullptr) return kMissing;
  return calls_->inflateInit2Fn(stream, windowBits, calls_->streamVersion,
                                static_cast<int>(sizeof(z_stream)));
}

int OLZLib::olinflate(z_stream* stream, int flush) {
  return calls_->inflateFn != nullptr ? calls_->inflateFn(stream, flush) : kMissing;
}

int OLZLib::olinflateEnd(z_stream* stream) {
  return calls_->inflateEndFn != nullptr ? calls_->inflateEndFn(stream) : kMissing;
}

gzFile OLZLib::olgzopen(const char* path, const char* mode) {
  return calls_->gzOpen != nullptr ? calls_->gzOpen(path, mode) : nullptr;
}

gzFile OLZLib::olgzdopen(int descriptor, const char* mode) {
  return calls_->gzDopen != nullptr ? calls_->gzDopen(descriptor, mode) : nullptr;
}

int OLZLib::olgzread(gzFile file, void* buffer, unsigned length) {
  return calls_->gzRead != nullptr ? calls_->gzRead(file, buffer, length) : kMissing;
}

int OLZLib::olgzwrite(gzFile file, const void* buffer, unsigned length) {
  return calls_->gzWrite != nullptr ? calls_->gzWrite(file, buffer, length) : kMissing;
}

char* OLZLib::olgzgets(gzFile file, char* buffer, int length) {
  return calls_->gzGets != nullptr ? calls_->gzGets(file, buffer, length) : nullptr;
}

int OLZLib::olgzputs(gzFile file, const char* text) {
  return calls_->gzPuts != nullptr ? calls_->gzPuts(file, text) : kMissing;
}

int OLZLib::olgzclose(gzFile file) {
  return calls_->gzClose != nullptr ? calls_->gzClose(file) : kMissing;
}

const char* OLZLib::libraryVersion() const {
  return calls_->version != nullptr ? calls_->version() : nullptr;
}

const char* olzlibVersion() { return "1.2.3"; }

}  // namespace Orlinde
