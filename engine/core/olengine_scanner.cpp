// OLEngine token-scanner set-up: the message, assertion and merge
// statistics instances, the scanner callbacks and the merge of waiting
// statistics files before an upload.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/olengine.h"
#include "foundation/olutils.h"
#include "qelsdk_accum.h"
#include "scoring/olmessage.h"

namespace Orlinde {

namespace {

// Scanner count and local table size (in 1024 records) of the assertion
// statistics; their table size is the library's default.
constexpr int kAssertScanners = 10;
// The message and merge instances below use this size too, so a change here reaches all three, not
// just the assertion statistics; 2 stands for 2 x 1024 = 2048 records.
constexpr int kLocalTableSize = 2;
// Saving limits of the assertion statistics' files.
constexpr int kAssertTop = 100;
constexpr int kAssertTop2 = 1000;

// The cast is unchecked: the user context must be the OLMessage pointer itself. Each callback
// below tests it for null before calling through it.
OLMessage* messageOf(void* ucontext) { return static_cast<OLMessage*>(ucontext); }

}  // namespace

// Each call builds a new instance from the current options and installs it in place of the old
// one, unlike the assertion and merge set-ups, which return early once their instance exists.
void OLEngine::initialize_qelsdk() {
  int records, scanners, top, top2;
  bool rawOff;
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    records = settings.qelsdk_records_count;
    scanners = settings.qelsdk_scanner_count;
    top = settings.qelsdk_max_file_entries;
    top2 = settings.qelsdk_max_file_entries2;
    rawOff = settings.raw_records_off;
  }
  auto stats = std::make_unique<OLQelsdk>(
      records, scanners, kLocalTableSize, nullptr, qelsdk_body_utf8_chunk_callback,
      qelsdk_token_callback_ext, qelsdk_header_callback, qelsdk_html_tag_callback,
      qelsdk_html_attr_callback, qelsdk_envfield_chunk_callback, qelsdk_check_tld_callback, this, log);
  stats->set_raw_off(rawOff);
  stats->set_saving_top(top, top2);
  stats->set_decode_err_callback(qelsdk_decode_err_callback);
  OLQelsdk* made = stats.get();
  {
    std::lock_guard<std::mutex> hold(statsMutex);
    // A replaced instance is parked instead of destroyed, so a raw pointer fetched from it earlier
    // does not dangle.
    if (msgStats != nullptr) retiredStats.push_back(std::move(msgStats));
    msgStats = std::move(stats);
  }
  // The handle is tested first so that prepare is not called on an instance without one. A failure
  // is only logged; the instance stays installed.
  if (made->handle() == nullptr || made->prepare() != 0) {
    log.log(5, "Could not prepare qelsdk..\n");
  }
}

void OLEngine::initialize_qelsdk_assertmstat() {
  std::lock_guard<std::mutex> hold(statsMutex);
  if (assertStats != nullptr) return;
  auto stats = std::make_unique<OLQelsdk>(
      0, kAssertScanners, kLocalTableSize, nullptr, qelsdk_body_utf8_chunk_callback,
      qelsdk_token_callback_ext, qelsdk_header_callback, qelsdk_html_tag_callback,
      qelsdk_html_attr_callback, qelsdk_envfield_chunk_callback, qelsdk_check_tld_callback, this, log);
  stats->set_saving_top(kAssertTop, kAssertTop2);
  stats->set_error_naming(true);
  if (stats->handle() == nullptr || stats->prepare() != 0) {
    log.log(5, "Could not prepare qelsdk_assertstat..\n");
  }
  assertStats = std::move(stats);
  // Stored last, after prepare has run: the release store pairs with the acquire load in
  // assertionStats, so a thread that sees the pointer without taking the mutex also sees the
  // finished instance. It is published even when prepare failed, so later calls do not try again.
  assertStatsView.store(assertStats.get(), std::memory_order_release);
}

void OLEngine::initialize_qelsdk_merge() {
  int records, scanners, top, top2;
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    records = settings.qelsdk_records_count;
    scanners = settings.qelsdk_scanner_count;
    top = settings.qelsdk_max_file_entries;
    top2 = settings.qelsdk_max_file_entries2;
  }
  std::lock_guard<std::mutex> hold(statsMutex);
  // The first instance is kept for good, so option changes made after it was built do not reach
  // it.
  if (mergeStatsObj != nullptr) return;
  auto stats = std::make_unique<OLQelsdk>(
      records, scanners, kLocalTableSize, nullptr, qelsdk_body_utf8_chunk_callback,
      qelsdk_token_callback_ext, qelsdk_header_callback, qelsdk_html_tag_callback,
      qelsdk_html_attr_callback, qelsdk_envfield_chunk_callback, qelsdk_check_tld_callback, this, log);
  stats->set_saving_top(top, top2);
  if (stats->handle() == nullptr || stats->prepare() != 0) {
    log.log(5, "Could not prepare qelsdk_merge..\n");
  }
  mergeStatsObj = std::move(stats);
}

OLQelsdk* OLEngine::assertionStats() {
  if (OLQelsdk* stats = assertStatsView.load(std::memory_order_acquire)) return stats;
  initialize_qelsdk_assertmstat();
  return assertStatsView.load(std::memory_order_acquire);
}

// Moves the waiting files into a subfolder named after the prefix and lets the library accumulate
// that folder into one merged file beside it. Returns 0 without touching anything when merging is
// switched off, -1 when the folder cannot be made or the merge instance has no handle, and
// otherwise the library's own code.
int OLEngine::mergeStatFiles(const std::string& directory, const std::string& prefix) {
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    if (!settings.merge_stat_files) return 0;
  }
  const std::string sep = OLUtils::dir_separator();
  const std::string merged =
      directory + sep + (prefix == "mstat" ? "mstatmerged.gz" : "errormerged.gz");
  const std::string folder = directory + sep + prefix;
  if (DIR* d = opendir(folder.c_str())) {
    closedir(d);
  } else {
    log.log(8, "OLEngine::mergeStatFiles: Folder %s doesn't exist\n", folder.c_str());
    if (mkdir(folder.c_str(), 0777) != 0) {
      log.log(8, "OLEngine::mergeStatFiles: Error in creating tmp folder %s\n", folder.c_str());
      return -1;
    }
  }
  std::vector<std::string> paths;
  OLUtils::addFilesToVector(prefix, paths, directory);
  for (const std::string& path : paths) {
    // Both names begin with the prefix: for "mstat" they are the folder mstat and the file
    // mstatmerged.gz. Skipping them keeps the folder from being moved into itself and an earlier
    // merged file from being moved in among the inputs.
    if (path == folder || path == merged) {
      log.log(8, "OLEngine::mergeStatFiles: tmp folder %s and merged file %s is ignored\n",
              folder.c_str(), merged.c_str());
      continue;
    }
    // Keeps only the file name: in "stats/mstat1.gz" the last slash is at 5, so the copy starts at
    // 6 and gives "mstat1.gz". Without a slash, npos + 1 wraps to 0 and the whole path is kept.
    const std::string to = folder + sep + path.substr(path.rfind('/') + 1);
    if (OLUtils::frename(path, to)) {
      log.log(8, "OLEngine::mergeStatFiles: New path is %s \n", to.c_str());
    }
  }
  initialize_qelsdk_merge();
  log.log(8, "OLEngine::mergeStatFiles: Merging stat files\n");
  int rc = -1;
  {
    std::lock_guard<std::mutex> hold(statsMutex);
    if (mergeStatsObj != nullptr && mergeStatsObj->handle() != nullptr) {
      rc = qelsdk_accumulate_updates(mergeStatsObj->handle(), folder.c_str(), merged.c_str());
    }
  }
  log.log(8, "OLEngine::mergeStatFiles: Finished merging stat files with return code %d\n", rc);
  // This removes the folder only if it is empty, and the result is ignored. Files left inside keep
  // it in place, and the next call opens the same folder and offers them to the merge again.
  rmdir(folder.c_str());
  return rc;
}

// Like the other scanner callbacks here, it turns a C-style library call into a method call on the
// message carried in ucontext. Without a message the event is dropped, and the return value is 0
// either way, so nothing the message does is reported back through it.
int OLEngine::qelsdk_envfield_chunk_callback(QELSDK_SCANNER scanner, void* ucontext, int field,
                                             const char* text, int len) {
  if (ucontext != nullptr) {
    messageOf(ucontext)->process_qelsdk_envfield_chunk(scanner, ucontext, field, text, len);
  }
  return 0;
}

int OLEngine::qelsdk_header_callback(QELSDK_SCANNER scanner, void* ucontext, int field,
                                     const char* text, int len) {
  if (ucontext != nullptr) {
    messageOf(ucontext)->process_qelsdk_headers(scanner, ucontext, field, text, len);
  }
  return 0;
}

// Only the error code reaches the message; the charset name and encoding are dropped here.
int OLEngine::qelsdk_decode_err_callback(QELSDK_SCANNER /*scanner*/, void* ucontext,
                                         const char* /*charset*/, unsigned /*encoding*/,
                                         int code) {
  if (ucontext != nullptr) messageOf(ucontext)->process_qelsdk_decode_error(code);
  return 0;
}

int OLEngine::qelsdk_body_utf8_chunk_callback(QELSDK_SCANNER scanner, void* ucontext,
                                              const char* text, int len, int contentType,
                                              const char* mime, const char* charset,
                                              const char* attachName, const char* disposeName,
                                              int disposeInline, QELSDK_MSG_TRUST_CLASS* trust) {
  if (ucontext != nullptr) {
    messageOf(ucontext)->process_qelsdk_body_utf8_chunk(scanner, ucontext, text, len, contentType,
                                                        mime, charset, attachName, disposeName,
                                                        disposeInline, trust);
  }
  return 0;
}

int OLEngine::qelsdk_html_tag_callback(QELSDK_SCANNER scanner, void* ucontext, int tag,
                                       const char* text, int len, int closing) {
  if (ucontext != nullptr) {
    messageOf(ucontext)->process_qelsdk_html_tag_tokens(scanner, ucontext, tag, text, len,
                                                        closing);
  }
  return 0;
}

int OLEngine::qelsdk_html_attr_callback(QELSDK_SCANNER scanner, void* ucontext, int attr,
                                        const char* name, int nameLen, const char* value,
                                        int valueLen, int tag) {
  if (ucontext != nullptr) {
    messageOf(ucontext)->process_qelsdk_html_attr(scanner, ucontext, attr, name, nameLen, value,
                                                  valueLen, tag);
  }
  return 0;
}

// Both the token and its original form travel with their own lengths, and info and trust are
// handed on as the same pointers, so the message works on the scanner's structures and not on
// copies.
int OLEngine::qelsdk_token_callback_ext(QELSDK_SCANNER scanner, qel_obf_scanner* extra,
                                        void* ucontext, int type, const char* token, int len,
                                        const char* orig, int origLen, QELSDK_EXTRA_INFO* info,
                                        QELSDK_MSG_TRUST_CLASS* trust) {
  if (ucontext != nullptr) {
    messageOf(ucontext)->process_qelsdk_tokens(scanner, extra, ucontext, type, token, len, orig,
                                               origLen, info, trust);
  }
  return 0;
}

}  // namespace Orlinde
