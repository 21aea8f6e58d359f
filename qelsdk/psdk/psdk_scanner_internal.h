/*
 * The pattern scanner's per-message scanner record, as far as the pattern
 * automaton and the part decoders use it. One record belongs to one caller
 * at a time (one thread); nothing in it is shared.
 */
#ifndef QELSDK_PSDK_SCANNER_INTERNAL_H
#define QELSDK_PSDK_SCANNER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct p_sdk *PSDK;
typedef struct p_scanner p_scanner;
typedef struct p_scanner *PSDK_SCANNER;

/* Longest MIME boundary kept, in characters. */
#define PSDK_MAX_BOUNDARY 1001

/* One open MIME boundary. */
typedef struct mp_bound {
  struct mp_bound *next;
  uint16_t bound_len;
  char bound[PSDK_MAX_BOUNDARY + 1];
} mp_bound;

/* Which text the automaton's current buffer holds (act_msg_part). */
enum psdk_part_kind {
  PSDK_PART_HEADERS = 0,
  PSDK_PART_BODY = 1,
  PSDK_PART_SUBJECT = 3,
  PSDK_PART_FROM = 4,
  PSDK_PART_BODY_PREFILTER = 5,
  PSDK_PART_SUBJECT_PREFILTER = 6
};

struct psdk_automaton;

struct p_scanner {
  PSDK psdk;                 /* owning context */
  int act_msg_part;          /* enum psdk_part_kind; read at the end of a buffer */
  int skip_part;             /* written by the automaton: 1 skips the part's body */
  int attach_type;           /* written by the automaton: 5 = attached message */
  mp_bound *bound_stack;     /* open boundaries, innermost first; NULL outside a multipart */
  mp_bound *bound_free;      /* released boundary nodes for reuse */
  /* The pattern automaton instance (psdk_lexer_internal.h). */
  const struct psdk_automaton *automaton;
  void *lexer;
};

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PSDK_SCANNER_INTERNAL_H */
