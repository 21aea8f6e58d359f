// OLEngine construction, shutdown and the small shared queries.
#include "core/olengine.h"

#include <sys/time.h>

#include <cstdlib>

#include "config/oloptiontable.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// `dir` with trailing separators removed; "" becomes "."; a path made only
// of separators keeps its first character.
std::string normaliseConfDir(const std::string& dir) {
  if (dir.empty()) return ".";
  const std::string sep = OLUtils::dir_separator();
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == sep[0]) --end;
  return dir.substr(0, end);
}

}  // namespace

OLEngine::OLEngine(const std::string& dir) : confdir(normaliseConfDir(dir)) {
  settings = OLEngineOptionTable::initialSettings();
  settings.offsetdir = confdir;
  baObj = std::make_unique<OLBlockApprove>();
  xmlRpc = std::make_unique<OLXmlRpc>(log);
  xmlRpc->setProductName(kProductName);
  xmlRpc->setProductVersion(kVersion);
  configStore = std::make_unique<OLOptions>(this, log);
  overrideStore = std::make_unique<OLOverride>(this, log);
  createAssertNames();
  readConfigFile(confdir);
}

OLEngine::~OLEngine() {
  log.log(5, "OLEngine::~OLEngine this: %p\n", static_cast<void*>(this));
  cleanup();
}

int OLEngine::cleanup() {
  // No background thread of this engine exists yet; the markers go first,
  // then the final statistics files, the state word and the stores.
  deleteInitTempFiles();
  bool purge, statFile, statusUpload;
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    purge = settings.qelsdk_stat_purge;
    statFile = settings.enable_stat_file;
    statusUpload = settings.enable_status_upload;
  }
  const std::string work = workingDirectory();
  if (assertStats != nullptr) {
    if (statusUpload) assertStats->write_mstat(work, purge ? 1 : 0);
    assertStats->deinit();
    assertStats.reset();
  }
  if (msgStats != nullptr) {
    if (statFile) msgStats->write_mstat(work, purge ? 1 : 0);
    msgStats->deinit();
    msgStats.reset();
  }
  retiredStats.clear();
  if (mergeStatsObj != nullptr) {
    mergeStatsObj->deinit();
    mergeStatsObj.reset();
  }
  engineState.store(0);
  log.log(8, "Deleting baObj\n");
  baObj.reset();
  log.log(8, "Deleting options\n");
  configStore.reset();
  xmlRpc.reset();
  overrideStore.reset();
  log.log(8, "Finished OLEngine Cleanup\n");
  return 0;
}

std::string OLEngine::workingDirectory() {
  OLThreadSafe::SharedGuard hold(optionLock);
  return settings.tmpdir.empty() ? confdir : settings.tmpdir;
}

int OLEngine::messageCreated() {
  std::lock_guard<std::mutex> hold(messageMutex);
  ++inFlight;
  if (messageCounter >= kMessageCounterLimit) {
    messageCounter = 0;
    struct timeval now;
    gettimeofday(&now, nullptr);
    counterSinceSec = now.tv_sec;
    counterSinceUsec = now.tv_usec;
  }
  ++messageCounter;
  return inFlight;
}

void OLEngine::messageDestroyed() {
  std::lock_guard<std::mutex> hold(messageMutex);
  if (inFlight > 0) --inFlight;
}

int OLEngine::messagesInFlight() {
  std::lock_guard<std::mutex> hold(messageMutex);
  return inFlight;
}

void OLEngine::messageCount(uint64_t& count, long& sinceSec, long& sinceUsec) {
  std::lock_guard<std::mutex> hold(messageMutex);
  count = messageCounter;
  sinceSec = counterSinceSec;
  sinceUsec = counterSinceUsec;
}

std::unique_ptr<OLDataWriter> OLEngine::newDataWriter() {
  // The data-file container writer belongs to the update layer; without it
  // the merged override file is not written.
  return nullptr;
}

int OLEngine::setNetworkCallback(void (*callback)(void*), void* user) {
  if (callback == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(callbackMutex);
  networkCallback = callback;
  networkUser = user;
  xmlRpc->setNetworkCallback(callback, user);
  return 0;
}

}  // namespace Orlinde
