// UTF-8 stepping, decoding, encoding and lower-casing; lower-casing of every
// code point is compared with Python's str.lower().
#include "qelsdk_utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk_handle.h"
#include "qelsdk_tokens.h"
#include "qelsdk_unicode_internal.h"

namespace {

using qelsdk_unicode::Category;

using orlinde_test::Hex;

std::string utf8(unsigned cp) {
  char buf[8];
  const int n = qelsdk_uchar_to_utf8(cp, buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(n));
}

// Lower-cases `in` with the given room (the buffer itself is larger, to catch
// writes past the room) and returns the output.
std::string strdown(const std::string &in, int room, int *ret = nullptr, unsigned max_len = ~0u) {
  std::vector<char> buf(static_cast<size_t>(room > 0 ? room : 0) + 16, '#');
  const unsigned len = max_len == ~0u ? static_cast<unsigned>(in.size()) : max_len;
  const int n = qelsdk_utf8_strdown(in.c_str(), len, buf.data(), room);
  if (ret) *ret = n;
  for (size_t i = static_cast<size_t>(n); i < buf.size(); ++i)
    EXPECT_EQ(buf[i], '#') << "byte " << i << " written past the result for " << Hex(in);
  return std::string(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
}

TEST(Utf8Test, StrdownCases) {
  const std::string S = "\xCE\xA3", s = "\xCF\x83", fs = "\xCF\x82";
  const struct {
    const char *name;
    std::string in;
    int room;
    std::string want;
  } cases[] = {
      {"ascii", "ABC", 1023, "abc"},
      {"sigma inside and at the end", S + "\xCE\x91" + S, 1023, s + "\xCE\xB1" + fs},
      {"sigma before a full stop", S + ".", 1023, fs + "."},
      {"sigma before a lowercase letter", S + "a", 1023, s + "a"},
      {"sigma alone", S, 1023, fs},
      {"sigma before a truncated sequence", S + "\xCE", 1023, fs + "\xCE"},
      {"dotted capital I expands", "\xC4\xB0", 1023, "i\xCC\x87"},
      {"titlecase dz", "\xC7\x85", 1023, "\xC7\x86"},
      {"greek titlecase with prosgegrammeni", "\xE1\xBE\x88", 1023, "\xE1\xBE\x80"},
      {"roman numeral stays", "\xE2\x85\xAB", 1023, "\xE2\x85\xAB"},
      {"circled letter stays", "\xE2\x92\xB6", 1023, "\xE2\x92\xB6"},
      {"cherokee stays", "\xE1\x8E\xA0\xE1\x8F\xB4", 1023, "\xE1\x8E\xA0\xE1\x8F\xB4"},
      {"deseret capital", "\xF0\x90\x90\x80", 1023, "\xF0\x90\x90\xA8"},
      {"lone lead byte at the end", "A\xC3", 1023, "a\xC3"},
      {"stray continuation copies the rest", "A\x80" "BC", 1023, "a\x80" "BC"},
      {"bad lead 0xFE copies the rest", "\xFE" "AB", 1023, "\xFE" "AB"},
      {"undecodable pair copied", "\xC3\x28" "A", 1023, "\xC3\x28" "a"},
      {"overlong capital A lowered", "\xC1\x81", 1023, "a"},
      {"one byte of room stays free", "ABCD", 3, "ab"},
      {"two-byte char needs room 3", "\xC3\x80", 2, ""},
      {"first misfit ends the output", "a\xC3\x80" "b", 3, "a"},
      {"tail fills the whole room", "a\x80xyz", 3, "a\x80x"},
      {"eight ASCII bytes with room 9", "ABCDEFGH", 9, "abcdefgh"},
      {"eight ASCII bytes with room 8", "ABCDEFGH", 8, "abcdefg"},
      {"eight bytes with a NUL stop at it", std::string("ABC\0EFGH", 8), 1023, "abc"},
      {"ASCII run ends in a two-byte letter", "ABCDEFG\xC3\x84" "XYZ", 1023, "abcdefg\xC3\xA4" "xyz"},
      {"cyrillic capitals", "\xD0\x96\xD0\x90\xD0\x91", 1023, "\xD0\xB6\xD0\xB0\xD0\xB1"},
      {"capital whose small form has three bytes", "\xC8\xBA", 1023, "\xE2\xB1\xA5"},
      {"overlong three-byte capital A lowered", "\xE0\x81\x81", 1023, "a"},
      {"three-byte capital lowered", "\xE1\xB8\x80", 1023, "\xE1\xB8\x81"},
      {"kelvin sign to ASCII", "\xE2\x84\xAA", 1023, "k"},
      {"surrogate form copied", "\xED\xA0\x80", 1023, "\xED\xA0\x80"},
      {"two-byte letter needs room 3, has it", "\xD0\x96", 3, "\xD0\xB6"},
      {"three-byte char needs room 4", "\xE4\xB8\x80", 3, ""},
      {"two-byte char cut by the end", "A\xD0", 1023, "a\xD0"},
      {"three-byte char cut by the end", "\xE4\xB8", 1023, "\xE4\xB8"},
      {"room 0", "ABC", 0, ""},
      {"negative room", "ABC", -5, ""},
  };
  for (const auto &c : cases) {
    int ret = -1;
    const std::string got = strdown(c.in, c.room, &ret);
    EXPECT_EQ(got, c.want) << c.name << ": got " << Hex(got) << ", want " << Hex(c.want);
    EXPECT_EQ(ret, static_cast<int>(c.want.size())) << c.name;
  }
}

TEST(Utf8Test, StrdownStopsAtNulAndMaxLenAndCounts) {
  int ret = 0;
  EXPECT_EQ(strdown(std::string("AB\0CD", 5), 1023, &ret, 5), "ab");
  EXPECT_EQ(strdown("ABCDEF", 1023, &ret, 3), "abc");
  EXPECT_EQ(strdown(std::string("\xC3\0AB", 4), 1023, &ret, 4), "\xC3");  // the NUL ends a bad sequence
  // A sequence cut by max_len is copied unchanged as the tail.
  EXPECT_EQ(strdown("A\xC3\x80", 1023, &ret, 2), "a\xC3");
  // Sigma whose follower lies past max_len is final.
  EXPECT_EQ(strdown("\xCE\xA3" "a", 1023, &ret, 2), "\xCF\x82");

  // Without a buffer: the length of the whole lower-cased text, tail included.
  const struct {
    std::string in;
    int want;
  } counts[] = {{"ABC", 3}, {"\xC4\xB0", 3}, {"A\x80xyz", 5}, {"", 0}, {"\xCE\xA3\xCE\xA3", 4}};
  for (const auto &c : counts)
    EXPECT_EQ(qelsdk_utf8_strdown(c.in.c_str(), static_cast<unsigned>(c.in.size()), nullptr, 0), c.want)
        << Hex(c.in);
  EXPECT_EQ(qelsdk_utf8_strdown(nullptr, 3, nullptr, 0), 0);
}

// A text lower-cases as its characters do one by one, each written whole
// while its bytes are fewer than the room left: runs of two-byte letters
// and of three-byte characters (capital and small, those whose lower-case
// form is longer or shorter among them) between ASCII and four-byte
// characters, at every room and without a buffer.
TEST(Utf8Test, StrdownOfATextIsItsCharactersInTurn) {
  const std::vector<std::string> twoByte = {
      "\xD0\x96", "\xD0\xB6", "\xCE\x91", "\xCE\xB1", "\xC3\x84",
      "\xC3\xA9", "\xC4\xB0", "\xC8\xBA", "\xD5\x80", "\xDF\xBF"};
  const std::vector<std::string> threeByte = {
      "\xE4\xB8\x80", "\xE3\x81\x82", "\xE0\xB8\xAA", "\xED\x9A\x8C", "\xE2\x84\xAA",
      "\xEF\xBC\xA1", "\xE1\xBA\x9E", "\xE2\x80\x94"};
  const std::vector<std::string> others = {"\xC2\xA0", "A", "z", "7", "\xF0\x9F\x98\x80"};
  std::mt19937 gen(81);
  for (int round = 0; round < 400; ++round) {
    // Mostly characters of one length, so that runs of them are common.
    const std::vector<std::string>& script = round % 2 == 0 ? twoByte : threeByte;
    std::vector<std::string> lowered;
    std::string text;
    const size_t n = 1 + gen() % 24;
    for (size_t k = 0; k < n; ++k) {
      const unsigned r = gen() % 8;
      const std::string& p = r == 0   ? others[gen() % others.size()]
                             : r == 1 ? (round % 2 == 0 ? threeByte : twoByte)[gen() % 8]
                                      : script[gen() % script.size()];
      text += p;
      lowered.push_back(strdown(p, 64));
    }
    std::string whole;
    for (const std::string& l : lowered) whole += l;
    EXPECT_EQ(qelsdk_utf8_strdown(text.c_str(), static_cast<unsigned>(text.size()), nullptr, 0),
              static_cast<int>(whole.size()))
        << Hex(text);
    for (int room = 1; room <= static_cast<int>(whole.size()) + 2; ++room) {
      std::string want;
      for (const std::string& l : lowered) {
        if (want.size() + l.size() >= static_cast<size_t>(room)) break;
        want += l;
      }
      int ret = 0;
      ASSERT_EQ(Hex(strdown(text, room, &ret)), Hex(want)) << Hex(text) << " room " << room;
      EXPECT_EQ(ret, static_cast<int>(want.size()));
    }
  }
}

// Lower-casing what has been lower-cased changes nothing: every code point's
// lower-case form holds no capital or titlecase letter and no capital sigma
// (the one character whose form depends on what follows). Callers rely on
// this to lower-case a token once and pass it on as lowered.
TEST(Utf8Test, StrdownTwiceChangesNothing) {
  // Plain buffers: over two million calls.
  for (unsigned cp = 1; cp <= 0x10FFFF; ++cp) {
    char in[8], once[16], twice[16];
    const int len = qelsdk_uchar_to_utf8(cp, in, sizeof in);
    for (const int follow : {0, 1}) {  // alone, then before a letter
      if (follow) in[len] = 'a';
      const unsigned in_len = static_cast<unsigned>(len + follow);
      const int n1 = qelsdk_utf8_strdown(in, in_len, once, sizeof once - 1);
      const int n2 = qelsdk_utf8_strdown(once, static_cast<unsigned>(n1), twice, sizeof twice - 1);
      if (n2 != n1 || std::memcmp(once, twice, static_cast<size_t>(n1)) != 0) {
        FAIL() << std::hex << "U+" << cp << (follow ? " before a letter" : "") << ": got "
               << Hex(std::string(twice, static_cast<size_t>(n2))) << ", want "
               << Hex(std::string(once, static_cast<size_t>(n1)));
      }
    }
  }
  // Overlong forms, stray continuation bytes, bad and cut sequences.
  for (const std::string in : {"\xC1\x81", "\xE0\x81\x81", "\x80\x41", "A\xFE\x41", "\xCE\xA3\xCE",
                               "\xF8\x88\x80\x80\x80", "\xC3\x41\xC3\x80"}) {
    const std::string once = strdown(in, 1023);
    EXPECT_EQ(strdown(once, 1023), once) << Hex(in);
  }
}

// The same through qelsdk_lower_token on texts longer than its 1,023 bytes,
// so that characters of every length, a cut sequence and a bad tail meet the
// limit: seeded random mixes of ASCII, two-, three- and four-byte letters,
// capital sigma, the expanding dotted capital I and undecodable bytes.
TEST(Utf8Test, LowerTokenTwiceChangesNothing) {
  const std::vector<std::string> pieces = {"A", "z", " ", "\xC3\x84", "\xCE\xA3", "\xC4\xB0", "\xD0\x96",
                                           "\xE1\xBA\x9E", "\xE2\x84\xAA", "\xF0\x90\x90\x80", "\xFF",
                                           "\xC3", "\x80"};
  std::mt19937 rng(78);
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    const size_t target = 1000 + rng() % 80;
    while (in.size() < target) in += pieces[rng() % pieces.size()];
    char once[1024], twice[1024];
    size_t once_len = sizeof once, twice_len = sizeof twice;
    ASSERT_EQ(qelsdk_lower_token(THEWORD, in.data(), in.size(), once, &once_len), 0);
    ASSERT_EQ(qelsdk_lower_token(THEWORD, once, once_len, twice, &twice_len), 0);
    ASSERT_EQ(std::string(twice, twice_len), std::string(once, once_len)) << "round " << round;
  }
}

TEST(Utf8Test, DecodeEncodeAndStep) {
  const struct {
    std::string in;
    unsigned want;
  } decode[] = {
      {"A", 'A'},
      {"\xC3\x28", QELSDK_UTF8_INVALID},
      {"\xC0\x80", 0},
      {"\xE2\x82\xAC", 0x20AC},
      {"\xF0\x9F\x98\x80", 0x1F600},
      {"\xF8\x88\x80\x80\x80", 0x200000},
      {"\xFD\xBF\xBF\xBF\xBF\xBF", 0x7FFFFFFF},
      {"\xED\xA0\x80", 0xD800},
      {"\x80", QELSDK_UTF8_INVALID},
      {"\xFE", QELSDK_UTF8_INVALID},
      {"\xE2\x82", QELSDK_UTF8_INVALID},  // the NUL is no continuation byte
  };
  for (const auto &c : decode) {
    const unsigned got = qelsdk_utf8_get_char(c.in.c_str());
    EXPECT_EQ(got, c.want) << Hex(c.in) << ": got " << std::hex << got << ", want " << c.want;
  }

  const struct {
    unsigned cp;
    int outlen;
    int ret;
    std::string written;
  } encode[] = {
      {0x20AC, 3, 3, ""},
      {0x20AC, 4, 3, "\xE2\x82\xAC"},
      {0x41, 1, 1, ""},
      {0x41, 2, 1, "A"},
      {0x7FF, 8, 2, "\xDF\xBF"},
      {0xFFFF, 8, 3, "\xEF\xBF\xBF"},
      {0x10FFFF, 8, 4, "\xF4\x8F\xBF\xBF"},
      {0x10000, 0, 4, ""},
      {0x10000, -1, 4, ""},
  };
  for (const auto &c : encode) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(qelsdk_uchar_to_utf8(c.cp, buf, c.outlen), c.ret) << std::hex << c.cp;
    EXPECT_EQ(std::string(buf, c.written.size()), c.written) << std::hex << c.cp;
    EXPECT_EQ(buf[c.written.size()], '#') << std::hex << c.cp;
  }
  EXPECT_EQ(qelsdk_uchar_to_utf8(0x20AC, nullptr, 8), 3);

  // Lead-byte lengths, and encode/decode agreeing on every code point.
  for (int b = 0; b < 256; ++b) {
    const int want = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : b < 0xFC ? 5 : b < 0xFE ? 6 : 1;
    EXPECT_EQ(utf8_skip_data[b], want) << "lead " << b;
    const char p[2] = {static_cast<char>(b), 0};
    EXPECT_EQ(qelsdk_utf8_next_char(p) - p, want) << "lead " << b;
  }
  for (unsigned cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::string e = utf8(cp);
    ASSERT_EQ(qelsdk_utf8_get_char(e.c_str()), cp == 0 ? 0u : cp) << std::hex << cp;
  }
}

TEST(Utf8Test, LengthCatToLowerCompare) {
  EXPECT_EQ(qelsdk_utf8_length("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4);
  EXPECT_EQ(qelsdk_utf8_length("a\xE2\x82"), 2);  // cut short by the NUL
  EXPECT_EQ(qelsdk_utf8_length(""), 0);
  EXPECT_EQ(qelsdk_utf8_length(nullptr), 0);

  const struct {
    const char *s1;
    int len1;
    const char *s2;
    int len2;
    std::string want;
  } cats[] = {
      {"a\xC3\xA9", 1, "\xE2\x82\xAC" "x", 2, "a\xE2\x82\xAC" "x"},
      {nullptr, 3, "xyz", 2, "xy"},
      {"ab", 5, "cd", 5, "abcd"},  // copying stops at the terminators
      {"a\xE2", 2, "", 0, "a\xE2"},
      {"", 0, "", 0, ""},
  };
  for (const auto &c : cats) {
    char *got = qelsdk_utf8_cat(c.s1, c.len1, c.s2, c.len2);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), c.want) << "got " << Hex(got) << ", want " << Hex(c.want);
    std::free(got);
  }

  const struct {
    const char *in;
    std::string want;
  } lowers[] = {
      {"\xC3\x80" "B\xCE\xA3", "\xC3\xA0" "b\xCF\x83"},
      {"\xC4\xB0", "i"},  // simple mapping only
      {"\xC7\x85", "\xC7\x86"},
      {"x\x80y", "x\xEF\xBF\xBDy"},  // an undecodable byte becomes U+FFFD
  };
  for (const auto &c : lowers) {
    char *got = qelsdk_utf8_tolower(c.in);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), c.want) << "got " << Hex(got) << ", want " << Hex(c.want);
    std::free(got);
  }
  EXPECT_EQ(qelsdk_utf8_tolower(nullptr), nullptr);

  const struct {
    const char *a;
    int la;
    const char *b;
    int lb;
    int want;
  } cmps[] = {{"ab", 2, "ac", 2, -1}, {"ab", 2, "abc", 3, 1}, {"ac", 2, "ab", 2, 1},
              {"ab", 2, "ab", 2, 0},  {"\xFF", 1, "a", 1, 1},   {"", 0, "", 0, 0}};
  for (const auto &c : cmps)
    EXPECT_EQ(qelsdk_utf8_cmp(c.a, c.la, c.b, c.lb), c.want) << c.a << " vs " << c.b;
}

TEST(Utf8Test, CategoryData) {
  const struct {
    unsigned cp;
    Category want;
  } cases[] = {
      {'A', Category::Lu},      {'a', Category::Ll},       {0x01C5, Category::Lt}, {0x0905, Category::Lo},
      {0x2160, Category::Nl},   {0x24B6, Category::So},    {0x13A0, Category::Lo}, {0x1E9E, Category::Cn},
      {0x2C6D, Category::Cn},   {0xE0001, Category::Cf},   {0x2FB00, Category::Cn}, {0xDFFFF, Category::Cn},
      {0xF0000, Category::Co},  {0x10FFFD, Category::Co},  {0x110000, Category::Cn}, {0xFFFFFFFF, Category::Cn},
      {0xD800, Category::Cs},   {0x20000, Category::Lo},   {0x1D400, Category::Lu},
  };
  for (const auto &c : cases)
    EXPECT_EQ(qelsdk_unicode::category(c.cp), c.want)
        << std::hex << c.cp << ": got " << static_cast<int>(qelsdk_unicode::category(c.cp)) << ", want "
        << static_cast<int>(c.want);
}

// Python's lower() of every code point that it changes.
std::map<unsigned, std::string> python_lower() {
  std::map<unsigned, std::string> out;
  const auto peer = orlinde_test::RunPython(
      "import sys\n"
      "for c in range(0x110000):\n"
      "  if 0xD800 <= c <= 0xDFFF: continue\n"
      "  l = chr(c).lower()\n"
      "  if l != chr(c): print('%X %s' % (c, l.encode('utf-8').hex()))\n");
  for (const std::string &line : orlinde_test::SplitLines(peer.out)) {
    unsigned cp;
    char hexs[200];
    if (std::sscanf(line.c_str(), "%X %199s", &cp, hexs) != 2) continue;
    out[cp] = orlinde_test::Unhex(hexs);
  }
  return out;
}

// Every code point lower-cased alone. Python knows a newer Unicode version,
// so it may lower-case letters that Unicode 5.0.0 lacks or classifies
// otherwise; those must be left unchanged here and must not be Lu or Lt in
// our data. Every mapping made here must agree with Python. Capital sigma
// alone differs by design (final form when no letter follows) and has its
// own cases above.
TEST(Utf8Test, LowerCasingAgreesWithPython) {
  const std::map<unsigned, std::string> py = python_lower();
  ASSERT_GT(py.size(), 1000u) << "no output from " << ORLINDE_PYTHON;
  int changed = 0, newer_only = 0;
  for (unsigned cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp == 0x03A3) continue;
    const std::string in = utf8(cp);
    char out[16];
    const int n = qelsdk_utf8_strdown(in.data(), static_cast<unsigned>(in.size()), out, sizeof out - 1);
    const std::string mine(out, static_cast<size_t>(n));
    const auto it = py.find(cp);
    const std::string theirs = it == py.end() ? in : it->second;
    const Category cat = qelsdk_unicode::category(cp);
    if (mine != in) ++changed;
    if (mine == theirs) {
      // Internal consistency: the one-code-point form is the first code point
      // of the full form.
      ASSERT_EQ(utf8(qelsdk_uchar_tolower(cp)), mine.substr(0, utf8(qelsdk_utf8_get_char(mine.c_str())).size()))
          << std::hex << cp;
      continue;
    }
    ASSERT_EQ(mine, in) << std::hex << "U+" << cp << ": got " << Hex(mine) << ", python " << Hex(theirs);
    ASSERT_TRUE(cat != Category::Lu && cat != Category::Lt)
        << std::hex << "U+" << cp << " is a cased letter here but was not lower-cased";
    EXPECT_EQ(qelsdk_uchar_tolower(cp), cp) << std::hex << cp;
    ++newer_only;
  }
  RecordProperty("changed", changed);
  RecordProperty("newer_only", newer_only);
}

}  // namespace
