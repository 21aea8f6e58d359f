/*
 * Per-message statistics inside the library: the message-table insertion,
 * its release callback, the merge into the statistics tables and the
 * throughput controller. Hosts use qelsdk_stat_msg.h.
 */
#ifndef QELSDK_STAT_MSG_INTERNAL_H
#define QELSDK_STAT_MSG_INTERNAL_H

#include "qelsdk_stat_msg.h"
#include "stat_hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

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
/* Counts one occurrence of the phrase `text` (feature 99) like
 * qelsdk_msg_incr, building its key in place: the record block is allocated
 * only when the phrase is new to the message table. Nothing (0) without a
 * message table. */
int qelsdk_msg_incr_phrase(qel_scanner *scanner, const char *text, int len, unsigned *pweight);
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

#endif /* QELSDK_STAT_MSG_INTERNAL_H */
