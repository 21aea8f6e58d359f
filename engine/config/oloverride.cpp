// The option store: values, flags, queries, the reload pass, the Lua option
// map and the option trace. Server override lines are in
// oloverride_lines.cpp.
#include "config/oloverride.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "config/olconfigengine.h"
#include "config/oloptions.h"
#include "config/oloptiontable.h"
#include "foundation/olthreadsafe.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {
namespace {

// `value`, or a placeholder when `name` is a credential.
const char* Shown(const std::string& name, const std::string& value) {
  // The returned pointer is either the constant mask or the buffer inside `value`, so it is valid
  // only while `value` lives unchanged; callers use it within the same call expression.
  return OLOptionTable::isSecret(name) ? OLOptionTable::kMaskedText : value.c_str();
}

}  // namespace

OLOverride::OLOverride(OLConfigEngine* engine, OLLog& log) : log(log), engine(engine) {
  initialize_opt_map();
}

OLOverride::~OLOverride() {
  if (traceFile != nullptr) std::fclose(traceFile);
}

void OLOverride::initialize_opt_map() {
  // set_default_opt takes optLock itself on each call, so the guard below is taken only once the
  // loop has finished.
  for (const OLOptionRow& row : OLOptionTable::rows()) set_default_opt(row.name, row.default_value);
  OLThreadSafe::ExclusiveGuard hold(optLock);
  // Plain assignment, so each option starts with exactly OPT_DEFAULT (8). The setters and
  // unsetters touch only their own bits, which keeps this one set afterwards.
  for (auto& entry : optMap) entry.second.flags = OPT_DEFAULT;
}

void OLOverride::set_default_opt(const std::string& name, const std::string& value) {
  OLThreadSafe::ExclusiveGuard hold(optLock);
  // operator[] creates a missing entry. The other methods use find instead, which keeps the set of
  // names fixed after construction.
  optMap[name].default_value = value;
}

int OLOverride::setOptUser(const std::string& name, const std::string& value) {
  log.log(kLogDebug + 1, "OLOverride: saving :%s: with value :%s: as a user option\n", name.c_str(),
          Shown(name, value));
  // The conditional yields a temporary string in both cases, and binding it to a const reference
  // keeps it alive to the end of the function.
  const std::string& real = name == "use_cache" ? std::string("extended_rules") : name;
  OLThreadSafe::ExclusiveGuard hold(optLock);
  const auto it = optMap.find(real);
  if (it == optMap.end()) return kUnknownOption;
  it->second.user_value = value;
  it->second.flags |= OPT_USER;
  return 0;
}

int OLOverride::unsetOptUser(const std::string& name) {
  log.log(kLogDebug, "OLOverride: unsetting user flag for option :%s:\n", name.c_str());
  OLThreadSafe::ExclusiveGuard hold(optLock);
  const auto it = optMap.find(name);
  if (it == optMap.end()) return kUnknownOption;
  // Only bit 2 goes: flags 14 (default, auto, user) become 12, and the stored formula decides the
  // value again.
  it->second.flags &= ~OPT_USER;
  return 0;
}

int OLOverride::setOptAuto(const std::string& name, const std::string& formula, bool force) {
  log.log(kLogDebug + 1,
          "OLOverride: saving :%s: with value :%s: and force :%d: as an auto option\n",
          name.c_str(), formula.c_str(), force ? 1 : 0);
  OLThreadSafe::ExclusiveGuard hold(optLock);
  const auto it = optMap.find(name);
  if (it == optMap.end()) return kUnknownOption;
  it->second.auto_formula = formula;
  it->second.flags |= OPT_AUTO;
  if (force) {
    it->second.flags |= OPT_FORCE;
  } else {
    // A formula sent again without force must drop an earlier force, or it would go on overriding
    // the user value.
    it->second.flags &= ~OPT_FORCE;
  }
  return 0;
}

int OLOverride::unsetOptAuto(const std::string& name) {
  log.log(kLogDebug, "OLOverride: unsetting auto flag for option :%s:\n", name.c_str());
  OLThreadSafe::ExclusiveGuard hold(optLock);
  const auto it = optMap.find(name);
  if (it == optMap.end()) return kUnknownOption;
  it->second.flags &= ~(OPT_AUTO | OPT_FORCE);
  return 0;
}

void OLOverride::unsetAllOptAuto() {
  OLThreadSafe::ExclusiveGuard hold(optLock);
  // The mask removes 1 and 4 together, so flags 15 become 10: user and default stay. The formula
  // text remains stored but is not consulted until setOptAuto sets the bit again.
  for (auto& entry : optMap) entry.second.flags &= ~(OPT_AUTO | OPT_FORCE);
}

bool OLOverride::isValidOptionName(const std::string& name) const {
  // Runs without optLock because the set of names no longer changes after construction; other
  // threads alter only the values and flags inside the entries.
  return optMap.find(name) != optMap.end();
}

bool OLOverride::evalFormula(const std::string& name, const std::string& formula,
                             std::string& out) {
  // A store without an engine cannot evaluate anything, so it takes the same warning path as a
  // formula that fails.
  if (engine != nullptr && engine->configOptions().eval_formula(out, formula) == 0) return true;
  log.log(kLogWarning, "Warning: OLOverride: Lua had problem computing :%s: for option :%s: \n",
          name.c_str(), formula.c_str());
  return false;
}

int OLOverride::getOption(const std::string& query, std::string& out) {
  try {
    const std::string q = query == "use_cache" ? std::string("extended_rules") : query;
    enum { kPlain, kValue, kRealValue } form = kPlain;
    std::string name = q;
    // The length test keeps size() - 6 from wrapping below zero. "x_realvalue" does not match
    // here, since the character before "value" is "l" and not "_", so the two suffix tests cannot
    // both hold.
    if (q.size() > 5 && OLUtils::endswith(q, "_value")) {
      form = kValue;
      name = q.substr(0, q.size() - 6);
    } else if (q.size() >= 10 && OLUtils::endswith(q, "_realvalue")) {
      form = kRealValue;
      name = q.substr(0, q.size() - 10);
    }
    // Held until return, because `opt` refers into the map and its strings are read while the
    // formula is evaluated.
    OLThreadSafe::SharedGuard hold(optLock);
    const auto it = optMap.find(name);
    if (it == optMap.end()) return kUnknownOption;
    const opt_struct& opt = it->second;
    switch (form) {
      case kPlain:
        // The plain form ignores formulas: with user value "3" and a forced formula giving "5", it
        // answers "3" while "_realvalue" answers "5".
        out = (opt.flags & OPT_USER) != 0 ? opt.user_value : std::string("auto");
        break;
      case kValue:
        if ((opt.flags & OPT_USER) != 0) {
          out = opt.user_value;
        } else if ((opt.flags & OPT_AUTO) == 0) {
          out = opt.default_value;
        } else {
          evalFormula(name, opt.auto_formula, out);
        }
        break;
      case kRealValue:
        // This order of tests must match the one in reloadOptions, or queries would report a value
        // other than the one handed to the engine.
        if ((opt.flags & OPT_FORCE) != 0) {
          evalFormula(name, opt.auto_formula, out);
        } else if ((opt.flags & OPT_USER) != 0) {
          out = opt.user_value;
        } else if ((opt.flags & OPT_AUTO) != 0) {
          evalFormula(name, opt.auto_formula, out);
        } else {
          out = opt.default_value;
        }
        break;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ORLINDE_RC_NO_MEMORY;
  }
}

void OLOverride::reloadOptions() {
  log.log(kLogDebug, "OLOverride: Implicit call to OLOverride::reloadOptions()\n");
  {
    std::lock_guard<std::mutex> pass(reloadMutex);
    OLThreadSafe::SharedGuard hold(optLock);
    FILE* trace = nullptr;
    if (log.verbosity >= kLogWarning && engine != nullptr) {
      trace = logOpt_start(engine->workingDirectory() + OLUtils::dir_separator() + "olopt.tmp");
    }
    std::string value;
    // The map iterates in name order, so when the formula of "b" runs, the weight "opt_a" is
    // already from this pass, whereas the formula of "a" runs before "opt_b" is renewed.
    for (const auto& [name, opt] : optMap) {
      const char* source;
      if ((opt.flags & OPT_FORCE) != 0) {
        // A failing forced formula does not fall back to the user value: the option gets no trace
        // line, no weight and no setOption call in this pass.
        if (!evalFormula(name, opt.auto_formula, value)) continue;
        log.log(kLogDebug, "OLOverride: Lua evaluated the value for :%s: to be :%s:\n",
                name.c_str(), value.c_str());
        source = "force";
      } else if ((opt.flags & OPT_USER) != 0) {
        value = opt.user_value;
        source = "user";
      } else if ((opt.flags & OPT_AUTO) != 0) {
        if (!evalFormula(name, opt.auto_formula, value)) continue;
        log.log(kLogDebug, "OLOverride: Lua evaluated the value for :%s: to be :%s:\n",
                name.c_str(), value.c_str());
        source = "auto";
      } else {
        value = opt.default_value;
        source = "default";
      }
      const bool secret = OLOptionTable::isSecret(name);
      if (trace != nullptr)
        logOpt_log(trace, name, secret ? OLOptionTable::kMaskedText : value, source);
      if (engine != nullptr) {
        // Formulas read the weights: a credential is never handed to them.
        if (!secret) engine->configOptions().setConfigWeight("opt_" + name, value);
        // Called with reloadMutex and optLock held, so the engine's setOption must not call back
        // into reloadOptions or a method that takes optLock exclusively, such as setOptUser; that
        // would deadlock.
        engine->setOption(name.c_str(), value.c_str(), false);
      }
    }
    if (trace != nullptr) logOpt_stop(trace);
  }
  // Outside the block above, so both locks are released before the engine acts on the new values.
  if (engine != nullptr) engine->reloadOptions();
}

void OLOverride::setLuaOptions() {
  if (engine == nullptr) return;
  std::map<std::string, std::string>& target = engine->luaOptionMap();
  OLThreadSafe::SharedGuard hold(optLock);
  std::string value;
  for (const auto& [name, opt] : optMap) {
    if (OLOptionTable::isSecret(name)) continue;
    value = opt.default_value;
    if ((opt.flags & OPT_AUTO) != 0) {
      // The formula writes into a copy, so a failed evaluation cannot disturb the default held in
      // `value`.
      std::string result = value;
      if (engine->configOptions().eval_formula(result, opt.auto_formula) == 0) value = result;
    }
    // Tested last so that the user value wins over the formula, even a forced one.
    if ((opt.flags & OPT_USER) != 0) value = opt.user_value;
    // emplace leaves an existing entry alone, so a value already in the engine's map survives
    // repeated calls.
    target.emplace(name, value);
  }
}

void OLOverride::printOptionsTable() {
  OLThreadSafe::SharedGuard hold(optLock);
  for (const auto& [name, opt] : optMap) {
    std::printf("%s\t\t", name.c_str());
    if ((opt.flags & OPT_DEFAULT) != 0) std::printf("default: %s\t\t", opt.default_value.c_str());
    if ((opt.flags & OPT_AUTO) != 0) std::printf("default: %s\t\t", opt.auto_formula.c_str());
    if ((opt.flags & OPT_USER) != 0) std::printf("default: %s\t\t", Shown(name, opt.user_value));
    std::printf("%s\n", (opt.flags & OPT_FORCE) != 0 ? "force: true" : "force: false");
  }
}

FILE* OLOverride::logOpt_start(const std::string& path) {
  // Never through a symbolic link, never into a file with other names
  // (hard links), and readable by the owner only: the trace lists the
  // engine's whole configuration. Truncated only after those checks.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* stream = nullptr;
  if (fd >= 0) {
    struct stat st{};
    // The checks look at the opened descriptor, not the path, so they describe the very file that
    // will be written. fchmod is needed because the mode given to open applies only when the file
    // is created; ftruncate comes last so that a rejected file keeps its contents.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        fchmod(fd, 0600) == 0 && ftruncate(fd, 0) == 0) {
      stream = fdopen(fd, "w");
    }
    // After a successful fdopen the stream owns the descriptor; it is closed here only when no
    // stream took it over.
    if (stream == nullptr) ::close(fd);
  }
  if (stream == nullptr) {
    log.log(kLogWarning, "WARNING: OLOverride : oloptlog: Could not open the file %s for writing\n",
            path.c_str());
    return nullptr;
  }
  traceFile = stream;
  return stream;
}

int OLOverride::logOpt_log(FILE* stream, const std::string& name, const std::string& value,
                           const std::string& source) {
  if (stream == nullptr ||
      std::fprintf(stream, "--%s-- --%s-- --%s--\n", name.c_str(), value.c_str(),
                   source.c_str()) < 0) {
    log.log(kLogWarning, "WARNING: OLOverride : oloptlog: Could not write to file");
    return 1;
  }
  return 0;
}

int OLOverride::logOpt_stop(FILE* stream) {
  // Cleared before fclose, since the stream is unusable afterwards even when closing fails, and
  // the destructor would otherwise close it a second time.
  if (stream == traceFile) traceFile = nullptr;
  // Output is buffered, so a write error such as a full disk may show up only here, after every
  // logOpt_log call has returned 0.
  if (stream == nullptr || std::fclose(stream) != 0) {
    log.log(kLogWarning, "WARNING: OLOverride : oloptlog: Could not close the file\n");
    return 1;
  }
  return 0;
}

}  // namespace Orlinde
