#include "dns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace {

// A dotted part written with a leading zero ("010"): the resolver reads it
// as decimal, glibc's inet_pton refuses it. Only the text after the last ":"
// can be dotted.
bool has_leading_zero_dotted_part(const std::string& text) {
  const size_t colon = text.rfind(':');
  const std::string tail =
      colon == std::string::npos ? text : text.substr(colon + 1);
  if (tail.find('.') == std::string::npos) return false;
  size_t start = 0;
  while (start <= tail.size()) {
    size_t dot = tail.find('.', start);
    if (dot == std::string::npos) dot = tail.size();
    if (dot - start > 1 && tail[start] == '0') return true;
    start = dot + 1;
  }
  return false;
}

// A hex group of five or more digits (value at most ffff through leading
// zeros): the resolver reads it, glibc refuses more than four digits.
bool has_long_hex_group(const std::string& text) {
  int run = 0;
  for (char c : text) {
    run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run > 4) return true;
  }
  return false;
}

struct Result {
  int rc;
  unsigned char bytes[16];
};

Result ours(int af, const std::string& text) {
  Result r;
  std::memset(r.bytes, 0xAB, sizeof r.bytes);
  r.rc = dns_pton(af, text.c_str(), r.bytes);
  return r;
}

Result glibc(int af, const std::string& text) {
  Result r;
  std::memset(r.bytes, 0xAB, sizeof r.bytes);
  r.rc = inet_pton(af, text.c_str(), r.bytes);
  return r;
}

void expect_same(int af, const std::string& text) {
  const Result a = ours(af, text);
  const Result b = glibc(af, text);
  EXPECT_EQ(a.rc, b.rc) << "family " << af << " \"" << text << "\": got "
                        << a.rc << ", want " << b.rc << " (inet_pton)";
  if (a.rc == 1 && b.rc == 1) {
    EXPECT_EQ(std::memcmp(a.bytes, b.bytes, af == AF_INET ? 4 : 16), 0)
        << "bytes differ for \"" << text << "\"";
  }
}

TEST(DnsPton, FamilyNumbersAreLinux) {
  EXPECT_EQ(AF_INET, 2);
  EXPECT_EQ(AF_INET6, 10);
}

TEST(DnsPton, TableAgainstInetPton) {
  const char* texts[] = {
      // IPv4
      "0.0.0.0", "1.2.3.4", "255.255.255.255", "192.168.1.1", "256.1.1.1",
      "1.2.3.256", "1.2.3", "1.2.3.4.5", "1.2.3.4.", ".1.2.3.4", "1..2.3",
      "1.2.3.-4", "+1.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4x", "a.b.c.d",
      "", ".", "1.2.3.99999999999999999999", "0x1.2.3.4", "1,2,3,4",
      // IPv6
      "::", "::1", "1::", "1::2", "2001:db8::8a2e:370:7334",
      "2001:0db8:0000:0000:0000:ff00:0042:8329", "FFFF:ffff:FFFF:ffff::",
      "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
      "1::3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7::8",
      ":::", "1:::2", "1::2::3", ":1::2", "1::2:", "1:", ":", "12345::",
      "g::", "::ffff:1.2.3.4", "::1.2.3.4", "1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "::1.2.3.4.5", "::1.2.3.4:1",
      "1.2.3.4::", "::ffff:256.1.1.1", "fe80::1%eth0", "[::1]", "::1 ",
      "0:0:0:0:0:0:0:0", "::0:0", "1:2:3:4:5::1.2.3.4",
      "1:2:3:4:5:6::1.2.3.4",
  };
  for (const char* t : texts) {
    expect_same(AF_INET, t);
    expect_same(AF_INET6, t);
  }
}

// IPv4 parts may carry leading zeros; glibc refuses these, the resolver reads
// them as decimal.
TEST(DnsPton, LeadingZerosAreDecimal) {
  struct Case {
    const char* text;
    int af;
    int want;
    unsigned char bytes[4];  // the last 4 bytes written on success
  };
  const Case cases[] = {
      {"01.02.03.004", AF_INET, 1, {1, 2, 3, 4}},
      {"010.0.0.1", AF_INET, 1, {10, 0, 0, 1}},
      {"0000000255.0.0.0", AF_INET, 1, {255, 0, 0, 0}},
      {"0256.0.0.0", AF_INET, 0, {}},
      {"::ffff:010.1.1.1", AF_INET6, 1, {10, 1, 1, 1}},
      // Hex groups likewise: 00001 is 1, 0000ffff is ffff, 10000 too big.
      {"::00001", AF_INET6, 1, {0, 0, 0, 1}},
      {"::0000ffff", AF_INET6, 1, {0, 0, 0xff, 0xff}},
      {"::10000", AF_INET6, 0, {}},
      {"::000000000000000000000000000001", AF_INET6, 1, {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    const Result r = ours(c.af, c.text);
    EXPECT_EQ(r.rc, c.want) << c.text << ": got " << r.rc << ", want "
                            << c.want;
    if (r.rc == 1) {
      const int off = c.af == AF_INET ? 0 : 12;
      EXPECT_EQ(std::memcmp(r.bytes + off, c.bytes, 4), 0) << c.text;
    }
  }
}

TEST(DnsPton, FailureLeavesOutputUntouched) {
  const Result r4 = ours(AF_INET, "1.2.3.999");
  EXPECT_EQ(r4.rc, 0);
  EXPECT_EQ(r4.bytes[0], 0xAB);
  const Result r6 = ours(AF_INET6, "1:2:3:4:5:6:7:8:9");
  EXPECT_EQ(r6.rc, 0);
  EXPECT_EQ(r6.bytes[0], 0xAB);
  EXPECT_EQ(r6.bytes[15], 0xAB);
}

TEST(DnsPton, OtherFamiliesAndNulls) {
  unsigned char out[16];
  for (int af : {0, 1, 3, 11, -1}) {
    errno = 0;
    EXPECT_EQ(dns_pton(af, "1.2.3.4", out), -1) << "family " << af;
    EXPECT_EQ(errno, EAFNOSUPPORT);
  }
  EXPECT_EQ(dns_pton(AF_INET, nullptr, out), 0);
  EXPECT_EQ(dns_pton(AF_INET6, "::1", nullptr), 0);
}

// Seeded random texts over each family's alphabet: wherever no dotted part
// has a leading zero, the answer and bytes agree with glibc.
TEST(DnsPton, RandomTextsAgreeWithInetPton) {
  std::mt19937 rng(1984);
  const std::string v4_chars = "0123456789.";
  const std::string v6_chars = "0123456789abcdefABCDEF:.";
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    const bool v6 = i % 2 == 1;
    const std::string& alphabet = v6 ? v6_chars : v4_chars;
    std::string text(rng() % (v6 ? 42 : 18), ' ');
    for (auto& c : text) c = alphabet[rng() % alphabet.size()];
    if (has_leading_zero_dotted_part(text) || (v6 && has_long_hex_group(text))) continue;
    expect_same(v6 ? AF_INET6 : AF_INET, text);
    ++compared;
  }
  EXPECT_GT(compared, 10000);
}

// inet_ntop output of random addresses parses back to the same bytes.
TEST(DnsPton, ParsesInetNtopOutput) {
  std::mt19937 rng(42);
  for (int i = 0; i < 2000; ++i) {
    unsigned char addr[16];
    for (auto& b : addr) b = static_cast<unsigned char>(rng() & 0xff);
    // Zero some groups so "::" forms appear.
    for (int g = 0; g < 8; ++g) {
      if (rng() % 3 == 0) addr[2 * g] = addr[2 * g + 1] = 0;
    }
    if (i % 4 == 0) {  // IPv4-mapped form
      std::memset(addr, 0, 10);
      addr[10] = addr[11] = 0xff;
    }
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, addr, text, sizeof text), nullptr);
    const Result r6 = ours(AF_INET6, text);
    ASSERT_EQ(r6.rc, 1) << text;
    EXPECT_EQ(std::memcmp(r6.bytes, addr, 16), 0) << text;

    ASSERT_NE(inet_ntop(AF_INET, addr + 12, text, sizeof text), nullptr);
    const Result r4 = ours(AF_INET, text);
    ASSERT_EQ(r4.rc, 1) << text;
    EXPECT_EQ(std::memcmp(r4.bytes, addr + 12, 4), 0) << text;
  }
}

struct NtopCase {
  const char* text;  // parsed with inet_pton to get the bytes
  const char* want;
};

TEST(DnsNtop, IPv6Forms) {
  const NtopCase cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},  // first of two equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // one zero group stays
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::1.2.3.4"},
      {"::1:0:0:1", "::1:0:0:1"},
      {"2001:DB8::A", "2001:db8::a"},
      {"0:0:0:0:0:1:0:0", "::1:0:0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    unsigned char addr[16];
    ASSERT_EQ(inet_pton(AF_INET6, c.text, addr), 1) << c.text;
    char buf[40];
    ASSERT_EQ(dns_ntop(AF_INET6, addr, buf, sizeof buf), buf) << c.text;
    EXPECT_STREQ(buf, c.want) << c.text;
  }
}

TEST(DnsNtop, SizesAndFamilies) {
  unsigned char zero[16] = {};
  char buf[64];
  errno = 0;
  EXPECT_EQ(dns_ntop(AF_INET6, zero, buf, 39), nullptr);  // even for "::"
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(dns_ntop(AF_INET, zero, buf, 15), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_STREQ(dns_ntop(AF_INET, zero, buf, 16), "0.0.0.0");
  const unsigned char v4[4] = {255, 10, 0, 99};
  EXPECT_STREQ(dns_ntop(AF_INET, v4, buf, 16), "255.10.0.99");
  errno = 0;
  EXPECT_EQ(dns_ntop(3, zero, buf, sizeof buf), nullptr);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  // The exact room: a 15-character IPv4 text in 16 bytes and a 39-character
  // IPv6 text in 40, nothing written past them.
  char exact[41];
  std::memset(exact, 'Z', sizeof exact);
  const unsigned char full[4] = {255, 255, 255, 255};
  ASSERT_NE(dns_ntop(AF_INET, full, exact, 16), nullptr);
  EXPECT_EQ(exact[16], 'Z');
  unsigned char longest[16];
  std::memset(longest, 0xfe, sizeof longest);
  std::memset(exact, 'Z', sizeof exact);
  ASSERT_NE(dns_ntop(AF_INET6, longest, exact, 40), nullptr);
  EXPECT_EQ(std::strlen(exact), 39u);
  EXPECT_EQ(exact[40], 'Z');
}

// Random addresses, rich in zero groups and dotted forms: the text equals
// inet_ntop's and parses back to the same bytes.
TEST(DnsNtop, RandomAddressesAgreeWithInetNtop) {
  std::mt19937 rng(7);
  int same_text = 0;
  for (int i = 0; i < 20000; ++i) {
    unsigned char addr[16];
    for (auto& b : addr) b = static_cast<unsigned char>(rng() & 0xff);
    for (int g = 0; g < 8; ++g)
      if (rng() % 2 == 0) addr[2 * g] = addr[2 * g + 1] = 0;
    if (i % 5 == 0) {
      std::memset(addr, 0, 10);
      if (i % 10 == 0) addr[10] = addr[11] = 0xff;
    }
    char ours_text[40], glibc_text[INET6_ADDRSTRLEN];
    ASSERT_NE(dns_ntop(AF_INET6, addr, ours_text, sizeof ours_text), nullptr);
    ASSERT_NE(inet_ntop(AF_INET6, addr, glibc_text, sizeof glibc_text), nullptr);
    unsigned char back[16];
    ASSERT_EQ(dns_pton(AF_INET6, ours_text, back), 1) << ours_text;
    ASSERT_EQ(std::memcmp(back, addr, 16), 0) << ours_text;
    if (std::strcmp(ours_text, glibc_text) == 0) {
      ++same_text;
    } else {
      ADD_FAILURE() << "got " << ours_text << ", inet_ntop " << glibc_text;
    }
    char v4[16], v4_glibc[16];
    ASSERT_NE(dns_ntop(AF_INET, addr + 12, v4, sizeof v4), nullptr);
    ASSERT_NE(inet_ntop(AF_INET, addr + 12, v4_glibc, sizeof v4_glibc), nullptr);
    EXPECT_STREQ(v4, v4_glibc);
  }
  EXPECT_EQ(same_text, 20000);
}

}  // namespace
