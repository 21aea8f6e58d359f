// OLEngine option setter, option queries and the pending-option queue.
//
// Every option name of the option table (OLOptionTable) is accepted here;
// the options the engine shell itself acts on (log level and target, the
// working directory) are converted and applied, every other value is kept
// by the option store until the layer that reads it converts it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/oloptiontable.h"
#include "config/olscopedclaim.h"
#include "core/olengine.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

constexpr const char* kReloadEngineStat = "ENGRELOADENGINEUPDATE";

// Leading decimal digits of `text` (blanks and a sign accepted), saturated
// to the int range; 0 when there are none.
int leadingInt(const std::string& text) {
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::string lowered(std::string s) {
  OLUtils::lowerstring(s);
  return s;
}

}  // namespace

int OLEngine::setOption(const char* nameText, const char* valueText, bool external) {
  if (nameText == nullptr || valueText == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  std::string name = nameText;
  std::string value = valueText;
  if (name == kReloadEngineStat) {
    addAPIStat(name, leadingInt(value), 1);
    return 0;
  }
  name = lowered(name);
  bool apply = false;
  if (external) {
    log.log(5, "External setOption %s => %s\n", name.c_str(),
            OLOptionTable::isSecret(name) ? "********" : value.c_str());
    if (value == "auto" && overrideStore->isValidOptionName(name)) {
      overrideStore->unsetOptUser(name);
      std::string real;
      if (overrideStore->getOption(name + "_realvalue", real) == 0) value = real;
    }
    apply = engineState.load() == 0;
  }
  int rc = setOptionHelper(name, value, apply);
  if (rc == 0 && external && std::strcmp(valueText, "auto") != 0) {
    rc = overrideStore->setOptUser(name, value);
  }
  return rc;
}

int OLEngine::setOptionHelper(const std::string& name, const std::string& value, bool apply) {
  if (name == "auto_config") {
    log.log(5, "setOption :%s: => :%s:\n", name.c_str(), value.c_str());
    return configStore->setAutoConfig(value);
  }
  const bool secret = OLOptionTable::isSecret(name);
  log.log(8, "setOption :%s: => :%s:\n", name.c_str(), secret ? "********" : value.c_str());
  if (name.empty()) return ORLINDE_RC_INVALID_OPTION_KEY;
  if (name == "dbg_logfile") log.setFilename(confdir, value);

  OLScopedClaim hold(optionLock, OLScopedClaim::kExclusive);
  int rc = ORLINDE_RC_INVALID_OPTION_KEY;
  if (name == "dbg_verbose_level") {
    // Converted in both modes; the log's level follows when applied.
    if (value.empty()) {
      rc = ORLINDE_RC_INVALID_OPTION_VALUE;
    } else {
      dbgVerboseLevel = leadingInt(value);
      rc = 0;
    }
  } else if (name == "verbose") {
    const std::string v = lowered(value);
    rc = (v == "yes" || v == "no") ? 0 : ORLINDE_RC_INVALID_OPTION_VALUE;
    if (rc == 0 && apply) verbose = v == "yes";
  } else if (name == "tmpdir") {
    rc = 0;
    if (apply) tmpdir = value;
  } else if (OLOptionTable::find(name) != nullptr) {
    rc = 0;
  }
  if (apply) {
    applyLogLevel();
  } else {
    pendingOptions[name] = value;
  }
  return rc;
}

void OLEngine::applyLogLevel() {
  int level = dbgVerboseLevel;
  if (verbose && level < 5) level = 5;
  log.verbosity.store(level);
}

int OLEngine::reloadOptions() {
  log.log(5, "Reliability : Inside OLEngine::reloadOptions\n");
  std::map<std::string, std::string> pending;
  {
    OLScopedClaim hold(optionLock, OLScopedClaim::kExclusive);
    pending.swap(pendingOptions);
  }
  for (const auto& [name, value] : pending) setOptionHelper(name, value, true);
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

}  // namespace Orlinde
