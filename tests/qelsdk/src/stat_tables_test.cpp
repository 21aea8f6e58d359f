// Statistics tables: sizing, locking, delayed freeing of evicted records,
// local features and key placement.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/test_util.h"
#include "stat_fixture.h"

namespace {

using orlinde_test::Numbered;

// The krecords * 1024 records are divided among the tables, and a concurrency of 0 gets the same
// layout as 1. For {2, 64}, 65536 / 10 is 6553.6 and each table is expected to hold 6592, the next
// multiple of 64. A size of 0 still initializes but builds no tables, so its capacity is not
// compared.
TEST(StatTables, SizingFollowsConcurrencyAndSize) {
  struct Case {
    unsigned concurrency, krecords;
    int want_count;
    unsigned want_capacity;
  } cases[] = {
      {1, 64, 1, 65536}, {2, 64, 10, 6592}, {4, 64, 32, 2048}, {4, 1, 1, 1024},
      {100, 64, 32, 2048}, {0, 64, 1, 65536}, {3, 5, 2, 2560}, {4, 0, 0, 0},
  };
  for (const auto &c : cases) {
    StatHandle s(c.concurrency, c.krecords);
    ASSERT_EQ(s.Init(), QELSDK_OK);
    EXPECT_EQ(s.h->tables.count, c.want_count) << "c=" << c.concurrency << " K=" << c.krecords;
    for (int i = 0; i < s.h->tables.count; ++i) {
      const qel_table &t = s.h->tables.tables[i];
      EXPECT_EQ(t.stat_hash.nMaxHashSize, c.want_capacity)
          << "c=" << c.concurrency << " K=" << c.krecords << " table " << i;
      // The owner must be the free list of the same table, because eviction fills that list and
      // the unlock of that table empties it.
      EXPECT_EQ(t.stat_hash.owner, &s.h->tables.tables[i].head_to_free);
      EXPECT_NE(t.stats_start_time, 0);
      // All tables share the range count chosen for the first one.
      EXPECT_EQ(t.stat_hash.range.last_range, s.h->global_last_range);
    }
    EXPECT_EQ(s.h->local_table.count, 0);
  }
}

TEST(StatTables, LocalTableOnlyWithSelectLocal) {
  StatHandle s(2, 64, true);
  // This has to be set before Init(), which sizes the local table from it: 3 * 1024 = 3072
  // records.
  s.h->local_krecords = 3;
  ASSERT_EQ(s.Init(), QELSDK_OK);
  ASSERT_EQ(s.h->local_table.count, 1);
  EXPECT_EQ(s.h->local_table.tables[0].stat_hash.nMaxHashSize, 3072u);
  qel_table *t = nullptr;
  EXPECT_EQ(qelsdk_lock_local_table(s.h, &t), QELSDK_OK);
  EXPECT_EQ(t, &s.h->local_table.tables[0]);
  EXPECT_EQ(qelsdk_unlock_local_table(s.h), QELSDK_OK);
  // The tables are built once.
  qel_table *first = s.h->tables.tables;
  // A repeated Init() is refused without replacing the array, so table pointers taken earlier stay
  // valid.
  EXPECT_EQ(s.Init(), QELSDK_WRONGSEQ);
  EXPECT_EQ(s.h->tables.tables, first);
}

TEST(StatTables, NoTablesRefusesLocking) {
  StatHandle s(1, 0);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  // This address is only compared, never dereferenced; it shows that a refused lock leaves the
  // caller's pointer alone.
  qel_table *sentinel = reinterpret_cast<qel_table *>(0x1);
  qel_table *t = sentinel;
  EXPECT_EQ(qelsdk_lock_table(s.h, &t, 0), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_trylock_table(s.h, &t, 0), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_lock_local_table(s.h, &t), QELSDK_FAIL);
  EXPECT_EQ(t, sentinel);
}

TEST(StatTables, TrylockOnHeldTableReturnsPassAtOnce) {
  StatHandle s(2, 64);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  // stage orders the two threads: 1 means the holder has table 3, 2 means the main thread has
  // finished its first trylocks. The holder also does the unlock, so both calls stay on one
  // thread.
  std::atomic<int> stage{0};
  std::thread holder([&] {
    qel_table *t = nullptr;
    ASSERT_EQ(qelsdk_lock_table(s.h, &t, 3), QELSDK_OK);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    EXPECT_EQ(qelsdk_unlock_table(s.h, 3), QELSDK_OK);
  });
  while (stage.load() != 1) std::this_thread::yield();
  qel_table *t = nullptr;
  EXPECT_EQ(qelsdk_trylock_table(s.h, &t, 3), QELSDK_PASS);
  EXPECT_EQ(qelsdk_trylock_table(s.h, &t, 4), QELSDK_OK);  // other tables are free
  EXPECT_EQ(qelsdk_unlock_table(s.h, 4), QELSDK_OK);
  stage = 2;
  holder.join();
  EXPECT_EQ(qelsdk_trylock_table(s.h, &t, 3), QELSDK_OK);
  EXPECT_EQ(qelsdk_unlock_table(s.h, 3), QELSDK_OK);
}

// The scoped table lock: held from Lock() to Unlock() or the end of its
// scope, whichever comes first; busy tables answer 15 to a trylock.
TEST(StatTables, ScopedTableLock) {
  StatHandle s(2, 64);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  {
    StatTableLock lock(s.h, false, 3);
    // Construction takes no lock; table() stays null until Lock() succeeds.
    EXPECT_EQ(lock.table(), nullptr);
    ASSERT_EQ(lock.Lock(), QELSDK_OK);
    EXPECT_EQ(lock.table(), &s.h->tables.tables[3]);
    // The attempt runs on a second thread so that it meets a lock held by another one. It is
    // joined inside the scope, while the lock is still held.
    std::thread other([&] {
      StatTableLock busy(s.h, false, 3);
      EXPECT_EQ(busy.Lock(true), QELSDK_PASS);
      EXPECT_EQ(busy.table(), nullptr);
    });
    other.join();
  }  // released by the destructor
  StatTableLock again(s.h, false, 3);
  ASSERT_EQ(again.Lock(true), QELSDK_OK);
  EXPECT_EQ(again.Unlock(), QELSDK_OK);
  EXPECT_EQ(again.Unlock(), QELSDK_OK) << "a second unlock is a no-op";
  StatTableLock local(s.h, true, 0);
  EXPECT_EQ(local.Lock(), QELSDK_FAIL) << "no local table";
}

TEST(StatTables, EvictedRecordStaysReadableUntilUnlock) {
  StatHandle s(1, 1);  // one table of 1024 records
  ASSERT_EQ(s.Init(), QELSDK_OK);
  const unsigned cap = s.h->tables.tables[0].stat_hash.nMaxHashSize;
  ASSERT_EQ(cap, 1024u);
  stat_value v = StatHandle::Value(1);
  // Distinct tokens fill the table exactly to its 1024 records, so the next new key must push one
  // out.
  for (unsigned i = 0; i < cap; ++i) ASSERT_EQ(s.Incr(103, Numbered("w", i), &v), QELSDK_OK);
  qel_table *t = nullptr;
  ASSERT_EQ(qelsdk_lock_table(s.h, &t, 0), QELSDK_OK);
  // Every record has the same weight, so the oldest ("w0") goes first.
  PSTAT_HASHITEM victim = shash_search(&t->stat_hash, "\x67w0", 3);
  ASSERT_NE(victim, nullptr);
  // The key pointer is kept past the eviction; it may be read only until the table is unlocked.
  const char *old_key = static_cast<const char *>(victim->pKey);
  int inserted = 0;
  ASSERT_EQ(qelsdk_stat_incr(s.h, t, &inserted, "new", 3, 103, &v, nullptr, nullptr, nullptr),
            QELSDK_OK);
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(shash_search(&t->stat_hash, "\x67w0", 3), nullptr);
  ASSERT_NE(t->head_to_free, nullptr);
  // The list links whole record blocks, so the key pointer is first mapped back to the start of
  // its block.
  EXPECT_EQ(static_cast<void *>(t->head_to_free), qelsdk_stat_record_block(old_key));
  EXPECT_EQ(std::string(old_key + 1, 2), "w0");  // the block is not freed yet
  ASSERT_EQ(qelsdk_unlock_table(s.h, 0), QELSDK_OK);
  EXPECT_EQ(t->head_to_free, nullptr);
}

TEST(StatTables, LocalFeatureSelection) {
  StatHandle s(1, 64);
  EXPECT_EQ(qelsdk_select_local_stats(s.h, 87), QELSDK_PASS);
  EXPECT_EQ(qelsdk_select_local_stats(s.h, 89), QELSDK_PASS);
  EXPECT_EQ(qelsdk_select_local_stats(s.h, 93), QELSDK_PASS);
  EXPECT_EQ(qelsdk_select_local_stats(s.h, 95), QELSDK_PASS);
  EXPECT_EQ(qelsdk_select_local_stats(s.h, 88), QELSDK_OK);
  feature_map map{};
  qelsdk_feature_map_set(&map, 88);
  s.h->maps.select_local_map = &map;
  EXPECT_EQ(qelsdk_select_local_stats(s.h, 88), QELSDK_PASS);
  EXPECT_EQ(qelsdk_select_local_stats(s.h, 86), QELSDK_OK);
  // map is a stack object that is destroyed before s, so the handle must not keep the pointer.
  s.h->maps.select_local_map = nullptr;
}

// Feature f uses bit f - 1, lowest bit first: byte (f - 1) / 8, bit (f - 1) % 8. Feature 9 is
// therefore bit 0 of byte 1. Comparing whole bytes also shows that 0 and 206 set no bit in bytes 0
// and 25.
TEST(StatTables, FeatureMapBitOrder) {
  feature_map map{};
  qelsdk_feature_map_set(&map, 1);
  qelsdk_feature_map_set(&map, 9);
  qelsdk_feature_map_set(&map, 205);
  qelsdk_feature_map_set(&map, 206);  // out of range: ignored
  qelsdk_feature_map_set(&map, 0);
  EXPECT_EQ(map.bits[0], 0x01);
  EXPECT_EQ(map.bits[1], 0x01);
  EXPECT_EQ(map.bits[25], 0x10);  // feature 205 is bit 204 = byte 25, bit 4
  EXPECT_EQ(map.bits[51], 0x00);
  EXPECT_TRUE(qelsdk_feature_map_test(&map, 205));
  EXPECT_FALSE(qelsdk_feature_map_test(&map, 204));
  qelsdk_feature_map_clear(&map, 9);
  EXPECT_EQ(map.bits[1], 0x00);
}

TEST(StatTables, KeysSpreadByTheTableHash) {
  StatHandle s(4, 64);
  ASSERT_EQ(s.Init(), QELSDK_OK);
  ASSERT_EQ(s.h->tables.count, 32);
  // h = feature + keylen; h ^= (h << 5) + (h >> 5) + b for every key byte.
  const unsigned char key[] = {103, 'a', 'b'};
  // For this key h starts at 106 and becomes 3520, then 111887; after the last byte its remainder
  // modulo 32 is 5, so table 5 is expected. The feature counts twice, in the start value and as
  // the first key byte.
  uint32_t h = 103 + 3;
  for (unsigned char b : key) h ^= (h << 5) + (h >> 5) + b;
  unsigned index = 99;
  int is_local = 1;
  ASSERT_EQ(qelsdk_stat_table_of_key(s.h, 103, key, 3, &index, &is_local), QELSDK_OK);
  EXPECT_EQ(index, h % 32);
  EXPECT_EQ(is_local, 0);
  stat_value v = StatHandle::Value(1);
  ASSERT_EQ(s.Incr(103, "ab", &v), QELSDK_OK);
  EXPECT_EQ(shash_count(&s.h->tables.tables[h % 32].stat_hash), 1u);
}

}  // namespace
