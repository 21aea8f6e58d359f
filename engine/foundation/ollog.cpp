#include "ollog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "vk_safe.h"

namespace Orlinde {

namespace {

constexpr char kStdout[] = "stdout";
constexpr char kStderr[] = "stderr";

// Drops leading and trailing blanks, tabs, carriage returns and line feeds
// of the NUL-terminated `text` in place (the ctime text ends in a line feed).
void trim_in_place(char* text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  size_t len = std::strlen(text);
  while (len > 0 && is_space(text[len - 1])) --len;
  text[len] = '\0';
  size_t start = 0;
  while (start < len && is_space(text[start])) ++start;
  if (start > 0) std::memmove(text, text + start, len - start + 1);
}

bool is_std_stream(FILE* fp) { return fp == stdout || fp == stderr; }

// Lengths of the literal text before the first conversion of `format` and
// after its last one: what those parts print is the format's own text.
void literal_ends(const char* format, size_t& head, size_t& tail) {
  const size_t len = std::strlen(format);
  head = len;
  size_t lastEnd = 0;
  for (size_t i = 0; i < len; ++i) {
    if (format[i] != '%') continue;
    if (head == len) head = i;
    size_t j = i + 1;
    while (j < len && std::strchr("-+ #0123456789.*'hlLqjzt", format[j]) != nullptr) ++j;
    if (j < len) ++j;  // the conversion character
    lastEnd = j;
    i = j - 1;
  }
  tail = head == len ? 0 : len - lastEnd;
}

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Appends `text` to `out` with every control byte escaped.
void append_escaped(std::string& out, const char* text, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!is_control(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
}

// Writes all of `len` bytes to `fd` in one write where the kernel allows.
bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

OLLog::OLLog() = default;

OLLog::~OLLog() {
  close();
  closeTarget();
}

int OLLog::log(int level, const char* format, ...) {
  if (level > verbosity.load(std::memory_order_relaxed)) return 0;
  va_list args;
  va_start(args, format);
  const int n = vlog(level, format, args);
  va_end(args);
  return n;
}

int OLLog::vlog(int level, const char* format, va_list args) {
  if (level > verbosity.load(std::memory_order_relaxed)) return 0;
  if (format == nullptr) return 0;
  // The line is formatted before the lock is taken: the lock is held only
  // for choosing the target and one write.
  std::string line;
  int written = 0;
  {
    char small[1024];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    std::string big;
    const char* text = small;
    bool ok = n >= 0;
    try {
      if (n >= static_cast<int>(sizeof small)) {
        big.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        text = big.data();
      }
      if (ok) {
        char when[30];
        const time_t now = time(nullptr);
        if (vk_ctime_s(when, sizeof when, &now) != 0) when[0] = '\0';
        trim_in_place(when);
        char prefix[96];
        const int p = std::snprintf(prefix, sizeof prefix, "%s %p ", when,
                                    reinterpret_cast<void*>(pthread_self()));
        line.assign(prefix, p > 0 ? static_cast<size_t>(p) : 0);
        const size_t len = static_cast<size_t>(n);
        size_t head = 0, tail = 0;
        literal_ends(format, head, tail);
        if (head + tail > len) head = tail = 0;  // cannot happen; escape all
        const size_t start = line.size();
        line.append(text, head);
        append_escaped(line, text + head, len - head - tail);
        line.append(text + len - tail, tail);
        written = static_cast<int>(line.size() - start);
      }
    } catch (...) {  // std::bad_alloc: drop the line
      ok = false;
    }
    va_end(again);
    if (!ok) return 0;
  }
  ExclusiveGuard guard(*this);
  if (filename_ == kStdout || filename_ == kStderr) {
    FILE* stream = filename_ == kStdout ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
    return written;
  }
  if (!targetFd()) return 0;
  return write_all(fd_, line.data(), line.size()) ? written : 0;
}

bool OLLog::targetFd() {
  std::string path;
  try {
    path = dirname_ + "/" + filename_;
  } catch (...) {
    return false;
  }
  if (fd_ >= 0 && path == fdPath_) {
    // Still the file at that name (not removed, renamed away or replaced)?
    struct stat atName, kept;
    if (lstat(path.c_str(), &atName) == 0 && fstat(fd_, &kept) == 0 &&
        atName.st_dev == kept.st_dev && atName.st_ino == kept.st_ino) {
      return true;
    }
  }
  closeTarget();
  // O_NONBLOCK: a FIFO planted at the name must not hold the engine.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  try {
    fdPath_.swap(path);
  } catch (...) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void OLLog::closeTarget() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  fdPath_.clear();
}

bool OLLog::setFilename(const std::string& dirname,
                        const std::string& filename) {
  ExclusiveGuard guard(*this);
  try {
    dirname_ = dirname;
    filename_ = filename;
  } catch (...) {  // std::bad_alloc: keep the old target
  }
  return true;
}

std::string OLLog::getDirname() {
  SharedGuard guard(*this);
  std::string copy;
  try {
    copy = dirname_;
  } catch (...) {
  }
  return copy;
}

std::string OLLog::getFilename() {
  SharedGuard guard(*this);
  std::string copy;
  try {
    copy = filename_;
  } catch (...) {
  }
  return copy;
}

bool OLLog::open(const std::string& dirname, const std::string& filename) {
  ExclusiveGuard guard(*this);
  if (fp_ != nullptr && !is_std_stream(fp_)) std::fclose(fp_);
  fp_ = nullptr;
  if (filename == kStdout) {
    fp_ = stdout;
  } else if (filename == kStderr) {
    fp_ = stderr;
  } else {
    try {
      const std::string path = dirname + "/" + filename;
      if (vk_fopen_s(&fp_, path.c_str(), "ab") != 0) fp_ = nullptr;
    } catch (...) {
      fp_ = nullptr;
    }
  }
  return true;
}

bool OLLog::close() {
  ExclusiveGuard guard(*this);
  if (fp_ != nullptr && !is_std_stream(fp_)) std::fclose(fp_);
  fp_ = nullptr;
  return true;
}

FILE* OLLog::getFp() {
  SharedGuard guard(*this);
  return fp_;
}

}  // namespace Orlinde
