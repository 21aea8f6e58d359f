// Comparison of two records' data, with which duplicate records are dropped
// from an answer. Names inside the data may be compressed, so they are
// compared through their packets; every fixed field is checked to lie
// before its packet's end.
#include <cstring>

#include "dns.h"
#include "qelsdk_coding_internal.h"

namespace {

// Compares the bytes [a, a + n) and [b, b + n) unsigned.
int compare_bytes(const dnsc_t* a, const dnsc_t* b, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  return 0;
}

// Unequal marker for a record whose fixed part is out of bounds.
constexpr int kBroken = 1;

}  // namespace

extern "C" int dns_rdatacmp(int type, const dnsc_t* pkt1, const dnsc_t* dptr1, unsigned dsz1, const dnsc_t* end1,
                            const dnsc_t* pkt2, const dnsc_t* dptr2, unsigned dsz2, const dnsc_t* end2) {
  if (dptr1 == nullptr || dptr2 == nullptr || end1 == nullptr || end2 == nullptr) return kBroken;
  switch (type) {
    case DNS_T_NS: case DNS_T_MD: case DNS_T_MF: case DNS_T_CNAME:
    case DNS_T_MB: case DNS_T_MG: case DNS_T_MR: case DNS_T_PTR:
      return dns_pdncmp(pkt1, dptr1, end1, pkt2, dptr2, end2);
    case DNS_T_SOA:
    case DNS_T_MINFO: {
      int r = dns_pdncmp(pkt1, dptr1, end1, pkt2, dptr2, end2);
      if (r != 0) return r;
      const dnsc_t* c1 = dptr1;
      const dnsc_t* c2 = dptr2;
      if (dns_skipdn(pkt1, &c1, end1) < 0 || dns_skipdn(pkt2, &c2, end2) < 0) return kBroken;
      r = dns_pdncmp(pkt1, c1, end1, pkt2, c2, end2);
      if (r != 0 || type == DNS_T_MINFO) return r;
      if (dns_skipdn(pkt1, &c1, end1) < 0 || dns_skipdn(pkt2, &c2, end2) < 0) return kBroken;
      // The five counters, accepted when they end before the packet's end
      // or exactly at it.
      if (end1 - c1 < 20 || end2 - c2 < 20) return kBroken;
      return compare_bytes(c1, c2, 20);
    }
    case DNS_T_MX: {
      if (end1 - dptr1 < 3 || end2 - dptr2 < 3) return kBroken;
      const int r = dns_pdncmp(pkt1, dptr1 + 2, end1, pkt2, dptr2 + 2, end2);
      if (r != 0) return r;
      return static_cast<int>(qelsdk_get_u16be(dptr1)) - static_cast<int>(qelsdk_get_u16be(dptr2));
    }
    case DNS_T_SRV: {
      if (end1 - dptr1 < 7 || end2 - dptr2 < 7) return kBroken;
      const int r = dns_pdncmp(pkt1, dptr1 + 6, end1, pkt2, dptr2 + 6, end2);
      if (r != 0) return r;
      return compare_bytes(dptr1, dptr2, 6);
    }
    default:
      if (dsz1 != dsz2) return static_cast<int>(dsz1) - static_cast<int>(dsz2);
      if (end1 - dptr1 < static_cast<long>(dsz1) || end2 - dptr2 < static_cast<long>(dsz2)) return kBroken;
      return compare_bytes(dptr1, dptr2, dsz1);
  }
}
