// DKIM library utilities: dynamic strings, text helpers, the header-list
// pattern, quoted-printable, Base64 (against OpenSSL's encoder) and the
// address splitter.
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dkim.h"
#include "dkim_internal.h"

namespace {

// Casts without copying. Bytes behind an embedded NUL stay reachable when the caller passes a
// length, as the dkim_strdup test does.
const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// The limit bounds the length and not the allocation, and a length equal to the limit is already
// too long. For the huge append near the end, 1999 + 0xffffffff would come out as 1998 in 32 bits
// and slip under a limit of 2000.
TEST(DkimDstring, GrowthAndLimit) {
  dkim_dstring* small = dkim_dstring_new(10, 0);
  ASSERT_NE(small, nullptr);
  // A request for 10 bytes is raised to 1024.
  EXPECT_EQ(dkim_dstring_alloc(small), 1024);
  dkim_dstring_free(small);
  EXPECT_EQ(dkim_dstring_new(-1, 0), nullptr);
  // An initial size above the limit is refused outright.
  EXPECT_EQ(dkim_dstring_new(2000, 1000), nullptr);

  dkim_dstring* ds = dkim_dstring_new(1024, 2000);
  ASSERT_NE(ds, nullptr);
  const std::string a(1500, 'a');
  ASSERT_EQ(dkim_dstring_catn(ds, U(a.c_str()), 1500), 1);
  // 1500 bytes do not fit in 1024, so the buffer doubles to 2048, although the limit is 2000.
  EXPECT_EQ(dkim_dstring_alloc(ds), 2048);
  const std::string b(499, 'b');
  ASSERT_EQ(dkim_dstring_catn(ds, U(b.c_str()), 499), 1);  // length 1999
  EXPECT_EQ(dkim_dstring_len(ds), 1999);
  EXPECT_EQ(dkim_dstring_cat1(ds, 'c'), -1);  // would reach the limit
  EXPECT_EQ(dkim_dstring_len(ds), 1999);
  // The refused append must leave the terminator where it was, right behind the 1999 bytes.
  EXPECT_EQ(dkim_dstring_get(ds)[1999], '\0');
  // A count near 4 GiB must not wrap past the limit check.
  EXPECT_EQ(dkim_dstring_catn(ds, U("x"), 0xffffffffu), -1);
  EXPECT_EQ(dkim_dstring_copy(ds, U("hello"), 5), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(dkim_dstring_get(ds)), "hello");
  // A refused copy returns 0 where a refused append returns -1.
  EXPECT_EQ(dkim_dstring_copy(ds, U(a.c_str()), 2000), 0);  // reaches the limit: unchanged
  EXPECT_STREQ(reinterpret_cast<char*>(dkim_dstring_get(ds)), "hello");
  dkim_dstring_blank(ds);
  EXPECT_EQ(dkim_dstring_len(ds), 0);
  EXPECT_EQ(dkim_dstring_copy(nullptr, U("x"), 1), DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_dstring_len(nullptr), -1);
  dkim_dstring_free(ds);
}

TEST(DkimText, SmallHelpers) {
  unsigned char* d = dkim_strdup(U("abc\0def"), 7);
  ASSERT_NE(d, nullptr);
  // Compares eight bytes: the seven copied ones, including the inner NUL, and the terminator that
  // the copy adds. A string comparison would stop after "abc".
  EXPECT_EQ(std::memcmp(d, "abc\0def\0", 8), 0);
  // The copy belongs to the caller and is released with free.
  free(d);
  EXPECT_EQ(dkim_strdup(U("x"), 0), nullptr);

  // A writable array, since the change is made in place. Lowering stops at the colon, so the value
  // keeps its case.
  char hdr[] = "Content-TYPE: Text/PLAIN";
  dkim_lowerhdr(reinterpret_cast<unsigned char*>(hdr));
  EXPECT_STREQ(hdr, "content-type: Text/PLAIN");

  // The refused characters sit on the edges of the accepted ranges: '/' comes just before '0', ':'
  // just after '9' and 'g' just after 'f'.
  const struct {
    int c, want;
  } hex[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1}, {0xC3, -1}};
  for (const auto& h : hex) EXPECT_EQ(dkim_hexchar(h.c), h.want) << h.c;

  char text[] = " A b\t\r\n\vC\f ";
  unsigned kept = 0;
  // With 1 as the last argument the text is lower-cased as well as stripped of blanks, and the new
  // length is stored through the second one.
  dkim_collapse(reinterpret_cast<unsigned char*>(text), &kept, 1);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(kept, 3u);
}

TEST(DkimText, HeaderListPattern) {
  unsigned char buf[64] = "^(from";
  // Six is the length of "^(from", so appending begins at the terminator.
  unsigned char* pos = buf + 6;
  const char* const names[] = {"x-a.b", "list-*", nullptr};
  ASSERT_EQ(dkim_append_hdrlist(buf, sizeof buf, names, &pos), DKIM_OK);
  // The names become regular expression text: a dot is escaped, a star turns into ".*", and "|"
  // goes in front of each name because text was already there.
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "^(from|x-a\\.b|list-.*");
  unsigned char fresh[32] = "";
  // A null position means the start of the buffer, so the first name gets no "|" in front.
  unsigned char* none = nullptr;
  ASSERT_EQ(dkim_append_hdrlist(fresh, sizeof fresh, names, &none), DKIM_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(fresh), "x-a\\.b|list-.*");
  // The first name takes six characters once its dot is escaped, which leaves no room for
  // "|list-.*" in eight bytes.
  unsigned char tiny[8] = "";
  none = nullptr;
  EXPECT_EQ(dkim_append_hdrlist(tiny, sizeof tiny, names, &none), DKIM_SMALL_BUFFER);
  const char* const empty[] = {nullptr};
  EXPECT_EQ(dkim_append_hdrlist(fresh, sizeof fresh, empty, &none), DKIM_BAD_PARAM);
}

// The result is the number of bytes written, or -1 for a bad escape. Lower-case hex digits are
// refused here although dkim_hexchar accepts them. Blanks before a real line break are dropped,
// but those before a soft break ("a =" gives "a ") or at the end of the input stay.
TEST(DkimText, QuotedPrintable) {
  const struct {
    const char* in;
    int want_rc;
    std::string want;
  } cases[] = {
      {"=3D", 1, "="},
      {"=3d", -1, ""},
      {"abc=3", -1, ""},
      {"abc=", -1, ""},
      {"a =\r\nb", 3, "a b"},
      {"a=\nb", 2, "ab"},
      {"x  \r\ny", 4, "x\r\ny"},
      {"x \ny", 3, "x\ny"},
      {"  \r\n", 2, "\r\n"},
      {"tail  ", 6, "tail  "},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    unsigned char out[32];
    const int rc = dkim_qp_decode(U(c.in), out, sizeof out);
    EXPECT_EQ(rc, c.want_rc) << c.in;
    // Guards the size cast below, as -1 would turn into a huge length.
    if (rc > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(rc)), c.want) << c.in;
    }
  }
  unsigned char two[2];
  EXPECT_EQ(dkim_qp_decode(U("abcdef"), two, 2), 2);  // stops when the output is full
}

TEST(DkimText, Base64AgainstOpenssl) {
  // A fixed seed gives the same data on every run.
  std::mt19937 rng(48);
  // Lengths 1 to 79 cover all three remainders modulo 3, and so two, one and no padding
  // characters.
  for (unsigned len = 1; len < 80; ++len) {
    std::vector<unsigned char> data(len);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    std::vector<unsigned char> want(len * 2 + 8);
    const int wn = EVP_EncodeBlock(want.data(), data.data(), static_cast<int>(len));
    std::vector<unsigned char> got(static_cast<size_t>(wn) + 1);
    ASSERT_EQ(dkim_base64_encode(data.data(), len, got.data(), static_cast<unsigned>(got.size())), wn);
    EXPECT_EQ(std::string(got.begin(), got.end() - 1), std::string(want.begin(), want.begin() + wn));
    EXPECT_EQ(got[static_cast<size_t>(wn)], '\0');
    // A buffer too short for the text is refused and not filled halfway.
    EXPECT_EQ(dkim_base64_encode(data.data(), len, got.data(), static_cast<unsigned>(wn - 1)), -1);
    // Three spare bytes, because the decoder wants room for a whole group of three even when the
    // last group yields fewer.
    std::vector<unsigned char> back(len + 3);
    ASSERT_EQ(dkim_base64_decode(got.data(), back.data(), static_cast<unsigned>(back.size())), static_cast<int>(len));
    EXPECT_EQ(std::memcmp(back.data(), data.data(), len), 0);
  }
  unsigned char out[8];
  EXPECT_EQ(dkim_base64_decode(U("QQ=="), out, 2), -2);  // a started group needs three bytes
  EXPECT_EQ(dkim_base64_decode(U("QQ=="), out, 3), 1);
  EXPECT_EQ(out[0], 'A');
  // One character carries six bits, too few for a byte.
  EXPECT_EQ(dkim_base64_decode(U("Q"), out, 8), -1);
  EXPECT_EQ(dkim_base64_decode(U("Zm9v\r\n YmE="), out, 8), 5);  // blanks and line breaks skipped
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "fooba");
  // Decoding ends at the first padding sign, so a leading one yields an empty result and not an
  // error.
  EXPECT_EQ(dkim_base64_decode(U("=QUJD"), out, 8), 0);
  EXPECT_EQ(dkim_base64_encode(U("a"), 1, out, 8), 4);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "YQ==");
  EXPECT_EQ(dkim_base64_encode(U("ab"), 2, out, 8), 4);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "YWI=");
}

TEST(DkimText, MailboxSplit) {
  const struct {
    const char* in;
    // 0 means success, including an empty group, which yields no address at all. 1, 2 and 3 report
    // a comment, a quoted string and a bracketed domain left open.
    int rc;
    const char* user;
    const char* domain;
  } cases[] = {
      {"Joe Q. Public <john.q.public@example.com>", 0, "john.q.public", "example.com"},
      {"john@example.com (John Doe)", 0, "john", "example.com"},
      {"<@relay.example:user@example.org>", 0, "user", "example.org"},
      {"undisclosed-recipients:;", 0, nullptr, nullptr},
      {"\"quoted user\"@example.net", 0, "\"quoted user\"", "example.net"},
      {"user@[192.0.2.1]", 0, "user", "[192.0.2.1]"},
      {"a@b (unclosed", 1, nullptr, nullptr},
      {"\"open@b", 2, nullptr, nullptr},
      {"a@[1.2.3.4", 3, nullptr, nullptr},
      {"Group: x@y.z, w@v;", 0, "x", "y.z"},
  };
  for (const auto& c : cases) {
    // The splitter takes writable text, so it works on a copy of the literal.
    std::string buf = c.in;
    // Neither null nor a real address, so a pointer that the splitter leaves unset fails the
    // checks below.
    char* user = reinterpret_cast<char*>(1);
    char* domain = reinterpret_cast<char*>(1);
    EXPECT_EQ(rfc2822_mailbox_split(buf.data(), &user, &domain), c.rc) << c.in;
    // After an error the two pointers are not checked.
    if (c.rc != 0) continue;
    if (c.user == nullptr) {
      EXPECT_EQ(user, nullptr) << c.in;
    } else {
      ASSERT_NE(user, nullptr) << c.in;
      EXPECT_STREQ(user, c.user) << c.in;
    }
    if (c.domain == nullptr) {
      EXPECT_EQ(domain, nullptr) << c.in;
    } else {
      ASSERT_NE(domain, nullptr) << c.in;
      EXPECT_STREQ(domain, c.domain) << c.in;
    }
  }
}

}  // namespace
