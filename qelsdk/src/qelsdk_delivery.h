/*
 * Token delivery of the token scanner: the extra information that travels
 * with a token, the read-only iterator over a scanner's message table, and
 * external values, through which a host posts a feature value straight into
 * the statistics tables without scanning a message (its own counters,
 * greylist events, log lines).
 *
 * Thread safety: external values may be posted from any thread at once; each
 * post holds one statistics table's mutex for the increment only. The token
 * iterator reads a scanner's table and belongs to the scanner's thread.
 */
#ifndef QELSDK_DELIVERY_H
#define QELSDK_DELIVERY_H

#include "qelsdk_handle.h"
#include "qelsdk_export.h"
#include "qelsdk_stat.h"
#include "qelsdk_tokens.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Obfuscation scores of a token, filled by the obfuscation scanner.
 * obf_count is indexed by the obfuscation kind; [0] holds their total. */
typedef struct OBF_INDEX {
  int obf_index;
  int spam_index;
  int obf_count[5];
} OBF_INDEX;

/* Phone token information: the country calling code (0 when none). */
typedef struct qelsdk_ph_info {
  int cc;
} qelsdk_ph_info;

/* Extra information of a token (typedef in qelsdk.h). */
struct QELSDK_EXTRA_INFO {
  OBF_INDEX obf_index_info;
  int prob;
  union {
    qelsdk_ph_info ph_info;
  } extra;
};

/* Greylist events counted by qelsdk_greylist_event. Values are part of the
 * interface and never renumbered. */
typedef enum QELSDK_GREYLIST_EVENT {
  QELSDK_GREY_INVOKED = 0,
  QELSDK_GREY_EARLY = 1,
  QELSDK_GREY_EXPIRED = 2,
  QELSDK_GREY_AWEXPIRED = 3,
  QELSDK_GREY_PASSED = 4,
  QELSDK_GREY_AWPASSED = 5
} QELSDK_GREYLIST_EVENT;

/* Iterator over a scanner's message table, from the highest rank down
 * (order 0) or from the lowest up. Valid from the end of scanning until the
 * message's statistics step empties the table. */
typedef struct QELSDK_TOKEN_ITERATOR {
  STAT_HASHTABLE *scan_hash;
  PSTAT_HASHITEM pitem;
  uint16_t range_index;
  unsigned order;
} QELSDK_TOKEN_ITERATOR;

/* Positions `iter` on the first item in `order`; returns `iter`, or null for
 * a null scanner or iterator or an empty table. */
QELSDK_API QELSDK_TOKEN_ITERATOR *qelsdk_table_first(QELSDK_SCANNER scanner,
                                                     QELSDK_TOKEN_ITERATOR *iter, unsigned order);
/* Moves to the next item; null at the end or for a null iterator. */
QELSDK_API QELSDK_TOKEN_ITERATOR *qelsdk_table_next(QELSDK_TOKEN_ITERATOR *iter);
/* Feature number of the current item (the token type is 4096 + it). */
QELSDK_API int qelsdk_token_type(const QELSDK_TOKEN_ITERATOR *iter);
/* The item's total counter (occurrences in the message). */
QELSDK_API int qelsdk_token_counter(const QELSDK_TOKEN_ITERATOR *iter);
/* The token text, NUL-terminated; owned by the message table. */
QELSDK_API char *qelsdk_token_value(const QELSDK_TOKEN_ITERATOR *iter);
/* The item's common value; owned by the message table. */
QELSDK_API stat_value *qelsdk_token_common_value(const QELSDK_TOKEN_ITERATOR *iter);

/* Stores the address of the static table of the eight token placeholders
 * ("{URL}", "{DOMAIN}", "{EMAIL}", "{PHONE}", "{IP}", "{SUSPICIOUS}",
 * "{WORD}", "{CHARSET}") in *names and returns 8. */
QELSDK_API int qelsdk_supported_regexes(const char ***names);
/* The n-th placeholder for n in 1..8, else null. */
QELSDK_API const char *qelsdk_regex_for_token(int n);

/* Bytes to allocate for the external-value record of a feature (the low byte
 * of `feature`): sizeof(stat_ipext) (60) for THEIP and THEIP6,
 * sizeof(stat_rule) for THERULE and sizeof(stat_raw) for THERAW (32 and 8 on
 * 32-bit x86, larger where pointers are), 0 for every other feature. */
QELSDK_API int qelsdk_get_ext_value_size(QELSDK qelsdk, QELSDK_FEATURE_TYPE feature);

/*
 * Posts one feature value into the statistics tables: the host's token
 * callback sees it first (with a null scanner) and may refuse it through the
 * trust class; the value is then added to the table of its key.
 * `token_type` is a feature token type (4097..4301) or THESENDERIP /
 * THESENDERIP6; `token` holds `len` bytes (at most 1023; THERULE exactly 4).
 * Addresses are checked: private and special IPv4 addresses written plainly
 * and texts that are no address are dropped; an IPv6 address posted as an
 * IPv4 type moves to the IPv6 type, IPv4 text (plain or IPv6-mapped) always
 * counts under the IPv4 type. Domains must pass the top-level-domain check
 * and are cut to their registrable part when the handle truncates domains.
 * `common_value`, `ext_value`, `userdata` and `ptrust_class` may be null.
 * Waits for the table's lock.
 * Returns 0 (also when the value was dropped); 7 for a bad length or
 * argument; the token callback's non-zero result; 1 when a table lock fails
 * or no table exists; 15 with `trylock` when the table is busy; or the
 * failure of the increment (2 when memory runs out).
 */
QELSDK_API int qelsdk_process_ext_value(QELSDK qelsdk, int token_type, const char *token, int len,
                                        stat_value *common_value, stat_anyext *ext_value,
                                        QELSDK_MSG_TRUST_CLASS *ptrust_class);
/* The same with user data (userdata_length bytes, may be null). */
QELSDK_API int qelsdk_process_ext_value_ext(QELSDK qelsdk, int token_type, const char *token,
                                            int len, stat_value *common_value,
                                            stat_anyext *ext_value, void *userdata,
                                            QELSDK_MSG_TRUST_CLASS *ptrust_class);
/* The common form; with `trylock` set a busy table returns 15 at once. */
QELSDK_API int qelsdk_process_ext_value_int(QELSDK qelsdk, int token_type, const char *token,
                                            int len, stat_value *common_value,
                                            stat_anyext *ext_value, void *userdata,
                                            QELSDK_MSG_TRUST_CLASS *ptrust_class, int trylock);

/*
 * Merges the extended record `in` into `out` for the feature in the low byte
 * of `feature`: THEDOMAIN adds the SPF/DKIM counters; THEIP and THEIP6 add
 * the traffic, greylist and SPF/DKIM counters (grey_switched only when
 * `atserver` is set); THERULE keeps min, max, a running sum and count in
 * blocks of 100 with their average, and copies the rule's binary block.
 * Returns 0; 1 for a feature without a merge rule; 2 when memory runs out
 * (out's binary block is then unchanged).
 */
QELSDK_API int qelsdk_update_ext_value(int atserver, unsigned feature, stat_anyext *out,
                                       const stat_anyext *in);

/* Counts one greylist event for the address `ip` (posted as THEIP with
 * traffic 1). Returns 10 (QELSDK_WRONGSEQ) when the handle has no scanner
 * pool, else the result of qelsdk_process_ext_value. */
QELSDK_API int qelsdk_greylist_event(QELSDK qelsdk, QELSDK_GREYLIST_EVENT event, const char *ip);

/* Pseudo-random rank of a new message-table item of `token_type` when no
 * weight callback is installed: address and domain types in the upper half
 * of the ranks, URLs, phones and suspects in the lower half, other tokens in
 * the lowest quarter (eighth when the table is full). Advances the scanner's
 * random state. REQUIRES: a scanner held by the calling thread. */
QELSDK_API unsigned qelsdk_scanner_default_weight(QELSDK_SCANNER scanner, int token_type);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_DELIVERY_H */
