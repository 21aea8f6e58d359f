// IP address text forms: parsers and printers against glibc's inet_aton and
// inet_pton and Python's ipaddress, the whole-text formats, the reserved
// ranges and the sender address rules.
#include <cstdlib>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk.h"
#include "qelsdk_errors.h"
#include "qelsdk_ip.h"
#include "qelsdk_ip_internal.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_stat_msg_internal.h"
#include "qelsdk_tokens.h"


namespace {

using orlinde_test::Hex;

int Len(const char *s) { return static_cast<int>(std::strlen(s)); }

// ---------------------------------------------------------------- IPv4 text

// The classic inet forms ("a.b.c.d", "a.b.c", "a.b", "a" with 0x and 0
// prefixes): a whole text must be accepted exactly when inet_aton accepts it,
// with the same address.
TEST(Ip4Parse, MatchesInetAton) {
  const char *texts[] = {
      "1.2.3.4", "1.2.772", "0x7f.1", "010.0.0.1", "16909060", "127.1", "0x7F000001", "0x05.0x06.7.010",
      "255.255.255.255", "4294967295", "4294967296", "0xffffffff", "0x100000000", "037777777777",
      "040000000000", "1.16777215", "1.16777216", "1.2.65535", "1.2.65536", "1.2.3.255", "256.1.1.1",
      "1.2.3.256", "1.2.3", "08", "08.1.1.1", "1.2.3.09", "0xG.1.1.1", "0xg", "a.b.c.d", "1..2", "1..2.3",
      "1.2.3.", "1.2.3.4.", ".", ".1.2.3", "1.2.3.4x", "1.2.3.4.5", "0", "00", "0x0.0.0.0",
      "0x1.0x2.0x3.0x4", "0xFF.0XFF.0377.255", "00000000000000000000001", "0x000000000000000000000001",
      // Parts that would wrap round a 64-bit accumulator to a small value.
      "0x10000000000000005", "18446744073709551621", "99999999999999999999", "99999999999999999999999",
      "0xffffffffff", "0x10000000000", "1.0x10000000000000002", "0x1_",
  };
  for (const char *t : texts) {
    in_addr peer{};
    const bool want = inet_aton(t, &peer) != 0;
    unsigned char ip[4] = {};
    const bool got = qelsdk_convert_strn2ip_inet(t, Len(t), ip, 0) == Len(t);
    EXPECT_EQ(got, want) << "\"" << t << "\": got " << got << ", want (inet_aton) " << want;
    if (got && want) {
      EXPECT_EQ(Hex(ip, 4), Hex(reinterpret_cast<unsigned char *>(&peer.s_addr), 4)) << t;
    }
  }
}

TEST(Ip4Parse, ConsumedCountsAndBases) {
  const struct {
    const char *text;
    int base;
    const char *want;  // "consumed:address"
  } cases[] = {
      {"1.2.3.4 rest", 0, "7:01020304"},
      {"1.2.3.4/x", 0, "7:01020304"},
      {" 1. 2.\t3.4", 0, "10:01020304"},  // blanks before parts
      {"0x1_", 0, "3:00000001"},           // so "0x1_" is no whole address
      {"0x", 0, "2:00000000"},             // a bare prefix reads as 0
      {"1.0x.2.3", 0, "8:01000203"},
      {"1.2.3.4.", 0, "0:"},
      {"1.2.3.", 0, "0:"},
      {"", 0, "0:"},
      {"0x1.0x2.0x3.0x4", 16, "15:01020304"},
      {"0x10.0x1", 16, "8:10000001"},
      {"0x1.0x2.0x3.0x4", -16, "15:01020304"},  // a negative base is its absolute value
      {"10.1", 16, "0:"},                       // base 16 wants 0x on every part
      {"010.00.00.01", 8, "12:08000001"},
      {"010.0.0.1", 8, "0:"},  // base 8 wants a leading 0 on every part
      {"1.10.11.100", 2, "11:01020304"},
      {"11.11", -2, "5:03000003"},
      {"y.1", 35, "3:22000001"},
      {"10000000000000000000000000001", 35, "0:"},  // too large, never wraps to a small value
      {"z.1", 36, "0:"},                             // bases outside 2..35 fail
      {"z.1", -36, "0:"},
      {"z.1", 1, "0:"},
  };
  for (const auto &c : cases) {
    unsigned char ip[4] = {};
    const int n = qelsdk_convert_strn2ip_inet(c.text, Len(c.text), ip, c.base);
    const std::string got = std::to_string(n) + ":" + (n ? Hex(ip, 4) : "");
    EXPECT_EQ(got, c.want) << "\"" << c.text << "\" base " << c.base << ": got " << got << ", want " << c.want;
  }
  // The length bounds the read: "1.2.3.45" cut after 7 characters is 1.2.3.4,
  // and a text cut right after a dot fails.
  unsigned char ip[4];
  EXPECT_EQ(qelsdk_convert_strn2ip_inet("1.2.3.45", 7, ip, 0), 7);
  EXPECT_EQ(Hex(ip, 4), "01020304");
  EXPECT_EQ(qelsdk_convert_strn2ip_inet("1.2.3.4", 6, ip, 0), 0);
  EXPECT_EQ(qelsdk_convert_strn2ip_inet(nullptr, 7, ip, 0), 0);
}

// ---------------------------------------------------------------- IPv6 text

// Whole texts against inet_pton; on failure the output stays untouched.
TEST(Ip6Parse, MatchesInetPton) {
  const char *texts[] = {
      "::1", "2001:db8::1", "2001:DB8:0:0:0:FF00:42:8329", "1::2::3", "1:", "12345::", "::", "1::",
      "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::",
      "1:2:3:4:5:6:7::8:9", "1::2:3:4:5:6:7:8", "::1:2:3:4:5:6:7:8", "::1.2.3.4", "1.2.3.4", "1.2.3.4:1::",
      "g::", "g::1", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:6::1.2.3.4", "fe80::1%eth0",
      "::1:", ":::", "1:::2", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::1.2.3.256", "abcd::ef01:2345",
      "::ffff:0x7f.1",
  };
  for (const char *t : texts) {
    unsigned char got[16];
    std::memset(got, 0xee, sizeof got);
    const int n = qelsdk_convert_strn2ip6(t, Len(t), got);
    const bool whole = Len(t) > 0 && n == Len(t);
    unsigned char peer[16];
    const bool want = inet_pton(AF_INET6, t, peer) == 1;
    EXPECT_EQ(whole, want) << "\"" << t << "\": got " << whole << ", want (inet_pton) " << want;
    if (whole && want) {
      EXPECT_EQ(Hex(got, 16), Hex(peer, 16)) << t;
    }
    if (n == 0) {
      EXPECT_EQ(Hex(got, 16), std::string(32, 'e')) << "output touched on failure for " << t;
    }
  }
  unsigned char ip6[16];
  EXPECT_EQ(qelsdk_convert_strn2ip6("", 0, ip6), 0);
  EXPECT_EQ(qelsdk_convert_strn2ip6(nullptr, 3, ip6), 0);
}

// Forms inet_pton does not take. An embedded IPv4 address ends the text and
// the count stops after it, so a caller sees trailing junk.
TEST(Ip6Parse, FormsBeyondInetPton) {
  const struct {
    const char *text;
    int consumed;
    const char *as;  // the same address for inet_pton
  } cases[] = {
      {":1::2", 5, "1::2"},  // one leading ":" is skipped
      {"0001::", 6, "1::"},
      {"00001::", 7, "1::"},  // leading zeros beyond four digits
      {"::1.2.3.4xyz", 9, "::1.2.3.4"},
      {"::1.2.3.4x", 9, "::1.2.3.4"},
      {"::ffff:1.2.3.4 ", 14, "::ffff:1.2.3.4"},
      {"::1.2.3", 7, "::1.2.0.3"},  // the IPv4 forms of the inet parser
      {"::010.1", 7, "::8.0.0.1"},
      {"::ffff:1.2.772", 14, "::ffff:1.2.3.4"},
  };
  for (const auto &c : cases) {
    unsigned char got[16], peer[16];
    const int n = qelsdk_convert_strn2ip6(c.text, Len(c.text), got);
    EXPECT_EQ(n, c.consumed) << "\"" << c.text << "\": got " << n << ", want " << c.consumed;
    ASSERT_EQ(inet_pton(AF_INET6, c.as, peer), 1) << c.as;
    EXPECT_EQ(Hex(got, 16), Hex(peer, 16)) << c.text;
  }
}

// Random addresses in several text forms (compressed, exploded, upper case,
// with an IPv4 tail), each with the 16 bytes Python reads from it; the
// canonical text of each reads back as the same address.
TEST(Ip6Parse, MatchesPythonIpaddressOnRandomAddresses) {
  const std::string out = orlinde_test::RunPython(
      "import ipaddress, random\n"
      "r = random.Random(7)\n"
      "for i in range(400):\n"
      "    b = bytearray(r.getrandbits(8) for _ in range(16))\n"
      "    for j in range(16):\n"
      "        if r.random() < 0.4: b[j] = 0\n"
      "    a = ipaddress.IPv6Address(bytes(b))\n"
      "    forms = [a.compressed, a.exploded, a.compressed.upper()]\n"
      "    if r.random() < 0.3:\n"
      "        forms.append(a.exploded[:30] + str(ipaddress.IPv4Address(bytes(b[12:]))))\n"
      "    for f in forms:\n"
      "        print(f, ipaddress.IPv6Address(f).packed.hex())\n").out;
  ASSERT_FALSE(out.empty()) << "python3 peer did not run";
  std::istringstream in(out);
  std::string text, want;
  int cases = 0;
  while (in >> text >> want) {
    unsigned char ip6[16];
    ASSERT_EQ(qelsdk_convert_strn2ip6(text.data(), static_cast<int>(text.size()), ip6),
              static_cast<int>(text.size()))
        << text;
    EXPECT_EQ(Hex(ip6, 16), want) << text;
    char printed[48];
    const int plen = qelsdk_ip62strn(printed, sizeof printed, ip6);
    ASSERT_EQ(plen, Len(printed));
    unsigned char again[16];
    if (std::strchr(printed, ':') == nullptr) {  // IPv4-mapped
      ASSERT_EQ(inet_pton(AF_INET, printed, again), 1) << printed;
      EXPECT_EQ(Hex(again, 4), want.substr(24)) << printed;
      continue;
    }
    ASSERT_EQ(qelsdk_convert_strn2ip6(printed, plen, again), plen) << printed;
    EXPECT_EQ(Hex(again, 16), want) << printed;
    ++cases;
  }
  EXPECT_GT(cases, 1000);
}

TEST(Ip6Parse, RefusesWhatPythonRefuses) {
  const std::vector<std::string> bad = {
      "1::2::3", "1:", "12345::", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", ":::", "1:2:3:4:5:6:7::8:9",
      "g::1", "1::2:3:4:5:6:7:8", "::1:2:3:4:5:6:7:8", "1.2.3.4:1::", "::1:", "1:::2"};
  std::string code = "import ipaddress\nfor t in [";
  for (const auto &t : bad) code += "\"" + t + "\",";
  code +=
      "]:\n"
      "    try:\n"
      "        ipaddress.IPv6Address(t); print(\"ok\")\n"
      "    except ValueError:\n"
      "        print(\"bad\")\n";
  std::istringstream peer(orlinde_test::RunPython(code).out);
  for (const auto &t : bad) {
    std::string verdict;
    peer >> verdict;
    EXPECT_EQ(verdict, "bad") << "python accepts " << t;
    unsigned char ip6[16];
    const int n = qelsdk_convert_strn2ip6(t.data(), static_cast<int>(t.size()), ip6);
    EXPECT_EQ(n, 0) << t << ": got " << n << ", want 0";
  }
}

// ---------------------------------------------------------------- printers

TEST(Ip6Print, CanonicalTexts) {
  const struct {
    const char *in;
    const char *want;
  } cases[] = {
      {"2001:db8:0:0:0:ff00:42:8329", "2001:0db8::ff00:0042:8329"},
      {"::1", "::0001"},
      {"fe80::", "fe80::"},
      {"2001:db8:0:1:0:0:0:1", "2001:0db8::0001:0000:0000:0000:0001"},
      {"2001:db8::1", "2001:0db8::0001"},
      {"1:0:2:0:0:0:0:3", "0001::0002:0000:0000:0000:0000:0003"},
      {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008"},
      {"::", "::"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::ffff:192.168.1.1", "192.168.1.1"},
      // Bytes 10 and 11 set but the 80 bits before not all zero: not mapped.
      {"1::ffff:1.2.3.4", "0001::ffff:0102:0304"},
      {"2001:db8::ffff:1.2.3.4", "2001:0db8::ffff:0102:0304"},
      {"::1:ffff:1.2.3.4", "::0001:ffff:0102:0304"},
  };
  for (const auto &c : cases) {
    unsigned char ip6[16];
    ASSERT_EQ(inet_pton(AF_INET6, c.in, ip6), 1) << c.in;
    char out[64];
    const int n = qelsdk_ip62strn(out, sizeof out, ip6);
    EXPECT_STREQ(out, c.want) << c.in;
    EXPECT_EQ(n, Len(c.want)) << c.in;
  }
  const unsigned char any[16] = {};
  EXPECT_EQ(qelsdk_ip62strn(nullptr, 40, any), 0);
}

// Random addresses: every printed text reads back through glibc as the same
// address (mapped ones as IPv4) and through our own parser.
TEST(Ip6Print, RandomAddressesReadBack) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 2000; ++i) {
    unsigned char a[16];
    for (auto &b : a) b = static_cast<unsigned char>(rng() % 3 == 0 ? 0 : rng());
    if (i % 10 == 0) {  // a share of IPv4-mapped addresses
      std::memset(a, 0, 10);
      a[10] = a[11] = 0xff;
    }
    char out[40];
    const int n = qelsdk_ip62strn(out, sizeof out, a);
    ASSERT_EQ(n, Len(out));
    unsigned char back[16];
    if (std::strchr(out, ':') == nullptr) {
      ASSERT_EQ(inet_pton(AF_INET, out, back), 1) << out;
      EXPECT_EQ(Hex(back, 4), Hex(a + 12, 4));
      continue;
    }
    ASSERT_EQ(inet_pton(AF_INET6, out, back), 1) << out;
    EXPECT_EQ(Hex(back, 16), Hex(a, 16)) << out;
    ASSERT_EQ(qelsdk_convert_strn2ip6(out, n, back), n) << out;
    EXPECT_EQ(Hex(back, 16), Hex(a, 16)) << out;
  }
}

// Short buffers: the IPv6 printer writes whole groups only, the IPv4 printer
// cuts at a character; both terminate, return the full length and never
// write past the room.
TEST(IpPrint, ShortBuffers) {
  unsigned char ip6[16];
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", ip6), 1);
  const unsigned char ip4[4] = {192, 168, 10, 255};
  const struct {
    bool six;
    int size;
    const char *want;
  } cases[] = {
      {true, 16, "2001:0db8::0001"}, {true, 15, "2001:0db8::"}, {true, 12, "2001:0db8::"},
      {true, 11, "2001:0db8"},       {true, 10, "2001:0db8"},   {true, 9, "2001:"},
      {true, 5, "2001"},             {true, 4, ""},             {true, 1, ""},
      {true, -1, "2001:0db8::0001"}, {false, 40, "192.168.10.255"}, {false, 15, "192.168.10.255"},
      {false, 14, "192.168.10.25"},  {false, 8, "192.168"},     {false, 1, ""},
      {false, -1, "192.168.10.255"},
  };
  for (const auto &c : cases) {
    char out[48];
    std::memset(out, '#', sizeof out);
    const int n = c.six ? qelsdk_ip62strn(out, c.size, ip6) : qelsdk_ip42strn(out, c.size, ip4);
    EXPECT_EQ(n, c.six ? 15 : 14) << "size " << c.size;
    EXPECT_STREQ(out, c.want) << (c.six ? "ipv6" : "ipv4") << " size " << c.size;
    const int end = c.size == -1 ? Len(c.want) + 1 : c.size;
    EXPECT_EQ(out[end], '#') << "written past the room, size " << c.size;
  }
  // No room at all, or a negative room other than -1: nothing is written.
  for (int size : {0, -2}) {
    char none[2] = {'#', '#'};
    EXPECT_EQ(qelsdk_ip42strn(none, size, ip4), 14);
    EXPECT_EQ(qelsdk_ip62strn(none, size, ip6), 15);
    EXPECT_EQ(std::string(none, 2), "##") << "size " << size;
  }
}

// ---------------------------------------------------------------- reserved

TEST(Reserved, Ip4AndIp6Ranges) {
  const struct {
    const char *ip;
    int want;
  } v4[] = {{"0.1.2.3", 1},       {"10.0.0.1", 1},        {"127.0.0.1", 1},  {"172.15.0.1", 0},
            {"172.16.0.1", 1},    {"172.31.255.255", 1},  {"172.32.0.1", 0}, {"192.168.1.1", 1},
            {"192.169.1.1", 0},   {"223.255.255.255", 0}, {"224.0.0.1", 1},  {"239.255.255.255", 1},
            {"240.0.0.1", 0},     {"8.8.8.8", 0}};
  for (const auto &c : v4) {
    unsigned char ip[4];
    ASSERT_EQ(inet_pton(AF_INET, c.ip, ip), 1);
    EXPECT_EQ(qelsdk_isreserved_ip(ip), c.want) << c.ip;
  }
  const struct {
    const char *ip;
    int want;
  } v6[] = {{"ff02::1", 1},         {"fe50::", 1},          {"febf::1", 1},        {"fe80::1", 1},
            {"fe4f::1", 0},         {"fec0::1", 0},         {"fc00::1", 1},        {"fc01::1", 0},
            {"fd00::1", 0},         {"::", 1},              {"::1", 1},            {"::2", 0},
            {"::ffff:10.1.2.3", 1}, {"::ffff:1.2.3.4", 0},  {"2001:db8::1", 0},    {"::1:0:0:1", 0},
            {"1::ffff:10.1.2.3", 0}};
  for (const auto &c : v6) {
    unsigned char ip6[16];
    ASSERT_EQ(inet_pton(AF_INET6, c.ip, ip6), 1);
    EXPECT_EQ(qelsdk_isreserved_ip6(ip6), c.want) << c.ip;
  }
}

// ---------------------------------------------------------------- whole-text forms

TEST(Str2IpFmt, WholeTextAndStrippedPrefixes) {
  const struct {
    const char *text;
    int format;
    int want_len;
    const char *want;
  } cases[] = {
      {"::1", QELSDK_IP_ANY, 3, "00000001"},  // "::" stripped, "1" is a one-part address
      {"::ffff:1.2.3.4", QELSDK_IP_ANY, 14, "01020304"},
      {"::1.2.3.4", QELSDK_IP_ANY, 9, "01020304"},
      {"1.2.3.4.5", QELSDK_IP_ANY, 0, "00000000"},
      {"256.1.1.1", QELSDK_IP_ANY, 0, "00000000"},
      {"1.2.3.256", QELSDK_IP_ANY, 0, "00000000"},
      {"1.2.772", QELSDK_IP_ANY, 7, "01020304"},
      {"1.2.3.4 ", QELSDK_IP_ANY, 0, "00000000"},
      {"0x10000000000000005", QELSDK_IP_ANY, 0, "00000000"},
      {"1.2.772", QELSDK_IP_DOTDEC, 0, "00000000"},
      {"1.2.3.4", QELSDK_IP_DOTDEC, 7, "01020304"},
      {"01.2.3.4", QELSDK_IP_DOTDEC, 8, "01020304"},
      {"0001.2.3.0255", QELSDK_IP_DOTDEC, 13, "010203ff"},
      {"1.2.3.255", QELSDK_IP_DOTDEC, 9, "010203ff"},
      {"1.2.3.256", QELSDK_IP_DOTDEC, 0, "00000000"},
      {"1.2.3.99999999999", QELSDK_IP_DOTDEC, 0, "00000000"},
      {"0x1.2.3.4", QELSDK_IP_DOTDEC, 0, "00000000"},
      {"::ffff:1.2.3.4", QELSDK_IP_DOTDEC, 14, "01020304"},
      {"0x1.0x2.0x3.0x4", QELSDK_IP_DOTHEX, 15, "01020304"},
      {"1.2.3.4", QELSDK_IP_DOTHEX, 0, "00000000"},
  };
  for (const auto &c : cases) {
    unsigned char ip[4] = {9, 9, 9, 9};
    const int n = qelsdk_convert_str2ip_fmt(c.text, Len(c.text), ip, c.format);
    EXPECT_EQ(n, c.want_len) << c.text << " format " << c.format << ": got " << n << ", want " << c.want_len;
    EXPECT_EQ(Hex(ip, 4), c.want) << c.text << " format " << c.format;
  }
  // A NUL inside the text ends it, so the whole length is not covered.
  unsigned char ip[4];
  EXPECT_EQ(qelsdk_convert_str2ip_fmt("1.2.3.4\0x", 9, ip, QELSDK_IP_ANY), 0);
  EXPECT_EQ(qelsdk_convert_str2ip_fmt(nullptr, 3, ip, QELSDK_IP_ANY), 0);
}

TEST(Str2Ulong, DecimalWrapsOtherBasesUseStrtoul) {
  const struct {
    const char *text;
    int base;
    int want_n;
    unsigned long want;
  } cases[] = {
      {"1234x", 10, 4, 1234},
      {"4294967296", 10, 10, 0},  // wraps at 32 bits
      {"4294967297", 10, 10, 1},
      {" 12", 10, 0, 77},  // no blanks or sign in base 10
      {"-5", 10, 0, 77},
      {" 0x1f;", 16, 5, 31},
      {"  17", 8, 4, 15},
      {"zz", 16, 0, 77},
  };
  for (const auto &c : cases) {
    unsigned long v = 77;
    const int n = qelsdk_str2ulong(c.text, &v, c.base);
    EXPECT_EQ(n, c.want_n) << c.text << ": got " << n << ", want " << c.want_n;
    EXPECT_EQ(v, c.want) << c.text << ": got " << v << ", want " << c.want;
  }
  unsigned long v = 0;
  EXPECT_EQ(qelsdk_str2ulong(nullptr, &v, 10), 0);
}

// ---------------------------------------------------------------- sender address

TEST(SenderIp, CanonicalFormAndRefusals) {
  const struct {
    const char *text;
    int known;
    int want_rc;
    const char *want_text;
    int want_type;
  } cases[] = {
      {"::ffff:10.1.2.3", 0, QELSDK_INVPARAM, "", 0},
      {"::ffff:1.2.3.4", 0, QELSDK_OK, "1.2.3.4", THESENDERIP},
      {"1.2.3.4", 0, QELSDK_OK, "1.2.3.4", THESENDERIP},
      {"1.2.772", 0, QELSDK_OK, "1.2.3.4", THESENDERIP},
      {"::1", 0, QELSDK_INVPARAM, "", 0},
      {"::", 0, QELSDK_INVPARAM, "", 0},
      {"fe80::1", 0, QELSDK_INVPARAM, "", 0},
      {"ff02::1", 0, QELSDK_INVPARAM, "", 0},
      {"fc00::1", 0, QELSDK_INVPARAM, "", 0},
      {"fd00::1", 0, QELSDK_OK, "fd00::0001", THESENDERIP6},
      {"2001:db8::1", 0, QELSDK_OK, "2001:0db8::0001", THESENDERIP6},
      {"2001:DB8:0:0:1::1", 0, QELSDK_OK, "2001:0db8::0001:0000:0000:0001", THESENDERIP6},
      // An IPv4 tail inside a public IPv6 address stays IPv6 text.
      {"2001:db8::ffff:1.2.3.4", 0, QELSDK_OK, "2001:0db8::ffff:0102:0304", THESENDERIP6},
      // Trailing characters after an IPv4 tail: not wholly an address.
      {"2001:db8::1.2.3.4xyz", 0, QELSDK_INVPARAM, "", 0},
      {"::1.2.3.4xyz", 0, QELSDK_INVPARAM, "", 0},
      {"1.2.3.4 ", 0, QELSDK_INVPARAM, "", 0},
      {"10.1.2.3", 0, QELSDK_INVPARAM, "", 0},
      {"192.168.1.1", 0, QELSDK_INVPARAM, "", 0},
      {"a00::1", 0, QELSDK_INVPARAM, "", 0},                  // leading bytes look like 10/8
      {"0:0:0:0:0:ffff:1.2.3.4", 0, QELSDK_INVPARAM, "", 0},  // never IPv4 text as IPv6
      {"not an address", 0, QELSDK_INVPARAM, "", 0},
      {"1.2.3.4", 1, QELSDK_INVPARAM, "", 0},  // a second sender
      {"2001:db8::1", 1, QELSDK_INVPARAM, "", 0},
  };
  for (const auto &c : cases) {
    char out[48] = "";
    int len = -1;
    int type = 0;
    const int rc = qelsdk_sender_ip_canonical(c.text, Len(c.text), c.known, out, &len, &type);
    EXPECT_EQ(rc, c.want_rc) << c.text << ": got " << rc << ", want " << c.want_rc;
    if (rc == QELSDK_OK) {
      EXPECT_STREQ(out, c.want_text) << c.text;
      EXPECT_EQ(len, Len(c.want_text)) << c.text;
      EXPECT_EQ(type, c.want_type) << c.text;
    }
  }
  EXPECT_EQ(qelsdk_set_sender_ip(nullptr, "1.2.3.4", 7, 0, nullptr, nullptr), QELSDK_INVPARAM);
}

struct Posted {
  std::vector<std::pair<int, std::string>> tokens;
  int skip_type = 0;  // answer MSG_SKIPTOKEN for this type
};
Posted *gPosted = nullptr;

int RecordPost(QELSDK_SCANNER, void *, int type, const char *token, int len,
               QELSDK_MSG_TRUST_CLASS *trust) {
  if (gPosted == nullptr || token == nullptr) return 0;
  gPosted->tokens.emplace_back(type, std::string(token, static_cast<size_t>(len)));
  if (trust != nullptr && type == gPosted->skip_type) trust->trust = MSG_SKIPTOKEN;
  return 0;
}

// A scanner set up for one message as the pool sets it up: zeroed, owned
// by the handle, with its message table.
struct MessageScanner {
  explicit MessageScanner(QELSDK h) : s(static_cast<qel_scanner *>(std::calloc(1, sizeof(qel_scanner)))) {
    s->qelsdk = h;
    s->message_class = -1;
    EXPECT_EQ(qelsdk_scanner_table_init(s), QELSDK_OK);
  }
  ~MessageScanner() {
    qelsdk_scanner_table_destroy(s);
    std::free(s);
  }
  MessageScanner(const MessageScanner &) = delete;
  MessageScanner &operator=(const MessageScanner &) = delete;
  qel_scanner *s;
};

TEST(SenderIp, PostsAddressDateAndDomainsOnce) {
  Posted posted;
  gPosted = &posted;
  QELSDK h = qelsdk_init(0);
  ASSERT_NE(h, nullptr);
  qelsdk_set_token_callback(h, RecordPost);
  ASSERT_EQ(qelsdk_prepare(h), QELSDK_OK);
  {
    MessageScanner m(h);
    EXPECT_EQ(qelsdk_set_sender_ip(m.s, "::ffff:1.2.3.4", 14, 1000, "rf1.example", ""), QELSDK_OK);
    const uint32_t t = 1000;
    const std::vector<std::pair<int, std::string>> want = {
        {THESENDERIP, "1.2.3.4"},
        {THERECEIVEDDATE, std::string(reinterpret_cast<const char *>(&t), 4)},
        {THERFDOMAIN1, "rf1.example"}};
    EXPECT_EQ(posted.tokens, want);
    EXPECT_EQ(qelsdk_set_sender_ip(m.s, "5.6.7.8", 7, -1, nullptr, nullptr), QELSDK_INVPARAM);
  }
  {
    // A host that skips the address token leaves the sender unknown.
    MessageScanner m(h);
    posted.tokens.clear();
    posted.skip_type = THESENDERIP6;
    EXPECT_EQ(qelsdk_set_sender_ip(m.s, "2001:db8::1", 11, -1, nullptr, nullptr), QELSDK_PASS);
    posted.skip_type = 0;
    EXPECT_EQ(qelsdk_set_sender_ip(m.s, "2001:db8::1", 11, -1, nullptr, "rf2.example"), QELSDK_OK);
    const std::vector<std::pair<int, std::string>> want6 = {{THESENDERIP6, "2001:0db8::0001"},
                                                            {THESENDERIP6, "2001:0db8::0001"},
                                                            {THERFDOMAIN2, "rf2.example"}};
    EXPECT_EQ(posted.tokens, want6);
  }
  gPosted = nullptr;
  qelsdk_close(h);
}

}  // namespace
