// The configuration file at engine construction: the setter pass, the
// direct reading with the file's own limits and rules, and the settings
// only the file knows.
#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/olengine.h"

namespace Orlinde {
namespace {

using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// An engine over a directory whose orlinde.conf holds `conf`; the log goes
// to log.txt there.
struct ConfEngine {
  // The file has to be on disk before the engine is built, because construction is when it is
  // read. A failed write is only recorded by EXPECT_TRUE, so the engine is still created and the
  // test carries on.
  explicit ConfEngine(const std::string& conf) {
    EXPECT_TRUE(WriteFile(dir.file("orlinde.conf"), "dbg_logfile = log.txt\n" + conf));
    engine = std::make_unique<OLEngine>(dir.path());
  }
  OLEngineSettings settings() { return engine->settingsCopy(); }
  // Any nonzero result code becomes "<error>", so a failed query shows up as a mismatch in the
  // comparison.
  std::string query(const std::string& name) {
    std::string v;
    return engine->getOption(name, v) == 0 ? v : "<error>";
  }
  // Members are destroyed in reverse order, so declaring dir first keeps it alive until the engine
  // is gone.
  TempDir dir;
  std::unique_ptr<OLEngine> engine;
};

// A nonzero value below the range is raised (30 gives 60), a value above it is cut (20000000 gives
// 10000000), and 0 is accepted as it stands although it is below 60.
TEST(OLEngineConfigTest, IntegersUseTheFileLimitsAndRules) {
  struct Case {
    const char* conf;
    int32_t ruleupdate;
  } cases[] = {{"ruleupdate = 30\n", 60},
               {"ruleupdate = 0\n", 0},
               {"ruleupdate = 20000000\n", 10000000},
               {"ruleupdate = 600\n", 600}};
  for (const Case& c : cases) {
    // A fresh directory and engine for each case keep one value from carrying over into the next.
    ConfEngine e(c.conf);
    EXPECT_EQ(e.settings().ruleupdate, c.ruleupdate) << c.conf;
  }
  // 30 was refused by the setter, so initialise restores the default.
  ConfEngine e("ruleupdate = 30\nspam_threshold = 150\nham_threshold = -3\n"
               "message_scansize = 200000000\nrestrict_to_me_factor = -20000\n");
  // The query reports the recorded user value, not the one in force: it answers "auto" while the
  // settings hold 60.
  EXPECT_EQ(e.query("ruleupdate"), "auto");
  OLEngineSettings s = e.settings();
  EXPECT_EQ(s.spam_threshold, 100);
  EXPECT_EQ(s.ham_threshold, 0);
  EXPECT_EQ(s.message_scansize, 100000000);
  EXPECT_EQ(s.restrict_to_me_factor, -10000);
  ASSERT_EQ(e.engine->initialize(), 0);
  EXPECT_EQ(e.settings().ruleupdate, 7200);
}

TEST(OLEngineConfigTest, VerboseAndLevel) {
  {
    ConfEngine e("verbose = yes\n");
    EXPECT_EQ(e.engine->engineLog().verbosity.load(), 5);
  }
  {
    ConfEngine e("verbose = yes\ndbg_verbose_level = 2\n");
    // An explicit level takes precedence over the 5 that verbose = yes gives by itself.
    EXPECT_EQ(e.engine->engineLog().verbosity.load(), 2);
  }
}

TEST(OLEngineConfigTest, SwitchesWithTwoNamesAndDerivedValues) {
  ConfEngine e("use_https = no\nuse_secure_http = yes\n"
               "enable_rules = yes\nenable_rule_training = yes\nfull_training_weight = no\n"
               "netcheck_threshold = 5:200\nenable_phrase_engine = NO\n"
               "dbg_bayesian_knobs = a:b\ntrack_rule_performance = Read-Only\n");
  const OLEngineSettings s = e.settings();
  // Both names feed this one field. The no from use_https stands even though use_secure_http = yes
  // comes later in the file.
  EXPECT_FALSE(s.use_secure_http);
  // With enable_rules on, training ends up with the value of full_training_weight, so its own yes
  // is lost.
  EXPECT_FALSE(s.enable_rule_training);
  EXPECT_EQ(s.netcheck_threshold.low, 5);
  // Only the upper half of 5:200 is out of range; it is cut to 100 and the lower half stays 5.
  EXPECT_EQ(s.netcheck_threshold.high, 100);
  EXPECT_EQ(s.enable_phrase_engine, "no");
  EXPECT_FALSE(s.phrase_engine_on);
  // ASSERT stops the test here on a wrong size, so the index below cannot run past the end.
  ASSERT_EQ(s.bayes_knobs.size(), 2u);
  EXPECT_EQ(s.bayes_knobs[1], "b");
  EXPECT_EQ(s.track_rule_performance, 1);
}

TEST(OLEngineConfigTest, ServiceHost) {
  {
    ConfEngine e("use_internal_rpc = yes\nnethost = mine.example\n");
    EXPECT_EQ(e.settings().nethost, "mine.example");
    // An explicit nethost wins over the internal host, and service_host follows whichever was
    // chosen.
    EXPECT_EQ(e.settings().service_host, "mine.example");
  }
  {
    ConfEngine e("use_internal_rpc = yes\n");
    EXPECT_EQ(e.settings().nethost, OLEngineOptionTable::kInternalServiceHost);
    EXPECT_EQ(e.settings().service_host, OLEngineOptionTable::kInternalServiceHost);
  }
}

TEST(OLEngineConfigTest, FileOnlySettingsAndAbsentTexts) {
  ConfEngine e("diagLuaInterval = 120\nspam_timeout = 9\nuse_shared_http = yes\n"
               "dbg_simhttp = yes\ndbg_body_chunks = 3\ndbg_engine_disable = yes\n");
  OLEngineSettings s = e.settings();
  EXPECT_EQ(s.diagLuaInterval, 120);
  EXPECT_EQ(s.spam_timeout, 9);
  EXPECT_TRUE(s.use_shared_http);
  EXPECT_TRUE(s.dbg_simhttp);
  EXPECT_EQ(s.dbg_body_chunks, 3);
  EXPECT_TRUE(s.dbg_engine_disable);
  // Absent texts of the list become empty until initialise applies the
  // defaults.
  EXPECT_EQ(s.proxy_authtype, "");
  EXPECT_EQ(s.skip_charset_list, "");
  // Initialising fills in the list's defaults but must leave values that came only from the file
  // untouched.
  ASSERT_EQ(e.engine->initialize(), 0);
  s = e.settings();
  EXPECT_EQ(s.proxy_authtype, "digest,basic");
  EXPECT_EQ(s.diagLuaInterval, 120) << "only the file sets it";
  EXPECT_EQ(s.spam_timeout, 9);

  ConfEngine lower("diagluainterval = 120\n");
  EXPECT_EQ(lower.settings().diagLuaInterval, 0) << "the key is matched exactly";
}

TEST(OLEngineConfigTest, MissingFileLeavesInitialValues) {
  TempDir dir;
  OLEngine e(dir.path());
  const OLEngineSettings s = e.settingsCopy();
  EXPECT_EQ(s.ruleupdate, 7200);
  // This is the engine's own starting value; initialising would replace it with the store's
  // default, which is off.
  EXPECT_TRUE(s.delay_bg_thread);
  EXPECT_EQ(s.spam_timeout, 5);
  EXPECT_EQ(s.proxy_authtype, "") << "listed texts are emptied by the direct reading";
  EXPECT_EQ(s.offsetdir, dir.path());
}

TEST(OLEngineConfigTest, InvalidEntriesKeepValuesWithWarnings) {
  ConfEngine e("dbg_verbose_level = 5\nenable_dkim = maybe\nnettimeout = \n");
  const OLEngineSettings s = e.settings();
  EXPECT_TRUE(s.enable_dkim) << "the setter's fallback (yes), kept by the direct reading";
  EXPECT_EQ(s.nettimeout, 1) << "the setter's fallback; an empty file value keeps it";
  // The log is read while the engine is still alive, so the warning must already have reached the
  // file.
  const std::string log = orlinde_test::ReadFile(e.dir.file("log.txt"));
  EXPECT_NE(log.find("Warning: OLOptions: Option \"enable_dkim\" has invalid value \"maybe\"."),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace Orlinde
