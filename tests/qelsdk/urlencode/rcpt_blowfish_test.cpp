// Recipient tokens: the long token checked field by field through Python's
// base64 and the cipher, round trips at fixed clocks, the range checks at
// their edges and tokens made under another key.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "urlencode.h"
#include "urlencode_internal.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::RunPython;
using orlinde_test::Unhex;

// 2026-01-01 00:00:00 UTC and 2024-03-01 00:00:00 UTC (a leap year).
constexpr int64_t kNewYear2026 = 1767225600;
// Day 60 of its year when 1 January is day 0, since January and the leap February take 31 + 29
// days. The tokens store such a zero-based day.
constexpr int64_t kMarch2024 = 1709251200;
constexpr int64_t kDay = 86400;

// Every test runs with the same key, set up afresh by SetUp. The helpers pass a buffer with one
// spare byte at the end and check that this byte survives, so a write past the stated size fails
// the test.
class RcptTest : public ::testing::Test {
 protected:
  void SetUp() override { SetKey(&key_, "recipient key"); }
  static void SetKey(BLOWFISH_KEY *k, const std::string &s) {
    blowfish_set_key(k, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
  }
  // Makes a long token at a fixed clock. A null key selects the fixture's own.
  std::string Long(const std::string &user, int64_t now, BLOWFISH_KEY *key = nullptr) {
    const int need = rcpt_to_encrypt_length(static_cast<int>(user.size()));
    // The size from rcpt_to_encrypt_length already counts the closing NUL, so the extra byte is
    // purely a guard.
    std::vector<char> buf(static_cast<size_t>(need) + 1, '\x7e');
    rcpt_to_encrypt_at(user.c_str(), buf.data(), need, key ? key : &key_, now);
    EXPECT_EQ(buf.back(), '\x7e');
    return buf.data();
  }
  // Decodes at a fixed clock and returns the decoder's result. On a result of 0 the user string
  // keeps its old value.
  int DecodeLong(const std::string &tok, int64_t now, std::string *user, int *hours,
                 BLOWFISH_KEY *key = nullptr) {
    std::vector<char> out(tok.size() + 1, '\x7e');
    const int r = rcpt_to_decrypt_at(tok.data(), out.data(), static_cast<int>(tok.size()), key ? key : &key_,
                                     hours, now);
    EXPECT_EQ(out.back(), '\x7e') << "wrote past inlen bytes";
    if (r > 0) *user = std::string(out.data());
    return r;
  }
  // A long token for a hand-made plaintext of whole blocks.
  std::string SealBlocks(std::string plain) {
    // The string came by value, so it can be encrypted in place. Its size must be a multiple of 8,
    // or the cipher would write a padded last block past the end.
    unsigned char iv[8] = {0};
    blowfish_encrypt(reinterpret_cast<const unsigned char *>(plain.data()),
                     reinterpret_cast<unsigned char *>(plain.data()), static_cast<long>(plain.size()), &key_, iv);
    auto r = RunPython("import base64,sys\nprint(base64.b64encode(bytes.fromhex(sys.argv[1])).decode().rstrip('='))\n",
                       {Hex(plain)});
    // Python failing here fails the test, unlike the field test below, which skips.
    EXPECT_EQ(r.status, 0);
    return orlinde_test::SplitLines(r.out).at(0);
  }
  BLOWFISH_KEY key_;
};

TEST_F(RcptTest, EncryptLength) {
  // The plaintext is 6 header bytes, the user and at least one zero, rounded up to 8. Length 2
  // gives 9, so 16 bytes, 22 Base64 characters without padding, and 23 with the NUL. Length 1
  // still fits one block: 11 + 1 = 12. A negative length, or one whose encoded size no int can
  // hold, gives 0.
  struct Case {
    int len, size;
  } cases[] = {{0, 12}, {1, 12}, {2, 23}, {9, 23}, {10, 33}, {-1, 0}, {2147483640, 0}};
  for (const Case &c : cases) EXPECT_EQ(rcpt_to_encrypt_length(c.len), c.size) << c.len;
  // A short token is one 8-byte block in hex, 16 digits and a NUL, even for a user of 99
  // characters.
  EXPECT_EQ(rcpt_to_encrypt_length_16(99), 17);
}

TEST_F(RcptTest, LongTokenFieldsThroughPythonBase64) {
  const std::string user = "alice@example.org-h";
  // 3 h 25 min 7 s is 10800 + 1500 + 7 = 12307 seconds, or 0x3013, stored low byte first as 13 30
  // 00.
  const std::string tok = Long(user, kNewYear2026 + 3 * 3600 + 25 * 60 + 7);
  // 6 + 19 + 1 = 26 bytes round up to 32, which make 43 Base64 characters. The length function
  // returns 44 with the NUL.
  ASSERT_EQ(static_cast<int>(tok.size()), rcpt_to_encrypt_length(static_cast<int>(user.size())) - 1);
  // Python decodes the Base64 (padding put back) and the cipher restores
  // the plaintext: seconds 12307, day 0, year 26, the user, zeros.
  auto r = RunPython("import base64,sys\nt=sys.argv[1]\nprint(base64.b64decode(t + '=' * (-len(t) % 4), validate=True).hex())\n",
                     {tok});
  if (r.status != 0) GTEST_SKIP() << "python3 base64 peer not available";
  std::string cipher = Unhex(orlinde_test::SplitLines(r.out).at(0));
  ASSERT_EQ(cipher.size(), 32u);
  unsigned char iv[8] = {0};
  blowfish_decrypt(reinterpret_cast<const unsigned char *>(cipher.data()),
                   reinterpret_cast<unsigned char *>(cipher.data()), 32, &key_, iv);
  // The explicit count of 6 is needed because the literal holds zero bytes. Without it the string
  // would end after 13 30.
  std::string want = std::string("\x13\x30\x00\x00\x00\x1a", 6) + user;
  want.append(32 - want.size(), '\0');
  EXPECT_EQ(Hex(cipher), Hex(want));

  std::string back;
  int hours = -1;
  // The result is the length of the user, suffix included.
  EXPECT_EQ(DecodeLong(tok, kNewYear2026 + 3 * 3600 + 25 * 60 + 7, &back, &hours), 19);
  EXPECT_EQ(back, user);
  EXPECT_EQ(hours, 0);
}

TEST_F(RcptTest, LongTokenAgesAndRejections) {
  std::string back;
  int hours = -1;
  // Midnight on 1 January: seconds 0, day 0, decoded at once.
  EXPECT_EQ(DecodeLong(Long("bob-s", kNewYear2026), kNewYear2026, &back, &hours), 5);
  EXPECT_EQ(hours, 0);
  // A day after 1 March of a leap year, and backwards in time.
  EXPECT_EQ(DecodeLong(Long("bob-x", kMarch2024), kMarch2024 + kDay, &back, &hours), 5);
  EXPECT_EQ(hours, 24);
  // The token is five hours ahead of the decoding clock. The age comes back as 5, not -5, and the
  // token is still accepted.
  EXPECT_EQ(DecodeLong(Long("bob-x", kMarch2024 + 5 * 3600), kMarch2024, &back, &hours), 5);
  EXPECT_EQ(hours, 5);

  // Each entry breaks one rule. Ten characters hold only 7 bytes, less than a block. The token for
  // "bob-h" has 22 characters for 16 bytes, and "AA" makes it 24 characters for 18 bytes, which is
  // no multiple of 8.
  struct Case {
    const char *name;
    std::string tok;
  } rejected[] = {
      {"no suffix", Long("bob@example.org", kNewYear2026)},
      {"suffix without dash", Long("bobxh", kNewYear2026)},
      {"other suffix", Long("bob-q", kNewYear2026)},
      {"too short", Long("bob-h", kNewYear2026).substr(0, 10)},
      {"partial block", Long("bob-h", kNewYear2026) + "AA"},
  };
  for (const Case &c : rejected) EXPECT_EQ(DecodeLong(c.tok, kNewYear2026, &back, &hours), 0) << c.name;

  // Another key: the range and suffix checks reject the token.
  for (int i = 0; i < 64; ++i) {
    BLOWFISH_KEY other;
    SetKey(&other, "other " + std::to_string(i));
    EXPECT_EQ(DecodeLong(Long("carol@example.net-h", kNewYear2026), kNewYear2026, &back, &hours, &other), 0)
        << i;
  }
}

TEST_F(RcptTest, LongTokenRangeChecksAreExact) {
  // Each limit is tried with the last accepted value and the next one up. Day 365 is the 366th
  // day, 31 December of a leap year. The accepted result, 3, is the length of "a-h".
  struct Case {
    unsigned seconds, day;
    int result;
  } cases[] = {{86399, 0, 3}, {86400, 0, 0}, {0, 365, 3}, {0, 366, 0}};
  for (const Case &c : cases) {
    std::string plain(16, '\0');
    // Seconds take three bytes, low byte first: 86399 is 0x01517F and becomes 7F 51 01.
    plain[0] = static_cast<char>(c.seconds & 0xFF);
    plain[1] = static_cast<char>((c.seconds >> 8) & 0xFF);
    plain[2] = static_cast<char>(c.seconds >> 16);
    // The day takes two bytes, low byte first: 365 is 0x016D and becomes 6D 01.
    plain[3] = static_cast<char>(c.day & 0xFF);
    plain[4] = static_cast<char>(c.day >> 8);
    plain[5] = 24;
    // The copy leaves out the NUL. The zeros that plain was filled with end the user.
    std::memcpy(&plain[6], "a-h", 3);
    std::string back;
    int hours = -1;
    EXPECT_EQ(DecodeLong(SealBlocks(plain), kNewYear2026, &back, &hours), c.result)
        << c.seconds << " " << c.day;
  }
}

TEST_F(RcptTest, ShortTokens) {
  // Room for 16 hex digits and for four user characters, each with a NUL.
  char a[17], b[17], out[5];
  rcpt_to_encrypt_16_at("dave@example.com", 'h', a, &key_, kMarch2024 + 10);
  rcpt_to_encrypt_16_at("dave@example.com", 'h', b, &key_, kMarch2024 + 11);
  EXPECT_EQ(std::strlen(a), 16u);
  EXPECT_STRNE(a, b) << "the second of the minute is sealed";
  // "dave" passes the character check; the age is a day.
  char suffix = 0;
  int hours = -1;
  // The decoder wants an input length of 17, so one more character follows the digits. The tests
  // use a newline, a space and "!", and all are accepted.
  std::string tok = std::string(a) + "\n";
  // Made 10 seconds past midnight, the token is 86390 seconds old, which is 23 whole hours, yet 24
  // is expected.
  EXPECT_EQ(rcpt_to_decrypt_16_at(tok.c_str(), out, 17, &suffix, &key_, &hours, kMarch2024 + kDay), 1);
  EXPECT_STREQ(out, "dave");
  EXPECT_EQ(suffix, 'h');
  EXPECT_EQ(hours, 24);
  EXPECT_EQ(rcpt_to_decrypt_16_at(tok.c_str(), out, 16, &suffix, &key_, &hours, kMarch2024), 0)
      << "inlen 16 is too short";
  // Upper-case digits read the same.
  std::string upper = tok;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(rcpt_to_decrypt_16_at(upper.c_str(), out, 17, &suffix, &key_, &hours, kMarch2024), 1);

  // A suffix letter other than h, s or x comes back as x. The user "e.-9" also shows that dot,
  // dash and digit pass the character check.
  struct SuffixCase {
    char in, out;
  } suffixes[] = {{'h', 'h'}, {'s', 's'}, {'x', 'x'}, {'q', 'x'}};
  for (const SuffixCase &c : suffixes) {
    rcpt_to_encrypt_16_at("e.-9", c.in, a, &key_, kNewYear2026);
    std::string t = std::string(a) + " ";
    EXPECT_EQ(rcpt_to_decrypt_16_at(t.c_str(), out, 17, &suffix, &key_, &hours, kNewYear2026), 1);
    EXPECT_EQ(suffix, c.out);
  }
  // "@" among the four bytes fails the character check.
  rcpt_to_encrypt_16_at("a@b.", 'h', a, &key_, kNewYear2026);
  tok = std::string(a) + " ";
  EXPECT_EQ(rcpt_to_decrypt_16_at(tok.c_str(), out, 17, &suffix, &key_, &hours, kNewYear2026), 0);
}

TEST_F(RcptTest, ShortTokenHourAndDayEdges) {
  // Hours 24 and 31 and day 366 fit their bit fields but are out of range, so the decoder has to
  // compare the values itself.
  struct Case {
    unsigned hour, day;
    int result;
  } cases[] = {{23, 0, 1}, {24, 0, 0}, {31, 0, 0}, {0, 365, 1}, {0, 366, 0}};
  for (const Case &c : cases) {
    // The hour fills bits 0 to 4 and the day bits 5 to 13. Hour 0 on day 365 gives 365 * 32 =
    // 0x2DA0 below 0x1F0000, so the last three bytes of the block are A0 2D 1F.
    const uint32_t packed = c.hour | c.day << 5 | 124u << 14;
    unsigned char block[8] = {'a', 'b', 'c', 'd', 1, static_cast<unsigned char>(packed & 0xFF),
                              static_cast<unsigned char>((packed >> 8) & 0xFF),
                              static_cast<unsigned char>(packed >> 16)};
    unsigned char iv[8] = {0};
    blowfish_encrypt(block, block, 8, &key_, iv);
    const std::string tok = Hex(block, 8) + "!";
    char out[5], suffix;
    int hours;
    EXPECT_EQ(rcpt_to_decrypt_16_at(tok.c_str(), out, 17, &suffix, &key_, &hours, kNewYear2026), c.result)
        << c.hour << " " << c.day;
  }
}

TEST_F(RcptTest, PublicCallsUseTheClockAndShortBuffersGetNothing) {
  char tok[64];
  rcpt_to_encrypt("erin-h", tok, sizeof tok, &key_);
  char out[64];
  int hours = -1;
  EXPECT_EQ(rcpt_to_decrypt(tok, out, static_cast<int>(std::strlen(tok)), &key_, &hours), 6);
  EXPECT_STREQ(out, "erin-h");
  // The real clock moves between the two calls, so the test sets a bound and not an exact age.
  EXPECT_LE(hours, 1);
  char small[12];
  // The fill shows that the call itself stored the NUL: 12 bytes are too few for a whole token,
  // and no part of one may be left.
  std::memset(small, 'z', sizeof small);
  rcpt_to_encrypt("erin-h", small, sizeof small, &key_);  // needs 12 + 11
  EXPECT_STREQ(small, "");
  char s16[17];
  rcpt_to_encrypt_16("erin", 's', s16, &key_);
  std::string t = std::string(s16) + " ";
  char four[5], suffix;
  EXPECT_EQ(rcpt_to_decrypt_16(t.c_str(), four, 17, &suffix, &key_, &hours), 1);
  EXPECT_STREQ(four, "erin");
}

TEST(DomainIsAscii, Characters) {
  struct Case {
    // The length decides how far the check reads, so a NUL in the middle is passed over and counts
    // as ASCII.
    std::string s;
    int want;
  } cases[] = {{"ab.c-9", 1}, {std::string("ab\0d", 4), 1}, {"a@b", 0}, {"a_b", 0}, {"\xe9", 0}, {"", 1}};
  for (Case &c : cases) EXPECT_EQ(domain_isascii(c.s.data(), static_cast<int>(c.s.size())), c.want) << c.s;
  // A negative length acts like an empty string: nothing is read, so the null pointer does no
  // harm.
  EXPECT_EQ(domain_isascii(nullptr, -3), 1);
}

}  // namespace
