// The C components' MD5 against the RFC 1321 test suite and OpenSSL, over
// every way of splitting the input into updates.
#include "vorsdk_md5.h"
#include "vorsdk_md5_internal.h"

#include <openssl/evp.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"

namespace {

using orlinde_test::Hex;

// MD5 of `text` fed in updates of the sizes in `pieces` (cycled).
std::string Md5(const std::string& text, const std::vector<size_t>& pieces) {
  VORSDK_MD5_CTX ctx;
  vorsdk_md5_init(&ctx);
  size_t at = 0;
  for (size_t i = 0; at < text.size(); ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], text.size() - at);
    vorsdk_md5_update(&ctx, text.data() + at, n);
    at += n;
  }
  unsigned char d[16];
  vorsdk_md5_final(d, &ctx);
  return Hex(d, 16);
}

std::string OpensslMd5(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  return Hex(d, n);
}

TEST(VorsdkMd5, Rfc1321Suite) {
  struct Case {
    const char* text;
    const char* digest;
  } const kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Md5(c.text, {1000}), c.digest) << "\"" << c.text << "\"";
    EXPECT_EQ(Md5(c.text, {1}), c.digest) << "\"" << c.text << "\" byte by byte";
  }
}

TEST(VorsdkMd5, AgreesWithOpensslAtEveryLengthAndSplit) {
  std::mt19937 gen(1321);
  std::string text;
  // Lengths around every block and padding boundary, then longer texts.
  for (size_t len = 0; len < 300; ++len) {
    text.resize(len);
    for (char& c : text) c = static_cast<char>(gen());
    const std::string want = OpensslMd5(text);
    EXPECT_EQ(Md5(text, {len + 1}), want) << len;
    EXPECT_EQ(Md5(text, {1 + gen() % 70, 1 + gen() % 7}), want) << len << " in pieces";
  }
  // Every update size below a block, at every offset into the block.
  const std::string want = OpensslMd5(text);
  for (size_t piece = 1; piece <= 65; ++piece) {
    EXPECT_EQ(Md5(text, {piece}), want) << piece;
    EXPECT_EQ(Md5(text, {piece, 1}), want) << piece << " and 1";
  }
  text.resize(100000);
  for (char& c : text) c = static_cast<char>(gen());
  EXPECT_EQ(Md5(text, {63, 64, 65, 4096}), OpensslMd5(text));
}

// Messages hashed side by side in lanes, in updates of every kind of size
// (inside a block, completing one, spanning several, filling a lane's
// buffer), interleaved at random, give OpenSSL's digests with the given
// kernel; after a final every lane starts on an empty message, and a lane
// reset drops only that lane's bytes.
void CheckLanesAgainstOpenssl(vorsdk::Md5Kernel kernel, const char* name) {
  using vorsdk::Md5Lanes;
  constexpr size_t kLanes = Md5Lanes::kLanes;
  const size_t kSizes[] = {0,   1,   3,   7,   8,   31,  55,  56,  63,  64,  65,
                           100, 127, 128, 129, 300, Md5Lanes::kBuffer - 1, Md5Lanes::kBuffer,
                           Md5Lanes::kBuffer + 1, 3 * Md5Lanes::kBuffer + 17};
  auto g = std::make_unique<Md5Lanes>();
  std::mt19937 gen(64);
  vorsdk::md5_lanes_init(*g);
  g->kernel = kernel;
  for (int round = 0; round < 30; ++round) {
    std::string text[kLanes];
    // Some rounds feed only part of the lanes, so that lanes run out of
    // blocks at different points of a pass (and one lane runs alone).
    const size_t used = 1 + static_cast<size_t>(round) % kLanes;
    for (int step = 0; step < 400; ++step) {
      const size_t lane = gen() % used;
      // Mostly word-sized pieces, as the fuzzy digests feed them.
      const size_t n = gen() % 8 == 0 ? kSizes[gen() % std::size(kSizes)] : 1 + gen() % 12;
      std::string piece(n, '\0');
      for (char& c : piece) c = static_cast<char>(gen());
      if (gen() % 300 == 0) {
        vorsdk::md5_lanes_reset(*g, lane);
        text[lane].clear();
      }
      text[lane] += piece;
      vorsdk::md5_lanes_update(*g, lane, piece.data(), piece.size());
    }
    vorsdk::md5_lanes_final(*g);
    for (size_t l = 0; l < kLanes; ++l) {
      EXPECT_EQ(Hex(g->digest[l], 16), OpensslMd5(text[l]))
          << name << " kernel, round " << round << ", lane " << l;
    }
  }
  // Nothing added: the digest of the empty message.
  vorsdk::md5_lanes_update(*g, 2, nullptr, 0);
  vorsdk::md5_lanes_final(*g);
  EXPECT_EQ(Hex(g->digest[2], 16), "d41d8cd98f00b204e9800998ecf8427e") << name;
}

TEST(VorsdkMd5, LanesAgreeWithOpenssl) {
  CheckLanesAgainstOpenssl(vorsdk::Md5Kernel::kPortable, "portable");
  if (!vorsdk::md5_kernel_available(vorsdk::Md5Kernel::kSse2)) {
    GTEST_SKIP() << "no SSE2 kernel on this processor";
  }
  CheckLanesAgainstOpenssl(vorsdk::Md5Kernel::kSse2, "SSE2");
}

TEST(VorsdkMd5, LanesAgreeWithOpensslOnAvx512) {
  if (!vorsdk::md5_kernel_available(vorsdk::Md5Kernel::kAvx512)) {
    GTEST_SKIP() << "no AVX-512 (F and VL) kernel on this processor";
  }
  CheckLanesAgainstOpenssl(vorsdk::Md5Kernel::kAvx512, "AVX-512");
}

TEST(VorsdkMd5, FinalClearsTheContextAndNullArgumentsAreIgnored) {
  VORSDK_MD5_CTX ctx;
  vorsdk_md5_init(&ctx);
  vorsdk_md5_update(&ctx, "abc", 3);
  vorsdk_md5_update(&ctx, nullptr, 5);
  vorsdk_md5_update(nullptr, "abc", 3);
  unsigned char d[16];
  vorsdk_md5_final(d, &ctx);
  EXPECT_EQ(Hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
  const VORSDK_MD5_CTX zero{};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
  vorsdk_md5_final(nullptr, &ctx);
  vorsdk_md5_init(nullptr);
}

}  // namespace
