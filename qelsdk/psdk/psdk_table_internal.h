/*
 * The pattern scanner's pattern table: its fixed layout (part kinds, row
 * ranges, hit-type numbering, keyword numbering) and the compiled-in data.
 *
 * The table data (row texts, the two keyword lists and the keyword-to-bit
 * table of the pre-filter bit mask) is generated at build time from a table
 * file by scripts/gen_psdk_lexer.py; the same file is compiled into the
 * pattern automaton. Everything here is constant and safe to read from any
 * thread.
 */
#ifndef QELSDK_PSDK_TABLE_INTERNAL_H
#define QELSDK_PSDK_TABLE_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rows of the table (row numbers 1 to 1721). Row 1721 lies outside the
 * hit-type space and is never compiled. */
#define PSDK_REGEX_COUNT 1721
/* Rows 1 to 1720 have a hit type. */
#define PSDK_TYPED_ROW_COUNT 1720
/* Keywords of the two pre-filter lists, body list first. */
#define PSDK_BODY_KEYWORD_COUNT 476
#define PSDK_SUBJECT_KEYWORD_COUNT 240
#define PSDK_KEYWORD_COUNT (PSDK_BODY_KEYWORD_COUNT + PSDK_SUBJECT_KEYWORD_COUNT)
/* The automaton returns keyword number n as PSDK_KEYWORD_TOKEN_BASE + n. */
#define PSDK_KEYWORD_TOKEN_BASE 84059
/* The automaton returns a row's hit as its hit type + PSDK_HIT_TOKEN_OFFSET. */
#define PSDK_HIT_TOKEN_OFFSET 0x1000
/* Bytes of the pre-filter bit mask. */
#define PSDK_BITMASK_BYTES 73
/* Number of part kinds. */
#define PSDK_KIND_COUNT 29

/* One part kind: its name in the rows, its rows and the hit type of its
 * first row. Hit types of a kind's rows are consecutive. */
typedef struct psdk_kind {
  const char *name;
  int first_row;          /* 1-based */
  int row_count;
  uint16_t first_type;    /* hit type of first_row (0 for a kind without types) */
  int typed_rows;         /* rows of the kind inside the hit-type space */
} psdk_kind;

/* The part kinds in table order. */
extern const psdk_kind psdk_kinds[PSDK_KIND_COUNT];

/* One (byte index, mask) pair that a keyword ORs into the bit mask. */
typedef struct psdk_bit_pair {
  uint8_t byte;
  uint8_t mask;
} psdk_bit_pair;

/* A keyword's pairs: pairs[first] .. pairs[first + count - 1]. */
typedef struct psdk_keyword_bits {
  uint16_t first;
  uint8_t count;
} psdk_keyword_bits;

/* A compiled table. rows[i] is row i + 1 ("KIND:pattern"); keywords[n] is
 * keyword number n. */
typedef struct psdk_table {
  const char *const *rows;
  const char *const *keywords;
  const psdk_keyword_bits *bits;
  const psdk_bit_pair *pairs;
} psdk_table;

/* The library's table; SUPPORTED_REGEXES is its row array. */
extern const char *const SUPPORTED_REGEXES[PSDK_REGEX_COUNT];
extern const psdk_table psdk_table_main;

/* Hit type of row `row` (1-based), or -1 for a row outside 1..1720. */
int psdk_row_hit_type(int row);

/* Row (1-based) of hit type `type`: the type must lie within the rows of
 * the kind whose block it falls in. Returns -1 for any other type. */
int psdk_hit_type_row(int type);

/* Index into psdk_kinds of the kind of row `row`, or -1. */
int psdk_row_kind(int row);

/* Pairs of keyword token `token` (PSDK_KEYWORD_TOKEN_BASE + n): stores the
 * first pair in *pairs and returns their number; 0 for any other token. */
int psdk_keyword_bits_of(const psdk_table *table, int token, const psdk_bit_pair **pairs);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PSDK_TABLE_INTERNAL_H */
