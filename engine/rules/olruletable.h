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

 private:
  std::vector<Entry> entries_;
  // By rule index, 64 a word: present, valid and positive; marked
  // kForeignSkip; marked kPatternLibrary.
  std::vector<uint64_t> quiet_;
  std::vector<uint64_t> foreignSkip_;
  std::vector<uint64_t> patternLibrary_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLRULETABLE_H_
