// The rule history: training by band and type, the time multiplier, counter
// rescaling, automatic and failed saves, the full and incremental files
// (with php-cli's unserialize() and serialize() as the peer) and damaged
// files.
#include "reputation/olrulehistory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/reputation/history_files.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

using orlinde_test::ReadHistoryText;
using orlinde_test::RuleMessage;
using orlinde_test::WriteHistoryFile;
using Row = OLRuleHistory::Row;

constexpr int kSpam = OLRuleHistory::kSpam;
constexpr int kHam = OLRuleHistory::kHam;

class RuleHistoryTest : public ::testing::Test {
 protected:
  std::string full() const { return dir.file("olrh.bin.full"); }
  std::string incr() const { return dir.file("olrh.bin.incr"); }
  Row rowOf(const OLRuleHistory& h, int32_t id) {
    Row r{};
    EXPECT_TRUE(h.row(id, r)) << "no row " << id;
    return r;
  }

  orlinde_test::TempDir dir{"orlinde_rh"};
  OLLog log;
};

// One message: every valid rule of the set gets its active counter, every
// hit rule (id not 0, flag 1) its band counter and the co-hit count; the
// band follows the rule score with the limits 70/94 (ham) and 49/90 (spam).
TEST_F(RuleHistoryTest, TrainsBandsActiveCountersAndCoHits) {
  struct Case {
    int type, weight, score, ruleScore;
    int band;  // counter raised for each hit rule
    int32_t inc;
  } cases[] = {
      {kSpam, 15, 100, 95, OLRuleHistory::kS3, 360},  // ln(2)^2 x 15 x 50
      {kSpam, 15, 0, 90, OLRuleHistory::kS3, 360},
      {kSpam, 15, 100, 89, OLRuleHistory::kS2, 360},
      {kSpam, 15, 100, 49, OLRuleHistory::kS2, 360},
      {kSpam, 15, 100, 48, OLRuleHistory::kS1, 360},
      {kHam, 15, 0, 69, OLRuleHistory::kL1, 360},
      {kHam, 15, 0, 70, OLRuleHistory::kL2, 360},
      {kHam, 15, 0, 93, OLRuleHistory::kL2, 360},
      {kHam, 15, 0, 94, OLRuleHistory::kL3, 360},
      {kHam, 1, 100, 10, OLRuleHistory::kL1, 24},  // automatic: 0.4805 x 50
      {kHam, 15, 50, 10, OLRuleHistory::kL1, 0},
  };
  for (const Case& c : cases) {
    OLRuleHistory h(log);
    EXPECT_FALSE(h.init(dir.path(), ""));  // no file yet
    EXPECT_EQ(h.getOverallDefaultMultiplier(), 360);
    RuleMessage m({1, 2, 3, 4});
    m.hits = {{0, 1}, {1, 1}, {2, 1}, {3, 0}, {7, 1}};  // 7: no rule, still hit
    m.times = {{1, 40}, {4, 2}};
    ASSERT_TRUE(h.saveMessageData(m.view(c.ruleScore), c.type, c.weight, c.score));
    const std::string what = "type " + std::to_string(c.type) + " score " +
                             std::to_string(c.score) + " rule score " + std::to_string(c.ruleScore);
    const int active = c.type == kSpam ? OLRuleHistory::kSS : OLRuleHistory::kLS;
    for (int id : {1, 2, 7}) {
      Row want{};
      if (id != 7) want[active] = c.inc;
      want[c.band] = c.inc;
      want[OLRuleHistory::kOther] = 2;  // three hit rules
      if (id == 1) want[OLRuleHistory::kTime] = 40;
      EXPECT_EQ(rowOf(h, id), want) << what << " rule " << id;
    }
    Row three{}, four{};
    three[active] = c.inc;
    four[active] = c.inc;
    four[OLRuleHistory::kTime] = 2;
    EXPECT_EQ(rowOf(h, 3), three) << what;
    EXPECT_EQ(rowOf(h, 4), four) << what;
    EXPECT_EQ(rowOf(h, 0), Row{}) << what;  // a row of zeros for every entry
    EXPECT_EQ(h.totalManualSpam(), c.type == kSpam && c.weight > 14 ? 1 : 0) << what;
    EXPECT_EQ(h.totalManualHam(), c.type == kHam && c.weight > 14 ? 1 : 0) << what;
    EXPECT_EQ(h.changeCount(), 1) << what;
  }
}

TEST_F(RuleHistoryTest, EnoughTrainingNeedsBothActiveCountersOfOneRow) {
  OLRuleHistory h(log);
  h.init(dir.path(), "");
  EXPECT_TRUE(h.hasEnoughTraining(0));
  EXPECT_FALSE(h.hasEnoughTraining(1));
  RuleMessage m({1, 2});
  for (int i = 0; i < 2; ++i) h.saveMessageData(m.view(0), kSpam, 15, 100);
  EXPECT_FALSE(h.hasEnoughTraining(1));  // no ham yet
  h.saveMessageData(m.view(0), kHam, 15, 0);
  EXPECT_TRUE(h.hasEnoughTraining(1));
  EXPECT_FALSE(h.hasEnoughTraining(2));
}

// Rows of a literal full file: header, then rows in the given order.
std::string RuleFile(const std::string& header, const std::vector<std::string>& rows) {
  std::string text = "a:2:{i:0;a:2:{s:5:\"!type\";i:0;s:4:\"data\";" + header +
                     "}i:1;a:2:{s:5:\"!type\";i:1;s:4:\"data\";a:" + std::to_string(rows.size()) +
                     ":{";
  for (size_t k = 0; k < rows.size(); ++k) text += "i:" + std::to_string(k) + ";" + rows[k];
  return text + "}}}";
}

std::string RowText(int id, const Row& r) {
  std::ostringstream out;
  out << "a:11:{s:2:\"id\";i:" << id;
  for (int i = 0; i < OLRuleHistory::kRowCounters; ++i) {
    out << ";s:" << std::strlen(OLRuleHistory::kCounterKeys[i]) << ":\""
        << OLRuleHistory::kCounterKeys[i] << "\";i:" << r[i];
  }
  out << ";}";
  return out.str();
}

// Any count counter raised past 999,999,999 halves all count counters of
// all rows (a rarely hit rule's active counter included); a time past
// 99,999,999 divides all times by 10.
TEST_F(RuleHistoryTest, RaisedCountersRescaleAllRows) {
  const std::string header = "a:0:{}";
  Row big{}, other{};
  big[OLRuleHistory::kSS] = 999999900;
  big[OLRuleHistory::kTime] = 99999990;
  other[OLRuleHistory::kL1] = 1001;
  other[OLRuleHistory::kOther] = 7;
  other[OLRuleHistory::kTime] = 500;
  ASSERT_TRUE(WriteHistoryFile(full(), RuleFile(header, {RowText(5, big), RowText(6, other)}),
                               true));
  OLRuleHistory h(log);
  ASSERT_TRUE(h.init(dir.path(), ""));
  RuleMessage m({5});
  m.times = {{5, 20}};
  ASSERT_TRUE(h.saveMessageData(m.view(0), kSpam, 15, 100));  // rule 5 active, no hit
  Row want5{}, want6{};
  want5[OLRuleHistory::kSS] = (999999900 + 360) / 2;
  want5[OLRuleHistory::kTime] = (99999990 + 20) / 10;
  want6[OLRuleHistory::kL1] = 500;
  want6[OLRuleHistory::kOther] = 3;
  want6[OLRuleHistory::kTime] = 50;
  EXPECT_EQ(rowOf(h, 5), want5);
  EXPECT_EQ(rowOf(h, 6), want6);
}

TEST_F(RuleHistoryTest, SavesAtTheBufferSizeAndRetriesAfterAFailure) {
  OLRuleHistory h(log);
  const std::string missing = dir.file("later");
  h.init(missing, "");
  h.setMaxChangeBuffer(3);
  RuleMessage m({1});
  m.hits = {{1, 1}};
  for (int i = 0; i < 3; ++i) h.saveMessageData(m.view(95), kSpam, 15, 100);
  // The directory does not exist: the write fails and the changes stay.
  EXPECT_EQ(h.changeCount(), 3);
  EXPECT_EQ(h.save(), 0);
  ASSERT_TRUE(std::filesystem::create_directory(missing));
  h.saveMessageData(m.view(95), kSpam, 15, 100);  // at or past the size: retried
  EXPECT_EQ(h.changeCount(), 0);
  EXPECT_TRUE(std::filesystem::exists(missing + "/olrh.bin.full"));
  EXPECT_EQ(h.save(), 1);  // nothing to write

  for (int i = 0; i < 2; ++i) h.saveMessageData(m.view(95), kSpam, 15, 100);
  OLRuleHistory before(log);
  before.init(missing, "");
  Row r{};
  ASSERT_TRUE(before.row(1, r));
  EXPECT_EQ(r[OLRuleHistory::kS3], 4 * 360);  // the last two are not saved yet
  EXPECT_EQ(h.save(), 1);
  OLRuleHistory after(log);
  after.init(missing, "");
  ASSERT_TRUE(after.row(1, r));
  EXPECT_EQ(r[OLRuleHistory::kS3], 6 * 360);
}

// A full file and an incremental file: rows and header come back, the
// incremental rows are applied on top, merged into a new full file, and the
// incremental file is removed. Wrong shapes are skipped, negative counters
// stored as 0, and a later row of the same id wins.
TEST_F(RuleHistoryTest, FullAndIncrementalFilesRoundTrip) {
  {
    OLRuleHistory h(log);
    h.init(dir.path(), "");
    RuleMessage m({1, 2});
    m.hits = {{1, 1}};
    h.saveMessageData(m.view(30), kHam, 15, 0);
    h.saveMessageData(m.view(95), kSpam, 15, 100);
    ASSERT_EQ(h.save(), 1);
  }
  Row neg{};
  neg[OLRuleHistory::kL1] = -5;
  neg[OLRuleHistory::kS1] = 9;
  Row first{}, second{};
  first[OLRuleHistory::kLS] = 1;
  second[OLRuleHistory::kLS] = 2;
  const std::string incremental =
      "a:4:{i:0;a:1:{s:4:\"data\";i:3;}"  // no "!type": skipped
      "i:1;a:2:{s:5:\"!type\";i:0;s:4:\"data\";a:2:{s:2:\"AA\";i:0;s:14:\"totalmanualham\";i:9;}}"
      "i:2;a:2:{s:5:\"!type\";i:1;s:4:\"data\";a:4:{i:0;" + RowText(8, neg) +
      "i:1;a:1:{s:2:\"l1\";i:4;}i:2;" + RowText(9, first) + "i:3;" + RowText(9, second) +
      "}}i:3;a:2:{s:5:\"!type\";i:1;s:4:\"data\";i:5;}}";
  ASSERT_TRUE(WriteHistoryFile(incr(), incremental, false));

  OLRuleHistory h(log);
  ASSERT_TRUE(h.init(dir.path(), ""));
  EXPECT_FALSE(std::filesystem::exists(incr()));
  Row one{};
  one[OLRuleHistory::kL1] = 360;
  one[OLRuleHistory::kLS] = 360;
  one[OLRuleHistory::kS3] = 360;
  one[OLRuleHistory::kSS] = 360;
  Row eight{};
  eight[OLRuleHistory::kS1] = 9;
  EXPECT_EQ(rowOf(h, 1), one);
  EXPECT_EQ(rowOf(h, 8), eight);
  EXPECT_EQ(rowOf(h, 9), second);
  EXPECT_EQ(h.rowCount(), 4u);  // 1, 2, 8, 9
  EXPECT_EQ(h.totalManualHam(), 9);
  EXPECT_EQ(h.totalManualSpam(), 1);

  // The merged full file alone gives the same history.
  OLRuleHistory again(log);
  ASSERT_TRUE(again.init(dir.path(), ""));
  EXPECT_EQ(rowOf(again, 9), second);
  EXPECT_EQ(again.rowCount(), 4u);
  EXPECT_EQ(again.createDate(), h.createDate());
}

TEST_F(RuleHistoryTest, DamagedFilesAreNotApplied) {
  const std::string good = RuleFile("a:0:{}", {RowText(3, Row{})});
  struct Case {
    const char* name;
    std::string bytes;  // raw file bytes (null: written as a history file)
    bool container;
  } cases[] = {
      {"not a container", "plain text", false},
      {"not php", "a:1:{i:0;", true},
      {"not an array", "i:5;", true},
      {"truncated", good.substr(0, good.size() - 3), true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(full());
    if (c.container) {
      ASSERT_TRUE(WriteHistoryFile(full(), c.bytes, true));
    } else {
      ASSERT_TRUE(orlinde_test::WriteFile(full(), c.bytes));
    }
    OLRuleHistory h(log);
    EXPECT_FALSE(h.init(dir.path(), "")) << c.name;
    EXPECT_EQ(h.rowCount(), 0u) << c.name;
  }
}

// php-cli reads the written file (deciphered, gunzipped) with unserialize()
// and gets the same counters; a file written by PHP's serialize() loads here.
TEST_F(RuleHistoryTest, PhpReadsAndWritesTheFiles) {
  if (!orlinde_test::HavePhp()) GTEST_SKIP() << "php-cli is not available";
  OLRuleHistory h(log);
  h.init(dir.path(), "");
  RuleMessage m({11, 12, 13});
  m.hits = {{11, 1}, {13, 1}};
  m.times = {{12, 77}};
  h.saveMessageData(m.view(95), kSpam, 15, 100);
  h.saveMessageData(m.view(75), kHam, 1, 0);
  ASSERT_EQ(h.save(), 1);
  const std::string text = ReadHistoryText(full(), true);
  ASSERT_FALSE(text.empty());
  const auto php = orlinde_test::RunCommand(
      "php -r '$v = unserialize(file_get_contents(\"php://stdin\"));"
      "echo $v[0][\"data\"][\"AA\"], \" \", $v[0][\"data\"][\"totalmanualspam\"], \"\\n\";"
      "foreach ($v[1][\"data\"] as $r) { echo implode(\" \", array($r[\"id\"], $r[\"l1\"], "
      "$r[\"l2\"], $r[\"l3\"], $r[\"s1\"], $r[\"s2\"], $r[\"s3\"], $r[\"ss\"], $r[\"ls\"], "
      "$r[\"o\"], $r[\"t\"])), \"\\n\"; }'",
      text);
  ASSERT_EQ(php.status, 0) << php.out;
  std::string want = "70 1\n";
  for (int id : {11, 12, 13}) {
    Row r = rowOf(h, id);
    want += std::to_string(id);
    for (int32_t c : r) want += " " + std::to_string(c);
    want += "\n";
  }
  EXPECT_EQ(php.out, want);

  const auto written = orlinde_test::RunCommand(
      "php -r 'echo serialize(array(array(\"!type\" => 0, \"data\" => array(\"AA\" => 60, "
      "\"createdate\" => 1700000000, \"lastdate\" => 1700086400)), array(\"!type\" => 1, "
      "\"data\" => array(array(\"id\" => 42, \"l1\" => 1, \"l2\" => 2, \"l3\" => 3, \"s1\" => 4, "
      "\"s2\" => 5, \"s3\" => 6, \"ss\" => 7, \"ls\" => 8, \"o\" => 9, \"t\" => 10)))));'");
  ASSERT_EQ(written.status, 0);
  std::filesystem::remove(full());
  ASSERT_TRUE(WriteHistoryFile(full(), written.out, true));
  OLRuleHistory fromPhp(log);
  ASSERT_TRUE(fromPhp.init(dir.path(), ""));
  EXPECT_EQ(rowOf(fromPhp, 42), (Row{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(fromPhp.createDate(), 1700000000);
  EXPECT_EQ(fromPhp.lastDate(), 1700086400);
}

}  // namespace
}  // namespace Orlinde
