/*
 * Per-message statistics of the token scanner: every counted feature token
 * of a message goes into the scanner's message table (one record per key
 * with its occurrence count); at the end of the message the records are
 * merged into the global statistics tables with the message's class flags,
 * and the scanner's throughput is measured to steer its two skip
 * probabilities (skip bodies, skip whole messages) towards the handle's
 * target.
 *
 * Thread safety: a scanner is used by one thread at a time, so its message
 * table, merge queues and throughput state take no lock. The merge locks one
 * global statistics table at a time, in the scanner's own table order.
 *
 * Message-table records use the record block layout of the statistics
 * tables (qelsdk_stat_internal.h): common value, key (feature byte + token),
 * a zero byte, extended value, user data; the block is sized by
 * qelsdk_stat_record_size. The `total` counter of a message record counts
 * the token's occurrences in the message. Each table item carries one
 * `queued_merging` link as its caller data.
 */
#ifndef QELSDK_STAT_MSG_H
#define QELSDK_STAT_MSG_H

#include "qelsdk.h"
#include "qelsdk_export.h"
#include "qelsdk_stat.h"
#include "qelsdk_tokens.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Posts one token found outside the lexer (sender address, a header's
 * sender domain, rule hits) to the host's token callbacks and, unless the
 * host skips it, into the message table. THESENDERIP and THESENDERIP6 count
 * as THEIP and THEIP6, THEHFROMDOMAIN as THEDOMAIN, each marked as the
 * sender (is_sender 1; the addresses also with traffic 1); other types
 * below 4096 reach the callbacks only. `ext_value_in` may be null and is
 * not modified.
 * Returns 0 (also for a skipped token or after a break); 7 for a null
 * scanner, a length outside 0..1023, a null token with a length, a type
 * above the feature range, or a THERULE token that is not 4 bytes long; a
 * callback's non-zero answer; or the failure of counting (2 no memory).
 */
QELSDK_API int qelsdk_stat_post_token(qel_scanner *scanner, int token_type, const char *token,
                                      int token_len, stat_anyext *ext_value_in);

/*
 * End of a message: announces THESTATS to the token callbacks (the first
 * non-zero answer skips the rest of the announcement, the answers are not
 * returned), makes `skip_stats` ignore the message's statistics, and merges
 * the message table into the global tables (qelsdk_incr_statistics with
 * measuring). The message table is empty afterwards unless a table lock
 * failed.
 * Returns 0, 7 for a null scanner, or the merge result.
 */
QELSDK_API int qelsdk_STATS_process_message(qel_scanner *scanner, int skip_stats);

/*
 * Looks up (feature_type, feature) in the message table and, when absent
 * and `toinsert` is set, inserts a new record with total 1 at rank `weight`.
 * `feature_type` is the feature number (1..205). On 0 and on an insertion
 * the given outputs (each may be null) point into the record, which the
 * message table owns until the end of the message: the common value, the
 * extended value for features 2, 5, 88, 106 and 193 (else null), the user
 * data and its length when the handle keeps user data (else null and 0).
 * The extended value lies right behind the key's NUL and is not aligned:
 * read and write it with memcpy, never through the pointer's fields.
 * Returns 0 found; 14 (QELSDK_NODATA) inserted, or absent with `toinsert`
 * 0 (outputs then null, length 0); 2 no memory; 7 for a null scanner or
 * text, a length outside 0..1023 or a feature outside 1..205; 10 when the
 * scanner has no message table; or the failure of a merge forced by a full
 * table. Outputs are left untouched on failure.
 */
QELSDK_API int qelsdk_scanner_query_insert_feature(qel_scanner *scanner,
                                                   QELSDK_FEATURE_TYPE feature_type,
                                                   const char *feature, int feature_len,
                                                   unsigned weight, int toinsert,
                                                   stat_value **pcommon_value,
                                                   stat_anyext **pext_value, void **puserdata,
                                                   unsigned *puserdata_length);

/* ------------------------------------------------------------------------ */
/* Library-internal                                                          */
/* ------------------------------------------------------------------------ */

/*
 * Counts one occurrence of (feature, token) in the message table; stores the
 * token's rank in *pweight. Nothing (0) when the scanner has no message
 * table. `ext_value_in` (may be null) is merged into the record for
 * features 2, 5, 88 and 193 and copied into a new record for 2, 5, 88, 106
 * and 193.
 * For feature 99 (phrases) `token` must be the token inside a heap block
 * (malloc family) laid out by qelsdk_stat_record_size with a zeroed common
 * value, the key starting one byte before `token`; that block always passes
 * to this call (kept by the table or freed, also on failure).
 * Returns 0; 7 for bad arguments (null pweight, a length outside 0..1023);
 * 2 no memory; or the failure of a callback, an extended-value merge or a
 * merge forced by a full table (logged).
 */
int qelsdk_msg_incr(qel_scanner *scanner, const char *token, int len, unsigned feature,
                    stat_anyext *ext_value_in, unsigned *pweight);
/*
 * The insertion behind qelsdk_msg_incr, also used by the phrase windows
 * (feature 99 with a preallocated block, see above). Same arguments and
 * results, but a missing message table is an error (7).
 */
int save_to_htable(qel_scanner *scanner, unsigned feature, const char *token, int len,
                   stat_anyext *ext_value_in, unsigned *pweight);
/* Release callback of the message table (owner = the scanner): takes the
 * record out of its merge queue and frees it with its rule or raw blob. */
void msg_freekey(void *owner, void *key, PSTAT_HASHITEM item);
/* qelsdk_msg_incr without extended value or weight (obfuscation scanner). */
int qelsdk_scanner_add_token(qel_scanner *scanner, const char *token, int len, unsigned feature);

/*
 * Merges the message table into the statistics tables and empties it. With
 * `calc` set the message is also counted (table-level counters of the first
 * table visited, the scanner's processing totals) and its duration feeds
 * the throughput controller. Records of features kept in the local table
 * (when the handle keeps one) are merged into the local table.
 * Returns 0; 1 when a table lock fails (the message table keeps its records
 * for the next merge) or an unlock fails; or the first failing increment.
 */
int qelsdk_incr_statistics(qel_scanner *scanner, int calc);

/*
 * One step of the throughput controller over the scanner's `msgs_chunk`
 * messages and `usecs_elapsed` microseconds: updates the measuring
 * windows, the last throughput and its change, the lowest and highest
 * throughput, and moves `skip_bodies` (0..0x80000000) and `skip_messages`
 * (0..0x7eb851ea), in units of 2^-31, towards the handle's target. It does
 * not reset `msgs_chunk` or `usecs_elapsed`.
 * REQUIRES: the handle's target_throughput > 1.
 */
void qelsdk_throughput_step(qel_scanner *scanner);

/*
 * Creates the scanner's message table: capacity scanner_krecords x 1024
 * records, one merge link of caller data per item, the statistics key
 * comparison and the message-table release (which also unlinks a record
 * from its merge queue), highest rank scanner_last_range (the rank the
 * table chose is copied back into the handle), owner = the scanner. No
 * table when scanner_krecords is 0.
 * Returns 0; 7 for a null scanner or handle; 2 no memory or sizes the table
 * cannot take. REQUIRES: no message table yet.
 */
int qelsdk_scanner_table_init(qel_scanner *scanner);
/* Frees the message table and every record it holds (safe without one).
 * REQUIRES: the scanner's merge queues, when present, are still allocated. */
void qelsdk_scanner_table_destroy(qel_scanner *scanner);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_STAT_MSG_H */
