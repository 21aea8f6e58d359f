// Fuzzes the buffer-file reader and the data-set container check.
//
// Input layout: byte 0 bit 0 selects enciphered reading, bit 1 line reading
// (gets) instead of block reads; the rest is the file. The file is written to
// a per-process temporary file, since the reader opens files by name. The
// same bytes also go through the in-memory container check and the gzip
// header parser.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/olcache.h"
#include "data/olgzbf.h"

#include "fuzz_input_file.h"

namespace {

using fuzz_util::InputPath;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool encrypt = data[0] & 1;
  const bool lines = data[0] & 2;
  const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);

  FILE* f = std::fopen(InputPath().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!file.empty() && std::fwrite(file.data(), 1, file.size(), f) != file.size()) std::abort();
  std::fclose(f);

  Orlinde::OLgzbf reader;
  if (reader.openRead(InputPath(), encrypt, false)) {
    size_t total = 0;
    if (lines) {
      while (const char* line = reader.gets()) total += std::char_traits<char>::length(line) + 1;
    } else {
      char buf[1000];
      int n;
      while ((n = reader.read(buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    }
    // Deflate expands at most about 1032:1; anything more is a reader bug.
    if (total > (file.size() + 64) * 1100) std::abort();
    reader.close();
  }

  Orlinde::OLCache::verifyFileMD5String(file, encrypt);
  uint32_t pos = 0;
  int status = 0;
  std::string crc;
  if (Orlinde::OLgzbf::skip_gz_header(reinterpret_cast<const unsigned char*>(file.data()),
                                      static_cast<uint32_t>(file.size()), pos, status, crc) &&
      pos >= file.size()) {
    std::abort();  // a header that leaves no deflate data must be refused
  }
  return 0;
}
