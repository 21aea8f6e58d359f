// parse_url and url_to_domain: a table of URLs with every part they give,
// Python's urllib.parse.urlsplit as the peer on generated URLs, and the
// encrypted form of url_to_domain.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "urlencode.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::RunPython;
using orlinde_test::SplitLines;
using orlinde_test::Unhex;

// URLs are split into parts by parse_url, or turned into domains, and the results are checked
// against tables, Python and the decoder. Parse runs the parser on a guarded buffer and copies the
// parts into a Parsed, where a null part reads "-" so that it differs from an empty one. The
// Python script prints its parts in the same order with the same mark, so both sides compare as
// one tab-separated line. The UrlToDomainTest fixture holds one key for encoding and decoding,
// which lets its tests check a domain by turning it back into text.
std::string Part(const char *p, int len) { return p == nullptr ? "-" : std::string(p, static_cast<size_t>(len)); }

// Holds copies, because the output buffer belongs to Parse and is gone when it returns.
struct Parsed {
  std::string proto, login, www, site, port, path, full;
  int error = 0;
  int full_len = 0;
};

Parsed Parse(const std::string &url, unsigned flags = URL_PART_ALL, int size = 512) {
  // One byte beyond the size given to the parser serves as a guard and must keep its fill value.
  std::vector<char> buf(static_cast<size_t>(size) + 1, '\x7e');
  url_data d;
  // Zeroing leaves null pointers in the parts that the parser does not set, and Part turns those
  // into "-".
  std::memset(&d, 0, sizeof d);
  d.url_full = buf.data();
  d.url_full_size = size;
  parse_url(&d, url.data(), static_cast<int>(url.size()), flags);
  EXPECT_EQ(buf[static_cast<size_t>(size)], '\x7e') << "wrote past url_full_size";
  Parsed p;
  p.proto = Part(d.proto, d.proto_len);
  p.login = Part(d.login, d.login_len);
  p.www = Part(d.www, d.www_len);
  p.site = Part(d.site, d.site_len);
  p.port = Part(d.port, d.port_len);
  p.path = Part(d.path, d.path_len);
  p.error = d.error;
  p.full_len = d.url_full_len;
  p.full = std::string(d.url_full, static_cast<size_t>(d.url_full_len));
  // A NUL is looked for only when the text ends inside the buffer; at full_len == size that index
  // would be the guard byte.
  if (d.url_full_len < size) {
    EXPECT_EQ(buf[static_cast<size_t>(d.url_full_len)], '\0');
  }
  return p;
}

TEST(ParseUrl, PartsOfUrls) {
  struct Case {
    // A std::string rather than a char pointer, since one case holds a NUL inside the URL that a C
    // string would cut off.
    std::string url;
    const char *proto, *login, *www, *site, *port, *path;
  } cases[] = {
      {"http://user:pw@www.A.b:8080/x/y?q=1#f", "http://", "user:pw@", "www.", "a.b", "8080", "/x/y?q=1#f"},
      {"a.b#f", "-", "-", "-", "a.b", "-", "-"},
      {"http://a.b:80/x", "http://", "-", "-", "a.b", "-", "/x"},
      {"a.b:80/x", "-", "-", "-", "a.b", "-", "/x"},
      {"HTTPS://a.b:443/x", "HTTPS://", "-", "-", "a.b", "-", "/x"},
      {"https://a.b:80/x", "https://", "-", "-", "a.b", "80", "/x"},
      {"ftp://a.b:21/x", "ftp://", "-", "-", "a.b", "-", "/x"},
      {"a.b:0/x", "-", "-", "-", "a.b", "-", "/x"},
      {"a.b:65536/x", "-", "-", "-", "a.b", "-", "/x"},
      {"a.b:00081/x", "-", "-", "-", "a.b", "81", "/x"},
      {"a.b:/x", "-", "-", "-", "a.b", "-", "/x"},
      {"a.b/dir/", "-", "-", "-", "a.b", "-", "/dir/"},
      {"a.b?", "-", "-", "-", "a.b", "-", "-"},
      {"a.b?q=1", "-", "-", "-", "a.b", "-", "?q=1"},
      {"WWW.A.b/", "-", "-", "-", "www.a.b", "-", "/"},
      {"w%77w.a.b", "-", "-", "www.", "a.b", "-", "-"},
      {"&#119ww%2Eexample.com", "-", "-", "www.", "example.com", "-", "-"},
      {"/x", "-", "-", "-", "-", "-", "-"},
      {"a.b,c/d", "-", "-", "-", "a.b", "-", "/d"},
      {"a.b/x y/z", "-", "-", "-", "a.b", "-", "/x"},
      {std::string("a.b\0/x", 6), "-", "-", "-", "a.b", "-", "-"},
      {"http://%41%42.COM/%7euser", "http://", "-", "-", "ab.com", "-", "/~user"},
      {"http://0x7f.1/", "http://", "-", "-", "127.0.0.1", "-", "/"},
      {"http://2130706433/", "http://", "-", "-", "127.0.0.1", "-", "/"},
      {"@a.b/x", "-", "@", "-", "a.b", "-", "/x"},
      {"a.b/x?q#frag", "-", "-", "-", "a.b", "-", "/x?q#frag"},
      {"a.b/a%20b", "-", "-", "-", "a.b", "-", "/a%20b"},
      {"a.b/a^b", "-", "-", "-", "a.b", "-", "/a"},
      {"a.b/x?a^b?c", "-", "-", "-", "a.b", "-", "/x?a^b?c"},
      {"a.b\\x\\y", "-", "-", "-", "a.b", "-", "\\x\\y"},
      {"a.b/\xe9t\xe9", "-", "-", "-", "a.b", "-", "/\xe9t\xe9"},
      {"a.b\xe9/x", "-", "-", "-", "a.b", "-", "-"},
      {"", "-", "-", "-", "-", "-", "-"},
  };
  for (const Case &c : cases) {
    Parsed p = Parse(c.url);
    // No row is an error for the parser, not even the empty URL or one without a site; such input
    // shows only in the missing parts.
    EXPECT_EQ(p.error, 0) << c.url;
    EXPECT_EQ(p.proto, c.proto) << c.url;
    EXPECT_EQ(p.login, c.login) << c.url;
    EXPECT_EQ(p.www, c.www) << c.url;
    EXPECT_EQ(p.site, c.site) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
  }
}

TEST(ParseUrl, OutputIsContiguousAndOnlyTheAskedParts) {
  Parsed all = Parse("http://user:pw@www.A.b:8080/x/y?q=1#f");
  EXPECT_EQ(all.full, "http://user:pw@www.a.b:8080/x/y?q=1#f");
  EXPECT_EQ(all.full_len, 37);
  // Parts not asked for are left out of the text and their pointers stay null, so the site is
  // followed directly by the path, with no port between them.
  Parsed some = Parse("http://user:pw@www.A.b:8080/x/y?q=1#f", URL_PART_SITE | URL_PART_PATH);
  EXPECT_EQ(some.full, "a.b/x/y?q=1#f");
  EXPECT_EQ(some.proto, "-");
  EXPECT_EQ(some.port, "-");
  // "a.b?" ends the parse after the site, which still counts.
  EXPECT_EQ(Parse("a.b?").full_len, 3);
}

TEST(ParseUrl, FullBufferCutsAndTerminates) {
  struct Case {
    int size;
    const char *full;
  } cases[] = {{1, ""}, {2, "h"}, {8, "http://"}, {12, "http://exam"}, {23, "http://example.com/abc"}};
  for (const Case &c : cases) {
    Parsed p = Parse("http://example.com/abcdef", URL_PART_ALL, c.size);
    EXPECT_EQ(p.full, c.full) << "size " << c.size;
  }
}

TEST(ParseUrl, ErrorsAndCallerMistakes) {
  url_data d;
  std::memset(&d, 0, sizeof d);
  char buf[16];
  d.url_full = buf;
  d.url_full_size = sizeof buf;
  parse_url(&d, "a.b", -1, URL_PART_ALL);
  EXPECT_EQ(d.error, URLENC_ERR_SCAN);
  // Clears the error of the call before, so the 0 expected next comes from the second call, and
  // takes the buffer away.
  std::memset(&d, 0, sizeof d);
  parse_url(&d, "a.b", 3, URL_PART_ALL);  // no buffer: nothing written
  EXPECT_EQ(d.error, 0);
  EXPECT_EQ(d.site, nullptr);
  // There is nothing to inspect after a null url_data; the call just has to return.
  parse_url(nullptr, "a.b", 3, URL_PART_ALL);
  // A URL longer than the stack copy goes through the heap.
  const std::string long_path(5000, 'p');
  Parsed p = Parse("http://a.b/" + long_path, URL_PART_ALL, 6000);
  EXPECT_EQ(p.path, "/" + long_path);
}

// Generated URLs against urllib.parse.urlsplit.
TEST(ParseUrl, MatchesPythonUrlsplitOnGeneratedUrls) {
  std::mt19937 rng(2026);
  // The string must not be empty, as its size is the divisor.
  auto pick = [&](const std::string &s) { return s[rng() % s.size()]; };
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Path characters without '%', '?' or '#', so escapes and queries appear just where the code
  // below adds them on purpose.
  const std::string keep = letters + "0123456789-._~!$&'()*+,;=:@";
  std::vector<std::string> urls;
  for (int i = 0; i < 400; ++i) {
    std::string u;
    static const char *const schemes[] = {"http", "https", "ftp", "HTTP", "Https"};
    u += std::string(schemes[rng() % 5]) + "://";
    if (rng() % 4 == 0) {
      for (size_t n = 1 + rng() % 6; n > 0; --n) u += pick(letters);
      u += ":";
      for (size_t n = 1 + rng() % 6; n > 0; --n) u += pick(letters + "0123456789");
      u += "@";
    }
    if (rng() % 3 == 0) u += "www.";
    for (int l = 0, labels = 1 + static_cast<int>(rng() % 3); l < labels; ++l) {
      if (l) u += '.';
      // Each label starts with a letter, so no host can be read as a number and rewritten as an
      // address, which urlsplit would not do.
      u += pick(letters);
      for (size_t n = rng() % 10; n > 0; --n) u += pick(letters + "0123456789-");
    }
    if (rng() % 3 == 0) {
      // Default ports, ordinary ones, both ends of the valid range, and 0, 65536 and 99999, which
      // both sides must drop.
      static const unsigned ports[] = {21, 80, 443, 8080, 0, 65535, 65536, 99999, 1};
      u += ":" + std::to_string(ports[rng() % 9]);
    }
    for (size_t seg = rng() % 4; seg > 0; --seg) {
      u += '/';
      for (size_t n = rng() % 8; n > 0; --n) {
        if (rng() % 6 == 0) {
          // An escape of any byte, followed by a plain character.
          char esc[8];
          std::snprintf(esc, sizeof esc, rng() % 2 ? "%%%02X" : "%%%02x", static_cast<unsigned>(rng() % 256));
          u += esc;
          // The letter leaves enough room for the escape before it: a path's room is its own
          // length, and an escape that has to be written back needs more than its own three bytes.
          u += pick(letters);
        } else {
          u += pick(keep);
        }
      }
    }
    if (rng() % 3 == 0) {
      u += u.find('/', 8) == std::string::npos ? "/?" : "?";
      for (size_t n = 1 + rng() % 10; n > 0; --n) u += pick(letters + "0123456789=&");
    }
    urls.push_back(u);
  }
  std::string input;
  // One URL per line works because no raw control byte is generated; a newline occurs only as the
  // escape text %0A.
  for (const std::string &u : urls) input += u + "\n";
  // Expected parts, from urlsplit, joined as our parser writes them: the
  // host lower-case, "www." apart, the default port dropped, the path with
  // its escapes decoded and unsafe bytes escaped again in lower case.
  auto peer = RunPython(R"PY(
import sys, urllib.parse
keep = set(b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ/?;:@&=$-_.+!*'(),~")
for line in sys.stdin.read().split("\n")[:-1]:
    s = urllib.parse.urlsplit(line)
    proto = line[:len(s.scheme) + 3]
    login = s.netloc.rsplit("@", 1)[0] + "@" if "@" in s.netloc else "-"
    host = s.hostname
    www = "-"
    if host.startswith("www."):
        www, host = "www.", host[4:]
    try:
        port = s.port
    except ValueError:
        port = None
    default = {"http": 80, "https": 443, "ftp": 21}[s.scheme.lower()]
    port = str(port) if port and port <= 65535 and port != default else "-"
    # Raw path characters are all safe, so every unsafe byte of the
    # unquoted text came from an escape and is escaped again.
    raw = urllib.parse.unquote_to_bytes(s.path + ("?" + s.query if s.query else ""))
    out = b"".join(bytes([b]) if b in keep else b"%%%02x" % b for b in raw)
    path = out.decode("latin-1") if out else "-"
    print("\t".join([proto, login, www, host, port, path]))
)PY",
                        {}, input);
  if (peer.status != 0) GTEST_SKIP() << "python3 urllib.parse peer not available";
  const auto lines = SplitLines(peer.out);
  ASSERT_EQ(lines.size(), urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    Parsed p = Parse(urls[i]);
    std::string path;
    for (char c : p.path) path += c;
    // The field order must match the print at the end of the Python script, since whole lines are
    // compared.
    const std::string got = p.proto + "\t" + p.login + "\t" + p.www + "\t" + p.site + "\t" + p.port + "\t" + path;
    EXPECT_EQ(got, lines[i]) << urls[i];
  }
}

class UrlToDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string k = "domain key";
    blowfish_set_key(&key_, static_cast<int>(k.size()), reinterpret_cast<const unsigned char *>(k.data()));
  }
  // Returns the result of url_to_domain. On success the text is read up to its NUL, so a missing
  // terminator would let fill bytes into it; on a negative result the text is empty.
  int ToDomain(const std::string &url, std::string *out, int size = 256) {
    std::vector<char> buf(static_cast<size_t>(size) + 1, '\x7e');
    const int r = url_to_domain(&key_, url.data(), static_cast<int>(url.size()), buf.data(), size, 0);
    EXPECT_EQ(buf[static_cast<size_t>(size)], '\x7e');
    *out = r >= 0 ? std::string(buf.data()) : std::string();
    return r;
  }
  BLOWFISH_KEY key_;
};

TEST_F(UrlToDomainTest, KeepsPrefixAndSiteReadableAndEnciphersThePath) {
  std::string out;
  ASSERT_GT(ToDomain("http://www.Example.com/x", &out), 0);
  // With position 0, rfind can match only at the start, which makes this a prefix test. The scheme
  // is gone and the host is in lower case.
  ASSERT_EQ(out.rfind("www.example.com-", 0), 0u) << out;
  // decode_url works in place, so it gets a writable copy with its own NUL and out stays intact
  // for the comparison below.
  std::vector<char> buf(out.begin(), out.end());
  buf.push_back('\0');
  // 15 characters of host and 2 of path; the scheme is not part of the domain and does not come
  // back.
  EXPECT_EQ(decode_url(&key_, nullptr, buf.data(), static_cast<int>(out.size())), 17);
  EXPECT_STREQ(buf.data(), "www.example.com/x");
  // Same text as the encoder on the parsed parts.
  std::vector<char> direct(256);
  // 15 is the length of the readable host and 2 that of the path after it. Equal output also shows
  // that the same key and text give the same domain each time.
  EXPECT_EQ(encode_url(&key_, 1, "www.example.com/x", 15, 2, direct.data(), 256, 0),
            static_cast<int>(out.size()));
  EXPECT_EQ(std::string(direct.data()), out);
}

TEST_F(UrlToDomainTest, UrlsWithoutASiteAndOtherEncoders) {
  std::string out;
  EXPECT_EQ(ToDomain("/just/a/path", &out), URLENC_ERR_INPUT);
  EXPECT_EQ(ToDomain("http://a.b/x", &out), URLENC_ERR_INPUT) << "site of three characters";
  EXPECT_EQ(ToDomain("http://localhost/x", &out), URLENC_ERR_INPUT) << "no dot in the site";
  char buf[128];
  const char url[] = "http://www.Shop.example/A_B";
  EXPECT_EQ(url_to_domain_ext(escape_url_lower, nullptr, 1, url, static_cast<int>(sizeof url - 1), buf,
                              sizeof buf, 0),
            28);
  EXPECT_STREQ(buf, "www.shop.example_2f_41_5f_42");
  EXPECT_EQ(url_to_domain_ext(nullptr, nullptr, 1, url, 5, buf, sizeof buf, 0), URLENC_ERR_INPUT);
  // Long URLs use a heap work area.
  const std::string long_url = "http://long.example.com/" + std::string(3000, 'z');
  std::vector<char> big(8000);
  const int r = url_to_domain(&key_, long_url.data(), static_cast<int>(long_url.size()), big.data(),
                              static_cast<int>(big.size()), 0);
  ASSERT_GT(r, 0);
  EXPECT_EQ(decode_url(&key_, nullptr, big.data(), r), static_cast<int>(long_url.size()) - 7);
}

}  // namespace
