#include "reputation/oloffsetcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// Writes all of `length` bytes at `data`, resuming after signals and short
// writes. False on any failure.
bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads `length` bytes at `position`; false when they cannot all be read.
bool preadAll(int fd, char* data, size_t length, uint64_t position) {
  while (length > 0) {
    const ssize_t n = ::pread(fd, data, length, static_cast<off_t>(position));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
    position += static_cast<uint64_t>(n);
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

OLOffsetCache::OLOffsetCache(const std::string& directory, OLLog& log)
    : directory_(directory), log_(log) {}

OLOffsetCache::~OLOffsetCache() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OLOffsetCache::fullPath() const {
  return directory_ + OLUtils::dir_separator() + kFullName;
}

std::string OLOffsetCache::logPath() const {
  return directory_ + OLUtils::dir_separator() + kLogName;
}

bool OLOffsetCache::createLog() {
  if (fd_ >= 0) return true;
  fd_ = ::open(logPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  return fd_ >= 0;
}

bool OLOffsetCache::deleteLog() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return ::unlink(logPath().c_str()) == 0 || errno == ENOENT;
}

bool OLOffsetCache::appendRecord(const std::string& text) {
  if (fd_ < 0) return false;
  return writeAll(fd_, text.data(), text.size());
}

bool OLOffsetCache::logAdd(const std::string& key, int32_t offset, int32_t kind) {
  if (fd_ < 0) return false;
  try {
    std::string text;
    OLOffsetRecord::appendAdd(text, key.data(), key.size(), offset, kind,
                              static_cast<int32_t>(std::time(nullptr)));
    return appendRecord(text);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLOffsetCache::logDelete(const std::string& key, int32_t kind) {
  if (fd_ < 0) return false;
  try {
    std::string text;
    OLOffsetRecord::appendDelete(text, key.data(), key.size(), kind);
    return appendRecord(text);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

uint64_t OLOffsetCache::logSize() const {
  if (fd_ < 0) return 0;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool OLOffsetCache::dropLogHead(uint64_t keepFrom) {
  if (fd_ < 0) return false;
  const uint64_t size = logSize();
  if (keepFrom >= size) return ::ftruncate(fd_, 0) == 0;
  // The records written after the snapshot go to a new file that replaces
  // the log by a rename, so a crash leaves either the whole old log (whose
  // replay over the new full file changes nothing, every record setting a
  // value) or the new one.
  const uint64_t tail = size - keepFrom;
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(tail));
  } catch (const std::bad_alloc&) {
    return false;
  }
  int readFd = ::open(logPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (readFd < 0) return false;
  const bool read = preadAll(readFd, bytes.data(), bytes.size(), keepFrom);
  ::close(readFd);
  if (!read) return false;
  std::string tmp = logPath() + "XXXXXX";
  const int tmpFd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (tmpFd < 0) return false;
  bool ok = writeAll(tmpFd, bytes.data(), bytes.size()) && ::fsync(tmpFd) == 0;
  ok = (::close(tmpFd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), logPath().c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  ::close(fd_);
  fd_ = -1;
  if (!createLog()) {
    log_.log(kLogWarning, "offsets: cannot reopen the change log %s\n", logPath().c_str());
    return false;
  }
  return true;
}

std::string OLOffsetCache::getAddXML(const std::string& key, int32_t offset, int32_t kind,
                                     int64_t time) {
  try {
    std::string text;
    OLOffsetRecord::appendAdd(text, key.data(), key.size(), offset, kind,
                              static_cast<int32_t>(time));
    return text;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

bool OLOffsetCache::writeFull(const std::string& addressRecords, const MessageList& messages) {
  OLgzbf file;
  if (!file.openWrite(fullPath(), true, true)) {
    log_.log(kLogWarning, "offsets: cannot open %s for writing\n", fullPath().c_str());
    return false;
  }
  auto put = [&file](const std::string& text) {
    if (text.empty()) return true;
    return text.size() <= INT32_MAX &&
           file.write(text.data(), static_cast<uint32_t>(text.size())) ==
               static_cast<int>(text.size());
  };
  bool ok = false;
  try {
    ok = put(OLOffsetRecord::kFullHead) && put(addressRecords);
    std::string chunk;
    chunk.reserve(kReadPiece + 512);
    for (size_t i = 0; ok && i < messages.size(); ++i) {
      const auto& [key, data] = messages[i];
      OLOffsetRecord::appendAdd(chunk, key.bytes, OLDigestKey::kLength, data.offset,
                                OLOffsetRecord::kMessage, data.time);
      if (chunk.size() >= kReadPiece) {
        ok = put(chunk);
        chunk.clear();
      }
    }
    ok = ok && put(chunk) && put(OLOffsetRecord::kFullTail);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    // The failed writer's temporary file is deleted by close(); the old full
    // file stays.
    file.close();
    log_.log(kLogWarning, "offsets: writing %s failed\n", fullPath().c_str());
    return false;
  }
  if (!file.close()) {
    log_.log(kLogWarning, "offsets: writing %s failed\n", fullPath().c_str());
    return false;
  }
  log_.log(kLogDebug, "offsets: saved %d entries\n", static_cast<int>(messages.size()));
  return true;
}

bool OLOffsetCache::getFilesList(const std::string& directory, std::vector<std::string>& names) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) return false;
  static constexpr size_t kNameLength = 17;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.size() != kNameLength || name.compare(0, 12, "oloffset.bin") != 0) continue;
    struct stat st;
    const std::string path = directory + OLUtils::dir_separator() + name;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size == 0) continue;
    names.push_back(name);
  }
  return true;
}

OLOffsetCache::LoadResult OLOffsetCache::readLocal(OLOffsetReplay& sink, bool& logRead) {
  logRead = false;
  std::vector<std::string> names;
  getFilesList(directory_, names);
  bool full = false;
  bool changeLog = false;
  for (const std::string& name : names) {
    if (name == kFullName) full = true;
    if (name == kLogName) changeLog = true;
  }
  if (!full && !changeLog) return LoadResult::kNoFiles;
  bool ok = true;
  // The full file first: the change log holds the changes made after it.
  if (full && !readXmlFile(fullPath(), false, sink, log_)) ok = false;
  if (changeLog) {
    if (!readXmlFile(logPath(), true, sink, log_)) ok = false;
    logRead = true;
  }
  return ok ? LoadResult::kLoaded : LoadResult::kFailed;
}

}  // namespace Orlinde
