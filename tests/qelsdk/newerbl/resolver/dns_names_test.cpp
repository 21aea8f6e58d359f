// Codes and their names, wire-form names (text conversion both ways,
// comparison, copying) and reverse names against dnspython.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dns.h"
#include "dns_test_util.h"

namespace {

using dns_test::Bytes;
using dns_test::Dn;

TEST(DnsCodes, NamesAndFallbacks) {
  int rows = 0;
  // The table ends at a row with a null name, so the loop counts the rows before it. The fixed
  // total makes an added or dropped row show up here.
  for (const dns_nameval* r = dns_typetab; r->name != nullptr; ++r) ++rows;
  EXPECT_EQ(rows, 72);
  // Unlisted codes share one buffer per thread: copy before the next call.
  struct Case {
    const char* (*fn)(int);
    int code;
    const char* want;
  } cases[] = {
      {dns_typename, 65535, "MAX"},      {dns_typename, 32769, "DLV"},     {dns_typename, 52, "TYPE#52"},
      {dns_typename, 98, "TYPE#98"},     {dns_typename, 23, "NSAP_PTR"},   {dns_opcodename, 15, "DCACHE"},
      {dns_opcodename, 3, "OPCODE#3"},   {dns_rcodename, 4095, "DCFAIL"},  {dns_rcodename, 11, "RCODE#11"},
      {dns_protoname, -1, "INVALID"},    {dns_protoname, 2, "PROTO#2"},    {dns_xoptname, 65535, "ANY"},
      {dns_classname, 2, "CLASS#2"},     {dns_classname, 254, "NONE"},     {dns_xoptname, -7, "XOPT#-7"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(c.fn(c.code)), c.want) << c.code;
  // Lookup by name ignores case: this lower-case text finds the row that dns_typename prints as
  // "NSAP_PTR".
  EXPECT_EQ(dns_findname(dns_typetab, "nsap_ptr"), 23);
  EXPECT_EQ(dns_findname(dns_rcodetab, "dcfail"), 4095);
  // The lowest int is spelled as a subtraction because 2147483648 does not fit an int. Its decimal
  // form has 11 characters, so with "OPCODE#" and the NUL the text takes 19 bytes of the buffer.
  EXPECT_STREQ(dns_opcodename(-2147483647 - 1), "OPCODE#-2147483648");
  // Each thread names unlisted codes in its own buffer.
  const char* mine = dns_typename(300);
  std::string other;
  // The text is copied into a std::string inside the thread, since a pointer into that thread's
  // own buffer must not be used after the thread has ended.
  std::thread t([&] { other = dns_typename(301); });
  t.join();
  EXPECT_STREQ(mine, "TYPE#300");
  EXPECT_EQ(other, "TYPE#301");
}

// One conversion by dns_ptodn. want is the wire length on success, 0 when the name is good but
// size is too small, and -1 for bad text. An empty wire skips the byte comparison, and isabs
// counts only on success.
struct PtodnCase {
  std::string text;
  unsigned size;
  int want;
  std::string wire;  // expected bytes on success
  int isabs;
};

TEST(DnsNames, TextToWire) {
  const std::string l63(63, 'x'), l64(64, 'x');
  // 4 labels: 3 x (1+63) + (1+61) + zero = 255 bytes.
  const std::string max_text = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y');
  // Literals are split after a hex escape because "\x01a" would be read as the single byte 0x1a,
  // and the explicit lengths keep the zero bytes. An escape takes up to three decimal digits:
  // \0651 is byte 65 ('A') and then the character '1'. One more 'y' on max_text makes 256 bytes,
  // which is bad text (-1), while 254 bytes of room for the 255-byte name is only a short buffer
  // (0).
  const PtodnCase cases[] = {
      {"", 255, 1, std::string(1, '\0'), 1},
      {".", 255, 1, std::string(1, '\0'), 1},
      {"..", 255, -1, "", 0},
      {".a", 255, -1, "", 0},
      {"a..b", 255, -1, "", 0},
      {"a.b", 255, 5, std::string("\x01" "a\x01" "b\x00", 5), 0},
      {"a.b.", 255, 5, std::string("\x01" "a\x01" "b\x00", 5), 1},
      {"Mixed.CASE", 255, 12, std::string("\x05Mixed\x04" "CASE\x00", 12), 0},
      {l63, 255, 65, std::string(1, 63) + l63 + std::string(1, '\0'), 0},
      {l64, 255, -1, "", 0},
      {l64 + ".a", 255, -1, "", 0},
      {"\\065", 255, 3, std::string("\x01" "A\x00", 3), 0},
      {"\\65", 255, 3, std::string("\x01" "A\x00", 3), 0},
      {"\\0", 255, 3, std::string("\x01\x00\x00", 3), 0},
      {"\\256", 255, -1, "", 0},
      {"ab\\", 255, -1, "", 0},
      {"\\.", 255, 3, std::string("\x01.\x00", 3), 0},
      {"a\\.b.c", 255, 7, std::string("\x03" "a.b\x01" "c\x00", 7), 0},
      {"\\0651", 255, 4, std::string("\x02" "A1\x00", 4), 0},
      {max_text, 255, 255, "", 0},
      {max_text, 300, 255, "", 0},
      {max_text + "y", 255, -1, "", 0},
      {max_text, 254, 0, "", 0},
      {"a.b", 4, 0, "", 0},
      {"a.b", 5, 5, std::string("\x01" "a\x01" "b\x00", 5), 0},
      {"a", 0, 0, "", 0},
  };
  for (const PtodnCase& c : cases) {
    // Eight guard bytes behind the stated size reveal a write past it. They also give the size 0
    // case a real buffer.
    std::vector<dnsc_t> buf(c.size + 8, 0xee);
    // 7 is neither 0 nor 1, so the failure branch below can tell that isabs was left alone.
    int isabs = 7;
    const int r = dns_ptodn(c.text.c_str(), 0, buf.data(), c.size, &isabs);
    EXPECT_EQ(r, c.want) << "\"" << c.text.substr(0, 20) << "\" size " << c.size;
    for (size_t i = c.size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xee) << "wrote past the buffer: " << c.text;
    if (r > 0) {
      EXPECT_EQ(isabs, c.isabs) << c.text;
      if (!c.wire.empty()) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r), c.wire) << c.text;
      }
      EXPECT_EQ(dns_dnlen(buf.data()), static_cast<unsigned>(r));
    } else {
      EXPECT_EQ(isabs, 7) << "isabs written on failure: " << c.text;
    }
  }
  // An explicit length reads no further.
  dnsc_t dn[DNS_MAXDN];
  // "ab" takes 1 + 2 + 1 = 4 bytes; reading on to the NUL would give 7.
  EXPECT_EQ(dns_ptodn("ab.cd", 2, dn, sizeof dn, nullptr), 4);
}

TEST(DnsNames, WireToText) {
  struct Case {
    std::string wire;
    std::string text;
  } cases[] = {
      {std::string(1, '\0'), ""},
      {std::string("\x03" "a.b\x00", 5), "a\\.b"},
      {std::string("\x01 \x00", 3), "\\032"},
      {std::string("\x01\xff\x00", 3), "\\255"},
      {std::string("\x06\"$;@\\(\x00", 8), "\\\"\\$\\;\\@\\\\("},
      {std::string("\x03www\x07" "example\x00", 13), "www.example"},
  };
  for (const Case& c : cases) {
    char buf[DNS_MAXNAME];
    // The result counts the NUL, so the root, whose text is empty, gives 1 and not the 0 that
    // stands for a short buffer.
    const int r = dns_dntop(Bytes(c.wire), buf, sizeof buf);
    EXPECT_EQ(r, static_cast<int>(c.text.size()) + 1) << c.text;
    EXPECT_EQ(std::string(buf), c.text);
    EXPECT_EQ(dns_dntop_size(Bytes(c.wire)), c.text.size() + 1) << c.text;
    // The text converts back to the same wire name.
    dnsc_t back[DNS_MAXDN];
    const int n = dns_ptodn(buf, 0, back, sizeof back, nullptr);
    ASSERT_GT(n, 0) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), c.wire);
    // Exactly the room needed, and one byte less.
    std::vector<char> exact(c.text.size() + 1);
    EXPECT_EQ(dns_dntop(Bytes(c.wire), exact.data(), static_cast<unsigned>(exact.size())), r);
    // The root needs room for the NUL alone, so one byte less would be a zero-size buffer; that
    // case is left out.
    if (!c.text.empty()) {
      EXPECT_EQ(dns_dntop(Bytes(c.wire), exact.data(), static_cast<unsigned>(exact.size() - 1)), 0);
    }
  }
  char buf[8];
  EXPECT_EQ(dns_dntop_abs(Bytes(std::string(1, '\0')), buf, sizeof buf), 2);
  EXPECT_STREQ(buf, ".");
  // The absolute form adds a final dot: "a.b." and the NUL take 5 bytes, so 4 are refused below.
  // The string made by Dn lives until the end of the full statement, which keeps the pointer valid
  // during the call.
  EXPECT_EQ(dns_dntop_abs(Bytes(Dn("a.b")), buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "a.b.");
  EXPECT_EQ(dns_dntop_abs(Bytes(Dn("a.b")), buf, 4), 0);
  // No name of at most 255 bytes needs more than 1024 characters; a longer
  // (malformed) one of \DDD escapes does: a large buffer that still does
  // not fit gives -20.
  std::string wire;
  // Five labels of 63 bytes, each byte written as four characters, make 5 x 63 x 4 = 1260
  // characters before dots and NUL, which is more than 1024.
  for (int i = 0; i < 5; ++i) wire += std::string(1, 63) + std::string(63, '\x01');
  wire += std::string(1, '\0');
  EXPECT_EQ(dns_dntop_size(Bytes(wire)), 0u);
  std::vector<char> big(DNS_MAXNAME);
  EXPECT_EQ(dns_dntop(Bytes(wire), big.data(), DNS_MAXNAME), DNS_E_NOBUFS);
  EXPECT_EQ(dns_dntosp(Bytes(wire)), nullptr);
  EXPECT_STREQ(dns_dntosp(Bytes(Dn("x.y"))), "x.y");
  EXPECT_STREQ(dns_dntosp_abs(Bytes(Dn("x.y"))), "x.y.");
}

TEST(DnsNames, ComparisonAndCopies) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"a", "a.b", -1}, {"ab", "a.x", 1}, {"WWW.Example", "www.example", 0},
      {"a.b", "a.c", -1}, {"", "a", -1}, {"b.a", "a.b", 1}, {"a\\[", "a{", -1},
  };
  for (const Case& c : cases) {
    const std::string a = Dn(c.a), b = Dn(c.b);
    const int r = dns_dncmp(Bytes(a), Bytes(b));
    // Only the sign of the result has a meaning, so it is reduced to -1, 0 or 1. The pair "["
    // (0x5b) and "{" (0x7b) differs in the same bit as upper and lower case, so folding must be
    // limited to letters.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(dns_dnequal(Bytes(a), Bytes(b)) != 0, c.sign == 0) << c.a << " vs " << c.b;
  }
  const std::string host = Dn("mail.Example.COM"), zone = Dn("example.com");
  // The result is 1 for a name below the zone, 0 for the zone itself and -1 for anything else,
  // with case ignored.
  EXPECT_EQ(dns_dnsuffix(Bytes(host), Bytes(zone)), 1);
  EXPECT_EQ(dns_dnsuffix(Bytes(zone), Bytes(zone)), 0);
  EXPECT_EQ(dns_dnsuffix(Bytes(zone), Bytes(host)), -1);
  EXPECT_EQ(dns_dnsuffix(Bytes(Dn("mail.example.org")), Bytes(zone)), -1);
  EXPECT_EQ(dns_dnlabels(Bytes(host)), 3u);
  // Levels count from the right, so level 2 is "Example.COM", which starts after the 1 + 4 bytes
  // of "mail". A level above the name's three labels gives null.
  EXPECT_EQ(dns_dnlevellabel(Bytes(host), 2), Bytes(host) + 5);
  EXPECT_EQ(dns_dnlevellabel(Bytes(host), 4), nullptr);
  EXPECT_EQ(dns_dnnextlabel(Bytes(host)), Bytes(host) + 5);
  EXPECT_EQ(dns_dnnextlabel(Bytes(std::string(1, '\0'))), nullptr);

  dnsc_t buf[DNS_MAXDN];
  // The name takes 5 + 8 + 4 + 1 = 18 bytes, so 17 are one too few.
  EXPECT_EQ(dns_dntodn(Bytes(host), buf, 17), 0u);
  EXPECT_EQ(dns_dntodn(Bytes(host), buf, 18), 18u);
  dns_dnlw(buf);
  EXPECT_STREQ(dns_dntosp(buf), "mail.example.com");
  dns_dnup(buf);
  EXPECT_STREQ(dns_dntosp(buf), "MAIL.EXAMPLE.COM");
  // Appending: "www" + "example.com".
  dnsc_t cat[32];
  const std::string www = Dn("www");
  std::memcpy(cat, www.data(), www.size());
  // The size covers the joined name, not the part added: 4 bytes of "www" without its zero, plus
  // 13, make 17. The refused call must leave cat usable, because the next line appends to it
  // again.
  EXPECT_EQ(dns_dncat(Bytes(zone), cat, 16), 0u);
  EXPECT_EQ(dns_dncat(Bytes(zone), cat, 17), 17u);
  EXPECT_STREQ(dns_dntosp(cat), "www.example.com");
  // A result longer than 255 bytes is refused whatever the buffer.
  std::vector<dnsc_t> huge(600);
  const std::string l200 = std::string(1, 63) + std::string(63, 'a') + std::string(1, 63) + std::string(63, 'b') +
                           std::string(1, 63) + std::string(63, 'c') + std::string(1, '\0');
  std::memcpy(huge.data(), l200.data(), l200.size());
  // The name has 3 x 64 + 1 = 193 bytes. Joined to itself it would have 192 + 193 = 385, which
  // fits the 600-byte buffer but not a name.
  EXPECT_EQ(dns_dncat(Bytes(l200), huge.data(), 600), 0u);

  // The copy belongs to the caller and is released with dns_free.
  dnsc_t* dup = dns_dndup(Bytes(host));
  ASSERT_NE(dup, nullptr);
  EXPECT_NE(dns_dnequal(dup, Bytes(host)), 0u);
  dns_free(dup);
  EXPECT_EQ(dns_dndup(nullptr), nullptr);
}

TEST(DnsNames, ReverseNamesAgreeWithDnspython) {
  // A fixed seed gives the same addresses on every run, so a failure can be repeated.
  std::mt19937 rng(99);
  std::string input;
  std::vector<std::string> ours;
  for (int i = 0; i < 200; ++i) {
    const bool v6 = i % 2 == 1;
    unsigned char addr[16];
    // For every fifth address the high half of each byte is cleared, which gives short decimal
    // labels in IPv4 and many zero digits in IPv6. IPv4 uses just the first 4 of the 16 bytes.
    for (auto& b : addr) b = static_cast<unsigned char>(rng() & (i % 5 == 0 ? 0x0f : 0xff));
    char text[64];
    ASSERT_NE(dns_ntop(v6 ? AF_INET6 : AF_INET, addr, text, sizeof text), nullptr);
    input += std::string(text) + "\n";
    dnsc_t dn[DNS_MAXDN];
    const int n = v6 ? dns_a6todn(addr, nullptr, dn, sizeof dn) : dns_a4todn(addr, nullptr, dn, sizeof dn);
    ASSERT_GT(n, 0);
    ASSERT_EQ(static_cast<unsigned>(n), dns_dnlen(dn));
    ours.push_back(orlinde_test::Hex(dn, static_cast<size_t>(n)));
  }
  const auto r = orlinde_test::RunPython(
      "import sys\n"
      "try:\n"
      "    import dns.reversename\n"
      "except ImportError:\n"
      "    sys.exit(77)\n"
      "for line in sys.stdin:\n"
      "    print(dns.reversename.from_address(line.strip()).to_wire().hex())\n",
      {}, input);
  // The script exits with 77 when the import fails. The skip comes after the loop, so the length
  // checks on our own names have run even without dnspython.
  if (r.status == 77) GTEST_SKIP() << "dnspython is not available";
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(orlinde_test::SplitLines(r.out), ours);
}

TEST(DnsNames, ReverseNameSizes) {
  const unsigned char a[4] = {1, 2, 3, 4};
  dnsc_t dn[300];
  EXPECT_EQ(dns_a4todn(a, nullptr, dn, 16), 0);  // labels fit, zone does not
  const unsigned char wide[4] = {255, 255, 255, 255};
  EXPECT_EQ(dns_a4todn(wide, nullptr, dn, 30), 30);
  EXPECT_EQ(dns_a4todn(a, nullptr, dn, 255), 22);
  // The variants with an underscore write the address labels alone and return the position after
  // them, or null when they do not fit.
  EXPECT_EQ(dns_a4todn_(a, dn, dn + 7), nullptr);
  EXPECT_EQ(dns_a4todn_(a, dn, dn + 8), dn + 8);
  const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_EQ(dns_a6todn_(v6, dn, dn + 64), nullptr);
  // 32 hex digits as labels of 2 bytes make 64, but the end must lie at least 65 bytes away. With
  // the 10 bytes of ip6.arpa the whole name has 74.
  EXPECT_EQ(dns_a6todn_(v6, dn, dn + 65), dn + 64);
  EXPECT_EQ(dns_a6todn(v6, nullptr, dn, 255), 74);
  // Zone as text, relative or absolute.
  EXPECT_EQ(dns_a4ptodn(a, "bl.example", dn, 255), 8 + 12);
  EXPECT_STREQ(dns_dntosp(dn), "4.3.2.1.bl.example");
  EXPECT_EQ(dns_a4ptodn(a, "bl.example.", dn, 255), 20);
  EXPECT_EQ(dns_a4ptodn(a, "bad..zone", dn, 255), -1);
  EXPECT_EQ(dns_a4ptodn(a, "bl.example", dn, 15), 0);
  // The total stays within 255 bytes even with a larger buffer.
  const std::string long_zone = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(60, 'd');
  // The zone is legal by itself, but 8 + 254 = 262 bytes are too many for a name. That gives -1
  // and not 0, since a larger buffer would not help.
  EXPECT_EQ(dns_a4ptodn(a, long_zone.c_str(), dn, 300), -1);  // 8 + 254 bytes
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  // dns_satodn picks the address form by the family, so this must be set along with the address
  // bytes.
  sa.sin.sin_family = AF_INET;
  std::memcpy(&sa.sin.sin_addr, a, 4);
  EXPECT_EQ(dns_satodn(&sa, nullptr, dn, 255), 22);
  EXPECT_STREQ(dns_dntosp(dn), "4.3.2.1.in-addr.arpa");
}

}  // namespace
