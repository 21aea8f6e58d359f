// The engine's value converters and the settings-level effects of its
// options. The rows themselves are the option table's (oloptiontable.cpp).
#include "config/olengineoptiontable.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>

#include "config/oloptions.h"
#include "config/oloptiontable.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {
namespace {

using S = OLEngineSettings;
using E = OLOptionEffect;
using Row = OLEngineOptionRow;

// Takes the string by value because lowerstring changes its argument in place; the caller's text
// stays as it was.
std::string Lowered(std::string s) {
  OLUtils::lowerstring(s);
  return s;
}

// One separator gives two parts, so the result has at least one element: "a::b" gives "a", "",
// "b", and "" gives a single empty part. Callers therefore detect a missing separator with size()
// < 2, and must test for empty text themselves when they want an empty list.
std::vector<std::string> SplitKeepEmpty(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    // After a trailing separator start equals text.size(), which substr still accepts: "5:" ends
    // with an empty second part.
    start = at + 1;
  }
}

// rule_weights: "id:weight" items joined by ","; later items overwrite
// earlier ones; items without a ":" are ignored.
std::map<int32_t, double> ParseRuleWeights(const std::string& text) {
  std::map<int32_t, double> out;
  for (const std::string& item : SplitKeepEmpty(text, ',')) {
    const std::vector<std::string> parts = SplitKeepEmpty(item, ':');
    // Empty text arrives as one empty item and is dropped here, so it gives an empty map.
    // "12:1.5,7,12:2" skips "7" and ends as {12: 2.0}.
    if (parts.size() < 2) continue;
    // An id without digits reads as 0, so ":3" sets the weight of id 0. Parts after the second are
    // not looked at.
    out[OLEngineOptionTable::leadingInt(parts[0])] = OLUtils::ascii_atof(parts[1].c_str());
  }
  return out;
}

// Settings-level consequences of an applied (or, for both-mode rows,
// validated) value.
void Derive(const Row& row, S& s, const std::string& value, bool apply) {
  // Runs after store has written the member, so a case may read the new value from s or the raw
  // text from value. Cases that do not test apply also recompute during validation, which is
  // reached only for kBothModes rows.
  switch (row.effect) {
    case E::kSpamThreshold:
      // The cap is silent: it logs nothing and leaves store's result code alone.
      if (apply && s.spam_threshold > 100) s.spam_threshold = 100;
      break;
    case E::kEnableRules:
      if (apply) s.enable_rule_training = s.enable_rules && s.full_training_weight;
      break;
    case E::kRuleWeights:
      // A non-empty value replaces the whole map; weights from an earlier value are not merged in.
      if (apply && !value.empty()) s.rule_weight_map = ParseRuleWeights(value);
      break;
    case E::kExtraTlds:
      // Relies on the items store has just split; the set also removes duplicates.
      s.extra_tld_set = std::set<std::string>(s.extra_tlds.items.begin(), s.extra_tlds.items.end());
      break;
    case E::kPhraseEngine:
      if (apply) {
        s.enable_phrase_engine = Lowered(value);
        if (s.enable_phrase_engine == "no") s.phrase_engine_on = false;
      }
      break;
    case E::kSpamcompilerVersion:
      // Only the first three characters count, so "5.2.1" keeps the phrase engine as it is, while
      // "5.3", "5" and empty text switch it off. compare at position 0 is valid on an empty
      // string, so no length check is needed.
      if (apply && value != "auto" && value.compare(0, 3, "5.2") != 0) s.phrase_engine_on = false;
      break;
    case E::kNetcheck: {
      std::string t = value;
      OLUtils::trim(t);
      // Replaces the raw text that store has just written with the normalised one, so " YES " is
      // kept as "yes". The switch below moves only on apply.
      s.netcheck = Lowered(t);
      if (apply && s.netcheck == "yes") s.netcheck_on = true;
      if (apply && s.netcheck == "no") s.netcheck_on = false;
      break;
    }
    case E::kIgnoredStatTokens: {
      const auto& items = s.ignored_stat_file_tokens.items;
      // An exact match is enough because splitList has already trimmed and lower-cased the items.
      // The flag is recomputed each time, so a list without "raw" clears it again.
      s.raw_records_off = std::find(items.begin(), items.end(), "raw") != items.end();
      break;
    }
    case E::kBayesKnobs:
      // Without the empty test, SplitKeepEmpty would return one empty knob instead of none.
      if (apply) s.bayes_knobs = value.empty() ? std::vector<std::string>() : SplitKeepEmpty(value, ':');
      break;
    case E::kNethost:
      if (apply) {
        // The built-in host is written into nethost too, so after an apply both members agree.
        // initialSettings, by contrast, leaves an empty nethost empty and fills only service_host.
        if (s.nethost.empty()) s.nethost = OLEngineOptionTable::kDefaultServiceHost;
        s.service_host = s.nethost;
      }
      break;
    default:
      break;
  }
}

// Stores the initial text of a row without conversion messages or limits.
void StoreInitial(const Row& row, S& s, const std::string& text) {
  switch (row.kind) {
    case OLOptionKind::kInt:
      s.*row.intMember = OLEngineOptionTable::leadingInt(text);
      break;
    case OLOptionKind::kMode: {
      int32_t v = 0;
      // The result code is dropped: an unknown initial text simply means 0, off.
      OLEngineOptionTable::convTrainingOption(v, text, 0);
      s.*row.intMember = v;
      break;
    }
    case OLOptionKind::kFlag:
      s.*row.flagMember = Lowered(text) == "yes";
      break;
    case OLOptionKind::kText:
      s.*row.textMember = text;
      break;
    case OLOptionKind::kList:
      (s.*row.listMember).text = text;
      (s.*row.listMember).items = OLEngineOptionTable::splitList(text);
      break;
    case OLOptionKind::kPair: {
      OLIntPair& p = s.*row.pairMember;
      p.text = text;
      const std::vector<std::string> parts = SplitKeepEmpty(text, ':');
      // Text without a ":" is kept in p.text, while low and high stay at their default of 0.
      if (parts.size() >= 2) {
        p.low = OLEngineOptionTable::leadingInt(parts[0]);
        p.high = OLEngineOptionTable::leadingInt(parts[1]);
      }
      break;
    }
  }
}

}  // namespace

bool OLEngineOptionTable::listedInStore(const OLEngineOptionRow& row) {
  return OLOptionTable::find(row.storeName != nullptr ? row.storeName : row.name) != nullptr;
}

const char* OLEngineOptionTable::initialText(const OLEngineOptionRow& row) {
  // Only null passes on to the store's default; an initial value of "" is a value of its own.
  if (row.initial != nullptr) return row.initial;
  const OLOptionRow* def = OLOptionTable::find(row.storeName != nullptr ? row.storeName : row.name);
  return def != nullptr ? def->default_value : "";
}

OLEngineSettings OLEngineOptionTable::initialSettings() {
  S s;
  // All members are filled before anything is derived, so the order of the rows does not matter.
  // Derive is not called on this path: a new derived value that must hold from the start needs a
  // line below as well as a case there.
  for (const Row& row : rows()) StoreInitial(row, s, initialText(row));
  s.netcheck_on = s.netcheck == "yes";
  // Any text other than "no", empty text included, starts the phrase engine switched on.
  s.phrase_engine_on = Lowered(s.enable_phrase_engine) != "no";
  s.raw_records_off = false;
  for (const std::string& item : s.ignored_stat_file_tokens.items)
    if (item == "raw") s.raw_records_off = true;
  s.service_host = s.nethost.empty() ? kDefaultServiceHost : s.nethost;
  s.rule_weight_map = ParseRuleWeights(s.rule_weights);
  s.extra_tld_set = std::set<std::string>(s.extra_tlds.items.begin(), s.extra_tlds.items.end());
  s.bayes_knobs = s.dbg_bayesian_knobs.empty() ? std::vector<std::string>()
                                               : SplitKeepEmpty(s.dbg_bayesian_knobs, ':');
  return s;
}

int OLEngineOptionTable::store(const OLEngineOptionRow& row, OLEngineSettings& s,
                               const std::string& value, bool apply, int32_t logLevel,
                               OLLog& log) {
  // act decides whether the member is written; apply still goes to Derive unchanged, so a
  // kBothModes row can store its text during validation without moving the switches that need a
  // real apply.
  const bool act = apply || (row.traits & kBothModes) != 0;
  int rc = 0;
  switch (row.kind) {
    case OLOptionKind::kInt: {
      int32_t& member = s.*row.intMember;
      int32_t fallback = member;
      if (row.fallbackKind == OLOptionFallback::kFixed) fallback = row.fallback;
      if (row.fallbackKind == OLOptionFallback::kLogLevel) fallback = logLevel;
      int32_t v = member;
      // Converts into a local, so a validation-only call still logs and returns a code with the
      // member untouched. An error code does not mean nothing was stored: with limits 1 to 10,
      // applying "50" returns kInvalidValue and stores 10.
      rc = convIntOption(log, v, row.name, value, fallback, row.min, row.max);
      if (act) member = v;
      break;
    }
    case OLOptionKind::kFlag: {
      bool& member = s.*row.flagMember;
      const bool fallback =
          row.fallbackKind == OLOptionFallback::kFixed ? row.fallback != 0 : member;
      bool v = member;
      rc = convBoolOption(log, v, row.name, value, fallback);
      if (act) member = v;
      break;
    }
    case OLOptionKind::kMode: {
      int32_t v = 0;
      // The fallback is 0, not the current mode, so applying an unknown word stores 0 and returns
      // kInvalidValue.
      rc = convTrainingOption(v, value, 0);
      if (act) s.*row.intMember = v;
      break;
    }
    case OLOptionKind::kText:
      // The text is written before the proxy check below, so an applied ":3128" is stored even
      // though the result code rejects it.
      if (act) s.*row.textMember = value;
      // A proxy given as ":port" names no host; the update client keeps its
      // proxy. Checked when the value is applied.
      if (apply && row.effect == E::kProxyHost && !value.empty() && value[0] == ':')
        rc = kInvalidValue;
      break;
    case OLOptionKind::kList:
      if (act) {
        (s.*row.listMember).text = value;
        (s.*row.listMember).items = splitList(value);
      }
      break;
    case OLOptionKind::kPair: {
      OLIntPair& pair = s.*row.pairMember;
      // Leaves only the switch: the pair keeps its text and numbers, and Derive still runs when
      // act is set.
      if (value.empty() && (row.traits & kKeepOnEmpty) != 0) break;
      int32_t low = pair.low;
      int32_t high = pair.high;
      // low and high start as the current numbers, so a value without ":" writes those back while
      // pair.text takes the new text. The result is ignored because the converter returns 0 on
      // every path.
      convThresholdOption(log, low, high, row.name, value, pair.low, pair.high, row.min, row.max);
      if (act) {
        pair.low = low;
        pair.high = high;
        pair.text = value;
      }
      break;
    }
  }
  // Must follow the switch, since several effects read the member just written.
  if (act) Derive(row, s, value, apply);
  return rc;
}

// These bounds belong to the direct file reading alone; readSetting uses them for integers and
// does not consult row.min or row.max.
void OLEngineOptionTable::fileLimits(std::string_view name, int32_t& lo, int32_t& hi) {
  if (name == "message_scansize" || name == "message_readsize") {
    lo = 0;
    hi = 100000000;
  } else if (name == "restrict_to_me_factor") {
    lo = -10000;
    hi = 10000;
  } else {
    lo = -10000000;
    hi = 10000000;
  }
}

// Writes straight to the members without going through store or Derive, so derived values such as
// service_host or rule_weight_map are not refreshed here.
void OLEngineOptionTable::readSetting(const OLEngineOptionRow& row, OLEngineSettings& s,
                                      OLOptions& file, const char* def) {
  const std::string key = row.name;
  switch (row.kind) {
    case OLOptionKind::kInt: {
      int32_t lo = 0;
      int32_t hi = 0;
      fileLimits(key, lo, hi);
      const int32_t d = def != nullptr ? leadingInt(def) : s.*row.intMember;
      s.*row.intMember = file.getSettingInt(key, d, lo, hi);
      break;
    }
    case OLOptionKind::kFlag: {
      // The default is compared exactly: "yes" is true and any other spelling, "Yes" included, is
      // false.
      const bool d = def != nullptr ? std::string(def) == "yes" : s.*row.flagMember;
      s.*row.flagMember = file.getSettingBool(key, d);
      break;
    }
    case OLOptionKind::kText:
      s.*row.textMember = file.getSettingString(key, def != nullptr ? def : s.*row.textMember);
      break;
    case OLOptionKind::kList: {
      OLWordList& l = s.*row.listMember;
      // Only the text changes; items keeps its earlier words until the text is split again.
      l.text = file.getSettingString(key, def != nullptr ? def : l.text);
      break;
    }
    case OLOptionKind::kPair: {
      OLIntPair& p = s.*row.pairMember;
      p.text = file.getSettingString(key, def != nullptr ? def : p.text);
      break;
    }
    case OLOptionKind::kMode:
      // Read as text by the caller (track_rule_performance).
      break;
  }
}

int32_t OLEngineOptionTable::leadingInt(const std::string& text) {
  errno = 0;
  // strtoll saturates at the 64-bit limits, and the checks below narrow that to 32 bits before the
  // cast: "12abc" gives 12, "abc" gives 0, "99999999999" gives INT32_MAX.
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

std::vector<std::string> OLEngineOptionTable::splitList(const std::string& text) {
  std::vector<std::string> out;
  // Iterates by value because trim edits the item. " US, ,de" gives "us", "de"; order and
  // duplicates are kept.
  for (std::string item : SplitKeepEmpty(text, ',')) {
    OLUtils::trim(item);
    // Tested after trimming, so items made only of blanks are dropped as well.
    if (item.empty()) continue;
    out.push_back(Lowered(item));
  }
  return out;
}

int OLEngineOptionTable::convIntOption(OLLog& log, int32_t& out, const std::string& name,
                                       const std::string& value, int32_t fallback, int32_t min,
                                       int32_t max) {
  // Must come before the conversion: leadingInt reads empty text as 0, which would pass the lower
  // limit and never reach the fallback.
  if (value.empty()) {
    out = fallback;
    log.log(kLogWarning,
            "Warning: Option \"%s\" has invalid value \"%s\".  Ignoring new value and leaving "
            "at \"%d\".\n",
            name.c_str(), value.c_str(), fallback);
    return kInvalidValue;
  }
  const int32_t v = leadingInt(value);
  // With limits 5 to 60, "3" becomes 5 but "0" stays 0. Text without digits also reads as 0, so it
  // is accepted here without a warning.
  if (v < min && v != 0) {
    log.log(kLogWarning,
            "Warning: Option \"%s\" has value \"%s\" which is below valid range.  Setting new "
            "value to lower limit of \"%d\".\n",
            name.c_str(), value.c_str(), min);
    out = min;
    return kInvalidValue;
  }
  if (v > max) {
    log.log(kLogWarning,
            "Warning: Option \"%s\" has value \"%s\" which is above valid range.  Setting new "
            "value to upper limit of \"%d\".\n",
            name.c_str(), value.c_str(), max);
    out = max;
    return kInvalidValue;
  }
  out = v;
  return 0;
}

int OLEngineOptionTable::convBoolOption(OLLog& log, bool& out, const std::string& name,
                                        const std::string& value, bool fallback) {
  // The warning below prints this lower-cased copy, so "Maybe" is logged as "maybe".
  const std::string v = Lowered(value);
  if (v == "yes") {
    out = true;
    return 0;
  }
  if (v == "no") {
    out = false;
    return 0;
  }
  out = fallback;
  log.log(kLogWarning,
          "Warning: Option \"%s\" has invalid value \"%s\".  Ignoring new value and leaving at "
          "\"%s\".\n",
          name.c_str(), v.c_str(), fallback ? "yes" : "no");
  return kInvalidValue;
}

int OLEngineOptionTable::convTrainingOption(int32_t& out, const std::string& value,
                                            int32_t fallback) {
  const std::string v = Lowered(value);
  if (v == "yes" || v == "read-write") {
    out = 2;
  } else if (v == "read-only") {
    out = 1;
  } else if (v == "no") {
    out = 0;
  } else {
    // out is written on failure too, and the return code is the only sign of it.
    out = fallback;
    return kInvalidValue;
  }
  return 0;
}

int OLEngineOptionTable::convThresholdOption(OLLog& log, int32_t& low, int32_t& high,
                                             const std::string& name, const std::string& value,
                                             int32_t currentLow, int32_t currentHigh,
                                             int32_t min, int32_t max) {
  const std::vector<std::string> parts = SplitKeepEmpty(value, ':');
  // Counts parts, not digits: "5:" has two and passes, with its empty high part read as 0.
  if (parts.size() < 2) {
    log.log(kLogWarning,
            "Warning: Option \"%s\" has invalid value \"%s\".  Ignoring new value and leaving "
            "at \"%d:%d\".\n",
            name.c_str(), value.c_str(), currentLow, currentHigh);
    return 0;
  }
  int32_t lo = leadingInt(parts[0]);
  // Each end is checked against one limit only, low against min and high against max. With limits
  // 0 and 100, "-5:250" logs two warnings and becomes 0:100.
  if (lo < min) {
    log.log(kLogWarning,
            "Warning: Option \"%s\" has lower value \"%d\" which is below valid range.  Setting "
            "new value to lower limit of \"%d\".\n",
            name.c_str(), lo, min);
    lo = min;
  }
  int32_t hi = leadingInt(parts[1]);
  if (hi > max) {
    log.log(kLogWarning,
            "Warning: Option \"%s\" has upper value \"%d\" which is above valid range.  Setting "
            "new value to upper limit of \"%d\".\n",
            name.c_str(), hi, max);
    hi = max;
  }
  // The outputs are set only here, so the early return above leaves the caller's numbers alone;
  // currentLow and currentHigh serve only its message.
  low = lo;
  high = hi;
  return 0;
}

}  // namespace Orlinde
