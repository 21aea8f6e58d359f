/*
 * Collects the literal words of the rules' patterns under one numbering and uses the words
 * occurring in a message text to pick the body rules to run. init() has to come first: it lets
 * each rule build its word tree against the shared ids and then builds one automaton per area.
 * findTokens() turns a text into a set of word ids, and getPassRules() evaluates the rules' trees
 * over such a set.
 */
#include "rules/olruleprefilter.h"

#include <algorithm>
#include <utility>

#include "rules/ollexgraph.h"
#include "rules/olrule.h"
#include "rules/olrulebooltree.h"

namespace Orlinde {

OLRulePreFilter::OLRulePreFilter() = default;

OLRulePreFilter::~OLRulePreFilter() = default;

void OLRulePreFilter::init(const std::vector<OLRule*>& rules) {
  areaTries.clear();
  areaWords.clear();
  wordIds.clear();
  std::map<std::string, std::map<std::string, int>> words;  // area -> word -> id
  for (OLRule* rule : rules) {
    if (rule == nullptr || !rule->validAtLoad) continue;
    if (rule->placement == OLRule::kPlacementPatternLibrary ||
        rule->placement == OLRule::kPlacementPhraseList) {
      continue;
    }
    rule->buildBoolTree(wordIds);
    for (const std::string& word : rule->words) {
      if (word.empty()) continue;
      const auto id = wordIds.find(word);
      if (id == wordIds.end()) continue;
      // A word used in two areas has one id but is entered under each of them, so a text is
      // compared only with the words of its own area.
      std::unique_ptr<OLLexGraph>& trie = areaTries[rule->area];
      if (!trie) trie = std::make_unique<OLLexGraph>(rule->log);
      trie->insertWord(word, id->second);
      words[rule->area][word] = id->second;
    }
  }
  for (const auto& [area, list] : words) {
    areaWords[area].build(std::vector<std::pair<std::string, int>>(list.begin(), list.end()));
  }
}

void OLRulePreFilter::findTokens(std::set<int>& found, const std::string& area,
                                 const std::string& text) const {
  const auto it = areaWords.find(area);
  if (it == areaWords.end()) return;
  std::vector<uint8_t> marks(wordIds.size(), 0);
  it->second.mark(text.data(), text.size(), marks);
  for (size_t id = 0; id < marks.size(); ++id) {
    // Ids come in ascending order, so the end hint makes each insertion cheap when `found` starts
    // empty.
    if (marks[id] != 0) found.insert(found.end(), static_cast<int>(id));
  }
}

void OLRulePreFilter::getPassRules(std::set<int>& result,
                                   const std::vector<OLRule*>& rules,
                                   const std::set<int>& found) const {
  // The trees are evaluated over a bitmap of `found` when it holds only
  // ids the bitmap can represent (every id of this dictionary can).
  std::vector<uint8_t> marks;
  // The set is ordered, so its first and last id bound the rest: with 10 words, {2, 9} goes
  // through the bitmap and {2, 10} through the set itself, since 10 would be written past the
  // bitmap's end.
  const bool useMarks =
      found.empty() || (*found.begin() >= 0 && static_cast<size_t>(*found.rbegin()) < wordIds.size());
  if (useMarks) {
    marks.assign(wordIds.size(), 0);
    for (int id : found) marks[static_cast<size_t>(id)] = 1;
  }
  std::vector<int> pass;
  for (const OLRule* rule : rules) {
    if (rule == nullptr || !rule->valid || rule->type != OLRule::kTypeBody) continue;
    if (rule->alwaysRun || !rule->wordTree ||
        (useMarks ? rule->wordTree->evalNode(marks, 1) : rule->wordTree->evalNode(found, 1))) {
      pass.push_back(rule->id);
    }
  }
  // In ascending order each insertion lands at the end.
  std::sort(pass.begin(), pass.end());
  for (int id : pass) result.insert(result.end(), id);
}

const OLLexGraph* OLRulePreFilter::trie(const std::string& area) const {
  const auto it = areaTries.find(area);
  return it == areaTries.end() ? nullptr : it->second.get();
}

int OLRulePreFilter::wordId(const std::string& word) const {
  const auto it = wordIds.find(word);
  return it == wordIds.end() ? -1 : it->second;
}

}  // namespace Orlinde
