// OLEngine option setter, option queries, the pending-option queue and the
// value converters.
//
// Every option goes through one setter. It converts and checks the value by
// the option's row of OLEngineOptionTable and, before initialise, applies
// it at once; afterwards it queues the value in pendingOptions, which
// reloadOptions applies in name order, so that options never change in the
// middle of a scoring pass (a pass holds optionLock shared).
#include <climits>
#include <cstring>

#include "config/oloptiontable.h"
#include "core/olengine.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

constexpr const char* kReloadEngineStat = "ENGRELOADENGINEUPDATE";

std::string lowered(std::string s) {
  OLUtils::lowerstring(s);
  return s;
}

}  // namespace

int OLEngine::setOption(const char* nameText, const char* valueText, bool external) {
  if (nameText == nullptr || valueText == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  std::string name = nameText;
  std::string value = valueText;
  // The engine-handle loader reports a library reload through this exact
  // name; it is a statistic, not an option.
  if (name == kReloadEngineStat) {
    addAPIStat(name, OLEngineOptionTable::leadingInt(value), 1);
    return 0;
  }
  name = lowered(name);
  const bool isAuto = value == "auto";
  bool apply = false;
  if (external) {
    log.log(kLogWarning, "External setOption %s => %s\n", name.c_str(),
            OLOptionTable::isSecret(name) ? OLOptionTable::kMaskedText : value.c_str());
    if (isAuto) {
      // "auto" drops the host's value and applies the store's effective
      // one; a name the store does not list keeps the text "auto".
      overrideStore->unsetOptUser(name);
      std::string real;
      if (overrideStore->getOption(name + "_realvalue", real) == 0) value = real;
    }
    apply = engineState.load() == kNotReady;
  }
  int rc = setOptionHelper(name, value, apply);
  if (rc == 0 && external && !isAuto) rc = overrideStore->setOptUser(name, value);
  return rc;
}

int OLEngine::setOptionHelper(const std::string& name, const std::string& value, bool apply) {
  const bool secret = OLOptionTable::isSecret(name);
  const char* shown = secret ? OLOptionTable::kMaskedText : value.c_str();
  // The configuration-weight preset acts at once in both modes and is never
  // queued; the weights have their own lock.
  if (name == "auto_config") {
    log.log(kLogWarning, "setOption :%s: => :%s:\n", name.c_str(), shown);
    return configStore->setAutoConfig(value);
  }
  // The log re-targets at once in both modes (it serialises its own
  // changes).
  if (name == "dbg_logfile") log.setFilename(confdir, value);
  log.log(kLogDebug, "setOption :%s: => :%s:\n", name.c_str(), shown);
  if (name.empty()) return ORLINDE_RC_INVALID_OPTION_KEY;
  const std::string key = lowered(name);

  OLThreadSafe::ExclusiveGuard hold(optionLock);
  int rc = ORLINDE_RC_INVALID_OPTION_KEY;
  if (const OLEngineOptionRow* row = OLEngineOptionTable::find(key)) {
    rc = OLEngineOptionTable::store(*row, settings, value, apply, log.verbosity.load(), log);
    if (apply) {
      applyEffect(*row, value);
    } else if (row->effect == OLOptionEffect::kIgnoredStatTokens) {
      // Acts while only validated too.
      std::lock_guard<std::mutex> stats(statsMutex);
      if (msgStats != nullptr) msgStats->set_raw_off(settings.raw_records_off);
    }
  }
  if (apply) {
    applyLogLevel();
  } else {
    // Queued whatever the result: the value is converted again when
    // applied, and a later value for the name replaces this one.
    pendingOptions[key] = value;
  }
  return rc;
}

void OLEngine::applyEffect(const OLEngineOptionRow& row, const std::string& value) {
  switch (row.effect) {
    case OLOptionEffect::kLogTarget:
      log.setFilename(confdir, settings.dbg_logfile);
      break;
    case OLOptionEffect::kConfDir:
      // An empty text would leave the engine without a directory.
      if (!value.empty()) confdir = value;
      break;
    case OLOptionEffect::kProductId:
      // An equal value changes nothing.
      if (value != productid) {
        productid = value;
        if (components_.xmlRpc != nullptr) components_.xmlRpc->setProductId(value);
      }
      break;
    case OLOptionEffect::kStatFileEntries: {
      std::lock_guard<std::mutex> stats(statsMutex);
      if (msgStats != nullptr)
        msgStats->set_saving_top(settings.qelsdk_max_file_entries,
                                 settings.qelsdk_max_file_entries2);
      break;
    }
    case OLOptionEffect::kIgnoredStatTokens: {
      std::lock_guard<std::mutex> stats(statsMutex);
      if (msgStats != nullptr) msgStats->set_raw_off(settings.raw_records_off);
      break;
    }
    case OLOptionEffect::kUpdateClient:
    case OLOptionEffect::kProxyHost:
      pushTransferSettings(settings);
      break;
    case OLOptionEffect::kNethost:
      updateNethost(components_.mainResolver.get(), settings.service_host);
      break;
    case OLOptionEffect::kGreylist:
      components_.greyListObj->initialDelay_s.store(settings.greylisting_initial_delay);
      components_.greyListObj->retryWindow_s.store(settings.greylisting_fail_lifetime);
      components_.greyListObj->passLifetime_s.store(settings.greylisting_pass_lifetime);
      components_.greyListObj->capacity.store(settings.greylisting_max_entries);
      break;
    case OLOptionEffect::kAutoIgnore:
      if (components_.autoIgnoreObj == nullptr) break;
      if (std::strcmp(row.name, "autoignore_max_entries") == 0) {
        components_.autoIgnoreObj->setMaxEntries(settings.autoignore_max_entries);
      } else if (std::strcmp(row.name, "autoignore_min_required") == 0) {
        components_.autoIgnoreObj->setMinRequired(settings.autoignore_min_required);
      } else {
        components_.autoIgnoreObj->setAutoignoreTTL(settings.autoignore_ttl);
      }
      break;
    case OLOptionEffect::kBurstDetect:
      components_.digestBurstObj->threshold.store(settings.burst_detect_threshold);
      components_.digestBurstObj->fromThreshold.store(settings.burst_from_threshold);
      components_.digestBurstObj->timeout_s.store(settings.burst_detect_timeout);
      break;
    case OLOptionEffect::kSpoofedSenders:
      components_.spoofedObj->initFromString(settings.spoofed_sender_list);
      break;
    case OLOptionEffect::kSpfList:
      if (engineState.load() != kNotReady) components_.spfOffsetsObj->parseRecord(settings.spf_list);
      break;
    case OLOptionEffect::kBlockedCountryList:
      // Lock order: the option lock (held) before the setting's own lock.
      if (components_.ipRangesObj != nullptr) {
        components_.ipRangesObj->parseCountrySetting(settings.blocked_country_list);
      }
      break;
    case OLOptionEffect::kEnablePsdk:
      if (settings.enable_psdk && components_.psdkObj == nullptr) {
        components_.psdkObj = std::make_unique<OLPsdk>(settings.qelsdk_scanner_count, 0, confdir, log);
      }
      break;
    default:
      // Derived values are kept in `settings` by the table. The update
      // client's transfer settings, the block lists and the resolver read
      // their options from `settings` when their layers are attached.
      break;
  }
}

void OLEngine::applyLogLevel() {
  int32_t level = settings.dbg_verbose_level;
  if (settings.verbose && level < kLogWarning) level = kLogWarning;
  log.verbosity.store(level);
}

int OLEngine::reloadOptions() {
  log.log(kLogWarning, "Reliability : Inside OLEngine::reloadOptions\n");
  std::lock_guard<std::mutex> pass(optionReloadMutex);
  std::map<std::string, std::string> pending;
  {
    OLThreadSafe::ExclusiveGuard hold(optionLock);
    pending.swap(pendingOptions);
  }
  // Each entry under the lock on its own; entries queued meanwhile by other
  // threads wait for the next reload.
  for (const auto& [name, value] : pending) setOptionHelper(name, value, true);
  // The debug configuration file: its entries are recorded as user values
  // and, once initialised, queued for the next reload.
  configStore->init(confdir, overrideStore.get(), true);
  postSetOptionHelper();
  if (OLLuaManager* lua = ruleCopies_.copy(ruleCopies_.currentIndex()).luaManager.get()) {
    lua->reload_options();
  }
  return 0;
}

int OLEngine::postSetOptionHelper() {
  OLThreadSafe::ExclusiveGuard hold(optionLock);
  if (components_.scoreOffsetsObj != nullptr) {
    components_.scoreOffsetsObj->setMaxMessageOffsets(settings.max_score_offsets);
    components_.scoreOffsetsObj->useMmap.store(settings.enable_mmap);
    components_.scoreOffsetsObj->globalCache.store(settings.enable_spamcompiler_cache);
  }
  if (components_.ruleHistoryObj != nullptr) components_.ruleHistoryObj->setMaxChangeBuffer(settings.training_write_buffer);
  if (components_.wordHistoryObj != nullptr) {
    components_.wordHistoryObj->maxEntries.store(settings.max_word_entries);
    components_.wordHistoryObj->setMaxChangeBuffer(settings.training_write_buffer);
    if (settings.enable_rules && settings.extended_rules2) {
      components_.serverWordHistoryObj->globalMode.store(true);
      components_.serverWordHistoryObj->maxEntries.store(settings.max_word_entries);
    }
  }
  // Sender reputation through SPF and the livefeed needs the sender
  // block-list mode.
  if (settings.sbl_mode == 0 && settings.enable_spf && settings.enable_livefeed_sender_repute)
    settings.sbl_mode = 1;
  return 0;
}

int OLEngine::getOption(const std::string& name, std::string& value) {
  if (name.empty()) return ORLINDE_RC_INVALID_OPTION_KEY;
  return overrideStore->getOption(lowered(name), value);
}

int OLEngine::getOption(const char* name, char* buffer, unsigned* length) {
  if (length == nullptr || name == nullptr || *name == '\0') return ORLINDE_RC_INVALID_OPTION_KEY;
  std::string answer;
  const int rc = getOption(std::string(name), answer);
  if (rc != 0) return rc;
  const size_t needed = answer.size() + 1;
  if (needed > UINT_MAX) return ORLINDE_RC_BUFFER_TOO_SMALL;
  const unsigned have = *length;
  *length = static_cast<unsigned>(needed);
  if (have < needed) return ORLINDE_RC_BUFFER_TOO_SMALL;
  if (buffer == nullptr) return ORLINDE_RC_INVALID_OPTION_VALUE;
  std::memcpy(buffer, answer.c_str(), needed);
  return 0;
}

OLEngineSettings OLEngine::settingsCopy() {
  OLThreadSafe::SharedGuard hold(optionLock);
  return settings;
}

std::map<std::string, std::string> OLEngine::pendingOptionsCopy() {
  OLThreadSafe::SharedGuard hold(optionLock);
  return pendingOptions;
}

int OLEngine::convIntOption(int32_t& out, const std::string& name, const std::string& value,
                            int32_t fallback, int32_t min, int32_t max) {
  return OLEngineOptionTable::convIntOption(log, out, name, value, fallback, min, max);
}

int OLEngine::convBoolOption(bool& out, const std::string& name, const std::string& value,
                             bool fallback) {
  return OLEngineOptionTable::convBoolOption(log, out, name, value, fallback);
}

int OLEngine::convTrainingOption(int32_t& out, const std::string& value, int32_t fallback) {
  return OLEngineOptionTable::convTrainingOption(out, value, fallback);
}

int OLEngine::convThresholdOption(int32_t& low, int32_t& high, const std::string& name,
                                  const std::string& value, int32_t currentLow,
                                  int32_t currentHigh, int32_t min, int32_t max) {
  return OLEngineOptionTable::convThresholdOption(log, low, high, name, value, currentLow,
                                                  currentHigh, min, max);
}

}  // namespace Orlinde
