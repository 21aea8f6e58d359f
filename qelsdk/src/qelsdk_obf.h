/*
 * Obfuscation scanner: a second tokenizer that runs behind the message
 * scanner over the same text and finds domain names and phone numbers a
 * sender has disguised ("example dot com", "w w w example com",
 * "555.l23.4567", "+7 495 123 45 6O"). Each find is delivered as a
 * THEDOMAINTEXT (feature 196) or THEPHONE (feature 4) token whose text is the
 * plain form, with a QELSDK_EXTRA_INFO record carrying the obfuscation counts
 * and scores, to the token callbacks of the pool and into the feature table
 * of the message scanner that borrowed the obfuscation scanner.
 *
 * The pool holds a fixed number of scanners created once. A scanner keeps an
 * unfinished match across the chunks it is fed, so a disguised number split
 * over two chunks is still found.
 *
 * Thread safety: the pool's free ring has no lock; obf_lock_scanner and
 * obf_unlock_scanner are called under the message-scanner pool's mutex. A
 * borrowed scanner belongs to one thread at a time. Callbacks and the
 * truncation flag are set before the first message and only read after.
 */
#ifndef QELSDK_OBF_H
#define QELSDK_OBF_H

#include "qelsdk_handle.h"
#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The pool (definition in qelsdk_obf_internal.h). */
struct qel_obf_pool;

/* A new pool of `max_scanners` scanners, all free; null when max_scanners is
 * 0 or negative or memory runs out (logged). Owner: release with obf_close
 * after every borrowed scanner was returned. */
QELSDK_API struct qel_obf_pool *obf_init(int max_scanners);
/* Frees the pool and every scanner; null is ignored. Always 0. */
QELSDK_API int obf_close(struct qel_obf_pool *pool);
/* Token callbacks (either may be null; ignored for a null pool). */
QELSDK_API void obf_set_token_callback(struct qel_obf_pool *pool, QELSDK_TOKEN_CALLBACK cb);
QELSDK_API void obf_set_token_callback_ext(struct qel_obf_pool *pool,
                                           QELSDK_TOKEN_CALLBACK_EXT cb);
/* Domain tokens are cut to their registered name when `flag` is not 0.
 * 0, or 1 for a null pool. */
QELSDK_API int obf_set_truncate_domains(struct qel_obf_pool *pool, int flag);

/* Takes the first free scanner (first in, first out); null when none is free
 * or the pool is null. */
QELSDK_API qel_obf_scanner *obf_lock_scanner(struct qel_obf_pool *pool);
/* Returns a borrowed scanner to the pool; null is ignored. */
QELSDK_API void obf_unlock_scanner(qel_obf_scanner *scanner);

/* Prepares a borrowed scanner for a new message. `ucontext` is handed to the
 * callbacks; `qelsdk_scaninfo` is the message scanner whose feature table
 * receives the tokens (may be null: tokens then reach the callbacks only).
 * 0, or 7 (QELSDK_INVPARAM) for a null scanner. */
QELSDK_API int obf_start_process_message(qel_obf_scanner *scanner, void *ucontext,
                                         QELSDK_SCANNER qelsdk_scaninfo);
/* Feeds `len` bytes of text (read in place; need not outlive the call). A
 * null chunk or a length of 0 ends the text stream. Returns 0; 1 when a
 * callback or the feature table failed (logged); 10 (QELSDK_WRONGSEQ) for a
 * chunk after the end of the stream; 7 for a null scanner or negative len. */
QELSDK_API int obf_process_chunk(qel_obf_scanner *scanner, const char *chunk, int len);
/* Ends the current text stream (its pending match is completed) and opens a
 * new one within the same message. Returns the scanning result (0 or 1). */
QELSDK_API int obf_restart_scanner(qel_obf_scanner *scanner);
/* Ends the message's text: as a final empty chunk unless the stream was
 * already ended. Returns the scanning result (0 when nothing ran). */
QELSDK_API int obf_end_process_message(qel_obf_scanner *scanner);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_OBF_H */
