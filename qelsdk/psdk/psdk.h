/*
 * The pattern scanner: matches the built-in signature patterns (the pattern
 * table, compiled into one automaton) against one raw RFC 822 message at a
 * time and hands back a table of hits per message: pattern type, hit count
 * and matched text.
 *
 * Calling order: psdk_init once; optionally psdk_set_alert and
 * psdk_set_target_throughput; per message psdk_start_process_message,
 * psdk_scan_message, any number of psdk_table_first / psdk_table_next walks
 * with the three accessors, psdk_end_process_message; psdk_close once after
 * every message has ended. psdk_process_message does start, scan and end in
 * one call when the hits are not wanted.
 *
 * Thread safety: a context is shared by any number of threads; each thread
 * scans with its own scanner, taken from the context's fixed pool (a caller
 * blocks while every scanner is taken). A scanner, its hit table and its
 * iterators belong to the thread that started the message. The totals are
 * updated atomically by whichever thread ends a message. psdk_set_alert and
 * psdk_set_target_throughput take no lock: call them before scanning starts
 * or accept that a concurrent reader sees the old or the new value.
 *
 * Nothing here changes process-wide state: no signal dispositions, no seed
 * of the C library's random generator.
 */
#ifndef QELSDK_PSDK_H
#define QELSDK_PSDK_H

#include <stdint.h>

#include "qelsdk_export.h"
#include "stat_hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct p_sdk *PSDK;
typedef struct p_scanner *PSDK_SCANNER;

/* Pattern type of a hit: the automaton's code minus 4096, modulo 65536. */
typedef uint16_t PSDK_FEATURE_TYPE;

/* Pattern types with a meaning of their own. */
#define PSDK_TYPE_RAW_SUBJECT 7      /* Subject value that could not be decoded */
#define PSDK_TYPE_CHARSET 8          /* charset parameter, upper case */
#define PSDK_TYPE_RAW_FROM 61724     /* From value that could not be decoded */

/* Bytes of the pre-filter bit mask. */
#define PSDK_PREFILTER_BYTES 73
/* Longest alert recipient and mail program path, in characters. */
#define PSDK_ALERT_FIELD_MAX 1023
/* Greatest target throughput, messages per second. */
#define PSDK_MAX_TARGET_THROUGHPUT 65535

/* Result codes. */
#define PSDK_OK 0
#define PSDK_FAIL 1
#define PSDK_BAD_TARGET 6

/* Totals of a context since psdk_init. Each field is updated atomically. */
typedef struct psdk_sum_processed {
  int msg_processed;   /* messages scanned */
  int msg_skipped;     /* messages the throttle skipped */
  int parts_processed; /* body parts scanned */
  int parts_skipped;   /* body parts skipped */
  int64_t msgs_total;  /* every message ended */
  /* Summed scan time while a target throughput is set; usec < 1000000. */
  int64_t time_total_sec;
  int32_t time_total_usec;
  int min_throughput; /* lowest batch throughput, messages/s; 0 until measured */
  int max_throughput; /* highest batch throughput, messages/s; 0 until measured */
} psdk_sum_processed;

/* Caller-owned cursor over one scanner's hit table. Entries are visited
 * from the lowest rank up (entries hit more often come later). */
typedef struct PSDK_TOKEN_ITERATOR {
  int range_index;
  STAT_HASHTABLE *scan_hash;
  PSTAT_HASHITEM pitem;
} PSDK_TOKEN_ITERATOR;

/* Creates a context with a pool of `max_scanners` scanners, each with a hit
 * table of `scan_tablesize` x 1024 entries (0 or above 32 means 4). With
 * `max_scanners` 0 no pool exists and only the table, mapping and alert
 * functions serve. Returns NULL on failure (logged "Unable to initialize
 * converters table." when the pool fails; negative sizes fail). The alert
 * is off (empty recipient); the mail program is "/usr/sbin/sendmail".
 * Owner: release with psdk_close. */
QELSDK_API PSDK psdk_init(int max_scanners, int scan_tablesize);
/* Frees the pool and the context (NULL accepted). REQUIRES: every message
 * has ended. Returns 0. */
QELSDK_API int psdk_close(PSDK psdk);

/* Empties the recipient; with `email_addr` not NULL copies at most 1023
 * characters of it and then, with `sendmail_path` not NULL, at most 1023
 * characters of the path. A NULL address switches the alert off and keeps
 * the path. */
QELSDK_API void psdk_set_alert(PSDK psdk, const char *email_addr, const char *sendmail_path);
/* Mails `body` with the subject `subj` to the recipient through the mail
 * program, run directly (no shell) with the recipient as its one address
 * argument. Returns 0 when the program took the mail and exited with 0,
 * else 1: no recipient, a recipient or subject holding CR or LF, a mail
 * program path that is not absolute or not executable (logged), a program
 * that could not be started or failed. Non-ASCII subjects are sent as an
 * RFC 2047 encoded word. SIGPIPE is blocked in the calling thread while it
 * writes. NULL `subj` or `body` count as empty. */
QELSDK_API int psdk_send_alert(PSDK psdk, const char *subj, const char *body);
/* Stores the target throughput in messages per second: 0 switches the
 * throttle and the time accounting off, 1 keeps only the time accounting.
 * Returns 0, or 6 for a target above 65535 taken as unsigned (any negative
 * one too); the old target then stays. */
QELSDK_API int psdk_set_target_throughput(PSDK psdk, int target);
/* The live totals of the context (not a copy), or NULL. */
QELSDK_API psdk_sum_processed *psdk_get_sum_processed(PSDK psdk);

/* Takes a scanner from the pool for one message and returns it, or NULL
 * (logged; also for a context without scanners, a NULL message or a
 * negative length). Blocks while every scanner is taken. The buffer stays
 * the caller's and must have two writable bytes after `len`: the library
 * writes NULs at message[len] and message[len + 1] and overwrites parts of
 * the buffer during the scan (decoded text is written in place), so pass a
 * copy. The buffer must live until psdk_end_process_message. */
QELSDK_API PSDK_SCANNER psdk_start_process_message(PSDK psdk, char *message, int len);
/* Walks the message: 0 when the walk ended (also after a logged parse
 * problem; the hits found so far stay), 1 when a hit could not be stored,
 * -1 for a NULL scanner. */
QELSDK_API int psdk_scan_message(PSDK_SCANNER scanner);
/* Updates the totals and the throttle, empties the hit table and returns
 * the scanner to the pool. The scanner and its iterators are invalid
 * afterwards. Returns 0 (also for NULL). */
QELSDK_API int psdk_end_process_message(PSDK_SCANNER scanner);
/* Start, scan and end in one call (the hits are discarded). Returns 1 when
 * no scanner could be started, the scan's non-zero result (logged "Scaning
 * of the message failed"), else 0. */
QELSDK_API int psdk_process_message(PSDK psdk, char *message, int len);

/* Number of entries in the scanner's hit table (0 for NULL). */
QELSDK_API int psdk_scanned_stats_count(PSDK_SCANNER scanner);
/* Positions `iter` on the first hit and returns it; NULL for a NULL
 * scanner or iterator or an empty table. */
QELSDK_API PSDK_TOKEN_ITERATOR *psdk_table_first(PSDK_SCANNER scanner, PSDK_TOKEN_ITERATOR *iter);
/* Moves to the next hit; NULL after the last one or for NULL. */
QELSDK_API PSDK_TOKEN_ITERATOR *psdk_table_next(PSDK_TOKEN_ITERATOR *iter);
/* The current entry's pattern type (0..65535), hit count and matched text
 * (NUL-terminated; at most 1023 characters except a raw From value; owned
 * by the hit table until the message ends). 0 / NULL for a NULL iterator. */
QELSDK_API int psdk_token_type(const PSDK_TOKEN_ITERATOR *iter);
QELSDK_API int psdk_token_counter(const PSDK_TOKEN_ITERATOR *iter);
QELSDK_API const char *psdk_token_value(const PSDK_TOKEN_ITERATOR *iter);

/* Stores the address of the pattern table (1721 row texts "KIND:pattern",
 * read-only) in *buf and returns 1721. */
QELSDK_API int psdk_supported_regexes(const char *const **buf);
/* The row text of a pattern type, or NULL when the type maps to no row. */
QELSDK_API const char *psdk_regex_for_token(int token_type);
/* Stores the address of the per-row mapping table (1720 zeros) in *buf and
 * returns 1720. */
QELSDK_API int psdk_mappings(const int **buf);
/* The mapping table's entry for the type's row; 0 when it maps to none. */
QELSDK_API int psdk_mapping_for_token(int token_type);

/* The scanner's 73-byte pre-filter bit mask of the current message, valid
 * until the message ends; NULL for NULL. */
QELSDK_API const unsigned char *psdk_get_pre_filter_bitmask(PSDK_SCANNER scanner);
/* Sets the 73 bytes at `bitmask` to the start value (NULL accepted). */
QELSDK_API void psdk_init_bitmask(unsigned char *bitmask);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PSDK_H */
