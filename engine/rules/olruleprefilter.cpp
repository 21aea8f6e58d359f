#include "rules/olruleprefilter.h"

#include "rules/ollexgraph.h"
#include "rules/olrule.h"
#include "rules/olrulebooltree.h"

namespace Orlinde {

OLRulePreFilter::OLRulePreFilter() = default;

OLRulePreFilter::~OLRulePreFilter() = default;

void OLRulePreFilter::init(const std::vector<OLRule*>& rules) {
  areaTries.clear();
  wordIds.clear();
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
      std::unique_ptr<OLLexGraph>& trie = areaTries[rule->area];
      if (!trie) trie = std::make_unique<OLLexGraph>(rule->log);
      trie->insertWord(word, id->second);
    }
  }
}

void OLRulePreFilter::findTokens(std::set<int>& found, const std::string& area,
                                 const std::string& text) const {
  const auto it = areaTries.find(area);
  if (it == areaTries.end()) return;
  it->second->getAllMatchesLower(text.data(), text.size(), found);
}

void OLRulePreFilter::getPassRules(std::set<int>& result,
                                   const std::vector<OLRule*>& rules,
                                   const std::set<int>& found) const {
  for (const OLRule* rule : rules) {
    if (rule == nullptr || !rule->valid || rule->type != OLRule::kTypeBody) continue;
    if (rule->alwaysRun || !rule->wordTree || rule->wordTree->evalNode(found, 1)) {
      result.insert(rule->id);
    }
  }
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
