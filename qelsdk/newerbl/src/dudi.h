/*
 * The DNS lookup service: one lookup context (DUDI) answers DNS questions
 * and block-list questions of many threads through one resolver context,
 * a query table of shared question nodes and a zones map that says in
 * which zones block-list questions are asked.
 *
 * Results are DUDI_ERR codes (ERBLE_OK 0 on success) unless a function says
 * otherwise. Nothing here throws or aborts on bad input.
 *
 * Thread safety: creation, release, options and the zones map belong to the
 * owner of a context and are made for one thread at a time, while the
 * context is stopped. dudi_nactive may be called from any thread. The
 * record functions (dudi_rr_*) work on caller-owned records and keep no
 * state; the type and error tables are constant.
 *
 * The numbers of every enumeration below are part of the interface (hosts,
 * rule scripts and files use them): never renumber them.
 */
#ifndef QELSDK_NEWERBL_SRC_DUDI_H
#define QELSDK_NEWERBL_SRC_DUDI_H

#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Types and codes                                                           */
/* ------------------------------------------------------------------------ */

/* Query type: a plain DNS question of RR type 1..65536 (the registry
 * number), a block-list question (65537..65545), or a special kind. */
typedef uint32_t DUDI_TYPE;
enum {
  ERBLT_INVALID = 0,
  ERBLT_DNS_MIN = 1,
  ERBLT_DNS_A = 1, ERBLT_DNS_NS = 2, ERBLT_DNS_MD = 3, ERBLT_DNS_MF = 4, ERBLT_DNS_CNAME = 5,
  ERBLT_DNS_SOA = 6, ERBLT_DNS_MB = 7, ERBLT_DNS_MG = 8, ERBLT_DNS_MR = 9, ERBLT_DNS_NULL = 10,
  ERBLT_DNS_WKS = 11, ERBLT_DNS_PTR = 12, ERBLT_DNS_HINFO = 13, ERBLT_DNS_MINFO = 14,
  ERBLT_DNS_MX = 15, ERBLT_DNS_TXT = 16, ERBLT_DNS_RP = 17, ERBLT_DNS_AFSDB = 18,
  ERBLT_DNS_X25 = 19, ERBLT_DNS_ISDN = 20, ERBLT_DNS_RT = 21, ERBLT_DNS_NSAP = 22,
  ERBLT_DNS_NSAP_PTR = 23, ERBLT_DNS_SIG = 24, ERBLT_DNS_KEY = 25, ERBLT_DNS_PX = 26,
  ERBLT_DNS_GPOS = 27, ERBLT_DNS_AAAA = 28, ERBLT_DNS_LOC = 29, ERBLT_DNS_NXT = 30,
  ERBLT_DNS_EID = 31, ERBLT_DNS_NIMLOC = 32, ERBLT_DNS_SRV = 33, ERBLT_DNS_ATMA = 34,
  ERBLT_DNS_NAPTR = 35, ERBLT_DNS_KX = 36, ERBLT_DNS_CERT = 37, ERBLT_DNS_A6 = 38,
  ERBLT_DNS_DNAME = 39, ERBLT_DNS_SINK = 40, ERBLT_DNS_OPT = 41, ERBLT_DNS_APL = 42,
  ERBLT_DNS_DS = 43, ERBLT_DNS_SSHFP = 44, ERBLT_DNS_IPSECKEY = 45, ERBLT_DNS_RRSIG = 46,
  ERBLT_DNS_NSEC = 47, ERBLT_DNS_DNSKEY = 48, ERBLT_DNS_DHCID = 49, ERBLT_DNS_NSEC3 = 50,
  ERBLT_DNS_NSEC3PARAM = 51, ERBLT_DNS_HIP = 55, ERBLT_DNS_NINFO = 56, ERBLT_DNS_RKEY = 57,
  ERBLT_DNS_TALINK = 58, ERBLT_DNS_SPF = 99, ERBLT_DNS_UINFO = 100, ERBLT_DNS_UID = 101,
  ERBLT_DNS_GID = 102, ERBLT_DNS_UNSPEC = 103, ERBLT_DNS_TKEY = 249, ERBLT_DNS_TSIG = 250,
  ERBLT_DNS_IXFR = 251, ERBLT_DNS_AXFR = 252, ERBLT_DNS_MAILB = 253, ERBLT_DNS_MAILA = 254,
  ERBLT_DNS_ANY = 255, ERBLT_DNS_URI = 256, ERBLT_DNS_TA = 32768, ERBLT_DNS_DLV = 32769,
  ERBLT_DNS_MAX = 65536,
  ERBLT_BL_MIN = 65537,
  ERBLT_BL_IP = 65537,      /* IPv4 address in every zone of its list: A */
  ERBLT_BL_DOM = 65538,     /* domain: A */
  ERBLT_BL_IP_TXT = 65539,  /* address: TXT */
  ERBLT_BL_DOM_TXT = 65540, /* domain: TXT */
  ERBLT_BL_A6 = 65541,      /* domain: AAAA */
  ERBLT_BL_MX = 65542,
  ERBLT_BL_SRV = 65543,
  ERBLT_BL_CNAME = 65544,
  ERBLT_BL_NS = 65545,
  ERBLT_BL_MAX = 65545,
  ERBLT_SP_MIN = 131073,
  ERBLT_DNS_ETXT = 131073, /* TXT kept as raw character-string data */
  ERBLT_SYNC = 131074,     /* sync node: no DNS question */
  ERBLT_PKT = 131075,      /* answers carrying the raw reply packet */
  ERBLT_SP_MAX = 131075
};

/* Alias names of the same values. */
enum {
  ERBLQT_INVALID = 0,
  ERBLQT_BL_IP = 65537, ERBLQT_BL_DOM = 65538, ERBLQT_BL_IP_TXT = 65539,
  ERBLQT_BL_DOM_TXT = 65540, ERBLQT_BL_A6 = 65541, ERBLQT_BL_MX = 65542,
  ERBLQT_BL_SRV = 65543, ERBLQT_BL_CNAME = 65544, ERBLQT_BL_NS = 65545,
  ERBLQT_DNS_A = 1, ERBLQT_DNS_TXT = 16, ERBLQT_DNS_PTR = 12, ERBLQT_DNS_MX = 15,
  ERBLQT_DNS_SRV = 33, ERBLQT_DNS_A6 = 28, ERBLQT_DNS_CNAME = 5, ERBLQT_DNS_NS = 2,
  ERBLQT_DNS_ETXT = 131073, ERBLQT_SYNC = 131074
};

typedef int32_t DUDI_ERR;
enum {
  ERBLE_OK = 0,
  ERBLE_FAIL = 1,
  ERBLE_NOMEM = 2,
  ERBLE_FILE = 3,
  ERBLE_THR = 4,
  ERBLE_DNS = 5,
  ERBLE_BADPAR = 6,
  ERBLE_TIMEOUT = 7,
  ERBLE_SRV = 8,
  ERBLE_NXDOM = 9,
  ERBLE_NOZONES = 10,
  ERBLE_NODATA = 11,
  ERBLE_NOPARSER = 12
};

/* Where an answer came from. */
typedef int32_t DUDI_CACHE_CODE;
enum {
  ERBLCC_UNKNOWN = 0,
  ERBLCC_EXISTS = 1,  /* a live cache entry */
  ERBLCC_OLD = 2,     /* an expired cache entry, delivered while the network is asked */
  ERBLCC_NEXISTS = 3, /* not in the cache: asked on the network */
  ERBLCC_ERROR = 4
};

typedef int32_t DUDI_CACHE_TYPE;
enum { ERBLCT_ANS = 1, ERBLCT_REF = 2, ERBLCT_FULL = 3 };

typedef int32_t DUDI_WAIT_LEVEL;
enum { ERBLWT_NONE = -2, ERBLWT_CACHE = -1, ERBLWT_DCACHE = 0, ERBLWT_FIRST = 1, ERBLWT_FULL = 2 };

typedef int32_t DUDI_SRV_STATE;
enum {
  ERBLSS_STOPPED = 1,
  ERBLSS_STARTING = 2,
  ERBLSS_RUNNING = 3,
  ERBLSS_STOPPING = 4,
  ERBLSS_ERROR = 5
};

/* Query flags. Public calls keep only the low 16 bits of caller flags. */
#define ERBLQF_RECURSIVE 0x1u     /* ask with recursion desired */
#define ERBLQF_PKT 0x2u           /* deliver the raw reply instead of records */
#define ERBLQF_INTERNAL 0xFFFF0000u
#define ERBLQF_DCACHE 0x10000u    /* question to a distributed cache server */
#define ERBLQF_CMPMASK 0x10003u   /* flags that make two equal keys different questions */

/* Options of a context (dudi_set_opt); the value is an unsigned 32-bit
 * number within the option's bounds. */
typedef uint32_t DUDI_OPT;
enum {
  ERBLOPT_NXDOM_TTL = 0,         /* "negative_ttl" s, 0..2147483647 */
  ERBLOPT_MIN_CACHE_DELAY = 1,   /* "min_cache_delay" ms, 0..65535 (1000 at creation) */
  ERBLOPT_DNS_PORT = 2,          /* "dns_port", 1..65535 (53 at creation) */
  ERBLOPT_CLOSE_FAST = 3,        /* "close_fast", 0..1 */
  ERBLOPT_MAX_LOOP = 4,          /* "max_loop", 1..65536 */
  ERBLOPT_MAX_ALIAS = 5,         /* "max_alias", 1..65536 */
  ERBLOPT_MAX_PACKET = 6,        /* "max_packet" bytes, 512..4096 */
  ERBLOPT_TIMEOUT = 7,           /* "timeout" s, 1..300 */
  ERBLOPT_NTRIES = 8,            /* "ntries", 1..50 */
  ERBLOPT_NDOTS = 9,             /* "ndots", 0..1000 */
  ERBLOPT_DNSREC_CACHESIZE = 10, /* "dnsrec_cachesize" bytes; 0 keeps the current one */
  ERBLOPT_BSC_SIZE = 11,         /* "bsc_size", 0..262144 */
  ERBLOPT_BSC_UPDTIME = 12,      /* "bsc_upd_time" s, 0..86400 */
  ERBLOPT_BSC_NBEST = 13,        /* "bsc_nbest", 1..128 */
  ERBLOPT_SERV_RRB = 14,         /* "serv_round_robin", 0..1 */
  ERBLOPT_MIN_TTL = 15,          /* "minimum_ttl" s, 0..2147483647 */
  ERBLOPT_CH_REXPRD = 16,        /* "cache_return_expired", 0..1 */
  ERBLOPT_TIMEOUT_MSEC = 17      /* "timeout_msec" ms, 1..300000 */
};
#define DUDI_OPT_COUNT 18

/* The records of one answer: a single block that starts with the unsigned
 * 32-bit fields size (bytes allocated) and written (bytes used), seen as
 * the resolver's record structure of the answer's type (dns_rr_a4,
 * dns_rr_txt, dns_rr_pkt, ... of dns_rr.h). Records hold at most
 * DUDI_RR_MAX bytes. */
typedef void *DUDI_RR;
#define DUDI_RR_MAX 1024

/* One answer: one per zone question of a node, plus expired-cache ones. */
typedef struct DUDI_ANSWER {
  DUDI_TYPE type;             /* query type, or ERBLT_PKT for a raw reply */
  DUDI_ERR err_code;          /* result of this zone's question */
  DUDI_CACHE_CODE cache_code; /* where it came from */
  uint32_t actual_size;       /* bytes used by rr (0 without records) */
  int32_t zone;               /* zone number it was asked in; 0 for plain questions */
  DUDI_RR rr;                 /* the records, owned by the answer */
  uint32_t query_time;        /* ms from submission to answer */
} DUDI_ANSWER;

typedef struct dudi_t dudi_t;
typedef dudi_t *DUDI;

/* Called with the old and the new server state just before a change. */
typedef void (*dudi_srvstate_chg_fn)(DUDI dudi, DUDI_SRV_STATE old_state, DUDI_SRV_STATE new_state,
                                     void *uctx);

/* A query node of a context: one shared question and its answers. */
typedef struct dudi_query_node_t dudi_query_node_t;
typedef dudi_query_node_t *DUDI_QUERY_NODE;

/* A caller's list of nodes for dudi_wait_nodelist. The functions are called
 * with the context's table lock held and must not call into the service. */
typedef struct DUDI_NODELIST_ITERATOR {
  void *ctx;                                 /* the caller's list */
  uint32_t (*count)(void *ctx);              /* number of nodes */
  void (*rewind)(void *ctx);                 /* back to the first node */
  int (*advance)(void *ctx);                 /* to the next node; 0 at the end */
  DUDI_QUERY_NODE (*value)(void *ctx);       /* current node, null when none */
} DUDI_NODELIST_ITERATOR;

/* Walks the answers of one node in place. */
typedef struct dudi_answer_iterator_t dudi_answer_iterator_t;
typedef dudi_answer_iterator_t *DUDI_ANSWER_ITERATOR;

/* The cache logic object of an answer cache (dns_cacher of dns_cache.h). */
typedef struct dns_cacher *DUDI_CACHE;

/* ------------------------------------------------------------------------ */
/* Context                                                                   */
/* ------------------------------------------------------------------------ */

/* Creates a context into *dudi: a query table of `table_size` nodes (not
 * 0), an answer cache of `cache_size` bytes shared by final answers and
 * referrals (0 or less: none), zone lists of `max_zones` entries (above 0;
 * 8 with dudi_init). With `do_open` the context is opened at once
 * (dudi_open) and the result of that is returned: on that failure the created
 * context stays in *dudi for the caller to release; on every other
 * failure *dudi is null. Owner: release with dudi_free. */
QELSDK_API DUDI_ERR dudi_init(DUDI *dudi, uint32_t table_size, int64_t cache_size, int do_open);
QELSDK_API DUDI_ERR dudi_init_ext(DUDI *dudi, uint32_t table_size, int64_t cache_size,
                                  int32_t max_zones, int do_open);
/* Releases a context that is not running, with every node, answer record,
 * cache and the zones map it owns. ERBLE_SRV while running. */
QELSDK_API DUDI_ERR dudi_free(DUDI dudi);

/* Opens the resolver transport and starts the context's server thread;
 * returns once the thread runs (ERBLE_OK, also when it already ran) or has
 * failed (ERBLE_SRV). */
QELSDK_API DUDI_ERR dudi_open(DUDI dudi);
/* Stops the server thread (after the questions in flight are answered or
 * time out, unless the option close_fast is set), fails every node still in
 * progress (readers then see ERBLE_SRV) and closes the transport. ERBLE_OK
 * also when already stopped; the context may be opened again. */
QELSDK_API DUDI_ERR dudi_close(DUDI dudi);

/* Sets option `opt` (DUDI_OPT) while the context is not running: ERBLE_SRV
 * while running, ERBLE_BADPAR for an unknown option or a value out of its
 * bounds, ERBLE_DNS when the resolver or the cache refuses it (nothing is
 * then recorded). */
QELSDK_API DUDI_ERR dudi_set_opt(DUDI dudi, DUDI_OPT opt, uint32_t value);
/* Installs (null: removes) the server-state change callback. */
QELSDK_API DUDI_ERR dudi_set_srvstate_chg_cb(DUDI dudi, dudi_srvstate_chg_fn cbck, void *uctx);
/* Makes the resolver use the caller-owned cache logic `cache` for final
 * answers (bit 1 of cache_type) and/or referrals (bit 2) instead of the
 * context's own caches, which are destroyed. The caller keeps `cache` and
 * must keep it alive while the context uses it. */
QELSDK_API DUDI_ERR dudi_set_ext_cache(DUDI dudi, DUDI_CACHE_TYPE cache_type, DUDI_CACHE cache);
/* The cache logic used for final answers (bit 1) or else referrals (bit 2);
 * null when none. Borrowed. */
QELSDK_API DUDI_CACHE dudi_get_ext_cache(DUDI dudi, DUDI_CACHE_TYPE cache_type);
/* Adds the IPv4 address `addr` (4 bytes, network order; null empties the
 * list) to the resolver's expected servers. */
QELSDK_API DUDI_ERR dudi_add_expserv(DUDI dudi, const void *addr);
/* Sets (null: clears) the zone of the resolver's cost hints. */
QELSDK_API DUDI_ERR dudi_set_cost_zone(DUDI dudi, const char *zone);

/* Number of live query nodes (table size minus free slots): a count of 0
 * or more, or the negated DUDI_ERR (-ERBLE_BADPAR without a context,
 * -ERBLE_THR when the table lock fails), never taken for a count. */
QELSDK_API int32_t dudi_nactive(DUDI dudi);

/* ------------------------------------------------------------------------ */
/* Names and tables                                                          */
/* ------------------------------------------------------------------------ */

/* Text of a DUDI_ERR; null for other numbers. Static. */
QELSDK_API const char *dudi_strerror(DUDI_ERR errnum);
/* Name of option 0..17; null otherwise. Static. */
QELSDK_API const char *dudi_opt_name(DUDI_OPT opt);
QELSDK_API uint32_t dudi_version(void); /* 0x04030100 */
QELSDK_API uint32_t dudi_rev(void);     /* 18239 */
/* Name of a query type without the "ERBLT_" prefix ("DNS_A", "BL_IP",
 * "DNS_ETXT"); null for types without a name. Static. */
QELSDK_API const char *dudi_typename(DUDI_TYPE type);
/* The type whose name equals `name` compared in capitals; ERBLT_INVALID
 * when none does. */
QELSDK_API DUDI_TYPE dudi_name2type(const char *name);
/* 1 when the type has a record parser without flags, else 0. */
QELSDK_API int dudi_isparseable(DUDI_TYPE type);

/* ------------------------------------------------------------------------ */
/* Wire-name helpers (wrappers of the resolver's functions)                   */
/* ------------------------------------------------------------------------ */

/* Text name of `len` bytes (0: up to its NUL) to wire form in `dn` of
 * `dnsiz` bytes: the length written, 0 or less on failure. */
QELSDK_API int dudi_dns_ptodn(const char *name, unsigned len, unsigned char *dn, unsigned dnsiz);
/* Copies a wire name: its length, 0 when it does not fit. */
QELSDK_API unsigned dudi_dns_dntodn(const unsigned char *sdn, unsigned char *ddn, unsigned ddnsiz);
/* Length of a wire name with its root label. */
QELSDK_API unsigned dudi_dns_dnlen(const unsigned char *dn);
/* The length when both wire names are equal ignoring ASCII case, else 0. */
QELSDK_API unsigned dudi_dns_dnequal(const unsigned char *dn1, const unsigned char *dn2);
/* Reverse name of the 4-byte address `addr` (labels of its octets last to
 * first, then the root label; no in-addr.arpa): its length, 0 when it does
 * not fit min(dnsiz, 255) bytes, ERBLE_BADPAR for a missing argument. */
QELSDK_API unsigned dudi_dns_a4todn(const void *addr, unsigned char *dn, unsigned dnsiz);

/* ------------------------------------------------------------------------ */
/* Answer records                                                            */
/* ------------------------------------------------------------------------ */

/* A zeroed record of `size` bytes (at most DUDI_RR_MAX) into *rr; a record
 * already there is not freed. Owner: dudi_rr_free. */
QELSDK_API DUDI_ERR dudi_rr_alloc(DUDI_RR *rr, uint32_t size);
/* Makes *rr at least `size` bytes (allocating when null, contents kept);
 * a failed growth leaves the old record. */
QELSDK_API DUDI_ERR dudi_rr_realloc(DUDI_RR *rr, uint32_t size);
/* Frees *rr (when any) and sets it to null. */
QELSDK_API DUDI_ERR dudi_rr_free(DUDI_RR *rr);
/* The record's used size; 0 without a record. */
QELSDK_API uint32_t dudi_rr_get_size(DUDI_RR *rr);
/* Copies the record *src_rr of an answer of `type` into the existing
 * record *dst_rr (ERBLE_NOMEM when it is too small). Every pointer of the
 * copy points into the copy; nothing outside the source's used bytes is
 * read. ERBLE_FAIL for a type without a record structure. */
QELSDK_API DUDI_ERR dudi_rr_cpy(DUDI_TYPE type, DUDI_RR *src_rr, DUDI_RR *dst_rr);
/* The same, allocating or growing *dst_rr as needed. */
QELSDK_API DUDI_ERR dudi_rr_dup(DUDI_TYPE type, DUDI_RR *src_rr, DUDI_RR *dst_rr);
/* Writes *rr to `f` in the record file layout (4-byte integers in the
 * machine's byte order, field by field): ERBLE_FILE on a write error. */
QELSDK_API DUDI_ERR dudi_rr_write(DUDI_TYPE type, DUDI_RR *rr, FILE *f);
/* Reads one record of `type` from `f` into *rr (allocated or grown; the
 * caller frees it with dudi_rr_free, also after a failure). ERBLE_FILE for
 * a short or inconsistent record, ERBLE_NOMEM for one above DUDI_RR_MAX
 * bytes. Never reads past the record or writes past the allocation. */
QELSDK_API DUDI_ERR dudi_rr_read(DUDI_TYPE type, DUDI_RR *rr, FILE *f);

/* ------------------------------------------------------------------------ */
/* Zones map                                                                 */
/* ------------------------------------------------------------------------ */

/* Resets the context's map to the ordinary one: zone 0 "GLOBAL LOOKUP" for
 * plain questions, no block-list zones. */
QELSDK_API DUDI_ERR dudi_zonesmap_init(DUDI dudi);
/* Replaces the map of a stopped context with the lists of a zones
 * configuration text file: "#IP", "#DOMAIN", "#IP_TXT", "#DOMAIN_TXT",
 * "#A6", "#MX", "#SRV", "#CNAME" or "#NS" opens a section, each following
 * line is one zone of it, an empty line ends it; lines outside sections
 * are ignored. LF or CR LF line ends. A line that does not parse (another
 * "#" line, a zone that is not a domain name) is skipped with a warning.
 * ERBLE_FILE when the file cannot be read or a section holds more zones
 * than the context's lists; the map is then uninitialised. */
QELSDK_API DUDI_ERR dudi_zonesmap_init_cfg(DUDI dudi, const char *zones_file_path);
/* Writes the nine block-list lists in that form (created or truncated);
 * ERBLE_FILE when the file cannot be written completely. */
QELSDK_API DUDI_ERR dudi_zonesmap_save_cfg(DUDI dudi, const char *zones_file_path);
/* Appends `zone` (a domain name of 1..254 characters without blanks or
 * control characters) to the list of block-list type `type`; an existing
 * entry is kept once. ERBLE_BADPAR for another zone text or type,
 * ERBLE_NOMEM when the list is full. */
QELSDK_API DUDI_ERR dudi_add_zone(DUDI dudi, DUDI_TYPE type, const char *zone);
/* Name of zone number `zone`, borrowed until the map changes; null for a
 * missing context or an unknown number. */
QELSDK_API const char *dudi_zonesmap_zone(DUDI dudi, int32_t zone);
/* Copies that name with its NUL into buf (ERBLE_NOMEM when buflen is too
 * small). */
QELSDK_API DUDI_ERR dudi_zonesmap_zone_cpy(DUDI dudi, int32_t zone, char *buf, uint32_t buflen);
/* Releases the context's map (it is uninitialised afterwards). */
QELSDK_API void dudi_free_zones(DUDI dudi);

/* ------------------------------------------------------------------------ */
/* Subscribing and waiting                                                   */
/* ------------------------------------------------------------------------ */

/* Every subscription needs a running context (ERBLE_SRV otherwise) and on
 * success stores a node holding one reference of the caller, who drops it
 * with dudi_unsubscribe_node exactly once, also after a failed wait. Equal
 * questions share one node. `deadline` (absolute wall-clock time, null: no
 * limit) bounds the wait for a free table slot (ERBLE_TIMEOUT). Flags are
 * cut to their low 16 bits. ERBLE_NOZONES when the type's zone list is
 * empty, ERBLE_NOPARSER when the type has no parser and ERBLQF_PKT is not
 * given. */
/* `dn`: the name in wire form. */
QELSDK_API DUDI_ERR dudi_subscribe_node_dn(DUDI dudi, DUDI_TYPE query_type, const unsigned char *dn,
                                           uint32_t flags, const struct timeval *deadline,
                                           DUDI_QUERY_NODE *node);
/* `query`: text of query_len (1..255) bytes; for ERBLT_DNS_PTR, ERBLT_BL_IP
 * and ERBLT_BL_IP_TXT exactly 4 bytes, an IPv4 address in network order. */
QELSDK_API DUDI_ERR dudi_subscribe_node(DUDI dudi, DUDI_TYPE query_type, const void *query,
                                        uint32_t query_len, uint32_t flags,
                                        const struct timeval *deadline, DUDI_QUERY_NODE *node);
/* `query`: NUL-terminated text; a dotted IPv4 address for the three
 * address types. */
QELSDK_API DUDI_ERR dudi_subscribe_node_p(DUDI dudi, DUDI_TYPE query_type, const char *query,
                                          uint32_t flags, const struct timeval *deadline,
                                          DUDI_QUERY_NODE *node);
/* The question for `dn` asked of the nserv (at most 16) IPv4 socket
 * addresses `serv` instead of the configured servers; recursion is not
 * asked. */
QELSDK_API DUDI_ERR dudi_subscribe_node_serv(DUDI dudi, DUDI_TYPE query_type, const unsigned char *dn,
                                             const struct sockaddr *serv, uint32_t nserv,
                                             const struct timeval *deadline, DUDI_QUERY_NODE *node);
QELSDK_API DUDI_ERR dudi_subscribe_node_serv_ext(DUDI dudi, DUDI_TYPE query_type,
                                                 const unsigned char *dn, const struct sockaddr *serv,
                                                 uint32_t nserv, uint32_t flags,
                                                 const struct timeval *deadline,
                                                 DUDI_QUERY_NODE *node);
/* The question for `dn` asked of the one distributed-cache server. */
QELSDK_API DUDI_ERR dudi_subscribe_node_dcache(DUDI dudi, DUDI_TYPE query_type,
                                               const unsigned char *dn, const struct sockaddr *dcserv,
                                               const struct timeval *deadline, DUDI_QUERY_NODE *node);
QELSDK_API DUDI_ERR dudi_subscribe_node_dcache_ext(DUDI dudi, DUDI_TYPE query_type,
                                                   const unsigned char *dn,
                                                   const struct sockaddr *dcserv, uint32_t flags,
                                                   const struct timeval *deadline,
                                                   DUDI_QUERY_NODE *node);
/* Drops one reference; the node and its answers must not be used after. */
QELSDK_API DUDI_ERR dudi_unsubscribe_node(DUDI dudi, DUDI_QUERY_NODE node);

/* A sync node: no DNS question; dudi_signal_syncnode wakes its waiters, and
 * a signal is consumed by the wait it ends (one given while nobody waits
 * ends the next wait at once). */
QELSDK_API DUDI_ERR dudi_subscribe_syncnode(DUDI dudi, const struct timeval *deadline,
                                            DUDI_QUERY_NODE *node);
QELSDK_API DUDI_ERR dudi_signal_syncnode(DUDI dudi, DUDI_QUERY_NODE node);

/* Waits until the node reached `wait_level` (DUDI_WAIT_LEVEL, -2..2) or the
 * deadline passed (ERBLE_TIMEOUT; null: no limit). A node failed by the
 * service or by dudi_close ends the wait with ERBLE_OK; reading it then
 * reports ERBLE_SRV. */
QELSDK_API DUDI_ERR dudi_wait_node(DUDI dudi, DUDI_QUERY_NODE node, DUDI_WAIT_LEVEL wait_level,
                                   const struct timeval *deadline);
/* The same over `len` nodes: `full` 0 ends at the first node that reached
 * the level (stored in *resolved when given), non-zero when all have. */
QELSDK_API DUDI_ERR dudi_wait_multiple_nodes(DUDI dudi, DUDI_QUERY_NODE *nodes, int32_t len,
                                             DUDI_WAIT_LEVEL wait_level, int full,
                                             const struct timeval *deadline,
                                             DUDI_QUERY_NODE *resolved);
/* The same over a caller's list. */
QELSDK_API DUDI_ERR dudi_wait_nodelist(DUDI dudi, DUDI_NODELIST_ITERATOR *iterator,
                                       DUDI_WAIT_LEVEL wait_level, int full,
                                       const struct timeval *deadline);
/* Null for timeout 0xFFFFFFFF (no limit, *deadline untouched); otherwise
 * *deadline = now + timeout milliseconds, and deadline is returned. */
QELSDK_API struct timeval *dudi_get_deadline(uint32_t timeout, struct timeval *deadline);

/* One question start to finish: subscribes `query` (as
 * dudi_subscribe_node), waits for `wait_level` at most `timeout` ms (no
 * limit at ERBLWT_CACHE), copies the answers into *answer (an array of
 * answer_len elements, grown with dns_realloc as needed; the caller frees
 * every element's rr with dudi_rr_free and the array with dns_free) and
 * unsubscribes. *answer_written receives the number of answers. */
QELSDK_API DUDI_ERR dudi_query(DUDI dudi, DUDI_TYPE type, const void *query, uint32_t query_len,
                               DUDI_ANSWER **answer, uint32_t answer_len, uint32_t *answer_written,
                               uint32_t timeout, DUDI_WAIT_LEVEL wait_level, uint32_t flags);

/* ------------------------------------------------------------------------ */
/* Answers and node information                                              */
/* ------------------------------------------------------------------------ */

/* A new unbound iterator (null when memory is short); free it with
 * dudi_free_answer_iterator. An iterator belongs to one thread. */
QELSDK_API DUDI_ANSWER_ITERATOR dudi_alloc_answer_iterator(void);
QELSDK_API void dudi_free_answer_iterator(DUDI_ANSWER_ITERATOR iterator);
/* Binds the iterator to the answers the node holds now: ERBLE_NODATA while
 * none is there, ERBLE_SRV for a node the service failed, ERBLE_FAIL for a
 * sync node, ERBLE_BADPAR for an unsubscribed one. */
QELSDK_API DUDI_ERR dudi_set_answer_iterator(DUDI dudi, DUDI_QUERY_NODE node,
                                             DUDI_ANSWER_ITERATOR iterator);
/* The next answer (zone answers in zone-list order, then expired-cache
 * ones), null at the end. Borrowed from the node: valid until the caller's
 * reference is dropped; never changed or freed by the caller. */
QELSDK_API const DUDI_ANSWER *dudi_get_answer(DUDI dudi, DUDI_ANSWER_ITERATOR iterator);
/* Copies the node's answers (without expired-cache ones) into *answer, an
 * array of answer_len elements; *answer_written gets their number. With
 * `alloc` the array is grown with dns_realloc and records with dudi_rr_dup;
 * without it a short array is ERBLE_NOMEM and records go through
 * dudi_rr_cpy into the caller's records. An element's err_code carries
 * that copy's result. The caller owns the array and its records. */
QELSDK_API DUDI_ERR dudi_copy_answer(DUDI dudi, DUDI_QUERY_NODE node, DUDI_ANSWER **answer,
                                     uint32_t answer_len, uint32_t *answer_written, int alloc);
/* The node's query type; ERBLT_INVALID when it cannot be read. */
QELSDK_API DUDI_TYPE dudi_node_type(DUDI dudi, DUDI_QUERY_NODE node);
/* Copies the node's name in wire form into qdn (size bytes); *written gets
 * its length, and a short buffer is ERBLE_NOMEM. */
QELSDK_API DUDI_ERR dudi_node_qdn(DUDI dudi, DUDI_QUERY_NODE node, unsigned char *qdn, uint32_t size,
                                  uint32_t *written);
/* The resolver's statistics of the server at `sa`: ERBLE_NODATA for a
 * server it keeps none for. last_check is in Unix seconds. Safe from any
 * thread while the server thread runs (they wait for its current round),
 * but not from inside the service's own callbacks. */
QELSDK_API DUDI_ERR dudi_get_serv_ntimeout(DUDI dudi, const struct sockaddr *sa, uint64_t *ntimeout);
QELSDK_API DUDI_ERR dudi_get_serv_nused(DUDI dudi, const struct sockaddr *sa, uint64_t *nused);
QELSDK_API DUDI_ERR dudi_get_serv_nqsent(DUDI dudi, const struct sockaddr *sa, uint64_t *nqsent);
QELSDK_API DUDI_ERR dudi_get_serv_last_check(DUDI dudi, const struct sockaddr *sa, int32_t *last_check);
QELSDK_API DUDI_ERR dudi_get_serv_lastrtt(DUDI dudi, const struct sockaddr *sa, int32_t *lastrtt);
QELSDK_API DUDI_ERR dudi_get_serv_avgrtt(DUDI dudi, const struct sockaddr *sa, int32_t *avgrtt);

/* ------------------------------------------------------------------------ */
/* DNS server list                                                           */
/* ------------------------------------------------------------------------ */

/* Copies the IPv4 servers (16-byte socket addresses) into serv while
 * *nserv (capacity on entry) allows and stores their number in *nserv;
 * ERBLE_NOMEM when serv was too small (a null serv only counts). */
QELSDK_API DUDI_ERR dudi_get_dns_servers(DUDI dudi, struct sockaddr *serv, uint32_t *nserv);
/* Appends the IPv4 literal addr with `port` (0: the dns_port option; at
 * most 65534); a null addr empties the list. Only while stopped
 * (ERBLE_SRV); a full list (32) is ERBLE_DNS. */
QELSDK_API DUDI_ERR dudi_add_dns_server(DUDI dudi, const char *addr, uint32_t port);
/* Replaces the list with the IPv4 literal server_domain, the addresses of
 * the host name (direct non-zero) or of the zone's name servers (direct
 * 0), looked up through the current list in the caller's thread. Only while
 * stopped; a name that does not resolve leaves the list untouched. */
QELSDK_API DUDI_ERR dudi_set_dns_server(DUDI dudi, const char *server_domain, uint32_t port,
                                        int direct);

/* ------------------------------------------------------------------------ */
/* Cache dump                                                                */
/* ------------------------------------------------------------------------ */

/* Writes the context's answer caches to `filename` (mode 0644) through a
 * unique temporary file renamed over it: a failed save leaves an earlier
 * dump intact. Meant for a context that is not serving questions. */
QELSDK_API DUDI_ERR dudi_cachesave(DUDI ctx, const char *filename);
/* Fills the context's caches from a dump written by dudi_cachesave:
 * ERBLE_FILE when it cannot be opened, ERBLE_FAIL when it fails the dump
 * file's checks (nothing is loaded then). Entries loaded before a later
 * failure stay. */
QELSDK_API DUDI_ERR dudi_cacheload(DUDI ctx, const char *filename);

/* Direct access to one cache's logic object (no context). The key is the
 * query text (1..255 characters, ERBLE_FAIL otherwise), class IN and the
 * DNS type the query type asks (ERBLE_BADPAR for an unknown type). */
/* Stores the record set *dudi_rr (A, AAAA, NS, CNAME, PTR, MX, SRV, TXT;
 * ERBLE_BADPAR for other types) with its TTL. */
QELSDK_API DUDI_ERR dudi_cache_put(DUDI_CACHE cacher, DUDI_TYPE dudi_query_type, const char *query,
                                   uint32_t query_len, DUDI_RR *dudi_rr);
/* Fills `answer` from the entry (answer->rr is reused or replaced; the
 * caller frees it with dudi_rr_free): cache_code ERBLCC_EXISTS, or
 * ERBLCC_OLD for an expired entry returned with need_expired_also.
 * ERBLE_NODATA when there is none. */
QELSDK_API DUDI_ERR dudi_cache_get(DUDI_CACHE cacher, DUDI_TYPE dudi_query_type, const char *query,
                                   uint32_t query_len, DUDI_ANSWER *answer, int need_expired_also);
/* ERBLE_OK when a live entry exists, ERBLE_NODATA when not. */
QELSDK_API DUDI_ERR dudi_cache_has(DUDI_CACHE cacher, DUDI_TYPE dudi_query_type, const char *query,
                                   uint32_t query_len);
/* Removes the entry; removing an absent one succeeds. */
QELSDK_API DUDI_ERR dudi_cache_del(DUDI_CACHE cacher, DUDI_TYPE dudi_query_type, const char *query,
                                   uint32_t query_len);

/* Time helpers: milliseconds as a timeval (truncating toward zero), the
 * whole milliseconds from start to finish (0 when finish is earlier), and
 * now + timeout saturating at the largest and smallest time values. */
QELSDK_API DUDI_ERR dudi_time_milli_timeval(int32_t milliseconds, struct timeval *result);
QELSDK_API uint32_t dudi_time_milli_delay(const struct timeval *start, const struct timeval *finish);
QELSDK_API DUDI_ERR dudi_time_deadline(const struct timeval *timeout, struct timeval *deadline);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_NEWERBL_SRC_DUDI_H */
