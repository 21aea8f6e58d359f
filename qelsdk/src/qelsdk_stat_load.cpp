// Loading statistics files into the tables, and exporting a statistics file
// or the current tables as text: a fixed comment header and one line per
// record.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>
#include <vector>

#include "qelsdk_handle.h"
#include "qelsdk_internal.h"
#include "qelsdk_stat.h"
#include "qelsdk_coding_internal.h"
#include "qelsdk_stat_internal.h"
#include "qelsdk_statfile.h"
#include "qelsdk_statfile_internal.h"

namespace {

// Moves statistics records between files, the in-memory tables and a text form. Loading reads a
// file one record at a time into a reused buffer, lets an optional feature map and callbacks drop
// it, and adds it under the lock of the table its key selects. Both exports write the same header
// and pass records through the same line writer, one taking them from a file, the other from
// locked tables, which it can also purge on the way. Once a load handle is open, each exit path
// has to close it through the finish call, which also receives the result.
#define LD_ERROR(code, ...) QELSDK_ERROR(__FILE__, __func__, __LINE__, errno, (code), __VA_ARGS__)

// Has to be a compile-time constant because it serves as a case label in _export_record.
constexpr unsigned kFeatSummary = QELSDK_FEATURE_OF(THESUMMARY);

// The comment header of every text export.
constexpr char kExportHeader[] =
    "# Format of this file is following for the most of features: \n"
    "# (1)  Feature type, \\\n"
    "#      UTF-8 feature string, \\\n"
    "# (3)  Ham short-term count, \\\n"
    "#      Spam short-term count, \\\n"
    "#      Total short-term count, \\\n"
    "#      Spam-Bait count, \\\n"
    "# (7)  lbl7_spam count, \\\n"
    "#      lbl7_ham count, \\\n"
    "# (9)  dnsbl7_spam count, \\\n"
    "#      dnsbl7_ham count, \\\n"
    "# (11) msgbl_spam count, \\\n"
    "#      msgbl_ham count, \\\n"
    "#      EC_hit count, \\\n"
    "#      ol1_threshold count, \\\n"
    "#      dnsbl7_pink count, \\\n"
    "#      suspect_phish count\n"
    "#\n"
    "# IP feature has extended list of attributes in addition to common: \n"
    "# (17) GREY invoked, \\\n"
    "#      GREY temp fail during delay, \\\n"
    "#      GREY passed, \\\n"
    "#      GREY auto white passed, \\\n"
    "#      GREY auto white expired, \\\n"
    "#      GREY switched count, \\\n"
    "# (23) SPF_PASSED, \\\n"
    "#      SPF_SFAIL, \\\n"
    "#      SPF_HFAIL, \\\n"
    "# (26) DK_STAT_OK, \\\n"
    "#      DK_STAT_BADSIG, \\\n"
    "#      DK_STAT_NOSIG, \\\n"
    "# (29) IS_SENDER\n"
    "#\n"
    "# Domain feature has extended list of attributes in addition to common: \n"
    "# (17) SPF_PASSED, \\\n"
    "#      SPF_SFAIL, \\\n"
    "#      SPF_HFAIL, \\\n"
    "# (20) DK_STAT_OK, \\\n"
    "#      DK_STAT_BADSIG, \\\n"
    "#      DK_STAT_NOSIG, \\\n"
    "# (23) IS_SENDER\n"
    "#\n"
    "# Rule feature has extended list of attributes in addition to common: \n"
    "# (17) min, \\\n"
    "#      max, \\\n"
    "#      avg, \\\n"
    "#      binarylen\n"
    "#\n"
    "# Raw feature has extended list of attributes in addition to common: \n"
    "# (17) arbitrary data printed by user\n"
    "#\n"
    "# Summary feature has extended list of attributes in addition to common: \n"
    "# (17) start time of processing, \\\n"
    "#      finish time of procesing\n";

// Size 0 marks a feature without an extended value; add_record then passes null instead of the
// record's zeroed one.
bool has_ext(unsigned f) { return QELSDK_STAT_EXT_SIZE(f) != 0; }

// Features count from 1, so feature 1 is bit 0 of byte 0 and feature 10 is bit 1 of byte 1 (9 / 8
// = 1, 9 % 8 = 1).
bool map_has(const feature_map *map, unsigned feature) {
  // Rejecting 0 keeps feature - 1 from wrapping to a huge index, and the upper bound keeps the
  // read inside the map.
  if (feature == 0 || feature > QELSDK_FEATURE_MAX) return false;
  return (map->bits[(feature - 1) / 8] >> ((feature - 1) % 8)) & 1;
}


// Clears a record between reads, keeping the caller buffers it points at.
void clear_record(STAT_RECORD *r) {
  char *token = r->token;
  void *userdata = r->userdata;
  // This also wipes pointers to rule or raw blobs, so callers release the blobs first. The
  // contents of the token and userdata buffers are left as they were.
  memset(r, 0, sizeof *r);
  r->token = token;
  r->userdata = userdata;
}

// Start time merge of a SUMMARY record: the table's time is replaced when it
// is unset or its period holds nothing yet, else the earlier one stays; an
// unset time in the record never replaces a set one.
void merge_start(time_t *table_time, bool table_empty, int64_t record_time) {
  if (record_time == 0) return;
  const time_t t = static_cast<time_t>(record_time);
  // With a table time of 500, a record time of 300 gives 300 and one of 700 leaves 500, unless the
  // table is still empty, when 700 replaces it.
  if (table_empty || *table_time == 0 || t < *table_time) *table_time = t;
}

void merge_summary(qel_table *t, const STAT_RECORD *r) {
  // Both start times have to be merged before the counters below are added: the emptiness tests
  // read cnt.total and seen.traffic, which would no longer be zero afterwards.
  merge_start(&t->stats_start_time, t->cnt.total == 0, r->ext_value.extSummary.stats_start_time);
  merge_start(&t->seen_stats_start_time, t->seen.traffic == 0,
              r->ext_value.extSummary.seen_stats_start_time);
  const stat_value_cnt &in = r->common_value.cnt;
  stat_value_cnt &c = t->cnt;
  // Totals are summed rather than replaced, so loading several files into one table accumulates
  // their message counts.
  c.total += in.total;
  c.ham += in.ham;
  c.spam += in.spam;
  c.spam_bait += in.spam_bait;
  c.lbl7_spam += in.lbl7_spam;
  c.lbl7_ham += in.lbl7_ham;
  c.dnsbl7_spam += in.dnsbl7_spam;
  c.dnsbl7_ham += in.dnsbl7_ham;
  c.msgbl_spam += in.msgbl_spam;
  c.msgbl_ham += in.msgbl_ham;
  c.EC_hit += in.EC_hit;
  c.ol1_threshold += in.ol1_threshold;
  c.dnsbl7_pink += in.dnsbl7_pink;
  c.suspect_phish += in.suspect_phish;
  t->seen.traffic += r->common_value.seen.traffic;
}

// Takes `lock`, logging a failure; 0 or 1.
int lock_table(StatTableLock &lock) {
  if (lock.Lock() != QELSDK_OK) {
    LD_ERROR(QELSDK_FAIL, "Unable to lock statistics table");
    return QELSDK_FAIL;
  }
  return QELSDK_OK;
}

// Releases `lock`, logging a failure; 0 or 1.
int unlock_table(StatTableLock &lock) {
  if (lock.Unlock() != QELSDK_OK) {
    LD_ERROR(QELSDK_FAIL, "Unable to unlock statistics table");
    return QELSDK_FAIL;
  }
  return QELSDK_OK;
}

// Adds one record to its table. *inserted tells whether it made a new item.
int add_record(qel_sdk *q, STAT_RECORD *r, int *inserted) {
  // The lookup key is the feature byte followed by the token text, without a closing NUL; its
  // length is passed along explicitly.
  unsigned char key[QELSDK_STAT_MAX_TOK_LEN + 1];
  // tok_len counts the feature byte too: the token "abc" has tok_len 4, so 3 bytes are copied and
  // the key is 4 bytes long.
  const size_t toklen = r->tok_len - 1u;
  key[0] = r->feature;
  memcpy(key + 1, r->token, toklen);
  unsigned idx = 0;
  int is_local = 0;
  // The key decides whether the record belongs to the local table or to one of the global ones,
  // and the lock below is built from that answer.
  if (qelsdk_stat_table_of_key(q, r->feature, key, toklen + 1, &idx, &is_local) != QELSDK_OK) {
    LD_ERROR(QELSDK_FAIL, "Unable to lock statistics table");
    return QELSDK_FAIL;
  }
  StatTableLock lock(q, is_local != 0, idx);
  if (lock_table(lock) != QELSDK_OK) return QELSDK_FAIL;
  // The table is fetched only once the lock is held, and everything up to the unlock works on it
  // under that lock.
  qel_table *t = lock.table();
  int rc = QELSDK_OK;
  *inserted = 0;
  // A summary describes the whole table, so it is merged into the table's own counters and makes
  // no item; *inserted stays 0 for it.
  if (r->feature == kFeatSummary) {
    merge_summary(t, r);
  } else {
    // User data is passed on only when this instance is configured for it and the file record
    // carries some; either one missing gives null.
    void *ud = q->userdata_length != 0 && r->userdata_length != 0 ? r->userdata : nullptr;
    rc = qelsdk_stat_incr(q, t, inserted, r->token, static_cast<int>(toklen), r->feature,
                          &r->common_value, has_ext(r->feature) ? &r->ext_value : nullptr, ud,
                          nullptr);
  }
  // A failed unlock hides the result of the increment, so a failure returned here does not mean
  // that the record was left out.
  if (unlock_table(lock) != QELSDK_OK) return QELSDK_FAIL;
  return rc;
}

// asctime's 24-character form of a Unix time, in local time.
void format_time(int64_t when, char out[32]) {
  time_t t = static_cast<time_t>(when);
  struct tm tmv;
  char buf[64];
  // Covers times that cannot be broken down into a calendar date, such as a year too large for
  // struct tm; the export then shows "?" in that column.
  if (localtime_r(&t, &tmv) == nullptr || asctime_r(&tmv, buf) == nullptr) {
    strcpy(out, "?");
    return;
  }
  // Reading at most 31 characters leaves room for the NUL in the 32-byte output. The newline that
  // asctime_r appends is cut off, since it would split the export line.
  size_t n = strnlen(buf, 31);
  while (n > 0 && buf[n - 1] == '\n') --n;
  memcpy(out, buf, n);
  out[n] = '\0';
}

// Writes the text line of one record. 0, or 4 when a write fails or the
// custom callback reports an error.
namespace {

// Writes ", " and the token text up to its first NUL (at most `len` bytes).
// Control bytes (0x00-0x1f, 0x7f) are written as "\xHH", so that a token can
// never end the line or start another one in the export.
bool write_token(FILE *outf, const char *token, size_t len) {
  if (fputs(", ", outf) == EOF) return false;
  // A missing token still gets its separator, so the column stays in place, only empty.
  if (token == nullptr) return true;
  const char *run = token;
  for (size_t i = 0; i < len && token[i] != '\0'; ++i) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative where char is signed,
    // and would be escaped as control bytes.
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    // Plain bytes are gathered into a run and written in one go when a control byte ends it. For
    // "a", tab, "b" this writes "a", then the escape \x09, and the code after the loop writes "b".
    const size_t n = static_cast<size_t>(token + i - run);
    if (n > 0 && fwrite(run, 1, n, outf) != n) return false;
    const char esc[4] = {'\\', 'x', qelsdk_hex_digit(c >> 4), qelsdk_hex_digit(c)};
    if (fwrite(esc, 1, sizeof esc, outf) != sizeof esc) return false;
    run = token + i + 1;
  }
  // The end is counted again because the loop index is out of scope here. When the last byte was a
  // control byte, run already stands at the end, n is 0 and nothing more is written.
  size_t end = 0;
  while (end < len && token[end] != '\0') ++end;
  const size_t n = static_cast<size_t>(token + end - run);
  return n == 0 || fwrite(run, 1, n, outf) == n;
}

}  // namespace

// The callback sees the record first and chooses: QELSDK_PASS means no standard line is written,
// QELSDK_OK lets the standard line follow, and another code ends the export.
int _export_record(FILE *outf, STAT_RECORD *r, QELSDK_CUSTOM_EXPORT_RECORD cb) {
  if (outf == nullptr) return QELSDK_ERRWRFILE;
  if (cb != nullptr) {
    int rc = cb(outf, r);
    if (rc == QELSDK_PASS) return QELSDK_OK;
    if (rc != QELSDK_OK) {
      LD_ERROR(rc, "Error while exporting record");
      // The callback's own code goes to the log only; callers see a plain write error.
      return QELSDK_ERRWRFILE;
    }
  }
  const unsigned f = r->feature;
  const char *name = qelsdk_feature_to_string(static_cast<QELSDK_FEATURE_TYPE>(f));
  if (fprintf(outf, "%s", name != nullptr ? name : "") < 0) return QELSDK_ERRWRFILE;
  // Drops the feature byte from the length; the test for 0 keeps an empty record from wrapping to
  // a huge length.
  const size_t toklen = r->tok_len > 0 ? r->tok_len - 1u : 0;
  int n;
  if (f == QELSDK_FEATURE_OF(THERULE) || f == QELSDK_FEATURE_OF(THEPHRASEID) ||
      f == QELSDK_FEATURE_OF(THEIPRANGEID) || f == QELSDK_FEATURE_OF(THEOTHERID)) {
    // Identifier features keep a 32-bit little-endian number in their token.
    unsigned char id[4] = {0, 0, 0, 0};
    // A token shorter than four bytes leaves the high bytes zero: the bytes 0x34 0x12 give 0x1234
    // and are printed as 4660. Bytes beyond the fourth are ignored.
    memcpy(id, r->token, toklen < 4 ? toklen : 4);
    n = fprintf(outf, ", %u", qelsdk_get_u32le(id));
  } else {
    n = write_token(outf, r->token, toklen) ? 0 : -1;
  }
  if (n < 0) return QELSDK_ERRWRFILE;
  const stat_value_cnt &c = r->common_value.cnt;
  // The order follows columns 3 to 16 of the export header, ham before spam and total third. A
  // change here needs the same change in kExportHeader.
  if (fprintf(outf, ", %u, %u, %u, %u, %u, %u, %u, %u, %u, %u, %u, %u, %u, %u", c.ham, c.spam,
              c.total, c.spam_bait, c.lbl7_spam, c.lbl7_ham, c.dnsbl7_spam, c.dnsbl7_ham,
              c.msgbl_spam, c.msgbl_ham, c.EC_hit, c.ol1_threshold, c.dnsbl7_pink,
              c.suspect_phish) < 0)
    return QELSDK_ERRWRFILE;
  const stat_anyext &x = r->ext_value;
  n = 0;
  // Extra columns start at 17: thirteen for addresses, seven for domains, four for rules, two for
  // summaries and one for raw data. Other features end after the common counters.
  switch (f) {
    case QELSDK_FEATURE_IP:
    case QELSDK_FEATURE_IP6:
      n = fprintf(outf, ", %u, %u, %u, %u, %u, %u, %u, %u, %u, %u, %u, %u, %u",
                  x.extIP.cnt.grey_invoked, x.extIP.cnt.grey_early, x.extIP.cnt.grey_passed,
                  x.extIP.cnt.grey_awpassed, x.extIP.cnt.grey_awexpired, x.extIP.cnt.grey_switched,
                  x.extIP.ext_cnt.spf_passed, x.extIP.ext_cnt.spf_sfail, x.extIP.ext_cnt.spf_hfail,
                  x.extIP.ext_cnt.dk_stat_ok, x.extIP.ext_cnt.dk_stat_badsig,
                  x.extIP.ext_cnt.dk_stat_nosig, x.extIP.ext_cnt.is_sender);
      break;
    case QELSDK_FEATURE_DOMAIN:
      n = fprintf(outf, ", %u, %u, %u, %u, %u, %u, %u", x.extDom.spf_passed, x.extDom.spf_sfail,
                  x.extDom.spf_hfail, x.extDom.dk_stat_ok, x.extDom.dk_stat_badsig,
                  x.extDom.dk_stat_nosig, x.extDom.is_sender);
      break;
    case QELSDK_FEATURE_RULE:
      n = fprintf(outf, ", %u, %u, %u, %u", x.extRule.min, x.extRule.max, x.extRule.avg,
                  x.extRule.len_binary);
      break;
    case kFeatSummary: {
      char start[32], end[32];
      format_time(x.extSummary.stats_start_time, start);
      format_time(x.extSummary.stats_end_time, end);
      n = fprintf(outf, ", %s, %s", start, end);
      break;
    }
    case QELSDK_FEATURE_RAW:
      // Only the payload's length is printed, as the bytes could hold anything, line breaks
      // included. A host that wants the content has to write it from its callback.
      n = fprintf(outf, ", %u bytes of binary data", x.extRaw.rawdata_len);
      break;
    default:
      break;
  }
  // n carries the outcome of whichever branch ran, and stays 0 for features without extra columns.
  // The newline goes out last, so a line that failed midway is left unterminated.
  if (n < 0 || fputc('\n', outf) == EOF) return QELSDK_ERRWRFILE;
  return QELSDK_OK;
}

int _export_init(FILE *outf) {
  if (outf == nullptr) return QELSDK_ERRWRFILE;
  // The subtraction leaves out the string's closing NUL, which would otherwise end up in the text
  // file.
  return fwrite(kExportHeader, 1, sizeof kExportHeader - 1, outf) == sizeof kExportHeader - 1
             ? QELSDK_OK
             : QELSDK_ERRWRFILE;
}

// Short-term reset of an exported item: counters, the IP groups' thirteen
// counters and RAW payload bytes.
void reset_short_term(PSTAT_HASHITEM item) {
  const unsigned char *key = static_cast<const unsigned char *>(item->pKey);
  stat_value *v = qelsdk_stat_record_value(key);
  // Only the short-term counters are cleared, in place; the record's seen part is left alone.
  memset(&v->cnt, 0, sizeof v->cnt);
  // The extended value is edited through a copy, so nothing done to ext below reaches the table
  // until store() runs.
  StatExtCopy copy(key, item->nLen);
  stat_anyext *ext = copy.get();
  if (ext == nullptr) return;
  if (key[0] == QELSDK_FEATURE_IP || key[0] == QELSDK_FEATURE_IP6) {
    memset(&ext->extIP.cnt, 0, sizeof ext->extIP.cnt);
    memset(&ext->extIP.ext_cnt, 0, sizeof ext->extIP.ext_cnt);
  } else if (key[0] == QELSDK_FEATURE_RAW && ext->extRaw.rawdata != nullptr) {
    // The payload sits behind a pointer, so this clears the table's own bytes directly. Pointer
    // and length are kept, and the item goes on holding a block of the same size.
    memset(ext->extRaw.rawdata, 0, ext->extRaw.rawdata_len);
  }
  copy.store();
}

}  // namespace

// Items of one range in order, up to and including `last` when `bounded`
// (an empty base range gives none). Taking them first lets the caller move
// items between ranges while it works through them. False when memory runs
// out.
bool qelsdk_stat_snapshot_range(STAT_HASHTABLE *sh, rindex_t r, PSTAT_HASHITEM last, bool bounded,
                                std::vector<PSTAT_HASHITEM> *out) {
  out->clear();
  // A bounded walk without a last item means the range was empty when the caller looked, so
  // anything in it now arrived later and is left out.
  if (bounded && last == nullptr) return true;
  STAT_RANGEITEM cur;
  if (range_find(sh, r, &cur) == nullptr) return true;
  const size_t cap = sh->nMaxHashSize;
  try {
    // One range cannot hold more items than the whole table, so the size limit ends the walk even
    // if the links were to form a loop.
    for (PSTAT_HASHITEM it = range_item_first(&cur); it != nullptr && out->size() < cap;
         it = range_item_next(&cur)) {
      out->push_back(it);
      // The test comes after the push, so that the last item itself is part of the result.
      if (bounded && it == last) break;
    }
  } catch (const std::bad_alloc &) {
    // A partial list is dropped, so the caller cannot take it for the complete range.
    out->clear();
    return false;
  }
  return true;
}

// The record of a table item, as the save and export code see it.
void qelsdk_stat_item_record(PSTAT_HASHITEM item, STAT_RECORD *r) {
  const unsigned char *key = static_cast<const unsigned char *>(item->pKey);
  memset(r, 0, sizeof *r);
  // The token points into the table's own key, not at a copy: the record may be used only while
  // the table is locked and the item exists, and the text must not be changed through it.
  r->token = reinterpret_cast<char *>(const_cast<unsigned char *>(key + 1));
  // Feature byte included, the same convention as for records read from a file, so _export_record
  // handles both alike.
  r->tok_len = item->nLen;
  r->feature = key[0];
  r->common_value = *qelsdk_stat_record_value(key);
  // Copies exactly the feature's extended value; the rest stays zero.
  qelsdk_stat_ext_load(key, item->nLen, &r->ext_value);
}

namespace {

int export_table(qel_sdk *q, bool local, unsigned idx, FILE *outf, int purge,
                 QELSDK_CUSTOM_EXPORT_RECORD cb, std::vector<PSTAT_HASHITEM> *items) {
  StatTableLock lock(q, local, idx);
  // The lock is held for the whole walk, including file writes and the custom callback, so other
  // users of this table wait until its export is done.
  if (lock_table(lock) != QELSDK_OK) return QELSDK_FAIL;
  qel_table *t = lock.table();
  STAT_HASHTABLE *sh = &t->stat_hash;
  int error = QELSDK_OK;
  if (t->real_stats_count == 0) {
    // There are no items to write, but a ranking purge still resets the ranges.
    if (purge == QELSDK_PURGE_RANKING) range_zero_all_ranges(sh);
  } else {
    STAT_RANGEITEM base;
    // A ranking purge gathers the items in range 0, so the walk starts there; the other modes
    // change no ranks and start at the first range in use.
    bool have_base = purge == QELSDK_PURGE_RANKING ? range_get(sh, 0, &base) != nullptr
                                : range_first(sh, &base) != nullptr;
    if (purge == QELSDK_PURGE_RANKING) t->real_stats_count = 0;
    if (have_base) {
      const rindex_t base_r = base.range_index;
      // Items merged into the base range during the walk are not visited
      // again: the base range is walked only up to its tail as it was.
      PSTAT_HASHITEM base_last = range_item_last(&base);
      bool stop = false;
      // Example for a ranking purge with items in ranges 0, 3 and 5: range 0 is exported up to its
      // old tail, then range 3 is exported and merged into 0, then range 5. The merged items are
      // not exported twice, as range 0 is already behind the walk.
      for (unsigned r = base_r; r <= sh->range.last_range && !stop; ++r) {
        if (!qelsdk_stat_snapshot_range(sh, static_cast<rindex_t>(r), base_last, r == base_r,
                                        items)) {
          // The first error is the one reported; running out of memory does not replace an earlier
          // write failure.
          if (error == QELSDK_OK) error = QELSDK_NMEM;
          break;
        }
        for (PSTAT_HASHITEM it : *items) {
          // After a failure nothing more is written, but with a purge the loop goes on, so that
          // the remaining items are still reset.
          if (error == QELSDK_OK) {
            STAT_RECORD rec;
            qelsdk_stat_item_record(it, &rec);
            error = _export_record(outf, &rec, cb);
          }
          // Without a purge there is nothing left to do for the other items, so the walk can end
          // at once.
          if (error != QELSDK_OK && purge == QELSDK_PURGE_NONE) {
            stop = true;
            break;
          }
          // The reset has to follow the export of the same item, or the line would show zeros.
          if (purge != QELSDK_PURGE_NONE) reset_short_term(it);
        }
        // Items move only after the whole range has been worked through, and the base range is
        // left out because it would be merged into itself.
        if (purge == QELSDK_PURGE_RANKING && r != base_r && !items->empty()) {
          STAT_RANGEITEM src, dst;
          // Source and target are looked up afresh for each range, because earlier merges have
          // changed the base range since it was first read.
          if (range_get(sh, static_cast<rindex_t>(r), &src) != nullptr &&
              range_get(sh, base_r, &dst) != nullptr)
            range_merge(&src, &dst, 1);
        }
      }
    }
    // Runs after the merges, and also when a write or a snapshot failed, so the ranking reset is
    // completed in either case.
    if (purge == QELSDK_PURGE_RANKING) range_zero_all_ranges(sh);
  }
  if (unlock_table(lock) != QELSDK_OK) return QELSDK_FAIL;
  return error;
}

// Reads the next record of `h` into `rec`. False at the end of the file,
// and on a read error, which is then stored in *result (the record's blobs
// are released).
bool next_record(LOAD_STAT_HANDLE h, STAT_RECORD *rec, int *result) {
  int ec = QELSDK_OK;
  // The reader answers 1 for a record, 0 for the end of the file and something else for an error.
  // At a normal end *result keeps the caller's value.
  const int rc = qelsdk_load_record(h, rec, &ec);
  if (rc == 1) return true;
  if (rc != 0) {
    qelsdk_statfile_free_record_blobs(rec);
    *result = ec != QELSDK_OK ? ec : QELSDK_ERRRDFILE;
  }
  return false;
}

}  // namespace

// ---- Loading ------------------------------------------------------------------

int qelsdk_load_statistics_filtered(QELSDK q, const char *fname,
                                    QELSDK_LOAD_PREPROCESS_STATS_RECORD preprocess_record,
                                    QELSDK_LOAD_STATS_RECORD load_stats_record,
                                    void *external_data, feature_map *map) {
  if (q == nullptr || fname == nullptr) return QELSDK_INVPARAM;
  int err = QELSDK_OK;
  LOAD_STAT_HANDLE h = qelsdk_load_init(q, fname, &err);
  // A missing handle is reported as a failure even if the reader gave no reason.
  if (h == nullptr) return err != QELSDK_OK ? err : QELSDK_FAIL;
  // One token buffer serves the whole load, each record overwriting the previous one, so a
  // callback that wants to keep a token has to copy it.
  char token[QELSDK_STAT_MAX_TOK_LEN + 1];
  STAT_RECORD rec;
  memset(&rec, 0, sizeof rec);
  rec.token = token;
  void *userdata = nullptr;
  if (q->userdata_length != 0) {
    userdata = calloc(1, q->userdata_length);
    // The handle is already open here, so even this early exit goes through the finish call.
    if (userdata == nullptr) return qelsdk_load_finish(h, 0, QELSDK_NMEM);
    rec.userdata = userdata;
  }
  int result = QELSDK_OK;
  while (next_record(h, &rec, &result)) {
    bool stop = false;
    // A null map lets every feature through. Records filtered out here do not reach the preprocess
    // callback either.
    bool skip = map != nullptr && !map_has(map, rec.feature);
    if (!skip && preprocess_record != nullptr) {
      const int p = preprocess_record(h, &rec);
      // QELSDK_BREAK ends the load before this record is added, but result stays QELSDK_OK: the
      // caller sees a success, with the earlier records in the tables.
      if (p == QELSDK_BREAK) {
        stop = true;
      } else if (p == QELSDK_PASS) {
        skip = true;
      } else if (p != QELSDK_OK) {
        LD_ERROR(p, "Error preprocessing record!..\n");
        // An unexpected answer costs only this record; it is logged and the load goes on with the
        // next one.
        skip = true;
      }
    }
    if (!skip && !stop) {
      int inserted = 0;
      const int a = add_record(q, &rec, &inserted);
      if (a != QELSDK_OK) {
        result = a;
        // The load callback needs external_data as well; with a null pointer there it is not
        // called at all.
        stop = true;
      } else if (load_stats_record != nullptr && external_data != nullptr) {
        const int c = load_stats_record(external_data, inserted, &rec);
        if (c != QELSDK_OK) {
          // The callback's code becomes the result of the load. The record is already in its table
          // by then, and nothing is taken back.
          result = c;
          stop = true;
        }
      }
    }
    // Runs for skipped and rejected records too, and before clear_record, which would lose the
    // blob pointers.
    qelsdk_statfile_free_record_blobs(&rec);
    clear_record(&rec);
    if (stop) break;
  }
  const int fin = qelsdk_load_finish(h, 0, result);
  free(userdata);
  // An error met while loading wins over one from closing the file.
  return result != QELSDK_OK ? result : fin;
}

int qelsdk_load_statistics_prefiltered(QELSDK q, const char *fname,
                                       QELSDK_LOAD_PREPROCESS_STATS_RECORD preprocess_record,
                                       QELSDK_LOAD_STATS_RECORD load_stats_record,
                                       void *external_data) {
  return qelsdk_load_statistics_filtered(q, fname, preprocess_record, load_stats_record,
                                         external_data, nullptr);
}

int qelsdk_load_statistics(QELSDK q, const char *fname, QELSDK_LOAD_STATS_RECORD load_stats_record,
                           void *external_data) {
  return qelsdk_load_statistics_filtered(q, fname, nullptr, load_stats_record, external_data,
                                         nullptr);
}

// ---- Export ---------------------------------------------------------------------

int qelsdk_export_statistics_custom(QELSDK q, const char *infname, FILE *outf,
                                    QELSDK_CUSTOM_EXPORT_RECORD export_record_cb) {
  if (q == nullptr || infname == nullptr) return QELSDK_INVPARAM;
  int err = QELSDK_OK;
  LOAD_STAT_HANDLE h = qelsdk_load_init(q, infname, &err);
  if (h == nullptr) return err != QELSDK_OK ? err : QELSDK_FAIL;
  // The header is written only after the input has opened, so a missing input file leaves the
  // output untouched.
  if (_export_init(outf) != QELSDK_OK) return qelsdk_load_finish(h, 0, QELSDK_ERRWRFILE);
  char token[QELSDK_STAT_MAX_TOK_LEN + 1];
  STAT_RECORD rec;
  memset(&rec, 0, sizeof rec);
  rec.token = token;
  // Records go straight from the file to the text here; the statistics tables are not involved,
  // and no table lock is taken.
  int result = QELSDK_OK;
  while (next_record(h, &rec, &result)) {
    result = _export_record(outf, &rec, export_record_cb);
    qelsdk_statfile_free_record_blobs(&rec);
    clear_record(&rec);
    // The check stands after the clean-up, so the blobs of the record that failed are released as
    // well.
    if (result != QELSDK_OK) break;
  }
  return qelsdk_load_finish(h, 0, result);
}

int qelsdk_export_statistics(QELSDK q, const char *infname, FILE *outf) {
  return qelsdk_export_statistics_custom(q, infname, outf, nullptr);
}

int qelsdk_export_current_statistics_custom(QELSDK q, FILE *outf, int purge,
                                            QELSDK_CUSTOM_EXPORT_RECORD export_record_cb) {
  // The range test relies on the purge modes being ordered from QELSDK_PURGE_NONE up to
  // QELSDK_PURGE_RANKING.
  if (q == nullptr || purge < QELSDK_PURGE_NONE || purge > QELSDK_PURGE_RANKING) return QELSDK_INVPARAM;
  if (_export_init(outf) != QELSDK_OK) return QELSDK_ERRWRFILE;
  if (q->tables.count <= 0) return QELSDK_OK;
  // Shared by the tables below, so that the memory grown for one range is reused for the next.
  std::vector<PSTAT_HASHITEM> items;
  for (int i = 0; i < q->tables.count; ++i) {
    // Each table is locked on its own, so the output is not one snapshot across tables. A failure
    // ends the export here: with a purge, earlier tables are already reset while later ones keep
    // their counts.
    int rc = export_table(q, false, static_cast<unsigned>(i), outf, purge, export_record_cb,
                          &items);
    if (rc != QELSDK_OK) return rc;
  }
  // The local table comes last and has index 0, with the flag telling it apart from global table
  // 0.
  if (q->select_local && q->local_table.count > 0) {
    int rc = export_table(q, true, 0, outf, purge, export_record_cb, &items);
    if (rc != QELSDK_OK) return rc;
  }
  return QELSDK_OK;
}

int qelsdk_export_current_statistics(QELSDK q, FILE *outf, int purge) {
  return qelsdk_export_current_statistics_custom(q, outf, purge, nullptr);
}
