// Answers served from the answer cache through dns_resolve: each one is a
// whole synchronous query (submission, the cache look-up following aliases,
// the response packet rebuilt from the cached records, answer preparation,
// the typed parser) on a context whose only server never answers, so every
// answer counted came from the cache. 1,000 names with fixed seeded
// addresses; one case of plain A answers, one of a two-alias chain ending
// in them, one of TXT answers. Aim: under 5 us per answer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dns.h"
#include "dns_cache.h"
#include "dns_resolv.h"
#include "dns_rr.h"

namespace {

// Each index gives four record sets: index 5 stores addresses at h5, aliases at a5 and b5, and a
// text at t5, so 1,000 indexes put 4,000 sets in the cache.
constexpr int kNames = 1000;

// A name that cannot be converted comes back as an empty string, so the length is never taken from
// a negative or zero result.
std::string Wire(const std::string& text) {
  dnsc_t dn[DNS_MAXDN];
  const int n = dns_ptodn(text.c_str(), 0, dn, sizeof dn, nullptr);
  return n > 0 ? std::string(reinterpret_cast<const char*>(dn), static_cast<size_t>(n)) : std::string();
}

// Stores one record set (plain record data) for `name`.
bool Put(dns_cacher* cr, const std::string& name, int typ, const std::vector<std::string>& rdata, dns_time now) {
  dns_cdata* cd = dns_cdata_init(0);
  const std::string dn = Wire(name);
  // From here on ok gates every step: after the first failure the remaining records are not added
  // and the set is not stored, yet control still reaches the one place that frees cd.
  bool ok = cd != nullptr && dns_cdata_setdn(cd, reinterpret_cast<const dnsc_t*>(dn.data())) == 0;
  if (ok) {
    dns_cdata_settyp(cd, typ);
    dns_cdata_setttl(cd, 86400);
    for (const std::string& d : rdata) {
      dns_rr rr{};
      std::memcpy(rr.dnsrr_dn, dn.data(), dn.size());
      rr.dnsrr_cls = DNS_C_IN;
      rr.dnsrr_typ = typ;
      rr.dnsrr_ttl = 86400;
      // The record only points into d, so the strings in rdata have to stay in place until
      // dns_cdata_addrr has returned.
      rr.dnsrr_dptr = reinterpret_cast<const dnsc_t*>(d.data());
      rr.dnsrr_dsz = static_cast<unsigned>(d.size());
      rr.dnsrr_dend = rr.dnsrr_dptr + d.size();
      ok = ok && dns_cdata_addrr(cd, &rr, nullptr) == 0;
    }
    ok = ok && dns_cacher_put(cr, cd, now) == 0;
  }
  dns_cdata_free(cd);
  return ok;
}

struct Fixture {
  int silent = -1;
  dns_cache* cache = nullptr;
  dns_ctx* ctx = nullptr;
  std::vector<std::string> plain, chained, txt;

  Fixture() {
    // This socket is bound but never read. It keeps the port occupied, so a query sent there by
    // mistake simply gets no reply.
    silent = socket(AF_INET, SOCK_DGRAM, 0);
    dns_sockaddr sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin.sin_family = AF_INET;
    sa.sin.sin_addr.s_addr = htonl(0x7F000001u);
    socklen_t len = sizeof sa.sin;
    // The port in sa is still zero at bind, which lets the kernel pick a free one; getsockname
    // then writes the chosen port back into sa, and dns_add_serv_s needs it there.
    if (bind(silent, &sa.sa, sizeof sa.sin) != 0 || getsockname(silent, &sa.sa, &len) != 0) return;
    cache = dns_cache_init(64u << 20);
    if (cache == nullptr) return;
    dns_cacher* cr = dns_cache_cacher(cache);
    const dns_time now = dns_gettime(nullptr);
    // The fixed seed makes the addresses and the text digits the same in every run.
    std::mt19937 rng(20261217);
    for (int i = 0; i < kNames; ++i) {
      const std::string n = "h" + std::to_string(i) + ".bench.example";
      std::vector<std::string> addrs;
      for (int k = 0; k < 2; ++k) {
        const uint32_t a = rng();
        // The high byte goes first, as in network order: 0x0A000001 would become 10.0.0.1.
        addrs.push_back(std::string{static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8),
                                    static_cast<char>(a)});
      }
      const std::string a1 = "a" + std::to_string(i) + ".bench.example";
      const std::string a2 = "b" + std::to_string(i) + ".bench.example";
      const std::string t = "t" + std::to_string(i) + ".bench.example";
      // TXT data starts with a length byte: \x0f is 15, the 14 characters of "v=spf1 -all ok" plus
      // one digit. A digit range of two places would break that count. On any failure the
      // constructor returns with ctx still null, which Run checks.
      if (!Put(cr, n, DNS_T_A, addrs, now) || !Put(cr, a1, DNS_T_CNAME, {Wire(a2)}, now) ||
          !Put(cr, a2, DNS_T_CNAME, {Wire(n)}, now) ||
          !Put(cr, t, DNS_T_TXT, {"\x0fv=spf1 -all ok" + std::to_string(rng() % 10)}, now))
        return;
      plain.push_back(Wire(n));
      chained.push_back(Wire(a1));
      txt.push_back(Wire(t));
    }
    ctx = dns_new(nullptr);
    dns_reset(ctx);
    dns_add_serv_s(ctx, &sa);
    dns_set_cache(ctx, DNS_CU_ANS, cr);
    // A context that fails to open is dropped and set to null, so Run has a single test for every
    // kind of set-up failure.
    if (dns_open(ctx) != 0) {
      dns_destroy(ctx);
      ctx = nullptr;
    }
  }
  // The context goes before the cache it was given. After an early return the later members still
  // hold their initial values, so each is tested first.
  ~Fixture() {
    if (ctx != nullptr) dns_destroy(ctx);
    if (cache != nullptr) dns_cache_destroy(cache);
    if (silent >= 0) close(silent);
  }
};

// Built on the first call, which the benchmarks make while evaluating Run's arguments, so filling
// the cache is not timed.
Fixture& Get() {
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, const std::vector<std::string>& names, int type, dns_parse_fn* parse) {
  Fixture& f = Get();
  if (f.ctx == nullptr) {
    state.SkipWithError("the cache or the context could not be set up");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& dn = names[i];
    if (++i == names.size()) i = 0;
    void* r = dns_resolve_dn(f.ctx, reinterpret_cast<const dnsc_t*>(dn.data()), DNS_C_IN, type, 0, parse);
    // The status flags belong to the query just made, so they are read before the next one. A
    // result without DNS_SF_CACHED stops the run rather than letting a different path be timed.
    if (r == nullptr || (dns_get_sflags(f.ctx) & DNS_SF_CACHED) == 0) {
      state.SkipWithError("an answer did not come from the cache");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CachedA(benchmark::State& state) { Run(state, Get().plain, DNS_T_A, dns_parse_a4); }
// Look-ups start at the first alias: a5 leads to b5, then to h5, whose addresses the plain case
// also reads. The difference between the two cases is the cost of the chain.
void BM_CachedAliasChainA(benchmark::State& state) { Run(state, Get().chained, DNS_T_A, dns_parse_a4); }
void BM_CachedTxt(benchmark::State& state) { Run(state, Get().txt, DNS_T_TXT, dns_parse_txt); }

BENCHMARK(BM_CachedA);
BENCHMARK(BM_CachedAliasChainA);
BENCHMARK(BM_CachedTxt);

}  // namespace
