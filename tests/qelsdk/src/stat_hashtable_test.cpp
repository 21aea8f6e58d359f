// STAT_HASHTABLE: sizing, the documented edge cases, and a randomized model
// test of search, ranks, eviction order and key release.
#include "stat_hashtable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "qelsdk/src/log_capture.h"

namespace {

// Serves the table as its key comparison: 0 means equal and 1 means different, with no ordering
// implied. Lengths are compared first, so memcmp runs only on keys of the same length and never
// reads past the shorter one.
int CompareStrings(void *, const void *k1, uint16_t l1, const void *k2, uint16_t l2) {
  return (l1 == l2 && std::memcmp(k1, k2, l1) == 0) ? 0 : 1;
}

// Records every released key.
std::vector<const void *> *g_released = nullptr;
// Appends to the vector of the Table that currently owns g_released. The check requires the table
// to call this before it overwrites the item's pKey. Only the pointer is kept, not the text: tests
// that declare Keys after Table destroy the texts before the table's destructor releases them.
void RecordRelease(void *, void *key, PSTAT_HASHITEM item) {
  if (g_released != nullptr) g_released->push_back(key);
  EXPECT_EQ(item->pKey, key);
}

// Owns key texts with stable addresses; each Key() call is a distinct object.
class Keys {
 public:
  // A deque does not move its elements on push_back, so earlier pointers stay valid even for short
  // texts stored inside the string object. Equal texts get different addresses, which lets tests
  // tell duplicates apart by pointer.
  char *Key(const std::string &text) {
    store_.push_back(text);
    return store_.back().data();
  }

 private:
  std::deque<std::string> store_;
};

// Ties one hash table to the global release recorder. Only one Table may be alive at a time, since
// the constructor redirects g_released and the destructor sets it to null.
class Table {
 public:
  Table(unsigned capacity, rindex_t last_range, int data_len = 8) {
    g_released = &released;
    rc = shash_init(&t, capacity, data_len, CompareStrings, RecordRelease, last_range);
  }
  ~Table() {
    // A failed init leaves nothing to destroy. Tests that call shash_destroy themselves set rc to
    // 1 afterwards, so the table is not destroyed twice.
    if (rc == 0) shash_destroy(&t);
    g_released = nullptr;
  }
  PSTAT_HASHITEM Insert(char *key, rindex_t range) {
    // The length comes from strlen, so keys given here must be zero-terminated and hold no zero
    // bytes.
    return shash_insert(&t, key, static_cast<uint16_t>(std::strlen(key)), range);
  }
  PSTAT_HASHITEM Find(const std::string &text) {
    return shash_search(&t, text.data(), static_cast<uint16_t>(text.size()));
  }
  // The slot number is the byte offset into the item array divided by the item size: an item at
  // items + 3 * item_size is slot 3.
  uint32_t SlotOf(PSTAT_HASHITEM p) const {
    return static_cast<uint32_t>((reinterpret_cast<unsigned char *>(p) - t.items) / t.item_size);
  }
  // Keys of range r, oldest first.
  std::vector<const void *> RangeKeys(rindex_t r) {
    std::vector<const void *> out;
    STAT_RANGEITEM c;
    // A range without items gives an empty vector, which callers use to check that a range was
    // emptied.
    if (range_find(&t, r, &c) == nullptr) return out;
    for (PSTAT_HASHITEM p = range_item_first(&c); p != nullptr; p = range_item_next(&c)) {
      out.push_back(p->pKey);
      // A sound list cannot hold more items than the table. If links ever form a loop, the walk
      // stops one key over capacity (5 keys at capacity 4) and the caller's comparison fails
      // instead of hanging.
      if (out.size() > t.nMaxHashSize) break;
    }
    return out;
  }

  STAT_HASHTABLE t;
  int rc;
  // Keys in release order. As a member it outlives the destructor body, so releases made by
  // shash_destroy there can still be recorded.
  std::vector<const void *> released;
};

TEST(StatHashtable, Sizing) {
  struct Case {
    unsigned capacity;
    rindex_t last_range;
    int want_rc;
    // The bucket count is above the capacity in each accepted case: capacity 192 gets 193 buckets,
    // but capacity 193 already moves on to 389. index_size is the width of an item index in bytes.
    uint32_t buckets, index_size;
    // Bits needed to store a range number, with the all-ones value kept free as the mark of an
    // item in no range. Last range 6 fits in 3 bits, but 7 would equal that mark and takes 4;
    // likewise 254 takes 8 and 255 takes 9.
    uint8_t bits;
    // When last_range is passed as 0 the table picks it from the capacity, and the expected value
    // is the largest the bits allow below the mark: 6 for 3 bits, 14 for 4, 30 for 5.
    rindex_t want_last;
  } cases[] = {
      {2048, 0, 0, 3079, 2, 4, 14},   {32, 0, 0, 53, 1, 3, 6},     {7, 0, 0, 17, 1, 3, 6},
      {1, 0, 0, 7, 1, 3, 6},          {192, 0, 0, 193, 1, 3, 6},   {193, 0, 0, 389, 2, 3, 6},
      {1023, 0, 0, 1543, 2, 4, 14},   {49156, 0, 0, 49157, 2, 5, 30},
      {65536, 0, 0, 98317, 4, 5, 30}, {6, 6, 0, 7, 1, 3, 6},       {6, 7, 0, 7, 1, 4, 7},
      {6, 14, 0, 7, 1, 4, 14},        {6, 15, 0, 7, 1, 5, 15},     {6, 254, 0, 7, 1, 8, 254},
      {6, 255, 0, 7, 1, 9, 255},      {6, 4094, 0, 7, 1, 12, 4094}, {6, 4095, 1, 0, 0, 0, 0},
      {0, 0, 1, 0, 0, 0, 0},          {1610612741u, 0, 1, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    Table table(c.capacity, c.last_range);
    ASSERT_EQ(table.rc, c.want_rc) << "capacity " << c.capacity << " last " << c.last_range;
    // Refused settings (capacity 0, too large a capacity, last range 4095) leave no table fields
    // worth checking.
    if (c.want_rc != 0) continue;
    EXPECT_EQ(table.t.nHashSize, c.buckets) << "capacity " << c.capacity;
    EXPECT_EQ(table.t.item_index_size, c.index_size) << "capacity " << c.capacity;
    EXPECT_EQ(table.t.range_size_bits, c.bits) << "capacity " << c.capacity << " last "
                                               << c.last_range;
    EXPECT_EQ(table.t.range.last_range, c.want_last)
        << "capacity " << c.capacity << " last " << c.last_range;
    EXPECT_EQ(table.t.range.range_head.bis, c.index_size * 8);
    // List entries are twice as wide as head entries, room for two item indexes: with 2-byte
    // indexes a head takes 16 bits and a list entry 32.
    EXPECT_EQ(table.t.range.items_lst.bis, c.index_size * 16);
    EXPECT_EQ(table.t.nMaxHashSize, c.capacity);
    EXPECT_EQ(shash_count(&table.t), 0u);
  }
}

TEST(StatHashtable, CallerDataFollowsTheHeader) {
  // 13 is an odd data length, so the item size has to be rounded up for the next item's header to
  // stay aligned.
  Table table(16, 0, 13);
  ASSERT_EQ(table.rc, 0);
  EXPECT_EQ(table.t.data_len, 13);
  EXPECT_GE(table.t.item_size, sizeof(STAT_HASHITEM) + 13);
  EXPECT_EQ(table.t.item_size % alignof(STAT_HASHITEM), 0u);
  Keys keys;
  PSTAT_HASHITEM a = table.Insert(keys.Key("a"), 1);
  PSTAT_HASHITEM b = table.Insert(keys.Key("b"), 1);
  std::memset(SHASH_ITEM_DATA(a), 0xAA, 13);
  // Both data areas are filled to the end before anything is read back. If they overlapped each
  // other or a header, the byte check or the lookups below would fail.
  std::memset(SHASH_ITEM_DATA(b), 0xBB, 13);
  EXPECT_EQ(static_cast<unsigned char *>(SHASH_ITEM_DATA(a))[12], 0xAA);
  EXPECT_EQ(table.Find("a"), a);
  EXPECT_EQ(table.Find("b")->nLen, 1);
}

TEST(StatHashtable, FullTableEvictsOldestOfLowestRange) {
  // Four slots, filled with two items each in ranges 5 and 2. five-a is the oldest item overall,
  // yet two-a must go: the lowest occupied range is chosen first, and age counts only within it.
  Table table(4, 14);
  ASSERT_EQ(table.rc, 0);
  Keys keys;
  char *k5a = keys.Key("five-a");
  char *k2a = keys.Key("two-a");
  char *k2b = keys.Key("two-b");
  char *k5b = keys.Key("five-b");
  table.Insert(k5a, 5);
  PSTAT_HASHITEM victim = table.Insert(k2a, 2);
  table.Insert(k2b, 2);
  table.Insert(k5b, 5);
  ASSERT_EQ(shash_count(&table.t), 4u);
  char *fresh = keys.Key("fresh");
  // The new item's own range plays no part in choosing the victim; it enters range 9 while the
  // slot comes from range 2.
  PSTAT_HASHITEM p = table.Insert(fresh, 9);
  EXPECT_EQ(p, victim) << "the slot of the oldest item of range 2 is reused";
  ASSERT_EQ(table.released.size(), 1u);
  EXPECT_EQ(table.released[0], k2a);
  EXPECT_EQ(table.Find("two-a"), nullptr);
  EXPECT_EQ(table.Find("fresh"), p);
  EXPECT_EQ(shash_get_item_range(&table.t, p), 9);
  EXPECT_EQ(table.RangeKeys(2), std::vector<const void *>{k2b});
  EXPECT_EQ(shash_count(&table.t), 4u);
}

// An item whose key is empty (length 0, pointer set) is still a valid
// victim: refusing it would leave a full table unable to take any insert.
TEST(StatHashtable, EmptyKeyIsEvictedLikeAnyOther) {
  // With a single slot the empty-key item is the only possible victim, so the second insert either
  // evicts it or fails.
  Table table(1, 6);
  ASSERT_EQ(table.rc, 0);
  Keys keys;
  char *empty = keys.Key("");
  ASSERT_NE(shash_insert(&table.t, empty, 0, 1), nullptr);
  EXPECT_NE(shash_search(&table.t, empty, 0), nullptr);
  char *next = keys.Key("next");
  PSTAT_HASHITEM p = table.Insert(next, 1);
  ASSERT_NE(p, nullptr) << "full table must evict the empty-key item";
  ASSERT_EQ(table.released.size(), 1u);
  EXPECT_EQ(table.released[0], empty);
  EXPECT_EQ(shash_search(&table.t, empty, 0), nullptr);
  EXPECT_EQ(table.Find("next"), p);
}

TEST(StatHashtable, RangeAboveLastIsClampedOnInsertAndKeptOnUpdate) {
  Table table(3, 14);
  ASSERT_EQ(table.rc, 0);
  Keys keys;
  char *a = keys.Key("a");
  char *b = keys.Key("b");
  char *c = keys.Key("c");
  // Range 200 is cut to 14, the last range of this table.
  PSTAT_HASHITEM pa = table.Insert(a, 200);
  EXPECT_EQ(shash_get_item_range(&table.t, pa), 14);
  PSTAT_HASHITEM pb = table.Insert(b, 3);
  table.Insert(c, 3);
  EXPECT_EQ(table.RangeKeys(3), (std::vector<const void *>{b, c}));
  // Above last_range: b stays in range 3 but moves to its tail.
  EXPECT_EQ(shash_update(&table.t, pb, 15), 0);
  EXPECT_EQ(shash_get_item_range(&table.t, pb), 3);
  EXPECT_EQ(table.RangeKeys(3), (std::vector<const void *>{c, b}));
  // The fourth insert into three slots must evict. Range 3 now runs c, b, so c goes although b was
  // inserted earlier; without the move to the tail, b would have been released.
  table.Insert(keys.Key("d"), 14);
  ASSERT_EQ(table.released.size(), 1u);
  EXPECT_EQ(table.released[0], c) << "the next eviction takes c first";
}

// An item can enter only a range that exists: once the range vectors are
// gone, insertion and re-keying log the consistency check and return null
// without touching the table, and range moves do nothing.
TEST(StatHashtable, InsertWithoutRangesIsRefused) {
  Keys keys;
  Table tab(16, 6);
  ASSERT_EQ(tab.rc, 0);
  PSTAT_HASHITEM a = tab.Insert(keys.Key("a"), 2);
  ASSERT_NE(a, nullptr);
  // Only the range vectors go; items and buckets stay, which is why the search for "a" still works
  // at the end. The Table destructor later runs shash_destroy on this state.
  range_destroy(&tab.t);
  qelsdk_test::LogCapture log(QELSDK_LOG_ERROR);
  EXPECT_EQ(tab.Insert(keys.Key("b"), 2), nullptr);
  EXPECT_EQ(log.Count("range_index == range.range_index"), 1u);
  char *c = keys.Key("c");
  EXPECT_EQ(shash_insert_index(&tab.t, c, 1, 1, shash_hsum(c, 1) % tab.t.nHashSize, a), nullptr);
  EXPECT_EQ(log.Count("range_index == range.range_index"), 2u);
  EXPECT_EQ(shash_update(&tab.t, a, 3), 0);
  // Still 1 after the refused insert: no slot may be used up for an item that could not enter a
  // range.
  EXPECT_EQ(tab.t.freeIdx, 1u);
  EXPECT_EQ(tab.Find("a"), a) << "the refused re-key left the item as it was";
}

TEST(StatHashtable, UpdateAndDowngrade) {
  Table table(8, 14);
  ASSERT_EQ(table.rc, 0);
  Keys keys;
  char *a = keys.Key("a");
  char *b = keys.Key("b");
  PSTAT_HASHITEM pa = table.Insert(a, 1);
  PSTAT_HASHITEM pb = table.Insert(b, 3);
  // A downgrade applies only while the current range is greater than the step, so an item in range
  // 1 stays there for a step of 1. Below, 3 minus 1 gives 2, and a step of 5 then leaves 2 as it
  // is.
  EXPECT_EQ(shash_downgrade(&table.t, pa, 1), 1);
  EXPECT_EQ(shash_get_item_range(&table.t, pa), 1);
  EXPECT_EQ(shash_downgrade(&table.t, pb, 1), 2);
  EXPECT_EQ(shash_get_item_range(&table.t, pb), 2);
  EXPECT_EQ(shash_downgrade(&table.t, pb, 5), 2);
  // A sole item updated to its own range stays the head.
  EXPECT_EQ(shash_update(&table.t, pb, 2), 0);
  EXPECT_EQ(table.RangeKeys(2), std::vector<const void *>{b});
  EXPECT_EQ(shash_update(&table.t, pb, 1), 0);
  EXPECT_EQ(table.RangeKeys(1), (std::vector<const void *>{a, b}));
  EXPECT_TRUE(table.RangeKeys(2).empty());
}

TEST(StatHashtable, EqualKeysAreKeptAndTheNewestIsFound) {
  Table table(8, 0);
  ASSERT_EQ(table.rc, 0);
  Keys keys;
  // Insert does not look for an existing equal key. Callers that want unique keys must search
  // first.
  PSTAT_HASHITEM first = table.Insert(keys.Key("dup"), 1);
  PSTAT_HASHITEM second = table.Insert(keys.Key("dup"), 1);
  EXPECT_NE(first, second);
  EXPECT_EQ(shash_count(&table.t), 2u);
  EXPECT_EQ(table.Find("dup"), second);
  // The bucket form finds the same item.
  uint32_t bucket = shash_hsum("dup", 3) % table.t.nHashSize;
  EXPECT_EQ(shash_search_index(&table.t, "dup", 3, bucket), second);
  EXPECT_EQ(table.Find("du"), nullptr);
}

TEST(StatHashtable, ReinitKeepsKeysUntilSlotReuseOrDestroy) {
  Keys keys;
  std::vector<char *> old;
  std::vector<const void *> released_at_destroy;
  {
    Table table(4, 0);
    ASSERT_EQ(table.rc, 0);
    for (const char *k : {"k0", "k1", "k2"}) old.push_back(keys.Key(k));
    for (char *k : old) table.Insert(k, 2);
    // Empties the table for searches and counting, but the slots keep their old key pointers, so
    // the key texts must stay valid beyond this call.
    shash_reinit(&table.t);
    EXPECT_EQ(shash_count(&table.t), 0u);
    EXPECT_TRUE(table.released.empty()) << "reinit releases nothing";
    EXPECT_EQ(table.Find("k0"), nullptr);
    STAT_RANGEITEM c;
    EXPECT_EQ(range_first(&table.t, &c), nullptr);
    char *n0 = keys.Key("n0");
    table.Insert(n0, 1);
    ASSERT_EQ(table.released.size(), 1u);
    EXPECT_EQ(table.released[0], old[0]) << "slot 0's old key goes when slot 0 is reused";
    table.released.clear();
    shash_destroy(&table.t);
    table.rc = 1;  // destroyed here
    released_at_destroy = table.released;
    std::sort(released_at_destroy.begin(), released_at_destroy.end());
    // n0 is live in slot 0, while slots 1 and 2 still hold keys from before the reinit. The unused
    // fourth slot adds nothing. Both lists are sorted because the order of release on destroy is
    // not being tested.
    std::vector<const void *> want = {n0, old[1], old[2]};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(released_at_destroy, want);
  }
}

TEST(StatHashtable, RekeyMovesItemToNewKeyAndRange) {
  Table table(4, 0);
  ASSERT_EQ(table.rc, 0);
  Keys keys;
  char *a = keys.Key("alpha");
  char *b = keys.Key("beta");
  PSTAT_HASHITEM pa = table.Insert(a, 1);
  table.Insert(keys.Key("other"), 1);
  uint32_t bucket = shash_hsum(b, 4) % table.t.nHashSize;
  // Passing an existing item re-keys it in place: it leaves its old bucket and range, and its old
  // key is released. The bucket must belong to the new key. The count stays 2 even though free
  // slots remain.
  PSTAT_HASHITEM p = shash_insert_index(&table.t, b, 4, 3, bucket, pa);
  EXPECT_EQ(p, pa);
  ASSERT_EQ(table.released.size(), 1u);
  EXPECT_EQ(table.released[0], a);
  EXPECT_EQ(table.Find("alpha"), nullptr);
  EXPECT_EQ(table.Find("beta"), p);
  EXPECT_EQ(shash_get_item_range(&table.t, p), 3);
  EXPECT_EQ(shash_count(&table.t), 2u);
}

TEST(StatHashtable, MergeAndCursorEdits) {
  Table table(16, 14);
  ASSERT_EQ(table.rc, 0);
  Keys keys;
  char *a = keys.Key("a");
  char *b = keys.Key("b");
  char *c = keys.Key("c");
  char *d = keys.Key("d");
  table.Insert(a, 4);
  table.Insert(b, 4);
  PSTAT_HASHITEM pc = table.Insert(c, 6);
  table.Insert(d, 6);

  // Into an empty range without move: the destination takes the source's
  // head, the source is empty, the items keep their range index.
  STAT_RANGEITEM src, dst;
  ASSERT_NE(range_find(&table.t, 4, &src), nullptr);
  // range_get sets a cursor even on an empty range, where range_find returns null. A merge into an
  // empty range therefore needs range_get, and it is repeated after the failed find, which was
  // given the same cursor.
  ASSERT_NE(range_get(&table.t, 9, &dst), nullptr);
  EXPECT_EQ(range_find(&table.t, 9, &dst), nullptr);
  ASSERT_NE(range_get(&table.t, 9, &dst), nullptr);
  EXPECT_EQ(range_merge(&src, &dst, 0), 0);
  EXPECT_EQ(table.RangeKeys(9), (std::vector<const void *>{a, b}));
  EXPECT_TRUE(table.RangeKeys(4).empty());
  // Without the move flag only the list changes hands: a is now listed under range 9 but its
  // stored range still says 4. The later merge with the flag set rewrites the stored ranges to 6.
  EXPECT_EQ(shash_get_item_range(&table.t, table.Find("a")), 4);

  // Into a non-empty range with move: destination items first.
  STAT_RANGEITEM six, nine;
  ASSERT_NE(range_find(&table.t, 6, &six), nullptr);
  ASSERT_NE(range_find(&table.t, 9, &nine), nullptr);
  EXPECT_EQ(range_merge(&nine, &six, 1), 0);
  EXPECT_EQ(table.RangeKeys(6), (std::vector<const void *>{c, d, a, b}));
  EXPECT_EQ(shash_get_item_range(&table.t, table.Find("b")), 6);

  // Deleting the head moves the head and the cursor on.
  ASSERT_NE(range_find(&table.t, 6, &six), nullptr);
  ASSERT_EQ(range_item_first(&six), pc);
  EXPECT_EQ(range_delete_item(&six, pc), 0);
  // A deleted item keeps its slot and key but belongs to no list, shown by the all-ones range: 15
  // with the 4 bits used here.
  EXPECT_EQ(shash_get_item_range(&table.t, pc), (1 << table.t.range_size_bits) - 1);
  EXPECT_EQ(pItem(&table.t, six.item_index), table.Find("d"));
  EXPECT_EQ(table.RangeKeys(6), (std::vector<const void *>{d, a, b}));
  STAT_RANGEITEM one;
  ASSERT_NE(range_get(&table.t, 1, &one), nullptr);
  EXPECT_EQ(range_add_item(&one, pc), 0);
  EXPECT_EQ(table.RangeKeys(1), std::vector<const void *>{c});
  // Takes both cursors, the range the item leaves first and the range it joins second; a lands at
  // the tail behind c.
  EXPECT_EQ(range_rerange_item(table.Find("a"), &six, &one), 0);
  EXPECT_EQ(table.RangeKeys(1), (std::vector<const void *>{c, a}));
  EXPECT_EQ(table.RangeKeys(6), (std::vector<const void *>{d, b}));
  EXPECT_EQ(range_item_last(&one), table.Find("a"));

  // Walks over ranges in both directions.
  std::vector<int> up, down;
  STAT_RANGEITEM cur;
  for (STAT_RANGEITEM *p = range_first(&table.t, &cur); p != nullptr; p = range_next(p)) {
    up.push_back(p->range_index);
  }
  for (STAT_RANGEITEM *p = range_last(&table.t, &cur); p != nullptr; p = range_prev(p)) {
    down.push_back(p->range_index);
  }
  // The walks skip empty ranges, so 4 and 9, emptied by the merges, do not appear.
  EXPECT_EQ(up, (std::vector<int>{1, 6}));
  EXPECT_EQ(down, (std::vector<int>{6, 1}));

  range_zero_all_ranges(&table.t);
  EXPECT_EQ(shash_get_item_range(&table.t, table.Find("d")), 0);
  range_clear(&table.t);
  EXPECT_EQ(range_first(&table.t, &cur), nullptr);
  // Clearing the ranges detaches the items but leaves the buckets alone, so d is still found by
  // key while its range reads 15.
  EXPECT_EQ(shash_get_item_range(&table.t, table.Find("d")), (1 << table.t.range_size_bits) - 1);
}

// Randomized model: slots, per-range insertion order, eviction from the
// lowest range, newest-equal-key search, re-keying, reinit and release.
TEST(StatHashtable, RandomizedAgainstModel) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    // Capacities are 47, 54, 61 and 68. Odd seeds ask for last range 14, even seeds let the table
    // choose, and the model reads the result back from the table.
    const unsigned capacity = 40 + seed * 7;
    Table table(capacity, seed % 2 ? 14 : 0);
    ASSERT_EQ(table.rc, 0);
    const int last = table.t.range.last_range;
    Keys keys;
    // Model of one table slot. The key outlives a reinit, as in the table, while live and range do
    // not; the stamp grows with each insert or re-key and decides which of several equal keys is
    // newest.
    struct Slot {
      char *key = nullptr;
      bool live = false;
      int range = -1;
      uint64_t stamp = 0;
    };
    std::vector<Slot> slots(capacity);
    // One queue of slot numbers per range, oldest at the front, which is also the eviction order.
    std::vector<std::deque<uint32_t>> ranges(last + 1);
    uint32_t free_idx = 0;
    uint64_t clock = 0;
    std::vector<const void *> want_released;

    // The slot must be in a range when this is called; a range of -1 would index outside the
    // queues.
    auto unlink = [&](uint32_t s) {
      auto &q = ranges[slots[s].range];
      q.erase(std::find(q.begin(), q.end(), s));
      slots[s].range = -1;
    };
    auto append = [&](uint32_t s, int r) {
      ranges[r].push_back(s);
      slots[s].range = r;
    };
    // Only 90 different texts exist, so duplicates are frequent and searches both hit and miss.
    auto text = [&]() { return "key" + std::to_string(rng() % 90); };

    for (int step = 0; step < 6000; ++step) {
      unsigned op = rng() % 100;
      if (op < 55) {  // insert
        char *k = keys.Key(text());
        // Goes up to three past the last range, so clamping on insert is exercised as well.
        int r = static_cast<int>(rng() % (last + 4));
        uint32_t s;
        if (free_idx < capacity) {
          s = free_idx++;
          // A key left over from before a reinit is released only now, when its slot is taken
          // again.
          if (slots[s].key != nullptr) want_released.push_back(slots[s].key);
        } else {
          // Reached only with all slots in use, so some range is occupied and the search for the
          // lowest one ends.
          int low = 0;
          while (ranges[low].empty()) ++low;
          s = ranges[low].front();
          want_released.push_back(slots[s].key);
          unlink(s);
        }
        PSTAT_HASHITEM p = table.Insert(k, static_cast<rindex_t>(r));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(table.SlotOf(p), s) << "step " << step;
        slots[s] = {k, true, -1, ++clock};
        append(s, std::min(r, last));
      } else if (free_idx > 0 && op < 70) {  // update
        uint32_t s = rng() % free_idx;
        int r = static_cast<int>(rng() % (last + 3));
        ASSERT_EQ(shash_update(&table.t, reinterpret_cast<PSTAT_HASHITEM>(
                                              table.t.items + s * table.t.item_size),
                               static_cast<rindex_t>(r)),
                  0);
        int cur = slots[s].range;
        // A range above the last means "keep the range", but the item still moves to the tail
        // below unless it is alone there.
        int target = r > last ? cur : r;
        if (!(target == cur && ranges[cur].size() == 1)) {
          unlink(s);
          append(s, target);
        }
      } else if (free_idx > 0 && op < 78) {  // downgrade
        uint32_t s = rng() % free_idx;
        int delta = static_cast<int>(rng() % 4);
        PSTAT_HASHITEM p = reinterpret_cast<PSTAT_HASHITEM>(table.t.items + s * table.t.item_size);
        int got = shash_downgrade(&table.t, p, delta);
        int cur = slots[s].range;
        int want = cur;
        // Range 3 with step 3 stays untouched, while range 3 with step 0 keeps its number but
        // moves to the tail.
        if (cur > delta) {
          want = cur - delta;
          if (!(want == cur && ranges[cur].size() == 1)) {
            unlink(s);
            append(s, want);
          }
        }
        ASSERT_EQ(got, want) << "step " << step;
      } else if (free_idx > 0 && op < 85) {  // re-key
        uint32_t s = rng() % free_idx;
        char *k = keys.Key(text());
        int r = static_cast<int>(rng() % (last + 1));
        PSTAT_HASHITEM p = reinterpret_cast<PSTAT_HASHITEM>(table.t.items + s * table.t.item_size);
        uint16_t len = static_cast<uint16_t>(std::strlen(k));
        ASSERT_EQ(shash_insert_index(&table.t, k, len, static_cast<rindex_t>(r),
                                     shash_hsum(k, len) % table.t.nHashSize, p),
                  p);
        want_released.push_back(slots[s].key);
        unlink(s);
        // The new stamp makes a re-keyed item the newest among equal keys, even when the text did
        // not change.
        slots[s] = {k, true, -1, ++clock};
        append(s, r);
      } else if (op < 87) {  // reinit
        shash_reinit(&table.t);
        if (free_idx != 0) {
          // The keys are deliberately left in the slots: the table still owes their release.
          for (auto &sl : slots) {
            sl.live = false;
            sl.range = -1;
          }
          for (auto &q : ranges) q.clear();
          free_idx = 0;
        }
      } else {  // search
        std::string probe = text();
        PSTAT_HASHITEM p = table.Find(probe);
        const Slot *best = nullptr;
        for (uint32_t s = 0; s < free_idx; ++s) {
          if (slots[s].live && probe == slots[s].key && (!best || slots[s].stamp > best->stamp)) {
            best = &slots[s];
          }
        }
        // Pointers are compared, not texts, so finding an older duplicate instead of the newest
        // counts as a failure.
        ASSERT_EQ(p != nullptr ? p->pKey : nullptr, best ? best->key : nullptr)
            << "step " << step << " probe " << probe;
      }
      // The whole release history is compared at each step, so a missing, extra or misordered
      // release shows up at the step that caused it.
      ASSERT_EQ(table.released, want_released) << "step " << step;
      ASSERT_EQ(shash_count(&table.t), free_idx);
      // Walking all ranges is costly, so the list order is checked only at steps 0, 97, 194 and so
      // on.
      if (step % 97 == 0) {
        for (int r = 0; r <= last; ++r) {
          std::vector<const void *> want;
          for (uint32_t s : ranges[r]) want.push_back(slots[s].key);
          ASSERT_EQ(table.RangeKeys(static_cast<rindex_t>(r)), want)
              << "seed " << seed << " step " << step << " range " << r;
        }
      }
    }
    // Destroy releases every key still held (live or left from a reinit).
    std::vector<const void *> rest;
    for (const Slot &s : slots) {
      if (s.key != nullptr) rest.push_back(s.key);
    }
    table.released.clear();
    shash_destroy(&table.t);
    table.rc = 1;
    std::sort(rest.begin(), rest.end());
    std::sort(table.released.begin(), table.released.end());
    EXPECT_EQ(table.released, rest) << "seed " << seed;
  }
}

}  // namespace

namespace {

// The key hash against an independent evaluation of its definition in
// Python (32-bit unsigned, logical shifts, bytes unsigned): the bucket of a
// key is part of the table's contract with callers of the *_index calls.
TEST(StatHashtable, KeyHashMatchesPythonEvaluation) {
  // Covers a zero length, bytes of 0x80 and above that a signed char would distort, a length that
  // does not fit in one byte, and zero bytes, which need the explicit length 3.
  const std::vector<std::string> keys = {"",          "a",           "\x05www.example.com",
                                         "\xff\x80\x7f", std::string(300, 'z'),
                                         std::string("\x00\x01\x02", 3)};
  std::vector<std::string> hex_args;
  for (const std::string &k : keys) {
    hex_args.push_back("x" + orlinde_test::Hex(k));  // never empty on the command line
  }
  // The seed mixes length and first byte, then each byte is folded in. For "a" the seed is (4096 +
  // 776) ^ 0x4e6505a7 = 0x4e6516af. The masks keep Python's unbounded integers to 32 bits.
  const std::string script =
      "import sys\n"
      "M=0xffffffff\n"
      "for a in sys.argv[1:]:\n"
      "  k=bytes.fromhex(a[1:])\n"
      "  first=k[0] if k else 0\n"
      "  h=(((len(k)<<12)+(first<<3))&M)^0x4e6505a7\n"
      "  for c in k:\n"
      "    h=(h^((c+((h<<7)&M)+(h>>7))&M))&M\n"
      "  print(h)\n";
  const auto peer = orlinde_test::RunPython(script, hex_args);
  ASSERT_EQ(peer.status, 0);
  // The script prints one sum per argument in order, so reading them in step with keys pairs each
  // sum with its key.
  std::istringstream sums(peer.out);
  for (const std::string &k : keys) {
    unsigned long want = 0;
    ASSERT_TRUE(static_cast<bool>(sums >> want));
    // A zero-length key still takes its first byte into the seed; pass a
    // readable byte for it.
    const char *data = k.empty() ? "\0" : k.data();
    EXPECT_EQ(shash_hsum(data, static_cast<uint16_t>(k.size())), want)
        << "key of " << k.size() << " bytes";
  }
}

}  // namespace
