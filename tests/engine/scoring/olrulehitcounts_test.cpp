/*
 * Checks OLRuleHitCounts against std::map, the reference for both contents and order. Random
 * rounds mix increments, indexed writes and look-ups, so reads fall between unordered appends;
 * size, map copy and iteration are compared at the end of a round. A short second sequence covers
 * clearing and then reusing the same object. The fixed seed makes a failing round repeat with the
 * same ids.
 */
#include "scoring/olrulehitcounts.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace Orlinde {
namespace {

// Appended counts (in and out of id order, repeated ids) and indexed
// entries read back in id order with the counts a map gets.
TEST(RuleHitCountsTest, MatchesAMapUnderMixedWritesAndReads) {
  std::mt19937 random(20261219);
  for (int round = 0; round < 50; ++round) {
    OLRuleHitCounts counts;
    std::map<int, int> want;
    const int writes = static_cast<int>(random() % 400);
    for (int i = 0; i < writes; ++i) {
      const int id = static_cast<int>(random() % 300) - 20;
      switch (random() % 8) {
        case 0:
          counts[id] += 2;
          want[id] += 2;
          break;
        case 1:
          ASSERT_EQ(counts.count(id), want.count(id)) << "id " << id;
          break;
        default:
          counts.increment(id);
          ++want[id];
      }
    }
    ASSERT_EQ(counts.size(), want.size());
    EXPECT_EQ(counts.empty(), want.empty());
    EXPECT_EQ(counts.toMap(), want) << "round " << round;
    auto expected = want.begin();
    for (const auto& [id, n] : counts) {
      ASSERT_NE(expected, want.end());
      EXPECT_EQ(id, expected->first);
      EXPECT_EQ(n, expected->second) << "id " << id;
      ++expected;
    }
  }
}

TEST(RuleHitCountsTest, ClearEmptiesAfterUnorderedAppends) {
  OLRuleHitCounts counts;
  counts.increment(9);
  counts.increment(3);
  counts.increment(9);
  EXPECT_FALSE(counts.empty());
  // The two appends of 9 have a 3 between them, and indexing must still see their sum.
  EXPECT_EQ(counts[9], 2);
  counts.clear();
  EXPECT_TRUE(counts.empty());
  counts.increment(5);
  counts.increment(4);
  EXPECT_EQ(counts.toMap(), (std::map<int, int>{{4, 1}, {5, 1}}));
}

}  // namespace
}  // namespace Orlinde
