#include "foundation/olblowfish.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>

#include "common/test_util.h"

namespace Orlinde {

// The test-only path to the padding schemes and byte orders that the public
// object does not offer.
class OLBlowfishTestAccess {
 public:
  static std::unique_ptr<OLBlowfish> Make(int scheme, int byteOrder) {
    return std::unique_ptr<OLBlowfish>(new OLBlowfish(scheme, byteOrder));
  }
  static int Scheme(const OLBlowfish& bf) { return bf.scheme_; }
  static int ByteOrder(const OLBlowfish& bf) { return bf.byteOrder_; }
};

namespace {

using orlinde_test::Hex;
using orlinde_test::Unhex;

// Reverses the bytes of every 4-byte word: converts between the default
// little-endian halves and the published big-endian ones.
std::string swap_halves(std::string s) {
  for (size_t i = 0; i + 4 <= s.size(); i += 4) {
    std::swap(s[i], s[i + 3]);
    std::swap(s[i + 1], s[i + 2]);
  }
  return s;
}

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Runs `openssl enc -bf-ecb` (published byte order) over `data` with a
// 16-byte key. Returns false when openssl cannot be run.
bool openssl_bf(const std::string& key16, const std::string& data,
                bool decrypt, std::string& out) {
  orlinde_test::TempDir dir("olblowfish");
  if (dir.path().empty()) return false;
  const std::string in_path = dir.file("in");
  if (!orlinde_test::WriteFile(in_path, data)) return false;
  const std::string cmd =
      std::string("openssl enc -bf-ecb -nopad -provider legacy -provider "
                  "default ") +
      (decrypt ? "-d " : "") + "-K " + Hex(key16) + " -in " + in_path +
      " 2>/dev/null";
  const auto result = orlinde_test::RunCommand(cmd);
  out = result.out;
  return result.status == 0;
}

struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Published Blowfish test vectors (big-endian halves), hex.
constexpr Vector kPublished[] = {
    {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
    {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
    {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
    // 26-byte key "abcdefghijklmnopqrstuvwxyz", plaintext "BLOWFISH".
    {"6162636465666768696a6b6c6d6e6f707172737475767778797a",
     "424c4f5746495348", "324ed0fef413a203"},
};

TEST(OLBlowfishCipher, PublishedVectorsInBothByteOrders) {
  for (const auto& v : kPublished) {
    SCOPED_TRACE(v.key);
    const std::string key = Unhex(v.key);
    const std::string plain = Unhex(v.plain);
    const std::string cipher = Unhex(v.cipher);

    auto published_owner = OLBlowfishTestAccess::Make(4, 1);
    OLBlowfish& published = *published_owner;
    published.Set_Passwd(key);
    std::string buf = plain;
    ASSERT_TRUE(published.Encrypt(buf.data(), 8));
    EXPECT_EQ(Hex(buf), v.cipher) << "published order";
    ASSERT_TRUE(published.Decrypt(buf.data(), 8));
    EXPECT_EQ(Hex(buf), v.plain);

    OLBlowfish deflt;  // little-endian halves
    EXPECT_EQ(OLBlowfishTestAccess::ByteOrder(deflt), 0);
    EXPECT_EQ(OLBlowfishTestAccess::Scheme(deflt), 4);
    deflt.Set_Passwd(key);
    buf = swap_halves(plain);
    ASSERT_TRUE(deflt.Encrypt(buf.data(), 8));
    EXPECT_EQ(Hex(buf), Hex(swap_halves(cipher))) << "default order";
    ASSERT_TRUE(deflt.Decrypt(buf.data(), 8));
    EXPECT_EQ(buf, swap_halves(plain));
  }
}

// Differential test against the openssl command: random 16-byte keys and
// multi-block data, both directions, both byte orders. Keys of 1, 2, 4 and 8
// bytes are checked through their 16-byte repetition, which the key schedule
// must treat identically (the key is cycled).
TEST(OLBlowfishCipher, MatchesOpenssl) {
  std::mt19937 rng(20261216);
  const size_t key_lens[] = {1, 2, 4, 8, 16, 16};
  const size_t data_lens[] = {8, 64, 1024};
  for (size_t klen : key_lens) {
    const std::string key = random_bytes(rng, klen);
    std::string key16;
    while (key16.size() < 16) key16 += key;
    for (size_t dlen : data_lens) {
      SCOPED_TRACE("key " + Hex(key) + ", " + std::to_string(dlen) +
                   " bytes");
      const std::string data = random_bytes(rng, dlen);
      std::string want;
      ASSERT_TRUE(openssl_bf(key16, data, false, want)) << "openssl failed";
      ASSERT_EQ(want.size(), dlen);

      auto be_owner = OLBlowfishTestAccess::Make(4, 1);
    OLBlowfish& be = *be_owner;
      be.Set_Passwd(key);
      std::string got = data;
      ASSERT_TRUE(be.Encrypt(got.data(), static_cast<uint32_t>(got.size())));
      EXPECT_EQ(got, want) << "published order";

      OLBlowfish le;
      le.Set_Passwd(key);
      got = swap_halves(data);
      ASSERT_TRUE(le.Encrypt(got.data(), static_cast<uint32_t>(got.size())));
      EXPECT_EQ(got, swap_halves(want)) << "default order";

      std::string back;
      ASSERT_TRUE(openssl_bf(key16, swap_halves(got), true, back));
      EXPECT_EQ(back, data) << "openssl decrypts our ciphertext";
    }
  }
}

TEST(OLBlowfishCipher, KeyScheduleEdges) {
  const std::string block = "8 bytes!";
  auto encrypt_with = [&](const std::string& key) {
    OLBlowfish bf;
    bf.Set_Passwd(key);
    std::string b = block;
    bf.Encrypt(b.data(), 8);
    return b;
  };
  // Only the first 72 key bytes take part.
  std::mt19937 rng(7);
  const std::string k72 = random_bytes(rng, 72);
  EXPECT_EQ(encrypt_with(k72 + "tail ignored"), encrypt_with(k72));
  EXPECT_NE(encrypt_with(k72.substr(0, 71)), encrypt_with(k72));

  // An empty key keeps the initial tables; Gen_Subkeys refuses it.
  OLBlowfish fresh;
  std::string initial = block;
  fresh.Encrypt(initial.data(), 8);
  EXPECT_EQ(encrypt_with(""), initial);
  OLBlowfish bf;
  EXPECT_FALSE(bf.Gen_Subkeys(""));
  std::string b = block;
  bf.Encrypt(b.data(), 8);
  EXPECT_EQ(b, initial);

  // Set_Passwd starts from the initial tables each time.
  OLBlowfish reused;
  reused.Set_Passwd("first key");
  reused.Set_Passwd("second");
  b = block;
  reused.Encrypt(b.data(), 8);
  EXPECT_EQ(b, encrypt_with("second"));
}

TEST(OLBlowfishCipher, PartialBlocksAreRefused) {
  OLBlowfish bf;
  bf.Set_Passwd("key");
  std::string buf = "twelve bytes";
  EXPECT_FALSE(bf.Encrypt(buf.data(), 12));
  EXPECT_EQ(buf, "twelve bytes");
  EXPECT_FALSE(bf.Decrypt(buf.data(), 12));
  EXPECT_EQ(buf, "twelve bytes");
  EXPECT_TRUE(bf.Encrypt(nullptr, 0));
  EXPECT_TRUE(bf.Decrypt(nullptr, 0));
}

// Decrypts `cipher` without touching the padding.
std::string raw_decrypt(int byteOrder, const std::string& key,
                        std::string cipher) {
  auto bf_owner = OLBlowfishTestAccess::Make(4, byteOrder);
    OLBlowfish& bf = *bf_owner;
  bf.Set_Passwd(key);
  bf.Decrypt(cipher.data(), static_cast<uint32_t>(cipher.size()));
  return cipher;
}

std::string want_padding(int scheme, size_t len) {
  const size_t n = 8 - len % 8;
  switch (scheme) {
    case 1: return n == 8 ? "" : std::string(n, ' ');
    case 2: return n == 8 ? "" : std::string(n, '\0');
    case 3: return std::string(n - 1, '\0') + static_cast<char>(n);
    case 4: return std::string(n, static_cast<char>(n));
    default: return "\x80" + std::string(n - 1, '\0');
  }
}

// Every scheme pads as its table says and round-trips through both
// Full_Encrypt / Full_Decrypt forms, for lengths 0..17 of data whose last
// byte looks like no padding.
TEST(OLBlowfishPadding, EverySchemeRoundTrips) {
  const std::string key = "data file key";
  std::mt19937 rng(99);
  for (int scheme = 1; scheme <= 5; ++scheme) {
    for (size_t len = 0; len <= 17; ++len) {
      SCOPED_TRACE("scheme " + std::to_string(scheme) + ", length " +
                   std::to_string(len));
      std::string plain = random_bytes(rng, len);
      if (len > 0) plain.back() = 'z';
      auto bf_owner = OLBlowfishTestAccess::Make(scheme, 0);
    OLBlowfish& bf = *bf_owner;
      std::string out = "prefix";
      ASSERT_TRUE(bf.Full_Encrypt(plain, key, out));
      ASSERT_EQ(out.substr(0, 6), "prefix") << "output is appended to";
      const std::string cipher = out.substr(6);
      const std::string pad = want_padding(scheme, len);
      ASSERT_EQ(cipher.size(), len + pad.size());
      EXPECT_EQ(raw_decrypt(0, key, cipher), plain + pad);

      std::string in_place = plain;
      ASSERT_TRUE(bf.Full_Encrypt(in_place, key));
      EXPECT_EQ(in_place, cipher);

      std::string decrypted = "keep:";
      ASSERT_TRUE(bf.Full_Decrypt(cipher, key, decrypted));
      EXPECT_EQ(decrypted, "keep:" + plain);
      ASSERT_TRUE(bf.Full_Decrypt(in_place, key));
      EXPECT_EQ(in_place, plain);
    }
  }
}

// Data ending in bytes that look like padding: schemes 3, 4 and 5 always add
// padding and round-trip; schemes 1 and 2 add none to a whole block and cannot
// tell trailing blanks or zeros of the data from padding.
TEST(OLBlowfishPadding, DataEndingInPaddingLikeBytes) {
  struct Case {
    int scheme;
    std::string plain;
    std::string want;
  };
  const Case cases[] = {
      {1, "abc  ", "abc"},
      {1, "abcdefg ", "abcdefg"},
      {2, std::string("abc\0", 4), "abc"},
      {2, std::string("abcdefg\0", 8), "abcdefg"},
      {2, "abcdefg\x03", "abcdefg\x03"},
      {3, std::string("abcdef\0\0", 8), std::string("abcdef\0\0", 8)},
      {3, "abcdefg\x01", "abcdefg\x01"},
      {4, "abcdefg\x01", "abcdefg\x01"},
      {4, std::string("abc\0\0", 5), std::string("abc\0\0", 5)},
      {4, std::string(8, '\x08'), std::string(8, '\x08')},
      {5, "abcdefg\x80", "abcdefg\x80"},
      {5, std::string("ab\x80\0", 4), std::string("ab\x80\0", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("scheme " + std::to_string(c.scheme) + " on " +
                 Hex(c.plain));
    auto bf_owner = OLBlowfishTestAccess::Make(c.scheme, 0);
    OLBlowfish& bf = *bf_owner;
    std::string cipher;
    ASSERT_TRUE(bf.Full_Encrypt(c.plain, "k", cipher));
    std::string got;
    ASSERT_TRUE(bf.Full_Decrypt(cipher, "k", got));
    EXPECT_EQ(Hex(got), Hex(c.want));
  }
}

// Padding removal of the default scheme works on the decrypted bytes alone,
// by the last byte: it also strips zero padding written by other senders, and
// strips no more than the run of equal bytes allows.
TEST(OLBlowfishPadding, DefaultRemovalRule) {
  struct Case {
    const char* name;
    std::string decrypted;
    std::string want;
  };
  const Case cases[] = {
      {"last byte 0x41 removes nothing", "ABCDEFGA", "ABCDEFGA"},
      {"zero padding", std::string("abcde\0\0\0", 8), "abcde"},
      {"at most 7 zeros", std::string(16, '\0'), std::string(9, '\0')},
      {"run shorter than v", "abcde\x02\x03\x03", "abcde\x02"},
      {"at most v bytes", "abcdefgh\x03\x03\x03\x03\x03\x03\x03\x03",
       "abcdefgh\x03\x03\x03\x03\x03"},
      {"whole block of 8", "abcdefgh\x08\x08\x08\x08\x08\x08\x08\x08",
       "abcdefgh"},
      {"v = 9 removes nothing", "abcdefg\x09", "abcdefg\x09"},
      {"negative v removes nothing", "abcdefg\xf8", "abcdefg\xf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OLBlowfish bf;
    bf.Set_Passwd("k");
    std::string cipher = c.decrypted;
    ASSERT_TRUE(bf.Encrypt(cipher.data(), static_cast<uint32_t>(cipher.size())));
    std::string in_place = cipher;
    ASSERT_TRUE(bf.Full_Decrypt(in_place, "k"));
    EXPECT_EQ(Hex(in_place), Hex(c.want));
    std::string out;
    ASSERT_TRUE(bf.Full_Decrypt(cipher, "k", out));
    EXPECT_EQ(Hex(out), Hex(c.want));
  }
}

TEST(OLBlowfishPadding, EmptyAndWholeBlockTexts) {
  OLBlowfish bf;
  std::string empty;
  ASSERT_TRUE(bf.Full_Encrypt(empty, "key"));
  ASSERT_EQ(empty.size(), 8u);
  EXPECT_EQ(raw_decrypt(0, "key", empty), std::string(8, '\x08'));
  ASSERT_TRUE(bf.Full_Decrypt(empty, "key"));
  EXPECT_EQ(empty, "");

  std::string sixteen = "0123456789abcdef";
  ASSERT_TRUE(bf.Full_Encrypt(sixteen, "key"));
  EXPECT_EQ(sixteen.size(), 24u);
}

TEST(OLBlowfishPadding, ShortLastBlockIsAnError) {
  OLBlowfish bf;
  std::string cipher;
  ASSERT_TRUE(bf.Full_Encrypt(std::string("abcdefgh"), "key", cipher));
  const std::string first_block = cipher.substr(0, 8);

  std::string in_place = first_block + "1234";
  EXPECT_FALSE(bf.Full_Decrypt(in_place, "key"));
  EXPECT_EQ(in_place, first_block + "1234") << "text must stay unchanged";

  std::string out = "x";
  EXPECT_FALSE(bf.Full_Decrypt(first_block + "1234", "key", out));
  EXPECT_EQ(out, "xabcdefgh") << "whole blocks before the short one stay";
}

TEST(OLBlowfishPadding, WrongKeyIsNotDetected) {
  OLBlowfish bf;
  std::string cipher;
  ASSERT_TRUE(bf.Full_Encrypt(std::string("secret message"), "right", cipher));
  std::string out;
  EXPECT_TRUE(bf.Full_Decrypt(cipher, "wrong", out));
  EXPECT_NE(out, "secret message");
  EXPECT_GE(out.size(), 9u) << "at most 7 bytes can be stripped";
}

// The output text may be the input text itself (and the key the text).
TEST(OLBlowfishPadding, AliasedArguments) {
  OLBlowfish bf;
  std::string want;
  ASSERT_TRUE(bf.Full_Encrypt(std::string("abc"), "abc", want));
  std::string s = "abc";
  ASSERT_TRUE(bf.Full_Encrypt(s, "abc", s));
  EXPECT_EQ(s, "abc" + want);
  std::string t = "abc";
  ASSERT_TRUE(bf.Full_Encrypt(t, t));
  EXPECT_EQ(t, want);
  std::string back = want;
  ASSERT_TRUE(bf.Full_Decrypt(back, "abc", back));
  EXPECT_EQ(back.substr(want.size()), "abc");
}

// The public class has one constructor (scheme 4, little-endian halves);
// the other schemes and byte orders are for the tests only.
static_assert(std::is_default_constructible_v<OLBlowfish>);
static_assert(!std::is_constructible_v<OLBlowfish, int>);
static_assert(!std::is_constructible_v<OLBlowfish, int, int>);

TEST(OLBlowfishPadding, OutOfRangeSchemeSelectsDefault) {
  EXPECT_EQ(OLBlowfishTestAccess::Scheme(*OLBlowfishTestAccess::Make(0, 0)), 4);
  EXPECT_EQ(OLBlowfishTestAccess::Scheme(*OLBlowfishTestAccess::Make(6, 0)), 4);
  EXPECT_EQ(OLBlowfishTestAccess::Scheme(*OLBlowfishTestAccess::Make(3, 0)), 3);
}

}  // namespace
}  // namespace Orlinde
