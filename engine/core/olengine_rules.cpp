// OLEngine: the rule copies. Initial load of the override file, the main
// rule file and the pink list; the reload into the spare copy (or the only
// one) and the switch; the snapshot a scoring pass takes; post-processing of
// a loaded copy (weight overrides, content actions, pattern rules, lists).
//
// Data sets whose loaders belong to later layers (reputation lists, phrase
// database, SPF cache, IP ranges, score offsets, server word history,
// edit-distance dictionary) are not loaded yet: the reload logs each such
// step as skipped at level 6, and the copy's stores stay empty.
#include <cstdlib>
#include <ctime>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/olengine.h"
#include "rules/olpsdk.h"
#include "data/olcache.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"

namespace Orlinde {

namespace {

// The reload's data-set steps that have no store yet, in reload order.
struct SkippedStep {
  int dataSet;
  const char* what;
};
constexpr SkippedStep kSkippedBeforePhrases[] = {
    {5, "IP-to-country ranges"}, {11, "sender, sender-IP and recipient lists"},
    {12, "domain list"},         {13, "spoofed-sender list"},
    {17, "pseudo-domain list"},
};
constexpr SkippedStep kSkippedAfterLua[] = {
    {9, "pink-domain list"},  {15, "SPF cache"},
    {14, "language detector"}, {19, "ignored-IP list"},
};
constexpr SkippedStep kSkippedAfterPrefilter[] = {
    {10, "score offsets"},
    {6, "server word history"},
    {0, "edit-distance dictionary"},
};

// Data sets tidied after a reload when enable_filecleanup_on_retrieve is on.
constexpr int kCleanupSets[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                12, 13, 14, 15, 16, 17, 18, 19, 21, 23, 24};

}  // namespace

std::map<int, bool> OLEngine::dataSetCacheFlags() {
  std::string list;
  bool cache;
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    list = settings.spamcompiler_cache_list;
    cache = settings.enable_spamcompiler_cache;
  }
  if (list.empty()) list = kDefaultReloadCacheList;
  std::map<int, bool> flags;
  std::vector<std::string> pieces;
  OLUtils::split(pieces, list, ",", false, false);
  for (const std::string& piece : pieces) {
    flags[static_cast<int>(std::strtol(piece.c_str(), nullptr, 10))] = cache;
  }
  return flags;
}

void OLEngine::ruleLineNumbers(int32_t& productId, int32_t& matchLimit) {
  OLThreadSafe::SharedGuard hold(optionLock);
  productId = static_cast<int32_t>(std::strtol(settings.prodcode.c_str(), nullptr, 10));
  matchLimit = settings.pcre_match_limit > 0 ? settings.pcre_match_limit
                                             : OLRule::kDefaultMatchLimit;
}

OLRuleCopies::ReadResult OLEngine::read_rules(const std::string& dir, OLRuleHolder& holder) {
  int32_t productId = 0;
  int32_t matchLimit = 0;
  ruleLineNumbers(productId, matchLimit);
  return OLRuleCopies::readRules(dir, workingDirectory(), holder, productId,
                                 OLUtils::convertVersion(kVersion), matchLimit, log);
}

bool OLEngine::parse_rules(const std::string& text, OLRuleHolder& holder) {
  int32_t productId = 0;
  int32_t matchLimit = 0;
  ruleLineNumbers(productId, matchLimit);
  return holder.parse(text, productId, OLUtils::convertVersion(kVersion), matchLimit);
}

OLRuleCopies::ReadResult OLEngine::read_pink(const std::string& dir,
                                             std::unique_ptr<OLPcre>& pink) {
  return OLRuleCopies::readPink(dir, workingDirectory(), pink, log);
}

bool OLEngine::parse_pink(const std::string& text, std::unique_ptr<OLPcre>& pink) {
  return OLRuleCopies::parsePink(text, pink, log);
}

bool OLEngine::parse_rules_post_processing(OLRuleHolder& holder,
                                           std::map<int, int32_t>& patternRuleMap,
                                           const OLContentPhrase* phrase) {
  bool fraudOnly;
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    fraudOnly = settings.use_fraud_rules_only;
  }
  holder.rules.fixHammyDependents(fraudOnly);
  // Rules whose expression the pattern-scanner library serves become
  // pattern rules; without a loaded library there are none.
  std::map<std::string, int> patterns;
  const std::map<std::string, int>* patternMap = nullptr;
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    OLPsdk* loader = components_.psdkObj.get();
    if (settings.enable_psdk && loader != nullptr && loader->hasContext() &&
        loader->get_pattern_map(patterns)) {
      patternMap = &patterns;
    }
    holder.classify(settings.rule_weight_map, patternMap, phrase, patternRuleMap,
                    contentActions);
  }
  getBayesianWeightings(holder.rules);
  return true;
}

void OLEngine::loadInitialRules() {
  ruleCopies_.fillCurrent([&](int, OLRuleCopies::Copy& copy) {
    if (!OLCache::read_cache(confdir, workingDirectory(), "ol21.bin", false, nullptr, overrideStore.get(),
                             nullptr, 0, 0, 0)) {
      log.log(kLogDebug, "ol21 read_cache FAILED\n");
    }
    read_rules(confdir, copy.holder);
    read_pink(confdir, copy.pink);
    OLRuleCopies::rebuildIndex(copy);
    OLRuleCopies::editDistanceInit(copy);
    parse_rules_post_processing(copy.holder, copy.patternRuleMap, copy.phrase.get());
    recordRuleAssertions(settingsCopy());
  });
}

int OLEngine::reloadRulesWorker(const std::string& dir, int& newIndex) {
  log.log(kLogWarning, "Reliability : Inside OLEngine::reloadRules rules_dir %s this: %p\n",
          dir.c_str(), static_cast<void*>(this));
  int rc = 0;
  if (!validateConfigDir(dir, rc)) {
    log.log(kLogWarning, "Could not reload rules, invalid config dir %s\n", dir.c_str());
    return rc;
  }
  int copies;
  bool prefilter;
  bool cleanup;
  bool phraseEngine;
  bool luaRules;
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    copies = settings.num_rule_copies == 1 ? 1 : 2;
    prefilter = settings.enable_spamcompiler && settings.enable_spamprecompiler;
    cleanup = settings.enable_filecleanup_on_retrieve;
    phraseEngine = settings.phrase_engine_on;
    luaRules = settings.enable_extended_phishing_rules;
  }
  auto logSkipped = [this](const auto& steps) {
    for (const SkippedStep& step : steps) {
      log.log(kLogTrace, "Reload: %s (data set %d) skipped: not available in this engine\n",
              step.what, step.dataSet);
    }
  };
  const std::map<int, bool> cacheFlags = dataSetCacheFlags();
  (void)cacheFlags;  // consulted by the data-set loaders of later layers
  const std::string workdir = workingDirectory();
  bool partial = false;
  bool mainValid = false;

  const bool done = ruleCopies_.reload(
      copies,
      [&](int, OLRuleCopies::Copy& copy) {
        const OLRuleCopies::ReadResult main = read_rules(dir, copy.holder);
        read_pink(dir, copy.pink);
        // Step a: server option overrides; the pending incremental size is
        // measured first.
        lastIncrSize.store(OLCache::getIncrSize(dir));
        if (!OLCache::read_cache(dir, workdir, "ol21.bin", false, nullptr, overrideStore.get(), nullptr,
                                 0, 0, 0)) {
          log.log(kLogDebug, "ol21 read_cache FAILED\n");
        }
        logSkipped(kSkippedBeforePhrases);
        // Step g: the phrase database; with the phrase engine off the
        // copy's database is not used.
        if (phraseEngine) {
          log.log(kLogTrace,
                  "Reload: phrase database (data set 18) skipped: not available in this "
                  "engine\n");
        } else {
          if (copy.phrase != nullptr) copy.phrase->ready.store(false);
          log.log(kLogDebug + 2, "Phrase log: Phrase engine disabled\n");
        }
        // Step h: a new Lua rule manager for the copy; passes that still
        // hold the copy's old one cannot exist (the copy lock is ours).
        if (luaRules) copy.luaManager = std::make_unique<OLLuaManager>(log, this);
        logSkipped(kSkippedAfterLua);
        if (prefilter) copy.prefilter.init(copy.holder.rules.rules);
        logSkipped(kSkippedAfterPrefilter);
        OLRuleCopies::rebuildIndex(copy);
        OLRuleCopies::editDistanceInit(copy);
        parse_rules_post_processing(copy.holder, copy.patternRuleMap, copy.phrase.get());
        // An invalid main rule file never becomes current: the engine keeps
        // scoring with the rules it had.
        mainValid = main == OLRuleCopies::kReadValid;
        return mainValid;
      },
      [&] {
        if (cleanup) {
          log.log(kLogWarning, "Cleaning up old rule files\n");
          for (int set : kCleanupSets) {
            OLCache::cleanupOldFiles(dir, workdir, "ol" + std::to_string(set) + ".bin");
          }
        }
        log.log(kLogTrace, "Finished reloading rules\n");
        rulesLoaded_.store(1);
        lastReloadTime_.store(static_cast<long>(time(nullptr)));
      },
      newIndex);
  // A reload given up on a busy copy is a failure that the next cycle
  // retries (the last reload time did not move); so is one whose main rule
  // file did not validate, since the engine still scores with older rules.
  if (!done || !mainValid) return ORLINDE_RC_RELOAD_FAILED;
  return partial ? ORLINDE_RC_RULES_INCOMPLETE : 0;
}

int OLEngine::reloadRules(const std::string& dir) {
  try {
    int newIndex = 0;
    return reloadRulesWorker(dir, newIndex) == 0 ? 0 : ORLINDE_RC_RELOAD_FAILED;
  } catch (const std::bad_alloc&) {
    log.log(kLogSevere, "OLEngine::reloadRules: out of memory\n");
    return ORLINDE_RC_RELOAD_FAILED;
  }
}

int OLEngine::doRuleUpdates(bool force) {
  long interval;
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    interval = settings.ruleupdate;
  }
  if (!force) {
    if (interval == 0) return 0;
    if (time(nullptr) - lastReloadTime_.load() < interval) return 0;
  }
  const int rc = retrieveRules(confdir, engineState.load() != kNotReady);
  if (rc != 0) return rc;
  const int reloaded = reloadRules(confdir);
  rulesLoaded_.store(1);
  return reloaded;
}

void OLEngine::initReloadRules() {
  OLThreadSafe::ExclusiveGuard hold(initialReloadLock);
  if (rulesLoaded_.load() != 0) return;
  retrieveRules(confdir, true);
  reloadRules(confdir);
  rulesLoaded_.store(1);
}

int OLEngine::getRegexPinkRules(OLRuleCopies::Snapshot& out) {
  out.release();
  if (engineState.load() == kNotReady) {
    const int rc = initialize();
    if (rc != 0) return rc;
  }
  components_.mainResolver->init(workingDirectory(), false);
  bool senderLists;
  bool phraseEngine;
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    senderLists = settings.extended_rules;
    phraseEngine = settings.phrase_engine_on;
  }
  out = ruleCopies_.snapshot();
  out.lend(senderLists, phraseEngine);
  const auto& rules = out.copy()->holder.rules.rules;
  if (!rules.empty()) {
    log.log(kLogTraceDetail, "getRegexPinkRules: current rules index=%d, r=%x\r\n", out.index(),
            static_cast<unsigned>(rules.front()->id));
  }
  return 0;
}

int OLEngine::getRuleCategory(int32_t id) {
  OLRuleCopies::Snapshot snap = ruleCopies_.snapshot();
  const auto& byId = snap.copy()->holder.rules.rulesById;
  const auto it = byId.find(id);
  return it == byId.end() ? kNoCategory : it->second->category;
}

void OLEngine::preFilterFindTokens(std::set<int>& found, const std::string& area,
                                   const std::string& text) {
  if (!settings.enable_spamcompiler || !settings.enable_spamprecompiler) return;
  ruleCopies_.copy(ruleCopies_.currentIndex()).prefilter.findTokens(found, area, text);
}

void OLEngine::preFilterGetPassRules(std::set<int>& found, const std::vector<OLRule*>& rules,
                                     std::set<int>& pass) {
  if (!settings.enable_spamcompiler || !settings.enable_spamprecompiler) return;
  ruleCopies_.copy(ruleCopies_.currentIndex()).prefilter.getPassRules(pass, rules, found);
}

}  // namespace Orlinde
