/*
 * Internals of the HTML scanner: the scanner record, its flags and document
 * states, the tag properties and tag stack, the entity list, and the
 * operations the HTML lexer (qelsdk_html_lexer.l) and the scanner's sources
 * share.
 *
 * All buffers of a body are fixed parts of the record: lexer input 1,022
 * bytes, raw text output 4,096, UTF-8 output 1,024, META content and the raw
 * URL 1,025 each. Nothing is allocated per tag except tag-stack growth.
 *
 * A record is used by one thread at a time (the holder of its message
 * scanner).
 */
#ifndef QELSDK_HTML_INTERNAL_H
#define QELSDK_HTML_INTERNAL_H

#include <stdint.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qelsdk_base_internal.h" /* QELSDK_CHECK */
#include "qelsdk_html.h"
#include "qelsdk_iconv.h"
#include "qelsdk_scanner_internal.h" /* qel_scanner, struct yy_buffer_state */

#ifdef __cplusplus
extern "C" {
#endif

/* Source name in consistency-check log lines. */
#define HTML_SCANNER_SRC "qelsdk_html.cpp"

#define HTML_INBUF_SIZE 1024   /* lexer input: 1,022 bytes and two end bytes */
#define HTML_INPUT_MAX 1020    /* bytes of input the lexer holds at most, so
                                  no match is longer (see html_lexer_read) */
#define HTML_OUT_SIZE 4096     /* raw text waiting for conversion */
#define HTML_UOUT_SIZE 1024    /* UTF-8 text waiting */
#define HTML_VALUE_SIZE 1024   /* decoded URL or CONTENT value */
#define HTML_TOKEN_MAX 1023    /* longest result text */
#define HTML_READ_MAX 8192     /* largest single request to the decoder */
#define HTML_CONDSTACK_STEP 25 /* start-condition stack growth, entries */
#define HTML_TAGSTACK_STEP 8   /* tag stack growth, slots */

/* Sections of the document. */
enum { HTML_HTML = 0, HTML_HEAD = 1, HTML_BODY = 2 };

/* Scanner flags. */
#define HTML_F_ACTIVE 1u      /* started */
#define HTML_F_CHARSET 2u     /* the converter came from a META tag and is ours */
#define HTML_F_EXP_HTML 4u    /* an HTML start tag was taken */
#define HTML_F_EXP_HEAD 8u    /* a HEAD start tag was taken */
#define HTML_F_EXP_BODY 16u   /* a BODY or FRAMESET start tag was taken */
#define HTML_F_ENDTAG 32u     /* the tag being scanned is an end tag */
#define HTML_F_CNTYPE 64u     /* this META tag has HTTP-EQUIV content-type */
#define HTML_F_YYFLUSH 128u   /* the caller takes pending text first: a word break */
#define HTML_F_EMPTYTAG 256u  /* the start tag ended with "/" */
#define HTML_F_INVISIBLE 512u /* after an unquoted ALT word: skip stray bytes */

/* Document state. */
typedef enum {
  HS_ERROR = -1,
  HS_COMMENT = 0,
  HS_HEAD = 1,
  HS_BODY = 2,
  HS_NOTEXT = 3
} HTML_STATE;

/* Kind of text output. */
typedef enum {
  HTML_NOUT = 0,
  HTML_TEXT = 1,       /* raw text in the body's charset */
  HTML_UTEXT = 2,      /* UTF-8 text (decoded references) */
  HTML_WHITESPACE = 3, /* one space; repeats collapse */
  HTML_NEWLINE = 4     /* one line feed; repeats collapse */
} HTML_OUT_TYPE;

/* Lexer start conditions the scanner's sources select (the lexer maps them
 * to its own numbers). The value conditions stand in the order double
 * quote, single quote, none. */
typedef enum {
  HL_BODY = 0,
  HL_HEAD,
  HL_NOTEXT,
  HL_COMMENT,
  HL_ATTRS,
  HL_VALSTART,
  HL_SKIP_DQ,
  HL_SKIP_SQ,
  HL_VAL_DQ,
  HL_VAL_SQ,
  HL_VAL_BARE,
  HL_URL_DQ,
  HL_URL_SQ,
  HL_URL_BARE,
  HL_HTTPEQ_DQ,
  HL_HTTPEQ_SQ,
  HL_HTTPEQ_BARE,
  HL_CONTENT_DQ,
  HL_CONTENT_SQ,
  HL_CONTENT_BARE,
  HL_ALT,
  HL_PLAINVAL, /* value start of an attribute whose value is skipped */
  HL_COUNT
} HTML_LEX_COND;

/* Tag stack: values of open elements, growing by HTML_TAGSTACK_STEP. */
typedef struct tagstack_t {
  int *slots;
  unsigned count; /* entries */
  unsigned size;  /* slots allocated */
} tagstack_t;

/* Visible text in a stateless one-byte charset is converted through a table
 * of what the converter gives for each byte alone, which is what it gives
 * for the byte inside any text (see qelsdk_html_output.cpp). */
typedef struct html_bytemap {
  char charset[QELSDK_ICONV_CHARSET_SIZE]; /* charset of the table; empty: no table */
  int state;          /* current converter: 0 not yet looked at, 1 table, -1 converter */
  int disabled;       /* never use a table (tests compare both paths) */
  int ascii_same;     /* every byte below 128 gives itself: such runs are copied */
  unsigned char map[256][4]; /* [0..2] the UTF-8 bytes, [3] their number 1..3 */
} html_bytemap;

struct html_scanner {
  void *yyscanner; /* lexer state (owned); its extra data is this record */
  /* Fields of the lexer state that the scanner's sources read and set in
   * place at every tag, attribute and value instead of calling into the
   * lexer: its start value (the start condition in the generator's
   * encoding), the current match and its length (html_lexer_create points
   * them there), and the start value of each HTML_LEX_COND. */
  int *lex_start;
  char **lex_text;
  int *lex_leng;
  int lex_cond_start[HL_COUNT];
  /* Take every match the lexer joins one by one, as the single rules do:
   * "<" and the tag name, a skipped quoted value and its quotes, a tag
   * name and its delimiter (tests compare both ways). */
  int lex_one_by_one;
  char yystate_buf[HTML_INBUF_SIZE];
  struct yy_buffer_state yystate; /* descriptor of yystate_buf */

  /* Start-condition stack of the lexer (owned, grows by 25 entries): the
   * start values to return to. */
  int *cond_stack;
  unsigned cond_depth;
  unsigned cond_size;

  /* Lexer input control (html_lexer_read). */
  int lex_suspend;   /* more input of the message may come */
  int lex_flush;     /* the decoder asked for pending matches to end */
  int lex_partial;   /* a suspension keeps an unfinished match */
  int lex_eof_real;  /* the last read found the decoder empty */

  tagstack_t *tstack; /* owned */
  uint32_t dropped_html, dropped_head, dropped_body;
  uint32_t section;
  uint32_t flags;
  int tag;   /* QELSDK_TAG of the tag being scanned, NOTAG between tags */
  int state; /* HTML_STATE */
  int EIN_lex;
  int lastlex, lex;
  const char *token;
  uint32_t len;
  int inside_anchor_tag;
  int attr; /* QELSDK_TAG_ATTR of the value being scanned */
  char attr_quote;
  int alt_text; /* the ALT-type value being scanned has produced text */
  char meta_content[HTML_VALUE_SIZE + 1];
  uint32_t meta_cnlen;
  qelsdk_url url;
  char orig_url[HTML_VALUE_SIZE + 1];
  uint32_t orig_url_len;
  char value_buf[HTML_VALUE_SIZE]; /* decoded URL value */
  qelsdk_decoder *decoder;         /* borrowed for one body */
  struct qel_scanner *scanninfo;   /* borrowed for one body */
  char uout[HTML_UOUT_SIZE];
  char *uoutpos;
  uint32_t uoutlen;
  char out[HTML_OUT_SIZE];
  char *outpos;
  uint32_t outlen;
  int outlast; /* HTML_OUT_TYPE */
  mp_iconv_scan converter;
  html_bytemap bytemap;
};

/* ---- Tag properties ---------------------------------------------------- */

#define TAG_F_ContainsText 1u
#define TAG_F_Empty 2u
#define TAG_F_OmitEndTag 4u
#define TAG_G_Anchor 524288u
#define TAG_G_InlineEntity 41368u

typedef struct tag_info {
  uint32_t groups;
  uint8_t flags;
} tag_info;

/* One record per tag value -1..102, read at index value + 1. */
extern const tag_info html_tags_props[104];

/* Properties of a tag value; values outside -1..102 count as OTHER. They
 * are read for every tag, so they are inline. */
static inline const tag_info *html_tag_props(int tag) {
  if (tag < QELSDK_TAG_NOTAG || tag > QELSDK_TAG_OTHER) tag = QELSDK_TAG_OTHER;
  return &html_tags_props[tag + 1];
}
static inline int html_tag_is_inline(int tag) {
  return (html_tag_props(tag)->groups & TAG_G_InlineEntity) != 0;
}
static inline int html_tag_is_anchor(int tag) {
  return (html_tag_props(tag)->groups & TAG_G_Anchor) != 0;
}
static inline int html_tag_has_text(int tag) {
  return (html_tag_props(tag)->flags & TAG_F_ContainsText) != 0;
}
static inline int html_tag_is_empty(int tag) {
  return (html_tag_props(tag)->flags & TAG_F_Empty) != 0;
}

/* ---- Tag stack --------------------------------------------------------- */

tagstack_t *tagstack_create(void);
void tagstack_free(tagstack_t *ctx);
/* tagstack_push when the stack is full or null: grows it first. */
int tagstack_grow_push(tagstack_t *ctx, int tag);
/* 0, or QELSDK_FAIL when the stack cannot grow (it is left unchanged).
 * Inline while a slot is free: it runs at every start tag. */
static inline int tagstack_push(tagstack_t *ctx, int tag) {
  if (ctx == NULL || ctx->count == ctx->size) return tagstack_grow_push(ctx, tag);
  ctx->slots[ctx->count++] = tag;
  return QELSDK_OK;
}
/* The removed top, QELSDK_TAG_NOTAG when empty. Read at every tag, so
 * inline, like the top and the emptiness test. */
static inline int tagstack_pop(tagstack_t *ctx) {
  if (!QELSDK_CHECK(HTML_SCANNER_SRC, ctx)) return QELSDK_TAG_NOTAG;
  if (ctx->count == 0) return QELSDK_TAG_NOTAG;
  return ctx->slots[--ctx->count];
}
static inline int tagstack_top(const tagstack_t *ctx) {
  if (!QELSDK_CHECK(HTML_SCANNER_SRC, ctx)) return QELSDK_TAG_NOTAG;
  return ctx->count == 0 ? QELSDK_TAG_NOTAG : ctx->slots[ctx->count - 1];
}
static inline int tagstack_isempty(const tagstack_t *ctx) {
  if (!QELSDK_CHECK(HTML_SCANNER_SRC, ctx)) return 1;
  return ctx->count == 0;
}
void tagstack_clear(tagstack_t *ctx);

/* ---- Entities and values ----------------------------------------------- */

typedef struct html_entity {
  const char *name;
  unsigned int uchar; /* code point */
} html_entity;

/* Number of entries of the entity list (the HTML 4.01 character entities). */
#define HTML_ENTITY_COUNT 252
extern const html_entity html_entity_list[HTML_ENTITY_COUNT];

/* Exact, case-sensitive look-up; null when absent (names of 256 bytes or
 * more are never found). */
const html_entity *html_ent_list_search(const char *name);
const html_entity *html_ent_list_nsearch(const char *name, unsigned length);

/* Decodes the raw attribute value [in, in_end) into [out, out_end): edges
 * trimmed, line breaks dropped, CR and tab made spaces, references with ";"
 * decoded. Returns the length written, or -1 when the output is full (what
 * was written so far stays). */
int htmlscanner_attr_prefetch(const char *in, const char *in_end, char *out, char *out_end);

/* ---- Output ------------------------------------------------------------ */

/* Appends text of one kind (see HTML_OUT_TYPE). Returns 0 (taken or
 * collapsed), 1 (output full, nothing taken) or -1 (failure: no text, unknown
 * kind, failed conversion). */
int html_out_append(html_scanner *scanner, const char *text, unsigned len, int kind);
/* html_out_append of one space (HTML_WHITESPACE) or line feed
 * (HTML_NEWLINE), inline for the common case: it runs at every block tag.
 * Same results. */
static inline int html_out_append_break(html_scanner *s, int kind) {
  if (s->outlast == kind) return 0;
  if ((uint32_t)(s->outpos - s->out) + s->outlen < HTML_OUT_SIZE) {
    s->outpos[s->outlen++] = kind == HTML_WHITESPACE ? ' ' : '\n';
    s->outlast = kind;
    return 0;
  }
  return html_out_append(s, kind == HTML_WHITESPACE ? " " : "\n", 1, kind);
}
/* Appends body text as far as it fits (blanks, tabs and LFs as collapsing
 * spaces, CRs dropped, other bytes as text); returns the bytes consumed. */
unsigned html_out_append_part(html_scanner *scanner, const char *text, unsigned len);
/* Either output buffer holds bytes. */
static inline int html_out_pending(const html_scanner *scanner) {
  return scanner->outlen > 0 || scanner->uoutlen > 0;
}
/* The converter changed: the next conversion looks again whether a byte
 * table applies. */
void html_out_converter_changed(html_scanner *scanner);
/* Converts like qelsdk_iconv_decode through the scanner's converter, by the
 * byte table where one applies: same result, bytes read and written. */
int html_out_convert(html_scanner *scanner, const char *in, size_t inlen, char *out,
                     size_t outlen, size_t *read, size_t *written);
/* Makes the lexer take its joined matches one by one (non-zero) or not. */
static inline void html_set_one_by_one(html_scanner *s, int on) { s->lex_one_by_one = on != 0; }
/* Turns the byte tables off (non-zero) or on for this scanner. */
void html_out_set_bytemap_disabled(html_scanner *scanner, int disabled);
/* 1 when the current converter's text goes through a byte table. */
int html_out_uses_bytemap(html_scanner *scanner);

/* ---- Operations for the lexer ------------------------------------------ */

/* Output for a lexer action over the current match: HTML_NOLEX when taken,
 * else HTML_EOUT (match pushed back) or HTML_EOF (match pushed back, message
 * skipped). */
int htmlscanner_put(html_scanner *scanner, const char *text, unsigned len, int kind);
/* After HS_ERROR: the document starts over as visible text in HL_BODY. */
void htmlscanner_restart(html_scanner *scanner);
/* Text in the head opens the body (the byte is pushed back by the caller). */
void htmlscanner_open_body(html_scanner *scanner);
/* Tells the message scanner to skip the message. */
void htmlscanner_skip_message(html_scanner *scanner);
/* Processes the finished tag `tag` (document state, tag stack) and applies
 * the state to the lexer. 0, or QELSDK_FAIL when the stack cannot grow. */
int html_processtag(html_scanner *scanner);
/* Resets the per-body fields. */
void html_reset_fields(html_scanner *scanner);

/* ---- Message scanner services ------------------------------------------ */

/* The message lexer's count of buffered, unread characters (0 without a
 * message lexer). */
int html_core_bufrest(struct qel_scanner *msgscanner);
/* The message scanner's body kind: BODY_INACT, UBODY_INACT or INV_INACT. */
int html_core_get_bodykind(const struct qel_scanner *msgscanner);
/* Switches the message scanner's body kind; 0, 1 (not in a body) or 7. */
int html_core_set_bodykind(struct qel_scanner *msgscanner, int kind);
/* Lexer input: fills buf with up to max_size bytes from the decoder; see
 * the lexer for the suspension rules. */
int html_lexer_read(html_scanner *scanner, char *buf, int max_size, int unfinished);

/* ---- Lexer services (defined in the lexer source) ---------------------- */

/* Creates the lexer state with `scanner` as its extra data; 0 or -1. */
int html_lexer_create(html_scanner *scanner);
/* Destroys the lexer state; the record's buffer is detached, not freed. */
void html_lexer_destroy(html_scanner *scanner);
/* Makes the record's empty input buffer current in condition HL_HEAD with
 * an empty condition stack. */
void html_lexer_reset(html_scanner *scanner);
/* Detaches the record's buffer from the lexer. */
void html_lexer_detach(html_scanner *scanner);
/* Runs the automaton to its next result. */
int html_lexer_scan(html_scanner *scanner);
/* An empty start-condition stack was popped: logged, HL_BODY entered. */
void html_lexer_pop_underflow(html_scanner *scanner);
/* Keeps the first n bytes of the current match, pushing back the rest. */
void html_lexer_less(html_scanner *scanner, int n);

/* ---- Runs of text -------------------------------------------------------
 * The lexer joins the bytes of a text run, up to one of its stop bytes, to
 * the run's first match (html_lexer_run_end). */

/* The first byte of [p, end) that is `a` or `b`, else end: one byte at a
 * time. */
static inline const char *html_find_either_bytes(const char *p, const char *end, char a, char b) {
  for (; p < end; ++p)
    if (*p == a || *p == b) return p;
  return end;
}

/* The same, sixteen bytes at a time where SSE2 is there (it always is on
 * x86-64; 32-bit builds without it take the bytes one at a time). Loads stay
 * inside [p, end). */
static inline const char *html_find_either(const char *p, const char *end, char a, char b) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
    if (m != 0) return p + __builtin_ctz((unsigned)m);
    p += 16;
  }
#endif
  return html_find_either_bytes(p, end, a, b);
}

/* ---- Start conditions and the current match ----------------------------
 * Set and read at every tag, attribute and value, so inline, through the
 * lexer-state fields the record points at. */

/* Enters a start condition. */
static inline void html_lexer_enter(html_scanner *s, int cond) {
  if (cond >= 0 && cond < HL_COUNT) *s->lex_start = s->lex_cond_start[cond];
}
/* Returns to the condition saved by the last push (logged on underflow). */
static inline void html_lexer_pop(html_scanner *s) {
  if (s->cond_depth == 0) {
    html_lexer_pop_underflow(s);
    return;
  }
  *s->lex_start = s->cond_stack[--s->cond_depth];
}
static inline const char *html_lexer_text(const html_scanner *s) { return *s->lex_text; }
static inline int html_lexer_leng(const html_scanner *s) { return *s->lex_leng; }

/* Output for a lexer action: body text of the whole current match (see
 * html_out_append_part); a part that does not fit is pushed back and
 * HTML_EOUT returned. HTML_NOLEX when all was taken, HTML_EOF for an empty
 * match (message skipped). Inline: it runs at every run of text. */
static inline int htmlscanner_put_text(html_scanner *s) {
  const char *text = html_lexer_text(s);
  const int len = html_lexer_leng(s);
  if (len <= 0) {
    htmlscanner_skip_message(s);
    return HTML_EOF;
  }
  const unsigned taken = html_out_append_part(s, text, (unsigned)len);
  if (taken == (unsigned)len) return HTML_NOLEX;
  /* Output full: what did not fit is scanned again once it is drained. */
  html_lexer_less(s, (int)taken);
  return HTML_EOUT;
}

/* Takes the tag name of the current match and enters HL_ATTRS. Unless
 * `whole`, the delimiter after the name (one byte, or a CR LF) is dealt
 * with as HL_ATTRS would scan it: a "/" is pushed back, a blank is
 * consumed (the match is not scanned again, so the name is ended in
 * place), and a ">" becomes the current match on its own with *ends_tag
 * set: the caller ends the tag, and a push-back of the current match
 * (html_lexer_less(s, 0)) scans the ">" again. One by one, every delimiter
 * is pushed back. Returns the name, *len bytes, followed by a NUL except
 * before a ">". */
static inline char *html_lexer_tag_name(html_scanner *s, int whole, int *len, int *ends_tag) {
  char *const t = *s->lex_text;
  int n = *s->lex_leng;
  *ends_tag = 0;
  if (!whole) {
    n -= (n >= 2 && t[n - 2] == '\r' && t[n - 1] == '\n') ? 2 : 1;
    if (n < 0) n = 0;
    const char delim = t[n];
    if (s->lex_one_by_one || delim == '/') {
      html_lexer_less(s, n);
    } else if (delim == '>') {
      *s->lex_text = t + n;
      *s->lex_leng = 1;
      *ends_tag = 1;
    } else {
      t[n] = '\0';
    }
  }
  html_lexer_enter(s, HL_ATTRS);
  *len = n;
  return t;
}

/* Enters the start condition of an attribute value: family 0 other value,
 * 1 URL, 2 ALT text, 3 META HTTP-EQUIV, 4 META CONTENT; quote '"', '\'' or 0. */
static inline void html_lexer_enter_value(html_scanner *s, int family, char quote) {
  const int q = quote == '"' ? 0 : (quote == '\'' ? 1 : 2);
  switch (family) {
    case 1: html_lexer_enter(s, HL_URL_DQ + q); break;
    case 2: html_lexer_enter(s, HL_ALT); break;
    case 3: html_lexer_enter(s, HL_HTTPEQ_DQ + q); break;
    case 4: html_lexer_enter(s, HL_CONTENT_DQ + q); break;
    default: html_lexer_enter(s, HL_VAL_DQ + q); break;
  }
}

/* Enters the start condition of the document state (resetting the document
 * after HS_ERROR). */
static inline void htmlscanner_applystate(html_scanner *s) {
  switch (s->state) {
    case HS_COMMENT: html_lexer_enter(s, HL_COMMENT); return;
    case HS_HEAD: html_lexer_enter(s, HL_HEAD); return;
    case HS_NOTEXT: html_lexer_enter(s, HL_NOTEXT); return;
    case HS_BODY: html_lexer_enter(s, HL_BODY); return;
    default: htmlscanner_restart(s); return;
  }
}

/* The value family of the attribute being scanned (see
 * html_lexer_enter_value); 0: its value is skipped. */
static inline int htmlscanner_value_family(const html_scanner *s) {
  const int meta = s->tag == QELSDK_TAG_META;
  int family = 0;
  switch (s->attr) {
    case QELSDK_TAG_ATTR_ALT:
      family = 2;
      break;
    case QELSDK_TAG_ATTR_CONTENT:
      family = meta ? 4 : 2;
      break;
    case QELSDK_TAG_ATTR_HTTPEQ:
      family = meta ? 3 : 2;
      break;
    case QELSDK_TAG_ATTR_ACTION:
    case QELSDK_TAG_ATTR_ARCHIVE:
    case QELSDK_TAG_ATTR_BACKGROUND:
    case QELSDK_TAG_ATTR_CITE:
    case QELSDK_TAG_ATTR_CLASSID:
    case QELSDK_TAG_ATTR_CODEBASE:
    case QELSDK_TAG_ATTR_DATA:
    case QELSDK_TAG_ATTR_HREF:
    case QELSDK_TAG_ATTR_LONGDESC:
    case QELSDK_TAG_ATTR_PROFILE:
    case QELSDK_TAG_ATTR_SRC:
    case QELSDK_TAG_ATTR_USEMAP:
      family = 1;
      break;
    default:
      family = 0;
      break;
  }
  return family;
}

/* Selects the start condition of an attribute value (quote in attr_quote). */
static inline void htmlscanner_attrbegin(html_scanner *s) {
  s->flags &= ~HTML_F_INVISIBLE;
  s->alt_text = 0;
  html_lexer_enter_value(s, htmlscanner_value_family(s), s->attr_quote);
}

/* A skipped quoted value taken whole with its quotes: what the value's
 * start, its end and the closing quote leave behind. */
static inline void htmlscanner_skipped_value(html_scanner *s) {
  s->flags &= ~HTML_F_INVISIBLE;
  s->alt_text = 0;
  s->attr = QELSDK_TAG_ATTR_INV;
  s->attr_quote = 0;
  html_lexer_enter(s, HL_ATTRS);
}

/* Ends the attribute value. */
static inline void htmlscanner_valend(html_scanner *s) {
  if (s->attr_quote == '"')
    html_lexer_enter(s, HL_SKIP_DQ);
  else if (s->attr_quote == '\'')
    html_lexer_enter(s, HL_SKIP_SQ);
  else
    html_lexer_enter(s, HL_ATTRS);
  s->attr = QELSDK_TAG_ATTR_INV;
  s->attr_quote = 0;
}

/* Abandons the tag: HTML_NOLEX under HTML_F_INVISIBLE, else 0 after the
 * lexer returned to its condition before "<". */
static inline int htmlscanner_invtag(html_scanner *s) {
  if (s->flags & HTML_F_INVISIBLE) return HTML_NOLEX;
  s->flags &= ~(HTML_F_ENDTAG | HTML_F_EMPTYTAG);
  s->tag = QELSDK_TAG_NOTAG;
  html_lexer_pop(s);
  return 0;
}

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_HTML_INTERNAL_H */
