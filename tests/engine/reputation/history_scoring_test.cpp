// The learned histories in the engine: histories trained on scored messages
// (through the messages' training view) are saved, a new engine reads them
// at initialisation, and the rule, word and combined probabilities of a
// message scored through the public interface follow them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/orlinde.h"
#include "common/test_util.h"
#include "engine/core/rule_files_util.h"
#include "engine/scoring/message_fixture.h"
#include "engine/scoring/rule_borrow.h"
#include "foundation/ollog.h"
#include "reputation/olbayes.h"
#include "reputation/olrulehistory.h"
#include "reputation/olwordhistory.h"

namespace Orlinde {
namespace {

const std::string kSpam =
    "From: Seller <seller@example.invalid>\r\n"
    "To: rcpt@example.com\r\n"
    "Subject: cheap pills offer\r\n"
    "X-Mailer: BulkMail 7\r\n"
    "\r\n"
    "Buy cheap pills now, lottery winner, wire transfer.\r\n";
const std::string kHam =
    "From: Colleague <colleague@example.com>\r\n"
    "To: rcpt@example.com\r\n"
    "Subject: meeting agenda\r\n"
    "X-Mailer: Office Mail 2\r\n"
    "\r\n"
    "Please find the meeting agenda for tomorrow attached.\r\n";

const std::vector<std::pair<std::string, std::string>> kOptions = {
    {"enable_word_training", "yes"}, {"full_training_weight", "yes"}, {"min_training", "1"}};

// The three Bayesian fields (rule, word, combined) of a message scored
// through the public interface on an engine over `dir`.
std::vector<double> PublicBayesFields(const std::string& dir, const std::string& text) {
  std::vector<double> fields;
  VeskaraHandle* h = Veskara_constructor(dir.c_str());
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return fields;
  for (const auto& [name, value] : kOptions) {
    EXPECT_EQ(Veskara_setOption(h, name.c_str(), value.c_str()), 0) << name;
  }
  EXPECT_EQ(Veskara_initialize(h), 0);
  VeskaraMsgHandle* m = VeskaraMsg_constructor(h);
  unsigned score = 0;
  EXPECT_EQ(VeskaraMsg_computeScore(m, text.data(), static_cast<unsigned>(text.size()), &score),
            0);
  char summary[8192] = {};
  unsigned size = sizeof summary;
  EXPECT_EQ(VeskaraMsg_getExtraInfo(m, "scoring_summary", summary, &size), 0);
  const std::string s = summary;
  const size_t at = s.find("Bayesian:");
  EXPECT_NE(at, std::string::npos) << s;
  if (at != std::string::npos) {
    const char* p = s.c_str() + at + 9;
    for (int i = 0; i < 3; ++i) {
      char* end = nullptr;
      fields.push_back(std::strtod(p, &end));
      p = end + 1;  // past the comma
    }
  }
  VeskaraMsg_destructor(m);
  Veskara_destructor(h);
  return fields;
}

class HistoryScoringTest : public orlinde_test::MessageFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return kOptions;
  }

  // Scores `text` on the fixture's engine and trains both histories with
  // the message, as feedback of the given type.
  void train(const std::string& text, int type, std::set<std::string>& tokens,
             std::set<std::string>& headerTokens) {
    auto m = newMessage();
    unsigned s = 0;
    ASSERT_EQ(m->computeScore(text.data(), static_cast<unsigned>(text.size()), &s), 0);
    orlinde_test::BorrowRules(*engine, *m);
    const OLTrainingMessage view = m->trainingMessage();
    ASSERT_NE(view.rules, nullptr);
    ASSERT_FALSE(view.words->empty());
    ASSERT_TRUE(rules.saveMessageData(view, type, 15, type == OLRuleHistory::kSpam ? 100 : 0));
    ASSERT_TRUE(words.saveMessageData(view, type, 15, type == OLRuleHistory::kSpam ? 100 : 0));
    tokens = m->scoreMix.bayesWords;
    headerTokens = m->scoreMix.bayesWordsExcluded;
  }

  OLLog log;
  OLRuleHistory rules{log};
  OLWordHistory words{&log};
};

TEST_F(HistoryScoringTest, ProbabilitiesFollowTheTrainedHistories) {
  // Without history files every probability is neutral.
  const std::vector<double> before = PublicBayesFields(dir.path(), kSpam);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before, (std::vector<double>{0.5, 0.5, 0.5}));

  rules.init(dir.path(), "");
  words.init(dir.path(), "");
  std::set<std::string> spamWords, hamWords, spamHeader, hamHeader;
  for (int i = 0; i < 3; ++i) {
    train(kSpam, OLRuleHistory::kSpam, spamWords, spamHeader);
    train(kHam, OLRuleHistory::kHam, hamWords, hamHeader);
  }
  ASSERT_EQ(rules.save(), 1);
  ASSERT_EQ(words.save(), 1);
  ASSERT_TRUE(rules.hasEnoughTraining(1));
  ASSERT_TRUE(words.hasEnoughTraining(1));

  // The word probability the arithmetic gives over the trained history is
  // the one the engine reports after reading the files.
  double wantSpam = 0, wantHam = 0;
  ASSERT_TRUE(OLBayes::computeWordProbability(spamWords, spamHeader, &words, "Local", false,
                                              wantSpam, log));
  ASSERT_TRUE(OLBayes::computeWordProbability(hamWords, hamHeader, &words, "Local", false,
                                              wantHam, log));
  EXPECT_GT(wantSpam, 0.9);
  EXPECT_LT(wantHam, 0.1);

  const std::vector<double> spam = PublicBayesFields(dir.path(), kSpam);
  const std::vector<double> ham = PublicBayesFields(dir.path(), kHam);
  ASSERT_EQ(spam.size(), 3u);
  ASSERT_EQ(ham.size(), 3u);
  char text[32];
  std::snprintf(text, sizeof text, "%g", wantSpam);
  EXPECT_EQ(spam[1], std::strtod(text, nullptr));
  std::snprintf(text, sizeof text, "%g", wantHam);
  EXPECT_EQ(ham[1], std::strtod(text, nullptr));
  // The rule probability and the combination of rules and words lean the
  // same way.
  EXPECT_GT(spam[0], 0.5);
  EXPECT_LT(ham[0], 0.5);
  EXPECT_GT(spam[2], 0.9);
  EXPECT_LT(ham[2], 0.1);
}

// Training the scoring pass assumes by itself: with training updates on
// and the automatic thresholds set, a message scored through the public
// interface trains the histories, and a flush writes them.
TEST(HistoryAutomaticTraining, ScoredMessagesTrainTheHistories) {
  orlinde_test::TempDir dir("orlinde_autotrain");
  ASSERT_FALSE(orlinde_test::BuildRuleFiles(orlinde_test::TestRuleSource(), dir.path()).empty());
  VeskaraHandle* h = Veskara_constructor(dir.path().c_str());
  ASSERT_NE(h, nullptr);
  std::vector<std::pair<std::string, std::string>> options = kOptions;
  options.insert(options.end(), {{"enable_rules", "yes"}, {"enable_training_updates", "yes"},
                                 {"auto_training_threshold", "1:1"},
                                 // The pass trains itself unless both compilers are on.
                                 {"enable_spamcompiler_v5", "no"}});
  for (const auto& [name, value] : options) {
    EXPECT_EQ(Veskara_setOption(h, name.c_str(), value.c_str()), 0) << name;
  }
  ASSERT_EQ(Veskara_initialize(h), 0);
  for (const std::string& text : {kSpam, kHam, kSpam}) {
    VeskaraMsgHandle* m = VeskaraMsg_constructor(h);
    unsigned score = 0;
    EXPECT_EQ(VeskaraMsg_computeScore(m, text.data(), static_cast<unsigned>(text.size()), &score), 0);
    VeskaraMsg_destructor(m);
  }
  EXPECT_EQ(Veskara_flushTrainingWriteBuffer(h), 0);
  Veskara_destructor(h);
  // The word history holds the trained words.
  OLLog log;
  OLWordHistory words(&log);
  ASSERT_TRUE(words.init(dir.path(), ""));
  EXPECT_GT(words.wordCount(), 0u);
  EXPECT_GT(words.totalSpam(), 0);
}

}  // namespace
}  // namespace Orlinde
