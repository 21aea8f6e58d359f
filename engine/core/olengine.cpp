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
  // The members embedded in the engine (locks, log, both copies' embedded
  // stores) exist already; the components follow in dependency order.
  settings = OLEngineOptionTable::initialSettings();
  settings.offsetdir = confdir;
  components_.mainResolver = std::make_unique<OLDnsResolver>(log, this);
  components_.testResolverObj = std::make_unique<OLDnsResolver>(log, this);
  components_.languageObj = std::make_unique<OLLanguage>(&log);
  components_.baObj = std::make_unique<OLBlockApprove>();
  components_.rblObj = std::make_unique<OLRbl>(log);
  components_.lblObj = std::make_unique<OLRbl>(log);
  components_.dnsblObj = std::make_unique<OLRbl>(log);
  components_.spoofedObj = std::make_unique<OLSpoofedSender>(log);
  components_.spfOffsetsObj = std::make_unique<OLSpfOffsets>(log);
  components_.serverWordHistoryObj = std::make_unique<OLWordHistory>(&log);
  components_.xmlRpc = std::make_unique<OLXmlRpc>(log);
  components_.xmlRpc->setProductName(kProductName);
  components_.xmlRpc->setProductVersion(kVersion);
  components_.reportSenderObj = std::make_unique<OLReportSender>(components_.xmlRpc.get());
  components_.greyListObj = std::make_unique<OLGreyList>(log);
  components_.greyListObj->setDirectory(confdir);
  components_.autoIgnoreObj = std::make_unique<OLAutoIgnore>(log);
  components_.digestBurstObj = std::make_unique<OLDigestBurst>(log);
  components_.luaTestObj = std::make_unique<OLLuaTest>(log);
  configStore = std::make_unique<OLOptions>(this, log);
  overrideStore = std::make_unique<OLOverride>(this, log);
  // Every component the option setter touches exists from here on.
  createAssertNames();
  readConfigFile(confdir);
  ruleCopies_.createStores();
  threads_.createSignals();
  ruleCopies_.createPhrases();
  components_.dkimObj = std::make_unique<OLDkim>(log);
  ruleCopies_.copy(0).luaManager = std::make_unique<OLLuaManager>(log, this);
}

OLEngine::~OLEngine() {
  log.log(kLogWarning, "OLEngine::~OLEngine this: %p\n", static_cast<void*>(this));
  cleanup();
}

int OLEngine::cleanup() {
  // The background threads go first, so that nothing they use is deleted
  // under them: stop flag, wake every loop, join, then the signal pairs.
  threads_.stopAndJoin();

  // An engine that never initialised has counted nothing: it writes no
  // statistics files into its directory.
  const bool initialised = engineState.load() != kNotReady;
  deleteInitTempFiles();
  bool purge, statFile, statusUpload, autoIgnoreOn;
  int32_t trackRules;
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    purge = settings.qelsdk_stat_purge;
    statFile = settings.enable_stat_file;
    statusUpload = settings.enable_status_upload;
    autoIgnoreOn = settings.enable_autoignore;
    trackRules = settings.track_rule_performance;
  }
  const std::string work = workingDirectory();
  if (assertStats != nullptr) {
    if (statusUpload && initialised) assertStats->write_mstat(work, purge ? 1 : 0);
    assertStatsView.store(nullptr, std::memory_order_release);
    assertStats->deinit();
    assertStats.reset();
  }
  if (msgStats != nullptr) {
    components_.mainResolver->addmstat();
    if (statFile && initialised) msgStats->write_mstat(work, purge ? 1 : 0);
    msgStats->deinit();
    msgStats.reset();
  }
  retiredStats.clear();
  if (mergeStatsObj != nullptr) {
    mergeStatsObj->deinit();
    mergeStatsObj.reset();
  }
  if (components_.ruleHistoryObj != nullptr) components_.ruleHistoryObj->save();
  if (components_.wordHistoryObj != nullptr) components_.wordHistoryObj->save();
  engineState.store(kNotReady);
  log.log(kLogDebug, "Deleting baObj\n");
  components_.baObj.reset();
  log.log(kLogDebug, "Deleting options\n");
  configStore.reset();
  if (trackRules != 0 || log.verbosity.load() > kLogDebug) {
    long long total = 0;
    for (const auto& [id, usec] : rulePerformance()) {
      log.log(kLogDebug + 2, "time Rule:%d:\t%d\n", id, static_cast<int>(usec));
      total += usec;
    }
    log.log(kLogDebug + 2, "Total time for all rules (microsecs): %d\n", static_cast<int>(total));
  }
  dumpUnknownDomainCache();
  deleteComponents();
  overrideStore.reset();
  components_.luaTestObj.reset();
  if (autoIgnoreOn && components_.autoIgnoreObj->saveIpMap(confdir) != OLAutoIgnore::kSaved) {
    log.log(kLogDebug, "Warning: AutoIgnore IP map persist Failed\n");
  }
  components_.autoIgnoreObj.reset();
  for (int c = 0; c < kRuleCopies; ++c) ruleCopies_.copy(c).luaManager.reset();
  components_.dkimObj.reset();
  log.log(kLogDebug, "Finished OLEngine Cleanup\n");
  return 0;
}

std::string OLEngine::workingDirectory() {
  OLThreadSafe::SharedGuard hold(optionLock);
  return settings.tmpdir.empty() ? confdir : settings.tmpdir;
}

int OLEngine::messageCreated() { return messages_.created(); }

void OLEngine::messageDestroyed() { messages_.destroyed(); }

int OLEngine::messagesInFlight() { return messages_.inFlightCount(); }

void OLEngine::messageCount(uint64_t& count, long& sinceSec, long& sinceUsec) {
  messages_.count(count, sinceSec, sinceUsec);
}

std::unique_ptr<OLDataWriter> OLEngine::newDataWriter() {
  // The data-file container writer belongs to the update layer; without it
  // the merged override file is not written.
  return nullptr;
}

int OLEngine::setNetworkCallback(void (*callback)(void*), void* user) {
  if (callback == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  hostCallbacks_.setNetwork(callback, user);
  components_.xmlRpc->setNetworkCallback(callback, user);
  components_.rblObj->setNetworkCallback(callback, user);
  components_.lblObj->setNetworkCallback(callback, user);
  components_.dnsblObj->setNetworkCallback(callback, user);
  return 0;
}

}  // namespace Orlinde
