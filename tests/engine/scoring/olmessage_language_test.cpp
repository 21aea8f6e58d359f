// The language of a scored message: with home languages set, the message
// counts its words in a language context of the engine's detector, and the
// most likely language or script reaches the score road (the home-language
// block); without them there is no context and the language is unknown.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/orlinde.h"
#include "common/test_util.h"
#include "engine/scoring/message_fixture.h"
#include "lang_tools_internal.h"

namespace Orlinde {
namespace {

std::string Message(const std::string &body) {
  return "From: Sender <sender@example.org>\r\nTo: rcpt@example.com\r\nSubject: hello\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" +
         body + "\r\n";
}

const std::string kGreek = Message(
    "\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1 \xcf\x83\xce\xb5 "
    "\xcf\x8c\xce\xbb\xce\xbf\xcf\x85\xcf\x82 \xcf\x84\xce\xbf\xcf\x85\xcf\x82 "
    "\xcf\x86\xce\xaf\xce\xbb\xce\xbf\xcf\x85\xcf\x82 \xce\xb1\xcf\x80\xcf\x8c "
    "\xcf\x84\xce\xb7\xce\xbd \xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1 "
    "\xce\xba\xce\xb1\xce\xb9 \xcf\x84\xce\xb7 \xce\xb8\xce\xac\xce\xbb\xce\xb1\xcf\x83\xcf\x83\xce\xb1");
const std::string kRussian = Message(
    "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xb2\xd1\x81\xd0\xb5\xd0\xbc "
    "\xd0\xb4\xd1\x80\xd1\x83\xd0\xb7\xd1\x8c\xd1\x8f\xd0\xbc \xd0\xb8\xd0\xb7 "
    "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd1\x8b \xd0\xb8 "
    "\xd1\x85\xd0\xbe\xd1\x80\xd0\xbe\xd1\x88\xd0\xb5\xd0\xb3\xd0\xbe "
    "\xd0\xb4\xd0\xbd\xd1\x8f \xd0\xb2\xd1\x81\xd0\xb5\xd0\xbc");
const std::string kEnglish =
    Message("Hello to all our friends from the office, have a good day and see you soon");
const std::string kShortGreek = Message("\xce\xba\xce\xb1\xce\xb9 \xcf\x84\xce\xb7");

class LanguageTest : public orlinde_test::MessageFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"home_language_list", "en"}};
  }
  // The language the road gave the message.
  std::string languageOf(const std::string &text, float *share = nullptr) {
    auto m = newMessage();
    unsigned s = 0;
    EXPECT_EQ(m->computeScore(text.data(), static_cast<unsigned>(text.size()), &s), 0);
    EXPECT_NE(m->langCtx, nullptr);
    if (share != nullptr) *share = m->parsedMsg.firstLanguageShare;
    return m->parsedMsg.firstLanguage;
  }
};

TEST_F(LanguageTest, ScoredMessagesGetTheirLanguage) {
  struct Case {
    const std::string *text;
    const char *language;
  } cases[] = {{&kGreek, "greek"},
               {&kRussian, "cyrillicX"},
               {&kEnglish, "latinX"},
               {&kShortGreek, "unknown"}};  // four words support no choice
  for (const Case &c : cases) {
    float share = -1;
    EXPECT_EQ(languageOf(*c.text, &share), c.language) << *c.text;
    if (std::string(c.language) != "unknown") {
      EXPECT_GT(share, 50.0f) << c.language;
    }
  }
  // One context serves the road once: a second message starts from zero.
  auto m = newMessage();
  unsigned s = 0;
  ASSERT_EQ(m->computeScore(kGreek.data(), static_cast<unsigned>(kGreek.size()), &s), 0);
  EXPECT_EQ(m->parsedMsg.firstLanguageId, 38);
  EXPECT_EQ(m->langCtx->total_words, 0) << "the context is cleared after the choice";
}

class NoHomeLanguageTest : public orlinde_test::MessageFixture {};

TEST_F(NoHomeLanguageTest, WithoutHomeLanguagesThereIsNoContext) {
  EXPECT_NE(engine->languageDetector(), nullptr) << "initialise opens the detector";
  auto m = newMessage();
  unsigned s = 0;
  ASSERT_EQ(m->computeScore(kGreek.data(), static_cast<unsigned>(kGreek.size()), &s), 0);
  EXPECT_EQ(m->langCtx, nullptr);
  EXPECT_EQ(m->parsedMsg.firstLanguage, "unknown");
}

// Through the public interface: a message whose language is not a home
// language is blocked (score 100) when the host asks for it.
TEST_F(NoHomeLanguageTest, HomeLanguageBlockThroughThePublicInterface) {
  struct Case {
    const char *home;
    const std::string *text;
    bool blocked;
  } cases[] = {
      {"en", &kGreek, true},        {"en", &kRussian, true},  {"en,ru", &kRussian, false},
      {"en", &kEnglish, false},     // latinX counts as "la", always a home language
      {"en", &kShortGreek, false},  // unknown is never blocked
      {"el", &kGreek, false},
  };
  for (const Case &c : cases) {
    VeskaraHandle *h = Veskara_constructor(dir.path().c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Veskara_setOption(h, "home_language_list", c.home), 0);
    ASSERT_EQ(Veskara_setOption(h, "block_non_home_languages", "yes"), 0);
    ASSERT_EQ(Veskara_initialize(h), 0);
    VeskaraMsgHandle *m = VeskaraMsg_constructor(h);
    ASSERT_NE(m, nullptr);
    unsigned s = 0;
    ASSERT_EQ(VeskaraMsg_computeScore(m, c.text->data(), static_cast<int>(c.text->size()), &s), 0);
    if (c.blocked) {
      EXPECT_EQ(s, 100u) << c.home << ": " << *c.text;
    } else {
      EXPECT_LE(s, 98u) << c.home << ": " << *c.text;
    }
    EXPECT_EQ(VeskaraMsg_destructor(m), 0);
    EXPECT_EQ(Veskara_destructor(h), 0);
  }
}

}  // namespace
}  // namespace Orlinde
