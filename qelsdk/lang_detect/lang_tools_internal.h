/*
 * Internal parts of the language detector: the id sets, the layout of the
 * detector and message contexts, the script and language tables and the
 * word hashes handed to the plug-ins. Not exported.
 */
#ifndef LANG_TOOLS_INTERNAL_H
#define LANG_TOOLS_INTERNAL_H

#include <stdint.h>

#include "lang_detect.h"
#include "lexemes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A set of language ids: bit i%8 of byte i/8 (ids 0..136 used). The bit
 * field is read 32 ids at a time in memory order, so it is kept as bytes
 * and assembled little-end first. `count` is kept by the operations that
 * change the bits, also when a bit was already set. */
#define LANG_MAP_BYTES 144
typedef struct lang_map {
  unsigned char bits[LANG_MAP_BYTES];
  int count;
} lang_map;

/* A set of script ids: bit k stands for id 137 + k. */
#define XLANG_MAP_BYTES 64
typedef struct xlang_map {
  unsigned char bits[XLANG_MAP_BYTES];
  int count;
} xlang_map;

typedef struct lang_rule {
  lang_map map;
  xlang_map xmap;
  int sign; /* 0 plain, 1 negated */
} lang_rule;

typedef int (*LANG_CHECK)(unsigned int *hashes, int count);

typedef struct lang_bloom {
  void *lib;            /* loaded plug-in, or null */
  LANG_CHECK lib_check; /* its checkEntryInBloomEX, or null */
} lang_bloom;

/* The number of hash values handed to a plug-in. */
#define LANG_HASHES 20

struct lang_detect_ctx {
  LEX_STORAGE ctx; /* lexeme database, or null */
  int rule_count;
  int bloom;     /* a plug-in directory was named */
  int use_dicts; /* a database or a plug-in directory was named */
  lang_bloom blooms[LNG_COUNT_LANG]; /* by language id; entry 0 unused */
  lang_rule *rules;                  /* rule_count entries, same block */
};

/* Counters are 64-bit: a word may add up to 136 x 255 weight points, so a
 * long message would overflow an int. */
typedef struct lang_ctx {
  int64_t ovp;  /* weight shared with other languages */
  int64_t pure; /* weight of this language alone */
} lang_ctx;

struct lang_msg_ctx {
  lang_detect_ctx *lang;
  LEXPK_UNPACKER unpacker; /* with a database only */
  LEX_SEARCH sctx;         /* with a database only */
  int64_t total_words;
  int64_t found_words;
  int64_t ovp_total;
  int64_t pure_total;
  int64_t xlang_total;
  int64_t max_x_lang;
  lang_ctx lang_info[LNG_COUNT_LANG];
  int64_t xlang_info[LNG_COUNT_X_LANG];
  lang_result *res;
};

/* ---- Sets and tables (lang_tools) ---------------------------------------- */

static inline int lang_map_has(const lang_map *m, int id) {
  return (m->bits[id >> 3] >> (id & 7)) & 1;
}
static inline void lang_map_set(lang_map *m, int id) {
  m->bits[id >> 3] = (unsigned char)(m->bits[id >> 3] | (1u << (id & 7)));
}
static inline void lang_map_clear_bit(lang_map *m, int id) {
  m->bits[id >> 3] = (unsigned char)(m->bits[id >> 3] & ~(1u << (id & 7)));
}
/* k is the script index 0..60. */
static inline int xlang_map_has(const xlang_map *m, int k) {
  return (m->bits[k >> 3] >> (k & 7)) & 1;
}
static inline void xlang_map_set(xlang_map *m, int k) {
  m->bits[k >> 3] = (unsigned char)(m->bits[k >> 3] | (1u << (k & 7)));
}
static inline void xlang_map_clear_bit(xlang_map *m, int k) {
  m->bits[k >> 3] = (unsigned char)(m->bits[k >> 3] & ~(1u << (k & 7)));
}

/* Clears `map`, then sets the languages of word token type `tokenType`
 * (4115..4171) and their number as count; returns count (0 for other
 * types and for types without a language). */
int build_token_map(int tokenType, lang_map *map);
/* Sets the scripts of language `idlang` (1..135) in `map` and adds their
 * number to count; other ids change nothing. Returns count. */
int build_codepage_map(int idlang, xlang_map *map);
/* The id of a set holding exactly one language 1..136; (unsigned)-1 when
 * the set is empty or holds only id 0. */
unsigned int map_single_value(lang_map x);
/* Over ids 0..159: `out` gets x AND y / x AND NOT y; the rest of `out`
 * (count included) is left alone. The number of ids set in `out` among
 * 0..159. `out` may be x or y. */
int intersect_masks(const lang_map *x, const lang_map *y, lang_map *out);
int substract_masks(const lang_map *x, const lang_map *y, lang_map *out);
/* The script id (137..197) of a word token type 4115..4171; -1 otherwise. */
int lang_token_script(int tokenType);
/* Weight a single-language word of the type adds: 10 or 100. */
int lang_token_weight(int tokenType);
/* The number of languages of a word token type (0 for other types) and
 * the one language of a single-language type (-1 for the others). */
int lang_token_lang_count(int tokenType);
int lang_token_single_lang(int tokenType);
/* The LANG_HASHES hash values of `len` bytes at `key` (n values at most). */
void gethash(const unsigned char *key, int len, unsigned int *sum, int n);

/* ---- Plug-ins (lang_detect) ------------------------------------------------- */

/* Loads the plug-in of language `lang` from `bloompath` into `bloom`:
 * 0, or -1 (bloom cleared) when the directory is not absolute, the path
 * does not fit, the file is missing or refused, or lacks the check. */
int lang_add(lang_bloom *bloom, const char *bloompath, const char *lang);
/* Closes the plug-ins of ids 1..136; 0. */
int lang_close(lang_bloom *blooms);

#ifdef __cplusplus
}
#endif

#endif /* LANG_TOOLS_INTERNAL_H */
