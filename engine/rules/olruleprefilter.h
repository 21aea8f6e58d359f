// OLRulePreFilter: screens body rules before their regular expressions run.
// From each body rule's pattern it derives a tree of literal words that any
// matching text must contain (OLRuleBoolTree), collects the words of all
// body rules in one trie per rule area (OLLexGraph), finds in one walk over a
// message text every dictionary word that occurs in it, and selects the body
// rules whose word tree is satisfied. A rule it cannot screen always runs;
// the screen never drops a rule whose expression matches the texts it was
// given.
//
// Thread safety: init() runs while the rule copy is filled (one thread,
// copy's write lock). findTokens() and getPassRules() only read the
// pre-filter and the rules' trees and keep their state in the caller's
// sets, so scoring threads call them concurrently.
#ifndef ORLINDE_ENGINE_RULES_OLRULEPREFILTER_H_
#define ORLINDE_ENGINE_RULES_OLRULEPREFILTER_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rules/olwordautomaton.h"

namespace Orlinde {

class OLLexGraph;
class OLRule;

class OLRulePreFilter {
 public:
  OLRulePreFilter();
  ~OLRulePreFilter();

  OLRulePreFilter(const OLRulePreFilter&) = delete;
  OLRulePreFilter& operator=(const OLRulePreFilter&) = delete;

  // Rebuilds everything from `rules` (the rule set's evaluation order):
  // word ids restart at 0; every rule with `validAtLoad` whose placement is
  // neither exactly 2 nor 4 gets its word tree (OLRule::buildBoolTree) and
  // its words enter the trie of its area. Null entries are skipped. May
  // throw std::bad_alloc; init must then run again before the next use.
  void init(const std::vector<OLRule*>& rules);

  // Adds to `found` the id of every dictionary word of `area` that occurs
  // in `text` (compared in lower case; the whole text, NUL bytes included).
  // Nothing for an area without words.
  void findTokens(std::set<int>& found, const std::string& area,
                  const std::string& text) const;

  // Adds to `result` the id of every valid body rule in `rules` that must
  // run given the words in `found`: rules that always run, rules without a
  // word tree (the screen knows nothing about them), and rules whose tree
  // is satisfied.
  void getPassRules(std::set<int>& result, const std::vector<OLRule*>& rules,
                    const std::set<int>& found) const;

  // Number of distinct words, and the trie of an area (null when none).
  size_t wordCount() const { return wordIds.size(); }
  const OLLexGraph* trie(const std::string& area) const;
  // The id of a dictionary word, -1 when it is not in the dictionary.
  int wordId(const std::string& word) const;

 private:
  std::map<std::string, std::unique_ptr<OLLexGraph>> areaTries;
  // The same words per area as an automaton, which findTokens() runs.
  std::map<std::string, OLWordAutomaton> areaWords;
  std::map<std::string, int> wordIds;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLRULEPREFILTER_H_
