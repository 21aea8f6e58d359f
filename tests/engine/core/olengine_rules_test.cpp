// The engine's rule copies on the test configuration directory that the
// rule-file script builds: initialise loads the override file, the main rule
// file and the pink list; reloads switch copies (or refill the only one),
// never make an invalid main file current and give up on a busy copy;
// post-processing sorts the rules and applies weight overrides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/olengine.h"
#include "engine/core/rule_files_util.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"

namespace Orlinde {
namespace {

using orlinde_test::BuildRuleFiles;
using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::TestRuleSource;
using orlinde_test::WriteFile;

constexpr const char* kFull1 = "ol1.bin.full.2026-01-01_00:00:00";

class EngineRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BuildRuleFiles(TestRuleSource(), dir.path()).size(), 4u);
  }
  std::unique_ptr<OLEngine> makeEngine(const std::vector<std::pair<const char*, const char*>>&
                                           options = {}) {
    auto e = std::make_unique<OLEngine>(dir.path());
    e->ruleCopies().retryDelay_ms = 1;
    for (const auto& [name, value] : options) EXPECT_EQ(e->setOption(name, value, true), 0) << name;
    return e;
  }
  static size_t ruleCount(OLEngine& e) {
    OLRuleCopies::Snapshot snap;
    EXPECT_EQ(e.getRegexPinkRules(snap), 0);
    return snap.copy()->holder.rules.rules.size();
  }

  TempDir dir{"orlinde_engine_rules"};
};

TEST_F(EngineRulesTest, InitialiseLoadsRulesPinkListAndOverrides) {
  auto e = makeEngine();
  ASSERT_EQ(e->initialize(), 0);
  OLRuleCopies::Snapshot snap;
  ASSERT_EQ(e->getRegexPinkRules(snap), 0);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap.index(), 0);
  const OLRuleCopies::Copy& c = *snap.copy();
  EXPECT_EQ(c.holder.rules.rules.size(), 11u);
  EXPECT_EQ(c.ruleIndex.size(), 11u);
  ASSERT_NE(c.pink, nullptr);
  EXPECT_TRUE(c.pink->match("http://example.org/"));
  // Post-processing sorted the rules.
  EXPECT_EQ(c.holder.smtpAuthRules.size(), 1u);
  EXPECT_EQ(c.holder.contentRules.size(), 3u);  // two content functions, one ol18 range
  EXPECT_EQ(c.holder.dependentRules.size(), 1u);
  EXPECT_EQ(c.holder.generalRules.size(), 7u);
  snap.release();
  // The override file's formula is in force.
  std::string value;
  ASSERT_EQ(e->optionStore().getOption("spam_threshold_realvalue", value), 0);
  EXPECT_EQ(value, "55");
  EXPECT_EQ(e->getRuleCategory(1001), 3);
  EXPECT_EQ(e->getRuleCategory(4242), OLEngine::kNoCategory);
}

TEST_F(EngineRulesTest, FirstScoringPassInitialises) {
  auto e = makeEngine();
  EXPECT_EQ(ruleCount(*e), 11u);
  EXPECT_EQ(e->state(), 1);
}

TEST_F(EngineRulesTest, ReloadsSwitchBetweenTwoCopies) {
  auto e = makeEngine();
  ASSERT_EQ(e->initialize(), 0);
  EXPECT_FALSE(e->rulesLoaded());
  int filled = -1;
  ASSERT_EQ(e->reloadRulesWorker(dir.path(), filled), 0);
  EXPECT_EQ(filled, 1);
  EXPECT_EQ(e->ruleCopies().currentIndex(), 1);
  EXPECT_TRUE(e->rulesLoaded());
  EXPECT_GT(e->lastReloadTime(), 0);
  EXPECT_EQ(ruleCount(*e), 11u);
  ASSERT_EQ(e->reloadRules(dir.path()), 0);
  EXPECT_EQ(e->ruleCopies().currentIndex(), 0);
}

TEST_F(EngineRulesTest, OneCopyRefillsInPlace) {
  auto e = makeEngine({{"num_rule_copies", "1"}});
  ASSERT_EQ(e->initialize(), 0);
  int filled = -1;
  ASSERT_EQ(e->reloadRulesWorker(dir.path(), filled), 0);
  EXPECT_EQ(filled, 0);
  EXPECT_EQ(e->ruleCopies().currentIndex(), 0);
  // A pass holding the only copy makes the reload give up: a failure, with
  // nothing changed, so the next cycle retries.
  OLRuleCopies::Snapshot snap;
  ASSERT_EQ(e->getRegexPinkRules(snap), 0);
  const long before = e->lastReloadTime();
  EXPECT_EQ(e->reloadRulesWorker(dir.path(), filled), ORLINDE_RC_RELOAD_FAILED);
  EXPECT_EQ(e->reloadRules(dir.path()), ORLINDE_RC_RELOAD_FAILED);
  EXPECT_EQ(e->lastReloadTime(), before);
}

TEST_F(EngineRulesTest, InvalidMainFileNeverBecomesCurrent) {
  auto e = makeEngine();
  ASSERT_EQ(e->initialize(), 0);
  std::string bytes = ReadFile(dir.file(kFull1));
  bytes[10] ^= 0x01;
  ASSERT_TRUE(WriteFile(dir.file(kFull1), bytes));
  int filled = -1;
  EXPECT_EQ(e->reloadRulesWorker(dir.path(), filled), ORLINDE_RC_RELOAD_FAILED);
  EXPECT_EQ(e->ruleCopies().currentIndex(), 0);
  EXPECT_EQ(ruleCount(*e), 11u);  // still the rules initialise loaded
  EXPECT_FALSE(orlinde_test::TryReadFile(dir.file(kFull1)).has_value());
}

TEST_F(EngineRulesTest, InvalidDirectoryIsReported) {
  auto e = makeEngine();
  int filled = -1;
  EXPECT_EQ(e->reloadRulesWorker(dir.file("missing"), filled), ORLINDE_RC_INVALID_CONFIG_DIR);
  EXPECT_EQ(e->reloadRules(dir.file("missing")), ORLINDE_RC_RELOAD_FAILED);
}

TEST_F(EngineRulesTest, RuleWeightOverrides) {
  // 0 invalidates; 2.5 on a rule that failed its version check stays
  // invalid; the content function takes the override (no phrase database).
  auto e = makeEngine({{"rule_weights", "1001:0,1011:2.5,1002:9"}});
  ASSERT_EQ(e->initialize(), 0);
  OLRuleCopies::Snapshot snap;
  ASSERT_EQ(e->getRegexPinkRules(snap), 0);
  const auto& byId = snap.copy()->holder.rules.rulesById;
  EXPECT_EQ(byId.at(1001)->weight, 0);
  EXPECT_FALSE(byId.at(1001)->valid);
  EXPECT_EQ(byId.at(1011)->weight, 2.5);
  EXPECT_FALSE(byId.at(1011)->valid);
  EXPECT_EQ(byId.at(1002)->weight, 9);
  EXPECT_TRUE(byId.at(1002)->valid);
}

TEST_F(EngineRulesTest, DataSetCacheFlags) {
  auto e = makeEngine({{"spamcompiler_cache_list", "12"}, {"enable_spamcompiler_cache", "yes"}});
  const auto flags = e->dataSetCacheFlags();
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(flags.at(12));
  auto d = makeEngine();
  EXPECT_EQ(d->dataSetCacheFlags().size(), 19u);
}

// A rule history with one row, for the probabilities computed on load.
class OneRowHistory : public OLBayesRuleCounts {
 public:
  void lockShared() const override {}
  void unlockShared() const override {}
  int getOverallDefaultMultiplier() const override { return 1; }
  bool hasEnoughTraining(int) const override { return true; }
  bool ruleCounters(int32_t id, double (&c)[kCounters]) const override {
    if (id != 1001) return false;
    const double row[kCounters] = {1, 1, 1, 30, 30, 30, 200, 300};
    for (int i = 0; i < kCounters; ++i) c[i] = row[i];
    return true;
  }
};

TEST_F(EngineRulesTest, LoadedRulesTakeTheirBayesianProbability) {
  // Initialise makes its own (empty) rule history; the reload computes the
  // probabilities from the history attached afterwards.
  auto e = makeEngine();
  ASSERT_EQ(e->initialize(), 0);
  OneRowHistory history;
  e->setLearnedHistories(&history, nullptr, nullptr);
  ASSERT_EQ(e->reloadRules(dir.path()), 0);
  OLRuleCopies::Snapshot snap;
  ASSERT_EQ(e->getRegexPinkRules(snap), 0);
  const auto& byId = snap.copy()->holder.rules.rulesById;
  EXPECT_DOUBLE_EQ(byId.at(1001)->probability, OLUtils::fisherProb(3, 90, 300, 200));
  EXPECT_EQ(byId.at(1002)->probability, 0.5);
  // Without a local word history there is no word probability; the server
  // history is used only with extended_rules2.
  double p = 0.25;
  EXPECT_FALSE(e->computeBayesianWordProbability({"w"}, {}, p, false));
  EXPECT_FALSE(e->computeBayesianWordProbability({"w"}, {}, p, true));
  EXPECT_EQ(p, 0.25);
  EXPECT_FALSE(e->isBayesianWordReady());
}

TEST_F(EngineRulesTest, FirstFullReloadRunsOnce) {
  auto e = makeEngine();
  ASSERT_EQ(e->initialize(), 0);
  // Nothing listens on the service's address; the reload runs whatever the
  // download answered.
  e->updateClient().hostchange("127.0.0.1:1");
  e->initReloadRules();
  EXPECT_TRUE(e->rulesLoaded());
  EXPECT_EQ(e->ruleCopies().currentIndex(), 1);
  e->initReloadRules();
  EXPECT_EQ(e->ruleCopies().currentIndex(), 1);
  // A scheduled update without an interval does nothing; a forced one
  // reports the download's failure and does not reload.
  EXPECT_EQ(e->doRuleUpdates(false), 0);
  const int rc = e->doRuleUpdates(true);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, ORLINDE_RC_RULES_UP_TO_DATE);
  EXPECT_EQ(e->ruleCopies().currentIndex(), 1);
}

TEST_F(EngineRulesTest, RuleTimesAddUpOnlyWhenLogging) {
  auto quiet = makeEngine();
  quiet->updateRulePerformance({{1001, 5}});
  EXPECT_TRUE(quiet->rulePerformance().empty());
  auto e = makeEngine({{"dbg_logfile", "engine.log"}, {"dbg_verbose_level", "9"}});
  e->updateRulePerformance({{1001, 5}, {1002, 7}});
  e->updateRulePerformance({{1001, 10}});
  const auto times = e->rulePerformance();
  EXPECT_EQ(times.at(1001), 15);
  EXPECT_EQ(times.at(1002), 7);
}

}  // namespace
}  // namespace Orlinde
