/*
 * Stores offset records on disk as one full file plus a change log that takes later additions and
 * deletions. createLog() must have opened fd_ before logAdd() or logDelete() can write. To save,
 * writeFull() replaces the full file, and the log records it already covers are then cut away by
 * prepareLogTail() and commitLogTail(), or by dropLogHead(), which runs both. For loading,
 * readLocal() replays the full file and then the log into the caller's sink. Nothing here takes a
 * lock around fd_.
 */
#include "reputation/oloffsetcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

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
  // O_APPEND puts each write at the current end, which still holds after commitLogTail() truncates
  // the log to zero through this same descriptor. The descriptor cannot read, and O_NOFOLLOW makes
  // the call fail when the log's name is a symbolic link.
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

// Keeps the log from byte keepFrom on: with 1000 bytes and keepFrom 600, the new log holds bytes
// 600 to 999. A commit that fails can leave a temporary file behind, so it is abandoned here.
bool OLOffsetCache::dropLogHead(uint64_t keepFrom) {
  LogTail tail;
  if (!prepareLogTail(keepFrom, tail)) return false;
  if (commitLogTail(tail)) return true;
  abandonLogTail(tail);
  return false;
}

// Copies the log bytes [from, to) to the end of `dstFd`.
static bool copyLogRange(const std::string& path, uint64_t from, uint64_t to, int dstFd) {
  if (from >= to) return true;
  const int readFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (readFd < 0) return false;
  // A range of 150000 bytes is copied in pieces of 65536, 65536 and 18928; a shorter range gets a
  // buffer of just its own size.
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(to - from, 65536)));
  bool ok = true;
  while (ok && from < to) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, buffer.size()));
    ok = preadAll(readFd, buffer.data(), n, from) && writeAll(dstFd, buffer.data(), n);
    from += n;
  }
  ::close(readFd);
  return ok;
}

bool OLOffsetCache::prepareLogTail(uint64_t keepFrom, LogTail& tail) {
  if (fd_ < 0) return false;
  const uint64_t size = logSize();
  tail.end = keepFrom;
  // With no records after keepFrom, no temporary file is made. commitLogTail() takes the missing
  // descriptor as the sign to truncate the log or to prepare a tail late.
  if (keepFrom >= size) return true;
  // The bulk of the records written during a save is copied and synced
  // here, with appends going on; the commit copies only what came after.
  try {
    tail.tmpPath = logPath() + "XXXXXX";
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The temporary file lies beside the log, so the later rename stays within one directory and
  // replaces the log in one step.
  tail.fd = ::mkostemp(tail.tmpPath.data(), O_CLOEXEC);
  if (tail.fd < 0) {
    tail.tmpPath.clear();
    return false;
  }
  if (!copyLogRange(logPath(), keepFrom, size, tail.fd) || ::fsync(tail.fd) != 0) {
    abandonLogTail(tail);
    return false;
  }
  // Marks how far the copy reaches. If the log then grows from 1000 to 1050 bytes, the commit
  // copies just those 50.
  tail.end = size;
  return true;
}

// No append may run during this call: a record written to the old log after its size is read would
// be lost when that log is truncated or replaced.
bool OLOffsetCache::commitLogTail(LogTail& tail) {
  if (fd_ < 0) return false;
  const uint64_t size = logSize();
  if (tail.fd < 0) {
    if (size <= tail.end) return ::ftruncate(fd_, 0) == 0;
    LogTail fresh;
    if (!prepareLogTail(tail.end, fresh)) return false;
    tail = fresh;
  } else if (!copyLogRange(logPath(), tail.end, size, tail.fd)) {
    return false;
  }
  // A crash before the rename leaves the whole old log, whose replay over
  // the new full file changes nothing (every record sets a value); after it
  // the new log holds exactly the records the full file lacks.
  const bool closed = ::close(tail.fd) == 0;
  // Reset whatever close() returned, so that abandonLogTail() cannot close the same number again
  // after it may have been reused.
  tail.fd = -1;
  if (!closed || ::rename(tail.tmpPath.c_str(), logPath().c_str()) != 0) return false;
  tail.tmpPath.clear();
  ::close(fd_);
  // The old descriptor refers to the file that the rename replaced, so records sent to it would
  // vanish. createLog() opens the log by path only when fd_ is negative.
  fd_ = -1;
  if (!createLog()) {
    log_.log(kLogWarning, "offsets: cannot reopen the change log %s\n", logPath().c_str());
    return false;
  }
  return true;
}

void OLOffsetCache::abandonLogTail(LogTail& tail) {
  if (tail.fd >= 0) ::close(tail.fd);
  tail.fd = -1;
  if (!tail.tmpPath.empty()) ::unlink(tail.tmpPath.c_str());
  tail.tmpPath.clear();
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
    // The extra room is for the record that carries the chunk past kReadPiece, so a record of up
    // to 512 bytes needs no reallocation.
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
  // The new file takes its place only with a successful close(), so a failure here is a failed
  // save even though every write succeeded.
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
    // Exactly five characters must follow the 12-character prefix. A leftover temporary file from
    // prepareLogTail() has six characters more than a 17-character log name, 23 in all, and is
    // passed over.
    if (name.size() != kNameLength || name.compare(0, 12, "oloffset.bin") != 0) continue;
    struct stat st;
    const std::string path = directory + OLUtils::dir_separator() + name;
    // An empty file counts as absent, so a log truncated by a commit is not read.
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
  // A directory that cannot be opened yields no names and so ends here too.
  if (!full && !changeLog) return LoadResult::kNoFiles;
  bool ok = true;
  // The full file first: the change log holds the changes made after it.
  if (full && !readXmlFile(fullPath(), false, sink, log_)) ok = false;
  if (changeLog) {
    if (!readXmlFile(logPath(), true, sink, log_)) ok = false;
    // Set even when reading failed: it tells that the log was tried, not that it was complete. The
    // log is tried even after the full file failed.
    logRead = true;
  }
  return ok ? LoadResult::kLoaded : LoadResult::kFailed;
}

}  // namespace Orlinde
