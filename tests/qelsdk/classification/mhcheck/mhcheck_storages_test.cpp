// Containers of the header-chain checker: edge cases, the size checks, and
// seeded random model runs against std::vector and std::deque.
#include "mhcheck_storages.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Drives the array, the linked list, the ring queue and the list queue through their C-style calls
// and checks each against expected values or a standard container given the same operations. The
// random runs use fixed seeds, so a failing sequence comes back on the next run. Free and release
// callbacks report through file-level globals, and a test must reset those before it counts.
// Stored values are plain integers in eight-byte cells, type fields or pointer slots, so the
// callbacks have nothing to free and only count or record.
struct Cell {
  uint64_t key;
};

// Shared by the tests that install CountFree. Nothing resets it between tests, so a test sets it
// to zero just before the calls it wants to count.
int g_freed = 0;
void CountFree(void *) { ++g_freed; }
// The first argument is a cell inside the array, the second the wanted key. The key is
// dereferenced unchecked, so a search with a null object must be stopped before it gets here.
unsigned KeyEquals(void *cell, void *obj, unsigned) {
  return static_cast<Cell *>(cell)->key == *static_cast<uint64_t *>(obj) ? 1u : 0u;
}

// Collects the keys through the iterator rather than by index, so the random test can check both
// ways of reading the cells against one model.
std::vector<uint64_t> ArrayKeys(MHCheckArrayS *a) {
  std::vector<uint64_t> out;
  MHCheckArrayItS it;
  EXPECT_EQ(mhchst_array_iterator_init(&it, a), MHChSt_Ok);
  for (void *c = mhchst_array_iterator_rewind_first(&it); c != nullptr;
       c = mhchst_array_iterator_next(&it)) {
    out.push_back(static_cast<Cell *>(c)->key);
  }
  return out;
}

TEST(MHChStArray, GrowthClearAndIndexEdges) {
  MHCheckArrayS a;
  ASSERT_EQ(mhchst_init_array(&a, 3, 8, CountFree, nullptr), MHChSt_Ok);
  // Three cells are reserved at the start, so keys 1 to 3 leave the capacity at 3 and key 4 raises
  // it to 6. The array must keep its own copy of the key, because `k` is a loop variable.
  for (uint64_t k = 1; k <= 4; ++k) {
    ASSERT_EQ(mhchst_insert_data_to_array(&a, &k), MHChSt_Ok);
    EXPECT_EQ(a.size, k <= 3 ? 3u : 6u) << "after insertion " << k;
  }
  EXPECT_EQ(mhchst_array_size(&a), 4u);
  // Index 4 equals the count. The capacity is already 6, so the bound that matters is the number
  // of used cells and not the allocation.
  EXPECT_EQ(mhchst_array_get_item_by_index(&a, 4), nullptr);
  auto *c2 = static_cast<unsigned char *>(mhchst_array_get_item_by_index(&a, 2));
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(mhchst_array_get_index_by_item(&a, c2), 2);
  // An address counts as an item only at a cell boundary: 3 bytes into an 8-byte cell is refused.
  // The next case, 16 bytes on, is the start of cell 4, which is allocated but not in use.
  EXPECT_EQ(mhchst_array_get_index_by_item(&a, c2 + 3), -1) << "inside a cell";
  EXPECT_EQ(mhchst_array_get_index_by_item(&a, c2 + 2 * 8), -1) << "past the last used cell";

  uint64_t five = 5;
  ASSERT_EQ(mhchst_insert_data_to_array(&a, &five), MHChSt_Ok);
  g_freed = 0;
  // The pointer is kept to show that clearing drops the five cells and runs the callback for each,
  // yet leaves the block and its capacity of 6 for the next insertion.
  unsigned char *data = a.data;
  mhchst_clear_array(&a);
  EXPECT_EQ(g_freed, 5);
  EXPECT_EQ(mhchst_array_size(&a), 0u);
  EXPECT_EQ(a.size, 6u);
  ASSERT_EQ(mhchst_insert_data_to_array(&a, &five), MHChSt_Ok);
  EXPECT_EQ(a.data, data) << "the kept allocation is reused";
  mhchst_release_array(&a);
  EXPECT_EQ(a.data, nullptr);
  // `last` is the index of the last used cell, so -1 stands for an empty array and the count is
  // `last` + 1.
  EXPECT_EQ(a.last, -1);
}

TEST(MHChStArray, ArgumentsAndIterators) {
  MHCheckArrayS a;
  EXPECT_EQ(mhchst_init_array(nullptr, 1, 1, nullptr, nullptr), MHChStErr_NullPointer);
  EXPECT_EQ(mhchst_init_array(&a, 0, 8, nullptr, nullptr), MHChStErr_InvParam);
  EXPECT_EQ(mhchst_init_array(&a, 2, 0, nullptr, nullptr), MHChStErr_InvParam);
  ASSERT_EQ(mhchst_init_array(&a, 2, sizeof(Cell), nullptr, KeyEquals), MHChSt_Ok);
  EXPECT_EQ(mhchst_insert_data_to_array(&a, nullptr), MHChStErr_NullPointer);
  EXPECT_EQ(mhchst_array_size(nullptr), 0u);
  EXPECT_EQ(mhchst_end_array_index(nullptr), -1);
  EXPECT_EQ(mhchst_end_array_item(&a), nullptr);
  EXPECT_EQ(mhchst_array_get_index_by_item(&a, &a), -1) << "empty array";

  MHCheckArrayItS it;
  ASSERT_EQ(mhchst_array_iterator_init(&it, &a), MHChSt_Ok);
  EXPECT_EQ(mhchst_array_iterator_next(&it), nullptr) << "next never starts a walk";
  EXPECT_EQ(mhchst_array_iterator_rewind_first(&it), nullptr) << "empty array";
  for (uint64_t k = 10; k < 13; ++k) mhchst_insert_data_to_array(&a, &k);
  // Filling the array does not give the iterator a position. It was rewound while the array was
  // empty, so it needs another rewind before it can move.
  EXPECT_EQ(mhchst_array_iterator_next(&it), nullptr) << "still no current cell";
  ASSERT_NE(mhchst_array_iterator_rewind_last(&it), nullptr);
  // Cells 0, 1 and 2 hold 10, 11 and 12. From index 2 two steps back give 11 and 10, and a third
  // leaves the array and resets the index to -1.
  EXPECT_EQ(mhchst_array_iterator_curr_index(&it), 2);
  EXPECT_EQ(static_cast<Cell *>(mhchst_array_iterator_prev(&it))->key, 11u);
  EXPECT_EQ(static_cast<Cell *>(mhchst_array_iterator_prev(&it))->key, 10u);
  EXPECT_EQ(mhchst_array_iterator_prev(&it), nullptr) << "before cell 0";
  EXPECT_EQ(mhchst_array_iterator_curr_index(&it), -1);
  // Index 3 equals the count and is refused. Index 1 is valid, so the following step reaches 12
  // and the one after that runs off the end.
  EXPECT_EQ(mhchst_array_iterator_rewind_index(&it, 3), nullptr);
  ASSERT_NE(mhchst_array_iterator_rewind_index(&it, 1), nullptr);
  EXPECT_EQ(static_cast<Cell *>(mhchst_array_iterator_next(&it))->key, 12u);
  EXPECT_EQ(mhchst_array_iterator_next(&it), nullptr) << "past the last cell";

  uint64_t want = 11;
  // A null compare argument makes the search fall back on KeyEquals, which was handed over at
  // initialisation.
  auto *hit = static_cast<Cell *>(mhchst_array_search(&a, nullptr, &want, 0));
  ASSERT_NE(hit, nullptr) << "the array's own compare callback";
  EXPECT_EQ(mhchst_array_get_index_by_item(&a, hit), 1);
  want = 99;
  EXPECT_EQ(mhchst_array_search(&a, KeyEquals, &want, 0), nullptr);
  EXPECT_EQ(mhchst_array_search(&a, KeyEquals, nullptr, 0), nullptr);
  mhchst_release_array(&a);
}

// The cell count is an int: growth past INT_MAX cells must fail cleanly
// instead of wrapping `last` or the byte count.
TEST(MHChStArray, GrowthPastTheCellLimitFails) {
  unsigned char cell[8] = {};
  MHCheckArrayS a;
  ASSERT_EQ(mhchst_init_array(&a, 1, 8, nullptr, nullptr), MHChSt_Ok);
  a.data = cell;  // never touched: the check happens before any allocation
  // With `last` at INT_MAX - 1 all INT_MAX cells count as used, so the next insertion has to grow.
  // The state is forged because that many cells could not reasonably be filled. There is no
  // release at the end, since `cell` is on the stack and must not reach the heap's free.
  a.size = static_cast<unsigned>(INT_MAX);
  a.last = INT_MAX - 1;
  uint64_t v = 1;
  EXPECT_EQ(mhchst_insert_data_to_array(&a, &v), MHChStErr_NoMemory);
  EXPECT_EQ(a.last, INT_MAX - 1);
  EXPECT_EQ(a.data, cell);
}

// Eight steps in ten insert, one searches, and one clears with a chance of 1 in 8, so the array
// usually grows well past its starting capacity of 1 to 5 between clears.
TEST(MHChStArray, RandomModelAgainstVector) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 20; ++round) {
    MHCheckArrayS a;
    const unsigned start = 1 + rng() % 5;
    ASSERT_EQ(mhchst_init_array(&a, start, sizeof(Cell), CountFree, KeyEquals), MHChSt_Ok);
    std::vector<uint64_t> model;
    g_freed = 0;
    int freed_model = 0;
    for (int step = 0; step < 400; ++step) {
      const unsigned op = rng() % 10;
      if (op < 8) {
        const uint64_t k = rng();
        ASSERT_EQ(mhchst_insert_data_to_array(&a, &k), MHChSt_Ok);
        model.push_back(k);
        ASSERT_GE(a.size, model.size());
      } else if (op == 8 && !model.empty()) {
        const unsigned i = rng() % model.size();
        auto *c = static_cast<Cell *>(mhchst_array_search(&a, nullptr, &model[i], 0));
        ASSERT_NE(c, nullptr);
        // The first cell with the key, as a linear scan of the model finds.
        size_t first = 0;
        while (model[first] != model[i]) ++first;
        EXPECT_EQ(mhchst_array_get_index_by_item(&a, c), static_cast<int>(first));
      } else if (op == 9 && rng() % 8 == 0) {
        // Counted before the model is emptied, because the callback is expected once for each cell
        // held at that moment.
        freed_model += static_cast<int>(model.size());
        mhchst_clear_array(&a);
        model.clear();
      }
      ASSERT_EQ(mhchst_array_size(&a), model.size());
    }
    EXPECT_EQ(ArrayKeys(&a), model);
    for (size_t i = 0; i < model.size(); ++i) {
      EXPECT_EQ(static_cast<Cell *>(mhchst_array_get_item_by_index(&a, i))->key, model[i]);
    }
    // Compared before the release, so the number covers clears only. A growth step that ran the
    // callback on the cells it moves would push `g_freed` above the model.
    EXPECT_EQ(g_freed, freed_model);
    mhchst_release_array(&a);
  }
}

// Reads the list in both directions. The backward walk inserts at the front, so both vectors end
// up in list order and a single broken `prev` or `next` link makes them differ.
std::vector<intptr_t> ListValues(const MHCheckListStruct *l) {
  std::vector<intptr_t> out;
  for (PMHChLItemS p = l->first; p != nullptr; p = p->next) {
    out.push_back(reinterpret_cast<intptr_t>(p->data.raw_data));
  }
  // The backward links must agree with the forward ones.
  std::vector<intptr_t> back;
  for (PMHChLItemS p = l->last; p != nullptr; p = p->prev) {
    back.insert(back.begin(), reinterpret_cast<intptr_t>(p->data.raw_data));
  }
  EXPECT_EQ(out, back);
  return out;
}

// Keeps the released values in order, so a test can tell which item was released and when, not
// just how many.
std::vector<intptr_t> g_released;
void RecordRelease(MHChStDataS d) { g_released.push_back(reinterpret_cast<intptr_t>(d.raw_data)); }

// Carries the integer in the pointer field. It is never dereferenced, only cast back, so no item
// needs an allocation.
MHChStDataS Val(intptr_t v) { return MHChStDataS{7, reinterpret_cast<void *>(v)}; }

TEST(MHChStList, RandomModelAgainstVector) {
  std::mt19937 rng(77);
  MHCheckListStruct l;
  mhchst_init_list(&l, RecordRelease);
  std::vector<intptr_t> model;
  g_released.clear();
  std::vector<intptr_t> released_model;
  intptr_t next = 1;
  // Three of the five operations add an item and two remove one, so the list grows by about 0.2
  // items a step and ends near 400, with changes at the ends as well as in the middle.
  for (int step = 0; step < 2000; ++step) {
    const unsigned op = rng() % 5;
    if (op == 0 || model.empty()) {
      ASSERT_NE(mhchst_insert_data_to_list(&l, Val(next)), nullptr);
      model.push_back(next++);
    } else {
      const unsigned i = rng() % model.size();
      PMHChLItemS item = mhchst_get_list_item_by_index(&l, i);
      ASSERT_NE(item, nullptr);
      ASSERT_EQ(mhchst_is_item_in_list(&l, item), 1u);
      if (op == 1) {
        // Inserting after item `i` puts the new value at `i` + 1 in the model. Inserting before it
        // uses `i` and moves the old item up by one.
        ASSERT_NE(mhchst_insert_data_to_list_after(&l, Val(next), item), nullptr);
        model.insert(model.begin() + i + 1, next++);
      } else if (op == 2) {
        ASSERT_NE(mhchst_insert_data_to_list_before(&l, Val(next), item), nullptr);
        model.insert(model.begin() + i, next++);
      } else {
        mhchst_remove_item_from_list(&l, item);
        released_model.push_back(model[i]);
        model.erase(model.begin() + i);
      }
    }
    ASSERT_EQ(mhchst_list_size(&l), model.size());
  }
  EXPECT_EQ(ListValues(&l), model);
  // Equal sequences mean that each removal released exactly its own item, and that insertions
  // released none.
  EXPECT_EQ(g_released, released_model);
  const unsigned size = l.size;
  // The stored size is spoiled on purpose; the update has to restore it by counting the linked
  // items.
  l.size = 0;
  mhchst_list_update_state(&l);
  EXPECT_EQ(l.size, size);
  mhchst_clear_list(&l);
  EXPECT_EQ(mhchst_list_is_empty(&l), 1u);
  // Clearing adds one release for each item still linked, on top of those already recorded by the
  // removals.
  EXPECT_EQ(g_released.size(), released_model.size() + size);
}

TEST(MHChStList, SingleItemAndIterators) {
  MHCheckListStruct l;
  mhchst_init_list(&l, nullptr);
  EXPECT_EQ(mhchst_list_is_empty(nullptr), 1u);
  EXPECT_EQ(mhchst_end_list_item(&l), nullptr);
  PMHChLItemS only = mhchst_insert_data_to_list(&l, Val(1));
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(mhchst_insert_data_to_list_after(&l, Val(2), nullptr), nullptr);
  EXPECT_EQ(mhchst_insert_data_to_list(nullptr, Val(2)), nullptr);
  MHCheckListIteratorStruct it;
  mhchst_list_iterator_init(&it, &l);
  EXPECT_EQ(mhchst_list_iterator_next(&it), nullptr) << "no current item yet";
  EXPECT_EQ(mhchst_list_iterator_rewind_last(&it), only);
  EXPECT_EQ(mhchst_list_iterator_prev(&it), nullptr);
  // Removing the only item must reset both ends. A stale `first` or `last` would point at an item
  // that has left the list.
  mhchst_remove_item_from_list(&l, only);
  EXPECT_EQ(l.first, nullptr);
  EXPECT_EQ(l.last, nullptr);
  EXPECT_EQ(l.size, 0u);
  EXPECT_EQ(mhchst_get_list_item_by_index(&l, 0), nullptr);
}

TEST(MHChStQueue, RingAgainstDeque) {
  MHCheckQueueStruct q;
  EXPECT_EQ(mhchst_queue_create(nullptr, 2), MHChStErr_NullPointer);
  EXPECT_EQ(mhchst_queue_create(&q, 0), MHChStErr_InvParam);
  // In unsigned arithmetic UINT_MAX + 1 wraps to 0, so the request must be refused before a size
  // is computed from it.
  EXPECT_EQ(mhchst_queue_create(&q, UINT_MAX), MHChStErr_NoMemory) << "capacity + 1 overflows";
  ASSERT_EQ(mhchst_queue_create(&q, 2), MHChSt_Ok);
  EXPECT_EQ(mhchst_queue_push(&q, MHChQItemS{1, nullptr}), MHChSt_Ok);
  EXPECT_EQ(mhchst_queue_push(&q, MHChQItemS{2, nullptr}), MHChSt_Ok);
  EXPECT_EQ(mhchst_queue_is_full(&q), 1u);
  EXPECT_EQ(mhchst_queue_push(&q, MHChQItemS{3, nullptr}), MHChStErr_QueueIsFull);
  // Taking out 1 makes room for the 3 that was just refused. The later pops give 2 and then 3, so
  // the refused push left nothing behind.
  EXPECT_EQ(mhchst_queue_pop(&q).type, 1);
  EXPECT_EQ(mhchst_queue_push(&q, MHChQItemS{3, nullptr}), MHChSt_Ok);
  EXPECT_EQ(mhchst_queue_size(&q), 2u);
  EXPECT_EQ(mhchst_queue_pop(&q).type, 2);
  EXPECT_EQ(mhchst_queue_pop(&q).type, 3);
  // An empty queue answers with an item of type MHChStData_Empty, not with an error code. A caller
  // can tell the two apart only if no real item carries that type.
  const MHChQItemS empty = mhchst_queue_pop(&q);
  EXPECT_EQ(empty.type, MHChStData_Empty);
  EXPECT_EQ(empty.raw_data, nullptr);
  ASSERT_EQ(mhchst_queue_destroy(&q), MHChSt_Ok);
  EXPECT_EQ(mhchst_queue_push(&q, MHChQItemS{1, nullptr}), MHChStErr_NullPointer)
      << "a destroyed queue has no slots";

  std::mt19937 rng(5);
  for (unsigned cap = 1; cap <= 6; ++cap) {
    ASSERT_EQ(mhchst_queue_create(&q, cap), MHChSt_Ok);
    std::deque<int> model;
    int next = 1;
    for (int step = 0; step < 500; ++step) {
      // Two steps in three push, so these small rings are often full and their positions wrap
      // round many times in 500 steps.
      if (rng() % 3 != 0) {
        const MHChStErrT r = mhchst_queue_push(&q, MHChQItemS{next, nullptr});
        if (model.size() == cap) {
          ASSERT_EQ(r, MHChStErr_QueueIsFull);
        } else {
          ASSERT_EQ(r, MHChSt_Ok);
          model.push_back(next);
        }
        // Advances after a refused push too. A refused value is therefore never offered again, and
        // finding it in the queue later would show up as a mismatch.
        ++next;
      } else {
        const MHChQItemS it = mhchst_queue_pop(&q);
        if (model.empty()) {
          ASSERT_EQ(it.type, MHChStData_Empty);
        } else {
          ASSERT_EQ(it.type, model.front());
          model.pop_front();
        }
      }
      ASSERT_EQ(mhchst_queue_size(&q), model.size()) << "capacity " << cap;
      ASSERT_EQ(mhchst_queue_is_full(&q), model.size() == cap ? 1u : 0u);
      ASSERT_EQ(mhchst_queue_is_empty(&q), model.empty() ? 1u : 0u);
    }
    mhchst_queue_clear(&q);
    EXPECT_EQ(mhchst_queue_is_empty(&q), 1u);
    mhchst_queue_destroy(&q);
  }
}

// Unlike the ring, this queue has no capacity, so a push is expected to succeed at every step.
// Pushes and pops are equally likely, which brings the queue back to empty often.
TEST(MHChStQueue, ListQueueAgainstDeque) {
  MHCheckListQueueStruct q;
  ASSERT_EQ(mhchst_lqueue_init(&q), MHChSt_Ok);
  EXPECT_EQ(mhchst_lqueue_pop(&q).type, MHChStData_Empty);
  EXPECT_EQ(mhchst_lqueue_pop(nullptr).raw_data, nullptr);
  std::mt19937 rng(9);
  std::deque<intptr_t> model;
  intptr_t next = 1;
  for (int step = 0; step < 1000; ++step) {
    if (rng() % 2 == 0) {
      ASSERT_EQ(mhchst_lqueue_push(&q, Val(next)), MHChSt_Ok);
      model.push_back(next++);
    } else {
      const MHChStDataS d = mhchst_lqueue_pop(&q);
      if (model.empty()) {
        ASSERT_EQ(d.type, MHChStData_Empty);
      } else {
        // Compares the pointer field, since Val gives all items the same type and only the carried
        // number tells them apart.
        ASSERT_EQ(reinterpret_cast<intptr_t>(d.raw_data), model.front());
        model.pop_front();
      }
    }
    ASSERT_EQ(mhchst_lqueue_size(&q), model.size());
    ASSERT_EQ(mhchst_lqueue_is_empty(&q), model.empty() ? 1u : 0u);
  }
  EXPECT_EQ(mhchst_lqueue_clear(&q), MHChSt_Ok);
  // Both ends must be null after the clear, so that no caller can reach an item that is gone.
  EXPECT_EQ(mhchst_lqueue_first(&q), nullptr);
  EXPECT_EQ(mhchst_lqueue_last(&q), nullptr);
}

TEST(MHChSt, NullPointerCheck) {
  int x = 0;
  // The result is 1 for a null pointer and 0 for a usable one, so a caller can use it directly as
  // the condition for giving up.
  EXPECT_EQ(mhchst_isNullPointer(&x, "f", "x"), 0u);
  EXPECT_EQ(mhchst_isNullPointer(nullptr, "f", "x"), 1u);
}

}  // namespace
