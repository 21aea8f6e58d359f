// OLLog: the engine's one log. Every engine object receives a reference to it
// and writes numbered-level lines through log().
//
// A written line is: the trimmed ctime text of the current time, a blank, the
// calling thread's id printed with "%p", a blank, and the caller's formatted
// message (the log adds no line feed; callers end their formats with one).
// Control bytes that the arguments bring into a line (line feeds, carriage
// returns, escapes) are written escaped ("\n", "\r", "\x1b"), so text from
// outside (an envelope, a header) can never forge a line; the line feeds of
// the format's own leading and trailing text are kept. Tabs are kept.
// The target is "stdout", "stderr" or the file <directory>/<file name>. The
// file is opened for appending without following a symbolic link at its
// name, and only a regular file is written; the descriptor is kept and
// opened anew when the name changes or when the name no longer leads to the
// kept file, so a log file removed or rotated while the engine runs is
// created again by the next line. A line is one write(2), so lines of two
// processes sharing the file do not interleave either.
//
// Safe for concurrent use: each line (prefix, message, flush) is written under
// the exclusive mode of the inherited lock, so lines of different threads
// never interleave. The names are guarded by the same lock.
#ifndef ORLINDE_ENGINE_OLLOG_H_
#define ORLINDE_ENGINE_OLLOG_H_

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "olthreadsafe.h"

namespace Orlinde {

// The levels of OLLog::log(). A line is written when its level is at most the
// configured verbosity, so a smaller number is more important. Levels above
// kLogDebug (up to 20) add ever finer debugging detail: write them as
// kLogDebug + n.
enum OLLogLevel : int {
  kLogDump = 0,         // dumps made on request
  kLogSevere = 1,       // allocation failures, a missing DKIM key file
  kLogScript = 3,       // rule-script errors, burst verdicts
  kLogWarning = 5,      // warnings; start-up, reload and lock traces
  kLogTrace = 6,        // rule-reload, HTTP and DNS traces
  kLogTraceDetail = 7,  // the finer rule-reload, HTTP and DNS traces
  kLogDebug = 8,        // debugging detail
  kLogDebugMax = 20,
};

class OLLog : public OLThreadSafe {
 public:
  // Verbosity 0, no held stream, empty directory and file names. A log that
  // is never given a file name writes nothing (its target path is "/").
  OLLog();
  // Closes the held stream (see open()).
  ~OLLog() override;

  OLLog(const OLLog&) = delete;
  OLLog& operator=(const OLLog&) = delete;

  // A line is written only when its level is at most this value (default 0;
  // option dbg_verbose_level). The engine's option handling assigns it
  // directly; it is atomic so that log() can test it without the lock.
  std::atomic<int32_t> verbosity{0};

  // Writes one line when `level` <= verbosity. Returns the number of
  // characters of the message written, escapes included (prefix not
  // counted), or 0 when nothing was written (level filtered, target cannot
  // be opened or is not a regular file).
  int log(int level, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // As log(), with a va_list.
  int vlog(int level, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));

  // Stores both names; the next line goes to the new target. "stdout" and
  // "stderr" as file name select the process's standard streams. Returns true.
  bool setFilename(const std::string& dirname, const std::string& filename);
  // Copies of the stored names.
  std::string getDirname();
  std::string getFilename();

  // Closes the held stream (unless it is stdout/stderr), then holds stdout
  // for "stdout", stderr for "stderr", otherwise <dirname>/<filename> opened
  // with "ab" (null when that fails). Changes neither stored name; log()
  // never uses the held stream. Returns true.
  bool open(const std::string& dirname, const std::string& filename);
  // Closes the held stream unless it is stdout/stderr and forgets it.
  // Returns true.
  bool close();
  // The held stream (may be null). Owned by the log; do not fclose it.
  FILE* getFp();

 private:
  // The kept descriptor of the file target, opened when needed (-1 when
  // none); false when it cannot be had.
  bool targetFd();
  void closeTarget();

  std::string dirname_;   // guarded by the inherited lock
  std::string filename_;  // guarded by the inherited lock
  FILE* fp_ = nullptr;    // guarded by the inherited lock
  int fd_ = -1;           // file target's descriptor; guarded by the inherited lock
  std::string fdPath_;    // the path fd_ was opened at; guarded by the inherited lock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_OLLOG_H_
