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

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_CNT_INTERNAL_H */
