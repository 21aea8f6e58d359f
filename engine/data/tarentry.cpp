#include "data/tarentry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

#include "data/tarfile.h"

namespace Orlinde {

namespace {

constexpr uint32_t kPiece = tarHeader::kBlockSize;

bool isRegular(char type) { return type == tarHeader::kRegular || type == tarHeader::kRegularOld; }

}  // namespace

int tarEntry::read(void* buffer, uint32_t length) {
  lastRead_ = 0;
  if (empty_ || file_ == nullptr || mode_ == TAR_MODE_WRITE || buffer == nullptr || length == 0) {
    return 0;
  }
  if (done_ >= header_.filesize) return 0;
  uint64_t want = header_.filesize - done_;
  if (want > length) want = length;
  if (want > INT_MAX) want = INT_MAX;
  if (fseeko(file_, static_cast<off_t>(dataPos_ + done_), SEEK_SET) != 0) return -1;
  const size_t got = std::fread(buffer, 1, static_cast<size_t>(want), file_);
  if (got == 0 && std::ferror(file_)) return -1;
  done_ += got;
  lastRead_ = static_cast<int>(got);
  return lastRead_;
}

bool tarEntry::rewind() {
  if (empty_ || file_ == nullptr) return false;
  done_ = 0;
  return fseeko(file_, static_cast<off_t>(dataPos_), SEEK_SET) == 0;
}

bool tarEntry::copyTo(int fd) {
  if (!rewind()) return false;
  unsigned char piece[kPiece];
  for (;;) {
    const int n = read(piece, kPiece);
    if (n < 0) return false;
    if (n == 0) return done_ == header_.filesize;
    if (!tarFile::writeAll(fd, piece, static_cast<size_t>(n))) return false;
  }
}

bool tarEntry::extractfile_to_stream(FILE* file) {
  if (file == nullptr || empty_ || !isRegular(header_.type)) return false;
  if (std::fflush(file) != 0) return false;
  // Through the stream's descriptor, so that the bytes land in order after
  // whatever the stream had buffered.
  return copyTo(fileno(file));
}

bool tarEntry::extractfile_to_file(const std::string& path) {
  if (empty_ || !isRegular(header_.type)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = copyTo(fd);
  return ::close(fd) == 0 && ok;
}

bool tarEntry::extractfile_to_folder(const std::string& folder) {
  if (empty_ || !isRegular(header_.type)) return false;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const int fd = tarFile::createMemberFile(dir, name_);
  ::close(dir);
  if (fd < 0) return false;
  const bool ok = copyTo(fd);
  return ::close(fd) == 0 && ok;
}

bool tarEntry::extract(const std::string& folder) {
  if (empty_) return false;
  if (isRegular(header_.type)) return extractfile_to_folder(folder);
  if (header_.type != tarHeader::kDirectory) return false;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool ok = tarFile::createMemberFolder(dir, name_);
  ::close(dir);
  return ok;
}

tarEntry tarEntry::makeMD5(const char* text, size_t length) {
  tarEntry e;
  e.empty_ = false;
  try {
    const std::string line(text, length);
    const size_t blank = line.find_first_of(" \t");
    e.md5_ = line.substr(0, blank);
    if (blank != std::string::npos) {
      const size_t nameStart = line.find_first_not_of(" \t*", blank);
      if (nameStart != std::string::npos) {
        const size_t end = line.find_first_of("\r\n", nameStart);
        e.md5Name_ = line.substr(nameStart, end == std::string::npos ? end : end - nameStart);
      }
    }
  } catch (const std::bad_alloc&) {
    return tarEntry();
  }
  return e;
}

}  // namespace Orlinde
