// Saving the statistics tables into statistics files: unique file names,
// the selection of the items that go into a file (with the purge that starts
// a new counting period), the calculate-and-save operations over the global
// tables or the local table with their closing SUMMARY record, the save
// wrappers, and the save of a full table on overflow.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "qelsdk_handle.h"
#include "qelsdk_internal.h"
#include "qelsdk_stat.h"
#include "qelsdk_stat_internal.h"
#include "qelsdk_statfile.h"
#include "qelsdk_statfile_internal.h"

namespace {

// Both macros expand where the failure is noticed, so the logged file, function, line and errno
// belong to that place. A library call made between the failure and the macro can change the errno
// that is logged.
#define SV_ERROR(code, ...) QELSDK_ERROR(__FILE__, __func__, __LINE__, errno, (code), __VA_ARGS__)
#define SV_ERROR_NOSTAT(code, ...) \
  QELSDK_ERROR_ex(0, __FILE__, __func__, __LINE__, errno, (code), __VA_ARGS__)

// Size every path buffer in this file must have, since names are built with this bound and not
// with the caller's real buffer size.
constexpr size_t kPathMax = 4096;
constexpr unsigned kFeatSummary = QELSDK_FEATURE_OF(THESUMMARY);

// Feature n is bit (n-1)%8 of byte (n-1)/8, so feature 10 is bit 1 of byte 1. Numbers outside
// 1..QELSDK_FEATURE_MAX count as absent, which keeps the index inside the array. The map must not
// be null; the caller tests that first, because a null map there means no filter.
bool map_has(const feature_map *map, unsigned feature) {
  if (feature == 0 || feature > QELSDK_FEATURE_MAX) return false;
  return (map->bits[(feature - 1) / 8] >> ((feature - 1) % 8)) & 1;
}

bool is_ip(unsigned f) { return f == QELSDK_FEATURE_IP || f == QELSDK_FEATURE_IP6; }

// An item carries counts of the current period.
bool item_nonnull(unsigned feature, const stat_value *v, const stat_anyext *ext,
                  int short_term_only) {
  if (v->cnt.total != 0) return true;
  if (ext != nullptr && is_ip(feature)) {
    const stat_ipext &ip = ext->extIP;
    // The counters are or-ed together, so a single non-zero one is enough to make the item count
    // as used.
    return ip.cnt.grey_invoked | ip.cnt.grey_early | ip.cnt.grey_passed | ip.cnt.grey_awpassed |
           ip.cnt.grey_awexpired | ip.cnt.grey_switched | ip.ext_cnt.spf_passed |
           ip.ext_cnt.spf_sfail | ip.ext_cnt.spf_hfail | ip.ext_cnt.dk_stat_ok |
           ip.ext_cnt.dk_stat_badsig | ip.ext_cnt.dk_stat_nosig | ip.ext_cnt.is_sender;
  }
  if (ext != nullptr && feature == QELSDK_FEATURE_DOMAIN) {
    const stat_ipdomext &d = ext->extDom;
    return d.spf_passed | d.spf_sfail | d.spf_hfail | d.dk_stat_ok | d.dk_stat_badsig |
           d.dk_stat_nosig | d.is_sender;
  }
  return !short_term_only && v->seen.traffic != 0;
}

// Resets the counters of a visited item: the period's counters, the IP
// groups' thirteen counters, RAW payload bytes and, unless only short-term
// values are handled, the long-term traffic. Indices, DOMAIN and RULE values
// stay.
void purge_item(PSTAT_HASHITEM item, int short_term_only) {
  const unsigned char *key = static_cast<const unsigned char *>(item->pKey);
  // The first byte of a record key is its feature number; it decides which member of the extended
  // value may be read.
  const unsigned f = key[0];
  stat_value *v = qelsdk_stat_record_value(key);
  memset(&v->cnt, 0, sizeof v->cnt);
  if (!short_term_only) v->seen.traffic = 0;
  // The extended value is changed in a copy and goes back with store() at the end. Leaving between
  // the two, after a change, would lose the resets.
  StatExtCopy copy(key, item->nLen);
  stat_anyext *ext = copy.get();
  if (ext == nullptr) return;
  if (is_ip(f)) {
    memset(&ext->extIP.cnt, 0, sizeof ext->extIP.cnt);
    memset(&ext->extIP.ext_cnt, 0, sizeof ext->extIP.ext_cnt);
    if (!short_term_only) ext->extIP.seen.traffic = 0;
  } else if (f == QELSDK_FEATURE_RAW && ext->extRaw.rawdata != nullptr) {
    // Only the bytes are cleared; the buffer and its length stay with the record.
    memset(ext->extRaw.rawdata, 0, ext->extRaw.rawdata_len);
  }
  copy.store();
}

// Adds field by field, without a check for overflow. A counter added to stat_value_cnt has to be
// added here too: the purge clears the whole structure with memset, so a counter missing here
// would vanish without reaching the SUMMARY record.
void add_counters(stat_value_cnt *dst, const stat_value_cnt &src) {
  dst->total += src.total;
  dst->ham += src.ham;
  dst->spam += src.spam;
  dst->spam_bait += src.spam_bait;
  dst->lbl7_spam += src.lbl7_spam;
  dst->lbl7_ham += src.lbl7_ham;
  dst->dnsbl7_spam += src.dnsbl7_spam;
  dst->dnsbl7_ham += src.dnsbl7_ham;
  dst->msgbl_spam += src.msgbl_spam;
  dst->msgbl_ham += src.msgbl_ham;
  dst->EC_hit += src.EC_hit;
  dst->ol1_threshold += src.ol1_threshold;
  dst->dnsbl7_pink += src.dnsbl7_pink;
  dst->suspect_phish += src.suspect_phish;
}

// Items a purging save keeps ranked: the capacity of a global table less the
// unranged records spread over the global tables.
uint64_t save_quota(const qel_sdk *q, const qel_table *t) {
  const int n = q->tables.count;
  const uint64_t cap = n > 0 ? q->tables.tables[0].stat_hash.nMaxHashSize : t->stat_hash.nMaxHashSize;
  const uint64_t div = n > 0 ? static_cast<uint64_t>(n) : 1;
  // The division rounds up. With a capacity of 1024, 4 global tables and 1001 unranged records,
  // each table gives up 251 places and the quota is 773. Without global tables the divisor is 1.
  const uint64_t unranged = (q->unranged + div - 1) / div;
  // Both values are unsigned, so the comparison prevents a wrap to a huge quota when the unranged
  // share is larger than the capacity.
  return cap > unranged ? cap - unranged : 0;
}

// What one save writes and resets; the same selection is used for each table of the list. A null
// presave, a top of 0, a weight_threshold of 0 and a null map each switch their own filter off.
struct Selection {
  SAVE_STAT_HANDLE trh;
  QELSDK_SAVE_PREPROCESS_STATS_RECORD presave;
  int short_term_only;
  int nonull;
  int purge;  // QELSDK_PURGE_*
  unsigned top;
  unsigned weight_threshold;
  const feature_map *map;
};

// Writes the selected items of one locked table (see the header of
// qelsdk_calculate_save_statistics) and, with purge, resets the visited ones.
// Returns the first error, 14 when no record was written, else 0.
int _save_statistics(qel_sdk *q, qel_table *t, const Selection &s) {
  STAT_HASHTABLE *sh = &t->stat_hash;
  const uint64_t quota = save_quota(q, t);
  STAT_RANGEITEM base;
  bool have_base = false;
  PSTAT_HASHITEM base_last = nullptr;
  rindex_t base_r = 0;
  // A purging walk needs a base range, the place where items losing their rank go. The ranking
  // purge uses range 0, the counting purge the range that range_first finds. If there is none,
  // have_base stays false and counters are reset without moving anything.
  if (s.purge != QELSDK_PURGE_NONE) {
    have_base = s.purge == QELSDK_PURGE_RANKING ? range_get(sh, 0, &base) != nullptr
                             : range_first(sh, &base) != nullptr;
    // The caller has to read this count before calling, as it does when it decides whether the
    // table is worth writing.
    t->real_stats_count = 0;
    if (have_base) {
      base_r = base.range_index;
      // Items that move into the base range during this walk are not
      // visited again.
      base_last = range_item_last(&base);
    }
  }
  // Each range is copied into this list before its items are handled, because the loop moves items
  // to another range while it runs and could not follow the live links.
  std::vector<PSTAT_HASHITEM> items;
  uint64_t visited = 0;
  unsigned written = 0;
  // With purge, the first error ends the writing but not the walk, so the remaining ranges are
  // still reset and moved. The error is returned at the end.
  int error = QELSDK_OK;
  bool writing = true;  // false after a failing presave callback
  // Goes from the highest rank down, so that a record limit keeps the best items and the quota is
  // used up by them first. r is an int because the loop ends by going below 0.
  for (int r = sh->range.last_range; r >= 0; --r) {
    if (s.purge == QELSDK_PURGE_NONE) {
      // Without purge, range 0 is never written. A threshold of 5 also leaves out ranges 1 to 5,
      // so range 6 is the lowest one written. A purging walk must still visit all of these to
      // reset them, which is why the threshold is tested again for each item.
      if (r == 0) break;
      if (s.weight_threshold != 0 && static_cast<unsigned>(r) <= s.weight_threshold) continue;
    }
    const bool in_base = have_base && r == base_r;
    const uint64_t visited_at_start = visited;
    // If the list cannot be built, a purging save leaves this range as it is, with its counts and
    // its place, and goes on with the next one.
    if (!qelsdk_stat_snapshot_range(sh, static_cast<rindex_t>(r), base_last, in_base, &items)) {
      if (error == QELSDK_OK) error = QELSDK_NMEM;
      if (s.purge == QELSDK_PURGE_NONE) return error;
      continue;
    }
    for (PSTAT_HASHITEM it : items) {
      // Position of the item in the whole walk, across ranges. Items that are not written count as
      // well, since the quota is about rank and not about output.
      const uint64_t before = visited++;
      const unsigned char *key = static_cast<const unsigned char *>(it->pKey);
      const unsigned f = key[0];
      const stat_value *v = qelsdk_stat_record_value(key);
      StatExtCopy ext_copy(key, it->nLen);
      const stat_anyext *ext = ext_copy.get();
      bool skipped = false;  // left out by the presave callback: not purged
      if (writing && error == QELSDK_OK &&
          !(s.weight_threshold != 0 && static_cast<unsigned>(r) <= s.weight_threshold) &&
          (!s.nonull || item_nonnull(f, v, ext, s.short_term_only)) &&
          (s.map == nullptr || map_has(s.map, f))) {
        STAT_RECORD rec;
        qelsdk_stat_item_record(it, &rec);
        // Only the record about to be written loses its long-term traffic; the item in the table
        // keeps it.
        if (s.short_term_only) {
          rec.common_value.seen.traffic = 0;
          if (is_ip(f)) rec.ext_value.extIP.seen.traffic = 0;
        }
        rec.userdata_length = q->userdata_length;
        // The callback gets the full user data. The length is cut to userdata_save_length only
        // afterwards, just before the record is written.
        rec.userdata = q->userdata_length != 0 ? qelsdk_stat_record_userdata(key, it->nLen) : nullptr;
        int p = QELSDK_OK;
        if (s.presave != nullptr) p = s.presave(s.trh, &rec);
        // An item the callback passes over keeps its counts for a later save. It can still change
        // its range if the whole range is merged into the base range below.
        if (p == QELSDK_PASS) {
          skipped = true;
        } else if (p != QELSDK_OK) {
          SV_ERROR(p, "presave_record() callback returned error");
          error = p;
          writing = false;
          skipped = true;
        } else if (s.top == 0 || written < s.top) {
          rec.userdata_length = q->userdata_save_length;
          if (q->userdata_save_length == 0) rec.userdata = nullptr;
          const int w = qelsdk_save_record(s.trh, &rec);
          if (w != QELSDK_OK) {
            SV_ERROR_NOSTAT(w, "qelsdk_save_record() returned error");
            if (s.purge == QELSDK_PURGE_NONE) return w;
            error = w;
          } else {
            ++written;
          }
        }
      }
      if (s.purge == QELSDK_PURGE_NONE || skipped) continue;
      // Past the quota, items lose their rank one at a time, which splits the range in which the
      // quota runs out. An item already in the base range is left where it is.
      if (s.purge == QELSDK_PURGE_COUNTS && have_base && before > quota && shash_get_item_range(sh, it) != base_r) {
        STAT_RANGEITEM from, to;
        if (range_get(sh, static_cast<rindex_t>(r), &from) != nullptr &&
            range_get(sh, base_r, &to) != nullptr)
          range_rerange_item(it, &from, &to);
      }
      purge_item(it, s.short_term_only);
    }
    // Ranges walked after the quota is used up go to the base range whole.
    if (have_base && r != base_r &&
        (s.purge == QELSDK_PURGE_RANKING || (s.purge == QELSDK_PURGE_COUNTS && visited_at_start > quota))) {
      STAT_RANGEITEM src, dst;
      if (range_get(sh, static_cast<rindex_t>(r), &src) != nullptr &&
          range_get(sh, base_r, &dst) != nullptr)
        range_merge(&src, &dst, 1);
    }
  }
  // An error outranks the record count, so a save that fails after writing some records is not
  // reported as a success.
  if (error != QELSDK_OK) return error;
  return written == 0 ? QELSDK_NODATA : QELSDK_OK;
}

// Takes `lock`, logging a failure; 0 or 1.
int lock_one(StatTableLock &lock) {
  // Any result other than success becomes QELSDK_FAIL, so callers do not see the lock's own code.
  if (lock.Lock() != QELSDK_OK) {
    SV_ERROR(QELSDK_FAIL, "Unable to lock statistics table");
    return QELSDK_FAIL;
  }
  return QELSDK_OK;
}

// Releases `lock`, logging a failure; 0 or 1.
int unlock_one(StatTableLock &lock) {
  if (lock.Unlock() != QELSDK_OK) {
    SV_ERROR(QELSDK_FAIL, "Unable to unlock statistics table");
    return QELSDK_FAIL;
  }
  return QELSDK_OK;
}

void init_summary(STAT_RECORD *s) {
  // Static because the record keeps a pointer to it after this function returns.
  static char kSummaryToken[] = "SUMMARY";
  memset(s, 0, sizeof *s);
  s->token = kSummaryToken;
  // sizeof counts the closing NUL: 7 letters give 8.
  s->tok_len = sizeof kSummaryToken;  // token length + 1
  s->feature = kFeatSummary;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  s->ext_value.extSummary.stats_end_time = now;
  s->ext_value.extSummary.seen_stats_end_time = now;
}

// Opens the file, lets the common function walk the tables, then completes the SUMMARY record and
// writes it last, since its totals and times are known only after the last table. Without a file
// name the same steps run with a null handle and nothing is written.
int calculate_save(qel_sdk *q, int table_type, QELSDK_SAVE_PREPROCESS_STATS_RECORD presave,
                   int nonull, int short_term_only, int calc, const char *fname, int purge,
                   unsigned top, unsigned weight_threshold, feature_map *map) {
  if (q == nullptr || purge < QELSDK_PURGE_NONE || purge > QELSDK_PURGE_RANKING) return QELSDK_INVPARAM;
  STAT_RECORD summary;
  init_summary(&summary);
  SAVE_STAT_HANDLE trh = nullptr;
  if (fname != nullptr) {
    int err = QELSDK_OK;
    trh = qelsdk_save_init(q, fname, &err);
    if (trh == nullptr) return err != QELSDK_OK ? err : QELSDK_FAIL;
  }
  // Stays 1 until some table has written at least one record, so a file without records is not
  // kept.
  int remove_file = 1;
  int result = qelsdk_common_calculate_save_statistic(q, table_type, &summary, fname, presave,
                                                      nonull, short_term_only, calc, purge, top,
                                                      weight_threshold, map, trh, &remove_file);
  if (result == QELSDK_OK) {
    if (presave != nullptr) {
      // The callback may adjust the SUMMARY record but cannot leave it out: QELSDK_PASS is
      // accepted here and the record is still written. Any other failure is reported as
      // QELSDK_FAIL, not with the callback's own code. The handle is null when no file was asked
      // for.
      const int p = presave(trh, &summary);
      if (p != QELSDK_OK && p != QELSDK_PASS) {
        SV_ERROR(p, "presave_record() callback returned error");
        result = QELSDK_FAIL;
      }
    }
    if (q->saving_time_callback != nullptr) {
      // The callback works on time_t copies, which are stored back into the summary even when it
      // returns an error.
      time_t start = static_cast<time_t>(summary.ext_value.extSummary.stats_start_time);
      time_t end = static_cast<time_t>(summary.ext_value.extSummary.stats_end_time);
      const int c = q->saving_time_callback(q->save_context, &start, &end);
      summary.ext_value.extSummary.stats_start_time = start;
      summary.ext_value.extSummary.stats_end_time = end;
      if (c != QELSDK_OK) {
        SV_ERROR(c, "saving time callback returned error");
        if (result == QELSDK_OK) result = QELSDK_FAIL;
      }
    }
  }
  // A successful run without a file returns QELSDK_NODATA, so callers that only calculate must not
  // take that code for a failure.
  if (trh == nullptr) return result != QELSDK_OK ? result : QELSDK_NODATA;
  if (result == QELSDK_OK && remove_file == 0) result = qelsdk_save_record(trh, &summary);
  // The first error is what the caller sees; the finish removes the file
  // then, as it does when no table wrote a record.
  const int fin = qelsdk_save_finish(
      trh, result != QELSDK_OK ? result : (remove_file ? QELSDK_NODATA : QELSDK_OK));
  return result != QELSDK_OK ? result : fin;
}

}  // namespace

namespace {

// Builds and creates the unique name; false (logged) when it cannot.
bool make_unique_name(qel_sdk *q, char *path, int stat_type) {
  // The transport defaults are loaded before stat_io is read below to choose the suffix.
  qelsdk_load_default_transport_io(q);
  mp_save_thread *st = &q->save_calc_thread;
  // Length of the directory part kept at the front of filentry. A negative or too large value
  // becomes 0, and the name is then relative to the current directory.
  size_t start = st->start > 0 ? static_cast<size_t>(st->start) : 0;
  if (start >= kPathMax) start = 0;
  // When path is filentry itself the directory part is already in place. memmove also copes with a
  // path that overlaps it.
  if (path != st->filentry && start != 0) memmove(path, st->filentry, start);
  const char *name = stat_type == 0 ? "mstatXXXXXXXX" : "lstatXXXXXXXX";
  // The installed functions compress unless they are the plain ones.
  const bool gz = q->stat_io.user_io != 0;
  // Gives, for example, mstatXXXXXXXX.gz after the directory part. snprintf returns the length it
  // needed without the NUL, so a result equal to the space left is already cut.
  const int n = snprintf(path + start, kPathMax - start, "%s%s", name, gz ? ".gz" : "");
  // A name that does not fit is not created: a cut template would lose its
  // random part or its suffix.
  if (n < 0 || static_cast<size_t>(n) >= kPathMax - start ||
      qelsdk_mkuniq(path, gz ? 3 : 0, 0644) != 0) {
    SV_ERROR_NOSTAT(QELSDK_ERRWRFILE, "Unable to create unique statistics file: %s", path);
    return false;
  }
  return true;
}

}  // namespace

// The buffer must hold 4096 bytes, the size assumed when the name is built. Nothing is returned,
// so a failure shows only in the log.
void qelsdk_mkuniq_to_save(QELSDK q, char *path, int stat_type) {
  if (q == nullptr || path == nullptr) return;
  make_unique_name(q, path, stat_type);
}

int qelsdk_common_calculate_save_statistic(QELSDK q, int table_type, STAT_RECORD *summary,
                                           const char *fname,
                                           QELSDK_SAVE_PREPROCESS_STATS_RECORD presave,
                                           int nonull, int short_term_only, int calc, int purge,
                                           unsigned top, unsigned weight_threshold,
                                           feature_map *map, SAVE_STAT_HANDLE trh,
                                           int *remove_file) {
  if (q == nullptr || summary == nullptr || remove_file == nullptr) return QELSDK_INVPARAM;
  // From here on fname only tells whether records are to be written; the output itself goes
  // through trh, so one without the other is refused.
  if (fname != nullptr && trh == nullptr) return QELSDK_INVPARAM;
  const bool local = table_type == 1;
  // An empty list is no error: the loop does not run, the result is QELSDK_OK and remove_file
  // stays 1.
  const qel_table_list &list = local ? q->local_table : q->tables;
  *remove_file = 1;
  Selection sel{trh, presave, short_term_only, nonull, purge != QELSDK_PURGE_NONE ? purge : (calc ? QELSDK_PURGE_COUNTS : QELSDK_PURGE_NONE), top,
                weight_threshold, map};
  stat_summary &sum = summary->ext_value.extSummary;
  for (int i = 0; i < list.count; ++i) {
    const unsigned idx = local ? 0u : static_cast<unsigned>(i);
    // Only one table is locked at a time, so scanners can go on merging into the others during a
    // long save. The totals of different tables therefore belong to slightly different moments.
    StatTableLock lock(q, local, idx);
    if (lock_one(lock) != QELSDK_OK) return QELSDK_FAIL;
    qel_table *t = lock.table();
    const time_t now = time(nullptr);
    // These three are read before the resets below, because the decision to write the table
    // depends on what it held when it was locked.
    const int real = t->real_stats_count;
    const uint32_t total = t->cnt.total;
    const uint32_t traffic = t->seen.traffic;
    // The summary starts with a start time of 0, which no real time would undercut, so the table's
    // time is taken unconditionally while no counts have been added. If the first table started at
    // 100 with no counts and the second at 200 with 5, the result is 200. After that only an
    // earlier time replaces it.
    if (summary->common_value.cnt.total == 0 ||
        static_cast<int64_t>(t->stats_start_time) < sum.stats_start_time)
      sum.stats_start_time = t->stats_start_time;
    if (summary->common_value.seen.traffic == 0 ||
        static_cast<int64_t>(t->seen_stats_start_time) < sum.seen_stats_start_time)
      sum.seen_stats_start_time = t->seen_stats_start_time;
    if (t->cnt.total != 0) {
      add_counters(&summary->common_value.cnt, t->cnt);
      if (purge != QELSDK_PURGE_NONE) {
        memset(&t->cnt, 0, sizeof t->cnt);
        // The new period begins with the time taken under this lock. A table without counts keeps
        // its old start time.
        t->stats_start_time = now;
      }
    }
    // Long-term traffic has its own period, with its own start time, so it is added and reset
    // apart from the other counters. A short-term save leaves both untouched.
    if (!short_term_only && t->seen.traffic != 0) {
      summary->common_value.seen.traffic += t->seen.traffic;
      if (purge != QELSDK_PURGE_NONE) {
        t->seen.traffic = 0;
        t->seen_stats_start_time = now;
      }
    }
    int nonnull_count = 0;
    // Runs before the records are written and under the same lock. Its result also tells whether
    // the table has anything worth saving.
    if (calc) nonnull_count = recalc_traffic_index_of_table(t, short_term_only, fname == nullptr);
    int rc = QELSDK_OK;
    // With nonull 0 each table is written. Otherwise a calculating save relies on the count just
    // returned, and a plain save on the table having had counts, traffic or real items when it was
    // locked.
    if (fname != nullptr &&
        (nonull == 0 || (calc == 0 && (total != 0 || traffic != 0 || real != 0)) ||
         nonnull_count > 0)) {
      rc = _save_statistics(q, t, sel);
      if (rc == QELSDK_OK) *remove_file = 0;
      // A table that wrote nothing must not end the loop, because later tables may still have
      // records.
      if (rc == QELSDK_NODATA) rc = QELSDK_OK;
    }
    // The table is released before rc is looked at, so a failed write does not leave it locked. A
    // failed unlock hides rc.
    if (unlock_one(lock) != QELSDK_OK) return QELSDK_FAIL;
    // Tables after the failing one are not visited, while purged tables before it stay purged.
    if (rc != QELSDK_OK) return rc;
  }
  return QELSDK_OK;
}

int qelsdk_calculate_save_statistics(QELSDK q, QELSDK_SAVE_PREPROCESS_STATS_RECORD presave_record,
                                     int nonull, int short_term_only, int calc, const char *fname,
                                     int purge, unsigned top, unsigned weight_threshold,
                                     feature_map *table_output_map) {
  return calculate_save(q, 0, presave_record, nonull, short_term_only, calc, fname, purge, top,
                        weight_threshold, table_output_map);
}

int qelsdk_calculate_save_local_statistics(QELSDK q,
                                           QELSDK_SAVE_PREPROCESS_STATS_RECORD presave_record,
                                           int nonull, int short_term_only, int calc,
                                           const char *fname, int purge, unsigned top,
                                           unsigned weight_threshold,
                                           feature_map *table_output_map) {
  // Unlike the global variant, which accepts a null name to calculate only, the local one needs a
  // file.
  if (fname == nullptr) return QELSDK_INVPARAM;
  return calculate_save(q, 1, presave_record, nonull, short_term_only, calc, fname, purge, top,
                        weight_threshold, table_output_map);
}

int qelsdk_save_statistics(QELSDK q, const char *fname, int purge) {
  return qelsdk_save_statistics_filtered(q, fname, nullptr, purge);
}

int qelsdk_save_statistics_filtered(QELSDK q, const char *fname,
                                    QELSDK_SAVE_PREPROCESS_STATS_RECORD presave_record, int purge) {
  if (q == nullptr) return QELSDK_INVPARAM;
  // The three zeros mean that null items are included, long-term values are written and no indices
  // are recalculated. Limits and the feature map come from the handle.
  return qelsdk_calculate_save_statistics(q, presave_record, 0, 0, 0, fname, purge, q->top_records,
                                          q->weight_threshold, q->maps.table_output_map);
}

int qelsdk_save_local_statistics(QELSDK q, const char *fname, int purge) {
  return qelsdk_save_local_statistics_filtered(q, fname, nullptr, purge);
}

int qelsdk_save_local_statistics_filtered(QELSDK q, const char *fname,
                                          QELSDK_SAVE_PREPROCESS_STATS_RECORD presave_record,
                                          int purge) {
  if (q == nullptr) return QELSDK_INVPARAM;
  // Tested before anything is opened, so a handle without a local table does not create a file.
  if (!q->select_local) return QELSDK_NODATA;
  return qelsdk_calculate_save_local_statistics(q, presave_record, 0, 0, 0, fname, purge,
                                                q->top_local_records, q->local_weight_threshold,
                                                q->maps.local_table_output_map);
}

// Writes a full table into a new statistics file before the increment that
// overflows it: non-null items, long-term values included, purge mode 1, no
// limits or filters. 0 when records were written, 14 when none were (the
// file is removed), else the failure (the file is removed).
int qelsdk_stat_save_table_on_overflow(qel_sdk *q, qel_table *t, int local) {
  // Takes no lock itself: the caller must hold the one of `t`, because items are read, reset and
  // moved here. The table's own totals are left alone and no SUMMARY record is written.
  if (q == nullptr || t == nullptr) return QELSDK_INVPARAM;
  char path[kPathMax];
  path[0] = '\0';
  if (!make_unique_name(q, path, local ? 1 : 0)) return QELSDK_ERRWRFILE;
  int err = QELSDK_OK;
  SAVE_STAT_HANDLE trh = qelsdk_save_init(q, path, &err);
  if (trh == nullptr) {
    // The empty file made for the name would otherwise be left behind.
    unlink(path);
    return err != QELSDK_OK ? err : QELSDK_FAIL;
  }
  Selection sel{trh, nullptr, 0, 1, 1, 0, 0, nullptr};
  const int rc = _save_statistics(q, t, sel);
  // The finish receives the result of the save, so it can tell a file worth keeping from one to be
  // removed.
  const int fin = qelsdk_save_finish(trh, rc);
  if (rc != QELSDK_OK) return rc;
  // A file whose trailer or close failed is incomplete: it is not kept.
  if (fin != QELSDK_OK) unlink(path);
  return fin;
}
