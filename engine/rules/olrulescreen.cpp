/*
 * Turns the patterns of compiled body and header rules into flat word trees and answers from a
 * bitmap of found words whether a rule could match. build() numbers areas and expression groups,
 * and addSlot() builds each pattern's tree, prunes it and has flattenInto() copy it into one node
 * array. During a pass, findWords() fills the caller's bitmap and mayMatch() evaluates the slot's
 * tree over it. An unknown slot or a tree that is too deep counts as a possible match.
 */
#include "rules/olrulescreen.h"

#include <map>
#include <set>
#include <string>

#include "rules/olrule.h"
#include "rules/olrulebooltree.h"

namespace Orlinde {

OLRuleScreen::OLRuleScreen(OLLog& log) : log_(log) {}

OLRuleScreen::~OLRuleScreen() = default;

void OLRuleScreen::clear() {
  words_.clear();
  nodes_.clear();
  slots_.clear();
  wordCount_ = 0;
  groupCount_ = 0;
  areas_.clear();
  areaSlots_.clear();
}

void OLRuleScreen::build(const std::vector<OLRule*>& rules) {
  clear();
  for (OLRule* rule : rules) {
    if (rule == nullptr) continue;
    rule->screenSlot = -1;
    rule->exprGroup = -1;
    rule->areaIndex = -1;
  }
  std::map<std::string, int32_t> areaIndexes;
  for (OLRule* rule : rules) {
    if (rule == nullptr || rule->type == OLRule::kTypeBody || rule->area.empty()) continue;
    // emplace() keeps the number of an area already seen, so areas A, B, A give indexes 0, 1, 0
    // and areas_ holds each name once.
    const auto added = areaIndexes.emplace(rule->area, static_cast<int32_t>(areas_.size()));
    if (added.second) areas_.push_back(rule->area);
    rule->areaIndex = added.first->second;
  }
  std::map<std::string, int> wordIds;
  std::map<std::string, int> screened;  // the words of the pruned trees
  // The compiled program depends on the pattern, the option letters and
  // the match limit only.
  std::map<std::string, int32_t> groups;
  std::string key;
  areaSlots_.resize(areas_.size());
  for (OLRule* rule : rules) {
    if (rule == nullptr || rule->compiled == nullptr) continue;
    const bool header = rule->type == OLRule::kTypeHeader && rule->areaIndex >= 0;
    if (rule->type != OLRule::kTypeBody && !header) continue;
    if (header) {
      if (!addSlot(*rule, wordIds, screened)) continue;
      areaSlots_[static_cast<size_t>(rule->areaIndex)].push_back(rule->screenSlot);
      continue;
    }
    // The options are written in a fixed order, so modifiers "si" and "is" share a group. Pattern
    // abc with "i" and limit 1000 gives abc, a NUL, then i--1000.
    key.assign(rule->pattern);
    key.push_back('\0');
    for (char option : {'i', 'm', 's'}) {
      key.push_back(rule->modifiers.find(option) != std::string::npos ? option : '-');
    }
    key.append(std::to_string(rule->matchLimit));
    rule->exprGroup = groups.emplace(key, static_cast<int32_t>(groups.size())).first->second;
    addSlot(*rule, wordIds, screened);
  }
  words_.build(std::vector<std::pair<std::string, int>>(screened.begin(), screened.end()));
  // Counts the ids of words lost in pruning too, because the bitmap is indexed by id and not by
  // position among the searched words.
  wordCount_ = wordIds.size();
  groupCount_ = groups.size();
}

bool OLRuleScreen::addSlot(OLRule& rule, std::map<std::string, int>& wordIds,
                           std::map<std::string, int>& screened) {
  OLRuleBoolTree tree(log_);
  // A pattern the tree cannot describe is not screened: its expression
  // always runs.
  if (!tree.initFromPcre(rule.pattern, wordIds)) return false;
  tree.prune(1);
  std::set<std::string> words;
  tree.getAllWords(words);
  for (const std::string& word : words) {
    const auto id = wordIds.find(word);
    if (id != wordIds.end()) screened[word] = id->second;
  }
  const uint32_t root = static_cast<uint32_t>(nodes_.size());
  nodes_.emplace_back();
  flattenInto(tree, root);
  rule.screenSlot = static_cast<int32_t>(slots_.size());
  slots_.push_back(root);
  return true;
}

void OLRuleScreen::flattenInto(const OLRuleBoolTree& tree, uint32_t at) {
  uint32_t count = 0;
  for (const auto& child : tree.getChildren()) count += child ? 1 : 0;
  // The children get one contiguous block before any of them is descended into, so their own
  // children land behind it. A root at 0 with two children takes 1 and 2 (begin 1, end 3), and the
  // first child's children start at 3.
  const uint32_t begin = static_cast<uint32_t>(nodes_.size());
  Node& node = nodes_[at];
  node.word = tree.getWordId();
  node.alwaysTrue = tree.isAlwaysTrue();
  node.isAnd = tree.isAndNode();
  node.begin = begin;
  node.end = begin + count;
  nodes_.resize(begin + count);  // `node` is not used past this point
  uint32_t k = begin;
  for (const auto& child : tree.getChildren()) {
    if (child) flattenInto(*child, k++);
  }
}

void OLRuleScreen::findWords(const char* text, size_t length,
                             std::vector<uint8_t>& found) const {
  if (found.size() < wordCount_) found.resize(wordCount_, 0);
  words_.mark(text, length, found);
}

// The word tree's evaluation (OLRuleBoolTree::evalNode) over the flattened
// nodes and a word bitmap, with the same depth limit.
bool OLRuleScreen::eval(uint32_t index, const std::vector<uint8_t>& found, int depth) const {
  // The tree combines its words by "and" and "or" without negation, so answering true for a branch
  // too deep can make a rule run needlessly but cannot rule one out.
  if (depth > OLRuleBoolTree::kMaxDepth) return true;
  const Node& node = nodes_[index];
  bool own;
  if (node.alwaysTrue) {
    own = true;
  } else if (node.word >= 0) {
    own = static_cast<size_t>(node.word) < found.size() && found[node.word] != 0;
  } else {
    // A node without a word is neutral, true under "and" and false under "or", so its children
    // decide. With no children, the "and" node is satisfied and the "or" node is not.
    own = node.word == OLRuleBoolTree::kNoWord && node.isAnd;
  }
  if (node.isAnd) {
    if (!own) return false;
    for (uint32_t c = node.begin; c < node.end; ++c) {
      if (!eval(c, found, depth + 1)) return false;
    }
    return true;
  }
  if (own) return true;
  for (uint32_t c = node.begin; c < node.end; ++c) {
    if (eval(c, found, depth + 1)) return true;
  }
  return false;
}

bool OLRuleScreen::mayMatch(int32_t slot, const std::vector<uint8_t>& found) const {
  if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return true;
  return eval(slots_[static_cast<size_t>(slot)], found, 1);
}

}  // namespace Orlinde
