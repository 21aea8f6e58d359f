// STAT_HASHTABLE: fixed-capacity hash table with ranked ranges.
//
// Layout. `items` holds nMaxHashSize slots of item_size bytes (header plus
// caller data). Buckets and chain links store slot indexes in
// item_index_size bytes; the all-ones value of that width means "none".
// Every slot in a range sits on that range's circular doubly linked list
// (links in items_lst, range number in items_rindex); range_head holds each
// range's oldest item. Appending puts an item just before the head, i.e. at
// the tail, so the head is always the next victim of its range.
#include "stat_hashtable.h"

#include "qelsdk_base_internal.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr const char kSrc[] = "stat_hash";

// Must stay in ascending order, because shash_init takes the first entry greater than the
// requested capacity. A capacity of 97 therefore gets 193 buckets, not 97.
constexpr uint32_t kPrimes[] = {7,        17,        31,        53,        97,        193,
                                389,      769,       1543,      3079,      6151,      12289,
                                24593,    49157,     98317,     196613,    393241,    786433,
                                1572869,  3145739,   6291469,   12582917,  25165843,  50331653,
                                100663319, 201326611, 402653189, 805306457, 1610612741};

// End mark for the 32-bit iKeyNext field of a fresh slot. It is at least as large as NoIndex for
// each index width, so chain loops that test cur < none stop on it.
constexpr uint32_t kNewSlotNext = 0xFFFFFFFFu;

// Consistency check: logs the assertion line with `text` when `cond` fails
// and yields the truth of `cond`.
#define SHASH_CHECK(cond, text) \
  ((cond) ? true : (qelsdk_assert_log(kSrc, __func__, __LINE__, (text)), false))

// Gives 0xFF, 0xFFFF or 0xFFFFFFFF for widths 1, 2 and 4. The widest case is separate because
// shifting a 32-bit value by 32 is undefined.
inline uint32_t NoIndex(const STAT_HASHTABLE *t) {
  return t->item_index_size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * t->item_index_size)) - 1u);
}

// The all-ones range number marks a slot that is on no range list. With 3 bits it is 7, which
// leaves 0..6 for real ranges.
inline rindex_t NoRange(const STAT_HASHTABLE *t) {
  return static_cast<rindex_t>((1u << t->range_size_bits) - 1u);
}

// Little-endian fixed-width index fields of `width` bytes.
inline uint32_t LoadIndex(const unsigned char *p, uint32_t width) {
  switch (width) {
    case 1:
      return p[0];
    case 2:
      return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
    // Stands for width 4; shash_init chooses only 1, 2 or 4.
    default:
      return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
             (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
}

// Higher bytes are dropped for narrow widths. The 32-bit end mark stored in one byte becomes 0xFF,
// which reads back as NoIndex for that width.
inline void StoreIndex(unsigned char *p, uint32_t width, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  if (width >= 2) p[1] = static_cast<unsigned char>(v >> 8);
  if (width >= 4) {
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
  }
}

inline uint32_t Bucket(const STAT_HASHTABLE *t, uint32_t b) {
  // The size_t cast comes before the multiplication so that the byte offset of a large table does
  // not wrap at 32 bits.
  return LoadIndex(t->indexes + static_cast<size_t>(b) * t->item_index_size, t->item_index_size);
}
inline void SetBucket(STAT_HASHTABLE *t, uint32_t b, uint32_t v) {
  StoreIndex(t->indexes + static_cast<size_t>(b) * t->item_index_size, t->item_index_size, v);
}

// Does no bounds check; idx must be below nMaxHashSize. pItem is the checked form.
inline PSTAT_HASHITEM Slot(const STAT_HASHTABLE *t, uint32_t idx) {
  return reinterpret_cast<PSTAT_HASHITEM>(t->items + static_cast<size_t>(idx) * t->item_size);
}
// Inverse of Slot. The pointer must lie inside this table's items array, otherwise the result is
// meaningless.
inline uint32_t SlotIndex(const STAT_HASHTABLE *t, const STAT_HASHITEM *p) {
  return static_cast<uint32_t>((reinterpret_cast<const unsigned char *>(p) - t->items) /
                               t->item_size);
}

// Range heads.
inline uint32_t Head(const STAT_HASHTABLE *t, rindex_t r) {
  // Reads NoIndex for an empty range. r is not checked, so callers keep it at or below last_range.
  return LoadIndex(t->range.range_head.data + static_cast<size_t>(r) * t->item_index_size,
                   t->item_index_size);
}
inline void SetHead(STAT_HASHTABLE *t, rindex_t r, uint32_t v) {
  StoreIndex(t->range.range_head.data + static_cast<size_t>(r) * t->item_index_size,
             t->item_index_size, v);
}

// Range links: iNext in the lower half of the entry, iPrev in the upper.
inline uint32_t Next(const STAT_HASHTABLE *t, uint32_t idx) {
  // For slot 3 with 2-byte indexes the entry starts at byte 3 * 2 * 2 = 12: iNext is at 12 and
  // iPrev at 14.
  return LoadIndex(t->range.items_lst.data + static_cast<size_t>(idx) * 2 * t->item_index_size,
                   t->item_index_size);
}
inline uint32_t Prev(const STAT_HASHTABLE *t, uint32_t idx) {
  return LoadIndex(t->range.items_lst.data +
                       (static_cast<size_t>(idx) * 2 + 1) * t->item_index_size,
                   t->item_index_size);
}
inline void SetNext(STAT_HASHTABLE *t, uint32_t idx, uint32_t v) {
  StoreIndex(t->range.items_lst.data + static_cast<size_t>(idx) * 2 * t->item_index_size,
             t->item_index_size, v);
}
inline void SetPrev(STAT_HASHTABLE *t, uint32_t idx, uint32_t v) {
  StoreIndex(t->range.items_lst.data + (static_cast<size_t>(idx) * 2 + 1) * t->item_index_size,
             t->item_index_size, v);
}

inline rindex_t RangeOf(const STAT_HASHTABLE *t, uint32_t idx) {
  // Yields NoRange for a slot on no list. Callers test for that before passing the value to
  // Unlink.
  return static_cast<rindex_t>(qelsdk_pv_get(&t->range.items_rindex, idx));
}
inline void SetRangeOf(STAT_HASHTABLE *t, uint32_t idx, rindex_t r) {
  qelsdk_pv_set(&t->range.items_rindex, idx, r);
}

// Appends slot `idx` at the tail of range r.
void Append(STAT_HASHTABLE *t, rindex_t r, uint32_t idx) {
  // The slot must not be on any list when this is called, since its links are overwritten without
  // repairing old neighbours.
  uint32_t head = Head(t, r);
  if (head == NoIndex(t)) {
    // The first item of a range links to itself both ways; Unlink recognises a sole item by that.
    SetNext(t, idx, idx);
    SetPrev(t, idx, idx);
    SetHead(t, r, idx);
  } else {
    // The tail is the head's predecessor, so no separate tail is stored. Appending 2 to the ring
    // 4, 9 links 9 to 2 and 2 to 4, and the head stays 4. With one item, head and tail are the
    // same slot and the four writes still give a correct ring.
    uint32_t tail = Prev(t, head);
    SetNext(t, tail, idx);
    SetPrev(t, idx, tail);
    SetNext(t, idx, head);
    SetPrev(t, head, idx);
  }
  SetRangeOf(t, idx, r);
}

// Unlinks slot `idx` from range r; returns the new head of r.
uint32_t Unlink(STAT_HASHTABLE *t, rindex_t r, uint32_t idx) {
  // The slot must be on the list of range r, because it is r's head that gets rewritten. The
  // slot's own links are left as they were.
  uint32_t next = Next(t, idx);
  uint32_t head = Head(t, r);
  if (next == idx) {
    head = NoIndex(t);
  } else {
    uint32_t prev = Prev(t, idx);
    SetNext(t, prev, next);
    SetPrev(t, next, prev);
    // Removing the oldest item makes its successor, the next oldest, the new head.
    if (head == idx) head = next;
  }
  SetHead(t, r, head);
  // Without this mark a later range_update_item would try to unlink the slot a second time.
  SetRangeOf(t, idx, NoRange(t));
  return head;
}

// The cursor holds a copy of the head. Changes made to the range by other means do not reach it
// until it is filled again.
void FillCursor(STAT_HASHTABLE *t, rindex_t r, STAT_RANGEITEM *c) {
  c->range_index = r;
  c->range_head = Head(t, r);
  c->item_index = c->range_head;
  c->shash = t;
}

// Removes `p` from its bucket chain. False (logged) when it has no key or is
// not found in the chain its key hashes to.
bool shash_delete(STAT_HASHTABLE *t, PSTAT_HASHITEM p) {
  if (!SHASH_CHECK(p->pKey != nullptr, "pitem->nLen && pitem->pKey")) return false;
  uint32_t idx = SlotIndex(t, p);
  // The bucket is computed from the stored key, so the key bytes must be the same as at insertion.
  // An item inserted under any other bucket index would not be found here.
  uint32_t b = shash_hsum(p->pKey, p->nLen) % t->nHashSize;
  uint32_t none = NoIndex(t);
  uint32_t prev = none;
  uint32_t cur = Bucket(t, b);
  // A chain never holds more items than the table; the cap guards against a
  // corrupted chain.
  for (uint32_t steps = 0; cur < none && cur < t->nMaxHashSize && steps <= t->nMaxHashSize;
       ++steps) {
    PSTAT_HASHITEM it = Slot(t, cur);
    if (cur == idx) {
      // A fresh slot ends with the 32-bit mark and a chained one with the narrower bucket value,
      // so both are folded into NoIndex before the link is passed on.
      uint32_t next = it->iKeyNext >= none ? none : it->iKeyNext;
      // No predecessor means the item is first in its chain, so the bucket itself has to be
      // redirected.
      if (prev == none) {
        SetBucket(t, b, next);
      } else {
        Slot(t, prev)->iKeyNext = next;
      }
      return true;
    }
    prev = cur;
    cur = it->iKeyNext;
  }
  SHASH_CHECK(false, "p");
  return false;
}

// The oldest item of the lowest non-empty range, unlinked from its chain and
// range, its key released. Null (logged) on failure.
PSTAT_HASHITEM get_ranged_item(STAT_HASHTABLE *t) {
  // Makes room in a full table. Ranges are tried from 0 upwards, so items in low ranges are given
  // up first and, within a range, the head goes first.
  STAT_RANGEITEM cursor;
  STAT_RANGEITEM *prange = nullptr;
  for (uint32_t r = 0; r <= t->range.last_range; ++r) {
    if (Head(t, static_cast<rindex_t>(r)) != NoIndex(t)) {
      FillCursor(t, static_cast<rindex_t>(r), &cursor);
      prange = &cursor;
      break;
    }
  }
  if (!SHASH_CHECK(prange != nullptr, "prange")) return nullptr;
  PSTAT_HASHITEM pitem = pItem(t, prange->range_head);
  if (!SHASH_CHECK(pitem != nullptr, "pitem")) return nullptr;
  // Must come before the key is released, because finding the chain means hashing the key.
  if (!shash_delete(t, pitem)) return nullptr;
  if (t->freekey != nullptr) t->freekey(t->owner, pitem->pKey, pitem);
  // A cleared key keeps shash_destroy from releasing it again.
  pitem->pKey = nullptr;
  Unlink(t, prange->range_index, prange->range_head);
  return pitem;
}

// Reports equality only: 0 for equal and 1 for different, with no ordering. Zero-length keys are
// equal without calling memcmp, so their pointers may be null.
int DefaultCompare(void *, const void *k1, uint16_t l1, const void *k2, uint16_t l2) {
  if (l1 != l2) return 1;
  return l1 == 0 ? 0 : (std::memcmp(k1, k2, l1) != 0);
}

PSTAT_HASHITEM InsertAt(STAT_HASHTABLE *t, void *key, uint16_t len, rindex_t range, unsigned b,
                        PSTAT_HASHITEM rekey) {
  // Common body of both insert functions. The slot comes from one of three sources: the item given
  // in rekey, the next unused slot, or the oldest item of the lowest non-empty range. It does not
  // look for an existing equal key, and it leaves the caller data behind the header as it was.
  if (t == nullptr || t->items == nullptr || b >= t->nHashSize) return nullptr;
  // A range above the last one is lowered to the last one here, whereas range_update_item keeps
  // the item's current range in that case.
  rindex_t target = range > t->range.last_range ? t->range.last_range : range;
  // The item goes into the target range: that range must be there (its
  // vectors may be gone after range_destroy). Checked before anything is
  // detached, so a refusal leaves the table as it was.
  STAT_RANGEITEM dest;
  const bool have_range = range_get(t, target, &dest) != nullptr && dest.range_index == target;
  if (!SHASH_CHECK(have_range, "range_index == range.range_index")) return nullptr;
  PSTAT_HASHITEM p;
  uint32_t idx;
  if (rekey != nullptr) {
    p = rekey;
    idx = SlotIndex(t, p);
    // Taken out of the old chain while the old key still exists; the next line may release it.
    if (!shash_delete(t, p)) return nullptr;
    if (t->freekey != nullptr) t->freekey(t->owner, p->pKey, p);
    p->pKey = nullptr;
    rindex_t cur = RangeOf(t, idx);
    // The item may have been taken off its range list earlier, in which case there is nothing to
    // unlink.
    if (cur != NoRange(t)) Unlink(t, cur, idx);
  } else if (t->freeIdx < t->nMaxHashSize) {
    // Unused slots are handed out in ascending order, so freeIdx is both the next slot and the
    // number in use.
    idx = t->freeIdx++;
    p = Slot(t, idx);
    // A key left from before shash_reinit is released when its slot is reused.
    if (t->freekey != nullptr && p->pKey != nullptr) t->freekey(t->owner, p->pKey, p);
    p->pKey = nullptr;
  } else {
    // All slots are in use, so an item is evicted. Its key has been released and its links undone
    // by the time it is returned.
    p = get_ranged_item(t);
    if (p == nullptr) return nullptr;
    idx = SlotIndex(t, p);
  }
  p->pKey = nullptr;
  p->iKeyNext = kNewSlotNext;
  p->nLen = 0;
  Append(t, target, idx);
  p->nLen = len;
  // Only the pointer is stored. The key must stay valid and unchanged while the item is in the
  // table, and freekey, if set, receives this same pointer.
  p->pKey = key;
  // The new item goes to the front of its chain, so the old first index must be read before the
  // bucket is overwritten. With equal keys a search meets the newest first.
  p->iKeyNext = Bucket(t, b);
  SetBucket(t, b, idx);
  return p;
}

}  // namespace

extern "C" {

// The length and first byte form the start value, then each byte is mixed in. For the one-byte key
// "A" it is 0x1000 + 0x208 = 0x1208, xored with the constant to 0x4e6517af. A null key requires
// len 0; a non-null key needs one readable byte even when len is 0.
uint32_t shash_hsum(const void *key, uint16_t len) {
  const unsigned char *k = static_cast<const unsigned char *>(key);
  uint32_t first = k != nullptr ? k[0] : 0;
  uint32_t h = ((static_cast<uint32_t>(len) << 12) + (first << 3)) ^ 0x4e6505a7u;
  for (uint16_t i = 0; i < len; ++i) h ^= static_cast<uint32_t>(k[i]) + (h << 7) + (h >> 7);
  return h;
}

// Sets range_size_bits and returns the number of range heads, or 0 for a null table or too large a
// last_range. With last_range 0 the count follows from nHashSize: 193 buckets give 3 bits and 8
// heads, from which range_init derives a last range of 6.
int shash_calc_ranges(STAT_HASHTABLE *t, rindex_t last_range) {
  if (t == nullptr) return 0;
  if (last_range == 0) {
    static constexpr struct {
      uint32_t up_to;
      uint8_t bits;
    } kAuto[] = {{1024, 3},     {16384, 4},    {131072, 5},    {524288, 6},
                 {1048576, 7},  {8388608, 8},  {33554432, 9},  {67108864, 10},
                 {536870912, 11}, {1073741824, 12}};
    uint8_t bits = 13;
    for (const auto &step : kAuto) {
      // The first bound that fits wins, so the rows must stay in ascending order.
      if (t->nHashSize <= step.up_to) {
        bits = step.bits;
        break;
      }
    }
    t->range_size_bits = bits;
    return 1 << bits;
  }
  if (last_range > SHASH_MAX_LAST_RANGE) return 0;
  // Finds the smallest width whose all-ones value stays free for NoRange. Three bits reach range
  // 6, so a last range of 7 needs four bits.
  uint8_t bits = 3;
  while (static_cast<uint32_t>(last_range) > (1u << bits) - 2u) ++bits;
  t->range_size_bits = bits;
  return last_range + 2;
}

// Turns NoIndex and indexes past the capacity into null, so callers can pass a head or link
// without testing it first.
PSTAT_HASHITEM pItem(STAT_HASHTABLE *t, dindex_t index) {
  if (t == nullptr || index >= NoIndex(t) || index >= t->nMaxHashSize) return nullptr;
  return Slot(t, index);
}

// Needs item_index_size, nHashSize and range_size_bits to be set already. Returns 0 on success and
// 1 on failure, with partly built vectors released.
int range_init(STAT_HASHTABLE *t, unsigned nranges) {
  if (t == nullptr || nranges < 2 || t->range_size_bits == 0) return 1;
  STAT_RANGE &r = t->range;
  std::memset(&r, 0, sizeof(r));
  // A link entry holds two indexes, hence 16 bits per index byte against 8 for a head. The
  // per-slot vectors have nHashSize entries, which covers each slot because the bucket count
  // exceeds the capacity.
  if (qelsdk_pv_init(&r.range_head, t->item_index_size * 8, nranges) != QELSDK_OK ||
      qelsdk_pv_init(&r.items_lst, t->item_index_size * 16, t->nHashSize) != QELSDK_OK ||
      qelsdk_pv_init(&r.items_rindex, t->range_size_bits, t->nHashSize) != QELSDK_OK) {
    range_destroy(t);
    return 1;
  }
  r.last_range = static_cast<rindex_t>(nranges - 2);
  // All-ones bytes read as NoIndex in the heads and NoRange in the range numbers, so the table
  // starts with empty ranges and unlisted slots.
  qelsdk_pv_reset(&r.range_head, 0xFF);
  qelsdk_pv_reset(&r.items_rindex, 0xFF);
  return 0;
}

void range_destroy(STAT_HASHTABLE *t) {
  if (t == nullptr) return;
  qelsdk_pv_free(&t->range.range_head);
  qelsdk_pv_free(&t->range.items_lst);
  qelsdk_pv_free(&t->range.items_rindex);
}

// Wipes the whole structure first, so it must not be called on a live table, and owner has to be
// set after it. Returns 0 on success and 1 on failure.
int shash_init(STAT_HASHTABLE *t, unsigned maxHashSize, int data_len, CMP_FUNC cmp,
               KEYFREE_FUNC freekey, rindex_t last_range) {
  if (t == nullptr) return 1;
  std::memset(t, 0, sizeof(*t));
  t->cmpfunc = cmp != nullptr ? cmp : DefaultCompare;
  t->freekey = freekey;
  if (maxHashSize == 0 || data_len < 0 || last_range > SHASH_MAX_LAST_RANGE) return 1;
  uint32_t prime = 0;
  for (uint32_t p : kPrimes) {
    if (p > maxHashSize) {
      prime = p;
      break;
    }
  }
  if (prime == 0) return 1;  // beyond the largest supported table
  t->nHashSize = prime;
  t->nMaxHashSize = maxHashSize;
  // The width is chosen so that the largest slot index stays below the all-ones mark: 193 buckets
  // mean slots up to 191 in one byte, 389 buckets need two bytes and 98317 need four.
  t->item_index_size = prime <= 254 ? 1 : (prime < 65535 ? 2 : 4);
  // Slots are padded to the header's alignment so that every header is
  // naturally aligned whatever the caller's data length.
  size_t align = alignof(STAT_HASHITEM);
  // Rounds up to a multiple of the alignment: with alignment 8, a sum of 21 becomes (21 + 7) & ~7
  // = 24.
  size_t item_size = (sizeof(STAT_HASHITEM) + static_cast<size_t>(data_len) + align - 1) &
                     ~(align - 1);
  // The first test lets the slot size fit its 32-bit field, the second keeps the total byte count
  // within size_t.
  if (item_size > std::numeric_limits<uint32_t>::max() ||
      maxHashSize > std::numeric_limits<size_t>::max() / item_size) {
    return 1;
  }
  t->item_size = static_cast<uint32_t>(item_size);
  t->data_len = data_len;
  // Zeroed memory gives each slot a null key, which InsertAt and shash_destroy read as "nothing to
  // release".
  t->items = static_cast<unsigned char *>(std::calloc(maxHashSize, item_size));
  if (!SHASH_CHECK(t->items != nullptr, "shash->items")) return 1;
  t->indexes = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(prime) *
                                                        t->item_index_size));
  if (!SHASH_CHECK(t->indexes != nullptr, "shash->indexes")) {
    std::free(t->items);
    t->items = nullptr;
    return 1;
  }
  // Must run before range_init, which depends on the bit width set here.
  int heads = shash_calc_ranges(t, last_range);
  int rinit = heads > 0 ? range_init(t, static_cast<unsigned>(heads)) : QELSDK_FAIL;
  if (!SHASH_CHECK(rinit == QELSDK_OK, "rinit == QELSDK_OK")) {
    std::free(t->items);
    std::free(t->indexes);
    t->items = nullptr;
    t->indexes = nullptr;
    return 1;
  }
  std::memset(t->indexes, 0xFF, static_cast<size_t>(prime) * t->item_index_size);
  // A zero left by calloc would be a link to slot 0, so the end mark is written explicitly.
  for (uint32_t i = 0; i < maxHashSize; ++i) Slot(t, i)->iKeyNext = kNewSlotNext;
  return 0;
}

// Adds a new item even when an equal key is present; a caller wanting unique keys searches first.
// In a full table it evicts an item, so pointers to items obtained earlier may then refer to a
// different key.
PSTAT_HASHITEM shash_insert(STAT_HASHTABLE *t, void *key, uint16_t len, rindex_t range) {
  if (t == nullptr || t->items == nullptr) return nullptr;
  PSTAT_HASHITEM p = InsertAt(t, key, len, range, shash_hsum(key, len) % t->nHashSize, nullptr);
  SHASH_CHECK(p != nullptr, "pitem");
  return p;
}

// For callers that already know the bucket, for example from a preceding shash_search_index. The
// index must equal shash_hsum(key, len) % nHashSize, or later removal fails. A non-null pitem is
// given the new key in place of taking another slot.
PSTAT_HASHITEM shash_insert_index(STAT_HASHTABLE *t, void *key, uint16_t len, rindex_t range,
                                  unsigned index, PSTAT_HASHITEM pitem) {
  return InsertAt(t, key, len, range, index, pitem);
}

// A hit does not change the item's place in its range; call shash_update to make it the newest.
PSTAT_HASHITEM shash_search_index(STAT_HASHTABLE *t, const void *key, uint16_t len,
                                  unsigned index) {
  if (t == nullptr || t->items == nullptr || index >= t->nHashSize) return nullptr;
  uint32_t none = NoIndex(t);
  uint32_t cur = Bucket(t, index);
  // The step limit ends the walk even if the links form a loop.
  for (uint32_t steps = 0; cur < none && cur < t->nMaxHashSize && steps <= t->nMaxHashSize;
       ++steps) {
    PSTAT_HASHITEM p = Slot(t, cur);
    if (t->cmpfunc(t->owner, p->pKey, p->nLen, key, len) == 0) return p;
    cur = p->iKeyNext;
  }
  return nullptr;
}

PSTAT_HASHITEM shash_search(STAT_HASHTABLE *t, const void *key, uint16_t len) {
  if (t == nullptr || t->items == nullptr) return nullptr;
  return shash_search_index(t, key, len, shash_hsum(key, len) % t->nHashSize);
}

// Moves the item to the tail of the target range. Naming its present range is useful too: the item
// becomes the newest there and is evicted later. The return value is 0 in each case.
int range_update_item(STAT_HASHTABLE *t, PSTAT_HASHITEM pitem, rindex_t range) {
  if (t == nullptr || pitem == nullptr || t->range.range_head.data == nullptr) return 0;
  uint32_t idx = SlotIndex(t, pitem);
  rindex_t cur = RangeOf(t, idx);
  rindex_t last = t->range.last_range;
  if (cur == NoRange(t)) {
    // An item in no range has no current range to fall back on.
    Append(t, range > last ? last : range, idx);
    return 0;
  }
  // With a last range of 6, asking for 9 leaves an item of range 2 in range 2, but still moves it
  // to the tail.
  rindex_t target = range > last ? cur : range;
  if (target == cur && Next(t, idx) == idx) return 0;  // a sole item stays
  Unlink(t, cur, idx);
  Append(t, target, idx);
  return 0;
}

int shash_update(STAT_HASHTABLE *t, PSTAT_HASHITEM pitem, rindex_t range) {
  return range_update_item(t, pitem, range);
}

// Gives 0 for null arguments, which is also a valid range, and NoRange for an item on no list.
rindex_t shash_get_item_range(STAT_HASHTABLE *t, PSTAT_HASHITEM pitem) {
  if (t == nullptr || pitem == nullptr) return 0;
  return RangeOf(t, SlotIndex(t, pitem));
}

rindex_t shash_downgrade(STAT_HASHTABLE *t, PSTAT_HASHITEM pitem, int delta) {
  rindex_t r = shash_get_item_range(t, pitem);
  if (t == nullptr || pitem == nullptr || r == NoRange(t)) return r;
  // The result stays at 1 or above for a positive delta: range 5 less 2 gives 3, while range 2
  // less 2 changes nothing, not even the item's position.
  if (static_cast<int>(r) > delta) {
    range_update_item(t, pitem, static_cast<rindex_t>(static_cast<int>(r) - delta));
    return shash_get_item_range(t, pitem);
  }
  return r;
}

// Eviction reuses a slot without changing freeIdx, so the count stays at nMaxHashSize once the
// table is full.
unsigned shash_count(STAT_HASHTABLE *t) { return t != nullptr ? t->freeIdx : 0; }

// Empties the table without releasing keys: they stay in their slots until the slot is reused or
// the table destroyed, so their memory must remain valid for freekey.
void shash_reinit(STAT_HASHTABLE *t) {
  if (t == nullptr || t->freeIdx == 0) return;
  t->freeIdx = 0;
  range_clear(t);
  std::memset(t->indexes, 0xFF, static_cast<size_t>(t->nHashSize) * t->item_index_size);
}

int shash_destroy(STAT_HASHTABLE *t) {
  if (t == nullptr) return 0;
  if (t->freekey != nullptr && t->items != nullptr) {
    // Walks the full capacity rather than stopping at freeIdx, since slots above it can still hold
    // keys after shash_reinit.
    for (uint32_t i = 0; i < t->nMaxHashSize; ++i) {
      PSTAT_HASHITEM p = Slot(t, i);
      if (p->pKey != nullptr) t->freekey(t->owner, p->pKey, p);
    }
  }
  t->freeIdx = 0;
  range_destroy(t);
  std::free(t->indexes);
  std::free(t->items);
  // With items null, later inserts and searches return null instead of touching freed memory.
  t->indexes = nullptr;
  t->items = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// Cursors

STAT_RANGEITEM *range_get(STAT_HASHTABLE *t, rindex_t r, STAT_RANGEITEM *c) {
  // Succeeds for an empty range as well, with NoIndex as the head; range_find is the form that
  // refuses empty ranges.
  if (t == nullptr || c == nullptr || t->range.range_head.data == nullptr ||
      r > t->range.last_range) {
    return nullptr;
  }
  FillCursor(t, r, c);
  return c;
}

STAT_RANGEITEM *range_find(STAT_HASHTABLE *t, rindex_t r, STAT_RANGEITEM *c) {
  if (range_get(t, r, c) == nullptr) return nullptr;
  return c->range_head == NoIndex(t) ? nullptr : c;
}

STAT_RANGEITEM *range_first(STAT_HASHTABLE *t, STAT_RANGEITEM *c) {
  // shash_calc_ranges leads to a last range of at least 1, so 0 here means that the ranges were
  // not set up.
  if (t == nullptr || c == nullptr || t->range.range_head.data == nullptr ||
      t->range.last_range == 0) {
    return nullptr;
  }
  for (uint32_t r = 0; r <= t->range.last_range; ++r) {
    if (Head(t, static_cast<rindex_t>(r)) != NoIndex(t)) {
      FillCursor(t, static_cast<rindex_t>(r), c);
      return c;
    }
  }
  return nullptr;
}

STAT_RANGEITEM *range_last(STAT_HASHTABLE *t, STAT_RANGEITEM *c) {
  if (t == nullptr || c == nullptr || t->range.range_head.data == nullptr) return nullptr;
  // The counter is signed so that the loop can end below range 0.
  for (int r = t->range.last_range; r >= 0; --r) {
    if (Head(t, static_cast<rindex_t>(r)) != NoIndex(t)) {
      FillCursor(t, static_cast<rindex_t>(r), c);
      return c;
    }
  }
  return nullptr;
}

// Reads the heads afresh and skips empty ranges. When none is left it returns null and the cursor
// keeps its position.
STAT_RANGEITEM *range_next(STAT_RANGEITEM *c) {
  if (c == nullptr || c->shash == nullptr) return nullptr;
  STAT_HASHTABLE *t = c->shash;
  for (uint32_t r = static_cast<uint32_t>(c->range_index) + 1; r <= t->range.last_range; ++r) {
    if (Head(t, static_cast<rindex_t>(r)) != NoIndex(t)) {
      FillCursor(t, static_cast<rindex_t>(r), c);
      return c;
    }
  }
  return nullptr;
}

STAT_RANGEITEM *range_prev(STAT_RANGEITEM *c) {
  if (c == nullptr || c->shash == nullptr) return nullptr;
  STAT_HASHTABLE *t = c->shash;
  int from = static_cast<int>(c->range_index) - 1;
  // A cursor whose range number lies beyond the table continues from the last range.
  if (from > t->range.last_range) from = t->range.last_range;
  for (int r = from; r >= 0; --r) {
    if (Head(t, static_cast<rindex_t>(r)) != NoIndex(t)) {
      FillCursor(t, static_cast<rindex_t>(r), c);
      return c;
    }
  }
  return nullptr;
}

// Restarts the walk at the head stored in the cursor, the oldest item; an empty range gives null.
PSTAT_HASHITEM range_item_first(STAT_RANGEITEM *c) {
  if (c == nullptr || c->shash == nullptr) return nullptr;
  c->item_index = c->range_head;
  return pItem(c->shash, c->item_index);
}

PSTAT_HASHITEM range_item_next(STAT_RANGEITEM *c) {
  if (c == nullptr || c->shash == nullptr) return nullptr;
  STAT_HASHTABLE *t = c->shash;
  if (c->item_index >= NoIndex(t) || c->item_index >= t->nMaxHashSize) return nullptr;
  uint32_t next = Next(t, c->item_index);
  // The ring has no end mark, so reaching the stored head again ends the walk. That head must
  // therefore still be on the list; edits made through this same cursor keep it current.
  if (next == c->range_head) return nullptr;
  c->item_index = next;
  return pItem(t, next);
}

// Returns the newest item without moving the cursor's item position.
PSTAT_HASHITEM range_item_last(STAT_RANGEITEM *c) {
  if (c == nullptr || c->shash == nullptr) return nullptr;
  STAT_HASHTABLE *t = c->shash;
  if (c->range_head >= NoIndex(t) || c->range_head >= t->nMaxHashSize) return nullptr;
  return pItem(t, Prev(t, c->range_head));
}

// ---------------------------------------------------------------------------
// Range edits

int range_add_item(STAT_RANGEITEM *c, PSTAT_HASHITEM pitem) {
  // The item must be on no range list beforehand. The head is read back because the first item of
  // an empty range becomes its head.
  if (c == nullptr || c->shash == nullptr || pitem == nullptr) return 0;
  STAT_HASHTABLE *t = c->shash;
  if (c->range_index > t->range.last_range) return 0;
  Append(t, c->range_index, SlotIndex(t, pitem));
  c->range_head = Head(t, c->range_index);
  return 0;
}

// Takes the item off the range list only; it keeps its key and can still be found by a search. The
// item must belong to the cursor's range.
int range_delete_item(STAT_RANGEITEM *c, PSTAT_HASHITEM pitem) {
  if (c == nullptr || c->shash == nullptr || pitem == nullptr) return 0;
  STAT_HASHTABLE *t = c->shash;
  if (c->range_index > t->range.last_range) return 0;
  uint32_t idx = SlotIndex(t, pitem);
  uint32_t old_head = c->range_head;
  uint32_t head = Unlink(t, c->range_index, idx);
  c->range_head = head;
  if (head == NoIndex(t)) {
    c->item_index = head;
  } else if (idx == old_head && c->item_index == old_head) {
    c->item_index = head;
  }
  return 0;
}

// The item must be on the list of from and becomes the newest of to. Both must belong to the same
// table.
int range_rerange_item(PSTAT_HASHITEM pitem, STAT_RANGEITEM *from, STAT_RANGEITEM *to) {
  if (pitem == nullptr || from == nullptr || to == nullptr || from->shash == nullptr ||
      from->shash != to->shash) {
    return 0;
  }
  STAT_HASHTABLE *t = from->shash;
  if (from->range_index > t->range.last_range || to->range_index > t->range.last_range) return 0;
  uint32_t idx = SlotIndex(t, pitem);
  if (from->range_index == to->range_index && Next(t, idx) == idx) return 0;
  Unlink(t, from->range_index, idx);
  Append(t, to->range_index, idx);
  // Both heads are read after the two steps, which also gives the right result when both cursors
  // name the same range.
  from->range_head = Head(t, from->range_index);
  to->range_head = Head(t, to->range_index);
  return 0;
}

// Joins the whole source list behind the destination's tail, so destination items remain the older
// ones: 1, 2 and 5, 6 become 1, 2, 5, 6. With move 0 the items keep their old range numbers.
int range_merge(STAT_RANGEITEM *src, STAT_RANGEITEM *dst, int move) {
  if (src == nullptr || dst == nullptr || src->shash == nullptr || src->shash != dst->shash) {
    return 0;
  }
  STAT_HASHTABLE *t = src->shash;
  uint32_t none = NoIndex(t);
  uint32_t sh = src->range_head;
  if (sh == none || sh == dst->range_head) return 0;
  if (move) {
    // Renumbering comes before the join because the loop ends on returning to the source head.
    uint32_t cur = sh;
    for (uint32_t steps = 0; steps < t->nMaxHashSize; ++steps) {
      SetRangeOf(t, cur, dst->range_index);
      cur = Next(t, cur);
      if (cur == sh) break;
    }
  }
  uint32_t dh = dst->range_head;
  if (dh == none) {
    dst->range_head = sh;
    range_save(dst);
  } else {
    // Both tails are read first, since the writes below change the links they are found through.
    uint32_t dt = Prev(t, dh);
    uint32_t st = Prev(t, sh);
    SetNext(t, dt, sh);
    SetPrev(t, sh, dt);
    SetNext(t, st, dh);
    SetPrev(t, dh, st);
  }
  // Only the source's head is dropped; its items are now reached through the destination.
  range_del(t, src);
  return 0;
}

// Empties the range by its head alone. Links and range numbers of the items stay, so the items
// should already be reachable from another range, as in range_merge.
int range_del(STAT_HASHTABLE *t, STAT_RANGEITEM *c) {
  if (t == nullptr || c == nullptr) return 0;
  c->range_head = NoIndex(t);
  if (c->range_index <= t->range.last_range) SetHead(t, c->range_index, NoIndex(t));
  return 0;
}

// Writes the cursor's copy of the head into the table; range_merge needs it after giving an empty
// destination its new head.
int range_save(STAT_RANGEITEM *c) {
  if (c == nullptr || c->shash == nullptr) return 0;
  if (c->range_index <= c->shash->range.last_range) SetHead(c->shash, c->range_index, c->range_head);
  return 0;
}

// The links need no clearing, because Append writes both links of a slot when it joins a list.
void range_clear(STAT_HASHTABLE *t) {
  if (t == nullptr) return;
  qelsdk_pv_reset(&t->range.range_head, 0xFF);
  qelsdk_pv_reset(&t->range.items_rindex, 0xFF);
}

// Changes range numbers only, for unused slots too, while heads and links stay. The numbers agree
// with the lists only if the listed items are also joined into range 0.
void range_zero_all_ranges(STAT_HASHTABLE *t) {
  if (t == nullptr) return;
  qelsdk_pv_reset(&t->range.items_rindex, 0);
}

}  // extern "C"
