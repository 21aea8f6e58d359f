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

#endif /* QELSDK_PHRASE_INTERNAL_H */
