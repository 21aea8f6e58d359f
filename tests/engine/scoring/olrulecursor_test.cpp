// The rule cursor must give map.find's answer for every id, whatever the
// order and spacing of the ids asked: in order with small and large gaps,
// repeated, out of order, before the first and after the last entry.
#include "scoring/olrulecursor.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Orlinde::OLRule;
using Orlinde::OLRuleCursor;

// Distinct non-null addresses stand in for rules; they are never read.
OLRule* FakeRule(int32_t id) {
  static char slots[100000];
  return reinterpret_cast<OLRule*>(&slots[id % 100000]);
}

OLRuleCursor::Map MakeMap() {
  OLRuleCursor::Map map;
  for (int32_t id = 10; id < 40; ++id) map[id] = FakeRule(id);             // dense run
  for (int32_t id = 100; id < 5000; id += 37) map[id] = FakeRule(id);      // sparse run
  map[6000] = nullptr;                                                    // entry without a rule
  for (int32_t id = 7000; id < 7100; ++id) map[id] = FakeRule(id);        // dense tail
  return map;
}

OLRule* Expected(const OLRuleCursor::Map& map, int32_t id) {
  const auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

TEST(OLRuleCursorTest, AgreesWithMapFindForEveryOrderOfIds) {
  const OLRuleCursor::Map map = MakeMap();
  std::vector<int32_t> every;  // every id from below the first to past the last
  for (int32_t id = -5; id < 7200; ++id) every.push_back(id);
  std::vector<int32_t> keys;
  for (const auto& [id, rule] : map) keys.push_back(id);
  std::vector<int32_t> strided;  // jumps far beyond the cursor's stepping
  for (int32_t id = 0; id < 7200; id += 211) strided.push_back(id);
  std::vector<int32_t> descending(keys.rbegin(), keys.rend());

  const struct {
    const char* name;
    std::vector<int32_t> ids;
  } cases[] = {
      {"every id ascending", every},
      {"stored ids ascending", keys},
      {"large strides", strided},
      {"descending", descending},
      {"repeated and mixed", {15, 15, 14, 7050, 7050, 10, 6000, 6000, 5999, 99999, 11, -1, 7099}},
      {"past the end, then back", {8000, 8001, 10, 39, 40, 100}},
      {"empty", {}},
  };
  const OLRuleCursor::Table table(map.begin(), map.end());
  const OLRuleCursor::Dense dense = OLRuleCursor::MakeDense(table, 100000);
  ASSERT_TRUE(dense.usable);
  enum Way { kMap, kTable, kDense };
  for (const Way way : {kMap, kTable, kDense}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (way == kMap     ? ", id map"
                                          : way == kTable ? ", flat table"
                                                          : ", dense index"));
      OLRuleCursor cursor(map, way == kMap ? nullptr : &table, way == kDense ? &dense : nullptr);
      for (int32_t id : c.ids) {
        ASSERT_EQ(cursor.find(id), Expected(map, id)) << "id " << id;
      }
    }
  }
}

// The dense index is made only within its slot limit, covers ids at the
// ends of the int range, and is not used for a table of another size or
// without the table; the answers stay map.find's.
TEST(OLRuleCursorTest, DenseIndexOnlyWhereItFits) {
  const OLRuleCursor::Map map = MakeMap();
  const OLRuleCursor::Table table(map.begin(), map.end());
  const int32_t span = map.rbegin()->first - map.begin()->first + 1;
  EXPECT_TRUE(OLRuleCursor::MakeDense(table, static_cast<size_t>(span)).usable);
  const OLRuleCursor::Dense tooWide = OLRuleCursor::MakeDense(table, static_cast<size_t>(span) - 1);
  EXPECT_FALSE(tooWide.usable);
  EXPECT_TRUE(tooWide.slots.empty());
  OLRuleCursor unusable(map, &table, &tooWide);
  for (const auto& [id, rule] : map) ASSERT_EQ(unusable.find(id), rule) << "id " << id;

  // A dense index of another table (one entry short) is ignored, as is one
  // handed without a table.
  OLRuleCursor::Table partial(map.begin(), map.end());
  partial.erase(partial.begin() + 3);
  const OLRuleCursor::Dense other = OLRuleCursor::MakeDense(partial, 100000);
  const int32_t missing = std::next(map.begin(), 3)->first;
  OLRuleCursor mismatched(map, &table, &other);
  EXPECT_EQ(mismatched.find(missing), Expected(map, missing));
  EXPECT_NE(mismatched.find(missing), nullptr);
  OLRuleCursor noTable(map, nullptr, &other);
  EXPECT_EQ(noTable.find(missing), Expected(map, missing));

  const OLRuleCursor::Map ends = {{INT32_MIN, FakeRule(1)}, {INT32_MIN + 1, FakeRule(2)}};
  const OLRuleCursor::Table endTable(ends.begin(), ends.end());
  const OLRuleCursor::Dense endDense = OLRuleCursor::MakeDense(endTable, 2);
  ASSERT_TRUE(endDense.usable);
  OLRuleCursor atEnds(ends, &endTable, &endDense);
  for (int32_t id : {INT32_MIN, INT32_MIN + 1, INT32_MIN + 2, 0, INT32_MAX}) {
    EXPECT_EQ(atEnds.find(id), Expected(ends, id)) << "id " << id;
  }
  const OLRuleCursor::Map wide = {{INT32_MIN, FakeRule(1)}, {INT32_MAX, FakeRule(2)}};
  const OLRuleCursor::Table wideTable(wide.begin(), wide.end());
  EXPECT_FALSE(OLRuleCursor::MakeDense(wideTable, 1u << 20).usable);
}

// A table that does not hold the map's entries (here one short) is not
// trusted: the answers still come from the map.
TEST(OLRuleCursorTest, TableOfAnotherSizeIsIgnored) {
  const OLRuleCursor::Map map = MakeMap();
  OLRuleCursor::Table partial(map.begin(), map.end());
  partial.erase(partial.begin() + 3);
  const int32_t missing = std::next(map.begin(), 3)->first;
  OLRuleCursor cursor(map, &partial);
  EXPECT_EQ(cursor.find(missing), Expected(map, missing));
  EXPECT_NE(cursor.find(missing), nullptr);
}

TEST(OLRuleCursorTest, EmptyMapFindsNothing) {
  const OLRuleCursor::Map empty;
  const OLRuleCursor::Table none;
  const OLRuleCursor::Dense noSlots = OLRuleCursor::MakeDense(none, 0);
  EXPECT_TRUE(noSlots.usable);
  for (const OLRuleCursor::Table* table : {static_cast<const OLRuleCursor::Table*>(nullptr), &none}) {
    for (const OLRuleCursor::Dense* dense : {static_cast<const OLRuleCursor::Dense*>(nullptr), &noSlots}) {
      OLRuleCursor cursor(empty, table, dense);
      for (int32_t id : {0, 1, -1, 42}) EXPECT_EQ(cursor.find(id), nullptr);
    }
  }
}

}  // namespace
