// The lookup context: creation and release, options, and the constant
// tables of the service (error texts, option names, type names).
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "dudi_internal.h"

namespace {

constexpr uint32_t kVersion = 0x04030100u;
constexpr uint32_t kRevision = 18239u;
constexpr int32_t kDefaultMaxZones = 8;

// The DUDI_ERR value itself is the index in dudi_strerror, so the order is fixed: a text moved or
// left out puts later ones on the wrong code. Thirteen texts cover codes 0 to 12.
constexpr const char* kErrors[] = {
    "DUDI call is finished with success",
    "DUDI failed with unspecified reason",
    "DUDI failed because can't allocate enough memory",
    "DUDI failed because of error while work with file",
    "DUDI failed because of multi-threading error",
    "DUDI failed because of DNS library error",
    "DUDI failed because of incorrect parameter value",
    "DUDI action timed out",
    "DUDI failed because of server thread error",
    "DUDI NXDOMAIN answer for this query",
    "DUDI no zones defined for specified query type",
    "DUDI no data in specified location",
    "DUDI failed because there are no parser for such query type",
};

// Where an accepted option value is recorded.
enum class OptField { kScratch, kMinCacheDelay, kDnsPort, kCloseFast };

// One settable option. dudi_set_opt accepts values from min to max, both included, and field tells
// it where in the context to keep the value once it is applied.
struct OptRow {
  const char* name;
  DUDI_OPT id;
  OptField field;
  uint32_t def;
  uint32_t min;
  uint32_t max;
};

// The option number is the index, so rows must stay in the order of the DUDI_OPT values; no lookup
// here compares id. Options that ApplyOpt casts to int end at 2147483647 or lower, which keeps
// those casts in range.
constexpr OptRow kOpts[DUDI_OPT_COUNT] = {
    {"negative_ttl", ERBLOPT_NXDOM_TTL, OptField::kScratch, 65535, 0, 2147483647u},
    {"min_cache_delay", ERBLOPT_MIN_CACHE_DELAY, OptField::kMinCacheDelay, 1000, 0, 65535},
    {"dns_port", ERBLOPT_DNS_PORT, OptField::kDnsPort, 53, 1, 65535},
    {"close_fast", ERBLOPT_CLOSE_FAST, OptField::kCloseFast, 0, 0, 1},
    {"max_loop", ERBLOPT_MAX_LOOP, OptField::kScratch, 100, 1, 65536},
    {"max_alias", ERBLOPT_MAX_ALIAS, OptField::kScratch, 16, 1, 65536},
    {"max_packet", ERBLOPT_MAX_PACKET, OptField::kScratch, 4096, 512, 4096},
    {"timeout", ERBLOPT_TIMEOUT, OptField::kScratch, 3, 1, 300},
    {"ntries", ERBLOPT_NTRIES, OptField::kScratch, 4, 1, 50},
    {"ndots", ERBLOPT_NDOTS, OptField::kScratch, 1, 0, 1000},
    {"dnsrec_cachesize", ERBLOPT_DNSREC_CACHESIZE, OptField::kScratch, 0, 0, 4294967295u},
    {"bsc_size", ERBLOPT_BSC_SIZE, OptField::kScratch, 0, 0, 262144},
    {"bsc_upd_time", ERBLOPT_BSC_UPDTIME, OptField::kScratch, 60, 0, 86400},
    {"bsc_nbest", ERBLOPT_BSC_NBEST, OptField::kScratch, 1, 1, 128},
    {"serv_round_robin", ERBLOPT_SERV_RRB, OptField::kScratch, 0, 0, 1},
    {"minimum_ttl", ERBLOPT_MIN_TTL, OptField::kScratch, 0, 0, 2147483647u},
    {"cache_return_expired", ERBLOPT_CH_REXPRD, OptField::kScratch, 0, 0, 1},
    {"timeout_msec", ERBLOPT_TIMEOUT_MSEC, OptField::kScratch, 3000, 1, 300000},
};

// Pairs a query type with its printable name, searched from either side. The numbers have gaps,
// such as 51 to 55 and 103 to 249, so a type can't serve as an index.
struct TypeRow {
  DUDI_TYPE type;
  const char* name;
};

// Named query types in numeric order.
constexpr TypeRow kTypes[] = {
    {1, "DNS_A"}, {2, "DNS_NS"}, {3, "DNS_MD"}, {4, "DNS_MF"}, {5, "DNS_CNAME"},
    {6, "DNS_SOA"}, {7, "DNS_MB"}, {8, "DNS_MG"}, {9, "DNS_MR"}, {10, "DNS_NULL"},
    {11, "DNS_WKS"}, {12, "DNS_PTR"}, {13, "DNS_HINFO"}, {14, "DNS_MINFO"}, {15, "DNS_MX"},
    {16, "DNS_TXT"}, {17, "DNS_RP"}, {18, "DNS_AFSDB"}, {19, "DNS_X25"}, {20, "DNS_ISDN"},
    {21, "DNS_RT"}, {22, "DNS_NSAP"}, {23, "DNS_NSAP_PTR"}, {24, "DNS_SIG"}, {25, "DNS_KEY"},
    {26, "DNS_PX"}, {27, "DNS_GPOS"}, {28, "DNS_AAAA"}, {29, "DNS_LOC"}, {30, "DNS_NXT"},
    {31, "DNS_EID"}, {32, "DNS_NIMLOC"}, {33, "DNS_SRV"}, {34, "DNS_ATMA"}, {35, "DNS_NAPTR"},
    {36, "DNS_KX"}, {37, "DNS_CERT"}, {38, "DNS_A6"}, {39, "DNS_DNAME"}, {40, "DNS_SINK"},
    {41, "DNS_OPT"}, {42, "DNS_APL"}, {43, "DNS_DS"}, {44, "DNS_SSHFP"}, {45, "DNS_IPSECKEY"},
    {46, "DNS_RRSIG"}, {47, "DNS_NSEC"}, {48, "DNS_DNSKEY"}, {49, "DNS_DHCID"}, {50, "DNS_NSEC3"},
    {51, "DNS_NSEC3PARAM"}, {55, "DNS_HIP"}, {56, "DNS_NINFO"}, {57, "DNS_RKEY"},
    {58, "DNS_TALINK"}, {99, "DNS_SPF"}, {100, "DNS_UINFO"}, {101, "DNS_UID"}, {102, "DNS_GID"},
    {103, "DNS_UNSPEC"}, {249, "DNS_TKEY"}, {250, "DNS_TSIG"}, {251, "DNS_IXFR"},
    {252, "DNS_AXFR"}, {253, "DNS_MAILB"}, {254, "DNS_MAILA"}, {255, "DNS_ANY"}, {256, "DNS_URI"},
    {32768, "DNS_TA"}, {32769, "DNS_DLV"}, {65537, "BL_IP"}, {65538, "BL_DOM"},
    {65539, "BL_IP_TXT"}, {65540, "BL_DOM_TXT"}, {65541, "BL_A6"}, {65542, "BL_MX"},
    {65543, "BL_SRV"}, {65544, "BL_CNAME"}, {65545, "BL_NS"}, {131073, "DNS_ETXT"},
};
// Stops the build when a row is lost or doubled; adding a named type means raising this count as
// well.
static_assert(sizeof kTypes / sizeof kTypes[0] == 80, "one row per named query type");

// The resolver's default context is set up from the system configuration
// while a lookup context is created; contexts share it, so creations are
// serialised.
std::mutex g_init_mutex;

// The slot becomes -1 after closing, so a repeated call does nothing instead of closing a
// descriptor number the process has since reused.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Sets a 4-byte resolver option.
bool SetDnsU32(DUDI dudi, int opt, uint32_t value) {
  return dns_set_opt(dudi->udns_ctx, opt, &value, sizeof value) >= 0;
}

// Splits milliseconds into seconds and microseconds: 3500 gives 3 s and 500 * 1000 = 500000 us.
// Both timeout options end here, so the one set last decides.
bool SetDnsTimeout(DUDI dudi, uint32_t ms) {
  dns_timeval tv;
  tv.tv_sec = static_cast<dns_time>(ms / 1000);
  tv.tv_usec = static_cast<dns_usec>((ms % 1000) * 1000);
  return dns_set_opt(dudi->udns_ctx, DNS_OPT_TIMEOUT, &tv, sizeof tv) >= 0;
}

// Reads the resolver's flag word, changes one bit and writes it back.
bool SetDnsFlag(DUDI dudi, uint32_t bit, bool on) {
  uint32_t flags = 0;
  if (dns_get_opt(dudi->udns_ctx, DNS_OPT_FLAGS, &flags, sizeof flags) < 0) return false;
  flags = on ? (flags | bit) : (flags & ~bit);
  return SetDnsU32(dudi, DNS_OPT_FLAGS, flags);
}

// Null means the context has no answer cache of its own: none was asked for at creation, or
// dudi_set_ext_cache gave the answer role away.
dns_cacher* OwnCacher(DUDI dudi) {
  return dudi->cache != nullptr ? dns_cache_cacher(dudi->cache) : nullptr;
}

bool SetCacherInt(dns_cacher* cacher, int opt, int value) {
  return dns_cacher_setopt(cacher, opt, &value, sizeof value) == 0;
}

// Changes one bit as SetDnsFlag does, but in the cache's own flag word, so DNS_CR_NCACHE and
// DNS_CR_EXPIRED can be switched without disturbing each other.
bool SetCacherFlag(dns_cacher* cacher, int bit, bool on) {
  int flags = 0;
  if (dns_cacher_getopt(cacher, DNS_CROPT_FLAGS, &flags, sizeof flags) < 0) return false;
  flags = on ? (flags | bit) : (flags & ~bit);
  return SetCacherInt(cacher, DNS_CROPT_FLAGS, flags);
}

// The recursor cache of option 10: a new memory cache for referrals.
DUDI_ERR SetRecursorCache(DUDI dudi, uint32_t bytes) {
  dns_cache* c = dns_cache_init(bytes);
  if (c == nullptr) {
    DUDI_ERROR(ERBLE_DNS, "Unable to initialize cache for DNS recursion");
    return ERBLE_DNS;
  }
  // The resolver is switched to the new cache before the old one goes, so it isn't left pointing
  // at destroyed memory. If the switch fails, the new cache is dropped and rcache keeps its value.
  if (dns_set_cache(dudi->udns_ctx, DNS_CU_REF, dns_cache_cacher(c)) < 0) {
    dns_cache_destroy(c);
    return ERBLE_DNS;
  }
  // An rcache equal to cache is the shared cache made by Build; it must survive here because the
  // answer role still uses it.
  if (dudi->rcache != nullptr && dudi->rcache != dudi->cache) dns_cache_destroy(dudi->rcache);
  dudi->rcache = c;
  return ERBLE_OK;
}

// Applies an accepted option value to the resolver or the cache.
DUDI_ERR ApplyOpt(DUDI dudi, DUDI_OPT opt, uint32_t value) {
  // Negative TTL, minimum TTL and returning expired answers act on the context's own answer cache.
  // Without one they report success and change nothing.
  dns_cacher* own = OwnCacher(dudi);
  switch (opt) {
    case ERBLOPT_NXDOM_TTL:
    {
      if (own == nullptr) return ERBLE_OK;
      // The TTL first: a value the cache refuses leaves the flags alone.
      int old_ttl = 0;
      // The old TTL is kept so that it can be put back if DNS_CR_NCACHE can't be switched on.
      if (dns_cacher_getopt(own, DNS_CROPT_DEFTTL, &old_ttl, sizeof old_ttl) < 0) return ERBLE_DNS;
      if (!SetCacherInt(own, DNS_CROPT_DEFTTL, static_cast<int>(value))) return ERBLE_DNS;
      // A value of 0 sets the TTL to 0 but leaves DNS_CR_NCACHE as it was; it doesn't switch the
      // flag off.
      if (value != 0 && !SetCacherFlag(own, DNS_CR_NCACHE, true)) {
        SetCacherInt(own, DNS_CROPT_DEFTTL, old_ttl);
        return ERBLE_DNS;
      }
      return ERBLE_OK;
    }
    // These two live only in the context: the resolver isn't told, and dudi_set_opt stores them
    // after this returns.
    case ERBLOPT_MIN_CACHE_DELAY:
    case ERBLOPT_CLOSE_FAST:
      return ERBLE_OK;
    case ERBLOPT_DNS_PORT:
      return SetDnsU32(dudi, DNS_OPT_PORT, value) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_MAX_LOOP:
      return SetDnsU32(dudi, DNS_OPT_MAXLOOP, value) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_MAX_ALIAS:
      return SetDnsU32(dudi, DNS_OPT_MAXALIAS, value) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_MAX_PACKET:
      return SetDnsU32(dudi, DNS_OPT_UDPSIZE, value) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_TIMEOUT:
      // Seconds become milliseconds; the table's limit of 300 gives 300000, the same upper limit
      // as timeout_msec.
      return SetDnsTimeout(dudi, value * 1000) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_NTRIES:
      return SetDnsU32(dudi, DNS_OPT_NTRIES, value) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_NDOTS:
      return SetDnsU32(dudi, DNS_OPT_NDOTS, value) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_DNSREC_CACHESIZE:
      // Zero leaves the present referral cache in place, even one made by an earlier call with a
      // size.
      return value == 0 ? ERBLE_OK : SetRecursorCache(dudi, value);
    case ERBLOPT_BSC_SIZE:
      return SetDnsU32(dudi, DNS_OPT_BSC_SIZE, value) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_BSC_UPDTIME:
      return SetDnsU32(dudi, DNS_OPT_BSC_UPDTIME, value) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_BSC_NBEST:
      return SetDnsU32(dudi, DNS_OPT_BSC_NBEST, value) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_SERV_RRB:
      return SetDnsFlag(dudi, DNS_SERVRRB, value != 0) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_MIN_TTL:
      if (own == nullptr) return ERBLE_OK;
      return SetCacherInt(own, DNS_CROPT_MINTTL, static_cast<int>(value)) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_CH_REXPRD:
      if (own == nullptr) return ERBLE_OK;
      return SetCacherFlag(own, DNS_CR_EXPIRED, value != 0) ? ERBLE_OK : ERBLE_DNS;
    case ERBLOPT_TIMEOUT_MSEC:
      return SetDnsTimeout(dudi, value) ? ERBLE_OK : ERBLE_DNS;
    default:
      return ERBLE_BADPAR;
  }
}

// The parts of creation after the allocation; any failure leaves the
// partly built context to dudi_free.
DUDI_ERR Build(DUDI d, uint32_t table_size, int64_t cache_size) {
  // Each finished stage leaves a mark or pointer by which dudi_free knows what to undo.
  // table_ready is set only after success, so a failed dudi_table_init isn't followed by
  // dudi_table_destroy.
  DUDI_ERR rc = dudi_table_init(d, table_size);
  if (rc != ERBLE_OK) {
    DUDI_ERROR(rc, "Unable to initialize query table");
    return rc;
  }
  d->table_ready = 1;
  rc = dudi_zonesmap_init_ordinary(&d->zonesmap, d->max_zones);
  if (rc != ERBLE_OK) {
    DUDI_ERROR(rc, "Unable to initialize zonesmap");
    return rc;
  }
  {
    std::lock_guard<std::mutex> guard(g_init_mutex);
    // The default context is initialised first because dns_new(nullptr) copies it. If that fails,
    // udns_ctx stays null and the next test reports the same error as for a failed dns_new.
    if (dns_init(nullptr, 0) >= 0) d->udns_ctx = dns_new(nullptr);
    if (d->udns_ctx == nullptr || dns_init(d->udns_ctx, 0) < 0) {
      DUDI_ERROR(ERBLE_DNS, "Unable to initialize DNS transport");
      return ERBLE_DNS;
    }
  }
  // A size of zero or less means no cache: cache and rcache both stay null.
  if (cache_size > 0) {
    d->cache = dns_cache_init(static_cast<dnsize_t>(cache_size));
    if (d->cache == nullptr) {
      DUDI_ERROR(ERBLE_DNS, "Unable to initialize cache");
      return ERBLE_DNS;
    }
    // One cache serves both roles until a separate referral cache is set. If the resolver refuses
    // it, the pointer is cleared along with the cache, so dudi_free doesn't destroy it a second
    // time.
    if (dns_set_cache(d->udns_ctx, DNS_CU_ANS | DNS_CU_REF, dns_cache_cacher(d->cache)) < 0) {
      dns_cache_destroy(d->cache);
      d->cache = nullptr;
      DUDI_ERROR(ERBLE_DNS, "Unable to initialize cache");
      return ERBLE_DNS;
    }
    // Equal pointers are the sign of a shared cache. Code that destroys one of them compares the
    // two first, or the same cache would be destroyed twice.
    d->rcache = d->cache;
  }
  // Cache hits and misses reach the service from the start; the callback
  // ignores questions the service did not submit.
  dns_set_dbgfn(d->udns_ctx, dudi_srv_dbgcb, d);
  // The condition and both mutexes share one mark, srvstate_ready, set only when all three exist.
  // A failure in between therefore undoes the earlier ones by hand, since dudi_free will skip
  // them.
  if (qelsdk_cond_init(&d->cond_srvstate) != 0) {
    DUDI_ERROR(ERBLE_THR, "Unable to initialize server condition");
    return ERBLE_THR;
  }
  if (qelsdk_mutex_init(&d->mx_srvstate) != 0) {
    qelsdk_cond_destroy(&d->cond_srvstate);
    DUDI_ERROR(ERBLE_THR, "Unable to initialize server mutex");
    return ERBLE_THR;
  }
  if (qelsdk_mutex_init(&d->mx_resolver) != 0) {
    qelsdk_mutex_destroy(&d->mx_srvstate);
    qelsdk_cond_destroy(&d->cond_srvstate);
    DUDI_ERROR(ERBLE_THR, "Unable to initialize resolver mutex");
    return ERBLE_THR;
  }
  d->srvstate_ready = 1;
  if (dudi_probes_init(d) != ERBLE_OK) {
    DUDI_ERROR(ERBLE_THR, "Unable to initialize cache answers mutex");
    return ERBLE_THR;
  }
  d->srvstate = ERBLSS_STOPPED;
  // These repeat the defaults of min_cache_delay and dns_port in kOpts; change both places
  // together.
  d->min_cache_delay = 1000;
  d->dns_port = 53;
  if (pipe(d->qa_pipe) != 0) {
    // With -1 in both slots dudi_free closes nothing.
    d->qa_pipe[0] = d->qa_pipe[1] = -1;
    DUDI_ERROR(ERBLE_FAIL, "Unable to initialize server events pipe");
    return ERBLE_FAIL;
  }
  // Only the read end is non-blocking: a reader of an empty pipe returns at once, while a writer
  // to a full one waits. If the flags can't be read, O_NONBLOCK is set alone. Both ends close on
  // exec.
  const int fl = fcntl(d->qa_pipe[0], F_GETFL);
  fcntl(d->qa_pipe[0], F_SETFL, (fl < 0 ? 0 : fl) | O_NONBLOCK);
  fcntl(d->qa_pipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(d->qa_pipe[1], F_SETFD, FD_CLOEXEC);
  return ERBLE_OK;
}

}  // namespace

extern "C" {

// Logs and returns, so it doesn't stop the caller. Code after a check needs its own test where
// going on would do harm, as MakeQuestion has for the server bytes.
void dudi_check_failed(const char* file, const char* func, int line, const char* expr) {
  qelsdk_syslog(QELSDK_LOG_ASSERT, "[assertion at %s:%s():%d] for '%s'", file, func, line, expr);
}

DUDI_ERR dudi_init(DUDI* dudi, uint32_t table_size, int64_t cache_size, int do_open) {
  return dudi_init_ext(dudi, table_size, cache_size, kDefaultMaxZones, do_open);
}

// Creates the context in stages: zeroed memory, then Build, then dudi_open if asked. Up to the end
// of Build a failure leaves *dudi null. It is set before dudi_open runs, so a failed open returns
// an error with *dudi already filled in.
DUDI_ERR dudi_init_ext(DUDI* dudi, uint32_t table_size, int64_t cache_size, int32_t max_zones,
                       int do_open) {
  if (dudi == nullptr) return ERBLE_BADPAR;
  *dudi = nullptr;
  if (table_size == 0 || max_zones <= 0 || max_zones > 0x7FFF) return ERBLE_BADPAR;
  auto* d = static_cast<dudi_t*>(dns_calloc(1, sizeof(dudi_t)));
  if (d == nullptr) {
    DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate %d bytes to store DUDI context",
               static_cast<int>(sizeof(dudi_t)));
    return ERBLE_NOMEM;
  }
  // Zeroed memory would read as descriptor 0, which is a valid one, and dudi_free would close it
  // after an early failure. Both ends therefore start at -1.
  d->qa_pipe[0] = d->qa_pipe[1] = -1;
  d->max_zones = max_zones;
  DUDI_ERR rc;
  // Keeps std::bad_alloc from crossing the C interface; the partly built context then goes to
  // dudi_free as after any other failure.
  try {
    rc = Build(d, table_size, cache_size);
  } catch (const std::bad_alloc&) {
    rc = ERBLE_NOMEM;
  }
  if (rc != ERBLE_OK) {
    dudi_free(d);
    return rc;
  }
  *dudi = d;
  return do_open ? dudi_open(d) : ERBLE_OK;
}

// The socket array is made once and kept: a second call, or one after a failed dns_open, reuses it
// until dudi_close_transport frees it.
DUDI_ERR dudi_open_transport(DUDI dudi) {
  if (dudi == nullptr) return ERBLE_BADPAR;
  if (dudi->ios == nullptr) {
    dudi->ios = static_cast<dns_ios*>(dns_calloc(1, sizeof(dns_ios)));
    if (dudi->ios == nullptr) {
      dudi->nios = 0;
      DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate buffer to store DNS transport sockets");
      return ERBLE_NOMEM;
    }
    dudi->nios = 1;
  }
  if (dns_open(dudi->udns_ctx) < 0) {
    DUDI_ERROR(ERBLE_DNS, "Unable to open DNS transport");
    return ERBLE_DNS;
  }
  return ERBLE_OK;
}

// Resets ios and nios along with the memory, so that a later dudi_open_transport allocates afresh
// instead of using a freed array.
void dudi_close_transport(DUDI dudi) {
  if (dudi == nullptr) return;
  dns_free(dudi->ios);
  dudi->ios = nullptr;
  dudi->nios = 0;
  if (dudi->udns_ctx != nullptr) dns_close(dudi->udns_ctx);
}

// Gives 0 for a context whose server state wasn't built, which lets dudi_free work on what a
// failed Build leaves behind.
int dudi_srv_is_running(DUDI dudi) {
  if (dudi == nullptr || !dudi->srvstate_ready) return 0;
  // Every subscription and wait asks: read without the state lock.
  return __atomic_load_n(&dudi->srv_running, __ATOMIC_ACQUIRE);
}

// Takes apart a whole or partly built context. While the server runs it returns ERBLE_SRV and
// frees nothing, so the server has to be stopped first. After ERBLE_OK the pointer must not be
// used again.
DUDI_ERR dudi_free(DUDI dudi) {
  if (dudi == nullptr) return ERBLE_BADPAR;
  if (dudi_srv_is_running(dudi)) {
    DUDI_WARN("Attempt to free opened context");
    return ERBLE_SRV;
  }
  // A server thread that ended in error has not been joined yet.
  if (dudi->srv_started) {
    // The join comes before anything is released, because until the thread has ended it may still
    // use the context.
    qelsdk_thread_join(&dudi->srv_tid);
    dudi->srv_started = 0;
  }
  if (dudi->qa_pipe[0] >= 0 && dudi->qa_pipe[1] >= 0) {
    CloseFd(&dudi->qa_pipe[0]);
    CloseFd(&dudi->qa_pipe[1]);
  }
  // The resolver and its copies go first: they may still point at the
  // caches.
  dudi_probes_destroy(dudi);
  dudi_close_transport(dudi);
  if (dudi->udns_ctx != nullptr) dns_destroy(dudi->udns_ctx);
  dudi->udns_ctx = nullptr;
  // Only a separate referral cache is destroyed here; a shared one is left to the next line, which
  // destroys it once.
  if (dudi->rcache != nullptr && dudi->rcache != dudi->cache) dns_cache_destroy(dudi->rcache);
  if (dudi->cache != nullptr) dns_cache_destroy(dudi->cache);
  dudi->cache = dudi->rcache = nullptr;
  dudi_zonesmap_free(&dudi->zonesmap);
  if (dudi->table_ready) dudi_table_destroy(dudi);
  dudi_free_args(dudi);
  if (dudi->srvstate_ready) {
    qelsdk_cond_destroy(&dudi->cond_srvstate);
    qelsdk_mutex_destroy(&dudi->mx_srvstate);
    qelsdk_mutex_destroy(&dudi->mx_resolver);
  }
  dns_free(dudi);
  return ERBLE_OK;
}

// Checks the range, applies the value and only then records it, so a value that was refused isn't
// left in the context. For example, dns_port 0 is below its minimum of 1 and changes nothing.
DUDI_ERR dudi_set_opt(DUDI dudi, DUDI_OPT opt, uint32_t value) {
  if (dudi == nullptr || opt >= DUDI_OPT_COUNT) return ERBLE_BADPAR;
  if (dudi_srv_is_running(dudi)) {
    DUDI_WARN("Attempt to set option for already opened context");
    return ERBLE_SRV;
  }
  const OptRow& row = kOpts[opt];
  if (value < row.min || value > row.max) return ERBLE_BADPAR;
  const DUDI_ERR rc = ApplyOpt(dudi, opt, value);
  if (rc != ERBLE_OK) return rc;
  switch (row.field) {
    case OptField::kMinCacheDelay: dudi->min_cache_delay = value; break;
    case OptField::kDnsPort: dudi->dns_port = value; break;
    case OptField::kCloseFast: dudi->close_fast = static_cast<int32_t>(value); break;
    // Options without a field of their own overwrite the same slot, so it holds just the last such
    // value.
    case OptField::kScratch: dudi->scratch = value; break;
  }
  return ERBLE_OK;
}

DUDI_ERR dudi_set_srvstate_chg_cb(DUDI dudi, dudi_srvstate_chg_fn cbck, void* uctx) {
  if (dudi == nullptr) return ERBLE_BADPAR;
  if (dudi_srv_is_running(dudi)) {
    DUDI_WARN("Attempt to set server state callback for already opened context");
    return ERBLE_SRV;
  }
  dudi->srvstate_chg_cb = cbck;
  // Removing the callback drops its user pointer too, so no stale one is kept.
  dudi->srvstate_chg_cb_uctx = cbck != nullptr ? uctx : nullptr;
  return ERBLE_OK;
}

// Gives the roles named in cache_type to the caller's cache. That cache isn't stored in cache or
// rcache, so dudi_free doesn't destroy it and dudi_cachesave doesn't write it. Once the answer
// role is given away, the options that act on the context's own cache have no effect.
DUDI_ERR dudi_set_ext_cache(DUDI dudi, DUDI_CACHE_TYPE cache_type, DUDI_CACHE cache) {
  if (dudi == nullptr) return ERBLE_BADPAR;
  if (cache_type & ERBLCT_ANS) {
    if (dudi->cache != nullptr && dudi->cache != dudi->rcache) dns_cache_destroy(dudi->cache);
    dudi->cache = nullptr;
  }
  if (cache_type & ERBLCT_REF) {
    if (dudi->rcache != nullptr && dudi->rcache != dudi->cache) dns_cache_destroy(dudi->rcache);
    dudi->rcache = nullptr;
  }
  // A cache that served both roles and lost only one keeps serving the
  // other through the remaining pointer; one that lost both is destroyed
  // exactly once, above, by the second test.
  if (dns_set_cache(dudi->udns_ctx, cache_type & ERBLCT_FULL, cache) < 0) {
    DUDI_ERROR(ERBLE_DNS, "Unable to use external cache");
    return ERBLE_DNS;
  }
  return ERBLE_OK;
}

// Asks the resolver rather than the context's pointers, so it finds caches set from outside as
// well as built-in ones. With both bits given, the answer cache is returned.
DUDI_CACHE dudi_get_ext_cache(DUDI dudi, DUDI_CACHE_TYPE cache_type) {
  if (dudi == nullptr) return nullptr;
  if (cache_type & ERBLCT_ANS) return dns_get_cache(dudi->udns_ctx, DNS_CU_ANS);
  if (cache_type & ERBLCT_REF) return dns_get_cache(dudi->udns_ctx, DNS_CU_REF);
  return nullptr;
}

// A null addr is passed on as null. Otherwise addr must point to the 4 bytes of an IPv4 address in
// network order; the port stays 0.
DUDI_ERR dudi_add_expserv(DUDI dudi, const void* addr) {
  if (dudi == nullptr) return ERBLE_BADPAR;
  if (addr == nullptr) return dns_add_expserv_s(dudi->udns_ctx, nullptr) < 0 ? ERBLE_DNS : ERBLE_OK;
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  std::memcpy(&sa.sin.sin_addr, addr, 4);
  return dns_add_expserv_s(dudi->udns_ctx, &sa) < 0 ? ERBLE_DNS : ERBLE_OK;
}

DUDI_ERR dudi_set_cost_zone(DUDI dudi, const char* zone) {
  if (dudi == nullptr) return ERBLE_BADPAR;
  return dns_set_cost_zone(dudi->udns_ctx, zone) < 0 ? ERBLE_DNS : ERBLE_OK;
}

// Entries in use are the table size less the free ones, read under the table lock so that the two
// numbers belong together. Errors come back negated, so a result below zero isn't a count.
int32_t dudi_nactive(DUDI dudi) {
  if (dudi == nullptr || !dudi->table_ready) return -ERBLE_BADPAR;
  const DUDI_ERR rc = dudi_table_lock(dudi);
  if (rc != ERBLE_OK) return -rc;
  const int32_t n = static_cast<int32_t>(dudi->table_size - dudi->table_nfree);
  dudi_table_unlock(dudi);
  return n;
}

// Numbers outside the table give null, so test the result before printing it.
const char* dudi_strerror(DUDI_ERR errnum) {
  if (errnum < 0 || errnum >= static_cast<DUDI_ERR>(sizeof kErrors / sizeof kErrors[0])) return nullptr;
  return kErrors[errnum];
}

const char* dudi_opt_name(DUDI_OPT opt) { return opt < DUDI_OPT_COUNT ? kOpts[opt].name : nullptr; }

uint32_t dudi_version(void) { return kVersion; }
uint32_t dudi_rev(void) { return kRevision; }

const char* dudi_typename(DUDI_TYPE type) {
  for (const TypeRow& r : kTypes)
    if (r.type == type) return r.name;
  return nullptr;
}

// Raises ASCII letters to upper case while comparing, so "dns_mx" gives 15 whatever the locale. A
// null or unknown name gives ERBLT_INVALID.
DUDI_TYPE dudi_name2type(const char* name) {
  if (name == nullptr) return ERBLT_INVALID;
  for (const TypeRow& r : kTypes) {
    size_t i = 0;
    while (r.name[i] != '\0' && name[i] != '\0') {
      const char c = (name[i] >= 'a' && name[i] <= 'z') ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
      if (c != r.name[i]) break;
      ++i;
    }
    // Both strings must end together. "DNS_A" against the "DNS_AAAA" row stops at i = 5 with the
    // name ended and the row not, so a mere prefix doesn't match.
    if (r.name[i] == '\0' && name[i] == '\0') return r.type;
  }
  return ERBLT_INVALID;
}

// Asks without flags, because ERBLQF_PKT would yield a parser for every type.
int dudi_isparseable(DUDI_TYPE type) { return dudi_get_parser(type, 0) != nullptr ? 1 : 0; }

}  // extern "C"
