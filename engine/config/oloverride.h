// OLOverride: the engine's option store. For every option of the option
// table (OLOptionTable) it keeps the built-in default, an automatic formula
// supplied by the update service, a user value set by the host or the
// configuration file, and flags saying which of them are in force.
//
// Effective value: the formula's result when OPT_FORCE is set, else the user
// value when OPT_USER is set, else the formula's result when OPT_AUTO is
// set, else the default.
//
// Queries (getOption) come in three forms: "<name>" answers the user value
// or "auto"; "<name>_value" the user value, else the default when no formula
// is in force, else the formula's result; "<name>_realvalue" the effective
// value. "use_cache" is an alias of "extended_rules" for queries and
// setOptUser.
//
// Server override lines (data set 21: parse_start, parse_line, parse_end)
// turn "opt" lines into formulas; lines naming an option that tunes no
// scoring (OLOptionTable::kLocalOnly) are ignored with a warning. Every
// accepted line is recorded in the merge map, which writeFullFile writes as
// one merged override file.
//
// Credentials (OLOptionTable::kSecret) never reach a log line, the option
// trace "olopt.tmp", the configuration weights or the Lua option map.
//
// Thread safety: safe for concurrent use. optLock guards the values and
// flags of optMap (the set of names is fixed at construction, so lookups
// need no lock); mergeLock guards mergeMap, lastFullFile and lastIncrFile;
// reloadMutex serialises reloadOptions passes and guards traceFile.
// Lock order: reloadMutex, then optLock, then OLOptions' weightsLock;
// mergeLock is never held with another of them.
#ifndef ORLINDE_ENGINE_CONFIG_OLOVERRIDE_H_
#define ORLINDE_ENGINE_CONFIG_OLOVERRIDE_H_

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/olresult.h"
#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLConfigEngine;
class OLLog;

class OLOverride {
 public:
  static constexpr int OPT_FORCE = 1;
  static constexpr int OPT_USER = 2;
  static constexpr int OPT_AUTO = 4;
  static constexpr int OPT_DEFAULT = 8;

  // Result codes shared with the engine's public interface.
  static constexpr int kUnknownOption = ORLINDE_RC_INVALID_OPTION_KEY;
  static constexpr int kAlreadyApplied = ORLINDE_RC_RULES_UP_TO_DATE;

  struct opt_struct {
    std::string default_value;
    std::string auto_formula;  // Lua chunk defining option_eval
    std::string user_value;
    int flags = 0;
  };

  // Stores both (not owned; `engine` may be null for a store that only
  // answers queries) and builds the option table: every option has its
  // default and exactly OPT_DEFAULT.
  OLOverride(OLConfigEngine* engine, OLLog& log);
  ~OLOverride();

  OLOverride(const OLOverride&) = delete;
  OLOverride& operator=(const OLOverride&) = delete;

  // ---- option values and flags ----

  // Sets the default of `name`, adding the option when absent. Only while
  // the table is built.
  void set_default_opt(const std::string& name, const std::string& value);
  // User value of `name` ("use_cache" means "extended_rules"); sets
  // OPT_USER. 0, or ORLINDE_RC_INVALID_OPTION_KEY when unknown.
  int setOptUser(const std::string& name, const std::string& value);
  // Clears OPT_USER (text kept). 0, or ORLINDE_RC_INVALID_OPTION_KEY when unknown.
  int unsetOptUser(const std::string& name);
  // Formula of `name`; sets OPT_AUTO and sets or clears OPT_FORCE. 0, or
  // ORLINDE_RC_INVALID_OPTION_KEY when unknown.
  int setOptAuto(const std::string& name, const std::string& formula, bool force);
  // Clears OPT_AUTO and OPT_FORCE. 0, or ORLINDE_RC_INVALID_OPTION_KEY when unknown.
  int unsetOptAuto(const std::string& name);
  // Clears OPT_AUTO and OPT_FORCE of every option.
  void unsetAllOptAuto();
  // Answers a query in one of the three forms (see top). 0, ORLINDE_RC_INVALID_OPTION_KEY with
  // `out` unchanged for an unknown name, or ORLINDE_RC_NO_MEMORY when memory runs out. A formula
  // that fails is logged and leaves `out` as it was (still 0).
  int getOption(const std::string& query, std::string& out);
  // Whether `name` is in the table (exact, case-sensitive).
  bool isValidOptionName(const std::string& name) const;

  // Computes every effective value in name order and hands it to the
  // engine's setOption(name, value, false), records it as the weight
  // "opt_<name>" and, at a log verbosity above 4, in the trace
  // <working directory>/olopt.tmp; then calls the engine's reloadOptions.
  // An option whose formula fails is skipped for this pass.
  void reloadOptions();
  // Inserts a value of every option (the user value, else the formula's
  // result, else the default; OPT_FORCE not considered) into the engine's
  // Lua option map where that map has no entry of the name yet.
  void setLuaOptions();
  // Diagnostic dumps to standard output.
  void printOptionsTable();
  void printmergemap();

  // ---- option trace ----

  // Creates or truncates `path` (never through a symbolic link, mode 0600)
  // and keeps the stream in traceFile. Null, after a level-5 warning, when
  // it cannot be opened.
  FILE* logOpt_start(const std::string& path);
  // Writes "--name-- --value-- --source--". 0, or 1 after a warning.
  int logOpt_log(FILE* stream, const std::string& name, const std::string& value,
                 const std::string& source);
  // Closes the stream. 0, or 1 after a warning.
  int logOpt_stop(FILE* stream);

  // ---- server override lines and merged file ----

  // Starts a load of the override files `fullName` and `incrName`: ORLINDE_RC_RULES_UP_TO_DATE
  // when the pair equals the one applied last (nothing changes); else
  // records the pair, removes every formula, empties the merge map and
  // returns 0.
  int parse_start(const std::string& fullName, const std::string& incrName);
  // Applies one line split into fields (sign, kind, name, value, ...).
  void parse_line(const std::vector<std::string>& fields);
  // Ends a load: reloadOptions(). Returns 0.
  int parse_end();
  // Records one line of at least four fields in the merge map.
  void mergeLine(const std::vector<std::string>& fields);
  void addToMergeMap(const std::string& key, const std::string& value);
  void removeFromMergeMap(const std::string& key);
  void clearMergeMap();
  // Writes every merge-map entry as "+,<key>,<value>\n" in key order
  // through the engine's data-file writer (encrypted, MD5 trailer). In key
  // and value, "\", "," and newline are written with a backslash before
  // them. 0, 1 when a write failed (the target is left as it was), 2 when
  // the file could not be opened.
  int writeFullFile(const std::string& path);
  // Applies the built-in formula line of num_rule_copies and parse_end().
  // Returns 1.
  int initial_overrides();

  // A copy of the merge map (tests and diagnostics).
  std::map<std::string, std::string> mergeMapCopy();

 private:
  void initialize_opt_map();
  // Evaluates the formula of `name`; false after the level-5 warning.
  bool evalFormula(const std::string& name, const std::string& formula, std::string& out);

  std::mutex reloadMutex;
  FILE* traceFile = nullptr;  // guarded by reloadMutex
  OLThreadSafe optLock;
  std::map<std::string, std::string> mergeMap;  // guarded by mergeLock
  OLThreadSafe mergeLock;
  std::string lastFullFile;  // guarded by mergeLock
  std::string lastIncrFile;  // guarded by mergeLock
  OLLog& log;
  OLConfigEngine* engine;  // not owned
  std::map<std::string, opt_struct> optMap;  // values and flags guarded by optLock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CONFIG_OLOVERRIDE_H_
