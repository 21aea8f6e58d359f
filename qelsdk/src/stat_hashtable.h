/*
 * STAT_HASHTABLE: a fixed-capacity hash table whose items also sit in
 * numbered ranges (ranks). Capacity is fixed at creation; inserting into a
 * full table takes the slot of the oldest item of the lowest non-empty range
 * (eviction). Every range keeps its items in insertion order (oldest first,
 * at the head); moving an item to a range appends it at that range's tail.
 *
 * The table never copies keys: it stores the caller's key pointer and length
 * and hands the key back through the KEYFREE_FUNC when the item leaves the
 * table (eviction, re-key, reuse of a slot after shash_reinit, destroy).
 * Each item slot is a STAT_HASHITEM header followed by `data_len` bytes that
 * belong to the caller (SHASH_ITEM_DATA).
 *
 * Memory per item: item indexes are 1, 2 or 4 bytes depending on the bucket
 * count; range links and range indexes are bit-packed (QELSDK_PV).
 *
 * Thread safety: none. One thread at a time; every user serialises access
 * with its own lock.
 */
#ifndef QELSDK_STAT_HASHTABLE_H
#define QELSDK_STAT_HASHTABLE_H

#include <stdint.h>

#include "qelsdk_base.h"
#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t dindex_t; /* item (slot) index */
typedef uint16_t rindex_t; /* range index */

/* The greatest explicit highest range accepted by shash_init. */
#define SHASH_MAX_LAST_RANGE 4094

/* Item header. */
typedef struct STAT_HASHITEM {
  void *pKey;        /* the caller's key bytes; null when the slot holds no key */
  uint32_t iKeyNext; /* next item of the bucket chain; all ones of the index width ends it */
  uint16_t nLen;     /* key length in bytes */
} STAT_HASHITEM, *PSTAT_HASHITEM;

/* The caller's bytes of an item slot. */
#define SHASH_ITEM_DATA(pitem) ((void *)((unsigned char *)(pitem) + sizeof(STAT_HASHITEM)))

/* 0 when the keys are equal. Called with the stored key first, the probe
 * second; `owner` is the table's owner pointer. */
typedef int (*CMP_FUNC)(void *owner, const void *key1, uint16_t len1, const void *key2,
                        uint16_t len2);
/* Releases a key that leaves the table; `item` is its slot. */
typedef void (*KEYFREE_FUNC)(void *owner, void *key, PSTAT_HASHITEM item);

typedef struct STAT_RANGE {
  QELSDK_PV range_head;   /* per range: index of its head item; all ones = empty */
  QELSDK_PV items_lst;    /* per slot: iNext (lower half) and iPrev (upper half) */
  QELSDK_PV items_rindex; /* per slot: range index; all ones = in no range */
  rindex_t last_range;    /* highest usable range index */
} STAT_RANGE;

typedef struct STAT_HASHTABLE {
  uint32_t nHashSize;       /* number of buckets (a prime) */
  uint32_t nMaxHashSize;    /* capacity in items */
  uint32_t item_size;       /* bytes per slot: header + data_len, padded to the header's alignment */
  uint32_t item_index_size; /* 1, 2 or 4 bytes per stored index */
  uint8_t range_size_bits;  /* bits of one range index */
  unsigned char *indexes;   /* nHashSize bucket heads */
  unsigned char *items;     /* nMaxHashSize item slots */
  CMP_FUNC cmpfunc;
  KEYFREE_FUNC freekey; /* may be null */
  void *owner;          /* first argument of both callbacks; set by the caller */
  int data_len;         /* caller bytes per item */
  uint32_t freeIdx;     /* slots handed out since creation or shash_reinit */
  STAT_RANGE range;
} STAT_HASHTABLE;

/* Unpacked range data of one item. */
typedef struct STAT_HASHITEM_RANGE {
  rindex_t range_index;
  dindex_t iNext;
  dindex_t iPrev;
} STAT_HASHITEM_RANGE;

/* Cursor over one range, owned by the caller (usually on its stack). */
typedef struct STAT_RANGEITEM {
  rindex_t range_index;
  dindex_t range_head; /* head when the cursor was taken; all ones when empty */
  dindex_t item_index; /* current item */
  STAT_HASHTABLE *shash;
} STAT_RANGEITEM;

/* The 32-bit key hash; the bucket is shash_hsum(key, len) % nHashSize. */
QELSDK_API uint32_t shash_hsum(const void *key, uint16_t len);

/* Fills a caller-provided record: capacity `maxHashSize` (not 0), `data_len`
 * caller bytes per item, the two callbacks, and the highest range
 * `last_range` (0 = chosen from the bucket count, else 1..4094). Returns 0,
 * or 1 on invalid sizes or allocation failure (nothing left allocated).
 * Read `shash->range.last_range` back for the range count chosen.
 * Owner: release with shash_destroy. */
QELSDK_API int shash_init(STAT_HASHTABLE *shash, unsigned maxHashSize, int data_len, CMP_FUNC cmp,
                          KEYFREE_FUNC freekey, rindex_t last_range);
/* Inserts `key` (kept by pointer, not copied) into range min(range,
 * last_range). Equal keys are not detected: search first. In a full table
 * the oldest item of the lowest non-empty range is evicted (its key released)
 * and its slot reused. Returns the item, or null on an internal failure
 * (logged). */
QELSDK_API PSTAT_HASHITEM shash_insert(STAT_HASHTABLE *shash, void *key, uint16_t len,
                                       rindex_t range);
/* As shash_insert into bucket `index` (REQUIRES: index < nHashSize, the
 * key's hash modulo nHashSize). With `pitem` non-null, re-keys that item:
 * its old key is released and it moves to the tail of the target range. */
QELSDK_API PSTAT_HASHITEM shash_insert_index(STAT_HASHTABLE *shash, void *key, uint16_t len,
                                             rindex_t range, unsigned index,
                                             PSTAT_HASHITEM pitem);
/* The first item of the key's chain equal by cmpfunc (the newest of equal
 * keys), or null. */
QELSDK_API PSTAT_HASHITEM shash_search(STAT_HASHTABLE *shash, const void *key, uint16_t len);
/* REQUIRES: index < nHashSize. */
QELSDK_API PSTAT_HASHITEM shash_search_index(STAT_HASHTABLE *shash, const void *key, uint16_t len,
                                             unsigned index);
/* Moves the item to the tail of `range` (see range_update_item); 0. */
QELSDK_API int shash_update(STAT_HASHTABLE *shash, PSTAT_HASHITEM pitem, rindex_t range);
/* The item's range (all ones of range_size_bits when in no range). */
QELSDK_API rindex_t shash_get_item_range(STAT_HASHTABLE *shash, PSTAT_HASHITEM pitem);
/* Range r > delta: moves to r - delta and returns it; else returns r. */
QELSDK_API rindex_t shash_downgrade(STAT_HASHTABLE *shash, PSTAT_HASHITEM pitem, int delta);
/* Slots handed out (freeIdx). */
QELSDK_API unsigned shash_count(STAT_HASHTABLE *shash);
/* Empties the table without releasing keys: each old key is released when
 * its slot is handed out again, or at shash_destroy. */
QELSDK_API void shash_reinit(STAT_HASHTABLE *shash);
/* Releases every key still held and frees all memory; returns 0. */
QELSDK_API int shash_destroy(STAT_HASHTABLE *shash);

/* Range cursors. Each fills the caller's cursor and returns it, or null. */
/* Range r (null when r > last_range or the range is empty). */
QELSDK_API STAT_RANGEITEM *range_find(STAT_HASHTABLE *shash, rindex_t r, STAT_RANGEITEM *cursor);
/* Range r, also when empty (null only when r > last_range). */
QELSDK_API STAT_RANGEITEM *range_get(STAT_HASHTABLE *shash, rindex_t r, STAT_RANGEITEM *cursor);
/* Lowest / highest non-empty range. */
QELSDK_API STAT_RANGEITEM *range_first(STAT_HASHTABLE *shash, STAT_RANGEITEM *cursor);
QELSDK_API STAT_RANGEITEM *range_last(STAT_HASHTABLE *shash, STAT_RANGEITEM *cursor);
/* Next non-empty range above / below the cursor's (the cursor is updated). */
QELSDK_API STAT_RANGEITEM *range_next(STAT_RANGEITEM *cursor);
QELSDK_API STAT_RANGEITEM *range_prev(STAT_RANGEITEM *cursor);
/* Items of the cursor's range in order: head (oldest) first; next stops when
 * it comes back to the head; last is the tail. Null when none. */
QELSDK_API PSTAT_HASHITEM range_item_first(STAT_RANGEITEM *cursor);
QELSDK_API PSTAT_HASHITEM range_item_next(STAT_RANGEITEM *cursor);
QELSDK_API PSTAT_HASHITEM range_item_last(STAT_RANGEITEM *cursor);

/* Range edits; each returns 0 (range_init: 0 or 1). */
QELSDK_API int range_add_item(STAT_RANGEITEM *cursor, PSTAT_HASHITEM pitem);
QELSDK_API int range_delete_item(STAT_RANGEITEM *cursor, PSTAT_HASHITEM pitem);
QELSDK_API int range_rerange_item(PSTAT_HASHITEM pitem, STAT_RANGEITEM *from, STAT_RANGEITEM *to);
/* Moves the item to the tail of `range`; a sole item stays; a range above
 * last_range keeps the item in its range, moved to its tail. */
QELSDK_API int range_update_item(STAT_HASHTABLE *shash, PSTAT_HASHITEM pitem, rindex_t range);
/* Splices src after dst's tail (with `move`, src's items take dst's range
 * index first); src becomes empty. */
QELSDK_API int range_merge(STAT_RANGEITEM *src, STAT_RANGEITEM *dst, int move);
/* Marks the cursor's range empty, leaving item links as they are. */
QELSDK_API int range_del(STAT_HASHTABLE *shash, STAT_RANGEITEM *cursor);
/* Stores the cursor's head as its range's head. */
QELSDK_API int range_save(STAT_RANGEITEM *cursor);
/* Every range empty, every item in no range. */
QELSDK_API void range_clear(STAT_HASHTABLE *shash);
/* Every item's range index becomes 0; lists untouched. */
QELSDK_API void range_zero_all_ranges(STAT_HASHTABLE *shash);
/* Allocates the range vectors for `nranges` heads (last_range = nranges - 2)
 * and empties them; 1 on allocation failure (nothing left allocated). */
QELSDK_API int range_init(STAT_HASHTABLE *shash, unsigned nranges);
QELSDK_API void range_destroy(STAT_HASHTABLE *shash);

/* Internal: sets range_size_bits for `last_range` and returns the number of
 * range heads (0 for an unsupported value). */
int shash_calc_ranges(STAT_HASHTABLE *shash, rindex_t last_range);
/* Internal: the slot of an index, null for the all-ones value. */
PSTAT_HASHITEM pItem(STAT_HASHTABLE *shash, dindex_t index);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_STAT_HASHTABLE_H */
