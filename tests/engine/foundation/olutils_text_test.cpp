// OLUtils text, list and number helpers.
#include <cctype>
#include <clocale>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <locale.h>

#include "common/test_util.h"
#include "foundation/olutils.h"

namespace {

using Orlinde::OLUtils;
using Strings = std::vector<std::string>;

using orlinde_test::ShowList;

// trim cuts blanks, tabs, CR and LF at both ends but not the vertical tab, and leaves inner blanks
// alone. It returns true even when nothing was cut.
TEST(OLUtilsText, TrimStripAndCase) {
  const struct {
    std::string in, trimmed;
  } kTrim[] = {{"  \t\r\n", ""}, {" a b ", "a b"}, {"x", "x"}, {"", ""},
               {"\n\tv\r", "v"}, {"\va\v", "\va\v"}};
  for (const auto& c : kTrim) {
    std::string s = c.in;
    EXPECT_TRUE(OLUtils::trim(s));
    EXPECT_EQ(s, c.trimmed) << "trim of '" << c.in << "'";
  }
  // stripString takes blanks and tabs out of the whole text, not just its ends, but keeps the line
  // feed.
  std::string s = " a\tb  c\n";
  OLUtils::stripString(s);
  EXPECT_EQ(s, "abc\n");
  // 0xC4 is a letter in Latin-1 but not in the C locale, so neither case conversion may change it.
  s = "MiXeD 1\xC4";
  OLUtils::lowerstring(s);
  EXPECT_EQ(s, "mixed 1\xC4");
  OLUtils::upperstring(s);
  EXPECT_EQ(s, "MIXED 1\xC4");
}

// Every byte is lower-cased as tolower() lowers it in the locale in force:
// the C locale and, where installed, another one set for the thread.
TEST(OLUtilsText, LowerstringIsTolowerOfEveryByte) {
  const auto check = [](const char* where) {
    std::string all;
    // The string holds byte 0 as well, so lowerstring has to work by length and not stop at a NUL.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    std::string lowered = all;
    OLUtils::lowerstring(lowered);
    // Stops the check before the loop below could index past a shortened string.
    ASSERT_EQ(lowered.size(), 256u);
    for (int b = 0; b < 256; ++b) {
      EXPECT_EQ(static_cast<unsigned char>(lowered[static_cast<size_t>(b)]),
                static_cast<unsigned char>(std::tolower(b)))
          << where << ", byte " << b;
    }
  };
  check("C locale");
  for (const char* name : {"de_DE.ISO-8859-1", "de_DE.iso88591", "de_DE.utf8", "C.utf8"}) {
    const locale_t other = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    // newlocale returns a null locale when the name is not installed; that name is then passed
    // over.
    if (other == static_cast<locale_t>(0)) continue;
    // uselocale switches just the calling thread. The previous locale must be back in force before
    // freelocale, since freeing a locale still in use is undefined.
    const locale_t before = uselocale(other);
    check(name);
    uselocale(before);
    freelocale(other);
  }
}

TEST(OLUtilsText, HtmlDecode) {
  // Decoding is one pass, so "&amp;lt;" ends as "&lt;" and is not decoded again. Names match in
  // any letter case, unknown ones such as "&copy;" stay, and an "&" that starts no entity does not
  // hide the next one. Numbers outside 0 to 255 are left as text, while "&#abc;" reads as 0 and
  // becomes a NUL byte.
  const struct {
    std::string in, want;
  } kCases[] = {
      {"&#x41;&#66;&copy;&lt;", "AB&copy;<"},
      {"&#300;", "&#300;"},
      {"&amp;lt;", "&lt;"},
      {"&LT;&Gt;&quot;&nbsp;&amp;", "<>\" &"},
      {"a & b", "a & b"},
      {"&a&lt;", "&a<"},
      {"&;&x;", "&;&x;"},
      {"&#abc;", std::string(1, '\0')},
      {"&#255;&#256;", "\xFF&#256;"},
      {"&#-5;", "&#-5;"},
      {"tail &lt", "tail &lt"},
      {"&#99999999999999999999;", "&#99999999999999999999;"},
      // Numbers are read as strtol reads them: blanks, a "0x" in base 16,
      // and a stop at the first non-digit.
      {"&#X0x41;&#x0xg;&# 66;&#67z;", std::string("A\0BC", 4)},
  };
  for (const auto& c : kCases) {
    std::string s = c.in;
    OLUtils::htmlDecode(s);
    EXPECT_EQ(s, c.want) << "htmlDecode of '" << c.in << "'";
  }
}

TEST(OLUtilsText, UrlDecode) {
  // "%2541" turns into "%41" and is not decoded a second time. An escape whose value is 0, as in
  // "%00" or "%g4", stays as written, so decoding adds no NUL byte. "%-1" reads as -1, which is
  // 0xff as a byte. The last row gives explicit lengths because its strings hold NUL bytes that a
  // plain literal would be cut at.
  const struct {
    std::string in, want;
  } kCases[] = {
      {"%41%2", "A%2"},   {"%00x", "%00x"},   {"a+b%20c", "a+b c"},
      {"%", "%"},         {"%4", "%4"},       {"%e9%E9", "\xE9\xE9"},
      {"%2541", "%41"},
      // strtol's base-16 reading of the two characters: it stops at the
      // first non-hex character, takes a blank and a sign, and all three
      // characters are replaced by a non-zero value.
      {"%4g", "\x04"},    {"%g4", "%g4"},     {"% f", "\x0f"},
      {"%-1", "\xff"},    {"%0x", "%0x"},     {"%4\n", "\x04"},
      // Runs between escapes move up as the text shrinks.
      {"no escape at all", "no escape at all"},
      {"ab%41cd%42ef%", "abAcdBef%"},
      {std::string("a\0b%41c\0", 8), std::string("a\0bAc\0", 6)},
  };
  for (const auto& c : kCases) {
    std::string s = c.in;
    OLUtils::urlDecode(s);
    EXPECT_EQ(s, c.want) << "urlDecode of '" << c.in << "'";
  }
}

TEST(OLUtilsText, SmallConversionsAgainstLibc) {
  // A backslash goes before the comma and before the backslash itself.
  EXPECT_EQ(OLUtils::escapeString("a,b\\c"), "a\\,b\\\\c");
  // LLONG_MIN is the hard case: its magnitude does not fit in long long, so negating it first
  // would overflow.
  for (long long v : {0LL, -1LL, 42LL, LLONG_MIN, LLONG_MAX})
    EXPECT_EQ(OLUtils::itoa(v), std::to_string(v));
  for (int b = 0; b < 256; ++b) {
    char want[3];
    // Two lower-case digits with a leading zero are wanted, so 10 gives "0a".
    snprintf(want, sizeof want, "%02x", b);
    ASSERT_EQ(OLUtils::itohex(static_cast<unsigned char>(b)), want);
  }
  EXPECT_EQ(OLUtils::dir_separator(), "/");
  EXPECT_TRUE(OLUtils::endswith("file.bin", ".bin"));
  // An empty suffix matches any text, and a suffix longer than the text must return false without
  // reading before its start.
  EXPECT_TRUE(OLUtils::endswith("x", ""));
  EXPECT_FALSE(OLUtils::endswith("in", "bin"));
  EXPECT_FALSE(OLUtils::endswith("file.bin", ".BIN"));
  EXPECT_TRUE(OLUtils::isAllWhiteSpace(""));
  EXPECT_TRUE(OLUtils::isAllWhiteSpace(" \t\r\n\v\f"));
  EXPECT_FALSE(OLUtils::isAllWhiteSpace(" . "));

  const char* hay = "Hello World, hello WORLD";
  for (const char* needle : {"world", "HELLO", "o w", "", "worlds", "d, h", "D"}) {
    // The pointers themselves are compared, so the match has to be at the same place: "world" at
    // hay + 6, the empty needle at hay, and "worlds" null.
    EXPECT_EQ(OLUtils::olstrcasestr(hay, needle), strcasestr(hay, needle))
        << "needle '" << needle << "'";
  }
  EXPECT_EQ(OLUtils::olstrcasestr(nullptr, "a"), nullptr);
}

TEST(OLUtilsLists, Split) {
  // keep leaves the separator at the end of the field before it. With trim, "a,,b" loses its empty
  // middle field and " b" its blank, but the empty field after a final separator stays. Text
  // without a separator comes back whole, blanks included, and empty text gives one empty field.
  const struct {
    std::string text, seps;
    bool keep, trim;
    Strings want;
  } kCases[] = {
      {"a,,b", ",", false, false, {"a", "", "b"}},
      {"a,,b", ",", false, true, {"a", "b"}},
      {" x ", ",", false, true, {" x "}},
      {"a, b,", ",", false, true, {"a", "b", ""}},
      {"", ",", false, true, {""}},
      {"a;b,c", ",;", true, false, {"a;", "b,", "c"}},
      {" a ;", ";", true, true, {"a ;", ""}},
  };
  for (const auto& c : kCases) {
    // The old entry must be gone afterwards: split replaces the list, whereas join below appends
    // to its output.
    Strings out = {"stale"};
    OLUtils::split(out, c.text, c.seps, c.keep, c.trim);
    EXPECT_EQ(out, c.want) << "split '" << c.text << "': got " << ShowList(out)
                           << ", want " << ShowList(c.want);
  }
}

TEST(OLUtilsLists, JoinAppends) {
  std::string out = "x=";
  OLUtils::join(out, {"a", "b", "c"}, ", ");
  EXPECT_EQ(out, "x=a, b, c");
  // An empty list adds nothing, not even a separator.
  OLUtils::join(out, {}, ",");
  EXPECT_EQ(out, "x=a, b, c");
}

TEST(OLUtilsLists, SmartSplit) {
  // chars names the escape character together with the separators. An escaped separator is plain
  // text, so a\,b,c gives "a,b" and "c". Before any other character the escape is dropped, or kept
  // if onlyBeforeSeps is set: a\xb gives "axb" or stays a\xb. A lone escape at the end follows the
  // same rule. In the last row esc is '\0' and the text is split without escapes.
  const struct {
    std::string text, chars;
    char esc;
    bool onlyBeforeSeps;
    Strings want;
  } kCases[] = {
      {"a\\,b,c", "\\,", '\\', false, {"a,b", "c"}},
      {"a\\\\b,c,", "\\,", '\\', false, {"a\\b", "c", ""}},
      {"a\\xb", "\\,", '\\', false, {"axb"}},
      {"a\\xb\\,c", "\\,", '\\', true, {"a\\xb,c"}},
      {"end\\", "\\,", '\\', false, {"end"}},
      {"end\\", "\\,", '\\', true, {"end\\"}},
      {"", "\\,", '\\', false, {""}},
      {"a,b\nc", "\\,\n", '\\', false, {"a", "b", "c"}},
      {"a,b;c", ",;", '\0', false, {"a", "b", "c"}},
  };
  for (const auto& c : kCases) {
    // Longer and shorter previous contents are both reused correctly.
    for (Strings out : {Strings{}, Strings{"1", "2", "3", "4", "5"}}) {
      EXPECT_TRUE(OLUtils::smartSplit(out, c.text, c.chars, c.esc, c.onlyBeforeSeps));
      EXPECT_EQ(out, c.want) << "smartSplit '" << c.text << "': got " << ShowList(out)
                             << ", want " << ShowList(c.want);
    }
  }
  Strings out = {"old"};
  // The backslash appears twice in chars, which is refused; the old contents are cleared even so.
  EXPECT_FALSE(OLUtils::smartSplit(out, "a,b", "\\,\\", '\\', false));
  EXPECT_TRUE(out.empty());
}

TEST(OLUtilsLists, AddToWordSet) {
  std::set<std::string> words;
  // "ab" is too short to be kept. The 26-letter word is replaced by its first letter and its
  // length in whole tens, "skip: a 2". A word with one "@" gives a name and an address entry,
  // while the word with two and the 14-byte "thirteen.chars" add nothing. The prefix goes before
  // every entry.
  OLUtils::addToWordSet(words, "  ab abc ABCDEFGHIJKL abcdefghijklmnopqrstuvwxyz "
                               "john.doe@example.com a@b@c.example.org "
                               "thirteen.chars ", "\\s+", "H:", true);
  const std::set<std::string> want = {
      "H:abc", "H:abcdefghijkl", "H:skip: a 2",
      "H:email name: john.doe", "H:email addr: example.com"};
  EXPECT_EQ(words, want);

  // Without lower-casing, and NUL bytes become 0x01; duplicates collapse.
  words.clear();
  // Length 12 takes in the literal's own terminator, so the last word is "x" plus a NUL, two
  // bytes, and is dropped as too short.
  OLUtils::addToWordSet(words, std::string("Ab\0c|Ab\0c|x", 12), "\\|", "", false);
  // The literal is split because "\x01c" would be read as one hex escape.
  EXPECT_EQ(words, (std::set<std::string>{std::string("Ab\x01" "c")}));

  // Exactly 12 and 13 bytes, and 40 bytes with a dot.
  words.clear();
  // 36 letters plus ".com" make 40 bytes, hence "skip: q 4".
  const std::string forty(36, 'q');
  OLUtils::addToWordSet(words, "abcdefghijkl abcdefghijklm " + forty + ".com",
                        " ", "", false);
  EXPECT_EQ(words, (std::set<std::string>{"abcdefghijkl", "skip: a 1", "skip: q 4"}));
}

TEST(OLUtilsNumbers, String2long) {
  // rc is 0 when the whole text is a number, 2 when a NUL byte follows the number, and 1 for empty
  // text, trailing characters or overflow. Leading blanks are accepted, trailing ones are not.
  const struct {
    std::string text;
    int rc;
    int32_t value;
  } kCases[] = {
      {"42", 0, 42},           {"42x", 1, 42},         {"", 1, 0},
      {"99999999999", 1, INT32_MAX}, {"-99999999999", 1, INT32_MIN},
      {" -7", 0, -7},          {"+8", 0, 8},           {"2147483647", 0, INT32_MAX},
      {"2147483648", 1, INT32_MAX}, {"-2147483648", 0, INT32_MIN},
      {std::string("12\0x", 4), 2, 12}, {"12 ", 1, 12}, {"x", 1, 0},
  };
  for (const auto& c : kCases) {
    // The odd start value shows that the output is written on failure too: "x" must leave 0.
    int32_t v = -12345;
    EXPECT_EQ(OLUtils::string2long(c.text, v), c.rc) << "rc for '" << c.text << "'";
    EXPECT_EQ(v, c.value) << "value for '" << c.text << "'";
    long lv = -12345;
    EXPECT_EQ(OLUtils::string2long(c.text, lv), c.rc);
    // The long overload keeps the 32-bit limits even where long is wider, so "2147483648" gives
    // INT32_MAX here as well.
    EXPECT_EQ(lv, c.value);
  }
}

TEST(OLUtilsNumbers, ConvertVersion) {
  // The parts combine as major * 1000000 + minor * 1000 + patch: "3.10.2" is 3000000 + 10000 + 2.
  // Missing parts and parts without leading digits count as 0, "2b" reads as 2, and a fourth part
  // makes the whole result 0.
  const struct {
    std::string text;
    int want;
  } kCases[] = {{"3.10.2", 3010002}, {"1.2.3.4", 0}, {"7", 7000000}, {"7.5", 7005000},
                {"", 0}, {"2.x.9", 2000009}, {"1.2b.3rc1", 1002003}};
  for (const auto& c : kCases)
    EXPECT_EQ(OLUtils::convertVersion(c.text), c.want) << "version '" << c.text << "'";
}

// Runs `body` once in the C locale and once in the comma-decimal de_DE
// locale (skipped only when that locale is not installed).
template <typename F>
void InBothLocales(F body) {
  body("C");
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  const std::string old = setlocale(LC_ALL, nullptr);
  if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && setlocale(LC_ALL, "de_DE.utf8") == nullptr) {
    // The skip returns from this helper alone; the body has already run in the C locale by then.
    GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
  }
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  body("de_DE");
  setlocale(LC_ALL, old.c_str());
}

TEST(OLUtilsNumbers, AsciiStrtodMatchesCLocaleStrtod) {
  const char* kTexts[] = {"3.14",  "  -2.5e3xyz", "1e-3", ".5",  "7.",   "+0.25E+2",
                          "12abc", "inf",         "-nan", "1e",  "1.5e", "abc",
                          "",      "100",         "2.5 4"};
  // The peer: glibc's strtod in the C locale.
  std::vector<std::pair<double, long>> want;
  // The reference values are taken before InBothLocales switches, since strtod itself follows the
  // locale's decimal point. The distance e - t records how much was read: 3 for "12abc" and 1 for
  // "1e".
  for (const char* t : kTexts) {
    char* e = nullptr;
    const double v = strtod(t, &e);
    want.emplace_back(v, e - t);
  }
  InBothLocales([&](const char* loc) {
    for (size_t i = 0; i < std::size(kTexts); ++i) {
      char* end = nullptr;
      const double v = OLUtils::ascii_strtod(kTexts[i], &end);
      // NaN is unequal to itself, so it needs its own check.
      if (std::isnan(want[i].first)) {
        EXPECT_TRUE(std::isnan(v)) << loc << " '" << kTexts[i] << "'";
      } else {
        EXPECT_EQ(v, want[i].first) << loc << " '" << kTexts[i] << "': got " << v;
      }
      EXPECT_EQ(end - kTexts[i], want[i].second) << loc << " end of '" << kTexts[i] << "'";
      if (!std::isnan(v)) {
        EXPECT_EQ(OLUtils::ascii_atof(kTexts[i]), v) << loc;
      }
    }
  });
}

TEST(OLUtilsNumbers, AsciiStrtodRefusesHexOnlyAtTheStart) {
  InBothLocales([](const char* loc) {
    // Returns from the lambda, which skips this locale's run and not the whole test.
    if (std::string(loc) != "C") return;
    // "0x" right at the start or after one "-" is refused...
    for (const char* hex : {"0x10", "-0X1p3", "0X"}) {
      char* end = nullptr;
      // A refusal gives -1 with end left at the start of the text. As -1 is also a valid number, a
      // caller has to look at end to tell them apart.
      EXPECT_EQ(OLUtils::ascii_strtod(hex, &end), -1) << hex;
      EXPECT_EQ(end, hex);
    }
    // ...anything else is strtod's reading, hexadecimal included.
    for (const char* t : {" 0x10", "+0x1.8", "--0x1"}) {
      char* end = nullptr;
      char* want_end = nullptr;
      const double want = strtod(t, &want_end);
      EXPECT_EQ(OLUtils::ascii_strtod(t, &end), want) << t;
      EXPECT_EQ(end, want_end) << t;
    }
  });
  // With another decimal point the refusal does not apply.
  InBothLocales([](const char* loc) {
    if (std::string(loc) == "C") return;
    char* end = nullptr;
    const char* t = "0x10";
    EXPECT_EQ(OLUtils::ascii_strtod(t, &end), 16.0) << loc;
    EXPECT_EQ(end, t + 4);
  });
}

TEST(OLUtilsNumbers, AsciiStrtodRejectsLocaleDecimalPoint) {
  InBothLocales([](const char* loc) {
    if (std::string(loc) == "C") return;
    const char* t = "3,5";
    char* end = nullptr;
    // errno is cleared first because successful calls do not reset it, and an old EINVAL would
    // pass the check below.
    errno = 0;
    EXPECT_EQ(OLUtils::ascii_strtod(t, &end), -1);
    EXPECT_EQ(errno, EINVAL);
    // Nothing is consumed: the text is refused as a whole, not read as 3 up to the comma.
    EXPECT_EQ(end, t);
  });
  EXPECT_EQ(OLUtils::ascii_strtod(nullptr, nullptr), -1);
}

TEST(OLUtilsNumbers, AsciiFormatd) {
  // 2.25 and 1234.5 are exact ties in binary, and glibc rounds them to the even digit: "+2.2" and
  // "-1.234e+03".
  const struct {
    const char* format;
    double value;
    const char* want;
  } kCases[] = {{"%5.2f", 3.14159, " 3.14"}, {"%.3e", -1234.5, "-1.234e+03"},
                {"%g", 0.5, "0.5"},         {"%+.1F", 2.25, "+2.2"},
                {"%G", 1e20, "1E+20"},      {"%08.3f", -1.5, "-001.500"}};
  InBothLocales([&](const char* loc) {
    for (const auto& c : kCases) {
      char buf[32];
      EXPECT_EQ(OLUtils::ascii_formatd(buf, sizeof buf, c.format, c.value), buf);
      EXPECT_STREQ(buf, c.want) << loc << " format " << c.format;
    }
    char buf[32] = "untouched";
    // Accepted is a single e, f or g conversion in either case, with flags, width and precision
    // but no length modifier, "*" or quote flag, and no text around it. Even "%lf", which printf
    // takes, is refused, and the buffer is not touched.
    for (const char* bad : {"%ld", "%d", "f", "%'.2f", "%%f", "%", "%.2fx", "%Lf", "%*f", "%hf", "%lf"}) {
      EXPECT_EQ(OLUtils::ascii_formatd(buf, sizeof buf, bad, 1.0), nullptr) << bad;
      EXPECT_STREQ(buf, "untouched") << bad;
    }
    // The output is cut to the buffer size, terminator included.
    char small[4];
    // "1.250" needs six bytes, so four hold "1.2" and the terminator; the cut still counts as
    // success.
    EXPECT_EQ(OLUtils::ascii_formatd(small, sizeof small, "%.3f", 1.25), small);
    EXPECT_STREQ(small, "1.2");
  });
}

}  // namespace
