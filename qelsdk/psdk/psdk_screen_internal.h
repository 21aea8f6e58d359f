/*
 * Screen of the pattern automaton's body conditions: a first pass over a
 * whole buffer that marks every position where a rule of the condition could
 * begin a match, so that the automaton is only run from those positions.
 *
 * In a body condition the rules are the compiled rows (or keywords) and a
 * one-byte skip rule with an empty action. Where no row can match from a
 * position the full scan takes that one byte with the skip rule, so it walks
 * position by position up to the next position where a row could match;
 * that position starts a token, at the start of a line exactly when the
 * byte before it is LF. The screened scan starts there at once, in the same
 * state, and gives the same tokens.
 *
 * The screen of a condition is generated from the table with the automaton
 * (scripts/gen_psdk_lexer.py). For each rule it holds an anchor: a run of up
 * to four byte sets that every match of the rule holds, at a distance of
 * dmin to dmax bytes (dmax -1: no bound) from the match start, every byte
 * before the anchor lying in the rule's prefix set. An occurrence of the
 * anchor at position i marks the positions from which such a match could
 * begin: i - dmax .. i - dmin, not before the run of prefix-set bytes that
 * ends at i. Positions no anchor occurrence marks begin no match.
 *
 * Everything here is constant data and functions of their arguments.
 */
#ifndef QELSDK_PSDK_SCREEN_INTERNAL_H
#define QELSDK_PSDK_SCREEN_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSDK_SCREEN_MAX_ANCHOR 4
#define PSDK_SCREEN_BUCKETS 4096

/* The anchor of one or more rules. */
typedef struct psdk_screen_anchor {
  uint16_t sets[PSDK_SCREEN_MAX_ANCHOR]; /* byte set of each anchor byte (set table index) */
  uint8_t len;                           /* anchor bytes, 1 .. PSDK_SCREEN_MAX_ANCHOR */
  uint16_t prefix;                       /* prefix slot of the condition */
  int32_t dmin;                          /* bytes of a match before the anchor: at least */
  int32_t dmax;                          /* at most; -1: no bound */
} psdk_screen_anchor;

/* The screen of one automaton condition. An anchor is found through the
 * pair map (bit b1 & 7 of byte (b0 << 5) | (b1 >> 3) is set where an anchor
 * can begin with the bytes b0 b1; an anchor of one byte allows every b1)
 * and the bucket of the pair: bucket_anchors[bucket_start[h] ..
 * bucket_start[h + 1]) for h = psdk_screen_bucket(b0, b1). */
typedef struct psdk_screen_cond {
  int condition;                    /* enum psdk_condition */
  uint16_t anchor_count;
  uint16_t prefix_count;
  const psdk_screen_anchor *anchors;
  const uint16_t *prefix_sets;      /* prefix set of each slot (set table index) */
  const uint8_t *pairs;             /* 8,192 bytes */
  const uint32_t *bucket_start;     /* PSDK_SCREEN_BUCKETS + 1 */
  const uint16_t *bucket_anchors;
} psdk_screen_cond;

/* The screens of one automaton. sets[k] is a 256-bit byte set (bit b & 7 of
 * byte b >> 3). */
typedef struct psdk_screen_table {
  const uint8_t (*sets)[32];
  int cond_count;
  const psdk_screen_cond *conds;
} psdk_screen_table;

static inline unsigned psdk_screen_bucket(unsigned b0, unsigned b1) {
  return ((b0 << 4) ^ (b1 * 0x9Du)) & (PSDK_SCREEN_BUCKETS - 1u);
}

/* The screen of condition `condition` in `table`, or NULL. */
const psdk_screen_cond *psdk_screen_find(const psdk_screen_table *table, int condition);

/* 32-bit words of the mark map of a buffer of `len` bytes. */
static inline size_t psdk_screen_words(size_t len) { return len / 32 + 1; }

/* size_t cells of scratch space that psdk_screen_mark needs for `cond`. */
size_t psdk_screen_scratch(const psdk_screen_cond *cond);

/* Marks in `marks` (psdk_screen_words(len) words; bit i & 31 of word i / 32
 * for position i) every position of buf[0 .. len) from which a rule of
 * `cond` could begin a match. buf[len] must be readable. */
void psdk_screen_mark(const psdk_screen_table *table, const psdk_screen_cond *cond,
                      const unsigned char *buf, size_t len, uint32_t *marks, size_t *scratch);

/* The first marked position at or after `pos`, or `len` when there is none. */
static inline size_t psdk_screen_next(const uint32_t *marks, size_t pos, size_t len) {
  if (pos >= len) return len;
  size_t w = pos / 32;
  uint32_t m = marks[w] & (~(uint32_t)0 << (pos % 32));
  const size_t last = len / 32;
  while (m == 0) {
    if (++w > last) return len;
    m = marks[w];
  }
  const size_t q = w * 32 + (size_t)__builtin_ctz(m);
  return q < len ? q : len;
}

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PSDK_SCREEN_INTERNAL_H */
