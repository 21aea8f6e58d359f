// Fuzzes the packet and record printer over arbitrary bytes.
//
// Input layout: byte 0 is the detail level (0 to 3); the rest is the
// packet. The printer must print any byte sequence within its length; the
// output goes to /dev/null. A packet that the parser walks is also printed
// record by record and, for OPT records, option by option.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr || size < 1) return 0;
  const int verbose = data[0] & 3;
  // An exact-size copy so any read past the packet is caught.
  std::vector<dnsc_t> pkt(data + 1, data + size);
  const unsigned n = static_cast<unsigned>(pkt.size());
  dns_printpacket(sink, verbose, pkt.data(), n);
  dns_parse p;
  if (dns_initparse(&p, pkt.data(), pkt.data() + n, nullptr) != 0) return 0;
  dns_printheader(sink, verbose, &p);
  if (dns_rewind(&p) != 0) return 0;
  dns_rr rr;
  for (int i = 0; i < 64 && dns_nextrr(&p, &rr) > 0; ++i) {
    dns_printrr(sink, verbose, &p, &rr);
    if (rr.dnsrr_typ == DNS_T_OPT && (p.dnsp_sec & 7) != DNS_S_QD) {
      dns_xparse xp;
      if (dns_initxparse(&xp, &rr) == 0) {
        dns_xr xr;
        while (dns_nextxr(&xp, &xr) > 0) dns_printxr(sink, verbose, &xr);
      }
    }
  }
  return 0;
}
