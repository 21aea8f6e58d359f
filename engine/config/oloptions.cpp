// The configuration-file reader and the configuration weights.
#include "config/oloptions.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "config/olconfigengine.h"
#include "foundation/olresult.h"
#include "config/oloptiontable.h"
#include "config/oloverride.h"
#include "foundation/olthreadsafe.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "foundation/vk_safe.h"

namespace Orlinde {
namespace {

struct WeightInit {
  const char* key;
  const char* value;
};

// The thirteen preferences and resources in their fixed order, with their
// initial values (equal to the "highend_server" preset).
constexpr WeightInit kInitialWeights[] = {
    {"catch_rate", "100"}, {"fp_rate", "100"}, {"throughput", "100"}, {"latency", "50"},
    {"reliability", "12"}, {"privacy", "8"},   {"reporting", "8"},    {"security", "12"},
    {"watts", "0"},        {"cpu", "0"},       {"memory", "0"},       {"disk", "0"},
    {"network", "0"},
};
// Derived from kInitialWeights (13 entries), and it also sizes Preset::values. A preset row with
// too many values fails to compile, but one with too few compiles and leaves null pointers that
// setConfigWeight would turn into a std::string, so extend every preset row when adding a weight.
constexpr size_t kWeightCount = sizeof kInitialWeights / sizeof kInitialWeights[0];

// Values carry no keys: values[i] belongs to kInitialWeights[i].key, so reordering one table means
// reordering the other in the same way.
struct Preset {
  const char* name;
  const char* values[kWeightCount];
};

// Names must be lower case, because setAutoConfig lowers its input before comparing.
constexpr Preset kPresets[] = {
    {"highend_server", {"100", "100", "100", "50", "12", "8", "8", "12", "0", "0", "0", "0", "0"}},
    {"highend_desktop", {"100", "100", "0", "0", "12", "8", "8", "12", "25", "25", "25", "25", "25"}},
    {"lowend_server", {"100", "100", "100", "50", "12", "8", "8", "12", "50", "50", "50", "50", "50"}},
    {"lowend_desktop", {"100", "100", "0", "0", "12", "8", "8", "12", "75", "75", "75", "75", "75"}},
};

struct AutoWeight {
  const char* key;
  const char* value;  // null: computed (throughput)
};

// Looked up by key in getAutoWeight, so unlike the presets the order of these rows carries no
// meaning.
constexpr AutoWeight kAutoWeights[] = {
    {"catch_rate", "100"}, {"fp_rate", "0"}, {"throughput", nullptr}, {"latency", "0"},
    {"reliability", "100"}, {"privacy", "0"}, {"reporting", "0"},     {"security", "12"},
    {"watts", "0"},         {"cpu", "0"},     {"memory", "0"},        {"disk", "0"},
    {"network", "0"},
};

// Removes trailing blanks, tabs, CRs and LFs.
void TrimRight(std::string& text) {
  // Only the right end is cut. parseStream uses this on the tail of an overlong line, where
  // leading blanks are still part of the value.
  size_t end = text.size();
  while (end > 0) {
    const char c = text[end - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    --end;
  }
  text.erase(end);
}

// Reads one chunk the way fgets does with a 1023-byte buffer: up to and
// including a newline, at most OLOptions::kChunkChars characters. Embedded
// NUL bytes are kept. False at the end of the file with nothing read.
bool ReadChunk(FILE* file, std::string& chunk) {
  chunk.clear();
  while (chunk.size() < static_cast<size_t>(OLOptions::kChunkChars)) {
    // Kept as int so that a 0xFF byte stays distinct from EOF.
    const int c = getc(file);
    if (c == EOF) break;
    chunk.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !chunk.empty();
}

// The name of the secret option that a bad line starts with, or null.
const char* SecretPrefix(const std::string& line) {
  // A plain, case-sensitive prefix test: a secret's name followed by a blank and its value
  // matches, and so does any longer word starting with that name. The caller gets the name from
  // the table, not text from the line, so it can be logged.
  for (const OLOptionRow& row : OLOptionTable::rows()) {
    if ((row.traits & OLOptionTable::kSecret) == 0) continue;
    const std::string name = row.name;
    if (line.size() >= name.size() && line.compare(0, name.size(), name) == 0) return row.name;
  }
  return nullptr;
}

}  // namespace

OLOptions::OLOptions(OLConfigEngine* engine, OLLog& log)
    : engine(engine), log(log), lua(log) {
  // Runs without the product id; "productid" enters the weights only through a call with true. A
  // non-null engine is asked for its version here, so it must be able to answer during this
  // construction.
  initConfigWeights(false);
}

// ---------------------------------------------------------------------------
// Configuration file
// ---------------------------------------------------------------------------

int OLOptions::init(std::string confdir, OLOverride* /*store*/, bool dbg) {
  // Old settings go first, so nothing from an earlier file survives. The result of parse is not
  // passed on: a file that cannot be opened looks like an empty one and gives 0. The return value
  // counts distinct keys, not lines.
  settings.clear();
  parse(confdir + OLUtils::dir_separator() + (dbg ? "orlinde_dbg.conf" : "orlinde.conf"));
  if (engine != nullptr) {
    for (const auto& [key, value] : settings) engine->setOption(key.c_str(), value.c_str(), true);
  }
  return static_cast<int>(settings.size());
}

bool OLOptions::parse(const std::string& path) {
  FILE* file = nullptr;
  if (vk_fopen_s(&file, path.c_str(), "r") != 0 || file == nullptr) return false;
  parseStream(file);
  std::fclose(file);
  return true;
}

void OLOptions::parseStream(FILE* file) {
  std::string chunk;
  std::string line;       // the logical line being built
  bool complete = false;  // `line` is finished
  bool midLine = false;   // the last chunk ended inside a physical line
  while (ReadChunk(file, chunk)) {
    // A finished line is parsed only when the next chunk arrives, or by the call after the loop.
    // Blank and comment chunks trigger this as well, but they leave a line that awaits its
    // continuation alone.
    if (complete) {
      parseline(line);
      line.clear();
      complete = false;
    }
    const bool endsWithNewline = chunk.back() == '\n';
    if (midLine) {
      // The rest of a physical line longer than one chunk: it belongs to
      // that line whatever it holds (a lone newline ends it; a "#" here is
      // value text), and its leading white space is part of the value.
      if (!endsWithNewline) {
        line += chunk;
        continue;
      }
      midLine = false;
      TrimRight(chunk);
      // Dropping the backslash without setting `complete` keeps the logical line open, so the next
      // physical line is appended to it.
      if (!chunk.empty() && chunk.back() == '\\') {
        chunk.pop_back();
        line += chunk;
      } else {
        line += chunk;
        complete = true;
      }
      continue;
    }
    // Skips a bare newline, and also a single character left at the end of the file. Within a
    // continuation such a line is passed over without ending it.
    if (chunk.size() < 2) continue;
    // Either the physical line exceeds one chunk or the file ends without a newline. The text is
    // stored untrimmed because its end is not known yet; a long comment stored this way is dropped
    // by parseline when it sees the leading "#".
    if (!endsWithNewline) {
      line += chunk;
      midLine = true;
      continue;
    }
    // Trimming comes before the backslash test, so blanks after a backslash do not defeat the
    // continuation. For example "a = 1, \" followed by "  2" yields "a = 1, 2": the blank before
    // the backslash stays, the indentation goes.
    OLUtils::trim(chunk);
    if (chunk.empty() || chunk[0] == '#') continue;
    if (chunk.back() == '\\') {
      chunk.pop_back();
      line += chunk;
    } else {
      line += chunk;
      complete = true;
    }
  }
  // Handles the last logical line, finished or not. With nothing pending the line is empty and
  // parseline returns at once.
  parseline(line);
}

void OLOptions::parseline(std::string& line) {
  // A last line without newline reaches here untrimmed.
  OLUtils::trim(line);
  if (line.empty() || line[0] == '#') return;
  // The first "=" splits, so a value may hold more of them: key = "a=b " gives the value a=b with
  // its trailing blank, because the quotes are removed after trimming.
  const size_t eq = line.find('=');
  if (eq == std::string::npos) {
    // Kept for validateOptions, which reports the bad lines and then empties the list.
    badLines.push_back(line);
    return;
  }
  std::string key = line.substr(0, eq);
  std::string value = line.substr(eq + 1);
  OLUtils::trim(key);
  OLUtils::trim(value);
  // The length check stops a lone quote character from counting as both the opening and the
  // closing one.
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                            (value.front() == '\'' && value.back() == '\''))) {
    value = value.substr(1, value.size() - 2);
  }
  // A key that occurs again overwrites the earlier value, so the last line wins.
  settings[key] = value;
}

std::string OLOptions::getSettingString(const std::string& key, std::string def) {
  const auto it = settings.find(key);
  // A key present with an empty value returns the empty text, not `def`; getSettingInt and
  // getSettingBool fall back to `def` in that case.
  return it == settings.end() ? def : it->second;
}

int OLOptions::getSettingInt(const std::string& key, int def, int lo, int hi) {
  const auto it = settings.find(key);
  if (it == settings.end() || it->second.empty()) return def;
  // The range check runs on the long long before narrowing. strtoll saturates on overflow, so a
  // huge number is still clamped: 5000000000 with hi 100 gives 100 instead of a wrapped int.
  const long long v = std::strtoll(it->second.c_str(), nullptr, 10);
  if (v < lo) {
    log.log(kLogWarning,
            "Warning: OLOptions: Option \"%s\" has value \"%s\" which is below valid range.  "
            "Setting new value to lower limit of \"%d\".\n",
            key.c_str(), it->second.c_str(), lo);
    return lo;
  }
  if (v > hi) {
    log.log(kLogWarning,
            "Warning: OLOptions: Option \"%s\" has value \"%s\" which is above valid range.  "
            "Setting new value to upper limit of \"%d\".\n",
            key.c_str(), it->second.c_str(), hi);
    return hi;
  }
  return static_cast<int>(v);
}

bool OLOptions::getSettingBool(const std::string& key, bool def) {
  const auto it = settings.find(key);
  if (it == settings.end()) return def;
  const char* defText = def ? "yes" : "no";
  if (it->second.empty()) {
    log.log(kLogWarning,
            "Warning: OLOptions: Option \"%s\" has empty value. Ignoring new value and leaving "
            "at \"%s\".\n",
            key.c_str(), defText);
    return def;
  }
  // Only the exact lower-case words count; "Yes" or "1" is reported and leaves the default in
  // place.
  if (it->second == "no") return false;
  if (it->second == "yes") return true;
  const char* shown =
      OLOptionTable::isSecret(key) ? OLOptionTable::kMaskedText : it->second.c_str();
  log.log(kLogWarning,
          "Warning: OLOptions: Option \"%s\" has invalid value \"%s\".  Ignoring new value and "
          "leaving at \"%s\".\n",
          key.c_str(), shown, defText);
  return def;
}

void OLOptions::validateOptions(OLOverride* store) {
  if (log.verbosity >= kLogWarning) {
    for (const std::string& bad : badLines) {
      if (bad.empty()) continue;
      // A secret written without "=" must not reach the log.
      const char* secret = SecretPrefix(bad);
      if (secret != nullptr) {
        log.log(kLogWarning,
                "Warning: OLOptions: ignoring line with incorrect syntax: %s (value hidden)\n",
                secret);
      } else {
        log.log(kLogWarning, "Warning: OLOptions: ignoring line with incorrect syntax: %s\n",
                bad.c_str());
      }
    }
    if (store != nullptr) {
      for (const auto& entry : settings) {
        // Unknown names are only reported here; they remain in `settings`.
        if (!store->isValidOptionName(entry.first))
          log.log(kLogWarning, "Warning: OLOptions: ignoring unrecognized option: %s\n",
                  entry.first.c_str());
      }
    }
  }
  // Outside the verbosity test, so the lines are dropped even when nothing was logged and a second
  // call does not repeat them.
  badLines.clear();
}

// ---------------------------------------------------------------------------
// Configuration weights
// ---------------------------------------------------------------------------

void OLOptions::initConfigWeights(bool withProductId) {
  // Resets the thirteen listed weights and leaves other entries of the map as they are. Without an
  // engine, "sdk_version" is still created, with an empty value.
  for (const WeightInit& w : kInitialWeights) setConfigWeight(w.key, w.value);
  std::string version;
  if (engine != nullptr) engine->getVersion(version);
  setConfigWeight("sdk_version", version);
  if (withProductId && engine != nullptr) setConfigWeight("productid", engine->getproductid());
}

// A preset name replaces all thirteen weights; anything else is read as a comma-separated list of
// key:value items. Bad items are logged and skipped while the rest still apply:
// "cpu:20,latency:101" sets cpu and reports the second item. The result is 0 in either case.
int OLOptions::setAutoConfig(const std::string& value) {
  std::string lowered = value;
  OLUtils::lowerstring(lowered);
  for (const Preset& p : kPresets) {
    if (lowered != p.name) continue;
    for (size_t i = 0; i < kWeightCount; ++i) setConfigWeight(kInitialWeights[i].key, p.values[i]);
    return 0;
  }
  std::vector<std::string> items;
  std::vector<std::string> written;
  OLUtils::split(items, lowered, ",", false, false);
  // Split with the same arguments as the lowered text, so that index i gives the item as the user
  // typed it for the warning.
  OLUtils::split(written, value, ",", false, false);
  for (size_t i = 0; i < items.size(); ++i) {
    const int rc = processWeight(items[i]);
    const char* shown = i < written.size() ? written[i].c_str() : items[i].c_str();
    if (rc == ORLINDE_RC_INVALID_OPTION_VALUE) {
      log.log(kLogWarning,
              "Warning: OLOptions: auto_config was passed a weight with invalid value \"%s\".\n",
              shown);
    } else if (rc == ORLINDE_RC_INVALID_OPTION_KEY) {
      log.log(kLogWarning,
              "Warning: OLOptions: auto_config was passed a weight with invalid key \"%s\".\n",
              shown);
    }
  }
  return 0;
}

int OLOptions::processWeight(const std::string& item) {
  std::string text = item;
  OLUtils::stripString(text);
  const size_t colon = text.find(':');
  // Without a colon the whole text serves as both key and value: "cpu" is then an invalid value,
  // while "50" passes the number check and is an invalid key.
  const std::string key = colon == std::string::npos ? text : text.substr(0, colon);
  const std::string value = colon == std::string::npos ? text : text.substr(colon + 1);
  // Accepted before any other check: the weight keeps its current value and the key is not looked
  // up.
  if (value == "auto") return 0;
  int32_t number = 0;
  // The value is judged before the key, so "foo:200" is reported as an invalid value. Both 0 and
  // 100 are allowed.
  if (OLUtils::string2long(value, number) != 0 || number < 0 || number > 100)
    return ORLINDE_RC_INVALID_OPTION_VALUE;
  // Only existing weights can be changed; setConfigWeight itself would create a missing key. The
  // lookup releases its shared lock before setConfigWeight takes the exclusive one.
  if (!isKeyInConfigWeights(key)) return ORLINDE_RC_INVALID_OPTION_KEY;
  setConfigWeight(key, value);
  return 0;
}

void OLOptions::setConfigWeight(const std::string& key, const std::string& value) {
  OLThreadSafe::ExclusiveGuard hold(weightsLock);
  configWeights[key] = value;
}

void OLOptions::getConfigWeight(const std::string& key, std::string& out) {
  OLThreadSafe::SharedGuard hold(weightsLock);
  const auto it = configWeights.find(key);
  if (it == configWeights.end()) {
    // A missing key and an empty value look alike to the caller; isKeyInConfigWeights tells them
    // apart.
    out.clear();
  } else {
    out = it->second;
  }
}

bool OLOptions::isKeyInConfigWeights(const std::string& key) {
  OLThreadSafe::SharedGuard hold(weightsLock);
  return configWeights.find(key) != configWeights.end();
}

void OLOptions::getConfigWeightsCopy(std::map<std::string, std::string>& out) {
  // Copying the map onto itself would be a write under a shared lock.
  if (&out == &configWeights) return;
  OLThreadSafe::SharedGuard hold(weightsLock);
  out = configWeights;
}

int OLOptions::eval_formula(std::string& out, const std::string& formula) {
  try {
    // The formula works on a snapshot, so weightsLock is not held while Lua runs and a slow
    // formula does not block weight changes. Running out of memory during the copy returns 1, the
    // code opt_eval uses for a failed formula, with `out` untouched.
    std::map<std::string, std::string> weights;
    getConfigWeightsCopy(weights);
    return lua.opt_eval(out, formula, weights);
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

int OLOptions::getAutoWeight(const std::string& key, std::string& out) {
  for (const AutoWeight& w : kAutoWeights) {
    if (key != w.key) continue;
    if (w.value != nullptr) {
      out = w.value;
      return 0;
    }
    // These zeros matter: without an engine the count stays 0 and the check below returns "100".
    uint64_t count = 0;
    long sinceSec = 0, sinceUsec = 0;
    if (engine != nullptr) engine->messageCount(count, sinceSec, sinceUsec);
    struct timeval now{};
    OLUtils::gettimeofday(&now);
    const long long elapsed = (static_cast<long long>(now.tv_sec) - sinceSec) +
                              (static_cast<long long>(now.tv_usec) - sinceUsec) / 1000000;
    // No message yet, or less than a whole second counted: no rate to judge
    // by, so the throughput preference stays at its maximum.
    if (count == 0 || elapsed <= 0) {
      out = "100";
      return 0;
    }
    const double rate = static_cast<double>(count) / static_cast<double>(elapsed);
    // Dividing by ln 1.1 gives the logarithm of the rate to base 1.1, so each 10% rise adds one
    // point. 1000 messages in 100 seconds are a rate of 10, which scales to about 24.16 and is cut
    // to "24".
    const double scaled = std::log(rate) / 0.09531017980432493;
    // Rates below one message per second have a negative logarithm and give "100", as do rates
    // above roughly 13780 per second. The negated comparison would also catch a NaN before the
    // integer cast.
    if (!(scaled >= 0.0) || scaled > 100.0) {
      out = "100";
    } else {
      out = OLUtils::itoa(static_cast<long long>(scaled));
    }
    return 0;
  }
  // An unknown key leaves `out` unchanged.
  return ORLINDE_RC_INVALID_OPTION_KEY;
}

}  // namespace Orlinde
