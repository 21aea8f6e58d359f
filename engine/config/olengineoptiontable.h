// OLEngineOptionTable: the engine's view of the option table, and how the
// engine converts, checks and stores every option it knows. A row gives its
// kind, limits and fallback, the OLEngineSettings member it sets, whether it
// acts while a value is only validated ("both modes"), and the effect the
// engine performs when the value is applied. The rows are those of the one
// option table (oloptiontable.cpp), which also holds the option store's
// defaults and traits (OLOptionTable is the store's view of the same rows);
// a row carries an initial value of its own only where the engine starts
// from a value other than the store's default, or where the store does not
// list the option.
//
// The same rows drive the direct reading of the configuration file
// (readSetting): rows marked kFileOnly are known only there, rows marked
// kSetterOnly only to the option setter.
//
// The value converters log their warnings through the log they are given,
// at level 5, in the engine's exact wording.
//
// Safe for concurrent use: the table is immutable and the functions keep no
// state; callers guard the OLEngineSettings they pass (the engine's option
// lock).
#ifndef ORLINDE_ENGINE_CONFIG_OLENGINEOPTIONTABLE_H_
#define ORLINDE_ENGINE_CONFIG_OLENGINEOPTIONTABLE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/olresult.h"
#include "config/olenginesettings.h"

namespace Orlinde {

class OLLog;
class OLOptions;

enum class OLOptionKind : uint8_t {
  kInt,   // 32-bit integer with limits
  kFlag,  // "yes"/"no" in any letter case
  kText,  // kept exactly as given
  kList,  // comma-separated words, trimmed and lower-cased
  kPair,  // "low:high"
  kMode,  // training mode: 0 off, 1 read-only, 2 read-write
};

// What an integer or flag takes when its text is invalid (or, for an
// integer, empty).
enum class OLOptionFallback : uint8_t {
  kCurrent,   // the member's current value
  kFixed,     // the row's fixed value (flags: 0 no, 1 yes)
  kLogLevel,  // the log's current level (dbg_verbose_level)
};

// What the engine does, beyond storing the member, when a value is applied.
// Effects on the settings themselves (derived values) are performed by
// OLEngineOptionTable::store; the others name a component of the engine.
enum class OLOptionEffect : uint8_t {
  kNone,
  // Derived values inside OLEngineSettings.
  kSpamThreshold,        // above 100 stored as 100
  kEnableRules,          // enable_rule_training := enable_rules && full_training_weight
  kRuleWeights,          // rule_weight_map
  kExtraTlds,            // extra_tld_set (both modes)
  kPhraseEngine,         // lower-cased; "no" switches the phrase engine off
  kSpamcompilerVersion,  // not "auto" and not 5.2: phrase engine off
  kNetcheck,             // trimmed, lower-cased (both modes); yes/no switch
  kIgnoredStatTokens,    // raw_records_off (both modes)
  kBayesKnobs,           // bayes_knobs
  kNethost,              // service_host
  // Engine-level effects.
  kAutoConfig,       // configuration-weight preset, never queued
  kLogTarget,        // the log is re-targeted (both modes)
  kConfDir,          // replaces the configuration directory
  kTmpDir,           // working directory
  kProductId,        // update client's product id
  kUpdateClient,     // a setting of the update client
  kProxyHost,        // "host[:port]"; nothing before ":" answers ORLINDE_RC_INVALID_OPTION_VALUE
  kHomeCountryList,  // home-country expansion
  kBlockedCountryList,
  kCharsetList,     // blocked or skipped character sets
  kExtendedRules2,  // global word history
  kSpamcompilerV5,  // token scanner set up again
  kEnablePsdk,      // pattern-scanner loader
  kGreylist,        // a setting of the greylist store
  kAutoIgnore,      // a setting of the auto-ignore store
  kBurstDetect,     // a setting of the digest burst detector
  kIpList,          // blocked/approved/ignored IP ranges of the block lists
  kDomainList,      // blocked/approved/ignored domains of the block lists
  kSpoofedSenders,
  kBlockListSetting,  // a switch of the rbl and lbl families
  kResolver,          // a setting of the scoring resolver wrapper
  kSpfList,
  kStatFileEntries,  // saving top of the scanner bridge
};

struct OLEngineOptionRow {
  const char* name;
  OLOptionKind kind;
  int32_t min;  // integers: lower limit (0 always passes); pairs: low's limit
  int32_t max;  // integers: upper limit; pairs: high's limit
  OLOptionFallback fallbackKind;
  int32_t fallback;  // with kFixed
  uint32_t traits;   // OLEngineOptionTable::k* bits
  OLOptionEffect effect;
  // Engine's initial value when it is not the option store's default
  // (and for options the store does not list); null otherwise.
  const char* initial;
  // Name under which the option store lists the option; null: `name`.
  const char* storeName;
  // The member set, one of them by kind (kMode uses intMember).
  int32_t OLEngineSettings::*intMember;
  bool OLEngineSettings::*flagMember;
  std::string OLEngineSettings::*textMember;
  OLWordList OLEngineSettings::*listMember;
  OLIntPair OLEngineSettings::*pairMember;
  // The option store's default when the store lists the option under
  // `name`; null otherwise.
  const char* storeDefault;
  // OLOptionTable::kSecret / kLocalOnly bits of the store.
  uint32_t storeTraits;
};

class OLEngineOptionTable {
 public:
  // Limits of an integer without limits of its own.
  static constexpr int32_t kIntMin = -2000000000;
  static constexpr int32_t kIntMax = 2147483647;

  // Row traits.
  // Also acts while a value is only validated and queued.
  static constexpr uint32_t kBothModes = 1;
  // Only the configuration file's direct reading knows the setting.
  static constexpr uint32_t kFileOnly = 2;
  // The direct reading of the configuration file skips the option.
  static constexpr uint32_t kSetterOnly = 4;
  // Pairs: an empty value leaves the pair without a warning.
  static constexpr uint32_t kKeepOnEmpty = 8;
  // Rows of the Lua rule settings.
  static constexpr uint32_t kLua = 16;
  // Only the option store lists the option: the engine's view leaves the
  // row out (the setter answers ORLINDE_RC_INVALID_OPTION_KEY for it).
  static constexpr uint32_t kStoreOnly = 32;
  // The configuration file's direct reading empties the text when the file
  // does not name the option (instead of keeping the member).
  static constexpr uint32_t kFileEmptyWhenAbsent = 64;
  // The direct reading handles the option in its own order and by its own
  // rules (log, working directory, update service, paired switches), not
  // in the loop over the rows.
  static constexpr uint32_t kFileOwnOrder = 128;

  // Result codes of the converters (shared with the public interface).
  static constexpr int kInvalidKey = ORLINDE_RC_INVALID_OPTION_KEY;
  static constexpr int kInvalidValue = ORLINDE_RC_INVALID_OPTION_VALUE;

  // Every row of the engine's view, sorted by name (byte order).
  static std::span<const OLEngineOptionRow> rows();
  // The row the option setter uses for `name` (exact; rows marked
  // kFileOnly are not found), or null.
  static const OLEngineOptionRow* find(std::string_view name);
  // The row of `name` including file-only rows, or null.
  static const OLEngineOptionRow* findAny(std::string_view name);

  // The text a row starts from: its own initial value, else the option
  // store's default, else "".
  static const char* initialText(const OLEngineOptionRow& row);
  // Whether the option store lists the option (under storeName).
  static bool listedInStore(const OLEngineOptionRow& row);
  // Every member at its initial value, derived values computed from them.
  static OLEngineSettings initialSettings();

  // Converts `value` by the row's kind. With `apply` stores it and performs
  // the derived effects; without, stores nothing except for kBothModes rows.
  // `logLevel` is the fallback of kLogLevel rows. Returns 0 or ORLINDE_RC_INVALID_OPTION_VALUE.
  static int store(const OLEngineOptionRow& row, OLEngineSettings& s, const std::string& value,
                   bool apply, int32_t logLevel, OLLog& log);

  // Reads the row's setting from the configuration file store into its
  // member with the file's kinds and limits (see the engine's
  // readConfigFile); texts of list and pair options are stored as text only.
  // `def` is used for an absent key instead of the member (null: member).
  static void readSetting(const OLEngineOptionRow& row, OLEngineSettings& s, OLOptions& file,
                          const char* def);
  // Integer limits of the direct reading for `name`.
  static void fileLimits(std::string_view name, int32_t& lo, int32_t& hi);

  // ---- value converters ----

  // Integer: empty -> fallback with a warning and ORLINDE_RC_INVALID_OPTION_VALUE; leading blanks
  // and a sign accepted, reading stops at the first non-digit, no digits reads as 0; below min
  // (other than 0) -> min, above max -> max, each with a warning and
  // ORLINDE_RC_INVALID_OPTION_VALUE. Values beyond the 32-bit range saturate first.
  static int convIntOption(OLLog& log, int32_t& out, const std::string& name,
                           const std::string& value, int32_t fallback, int32_t min, int32_t max);
  // "yes"/"no" in any letter case (not trimmed); else fallback, warning,
  // ORLINDE_RC_INVALID_OPTION_VALUE.
  static int convBoolOption(OLLog& log, bool& out, const std::string& name,
                            const std::string& value, bool fallback);
  // "yes"/"read-write" 2, "read-only" 1, "no" 0 (any letter case); else
  // fallback and ORLINDE_RC_INVALID_OPTION_VALUE, without a message.
  static int convTrainingOption(int32_t& out, const std::string& value, int32_t fallback);
  // "low:high": fewer than two parts keeps both members with a warning;
  // low is raised to min, high lowered to max, each with a warning. Parts
  // after the second are ignored. Always 0.
  static int convThresholdOption(OLLog& log, int32_t& low, int32_t& high, const std::string& name,
                                 const std::string& value, int32_t currentLow,
                                 int32_t currentHigh, int32_t min, int32_t max);
  // Leading decimal integer of `text` as convIntOption reads it.
  static int32_t leadingInt(const std::string& text);
  // Comma-separated items, trimmed, lower-cased, empty ones dropped.
  static std::vector<std::string> splitList(const std::string& text);

  // Built-in update-service host used when nethost is empty.
  static constexpr const char* kDefaultServiceHost = "update.orlinde.net";
  // The default of "update_request_key": the Blowfish key of update-service
  // requests and answers, shared with the service.
  static constexpr const char* kDefaultRequestKey = "c7Rw2KqZ9dLm4TfX";
  // Update-service address selected by the file setting use_internal_rpc.
  static constexpr const char* kInternalServiceHost = "rpc.internal.orlinde.net";

  OLEngineOptionTable() = delete;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CONFIG_OLENGINEOPTIONTABLE_H_
