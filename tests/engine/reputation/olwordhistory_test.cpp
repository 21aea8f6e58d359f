// The word history: token probabilities and usefulness, training, pruning,
// the full and incremental files (php-cli's unserialize() and serialize()
// as the peer), the server history's data-set files, damaged files, and
// training and reading from eight threads at once.
#include "reputation/olwordhistory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <sstream>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "engine/reputation/history_files.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "reputation/olbayes.h"

namespace Orlinde {
namespace {

using orlinde_test::ReadHistoryText;
using orlinde_test::RuleMessage;
using orlinde_test::WriteHistoryFile;

constexpr int kSpam = OLRuleHistory::kSpam;
constexpr int kHam = OLRuleHistory::kHam;

TEST(WordBayesTest, ProbabilityAndUsefulness) {
  // The wanted values follow (0.225 + n * p) / (0.45 + n), where counts are divided by m and
  // capped at their class total in the same unit. With 360 spam and m 360, n is 1 and p is 1,
  // giving 1.225 / 1.45. A count of 1000 units against a total of 10 is cut to 10. The fifth case
  // would give about 0.99925 and is clamped to 0.999.
  struct Case {
    int32_t ham, spam, totalHam, totalSpam, m;
    double prob;
  } cases[] = {
      {0, 0, 0, 0, 360, 0.5},                       // no counts
      {0, 360, 3600, 3600, 360, 1.225 / 1.45},      // seen once in spam
      {359, 0, 3600, 3600, 360, 0.5},               // below one unit
      {0, 360 * 1000, 3600, 3600, 360, 10.225 / 10.45},  // min(s, S)
      {0, 360 * 300, 360 * 300, 360 * 300, 360, 0.999},  // clamped
      {360 * 1000, 0, 3600, 3600, 360, 0.225 / 10.45},
      {5, 5, 10, 10, 0, (0.225 + 10 * 0.5) / 10.45},  // multiplier below 1 counts 1
  };
  for (const Case& c : cases) {
    OLWordBayes w;
    w.ham = c.ham;
    w.spam = c.spam;
    w.computeProb(c.totalHam, c.totalSpam, c.m);
    EXPECT_NEAR(w.prob, c.prob, 1e-12) << c.ham << "/" << c.spam;
    EXPECT_GE(w.prob, 0.001);
    EXPECT_LE(w.prob, 0.999);
  }
  OLWordBayes none;
  EXPECT_EQ(none.usefulness(), 0);
  OLWordBayes spammy, hammy;
  spammy.ham = hammy.ham = 20;
  spammy.spam = hammy.spam = 20;
  spammy.prob = 0.8;
  hammy.prob = 0.2;
  // Both records have 40 counts and lie 0.3 away from 0.5, so the factor of two comes from the ham
  // side alone.
  EXPECT_EQ(hammy.usefulness(), 2 * spammy.usefulness());
  EXPECT_EQ(spammy.usefulness(), static_cast<int>(OLUtils::mathLog(40) * 0.3 * 1e6));
}

class WordHistoryTest : public ::testing::Test {
 protected:
  std::string full() const { return dir.file("olwh.bin.full"); }
  // ASSERT cannot be used in a function that returns a value, so a missing token records a failure
  // and the test goes on with a default record.
  OLWordBayes wordOf(const OLWordHistory& h, const std::string& token) {
    OLWordBayes w;
    EXPECT_TRUE(h.word(token, w)) << "no record " << token;
    return w;
  }
  orlinde_test::TempDir dir{"orlinde_wh"};
  OLLog log;
};

TEST_F(WordHistoryTest, TrainingRaisesTokensAndTotals) {
  OLWordHistory h(&log);
  // With no files in the directory init reports false, yet the history can be trained from there.
  EXPECT_FALSE(h.init(dir.path(), ""));
  RuleMessage m({});
  m.words = {"cheap", "pills"};
  // The weight scales what is added: 15 adds 360 to the class total and to each token, 1 adds 24.
  ASSERT_TRUE(h.saveMessageData(m.view(0), kSpam, 15, 100));
  m.words = {"cheap", "meeting"};
  ASSERT_TRUE(h.saveMessageData(m.view(0), kHam, 1, 0));
  EXPECT_EQ(h.totalSpam(), 360);
  EXPECT_EQ(h.totalHam(), 24);
  EXPECT_EQ(wordOf(h, "pills").spam, 360);
  EXPECT_EQ(wordOf(h, "cheap").spam, 360);
  EXPECT_EQ(wordOf(h, "cheap").ham, 24);
  EXPECT_EQ(wordOf(h, "meeting").ham, 24);
  // Of the two trainings, the spam one with weight 15 counts as manual and the ham one with weight
  // 1 does not.
  EXPECT_EQ(h.totalManualSpam(), 1);
  EXPECT_EQ(h.totalManualHam(), 0);
  // A too long token is not stored.
  m.words = {std::string(OLWordHistory::kMaxTokenLength + 1, 'x')};
  h.saveMessageData(m.view(0), kSpam, 15, 100);
  EXPECT_EQ(h.wordCount(), 3u);
  EXPECT_FALSE(h.hasEnoughTraining(1));  // 24 ham < one unit
  // The totals grow although the message's single token is too long to store: 15 more trainings of
  // 24 lift ham from 24 to 384, past one unit of 360.
  for (int i = 0; i < 15; ++i) h.saveMessageData(m.view(0), kHam, 1, 0);
  EXPECT_TRUE(h.hasEnoughTraining(1));
  EXPECT_TRUE(h.hasEnoughTraining(0));
}

// Rows of a literal word file.
std::string WordFile(const std::string& header, const std::vector<std::string>& rows) {
  // The text is PHP's serialize format: element 0 has type 0 and holds the totals, element 1 has
  // type 1 and holds the rows. The row count in front must equal the number of rows that follow.
  std::string text = "a:2:{i:0;a:2:{s:5:\"!type\";i:0;s:4:\"data\";" + header +
                     "}i:1;a:2:{s:5:\"!type\";i:1;s:4:\"data\";a:" + std::to_string(rows.size()) +
                     ":{";
  for (size_t k = 0; k < rows.size(); ++k) text += "i:" + std::to_string(k) + ";" + rows[k];
  return text + "}}}";
}

// The length prefix of a PHP string counts bytes, so it is taken from the token itself and stays
// right for any content.
std::string WordRow(const std::string& token, int h, int s) {
  return "a:3:{s:1:\"h\";i:" + std::to_string(h) + ";s:2:\"id\";s:" +
         std::to_string(token.size()) + ":\"" + token + "\";s:1:\"s\";i:" + std::to_string(s) +
         ";}";
}

// Both totals are ten units of 360, which also caps the counts when a token's probability is
// computed.
const char* const kTotals = "a:3:{s:2:\"AA\";i:0;s:8:\"totalHam\";i:3600;s:9:\"totalSpam\";i:3600;}";

// Pruning at 1.1 x maxEntries keeps the most useful tokens; below that
// size, or with maxEntries at least the count, nothing goes.
TEST_F(WordHistoryTest, PrunesTheLeastUsefulTokens) {
  std::vector<std::string> rows;
  for (int i = 0; i < 1100; ++i) {
    // Usefulness grows with i (more spam, same ham).
    rows.push_back(WordRow("t" + std::to_string(10000 + i), 360, 360 + 36 * i));
  }
  ASSERT_TRUE(WriteHistoryFile(full(), WordFile(kTotals, rows), true));
  // With 1100 rows, a maximum of 1000 reaches its limit of 1100 and is cut to 1000, while 1001 has
  // a limit of 1101.1 and keeps all. A maximum of 0 empties the history, though init still
  // succeeds.
  struct Case {
    int32_t maxEntries;
    size_t kept;
  } cases[] = {{1000, 1000}, {1001, 1100}, {2000, 1100}, {0, 0}};
  // The cases share one file, and the second still finds all 1100 tokens, so loading must not
  // write the pruned set back.
  for (const Case& c : cases) {
    OLWordHistory h(&log);
    h.maxEntries.store(c.maxEntries);
    ASSERT_TRUE(h.init(dir.path(), ""));
    EXPECT_EQ(h.wordCount(), c.kept) << c.maxEntries;
    // The hundred least useful tokens, t10000 to t10099, go. The neighbours t10099 and t10100 pin
    // down the exact cut.
    if (c.kept == 1000) {
      OLWordBayes w;
      EXPECT_FALSE(h.word("t10099", w));
      EXPECT_TRUE(h.word("t10100", w));
      EXPECT_TRUE(h.word("t11099", w));
    }
  }
  // Training pushes a full history over the limit again.
  OLWordHistory h(&log);
  // The limit must be set before init, because loading already prunes. Here the limit is 110: nine
  // new tokens make 109 and stay, the tenth reaches 110 and cuts the history back to 100.
  h.maxEntries.store(100);
  h.init(dir.path(), "");
  ASSERT_EQ(h.wordCount(), 100u);
  RuleMessage m({});
  for (int i = 0; i < 9; ++i) m.words.insert("new" + std::to_string(i));
  h.saveMessageData(m.view(0), kSpam, 15, 100);
  EXPECT_EQ(h.wordCount(), 109u);
  m.words = {"new9"};
  h.saveMessageData(m.view(0), kSpam, 15, 100);
  EXPECT_EQ(h.wordCount(), 100u);
}

// The written file reads back; an incremental file is applied on top (the
// first row of a token wins, negative counts are 0, too long tokens are
// dropped), merged into the full file and removed. A header without dates
// sets them to the time of reading; its "AA" 0 is taken as 0.
TEST_F(WordHistoryTest, FullAndIncrementalFiles) {
  {
    // Leaves a full file with alpha, beta and gamma for the second history to load; beta has 360
    // counts on both sides.
    OLWordHistory h(&log);
    h.init(dir.path(), "");
    RuleMessage m({});
    m.words = {"alpha", "beta"};
    h.saveMessageData(m.view(0), kSpam, 15, 100);
    m.words = {"beta", "gamma"};
    h.saveMessageData(m.view(0), kHam, 15, 0);
    ASSERT_EQ(h.save(), 1);
  }
  const std::string longToken(OLWordHistory::kMaxTokenLength + 1, 'y');
  // Of these four rows, only the first adds a word. The second delta is a repeat, the long token
  // is dropped, and alpha is already in the full file.
  const std::string incremental =
      WordFile(kTotals, {WordRow("delta", -3, 720), WordRow("delta", 1, 1),
                         WordRow(longToken, 1, 1), WordRow("alpha", 0, 1)});
  ASSERT_TRUE(WriteHistoryFile(dir.file("olwh.bin.incr"), incremental, false));
  // Taken before init, so a creation date set during the reading cannot be earlier.
  const int32_t before = static_cast<int32_t>(std::time(nullptr));
  OLWordHistory h(&log);
  ASSERT_TRUE(h.init(dir.path(), ""));
  EXPECT_FALSE(std::filesystem::exists(dir.file("olwh.bin.incr")));
  EXPECT_EQ(h.wordCount(), 4u);
  EXPECT_EQ(wordOf(h, "alpha").spam, 360);  // the full file's record stays
  EXPECT_EQ(wordOf(h, "beta").ham, 360);
  EXPECT_EQ(wordOf(h, "delta").ham, 0);
  EXPECT_EQ(wordOf(h, "delta").spam, 720);
  // 720 spam is two units, below the cap of ten, so the value is (0.225 + 2) / (0.45 + 2).
  EXPECT_NEAR(wordOf(h, "delta").prob, (0.225 + 2) / 2.45, 1e-12);
  // The totals are those of the incremental header, not a sum with the 360 of the full file.
  EXPECT_EQ(h.totalHam(), 3600);
  EXPECT_GE(h.createDate(), before);

  // The incremental file is gone by now, so delta can be found here only if the merge was written
  // to the full file.
  OLWordHistory again(&log);
  ASSERT_TRUE(again.init(dir.path(), ""));
  EXPECT_EQ(again.wordCount(), 4u);
  EXPECT_EQ(wordOf(again, "delta").spam, 720);
  EXPECT_EQ(again.totalSpam(), 3600);
}

// A header or row element of the wrong shape ends the reading there.
TEST_F(WordHistoryTest, WrongShapesEndTheReading) {
  // This well-formed element follows the odd one in each case, so the word "late" shows whether
  // the reading got past it.
  const std::string rows = "i:1;a:2:{s:5:\"!type\";i:1;s:4:\"data\";a:1:{i:0;" +
                           WordRow("late", 1, 1) + "}}";
  struct Case {
    const char* name;
    std::string text;
    size_t words;
  } cases[] = {
      {"element without type", "a:2:{i:0;a:1:{s:4:\"data\";i:1;}" + rows + "}", 0},
      {"scalar element skipped", "a:2:{i:0;i:7;" + rows + "}", 1},
      {"header without data", "a:2:{i:0;a:1:{s:5:\"!type\";i:0;}" + rows + "}", 0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(full());
    ASSERT_TRUE(WriteHistoryFile(full(), c.text, true));
    OLWordHistory h(&log);
    // A wrong shape still counts as a successful load with the words read so far. The truncated
    // text further down cannot be parsed, and there init returns false.
    EXPECT_TRUE(h.init(dir.path(), "")) << c.name;
    EXPECT_EQ(h.wordCount(), c.words) << c.name;
  }
  std::filesystem::remove(full());
  ASSERT_TRUE(WriteHistoryFile(full(), "a:1:{i:0;", true));
  OLWordHistory broken(&log);
  EXPECT_FALSE(broken.init(dir.path(), ""));
  EXPECT_EQ(broken.wordCount(), 0u);
}

// The server history reads the newest data-set files of "ol6.bin" and
// leaves them in place, so a reload applies the incremental file again.
TEST_F(WordHistoryTest, ServerHistoryReadsDataSetFiles) {
  ASSERT_TRUE(WriteHistoryFile(dir.file("ol6.bin.full.2026-01-01_00:00:00"),
                               WordFile(kTotals, {WordRow("old", 1, 1)}), true));
  ASSERT_TRUE(WriteHistoryFile(dir.file("ol6.bin.full.2026-02-01_00:00:00"),
                               WordFile(kTotals, {WordRow("base", 360, 0)}), true));
  ASSERT_TRUE(WriteHistoryFile(dir.file("ol6.bin.incr.2026-02-02_00:00:00"),
                               WordFile(kTotals, {WordRow("added", 0, 360)}), false));
  OLWordHistory h(&log);
  // Must be set before init, as it decides which file names are looked for.
  h.globalMode.store(true);
  ASSERT_TRUE(h.init(dir.path(), ""));
  OLWordBayes w;
  // This word is in the January file alone, so finding it would mean that an outdated full file
  // was read.
  EXPECT_FALSE(h.word("old", w));
  EXPECT_TRUE(h.word("base", w));
  EXPECT_TRUE(h.word("added", w));
  EXPECT_FALSE(std::filesystem::exists(dir.file("ol6.bin.full")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("ol6.bin.incr.2026-02-02_00:00:00")));
  ASSERT_TRUE(h.reload());
  EXPECT_TRUE(h.word("base", w));
  EXPECT_TRUE(h.word("added", w));
  // The reload starts afresh from both files: a lost incremental file would leave one word.
  EXPECT_EQ(h.wordCount(), 2u);
}

TEST_F(WordHistoryTest, PhpReadsAndWritesTheFiles) {
  if (!orlinde_test::HavePhp()) GTEST_SKIP() << "php-cli is not available";
  OLWordHistory h(&log);
  h.init(dir.path(), "");
  RuleMessage m({});
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the b of "byte" is one.
  m.words = {"subject:Free", std::string("nul\x01" "byte"), "url:example"};
  h.saveMessageData(m.view(0), kSpam, 15, 100);
  m.words = {"url:example", "hello"};
  h.saveMessageData(m.view(0), kHam, 15, 0);
  ASSERT_EQ(h.save(), 1);
  const std::string text = ReadHistoryText(full(), true);
  // Tokens are printed as hex so that control bytes cannot disturb the line-by-line comparison.
  const auto php = orlinde_test::RunCommand(
      "php -r '$v = unserialize(file_get_contents(\"php://stdin\"));"
      "echo $v[0][\"data\"][\"totalHam\"], \" \", $v[0][\"data\"][\"totalSpam\"], \"\\n\";"
      "foreach ($v[1][\"data\"] as $r) { echo bin2hex($r[\"id\"]), \" \", $r[\"h\"], \" \", "
      "$r[\"s\"], \"\\n\"; }'",
      text);
  ASSERT_EQ(php.status, 0) << php.out;
  std::string want = "360 360\n";
  // PHP's foreach keeps the order of the array, so this list must follow the order of the rows in
  // the file, which is by token bytes.
  for (const std::string& t : {std::string("hello"), std::string("nul\x01" "byte"),
                               std::string("subject:Free"), std::string("url:example")}) {
    const OLWordBayes w = wordOf(h, t);
    want += orlinde_test::Hex(t) + " " + std::to_string(w.ham) + " " + std::to_string(w.spam) +
            "\n";
  }
  EXPECT_EQ(php.out, want);

  // The rows name their keys in the order id, h, s, unlike WordRow, so the reader must not depend
  // on key order.
  const auto written = orlinde_test::RunCommand(
      "php -r 'echo serialize(array(array(\"!type\" => 0, \"data\" => array(\"totalHam\" => 720, "
      "\"totalSpam\" => 360, \"createdate\" => 1700000000, \"lastdate\" => 1700000000)), "
      "array(\"!type\" => 1, \"data\" => array(array(\"id\" => \"viagra\", \"h\" => 0, \"s\" => "
      "360), array(\"id\" => \"lunch\", \"h\" => 720, \"s\" => 0)))));'");
  ASSERT_EQ(written.status, 0);
  std::filesystem::remove(full());
  ASSERT_TRUE(WriteHistoryFile(full(), written.out, true));
  OLWordHistory fromPhp(&log);
  ASSERT_TRUE(fromPhp.init(dir.path(), ""));
  EXPECT_EQ(fromPhp.totalHam(), 720);
  EXPECT_EQ(wordOf(fromPhp, "viagra").spam, 360);
  EXPECT_EQ(wordOf(fromPhp, "lunch").ham, 720);
  EXPECT_EQ(fromPhp.createDate(), 1700000000);
}

// A generated corpus trained into the history; the word probability of
// each test message over the trained counters matches the Python model of
// the arithmetic (tests/tools/bayes_model_peer.py, scipy's chi-square tail).
TEST_F(WordHistoryTest, TrainedProbabilitiesMatchThePythonModel) {
  // The seed is fixed and mt19937's sequence is set by the C++ standard. Plain remainders are used
  // because the library distributions may differ between implementations.
  std::mt19937 rng(34);
  // Draws 5 to 44 words from two vocabularies of 150 each, with spamShare as the percentage from
  // the "s" one. Repeated draws collapse in the set, so a message can be shorter.
  auto pickWords = [&](int spamShare) {
    std::set<std::string> words;
    const int n = 5 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const bool spammy = static_cast<int>(rng() % 100) < spamShare;
      words.insert((spammy ? "s" : "h") + std::to_string(rng() % 150));
    }
    return words;
  };
  OLWordHistory h(&log);
  // At most 300 different tokens can occur, so pruning never interferes with the comparison.
  h.maxEntries.store(50000);
  h.init(dir.path(), "");
  RuleMessage m({});
  for (int i = 0; i < 400; ++i) {
    const bool spam = rng() % 2 == 0;
    m.words = pickWords(spam ? 85 : 15);
    const int weight = rng() % 4 == 0 ? 15 : 1;
    const int score = spam ? 60 + static_cast<int>(rng() % 41) : static_cast<int>(rng() % 40);
    ASSERT_TRUE(h.saveMessageData(m.view(0), spam ? kSpam : kHam, weight, score));
  }
  std::ostringstream in;
  std::vector<double> got;
  for (int t = 0; t < 30; ++t) {
    const std::set<std::string> message = pickWords(static_cast<int>(rng() % 101));
    std::set<std::string> excluded;
    in << h.getOverallDefaultMultiplier() << ' ' << h.totalHam() << ' ' << h.totalSpam() << '\n';
    for (const std::string& w : message) {
      // Drawn before the lookup, so the random sequence does not depend on whether the word has a
      // record.
      const bool ex = rng() % 6 == 0;
      if (ex) excluded.insert(w);
      OLWordBayes record;
      // Words without a record are not sent to the model but are still in the message, so the
      // results agree only if such words carry no weight.
      if (h.word(w, record)) {
        in << w << ' ' << record.ham << ' ' << record.spam << ' ' << (ex ? 1 : 0) << '\n';
      }
    }
    in << "end\n";
    // Lies outside the range of a probability, so a result that was never written would fail the
    // comparison.
    double p = -1;
    ASSERT_TRUE(OLBayes::computeWordProbability(message, excluded, &h, "Local", false, p, log));
    got.push_back(p);
  }
  const auto peer = orlinde_test::RunPythonScript(
      orlinde_test::PeerScript("bayes_model_peer.py"), {}, in.str());
  // A run that failed after printing something is not skipped but goes on to the comparison.
  if (peer.status != 0 && peer.out.empty()) GTEST_SKIP() << "the Python model (scipy) did not run";
  const auto want = orlinde_test::SplitLines(peer.out);
  ASSERT_EQ(want.size(), got.size()) << peer.out;
  int decided = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], std::stod(want[i]), 2e-4) << "message " << i;
    // Counts results below 0.2 or above 0.8; without this check, values all near 0.5 could match
    // and prove little.
    if (std::fabs(got[i] - 0.5) > 0.3) ++decided;
  }
  EXPECT_GT(decided, 10);  // the corpus trained something to decide on
}

// Eight threads train and compute word probabilities at once; every
// training counts and readers see whole records (run under the sanitizers).
TEST_F(WordHistoryTest, TrainingAndScoringFromEightThreads) {
  OLWordHistory h(&log);
  h.init(dir.path(), "");
  h.setMaxChangeBuffer(50);
  constexpr int kThreads = 8;
  constexpr int kMessages = 60;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own message, so the threads meet only in the history, the log and the
      // atomic counter.
      RuleMessage m({});
      for (int i = 0; i < kMessages; ++i) {
        // The token "shared" is raised by all threads at once, while the seven others belong to
        // one thread.
        m.words = {"shared", "w" + std::to_string(t) + "_" + std::to_string(i % 7)};
        if (!h.saveMessageData(m.view(0), t % 2 == 0 ? kSpam : kHam, 15, t % 2 == 0 ? 100 : 0)) {
          ++bad;
        }
        double p = 0;
        OLBayes::computeWordProbability(m.words, {}, &h, "Local", false, p, log);
        if (p < 0 || p > 1) ++bad;
        h.hasEnoughTraining(1);
        // Saves at messages 0, 20 and 40, while other threads may be training.
        if (i % 20 == 0) h.save();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Four threads of 60 messages make 240 trainings per class, each adding one multiplier at weight
  // 15. With 360 that is 86400, and a lost update would leave less.
  const int32_t perHalf = 4 * kMessages * h.getOverallDefaultMultiplier();
  EXPECT_EQ(h.totalSpam(), perHalf);
  EXPECT_EQ(h.totalHam(), perHalf);
  EXPECT_EQ(wordOf(h, "shared").spam, perHalf);
  // One shared token and seven for each of eight threads make 57.
  EXPECT_EQ(h.wordCount(), 1u + kThreads * 7);
}

}  // namespace
}  // namespace Orlinde
