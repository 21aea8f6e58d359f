/*
 * Telephone number recognition of the token loop: decides whether a phone
 * lexeme of the message lexer is a telephone number, normalises it and
 * rates it.
 *
 * Thread safety: reentrant; works on its arguments only.
 */
#ifndef QELSDK_PHONE_INTERNAL_H
#define QELSDK_PHONE_INTERNAL_H

#include "qelsdk_delivery.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest phone lexeme examined; a longer one is a plain number sequence. */
#define QELSDK_PHONE_MAX_LEXEME 1021

/* Examines the phone lexeme text[0..len). Returns THEPHONE when it is a
 * telephone number: the token (tok, tok_len) is the normalised text (digits, "x" for
 * the international prefix, "v" for each bracket) inside `work`, and
 * `extra` (cleared first) holds the country calling code, the probability
 * 0..100 and the obfuscation indexes. Otherwise returns THENumbersSeq with
 * the token the lexeme without a leading bracket, slash or plus sign and
 * the blanks after it (pointing into text) and `extra` cleared.
 * REQUIRES: text, work (at least len + 2 bytes), tok, tok_len and extra are
 * not null. */
int check_phone(const char *text, int len, char *work, const char **tok, int *tok_len,
                QELSDK_EXTRA_INFO *extra);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PHONE_INTERNAL_H */
