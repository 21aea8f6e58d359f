/*
 * Inside of the DNS lookup service: the context, the query nodes with their
 * answer slots, the zones map, and the calls its parts make of each other.
 *
 * Locks: the table lock (mx_table) guards the query table, every node, the
 * answer slots, the argument pool, table_nfree and the statistics; event is
 * written under it and read without it (atomic access).
 * The server-state lock (mx_srvstate) guards srvstate and the state
 * callback. No code holds both; the state lock is never taken while the
 * table lock is held.
 * The resolver lock (mx_resolver) guards the resolver's per-server
 * statistics against the readers of other threads: the thread that runs
 * the resolver (submission, time-outs, socket events) holds it while it
 * works and drops it while it polls. Order: mx_resolver before mx_table.
 */
#ifndef QELSDK_NEWERBL_SRC_DUDI_INTERNAL_H
#define QELSDK_NEWERBL_SRC_DUDI_INTERNAL_H

#include <errno.h>
#include <stdint.h>
#include <sys/time.h>

#include "dns.h"
#include "dns_cache.h"
#include "dns_resolv.h"
#include "dns_rr.h"
#include "dudi.h"
#include "qelsdk_base.h"
#include "stat_hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DUDI_MAX_SERV 16        /* servers of one key */
#define DUDI_ZONE_LISTS 10      /* list 0 plain lookups, 1..9 block-list types */
#define DUDI_GLOBAL_ZONE "GLOBAL LOOKUP"
#define DUDI_MAX_ZONE_LEN 254   /* characters of a zone name */
#define DUDI_TABLE_RANGES 7     /* ranges 0..6 of the query table */
#define DUDI_KEY_HEAD 4         /* the type in front of the name */
#define DUDI_KEY_MAX (DUDI_KEY_HEAD + DNS_MAXDN + 8 * DUDI_MAX_SERV)

/* One server of a key: IPv4 address and port in network order, 2 zero
 * bytes. Exactly 8 bytes. */
typedef struct dudi_sa {
  unsigned char addr[4];
  unsigned char port[2];
  unsigned char pad[2];
} dudi_sa;

/* Node states; a state is reached when the node's number is at least it. */
typedef enum dudi_query_state {
  ERBLQS_READY = 1,
  ERBLQS_SYNCWAIT = 2,
  ERBLQS_NEW = 3,
  ERBLQS_SUBMITTED = 4,
  ERBLQS_WAIT = 5,
  ERBLQS_DCFAIL = 6,
  ERBLQS_PRESOLVED = 7,
  ERBLQS_RESOLVED = 8,
  ERBLQS_SYNCSIG = 9,
  ERBLQS_ERROR = 10
} dudi_query_state;


/* One answer slot of a node (or of the pool when node is null). */
typedef struct dudi_cb_arg {
  struct dudi_cb_arg *next;
  dudi_query_node_t *node;
  dns_qhdl *qh;            /* question in progress for this slot, or null */
  struct timeval start_time;
  DUDI_ANSWER answer;
  int32_t n_zone;          /* zone index, or that plus max_zones for an expired answer */
} dudi_cb_arg;

/* A chunk of the argument pool: this header, then its slots. */
typedef struct dudi_arg_chunk {
  struct dudi_arg_chunk *next;
} dudi_arg_chunk;

/* A query node: these fields, the answer bitmap, and at the context's
 * fixed key offset the key (type, wire name, servers). One allocation. */
struct dudi_query_node_t {
  DUDI ctx;
  PSTAT_HASHITEM hashitem;
  dudi_query_state state;
  uint32_t flags;
  dudi_cb_arg *cb_args;
  uint16_t args_count;
  uint16_t client_count;
  uint16_t qh_count;
  uint16_t first_count;
  unsigned char first_answers[1]; /* 2 * max_zones bits, rounded up to bytes */
};

/* One zone list: count entries of zone_numbs in use. */
typedef struct dudi_zones {
  int32_t count;
  int32_t zone_numbs[1]; /* max_zones entries */
} dudi_zones;

typedef struct dudi_zonesmap {
  char **prefixes;                      /* zone names by number; 0 is the pseudo-zone */
  dudi_zones *zones[DUDI_ZONE_LISTS];   /* into one block of 10 * (max_zones + 1) ints */
  int32_t zones_count;
  int32_t initialized;
} dudi_zonesmap;

/* A client waiting for nodes: woken when one of them reaches the state the
 * wait needs, or is released (a wait on it then fails). Lives
 * on the waiting thread's stack, listed in the context while it waits
 * (table lock). */
typedef struct dudi_waiter {
  struct dudi_waiter *next, *prev;
  QELSDK_COND cond;
  DUDI_QUERY_NODE node;           /* one node, or null */
  DUDI_QUERY_NODE *nodes;         /* or an array of len nodes */
  int32_t len;
  int32_t any;                    /* a caller's list: woken by any node's change */
  int32_t target;                 /* the state the wait needs: earlier changes wake nobody */
} dudi_waiter;

/* A resolver context in which a client thread answers a question from the
 * final-answer cache itself (dudi_query): a copy of the context's resolver
 * settings with the same caches, never opened, lent to one thread at a
 * time, with one answer per zone whose records are reused. */
typedef struct dudi_probe {
  dns_ctx *dns;
  DUDI_ANSWER *answers;    /* max_zones entries */
} dudi_probe;

/* Idle probes kept for the next look-ups; more lent at once are made and
 * freed as needed. */
#define DUDI_PROBE_SLOTS 64

struct dudi_t {
  dns_ctx *udns_ctx;
  int qa_pipe[2];          /* event pipe: [0] read end (non-blocking), [1] write end */
  dns_ios *ios;            /* sockets of the resolver, grown by the server thread */
  uint32_t nios;
  dudi_zonesmap zonesmap;
  STAT_HASHTABLE query_table;
  uint64_t table_pmotion, table_motion, table_overflow, table_reused, table_dropped;
  uint32_t table_size, table_nfree;
  uint32_t event;
  QELSDK_SEM sem_free_node;
  QELSDK_MUTEX mx_table;
  QELSDK_COND cond_table;
  dudi_waiter *waiters;    /* clients waiting for their nodes (table lock) */
  dudi_arg_chunk *arg_chunks;
  dudi_cb_arg *free_arg;
  int32_t free_arg_count;
  QELSDK_MUTEX mx_srvstate;
  QELSDK_COND cond_srvstate;
  QELSDK_MUTEX mx_resolver; /* see the lock notes at the top */
  DUDI_SRV_STATE srvstate;
  /* 1 while srvstate is ERBLSS_RUNNING: written with the state under the
   * state lock, read without it (atomic access) by the checks that every
   * subscription and wait make. */
  int32_t srv_running;
  /* Set by the subscription that writes the wake-up byte, cleared by the
   * server thread after it drained the pipe and before it looks for new
   * nodes: the subscriptions in between find it set and write nothing
   * (atomic access). */
  int32_t wake_pending;
  QELSDK_THREAD srv_tid;
  /* Set while srv_tid names a thread that has not been joined; written by
   * the owner only, kept out of the bit-fields that other threads read. */
  int32_t srv_started;
  uint32_t syncid;
  uint32_t probe_flags;    /* flags of the subscription searching the table (table lock) */
  uint32_t min_cache_delay;
  int32_t close_fast;
  uint32_t dns_port;
  int32_t max_zones;
  uint32_t scratch;
  dns_cache *cache, *rcache;
  /* Caller-thread cache answers (dudi_cached.cpp). Lending and returning
   * take no lock: probes_open (1 while the settings copy may be lent from)
   * and probes_lent are read and written atomically, the idle probes sit
   * in probe_slots, each taken and put back by an atomic exchange. mx_probe
   * guards the settings copy probe_tmpl, the making of a new probe from it
   * and closing: close clears probes_open, then waits on cond_probe until
   * none is lent. dudi_open takes mx_probe inside the server-state lock;
   * nothing takes another lock while holding it. */
  QELSDK_MUTEX mx_probe;
  QELSDK_COND cond_probe;
  dns_ctx *probe_tmpl;
  dudi_probe *probe_slots[DUDI_PROBE_SLOTS];
  int32_t probes_lent;
  int32_t probes_open;
  dudi_srvstate_chg_fn srvstate_chg_cb;
  void *srvstate_chg_cb_uctx;
  unsigned char pbuf[4096];
  unsigned char rrbuf[1024];
  /* Which parts were created, so that release undoes exactly those. */
  unsigned table_ready : 1;
  unsigned srvstate_ready : 1;
  unsigned probe_ready : 1;
  /* Set while the table is destroyed: nodes still held go with it. */
  unsigned table_destroying : 1;
};

/* Logs a failed internal consistency check at the critical level and goes
 * on. */
void dudi_check_failed(const char *file, const char *func, int line, const char *expr);
#define DUDI_CHECK(expr) \
  ((expr) ? (void)0 : dudi_check_failed(__FILE__, __func__, __LINE__, #expr))

/* Log lines of the service: errors with the system error number and the
 * result code, warnings and information with the source and function. */
#define DUDI_ERROR(code, ...) QELSDK_ERROR(__FILE__, __func__, __LINE__, errno, (code), __VA_ARGS__)
#define DUDI_WARN(...) QELSDK_WARN(__FILE__, __func__, __LINE__, __VA_ARGS__)
#define DUDI_INFO(...) QELSDK_INFO(__FILE__, __func__, __LINE__, __VA_ARGS__)

/* Context (dudi_ctx.cpp). */
int dudi_srv_is_running(DUDI dudi);
/* Opens the resolver transport of the context (the socket array, the
 * resolver's sockets); the server thread's start builds on it. */
DUDI_ERR dudi_open_transport(DUDI dudi);
/* Closes the resolver transport and frees the socket array. */
void dudi_close_transport(DUDI dudi);

/* Server thread (dudi_srv.cpp). The thread routine; one wait-and-process
 * phase (close non-zero: until nothing is pending); and the resolver's
 * completion, distributed-cache and debug callbacks. */
void *dudi_srv(DUDI ctx);
DUDI_ERR dudi_ioprocess(DUDI ctx, int close);
void dudi_srv_cb(dns_ctx *dnsctx, dns_qhdl *qh, void *r, unsigned size, void *data);
void dudi_srv_dccb(dns_ctx *dnsctx, dns_qhdl *qh, int code, void *dcdata, void *udata);
void dudi_srv_dbgcb(dns_ctx *dnsctx, dns_qhdl *qh, int code, void *ddata, void *udata);
/* Fills an answer from one completion of a zone question (`status`, the
 * parsed result r or null), as the completion callback does for a slot:
 * type, zone, err_code, actual_size, query_time and the records; the
 * cache code is left as it is. */
void dudi_fill_answer(DUDI ctx, DUDI_TYPE type, uint32_t flags, int32_t n_zone, int status, void *r,
                      const struct timeval *start, DUDI_ANSWER *a);
/* Whether a cache-use event of a question reports a live entry for the
 * question's own name (its answer then comes from the cache). */
int dudi_live_cache_event(dns_qhdl *qh, int code, void *ddata);

/* Caller-thread cache answers (dudi_cached.cpp). dudi_probes_open takes
 * the settings copy (the server thread not started yet); dudi_probes_close
 * waits until no probe is lent and releases them (srv_running already 0).
 * dudi_query_cached answers dudi_query from the final-answer cache when
 * every zone's answer is live there: true with the call's result in *rc,
 * false when the question has to go through the server thread. */
DUDI_ERR dudi_probes_init(DUDI ctx);
void dudi_probes_destroy(DUDI ctx);
void dudi_probes_open(DUDI ctx);
void dudi_probes_close(DUDI ctx);
int dudi_query_cached(DUDI dudi, DUDI_TYPE type, const unsigned char *dn, DUDI_ANSWER **answer,
                      uint32_t answer_len, uint32_t *answer_written, DUDI_WAIT_LEVEL wait_level, uint32_t flags,
                      DUDI_ERR *rc);

/* Client side (dudi_wait.cpp): the common subscription step, and now +
 * timeout with saturation (the clock passed in). dudi_query_dn turns the
 * query of dudi_subscribe_node into its wire name (ERBLE_BADPAR when it
 * does not make one). */
DUDI_ERR dudi_query_dn(DUDI_TYPE query_type, const void *query, uint32_t query_len, unsigned char *dn);
DUDI_ERR dudi_subscribe_node_(DUDI dudi, DUDI_TYPE query_type, const unsigned char *dn,
                              const struct sockaddr *serv, uint32_t nserv, uint32_t flags,
                              const struct timeval *deadline, DUDI_QUERY_NODE *node);
void dudi_time_add(const struct timeval *now, const struct timeval *timeout, struct timeval *out);
/* Wakes the waiters of `node` after its state changed. REQUIRES: the table
 * lock is held. */
void dudi_wake_node(DUDI ctx, DUDI_QUERY_NODE node);
/* dudi_wait_node after its argument and server checks, with the table lock
 * held by the caller (released while sleeping). */
DUDI_ERR dudi_wait_node_locked(DUDI dudi, DUDI_QUERY_NODE node, DUDI_WAIT_LEVEL wait_level,
                               const struct timeval *deadline);

/* Answers (dudi_answer.cpp): dudi_copy_answer with the table lock held by
 * the caller and the arguments checked; *answer_written is set only once
 * the node's state allows a copy. */
/* Grows *answer from answer_len to count zeroed elements (error logged);
 * and copies one answer into a caller's element as dudi_copy_answer does. */
DUDI_ERR dudi_answers_grow(DUDI_ANSWER **answer, uint32_t answer_len, uint32_t count);
void dudi_answer_copy_one(const DUDI_ANSWER *src, DUDI_ANSWER *dst, int alloc);
DUDI_ERR dudi_copy_answer_locked(DUDI dudi, DUDI_QUERY_NODE node, DUDI_ANSWER **answer, uint32_t answer_len,
                                 uint32_t *answer_written, int alloc);

/* Query table (dudi_table.cpp); see the lock rules above. */
DUDI_ERR dudi_table_init(DUDI ctx, uint32_t table_size);
DUDI_ERR dudi_table_destroy(DUDI ctx);
DUDI_ERR dudi_table_lock(DUDI ctx);
DUDI_ERR dudi_table_unlock(DUDI ctx);
DUDI_ERR dudi_table_wait(DUDI ctx, const struct timeval *deadline);
/* Clears the change mark and, when it was set, wakes the table condition.
 * The table lock may be held or not: a mark is set under the lock, so a
 * waiter that checked before the change already sleeps when this runs. */
void dudi_table_broadcast(DUDI ctx);
/* Finds or creates the node of (type, dn, servers) with one more client
 * reference. REQUIRES: the table lock is not held. */
DUDI_ERR dudi_table_add(DUDI ctx, DUDI_TYPE type, const unsigned char *dn, const dudi_sa *serv,
                        uint32_t nserv, const struct timeval *deadline, uint32_t flags,
                        DUDI_QUERY_NODE *query_node);
DUDI_ERR dudi_table_subscribe_node(DUDI_QUERY_NODE node);
DUDI_ERR dudi_table_unsubscribe_node(DUDI ctx, DUDI_QUERY_NODE node);
DUDI_ERR dudi_table_change_state(DUDI ctx, DUDI_QUERY_NODE node, int state);
dudi_cb_arg *dudi_table_get_args(DUDI ctx, DUDI_QUERY_NODE node, uint32_t count);
void dudi_table_free_args(DUDI ctx, DUDI_QUERY_NODE node);
STAT_RANGEITEM *dudi_table_state_list(DUDI ctx, int state, STAT_RANGEITEM *cursor);
DUDI_QUERY_NODE dudi_table_list_item(DUDI ctx, STAT_RANGEITEM *cursor);
int dudi_state2range(int state);
void dudi_add_args(DUDI ctx, uint32_t count);
void dudi_free_args(DUDI ctx);
int dudi_table_keycmp(void *owner, const void *key1, uint16_t len1, const void *key2, uint16_t len2);
void dudi_table_keyfree(void *owner, void *key, PSTAT_HASHITEM item);
/* The key stored in a node, and the node of a stored key. */
unsigned char *dudi_node_key(DUDI ctx, DUDI_QUERY_NODE node);
DUDI_QUERY_NODE dudi_key_node(DUDI ctx, const void *key);
/* Builds a key into key (DUDI_KEY_MAX bytes): its length, 0 for a name
 * that is not a wire name of 1..255 bytes or too many servers. */
uint16_t dudi_make_key(unsigned char *key, DUDI_TYPE type, const unsigned char *dn,
                       const dudi_sa *serv, uint32_t nserv);

/* Resolver glue (dudi_glue.cpp). REQUIRES for submission and cancellation:
 * the table lock is held, and the caller is the only user of the resolver
 * context. */
DUDI_ERR dudi_submit_query(DUDI ctx, DUDI_QUERY_NODE node, dns_query_fn *cbck);
dns_qhdl *dudi_submit_key(DUDI ctx, const unsigned char *key, uint16_t keylen, const char *zone,
                          uint32_t flags, dns_query_fn *cbck, void *data, DUDI_ERR *err);
/* The question of one zone of a key answered from the cache in the
 * workspace `probe` (dns_answer_cached): 1 when cbck ran, 0 when the
 * question has to be submitted (also for a key that does not make a
 * question: submission reports it), negative for no memory. */
int dudi_answer_cached_key(dns_ctx *probe, const unsigned char *key, uint16_t keylen, const char *zone,
                           uint32_t flags, dns_query_fn *cbck, void *data);
DUDI_ERR dudi_cancel_query(DUDI ctx, DUDI_QUERY_NODE node);
dns_parse_fn *dudi_get_parser(DUDI_TYPE type, uint32_t flags);
int dudi_convert_type(DUDI_TYPE type);
DUDI_TYPE dudi_convert_type_r(int type);
DUDI_ERR dudi_convert_status(int status);
DUDI_ERR dudi_dns_status(DUDI ctx);
int dudi_dns_ptoa4(const char *p, void *addr);
/* Validates a query name: its wire length (1..255) or 0 when the bytes are
 * not a wire name within `max` bytes (empty label inside, label over 63). */
unsigned dudi_check_dn(const unsigned char *dn, unsigned max);

/* Zones map (dudi_zones.cpp). */
DUDI_ERR dudi_zonesmap_init_ordinary(dudi_zonesmap *zonesmap, int32_t max_zones);
void dudi_zonesmap_free(dudi_zonesmap *zonesmap);
/* The list of a query type: list 0 for every type that is not block-list. */
dudi_zones *dudi_zonesmap_list(dudi_zonesmap *zonesmap, DUDI_TYPE type);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_NEWERBL_SRC_DUDI_INTERNAL_H */
