// The message object's own small operations on an initialised engine: the
// in-flight count, the per-message spam threshold option and word counting.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "engine/scoring/message_fixture.h"

namespace Orlinde {
namespace {

class MessageObjectTest : public orlinde_test::MessageFixture {};

TEST_F(MessageObjectTest, SpamThresholdOption) {
  auto m = newMessage();
  EXPECT_EQ(m->setOption("Spam_Threshold", "70"), 0);
  char buf[8];
  unsigned len = sizeof buf;
  ASSERT_EQ(m->getOption("spam_threshold", buf, &len), 0);
  EXPECT_STREQ(buf, "70");
  EXPECT_EQ(len, 3u);
  len = 2;
  EXPECT_EQ(m->getOption("spam_threshold", buf, &len), ORLINDE_RC_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 3u);
  // Values are converted as engine options are: out of range is clamped,
  // an empty value keeps the threshold; both answer 1003.
  const struct {
    const char* name;
    const char* value;
    int rc;
    int threshold;
  } cases[] = {
      {"spam_threshold", "101", 0, 101},
      {"spam_threshold", "-1", ORLINDE_RC_INVALID_OPTION_VALUE, 0},
      {"spam_threshold", "55", 0, 55},
      {"spam_threshold", "", ORLINDE_RC_INVALID_OPTION_VALUE, 55},
      {"spam_threshold", "99999999999", 0, INT32_MAX},  // saturates at the limit
      {"ham_threshold", "5", ORLINDE_RC_INVALID_OPTION_KEY, INT32_MAX},
      {"", "5", ORLINDE_RC_INVALID_OPTION_KEY, INT32_MAX},
      {nullptr, "5", ORLINDE_RC_INVALID_OPTION_KEY, INT32_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m->setOption(c.name, c.value), c.rc) << c.value;
    EXPECT_EQ(m->scoreMix.spamThreshold, c.threshold) << c.value;
  }
  len = sizeof buf;
  EXPECT_EQ(m->getOption("", buf, &len), ORLINDE_RC_INVALID_OPTION_KEY);
  EXPECT_EQ(m->getOption("spam_threshold", buf, nullptr), ORLINDE_RC_INVALID_OPTION_KEY);
  len = 3;
  m->scoreMix.spamThreshold = 50;
  EXPECT_EQ(m->getOption("spam_threshold", nullptr, &len), ORLINDE_RC_INVALID_OPTION_VALUE);
}

TEST_F(MessageObjectTest, WordCount) {
  const struct { const char* text; int words; } cases[] = {
      {"", 0}, {"  one ", 1}, {"one two\tthree\r\nfour", 4}, {"\n\n", 0}};
  for (const auto& c : cases) {
    std::string t = c.text;
    EXPECT_EQ(OLMessage::word_count(t), c.words) << c.text;
  }
  // Random texts of blanks, other white space, NUL and bytes above 0x7F
  // against a plain count of the runs of non-blank bytes.
  std::mt19937 rng(20261221);
  const std::string alphabet = std::string("ab \t\r\n\v\f\x01\xA0\xFF", 11) + std::string(1, '\0');
  for (int round = 0; round < 2000; ++round) {
    std::string t(rng() % 64, ' ');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    int want = 0;
    bool inWord = false;
    for (const char c : t) {
      const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
      want += !blank && !inWord ? 1 : 0;
      inWord = !blank;
    }
    std::string counted = t;
    ASSERT_EQ(OLMessage::word_count(counted), want) << "\"" << t << "\"";
  }
}

TEST(MessageSeekableTest, OtherFilesComeBackAsTheyAre) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(OLMessage::seekable(f), f);
  std::fclose(f);
}

// Standard input is replaced by a rewound copy of its first 20000 bytes and
// closed; run in a child process, whose standard input the test owns.
TEST(MessageSeekableTest, StandardInputBecomesARewoundCopy) {
  orlinde_test::TempDir dir{"orlinde_seekable"};
  std::string input;
  for (int i = 0; i < 30000; ++i) input.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(orlinde_test::WriteFile(dir.file("in"), input));
  const std::string path = dir.file("in");
  EXPECT_EXIT(
      {
        if (std::freopen(path.c_str(), "rb", stdin) == nullptr) std::_Exit(2);
        FILE* copy = OLMessage::seekable(stdin);
        if (copy == nullptr || copy == stdin) std::_Exit(3);
        std::string got;
        char buf[1024];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, copy)) > 0) got.append(buf, n);
        if (got != input.substr(0, OLMessage::kSeekableLimit)) std::_Exit(4);
        if (std::fseek(copy, 100, SEEK_SET) != 0 || std::fgetc(copy) != input[100]) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Orlinde
