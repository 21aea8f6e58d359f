// OLEngine: the one engine object behind an engine handle. It owns the
// configuration file reader and the option store, the log, the statistics
// records, the crash markers and the engine's state word, and answers every
// engine entry point (orlinde_entry.h).
//
// Its state lives in owned parts, each with a header that says who writes
// it and under which lock: the option values (OLEngineSettings, guarded by
// optionLock), the rule copies (OLRuleCopies), the components of the rule,
// update, reputation, network and Lua layers (OLEngineComponents, created
// and deleted in a fixed order by the constructor, initialize() and
// cleanup()), the background loops (OLBackgroundThreads), the message
// counters (OLMessageCounters) and the host's callbacks (OLHostCallbacks).
// Until the later layers are attached each component answers as one that
// found nothing: empty lists match nothing,
// rule downloads and engine updates have no network client
// (ORLINDE_RC_NO_NETWORK_CLIENT), training and reputation queries have no
// store (ORLINDE_RC_INVALID_ARGUMENT).
//
// Thread safety: the constructor and the destructor run on one thread with
// no other caller (the engine handle guarantees it). initialize() runs on
// the host's thread before message objects exist. setOption, getOption,
// reloadOptions, addAPIStat, addAssertStat and the queries are safe for
// concurrent use.
// Lock order: the option store's lock (its reload pass calls setOption), then
// optionLock, then statsMutex; senderIpLock, the message counters' and host
// callbacks' mutexes, unknownDomainLock_ and the background loops' signal
// mutexes are taken alone.
#ifndef ORLINDE_ENGINE_CORE_OLENGINE_H_
#define ORLINDE_ENGINE_CORE_OLENGINE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <array>

#include "config/olconfigengine.h"
#include "config/oloptions.h"
#include "config/oloverride.h"
#include "reputation/olbayes.h"
#include "core/olbackgroundthreads.h"
#include "core/olenginecomponents.h"
#include "config/olengineoptiontable.h"
#include "core/olhostcallbacks.h"
#include "core/olmessagecounters.h"
#include "foundation/olresult.h"
#include "config/olenginesettings.h"
#include "core/olenginestats.h"
#include "scoring/olrulecopies.h"
#include "scoring/olscoringengine.h"
#include "qelsdk_handle.h"
#include "foundation/ollog.h"
#include "foundation/olthreadsafe.h"
#include "lua/olluamanager.h"
#include "network/oldnshost.h"
#include "scanner/olqelsdk.h"
#include "reputation/olignoredip.h"

namespace Orlinde {

class OLEngine : public OLConfigEngine, public OLScoringEngine, public OLDnsHost {
 public:
  // ---- the view of message scoring (olengine_scoring.cpp); each call
  // forwards to the engine operation of the same meaning ----
  OLLog& scoringLog() override;
  int scoringState() const override;
  int messageBegun() override;
  void messageEnded() override;
  int borrowRuleCopy(OLRuleCopies::Snapshot& out) override;
  int currentRuleCopyIndex() override;
  OLThreadSafe& passOptionLock() override;
  const OLEngineSettings& passOptions() const override;
  OLEngineSettings optionsCopy() override;
  std::vector<std::string> skipCharsetList() const override;
  int convertIntOption(int32_t& out, const std::string& name, const std::string& value,
                       int32_t fallback, int32_t min, int32_t max) override;
  const std::vector<std::string>& homeLanguageCodes() const override;
  int contentActionOf(int kind) const override;
  OLIgnoredIp& ignoredIpsOf(int copy) override;
  OLBlockApprove& blockApproveList() override;
  OLQelsdk* messageStatistics() override;
  void recordAssertion(const std::string& name, int trueCount, int falseCount) override;
  std::string assertionName(int index) const override;
  void recordApiCall(const std::string& operation, int result, int count) override;
  void recordRulePerformance(const std::map<int, long long>& ruleTimes) override;
  bool ruleBayesReady() override;
  bool wordBayesReady() override;
  bool wordBayesProbability(const std::set<std::string>& words,
                            const std::set<std::string>& excluded, double& probability,
                            bool global) override;
  bool comboBayesProbability(const std::set<std::string>& words,
                             const std::set<std::string>& excluded, double& probability,
                             const OLRuleVector& rules, std::map<int, int>& ruleHits) override;
  int messageScoreOffset(const std::string& hash, const std::string& hash2) override;
  int addressScoreOffset(const std::string& address) override;
  int trackingAdjustedScore(const char* address, int score, int* adjusted) override;
  int trainMessage(OLMessage& message, bool spam) override;
  std::string digestBurstAnswer(const std::string& digest, const std::string& sender) override;
  void getLanguageOfMessage(const std::string& text, std::vector<std::string>& languages) override;
  OLPsdk* patternLoader() override { return components_.psdkObj.get(); }
  lang_detect_ctx* languageDetector() override { return components_.langDetector.get(); }
  OLRbl* rblFamily() override { return components_.rblObj.get(); }
  OLRbl* dnsblFamily() override { return components_.dnsblObj.get(); }
  OLDnsResolver* messageResolver() override { return components_.mainResolver.get(); }
  // ---- end of the scoring view ----

  // The engine version reported by getVersion and handed to the option
  // formulas.
  static constexpr const char* kVersion = "8.0.2";
  // Product name and version the update client announces.
  static constexpr const char* kProductName = "OLSDK";
  // Name of the product id file in the configuration directory.
  static constexpr const char* kProductIdFile = "productid";
  // Crash marker names: these prefixes plus six unique characters.
  static constexpr const char* kMarkerA = "init.tmp.a.";
  static constexpr const char* kMarkerB = "init.tmp.b.";
  // Length of a marker name (prefix plus six characters).
  static constexpr size_t kMarkerNameLength = 17;
  // Lua rule data files (data set 24) removed after a crash: "ol24.bin"
  // names of this length.
  static constexpr size_t kLuaDataNameLength = 33;

  // Builds the engine on `confdir` ("." when empty; trailing separators
  // removed) and applies <confdir>/orlinde.conf through setOption. Never
  // fails visibly.
  explicit OLEngine(const std::string& confdir);
  // Logs, then shuts down (cleanup()).
  ~OLEngine() override;

  OLEngine(const OLEngine&) = delete;
  OLEngine& operator=(const OLEngine&) = delete;

  // ---- life cycle (olengine.cpp, olengine_init.cpp) ----

  // Prepares the engine for scoring: unknown-domain cache, statistics-file
  // clean-up, option refresh, update-client identity, product id, directory
  // check, learned stores and components, the first rule load (override
  // file, main rule file, pink list), token scanner, assertions, crash check
  // and markers, Lua options. 0, or ORLINDE_RC_INVALID_CONFIG_DIR when the
  // configuration directory is unusable; the engine then stays kNotReady.
  int initialize();
  // The engine's state word.
  enum State : int {
    kNotReady = 0,  // before initialize() succeeded, and again during shutdown
    kReady = 1,     // initialised: options queue until reloadOptions()
  };
  // kNotReady until initialize() succeeded, then kReady; kNotReady again
  // during shutdown.
  int state() const { return engineState.load(); }
  // The shutdown sequence; returns 0. Called only by the destructor.
  int cleanup();

  // ---- options (olengine_options.cpp) ----

  // The engine's option setter: 0, ORLINDE_RC_INVALID_OPTION_KEY (unknown option) or
  // ORLINDE_RC_INVALID_OPTION_VALUE (invalid value). External calls (host, configuration file) also
  // record the value as the option's user value; "auto" removes it. Before initialise values apply
  // at once; afterwards they wait for reloadOptions(). The pseudo option "ENGRELOADENGINEUPDATE"
  // (exact case) records its decimal value as an API statistic and changes nothing.
  int setOption(const char* name, const char* value, bool external) override;
  // The option store's answer for the lower-cased name: 0 or ORLINDE_RC_INVALID_OPTION_KEY.
  int getOption(const std::string& name, std::string& value);
  // As above into a caller buffer: ORLINDE_RC_INVALID_OPTION_KEY for a null length or an empty or
  // unknown name; ORLINDE_RC_BUFFER_TOO_SMALL with *length set to the size needed when too small;
  // ORLINDE_RC_INVALID_OPTION_VALUE for a null buffer.
  int getOption(const char* name, char* buffer, unsigned* length);
  // Applies the queued option changes in name order. Returns 0.
  int reloadOptions() override;

  // ---- directories and identity (olengine_dirs.cpp) ----

  // True with rc 0 when `dir` (trailing separators ignored, "" meaning ".")
  // is a directory with a read, a write and a search bit in its mode; else
  // false with rc ORLINDE_RC_INVALID_CONFIG_DIR. Records ASSERTINCORRECTDIRECTORYPERMISSION_.
  bool validateConfigDir(const std::string& dir, int& rc);
  // The installation's product id from <confdir>/productid, created when
  // missing or empty (32 lower-case hex digits).
  std::string getproductid() override;
  // Takes (unlock 0) or releases (unlock 1) a non-blocking write lock over
  // the whole file open on `fd`. The lock belongs to the open file
  // description, so a second engine of the same process that opens the file
  // anew conflicts with it. 0, or -1 on failure.
  static int lockTempFiles(int fd, int unlock);
  // Creates this engine's marker pair; 1 when both exist and the first is
  // locked, else 0.
  int createInitTempFiles();
  // Removes and counts (ASSERTSDKCRASHES_) the marker pairs of runs that
  // ended without shutdown, and then the Lua rule data files.
  void crashCheck();
  // Releases and removes this engine's marker pair; a clean run is
  // recorded when both files are gone.
  void deleteInitTempFiles();

  // ---- statistics and version (olengine_stats.cpp) ----

  // Posts an assertion record (name, true count, false count).
  void addAssertStat(const std::string& name, int trueCount, int falseCount);
  // Posts an API record under `operation` + "_": the counter of the
  // result's index (rc2index) grows by `count`.
  void addAPIStat(const std::string& operation, int result, int count);
  // Counts one message from the sender IP `ip` for the ignored-IP
  // assertion.
  void track_senderip(const std::string& ip);
  // Periodic ignored-IP assertion, called for every message after its
  // sender IP was counted: every assert_ignored_ip_list_interval seconds it
  // records ASSERTIGNOREDIP_ (true when distinct IPs * 100 / messages is at
  // least assert_ignored_ip_list_threshold, or, with no messages, when the
  // threshold is below 1) and empties the counts. The first call only
  // schedules the first check. Returns 0.
  int write_ignored_ip_assertion();
  // The age in seconds of the oldest entry of `directory` whose name begins
  // with `prefix`; 0 when there is none.
  long oldestMstatFile(const std::string& directory, const std::string& prefix);
  // The assertion name of an index of the assertion table; "" for an index
  // outside it.
  std::string assertName(int index) const;
  // The two counters of the assertion record `name`: 0, or -1 when there
  // are no assertion statistics or no such record.
  int queryAssertStat(const std::string& name, int64_t& trueCount, int64_t& falseCount);
  // The counters of the API record "API" + `operation` + "_": 0, or -1.
  int queryApiStat(const std::string& operation,
                   std::array<uint32_t, OLEngineStats::kApiCounters>& counters);

  // ---- token scanner and statistics instances (olengine_scoring.cpp) ----

  // Creates the message statistics (the token scanner of scoring) from
  // qelsdk_records_count and qelsdk_scanner_count; a repeated call replaces
  // them.
  void initialize_qelsdk();
  // Create the assertion and the merge statistics when missing.
  void initialize_qelsdk_assertmstat();
  void initialize_qelsdk_merge();
  // The instances; null until created. messageStats() and mergeStats() read
  // without a lock: for the engine's own thread and for tests.
  OLQelsdk* messageStats() { return msgStats.get(); }
  OLQelsdk* assertionStats();
  OLQelsdk* mergeStats() { return mergeStatsObj.get(); }
  // Merges the waiting statistics files of `prefix` ("mstat" or "error") in
  // `directory` into "mstatmerged.gz" / "errormerged.gz" there. 0 when
  // merge_stat_files is off or on success; -1 when the merge folder cannot be
  // made; else the library's error code.
  int mergeStatFiles(const std::string& directory, const std::string& prefix);

  int getVersion(std::string& out) override;
  // Copies "8.0.2" and its NUL: ORLINDE_RC_INVALID_OPTION_VALUE for a null length or buffer,
  // ORLINDE_RC_BUFFER_TOO_SMALL with *length 6 when the buffer is smaller.
  int getVersion(char* buffer, unsigned* length);

  // ---- operations of later layers (olengine_ops.cpp) ----

  int computeScore(const char* text, unsigned length, unsigned* score);
  int retrieveRules(const std::string& directory, bool external);
  int retrieveEngineUpdate();
  int addAddress(int offset, const char* address);
  int addMessage(int offset, const char* text, unsigned length, int flag);
  int deleteAddress(const char* address);
  int deleteMessage(const char* text, unsigned length);
  int saveScoreOffsets();
  int flushTrainingWriteBuffer();
  int getReputeIP(const char* ip, unsigned* reputation);
  int getReputeDomain(const char* text, unsigned* reputation);
  int getRuleVersion(int dataSet, char* buffer);
  int verifyRuleFileFormat(const char* path, int* result);
  int getLastRuleUpdateTime(long* time);
  int setRuleUpdateCallback(OLHostCallbacks::RuleUpdate callback, void* user);
  int setRetrieveRuleProgressCallback(OLHostCallbacks::Progress callback, void* user);
  // Stores the pair; ORLINDE_RC_INVALID_ARGUMENT for a null callback.
  int setNetworkCallback(void (*callback)(void*), void* user);

  // ---- message objects ----

  // Counts a message object created / finished; the creation count
  // restarts at 0 after kMessageCounterLimit and records when it did.
  // messageCreated returns the count of messages in flight including the
  // new one. Each message calls messageDestroyed once.
  int messageCreated();
  void messageDestroyed();
  int messagesInFlight();
  static constexpr uint64_t kMessageCounterLimit = OLMessageCounters::kCounterLimit;

  // ---- OLConfigEngine ----

  std::string workingDirectory() override;
  void messageCount(uint64_t& count, long& sinceSec, long& sinceUsec) override;
  OLOptions& configOptions() override { return *configStore; }
  std::map<std::string, std::string>& luaOptionMap() override { return luaOptions; }
  std::unique_ptr<OLDataWriter> newDataWriter() override;

  // ---- accessors ----

  const std::string& configDir() const { return confdir; }
  OLLog& engineLog() { return log; }
  OLOverride& optionStore() { return *overrideStore; }
  const std::string& markerSuffix() const { return markerSuffix_; }
  const std::string& productId() const { return productid; }
  OLXmlRpc& updateClient() { return *components_.xmlRpc; }
  OLBlockApprove& blockApprove() { return *components_.baObj; }
  // The ignored-IP list of rule copy `copy` (0 or 1).
  OLIgnoredIp& ignoredIp(int copy) { return ruleCopies_.copy(copy & 1).ignoredIp; }
  // Number of rule copies.
  static constexpr int kRuleCopies = 2;

 private:
  // Applies or (apply false) only checks one option; see setOption.
  int setOptionHelper(const std::string& name, const std::string& value, bool apply);
  // Recomputes the log's level from dbg_verbose_level and verbose.
  void applyLogLevel();
  void createAssertNames();

  OLLog log;
  std::atomic<int> engineState{kNotReady};
  std::string confdir;
  std::string productid;

  // ---- option values, conversion and configuration file
  // (olengine_options.cpp, olengine_config.cpp) ----
 public:
  // The value converters of the option setter, logging through the
  // engine's log (see OLEngineOptionTable). 0 or ORLINDE_RC_INVALID_OPTION_VALUE; the threshold
  // pair conversion always 0.
  int convIntOption(int32_t& out, const std::string& name, const std::string& value,
                    int32_t fallback, int32_t min, int32_t max);
  int convBoolOption(bool& out, const std::string& name, const std::string& value, bool fallback);
  static int convTrainingOption(int32_t& out, const std::string& value, int32_t fallback);
  int convThresholdOption(int32_t& low, int32_t& high, const std::string& name,
                          const std::string& value, int32_t currentLow, int32_t currentHigh,
                          int32_t min, int32_t max);
  // Pushes the settings derived from a batch of options into the engine's
  // components and applies the sbl_mode rule. Returns 0.
  int postSetOptionHelper();
  // Applies <dir>/orlinde.conf through the setter, then reads the settings
  // of the file directly into the option values. Returns 0. Called once by
  // the constructor.
  int readConfigFile(const std::string& dir);
  // A copy of the option values, taken under optionLock.
  OLEngineSettings settingsCopy();
  // A copy of the queued option changes (name to value), in name order.
  std::map<std::string, std::string> pendingOptionsCopy();
  // The option lock, which a scoring pass holds shared for its whole run.
  // Writers are preferred: a waiting setOption or reloadOptions blocks new
  // shared holders, so a thread must never take it shared twice.
  OLThreadSafe& optionsLock() { return optionLock; }
  // The option values without a copy, for a scoring pass.
  // REQUIRES: the caller holds optionsLock() (shared or exclusive) for as
  // long as it reads the reference.
  const OLEngineSettings& passSettings() const { return settings; }

 private:
  // Performs the engine-level effect of an applied option (log target,
  // directories, product id, statistics bridge; components of later layers
  // take their values from `settings` when they are created). Under
  // optionLock held exclusively, so no scoring pass runs meanwhile.
  void applyEffect(const OLEngineOptionRow& row, const std::string& value);

  // Every option's converted value. Guarded by optionLock.
  OLEngineSettings settings;
  // Queued option changes, name to value. Guarded by optionLock.
  std::map<std::string, std::string> pendingOptions;
  OLThreadSafe optionLock{OLThreadSafe::kPreferWriters};
  // Serialises reloadOptions passes: the configuration reader they share
  // is not safe for concurrent use. Taken before optionLock.
  std::mutex optionReloadMutex;

  std::unique_ptr<OLOptions> configStore;
  std::unique_ptr<OLOverride> overrideStore;
  std::map<std::string, std::string> luaOptions;

  // Statistics instances. statsMutex guards creating and replacing them;
  // an instance, once created, is only released by cleanup().
  std::mutex statsMutex;
  std::unique_ptr<OLQelsdk> msgStats;
  std::unique_ptr<OLQelsdk> assertStats;
  // assertStats.get() published once created (null before and after
  // cleanup), so that the assertion records of every scoring pass read it
  // without taking statsMutex.
  std::atomic<OLQelsdk*> assertStatsView{nullptr};
  std::unique_ptr<OLQelsdk> mergeStatsObj;
  // Message statistics replaced by a repeated initialise: kept until
  // shutdown, since a scoring pass may still hold one of their scanners.
  std::vector<std::unique_ptr<OLQelsdk>> retiredStats;
  // Messages per sender IP and the next ignored-IP check (seconds since
  // 1970, 0 before the first call), guarded by senderIpLock.
  OLThreadSafe senderIpLock;
  std::map<std::string, int64_t> senderIpCounts;
  long nextIgnoredIpCheck = 0;
  std::map<int, std::string> assertNames;  // filled by the constructor, then read-only

  // Crash markers: descriptor of the locked first file, -1 when none.
  int markerFd = -1;
  std::string markerSuffix_;

  // Message objects in flight and created.
  OLMessageCounters messages_;
  // The host's callbacks.
  OLHostCallbacks hostCallbacks_;

  std::atomic<long> lastRuleUpdateTime{0};  // seconds since 1970; set by initialize()

  // ---- rule copies, reload and post-processing (olengine_rules.cpp) ----
 public:
  // Data-set numbers whose store is kept in a constant database when
  // spamcompiler_cache_list is empty.
  static constexpr const char* kDefaultReloadCacheList =
      "1,2,5,6,9,10,11,12,13,14,15,17,18,19,20,21,23,24,25";

  // Reloads the rule files of `dir` into the spare copy (or the only one)
  // and makes it current when the main rule file validated. 0 when done, 1
  // on any failure (among them a copy that stayed busy, retried on the next
  // cycle, and a main rule file that did not validate).
  int reloadRules(const std::string& dir);
  // The reload itself: 0 (done), 1 (given up on a busy copy, or the main
  // rule file did not validate and the copy was not made current), ORLINDE_RC_RULES_INCOMPLETE
  // (done with a merged file or marker that could not be written) or the
  // code of the failed directory check. `newIndex` receives the filled copy.
  int reloadRulesWorker(const std::string& dir, int& newIndex);
  // Downloads and, when something new arrived, reloads; see the rule-update
  // schedule (ruleupdate seconds since the last reload). Returns the
  // download's code when it is not 0, else reloadRules'.
  int doRuleUpdates(bool force);
  // The first full reload, once per engine (download, then reload whatever
  // the download answered).
  void initReloadRules();
  // Reads data set 1 into `holder` (OLRuleCopies::readRules with the
  // engine's product id, version and match limit).
  OLRuleCopies::ReadResult read_rules(const std::string& dir, OLRuleHolder& holder);
  bool parse_rules(const std::string& text, OLRuleHolder& holder);
  OLRuleCopies::ReadResult read_pink(const std::string& dir, std::unique_ptr<OLPcre>& pink);
  bool parse_pink(const std::string& text, std::unique_ptr<OLPcre>& pink);
  // Weight overrides, lists, content actions, pattern rules, then the
  // rules' Bayesian probabilities. Always true.
  bool parse_rules_post_processing(OLRuleHolder& holder, std::map<int, int32_t>& patternRuleMap,
                                   const OLContentPhrase* phrase);
  // The snapshot of one scoring pass: initialises the engine when nobody
  // has and prepares the scoring resolver, then holds the current copy's
  // lock shared in `out` until `out` is released or destroyed, and hands out
  // that copy's stores (out.borrowed(); the sender lists only with
  // extended_rules, the phrase database only when the phrase engine is on
  // and the database ready). Returns 0, or initialise's code when that
  // failed (`out` empty).
  int getRegexPinkRules(OLRuleCopies::Snapshot& out);
  // The category of rule `id` in the current copy, or kNoCategory.
  static constexpr int kNoCategory = -255;
  int getRuleCategory(int32_t id);
  // The current copy's pre-filter queries; nothing unless enable_spamcompiler
  // and enable_spamprecompiler are both "yes". REQUIRES: the caller's pass
  // holds its snapshot and the option lock shared.
  void preFilterFindTokens(std::set<int>& found, const std::string& area,
                           const std::string& text) override;
  void preFilterGetPassRules(std::set<int>& found, const std::vector<OLRule*>& rules,
                             std::set<int>& pass) override;
  // Data set number -> whether its store is kept in a constant database.
  std::map<int, bool> dataSetCacheFlags();
  // The content-action map's action for a content kind (0..5).
  int contentAction(int kind) const { return contentActions[kind].load(); }
  OLRuleCopies& ruleCopies() { return ruleCopies_; }
  bool rulesLoaded() const { return rulesLoaded_.load() != 0; }
  long lastReloadTime() const { return lastReloadTime_.load(); }

  // ---- Bayesian rule and word arithmetic (olengine_bayes.cpp) ----

  // The readiness tests and the word and combo probabilities run inside a
  // scoring pass. REQUIRES: the caller holds the option lock shared.
  bool isBayesianRuleReady();
  bool isBayesianWordReady();
  // Probabilities of every rule from the rule history: 0 without one, 1.
  // Takes the option lock shared itself: never call it from a scoring pass.
  int getBayesianWeightings(OLRuleVector& rules);
  bool computeBayesianWordProbability(const std::set<std::string>& words,
                                      const std::set<std::string>& excluded,
                                      double& probability, bool global);
  bool computeBayesianComboMethod4(const std::set<std::string>& words,
                                   const std::set<std::string>& excluded, double& probability,
                                   const OLRuleVector& rules, std::map<int, int>& ruleHits);
  // Adds a message's time per rule (microseconds) to the totals; nothing at
  // log verbosity 0.
  void updateRulePerformance(const std::map<int, long long>& ruleTimes);
  std::map<int, long long> rulePerformance();
  // ---- settings derived at initialise (olengine_startup.cpp) ----

  // Home languages from the entries of home_language_list: two-letter
  // codes of the entries found in the language table, then "la"; empty when
  // any entry is unknown (logged) or there is none.
  static std::vector<std::string> homeLanguagesFrom(const std::vector<std::string>& entries,
                                                    OLLog& log);
  // Reads "name key" lines (those ending in a line feed) of a DKIM public-key
  // file into `keys`; a line without a blank is both name and key. False,
  // keys unchanged, when the file cannot be read, is empty or is larger than
  // 16 MiB (a missing file is logged at level 1).
  static bool readDkimPublicKeys(const std::string& path,
                                 std::map<std::string, std::string>& keys, OLLog& log);
  // Derives the defer-count width and mask, the rule-update interval, the
  // network-check flag, the home languages and the DKIM keys.
  void deriveStartupSettings();
  int deferCountWidth() const { return deferWidth; }
  int deferCountMask() const { return deferMask; }
  int32_t ruleUpdateSeconds() const { return ruleUpdateInterval; }
  int networkCheck() const { return netCheck; }
  const std::vector<std::string>& homeLanguageList() const { return homeLanguages; }
  const std::map<std::string, std::string>& dkimKeys() const { return dkimPublicKeys; }

  // Attaches the learned histories' read views (not owned; null for none).
  // REQUIRES: no scoring pass or reload runs.
  void setLearnedHistories(const OLBayesRuleCounts* rules, const OLBayesWordCounts* localWords,
                           const OLBayesWordCounts* serverWords);

  // ---- learned per-message stores of scoring (olengine_learning.cpp) ----

  // The offset of a message's digests (`hash` the older form, `hash2` the
  // newer): the local offset of the newer, else of the older, else the
  // downloaded one; 0 when none or without the store.
  int getMessageScoreOffset(const std::string& hash, const std::string& hash2);
  // The learned offset of an address; 0 when use_score_offsets is off, the
  // address is unknown or there are no stores.
  int getAddressScoreOffset(const std::string& address);
  // 0 with *adjusted set when the score history adjusted `score`; ORLINDE_RC_INVALID_ARGUMENT when
  // use_score_history is off, there is no store or an argument is null.
  int getTrackingAdjustedScore(const char* address, int score, int* adjusted);
  // Trains the rule and word histories (those that exist) on a message of
  // the running scoring pass, with weight 1 and the message's score. 0;
  // ORLINDE_RC_INVALID_ARGUMENT for a null message.
  int addMessage(OLMessage* message, bool spam);

 private:
  // Step 25 of initialise: data sets 21, 1 and 2 into the current copy.
  void loadInitialRules();
  // The product id and PCRE match limit handed to rule lines.
  void ruleLineNumbers(int32_t& productId, int32_t& matchLimit);

  OLRuleCopies ruleCopies_{log};
  OLThreadSafe initialReloadLock;
  std::atomic<int> rulesLoaded_{0};
  std::atomic<long> lastReloadTime_{0};      // seconds since 1970
  std::atomic<long long> lastIncrSize{0};    // bytes of pending incremental files
  OLRuleHolder::ContentActions contentActions = {};
  const OLBayesRuleCounts* ruleHistoryView = nullptr;
  const OLBayesWordCounts* wordHistoryView = nullptr;
  const OLBayesWordCounts* serverWordHistoryView = nullptr;
  std::mutex ruleTimesMutex;
  std::map<int, long long> ruleTimes;  // guarded by ruleTimesMutex
  // Written by initialise before scoring starts; read-only afterwards.
  int deferWidth = 1;
  int deferMask = 1;
  int32_t ruleUpdateInterval = 0;
  int netCheck = 0;
  std::vector<std::string> homeLanguages;
  std::map<std::string, std::string> dkimPublicKeys;

  // ---- components of later layers, background-thread signals and the
  // extra top-level domains (olengine_components.cpp) ----
 public:
  // Indexes of the three background threads and their signal pairs.
  using BackgroundThread = OLBackgroundThreads::Loop;
  static constexpr BackgroundThread kRuleUpdateThread = OLBackgroundThreads::kRuleUpdateThread;
  static constexpr BackgroundThread kLuaTestThread = OLBackgroundThreads::kLuaTestThread;
  static constexpr BackgroundThread kDnsTestThread = OLBackgroundThreads::kDnsTestThread;
  static constexpr int kBackgroundThreads = OLBackgroundThreads::kLoops;
  // Data sets kept in constant databases, for initialise, when
  // spamcompiler_cache_list is empty.
  static constexpr const char* kDefaultInitCacheList = "1,2,5,6,9,10,11,12,13,14,15,17,18,19";
  // Wakes the loop of `thread` (lock, signal, unlock); nothing once the
  // pairs are gone.
  void signalThread(BackgroundThread thread);
  // Waits up to `timeout_ms` on the pair of `thread` (less when signalled,
  // not at all when the stop flag is set); returns the stop flag.
  bool waitThreadSignal(BackgroundThread thread, unsigned timeout_ms);
  bool stopping() const { return threads_.stopping(); }

  // Components created by the constructor; they live until shutdown.
  OLDnsResolver& dnsResolver() { return *components_.mainResolver; }
  OLDnsResolver& testResolver() { return *components_.testResolverObj; }
  OLLanguage* language() { return components_.languageObj.get(); }
  OLRbl& rblChecker() { return *components_.rblObj; }
  OLRbl& lblChecker() { return *components_.lblObj; }
  OLRbl& dnsblChecker() { return *components_.dnsblObj; }
  OLSpoofedSender& spoofedSenders() { return *components_.spoofedObj; }
  OLSpfOffsets& spfOffsets() { return *components_.spfOffsetsObj; }
  OLWordHistory& serverWordHistory() { return *components_.serverWordHistoryObj; }
  OLReportSender& reportSender() { return *components_.reportSenderObj; }
  OLGreyList& greyList() { return *components_.greyListObj; }
  OLAutoIgnore& autoIgnore() { return *components_.autoIgnoreObj; }
  OLLuaTest& luaTest() { return *components_.luaTestObj; }
  OLDkim& dkim() { return *components_.dkimObj; }
  OLDigestBurst& digestBurst() { return *components_.digestBurstObj; }
  // Components created by initialise; null until then (and when their
  // options leave them out).
  OLScoreOffsets* scoreOffsets() { return components_.scoreOffsetsObj.get(); }
  OLRuleHistory* ruleHistory() { return components_.ruleHistoryObj.get(); }
  OLWordHistory* wordHistory() { return components_.wordHistoryObj.get(); }
  OLPsdk* patternScanner() { return components_.psdkObj.get(); }
  OLIPRanges* ipRanges() { return components_.ipRangesObj.get(); }

  // Points the update client at the update-service host `host`; the
  // client resolves its host names through `resolver` (when not null).
  void updateNethost(OLDnsResolver* resolver, const std::string& host);

  // ---- the resolver wrappers' view of the engine (olengine_components.cpp) ----
  DnsSettings dnsSettings() override;
  bool spfCachedRecord(const std::string& domain, std::string& record) override;
  OLQelsdk* dnsStatistics() override;
  void dnsAssertion(int number, uint32_t successes, uint32_t failures) override;

  // Whether the URL's host (or host and path) or one of `names` is on the
  // pink-domain list of the current rule copy (read at the time of the
  // call). REQUIRES: the caller's scoring pass holds its snapshot.
  bool isPinkListed(const std::string& url, const std::set<std::string>& names) override;

  // Token-scanner callback: whether host name `name` (`length` bytes, one
  // trailing "." ignored) ends in a domain of extra_tlds. 0 with *offset
  // (when given) at the start of the label before that domain; 5
  // (QELSDK_ERRRDFILE) otherwise, also for a null engine or name, a length
  // of 0 or above 255, or an empty set. REQUIRES: the scanning pass holds
  // the option lock shared (the set is read without a lock).
  static int qelsdk_check_tld_callback(void* engine, const char* name, unsigned length,
                                       unsigned* offset);

  // Unknown-domain cache (olengine_unknowndomains.cpp): domains the maker's
  // domain block list reported as not yet known, with the times (seconds
  // since 1970) scoring first and last saw them, kept across runs in
  // kUnknownDomainFile of the working directory as "first,last,domain"
  // lines in domain order. Load, dump and prune do nothing unless
  // enable_unknowndomain_check is on; each returns 0.
  static constexpr const char* kUnknownDomainFile = "unkdomcache.tmp";
  struct UnknownDomainTimes {
    int32_t firstSeen = 0;
    int32_t lastSeen = 0;
  };
  // Adds or updates the entries of the file's complete lines (a last line
  // without its line feed is ignored; lines of fewer than three fields are
  // skipped). A missing file changes nothing.
  int loadUnknownDomainCache();
  // Rewrites the file whole from the cache (also when it is empty).
  int dumpUnknownDomainCache();
  // Erases the entries last seen more than unknowndomain_lifetime seconds
  // ago.
  int pruneUnknownDomainCache();
  // The cache and its lock; scoring takes the lock exclusively while it
  // updates entries.
  OLThreadSafe& unknownDomainLock() { return unknownDomainLock_; }
  std::map<std::string, UnknownDomainTimes>& unknownDomains() { return unknownDomains_; }
  // Whether `dir` holds a data file named with a date (nine "."-separated
  // fields, year, month and day in the fourth to sixth, none 0) less than
  // seven days old, counted from that day at the current time of day.
  static bool isRulesUpToDate(const std::string& dir);

 private:
  // Steps of initialise that set up the components above.
  void initializeComponents(const OLEngineSettings& s);
  void initializeLearnedStores(const OLEngineSettings& s);
  void recordConfigurationAssertions(const OLEngineSettings& s);
  // The assertions about SPF and the block lists recorded with the first
  // rule load.
  void recordRuleAssertions(const OLEngineSettings& s);
  // Hands the update client its transfer settings (HTTPS, time-outs,
  // low-speed limits, proxy) from `s`.
  void pushTransferSettings(const OLEngineSettings& s);
  // Copies the DNS-cache options of `s` into `resolver`; they take effect at
  // its next init(). Nothing for a null resolver.
  void dnscache_set_all_options(OLDnsResolver* resolver, const OLEngineSettings& s);
  // Gives the main resolver (and, with the third-party DNS test on, the
  // self-test one) a lookup context from the DNS settings.
  void initializeResolvers(const OLEngineSettings& s);
  // Shutdown of the components (the steps of cleanup() after the
  // statistics).
  void deleteComponents();

  // The background loops, their wake-up pairs and the stop flag.
  OLBackgroundThreads threads_;

  // The components of the later layers (see OLEngineComponents).
  OLEngineComponents components_;
  OLThreadSafe unknownDomainLock_;
  std::map<std::string, UnknownDomainTimes> unknownDomains_;  // guarded by unknownDomainLock_
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CORE_OLENGINE_H_
