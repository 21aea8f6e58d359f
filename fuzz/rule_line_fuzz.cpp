// Fuzzes the rule-line reader and what is built from rule lines: the rule
// set with its pass split, boolean evaluation, the body-rule screen, and the
// obfuscated-word and edit-distance matchers on the same text.
//
// Input layout: byte 0 holds flags (bit 0: fraud-only ordering, bit 1:
// delete the second line after loading); the rest is split at "\n" into
// rule lines, and the last line is also the subject text. Invariants
// checked: the pass counts stay inside the rule set, the screen lets
// through every body rule whose expression matches the subject, the
// edit-distance screen lets through every token the look-up finds, and the
// spam-word list prepared for scanning finds what the whole list finds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/ollog.h"
#include "rules/oleditdistance.h"
#include "rules/olfuzzymatch.h"
#include "rules/olrule.h"
#include "rules/olruleprefilter.h"
#include "rules/olrulevector.h"

using Orlinde::OLEditDistance;
using Orlinde::OLFuzzyMatch;
using Orlinde::OLLog;
using Orlinde::OLRule;
using Orlinde::OLRulePreFilter;
using Orlinde::OLRuleVector;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = input.find('\n', start);
    lines.push_back(input.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  static OLLog log;
  OLRuleVector set(log);
  for (const std::string& line : lines) set.replaceRule(line.c_str(), 17, 8000002, 200);
  if ((flags & 2) != 0 && lines.size() > 1) set.deleteRule(lines[1].c_str());
  set.fixHammyDependents((flags & 1) != 0);
  if (set.frontCount < 0 || set.frontCount > set.firstPassCount ||
      set.firstPassCount > static_cast<int32_t>(set.rules.size())) {
    Fail("pass counts outside the rule set");
  }

  const std::string& subject = lines.back();
  std::map<int, int> hits;
  for (const OLRule* r : set.rules) {
    if (r->score(subject.data(), static_cast<int>(subject.size()), false)) hits[r->id] = 1;
  }
  for (const OLRule* r : set.rules) {
    if (r->type == OLRule::kTypeBoolean && r->booleanEval(hits)) hits[r->id] = 1;
  }
  (void)set.rob_compute_spamicity(hits);

  OLRulePreFilter filter;
  filter.init(set.rules);
  std::set<int> found, pass;
  filter.findTokens(found, "body", subject);
  filter.getPassRules(pass, set.rules, found);
  for (const OLRule* r : set.rules) {
    if (r->type == OLRule::kTypeBody && r->positive &&
        r->score(subject.data(), static_cast<int>(subject.size()), false) && pass.count(r->id) == 0) {
      Fail("the screen skipped a body rule that matches");
    }
  }

  OLEditDistance dictionary;
  OLFuzzyMatch::WordList words;
  for (const OLRule* r : set.rules) {
    dictionary.CreateSpamDictionary(r->pattern);
    words.emplace_back(r->pattern, r->parentId & 3);
  }
  std::vector<std::string> tokens;
  OLEditDistance::Tokenize(subject, tokens, " \r\n");
  for (const std::string& token : tokens) {
    std::string word, cleaned, deep;
    int index = 0;
    dictionary.lookup(token, word, cleaned, deep, index, true, (flags & 4) != 0);
    // The screen may turn away only tokens the look-up without its
    // distance stage misses, with or without the deep fold.
    for (const bool lite : {true, false}) {
      if (dictionary.lookup(token, word, cleaned, deep, index, lite, false) &&
          !dictionary.mayMatch(token)) {
        Fail("the edit-distance screen turned away a token the look-up finds");
      }
    }
  }
  OLFuzzyMatch matcher(log);
  OLFuzzyMatch::HitMap spamHits;
  matcher.find_spam_words(subject, words, spamHits);
  // The list prepared by first letters (one walk over the text, candidates
  // by the first two letters) must find what the whole list finds.
  OLFuzzyMatch::HitMap preparedHits;
  matcher.find_spam_words(subject, OLFuzzyMatch::WordIndex(words), preparedHits);
  if (preparedHits != spamHits) Fail("the prepared word list found other words than the whole list");
  return 0;
}
