/*
 * Resolver core of the DNS lookup service: base utilities and DNS wire
 * format.
 *
 *   - status codes and their texts, version, name tables, server address
 *     sets and record-data comparison;
 *   - allocation, read/write locks and the resolver's time type with
 *     saturating arithmetic (seconds since 2000-01-01 00:00:00 UTC);
 *   - an intrusive red-black tree;
 *   - MT19937 random number generators;
 *   - non-blocking IPv4 sockets with random source ports;
 *   - IPv4 and IPv6 address text;
 *   - memory-mapped files;
 *   - DNS codes and their names, domain names in wire form, the packet
 *     parser and the packet builder (RFC 1035, EDNS0 of RFC 6891);
 *   - a dig-like printer of packets and records.
 *
 * Results: functions return 0 or a positive count on success and a negative
 * `dns_status` on failure unless their comment says otherwise. Nothing here
 * throws.
 *
 * Thread safety: every function works on its arguments only and may run in
 * any thread, except where a comment names per-thread or static buffers
 * (code names, `dns_dntosp`, the printer's section names and address texts)
 * or shared default objects (`dns_mt_def`). Objects (`dns_mt`, `dns_parse`,
 * `dns_packet`, trees) belong to one thread at a time.
 */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_H
#define QELSDK_NEWERBL_RESOLVER_DNS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Status codes, version, name tables                                        */
/* ------------------------------------------------------------------------ */

/* Result codes of the resolver, its cache and these utilities. Never
 * renumbered: they cross the exported interface. */
typedef enum dns_status {
  DNS_E_NOERROR = 0,
  DNS_E_OK = 0,
  DNS_E_FAIL = -1,
  DNS_E_TEMPFAIL = -2,
  DNS_E_PROTOCOL = -3,
  DNS_E_NXDOMAIN = -4,
  DNS_E_NODATA = -5,
  DNS_E_NOMEM = -6,
  DNS_E_BADQUERY = -7,
  DNS_E_INVAL = -8,
  DNS_E_RFILE = -9,
  DNS_E_WFILE = -10,
  DNS_E_SFILE = -11,
  DNS_E_TFILE = -12,
  DNS_E_BUSY = -14,
  DNS_E_PERM = -15,
  DNS_E_FORMERR = -16,
  DNS_E_2BIG = -17,
  DNS_E_AFNOSUP = -18,
  DNS_E_NOSYS = -19,
  DNS_E_NOBUFS = -20,
  DNS_E_NOIFACE = -21,
  DNS_E_CANCEL = -22,
  DNS_E_CNLOOP = -23,
  /* Extended codes of the socket layer and the lock wrappers. */
  DNS_E_REFUSED = -1024,
  DNS_E_UNREACH = -1025,
  DNS_E_CONNBRK = -1026,
  DNS_E_NOTCONN = -1027,
  DNS_E_PROTONOSUP = -1028,
  DNS_E_DEADLK = -1029,
  DNS_E_AGAIN = -1030,
  DNS_E_TRUNC = -1031
} dns_status;

/* The text of a status: "successeful completion" for every value >= 0,
 * "unknown error" for codes without a text. Constant storage. */
QELSDK_API const char *dns_strerror(int err);

/* "15.0.2"; 0x0f000200; 17050. */
QELSDK_API const char *dns_version(void);
QELSDK_API unsigned dns_nversion(void);
QELSDK_API int dns_revision(void);

/* One row of a name table; a table ends with a row whose name is null. */
typedef struct dns_nameval {
  int val;
  const char *name; /* upper case */
} dns_nameval;

/* The value of the first row whose name equals `name` with its letters a-z
 * taken as upper case (other bytes exactly); -1 when none matches or an
 * argument is null. */
QELSDK_API int dns_findname(const dns_nameval *nv, const char *name);

/* Writes `prefix` upper-cased, "#", and `code` in signed decimal into `buf`
 * and returns `buf`. REQUIRES: buf holds strlen(prefix) + 13 bytes. */
QELSDK_API char *_dns_format_code(char *buf, const char *prefix, int code);

/* ------------------------------------------------------------------------ */
/* Allocation                                                                */
/* ------------------------------------------------------------------------ */

/* Byte sizes: unsigned 64-bit. */
typedef uint64_t dnsize_t;

/* The system allocator with 64-bit sizes; a size the platform cannot
 * represent (or an overflowing nmemb * size) gives null. A failed
 * `dns_realloc` leaves the old block valid. Memory from these is released
 * only with `dns_free`, which ignores null. */
QELSDK_API void *dns_malloc(dnsize_t size);
QELSDK_API void *dns_calloc(dnsize_t nmemb, dnsize_t size);
QELSDK_API void *dns_realloc(void *ptr, dnsize_t size);
QELSDK_API void dns_free(void *ptr);

/* ------------------------------------------------------------------------ */
/* Read/write lock                                                           */
/* ------------------------------------------------------------------------ */

/* A read/write lock over the platform's lock (opaque: its one field is the
 * platform lock). Safe for concurrent use once initialised. */
typedef struct dns_rwlock dns_rwlock;

/* Accepted by dns_rwlock_init and without further effect. */
#define DNS_RW_PREFER_READERS 0x10000

/* A zeroed, uninitialised lock object; null when memory is short. Release
 * with dns_rwlock_free (after dns_rwlock_destroy when it was initialised). */
QELSDK_API dns_rwlock *dns_rwlock_new(void);
/* Results: 0, DNS_E_INVAL for a null lock, or the platform error mapped:
 * EPERM DNS_E_PERM, EAGAIN DNS_E_AGAIN, ENOMEM DNS_E_NOMEM, EBUSY
 * DNS_E_BUSY, EINVAL DNS_E_INVAL, EDEADLK DNS_E_DEADLK, else DNS_E_FAIL. */
QELSDK_API int dns_rwlock_init(dns_rwlock *rwlock, int flags);
QELSDK_API int dns_rwlock_destroy(dns_rwlock *rwlock);
/* Frees the object without destroying the lock. Null is ignored. */
QELSDK_API void dns_rwlock_free(dns_rwlock *rwlock);
QELSDK_API int dns_rwlock_rdlock(dns_rwlock *rwlock);
QELSDK_API int dns_rwlock_tryrdlock(dns_rwlock *rwlock); /* DNS_E_BUSY when taken */
QELSDK_API int dns_rwlock_wrlock(dns_rwlock *rwlock);
QELSDK_API int dns_rwlock_trywrlock(dns_rwlock *rwlock); /* DNS_E_BUSY when taken */
QELSDK_API int dns_rwlock_unlock(dns_rwlock *rwlock);

/* ------------------------------------------------------------------------ */
/* Time                                                                      */
/* ------------------------------------------------------------------------ */

typedef int32_t dns_time; /* seconds since 2000-01-01 00:00:00 UTC */
typedef int32_t dns_msec; /* milliseconds */
typedef int32_t dns_usec; /* microseconds */

/* Unix time of 2000-01-01 00:00:00 UTC. */
#define DNS_TIME_EPOCH_OFFSET 946684800

#define DNS_TIME_INF 2147483647
#define DNS_MSEC_INF 2147483647
#define DNS_USEC_INF 2147483647
#define DNS_TIME_MAX 2147483646
#define DNS_MSEC_MAX 2147483646
#define DNS_USEC_MAX 2147483646
#define DNS_TIME_MIN (-2147483646)
#define DNS_MSEC_MIN (-2147483646)
#define DNS_USEC_MIN (-2147483646)

/* A point in time or a duration. Normalised: tv_usec in -999999..999999
 * and both fields of one sign (or zero). Infinite only when both fields are
 * 2147483647. */
typedef struct dns_timeval {
  dns_time tv_sec;
  dns_usec tv_usec;
} dns_timeval;

QELSDK_API extern const dns_timeval dns_tv_infinite; /* {2147483647, 2147483647} */
QELSDK_API extern const dns_timeval dns_tv_max;      /* {2147483646, 999999} */
QELSDK_API extern const dns_timeval dns_tv_min;      /* {-2147483646, -999999} */
QELSDK_API extern const dns_timeval dns_tv_zero;     /* {0, 0} */

/* The clock: Unix seconds - 946684800 (also stored in *t when t is not
 * null); with microseconds for dns_gettimeofday (tv not null). */
QELSDK_API dns_time dns_gettime(dns_time *t);
QELSDK_API void dns_gettimeofday(dns_timeval *tv);

/* Saturating arithmetic: results are normalised or one of the special
 * values, bounded to dns_tv_min..dns_tv_max; infinity is sticky. */
QELSDK_API int dns_timecmp_w(dns_timeval t1, dns_timeval t2);      /* -1, 0, 1 */
QELSDK_API dns_msec dns_timediff_msec_w(dns_timeval end, dns_timeval start);
QELSDK_API dns_timeval dns_timeadd_msec_w(dns_timeval tv, dns_msec msec);
QELSDK_API dns_timeval dns_timesumm_w(dns_timeval tv1, dns_timeval tv2);
QELSDK_API dns_timeval dns_timediff_w(dns_timeval tv1, dns_timeval tv2); /* tv1 - tv2 */
QELSDK_API dns_timeval dns_timemult_w(dns_timeval tv, int m);
/* Packed form: tv_sec then tv_usec, each big-endian 32 bits (8 bytes).
 * dns_tvpack_w returns d + 8. REQUIRES: 8 bytes at d resp. s. */
QELSDK_API unsigned char *dns_tvpack_w(unsigned char *d, dns_timeval tv);
QELSDK_API dns_timeval dns_tvunpack_w(const unsigned char *s);

/* ------------------------------------------------------------------------ */
/* Red-black tree (intrusive; the owner serialises access)                   */
/* ------------------------------------------------------------------------ */

/* A pointer-sized word: parent address plus colour bit. */
typedef uintptr_t dns_wsize_t;

/* Embedded in the caller's record. rb_parent holds the parent's address
 * with the colour in bit 0 (1 black, 0 red); 0 (plus colour) at the root.
 * A node whose rb_parent holds its own address is detached. Nodes lie on
 * 4-byte boundaries. */
typedef struct dns_rb_node {
  dns_wsize_t rb_parent;
  struct dns_rb_node *rb_right;
  struct dns_rb_node *rb_left;
} dns_rb_node;

typedef struct dns_chunk {
  struct dns_chunk *next;
} dns_chunk;

/* rb_chunk and rb_freep are a node pool an owner may keep beside the tree
 * (null when it keeps none); the tree operations use only rb_node. */
typedef struct dns_rb_root {
  dns_chunk *rb_chunk;
  void *rb_freep;
  dns_rb_node *rb_node;
} dns_rb_root;

#define DNS_RB_BLACK 1u
#define DNS_RB_RED 0u

/* Rebalances after the caller linked `node` as a red leaf: rb_parent = the
 * parent's address (colour bit clear), both children null, and `node`
 * stored in the parent's child field (or root->rb_node). */
QELSDK_API void dns_rb_insert_color(dns_rb_node *node, dns_rb_root *root);
/* Unlinks `node` and rebalances; the node's own fields are not cleared. */
QELSDK_API void dns_rb_erase(dns_rb_node *node, dns_rb_root *root);
/* Leftmost / rightmost node, null for an empty tree. */
QELSDK_API dns_rb_node *dns_rb_first(const dns_rb_root *root);
QELSDK_API dns_rb_node *dns_rb_last(const dns_rb_root *root);
/* In-order neighbours; null past the ends and for a detached node. */
QELSDK_API dns_rb_node *dns_rb_next(const dns_rb_node *node);
QELSDK_API dns_rb_node *dns_rb_prev(const dns_rb_node *node);

/* ------------------------------------------------------------------------ */
/* MT19937 random numbers (not thread-safe; null means dns_mt_def)            */
/* ------------------------------------------------------------------------ */

#define DNS_MT_N 624

/* State words in reverse order (the last element is the standard
 * generator's first word), drawn from the end of the array towards its
 * start. A zero-filled dns_mt is a valid unseeded generator. */
typedef struct dns_mt {
  uint32_t dnsmt_vec[DNS_MT_N];
  int32_t dnsmt_pos;   /* words not yet drawn since the last refresh */
  uint32_t dnsmt_initd; /* 1 once seeded */
} dns_mt;

/* Shared default generator; callers passing null serialise among
 * themselves. */
QELSDK_API extern dns_mt dns_mt_def;
/* 2^-32 and 2^-64, set by every seeding. */
QELSDK_API extern double dns_mt_2double32;
QELSDK_API extern double dns_mt_2double64;

/* 1998 initialisation (seed 0 becomes 4357). */
QELSDK_API void dns_mt_kseed(dns_mt *mt, uint32_t seed);
/* 2002 initialisation (std::mt19937's). */
QELSDK_API void dns_mt_xkseed(dns_mt *mt, uint32_t seed);
/* 624 given words become the state as they are (word k = seeds[k]).
 * REQUIRES: seeds holds 624 words. */
QELSDK_API void dns_mt_seed(dns_mt *mt, const uint32_t *seeds);
/* Seeds from the clock (seconds * 1000000 + microseconds, mod 2^32). */
QELSDK_API void dns_mt_tmseed(dns_mt *mt);
/* dns_mt_xkseed of 4 bytes of /dev/urandom resp. /dev/random (big-endian);
 * the clock when the device fails. */
QELSDK_API void dns_mt_udevseed(dns_mt *mt);
QELSDK_API void dns_mt_devseed(dns_mt *mt);
/* All 624 words from /dev/random; dns_mt_devseed when that fails. */
QELSDK_API void dns_mt_xdevseed(dns_mt *mt);
QELSDK_API uint32_t dns_mt_rand32(dns_mt *mt);
QELSDK_API uint64_t dns_mt_rand64(dns_mt *mt); /* first draw is the high half */
QELSDK_API uint16_t dns_mt_rand16(dns_mt *mt); /* (r ^ (r >> 16)) & 0xffff */

/* ------------------------------------------------------------------------ */
/* Sockets (IPv4 only; non-blocking, close-on-exec)                          */
/* ------------------------------------------------------------------------ */

typedef int32_t dnsock_t;
typedef int64_t dnssize_t; /* byte count or negative dns_status */

/* 16 bytes: the generic or the IPv4 socket address. */
typedef union dns_sockaddr {
  struct sockaddr sa;
  struct sockaddr_in sin;
} dns_sockaddr;

typedef enum dns_proto { DNS_PT_INVALID = -1, DNS_PT_UDP = 0, DNS_PT_TCP = 1 } dns_proto;
typedef enum dns_sopt { DNS_SO_TIMESTAMP = 1, DNS_SO_REUSEADDR = 2, DNS_SO_ERROR = 3 } dns_sopt;
typedef enum dns_sh { DNS_SH_IN = 0, DNS_SH_OUT = 1, DNS_SH_BOTH = 2 } dns_sh;

/* The resolver context (defined with the resolver core). */
typedef struct dns_ctx dns_ctx;

/* A bind hook: binds `sock` to `sa` and writes the bound address back into
 * `sa`; 0 or a negative status. */
typedef int dns_bind_fn(dns_ctx *ctx, dnsock_t sock, dns_proto proto, dns_sockaddr *sa,
                        void *udata);

/* A new socket bound to the local address `sa` through the context's bind
 * hook (dns_rndbind when `ctx` is null or installs none); the bound
 * address is written back into `sa`. The descriptor, or DNS_E_AFNOSUP for
 * a non-IPv4 `sa`, DNS_E_INVAL for another protocol, or the mapped error of
 * socket creation, option setting or binding (the socket is then closed). */
QELSDK_API dnsock_t dns_mksock(dns_ctx *ctx, dns_proto proto, dns_sockaddr *sa);
/* The default bind hook. A preset port is bound as given; otherwise up to
 * 10 random ports 1025..65535 are tried, then a port of the system's
 * choice. Ports come from the operating system's random source (getrandom);
 * `udata` (a generator in older callers) is not used for them. */
QELSDK_API int dns_rndbind(dns_ctx *ctx, dnsock_t sock, dns_proto proto, dns_sockaddr *sa,
                           void *udata);
QELSDK_API void dns_closesock(dnsock_t sock);
/* One datagram; *stm (when given) gets the time just before the successful
 * attempt. The byte count or a negative status; *_errno (when given) gets
 * the platform error of each failed call. */
QELSDK_API dnssize_t dns_sendto(dnsock_t sock, dns_sockaddr sa, const void *pkt, size_t plen,
                                dns_timeval *stm, int *_errno);
/* One datagram into buf; the sender into *sa, the kernel receive time (or
 * `now` without one) into *rtm. DNS_E_TRUNC when it did not fit. */
QELSDK_API dnssize_t dns_recvfrom(dnsock_t sock, void *buf, size_t len, dns_sockaddr *sa,
                                  dns_timeval *rtm, int *_errno, dns_timeval now);
QELSDK_API dnssize_t dns_send(dnsock_t sock, const void *pkt, size_t plen, int *_errno);
/* 0 at the end of the stream. */
QELSDK_API dnssize_t dns_recv(dnsock_t sock, void *buf, size_t len, int *_errno);
/* 0, DNS_E_AGAIN while in progress, or a negative status. */
QELSDK_API int dns_connect(dnsock_t sock, const dns_sockaddr *sa, int *_errno);
QELSDK_API int dns_shutdown(dnsock_t sock, dns_sh how, int *_errno);
/* DNS_SO_TIMESTAMP, DNS_SO_REUSEADDR, DNS_SO_ERROR (read only); others
 * DNS_E_INVAL; a bad descriptor or non-socket DNS_E_INVAL, else DNS_E_FAIL. */
QELSDK_API int dns_getsockopt(dnsock_t sock, dns_sopt sopt, int *val);
QELSDK_API int dns_setsockopt(dnsock_t sock, dns_sopt sopt, int val);

/* ------------------------------------------------------------------------ */
/* Address text                                                              */
/* ------------------------------------------------------------------------ */

/*
 * Parses the address text `src` of family `af` into network-order bytes at
 * `dst`.
 *   af 2 (AF_INET): exactly four decimal parts, each of at least one digit
 *     and a value of at most 255 (leading zeros allowed: "010" is 10),
 *     joined by "." with nothing before, between or after; writes 4 bytes
 *     and returns 1, else returns 0 (dst untouched).
 *   af 10 (AF_INET6): an IPv6 address text (RFC 4291 2.2: eight groups of
 *     hex digits of value at most ffff, any number of leading zeros
 *     allowed, one "::" for a run of zero groups,
 *     and optionally a final dotted IPv4 part read by the rule above after
 *     at most six groups); writes 16 bytes and returns 1, else returns 0
 *     (dst untouched).
 *   any other family: returns -1 with errno EAFNOSUPPORT.
 * A null `src` or `dst` returns 0.
 * REQUIRES: dst has room for 4 (af 2) or 16 (af 10) bytes.
 */
QELSDK_API int dns_pton(int af, const char *src, void *dst);

/*
 * Writes the text of the address `src` (4 or 16 bytes, network order) into
 * `dst` of `size` bytes, NUL-terminated, and returns `dst`. Null with errno
 * ENOSPC when `size` is below 16 (IPv4) or 40 (IPv6) whatever the text's
 * length, with EAFNOSUPPORT for another family, with EINVAL for a null
 * `src` or `dst`. IPv6 text: lower-case hex groups, the longest run (first
 * on a tie) of at least two zero groups as "::", and the dotted forms
 * ::a.b.c.d and ::ffff:a.b.c.d.
 */
QELSDK_API const char *dns_ntop(int af, const void *src, char *dst, size_t size);

/* ------------------------------------------------------------------------ */
/* Memory-mapped files                                                       */
/* ------------------------------------------------------------------------ */

#define DNS_MMP_NONE 0
#define DNS_MMP_READ 1
#define DNS_MMP_WRITE 2
#define DNS_MMP_EXEC 4
#define DNS_MMF_SHARED 1  /* changes go to the file */
#define DNS_MMF_PRIVATE 2 /* changes stay in memory until written back */

typedef struct dns_mm {
  void *dnsmm_base;    /* page-aligned start, null when mapping failed */
  dnsize_t dnsmm_size; /* bytes mapped */
  int32_t dnsmm_flags; /* flags given to dns_mmap */
  int32_t dnsmm_pad;   /* reserved */
  char *dnsmm_fname;   /* owned write-back target of a private mapping */
} dns_mm;

/* Maps `size` bytes of file `fd` (anonymous memory for fd -1) from
 * `offset`; size 0 maps a file from `offset` to its end. Returns the
 * address of `offset` in the mapping, or null with errno set: EINVAL for a
 * null mm, size >= 2^32, offset outside 0..2147483647, offset + size beyond
 * 2^32 - 1, a file shorter than offset + size, or anonymous size 0; EFBIG
 * for a negative file size; the platform's error otherwise. */
QELSDK_API void *dns_mmap(dns_mm *mm, int fd, dnsize_t size, int64_t offset, int prot, int flags);
/* Private mapping: keeps a copy of fname as write-back target; shared:
 * clears it. 0, DNS_E_NOMEM, DNS_E_INVAL for a null mm. */
QELSDK_API int dns_mmap_set_fname(dns_mm *mm, const char *fname);
/* dns_mdump_file(mm, mm->dnsmm_fname). */
QELSDK_API int dns_mdump(dns_mm *mm);
/* fname null: synchronous flush of the mapping (0 or -1 with errno).
 * Otherwise writes the whole mapping into a new unique file in fname's
 * directory, flushes it to disk and renames it over fname: 0; -1 when the
 * temporary file cannot be made or the rename fails; DNS_E_WFILE when a
 * write or flush fails. fname is unchanged on every failure. */
QELSDK_API int dns_mdump_file(dns_mm *mm, const char *fname);
QELSDK_API int dns_mlock(dns_mm *mm);   /* 0 or -1 with errno */
QELSDK_API int dns_munlock(dns_mm *mm); /* 0 or -1 with errno */
/* Frees the write-back name and unmaps; null is ignored. */
QELSDK_API void dns_munmap(dns_mm *mm);

/* ------------------------------------------------------------------------ */
/* Server address sets: consecutive 16-byte IPv4 socket addresses             */
/* ------------------------------------------------------------------------ */

/* The first entry; null when size < 16 or it is not IPv4. */
QELSDK_API dns_sockaddr *dns_sas_first(void *sas, size_t size);
/* The entry after `cur`; null when cur is not IPv4, fewer than 32 bytes
 * remain from cur to the end, or the next entry is not IPv4. */
QELSDK_API dns_sockaddr *dns_sas_next(void *sas, size_t size, const dns_sockaddr *cur);
/* Appends `sa` at *cur: 0 and *cur += 16; DNS_E_AFNOSUP for another
 * family; DNS_E_NOBUFS with *size = needed size when fewer than 16 bytes
 * remain; DNS_E_INVAL for null arguments or *cur outside the buffer. */
QELSDK_API int dns_sas_add(void *sas, size_t *size, unsigned char **cur, const dns_sockaddr *sa);

#ifdef __cplusplus
}
#endif

#include "dns_wire.h"

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_H */
