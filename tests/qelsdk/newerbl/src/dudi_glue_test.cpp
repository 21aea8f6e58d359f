// Resolver glue without the network: type, parser and status conversions,
// the name helpers (against dnspython's names for the same questions), and
// submissions refused before they reach the resolver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "dudi_internal.h"

namespace {

// Several resolver codes share one result, such as -7 and -8, so the original code cannot be
// recovered from it. Even a positive status like 5 ends as ERBLE_DNS and is not taken for success.
TEST(DudiGlue, StatusConversion) {
  struct Case {
    int status;
    DUDI_ERR want;
  } cases[] = {{0, ERBLE_OK},      {-1, ERBLE_DNS},    {-2, ERBLE_TIMEOUT}, {-3, ERBLE_DNS},
               {-4, ERBLE_NXDOM},  {-5, ERBLE_NODATA}, {-6, ERBLE_NOMEM},   {-7, ERBLE_BADPAR},
               {-8, ERBLE_BADPAR}, {-9, ERBLE_FILE},   {-12, ERBLE_FILE},   {-13, ERBLE_DNS},
               {-14, ERBLE_THR},   {-15, ERBLE_THR},   {-22, ERBLE_DNS},    {-23, ERBLE_DNS},
               {5, ERBLE_DNS}};
  for (const Case& c : cases) EXPECT_EQ(dudi_convert_status(c.status), c.want) << c.status;
}

TEST(DudiGlue, TypesAskedAndParsers) {
  // The type asked is the record type that goes into the DNS question: BL_IP asks for A and
  // BL_IP_TXT for TXT. An unknown number such as 4000 passes through unchanged but has no parser,
  // and ERBLT_SYNC and 0 both give 0.
  struct Case {
    DUDI_TYPE type;
    int asked;
    dns_parse_fn* parser;
  } cases[] = {
      {ERBLT_DNS_A, DNS_T_A, dns_parse_a4},          {ERBLT_BL_IP, DNS_T_A, dns_parse_a4},
      {ERBLT_BL_DOM, DNS_T_A, dns_parse_a4},         {ERBLT_BL_IP_TXT, DNS_T_TXT, dns_parse_txt},
      {ERBLT_BL_DOM_TXT, DNS_T_TXT, dns_parse_txt},  {ERBLT_BL_A6, DNS_T_AAAA, dns_parse_a6},
      {ERBLT_BL_MX, DNS_T_MX, dns_parse_mx},         {ERBLT_BL_SRV, DNS_T_SRV, dns_parse_srv},
      {ERBLT_BL_CNAME, DNS_T_CNAME, dns_parse_cname}, {ERBLT_BL_NS, DNS_T_NS, dns_parse_ns},
      {ERBLT_DNS_ETXT, DNS_T_TXT, dns_parse_etxt},   {ERBLT_DNS_PTR, DNS_T_PTR, dns_parse_ptr},
      {ERBLT_DNS_SOA, DNS_T_SOA, nullptr},           {4000, 4000, nullptr},
      {ERBLT_SYNC, 0, nullptr},                      {0, 0, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dudi_convert_type(c.type), c.asked) << c.type;
    // The parser follows the DUDI type, not the record type asked: ERBLT_DNS_ETXT and
    // ERBLT_BL_IP_TXT both ask for TXT but are parsed by different functions.
    EXPECT_EQ(dudi_get_parser(c.type, 0), c.parser) << c.type;
    // The raw-packet flag gives every type the packet parser.
    EXPECT_EQ(dudi_get_parser(c.type, ERBLQF_PKT), dns_parse_pkt) << c.type;
  }
  // Several DUDI types can ask for one record type, so the way back picks the plain DNS type: 28
  // gives DNS_AAAA, not BL_A6.
  EXPECT_EQ(dudi_convert_type_r(28), static_cast<DUDI_TYPE>(ERBLT_DNS_AAAA));
}

TEST(DudiGlue, ReverseNameOfAddress) {
  const unsigned char addr[4] = {10, 20, 30, 40};
  unsigned char dn[DNS_MAXDN];
  // Four labels of one length byte and two digits make 12 bytes, and the closing zero byte makes
  // 13. The octets come out last first.
  ASSERT_EQ(dudi_dns_a4todn(addr, dn, sizeof dn), 13u);
  // An octal escape ends after three digits, so \00240 is the length 2 followed by the text 40.
  // The length 13 is passed because the name ends in a zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dn), 13), std::string("\00240\00230\00220\00210\0", 13));
  // A buffer of exactly 13 bytes is enough; one byte less gives 0.
  EXPECT_EQ(dudi_dns_a4todn(addr, dn, 13), 13u);
  EXPECT_EQ(dudi_dns_a4todn(addr, dn, 12), 0u);
  // A null address still yields a name, of 6 bytes, so a result of 0 does not cover that case.
  EXPECT_EQ(dudi_dns_a4todn(nullptr, dn, sizeof dn), 6u);
  unsigned char ip[4];
  EXPECT_GT(dudi_dns_ptoa4("192.0.2.7", ip), 0);
  EXPECT_EQ(ip[3], 7);
  EXPECT_LE(dudi_dns_ptoa4("192.0.2", ip), 0);
}

// dnspython's wire names and equality for the same texts: case kept in the
// wire form, compared without case, trailing dot optional, reverse names.
TEST(DudiGlue, NamesAgreeWithDnspython) {
  // The list holds pairs that differ only in case and in the trailing dot, so the comparison below
  // meets equal names as well as different ones.
  const std::vector<std::string> names = {"Mail.Example.COM", "mail.example.com.", "a.test", "A.TEST.",
                                          "_sip._udp.test",   "2.0.0.127.bl.test", "x-y.example"};
  std::string code =
      "import sys\n"
      "try:\n"
      "    import dns.name, dns.reversename\n"
      "except ImportError:\n"
      "    sys.exit(77)\n"
      "names = sys.argv[1:]\n"
      "for n in names:\n"
      "    print(dns.name.from_text(n).to_wire().hex())\n"
      "for a in names:\n"
      "    print(''.join('1' if dns.name.from_text(a) == dns.name.from_text(b) else '0' for b in names))\n"
      "print(dns.reversename.from_address('127.0.0.2').to_wire().hex())\n";
  // The script exits with 77 when dnspython cannot be imported, which skips the test; any other
  // non-zero status fails it.
  const auto py = orlinde_test::RunPython(code, names);
  if (py.status == 77) GTEST_SKIP() << "dnspython is not installed (see scripts/setup)";
  ASSERT_EQ(py.status, 0);
  const auto lines = orlinde_test::SplitLines(py.out);
  // Seven names give seven wire forms, then seven rows of comparisons, then one reverse name: 15
  // lines.
  ASSERT_EQ(lines.size(), 2 * names.size() + 1);
  std::vector<std::vector<unsigned char>> wire;
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<unsigned char> dn(DNS_MAXDN);
    const int n = dudi_dns_ptodn(names[i].c_str(), 0, dn.data(), static_cast<unsigned>(dn.size()));
    ASSERT_GT(n, 0) << names[i];
    // The returned length includes the closing zero byte, so the cut vector holds the whole wire
    // name and nothing after it.
    dn.resize(static_cast<size_t>(n));
    EXPECT_EQ(orlinde_test::Hex(dn.data(), dn.size()), lines[i]) << names[i];
    EXPECT_EQ(dudi_dns_dnlen(dn.data()), static_cast<unsigned>(n));
    wire.push_back(dn);
  }
  // Keys of equal names are equal keys: the table compares them so.
  for (size_t a = 0; a < names.size(); ++a) {
    std::string row;
    // Each row has one digit per name. The first is 1100000, because Mail.Example.COM equals only
    // itself and mail.example.com. with its dot.
    for (size_t b = 0; b < names.size(); ++b) row += dudi_dns_dnequal(wire[a].data(), wire[b].data()) ? '1' : '0';
    EXPECT_EQ(row, lines[names.size() + a]) << names[a];
  }
  // The reverse name: the address's labels, then the in-addr.arpa zone.
  const unsigned char addr[4] = {127, 0, 0, 2};
  unsigned char rev[DNS_MAXDN];
  const unsigned n = dudi_dns_a4todn(addr, rev, sizeof rev);
  ASSERT_GT(n, 0u);
  unsigned char zone[DNS_MAXDN];
  ASSERT_GT(dudi_dns_ptodn("in-addr.arpa", 0, zone, sizeof zone), 0);
  // Appends the zone to rev in place, replacing the closing zero byte: 10 bytes of address labels
  // and 14 of zone make 24.
  ASSERT_GT(dns_dncat(zone, rev, sizeof rev), 0u);
  EXPECT_EQ(orlinde_test::Hex(rev, dudi_dns_dnlen(rev)), lines.back());
}

TEST(DudiGlue, SubmissionsRefusedBeforeTheResolver) {
  DUDI d = nullptr;
  ASSERT_EQ(dudi_init(&d, 4, 0, 0), ERBLE_OK);
  unsigned char key[DUDI_KEY_MAX];
  // A name of 250 bytes leaves no room for a zone of 20 characters.
  std::string name;
  while (name.size() + 10 < 248) name += "abcdefghi.";
  // The loop stops at 240 characters, and these 8 make 248. The wire form adds a first length byte
  // and a closing zero, which gives the 250 checked below.
  name += "abcdefgh";
  unsigned char dn[DNS_MAXDN];
  const int dnlen = dudi_dns_ptodn(name.c_str(), 0, dn, sizeof dn);
  ASSERT_EQ(dnlen, 250);
  uint16_t kl = dudi_make_key(key, ERBLT_BL_DOM, dn, nullptr, 0);
  ASSERT_GT(kl, 0);
  DUDI_ERR err = ERBLE_OK;
  // The zone takes 22 bytes in wire form, so the joined name would need 249 + 22 = 271 bytes,
  // above the DNS limit of 255.
  EXPECT_EQ(dudi_submit_key(d, key, kl, "zone-of-20-chars.xyz", 0, dns_dummy_cb, nullptr, &err), nullptr);
  EXPECT_EQ(err, ERBLE_BADPAR);
  // A type without a parser, unless the raw packet is asked for.
  kl = dudi_make_key(key, ERBLT_DNS_SOA, dn, nullptr, 0);
  // Set back to ERBLE_OK before the call, so that the error read afterwards cannot be left over
  // from the previous one.
  err = ERBLE_OK;
  EXPECT_EQ(dudi_submit_key(d, key, kl, nullptr, 0, dns_dummy_cb, nullptr, &err), nullptr);
  EXPECT_EQ(err, ERBLE_BADPAR);
  err = ERBLE_OK;
  EXPECT_EQ(dudi_submit_key(d, key, kl, nullptr, 0, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, ERBLE_BADPAR);
  EXPECT_EQ(dudi_submit_key(nullptr, key, kl, nullptr, 0, dns_dummy_cb, nullptr, &err), nullptr);
  EXPECT_EQ(dudi_submit_query(nullptr, nullptr, dns_dummy_cb), ERBLE_BADPAR);
  EXPECT_EQ(dudi_cancel_query(nullptr, nullptr), ERBLE_BADPAR);
  // The context was never opened, so it can be freed without a dudi_close.
  EXPECT_EQ(dudi_free(d), ERBLE_OK);
}

}  // namespace
