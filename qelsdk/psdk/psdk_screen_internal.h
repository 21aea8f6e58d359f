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
 * (scripts/gen_psdk_lexer.py). For each rule it holds one or more anchors,
 * one of which every match of the rule holds (one for each alternative
 * where the rarest anchor lies in alternatives): a run of up to eight byte
 * sets, at a distance of dmin to dmax bytes (dmax -1: no bound) from the
 * match start, every byte before the anchor lying in the rule's prefix
 * set. An occurrence of the anchor at position i marks the positions from
 * which such a match could begin: i - dmax .. i - dmin, not before the run
 * of prefix-set bytes that ends at i, and only those whose byte and the
 * byte after it lie in the sets a match of the rule can begin with.
 * Positions no anchor occurrence marks begin no match.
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

#define PSDK_SCREEN_MAX_ANCHOR 8
#define PSDK_SCREEN_BUCKET_BITS 13
#define PSDK_SCREEN_BUCKETS (1u << PSDK_SCREEN_BUCKET_BITS)
#define PSDK_SCREEN_TRIPLE_BITS 18

/* One place of an anchor: where a match of a rule holding it begins. */
typedef struct psdk_screen_place {
  uint16_t prefix;                       /* prefix set (set table index) */
  uint16_t slot;                         /* without a bound: run slot of the prefix set */
  uint16_t track;                        /* without a bound: the place's tracking cell */
  uint16_t start0;                       /* set of a match's first byte */
  uint16_t start1;                       /* set of its second byte (every byte where a
                                          * match can be one byte long) */
  uint8_t checked;                       /* 0: start0 and start1 hold every byte */
  int32_t dmin;                          /* bytes of a match before the anchor: at least */
  int32_t dmax;                          /* at most; -1: no bound */
} psdk_screen_place;

/* The anchor of one or more rules: its byte sets and its places. */
typedef struct psdk_screen_anchor {
  uint16_t sets[PSDK_SCREEN_MAX_ANCHOR]; /* byte set of each anchor byte (set table index) */
  uint8_t len;                           /* anchor bytes, 1 .. PSDK_SCREEN_MAX_ANCHOR */
  /* Bit t set: byte t (2 and later) has a set of more than one byte, which
   * the bucket entry's word does not check in full. */
  uint8_t tested;
  uint16_t first_place;                  /* places[first_place ..] */
  uint16_t place_count;
} psdk_screen_anchor;

/* A bucket entry: an anchor that can begin with the byte pair in the low
 * 16 bits of `value` (first byte in the low 8 bits), or the end of a bucket
 * (place_count 0, value and mask 0, so that every word matches it). value
 * and mask check the anchor's first eight bytes at once: the eight bytes at
 * a position, as a little-endian number, masked with `mask`, equal `value`
 * wherever the anchor begins there with this pair; the mask holds the
 * pair's bytes and, of each later byte of the anchor, the bits that every
 * byte of its set has alike (the whole byte where the set is one byte). */
typedef struct psdk_screen_entry {
  uint64_t value;
  uint64_t mask;
  /* The anchor's places, places[first_place .. first_place + place_count),
   * as byte offsets in places (multiples of sizeof(psdk_screen_place), so
   * that the first pass adds them without a scaling). */
  uint16_t place_from;
  uint16_t place_to;
  uint16_t anchor;
  /* The anchor's place_count and tested, copied here: where the word
   * matches, most anchors need nothing else of their own. */
  uint8_t place_count;
  uint8_t tested;
} psdk_screen_entry;

/* An entry of a bucket group: what a bucket entry holds besides its
 * compare (psdk_screen_entry). */
typedef struct psdk_screen_group_entry {
  uint16_t place_from;
  uint16_t place_to;
  uint16_t anchor;
  uint8_t tested;
  uint8_t unused;
} psdk_screen_group_entry;

#define PSDK_SCREEN_GROUP_WIDTH 4
/* The mask of a group's last compare where the bucket's next group follows
 * (with value 2, so that it matches no word). No entry has it: the mask of
 * an entry holds its pair's 16 bits. */
#define PSDK_SCREEN_GROUP_MORE 1u

/* A group of a bucket's entries, whose compares the 32-byte first pass
 * makes at once: the same entries in the same order as the bucket's
 * psdk_screen_entry run, the masks and the values each taken by one vector
 * load from the group's first cache line, the rest of the entries in its
 * second, which only a match reads. A bucket's groups follow each other; all
 * but the last hold PSDK_SCREEN_GROUP_WIDTH - 1 entries and end in a compare
 * of mask PSDK_SCREEN_GROUP_MORE, the last is filled up with compares of
 * mask 0 and value 1. */
typedef struct psdk_screen_group {
  uint64_t mask[PSDK_SCREEN_GROUP_WIDTH];
  uint64_t value[PSDK_SCREEN_GROUP_WIDTH];
  psdk_screen_group_entry entry[PSDK_SCREEN_GROUP_WIDTH];
  uint8_t unused[32];  /* to the end of the second cache line */
} psdk_screen_group;

/* The screen of one automaton condition. An anchor is found through the
 * pair map (bit k & 7 of byte k >> 3, for k = b0 | b1 << 8, is set where an
 * anchor can begin with the bytes b0 b1; an anchor of one byte allows every
 * b1)
 * and the bucket of the pair: the entries from the one at byte offset
 * bucket_start[h] of entries (a multiple of sizeof(psdk_screen_entry), so
 * that the first pass adds it without a scaling), for h =
 * psdk_screen_bucket(k), up to the first end entry (every anchor has a
 * place; an empty bucket starts at entry 0, an end entry), so a bucket's
 * compare loop stops at the end entry's match with no bound of its own.
 * Places without a bound share a run slot per prefix set and have a
 * tracking cell each.
 *
 * The vector first pass finds the positions worth that look-up with nibble
 * tables: the anchors fall into 16 buckets, two groups of 8 (one bit each).
 * nibbles[((g * 3 + t) * 2 + h) * 16 + v], for group g, anchor byte t
 * (0 .. 2) and h 0 (low nibble) or 1 (high nibble), holds the bits of the
 * buckets of group g with an anchor whose byte t can have the nibble v. Where
 * an anchor occurs at position i, its bucket's bit is set for each of the
 * bytes i, i + 1 and i + 2 in both tables, so a position where no bucket's
 * bit survives all six tables of either group begins no anchor.
 *
 * The scalar and 32-byte first passes look up each position's first three
 * bytes in the triple map: bit h & 31 of word h >> 5, for h =
 * psdk_screen_triple(b0 | b1 << 8 | b2 << 16), is set where an anchor can
 * begin with the bytes b0 b1 b2 (every b2 for an anchor of two bytes, every
 * b1 and b2 for one of one byte). The map is large enough (a few per cent of
 * its bits set) that the positions it lets through are mostly anchor
 * beginnings, so those passes go from it to the pair's bucket without the
 * pair map; a bucket entry's compare checks the pair itself. */
typedef struct psdk_screen_cond {
  int condition;                    /* enum psdk_condition */
  uint16_t anchor_count;
  uint16_t place_count;
  uint16_t track_count;             /* places without a bound */
  uint16_t slot_count;              /* run slots */
  const psdk_screen_anchor *anchors;
  const psdk_screen_place *places;
  const uint8_t *pairs;             /* 8,192 bytes */
  const uint32_t *bucket_start;     /* PSDK_SCREEN_BUCKETS */
  const psdk_screen_entry *entries;
  const uint8_t *nibbles;           /* 192 bytes, 16-byte aligned */
  const uint32_t *triples;          /* 1 << (PSDK_SCREEN_TRIPLE_BITS - 5) words */
  /* Per bucket: the byte offset in groups of its first group (a multiple
   * of sizeof(psdk_screen_group)); an empty bucket has group 0, which
   * matches nothing and has no group after it. */
  const uint32_t *group_start;      /* PSDK_SCREEN_BUCKETS */
  const psdk_screen_group *groups;  /* 64-byte aligned */
} psdk_screen_cond;

/* The screens of one automaton. sets[k] is a 256-bit byte set (bit b & 7 of
 * byte b >> 3); members[k][b] is 1 where b lies in set k, else 0 (the same
 * sets, one byte a member, for the first pass's byte tests). */
typedef struct psdk_screen_table {
  const uint8_t (*sets)[32];
  const uint8_t (*members)[256];
  int cond_count;
  const psdk_screen_cond *conds;
} psdk_screen_table;

/* Bucket of the byte pair key b0 | b1 << 8 (a multiplicative hash). */
static inline unsigned psdk_screen_bucket(unsigned key) {
  return (unsigned)(((uint32_t)key * 0x9E3779B1u) >> (32 - PSDK_SCREEN_BUCKET_BITS));
}

/* Bit of the byte triple key b0 | b1 << 8 | b2 << 16 in the triple map (a
 * multiplicative hash). */
static inline unsigned psdk_screen_triple(uint32_t key) {
  return (unsigned)((key * 0x9E3779B1u) >> (32 - PSDK_SCREEN_TRIPLE_BITS));
}

/* The screen of condition `condition` in `table`, or NULL. */
const psdk_screen_cond *psdk_screen_find(const psdk_screen_table *table, int condition);

/* 32-bit words of the mark map of a buffer of `len` bytes. */
static inline size_t psdk_screen_words(size_t len) { return len / 32 + 1; }

/* size_t cells of scratch space that psdk_screen_mark needs for `cond`
 * (at least one). */
size_t psdk_screen_scratch(const psdk_screen_cond *cond);

/* Marks in `marks` (psdk_screen_words(len) words; bit i & 31 of word i / 32
 * for position i) every position of buf[0 .. len) from which a rule of
 * `cond` could begin a match. buf[len] must be readable. */
void psdk_screen_mark(const psdk_screen_table *table, const psdk_screen_cond *cond,
                      const unsigned char *buf, size_t len, uint32_t *marks, size_t *scratch);

/* As psdk_screen_mark, with scratch cells that are not cleared from sweep
 * to sweep: the cells hold positions offset by *epoch, which the call moves
 * past every value it writes, so the cells of earlier sweeps read as none.
 * `scratch` holds `cells` cells (at least psdk_screen_scratch(cond)), all
 * zero with *epoch 0 before the first sweep; every sweep over them goes
 * through this function with the same epoch variable (the cells and the
 * epoch may serve several conditions in turn). Where the offsets would wrap
 * around, all `cells` cells are cleared and the offsets start again from 0.
 * Saves the clearing of the cells per buffer, which for a short buffer cost
 * as much as a good part of its first pass. */
void psdk_screen_mark_reusing(const psdk_screen_table *table, const psdk_screen_cond *cond,
                              const unsigned char *buf, size_t len, uint32_t *marks,
                              size_t *scratch, size_t cells, size_t *epoch);

/* Code paths of the first pass: the same marks from each. */
#define PSDK_SCREEN_SCALAR 0 /* a pair look-up at every position */
#define PSDK_SCREEN_SSSE3 1  /* nibble tables over 16 bytes at a time */
#define PSDK_SCREEN_AVX2 2   /* nibble tables over 32 bytes at a time */

/* The path psdk_screen_mark takes: AVX2 where the processor runs it (and
 * BMI1, which the 32-byte pass is built for as well), else
 * scalar, unless psdk_screen_use_path chose another. */
int psdk_screen_path(void);

/* Makes psdk_screen_mark take `path`, or the widest the processor runs
 * below it; a negative path restores the default. Returns the path taken.
 * For tests and measurements: it affects every thread. */
int psdk_screen_use_path(int path);

/* The first marked position at or after `pos`, or `len` when there is none,
 * in marks that psdk_screen_mark (or psdk_screen_mark_reusing) made for a
 * buffer of `len` bytes: they hold no bit at or after len, so a bit found is
 * a position of the buffer without a test of its own. */
static inline size_t psdk_screen_next(const uint32_t *marks, size_t pos, size_t len) {
  if (pos >= len) return len;
  size_t w = pos / 32;
  uint32_t m = marks[w] & (~(uint32_t)0 << (pos % 32));
  const size_t last = len / 32;
  while (m == 0) {
    if (++w > last) return len;
    m = marks[w];
  }
  return w * 32 + (size_t)__builtin_ctz(m);
}

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PSDK_SCREEN_INTERNAL_H */
