// Site and path normalisers: the cases of the address and escape rules,
// the bounded strtol against the C library's, addresses against glibc's
// inet_aton (through Python's socket module) and random tokens against the
// Python reference tests/tools/url_deobf_peer.py.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "urlencode.h"
#include "urlencode_internal.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::PeerScript;
using orlinde_test::RunPython;
using orlinde_test::RunPythonScript;
using orlinde_test::SplitLines;

// Byte strings go through the normalisers here, and a result code and the output text are compared
// with what is expected. Site and Path wrap the two token functions in guarded buffers and return
// an Out, which both the tables and the Python comparisons check. The single-unit decoder and the
// bounded strtol are called directly. The Python comparisons build all inputs first, send them in
// one run and match the answers by line number, so the order of inputs must not change in between.
// They are skipped when Python exits with an error.
struct Out {
  int result;
  std::string text;
};

// The parser's rooms: a site gets its length plus 16, a path its length.
Out Site(const std::string &in, int room = -1) {
  if (room < 0) room = static_cast<int>(in.size()) + 16;
  // Room bytes of text, one for the NUL and a last guard byte that must still hold the fill value
  // after the call.
  std::vector<char> p(static_cast<size_t>(room) + 2, '\x7e');
  std::string txt = in;
  // The length goes in as the input size and comes back as the output size, which then cuts the
  // text out of the buffer.
  int len = static_cast<int>(in.size());
  const int r = url_domain_deobfuscate(p.data(), txt.data(), room, &len);
  EXPECT_EQ(p.back(), '\x7e') << "wrote past room and NUL";
  return {r, std::string(p.data(), static_cast<size_t>(len))};
}

Out Path(const std::string &in, int room = -1) {
  if (room < 0) room = static_cast<int>(in.size());
  std::vector<char> p(static_cast<size_t>(room) + 2, '\x7e');
  std::string txt = in;
  int len = static_cast<int>(in.size());
  const int r = url_path_deobfuscate(p.data(), txt.data(), room, &len);
  EXPECT_EQ(p.back(), '\x7e') << "wrote past room and NUL";
  return {r, std::string(p.data(), static_cast<size_t>(len))};
}

TEST(UrlDeobfuscate, Sites) {
  struct Case {
    std::string in;
    int result;
    std::string want;
  } cases[] = {
      {"%45%78%41.%43%4f%4d", 106, "exa.com"},
      {"Ex&#65;mple.COM", 106, "example.com"},
      {"0x7f.1", 105, "127.0.0.1"},
      {"017700000001", 105, "127.0.0.1"},
      {"2130706433", 105, "127.0.0.1"},
      {"127.1", 105, "127.0.0.1"},
      {"0X7F.0.0.01", 105, "127.0.0.1"},
      {"1.2.65535", 105, "1.2.255.255"},
      {"%3a%3affff%3a1.2.3.4", 105, "1.2.3.4"},
      {"::1.2.3.4", 105, "1.2.3.4"},
      {"1.2.3.4.5", 106, "1.2.3.4.5"},
      {"256.1.1.1", 106, "256.1.1.1"},
      {"1.2.3.", 106, "1.2.3."},
      {"08.1.1.1", 106, "08.1.1.1"},
      {"1.2.65536", 106, "1.2.65536"},
      {"4294967296", 106, "4294967296"},
      {"99999999999999999999999", 106, "99999999999999999999999"},
      {"1..2", 106, "1..2"},
      {"a.b", 106, "a.b"},
      {"", 106, ""},
  };
  for (const Case &c : cases) {
    Out o = Site(c.in);
    EXPECT_EQ(o.result, c.result) << c.in;
    EXPECT_EQ(o.text, c.want) << c.in;
  }
  // The address text must fit the room left after the decoded text.
  Out tight = Site("2130706433", 18);
  EXPECT_EQ(tight.result, 106);
  EXPECT_EQ(tight.text, "2130706433");
  EXPECT_EQ(Site("2130706433", 19).result, 105);
  // The room bounds the decoded text.
  EXPECT_EQ(Site("abcdef", 3).text, "abc");
}

// A "&#" takes up to three characters as its number: &#1000 reads 100, which is 'd', and leaves
// the last 0 as text. With fewer than three characters left, as in a final &#66, it stays literal.
// A semicolon right after the number is swallowed. Decoded bytes that are not allowed in a path
// are written back as lower-case escapes, so %E9 becomes %e9.
TEST(UrlDeobfuscate, Paths) {
  struct Case {
    std::string in;
    int room;  // -1: the token length
    std::string want;
  } cases[] = {
      {"/a%2Fb%41", -1, "/a/bA"},
      {"/a%20b", -1, "/a%20b"},
      {"/%E9", 100, "/%e9"},
      {"/%E9", -1, "/"},  // three bytes of room left: the byte is dropped
      {"/%E9x", -1, "/%e9x"},
      {"/a%4z", 100, "/a%04"},
      {"/a%4", -1, "/a%4"},
      {"/%", -1, "/%"},
      {"/&#100;x", -1, "/dx"},
      {"/&#65;&#66", -1, "/A&#66"},
      {"/&#1000", -1, "/d0"},
      {"/&#9;ab", -1, "/%09ab"},
      {"/&#x41;ab", -1, "/&#x41;ab"},  // no number: ordinary text
      {"/&# 12x", -1, "/%0cx"},
      {"/\xe9\x01", -1, "/\xe9\x01"},  // raw bytes are copied unchanged
      {"/abcdef", 3, "/ab"},
  };
  for (const Case &c : cases) {
    Out o = Path(c.in, c.room);
    EXPECT_EQ(o.result, URL_TOK_PATH_DONE);
    EXPECT_EQ(o.text, c.want) << c.in << " room " << c.room;
  }
  EXPECT_EQ(Path("").text, "");
  EXPECT_EQ(Path("/x", 0).text, "");
}

TEST(UrlDeobfuscate, OneUnitAdvancesTheCursor) {
  char text[] = "%41&#66;c";
  char *t = text;
  char out[8];
  int room = 8;
  // The last argument asks for lower case: %41 is 'A' and comes out as 'a', while the second call
  // passes 0 and keeps 'B'.
  urlsym_deobfuscate(out, &room, &t, 1);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(t, text + 3);
  urlsym_deobfuscate(out + 1, &room, &t, 0);
  EXPECT_EQ(out[1], 'B');
  // Three bytes of %41 and five of &#66; put the cursor on 'c'. Room fell by one for each
  // character written, not for each byte read.
  EXPECT_EQ(t, text + 8);
  EXPECT_EQ(room, 6);
}

TEST(UrlDeobfuscate, BoundedStrtolMatchesTheCLibrary) {
  // Every pair of bytes in base 16, and triples from the bytes that matter
  // to strtol in base 10.
  for (int a = 1; a < 256; ++a) {
    // Both loops start at 1 because a NUL would end the string early for strtol, while the bounded
    // version is told its length.
    for (int b = 1; b < 256; ++b) {
      const char s[3] = {static_cast<char>(a), static_cast<char>(b), '\0'};
      char *end = nullptr;
      const long want = std::strtol(s, &end, 16);
      // Starting at -1 shows up a call that leaves the count unset, since strtol's own count is 0
      // when it finds no number.
      int used = -1;
      const long got = urlenc_strtol_n(s, 2, 16, &used);
      ASSERT_EQ(got, want) << Hex(s, 2);
      ASSERT_EQ(used, end - s) << Hex(s, 2);
    }
  }
  // Signs, blanks, the x of a hex prefix and a byte above 0x7f are mixed with digits. The 14
  // characters give 14*14*14 = 2744 triples.
  const std::string alphabet = std::string("0159+- \t\n;xXa\x80", 14);
  for (char x : alphabet)
    for (char y : alphabet)
      for (char z : alphabet) {
        const char s[4] = {x, y, z, '\0'};
        char *end = nullptr;
        const long want = std::strtol(s, &end, 10);
        int used = -1;
        ASSERT_EQ(urlenc_strtol_n(s, 3, 10, &used), want) << Hex(s, 3);
        ASSERT_EQ(used, end - s) << Hex(s, 3);
      }
}

// Address forms against glibc's inet_aton.
TEST(UrlDeobfuscate, AddressesMatchInetAton) {
  std::vector<std::string> forms = {"0x7f.1", "017700000001", "2130706433", "127.1", "1.2.3.4",
                                    "1.2.3.4.5", "256.1.1.1", "1.2.3.", "08.1.1.1", "a.b",
                                    "0", "0.0", "255.255.255.255", "0xffffffff", "037777777777",
                                    "0x100000000", "1.0x1000000", "1.2.0x10000", "1.2.3.0x100"};
  std::mt19937 rng(13);
  for (int i = 0; i < 1500; ++i) {
    std::string s;
    // Up to five parts, one more than an address may have, so refusals are covered too.
    const int parts = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < parts; ++k) {
      if (k) s += '.';
      char buf[32];
      switch (rng() % 6) {
        case 0: std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(rng() % 300)); break;
        case 1: std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(rng())); break;
        // The random shift spreads values over all magnitudes up to 32 bits. The constant must be
        // 64 bits wide, as a shift by 32 is undefined on a 32-bit type.
        case 2: std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(rng() % (1ull << (rng() % 33)))); break;
        case 3: std::snprintf(buf, sizeof buf, rng() % 2 ? "0x%x" : "0X%X", static_cast<unsigned>(rng() >> (rng() % 32))); break;
        // Decimal digits behind a leading 0 give valid octal such as 017 as well as invalid forms
        // such as 08 or 099.
        case 4: std::snprintf(buf, sizeof buf, "0%u", static_cast<unsigned>(rng() % 100)); break;
        default: buf[0] = '\0'; break;  // an empty part
      }
      s += buf;
    }
    if (rng() % 20 == 0) s += '.';
    forms.push_back(s);
  }
  std::string input;
  for (const std::string &f : forms) input += f + "\n";
  // Refused forms print "-", so each input line yields one output line, and line i answers
  // forms[i]. Dropping the piece after the last newline still keeps a form that is itself empty.
  auto peer = RunPython(
      "import socket, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    try:\n"
      "        print(socket.inet_ntoa(socket.inet_aton(line)))\n"
      "    except OSError:\n"
      "        print('-')\n",
      {}, input);
  if (peer.status != 0) GTEST_SKIP() << "python3 socket peer not available";
  const auto lines = SplitLines(peer.out);
  ASSERT_EQ(lines.size(), forms.size());
  for (size_t i = 0; i < forms.size(); ++i) {
    Out o = Site(forms[i]);
    if (lines[i] == "-") {
      EXPECT_EQ(o.result, URL_TOK_SITE_NAME) << forms[i] << " gave " << o.text;
    } else {
      EXPECT_EQ(o.result, URL_TOK_SITE_ADDR) << forms[i];
      EXPECT_EQ(o.text, lines[i]) << forms[i];
    }
  }
}

// Random site and path tokens against the Python reference.
TEST(UrlDeobfuscate, MatchesPythonReferenceOnRandomTokens) {
  std::mt19937 rng(110);
  const std::string plain = "aBz09.-_~/:@x";
  // The percent case draws from the whole string, the "&#" case from its first 14 characters, the
  // digits and a to d. Each character is left out one time in eight, which gives escapes that are
  // cut short.
  const std::string after = "0123456789abcdefABCDEF g+-x;\x80";
  std::vector<std::string> kinds, texts;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    for (size_t n = 1 + rng() % 12; n > 0; --n) {
      switch (rng() % 7) {
        case 0: case 1: t += plain[rng() % plain.size()]; break;
        case 2: t += '%'; for (int k = 0; k < 2; ++k) if (rng() % 8) t += after[rng() % after.size()]; break;
        case 3: t += "&#"; for (int k = 0; k < 3; ++k) if (rng() % 8) t += after[rng() % 14]; break;
        case 4: { static const char *const f[] = {"0x7f", "017", "255", "::ffff:", "%3a", ".", "1", "0"}; t += f[rng() % 8]; break; }
        case 5: t += static_cast<char>(0x80 + rng() % 128); break;
        default: t += std::to_string(rng() % 70000); break;
      }
    }
    kinds.push_back(rng() % 2 ? "S" : "P");
    texts.push_back(t);
  }
  std::string input;
  // Hex keeps blanks and bytes above 0x7f intact on the way to the script. The room is not sent,
  // so the expected lines have to suit the default rooms of Site and Path.
  for (size_t i = 0; i < texts.size(); ++i) input += kinds[i] + " " + Hex(texts[i]) + "\n";
  auto peer = RunPythonScript(PeerScript("url_deobf_peer.py"), {}, input);
  if (peer.status != 0) GTEST_SKIP() << "python3 reference peer not available";
  const auto lines = SplitLines(peer.out);
  ASSERT_EQ(lines.size(), texts.size());
  int compared = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (lines[i] == "skip") continue;
    Out o = kinds[i] == "S" ? Site(texts[i]) : Path(texts[i]);
    EXPECT_EQ(std::to_string(o.result) + " " + Hex(o.text), lines[i]) << kinds[i] << " " << Hex(texts[i]);
    ++compared;
  }
  // The script may answer "skip" for a token; this floor, out of 3000 tokens, stops the test from
  // passing with little compared.
  EXPECT_GT(compared, 2000) << "too many texts skipped";
}

}  // namespace
