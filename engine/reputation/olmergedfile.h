// OLMergedFile: the writer of a merged data-set file: one enciphered gzip
// file with an MD5 trailer (OLgzbf) holding a "+" record line for every
// entry of a reputation list, so that the record reader restores the list
// from this one file in place of a full file and its incremental files.
//
// Lines are formatted into a fixed buffer; a line that does not fit is left
// out with a level-5 message naming the list. A write that falls short
// abandons the file: the temporary file is deleted and the target stays as
// it was.
//
// One thread at a time.
#ifndef ORLINDE_ENGINE_REPUTATION_OLMERGEDFILE_H_
#define ORLINDE_ENGINE_REPUTATION_OLMERGEDFILE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "data/olgzbf.h"

namespace Orlinde {

class OLLog;

class OLMergedFile {
 public:
  explicit OLMergedFile(OLLog& log) : log_(log) {}
  OLMergedFile(const OLMergedFile&) = delete;
  OLMergedFile& operator=(const OLMergedFile&) = delete;

  // Opens `path` for writing (enciphered, with the digest). False when it
  // cannot be opened; nothing is logged.
  bool open(const std::string& path);
  // Formats one line printf-style into a buffer of `bufferSize` bytes and
  // writes it. A line of `bufferSize` bytes or more is skipped after the
  // level-5 message `tooLong` (a format taking the line's length and the
  // buffer size) and answers true. False when the write falls short: the
  // file is then abandoned and later calls do nothing.
  bool line(size_t bufferSize, const char* tooLong, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Moves the file into place; true when every write and the move succeeded.
  bool close();

 private:
  OLLog& log_;
  OLgzbf file_;
  std::vector<char> buffer_;
  bool failed_ = false;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLMERGEDFILE_H_
