// OLRuleHolder: the rules of one rule copy. The main rule vector owns every
// rule of the copy in file order; five lists sort the same rules for the
// rule passes (references into the vector, emptied and never freed element
// by element):
//   smtpAuthRules   rules of type smtp_auth
//   dependentRules  boolean, fieldrange and rulescount rules (also general)
//   patternRules    rules the pattern scanner matches
//   contentRules    message-content rules (phrase database, content
//                   functions, "ol18probability" field ranges)
//   generalRules    every rule in none of the three lists before
//
// Also the content-kind values and actions that classification sets, and
// the read view of the phrase database that classification consults.
//
// Thread safety: filled and classified by one thread under the copy's write
// lock; read concurrently by scoring passes under the copy's read lock.
#ifndef ORLINDE_ENGINE_RULES_OLRULEHOLDER_H_
#define ORLINDE_ENGINE_RULES_OLRULEHOLDER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rules/olrulemultiscreen.h"
#include "rules/olrulescreen.h"
#include "rules/olruletable.h"
#include "rules/olrulevector.h"

namespace Orlinde {

class OLLog;
class OLRule;

// What classification reads of a rule copy's phrase database.
class OLContentPhrase {
 public:
  virtual ~OLContentPhrase() = default;
  // Whether a phrase of the database uses rule `id`.
  virtual bool usesRule(int32_t id) const = 0;
  // The index of a phrase-type name.
  virtual int getIndex(const std::string& typeName) const = 0;
  // The weight percentage of a content kind (100 when none is defined, -1
  // for "leave the weight alone") and whether the kind is in the block set
  // and in the approve set.
  virtual int getContentWeight(int index, bool& inBlockSet, bool& inApproveSet) const = 0;
};

class OLRuleHolder {
 public:
  // Message content kinds (keys of the content-action map). Stored in the
  // scoring arithmetic; never renumber.
  static constexpr int kContentBlank = 0;
  static constexpr int kContentForward = 1;
  static constexpr int kContentReply = 2;
  static constexpr int kContentBounce = 3;
  static constexpr int kContentAutoReply = 4;
  static constexpr int kContentKinds = 6;
  // Actions of the content-action map.
  static constexpr int kActionNone = 0;
  static constexpr int kActionBlock = 1;
  static constexpr int kActionApprove = 2;
  // List marks of OLRule::placement set by classification.
  static constexpr int32_t kMarkPattern = 2;
  static constexpr int32_t kMarkContent = 4;
  // Rules reserved before a rule file is parsed.
  static constexpr size_t kReserveRules = 7000;

  // The content-action map: one atomic entry per content kind, all
  // kActionNone at first. Classification only stores new values, so
  // scoring passes may read it at any time.
  using ContentActions = std::atomic<int>[kContentKinds];

  explicit OLRuleHolder(OLLog& log);
  ~OLRuleHolder();

  OLRuleHolder(const OLRuleHolder&) = delete;
  OLRuleHolder& operator=(const OLRuleHolder&) = delete;

  // Destroys every rule and empties the five lists.
  void clear();
  // Empties the five lists only (the rules stay in the vector).
  void clearLists();

  // Replaces the rules with the rule lines of `text`: every line up to a
  // line feed, trimmed, goes to OLRuleVector::replaceRule (text after the
  // last line feed is not read). Returns true. May throw std::bad_alloc.
  bool parse(const std::string& text, int32_t productId, int32_t sdkVersion,
             int32_t matchLimit);

  // Empties the five lists, applies the weight overrides and sorts the
  // rules into the lists:
  // - `weightOverrides` (rule id -> weight): a rule with an override takes
  //   its weight; an override of 0 clears `valid`, another restores
  //   `validAtLoad` (an override never validates a rule that failed to
  //   build). With an empty vector nothing is done.
  // - content rules go to contentRules with mark kMarkContent; for the five
  //   content functions with a weight in the vector's functionWeights the
  //   phrase database decides: block set -> action kActionBlock, else
  //   approve set -> kActionApprove, else (percentage not -1) the weight
  //   becomes percentage * weight-as-read / 100.
  // - a rule whose "AREA:pattern" key is in `patternMap` (pattern text ->
  //   pattern type number) goes to patternRules with mark kMarkPattern and
  //   patternRuleMap[type number] = its id.
  // - otherwise smtp_auth rules to smtpAuthRules, every other rule to
  //   generalRules and, for boolean, fieldrange and rulescount, also to
  //   dependentRules.
  // `phrase` and `patternMap` may be null (no phrase database, no pattern
  // scanner). The body-expression screen is rebuilt over the vector first,
  // the rule table last.
  void classify(const std::map<int32_t, double>& weightOverrides,
                const std::map<std::string, int>* patternMap, const OLContentPhrase* phrase,
                std::map<int, int32_t>& patternRuleMap, ContentActions& contentActions);

  // The content kind and phrase-type name of a content function; false for
  // any other name.
  static bool contentFunction(const std::string& name, int& kind, const char*& phraseType);

  OLLog& log;
  OLRuleVector rules;                  // owns the rules
  std::vector<OLRule*> smtpAuthRules;  // the lists: not owning
  std::vector<OLRule*> dependentRules;
  std::vector<OLRule*> patternRules;
  std::vector<OLRule*> contentRules;
  std::vector<OLRule*> generalRules;
  // Which body expressions cannot match a message; rebuilt by classify().
  OLRuleScreen screen;
  // The one-pass screen of the body and header expressions Hyperscan
  // accepts (empty without Hyperscan); rebuilt by classify() after
  // `screen`, whose area indexes it uses.
  OLRuleMultiScreen multiScreen;
  // The rules' pass fields in vector order; rebuilt by classify().
  OLRuleTable table;
  // Whether the passes skip body rules of repeated characters (OLRule::
  // repeatRun) on texts without such a run. Those rules are in no other
  // screen; turned off, their expressions run on every text.
  bool repeatRunScreen = true;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLRULEHOLDER_H_
