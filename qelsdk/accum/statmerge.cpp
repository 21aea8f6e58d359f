// The statistics-merge program.
//
// Two threads share the main handle: the main thread waits on the directory
// watch and loads update files; the save thread saves the tables every short
// period and makes a full save every long period. The statistics tables lock
// themselves, so loading and saving may overlap. The signal handlers only set
// flags and arm an alarm; the save thread is woken at shutdown through a
// condition variable, so it never sleeps a whole period after the end was
// requested.

#include "statmerge.h"

#include <cdb.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qelsdk_base.h"
#include "qelsdk_coding_internal.h"
#include "qelsdk_dirtools.h"
#include "qelsdk_errors.h"
#include "qelsdk_delivery.h"
#include "qelsdk_raw_internal.h"
#include "qelsdk_tokens.h"
#include "qelsdk_urlcode.h"
#include "qelsdk_watchdir.h"

namespace {

constexpr char kSrc[] = "statmerge.cpp";
constexpr int kPathSize = 4096;
// An update file that cannot be read yet is taken to be still in writing
// until it is this many seconds old.
constexpr time_t kStaleSeconds = 9;
// Size of the stack buffer CopyStream reads and writes through; it limits one block, not the size
// of the file.
constexpr size_t kCopyBlock = 8192;
// Must agree with the literal width in the "%2047s" conversions of genCDB_from_csv: its buffers
// hold kCsvWordMax + 1 bytes, so a word of 2047 characters still leaves room for the NUL.
constexpr size_t kCsvWordMax = 2047;
// Size of the RAW payloads the scanners write: a 128-byte name, then 20
// counters.
constexpr uint32_t kRawSize = QELSDK_RAW_API_BYTES;

// ---- Process-wide state ---------------------------------------------------

// Save periods in seconds; both 0 tells the save thread to stop. Written by
// the termination handler, read by both threads: lock-free atomics, which
// a signal handler may store to and which other threads see without a lock.
struct Timeouts {
  // Longest wait between two saves. Zero is the value both the wait predicate and the loop test in
  // save_thread look for, so it must not be stored for any purpose but stopping.
  std::atomic<int> short_s;
  // Period of the full save. While it is 0, save_thread leaves its countdown alone and makes no
  // full save.
  std::atomic<int> long_s;
};
static_assert(std::atomic<int>::is_always_lock_free, "signal-safe save periods");
Timeouts the_timeouts = {300, 3600};
// Set once by term_handler and never cleared. check_updates tests it between files, so a load that
// has begun runs to its end before the scan stops.
std::atomic<int> end_of_accumulating{0};

// Null means the error check is off: preprocess_load_record then skips it and SaveSide returns at
// once. The same holds for g_abnormal_handle. statmerge_main keeps ownership and clears both
// pointers before it closes the handles.
QELSDK g_error_handle = nullptr;
QELSDK g_abnormal_handle = nullptr;
// This path and the other const char pointers below point into argv, so they are not freed.
const char *g_stat_file = nullptr;
const char *g_stat_file_error = nullptr;
const char *g_stat_file_abnormal = nullptr;
const char *g_send_transport_dir = nullptr;
// Result of simple_url_encode, released with free() at the end of statmerge_main. When set and not
// empty, it names the subdirectory of the send directory in which pre_load_statistics creates its
// files.
char *g_ipscanner_url = nullptr;
int g_db_mode = 0;
// Nonzero only while the accumulated file itself is loaded. It keeps update_rawdata_callback from
// printing that file's old records as new database actions.
int g_merged_file = 0;

// The abnormal reference list, open read-only for the whole run.
struct cdb g_cdb;
// Doubles as the mark that g_cdb is initialised: below zero, checkCDB_abnormal judges nothing and
// statmerge_close_reference has nothing to release.
int g_cdb_fd = -1;

// Wakes the save thread at shutdown.
std::mutex g_save_mu;
std::condition_variable g_save_cv;

const char kUsage[] =
    "Usage: %s [-m  <dir to move processed files>]\n"
    "[-t  <dir to move files processed with errors (instead of removing)>]\n"
    "[-s  <short timeout in secs>]\n"
    "[-c  <long timeout in secs>]\n"
    "[-r  <max table size in Krecords>]\n"
    "[-a  <cdb file with data for abnormal statistics>]\n"
    "[-ac <csv file with data for abnormal statistics>]\n"
    "[-aa <output file for abnormal statistics>, enable abnormal checks]\n"
    "[-e  <output file for error    statistics>, enable error    checks]\n"
    "[-o] run once flag\n"
    "[-l] try to lock the processed file only once, skip if it is already locked\n"
    "[-db] enables the db_mode where the database actions are printed to the stdout\n"
    "<stat file path>\n"
    "<update files dir(recv from scanners)>\n"
    "[<send files dir(to scanners)>]\n"
    "[<ipscanner url>]\n";

// ---- RAW payloads -----------------------------------------------------------

// The payload's name: at most 127 characters, whatever its bytes hold,
// copied NUL-terminated into `out`; returns its length. A fixed buffer keeps
// the merge callback free of allocations, so nothing can throw out of it.
size_t RawName(const unsigned char *payload, char (&out)[QELSDK_RAW_NAME_SIZE]) {
  const char *name = reinterpret_cast<const char *>(payload);
  // The scan stops one byte short of the field, so a 128-byte name without a NUL is cut to 127
  // characters and the terminator still fits.
  const size_t n = strnlen(name, QELSDK_RAW_NAME_SIZE - 1);
  memcpy(out, name, n);
  out[n] = '\0';
  return n;
}

// At least three fields separated by underscores.
bool HasThreeFields(const char *name) {
  // Two underscores make three fields: "a_b_c" passes and "a_b" does not. Empty fields count too,
  // so "__" passes.
  int underscores = 0;
  for (; *name != '\0'; ++name) underscores += *name == '_';
  return underscores >= 2;
}

// ---- Messages ----------------------------------------------------------------

void Usage(const char *prog) { fprintf(stderr, kUsage, prog); }

// Creating or renaming an entry in a directory takes both write and search permission, hence W_OK
// together with X_OK. A null or empty path is refused before stat sees it.
bool IsWritableDir(const char *path) {
  struct stat st;
  return path != nullptr && path[0] != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         access(path, W_OK | X_OK) == 0;
}

// Removes a file the caller created and did not fill.
void RemoveQuietly(const char *path) {
  if (path != nullptr && path[0] != '\0') unlink(path);
}

// Copies src into the open target; false on a read or write error.
bool CopyStream(FILE *src, FILE *dst) {
  char buf[kCopyBlock];
  size_t n;
  // A zero from fread means either end of file or an error; ferror below tells them apart. The
  // final fflush brings out write errors that would otherwise stay hidden in the stdio buffer.
  while ((n = fread(buf, 1, sizeof buf, src)) > 0)
    if (fwrite(buf, 1, n, dst) != n) return false;
  return ferror(src) == 0 && fflush(dst) == 0;
}

// Moves (or deletes) one file that is done with: into dir when given.
void Dispose(const char *path, const char *dir) {
  // Without a target directory the file is deleted, which is how processed files go when -m is not
  // given and failed ones when -t is not given.
  if (dir == nullptr) {
    unlink(path);
    return;
  }
  char buf[kPathSize];
  // Only the result 1 asks for a delete: it means a finished copy now exists on another file
  // system. After a rename the source name is already gone, and after a failure the source is the
  // only copy, so 0 must not lead to unlink.
  if (move_file(path, dir, buf, sizeof buf) == 1) unlink(path);
}

// ---- Save thread ----------------------------------------------------------

void SaveSide(QELSDK h, const char *file) {
  // Saves one side table with the same arguments as the final save of the main one, apart from the
  // seventh, which is 1 here and 0 there. Either pointer being null means there is nothing to
  // save.
  if (h == nullptr || file == nullptr) return;
  const int rc = qelsdk_calculate_save_statistics(h, nullptr, 1, 0, 0, file, 1, 0, 0, nullptr);
  if (rc != QELSDK_OK)
    fprintf(stderr, "Error saving statistics, QELSDK error code %d. %s.\n", rc, qelsdk_strerror(rc));
}

// Runs as a thread on the main handle, or is called directly by statmerge_main when the thread
// could not be started. In that case short_s is already 0, so the wait returns at once, the loop
// ends and only the final saves are made.
void *save_thread(void *arg) {
  QELSDK qel = static_cast<QELSDK>(arg);
  int left = the_timeouts.long_s;
  for (;;) {
    int wait_s = the_timeouts.short_s;
    // The wait is shortened so that a full save falls on its own period even when that is no
    // multiple of the short one. With 300 and 700 the waits are 300, 300 and 100; the countdown
    // goes 700, 400, 100, 0, and the third save is the full one.
    if (the_timeouts.long_s != 0 && left < wait_s) wait_s = left;
    {
      std::unique_lock<std::mutex> lock(g_save_mu);
      // The predicate guards against spurious wakeups and against a stop stored before the wait
      // began. A wait that times out leaves short_s nonzero and goes on to a periodic save.
      g_save_cv.wait_for(lock, std::chrono::seconds(wait_s > 0 ? wait_s : 0),
                         [] { return the_timeouts.short_s == 0; });
    }
    if (the_timeouts.short_s == 0) break;
    bool full = false;
    if (the_timeouts.long_s != 0) {
      left -= wait_s;
      if (left <= 0) {
        full = true;
        left = the_timeouts.long_s;
      }
    }
    // The fourth argument is the only difference between the two periodic saves: 0 for a full one,
    // as in the final save, and 1 for a short one. A failed save is only reported, and the loop
    // tries again after the next period.
    const int rc = qelsdk_calculate_save_statistics(qel, nullptr, 1, full ? 0 : 1, 1, g_stat_file,
                                                    1, 0, 0, nullptr);
    if (rc != QELSDK_OK)
      fprintf(stderr, "Error saving statistics, QELSDK error code %d. %s.\n", rc,
              qelsdk_strerror(rc));
    SaveSide(g_error_handle, g_stat_file_error);
    SaveSide(g_abnormal_handle, g_stat_file_abnormal);
  }
  // Final saves: everything, without recalculation or purging.
  const int rc =
      qelsdk_calculate_save_statistics(qel, nullptr, 1, 0, 0, g_stat_file, 0, 0, 0, nullptr);
  if (rc != QELSDK_OK)
    fprintf(stderr, "Error saving statistics, QELSDK error code %d. %s.\n", rc, qelsdk_strerror(rc));
  SaveSide(g_error_handle, g_stat_file_error);
  SaveSide(g_abnormal_handle, g_stat_file_abnormal);
  return nullptr;
}

// ---- Signals ----------------------------------------------------------------

extern "C" void term_handler(void *) {
  // Runs inside the signal handler, so it keeps to lock-free stores and alarm(). It does not
  // notify g_save_cv, since condition variables may not be used from a handler; the main thread
  // does that after its wait returns.
  end_of_accumulating = 1;
  the_timeouts.short_s = 0;
  the_timeouts.long_s = 0;
  alarm(1);
}

// Repeating matters because a signal can arrive after the main loop tested end_of_accumulating but
// before watchdir_wait sleeps. That signal is spent, yet a later SIGALRM interrupts the sleep and
// the loop sees the flag. statmerge_main ends the repetition with alarm(0).
extern "C" void alarm_handler(int) {
  // Once the end was requested, a SIGALRM every second wakes the waits.
  alarm(1);
}

// ---- Loading ------------------------------------------------------------------

// Loads one file into the main handle with forwarding (and the pre-filter
// when `filter`); returns the load's result after post_load_statistics, and
// the raw load result in *load_rc.
int LoadForwarded(QELSDK qel, const char *path, bool filter, int *load_rc) {
  // Stays null when forwarding is off or could not be set up. The load goes ahead regardless,
  // because load_statistics_record and post_load_statistics both accept null.
  void *fwd = nullptr;
  const int pre = pre_load_statistics(qel, &fwd);
  if (pre != QELSDK_OK && g_send_transport_dir != nullptr)
    printf("Could not run pre_load_statistics(): %s\n", qelsdk_strerror(pre));
  *load_rc = qelsdk_load_statistics_prefiltered(qel, path, filter ? preprocess_load_record : nullptr,
                                                load_statistics_record, fwd);
  // With these four results the forwarding file is still finished, but as a success, and the
  // load's own code is returned whatever the finish gives. check_updates relies on seeing these
  // codes in *load_rc to tell a file to retry from a bad one.
  if (*load_rc == QELSDK_NMEM || *load_rc == QELSDK_ERROPFILE || *load_rc == QELSDK_FLOCKED ||
      *load_rc == QELSDK_EMPTYFILE) {
    post_load_statistics(fwd, QELSDK_OK);
    return *load_rc;
  }
  return post_load_statistics(fwd, *load_rc);
}

bool OlderThan(const char *path, time_t seconds) {
  struct stat st;
  // A file that cannot be examined counts as not old, so the caller leaves it alone. The
  // comparison is strict: with a limit of 9, an age of 9 seconds is still young and 10 is old.
  if (stat(path, &st) != 0) return false;
  return time(nullptr) - st.st_mtime > seconds;
}

// ---- Options ----------------------------------------------------------------

struct Options {
  const char *move_dir = nullptr;
  const char *trash_dir = nullptr;
  int short_s = 300;
  int long_s = 3600;
  int krecords = 512;
  const char *cdb_file = nullptr;
  const char *csv_file = nullptr;
  const char *abnormal_file = nullptr;
  const char *error_file = nullptr;
  bool abnormal = false;
  bool error = false;
  bool once = false;
  bool trylock = false;
  bool db = false;
  // In order: statistics file, update directory, send directory, scanner URL. The first two are
  // required; the others stay null when not given.
  const char *positional[4] = {nullptr, nullptr, nullptr, nullptr};
  int npositional = 0;
  // Only recorded while parsing. statmerge_main reports it after the path checks, so a bad path is
  // named first.
  bool too_many = false;
};

// Parses argv into *o; false after printing what is wrong (usage).
bool ParseOptions(int argc, char **argv, Options *o) {
  const char *prog = argc > 0 ? argv[0] : "statmerge";
  int i = 1;
  // Takes the next argument as the option's value and moves the shared index i onto it, so the
  // loop's own ++i then steps past it. The value is taken even when it begins with a dash.
  auto value = [&](const char **out) -> bool {
    if (i + 1 >= argc) return false;
    *out = argv[++i];
    return true;
  };
  auto number = [&](int *out) -> bool {
    const char *v = nullptr;
    if (!value(&v)) return false;
    // atoi reads leading digits only, so "12x" gives 12, while text without digits gives 0 and is
    // refused along with negative numbers. On refusal *out keeps its default.
    const int n = atoi(v);
    if (n <= 0) {
      fprintf(stderr, "Invalid timeout value: %d\n", n);
      return false;
    }
    *out = n;
    return true;
  };
  // Options end at the first argument that does not start with a dash; anything after that is
  // positional, dashes or not. For m, t, s, c, r and e only the letter after the dash is tested,
  // whereas a, o, l and d also look at the next one.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char *a = argv[i];
    bool ok = true;
    switch (a[1]) {
      case 'm': ok = value(&o->move_dir); break;
      case 't': ok = value(&o->trash_dir); break;
      case 's': ok = number(&o->short_s); break;
      case 'c':
        // A missing argument is accepted.
        if (i + 1 < argc) ok = number(&o->long_s);
        break;
      case 'r': {
        int k = 0;
        ok = number(&k);
        if (ok) o->krecords = k;
        break;
      }
      case 'a':
        if (a[2] == '\0') {
          ok = value(&o->cdb_file);
        } else if (a[2] == 'c') {
          if (i + 1 < argc) o->csv_file = argv[++i];
        } else if (a[2] == 'a') {
          // The check is switched on even when no output name follows. abnormal_file then stays
          // null, and SaveSide and LoadSideFile skip that side.
          o->abnormal = true;
          if (i + 1 < argc) o->abnormal_file = argv[++i];
        } else {
          ok = false;
        }
        break;
      case 'e':
        ok = value(&o->error_file);
        o->error = ok;
        break;
      case 'o': ok = a[2] == '\0'; o->once = true; break;
      case 'l': ok = a[2] == '\0'; o->trylock = true; break;
      case 'd': ok = a[2] == 'b'; o->db = true; break;
      default: ok = false; break;
    }
    if (!ok) {
      Usage(prog);
      return false;
    }
  }
  for (; i < argc; ++i) {
    if (o->npositional == 4) {
      o->too_many = true;
      break;
    }
    o->positional[o->npositional++] = argv[i];
  }
  if (o->npositional < 2) {
    Usage(prog);
    return false;
  }
  return true;
}

// Creates and prepares one handle; on failure logs and returns null.
QELSDK MakeHandle(int krecords, bool main_handle, bool trylock) {
  QELSDK h = qelsdk_init(0);
  if (h == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_NMEM, "Not enough memory to initialize QELSDK.");
    return nullptr;
  }
  // Only the main table merges RAW payloads through update_rawdata_callback. The side tables are
  // made without it and without the trylock setting.
  if (main_handle) qelsdk_set_update_rawdata_callback(h, update_rawdata_callback);
  const char *failure = nullptr;
  // The chain stops at the first call that fails, so one message is logged and the half-configured
  // handle is closed in one place. qelsdk_prepare comes last, after all the settings are made.
  if (qelsdk_set_table_size(h, static_cast<unsigned>(krecords)) != QELSDK_OK)
    failure = "QELSDK qelsdk_set_table_szie() error";
  else if (qelsdk_set_scanner_table(h, 0) != QELSDK_OK)
    failure = "QELSDK qelsdk_set_scanner_table() error\n";
  else if (main_handle && qelsdk_set_trylock(h, trylock ? 1 : 0) != QELSDK_OK)
    failure = "QELSDK qelsdk_set_trylock() error\n";
  else if (qelsdk_prepare(h) != QELSDK_OK)
    failure = "QELSDK qelsdk_prepare() error\n";
  if (failure != nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_FAIL, "%s", failure);
    qelsdk_close(h);
    return nullptr;
  }
  return h;
}

// Reads back what an earlier run saved for this side, so that new records add to it. A failed load
// is not fatal: the program goes on with the table and later saves under the same name.
void LoadSideFile(QELSDK h, const char *file) {
  if (h == nullptr || file == nullptr) return;
  if (qelsdk_load_statistics(h, file, nullptr, nullptr) != QELSDK_OK)
    printf("Could not load statistics file %s. New file will be created\n", file);
}

}  // namespace

extern "C" {

// ---- RAW merge ----------------------------------------------------------------

int update_rawdata_callback(struct qel_sdk *, int tokenTyp, stat_value *, stat_value *,
                            stat_anyext *ext_value, stat_anyext *ext_value_in) {
  // Returns 1 for anything that is not a RAW token with both values present, and 0 once a RAW
  // token has been dealt with here, even if it was left unchanged.
  if (tokenTyp != THERAW || ext_value == nullptr || ext_value_in == nullptr) return 1;
  stat_raw &acc = ext_value->extRaw;
  const stat_raw &in = ext_value_in->extRaw;
  // Both payloads must have exactly the scanners' size, because the name field and the counters
  // behind it are accessed at fixed places below. Any other length leaves the accumulated record
  // as it was.
  if (acc.rawdata == nullptr || in.rawdata == nullptr || acc.rawdata_len != kRawSize ||
      in.rawdata_len != kRawSize)
    return 0;
  unsigned char *a = static_cast<unsigned char *>(acc.rawdata);
  const unsigned char *b = static_cast<const unsigned char *>(in.rawdata);
  char in_name[QELSDK_RAW_NAME_SIZE];
  const size_t in_len = RawName(b, in_name);
  const QELSDK_RAW_KIND kind = qelsdk_raw_kind(in_name);
  if (kind == QELSDK_RAW_OTHER) return 0;  // neither counted nor renamed
  char acc_name[QELSDK_RAW_NAME_SIZE];
  // Copied out before the merge because the name field in a is overwritten further down, while the
  // database action is printed under the name the record had until now.
  RawName(a, acc_name);
  qelsdk_raw_merge_payload(a, acc.rawdata_len, b, in.rawdata_len);
  // Database actions of merged API and ASSERT records, outside the loading
  // of the accumulated file itself.
  raw_data incoming;
  // Prints the counters of the incoming record, not the merged totals, so each line is an
  // increment. With 5 accumulated and 2 arriving, the line says 2.
  if (g_db_mode && !g_merged_file && HasThreeFields(acc_name) &&
      qelsdk_raw_decode(b, in.rawdata_len, kind, &incoming) == QELSDK_OK) {
    if (kind == QELSDK_RAW_API) {
      printf("dbaction %s", acc_name);
      for (unsigned k = 0; k < QELSDK_RAW_API_COUNTERS; ++k)
        printf(" %d", static_cast<int>(incoming.data.api.return_counts[k]));
      printf("\n");
    } else if (kind == QELSDK_RAW_ASSERT) {
      printf("dbaction %s %d %d\n", acc_name,
             static_cast<int>(incoming.data.assertion.count_true),
             static_cast<int>(incoming.data.assertion.count_false));
    }
  }
  // The merged record takes the incoming name. The whole field is cleared first, so a shorter name
  // leaves no tail of the longer one behind and the copy ends in zero bytes.
  memset(a, 0, QELSDK_RAW_NAME_SIZE);
  memcpy(a, in_name, in_len);
  acc.rawdata_len = kRawSize;
  // Pushes the action lines out after each record, so a program reading stdout through a pipe does
  // not wait for a full buffer.
  fflush(stdout);
  return 0;
}

// ---- Reference list ---------------------------------------------------------

int genCDB_from_csv(const char *input_csv_file, const char *output_cdb_file) {
  FILE *in = input_csv_file != nullptr ? fopen(input_csv_file, "r") : nullptr;
  if (in == nullptr) {
    fprintf(stderr, "failed to open %s\n", input_csv_file != nullptr ? input_csv_file : "(null)");
    return 1;
  }
  // O_TRUNC empties an existing database before the new one is written, and O_NOFOLLOW makes the
  // open fail when the last part of the path is a symbolic link.
  const int fd = output_cdb_file != nullptr
                     ? open(output_cdb_file, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)
                     : -1;
  if (fd < 0) {
    fprintf(stderr, "failed to create %s\n", output_cdb_file != nullptr ? output_cdb_file : "(null)");
    fclose(in);
    return 1;
  }
  struct cdb_make cdbm;
  int rc = cdb_make_start(&cdbm, fd) == 0 ? 0 : 1;
  char key[kCsvWordMax + 1], val[kCsvWordMax + 1];
  while (rc == 0) {
    const int got = fscanf(in, "%2047s %2047s", key, val);
    if (got == EOF) break;
    if (got != 2) {
      fprintf(stderr, "failed to read key and value from %s\n", input_csv_file);
      break;
    }
    if (cdb_make_add(&cdbm, key, static_cast<unsigned>(strlen(key)), val,
                     static_cast<unsigned>(strlen(val))) != 0)
      rc = 1;
  }
  // The hash tables of a cdb file are written by the finish step, so its result counts as much as
  // that of the adds. The result of close counts too, since a write error may show up only there.
  if (cdb_make_finish(&cdbm) != 0) rc = 1;
  if (close(fd) != 0) rc = 1;
  fclose(in);
  if (rc != 0) fprintf(stderr, "failed to write %s\n", output_cdb_file);
  return rc;
}

// Returns 0 with g_cdb ready for lookups, or -1 with nothing open. A list opened before is closed
// first, so a second call neither leaks a descriptor nor leaves the old list in use after a
// failure.
int statmerge_open_reference(const char *cdb_file) {
  statmerge_close_reference();
  if (cdb_file == nullptr) return -1;
  const int fd = open(cdb_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (cdb_init(&g_cdb, fd) != 0) {
    close(fd);
    return -1;
  }
  g_cdb_fd = fd;
  return 0;
}

// May be called at any time, also twice: the descriptor is set back to -1 at the end, so a repeat
// returns at once. g_cdb is freed while its descriptor is still open.
void statmerge_close_reference(void) {
  if (g_cdb_fd < 0) return;
  cdb_free(&g_cdb);
  close(g_cdb_fd);
  g_cdb_fd = -1;
}

// Returns 0 for a match and 1 otherwise, as checkCDB_abnormal does, so callers compare with 0. The
// match goes by the feature's name, not its number.
int check_error(STAT_RECORD *record) {
  if (record == nullptr) return 1;
  const char *name = qelsdk_feature_to_string(record->feature);
  return name != nullptr && strcmp(name, "ERROR") == 0 ? 0 : 1;
}

int checkCDB_abnormal(STAT_RECORD *record) {
  if (record == nullptr || record->token == nullptr || record->tok_len < 2 || g_cdb_fd < 0) return 1;
  // The last byte of the token is not part of the key, just as preprocess_load_record leaves it
  // out of the length it passes on. The earlier test for tok_len of at least 2 keeps the key from
  // being empty.
  const unsigned klen = record->tok_len - 1u;
  if (cdb_find(&g_cdb, record->token, klen) <= 0) return 1;
  const unsigned vlen = cdb_datalen(&g_cdb);
  char value[64];
  // The value must fit the buffer with its terminator, so 63 bytes is the longest accepted. A
  // longer value, like a missing one or one without a semicolon, makes the record count as not
  // abnormal.
  if (vlen >= sizeof value) return 1;
  if (cdb_read(&g_cdb, value, vlen, cdb_datapos(&g_cdb)) != 0) return 1;
  value[vlen] = '\0';
  const char *semi = strchr(value, ';');
  if (semi == nullptr) return 1;
  const long spam = strtol(value, nullptr, 10);
  const long ham = strtol(semi + 1, nullptr, 10);
  const stat_value_cnt &c = record->common_value.cnt;
  // Abnormal means that the record counts what the reference list contradicts. For the value
  // "0;12", spam is 0 and ham is 12, so a record with a nonzero spam count returns 0, while one
  // with only ham counts returns 1.
  if ((ham > 0 && c.spam != 0) || (spam > 0 && c.ham != 0)) return 0;
  return 1;
}

void statmerge_set_side_handles(QELSDK error_handle, QELSDK abnormal_handle) {
  g_error_handle = error_handle;
  g_abnormal_handle = abnormal_handle;
}

// ---- Load callbacks ----------------------------------------------------------

int pre_load_statistics(QELSDK qel, void **external_data) {
  *external_data = nullptr;
  // No send directory means no forwarding: success with a null handle, which the other two
  // callbacks take as nothing to do.
  if (g_send_transport_dir == nullptr) return QELSDK_OK;
  char path[kPathSize];
  int n;
  if (g_ipscanner_url != nullptr && g_ipscanner_url[0] != '\0')
    n = snprintf(path, sizeof path, "%s/%s/%s", g_send_transport_dir, g_ipscanner_url, "statsXXXXXX");
  else
    n = snprintf(path, sizeof path, "%s/%s", g_send_transport_dir, "statsXXXXXX");
  if (n < 0 || n >= kPathSize) return QELSDK_FAIL;
  // mkstemp creates the file and fills in its unique name. The descriptor is closed because
  // qelsdk_save_init works from the path. The scanner subdirectory is not created here, so if it
  // does not exist this step fails and the load runs without forwarding.
  const int fd = mkstemp(path);
  if (fd < 0) return QELSDK_FAIL;
  close(fd);
  int error = QELSDK_OK;
  SAVE_STAT_HANDLE h = qelsdk_save_init(qel, path, &error);
  if (h == nullptr) {
    unlink(path);
    return error != QELSDK_OK ? error : QELSDK_FAIL;
  }
  *external_data = h;
  return QELSDK_OK;
}

int load_statistics_record(void *external_data, int inserted, void *record) {
  if (external_data == nullptr || record == nullptr) return QELSDK_OK;
  STAT_RECORD *r = static_cast<STAT_RECORD *>(record);
  // Only THEIP records flagged as inserted are forwarded. Records store the token type less
  // QELSDK_FEATURE_TYPE_OFFSET, so the constant is shifted the same way before comparing;
  // preprocess_load_record adds the offset back instead.
  if (inserted && r->feature == THEIP - QELSDK_FEATURE_TYPE_OFFSET)
    return qelsdk_save_record(static_cast<SAVE_STAT_HANDLE>(external_data), r);
  return QELSDK_OK;
}

int post_load_statistics(void *external_data, int errcode) {
  // With no forwarding in progress the load's own result passes through unchanged. Otherwise the
  // handle is given up here, and qelsdk_save_finish learns from errcode how the load ended.
  if (external_data == nullptr) return errcode;
  return qelsdk_save_finish(static_cast<SAVE_STAT_HANDLE>(external_data), errcode);
}

int preprocess_load_record(LOAD_STAT_HANDLE, void *record) {
  STAT_RECORD *r = static_cast<STAT_RECORD *>(record);
  if (r == nullptr || r->tok_len < 1) return QELSDK_OK;
  const int len = r->tok_len - 1;
  const int type = static_cast<int>(r->feature) + QELSDK_FEATURE_TYPE_OFFSET;
  // An abnormal record is copied to the side table and processing goes on, so it can also be an
  // error record. An error record is copied too, but ends with QELSDK_PASS in place of QELSDK_OK.
  if (g_abnormal_handle != nullptr && checkCDB_abnormal(r) == 0) {
    // The callee gets a pointer to this copy, so whatever it does to the value, the counters in
    // the record being loaded stay as read.
    stat_value v = r->common_value;
    qelsdk_process_ext_value(g_abnormal_handle, type, r->token, len, &v, &r->ext_value, nullptr);
  }
  if (g_error_handle != nullptr && check_error(r) == 0) {
    stat_value v = r->common_value;
    qelsdk_process_ext_value(g_error_handle, type, r->token, len, &v, &r->ext_value, nullptr);
    return QELSDK_PASS;
  }
  return QELSDK_OK;
}

// ---- Moving files -------------------------------------------------------------

int move_file(const char *file_path, const char *move_path, char *path_buf, int buf_size) {
  // Returns 1 only when the file was copied and the caller must delete the source. A completed
  // rename and every failure both return 0, so 0 alone does not tell that the move succeeded.
  // path_buf receives the generated target name.
  const int n = snprintf(path_buf, static_cast<size_t>(buf_size), "%s/statXXXXXX", move_path);
  if (n < 0 || n >= buf_size) {
    fprintf(stderr, "Error moving statistics from %s to %s. Path is too long\n", file_path,
            move_path);
    return 0;
  }
  if (qelsdk_mkuniq(path_buf, 0, 0644) != 0) {
    fprintf(stderr, "Could not generate unique file name for %s to move it to %s.\n", file_path,
            move_path);
    return 0;
  }
  // rename replaces the target in one step when both names are on the same file system. EXDEV is
  // the one error that leads on to copying; for others the unused target is removed and the source
  // stays.
  if (rename(file_path, path_buf) == 0) return 0;
  if (errno != EXDEV) {
    fprintf(stderr, "Could not rename file %s to %s, errno code: %d\n", file_path, path_buf, errno);
    RemoveQuietly(path_buf);
    return 0;
  }
  // Across file systems: copy, and let the caller delete the source only
  // once the copy is complete and checked. Every failure leaves the source
  // where it is and removes the incomplete target.
  FILE *src = qelsdk_fopen_locked(file_path);
  if (src == nullptr) {
    fprintf(stderr, "Error opening statistics file %s, errno code: %d\n", file_path, errno);
    RemoveQuietly(path_buf);
    return 0;
  }
  FILE *dst = qelsdk_fcreate_locked(path_buf);
  if (dst == nullptr) {
    fprintf(stderr, "Error creating statistics file %s, errno code: %d\n", path_buf, errno);
    qelsdk_fclose(src);
    RemoveQuietly(path_buf);
    return 0;
  }
  const bool copied = CopyStream(src, dst);
  // Taken before the two closes, which may change errno, so that the message below reports the
  // copy's error.
  const int saved_errno = errno;
  const bool closed = qelsdk_fclose(dst) == 0;
  qelsdk_fclose(src);
  if (!copied || !closed) {
    fprintf(stderr, "Error moving statistics from %s to %s, errno code: %d\n", file_path, path_buf,
            saved_errno);
    RemoveQuietly(path_buf);
    return 0;
  }
  return 1;
}

// ---- The update directory -------------------------------------------------------

void check_updates(QELSDK qel, const char *upd_dir, const char *move_dir, const char *trash_dir) {
  ENUM_FILES finder = enum_first_file(upd_dir);
  if (finder == nullptr) {
    fprintf(stderr, "No enough memory!\n");
    return;
  }
  if (enum_last_error(finder) != 0) {
    fprintf(stderr, "Error open directory %s: %d\n", upd_dir, enum_last_error(finder));
    end_enum(finder);
    return;
  }
  // Advancing is the loop's third clause, so continue moves on to the next file. The end flag is
  // tested before each file, which keeps shutdown from waiting for a whole directory.
  for (bool more = enum_found(finder) != 0; more && !end_of_accumulating;
       more = enum_next_file(finder) != 0) {
    char path[kPathSize];
    const int n = snprintf(path, sizeof path, "%s/%s", upd_dir, enum_found_name(finder));
    if (n < 0 || n >= kPathSize) continue;
    printf("Processing statistics from %s\n", path);
    int load_rc = QELSDK_OK;
    const int rc = LoadForwarded(qel, path, true, &load_rc);
    if (load_rc == QELSDK_NMEM || load_rc == QELSDK_ERROPFILE || load_rc == QELSDK_FLOCKED ||
        load_rc == QELSDK_EMPTYFILE) {
      // Probably still in writing: retried later, discarded once stale.
      if (OlderThan(path, kStaleSeconds)) Dispose(path, trash_dir);
      continue;
    }
    // Here the file could be read, so an error is final: the file goes to trash_dir straight away,
    // whatever its age. rc may also come from finishing the forwarding file, not only from the
    // load.
    if (rc != QELSDK_OK) {
      printf("Could not run post_load_statistics(): %s\n", qelsdk_strerror(rc));
      fprintf(stderr, "Error updating statistics from %s, QELSDK error code: %d. %s\n", path, rc,
              qelsdk_strerror(rc));
      Dispose(path, trash_dir);
    } else {
      printf("Statistics successfully updated from %s\n", path);
      Dispose(path, move_dir);
    }
  }
  end_enum(finder);
  fflush(stdout);
}

// ---- The program -----------------------------------------------------------------

int statmerge_main(int argc, char **argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 1;
  g_stat_file = o.positional[0];
  const char *upd_dir = o.positional[1];
  g_send_transport_dir = o.positional[2];
  const char *url = o.positional[3];
  g_db_mode = o.db ? 1 : 0;

  // Paths.
  struct stat st;
  bool paths_ok = g_stat_file[0] != '\0' && IsWritableDir(upd_dir);
  // The statistics file need not exist yet, since the first save can create it. If it does exist,
  // it must be a writable regular file.
  if (paths_ok && stat(g_stat_file, &st) == 0)
    paths_ok = S_ISREG(st.st_mode) && access(g_stat_file, W_OK) == 0;
  if (!paths_ok) {
    fprintf(stderr, "Error: statistics file or updates directory path is invalid or inaccessible\n");
    return 1;
  }
  if (o.move_dir != nullptr && !IsWritableDir(o.move_dir)) {
    fprintf(stderr, "Error: move directory path is invalid or inaccessible\n");
    return 1;
  }
  if (g_send_transport_dir != nullptr && !IsWritableDir(g_send_transport_dir)) {
    fprintf(stderr, "Error: send files directory path is invalid or inaccessible\n");
    return 1;
  }
  if (o.trash_dir != nullptr && !IsWritableDir(o.trash_dir)) {
    fprintf(stderr, "Error: trash files directory path is invalid or inaccessible\n");
    return 1;
  }
  if (o.too_many) {
    fprintf(stderr, "Error: too many arguments\n");
    return 1;
  }

  if (o.error) {
    g_stat_file_error = o.error_file;
    printf("Enable check for \"error\" records.\n");
  }
  if (o.abnormal) {
    g_stat_file_abnormal = o.abnormal_file;
    printf("Enable check for \"abnormal\" records.\n");
    if (o.cdb_file == nullptr) {
      fprintf(stderr, "Please, define file with CDB or CSV abnormal statistics.\n");
      return 1;
    }
    // The text list is converted into the file named by -a, replacing its contents, and that file
    // is then opened as the reference. This is why -ac does not work without -a.
    if (o.csv_file != nullptr && genCDB_from_csv(o.csv_file, o.cdb_file) != 0) return 1;
    // Without a readable reference list no record could be judged: refuse
    // to start rather than run the checks blind.
    if (statmerge_open_reference(o.cdb_file) != 0) {
      fprintf(stderr, "Error: cannot open abnormal statistics database %s\n", o.cdb_file);
      return 1;
    }
  }

  QELSDK qel = MakeHandle(o.krecords, true, o.trylock);
  QELSDK err_h = nullptr, abn_h = nullptr;
  if (qel != nullptr && o.error) err_h = MakeHandle(o.krecords, false, false);
  if (qel != nullptr && o.abnormal) abn_h = MakeHandle(o.krecords, false, false);
  // A side handle is required only when its check was asked for. If any needed handle is missing,
  // those already made are closed here, along with the reference list.
  if (qel == nullptr || (o.error && err_h == nullptr) || (o.abnormal && abn_h == nullptr)) {
    if (abn_h) qelsdk_close(abn_h);
    if (err_h) qelsdk_close(err_h);
    if (qel) qelsdk_close(qel);
    statmerge_close_reference();
    return 1;
  }
  statmerge_set_side_handles(err_h, abn_h);

  if (url != nullptr) g_ipscanner_url = simple_url_encode(url);

  // The accumulated file and the side files.
  g_merged_file = 1;
  int load_rc = QELSDK_OK;
  if (LoadForwarded(qel, g_stat_file, false, &load_rc) != QELSDK_OK || load_rc != QELSDK_OK)
    printf("Could not load statistics file %s. New file will be created\n", g_stat_file);
  g_merged_file = 0;
  LoadSideFile(err_h, g_stat_file_error);
  LoadSideFile(abn_h, g_stat_file_abnormal);

  printf(
      "\nQELSDK statistics accumulating program started.\n\nStatistics file is %s.\nUpdate files "
      "directory is %s.\nProcessed update files will be %s %s.\nStatistics will be saved each %d "
      "and %d seconds.\n\nPress Ctrl-C to exit.\n",
      g_stat_file, upd_dir, o.move_dir != nullptr ? "moved to" : "deleted",
      o.move_dir != nullptr ? o.move_dir : "", o.short_s, o.long_s);
  fflush(stdout);

  // The handlers are installed only after the initial loads, so until this point SIGINT and
  // SIGTERM act as they did when the program started.
  set_termination_handler(term_handler, nullptr);
  const int watch = watchdir_open(upd_dir);
  struct sigaction sa {};
  sa.sa_handler = alarm_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  the_timeouts.short_s = o.short_s;
  the_timeouts.long_s = o.long_s;

  // The save thread takes no signals: they all reach the main thread's wait.
  sigset_t all, old;
  sigemptyset(&all);
  sigaddset(&all, SIGIO);
  sigaddset(&all, SIGINT);
  sigaddset(&all, SIGTERM);
  sigaddset(&all, SIGALRM);
  // A new thread inherits the signal mask of its creator, so the signals are blocked before
  // pthread_create and released in the main thread afterwards. Blocking them inside save_thread
  // would leave a moment in which it could take one.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_t saver;
  const bool saver_started = pthread_create(&saver, nullptr, save_thread, qel) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!saver_started) fprintf(stderr, "Error: cannot start the save thread\n");

  if (!end_of_accumulating) {
    check_updates(qel, upd_dir, o.move_dir, o.trash_dir);
    while (!o.once) {
      // The result is not used: any signal that ends the wait leads to the end test and, if no end
      // was requested, to a full scan of the directory.
      watchdir_wait(watch);
      if (end_of_accumulating) break;
      check_updates(qel, upd_dir, o.move_dir, o.trash_dir);
    }
  }

  watchdir_close(watch);
  {
    // Storing the stop under the mutex closes the gap between the save thread's predicate test and
    // its sleep. Without the lock, the notification could fall into that gap and the thread would
    // sleep out its period.
    std::lock_guard<std::mutex> lock(g_save_mu);
    the_timeouts.short_s = 0;
    the_timeouts.long_s = 0;
  }
  g_save_cv.notify_all();
  alarm(0);
  if (saver_started) {
    // The join must come before the handles are closed, because the final saves in save_thread
    // still use all three.
    pthread_join(saver, nullptr);
  } else {
    save_thread(qel);  // the final saves still happen
  }
  clear_termination_handler();
  statmerge_set_side_handles(nullptr, nullptr);
  if (err_h) qelsdk_close(err_h);
  if (abn_h) qelsdk_close(abn_h);
  qelsdk_close(qel);
  printf("QELSDK statistics accumulating program finished.\n");
  fflush(stdout);
  free(g_ipscanner_url);
  g_ipscanner_url = nullptr;
  statmerge_close_reference();
  return 0;
}

}  // extern "C"
