// z-base-32 codec: literal vectors, capacities, the label variants, refused
// characters, and a seeded comparison with Python's base-32 codec mapped to
// the z-base-32 alphabet.
#include "network/base32.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::PeerScript;
using orlinde_test::RunPythonScript;
using orlinde_test::SplitLines;

std::string Encode(const std::string& bytes, bool labels, int* rc = nullptr) {
  std::vector<char> out(bytes.size() * 2 + 16, '\x7f');
  uint32_t len = static_cast<uint32_t>(out.size());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  const int r = labels ? zbase32_encode(data, n, out.data(), &len)
                       : zbase32_encode_str(data, n, out.data(), &len);
  if (rc != nullptr) *rc = r;
  if (r != ZBASE32_OK) return "<rc " + std::to_string(r) + ">";
  EXPECT_EQ(out[len], '\0');
  return std::string(out.data(), len);
}

std::string Decode(const std::string& text, bool labels, int* rc = nullptr) {
  std::vector<unsigned char> out(text.size() + 16, 0x7f);
  uint32_t len = static_cast<uint32_t>(out.size());
  const uint32_t n = static_cast<uint32_t>(text.size());
  const int r = labels ? zbase32_decode(text.data(), n, out.data(), &len)
                       : zbase32_decode_str(text.data(), n, out.data(), &len);
  if (rc != nullptr) *rc = r;
  if (r != ZBASE32_OK) return "<rc " + std::to_string(r) + ">";
  EXPECT_EQ(out[len], 0);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

TEST(ZBase32, LiteralVectors) {
  struct Case {
    std::string bytes, text, decoded;
  } cases[] = {
      // Three bytes carry 24 bits: five characters with one spare bit, which
      // decodes into a fourth byte of zero.
      {"abc", "cftgg", std::string("abc\0", 4)},
      {std::string(1, '\0'), "yy", std::string(2, '\0')},
      {"\xff\xff\xff\xff\xff", "99999999", "\xff\xff\xff\xff\xff"},
      {"\xf0\xbf\xc7", "6n9hq", std::string("\xf0\xbf\xc7\0", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.bytes, false), c.text) << Hex(c.bytes);
    EXPECT_EQ(Decode(c.text, false), c.decoded) << c.text;
  }
  EXPECT_EQ(zbase32_encoded_len(3), 5u);
  EXPECT_EQ(zbase32_decoded_len(5), 4u);
  EXPECT_EQ(zbase32_encoded_len(0xFFFFFFFFu), 0xFFFFFFFFu) << "length saturates, never wraps";
  EXPECT_EQ(zbase32_divceil(7, 0), 0u);
}

TEST(ZBase32, CapacityAndArguments) {
  const unsigned char data[3] = {'a', 'b', 'c'};
  char text[8];
  // Five characters need six bytes with the NUL.
  uint32_t len = 5;
  EXPECT_EQ(zbase32_encode_str(data, 3, text, &len), ZBASE32_SPACE);
  EXPECT_EQ(len, 5u) << "the length needed";
  len = 6;
  EXPECT_EQ(zbase32_encode_str(data, 3, text, &len), ZBASE32_OK);
  unsigned char bytes[8];
  len = 4;
  EXPECT_EQ(zbase32_decode_str("cftgg", 5, bytes, &len), ZBASE32_SPACE);
  EXPECT_EQ(len, 4u);
  len = 0;
  EXPECT_EQ(zbase32_encode_str(data, 3, text, &len), ZBASE32_BAD_PARAM);
  len = 8;
  EXPECT_EQ(zbase32_encode_str(nullptr, 3, text, &len), ZBASE32_BAD_PARAM);
  EXPECT_EQ(zbase32_encode_str(data, 0, text, &len), ZBASE32_BAD_PARAM);
  EXPECT_EQ(zbase32_decode_str("cftgg", 5, bytes, nullptr), ZBASE32_BAD_PARAM);
  EXPECT_EQ(zbase32_decode(nullptr, 5, bytes, &len), ZBASE32_BAD_PARAM);
}

TEST(ZBase32, CharactersOutsideTheAlphabetAreRefused) {
  // "l", "v" and "2" are left out of the alphabet; upper case is not folded.
  for (const char* text : {"cftgG", "cftgl", "cftg2", "cft=g", "cf.gg", "cftg "}) {
    int rc = 0;
    Decode(text, false, &rc);
    EXPECT_EQ(rc, ZBASE32_BAD_CHAR) << text;
  }
}

TEST(ZBase32, LabelsOfSixtyThree) {
  // 40 bytes give 64 characters: one full label and one of a single character.
  const std::string bytes(40, '\x5a');
  const std::string plain = Encode(bytes, false);
  ASSERT_EQ(plain.size(), 64u);
  const std::string dotted = Encode(bytes, true);
  EXPECT_EQ(dotted, plain.substr(0, 63) + "." + plain.substr(63));
  EXPECT_EQ(Decode(dotted, true), bytes);
  // 200 bytes: 320 characters, labels 63,63,63,63,63,5.
  const std::string big(200, '\x11');
  const std::string big_dotted = Encode(big, true);
  ASSERT_EQ(big_dotted.size(), 325u);
  for (size_t i = 63; i < big_dotted.size(); i += 64) EXPECT_EQ(big_dotted[i], '.') << i;
  EXPECT_EQ(Decode(big_dotted, true), big);

  int rc = 0;
  std::string moved = dotted;
  std::swap(moved[62], moved[63]);
  Decode(moved, true, &rc);
  EXPECT_EQ(rc, ZBASE32_BAD_CHAR) << "dot one place early is a character of the text";
  Decode(plain.substr(0, 63) + "x" + plain.substr(63), true, &rc);
  EXPECT_EQ(rc, ZBASE32_LABELS) << "no dot after 63 characters";
  Decode(plain.substr(0, 63) + ".", true, &rc);
  EXPECT_EQ(rc, ZBASE32_LABELS) << "empty last label";

  // The dotted text and its NUL must fit: 65 bytes are one short of 66.
  std::vector<char> out(80, '\x7f');
  uint32_t len = 65;
  EXPECT_EQ(zbase32_encode(reinterpret_cast<const unsigned char*>(bytes.data()), 40, out.data(),
                           &len),
            ZBASE32_LABELS);
  EXPECT_EQ(out[65], '\x7f') << "nothing written past the capacity";
  len = 66;
  EXPECT_EQ(zbase32_encode(reinterpret_cast<const unsigned char*>(bytes.data()), 40, out.data(),
                           &len),
            ZBASE32_OK);
  EXPECT_EQ(len, 65u);
}

// Random byte strings of every length up to 45, encoded here and by Python;
// our text decoded by Python and back here.
TEST(ZBase32, MatchesPythonBase32) {
  std::mt19937 rng(4711);
  std::vector<std::string> samples;
  std::string commands;
  for (int n = 1; n <= 45; ++n) {
    for (int k = 0; k < 3; ++k) {
      std::string s(static_cast<size_t>(n), '\0');
      for (auto& c : s) c = static_cast<char>(rng() & 0xff);
      samples.push_back(s);
      commands += "zb32enc " + Hex(s) + "\n";
      commands += "zb32dec " + Encode(s, false) + "\n";
    }
  }
  const auto peer = RunPythonScript(PeerScript("sblp_ref.py"), {}, commands);
  if (peer.status != 0) GTEST_SKIP() << "python3 protocol reference not available";
  const auto lines = SplitLines(peer.out);
  ASSERT_EQ(lines.size(), samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::string& s = samples[i];
    EXPECT_EQ(Encode(s, false), lines[2 * i]) << "bytes " << Hex(s);
    // Python's decoding keeps the spare-bit byte as ours does.
    EXPECT_EQ(Hex(Decode(lines[2 * i], false)), lines[2 * i + 1]) << "text " << lines[2 * i];
    const std::string back = Decode(Encode(s, true), true);
    EXPECT_EQ(back.substr(0, s.size()), s);
    EXPECT_LE(back.size(), s.size() + 1);
    if (back.size() > s.size()) {
      EXPECT_EQ(back.back(), '\0') << "spare bits are zero";
    }
  }
}

}  // namespace
