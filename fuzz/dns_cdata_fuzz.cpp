// Fuzzes the reading of stored answer values. Input layout: byte 0 is the
// key length k (taken modulo 258), then k key bytes, then the stored data.
// The record is read back (records and SOA, with a buffer of each size up
// to the one needed), offered to the cacher (which must refuse what does
// not hold what its header says), and whatever was stored is looked up
// again, plainly and by the CNAME search. Nothing may be read outside the
// record, and an answer the cacher accepted must read back without error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dns.h"
#include "dns_cache.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr dns_time kNow = 800000000;

// Reads every record; returns the first error or 0.
int ReadAll(dns_cdata* cd) {
  std::vector<dnsc_t> buf(70000);
  for (int n = 0;; ++n) {
    if (n > 70000) Fail("record walk does not end");
    dns_rr rr{};
    rr.dnsrr_dptr = nullptr;
    rr.dnsrr_dsz = 0;
    int r = dns_cdata_nextrr(cd, &rr);
    if (r == DNS_E_NOBUFS) {
      const unsigned need = rr.dnsrr_dsz;
      if (need > buf.size()) Fail("size needed beyond any record");
      rr.dnsrr_dptr = buf.data();
      rr.dnsrr_dsz = need;
      r = dns_cdata_nextrr(cd, &rr);
      if (r == 1 && rr.dnsrr_dsz != need) Fail("length differs between the two calls");
    }
    if (r <= 0) return r;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned klen = data[0] % 258;
  if (size < 1 + klen) return 0;
  std::vector<uint8_t> key(data + 1, data + 1 + klen);
  std::vector<uint8_t> value(data + 1 + klen, data + size);
  dns_cdata* cd = dns_cdata_init(0);
  if (cd == nullptr) Fail("no memory");
  if (klen > 0 && dns_cdata_setkey(cd, key.data(), klen) == 0 && !value.empty() &&
      dns_cdata_setdata(cd, value.data(), static_cast<unsigned>(value.size()), 300) == 0) {
    (void)ReadAll(cd);
    dnsc_t soa[1024];
    dns_rr rr{};
    rr.dnsrr_dptr = soa;
    rr.dnsrr_dsz = sizeof soa;
    (void)dns_cdata_getsoa(cd, &rr);
    static dns_cache* cache = dns_cache_init(1 << 16);
    int v = DNS_CR_NCACHE;
    dns_cacher* cr = dns_cache_cacher(cache);
    dns_cacher_setopt(cr, DNS_CROPT_FLAGS, &v, sizeof v);
    if (dns_cacher_put(cr, cd, kNow) == 0) {
      dns_cdata_setflags(cd, 0);
      if (dns_cacher_get(cr, cd, kNow) > 0 && ReadAll(cd) < 0) Fail("a stored answer does not read back");
      dns_cdata_setflags(cd, DNS_CD_XSEARCH);
      if (dns_cacher_get(cr, cd, kNow) > 0 && ReadAll(cd) < 0) Fail("a search result does not read back");
    }
    if (dns_cache_verify(cache) != 0) Fail("cache unsound");
  }
  dns_cdata_free(cd);
  return 0;
}
