// Captures the token-scanner library's log lines in tests.
#ifndef ORLINDE_TESTS_QELSDK_SRC_LOG_CAPTURE_H_
#define ORLINDE_TESTS_QELSDK_SRC_LOG_CAPTURE_H_

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_base_internal.h"

namespace qelsdk_test {

// While alive, routes every line the library logs up to `level` into
// lines(); the destructor restores the default log target and the level in
// force before. One capture at a time (the library's log hook is
// process-wide).
class LogCapture {
 public:
  explicit LogCapture(int level) : saved_level_(qelsdk_get_syslog_level()) {
    Lines().clear();
    qelsdk_set_syslog(nullptr, nullptr, &Capture);
    qelsdk_syslog_level(level);
  }
  ~LogCapture() {
    qelsdk_set_syslog(nullptr, nullptr, nullptr);
    qelsdk_syslog_level(saved_level_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<std::string> &lines() const { return Lines(); }
  void Clear() { Lines().clear(); }
  // Number of captured lines that contain `text`.
  size_t Count(const std::string &text) const {
    size_t n = 0;
    for (const std::string &line : Lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  bool Logged(const std::string &text) const { return Count(text) != 0; }

 private:
  static std::vector<std::string> &Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Capture(int, const char *format, va_list args) {
    char buf[9000];
    std::vsnprintf(buf, sizeof buf, format, args);
    Lines().emplace_back(buf);
  }
  int saved_level_;
};

}  // namespace qelsdk_test

#endif  // ORLINDE_TESTS_QELSDK_SRC_LOG_CAPTURE_H_
