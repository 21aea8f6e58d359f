// The cache object of the resolver: a byte store (memory or mapped file), a
// cacher bound to it, and one read/write lock. Look-ups share the lock and
// copy what they find into the caller's record before releasing it; puts
// and deletes take it alone, each store call under its own lock.
//
// The lock is the resolver's read/write lock: look-ups run side by side, and
// a waiting put goes before new look-ups so a stream of them cannot starve it.
#include <cerrno>
#include <cstring>
#include <new>

#include "dns_cache_internal.h"
#include "qelsdk_base.h"

using namespace dns_cache_detail;

// Joins a store, a cacher and a lock into one object. Callers work mostly through the cacher,
// which comes back through the dns_csif table into the small functions here; these lock, forward
// to the store and unlock. Records the store washes out travel the other way, through flush to the
// cacher. Every constructor only picks a store and leaves the assembly to finish, which hands a
// half-built cache to release on failure. Whole-store queries bypass the cacher and mostly run
// through shared.
struct dns_cache {
  dns_cacher* dnsch_cacher = nullptr;
  dns_cstorage* dnsch_storage = nullptr;
  dns_rwlock* dnsch_rwlock = nullptr;
};

namespace {

int pre_get(void* c, void** cookie) {
  *cookie = nullptr;
  return dns_rwlock_rdlock(static_cast<dns_cache*>(c)->dnsch_rwlock);
}
int pre_change(void* c, void** cookie) {
  *cookie = nullptr;
  return dns_rwlock_wrlock(static_cast<dns_cache*>(c)->dnsch_rwlock);
}
void post_any(void* c, void*) { dns_rwlock_unlock(static_cast<dns_cache*>(c)->dnsch_rwlock); }

// The returned pointer leads into the store and holds only until the next write, so it must be
// used before post_any unlocks. A zero-length value reads the same as a miss, because both return
// 0.
int64_t get(void* c, void** cookie, const void* key, uint16_t klen, int minttl, const void** data, int* ttl,
            dns_time now) {
  *cookie = nullptr;
  uint32_t dlen = 0;
  *data = dns_cstorage_get(static_cast<dns_cache*>(c)->dnsch_storage, key, klen, minttl, &dlen, ttl, now);
  return *data == nullptr ? 0 : int64_t{dlen};
}

int put(void* c, void** cookie, const void* key, uint16_t klen, const void* data, uint32_t dlen, int ttl,
        dns_time now) {
  *cookie = nullptr;
  return dns_cstorage_put(static_cast<dns_cache*>(c)->dnsch_storage, key, klen, data, dlen, ttl, nullptr, now);
}

int del(void* c, void** cookie, const void* key, uint16_t klen, dns_time now) {
  *cookie = nullptr;
  return dns_cstorage_delete(static_cast<dns_cache*>(c)->dnsch_storage, key, klen, now);
}

// The store refuses a hash of 0, so 1 stands in for it.
uint64_t hash(void*, const void* key, uint16_t klen) {
  const uint64_t h = dns_cacher_hash64(key, klen);
  return h == 0 ? 1 : h;
}

// Turns the compare result round, as the store expects nonzero for equal keys. Keys equal here
// must also hash alike, or look-ups miss them.
int eq(void*, const void* k1, uint16_t l1, const void* k2, uint16_t l2) {
  return dns_cacher_kcmp(k1, l1, k2, l2) == 0;
}

// Called by the store in the middle of a put, when pre_change already holds the lock, so it must
// not lock again.
void flush(void* c, const void* key, uint16_t klen, const void* data, uint32_t dlen, int ttl, uint32_t) {
  dns_cacher_flush(static_cast<dns_cache*>(c)->dnsch_cacher, key, klen, data, dlen, ttl);
}

constexpr int kMapped = 1, kWithLayout = 2;

// Destroys what is built, in reverse order: lock, cacher, store.
void release(dns_cache* c) {
  if (c->dnsch_rwlock != nullptr) {
    dns_rwlock_destroy(c->dnsch_rwlock);
    dns_rwlock_free(c->dnsch_rwlock);
  }
  // The cacher does not own its store, so each is destroyed separately, and the cacher goes first
  // because it reaches the store through this cache.
  dns_cacher_destroy(c->dnsch_cacher);
  dns_cstorage_destroy(c->dnsch_storage);
  delete c;
}

// Finishes a cache around `st` (null: failure).
dns_cache* finish(dns_cache* c, dns_cstorage* st, int kind) {
  c->dnsch_storage = st;
  if (st == nullptr) {
    release(c);
    return nullptr;
  }
  if ((kind & kMapped) != 0) {
    void* uh = nullptr;
    uint64_t n = 0;
    uint32_t ver = 0;
    if (dns_cstorage_getuhdr_ptr(st, &uh, &n) != 0 || n != sizeof ver) {
      release(c);
      return nullptr;
    }
    std::memcpy(&ver, uh, sizeof ver);
    // Zero marks a file not stamped yet, which gets the current version; a file with another
    // version is refused instead of read under the wrong layout.
    if (ver == 0) {
      ver = DNS_CH_MMVER;
      std::memcpy(uh, &ver, sizeof ver);
    } else if (ver != DNS_CH_MMVER) {
      release(c);
      return nullptr;
    }
  }
  dns_cstorage_setflushook(st, flush, c);
  dns_cstorage_seteq(st, eq, nullptr);
  dns_cstorage_sethash(st, hash, nullptr);
  dns_csif s{};
  s.dnssi_storage = c;
  s.dnssi_preget = pre_get;
  s.dnssi_get = get;
  s.dnssi_postget = post_any;
  s.dnssi_preput = pre_change;
  s.dnssi_put = put;
  s.dnssi_postput = post_any;
  s.dnssi_predel = pre_change;
  s.dnssi_del = del;
  s.dnssi_postdel = post_any;
  c->dnsch_cacher = dns_cacher_init(&s);
  if (c->dnsch_cacher == nullptr) {
    release(c);
    return nullptr;
  }
  dns_rwlock* lock = dns_rwlock_new();
  if (lock == nullptr) {
    release(c);
    return nullptr;
  }
  if (dns_rwlock_init(lock, DNS_RW_PREFER_READERS) != 0) {
    // dnsch_rwlock is still null here, so release leaves the lock alone; it is set only after a
    // successful init because release destroys whatever lock it finds.
    dns_rwlock_free(lock);
    release(c);
    return nullptr;
  }
  c->dnsch_rwlock = lock;
  return c;
}

dns_cache* make() { return new (std::nothrow) dns_cache; }

dns_cache* open_file(const char* fname, dnsize_t size, const dns_ctbnd* tbnd, unsigned ntbnd, int mmflags) {
  dns_cache* c = make();
  if (c == nullptr) return nullptr;
  static_assert(sizeof(dns_ctbnd) == sizeof(dns_cs_fspec), "TTL classes are FIFO layouts");
  const dns_cs_fspec* spec = reinterpret_cast<const dns_cs_fspec*>(tbnd);
  // The records of an existing file are checked with the cacher's hash,
  // under which they were filed.
  dns_cstorage* st = nullptr;
  // An exception must not pass through the extern "C" callers; a null store makes finish release c
  // and return null.
  try {
    st = OpenMappedWithHash(fname, size, spec, tbnd != nullptr ? ntbnd : 0, sizeof(uint32_t), mmflags, hash, nullptr);
  } catch (const std::bad_alloc&) {
    st = nullptr;
  }
  return finish(c, st, kMapped | (tbnd != nullptr ? kWithLayout : 0));
}

}  // namespace

namespace dns_cache_detail {
// Neither this nor RestoreFlushHook locks, so the caller must keep other users out. While
// suspended, washed-out records do not reach the cacher.
void SuspendFlushHook(dns_cache* c) { dns_cstorage_setflushook(c->dnsch_storage, nullptr, nullptr); }
void RestoreFlushHook(dns_cache* c) { dns_cstorage_setflushook(c->dnsch_storage, flush, c); }
}  // namespace dns_cache_detail

extern "C" dns_cache* dns_cache_init(dnsize_t size) {
  dns_cache* c = make();
  // Equal sizes leave no room to grow; a start below 128 is raised to the store's minimum.
  return c == nullptr ? nullptr : finish(c, dns_cstorage_init_mem(size, size < 128 ? 128 : size), 0);
}

extern "C" dns_cache* dns_cache_init_expn(dnsize_t maxsize, dnsize_t size) {
  if (maxsize == size) return dns_cache_init(size);
  dns_cache* c = make();
  return c == nullptr ? nullptr : finish(c, dns_cstorage_init_mem(maxsize, size), 0);
}

extern "C" dns_cache* dns_cache_init_ttlbnd(dnsize_t size, const dns_ctbnd* tbnd, unsigned ntbnd) {
  dns_cache* c = make();
  if (c == nullptr) return nullptr;
  return finish(c, dns_cstorage_init_mfifo(size, reinterpret_cast<const dns_cs_fspec*>(tbnd), ntbnd), kWithLayout);
}

extern "C" dns_cache* dns_cache_init_(const char* fname, dnsize_t size, const dns_ctbnd* tbnd, unsigned ntbnd,
                                      int mmflags) {
  // Without a name the cache lives in memory; dns_cache_init_mmap treats the same input as an
  // error.
  if (fname == nullptr) return dns_cache_init_ttlbnd(size, tbnd, ntbnd);
  return open_file(fname, size, tbnd, ntbnd, mmflags);
}

extern "C" dns_cache* dns_cache_init_mmap(dnsize_t size, const char* fname, int mmflags) {
  if (fname == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return open_file(fname, size, nullptr, 0, mmflags);
}

extern "C" void dns_cache_destroy(dns_cache* c) {
  if (c != nullptr) release(c);
}

extern "C" dns_cacher* dns_cache_cacher(dns_cache* c) { return c == nullptr ? nullptr : c->dnsch_cacher; }
// The store comes unlocked: hold dns_cache_rdlock or dns_cache_wrlock around direct use, and
// expect the pointer to die with the cache.
extern "C" dns_cstorage* dns_cache_storage(dns_cache* c) { return c == nullptr ? nullptr : c->dnsch_storage; }

extern "C" int dns_cache_rdlock(dns_cache* c) {
  return c == nullptr ? DNS_E_INVAL : dns_rwlock_rdlock(c->dnsch_rwlock);
}
extern "C" int dns_cache_wrlock(dns_cache* c) {
  return c == nullptr ? DNS_E_INVAL : dns_rwlock_wrlock(c->dnsch_rwlock);
}
extern "C" void dns_cache_rdunlock(dns_cache* c) {
  if (c != nullptr) dns_rwlock_unlock(c->dnsch_rwlock);
}
extern "C" void dns_cache_wrunlock(dns_cache* c) {
  if (c != nullptr) dns_rwlock_unlock(c->dnsch_rwlock);
}

namespace {
// Runs f under the shared lock, so f must not change the store. A null cache or a failed lock
// returns before f runs, with nothing to unlock.
template <typename F>
int shared(dns_cache* c, F&& f) {
  if (c == nullptr) return DNS_E_INVAL;
  const int lr = dns_rwlock_rdlock(c->dnsch_rwlock);
  if (lr != 0) return lr;
  const int r = f(c->dnsch_storage);
  dns_rwlock_unlock(c->dnsch_rwlock);
  return r;
}
dns_cs_fspec spec_of(dns_ctbnd b) { return dns_cs_fspec{b.dnscb_maxttl, b.dnscb_wgt}; }
}  // namespace

extern "C" int dns_cache_verify(dns_cache* c) {
  return shared(c, [](dns_cstorage* st) { return dns_cstorage_verify(st); });
}

extern "C" uint64_t dns_cache_motion(dns_cache* c) {
  // 0 also stands for a null cache or failed lock, so callers cannot tell those from a motion of
  // 0.
  if (c == nullptr || dns_rwlock_rdlock(c->dnsch_rwlock) != 0) return 0;
  const uint64_t m = dns_cstorage_motion(c->dnsch_storage);
  dns_rwlock_unlock(c->dnsch_rwlock);
  return m;
}

extern "C" int dns_cache_avg_inttl(dns_cache* c, dns_ctbnd bnd, int* out) {
  if (out == nullptr) return DNS_E_INVAL;
  return shared(c, [&](dns_cstorage* st) { return dns_cstorage_get_avg_inttl(st, spec_of(bnd), out); });
}
extern "C" int dns_cache_get_incnt(dns_cache* c, dns_ctbnd bnd, uint32_t* out) {
  if (out == nullptr) return DNS_E_INVAL;
  return shared(c, [&](dns_cstorage* st) { return dns_cstorage_get_incnt(st, spec_of(bnd), out); });
}
extern "C" int dns_cache_avg_wottl(dns_cache* c, dns_ctbnd bnd, int* out) {
  if (out == nullptr) return DNS_E_INVAL;
  return shared(c, [&](dns_cstorage* st) { return dns_cstorage_get_avg_wottl(st, spec_of(bnd), out); });
}
extern "C" int dns_cache_get_wocnt(dns_cache* c, dns_ctbnd bnd, uint32_t* out) {
  if (out == nullptr) return DNS_E_INVAL;
  return shared(c, [&](dns_cstorage* st) { return dns_cstorage_get_wocnt(st, spec_of(bnd), out); });
}

// Look-ups may go on during the dump, while puts and deletes wait until it ends.
extern "C" int dns_cache_mdump(dns_cache* c) {
  return shared(c, [](dns_cstorage* st) { return dns_cstorage_mdump(st); });
}

// Takes no lock, unlike dns_cache_mdump, so puts and look-ups do not wait while pages are touched.
extern "C" int dns_cache_mload(dns_cache* c, int locked) {
  return c == nullptr ? DNS_E_INVAL : dns_cstorage_mload(c->dnsch_storage, locked);
}

extern "C" int dns_cache_munload(dns_cache* c) {
  return c == nullptr ? DNS_E_INVAL : dns_cstorage_munload(c->dnsch_storage);
}
