/*
 * Statistics tables inside the library: the table record, the record block
 * layout, table creation, locking, delayed freeing and destruction, and the
 * weight formula.
 *
 * Record block (one heap block per key), offsets from the block start:
 *   0                     stat_value (68 bytes)
 *   68                    key: feature byte, then the token bytes (keylen
 *                         bytes in all; the table item stores a pointer here
 *                         and keylen)
 *   68 + keylen           one zero byte
 *   68 + keylen + 1       extended value (QELSDK_STAT_EXT_SIZE(feature)
 *                         bytes, none for most features)
 *   ... + ext size        user data (the handle's userdata_length bytes)
 * These offsets are fixed: a caller of qelsdk_stat_incr that hands over a
 * block of its own (allocatedKey) and a host holding a record pointer rely
 * on them. The extended value therefore has no particular alignment; read
 * and write it only through a copy (StatExtCopy below, or
 * qelsdk_stat_ext_load / qelsdk_stat_ext_store), never through a
 * stat_anyext pointer into the block. The layout is in memory only:
 * statistics files have their own fixed-width format.
 *
 * Locking: every table has its own mutex; code holds at most one table mutex
 * at a time. Records that leave a table while it is locked (eviction,
 * destruction) go onto its head_to_free list and are freed by the unlock
 * call outside the lock. Always unlock through qelsdk_unlock_table /
 * qelsdk_unlock_local_table.
 */
#ifndef QELSDK_STAT_INTERNAL_H
#define QELSDK_STAT_INTERNAL_H

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>
#include <time.h>

#include "qelsdk_base.h"
#include "qelsdk_internal.h"
#include "qelsdk_stat.h"
#include "stat_hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A record block released while its table was locked; the block's first word
 * links to the next one. */
typedef struct list_to_free {
  struct list_to_free *next;
} list_to_free;

/* Bytes of a cache line: each table starts on its own lines, so that
 * scanners merging into neighbouring tables at once do not share a line. */
#define QELSDK_CACHE_LINE 64

typedef struct qel_table {
  STAT_HASHTABLE stat_hash; /* GUARDED_BY(mutex); owner = &head_to_free */
  list_to_free *head_to_free; /* GUARDED_BY(mutex) */
  /* Records that carry counts since the table was last purged; compared with
   * the capacity to detect a full table. GUARDED_BY(mutex). */
  int real_stats_count;
  QELSDK_MUTEX mutex;
  stat_value_cnt cnt;   /* table-level message counters; GUARDED_BY(mutex) */
  stat_value_seen seen; /* table-level message traffic; GUARDED_BY(mutex) */
  time_t stats_start_time;      /* set at creation; the save code resets them */
  time_t seen_stats_start_time;
} __attribute__((aligned(QELSDK_CACHE_LINE))) qel_table;

/* qel_table_list (count and array of tables) is declared with the handle in
 * qelsdk_internal.h. */

/* Table types of qelsdk_table_direct_init / qelsdk_table_direct_destroy. */
#define QELSDK_TABLE_GLOBAL 0u
#define QELSDK_TABLE_LOCAL 1u

/* Feature numbers (token type - 4096) with an extended value. */
#define QELSDK_FEATURE_DOMAIN QELSDK_FEATURE_OF(THEDOMAIN)
#define QELSDK_FEATURE_IP QELSDK_FEATURE_OF(THEIP)
#define QELSDK_FEATURE_RULE QELSDK_FEATURE_OF(THERULE)
#define QELSDK_FEATURE_RAW QELSDK_FEATURE_OF(THERAW)
#define QELSDK_FEATURE_IP6 QELSDK_FEATURE_OF(THEIP6)
#define QELSDK_FEATURE_ERROR QELSDK_FEATURE_OF(THEERROR)

/* Size of the common value at the start of a record block. */
#define QELSDK_STAT_VALUE_SIZE 68u
/* Longest token of a key built by the library (the key buffer holds the
 * feature byte, the token and a NUL). */
#define QELSDK_STAT_MAX_TOKEN 1023

/* Size of the extended value kept for `feature` (0 for most features). */
static inline size_t QELSDK_STAT_EXT_SIZE(unsigned feature) {
  switch (feature) {
    case QELSDK_FEATURE_DOMAIN: return sizeof(stat_ipdomext);
    case QELSDK_FEATURE_IP:
    case QELSDK_FEATURE_IP6: return sizeof(stat_ipext);
    case QELSDK_FEATURE_RULE: return sizeof(stat_rule);
    case QELSDK_FEATURE_RAW: return sizeof(stat_raw);
    default: return 0;
  }
}
#define STAT_KEY_ALLOC_SIZE(feature) QELSDK_STAT_EXT_SIZE(feature)

/* Offset of the extended value from the block start, for a key of `keylen`
 * bytes (feature byte included): right behind the key's NUL. */
static inline size_t QELSDK_STAT_EXT_OFFSET(size_t keylen) {
  return QELSDK_STAT_VALUE_SIZE + keylen + 1u;
}

/* Size of a record block. REQUIRES: keylen <= 65535. */
static inline size_t qelsdk_stat_record_size(unsigned feature, size_t keylen,
                                             size_t userdata_length) {
  return QELSDK_STAT_EXT_OFFSET(keylen) + QELSDK_STAT_EXT_SIZE(feature) + userdata_length;
}

/* The pieces of a record, from the key pointer kept in the table item. */
static inline stat_value *qelsdk_stat_record_value(const void *key) {
  return (stat_value *)((unsigned char *)key - QELSDK_STAT_VALUE_SIZE);
}
static inline void *qelsdk_stat_record_block(const void *key) {
  return (unsigned char *)key - QELSDK_STAT_VALUE_SIZE;
}
/* The bytes of the extended value (unaligned), or null when the feature has
 * none. */
static inline unsigned char *qelsdk_stat_record_ext_bytes(const void *key, size_t keylen) {
  const unsigned feature = *(const unsigned char *)key;
  if (QELSDK_STAT_EXT_SIZE(feature) == 0) return NULL;
  return (unsigned char *)qelsdk_stat_record_block(key) + QELSDK_STAT_EXT_OFFSET(keylen);
}
/* Copies the extended value of a record into `out` (zero-filled first).
 * Returns 1, or 0 when the feature has none (`out` then only zeroed). */
static inline int qelsdk_stat_ext_load(const void *key, size_t keylen, stat_anyext *out) {
  const unsigned char *p = qelsdk_stat_record_ext_bytes(key, keylen);
  memset(out, 0, sizeof *out);
  if (p == NULL) return 0;
  memcpy(out, p, QELSDK_STAT_EXT_SIZE(*(const unsigned char *)key));
  return 1;
}
/* Writes `in` back as the extended value of a record (nothing for a feature
 * without one). */
static inline void qelsdk_stat_ext_store(const void *key, size_t keylen, const stat_anyext *in) {
  unsigned char *p = qelsdk_stat_record_ext_bytes(key, keylen);
  if (p != NULL) memcpy(p, in, QELSDK_STAT_EXT_SIZE(*(const unsigned char *)key));
}
/* Frees the rule or raw payload a record owns and clears its pointer and
 * length in the record (nothing for other features). */
static inline void qelsdk_stat_record_free_blobs(void *key, size_t keylen) {
  const unsigned feature = *(const unsigned char *)key;
  if (feature != QELSDK_FEATURE_RULE && feature != QELSDK_FEATURE_RAW) return;
  stat_anyext ext;
  qelsdk_stat_ext_load(key, keylen, &ext);
  if (feature == QELSDK_FEATURE_RULE) {
    if (ext.extRule.len_binary == 0) return;
    free(ext.extRule.binary);
    ext.extRule.binary = NULL;
    ext.extRule.len_binary = 0;
  } else {
    if (ext.extRaw.rawdata_len == 0) return;
    free(ext.extRaw.rawdata);
    ext.extRaw.rawdata = NULL;
    ext.extRaw.rawdata_len = 0;
  }
  qelsdk_stat_ext_store(key, keylen, &ext);
}
/* The user data (valid only when the handle's userdata_length is not 0). */
static inline void *qelsdk_stat_record_userdata(const void *key, size_t keylen) {
  const unsigned feature = *(const unsigned char *)key;
  return (unsigned char *)qelsdk_stat_record_block(key) + QELSDK_STAT_EXT_OFFSET(keylen) +
         QELSDK_STAT_EXT_SIZE(feature);
}

/* The table hash of a key (feature byte first, `keylen` bytes): selects the
 * global table (hash % count). */
static inline uint32_t qelsdk_stat_table_hash(const unsigned char *key, size_t keylen) {
  uint32_t h = (uint32_t)key[0] + (uint32_t)(uint16_t)keylen;
  for (size_t i = 0; i < keylen; ++i) h ^= (h << 5) + (h >> 5) + key[i];
  return h;
}

/*
 * Table set-up, called by qelsdk_prepare when krecords is not 0, or when
 * select_local and local_krecords are both set: creates the global tables
 * and, with select_local, the local table. Returns 0 or the first failure:
 * 1 (a mutex), 2 (memory), 10 when the tables of a kind already exist.
 * Tables created before a failure stay for qelsdk_table_destroy. A size of
 * 0 creates no table of that kind.
 */
int qelsdk_table_init(struct qel_sdk *qelsdk);
/* One kind: QELSDK_TABLE_LOCAL, anything else global. 0, 1, 2 or 10. */
int qelsdk_table_direct_init(struct qel_sdk *qelsdk, unsigned table_type);
/* Frees every table (called by qelsdk_close); records still held are freed. */
void qelsdk_table_destroy(struct qel_sdk *qelsdk);
void qelsdk_table_direct_destroy(struct qel_sdk *qelsdk, unsigned table_type);

/*
 * Locks global table N and stores it in *table. Returns 0, or 1 when there
 * are no global tables (table untouched) or locking fails.
 * REQUIRES: N < the global table count; no other table lock held.
 */
int qelsdk_lock_table(struct qel_sdk *qelsdk, qel_table **table, unsigned N);
/* As qelsdk_lock_table without waiting: 0 acquired, 15 busy, 1 failure. */
int qelsdk_trylock_table(struct qel_sdk *qelsdk, qel_table **table, unsigned N);
/* Unlocks table N, then frees the records released while it was locked.
 * 0, or 1 when unlocking failed. */
int qelsdk_unlock_table(struct qel_sdk *qelsdk, unsigned N);
/* The same for the local table. */
int qelsdk_lock_local_table(struct qel_sdk *qelsdk, qel_table **table);
int qelsdk_trylock_local_table(struct qel_sdk *qelsdk, qel_table **table);
int qelsdk_unlock_local_table(struct qel_sdk *qelsdk);

/* Key comparison of the statistics tables: 0 when equal, else 1. */
int equalkeys(void *owner, const void *k1, uint16_t l1, const void *k2, uint16_t l2);
/* Release callback of the statistics tables: frees a THERULE or THERAW blob,
 * clears the item's key and queues the block on the owner's list
 * (owner = &table->head_to_free). */
void freekey_delay(void *owner, void *key, PSTAT_HASHITEM item);

/* The table that holds (feature, key): the local table when the handle keeps
 * one and the feature is local, else global table hash % count. Stores the
 * global index in *index (0 for the local table) and *is_local. Returns 0, or
 * 1 when no table of that kind exists. */
int qelsdk_stat_table_of_key(struct qel_sdk *qelsdk, unsigned feature,
                             const unsigned char *key, size_t keylen, unsigned *index,
                             int *is_local);

/*
 * The weight formula (see qelsdk_stat_weights.cpp): a rank between 0 and the
 * table's highest range for a record with `value` and its extended value
 * (may be null).
 */
int calc_weight(STAT_HASHTABLE *shash, QELSDK_FEATURE_TYPE feature, const char *token,
                int tok_len, stat_value *value, stat_anyext *ext_value);

/* Traffic index smoothing: a new index from the old one and the current
 * count. */
uint32_t qelsdk_stat_blend(uint32_t old_index, uint32_t current);

/*
 * The calculate pass over one locked table: smooths the traffic indices,
 * recomputes every weight (moving records down only) and, with
 * `reset_counters` (no file is written), clears the period's counters.
 * Returns the number of records that carry counts.
 * REQUIRES: the table's lock held.
 */
int recalc_traffic_index_of_table(qel_table *table, int short_term_only, int reset_counters);

/*
 * Writes a full table into a new statistics file before the increment that
 * overflows it (save on overflow). Implemented by the statistics-file code;
 * `local` selects the "lstat" name, else "mstat". Returns 0 when records were
 * written, 14 when nothing was written (file removed), else the failure (file
 * removed).
 * REQUIRES: the table's lock held.
 */
int qelsdk_stat_save_table_on_overflow(struct qel_sdk *qelsdk, qel_table *table, int local);

/* Sets, tests and clears feature f (1..205) in a map; out-of-range features
 * are ignored (the test answers 0). */
void qelsdk_feature_map_set(feature_map *map, unsigned feature);
int qelsdk_feature_map_test(const feature_map *map, unsigned feature);
void qelsdk_feature_map_clear(feature_map *map, unsigned feature);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Holds the lock of one statistics table: a global table by index, or the
 * local table. Lock() takes it; Unlock() releases it, which also frees the
 * records released meanwhile, and reports a failure; the destructor
 * unlocks a table still held, so that no way out of a scope leaves it
 * locked. One thread; at most one table lock held at a time. */
class StatTableLock {
 public:
  StatTableLock(struct qel_sdk *h, bool local, unsigned index)
      : h_(h), local_(local), index_(index) {}
  ~StatTableLock() { Unlock(); }
  StatTableLock(const StatTableLock &) = delete;
  StatTableLock &operator=(const StatTableLock &) = delete;

  /* Takes the lock, waiting for it unless `trylock` is set. Returns 0 (held:
   * table() is the table), 15 (QELSDK_PASS) busy with `trylock`, or 1 when
   * there is no such table or locking failed. */
  int Lock(bool trylock = false) {
    if (table_ != NULL) return QELSDK_OK;
    qel_table *t = NULL;
    int rc;
    if (local_)
      rc = trylock ? qelsdk_trylock_local_table(h_, &t) : qelsdk_lock_local_table(h_, &t);
    else
      rc = trylock ? qelsdk_trylock_table(h_, &t, index_) : qelsdk_lock_table(h_, &t, index_);
    if (rc == QELSDK_OK) table_ = t;
    return rc;
  }
  /* The held table, or null. */
  qel_table *table() const { return table_; }
  /* Releases a held table: 0, or 1 when unlocking failed (0 when none was
   * held). */
  int Unlock() {
    if (table_ == NULL) return QELSDK_OK;
    table_ = NULL;
    return local_ ? qelsdk_unlock_local_table(h_) : qelsdk_unlock_table(h_, index_);
  }

 private:
  struct qel_sdk *h_;
  bool local_;
  unsigned index_;
  qel_table *table_ = NULL;
};
#endif

#ifdef __cplusplus
/* An aligned working copy of a record's extended value. get() is null when
 * the feature has none; store() writes the copy back into the record. */
class StatExtCopy {
 public:
  StatExtCopy(const void *key, size_t keylen)
      : key_(key), keylen_(keylen), has_(qelsdk_stat_ext_load(key, keylen, &value_) != 0) {}
  StatExtCopy(const StatExtCopy &) = delete;
  StatExtCopy &operator=(const StatExtCopy &) = delete;
  stat_anyext *get() { return has_ ? &value_ : nullptr; }
  void store() const {
    if (has_) qelsdk_stat_ext_store(key_, keylen_, &value_);
  }

 private:
  stat_anyext value_;  // declared first: it exists before has_ is computed
  const void *key_;
  size_t keylen_;
  bool has_;
};
#endif

#endif /* QELSDK_STAT_INTERNAL_H */
