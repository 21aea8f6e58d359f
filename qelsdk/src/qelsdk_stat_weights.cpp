// Feature weights, the increment through which counts enter a table, the
// recalculation pass, and the read-only queries over the tables.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "qelsdk_handle.h"
#include "qelsdk_delivery.h"
#include "qelsdk_errors.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_stat.h"
#include "qelsdk_stat_internal.h"

namespace {

// Scores records of the statistics hash tables and files them under a rank that follows from the
// score. qelsdk_stat_incr merges incoming counts into a stored record or builds a new one, then
// WeightOf yields the rank for shash_update or shash_insert. recalc_traffic_index_of_table later
// blends the counters into slower-moving indexes and lets records sink. Both work on a table
// handed to them and contain no locking of their own, whereas the queries and the viewer hold a
// StatTableLock while they touch records. Extended values are edited in a StatExtCopy, so a change
// reaches the record only through store().
constexpr const char *kSrc = "qelsdk_stat_weights";

// Weight factor of a feature: how far up the ranks its records may climb.
// Addresses and domains that identify senders rank highest.
constexpr double FeatureFactor(unsigned feature, const stat_anyext *ext) {
  // calc_weight multiplies its base by this factor and truncates: with a base of 49, a factor of
  // 0.4 gives 19 and 0.25 gives 12. No factor may exceed 1.0, or the final weight could pass the
  // table's highest rank.
  switch (feature) {
    case QELSDK_FEATURE_OF(THEDOMAIN):
    case QELSDK_FEATURE_OF(THEFROMEMAIL):
    case QELSDK_FEATURE_OF(THEHEADERTOEMAIL):
    case QELSDK_FEATURE_OF(THERCPTTOEMAIL):
    case QELSDK_FEATURE_OF(THESMTPFROMEMAIL):
      return 0.4;
    case QELSDK_FEATURE_OF(THEPHONE):
    case QELSDK_FEATURE_OF(THEIPDOMAIN):
    case QELSDK_FEATURE_OF(THEIP6DOMAIN):
      return 0.25;
    case QELSDK_FEATURE_OF(THERFDOMAIN1):
    case QELSDK_FEATURE_OF(THERFDOMAIN2):
      return 0.75;
    case QELSDK_FEATURE_OF(THEHEADERTOUSER):
    case QELSDK_FEATURE_OF(THEFROMUSER):
    case QELSDK_FEATURE_OF(THERCPTTOUSER):
    case QELSDK_FEATURE_OF(THESMTPFROMUSER):
      return 0.5;
    case QELSDK_FEATURE_IP:
    case QELSDK_FEATURE_IP6:
      // An IP record with traffic, current or remembered in its index, gets the full factor. A
      // null ext is treated like one without traffic.
      return ext != nullptr && (ext->extIP.seen.traffic != 0 || ext->extIP.index.traffic != 0) ? 1.0
                                                                                           : 0.7;
    default: return 0.1;
  }
}

bool HasIpExt(unsigned f) { return f == QELSDK_FEATURE_IP || f == QELSDK_FEATURE_IP6; }

// A key in the caller's buffer: feature byte, token, NUL. Returns its length
// (token length + 1).
unsigned BuildKey(char *buf, unsigned feature, const char *token, int tok_len) {
  // The buffer needs tok_len + 2 bytes, because the NUL is written but not counted. A token of 3
  // bytes gives a key length of 4 and fills 5 bytes.
  buf[0] = static_cast<char>(feature);
  if (tok_len > 0) std::memcpy(buf + 1, token, static_cast<size_t>(tok_len));
  buf[tok_len + 1] = '\0';
  return static_cast<unsigned>(tok_len) + 1;
}

bool FeaturePasses(const qel_sdk *h, unsigned feature) {
  const bool local = h->select_local &&
                     qelsdk_select_local_stats(const_cast<qel_sdk *>(h),
                                               static_cast<QELSDK_FEATURE_TYPE>(feature)) ==
                         QELSDK_PASS;
  // A feature that the local map rejects is not refused yet; it still gets its chance with the
  // global map below. A null map accepts every feature.
  if (local && (h->maps.local_table_input_map == nullptr ||
                qelsdk_feature_map_test(h->maps.local_table_input_map, feature)))
    return true;
  return h->maps.table_input_map == nullptr || qelsdk_feature_map_test(h->maps.table_input_map, feature);
}

// Adds one record's counts to another's. The two blended indexes are left alone, since they change
// in the recalculation pass.
void AddCounters(stat_value *to, const stat_value *from) {
  stat_value_cnt &d = to->cnt;
  const stat_value_cnt &s = from->cnt;
  d.total += s.total;
  d.ham += s.ham;
  d.spam += s.spam;
  d.spam_bait += s.spam_bait;
  d.lbl7_spam += s.lbl7_spam;
  d.lbl7_ham += s.lbl7_ham;
  d.dnsbl7_spam += s.dnsbl7_spam;
  d.dnsbl7_ham += s.dnsbl7_ham;
  d.msgbl_spam += s.msgbl_spam;
  d.msgbl_ham += s.msgbl_ham;
  d.EC_hit += s.EC_hit;
  d.ol1_threshold += s.ol1_threshold;
  d.dnsbl7_pink += s.dnsbl7_pink;
  // Counts how many increments carried the mark, not the sum of their values: an incoming 5 still
  // adds 1.
  if (s.suspect_phish != 0) d.suspect_phish += 1;
  to->seen.traffic += from->seen.traffic;
}

int WeightOf(qel_sdk *h, qel_table *t, unsigned feature, const char *token, int tok_len,
             int existing, stat_value *value, stat_anyext *ext, void *userdata) {
  // A host callback replaces the built-in formula entirely. Callbacks receive the feature number
  // raised by 4096, while calc_weight takes the plain number.
  if (h->stat_calc_weight_callback != nullptr)
    return h->stat_calc_weight_callback(h, static_cast<int>(feature + 4096), token, tok_len,
                                        existing, value, ext, userdata);
  return calc_weight(&t->stat_hash, static_cast<QELSDK_FEATURE_TYPE>(feature), token, tok_len,
                     value, ext);
}

bool IsLocalFeature(qel_sdk *h, unsigned feature) {
  return qelsdk_select_local_stats(h, static_cast<QELSDK_FEATURE_TYPE>(feature)) == QELSDK_PASS;
}

// Locks the table that holds the key into `lock`; 0, or 1 (logged).
int LockTableOfKey(qel_sdk *h, unsigned feature, const char *key, unsigned keylen,
                   std::optional<StatTableLock> &lock) {
  unsigned index = 0;
  int is_local = 0;
  if (qelsdk_stat_table_of_key(h, feature, reinterpret_cast<const unsigned char *>(key), keylen,
                               &index, &is_local) == QELSDK_OK) {
    // The lock object is built inside the caller's optional so that the lock outlives this
    // function. Callers must return at once on failure, as the optional may then hold a lock that
    // was not obtained.
    lock.emplace(h, is_local != 0, index);
    if (lock->Lock() == QELSDK_OK) return QELSDK_OK;
  }
  QELSDK_ERROR(kSrc, __func__, __LINE__, 0, 1, "Unable to lock statistics table");
  return QELSDK_FAIL;
}

// Releases `lock`; 0, or 1 (logged).
int UnlockTable(StatTableLock &lock) {
  if (lock.Unlock() != QELSDK_OK) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, 1, "Unable to unlock statistics table");
    return QELSDK_FAIL;
  }
  return QELSDK_OK;
}

// The table item of one queried feature, looked up with its table locked.
struct QueriedItem {
  // Room for the feature byte, the longest token and the NUL that BuildKey writes.
  char key[QELSDK_STAT_MAX_TOKEN + 2];
  unsigned keylen = 0;
  // Optional because the table, and so the lock object, can be chosen only after the key has been
  // built.
  std::optional<StatTableLock> lock;
  qel_table *table = nullptr;
  PSTAT_HASHITEM item = nullptr;  // null when the table has no such item
};

// Builds the key of a feature, locks the table that holds it and searches
// the table. 0 with the table held, or 1 (logged) when it cannot be locked.
// REQUIRES: the query passed ValidQuery.
int FindQueried(qel_sdk *h, QELSDK_FEATURE_TYPE feature_type, const char *feature,
                int feature_len, QueriedItem *q) {
  q->keylen = BuildKey(q->key, feature_type, feature, feature_len);
  if (LockTableOfKey(h, feature_type, q->key, q->keylen, q->lock) != QELSDK_OK) return QELSDK_FAIL;
  q->table = q->lock->table();
  // The item belongs to the table, so callers copy what they need from it before they unlock.
  q->item = shash_search(&q->table->stat_hash, q->key, static_cast<uint16_t>(q->keylen));
  return QELSDK_OK;
}

bool ValidQuery(QELSDK_FEATURE_TYPE feature_type, const char *feature, int feature_len) {
  // The upper length limit is what keeps BuildKey inside QueriedItem::key, so this test has to
  // come before FindQueried.
  return feature != nullptr && feature_type >= 1 && feature_type <= QELSDK_FEATURE_MAX &&
         feature_len >= 1 && feature_len <= QELSDK_STAT_MAX_TOKEN;
}

// Walks one locked table's ranks from the lowest up and calls
// fn(item, cursor) for every record, the items of a rank in order. `cursor`
// is the rank's own cursor: fn may move the item it was handed to a lower
// rank with range_rerange_item(item, cursor, ...), which keeps the cursor's
// head current. The next item is taken before fn runs, so the walk neither
// loses its place nor visits a moved item again (lower ranks are behind it).
// No allocation: the walk is bounded by the table's capacity per rank.
template <typename Fn>
bool ForEachItem(qel_table *t, Fn fn) {
  STAT_RANGEITEM cursor;
  for (STAT_RANGEITEM *c = range_first(&t->stat_hash, &cursor); c != nullptr;
       c = range_next(c)) {
    // The budget starts afresh for each rank and ends the loop even if the links of a rank were to
    // form a circle.
    uint32_t budget = t->stat_hash.nMaxHashSize;
    PSTAT_HASHITEM it = range_item_first(c);
    while (it != nullptr && budget-- > 0) {
      PSTAT_HASHITEM next = range_item_next(c);
      // Items without a key are passed over without calling fn. A false result from fn ends the
      // whole walk, not just the current rank.
      if (it->pKey != nullptr && !fn(it, c)) return false;
      it = next;
    }
  }
  return true;
}

// Adds the seven domain counters of `in` to `out`.
void AddDomainCounters(stat_ipdomext *out, const stat_ipdomext *in) {
  out->spf_passed += in->spf_passed;
  out->spf_sfail += in->spf_sfail;
  out->spf_hfail += in->spf_hfail;
  out->dk_stat_ok += in->dk_stat_ok;
  out->dk_stat_badsig += in->dk_stat_badsig;
  out->dk_stat_nosig += in->dk_stat_nosig;
  out->is_sender += in->is_sender;
}

}  // namespace

extern "C" {

// Moves an index towards the current count, faster upwards than downwards. From 100 with a count
// of 200 it becomes (900 + 2000) / 19 = 152; from 200 with a count of 100 it becomes (4800 + 1000)
// / 34 = 170. Equal values stay unchanged.
uint32_t qelsdk_stat_blend(uint32_t old_index, uint32_t current) {
  // Zero means there is no history yet, so the first count is taken whole instead of being
  // averaged with nothing.
  if (old_index == 0) return current;
  // 64-bit intermediates: 24 * old cannot wrap for any 32-bit index.
  const uint64_t o = old_index;
  const uint64_t c = current;
  if (current > old_index) return static_cast<uint32_t>((9 * o + 10 * c) / 19);
  return static_cast<uint32_t>((24 * o + 10 * c) / 34);
}

// The weight is a feature-dependent part a plus a share of base that shrinks as ham and spam
// contradict each other. With a highest rank of 100, base is 49 and a factor of 0.25 gives a = 12.
// For total 10, ham 6 and spam 2, n is 10 - 6 - 2 + 4 = 6, the share is 49 * 6 / 10 = 29, and the
// weight is 41.
int calc_weight(STAT_HASHTABLE *shash, QELSDK_FEATURE_TYPE feature, const char *, int,
                stat_value *value, stat_anyext *ext_value) {
  if (shash == nullptr) return 0;
  const uint16_t last = shash->range.last_range;
  // RAW records go straight to the highest rank, whatever their counters say.
  if (feature == QELSDK_FEATURE_RAW) return last;
  // base = R / 2 - 1; a highest rank below 2 gives 0 instead of wrapping.
  const uint16_t half = static_cast<uint16_t>(last / 2);
  const uint16_t base = half > 0 ? static_cast<uint16_t>(half - 1) : 0;
  const uint16_t a =
      static_cast<uint16_t>(std::trunc(static_cast<double>(base) * FeatureFactor(feature, ext_value)));
  if (value == nullptr) return a / 2;
  const uint32_t t = value->cnt.total;
  const uint32_t hm = value->cnt.ham;
  const uint32_t sp = value->cnt.spam;
  // Records whose whole total is of one class get half of a. All-zero counters match here too, so
  // a record that was reset falls to this level at the next recalculation.
  if ((t == hm && sp == 0) || (t == sp && hm == 0)) return a / 2;
  uint32_t k;
  if (sp != 0) {
    k = hm > sp ? hm - sp : sp - hm;
  } else if (hm != 0) {
    // With ham but no spam, n below comes out as the full total, so the record receives the whole
    // of base on top of a.
    k = hm;
  } else if (t > 9) {
    // Unclassified traffic needs a total of at least 10 to earn the upper share; 9 or fewer stays
    // at a / 2.
    k = 0;
  } else {
    return a / 2;
  }
  // Counters that contradict each other (a zero total, or class counts above
  // the total) carry no share of the upper half.
  if (t == 0) return a / 2;
  // Signed 64-bit arithmetic lets class counts above the total turn negative here instead of
  // wrapping. With both classes present, n equals the total minus twice the smaller class, so it
  // cannot exceed the total.
  const int64_t n = static_cast<int64_t>(t) - hm - sp + k;
  if (n <= 0) return a;
  const long double share =
      static_cast<long double>(base) * static_cast<long double>(n) / static_cast<long double>(t);
  // Neither a nor the share can exceed base, so the sum is at most 2 * base, which for a highest
  // rank of 100 is 98.
  return a + static_cast<int>(std::trunc(share));
}

int qelsdk_stat_incr(qel_sdk *h, qel_table *t, int *inserted, const char *token, int tok_len,
                     QELSDK_FEATURE_TYPE feature, stat_value *cv_in, stat_anyext *ext_in,
                     void *ud_in, char *allocatedKey) {
  // Only features 1..205 have a place in a statistics file.
  if (h == nullptr || t == nullptr || feature < 1 || feature > QELSDK_FEATURE_MAX)
    return QELSDK_INVPARAM;
  // A feature that the input maps filter out is not an error: the call succeeds and the table
  // stays as it was.
  if (!FeaturePasses(h, feature)) return QELSDK_OK;
  char keybuf[QELSDK_STAT_MAX_TOKEN + 2];
  char *key;
  unsigned keylen;
  if (allocatedKey != nullptr) {
    // The key length is tok_len + 1 and is passed on as a 16-bit number, so 65534 is the longest
    // token that fits.
    if (tok_len < 0 || tok_len > 65534) return QELSDK_INVPARAM;
    key = allocatedKey;
    keylen = static_cast<unsigned>(tok_len) + 1;
  } else {
    if (tok_len < 0 || tok_len > QELSDK_STAT_MAX_TOKEN || (tok_len > 0 && token == nullptr))
      return QELSDK_INVPARAM;
    key = keybuf;
    keylen = BuildKey(keybuf, feature, token, tok_len);
  }
  if (inserted != nullptr) *inserted = 0;
  // The token is read back from the key from here on, because token itself may be null when the
  // caller supplies allocatedKey.
  const char *tok = key + 1;
  const int atserver = h->scanners == nullptr ? 1 : 0;

  PSTAT_HASHITEM item = shash_search(&t->stat_hash, key, static_cast<uint16_t>(keylen));
  // In this branch a record passed as allocatedKey is not taken over by the table. *inserted stays
  // 0, which tells the caller that it still owns the block.
  if (item != nullptr) {
    char *skey = static_cast<char *>(item->pKey);
    stat_value *v = qelsdk_stat_record_value(skey);
    // Merges and callbacks work on an aligned copy of the extended value,
    // written back after each step that may change it.
    StatExtCopy ext_copy(skey, keylen);
    stat_anyext *ext = ext_copy.get();
    void *ud = h->userdata_length != 0 ? qelsdk_stat_record_userdata(skey, keylen) : nullptr;
    // This test must precede AddCounters, after which the total would no longer show that the
    // record had been empty.
    if (v->cnt.total == 0) t->real_stats_count++;
    if (cv_in != nullptr) AddCounters(v, cv_in);
    if (ext_in != nullptr && ext != nullptr) {
      if (feature == QELSDK_FEATURE_DOMAIN || HasIpExt(feature) || feature == QELSDK_FEATURE_RULE) {
        const int rc = qelsdk_update_ext_value(atserver, feature, ext, ext_in);
        ext_copy.store();
        if (rc != QELSDK_OK) return rc;
      } else if (feature == QELSDK_FEATURE_RAW && h->update_rawdata_callback != nullptr) {
        const int rc = h->update_rawdata_callback(h, THERAW, v, cv_in, ext, ext_in);
        // Stored before the result is examined, so whatever the callback changed in the copy
        // reaches the record even on the early return.
        ext_copy.store();
        if (rc != QELSDK_OK) return rc;
      }
    }
    if (h->update_userdata_callback != nullptr && ud != nullptr && ud_in != nullptr)
      h->update_userdata_callback(h, static_cast<int>(feature + 4096), tok, tok_len, v, ext,
                                  ud_in, ud);
    // Computed after all merging so that the rank reflects the new counts. The callback may have
    // edited ext as well, hence the further store before the item is moved.
    const int w = WeightOf(h, t, feature, tok, tok_len, 1, v, ext, ud);
    ext_copy.store();
    return shash_update(&t->stat_hash, item, static_cast<rindex_t>(w & 0xffff));
  }

  // A new record.
  char *nkey;
  void *own_block = nullptr;  // a block allocated here, freed on failure
  if (allocatedKey != nullptr) {
    nkey = allocatedKey;
  } else {
    // One block holds the fixed value, the key right after it, and the further parts located by
    // the qelsdk_stat_record helpers. The table is given the key address, from which the value is
    // found again. calloc makes every part the caller did not supply start as zero.
    const size_t size = qelsdk_stat_record_size(feature, keylen, h->userdata_length);
    own_block = std::calloc(1, size);
    if (own_block == nullptr) return QELSDK_NMEM;
    nkey = static_cast<char *>(own_block) + QELSDK_STAT_VALUE_SIZE;
    std::memcpy(nkey, key, keylen + 1);
    if (cv_in != nullptr) std::memcpy(own_block, cv_in, sizeof(stat_value));
    if (ud_in != nullptr && h->userdata_length != 0)
      std::memcpy(qelsdk_stat_record_userdata(nkey, keylen), ud_in, h->userdata_length);
  }
  stat_value *v = qelsdk_stat_record_value(nkey);
  StatExtCopy ext_copy(nkey, keylen);
  stat_anyext *ext = ext_copy.get();
  void *ud = h->userdata_length != 0 ? qelsdk_stat_record_userdata(nkey, keylen) : nullptr;
  // Undoes a failed insertion. Only memory allocated in this call is released; a block passed as
  // allocatedKey stays with the caller.
  auto fail = [&](int rc) {
    if (own_block != nullptr) {
      if (feature == QELSDK_FEATURE_RULE && ext->extRule.len_binary != 0) std::free(ext->extRule.binary);
      if (feature == QELSDK_FEATURE_RAW && ext->extRaw.rawdata_len != 0) std::free(ext->extRaw.rawdata);
      std::free(own_block);
    }
    return rc;
  };
  if (ext_in != nullptr && ext != nullptr && own_block != nullptr) {
    if (feature == QELSDK_FEATURE_DOMAIN || HasIpExt(feature)) {
      std::memcpy(ext, ext_in, QELSDK_STAT_EXT_SIZE(feature));
    } else if (feature == QELSDK_FEATURE_RULE) {
      // The structure copy also brings the caller's blob pointer, so pointer and length are
      // cleared at once. The length is set again only after the allocation succeeded, which keeps
      // fail() from freeing the caller's blob.
      ext->extRule = ext_in->extRule;
      ext->extRule.binary = nullptr;
      ext->extRule.len_binary = 0;
      if (ext_in->extRule.len_binary != 0) {
        ext->extRule.binary = std::malloc(ext_in->extRule.len_binary);
        if (ext->extRule.binary == nullptr) return fail(QELSDK_NMEM);
        if (ext_in->extRule.binary != nullptr)
          std::memcpy(ext->extRule.binary, ext_in->extRule.binary, ext_in->extRule.len_binary);
        else
          std::memset(ext->extRule.binary, 0, ext_in->extRule.len_binary);
        ext->extRule.len_binary = ext_in->extRule.len_binary;
      }
    } else if (feature == QELSDK_FEATURE_RAW) {
      ext->extRaw.rawdata = nullptr;
      ext->extRaw.rawdata_len = 0;
      if (ext_in->extRaw.rawdata_len != 0) {
        // The buffer is zeroed and has the incoming size, ready for the callback to fill. Without
        // a callback the bytes are copied as they are.
        ext->extRaw.rawdata = std::calloc(1, ext_in->extRaw.rawdata_len);
        if (ext->extRaw.rawdata == nullptr) return fail(QELSDK_NMEM);
        ext->extRaw.rawdata_len = ext_in->extRaw.rawdata_len;
      }
      if (h->update_rawdata_callback != nullptr) {
        // v already contains the counts of cv_in here, copied when the block was built, unlike in
        // the merge branch where they were added to older counts.
        const int rc = h->update_rawdata_callback(h, THERAW, v, cv_in, ext, ext_in);
        if (rc != QELSDK_OK) return fail(rc);
      } else if (ext->extRaw.rawdata_len != 0 && ext_in->extRaw.rawdata != nullptr) {
        std::memcpy(ext->extRaw.rawdata, ext_in->extRaw.rawdata, ext->extRaw.rawdata_len);
      }
    }
  }
  // Every new RULE record given an incoming value starts its running sum at
  // that value's average, counted once.
  if (feature == QELSDK_FEATURE_RULE && ext != nullptr && ext_in != nullptr) {
    ext->extRule.count = 1;
    ext->extRule.sum = ext_in->extRule.avg;
  }
  const int w = WeightOf(h, t, feature, nkey + 1, tok_len, 0, v, ext_in != nullptr ? ext : nullptr,
                         ud);
  // Must come before the insertion: the new blob pointers exist only in the copy until now.
  ext_copy.store();

  // Save on overflow: a full table is written out and purged before it
  // takes the new record, instead of evicting the lowest-ranked one.
  if (static_cast<uint32_t>(t->real_stats_count) >= t->stat_hash.nMaxHashSize) {
    // Picks which kind of table to save: 1 for local, 0 for global. If the matching option is off,
    // which stays -1 and the insertion goes ahead on the full table.
    const bool local = IsLocalFeature(h, feature);
    int which = -1;
    if (h->select_local && h->save_on_local_overflow && h->local_table.count > 0 && local)
      which = 1;
    else if (h->save_on_overflow && h->tables.count > 0 && !local)
      which = 0;
    if (which >= 0) {
      const int rc = qelsdk_stat_save_table_on_overflow(h, t, which);
      // Having nothing to save does not stop the insertion; any other failure drops the new
      // record.
      if (rc != QELSDK_OK && rc != QELSDK_NODATA) return fail(rc);
    }
  }

  // On success the table holds the record and its blobs, so own_block must not be freed after this
  // point.
  item = shash_insert(&t->stat_hash, nkey, static_cast<uint16_t>(keylen),
                      static_cast<rindex_t>(w & 0xffff));
  if (item == nullptr) {
    qelsdk_assert_log(kSrc, __func__, __LINE__, "pitem");
    return fail(QELSDK_NMEM);
  }
  t->real_stats_count++;
  if (inserted != nullptr) *inserted = 1;
  return QELSDK_OK;
}

// Returns how many records had nonzero counters, judged before any reset. With short_term_only
// set, just the index fed by the total is blended; otherwise the traffic indexes are updated too.
int recalc_traffic_index_of_table(qel_table *t, int short_term_only, int reset_counters) {
  if (t == nullptr) return 0;
  int non_null = 0;
  ForEachItem(t, [&](PSTAT_HASHITEM it, STAT_RANGEITEM *from) {
    // Remembered so that the new weight can be compared with the rank the item is leaving.
    const rindex_t current = from->range_index;
    char *key = static_cast<char *>(it->pKey);
    const unsigned feature = static_cast<unsigned char>(key[0]);
    stat_value *v = qelsdk_stat_record_value(key);
    StatExtCopy ext_copy(key, it->nLen);
    stat_anyext *ext = ext_copy.get();
    v->index_short.traffic = qelsdk_stat_blend(v->index_short.traffic, v->cnt.total);
    if (!short_term_only) {
      v->index.traffic = qelsdk_stat_blend(v->index.traffic, v->seen.traffic);
      // Blended before the weight is computed, since a nonzero index keeps an IP at the full
      // factor after its traffic was cleared. Without new traffic an index of 3 goes to 2, 1 and
      // then 0, and the factor drops to 0.7.
      if (HasIpExt(feature))
        ext->extIP.index.traffic = qelsdk_stat_blend(ext->extIP.index.traffic, ext->extIP.seen.traffic);
    }
    const int w = calc_weight(&t->stat_hash, static_cast<QELSDK_FEATURE_TYPE>(feature), key + 1,
                              it->nLen - 1, v, ext);
    bool counts = v->cnt.total != 0;
    if (HasIpExt(feature)) {
      // Reads the six grey counters and the seven domain counters as one run of 13, so cnt and
      // ext_cnt must remain adjacent 32-bit fields in that order.
      const uint32_t *c = &ext->extIP.cnt.grey_invoked;
      for (int i = 0; i < 13 && !counts; ++i) counts = c[i] != 0;
    } else if (feature == QELSDK_FEATURE_DOMAIN) {
      const uint32_t *c = &ext->extDom.spf_passed;
      for (int i = 0; i < 7 && !counts; ++i) counts = c[i] != 0;
    } else if (!short_term_only) {
      counts = counts || v->seen.traffic != 0;
    }
    if (counts) ++non_null;
    // Clearing comes last because the indexes, the weight and the count above all use the old
    // values.
    if (reset_counters) {
      std::memset(&v->cnt, 0, sizeof(v->cnt));
      if (HasIpExt(feature)) {
        std::memset(&ext->extIP.cnt, 0, sizeof(ext->extIP.cnt));
        std::memset(&ext->extIP.ext_cnt, 0, sizeof(ext->extIP.ext_cnt));
      } else if (feature == QELSDK_FEATURE_RAW && ext->extRaw.rawdata_len != 0) {
        // Zeroes the payload in place; the block and its length are kept for later increments.
        std::memset(ext->extRaw.rawdata, 0, ext->extRaw.rawdata_len);
      }
      // A short-term pass leaves the traffic counts standing, because the next full pass still has
      // to blend them.
      if (!short_term_only) {
        v->seen.traffic = 0;
        if (HasIpExt(feature)) ext->extIP.seen.traffic = 0;
      }
    }
    ext_copy.store();
    // Recalculation only lowers ranks.
    if (current > w) {
      STAT_RANGEITEM to;
      // If the target rank cannot be obtained, the item simply stays where it is and the walk
      // continues.
      if (range_get(&t->stat_hash, static_cast<rindex_t>(w), &to) == nullptr) {
        qelsdk_assert_log(kSrc, __func__, __LINE__, "prange_weight");
      } else {
        range_rerange_item(it, from, &to);
      }
    }
    return true;
  });
  return non_null;
}

int qelsdk_query_feature_ext(qel_sdk *h, QELSDK_FEATURE_TYPE feature_type, const char *feature,
                             int feature_len, stat_value *cv_out, stat_anyext *ext_out,
                             void *ud_out) {
  if (h == nullptr || !ValidQuery(feature_type, feature, feature_len)) return QELSDK_INVPARAM;
  QueriedItem q;
  if (FindQueried(h, feature_type, feature, feature_len, &q) != QELSDK_OK) return QELSDK_FAIL;
  const unsigned keylen = q.keylen;
  int rc = QELSDK_NODATA;
  if (q.item != nullptr) {
    rc = QELSDK_OK;
    const char *skey = static_cast<const char *>(q.item->pKey);
    // Results are copied while the table is locked, so the caller receives no pointer into the
    // table.
    if (cv_out != nullptr) *cv_out = *qelsdk_stat_record_value(skey);
    StatExtCopy ext_copy(skey, keylen);
    const stat_anyext *ext = ext_copy.get();
    // For RULE records and features without an extended value, ext_out is left untouched.
    if (ext_out != nullptr && ext != nullptr) {
      if (HasIpExt(feature_type)) {
        ext_out->extIP = ext->extIP;
      } else if (feature_type == QELSDK_FEATURE_DOMAIN) {
        ext_out->extDom = ext->extDom;
      } else if (feature_type == QELSDK_FEATURE_RAW) {
        // Cleared first so that an empty payload or a failed allocation leaves a null pointer with
        // length 0.
        ext_out->extRaw.rawdata = nullptr;
        ext_out->extRaw.rawdata_len = 0;
        if (ext->extRaw.rawdata_len != 0) {
          void *copy = std::malloc(ext->extRaw.rawdata_len);
          if (copy == nullptr) {
            rc = QELSDK_NMEM;
          } else {
            std::memcpy(copy, ext->extRaw.rawdata, ext->extRaw.rawdata_len);
            // The caller owns this copy and has to free it.
            ext_out->extRaw.rawdata = copy;
            ext_out->extRaw.rawdata_len = ext->extRaw.rawdata_len;
          }
        }
      }
    }
    if (ud_out != nullptr && h->userdata_length != 0)
      std::memcpy(ud_out, qelsdk_stat_record_userdata(skey, keylen), h->userdata_length);
  }
  if (UnlockTable(*q.lock) != QELSDK_OK) {
    // The caller sees a failure and would not expect a payload to free, so the copy is released
    // here. Testing rc first ensures that the raw fields were set by this call.
    if (rc == QELSDK_OK && feature_type == QELSDK_FEATURE_RAW && ext_out != nullptr &&
        ext_out->extRaw.rawdata_len != 0) {
      std::free(ext_out->extRaw.rawdata);
      ext_out->extRaw.rawdata = nullptr;
      ext_out->extRaw.rawdata_len = 0;
    }
    return QELSDK_FAIL;
  }
  return rc;
}

int qelsdk_query_feature(qel_sdk *h, QELSDK_FEATURE_TYPE feature_type, const char *feature,
                         int feature_len, stat_value *cv_out, stat_anyext *ext_out) {
  return qelsdk_query_feature_ext(h, feature_type, feature, feature_len, cv_out, ext_out, nullptr);
}

int qelsdk_get_feature_weight(qel_sdk *h, QELSDK_FEATURE_TYPE feature_type, const char *feature,
                              int feature_len, unsigned int *weight) {
  // Cleared before the other checks so that an invalid query or an absent record leaves 0 in the
  // output.
  if (weight != nullptr) *weight = 0;
  if (h == nullptr || weight == nullptr || !ValidQuery(feature_type, feature, feature_len))
    return QELSDK_INVPARAM;
  QueriedItem q;
  if (FindQueried(h, feature_type, feature, feature_len, &q) != QELSDK_OK) return QELSDK_FAIL;
  int rc = QELSDK_NODATA;
  if (q.item != nullptr) {
    *weight = shash_get_item_range(&q.table->stat_hash, q.item);
    rc = QELSDK_OK;
  }
  if (UnlockTable(*q.lock) != QELSDK_OK) return QELSDK_FAIL;
  return rc;
}

// Visits the global tables first and then the local ones, locking one table at a time. view_record
// runs with that lock held, and a nonzero return ends the walk with QELSDK_FAIL.
int qelsdk_view_statistics(qel_sdk *h, QELSDK_VIEW_STATS_RECORD view_record, void *ucontext) {
  if (h == nullptr || view_record == nullptr) return QELSDK_INVPARAM;
  if (h->tables.count <= 0) return QELSDK_OK;
  const int nglobal = h->tables.count;
  const int nlocal = h->select_local ? h->local_table.count : 0;
  for (int i = 0; i < nglobal + nlocal; ++i) {
    const bool local = i >= nglobal;
    StatTableLock lock(h, local, local ? 0u : static_cast<unsigned>(i));
    if (lock.Lock() != QELSDK_OK) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, 1, "Unable to lock statistics table");
      return QELSDK_FAIL;
    }
    qel_table *t = lock.table();
    const bool stopped = !ForEachItem(t, [&](PSTAT_HASHITEM it, STAT_RANGEITEM *) {
      const char *key = static_cast<const char *>(it->pKey);
      const unsigned feature = static_cast<unsigned char>(key[0]);
      void *ud = h->userdata_length != 0 ? qelsdk_stat_record_userdata(key, it->nLen) : nullptr;
      StatExtCopy ext(key, it->nLen);
      const bool go_on = view_record(ucontext, static_cast<int>(feature + 4096), key + 1,
                                     it->nLen - 1, qelsdk_stat_record_value(key), ext.get(),
                                     ud) == 0;
      // Stored even when the callback asks to stop, so its changes to the extended value are kept.
      ext.store();
      return go_on;
    });
    // The unlock comes before the test of stopped, so that an early end does not leave the table
    // locked.
    if (UnlockTable(lock) != QELSDK_OK) return QELSDK_FAIL;
    if (stopped) return QELSDK_FAIL;
  }
  return QELSDK_OK;
}

// The result lives inside the handle: it must not be freed, and the next call overwrites it.
// Without scanners all sums are zero.
const sum_processed *qelsdk_get_sum_processed(qel_sdk *h) {
  if (h == nullptr) return nullptr;
  sum_processed &s = h->summary;
  std::memset(&s, 0, sizeof(s));
  for (int i = 0; h->scanners != nullptr && i < h->scanners_count; ++i) {
    const sum_processed &p = h->scanners[i].processed;
    s.msg_processed += p.msg_processed;
    s.msg_skipped += p.msg_skipped;
    s.parts_processed += p.parts_processed;
    s.parts_skipped += p.parts_skipped;
    s.msgs_total += p.msgs_total;
    s.time_total.tv_sec += p.time_total.tv_sec;
    s.time_total.tv_usec += p.time_total.tv_usec;
    // Carries whole seconds after every scanner. Adding 0.7 s and 0.6 s gives 1300000
    // microseconds, which becomes one more second and 300000.
    s.time_total.tv_sec += s.time_total.tv_usec / 1000000;
    s.time_total.tv_usec %= 1000000;
    if (p.max_throughput > s.max_throughput) s.max_throughput = p.max_throughput;
    // Zero stands for no minimum taken yet, so the first scanner's value is accepted as it is.
    if (s.min_throughput == 0 || p.min_throughput < s.min_throughput)
      s.min_throughput = p.min_throughput;
  }
  return &s;
}

// Merging of extended values: the increments of qelsdk_stat_incr and the
// external-value path share it.
int qelsdk_update_ext_value(int atserver, unsigned feature, stat_anyext *out,
                            const stat_anyext *in) {
  if (out == nullptr || in == nullptr) return QELSDK_INVPARAM;
  // Just the low byte selects the case, so a feature number raised by 4096 works as well as the
  // plain one.
  switch (feature & 0xff) {
    case QELSDK_FEATURE_DOMAIN:
      AddDomainCounters(&out->extDom, &in->extDom);
      return QELSDK_OK;
    case QELSDK_FEATURE_IP:
    case QELSDK_FEATURE_IP6: {
      stat_ipext &o = out->extIP;
      const stat_ipext &i = in->extIP;
      o.seen.traffic += i.seen.traffic;
      o.cnt.grey_invoked += i.cnt.grey_invoked;
      o.cnt.grey_early += i.cnt.grey_early;
      o.cnt.grey_passed += i.cnt.grey_passed;
      o.cnt.grey_awpassed += i.cnt.grey_awpassed;
      o.cnt.grey_awexpired += i.cnt.grey_awexpired;
      // Merged only when atserver is set, which qelsdk_stat_incr does for handles without
      // scanners.
      if (atserver) o.cnt.grey_switched += i.cnt.grey_switched;
      AddDomainCounters(&o.ext_cnt, &i.ext_cnt);
      return QELSDK_OK;
    }
    case QELSDK_FEATURE_RULE: {
      stat_rule &o = out->extRule;
      const stat_rule &i = in->extRule;
      // Grow the binary block first so that a failure leaves `out` whole.
      if (i.len_binary != 0 && o.len_binary < i.len_binary) {
        // A recorded length of 0 means there is no block to grow, so realloc gets null and acts
        // like malloc.
        void *grown = std::realloc(o.len_binary != 0 ? o.binary : nullptr, i.len_binary);
        if (grown == nullptr) return QELSDK_NMEM;
        o.binary = grown;
      }
      // A stored minimum of 0 counts as unset and is replaced by the incoming one.
      o.min = o.min == 0 ? i.min : (i.min < o.min ? i.min : o.min);
      if (i.max > o.max) o.max = i.max;
      o.sum += i.sum;
      const uint32_t c = o.count;
      o.count = c + 1;
      // c is the count before this value, so 99 means the hundredth has just been added. The
      // running sum then restarts from zero for the next block.
      if (c == 99) {
        // A block of 100 is complete: it becomes the reference sum.
        o.sum100 = o.sum;
        o.avg = o.sum100 / 100;
        o.count = 0;
        o.sum = 0;
      } else if (o.sum100 == 0) {
        // No block is complete yet, so this is the plain average: a stored sum of 40 with count 1
        // and an incoming 60 give 100 / 2 = 50.
        o.avg = (o.sum100 + o.sum) / (c + 1);
      } else {
        // The reference block weighs as 100 values beside the c + 1 new ones. With sum100 at 5000
        // and a first new value of 70, the average is 5070 / 101 = 50.
        o.avg = (o.sum100 + o.sum) / (c + 101);
      }
      if (i.len_binary != 0) {
        if (i.binary != nullptr) std::memcpy(o.binary, i.binary, i.len_binary);
        // The length follows the latest blob even when it is shorter; the larger block is kept in
        // that case.
        o.len_binary = i.len_binary;
      }
      return QELSDK_OK;
    }
    default:
      // Other features have no merge rule here, so qelsdk_stat_incr checks the feature before it
      // calls.
      return QELSDK_FAIL;
  }
}

}  // extern "C"
