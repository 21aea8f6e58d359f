// OLRuleScreen: a match-impossibility test for the body and header rules of
// one rule set, used by the rule passes to skip regular expressions that
// cannot match a message. From each compiled body or header rule's pattern
// it derives the
// same word tree as the pre-filter (OLRuleBoolTree): literal words that any
// text the expression matches must contain. One pass (OLWordAutomaton) over
// the message
// texts (for a header rule: the values of its header) marks the dictionary
// words they contain; a rule whose tree is not satisfied by them cannot
// match any of those texts, so its expression is not run. Unlike the pre-filter's screen this one never changes a result:
// it only decides what the regular expression would answer.
//
// The screen leaves the rules' own pre-filter fields (wordTree, words,
// alwaysRun) alone; it marks each rule it screens with its slot
// (OLRule::screenSlot). A rule without a slot (-1) always runs.
//
// Thread safety: build() and clear() run while the rule copy is filled (one
// thread, the copy's write lock); findWords() and mayMatch() only read and
// keep their state in the caller's buffer, so scoring threads call them
// concurrently.
#ifndef ORLINDE_ENGINE_RULES_OLRULESCREEN_H_
#define ORLINDE_ENGINE_RULES_OLRULESCREEN_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rules/olwordautomaton.h"

namespace Orlinde {

class OLLog;
class OLRule;
class OLRuleBoolTree;

class OLRuleScreen {
 public:
  explicit OLRuleScreen(OLLog& log);
  ~OLRuleScreen();

  OLRuleScreen(const OLRuleScreen&) = delete;
  OLRuleScreen& operator=(const OLRuleScreen&) = delete;

  // Rebuilds the screen over `rules` (null entries skipped): every body
  // rule, and every header rule with an area word, with a compiled
  // expression whose pattern can be screened gets a slot; every other
  // rule's slot becomes -1. Every compiled body rule also
  // gets its expression group, every other rule with an area word its
  // area index. May throw std::bad_alloc;
  // the screen is then empty and every slot -1 or stale, so build (or
  // clear) must run again before the next use.
  void build(const std::vector<OLRule*>& rules);
  // Forgets every slot and word (rules keep their slot numbers; with an
  // empty screen mayMatch() answers true for them).
  void clear();

  bool empty() const { return slots_.empty(); }
  // Number of expression groups (OLRule::exprGroup): body rules with the
  // same compiled expression share one, so a pass matches it once per text.
  size_t groupCount() const { return groupCount_; }
  // The distinct area words of the other rules (OLRule::areaIndex), so a
  // pass looks each header up once instead of once per rule.
  size_t areaCount() const { return areas_.size(); }
  const std::string& area(size_t index) const { return areas_[index]; }
  // The slots of the screened header rules of area `index` (empty out of
  // range), so a pass judges them all from one collection of that
  // header's words.
  const std::vector<int32_t>& areaSlots(size_t index) const {
    static const std::vector<int32_t> kNone;
    return index < areaSlots_.size() ? areaSlots_[index] : kNone;
  }
  size_t slotCount() const { return slots_.size(); }
  size_t wordCount() const { return wordCount_; }

  // Marks in `found` (resized to wordCount() when shorter) every dictionary
  // word occurring in `length` bytes at `text`, compared in ASCII lower
  // case. Marks already set stay set, so several texts can be collected.
  void findWords(const char* text, size_t length, std::vector<uint8_t>& found) const;
  // False only when the rule in `slot` cannot match any text whose words
  // were collected in `found`; true for a slot out of range.
  bool mayMatch(int32_t slot, const std::vector<uint8_t>& found) const;

 private:
  // One node of a flattened word tree; children are nodes_[begin, end).
  struct Node {
    int32_t word;      // word id, or a negative value for none
    uint32_t begin;
    uint32_t end;
    bool alwaysTrue;
    bool isAnd;
  };

  // Gives `rule` a slot when its pattern's word tree can be built; the
  // tree's words join `screened`.
  bool addSlot(OLRule& rule, std::map<std::string, int>& wordIds,
               std::map<std::string, int>& screened);
  void flattenInto(const OLRuleBoolTree& tree, uint32_t at);
  bool eval(uint32_t node, const std::vector<uint8_t>& found, int depth) const;

  OLLog& log_;
  OLWordAutomaton words_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> slots_;  // slot -> root node
  size_t wordCount_ = 0;
  size_t groupCount_ = 0;
  std::vector<std::string> areas_;
  std::vector<std::vector<int32_t>> areaSlots_;  // area index -> header slots
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLRULESCREEN_H_
