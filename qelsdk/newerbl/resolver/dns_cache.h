/*
 * DNS answer cache of the resolver: a byte store of expiring records in
 * process memory or in a memory-mapped file, the DNS meaning on top of it
 * (answer records, the cacher with its supersede rules and CNAME search),
 * the locked cache object the resolver uses, and the dump file that carries
 * caches across restarts.
 *
 *   dns_cstorage  byte store: a hash index over TTL-class FIFO rings;
 *                 no lock of its own, one thread at a time (or readers
 *                 only) as its owner arranges.
 *   dns_cdata     one answer record (key + packed data); one thread at a
 *                 time.
 *   dns_cacher    DNS rules over a store reached through dns_csif; safe for
 *                 concurrent use when the dns_csif functions lock.
 *   dns_cache     store + cacher + one read/write lock; safe for
 *                 concurrent use (look-ups in parallel, changes alone).
 *   dns_cdump     dump file writer/reader; one thread at a time.
 *
 * Times are dns_time seconds since 2000-01-01 00:00 UTC; a `now` of 0 reads
 * the clock and a negative `now` is refused with DNS_E_INVAL. Times to live
 * are signed 32-bit seconds, positions and sizes unsigned 64-bit bytes.
 * Results are 0 (or a count) or a negative dns_status; nothing throws.
 * Include "dns.h".
 */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_CACHE_H
#define QELSDK_NEWERBL_RESOLVER_DNS_CACHE_H

#include "dns.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Byte store                                                                */
/* ------------------------------------------------------------------------ */

typedef struct dns_cstorage dns_cstorage;

#define DNS_CS_WRITING 1       /* set while a record is being written */
#define DNS_CS_MMAP 2          /* the store lives in a mapped file */
#define DNS_CS_NOFLUSH 0x10000 /* caller flag: never wash records out */

#define DNS_CS_MAXKEY 1024      /* longest key in bytes */
#define DNS_CS_MAXTTL 604800    /* largest time to live kept (7 days) */
#define DNS_CS_HSIZ 15          /* record header bytes */
#define DNS_CS_EMIN 17          /* smallest FIFO area in bytes */

/* One TTL class of a FIFO layout: records with a time to live up to
 * `dnscfs_maxttl` seconds go to it; `dnscfs_wgt` is its share of the space. */
typedef struct dns_cs_fspec {
  int dnscfs_maxttl;
  uint32_t dnscfs_wgt;
} dns_cs_fspec;

/* Key hash: never 0 for a key that is to be stored. */
typedef uint64_t dns_cstorage_hash_fn(void *arg, const void *key, uint16_t klen);
/* Key equality: nonzero when equal. */
typedef int dns_cstorage_eq_fn(void *arg, const void *k1, uint16_t l1, const void *k2, uint16_t l2);
/* Called for every record the ring washes out (not for deleted ones). */
typedef void dns_cstorage_flushook_fn(void *arg, const void *key, uint16_t klen, const void *data,
                                      uint32_t dlen, int ttl, uint32_t fifoi);

/* Memory stores; null on failure. Sizes are clamped to 128 .. 2^39 - 1.
 * init: one FIFO, fixed size (a size below 128 grows up to 128);
 * init_mem: one FIFO growing from `size` up to `maxsize`;
 * init_mfifo: the FIFO layout `spec` (normalised: sorted by max TTL, equal
 * max TTLs merged, zero weights dropped), fixed size. */
QELSDK_API dns_cstorage *dns_cstorage_init(dnsize_t size);
QELSDK_API dns_cstorage *dns_cstorage_init_mem(dnsize_t maxsize, dnsize_t size);
QELSDK_API dns_cstorage *dns_cstorage_init_mfifo(dnsize_t size, const dns_cs_fspec *spec, unsigned nspec);
/* fname null: as init_mfifo (uhsz must be 0); else a mapped store. */
QELSDK_API dns_cstorage *dns_cstorage_init_(const char *fname, dnsize_t size, const dns_cs_fspec *spec,
                                            unsigned nspec, uint64_t uhsz, int mmflags);
/* Frees a memory store or unmaps a mapped one; null is ignored. */
QELSDK_API void dns_cstorage_destroy(dns_cstorage *storage);

/* Writes a record into the FIFO chosen by `ttl` (resp. FIFO `fifoi`).
 * 0; DNS_E_INVAL (no memory, key over 1024 bytes, bad index, negative now);
 * DNS_E_FAIL (hash 0); DNS_E_NOBUFS (does not fit, or DNS_CS_NOFLUSH and
 * full); DNS_E_NOMEM (growing failed). *pos (may be null) gets the
 * record's position. */
QELSDK_API int dns_cstorage_put(dns_cstorage *storage, const void *key, uint16_t klen, const void *data,
                                uint32_t dlen, int ttl, uint64_t *pos, dns_time now);
QELSDK_API int dns_cstorage_put_to(dns_cstorage *storage, uint32_t fifoi, const void *key, uint16_t klen,
                                   const void *data, uint32_t dlen, int ttl, uint64_t *pos, dns_time now);
/* The data of the newest record with `key` whose remaining time to live is
 * at least `minttl` (DNS_TIME_MIN: expired ones too), inside the store and
 * valid until the next write; *dlen its length, *ttl (may be null) the
 * remaining time to live capped at 604800. Null when there is none. */
QELSDK_API const void *dns_cstorage_get(dns_cstorage *storage, const void *key, uint16_t klen, int minttl,
                                        uint32_t *dlen, int *ttl, dns_time now);
/* Removes every record with `key`: the count, DNS_E_INVAL or DNS_E_FAIL. */
QELSDK_API int dns_cstorage_delete(dns_cstorage *storage, const void *key, uint16_t klen, dns_time now);
/* Position of the newest record with `key`; 0 when none; DNS_E_INVAL. */
QELSDK_API int64_t dns_cstorage_pos(dns_cstorage *storage, const void *key, uint16_t klen);
QELSDK_API uint32_t dns_cstorage_fifoi(const dns_cstorage *storage, int ttl);
QELSDK_API int dns_cstorage_fifoi_bypos(const dns_cstorage *storage, uint64_t pos); /* -1: none */

/* A null function restores the built-in one (null argument). */
QELSDK_API void dns_cstorage_sethash(dns_cstorage *storage, dns_cstorage_hash_fn *hash, void *arg);
QELSDK_API void dns_cstorage_seteq(dns_cstorage *storage, dns_cstorage_eq_fn *eq, void *arg);
QELSDK_API void dns_cstorage_setflushook(dns_cstorage *storage, dns_cstorage_flushook_fn *hook, void *arg);
/* ORs the bits above 0xFFFF in; they are never cleared. */
QELSDK_API void dns_cstorage_setflags(dns_cstorage *storage, int flags);
QELSDK_API int dns_cstorage_getflags(const dns_cstorage *storage);
QELSDK_API uint32_t dns_cstorage_nfifo(const dns_cstorage *storage);
QELSDK_API uint64_t dns_cstorage_motion(const dns_cstorage *storage);
/* Counters: records written, look-ups found / not found, records deleted. */
QELSDK_API uint64_t dns_cstorage_nput(const dns_cstorage *storage);
QELSDK_API uint64_t dns_cstorage_ngetok(const dns_cstorage *storage);
QELSDK_API uint64_t dns_cstorage_ngetfail(const dns_cstorage *storage);
QELSDK_API uint64_t dns_cstorage_ndeleted(const dns_cstorage *storage);
/* Size of the store memory in bytes (grows only for init_mem stores). */
QELSDK_API uint64_t dns_cstorage_size(const dns_cstorage *storage);
QELSDK_API uint64_t dns_cstorage_nbucket(const dns_cstorage *storage);
/* FIFO statistics of the FIFO dns_cstorage_fifoi(spec.dnscfs_maxttl)
 * selects: average time to live written, count written, average remaining
 * time to live of live records washed out, count washed out. 0. */
QELSDK_API int dns_cstorage_get_avg_inttl(const dns_cstorage *storage, dns_cs_fspec spec, int *out);
QELSDK_API int dns_cstorage_get_incnt(const dns_cstorage *storage, dns_cs_fspec spec, uint32_t *out);
QELSDK_API int dns_cstorage_get_avg_wottl(const dns_cstorage *storage, dns_cs_fspec spec, int *out);
QELSDK_API int dns_cstorage_get_wocnt(const dns_cstorage *storage, dns_cs_fspec spec, uint32_t *out);

/* The built-in key hash (store hash, 0 replaced by 1) and its core: a
 * MurmurHash64A variant (no seed, big-endian blocks, multiply before XOR). */
QELSDK_API uint64_t dns_cstorage_hash(void *arg, const void *key, uint16_t klen);
QELSDK_API uint64_t dns_cstorage_murmur(const void *key, unsigned len);

/* Mapped store (file layout: 16-byte file header, user header of `uhsz`
 * bytes, store header of 128 + 64 x FIFOs bytes, store memory; fields at
 * fixed offsets, little-endian). Opening reuses a sound file whose layout
 * agrees with the request and otherwise rebuilds it empty; `size` 0 reuses
 * any sound file and never creates. uhsz bit 63: accept the file's user
 * header size; bit 62: never create. mmflags DNS_MMF_PRIVATE maps
 * copy-on-write (written back by dns_cstorage_mdump); otherwise shared.
 * Null (errno EINVAL for a null name) on failure. */
#define DNS_CS_UHSZ_ANY (UINT64_C(1) << 63)
#define DNS_CS_UHSZ_NOCREATE (UINT64_C(1) << 62)
QELSDK_API dns_cstorage *dns_cstorage_init_mmap(const char *fname, dnsize_t size, uint64_t uhsz, int mmflags);
/* User header: pointer into the mapping / copy (DNS_E_NOBUFS when *uhsz
 * is smaller; *uhsz always gets the size) / overwrite (size must match).
 * DNS_E_BADQUERY for a memory store. */
QELSDK_API int dns_cstorage_getuhdr_ptr(dns_cstorage *storage, void **uhdr, uint64_t *uhsz);
QELSDK_API int dns_cstorage_getuhdr(dns_cstorage *storage, void *uhdr, uint64_t *uhsz);
QELSDK_API int dns_cstorage_setuhdr(dns_cstorage *storage, const void *uhdr, uint64_t uhsz);
/* Optionally locks the mapping in memory, then touches every page (last
 * first). DNS_E_INVAL for a memory store. */
QELSDK_API int dns_cstorage_mload(dns_cstorage *storage, int locked);
QELSDK_API int dns_cstorage_munload(dns_cstorage *storage);
/* Shared mapping: synchronous flush; private: written to a new file that
 * replaces the original. 0 or the failure of dns_mdump. */
QELSDK_API int dns_cstorage_mdump(dns_cstorage *storage);

/* Iteration over the records not deleted, FIFO by FIFO, oldest first.
 * Valid only while the store is not written. */
typedef struct dns_cstorage_iter {
  uint64_t dnscsi_pos;
  uint32_t dnscsi_fifoi;
  dns_time dnscsi_now;
} dns_cstorage_iter;

/* 1 positioned, 0 no (more) record, DNS_E_INVAL. */
QELSDK_API int dns_cstorage_iter_init(dns_cstorage_iter *iter, dns_cstorage *storage, dns_time now);
QELSDK_API int dns_cstorage_iter_next(dns_cstorage_iter *iter, dns_cstorage *storage);
QELSDK_API int dns_cstorage_iter_rewind(dns_cstorage_iter *iter, dns_cstorage *storage);
QELSDK_API int dns_cstorage_fifo_iter_init(dns_cstorage_iter *iter, dns_cstorage *storage, uint32_t fifoi,
                                           dns_time now);
QELSDK_API int dns_cstorage_fifo_iter_next(dns_cstorage_iter *iter, dns_cstorage *storage);
QELSDK_API int dns_cstorage_fifo_iter_rewind(dns_cstorage_iter *iter, dns_cstorage *storage);
/* The current record (pointers into the store); ttl = deadline - now,
 * saturated at DNS_TIME_MIN. 0 or DNS_E_INVAL. */
QELSDK_API int dns_cstorage_iter_get(const dns_cstorage_iter *iter, dns_cstorage *storage, const void **key,
                                     uint16_t *klen, const void **data, uint32_t *dlen, int *ttl);
/* Rewrites the current record's data (same length, else DNS_E_BADQUERY)
 * and deadline (iterator time + ttl, ttl capped at 604800). */
QELSDK_API int dns_cstorage_iter_update(const dns_cstorage_iter *iter, dns_cstorage *storage, const void *data,
                                        uint32_t dlen, int ttl);
QELSDK_API int dns_cstorage_iter_fspec(const dns_cstorage_iter *iter, const dns_cstorage *storage,
                                       dns_cs_fspec *spec);
/* 0 when the store is structurally sound, -1 at the first broken invariant
 * (a chain cycle included). Changes nothing. */
QELSDK_API int dns_cstorage_verify(dns_cstorage *storage);

/* ------------------------------------------------------------------------ */
/* Answer records                                                            */
/* ------------------------------------------------------------------------ */

typedef struct dns_cdata dns_cdata;

/* Key and data layout (stored format). */
#define DNS_CB_KHSIZ 2 /* key: type u16 BE, then the owner wire name */
#define DNS_CB_KDN 2
#define DNS_CB_DHSIZ 3 /* data: flags byte, record count u16 BE, records */
#define DNS_CB_RCODE 0x0F
#define DNS_CB_AA 0x10
#define DNS_CB_SOA 0x20
#define DNS_CB_MAXKEY 257

#define DNS_CD_AA 0x10
#define DNS_CD_SOA 0x20
#define DNS_CD_RO 0x100
#define DNS_CD_FQRR 0x200
#define DNS_CD_EXPIRED 0x400
#define DNS_CD_XSEARCH 0x800
#define DNS_CD_FORCE_EXPIRED 0x1000
#define DNS_CD_PUB 0x1C10

/* A new record with an `isize`-byte buffer; null when memory runs out. */
QELSDK_API dns_cdata *dns_cdata_init(unsigned isize);
QELSDK_API void dns_cdata_free(dns_cdata *cdata);
/* Starts a record for owner `dn` (null: no key). 0, DNS_E_PERM, DNS_E_NOMEM. */
QELSDK_API int dns_cdata_setdn(dns_cdata *cdata, const dnsc_t *dn);
/* Raw stored key bytes. 0, DNS_E_INVAL, DNS_E_PERM, DNS_E_NOMEM. */
QELSDK_API int dns_cdata_setkey(dns_cdata *cdata, const void *key, unsigned ksiz);
/* Copies the owner name into dn (room for 255 bytes) and its length into
 * *dnsiz; null dn: length only and DNS_E_NOBUFS. 0. */
QELSDK_API int dns_cdata_dn(const dns_cdata *cdata, dnsc_t *dn, unsigned *dnsiz);
/* Raw stored data bytes (with its header) and remaining time to live. */
QELSDK_API int dns_cdata_setdata(dns_cdata *cdata, const void *data, unsigned dsiz, int ttl);
/* Appends one record of the record set / the SOA of a negative answer. `p`
 * is the parse state of rr's packet, or null for plain uncompressed data.
 * 0, DNS_E_INVAL, DNS_E_PERM, DNS_E_BADQUERY, DNS_E_PROTOCOL, DNS_E_NOMEM. */
QELSDK_API int dns_cdata_addrr(dns_cdata *cdata, const dns_rr *rr, const dns_parse *p);
QELSDK_API int dns_cdata_addsoa(dns_cdata *cdata, const dns_rr *rr, const dns_parse *p);
/* Reading: rr->dnsrr_dptr / dnsrr_dsz is the caller's buffer. 1 with a
 * record, 0 at the end, DNS_E_NOBUFS (dnsrr_dsz = size needed),
 * DNS_E_PROTOCOL for a stored value that runs past its end, DNS_E_INVAL,
 * DNS_E_BADQUERY. */
QELSDK_API void dns_cdata_rewind(dns_cdata *cdata);
QELSDK_API int dns_cdata_nextrr(dns_cdata *cdata, dns_rr *rr);
QELSDK_API int dns_cdata_getsoa(dns_cdata *cdata, dns_rr *rr);

QELSDK_API int dns_cdata_typ(const dns_cdata *cdata);
QELSDK_API void dns_cdata_settyp(dns_cdata *cdata, int typ);
QELSDK_API int dns_cdata_cls(const dns_cdata *cdata);
QELSDK_API void dns_cdata_setcls(dns_cdata *cdata, int cls);
QELSDK_API int dns_cdata_rcode(const dns_cdata *cdata);
QELSDK_API void dns_cdata_setrcode(dns_cdata *cdata, int rcode);
QELSDK_API int dns_cdata_ttl(const dns_cdata *cdata);
QELSDK_API void dns_cdata_setttl(dns_cdata *cdata, int ttl);
QELSDK_API unsigned dns_cdata_nrr(const dns_cdata *cdata);
QELSDK_API unsigned dns_cdata_numan(const dns_cdata *cdata);
QELSDK_API unsigned dns_cdata_nalias(const dns_cdata *cdata);
QELSDK_API int dns_cdata_getflags(const dns_cdata *cdata);
QELSDK_API void dns_cdata_setflags(dns_cdata *cdata, int flags);
/* The stored key and data bytes (valid until the record changes). */
QELSDK_API const dnsc_t *dns_cdata_key(const dns_cdata *cdata, unsigned *ksiz);
QELSDK_API const dnsc_t *dns_cdata_data(const dns_cdata *cdata, unsigned *dsiz);

/* ------------------------------------------------------------------------ */
/* Cacher                                                                    */
/* ------------------------------------------------------------------------ */

typedef struct dns_cacher dns_cacher;

typedef int dns_csif_pre(void *storage, void **cookie);
typedef void dns_csif_post(void *storage, void *cookie);
typedef int dns_csif_put(void *storage, void **cookie, const void *key, uint16_t klen, const void *data,
                         uint32_t dlen, int ttl, dns_time now);
/* Data length (data in *data, remaining time to live in *ttl), 0 when not
 * found, or a negative code. */
typedef int64_t dns_csif_get(void *storage, void **cookie, const void *key, uint16_t klen, int minttl,
                             const void **data, int *ttl, dns_time now);
/* Copies a found value into cdata at its write position instead. */
typedef int64_t dns_csif_get_(void *storage, dns_cdata *cdata, void **cookie, const void *key, uint16_t klen,
                              int minttl, int *ttl, dns_time now);
typedef int dns_csif_del(void *storage, void **cookie, const void *key, uint16_t klen, dns_time now);

/* How the cacher reaches its store; every pre/post function may be null. */
typedef struct dns_csif {
  void *dnssi_storage;
  dns_csif_pre *dnssi_preget;
  dns_csif_get_ *dnssi_get_;
  dns_csif_get *dnssi_get;
  dns_csif_post *dnssi_postget;
  dns_csif_pre *dnssi_preput;
  dns_csif_put *dnssi_put;
  dns_csif_post *dnssi_postput;
  dns_csif_pre *dnssi_predel;
  dns_csif_del *dnssi_del;
  dns_csif_post *dnssi_postdel;
} dns_csif;

#define DNS_CR_EXPIRED 1 /* callers may ask for expired answers */
#define DNS_CR_NCACHE 2  /* negative answers are stored */

typedef enum dns_cacher_opt {
  DNS_CROPT_FLAGS = 0,
  DNS_CROPT_DEFTTL = 1,
  DNS_CROPT_MINTTL = 2,
  DNS_CROPT_MAXALIAS = 3,
  DNS_CROPT_MAXTTL = 4
} dns_cacher_opt;

/* Debug events of the cacher (area 2). */
typedef enum dns_dcode_ch {
  DNS_D_CH_PUTOK = 0x20000,
  DNS_D_CH_GETOK = 0x20001,
  DNS_D_CH_GETNX = 0x20002,
  DNS_D_CH_DELOK = 0x20003,
  DNS_D_CH_DELNX = 0x20004,
  DNS_D_CH_WASHOUT = 0x20005,
  DNS_D_CH_PREPUTFAIL = 0x28000,
  DNS_D_CH_PUTFAIL = 0x28001,
  DNS_D_CH_PREGETFAIL = 0x28002,
  DNS_D_CH_GETFAIL = 0x28003,
  DNS_D_CH_PREDELFAIL = 0x28004,
  DNS_D_CH_DELFAIL = 0x28005
} dns_dcode_ch;

typedef struct dns_dcache {
  dns_cacher *dnsd_cacher;
  dns_cdata *dnsd_cdata;
  int dnsd_status;
} dns_dcache;

/* Runs with the cacher's debug mutex held; must not call the cacher. */
typedef void dns_cdbg_fn(dns_cacher *cacher, int event, dns_dcache *rec, void *ctx);

/* Defaults: default TTL 3600, min 0, max 604800, 16 aliases, no negative
 * caching. Null on failure. The store is not owned. */
QELSDK_API dns_cacher *dns_cacher_init(const dns_csif *csif);
QELSDK_API void dns_cacher_destroy(dns_cacher *cacher);
/* val points to an int, vsiz 4. 0, DNS_E_INVAL, DNS_E_BADQUERY (range). */
QELSDK_API int dns_cacher_setopt(dns_cacher *cacher, int opt, const void *val, unsigned vsiz);
QELSDK_API int dns_cacher_getopt(dns_cacher *cacher, int opt, void *val, unsigned vsiz);
QELSDK_API void dns_cacher_set_dbgfn(dns_cacher *cacher, dns_cdbg_fn *fn, void *ctx);
/* Stores the answer in cdata, removing what it supersedes: 0 (also when
 * the rules leave it out), DNS_E_INVAL, DNS_E_PROTOCOL or the store's code. */
QELSDK_API int dns_cacher_put(dns_cacher *cacher, dns_cdata *cdata, dns_time now);
/* Looks up cdata's key (with DNS_CD_XSEARCH: follows cached CNAMEs). The
 * number of answer sets and aliases found, 0 for nothing usable, or a code. */
QELSDK_API int dns_cacher_get(dns_cacher *cacher, dns_cdata *cdata, dns_time now);
/* Removes cdata's name and type (type 0xFFFF: every type): count or code. */
QELSDK_API int dns_cacher_delete(dns_cacher *cacher, dns_cdata *cdata, dns_time now);
QELSDK_API int dns_cacher_flush(dns_cacher *cacher, const void *key, uint16_t ksiz, const void *data, uint32_t dsiz,
                                int ttl);
QELSDK_API uint64_t dns_cacher_hash64(const void *key, uint16_t ksiz);
QELSDK_API int dns_cacher_kcmp(const void *key1, uint16_t ksiz1, const void *key2, uint16_t ksiz2);
QELSDK_API int dns_cacher_hkey(const void *key, unsigned ksiz, void *hkey, unsigned hksiz);

/* ------------------------------------------------------------------------ */
/* Cache front                                                               */
/* ------------------------------------------------------------------------ */

typedef struct dns_cache dns_cache;

/* A TTL class: same layout as dns_cs_fspec. */
typedef struct dns_ctbnd {
  int dnscb_maxttl;
  uint32_t dnscb_wgt;
} dns_ctbnd;

/* User header value of a mapped cache (host-order u32). */
#define DNS_CH_MMVER 0x05000000u

/* Constructors; null on failure (everything built so far released). */
QELSDK_API dns_cache *dns_cache_init(dnsize_t size);
QELSDK_API dns_cache *dns_cache_init_expn(dnsize_t maxsize, dnsize_t size);
QELSDK_API dns_cache *dns_cache_init_ttlbnd(dnsize_t size, const dns_ctbnd *tbnd, unsigned ntbnd);
QELSDK_API dns_cache *dns_cache_init_(const char *fname, dnsize_t size, const dns_ctbnd *tbnd, unsigned ntbnd,
                                      int mmflags);
QELSDK_API dns_cache *dns_cache_init_mmap(dnsize_t size, const char *fname, int mmflags);
/* REQUIRES: no thread uses the cache or its cacher any more. */
QELSDK_API void dns_cache_destroy(dns_cache *cache);
QELSDK_API dns_cacher *dns_cache_cacher(dns_cache *cache);
QELSDK_API dns_cstorage *dns_cache_storage(dns_cache *cache);
QELSDK_API int dns_cache_verify(dns_cache *cache);
QELSDK_API uint64_t dns_cache_motion(dns_cache *cache);
QELSDK_API int dns_cache_avg_inttl(dns_cache *cache, dns_ctbnd bnd, int *in_ttl);
QELSDK_API int dns_cache_get_incnt(dns_cache *cache, dns_ctbnd bnd, uint32_t *in_cnt);
QELSDK_API int dns_cache_avg_wottl(dns_cache *cache, dns_ctbnd bnd, int *washout_ttl);
QELSDK_API int dns_cache_get_wocnt(dns_cache *cache, dns_ctbnd bnd, uint32_t *wo_cnt);
QELSDK_API int dns_cache_mdump(dns_cache *cache);
QELSDK_API int dns_cache_mload(dns_cache *cache, int locked);
QELSDK_API int dns_cache_munload(dns_cache *cache);
/* The cache's lock, for callers that work on the store directly (the
 * dump): shared or exclusive; 0 or a lock code. */
QELSDK_API int dns_cache_rdlock(dns_cache *cache);
QELSDK_API int dns_cache_wrlock(dns_cache *cache);
QELSDK_API void dns_cache_rdunlock(dns_cache *cache);
QELSDK_API void dns_cache_wrunlock(dns_cache *cache);

/* ------------------------------------------------------------------------ */
/* Dump file                                                                 */
/* ------------------------------------------------------------------------ */

typedef struct dns_cdump dns_cdump;
typedef struct dns_cdview dns_cdview;

#define DNS_CDUMP_SIGNATURE 0x68E4488Eu
#define DNS_CDUMP_VERSION 0x05000000u

/* Writing: save_init (descriptor at its current position; dup'ed), any
 * number of save_cache, save_finish (always frees). */
QELSDK_API dns_cdump *dns_cdump_save_init(int out, dns_time now);
QELSDK_API int dns_cdump_save_cache(dns_cdump *cdump, dns_cache *cache, const void *udata, uint32_t udsz);
QELSDK_API int dns_cdump_save_finish(dns_cdump *cdump);

/* Reading. Section moves: 1 selected, 0 none, or a code. */
QELSDK_API dns_cdump *dns_cdump_load_init(int in, dns_time now);
QELSDK_API int dns_cdump_first_cache(dns_cdump *cdump);
QELSDK_API int dns_cdump_last_cache(dns_cdump *cdump);
QELSDK_API int dns_cdump_next_cache(dns_cdump *cdump);
QELSDK_API int dns_cdump_prev_cache(dns_cdump *cdump);
/* 1 copied, 0 none; DNS_E_NOMEM when size is smaller (*written = size). */
QELSDK_API int dns_cdump_get_udata(dns_cdump *cdump, void *buf, uint32_t size, uint32_t *written);
/* 0; DNS_E_NODATA for an empty section; DNS_E_FORMERR (key over 257 bytes
 * or data length 0); DNS_E_RFILE (short read); records loaded before a
 * failure stay. */
QELSDK_API int dns_cdump_load_cache(dns_cdump *cdump, dns_cache *cache);
QELSDK_API int dns_cdump_load_finish(dns_cdump *cdump);
QELSDK_API uint32_t dns_cdump_version(const dns_cdump *cdump);
QELSDK_API uint32_t dns_cdump_signature(const dns_cdump *cdump);
QELSDK_API uint32_t dns_cdump_ccount(const dns_cdump *cdump);
QELSDK_API uint64_t dns_cdump_rcount(const dns_cdump *cdump);

/* Views: the records of the selected section one by one. next/first: 1
 * with a record, 0 at the end marker, or a code as for load_cache. */
QELSDK_API dns_cdview *dns_cdump_cview_open(dns_cdump *cdump);
QELSDK_API int dns_cdump_cview_first(dns_cdview *cdview, dns_cdata *cdata);
QELSDK_API int dns_cdump_cview_next(dns_cdview *cdview, dns_cdata *cdata);
QELSDK_API void dns_cdump_cview_close(dns_cdview *cdview);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_CACHE_H */
