/*
 * DKIM library (RFC 6376, with RFC 8301): the library context and its
 * options, the per-message handle with field-by-field and raw-text intake,
 * tag=value sets and name tables, canonicalisation ("simple" and "relaxed",
 * headers and body) with SHA-1 and SHA-256 hashing, signing and
 * verification with RSA through OpenSSL, key records from the caller, from
 * DNS TXT strings or from a key file, the one-call interface, the author
 * domain signing practice lookup, and small text utilities.
 *
 * Results: every operation that can fail returns a DKIM_ERR code (0 is
 * DKIM_OK). DKIM_INVALID (9) means the operation does not fit the handle's
 * state or mode; DKIM_BAD_PARAM (18) means a NULL or out-of-range argument;
 * DKIM_NORESOURCE (6) means memory ran out (logged through QELSDK_ERROR).
 * Nothing in this library throws or aborts on input.
 *
 * Thread safety: a DKIM_LIB is configured (options, callbacks) before any
 * handle is made from it and is then only read, so handles of one context may
 * be used by different threads at once. A DKIM handle belongs to one thread
 * at a time. The one shared state that changes is the context's cache of
 * decoded public keys (the 64 most recent), guarded by its own mutex.
 *
 * Ownership: a DKIM_LIB is freed with dkim_lib_close, a DKIM with dkim_free;
 * every handle must be freed before its context is closed. Strings returned
 * by accessors are borrowed from the object that returned them.
 */
#ifndef QELSDK_DKIM_H
#define QELSDK_DKIM_H

#include "qelsdk_export.h"
/* The DNS lookup service (DUDI, DUDI_ANSWER): a library context may own or
 * borrow a lookup context. */
#include "../newerbl/src/dudi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Result codes and their texts                                              */
/* ------------------------------------------------------------------------ */

typedef int DKIM_ERR;
#define DKIM_OK 0
#define DKIM_BADSIG 1
#define DKIM_NOSIG 2
#define DKIM_NOKEY 3
#define DKIM_CANTVRFY 4
#define DKIM_SYNTAX 5
#define DKIM_NORESOURCE 6
#define DKIM_INTERNAL 7
#define DKIM_REVOKED 8
#define DKIM_INVALID 9
#define DKIM_NOTIMPLEMENT 10
#define DKIM_KEYFAIL 11
#define DKIM_CBREJECT 12
#define DKIM_CBINVALID 13
#define DKIM_CBTRYAGAIN 14
#define DKIM_CBERROR 15
#define DKIM_MULTIDNSREPLY 16
#define DKIM_SMALL_BUFFER 17
#define DKIM_BAD_PARAM 18
#define DKIM_RESOLV_ERROR 19
#define DKIM_ASYNC_ERROR 20
#define DKIM_TRYLATER 21
#define DKIM_LOSTITEM 22
#define DKIM_NOT_READY 23
#define DKIM_OLD_SIG_ONLY 24

/* Per-signature error codes (-1 = not decided yet). */
typedef int DKIM_SIGERROR;
#define DKIM_SIGERROR_UNKNOWN (-1)
#define DKIM_SIGERROR_OK 0
#define DKIM_SIGERROR_VERSION 1
#define DKIM_SIGERROR_DOMAIN 2
#define DKIM_SIGERROR_EXPIRED 3
#define DKIM_SIGERROR_FUTURE 4
#define DKIM_SIGERROR_TIMESTAMPS 5
#define DKIM_SIGERROR_MISSING_C 6
#define DKIM_SIGERROR_INVALID_HC 7
#define DKIM_SIGERROR_INVALID_BC 8
#define DKIM_SIGERROR_MISSING_A 9
#define DKIM_SIGERROR_INVALID_A 10
#define DKIM_SIGERROR_MISSING_H 11
#define DKIM_SIGERROR_INVALID_L 12
#define DKIM_SIGERROR_INVALID_Q 13
#define DKIM_SIGERROR_INVALID_QO 14
#define DKIM_SIGERROR_MISSING_D 15
#define DKIM_SIGERROR_EMPTY_D 16
#define DKIM_SIGERROR_MISSING_S 17
#define DKIM_SIGERROR_EMPTY_S 18
#define DKIM_SIGERROR_MISSING_B 19
#define DKIM_SIGERROR_EMPTY_B 20
#define DKIM_SIGERROR_CORRUPT_B 21
#define DKIM_SIGERROR_NOKEY 22
#define DKIM_SIGERROR_DNSSYNTAX 23
#define DKIM_SIGERROR_KEYFAIL 24
#define DKIM_SIGERROR_MISSING_BH 25
#define DKIM_SIGERROR_EMPTY_BH 26
#define DKIM_SIGERROR_CORRUPT_BH 27
#define DKIM_SIGERROR_BADSIG 28
#define DKIM_SIGERROR_SUBDOMAIN 29
#define DKIM_SIGERROR_MULTIREPLY 30
#define DKIM_SIGERROR_EMPTY_H 31
#define DKIM_SIGERROR_INVALID_H 32
#define DKIM_SIGERROR_TOOLARGE_L 33
#define DKIM_SIGERROR_MBSFAILED 34
#define DKIM_SIGERROR_KEYVERSION 35
#define DKIM_SIGERROR_KEYUNKNOWNHASH 36
#define DKIM_SIGERROR_KEYHASHMISMATCH 37
#define DKIM_SIGERROR_NOTEMAILKEY 38
#define DKIM_SIGERROR_GRANULARITY 39
#define DKIM_SIGERROR_KEYTYPEMISSING 40
#define DKIM_SIGERROR_KEYTYPEUNKNOWN 41
#define DKIM_SIGERROR_KEYREVOKED 42
#define DKIM_SIGERROR_KEYDECODE 43
#define DKIM_SIGERROR_INTERNAL 44
#define DKIM_SIGERROR_LAST 44

/* Results of the host callbacks. */
typedef int DKIM_CBSTAT;
#define DKIM_CBSTAT_CONTINUE 0
#define DKIM_CBSTAT_BADPARAM 1
#define DKIM_CBSTAT_REJECT 2
#define DKIM_CBSTAT_TRYAGAIN 3
#define DKIM_CBSTAT_NOTFOUND 4
#define DKIM_CBSTAT_MULTIANS 5
#define DKIM_CBSTAT_ERROR 6

/* The text of a result code and its length (`len` may be NULL); NULL and
 * length 0 for DKIM_OLD_SIG_ONLY and unknown codes. Static storage. */
QELSDK_API const char *dkim_getresultstr(DKIM_ERR result, unsigned int *len);
/* The text of a signature error; NULL (length 0) for -1 and codes above 44
 * and for DKIM_SIGERROR_INTERNAL. Static storage. */
QELSDK_API const char *dkim_sig_geterrorstr(DKIM_SIGERROR sigerr, unsigned int *len);

/* 0x03000001: major version in the top byte, minor in the next. */
QELSDK_API unsigned int dkim_version(void);
/* 18239. */
QELSDK_API unsigned int dkim_rev(void);

/* ------------------------------------------------------------------------ */
/* Shared enumerations (values never renumbered: callers store them)         */
/* ------------------------------------------------------------------------ */

typedef enum dkim_canon_t {
  DKIM_CANON_UNKNOWN = 0,
  DKIM_CANON_SIMPLE = 1,
  DKIM_CANON_RELAXED = 2
} dkim_canon_t;
#define DKIM_CANON_DEFAULT DKIM_CANON_SIMPLE
typedef dkim_canon_t DKIM_CANON_METHOD;

typedef enum dkim_alg_t {
  DKIM_SIGN_UNKNOWN = 0,
  DKIM_SIGN_RSASHA1 = 1,
  DKIM_SIGN_RSASHA256 = 2
} dkim_alg_t;
#define DKIM_SIGN_DEFAULT DKIM_SIGN_RSASHA256
typedef dkim_alg_t DKIM_SIGN_ALG;

typedef enum dkim_query_t {
  DKIM_QUERY_UNKNOWN = -1,
  DKIM_QUERY_DNS = 0,
  DKIM_QUERY_FILE = 1
} dkim_query_t;
#define DKIM_QUERY_DEFAULT DKIM_QUERY_DNS

#define DKIM_HASHTYPE_UNKNOWN (-1)
#define DKIM_HASHTYPE_SHA1 0
#define DKIM_HASHTYPE_SHA256 1

#define DKIM_KEYTYPE_UNKNOWN (-1)
#define DKIM_KEYTYPE_RSA 0

#define DKIM_MODE_UNKNOWN (-1)
#define DKIM_MODE_SIGN 0
#define DKIM_MODE_VERIFY 1

/* Library flag bits (DKIM_OPTS_FLAGS). */
#define DKIM_LIBFLAGS_DEFAULT 0x000u
#define DKIM_LIBFLAGS_TMPFILES 0x001u     /* no effect */
#define DKIM_LIBFLAGS_KEEPFILES 0x002u    /* no effect */
#define DKIM_LIBFLAGS_SIGNLEN 0x004u      /* signatures always carry l= */
#define DKIM_LIBFLAGS_CACHE 0x008u        /* no effect */
#define DKIM_LIBFLAGS_ZTAGS 0x010u        /* signatures carry z= */
#define DKIM_LIBFLAGS_DELAYSIGPROC 0x020u /* check signatures at end of message only */
#define DKIM_LIBFLAGS_EOHCHECK 0x040u     /* fail end of headers when nothing can pass */
#define DKIM_LIBFLAGS_ACCEPTV05 0x080u    /* accept v=0.5 signatures */
#define DKIM_LIBFLAGS_FIXCRLF 0x100u      /* signing: bare CR and bare LF hashed as CRLF */
#define DKIM_LIBFLAGS_ACCEPTDK 0x200u     /* no effect */

/* Options of dkim_set_option / dkim_get_option. */
typedef enum dkim_opts_t {
  DKIM_OPTS_FLAGS = 0,        /* u32 flag bits, default 0 */
  DKIM_OPTS_TIMEOUT = 1,      /* u32 key lookup wait, milliseconds, default 300 */
  DKIM_OPTS_SENDERHDRS = 2,   /* const char ** (NULL-terminated), caller-owned */
  DKIM_OPTS_SIGNHDRS = 3,     /* const char ** validated only; get: 18 */
  DKIM_OPTS_VERSION = 4,      /* refused: 18 */
  DKIM_OPTS_QUERYMETHOD = 5,  /* dkim_query_t, default DKIM_QUERY_UNKNOWN */
  DKIM_OPTS_FIXEDTIME = 6,    /* u32 seconds since the epoch; 0 = use the clock */
  DKIM_OPTS_SKIPHDRS = 7,     /* as DKIM_OPTS_SIGNHDRS */
  DKIM_OPTS_ALWAYSHDRS = 8,   /* const char ** copied (first 64); get: const nametable * */
  DKIM_OPTS_SIGNATURETTL = 9, /* u32 seconds; 0 = no x= */
  DKIM_OPTS_CLOCKDRIFT = 10,  /* u32 seconds, default 300 */
  DKIM_OPTS_MUSTBESIGNED = 11 /* const char ** (NULL-terminated), caller-owned */
} dkim_opts_t;
#define DKIM_OPTS_FIRST DKIM_OPTS_FLAGS
#define DKIM_OPTS_LAST DKIM_OPTS_MUSTBESIGNED

/* Tag set types. */
typedef enum dkim_set_t {
  DKIM_SETTYPE_ANY = -1, /* search wildcard only */
  DKIM_SETTYPE_SIGNATURE = 0,
  DKIM_SETTYPE_POLICY = 1,
  DKIM_SETTYPE_KEY = 2
} dkim_set_t;

/* Signature tag codes. */
typedef enum dkim_param_t {
  DKIM_PARAM_UNKNOWN = -1,
  DKIM_PARAM_SIGNATURE = 0,
  DKIM_PARAM_SIGNALG = 1,
  DKIM_PARAM_DOMAIN = 2,
  DKIM_PARAM_CANONALG = 3,
  DKIM_PARAM_QUERYMETHOD = 4,
  DKIM_PARAM_SELECTOR = 5,
  DKIM_PARAM_HDRLIST = 6,
  DKIM_PARAM_VERSION = 7,
  DKIM_PARAM_IDENTITY = 8,
  DKIM_PARAM_TIMESTAMP = 9,
  DKIM_PARAM_EXPIRATION = 10,
  DKIM_PARAM_COPIEDHDRS = 11,
  DKIM_PARAM_BODYHASH = 12,
  DKIM_PARAM_BODYLENGTH = 13
} dkim_param_t;

/* Key record tag codes. */
#define DKIM_KEY_VERSION 0
#define DKIM_KEY_GRANULARITY 1
#define DKIM_KEY_ALGORITHM 2
#define DKIM_KEY_NOTES 3
#define DKIM_KEY_DATA 4
#define DKIM_KEY_SERVICE 5
#define DKIM_KEY_FLAGS 6
#define DKIM_KEY_HASHTYPES 7
#define DKIM_KEY_KEYTYPE 8

/* Policy record tag codes. */
#define DKIM_PPARAM_POLICY 0
#define DKIM_PPARAM_FLAGS 1
#define DKIM_PPARAM_REPORTADDR 2

#define DKIM_POLICY_NONE (-1)
#define DKIM_POLICY_UNKNOWN 0
#define DKIM_POLICY_ALL 1
#define DKIM_POLICY_DISCARDABLE 2

/* Signature flags (dkim_sig_getflags). */
#define DKIM_SIGFLAG_IGNORE 0x1u      /* set by the host: skipped everywhere */
#define DKIM_SIGFLAG_PROCESSED 0x2u   /* key and header hash checked */
#define DKIM_SIGFLAG_PASSED 0x4u      /* the RSA signature verified */
#define DKIM_SIGFLAG_TESTKEY 8
#define DKIM_SIGFLAG_NOSUBDOMAIN 16

/* Body hash outcome (dkim_sig_getbh). */
#define DKIM_SIGBH_UNTESTED (-1)
#define DKIM_SIGBH_MATCH 0
#define DKIM_SIGBH_MISMATCH 1

/* Well-known header codes (the sigheaders table). */
#define DKIM_MAIN_HEADER_DKIM 0
#define DKIM_MAIN_HEADER_DATE 1
#define DKIM_MAIN_HEADER_FROM 2
#define DKIM_MAIN_HEADER_DKIM_SIGN 3
#define DKIM_MAIN_HEADER_OLD 4

/* Author-domain policy result of a handle (-1 = none). */
typedef int dkim_presults_t;
/* Status of an author-domain policy query answered by a host callback. */
typedef int dkim_pqstat_t;

/* ------------------------------------------------------------------------ */
/* Name tables                                                               */
/* ------------------------------------------------------------------------ */

/* One entry of a name table; a table ends with tbl_data NULL, tbl_code -1. */
typedef struct nametable {
  const char *tbl_data;
  unsigned int tbl_data_len; /* bytes of tbl_data, no NUL */
  int tbl_code;
} nametable;

QELSDK_API extern const nametable sigparams[];
QELSDK_API extern const nametable keyparams[];
QELSDK_API extern const nametable policyparams[];
QELSDK_API extern const nametable policies[];
QELSDK_API extern const nametable policyflags[];
QELSDK_API extern const nametable keyflags[];
QELSDK_API extern const nametable policyresults[];
QELSDK_API extern const nametable algorithms[];
QELSDK_API extern const nametable canonicalizations[];
QELSDK_API extern const nametable hashes[];
QELSDK_API extern const nametable keytypes[];
QELSDK_API extern const nametable querytypes[];
QELSDK_API extern const nametable settypes[];
QELSDK_API extern const nametable sigheaders[];
QELSDK_API extern const nametable required_signhdrs[];
QELSDK_API extern const nametable results[];
QELSDK_API extern const nametable sigerrors[];
/* Advisory NULL-terminated lists; the library does not read them. */
QELSDK_API extern const char *const should_signhdrs[];
QELSDK_API extern const char *const should_not_signhdrs[];

/* The text (and its stored length) of the first entry with `code`; NULL and
 * length 0 when none matches or `code` is negative. `len` may be NULL. */
QELSDK_API const char *dkim_code_to_name(const nametable *tbl, int code, unsigned int *len);
/* The code of the first entry whose text is exactly the `name_len` bytes of
 * `name` (case matters); -1 when none, or for NULL arguments or length 0. */
QELSDK_API int dkim_name_to_code(const nametable *tbl, const unsigned char *name,
                                 unsigned int name_len);

/* ------------------------------------------------------------------------ */
/* Library context                                                           */
/* ------------------------------------------------------------------------ */

typedef struct dkim_lib DKIM_LIB;
typedef struct dkim DKIM;
typedef struct dkim_siginfo DKIM_SIGINFO;
typedef struct dkim_set DKIM_SET;
typedef struct dkim_canon DKIM_CANON;
typedef struct dkim_header DKIM_HEADER;

/* A context with the defaults (flags 0, timeout 300 ms, clock drift 300 s,
 * query method from each signature, the four standard sender headers) and no
 * DNS lookup context: keys come from the caller. NULL when memory runs out
 * (logged). Owner: dkim_lib_close. */
QELSDK_API DKIM_LIB *dkim_lib_init(void);
/* Frees the context and everything it owns; 18 for NULL, else 0.
 * REQUIRES: every handle made from it is freed. OpenSSL state is left alone
 * (other parts of the process use it). */
QELSDK_API DKIM_ERR dkim_lib_close(DKIM_LIB *lib);

/* ------------------------------------------------------------------------ */
/* DNS lookup context of a library context                                   */
/* ------------------------------------------------------------------------ */

/* The binding of a library context to a DNS lookup context (one per
 * context, made with it): the context, whether it is the host's, and the
 * answer cache file. Written only while the library context is set up or
 * closed. */
typedef struct dkim_lib_resolver DKIM_RESOLVER;

/* A context as dkim_lib_init that owns a DNS lookup context of its own
 * (dkim_lib_init_resolver with the server, port, sizes, time-to-live values
 * and cache file), closed with it by dkim_lib_close, and runs the
 * asynchronous verification service with `max_ctx_number` contexts
 * (dkim_lib_init_async). `wait_timeout`, when not 0, becomes the per-key
 * wait in milliseconds (DKIM_OPTS_TIMEOUT). NULL, with nothing left behind,
 * for a `max_ctx_number` of 0 or any failure. */
QELSDK_API DKIM_LIB *dkim_lib_init_internal_resolver(unsigned int max_ctx_number,
                                                     const char *server, unsigned int port,
                                                     unsigned int wait_timeout,
                                                     unsigned int table_size,
                                                     unsigned int cache_size,
                                                     unsigned int nx_domain_ttl,
                                                     unsigned int cache_min_ttl,
                                                     const char *dump_file);
/* A context as dkim_lib_init that borrows the host's lookup context
 * `ex_resolver` (never closed or freed by the library: the host keeps it
 * running until dkim_lib_close) and runs the asynchronous service as above.
 * `wait_timeout` as above. Key queries need the host's context running
 * (until then they fail with DKIM_RESOLV_ERROR). NULL, with nothing left
 * behind, for a NULL context, a `max_ctx_number` of 0 or any failure. */
QELSDK_API DKIM_LIB *dkim_lib_init_external_resolver(unsigned int max_ctx_number,
                                                     unsigned int wait_timeout,
                                                     DUDI ex_resolver);
/* Binds the host's lookup context to `lib` as borrowed: 18 when either is
 * NULL, 7 when the library already owns a context of its own or runs the
 * asynchronous service on another one, else 0. */
QELSDK_API DKIM_ERR dkim_lib_set_resolver(DKIM_LIB *lib, DUDI ex_resolver);
/* Creates the library's own lookup context in `res` and starts its server
 * thread: 18 for NULL or a record that already owns one; 19 (logged with
 * the service's code) when a step fails, leaving no context; 0. The context
 * gets its query table, answer cache, zone map and the time-to-live options,
 * asks `server` (an IPv4 address or a name; NULL or empty: the system's
 * resolver configuration) on `port`, and is filled from the answer cache
 * file `dump_file` (used when `cache_size` is not 0; a file not there yet is
 * created when the context is closed). A cache file that exists and is
 * group- or world-writable is refused (19): anyone able to write it could
 * plant DNS answers (forged keys); the path is copied. */
QELSDK_API DKIM_ERR dkim_lib_init_resolver(DKIM_RESOLVER *res, const char *server,
                                           unsigned int port, unsigned int table_size,
                                           unsigned int cache_size, unsigned int nx_domain_ttl,
                                           unsigned int cache_min_ttl, const char *dump_file);
/* Releases the library's own lookup context of `res`: stops it, saves its
 * answer cache to the cache file when there is one, frees it (a borrowed
 * one is only forgotten); every step is tried and failures are logged. */
QELSDK_API void dkim_lib_close_resolver(DKIM_RESOLVER *res);

/* Subscribes the key query (TXT of "<selector>._domainkey.<domain>") of
 * `sig` on the bound lookup context into *node; `timeout` (milliseconds,
 * 0xffffffff: none) bounds the wait for a free query slot. 0 with the node
 * (release it with dudi_unsubscribe_node); DKIM_CBSTAT_BADPARAM with
 * *dudi_err ERBLE_BADPAR for missing arguments, no lookup context or a
 * signature whose keys are not fetched from DNS; DKIM_CBSTAT_ERROR with
 * ERBLE_BADPAR when the name is no DNS name, else with the service's code
 * (ERBLE_SRV: the context is not running; ERBLE_TIMEOUT: no free slot in
 * time). `dudi_err` may be NULL. */
QELSDK_API DKIM_CBSTAT dkim_lib_get_key_dns(DKIM_RESOLVER *res, DKIM_SIGINFO *sig, unsigned int timeout,
                                            DUDI_QUERY_NODE *node, DUDI_ERR *dudi_err);
/* Waits at most `wait_timeout` milliseconds until `node` is answered: 0, or
 * DKIM_CBSTAT_ERROR with the service's code (ERBLE_TIMEOUT when the time
 * ran out), DKIM_CBSTAT_BADPARAM for missing arguments. `dudi_err` may be
 * NULL. */
QELSDK_API DKIM_CBSTAT dkim_lib_wait_for_key(DKIM_RESOLVER *res, DUDI_QUERY_NODE node,
                                             unsigned int wait_timeout, DUDI_ERR *dudi_err);
/* The key record text of an answered key query into `out_buf` (*out_buflen
 * bytes on entry, the text and its NUL must fit; the text's length on
 * success): the character-strings of the one TXT record joined with no
 * separator (RFC 6376, 3.6.2.2). 0; DKIM_CBSTAT_MULTIANS for two or more
 * records; DKIM_CBSTAT_TRYAGAIN (ERBLE_NODATA) while the answer is
 * outstanding; DKIM_CBSTAT_ERROR with the service's code for a failed
 * query (ERBLE_NODATA or ERBLE_NXDOM: no record, ERBLE_TIMEOUT, ERBLE_SRV,
 * ...) or ERBLE_OK for a record that is not text; DKIM_CBSTAT_BADPARAM for
 * missing arguments or a text that does not fit. `dudi_err` may be NULL. */
QELSDK_API DKIM_CBSTAT dkim_lib_extract_key(DKIM_RESOLVER *res, DUDI_QUERY_NODE node, DUDI_ERR *dudi_err,
                                            unsigned char *out_buf, unsigned int *out_buflen);

/* ------------------------------------------------------------------------ */
/* Asynchronous verification service                                         */
/* ------------------------------------------------------------------------ */

/* A host hands a whole message to dkim_begin_chunk_verify and gets a
 * verification context at once; the library's worker thread parses it,
 * subscribes the key queries of its signatures on the lookup context and
 * verifies each signature as its key arrives; dkim_end_chunk_verify
 * collects the verdict, finishing the work in the caller's thread when keys
 * are still outstanding. The service belongs to contexts made with
 * dkim_lib_init_internal_resolver or dkim_lib_init_external_resolver (or
 * set up with dkim_lib_init_async after a lookup context is bound) and stops
 * with dkim_lib_close.
 *
 * Thread safety: submitting and collecting are safe from any threads; one
 * verification context is collected by one thread. */
typedef struct dkim_async_verify DKIM_ASYNC_VRF;

/* State of a verification context. */
typedef enum {
  DKIM_ASYNC_VRF_IDLE = 0,         /* free, or queued for the worker */
  DKIM_ASYNC_VRF_ABSORB = 1,       /* being parsed */
  DKIM_ASYNC_VRF_WAIT_DNS = 2,     /* key queries outstanding */
  DKIM_ASYNC_VRF_RESULT_READY = 3, /* verdict ready */
  DKIM_ASYNC_VRF_UNUSABLE = 4      /* failed for want of resources */
} DKIM_PROGRESS;

/* Sets up the service on `lib` with `max_ctx_number` verification contexts
 * and starts its worker; `wait_timeout` (milliseconds), when not 0, becomes
 * the per-key wait (DKIM_OPTS_TIMEOUT). 18 for NULL, a count of 0, no bound
 * lookup context or a service already set up; 6 when memory runs out; 20
 * when the worker or its wake-up node cannot be made. Nothing is left
 * behind on failure. While the lookup context is not running the worker
 * retries its wait every 10 ms.
 * REQUIRES: no handle of `lib` in use. */
QELSDK_API DKIM_ERR dkim_lib_init_async(DKIM_LIB *lib, unsigned int max_ctx_number, unsigned int wait_timeout);
/* Queues a copy of the `len` bytes of `msg` for verification and returns
 * its context, with *err 0 (or 20 when the worker could not be woken; it is
 * queued all the same). NULL with *err 18 for NULL or empty arguments or a
 * context without the service, 6 when every verification context is in use
 * or memory runs out. `err` is required. */
QELSDK_API DKIM_ASYNC_VRF *dkim_begin_chunk_verify(DKIM_LIB *lib, const char *msg, unsigned int len,
                                                   DKIM_ERR *err);
/* Collects the verdict of `vrf`: 23 (DKIM_NOT_READY) while the worker has
 * not parsed it yet (call again later); otherwise the context goes back to
 * the library and must not be used again. 0 with *verdict the result of
 * verification (as dkim_eom: 0 valid, 1 bad signature, 2 no signature,
 * 3 no key, 8 revoked, 21 try later (a key query timed out), 19 lookup
 * failure, ...); when keys are still outstanding the caller waits for them
 * for at most the per-key wait and the result is then the verdict itself
 * (0, 1, 3, ..., 21 when the wait ran out). For a message the service
 * could not handle for want of resources (state DKIM_ASYNC_VRF_UNUSABLE)
 * the result and *verdict are that failure (6, 7 or 17). 18 for NULL
 * arguments or a context already collected. `unused` is not read. */
QELSDK_API DKIM_ERR dkim_end_chunk_verify(DKIM_ASYNC_VRF *vrf, DKIM_ERR *verdict, DKIM *unused);
/* The state of `vrf`; DKIM_ASYNC_VRF_UNUSABLE for NULL. */
QELSDK_API DKIM_PROGRESS dkim_async_get_verify_progress(DKIM_ASYNC_VRF *vrf);
/* Start and stop the worker of a service set up by dkim_lib_init_async
 * (which starts it; dkim_lib_close stops it). 18 when the service is not set
 * up or the worker is already in the state asked; 20 when it cannot be
 * started or joined. */
QELSDK_API DKIM_ERR dkim_start_async_thread(DKIM_LIB *lib);
QELSDK_API DKIM_ERR dkim_stop_async_thread(DKIM_LIB *lib);

/* Options (see dkim_opts_t). Both return 18 for a NULL context or pointer,
 * a length of 0 or an unknown option.
 * Value options (FLAGS, TIMEOUT, QUERYMETHOD, FIXEDTIME, SIGNATURETTL,
 * CLOCKDRIFT): set copies `len` bytes (1 to 4, else 17 and no change) over the
 * start of the 4-byte field; get writes the 4-byte value (`len` below 4: 17).
 * Pointer options (SENDERHDRS, MUSTBESIGNED): set stores `ptr` itself (the
 * caller's array, which must outlive the context); get writes the stored
 * pointer into *(void **)ptr (`len` below sizeof(void *): 17).
 * ALWAYSHDRS: set copies the first 64 names of the NULL-terminated array
 * `ptr` (6 when memory runs out, the old table kept); get writes the
 * context's `const nametable *` into *(void **)ptr.
 * SIGNHDRS, SKIPHDRS: set checks that "^(from|<names>)$" fits 1025 bytes
 * (17 otherwise) and keeps nothing; get returns 18. VERSION: 18. */
QELSDK_API DKIM_ERR dkim_set_option(DKIM_LIB *lib, dkim_opts_t opt, void *ptr, unsigned int len);
QELSDK_API DKIM_ERR dkim_get_option(DKIM_LIB *lib, dkim_opts_t opt, void *ptr, unsigned int len);

/* Host callbacks; each setter returns 18 for a NULL context, else stores the
 * function (NULL removes it) and returns 0. */
typedef DKIM_CBSTAT (*dkim_sigs_cb)(DKIM *dkim, DKIM_SIGINFO **sigs, int nsigs);
typedef void *(*dkim_sig_alloc_cb)(void);
typedef void (*dkim_sig_free_cb)(void *sig_context);
typedef void (*dkim_sig_tagvalues_cb)(void *sig_context, dkim_param_t param,
                                      const unsigned char *value, unsigned int len);
typedef DKIM_CBSTAT (*dkim_policy_lookup_cb)(DKIM *dkim, unsigned char *query, int excheck,
                                             unsigned char *buf, unsigned int buflen,
                                             dkim_pqstat_t *qstatus);
QELSDK_API DKIM_ERR dkim_set_prescreen(DKIM_LIB *lib, dkim_sigs_cb func);
QELSDK_API DKIM_ERR dkim_set_final(DKIM_LIB *lib, dkim_sigs_cb func);
QELSDK_API DKIM_ERR dkim_set_signature_handler_alloc(DKIM_LIB *lib, dkim_sig_alloc_cb func);
QELSDK_API DKIM_ERR dkim_set_signature_handler_free(DKIM_LIB *lib, dkim_sig_free_cb func);
QELSDK_API DKIM_ERR dkim_set_signature_tagvalues(DKIM_LIB *lib, dkim_sig_tagvalues_cb func);
QELSDK_API DKIM_ERR dkim_set_policy_lookup(DKIM_LIB *lib, dkim_policy_lookup_cb func);

/* ------------------------------------------------------------------------ */
/* Message handle and intake                                                 */
/* ------------------------------------------------------------------------ */

/* A handle of unknown mode over `lib`. NULL without touching `statp` when
 * `lib` or `statp` is NULL; NULL with *statp = 6 when memory runs out; else
 * *statp = 0. `id` is kept by reference. Owner: dkim_free. */
QELSDK_API DKIM *dkim_new(DKIM_LIB *lib, const char *id, dkim_canon_t hdrcanon_alg,
                          dkim_canon_t bodycanon_alg, dkim_alg_t sign_alg, DKIM_ERR *statp);
/* Frees the handle and everything it owns; 18 for NULL, else 0. */
QELSDK_API DKIM_ERR dkim_free(DKIM *dkim);

/* One whole header field (`len` bytes, without its final line break; inner
 * line breaks kept). 18 for NULL, length 0 or a handle past its headers; 5
 * when the field is a DKIM-Signature that does not parse (the field is kept);
 * 6 when memory runs out. */
QELSDK_API DKIM_ERR dkim_header(DKIM *dkim, const unsigned char *hdr, unsigned int len);
/* End of headers: the mode's step; 18 for NULL, 7 for a handle of unknown
 * mode, 10 while the mode's step is not available in this build. */
QELSDK_API DKIM_ERR dkim_eoh(DKIM *dkim);
/* A body piece: 18 for a NULL handle or buffer or an empty piece, 9 after the
 * end of message or on an unusable handle; else the canonicalisation
 * result. */
QELSDK_API DKIM_ERR dkim_body(DKIM *dkim, const unsigned char *buf, unsigned int buflen);
/* End of message: as dkim_eoh. 9 in the middle of raw-text intake. */
QELSDK_API DKIM_ERR dkim_eom(DKIM *dkim);
/* Raw message text in pieces of any size; a NULL buffer or length 0 ends
 * the input. Finds the header fields and the blank line itself and drives
 * dkim_header, dkim_eoh and dkim_body. 18 for NULL, 7 for data after the end
 * of input, 6 when memory runs out; else the result of the step it drove. */
QELSDK_API DKIM_ERR dkim_chunk(DKIM *dkim, const unsigned char *buf, unsigned int buflen);

QELSDK_API DKIM_ERR dkim_set_user_context(DKIM *dkim, const void *ctx);
QELSDK_API const void *dkim_get_user_context(DKIM *dkim);
/* DKIM_MODE_SIGN, DKIM_MODE_VERIFY or DKIM_MODE_UNKNOWN (also for NULL). */
QELSDK_API int dkim_getmode(DKIM *dkim);
/* Borrowed; NULL for NULL or when unset. */
QELSDK_API const char *dkim_getdomain(DKIM *dkim);
/* -1 for NULL. */
QELSDK_API int dkim_getpresult(DKIM *dkim);
/* The most body bytes an unfinished body hash still wants; 0xffffffff for
 * NULL or when one wants the whole body; 0 when none wants more. */
QELSDK_API unsigned int dkim_minbody(DKIM *dkim);
/* Folding column of the signature header (0 = none); 18 for NULL, 9 unless
 * a usable signing handle before its end of message. */
QELSDK_API DKIM_ERR dkim_set_margin(DKIM *dkim, unsigned int margin);
/* Identity for i=; copied. 18 for NULL arguments, 9 for a handle that does
 * not sign, 6 when memory runs out. */
QELSDK_API DKIM_ERR dkim_set_signer(DKIM *dkim, const char *signer);
/* A public key record (tag=value text) used instead of a DNS lookup;
 * copied. 18 for NULL arguments, length 0 or a handle that does not verify;
 * 6 when memory runs out. */
QELSDK_API DKIM_ERR dkim_set_public_key(DKIM *dkim, const char *key, unsigned int key_len);

/* ------------------------------------------------------------------------ */
/* Tag=value sets                                                            */
/* ------------------------------------------------------------------------ */

/* Parses `len` bytes of `str` as a tag list of `type`. With `is_syntax` 0 the
 * set is appended to the handle's list and kept even when bad (marked, and
 * skipped by its users); otherwise it is only checked and freed. 18 for a
 * NULL handle or text, length 0 or a bad type; 5 for a malformed text (a bad
 * byte, a missing "=", a repeated tag) or a missing required tag; 6 when
 * memory runs out; else 0. */
QELSDK_API DKIM_ERR dkim_process_set(DKIM *dkim, dkim_set_t type, const unsigned char *str,
                                     unsigned int len, void *udata, int is_syntax);
/* Adds a tag to a set: 18 for NULL arguments or an empty name, 7 for a set
 * of unknown type; a name not in the type's table is ignored (0); an existing
 * tag is replaced only with `force`. `value` must live as long as the set. */
QELSDK_API DKIM_ERR dkim_add_plist(DKIM *dkim, DKIM_SET *set, const unsigned char *param,
                                   unsigned int param_len, unsigned char *value,
                                   unsigned int value_len, int force);
/* The value of the tag with code `param_id` (borrowed, NUL-terminated) and
 * its length; NULL and 0 when absent. `outlen` may be NULL. */
QELSDK_API unsigned char *dkim_get_int_param(DKIM_SET *set, unsigned int param_id,
                                             unsigned int *outlen);
/* The value of the tag named `name` in the set type's table; NULL when
 * unknown or absent. */
QELSDK_API unsigned char *dkim_get_char_param(DKIM_SET *set, const char *name);
/* First / next set of `type` (DKIM_SETTYPE_ANY matches all) in list order. */
QELSDK_API DKIM_SET *dkim_set_first(DKIM *dkim, dkim_set_t type);
QELSDK_API DKIM_SET *dkim_set_next(DKIM_SET *set, dkim_set_t type);
/* 1 when the set failed to parse or lacks a required tag; -1 for NULL. */
QELSDK_API int dkim_set_isbad(const DKIM_SET *set);
/* Frees a set. REQUIRES: the caller has unlinked it from its handle. */
QELSDK_API void dkim_set_free(DKIM *dkim, DKIM_SET *set);

/* The inst-th (from 0) header field, in arrival order, whose lowered name has
 * `header_id` in sigheaders / whose name equals `name` ignoring case. */
QELSDK_API DKIM_HEADER *dkim_get_header_by_id(DKIM *dkim, int header_id, int inst);
QELSDK_API DKIM_HEADER *dkim_get_header_by_value(DKIM *dkim, const unsigned char *name,
                                                 int inst);
/* Accessors of a header field record: its whole text (borrowed,
 * NUL-terminated) and length, its name length. */
QELSDK_API const char *dkim_header_text(const DKIM_HEADER *hdr, unsigned int *len);
QELSDK_API unsigned int dkim_header_namelen(const DKIM_HEADER *hdr);

/* ------------------------------------------------------------------------ */
/* Canonicalisation and hashing (RFC 6376, 3.4 and 3.7)                      */
/* ------------------------------------------------------------------------ */

/* Adds a hash stream. `hdr_flag` 1: a header stream over the fields named by
 * `hdrlist` (colon-separated, borrowed until the stream is finished; repeated
 * names take fields bottom-up, RFC 6376 5.4.2) followed, when `sighdr` is
 * given, by that DKIM-Signature field with its b= value removed; without a
 * list a checking stream hashes no field (a signing handle selects them
 * all). `hdr_flag` 0: a body stream hashing at most `length` canonical
 * bytes (0xffffffff = all); an equal body stream is shared. `hashtype` is
 * DKIM_HASHTYPE_SHA1 or _SHA256. 18 for bad arguments, 6 for memory.
 * `cout` (may be NULL) receives the stream, owned by the handle. */
QELSDK_API DKIM_ERR dkim_add_canon(DKIM *dkim, int hdr_flag, dkim_canon_t canon, int hashtype,
                                   const unsigned char *hdrlist, unsigned int hdrlist_len,
                                   DKIM_HEADER *sighdr, unsigned int length, DKIM_CANON **cout);
/* Prepares every stream for hashing: 6 for memory, 7 for a bad hash type.
 * The two flags are not used. */
QELSDK_API DKIM_ERR dkim_canon_init(DKIM *dkim, int tmp, int keep);
/* Hashes the selected header fields into every unfinished header stream
 * (RFC 6376, 3.7). With `signing` every field of the message is selected, in
 * bottom-up order for repeated names, and the streams stay open for
 * dkim_canon_signature; otherwise each stream uses its own list, then its
 * signature field, and is finished. 17 for a header list of 4096 bytes or
 * more, 7 for too many fields or a list that cannot be built. */
QELSDK_API DKIM_ERR dkim_canon_runheaders(DKIM *dkim, int signing);
/* Signing: hashes `hdr` (the signature field) without its line end into
 * every unfinished header stream and finishes them. */
QELSDK_API DKIM_ERR dkim_canon_signature(DKIM *dkim, DKIM_HEADER *hdr);
/* Feeds a body piece to every unfinished body stream; 18 for NULL or empty. */
QELSDK_API DKIM_ERR dkim_canon_bodychunk(DKIM *dkim, const unsigned char *buf,
                                         unsigned int buflen);
/* Finishes every unfinished body stream (RFC 6376, 3.4.3 and 3.4.4 at the
 * end of the body). */
QELSDK_API DKIM_ERR dkim_canon_closebody(DKIM *dkim);
/* The final digest of a finished stream (20 bytes SHA-1, 32 SHA-256),
 * borrowed from the stream. 18 for NULL arguments, 9 when not finished. */
QELSDK_API DKIM_ERR dkim_canon_getfinal(DKIM_CANON *canon, unsigned char **digest,
                                        unsigned int *dlen);
/* Canonical bytes hashed so far by a stream; 0 for NULL. */
QELSDK_API unsigned int dkim_canon_getwrote(const DKIM_CANON *canon);
/* As dkim_minbody. */
QELSDK_API unsigned int dkim_canon_minbody(DKIM *dkim);
/* Frees every stream of the handle. */
QELSDK_API void dkim_canon_cleanup(DKIM *dkim);

/* ------------------------------------------------------------------------ */
/* Signing (RFC 6376 with RFC 8301: rsa-sha256, keys of 1024 bits or more)   */
/* ------------------------------------------------------------------------ */

/* A signing handle. `secretkey` is the PEM private key text (copied),
 * `selector` and `domain` are copied, `length` is the number of body bytes to
 * sign (0xffffffff: all; any other value adds l=). NULL with *statp = 18 for
 * a NULL context, an empty or NULL key, selector or domain, a method other
 * than simple or relaxed, or an algorithm other than rsa-sha256 (rsa-sha1 is
 * refused: RFC 8301); NULL for a NULL `statp`; NULL with 6 when memory runs
 * out. The message then goes in through dkim_header/dkim_eoh/dkim_body or
 * dkim_chunk, and dkim_eom signs it: 5 when the message has no From field,
 * 18 when the key is not an RSA key of at least 1024 bits, 6 when the key
 * text does not parse. Owner: dkim_free. */
QELSDK_API DKIM *dkim_sign(DKIM_LIB *lib, const char *id, const char *secretkey,
                           const char *selector, const char *domain,
                           DKIM_CANON_METHOD hdrcanonalg, DKIM_CANON_METHOD bodycanonalg,
                           DKIM_SIGN_ALG signalg, unsigned int length, DKIM_ERR *statp);
/* The DKIM-Signature value of a signed handle, folded at the handle's margin
 * (dkim_set_margin; default 75) with the column starting at `in_offset`
 * (the bytes before it are the caller's, normally "DKIM-Signature: "). On
 * entry *pbuflen is the size of `buf`; on success (0) the value is written
 * from buf + in_offset, NUL-terminated, and *pbuflen is its length without
 * the NUL. 17 when it does not fit: *pbuflen is then the whole buffer size
 * needed (in_offset + value + NUL), so a second call with that size
 * succeeds. 18 for NULL arguments; 9 before dkim_eom or for a handle that
 * does not sign. */
QELSDK_API DKIM_ERR dkim_getsighdr(DKIM *dkim, unsigned char *buf, unsigned int in_offset,
                                   unsigned int *pbuflen);

/* ------------------------------------------------------------------------ */
/* Verification                                                              */
/* ------------------------------------------------------------------------ */

/* A verification handle; NULL for a NULL context or `statp`, NULL with 6 when
 * memory runs out. Keys: the key record given with dkim_set_public_key, else
 * the TXT record fetched through the library's DNS lookup context, waiting
 * at most DKIM_OPTS_TIMEOUT milliseconds per key (a context from
 * dkim_lib_init has none: such a signature ends the step with
 * DKIM_RESOLV_ERROR). A key query that times out ends the step with
 * DKIM_TRYLATER (never a bad signature), another lookup failure with
 * DKIM_RESOLV_ERROR; no record under the name is "no key", two or more
 * records are DKIM_SIGERROR_MULTIREPLY. dkim_eom gives the
 * verdict: 0 valid, 1 bad signature, 2 no signature, 3 no key, 4 cannot
 * verify, 8 revoked key, 11 key failure; 5 when the message has no usable
 * sender field; 12 to 14 from host callbacks; 24 for a message with only a
 * DomainKey-Signature. A DKIM-Signature field that does not parse is left
 * out and the others are still checked; when no field parses the verdict is
 * 4. rsa-sha1 signatures and keys under 1024 bits never verify (RFC 8301).
 * Owner: dkim_free. */
QELSDK_API DKIM *dkim_verify(DKIM_LIB *lib, const char *id, DKIM_ERR *statp);
/* Names the DNS key the record of dkim_set_public_key belongs to
 * ("<selector>._domainkey.<domain>", compared ignoring case; copied). The
 * record is used only for signatures whose s= and d= give that name; the
 * others get DKIM_SIGERROR_NOKEY without any lookup. Without a name the
 * record belongs to the s= and d= of the first parsed signature. 18 for NULL
 * arguments or a handle that does not verify, 6 when memory runs out. */
QELSDK_API DKIM_ERR dkim_set_public_key_name(DKIM *dkim, const char *key_name);
/* The list of signature records in field order (borrowed from the handle)
 * and its count. 18 for NULL arguments; 7 before the end of the headers. */
QELSDK_API DKIM_ERR dkim_getsiglist(DKIM *dkim, DKIM_SIGINFO ***sigs, int *nsigs);
/* The signature that decided the verdict (or that was made); NULL for NULL
 * or before there is one. Borrowed from the handle. */
QELSDK_API DKIM_SIGINFO *dkim_getsignature(DKIM *dkim);
/* Builds the signature list from the parsed DKIM-Signature fields (done by
 * the end of the headers; 0 at once when it exists). 2 with no usable
 * field, 24 with only a DomainKey-Signature, 6 when memory runs out. */
QELSDK_API DKIM_ERR dkim_aggregate_sigs(DKIM *dkim);
/* Checks one signature: key record, key tags, the RSA signature of the
 * header hash and, once the body is complete, the body hash. Faults of the
 * signature are recorded in it (dkim_sig_geterror) and give 0; the result is
 * 18 for bad arguments, 7 for internal faults, 6 for memory, 19 when a key
 * lookup failed and 21 when it timed out (the signature stays undecided).
 * Without a key from the caller the key is fetched through the library's
 * lookup context, waiting at most DKIM_OPTS_TIMEOUT milliseconds. */
QELSDK_API DKIM_ERR dkim_sig_process(DKIM *dkim, DKIM_SIGINFO *sig);
/* dkim_sig_process with the key record read from the answered key query
 * `node` when `*progress` is DKIM_ASYNC_VRF_WAIT_DNS (no key is read in
 * other states, and no query is made). 18 unless both are given. */
QELSDK_API DKIM_ERR dkim_sig_process_async(DKIM *dkim, DKIM_SIGINFO *sig, DUDI_QUERY_NODE node,
                                           DKIM_PROGRESS *progress);

/* Signature accessors; NULL record: 0 / NULL unless said otherwise. */
QELSDK_API unsigned int dkim_sig_getflags(DKIM_SIGINFO *sig);
QELSDK_API int dkim_sig_getbh(DKIM_SIGINFO *sig);
QELSDK_API DKIM_SIGERROR dkim_sig_geterror(DKIM_SIGINFO *sig);
/* Marks the signature ignored (for the prescreen callback). */
QELSDK_API void dkim_sig_ignore(DKIM_SIGINFO *sig);
/* 18 for NULL arguments; 9 while the key size is unknown. */
QELSDK_API DKIM_ERR dkim_sig_getkeysize(DKIM_SIGINFO *sig, unsigned int *bits);
QELSDK_API DKIM_ERR dkim_sig_getsignalg(DKIM_SIGINFO *sig, dkim_alg_t *alg);
/* The t= value in seconds since the epoch; 18 for NULL arguments, 9 when
 * the signature has none. */
QELSDK_API DKIM_ERR dkim_sig_getsigntime(DKIM_SIGINFO *sig, unsigned long long *when);
/* Either pointer may be NULL; 18 for a NULL record. */
QELSDK_API DKIM_ERR dkim_sig_getcanons(DKIM_SIGINFO *sig, dkim_canon_t *hdr, dkim_canon_t *body);
QELSDK_API void *dkim_sig_getcontext(DKIM_SIGINFO *sig);
/* Borrowed, NUL-terminated. */
QELSDK_API const unsigned char *dkim_sig_getselector(DKIM_SIGINFO *sig);
QELSDK_API const unsigned char *dkim_sig_getdomain(DKIM_SIGINFO *sig);
QELSDK_API unsigned int dkim_sig_getdomlen(DKIM_SIGINFO *sig);
/* The handle's body length, the body bytes hashed for the signature and its
 * limit (0xffffffff: none); any pointer may be NULL. 18 for NULL handle or
 * record. */
QELSDK_API DKIM_ERR dkim_sig_getcanonlen(DKIM *dkim, DKIM_SIGINFO *sig, unsigned int *msglen,
                                         unsigned int *canonlen, unsigned int *signlen);
/* The signer identity: the decoded i= (not terminated), else "@" + d=
 * (terminated). NULL `sig`: the deciding signature (9 when none). 18 for
 * NULL handle, buffer or size, size 0, or an i= that does not decode; 7
 * without d=; 17 when longer than the buffer; else 0 with *vallen = length
 * when it is below the size. */
QELSDK_API DKIM_ERR dkim_sig_getidentity(DKIM *dkim, DKIM_SIGINFO *sig, unsigned char *val,
                                         unsigned int *vallen);
/* 1 when the signature's h= names `hdr` (whole name, case ignored). */
QELSDK_API int dkim_sig_hdrsigned(DKIM_SIGINFO *sig, const unsigned char *hdr);
/* The header fields copied into z=, decoded: up to *pcnt pointers (valid
 * until the next call or dkim_free), *pcnt = the number of fields. NULL
 * `sig`: the first processed signature. 18 for NULL arguments or *pcnt 0;
 * 9 for a handle that does not verify, no such signature, or a bad escape;
 * 6 when memory runs out. */
QELSDK_API DKIM_ERR dkim_ohdrs(DKIM *dkim, DKIM_SIGINFO *sig, char **ptrs, int *pcnt);

/* ------------------------------------------------------------------------ */
/* Key records                                                               */
/* ------------------------------------------------------------------------ */

/* The key record text of a DNS TXT answer: `count` records, record i being
 * `lens[i]` bytes of character-strings (a length byte, then that many bytes)
 * at `rdata[i]`. The strings of the one record are joined with no separator
 * (RFC 6376, 3.6.2.2) into `out` (`*outlen` bytes on entry; the text and its
 * NUL must fit) and *outlen becomes the text's length. Returns
 * DKIM_CBSTAT_CONTINUE; DKIM_CBSTAT_NOTFOUND for no record;
 * DKIM_CBSTAT_MULTIANS for two or more; DKIM_CBSTAT_ERROR for a string that
 * runs past its record; DKIM_CBSTAT_BADPARAM for NULL arguments or a text
 * that does not fit. */
QELSDK_API DKIM_CBSTAT dkim_txt_to_key(const unsigned char *const *rdata,
                                       const unsigned int *lens, unsigned int count,
                                       unsigned char *out, unsigned int *outlen);
/* Reads the key record of `sig` (query method DKIM_QUERY_FILE) from a text
 * file of lines "<selector>._domainkey.<domain>" + one whitespace character
 * + record. On success (0) the record text (to the end of its line, not
 * terminated) is at the start of `buf` and its length in *buflen (`*buflen`
 * is the buffer's size on entry; longer lines are cut). 4 for an empty path
 * or no matching line; 6 for NULL arguments, a record without selector or
 * domain, another query method, or a file that cannot be opened. */
QELSDK_API DKIM_CBSTAT dkim_get_key_file(DKIM_SIGINFO *sig, const char *path, unsigned char *buf,
                                         unsigned int *buflen);

/* ------------------------------------------------------------------------ */
/* One-call interface                                                        */
/* ------------------------------------------------------------------------ */

/* Signs the `buf_len` bytes of `buf` and writes the whole field
 * "DKIM-Signature: <value>" with its NUL into `ret_header`. With
 * *ret_header_size above 16: 0 and *ret_header_size = field length + 1, or
 * 17 with the size needed in *ret_header_size. With 16 or less only the
 * size is learnt (17 and the size needed). `sign_len` below 0 signs the
 * whole body. 18 for a NULL or empty message or NULL outputs; otherwise
 * the results of dkim_sign, the intake and dkim_eom (the size is then left
 * alone). */
QELSDK_API DKIM_ERR dkim_sign_message(DKIM_LIB *dkim_lib, const char *buf, unsigned int buf_len,
                                      const char *secretkey, const char *selector,
                                      const char *domain, DKIM_CANON_METHOD hdr_canon_alg,
                                      DKIM_CANON_METHOD body_canon_alg, DKIM_SIGN_ALG sign_alg,
                                      int sign_len, char *ret_header, int *ret_header_size);
/* Verifies the message against `public_key`, the key record text of the
 * message's first signature (see dkim_set_public_key_name); no DNS query is
 * made. 18 for NULL or empty arguments; else the verdict of dkim_eom (see
 * dkim_verify) or the intake's result. */
QELSDK_API DKIM_ERR dkim_verify_message(DKIM_LIB *dkim_lib, const char *buf, unsigned int buf_len,
                                        const char *public_key);
/* As dkim_verify_message with the key named: `key_name` is
 * "<selector>._domainkey.<domain>" (as from dkim_get_domain_selector) and
 * the record is used only for signatures with that s= and d=. */
QELSDK_API DKIM_ERR dkim_verify_message_key(DKIM_LIB *dkim_lib, const char *buf,
                                            unsigned int buf_len, const char *key_name,
                                            const char *public_key);
/* The key name "<selector>._domainkey.<domain>" of one whole DKIM-Signature
 * field ("DKIM-Signature: " then the value). 0 with the name in
 * `domain_selector` and its length in *domain_selector_size; 17 with the
 * size needed (NUL included) when it does not fit. 18 for NULL arguments or
 * a length or size of 0; 7 for a field above 4096 bytes or not exactly one
 * signature; 1 for another field name or a signature without s= or d=; 5
 * for a value that does not parse. */
QELSDK_API DKIM_ERR dkim_get_domain_selector(DKIM_LIB *dkim_lib, const char *dkim_signature,
                                             unsigned int dkim_signature_len,
                                             char *domain_selector, int *domain_selector_size);

/* ------------------------------------------------------------------------ */
/* Author domain signing practices (RFC 5617)                                */
/* ------------------------------------------------------------------------ */

#define DKIM_PQSTAT_NOERROR 0
#define DKIM_PQSTAT_NXDOMAIN 1
#define DKIM_PQSTAT_ERROR 2
#define DKIM_PRESULT_NONE (-1)
#define DKIM_PRESULT_NXDOMAIN 0
#define DKIM_PRESULT_AUTHOR 1

typedef int dkim_policy_t;

/* Progress of a policy lookup that a host callback may ask to repeat. */
typedef struct dkim_pstate {
  unsigned int ps_pflags;  /* practice flags found so far */
  int ps_qstatus;          /* dkim_pqstat_t of the last query */
  int ps_state;            /* 0 nothing done, 1 domain checked, 2 practice read */
  dkim_policy_t ps_policy;
} DKIM_PSTATE;

/* Asks the host callback (dkim_set_policy_lookup) whether the author domain
 * exists, then for its "_adsp._domainkey" record, and stores the practice
 * (DKIM_POLICY_*; -1 when no record was parsed) in *pcode and the policy
 * result in the handle (dkim_getpresult). `pcode` and `pstate` may be NULL;
 * with a `pstate`, a callback's DKIM_CBSTAT_TRYAGAIN (result 14) saves the
 * progress so the call can be repeated. 18 for NULL, 9 for a signing
 * handle, 5 without an author domain, 4 without a callback; 12 to 15 from
 * the callback; 17 for an over-long name or flag list. */
QELSDK_API DKIM_ERR dkim_policy(DKIM *dkim, dkim_policy_t *pcode, DKIM_PSTATE *pstate);
/* The practice flags found by dkim_policy (1 "y", 2 "s"); 0 for NULL. */
QELSDK_API unsigned int dkim_getpolicyflags(DKIM *dkim);

/* ------------------------------------------------------------------------ */
/* Utilities                                                                 */
/* ------------------------------------------------------------------------ */

/* A growable NUL-terminated byte string. */
typedef struct dkim_dstring dkim_dstring;

/* NULL when a size is negative or 0 < maximum < initial; else a string with
 * at least 1024 bytes allocated and length below `maximum` (0 or less: no
 * limit). Owner: dkim_dstring_free. */
QELSDK_API dkim_dstring *dkim_dstring_new(int initial, int maximum);
QELSDK_API void dkim_dstring_free(dkim_dstring *ds);
/* Append: 1 on success; -1 for NULL, when the length would reach the limit,
 * or when memory runs out (logged). */
QELSDK_API int dkim_dstring_catn(dkim_dstring *ds, const unsigned char *str, unsigned int nbytes);
QELSDK_API int dkim_dstring_cat(dkim_dstring *ds, const unsigned char *str);
QELSDK_API int dkim_dstring_cat1(dkim_dstring *ds, int c);
/* Replace: 1 on success, 18 for NULL, 0 at the limit or on memory failure
 * (unchanged). */
QELSDK_API int dkim_dstring_copy(dkim_dstring *ds, const unsigned char *str, unsigned int len);
QELSDK_API void dkim_dstring_blank(dkim_dstring *ds);
/* Borrowed text (NULL for NULL); length (-1 for NULL); allocated bytes. */
QELSDK_API unsigned char *dkim_dstring_get(dkim_dstring *ds);
QELSDK_API int dkim_dstring_len(dkim_dstring *ds);
QELSDK_API int dkim_dstring_alloc(const dkim_dstring *ds);

/* A new NUL-terminated copy of `len` bytes; NULL for NULL, 0 or memory.
 * Owner: free(). */
QELSDK_API unsigned char *dkim_strdup(const unsigned char *str, unsigned int len);
/* Lowers A-Z in place up to the first colon. */
QELSDK_API void dkim_lowerhdr(unsigned char *str);
/* 0-15 for a hex digit (either case), else -1. */
QELSDK_API int dkim_hexchar(int c);
/* Removes every whitespace byte in place (lowering A-Z first when `lower`),
 * terminates the text; *count (may be NULL) = bytes kept. */
QELSDK_API void dkim_collapse(unsigned char *str, unsigned int *count, int lower);
/* Appends the names of `list` to a regular expression built in `buf`
 * (`buflen` bytes): "*" becomes ".*", "." becomes "\.", names joined by "|";
 * a "|" comes first when *pos is not NULL (*pos marks the end so far, NULL =
 * the buffer's first NUL). The text stays terminated; *pos = its end.
 * 18 for NULL buf, size 0, NULL or empty list; 17 when it does not fit (then
 * *pos is NULL when even the separator did not fit); else 0. */
QELSDK_API DKIM_ERR dkim_append_hdrlist(unsigned char *buf, unsigned int buflen,
                                        const char *const *list, unsigned char **pos);
/* Quoted-printable (RFC 2045) as used in DKIM tag values; the output is not
 * terminated. -1 for NULL or a bad escape; 0 for empty input or negative
 * size; else bytes written (never more than `outlen`). */
QELSDK_API int dkim_qp_decode(const unsigned char *in, unsigned char *out, int outlen);
/* Base64 (RFC 4648). Decode: characters outside the alphabet are skipped,
 * decoding stops at "="; -1 for NULL, size 0 or a dangling character, -2 when
 * the output is too small (three free bytes needed per started group); else
 * bytes written. Encode: -1 for NULL, count 0, size 0 or too small; else the
 * characters written (a NUL follows when room is left). */
QELSDK_API int dkim_base64_decode(const unsigned char *str, unsigned char *buf, unsigned int buflen);
QELSDK_API int dkim_base64_encode(const unsigned char *data, unsigned int datalen,
                                  unsigned char *buf, unsigned int buflen);
/* Splits an RFC 2822 address in place into user and domain (both pointing
 * into `addr`, NULL when absent). 0; 1 unbalanced comment; 2 unterminated
 * quoted string; 3 unterminated domain literal. */
QELSDK_API int rfc2822_mailbox_split(char *addr, char **user, char **domain);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_DKIM_H */
