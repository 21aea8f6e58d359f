// Answer-cache look-ups through the cache front (shared lock, key hash,
// chain walk, copy into the caller's record) with 100,000 cached answers,
// on 1 and 8 threads. Aims: 5M look-ups per second over all threads, and 8
// threads at least 5 times one. Names are drawn in a fixed pseudo-random
// order; every look-up finds its answer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dns.h"
#include "dns_cache.h"

namespace {

constexpr int kAnswers = 100000;
constexpr dns_time kNow = 800000000;

std::string Wire(const std::string& text) {
  dnsc_t buf[DNS_MAXDN];
  const int n = dns_ptodn(text.c_str(), 0, buf, sizeof buf, nullptr);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n > 0 ? n : 0));
}

struct Fixture {
  dns_cache* cache = nullptr;
  std::vector<std::string> names;
  Fixture() {
    cache = dns_cache_init(8u << 20);  // room for every answer: none washed out
    dns_cdata* cd = dns_cdata_init(0);
    for (int i = 0; i < kAnswers; ++i) {
      char text[64];
      std::snprintf(text, sizeof text, "host%06d.mail.example.com", i);
      names.push_back(Wire(text));
      const std::string& dn = names.back();
      dns_cdata_setdn(cd, reinterpret_cast<const dnsc_t*>(dn.data()));
      dns_cdata_settyp(cd, DNS_T_A);
      const unsigned char addr[4] = {10, static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8),
                                     static_cast<unsigned char>(i)};
      dns_rr rr{};
      std::memcpy(rr.dnsrr_dn, dn.data(), dn.size());
      rr.dnsrr_cls = DNS_C_IN;
      rr.dnsrr_typ = DNS_T_A;
      rr.dnsrr_ttl = 86400;
      rr.dnsrr_dptr = addr;
      rr.dnsrr_dsz = 4;
      rr.dnsrr_dend = addr + 4;
      dns_cdata_addrr(cd, &rr, nullptr);
      if (dns_cacher_put(dns_cache_cacher(cache), cd, kNow) != 0) std::fprintf(stderr, "put %d failed\n", i);
    }
    dns_cdata_free(cd);
  }
};

const Fixture& Shared() {
  static const Fixture f;
  return f;
}

void BM_CacheFrontLookup(benchmark::State& state) {
  const Fixture& f = Shared();
  dns_cacher* cr = dns_cache_cacher(f.cache);
  dns_cdata* cd = dns_cdata_init(512);
  uint32_t x = 2463534242u + static_cast<uint32_t>(state.thread_index()) * 7919u;
  int64_t hits = 0;
  dnsc_t name[DNS_MAXDN];
  std::memcpy(name, f.names[0].data(), f.names[0].size());
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The wire name of answer i, "host" and six digits under the zone,
    // written in place: no table of names to miss in the caches.
    unsigned i = x % kAnswers;
    for (int d = 10; d >= 5; --d, i /= 10) name[d] = static_cast<dnsc_t>('0' + i % 10);
    dns_cdata_setdn(cd, name);
    dns_cdata_settyp(cd, DNS_T_A);
    hits += dns_cacher_get(cr, cd, kNow);
  }
  if (hits != static_cast<int64_t>(state.iterations())) state.SkipWithError("a look-up missed");
  state.SetItemsProcessed(state.iterations());
  dns_cdata_free(cd);
}
BENCHMARK(BM_CacheFrontLookup)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
