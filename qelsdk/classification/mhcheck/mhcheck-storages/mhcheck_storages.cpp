// Containers of the header-chain checker: array, list, ring queue and list
// queue (see mhcheck_storages.h).
#include "mhcheck_storages.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qelsdk_base.h"

namespace {

// Implements four containers over plain structs: a growable array of fixed-size cells, a doubly
// linked list, a fixed-capacity ring queue and a linked queue. Array and list can carry a free
// callback that runs when their elements are dropped; the two queues have none, so whatever their
// items point to stays the caller's concern. The array and list iterators hold only a borrowed
// container pointer and a current position, and need a rewind call before stepping. An init or
// create call must come before other use. NULL containers are tolerated throughout, giving an
// error code, an empty answer or no action.
constexpr const char kSource[] = "mhcheck_storages";

// Largest cell count an array may reach: `last` is a signed int.
constexpr unsigned kMaxCells = static_cast<unsigned>(INT_MAX);

// The index is widened to size_t before multiplying, so a large index times eltsize is not cut to
// 32 bits on 64-bit builds. No bounds are checked here; callers must have done that.
unsigned char *CellAt(const MHCheckArrayS *a, unsigned index) {
  return a->data + static_cast<size_t>(index) * a->eltsize;
}

// calloc leaves prev and next NULL, and the append paths rely on that for the new tail's next
// link. Returns NULL when memory runs out; logging is left to the caller.
PMHChLItemS NewItem(MHChStDataS data) {
  auto *item = static_cast<PMHChLItemS>(std::calloc(1, sizeof(MHCheckListItemStruct)));
  if (item != nullptr) item->data = data;
  return item;
}

constexpr MHChStDataS kEmptyData = {MHChStData_Empty, nullptr};

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Array

MHChStErrT mhchst_init_array(PMHCheckArrayS array, unsigned start_size, unsigned eltsize,
                             MHChArrInterface_free free_cb, MHChArrInterface_compare compare_cb) {
  // Nothing is allocated here: size 0 makes the first insert allocate start_size cells. Existing
  // storage is overwritten without being freed, so an array in use must be released before it is
  // initialised again.
  if (array == nullptr) return MHChStErr_NullPointer;
  if (start_size == 0 || eltsize == 0) return MHChStErr_InvParam;
  array->size = 0;
  array->start_size = start_size;
  array->eltsize = eltsize;
  // `last` is the index of the last used cell, so -1 means empty and last + 1 is the element
  // count.
  array->last = -1;
  array->data = nullptr;
  array->free_raw_data = free_cb;
  array->compare_raw_data = compare_cb;
  return MHChSt_Ok;
}

// Appends a bitwise copy of eltsize bytes, so the array takes over whatever the element points to
// if a free callback is set. Growth may move the storage, which makes cell pointers and iterator
// positions taken earlier invalid. For the same reason `elem` must not point into this array.
MHChStErrT mhchst_insert_data_to_array(PMHCheckArrayS array, const void *elem) {
  if (array == nullptr || elem == nullptr) return MHChStErr_NullPointer;
  // A released array has eltsize 0 and is refused here until it is initialised again.
  if (array->eltsize == 0) return MHChStErr_InvParam;
  const unsigned index = static_cast<unsigned>(array->last + 1);
  if (index >= array->size) {
    // Full (or never allocated): start_size cells for an empty array, else
    // twice the used cells. Both products are checked before use.
    unsigned want;
    if (array->last < 0) {
      want = array->start_size;
    } else {
      // Past half the limit, doubling would exceed kMaxCells, so the size is clamped to the limit
      // instead: 1073741824 used cells grow to 2147483647, not 2147483648. At the limit itself
      // `want` becomes 0, which the next test rejects.
      if (index > kMaxCells / 2) {
        want = index < kMaxCells ? kMaxCells : 0;
      } else {
        want = index * 2;
      }
    }
    // Refuses a size that leaves no room for the new index, one beyond the int range of `last`,
    // one that would shrink the storage, and one whose byte count would overflow size_t. A
    // start_size above INT_MAX is accepted at init and first fails here.
    if (want <= index || want > kMaxCells || want < array->size ||
        static_cast<size_t>(want) > SIZE_MAX / array->eltsize) {
      QELSDK_ERROR(kSource, __func__, __LINE__, 0, MHChStErr_NoMemory, "Allocation failed");
      return MHChStErr_NoMemory;
    }
    const size_t bytes = static_cast<size_t>(want) * array->eltsize;
    // The result goes to a separate pointer because a failed realloc leaves the old block valid;
    // the array then keeps its contents and fields unchanged.
    auto *grown = static_cast<unsigned char *>(std::realloc(array->data, bytes));
    if (grown == nullptr) {
      QELSDK_ERROR(kSource, __func__, __LINE__, 0, MHChStErr_NoMemory, "Allocation failed");
      return MHChStErr_NoMemory;
    }
    const size_t old_bytes = static_cast<size_t>(array->size) * array->eltsize;
    // realloc does not initialise the added tail. Zeroing it keeps unused cells zero, as clearing
    // the array also does. With start_size 4 and 16-byte cells, the first growth to 8 cells zeroes
    // bytes 64 to 127.
    std::memset(grown + old_bytes, 0, bytes - old_bytes);
    array->data = grown;
    array->size = want;
  }
  // The count moves only after the copy, so `last` covers filled cells only.
  std::memcpy(CellAt(array, index), elem, array->eltsize);
  array->last = static_cast<int>(index);
  return MHChSt_Ok;
}

unsigned mhchst_array_size(const MHCheckArrayS *array) {
  return array == nullptr ? 0u : static_cast<unsigned>(array->last + 1);
}

int mhchst_end_array_index(const MHCheckArrayS *array) {
  return array == nullptr ? -1 : array->last;
}

void *mhchst_array_get_item_by_index(const MHCheckArrayS *array, unsigned index) {
  if (array == nullptr || array->data == nullptr) return nullptr;
  // An empty array has last + 1 equal to 0, so every index is refused, even when allocated cells
  // remain after a clear.
  if (index >= static_cast<unsigned>(array->last + 1)) return nullptr;
  return CellAt(array, index);
}

// Turns a cell address back into its index, or -1 if it is not the start of a used cell. With
// 24-byte cells, offset 48 gives 2 and offset 50 gives -1. The iterators depend on this, since
// they store addresses rather than indexes.
int mhchst_array_get_index_by_item(const MHCheckArrayS *array, const void *cell) {
  if (array == nullptr || array->data == nullptr || cell == nullptr || array->last < 0 ||
      array->eltsize == 0) {
    return -1;
  }
  // Compared as integers because ordering pointers into unrelated objects is not defined by the
  // language, and `cell` may come from anywhere.
  const auto p = reinterpret_cast<uintptr_t>(cell);
  const auto base = reinterpret_cast<uintptr_t>(array->data);
  if (p < base) return -1;
  const uintptr_t off = p - base;
  if (off % array->eltsize != 0) return -1;
  const uintptr_t index = off / array->eltsize;
  if (index > static_cast<uintptr_t>(array->last)) return -1;
  return static_cast<int>(index);
}

void *mhchst_end_array_item(const MHCheckArrayS *array) {
  if (array == nullptr || array->last < 0 || array->data == nullptr) return nullptr;
  return CellAt(array, static_cast<unsigned>(array->last));
}

void *mhchst_array_data(const MHCheckArrayS *array) {
  return array == nullptr ? nullptr : array->data;
}

// Linear scan returning the first cell for which the callback gives non-zero. Non-zero means a
// match here, the reverse of strcmp. A callback passed in takes precedence over the array's own;
// with neither, the result is NULL.
void *mhchst_array_search(const MHCheckArrayS *array, MHChArrInterface_compare compare,
                          void *object, unsigned option) {
  if (array == nullptr || object == nullptr) return nullptr;
  if (compare == nullptr) compare = array->compare_raw_data;
  if (compare == nullptr || array->data == nullptr) return nullptr;
  for (int i = 0; i <= array->last; ++i) {
    unsigned char *cell = CellAt(array, static_cast<unsigned>(i));
    if (compare(cell, object, option) != 0) return cell;
  }
  return nullptr;
}

// Empties the array but keeps its allocation, so later inserts reuse the cells up to `size`. Cell
// pointers held by callers then refer to zeroed memory.
void mhchst_clear_array(PMHCheckArrayS array) {
  if (array == nullptr) return;
  if (array->data != nullptr) {
    if (array->free_raw_data != nullptr) {
      for (int i = 0; i <= array->last; ++i) {
        // The callback gets the address of the cell inside the array's block, so it may release
        // what the cell refers to but not the cell itself.
        array->free_raw_data(CellAt(array, static_cast<unsigned>(i)));
      }
    }
    std::memset(array->data, 0, static_cast<size_t>(array->size) * array->eltsize);
  }
  array->last = -1;
}

// Clearing comes first because the element callbacks need the storage and eltsize that are dropped
// afterwards. The struct itself is not freed, and a second release is harmless because data is
// then NULL.
void mhchst_release_array(PMHCheckArrayS array) {
  if (array == nullptr) return;
  mhchst_clear_array(array);
  std::free(array->data);
  array->data = nullptr;
  array->size = 0;
  array->start_size = 0;
  array->eltsize = 0;
  array->last = -1;
  array->free_raw_data = nullptr;
}

// ---------------------------------------------------------------------------
// Array iterator

MHChStErrT mhchst_array_iterator_init(PMHCheckArrayItS it, PMHCheckArrayS array) {
  if (it == nullptr || array == nullptr) return MHChStErr_NullPointer;
  it->array = array;
  it->currCell = nullptr;
  return MHChSt_Ok;
}

void mhchst_array_iterator_reset(PMHCheckArrayItS it) {
  if (it == nullptr) return;
  it->array = nullptr;
  it->currCell = nullptr;
}

PMHCheckArrayS mhchst_array_iterator_array(const MHCheckArrayItS *it) {
  return it == nullptr ? nullptr : it->array;
}

void *mhchst_array_iterator_curr(const MHCheckArrayItS *it) {
  return it == nullptr ? nullptr : it->currCell;
}

int mhchst_array_iterator_curr_index(const MHCheckArrayItS *it) {
  if (it == nullptr || it->array == nullptr || it->currCell == nullptr) return -1;
  return mhchst_array_get_index_by_item(it->array, it->currCell);
}

// An empty array, or an iterator without one, yields NULL and leaves the position unset.
void *mhchst_array_iterator_rewind_first(PMHCheckArrayItS it) {
  if (it == nullptr) return nullptr;
  it->currCell = mhchst_array_get_item_by_index(it->array, 0);
  return it->currCell;
}

void *mhchst_array_iterator_rewind_last(PMHCheckArrayItS it) {
  if (it == nullptr) return nullptr;
  it->currCell = mhchst_end_array_item(it->array);
  return it->currCell;
}

void *mhchst_array_iterator_rewind_index(PMHCheckArrayItS it, unsigned index) {
  if (it == nullptr) return nullptr;
  it->currCell = mhchst_array_get_item_by_index(it->array, index);
  return it->currCell;
}

// The index is worked out again from the stored address on each step. Passing the last cell unsets
// the position, and further calls return NULL until a rewind.
void *mhchst_array_iterator_next(PMHCheckArrayItS it) {
  if (it == nullptr || it->currCell == nullptr) return nullptr;
  const int index = mhchst_array_get_index_by_item(it->array, it->currCell);
  // A negative index also covers a NULL array, so it->array is read only once it is known to be
  // set.
  if (index < 0 || index >= it->array->last) {
    it->currCell = nullptr;
    return nullptr;
  }
  it->currCell = CellAt(it->array, static_cast<unsigned>(index + 1));
  return it->currCell;
}

void *mhchst_array_iterator_prev(PMHCheckArrayItS it) {
  if (it == nullptr || it->currCell == nullptr) return nullptr;
  const int index = mhchst_array_get_index_by_item(it->array, it->currCell);
  if (index <= 0) {
    it->currCell = nullptr;
    return nullptr;
  }
  it->currCell = CellAt(it->array, static_cast<unsigned>(index - 1));
  return it->currCell;
}

// ---------------------------------------------------------------------------
// List

void mhchst_init_list(PMHChListS list, MHChLInterface_free free_cb) {
  if (list == nullptr) return;
  list->sort_type = 0;
  list->free_raw_data = free_cb;
  list->first = nullptr;
  list->last = nullptr;
  list->size = 0;
}

unsigned mhchst_list_is_empty(const MHCheckListStruct *list) {
  return (list == nullptr || list->last == nullptr) ? 1u : 0u;
}

// Gives the link after the last item, a past-the-end marker for loops, not the last item itself.
// It is NULL for an empty list and for a list whose tail ends the chain.
PMHChLItemS mhchst_end_list_item(const MHCheckListStruct *list) {
  if (list == nullptr || list->last == nullptr) return nullptr;
  return list->last->next;
}

// Recounts the items by walking from first up to the end marker. The insert and remove calls keep
// `size` current themselves, so this matters when links have been changed directly.
void mhchst_list_update_state(PMHChListS list) {
  if (list == nullptr) return;
  unsigned n = 0;
  const PMHChLItemS end = mhchst_end_list_item(list);
  for (PMHChLItemS p = list->first; p != nullptr && p != end; p = p->next) ++n;
  list->size = n;
}

unsigned mhchst_list_size(const MHCheckListStruct *list) {
  return list == nullptr ? 0u : list->size;
}

PMHChLItemS mhchst_get_list_item_first(const MHCheckListStruct *list) {
  return list == nullptr ? nullptr : list->first;
}

PMHChLItemS mhchst_get_list_item_last(const MHCheckListStruct *list) {
  return list == nullptr ? nullptr : list->last;
}

PMHChLItemS mhchst_get_list_item_by_index(const MHCheckListStruct *list, unsigned index) {
  // `size` bounds the index, so a stale count would hide items; the NULL test in the loop covers a
  // count that is too high.
  if (list == nullptr || index >= list->size) return nullptr;
  PMHChLItemS p = list->first;
  for (unsigned i = 0; i < index && p != nullptr; ++i) p = p->next;
  return p;
}

unsigned mhchst_is_item_in_list(const MHCheckListStruct *list, const MHCheckListItemStruct *item) {
  if (list == nullptr || item == nullptr) return 0;
  for (PMHChLItemS p = list->first; p != nullptr; p = p->next) {
    if (p == item) return 1;
  }
  return 0;
}

// Appends and returns the new node, or NULL if the list is NULL or memory runs out. On failure the
// list is unchanged and the data has not been taken over.
PMHChLItemS mhchst_insert_data_to_list(PMHChListS list, MHChStDataS data) {
  if (list == nullptr) return nullptr;
  PMHChLItemS item = NewItem(data);
  if (item == nullptr) {
    QELSDK_ERROR(kSource, __func__, __LINE__, 0, MHChStErr_NoMemory, "Failed to allocate memory");
    return nullptr;
  }
  item->prev = list->last;
  if (list->last != nullptr) {
    list->last->next = item;
  } else {
    list->first = item;
  }
  list->last = item;
  ++list->size;
  return item;
}

// `item` must already belong to this list: membership is not checked, and a foreign item would
// alter the other chain while this list's count rises.
PMHChLItemS mhchst_insert_data_to_list_after(PMHChListS list, MHChStDataS data, PMHChLItemS item) {
  if (list == nullptr || item == nullptr) return nullptr;
  PMHChLItemS n = NewItem(data);
  if (n == nullptr) {
    QELSDK_ERROR(kSource, __func__, __LINE__, 0, MHChStErr_NoMemory, "failed to allocate memory");
    return nullptr;
  }
  // The new node's own links are set before its neighbours are redirected, because item->next is
  // still needed to find the old successor.
  n->prev = item;
  n->next = item->next;
  if (item->next != nullptr) item->next->prev = n;
  item->next = n;
  if (list->last == item) list->last = n;
  ++list->size;
  return n;
}

PMHChLItemS mhchst_insert_data_to_list_before(PMHChListS list, MHChStDataS data,
                                              PMHChLItemS item) {
  if (list == nullptr || item == nullptr) return nullptr;
  PMHChLItemS n = NewItem(data);
  if (n == nullptr) {
    QELSDK_ERROR(kSource, __func__, __LINE__, 0, MHChStErr_NoMemory, "Failed to allocate memory");
    return nullptr;
  }
  n->next = item;
  n->prev = item->prev;
  if (item->prev != nullptr) item->prev->next = n;
  item->prev = n;
  // Inserting before the head makes the new node the head; otherwise walks from `first` would miss
  // it.
  if (list->first == item) list->first = n;
  ++list->size;
  return n;
}

// Unlinks the node, hands its data to the free callback if there is one, then frees the node. The
// item must belong to this list. Iterators standing on it are left dangling, so step past it
// before removing.
void mhchst_remove_item_from_list(PMHChListS list, PMHChLItemS item) {
  if (list == nullptr || item == nullptr) return;
  if (item->prev != nullptr) item->prev->next = item->next;
  if (item->next != nullptr) item->next->prev = item->prev;
  // A sole item has no neighbours to take over, so both ends are reset together.
  if (list->first == item && list->last == item) {
    list->first = nullptr;
    list->last = nullptr;
  } else {
    if (list->last == item) list->last = item->prev;
    if (list->first == item) list->first = item->next;
  }
  if (list->free_raw_data != nullptr) list->free_raw_data(item->data);
  if (list->size > 0) --list->size;
  std::free(item);
}

// Each removal moves `first` on to the next node, so the loop ends once the chain is used up. The
// callback setting survives and the list can be filled again.
void mhchst_clear_list(PMHChListS list) {
  if (list == nullptr) return;
  while (list->first != nullptr) mhchst_remove_item_from_list(list, list->first);
  list->last = nullptr;
  list->size = 0;
}

// Starts without a position, so next and prev return NULL until one of the rewind calls is made.
void mhchst_list_iterator_init(PMHChListItS it, PMHChListS list) {
  if (it == nullptr) return;
  it->list = list;
  it->currItem = nullptr;
}

PMHChListS mhchst_list_iterator_list(const MHCheckListIteratorStruct *it) {
  return it == nullptr ? nullptr : it->list;
}

PMHChLItemS mhchst_list_iterator_curr(const MHCheckListIteratorStruct *it) {
  return it == nullptr ? nullptr : it->currItem;
}

PMHChLItemS mhchst_list_iterator_next(PMHChListItS it) {
  if (it == nullptr || it->currItem == nullptr) return nullptr;
  it->currItem = it->currItem->next;
  return it->currItem;
}

PMHChLItemS mhchst_list_iterator_prev(PMHChListItS it) {
  if (it == nullptr || it->currItem == nullptr) return nullptr;
  it->currItem = it->currItem->prev;
  return it->currItem;
}

PMHChLItemS mhchst_list_iterator_rewind_first(PMHChListItS it) {
  if (it == nullptr) return nullptr;
  it->currItem = mhchst_get_list_item_first(it->list);
  return it->currItem;
}

PMHChLItemS mhchst_list_iterator_rewind_last(PMHChListItS it) {
  if (it == nullptr) return nullptr;
  it->currItem = mhchst_get_list_item_last(it->list);
  return it->currItem;
}

// ---------------------------------------------------------------------------
// Ring queue

MHChStErrT mhchst_queue_create(PMHChQueueS queue, unsigned capacity) {
  // Slots already held by the queue are not freed here, so destroy it before creating it again.
  if (queue == nullptr) return MHChStErr_NullPointer;
  if (capacity == 0) return MHChStErr_InvParam;
  // capacity + 1 slots: the last capacity has no slot count.
  if (capacity == UINT_MAX || static_cast<size_t>(capacity) + 1 > SIZE_MAX / sizeof(MHChQItemS)) {
    QELSDK_ERROR(kSource, __func__, __LINE__, 0, MHChStErr_NoMemory, "Allocation failed");
    return MHChStErr_NoMemory;
  }
  auto *slots = static_cast<MHChQItemS *>(std::calloc(static_cast<size_t>(capacity) + 1,
                                                      sizeof(MHChQItemS)));
  if (slots == nullptr) {
    QELSDK_ERROR(kSource, __func__, __LINE__, 0, MHChStErr_NoMemory, "Allocation failed");
    return MHChStErr_NoMemory;
  }
  queue->q = slots;
  // One slot stays unused so that start == end can mean empty only; with all slots in use, full
  // and empty would look the same.
  queue->size = capacity + 1;
  queue->start = 0;
  queue->end = 0;
  return MHChSt_Ok;
}

MHChStErrT mhchst_queue_destroy(PMHChQueueS queue) {
  if (queue == nullptr) return MHChStErr_NullPointer;
  std::free(queue->q);
  queue->q = nullptr;
  queue->size = 0;
  queue->start = 0;
  queue->end = 0;
  return MHChSt_Ok;
}

// Drops the items by resetting the indexes. Slots keep their old contents and nothing the items
// point to is freed.
MHChStErrT mhchst_queue_clear(PMHChQueueS queue) {
  if (queue == nullptr) return MHChStErr_NullPointer;
  queue->start = 0;
  queue->end = 0;
  return MHChSt_Ok;
}

unsigned mhchst_queue_is_empty(const MHCheckQueueStruct *queue) {
  if (queue == nullptr) return 1;
  return queue->start == queue->end ? 1u : 0u;
}

unsigned mhchst_queue_is_full(const MHCheckQueueStruct *queue) {
  // A destroyed queue has size 0 and reports not full; push rejects it separately.
  if (queue == nullptr || queue->size == 0) return 0;
  // `end` runs one slot below `start` (modulo size) when every free slot but
  // one is taken.
  if (queue->end > queue->start) return queue->end - queue->start == 1 ? 1u : 0u;
  return queue->start - queue->end == queue->size - 1 ? 1u : 0u;
}

// Both indexes run downwards, so the count is start - end, plus size once `end` has wrapped. With
// capacity 3 (size 4), three pushes take `end` from 0 to 3, 2 and 1, and 0 + 4 - 1 gives 3.
unsigned mhchst_queue_size(const MHCheckQueueStruct *queue) {
  if (queue == nullptr) return 0;
  if (queue->start >= queue->end) return queue->start - queue->end;
  return queue->start + queue->size - queue->end;
}

// Writes at `end` and then steps it down, wrapping from 0 to size - 1. A full queue returns
// MHChStErr_QueueIsFull and overwrites nothing.
MHChStErrT mhchst_queue_push(PMHChQueueS queue, MHChQItemS item) {
  if (queue == nullptr || queue->q == nullptr || queue->size == 0) return MHChStErr_NullPointer;
  if (mhchst_queue_is_full(queue)) return MHChStErr_QueueIsFull;
  queue->q[queue->end] = item;
  queue->end = queue->end == 0 ? queue->size - 1 : queue->end - 1;
  return MHChSt_Ok;
}

// Takes the oldest item from `start`, which follows `end` downwards. An empty queue gives an item
// of type MHChStData_Empty, so check for emptiness first if such items may be pushed.
MHChQItemS mhchst_queue_pop(PMHChQueueS queue) {
  MHChQItemS out = {MHChStData_Empty, nullptr};
  if (queue == nullptr || queue->q == nullptr || mhchst_queue_is_empty(queue)) return out;
  out = queue->q[queue->start];
  queue->start = queue->start == 0 ? queue->size - 1 : queue->start - 1;
  return out;
}

// ---------------------------------------------------------------------------
// List queue

MHChStErrT mhchst_lqueue_init(PMHChLQueueS lqueue) {
  if (lqueue == nullptr) return MHChStErr_NullPointer;
  lqueue->first = nullptr;
  lqueue->last = nullptr;
  lqueue->size = 0;
  return MHChSt_Ok;
}

unsigned mhchst_lqueue_is_empty(const MHCheckListQueueStruct *lqueue) {
  return (lqueue == nullptr || lqueue->size == 0) ? 1u : 0u;
}

unsigned mhchst_lqueue_size(const MHCheckListQueueStruct *lqueue) {
  return lqueue == nullptr ? 0u : lqueue->size;
}

PMHChLItemS mhchst_lqueue_first(const MHCheckListQueueStruct *lqueue) {
  return lqueue == nullptr ? nullptr : lqueue->first;
}

PMHChLItemS mhchst_lqueue_last(const MHCheckListQueueStruct *lqueue) {
  return lqueue == nullptr ? nullptr : lqueue->last;
}

// Appends at the tail while pop takes from the head, giving first-in, first-out order. There is no
// capacity limit; only a failed allocation refuses an item.
MHChStErrT mhchst_lqueue_push(PMHChLQueueS lqueue, MHChStDataS data) {
  if (lqueue == nullptr) return MHChStErr_NullPointer;
  PMHChLItemS item = NewItem(data);
  if (item == nullptr) {
    QELSDK_ERROR(kSource, __func__, __LINE__, 0, MHChStErr_NoMemory, "Failed to allocate memory");
    return MHChStErr_NoMemory;
  }
  item->prev = lqueue->last;
  if (lqueue->last != nullptr) {
    lqueue->last->next = item;
  } else {
    lqueue->first = item;
  }
  lqueue->last = item;
  ++lqueue->size;
  return MHChSt_Ok;
}

// Frees the node but returns its data by value, so responsibility for anything it points to passes
// to the caller.
MHChStDataS mhchst_lqueue_pop(PMHChLQueueS lqueue) {
  if (lqueue == nullptr || lqueue->first == nullptr) return kEmptyData;
  PMHChLItemS item = lqueue->first;
  const MHChStDataS out = item->data;
  lqueue->first = item->next;
  if (lqueue->first != nullptr) {
    lqueue->first->prev = nullptr;
  } else {
    // When the last node goes, the tail must be reset too, or the next push would link through
    // freed memory.
    lqueue->last = nullptr;
  }
  if (lqueue->size > 0) --lqueue->size;
  std::free(item);
  return out;
}

// Popped data is discarded without being released, so pop items one by one first if they own
// memory.
MHChStErrT mhchst_lqueue_clear(PMHChLQueueS lqueue) {
  if (lqueue == nullptr) return MHChStErr_NullPointer;
  while (lqueue->first != nullptr) (void)mhchst_lqueue_pop(lqueue);
  lqueue->size = 0;
  return MHChSt_Ok;
}

// Returns 1 and logs an error when the pointer is NULL, else 0. The caller passes its own name
// because __func__ here names only this helper; missing names are logged as empty text, since %s
// needs a valid string.
unsigned mhchst_isNullPointer(const void *pointer, const char *func_name,
                              const char *pointer_name) {
  if (pointer != nullptr) return 0;
  QELSDK_ERROR(kSource, __func__, __LINE__, 0, MHChStErr_NullPointer,
               "Error in %s: NULL pointer '%s'", func_name != nullptr ? func_name : "",
               pointer_name != nullptr ? pointer_name : "");
  return 1;
}

}  // extern "C"
