// Fuzzes the typed answer parsers. The first input byte picks the parser,
// the second the size of the caller's buffer (an exact heap block, so any
// write past it is caught); the rest is a reply packet, parsed for the name
// in its own question.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dns_rr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dns_parse_fn* const kParsers[] = {dns_parse_a4,  dns_parse_a6,  dns_parse_ptr,  dns_parse_ns,
                                           dns_parse_cname, dns_parse_mx, dns_parse_txt, dns_parse_srv,
                                           dns_parse_etxt, dns_parse_naptr, dns_parse_soa};
  if (size < 2) return 0;
  dns_parse_fn* parse = kParsers[data[0] % (sizeof kParsers / sizeof kParsers[0])];
  const size_t bufsize = static_cast<size_t>(data[1]) * 16 + 1;
  const std::vector<dnsc_t> pkt(data + 2, data + size);
  if (pkt.size() <= 12) return 0;
  const dnsc_t* begin = pkt.data();
  const dnsc_t* end = begin + pkt.size();
  const dnsc_t* cur = begin + 12;
  dns_rr q;
  if (dns_getrr(begin, &cur, end, 0, &q) != 0) return 0;
  void* buf = std::malloc(bufsize);
  if (buf == nullptr) return 0;
  void* result = buf;
  const int rc = parse(nullptr, nullptr, q.dnsrr_dn, begin, cur, end, &result, static_cast<int>(bufsize));
  if (rc > 0 && (result != buf || static_cast<size_t>(rc) > bufsize)) std::abort();
  if (rc > 0 && parse == dns_parse_soa) {
    const auto* b = static_cast<const dns_rr_soa*>(result);
    const char* lo = static_cast<const char*>(buf);
    const char* hi = lo + rc;
    for (const char* t : {b->dnssoa_zone, b->dnssoa_mname, b->dnssoa_rname})
      if (t < lo || t >= hi || std::memchr(t, 0, static_cast<size_t>(hi - t)) == nullptr) std::abort();
  } else if (rc > 0) {
    // Every text the block points to lies inside it.
    const auto* b = static_cast<const dns_rr_null*>(result);
    const char* lo = static_cast<const char*>(buf);
    const char* hi = lo + rc;
    if (b->dnsn_cname < lo || b->dnsn_cname >= hi || b->dnsn_qname < lo || b->dnsn_qname >= hi) std::abort();
  }
  std::free(buf);
  return 0;
}
