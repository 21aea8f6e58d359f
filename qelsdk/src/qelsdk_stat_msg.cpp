// Per-message statistics: the scanner's message table, its merge into the
// statistics tables at the end of a message, and the throughput controller
// that steers the scanner's skip probabilities.
#include "qelsdk_stat_msg_internal.h"

#include <sys/time.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qelsdk_delivery.h"
#include "qelsdk_errors.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_stat_internal.h"

namespace {

constexpr const char *kSrc = "qelsdk_stat_msg";

constexpr unsigned kPhraseFeature = QELSDK_FEATURE_OF(THEPHRASE);
// Longest token text: the key buffer holds the feature byte, the text and a NUL.
constexpr int kMaxToken = QELSDK_STAT_MAX_TOKEN;

// Skip probabilities are in units of 2^-31.
constexpr int64_t kSkipEvery = 0x80000000LL;
constexpr int64_t kProbabilityOne = 0x7fffffffLL;
constexpr int64_t kSkipMessagesMax = 0x7eb851eaLL;  // 0.99
// Throughput reported when no time was measured.
constexpr int64_t kNoTimeThroughput = 262140;
// Messages in one measuring window.
constexpr int kWindowMessages = 65536;

bool IsWordType(int type) {
  return type == THEWORD || (type >= THELatinBasic && type <= THEAncient) ||
         type == THELatinDigit;
}

// Features whose stored extended value merges an incoming one.
bool HasExtMerge(unsigned feature) {
  return feature == QELSDK_FEATURE_DOMAIN || feature == QELSDK_FEATURE_IP ||
         feature == QELSDK_FEATURE_IP6 || feature == QELSDK_FEATURE_RULE;
}

struct KeyHashes {
  uint32_t bucket;  // key hash of the ranked hash table (shash_hsum)
  uint32_t table;   // table hash choosing the global table
};

// Both hashes of a key in one pass.
KeyHashes HashKey(const unsigned char *key, uint16_t len) {
  uint32_t hb = ((static_cast<uint32_t>(len) << 12) + (static_cast<uint32_t>(key[0]) << 3)) ^
                0x4e6505a7u;
  uint32_t ht = static_cast<uint32_t>(key[0]) + len;
  for (uint16_t i = 0; i < len; ++i) {
    const uint32_t b = key[i];
    hb ^= b + (hb << 7) + (hb >> 7);
    ht ^= (ht << 5) + (ht >> 5) + b;
  }
  return {hb, ht};
}

bool IsLocalKey(qel_sdk *h, unsigned feature) {
  return h->select_local && h->local_table.count > 0 &&
         qelsdk_select_local_stats(h, static_cast<QELSDK_FEATURE_TYPE>(feature)) == QELSDK_PASS;
}

// The merge queue of a key, or -1 when the key joins none: no global tables
// (or no queues), or a key kept in the local table, which the merge finds by
// its feature instead.
int QueueOf(qel_scanner *s, unsigned feature, uint32_t table_hash) {
  qel_sdk *h = s->qelsdk;
  if (h->tables.count <= 0 || s->merge_task == nullptr || IsLocalKey(h, feature)) return -1;
  return static_cast<int>(table_hash % static_cast<uint32_t>(h->tables.count));
}

queued_merging *LinkOf(PSTAT_HASHITEM item) {
  return static_cast<queued_merging *>(SHASH_ITEM_DATA(item));
}

PSTAT_HASHITEM ItemOfLink(queued_merging *link) {
  return reinterpret_cast<PSTAT_HASHITEM>(reinterpret_cast<unsigned char *>(link) -
                                          sizeof(STAT_HASHITEM));
}

void Enqueue(merge_queue *q, queued_merging *link) {
  link->pPrev = q->head.pPrev;
  link->pNext = &q->head;
  q->head.pPrev->pNext = link;
  q->head.pPrev = link;
  q->length++;
}

void Dequeue(merge_queue *q, queued_merging *link) {
  link->pPrev->pNext = link->pNext;
  link->pNext->pPrev = link->pPrev;
  link->pNext = nullptr;
  link->pPrev = nullptr;
  q->length--;
}

void ResetQueues(qel_scanner *s) {
  const int n = s->qelsdk->tables.count;
  if (s->merge_task == nullptr) return;
  for (int i = 0; i < n; ++i) {
    s->merge_task[i].head.pNext = &s->merge_task[i].head;
    s->merge_task[i].head.pPrev = &s->merge_task[i].head;
    s->merge_task[i].length = 0;
  }
}

// Frees a record block with the rule or raw blob it owns.
void FreeRecord(void *key, size_t keylen) {
  qelsdk_stat_record_free_blobs(key, keylen);
  std::free(qelsdk_stat_record_block(key));
}

// The extended token callback for a token of this scanner, through the
// wrapper that also watches for vertical text.
int CallTokenExt(qel_scanner *s, int type, const char *token, int len,
                 QELSDK_MSG_TRUST_CLASS *trust) {
  return qelsdk_token_callback_ext_wrapper(s, nullptr, s->ucontext, type, token, len,
                                           token, len, nullptr, trust);
}

// Announces an event without text: token callback, extended callback, weight
// callback, each when installed; the first non-zero answer ends the chain.
// The weight callback's answer counts only with `weight_answers`.
int Announce(qel_scanner *s, int type, QELSDK_MSG_TRUST_CLASS *trust, bool weight_answers) {
  qel_sdk *h = s->qelsdk;
  if (h->token_callback != nullptr) {
    const int rc = h->token_callback(s, s->ucontext, type, nullptr, 0, trust);
    if (rc != 0) return rc;
  }
  if (h->token_callback_ext != nullptr) {
    const int rc = CallTokenExt(s, type, nullptr, 0, trust);
    if (rc != 0) return rc;
  }
  if (h->scan_calc_weight_callback != nullptr) {
    const int rc = h->scan_calc_weight_callback(s, s->ucontext, type, nullptr, 0, 0, 0, nullptr,
                                                nullptr, nullptr, 0, nullptr);
    if (weight_answers) return rc;
  }
  return QELSDK_OK;
}

// The rank of a record: the host's weight callback, or the default rank.
// Answers of the callback are returned as they are.
int Weigh(qel_scanner *s, unsigned feature, char *key, uint16_t keylen, int is_update,
          unsigned *pweight) {
  qel_sdk *h = s->qelsdk;
  if (h->scan_calc_weight_callback == nullptr) {
    *pweight = qelsdk_scanner_default_weight(s, static_cast<int>(feature) + 4096);
    return QELSDK_OK;
  }
  void *ud = h->userdata_length != 0 ? qelsdk_stat_record_userdata(key, keylen) : nullptr;
  // The callback works on an aligned copy of the extended value.
  StatExtCopy ext(key, keylen);
  const int rc = h->scan_calc_weight_callback(
      s, s->ucontext, static_cast<int>(feature) + 4096, key + 1, keylen - 1,
      shash_count(s->scan_hash), is_update, qelsdk_stat_record_value(key), ext.get(), ud,
      ud != nullptr ? h->userdata_length : 0, pweight);
  ext.store();
  return rc;
}

// Copies an incoming extended value into a new record's zeroed one.
// 0, or 2 when a rule's or raw payload's copy cannot be allocated.
int CopyExt(unsigned feature, stat_anyext *ext, const stat_anyext *in) {
  switch (feature) {
    case QELSDK_FEATURE_DOMAIN:
    case QELSDK_FEATURE_IP:
    case QELSDK_FEATURE_IP6:
      std::memcpy(ext, in, QELSDK_STAT_EXT_SIZE(feature));
      return QELSDK_OK;
    case QELSDK_FEATURE_RULE:
      ext->extRule = in->extRule;
      ext->extRule.binary = nullptr;
      ext->extRule.len_binary = 0;
      if (in->extRule.len_binary != 0) {
        ext->extRule.binary = std::calloc(1, in->extRule.len_binary);
        if (ext->extRule.binary == nullptr) return QELSDK_NMEM;
        if (in->extRule.binary != nullptr)
          std::memcpy(ext->extRule.binary, in->extRule.binary, in->extRule.len_binary);
        ext->extRule.len_binary = in->extRule.len_binary;
      }
      ext->extRule.count = 1;
      ext->extRule.sum = in->extRule.avg;
      return QELSDK_OK;
    case QELSDK_FEATURE_RAW:
      ext->extRaw.rawdata = nullptr;
      ext->extRaw.rawdata_len = 0;
      if (in->extRaw.rawdata_len != 0) {
        ext->extRaw.rawdata = std::calloc(1, in->extRaw.rawdata_len);
        if (ext->extRaw.rawdata == nullptr) return QELSDK_NMEM;
        if (in->extRaw.rawdata != nullptr)
          std::memcpy(ext->extRaw.rawdata, in->extRaw.rawdata, in->extRaw.rawdata_len);
        ext->extRaw.rawdata_len = in->extRaw.rawdata_len;
      }
      return QELSDK_OK;
    default:
      return QELSDK_OK;
  }
}

bool TableFull(const STAT_HASHTABLE *t) { return t->freeIdx >= t->nMaxHashSize; }

// Inserts a new record block (key at `nkey`) and queues it for its table.
// The block is freed on failure. 0 or 2.
int InsertRecord(qel_scanner *s, char *nkey, uint16_t keylen, const KeyHashes &hs,
                 unsigned weight) {
  STAT_HASHTABLE *t = s->scan_hash;
  PSTAT_HASHITEM it = shash_insert_index(t, nkey, keylen, static_cast<rindex_t>(weight & 0xffff),
                                         hs.bucket % t->nHashSize, nullptr);
  if (it == nullptr) {
    FreeRecord(nkey, keylen);
    return QELSDK_NMEM;
  }
  queued_merging *link = LinkOf(it);
  link->pNext = nullptr;
  link->pPrev = nullptr;
  const unsigned feature = static_cast<unsigned char>(nkey[0]);
  const int q = QueueOf(s, feature, hs.table);
  if (q >= 0) Enqueue(&s->merge_task[q], link);
  return QELSDK_OK;
}

// A merge forced by a full message table before a new record goes in.
int MergeWhenFull(qel_scanner *s) {
  if (!s->qelsdk->save_on_overflow || !TableFull(s->scan_hash)) return QELSDK_OK;
  return qelsdk_incr_statistics(s, 0);
}

// Counters wrap instead of overflowing.
void Bump(int &v) { v = static_cast<int>(static_cast<unsigned>(v) + 1u); }
void Bump(uint32_t &v) { ++v; }

// Table-level counters of one message.
void CountMessage(const qel_scanner *s, qel_table *t) {
  Bump(t->cnt.total);
  Bump(t->seen.traffic);
  if (s->spam) Bump(t->cnt.spam);
  if (s->ham) Bump(t->cnt.ham);
  if (s->spam_bait) Bump(t->cnt.spam_bait);
  if (s->lbl7_spam) Bump(t->cnt.lbl7_spam);
  if (s->lbl7_ham) Bump(t->cnt.lbl7_ham);
  if (s->dnsbl7_spam) Bump(t->cnt.dnsbl7_spam);
  if (s->dnsbl7_ham) Bump(t->cnt.dnsbl7_ham);
  if (s->msgbl_spam) Bump(t->cnt.msgbl_spam);
  if (s->msgbl_ham) Bump(t->cnt.msgbl_ham);
  if (s->EC_hit) Bump(t->cnt.EC_hit);
  if (s->ol1_threshold) Bump(t->cnt.ol1_threshold);
  if (s->dnsbl7_pink) Bump(t->cnt.dnsbl7_pink);
}

// Merges one message record into a locked table. 0 or the increment's
// failure; *taken tells whether the table took the record block.
int MergeRecord(qel_scanner *s, qel_table *table, PSTAT_HASHITEM it, bool *taken) {
  qel_sdk *h = s->qelsdk;
  char *key = static_cast<char *>(it->pKey);
  const uint16_t keylen = it->nLen;
  const unsigned feature = static_cast<unsigned char>(key[0]);
  stat_value *v = qelsdk_stat_record_value(key);
  if (h->msg_freq_of_feature) v->cnt.total = 1;
  const uint32_t n = v->cnt.total;
  v->cnt.ham = s->ham ? n : 0;
  v->cnt.spam = s->spam ? n : 0;
  v->cnt.spam_bait = s->spam_bait ? n : 0;
  v->cnt.lbl7_spam = s->lbl7_spam ? n : 0;
  v->cnt.lbl7_ham = s->lbl7_ham ? n : 0;
  v->cnt.dnsbl7_spam = s->dnsbl7_spam ? n : 0;
  v->cnt.dnsbl7_ham = s->dnsbl7_ham ? n : 0;
  v->cnt.msgbl_spam = s->msgbl_spam ? n : 0;
  v->cnt.msgbl_ham = s->msgbl_ham ? n : 0;
  v->cnt.EC_hit = s->EC_hit ? n : 0;
  v->cnt.ol1_threshold = s->ol1_threshold ? n : 0;
  v->cnt.dnsbl7_pink = s->dnsbl7_pink ? n : 0;
  v->seen.traffic = 1;
  StatExtCopy ext_copy(key, keylen);
  stat_anyext *ext = ext_copy.get();
  // An address seen only in the text carries no traffic of its own.
  if (ext != nullptr && (feature == QELSDK_FEATURE_IP || feature == QELSDK_FEATURE_IP6) &&
      ext->extIP.seen.traffic == 0)
    ext = nullptr;
  void *ud = h->userdata_length != 0 ? qelsdk_stat_record_userdata(key, keylen) : nullptr;
  int inserted = 0;
  const int rc = qelsdk_stat_incr(h, table, &inserted, key + 1, keylen - 1,
                                  static_cast<QELSDK_FEATURE_TYPE>(feature), v, ext, ud, key);
  *taken = rc == QELSDK_OK && inserted == 1;
  return rc;
}

// A merge queue longer than the message table can hold; reported by the
// caller once the table lock is released (logging may post into a table).
constexpr int kQueueBroken = -2;

// Merges the queued records of a locked global table. A record leaves the
// queue once merged, whether or not the table took its block. A queue never
// holds more links than the message table has slots; the walk stops there.
int MergeQueue(qel_scanner *s, qel_table *table, merge_queue *q) {
  queued_merging *link = q->head.pNext;
  uint32_t budget = s->scan_hash->nMaxHashSize;
  while (link != &q->head) {
    if (budget == 0) return kQueueBroken;
    --budget;
    queued_merging *next = link->pNext;
    PSTAT_HASHITEM it = ItemOfLink(link);
    if (it->pKey != nullptr && qelsdk_stat_record_value(it->pKey)->cnt.total != 0) {
      bool taken = false;
      const int rc = MergeRecord(s, table, it, &taken);
      if (rc != QELSDK_OK) return rc;
      if (taken) it->pKey = nullptr;
      Dequeue(q, link);
    }
    link = next;
  }
  return QELSDK_OK;
}

constexpr int kLockFailed = -1;

// Merges the records of features kept in the local table into it. A record
// the table did not take gets total 0 once merged, so that a merge repeated
// after a lock failure does not count it twice. 0, kLockFailed, 1 (unlock)
// or the first failing increment.
int MergeLocal(qel_scanner *s, int calc) {
  qel_sdk *h = s->qelsdk;
  STAT_HASHTABLE *t = s->scan_hash;
  StatTableLock lock(h, true, 0);  // taken at the first local record
  qel_table *table = nullptr;
  int rc = QELSDK_OK;
  for (uint32_t i = 0; i < t->freeIdx && rc == QELSDK_OK; ++i) {
    PSTAT_HASHITEM it = pItem(t, i);
    if (it == nullptr || it->pKey == nullptr) continue;
    const unsigned feature = *static_cast<unsigned char *>(it->pKey);
    stat_value *v = qelsdk_stat_record_value(it->pKey);
    if (v->cnt.total == 0 || !IsLocalKey(h, feature)) continue;
    if (table == nullptr) {
      if (lock.Lock() != QELSDK_OK) {
        QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_FAIL, "Unable to lock statistics table");
        return kLockFailed;
      }
      table = lock.table();
      if (calc) CountMessage(s, table);
    }
    bool taken = false;
    rc = MergeRecord(s, table, it, &taken);
    if (taken)
      it->pKey = nullptr;
    else if (rc == QELSDK_OK)
      v->cnt.total = 0;
  }
  if (lock.Unlock() != QELSDK_OK) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_FAIL, "Unable to unlock statistics table");
    if (rc == QELSDK_OK) rc = QELSDK_FAIL;
  }
  return rc;
}

// Frees every record left in the message table and empties it and the
// merge queues.
void ClearMessageTable(qel_scanner *s) {
  STAT_HASHTABLE *t = s->scan_hash;
  if (t == nullptr) return;
  for (uint32_t i = 0; i < t->freeIdx; ++i) {
    PSTAT_HASHITEM it = pItem(t, i);
    if (it == nullptr) continue;
    queued_merging *link = LinkOf(it);
    link->pNext = nullptr;
    link->pPrev = nullptr;
    if (it->pKey != nullptr) {
      FreeRecord(it->pKey, it->nLen);
      it->pKey = nullptr;
    }
  }
  ResetQueues(s);
  shash_reinit(t);
}

int ClampInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Adds the message's duration to the throughput measurement.
void MeasureMessage(qel_scanner *s) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  int64_t us = (static_cast<int64_t>(now.tv_sec) - s->msg_start_time.tv_sec) * 1000000 +
               (static_cast<int64_t>(now.tv_usec) - s->msg_start_time.tv_usec);
  if (us < 0) us = 0;  // the wall clock stepped back
  s->msgs_chunk = s->msgs_chunk + 1;
  const uint64_t elapsed = static_cast<uint64_t>(s->usecs_elapsed) + static_cast<uint64_t>(us);
  s->usecs_elapsed = elapsed > UINT_MAX ? UINT_MAX : static_cast<unsigned>(elapsed);
  int64_t usec = static_cast<int64_t>(s->processed.time_total.tv_usec) + us % 1000000;
  int64_t sec = static_cast<int64_t>(s->processed.time_total.tv_sec) + us / 1000000;
  if (usec >= 1000000) {
    usec -= 1000000;
    ++sec;
  }
  s->processed.time_total.tv_sec = static_cast<time_t>(sec);
  s->processed.time_total.tv_usec = static_cast<suseconds_t>(usec);
  if (s->msgs_chunk > 7) {
    if (s->qelsdk->target_throughput > 1) qelsdk_throughput_step(s);
    s->msgs_chunk = 0;
    s->usecs_elapsed = 0;
  }
}

int SaveRecord(qel_scanner *s, unsigned feature, const char *token, int len,
               stat_anyext *ext_value_in, unsigned *pweight, char *pre_block);

}  // namespace

extern "C" {

void msg_freekey(void *owner, void *key, PSTAT_HASHITEM item) {
  if (key == nullptr) return;
  if (item == nullptr) {
    // Without its slot the key length, and so the blob's place, is unknown.
    std::free(qelsdk_stat_record_block(key));
    return;
  }
  auto *s = static_cast<qel_scanner *>(owner);
  queued_merging *link = LinkOf(item);
  if (link->pNext != nullptr) {
    qel_sdk *h = s != nullptr ? s->qelsdk : nullptr;
    if (h != nullptr && h->tables.count > 0 && s->merge_task != nullptr) {
      const uint32_t th = qelsdk_stat_table_hash(static_cast<unsigned char *>(key), item->nLen);
      Dequeue(&s->merge_task[th % static_cast<uint32_t>(h->tables.count)], link);
    } else {
      link->pNext = nullptr;
      link->pPrev = nullptr;
    }
  }
  item->pKey = nullptr;
  FreeRecord(key, item->nLen);
}

int save_to_htable(qel_scanner *s, unsigned feature, const char *token, int len,
                   stat_anyext *ext_value_in, unsigned *pweight) {
  // A phrase arrives inside its own record block, which passes to this call.
  char *pre_block = nullptr;
  if (feature == kPhraseFeature && token != nullptr)
    pre_block = const_cast<char *>(token) - 1 - QELSDK_STAT_VALUE_SIZE;
  return SaveRecord(s, feature, token, len, ext_value_in, pweight, pre_block);
}

int qelsdk_msg_incr_phrase(qel_scanner *s, const char *text, int len, unsigned *pweight) {
  if (s == nullptr || s->scan_hash == nullptr) return QELSDK_OK;
  const int rc = SaveRecord(s, kPhraseFeature, text, len, nullptr, pweight, nullptr);
  if (rc != QELSDK_OK && rc != QELSDK_PASS)
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "save_to_htable() failed!");
  return rc;
}

}  // extern "C"

namespace {

// The insertion behind save_to_htable. `pre_block`, when not null, is the
// record block that holds the key (one byte before `token`); it passes to
// this call. Without it the block is allocated only for a new record.
int SaveRecord(qel_scanner *s, unsigned feature, const char *token, int len,
               stat_anyext *ext_value_in, unsigned *pweight, char *pre_block) {
  if (pweight == nullptr || s == nullptr || s->qelsdk == nullptr || s->scan_hash == nullptr ||
      len < 0 || len > kMaxToken || (len > 0 && token == nullptr) || feature == 0 ||
      feature > QELSDK_FEATURE_MAX) {
    std::free(pre_block);
    return QELSDK_INVPARAM;
  }
  qel_sdk *h = s->qelsdk;
  STAT_HASHTABLE *t = s->scan_hash;
  const uint16_t keylen = static_cast<uint16_t>(len + 1);
  unsigned char buf[kMaxToken + 2];
  unsigned char *key;
  if (pre_block != nullptr) {
    key = reinterpret_cast<unsigned char *>(pre_block) + QELSDK_STAT_VALUE_SIZE;
  } else {
    buf[0] = static_cast<unsigned char>(feature);
    if (len > 0) std::memcpy(buf + 1, token, static_cast<size_t>(len));
    buf[len + 1] = 0;
    key = buf;
  }
  const KeyHashes hs = HashKey(key, keylen);
  PSTAT_HASHITEM it = shash_search_index(t, key, keylen, hs.bucket % t->nHashSize);
  if (it != nullptr) {
    std::free(pre_block);
    char *skey = static_cast<char *>(it->pKey);
    StatExtCopy ext(skey, keylen);
    // Features without a stored extended value (URLs among them) have
    // nothing to merge into.
    if (ext_value_in != nullptr && ext.get() != nullptr && HasExtMerge(feature)) {
      const int rc = qelsdk_update_ext_value(h->scanners == nullptr ? 1 : 0, feature, ext.get(),
                                             ext_value_in);
      ext.store();
      if (rc != QELSDK_OK) {
        QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "qelsdk_update_ext_value() returned %d", rc);
        return rc;
      }
    }
    qelsdk_stat_record_value(skey)->cnt.total++;
    const int rc = Weigh(s, feature, skey, keylen, 1, pweight);
    if (rc != QELSDK_OK && rc != QELSDK_PASS) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc,
                   "QELSDK_SCAN_CALC_WEIGHT_CALLBACK() returned %d", rc);
      return rc;
    }
    return QELSDK_OK;
  }

  char *block = pre_block;
  if (block == nullptr) {
    block = static_cast<char *>(
        std::calloc(1, qelsdk_stat_record_size(feature, keylen, h->userdata_length)));
    if (block == nullptr) return QELSDK_NMEM;
    std::memcpy(block + QELSDK_STAT_VALUE_SIZE, key, keylen);
    block[QELSDK_STAT_VALUE_SIZE + keylen] = 0;
  }
  char *nkey = block + QELSDK_STAT_VALUE_SIZE;
  qelsdk_stat_record_value(nkey)->cnt.total = 1;
  StatExtCopy ext(nkey, keylen);
  if (ext_value_in != nullptr && ext.get() != nullptr) {
    const int rc = CopyExt(feature, ext.get(), ext_value_in);
    ext.store();
    if (rc != QELSDK_OK) {
      FreeRecord(nkey, keylen);
      return rc;
    }
  }
  int rc = Weigh(s, feature, nkey, keylen, 0, pweight);
  if (rc != QELSDK_OK) {
    FreeRecord(nkey, keylen);
    if (rc == QELSDK_NODATA || rc == QELSDK_PASS) return QELSDK_OK;
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "QELSDK_SCAN_CALC_WEIGHT_CALLBACK() returned %d",
                 rc);
    return rc;
  }
  rc = MergeWhenFull(s);
  if (rc != QELSDK_OK) {
    FreeRecord(nkey, keylen);
    return rc;
  }
  return InsertRecord(s, nkey, keylen, hs, *pweight);
}

}  // namespace

extern "C" {

int qelsdk_msg_incr(qel_scanner *s, const char *token, int len, unsigned feature,
                    stat_anyext *ext_value_in, unsigned *pweight) {
  if (s == nullptr) return QELSDK_INVPARAM;
  if (s->scan_hash == nullptr) {
    // A phrase block passes to this call also when there is no table.
    if (feature == kPhraseFeature && token != nullptr)
      std::free(const_cast<char *>(token) - 1 - QELSDK_STAT_VALUE_SIZE);
    return QELSDK_OK;
  }
  const int rc = save_to_htable(s, feature, token, len, ext_value_in, pweight);
  if (rc != QELSDK_OK && rc != QELSDK_PASS)
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "save_to_htable() failed!");
  return rc;
}

int qelsdk_scanner_add_token(qel_scanner *s, const char *token, int len, unsigned feature) {
  unsigned weight = 0;
  return qelsdk_msg_incr(s, token, len, feature, nullptr, &weight);
}

int qelsdk_stat_post_token(qel_scanner *s, int token_type, const char *token, int token_len,
                           stat_anyext *ext_value_in) {
  if (s == nullptr || s->qelsdk == nullptr || token_len < 0 || token_len > kMaxToken ||
      (token_len > 0 && token == nullptr) || token_type < 0 ||
      token_type > QELSDK_FEATURE_TYPE_OFFSET + QELSDK_FEATURE_MAX)
    return QELSDK_INVPARAM;
  if (token_type == THERULE && token_len != 4) return QELSDK_INVPARAM;
  qel_sdk *h = s->qelsdk;
  const bool word = IsWordType(token_type);
  int rc;
  if (token_type != THELIMIT && !word) {
    rc = qelsdk_terminate_phrase(s);
    if (rc != QELSDK_OK) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "qelsdk_terminate_phrase() failed!");
      return rc;
    }
  }
  QELSDK_MSG_TRUST_CLASS trust = {0, 0, 0, 0};
  if (h->token_callback != nullptr) {
    rc = h->token_callback(s, s->ucontext, token_type, token, token_len, &trust);
    if (rc != 0) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "qelsdk->token_callback() return an error");
      return rc;
    }
  }
  if (h->token_callback_ext != nullptr) {
    rc = CallTokenExt(s, token_type, token, token_len, &trust);
    if (rc != 0) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "qelsdk->token_callback_ext() return an error");
      return rc;
    }
  }

  s->skiptoken = 0;
  switch (trust.trust) {
    case MSG_HAM: s->ham = 1; break;
    case MSG_SPAM: s->spam = 1; break;
    case MSG_SKIP:
      s->skiptoken = 1;
      s->ignore_stats = 1;
      s->msg_trust_break = 1;
      return QELSDK_OK;
    case MSG_BREAK:
      s->msg_trust_break = 1;
      return QELSDK_OK;
    case MSG_SKIPTOKEN: s->skiptoken = 1; break;
    default: break;
  }
  if (s->msg_trust_break) return QELSDK_OK;
  if (s->skiptoken) {
    if (word && h->lexemes_in_phrase != 0 && h->terminate_on_skip) {
      rc = qelsdk_terminate_phrase(s);
      if (rc != QELSDK_OK) {
        QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "qelsdk_terminate_phrase() failed!");
        return rc;
      }
    }
    return QELSDK_OK;
  }

  int type = token_type;
  bool sender = true;
  if (type == THESENDERIP)
    type = THEIP;
  else if (type == THESENDERIP6)
    type = THEIP6;
  else if (type == THEHFROMDOMAIN)
    type = THEDOMAIN;
  else
    sender = false;
  if (type <= QELSDK_FEATURE_TYPE_OFFSET) return QELSDK_OK;
  const unsigned feature = static_cast<unsigned>(type - QELSDK_FEATURE_TYPE_OFFSET);

  // The sender's address and domain are marked on a copy: the caller's
  // record stays as it was.
  stat_anyext sender_ext;
  stat_anyext *ext = ext_value_in;
  if (sender) {
    std::memset(&sender_ext, 0, sizeof sender_ext);
    if (ext_value_in != nullptr)
      std::memcpy(&sender_ext, ext_value_in, QELSDK_STAT_EXT_SIZE(feature));
    if (feature == QELSDK_FEATURE_DOMAIN) {
      sender_ext.extDom.is_sender = 1;
    } else {
      sender_ext.extIP.ext_cnt.is_sender = 1;
      sender_ext.extIP.seen.traffic = 1;
    }
    ext = &sender_ext;
  }
  unsigned weight = 0;
  rc = qelsdk_msg_incr(s, token, token_len, feature, ext, &weight);
  if (rc != QELSDK_OK) return rc;
  if (word) {
    if (h->lexemes_in_phrase != 0) return phrase_to_htable(s, token, token_len, weight);
    s->phr_token_count++;
  }
  return QELSDK_OK;
}

int qelsdk_STATS_process_message(qel_scanner *s, int skip_stats) {
  if (s == nullptr || s->qelsdk == nullptr) return QELSDK_INVPARAM;
  (void)Announce(s, THESTATS, nullptr, false);
  s->ignore_stats = (skip_stats || s->ignore_stats) ? 1 : 0;
  return qelsdk_incr_statistics(s, 1);
}

int qelsdk_incr_statistics(qel_scanner *s, int calc) {
  if (s == nullptr || s->qelsdk == nullptr) return QELSDK_INVPARAM;
  qel_sdk *h = s->qelsdk;
  STAT_HASHTABLE *t = s->scan_hash;
  int result = QELSDK_OK;
  if (t != nullptr && shash_count(t) > 0 && !s->ignore_stats) {
    if (s->ham) s->spam = 0;
    bool counted = false;
    const int n = h->tables.count;
    if (n > 0 && s->merge_task != nullptr && s->merge_access != nullptr) {
      for (int i = 0; i < n && result == QELSDK_OK; ++i) {
        const unsigned idx = s->merge_access[i];
        if (idx >= static_cast<unsigned>(n)) continue;
        merge_queue *q = &s->merge_task[idx];
        if (q->length <= 0) continue;
        StatTableLock lock(h, false, idx);
        if (lock.Lock() != QELSDK_OK) {
          QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_FAIL, "Unable to lock statistics table");
          return QELSDK_FAIL;
        }
        if (calc && !counted) {
          CountMessage(s, lock.table());
          counted = true;
        }
        result = MergeQueue(s, lock.table(), q);
        if (lock.Unlock() != QELSDK_OK) {
          QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_FAIL,
                       "Unable to unlock statistics table");
          result = QELSDK_FAIL;
        }
        if (result == kQueueBroken) {
          qelsdk_assert_log(kSrc, __func__, __LINE__, "merge queue within the message table");
          result = QELSDK_FAIL;
        }
      }
    }
    if (result == QELSDK_OK && h->select_local && h->local_table.count > 0) {
      result = MergeLocal(s, calc);
      if (result == kLockFailed) return QELSDK_FAIL;
    }
  }

  if (calc) {
    sum_processed &p = s->processed;
    p.msgs_total++;
    Bump(s->ignore_stats ? p.msg_skipped : p.msg_processed);
    p.parts_processed = static_cast<int>(static_cast<unsigned>(p.parts_processed) +
                                         static_cast<unsigned>(s->parts_processed));
    p.parts_skipped = static_cast<int>(static_cast<unsigned>(p.parts_skipped) +
                                       static_cast<unsigned>(s->parts_skipped));
    if (h->target_throughput != 0) MeasureMessage(s);
  }
  ClearMessageTable(s);
  return result;
}

void qelsdk_throughput_step(qel_scanner *s) {
  if (s == nullptr || s->qelsdk == nullptr || s->qelsdk->target_throughput <= 1) return;
  const unsigned chunk = s->msgs_chunk;
  const unsigned usecs = s->usecs_elapsed;
  sum_processed &p = s->processed;

  // 1. Throughput of this chunk.
  const int64_t m = usecs != 0 ? static_cast<int64_t>(static_cast<uint64_t>(chunk) * 1000000u / usecs)
                               : kNoTimeThroughput;
  const int mi = ClampInt(m);
  if (p.min_throughput == 0 || p.min_throughput > mi) p.min_throughput = mi;
  if (usecs != 0 && mi > p.max_throughput) p.max_throughput = mi;

  // 2. Windows: a full dynamic window becomes the static one. A window also
  // rolls early when its sums would leave the int range.
  if (s->dynamic_counter > kWindowMessages ||
      static_cast<int64_t>(s->dynamic_sum) + usecs > INT_MAX ||
      static_cast<int64_t>(s->dynamic_counter) + chunk > INT_MAX) {
    s->static_counter = s->dynamic_counter;
    s->static_sum = s->dynamic_sum;
    s->dynamic_counter = 0;
    s->dynamic_sum = 0;
  }
  s->dynamic_sum = ClampInt(static_cast<int64_t>(s->dynamic_sum) + usecs);
  s->dynamic_counter = ClampInt(static_cast<int64_t>(s->dynamic_counter) + chunk);

  // 3. Throughput over both windows and its change.
  const int64_t n = static_cast<int64_t>(s->static_counter) + s->dynamic_counter;
  const int64_t sum = static_cast<int64_t>(s->static_sum) + s->dynamic_sum;
  int64_t b;
  int64_t d;
  if (n == 0) {
    b = kNoTimeThroughput;
    d = 0;
    s->last_delta = 0;
  } else {
    b = sum != 0 ? 1000000 * n / sum : kNoTimeThroughput;
    if (b > INT_MAX) b = INT_MAX;
    d = static_cast<int64_t>(s->last_throughput) - b;
  }

  // 4. - 5. The control value: positive asks for more skipping.
  const int64_t prev = s->last_delta;
  s->last_throughput = static_cast<int>(b);
  s->last_delta = ClampInt(d);
  const int64_t target = static_cast<int64_t>(std::trunc(s->qelsdk->target_throughput * 1.05));
  const int64_t u = static_cast<int64_t>(
      std::trunc(0.15 * static_cast<double>(d) + 0.65 * static_cast<double>(target - b) +
                 0.2 * static_cast<double>(d - prev)));

  // 6. Actuator: bodies are given up first and given back last.
  const int64_t delta = static_cast<int64_t>(
      std::trunc(static_cast<double>(u) / static_cast<double>(target) * 2147483647.0));
  int64_t bodies = s->skip_bodies;
  int64_t messages = s->skip_messages;
  if (u < 0) {
    if (messages != 0)
      messages = -u < target ? messages + delta : 0;
    else
      bodies = bodies != 0 && -u < target ? bodies + delta : 0;
  } else if (bodies < kProbabilityOne) {
    bodies = u < target ? bodies + delta : kSkipEvery;
  } else {
    messages = messages < kProbabilityOne && u < target ? messages + delta : kSkipMessagesMax;
  }

  // 7. Clamp.
  if (bodies < 0) bodies = 0;
  if (bodies > kSkipEvery) bodies = kSkipEvery;
  if (messages < 0) messages = 0;
  if (messages > kSkipMessagesMax) messages = kSkipMessagesMax;
  s->skip_bodies = bodies;
  s->skip_messages = messages;
}

int qelsdk_scanner_query_insert_feature(qel_scanner *s, QELSDK_FEATURE_TYPE feature_type,
                                        const char *feature, int feature_len, unsigned weight,
                                        int toinsert, stat_value **pcommon_value,
                                        stat_anyext **pext_value, void **puserdata,
                                        unsigned *puserdata_length) {
  if (s == nullptr || s->qelsdk == nullptr || feature == nullptr || feature_len < 0 ||
      feature_len > kMaxToken || feature_type == 0 || feature_type > QELSDK_FEATURE_MAX)
    return QELSDK_INVPARAM;
  if (s->scan_hash == nullptr) return QELSDK_WRONGSEQ;
  qel_sdk *h = s->qelsdk;
  STAT_HASHTABLE *t = s->scan_hash;
  const unsigned f = feature_type;
  const uint16_t keylen = static_cast<uint16_t>(feature_len + 1);
  unsigned char key[kMaxToken + 2];
  key[0] = static_cast<unsigned char>(f);
  std::memcpy(key + 1, feature, static_cast<size_t>(feature_len));
  key[feature_len + 1] = 0;
  const KeyHashes hs = HashKey(key, keylen);
  PSTAT_HASHITEM it = shash_search_index(t, key, keylen, hs.bucket % t->nHashSize);
  char *rkey;
  int result;
  if (it != nullptr) {
    rkey = static_cast<char *>(it->pKey);
    result = QELSDK_OK;
  } else if (!toinsert) {
    if (pcommon_value != nullptr) *pcommon_value = nullptr;
    if (pext_value != nullptr) *pext_value = nullptr;
    if (puserdata != nullptr) *puserdata = nullptr;
    if (puserdata_length != nullptr) *puserdata_length = 0;
    return QELSDK_NODATA;
  } else {
    char *block = static_cast<char *>(
        std::calloc(1, qelsdk_stat_record_size(f, keylen, h->userdata_length)));
    if (block == nullptr) return QELSDK_NMEM;
    rkey = block + QELSDK_STAT_VALUE_SIZE;
    std::memcpy(rkey, key, static_cast<size_t>(keylen) + 1);
    qelsdk_stat_record_value(rkey)->cnt.total = 1;
    int rc = MergeWhenFull(s);
    if (rc != QELSDK_OK) {
      FreeRecord(rkey, keylen);
      return rc;
    }
    rc = InsertRecord(s, rkey, keylen, hs, weight);
    if (rc != QELSDK_OK) return rc;
    result = QELSDK_NODATA;
  }
  if (pcommon_value != nullptr) *pcommon_value = qelsdk_stat_record_value(rkey);
  // The extended value lies at its fixed offset behind the key and is not
  // aligned: the caller reads and writes it with memcpy.
  if (pext_value != nullptr)
    *pext_value = reinterpret_cast<stat_anyext *>(qelsdk_stat_record_ext_bytes(rkey, keylen));
  const bool has_ud = h->userdata_length != 0;
  if (puserdata != nullptr) *puserdata = has_ud ? qelsdk_stat_record_userdata(rkey, keylen) : nullptr;
  if (puserdata_length != nullptr) *puserdata_length = has_ud ? h->userdata_length : 0;
  return result;
}

int qelsdk_scanner_table_init(qel_scanner *s) {
  if (s == nullptr || s->qelsdk == nullptr) return QELSDK_INVPARAM;
  qel_sdk *h = s->qelsdk;
  if (h->scanner_krecords == 0) return QELSDK_OK;
  if (s->scan_hash != nullptr) return QELSDK_WRONGSEQ;
  const uint64_t capacity = static_cast<uint64_t>(h->scanner_krecords) * 1024u;
  if (capacity > UINT_MAX) return QELSDK_NMEM;
  auto *t = static_cast<STAT_HASHTABLE *>(std::calloc(1, sizeof(STAT_HASHTABLE)));
  if (t == nullptr) return QELSDK_NMEM;
  if (shash_init(t, static_cast<unsigned>(capacity), static_cast<int>(sizeof(queued_merging)),
                 equalkeys, msg_freekey, h->scanner_last_range) != 0) {
    std::free(t);
    return QELSDK_NMEM;
  }
  h->scanner_last_range = t->range.last_range;
  t->owner = s;
  s->scan_hash = t;
  return QELSDK_OK;
}

void qelsdk_scanner_table_destroy(qel_scanner *s) {
  if (s == nullptr || s->scan_hash == nullptr) return;
  shash_destroy(s->scan_hash);
  std::free(s->scan_hash);
  s->scan_hash = nullptr;
}

// Default rank of a new message-table record (no weight callback).
unsigned qelsdk_scanner_default_weight(QELSDK_SCANNER scanner, int token_type) {
  if (scanner == nullptr || scanner->qelsdk == nullptr) return 0;
  const unsigned last = scanner->qelsdk->scanner_last_range;
  unsigned base = 0;
  unsigned divisor;
  switch (token_type) {
    case THEURL: case THEPHONE: case THESUSPECT: case THEPSDOMAIN:
      divisor = 2;
      break;
    case THEDOMAIN: case THEMAIL: case THEIP: case THEIPDOMAIN: case THERFDOMAIN1:
    case THERFDOMAIN2: case THERFDOMAINX1: case THERFDOMAINX2: case THEIPTEXT:
    case THEIP6DOMAIN: case THEIP6:
      base = last / 2;
      divisor = 2;
      break;
    default: {
      const STAT_HASHTABLE *t = scanner->scan_hash;
      divisor = t != nullptr && t->freeIdx == t->nMaxHashSize ? 8 : 4;
      break;
    }
  }
  scanner->rand_state = (scanner->rand_state * 1103515245u + 12345u) & 0x7fffffffu;
  // A highest rank below the divisor would divide by zero: use 1 instead.
  unsigned span = last / divisor;
  if (span == 0) span = 1;
  return base + scanner->rand_state % span;
}

}  // extern "C"
