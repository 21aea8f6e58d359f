// score_driver: measures scoring speed through the public C interface.
//
// One engine handle on a configuration directory; a fixed pool of worker
// threads, started once, takes the message files of a directory in name
// order from a shared counter and scores each the way a mail host does:
// message handle, SMTP IP and envelope when given, compute score, destroy
// the handle. The directory is passed over `loops` times.
//
// Each worker reads its file into its own reusable buffer (at most
// `bufsize` bytes) before the clock starts, so a message's latency spans
// only the interface calls (handle created to handle destroyed); the
// throughput is the number of messages over the wall time from the release
// of the pool to the end of its last worker, file reading included. The
// corpus is never held in memory as a whole, so the peak resident set is
// the engine's plus one buffer per worker.
//
// Output: one JSON object on standard output (see PrintReport): counts,
// wall time and rate, latency percentiles, the cost line, the peak resident
// set of the process and its size after loading, and the CPU time and
// context switches of the pool alone (many involuntary switches mean other
// work on the machine took the cores; voluntary ones mean waits). With
// "-per-message FILE", one line per scored message as well:
// "loop<TAB>name<TAB>bytes<TAB>rc<TAB>score<TAB>latency_us".
//
// Exit status: 0 after the report; 2 for a bad command line or an
// unreadable message directory; 6 when the engine cannot be initialised;
// 3 when memory runs out; 1 when a worker thread cannot be started.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/orlinde.h"
#include "score_stats.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoMemory = 3;
constexpr int kExitInitFailed = 6;
constexpr size_t kDefaultBufsize = 100000;  // bytes, as the example program reads
constexpr double kBytesPerKb = 1024.0;

struct Settings {
  std::string confdir = ".";
  std::string msgdir;
  int threads = 1;
  int loops = 1;
  int warmup = 0;  // messages scored once before the clock starts
  size_t bufsize = kDefaultBufsize;
  const char* smtpip = nullptr;
  std::string envelope;  // with "\n" escapes turned into newlines
  bool haveEnvelope = false;
  const char* perMessagePath = nullptr;
  std::vector<std::pair<std::string, std::string>> overrides;  // command-line order
};

struct MessageFile {
  std::string name;
  std::string path;
  size_t bytes = 0;  // what is scored: the file size capped at bufsize
};

// One scored message. Each worker writes only the records of the indexes it
// took from the shared counter; the main thread reads them after joining.
struct Result {
  int rc = 0;
  unsigned score = 0;
  double latencyMs = 0;
};

void Usage() {
  std::fprintf(stderr,
               "usage: score_driver [-D configdir] [-t threads] [-l loops] [-w warmup]\n"
               "                    [-b bufsize] [-smtpip ip] [-smtpenvelope envelope]\n"
               "                    [-per-message file] [option=value ...] directory\n"
               "Scores every regular file of directory on a fixed pool of threads\n"
               "and prints a JSON report: messages per second, latency percentiles\n"
               "(ms), peak resident memory (KiB), CPU time and context switches of\n"
               "the pool, and the cost line\n"
               "ms = a + b * KB fitted by least squares.\n");
}

// The envelope with each backslash-"n" pair as one newline, the way the
// example program converts it.
std::string ConvertEnvelope(const char* text) {
  std::string out;
  for (size_t i = 0; text[i] != '\0'; ++i) {
    if (text[i] == '\\' && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool ParseNumber(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// False when the usage text is due.
bool ParseCommandLine(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool last = i + 1 >= argc;
    long v = 0;
    if (a == "-D" || a == "-smtpip" || a == "-smtpenvelope" || a == "-per-message") {
      if (last) return false;
      const char* value = argv[++i];
      if (a == "-D") s.confdir = value;
      if (a == "-smtpip") s.smtpip = value;
      if (a == "-smtpenvelope") {
        s.envelope = ConvertEnvelope(value);
        s.haveEnvelope = true;
      }
      if (a == "-per-message") s.perMessagePath = value;
    } else if (a == "-t" || a == "-l" || a == "-w") {
      if (last || !ParseNumber(argv[++i], a == "-w" ? 0 : 1, 1 << 16, &v)) return false;
      (a == "-t" ? s.threads : a == "-l" ? s.loops : s.warmup) = static_cast<int>(v);
    } else if (a == "-b") {
      if (last || !ParseNumber(argv[++i], 1, 1L << 30, &v)) return false;
      s.bufsize = static_cast<size_t>(v);
    } else if (!a.empty() && a[0] == '-') {
      return false;
    } else if (const size_t eq = a.find('='); eq != std::string::npos && eq > 0) {
      s.overrides.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else {
      if (!s.msgdir.empty()) return false;
      s.msgdir = a;
    }
  }
  return !s.msgdir.empty();
}

// The regular files of `dir`, in name order. False when it cannot be read.
bool ListMessages(const Settings& s, std::vector<MessageFile>& out) {
  DIR* dir = opendir(s.msgdir.c_str());
  if (dir == nullptr) return false;
  while (dirent* e = readdir(dir)) {
    MessageFile m;
    m.name = e->d_name;
    m.path = s.msgdir + "/" + m.name;
    struct stat st {};
    if (stat(m.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    m.bytes = std::min(static_cast<size_t>(st.st_size), s.bufsize);
    out.push_back(std::move(m));
  }
  closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const MessageFile& a, const MessageFile& b) { return a.name < b.name; });
  return true;
}

// Reads up to m.bytes of the file into `buf`; the bytes read.
size_t ReadMessage(const MessageFile& m, std::vector<char>& buf) {
  buf.resize(m.bytes);
  const int fd = open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t got = 0;
  while (got < m.bytes) {
    const ssize_t r = read(fd, buf.data() + got, m.bytes - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  return got;
}

// Scores one message through a fresh message handle.
Result ScoreOne(VeskaraHandle* engine, const Settings& s, const char* data, size_t len) {
  Result r;
  const auto t0 = std::chrono::steady_clock::now();
  VeskaraMsgHandle* msg = VeskaraMsg_constructor(engine);
  if (s.smtpip != nullptr) VeskaraMsg_setSmtpIPaddr(msg, s.smtpip);
  if (s.haveEnvelope) VeskaraMsg_setSmtpEnvelope(msg, s.envelope.c_str());
  r.rc = VeskaraMsg_computeScore(msg, data, static_cast<unsigned>(len), &r.score);
  if (msg != nullptr) VeskaraMsg_destructor(msg);
  const auto t1 = std::chrono::steady_clock::now();
  r.latencyMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
  return r;
}

// Resident set size now (VmRSS) in KiB, or 0 when /proc cannot say.
long CurrentRssKib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kib = std::strtol(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// An engine handle ready to score, or null after printing why.
VeskaraHandle* StartEngine(const Settings& s, int* exitCode) {
  VeskaraHandle* engine = Veskara_constructor(s.confdir.c_str());
  if (engine == nullptr) {
    std::fprintf(stderr, "score_driver: no engine handle on %s\n", s.confdir.c_str());
    *exitCode = kExitInitFailed;
    return nullptr;
  }
  Veskara_setOption(engine, "enable_disk_mode", "yes");
  for (const auto& [name, value] : s.overrides) {
    const int rc = Veskara_setOption(engine, name.c_str(), value.c_str());
    if (rc != 0) {
      std::fprintf(stderr, "score_driver: option %s rejected (%d)\n", name.c_str(), rc);
      Veskara_destructor(engine);
      *exitCode = kExitUsage;
      return nullptr;
    }
  }
  Veskara_reloadOptions(engine);
  if (const int rc = Veskara_initialize(engine); rc != 0) {
    std::fprintf(stderr, "score_driver: initialise failed (%d)\n", rc);
    Veskara_destructor(engine);
    *exitCode = kExitInitFailed;
    return nullptr;
  }
  if (const int rc = Veskara_reloadRules(engine, s.confdir.c_str()); rc != 0) {
    std::fprintf(stderr, "score_driver: reload rules returned %d\n", rc);
  }
  return engine;
}

// What the pool used between its release and the end of its last worker.
struct RunTotals {
  double wallS = 0;
  long loadedRssKib = 0;
  double cpuUserS = 0;
  double cpuSysS = 0;
  long voluntarySwitches = 0;    // waits: locks, I/O
  long involuntarySwitches = 0;  // preemptions: a busy machine
};

// Scores `files` `loops` times on the pool; fills `results` (one per
// message, in dispatch order).
RunTotals RunPool(VeskaraHandle* engine, const Settings& s, const std::vector<MessageFile>& files,
                  std::vector<Result>& results) {
  RunTotals t;
  std::vector<char> buf;
  for (int i = 0; i < s.warmup && !files.empty(); ++i) {
    const MessageFile& m = files[static_cast<size_t>(i) % files.size()];
    const size_t len = ReadMessage(m, buf);
    ScoreOne(engine, s, buf.data(), len);
  }
  t.loadedRssKib = CurrentRssKib();

  const size_t total = files.size() * static_cast<size_t>(s.loops);
  results.assign(total, Result{});
  std::atomic<size_t> next{0};
  std::latch go(1);
  auto worker = [&]() {
    std::vector<char> mine;
    go.wait();
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= total) break;
      const MessageFile& m = files[i % files.size()];
      const size_t len = ReadMessage(m, mine);
      results[i] = ScoreOne(engine, s, mine.data(), len);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(s.threads));
  for (int i = 0; i < s.threads; ++i) pool.emplace_back(worker);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  go.count_down();
  for (std::thread& th : pool) th.join();
  t.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  t.cpuUserS = Seconds(after.ru_utime) - Seconds(before.ru_utime);
  t.cpuSysS = Seconds(after.ru_stime) - Seconds(before.ru_stime);
  t.voluntarySwitches = after.ru_nvcsw - before.ru_nvcsw;
  t.involuntarySwitches = after.ru_nivcsw - before.ru_nivcsw;
  return t;
}

void PrintReport(const Settings& s, const std::vector<MessageFile>& files,
                 const std::vector<Result>& results, const RunTotals& t) {
  using orlinde_bench::CostLine;
  using orlinde_bench::FitCostLine;
  using orlinde_bench::LatencySummary;
  using orlinde_bench::Summarise;
  std::vector<double> latency, kb;
  latency.reserve(results.size());
  kb.reserve(results.size());
  unsigned long long bytes = 0;
  size_t errors = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const MessageFile& m = files[i % files.size()];
    bytes += m.bytes;
    latency.push_back(results[i].latencyMs);
    kb.push_back(static_cast<double>(m.bytes) / kBytesPerKb);
    if (results[i].rc != 0) ++errors;
  }
  const CostLine cost = FitCostLine(kb, latency);
  double busyMs = 0;
  for (double v : latency) busyMs += v;
  const LatencySummary lat = Summarise(latency);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double rate = t.wallS > 0 ? static_cast<double>(results.size()) / t.wallS : 0.0;
  std::printf(
      "{\"threads\": %d, \"loops\": %d, \"files\": %zu, \"messages\": %zu, \"bytes\": %llu,\n"
      " \"wall_s\": %.6f, \"messages_per_s\": %.2f, \"messages_per_s_per_thread\": %.2f,\n"
      " \"busy_s\": %.6f, \"latency_ms\": {\"mean\": %.4f, \"median\": %.4f, \"p90\": %.4f, "
      "\"p99\": %.4f, \"max\": %.4f},\n"
      " \"cost_line\": {\"a_ms\": %.5f, \"b_ms_per_kb\": %.6f, \"r2\": %.4f},\n"
      " \"peak_rss_kib\": %ld, \"loaded_rss_kib\": %ld, \"cpu_user_s\": %.3f, "
      "\"cpu_sys_s\": %.3f,\n \"voluntary_switches\": %ld, \"involuntary_switches\": %ld, "
      "\"errors\": %zu}\n",
      s.threads, s.loops, files.size(), results.size(), bytes, t.wallS, rate,
      rate / s.threads, busyMs / 1000.0, lat.mean, lat.median, lat.p90, lat.p99, lat.max, cost.a,
      cost.b, cost.r2, ru.ru_maxrss, t.loadedRssKib, t.cpuUserS, t.cpuSysS, t.voluntarySwitches,
      t.involuntarySwitches, errors);
}

bool WritePerMessage(const char* path, const std::vector<MessageFile>& files,
                     const std::vector<Result>& results) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  for (size_t i = 0; i < results.size(); ++i) {
    const MessageFile& m = files[i % files.size()];
    std::fprintf(f, "%zu\t%s\t%zu\t%d\t%u\t%.0f\n", i / files.size(), m.name.c_str(), m.bytes,
                 results[i].rc, results[i].score, results[i].latencyMs * 1000.0);
  }
  return std::fclose(f) == 0;
}

int Main(int argc, char** argv) {
  Settings s;
  if (!ParseCommandLine(argc, argv, s)) {
    Usage();
    return kExitUsage;
  }
  std::vector<MessageFile> files;
  if (!ListMessages(s, files)) {
    std::fprintf(stderr, "score_driver: cannot read %s\n", s.msgdir.c_str());
    return kExitUsage;
  }
  if (files.empty()) {
    std::fprintf(stderr, "score_driver: no message files in %s\n", s.msgdir.c_str());
    return kExitUsage;
  }
  int exitCode = kExitOk;
  VeskaraHandle* engine = StartEngine(s, &exitCode);
  if (engine == nullptr) return exitCode;
  std::vector<Result> results;
  const RunTotals totals = RunPool(engine, s, files, results);
  Veskara_destructor(engine);
  PrintReport(s, files, results, totals);
  if (s.perMessagePath != nullptr && !WritePerMessage(s.perMessagePath, files, results)) {
    std::fprintf(stderr, "score_driver: cannot write %s\n", s.perMessagePath);
    return kExitUsage;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "score_driver: out of memory\n");
    return kExitNoMemory;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "score_driver: %s\n", e.what());
    return kExitFailure;
  }
}
