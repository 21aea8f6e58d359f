#include "rules/olruletable.h"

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
  } catch (...) {
    clear();
    throw;
  }
}

}  // namespace Orlinde
