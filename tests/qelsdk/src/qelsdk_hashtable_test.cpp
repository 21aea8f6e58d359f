// qelsdk_hashtable: sizing and growth, the walk, the iterator, and a
// randomized model test against std::unordered_multimap.
#include "qelsdk_hashtable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "qelsdk_hashtable_internal.h"

namespace {

// Values are heap records: an id (the key) and a serial (the identity).
struct Value {
  unsigned id;
  // EqualId ignores this field, so the serial of a search result tells which of several equal ids
  // came back.
  unsigned serial;
};

// Multiplies in unsigned arithmetic, where overflow wraps in a defined way, and spreads
// neighbouring ids. Like CollidingHash it uses only the id, so values that EqualId calls equal
// have equal hashes.
unsigned HashId(void *v) { return static_cast<Value *>(v)->id * 2654435761u; }
// Only a few hash values, so that chains hold several elements.
unsigned CollidingHash(void *v) { return static_cast<Value *>(v)->id % 3; }
int EqualId(void *a, void *b) { return static_cast<Value *>(a)->id == static_cast<Value *>(b)->id; }

// Allocated on the heap because a table created with 1 as its last argument frees its values
// itself.
Value *NewValue(unsigned id, unsigned serial) {
  auto *v = static_cast<Value *>(std::malloc(sizeof(Value)));
  v->id = id;
  v->serial = serial;
  return v;
}

TEST(QelsdkHashtable, CreationSizes) {
  // The sizes 39 and 40 lie on either side of the step from 53 to 97 buckets, and 71 and 72 on
  // either side of the next. The load limits match 65 percent of the buckets, rounded up: 53 x
  // 0.65 = 34.45 gives 35.
  struct Case {
    unsigned minsize;
    uint32_t buckets, loadlimit;
  } cases[] = {
      {0, 53, 35},   {1, 53, 35},     {39, 53, 35},    {40, 97, 64},
      {71, 97, 64},  {72, 193, 126},  {1000, 1543, 1003},
  };
  for (const Case &c : cases) {
    QELSDK_HASHTABLE h = qelsdk_hashtable_create(c.minsize, HashId, EqualId, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->tablelength, c.buckets) << "minsize " << c.minsize;
    EXPECT_EQ(h->loadlimit, c.loadlimit) << "minsize " << c.minsize;
    EXPECT_EQ(qelsdk_hashtable_count(h), 0u);
    qelsdk_hashtable_destroy(h);
  }
  // One element above 2^30 is refused with null.
  EXPECT_EQ(qelsdk_hashtable_create((1u << 30) + 1, HashId, EqualId, 0), nullptr);
  QELSDK_HASHTABLE big = qelsdk_hashtable_create(1u << 20, HashId, EqualId, 0);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->tablelength, 1572869u);
  qelsdk_hashtable_destroy(big);
}

TEST(QelsdkHashtable, GrowsOnThe36thInsertAndKeepsEverything) {
  QELSDK_HASHTABLE h = qelsdk_hashtable_create(0, HashId, EqualId, 1);
  ASSERT_NE(h, nullptr);
  // A successful insert returns -1, not 0. The 35 elements just reach the load limit of 35, so the
  // table still has 53 buckets until the next insert.
  for (unsigned i = 0; i < 35; ++i) ASSERT_EQ(qelsdk_hashtable_insert(h, NewValue(i, i)), -1);
  EXPECT_EQ(h->tablelength, 53u);
  ASSERT_EQ(qelsdk_hashtable_insert(h, NewValue(35, 35)), -1);
  EXPECT_EQ(h->tablelength, 97u);
  EXPECT_EQ(h->loadlimit, 64u);
  for (unsigned i = 0; i < 36; ++i) {
    // A probe needs only the id. The serial found then shows that growing kept the right record.
    Value probe{i, 0};
    auto *found = static_cast<Value *>(qelsdk_hashtable_search(h, &probe));
    ASSERT_NE(found, nullptr) << "id " << i;
    EXPECT_EQ(found->serial, i);
  }
  qelsdk_hashtable_destroy(h);
}

// The walk stops at the first failing action, reports it once on stderr and
// returns its result.
TEST(QelsdkHashtable, ViewElementsStopsAtFirstFailure) {
  QELSDK_HASHTABLE h = qelsdk_hashtable_create(0, CollidingHash, EqualId, 1);
  ASSERT_NE(h, nullptr);
  // The ids 0 to 11 fall into three chains of four, so the walk has to follow links as well as
  // cross empty buckets.
  for (unsigned i = 0; i < 12; ++i) qelsdk_hashtable_insert(h, NewValue(i, i));
  struct Walk {
    std::vector<unsigned> seen;
    unsigned fail_on;
    int fail_code;
  };
  auto action = [](void *v, void *ctx) -> int {
    auto *w = static_cast<Walk *>(ctx);
    unsigned id = static_cast<Value *>(v)->id;
    w->seen.push_back(id);
    return id == w->fail_on ? w->fail_code : 0;
  };
  // 1000 matches no id, so this walk runs to the end and records the table's own order. The
  // failing walks take their ids from it instead of assuming an order.
  Walk all{{}, 1000, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(qelsdk_hashtable_view_elements(h, &all, action), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(all.seen.size(), 12u);
  // Fail on the first, a middle and the last element of the walk.
  for (size_t pos : {size_t{0}, size_t{5}, size_t{11}}) {
    // The codes 42, 47 and 53 differ by position, so a fixed error value from the walk would not
    // pass.
    Walk w{{}, all.seen[pos], 42 + static_cast<int>(pos)};
    testing::internal::CaptureStderr();
    int rc = qelsdk_hashtable_view_elements(h, &w, action);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 42 + static_cast<int>(pos)) << "failing at position " << pos;
    EXPECT_EQ(w.seen.size(), pos + 1) << "the walk must stop at the failure";
    EXPECT_EQ(err, "hashtable_view_elements : Error in user action function!\n");
  }
  qelsdk_hashtable_destroy(h);
}

TEST(QelsdkHashtable, IteratorEdges) {
  QELSDK_HASHTABLE h = qelsdk_hashtable_create(0, CollidingHash, EqualId, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qelsdk_hashtable_iterator(h), nullptr) << "empty table";
  qelsdk_hashtable_insert(h, NewValue(7, 1));
  // An empty table yields no iterator, so one element is needed to get one that can then be tested
  // on an empty table.
  QELSDK_HASHTABLE_ITR itr = qelsdk_hashtable_iterator(h);
  ASSERT_NE(itr, nullptr);
  EXPECT_EQ(qelsdk_hashtable_iterator_hashtable(itr), h);
  EXPECT_EQ(static_cast<Value *>(qelsdk_hashtable_iterator_value(itr))->id, 7u);
  EXPECT_EQ(qelsdk_hashtable_iterator_remove(itr), 0) << "removing the last element ends";
  EXPECT_EQ(qelsdk_hashtable_iterator_value(itr), nullptr);
  EXPECT_EQ(qelsdk_hashtable_count(h), 0u);
  EXPECT_EQ(qelsdk_hashtable_iterator_advance(itr), 0);
  EXPECT_EQ(qelsdk_hashtable_iterator_rewind(itr), 0);

  for (unsigned i = 0; i < 9; ++i) qelsdk_hashtable_insert(h, NewValue(i, i));
  // Iterator calls return -1 when they stand on an element and 0 when there is none.
  EXPECT_EQ(qelsdk_hashtable_iterator_rewind(itr), -1);
  // Under id % 3 the ids 1, 4 and 7 share a chain, so the removal of 4 below has to relink its
  // neighbours.
  Value probe{4, 0};
  EXPECT_EQ(qelsdk_hashtable_iterator_search(itr, h, &probe), -1);
  EXPECT_EQ(static_cast<Value *>(qelsdk_hashtable_iterator_value(itr))->id, 4u);
  Value missing{99, 0};
  EXPECT_EQ(qelsdk_hashtable_iterator_search(itr, h, &missing), 0);
  // The failed search did not move the iterator, so the removal that follows still hits id 4.
  EXPECT_EQ(static_cast<Value *>(qelsdk_hashtable_iterator_value(itr))->id, 4u);
  // Removing in the middle of a chain keeps the walk intact.
  EXPECT_EQ(qelsdk_hashtable_iterator_remove(itr), -1);
  EXPECT_EQ(qelsdk_hashtable_search(h, &probe), nullptr);
  std::vector<unsigned> rest;
  for (int more = qelsdk_hashtable_iterator_rewind(itr); more;
       more = qelsdk_hashtable_iterator_advance(itr)) {
    rest.push_back(static_cast<Value *>(qelsdk_hashtable_iterator_value(itr))->id);
  }
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<unsigned>{0, 1, 2, 3, 5, 6, 7, 8}));
  qelsdk_hashtable_iterator_close(itr);
  qelsdk_hashtable_iterator_close(nullptr);
  qelsdk_hashtable_destroy(h);
  qelsdk_hashtable_destroy(nullptr);
}

// Random inserts (with duplicates), removals, searches and iterator
// removals against a multimap of id -> serials in insertion order.
TEST(QelsdkHashtable, RandomizedAgainstModel) {
  for (auto hashfn : {HashId, CollidingHash}) {
    // The fixed seed repeats the same steps in each run, so a reported step number can be
    // reproduced.
    std::mt19937 rng(77);
    QELSDK_HASHTABLE h = qelsdk_hashtable_create(0, hashfn, EqualId, 1);
    ASSERT_NE(h, nullptr);
    std::unordered_map<unsigned, std::vector<unsigned>> model;  // newest last
    size_t count = 0;
    unsigned serial = 0;
    for (int step = 0; step < 20000; ++step) {
      unsigned id = rng() % 400;
      // Half the steps insert and at most a quarter remove, so the table fills up and has to grow
      // beyond 53 buckets, as checked at the end.
      unsigned op = rng() % 100;
      Value probe{id, 0};
      if (op < 50) {
        ASSERT_EQ(qelsdk_hashtable_insert(h, NewValue(id, ++serial)), -1);
        model[id].push_back(serial);
        ++count;
      } else if (op < 70) {
        qelsdk_hashtable_remove(h, &probe);
        auto it = model.find(id);
        // The model keeps an empty vector for an id whose values are all gone, so a missing entry
        // and an empty one both mean that nothing was removed.
        if (it != model.end() && !it->second.empty()) {
          it->second.pop_back();  // the newest equal element goes first
          --count;
        }
      } else if (op < 75) {
        QELSDK_HASHTABLE_ITR itr = qelsdk_hashtable_iterator(h);
        // The iterator is null when the table is empty. A hit must stand on the newest equal
        // element, because the model drops its last serial.
        if (itr != nullptr && qelsdk_hashtable_iterator_search(itr, h, &probe)) {
          qelsdk_hashtable_iterator_remove(itr);
          model[id].pop_back();
          --count;
        }
        qelsdk_hashtable_iterator_close(itr);
      } else {
        auto *found = static_cast<Value *>(qelsdk_hashtable_search(h, &probe));
        auto it = model.find(id);
        if (it == model.end() || it->second.empty()) {
          ASSERT_EQ(found, nullptr) << "step " << step;
        } else {
          ASSERT_NE(found, nullptr) << "step " << step;
          ASSERT_EQ(found->serial, it->second.back()) << "step " << step;
        }
      }
      // Checked after each step, so a difference appears at the operation that caused it.
      ASSERT_EQ(qelsdk_hashtable_count(h), count);
    }
    // A full walk sees exactly the model's elements.
    std::vector<std::pair<unsigned, unsigned>> walked, want;
    for (auto &[id, serials] : model) {
      for (unsigned s : serials) want.emplace_back(id, s);
    }
    QELSDK_HASHTABLE_ITR itr = qelsdk_hashtable_iterator(h);
    // A new iterator already stands on the first element, so the loop reads before it advances.
    for (int more = itr != nullptr; more; more = qelsdk_hashtable_iterator_advance(itr)) {
      auto *v = static_cast<Value *>(qelsdk_hashtable_iterator_value(itr));
      walked.emplace_back(v->id, v->serial);
    }
    qelsdk_hashtable_iterator_close(itr);
    // Table and model keep their elements in unrelated orders, so both lists are sorted before
    // comparing.
    std::sort(walked.begin(), walked.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(walked, want);
    EXPECT_GT(h->tablelength, 53u);
    qelsdk_hashtable_destroy(h);
  }
}

// Without freevalue the values stay the caller's.
TEST(QelsdkHashtable, ValuesStayTheCallersWithoutFreevalue) {
  QELSDK_HASHTABLE h = qelsdk_hashtable_create(0, HashId, EqualId, 0);
  ASSERT_NE(h, nullptr);
  // These values live on the stack, so a table that freed them on remove or destroy would make an
  // invalid free.
  Value a{1, 1}, b{2, 2};
  qelsdk_hashtable_insert(h, &a);
  qelsdk_hashtable_insert(h, &b);
  qelsdk_hashtable_remove(h, &a);
  EXPECT_EQ(qelsdk_hashtable_count(h), 1u);
  qelsdk_hashtable_destroy(h);
  EXPECT_EQ(a.serial + b.serial, 3u);  // still readable: not freed by the table
}

}  // namespace
