// The message object's own small operations on an initialised engine: the
// in-flight count, the per-message spam threshold option and word counting.
#include <gtest/gtest.h>

#include <cstring>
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
  const struct { const char* name; const char* value; int rc; } cases[] = {
      {"spam_threshold", "101", ORLINDE_RC_INVALID_OPTION_VALUE},
      {"spam_threshold", "-1", ORLINDE_RC_INVALID_OPTION_VALUE},
      {"spam_threshold", "5x", ORLINDE_RC_INVALID_OPTION_VALUE},
      {"ham_threshold", "5", ORLINDE_RC_INVALID_OPTION_KEY},
      {nullptr, "5", ORLINDE_RC_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) EXPECT_EQ(m->setOption(c.name, c.value), c.rc) << c.value;
}

TEST_F(MessageObjectTest, WordCount) {
  const struct { const char* text; int words; } cases[] = {
      {"", 0}, {"  one ", 1}, {"one two\tthree\r\nfour", 4}, {"\n\n", 0}};
  for (const auto& c : cases) {
    std::string t = c.text;
    EXPECT_EQ(OLMessage::word_count(t), c.words) << c.text;
  }
}

}  // namespace
}  // namespace Orlinde
