// Charset converters: name normalisation and policy, conversion compared with
// Python's codecs, invalid and incomplete input, the converter pool with its
// cache slot, eviction, and concurrent use.
#include "qelsdk_iconv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "qelsdk.h"
#include "qelsdk_errors.h"

namespace {

struct HandleCloser {
  void operator()(qel_sdk *h) const { qelsdk_close(h); }
};
using Handle = std::unique_ptr<qel_sdk, HandleCloser>;

// A prepared handle with no scanners and no statistics tables: only the
// converter cache is built.
Handle MakeHandle() {
  Handle h(qelsdk_init(0));
  if (!h) return h;
  if (qelsdk_set_table_size(h.get(), 0) != 0 || qelsdk_prepare(h.get()) != 0) h.reset();
  return h;
}

using orlinde_test::Hex;
using orlinde_test::Unhex;

// The lines tests/tools/iconv_peer.py prints for `lines` in `mode`.
std::vector<std::string> RunPeer(const std::string &mode, const std::vector<std::string> &lines) {
  const auto peer = orlinde_test::RunPythonScript(orlinde_test::PeerScript("iconv_peer.py"), {mode},
                                                  orlinde_test::JoinLines(lines));
  EXPECT_EQ(peer.status, 0) << "iconv_peer.py " << mode;
  return orlinde_test::SplitLines(peer.out);
}

bool Holds(const mp_iconv_scan &s) { return s.h != nullptr && s.current != nullptr; }

class IconvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = MakeHandle();
    ASSERT_NE(h_, nullptr);
  }

  // Acquires a converter for `charset`, converts all of `in` in one call
  // with plenty of room, and releases it. Returns the UTF-8 text, or
  // "ERR <code>" when no converter could be had.
  std::string Convert(const char *charset, const std::string &in, int *code = nullptr) {
    mp_iconv_scan rec{};
    const int rc = qelsdk_iconv_lock_utf8(h_.get(), charset, nullptr, &rec);
    if (rc != 0) return "ERR " + std::to_string(rc);
    std::string out(in.size() * 4 + 16, '\0');
    size_t read = 0, written = 0;
    const int dc = qelsdk_iconv_decode(&rec, in.data(), in.size(), out.data(), out.size(), &read,
                                       &written);
    if (code) *code = dc;
    qelsdk_iconv_unlock_utf8(h_.get(), &rec, nullptr);
    out.resize(written);
    return out;
  }

  Handle h_;
};

TEST_F(IconvTest, NamesAliasesAndLimits) {
  struct Case {
    const char *name;
    int rc;
    const char *normalised;
    bool converter;
  };
  const std::string n63(63, 'X');
  const std::string n64(64, 'X');
  const Case cases[] = {
      {"utf-8", 0, "UTF-8", false},
      {"windows-1252", 0, "CP1252", true},
      {"Windows-1250", 0, "CP1250", true},
      {"windows-1258", 0, "CP1258", true},
      {"windows-1251;x", 0, "CP1251", true},  // characters after the twelfth are ignored
      {"windows-1259", QELSDK_EDEC_INVCHARSET, "", false},  // keeps its name; no such charset
      {"windows-874", 0, "CP874", true},
      {"ks_c_5601-1987", 0, "CP949", true},
      {"us-ascii", 0, "ISO-8859-1", true},
      {"chinesebig5", 0, "BIG5", true},
      {"unicode-1-1-utf-7", 0, "UTF-7", true},
      {"csUnicode11UTF7", 0, "UTF-7", true},
      {"unicode-2-0-utf-7", 0, "UTF-7", true},
      {"utf-7-optional", 0, "UTF-7", true},
      {"utf-7o", 0, "UTF-7", true},
      {"UTF-7-O", 0, "UTF-7", true},
      {"iso-8859-2_charset", 0, "ISO-8859-2", true},
      {"x-mac_charset", 0, "X-MAC", true},  // opened as glibc's "MAC"
      {"_charset", 0, "", false},
      {"koi8-r", 0, "KOI8-R", true},
      {"no-such-charset", QELSDK_EDEC_INVCHARSET, "", false},
      {"", QELSDK_EDEC_NO_INPUT, "", false},
      {nullptr, QELSDK_EDEC_NO_INPUT, "", false},
      {n63.c_str(), QELSDK_EDEC_INVCHARSET, "", false},  // accepted, then unknown
      {n64.c_str(), QELSDK_EDEC_INVPARAM, "", false},
  };
  for (const auto &c : cases) {
    const std::string label = c.name ? c.name : "(null)";
    mp_iconv_scan rec{};
    const int rc = qelsdk_iconv_lock_utf8(h_.get(), c.name, nullptr, &rec);
    EXPECT_EQ(rc, c.rc) << label << ": got " << rc << ", want " << c.rc;
    EXPECT_STREQ(rec.charset, c.normalised) << label;
    EXPECT_EQ(Holds(rec), c.converter) << label;
    qelsdk_iconv_unlock_utf8(h_.get(), &rec, nullptr);
    EXPECT_FALSE(Holds(rec)) << label;
    EXPECT_STREQ(rec.charset, c.normalised) << label << ": release keeps the name";
  }
  mp_iconv_scan rec{};
  EXPECT_EQ(qelsdk_iconv_lock_utf8(nullptr, "utf-8", nullptr, &rec), QELSDK_EDEC_INVPARAM);
  EXPECT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "utf-8", nullptr, nullptr), QELSDK_EDEC_INVPARAM);
}

// Mail names Macintosh Roman "x-mac_charset"; it converts as Mac Roman.
TEST_F(IconvTest, XMacCharsetConvertsAsMacRoman) {
  int code = 1;
  EXPECT_EQ(Convert("x-mac_charset", "caf\x8e \x80\x9a", &code), "caf\xc3\xa9 \xc3\x84\xc3\xb6");
  EXPECT_EQ(code, 0);
}

// Every byte of the single-byte charsets, and sample text of the multi-byte
// ones, decoded here and by Python (invalid bytes: one space each).
TEST_F(IconvTest, MatchesPythonCodecs) {
  const char *single[] = {"ISO-8859-1", "ISO-8859-2", "ISO-8859-5", "ISO-8859-15",
                          "windows-1250", "windows-1251", "windows-1252", "windows-1253",
                          "windows-1254", "windows-1257", "KOI8-R", "KOI8-U", "us-ascii"};
  struct Sample {
    const char *charset;
    const char *text;
  };
  const Sample multi[] = {
      {"Shift_JIS", "日本語のテキスト、カタカナとひらがな ABC 123"},
      {"EUC-JP", "日本語のテキスト、漢字かな交じり文"},
      {"GB2312", "简体中文测试文本，你好世界"},
      {"GBK", "简体中文测试文本，你好世界 — 另外"},
      {"Big5", "繁體中文測試文本，你好世界"},
      {"EUC-KR", "한국어 텍스트 안녕하세요"},
      {"ks_c_5601-1987", "한국어 텍스트 안녕하세요"},
      {"UTF-16", "Mixed text: Grüße, Привет, 日本, 😀 end"},
      {"UTF-16LE", "Little endian ümlaut ø"},
      {"UTF-7", "Hi Mom -☺-! A≢Α. 日本語"},
      {"unicode-1-1-utf-7", "Grüße ☺"},
  };
  // Python names for the aliases it lacks.
  auto python_name = [](std::string cs) {
    if (cs == "us-ascii") return std::string("latin-1");
    if (cs == "unicode-1-1-utf-7") return std::string("utf-7");
    if (cs == "ks_c_5601-1987") return std::string("cp949");
    return cs;
  };

  std::vector<std::string> charsets, inputs, enc_lines;
  for (const char *cs : single) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    charsets.push_back(cs);
    inputs.push_back(all);
  }
  for (const auto &s : multi) enc_lines.push_back(python_name(s.charset) + "\t" + Hex(s.text));
  const auto encoded = RunPeer("encode", enc_lines);
  ASSERT_EQ(encoded.size(), enc_lines.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    ASSERT_NE(encoded[i], "ERR") << multi[i].charset;
    charsets.push_back(multi[i].charset);
    inputs.push_back(Unhex(encoded[i]));
  }
  std::vector<std::string> dec_lines;
  for (size_t i = 0; i < charsets.size(); ++i)
    dec_lines.push_back(python_name(charsets[i]) + "\t" + Hex(inputs[i]));
  const auto want = RunPeer("decode", dec_lines);
  ASSERT_EQ(want.size(), charsets.size());
  for (size_t i = 0; i < charsets.size(); ++i) {
    int code = 1;
    const std::string got = Convert(charsets[i].c_str(), inputs[i], &code);
    EXPECT_EQ(code, 0) << charsets[i];
    EXPECT_EQ(Hex(got), want[i]) << charsets[i] << ": got " << got << ", want "
                                 << Unhex(want[i]);
  }
}

TEST_F(IconvTest, InvalidAndIncompleteInput) {
  // 0x81 is not part of windows-1252: one space, then the next byte.
  EXPECT_EQ(Convert("windows-1252", "a\x81\x80z"), "a \xe2\x82\xacz");
  // US-ASCII is read as Latin-1: bytes above 127 are letters, not errors.
  EXPECT_EQ(Convert("us-ascii", "caf\xe9"), "caf\xc3\xa9");
  // An invalid Shift_JIS pair: the lead byte becomes a space, the trail byte
  // is read on its own.
  EXPECT_EQ(Convert("Shift_JIS", "\x82\x20" "A"), "  A");

  // Input ending in the first byte of a two-byte sequence: -4, byte unread,
  // and the next call completes the character.
  mp_iconv_scan rec{};
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "shift_jis", nullptr, &rec), 0);
  const std::string sjis = "\x93\xfa\x96";  // U+65E5, then half of U+672C
  char out[32];
  size_t read = 99, written = 99;
  EXPECT_EQ(qelsdk_iconv_decode(&rec, sjis.data(), sjis.size(), out, sizeof(out), &read, &written),
            QELSDK_EDEC_NO_INPUT);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(std::string(out, written), "\xe6\x97\xa5");
  const std::string rest = "\x96\x7b";
  EXPECT_EQ(qelsdk_iconv_decode(&rec, rest.data(), rest.size(), out, sizeof(out), &read, &written),
            0);
  EXPECT_EQ(std::string(out, written), "\xe6\x9c\xac");

  // Output full part-way: -1 with the counts of what fitted; feeding the rest
  // gives the remainder.
  const std::string cyr = "\xcf\xf0\xe8\xe2\xe5\xf2";  // "Привет" in windows-1251
  mp_iconv_scan win{};
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "windows-1251", nullptr, &win), 0);
  std::string all;
  size_t pos = 0;
  int rc = 0;
  int calls = 0;
  do {
    rc = qelsdk_iconv_decode(&win, cyr.data() + pos, cyr.size() - pos, out, 5, &read, &written);
    ASSERT_TRUE(rc == 0 || rc == QELSDK_EDEC_NO_OUTPUT) << rc;
    all.append(out, written);
    pos += read;
    ++calls;
  } while (pos < cyr.size() && calls < 10);
  EXPECT_EQ(all, "Привет");
  EXPECT_EQ(calls, 3);
  // A single character that needs more room than there is.
  EXPECT_EQ(qelsdk_iconv_decode(&win, cyr.data(), 1, out, 1, &read, &written),
            QELSDK_EDEC_NO_OUTPUT);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(written, 0u);
  // An invalid byte with no room left for its space.
  mp_iconv_scan cp{};
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "windows-1252", nullptr, &cp), 0);
  EXPECT_EQ(qelsdk_iconv_decode(&cp, "ab\x81", 3, out, 2, &read, &written), QELSDK_EDEC_NO_OUTPUT);
  EXPECT_EQ(read, 2u);
  qelsdk_iconv_unlock_utf8(h_.get(), &cp, nullptr);
  qelsdk_iconv_unlock_utf8(h_.get(), &win, nullptr);
  qelsdk_iconv_unlock_utf8(h_.get(), &rec, nullptr);
}

// What qelsdk_iconv_decode answers when every byte goes through the
// converter: glibc's iconv over the whole input, an invalid byte turned
// into one space.
struct Decoded {
  int rc;
  size_t read;
  std::string out;
  bool operator==(const Decoded &o) const { return rc == o.rc && read == o.read && out == o.out; }
};

// One call's worth of text through `conv` alone, its state carried on:
// what qelsdk_iconv_decode must answer for the same call.
Decoded ConvertWith(iconv_t conv, const std::string &in, size_t room) {
  std::string out(room, '\0');
  char *ip = const_cast<char *>(in.data());
  char *op = out.data();
  size_t in_left = in.size(), out_left = room;
  int rc = 0;
  while (in_left > 0 && out_left > 0) {
    if (iconv(conv, &ip, &in_left, &op, &out_left) != static_cast<size_t>(-1)) continue;
    if (errno == EILSEQ && out_left > 0) {
      *op++ = ' ';
      --out_left;
      ++ip;
      --in_left;
      continue;
    }
    rc = errno == EILSEQ || errno == E2BIG ? QELSDK_EDEC_NO_OUTPUT
         : errno == EINVAL                ? QELSDK_EDEC_NO_INPUT
                                          : QELSDK_EDEC_EXTERNAL;
    break;
  }
  if (rc == 0 && in_left > 0 && out_left == 0) rc = QELSDK_EDEC_NO_OUTPUT;
  out.resize(room - out_left);
  return {rc, in.size() - in_left, out};
}

Decoded ConvertAllBytes(const char *charset, const std::string &in, size_t room) {
  iconv_t conv = iconv_open("UTF-8", charset);
  if (conv == reinterpret_cast<iconv_t>(-1)) return {-100, 0, ""};
  const Decoded d = ConvertWith(conv, in, room);
  iconv_close(conv);
  return d;
}

// Single-byte charsets copy their ASCII runs instead of converting them;
// the result must be the converter's own for any mix of ASCII and other
// bytes (invalid ones included) and any output room, including room that
// ends inside an ASCII run or in the middle of a two-byte character. The
// two Windows pages whose converter joins a letter with a following
// combining mark go through the converter whole.
TEST_F(IconvTest, AsciiRunsConvertLikeTheConverter) {
  const char *const charsets[] = {"ISO-8859-1", "iso-8859-2",   "ISO-8859-7", "ISO-8859-8",
                                  "us-ascii",   "windows-1250", "WINDOWS-1251", "windows-1252",
                                  "cp1253",     "windows-1255", "windows-1258", "KOI8-R",
                                  "koi8-u",     "ISO-8859-15",
                                  // Charsets with holes (bytes they lack) and
                                  // the remaining code pages.
                                  "ISO-8859-3", "ISO-8859-6", "ISO-8859-11", "cp1254",
                                  "windows-1256", "CP1257"};
  std::mt19937 gen(4711);
  for (const char *cs : charsets) {
    for (int round = 0; round < 300; ++round) {
      // A converter in its initial state for every round, like the
      // reference's.
      mp_iconv_scan rec{};
      ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), cs, nullptr, &rec), 0) << cs;
      ASSERT_TRUE(Holds(rec)) << cs;
      std::string in;
      const size_t n = 1 + gen() % 200;
      // Mostly ASCII (letters, blanks, controls, NUL) with runs of high
      // bytes; every fourth round long ASCII runs with a rare high byte.
      const unsigned high_in = round % 4 == 0 ? 60 : 10;
      for (size_t i = 0; i < n; ++i) {
        const unsigned r = gen() % high_in;
        in += static_cast<char>(r == 0 || (high_in == 10 && r >= 7) ? 0x80 + gen() % 0x80
                                : r == 1                             ? gen() % 0x20
                                                                     : 0x20 + gen() % 0x5f);
      }
      const size_t room = round % 3 == 0 ? n * 4 + 8 : 1 + gen() % (n * 2 + 2);
      std::string out(room, '\0');
      size_t read = 0, written = 0;
      const int rc = qelsdk_iconv_decode(&rec, in.data(), in.size(), out.data(), room, &read, &written);
      out.resize(written);
      const Decoded want = ConvertAllBytes(rec.charset, in, room);
      EXPECT_EQ((Decoded{rc, read, out}), want)
          << cs << " round " << round << ": in " << Hex(in) << " room " << room << ": got rc " << rc
          << " read " << read << " out " << Hex(out) << ", want rc " << want.rc << " read "
          << want.read << " out " << Hex(want.out);
      qelsdk_iconv_unlock_utf8(h_.get(), &rec, nullptr);
    }
  }
  // A combining mark after a letter in windows-1258 joins the letter.
  EXPECT_EQ(Convert("windows-1258", "a\xec"), "\xc3\xa1");
}

// Feeds `text` to qelsdk_iconv_decode in calls on one converter, as the
// decoder makes them (the unread rest handed in again with more text, in
// any room), and checks every call against the converter alone given the
// same calls.
void ExpectCallsLikeTheConverter(qel_sdk *h, const char *charset, const std::string &text,
                                 std::mt19937 &gen, const std::string &what) {
  mp_iconv_scan rec{};
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h, charset, nullptr, &rec), 0) << charset;
  ASSERT_TRUE(Holds(rec)) << charset;
  iconv_t ref = iconv_open("UTF-8", rec.charset);
  ASSERT_NE(ref, reinterpret_cast<iconv_t>(-1)) << charset;
  std::string pending;
  size_t fed = 0;
  for (int call = 0; call < 10000 && (fed < text.size() || !pending.empty()); ++call) {
    const size_t more = std::min(text.size() - fed, static_cast<size_t>(1 + gen() % 700));
    pending.append(text, fed, more);
    fed += more;
    const size_t room = 1 + gen() % (call % 2 ? 40 : 1100);
    std::string out(room, '\0');
    size_t read = 0, written = 0;
    const int rc =
        qelsdk_iconv_decode(&rec, pending.data(), pending.size(), out.data(), room, &read, &written);
    out.resize(written);
    const Decoded want = ConvertWith(ref, pending, room);
    ASSERT_EQ((Decoded{rc, read, out}), want)
        << charset << " " << what << " call " << call << ": in " << Hex(pending) << " room "
        << room << ": got rc " << rc << " read " << read << " out " << Hex(out) << ", want rc "
        << want.rc << " read " << want.read << " out " << Hex(want.out);
    pending.erase(0, read);
    // Bytes the converter never takes (a cut sequence at the end) stay.
    if (read == 0 && fed == text.size() && room >= 16) break;
  }
  iconv_close(ref);
  qelsdk_iconv_unlock_utf8(h, &rec, nullptr);
}

// Windows-1255 holds each letter back until the next byte shows whether a
// point joins it, so a call's text may end with a letter still held that
// the next call gives out first: Hebrew letters with and without points,
// the ligatures, ASCII, line ends and bytes the charset lacks, in long and
// short words.
TEST_F(IconvTest, Windows1255CallsInARowConvertLikeTheConverter) {
  static const unsigned char kPoints[] = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8,
                                          0xc9, 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0xd0, 0xd1, 0xd2,
                                          0xd3, 0xd4, 0xd5, 0xd6};
  static const unsigned char kLacking[] = {0x81, 0x8a, 0xca, 0xd9, 0xdf, 0xfb, 0xfc, 0xff};
  std::mt19937 gen(1255);
  for (int round = 0; round < 200; ++round) {
    // Rounds differ in how often points and lacking bytes come.
    const unsigned points = round % 4 == 0 ? 0 : round % 4 == 1 ? 3 : 25;
    const unsigned lacking = round % 5 == 0 ? 4 : 0;
    std::string text;
    const size_t n = 50 + gen() % 1500;
    while (text.size() < n) {
      const unsigned word = 1 + gen() % (round % 3 == 0 ? 40 : 8);
      const bool hebrew = gen() % 4 != 0;
      for (unsigned i = 0; i < word; ++i) {
        if (hebrew) {
          text += static_cast<char>(0xe0 + gen() % 27);
          if (gen() % 100 < points) text += static_cast<char>(kPoints[gen() % sizeof kPoints]);
        } else {
          text += static_cast<char>('a' + gen() % 26);
        }
        if (gen() % 100 < lacking) text += static_cast<char>(kLacking[gen() % sizeof kLacking]);
        if (gen() % 60 == 0) text += static_cast<char>(0x80 + gen() % 0x40);
      }
      const unsigned sep = gen() % 10;
      text += sep == 0 ? "\n" : sep == 1 ? ", " : sep == 2 ? "." : " ";
    }
    ExpectCallsLikeTheConverter(h_.get(), "windows-1255", text, gen,
                                "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
  // A letter and its point join (shin with shin dot).
  EXPECT_EQ(Convert("windows-1255", "\xf9\xd1 "), "\xef\xac\xaa ");
}

// The East Asian multi-byte charsets: two-byte characters of every lead and
// trail byte (valid, unassigned and broken ones), single-byte kana, the
// three-byte and kana sequences of EUC-JP, and ASCII words between them,
// also cut at the end of a call.
TEST_F(IconvTest, MultiByteCallsInARowConvertLikeTheConverter) {
  const char *const charsets[] = {"gb2312", "GBK", "euc-kr", "ks_c_5601-1987", "big5",
                                  "shift_jis", "EUC-JP"};
  std::mt19937 gen(936);
  for (const char *cs : charsets) {
    for (int round = 0; round < 150; ++round) {
      const unsigned broken = round % 3 == 0 ? 10 : 1;
      std::string text;
      const size_t n = 50 + gen() % 1500;
      while (text.size() < n) {
        const unsigned kind = gen() % 100;
        if (kind < 60) {
          // A run of characters in the charset's common rows.
          const unsigned chars = 1 + gen() % 30;
          for (unsigned i = 0; i < chars; ++i) {
            text += static_cast<char>(0xb0 + gen() % 0x18);
            text += static_cast<char>(0xa1 + gen() % 0x5e);
          }
        } else if (kind < 60 + broken) {
          // Any lead byte with any byte after it.
          text += static_cast<char>(0x80 + gen() % 0x80);
          text += static_cast<char>(gen() % 0x100);
        } else if (kind < 75) {
          text += static_cast<char>(0x81 + gen() % 0x7e);
          text += static_cast<char>(0x40 + gen() % 0xbf);
        } else if (kind < 80) {
          text += static_cast<char>(0xa1 + gen() % 0x3f);  // single-byte kana in Shift_JIS
          if (gen() % 2) text += "\x8e\xb1\x8f\xb0\xa1";
        } else {
          const unsigned letters = 1 + gen() % 8;
          // Letters and the signs some charsets give other characters
          // (Shift_JIS: yen sign and overline).
          for (unsigned i = 0; i < letters; ++i)
            text += gen() % 6 == 0 ? "\\~@[]{}"[gen() % 7] : static_cast<char>('a' + gen() % 26);
          text += gen() % 8 == 0 ? "\n" : gen() % 2 ? " " : "";
        }
      }
      ExpectCallsLikeTheConverter(h_.get(), cs, text, gen, "round " + std::to_string(round));
      if (HasFatalFailure()) return;
    }
    // Every room for text that ends inside a character, after characters,
    // ASCII and bytes the charset lacks: where the room fills up decides
    // between a full output and a cut character.
    const std::string ends[] = {"a\xb0\xa1\xb0",         "\xb0\xa1\xff\xb0",
                                "\xb0\xa1" "a\xff\xb0",   "\xff\xb0",
                                "ab\xb0\xa1\xb0\xa1\x8f\xb0", "\xb0\xa1\x80\xb0\xa1 \xfe"};
    mp_iconv_scan rec{};
    ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), cs, nullptr, &rec), 0) << cs;
    for (const std::string &in : ends) {
      for (size_t room = 1; room <= in.size() * 3 + 1; ++room) {
        std::string out(room, '\0');
        size_t read = 0, written = 0;
        const int rc =
            qelsdk_iconv_decode(&rec, in.data(), in.size(), out.data(), room, &read, &written);
        out.resize(written);
        const Decoded want = ConvertAllBytes(rec.charset, in, room);
        EXPECT_EQ((Decoded{rc, read, out}), want)
            << cs << ": in " << Hex(in) << " room " << room << ": got rc " << rc << " read "
            << read << " out " << Hex(out) << ", want rc " << want.rc << " read " << want.read
            << " out " << Hex(want.out);
      }
    }
    qelsdk_iconv_unlock_utf8(h_.get(), &rec, nullptr);
  }
}

TEST(IconvDecode, CopyWithoutConverter) {
  struct Case {
    const char *name;
    size_t inlen;
    size_t outlen;
    int rc;
    size_t count;
  };
  const Case cases[] = {
      {"input shorter than output", 5, 8, 0, 5},
      {"input exactly fills output", 8, 8, QELSDK_EDEC_NO_OUTPUT, 8},
      {"input longer than output", 10, 8, QELSDK_EDEC_NO_OUTPUT, 8},
      {"no input", 0, 8, QELSDK_EDEC_NO_INPUT, 0},
      {"no output room", 5, 0, QELSDK_EDEC_NO_OUTPUT, 0},
  };
  const char in[] = "0123456789";
  mp_iconv_scan none{};
  for (const auto &c : cases) {
    for (mp_iconv_scan *cd : {static_cast<mp_iconv_scan *>(nullptr), &none}) {
      char out[16] = {};
      size_t read = 99, written = 99;
      const int rc = qelsdk_iconv_decode(cd, in, c.inlen, out, c.outlen, &read, &written);
      EXPECT_EQ(rc, c.rc) << c.name << ": got " << rc << ", want " << c.rc;
      EXPECT_EQ(read, c.count) << c.name;
      EXPECT_EQ(written, c.count) << c.name;
      EXPECT_EQ(std::string(out, written), std::string(in, c.count)) << c.name;
    }
  }
  char out[4];
  EXPECT_EQ(qelsdk_iconv_decode(nullptr, in, 3, out, 4, nullptr, nullptr), 0);
}

TEST_F(IconvTest, CharsetPolicy) {
  struct Case {
    const char *name;
    int rc;
    bool converter;
  };
  {
    ASSERT_EQ(qelsdk_set_allowed_charset_list(h_.get(), "iso-8859-2,UTF-8,CP1252"), 0);
    const Case cases[] = {
        {"ISO-8859-2", 0, true},
        {"utf-8", 0, false},
        {"windows-1252", 0, true},  // checked after normalisation to CP1252
        {"koi8-r", QELSDK_EDEC_INVCHARSET, false},
        {"us-ascii", QELSDK_EDEC_INVCHARSET, false},
    };
    for (const auto &c : cases) {
      mp_iconv_scan rec{};
      EXPECT_EQ(qelsdk_iconv_lock_utf8(h_.get(), c.name, nullptr, &rec), c.rc) << c.name;
      EXPECT_EQ(Holds(rec), c.converter) << c.name;
      if (c.rc != 0) {
        EXPECT_STREQ(rec.charset, "") << c.name;
      }
      qelsdk_iconv_unlock_utf8(h_.get(), &rec, nullptr);
    }
    // Not allowed: the part is copied unchanged.
    int code = 1;
    EXPECT_EQ(Convert("koi8-r", "\xf0"), "ERR -8");
    mp_iconv_scan refused{};
    qelsdk_iconv_lock_utf8(h_.get(), "koi8-r", nullptr, &refused);
    char out[8];
    size_t written = 0;
    code = qelsdk_iconv_decode(&refused, "\xf0", 1, out, sizeof(out), nullptr, &written);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::string(out, written), "\xf0");
  }
  ASSERT_EQ(qelsdk_reset_charset_list(h_.get()), 0);
  {
    ASSERT_EQ(qelsdk_set_denied_charset_list(h_.get(), "KOI8-R,utf-8"), 0);
    const Case cases[] = {
        {"koi8-r", QELSDK_EDEC_INVCHARSET, false},
        {"UTF-8", QELSDK_EDEC_INVCHARSET, false},
        {"iso-8859-5", 0, true},
    };
    for (const auto &c : cases) {
      mp_iconv_scan rec{};
      EXPECT_EQ(qelsdk_iconv_lock_utf8(h_.get(), c.name, nullptr, &rec), c.rc) << c.name;
      EXPECT_EQ(Holds(rec), c.converter) << c.name;
      qelsdk_iconv_unlock_utf8(h_.get(), &rec, nullptr);
    }
  }
  ASSERT_EQ(qelsdk_reset_charset_list(h_.get()), 0);
  EXPECT_EQ(Convert("koi8-r", "\xf0"), "\xd0\x9f");  // no list: converted again
}

TEST_F(IconvTest, PoolAndCacheSlotReuseConverters) {
  // Released to the pool, taken again: the same converter.
  mp_iconv_scan a{}, b{};
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "iso-8859-2", nullptr, &a), 0);
  mp_iconv_item *first = a.current;
  // A second concurrent user of the charset gets a converter of its own.
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "ISO-8859-2", nullptr, &b), 0);
  EXPECT_NE(b.current, first);
  EXPECT_EQ(b.h, a.h);  // one cache entry per charset
  mp_iconv_item *second = b.current;
  qelsdk_iconv_unlock_utf8(h_.get(), &a, nullptr);
  qelsdk_iconv_unlock_utf8(h_.get(), &b, nullptr);
  // Idle list is last-in first-out.
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "iso-8859-2", nullptr, &a), 0);
  EXPECT_EQ(a.current, second);
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "iso-8859-2", nullptr, &b), 0);
  EXPECT_EQ(b.current, first);

  // Cache slot: the released converter parks in the slot, and the next
  // acquisition of the same charset takes it from there.
  mp_iconv_scan slot{};
  qelsdk_iconv_unlock_utf8(h_.get(), &a, &slot);
  EXPECT_FALSE(Holds(a));
  EXPECT_TRUE(Holds(slot));
  EXPECT_EQ(slot.current, second);
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "iso-8859-2", &slot, &a), 0);
  EXPECT_EQ(a.current, second);
  EXPECT_FALSE(Holds(slot));
  qelsdk_iconv_unlock_utf8(h_.get(), &a, &slot);

  // A different charset: the slot's converter goes back to the pool and the
  // new one takes the slot.
  mp_iconv_scan c{};
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "koi8-r", &slot, &c), 0);
  EXPECT_TRUE(Holds(slot));  // slot still holds iso-8859-2
  mp_iconv_item *koi = c.current;
  qelsdk_iconv_unlock_utf8(h_.get(), &c, &slot);
  EXPECT_EQ(slot.current, koi);
  EXPECT_STREQ(slot.charset, "KOI8-R");
  mp_iconv_scan d{};
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "iso-8859-2", nullptr, &d), 0);
  EXPECT_EQ(d.current, second);  // came back from the slot into the pool

  // The reused converters still convert correctly (shift state reset).
  char out[8];
  size_t written = 0;
  EXPECT_EQ(qelsdk_iconv_decode(&d, "\xb1", 1, out, sizeof(out), nullptr, &written), 0);
  EXPECT_EQ(std::string(out, written), "\xc4\x85");
  qelsdk_iconv_unlock_utf8(h_.get(), &d, nullptr);
  qelsdk_iconv_unlock_utf8(h_.get(), &b, nullptr);
  qelsdk_iconv_unlock_utf8(h_.get(), &slot, nullptr);
  EXPECT_FALSE(Holds(slot));
}

TEST_F(IconvTest, RefillingAHeldRecordGivesItsConverterBack) {
  // Without a slot the held converter returns to the pool: the next user of
  // its charset gets that very converter (and the leak checker of the
  // sanitizer build sees none left behind).
  mp_iconv_scan rec{}, other{}, slot{};
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "iso-8859-2", nullptr, &rec), 0);
  mp_iconv_item *latin2 = rec.current;
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "koi8-r", nullptr, &rec), 0);
  EXPECT_STREQ(rec.charset, "KOI8-R");
  ASSERT_TRUE(Holds(rec));
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "iso-8859-2", nullptr, &other), 0);
  EXPECT_EQ(other.current, latin2);

  // With a slot it parks there, so the same charset takes it straight back.
  mp_iconv_item *koi = rec.current;
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "koi8-r", &slot, &rec), 0);
  EXPECT_EQ(rec.current, koi);
  EXPECT_FALSE(Holds(slot));

  // Failing results give it back too.
  struct {
    const char *name;
    int want;
  } failures[] = {{"", QELSDK_EDEC_NO_INPUT},
                  {"no-such-charset", QELSDK_EDEC_INVCHARSET},
                  {"utf-8", 0}};
  for (const auto &f : failures) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "koi8-r", &slot, &rec), 0);
    ASSERT_TRUE(Holds(rec));
    const int rc = qelsdk_iconv_lock_utf8(h_.get(), f.name, &slot, &rec);
    EXPECT_EQ(rc, f.want) << "got " << rc << ", want " << f.want;
    EXPECT_FALSE(Holds(rec));
    EXPECT_EQ(slot.current, koi);
  }
  qelsdk_iconv_unlock_utf8(h_.get(), &other, nullptr);
  qelsdk_iconv_unlock_utf8(h_.get(), &slot, nullptr);
}

TEST_F(IconvTest, StatefulConverterIsResetOnRelease) {
  // UTF-7 in the middle of a base64 run: the next user must start clean.
  mp_iconv_scan a{};
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "utf-7", nullptr, &a), 0);
  mp_iconv_item *node = a.current;
  char out[32];
  size_t written = 0;
  qelsdk_iconv_decode(&a, "+AKM", 4, out, sizeof(out), nullptr, &written);
  qelsdk_iconv_unlock_utf8(h_.get(), &a, nullptr);
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "utf-7", nullptr, &a), 0);
  ASSERT_EQ(a.current, node);
  EXPECT_EQ(qelsdk_iconv_decode(&a, "AB", 2, out, sizeof(out), nullptr, &written), 0);
  EXPECT_EQ(std::string(out, written), "AB");
  qelsdk_iconv_unlock_utf8(h_.get(), &a, nullptr);
}

TEST_F(IconvTest, EvictedEntryClosesHeldConverterOnRelease) {
  const char *names[] = {
      "ISO-8859-1",  "ISO-8859-2",  "ISO-8859-3",  "ISO-8859-4", "ISO-8859-5", "ISO-8859-6",
      "ISO-8859-7",  "ISO-8859-8",  "ISO-8859-9",  "ISO-8859-10", "ISO-8859-13", "ISO-8859-14",
      "ISO-8859-15", "ISO-8859-16", "CP1250",      "CP1251",     "CP1252",     "CP1253",
      "CP1254",      "CP1255",      "CP1256",      "CP1257",     "CP1258",     "KOI8-R",
      "KOI8-U",      "CP437",       "CP850",       "CP866",      "MACINTOSH",  "SHIFT_JIS",
      "EUC-JP",      "GBK",         "BIG5",        "EUC-KR",     "UTF-16",     "UTF-7",
      "CP874",       "CP949",       "TIS-620",     "ARMSCII-8"};
  mp_iconv_scan held{};
  ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), "koi8-r", nullptr, &held), 0);
  // Fill the cache beyond its capacity with other charsets: the oldest entry
  // of the lowest rank, KOI8-R's, is evicted while its converter is in use.
  for (const char *n : names) {
    mp_iconv_scan rec{};
    ASSERT_EQ(qelsdk_iconv_lock_utf8(h_.get(), n, nullptr, &rec), 0) << n;
    qelsdk_iconv_unlock_utf8(h_.get(), &rec, nullptr);
  }
  char out[8];
  size_t written = 0;
  EXPECT_EQ(qelsdk_iconv_decode(&held, "\xf0", 1, out, sizeof(out), nullptr, &written), 0);
  EXPECT_EQ(std::string(out, written), "\xd0\x9f");
  // Released after eviction: closed, not pooled (the leak checker of the
  // sanitizer build sees any converter left behind).
  qelsdk_iconv_unlock_utf8(h_.get(), &held, nullptr);
  EXPECT_EQ(Convert("koi8-r", "\xf0"), "\xd0\x9f");
}

TEST_F(IconvTest, ConcurrentUseIsSafe) {
  struct Sample {
    const char *charset;
    std::string in;
    std::string want;
  };
  const Sample samples[] = {
      {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
      {"windows-1252", "caf\xe9 \x80", "café €"},
      {"iso-8859-2", "\xb1\xea", "ąę"},
      {"shift_jis", "\x93\xfa\x96\x7b", "日本"},
      {"utf-8", "plain", "plain"},
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      mp_iconv_scan slot{};
      for (int i = 0; i < kRounds; ++i) {
        const Sample &s = samples[(i + t) % 5];
        mp_iconv_scan rec{};
        mp_iconv_scan *cache = (i % 3 == 0) ? nullptr : &slot;
        if (qelsdk_iconv_lock_utf8(h_.get(), s.charset, cache, &rec) != 0) {
          ++failures[t];
          continue;
        }
        char out[64];
        size_t written = 0;
        qelsdk_iconv_decode(&rec, s.in.data(), s.in.size(), out, sizeof(out), nullptr, &written);
        if (std::string(out, written) != s.want) ++failures[t];
        qelsdk_iconv_unlock_utf8(h_.get(), &rec, cache);
      }
      qelsdk_iconv_unlock_utf8(h_.get(), &slot, nullptr);
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
