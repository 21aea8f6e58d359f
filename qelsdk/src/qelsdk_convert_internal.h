/*
 * Token conversions of the token loop: before a lexeme becomes a token its
 * text is normalised (lower-cased words, canonical IP addresses, cleaned
 * e-mail addresses and domains), its final type is chosen from the field it
 * stands in, and what cannot be right is refused or rejected (scanned again
 * as ordinary text). After a token is delivered, the tokens derived from it
 * follow: the user and the domain or IP address of an e-mail address, the
 * host of a URL. The Received clauses are converted by qelsdk_received.cpp.
 *
 * Work buffers are the scanner's own (deobf_token, lowered_token): nothing
 * is allocated per token. A scanner is used by one thread at a time.
 */
#ifndef QELSDK_CONVERT_INTERNAL_H
#define QELSDK_CONVERT_INTERNAL_H

#include "qelsdk_scanner_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Converts the token the loop is about to deliver (s->lex, s->token,
 * s->len, s->orig_text). Returns 1 when a token remains to be delivered,
 * 0 when the lexeme gives none (refused, or rejected and pushed back to the
 * lexer). */
int convert_token(qel_scanner *s);

/* E-mail conversion of s->token into deobf_token, as convert_token does it
 * for every e-mail type; also used for the "for" clause of Received fields.
 * Returns 1 when a token remains, else 0. */
int convert_email(qel_scanner *s);

/* The token derived from the token just delivered (s->lex, s->token,
 * s->len, s->skiptoken still as delivery left them). Returns 1 when s->lex,
 * s->token and s->len now hold a derived token to deliver, 0 when there is
 * none, or the non-zero result of posting the From domain as a negative
 * number (-code). */
int extract_derivative(qel_scanner *s);

/* Type of a finished URL record in the current field: THEINVURL for a
 * missing or invalid host, the field's e-mail type for a mail URL, else the
 * field's URL type. */
int url_token_type(qel_scanner *s, const struct qelsdk_url *u);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_CONVERT_INTERNAL_H */
