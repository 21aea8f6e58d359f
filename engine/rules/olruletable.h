// OLRuleTable: the fields the rule passes read of every rule before they
// know whether the rule needs evaluating, packed in one array in the rule
// vector's order. A pass walks this array and touches a rule object only
// when the rule is actually evaluated, so skipping a rule (not valid, its
// parent not hit, the score already reached, its expression screened out)
// costs no cache miss on the scattered, several-kilobyte rule objects.
//
// The table is a copy: it is rebuilt by OLRuleHolder::classify() after the
// last change to the copied fields, and a pass uses it only while its size
// matches the rule vector's (Entry::of() serves a rule otherwise).
//
// Thread safety: built under the rule copy's write lock, read concurrently
// under its read lock.
#ifndef ORLINDE_ENGINE_RULES_OLRULETABLE_H_
#define ORLINDE_ENGINE_RULES_OLRULETABLE_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Orlinde {

class OLRule;

class OLRuleTable {
 public:
  // Flag bits of an entry.
  static constexpr uint8_t kPresent = 1;        // the vector's slot holds a rule
  static constexpr uint8_t kValid = 2;          // OLRule::valid
  static constexpr uint8_t kForeignSkip = 4;    // OLRule::foreignCharsetSkip != 0
  static constexpr uint8_t kHammy = 8;          // OLRule::hammy
  static constexpr uint8_t kPositive = 16;      // OLRule::positive
  static constexpr uint8_t kPatternLibrary = 32;  // placement: pattern library
  static constexpr uint8_t kPhraseList = 64;    // placement: phrase list
  static constexpr uint8_t kCompiled = 128;     // OLRule::compiled is set

  // Kind bits of an entry, fixed by the rule's fields: what the passes
  // test first for every rule.
  static constexpr uint8_t kUngated = 1;      // no parent condition: no parent,
                                              // the pink parent or itself
  static constexpr uint8_t kPlainBody = 2;    // a body rule without a run screen
  static constexpr uint8_t kHeaderLike = 4;   // a header or SMTP-authentication rule

  struct Entry {
    int32_t id = 0;
    int32_t parentId = 0;
    int32_t screenSlot = -1;
    int32_t type = 0;
    int32_t areaIndex = -1;
    uint8_t flags = 0;
    // The rule's repeated-character screen: OLRule::repeatRun (0: none)
    // and whether its runs compare without case (the "i" modifier).
    bool repeatCaseless = false;
    uint16_t repeatRun = 0;
    uint8_t kinds = 0;

    bool has(uint8_t flag) const { return (flags & flag) != 0; }
    bool is(uint8_t kind) const { return (kinds & kind) != 0; }
    // The entry of `rule` (null: an entry without kPresent).
    static Entry of(const OLRule* rule);
  };

  // Rebuilds the table over `rules`. May throw std::bad_alloc; the table
  // is then empty.
  void build(const std::vector<OLRule*>& rules);
  void clear() {
    entries_.clear();
    quiet_.clear();
    foreignSkip_.clear();
    patternLibrary_.clear();
    idleBoolean_.clear();
    dependents_.clear();
    hasDependents_.clear();
  }

  // Whether the table describes a rule vector of `count` slots.
  bool covers(size_t count) const { return entries_.size() == count; }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  const Entry* data() const { return entries_.data(); }

  // Bit i % 64 of word i / 64: whether the rule at i is present, valid and
  // positive, and (when asked) neither skipped for a foreign charset nor
  // moved to the pattern library. A pass tests 64 rules at once with it
  // against the rules its screen settled.
  uint64_t quietWord(size_t word, bool foreignSkipped, bool patternLibraryMoved) const {
    if (word >= quiet_.size()) return 0;
    uint64_t bits = quiet_[word];
    if (foreignSkipped) bits &= ~foreignSkip_[word];
    if (patternLibraryMoved) bits &= ~patternLibrary_[word];
    return bits;
  }

  // Bit i % 64 of word i / 64: the rule at i is a present, valid boolean
  // rule that answers "no hit" while the hit map holds none of its
  // operands, so a pass may pass over it until one of them is hit.
  uint64_t idleBooleanWord(size_t word) const {
    return word < idleBoolean_.size() ? idleBoolean_[word] : 0;
  }
  // The rules of idleBooleanWord() that have `id` among their operands,
  // by rule index.
  struct Dependent {
    int32_t operand;
    uint32_t index;
  };
  std::pair<const Dependent*, const Dependent*> dependentsOf(int32_t id) const;
  // Whether the rule at `index` is an operand of a rule of
  // idleBooleanWord(), so a pass looks up dependentsOf() only for those.
  bool hasDependents(size_t index) const {
    return index / 64 < hasDependents_.size() && (hasDependents_[index / 64] >> (index % 64) & 1);
  }

 private:
  std::vector<Entry> entries_;
  std::vector<uint64_t> idleBoolean_;
  std::vector<Dependent> dependents_;  // by operand, then rule index
  std::vector<uint64_t> hasDependents_;  // by rule index
  // By rule index, 64 a word: present, valid and positive; marked
  // kForeignSkip; marked kPatternLibrary.
  std::vector<uint64_t> quiet_;
  std::vector<uint64_t> foreignSkip_;
  std::vector<uint64_t> patternLibrary_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLRULETABLE_H_
