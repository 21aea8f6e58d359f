/*
 * The phrase window's state kept in the scanner (see qelsdk_phrase.cpp).
 */
#ifndef QELSDK_PHRASE_INTERNAL_H
#define QELSDK_PHRASE_INTERNAL_H

#include "qelsdk_scanner_internal.h"

/* Empties the window, offering and announcing nothing: all that ending a
 * phrase does where nobody reads tokens (no rings, no token callbacks). */
static inline void qelsdk_phrase_clear_window(qel_scanner *s) {
  s->phr_token_count = 0;
  s->phr_index_begin = 0;
  s->phr_weight = 0;
  s->phr_length = 0;
  s->phr_begin = 0;
}

/* Logs a host callback's failure `rc` at the announcement of a phrase's
 * end (qelsdk_terminate_phrase, and the token loop's own end of a phrase
 * without phrase collection). */
#ifdef __cplusplus
extern "C" {
#endif
void qelsdk_phrase_end_failed(int rc);
#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PHRASE_INTERNAL_H */
