// MD5 core against the RFC 1321 test suite and OpenSSL, and OLUtils' file
// digest against md5sum.
#include "foundation/md5.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "foundation/olutils.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::RunCommand;
using orlinde_test::ShellQuote;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// Feeds the text to md5_append in slices of at most `piece` bytes, the last one shorter if need
// be. `piece` must not be 0, since the loop would then never advance. An empty text makes no
// append call, so its digest comes from md5_init and md5_finish alone.
std::string Md5Pieces(const std::string& text, size_t piece) {
  md5_state_t st;
  md5_init(&st);
  for (size_t i = 0; i < text.size(); i += piece) {
    const size_t n = std::min(piece, text.size() - i);
    md5_append(&st, reinterpret_cast<const md5_byte_t*>(text.data() + i),
               static_cast<int>(n));
  }
  md5_byte_t d[16];
  md5_finish(&st, d);
  return Hex(d, 16);
}

// The one-shot EVP digest is the reference value. A failed OpenSSL call is recorded by EXPECT but
// does not stop the caller, which still gets a string of 32 hex digits to compare.
std::string OpensslMd5(const unsigned char* data, size_t len) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data, len, d, &n, EVP_md5(), nullptr), 1);
  EXPECT_EQ(n, 16u);
  return Hex(d, 16);
}

TEST(Md5, Rfc1321Suite) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases) {
    // A piece of 1 << 20 bytes is longer than any input here, so each text goes in with a single
    // append.
    EXPECT_EQ(Md5Pieces(c.in, 1 << 20), c.want) << "input '" << c.in << "'";
    EXPECT_EQ(Orlinde::OLUtils::getMD5(std::string(c.in)), c.want)
        << "input '" << c.in << "'";
  }
}

TEST(Md5, PiecewiseEqualsWhole) {
  std::string text;
  // The cast keeps the low 8 bits: i = 36 gives 255 and i = 37 gives 262, stored as 6. As 7 is
  // odd, the bytes repeat only after 256 steps, so neighbouring 64-byte blocks differ and a lost
  // or swapped block would show.
  for (int i = 0; i < 1000; ++i) text += static_cast<char>(i * 7 + 3);
  const std::string whole = Md5Pieces(text, text.size());
  // MD5 works on 64-byte blocks: 63 and 65 make the slice edges drift against the block edges, 64
  // keeps them together, and 1 fills each block byte by byte.
  for (size_t piece : {1, 63, 64, 65}) {
    EXPECT_EQ(Md5Pieces(text, piece), whole) << "piece size " << piece;
  }
}

TEST(Md5, NonPositiveLengthLeavesContextUnchanged) {
  md5_state_t st;
  md5_init(&st);
  md5_append(&st, reinterpret_cast<const md5_byte_t*>("abc"), 3);
  md5_state_t before;
  // The whole struct is copied as bytes because the memcmp below compares it as bytes.
  std::memcpy(&before, &st, sizeof st);
  md5_append(&st, reinterpret_cast<const md5_byte_t*>("xyz"), -1);
  md5_append(&st, reinterpret_cast<const md5_byte_t*>("xyz"), 0);
  // A null pointer is ignored even with a positive length.
  md5_append(&st, nullptr, 5);
  EXPECT_EQ(std::memcmp(&before, &st, sizeof st), 0);
  md5_byte_t d[16];
  // Finishing must still give the digest of "abc", so the ignored calls leave the context usable.
  md5_finish(&st, d);
  EXPECT_EQ(Hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

// Random buffers at every alignment 0..7 and lengths around the block and
// padding boundaries, compared with OpenSSL.
TEST(Md5, MatchesOpensslOnRandomBuffers) {
  std::mt19937 rng(20261216);
  // The 16 spare bytes keep the longest input inside the buffer at the largest offset: 7 + 69999 =
  // 70006, below 70016.
  std::vector<unsigned char> storage(70000 + 16);
  for (auto& b : storage) b = static_cast<unsigned char>(rng());
  // Padding takes at least 9 bytes, one marker and an 8-byte length. So 55 bytes still fit one
  // block (55 + 9 = 64) while 56 need a second, and 119 and 120 do the same one block later.
  std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 65536, 69999};
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 70000);
  for (size_t align = 0; align < 8; ++align) {
    for (size_t len : lengths) {
      const unsigned char* p = storage.data() + align;
      md5_state_t st;
      md5_init(&st);
      // Feed in uneven slices so that buffered and direct block paths mix.
      size_t off = 0, step = 1 + (len % 97);
      while (off < len) {
        const size_t n = std::min(step, len - off);
        md5_append(&st, p + off, static_cast<int>(n));
        off += n;
        // The result lies between 1 and 211, never 0, so the loop always advances. For len 1000
        // the slices start 31, 94, 72.
        step = step * 3 % 211 + 1;
      }
      md5_byte_t d[16];
      md5_finish(&st, d);
      ASSERT_EQ(Hex(d, 16), OpensslMd5(p, len)) << "align " << align << " len " << len;
    }
  }
}

TEST(Md5, FileDigestMatchesMd5sum) {
  TempDir tmp("md5test");
  ASSERT_FALSE(tmp.path().empty());
  std::mt19937 rng(7);
  // Size 0 matters because an empty file must have a real digest, unlike the empty string expected
  // below for a missing file.
  for (size_t size : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{100000}}) {
    const std::string path = tmp.file("f" + std::to_string(size));
    std::string content(size, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    ASSERT_TRUE(WriteFile(path, content));

    const auto md5sum = RunCommand("md5sum " + ShellQuote(path));
    ASSERT_EQ(md5sum.status, 0);
    ASSERT_GE(md5sum.out.size(), 32u);
    // md5sum prints the 32 hex digits first and the file name after them.
    const std::string want = md5sum.out.substr(0, 32);
    EXPECT_EQ(Orlinde::OLUtils::getFileMD5(path), want) << "size " << size;
    unlink(path.c_str());
  }
  EXPECT_EQ(Orlinde::OLUtils::getFileMD5(tmp.file("missing")), "");
  // A directory opens but cannot be read: no digest of a partial read.
  EXPECT_EQ(Orlinde::OLUtils::getFileMD5(tmp.path()), "");
}

}  // namespace
