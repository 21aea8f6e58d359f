// The pattern scanner's context, its settings, the hit-table iteration and
// the mapping between pattern types and pattern-table rows.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "psdk_internal.h"
#include "psdk_table_internal.h"

namespace {

// Creates and frees the scanner context, stores its settings, and reads hits out of a scanner's
// table. Iteration state lives in the caller's iterator: psdk_table_first binds it to the table,
// psdk_table_next resumes from the range and item kept there, and the psdk_token_* readers take
// type, counter and text straight from the current item. Lookups by pattern type go through
// psdk_token_index, whose rows count from 1, so the tables are read at row - 1.
constexpr const char *kSrc = "psdk_api.cpp";
constexpr int kDefaultTableK = 4;
constexpr int kMaxTableK = 32;
constexpr const char *kDefaultSendmail = "/usr/sbin/sendmail";

// The per-row mapping table: no row has a mapping, so every entry is 0.
const int kTokenMappings[PSDK_TYPED_ROW_COUNT] = {};

// Copies at most PSDK_ALERT_FIELD_MAX characters of `src` into `dst`.
void CopyField(char *dst, const char *src) {
  // The destination needs PSDK_ALERT_FIELD_MAX + 1 bytes; longer input is cut without an error.
  size_t n = strnlen(src, PSDK_ALERT_FIELD_MAX);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The hit entry of an item: the 32-bit counter sits right before the key.
uint32_t *CounterOf(const PSTAT_HASHITEM item) {
  return reinterpret_cast<uint32_t *>(static_cast<unsigned char *>(item->pKey) - sizeof(uint32_t));
}

// Skips ranges without items, starting at `c` itself. When none is left, pitem becomes null, which
// makes psdk_table_next stop and the readers return 0 or null.
PSDK_TOKEN_ITERATOR *StartAt(PSDK_TOKEN_ITERATOR *iter, STAT_RANGEITEM *c) {
  for (; c != nullptr; c = range_next(c)) {
    PSTAT_HASHITEM first = range_item_first(c);
    if (first != nullptr) {
      iter->range_index = c->range_index;
      iter->pitem = first;
      return iter;
    }
  }
  iter->pitem = nullptr;
  return nullptr;
}

dindex_t IndexOf(const STAT_HASHTABLE *t, PSTAT_HASHITEM item) {
  // Byte distance divided by the item size: an item 96 bytes into a table of 32-byte items has
  // index 3. The item must belong to this table.
  return static_cast<dindex_t>((reinterpret_cast<unsigned char *>(item) - t->items) /
                               t->item_size);
}

bool HasEntry(const PSDK_TOKEN_ITERATOR *iter) {
  return iter != nullptr && iter->pitem != nullptr && iter->pitem->pKey != nullptr;
}

}  // namespace

extern "C" {

// Row index 1..1720 of a pattern type, or -1. Only the types the automaton
// hands out for a row map back to that row: a type past a part's last row
// maps to no row (rather than into another part's rows).
int psdk_token_index(int token_type) {
  // Hit keys store the type in 16 bits, so a value outside that range cannot name a hit.
  if (token_type < 0 || token_type > 0xFFFF) return -1;
  int row = psdk_hit_type_row(token_type);
  return row >= 1 && row <= PSDK_TYPED_ROW_COUNT ? row : -1;
}

PSDK psdk_init(int max_scanners, int scan_tablesize) {
  try {
    p_sdk *p = static_cast<p_sdk *>(calloc(1, sizeof(p_sdk)));
    if (p == nullptr) return nullptr;
    // A size of 0 or above the limit falls back to the default rather than to the limit: 33 gives
    // 4, not 32.
    if (scan_tablesize == 0 || scan_tablesize > kMaxTableK) scan_tablesize = kDefaultTableK;
    // With max_scanners 0 the context has no pool. A failed pool setup leaves nothing allocated,
    // so only the context itself is freed here.
    if (max_scanners != 0 && psdk_scanners_init(p, max_scanners, scan_tablesize) != 0) {
      QELSDK_ERROR(kSrc, "psdk_init", __LINE__, 0, 1, "Unable to initialize converters table.");
      free(p);
      return nullptr;
    }
    // The alert stays off until a caller names a recipient.
    p->email_to[0] = '\0';
    CopyField(p->sendmail, kDefaultSendmail);
    return p;
  } catch (...) {
    return nullptr;
  }
}

int psdk_close(PSDK psdk) {
  if (psdk == nullptr) return 0;
  // The pool's lists and semaphores live inside the context, so they are torn down before its
  // memory goes.
  psdk_scanners_close(psdk);
  free(psdk);
  return 0;
}

void psdk_set_alert(PSDK psdk, const char *email_addr, const char *sendmail_path) {
  if (psdk == nullptr) return;
  // Clearing the recipient first means a null address switches the alert off, since SendAlert
  // refuses an empty one; the mail program path then stays as it was.
  psdk->email_to[0] = '\0';
  if (email_addr == nullptr) return;
  CopyField(psdk->email_to, email_addr);
  if (sendmail_path != nullptr) CopyField(psdk->sendmail, sendmail_path);
}

int psdk_set_target_throughput(PSDK psdk, int target) {
  if (psdk == nullptr) return PSDK_FAIL;
  // The cast turns a negative target into a huge value, -1 into 4294967295, so one comparison
  // rejects both ends.
  if (static_cast<unsigned>(target) > PSDK_MAX_TARGET_THROUGHPUT) return PSDK_BAD_TARGET;
  __atomic_store_n(&psdk->target_throughput, target, __ATOMIC_RELAXED);
  return PSDK_OK;
}

// Hands out the live totals inside the context, not a copy, so the pointer is valid only until
// psdk_close.
psdk_sum_processed *psdk_get_sum_processed(PSDK psdk) {
  return psdk != nullptr ? &psdk->processed : nullptr;
}

int psdk_scanned_stats_count(PSDK_SCANNER scanner) {
  if (scanner == nullptr) return 0;
  psdk_pooled *s = psdk_pooled_of(scanner);
  return s->has_table ? static_cast<int>(shash_count(&s->scan_hash)) : 0;
}

PSDK_TOKEN_ITERATOR *psdk_table_first(PSDK_SCANNER scanner, PSDK_TOKEN_ITERATOR *iter) {
  if (scanner == nullptr || iter == nullptr) return nullptr;
  psdk_pooled *s = psdk_pooled_of(scanner);
  if (!s->has_table) return nullptr;
  iter->scan_hash = &s->scan_hash;
  iter->pitem = nullptr;
  iter->range_index = 0;
  // The cursor is only local; the iterator keeps just the range index and the item, from which
  // psdk_table_next rebuilds it.
  STAT_RANGEITEM cursor;
  return StartAt(iter, range_first(iter->scan_hash, &cursor));
}

PSDK_TOKEN_ITERATOR *psdk_table_next(PSDK_TOKEN_ITERATOR *iter) {
  if (iter == nullptr || iter->scan_hash == nullptr || iter->pitem == nullptr) return nullptr;
  STAT_RANGEITEM cursor;
  const rindex_t r = static_cast<rindex_t>(iter->range_index);
  if (range_find(iter->scan_hash, r, &cursor) != nullptr) {
    // Puts the rebuilt cursor on the current item, so that range_item_next yields the one after
    // it.
    cursor.item_index = IndexOf(iter->scan_hash, iter->pitem);
    PSTAT_HASHITEM next = range_item_next(&cursor);
    if (next != nullptr) {
      iter->pitem = next;
      return iter;
    }
  } else if (range_get(iter->scan_hash, r, &cursor) == nullptr) {
    iter->pitem = nullptr;
    return nullptr;
  }
  // Reached when the current range has no further item, or when only range_get could set up the
  // cursor; the walk goes on with the following range.
  return StartAt(iter, range_next(&cursor));
}

int psdk_token_type(const PSDK_TOKEN_ITERATOR *iter) {
  if (!HasEntry(iter)) return 0;
  uint16_t type;
  // The key opens with the two-byte type; memcpy reads it without relying on alignment.
  memcpy(&type, iter->pitem->pKey, sizeof type);
  return type;
}

int psdk_token_counter(const PSDK_TOKEN_ITERATOR *iter) {
  if (!HasEntry(iter)) return 0;
  uint32_t n;
  memcpy(&n, CounterOf(iter->pitem), sizeof n);
  // The counter is unsigned, so 3000000000 is reported as 2147483647 instead of turning negative.
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

const char *psdk_token_value(const PSDK_TOKEN_ITERATOR *iter) {
  if (!HasEntry(iter)) return nullptr;
  // Points into the table's own key, just past the type; the caller must not free it.
  return static_cast<const char *>(iter->pitem->pKey) + sizeof(uint16_t);
}

int psdk_supported_regexes(const char *const **buf) {
  if (buf != nullptr) *buf = SUPPORTED_REGEXES;
  return PSDK_REGEX_COUNT;
}

const char *psdk_regex_for_token(int token_type) {
  int row = psdk_token_index(token_type);
  if (row < 0) return nullptr;
  const char *text = SUPPORTED_REGEXES[row - 1];
  // A row whose pattern text is empty gives null, the same as a type without a row.
  return text != nullptr && text[0] != '\0' ? text : nullptr;
}

int psdk_mappings(const int **buf) {
  if (buf != nullptr) *buf = kTokenMappings;
  return PSDK_TYPED_ROW_COUNT;
}

int psdk_mapping_for_token(int token_type) {
  int row = psdk_token_index(token_type);
  // A result of 0 does not tell a type without a row from a row without a mapping.
  return row < 0 ? 0 : kTokenMappings[row - 1];
}

}  // extern "C"
