// OLRuleVector: the rule set of one rule copy, in the order the rule passes
// evaluate it. The engine fills it rule line by rule line (replaceRule,
// deleteRule), orders it once for the two passes (fixHammyDependents) and
// afterwards only reads it: the first pass takes indexes 0 to
// firstPassCount - 1, the second the rest; the leading frontCount rules are
// the phishing-target group (category 27 and everything it depends on).
//
// Ownership: the set owns every rule it created and has not destroyed,
// including rules that the fraud-only ordering took out of `rules` (they
// stay in `rulesById` until the next reset).
//
// Thread safety: changed only while its rule copy is filled (one thread,
// the copy's write lock); afterwards the members and rob_compute_spamicity()
// are read concurrently by scoring threads under the copy's read lock.
#ifndef ORLINDE_ENGINE_RULES_OLRULEVECTOR_H_
#define ORLINDE_ENGINE_RULES_OLRULEVECTOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/olrulesink.h"

namespace Orlinde {

class OLLog;
class OLRule;

class OLRuleVector : public OLRuleSink {
 public:
  // Ids that always belong to the first rule pass.
  static constexpr int32_t kPinkParentRuleId = 2703;
  static constexpr int32_t kFirstPassRuleId = 4000;
  // Rule categories of the pass split: the fraud categories, of which 27 is
  // the phishing-target category.
  static constexpr int32_t kCategoryFraud = 21;
  static constexpr int32_t kCategoryPhishingTarget = 27;
  static constexpr int32_t kCategoryFraudOther = 28;

  explicit OLRuleVector(OLLog& log);
  // Destroys the rules still held (the engine normally calls reset first).
  virtual ~OLRuleVector();

  OLRuleVector(const OLRuleVector&) = delete;
  OLRuleVector& operator=(const OLRuleVector&) = delete;

  // Builds a rule from `line` (OLRule's line constructor) and puts it in
  // place of the rule with the same id (keeping its position, destroying
  // the old rule) or appends it. Invalid rules are kept too. A function
  // rule naming a message-class function records its weight in
  // functionWeights. Returns 0. May throw std::bad_alloc.
  int replaceRule(const char* line, int32_t productId, int32_t sdkVersion,
                  int32_t matchLimit) override;
  // Removes and destroys the rule with the id of `line` (only its id and,
  // for function rules, its pattern matter), adjusting both counts; a
  // deleted message-class function rule sets its functionWeights entry to
  // 0. Returns 0 when a rule was removed, 1 when the set holds no such id.
  int deleteRule(const char* line) override;
  // Destroys every rule, empties `rules` and `rulesById`, sets both counts
  // to 0. functionWeights keeps its entries.
  void reset();

  // Marks the rules (findHammyDependents) and orders them: the front group,
  // then the other marked rules, then the unmarked rules in their earlier
  // order (with `fraudOnly` the unmarked rules leave the evaluation order).
  // Sets frontCount and firstPassCount.
  void fixHammyDependents(bool fraudOnly);
  // Sets the `hammy` and `hammyChild` marks of the rules.
  void findHammyDependents(bool fraudOnly);
  // Marks rule `id` and, through boolean operands and parent ids, every
  // rule it depends on, with `child` setting hammyChild too. A rule already
  // marked stops the walk, so cycles end.
  void markHammyRecurse(const std::map<int32_t, OLRule*>& byId, int32_t id, bool child);

  // The Robinson combination of the probabilities of the rules whose ids
  // are in `hits`, in [0, 1]; 0.5 when no rule counted.
  double rob_compute_spamicity(const std::map<int, int>& hits) const;

  // True for the five message-class function names.
  static bool isMessageClassFunction(const std::string& name);

  std::vector<OLRule*> rules;        // evaluation order; owned (see above)
  int32_t firstPassCount = 0;
  int32_t frontCount = 0;
  OLLog& log;                        // not owned; handed to every rule
  std::map<int32_t, OLRule*> rulesById;  // one entry per id; not owning
  std::map<std::string, double> functionWeights;

 private:
  // Rules taken out of `rules` by the fraud-only ordering, owned until the
  // next reset.
  std::vector<std::unique_ptr<OLRule>> detached_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLRULEVECTOR_H_
