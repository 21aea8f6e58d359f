// Part decoders of the pattern scanner and the boundary check: edge cases,
// and differential runs against Python's base64, quopri and
// email.header.decode_header.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "psdk_decode_internal.h"

namespace {

// A scanner record with one open boundary (or none).
struct Bounds {
  p_scanner s{};
  mp_bound b{};
  explicit Bounds(const char *boundary = nullptr) {
    std::memset(&s, 0, sizeof s);
    if (boundary != nullptr) {
      b.bound_len = static_cast<uint16_t>(std::strlen(boundary));
      std::memcpy(b.bound, boundary, b.bound_len + 1);
      s.bound_stack = &b;
    }
  }
};

struct Decoded {
  std::string out;
  size_t next;  // offset of the stop position
  size_t read;
};

// Decodes `in` in place (the decoders' normal use) with an exact-size copy.
Decoded Decode(psdk_decoder d, const std::string &in, p_scanner *s, bool chunked) {
  std::vector<char> buf(in.begin(), in.end());
  buf.push_back('\0');  // room for the sanitizers to see nothing beyond len
  char *next = nullptr;
  size_t read = 12345;
  int n = d(buf.data(), buf.data(), static_cast<int>(in.size()), s, &next, chunked ? &read : nullptr);
  return {std::string(buf.data(), n > 0 ? n : 0), static_cast<size_t>(next - buf.data()), read};
}

TEST(PsdkDecode, TransferDecoders) {
  const struct {
    const char *name;
    psdk_decoder d;
    std::string in;
    bool chunked;
    std::string out;
    size_t next, read;
  } cases[] = {
      {"b64 plain", psdk_base64_decode, "QUJD", false, "ABC", 4, 0},
      {"b64 one pad", psdk_base64_decode, "QUI=", false, "AB", 4, 0},
      {"b64 two pads", psdk_base64_decode, "QQ==", false, "A", 4, 0},
      {"b64 breaks and blanks", psdk_base64_decode, "QU\r\nJ D\nRA", false, "ABCD", 10, 0},
      {"b64 chunked pad", psdk_base64_decode, "QUI=", true, "AB", 4, 4},
      {"b64 chunked cut group", psdk_base64_decode, "QUJDRA", true, "ABC", 4, 4},
      {"b64 junk only", psdk_base64_decode, "!!!", false, "", 3, 0},
      {"qp escaped equals", psdk_quotedpr_decode, "a=3Db", false, "a=b", 5, 0},
      {"qp soft breaks", psdk_quotedpr_decode, "a=\nb=\r\nc", false, "abc", 8, 0},
      {"qp underscore", psdk_quotedpr_decode, "a_b", false, "a b", 3, 0},
      {"qp lower-case hex", psdk_quotedpr_decode, "=c3=A9", false, "\xc3\xa9", 6, 0},
      {"qp bad escape kept", psdk_quotedpr_decode, "a=zzb=", false, "a=zzb=", 6, 0},
      {"qp bad escape ends chunk", psdk_quotedpr_decode, "a=zzb", true, "a", 1, 1},
      {"qp cut escape ends chunk", psdk_quotedpr_decode, "ab=4", true, "ab", 2, 2},
      {"identity", psdk_dummy_decode, "text", false, "", 4, 0},
  };
  for (const auto &c : cases) {
    Decoded got = Decode(c.d, c.in, nullptr, c.chunked);
    if (c.d != psdk_dummy_decode) {
      EXPECT_EQ(got.out, c.out) << c.name;
    }
    EXPECT_EQ(got.next, c.next) << c.name;
    if (c.chunked) {
      EXPECT_EQ(got.read, c.read) << c.name;
    }
  }
}

TEST(PsdkDecode, BoundaryEndsThePart) {
  // A closing delimiter: the part ends before its line break, the boundary
  // goes to the free list, the next position lies after the final break.
  const std::string tail = "\r\n--abc--\r\n\r\nnext";
  const struct {
    psdk_decoder d;
    std::string body, decoded;
  } cases[] = {
      {psdk_dummy_decode, "text", ""},
      {psdk_base64_decode, "QUJD", "ABC"},
      {psdk_quotedpr_decode, "a=3Db", "a=b"},
      // Base64 without its padding, and blank lines before the delimiter:
      // the delimiter line still ends the part and is not taken for text.
      {psdk_base64_decode, "QUJDRA", "ABCD"},
      {psdk_base64_decode, "QUJD\r\n\r\n", "ABC"},
      {psdk_base64_decode, "QUJDRA\r\n", "ABCD"},
  };
  for (const auto &c : cases) {
    Bounds b("abc");
    const std::string in = c.body + tail;
    std::vector<char> buf(in.begin(), in.end());
    char *next = nullptr;
    size_t read = 0;
    int n = c.d(buf.data(), buf.data(), static_cast<int>(buf.size()), &b.s, &next, &read);
    if (c.d == psdk_dummy_decode) {
      EXPECT_EQ(n, static_cast<int>(c.body.size()));
      EXPECT_EQ(read, c.body.size());
    } else {
      EXPECT_EQ(std::string(buf.data(), n), c.decoded);
    }
    EXPECT_EQ(std::string(next, buf.data() + buf.size() - next), "next");
    EXPECT_EQ(b.s.bound_stack, nullptr);
    EXPECT_EQ(b.s.bound_free, &b.b);
  }
  // A delimiter that is not the closing one keeps the boundary open.
  Bounds open("abc");
  std::string in = "x\n--abc\nnext";
  Decoded got = Decode(psdk_dummy_decode, in, &open.s, false);
  EXPECT_EQ(got.next, 8u);
  EXPECT_EQ(open.s.bound_stack, &open.b);
}

TEST(PsdkDecode, CheckBound) {
  const struct {
    const char *name;
    std::string in;
    int bol;
    int want;
    size_t after;
  } cases[] = {
      {"hyphens at the start", "--abc\nrest", 1, 1, 6},
      {"hyphens, not at line start", "--abc\nrest", 0, 0, 0},
      {"LF form anywhere", "\n--abc\nrest", 0, 1, 7},
      {"CR LF form", "\r\n--abc\r\n\r\nrest", 0, 1, 11},
      {"CR without LF", "\r--abc\nrest", 1, 0, 0},
      {"line break first clears bol", "\n\n--abc\nrest", 1, 0, 0},
      {"other boundary", "\n--abd\nrest", 0, 0, 0},
      {"boundary as long as what is left", "\n--", 0, 0, 0},
      {"cut delimiter", "\n--ab", 0, 0, 0},
  };
  for (const auto &c : cases) {
    Bounds b("abc");
    std::vector<char> buf(c.in.begin(), c.in.end());
    char *p = buf.data();
    EXPECT_EQ(psdk_decode_check_bound(&b.s, &p, buf.data() + buf.size(), c.bol), c.want) << c.name;
    EXPECT_EQ(static_cast<size_t>(p - buf.data()), c.after) << c.name;
  }
  // No scanner, or no open boundary: never a delimiter.
  char text[] = "\n--abc\nrest";
  char *p = text;
  EXPECT_EQ(psdk_decode_check_bound(nullptr, &p, text + 11, 1), 0);
  Bounds none;
  EXPECT_EQ(psdk_decode_check_bound(&none.s, &p, text + 11, 1), 0);
  // The closing "--" with 3 or fewer bytes left is not taken as closing.
  Bounds b("abc");
  char close[] = "\n--abc--\n";
  p = close;
  EXPECT_EQ(psdk_decode_check_bound(&b.s, &p, close + 9, 0), 1);
  EXPECT_EQ(b.s.bound_stack, &b.b);
}

// RFC 2047 decoder: the result and the output bytes, with an exact-size
// output buffer (one guard byte checked afterwards).
struct Hdr {
  int n;
  std::string out;
  bool guard_ok;
};

Hdr Rfc2047(const std::string &in, size_t out_len) {
  std::vector<char> out(out_len + 1, '#');
  int n = psdk_rfc2047_decode_chunk(nullptr, out.data(), out_len, in.data(), in.size());
  size_t used = n >= 0 ? static_cast<size_t>(n) : (n == -1 ? out_len : 0);
  return {n, std::string(out.data(), std::min(used, out_len)), out[out_len] == '#'};
}

TEST(PsdkDecode, Rfc2047) {
  const std::string cs63(63, 'c'), cs64(64, 'c');
  const struct {
    const char *name;
    std::string in;
    size_t out_len;
    int want;
    std::string out;
  } cases[] = {
      {"text around a Q word", "pre =?utf-8?Q?caf=C3=A9_x?= post", 100, 7, "caf\xc3\xa9 x"},
      {"two words", "=?a?B?QUJD?= mid =?a?q?d_e?=", 100, 6, "ABCd e"},
      {"no encoded word", "plain value", 100, 11, "plain value"},
      {"unknown letter", "=?utf-8?X?abc?=", 100, -2, ""},
      {"charset of 64", "=?" + cs64 + "?Q?abc?=", 100, -2, ""},
      {"charset of 63", "=?" + cs63 + "?Q?abc?=", 100, 3, "abc"},
      {"language suffix", "=?utf-8*en?Q?x_y?=", 100, 3, "x y"},
      {"two-character text: raw", "=?a?B?QQ?=", 100, 10, "=?a?B?QQ?="},
      {"raw does not fit", "plain value", 5, -1, "plain"},
      {"no closing", "=?a?Q?abc", 100, 9, "=?a?Q?abc"},
      {"decoded fills the room", "=?a?B?QUJDREVG?=", 4, 3, "ABC"},
  };
  for (const auto &c : cases) {
    Hdr got = Rfc2047(c.in, c.out_len);
    EXPECT_EQ(got.n, c.want) << c.name;
    if (c.want != -2) {
      EXPECT_EQ(got.out, c.out) << c.name;
    }
    EXPECT_TRUE(got.guard_ok) << c.name << ": wrote past the output length";
  }
  // Decoded words are NUL-terminated; a raw copy is not.
  char out[16];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(psdk_rfc2047_decode_chunk(nullptr, out, sizeof out, "=?a?Q?abc?=", 11), 3);
  EXPECT_STREQ(out, "abc");
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(psdk_rfc2047_decode_chunk(nullptr, out, sizeof out, "abc", 3), 3);
  EXPECT_EQ(out[3], '#');
  EXPECT_EQ(psdk_rfc2047_decode_chunk(nullptr, out, 0, "abc", 3), 0);
  EXPECT_EQ(psdk_rfc2047_decode_chunk(nullptr, out, sizeof out, "", 0), 0);
  EXPECT_EQ(out[0], '\0');
  // Encoded text longer than one 256-byte chunk, with a Q escape across the
  // chunk edge.
  std::string q = std::string(255, 'a') + "=C3=A9" + std::string(300, 'b');
  Hdr got = Rfc2047("=?utf-8?Q?" + q + "?=", 8190);
  EXPECT_EQ(got.out, std::string(255, 'a') + "\xc3\xa9" + std::string(300, 'b'));
}

TEST(PsdkDecode, AgainstPython) {
  orlinde_test::CommandResult r = orlinde_test::RunPythonScript(
      orlinde_test::PeerScript("psdk_decode_peer.py"), {"20261217", "150"});
  if (r.status != 0) GTEST_SKIP() << "python3 peer not available";
  std::istringstream is(r.out);
  std::string kind, in_hex, want_hex;
  int n = 0;
  while (is >> kind >> in_hex >> want_hex) {
    const std::string in = orlinde_test::Unhex(in_hex), want = orlinde_test::Unhex(want_hex);
    ++n;
    if (kind == "B64" || kind == "QP") {
      psdk_decoder d = kind == "B64" ? psdk_base64_decode : psdk_quotedpr_decode;
      EXPECT_EQ(orlinde_test::Hex(Decode(d, in, nullptr, false).out), want_hex) << kind << " " << in;
    } else {
      Hdr got = Rfc2047(in, 8190);
      EXPECT_EQ(orlinde_test::Hex(got.out), want_hex) << in;
      EXPECT_EQ(got.n, static_cast<int>(want.size())) << in;
    }
  }
  EXPECT_EQ(n, 450);
}

}  // namespace
