/*
 * Scanning messages: a scanner taken from the handle's pool for one message,
 * fed the raw message in chunks of any size, ended, its tokens counted into
 * the statistics tables, and handed back; and the per-scanner setters and
 * getters the host and the library's components use while a message runs.
 *
 * Thread safety: any number of threads may scan at once, each on its own
 * scanner; a scanner is used by one thread at a time (the one that took it)
 * from its start call until it is handed back. A caller that finds the pool
 * empty waits until a scanner comes back. Every token callback runs on the
 * calling thread, inside the call that feeds or ends the message.
 *
 * Life of a scanner: qelsdk_start_process_message takes and starts it;
 * qelsdk_process_chunk any number of times; a chunk of length 0 (or
 * qelsdk_EOF_process_message) ends the input; qelsdk_end_process_message
 * (or qelsdk_fin_process_message and later qelsdk_release_process_message)
 * counts the message's statistics and hands the scanner back.
 */
#ifndef QELSDK_SCANNER_H
#define QELSDK_SCANNER_H

#include "qelsdk_handle.h"
#include "qelsdk_decoder.h"
#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scan modes of qelsdk_start_process_message (any other value scans an
 * e-mail). Values are part of the interface and never renumbered. */
#define QELSDK_SCAN_EMAIL 0 /* a raw RFC 822 message */
#define QELSDK_SCAN_ENVLP 1 /* the SMTP envelope */
#define QELSDK_SCAN_HTML 2  /* an HTML body without headers */

/* ---- Message lifecycle ------------------------------------------------ */

/*
 * Takes a scanner from the handle's pool (waiting while none is free) and
 * starts a message on it with the caller's context `ucontext`, which every
 * callback of this message receives. In QELSDK_SCAN_HTML mode the event
 * THEBODY is delivered before this call returns.
 * Returns the scanner (owned by the pool; hand it back with
 * qelsdk_end_process_message or qelsdk_release_process_message), or null
 * for a null handle, a handle without a pool, or a failed start (logged; a
 * scanner taken for a failed start goes back to the pool).
 */
QELSDK_API QELSDK_SCANNER qelsdk_start_process_message(QELSDK qelsdk, void *ucontext,
                                                       int scan_mode);
/*
 * Starts a new message on a scanner the caller already holds, with the same
 * scan mode. The previous message's statistics are neither counted nor
 * cleared. Returns 0, 1 when the start fails, 7 for a null scanner.
 */
QELSDK_API int qelsdk_restart_process_message(QELSDK_SCANNER scanner, void *ucontext);
/*
 * Scans the next `len` bytes of the raw message. A null chunk or a length
 * of 0 ends the input: the lexer delivers its last tokens and the pending
 * phrase is flushed. Input after a callback asked for a break, or of a
 * message the scanner gave up, is accepted and ignored.
 * Returns 0; 10 (QELSDK_WRONGSEQ) for data after the end of input; 7 for a
 * null scanner or a negative length; else the code of the token loop, of a
 * callback, or of the phrase flush.
 */
QELSDK_API int qelsdk_process_chunk(QELSDK_SCANNER scanner, const char *chunk, int len);
/* Ends the input (as a chunk of length 0 would), finishes the decoder and
 * delivers THEOF. A null scanner is ignored. */
QELSDK_API void qelsdk_EOF_process_message(QELSDK_SCANNER scanner);
/*
 * Ends the input, counts the message (THESTATS, then the merge into the
 * statistics tables unless `skip_stats` is set) and hands the scanner back.
 * Returns the statistics result (0, or the code of the merge); 7 for a null
 * scanner. The scanner must not be used afterwards.
 */
QELSDK_API int qelsdk_end_process_message(QELSDK_SCANNER scanner, int skip_stats);
/* qelsdk_end_process_message without the hand-back: the caller still holds
 * the scanner (e.g. to iterate its message table) and releases it later. */
QELSDK_API int qelsdk_fin_process_message(QELSDK_SCANNER scanner, int skip_stats);
/* Hands a scanner back to its pool. A null scanner is ignored. */
QELSDK_API void qelsdk_release_process_message(QELSDK_SCANNER scanner);
/*
 * The whole cycle for a message in memory, scan mode QELSDK_SCAN_EMAIL.
 * Returns 1 when no scanner could be started; the chunk's non-zero code
 * (the message is then ended without statistics); else the statistics
 * result.
 */
QELSDK_API int qelsdk_process_message(QELSDK qelsdk, void *ucontext, const char *message,
                                      int len);

/* ---- Per-scanner settings and state ----------------------------------- */

/* Stores the fourteen class flags of the current message (they choose the
 * class counters of the merge). A null scanner is ignored. */
QELSDK_API void qelsdk_set_msgscanner_flags(QELSDK_SCANNER scanner, int non_existent,
                                            int spam_bait, int trusted_source, int spam, int ham,
                                            int lbl7_spam, int lbl7_ham, int dnsbl7_spam,
                                            int dnsbl7_ham, int msgbl_spam, int msgbl_ham,
                                            int EC_hit, int ol1_threshold, int dnsbl7_pink);
/* Message class of the current message (-1 = not set). Getter: -1 for null. */
QELSDK_API void qelsdk_set_msg_class(QELSDK_SCANNER scanner, int message_class);
QELSDK_API int qelsdk_get_msg_class(QELSDK_SCANNER scanner);
/* Skip ordinary (non-UTF-8) body scanning on this scanner. Getter: 0 for null. */
QELSDK_API void qelsdk_set_scanner_skip_ordinary(QELSDK_SCANNER scanner, int skip);
QELSDK_API int qelsdk_get_scanner_skip_ordinary(QELSDK_SCANNER scanner);
/* The handle that owns the scanner; null for null. */
QELSDK_API QELSDK qelsdk_handle(QELSDK_SCANNER scanner);
/* Stores the current header field's id (-1 none) and the address of its
 * name (owned by the scanner, valid until the next field) where the
 * pointers are not null. Returns 0; 7 for a null scanner. */
QELSDK_API int qelsdk_get_field_id(QELSDK_SCANNER scanner, int *id, const char **name);
/* 1 while the token being delivered comes from an HTML anchor; 0 for null. */
QELSDK_API int qelsdk_scanner_inside_anchor(QELSDK_SCANNER scanner);
/* 1 once the message bytes read reach the handle's limit (unsigned
 * comparison: with the default limit 0 at once), else 0; 0 for null. */
QELSDK_API int qelsdk_boundary_exceeded(QELSDK_SCANNER scanner);
/* Depth of the decoder's multipart stack; 0 for null. */
QELSDK_API int qelsdk_scanner_boundary_level(QELSDK_SCANNER scanner);
/* Charset assumed for parts that declare none. 10 for a null scanner, else
 * the decoder's result. */
QELSDK_API int qelsdk_set_default_charset(QELSDK_SCANNER scanner, const char *charset);
/* The decoder's error-recovery mode: 10 for a null scanner, 7 for a null
 * `recovery`, else 0. */
QELSDK_API int qelsdk_get_decoder_err_recovery(QELSDK_SCANNER scanner, int *recovery);
QELSDK_API int qelsdk_set_decoder_err_recovery(QELSDK_SCANNER scanner, int recovery);
/* Number of records in the scanner's message table; 0 for null or none. */
QELSDK_API unsigned qelsdk_scanned_stats_count(QELSDK_SCANNER scanner);

/* ---- Phrases and the message table ------------------------------------ */

/* Ends the current phrase: the remaining runs of the window are offered and
 * counted, the window is emptied and, when it held words, THEPHRASEKILL is
 * announced. Returns 0, 7 for a null scanner, or the first failure. */
QELSDK_API int qelsdk_terminate_current_phrase(QELSDK_SCANNER scanner);
/*
 * Re-ranks the message-table record of (feature_type, feature) with
 * `weight` (the key is the feature-type byte and the text, at most 1024
 * bytes). Returns the ranked table's update result (0), 14 (QELSDK_NODATA)
 * when the record is not in the table, 7 for a null scanner or text, a
 * length outside 0..1024 or a scanner without message table.
 */
QELSDK_API int qelsdk_scanner_update_feature(QELSDK_SCANNER scanner, int feature_type,
                                             const char *feature, int feature_len,
                                             unsigned weight);

/* ---- Statistics save thread --------------------------------------------- */

/*
 * Starts the thread that saves the statistics tables into new files in the
 * directory `dir` (`len` bytes, a "/" is appended when missing) every
 * `timeout1` seconds (short-term files) and every `timeout2` seconds a full
 * file instead (0: every file is short-term). `before_save(param)` (may be
 * null) runs before every save. With both save_on_overflow and
 * save_on_local_overflow set no thread is started (the tables are saved when
 * they overflow) and 0 is returned.
 * Returns 0; 7 for a null handle or `dir`, `timeout1` <= 0, a negative
 * `timeout2` or `len`, or a directory too long to leave room for a file
 * name; 10 when a save thread was already started; 1 when the lock,
 * condition or thread cannot be created.
 */
QELSDK_API int qelsdk_start_savecalc_thread(QELSDK qelsdk, void (*before_save)(void *),
                                            void *param, char *dir, int len, int timeout1,
                                            int timeout2);
/* Stops a running save thread (waiting for a save in progress) and makes the
 * final full save; without a thread the final save is made only when
 * overflow saving is configured. Also called by qelsdk_close. Null is
 * accepted. */
QELSDK_API void qelsdk_stop_savecalc_thread(QELSDK qelsdk);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_SCANNER_H */
