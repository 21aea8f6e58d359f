/*
 * Feature statistics of the token scanner: the statistics record, the
 * weights that rank records inside a table, increments and queries.
 *
 * The statistics live in the handle's tables: several global tables among
 * which keys are spread by a hash, and optionally one local table for
 * sender and recipient addresses. A key is one byte with the feature number
 * (token type - 4096, 1..205) followed by the token bytes. Each key has one
 * record: a stat_value, optionally an extended value (stat_anyext) for a few
 * features, and the host's opaque user data.
 *
 * Thread safety: every table has its own mutex. The queries and the view
 * lock the table they read; qelsdk_stat_incr runs under a lock its caller
 * holds. Setters configure the handle before scanning starts.
 */
#ifndef QELSDK_STAT_H
#define QELSDK_STAT_H

#include <stdint.h>
#include <sys/time.h>

#include "qelsdk_export.h"
#include "qelsdk_tokens.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_sdk;
struct qel_table;

/* Time as statistics files store it: seconds since 2000-01-01 00:00:00 UTC,
 * unsigned 32-bit (Unix time - QELSDK_TIME_OFFSET). */
typedef uint32_t qelsdk_time;
/* Seconds between the Unix epoch and 2000-01-01 00:00:00 UTC. */
#define QELSDK_TIME_OFFSET 946684800u

/* Short-term class counters of a record (occurrences in the current period). */
typedef struct stat_value_cnt {
  uint32_t total;
  uint32_t ham;
  uint32_t spam;
  uint32_t spam_bait;
  uint32_t lbl7_spam;
  uint32_t lbl7_ham;
  uint32_t dnsbl7_spam;
  uint32_t dnsbl7_ham;
  uint32_t msgbl_spam;
  uint32_t msgbl_ham;
  uint32_t EC_hit;
  uint32_t ol1_threshold;
  uint32_t dnsbl7_pink;
  uint32_t suspect_phish;
} stat_value_cnt;

/* Long-term traffic: messages that contributed. */
typedef struct stat_value_seen {
  uint32_t traffic;
} stat_value_seen;

/* Smoothed traffic index maintained by the recalculation pass. */
typedef struct stat_value_index {
  uint32_t traffic;
} stat_value_index;

/* The common value of every record: 68 bytes. */
typedef struct stat_value {
  stat_value_cnt cnt;
  stat_value_seen seen;
  stat_value_index index_short;
  stat_value_index index;
} stat_value;

/* SPF/DKIM counters of a domain, also part of an IP record: 28 bytes. */
typedef struct stat_ipdomext {
  uint32_t spf_passed;
  uint32_t spf_sfail;
  uint32_t spf_hfail;
  uint32_t dk_stat_ok;
  uint32_t dk_stat_badsig;
  uint32_t dk_stat_nosig;
  uint32_t is_sender;
} stat_ipdomext;

/* Greylist counters of an IP address. */
typedef struct stat_ipext_cnt {
  uint32_t grey_invoked;
  uint32_t grey_early;
  uint32_t grey_passed;
  uint32_t grey_awpassed;
  uint32_t grey_awexpired;
  uint32_t grey_switched;
} stat_ipext_cnt;

/* Extended value of THEIP and THEIP6: 60 bytes. */
typedef struct stat_ipext {
  stat_ipext_cnt cnt;
  stat_ipdomext ext_cnt;
  stat_value_seen seen;
  stat_value_index index;
} stat_ipext;

/* Extended value of THERULE. `binary` (len_binary bytes) is a heap block
 * owned by the record. */
typedef struct stat_rule {
  uint32_t sum100;
  uint32_t sum;
  uint32_t count;
  uint32_t min;
  uint32_t max;
  uint32_t avg;
  void *binary;
  uint32_t len_binary;
} stat_rule;

/* Extended value of THERAW. `rawdata` (rawdata_len bytes) is a heap block
 * owned by the record. */
typedef struct stat_raw {
  void *rawdata;
  uint32_t rawdata_len;
} stat_raw;

/* Summary of a statistics file (not kept in tables); times are seconds
 * since 1970. */
typedef struct stat_summary {
  int64_t stats_start_time;
  int64_t stats_end_time;
  int64_t seen_stats_start_time;
  int64_t seen_stats_end_time;
} stat_summary;

/* The extended value, by feature: extDom for THEDOMAIN, extIP for THEIP and
 * THEIP6, extRule for THERULE, extRaw for THERAW, extSummary for the SUMMARY
 * record of a statistics file. */
typedef union stat_anyext {
  stat_ipdomext extDom;
  stat_ipext extIP;
  stat_rule extRule;
  stat_raw extRaw;
  stat_summary extSummary;
} stat_anyext;

/* A set of features: feature f (1..205) is selected when bit (f - 1) % 8 of
 * byte (f - 1) / 8 is set, least significant bit first. */
#define QELSDK_FEATURE_MAP_BYTES 52
typedef struct feature_map {
  unsigned char bits[QELSDK_FEATURE_MAP_BYTES];
} feature_map;

/* Processing totals of the scanners of a handle. */
typedef struct sum_processed {
  int msg_processed;
  int msg_skipped;
  int parts_processed;
  int parts_skipped;
  int64_t msgs_total;
  struct timeval time_total;
  int min_throughput; /* messages per second */
  int max_throughput;
} sum_processed;

/*
 * Callbacks of the statistics operations. Each receives the token type
 * (feature + 4096) and the token text (not NUL-terminated) with its length.
 */
/* Weight of a record; only its low 16 bits are used. `existing` is 1 for a
 * record already in the table, 0 for a new one. Runs under the table lock. */
typedef int (*QELSDK_STAT_CALC_WEIGHT_CALLBACK)(struct qel_sdk *qelsdk, int token_type,
                                                const char *token, int tok_len, int existing,
                                                stat_value *value, stat_anyext *ext_value,
                                                void *userdata);
/* Merges incoming user data into the stored user data; the result is
 * ignored. Runs under the table lock. */
typedef int (*QELSDK_UPDATE_USERDATA_CALLBACK)(struct qel_sdk *qelsdk, int token_type,
                                               const char *token, int tok_len,
                                               stat_value *value, stat_anyext *ext_value,
                                               void *userdata_in, void *userdata_stored);
/* Merges an incoming THERAW payload into the stored one (token_type is
 * always THERAW); a non-zero result ends the increment with that result. */
typedef int (*QELSDK_UPDATE_RAWDATA_CALLBACK)(struct qel_sdk *qelsdk, int token_type,
                                              stat_value *stored, stat_value *incoming,
                                              stat_anyext *stored_raw,
                                              stat_anyext *incoming_raw);
/* Called per record by qelsdk_view_statistics with the table locked; a
 * non-zero result stops the view. Must not call operations that lock tables. */
typedef int (*QELSDK_VIEW_STATS_RECORD)(void *ucontext, int token_type, const char *token,
                                        int tok_len, stat_value *value, stat_anyext *ext_value,
                                        void *userdata);

/*
 * Adds one observation of (feature, token) to `the_table`.
 * REQUIRES: the caller holds the table's lock (qelsdk_lock_table).
 * `inserted` (may be null) is set to 1 when a new record took the key, else 0
 * (left untouched when the feature is filtered out). `common_value_in`,
 * `ext_value_in` and `userdata_in` may each be null. Without `allocatedKey`,
 * `tok_len` is 0..1023. `allocatedKey`, when given, is the key of a record
 * block the caller built (see qelsdk_stat_internal.h for its layout): the
 * table takes that block when it inserts the key, the caller keeps it
 * otherwise.
 * Returns 0; 7 for bad arguments (a feature outside 1..205, a token length
 * out of range); 2 when memory runs out; or the result of
 * the extended-value merge, the THERAW merge callback or an overflow save.
 */
QELSDK_API int qelsdk_stat_incr(struct qel_sdk *qelsdk, struct qel_table *the_table,
                                int *inserted, const char *token, int tok_len,
                                QELSDK_FEATURE_TYPE feature, stat_value *common_value_in,
                                stat_anyext *ext_value_in, void *userdata_in,
                                char *allocatedKey);

/*
 * Copies the record of (feature_type, feature) out of its table; every output
 * may be null. `ext_value_out` receives the whole extended value for THEIP,
 * THEIP6 and THEDOMAIN, and for THERAW a newly allocated copy of the payload
 * (the caller frees `rawdata`); nothing for other features.
 * Returns 0; 7 for a null text, a feature outside 1..205 or a length outside
 * 1..1023; 14 when the key is absent (outputs untouched); 2 when the THERAW
 * copy cannot be allocated (rawdata_len 0, other outputs filled); 1 when a
 * table lock fails.
 */
QELSDK_API int qelsdk_query_feature_ext(struct qel_sdk *qelsdk, QELSDK_FEATURE_TYPE feature_type,
                                        const char *feature, int feature_len,
                                        stat_value *common_value_out,
                                        stat_anyext *ext_value_out, void *userdata_out);
/* qelsdk_query_feature_ext without user data. */
QELSDK_API int qelsdk_query_feature(struct qel_sdk *qelsdk, QELSDK_FEATURE_TYPE feature_type,
                                    const char *feature, int feature_len,
                                    stat_value *common_value_out, stat_anyext *ext_value_out);
/* Stores the rank (weight) of a record in *weight (0 first). Results as
 * qelsdk_query_feature_ext (7, 14, 1). */
QELSDK_API int qelsdk_get_feature_weight(struct qel_sdk *qelsdk, QELSDK_FEATURE_TYPE feature_type,
                                         const char *feature, int feature_len,
                                         unsigned int *weight);
/*
 * Calls `view_record` for every record: the global tables in order, then the
 * local table when kept; ranks from the lowest up. Returns 0; 7 for a null
 * callback; 1 when the callback stops the view or a lock fails.
 */
QELSDK_API int qelsdk_view_statistics(struct qel_sdk *qelsdk, QELSDK_VIEW_STATS_RECORD view_record,
                                      void *ucontext);
/* Sums the processing totals of the handle's scanners into the handle's one
 * summary record and returns it (owned by the handle; concurrent callers share
 * it); null for a null handle. */
QELSDK_API const sum_processed *qelsdk_get_sum_processed(struct qel_sdk *qelsdk);

/* Records (in units of 1024) that a purging save leaves out of the ranking.
 * The setters return 7 when `krecords` exceeds the table size, else 0. */
QELSDK_API int qelsdk_set_unranged(struct qel_sdk *qelsdk, unsigned int krecords);
QELSDK_API unsigned int qelsdk_get_unranged(struct qel_sdk *qelsdk);
QELSDK_API int qelsdk_set_local_unranged(struct qel_sdk *qelsdk, unsigned int krecords);
QELSDK_API unsigned int qelsdk_get_local_unranged(struct qel_sdk *qelsdk);

/* 15 (QELSDK_PASS) when `feature` is kept in the local table (the sender and
 * recipient address features always, others by the handle's local map),
 * else 0. Does not look at whether a local table is kept. */
QELSDK_API int qelsdk_select_local_stats(struct qel_sdk *qelsdk, QELSDK_FEATURE_TYPE feature);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_STAT_H */
