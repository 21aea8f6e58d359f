// Record-data comparison across two packets, names compressed or not.
#include <gtest/gtest.h>

#include <string>

#include "dns.h"
#include "dns_test_util.h"

namespace {

using dns_test::Bytes;
using dns_test::Dn;
using dns_test::U16;
using dns_test::U32;

// A record's data placed after a 12-byte header and the name "example"
// (at offset 12, a compression target).
struct Placed {
  std::string pkt;
  // Offset of the data within `pkt`, kept as an offset rather than a pointer so that copying a
  // Placed stays valid.
  size_t at;
  size_t size;
};

Placed Place(const std::string& data) {
  Placed p{std::string(12, '\0') + Dn("example"), 0, data.size()};
  // Taken after the name is in place and before the data is appended, so it marks the first data
  // byte.
  p.at = p.pkt.size();
  p.pkt += data;
  return p;
}

int Compare(int type, const Placed& a, const Placed& b) {
  // Each side passes its own packet start and end, because a compression pointer counts from the
  // start of the packet that contains it.
  return dns_rdatacmp(type, Bytes(a.pkt), Bytes(a.pkt) + a.at, static_cast<unsigned>(a.size),
                      Bytes(a.pkt) + a.pkt.size(), Bytes(b.pkt), Bytes(b.pkt) + b.at,
                      static_cast<unsigned>(b.size), Bytes(b.pkt) + b.pkt.size());
}

TEST(DnsRdataCmp, ByType) {
  // The two top bits of 0xc0 mark a pointer and the remaining 14 bits give 12, the offset where
  // Place() puts the name.
  const std::string ptr_example("\xc0\x0c", 2);  // "example" compressed
  const std::string soa_names = Dn("ns.example") + Dn("host.example");
  struct Case {
    const char* name;
    int type;
    std::string a, b;
    int want;  // 0 equal, else the expected sign, or 2 for "exactly the difference"
    // Read only when `want` is 2. A `want` of 3 accepts any non-zero result: the SOA case with one
    // counter instead of five has identical sides and still must not compare equal.
    int exact;
  } cases[] = {
      {"MX preferences 10 and 20", DNS_T_MX, U16(10) + Dn("mx.example"), U16(20) + Dn("mx.example"), 2, -10},
      {"MX exchanges decide first", DNS_T_MX, U16(99) + Dn("a.example"), U16(1) + Dn("b.example"), -1, 0},
      {"A equal", DNS_T_A, "\x01\x02\x03\x04", "\x01\x02\x03\x04", 0, 0},
      {"A bytes unsigned", DNS_T_A, "\x01\x02\x03\x80", "\x01\x02\x03\x04", 1, 0},
      {"TXT length first", DNS_T_TXT, "\x01z", "\x02" "aa", 2, -1},
      {"NS compressed and plain", DNS_T_NS, ptr_example, Dn("EXAMPLE"), 0, 0},
      {"CNAME differ", DNS_T_CNAME, Dn("a"), Dn("b"), -1, 0},
      {"SOA equal", DNS_T_SOA, soa_names + U32(1) + U32(2) + U32(3) + U32(4) + U32(5),
       soa_names + U32(1) + U32(2) + U32(3) + U32(4) + U32(5), 0, 0},
      {"SOA serials", DNS_T_SOA, soa_names + U32(2) + U32(2) + U32(3) + U32(4) + U32(5),
       soa_names + U32(1) + U32(2) + U32(3) + U32(4) + U32(5), 1, 0},
      {"SOA counters cut short", DNS_T_SOA, soa_names + U32(1), soa_names + U32(1), 3, 0},
      {"SRV target then fields", DNS_T_SRV, U16(1) + U16(2) + U16(3) + Dn("t.example"),
       U16(1) + U16(2) + U16(4) + Dn("t.example"), -1, 0},
      {"MINFO second name", DNS_T_MINFO, Dn("a") + Dn("b"), Dn("a") + Dn("c"), -1, 0},
  };
  for (const Case& c : cases) {
    const int r = Compare(c.type, Place(c.a), Place(c.b));
    if (c.want == 2) {
      // Here the size of the result matters too: preferences 10 and 20 must give -10, and TXT
      // length bytes 1 and 2 must give -1.
      EXPECT_EQ(r, c.exact) << c.name;
    } else if (c.want == 3) {
      EXPECT_NE(r, 0) << c.name << ": a record cut short compared equal";
    } else {
      // Reduces the result to -1, 0 or 1, since these cases fix the sign and not the magnitude.
      EXPECT_EQ((r > 0) - (r < 0), c.want) << c.name << ": got " << r;
    }
  }
}

}  // namespace
