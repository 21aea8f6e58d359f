// Blowfish of the URL library against the published test vectors and
// against OpenSSL's EVP Blowfish-CBC from the legacy provider.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "urlencode.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::Unhex;

// Encrypts one block and returns it in hex. The block must be 8 bytes long. The vector is a fresh
// zero one on each call because blowfish_encrypt overwrites it.
std::string Ecb(const std::string &key, const std::string &block) {
  BLOWFISH_KEY k;
  blowfish_set_key(&k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(key.data()));
  unsigned char iv[8] = {0};
  unsigned char out[8];
  blowfish_encrypt(reinterpret_cast<const unsigned char *>(block.data()), out, 8, &k, iv);
  return Hex(out, 8);
}

TEST(UrlBlowfish, PublishedVectors) {
  // Eric Young's Blowfish vectors: with an all-zero vector one CBC block is
  // one ECB block. Fixed 8-byte keys, then keys of 1 to 8 bytes cut from
  // one long key.
  struct Case {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
      {"f0", "fedcba9876543210", "f9ad597c49db005e"},
      {"f0e1", "fedcba9876543210", "e91d21c1d961a6d6"},
      {"f0e1d2", "fedcba9876543210", "e9c2b70a1bc65cf3"},
      {"f0e1d2c3", "fedcba9876543210", "be1e639408640f05"},
  };
  // Keys and blocks are written in hex, so "f0e1" is a key of two bytes.
  for (const Case &c : cases) {
    EXPECT_EQ(Ecb(Unhex(c.key), Unhex(c.plain)), c.cipher) << "key " << c.key;
  }
}

TEST(UrlBlowfish, PublishedCbcVectorAndPartialBlocks) {
  BLOWFISH_KEY k;
  const std::string key = Unhex("0123456789abcdeff0e1d2c3b4a59687");
  blowfish_set_key(&k, 16, reinterpret_cast<const unsigned char *>(key.data()));
  // 29 bytes: the text and its NUL; the last block is padded with zeros.
  const char text[] = "7654321 Now is the time for ";
  // 29 bytes round up to four blocks, so encryption writes 32 bytes although it is told 29. The
  // 0xAA fill would show in the comparison if the last block were left short.
  unsigned char out[32];
  std::memset(out, 0xAA, sizeof out);
  std::string iv0 = Unhex("fedcba9876543210");
  unsigned char iv[8];
  // The vector is a working copy. The call changes it, and iv0 must stay intact for the decryption
  // below.
  std::memcpy(iv, iv0.data(), 8);
  blowfish_encrypt(reinterpret_cast<const unsigned char *>(text), out, 29, &k, iv);
  EXPECT_EQ(Hex(out, 32),
            "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc");
  // Ending on the last ciphertext block lets a further call carry on the same CBC chain.
  EXPECT_EQ(Hex(iv, 8), "59f1652bd5ff92cc") << "vector must end on the last block";

  // Decryption of 29 bytes reads the whole last block and writes 29.
  unsigned char back[32];
  std::memset(back, 0x55, sizeof back);
  // Encryption left its last block in iv. Decrypting with that would garble the first 8 bytes of
  // text.
  std::memcpy(iv, iv0.data(), 8);
  blowfish_decrypt(out, back, 29, &k, iv);
  // The lengths are explicit so that the closing NUL is compared as well.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back), 29), std::string(text, 29));
  EXPECT_EQ(back[29], 0x55) << "wrote past length";
}

TEST(UrlBlowfish, KeyCutAt72BytesAndEmptyKeyCleared) {
  std::string long_key(100, '\0');
  // The factor 7 gives 100 different byte values, so a cut at the wrong place changes the key.
  for (size_t i = 0; i < long_key.size(); ++i) long_key[i] = static_cast<char>(i * 7 + 1);
  BLOWFISH_KEY a, b;
  // Blowfish mixes the key into 18 words of 4 bytes, 72 bytes in all. Later bytes have no place to
  // go, so 100 and 72 bytes must give equal tables.
  blowfish_set_key(&a, 100, reinterpret_cast<const unsigned char *>(long_key.data()));
  blowfish_set_key(&b, 72, reinterpret_cast<const unsigned char *>(long_key.data()));
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
  // With 71 bytes the key starts over one byte early: the 72nd place gets byte 0, which is 0x01,
  // in place of 71 * 7 + 1 = 498, which is 0xF2 after the cast.
  blowfish_set_key(&b, 71, reinterpret_cast<const unsigned char *>(long_key.data()));
  EXPECT_NE(0, std::memcmp(&a, &b, sizeof a)) << "the 72nd byte takes part";

  BLOWFISH_KEY zero;
  std::memset(&zero, 0, sizeof zero);
  // The structure still holds the tables of the 71-byte key, so the comparison shows that length 0
  // wipes them and does not just return.
  blowfish_set_key(&b, 0, reinterpret_cast<const unsigned char *>("x"));
  EXPECT_EQ(0, std::memcmp(&b, &zero, sizeof b));
}

// OpenSSL's EVP Blowfish-CBC (legacy provider), no padding.
class EvpBlowfish {
 public:
  // Loading a provider by name stops OpenSSL from loading the default one by itself, so both are
  // loaded here. If the legacy one is missing, cipher_ stays null and ok() reports it.
  EvpBlowfish() {
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    default_ = OSSL_PROVIDER_load(nullptr, "default");
    if (legacy_ != nullptr) cipher_ = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
  }
  // The cipher comes from the legacy provider, so it is freed before the provider is unloaded.
  // EVP_CIPHER_free accepts null.
  ~EvpBlowfish() {
    EVP_CIPHER_free(cipher_);
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  }
  bool ok() const { return cipher_ != nullptr; }
  // Whole blocks only.
  std::string Run(const std::string &key, const std::string &data, bool enc) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::string out(data.size() + 16, '\0');
    int n = 0, m = 0;
    unsigned char iv[8] = {0};
    // The order matters: the cipher is chosen first, then the key length, then the key is read.
    // Given in one call, the key would be taken at BF-CBC's default of 16 bytes. Padding is
    // switched off, or OpenSSL would add a whole block to the data. The chain stops at the first
    // call that fails.
    bool good = EVP_CipherInit_ex(ctx, cipher_, nullptr, nullptr, nullptr, enc) == 1 &&
                EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
                EVP_CipherInit_ex(ctx, nullptr, nullptr,
                                  reinterpret_cast<const unsigned char *>(key.data()), iv, enc) == 1 &&
                EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                                 reinterpret_cast<const unsigned char *>(data.data()),
                                 static_cast<int>(data.size())) == 1 &&
                EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The failure is recorded but the run goes on, and the caller gets whatever bytes OpenSSL
    // reported.
    if (!good) ADD_FAILURE() << "EVP Blowfish failed, key length " << key.size();
    out.resize(static_cast<size_t>(n + m));
    return out;
  }

 private:
  OSSL_PROVIDER *legacy_ = nullptr;
  OSSL_PROVIDER *default_ = nullptr;
  EVP_CIPHER *cipher_ = nullptr;
};

TEST(UrlBlowfish, MatchesEvpLegacyProviderOnRandomKeysAndTexts) {
  EvpBlowfish evp;
  if (!evp.ok()) GTEST_SKIP() << "OpenSSL legacy provider with BF-CBC not available";
  // The fixed seed repeats the same keys and texts on every run, so the round number in a message
  // is enough to find a failure again.
  std::mt19937 rng(1207);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 1 to 72, the most Blowfish uses.
    std::string key(1 + rng() % 72, '\0');
    for (char &c : key) c = static_cast<char>(rng());
    // Between 8 and 320 bytes, always whole blocks, because Run works without padding.
    std::string data(8 * (1 + rng() % 40), '\0');
    for (char &c : data) c = static_cast<char>(rng());
    BLOWFISH_KEY k;
    blowfish_set_key(&k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(key.data()));
    std::string ours(data.size(), '\0');
    // Run also starts from a zero vector. The two outputs agree only if both vectors do.
    unsigned char iv[8] = {0};
    blowfish_encrypt(reinterpret_cast<const unsigned char *>(data.data()),
                     reinterpret_cast<unsigned char *>(ours.data()), static_cast<long>(data.size()), &k, iv);
    ASSERT_EQ(Hex(ours), Hex(evp.Run(key, data, true))) << "round " << round;
    // In place decryption restores the text.
    unsigned char iv2[8] = {0};
    // A second zero vector is needed, since iv now holds the last ciphertext block. In place, each
    // ciphertext block must be kept before it is overwritten, as the next block is chained to it.
    blowfish_decrypt(reinterpret_cast<const unsigned char *>(ours.data()),
                     reinterpret_cast<unsigned char *>(ours.data()), static_cast<long>(ours.size()), &k, iv2);
    ASSERT_EQ(ours, data) << "round " << round;
  }
}

}  // namespace
