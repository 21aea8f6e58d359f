// Fuzzes the tar reader: whole-archive extraction and entry-by-entry reading.
//
// The input is the archive, written as "in.tar" into a per-process work
// directory and extracted into "out/" there. Whatever the archive holds,
// nothing may appear in the work directory besides those two, and nothing
// inside "out" may be anything but a regular file or a directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "data/tarfile.h"
#include "foundation/ollog.h"

namespace {

// The per-process work directory, removed when the process exits.
struct WorkDirectory {
  std::string path;
  WorkDirectory() {
    char tmpl[] = "/tmp/tarfile_fuzzXXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
  }
  ~WorkDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& WorkDir() {
  static const WorkDirectory dir;
  return dir.path;
}

void CheckWorkDir() {
  DIR* d = opendir(WorkDir().c_str());
  if (d == nullptr) std::abort();
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (std::strcmp(e->d_name, "in.tar") != 0 && std::strcmp(e->d_name, "out") != 0) std::abort();
  }
  closedir(d);
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(WorkDir() + "/out", ec)) {
    const auto type = entry.symlink_status().type();
    if (type != std::filesystem::file_type::regular &&
        type != std::filesystem::file_type::directory) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Orlinde::OLLog log;
  const std::string archive = WorkDir() + "/in.tar";
  const std::string out = WorkDir() + "/out";
  FILE* f = std::fopen(archive.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  {
    Orlinde::tarFile t;
    if (!t.open(archive, Orlinde::TAR_MODE_READ, Orlinde::TAR_FORMAT_POSIX, log)) std::abort();
    if (!t.extract(out + "/", log)) std::abort();
  }
  CheckWorkDir();
  {
    Orlinde::tarFile t;
    if (!t.open(archive, Orlinde::TAR_MODE_READ, Orlinde::TAR_FORMAT_POSIX, log)) std::abort();
    char buf[600];
    int entries = 0;
    for (Orlinde::tarEntry e = t.get_first_entry(); !e.empty(); e = t.get_next_entry()) {
      // Every entry consumes at least one block of the archive.
      if (++entries > static_cast<int>(size / 512) + 2) std::abort();
      while (e.read(buf, sizeof buf) > 0) {
      }
      e.extract(out);
    }
  }
  CheckWorkDir();
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
  return 0;
}
