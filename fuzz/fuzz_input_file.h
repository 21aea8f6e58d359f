// A per-process temporary file for harnesses whose code under test reads a
// path: the input is written there for each run. Removed when the process
// exits.
#ifndef ORLINDE_FUZZ_FUZZ_INPUT_FILE_H_
#define ORLINDE_FUZZ_FUZZ_INPUT_FILE_H_

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fuzz_util {

struct InputFile {
  std::string path;
  InputFile() {
    char tmpl[] = "/tmp/orlinde_fuzzXXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    path = tmpl;
  }
  ~InputFile() { unlink(path.c_str()); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
};

// The path of this process's input file.
inline const std::string& InputPath() {
  static const InputFile file;
  return file.path;
}

}  // namespace fuzz_util

#endif  // ORLINDE_FUZZ_FUZZ_INPUT_FILE_H_
