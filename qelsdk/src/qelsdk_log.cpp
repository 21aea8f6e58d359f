// Logging of the C components: levels, fixed prefixes, the system log or the
// host's functions, and the statistics log hook.
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "qelsdk_base.h"
#include "qelsdk_internal.h"

namespace {

// Process-wide state. Atomics so that a host changing the level while
// threads log is not a data race; the intended use sets everything once.
std::atomic<int> g_level{QELSDK_LOG_ERROR};
// A null pointer in any of these three slots selects the system log's own call for that step, so a
// host may replace just one of them.
std::atomic<QELSDK_SYSLOG_OPEN_FUNC> g_open{nullptr};
std::atomic<QELSDK_SYSLOG_CLOSE_FUNC> g_close{nullptr};
std::atomic<QELSDK_VSYSLOG_FUNC> g_vsyslog{nullptr};

// Size of the stack buffer for one formatted message: vsnprintf keeps at most 8191 characters plus
// the NUL and cuts off the rest.
constexpr size_t kMessageBytes = 8192;

// Library level -> system-log priority. Levels above the debug priority stay
// within the priority bits so that they are never read as a facility.
int Priority(int level) {
  switch (level) {
    case 0:
      return LOG_EMERG;
    case QELSDK_LOG_ASSERT:
      return LOG_CRIT;
    case QELSDK_LOG_ERROR:
      return LOG_ERR;
    case QELSDK_LOG_WARN:
      return LOG_WARNING;
    case QELSDK_LOG_INFO:
      return LOG_INFO;
    case QELSDK_LOG_DEBUG:
      return LOG_DEBUG;
    default:
      // Unnamed levels from 0 to LOG_DEBUG (7) pass through as the priority of the same number; 12
      // becomes 7 and -3 becomes LOG_EMERG.
      return level < 0 ? LOG_EMERG : (level > LOG_DEBUG ? LOG_DEBUG : level);
  }
}

// Lower numbers are more severe, so a message passes when its level is at or below the threshold.
// Relaxed order is enough because no other data is published through the level.
bool Enabled(int level) { return level <= g_level.load(std::memory_order_relaxed); }

// Formats the caller's message first, then hands it on as the last argument of prefix_fmt, which
// must take two strings, an int and a string in that order. A percent sign in the finished message
// is therefore not interpreted again.
void Prefixed(int level, int mstat, const char *prefix_fmt, const char *file, const char *func,
              int line, const char *format, va_list args) {
  // qelsdk_vsyslog_ex tests the level again; testing here spares the formatting of a message that
  // would be dropped.
  if (!Enabled(level)) return;
  char message[kMessageBytes];
  if (format == nullptr) {
    message[0] = '\0';
  } else {
    vsnprintf(message, sizeof(message), format, args);
  }
  qelsdk_syslog_ex(level, mstat, prefix_fmt, file ? file : "", func ? func : "", line, message);
}

// Works like Prefixed at the fixed error level, with two more numbers in the prefix. sys_err is
// the caller's value; errno is not read here.
void PrefixedError(int mstat, const char *file, const char *func, int line, int sys_err,
                   int code, const char *format, va_list args) {
  if (!Enabled(QELSDK_LOG_ERROR)) return;
  char message[kMessageBytes];
  if (format == nullptr) {
    message[0] = '\0';
  } else {
    vsnprintf(message, sizeof(message), format, args);
  }
  qelsdk_syslog_ex(QELSDK_LOG_ERROR, mstat, "[error (errno %d, specific err %d) at %s:%s():%d] %s",
                   sys_err, code, file ? file : "", func ? func : "", line, message);
}

}  // namespace

extern "C" {

// Common end point of the logging calls. The level gates both outputs, so a message above the
// threshold does not reach the statistics log either.
void qelsdk_vsyslog_ex(int level, int mstat, const char *format, va_list args) {
  if (format == nullptr || !Enabled(level)) return;
  // Logging never changes errno: callers read it after logging a failure.
  const int saved_errno = errno;
  QELSDK_VSYSLOG_FUNC host = g_vsyslog.load(std::memory_order_acquire);
  va_list copy;
  // A va_list can be walked only once: the host or vsyslog uses up the copy, which leaves args
  // intact for qelsdk_mstatlog.
  va_copy(copy, args);
  if (host != nullptr) {
    // The host receives the library level as it is; only the system log gets the mapped priority.
    host(level, format, copy);
  } else {
    vsyslog(Priority(level), format, copy);
  }
  va_end(copy);
  if (mstat) qelsdk_mstatlog(format, args);
  errno = saved_errno;
}

void qelsdk_syslog_ex(int level, int mstat, const char *format, ...) {
  va_list args;
  va_start(args, format);
  qelsdk_vsyslog_ex(level, mstat, format, args);
  va_end(args);
}

void qelsdk_vsyslog(int level, const char *format, va_list args) {
  qelsdk_vsyslog_ex(level, 1, format, args);
}

void qelsdk_syslog(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  qelsdk_vsyslog_ex(level, 1, format, args);
  va_end(args);
}

// Returns the level just set, not the previous one.
int qelsdk_syslog_level(int level) {
  g_level.store(level, std::memory_order_relaxed);
  return level;
}

int qelsdk_get_syslog_level(void) { return g_level.load(std::memory_order_relaxed); }

void qelsdk_set_syslog(QELSDK_SYSLOG_OPEN_FUNC open_fn, QELSDK_SYSLOG_CLOSE_FUNC close_fn,
                       QELSDK_VSYSLOG_FUNC vsyslog_fn) {
  // The release stores pair with the acquire loads, so a thread that sees a new function also sees
  // what the host prepared before registering it.
  g_open.store(open_fn, std::memory_order_release);
  g_close.store(close_fn, std::memory_order_release);
  g_vsyslog.store(vsyslog_fn, std::memory_order_release);
}

// The statistics hook is set up first, whichever log is used. A host function receives only ident;
// onstderr affects openlog alone.
void qelsdk_syslog_open(const char *ident, int onstderr, struct qel_sdk *handle) {
  qelsdk_mstatlog_init(handle);
  QELSDK_SYSLOG_OPEN_FUNC host = g_open.load(std::memory_order_acquire);
  if (host != nullptr) {
    host(ident);
  } else {
    // openlog may keep the pointer instead of copying the text, so ident must stay valid while the
    // log is in use.
    openlog(ident, LOG_PID | (onstderr ? LOG_PERROR : 0), LOG_USER);
  }
}

void qelsdk_syslog_close(void) {
  QELSDK_SYSLOG_CLOSE_FUNC host = g_close.load(std::memory_order_acquire);
  if (host != nullptr) {
    host();
  } else {
    closelog();
  }
}

void QELSDK_vERROR(const char *file, const char *func, int line, int sys_err, int code,
                   const char *format, va_list args) {
  PrefixedError(1, file, func, line, sys_err, code, format, args);
}

void QELSDK_ERROR(const char *file, const char *func, int line, int sys_err, int code,
                  const char *format, ...) {
  va_list args;
  va_start(args, format);
  PrefixedError(1, file, func, line, sys_err, code, format, args);
  va_end(args);
}

// With mstat 0 the error goes to the log but not to the statistics log; the other error calls pass
// 1.
void QELSDK_ERROR_ex(int mstat, const char *file, const char *func, int line, int sys_err,
                     int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  PrefixedError(mstat, file, func, line, sys_err, code, format, args);
  va_end(args);
}

void QELSDK_vWARN(const char *file, const char *func, int line, const char *format,
                  va_list args) {
  Prefixed(QELSDK_LOG_WARN, 1, "[warning at %s:%s():%d] %s", file, func, line, format, args);
}

void QELSDK_vINFO(const char *file, const char *func, int line, const char *format,
                  va_list args) {
  Prefixed(QELSDK_LOG_INFO, 1, "[info at %s:%s():%d] %s", file, func, line, format, args);
}

void QELSDK_vDEBUG(const char *file, const char *func, int line, const char *format,
                   va_list args) {
  Prefixed(QELSDK_LOG_DEBUG, 1, "[debug at %s:%s():%d] %s", file, func, line, format, args);
}

void QELSDK_WARN(const char *file, const char *func, int line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  QELSDK_vWARN(file, func, line, format, args);
  va_end(args);
}

void QELSDK_INFO(const char *file, const char *func, int line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  QELSDK_vINFO(file, func, line, format, args);
  va_end(args);
}

void QELSDK_DEBUG(const char *file, const char *func, int line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  QELSDK_vDEBUG(file, func, line, format, args);
  va_end(args);
}

// Only logs the failed condition and returns, so the caller carries on. expr is passed as an
// argument, never as a format, so it may contain percent signs.
void qelsdk_assert_log(const char *file, const char *func, int line, const char *expr) {
  qelsdk_syslog_ex(QELSDK_LOG_ASSERT, 1, "[assertion at %s:%s():%d] for '%s'", file ? file : "",
                   func ? func : "", line, expr ? expr : "");
}

}  // extern "C"
