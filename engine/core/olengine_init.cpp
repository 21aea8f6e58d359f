// OLEngine::initialize: turns a constructed engine into a working one in
// ordered steps: statistics-file clean-up, option refresh, update-client
// identity, product id, directory check, learned stores, the first rule
// load, the token scanner, derived settings, components, assertions, crash
// check and markers, and the Lua options.
#include <cstdlib>
#include <ctime>

#include "core/olengine.h"
#include "foundation/olutils.h"

namespace Orlinde {

int OLEngine::initialize() {
  log.log(kLogWarning, "OLEngine::initialize engine this: %p\n", static_cast<void*>(this));

  loadUnknownDomainCache();
  // Statistics files older than three days are deleted; uploads happen
  // later, in the background.
  {
    const OLEngineSettings s = settingsCopy();
    const std::string work = workingDirectory();
    for (const char* prefix : {"error", "mstat"}) {
      components_.xmlRpc->uploadAllMstat(work, s.stat_file_upload_url, prefix, true,
                             s.enable_mstat_proxy_bypass);
    }
  }

  {
    const bool upToDate = isRulesUpToDate(confdir);
    addAssertStat(assertName(3), upToDate ? 1 : 0, upToDate ? 0 : 1);
  }
  const time_t now = time(nullptr);
  srandom(static_cast<unsigned>(now));
  lastRuleUpdateTime.store(static_cast<long>(now));

  // Recompute every option (forced, user, automatic, default) and apply the
  // queued values.
  configStore->initConfigWeights(true);
  overrideStore->initial_overrides();
  overrideStore->reloadOptions();
  configStore->validateOptions(overrideStore.get());

  OLEngineSettings s = settingsCopy();
  std::string name = kProductName;
  if (!s.client_product.empty()) name += ";" + s.client_product;
  std::string version = kVersion;
  if (!s.client_product_version.empty()) version += ";" + s.client_product_version;
  components_.xmlRpc->setProductName(name);
  components_.xmlRpc->setProductVersion(version);
  if (s.ruleupdate != 0) updateNethost(components_.mainResolver.get(), s.service_host);
  pushTransferSettings(s);

  productid = getproductid();
  components_.xmlRpc->setProductId(productid);

  int rc = 0;
  if (!validateConfigDir(confdir, rc)) {
    // The engine stays uninitialised, so later calls keep failing clearly.
    log.log(kLogWarning, "OLEngine::initialize returning with rc %d\n", rc);
    return rc;
  }
  deriveStartupSettings();
  components_.baObj->init(confdir);
  initializeLearnedStores(s);
  postSetOptionHelper();
  s = settingsCopy();
  initializeComponents(s);

  // The override file, the main rule file and the pink list into the
  // current rule copy; the other data sets come with the first full reload.
  loadInitialRules();

  initialize_qelsdk();
  // One rule, no database and no plug-ins: words count by their script.
  if (components_.langDetector == nullptr) {
    components_.langDetector.reset(lang_init(1, nullptr, nullptr));
  }
  engineState.store(kReady);

  if (!s.email_alert_address.text.empty()) {
    OLQelsdk* stats = messageStats();
    if (stats != nullptr) {
      stats->feedback2mstat(s.email_alert_address.text);
      if (OLQelsdk* asserts = assertionStats()) asserts->feedback2mstat(s.email_alert_address.text);
      log.log(kLogTraceDetail, "Logging FEEDBACK token\n");
    }
  }
  components_.spfOffsetsObj->parseRecord(s.spf_list);
  if (components_.languageObj != nullptr) components_.languageObj->initialize(confdir);
  // The limits first: loading keeps the table within its maximum.
  components_.greyListObj->initialDelay_s.store(s.greylisting_initial_delay);
  components_.greyListObj->retryWindow_s.store(s.greylisting_fail_lifetime);
  components_.greyListObj->passLifetime_s.store(s.greylisting_pass_lifetime);
  components_.greyListObj->capacity.store(s.greylisting_max_entries);
  if (s.enable_greylisting) {
    components_.greyListObj->loadGreylistMap(confdir + OLUtils::dir_separator() + OLGreyList::kFileName);
  }
  components_.digestBurstObj->threshold.store(s.burst_detect_threshold);
  components_.digestBurstObj->fromThreshold.store(s.burst_from_threshold);
  components_.digestBurstObj->timeout_s.store(s.burst_detect_timeout);
  recordConfigurationAssertions(s);

  // A repeated initialise keeps the markers it already holds.
  if (markerFd == -1) {
    crashCheck();
    if (createInitTempFiles() == 1) {
      log.log(kLogWarning, "init.tmp files were created properly\n");
    } else {
      log.log(kLogWarning, "Problem in generating init.tmp files\n");
    }
  }
  if (s.force_init_retrieverules) retrieveRules(confdir, true);
  if (s.enable_extended_phishing_rules) {
    OLLuaManager* lua = ruleCopies_.copy(ruleCopies_.currentIndex()).luaManager.get();
    if (lua != nullptr) lua->initialize();
    luaOptions.clear();
    overrideStore->setLuaOptions();
    if (lua != nullptr) {
      for (const auto& [key, value] : luaOptions) lua->set_option(key, value);
    }
  }
  log.log(kLogWarning, "OLEngine::initialize returning with rc %d\n", 0);
  return 0;
}

}  // namespace Orlinde
