/*
 * Internals of the obfuscation scanner: the pool and scanner records, the
 * generated automaton's entry point, the domain and phone decoders and the
 * obfuscation suffix list.
 *
 * A scanner is used by one thread at a time; the pool's ring is guarded by
 * the caller (see qelsdk_obf.h).
 */
#ifndef QELSDK_OBF_INTERNAL_H
#define QELSDK_OBF_INTERNAL_H

#include "qelsdk_handle.h"
#include "qelsdk_delivery.h"
#include "qelsdk_obf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the scan window: 1,022 bytes of text and two NUL bytes. */
#define OBF_WINDOW_SIZE 1022
#define OBF_BUF_SIZE (OBF_WINDOW_SIZE + 2)
/* Chunks whose bytes, with those staged, come to at most this many are
 * staged rather than scanned at once. */
#define OBF_STAGE_LIMIT 63
#define OBF_TEMP_SIZE 64
/* Bytes copied into the window per refill at most. */
#define OBF_READ_MAX 8192
/* The de-obfuscated text of one token, NUL included. */
#define OBF_TOKEN_SIZE 1024

/* Obfuscation kinds counted in OBF_INDEX.obf_count. */
enum obf_types {
  OBF_UNKNOWN = 0, /* the total of the other four */
  OBF_SEGMENTATION = 1,
  OBF_SYMTOWORD = 2,
  OBF_SUBSTITUTION = 3,
  OBF_NOISE = 4
};

/* Rules of the automaton that produce candidates; every other rule number
 * (1..34) is a match consumed without a token. */
enum obf_rule {
  OBF_RULE_EOF = 0, /* the available input is used up */
  OBF_RULE_PHONE_DOTS = 3,
  OBF_RULE_EMAIL = 8,
  OBF_RULE_SPACED_TLD = 10,
  OBF_RULE_CAPS_DOT = 12,
  OBF_RULE_WORD_DOT = 13,
  OBF_RULE_WWW_SPACED = 14,
  OBF_RULE_WWW_DOTS = 15,
  OBF_RULE_WWW_SYMBOLS = 16,
  OBF_RULE_SPACED_LETTERS = 17,
  OBF_RULE_URL = 18,
  OBF_RULE_PHONE_SPACED = 26,
  OBF_RULE_PHONE = 30,
  OBF_RULE_COUNT = 34
};

struct qel_obf_pool {
  qel_obf_scanner *scanners_head; /* free ring, first in first out; null when empty */
  qel_obf_scanner *scanners_tail;
  qel_obf_scanner *scanners;      /* array of scanners_count scanners */
  int scanners_count;
  QELSDK_TOKEN_CALLBACK_EXT token_callback_ext;
  QELSDK_TOKEN_CALLBACK token_callback;
  int truncate_domains;
};

/* The automaton's state: the window holds `lim` bytes; the unfinished match
 * starts at `tok`, scanning resumes at `cur` (both offsets into utf8_buf). */
typedef struct obf_lexer_state {
  int tok;
  int cur;
  int lim;
  int pending;   /* running out of input suspends the match */
  int suspended; /* the last run stopped for want of input */
} obf_lexer_state;

struct qel_obf_scanner {
  struct qel_obf_pool *obf;
  qel_scanner *qelsdk_scaninfo; /* message scanner that borrowed this one */
  qel_obf_scanner *next, *prev; /* free ring */
  obf_lexer_state lx;
  void *ucontext;
  const char *inpos; /* next input bytes and how many remain there */
  int inrest;
  char utf8_buf[OBF_BUF_SIZE];  /* scan window */
  char temp_buf[OBF_TEMP_SIZE]; /* staged small chunks, when the window has no room */
  char *stage; /* where chunks are staged: the window just past lim, or temp_buf */
  int temp_len; /* bytes staged */
  QELSDK_EXTRA_INFO extra_info_storage;
  const char *token;
  int len;
  int lex;
  const char *orig_text;
  int orig_len;
  QELSDK_EXTRA_INFO *extra_info; /* &extra_info_storage for candidates, else null */
  char deobf_token[OBF_TOKEN_SIZE];
  int skiptoken;
  int msg_trust_break;
  int msg_terminated;
  int restart_scanner;
  int obf_type;
};

/*
 * Runs the automaton from the scanner's current position: the longest match
 * of the 34 rules, the lowest-numbered among equally long ones. Stores the
 * match as [*start, *start + *len) of utf8_buf (a rule that gives its last
 * byte back does not count it) and returns its rule number, or
 * OBF_RULE_EOF when the input is used up: suspended (pending on: the
 * unfinished bytes stay for the next refill) or ended.
 */
int obf_lex_next(qel_obf_scanner *s, int *start, int *len);

/* Whether matches of `rule` are candidates (the rules named in enum
 * obf_rule); every other match is consumed without a token. */
static inline int obf_rule_yields_token(int rule) {
  switch (rule) {
    case OBF_RULE_PHONE_DOTS:
    case OBF_RULE_EMAIL:
    case OBF_RULE_SPACED_TLD:
    case OBF_RULE_CAPS_DOT:
    case OBF_RULE_WORD_DOT:
    case OBF_RULE_WWW_SPACED:
    case OBF_RULE_WWW_DOTS:
    case OBF_RULE_WWW_SYMBOLS:
    case OBF_RULE_SPACED_LETTERS:
    case OBF_RULE_URL:
    case OBF_RULE_PHONE_SPACED:
    case OBF_RULE_PHONE:
      return 1;
    default:
      return 0;
  }
}

/* obf_lex_next, except that matches of rules that yield no token are
 * consumed on the way: returns the next candidate match or OBF_RULE_EOF. */
int obf_lex_next_token(qel_obf_scanner *s, int *start, int *len);

/* 1 when ending the stream now (the window's unread bytes, the staged bytes
 * and the newline that ends a stream) would consume only bytes that each end
 * a match of their own yielding no token, so the scan would deliver
 * nothing; 0 otherwise. */
int obf_lex_end_is_idle(const qel_obf_scanner *s);

/*
 * Rebuilds the domain from the current match (orig_text/orig_len) for kind
 * s->obf_type (1..6 or 8; an e-mail match arrives with `email` set), fills
 * the extra-info record and sets token/len to the plain name in deobf_token.
 * Returns 0 for a token, 1 for a rejected candidate, -1 when the match
 * cannot be decoded (logged).
 */
int obf_decode_domain(qel_obf_scanner *s, int email);

/*
 * Normalises the current phone match; on success sets token/len, may
 * shorten orig_len (the bytes behind go back to the input), fills the
 * extra-info record and returns 0. Returns 1 for a rejected candidate.
 */
int deobfuscate_phone(qel_obf_scanner *s);

/* The phone digit a look-alike letter stands for: o O 0, l I 1, s S 5, G 6,
 * g 9; NUL for any other letter. */
char deobf_phone_letter(char letter);
/* unit * (delta^n - 1) / (delta - 1), n = min(arg, up_bound); unit * n when
 * delta is 1. */
float calc_variable_score(float arg, float unit_score, int up_bound, float delta);

/* 1 when `text` (`len` bytes, or NUL-terminated) is an entry of the
 * obfuscation suffix list; 0 otherwise, for null and for 256 bytes or more. */
int obf_ambiguous_tld_nsearch(const char *text, unsigned len);
int obf_ambiguous_tld_search(const char *text);
/* Number of entries and the n-th entry (length in *len), for tests. */
unsigned obf_ambiguous_tld_count(void);
const char *obf_ambiguous_tld_entry(unsigned n, unsigned *len);

/*
 * Applies the pushback rule to a THEDOMAIN match: its separators become NUL
 * bytes and the match is given back (0); 2 when it holds none; 1 (nothing
 * changed) for every other type. The scanner calls it for rejected
 * THEDOMAINTEXT candidates, which it therefore always declines.
 */
int obf_reject_token(qel_obf_scanner *s, char *token, int *token_len, int token_type);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_OBF_INTERNAL_H */
