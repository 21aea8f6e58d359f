// Helpers of the database harnesses: a per-process temporary directory whose
// files are rewritten for each input, and a tinycdb writer of small lexeme
// files. The directory is removed when the process exits.
#ifndef ORLINDE_FUZZ_LEXDB_FUZZ_FILES_H_
#define ORLINDE_FUZZ_LEXDB_FUZZ_FILES_H_

#include <cdb.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace lexdb_fuzz {

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/orlinde_lexdb_fuzzXXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
  }
  ~Dir() {
    for (const char* n : {"/f.cdb", "/f.phi", "/f.ips"}) unlink((path + n).c_str());
    rmdir(path.c_str());
  }
};

// The path of `name` in this process's directory.
inline std::string File(const char* name) {
  static const Dir dir;
  return dir.path + "/" + name;
}

inline void Write(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

// Writes a constant database of `records` in order.
inline void WriteCdb(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& records) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  struct cdb_make m;
  if (cdb_make_start(&m, fd) != 0) std::abort();
  for (const auto& [k, v] : records)
    if (cdb_make_add(&m, k.data(), static_cast<unsigned>(k.size()), v.data(),
                     static_cast<unsigned>(v.size())) != 0)
      std::abort();
  if (cdb_make_finish(&m) != 0) std::abort();
  close(fd);
}

}  // namespace lexdb_fuzz

#endif  // ORLINDE_FUZZ_LEXDB_FUZZ_FILES_H_
