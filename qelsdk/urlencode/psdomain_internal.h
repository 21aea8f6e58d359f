/* Internal pieces of the pseudo-domain code: the handle, transformations and
 * their steps, the rule scanner (psdomain_lexer.l), the executer
 * (psdomain_exec.cpp) and the rule parser (psdomain_parse.cpp).
 *
 * Everything here is allocated with malloc and freed with free: the hoster
 * table releases its records itself.
 *
 * Thread safety: a transformation and a filled handle are only read by
 * runs, which may share them; a scanner and a parser state belong to one
 * thread at a time. */
#ifndef QELSDK_PSDOMAIN_INTERNAL_H
#define QELSDK_PSDOMAIN_INTERNAL_H

#include <pcre.h>
#include <stddef.h>
#include <stdint.h>

#include "qelsdk_hashtable.h"
#include "urlencode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Transformations
 * ------------------------------------------------------------------------ */

/* Step actions. */
enum {
  TA_APPEND = 0,
  TA_UPPER = 1, /* reserved: refused when run */
  TA_LOWER = 2,
  TA_ENCODE = 3,
  TA_ENCODE_LOWER = 4,
  TA_ENCODE_UPPER = 5, /* reserved: refused when run */
  TA_IF_EXISTS = 6,
  TA_ENCODE_IF_EXISTS = 7,
  TA_MD5 = 8,
  TA_GET_HOSTER = 9,
  TA_ENCODE_LOWER_IF_EXISTS = 10
};

/* Argument kinds. */
enum { ARG_STR = 1, ARG_MN = 2, ARG_UNK = 3 };

typedef struct trans_arg {
  int type;
  union {
    char *ptr; /* ARG_STR: NUL-terminated text, owned */
    int value; /* ARG_MN: match-group number */
  } v;
} trans_arg;

typedef struct transform {
  unsigned char action; /* TA_* */
  int argc;
  trans_arg *args; /* argc entries, owned */
  struct transform *pNext;
  struct transform *pPrev;
} transform;

/* A transformation: the compiled expression and its steps in a circular
 * list with `head` as sentinel. */
typedef struct trans_list {
  htype_t number;
  int length;
  pcre *re;          /* owned */
  pcre_extra *extra; /* owned: the match and recursion limits */
  transform head;
} trans_list;

/* Work-area size of a run; the maximum result length is one less. */
#define PSDOM_WORK_AREA 254
#define PSDOM_MAX_LEN_LIMIT 253
#define PSDOM_DEFAULT_MAX_LEN 230
/* Ints of the match vector of a run (a third of it is PCRE's scratch). */
#define PSDOM_OVECTOR 96
/* Longest label the appender copies before it inserts a break. */
#define PSDOM_LABEL_MAX 60

/* Runs `tl` over the `url_len` bytes of `url` with the hoster text `hoster`.
 * On PSDOM_OK *result is a new text (freed with free) of *result_len
 * characters; otherwise *result is null, *result_len 0 and the code is one
 * of PSDOM_INVPARAM, PSDOM_NMEM, PSDOM_NOMATCH, PSDOM_TOOMANYMATCHES,
 * PSDOM_REGEXP, PSDOM_INVINSTRUCTION. `max_len` is the longest result, at
 * most 253 (PSDOM_INVPARAM above that). */
int executer_process_ext(const trans_list *tl, const char *url, int url_len, const char *hoster,
                         int hoster_len, char **result, int *result_len, int max_len);
/* The same with a maximum of 230. */
int executer_process(const trans_list *tl, const char *url, int url_len, const char *hoster,
                     int hoster_len, char **result, int *result_len);
/* Most arguments the step's action takes: 1, 4 for the if-exists actions,
 * 0 for the others. */
int executer_max_args(const transform *step);
/* Frees the step's text arguments, its argument array and the step. */
void executer_action_clear(transform *step);
/* Frees every step and the compiled expression; then frees `tl` when
 * `free_list` is non-zero, or leaves it as an empty list. */
void executer_clear_list(trans_list *tl, int free_list);
/* An empty list (sentinel pointing at itself) with id `number`. */
void executer_init_list(trans_list *tl, htype_t number);
/* Appends `step` at the end of `tl`. */
void executer_append_step(trans_list *tl, transform *step);

/* ------------------------------------------------------------------------
 * The handle
 * ------------------------------------------------------------------------ */

typedef struct hoster {
  char *hoster_name; /* NUL-terminated; stored right behind the record */
  trans_list *lst;   /* not owned */
} hoster;

struct psdom {
  qelsdk_hashtable *hosters; /* hoster records, freed by the table */
  qelsdk_hashtable *tf;      /* trans_list records, freed by psdomain_close */
  pcre *main_page_regexp;
  int psdom_max_len;
  long match_limit;
};

/* Default PCRE match and recursion limit of downloaded expressions. */
#define PSDOM_DEFAULT_MATCH_LIMIT 100000L

/* Hash of a hoster or macro name (NUL-terminated). */
unsigned psdom_name_hash(const char *name);
/* A new hoster record holding a copy of the `len` bytes of `name`; null
 * when no memory. */
hoster *psdom_new_hoster(const char *name, size_t len);
/* The transformation with that id (the newest of equal ones), or null. */
trans_list *psdom_find_list(struct psdom *handle, htype_t id);
qelsdk_hashtable *get_htable(PSDOM handle);
qelsdk_hashtable *get_ttable(PSDOM handle);
void set_hoster_name(hoster *h, char *name);

/* ------------------------------------------------------------------------
 * Rule scanner
 * ------------------------------------------------------------------------ */

/* Token numbers. */
enum {
  THECODESTART = 1,
  THEHOSTERSSTART = 2,
  THEEOL = 3,
  THECOMMENT = 4,
  THEHOSTER = 5,
  THEHOSTERTN = 6,
  THEERRHOSTER = 7,
  THEMACRO = 8,
  THEMACROCODE = 9,
  THEMACROSTRING = 10,
  THEDERIVEDMACRO = 11,
  THEMACROEND = 12,
  THETRANSID = 13,
  THEEXPRPART = 14,
  THEEXPRMACRO = 15,
  THEEXPREND = 16,
  THEENCODE = 17,
  THETOLOWER = 18,
  THETOUPPER = 19,
  THEENUPPER = 20,
  THEENLOWER = 21,
  THEIFEXISTS = 22,
  THEMATCHNUMBER = 23,
  THEOPERATIONEND = 24,
  THECODEEND = 25,
  THEHSCANEND = 26,
  THEAPPENDMATCH = 27,
  THEAPPENDSTR = 28,
  THESWITCHTOHOSTERS = 29,
  THESWITCHTOCODE = 30,
  THEEXPRDOLLAR = 31,
  THECODEDOLLAR = 32,
  THEMACROVAL = 33,
  THESTRARG = 34,
  THEEMPTYSTRARG = 35,
  THEENCODEIFEXISTS = 36,
  THEMD5 = 37,
  THEGETHOSTER = 38,
  THEENCODELOWERIFEXISTS = 39,
  THEERROR = 40,
  THEHOSTERIP = 41
};

/* Scanner results. */
#define HSCAN_OK 0
#define HSCAN_ERROR 1
#define HSCAN_INIT_ERROR 2
#define HSCAN_WRONGSEQ 3

/* Window of the scanner: text bytes plus the two end markers. */
#define HSCAN_WINDOW 4096

/* Called for every token with its NUL-terminated text; non-zero stops the
 * scan and is handed back to the feeder. */
typedef int (*hscan_scan_callback)(void *uctx, int token, const char *text, int len);

typedef struct hosterscan {
  void *yyscanner;     /* the generated scanner's state */
  const char *buf;     /* the chunk being scanned */
  int bufpos;          /* its next unread byte */
  int buflen;          /* its length */
  int bufinlen;        /* bytes still unread */
  int terminated;      /* an empty chunk ended the input */
  int final_mode;      /* the end of the available input is the end */
  int eof_done;        /* the end-of-input rule ran in final mode */
  int end_token;       /* the token just returned is an end rule's */
  int need_more;       /* the last match ran into the end of the chunk */
  int cut;             /* the last match ran into the end of the window */
  int at_bol;          /* the next match starts a line */
  int lines;           /* line ends consumed */
  long consumed;       /* bytes consumed */
  long token_offset;   /* offset of the last token */
  char scan_buf[HSCAN_WINDOW];
  void *buf_state;     /* the window as the scanner's input buffer */
  hscan_scan_callback callback;
  void *uctx;
} hosterscan;

int hscan_scanner_init(hosterscan *hs, void *uctx, hscan_scan_callback callback);
int hscan_scanner_reset(hosterscan *hs);
void hscan_start_urlexp(hosterscan *hs);
int hscan_scanner_scan_chunk(hosterscan *hs, const char *chunk, int len);
int hscan_scanner_purge_buffers(hosterscan *hs);
int hscan_process_chunk(hosterscan *hs);
int hscan_lineno(hosterscan *hs);
/* Non-zero while the scanner waits for the number or keyword after a "$"
 * of a program (a "{" there starts an unknown instruction). */
int hscan_in_progmatch(hosterscan *hs);
void hscan_scanner_close(hosterscan *hs);

/* ------------------------------------------------------------------------
 * Rule parser
 * ------------------------------------------------------------------------ */

#define PSDOM_MACRO_NAME_MAX 127
/* Longest expression or macro value the parser collects, in bytes. */
#define PSDOM_TEXT_MAX 65536

typedef struct macro {
  char *name;
  int name_len;
  char *value;
  int value_len;
} macro;

typedef struct tmp_macro {
  char name[PSDOM_MACRO_NAME_MAX + 1];
  int name_len;
  char *value;
  int value_len;
} tmp_macro;

struct psdom_init {
  qelsdk_hashtable *macro_table; /* only while a rule file is read */
  trans_list trans_list;         /* the transformation being built */
  transform *current;            /* the step being built */
  char *trans_regexp;
  int trans_regexp_len;
  int argn;
  hoster *hoster_ctx;
  tmp_macro macro;
  struct psdom *handle;
  int line_number;
  hosterscan hs;
  psdom_error_ctx *err_ctx;
  int err_code; /* PSDOM_* code of the last error */
};

int psdomain_callback(void *state, int token, const char *text, int len);
int psdom_parse_hoster_file(struct psdom *handle, const char *path, psdom_error_ctx *err_ctx);
struct psdom_init *start_incremental_init(struct psdom *handle);
int add_transform_entry_int(struct psdom_init *state, htype_t id, const char *expr,
                            unsigned expr_len, const char *prog, unsigned prog_len);
void stop_incremental_init(struct psdom_init *state);
void clear_psdom_init(struct psdom_init *state);
/* The dotted-decimal text of an address in the classic numbers-and-dots
 * notation (`len` bytes at `text`) in `out` (16 bytes); the empty text when
 * it does not read to its end. */
void psdom_address_text(const char *text, int len, char out[16]);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PSDOMAIN_INTERNAL_H */
