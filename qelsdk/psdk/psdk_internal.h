/*
 * The pattern scanner's context and its pooled scanners: what the pool, the
 * message life cycle, the throttle and the message walk share.
 *
 * A pooled scanner (psdk_pooled) starts with the scanner record the
 * automaton and the decoders see (p_scanner); PSDK_SCANNER handles point at
 * that record, so psdk_pooled_of converts back.
 *
 * Locking: the ring of free scanners is guarded by scan_list_sem and
 * counted by scans_sem (lock order: scans_sem, then scan_list_sem). A taken
 * scanner is used by its holder alone. The totals are updated with atomic
 * operations; the alert settings and the target take no lock.
 */
#ifndef QELSDK_PSDK_INTERNAL_H
#define QELSDK_PSDK_INTERNAL_H

#include <stdint.h>
#include <sys/time.h>

#include "psdk.h"
#include "psdk_decode_internal.h"
#include "psdk_lexer_internal.h"
#include "psdk_scanner_internal.h"
#include "qelsdk_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest hit text kept, in characters. */
#define PSDK_MAX_HIT 1023
/* Bytes of the Subject and From decode buffers. */
#define PSDK_CONV_BYTES 8192
/* Decoded Subject and From values: at most this many bytes. */
#define PSDK_SUBJECT_DECODED_MAX 8190
#define PSDK_FROM_DECODED_MAX 1022
/* Nesting of attached messages (message/rfc822 inside a multipart) that
 * the walk enters; deeper ones are scanned as plain body text. */
#define PSDK_MAX_RFC822_DEPTH 64
/* Skip levels, in units of 2^-31. */
#define PSDK_SKIP_EVERY 2147483648LL
#define PSDK_SKIP_MESSAGES_MAX 2126008810LL

/* One open body part: its decoder (NULL = identity). */
typedef struct mp_stacks {
  struct mp_stacks *next;
  psdk_decoder decode;
} mp_stacks;

/* One enclosing message of an attached message. */
typedef struct mp_rfc822 {
  struct mp_rfc822 *next;
  char *buf;
  char *next_part;
  size_t buflen;
  mp_bound *bound_stack;
  mp_stacks *stacks;
} mp_rfc822;

typedef struct psdk_pooled {
  p_scanner rec; /* first member: PSDK_SCANNER points here */

  /* Ring of free scanners; GUARDED_BY(scan_list_sem of the context). */
  struct psdk_pooled *next;
  struct psdk_pooled *prev;

  STAT_HASHTABLE scan_hash; /* hit table; owner = this scanner */
  int has_table;

  /* Free lists, kept from message to message. */
  mp_stacks *stacks_free;
  mp_rfc822 *rfc822_free;

  /* Throttle state: kept for the scanner's life. */
  int64_t skip_bodies;   /* 0 .. PSDK_SKIP_EVERY */
  int64_t skip_messages; /* 0 .. PSDK_SKIP_MESSAGES_MAX */
  int64_t last_throughput;
  int64_t last_delta;
  int64_t static_sum, static_counter;   /* microseconds, messages */
  int64_t dynamic_sum, dynamic_counter; /* microseconds, messages */
  uint32_t msgs_chunk;
  uint64_t usecs_elapsed;
  struct timeval msg_start_time;
  uint64_t rng; /* the scanner's own draw generator */

  /* Per message. */
  int ignore_stats;
  int parts_processed;
  int parts_skipped;

  /* The walk (psdk_walk.cpp). */
  char *buf;          /* buffer of the current nesting level */
  size_t buflen;      /* buf[buflen] and buf[buflen + 1] are NUL */
  char *bufpos;       /* start of the automaton's current input */
  char *next_part;    /* next MIME part of the level, or NULL */
  psdk_decoder scanned_decode;
  int have_scanned_decode;
  mp_stacks *stacks;
  mp_rfc822 *rfc822_stack;
  int rfc822_depth;
  int pcre_scan_started;
  size_t reserve_scanlen;
  int reserve_sbody;
  char *reserve_bufpos;
  int body_prescan;
  int subj_prescan;
  unsigned char pref_bitmask[PSDK_PREFILTER_BYTES];
  char dummy[4];
  char conv_buf[PSDK_CONV_BYTES];
  char reserve_conv_buf[PSDK_CONV_BYTES];
} psdk_pooled;

struct p_sdk {
  QELSDK_SEM scans_sem;     /* one unit per free scanner */
  QELSDK_SEM scan_list_sem; /* binary: guards the ring */
  int sems_ready;
  psdk_pooled *scanners_head; /* GUARDED_BY(scan_list_sem) */
  psdk_pooled *scanners_tail; /* GUARDED_BY(scan_list_sem) */
  int scanners_count;
  psdk_pooled *scanners; /* all scanners, owned */
  int target_throughput; /* messages per second; 0 = off */
  psdk_sum_processed processed;
  char email_to[PSDK_ALERT_FIELD_MAX + 1];
  char sendmail[PSDK_ALERT_FIELD_MAX + 1];
};

static inline psdk_pooled *psdk_pooled_of(PSDK_SCANNER s) { return (psdk_pooled *)s; }

/* Builds the pool (psdk_init); 0, or -1 with nothing left allocated. */
int psdk_scanners_init(PSDK psdk, int max_scanners, int scan_tablesize);
/* Tears the pool down (psdk_close). */
void psdk_scanners_close(PSDK psdk);

/* Counts one hit in the table: 0, or 1 when it could not be stored. */
int psdk_msg_incr(STAT_HASHTABLE *table, const char *text, int len, PSDK_FEATURE_TYPE type);

/* A draw of the scanner's generator, 0 .. 2147483647. */
int64_t psdk_draw(psdk_pooled *s);

/* Resets the walk's per-message state (start of a message). */
void psdk_walk_reset(psdk_pooled *s);
/* Returns every node of the walk to the free lists (end of a message). */
void psdk_walk_release(psdk_pooled *s);
/* Frees the walk's free lists (pool tear-down). */
void psdk_walk_free_lists(psdk_pooled *s);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PSDK_INTERNAL_H */
