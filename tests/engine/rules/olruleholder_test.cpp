// Rule holder: parsing rule text and the classification of post-processing
// (weight overrides, content rules and actions, pattern rules, the lists).
#include "rules/olruleholder.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "foundation/ollog.h"
#include "rules/olrule.h"

namespace Orlinde {
namespace {

// Scripted phrase source that classify() reads through the OLContentPhrase interface. Tests fill
// the public containers before the call, and an index or rule id left out falls back to a neutral
// answer: not blocked, not approved, rule not used, weight 100.
class FakePhrase : public OLContentPhrase {
 public:
  bool usesRule(int32_t id) const override { return ruleIds.count(id) != 0; }
  int getIndex(const std::string& name) const override {
    const auto it = index.find(name);
    return it == index.end() ? 31 : it->second;
  }
  int getContentWeight(int i, bool& inBlock, bool& inApprove) const override {
    inBlock = block.count(i) != 0;
    inApprove = approve.count(i) != 0;
    const auto it = weights.find(i);
    return it == weights.end() ? 100 : it->second;
  }
  std::set<int32_t> ruleIds;
  // The index each name maps to is also the key of block, approve and weights, so block = {10}
  // puts BOUNCE in a block.
  std::map<std::string, int> index = {{"BLANK", 7},  {"FORWARD", 8},    {"REPLY", 9},
                                      {"BOUNCE", 10}, {"AUTO_REPLY", 11}};
  std::set<int> block, approve;
  std::map<int, int> weights;
};

// Tab-separated rules, one per newline-ended line. Rule 11 alone carries two more fields, and its
// 99.0.0 makes it fail the version check. The last line has no newline, so 11 rules are parsed,
// not 12.
constexpr const char* kRules =
    "1\tsubject\tviagra\ti\t1\t3\n"
    "2\tbody\tcheap pills\ti\t1\t2\n"
    "3\tboolean\t1&2\t\t1\t4\n"
    "4\tfunction\tisbounce_qelsdk\t\t1\t2\n"
    "5\tfunction\tisreply_qelsdk\t\t1\t-2\n"
    "6\tfieldrange\tol18probability:50-100\t\t1\t1\n"
    "7\tsmtp_auth\t^guest$\t\t1\t1.5\n"
    "8\tbody\tpattern scanned\t\t1\t1\n"
    "9\trulescount\t1,2\t\t1\t1\n"
    "10\tbody\tphrase owned\t\t1\t1\n"
    "11\tbody\tbad\t\t1\t1\t0\t99.0.0\n"
    "unterminated last line is not read";

class RuleHolderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(holder.parse(kRules, 0, 8000002, 100)); }
  OLRule* rule(int32_t id) { return holder.rules.rulesById.at(id); }
  // Compares lists without regard to order. The set also swallows duplicates, so a list that grew
  // by appending shows only in its size().
  static std::set<int32_t> ids(const std::vector<OLRule*>& list) {
    std::set<int32_t> out;
    for (const OLRule* r : list) out.insert(r->id);
    return out;
  }
  void classify(const std::map<int32_t, double>& overrides = {},
                const std::map<std::string, int>* patterns = nullptr) {
    holder.classify(overrides, patterns, &phrase, patternRuleMap, actions);
  }

  // Must stay declared before holder, whose constructor takes it: members are initialised in
  // declaration order.
  OLLog log;
  OLRuleHolder holder{log};
  FakePhrase phrase;
  std::map<int, int32_t> patternRuleMap;
  OLRuleHolder::ContentActions actions = {};
};

TEST_F(RuleHolderTest, ListsByKind) {
  EXPECT_EQ(holder.rules.rules.size(), 11u);
  phrase.ruleIds = {10};
  // The key is the area in capitals, a colon and the text of rule 8. The value 77 comes back as
  // the key in patternRuleMap.
  const std::map<std::string, int> patterns = {{"BODY:pattern scanned", 77}};
  classify({}, &patterns);
  EXPECT_EQ(ids(holder.contentRules), (std::set<int32_t>{4, 5, 6, 10}));
  EXPECT_EQ(ids(holder.patternRules), (std::set<int32_t>{8}));
  EXPECT_EQ(patternRuleMap.at(77), 8);
  EXPECT_EQ(rule(8)->placement, OLRuleHolder::kMarkPattern);
  EXPECT_EQ(rule(10)->placement, OLRuleHolder::kMarkContent);
  EXPECT_EQ(ids(holder.smtpAuthRules), (std::set<int32_t>{7}));
  EXPECT_EQ(ids(holder.dependentRules), (std::set<int32_t>{3, 9}));
  // Rules 3 and 9 are in the dependent list as well, and rule 11 is listed although it is invalid.
  EXPECT_EQ(ids(holder.generalRules), (std::set<int32_t>{1, 2, 3, 9, 11}));
  // A second classification rebuilds the lists instead of appending.
  classify({}, &patterns);
  EXPECT_EQ(holder.generalRules.size(), 5u);
}

TEST_F(RuleHolderTest, ContentActionsAndWeights) {
  phrase.block = {10};     // BOUNCE
  phrase.weights[9] = 50;  // REPLY
  classify({{5, 7.0}, {4, 9.0}});
  EXPECT_EQ(actions[OLRuleHolder::kContentBounce].load(), OLRuleHolder::kActionBlock);
  EXPECT_EQ(actions[OLRuleHolder::kContentReply].load(), OLRuleHolder::kActionNone);
  // The bounce weight is the override (the action replaces re-weighting);
  // the reply weight is half the weight read, not of the override.
  EXPECT_EQ(rule(4)->weight, 9.0);
  // -2 as parsed, times 50/100, gives -1; half the override of 7 would be 3.5.
  EXPECT_EQ(rule(5)->weight, -1.0);
  phrase.block.clear();
  phrase.approve = {11};    // AUTO_REPLY has no rule here: nothing changes
  phrase.weights[9] = -1;   // leave the reply weight alone
  classify();
  // Nothing is blocked any more, yet the action of the first call stands: classify() does not
  // reset actions between calls.
  EXPECT_EQ(actions[OLRuleHolder::kContentBounce].load(), OLRuleHolder::kActionBlock);
  EXPECT_EQ(actions[OLRuleHolder::kContentAutoReply].load(), OLRuleHolder::kActionNone);
  EXPECT_EQ(rule(5)->weight, -1.0);
}

TEST_F(RuleHolderTest, WeightOverrides) {
  classify({{1, 0.0}, {11, 2.5}, {2, 6.0}});
  // An override of 0 switches the rule off as well as setting its weight.
  EXPECT_FALSE(rule(1)->valid);
  EXPECT_EQ(rule(1)->weight, 0.0);
  EXPECT_FALSE(rule(11)->valid);  // failed its version check: stays invalid
  EXPECT_EQ(rule(11)->weight, 2.5);
  EXPECT_TRUE(rule(2)->valid);
  EXPECT_EQ(rule(2)->weight, 6.0);
  // Overrides on an empty holder touch nothing.
  OLRuleHolder empty(log);
  // Neither patterns nor a phrase source is given here, so both pointers may be null.
  empty.classify({{1, 0.0}}, nullptr, nullptr, patternRuleMap, actions);
  EXPECT_TRUE(empty.generalRules.empty());
}

}  // namespace
}  // namespace Orlinde
