/*
 * Formats record lines into a reused buffer and passes them to an OLgzbf. failed_ acts as a latch:
 * after a failed open or write, line() and close() answer false until open() succeeds.
 */
#include "reputation/olmergedfile.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "foundation/ollog.h"

namespace Orlinde {

bool OLMergedFile::open(const std::string& path) {
  failed_ = !file_.openWrite(path, true, true);
  return !failed_;
}

bool OLMergedFile::line(size_t bufferSize, const char* tooLong, const char* format, ...) {
  if (failed_) return false;
  if (buffer_.size() < bufferSize) buffer_.resize(bufferSize);
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer_.data(), bufferSize, format, args);
  va_end(args);
  if (n < 0) return true;
  // vsnprintf() returns the length without the terminating zero, so a length equal to bufferSize
  // is already cut short.
  if (static_cast<size_t>(n) >= bufferSize) {
    log_.log(kLogWarning, tooLong, n, static_cast<int>(bufferSize));
    return true;
  }
  if (file_.write(buffer_.data(), static_cast<uint32_t>(n)) != n) {
    log_.log(kLogWarning, "Error attempting gzbf->write of %d bytes\n", n);
    failed_ = true;
    file_.close();
    return false;
  }
  return true;
}

bool OLMergedFile::close() {
  if (failed_) return false;
  const bool committed = file_.close();
  return committed && !file_.error();
}

}  // namespace Orlinde
