/*
 * Detectors of the content-type classifier, as the context drives them:
 * bounce, auto-reply (which also answers the bulk question), blank and
 * reply/forward. None of these operations is exported; the context
 * (cnt_context.cpp) dispatches every feeding call to them.
 *
 * Each detector is owned by one context and used by one thread at a time.
 * Results: 0 for success, -1 for a null detector or a refused argument.
 */
#ifndef QELSDK_CNT_INTERNAL_H
#define QELSDK_CNT_INTERNAL_H

#include <stdint.h>

#include "content_type.h"
#include "qelsdk_tokens.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True for the message states that lie inside a body. */
#define CNT_STATE_IN_BODY(s) ((s) >= MSG_STATE_BODY_START && (s) <= MSG_STATE_RFC822_END)

/* Class of the part being read by the bounce detector. */
#define CNT_NOT_ATTACH 0
#define CNT_BINARY_ATTACH 1
#define CNT_DELIVERY_ATTACH 2
#define CNT_RFC822_ATTACH 3

/* Word-ring slots of the bounce detector: the slot index is a signed 8-bit
 * value, so larger capacities are refused. */
#define CNT_BOUNCE_MAX_CAPACITY 128
/* Characters of the control word kept (plus its NUL). */
#define CNT_BOUNCE_KEYWORD_SIZE 1024
/* Characters of a captured address kept (plus its NUL). */
#define CNT_BOUNCE_ADDR_SIZE 255

/* Delivery-status "Action" values. */
typedef enum DSN_ACTION {
  DSN_NO = 0,
  DSN_FAILED = 1,
  DSN_DELAYED = 2,
  DSN_DELIVERED = 3,
  DSN_RELAYED = 4,
  DSN_EXPANDED = 5
} DSN_ACTION;

/* ---------------------------------------------------------------- bounce */

typedef struct bounce_init_params {
  int capacity;
  unsigned char *key;
  int keylen;
  char *word;
  int wordlen;
} bounce_init_params;
typedef bounce_init_params BOUNCE_INIT_PARAMS;

/* Set at creation. */
typedef struct bounce_constants {
  struct blowfish_key *key;              /* key schedule; null without key material */
  char keyword[CNT_BOUNCE_KEYWORD_SIZE]; /* control word, empty without */
  int len_phrase;                        /* word-ring slots, 0..128 */
  int threshold;                         /* decision threshold, 50 */
  unsigned char *bit_lex;                /* one bit per slot: word of a bounce phrase */
  int8_t bit_len;                        /* bytes of bit_lex */
} bounce_constants;

/* Cleared for every message. */
typedef struct bounce_variables {
  int b_est;        /* body estimate in per cent, -1 not yet computed */
  int s_est;        /* subject estimate in per cent, -1 not yet computed */
  int separator;    /* the rest is returned material */
  int mailfrom;     /* the envelope sender is the null path */
  int userfrom;     /* the From user is a daemon or no-reply name */
  int spam_sbj;     /* subject words of the spam bounce class */
  int spam_hdr;     /* a spam-flag header carried a spam value */
  int found_words;  /* words known to belong to bounce phrases */
  int total_words;  /* words counted in the current stretch */
  int x_header;     /* the signature header was verified */
  int attach;       /* CNT_*_ATTACH class of the current part */
  int body_count;   /* +1 per body start, -1 per preamble */
  int8_t iLex;      /* ring slot of the last counted word */
  int8_t next_slot; /* slot of the next counted word: total_words mod slots */
  int8_t tmp_header;   /* field kind awaiting its value (13 or 0: none) */
  int bounce_status;   /* 100 none, 101..108, -1 malformed */
  int bounce_action;   /* DSN_ACTION */
  int bounce_types[CNT_BOUNCE_COUNT]; /* phrases per category - 101 */
  int attach_822;      /* an attached message or a separator was seen */
  char to[CNT_BOUNCE_ADDR_SIZE];
  char from[CNT_BOUNCE_ADDR_SIZE];
  int sbj_prefix_fl;   /* the subject colon test has been made */
  int sbj_prefix;      /* every subject word before ":" is a bounce word */
} bounce_variables;

typedef struct cnt_bounce_context {
  bounce_constants consts;
  bounce_variables vars;
} cnt_bounce_context;
typedef cnt_bounce_context *BOUNCE;

/* Null for a capacity outside 0..128 or no memory. */
BOUNCE cnt_bounce_init(int capacity, unsigned char *key, int keylen, char *word, int wordlen);
/* As cnt_bounce_init; writes "error of bounce initialization\n" on failure. */
BOUNCE cnt_bounce_init_ext(BOUNCE_INIT_PARAMS *params);
BOUNCE cnt_bounce_reset(BOUNCE b);
void cnt_bounce_deinit(BOUNCE b);
int cnt_bounce_analyze_token(BOUNCE b, int len, int token_typ, const char *token_val,
                             int token_len, int base_type, int msg_state);
int cnt_bounce_analyze_header(BOUNCE b, int header_typ, int field_typ, const char *field_val,
                              int field_len);
int cnt_bounce_analyze_attachment_type(BOUNCE b, int attach_typ);
int cnt_bounce_analyze_token_ext(BOUNCE b, const char *token_val, int len, int header_typ);
int cnt_bounce_x_header(BOUNCE b);
/* Reads the state only. */
int cnt_bounce_verdict(BOUNCE b, unsigned short *cnt_class, unsigned short *probability);

/* Field encoding at a given time (seconds since 1970): field_encrypt_16
 * with the clock read by the caller. */
int cnt_field_encrypt_at(const char *instr, int inlen, char *outstr, int outlen,
                         const struct blowfish_key *key, int64_t now);

/* ------------------------------------------------------------ auto-reply */

/* Subject and body evidence for one auto-reply kind. */
typedef struct content {
  uint32_t subj; /* phrase words in the subject; a percentage after it */
  uint32_t body; /* matching items in the body */
} content;

typedef struct cnt_auto_reply_context {
  uint32_t hdrs; /* bit cnt_hdr_mapping(kind) per header kind seen */
  content vacation_phrases;
  content challenge_phrases;
  content confirmation_phrases;
  content newsletter_phrases;
  content safelist_phrases;
  int safe_domains;
  int total_words;
  int found_words;
  int spf;
  int subj_done; /* the subject counters are percentages */
  TagListCtxPtr tagListPtr;
} cnt_auto_reply_context;
typedef cnt_auto_reply_context *AUTO_REPLY;

AUTO_REPLY cnt_auto_reply_init(void);
AUTO_REPLY cnt_auto_reply_reset(AUTO_REPLY a);
void cnt_auto_reply_deinit(AUTO_REPLY a);
int cnt_auto_reply_analyze_token(AUTO_REPLY a, int len, int token_typ, const char *token_val,
                                 int token_len, int base_type, int msg_state);
int cnt_auto_reply_analyze_header(AUTO_REPLY a, int hdr_typ, int field_typ,
                                  const char *field_val, int field_len);
int cnt_auto_reply_analyze_html_tag(AUTO_REPLY a, int tagTyp, const char *tagVal, int tagLen,
                                    int isClose);
int cnt_auto_reply_analyze_spf(AUTO_REPLY a, int spf_flag);
int cnt_auto_reply_verdict(AUTO_REPLY a, unsigned short *cnt_category,
                           unsigned short *probability);
int cnt_bulk_verdict(AUTO_REPLY a, unsigned short *cnt_category, unsigned short *probability);

/* ----------------------------------------------------------------- blank */

typedef struct cnt_blank_context {
  int total_token_body;
} cnt_blank_context;
typedef cnt_blank_context *BLANK;

BLANK cnt_blank_init(void);
int cnt_blank_reset(BLANK b);
int cnt_blank_deinit(BLANK b);
int cnt_blank_analyze_token(BLANK b, int msg_state, int token_typ);
int cnt_blank_analyze_attachment_type(BLANK b, int attach_type);
int cnt_blank_verdict(BLANK b, unsigned short *probability);

/* --------------------------------------------------------- reply/forward */

typedef struct cnt_re_fw_context {
  int reply;
  int forward;
  int hdr; /* bit 0: a reply-reference header was seen */
} cnt_re_fw_context;
typedef cnt_re_fw_context *RE_FW;

RE_FW cnt_re_fw_init(void);
int cnt_re_fw_reset(RE_FW r);
int cnt_re_fw_deinit(RE_FW r);
int cnt_re_fw_set_category(RE_FW r, int type);
int cnt_re_fwd_analyze_token_ext(RE_FW r, const char *token, int len, int *out_len,
                                 int *need_base_check, int header_typ);
int cnt_re_fw_analyze_header(RE_FW r, int header_typ, int field_typ, const char *field_val,
                             int field_len);
int cnt_re_fw_verdict(RE_FW r, unsigned short *cnt_category, unsigned short *probability);

/* ------------------------------------------------------------- shared */

/* The context's bounce detector (null when none), for inspection. */
BOUNCE cnt_context_bounce(CNT_CONTEXT ctx);
/* The context's message state (MSG_STATE_*) and body count, for inspection;
 * -1 for null. */
int cnt_context_state(CNT_CONTEXT ctx, unsigned *ibody);

/* cnt_base_get_group for a class value, inline for the per-token paths. */
static inline int cnt_group_of(int base) {
  if (base >= CNT_BASE_BOUNCE_GENERAL && base <= CNT_BASE_BOUNCE_STATUS) return 1;
  if (base >= CNT_BASE_VACATION && base <= CNT_BASE_AUTOREPLY) return 2;
  if (base == CNT_BASE_BOUNCE_SUCCESS) return 1;
  if (base == CNT_BASE_FWD) return CNT_FORWARD;
  if (base == CNT_BASE_RE) return CNT_REPLY;
  return 0;
}

/* Binary content types (OCTET_ATTACH .. POSTCRIPT_ATTACH). */
static inline int cnt_is_binary_attach(int t) { return t >= OCTET_ATTACH && t <= POSTCRIPT_ATTACH; }
/* Letter-class word tokens (THELatinBasic .. THETibetan). */
static inline int cnt_is_letter_token(int t) { return t >= THELatinBasic && t <= THETibetan; }

/* ------------------------------------------------- per-token fast paths */

/* The context calls these for every token. Each one does the whole step of
 * the common token (an unclassified word) inline and hands every other token
 * to the detector's full step, so the token loop makes no calls for most
 * tokens. Results are those of the full steps. */

/* Field kind awaiting its value: none (the bounce detector's tmp_header). */
#define CNT_BOUNCE_NO_FIELD CNT_HDR_UNKNOWN

/* Parts of the bounce step for the rarer tokens (cnt_bounce.cpp). */
void cnt_bounce_marker_token(BOUNCE b, int typ, int state);
void cnt_bounce_phrase_token(BOUNCE b, int len, int base, int state);
void cnt_bounce_sender_token(BOUNCE b, int typ, const char *text, int len, int base);
void cnt_bounce_dsn_token(BOUNCE b, int typ, const char *text, int len);
void cnt_bounce_body_field_token(BOUNCE b, const char *text, int len, int base);

/* Sender tokens the bounce detector records. */
static inline int cnt_is_sender_token(int t) {
  return t == THEFROMUSER || t == THEHRTOEMAIL || t == THEFROMEMAIL || t == THESMTPFROMEMAIL;
}

/* Word ring: the next counted word of the stretch takes the next slot; a
 * mark left in the slot by an earlier phrase moves into found_words. */
static inline void cnt_bounce_count_word(BOUNCE b, int typ, int base, int state) {
  bounce_variables *v = &b->vars;
  const int cap = b->consts.len_phrase;
  const int word = cnt_is_letter_token(typ) || typ == THELatinDigit;
  if (!word || (state != MSG_STATE_SUBJECT_START && state != MSG_STATE_BODY_START) ||
      v->attach == CNT_DELIVERY_ATTACH)
    return;
  if (cap > 0) {
    /* total_words mod cap, kept as a counter: no division per word. */
    const unsigned slot = (unsigned)v->next_slot;
    unsigned char *byte = &b->consts.bit_lex[slot >> 3];
    const unsigned char bit = (unsigned char)(1u << (slot & 7u));
    v->next_slot = (int8_t)(slot + 1 == (unsigned)cap ? 0 : slot + 1);
    if (*byte & bit) {
      ++v->found_words;
      *byte = (unsigned char)(*byte & ~bit);
    }
    v->iLex = (int8_t)slot;
    if (cnt_group_of(base) == 1 && base != CNT_BASE_BOUNCE_SPAM) *byte = (unsigned char)(*byte | bit);
  }
  ++v->total_words;
  if (base == CNT_BASE_BOUNCE_SPAM && state == MSG_STATE_SUBJECT_START) ++v->spam_sbj;
}

/* The bounce detector's token step (cnt_bounce_analyze_token). */
static inline int cnt_bounce_token(BOUNCE b, int len, int typ, const char *text, int text_len,
                                   int base, int state) {
  bounce_variables *v;
  if (b == NULL) return -1;
  v = &b->vars;
  if (typ < QELSDK_FEATURE_TYPE_OFFSET) {
    /* Marker tokens matter at stretch and part boundaries only. */
    if (typ == THEBODY || typ == THEBODYEND || typ == THESUBJECT || typ == THESUBJEND ||
        typ == THEPREAMBLE || state == MSG_STATE_BODY_END || state == MSG_STATE_RFC822_START ||
        state == MSG_STATE_RFC822_END)
      cnt_bounce_marker_token(b, typ, state);
    return 0;
  }
  if (text == NULL || text_len <= 0) return 0;
  if (len != 0) {
    if (len == 1 || len < 0) return -1;
    cnt_bounce_phrase_token(b, len, base, state);
    return 0;
  }
  if (!v->separator) {
    cnt_bounce_count_word(b, typ, base, state);
    if (cnt_is_sender_token(typ)) cnt_bounce_sender_token(b, typ, text, text_len, base);
  }
  if (v->attach == CNT_DELIVERY_ATTACH) {
    cnt_bounce_dsn_token(b, typ, text, text_len);
  } else if (CNT_STATE_IN_BODY(state)) {
    /* No field awaits a value and the token names none: nothing to keep. */
    if ((v->tmp_header == CNT_BOUNCE_NO_FIELD || v->tmp_header == 0) &&
        base != CNT_HDR_X_VESKARA_SIGN && base != CNT_HDR_SPAM)
      v->tmp_header = CNT_BOUNCE_NO_FIELD;
    else
      cnt_bounce_body_field_token(b, text, text_len, base);
  }
  return 0;
}

/* The auto-reply detector's token step (cnt_auto_reply_analyze_token): an
 * unclassified token other than a subject end, From user or domain only
 * counts as a word. */
static inline int cnt_auto_reply_token(AUTO_REPLY a, int len, int typ, const char *text,
                                       int text_len, int base, int state) {
  if (a != NULL && base == CNT_BASE_UNKNOWN && len >= 0 && text_len >= 0 && typ != THESUBJEND &&
      typ != THEFROMUSER && typ != THEDOMAIN) {
    if (len == 0 && cnt_is_letter_token(typ)) ++a->total_words;
    return 0;
  }
  return cnt_auto_reply_analyze_token(a, len, typ, text, text_len, base, state);
}

/* The blank detector's token step: any feature token after the top header
 * counts, except a URL the scanner found invalid. */
static inline int cnt_blank_token(BLANK b, int msg_state, int token_typ) {
  if (b == NULL) return -1;
  if (token_typ >= QELSDK_FEATURE_TYPE_OFFSET && msg_state >= MSG_STATE_PREAMBULE_START &&
      msg_state <= MSG_STATE_RFC822_END && token_typ != THEINVURL)
    ++b->total_token_body;
  return 0;
}

/* Tokens the phishing detector reads; every other token only becomes its
 * previous token. */
static inline int cnt_is_link_token(int t) {
  return t == THEURL || t == THEDOMAIN || t == THEIPDOMAIN || t == THEANCHORURL ||
         t == THEANCHORDOMAIN || t == THEANCHORIPDOMAIN;
}
/* Phishing detector state (cnt_heuristic.cpp). */
#define CNT_PHISH_PREV_URL_MAX 1023
struct heuristic_ctx {
  smt_t *smt;                              /* domain_info items, sorted by host */
  smindex_t size;                          /* table capacity, 1..254 */
  char prev_url[CNT_PHISH_PREV_URL_MAX + 1]; /* last link target or plain-text URL */
  int prev_token;                          /* type of the previous token */
  URL_PROTO prev_proto;                    /* protocol of the previous URL token */
  int prev_type, prev_tag;                 /* attributes of the previous URL token */
  int rule_hit[3];
};

/* Records a token the phishing detector does not read (see cnt_is_link_token). */
static inline void cnt_heuristic_other_token(HCTX h, int typ) { h->prev_token = typ; }

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_CNT_INTERNAL_H */
