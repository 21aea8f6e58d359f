// The query table: shared question nodes in a fixed-capacity ranked hash
// table, the free-slot semaphore that makes subscribers wait for room, and
// the pool of answer slots.
//
// Node states map to table ranges so that nodes nobody holds sit in range 0,
// where an insertion into a full table finds them to evict; a node keeps its
// memory there and is taken over by the next subscription of its key.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "dudi_internal.h"

namespace {

// Range of each state 1..10 (index 0 unused).
constexpr int kStateRange[11] = {-1, 0, 5, 1, 2, 3, 3, 3, 4, 5, 6};
constexpr int kRangeSync = 5;

// Bytes of the answer bitmap: 2 * max_zones bits.
size_t BitmapBytes(const dudi_t* ctx) { return (2u * static_cast<size_t>(ctx->max_zones) + 7u) / 8u; }

// Distance from a node's start to its key: the fields, the bitmap, then the
// next 4-byte boundary. The same for every node of a context.
size_t KeyOffset(const dudi_t* ctx) {
  const size_t end = offsetof(dudi_query_node_t, first_answers) + BitmapBytes(ctx);
  return (end + 3u) & ~static_cast<size_t>(3u);
}

// A slot as it comes from the pool: no question, no node, a failed answer
// that keeps its record allocation.
void ResetSlot(dudi_cb_arg* a) {
  DUDI_RR rr = a->answer.rr;
  a->node = nullptr;
  a->qh = nullptr;
  a->start_time.tv_sec = 0;
  a->start_time.tv_usec = 0;
  std::memset(&a->answer, 0, sizeof a->answer);
  a->answer.err_code = ERBLE_FAIL;
  a->answer.cache_code = ERBLCC_NEXISTS;
  a->answer.rr = rr;
  a->n_zone = 0;
}

bool PostSlot(DUDI ctx) {
  ++ctx->table_nfree;
  if (qelsdk_sem_post(&ctx->sem_free_node) != 0) {
    DUDI_ERROR(ERBLE_THR, "Unable to release semaphore");
    return false;
  }
  return true;
}

// Wakes the server thread: one byte through the event pipe, unless a byte
// is already on its way. The server clears wake_pending after it drained
// the pipe and before it looks for new nodes under the table lock, so a node
// added before a subscription finds the mark set is always seen.
bool WakeServer(DUDI ctx) {
  if (__atomic_exchange_n(&ctx->wake_pending, 1, __ATOMIC_SEQ_CST) != 0) return true;
  const char b = 1;
  for (;;) {
    const ssize_t n = write(ctx->qa_pipe[1], &b, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    __atomic_store_n(&ctx->wake_pending, 0, __ATOMIC_SEQ_CST);
    return false;
  }
}

void StatLine(DUDI ctx) {
  const uint64_t d = ctx->table_motion - ctx->table_pmotion;
  if ((d >= ctx->table_pmotion / 10 && d > 10) || d > 500) {
    ctx->table_pmotion = ctx->table_motion;
    qelsdk_syslog(QELSDK_LOG_INFO,
                  "DUDI info: table stat: motion %llu, overflow %llu, reused %llu, dropped %llu",
                  static_cast<unsigned long long>(ctx->table_motion),
                  static_cast<unsigned long long>(ctx->table_overflow),
                  static_cast<unsigned long long>(ctx->table_reused),
                  static_cast<unsigned long long>(ctx->table_dropped));
  }
}

// The bucket of a key. Keys compare their names without ASCII case, so the
// bucket comes from the key with the name's letters folded to lower case:
// names that compare equal always meet in one bucket.
unsigned Bucket(const STAT_HASHTABLE* table, const unsigned char* key, uint16_t keylen) {
  unsigned char folded[DUDI_KEY_MAX];
  std::memcpy(folded, key, keylen);
  const unsigned dnlen = dudi_check_dn(folded + DUDI_KEY_HEAD, static_cast<unsigned>(keylen - DUDI_KEY_HEAD));
  for (unsigned i = DUDI_KEY_HEAD; i < DUDI_KEY_HEAD + dnlen; ++i)
    if (folded[i] >= 'A' && folded[i] <= 'Z') folded[i] = static_cast<unsigned char>(folded[i] - 'A' + 'a');
  return shash_hsum(folded, keylen) % table->nHashSize;
}

PSTAT_HASHITEM Search(DUDI ctx, const unsigned char* key, uint16_t keylen, uint32_t flags) {
  ctx->probe_flags = flags;
  return shash_search_index(&ctx->query_table, key, keylen, Bucket(&ctx->query_table, key, keylen));
}

// The table lock is taken by every client several times per look-up and
// held for a short copy or state change: it spins briefly before sleeping
// (glibc's adaptive mutex), so that a contended lock is handed on without a
// sleep and a wake-up each time.
int InitTableMutex(QELSDK_MUTEX* mx) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return 1;
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  const int rc = pthread_mutex_init(mx, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc != 0 ? 1 : 0;
}

bool Live(const dudi_query_node_t* n) { return n->state >= ERBLQS_SYNCWAIT && n->state <= ERBLQS_SYNCSIG; }

}  // namespace

extern "C" {

unsigned char* dudi_node_key(DUDI ctx, DUDI_QUERY_NODE node) {
  return reinterpret_cast<unsigned char*>(node) + KeyOffset(ctx);
}

DUDI_QUERY_NODE dudi_key_node(DUDI ctx, const void* key) {
  return reinterpret_cast<DUDI_QUERY_NODE>(const_cast<unsigned char*>(static_cast<const unsigned char*>(key)) -
                                           KeyOffset(ctx));
}

uint16_t dudi_make_key(unsigned char* key, DUDI_TYPE type, const unsigned char* dn, const dudi_sa* serv,
                       uint32_t nserv) {
  if (key == nullptr || dn == nullptr || nserv > DUDI_MAX_SERV || (nserv > 0 && serv == nullptr)) return 0;
  const unsigned dnlen = dudi_check_dn(dn, DNS_MAXDN);
  if (dnlen == 0) return 0;
  std::memcpy(key, &type, DUDI_KEY_HEAD);
  std::memcpy(key + DUDI_KEY_HEAD, dn, dnlen);
  unsigned char* s = key + DUDI_KEY_HEAD + dnlen;
  for (uint32_t i = 0; i < nserv; ++i) {
    std::memcpy(s, serv[i].addr, 4);
    std::memcpy(s + 4, serv[i].port, 2);
    s[6] = s[7] = 0;
    s += sizeof(dudi_sa);
  }
  return static_cast<uint16_t>(s - key);
}

int dudi_state2range(int state) { return state >= 1 && state <= 10 ? kStateRange[state] : -1; }

DUDI_ERR dudi_table_init(DUDI ctx, uint32_t table_size) {
  if (ctx == nullptr || table_size == 0) return ERBLE_BADPAR;
  if (shash_init(&ctx->query_table, table_size, 0, dudi_table_keycmp, dudi_table_keyfree,
                 DUDI_TABLE_RANGES - 1) != 0) {
    DUDI_ERROR(ERBLE_FAIL, "Table initialization error");
    return ERBLE_FAIL;
  }
  ctx->query_table.owner = ctx;
  ctx->table_pmotion = ctx->table_motion = ctx->table_overflow = 0;
  ctx->table_reused = ctx->table_dropped = 0;
  ctx->table_size = ctx->table_nfree = table_size;
  __atomic_store_n(&ctx->event, 0u, __ATOMIC_RELAXED);
  if (qelsdk_sem_init(&ctx->sem_free_node, table_size, table_size) != 0) {
    shash_destroy(&ctx->query_table);
    DUDI_ERROR(ERBLE_THR, "Semaphore initialization error");
    return ERBLE_THR;
  }
  if (InitTableMutex(&ctx->mx_table) != 0) {
    qelsdk_sem_destroy(&ctx->sem_free_node);
    shash_destroy(&ctx->query_table);
    DUDI_ERROR(ERBLE_THR, "Mutex initialization error");
    return ERBLE_THR;
  }
  if (qelsdk_cond_init(&ctx->cond_table) != 0) {
    qelsdk_mutex_destroy(&ctx->mx_table);
    qelsdk_sem_destroy(&ctx->sem_free_node);
    shash_destroy(&ctx->query_table);
    DUDI_ERROR(ERBLE_THR, "Condition initialization error");
    return ERBLE_THR;
  }
  return ERBLE_OK;
}

DUDI_ERR dudi_table_destroy(DUDI ctx) {
  if (ctx == nullptr) return ERBLE_BADPAR;
  ctx->table_destroying = 1;
  const int destroyed = shash_destroy(&ctx->query_table);
  ctx->table_destroying = 0;
  if (destroyed != 0) {
    DUDI_ERROR(ERBLE_FAIL, "Table destroying error");
    return ERBLE_FAIL;
  }
  if (qelsdk_sem_destroy(&ctx->sem_free_node) != 0) {
    DUDI_ERROR(ERBLE_THR, "Semaphore destroying error");
    return ERBLE_THR;
  }
  if (qelsdk_mutex_destroy(&ctx->mx_table) != 0) {
    DUDI_ERROR(ERBLE_THR, "Mutex destroying error");
    return ERBLE_THR;
  }
  if (qelsdk_cond_destroy(&ctx->cond_table) != 0) {
    DUDI_ERROR(ERBLE_THR, "Condition destroying error");
    return ERBLE_THR;
  }
  return ERBLE_OK;
}

DUDI_ERR dudi_table_lock(DUDI ctx) {
  if (qelsdk_mutex_lock(&ctx->mx_table) != 0) {
    DUDI_ERROR(ERBLE_THR, "Unable lock mutex");
    return ERBLE_THR;
  }
  return ERBLE_OK;
}

DUDI_ERR dudi_table_unlock(DUDI ctx) {
  if (qelsdk_mutex_unlock(&ctx->mx_table) != 0) {
    DUDI_ERROR(ERBLE_THR, "Unable to unlock mutex");
    return ERBLE_THR;
  }
  return ERBLE_OK;
}

DUDI_ERR dudi_table_wait(DUDI ctx, const struct timeval* deadline) {
  const int rc = deadline != nullptr ? qelsdk_cond_wait_deadline(&ctx->cond_table, &ctx->mx_table, deadline)
                                     : qelsdk_cond_wait(&ctx->cond_table, &ctx->mx_table);
  if (rc == 0) return ERBLE_OK;
  if (rc == QELSDK_TIMEDOUT) return ERBLE_TIMEOUT;
  DUDI_ERROR(ERBLE_THR, "Condition waiting error");
  return ERBLE_THR;
}

void dudi_table_broadcast(DUDI ctx) {
  if (__atomic_exchange_n(&ctx->event, 0u, __ATOMIC_ACQ_REL) != 0) qelsdk_cond_broadcast(&ctx->cond_table);
}

DUDI_ERR dudi_table_subscribe_node(DUDI_QUERY_NODE node) {
  if (node == nullptr) return ERBLE_BADPAR;
  ++node->client_count;
  return ERBLE_OK;
}

DUDI_ERR dudi_table_unsubscribe_node(DUDI ctx, DUDI_QUERY_NODE node) {
  if (node == nullptr || node->client_count == 0) return ERBLE_BADPAR;
  --node->client_count;
  if (node->client_count == 0 && node->state != ERBLQS_READY) {
    const DUDI_ERR rc = dudi_table_change_state(ctx, node, ERBLQS_READY);
    if (rc != ERBLE_OK) {
      DUDI_ERROR(rc, "Unable to change node state, target_state %d", ERBLQS_READY);
      return rc;
    }
  }
  return ERBLE_OK;
}

DUDI_ERR dudi_table_change_state(DUDI ctx, DUDI_QUERY_NODE node, int state) {
  if (ctx == nullptr || node == nullptr || state < 1 || state > 10) return ERBLE_BADPAR;
  int target = kStateRange[state];
  if (state == ERBLQS_RESOLVED && node->client_count == 0) target = 0;
  const int current = shash_get_item_range(&ctx->query_table, node->hashitem);
  if (target != current) {
    if (current != kRangeSync && (target == 0 || target == 4 || target == 6)) {
      const DUDI_ERR rc = dudi_cancel_query(ctx, node);
      if (rc != ERBLE_OK) {
        DUDI_ERROR(rc, "Unable to cancel query");
        return rc;
      }
    }
    if (target == 0) {
      dudi_table_free_args(ctx, node);
      node->first_count = 0;
      std::memset(node->first_answers, 0, BitmapBytes(ctx));
      if (!PostSlot(ctx)) return ERBLE_THR;
    }
    if (shash_update(&ctx->query_table, node->hashitem, static_cast<rindex_t>(target)) != 0) {
      DUDI_ERROR(ERBLE_FAIL, "Node updating error");
      return ERBLE_FAIL;
    }
  }
  const bool changed = node->state != state;
  if (changed) __atomic_store_n(&ctx->event, 1u, __ATOMIC_RELAXED);
  node->state = static_cast<dudi_query_state>(state);
  if (changed) dudi_wake_node(ctx, node);
  if (state == ERBLQS_SYNCSIG) {
    qelsdk_cond_broadcast(&ctx->cond_table);
    __atomic_store_n(&ctx->event, 0u, __ATOMIC_RELAXED);
  }
  return ERBLE_OK;
}

void dudi_add_args(DUDI ctx, uint32_t count) {
  const uint32_t mz = static_cast<uint32_t>(ctx->max_zones);
  if (count == 0) return;
  const uint32_t n = (count + mz - 1) / mz * mz;
  auto* chunk = static_cast<dudi_arg_chunk*>(dns_calloc(1, sizeof(dudi_arg_chunk) + n * sizeof(dudi_cb_arg)));
  if (chunk == nullptr) return;
  chunk->next = ctx->arg_chunks;
  ctx->arg_chunks = chunk;
  auto* slots = reinterpret_cast<dudi_cb_arg*>(chunk + 1);
  for (uint32_t i = 0; i < n; ++i) {
    ResetSlot(&slots[i]);
    slots[i].next = i + 1 < n ? &slots[i + 1] : ctx->free_arg;
  }
  ctx->free_arg = slots;
  ctx->free_arg_count += static_cast<int32_t>(n);
}

void dudi_free_args(DUDI ctx) {
  if (ctx == nullptr) return;
  for (dudi_cb_arg* a = ctx->free_arg; a != nullptr; a = a->next) dudi_rr_free(&a->answer.rr);
  while (ctx->arg_chunks != nullptr) {
    dudi_arg_chunk* next = ctx->arg_chunks->next;
    dns_free(ctx->arg_chunks);
    ctx->arg_chunks = next;
  }
  ctx->free_arg = nullptr;
  ctx->free_arg_count = 0;
}

dudi_cb_arg* dudi_table_get_args(DUDI ctx, DUDI_QUERY_NODE node, uint32_t count) {
  if (ctx == nullptr || node == nullptr || count == 0) return nullptr;
  if (ctx->free_arg_count < static_cast<int32_t>(count))
    dudi_add_args(ctx, count - static_cast<uint32_t>(ctx->free_arg_count));
  if (ctx->free_arg_count < static_cast<int32_t>(count)) return nullptr;
  dudi_cb_arg* first = ctx->free_arg;
  dudi_cb_arg* last = first;
  for (uint32_t i = 0; i < count; ++i) {
    last = ctx->free_arg;
    last->node = node;
    ctx->free_arg = last->next;
  }
  last->next = nullptr;
  dudi_cb_arg** tail = &node->cb_args;
  uint32_t i = 0;
  while (*tail != nullptr) {
    tail = &(*tail)->next;
    ++i;
  }
  DUDI_CHECK(i == node->args_count);
  *tail = first;
  node->args_count = static_cast<uint16_t>(node->args_count + count);
  ctx->free_arg_count -= static_cast<int32_t>(count);
  return first;
}

void dudi_table_free_args(DUDI ctx, DUDI_QUERY_NODE node) {
  if (node->cb_args == nullptr) {
    DUDI_CHECK(node->args_count == 0);
    return;
  }
  dudi_cb_arg* last = nullptr;
  uint32_t i = 0;
  for (dudi_cb_arg* a = node->cb_args; a != nullptr; a = a->next, ++i) {
    DUDI_CHECK(node == a->node);
    dudi_cb_arg* next = a->next;
    ResetSlot(a);
    a->next = next;
    last = a;
  }
  DUDI_CHECK(i == node->args_count);
  last->next = ctx->free_arg;
  ctx->free_arg = node->cb_args;
  ctx->free_arg_count += static_cast<int32_t>(i);
  node->cb_args = nullptr;
  node->args_count = 0;
}

STAT_RANGEITEM* dudi_table_state_list(DUDI ctx, int state, STAT_RANGEITEM* cursor) {
  if (ctx == nullptr || cursor == nullptr || state < 1 || state > 10) return nullptr;
  return range_find(&ctx->query_table, static_cast<rindex_t>(kStateRange[state]), cursor);
}

DUDI_QUERY_NODE dudi_table_list_item(DUDI ctx, STAT_RANGEITEM* cursor) {
  PSTAT_HASHITEM it = range_item_first(cursor);
  return it != nullptr ? dudi_key_node(ctx, it->pKey) : nullptr;
}

int dudi_table_keycmp(void* owner, const void* key1, uint16_t len1, const void* key2, uint16_t len2) {
  auto* ctx = static_cast<DUDI>(owner);
  if (len1 != len2 || len1 < DUDI_KEY_HEAD + 1) return 1;
  const auto* k1 = static_cast<const unsigned char*>(key1);
  const auto* k2 = static_cast<const unsigned char*>(key2);
  if (std::memcmp(k1, k2, DUDI_KEY_HEAD) != 0) return 1;
  const unsigned n = dns_dnequal(k1 + DUDI_KEY_HEAD, k2 + DUDI_KEY_HEAD);
  if (n == 0) return 1;
  const unsigned rest = DUDI_KEY_HEAD + n;
  if (rest > len1 || std::memcmp(k1 + rest, k2 + rest, len1 - rest) != 0) return 1;
  // The stored key is always the first; its node carries the flags. The
  // searching subscription's flags are in probe_flags (table lock held).
  const DUDI_QUERY_NODE node = dudi_key_node(ctx, key1);
  return ((node->flags ^ ctx->probe_flags) & ERBLQF_CMPMASK) != 0 ? 1 : 0;
}

void dudi_table_keyfree(void* owner, void* key, PSTAT_HASHITEM item) {
  auto* ctx = static_cast<DUDI>(owner);
  if (key == nullptr) return;
  DUDI_QUERY_NODE node = dudi_key_node(ctx, key);
  // Only a node nobody holds is evicted; the release of the whole context
  // frees held nodes too.
  if (!ctx->table_destroying) DUDI_CHECK(!node->client_count && !node->qh_count);
  DUDI_CHECK(node->hashitem == item);
  DUDI_CHECK(node->ctx == ctx);
  if (node->cb_args != nullptr || node->args_count != 0) dudi_table_free_args(ctx, node);
  dns_free(node);
}

DUDI_ERR dudi_table_add(DUDI ctx, DUDI_TYPE type, const unsigned char* dn, const dudi_sa* serv, uint32_t nserv,
                        const struct timeval* deadline, uint32_t flags, DUDI_QUERY_NODE* query_node) {
  if (query_node != nullptr) *query_node = nullptr;
  if (ctx == nullptr || query_node == nullptr || dn == nullptr) return ERBLE_BADPAR;
  if (!((type >= 1 && type <= ERBLT_BL_MAX) || type == ERBLT_DNS_ETXT || type == ERBLT_SYNC)) return ERBLE_BADPAR;
  unsigned char key[DUDI_KEY_MAX];
  const uint16_t keylen = dudi_make_key(key, type, dn, serv, nserv);
  if (keylen == 0) return ERBLE_BADPAR;

  DUDI_ERR rc = dudi_table_lock(ctx);
  if (rc != ERBLE_OK) {
    DUDI_ERROR(rc, "Unable to lock table");
    return rc;
  }
  ++ctx->table_motion;
  PSTAT_HASHITEM it = Search(ctx, key, keylen, flags);
  if (it != nullptr) {
    DUDI_QUERY_NODE n = dudi_key_node(ctx, it->pKey);
    if (Live(n)) {
      ++n->client_count;
      ++ctx->table_reused;
      dudi_table_unlock(ctx);
      *query_node = n;
      return ERBLE_OK;
    }
  }
  // A free slot is taken at once when there is one; only a full table makes
  // the subscriber let go of the lock and wait for a slot.
  int got = 0;
  if (qelsdk_sem_trywait(&ctx->sem_free_node, &got) != 0) got = 0;
  if (!got) {
    if (ctx->table_nfree == 0) ++ctx->table_overflow;
    dudi_table_unlock(ctx);

    const int wr = qelsdk_sem_wait_deadline(&ctx->sem_free_node, deadline);
    if (wr != 0) {
      if (wr == QELSDK_TIMEDOUT) {
        if (dudi_table_lock(ctx) == ERBLE_OK) {
          ++ctx->table_dropped;
          dudi_table_unlock(ctx);
        }
        return ERBLE_TIMEOUT;
      }
      DUDI_ERROR(ERBLE_THR, "Semaphore waiting error");
      return ERBLE_THR;
    }
    rc = dudi_table_lock(ctx);
    if (rc != ERBLE_OK) {
      DUDI_ERROR(rc, "Unable to lock table");
      qelsdk_sem_post(&ctx->sem_free_node);
      return rc;
    }
    // Another subscriber may have created the node meanwhile.
    it = Search(ctx, key, keylen, flags);
  }
  --ctx->table_nfree;

  DUDI_QUERY_NODE node = it != nullptr ? dudi_key_node(ctx, it->pKey) : nullptr;
  if (node != nullptr && Live(node)) {
    ++node->client_count;
    ++ctx->table_reused;
    PostSlot(ctx);
    dudi_table_unlock(ctx);
    *query_node = node;
    return ERBLE_OK;
  }
  const dudi_query_state new_state = type == ERBLT_SYNC ? ERBLQS_SYNCWAIT : ERBLQS_NEW;
  const rindex_t new_range = static_cast<rindex_t>(kStateRange[new_state]);
  if (node != nullptr) {
    // Taking over a released node (range 0) costs the slot just taken; a
    // failed node still held by clients already holds one, so the new slot
    // goes back and the old clients' references keep counting.
    const bool held_slot = shash_get_item_range(&ctx->query_table, node->hashitem) != 0;
    if (node->cb_args != nullptr) dudi_table_free_args(ctx, node);
    DUDI_CHECK(node->qh_count == 0);
    node->first_count = 0;
    std::memset(node->first_answers, 0, BitmapBytes(ctx));
    if (shash_update(&ctx->query_table, node->hashitem, new_range) != 0) {
      DUDI_ERROR(ERBLE_FAIL, "Node updating error");
      PostSlot(ctx);
      dudi_table_unlock(ctx);
      return ERBLE_FAIL;
    }
    if (held_slot) PostSlot(ctx);
  } else {
    const size_t size = KeyOffset(ctx) + keylen;
    node = static_cast<DUDI_QUERY_NODE>(dns_calloc(1, size));
    if (node == nullptr) {
      DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate %d bytes for query node", static_cast<int>(size));
      PostSlot(ctx);
      dudi_table_unlock(ctx);
      return ERBLE_NOMEM;
    }
    unsigned char* nkey = dudi_node_key(ctx, node);
    std::memcpy(nkey, key, keylen);
    node->ctx = ctx;
    node->hashitem = shash_insert_index(&ctx->query_table, nkey, keylen, new_range,
                                        Bucket(&ctx->query_table, nkey, keylen), nullptr);
    if (node->hashitem == nullptr) {
      DUDI_ERROR(ERBLE_FAIL, "Node insertion error");
      dns_free(node);
      PostSlot(ctx);
      dudi_table_unlock(ctx);
      return ERBLE_FAIL;
    }
  }
  StatLine(ctx);
  node->ctx = ctx;
  node->state = new_state;
  node->flags = flags;
  __atomic_store_n(&ctx->event, 1u, __ATOMIC_RELAXED);
  if (type == ERBLT_SYNC) {
    node->client_count = static_cast<uint16_t>(node->client_count + 1);
    dudi_table_unlock(ctx);
    *query_node = node;
    return ERBLE_OK;
  }
  node->client_count = static_cast<uint16_t>(node->client_count + 2);
  const dudi_zones* zl = dudi_zonesmap_list(&ctx->zonesmap, type);
  const uint32_t nzones = zl != nullptr && zl->count > 0 ? static_cast<uint32_t>(zl->count) : 1u;
  if (dudi_table_get_args(ctx, node, nzones) == nullptr) {
    DUDI_ERROR(ERBLE_NOMEM, "Unable to get arguments buffer for new node");
    node->client_count = 0;
    node->state = ERBLQS_ERROR;
    shash_update(&ctx->query_table, node->hashitem, 0);
    PostSlot(ctx);
    dudi_table_unlock(ctx);
    return ERBLE_NOMEM;
  }
  dudi_table_unlock(ctx);
  if (!WakeServer(ctx)) {
    DUDI_ERROR(ERBLE_FAIL, "Unable to send event to a server via pipe");
    // The subscriber gets no node, so its reference goes; the server's
    // stays, and the server finds the node among the new ones.
    if (dudi_table_lock(ctx) == ERBLE_OK) {
      dudi_table_unsubscribe_node(ctx, node);
      dudi_table_unlock(ctx);
    }
    return ERBLE_FAIL;
  }
  *query_node = node;
  return ERBLE_OK;
}

}  // extern "C"
