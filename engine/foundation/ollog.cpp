#include "ollog.h"

#include <pthread.h>

#include <cstring>
#include <ctime>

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

}  // namespace

OLLog::OLLog() = default;

OLLog::~OLLog() { close(); }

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
  ExclusiveGuard guard(*this);
  FILE* fp = nullptr;
  bool own = false;
  if (filename_ == kStdout) {
    fp = stdout;
  } else if (filename_ == kStderr) {
    fp = stderr;
  } else {
    try {
      const std::string path = dirname_ + "/" + filename_;
      if (vk_fopen_s(&fp, path.c_str(), "ab") != 0) fp = nullptr;
    } catch (...) {  // std::bad_alloc: drop the line
      fp = nullptr;
    }
    own = true;
  }
  if (fp == nullptr) return 0;
  char when[30];
  const time_t now = time(nullptr);
  if (vk_ctime_s(when, sizeof when, &now) != 0) when[0] = '\0';
  trim_in_place(when);
  std::fprintf(fp, "%s %p ", when,
               reinterpret_cast<void*>(pthread_self()));
  int n = std::vfprintf(fp, format, args);
  if (n < 0) n = 0;
  std::fflush(fp);
  if (own) std::fclose(fp);
  return n;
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
