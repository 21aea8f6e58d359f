// OLOptions: the reader of the configuration file ("orlinde.conf", or
// "orlinde_dbg.conf" for the debug pass) and the holder of the
// configuration weights with their formula evaluator.
//
// File syntax: "key = value" lines; "#" starts a comment only as the first
// character of a line (after leading white space); a backslash as the last
// character of a trimmed line continues it on the next line (pieces joined
// with nothing between them, the next piece's leading white space dropped);
// one pair of matching double or single quotes around a value is removed;
// lines without "=" are kept as bad lines until validateOptions reports them.
// The file is read in chunks of at most kChunkChars characters; a physical
// line longer than that is joined from its chunks without trimming inside
// it, and always ends at its own newline.
//
// Thread safety: init, parse, parseline, the getters and validateOptions run
// on the one thread of the engine's constructor, initialise and reload-options
// paths and take no lock (settings and badLines are not guarded). The
// weights are guarded by weightsLock; every weight operation and eval_formula
// is safe for concurrent use. Lock order: the option store's optLock before
// weightsLock.
#ifndef ORLINDE_ENGINE_CONFIG_OLOPTIONS_H_
#define ORLINDE_ENGINE_CONFIG_OLOPTIONS_H_

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/ollua.h"
#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLConfigEngine;
class OLLog;
class OLOverride;

class OLOptions {
 public:
  // Characters of one chunk read from the file (a 1023-byte line buffer).
  static constexpr int kChunkChars = 1022;

  // Stores both (not owned; `engine` may be null, then nothing is handed on
  // and sdk_version is empty), creates the evaluator and sets the initial
  // weights with initConfigWeights(false).
  OLOptions(OLConfigEngine* engine, OLLog& log);
  ~OLOptions() = default;

  OLOptions(const OLOptions&) = delete;
  OLOptions& operator=(const OLOptions&) = delete;

  // ---- configuration file ----

  // Empties settings, reads <confdir>/orlinde.conf (orlinde_dbg.conf when
  // `dbg`), and hands every entry to the engine's setOption(key, value,
  // true) in key order (byte order). Returns the number of entries; a
  // missing file gives 0. `store` is not consulted.
  int init(std::string confdir, OLOverride* store, bool dbg);
  // Reads one file into settings and badLines. False, with nothing changed,
  // when it cannot be opened for reading.
  bool parse(const std::string& path);
  // As parse, on an open stream (not closed here).
  void parseStream(FILE* file);
  // Parses one logical line; `line` is modified.
  void parseline(std::string& line);

  // The value of `key` (even an empty one), or `def` when absent.
  std::string getSettingString(const std::string& key, std::string def);
  // The value as a decimal integer (strtol manner) bounded to [lo, hi] with
  // a level-5 warning when clamped; `def` when absent or empty.
  int getSettingInt(const std::string& key, int def, int lo, int hi);
  // "yes" -> true, "no" -> false; `def` when absent, and with a level-5
  // warning when empty or anything else.
  bool getSettingBool(const std::string& key, bool def);
  // At a log verbosity above 4 reports every non-empty bad line and, when
  // `store` is given, every key of settings the store does not know; then
  // empties badLines.
  void validateOptions(OLOverride* store);

  // ---- configuration weights ----

  // Sets the thirteen preferences and resources to their initial values,
  // then sdk_version, and with `withProductId` the productid weight.
  void initConfigWeights(bool withProductId);
  // Applies a preset or a comma-separated list of weight items. Preset
  // names and items are matched after lower-casing. Returns 0.
  int setAutoConfig(const std::string& value);
  // Applies one "key:value" item (blanks and tabs ignored). Returns 0,
  // ORLINDE_RC_INVALID_OPTION_KEY (unknown key) or ORLINDE_RC_INVALID_OPTION_VALUE (value not a
  // whole number 0..100, nor "auto").
  int processWeight(const std::string& item);
  void setConfigWeight(const std::string& key, const std::string& value);
  // The weight's value, or "" when absent.
  void getConfigWeight(const std::string& key, std::string& out);
  bool isKeyInConfigWeights(const std::string& key);
  // Replaces `out` with a copy of the weights.
  void getConfigWeightsCopy(std::map<std::string, std::string>& out);
  // Evaluates an option formula over a copy of the weights (OLLua). Returns
  // 0 with the result in `out`, or 1.
  int eval_formula(std::string& out, const std::string& formula);
  // The automatic value of a preference or resource. Returns 0, or ORLINDE_RC_INVALID_OPTION_KEY
  // for any other key.
  int getAutoWeight(const std::string& key, std::string& out);

  // Read-only views for tests and diagnostics.
  const std::map<std::string, std::string>& currentSettings() const { return settings; }
  const std::vector<std::string>& currentBadLines() const { return badLines; }

 private:
  OLConfigEngine* engine;  // not owned
  OLLog& log;              // not owned
  OLLua lua;
  OLThreadSafe weightsLock;
  std::map<std::string, std::string> settings;      // unguarded (see top)
  std::vector<std::string> badLines;                // unguarded (see top)
  std::map<std::string, std::string> configWeights; // guarded by weightsLock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CONFIG_OLOPTIONS_H_
