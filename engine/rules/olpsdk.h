// OLPsdk: the pattern-scanner loader: loads the pattern-scanner library
// "libpatscan.so" of the configuration directory and keeps one scanner
// context of it.
//
// Loading the library belongs to the pattern-scanner layer; until that is
// attached the loader loads nothing: the constructor logs the failed
// initialisation, no context exists and the pattern map is empty, so no rule
// becomes a pattern rule.
//
// Safe for concurrent use (it keeps no state after construction).
#ifndef ORLINDE_ENGINE_RULES_OLPSDK_H_
#define ORLINDE_ENGINE_RULES_OLPSDK_H_

#include <map>
#include <string>

namespace Orlinde {

class OLLog;

class OLPsdk {
 public:
  static constexpr const char* kLibraryName = "libpatscan.so";

  // Loads the library from `dir` and initialises it with `count` scanners
  // and `second`; logs "PSDK initialization error" at level 5 when no
  // context results (always, here).
  OLPsdk(int count, int second, const std::string& dir, OLLog& log);
  OLPsdk(const OLPsdk&) = delete;
  OLPsdk& operator=(const OLPsdk&) = delete;

  bool hasContext() const { return false; }
  // Fills `map` (pattern text, an area word in capitals, ":" and the
  // pattern, to its type number): nothing while no library is loaded.
  void get_pattern_map(std::map<std::string, int>& map) const;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLPSDK_H_
