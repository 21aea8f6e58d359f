// OLEngine::readConfigFile: brings orlinde.conf into a new engine. Every
// entry first goes through the option setter (applied at once, recorded as
// the option's user value); then the settings are read directly from the
// configuration store into the option values, with the store's own integer
// limits and a few rules of their own, and the settings that only the file
// knows (diagLuaInterval, spam_timeout, use_internal_rpc, use_shared_http,
// dbg_simhttp, dbg_body_chunks, dbg_engine_disable) are read.
#include "core/olengine.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

const OLEngineOptionRow& Row(const char* name) { return *OLEngineOptionTable::findAny(name); }

}  // namespace

int OLEngine::readConfigFile(const std::string& dir) {
  // Step 1: every entry through the setter, applied at once.
  configStore->init(dir, overrideStore.get(), false);

  OLOptions& file = *configStore;
  OLThreadSafe::ExclusiveGuard hold(optionLock);
  OLEngineSettings& s = settings;

  // Log target and level, working directory.
  OLEngineOptionTable::readSetting(Row("dbg_logfile"), s, file, nullptr);
  const bool verbose = file.getSettingBool("verbose", false);
  s.verbose = verbose;
  OLEngineOptionTable::readSetting(Row("tmpdir"), s, file, nullptr);
  if (verbose) log.verbosity.store(kLogWarning);
  log.verbosity.store(file.getSettingInt("dbg_verbose_level", log.verbosity.load(), -10000000,
                                         10000000));
  log.setFilename(dir, s.dbg_logfile);

  // The update service: the internal address replaces the member before
  // nethost is read with it as the default.
  s.use_internal_rpc = file.getSettingBool("use_internal_rpc", false);
  if (s.use_internal_rpc) s.nethost = OLEngineOptionTable::kInternalServiceHost;
  OLEngineOptionTable::readSetting(Row("nethost"), s, file, nullptr);
  if (!s.nethost.empty()) s.service_host = s.nethost;

  // Two names, one switch each: the second name wins when present.
  s.use_secure_http = file.getSettingBool("use_secure_http", s.use_secure_http);
  s.use_secure_http = file.getSettingBool("use_https", s.use_secure_http);
  s.extended_rules = file.getSettingBool("use_cache", s.extended_rules);
  s.extended_rules = file.getSettingBool("extended_rules", s.extended_rules);

  {
    int32_t mode = 0;
    OLEngineOptionTable::convTrainingOption(mode, file.getSettingString("track_rule_performance", ""),
                                            0);
    s.track_rule_performance = mode;
  }

  for (const OLEngineOptionRow& row : OLEngineOptionTable::rows()) {
    if ((row.traits & (OLEngineOptionTable::kSetterOnly | OLEngineOptionTable::kFileOwnOrder)) != 0)
      continue;
    const char* def = (row.traits & OLEngineOptionTable::kFileEmptyWhenAbsent) != 0 ? "" : nullptr;
    OLEngineOptionTable::readSetting(row, s, file, def);
  }

  // Rules over the values just read.
  if (s.ruleupdate > 0 && s.ruleupdate < 60) s.ruleupdate = 60;
  for (OLIntPair* pair : {&s.netcheck_threshold, &s.rbl_threshold, &s.dnsbl_threshold}) {
    if (pair->text.empty()) continue;
    const char* name = pair == &s.netcheck_threshold ? "netcheck_threshold"
                       : pair == &s.rbl_threshold    ? "rbl_threshold"
                                                     : "dnsbl_threshold";
    OLEngineOptionTable::convThresholdOption(log, pair->low, pair->high, name, pair->text,
                                             pair->low, pair->high, 0, 100);
  }
  s.bayes_knobs.clear();
  if (!s.dbg_bayesian_knobs.empty())
    OLUtils::split(s.bayes_knobs, s.dbg_bayesian_knobs, ":", false, false);
  s.enable_rule_training = s.enable_rules && s.full_training_weight;
  if (s.spam_threshold > 100) s.spam_threshold = 100;
  if (s.ham_threshold < 0) s.ham_threshold = 0;
  OLUtils::lowerstring(s.enable_phrase_engine);
  if (s.enable_phrase_engine == "no") s.phrase_engine_on = false;
  return 0;
}

}  // namespace Orlinde
