// Status texts, version, name lookup, fallback code names and server
// address sets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dns.h"

namespace {

// Pins the exact results of the resolver's small helper calls, mostly by running tables of inputs
// against wanted values. The status, version and name tests hold no state between calls. The
// server address test does: one buffer, its size and a write cursor pass through successive
// dns_sas_add calls, and the same bytes are then walked with dns_sas_first and dns_sas_next. Its
// steps therefore depend on their order.
TEST(DnsStatus, Texts) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {
      {0, "successeful completion"},
      {5, "successeful completion"},
      {DNS_E_FAIL, "internal error"},
      {DNS_E_TEMPFAIL, "temporary failure in name resolution"},
      {DNS_E_PROTOCOL, "protocol error"},
      {DNS_E_NXDOMAIN, "domain name does not exist"},
      {DNS_E_NODATA, "valid domain but no data of requested type"},
      {DNS_E_NOMEM, "out of memory"},
      {DNS_E_BADQUERY, "malformed query"},
      {DNS_E_INVAL, "invalid argument"},
      {DNS_E_RFILE, "file read error"},
      {DNS_E_WFILE, "file write error"},
      {DNS_E_SFILE, "file seek error"},
      {DNS_E_TFILE, "file tell error"},
      {-13, "unknown error"},
      {DNS_E_BUSY, "resource is busy"},
      {DNS_E_PERM, "permission error"},
      {DNS_E_FORMERR, "format error"},
      {DNS_E_2BIG, "too many arguments"},
      {DNS_E_AFNOSUP, "address family is not supported"},
      {DNS_E_NOSYS, "functionality is not supported"},
      {DNS_E_NOBUFS, "no buffer space available"},
      {DNS_E_NOIFACE, "unknown error"},
      {DNS_E_CANCEL, "query is cancelled"},
      {DNS_E_CNLOOP, "CNAMEs loop is encountered"},
      {DNS_E_REFUSED, "unknown error"},
      {DNS_E_TRUNC, "unknown error"},
      {-100000, "unknown error"},
  };
  // Codes of zero and above read as success, so 5 gives the same text as 0. Negative codes without
  // a text of their own, such as -13 and -100000, fall back to "unknown error".
  for (const Case& c : cases)
    EXPECT_STREQ(dns_strerror(c.code), c.want) << "code " << c.code;
}

TEST(DnsStatus, Version) {
  EXPECT_STREQ(dns_version(), "15.0.2");
  // The number packs the version by bytes: 15 << 24 is 251658240, and 2 << 8 adds 512.
  EXPECT_EQ(dns_nversion(), 251658752u);
  EXPECT_EQ(dns_revision(), 17050);
}

TEST(DnsStatus, FindNameAndFormatCode) {
  // The entry with the null name ends the table; the search has no length to go by.
  static const dns_nameval table[] = {{16, "TXT"}, {1, "A"}, {23, "NSAP_PTR"}, {0, nullptr}};
  struct Case {
    const char* name;
    int want;
  } cases[] = {{"txt", 16}, {"Txt", 16}, {"TXT", 16}, {"TXT ", -1}, {"TX", -1}, {"", -1},
               {"nsap_ptr", 23}, {"a", 1}, {"\xe1", -1}};
  // Matching ignores case but needs the whole name, so "TX" and "TXT " both miss. The byte 0xe1 is
  // 'a' with the top bit set and must not fold to "A".
  for (const Case& c : cases) EXPECT_EQ(dns_findname(table, c.name), c.want) << c.name;
  EXPECT_EQ(dns_findname(nullptr, "A"), -1);
  EXPECT_EQ(dns_findname(table, nullptr), -1);

  char buf[32];
  EXPECT_STREQ(_dns_format_code(buf, "type", 300), "TYPE#300");
  EXPECT_STREQ(_dns_format_code(buf, "class", -5), "CLASS#-5");
  EXPECT_STREQ(_dns_format_code(buf, "rcode", 0), "RCODE#0");
  // The longest code fits prefix + 13 bytes.
  EXPECT_STREQ(_dns_format_code(buf, "x", -2147483647 - 1), "X#-2147483648");
}

dns_sockaddr inet(const char* ip, int port) {
  dns_sockaddr sa;
  // Zeroing also clears the padding of the IPv4 address, which the 16-byte memcmp checks below
  // include.
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  sa.sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin.sin_addr);
  return sa;
}

TEST(DnsSas, FortyByteSetHoldsTwo) {
  alignas(dns_sockaddr) unsigned char buf[48];
  std::memset(buf, 0, sizeof buf);
  // Two 16-byte entries take 32 of the 40 bytes, and the 8 left cannot hold a third.
  size_t size = 40;
  unsigned char* cur = buf;
  const dns_sockaddr a = inet("192.0.2.1", 53), b = inet("192.0.2.2", 5353);
  ASSERT_EQ(dns_sas_add(buf, &size, &cur, &a), 0);
  ASSERT_EQ(dns_sas_add(buf, &size, &cur, &b), 0);
  EXPECT_EQ(cur, buf + 32);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(dns_sas_add(buf, &size, &cur, &a), DNS_E_NOBUFS);
  // The refused add raises size to the room it needed, 32 + 16 = 48, and leaves the cursor where
  // it was.
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(cur, buf + 32);

  // The failed add changed size, so it is put back before the walk.
  size = 40;
  dns_sockaddr* first = dns_sas_first(buf, size);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::memcmp(first, &a, 16), 0);
  dns_sockaddr* second = dns_sas_next(buf, size, first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::memcmp(second, &b, 16), 0);
  EXPECT_EQ(dns_sas_next(buf, size, second), nullptr);  // 8 bytes left

  EXPECT_EQ(dns_sas_first(buf, 15), nullptr);
  dns_sockaddr v6;
  std::memset(&v6, 0, sizeof v6);
  v6.sa.sa_family = AF_INET6;
  // The address family is reported even though the set has no room left either.
  EXPECT_EQ(dns_sas_add(buf, &size, &cur, &v6), DNS_E_AFNOSUP);
  // An entry that is not IPv4 ends the iteration.
  std::memcpy(buf + 16, &v6, 16);
  EXPECT_EQ(dns_sas_next(buf, size, first), nullptr);
  std::memcpy(buf, &v6, 16);
  EXPECT_EQ(dns_sas_first(buf, size), nullptr);
}

}  // namespace
