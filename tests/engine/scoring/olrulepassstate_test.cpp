// The rule pass state's hit entries: an entry added through hitEntry reads
// as ruleHits[id] would, also when its node comes from the hits an earlier
// message of the thread gave back.
#include "scoring/olrulepassstate.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace Orlinde {
namespace {

// Successive messages on one thread, each adding and overwriting hits in
// a random order (ids repeat, states other than 0 and 1 too); every
// message's hits must equal a map written through operator[], whatever
// states and ids the recycled nodes held before.
TEST(RulePassStateTest, HitEntriesReadAsAMapAcrossMessages) {
  std::mt19937 random(20261220);
  for (int message = 0; message < 40; ++message) {
    OLRulePassState state;
    std::map<int, int> want;
    const int writes = static_cast<int>(random() % 600);
    for (int i = 0; i < writes; ++i) {
      const int id = static_cast<int>(random() % 900) - 50;
      const int value = static_cast<int>(random() % 4);
      int& got = state.hitEntry(id);
      int& expected = want[id];
      ASSERT_EQ(got, expected) << "message " << message << " id " << id;
      got = value;
      expected = value;
    }
    ASSERT_EQ(state.ruleHits, want) << "message " << message;
  }
}

// An entry already present is the same entry: its state is kept and no
// second entry appears.
TEST(RulePassStateTest, PresentEntryIsReturnedAsIs) {
  {
    OLRulePassState earlier;
    earlier.hitEntry(4) = 7;
    earlier.hitEntry(2) = 9;
  }
  OLRulePassState state;
  state.ruleHits[10] = 2;
  int& entry = state.hitEntry(10);
  EXPECT_EQ(entry, 2);
  EXPECT_EQ(&entry, &state.ruleHits.at(10));
  EXPECT_EQ(state.hitEntry(4), 0) << "a recycled node starts at state 0";
  EXPECT_EQ(state.ruleHits, (std::map<int, int>{{4, 0}, {10, 2}}));
}

}  // namespace
}  // namespace Orlinde
