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
#include <vector>

#include "data/tarentry.h"
#include "data/tarheader.h"

namespace Orlinde {

class OLLog;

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

  // Entry-by-entry reading (sequential: entries share the archive's file
  // position). get_first_entry starts at the archive's first header. Long
  // names (GNU long-name entries, pax "path" records) are folded into the
  // entry they name. An empty entry marks the end (no archive, end of file,
  // a zero block); a short block at the end becomes the digest entry of a
  // ".tar.md5" archive (tarEntry::makeMD5).
  tarEntry get_first_entry();
  tarEntry get_next_entry();

  // Creates one directory, mode 0777 less the umask. True on success.
  static bool createfolder(const std::string& path);
  // folder + "/" + name.
  static std::string path_combine(const std::string& folder, const std::string& name);

  // The components of a member name that may be extracted: relative, no
  // ".." component, no NUL; empty and "." components dropped. False for a
  // name that must not be extracted or names nothing.
  static bool safeMemberName(const std::string& name, std::vector<std::string>& parts);
  // Creates (truncates) the regular file `name` inside the directory open as
  // `folderFd`, mode 0666 less the umask, walking every component without
  // following symbolic links; its parent directories must exist. The new
  // descriptor (close-on-exec), or -1 when the name is refused or the file
  // cannot be created.
  static int createMemberFile(int folderFd, const std::string& name);
  // Creates the directory `name` inside `folderFd` the same way (mode 0777
  // less the umask). True when it exists afterwards.
  static bool createMemberFolder(int folderFd, const std::string& name);
  // Writes all n bytes to fd (resumed after EINTR and short writes); false
  // on a write error.
  static bool writeAll(int fd, const unsigned char* p, size_t n);

 private:
  std::string path_;
  FILE* file_ = nullptr;
  tarFormatType format_ = TAR_FORMAT_UNKNOWN;
  tarFileMode mode_ = TAR_MODE_READ;
  uint64_t nextHeader_ = 0;  // offset of the next header (entry reading)
  uint64_t size_ = 0;        // archive size, measured by get_first_entry
  uint64_t read_ = 0;        // bytes read by entry reading
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_TARFILE_H_
