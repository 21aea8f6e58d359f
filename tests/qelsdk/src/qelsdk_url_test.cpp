// URL normaliser: whole-text parsing, the part-by-part builders and the
// consistency check, with the text caps at the limit, one past it and on
// truncated input.
#include "qelsdk_url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qelsdk_errors.h"
#include "qelsdk_internal.h"
#include "qelsdk_tld.h"
#include "qelsdk/src/url_parse_reference.h"

namespace {

constexpr const char *kAbsent = "<absent>";

std::string part(const qelsdk_url &u, int p) {
  if (u.part[p].len == 0) return kAbsent;
  return std::string(u.part[p].pos, static_cast<size_t>(u.part[p].len));
}

struct ParseCase {
  const char *in;
  const char *text;  // normalised text, or null when the parse fails
  int host;
  int flags;
  const char *login, *hostpart, *port, *path, *query, *fragment;
  bool consistent;
};

TEST(UrlParseTest, Table) {
  const char *A = kAbsent;
  const ParseCase cases[] = {
      {"http://10.1.2.3:0080//a//b%2Fc?x=%41%20#f%23", "http://10.1.2.3:80/a/b/c?x=A%20#f#", URL_HOST_IP,
       URL_FLAGS_INVHOST, A, "10.1.2.3", "80", "/a/b/c", "x=A%20", "f#", true},
      {"http://u:p@10.1.2.3/", "http://u:p@10.1.2.3/", URL_HOST_IP, URL_FLAGS_INVHOST, "u:p", "10.1.2.3", A, "/", A,
       A, true},
      {"http://127.1/", "http://127.0.0.1/", URL_HOST_IP, URL_FLAGS_INVHOST, A, "127.0.0.1", A, "/", A, A, true},
      {"http://0x05.0x06.7.010/", "http://5.6.7.8/", URL_HOST_IP, 0, A, "5.6.7.8", A, "/", A, A, true},
      {"http://3232235777", "http://192.168.1.1/", URL_HOST_IP, URL_FLAGS_INVHOST, A, "192.168.1.1", A, "/", A, A,
       true},
      {"http://[::ffff:192.168.1.1]/", "http://192.168.1.1/", URL_HOST_IP, URL_FLAGS_INVHOST, A, "192.168.1.1", A,
       "/", A, A, true},
      {"http://[2001:DB8::1]:8080/", "http://[2001:0db8::0001]:8080/", URL_HOST_IPv6, 0, A, "2001:0db8::0001",
       "8080", "/", A, A, true},
      {"http://[::1]", "http://[::0001]/", URL_HOST_IPv6, URL_FLAGS_INVHOST, A, "::0001", A, "/", A, A, true},
      {"http://[::1.2.3.4x]/", "http://%5b%3a%3a1.2.3.4x%5d/", URL_HOST_UNKNOWN, 0, A, "%5b%3a%3a1.2.3.4x%5d", A,
       "/", A, A, true},
      {"http://10.0.0.1:/", "http://10.0.0.1:0/", URL_HOST_IP, URL_FLAGS_INVHOST, A, "10.0.0.1", "0", "/", A, A,
       true},
      {"http://5.6.7.8:99999/", "http://5.6.7.8%3a99999/", URL_HOST_UNKNOWN, 0, A, "5.6.7.8%3a99999", A, "/", A, A,
       true},
      {"http://example.com:65535", "http://example.com:65535/", URL_HOST_DOMAIN, 0, A, "example.com", "65535", "/",
       A, A, true},
      {"http://example.com:65536", "http://example.com%3a65536/", URL_HOST_UNKNOWN, 0, A, "example.com%3a65536", A,
       "/", A, A, true},
      {"HTTP://WWW.Example.COM", "HTTP://www.example.com/", URL_HOST_DOMAIN, 0, A, "www.example.com", A, "/", A, A,
       true},
      {"https://example.com?q", "https://example.com/?q", URL_HOST_DOMAIN, 0, A, "example.com", A, "/", "q", A,
       true},
      {"ftp://Example.com", "ftp://example.com", URL_HOST_DOMAIN, 0, A, "example.com", A, A, A, A, true},
      {"http://example.com./", "http://example.com/", URL_HOST_DOMAIN, 0, A, "example.com", A, "/", A, A, true},
      {"http://example.nosuchtld./", "http://example.nosuchtld./", URL_HOST_DOMAIN, URL_FLAGS_INVHOST, A,
       "example.nosuchtld.", A, "/", A, A, true},
      {"mailto:User@Example.com", "mailto:User@example.com", URL_HOST_DOMAIN, 0, "User", "example.com", A, A, A, A,
       true},
      {"http:foo", "http:foo", URL_HOST_UNKNOWN, 0, A, A, A, "foo", A, A, false},
      {"foo//bar?x#y", "foo/bar?x#y", URL_HOST_UNKNOWN, 0, A, A, A, "foo/bar", "x", "y", true},
      {"http:///x", nullptr, 0, 0, A, A, A, A, A, A, false},
      {"http://user@/x", nullptr, 0, 0, A, A, A, A, A, A, false},
      {"http://u\rp@h.com/", "http://u%0dp@h.com/", URL_HOST_DOMAIN, 0, "u%0dp", "h.com", A, "/", A, A, true},
      {"http://a%40b@h.com/", "http://a%40b@h.com/", URL_HOST_DOMAIN, 0, "a%40b", "h.com", A, "/", A, A, true},
      {"http://a@b@h.com/", "http://a@b%40h.com/", URL_HOST_UNKNOWN, 0, "a", "b%40h.com", A, "/", A, A, true},
      {"http://@h.com/", "http://@h.com/", URL_HOST_DOMAIN, 0, A, "h.com", A, "/", A, A, true},
      {"http://h.com/%zz%4g%", "http://h.com/%25zz%04g%25", URL_HOST_DOMAIN, 0, A, "h.com", A, "/%25zz%04g%25", A,
       A, true},
      {"http://h.com/a%00b?q", "http://h.com/a", URL_HOST_DOMAIN, 0, A, "h.com", A, "/a", A, A, true},
      {"http://h.com/?a/b?c#d?/#", "http://h.com/?a/b?c#d?/#", URL_HOST_DOMAIN, 0, A, "h.com", A, "/", "a/b?c",
       "d?/#", true},
      {"http://h.com/a b|[c]", "http://h.com/a%20b|[c]", URL_HOST_DOMAIN, 0, A, "h.com", A, "/a%20b|[c]", A, A,
       true},
      {"http://h.com#%3F", "http://h.com/#?", URL_HOST_DOMAIN, 0, A, "h.com", A, "/", A, "?", true},
      {"http://h_-x.com/", "http://h_-x.com/", URL_HOST_DOMAIN, 0, A, "h_-x.com", A, "/", A, A, true},
      {"http://h..com/", "http://h..com/", URL_HOST_UNKNOWN, 0, A, "h..com", A, "/", A, A, true},
  };
  for (const auto &c : cases) {
    qelsdk_url u;
    url_start(&u);
    const int ret = url_parse(&u, c.in, static_cast<int>(std::strlen(c.in)), 1, nullptr);
    if (c.text == nullptr) {
      EXPECT_EQ(ret, QELSDK_INVPARAM) << c.in;
      EXPECT_EQ(u.len, 0) << c.in;
      continue;
    }
    EXPECT_EQ(ret, static_cast<int>(std::strlen(c.text))) << c.in;
    EXPECT_STREQ(u.url, c.text) << c.in;
    EXPECT_EQ(u.len, ret) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.flags, c.flags) << c.in;
    const struct {
      int p;
      const char *want;
    } parts[] = {{URL_PART_LOGIN, c.login}, {URL_PART_HOST, c.hostpart}, {URL_PART_PORT, c.port},
                 {URL_PART_PATH, c.path},   {URL_PART_QUERY, c.query},   {URL_PART_FRAGMENT, c.fragment}};
    for (const auto &p : parts)
      EXPECT_EQ(part(u, p.p), p.want) << c.in << " part " << p.p << ": got " << part(u, p.p) << ", want " << p.want;
    EXPECT_EQ(url_valid(&u) != 0, c.consistent) << c.in;
    url_end(&u);
    EXPECT_EQ(u.len, c.consistent ? ret : 0) << c.in;
  }
}

TEST(UrlParseTest, SchemesAndHostKinds) {
  const struct {
    const char *in;
    int proto;
  } cases[] = {{"http://a.com", URL_PROTO_HTTP},   {"HTTPS://a.com", URL_PROTO_HTTP},
               {"httpx://a.com", URL_PROTO_HTTP},  {"htt://a.com", URL_PROTO_UNKNOWN},
               {"ftp://a.com", URL_PROTO_FTP},     {"FtP://a.com", URL_PROTO_FTP},
               {"ftps://a.com", URL_PROTO_UNKNOWN}, {"MailTo:a@b.com", URL_PROTO_MAILTO},
               {"mailtox:a@b.com", URL_PROTO_UNKNOWN}, {"://a.com", URL_PROTO_UNKNOWN},
               {"a.com", URL_PROTO_UNKNOWN}};
  for (const auto &c : cases) {
    qelsdk_url u;
    url_parse(&u, c.in, static_cast<int>(std::strlen(c.in)), 1, nullptr);
    EXPECT_EQ(u.proto, c.proto) << c.in;
  }
}

TEST(UrlParseTest, InvalidArguments) {
  qelsdk_url u;
  EXPECT_EQ(url_parse(nullptr, "http://a.com", 12, 1, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(url_parse(&u, nullptr, 12, 1, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(url_parse(&u, "http://a.com", 0, 1, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(url_parse(&u, "http://a.com", -1, 1, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(url_valid(nullptr), 0);
}

// A domain of exactly n characters made of 63-character labels.
std::string domain_of(size_t n) {
  std::string d;
  while (d.size() < n) {
    if (!d.empty()) d += '.';
    d += std::string(std::min<size_t>(62, n - d.size()), 'a');
    if (d.size() < n) d += 'b';
  }
  return d.substr(0, n);
}

TEST(UrlParseTest, TextCapAtTheLimitOnePastAndTruncated) {
  // "ftp://" (6) + host: no path is added for ftp.
  for (const size_t host_len : {1018u, 1019u, 1100u}) {
    const std::string in = "ftp://" + domain_of(host_len);
    ASSERT_NE(in.back(), '.');
    qelsdk_url u;
    const int ret = url_parse(&u, in.data(), static_cast<int>(in.size()), 1, nullptr);
    if (in.size() <= QELSDK_URL_MAX_LEN) {
      EXPECT_EQ(ret, QELSDK_URL_MAX_LEN) << host_len;
      EXPECT_EQ(u.host, URL_HOST_DOMAIN);
      EXPECT_EQ(u.url[QELSDK_URL_MAX_LEN], '\0');
    } else {
      EXPECT_EQ(ret, QELSDK_NMEM) << host_len;
      EXPECT_EQ(u.len, 0);
      EXPECT_EQ(u.host, URL_HOST_UNKNOWN);
      EXPECT_EQ(url_valid(&u), 0);
    }
  }
  // The path "/" an http URL receives counts too.
  const std::string in = "http://" + domain_of(1017);
  qelsdk_url u;
  EXPECT_EQ(url_parse(&u, in.data(), static_cast<int>(in.size()), 1, nullptr), QELSDK_NMEM);
  // Escapes that would cross the limit fail as a whole.
  const std::string path = "ftp://a.com/" + std::string(337, ' ');  // 12 + 337 * 3 = 1023
  EXPECT_EQ(url_parse(&u, path.data(), static_cast<int>(path.size()), 1, nullptr), 1023);
  const std::string path2 = path + "x ";  // 1024 then a 3-character escape
  EXPECT_EQ(url_parse(&u, path2.data(), static_cast<int>(path2.size()), 1, nullptr), QELSDK_NMEM);

  // Only len bytes are read: no terminator is needed and nothing beyond.
  const struct {
    int len;
    const char *want;
  } cuts[] = {{10, "http://exa/"},   {13, "http://exampl/"}, {20, "http://example.com/a"},
              {22, "http://example.com/a%04"}, {21, "http://example.com/a%25"}, {5, "http:/"}};
  const char full[] = "http://example.com/a%41";
  for (const auto &c : cuts) {
    char buf[sizeof full];
    std::memcpy(buf, full, sizeof full);
    std::memset(buf + c.len, '%', sizeof full - static_cast<size_t>(c.len) - 1);
    EXPECT_EQ(url_parse(&u, buf, c.len, 1, nullptr), static_cast<int>(std::strlen(c.want))) << c.len;
    EXPECT_STREQ(u.url, c.want) << c.len;
  }
}

// The handle's top-level-domain callback decides the domain flag.
TEST(UrlParseTest, TldCheckComesFromTheHandle) {
  qel_sdk qel;
  std::memset(&qel, 0, sizeof qel);
  qel.charset_action = -1;
  qel.check_tld_callback = [](void *, const char *domain, unsigned len, unsigned *pre) -> int {
    if (pre) *pre = 0;
    return std::string(domain, len) == "intranet" ? QELSDK_CTLD_OK : QELSDK_CTLD_INVFMT;
  };
  const struct {
    const char *in;
    int flags;
  } cases[] = {{"http://intranet/", 0}, {"http://example.com/", URL_FLAGS_INVHOST}};
  for (const auto &c : cases) {
    qelsdk_url u;
    url_parse(&u, c.in, static_cast<int>(std::strlen(c.in)), 1, &qel);
    EXPECT_EQ(u.host, URL_HOST_DOMAIN) << c.in;
    EXPECT_EQ(u.flags, c.flags) << c.in;
    url_parse(&u, c.in, static_cast<int>(std::strlen(c.in)), 1, nullptr);  // built-in list
    EXPECT_EQ(u.flags, c.flags ^ URL_FLAGS_INVHOST) << c.in;
  }
}

class UrlBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { url_start(&u_); }
  std::string text() const { return std::string(u_.url, static_cast<size_t>(u_.len)); }
  qelsdk_url u_;
};

TEST_F(UrlBuildTest, HttpWithQueryGetsRootPath) {
  url_add_proto(&u_, "HtTp", 4);
  url_add_slashes(&u_);
  url_add_host(&u_, "WWW.EXAMPLE.COM", 15, nullptr);
  url_add_query(&u_, "a=1&b= c", 8);
  url_add_fragment(&u_, "x#y", 3);
  url_end(&u_);
  EXPECT_EQ(text(), "HtTp://www.example.com/?a=1&b=%20c#x#y");
  EXPECT_EQ(u_.proto, URL_PROTO_HTTP);
  EXPECT_EQ(u_.host, URL_HOST_DOMAIN);
  EXPECT_EQ(u_.flags, URL_FLAGS_SLASHES);
  EXPECT_EQ(part(u_, URL_PART_PROTO), "HtTp");
  EXPECT_EQ(part(u_, URL_PART_PATH), "/");
  EXPECT_EQ(part(u_, URL_PART_QUERY), "a=1&b=%20c");
  EXPECT_EQ(part(u_, URL_PART_FRAGMENT), "x#y");
}

TEST_F(UrlBuildTest, PathCollapsesSlashesAndLoginDropsLineBreaks) {
  url_add_proto(&u_, "ftp", 3);
  url_add_slashes(&u_);
  url_add_login(&u_, "u\r\n%0dser", 9);
  url_add_host(&u_, "h.com", 5, nullptr);
  url_add_port(&u_, "0080", 4);
  url_add_path(&u_, "//a%2F%2f/b//", 13);
  url_end(&u_);
  EXPECT_EQ(text(), "ftp://user@h.com:0080/a/b/");
  EXPECT_EQ(part(u_, URL_PART_LOGIN), "user");
  EXPECT_EQ(part(u_, URL_PART_PORT), "0080");
  EXPECT_EQ(part(u_, URL_PART_PATH), "/a/b/");
  EXPECT_NE(url_valid(&u_), 0);
}

// A part written character by character through the exported reader and
// writer: decoded once, CR and LF dropped, a NUL ending the text, each
// character as it stands or escaped as `accept` says, as far as `room`
// bytes take whole characters.
std::string RefPart(const std::string &txt, url_accept_fn accept, size_t room) {
  std::string out;
  const char *src = txt.data();
  const char *send = src + txt.size();
  while (src < send) {
    const int ch = url_getchar(&src, send);
    if (ch <= 0) break;
    if (ch == '\r' || ch == '\n') continue;
    char buf[3];
    char *d = buf;
    if (url_putchar(&d, buf + sizeof buf, ch, accept) < 0) break;
    if (out.size() + static_cast<size_t>(d - buf) > room) break;
    out.append(buf, static_cast<size_t>(d - buf));
  }
  return out;
}

// A path written character by character: "/" first after a host, raw or
// decoded slashes only after a character that is not a slash, the rest as
// RefPart writes it.
std::string RefPath(const std::string &txt, size_t room) {
  std::string out;
  bool last_slash = false;
  const char *src = txt.data();
  const char *send = src + txt.size();
  while (src < send) {
    const int ch = url_getchar(&src, send);
    if (ch <= 0) break;
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '/') {
      if (last_slash) continue;
      if (out.size() + 1 > room) break;
      out += '/';
      last_slash = true;
      continue;
    }
    char buf[3];
    char *d = buf;
    if (url_putchar(&d, buf + sizeof buf, ch, is_pchar) < 0) break;
    if (out.size() + static_cast<size_t>(d - buf) > room) break;
    out.append(buf, static_cast<size_t>(d - buf));
    last_slash = false;
  }
  return out;
}

// Domain names by their definition: labels of 1..63 letters, digits, "_"
// and "-", single dots between them, one final dot allowed.
bool RefIsDomainName(const std::string &h) {
  if (h.empty()) return false;
  size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
      if (++label > 63) return false;
    } else if (c == '_' || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The part builders against the character-by-character reference, over
// random texts of class characters, escapes (valid, cut and of CR, LF and
// NUL), raw CR, LF, NUL, delimiters and 8-bit bytes, some long enough to
// reach the text cap; domain hosts are lower-cased and classified as
// their definition says.
TEST_F(UrlBuildTest, BuildersMatchCharacterByCharacterWriting) {
  std::mt19937 gen(8086);
  const char *const pieces[] = {"a", "Z", "0", "9", "-", ".", "_", "~", "+", "!", "=", "&", ":", "@",
                                "/", "?", "#", "[", "]", " ", "%41", "%2F", "%0d", "%0A", "%00",
                                "%4", "%", "%zz", "\r", "\n", "\x80", "\xff", "example", "COM"};
  constexpr size_t kPieces = sizeof pieces / sizeof pieces[0];
  // Label lengths at the limit and one past it, empty labels, and a final
  // dot, before the random texts.
  const std::string l63(63, 'x'), l64(64, 'x');
  const std::vector<std::string> fixed = {l63 + ".com", l64 + ".com", "a." + l63, "a." + l64,
                                          l63 + "." + l63 + "." + l63 + ".", "a..com", ".a.com",
                                          "a.com.", "A-_.B", "a.com..", "-.-"};
  for (int round = 0; round < 3000 + static_cast<int>(fixed.size()); ++round) {
    std::string txt;
    if (round < static_cast<int>(fixed.size())) {
      txt = fixed[static_cast<size_t>(round)];
    } else {
      const size_t n = round % 50 == 0 ? 300 + gen() % 400 : 1 + gen() % 24;
      for (size_t i = 0; i < n; ++i) txt += pieces[gen() % kPieces];
    }
    const int len = static_cast<int>(txt.size());
    const size_t cap = QELSDK_URL_MAX_LEN;
    SCOPED_TRACE(txt);

    url_start(&u_);
    url_add_proto(&u_, txt.data(), len);
    const std::string proto = RefPart(txt, is_proto, cap);
    ASSERT_EQ(proto.empty() ? std::string(kAbsent) : proto, part(u_, URL_PART_PROTO));

    url_start(&u_);
    url_add_login(&u_, txt.data(), len);
    const std::string login = RefPart(txt, is_login, cap);
    ASSERT_EQ(login.empty() ? std::string(kAbsent) : login, part(u_, URL_PART_LOGIN));

    url_start(&u_);
    url_add_port(&u_, txt.data(), len);
    const std::string port = RefPart(txt, is_port, cap - 1);
    ASSERT_EQ(port.empty() ? std::string(kAbsent) : port, part(u_, URL_PART_PORT));

    for (int which : {URL_PART_QUERY, URL_PART_FRAGMENT}) {
      url_start(&u_);
      if (which == URL_PART_QUERY)
        url_add_query(&u_, txt.data(), len);
      else
        url_add_fragment(&u_, txt.data(), len);
      const std::string want = RefPart(txt, which == URL_PART_QUERY ? is_query : is_fragment, cap - 1);
      ASSERT_EQ(want.empty() ? std::string(kAbsent) : want, part(u_, which));
      ASSERT_EQ(text(), (which == URL_PART_QUERY ? "?" : "#") + want);
    }

    url_start(&u_);
    url_add_path(&u_, txt.data(), len);
    const std::string path = RefPath(txt, cap);
    ASSERT_EQ(path.empty() ? std::string(kAbsent) : path, part(u_, URL_PART_PATH));

    // Hosts: the collected text (host characters as they stand, others
    // escaped) and, where it is a domain name, its lower-case form.
    url_start(&u_);
    url_add_host(&u_, txt.data(), len, nullptr);
    const bool brackets = txt.size() >= 2 && txt.front() == '[' && txt.back() == ']';
    if (!brackets) {
      const std::string collected = RefPart(txt, is_hostport, cap);
      if (RefIsDomainName(collected) && !(collected[0] >= '0' && collected[0] <= '9')) {
        std::string lower = collected;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ASSERT_EQ(u_.host, URL_HOST_DOMAIN);
        const std::string got = part(u_, URL_PART_HOST);
        ASSERT_TRUE(got == lower || got + "." == lower) << got;
      } else if (!(collected[0] >= '0' && collected[0] <= '9')) {
        ASSERT_NE(u_.host, URL_HOST_DOMAIN) << collected;
      }
    }
  }
}

TEST_F(UrlBuildTest, HostForms) {
  const struct {
    const char *host;
    const char *want;
    int kind;
    int flags;
    const char *part;
  } cases[] = {
      {"[2001:db8::1]", "http://[2001:0db8::0001]", URL_HOST_IPv6, URL_FLAGS_SLASHES, "2001:0db8::0001"},
      {"[::ffff:10.0.0.1]", "http://10.0.0.1", URL_HOST_IP, URL_FLAGS_SLASHES | URL_FLAGS_INVHOST, "10.0.0.1"},
      {"0x7f.1", "http://127.0.0.1", URL_HOST_IP, URL_FLAGS_SLASHES | URL_FLAGS_INVHOST, "127.0.0.1"},
      {"a:b", "http://a%3ab", URL_HOST_UNKNOWN, URL_FLAGS_SLASHES, "a%3ab"},
      {"x%2Ey.com", "http://x.y.com", URL_HOST_DOMAIN, URL_FLAGS_SLASHES, "x.y.com"},
      {"\r\n", "http:", URL_HOST_UNKNOWN, URL_FLAGS_SLASHES, kAbsent},  // empty host: slashes removed
  };
  for (const auto &c : cases) {
    url_start(&u_);
    url_add_proto(&u_, "http", 4);
    url_add_slashes(&u_);
    url_add_host(&u_, c.host, static_cast<int>(std::strlen(c.host)), nullptr);
    EXPECT_EQ(text(), c.want) << c.host;
    EXPECT_EQ(u_.host, c.kind) << c.host;
    EXPECT_EQ(u_.flags, c.flags) << c.host;
    EXPECT_EQ(part(u_, URL_PART_HOST), c.part) << c.host;
  }
  // A 64-character label is no domain: kept as written.
  const std::string label(64, 'A');
  url_start(&u_);
  url_add_proto(&u_, "http", 4);
  url_add_slashes(&u_);
  url_add_host(&u_, (label + ".com").c_str(), 68, nullptr);
  EXPECT_EQ(u_.host, URL_HOST_UNKNOWN);
  EXPECT_EQ(part(u_, URL_PART_HOST), label + ".com");
  url_start(&u_);
  url_add_proto(&u_, "http", 4);
  url_add_slashes(&u_);
  url_add_host(&u_, (label.substr(1) + ".com").c_str(), 67, nullptr);
  EXPECT_EQ(u_.host, URL_HOST_DOMAIN);
}

// The whole record a host leaves: kind, flags, text and every part as
// its offset and length.
std::string Record(const qelsdk_url &u) {
  std::string out = std::to_string(u.proto) + "/" + std::to_string(u.host) + "/" +
                    std::to_string(u.flags) + "/" + std::string(u.url, static_cast<size_t>(u.len));
  for (int p = 0; p < URL_PART_COUNT; ++p) {
    out += " " + std::to_string(u.part[p].pos == nullptr ? -1 : u.part[p].pos - u.url) + ":" +
           std::to_string(u.part[p].len);
  }
  return out;
}

// Hosts whose every byte is a host character are taken where they stand,
// without the collected copy. The same host with one of its characters
// written as a percent escape decodes to the same collected host but is
// collected byte by byte: both records must be the same. Over domain names
// (the label limits, final and doubled dots, upper case), IPv4 forms,
// other host characters, texts up to the record's cap and past it, after
// a scheme with and without login, and with the record nearly full.
TEST(UrlHostTest, HostAsItStandsMatchesTheCollectedHost) {
  std::mt19937 gen(1203);
  const char *const pieces[] = {"a", "Z", "0", "9", "-", ".", "_", "~", "+", "!", "=", "&", ":",
                                "example", "COM", "co.uk", "203.0.113.7", "0x7f", ".."};
  constexpr size_t kPieces = sizeof pieces / sizeof pieces[0];
  const std::string l63(63, 'x'), l64(64, 'x');
  std::vector<std::string> hosts = {"example.com", "EXAMPLE.COM.", "a..com", ".a.com", "1.2.3.4",
                                    "203.0.113.9", "10.0.0.1", "1example.com", l63 + ".com",
                                    l64 + ".com", "a.b.example.co.uk", "x", "-", "a:b",
                                    "nosuchtld.zz", std::string(QELSDK_URL_MAX_LEN, 'a'),
                                    std::string(QELSDK_URL_MAX_LEN + 1, 'a')};
  for (int n = 0; n < 4000; ++n) {
    std::string h;
    const size_t parts = n % 100 == 0 ? 200 + gen() % 200 : 1 + gen() % 8;
    for (size_t i = 0; i < parts; ++i) h += pieces[gen() % kPieces];
    hosts.push_back(h);
  }
  for (const std::string &h : hosts) {
    SCOPED_TRACE(h.substr(0, 80));
    // One character escaped: a letter or digit, which the host class takes
    // as it stands once decoded.
    size_t at = 0;
    while (at < h.size() && !std::isalnum(static_cast<unsigned char>(h[at]))) ++at;
    if (at == h.size()) continue;
    char esc[4];
    std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(h[at]));
    const std::string escaped = h.substr(0, at) + esc + h.substr(at + 1);
    for (int prefix = 0; prefix < 3; ++prefix) {
      qelsdk_url plain, collected;
      for (qelsdk_url *u : {&plain, &collected}) {
        url_start(u);
        url_add_proto(u, "http", 4);
        url_add_slashes(u);
        if (prefix == 1) url_add_login(u, "me", 2);
        if (prefix == 2) {
          // A login that leaves between 0 and 63 bytes of room.
          const std::string login(QELSDK_URL_MAX_LEN - 8 - h.size() % 64, 'u');
          url_add_login(u, login.data(), static_cast<int>(login.size()));
        }
      }
      url_add_host(&plain, h.data(), static_cast<int>(h.size()), nullptr);
      url_add_host(&collected, escaped.data(), static_cast<int>(escaped.size()), nullptr);
      ASSERT_EQ(Record(plain), Record(collected)) << prefix;
    }
  }
}

// A host text inside the record's own text buffer (a caller may pass one)
// is collected before the record is written: the same record as from a
// copy of the text elsewhere.
TEST(UrlHostTest, HostTextInsideTheRecord) {
  for (const std::string h : {"Example.COM", "203.0.113.7", "a:b", "x.nosuchtld"}) {
    qelsdk_url inside, apart;
    url_start(&inside);
    url_start(&apart);
    // The host text stands where the host will be written.
    std::memcpy(inside.url, h.data(), h.size());
    url_add_host(&inside, inside.url, static_cast<int>(h.size()), nullptr);
    url_add_host(&apart, h.data(), static_cast<int>(h.size()), nullptr);
    EXPECT_EQ(Record(inside), Record(apart)) << h;
  }
}

TEST_F(UrlBuildTest, ConsistencyRules) {
  // mailto: login and host only.
  url_add_proto(&u_, "mailto", 6);
  url_add_login(&u_, "me", 2);
  url_add_host(&u_, "example.com", 11, nullptr);
  EXPECT_EQ(url_valid(&u_), u_.len);
  url_add_path(&u_, "x", 1);
  EXPECT_EQ(url_valid(&u_), 0);
  url_end(&u_);
  EXPECT_EQ(u_.len, 0);

  url_start(&u_);
  url_add_proto(&u_, "mailto", 6);
  url_add_slashes(&u_);
  url_add_login(&u_, "me", 2);
  url_add_host(&u_, "example.com", 11, nullptr);
  EXPECT_EQ(url_valid(&u_), 0) << "mailto with slashes";

  url_start(&u_);
  url_add_login(&u_, "me", 2);
  url_add_host(&u_, "example.com", 11, nullptr);
  EXPECT_EQ(url_valid(&u_), 0) << "host without scheme";

  url_start(&u_);
  url_add_path(&u_, "only/a/path", 11);
  EXPECT_EQ(url_valid(&u_), u_.len);

  url_start(&u_);
  EXPECT_EQ(url_valid(&u_), 0) << "empty record";
}

TEST_F(UrlBuildTest, WritersStopAtTheCapOnWholeEscapes) {
  url_add_proto(&u_, "http", 4);
  url_add_slashes(&u_);
  url_add_host(&u_, "h.com", 5, nullptr);  // "http://h.com" = 12
  url_add_path(&u_, "a", 1);               // "/a" = 14
  const std::string spaces(400, ' ');
  url_add_query(&u_, spaces.data(), static_cast<int>(spaces.size()));  // "?" then 336 escapes = 1023
  EXPECT_EQ(u_.len, 1023);
  EXPECT_EQ(part(u_, URL_PART_QUERY).size(), 1008u);
  EXPECT_EQ(text().substr(text().size() - 3), "%20");
  url_add_fragment(&u_, "z", 1);  // "#" fits, "z" does not
  EXPECT_EQ(u_.len, 1024);
  EXPECT_EQ(u_.url[1023], '#');
  EXPECT_EQ(u_.url[1024], '\0');
  url_add_slashes(&u_);
  EXPECT_EQ(u_.len, 1024);
  url_end(&u_);
  EXPECT_EQ(u_.len, 1024);

  // Slashes need room for both.
  url_start(&u_);
  const std::string path(1023, 'p');
  url_add_path(&u_, path.data(), 1023);
  url_add_slashes(&u_);
  EXPECT_EQ(u_.len, 1023);
  EXPECT_EQ(u_.flags & URL_FLAGS_SLASHES, 0);
}

TEST(UrlCharTest, GetcharAndPutchar) {
  const struct {
    const char *in;
    const char *want;  // decoded characters
  } cases[] = {{"%41%4a%4A", "AJJ"}, {"%4", "\x04"}, {"%4g", "\x04g"}, {"%g1", "%g1"}, {"%", "%"}, {"a%2", "a\x02"}};
  for (const auto &c : cases) {
    const char *src = c.in;
    const char *send = c.in + std::strlen(c.in);
    std::string got;
    for (int ch; (ch = url_getchar(&src, send)) != 0;) got += static_cast<char>(ch);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(src, send) << c.in;
  }
  char buf[4] = {};
  char *dst = buf;
  EXPECT_EQ(url_putchar(&dst, buf + 3, ' ', is_pchar), 3);
  EXPECT_EQ(std::string(buf, 3), "%20");
  dst = buf;
  EXPECT_EQ(url_putchar(&dst, buf + 2, 0xE9, is_pchar), -1);
  EXPECT_EQ(dst, buf);
  EXPECT_EQ(url_putchar(&dst, buf + 1, 0xE9, nullptr), 1);
  EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0xE9);

  // Classes.
  EXPECT_TRUE(is_proto('+') && is_proto('.') && !is_proto('_'));
  EXPECT_TRUE(is_hostport(':') && !is_ures_subdel(':') && is_login(':'));
  EXPECT_TRUE(is_pchar('@') && is_pchar('|') && !is_pchar('/') && is_query('/') && !is_query('#'));
  EXPECT_TRUE(is_fragment('#') && !is_port('a') && !is_pchar(0xC3) && !is_pchar('%'));
}


// The record a parse leaves, with part positions as offsets into its text;
// "" when the two records agree.
std::string RecordDifference(int ret_a, const qelsdk_url &a, int ret_b, const qelsdk_url &b) {
  std::string d;
  if (ret_a != ret_b) d += " return " + std::to_string(ret_a) + "/" + std::to_string(ret_b);
  if (a.proto != b.proto) d += " proto";
  if (a.host != b.host) d += " host";
  if (a.flags != b.flags) d += " flags";
  if (a.len != b.len) d += " len " + std::to_string(a.len) + "/" + std::to_string(b.len);
  if (a.len == b.len && std::memcmp(a.url, b.url, static_cast<size_t>(a.len) + 1) != 0)
    d += " text <" + std::string(a.url) + "> <" + std::string(b.url) + ">";
  for (int p = 0; p < URL_PART_COUNT; ++p) {
    const auto off = [](const qelsdk_url &u, int i) {
      return u.part[i].pos == nullptr ? -1L : static_cast<long>(u.part[i].pos - u.url);
    };
    if (a.part[p].len != b.part[p].len || off(a, p) != off(b, p)) d += " part " + std::to_string(p);
  }
  return d;
}

// Texts that lead the parser through each of its branches: escapes in every
// part (raw and escaped delimiters, a decoded NUL, a cut escape), logins,
// ports at and past 65535, IPv4, IPv6 and odd hosts, line breaks, bytes from
// 128 up, slashes to collapse, and texts at the length cap.
std::vector<std::string> UrlCorpus() {
  std::vector<std::string> v = {
      "http://www.example.com/track?id=1234&u=5",
      "HTTPS://Sub.Example.CO.uk//a//b/%7Euser/?q=%41%20b#frag",
      "http://10.1.2.3:0080//a//b%2Fc?x=%41%20#f%23",
      "http://[2001:db8::1]:8080/x?y=1",
      "http://[::ffff:10.0.0.1]/",
      "http://[zz]/",
      "mailto:user@example.org?subject=hi",
      "mailto:%75ser%40x@example.org",
      "http://user:pa%40ss@login.example.net/a.php?%u",
      "ftp://files.example.com/pub/file.tar.gz#top",
      "http://ex%00ample.com/path",
      "http://example.com/pa%00th?q",
      "http://example.com/p?q=%00#f",
      "http://example.com:65535/", "http://example.com:65536/", "http://example.com:/",
      "http://:80/", "http:///path", "http://@/", "http://u@", "//host/path",
      "http://exa mple.com/a b?c d#e f",
      "http://example.com\r\n/pa\r\nth",
      "http://\xc3\xa9xample.com/\xd0\x9f\xd1\x80?\xe2\x82\xac#\xff",
      "http://example..com/", "http://-example-.com./", "http://example.com./x",
      "http://1.2.3/", "http://0x7f.1/", "http://999.1.1.1/", "http://127.0.0.1/",
      "http://[1:2:3:4:5:6:7:8]:1/", "http://[1::2]x/", "http://[1::2",
      "javascript:alert(1)", "news:comp.lang", "http:example.com", "http:/x",
      "http://example.com?q", "http://example.com#f", "http://example.com/%",
      "http://example.com/%4", "http://example.com/%4g", "http://example.com/%%41",
      "x", ":", "/", "//", "?", "#", "%", "%41", "@", "[", "]", ":8080",
  };
  std::string longpath = "http://example.com/";
  for (int i = 0; i < 400; ++i) longpath += "a/";
  v.push_back(longpath);
  std::string escaped = "http://example.com/";
  while (escaped.size() < 1100) escaped += "%E9";
  v.push_back(escaped);
  std::string longhost = "http://";
  while (longhost.size() < 1030) longhost += "abcdefgh.";
  v.push_back(longhost + "com/");
  for (int cut = 1015; cut < 1030; ++cut) v.push_back(std::string("http://example.com/") + std::string(cut - 19, 'b'));
  // Authorities of plain host characters around the record's room and the
  // host buffer's size, ended by each byte that decides whether a login
  // follows: the run fits, fills the room exactly or is one past it.
  const std::string kEnds[] = {"", "/p", "?q", "#f", "@h.com/", "%41/", std::string("\0x", 2), ":80/", ":00000080/", "[", " x"};
  for (const char *prefix : {"http://", "mailto:", "//", "x+y.z://"}) {
    for (int n = 1005; n <= 1024; ++n) {
      for (const std::string &end : kEnds) v.push_back(prefix + std::string(static_cast<size_t>(n), 'a') + end);
    }
  }
  for (const std::string &end : kEnds) v.push_back("http://exa" + end + "mple.com/");
  return v;
}

// Random texts over the bytes that matter to the parser.
std::vector<std::string> RandomUrls(unsigned seed, int count) {
  static const char kPieces[][12] = {"http://", "https:", "mailto:", "ftp://", "//", "/", "?", "#",
                                     "@", ":", "[", "]", "%", "%2F", "%3F", "%23", "%40", "%00",
                                     "%e9", "%4", ".", "..", "a", "Z", "9", "-", "_", "~",
                                     " ", "\r", "\n", "\xc3\xa9", "\xff", "&", "=", "|", "8080", "::1",
                                     "127.0.0.1", "example", "com", "Co.Uk", "%41", "+", ";"};
  std::mt19937 rng(seed);
  std::vector<std::string> v;
  for (int i = 0; i < count; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    v.push_back(s);
  }
  return v;
}

// The parser's fast paths for runs of plain characters give exactly the
// record of the character-by-character parser, with and without the
// handle's TLD check, for every text of the corpus and random texts.
TEST(UrlParseTest, SameRecordAsCharacterByCharacterParser) {
  qel_sdk qel;
  std::memset(&qel, 0, sizeof qel);
  qel.charset_action = -1;
  qel.check_tld_callback = [](void *, const char *domain, unsigned len, unsigned *pre) -> int {
    if (pre) *pre = 0;
    return len > 4 && domain[len - 1] != 'k' ? QELSDK_CTLD_OK : QELSDK_CTLD_INVFMT;
  };
  std::vector<std::string> texts = UrlCorpus();
  for (const std::string &t : RandomUrls(7, 20000)) texts.push_back(t);
  for (const std::string &t : texts) {
    for (qel_sdk *h : {static_cast<qel_sdk *>(nullptr), &qel}) {
      qelsdk_url got, want;
      std::memset(&got, 0x5a, sizeof got);
      std::memset(&want, 0x5a, sizeof want);
      const int n = static_cast<int>(t.size());
      const int rg = url_parse(&got, t.data(), n, 1, h);
      const int rw = url_reference::Parse(&want, t.data(), n, 1, h);
      EXPECT_EQ(RecordDifference(rg, got, rw, want), "") << "<" << t << ">";
    }
  }
}

}  // namespace
