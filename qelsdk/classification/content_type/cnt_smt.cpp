// Sorted mini table: up to 255 fixed-size items in one block. Byte 0 holds
// the item count; the next `count` bytes hold the slot numbers in sorted
// order (positions 0 .. used-1) followed by the free slots; then `count`
// items of `item_size` bytes addressed by slot. Items never move: inserting
// and removing shift at most 255 one-byte slot numbers.
#include <cstdlib>
#include <cstring>

#include "content_type.h"

namespace {

unsigned char *Order(smt_t *smt) { return smt + 1; }
void *Item(smt_t *smt, smindex_t count, int item_size, unsigned slot) {
  return smt + 1 + count + static_cast<size_t>(slot) * static_cast<size_t>(item_size);
}

}  // namespace

extern "C" {

smt_t *smt_init(smindex_t count, int item_size) {
  if (item_size < 1) return nullptr;
  const size_t bytes = 1 + count + static_cast<size_t>(count) * static_cast<size_t>(item_size);
  auto *smt = static_cast<smt_t *>(std::calloc(1, bytes));
  if (smt == nullptr) return nullptr;
  smt_clear(smt, count);
  return smt;
}

void smt_free(smt_t *smt) { std::free(smt); }

void smt_clear(smt_t *smt, smindex_t count) {
  if (smt == nullptr) return;
  smt[0] = 0;
  for (unsigned i = 0; i < count; ++i) Order(smt)[i] = static_cast<unsigned char>(i);
}

int smt_get_used(smt_t *smt) { return smt == nullptr ? 0 : smt[0]; }

void *smt_get_at(smt_t *smt, smindex_t index, smindex_t count, int item_size) {
  if (smt == nullptr || index >= smt[0]) return nullptr;
  return Item(smt, count, item_size, Order(smt)[index]);
}

void *smt_find(smt_t *smt, smindex_t count, int item_size, smt_cmp cmp, const void *data,
               int *index) {
  if (index != nullptr) *index = -1;
  if (smt == nullptr || cmp == nullptr) return nullptr;
  int lo = 0, hi = smt[0] - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    void *item = Item(smt, count, item_size, Order(smt)[mid]);
    const int c = cmp(item, data);
    if (c == 0) {
      if (index != nullptr) *index = mid;
      return item;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

void *smt_remove_at(smt_t *smt, smindex_t index, smindex_t count, int item_size) {
  if (smt == nullptr || smt[0] == 0 || index >= smt[0]) return nullptr;
  unsigned char *order = Order(smt);
  const unsigned used = smt[0];
  const unsigned char slot = order[index];
  std::memmove(order + index, order + index + 1, used - 1 - index);
  order[used - 1] = slot;  // first free slot
  smt[0] = static_cast<smt_t>(used - 1);
  return Item(smt, count, item_size, slot);
}

void *smt_search_place(smt_t *smt, smindex_t count, int item_size, smt_cmp cmp, const void *data,
                       int *found) {
  if (found != nullptr) *found = -1;
  if (smt == nullptr || cmp == nullptr) return nullptr;
  unsigned char *order = Order(smt);
  const int used = smt[0];
  int lo = 0, hi = used - 1, m = 0, c = 0;
  while (lo <= hi) {
    m = (lo + hi) / 2;
    c = cmp(Item(smt, count, item_size, order[m]), data);
    if (c == 0) {
      if (found != nullptr) *found = m;
      return Item(smt, count, item_size, order[m]);
    }
    if (c < 0)
      lo = m + 1;
    else
      hi = m - 1;
  }
  if (used < count) {
    // The first free slot moves into the sorted place.
    const int pos = c < 0 ? m + 1 : m;
    const unsigned char slot = order[used];
    std::memmove(order + pos + 1, order + pos, static_cast<size_t>(used - pos));
    order[pos] = slot;
    smt[0] = static_cast<smt_t>(used + 1);
    return Item(smt, count, item_size, slot);
  }
  // Full: the smallest item gives up its slot, unless the key is smaller
  // than every item.
  if (count == 0 || (m == 0 && c > 0)) return nullptr;
  const int pos = c > 0 ? m - 1 : m;
  const unsigned char slot = order[0];
  std::memmove(order, order + 1, static_cast<size_t>(pos));
  order[pos] = slot;
  return Item(smt, count, item_size, slot);
}

}  // extern "C"
