// Helpers of the answer-cache tests: building answers into a cache through
// its cacher and reading look-up results back as text.
#ifndef ORLINDE_TESTS_QELSDK_NEWERBL_RESOLVER_DNS_CACHE_TEST_UTIL_H_
#define ORLINDE_TESTS_QELSDK_NEWERBL_RESOLVER_DNS_CACHE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "dns.h"
#include "dns_cache.h"
#include "dns_test_util.h"

namespace dns_cache_test {

using dns_test::Bytes;
using dns_test::Dn;

// A unique_ptr does not call its deleter for a null pointer, so the result of a failed constructor
// can be put into a Cache and tested with ASSERT_TRUE.
struct CacheDeleter {
  void operator()(dns_cache* c) const { dns_cache_destroy(c); }
};
using Cache = std::unique_ptr<dns_cache, CacheDeleter>;
// Frees the records that Answer and Get allocate, including when a failed ASSERT leaves a test
// early.
struct CdataDeleter {
  void operator()(dns_cdata* c) const { dns_cdata_free(c); }
};
using Cdata = std::unique_ptr<dns_cdata, CdataDeleter>;

// The default clock of Put and Get. With the same time on both sides a TTL comes back unreduced;
// tests of expiry pass a later time such as kNow + 100.
constexpr dns_time kNow = 800000000;

// One record of an answer in plain form.
struct Rec {
  int typ;
  std::string data;
};

// Gives the four raw data bytes in network order. The list constructor keeps zero bytes, so A(10,
// 0, 0, 1) has length 4 and prints as 0a000001.
inline std::string A(unsigned a, unsigned b, unsigned c, unsigned d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// Builds an answer without storing it. Every record takes the question's own name, type and TTL.
// Empty rdata with a soa_owner makes a negative answer: NXDOMAIN or no data, depending on rcode.
inline Cdata Answer(const std::string& name, int typ, const std::vector<std::string>& rdata, int ttl = 300,
                    int rcode = 0, const std::string& soa_owner = "", int aa = 0) {
  Cdata cd(dns_cdata_init(0));
  const std::string dn = Dn(name);
  EXPECT_EQ(dns_cdata_setdn(cd.get(), Bytes(dn)), 0);
  dns_cdata_settyp(cd.get(), typ);
  dns_cdata_setrcode(cd.get(), rcode);
  dns_cdata_setttl(cd.get(), ttl);
  for (const std::string& d : rdata) {
    dns_rr rr{};
    std::memcpy(rr.dnsrr_dn, dn.data(), dn.size());
    rr.dnsrr_cls = DNS_C_IN;
    rr.dnsrr_typ = typ;
    rr.dnsrr_ttl = ttl;
    rr.dnsrr_dptr = Bytes(d);
    rr.dnsrr_dsz = static_cast<unsigned>(d.size());
    rr.dnsrr_dend = rr.dnsrr_dptr + d.size();
    EXPECT_EQ(dns_cdata_addrr(cd.get(), &rr, nullptr), 0) << name;
  }
  if (!soa_owner.empty()) {
    const std::string owner = Dn(soa_owner);
    // SOA data is two names followed by five 32-bit numbers. The 20 bytes of 0x01 make each number
    // 16843009, far above the TTLs the tests use.
    const std::string sd = Dn("ns." + soa_owner) + Dn("host." + soa_owner) + std::string(20, '\x01');
    dns_rr rr{};
    std::memcpy(rr.dnsrr_dn, owner.data(), owner.size());
    rr.dnsrr_cls = DNS_C_IN;
    rr.dnsrr_typ = DNS_T_SOA;
    rr.dnsrr_ttl = ttl;
    rr.dnsrr_dptr = Bytes(sd);
    rr.dnsrr_dsz = static_cast<unsigned>(sd.size());
    rr.dnsrr_dend = rr.dnsrr_dptr + sd.size();
    EXPECT_EQ(dns_cdata_addsoa(cd.get(), &rr, nullptr), 0);
  }
  if (aa != 0) dns_cdata_setflags(cd.get(), DNS_CD_AA);
  return cd;
}

// Covers positive answers only, since it passes no rcode or SOA. For a negative one, call Answer
// and hand the result to dns_cacher_put.
inline int Put(dns_cache* c, const std::string& name, int typ, const std::vector<std::string>& rdata, int ttl = 300,
               dns_time now = kNow) {
  Cdata cd = Answer(name, typ, rdata, ttl);
  return dns_cacher_put(dns_cache_cacher(c), cd.get(), now);
}

// Records as "<owner> <type> <ttl> <data hex>" (owner as text).
inline std::vector<std::string> Records(dns_cdata* cd) {
  std::vector<std::string> out;
  dnsc_t buf[4096];
  for (;;) {
    // The record is set up afresh on each pass, because dns_cdata_nextrr replaces the buffer size
    // in dnsrr_dsz with the length of the data.
    dns_rr rr{};
    rr.dnsrr_dptr = buf;
    rr.dnsrr_dsz = sizeof buf;
    const int r = dns_cdata_nextrr(cd, &rr);
    if (r <= 0) {
      // An error becomes an entry of its own, so comparing with the expected records fails instead
      // of passing on a shortened list.
      if (r < 0) out.push_back("error " + std::to_string(r));
      break;
    }
    char text[DNS_MAXNAME];
    dns_dntop(rr.dnsrr_dn, text, sizeof text);
    out.push_back(std::string(text) + " " + std::to_string(rr.dnsrr_typ) + " " + std::to_string(rr.dnsrr_ttl) + " " +
                  orlinde_test::Hex(buf, rr.dnsrr_dsz));
  }
  return out;
}

// result is 0 for a miss and otherwise the number of answers, aliases included. Two aliases
// leading to one address answer give result 3, nalias 2 and numan 1, however many addresses that
// answer holds.
struct Lookup {
  int result;
  unsigned nalias, numan;
  std::vector<std::string> records;
};

// Asks the cacher directly, with no network behind it. The records are read only on a hit, so a
// miss leaves them empty.
inline Lookup Get(dns_cache* c, const std::string& name, int typ, int flags = 0, dns_time now = kNow) {
  Cdata cd(dns_cdata_init(0));
  const std::string dn = Dn(name);
  EXPECT_EQ(dns_cdata_setdn(cd.get(), Bytes(dn)), 0);
  dns_cdata_settyp(cd.get(), typ);
  dns_cdata_setflags(cd.get(), flags);
  Lookup l;
  l.result = dns_cacher_get(dns_cache_cacher(c), cd.get(), now);
  l.nalias = dns_cdata_nalias(cd.get());
  l.numan = dns_cdata_numan(cd.get());
  if (l.result > 0) l.records = Records(cd.get());
  return l;
}

}  // namespace dns_cache_test

#endif  // ORLINDE_TESTS_QELSDK_NEWERBL_RESOLVER_DNS_CACHE_TEST_UTIL_H_
