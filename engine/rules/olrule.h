// OLRule: one scoring rule, read from one TAB-separated rule line, with its
// compiled regular expression, its boolean truth table, its validity flags,
// its history probability and the marks of the pass split.
//
// The rule line has up to 12 columns separated by single TAB bytes, each
// taken unchanged (the caller trims the whole line; a line is cut at its
// first NUL byte):
//   0 id (decimal)          4 positive (decimal, non-zero = true)
//   1 area (type word)      5 weight (decimal with "."; 0 < w < 1 -> -1/w)
//   2 pattern               6 parentId            9 category
//   3 modifiers (i, m, s)   7 SDK-version list    10 deferrable (bit 0)
//   8 annotation            11 foreignCharsetSkip
// Missing columns keep their defaults; columns after 11 are ignored.
// Decimal columns are read like strtol (leading blanks, a sign, digits; the
// rest ignored) and clamped to the 32-bit range.
//
// Thread safety: a rule is built, changed and destroyed only while its rule
// copy is being filled (one thread, under the copy's write lock). After that
// score(), booleanEval() and booleanEvalHelper() are const, keep their
// working state on the stack and are safe for concurrent use.
#ifndef ORLINDE_ENGINE_RULES_OLRULE_H_
#define ORLINDE_ENGINE_RULES_OLRULE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pcre.h>

namespace Orlinde {

class OLLog;
class OLRuleBoolTree;

class OLRule {
 public:
  // Rule types (`type`), chosen by the area word. Values are part of the
  // engine's rule arithmetic; never renumber them.
  static constexpr int32_t kTypeHeader = 0;        // any other area word
  static constexpr int32_t kTypeBody = 1;          // "body"
  static constexpr int32_t kTypeBoolean = 2;       // "boolean"
  static constexpr int32_t kTypeEditDistance = 3;  // "editdistance"
  static constexpr int32_t kTypeFieldRange = 4;    // "fieldrange"
  static constexpr int32_t kTypeFunction = 5;      // "function"
  static constexpr int32_t kTypeFuzzy = 6;         // "fuzzyalt"
  static constexpr int32_t kTypeRulesCount = 7;    // "rulescount"
  static constexpr int32_t kTypeSmtpAuth = 8;      // "smtp_auth"

  // `placement` bits: who evaluates the rule.
  static constexpr int32_t kPlacementRulePasses = 1;
  static constexpr int32_t kPlacementPatternLibrary = 2;
  static constexpr int32_t kPlacementPhraseList = 4;

  // Match limit of a rule built without one.
  static constexpr int32_t kDefaultMatchLimit = 100;
  // Ints of the pcre_exec offset vector (the whole match and 199 groups).
  static constexpr int kOvecInts = 600;
  // Upper bound of a version range without an upper piece.
  static constexpr int32_t kMaxSdkVersion = 999999999;
  // Nesting limit of parenthesised sub-expressions in a boolean
  // expression; a deeper expression is malformed. It bounds the recursion
  // of the evaluator; real expressions nest a few levels.
  static constexpr int kMaxBooleanDepth = 100;

  // An empty, invalid rule: matchLimit 100, probability 0.5, placement 1.
  explicit OLRule(OLLog& log);
  // Parses `line` (see the file comment). `productId` and `sdkVersion` are
  // checked against the SDK-version column; `matchLimit` (>= 1) is the PCRE
  // match limit of the compiled pattern. Never fails: a malformed line gives
  // an invalid rule. May throw std::bad_alloc.
  OLRule(const std::string& line, int32_t productId, int32_t sdkVersion,
         OLLog& log, int32_t matchLimit);
  ~OLRule();

  OLRule(const OLRule&) = delete;
  OLRule& operator=(const OLRule&) = delete;

  // Whether a compiled rule fires on `length` bytes at `subject`: a positive
  // rule fires on a match, a negated one when there is none (an empty
  // subject, a reached match limit and any matching error count as no
  // match). False for an invalid rule, a rule without a compiled pattern,
  // and whenever `simulate` is true (no matching then takes place).
  // Allocates nothing unless the log's verbosity is 8 or more.
  bool score(const char* subject, int length, bool simulate) const;
  // Whether the compiled expression matches `length` bytes at `subject`,
  // as score() decides it before negation, without logging: false for an
  // empty subject, a reached match limit and any matching error. Requires
  // `compiled`.
  bool expressionMatches(const char* subject, int length) const;

  // Whether a boolean rule fires, given `hits` (rule id -> 1 for each rule
  // that fired in this message). False for an invalid rule and for a
  // malformed expression. `present`, when given, is a bit set of
  // `presentBits` bits (a multiple of 64) in which bit id % presentBits is
  // set for every id `hits` holds: an operand whose bit is clear is not
  // looked up.
  bool booleanEval(const std::map<int, int>& hits, const uint64_t* present = nullptr,
                   uint32_t presentBits = 0) const;
  // Whether a hit map may hold `id` by such a bit set: false only when the
  // set is given and its bit for `id` is clear.
  static bool MayHold(const uint64_t* present, uint32_t presentBits, int32_t id) {
    if (present == nullptr || presentBits == 0) return true;
    const uint32_t bit = static_cast<uint32_t>(id) % presentBits;
    return (present[bit / 64] >> (bit % 64) & 1) != 0;
  }
  // Evaluates `pattern` from byte `start` to its end or to the first
  // unmatched ")" and stores the value in `result`. Returns the bytes
  // consumed (the ")" included), or -1 when the expression is malformed
  // (two operands without an operator, nesting deeper than
  // kMaxBooleanDepth).
  int booleanEvalHelper(bool& result, unsigned start,
                        const std::map<int, int>& hits) const;
  // Collects `operands` and builds the truth table of a boolean rule with
  // at most one distinct operand; clears `valid` when the expression is
  // malformed. With more operands it compiles the expression into
  // `boolProgram` for booleanEval(). Returns 0.
  int booleanEvalSave();

  // A rules-count pattern "N:id,id,..." as the pass counts it: the count
  // N required (the leading decimal digits before the first ":", after
  // blanks and an optional sign) and every id listed after that ":", in
  // order (each run of digits; a run beyond the int range names no rule
  // and is left out). `listed` is false for a pattern without ":".
  struct CountList {
    bool listed = false;
    long long required = 0;
    std::vector<int32_t> ids;
  };
  // Reads `pattern` into `out`. May throw std::bad_alloc.
  static void ReadCountList(const std::string& pattern, CountList& out);

  // Whether the SDK-version list admits the engine: empty, or one of its
  // comma-separated "lowest[:highest[:product]]" entries covers
  // `sdkVersion` (and names no other product).
  static bool validRuleForSDKVersion(const std::string& list,
                                     int32_t productId, int32_t sdkVersion);

  // Stores hitsFirst = a, hitsSecond = b and probability =
  // OLUtils::fisherProb(a, b, c, d); returns the probability.
  double compute_probability(int32_t a, int32_t b, int32_t c, int32_t d);

  // Rule order of the weight sort: null first; dependent rules before
  // top-level ones; non-negative weights ascending before negative weights
  // nearest to zero first.
  static bool ruleWeightLess(const OLRule* x, const OLRule* y);

  // The length of the run of one repeated character that every match of
  // `expression` holds, for a captured single character followed by
  // repeats of its back reference: "(.)\1{N,}", "(.)\1{N}", "(.)\1{N,M}"
  // (N + 1) and "(.)\1+" (2). 0 for every other expression and for runs
  // longer than kMaxRepeatRun.
  static int32_t RepeatRunOf(const std::string& expression);
  // Whether `length` bytes at `text` may hold `run` (>= 1) equal bytes in a
  // row: true whenever they do. With `caseless`, ASCII letters compare
  // without case and every byte above ASCII counts as equal to every
  // other, so the answer covers any case-insensitive comparison of bytes.
  static bool MayHoldRepeatRun(const char* text, size_t length, int32_t run, bool caseless);
  static constexpr int32_t kMaxRepeatRun = 65535;

  // Builds the pre-filter's word tree of a valid body rule (others are left
  // alone): a negated rule or a pattern that cannot be screened gets
  // `alwaysRun`; the pruned tree's words go to `words`. New words are
  // entered in `wordIds` (word -> id, numbered in order of appearance).
  void buildBoolTree(std::map<std::string, int>& wordIds);

  // --- Members, read by the rule passes and the engine's post-processing.
  // Ordered by size, so the object carries no padding between members: a large
  // rule set holds tens of thousands of rules in each rule copy.
  pcre* compiled = nullptr;        // owned; null unless compiled
  pcre_extra* studied = nullptr;   // owned; the study block (no machine code)
  OLLog& log;                      // not owned
  std::string area;                // lower-cased type word / header name
  std::string pattern;
  std::string modifiers;
  std::string annotation;
  double weight = 0;
  double probability = 0.5;
  std::set<std::string> words;     // the word tree's literal words
  std::unique_ptr<OLRuleBoolTree> wordTree;
  // Truth table of a boolean rule with at most one distinct operand
  // (1 entry without operand, 2 with one); empty otherwise.
  std::vector<uint8_t> truthTable;
  std::vector<int32_t> operands;   // distinct ids of a boolean expression
  // A boolean expression of several operands as booleanEvalHelper() reads
  // it, compiled once: the operands and sub-expressions in their order of
  // evaluation, each with the operator joining it to the value so far and
  // its negation. booleanEval() then reads no text and looks up an operand
  // only when its value can change the result. Empty (and
  // `boolMalformed`) when the expression is malformed, and for rules of
  // other types or with at most one operand.
  struct BoolStep {
    enum Kind : uint8_t { kOperand, kOpen, kClose };
    int32_t value = 0;     // kOperand: the rule id; kOpen: index of its kClose
    Kind kind = kOperand;
    bool negate = false;   // kOperand, kOpen: the operand's value is negated
    bool conjoin = false;  // kOperand, kOpen: joined by "&" (else by "|")
  };
  std::vector<BoolStep> boolProgram;
  // A valid rules-count rule's pattern read once at construction, so a
  // pass reads no text; null for other rules.
  std::unique_ptr<const CountList> countList;
  int32_t id = 0;
  int32_t type = kTypeHeader;
  // A function rule's row in the scoring layer's predicate table, resolved
  // from `pattern` once per rule copy (OLRuleCopies::rebuildIndex) so a
  // pass need not look the name up: kFunctionUnresolved until then (the
  // pass looks the name up itself), kFunctionUnknown for a name not in the
  // table.
  static constexpr int32_t kFunctionUnresolved = -2;
  static constexpr int32_t kFunctionUnknown = -1;
  int32_t functionSlot = kFunctionUnresolved;
  int32_t parentId = 0;
  int32_t matchLimit = kDefaultMatchLimit;
  int32_t hitsSecond = 0;
  int32_t hitsFirst = 0;
  int32_t category = 0;
  int32_t deferrable = 0;
  int32_t foreignCharsetSkip = 0;
  int32_t placement = kPlacementRulePasses;
  // Slot of the rule in its set's OLRuleScreen, -1 when the screen does
  // not judge it.
  int32_t screenSlot = -1;
  // Group of the body rules in that screen whose compiled expressions are
  // the same (pattern, options and match limit), -1 when none.
  int32_t exprGroup = -1;
  // RepeatRunOf(pattern) of a compiled body rule, else 0: a text without
  // such a run (MayHoldRepeatRun, caseless with the "i" modifier) cannot
  // match the expression.
  int32_t repeatRun = 0;
  // Index of the rule's area word among that screen's header areas, -1
  // for a body rule or an empty area.
  int32_t areaIndex = -1;
  bool positive = false;
  bool valid = false;
  bool validAtLoad = false;        // `valid` at the end of construction
  bool alwaysRun = false;          // body rule the pre-filter cannot screen
  bool hammy = false;
  bool hammyChild = false;
  bool boolMalformed = false;
  // What `boolProgram` answers when no operand is hit: booleanEval() answers
  // it without running the program when the bit set it is given shows
  // that the hit map holds none of `operands`.
  bool boolNoneHit = false;

 private:
  // The study block with the expression's machine code, made at the
  // expression's first search and used from then on (`studied` until it
  // exists, and for good when the expression cannot be compiled to machine
  // code). Most expressions of a large rule set are never searched once the
  // screens have judged them, so their machine code is never made.
  const pcre_extra* searchBlock() const;
  int exec(const char* subject, int length, int* ovec) const;

  mutable std::atomic<pcre_extra*> jitted_{nullptr};  // owned
  mutable std::atomic<bool> jitFailed_{false};

  void parseColumns(const std::string& line, std::string& sdkList);
  // Compiles `pattern` from byte `start` as evalExpression() reads it,
  // appending to `boolProgram`; the same return as evalExpression().
  int compileExpression(unsigned start, int depth);
  void compile();
  int evalExpression(bool& result, unsigned start,
                     const std::map<int, int>& hits, int depth) const;
  // Runs `boolProgram` (not empty) over `hits`, with the bit set as for
  // booleanEval().
  bool runBoolProgram(const std::map<int, int>& hits, const uint64_t* present,
                      uint32_t presentBits) const;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLRULE_H_
