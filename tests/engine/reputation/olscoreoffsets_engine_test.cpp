// The score-offset store the engine creates, reached from the score-offset
// stage of a message: trained message and address offsets and the score
// history change the stage's score, and still do after the engine is made
// anew on the same directory (the stage driven with a digest set by hand);
// and a whole message's own digest, once trained, moves its score.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/scoring/message_fixture.h"
#include "reputation/olscoreoffsets.h"

namespace Orlinde {
namespace {

class EngineOffsetsTest : public orlinde_test::MessageFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"use_score_offsets", "yes"}, {"use_score_history", "yes"}};
  }
  void attach() { ASSERT_NE(engine->scoreOffsets(), nullptr); }
  // The score-offset stage of a message with the digest and sender given.
  int stage(int score, const std::string& sender) {
    auto m = newMessage();
    m->digestSet.messageHash = kDigest;
    m->parsedMsg.senders.push_back(sender);
    bool applied = false;
    EXPECT_EQ(m->apply_score_offsets(score, applied), 0);
    return score;
  }
  static constexpr const char* kDigest = "0123456789abcdef";
};

TEST_F(EngineOffsetsTest, TrainedOffsetsReachScoringAcrossRestarts) {
  attach();
  OLScoreOffsets& store = *engine->scoreOffsets();
  // Nothing trained: the score history adjusts (40 - 5 once the sender
  // has an entry; unknown senders keep the score).
  EXPECT_EQ(stage(40, "new@example.com"), 40);
  store.addSpamAddrFrom("known@example.com", 1, true);
  EXPECT_EQ(stage(40, "known@example.com"), 35);
  // A sender's domain offset: (offset + score) / 2.
  ASSERT_EQ(store.addAddress(60, "example.org"), 0);
  EXPECT_EQ(stage(40, "someone@example.org"), 50);
  // The message's own offset comes first.
  ASSERT_EQ(store.addMessage(-80, kDigest), 0);
  EXPECT_EQ(stage(40, "someone@example.org"), -20);

  // A new engine on the same directory replays the store's files.
  engine.reset();
  engine = std::make_unique<OLEngine>(dir.path());
  for (const auto& [name, value] : engineOptions()) {
    ASSERT_EQ(engine->setOption(name.c_str(), value.c_str(), true), 0);
  }
  ASSERT_EQ(engine->initialize(), 0);
  attach();
  EXPECT_EQ(stage(40, "someone@example.org"), -20);
  ASSERT_EQ(engine->scoreOffsets()->deleteMessage(kDigest), 0);
  EXPECT_EQ(stage(40, "someone@example.org"), 50);
}

// A whole message: its own digest, trained with an offset, moves the
// score the message gets when it is scored again.
TEST_F(EngineOffsetsTest, TrainedDigestMovesAWholeMessagesScore) {
  attach();
  const std::string text =
      "From: Seller <seller@example.invalid>\r\nTo: rcpt@example.com\r\n"
      "Subject: offer\r\nMessage-ID: <1@example.invalid>\r\n\r\n"
      "Buy cheap pills now, lottery winner, wire transfer.\r\n";
  auto first = newMessage();
  unsigned before = 0;
  ASSERT_EQ(first->computeScore(text.data(), static_cast<unsigned>(text.size()), &before), 0);
  std::string hash, hash2;
  first->getOffsetHash(hash, hash2);
  ASSERT_FALSE(hash.empty()) << "a whole message carries its digest";
  ASSERT_EQ(engine->scoreOffsets()->addMessage(100, hash2.empty() ? hash : hash2), 0);
  auto second = newMessage();
  unsigned after = 0;
  ASSERT_EQ(second->computeScore(text.data(), static_cast<unsigned>(text.size()), &after), 0);
  EXPECT_GT(after, before) << "the trained offset raises the score";
}

}  // namespace
}  // namespace Orlinde
