// Hexadecimal labels, escaped labels and encrypted URLs: literal cases,
// Python's binascii as the peer of the hexadecimal labels, round trips and
// the 60-character label rule on every output.
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "urlencode.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::RunPython;
using orlinde_test::Unhex;

// Longest run of characters between dots.
size_t LongestLabel(const std::string &s) {
  // The count restarts at each dot, so "ab.cde" runs 1, 2, 0, 1, 2, 3 and gives 3. An empty text
  // gives 0.
  size_t best = 0, cur = 0;
  for (char c : s) {
    cur = c == '.' ? 0 : cur + 1;
    best = std::max(best, cur);
  }
  return best;
}

// What an encoder returned and the text it left. The text is taken over only when the result is
// not negative, so an empty text beside an error says nothing about the buffer.
struct Encoded {
  int result;
  std::string text;
};

// Runs one of the encoders on site and path laid end to end; the two sizes alone tell it where the
// site stops. The bound check sits here, so every test that encodes through this helper also
// checks that the byte just after buf_size is unchanged.
Encoded Encode(url_encoder enc, void *data, const std::string &site, const std::string &path,
               int buf_size, int unique = 0) {
  std::string url = site + path;
  // One guard byte follows the buf_size bytes the encoder is told about. With buf_size 0 the
  // vector still holds that byte, so the check below has something to read.
  std::vector<char> buf(static_cast<size_t>(buf_size) + 1, '\x7e');
  const int r = enc(data, 1, url.data(), static_cast<int>(site.size()), static_cast<int>(path.size()),
                    buf.data(), buf_size, unique);
  EXPECT_EQ(buf[static_cast<size_t>(buf_size)], '\x7e') << "wrote past buf_size";
  // The text is read up to its NUL, which is there only after success. The buffer starts out full
  // of 0x7e, so reading it after an early error could run off its end.
  return {r, r >= 0 ? std::string(buf.data()) : std::string()};
}

// The result is the number of decoded bytes or a negative error. The type keeps the -1 that Decode
// starts with if the decoder does not set it, which tells "not set" from type 0.
struct Decoded {
  int result;
  int type;
  std::string bytes;
};

// The decoders take a single buffer and leave their output where the text was, so the text is
// copied into writable memory first and the caller's string stays as it is.
Decoded Decode(int (*dec)(void *, int *, char *, int), void *data, const std::string &text) {
  std::vector<char> buf(text.begin(), text.end());
  // The NUL is not part of the size passed to the decoder. The guard byte comes after it, so a
  // decoder may put a NUL behind output as long as the text, but nothing further.
  buf.push_back('\0');
  buf.push_back('\x7e');
  int type = -1;
  const int r = dec(data, &type, buf.data(), static_cast<int>(text.size()));
  EXPECT_EQ(buf.back(), '\x7e') << "wrote past the text and its NUL";
  // Built from the returned length and not up to a NUL, because decoded payloads may contain zero
  // bytes.
  return {r, type, r > 0 ? std::string(buf.data(), static_cast<size_t>(r)) : std::string()};
}

// Checks where the dots fall, the returned length and the smallest buffer that is accepted, for
// lengths just below, at and above one and two full labels.
TEST(EncodeSbl, LabelsOfSixtyDigitsAndExactBufferSize) {
  struct Case {
    size_t n;
    const char *shape;  // d = 60 digits, ".": separator, 2 = two digits
  } cases[] = {{0, ""}, {1, "2"}, {30, "d"}, {31, "d.2"}, {60, "d.d"}, {61, "d.d.2"}};
  for (const Case &c : cases) {
    std::string in(c.n, '\0');
    // The values run from 0xA0 to at most 0xDC, so they are all different and are negative where
    // char is signed.
    for (size_t i = 0; i < c.n; ++i) in[i] = static_cast<char>(0xA0 + i);
    std::string want_shape;
    // Two digits per byte, a dot before each further group of 60 digits, and the NUL: n = 31 gives
    // 62 + 61/60 + 1 = 64, n = 30 gives 60 + 59/60 + 1 = 61. Zero is handled apart because 2 * 0 -
    // 1 would wrap around in size_t.
    const size_t need = c.n == 0 ? 1 : 2 * c.n + (2 * c.n - 1) / 60 + 1;
    Encoded e = Encode(encode_sbl, nullptr, "", in, static_cast<int>(need));
    ASSERT_EQ(e.result, static_cast<int>(need - 1)) << "n=" << c.n;
    // Rebuilds the shape from the text, with k counting the digits since the last dot. A full
    // label adds "d" when k reaches 60; a shorter one adds its length at its last digit. For n =
    // 31 that gives "d", ".", "2". A label that ran past 60 would add its length after the "d" and
    // fail the comparison.
    for (size_t i = 0, k = 0; i < e.text.size(); ++i) {
      if (e.text[i] == '.') {
        want_shape += '.';
        k = 0;
      } else if (++k == 60) {
        want_shape += 'd';
      } else if (i + 1 == e.text.size() || e.text[i + 1] == '.') {
        want_shape += std::to_string(k);
      }
    }
    EXPECT_EQ(want_shape, c.shape) << "n=" << c.n << " text " << e.text;
    // One byte less is an error, not a shortened text. For n = 0 this means a buffer of size 0,
    // since even the empty text needs its NUL.
    EXPECT_EQ(Encode(encode_sbl, nullptr, "", in, static_cast<int>(need) - 1).result, URLENC_ERR_SPACE)
        << "n=" << c.n;
  }
  // The site and path parts are one sequence.
  EXPECT_EQ(Encode(encode_sbl, nullptr, "\x01\x02", "\xff", 16).text, "0102ff");
}

TEST(EncodeSbl, MatchesBinasciiHexlifyAndRoundTrips) {
  // The fixed seed makes the payloads the same on every run, so a failing index can be reproduced.
  std::mt19937 rng(37);
  std::string input;
  std::vector<std::string> payloads;
  for (int i = 0; i < 60; ++i) {
    // Lengths run from 0 to 256. An empty payload becomes an empty line for the peer, which is why
    // the script drops just the piece after the last newline and not every empty line.
    std::string p(rng() % 257, '\0');
    for (char &c : p) c = static_cast<char>(rng());
    payloads.push_back(p);
    input += Hex(p) + "\n";
  }
  auto peer = RunPython(
      "import binascii, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    h = binascii.hexlify(binascii.unhexlify(line)).decode()\n"
      "    print('.'.join(h[i:i + 60] for i in range(0, len(h), 60)))\n",
      {}, input);
  ASSERT_EQ(peer.status, 0) << "python3 binascii peer failed";
  const auto lines = orlinde_test::SplitLines(peer.out);
  // Keeps the loop below from indexing past the peer's answers, and shows that the lines of empty
  // payloads were kept.
  ASSERT_EQ(lines.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    // 600 bytes are enough for the longest payload: 512 digits, 8 dots and the NUL make 521.
    Encoded e = Encode(encode_sbl, nullptr, "", payloads[i], 600);
    ASSERT_EQ(e.text, lines[i]) << "payload " << i;
    Decoded d = Decode(decode_sbl, nullptr, e.text);
    EXPECT_EQ(d.result, static_cast<int>(payloads[i].size()));
    // Encode passes type 1, yet 0 comes back: this form of text does not carry the type.
    EXPECT_EQ(d.type, 0);
    EXPECT_EQ(d.bytes, payloads[i]) << "payload " << i;
  }
}

// Dots are skipped before a pair and inside one, so "0.a0b" equals "0a.0b". After a dot a digit
// must follow, so "0a." fails like the odd "0a0". Letters beyond F are converted and not refused:
// "ZZ" gives the byte 0x33.
TEST(DecodeSbl, PairsDotsAndUnvalidatedDigits) {
  struct Case {
    const char *text;
    int result;
    const char *hex;  // decoded bytes
  } cases[] = {
      {"0a.0b", 2, "0a0b"}, {"0.a0b", 2, "0a0b"}, {".0a.0b", 2, "0a0b"}, {"AB", 1, "ab"},
      {"ZZ", 1, "33"},      {"0a0", -2, ""},      {"0a.", -2, ""},      {".0", -2, ""},
      {"0.", -2, ""},       {".", -2, ""},        {"", 0, ""},
  };
  for (const Case &c : cases) {
    Decoded d = Decode(decode_sbl, nullptr, c.text);
    EXPECT_EQ(d.result, c.result) << c.text;
    if (c.result > 0) {
      EXPECT_EQ(Hex(d.bytes), c.hex) << c.text;
    }
  }
}

// Letters, digits and hyphens are kept and other bytes become "_" and two lower-case digits; the
// lower variant escapes capitals too. Dots stay in the site but in the path only as its first
// character: "a.b" with ".c.d" gives "a.b.c_2ed".
TEST(EscapeUrl, SeparatorsEscapesAndLabelLimit) {
  struct Case {
    bool lower;
    const char *site, *path, *want;
  } cases[] = {
      {false, "a.b", ".c.d", "a.b.c_2ed"},
      {true, "", "AB_", "_41_42_5f"},
      {false, "Ab-9", "/x\xe9", "Ab-9_2fx_e9"},
      {false, "", ".x", ".x"},
      {false, "a", "b\0c", "ab"},  // processing stops at a NUL (path cut below)
  };
  for (const Case &c : cases) {
    Encoded e = Encode(c.lower ? escape_url_lower : escape_url, nullptr, c.site, c.path, 100);
    EXPECT_EQ(e.text, c.want) << c.site << "|" << c.path;
    EXPECT_EQ(e.result, static_cast<int>(std::strlen(c.want)));
  }
  // 61 kept characters: 60, a dot, the 61st. An escape may be split.
  EXPECT_EQ(Encode(escape_url, nullptr, "", std::string(61, 'k'), 100).text,
            std::string(60, 'k') + ".k");
  // The label limit counts output characters, not input bytes. After 59 letters the "_" of "_5f"
  // is the 60th, so the dot falls between it and "5f".
  EXPECT_EQ(Encode(escape_url, nullptr, "", std::string(59, 'k') + "_", 100).text,
            std::string(59, 'k') + "_.5f");
  EXPECT_EQ(Encode(escape_url, nullptr, "", std::string(58, 'k') + "_", 100).text,
            std::string(58, 'k') + "_5.f");
}

TEST(EscapeUrl, FullBufferCutsAndReportsItsSize) {
  // "abcdef" needs 7 bytes with its NUL.
  EXPECT_EQ(Encode(escape_url, nullptr, "", "abcdef", 7).result, 6);
  // A result equal to buf_size marks a cut text: five characters and the NUL fill the six bytes. A
  // text that fits returns at most buf_size - 1.
  Encoded cut = Encode(escape_url, nullptr, "", "abcdef", 6);
  EXPECT_EQ(cut.result, 6);
  EXPECT_EQ(cut.text, "abcde");
  char b[4];
  EXPECT_EQ(escape_url(nullptr, 1, "a", 0, 1, nullptr, 4, 0), URLENC_ERR_SPACE);
  EXPECT_EQ(escape_url(nullptr, 1, "a", 0, 1, b, 0, 0), URLENC_ERR_SPACE);
}

// Dots between the characters of an escape are skipped: "_.44_.4.1" is "DA". In the rows that
// start with the escape of byte 1 or 2, that byte becomes the type and later dots are dropped;
// without such a marker "a.b" keeps its dot. The text is a std::string so that one row can hold a
// NUL.
TEST(UnescapeUrl, EscapesMarkersAndErrors) {
  struct Case {
    std::string text;
    int result, type;
    std::string want;
  } cases[] = {
      {"_4.1", 1, 0, "A"},
      {"_0.2x.y", 2, 2, "xy"},
      {"_01a.b_02", 3, 1, std::string("ab\x02", 3)},  // only the first marker counts
      {"a.b_5F_e9", 5, 0, "a.b_\xe9"},
      {"_.44_.4.1", 2, 0, "DA"},
      {"_4g", -2, 0, ""},
      {"_4", -2, 0, ""},
      {"_", -2, 0, ""},
      {"_4.", -2, 0, ""},
      {std::string("ab\0c", 4), -2, 0, ""},
      {"", 0, 0, ""},
  };
  for (const Case &c : cases) {
    Decoded d = Decode(unescape_url, nullptr, c.text);
    EXPECT_EQ(d.result, c.result) << c.text;
    if (c.result >= 0) {
      EXPECT_EQ(d.type, c.type) << c.text;
      EXPECT_EQ(d.bytes, c.want) << c.text;
    }
  }
}

TEST(EscapeUrl, RoundTripsThroughUnescapeAndKeepsLabelsShort) {
  std::mt19937 rng(3);
  const std::string alphabet = "abcXYZ019-._/%?&=\x01\x02\x7f\xc3\xa9 ";
  for (int round = 0; round < 300; ++round) {
    std::string site, path;
    for (size_t n = rng() % 20; n > 0; --n) site += "abc.-9"[rng() % 6];
    for (size_t n = rng() % 200; n > 0; --n) path += alphabet[rng() % alphabet.size()];
    const bool lower = rng() % 2 == 0;
    // At most 19 site and 199 path bytes, each growing to three characters at worst, so 1024 bytes
    // hold any text here and none is cut.
    Encoded e = Encode(lower ? escape_url_lower : escape_url, nullptr, site, path, 1024);
    ASSERT_GE(e.result, 0);
    // Comes before the skip below, so the label limit is checked in all 300 rounds, also for texts
    // that are not decoded.
    ASSERT_LE(LongestLabel(e.text), 60u) << e.text;
    // Without inserted dots the text decodes to the input, except that a
    // leading path dot stays a dot and bytes 1 and 2 read as markers.
    if (path.find_first_of("\x01\x02") != std::string::npos || e.text.size() > 60) continue;
    Decoded d = Decode(unescape_url, nullptr, e.text);
    EXPECT_EQ(d.bytes, site + path) << e.text;
  }
}

class EncodeUrlTest : public ::testing::Test {
 protected:
  void SetUp() override { SetKey(&key_, "orlinde url key"); }
  // Static and with the key as a parameter, so that a test can also fill keys other than the
  // fixture's own.
  static void SetKey(BLOWFISH_KEY *k, const std::string &s) {
    blowfish_set_key(k, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
  }
  BLOWFISH_KEY key_;
};

// Rebuilds the expected text from the cipher alone and compares it with the encoder's. The dots
// are taken out of the digits first, so label splitting does not matter here.
TEST_F(EncodeUrlTest, FormatIsSiteDashAndCipherOfCheckBytePathAndZeros) {
  Encoded e = Encode(encode_url, &key_, "www.example.com", "/index.html", 256);
  ASSERT_GT(e.result, 0);
  ASSERT_EQ(e.text.substr(0, 16), "www.example.com-");
  std::string hex;
  for (char c : e.text.substr(16))
    if (c != '.') hex += c;
  // Check byte 0xF0, the path, one zero byte, zeros to the block.
  std::string plain = "\xf0/index.html";
  // The check byte and 11 path bytes make 12; four zeros fill them up to 16, two cipher blocks of
  // 8.
  plain.append(16 - plain.size(), '\0');
  std::string cipher(plain.size(), '\0');
  // The encryption starts from an all-zero vector, handed over as a writable array. Any other
  // start would give different digits.
  unsigned char iv[8] = {0};
  blowfish_encrypt(reinterpret_cast<const unsigned char *>(plain.data()),
                   reinterpret_cast<unsigned char *>(cipher.data()), 16, &key_, iv);
  EXPECT_EQ(hex, Hex(cipher));
  Decoded d = Decode(decode_url, &key_, e.text);
  EXPECT_EQ(d.bytes, "www.example.com/index.html");
  EXPECT_EQ(d.result, 26);
}

// A site needs a dot before its last character, and its last label must leave room for the dash:
// 60 letters and the dash would be 61 characters.
TEST_F(EncodeUrlTest, SiteRulesAndErrors) {
  EXPECT_EQ(Encode(encode_url, &key_, "localhost", "/x", 256).result, URLENC_ERR_INPUT);
  EXPECT_EQ(Encode(encode_url, &key_, "host.", "/x", 256).result, URLENC_ERR_INPUT)
      << "the site's last character is not looked at";
  EXPECT_EQ(Encode(encode_url, &key_, "a." + std::string(60, 'b'), "/x", 256).result,
            URLENC_ERR_INPUT) << "last label and its dash would exceed 60";
  // With 58 letters the dash is the 59th character and one digit still fits before the dot. With
  // 59 the dash fills the label and the digits start in the next one.
  for (int last : {58, 59}) {
    Encoded e = Encode(encode_url, &key_, "a." + std::string(static_cast<size_t>(last), 'b'), "/x", 256);
    ASSERT_GT(e.result, 0) << last;
    EXPECT_EQ(LongestLabel(e.text), 60u) << e.text;
    EXPECT_EQ(Decode(decode_url, &key_, e.text).bytes, "a." + std::string(static_cast<size_t>(last), 'b') + "/x");
  }
  // The limit holds for labels before the last one as well.
  EXPECT_EQ(Encode(encode_url, &key_, std::string(61, 'a') + ".b", "/x", 256).result,
            URLENC_ERR_INPUT);
  EXPECT_EQ(Encode(encode_url, nullptr, "a.b", "/x", 256).result, URLENC_ERR_INPUT);
  // room = buf_size - site - 2 must exceed 17.
  EXPECT_EQ(Encode(encode_url, &key_, "a.b", "/x", 22).result, URLENC_ERR_SPACE);
  // Without a site the text is the hexadecimal part alone.
  Encoded bare = Encode(encode_url, &key_, "", "/only/path", 256);
  // Decoding takes the missing dash as "no site" and returns the path alone.
  ASSERT_GT(bare.result, 0);
  EXPECT_EQ(bare.text.find('-'), std::string::npos);
  EXPECT_EQ(Decode(decode_url, &key_, bare.text).bytes, "/only/path");
}

TEST_F(EncodeUrlTest, LongPathIsCutToTheCapacity) {
  // buf_size 100, site "ab.cd": room 93, L 3, h 46, C = 46 - 6 - 1 - 1 = 38,
  // rounded down to 32 bytes: the check byte and 31 path bytes.
  std::string path = "/";
  for (int i = 0; i < 199; ++i) path += static_cast<char>('a' + i % 26);
  // The text is "ab.cd-" and 64 digits. The label "cd-" takes 57 of them, so with one dot it is 6
  // + 57 + 1 + 7 = 71 characters.
  Encoded e = Encode(encode_url, &key_, "ab.cd", path, 100);
  ASSERT_GT(e.result, 0);
  EXPECT_LE(e.result, 98);
  // The check byte and 31 path bytes fill the 32 bytes, so no zero byte ends the path and decoding
  // stops at the end of the data.
  EXPECT_EQ(Decode(decode_url, &key_, e.text).bytes, "ab.cd" + path.substr(0, 31));
}

TEST_F(EncodeUrlTest, RandomRoundTripsKeepLabelsShort) {
  std::mt19937 rng(8);
  for (int round = 0; round < 400; ++round) {
    std::string site;
    // At least two labels give the site its dot, and at most 40 letters each keep it clear of the
    // label limits, so an input error here would be a failure.
    const int labels = 2 + static_cast<int>(rng() % 3);
    for (int l = 0; l < labels; ++l) {
      if (l) site += '.';
      for (size_t n = 1 + rng() % 40; n > 0; --n) site += static_cast<char>('a' + rng() % 26);
    }
    if (rng() % 5 == 0) site.clear();
    std::string path = "/";
    for (size_t n = rng() % 300; n > 0; --n) path += static_cast<char>(1 + rng() % 255);
    const int buf_size = static_cast<int>(site.size()) + 20 + static_cast<int>(rng() % 700);
    Encoded e = Encode(encode_url, &key_, site, path, buf_size, static_cast<int>(rng() % 2));
    if (e.result == URLENC_ERR_SPACE) continue;
    ASSERT_GT(e.result, 0) << site;
    ASSERT_LE(LongestLabel(e.text), 60u) << e.text;
    Decoded d = Decode(decode_url, &key_, e.text);
    ASSERT_GT(d.result, 0) << e.text;
    // The path comes back whole or cut, up to its first zero byte.
    const std::string full = site + path.substr(0, path.find('\0'));
    // Compares the start of the full URL with the decoded bytes. A decoded text longer than the
    // URL fails as well, since compare then sees two lengths.
    EXPECT_EQ(full.compare(0, d.bytes.size(), d.bytes), 0) << e.text;
    EXPECT_GE(d.bytes.size(), site.size());
  }
}

TEST_F(EncodeUrlTest, UniqueTextsDifferAndAllDecode) {
  std::set<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    Encoded e = Encode(encode_url, &key_, "shop.example.org", "/offer?id=7", 256, 1);
    ASSERT_GT(e.result, 0);
    EXPECT_EQ(Decode(decode_url, &key_, e.text).bytes, "shop.example.org/offer?id=7");
    texts.insert(e.text);
  }
  // Sixteen nibble values allow at most 16 different texts in 64 rounds, and how many turn up is
  // chance, so the test asks for just more than one.
  EXPECT_GT(texts.size(), 1u) << "the check nibble is random";
}

TEST_F(EncodeUrlTest, DecodeRejectsBadTextsAndWrongCheckByte) {
  // Builds a text with a chosen check byte, which the encoder offers no way to set. The block is
  // encrypted in place and gives 16 digits after "a.b-".
  auto block_text = [&](unsigned char check) {
    unsigned char block[8] = {check, '/', 'p', 0, 0, 0, 0, 0};
    unsigned char iv[8] = {0};
    blowfish_encrypt(block, block, 8, &key_, iv);
    return "a.b-" + Hex(block, 8);
  };
  EXPECT_EQ(Decode(decode_url, &key_, block_text(0xF0)).bytes, "a.b/p");
  // In both accepted values the low nibble is the complement of the high one: 0xF with 0x0 and 0xA
  // with 0x5. 0xF1 breaks this and is refused.
  EXPECT_EQ(Decode(decode_url, &key_, block_text(0xA5)).bytes, "a.b/p");
  EXPECT_EQ(Decode(decode_url, &key_, block_text(0xF1)).result, URLENC_ERR_INPUT);
  const std::string good = block_text(0xF0);
  struct Case {
    std::string text;
  } bad[] = {
      {"-" + good.substr(4)},                   // dash at index 0
      {"a.b-" + good.substr(4, 15)},            // 15 characters after the dash
      {good.substr(4, 15)},                     // 15 characters without a dash
      {"a.b-" + good.substr(4) + "0"},          // pair cut off
      {"a.b-" + good.substr(4) + "00112233"},   // 12 bytes
  };
  for (const Case &c : bad) {
    EXPECT_EQ(Decode(decode_url, &key_, c.text).result, URLENC_ERR_INPUT) << c.text;
  }
}

TEST_F(EncodeUrlTest, OtherKeysRarelyPassTheCheckAndNeverRestoreTheUrl) {
  Encoded e = Encode(encode_url, &key_, "bank.example.com", "/login?user=alice", 256);
  ASSERT_GT(e.result, 0);
  int accepted = 0;
  // The 256 keys come from fixed strings, so the number accepted is the same on every run. About
  // 16 are expected; the limit of 48 leaves three times that.
  for (int i = 0; i < 256; ++i) {
    BLOWFISH_KEY other;
    SetKey(&other, "other key " + std::to_string(i));
    Decoded d = Decode(decode_url, &other, e.text);
    if (d.result >= 0) {
      ++accepted;
      EXPECT_NE(d.bytes, "bank.example.com/login?user=alice");
    }
  }
  // One in sixteen passes the check nibble by chance.
  EXPECT_LT(accepted, 48);
}

}  // namespace
