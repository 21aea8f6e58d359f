// OLEngine's view for message scoring (OLScoringEngine) and the token
// scanner's statistics instances: the message, assertion and merge
// statistics, wired to the message scan events of scoring, and the merge of
// waiting statistics files before an upload.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/olengine.h"
#include "config/olengineoptiontable.h"
#include "foundation/olutils.h"
#include "qelsdk_accum.h"
#include "reputation/oldigestburst.h"
#include "rules/ollanguage.h"
#include "scoring/olmessage.h"
#include "scoring/olmessagescanevents.h"

namespace Orlinde {

namespace {

// Scanner count and local table size (in 1024 records) of the assertion
// statistics; their table size is the library's default.
constexpr int kAssertScanners = 10;
// Also passed to the message and merge instances, so it is not private to the assertion statistics
// despite standing among their constants.
constexpr int kLocalTableSize = 2;
// Saving limits of the assertion statistics' files.
constexpr int kAssertTop = 100;
constexpr int kAssertTop2 = 1000;

}  // namespace

// Wires the scanner to the static handlers of OLMessageScanEvents and makes the result the current
// message statistics. It can be called again to pick up changed options, because the instance it
// replaces moves to retiredStats and stays alive there.
void OLEngine::initialize_qelsdk() {
  int records, scanners, top, top2;
  bool rawOff;
  {
    // The five options are copied under one hold of the lock, so they belong together, and the
    // lock is free again before the library object is built.
    OLThreadSafe::SharedGuard hold(optionLock);
    records = settings.qelsdk_records_count;
    scanners = settings.qelsdk_scanner_count;
    top = settings.qelsdk_max_file_entries;
    top2 = settings.qelsdk_max_file_entries2;
    rawOff = settings.raw_records_off;
  }
  auto stats = std::make_unique<OLQelsdk>(
      records, scanners, kLocalTableSize, nullptr, OLMessageScanEvents::bodyUtf8Chunk,
      OLMessageScanEvents::token, OLMessageScanEvents::header, OLMessageScanEvents::htmlTag,
      OLMessageScanEvents::htmlAttr, OLMessageScanEvents::envfieldChunk, qelsdk_check_tld_callback,
      this, log);
  stats->set_raw_off(rawOff);
  stats->set_saving_top(top, top2);
  stats->set_decode_err_callback(OLMessageScanEvents::decodeError);
  // stats is null once it has been moved into msgStats, so the prepare step below needs this plain
  // pointer.
  OLQelsdk* made = stats.get();
  {
    std::lock_guard<std::mutex> hold(statsMutex);
    if (msgStats != nullptr) retiredStats.push_back(std::move(msgStats));
    msgStats = std::move(stats);
  }
  if (made->handle() == nullptr || made->prepare() != 0) {
    log.log(kLogWarning, "Could not prepare qelsdk..\n");
  }
}

// The mutex is held from the check to the final store. When two threads arrive together, the
// second waits, finds assertStats set and returns without building another.
void OLEngine::initialize_qelsdk_assertmstat() {
  std::lock_guard<std::mutex> hold(statsMutex);
  if (assertStats != nullptr) return;
  auto stats = std::make_unique<OLQelsdk>(
      0, kAssertScanners, kLocalTableSize, nullptr, OLMessageScanEvents::bodyUtf8Chunk,
      OLMessageScanEvents::token, OLMessageScanEvents::header, OLMessageScanEvents::htmlTag,
      OLMessageScanEvents::htmlAttr, OLMessageScanEvents::envfieldChunk, qelsdk_check_tld_callback,
      this, log);
  stats->set_saving_top(kAssertTop, kAssertTop2);
  stats->set_error_naming(true);
  if (stats->handle() == nullptr || stats->prepare() != 0) {
    log.log(kLogWarning, "Could not prepare qelsdk_assertstat..\n");
  }
  assertStats = std::move(stats);
  // Must stay after prepare and after assertStats takes ownership: from this store on, other
  // threads use the instance without the mutex.
  assertStatsView.store(assertStats.get(), std::memory_order_release);
}

// The option lock is released before statsMutex is taken, so the two are not nested here. Raw
// records and the decode error handler, which the message statistics set, are left alone for this
// instance.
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
  if (mergeStatsObj != nullptr) return;
  auto stats = std::make_unique<OLQelsdk>(
      records, scanners, kLocalTableSize, nullptr, OLMessageScanEvents::bodyUtf8Chunk,
      OLMessageScanEvents::token, OLMessageScanEvents::header, OLMessageScanEvents::htmlTag,
      OLMessageScanEvents::htmlAttr, OLMessageScanEvents::envfieldChunk, qelsdk_check_tld_callback,
      this, log);
  stats->set_saving_top(top, top2);
  if (stats->handle() == nullptr || stats->prepare() != 0) {
    log.log(kLogWarning, "Could not prepare qelsdk_merge..\n");
  }
  mergeStatsObj = std::move(stats);
}

// Once the instance exists, callers get it from one atomic load without a lock. The second load is
// needed because the set-up returns nothing, and another thread may have built the instance in the
// meantime.
OLQelsdk* OLEngine::assertionStats() {
  if (OLQelsdk* stats = assertStatsView.load(std::memory_order_acquire)) return stats;
  initialize_qelsdk_assertmstat();
  return assertStatsView.load(std::memory_order_acquire);
}

// The merge is done in a subfolder, so the library sees just what was moved there and not the rest
// of the directory. Any prefix other than "mstat" writes to errormerged.gz.
int OLEngine::mergeStatFiles(const std::string& directory, const std::string& prefix) {
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    if (!settings.merge_stat_files) return 0;
  }
  const std::string sep = OLUtils::dir_separator();
  const std::string merged =
      directory + sep + (prefix == "mstat" ? "mstatmerged.gz" : "errormerged.gz");
  const std::string folder = directory + sep + prefix;
  // Opening the folder serves only as a test that it exists. One left by an earlier call is reused
  // together with the files still in it.
  if (DIR* d = opendir(folder.c_str())) {
    closedir(d);
  } else {
    log.log(kLogDebug, "OLEngine::mergeStatFiles: Folder %s doesn't exist\n", folder.c_str());
    if (mkdir(folder.c_str(), 0777) != 0) {
      log.log(kLogDebug, "OLEngine::mergeStatFiles: Error in creating tmp folder %s\n",
              folder.c_str());
      return -1;
    }
  }
  std::vector<std::string> paths;
  OLUtils::addFilesToVector(prefix, paths, directory);
  for (const std::string& path : paths) {
    // The merged file of an earlier run matches the prefix as well and must stay where it is,
    // since it is the output of this merge and not an input.
    if (path == folder || path == merged) {
      log.log(kLogDebug, "OLEngine::mergeStatFiles: tmp folder %s and merged file %s is ignored\n",
              folder.c_str(), merged.c_str());
      continue;
    }
    const std::string to = folder + sep + path.substr(path.rfind('/') + 1);
    // The result decides only whether a line is logged; the loop goes on to the next file either
    // way.
    if (OLUtils::frename(path, to)) {
      log.log(kLogDebug, "OLEngine::mergeStatFiles: New path is %s \n", to.c_str());
    }
  }
  // Has to run before the block below, because it locks statsMutex itself and a std::mutex cannot
  // be locked twice by one thread.
  initialize_qelsdk_merge();
  log.log(kLogDebug, "OLEngine::mergeStatFiles: Merging stat files\n");
  int rc = -1;
  {
    // Held for the whole accumulation, so merges run one at a time and a statistics set-up started
    // meanwhile waits for it.
    std::lock_guard<std::mutex> hold(statsMutex);
    if (mergeStatsObj != nullptr && mergeStatsObj->handle() != nullptr) {
      rc = qelsdk_accumulate_updates(mergeStatsObj->handle(), folder.c_str(), merged.c_str());
    }
  }
  log.log(kLogDebug, "OLEngine::mergeStatFiles: Finished merging stat files with return code %d\n",
          rc);
  // Succeeds only on an empty folder, so inputs that are still there are not lost.
  rmdir(folder.c_str());
  return rc;
}

// ---- the scoring view ----

OLLog& OLEngine::scoringLog() { return engineLog(); }
int OLEngine::scoringState() const { return state(); }
int OLEngine::messageBegun() { return messageCreated(); }
void OLEngine::messageEnded() { messageDestroyed(); }
// This can do more than borrow: it initializes an engine that is not ready yet. The snapshot
// passed in is released first, so after a non-zero return it holds no rule copy.
int OLEngine::borrowRuleCopy(OLRuleCopies::Snapshot& out) { return getRegexPinkRules(out); }
// A reading of the moment: a reload may switch copies right afterwards. A pass that already holds
// a snapshot should go by that snapshot's own index.
int OLEngine::currentRuleCopyIndex() { return ruleCopies().currentIndex(); }
OLThreadSafe& OLEngine::passOptionLock() { return optionsLock(); }
// Hands out a reference to the settings, while optionsCopy below returns a separate value that
// later option changes do not touch.
const OLEngineSettings& OLEngine::passOptions() const { return passSettings(); }
OLEngineSettings OLEngine::optionsCopy() { return settingsCopy(); }
// The option string is split again on each call, so a caller that tests many charsets should keep
// the returned list.
std::vector<std::string> OLEngine::skipCharsetList() const {
  return OLEngineOptionTable::splitList(passSettings().skip_charset_list);
}
int OLEngine::convertIntOption(int32_t& out, const std::string& name, const std::string& value,
                               int32_t fallback, int32_t min, int32_t max) {
  return convIntOption(out, name, value, fallback, min, max);
}
const std::vector<std::string>& OLEngine::homeLanguageCodes() const { return homeLanguageList(); }
int OLEngine::contentActionOf(int kind) const { return contentAction(kind); }
// The arguments change places: the view takes the digest first, ol_burst_detect the sender. Both
// are strings, so the compiler would not notice a mix-up.
std::string OLEngine::digestBurstAnswer(const std::string& digest, const std::string& sender) {
  return digestBurst().ol_burst_detect(sender, digest);
}
void OLEngine::getLanguageOfMessage(const std::string& text, std::vector<std::string>& languages) {
  // The first characters carry the language; the profile's cost stays
  // bounded whatever the message's length.
  constexpr size_t kLanguageSample = 6500;
  OLLanguage* detector = language();
  // Without a detector the caller's list is left exactly as it was passed in.
  if (detector == nullptr) return;
  // The limit counts bytes, not letters: a text of 10000 bytes is cut to 6500, while one of 200 is
  // passed whole.
  detector->classify(text.substr(0, kLanguageSample), languages);
  if (!languages.empty()) log.log(kLogDebug, "lang is: %s\n", languages.front().c_str());
}
OLIgnoredIp& OLEngine::ignoredIpsOf(int copy) { return ignoredIp(copy); }
OLBlockApprove& OLEngine::blockApproveList() { return blockApprove(); }
OLQelsdk* OLEngine::messageStatistics() { return messageStats(); }
void OLEngine::recordAssertion(const std::string& name, int trueCount, int falseCount) {
  addAssertStat(name, trueCount, falseCount);
}
std::string OLEngine::assertionName(int index) const { return assertName(index); }
void OLEngine::recordApiCall(const std::string& operation, int result, int count) {
  addAPIStat(operation, result, count);
}
void OLEngine::recordRulePerformance(const std::map<int, long long>& ruleTimes) {
  updateRulePerformance(ruleTimes);
}
bool OLEngine::ruleBayesReady() { return isBayesianRuleReady(); }
bool OLEngine::wordBayesReady() { return isBayesianWordReady(); }
bool OLEngine::wordBayesProbability(const std::set<std::string>& words,
                                    const std::set<std::string>& excluded, double& probability,
                                    bool global) {
  return computeBayesianWordProbability(words, excluded, probability, global);
}
bool OLEngine::comboBayesProbability(const std::set<std::string>& words,
                                     const std::set<std::string>& excluded, double& probability,
                                     const OLRuleVector& rules, std::map<int, int>& ruleHits) {
  return computeBayesianComboMethod4(words, excluded, probability, rules, ruleHits);
}
int OLEngine::messageScoreOffset(const std::string& hash, const std::string& hash2) {
  return getMessageScoreOffset(hash, hash2);
}
int OLEngine::addressScoreOffset(const std::string& address) {
  return getAddressScoreOffset(address);
}
// The adjusted pointer is passed through without a check here, and the int returned is separate
// from the score written through it.
int OLEngine::trackingAdjustedScore(const char* address, int score, int* adjusted) {
  return getTrackingAdjustedScore(address, score, adjusted);
}
// addMessage takes a pointer; coming from a reference, it is not null on this path.
int OLEngine::trainMessage(OLMessage& message, bool spam) { return addMessage(&message, spam); }

}  // namespace Orlinde
