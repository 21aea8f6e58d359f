// Test helper: a configuration directory holding the rule files that
// scripts/build_rule_files.py makes from tests/data/rules/testconf.rules.
#ifndef ORLINDE_TESTS_ENGINE_CORE_RULE_FILES_UTIL_H_
#define ORLINDE_TESTS_ENGINE_CORE_RULE_FILES_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"

namespace orlinde_test {

inline std::string RuleFileScript() {
  return std::string(ORLINDE_SOURCE_DIR) + "/scripts/build_rule_files.py";
}

inline std::string TestRuleSource() {
  return std::string(ORLINDE_TEST_DATA) + "/rules/testconf.rules";
}

// Runs the rule-file script on `source` into `outdir`; the names written,
// one per line, or an empty list after a test failure.
inline std::vector<std::string> BuildRuleFiles(const std::string& source,
                                               const std::string& outdir,
                                               const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {source, outdir};
  args.insert(args.end(), extra.begin(), extra.end());
  const CommandResult r = RunPythonScript(RuleFileScript(), args);
  EXPECT_EQ(r.status, 0) << r.out;
  if (r.status != 0) return {};
  std::vector<std::string> names;
  for (const std::string& line : SplitLines(r.out)) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

}  // namespace orlinde_test

#endif  // ORLINDE_TESTS_ENGINE_CORE_RULE_FILES_UTIL_H_
