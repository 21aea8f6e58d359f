// Helpers shared by the rule-model tests: building rule lines from columns,
// and a log whose lines can be read back.
#ifndef ORLINDE_TESTS_ENGINE_RULES_RULES_TEST_UTIL_H_
#define ORLINDE_TESTS_ENGINE_RULES_RULES_TEST_UTIL_H_

#include <string>
#include <vector>

#include "common/test_util.h"
#include "foundation/ollog.h"

namespace orlinde_test {

// The columns joined by TAB bytes: one rule line.
inline std::string RuleLine(const std::vector<std::string>& columns) {
  std::string line;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) line += '\t';
    line += columns[i];
  }
  return line;
}

// A log writing to a file in its own temporary directory at the given
// verbosity; text() returns everything written so far.
class CapturedLog {
 public:
  explicit CapturedLog(int verbosity) : dir_("orlinde_rules_log") {
    log.verbosity = verbosity;
    log.setFilename(dir_.path(), "rules.log");
  }
  std::string text() const { return ReadFile(dir_.file("rules.log")); }

  Orlinde::OLLog log;

 private:
  TempDir dir_;
};

}  // namespace orlinde_test

#endif  // ORLINDE_TESTS_ENGINE_RULES_RULES_TEST_UTIL_H_
