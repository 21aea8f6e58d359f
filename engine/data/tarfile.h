// tarFile: unpacks a tar archive (POSIX ustar, GNU tar and pax headers) into
// a folder.
//
// Only regular files and directories are created, and only inside the
// folder: an entry whose name is absolute or has a ".." component is refused,
// links, devices and every other entry type are passed over, and every path
// is walked component by component without following symbolic links
// (O_NOFOLLOW), so neither the archive nor links already in the folder can
// make it write elsewhere. Directories are not created implicitly: a file
// whose directory does not exist is skipped (archives list directories before
// their contents). A regular file of size 0 creates no file. Long names come
// from the ustar prefix, GNU long-name entries and pax "path" records; a long
// name that exceeds kMaxLongName or a malformed pax header makes the entry it
// names be skipped.
//
// The data of every entry that is not extracted is skipped by its size, never
// parsed as headers. A header with a wrong checksum counts as an empty block.
// A ".tar.md5" archive (a tar archive followed by an md5sum text line)
// extracts like the archive it holds; the text line is not examined.
//
// Not thread-safe: one thread uses an object at a time.
#ifndef ORLINDE_ENGINE_DATA_TARFILE_H_
#define ORLINDE_ENGINE_DATA_TARFILE_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "data/tarheader.h"

namespace Orlinde {

class OLLog;

enum tarFileMode {
  TAR_MODE_READ = 0,
  TAR_MODE_WRITE = 1,
  TAR_MODE_APPEND = 2,
};

class tarFile {
 public:
  // Longest path taken from a GNU long-name entry or a pax "path" record.
  static constexpr uint64_t kMaxLongName = 4096;
  // Largest pax extended header read.
  static constexpr uint64_t kMaxPaxHeader = 65536;
  // File data moves through a buffer of this many bytes.
  static constexpr uint32_t kCopyBuffer = 8192;

  tarFile() {}
  // Constructs and open()s.
  tarFile(const std::string& path, tarFileMode mode, tarFormatType format, OLLog& log);
  ~tarFile();

  tarFile(const tarFile&) = delete;
  tarFile& operator=(const tarFile&) = delete;

  // Opens the archive "rb" (read), "wb" (write) or "ab" (append). False when
  // an archive is already open or the file cannot be opened.
  bool open(const std::string& path, tarFileMode mode, tarFormatType format, OLLog& log);
  // Extracts the whole archive into `folder` (created when missing; its
  // parent must exist) and closes the archive. False only when no archive is
  // open, it is open for writing, or its path ends in neither ".tar" nor
  // ".tar.md5"; entries that cannot be extracted are passed over.
  bool extract(const std::string& folder, OLLog& log);
  // Closes the archive and forgets its path.
  void close();
  // Seeks the archive to its start.
  void rewind();
  bool isOpen() const { return file_ != nullptr; }

  // Creates one directory, mode 0777 less the umask. True on success.
  static bool createfolder(const std::string& path);
  // folder + "/" + name.
  static std::string path_combine(const std::string& folder, const std::string& name);

 private:
  std::string path_;
  FILE* file_ = nullptr;
  tarFormatType format_ = TAR_FORMAT_UNKNOWN;
  tarFileMode mode_ = TAR_MODE_READ;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_TARFILE_H_
