// Token iterator, external values and the merge of extended records.
#include "qelsdk_delivery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qelsdk_errors.h"
#include "qelsdk_internal.h"
#include "qelsdk_ip.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_stat_internal.h"
#include "qelsdk_tld.h"

namespace {

// Walks a scanner's message table token by token, and posts single feature values into the
// statistics tables without a message being scanned. An iterator is started by qelsdk_table_first
// and advanced by qelsdk_table_next; the accessors read the record it currently points at. Posting
// runs through qelsdk_process_ext_value_int: the type and text are normalised, the host's callback
// may refuse or class the value, the key selects a table, and the increment happens under that
// table's lock. The other posting functions are wrappers that wait for the lock, and greylist
// events are built as ordinary address values.
constexpr const char *kSrc = "qelsdk_delivery";

constexpr const char *kPlaceholders[8] = {"{URL}",   "{DOMAIN}",     "{EMAIL}", "{PHONE}",
                                          "{IP}",    "{SUSPICIOUS}", "{WORD}",  "{CHARSET}"};
// The interface hands out a `const char **`; the table itself stays constant.
const char *gPlaceholderTable[8] = {kPlaceholders[0], kPlaceholders[1], kPlaceholders[2],
                                    kPlaceholders[3], kPlaceholders[4], kPlaceholders[5],
                                    kPlaceholders[6], kPlaceholders[7]};

// Turns an item pointer back into its slot number: byte distance from the start of the item array
// divided by the item size. The item must lie in this table's array.
dindex_t IndexOf(const STAT_HASHTABLE *t, PSTAT_HASHITEM item) {
  return static_cast<dindex_t>((reinterpret_cast<unsigned char *>(item) - t->items) /
                               t->item_size);
}

// Skips ranges that hold no item, moving up for a non-zero order and down for 0. The iterator
// keeps the range index and item but not the cursor, which lives on the caller's stack. On null
// the iterator's position is left untouched.
QELSDK_TOKEN_ITERATOR *StartAt(QELSDK_TOKEN_ITERATOR *iter, STAT_RANGEITEM *c) {
  for (; c != nullptr; c = iter->order != 0 ? range_next(c) : range_prev(c)) {
    PSTAT_HASHITEM first = range_item_first(c);
    if (first != nullptr) {
      iter->range_index = c->range_index;
      iter->pitem = first;
      return iter;
    }
  }
  return nullptr;
}

bool IsAddressType(int type) {
  return type == THEIP || type == THEIPDOMAIN || type == THEIPTEXT || type == THEIP6DOMAIN ||
         type == THEIP6;
}

// Decides whether an address token is posted, and under which type.
// Returns false when it is dropped. A text counts only when all of it is the
// address: trailing characters after an embedded IPv4 tail refuse it.
bool NormaliseAddress(const char *token, int len, int *type) {
  // The "::" and "::ffff:" prefixes are stripped for this first IPv4 test alone. The IPv6 parse
  // below gets the full token again, and the caller goes on with the text as written, since *type
  // is the only output.
  const char *rest = token;
  int rest_len = len;
  if (rest_len >= 2 && rest[0] == ':' && rest[1] == ':') {
    rest += 2;
    rest_len -= 2;
    if (rest_len >= 5 && std::strncmp(rest, "ffff:", 5) == 0) {
      rest += 5;
      rest_len -= 5;
    }
  }
  unsigned char v4[4];
  bool is_v4_text = rest_len > 0 &&
                    qelsdk_convert_strn2ip_inet(rest, rest_len, v4, 0) == rest_len &&
                    !qelsdk_isreserved_ip(v4);
  if (!is_v4_text) {
    unsigned char v6[16];
    if (len <= 0 || qelsdk_convert_strn2ip6(token, len, v6) != len) return false;
    // IPv4-compatible and -mapped addresses are IPv4 addresses in IPv6
    // notation: they stay under the IPv4 types.
    bool zero10 = true;
    for (int i = 0; i < 10; ++i) zero10 = zero10 && v6[i] == 0;
    const bool dotted = std::memchr(token, '.', static_cast<size_t>(len)) != nullptr;
    is_v4_text = zero10 && ((v6[10] == 0xff && v6[11] == 0xff) ||
                            (v6[10] == 0 && v6[11] == 0 && dotted));
  }
  if (is_v4_text) {
    if (*type == THEIP6) *type = THEIP;
    else if (*type == THEIP6DOMAIN) *type = THEIPDOMAIN;
  } else {
    if (*type == THEIP) *type = THEIP6;
    else if (*type == THEIPDOMAIN) *type = THEIP6DOMAIN;
  }
  return true;
}

}  // namespace

extern "C" {

QELSDK_TOKEN_ITERATOR *qelsdk_table_first(QELSDK_SCANNER scanner, QELSDK_TOKEN_ITERATOR *iter,
                                          unsigned order) {
  if (scanner == nullptr || iter == nullptr || scanner->scan_hash == nullptr) return nullptr;
  iter->scan_hash = scanner->scan_hash;
  // Cleared first, so that an empty table leaves an iterator on which the accessors return 0 or
  // null.
  iter->pitem = nullptr;
  iter->range_index = 0;
  iter->order = order;
  STAT_RANGEITEM cursor;
  STAT_RANGEITEM *c = order != 0 ? range_first(iter->scan_hash, &cursor)
                                 : range_last(iter->scan_hash, &cursor);
  return StartAt(iter, c);
}

QELSDK_TOKEN_ITERATOR *qelsdk_table_next(QELSDK_TOKEN_ITERATOR *iter) {
  if (iter == nullptr || iter->scan_hash == nullptr || iter->pitem == nullptr) return nullptr;
  STAT_RANGEITEM cursor;
  // The cursor is rebuilt from the stored range index on each call, because the iterator does not
  // hold one.
  STAT_RANGEITEM *c = range_get(iter->scan_hash, iter->range_index, &cursor);
  if (c == nullptr) return nullptr;
  if (range_find(iter->scan_hash, iter->range_index, &cursor) != nullptr) {
    // Puts the cursor on the current item, so that range_item_next continues after it instead of
    // at the position range_find left.
    cursor.item_index = IndexOf(iter->scan_hash, iter->pitem);
    PSTAT_HASHITEM next = range_item_next(&cursor);
    if (next != nullptr) {
      iter->pitem = next;
      return iter;
    }
  }
  c = iter->order != 0 ? range_next(&cursor) : range_prev(&cursor);
  if (StartAt(iter, c) == nullptr) {
    // Marks the end: further calls return null at the entry check, and the accessors give 0 or
    // null.
    iter->pitem = nullptr;
    return nullptr;
  }
  return iter;
}

int qelsdk_token_type(const QELSDK_TOKEN_ITERATOR *iter) {
  if (iter == nullptr || iter->pitem == nullptr || iter->pitem->pKey == nullptr) return 0;
  // A record's key starts with one byte for the feature number, followed by the token text;
  // qelsdk_token_value therefore returns the address one byte further on.
  return *static_cast<unsigned char *>(iter->pitem->pKey);
}

int qelsdk_token_counter(const QELSDK_TOKEN_ITERATOR *iter) {
  if (iter == nullptr || iter->pitem == nullptr || iter->pitem->pKey == nullptr) return 0;
  return static_cast<int>(qelsdk_stat_record_value(iter->pitem->pKey)->cnt.total);
}

char *qelsdk_token_value(const QELSDK_TOKEN_ITERATOR *iter) {
  if (iter == nullptr || iter->pitem == nullptr || iter->pitem->pKey == nullptr) return nullptr;
  return static_cast<char *>(iter->pitem->pKey) + 1;
}

// Returns a pointer into the record itself, not a copy, so a write through it changes the table's
// counters.
stat_value *qelsdk_token_common_value(const QELSDK_TOKEN_ITERATOR *iter) {
  if (iter == nullptr || iter->pitem == nullptr || iter->pitem->pKey == nullptr) return nullptr;
  return qelsdk_stat_record_value(iter->pitem->pKey);
}

int qelsdk_supported_regexes(const char ***names) {
  if (names != nullptr) *names = gPlaceholderTable;
  return 8;
}

// Numbering starts at 1: n = 1 gives "{URL}", n = 8 gives "{CHARSET}", and 0 or 9 gives null.
const char *qelsdk_regex_for_token(int n) { return n >= 1 && n <= 8 ? kPlaceholders[n - 1] : nullptr; }

int qelsdk_get_ext_value_size(QELSDK, QELSDK_FEATURE_TYPE feature) {
  switch (feature) {
    case QELSDK_FEATURE_IP:
    case QELSDK_FEATURE_IP6: return static_cast<int>(sizeof(stat_ipext));
    case QELSDK_FEATURE_RULE: return static_cast<int>(sizeof(stat_rule));
    case QELSDK_FEATURE_RAW: return static_cast<int>(sizeof(stat_raw));
    default: return 0;
  }
}

int qelsdk_process_ext_value_int(QELSDK h, int token_type, const char *token, int len,
                                 stat_value *common_value, stat_anyext *ext_value, void *userdata,
                                 QELSDK_MSG_TRUST_CLASS *ptrust_class, int trylock) {
  if (h == nullptr || token == nullptr || len < 0) return QELSDK_INVPARAM;
  // The upper limit also protects the fixed key buffer further down, which is sized from the same
  // constant.
  if ((token_type == THERULE && len != 4) || len > QELSDK_STAT_MAX_TOKEN) return QELSDK_INVPARAM;
  int type = token_type;
  // Sender addresses are counted with the ordinary address features. The mapping has to come
  // before the range check, which tests the mapped type.
  if (type == THESENDERIP) type = THEIP;
  if (type == THESENDERIP6) type = THEIP6;
  // With the offset of 4096, type 4097 is feature 1 and type 4096 is refused, so feature 0 never
  // reaches a table.
  if (type <= QELSDK_FEATURE_TYPE_OFFSET || type > QELSDK_FEATURE_TYPE_OFFSET + QELSDK_FEATURE_MAX)
    return QELSDK_INVPARAM;
  const char *text = token;
  int text_len = len;
  if (IsAddressType(type)) {
    // A dropped value is reported as success. The callback has not run and ptrust_class has not
    // been written at this point; the same holds for a domain that fails the check below.
    if (!NormaliseAddress(token, len, &type)) return QELSDK_OK;
  } else if (type == THEDOMAIN || type == THEHFROMDOMAIN) {
    unsigned pre = 0;
    if (qelsdk_check_tld(h, token, static_cast<unsigned>(len), &pre) != QELSDK_CTLD_OK)
      return QELSDK_OK;
    // Header-from domains share the counters of THEDOMAIN, whether or not the text is cut.
    type = THEDOMAIN;
    // `pre` is the number of leading bytes to skip: 5 for "mail.example.com" turns 16 bytes into
    // the 11 of "example.com". The bound keeps text_len from going negative.
    if (h->truncate_domains == 1 && pre <= static_cast<unsigned>(len)) {
      text += pre;
      text_len -= static_cast<int>(pre);
    }
  }

  // Done before the callback, so a caller whose callback fails sees trust 0 and not a stale class;
  // the full record is copied only after success.
  if (ptrust_class != nullptr) ptrust_class->trust = 0;
  QELSDK_MSG_TRUST_CLASS local = {0, 0, 0, 0};
  if (h->token_callback != nullptr) {
    // The callback gets the normalised type and the cut text, the same ones that are counted
    // below. A non-zero result ends the post before any table is touched.
    const int rc = h->token_callback(nullptr, nullptr, type, text, text_len, &local);
    if (rc != 0) {
      std::fprintf(stderr, "Error, qelsdk->token_callback() returned %d\n", rc);
      return rc;
    }
  }
  // The extended callback is only ever called for tokens of a scanner; an
  // external value has none.
  if (h->token_callback != nullptr || h->token_callback_ext != nullptr) {
    if (ptrust_class != nullptr) *ptrust_class = local;
    switch (local.trust) {
      case MSG_HAM:
        // The whole count is credited to the class: a total of 3 gives ham = 3. This writes to the
        // caller's own common_value, and it must precede the increment that reads it.
        if (common_value != nullptr) common_value->cnt.ham = common_value->cnt.total;
        break;
      case MSG_SPAM:
        if (common_value != nullptr) common_value->cnt.spam = common_value->cnt.total;
        break;
      case MSG_SKIP:
      case MSG_SKIPTOKEN:
      case MSG_BREAK:
        // Refused values return success as well; the caller can tell them apart by the trust class
        // copied above.
        return QELSDK_OK;
      default:
        break;
    }
  }

  const unsigned feature = static_cast<unsigned>(type - QELSDK_FEATURE_TYPE_OFFSET);
  // Two bytes beyond the longest token: one for the leading feature number, one for the closing
  // NUL. At the maximum length the NUL takes the last byte.
  unsigned char key[QELSDK_STAT_MAX_TOKEN + 2];
  key[0] = static_cast<unsigned char>(feature);
  std::memcpy(key + 1, text, static_cast<size_t>(text_len));
  key[text_len + 1] = 0;
  unsigned index = 0;
  int is_local = 0;
  // The key length passed counts the feature byte but not the NUL. The call yields both the table
  // index and whether the table is a local one, and the lock needs the two together.
  if (qelsdk_stat_table_of_key(h, feature, key, static_cast<size_t>(text_len) + 1, &index,
                               &is_local) != QELSDK_OK) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, 1, "Unable to lock statistics table");
    return QELSDK_FAIL;
  }
  StatTableLock lock(h, is_local != 0, index);
  const int rc = lock.Lock(trylock != 0);
  // A busy table is an expected outcome of trylock, so it is returned without an error message,
  // ahead of the general failure check.
  if (rc == QELSDK_PASS) return QELSDK_PASS;
  if (rc != QELSDK_OK) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "Unable to lock statistics table");
    return QELSDK_FAIL;
  }
  // Takes the bare text and the feature separately, not the key built above, which served to pick
  // the table. It must run between Lock and Unlock.
  const int incr = qelsdk_stat_incr(h, lock.table(), nullptr, text, text_len,
                                    static_cast<QELSDK_FEATURE_TYPE>(feature), common_value,
                                    ext_value, userdata, nullptr);
  // An unlock failure takes precedence over the increment's own result.
  if (lock.Unlock() != QELSDK_OK) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, 1, "Unable to unlock statistics table");
    return QELSDK_FAIL;
  }
  // A failed increment (no memory, a refusing merge) is reported, not hidden.
  return incr;
}

int qelsdk_process_ext_value(QELSDK h, int token_type, const char *token, int len,
                             stat_value *common_value, stat_anyext *ext_value,
                             QELSDK_MSG_TRUST_CLASS *ptrust_class) {
  return qelsdk_process_ext_value_int(h, token_type, token, len, common_value, ext_value, nullptr,
                                      ptrust_class, 0);
}

int qelsdk_process_ext_value_ext(QELSDK h, int token_type, const char *token, int len,
                                 stat_value *common_value, stat_anyext *ext_value, void *userdata,
                                 QELSDK_MSG_TRUST_CLASS *ptrust_class) {
  return qelsdk_process_ext_value_int(h, token_type, token, len, common_value, ext_value, userdata,
                                      ptrust_class, 0);
}

// The handle and its scanner pool are checked before the address, so a null `ip` on a handle
// without scanners gives QELSDK_WRONGSEQ.
int qelsdk_greylist_event(QELSDK h, QELSDK_GREYLIST_EVENT event, const char *ip) {
  if (h == nullptr) return QELSDK_INVPARAM;
  if (h->scanners == nullptr) return QELSDK_WRONGSEQ;
  if (ip == nullptr) return QELSDK_INVPARAM;
  stat_value value;
  // Both records are zeroed because the increment adds counters; only the total, the traffic and
  // at most one greylist counter are then set to 1.
  std::memset(&value, 0, sizeof(value));
  value.cnt.total = 1;
  stat_anyext ext;
  std::memset(&ext, 0, sizeof(ext));
  ext.extIP.seen.traffic = 1;
  switch (event) {
    case QELSDK_GREY_INVOKED: ext.extIP.cnt.grey_invoked = 1; break;
    case QELSDK_GREY_EARLY: ext.extIP.cnt.grey_early = 1; break;
    case QELSDK_GREY_PASSED: ext.extIP.cnt.grey_passed = 1; break;
    case QELSDK_GREY_AWPASSED: ext.extIP.cnt.grey_awpassed = 1; break;
    case QELSDK_GREY_AWEXPIRED: ext.extIP.cnt.grey_awexpired = 1; break;
    default: break;  // expired and unknown events count traffic only
  }
  // Reading stops one byte past the limit, so an overlong string yields a length that the post
  // refuses as a bad parameter instead of being cut to a different address.
  const size_t n = strnlen(ip, QELSDK_STAT_MAX_TOKEN + 1);
  // THEIP is used for IPv6 text too, as the post moves it to THEIP6. The host's token callback
  // sees the event like any other value and may refuse it.
  return qelsdk_process_ext_value(h, THEIP, ip, static_cast<int>(n), &value, &ext, nullptr);
}

}  // extern "C"
