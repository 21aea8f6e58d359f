// Statistics tables: creation, locking with delayed freeing, destruction,
// table choice for a key, feature maps and the unranged settings.
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "qelsdk_handle.h"
#include "qelsdk_errors.h"
#include "qelsdk_internal.h"
#include "qelsdk_stat.h"
#include "qelsdk_stat_internal.h"

namespace {

qel_table_list *ListOf(qel_sdk *h, unsigned table_type) {
  return table_type == QELSDK_TABLE_LOCAL ? &h->local_table : &h->tables;
}

// Frees the blocks of a detached delayed-free list.
void FreeList(list_to_free *p) {
  while (p != nullptr) {
    list_to_free *next = p->next;
    std::free(p);
    p = next;
  }
}

// Number of global tables and the capacity of each for `concurrency` scanners
// and `krecords` K-records. The count aims at a = round((c-1) / (0.0932 c))
// tables per scanner, so that concurrent merges rarely meet on one lock, but
// never more than half the K-records.
void GlobalSizing(unsigned concurrency, unsigned krecords, unsigned *count, unsigned *capacity) {
  unsigned long long a = 0;
  if (concurrency > 0) {
    const long double c = static_cast<long double>(concurrency);
    a = static_cast<unsigned long long>(std::trunc((c - 1.0L) / (c * 0.0932L) + 0.5L));
  }
  const unsigned long long t = a * concurrency;
  unsigned long long n = krecords / 2;
  if (t <= n) n = a > 0 ? t : 1;
  if (n < 1) n = 1;
  unsigned long long cap = (static_cast<unsigned long long>(krecords) * 1024 + n - 1) / n;
  cap = (cap + 63) / 64 * 64;
  *count = static_cast<unsigned>(n);
  *capacity = static_cast<unsigned>(cap);
}

// A table's mutex is held for the merge of one message's records into it,
// a short critical section that many scanners enter at the end of their
// messages. An adaptive mutex spins briefly before it sleeps, so a waiter
// takes the lock as soon as it is free instead of paying for a futex sleep
// and wake-up each time. 0 or 1.
int InitTableMutex(QELSDK_MUTEX *mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return QELSDK_FAIL;
  int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? QELSDK_OK : QELSDK_FAIL;
}

int LockList(qel_sdk *h, qel_table_list *list, qel_table **table, unsigned n, bool try_only) {
  if (h == nullptr || list->count <= 0 || list->tables == nullptr) return QELSDK_FAIL;
  qel_table *t = &list->tables[n];
  const int rc = try_only ? qelsdk_mutex_trylock(&t->mutex) : qelsdk_mutex_lock(&t->mutex);
  if (rc == QELSDK_PASS) return QELSDK_PASS;
  if (rc != 0) return QELSDK_FAIL;
  if (table != nullptr) *table = t;
  return QELSDK_OK;
}

int UnlockList(qel_sdk *h, qel_table_list *list, unsigned n) {
  if (h == nullptr || list->count <= 0 || list->tables == nullptr) return QELSDK_FAIL;
  qel_table *t = &list->tables[n];
  list_to_free *detached = t->head_to_free;
  t->head_to_free = nullptr;
  const int rc = qelsdk_mutex_unlock(&t->mutex);
  FreeList(detached);
  return rc == 0 ? QELSDK_OK : QELSDK_FAIL;
}

}  // namespace

extern "C" {

int equalkeys(void *, const void *k1, uint16_t l1, const void *k2, uint16_t l2) {
  if (l1 != l2) return 1;
  return std::memcmp(k1, k2, l1) == 0 ? 0 : 1;
}

void freekey_delay(void *owner, void *key, PSTAT_HASHITEM item) {
  if (key == nullptr) return;
  const size_t keylen =
      item != nullptr ? item->nLen : std::strlen(static_cast<const char *>(key));
  qelsdk_stat_record_free_blobs(key, keylen);
  if (item != nullptr) item->pKey = nullptr;
  auto **head = static_cast<list_to_free **>(owner);
  auto *block = static_cast<list_to_free *>(qelsdk_stat_record_block(key));
  if (head == nullptr) {
    std::free(block);
    return;
  }
  block->next = *head;
  *head = block;
}

int qelsdk_table_direct_init(qel_sdk *h, unsigned table_type) {
  if (h == nullptr) return QELSDK_INVPARAM;
  const bool local = table_type == QELSDK_TABLE_LOCAL;
  unsigned count = 1;
  unsigned capacity = 0;
  if (local) {
    capacity = static_cast<unsigned>(
        (static_cast<unsigned long long>(h->local_krecords) * 1024 + 63) / 64 * 64);
  } else {
    GlobalSizing(h->concurrency, h->krecords, &count, &capacity);
  }
  qel_table_list *list = ListOf(h, table_type);
  // Tables are built once; a second set-up would lose the first.
  if (list->tables != nullptr) return QELSDK_WRONGSEQ;
  // A size of 0 makes tables that cannot hold a record: keep none instead.
  if (capacity == 0) return QELSDK_OK;
  // The array keeps the tables' cache-line alignment (freed with free()).
  void *block = nullptr;
  if (posix_memalign(&block, alignof(qel_table), static_cast<size_t>(count) * sizeof(qel_table)) !=
      0)
    return QELSDK_NMEM;
  std::memset(block, 0, static_cast<size_t>(count) * sizeof(qel_table));
  auto *tables = static_cast<qel_table *>(block);
  list->tables = tables;
  list->count = 0;
  const time_t now = std::time(nullptr);
  for (unsigned i = 0; i < count; ++i) {
    qel_table *t = &tables[i];
    if (shash_init(&t->stat_hash, capacity, 0, equalkeys, freekey_delay, h->global_last_range) != 0)
      return QELSDK_NMEM;
    h->global_last_range = t->stat_hash.range.last_range;
    t->stat_hash.owner = &t->head_to_free;
    if (InitTableMutex(&t->mutex) != 0) {
      shash_destroy(&t->stat_hash);
      return QELSDK_FAIL;
    }
    t->stats_start_time = now;
    t->seen_stats_start_time = now;
    list->count = static_cast<int>(i + 1);
  }
  return QELSDK_OK;
}

int qelsdk_table_init(qel_sdk *h) {
  if (h == nullptr) return QELSDK_INVPARAM;
  int rc = qelsdk_table_direct_init(h, QELSDK_TABLE_GLOBAL);
  if (rc != QELSDK_OK) return rc;
  if (h->select_local) rc = qelsdk_table_direct_init(h, QELSDK_TABLE_LOCAL);
  return rc;
}

void qelsdk_table_direct_destroy(qel_sdk *h, unsigned table_type) {
  if (h == nullptr) return;
  qel_table_list *list = ListOf(h, table_type);
  if (list->tables == nullptr) {
    list->count = 0;
    return;
  }
  for (int i = 0; i < list->count; ++i) {
    qel_table *t = &list->tables[i];
    qelsdk_mutex_destroy(&t->mutex);
    shash_destroy(&t->stat_hash);
    FreeList(t->head_to_free);
    t->head_to_free = nullptr;
  }
  std::free(list->tables);
  list->tables = nullptr;
  list->count = 0;
}

void qelsdk_table_destroy(qel_sdk *h) {
  if (h == nullptr) return;
  qelsdk_table_direct_destroy(h, QELSDK_TABLE_GLOBAL);
  // The local list is only ever filled with select_local set; destroying it
  // unconditionally frees a table left behind by a later change of the flag.
  qelsdk_table_direct_destroy(h, QELSDK_TABLE_LOCAL);
}

int qelsdk_lock_table(qel_sdk *h, qel_table **table, unsigned n) {
  return h == nullptr ? QELSDK_FAIL : LockList(h, &h->tables, table, n, false);
}

int qelsdk_trylock_table(qel_sdk *h, qel_table **table, unsigned n) {
  return h == nullptr ? QELSDK_FAIL : LockList(h, &h->tables, table, n, true);
}

int qelsdk_unlock_table(qel_sdk *h, unsigned n) {
  return h == nullptr ? QELSDK_FAIL : UnlockList(h, &h->tables, n);
}

int qelsdk_lock_local_table(qel_sdk *h, qel_table **table) {
  return h == nullptr ? QELSDK_FAIL : LockList(h, &h->local_table, table, 0, false);
}

int qelsdk_trylock_local_table(qel_sdk *h, qel_table **table) {
  return h == nullptr ? QELSDK_FAIL : LockList(h, &h->local_table, table, 0, true);
}

int qelsdk_unlock_local_table(qel_sdk *h) {
  return h == nullptr ? QELSDK_FAIL : UnlockList(h, &h->local_table, 0);
}

int qelsdk_select_local_stats(qel_sdk *h, QELSDK_FEATURE_TYPE feature) {
  // Sender and recipient addresses.
  if (feature == QELSDK_FEATURE_OF(THEFROMEMAIL) || feature == QELSDK_FEATURE_OF(THEHEADERTOEMAIL) ||
      feature == QELSDK_FEATURE_OF(THERCPTTOEMAIL) || feature == QELSDK_FEATURE_OF(THESMTPFROMEMAIL))
    return QELSDK_PASS;
  if (h != nullptr && h->maps.select_local_map != nullptr &&
      qelsdk_feature_map_test(h->maps.select_local_map, feature))
    return QELSDK_PASS;
  return QELSDK_OK;
}

int qelsdk_stat_table_of_key(qel_sdk *h, unsigned feature, const unsigned char *key,
                             size_t keylen, unsigned *index, int *is_local) {
  if (h->select_local && h->local_table.count > 0 &&
      qelsdk_select_local_stats(h, static_cast<QELSDK_FEATURE_TYPE>(feature)) == QELSDK_PASS) {
    *index = 0;
    *is_local = 1;
    return QELSDK_OK;
  }
  *is_local = 0;
  if (h->tables.count <= 0) return QELSDK_FAIL;
  *index = qelsdk_stat_table_hash(key, keylen) % static_cast<unsigned>(h->tables.count);
  return QELSDK_OK;
}

void qelsdk_feature_map_set(feature_map *map, unsigned feature) {
  if (map == nullptr || feature < 1 || feature > QELSDK_FEATURE_MAX) return;
  map->bits[(feature - 1) / 8] |= static_cast<unsigned char>(1u << ((feature - 1) % 8));
}

int qelsdk_feature_map_test(const feature_map *map, unsigned feature) {
  if (map == nullptr || feature < 1 || feature > QELSDK_FEATURE_MAX) return 0;
  return (map->bits[(feature - 1) / 8] >> ((feature - 1) % 8)) & 1u;
}

void qelsdk_feature_map_clear(feature_map *map, unsigned feature) {
  if (map == nullptr || feature < 1 || feature > QELSDK_FEATURE_MAX) return;
  map->bits[(feature - 1) / 8] &= static_cast<unsigned char>(~(1u << ((feature - 1) % 8)));
}

int qelsdk_set_unranged(qel_sdk *h, unsigned int krecords) {
  if (h == nullptr || krecords > h->krecords) return QELSDK_INVPARAM;
  h->unranged = krecords * 1024u;
  return QELSDK_OK;
}

unsigned int qelsdk_get_unranged(qel_sdk *h) { return h == nullptr ? 0 : h->unranged / 1024u; }

int qelsdk_set_local_unranged(qel_sdk *h, unsigned int krecords) {
  if (h == nullptr || krecords > h->local_krecords) return QELSDK_INVPARAM;
  h->local_unranged = krecords * 1024u;
  return QELSDK_OK;
}

unsigned int qelsdk_get_local_unranged(qel_sdk *h) {
  return h == nullptr ? 0 : h->local_unranged / 1024u;
}

}  // extern "C"
