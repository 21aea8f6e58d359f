/*
 * The pattern automaton: one deterministic longest-match scanner, generated
 * by flex from the message-structure rules (psdk_lexer.l.in) and the rows and
 * keywords of the pattern table (scripts/gen_psdk_lexer.py).
 *
 * The automaton's current condition decides which rules are active. Each
 * call of psdk_lexer_next scans on from the current position and returns the
 * next token the message walk acts on: a structural token, a row's hit token
 * (hit type + PSDK_HIT_TOKEN_OFFSET), a keyword token
 * (PSDK_KEYWORD_TOKEN_BASE + keyword number) or, at the end of the buffer,
 * the end token of the scanner's act_msg_part. Everything that only changes
 * the condition or skips text is done inside the call.
 *
 * Matching: the longest match wins; among equally long matches the earlier
 * rule (structure rules, then the rows of BODY, SUBJECT and FROM, the body
 * and subject keywords, the rows of the other header kinds, then the skip
 * rules). Matches never overlap: scanning goes on after each token.
 *
 * An instance belongs to one scanner record and is used by one thread at a
 * time; the transition tables are constant and shared.
 */
#ifndef QELSDK_PSDK_LEXER_INTERNAL_H
#define QELSDK_PSDK_LEXER_INTERNAL_H

#include <stddef.h>

#include "psdk_scanner_internal.h"
#include "psdk_table_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tokens returned to the walk. */
enum psdk_token {
  PSDK_BODY = 257,          /* blank line: the header block ends */
  PSDK_CTE_BASE64 = 258,
  PSDK_CTE_QP = 259,
  PSDK_CTE_OTHER = 265,
  PSDK_BOUNDARY = 269,      /* boundary value, with its quotes */
  PSDK_CHARSET = 272,       /* charset value, with its quotes */
  PSDK_ATTACHNAME = 280,
  PSDK_INLINE = 281,
  PSDK_FILENAME = 282,
  PSDK_SUBJECT = 283,       /* whole Subject header without its final line break */
  PSDK_FROM = 284,          /* whole From header without its final line break */
  PSDK_MSGEND = 2048,
  PSDK_SUBJEND = 2049,
  PSDK_BODYEND = 2050,
  PSDK_PREBODYEND = 2051,
  PSDK_PRESUBJEND = 2052,
  PSDK_FROMEND = 2053
};

/* Automaton conditions. The numbers are flex's start-condition numbers of
 * the generated scanner (checked there at compile time). */
enum psdk_condition {
  PSDK_IN_HEADERS = 1,
  PSDK_IN_BODY,
  PSDK_IN_BODY_PREFILTER,
  PSDK_IN_SUBJECT,
  PSDK_IN_SUBJECT_PREFILTER,
  PSDK_IN_FROM,
  PSDK_IN_CTYPE,
  PSDK_IN_CTYPE_BOUNDARY,
  PSDK_IN_CTYPE_CHARSET,
  PSDK_IN_CTYPE_NAME,
  PSDK_IN_CTYPE_NAME_VALUE,
  PSDK_IN_CDISP,
  PSDK_IN_CDISP_FILENAME,
  /* One condition per other header kind, in table order (XSENDER has none):
   * PSDK_IN_HDR_FIRST + i for i = 0 .. PSDK_HDR_CONDITIONS - 1. */
  PSDK_IN_HDR_FIRST,
  PSDK_IN_HDR_LAST = PSDK_IN_HDR_FIRST + 24
};
#define PSDK_HDR_CONDITIONS 25
#define PSDK_CONDITION_COUNT 38

/* Reads the next piece of input in chunked mode: copies at most `max` bytes
 * to `buf` and returns their number, 0 at the end of the input. */
typedef size_t (*psdk_piece_reader)(void *ctx, char *buf, size_t max);

/* One generated automaton (the library's, or one built from another table). */
typedef struct psdk_automaton {
  const char *name;
  const psdk_table *table;
  void *(*create)(p_scanner *scanner);
  void (*destroy)(void *lexer);
  int (*scan_buffer)(void *lexer, char *buf, size_t len);
  int (*scan_pieces)(void *lexer, psdk_piece_reader reader, void *ctx);
  void (*release)(void *lexer);
  int (*next)(void *lexer, const char **text, size_t *len);
  void (*set_condition)(void *lexer, int condition);
  int (*condition)(void *lexer);
  size_t (*consumed)(void *lexer);
  void (*set_screen)(void *lexer, int on);
  /* Test access: the failed-state memo's cell at `pos` (see
   * psdk_lexer_memo_state). */
  long (*memo_state)(void *lexer, size_t pos);
} psdk_automaton;

/* The automaton compiled from the library's table. */
extern const psdk_automaton psdk_automaton_main;

/* Creates the scanner's automaton instance over `automaton` (NULL: the
 * library's). The instance starts in PSDK_IN_HEADERS with no buffer.
 * Returns 0, or -1 when it cannot be allocated. */
int psdk_lexer_init(p_scanner *scanner, const psdk_automaton *automaton);

/* Frees the instance (NULL instance accepted). The current buffer is not
 * touched (it may already be gone). */
void psdk_lexer_destroy(p_scanner *scanner);

/* Makes `buf` the current buffer without copying: `len` bytes, and
 * buf[len] and buf[len + 1] must be NUL and writable. The automaton never
 * reads beyond buf[len + 1]; the condition is kept; the position is at the
 * start of a line. The byte held after the previous buffer's last token is
 * put back, so that buffer must still be alive. Returns 0, or -1 when the
 * block is refused (end bytes not NUL, or too long). */
int psdk_lexer_scan_buffer(p_scanner *scanner, char *buf, size_t len);

/* Makes the pieces that `reader` hands out the current input (copied into
 * the automaton's own buffer); the tokens are those of the concatenated
 * pieces scanned as one buffer. Returns 0 or -1 (no memory). */
int psdk_lexer_scan_pieces(p_scanner *scanner, psdk_piece_reader reader, void *ctx);

/* Puts back the byte held after the last token and detaches the current
 * buffer; the next call of psdk_lexer_next returns the end token. */
void psdk_lexer_release_buffer(p_scanner *scanner);

/* Scans on and returns the next token. Its text (NUL-terminated until the
 * next call) and length go to *text and *len when those are not NULL. */
int psdk_lexer_next(p_scanner *scanner, const char **text, size_t *len);

/* Sets and reads the current condition (enum psdk_condition). */
void psdk_lexer_set_condition(p_scanner *scanner, int condition);
int psdk_lexer_condition(const p_scanner *scanner);

/* Turns the screen of the body conditions on (the default) or off. With
 * it, whole-buffer scans in those conditions run the automaton only from the
 * positions where a row or keyword could begin a match; the tokens are the
 * same either way (off serves as the reference in tests). */
void psdk_lexer_set_screen(p_scanner *scanner, int on);

/* Bytes of the current buffer consumed so far (whole-buffer mode). */
size_t psdk_lexer_consumed(const p_scanner *scanner);

/* Test access to the failed-state memo of the current whole buffer (read
 * only): the automaton state recorded at buffer position `pos` (the state a
 * scan is in once it has read the bytes before `pos`, known to reach no
 * accepting state from there), 0 where nothing is recorded, -1 when the
 * current buffer has no memo (chunked mode, no buffer, no memory) or `pos`
 * lies past len + 1. Valid until the buffer is released or replaced. */
long psdk_lexer_memo_state(const p_scanner *scanner, size_t pos);

/* End token for a buffer holding part kind `act_msg_part`; an unknown kind
 * is logged at info level and gives PSDK_MSGEND. */
int psdk_end_token(int act_msg_part);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PSDK_LEXER_INTERNAL_H */
