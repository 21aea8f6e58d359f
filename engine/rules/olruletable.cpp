/*
 * Copies the fields the passes test first from the rules into a compact array and derives bitmaps
 * from it, 64 rules a word. build() fills the entries, then the bitmaps that depend on their
 * flags, and then evaluates each valid boolean rule once without hits to find those that can stay
 * idle. For these it keeps pairs of operand and rule index in sorted order, which dependentsOf()
 * searches.
 */
#include "rules/olruletable.h"

#include <algorithm>
#include <map>
#include <string>

#include "rules/olrule.h"
#include "rules/olrulevector.h"

namespace Orlinde {

OLRuleTable::Entry OLRuleTable::Entry::of(const OLRule* rule) {
  Entry e;
  if (rule == nullptr) return e;
  e.id = rule->id;
  e.parentId = rule->parentId;
  e.screenSlot = rule->screenSlot;
  e.type = rule->type;
  e.areaIndex = rule->areaIndex;
  e.flags = kPresent;
  // A run length outside 1 to kMaxRepeatRun leaves repeatRun at 0, and a body rule with it then
  // counts as kPlainBody below.
  if (rule->repeatRun > 0 && rule->repeatRun <= OLRule::kMaxRepeatRun) {
    e.repeatRun = static_cast<uint16_t>(rule->repeatRun);
    e.repeatCaseless = rule->modifiers.find('i') != std::string::npos;
  }
  if (e.parentId == 0 || e.parentId == OLRuleVector::kPinkParentRuleId || e.parentId == e.id) {
    e.kinds |= kUngated;
  }
  if (e.type == OLRule::kTypeBody && e.repeatRun == 0) e.kinds |= kPlainBody;
  if (e.type == OLRule::kTypeHeader || e.type == OLRule::kTypeSmtpAuth) e.kinds |= kHeaderLike;
  if (rule->valid) e.flags |= kValid;
  if (rule->foreignCharsetSkip != 0) e.flags |= kForeignSkip;
  if (rule->hammy) e.flags |= kHammy;
  if (rule->positive) e.flags |= kPositive;
  if (rule->compiled != nullptr) e.flags |= kCompiled;
  if ((rule->placement & OLRule::kPlacementPatternLibrary) != 0) e.flags |= kPatternLibrary;
  if ((rule->placement & OLRule::kPlacementPhraseList) != 0) e.flags |= kPhraseList;
  return e;
}

void OLRuleTable::build(const std::vector<OLRule*>& rules) {
  clear();
  try {
    entries_.reserve(rules.size());
    for (const OLRule* rule : rules) entries_.push_back(Entry::of(rule));
    // Rounds up to whole words: 64 rules need one, 130 need (130 + 63) / 64 = 3.
    const size_t words = (entries_.size() + 63) / 64;
    quiet_.assign(words, 0);
    foreignSkip_.assign(words, 0);
    patternLibrary_.assign(words, 0);
    constexpr uint8_t kQuiet = kPresent | kValid | kPositive;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const uint8_t flags = entries_[i].flags;
      const uint64_t bit = uint64_t{1} << (i % 64);
      if ((flags & kQuiet) == kQuiet) quiet_[i / 64] |= bit;
      if ((flags & kForeignSkip) != 0) foreignSkip_[i / 64] |= bit;
      if ((flags & kPatternLibrary) != 0) patternLibrary_[i / 64] |= bit;
    }
    // A boolean rule's answer over a map without its operands: every
    // operand id it reads is listed in `operands`.
    idleBoolean_.assign(words, 0);
    const std::map<int, int> noHits;
    for (size_t i = 0; i < rules.size(); ++i) {
      const OLRule* rule = rules[i];
      if (rule == nullptr || rule->type != OLRule::kTypeBoolean || !rule->valid) continue;
      // A rule that is true with no hits at all cannot be passed over, so it gets neither an idle
      // bit nor dependents.
      if (rule->booleanEval(noHits)) continue;
      idleBoolean_[i / 64] |= uint64_t{1} << (i % 64);
      for (const int32_t id : rule->operands) {
        dependents_.push_back(Dependent{id, static_cast<uint32_t>(i)});
      }
    }
    std::sort(dependents_.begin(), dependents_.end(), [](const Dependent& a, const Dependent& b) {
      return a.operand != b.operand ? a.operand < b.operand : a.index < b.index;
    });
    hasDependents_.assign(words, 0);
    for (size_t i = 0; i < entries_.size(); ++i) {
      // An empty slot carries the default id 0, which must not be looked up as if a rule had it.
      // The lookup is a binary search, so this loop has to follow the sort.
      if (!entries_[i].has(kPresent)) continue;
      const auto range = dependentsOf(entries_[i].id);
      if (range.first != range.second) hasDependents_[i / 64] |= uint64_t{1} << (i % 64);
    }
  } catch (...) {
    clear();
    throw;
  }
}

std::pair<const OLRuleTable::Dependent*, const OLRuleTable::Dependent*> OLRuleTable::dependentsOf(
    int32_t id) const {
  // The comparison looks at the operand alone, so the index 0 in the search value plays no part.
  // An id without dependents gives two equal pointers, and the pointers hold only until the next
  // build() or clear().
  const auto range = std::equal_range(
      dependents_.begin(), dependents_.end(), Dependent{id, 0},
      [](const Dependent& a, const Dependent& b) { return a.operand < b.operand; });
  return {dependents_.data() + (range.first - dependents_.begin()),
          dependents_.data() + (range.second - dependents_.begin())};
}

}  // namespace Orlinde
