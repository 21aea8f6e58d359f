/*
 * Content-type classifier: decides, for one message at a time, whether it is
 * a delivery-status bounce, an automatic reply (vacation notice, challenge,
 * confirmation request, newsletter, safe-list notice), a blank message, a
 * reply or forward, a phishing-style message or legitimate bulk mail.
 *
 * A context holds one detector per main category. The caller feeds it the
 * token stream of the token scanner (cnt_analyze_token), the complete header
 * fields (cnt_analyze_header_field) and the content types of the message
 * parts (cnt_analyze_attachment_type), then asks for a verdict per main
 * category (cnt_verdict). The classifier never reads the message and never
 * looks anything up: the caller classifies words, phrases, header names and
 * header values into the base classes of CNT_BASE (from its phrase data) and
 * the classifier only counts. Texts are read with their lengths only; they
 * need no terminating NUL.
 *
 * Also exported: the signature-field encoding (field_*_16), the sorted mini
 * table (smt_*), the phishing-link detector (heuristic_*) and the tag-list
 * detector (taglist_*), which the classifier uses inside.
 *
 * Content is never rejected: malformed or unexpected input is absorbed by
 * the detectors and every table has the fixed capacity it was created with.
 * The few creation errors are written to the standard error stream.
 *
 * Thread safety: a context (and each detector) is used by one thread at a
 * time. The library keeps no global state; separate contexts may be used in
 * parallel.
 */
#ifndef QELSDK_CONTENT_TYPE_H
#define QELSDK_CONTENT_TYPE_H

#include <stdint.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The token scanner's URL attributes and scanner (qelsdk_handle.h); only
 * pointers pass through here. */
struct QELSDK_URL_ATTRS;
struct qel_scanner;
/* The URL library's expanded Blowfish key (BLOWFISH_KEY of urlencode.h). */
struct blowfish_key;

/* Version 1.0.0.0 (four version bytes in one value) and revision. */
#define CNT_VERSION 0x01000000u
#define CNT_REVISION 18239

/* Result codes of the cnt_* calls. */
#define CNT_OK 0
#define CNT_ERROR (-1)

/* Message states of the context's state machine. */
#define MSG_STATE_START 0
#define MSG_STATE_SUBJECT_START 1
#define MSG_STATE_SUBJECT_END 2
#define MSG_STATE_PREAMBULE_START 3
#define MSG_STATE_PREAMBULE_END 4
#define MSG_STATE_BODY_START 5
#define MSG_STATE_BODY_END 6
#define MSG_STATE_RFC822_START 7
#define MSG_STATE_RFC822_END 8

/* Categories: main categories 1..6 and the sub-categories the verdicts
 * answer. Exchanged with hosts and logged by name: never renumber. */
typedef enum CNT_TYPE {
  CNT_UNKNOWN = 0,
  CNT_FIRST_CATEGORY = 1,
  CNT_BOUNCE = 1,
  CNT_AUTO_RPL = 2,
  CNT_BLANK = 3,
  CNT_RE_FW = 4,
  CNT_MAIN_CATEGORY_COUNT = 4,
  CNT_PHISH = 5,
  CNT_BULK = 6,
  CNT_BOUNCE_COUNT = 8,
  CNT_NOT_BOUNCE = 100,
  CNT_BOUNCE_GENERAL = 101,
  CNT_BOUNCE_SPAM = 102,
  CNT_BOUNCE_SUCCESS = 103,
  CNT_BOUNCE_SOFT = 104,
  CNT_BOUNCE_HARD = 105,
  CNT_BOUNCE_TRANSIENT = 106,
  CNT_BOUNCE_BLOCK = 107,
  CNT_BOUNCE_SUSPECT = 108,
  CNT_NOT_AUTO_RPL = 200,
  CNT_VACATION = 201,
  CNT_CHALLENGE = 202,
  CNT_SUSPECT = 203,
  CNT_CONFIRMATION = 204,
  CNT_NEWSLETTER = 205,
  CNT_SAFELIST = 206,
  CNT_BULK_LEGAL = 207,
  CNT_REPLY = 300,
  CNT_FORWARD = 301
} CNT_TYPE;

/* Base classes the caller attaches to a word or phrase (1..12, 30..32), to a
 * header name (header kind) or a header value (field kind) (13..29). Stored
 * in phrase data: never renumber. */
typedef enum CNT_BASE {
  CNT_BASE_UNKNOWN = 0,
  CNT_BASE_BOUNCE_GENERAL = 1,
  CNT_BASE_BOUNCE_SEPARATOR = 2, /* the rest is returned material */
  CNT_BASE_BOUNCE_SPAM = 3,
  CNT_BASE_BOUNCE_TRANSIENT = 4,
  CNT_BASE_BOUNCE_BLOCK = 5,
  CNT_BASE_BOUNCE_STATUS = 6,
  CNT_BASE_VACATION = 7,
  CNT_BASE_CHALLENGE = 8,
  CNT_BASE_NEWSLETTER = 9,
  CNT_BASE_CONFIRMATION = 10,
  CNT_BASE_SAFELIST = 11,
  CNT_BASE_AUTOREPLY = 12,
  CNT_HDR_UNKNOWN = 13,
  CNT_HDR_X_VESKARA_SIGN = 14, /* signature header, verified by the bounce detector */
  CNT_HDR_SUBJECT = 15,
  CNT_HDR_SPAM = 16,         /* spam-flag header */
  CNT_HDR_IN_RPL_TO = 17,    /* In-Reply-To */
  CNT_HDR_RFR = 18,          /* References */
  CNT_HDR_X_AUTO_RPL = 19,   /* auto-reply marker header */
  CNT_HDR_AUTO_SUBMT = 20,   /* Auto-Submitted */
  CNT_HDR_PRCD = 21,         /* Precedence; also a bulk precedence value */
  CNT_HDR_RTRN_PTH = 22,     /* Return-Path */
  CNT_HDR_NO_REPLY = 23,     /* value: a no-reply or daemon address or user */
  CNT_HDR_SENDER = 24,
  CNT_HDR_FROM = 25,
  CNT_HDR_NO_VALUE = 26,     /* value that negates the header */
  CNT_HDR_NEWSLETTER = 27,   /* mailing-list or newsletter header */
  CNT_HDR_ACTION = 28,       /* delivery-status "Action" field */
  CNT_HDR_STATUS = 29,       /* delivery-status "Status" field */
  CNT_BASE_BOUNCE_SUCCESS = 30,
  CNT_BASE_FWD = 31,
  CNT_BASE_RE = 32,
  CNT_COUNT_BASE_ELEM = 33
} CNT_BASE;

/* Flags of cnt_set_init_params. */
typedef enum cnt_flags {
  BOUNCE_FLAG = 1,
  AUTO_REPLY_FLAG = 2,
  BLANK_FLAG = 4,
  RE_FW_FLAG = 8
} cnt_flags;

/* The classifier context (opaque). Owner: the caller, from cnt_init or
 * cnt_init_ext to cnt_deinit. */
typedef struct cnt_context cnt_context;
typedef cnt_context *CNT_CONTEXT;

/* One verdict: a category (CNT_TYPE) and its probability (0..100; the
 * newsletter value of the auto-reply verdict reaches 200). */
typedef struct cnt_answer {
  uint16_t category;
  uint16_t probability;
} cnt_answer;
typedef cnt_answer CNT_ANSWER;

/* Creation parameters of cnt_init_ext. */
typedef struct init_params {
  int32_t auto_reply;      /* non-zero: create the auto-reply detector */
  int32_t blank;           /* non-zero: create the blank detector */
  int32_t re_fw;           /* non-zero: create the reply/forward detector */
  int32_t bounce_capacity; /* word-ring slots of the bounce detector (1..128); 0 = none */
  unsigned char *key;      /* Blowfish key of the signature header, or null */
  int32_t keylen;          /* bytes of `key` */
  char *word;              /* control word a decoded signature begins with, or null */
  int32_t wordlen;         /* characters of `word` */
  int32_t output;          /* not read */
} init_params;
typedef init_params CNT_INIT_PARAMS;

/* Every verdict at once (cnt_get_result). Presence flags are 1 when the
 * detector exists; *_result fields are probabilities, *_sub_class and
 * bulk_sub_category categories. */
typedef struct cnt_result {
  uint32_t bounce;
  uint16_t bounce_result;
  uint16_t bounce_sub_class;
  uint32_t auto_reply;
  uint16_t auto_reply_result;
  uint16_t auto_reply_sub_class;
  uint16_t bulk_result;
  uint16_t bulk_sub_category;
  uint32_t blank;
  uint16_t blank_result;
  uint16_t blank_sub_class;
  uint32_t re_fw;
  uint16_t re_fw_result;
  uint16_t re_fw_sub_class;
} cnt_result;
typedef cnt_result CNT_RESULT;

/* ------------------------------------------------------------------------
 * Context management
 * ------------------------------------------------------------------------ */

/* A new context with the auto-reply, blank and reply/forward detectors (no
 * bounce and no phishing detector), reset; null when memory runs out. */
QELSDK_API CNT_CONTEXT cnt_init(void);
/* A context with the detectors `params` asks for (auto-reply, blank,
 * reply/forward, then the bounce detector when bounce_capacity is not 0);
 * no phishing detector. Null (with one line on the standard error stream)
 * when a detector cannot be created or `params` is null. */
QELSDK_API CNT_CONTEXT cnt_init_ext(CNT_INIT_PARAMS *params);
/* Zero `params`, then set bounce_capacity 16 for BOUNCE_FLAG and the three
 * detector flags for their bits. 0; CNT_ERROR for null. */
QELSDK_API int cnt_set_init_params(CNT_INIT_PARAMS *params, int flags);
/* Zero `params`, then ask for every detector with bounce capacity 16. 0;
 * CNT_ERROR for null. */
QELSDK_API int cnt_set_init_params_default(CNT_INIT_PARAMS *params);
/* Adds (or replaces, freeing the earlier one) the bounce detector with a
 * word ring of `capacity` slots (0..128) and, when both are given, the
 * signature-header key and control word (at most 1023 characters kept).
 * CNT_ERROR for a null context, a capacity outside 0..128 or no memory; the
 * context is then unchanged. */
QELSDK_API int cnt_init_bounce(CNT_CONTEXT ctx, int capacity, unsigned char *key, int keylen,
                               char *control_word, int wordlen);
/* Adds (or replaces, freeing the earlier one) the phishing detector with a
 * host table of `capacity` entries (1..254). Capacity 0 adds nothing and
 * gives CNT_OK; CNT_ERROR for a null context, a capacity outside 0..254 or
 * no memory (the context is then unchanged). */
QELSDK_API int cnt_init_phishing(CNT_CONTEXT ctx, int capacity);
/* Clears every detector and the message state; call before each message.
 * CNT_ERROR for a null context. */
QELSDK_API int cnt_reset(CNT_CONTEXT ctx);
/* Frees the detectors and the context; null is ignored. */
QELSDK_API void cnt_deinit(CNT_CONTEXT ctx);

/* ------------------------------------------------------------------------
 * Feeding (in message order). CNT_ERROR only for a null context (and where
 * said); content is never refused.
 * ------------------------------------------------------------------------ */

/* One item of the token stream: `token_typ` the scanner's token type,
 * `token_val`/`token_len` its text, `len` 0 for a single token or the word
 * count (at least 2) of a phrase ending at this token, `base_type` the
 * CNT_BASE class of the token or phrase (0 for none), `url_attrs` the
 * attributes of the URL the scanner is on (may be null). Marker tokens move
 * the message state first. */
QELSDK_API int cnt_analyze_token(CNT_CONTEXT ctx, int len, int token_typ, const char *token_val,
                                 int token_len, int base_type, const struct QELSDK_URL_ATTRS *url_attrs);
/* One complete header field: the classes of its name and of its value and
 * the value text. CNT_ERROR also for a null value or `field_len` <= 0
 * (nothing changes). */
QELSDK_API int cnt_analyze_header_field(CNT_CONTEXT ctx, int header_typ, int field_typ,
                                        const char *field_val, int field_len);
/* The content type (QELSDK_CONTENT_TYPE_ID) of the part that begins. */
QELSDK_API int cnt_analyze_attachment_type(CNT_CONTEXT ctx, int attach_typ);
/* Pre-pass over a token of a header value, to find reply and forward
 * prefixes of the subject: *out_len becomes the length to look up (0: none)
 * and *need_base_check 1 when the token is the ":" ending a prefix (the
 * caller then reports the class of the preceding token with
 * cnt_set_category). CNT_ERROR also when an output pointer is null. */
QELSDK_API int cnt_analyze_token_ext(CNT_CONTEXT ctx, const char *token, int len, int *out_len,
                                     int *need_base_check, int header_typ);
/* The subject prefix just confirmed has class `type` (31 forward, 32 reply). */
QELSDK_API int cnt_set_category(CNT_CONTEXT ctx, int type);
/* An HTML tag (QELSDK_TAG) for the tag-list detector; `scanner`, `tagVal`
 * and `tagLen` are not read. CNT_ERROR when the tag-list detector fails
 * (no memory). */
QELSDK_API int cnt_analyze_html_tag(CNT_CONTEXT ctx, struct qel_scanner *scanner, int tagTyp,
                                    const char *tagVal, int tagLen, int isClose);
/* A non-zero flag counts one passed sender check for the bulk verdict. */
QELSDK_API int cnt_analyze_spf(CNT_CONTEXT ctx, int spf_flag);

/* ------------------------------------------------------------------------
 * Results: computed from the state so far; reading changes nothing.
 * ------------------------------------------------------------------------ */

/* The verdict of a main category: 1 bounce, 2 auto-reply, 3 blank, 4
 * reply/forward, 5 phishing, 6 bulk. Category 0 and probability 0 when that
 * detector does not exist or for any other number. CNT_OK; CNT_ERROR for a
 * null context or answer. */
QELSDK_API int cnt_verdict(CNT_CONTEXT ctx, int main_category, CNT_ANSWER *answ);
/* Fills the fields of each existing detector (not the phishing detector)
 * and sets its presence flag; other fields are left as they are. CNT_OK;
 * CNT_ERROR for a null context or result. */
QELSDK_API int cnt_get_result(CNT_CONTEXT ctx, CNT_RESULT *result);
/* The name of a category ("CNT_BOUNCE", ...), "unknown" for 0 and any value
 * that is not a category. A static string. */
QELSDK_API const char *cnt_2str(int cnt_category);

/* ------------------------------------------------------------------------
 * Auxiliary calls
 * ------------------------------------------------------------------------ */

/* Group of a base class: 1 bounce vocabulary (1..6, 30), 2 auto-reply
 * vocabulary (7..12), 301 forward prefix (31), 300 reply prefix (32), else 0. */
QELSDK_API int cnt_base_get_group(unsigned type);
/* Flag number of a header kind: type - 13 for 14..27, else 0. */
QELSDK_API int cnt_hdr_mapping(unsigned type);
/* Inverse: type + 13 for 1..39, else 13. */
QELSDK_API int cnt_hdr_return_mapping(unsigned type);
QELSDK_API unsigned cnt_version(void);
QELSDK_API unsigned cnt_rev(void);
/* Bounce category of a base class: 1 and 2 give 101, 3 102, 4 106, 5 107,
 * 30 103, any other value 100. */
QELSDK_API int GET_CATEGORY(int base_type);

/* ------------------------------------------------------------------------
 * Signature-field encoding: a 4-byte time stamp and the payload, zero-padded
 * to a multiple of 8 bytes, enciphered with Blowfish-CBC (all-zero initial
 * vector) and written as lower-case hexadecimal.
 * ------------------------------------------------------------------------ */

/* Characters field_encrypt_16 writes for a `len`-byte payload:
 * 2 * (len + 4 rounded up to a multiple of 8); 0 for a negative or too
 * large `len`. */
QELSDK_API int field_encrypt_length_16(int len);
/* Writes the field of `inlen` bytes of `instr`, stamped with the current
 * time, into `outstr` (no NUL) and returns its length; 0 and nothing
 * written when `outlen` is too small or a pointer is null. */
QELSDK_API int field_encrypt_16(const char *instr, int inlen, char *outstr, int outlen,
                                struct blowfish_key *key);
/* Decodes a field of `inlen` characters: the payload with its zero padding
 * (n - 4 bytes for n = inlen / 2, no NUL) is written to `outstr` and its
 * length returned. 0 when the text is too short, `outlen` < n, an odd
 * `inlen` has n not a multiple of 8, or the stamp does not check (low bits
 * 2, hour <= 24, day <= 365). `outstr` may be written on failure. */
QELSDK_API int field_decrypt_16(const char *in, int inlen, unsigned char *outstr, int outlen,
                                struct blowfish_key *key);

/* ------------------------------------------------------------------------
 * Sorted mini table: at most 255 fixed-size items in one block. Byte 0 is
 * the item count, the next `count` bytes the slot numbers in sorted order
 * followed by the free slots, then `count` items of `item_size` bytes
 * addressed by slot. Items never move; only slot numbers are shifted. The
 * capacity and item size are not stored: every call receives them.
 * ------------------------------------------------------------------------ */

typedef uint8_t smindex_t;
typedef uint8_t smt_t;
/* Compares an item with a key: negative when the item sorts first. */
typedef int (*smt_cmp)(const void *item, const void *key);

/* A zeroed table, or null (no memory, `item_size` < 1). Owner: smt_free. */
QELSDK_API smt_t *smt_init(smindex_t count, int item_size);
QELSDK_API void smt_free(smt_t *smt);
/* Empties the table. */
QELSDK_API void smt_clear(smt_t *smt, smindex_t count);
QELSDK_API int smt_get_used(smt_t *smt);
/* The item at sorted position `index`; null at or past the item count. */
QELSDK_API void *smt_get_at(smt_t *smt, smindex_t index, smindex_t count, int item_size);
/* The item equal to `data` with its position in *index, or null and -1. */
QELSDK_API void *smt_find(smt_t *smt, smindex_t count, int item_size, smt_cmp cmp,
                          const void *data, int *index);
/* Takes the item at position `index` out of the order and returns it (its
 * bytes stay readable until the slot is reused); null for an empty table or
 * a position past the item count. */
QELSDK_API void *smt_remove_at(smt_t *smt, smindex_t index, smindex_t count, int item_size);
/* Finds `data`: an equal item is returned with its position in *found.
 * Otherwise *found is -1 and a slot at the sorted place is returned for the
 * caller to fill; a full table gives up its smallest item for it, or
 * returns null (unchanged) when `data` sorts before every item. */
QELSDK_API void *smt_search_place(smt_t *smt, smindex_t count, int item_size, smt_cmp cmp,
                                  const void *data, int *found);

/* ------------------------------------------------------------------------
 * Phishing-link detector: obfuscated links, links to IP hosts and a mix of
 * http and https among the linked hosts.
 * ------------------------------------------------------------------------ */

/* Protocols a host was linked with (bit values). The CNT_ prefix keeps them
 * apart from the token scanner's own URL_PROTO_* numbers (qelsdk_url.h). */
typedef enum URL_PROTO {
  CNT_URL_PROTO_UNKNOWN = 0,
  CNT_URL_PROTO_HTTP = 1,
  CNT_URL_PROTO_HTTPS = 2,
  CNT_URL_PROTO_FTP = 4,
  CNT_URL_PROTO_FTPS = 8,
  CNT_URL_PROTO_TFTP = 16
} URL_PROTO;

/* A linked host and the OR of the protocols it was linked with. */
typedef struct domain_info {
  char domain[257];
  uint8_t proto;
} domain_info;

typedef struct heuristic_ctx heuristic_ctx;
typedef heuristic_ctx *HCTX;

/* A detector with a host table of `table_capacity` entries (1..254), or
 * null. Owner: heuristic_free. */
QELSDK_API HCTX heuristic_init(int table_capacity);
QELSDK_API void heuristic_clear(HCTX h);
QELSDK_API void heuristic_free(HCTX h);
/* One single token with the attributes of the URL the scanner is on (may
 * be null). 0; 2 when a linked host could not be stored (too long, or
 * sorting before every host of a full table): the detector stays
 * consistent. */
QELSDK_API int heuristic_analyze_token(HCTX h, int tokenTyp, const char *tokenVal, int tokenLen,
                                       const struct QELSDK_URL_ATTRS *url_attrs);
/* Probability 0, 75, 85 or 95 for 0..3 rules hit. */
QELSDK_API int heuristic_verdict(HCTX h);
QELSDK_API int heuristic_link_obfuscated_count(HCTX h);
/* 1 when the linked hosts mix two of: http only, https only, both. */
QELSDK_API int heuristic_calc_domain_proto_rule(HCTX h);
/* 1 when the two URLs differ in protocol or host. */
QELSDK_API int heuristic_calc_link_obfuscated_rule(HCTX h, const char *destination_link,
                                                   const char *visible_link);
/* 0 when the host was stored (or its protocol added); 1 otherwise. */
QELSDK_API int heuristic_add_domain_proto(HCTX h, const char *domain, URL_PROTO proto);
/* Protocol by the leading lower-case scheme letters; 0 for null or a text
 * of 8 characters or fewer. */
QELSDK_API URL_PROTO heuristic_get_url_proto(const char *url);
/* Stores the protocol and copies the host (after the first ":" and any "/",
 * up to the next "/", at most 256 characters) into the zeroed buffer
 * *domain of at least 257 bytes. 0; 1 for a null pointer. */
QELSDK_API int heuristic_parse_url(const char *url, URL_PROTO *proto, char **domain);
/* Byte-wise comparison of the hosts of two domain_info items. */
QELSDK_API int smt_cmp_domains(const void *item, const void *key);

/* ------------------------------------------------------------------------
 * Tag-list detector: template-built HTML mail, found as a window of 15
 * structural tags recurring six times in a message with ten or more images.
 * ------------------------------------------------------------------------ */

typedef enum TagList_Error { TagList_Ok = 0, TagList_Err = 1 } TagList_Error;
typedef struct TagListCtxStruct TagListCtxStruct;
typedef TagListCtxStruct *TagListCtxPtr;

/* *ctx = a new detector; TagList_Err (and null) when memory runs out. */
QELSDK_API TagList_Error taglist_create(TagListCtxPtr *ctx);
/* Frees the detector and sets *ctx to null. */
QELSDK_API TagList_Error taglist_destroy(TagListCtxPtr *ctx);
/* Forgets the message; TagList_Err when the window table cannot be emptied. */
QELSDK_API TagList_Error taglist_reset(TagListCtxPtr ctx);
/* One HTML tag (QELSDK_TAG); the text is not read. TagList_Err when a new
 * window cannot be stored (no memory) or for a null detector. */
QELSDK_API TagList_Error taglist_html_tag_callback(TagListCtxPtr ctx, int tagTyp,
                                                   const char *tagVal, int tagLen, int isClose);
/* *verdict = 1 when a window recurred six times and the message has ten or
 * more images, else 0. */
QELSDK_API TagList_Error taglist_get_verdict(TagListCtxPtr ctx, int *verdict);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_CONTENT_TYPE_H */
