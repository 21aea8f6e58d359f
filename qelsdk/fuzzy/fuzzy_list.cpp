// The doubly linked list under the token-statistics list. A header names a
// stretch of one chain of items; every walk runs from `first` to the end
// mark (the item after `last`), so a header that points into the middle of
// a chain sees only its own stretch.
#include <cstdio>
#include <cstdlib>

#include "fuzzy.h"

namespace {

// Returns null when memory runs out. The zeroed allocation leaves both links null until
// link_between sets them.
PFLItemS new_item(FLDataS data) {
  PFLItemS item = static_cast<PFLItemS>(std::calloc(1, sizeof(FLItemS)));
  if (item != nullptr) item->data = data;
  return item;
}

// Links `item` into the chain between `prev` and `next` (either may be null).
void link_between(PFLItemS item, PFLItemS prev, PFLItemS next) {
  item->prev = prev;
  item->next = next;
  if (prev != nullptr) prev->next = item;
  if (next != nullptr) next->prev = item;
}

// Guards the edits that take an item. It walks the header's stretch, so each check costs linear
// time, and a null item is reported like a foreign one.
bool item_in_list(const FListS* list, const FLItemS* item, const char* func) {
  if (item != nullptr && fl_is_item_in_list(list, item)) return true;
  std::fprintf(stderr, "Error in %s: item isn't in list.\n", func);
  return false;
}

}  // namespace

extern "C" {

// Frees nothing: items the header already names are merely forgotten, so a filled list must be
// cleared first.
void fl_init_list(PFListS list, FL_FREE_RAW_DATA free_raw_data) {
  if (fl_isNullPointer(list, "fl_init_list", "list")) return;
  list->sort_type = FSort_NotSorted;
  list->free_raw_data = free_raw_data;
  list->first = nullptr;
  list->last = nullptr;
}

// Null means either an empty list or a stretch that reaches the end of its chain; the walks stop
// correctly in both cases.
PFLItemS fl_end_list_item(const FListS* list) {
  if (list == nullptr || list->last == nullptr) return nullptr;
  return list->last->next;
}

int fl_is_item_in_list(const FListS* list, const FLItemS* item) {
  if (list == nullptr || item == nullptr) return 0;
  const PFLItemS end = fl_end_list_item(list);
  for (PFLItemS it = list->first; it != nullptr && it != end; it = it->next) {
    if (it == item) return 1;
  }
  return 0;
}

size_t fl_list_size(const FListS* list) {
  if (list == nullptr) return 0;
  size_t n = 0;
  const PFLItemS end = fl_end_list_item(list);
  for (PFLItemS it = list->first; it != nullptr && it != end; it = it->next) ++n;
  return n;
}

// Counts down from a zero-based index: with three items, index 2 passes 2, 1, 0 and gives the
// third, while index 3 runs out and gives null.
PFLItemS fl_get_list_item_by_index(const FListS* list, size_t index) {
  if (list == nullptr) return nullptr;
  const PFLItemS end = fl_end_list_item(list);
  for (PFLItemS it = list->first; it != nullptr && it != end; it = it->next) {
    if (index-- == 0) return it;
  }
  return nullptr;
}

// On -1 nothing was linked and free_raw_data was not called, so the data is still the caller's to
// release.
int fl_insert_data_to_list(PFListS list, FLDataS data) {
  if (fl_isNullPointer(list, "fl_insert_data_to_list", "list")) return -1;
  PFLItemS item = new_item(data);
  if (item == nullptr) return -1;
  if (list->last == nullptr) {
    link_between(item, nullptr, nullptr);
    list->first = item;
  } else {
    // Passing on the old successor keeps the rest of the chain attached when the header covers
    // only a middle stretch.
    link_between(item, list->last, list->last->next);
  }
  list->last = item;
  return 0;
}

int fl_insert_data_to_list_after(PFListS list, FLDataS data, PFLItemS item) {
  static const char* const kFunc = "fl_insert_data_to_list_after";
  if (fl_isNullPointer(list, kFunc, "list") || !item_in_list(list, item, kFunc)) return -1;
  PFLItemS added = new_item(data);
  if (added == nullptr) return -1;
  link_between(added, item, item->next);
  // Without this, an item added after the last one would lie beyond the end mark and the walks
  // would miss it.
  if (list->last == item) list->last = added;
  return 0;
}

int fl_insert_data_to_list_before(PFListS list, FLDataS data, PFLItemS item) {
  static const char* const kFunc = "fl_insert_data_to_list_before";
  if (fl_isNullPointer(list, kFunc, "list") || !item_in_list(list, item, kFunc)) return -1;
  PFLItemS added = new_item(data);
  if (added == nullptr) return -1;
  link_between(added, item->prev, item);
  if (list->first == item) list->first = added;
  return 0;
}

int fl_remove_item_from_list(PFListS list, PFLItemS item) {
  static const char* const kFunc = "fl_remove_item_from_list";
  if (fl_isNullPointer(list, kFunc, "list") || !item_in_list(list, item, kFunc)) return -1;
  // A sole item must empty the header, since its neighbours in the chain, if present, lie outside
  // this stretch.
  if (list->first == item && list->last == item) {
    list->first = list->last = nullptr;
  } else if (list->first == item) {
    list->first = item->next;
  } else if (list->last == item) {
    list->last = item->prev;
  }
  // Joins the neighbours even when they lie outside the stretch, so the chain stays whole.
  if (item->prev != nullptr) item->prev->next = item->next;
  if (item->next != nullptr) item->next->prev = item->prev;
  if (list->free_raw_data != nullptr) list->free_raw_data(item->data);
  std::free(item);
  return 0;
}

// Removes only the header's own stretch: in a chain A B C D with a header over B and C, A ends up
// linked to D. Each removal takes the first item, so its membership check succeeds at once.
void fl_clear_list(PFListS list) {
  if (fl_isNullPointer(list, "fl_clear_list", "list")) return;
  while (list->first != nullptr) fl_remove_item_from_list(list, list->first);
}

}  // extern "C"
