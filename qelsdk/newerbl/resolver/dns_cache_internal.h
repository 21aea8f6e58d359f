/* Internals of the answer cache shared by its sources: the byte store's
 * header and FIFO descriptors, record and bucket coding, the answer record,
 * the cacher and the cache front. Not part of the exported interface. */
#ifndef QELSDK_NEWERBL_RESOLVER_DNS_CACHE_INTERNAL_H
#define QELSDK_NEWERBL_RESOLVER_DNS_CACHE_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "dns_cache.h"

/* One FIFO ring: positions are byte offsets into the store memory. */
struct dns_cs_fifo {
  uint64_t dnscf_base;
  uint64_t dnscf_end;
  uint64_t dnscf_writer;
  uint64_t dnscf_oldest;
  uint64_t dnscf_unused;
  int32_t dnscf_maxttl;
  uint32_t dnscf_wgt;
  int32_t dnscf_stat_inttl;
  uint32_t dnscf_stat_incnt;
  int32_t dnscf_stat_wouttl;
  uint32_t dnscf_stat_wocnt;
};

namespace dns_cache_detail {

/* Look-up counters are bumped by readers that share the cache's lock, so
 * each thread counts into its own cache line; the sum is the counter. */
constexpr unsigned kCounterShards = 16;
struct alignas(64) Shard {
  std::atomic<uint64_t> v{0};
};
struct ShardedCounter {
  Shard shard[kCounterShards];
  uint64_t base = 0; /* value carried over from a mapped file */
  void add() {
    shard[ThreadSlot()].v.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t sum() const {
    uint64_t s = base;
    for (const Shard& x : shard) s += x.v.load(std::memory_order_relaxed);
    return s;
  }
  void reset(uint64_t b) {
    base = b;
    for (Shard& x : shard) x.v.store(0, std::memory_order_relaxed);
  }
  static unsigned ThreadSlot();
};

constexpr unsigned kLinkSize = 5;    /* chain link / bucket slot bytes */
constexpr unsigned kOffKlen = 5;
constexpr unsigned kOffDlen = 7;
constexpr unsigned kOffTtd = 11;
constexpr uint64_t kDeleted = 0xFFFFFFFFFFull; /* link of a deleted record */
constexpr uint64_t kMaxCeiling = (uint64_t{1} << 39) - 1;
constexpr uint64_t kMinCeiling = 128;
constexpr unsigned kMaxCompare = 101; /* records compared per look-up */

inline uint64_t get40(const unsigned char* p) {
  return (uint64_t{p[0]} << 32) | (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 8) | p[4];
}
inline void put40(unsigned char* p, uint64_t v) {
  p[0] = static_cast<unsigned char>(v >> 32);
  p[1] = static_cast<unsigned char>(v >> 24);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 8);
  p[4] = static_cast<unsigned char>(v);
}

/* Store header sizes of the mapped file. */
constexpr uint64_t kFileHeader = 16;
constexpr uint64_t kStoreHeader = 128;
constexpr uint64_t kFifoDesc = 64;
constexpr uint32_t kMmSig = 0xDCC92655u;
constexpr uint32_t kMmVer = 0x04000000u;

}  // namespace dns_cache_detail

struct dns_cstorage {
  unsigned char* dnscs_mem = nullptr;
  dns_mm dnscs_mm{};
  uint64_t dnscs_maxsize = 0;
  uint64_t dnscs_size = 0;
  uint64_t dnscs_nbucket = 0;
  int dnscs_flags = 0;
  dns_cstorage_hash_fn* dnscs_hash = nullptr;
  void* dnscs_hasharg = nullptr;
  dns_cstorage_eq_fn* dnscs_eq = nullptr;
  void* dnscs_eqarg = nullptr;
  dns_cstorage_flushook_fn* dnscs_flushook = nullptr;
  void* dnscs_flusharg = nullptr;
  uint64_t dnscs_motion = 0;
  uint64_t dnscs_put = 0;
  dns_cache_detail::ShardedCounter dnscs_getok;
  dns_cache_detail::ShardedCounter dnscs_getfail;
  uint64_t dnscs_deleted = 0;
  dns_time dnscs_statime = 0;
  uint32_t dnscs_nfifo = 0;
  dns_cs_fifo* dnscs_fifo = nullptr;
  /* Mapped store: the store header inside the mapping (fields written at
   * their file offsets after every change) and the user header. */
  unsigned char* dnscs_image = nullptr;
  unsigned char* dnscs_uhdr = nullptr;
  uint64_t dnscs_uhsz = 0;
};

namespace dns_cache_detail {

uint64_t TableSize(const dns_cstorage* st);
uint64_t BucketsFor(uint64_t ceiling);
uint64_t ClampCeiling(uint64_t size);
/* Sorts, clamps and merges a layout in place; the remaining count. */
unsigned NormaliseLayout(dns_cs_fspec* spec, unsigned n, uint64_t* wsum);
/* FIFO sizes of a layout over `space` record bytes; false when one is
 * below DNS_CS_EMIN. */
bool FifoSizes(const dns_cs_fspec* spec, unsigned n, uint64_t wsum, uint64_t space, uint64_t* sizes);
/* Lays the FIFOs out empty from the table size on. */
void InitFifos(dns_cstorage* st, const dns_cs_fspec* spec, unsigned n, const uint64_t* sizes);
void InstallDefaults(dns_cstorage* st);
/* Writes the store header into a mapped file (no-op for memory). */
void SyncHeader(dns_cstorage* st);
void SyncFlags(dns_cstorage* st);
/* Reads the header fields of a mapped file into st; FIFO array allocated. */
bool LoadHeader(dns_cstorage* st, const unsigned char* hdr, uint32_t nfifo);
/* The store hash over bytes with 'A'..'Z' read as lower case. */
uint64_t MurmurFolded(const void* key, unsigned len);
uint64_t RecordLen(const unsigned char* rec);
/* True when [pos, pos + 15) and the whole record lie below `limit`. */
bool RecordFits(const dns_cstorage* st, uint64_t pos, uint64_t limit);
uint64_t LinkAt(const dns_cstorage* st, uint64_t pos);
void SetLinkAt(dns_cstorage* st, uint64_t pos, uint64_t v);
/* Opens a mapped store whose records are checked with `hash` (null: the
 * built-in hash), which is then installed. */
dns_cstorage* OpenMappedWithHash(const char* fname, dnsize_t size, const dns_cs_fspec* spec, unsigned nspec,
                                 uint64_t uhsz, int mmflags, dns_cstorage_hash_fn* hash, void* hasharg);
/* Releases a mapped store's mapping (dns_cstorage_mmap.cpp). */
void UnmapStore(dns_cstorage* st);

}  // namespace dns_cache_detail

/* ------------------------------------------------------------------------ */

struct dns_cdata {
  dnsc_t* dnscd_mem = nullptr;
  unsigned dnscd_siz = 0;
  unsigned dnscd_ksiz = 0;
  unsigned dnscd_dsiz = 0;
  unsigned dnscd_soa = 0;
  unsigned dnscd_rp = 0;
  unsigned dnscd_wp = 0;
  int dnscd_cls = DNS_C_IN;
  int dnscd_typ = DNS_T_INVALID;
  int dnscd_rcode = DNS_R_NOERROR;
  int dnscd_flags = 0;
  unsigned dnscd_nrr = 0;
  unsigned dnscd_nalias = 0;
  unsigned dnscd_numan = 0;
  int dnscd_ttl = 0x7FFFFFFF;
  dns_dnl dnscd_dnl[32]{};
  unsigned dnscd_ndnl = 0;
};

namespace dns_cache_detail {
constexpr unsigned kCdNdnl = 32;
/* Grows the buffer to at least pos + siz bytes; bytes available or
 * DNS_E_NOMEM. */
int64_t CdEnsure(dns_cdata* cd, unsigned pos, unsigned siz);
/* Copies a stored value at write position wpos (0: after the key); the
 * copy at 0 becomes the record's data. dsiz or a code. */
int CdSetData(dns_cdata* cd, unsigned wpos, const void* data, unsigned dsiz, int ttl);
int CdSetKeyAt(dns_cdata* cd, unsigned wpos, const void* key, unsigned ksiz);
/* Skips one packed data item of `typ` in [rs, re) at *rp. */
int CdSkipRd(const dns_cdata* cd, unsigned* rp, unsigned re, int typ);
int CdSkipDn(const dns_cdata* cd, unsigned* rp, unsigned re);
/* Unpacks a packed name at *rp into dn (255 bytes); its length or a code. */
int CdUnpackDn(const dns_cdata* cd, unsigned* rp, unsigned re, dnsc_t* dn);
/* Unpacks one data item into out (appended); its length or a code. */
int CdUnpackRd(const dns_cdata* cd, unsigned* rp, unsigned re, int typ, std::string* out);
}  // namespace dns_cache_detail

struct dns_cacher {
  dns_csif dnscr_csif{};
  int dnscr_flags = 0;
  int dnscr_defttl = 3600;
  int dnscr_minttl = 0;
  int dnscr_maxttl = 604800;
  uint32_t dnscr_maxalias = 16;
  dns_cdbg_fn* dnscr_udbgfn = nullptr;
  void* dnscr_udbgctx = nullptr;
  std::mutex dnscr_dbgdlock;
  dns_cdata* dnscr_dbgdata = nullptr; /* guarded by dnscr_dbgdlock */
};

namespace dns_cache_detail {
/* The cache's wash-out hook, removed while a dump section loads (records
 * the load pushes out are not reported) and installed again afterwards. */
void SuspendFlushHook(dns_cache* cache);
void RestoreFlushHook(dns_cache* cache);
}  // namespace dns_cache_detail

#endif /* QELSDK_NEWERBL_RESOLVER_DNS_CACHE_INTERNAL_H */
