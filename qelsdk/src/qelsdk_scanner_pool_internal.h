/*
 * Library-internal parts of the scanner pool, the token callback wrappers
 * and the phrase windows.
 *
 * Locking: the pool's free ring (and, once it exists, the obfuscation pool)
 * is guarded by the handle's `scanners_mutex`; `scans_sem` counts the free
 * scanners and is always waited on before the mutex is taken. Everything
 * else here works on one scanner, which its holder uses from one thread.
 */
#ifndef QELSDK_SCANNER_POOL_INTERNAL_H
#define QELSDK_SCANNER_POOL_INTERNAL_H

#include "qelsdk_decoder.h"
#include "qelsdk_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Pool (qelsdk_prepare, qelsdk_close) ---------------------------------- */

/* Builds the handle's pool of `scanners_count` scanners: semaphore, mutex,
 * free ring, and per scanner its decoder, lexer state and message table.
 * Returns the array (also stored in the handle), or null after logging
 * when anything fails (everything built is released). */
qel_scanner *qelsdk_scanners_init(qel_sdk *qelsdk);
/* Takes a free scanner, waiting while none is free; null after logging when
 * the semaphore or mutex fails or no scanner can be taken (the semaphore,
 * the mutex and the ring are then left as they were). */
qel_scanner *qelsdk_lock_scanner(qel_sdk *qelsdk);
/* Appends a scanner at the tail of the free ring and posts the semaphore. */
void qelsdk_unlock_scanner(qel_scanner *scanner);
/* Frees the pool with everything its scanners hold. REQUIRES: every
 * scanner handed back; the statistics tables may already be gone. */
void qelsdk_scanners_close(qel_sdk *qelsdk);

/* ---- Callback wrappers ------------------------------------------------- */

/*
 * The only road to the host's extended token callback: feeds the token to
 * the vertical-text detector when the handle's `vertical` flag is set (not
 * for THERROR and THECOLUMN; THEBODY first resets the detector), then calls
 * the callback with the scanner's own context (the `ucontext` argument is
 * not used). `extra_scanner` is the obfuscation scanner that produced the
 * token; the message scanner's own tokens, posted tokens, phrases and events
 * pass null. Returns the callback's result; 0 for a null scanner or when no
 * extended callback is installed.
 */
int qelsdk_token_callback_ext_wrapper(qel_scanner *scanner, qel_obf_scanner *extra_scanner,
                                      void *ucontext, int token_type, const char *token,
                                      int token_len, const char *orig_text, int orig_len,
                                      QELSDK_EXTRA_INFO *extra_info,
                                      QELSDK_MSG_TRUST_CLASS *trust_class);
/* Announces an event without text: token callback, extended wrapper, weight
 * callback, each when installed; returns 0 or the first non-zero answer. */
int qelsdk_email_structure(qel_scanner *scanner, int token_type,
                           QELSDK_MSG_TRUST_CLASS *trust_class);
/* Applies a host's trust answer to the message (1 ham, 2 spam, 3 ignore the
 * statistics and stop, 4 skip the token, 5 stop); `treat_skiptoken` lets 3
 * and 4 set `skiptoken`. Null scanner or class, or trust above 5: nothing. */
void qelsdk_process_trust_class(qel_scanner *scanner, const QELSDK_MSG_TRUST_CLASS *trust_class,
                                int treat_skiptoken);
/* Empties the vertical-text detector (start of a message or a body). */
void qelsdk_vertical_reset(qel_scanner *scanner);

/* The scanner's decoder; null for a null scanner. */
struct qelsdk_decoder *scanner_get_decoder(qel_scanner *scanner);
/* The rest of the message is not scanned (the HTML scanner calls it on a
 * fatal error). A null scanner is ignored. */
void scanner_err_skip_message(qel_scanner *scanner);
/* The current part kind when it is a body (BODY_INACT, UBODY_INACT), else
 * INV_INACT (also for null). */
int scanner_get_bodykind(qel_scanner *scanner);
/* Switches the body between ordinary (BODY_INACT) and UTF-8 (UBODY_INACT)
 * scanning, for a document that declares its charset. The lexer's body
 * condition follows at once, or when it returns to the body (a saved
 * condition, a URL in the body text). Returns 0 (also for the kind already
 * set, and for UBODY_INACT while `skip_ordinary` is set, which changes
 * nothing), QELSDK_INVPARAM for another kind or a null scanner, QELSDK_FAIL
 * outside a body or when no body condition would take the kind (nothing
 * changes). */
int scanner_set_bodykind(qel_scanner *scanner, QELSDK_MSG_PART kind);
/* Characters the message lexer holds in its buffer (the kept part of an
 * unfinished lexeme while suspended); 0 for a null scanner or one without
 * a lexer. */
int scanner_get_bufrest(qel_scanner *scanner);

/* ---- Phrase windows ------------------------------------------------------ */

/* Gives every scanner of the pool zeroed word rings of `lexemes_in_phrase`
 * entries (when it is at least 2). 0, or 2 when memory runs out. */
int qelsdk_prepare_phrase_rings(qel_sdk *qelsdk);
/* Adds one word of `token_len` bytes with its rank to the window, offering
 * and counting the runs it completes. 0 or the first failure. */
int phrase_to_htable(qel_scanner *scanner, const char *token, int token_len, unsigned weight);
/* Flushes the window (its remaining runs) and announces THEPHRASEKILL when
 * it held words. 0 or the first failure. */
int qelsdk_terminate_phrase(qel_scanner *scanner);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_SCANNER_POOL_INTERNAL_H */
