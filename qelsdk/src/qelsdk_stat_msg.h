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

#include "qelsdk_handle.h"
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
 * not modified. Every type but THELIMIT and the word types first ends the
 * current phrase; a counted word enters the scanner's phrase window when the
 * handle has phrases on.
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

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_STAT_MSG_H */
