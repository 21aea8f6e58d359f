#include "data/tarfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

constexpr uint32_t kBlock = tarHeader::kBlockSize;
constexpr int kTraceLevel = kLogDebug;
// Longest decimal length field of a pax record.
constexpr size_t kMaxPaxLengthDigits = 20;

bool isZeroBlock(const unsigned char* block) {
  for (uint32_t i = 0; i < kBlock; ++i) {
    if (block[i] != 0) return false;
  }
  return true;
}

// Reads the "path" of a pax extended header: records "<length> <key>=<value>\n"
// where <length> counts the whole record. False for a malformed header.
bool paxPath(const std::string& data, std::string& path, bool& found) {
  size_t pos = 0;
  while (pos < data.size() && data[pos] != '\0') {
    size_t digits = 0;
    uint64_t len = 0;
    while (pos + digits < data.size() && data[pos + digits] >= '0' && data[pos + digits] <= '9') {
      if (++digits > kMaxPaxLengthDigits) return false;
      len = len * 10 + static_cast<uint64_t>(data[pos + digits - 1] - '0');
    }
    if (digits == 0 || pos + digits >= data.size() || data[pos + digits] != ' ') return false;
    if (len < digits + 3 || len > data.size() - pos || data[pos + len - 1] != '\n') return false;
    const size_t recordStart = pos + digits + 1;
    const size_t recordEnd = pos + len - 1;  // the "\n"
    const size_t eq = data.find('=', recordStart);
    if (eq == std::string::npos || eq >= recordEnd) return false;
    if (data.compare(recordStart, eq - recordStart, "path") == 0 && eq - recordStart == 4) {
      path = data.substr(eq + 1, recordEnd - eq - 1);
      found = true;
    }
    pos += len;
  }
  return true;
}

// The name that a GNU long-name entry or a pax extended header gives the
// entry after it. A long name that cannot be read, is too long or sits in a
// malformed pax header marks the next entry refused (`bad`).
struct PendingName {
  std::string name;
  bool has = false;
  bool bad = false;

  static bool isLongNameEntry(char type) {
    return type == tarHeader::kGnuLongName || type == tarHeader::kPaxExtended;
  }
  // Most data bytes an entry of `type` may carry.
  static uint64_t cap(char type) {
    return type == tarHeader::kGnuLongName ? tarFile::kMaxLongName : tarFile::kMaxPaxHeader;
  }
  // Takes the data of a long-name entry of `type`: a GNU name up to its
  // first NUL, or the "path" record of a pax header (a header without one
  // leaves the pending name as it was).
  void take(char type, const std::string& data) {
    if (type == tarHeader::kGnuLongName) {
      name = data.substr(0, data.find('\0'));
      has = true;
      return;
    }
    std::string path;
    bool found = false;
    if (!paxPath(data, path, found) || path.size() > tarFile::kMaxLongName) {
      bad = true;
    } else if (found) {
      name = path;
      has = true;
    }
  }
  void clear() {
    name.clear();
    has = bad = false;
  }
};

// One pass of extraction over an open archive.
class Extractor {
 public:
  Extractor(FILE* file, uint64_t size, int base, const std::string& folder, OLLog& log)
      : file_(file), size_(size), base_(base), folder_(folder), log_(log) {}

  void run();

 private:
  bool readBlock();
  // Skips `count` bytes (stopping at the archive's end).
  void skip(uint64_t count);
  // Reads an entry's data (padded to whole blocks) into `out`.
  bool readData(const tarHeader& h, std::string& out);
  void extractFile(const tarHeader& h, const std::string& name);
  void makeDirectory(const std::string& name);

  FILE* file_;
  uint64_t size_;
  uint64_t read_ = 0;
  int base_;
  const std::string& folder_;
  OLLog& log_;
  unsigned char block_[kBlock];
  unsigned char buf_[tarFile::kCopyBuffer];
};

bool Extractor::readBlock() {
  if (size_ - read_ < kBlock) return false;
  if (std::fread(block_, 1, kBlock, file_) != kBlock) return false;
  read_ += kBlock;
  return true;
}

void Extractor::skip(uint64_t count) {
  if (count > size_ - read_) count = size_ - read_;
  if (count == 0) return;
  if (fseeko(file_, static_cast<off_t>(count), SEEK_CUR) != 0) {
    read_ = size_;  // cannot move on: end the pass
    return;
  }
  read_ += count;
}

bool Extractor::readData(const tarHeader& h, std::string& out) {
  const uint64_t padded = h.paddedSize();
  if (padded > size_ - read_) {
    skip(padded);
    return false;
  }
  try {
    out.resize(static_cast<size_t>(padded));
  } catch (const std::bad_alloc&) {
    skip(padded);
    return false;
  }
  if (padded != 0 && std::fread(out.data(), 1, out.size(), file_) != out.size()) {
    read_ = size_;
    return false;
  }
  read_ += padded;
  out.resize(static_cast<size_t>(h.filesize));
  return true;
}

void Extractor::extractFile(const tarHeader& h, const std::string& name) {
  const std::string target = folder_ + name;
  log_.log(kTraceLevel, "tarFile::extract: Opening file: %s with mode: wb \n", target.c_str());
  int out = tarFile::createMemberFile(base_, name);
  if (out < 0) {
    skip(h.paddedSize());
    return;
  }
  uint64_t fileRead = 0;
  uint64_t due = h.filesize;
  while (due > 0 && read_ < size_) {
    uint64_t chunk = due < tarFile::kCopyBuffer ? due : tarFile::kCopyBuffer;
    chunk = (chunk + kBlock - 1) / kBlock * kBlock;
    const size_t got = std::fread(buf_, 1, static_cast<size_t>(chunk), file_);
    read_ += got;
    const size_t put = static_cast<size_t>(due < got ? due : got);
    fileRead += got;
    // After a failed write the rest of the entry is still consumed, so the
    // next header is found.
    if (out >= 0 && !tarFile::writeAll(out, buf_, put)) {
      ::close(out);
      out = -1;
    }
    due -= put;
    log_.log(kTraceLevel,
             "tarFile::extract: Inside while loop : toal size : %llu tarsize : %llu filetotal : "
             "%llu header.filesize : %llu toread : %zu left: %zu byteread: %zu\n",
             static_cast<unsigned long long>(read_), static_cast<unsigned long long>(size_),
             static_cast<unsigned long long>(fileRead),
             static_cast<unsigned long long>(h.filesize), static_cast<size_t>(chunk),
             static_cast<size_t>(due), got);
    if (got < chunk) break;  // the archive ends inside the data
  }
  if (out >= 0) ::close(out);
}

void Extractor::makeDirectory(const std::string& name) {
  tarFile::createMemberFolder(base_, name);
}

void Extractor::run() {
  // A long name announced by a GNU long-name entry or a pax header applies
  // to the next entry; a refused one (`bad`) refuses that entry.
  PendingName pending;
  while (read_ < size_ && readBlock()) {
    if (isZeroBlock(block_)) {
      if (size_ - read_ < kBlock) break;
      continue;
    }
    const tarHeader h = tarHeader::fromAscii(block_);
    if (h.filename.empty() && h.type == '\0' && h.filesize == 0) continue;  // invalid header
    switch (h.type) {
      case tarHeader::kGnuLongName:
      case tarHeader::kPaxExtended: {
        std::string data;
        if (h.filesize > PendingName::cap(h.type)) {
          skip(h.paddedSize());
          pending.bad = true;
          break;
        }
        if (!readData(h, data)) {
          pending.bad = true;
          break;
        }
        pending.take(h.type, data);
        break;
      }
      case tarHeader::kPaxGlobal:
      case tarHeader::kGnuLongLink:
        // Header extensions for what follows; their data is not a header.
        skip(h.paddedSize());
        break;
      case tarHeader::kRegular:
      case tarHeader::kRegularOld:
      case tarHeader::kDirectory: {
        const std::string name = pending.has ? pending.name : h.fullName();
        const bool refused = pending.bad;
        pending.clear();
        if (h.type == tarHeader::kDirectory) {
          if (!refused) makeDirectory(name);
          skip(h.paddedSize());
        } else if (h.filesize > 0) {
          if (refused) {
            skip(h.paddedSize());
          } else {
            extractFile(h, name);
          }
        }
        break;
      }
      default:
        // Links, devices, FIFOs and unknown types are never created; the
        // pending long name was theirs.
        pending.clear();
        skip(h.paddedSize());
        break;
    }
  }
}

}  // namespace

tarFile::tarFile(const std::string& path, tarFileMode mode, tarFormatType format, OLLog& log) {
  open(path, mode, format, log);
}

tarFile::~tarFile() { close(); }

bool tarFile::open(const std::string& path, tarFileMode mode, tarFormatType format, OLLog& log) {
  if (file_ != nullptr) return false;
  mode_ = mode;
  format_ = format;
  const char* how = mode == TAR_MODE_WRITE ? "wb" : mode == TAR_MODE_APPEND ? "ab" : "rb";
  try {
    path_ = path;
  } catch (const std::bad_alloc&) {
    return false;
  }
  log.log(kTraceLevel, "tarFile::open: Opening file: %s with mode: %s\n", path.c_str(), how);
  if (OLUtils::olfopen_s(&file_, path.c_str(), how) != 0) file_ = nullptr;
  return file_ != nullptr;
}

void tarFile::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  path_.clear();
}

void tarFile::rewind() {
  if (file_ != nullptr) fseeko(file_, 0, SEEK_SET);
}

bool tarFile::safeMemberName(const std::string& name, std::vector<std::string>& parts) {
  parts.clear();
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  try {
    size_t start = 0;
    while (start <= name.size()) {
      size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      const std::string part = name.substr(start, end - start);
      if (part == "..") return false;
      if (!part.empty() && part != ".") parts.push_back(part);
      start = end + 1;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return !parts.empty();
}

namespace {

// Opens the directory that holds the last of `parts`, walking the others from
// `folderFd` without following links. -1 when one is missing, is not a
// directory or is a link.
int openParent(int folderFd, const std::vector<std::string>& parts) {
  if (folderFd < 0) return -1;
  int fd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

int tarFile::createMemberFile(int folderFd, const std::string& name) {
  std::vector<std::string> parts;
  // A name ending in "/" names a directory, never a file.
  if (!safeMemberName(name, parts) || name.back() == '/') return -1;
  const int dir = openParent(folderFd, parts);
  if (dir < 0) return -1;
  const int fd = ::openat(dir, parts.back().c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  ::close(dir);
  return fd;
}

bool tarFile::createMemberFolder(int folderFd, const std::string& name) {
  std::vector<std::string> parts;
  if (!safeMemberName(name, parts)) return false;
  const int dir = openParent(folderFd, parts);
  if (dir < 0) return false;
  bool ok = ::mkdirat(dir, parts.back().c_str(), 0777) == 0;
  if (!ok && errno == EEXIST) {
    struct stat st;
    ok = ::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }
  ::close(dir);
  return ok;
}

tarEntry tarFile::get_first_entry() {
  if (file_ == nullptr) return tarEntry();
  struct stat st;
  size_ = ::fstat(fileno(file_), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  nextHeader_ = 0;
  read_ = 0;
  return get_next_entry();
}

tarEntry tarFile::get_next_entry() {
  if (file_ == nullptr) return tarEntry();
  PendingName pending;
  unsigned char block[kBlock];
  // Every pass consumes at least one block, so the loop ends with the file.
  for (;;) {
    if (fseeko(file_, static_cast<off_t>(nextHeader_), SEEK_SET) != 0) return tarEntry();
    const size_t n = std::fread(block, 1, kBlock, file_);
    nextHeader_ += n;
    read_ += n;
    if (n == 0) return tarEntry();
    if (n < kBlock) return tarEntry::makeMD5(reinterpret_cast<const char*>(block), n);
    if (isZeroBlock(block)) return tarEntry();
    tarHeader h = tarHeader::fromAscii(block);
    const uint64_t dataPos = nextHeader_;
    nextHeader_ += h.paddedSize();
    if (PendingName::isLongNameEntry(h.type)) {
      std::string data;
      if (h.filesize > PendingName::cap(h.type) ||
          (size_ != 0 && h.filesize > size_ - std::min(size_, dataPos))) {
        pending.bad = true;
        continue;
      }
      try {
        data.resize(static_cast<size_t>(h.filesize));
      } catch (const std::bad_alloc&) {
        pending.bad = true;
        continue;
      }
      if (!data.empty() && std::fread(data.data(), 1, data.size(), file_) != data.size()) {
        return tarEntry();
      }
      pending.take(h.type, data);
      continue;
    }
    if (h.type == tarHeader::kPaxGlobal || h.type == tarHeader::kGnuLongLink) continue;
    tarEntry e;
    e.empty_ = false;
    e.file_ = file_;
    e.mode_ = mode_;
    e.dataPos_ = dataPos;
    // A long name that could not be read leaves the entry without a name,
    // which no extraction accepts.
    e.name_ = pending.bad ? std::string() : pending.has ? pending.name : h.fullName();
    e.header_ = std::move(h);
    return e;
  }
}

bool tarFile::createfolder(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

std::string tarFile::path_combine(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

bool tarFile::extract(const std::string& folder, OLLog& log) {
  if (file_ == nullptr || mode_ != TAR_MODE_READ) return false;
  rewind();
  if (!OLUtils::endswith(path_, ".tar") && !OLUtils::endswith(path_, ".tar.md5")) return false;
  createfolder(folder);
  struct stat st;
  const uint64_t size =
      ::fstat(fileno(file_), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const int base = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  {
    // The folder text is a directory whether or not it ends in "/": names
    // are always resolved inside it.
    const std::string prefix =
        !folder.empty() && folder.back() == '/' ? folder : folder + "/";
    Extractor extractor(file_, size, base, prefix, log);
    extractor.run();
  }
  if (base >= 0) ::close(base);
  close();
  return true;
}

bool tarFile::writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace Orlinde
