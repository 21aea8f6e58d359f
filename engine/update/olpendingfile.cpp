#include "update/olpendingfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "foundation/olutils.h"

namespace Orlinde {

OLPendingFile::~OLPendingFile() { discard(); }

bool OLPendingFile::open(const std::string& target) {
  if (fd_ >= 0) return false;
  try {
    target_ = target;
    if (!OLUtils::openReplacement(target, target, tmp_, fd_)) {
      tmp_.clear();
      fd_ = -1;
      return false;
    }
  } catch (const std::bad_alloc&) {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(tmp_.c_str());
    }
    tmp_.clear();
    fd_ = -1;
    return false;
  }
  size_ = 0;
  writebackFrom_ = 0;
  failed_ = false;
  return true;
}

bool OLPendingFile::append(const char* data, size_t length) {
  if (fd_ < 0 || failed_) return false;
  size_t left = length;
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    if (n == 0) {  // no progress and no error: the device takes nothing more
      failed_ = true;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  size_ += length;
  if (size_ - writebackFrom_ >= kWritebackStepBytes) {
    // Only a hint to start writing: its failure is seen by the sync in
    // commit().
    (void)::sync_file_range(fd_, static_cast<off64_t>(writebackFrom_),
                            static_cast<off64_t>(size_ - writebackFrom_),
                            SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = size_;
  }
  return true;
}

bool OLPendingFile::commit() {
  if (fd_ < 0) return false;
  // A failed close may mean bytes never reached the disk: the file is
  // incomplete and must not replace the target.
  const bool synced = !failed_ && OLUtils::syncFd(fd_);
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  bool renamed = false;
  if (synced && closed) {
    try {
      renamed = OLUtils::renameDurably(tmp_, target_);
    } catch (const std::bad_alloc&) {
      renamed = false;
    }
  }
  if (!renamed) ::unlink(tmp_.c_str());
  tmp_.clear();
  return renamed;
}

void OLPendingFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
  tmp_.clear();
}

}  // namespace Orlinde
