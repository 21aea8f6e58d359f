/*
 * The message scanner record `qel_scanner`: everything needed to scan one
 * message (lexer state, MIME decoder, HTML scanner, the message's token
 * table, the current lexeme, per-message flags and counters).
 *
 * A handle owns a fixed pool of scanners. A scanner is used by one thread at
 * a time (the one that took it from the pool) and needs no lock of its own;
 * only the throughput-control fields are also read and written by other
 * threads and are declared volatile.
 *
 * Fields are in their fixed declaration order; every integer is 32-bit
 * signed unless stated. Records of components that are referenced but not
 * defined here (the URL record, the HTML and obfuscation scanners, the body
 * filter context, the lexer state) are held through pointers to incomplete
 * types.
 */
#ifndef QELSDK_SCANNER_INTERNAL_H
#define QELSDK_SCANNER_INTERNAL_H

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "qelsdk_handle.h"
#include "qelsdk_decoder_internal.h"
#include "qelsdk_delivery.h"
#include "qelsdk_tokens.h"
#include "stat_hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QELSDK_SCANNER_NAME_SIZE 512   /* act_field_name, act_envfield_name */
#define QELSDK_SCANNER_TEXT_SIZE 1024  /* texts of 1024 bytes */
#define QELSDK_SCANNER_CHARSET_SIZE 64
#define QELSDK_SCANNER_MIME_SIZE 256
#define QELSDK_SCANNER_BOUNDARY_SIZE 256
#define QELSDK_SCANNER_LOWERED_SIZE 1032
#define QELSDK_SCANNER_REJECT_CHARS 32
#define QELSDK_VERTICAL_COLUMNS 4
#define QELSDK_VERTICAL_COLUMN_SIZE 255

/* Scan modes of qelsdk_start_process_message. */
#define QELSDK_SCAN_EMAIL 0
#define QELSDK_SCAN_ENVLP 1
#define QELSDK_SCAN_HTML 2

/* Buffer state of the message lexer. The scanner keeps its own buffer
 * states inside itself (never on the heap); the lexer uses this layout (the
 * guard is the one the lexer skeleton tests before defining it). */
#ifndef YY_STRUCT_YY_BUFFER_STATE
#define YY_STRUCT_YY_BUFFER_STATE
struct yy_buffer_state {
  FILE *yy_input_file;
  char *yy_ch_buf;  /* input buffer */
  char *yy_buf_pos; /* current position in it */
  int yy_buf_size;  /* usable size, without the two end markers */
  int yy_n_chars;   /* characters read into yy_ch_buf */
  int yy_is_our_buffer;
  int yy_is_interactive;
  int yy_at_bol;
  int yy_bs_lineno;
  int yy_bs_column;
  int yy_fill_buffer;
  int yy_buffer_status;
};
#endif

/* Attributes of the URL being delivered (qelsdk_get_url_attrs). */
struct QELSDK_URL_ATTRS {
  int type;      /* QELSDK_URLTYPE: 0 visible text, 1 href, ... 255 unknown */
  QELSDK_TAG tag; /* HTML tag the URL stands in, -1 none */
  char strtype[256];
};

/* One token of a Received field. */
typedef struct rftoken {
  int token; /* lexeme code */
  char txt[QELSDK_SCANNER_TEXT_SIZE];
  int len;
} rftoken;

/* Circular list link of the merge queues. */
typedef struct queued_merging {
  struct queued_merging *pNext;
  struct queued_merging *pPrev;
} queued_merging;

/* Merge queue of one global table. */
typedef struct merge_queue {
  queued_merging head; /* empty queue: head points at itself */
  int length;
} merge_queue;

/* Vertical-text detection state. */
typedef struct vertical_context {
  /* Column buffers: byte 0 is the length, at most 254 letters follow. */
  unsigned char new_tokens[QELSDK_VERTICAL_COLUMNS][QELSDK_VERTICAL_COLUMN_SIZE];
  unsigned spaces[QELSDK_VERTICAL_COLUMNS]; /* gap width after each column */
  int cur_new_token;
  int cur_space_len;
  int firstline;
  int skip;
  unsigned empty_line;
  unsigned line_columns; /* columns given a letter on the current line, one bit each */
  unsigned filled;       /* 0: every column and gap is empty (and so line_columns) */
} vertical_context;

/* Buffer layer of the message lexer: the pending-input protocol between the
 * lexer's refills and the pieces of the message (qelsdk_lexer_internal.h). */
#define QELSDK_LB_SUSPEND 1u
#define QELSDK_LB_FORCED 2u
#define QELSDK_LB_UMODE 4u
typedef struct qelsdk_lexbuf {
  int do_pend;     /* 1: an empty refill suspends the lexer; 0: it ends the part */
  int flush_input; /* the decoder asked for the pending lexeme to be closed */
  /* The rare conditions every match tests, one bit each in one word so that
   * an ordinary match tests them with one load: QELSDK_LB_SUSPEND, the
   * latest refill suspended the lexer; QELSDK_LB_FORCED, the latest refill
   * closes the lexeme at its longest match; QELSDK_LB_UMODE, a UTF-8 switch
   * of the field waits for the pending lexeme. */
  unsigned rare;
  int saved_bol;   /* beginning-of-line state where the pending lexeme began */
  int in_refill;   /* the decoder is producing the lexer's next text */
  int quiet_chars;   /* nobody reads one-character THECHAR lexemes: the lexer skips them */
  unsigned run_words; /* words of the message counted by the plain-run scan (for tests) */
} qelsdk_lexbuf;

struct qelsdk_url;      /* URL record of the URL builder */
struct html_scanner;    /* HTML scanner of the scanner */

struct qel_scanner {
  qel_sdk *qelsdk;              /* owning handle */
  STAT_HASHTABLE *scan_hash;    /* the message's token table, or null */
  qel_scanner *next, *prev;     /* free ring of the pool */

  /* Throughput control; also read and written by other threads. */
  volatile int64_t skip_bodies;
  volatile int64_t skip_messages;
  volatile int last_throughput;
  volatile int last_delta;
  volatile int static_sum;
  volatile int static_counter;
  volatile int dynamic_sum;
  volatile int dynamic_counter;
  volatile unsigned msgs_chunk;
  volatile unsigned usecs_elapsed;
  struct sum_processed processed;

  void *yyscanner; /* lexer state; its extra pointer is this scanner */
  /* Where the lexer keeps its place between matches: its scan position,
   * the byte it holds back there (its own NUL stands in the buffer) and its
   * start condition (flex's encoding). Set by qelsdk_lexer_create for the
   * token loop's plain runs (qelsdk_lexer_open_run). */
  char **lex_pos;
  char *lex_held;
  int *lex_start;

  /* Current part and field. */
  int act_msg_part; /* QELSDK_MSG_PART */
  int act_msg_field; /* QELSDK_FIELD, -1 = none */
  char act_field_name[QELSDK_SCANNER_NAME_SIZE];
  int act_msg_envfield;
  char act_envfield_name[QELSDK_SCANNER_NAME_SIZE];
  int yycond; /* one saved start condition */

  /* Lexer buffers. */
  char dummy[4]; /* a two-byte empty input and its two end markers */
  struct yy_buffer_state buf_state;
  struct yy_buffer_state dummy_state;
  struct yy_buffer_state utf8_buf_state;

  struct timeval msg_start_time;
  int parts_skipped;
  int parts_processed;
  int thesender_ip;
  int parse_recv;

  /* Received parsing. */
  rftoken rftokens[3];
  int rfnode;
  time_t rfstime;
  int rfhello;

  /* Part state. */
  int scanned_decode;
  char charset[QELSDK_SCANNER_CHARSET_SIZE];
  char attach_name[QELSDK_SCANNER_TEXT_SIZE];
  char dispose_filename[QELSDK_SCANNER_TEXT_SIZE];
  char url_full[QELSDK_SCANNER_TEXT_SIZE];
  char utf8_buf[QELSDK_SCANNER_TEXT_SIZE]; /* the lexer's input buffer */
  char boundary[QELSDK_SCANNER_BOUNDARY_SIZE];
  unsigned boundlen;

  /* Phrases. */
  char phr_buf[QELSDK_SCANNER_TEXT_SIZE];
  int phr_begin;
  int phr_length;
  int phr_token_count;
  unsigned phr_weight;
  unsigned *phr_token_weight;
  int phr_index_begin;
  int *phr_index;

  /* URLs. */
  int url_yycond;
  QELSDK_TAG url_tag; /* -1 = none */
  struct qelsdk_url *ownurl;
  QELSDK_URL_ATTRS url_attrs;
  struct qelsdk_url *url; /* the URL being delivered */

  int dispose_inline;
  int attach_type; /* QELSDK_CONTENT_TYPE_ID */
  char attach_mime[QELSDK_SCANNER_MIME_SIZE];

  /* Message state. */
  int msg_terminated;
  int msg_trust_break;
  int err_skipmessage;
  int pgp_state;

  void *ucontext; /* caller's context for this message */

  QELSDK_EXTRA_INFO extra_info_storage; /* extra record of the current phone token */
  QELSDK_EXTRA_INFO *extra_info;        /* &extra_info_storage for a phone token, else null */

  int scan_mode; /* QELSDK_SCAN_* */
  void *filter_ctx;
  int filter_part;
  int ignore_stats;

  /* Message flags set by the caller. */
  int spam;
  int ham;
  int non_existent;
  int spam_bait;
  int lbl7_spam;
  int lbl7_ham;
  int dnsbl7_spam;
  int dnsbl7_ham;
  int msgbl_spam;
  int msgbl_ham;
  int EC_hit;
  int ol1_threshold;
  int dnsbl7_pink;
  int trusted_source;

  int skiptoken;
  int message_class; /* -1 = not set */
  unsigned rand_state;

  /* Current lexeme. */
  char *token; /* text of the current lexeme */
  int len;
  int lex;
  int EOB_lex;
  int emailaddr;
  const char *orig_text;
  int orig_len;
  /* Text and length of the lexeme qelsdk_lexer_next returned last (those of
   * qelsdk_lexer_text and qelsdk_lexer_leng then): the token loop reads
   * them without two more calls. */
  char *lexeme_text;
  int lexeme_leng;
  char deobf_token[QELSDK_SCANNER_TEXT_SIZE];
  const char *orig_url_text;
  int orig_url_len;

  /* Token rejection. */
  char substitute_ch;
  char reject_replace_all;
  int reject_chars_cnt;
  char reject_chars[QELSDK_SCANNER_REJECT_CHARS];
  int reject_chars_pos;

  qel_obf_scanner *obf_scaninfo; /* held while the scanner is taken */
  int use_extra_scanner;

  char lowered_token[QELSDK_SCANNER_LOWERED_SIZE];

  merge_queue *merge_task;  /* one per global table */
  uint16_t *merge_access;   /* the scanner's order of visiting the tables */

  int skip_part;
  int skip_ordinary;

  qelsdk_decoder decoder;
  struct html_scanner *htmlscanner;

  int token_from_anchor;
  int field_phrase_len;
  unsigned msg_read; /* bytes read of the message */

  vertical_context vctx;

  qelsdk_lexbuf lexbuf;
  int derived_lex; /* event the token loop derives before the next lexeme, 0 none */
  int url_open;    /* a URL is being assembled in ownurl */
  int limit_reported; /* THELIMIT was delivered for this message */
  int refused_result; /* a code the current call returns once its input is scanned */
  int url_derived;    /* the host of the delivered URL record was derived */
  /* Nothing sees the tokens of this message: no token, extended or
   * scan-weight callback, no message table, no phrase collection and no
   * obfuscation scanner (set by the token loop for each piece). Work whose
   * only result is a token's text or type may then be left out. */
  int tokens_unwatched;
  /* Tests: the token loop takes its general way where it has a short one
   * (one-byte THECHAR lexemes, tokens whose conversion changes nothing);
   * the two must give the same calls. */
  int loop_general_way;
  /* The built-in top-level-domain check of the domain part of the e-mail
   * address convert_email converted last (in deobf_token), for the domain
   * step of the same address, which checks that text again: its text and
   * length, and the check's answer. Cleared by every conversion and used at
   * most once (see qelsdk_convert.cpp). */
  const char *tld_memo_text; /* null: none */
  int tld_memo_len;
  int tld_memo_ok;
  unsigned tld_memo_pre;
};

/* Relays from the decoder to the host's callbacks (scanner side).
 * Chunk relays return 0 or the callback's non-zero answer; the body relays
 * apply the trust class the callback fills in. */
int scanner_body_chunk_callback(qel_scanner *scanner, const char *chunk, int len);
int scanner_body_utf8chunk_callback(qel_scanner *scanner, const char *chunk, int len);
int scanner_field_chunk_callback(qel_scanner *scanner, const char *chunk, int len);
int scanner_envfield_chunk_callback(qel_scanner *scanner, const char *chunk, int len);
/* Reports the charset of an encoded word in a header field. Returns 0,
 * QELSDK_INVPARAM (null scanner, null or empty charset) or an error. */
int scanner_add_fieldcharset_to_stats(qel_scanner *scanner, const char *charset, int len);
/* The current field is scanned as UTF-8 text from here on. */
void scanner_set_field_umode(qel_scanner *scanner);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_SCANNER_INTERNAL_H */
