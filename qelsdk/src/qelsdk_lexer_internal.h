/*
 * The message lexer as the scanner pool and the message lifecycle see it:
 * its per-scanner state, the start of a message and the token loop over one
 * raw chunk. The lexer owns the buffer layer under it and hands each raw
 * chunk to the scanner's decoder before scanning what can be scanned.
 *
 * Thread safety: one thread at a time per scanner (the thread that holds
 * the scanner).
 */
#ifndef QELSDK_LEXER_INTERNAL_H
#define QELSDK_LEXER_INTERNAL_H

#include "qelsdk_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lexer state of one scanner: created with the pool, freed with it. 0 or 1 (no memory). */
int qelsdk_lexer_create(qel_scanner *s);
void qelsdk_lexer_destroy(qel_scanner *s);
/* Starts a message: the HEADER start condition for QELSDK_SCAN_EMAIL (and any mode other than 1 and 2), ENVELOPE for QELSDK_SCAN_ENVLP, the HTML start for QELSDK_SCAN_HTML; resets the buffer layer. */
void qelsdk_lexer_begin(qel_scanner *s, int scan_mode);
/* Runs the token loop over the next raw chunk; chunk NULL or len 0 is the end of input (delivers the final tokens). Returns 0 or the token loop's result code. */
int qelsdk_lexer_scan_chunk(qel_scanner *s, const char *chunk, int len);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_LEXER_INTERNAL_H */
