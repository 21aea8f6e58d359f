// Repairs of the token loop: relative URLs as web addresses, international
// domains to punycode (against Python's punycode codec), domain cleaning
// and the separator masking of rejected lexemes.
#include "qelsdk_repair_internal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "log_capture.h"
#include "qelsdk_base.h"
#include "qelsdk_tokens.h"
#include "qelsdk_utf8.h"

namespace {

std::string PartText(const qelsdk_url &u, int part) {
  if (u.part[part].pos == nullptr) return "<none>";
  return std::string(u.part[part].pos, static_cast<size_t>(u.part[part].len));
}

TEST(TryFixUrlRel, HostAndPathWithoutProtocol) {
  qelsdk_url u;
  url_start(&u);
  const std::string text = "www.example.com/some/page.html";
  ASSERT_EQ(try2fix_URLREL(nullptr, &u, text.data(), static_cast<int>(text.size())), 1);
  EXPECT_EQ(std::string(u.url, static_cast<size_t>(u.len)), text);
  EXPECT_EQ(u.proto, URL_PROTO_UNKNOWN);
  EXPECT_EQ(u.part[URL_PART_PROTO].pos, nullptr);
  EXPECT_EQ(PartText(u, URL_PART_HOST), "www.example.com");
  EXPECT_EQ(PartText(u, URL_PART_PATH), "/some/page.html");
  EXPECT_EQ(u.host, URL_HOST_DOMAIN);
  EXPECT_EQ(u.url[u.len], '\0');
}

TEST(TryFixUrlRel, NormalisedTextIsCutAtTheGivenLength) {
  // The parser adds "/" before the query; the record keeps the text's length
  // and no part runs past it.
  qelsdk_url u;
  const std::string text = "example.com?q=1";
  ASSERT_EQ(try2fix_URLREL(nullptr, &u, text.data(), static_cast<int>(text.size())), 1);
  EXPECT_EQ(u.len, static_cast<int>(text.size()));
  for (int i = 0; i < URL_PART_COUNT; ++i) {
    if (u.part[i].pos == nullptr) continue;
    EXPECT_LE(u.part[i].pos + u.part[i].len, u.url + u.len) << "part " << i;
  }
}

TEST(TryFixUrlRel, NonAddressesLeaveTheRecordUntouched) {
  const char *texts[] = {"a b", "nodot", "example.nosuchtld/x", "10.1.2.3/x", ""};
  for (const char *t : texts) {
    qelsdk_url u;
    std::memset(&u, 0x5a, sizeof u);
    const qelsdk_url before = u;
    EXPECT_EQ(try2fix_URLREL(nullptr, &u, t, static_cast<int>(std::strlen(t))), 0) << t;
    EXPECT_EQ(std::memcmp(&u, &before, sizeof u), 0) << t;
  }
}

std::string Idn(const std::string &in, int cap = 256) {
  std::vector<char> out(static_cast<size_t>(cap) + 1, '#');
  int len = cap;
  process_international_symbol_domain(in.data(), static_cast<int>(in.size()), out.data(), &len);
  if (len == 0) return "<fail>";
  EXPECT_EQ(out[static_cast<size_t>(len)], '\0');
  return std::string(out.data(), static_cast<size_t>(len));
}

TEST(InternationalDomain, AsciiLabelsUnchangedOthersToPunycode) {
  EXPECT_EQ(Idn("Mail.Example.COM"), "Mail.Example.COM");
  EXPECT_EQ(Idn("b\xc3\xbc" "cher.example"), "xn--bcher-kva.example");
  // Upper-case non-ASCII label: punycode of its lower-case form.
  EXPECT_EQ(Idn("B\xc3\x9c" "CHER.de"), "xn--bcher-kva.de");
  // Invalid UTF-8 fails.
  EXPECT_EQ(Idn("b\xc3" ".de"), "<fail>");
}

TEST(InternationalDomain, CapacityLimits) {
  // "xn--bcher-kva.de" is 16 bytes: capacity 17 fits with the NUL, 16 not.
  const std::string d = "b\xc3\xbc" "cher.de";
  EXPECT_EQ(Idn(d, 17), "xn--bcher-kva.de");
  qelsdk_test::LogCapture logs(QELSDK_LOG_INFO);
  EXPECT_EQ(Idn(d, 16), "<fail>");
  EXPECT_EQ(Idn("example.com", 11), "<fail>");
  EXPECT_TRUE(logs.Logged("is too long for processing in ascii"));
  EXPECT_EQ(Idn("example.com", 12), "example.com");
}

TEST(InternationalDomain, LabelCodePointCap) {
  std::string label;
  for (int i = 0; i < QELSDK_IDN_LABEL_MAX; ++i) label += "\xc3\xbc";
  EXPECT_NE(Idn(label + ".de", 8192), "<fail>");
  EXPECT_EQ(Idn(label + "\xc3\xbc.de", 8192), "<fail>");
}

// Random labels of letters whose lower-case forms Python and the library
// agree on, against "xn--" + Python's punycode codec of the lowered label.
TEST(InternationalDomain, AgreesWithPythonPunycode) {
  const std::vector<unsigned> letters = {0xe4, 0xc4, 0xf6, 0xdc, 0xe9, 0xc9, 0x3b1, 0x391,
                                         0x3c9, 0x430, 0x410, 0x44f, 0x42f, 0x4e2d, 0x6587};
  std::mt19937 gen(11);
  std::string input;
  std::vector<std::string> domains;
  for (int n = 0; n < 200; ++n) {
    std::string dom;
    const int labels = 1 + static_cast<int>(gen() % 3);
    for (int l = 0; l < labels; ++l) {
      if (l > 0) dom += '.';
      const int len = 1 + static_cast<int>(gen() % 8);
      for (int k = 0; k < len; ++k) {
        if (gen() % 3 == 0) {
          dom += static_cast<char>('a' + gen() % 26);
        } else {
          char buf[4];
          const int bl = qelsdk_uchar_to_utf8(letters[gen() % letters.size()], buf, 4);
          dom.append(buf, static_cast<size_t>(bl));
        }
      }
    }
    domains.push_back(dom);
    input += dom + "\n";
  }
  const char *code =
      "import sys\n"
      "for line in sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]:\n"
      "    out = []\n"
      "    for lab in line.split('.'):\n"
      "        if all(ord(c) < 128 for c in lab): out.append(lab)\n"
      "        else: out.append('xn--' + lab.lower().encode('punycode').decode())\n"
      "    print('.'.join(out))\n";
  const orlinde_test::CommandResult peer = orlinde_test::RunPython(code, {}, input);
  ASSERT_EQ(peer.status, 0);
  const std::vector<std::string> want = orlinde_test::SplitLines(peer.out);
  ASSERT_GE(want.size(), domains.size());
  for (size_t i = 0; i < domains.size(); ++i) EXPECT_EQ(Idn(domains[i]), want[i]) << i;
}

std::string Deobf(std::string in, int *rc) {
  std::vector<char> buf(in.begin(), in.end());
  buf.push_back('\0');
  int len = static_cast<int>(in.size());
  *rc = deobfuscate_domain(buf.data(), &len);
  return std::string(buf.data(), static_cast<size_t>(len));
}

TEST(DeobfuscateDomain, Table) {
  struct {
    const char *in;
    int rc;
    const char *out;
  } cases[] = {
      {"a b c . d e f", 0, "abc.def"},
      {"Example.COM", 0, "example.com"},
      {".example.com.", 0, ".example.com."},
      {"ex_am-ple!.c\xc3\xb6m", 0, "ex_am-ple.cm"},
      {"a..b", 1, ""},
      {"a. .b", 1, ""},
      {"nodot", 1, ""},
      {"", 1, ""},
  };
  for (const auto &c : cases) {
    int rc = -1;
    const std::string out = Deobf(c.in, &rc);
    EXPECT_EQ(rc, c.rc) << c.in;
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// Every byte value, and random texts of dots, letters, digits, separators
// and 8-bit bytes, give what reading byte by byte gives: ASCII letters
// lower-cased, digits, "-" and "_" kept, dots separating labels (two in a
// row refused), everything else dropped, labels of at most 63 kept bytes,
// and at least one dot.
TEST(DeobfuscateDomain, EveryByteAndRandomTexts) {
  auto reference = [](const std::string &in, int *rc) {
    std::string out;
    int label = 0;
    bool dot = false, prev_dot = false;
    *rc = in.empty() ? 1 : 0;
    for (unsigned char c : in) {
      if (c == '.') {
        if (prev_dot) { *rc = 1; return std::string(); }
        out += '.';
        dot = prev_dot = true;
        label = 0;
      } else if (std::isalnum(c) != 0 && c < 0x80) {
        if (++label > 63) { *rc = 1; return std::string(); }
        out += static_cast<char>(std::tolower(c));
        prev_dot = false;
      } else if (c == '-' || c == '_') {
        if (++label > 63) { *rc = 1; return std::string(); }
        out += static_cast<char>(c);
        prev_dot = false;
      }
    }
    if (!dot) *rc = 1;
    return *rc == 0 ? out : std::string();
  };
  std::vector<std::string> texts;
  for (int c = 0; c < 256; ++c) texts.push_back(std::string("a") + static_cast<char>(c) + "b.com");
  for (size_t n = 60; n <= 66; ++n) {
    texts.push_back(std::string(n, 'X') + ".com");
    texts.push_back("a.b" + std::string(n, '-') + "!");
  }
  std::mt19937 gen(31337);
  const char pool[] = "..aZ09-_ !@\x80\xc3\xff\t";
  for (int i = 0; i < 5000; ++i) {
    std::string t;
    const size_t n = 1 + gen() % 80;
    for (size_t k = 0; k < n; ++k) t += gen() % 8 == 0 ? 'x' : pool[gen() % (sizeof pool - 1)];
    texts.push_back(t);
  }
  for (const std::string &t : texts) {
    int rc = -1, want_rc = -1;
    const std::string got = Deobf(t, &rc);
    const std::string want = reference(t, &want_rc);
    ASSERT_EQ(rc, want_rc) << orlinde_test::Hex(t);
    if (rc == 0) {
      ASSERT_EQ(got, want) << orlinde_test::Hex(t);
    }
  }
}

// The repair works in place: on success and on refusal alike, the whole
// buffer (the bytes rewritten before a refusal included) and the length
// match a byte-by-byte rewrite. Texts are mostly bytes that stay as they
// are (lower-case letters, digits, "-", "_", dots), the kind the repair
// recognises in whole words, with dots in a row at every offset and the
// odd byte that changes or drops.
TEST(DeobfuscateDomain, InPlaceRewriteMatchesByteByByte) {
  auto rewrite = [](std::vector<char> &buf, int *len) {
    const int n = *len;
    int o = 0, label = 0;
    bool dot = false, prev_dot = false;
    for (int i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(buf[static_cast<size_t>(i)]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (c == '.') {
        if (prev_dot) return 1;
        buf[static_cast<size_t>(o++)] = '.';
        dot = prev_dot = true;
        label = 0;
      } else if (kept) {
        if (++label > 63) return 1;
        buf[static_cast<size_t>(o++)] = static_cast<char>(c);
        prev_dot = false;
      }
    }
    buf[static_cast<size_t>(o)] = '\0';
    *len = o;
    return dot ? 0 : 1;
  };
  std::vector<std::string> texts;
  // Two dots in a row at every offset of texts of 8 to 24 bytes.
  for (size_t n = 8; n <= 24; ++n) {
    for (size_t at = 0; at + 1 < n; ++at) {
      std::string t(n, 'q');
      t[at] = t[at + 1] = '.';
      texts.push_back(t);
    }
  }
  std::mt19937 gen(4242);
  const char clean[] = "abcxyz0189-_.";
  const char odd[] = "AZ!\x80\xff \t";
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    const size_t n = 1 + gen() % 80;
    const unsigned odd_in = i % 3 == 0 ? 0 : 40;  // a third without odd bytes
    for (size_t k = 0; k < n; ++k)
      t += odd_in != 0 && gen() % odd_in == 0 ? odd[gen() % (sizeof odd - 1)] : clean[gen() % (sizeof clean - 1)];
    texts.push_back(t);
  }
  for (const std::string &t : texts) {
    std::vector<char> got(t.begin(), t.end()), want(t.begin(), t.end());
    got.push_back('\0');
    want.push_back('\0');
    int got_len = static_cast<int>(t.size()), want_len = got_len;
    const int rc = deobfuscate_domain(got.data(), &got_len);
    const int want_rc = rewrite(want, &want_len);
    ASSERT_EQ(rc, want_rc) << t;
    ASSERT_EQ(got_len, want_len) << t;
    ASSERT_EQ(std::string(got.begin(), got.end()), std::string(want.begin(), want.end())) << t;
  }
}

TEST(DeobfuscateDomain, LabelLengthLimit) {
  int rc = -1;
  const std::string l63(63, 'a');
  EXPECT_EQ(Deobf(l63 + ".com", &rc), l63 + ".com");
  EXPECT_EQ(rc, 0);
  Deobf(l63 + "a.com", &rc);
  EXPECT_EQ(rc, 1);
  // Dropped characters do not count.
  Deobf(l63 + "!.com", &rc);
  EXPECT_EQ(rc, 0);
}

class RejectMask : public ::testing::Test {
 protected:
  RejectMask() {
    std::memset(&s_, 0, sizeof s_);
    s_.reject_replace_all = 1;
  }
  qel_scanner s_;
};

TEST_F(RejectMask, IpSeparatorsBecomeTheSubstitute) {
  char text[] = "1.2.3.4";
  ASSERT_EQ(reject_mask_separators(&s_, text, 7, THEIP), 0);
  EXPECT_EQ(std::string(text, 7), std::string("1\0" "2\0" "3\0" "4", 7));
  EXPECT_EQ(s_.reject_chars_cnt, 3);
  EXPECT_EQ(std::string(s_.reject_chars, 3), "...");
  EXPECT_EQ(s_.reject_chars_pos, 0);
}

TEST_F(RejectMask, SeparatorsByTypeAndFirstOnly) {
  char mail[] = "a.b@c.de";
  ASSERT_EQ(reject_mask_separators(&s_, mail, 8, THEMAIL), 0);
  EXPECT_EQ(std::string(s_.reject_chars, 3), ".@.");
  char ip6[] = "2001:db8::1";
  s_.reject_replace_all = 0;
  s_.substitute_ch = '_';
  ASSERT_EQ(reject_mask_separators(&s_, ip6, 11, THEIP6), 0);
  EXPECT_STREQ(ip6, "2001_db8::1");
  EXPECT_EQ(s_.reject_chars_cnt, 1);
  char word[] = "word";
  EXPECT_EQ(reject_mask_separators(&s_, word, 4, THEWORD), 1);
  EXPECT_EQ(reject_mask_separators(&s_, word, 4, THEIP), 2);
}

TEST_F(RejectMask, AtMostThirtyTwoSeparatorsAreMasked) {
  // Only separators that can be restored are replaced.
  std::string t;
  for (int i = 0; i < 40; ++i) t += "1.";
  ASSERT_EQ(reject_mask_separators(&s_, t.data(), static_cast<int>(t.size()), THEIPTEXT), 0);
  EXPECT_EQ(s_.reject_chars_cnt, QELSDK_SCANNER_REJECT_CHARS);
  int masked = 0;
  for (char c : t) masked += c == '\0' ? 1 : 0;
  EXPECT_EQ(masked, QELSDK_SCANNER_REJECT_CHARS);
}

}  // namespace
