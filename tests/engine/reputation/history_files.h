// Test helpers of the learned-history tests: history files written from
// literal PHP text and read back as text, rule sets and training views.
#ifndef ORLINDE_TESTS_ENGINE_REPUTATION_HISTORY_FILES_H_
#define ORLINDE_TESTS_ENGINE_REPUTATION_HISTORY_FILES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "reputation/oltrainingmessage.h"
#include "rules/olrule.h"
#include "rules/olrulevector.h"

namespace orlinde_test {

// Writes `text` as a history file (the full form is enciphered). False when
// the file could not be written.
inline bool WriteHistoryFile(const std::string& path, const std::string& text, bool encrypt) {
  Orlinde::OLgzbf file;
  if (!file.openWrite(path, encrypt, true)) return false;
  if (!text.empty() && file.write(text.data(), static_cast<uint32_t>(text.size())) < 0) {
    file.close();
    return false;
  }
  return file.close() && !file.error();
}

// The PHP text of a history file without its MD5 trailer; "" when it cannot
// be read.
inline std::string ReadHistoryText(const std::string& path, bool encrypt) {
  Orlinde::OLgzbf file;
  if (!file.openRead(path, encrypt, true)) return "";
  std::string text;
  char chunk[4096];
  int n;
  while ((n = file.read(chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  file.close();
  if (file.error() || text.size() < 32) return "";
  return text.substr(0, text.size() - 32);
}

inline bool HavePhp() {
  return RunCommand("php -r 'echo serialize(1);' 2>/dev/null").out == "i:1;";
}

// A rule set of body rules with the given ids, and the hit and time maps of
// one message over it.
struct RuleMessage {
  explicit RuleMessage(const std::vector<int>& ids) : rules(log) {
    for (int id : ids) {
      const std::string line = std::to_string(id) + "\tbody\tw" + std::to_string(id) + "\ti\t1\t1";
      rules.replaceRule(line.c_str(), 0, 8000002, 100);
    }
  }
  Orlinde::OLTrainingMessage view(int ruleScore) const {
    Orlinde::OLTrainingMessage m;
    m.ruleHits = &hits;
    m.ruleTimes = &times;
    m.rules = &rules;
    m.ruleScore = ruleScore;
    m.words = &words;
    return m;
  }
  Orlinde::OLLog log;
  Orlinde::OLRuleVector rules;
  std::map<int, int> hits;
  std::map<int, long long> times;
  std::set<std::string> words;
};

}  // namespace orlinde_test

#endif  // ORLINDE_TESTS_ENGINE_REPUTATION_HISTORY_FILES_H_
