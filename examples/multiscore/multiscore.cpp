// multiscore: scores every regular file of a message directory through the
// public C interface, the way a mail host would, on a pool of worker threads.
//
// The program creates one engine handle on a configuration directory, sets
// the options given on the command line, fetches and loads rules, then hands
// each file of the message directory to a worker thread (one message handle
// per file), optionally passing over the directory several times, and ends
// with a report: a score histogram with cumulative percentages, the time
// spent on initialisation and on scoring, throughput, average concurrency and
// percentile tables of per-message latency and throughput.
//
// Everything goes to standard output. Exit status: 0 after the report, after
// the usage text and after a rejected option; 6 when the engine cannot be
// initialised; 3 when an output buffer cannot be allocated.
//
// Threads: the main thread dispatches. A counting semaphore holds the number
// of free worker slots; the dispatcher waits on it before taking a slot and a
// worker posts it after clearing the slot's busy flag, which orders the slot
// fields between the two threads. The histograms and the latency total are
// updated by all workers with atomic additions.
#include <dirent.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "api/orlinde.h"

namespace {

// One worker slot. `fname` is the slot's own copy of the path; `busy` is 1
// from dispatch until the worker is done (atomic: the dispatcher scans the
// flags of slots whose workers are still running); `thr` is the last worker
// thread, joined when the slot is next used or at the end (`hasThread` says
// whether there is one). Only the dispatcher writes the other fields, and
// only while the slot is not busy.
struct threadRec {
  char* fname = nullptr;
  int filesize = 0;
  std::atomic<int> busy{0};
  int index = 0;
  pthread_t thr{};
  bool hasThread = false;
  int score = 0;
};

constexpr int kMaxScore = 100;
// Latency and throughput buckets: 0 to 999, and 1000 for everything above.
constexpr int kTopBucket = 1000;
constexpr int kMaxOverrides = 100;
constexpr size_t kPathSize = 4096;
constexpr size_t kExtraInfoSize = 4096;
constexpr size_t kRuleVersionSize = 64;
constexpr size_t kVersionSize = 40;
constexpr size_t kMinStackSize = 1048576;
// Longest override name (characters) and value (characters) handed on.
constexpr size_t kMaxOverrideName = 98;
constexpr size_t kMaxOverrideValue = 299;
// Data sets whose versions are listed after loading (0 is not a data set;
// the engine answers it with its invalid-index code).
constexpr int kLastDataSet = 23;
// Downloaded data-set files are "<set>.full.<date>" or "<set>.incr.<date>":
// ".full." is 6 characters, the date 19.
constexpr size_t kDataFileSuffix = 25;

constexpr int kExitOk = 0;
constexpr int kExitNoMemory = 3;
constexpr int kExitInitFailed = 6;

constexpr int kGreylistTempFail = 0;
constexpr int kGreylistPass = 1;

std::atomic<unsigned> allScores[kMaxScore + 1];
std::atomic<unsigned> allTimes[kTopBucket + 1];
std::atomic<unsigned> allKbs[kTopBucket + 1];
std::atomic<unsigned> totalTimes{0};

int showMsgScore = 0;
int msg_bufsize = 100000;
int numThreads = 10;
const char* smtpip = nullptr;
char* smtpenvelope = nullptr;  // converted once, before the first worker
int doGreylistCheck = 0;
const char* programName = "multiscore";
VeskaraHandle* engine = nullptr;
sem_t threadPoolSem;
pthread_attr_t workerAttr;

const char* const kExtraInfoNames[] = {
    "orlinde1",          "scoring_explanation", "scoring_category", "scoring_summary",
    "scoring_summary_short", "rbl_summary",     "dns_info",         "charsets",
    "countries",         "spf_status",          "phishing_status",  "VKBL",
    "msgbl_type_zero",   "msgbl",               "blueprint",        "msgbl_type_three",
    "md5_5k",            "blueprint_optimized", "shingles",         "dkim_info",
    "empty_body",        "defer",               "lua_summary",      "malware",
    "newsletter",        "fraud",               "adult",            "attach_name_md5_5k"};

const char* const kSettingNames[] = {
    "approved_domain_list", "approved_ip_list", "auto_training_threshold",
    "blocked_charset_list", "blocked_country_list", "blocked_domain_list", "blocked_ip_list",
    "content_type", "convert_unicode", "custom_rules_list", "dbg_logfile", "dnsbl_list",
    "dnsbl_max_domains", "dnsbl_multihit", "dnsbl_threshold", "dnsbl_timeout",
    "dnscache_dns_server", "dnscache_enable_filecache", "dnscache_max_entries",
    "dnscache_min_ttl", "enable_all_spf", "enable_auto_update_data_thread",
    "enable_auto_update_engine_thread", "enable_country_training", "enable_direct_dns",
    "enable_dnscache", "enable_domain_cache", "enable_filecleanup_on_retrieve",
    "enable_filemerge_on_reload", "enable_fingerprint_cache", "enable_legitrepute_cache",
    "enable_vkf", "enable_realtime_spf", "enable_rules", "enable_spamcompiler",
    "enable_spamcompiler_cache", "enable_spamcompiler_v5", "enable_spf", "enable_stat_file",
    "enable_stat_file_upload_thread", "enable_training_updates", "enable_word_training",
    "extended_rules", "extended_rules2", "full_training_weight", "greylisting_fail_lifetime",
    "greylisting_initial_delay", "greylisting_max_entries", "greylisting_pass_lifetime",
    "ham_threshold", "home_country_list", "home_language_list", "ignored_domain_list",
    "ignored_ip_list", "lbl_list", "lbl_skip_list", "livefeed", "livefeed_min_ttl",
    "max_incr_size", "max_word_entries", "message_readsize", "message_scansize",
    "min_training", "vkbl_list", "vkbl_max_domains", "vkbl_multihit", "vkbl_threshold",
    "vkbl_timeout", "vkf_bulk_threshold", "vkf_cleanup_threshold", "vkf_match_threshold",
    "vkf_max_entries", "netcheck", "netcheck_threshold", "nonexistent_user_list",
    "pcre_match_limit", "proxy_authtype", "proxy_host", "proxy_userpwd", "rbl_list",
    "rbl_max_ips", "rbl_multihit", "rbl_threshold", "rbl_timeout", "retrieve_incr_only",
    "retrieverules_list", "ruleupdate", "rule_weights", "scan_attachments",
    "sdk_engine_repository", "nethost", "nettimeout", "spambait_user_list",
    "spamcompiler_cache_list", "spamcompiler_version", "spam_threshold", "spf_fail_weight",
    "spf_helo_fail_weight", "spf_helo_neutral_weight", "spf_helo_none_weight",
    "spf_helo_pass_weight", "spf_helo_permerror_weight", "spf_helo_softfail_weight",
    "spf_helo_temperror_weight", "spf_list", "spf_neutral_weight", "spf_none_weight",
    "spf_pass_weight", "spf_permerror_weight", "spf_recursion_depth", "spf_softfail_weight",
    "spf_temperror_weight", "spoofed_sender_list", "stat_file_upload_url",
    "target_throughput", "training_write_buffer", "use_both_mimesections", "use_https",
    "use_score_history", "use_score_offsets", "verbose", "block_non_home_languages",
    "email_alert_address", "enable_winsock_error_code"};

// Options that hold credentials: their values are shown as the library's
// log shows them, masked, and never in clear.
const char* const kCredentialOptions[] = {"proxy_userpwd"};
constexpr const char kMasked[] = "********";

// `value`, or the mask when `name` holds a credential and `value` is set.
const char* shownValue(const char* name, const char* value) {
  if (value[0] == '\0') return value;
  for (const char* secret : kCredentialOptions) {
    if (std::strcmp(name, secret) == 0) return kMasked;
  }
  return value;
}

// The calendar text of `t` without ctime's trailing newline.
struct CalendarText {
  char text[64];
  explicit CalendarText(time_t t) {
    if (ctime_r(&t, text) == nullptr) {
      std::snprintf(text, sizeof text, "%ld", static_cast<long>(t));
    }
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
  }
};

// The switch's number, base 10; text that is no number gives 0.
int numberArg(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

// A copy of `text` in which each backslash followed by "n" is one newline;
// every other character, other backslashes included, stays. Null when out
// of memory.
char* convertEnvelope(const char* text) {
  size_t n = std::strlen(text);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\\' && text[i + 1] == 'n') {
      out[o++] = '\n';
      ++i;
    } else {
      out[o++] = text[i];
    }
  }
  out[o] = '\0';
  return out;
}

void usage() {
  std::printf(
      "usage: %s [-D configdir] [-t numthreads] [-retrieverules yes|no]\n\t\t[-l loops] "
      "[-showstatus] \n\t\t",
      programName);
  std::printf("[-m progress] [-netcheck yes|no] \n\t\t");
  std::printf("[-use_cache setting] [-verbose setting] [-ruleupdate setting]\n\t\t");
  std::printf("[-nettimeout setting] [-smtpip ipaddress]\n\t\t");
  std::printf("[-smtpenvelope envelope] [-b bufsize] [-locale setting] [option=value]\n\t\t");
  std::printf("directory\n\n");
  std::printf("Arguments:\n");
  std::printf(
      "  -D configdir - Optional. Directory containing rules and orlinde.conf. \n\tDefault is "
      "current directory.\n");
  std::printf("  -t numthreads - Optional. Number of threads to use. Defaults to 10\n");
  std::printf(
      "  -retrieverules yes|no - Optional. Force rule retrieval. Either yes or no. \n\tDefaults "
      "to yes\n");
  std::printf(
      "  -l loops - Optional. Number of times to loop through messages. Defaults to 1.\n");
  std::printf(
      "  -showstatus - Optional.  Flag to output score for each message and \n\tdisplay "
      "current settings. Defaults to off\n");
  std::printf(
      "  -m progress - Optional. Displays number of messages processed thus far.\n\tDefaults "
      "to 10.\n");
  std::printf(
      "  -b bufsize  - Optional. Number of bytes to read from message into computeScore "
      "buffer.\n\tDefaults to 100000.\n");
  std::printf("  -locale  - Optional. specify a locale.  Defaults to \"C\".\n");
  std::printf("  -netcheck setting - Optional. Either yes or no. Defaults to no.\n");
  std::printf(
      "  -use_cache setting - Optional. Either yes or no. Applies if netcheck=no.\n\t\tDefaults "
      "to yes.\n");
  std::printf("  -verbose setting - Optional.  Either yes or no. Defaults to no.\n");
  std::printf(
      "  -ruleupdate setting - Optional.  Indicates number of seconds between "
      "checks.\n\t\tDefaults to 3600.\n");
  std::printf(
      "  -nettimeout setting - Optional. Indicates number of seconds to time out when\n\t\t");
  std::printf("connecting to Orlinde Network. Defaults to 5.\n");
  std::printf(
      "  -smtpip ipaddress - Optional. An SMTP IP address that will be passed\n\tto "
      "setSmtpIPaddr()\n");
  std::printf(
      "  -smtpenvelope envelope - Optional. An SMTP envelope that will be passed\n\tto "
      "setSmtpEnvelope()\n");
  std::printf(
      "\tExample: -smtpenvelope \"HELO mail.example.com\\nMAIL FROM: "
      "<sender@example.com>\"\n");
  std::printf("  option=value - Optional. Set any option using this format.\n");
  std::printf("  directory - Required. Directory containing mail messages to analyze.\n");
}

int ruleRetrieveProgress(void* /*opaque*/, int ruleFileIndex, double dltotal, double dlnow,
                         double ulnow, double ultotal) {
  std::printf("RetrieveRule Progress ol%d.bin %d/%d, UL %d/%d\n", ruleFileIndex,
              static_cast<int>(dlnow), static_cast<int>(dltotal), static_cast<int>(ulnow),
              static_cast<int>(ultotal));
  return 0;
}

void ruleUpdateNotification(void* opaque) {
  VeskaraHandle* handle = static_cast<VeskaraHandle*>(opaque);
  char version[kRuleVersionSize];
  for (int i = 1; i <= kLastDataSet; ++i) {
    std::memset(version, 0, sizeof version);
    const int rc = Veskara_getRuleVersion(handle, i, version);
    std::printf("ol%d.bin has version %s with return code %d \n", i, version, rc);
    if (rc != 0) {
      std::printf("Error %d when getting rule version for ol%d.bin\n", rc, i);
    } else if (version[0] != '\0') {
      std::printf("ol%d.bin has version %s\n", i, version);
    }
  }
  long updated = 0;
  const int rc = Veskara_getLastRuleUpdateTime(handle, &updated);
  if (rc != 0) {
    std::printf("Error %d when getting last rule update time\n", rc);
  } else {
    std::printf("Rules last updated %s\n", CalendarText(static_cast<time_t>(updated)).text);
  }
  std::fflush(stdout);
}

// A growable output buffer for the option and extra-information queries.
struct OutBuffer {
  char* data = nullptr;
  unsigned size = 0;
  ~OutBuffer() { std::free(data); }
  bool allocate(unsigned n) {
    std::free(data);
    data = static_cast<char*>(std::malloc(n));
    size = data != nullptr ? n : 0;
    return data != nullptr;
  }
};

void showCurrentOptions() {
  std::printf("\nCurrent settings:\n");
  OutBuffer buf;
  if (!buf.allocate(kExtraInfoSize)) {
    std::printf("Malloc failed for extraInfoBuffer\n");
    std::fflush(stdout);
    std::exit(kExitNoMemory);
  }
  for (const char* name : kSettingNames) {
    unsigned len = buf.size;
    int rc = Veskara_getOption(engine, name, buf.data, &len);
    if (rc == ORLINDE_RC_BUFFER_TOO_SMALL) {
      if (!buf.allocate(len)) {
        std::printf("Malloc failed for extraInfoBuffer\n");
        std::fflush(stdout);
        std::exit(kExitNoMemory);
      }
      len = buf.size;
      rc = Veskara_getOption(engine, name, buf.data, &len);
    }
    if (rc == 0) {
      std::printf("%s = %s\n", name, shownValue(name, buf.data));
    } else {
      std::printf("got %d for %s\n", rc, name);
    }
  }
  std::printf("\n");
}

// Lists the downloaded full and incremental files of one data set.
void showRuleFileList(const char* confdir, const char* filetype) {
  DIR* dir = opendir(confdir);
  if (dir == nullptr) return;
  const size_t typeLen = std::strlen(filetype);
  char path[kPathSize];
  while (dirent* e = readdir(dir)) {
    const int n = std::snprintf(path, sizeof path, "%s/%s", confdir, e->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;  // does not fit: skipped
    struct stat st {};
    if (stat(path, &st) != 0 || S_ISDIR(st.st_mode) || st.st_size == 0) continue;
    if (strncasecmp(e->d_name, filetype, typeLen) != 0) continue;
    if (std::strlen(e->d_name) != typeLen + kDataFileSuffix) continue;
    std::printf("found file: %s of size %ld\n", e->d_name, static_cast<long>(st.st_size));
  }
  closedir(dir);
}

// Index of the first free slot, or -1.
int findUnbusy(threadRec* t, int size) {
  for (int i = 0; i < size; ++i) {
    if (t[i].busy.load(std::memory_order_acquire) == 0) return i;
  }
  return -1;
}

// Queries every extra-information name of the message and prints the
// answers; one buffer, grown when a value does not fit.
void printExtraInfo(VeskaraMsgHandle* msg, const char* path) {
  OutBuffer buf;
  if (!buf.allocate(kExtraInfoSize)) {
    std::printf("File: %s\tMalloc failed for extraInfoBuffer\n", path);
    std::fflush(stdout);
    std::exit(kExitNoMemory);
  }
  for (const char* name : kExtraInfoNames) {
    unsigned len = buf.size;
    int rc = VeskaraMsg_getExtraInfo(msg, name, buf.data, &len);
    if (rc == ORLINDE_RC_BUFFER_TOO_SMALL) {
      if (!buf.allocate(len)) {
        std::printf("File: %s\tMalloc failed for extraInfoBuffer\n", path);
        std::fflush(stdout);
        std::exit(kExitNoMemory);
      }
      len = buf.size;
      rc = VeskaraMsg_getExtraInfo(msg, name, buf.data, &len);
    }
    if (rc == 0) {
      std::printf("File: %s\tExtra info %s: %s\n", path, name, buf.data);
    } else {
      std::printf("File: %s\tVeskaraMsg_getExtraInfo for %s failed with code %d\n", path, name,
                  rc);
    }
  }
}

// Scores one file; runs on its own thread and frees the slot when done.
void* scoreFile(void* arg) {
  threadRec* slot = static_cast<threadRec*>(arg);
  const char* path = slot->fname;
  int n = slot->filesize < msg_bufsize ? slot->filesize : msg_bufsize;
  if (n < 0) n = 0;  // a negative "-b" reads nothing
  long long score = 0;  // out-of-range values stay visible
  if (showMsgScore) {
    std::printf("File: %s\tOpening:\n", path);
    std::fflush(stdout);
  }
  char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  FILE* f = buffer != nullptr ? std::fopen(path, "rb") : nullptr;
  if (f != nullptr) {
    size_t got = 0;
    while (got < static_cast<size_t>(n)) {
      const size_t r = std::fread(buffer + got, 1, static_cast<size_t>(n) - got, f);
      if (r == 0) break;
      got += r;
    }
    std::fclose(f);

    timeval start{};
    gettimeofday(&start, nullptr);
    VeskaraMsgHandle* msg = VeskaraMsg_constructor(engine);
    if (smtpip != nullptr) VeskaraMsg_setSmtpIPaddr(msg, smtpip);
    if (smtpenvelope != nullptr) VeskaraMsg_setSmtpEnvelope(msg, smtpenvelope);
    bool scoreIt = true;
    if (doGreylistCheck) {
      const int g = VeskaraMsg_greylistCheck(msg);
      const char* ip = smtpip != nullptr ? smtpip : "(none)";
      const char* env = smtpenvelope != nullptr ? smtpenvelope : "(none)";
      if (g == kGreylistTempFail) {
        std::printf("File: %s\tGreylist TMP Fail on IP: %s, Envelope: %s\n", path, ip, env);
        std::fflush(stdout);
      } else if (g == kGreylistPass) {
        std::printf("File: %s\tGreylist Pass on IP: %s, Envelope: %s\n", path, ip, env);
        std::fflush(stdout);
      }
      if (g != kGreylistPass) {
        VeskaraMsg_destructor(msg);
        msg = nullptr;
        scoreIt = false;
      }
    }
    if (scoreIt) {
      unsigned s = 0;
      const int rc = VeskaraMsg_computeScore(msg, buffer, static_cast<unsigned>(got), &s);
      score = s;
      if (msg != nullptr) {
        if (showMsgScore) {
          std::printf("File: %s\tComputeScore Result code is %d, score is %lld\n", path, rc,
                      score);
          std::fflush(stdout);
          printExtraInfo(msg, path);
        }
        VeskaraMsg_destructor(msg);
      }
    }

    timeval end{};
    gettimeofday(&end, nullptr);
    const long long latency = ((static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000000LL +
                               (end.tv_usec - start.tv_usec)) /
                              1000;
    int bucket;
    if (latency <= 0) {
      bucket = 1;
    } else if (latency >= kTopBucket) {
      bucket = kTopBucket;
    } else {
      bucket = static_cast<int>(latency);
    }
    allTimes[bucket].fetch_add(1, std::memory_order_relaxed);
    const long long counted = latency <= 0 ? 1 : latency;
    totalTimes.fetch_add(static_cast<unsigned>(counted), std::memory_order_relaxed);
    const long long rate = slot->filesize / counted;  // bytes per millisecond
    const int kbBucket = rate <= 0 ? 0 : (rate >= kTopBucket ? kTopBucket : static_cast<int>(rate));
    allKbs[kbBucket].fetch_add(1, std::memory_order_relaxed);
  }
  std::free(buffer);

  if (score >= 0 && score <= kMaxScore) {
    allScores[score].fetch_add(1, std::memory_order_relaxed);
  }
  if (showMsgScore) {
    std::printf("File: %s\tScore: %lld\n\n", path, score);
    std::fflush(stdout);
  }
  slot->busy.store(0, std::memory_order_release);
  sem_post(&threadPoolSem);
  return nullptr;
}

// Rows 99 to 91, then every tenth percentile down to 10.
void printPercentiles(const unsigned* table) {
  for (int p = 99; p >= 1; --p) {
    if (p > 90 || p % 10 == 0) std::printf("%d\t%u\n", p, table[p]);
  }
}

void showStats(unsigned totalMsgs, int reportMod, unsigned long long totalBytes,
               const time_t* initStartTime, const time_t* initEndTime,
               const time_t* scanStartTime, const time_t* scanEndTime, const char* verbose) {
  if (totalMsgs == 0) return;
  std::printf("Done.\n\n");
  std::printf("SCORE SUMMARY\n\n");
  std::printf("Total Messages Processed: %u\n", totalMsgs);
  std::printf("Histogram:\n");
  std::printf("Score\tNumMsgs\tSubtotal\tCumul. Pct.\n");
  std::printf("-----\t-------\t--------\t-----------\n");
  if (reportMod < 1) reportMod = 1;
  unsigned bin = 0;
  unsigned cumulative = 0;
  for (int s = kMaxScore; s >= 0; --s) {
    const unsigned count = allScores[s].load();
    bin += count;
    cumulative += count;
    if (s % reportMod == 0) {
      std::printf("%d\t%u\t%u\t\t%0.1f\n", s, bin, cumulative, cumulative * 100.0 / totalMsgs);
      bin = 0;
    }
  }
  const double secs = std::difftime(*scanEndTime, *scanStartTime);
  if (verbose != nullptr) {
    std::printf("CSV:");
    cumulative = 0;
    for (int s = kMaxScore; s >= 0; --s) {
      cumulative += allScores[s].load();
      if (s % reportMod == 0) std::printf("%0.1f", cumulative * 100.0 / totalMsgs);
      std::printf(",");
    }
    std::printf("%0.2g\n", totalMsgs / secs);
  }
  std::printf("\ncurrent time is : %s\n\n", CalendarText(*scanEndTime).text);
  std::printf("PERFORMANCE SUMMARY\n\n");
  std::printf("Time to initialize engine: %0.4g seconds\n",
              std::difftime(*initEndTime, *initStartTime));
  std::printf("Time to process messages: %0.4g seconds\n\n", secs);
  if (secs <= 0) {
    std::printf("More messages are required to generate throughput statistics.\n");
    return;
  }
  std::printf("Total messages processed: %u\n", totalMsgs);
  std::printf("Throughput: %u/%0.4g = %4g messages per second\n", totalMsgs, secs,
              totalMsgs / secs);
  const unsigned latencySum = totalTimes.load();
  const double avgConc = latencySum / (secs * 1000.0);
  std::printf("\nAvg. Concurrency: %u/%0.4g = %0.4g\n", latencySum, secs * 1000, avgConc);
  const unsigned long kb = static_cast<unsigned long>(totalBytes >> 10);
  std::printf("\nTotal size of analyzed messages: %lu kilobytes\n", kb);
  std::printf("%lu/%0.4g = %0.4G kilobytes per second\n", kb, secs, kb / secs);

  unsigned latencyHisto[kMaxScore + 1] = {};
  unsigned lastPct = 0;
  cumulative = 0;
  for (int b = 0; b < kTopBucket; ++b) {
    const unsigned count = allTimes[b].load();
    if (count == 0) continue;
    cumulative += count;
    const unsigned pct = static_cast<unsigned>(cumulative * 100ULL / totalMsgs);
    for (unsigned p = lastPct + 1; p <= pct && p <= kMaxScore; ++p) latencyHisto[p] = b;
    lastPct = pct;
  }
  for (unsigned p = lastPct + 1; p <= kMaxScore; ++p) latencyHisto[p] = latencyHisto[lastPct];
  std::printf("\n\nAvg. Latency: %u/%u = %u milliseconds per message\n", latencySum, totalMsgs,
              latencySum / totalMsgs);
  std::printf("\nLatency Histogram\n");
  std::printf("\nPct\tMilliseconds\n");
  std::printf("---\t------------\n");
  printPercentiles(latencyHisto);

  unsigned kbsHisto[kMaxScore + 1] = {};
  lastPct = 0;
  cumulative = 0;
  for (int b = kTopBucket - 1; b >= 1; --b) {
    const unsigned count = allKbs[b].load();
    if (count == 0) continue;
    cumulative += count;
    const unsigned pct = static_cast<unsigned>(cumulative * 100ULL / totalMsgs);
    if (pct > lastPct) {
      const unsigned value = static_cast<unsigned>(b * avgConc);
      for (unsigned p = lastPct + 1; p <= pct && p <= kMaxScore; ++p) kbsHisto[p] = value;
      lastPct = pct;
    }
  }
  for (unsigned p = lastPct + 1; p <= kMaxScore; ++p) kbsHisto[p] = kbsHisto[lastPct];
  std::printf("\nKb/s Histogram\n");
  std::printf("\nPct\tKb/s\n");
  std::printf("---\t------------\n");
  printPercentiles(kbsHisto);
}

// Settings of one run, from the command line. Texts point into argv; a
// null text was not given.
struct RunSettings {
  int sleeptime = 0;  // seconds to sleep after each pass
  int bigLoops = 1;   // passes over the message directory
  int modbase = 10;   // progress-meter interval; 0 turns it off
  int reportMod = 1;  // row step of the score histogram
  const char* confdir = ".";
  const char* rulesdir = nullptr;  // defaults to confdir
  const char* msgdir = nullptr;
  const char* netcheck = nullptr;
  const char* retrieverules = nullptr;
  bool retrieverulesGiven = false;
  const char* verbose = nullptr;
  const char* ruleupdate = nullptr;
  const char* use_cache = nullptr;
  const char* nettimeout = nullptr;
  const char* locale = nullptr;
  const char* envelopeText = nullptr;
  // name=value overrides in command-line order, with the position of each "=".
  const char* parameters[kMaxOverrides] = {};
  size_t splitPositions[kMaxOverrides] = {};
  int numParameters = 0;
};

// Reads the command line into `run` and the process-wide settings. False
// when the usage text is due: a switch lacks its argument.
bool parseCommandLine(int argc, char** argv, RunSettings& run) {
  struct TextSwitch {
    const char* name;
    const char** value;
  };
  const TextSwitch textSwitches[] = {
      {"-locale", &run.locale},         {"-netcheck", &run.netcheck},
      {"-smtpip", &smtpip},             {"-smtpenvelope", &run.envelopeText},
      {"-verbose", &run.verbose},       {"-ruleupdate", &run.ruleupdate},
      {"-use_cache", &run.use_cache},   {"-nettimeout", &run.nettimeout}};

  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Switches that need a following argument.
    const bool needsArg = !std::strcmp(a, "-D") || !std::strcmp(a, "-R") ||
                          !std::strcmp(a, "-t") || !std::strcmp(a, "-l") ||
                          !std::strcmp(a, "-s") || !std::strcmp(a, "-m") ||
                          !std::strcmp(a, "-r") || !std::strcmp(a, "-b");
    if (needsArg) {
      if (i + 1 >= argc) return false;
      const char* v = argv[++i];
      switch (a[1]) {
        case 'D': run.confdir = v; break;
        case 'R': run.rulesdir = v; break;
        case 't': numThreads = numberArg(v); break;
        case 'l': run.bigLoops = numberArg(v); break;
        case 's': run.sleeptime = numberArg(v); break;
        case 'm': run.modbase = numberArg(v); break;
        case 'r': run.reportMod = numberArg(v); break;
        case 'b': msg_bufsize = numberArg(v); break;
        default: break;
      }
      continue;
    }
    if (!std::strcmp(a, "-v") || !std::strcmp(a, "-showstatus")) {
      showMsgScore = 1;
      continue;
    }
    if (!std::strcmp(a, "-g")) {
      doGreylistCheck = 1;
      continue;
    }
    if (!std::strcmp(a, "-retrieverules")) {
      // As the last argument it has no value and counts as not given.
      if (i + 1 < argc) {
        run.retrieverules = argv[++i];
        run.retrieverulesGiven = true;
      }
      continue;
    }
    bool matched = false;
    for (const TextSwitch& s : textSwitches) {
      if (std::strcmp(a, s.name) != 0) continue;
      matched = true;
      if (i + 1 < argc) *s.value = argv[++i];
      break;
    }
    if (matched) continue;
    // Anything else is a candidate message directory, and an override when
    // it holds "=".
    if (const char* eq = std::strchr(a, '=');
        eq != nullptr && run.numParameters < kMaxOverrides) {
      run.parameters[run.numParameters] = a;
      run.splitPositions[run.numParameters] = static_cast<size_t>(eq - a);
      ++run.numParameters;
    }
    run.msgdir = a;
  }
  if (run.rulesdir == nullptr) run.rulesdir = run.confdir;
  return true;
}

// Hands the name=value overrides to the engine. False when the engine
// rejected a name or a value, which ends the run.
bool applyOverrides(const RunSettings& run) {
  for (int i = 0; i < run.numParameters; ++i) {
    const size_t nameLen = run.splitPositions[i];
    if (nameLen < 1 || nameLen > kMaxOverrideName) continue;
    char name[kMaxOverrideName + 1];
    std::memcpy(name, run.parameters[i], nameLen);
    name[nameLen] = '\0';
    char value[kMaxOverrideValue + 1];
    std::snprintf(value, sizeof value, "%s", run.parameters[i] + nameLen + 1);
    const int rc = Veskara_setOption(engine, name, value);
    std::printf("Setting option :%s: to :%s:, rc %d\n", name, shownValue(name, value), rc);
    if (rc == ORLINDE_RC_INVALID_OPTION_KEY) {
      std::printf("invalid option %s\n", name);
      return false;
    }
    if (rc == ORLINDE_RC_INVALID_OPTION_VALUE) {
      std::printf("invalid option value %s\n", shownValue(name, value));
      return false;
    }
  }
  return true;
}

// Fetches rules unless "-retrieverules" says otherwise; failures are only
// printed, the run goes on with the rules it has.
void retrieveRules(const RunSettings& run) {
  if (run.retrieverulesGiven && run.retrieverules[0] != 'y') return;
  std::printf("\nChecking for rule updates . . . \n");
  const int rc = Veskara_retrieveRules(engine, run.rulesdir);
  if (rc == 0) {
    std::printf("Done updating rules, rc is %d\n", rc);
  } else if (rc == ORLINDE_RC_RULES_UP_TO_DATE) {
    std::printf("Rules already up-to-date, rc is %d\n", rc);
  } else {
    std::printf("Error updating rules, rc is %d\n", rc);
  }
}

// Prints the version of every data set and the time of the last update.
void showRuleVersions() {
  for (int i = 0; i <= kLastDataSet; ++i) {
    char version[kRuleVersionSize];
    std::memset(version, 0, sizeof version);
    const int rc = Veskara_getRuleVersion(engine, i, version);
    std::printf("Rule Index %d, rc %d, version :%s:\n", i, rc, version);
  }
  long updateTime = 0;
  const int rc = Veskara_getLastRuleUpdateTime(engine, &updateTime);
  std::printf("Last Rule Update Time, rc is %d, :%s:\n", rc,
              CalendarText(static_cast<time_t>(updateTime)).text);
}

// Waits for a free slot and takes the lowest-numbered one.
int takeSlot(threadRec* slots) {
  for (;;) {
    while (sem_wait(&threadPoolSem) != 0 && errno == EINTR) {
    }
    const int idx = findUnbusy(slots, numThreads);
    if (idx >= 0) return idx;
    sem_post(&threadPoolSem);
  }
}

// Passes over the message directory, starting one worker per regular file;
// counts the files dispatched and their bytes.
void dispatchPasses(const RunSettings& run, threadRec* slots, unsigned* totalMsgs,
                    unsigned long long* totalBytes) {
  char path[kPathSize];
  for (int loop = 0; loop < run.bigLoops; ++loop) {
    DIR* dir = opendir(run.msgdir);
    if (dir == nullptr) {
      std::printf("ERROR: no messages found. \n");
      continue;
    }
    while (dirent* e = readdir(dir)) {
      const int n = std::snprintf(path, sizeof path, "%s/%s", run.msgdir, e->d_name);
      // A path that does not fit would name another file: skipped.
      if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
      struct stat st {};
      if (stat(path, &st) != 0 || S_ISDIR(st.st_mode)) continue;
      const int size = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int>(st.st_size);

      threadRec& slot = slots[takeSlot(slots)];
      if (run.modbase != 0 && *totalMsgs != 0 &&
          *totalMsgs % static_cast<unsigned>(run.modbase) == 0) {
        std::printf("Progress Meter: %u Messages\n", *totalMsgs);
      }
      if (slot.hasThread) {
        pthread_join(slot.thr, nullptr);
        slot.hasThread = false;
      }
      slot.busy.store(1, std::memory_order_relaxed);
      slot.filesize = size;
      std::free(slot.fname);
      slot.fname = strdup(path);
      const int rc = slot.fname != nullptr
                         ? pthread_create(&slot.thr, &workerAttr, scoreFile, &slot)
                         : ENOMEM;
      if (rc != 0) {
        std::printf("pthread_create failed with error %d\n", rc);
        slot.busy.store(0, std::memory_order_relaxed);
        sem_post(&threadPoolSem);
      } else {
        slot.hasThread = true;
      }
      ++*totalMsgs;
      *totalBytes += static_cast<unsigned long long>(size);
    }
    closedir(dir);
    if (run.sleeptime > 0) {
      std::printf("Done with loop %d, now sleeping for %d seconds\n", loop, run.sleeptime);
      sleep(static_cast<unsigned>(run.sleeptime));
    }
  }
  for (int i = 0; i < numThreads; ++i) {
    if (slots[i].hasThread) {
      pthread_join(slots[i].thr, nullptr);
      slots[i].hasThread = false;
    }
    std::free(slots[i].fname);
    slots[i].fname = nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 0 && argv[0] != nullptr) programName = argv[0];
  RunSettings run;
  if (!parseCommandLine(argc, argv, run)) {
    usage();
    return kExitOk;
  }
  if (run.locale != nullptr) {
    std::printf("setlocale(LC_ALL, %s)\n", run.locale);
    std::setlocale(LC_ALL, run.locale);
  }
  // A pool without slots could never dispatch: at least one worker.
  if (numThreads < 1) numThreads = 1;

  if (sem_init(&threadPoolSem, 0, static_cast<unsigned>(numThreads)) != 0) {
    std::printf("sem_init failed with error %d\n", errno);
    return kExitOk;
  }
  std::unique_ptr<threadRec[]> slots;
  try {
    slots = std::make_unique<threadRec[]>(static_cast<size_t>(numThreads));
  } catch (const std::bad_alloc&) {
    std::printf("Malloc failed for thread slots\n");
    return kExitNoMemory;
  }
  for (int i = 0; i < numThreads; ++i) slots[i].index = i;

  if (run.msgdir == nullptr) {
    usage();
    return kExitOk;
  }

  time_t initStartTime = std::time(nullptr);
  std::printf("current time is: %s\n", CalendarText(initStartTime).text);
  std::printf("Instantiating engine\n");
  engine = Veskara_constructor(run.confdir);

  if (run.netcheck != nullptr) Veskara_setOption(engine, "netcheck", run.netcheck);
  if (run.ruleupdate != nullptr) Veskara_setOption(engine, "ruleupdate", run.ruleupdate);
  if (run.verbose != nullptr) Veskara_setOption(engine, "verbose", run.verbose);
  if (run.nettimeout != nullptr) Veskara_setOption(engine, "nettimeout", run.nettimeout);
  if (run.use_cache != nullptr) Veskara_setOption(engine, "use_cache", run.use_cache);

  pthread_attr_init(&workerAttr);
  size_t stackSize = 0;
  pthread_attr_getstacksize(&workerAttr, &stackSize);
  if (stackSize < kMinStackSize) {
    std::printf("Adjusting minimum thread stack size from %lu bytes to %d bytes\n\n",
                static_cast<unsigned long>(stackSize), static_cast<int>(kMinStackSize));
    pthread_attr_setstacksize(&workerAttr, kMinStackSize);
  }
  pthread_attr_setdetachstate(&workerAttr, PTHREAD_CREATE_JOINABLE);

  Veskara_setOption(engine, "enable_disk_mode", "yes");
  if (!applyOverrides(run)) {
    Veskara_destructor(engine);
    return kExitOk;
  }
  Veskara_reloadOptions(engine);
  {
    char version[kVersionSize] = {};
    unsigned len = kVersionSize;
    if (Veskara_getVersion(engine, version, &len) == 0) std::printf("SDK version: %s\n", version);
  }

  std::printf("\nSetting ruleUpdateCallbackFunction with opaque pointer %p\n",
              static_cast<void*>(engine));
  Veskara_setRuleUpdateCallback(engine, ruleUpdateNotification, engine);
  Veskara_setRetrieveRuleProgressCallback(engine, ruleRetrieveProgress, engine);
  retrieveRules(run);

  initStartTime = std::time(nullptr);
  std::printf("\nInitializing Veskara Orlinde . . . %s\n", CalendarText(initStartTime).text);
  if (const int rc = Veskara_initialize(engine); rc != 0) {
    if (rc == ORLINDE_RC_INVALID_CONFIG_DIR) {
      std::printf("ERROR: Invalid Configuration Directory.\n");
    } else if (rc == ORLINDE_RC_NO_RULES) {
      std::printf("ERROR: No Rules Loaded.\n");
    } else {
      std::printf("ERROR: Unknown Error occured.\n");
    }
    Veskara_destructor(engine);
    return kExitInitFailed;
  }
  const time_t initEndTime = std::time(nullptr);
  std::printf("initialization completed at: %s\n", CalendarText(initEndTime).text);
  std::printf("\nReloading rules in directory :%s: . . . \n", run.rulesdir);
  std::printf("Done reloading rules, RC is %d\n", Veskara_reloadRules(engine, run.rulesdir));

  if (showMsgScore) {
    showCurrentOptions();
    char type[16];
    for (int set = 1; set <= kLastDataSet; ++set) {
      if (set == 20 || set == 22) continue;  // no downloaded files of their own
      std::snprintf(type, sizeof type, "ol%d.bin", set);
      showRuleFileList(run.confdir, type);
    }
    std::printf("\n");
  }
  showRuleVersions();

  if (run.envelopeText != nullptr) {
    smtpenvelope = convertEnvelope(run.envelopeText);
    if (smtpenvelope == nullptr) {
      std::printf("Malloc failed for the SMTP envelope\n");
      return kExitNoMemory;
    }
  }

  const time_t scanStartTime = std::time(nullptr);
  unsigned totalMsgs = 0;
  unsigned long long totalBytes = 0;
  dispatchPasses(run, slots.get(), &totalMsgs, &totalBytes);
  const time_t scanEndTime = std::time(nullptr);
  Veskara_destructor(engine);
  engine = nullptr;
  showStats(totalMsgs, run.reportMod, totalBytes, &initStartTime, &initEndTime, &scanStartTime,
            &scanEndTime, run.verbose);
  pthread_attr_destroy(&workerAttr);
  sem_destroy(&threadPoolSem);
  std::free(smtpenvelope);
  return kExitOk;
}
