// Byte store of the answer cache: variable-length records (key, data,
// deadline) in FIFO rings, one per TTL class, indexed by a hash table of
// XOR-linked chains. A full ring washes out its oldest records, so writes
// never need a free list. Records and bucket slots are big-endian; the
// store memory is the bucket table (5 bytes per slot) followed by the
// FIFO areas.
#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "dns_cache_internal.h"
#include "qelsdk_coding_internal.h"

using namespace dns_cache_detail;

namespace dns_cache_detail {

// Threads get slots in turn on their first call and keep them. Beyond kCounterShards threads,
// slots are shared, so the shards themselves still have to be atomic. Relaxed order is enough
// because just the number drawn matters.
unsigned ShardedCounter::ThreadSlot() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % kCounterShards;
  return slot;
}

// The table starts at offset 0, so this is also the position of the first record. Position 0 is a
// bucket slot and never a record, which lets 0 mean "none" in links and results.
uint64_t TableSize(const dns_cstorage* st) { return st->dnscs_nbucket * kLinkSize; }

uint64_t ClampCeiling(uint64_t size) { return std::min(std::max(size, kMinCeiling), kMaxCeiling); }

// The smallest power of two above ceiling / 128, at least 2: one bucket
// per 64 to 128 bytes keeps chains short.
uint64_t BucketsFor(uint64_t ceiling) {
  const uint64_t q = ceiling / 128;
  // A ceiling of 65536 gives q = 512 and n = 1024, one bucket per 64 bytes. The power of two lets
  // callers choose a bucket with a mask instead of a division.
  uint64_t n = 2;
  while (n <= q) n <<= 1;
  return n;
}

// Turns a caller's layout into ascending, distinct TTL limits in place and returns how many
// entries remain. With limits below DNS_CS_MAXTTL, {60, weight 2}, {10, weight 1}, {60, weight 3}
// becomes {10, 1}, {60, 5} and a weight sum of 6.
unsigned NormaliseLayout(dns_cs_fspec* spec, unsigned n, uint64_t* wsum) {
  for (unsigned i = 0; i < n; ++i) {  // selection sort, first smallest wins
    unsigned m = i;
    for (unsigned j = i + 1; j < n; ++j)
      if (spec[j].dnscfs_maxttl < spec[m].dnscfs_maxttl) m = j;
    std::swap(spec[i], spec[m]);
  }
  for (unsigned i = 0; i + 1 < n; ++i) spec[i].dnscfs_maxttl = std::clamp(spec[i].dnscfs_maxttl, 0, DNS_CS_MAXTTL);
  // Weight moves forward to the last entry of an equal run, so three equal limits also collapse
  // into one. This relies on the sort above having put equals side by side.
  for (unsigned i = 0; i + 1 < n; ++i)
    if (spec[i].dnscfs_maxttl == spec[i + 1].dnscfs_maxttl) {
      spec[i + 1].dnscfs_wgt += spec[i].dnscfs_wgt;
      spec[i].dnscfs_wgt = 0;
    }
  unsigned k = 0;
  uint64_t sum = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (spec[i].dnscfs_maxttl == 0 || spec[i].dnscfs_wgt == 0) continue;
    sum += spec[i].dnscfs_wgt;
    // k never passes i, so compacting in place can't overwrite an entry that is still to be read.
    spec[k++] = spec[i];
  }
  *wsum = sum;
  return k;
}

// Needs n >= 1 and a non-zero weight sum. Each area but the last gets its share rounded down to a
// multiple of 5, and the last takes the rest: weights 1 and 2 over 1000 bytes give 330 and 670. An
// area below DNS_CS_EMIN rejects the whole layout.
bool FifoSizes(const dns_cs_fspec* spec, unsigned n, uint64_t wsum, uint64_t space, uint64_t* sizes) {
  uint64_t used = 0;
  for (unsigned i = 0; i + 1 < n; ++i) {
    const long double share = static_cast<long double>(spec[i].dnscfs_wgt) / static_cast<long double>(wsum) *
                              static_cast<long double>(space);
    uint64_t s = static_cast<uint64_t>(share);
    s -= s % 5;
    sizes[i] = s;
    used += s;
  }
  // Checked before the subtraction, which is unsigned and would wrap if rounding had pushed the
  // shares over the space.
  if (used > space) return false;
  sizes[n - 1] = space - used;
  for (unsigned i = 0; i < n; ++i)
    if (sizes[i] < DNS_CS_EMIN) return false;
  return true;
}

// Lays the areas end to end behind the bucket table. The last one ends exactly at the store size
// and accepts TTLs up to DNS_CS_MAXTTL, so every TTL has a FIFO.
void InitFifos(dns_cstorage* st, const dns_cs_fspec* spec, unsigned n, const uint64_t* sizes) {
  uint64_t base = TableSize(st);
  for (unsigned i = 0; i < n; ++i) {
    dns_cs_fifo& f = st->dnscs_fifo[i];
    f = dns_cs_fifo{};
    f.dnscf_base = base;
    f.dnscf_end = i + 1 == n ? st->dnscs_size : base + sizes[i];
    f.dnscf_writer = f.dnscf_base;
    // Records from the previous lap lie in [oldest, unused), and the writer may fill up to oldest.
    // Both marks at the end mean no previous lap, so the whole area is free.
    f.dnscf_oldest = f.dnscf_unused = f.dnscf_end;
    f.dnscf_maxttl = i + 1 == n ? DNS_CS_MAXTTL : spec[i].dnscfs_maxttl;
    base = f.dnscf_end;
  }
}

void InstallDefaults(dns_cstorage* st) {
  st->dnscs_hash = dns_cstorage_hash;
  st->dnscs_hasharg = nullptr;
  st->dnscs_eq = nullptr;
  st->dnscs_eqarg = nullptr;
  st->dnscs_flushook = nullptr;
  st->dnscs_flusharg = nullptr;
}

uint64_t RecordLen(const unsigned char* rec) {
  // The data length is widened before adding; in 32 bits a large length would wrap to a small
  // record.
  return DNS_CS_HSIZ + qelsdk_get_u16be(rec + kOffKlen) + uint64_t{qelsdk_get_u32be(rec + kOffDlen)};
}

bool RecordFits(const dns_cstorage* st, uint64_t pos, uint64_t limit) {
  // The order matters: pos is compared with limit before the subtraction, and the header must fit
  // before RecordLen reads the lengths from it.
  if (pos < TableSize(st) || pos > limit || limit - pos < DNS_CS_HSIZ) return false;
  return RecordLen(st->dnscs_mem + pos) <= limit - pos;
}

// Serves bucket slots and records alike, because a record's link is its first field. Chain code
// can thus treat the slot as the predecessor of the first record.
uint64_t LinkAt(const dns_cstorage* st, uint64_t pos) { return get40(st->dnscs_mem + pos); }
void SetLinkAt(dns_cstorage* st, uint64_t pos, uint64_t v) { put40(st->dnscs_mem + pos, v); }

}  // namespace dns_cache_detail

namespace {

constexpr uint64_t kM = 0xc6a4a7935bd1e995ull;
constexpr int kR = 47;

// ASCII upper case to lower case in all eight bytes of x at once: a byte
// below 0x80 whose low seven bits lie in 'A'..'Z' gets bit 0x20. The sums
// stay inside their byte (at most 0x7f + 0x3f), so bytes never mix.
uint64_t fold8(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t low7 = x & (0x7f * kOnes);
  // 'A' (0x41) + 0x3f = 0x80 sets bit 7, while '@' (0x40) reaches only 0x7f. On the next line 'Z'
  // + 0x25 = 0x7f stays clear and '[' gives 0x80.
  const uint64_t from_a = low7 + (0x80 - 'A') * kOnes;      // bit 7: >= 'A'
  const uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kOnes;  // bit 7: > 'Z'
  // ~x drops bytes from 0x80 up, whose low seven bits might look like a letter: 0xC1 stays as it
  // is.
  const uint64_t upper = from_a & ~past_z & ~x & (0x80 * kOnes);
  // Shifting 0x80 right by two gives 0x20, so 0x41 becomes 0x61.
  return x | (upper >> 2);
}

// With `fold` the result equals the hash of the key in ASCII lower case, without a copy of the
// key. Blocks go through fold8 and tail bytes through `byte`; both must fold the same set of
// characters, or keys differing only in case would part.
uint64_t murmur(const unsigned char* p, unsigned len, bool fold) {
  auto byte = [fold](unsigned char c) -> uint64_t {
    return fold && c >= 'A' && c <= 'Z' ? static_cast<uint64_t>(c + 32) : c;
  };
  uint64_t h = len;
  const unsigned blocks = len / 8;
  for (unsigned b = 0; b < blocks; ++b, p += 8) {
    uint64_t k = qelsdk_get_u64be(p);
    if (fold) k = fold8(k);
    k *= kM;
    k ^= k >> kR;
    k *= kM;
    h *= kM;
    h ^= k;
  }
  const unsigned tail = len & 7;
  if (tail != 0) {
    // Tail bytes are placed by shifts and whole blocks are read as big-endian, so the value
    // doesn't depend on the host's byte order. For 11 bytes, the last three enter as p[2] << 16,
    // p[1] << 8 and p[0].
    for (unsigned i = tail; i-- > 0;) h ^= byte(p[i]) << (8 * i);
    h *= kM;
  }
  h ^= h >> kR;
  h *= kM;
  h ^= h >> kR;
  return h;
}

uint64_t hash_key(const dns_cstorage* st, const void* key, uint16_t klen) {
  return st->dnscs_hash(st->dnscs_hasharg, key, klen);
}

// A custom comparison is only asked about records in the bucket the hash chose, so keys it calls
// equal must also hash alike.
bool keys_equal(const dns_cstorage* st, const void* k1, uint16_t l1, const unsigned char* rec) {
  const uint16_t l2 = qelsdk_get_u16be(rec + kOffKlen);
  const unsigned char* k2 = rec + DNS_CS_HSIZ;
  if (st->dnscs_eq != nullptr) return st->dnscs_eq(st->dnscs_eqarg, k1, l1, k2, l2) != 0;
  return l1 == l2 && std::memcmp(k1, k2, l1) == 0;
}

// Time 0 is the request to read the clock, so a caller can't pass 0 as a real time.
dns_time read_clock(dns_time now) { return now == 0 ? dns_gettime(nullptr) : now; }

dns_time sat_diff(dns_time deadline, dns_time now) {
  const int64_t d = int64_t{deadline} - now;
  return static_cast<dns_time>(std::clamp<int64_t>(d, DNS_TIME_MIN, DNS_TIME_MAX));
}

// Upper bound of chain elements a walk can meet in a sound store: each
// record takes at least 15 bytes. A walk past it has met a cycle.
uint64_t chain_bound(const dns_cstorage* st) { return st->dnscs_size / DNS_CS_HSIZ + 1; }

// Asks the kernel for huge pages behind the whole-page part of a store's
// memory: look-ups land on random buckets across the table, and with small
// pages nearly every one of them also misses the address translation cache.
// A hint only; where it is refused nothing changes.
void advise_huge_pages(unsigned char* mem, uint64_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // The start is rounded up and the end down to 2 MiB, which keeps the advice off neighbouring
  // memory. A small store may hold no whole huge page, and then no call is made.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(mem) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(mem) + static_cast<uintptr_t>(size)) & ~(kHuge - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)mem;
  (void)size;
#endif
}

// The bucket count comes from the ceiling, not the current size, so growing never has to rehash.
// Zeroed memory makes every slot an empty chain.
dns_cstorage* alloc_store(uint64_t ceiling, uint64_t size, unsigned nfifo) {
  dns_cstorage* st = new (std::nothrow) dns_cstorage;
  if (st == nullptr) return nullptr;
  st->dnscs_maxsize = ceiling;
  st->dnscs_size = size;
  st->dnscs_nbucket = BucketsFor(ceiling);
  st->dnscs_nfifo = nfifo;
  st->dnscs_fifo = static_cast<dns_cs_fifo*>(dns_calloc(nfifo, sizeof(dns_cs_fifo)));
  st->dnscs_mem = static_cast<unsigned char*>(dns_calloc(1, size));
  if (st->dnscs_fifo == nullptr || st->dnscs_mem == nullptr) {
    dns_free(st->dnscs_fifo);
    dns_free(st->dnscs_mem);
    delete st;
    return nullptr;
  }
  advise_huge_pages(st->dnscs_mem, size);
  InstallDefaults(st);
  return st;
}

// A single-FIFO memory store whose area runs from the table to `size` and
// may grow up to `ceiling`.
dns_cstorage* init_single(uint64_t ceiling, uint64_t size) {
  const uint64_t table = BucketsFor(ceiling) * kLinkSize;
  if (ceiling - table < DNS_CS_EMIN) return nullptr;
  // The size is held between the table and the ceiling. A request below the table size gives a
  // store with no record space, which the first put then grows.
  size = std::max(std::min(size, ceiling), table);
  dns_cstorage* st = alloc_store(ceiling, size, 1);
  if (st == nullptr) return nullptr;
  const dns_cs_fspec one{DNS_CS_MAXTTL, 1};
  const uint64_t sizes[1] = {size - table};
  InitFifos(st, &one, 1, sizes);
  return st;
}

// Grows a single-FIFO memory store to `want` bytes (0: double the record
// space), never past its ceiling. Positions stay valid.
int grow(dns_cstorage* st, uint64_t want) {
  // Only a lone FIFO can be extended, since its end is also the end of the store; with several,
  // the next area is in the way.
  if ((st->dnscs_flags & DNS_CS_MMAP) != 0 || st->dnscs_nfifo != 1) return DNS_E_BADQUERY;
  if (st->dnscs_size >= st->dnscs_maxsize) return DNS_E_FAIL;
  // This doubles the record space, not the table: with a table of 1000 and a size of 3000, want is
  // 5000, and record space goes from 2000 to 4000.
  if (want == 0) want = std::min(2 * st->dnscs_size - TableSize(st), st->dnscs_maxsize);
  if (want > st->dnscs_maxsize || want <= st->dnscs_size) return DNS_E_FAIL;
  // The block may move, so callers have to recompute raw record pointers from their positions
  // afterwards.
  void* p = dns_realloc(st->dnscs_mem, want);
  if (p == nullptr) return DNS_E_NOMEM;
  st->dnscs_mem = static_cast<unsigned char*>(p);
  advise_huge_pages(st->dnscs_mem, want);
  std::memset(st->dnscs_mem + st->dnscs_size, 0, want - st->dnscs_size);
  dns_cs_fifo& f = st->dnscs_fifo[0];
  // With no previous lap the marks follow the new end. Otherwise they stay, because `unused` still
  // marks where the old records stop.
  if (f.dnscf_oldest == f.dnscf_end && f.dnscf_unused == f.dnscf_end) f.dnscf_oldest = f.dnscf_unused = want;
  f.dnscf_end = want;
  st->dnscs_size = want;
  return 0;
}

// Removes `pos` from its chain given its neighbours.
void unlink_between(dns_cstorage* st, uint64_t prev, uint64_t pos, uint64_t next) {
  // Each link is the XOR of its two neighbours. In slot 10 -> 100 -> 200, removing 100 turns the
  // slot's link into 100 ^ 100 ^ 200 = 200, and that of 200 into 100 ^ 100 ^ 10 = 10.
  SetLinkAt(st, prev, LinkAt(st, prev) ^ pos ^ next);
  if (next != 0) SetLinkAt(st, next, LinkAt(st, next) ^ pos ^ prev);
}

// Finds `pos` in the chain of its key and unlinks it; false when the chain
// does not hold it (a damaged store: the record is then left linked).
bool unlink_by_walk(dns_cstorage* st, uint64_t pos) {
  const unsigned char* rec = st->dnscs_mem + pos;
  // The bucket is derived again from the stored key, so the hash function must be the one in force
  // when the record was written.
  const uint64_t h = hash_key(st, rec + DNS_CS_HSIZ, qelsdk_get_u16be(rec + kOffKlen));
  uint64_t prev = (h & (st->dnscs_nbucket - 1)) * kLinkSize;
  uint64_t cur = LinkAt(st, prev);
  for (uint64_t n = chain_bound(st); cur != 0 && n > 0; --n) {
    if (cur + kLinkSize > st->dnscs_size) return false;
    const uint64_t next = LinkAt(st, cur) ^ prev;
    if (cur == pos) {
      unlink_between(st, prev, cur, next);
      return true;
    }
    prev = cur;
    cur = next;
  }
  return false;
}

// Washes out the record at the FIFO's oldest position.
void wash_oldest(dns_cstorage* st, uint32_t fifoi, dns_time now) {
  // Must be called only while oldest < unused, as the bytes at `oldest` are read as a record.
  dns_cs_fifo& f = st->dnscs_fifo[fifoi];
  const uint64_t pos = f.dnscf_oldest;
  unsigned char* rec = st->dnscs_mem + pos;
  const uint64_t link = get40(rec);
  // A deleted record has already left its chain, so it is only stepped over: no statistics and no
  // flush hook.
  if (link != kDeleted) {
    const dns_time remaining = sat_diff(static_cast<dns_time>(qelsdk_get_u32be(rec + kOffTtd)), now);
    if (st->dnscs_nfifo == 1 && (st->dnscs_flags & DNS_CS_MMAP) == 0) {
      // The oldest record of a single ring this process wrote is the last
      // of its chain, so its link is its predecessor's position. A mapped
      // file may order its chains otherwise: its records are found by a
      // walk.
      if (link + kLinkSize <= st->dnscs_size) SetLinkAt(st, link, LinkAt(st, link) ^ pos);
      // Losing a record that is still alive shows that the ring is too small, so the store grows
      // if it can. The record is washed out all the same, and a failed growth changes nothing.
      if (remaining > 0 && st->dnscs_size < st->dnscs_maxsize) {
        (void)grow(st, 0);
        rec = st->dnscs_mem + pos;
      }
    } else {
      (void)unlink_by_walk(st, pos);
    }
    if (remaining >= 1 && remaining <= DNS_CS_MAXTTL) {
      // A moving average with weight 1/16 for the new value: an average of 160 and a remaining 320
      // give 150 + 20 = 170. Records already expired don't count.
      f.dnscf_stat_wouttl = static_cast<int32_t>(static_cast<long double>(f.dnscf_stat_wouttl) * 15 / 16 +
                                                 static_cast<long double>(remaining) / 16);
      ++f.dnscf_stat_wocnt;
    }
    // The hook runs after unlinking but before the space is reused, so key and data are still
    // intact. Both point into the store.
    if (st->dnscs_flushook != nullptr) {
      const uint16_t klen = qelsdk_get_u16be(rec + kOffKlen);
      st->dnscs_flushook(st->dnscs_flusharg, rec + DNS_CS_HSIZ, klen, rec + DNS_CS_HSIZ + klen,
                         qelsdk_get_u32be(rec + kOffDlen), remaining, fifoi);
    }
  }
  const uint64_t len = RecordLen(rec);
  // A length that would run past the old lap is cut to its end, so a damaged record can't carry
  // the mark outside the area.
  f.dnscf_oldest = len <= f.dnscf_unused - pos ? pos + len : f.dnscf_unused;
  if (f.dnscf_oldest >= f.dnscf_unused) f.dnscf_oldest = f.dnscf_unused = f.dnscf_end;
}

}  // namespace

extern "C" uint64_t dns_cstorage_murmur(const void* key, unsigned len) {
  return murmur(static_cast<const unsigned char*>(key), len, false);
}

namespace dns_cache_detail {
uint64_t MurmurFolded(const void* key, unsigned len) {
  return murmur(static_cast<const unsigned char*>(key), len, true);
}
}  // namespace dns_cache_detail

extern "C" uint64_t dns_cstorage_hash(void* /*arg*/, const void* key, uint16_t klen) {
  const uint64_t h = dns_cstorage_murmur(key, klen);
  // Zero is kept as the sign of a failed hash, on which put, get and delete give up, so the
  // default hash never returns it.
  return h == 0 ? 1 : h;
}

// A size below the smallest ceiling is used as the starting size, and the store can then grow up
// to that ceiling.
extern "C" dns_cstorage* dns_cstorage_init(dnsize_t size) {
  const uint64_t ceiling = ClampCeiling(size);
  return init_single(ceiling, size < ceiling ? size : ceiling);
}

extern "C" dns_cstorage* dns_cstorage_init_mem(dnsize_t maxsize, dnsize_t size) {
  return init_single(ClampCeiling(maxsize), size);
}

// Allocates the full ceiling at once, as stores with several FIFOs can't grow. Returns null for an
// empty layout, one with an area too small, or lack of memory.
extern "C" dns_cstorage* dns_cstorage_init_mfifo(dnsize_t size, const dns_cs_fspec* spec, unsigned nspec) {
  if (spec == nullptr || nspec == 0) return nullptr;
  const uint64_t ceiling = ClampCeiling(size);
  dns_cs_fspec* layout = static_cast<dns_cs_fspec*>(dns_malloc(uint64_t{nspec} * sizeof(dns_cs_fspec)));
  uint64_t* sizes = static_cast<uint64_t*>(dns_malloc(uint64_t{nspec} * sizeof(uint64_t)));
  dns_cstorage* st = nullptr;
  if (layout != nullptr && sizes != nullptr) {
    // Works on a copy because NormaliseLayout reorders and rewrites its input.
    std::memcpy(layout, spec, nspec * sizeof(dns_cs_fspec));
    uint64_t wsum = 0;
    const unsigned n = NormaliseLayout(layout, nspec, &wsum);
    const uint64_t table = BucketsFor(ceiling) * kLinkSize;
    if (n > 0 && ceiling > table && FifoSizes(layout, n, wsum, ceiling - table, sizes)) {
      st = alloc_store(ceiling, ceiling, n);
      if (st != nullptr) InitFifos(st, layout, n, sizes);
    }
  }
  dns_free(layout);
  dns_free(sizes);
  return st;
}

extern "C" void dns_cstorage_destroy(dns_cstorage* st) {
  if (st == nullptr) return;
  if ((st->dnscs_flags & DNS_CS_MMAP) != 0) {
    SyncHeader(st);
    UnmapStore(st);
  } else {
    dns_free(st->dnscs_mem);
  }
  dns_free(st->dnscs_fifo);
  delete st;
}

// Relies on ascending limits and returns the first that covers the TTL. With limits 60, 3600 and
// the maximum, a TTL of 60 goes to FIFO 0, 61 to FIFO 1 and 5000 to FIFO 2.
extern "C" uint32_t dns_cstorage_fifoi(const dns_cstorage* st, int ttl) {
  if (st == nullptr || st->dnscs_nfifo == 0) return 0;
  for (uint32_t i = 0; i + 1 < st->dnscs_nfifo; ++i)
    if (st->dnscs_fifo[i].dnscf_maxttl >= ttl) return i;
  return st->dnscs_nfifo - 1;
}

extern "C" int dns_cstorage_fifoi_bypos(const dns_cstorage* st, uint64_t pos) {
  if (st == nullptr || pos == 0) return -1;
  for (uint32_t i = 0; i < st->dnscs_nfifo; ++i)
    if (pos >= st->dnscs_fifo[i].dnscf_base && pos < st->dnscs_fifo[i].dnscf_end) return static_cast<int>(i);
  return -1;
}

extern "C" int dns_cstorage_put(dns_cstorage* st, const void* key, uint16_t klen, const void* data, uint32_t dlen,
                                int ttl, uint64_t* pos, dns_time now) {
  if (st == nullptr) return DNS_E_INVAL;
  return dns_cstorage_put_to(st, dns_cstorage_fifoi(st, ttl), key, klen, data, dlen, ttl, pos, now);
}

// Makes room in one FIFO, then links the record and fills it in. An older record with the same key
// stays but is shadowed. Key and data must not point into this store, since making room can move
// its memory or reuse their bytes.
extern "C" int dns_cstorage_put_to(dns_cstorage* st, uint32_t fifoi, const void* key, uint16_t klen,
                                   const void* data, uint32_t dlen, int ttl, uint64_t* pos, dns_time now) {
  if (st == nullptr || st->dnscs_mem == nullptr || klen > DNS_CS_MAXKEY || fifoi >= st->dnscs_nfifo || now < 0 ||
      (key == nullptr && klen != 0) || (data == nullptr && dlen != 0))
    return DNS_E_INVAL;
  const uint64_t h = hash_key(st, key, klen);
  if (h == 0) return DNS_E_FAIL;
  now = read_clock(now);
  if (pos != nullptr) *pos = 0;
  // Set before anything changes. Each return from here on, success included, goes through fail(),
  // which clears the flag and syncs the header; a new exit must do the same.
  st->dnscs_flags |= DNS_CS_WRITING;
  SyncFlags(st);
  const uint64_t len = uint64_t{DNS_CS_HSIZ} + klen + dlen;
  dns_cs_fifo& f = st->dnscs_fifo[fifoi];
  auto fail = [st](int code) {
    st->dnscs_flags &= ~DNS_CS_WRITING;
    SyncHeader(st);
    return code;
  };
  if (f.dnscf_writer + len > f.dnscf_oldest) {
    if ((st->dnscs_flags & DNS_CS_NOFLUSH) != 0) return fail(DNS_E_NOBUFS);
    // Each pass washes out one old record, wraps the writer, or grows an empty ring, then tests
    // again. With base 100, end 200, writer 190 and a length of 30, the writer wraps to 100, and
    // records are washed out until `oldest` is at least 130.
    while (f.dnscf_writer + len > f.dnscf_oldest) {
      if (f.dnscf_oldest == f.dnscf_unused) {
        if (f.dnscf_writer == f.dnscf_base) {
          // Empty and still too small: only a growable store can help.
          if ((st->dnscs_flags & DNS_CS_MMAP) != 0 || st->dnscs_nfifo != 1) return fail(DNS_E_NOBUFS);
          const uint64_t want = TableSize(st) + len;
          if (want > st->dnscs_maxsize) return fail(DNS_E_NOBUFS);
          const int g = grow(st, want);
          if (g != 0) return fail(g == DNS_E_NOMEM ? DNS_E_NOMEM : DNS_E_NOBUFS);
          f.dnscf_oldest = f.dnscf_unused = f.dnscf_end;
          continue;
        }
        // The finished lap becomes the old one: its records run from the base to where the writer
        // stopped, and the tail behind that is skipped.
        f.dnscf_unused = f.dnscf_writer;
        f.dnscf_oldest = f.dnscf_base;
        f.dnscf_writer = f.dnscf_base;
        continue;
      }
      wash_oldest(st, fifoi, now);
    }
  }
  if (ttl > f.dnscf_maxttl) ttl = f.dnscf_maxttl;
  dns_time deadline;
  // The sum is formed in 64 bits and capped, so a long TTL can't wrap into a past deadline. A
  // negative TTL does give one.
  if (ttl > 0 && int64_t{now} + ttl > DNS_TIME_MAX)
    deadline = DNS_TIME_MAX;
  else
    deadline = static_cast<dns_time>(int64_t{now} + ttl);
  const uint64_t at = f.dnscf_writer;
  if (pos != nullptr) *pos = at;
  const uint64_t slot = (h & (st->dnscs_nbucket - 1)) * kLinkSize;
  const uint64_t first = LinkAt(st, slot);
  // The record goes to the front of its chain, so the old first record swaps its predecessor from
  // the slot to the new one. Newest-first order makes get find the latest copy, and wash_oldest
  // relies on it when it takes the oldest record as the chain's last.
  if (first != 0) SetLinkAt(st, first, LinkAt(st, first) ^ slot ^ at);
  unsigned char* rec = st->dnscs_mem + at;
  put40(rec, slot ^ first);
  SetLinkAt(st, slot, at);
  qelsdk_put_u16be(rec + kOffKlen, klen);
  qelsdk_put_u32be(rec + kOffDlen, dlen);
  qelsdk_put_u32be(rec + kOffTtd, static_cast<uint32_t>(deadline));
  if (klen != 0) std::memcpy(rec + DNS_CS_HSIZ, key, klen);
  if (dlen != 0) std::memcpy(rec + DNS_CS_HSIZ + klen, data, dlen);
  f.dnscf_writer += len;
  st->dnscs_motion += len;
  ++st->dnscs_put;
  f.dnscf_stat_inttl = static_cast<int32_t>(static_cast<long double>(f.dnscf_stat_inttl) * 15 / 16 +
                                            static_cast<long double>(ttl) / 16);
  ++f.dnscf_stat_incnt;
  if (int64_t{now} - st->dnscs_statime > 29) st->dnscs_statime = now;
  return fail(0);
}

// The result points into the store and holds only until a later put reuses or moves that memory.
// Except for a null store, each failed call counts as a miss.
extern "C" const void* dns_cstorage_get(dns_cstorage* st, const void* key, uint16_t klen, int minttl,
                                        uint32_t* dlen, int* ttl, dns_time now) {
  if (st == nullptr) return nullptr;
  if (st->dnscs_mem == nullptr || klen > DNS_CS_MAXKEY || dlen == nullptr || now < 0 ||
      (key == nullptr && klen != 0)) {
    st->dnscs_getfail.add();
    return nullptr;
  }
  const uint64_t h = hash_key(st, key, klen);
  if (h == 0) {
    st->dnscs_getfail.add();
    return nullptr;
  }
  now = read_clock(now);
  uint64_t prev = (h & (st->dnscs_nbucket - 1)) * kLinkSize;
  uint64_t cur = LinkAt(st, prev);
  // The limit bounds the time of a look-up and ends a cyclic chain, at the price of missing a
  // record that lies deeper.
  for (unsigned n = 0; cur != 0 && n < kMaxCompare; ++n) {
    if (!RecordFits(st, cur, st->dnscs_size)) break;
    const unsigned char* rec = st->dnscs_mem + cur;
    if (keys_equal(st, key, klen, rec)) {
      const dns_time remaining = sat_diff(static_cast<dns_time>(qelsdk_get_u32be(rec + kOffTtd)), now);
      // Stops instead of searching on: further matches are older copies, which the newest one
      // replaces.
      if (remaining < minttl) break;
      *dlen = qelsdk_get_u32be(rec + kOffDlen);
      if (ttl != nullptr) *ttl = std::min<dns_time>(remaining, DNS_CS_MAXTTL);
      st->dnscs_getok.add();
      return rec + DNS_CS_HSIZ + qelsdk_get_u16be(rec + kOffKlen);
    }
    // A link can only be decoded with the position the walk came from, so `prev` has to advance
    // together with `cur`.
    const uint64_t next = get40(rec) ^ prev;
    prev = cur;
    cur = next;
  }
  st->dnscs_getfail.add();
  return nullptr;
}

// Removes every copy of the key, shadowed ones included, and returns their number. The walk is
// therefore bounded by chain_bound, not by the shorter look-up limit.
extern "C" int dns_cstorage_delete(dns_cstorage* st, const void* key, uint16_t klen, dns_time now) {
  if (st == nullptr || st->dnscs_mem == nullptr || klen > DNS_CS_MAXKEY || now < 0 || (key == nullptr && klen != 0))
    return DNS_E_INVAL;
  const uint64_t h = hash_key(st, key, klen);
  if (h == 0) return DNS_E_FAIL;
  int count = 0;
  uint64_t prev = (h & (st->dnscs_nbucket - 1)) * kLinkSize;
  uint64_t cur = LinkAt(st, prev);
  for (uint64_t n = chain_bound(st); cur != 0 && n > 0; --n) {
    if (!RecordFits(st, cur, st->dnscs_size)) break;
    unsigned char* rec = st->dnscs_mem + cur;
    const uint64_t next = get40(rec) ^ prev;
    if (keys_equal(st, key, klen, rec)) {
      unlink_between(st, prev, cur, next);
      // Only the link is overwritten. The lengths must stay, because wash_oldest needs them to
      // step over the record and reclaim its space.
      put40(rec, kDeleted);
      ++count;
      cur = next;  // prev stays: it now links to next
      continue;
    }
    prev = cur;
    cur = next;
  }
  st->dnscs_deleted += static_cast<uint64_t>(count);
  if (count > 0) SyncHeader(st);
  return count;
}

// Returns the position of the newest copy, 0 for none, or a negative error. Deadlines aren't
// checked, so the record may have expired.
extern "C" int64_t dns_cstorage_pos(dns_cstorage* st, const void* key, uint16_t klen) {
  if (st == nullptr || st->dnscs_mem == nullptr || klen > DNS_CS_MAXKEY || (key == nullptr && klen != 0))
    return DNS_E_INVAL;
  const uint64_t h = hash_key(st, key, klen);
  if (h == 0) return 0;
  uint64_t prev = (h & (st->dnscs_nbucket - 1)) * kLinkSize;
  uint64_t cur = LinkAt(st, prev);
  for (unsigned n = 0; cur != 0 && n < kMaxCompare; ++n) {
    if (!RecordFits(st, cur, st->dnscs_size)) break;
    const unsigned char* rec = st->dnscs_mem + cur;
    if (keys_equal(st, key, klen, rec)) return static_cast<int64_t>(cur);
    const uint64_t next = get40(rec) ^ prev;
    prev = cur;
    cur = next;
  }
  return 0;
}

// Change the hash only while the store is empty: records already written stay in the buckets the
// former function chose and would no longer be found.
extern "C" void dns_cstorage_sethash(dns_cstorage* st, dns_cstorage_hash_fn* hash, void* arg) {
  if (st == nullptr) return;
  st->dnscs_hash = hash != nullptr ? hash : dns_cstorage_hash;
  st->dnscs_hasharg = hash != nullptr ? arg : nullptr;
}

extern "C" void dns_cstorage_seteq(dns_cstorage* st, dns_cstorage_eq_fn* eq, void* arg) {
  if (st == nullptr) return;
  st->dnscs_eq = eq;
  st->dnscs_eqarg = eq != nullptr ? arg : nullptr;
}

// The hook sees records washed out by later puts, not those removed by delete.
extern "C" void dns_cstorage_setflushook(dns_cstorage* st, dns_cstorage_flushook_fn* hook, void* arg) {
  if (st == nullptr) return;
  st->dnscs_flushook = hook;
  st->dnscs_flusharg = hook != nullptr ? arg : nullptr;
}

extern "C" void dns_cstorage_setflags(dns_cstorage* st, int flags) {
  if (st == nullptr) return;
  // Flags can be added but not cleared, and the low 16 bits are ignored: 0x10001 sets just
  // 0x10000.
  st->dnscs_flags |= static_cast<int>(static_cast<unsigned>(flags) & ~0xFFFFu);
  SyncFlags(st);
}

extern "C" int dns_cstorage_getflags(const dns_cstorage* st) {
  return st == nullptr ? 0 : static_cast<int>(static_cast<unsigned>(st->dnscs_flags) & ~0xFFFFu);
}

extern "C" uint32_t dns_cstorage_nfifo(const dns_cstorage* st) { return st == nullptr ? 0 : st->dnscs_nfifo; }
extern "C" uint64_t dns_cstorage_motion(const dns_cstorage* st) { return st == nullptr ? 0 : st->dnscs_motion; }
extern "C" uint64_t dns_cstorage_nput(const dns_cstorage* st) { return st == nullptr ? 0 : st->dnscs_put; }
extern "C" uint64_t dns_cstorage_ngetok(const dns_cstorage* st) { return st == nullptr ? 0 : st->dnscs_getok.sum(); }
extern "C" uint64_t dns_cstorage_ngetfail(const dns_cstorage* st) {
  return st == nullptr ? 0 : st->dnscs_getfail.sum();
}
extern "C" uint64_t dns_cstorage_ndeleted(const dns_cstorage* st) { return st == nullptr ? 0 : st->dnscs_deleted; }
extern "C" uint64_t dns_cstorage_size(const dns_cstorage* st) { return st == nullptr ? 0 : st->dnscs_size; }
extern "C" uint64_t dns_cstorage_nbucket(const dns_cstorage* st) { return st == nullptr ? 0 : st->dnscs_nbucket; }

namespace {
const dns_cs_fifo* fifo_of(const dns_cstorage* st, const dns_cs_fspec& spec) {
  if (st == nullptr || st->dnscs_nfifo == 0) return nullptr;
  // Only the spec's TTL limit selects the FIFO; its weight is ignored.
  return &st->dnscs_fifo[dns_cstorage_fifoi(st, spec.dnscfs_maxttl)];
}
}  // namespace

// The average starts at 0 and moves by a sixteenth per put, so it lags at first: a single put with
// TTL 1600 gives 100.
extern "C" int dns_cstorage_get_avg_inttl(const dns_cstorage* st, dns_cs_fspec spec, int* out) {
  const dns_cs_fifo* f = fifo_of(st, spec);
  if (f == nullptr || out == nullptr) return DNS_E_INVAL;
  *out = f->dnscf_stat_inttl;
  return 0;
}
extern "C" int dns_cstorage_get_incnt(const dns_cstorage* st, dns_cs_fspec spec, uint32_t* out) {
  const dns_cs_fifo* f = fifo_of(st, spec);
  if (f == nullptr || out == nullptr) return DNS_E_INVAL;
  *out = f->dnscf_stat_incnt;
  return 0;
}
extern "C" int dns_cstorage_get_avg_wottl(const dns_cstorage* st, dns_cs_fspec spec, int* out) {
  const dns_cs_fifo* f = fifo_of(st, spec);
  if (f == nullptr || out == nullptr) return DNS_E_INVAL;
  *out = f->dnscf_stat_wouttl;
  return 0;
}
// Counts only records washed out with time left, so a rising value means that live answers are
// being lost for lack of space.
extern "C" int dns_cstorage_get_wocnt(const dns_cstorage* st, dns_cs_fspec spec, uint32_t* out) {
  const dns_cs_fifo* f = fifo_of(st, spec);
  if (f == nullptr || out == nullptr) return DNS_E_INVAL;
  *out = f->dnscf_stat_wocnt;
  return 0;
}
