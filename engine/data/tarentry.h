// tarEntry: one member of a tar archive read entry by entry
// (tarFile::get_first_entry / get_next_entry).
//
// An entry refers to its archive's open file, which it does not own: it is
// valid while the tarFile that produced it stays open. Entries of one archive
// share the file position; each read seeks to the entry's own data, so
// entries may be read in any order, but one thread at a time.
//
// Extraction applies the rules of tarFile::extract: only regular files and
// directories, only inside the folder, never through symbolic links.
#ifndef ORLINDE_ENGINE_DATA_TARENTRY_H_
#define ORLINDE_ENGINE_DATA_TARENTRY_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "data/tarheader.h"

namespace Orlinde {

enum tarFileMode {
  TAR_MODE_READ = 0,
  TAR_MODE_WRITE = 1,
  TAR_MODE_APPEND = 2,
};

class tarEntry {
 public:
  // The empty entry.
  tarEntry() {}

  bool empty() const { return empty_; }
  const tarHeader& header() const { return header_; }
  // The member's path (long names resolved).
  const std::string& name() const { return name_; }
  // For the entry made from a ".tar.md5" text line: the digest text and the
  // name it names; empty otherwise.
  const std::string& md5() const { return md5_; }
  const std::string& md5Name() const { return md5Name_; }

  // Reads up to `length` bytes of the entry's data not read yet. The count
  // read; 0 at the end of the data, for an empty entry, an archive open for
  // writing, a null buffer or a zero length; -1 when the archive cannot be
  // read (a data area cut short ends early).
  int read(void* buffer, uint32_t length);
  // Starts the data again from its first byte. False without an archive.
  bool rewind();
  // Regular file: extractfile_to_folder; directory: created inside
  // `folder`; anything else: false.
  bool extract(const std::string& folder);
  // Creates folder + "/" + name (refused names, links and missing parent
  // directories give false) and copies the data into it.
  bool extractfile_to_folder(const std::string& folder);
  // Creates `path` (not through a symbolic link at its end) and copies the
  // data into it.
  bool extractfile_to_file(const std::string& path);
  // Copies the whole data of a regular file to `file` from its start, in
  // 512-byte pieces. False for other types or on a read or write failure.
  bool extractfile_to_stream(FILE* file);

  // The entry for the text after a ".tar.md5" archive, "<digest>  <name>\n":
  // md5() is the text up to the first blank, md5Name() the rest after the
  // blanks without the line end.
  static tarEntry makeMD5(const char* text, size_t length);

 private:
  friend class tarFile;
  bool copyTo(int fd);

  bool empty_ = true;
  FILE* file_ = nullptr;  // the archive's, not owned
  uint64_t done_ = 0;     // data bytes read
  int lastRead_ = 0;
  tarFileMode mode_ = TAR_MODE_READ;
  uint64_t dataPos_ = 0;
  tarHeader header_;
  std::string name_;
  std::string md5_;
  std::string md5Name_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_DATA_TARENTRY_H_
