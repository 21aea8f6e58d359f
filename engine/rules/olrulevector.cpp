/*
 * Keeps an ordered list of rules with an index by id, and partitions the list so that marked rules
 * come first. Rules arrive and leave as text lines through replaceRule and deleteRule, which
 * update list and index together. fixHammyDependents calls findHammyDependents, whose walks
 * through markHammyRecurse set two flags on the rules, then moves the rules by those flags and
 * raises the two counts that deleteRule lowers. rob_compute_spamicity reads the finished list and
 * folds in the probabilities of the rules that hit.
 */
#include "rules/olrulevector.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"

namespace Orlinde {

OLRuleVector::OLRuleVector(OLLog& logRef) : log(logRef) {}

OLRuleVector::~OLRuleVector() { reset(); }

bool OLRuleVector::isMessageClassFunction(const std::string& name) {
  return name == "isbounce_qelsdk" || name == "isforward_qelsdk" ||
         name == "isreply_qelsdk" || name == "isautoreply_qelsdk" ||
         name == "isblank_qelsdk";
}

int OLRuleVector::replaceRule(const char* line, int32_t productId,
                              int32_t sdkVersion, int32_t matchLimit) {
  auto fresh = std::make_unique<OLRule>(std::string(line != nullptr ? line : ""),
                                        productId, sdkVersion, log, matchLimit);
  // Reserve first: placing the rule then cannot fail once the old one is
  // destroyed.
  rules.reserve(rules.size() + 1);
  // Taken before release() empties `fresh`, because the weight and index updates below still need
  // the rule.
  OLRule* added = fresh.get();
  const auto known = rulesById.find(added->id);
  OLRule* old = known == rulesById.end() ? nullptr : known->second;
  auto slot = old == nullptr ? rules.end() : std::find(rules.begin(), rules.end(), old);
  if (slot != rules.end()) {
    *slot = fresh.release();
    delete old;
  } else {
    // An id that is indexed but absent from `rules` belongs to a detached rule; erasing its
    // unique_ptr destroys it, and the new rule joins at the end.
    if (old != nullptr) {
      std::erase_if(detached_, [old](const std::unique_ptr<OLRule>& r) { return r.get() == old; });
    }
    rules.push_back(fresh.release());
  }
  if (added->type == OLRule::kTypeFunction && isMessageClassFunction(added->pattern)) {
    functionWeights[added->pattern] = added->weight;
  }
  rulesById[added->id] = added;
  return 0;
}

int OLRuleVector::deleteRule(const char* line) {
  // Parsed only to read id, type and pattern; the three 1s are placeholders.
  const OLRule probe(std::string(line != nullptr ? line : ""), 1, 1, log, 1);
  const auto slot = std::find_if(rules.begin(), rules.end(),
                                 [&](const OLRule* r) { return r->id == probe.id; });
  if (slot == rules.end()) return 1;
  const auto index = static_cast<int32_t>(slot - rules.begin());
  // The front group lies inside the first pass, so losing a front rule shortens both. With counts
  // 2 and 5, deleting index 1 gives 1 and 4, index 3 gives 2 and 4, and index 6 changes neither.
  if (index < frontCount) {
    --frontCount;
    --firstPassCount;
  } else if (index < firstPassCount) {
    --firstPassCount;
  }
  OLRule* rule = *slot;
  rule->valid = false;
  rulesById.erase(rule->id);
  if (probe.type == OLRule::kTypeFunction && isMessageClassFunction(probe.pattern)) {
    functionWeights[probe.pattern] = 0;
  }
  rules.erase(slot);
  delete rule;
  return 0;
}

void OLRuleVector::reset() {
  for (OLRule* rule : rules) delete rule;
  rules.clear();
  detached_.clear();
  rulesById.clear();
  firstPassCount = 0;
  frontCount = 0;
}

void OLRuleVector::findHammyDependents(bool fraudOnly) {
  std::map<int32_t, OLRule*> byId;
  for (OLRule* rule : rules) byId[rule->id] = rule;
  for (const OLRule* rule : rules) {
    const bool fraud = rule->category == kCategoryFraud || rule->category == kCategoryFraudOther;
    const bool phishing = rule->category == kCategoryPhishingTarget;
    if (!fraudOnly &&
        (rule->weight < 0 || rule->id == kPinkParentRuleId || rule->id == kFirstPassRuleId)) {
      markHammyRecurse(byId, rule->id, phishing);
    } else if (fraud) {
      markHammyRecurse(byId, rule->id, false);
    } else if (phishing) {
      markHammyRecurse(byId, rule->id, true);
    } else if (!fraudOnly && rule->deferrable == 0) {
      markHammyRecurse(byId, rule->id, false);
    }
  }
}

// The walk is a depth-first visit in the order of the recursive definition
// (the rule, then its boolean operands left to right, then its parent),
// kept on an explicit stack so that long dependency chains cannot exhaust
// the thread's stack.
void OLRuleVector::markHammyRecurse(const std::map<int32_t, OLRule*>& byId,
                                    int32_t startId, bool child) {
  std::vector<int32_t> pending{startId};
  std::vector<int32_t> next;
  while (!pending.empty()) {
    const int32_t id = pending.back();
    pending.pop_back();
    const auto found = byId.find(id);
    if (found == byId.end() || found->second == nullptr) continue;
    OLRule* rule = found->second;
    // Set before the early exit, so a rule already marked by a plain walk still receives the child
    // mark.
    if (child) rule->hammyChild = true;
    if (rule->hammy) continue;
    rule->hammy = true;
    next.clear();
    if (rule->area == "boolean") {
      const char* text = rule->pattern.c_str();
      const char* end = text + rule->pattern.size();
      const char* p = text;
      while (p < end) {
        char* after = nullptr;
        const long long value = std::strtoll(p, &after, 10);
        if (after != p) {
          if (value > 0) next.push_back(value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value));
          // Steps over the character after the number, so in "12-3" the minus is not read as a
          // sign and the operands are 12 and 3.
          p = after + 1;
        } else {
          ++p;
        }
      }
    }
    // A parent id of 0 is pushed too, so a rule with id 0 gets marked if present; only that rule
    // with parent 0 skips pushing itself.
    if (!(rule->parentId == 0 && rule->id == 0)) next.push_back(rule->parentId);
    // Pushed in reverse so the leftmost operand is popped first and the parent last.
    pending.insert(pending.end(), next.rbegin(), next.rend());
  }
}

void OLRuleVector::fixHammyDependents(bool fraudOnly) {
  findHammyDependents(fraudOnly);
  size_t front = 0;
  size_t firstPass = 0;
  size_t i = 0;
  while (i < rules.size()) {
    OLRule* rule = rules[i];
    const auto index = static_cast<int32_t>(i);
    if (rule->id != 0 && rule->hammyChild) {
      // Rotating instead of swapping keeps the order of the rules passed over. Plain A, hammy B,
      // child C become B A C, then C B A, with front 1 and firstPass 2.
      std::rotate(rules.begin() + static_cast<std::ptrdiff_t>(front),
                  rules.begin() + static_cast<std::ptrdiff_t>(i),
                  rules.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      ++front;
      ++firstPass;
      // Counts grow only when the rule came from outside the counted range, so reordering within
      // it leaves them alone.
      if (index >= frontCount) ++frontCount;
      if (index >= firstPassCount) ++firstPassCount;
    } else if (rule->hammy) {
      std::rotate(rules.begin() + static_cast<std::ptrdiff_t>(firstPass),
                  rules.begin() + static_cast<std::ptrdiff_t>(i),
                  rules.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      ++firstPass;
      if (index >= firstPassCount) ++firstPassCount;
    } else if (fraudOnly) {
      detached_.emplace_back(rule);
      rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
      // The next rule has slid into index i, so i must not advance.
      continue;
    }
    ++i;
  }
}

double OLRuleVector::rob_compute_spamicity(const std::map<int, int>& hits) const {
  int32_t n = 0;
  double P = 1.0;
  int32_t PExp = 0;
  double Q = 1.0;
  int32_t QExp = 0;
  for (const OLRule* rule : rules) {
    // Only the presence of the id matters; the mapped number is not read, so each listed rule
    // counts once.
    if (hits.find(rule->id) == hits.end()) continue;
    OLUtils::robinsonAccum(rule->probability, n, P, PExp, Q, QExp);
    log.log(kLogDebug, "Rule hit --%d-- %g, P %g, PExp %d, Q %g, QExp %d\n", rule->id,
            rule->probability, P, PExp, Q, QExp);
  }
  return OLUtils::robinsonSpamicity(static_cast<uint32_t>(n), P, PExp, Q, QExp);
}

}  // namespace Orlinde
