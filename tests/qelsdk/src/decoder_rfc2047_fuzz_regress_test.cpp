// Encoded words that the field ends inside of, found by fuzzing: an overlong
// word (one the decoder hands out in pieces before its end is seen) must
// decode the same however the input is split, while a short one is dropped.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/olbase64.h"
#include "qelsdk/src/decoder_driver.h"

namespace {

using decoder_test::DecoderEnv;
using decoder_test::DriveResult;
using decoder_test::MimeDriver;
using decoder_test::RunUnit;

// "0000,0001,..." : text whose every piece is different, so a lost or
// repeated piece shows.
std::string Counter(int n) {
  std::string s;
  char buf[16];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%04d,", i);
    s += buf;
  }
  return s;
}

std::string Field(DecoderEnv &env, const std::string &value, size_t chunk) {
  env.Start();
  auto r = RunUnit(env, qelsdk_decode_start_field, value + "\nX: y", chunk);
  EXPECT_EQ(r.code, QELSDK_EDEC_BOUNDARY) << "chunk " << chunk;
  return r.out;
}

TEST(Rfc2047FuzzRegressTest, UnterminatedOverlongWordDecodesTheSameInAnySplit) {
  DecoderEnv env;
  // 160 * 5 bytes give 1068 Base64 characters: more than the decoder waits
  // for before it decodes a word in pieces.
  for (int count : {160, 300, 800}) {
    const std::string text = Counter(count);
    std::string b64;
    ASSERT_TRUE(Orlinde::OLBase64::encode(b64, text));
    const std::string value = " =?utf-8?B?" + b64;  // no "?=": the field ends inside the word
    const std::string want = " " + text + "\n";
    for (size_t chunk : {0, 1, 3, 7, 100, 513, 2000}) {
      const std::string got = Field(env, value, chunk);
      EXPECT_EQ(got, want) << count << " values, chunk " << chunk << ": got " << got.size()
                           << " bytes, want " << want.size();
    }
  }
}

TEST(Rfc2047FuzzRegressTest, UnterminatedShortWordIsDroppedInAnySplit) {
  DecoderEnv env;
  std::string b64;
  ASSERT_TRUE(Orlinde::OLBase64::encode(b64, Counter(40)));  // 268 characters
  for (size_t chunk : {0, 1, 5, 64}) {
    const std::string got = Field(env, " ok =?utf-8?B?" + b64, chunk);
    EXPECT_EQ(got, " ok \n") << "chunk " << chunk << ": got \"" << got << "\", want \" ok \\n\"";
  }
}

// The input the fuzzer found (a header of one long field full of broken
// words and an unterminated one), in its chunk sizes and whole.
TEST(Rfc2047FuzzRegressTest, FuzzerMessageDecodesTheSameWholeAndSplit) {
  std::ifstream f(std::string(ORLINDE_SOURCE_DIR) +
                      "/fuzz/corpus/decoder/regress-overlong-word-at-field-end",
                  std::ios::binary);
  ASSERT_TRUE(f.good());
  const std::string seed((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GT(seed.size(), 4u);
  const std::string msg = seed.substr(4);  // control byte and three chunk sizes
  auto render = [](const DriveResult &r) {
    std::string out;
    for (const auto &e : r.entities) {
      for (const auto &fl : e.fields) out += fl.first + ":" + fl.second + "\n";
      out += "B:" + e.body + "\n";
    }
    return out;
  };
  DecoderEnv env;
  env.Start();
  const DriveResult whole = MimeDriver(env).Run(msg, {});
  ASSERT_EQ(whole.stuck, 0);
  for (const auto &chunks : std::vector<std::vector<size_t>>{{5, 1, 1}, {1}, {300}}) {
    env.Start();
    const DriveResult split = MimeDriver(env, 300).Run(msg, chunks);
    ASSERT_EQ(split.stuck, 0);
    EXPECT_EQ(render(split), render(whole)) << "first chunk " << chunks[0];
  }
}

}  // namespace
