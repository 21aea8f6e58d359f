/*
 * HTML scanner of the token scanner (library-internal; the message scanner
 * is its only caller).
 *
 * One HTML scanner belongs to each message scanner of the pool. It reads the
 * body of a text/html part from the message scanner's decoder (without
 * charset conversion), cuts it with the HTML lexer and turns it into three
 * streams:
 *   - the visible text of the document (html_next_chunk), in UTF-8 when the
 *     part or a META tag names a charset with a converter, with word breaks
 *     (QELSDK_EDEC_FLUSH) where a reader would see them;
 *   - the handle's HTML tag and attribute callbacks, called for every tag
 *     name and every attribute name followed by "=";
 *   - results (html_get_lex): URLs of URL attributes, the charset of a META
 *     tag, tag ends that the caller must see, suspension and end of input.
 *
 * Inline tags and comments inside a word do not split it; text a browser
 * does not show (SCRIPT, STYLE, table rows outside cells, comments, the
 * head) is dropped; ALT texts count as visible; character and entity
 * references are decoded.
 *
 * Thread safety: none of its own. A scanner is used by the one thread that
 * holds its message scanner. Converters chosen by META tags come from the
 * handle's converter pool, which has its own lock.
 *
 * Driving order (the message scanner relies on it):
 *   1. html_init once per message scanner; html_free when the pool closes.
 *   2. html_start when a text/html body begins; failure: skip the message.
 *   3. While html_active: when html_get_lex is HTML_NOLEX, html_next_token
 *      (non-zero ends the message's scanning with that code); then read the
 *      text with html_next_chunk until QELSDK_EDEC_NO_INPUT, QELSDK_EDEC_FLUSH
 *      or QELSDK_EDEC_BOUNDARY; then look at html_get_lex (HTML_EIN: feed
 *      more input; HTML_EOF: the body is over; HTML_LIMIT: the size limit;
 *      HTML_URL, HTML_CHARSET: features) and consume it with html_reset_lex.
 *   4. html_terminate_message when the message's input is complete, then as
 *      in 3 until HTML_EOF.
 *   5. html_end at the end of the part or of the message.
 */
#ifndef QELSDK_HTML_H
#define QELSDK_HTML_H

#include "qelsdk_tokens.h"
#include "qelsdk_url.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_scanner;

typedef struct html_scanner html_scanner;

/* Results of the HTML scanner. They share one integer space with the tag
 * values (-1..102) and attribute values (103..119). Never renumber. */
typedef enum {
  HTML_NOLEX = 120,      /* no result pending */
  HTML_EIN = 121,        /* input suspended: feed more */
  HTML_LIMIT = 122,      /* the decoder reached the message size limit */
  HTML_EOUT = 123,       /* text output full: drain it */
  HTML_EOF = 124,        /* end of the body */
  HTML_ENTREF = 125,     /* internal to the scanner */
  HTML_CHRREF = 126,     /* internal to the scanner */
  HTML_CNTYPE = 127,     /* internal to the scanner */
  HTML_CHARSET = 128,    /* a META tag named a charset (text: the name) */
  HTML_URL = 129,        /* a URL attribute (text: the normalised URL) */
  HTML_CONTENT = 130,    /* the CONTENT value of a META tag */
  HTML_TAGEND = 131,     /* a tag ended while text was pending */
  HTML_ALT_END = 132,    /* an ALT text ended */
  HTML_EMPTY_HREF = 133  /* an HREF without usable URL */
} HTML_TOKEN;

/* A zeroed scanner with its tag stack and lexer, or null when memory runs
 * out. Owner: caller, html_free. */
html_scanner *html_init(void);
/* Frees the scanner (a converter it still holds goes back to its pool).
 * Null is accepted. */
void html_free(html_scanner *scanner);

/* Starts one HTML body of `msgscanner`, reading from its decoder, which is
 * switched to delivering the body without charset conversion. The current
 * part's converter is borrowed for the visible text.
 * Returns 0, QELSDK_INVPARAM for a null argument, QELSDK_FAIL when the
 * lexer's input cannot be set up (logged). */
int html_start(html_scanner *scanner, struct qel_scanner *msgscanner);
/* Ends the body: gives back a converter chosen by a META tag, empties the
 * tag stack and the buffers. Returns 0 or QELSDK_INVPARAM. */
int html_end(html_scanner *scanner);
/* 1 while a body is being scanned, else 0 (also for null). */
int html_active(const html_scanner *scanner);
/* No more input will come for this message: the next empty read of the
 * decoder means end of input. Null is accepted. */
void html_terminate_message(html_scanner *scanner);

/* Advances to the next result (html_get_lex, html_get_token, html_get_len).
 * REQUIRES: a started scanner. Returns 0, QELSDK_INVPARAM for null, the
 * non-zero answer of a tag or attribute callback, or QELSDK_FAIL when the
 * tag stack cannot grow. */
int html_next_token(html_scanner *scanner);

/* Copies up to `size` bytes of visible text into `buffer` and stores the
 * count. Returns 0 with text, or without text: QELSDK_EDEC_INVPARAM (null
 * argument), QELSDK_EDEC_NO_OUTPUT (size 0 or below), QELSDK_EDEC_BOUNDARY
 * (the result is HTML_EOF), QELSDK_EDEC_FLUSH (once: a word break),
 * QELSDK_EDEC_NO_INPUT (nothing pending), or a converter code. */
int html_next_chunk(html_scanner *scanner, char *buffer, int size, int *count);

/* The current result; HTML_NOLEX, null and 0 for a null scanner. The text
 * stays owned by the scanner and is valid until the next html_next_token. */
int html_get_lex(const html_scanner *scanner);
const char *html_get_token(const html_scanner *scanner);
unsigned html_get_len(const html_scanner *scanner);
/* Consumes the current result (back to HTML_NOLEX). Null is ignored. */
void html_reset_lex(html_scanner *scanner);

/* The tag being scanned and the top of the tag stack (QELSDK_TAG_NOTAG when
 * none or for null). */
int html_curtag(const html_scanner *scanner);
int html_toptag(const html_scanner *scanner);
/* The URL record of the last HTML_URL result (owned by the scanner), null
 * for a null scanner. */
qelsdk_url *html_url(html_scanner *scanner);
/* The raw text of the last URL value when it had at most 1,023 bytes, else
 * empty; either pointer may be null. */
void html_orig_url(html_scanner *scanner, const char **text, unsigned *len);
/* The attribute whose value is being scanned (QELSDK_TAG_ATTR_INV when none
 * or for null). */
int html_attr(const html_scanner *scanner);
/* 1 from the end of an A start tag to the end of its end tag, else 0. */
int html_inside_anchor_tag(const html_scanner *scanner);

/* Switches the conversion of the visible text to `charset` (a META tag's
 * charset). Returns 0 (also when the switch does not apply or the charset is
 * unknown or refused), QELSDK_FAIL, or QELSDK_INVPARAM for a null scanner. */
int html_set_charset(html_scanner *scanner, const char *charset);

/* First position in [start, end) holding `ch`, or null. */
const char *html_findchr(const char *start, int ch, const char *end);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_HTML_H */
