// OLUtils address and URL helpers, checked against Python's ipaddress.
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "foundation/olutils.h"

namespace {

using Orlinde::OLUtils;
using UrlParts = std::map<std::string, std::string>;

// Runs a Python program and returns its standard output lines.
std::vector<std::string> PythonLines(const std::string& program) {
  // EXPECT only records the failure and the lines are still returned, so callers check the line
  // count before they index into the result.
  const auto peer = orlinde_test::RunPython(program);
  EXPECT_EQ(peer.status, 0) << "python failed";
  return orlinde_test::SplitLines(peer.out);
}

// Builds a Python list literal. Only backslash and single quote are escaped, so a text holding a
// line break would not form a valid literal. The comma after the last item is legal in Python, and
// no items give "[]".
std::string PyList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (const std::string& i : items) {
    s += "'";
    for (char c : i) {
      if (c == '\\' || c == '\'') s += '\\';
      s += c;
    }
    s += "',";
  }
  return s + "]";
}

TEST(OLUtilsAddr, Ip2intAndInt2ipMatchPython) {
  std::vector<std::string> texts = {"10.0.0.1", "0.0.0.0", "255.255.255.255",
                                    "192.168.1.1", "1.2.3.4"};
  // The fixed seed makes each run test the same 200 addresses.
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    const uint32_t v = rng();
    std::string s;
    OLUtils::int2ip(v, s);
    texts.push_back(s);
  }
  const auto want = PythonLines(
      "import ipaddress\n"
      "for t in " + PyList(texts) + ":\n"
      "    a = ipaddress.IPv4Address(t)\n"
      "    print(int(a), a.reverse_pointer)\n");
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const uint32_t v = OLUtils::ip2int(texts[i]);
    // A line looks like "167772161 1.0.0.10.in-addr.arpa". The space is compared too, so the whole
    // number must match. With no space in the line, find gives npos, npos + 1 wraps to 0 and the
    // empty prefix fails the comparison.
    EXPECT_EQ(std::to_string(v) + " ", want[i].substr(0, want[i].find(' ') + 1))
        << "ip2int('" << texts[i] << "')";
    // The old content must be gone afterwards: int2ip replaces its output, while reverseIp below
    // appends and so starts from an empty string.
    std::string back = "stale";
    OLUtils::int2ip(v, back);
    EXPECT_EQ(back, texts[i]);
    std::string reversed;
    OLUtils::reverseIp(reversed, texts[i]);
    EXPECT_EQ(reversed + ".in-addr.arpa", want[i].substr(want[i].find(' ') + 1))
        << "reverseIp('" << texts[i] << "')";
  }
  // 10 * 2^24 + 1 = 167772161: the first part of the text is the highest byte.
  EXPECT_EQ(OLUtils::ip2int("10.0.0.1"), 167772161u);
  std::string s;
  OLUtils::int2ip(3232235777u, s);
  EXPECT_EQ(s, "192.168.1.1");
}

// Texts Python rejects: most give 0, but a part is any whole 32-bit decimal
// number contributing its low 8 bits (the engine's lenient reading).
TEST(OLUtilsAddr, Ip2intLenientForms) {
  // 257 is 0x101 and keeps 01, while -1 and 2147483647 both end in FF. One step outside the signed
  // 32-bit range makes the whole address 0, as does a missing, empty or non-numeric part. White
  // space and a plus sign may precede a number, but nothing may follow it. The explicit length 8
  // keeps the NUL inside the last text.
  const struct {
    std::string text;
    uint32_t want;
  } kCases[] = {
      {"10.0.0", 0},         {"1.2.3.x", 0},         {"", 0},
      {"1.2.3.4.5", 0},      {"1..3.4", 0},          {"1.2.3.4 ", 0},
      {"1.2.3.257", 0x01020301u}, {"1.2.3.-1", 0x010203FFu}, {"010.0.0.1", 0x0A000001u},
      {" 1.2.3.4", 0x01020304u},
      {"1.\t+2.3.4", 0x01020304u}, {"1.2.3.", 0},          {".1.2.3", 0},
      {"1.2.3.-", 0},        {"1.2.3.2147483647", 0x010203FFu},
      {"1.2.3.2147483648", 0}, {"1.2.3.-2147483648", 0x01020300u},
      {"1.2.3.-2147483649", 0}, {"1.2.3.99999999999999999999", 0},
      {std::string("1.2.3.4\0", 8), 0},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(OLUtils::ip2int(c.text), c.want) << "ip2int('" << c.text << "')";
}

TEST(OLUtilsAddr, ReverseAndStrip) {
  const struct {
    std::string in, want;
  } kReverse[] = {{"1.2.3.4", "4.3.2.1"}, {"a.b", "b.a"}, {"x", "x"}, {"1..2", "2..1"}};
  for (const auto& c : kReverse) {
    // The prefix must survive, which shows that reverseIp appends to its output. Parts are split
    // at dots without being checked as numbers, and an empty part keeps its place.
    std::string out = "pre:";
    OLUtils::reverseIp(out, c.in);
    EXPECT_EQ(out, "pre:" + c.want) << "reverseIp('" << c.in << "')";
  }
  const struct {
    // A closing bracket is dropped only when an opening one was there, so "::1]" stays whole while
    // "[::1" still loses its bracket. A lone "[" is returned unchanged.
    std::string in, want;
  } kStrip[] = {{"[::1]", "::1"}, {"[", "["}, {"[::1", "::1"}, {"::1]", "::1]"},
                {"[]", ""}, {"", ""}};
  for (const auto& c : kStrip)
    EXPECT_EQ(OLUtils::stripIPv6(c.in), c.want) << "stripIPv6('" << c.in << "')";
}

TEST(OLUtilsAddr, ValidateIPAddressMatchesPython) {
  // Leading zeros ("010.1.1.1") are left out: the resolver reads them as
  // decimal while Python refuses them.
  const std::vector<std::string> texts = {
      "1.2.3.4", "255.255.255.255", "256.1.1.1", "1.2.3", "1.2.3.4.5", "::1",
      "2001:db8::1", "::ffff:1.2.3.4", "1::2::3", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9",
      "::", "gggg::1", " 1.2.3.4", "1.2.3.4 ", "", "example.com", "12345::1", "-1.2.3.4"};
  const auto want = PythonLines(
      "import ipaddress\n"
      "for t in " + PyList(texts) + ":\n"
      "    try:\n"
      "        ipaddress.ip_address(t); print(1)\n"
      "    except ValueError:\n"
      "        print(0)\n");
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(OLUtils::validateIPAddress(texts[i]) ? "1" : "0", want[i])
        << "validateIPAddress('" << texts[i] << "')";
    // Brackets must not change the verdict, for IPv4 texts as well as IPv6. The empty text becomes
    // "[]" here and must still be refused.
    EXPECT_EQ(OLUtils::validateIPAddress("[" + texts[i] + "]"), want[i] == "1")
        << "bracketed '" << texts[i] << "'";
  }
  EXPECT_TRUE(OLUtils::validateIPAddress("[2001:db8::1]"));
  // Length 12 covers the address, the NUL and "junk", so a check that stopped at the NUL would
  // wrongly accept the text.
  EXPECT_FALSE(OLUtils::validateIPAddress(std::string("1.2.3.4\0junk", 12)));
}

TEST(OLUtilsAddr, ParseUrl) {
  // The host part runs to the first slash after "://"; without a slash, '?' and '#' stay in the
  // host. The first '@' ends the credentials and the first ':' after it starts the port, so
  // "a:b@c@d:1:2" gives host "c@d" and port "1:2". A '#' ahead of '?' takes the rest as fragment.
  // Parts that do not occur get no key, but "://" yields an empty scheme and host.
  const struct {
    std::string url;
    UrlParts want;
  } kCases[] = {
      {"http://us:pw@host.example:8080/a/b?x=1&y=2#frag",
       {{"scheme", "http"}, {"user", "us"}, {"pass", "pw"}, {"host", "host.example"},
        {"port", "8080"}, {"path", "/a/b"}, {"query", "x=1&y=2"}, {"fragment", "frag"}}},
      {"no scheme here", {}},
      {"https://example.com", {{"scheme", "https"}, {"host", "example.com"}}},
      {"ftp://anon@h/", {{"scheme", "ftp"}, {"user", "anon"}, {"host", "h"}, {"path", "/"}}},
      {"http://h/p#f?q", {{"scheme", "http"}, {"host", "h"}, {"path", "/p"}, {"fragment", "f?q"}}},
      {"http://h/p?q", {{"scheme", "http"}, {"host", "h"}, {"path", "/p"}, {"query", "q"}}},
      {"http://h?q#f", {{"scheme", "http"}, {"host", "h?q#f"}}},
      {"http://a:b@c@d:1:2/", {{"scheme", "http"}, {"user", "a"}, {"pass", "b"},
                               {"host", "c@d"}, {"port", "1:2"}, {"path", "/"}}},
      {"://", {{"scheme", ""}, {"host", ""}}},
  };
  for (const auto& c : kCases) {
    // The stale entry must vanish even when the text has no scheme and nothing is parsed.
    UrlParts got = {{"stale", "x"}};
    OLUtils::parseUrl(got, c.url);
    EXPECT_EQ(got, c.want) << "parseUrl('" << c.url << "')";
  }
}

}  // namespace
