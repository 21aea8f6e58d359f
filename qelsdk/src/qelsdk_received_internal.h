/*
 * Received and X-Received fields: the parts of the "from" clause collected
 * while the field is scanned, the conversions of the "by", "via", "with",
 * "id" and "for" clauses, and, at the end of the field, the choice of the
 * relay address and names and their posts (the message's sender address for
 * the first Received field with a public address).
 *
 * A scanner is used by one thread at a time.
 */
#ifndef QELSDK_RECEIVED_INTERNAL_H
#define QELSDK_RECEIVED_INTERNAL_H

#include "qelsdk_scanner_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores a part of the "from" clause (THERFATOM, THERFDOMAIN, THERFIP,
 * THERFIP6 in s->lex, text in s->token/s->len) in the next free record.
 * Such lexemes give no token; an address that does not parse is rejected. */
void received_collect(qel_scanner *s);

/* Converts a lexeme of the other clauses (THEBYIP, THEBYDOMAIN,
 * THEBYDOMAINX, THEVIAATOM, THEWITHATOM, THEIDATOM, THEFOREMAIL) and gives
 * it its X-Received type in an X-Received field. Returns 1 when a token
 * remains, else 0. */
int received_convert(qel_scanner *s);

/* Whether the end of the current field ends a Received field whose "from"
 * clause is to be posted. */
int received_field_ends(const qel_scanner *s);

/* Puts the "from" clause records back to their state at the start of a
 * field (no parts, no date, no HELO-first form), so that a field whose
 * clauses were not scanned never posts another field's parts. */
void received_reset(qel_scanner *s);

/* End of a Received or X-Received field: posts the relay address, date and
 * names. Failing posts are logged and end the field's posts; the loop goes
 * on. */
void received_field_end(qel_scanner *s);

/* Rebuilds a "by" host name into out (room for QELSDK_SCANNER_TEXT_SIZE
 * bytes): letters lowered, digits, "-" and "_" kept, "." between labels,
 * everything else dropped. With `strict` a label above 63 characters or two
 * dots in a row refuse the name (-1); without it they end the name there.
 * Returns the length, or -1. */
int received_rebuild_host(const char *text, int len, char *out, int strict);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_RECEIVED_INTERNAL_H */
