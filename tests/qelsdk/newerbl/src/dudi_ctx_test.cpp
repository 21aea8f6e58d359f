// The lookup context: creation and release, options as the resolver and the
// answer cache see them, and the constant tables (error texts, option and
// type names).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dudi_internal.h"

namespace {

// A context owned by the test.
struct Ctx {
  // Null is also what a refused creation writes here, so the destructor can tell whether there is
  // a context to free.
  DUDI d = nullptr;
  // A cache size of 0 makes a context without an own cache, which leaves the cache options nothing
  // to act on; 1 << 20 gives it one. A failed check here does not end the test, since EXPECT only
  // records it.
  Ctx(uint32_t table, int64_t cache, int32_t zones = 8) {
    EXPECT_EQ(dudi_init_ext(&d, table, cache, zones, 0), ERBLE_OK);
  }
  // The release has to succeed, so a test that marks its context as running must set it back to
  // stopped before the scope ends.
  ~Ctx() {
    if (d != nullptr) {
      EXPECT_EQ(dudi_free(d), ERBLE_OK);
    }
  }
};

// Asks the resolver inside the context, not the fields of DUDI, so it proves that an option was
// passed on. Success is any result from 0 up, while CacherOpt expects exactly 0.
uint32_t DnsOpt(DUDI d, int opt) {
  uint32_t v = 0;
  EXPECT_GE(dns_get_opt(d->udns_ctx, opt, &v, sizeof v), 0);
  return v;
}

// Reads through d->cache, so it suits only a context that still has its own answer cache: that
// pointer is null once an external cache has taken over the answers.
int CacherOpt(DUDI d, int opt) {
  int v = 0;
  EXPECT_EQ(dns_cacher_getopt(dns_cache_cacher(d->cache), opt, &v, sizeof v), 0);
  return v;
}

TEST(DudiTables, ErrorTextsOptionNamesVersion) {
  EXPECT_STREQ(dudi_strerror(ERBLE_OK), "DUDI call is finished with success");
  EXPECT_STREQ(dudi_strerror(ERBLE_BADPAR), "DUDI failed because of incorrect parameter value");
  EXPECT_STREQ(dudi_strerror(12), "DUDI failed because there are no parser for such query type");
  // Codes without a text give null and no fallback string, so a caller has to check before
  // printing.
  EXPECT_EQ(dudi_strerror(13), nullptr);
  EXPECT_EQ(dudi_strerror(-1), nullptr);
  EXPECT_STREQ(dudi_opt_name(0), "negative_ttl");
  EXPECT_STREQ(dudi_opt_name(14), "serv_round_robin");
  EXPECT_STREQ(dudi_opt_name(17), "timeout_msec");
  // Names run up to option 17; 18 is also the number that BoundsRefusedWithoutChange expects
  // dudi_set_opt to refuse.
  EXPECT_EQ(dudi_opt_name(18), nullptr);
  EXPECT_EQ(dudi_version(), 0x04030100u);
  EXPECT_EQ(dudi_rev(), 18239u);
}

// The numbers are sparse, and the cases sit at the edges of gaps: 51 has a name and 52 has none,
// 65536 has none and 65537 is BL_IP. Every type with a name must also be found again from that
// name.
TEST(DudiTables, TypeNamesBothWays) {
  struct Case {
    DUDI_TYPE type;
    const char* name;  // null: no name
  } cases[] = {
      {1, "DNS_A"},        {7, "DNS_MB"},       {28, "DNS_AAAA"},    {51, "DNS_NSEC3PARAM"},
      {52, nullptr},       {256, "DNS_URI"},    {7777, nullptr},     {32769, "DNS_DLV"},
      {65536, nullptr},    {65537, "BL_IP"},    {65545, "BL_NS"},    {131073, "DNS_ETXT"},
      {131074, nullptr},   {131075, nullptr},   {0, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = dudi_typename(c.type);
    if (c.name == nullptr) {
      EXPECT_EQ(got, nullptr) << c.type;
    } else {
      ASSERT_NE(got, nullptr) << c.type;
      EXPECT_STREQ(got, c.name);
      EXPECT_EQ(dudi_name2type(c.name), c.type) << c.name;
    }
  }
  // Names are matched without regard to case but in full: a trailing space or a bare prefix finds
  // nothing. The result 0 can stand for "no such type" because type 0 has no name of its own.
  EXPECT_EQ(dudi_name2type("bl_dom_txt"), 65540u);
  EXPECT_EQ(dudi_name2type("Bl_Ip"), 65537u);
  EXPECT_EQ(dudi_name2type("BL_DOM_TXT "), 0u);
  EXPECT_EQ(dudi_name2type("BL_"), 0u);
  EXPECT_EQ(dudi_name2type(""), 0u);
  EXPECT_EQ(dudi_name2type(nullptr), 0u);
}

// A valid DNS type need not have a parser: 6 (SOA) has none. The block-list types from 65537 to
// 65545 are probed at both ends, with 65536 and 65546 just outside.
TEST(DudiTables, Parseable) {
  const DUDI_TYPE yes[] = {1, 2, 5, 12, 15, 16, 28, 33, 65537, 65541, 65545, 131073};
  const DUDI_TYPE no[] = {0, 6, 35, 255, 65536, 65546, 131074, 131075};
  for (DUDI_TYPE t : yes) EXPECT_EQ(dudi_isparseable(t), 1) << t;
  for (DUDI_TYPE t : no) EXPECT_EQ(dudi_isparseable(t), 0) << t;
}

TEST(DudiContext, CreationRefusesBadSizes) {
  // Starts as a non-null value, so the null seen after the first refused call must have been
  // written by that call.
  DUDI d = reinterpret_cast<DUDI>(1);
  // Here the table size of 10 is acceptable and the zone count of 0 is what gets refused; the next
  // call has a table size of 0 instead.
  EXPECT_EQ(dudi_init_ext(&d, 10, 0, 0, 0), ERBLE_BADPAR);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(dudi_init(&d, 0, 0, 0), ERBLE_BADPAR);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(dudi_init(nullptr, 10, 0, 0), ERBLE_BADPAR);
  EXPECT_EQ(dudi_free(nullptr), ERBLE_BADPAR);
}

TEST(DudiContext, NewContextState) {
  Ctx c(16, 1 << 20);
  ASSERT_NE(c.d, nullptr);
  EXPECT_EQ(c.d->srvstate, ERBLSS_STOPPED);
  EXPECT_EQ(c.d->min_cache_delay, 1000u);
  EXPECT_EQ(c.d->dns_port, 53u);
  EXPECT_EQ(c.d->close_fast, 0);
  EXPECT_EQ(c.d->max_zones, 8);
  EXPECT_EQ(dudi_nactive(c.d), 0);
  // One cache serves final answers and referrals.
  ASSERT_NE(c.d->cache, nullptr);
  EXPECT_EQ(c.d->cache, c.d->rcache);
  EXPECT_EQ(dudi_get_ext_cache(c.d, ERBLCT_ANS), dns_cache_cacher(c.d->cache));
  EXPECT_EQ(dudi_get_ext_cache(c.d, ERBLCT_REF), dns_cache_cacher(c.d->cache));
  // A role of 0 selects neither answers nor referrals, so no cache is returned even though the
  // context has one.
  EXPECT_EQ(dudi_get_ext_cache(c.d, 0), nullptr);
  // Index 0 of the zone map is taken before any zone is added.
  EXPECT_STREQ(dudi_zonesmap_zone(c.d, 0), "GLOBAL LOOKUP");
  // 0 is a valid count of active queries, so a null context is reported as a negative number.
  EXPECT_LT(dudi_nactive(nullptr), 0);
}

// Options that reach the resolver: the value the resolver reports back.
TEST(DudiOptions, ResolverOptions) {
  // The value set and the value read back differ only for ERBLOPT_TIMEOUT, which is given in
  // seconds while the resolver counts milliseconds: 7 becomes 7000, and 1500 through
  // ERBLOPT_TIMEOUT_MSEC stays 1500.
  struct Case {
    DUDI_OPT opt;
    uint32_t value;
    int dns_opt;
    uint32_t dns_value;
  } cases[] = {
      {ERBLOPT_DNS_PORT, 5353, DNS_OPT_PORT, 5353},
      {ERBLOPT_MAX_LOOP, 50, DNS_OPT_MAXLOOP, 50},
      {ERBLOPT_MAX_ALIAS, 9, DNS_OPT_MAXALIAS, 9},
      {ERBLOPT_MAX_PACKET, 512, DNS_OPT_UDPSIZE, 512},
      {ERBLOPT_MAX_PACKET, 4096, DNS_OPT_UDPSIZE, 4096},
      {ERBLOPT_TIMEOUT, 7, DNS_OPT_TIMEOUT, 7000},
      {ERBLOPT_TIMEOUT_MSEC, 1500, DNS_OPT_TIMEOUT, 1500},
      {ERBLOPT_TIMEOUT_MSEC, 1, DNS_OPT_TIMEOUT, 1},
      {ERBLOPT_NTRIES, 2, DNS_OPT_NTRIES, 2},
      {ERBLOPT_NDOTS, 0, DNS_OPT_NDOTS, 0},
      {ERBLOPT_BSC_NBEST, 3, DNS_OPT_BSC_NBEST, 3},
  };
  // All rows share this context and some set the same resolver option, so each value is read back
  // before the next row overwrites it.
  Ctx c(4, 0);
  for (const Case& k : cases) {
    ASSERT_EQ(dudi_set_opt(c.d, k.opt, k.value), ERBLE_OK) << dudi_opt_name(k.opt) << " " << k.value;
    EXPECT_EQ(DnsOpt(c.d, k.dns_opt), k.dns_value) << dudi_opt_name(k.opt) << " " << k.value;
  }
  // The port is kept twice, in the context and in the resolver, and the two have to agree.
  EXPECT_EQ(c.d->dns_port, 5353u);
}

TEST(DudiOptions, BoundsRefusedWithoutChange) {
  // Most values lie one step outside a limit: 511 and 4097 surround the packet sizes 512 and 4096
  // that ResolverOptions accepts, and 301 seconds and 300001 milliseconds both pass 300 seconds.
  // The last row uses an option number that does not exist.
  struct Case {
    DUDI_OPT opt;
    uint32_t value;
  } bad[] = {
      {ERBLOPT_TIMEOUT_MSEC, 0}, {ERBLOPT_TIMEOUT_MSEC, 300001}, {ERBLOPT_MAX_PACKET, 511},
      {ERBLOPT_MAX_PACKET, 4097}, {ERBLOPT_DNS_PORT, 0},         {ERBLOPT_DNS_PORT, 65536},
      {ERBLOPT_CLOSE_FAST, 2},   {ERBLOPT_NTRIES, 51},           {ERBLOPT_TIMEOUT, 301},
      {ERBLOPT_BSC_NBEST, 0},    {ERBLOPT_MIN_CACHE_DELAY, 65536}, {18, 1},
  };
  Ctx c(4, 0);
  // Taken before the refused calls, so the later comparison needs no assumption about the
  // resolver's defaults.
  const uint32_t timeout = DnsOpt(c.d, DNS_OPT_TIMEOUT);
  const uint32_t size = DnsOpt(c.d, DNS_OPT_UDPSIZE);
  for (const Case& k : bad) EXPECT_EQ(dudi_set_opt(c.d, k.opt, k.value), ERBLE_BADPAR) << k.opt << " " << k.value;
  EXPECT_EQ(DnsOpt(c.d, DNS_OPT_TIMEOUT), timeout);
  EXPECT_EQ(DnsOpt(c.d, DNS_OPT_UDPSIZE), size);
  EXPECT_EQ(c.d->dns_port, 53u);
  EXPECT_EQ(c.d->min_cache_delay, 1000u);
  EXPECT_EQ(dudi_set_opt(nullptr, 0, 0), ERBLE_BADPAR);
}

TEST(DudiOptions, RecordedOnly) {
  Ctx c(4, 0);
  EXPECT_EQ(dudi_set_opt(c.d, ERBLOPT_MIN_CACHE_DELAY, 250), ERBLE_OK);
  EXPECT_EQ(c.d->min_cache_delay, 250u);
  EXPECT_EQ(dudi_set_opt(c.d, ERBLOPT_CLOSE_FAST, 1), ERBLE_OK);
  EXPECT_EQ(c.d->close_fast, 1);
  // Without an own cache the cache options only record their values.
  for (DUDI_OPT o : {ERBLOPT_NXDOM_TTL, ERBLOPT_MIN_TTL, ERBLOPT_CH_REXPRD}) {
    // ERBLE_OK is returned although no cache took the value, so success alone does not prove that
    // a cache changed.
    EXPECT_EQ(dudi_set_opt(c.d, o, 1), ERBLE_OK) << dudi_opt_name(o);
    EXPECT_EQ(c.d->scratch, 1u);
  }
}

TEST(DudiOptions, FlagBitsSetAndCleared) {
  // The cache is needed here because CacherOpt reads the flags from it.
  Ctx c(4, 4 << 20);
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_SERV_RRB, 1), ERBLE_OK);
  // Only the one bit is tested, since the other flags of the resolver share the same word.
  EXPECT_NE(DnsOpt(c.d, DNS_OPT_FLAGS) & DNS_SERVRRB, 0u);
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_SERV_RRB, 0), ERBLE_OK);
  EXPECT_EQ(DnsOpt(c.d, DNS_OPT_FLAGS) & DNS_SERVRRB, 0u);

  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_CH_REXPRD, 1), ERBLE_OK);
  EXPECT_NE(CacherOpt(c.d, DNS_CROPT_FLAGS) & DNS_CR_EXPIRED, 0);
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_CH_REXPRD, 0), ERBLE_OK);
  EXPECT_EQ(CacherOpt(c.d, DNS_CROPT_FLAGS) & DNS_CR_EXPIRED, 0);

  // A negative TTL the cache refuses (above its 7-day maximum) changes
  // nothing; a non-zero one it takes turns negative caching on.
  const int ttl_before = CacherOpt(c.d, DNS_CROPT_DEFTTL);
  // Seven days are 604800 seconds, so 700000 is too long. The error is ERBLE_DNS, not the
  // ERBLE_BADPAR of the option bounds. This has to come before the accepted value: once 120 has
  // switched negative caching on, a clear bit could no longer show that the refusal changed
  // nothing.
  EXPECT_EQ(dudi_set_opt(c.d, ERBLOPT_NXDOM_TTL, 700000), ERBLE_DNS);
  EXPECT_EQ(CacherOpt(c.d, DNS_CROPT_FLAGS) & DNS_CR_NCACHE, 0);
  EXPECT_EQ(CacherOpt(c.d, DNS_CROPT_DEFTTL), ttl_before);
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_NXDOM_TTL, 120), ERBLE_OK);
  EXPECT_NE(CacherOpt(c.d, DNS_CROPT_FLAGS) & DNS_CR_NCACHE, 0);
  EXPECT_EQ(CacherOpt(c.d, DNS_CROPT_DEFTTL), 120);
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_MIN_TTL, 30), ERBLE_OK);
  EXPECT_EQ(CacherOpt(c.d, DNS_CROPT_MINTTL), 30);
}

TEST(DudiOptions, RecursorCacheReplacesSharedOneOnlyForReferrals) {
  Ctx c(4, 1 << 20);
  // Kept to show below that the answer cache is still the same object after the referral role has
  // moved to a new one.
  dns_cache* shared = c.d->cache;
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_DNSREC_CACHESIZE, 1 << 20), ERBLE_OK);
  EXPECT_EQ(c.d->cache, shared);
  ASSERT_NE(c.d->rcache, nullptr);
  EXPECT_NE(c.d->rcache, shared);
  EXPECT_EQ(dudi_get_ext_cache(c.d, ERBLCT_REF), dns_cache_cacher(c.d->rcache));
  EXPECT_EQ(dudi_get_ext_cache(c.d, ERBLCT_ANS), dns_cache_cacher(shared));
  // A second one replaces (and frees) the first recursor cache.
  ASSERT_EQ(dudi_set_opt(c.d, ERBLOPT_DNSREC_CACHESIZE, 1 << 20), ERBLE_OK);
  EXPECT_EQ(dudi_set_opt(c.d, ERBLOPT_DNSREC_CACHESIZE, 0), ERBLE_OK);
}

TEST(DudiOptions, ExternalCacheReplacesOwnOnes) {
  // The test owns this cache. It is used by both contexts below, so it is destroyed only after
  // their scopes have ended.
  dns_cache* ext = dns_cache_init(1 << 20);
  ASSERT_NE(ext, nullptr);
  {
    Ctx c(4, 1 << 20);
    ASSERT_EQ(dudi_set_ext_cache(c.d, ERBLCT_FULL, dns_cache_cacher(ext)), ERBLE_OK);
    EXPECT_EQ(c.d->cache, nullptr);
    EXPECT_EQ(c.d->rcache, nullptr);
    EXPECT_EQ(dudi_get_ext_cache(c.d, ERBLCT_ANS), dns_cache_cacher(ext));
    EXPECT_EQ(dudi_get_ext_cache(c.d, ERBLCT_REF), dns_cache_cacher(ext));
    // The cache options then only record.
    EXPECT_EQ(dudi_set_opt(c.d, ERBLOPT_CH_REXPRD, 1), ERBLE_OK);
    // Starts with every bit set, so the check below could not pass on a value that was never
    // written.
    int flags = -1;
    // Asks the external cache directly, because c.d->cache is null here and CacherOpt goes through
    // it.
    ASSERT_EQ(dns_cacher_getopt(dns_cache_cacher(ext), DNS_CROPT_FLAGS, &flags, sizeof flags), 0);
    EXPECT_EQ(flags & DNS_CR_EXPIRED, 0);
  }
  {
    // Only the final-answer role: the shared own cache keeps serving
    // referrals.
    Ctx c(4, 1 << 20);
    // Saved first, because the call clears c.d->cache while the same object lives on as
    // c.d->rcache.
    dns_cache* own = c.d->cache;
    ASSERT_EQ(dudi_set_ext_cache(c.d, ERBLCT_ANS, dns_cache_cacher(ext)), ERBLE_OK);
    EXPECT_EQ(c.d->cache, nullptr);
    EXPECT_EQ(c.d->rcache, own);
    EXPECT_EQ(dudi_get_ext_cache(c.d, ERBLCT_REF), dns_cache_cacher(own));
  }
  dns_cache_destroy(ext);
  EXPECT_EQ(dudi_set_ext_cache(nullptr, ERBLCT_ANS, nullptr), ERBLE_BADPAR);
}

TEST(DudiOptions, RunningContextRefusesSettings) {
  Ctx c(4, 0);
  // The state is set by hand and no server thread is started, so only the checks on the state are
  // exercised.
  c.d->srvstate = ERBLSS_RUNNING;
  c.d->srv_running = 1;
  EXPECT_EQ(dudi_set_opt(c.d, ERBLOPT_DNS_PORT, 1000), ERBLE_SRV);
  // Port 0 gives ERBLE_BADPAR in a stopped context; ERBLE_SRV here shows that the running state is
  // tested before the value.
  EXPECT_EQ(dudi_set_opt(c.d, ERBLOPT_DNS_PORT, 0), ERBLE_SRV);
  EXPECT_EQ(dudi_set_srvstate_chg_cb(c.d, nullptr, nullptr), ERBLE_SRV);
  EXPECT_EQ(dudi_free(c.d), ERBLE_SRV);
  EXPECT_EQ(dudi_zonesmap_init_cfg(c.d, "/nonexistent"), ERBLE_SRV);
  EXPECT_EQ(c.d->dns_port, 53u);
  // Without this the destructor's dudi_free would be refused with ERBLE_SRV, as it is above.
  c.d->srvstate = ERBLSS_STOPPED;
  c.d->srv_running = 0;
}

TEST(DudiContext, ExpectedServersAndCostZone) {
  Ctx c(4, 0);
  const unsigned char addr[4] = {192, 0, 2, 7};
  EXPECT_EQ(dudi_add_expserv(c.d, addr), ERBLE_OK);
  // A null address is accepted, whereas a null context is an error. The cost zone below likewise
  // takes null.
  EXPECT_EQ(dudi_add_expserv(c.d, nullptr), ERBLE_OK);
  EXPECT_EQ(dudi_add_expserv(nullptr, addr), ERBLE_BADPAR);
  EXPECT_EQ(dudi_set_cost_zone(c.d, "cost.example"), ERBLE_OK);
  EXPECT_EQ(dudi_set_cost_zone(c.d, nullptr), ERBLE_OK);
  // The empty label between the two dots makes this an invalid DNS name.
  EXPECT_EQ(dudi_set_cost_zone(c.d, "a..b"), ERBLE_DNS);
}

}  // namespace
