/*
 * Tests how the rule set stores, orders, deletes and scores its rules. Lines go in through
 * replaceRule, which keeps rules both in a vector, where position matters, and in a map by id.
 * fixHammyDependents then marks rules and what they depend on, and reorders the vector into a
 * front group, the rest of the first pass and the deferred rules. Two counts describe that split,
 * so they are meaningful only after this call, and deleteRule has to keep them in step. The last
 * test covers the score combined from the probabilities of the rules that hit.
 */
#include "rules/olrulevector.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"
#include "rules_test_util.h"

namespace Orlinde {
namespace {

using orlinde_test::RuleLine;

// Columns: id, area, pattern, weight, parent, category, deferrable.
std::string Line(int id, const std::string& area, const std::string& pattern, const std::string& weight = "1",
                 int parent = 0, int category = 0, int deferrable = 0) {
  // Modifiers stay empty and the positive flag is fixed at 1. With the defaults a rule is not
  // deferrable, so a test that wants a deferred rule must set the last column.
  return RuleLine({std::to_string(id), area, pattern, "", "1", weight, std::to_string(parent), "", "",
                   std::to_string(category), std::to_string(deferrable)});
}

class OLRuleVectorTest : public ::testing::Test {
 protected:
  void Add(const std::string& line) { set_.replaceRule(line.c_str(), 17, 8000002, 1500); }
  // Reads the vector and not the map, because the tests check the order.
  std::vector<int> Ids() const {
    std::vector<int> ids;
    for (const OLRule* r : set_.rules) ids.push_back(r->id);
    return ids;
  }
  OLLog log_;
  OLRuleVector set_{log_};
};

TEST_F(OLRuleVectorTest, ReplaceKeepsPositionAndAppendsNewIds) {
  Add(Line(3, "body", "a"));
  Add(Line(5, "body", "old"));
  Add(Line(7, "body", "c"));
  Add(Line(5, "body", "new"));
  Add(Line(9, "body", "d"));
  EXPECT_EQ(Ids(), (std::vector<int>{3, 5, 7, 9}));
  EXPECT_EQ(set_.rules[1]->pattern, "new");
  // Map and vector must refer to the same object after a replacement, or one of them would still
  // lead to the old rule.
  EXPECT_EQ(set_.rulesById.at(5), set_.rules[1]);
  EXPECT_EQ(set_.rulesById.size(), 4u);
  // Invalid lines are kept (id 0 included) and replaced like others.
  Add("");
  Add(Line(0, "body", "z"));
  EXPECT_EQ(Ids(), (std::vector<int>{3, 5, 7, 9, 0}));
  // The empty line and the line with id 0 share one slot, and a pattern does not make id 0 valid.
  EXPECT_FALSE(set_.rulesById.at(0)->valid);
}

TEST_F(OLRuleVectorTest, DeleteAdjustsCountsAndFunctionWeights) {
  Add(Line(1, "body", "a", "1", 0, 27));      // front group
  Add(Line(2, "body", "b", "1", 0, 21));      // first pass
  Add(Line(3, "body", "c", "1", 0, 0, 1));    // deferred
  Add(Line(4, "function", "isblank_qelsdk", "3.5", 0, 0, 1));
  // Sorts the rules into their passes and sets the counts; before it both are 0.
  set_.fixHammyDependents(false);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(set_.frontCount, 1);
  // The first pass includes the front group: rule 1 is in both counts, rule 2 only in this one.
  EXPECT_EQ(set_.firstPassCount, 2);
  EXPECT_DOUBLE_EQ(set_.functionWeights.at("isblank_qelsdk"), 3.5);

  EXPECT_EQ(set_.deleteRule(Line(1, "body", "").c_str()), 0);
  // Removing a front rule lowers both counts, here from 1 and 2 to 0 and 1.
  EXPECT_EQ(set_.frontCount, 0);
  EXPECT_EQ(set_.firstPassCount, 1);
  // The rule is found by its id alone; the area "x" in the line does not matter.
  EXPECT_EQ(set_.deleteRule(Line(2, "x", "").c_str()), 0);
  EXPECT_EQ(set_.firstPassCount, 0);
  EXPECT_EQ(set_.deleteRule(Line(99, "body", "").c_str()), 1) << "an unknown id changes nothing";
  EXPECT_EQ(set_.deleteRule(Line(4, "function", "ISBLANK_QELSDK").c_str()), 0);
  // Deleting a function rule sets its weight to 0 but keeps the entry, under the lower-case name
  // even though the line spelled it in capitals.
  EXPECT_DOUBLE_EQ(set_.functionWeights.at("isblank_qelsdk"), 0);
  EXPECT_EQ(Ids(), (std::vector<int>{3}));
  EXPECT_EQ(set_.rulesById.count(4), 0u);

  // reset keeps the function weights.
  Add(Line(4, "function", "isbounce_qelsdk", "2"));
  set_.reset();
  EXPECT_TRUE(set_.rules.empty());
  EXPECT_TRUE(set_.rulesById.empty());
  EXPECT_EQ(set_.firstPassCount, 0);
  EXPECT_DOUBLE_EQ(set_.functionWeights.at("isbounce_qelsdk"), 2);
}

// Without fixHammyDependents the counts are still 0, and a deletion must not take them below that.
TEST_F(OLRuleVectorTest, DeleteBeforeOrderingKeepsCountsAtZero) {
  Add(Line(1, "body", "a"));
  Add(Line(2, "body", "b"));
  set_.deleteRule(Line(1, "body", "a").c_str());
  EXPECT_EQ(set_.frontCount, 0);
  EXPECT_EQ(set_.firstPassCount, 0);
}

TEST_F(OLRuleVectorTest, PassSplit) {
  Add(Line(10, "body", "a", "1", 0, 0, 1));   // deferrable, unmarked
  Add(Line(11, "body", "b", "1", 0, 0, 0));   // not deferrable: first pass
  Add(Line(12, "body", "c", "-2", 0, 0, 1));  // negative weight: first pass
  Add(Line(100, "body", "d", "1", 0, 0, 1));  // operand of the phishing rule
  Add(Line(101, "body", "e", "1", 102, 0, 1));
  Add(Line(102, "body", "f", "1", 0, 0, 1));  // parent of 101
  // Category 27 puts this rule in the front group together with what it needs: its operands 100
  // and 101, and through 101 the parent 102.
  Add(Line(13, "boolean", "100&101", "1", 0, 27, 1));
  Add(Line(4000, "body", "g", "1", 0, 0, 1));
  Add(Line(14, "body", "h", "1", 0, 0, 1));
  set_.fixHammyDependents(false);
  // Each part keeps the order of insertion: four front rules, then 11, 12 and 4000, then the
  // deferred 10 and 14. Rule 4000 is in the first pass although its columns equal those of 14
  // apart from id and pattern.
  EXPECT_EQ(Ids(), (std::vector<int>{100, 101, 102, 13, 11, 12, 4000, 10, 14}));
  EXPECT_EQ(set_.frontCount, 4);
  EXPECT_EQ(set_.firstPassCount, 7);
  for (int i = 0; i < set_.frontCount; ++i) EXPECT_TRUE(set_.rules[i]->hammyChild) << set_.rules[i]->id;
  EXPECT_FALSE(set_.rulesById.at(10)->hammy);
  EXPECT_TRUE(set_.rulesById.at(11)->hammy);
  // Rule 11 runs in the first pass because it is not deferrable, which sets hammy but not
  // hammyChild; the latter marks the front group.
  EXPECT_FALSE(set_.rulesById.at(11)->hammyChild);
}

TEST_F(OLRuleVectorTest, FraudOnlyDropsUnmarkedRules) {
  Add(Line(1, "body", "a", "-3"));
  Add(Line(2, "body", "b", "1", 0, 28));
  Add(Line(3, "body", "c", "1", 2));  // depends on 2; marking never goes down
  Add(Line(4, "body", "d", "1", 0, 0, 0));
  set_.fixHammyDependents(true);
  // Marks travel from a rule to what it depends on. Rule 3 names 2 as its parent, so marking 2
  // does not keep 3.
  EXPECT_EQ(Ids(), (std::vector<int>{2}));
  EXPECT_EQ(set_.firstPassCount, 1);
  EXPECT_EQ(set_.frontCount, 0);
  EXPECT_EQ(set_.rulesById.size(), 4u) << "dropped rules stay known and owned";
  set_.reset();  // destroys the dropped rules too (ASan checks the leak)

  Add(Line(5, "body", "a", "-3"));
  Add(Line(6, "body", "b", "2"));
  // No rule is of the kind that is kept, so the list ends up empty and the counts must be 0, not
  // left over.
  set_.fixHammyDependents(true);
  EXPECT_TRUE(set_.rules.empty());
  EXPECT_EQ(set_.firstPassCount, 0);
  EXPECT_EQ(set_.frontCount, 0);
}

TEST_F(OLRuleVectorTest, MarkingStopsOnCyclesAndLongChains) {
  // A cycle through a boolean expression and a parent id.
  Add(Line(1, "boolean", "2|3", "1", 0, 27));
  Add(Line(2, "body", "x", "1", 1, 0, 1));
  Add(Line(3, "boolean", "1", "1", 0, 0, 1));
  // A chain of 20000 rules each depending on the next.
  const int kChain = 20000;
  // The last rule, 20999, names 21000 as its parent. No such rule exists, and the marking has to
  // stop there.
  for (int i = 0; i < kChain; ++i) Add(Line(1000 + i, "body", "x", "1", 1001 + i, 0, 1));
  Add(Line(999, "body", "x", "1", 1000, 21));
  set_.fixHammyDependents(false);
  EXPECT_EQ(set_.frontCount, 3);
  // The three rules of the cycle, the 20000 of the chain and rule 999, which starts it, make
  // 20004; each is counted once.
  EXPECT_EQ(set_.firstPassCount, 3 + kChain + 1);
}

TEST_F(OLRuleVectorTest, RobinsonSpamicity) {
  Add(Line(1, "body", "a"));
  Add(Line(2, "body", "b"));
  Add(Line(3, "body", "c"));
  // Probabilities are set directly, so the expected scores depend on these numbers alone: 0.45 and
  // 0.59 are close enough to 0.5 to be ignored, 0.75 is not.
  set_.rules[0]->probability = 0.45;
  set_.rules[1]->probability = 0.59;
  set_.rules[2]->probability = 0.75;
  EXPECT_DOUBLE_EQ(set_.rob_compute_spamicity({}), 0.5);
  EXPECT_DOUBLE_EQ(set_.rob_compute_spamicity({{1, 1}, {2, 1}}), 0.5) << "near 0.5 counts nothing";
  EXPECT_NEAR(set_.rob_compute_spamicity({{3, 1}}), 0.75, 1e-4);
  // Rule 1 is ignored as too close to 0.5 and id 99 is unknown, so the result equals that of rule
  // 3 alone.
  EXPECT_NEAR(set_.rob_compute_spamicity({{1, 1}, {3, 1}, {99, 1}}), 0.75, 1e-4);
  // Builds the expected value with the helper functions, starting from products of 1 and exponents
  // of 0. The factors go in as 0.75 and then 0.95, the reverse of the rule ids, and the comparison
  // tolerates the rounding this may cause.
  int32_t n = 0, pe = 0, qe = 0;
  double p = 1, q = 1;
  OLUtils::robinsonAccum(0.75, n, p, pe, q, qe);
  OLUtils::robinsonAccum(0.95, n, p, pe, q, qe);
  set_.rules[0]->probability = 0.95;
  EXPECT_DOUBLE_EQ(set_.rob_compute_spamicity({{1, 1}, {3, 1}}), OLUtils::robinsonSpamicity(2, p, pe, q, qe));
}

}  // namespace
}  // namespace Orlinde
