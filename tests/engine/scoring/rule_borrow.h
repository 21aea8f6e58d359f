// Test helpers for the stages that run inside a scoring pass: borrowing the
// engine's current rule copy into a message as the scoring road does, and
// changing engine options after initialisation.
#ifndef ORLINDE_TESTS_ENGINE_SCORING_RULE_BORROW_H_
#define ORLINDE_TESTS_ENGINE_SCORING_RULE_BORROW_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"
#include "core/olengine.h"
#include "scoring/olrulecopies.h"
#include "rules/olrule.h"
#include "scoring/olmessage.h"

namespace orlinde_test {

// Holds the engine's current rule copy in `m` (its lock shared) and points
// the message's rule members into it.
inline void BorrowRules(Orlinde::OLEngine& e, Orlinde::OLMessage& m) {
  ASSERT_EQ(e.getRegexPinkRules(m.passState.ruleSnapshot), 0);
  ASSERT_TRUE(m.passState.ruleSnapshot);
  const Orlinde::OLRuleCopies::Copy* c = m.passState.ruleSnapshot.copy();
  m.passState.ruleHolder = &c->holder;
  m.passState.ruleById = &c->ruleIndex;
  m.passState.ruleIntMap = &c->patternRuleMap;
  m.passState.pinkRegex = c->pink.get();
}

// The current copy's rule `id` for a test to adjust before any message
// borrows the copy; fails the test and returns null when there is none.
inline Orlinde::OLRule* CurrentRule(Orlinde::OLEngine& e, int id) {
  auto& copies = e.ruleCopies();
  auto& index = copies.copy(copies.currentIndex()).ruleIndex;
  const auto it = index.find(id);
  EXPECT_NE(it, index.end()) << "no rule " << id;
  return it == index.end() ? nullptr : it->second;
}

// Copies the current copy's rules into its pass table again, after a test
// changed a field the table holds (validity, placement, marks).
inline void RebuildRuleTable(Orlinde::OLEngine& e) {
  auto& copies = e.ruleCopies();
  auto& holder = copies.copy(copies.currentIndex()).holder;
  holder.table.build(holder.rules.rules);
}

// Sets options after initialisation and applies them, one reload per group
// so that settings derived from earlier groups see their new values.
inline void ApplyOptions(
    Orlinde::OLEngine& e,
    const std::vector<std::vector<std::pair<std::string, std::string>>>& groups) {
  for (const auto& group : groups) {
    for (const auto& [name, value] : group) {
      ASSERT_EQ(e.setOption(name.c_str(), value.c_str(), true), 0) << name << "=" << value;
    }
    ASSERT_EQ(e.reloadOptions(), 0);
  }
}

// Replaces `e` by a new engine on `dir` whose orlinde.conf holds `conf`
// ("name = value" lines): the way to reach the settings that only the
// configuration file sets (the dbg_ ones among them).
inline void RestartEngine(std::unique_ptr<Orlinde::OLEngine>& e, const std::string& dir,
                          const std::string& conf) {
  e.reset();
  ASSERT_TRUE(WriteFile(dir + "/orlinde.conf", conf));
  e = std::make_unique<Orlinde::OLEngine>(dir);
  e->ruleCopies().retryDelay_ms = 1;
  ASSERT_EQ(e->initialize(), 0);
}

}  // namespace orlinde_test

#endif  // ORLINDE_TESTS_ENGINE_SCORING_RULE_BORROW_H_
