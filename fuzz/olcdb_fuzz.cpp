// Fuzzes the constant-database reader over damaged files.
//
// Input layout: byte 0 is the key length k (mod 32), the next k bytes the key
// (plain for the low-level search, scrambled for getAllMatches), the rest the
// database file, written to a per-process temporary file. Both search modes
// (mapped and through the descriptor) run and must agree.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/olcdb.h"

#include "fuzz_input_file.h"

namespace {

using fuzz_util::InputPath;

// Every value of `key` through the low-level search; -1 ends it early.
std::vector<std::string> Search(int fd, bool useMap, const std::string& key) {
  std::vector<std::string> out;
  Orlinde::OLCdb::cdb c;
  Orlinde::OLCdb::cdb_init(c, fd, useMap);
  Orlinde::OLCdb::cdb_findstart(c);
  // A table holds at most 2^32 entries, but each step reads 8 file bytes, so
  // a small file cannot keep the search going for long.
  while (Orlinde::OLCdb::cdb_findnext(c, key.data(), static_cast<uint32_t>(key.size())) == 1) {
    const uint32_t n = c.dlen < 64 ? c.dlen : 64;
    std::string v(n, '\0');
    if (Orlinde::OLCdb::cdb_read(c, v.data(), n, c.dpos) != 0) break;
    out.push_back(v);
    if (out.size() > 100000) std::abort();
  }
  Orlinde::OLCdb::cdb_free(c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t k = data[0] % 32;
  if (size < 1 + k) return 0;
  const std::string key(reinterpret_cast<const char*>(data + 1), k);
  const std::string file(reinterpret_cast<const char*>(data + 1 + k), size - 1 - k);
  FILE* f = std::fopen(InputPath().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!file.empty() && std::fwrite(file.data(), 1, file.size(), f) != file.size()) std::abort();
  std::fclose(f);

  const int fd = open(InputPath().c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  const auto mapped = Search(fd, true, key);
  const auto read = Search(fd, false, key);
  close(fd);
  if (mapped != read) std::abort();  // both modes read the same bytes

  std::vector<std::string> a, b;
  Orlinde::OLCdb::getAllMatches(InputPath(), key, true, a);
  Orlinde::OLCdb::getAllMatches(InputPath(), key, false, b);
  if (a != b) std::abort();
  return 0;
}
