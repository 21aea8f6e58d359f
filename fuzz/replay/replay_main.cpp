// Replays a fuzz harness over its seed corpus without libFuzzer: calls
// LLVMFuzzerTestOneInput once per regular file of the directory given on the
// command line, in name order. Built with the ordinary compiler, so the
// normal and sanitizer builds check every seed; a harness finding a fault
// aborts, which fails the test.
//
// Usage: <target>_fuzz_replay <corpus directory>
// Exit status: 0 when every file ran, 1 for a usage error, a missing or
// empty directory, or an unreadable file.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool ReadFile(const std::string &path, std::vector<uint8_t> &out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  uint8_t block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.insert(out.end(), block, block + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s <corpus directory>\n", argc > 0 ? argv[0] : "replay");
    return 1;
  }
  const std::string dir = argv[1];
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "replay: cannot open corpus directory %s\n", dir.c_str());
    return 1;
  }
  std::vector<std::string> files;
  while (const dirent *e = readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
  }
  closedir(d);
  if (files.empty()) {
    std::fprintf(stderr, "replay: no seeds in %s\n", dir.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  std::vector<uint8_t> data;
  for (const std::string &path : files) {
    if (!ReadFile(path, data)) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::printf("replayed %zu seeds from %s\n", files.size(), dir.c_str());
  return 0;
}
