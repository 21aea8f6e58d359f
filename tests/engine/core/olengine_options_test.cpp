// The engine's option setter: values applied before initialise and queued
// after it, reload-options, the three query forms, results that are not
// recorded as user values, credentials kept out of the log, and the option
// lock's preference for writers.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/orlinde.h"
#include "config/oloptiontable.h"
#include "common/test_util.h"
#include "config/olengineoptiontable.h"
#include "core/olengine.h"

namespace Orlinde {
namespace {

using orlinde_test::TempDir;
using orlinde_test::WriteFile;

std::string Query(OLEngine& e, const std::string& name) {
  std::string v = "<unset>";
  const int rc = e.getOption(name, v);
  return rc == 0 ? v : "rc " + std::to_string(rc);
}

TEST(OLEngineOptionsTest, BeforeInitialiseValuesApplyAtOnceAndBecomeUserValues) {
  TempDir dir;
  OLEngine e(dir.path());
  EXPECT_EQ(e.setOption("Spam_Threshold", "95", true), 0);
  EXPECT_EQ(e.settingsCopy().spam_threshold, 95);
  EXPECT_EQ(Query(e, "spam_threshold"), "95");
  EXPECT_EQ(Query(e, "spam_threshold_value"), "95");
  EXPECT_EQ(Query(e, "spam_threshold_realvalue"), "95");
  EXPECT_TRUE(e.pendingOptionsCopy().empty());

  // A rejected or clamped value is applied but not recorded.
  EXPECT_EQ(e.setOption("ruleupdate", "30", true), 1003);
  EXPECT_EQ(e.settingsCopy().ruleupdate, 60);
  EXPECT_EQ(Query(e, "ruleupdate"), "auto");
  ASSERT_EQ(e.setOption("use_score_offsets", "yes", true), 0);
  EXPECT_EQ(e.setOption("use_score_offsets", " yes", true), 1003);
  EXPECT_FALSE(e.settingsCopy().use_score_offsets) << "the fallback is no";
  EXPECT_EQ(Query(e, "use_score_offsets"), "yes") << "the earlier user value stays";

  // Options the store does not list are applied and still answer 1002.
  EXPECT_EQ(e.setOption("dbg_simpcre", "yes", true), 1002);
  EXPECT_TRUE(e.settingsCopy().dbg_simpcre);
  EXPECT_EQ(Query(e, "dbg_simpcre"), "rc 1002");
  // The mixed-case file setting is never matched by the setter.
  EXPECT_EQ(e.setOption("diagLuaInterval", "120", true), 1002);
  EXPECT_EQ(e.settingsCopy().diagLuaInterval, 0);

  // "auto" drops the user value and applies the store's effective value.
  EXPECT_EQ(e.setOption("spam_threshold", "auto", true), 0);
  EXPECT_EQ(Query(e, "spam_threshold"), "auto");
  EXPECT_EQ(e.settingsCopy().spam_threshold, 90);

  // use_cache is extended_rules, for the value and for the store.
  EXPECT_EQ(e.setOption("use_cache", "yes", true), 0);
  EXPECT_TRUE(e.settingsCopy().extended_rules);
  EXPECT_EQ(Query(e, "use_cache"), "yes");
  EXPECT_EQ(Query(e, "extended_rules"), "yes");
}

TEST(OLEngineOptionsTest, AfterInitialiseValuesWaitForReloadInNameOrder) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.file("orlinde.conf"), "dbg_logfile = log.txt\n"));
  OLEngine e(dir.path());
  ASSERT_EQ(e.initialize(), 0);
  // Initialise applied the store's defaults over the engine's own values.
  OLEngineSettings s = e.settingsCopy();
  EXPECT_EQ(s.ruleupdate, 7200);
  EXPECT_FALSE(s.delay_bg_thread);
  EXPECT_TRUE(s.enable_extended_phishing_rules);
  EXPECT_EQ(s.proxy_authtype, "digest,basic");
  EXPECT_EQ(s.sbl_mode, 1) << "SPF with sender repute sets the sender block-list mode";
  EXPECT_EQ(s.diagLuaInterval, 0);

  EXPECT_EQ(e.setOption("Spam_Threshold", "95", true), 0);
  EXPECT_EQ(e.settingsCopy().spam_threshold, 90) << "queued, not applied";
  EXPECT_EQ(Query(e, "spam_threshold"), "95") << "recorded at once";
  // Validated now, with the converter's result.
  EXPECT_EQ(e.setOption("max_score_offsets", "50", true), 1003);
  EXPECT_EQ(e.setOption("no_such_option", "1", true), 1002);
  // Later values replace earlier ones; the batch runs in name order.
  EXPECT_EQ(e.setOption("spam_threshold", "80", true), 0);
  EXPECT_EQ(e.setOption("use_secure_http", "no", true), 0);
  EXPECT_EQ(e.setOption("use_https", "yes", true), 0);
  EXPECT_EQ(e.setOption("full_training_weight", "yes", true), 0);
  EXPECT_EQ(e.setOption("enable_rules", "yes", true), 0);
  EXPECT_EQ(e.setOption("enable_rule_training", "no", true), 0);
  const auto pending = e.pendingOptionsCopy();
  EXPECT_EQ(pending.at("spam_threshold"), "80");
  EXPECT_EQ(pending.count("no_such_option"), 1u) << "unknown names are queued too";

  EXPECT_EQ(e.reloadOptions(), 0);
  s = e.settingsCopy();
  EXPECT_EQ(s.spam_threshold, 80);
  EXPECT_EQ(s.max_score_offsets, 100);
  EXPECT_FALSE(s.use_secure_http) << "use_secure_http sorts after use_https and wins";
  EXPECT_FALSE(s.enable_rule_training)
      << "enable_rules runs before full_training_weight (still no) and rewrites training";
  EXPECT_TRUE(e.pendingOptionsCopy().empty());
  EXPECT_EQ(e.setOption("enable_rule_training", "no", true), 0);
  EXPECT_EQ(e.setOption("enable_rules", "yes", true), 0);
  e.reloadOptions();
  EXPECT_TRUE(e.settingsCopy().enable_rule_training);

  // "auto" after initialise: queued as the store's effective value.
  EXPECT_EQ(e.setOption("spam_threshold", "auto", true), 0);
  EXPECT_EQ(Query(e, "spam_threshold"), "auto");
  EXPECT_EQ(e.pendingOptionsCopy().at("spam_threshold"), "90");
  e.reloadOptions();
  EXPECT_EQ(e.settingsCopy().spam_threshold, 90);

  // Both-mode options act while only validated.
  EXPECT_EQ(e.setOption("extra_tlds", " Foo ,,bar", true), 0);
  EXPECT_EQ(e.settingsCopy().extra_tld_set, (std::set<std::string>{"foo", "bar"}));
}

TEST(OLEngineOptionsTest, LogLevelFollowsTheNextAppliedOption) {
  TempDir dir;
  OLEngine e(dir.path());
  ASSERT_EQ(e.setOption("dbg_logfile", "log.txt", true), 0);
  ASSERT_EQ(e.setOption("verbose", "yes", true), 0);
  EXPECT_EQ(e.engineLog().verbosity.load(), 5);
  ASSERT_EQ(e.setOption("dbg_verbose_level", "7", true), 0);
  EXPECT_EQ(e.engineLog().verbosity.load(), 7);
  ASSERT_EQ(e.initialize(), 0);
  ASSERT_EQ(e.setOption("dbg_verbose_level", "9", true), 0);
  EXPECT_EQ(e.settingsCopy().dbg_verbose_level, 9) << "stored in both modes";
  EXPECT_EQ(e.engineLog().verbosity.load(), 7) << "the log follows only an applied option";
  e.reloadOptions();
  EXPECT_EQ(e.engineLog().verbosity.load(), 9);
}

TEST(OLEngineOptionsTest, ReloadReadsTheDebugFileForTheNextReload) {
  TempDir dir;
  OLEngine e(dir.path());
  ASSERT_EQ(e.initialize(), 0);
  ASSERT_TRUE(WriteFile(dir.file("orlinde_dbg.conf"), "spam_threshold = 33\n"));
  e.reloadOptions();
  EXPECT_EQ(Query(e, "spam_threshold"), "33");
  EXPECT_EQ(e.settingsCopy().spam_threshold, 90);
  EXPECT_EQ(e.pendingOptionsCopy().at("spam_threshold"), "33");
  ASSERT_TRUE(WriteFile(dir.file("orlinde_dbg.conf"), ""));
  e.reloadOptions();
  EXPECT_EQ(e.settingsCopy().spam_threshold, 33);
}

TEST(OLEngineOptionsTest, CredentialsNeverReachTheLog) {
  TempDir dir;
  OLEngine e(dir.path());
  ASSERT_EQ(e.setOption("dbg_logfile", "log.txt", true), 0);
  ASSERT_EQ(e.setOption("dbg_verbose_level", "20", true), 0);
  EXPECT_EQ(e.setOption("proxy_userpwd", "user:s3cr3t-before", true), 0);
  EXPECT_EQ(e.settingsCopy().proxy_userpwd, "user:s3cr3t-before");
  ASSERT_EQ(e.initialize(), 0);
  EXPECT_EQ(e.setOption("PROXY_USERPWD", "user:s3cr3t-after", true), 0);
  e.reloadOptions();
  EXPECT_EQ(e.settingsCopy().proxy_userpwd, "user:s3cr3t-after");
  const std::string text = orlinde_test::ReadFile(dir.file("log.txt"));
  EXPECT_NE(text.find("External setOption proxy_userpwd => ********"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
}

TEST(OLEngineOptionsTest, WaitingSetterBlocksNewScoringPasses) {
  TempDir dir;
  OLEngine e(dir.path());
  OLThreadSafe& lock = e.optionsLock();
  lock.Claim(1);  // a scoring pass in progress
  std::atomic<bool> done{false};
  std::thread setter([&] {
    e.setOption("spam_threshold", "70", true);
    done = true;
  });
  // Once the setter waits, a new shared request must not get in before it.
  bool blocked = false;
  for (int i = 0; i < 400 && !blocked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (lock.TryClaim(1)) {
      lock.Release(1);
    } else {
      blocked = true;
    }
  }
  EXPECT_TRUE(blocked) << "a new reader overtook the waiting setter for 10 s";
  EXPECT_FALSE(done.load());
  lock.Release(1);
  setter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(e.settingsCopy().spam_threshold, 70);
}

// Host threads set options and reload them while "scoring passes" hold
// the option lock shared; every value stays one that was set.
TEST(OLEngineOptionsTest, ConcurrentSettersReloadsAndPasses) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.file("orlinde.conf"), "dbg_logfile = log.txt\n"));
  OLEngine e(dir.path());
  ASSERT_EQ(e.initialize(), 0);
  std::atomic<bool> stop{false};
  std::thread pass([&] {
    while (!stop) {
      e.optionsLock().Claim(1);
      std::this_thread::yield();
      e.optionsLock().Release(1);
    }
  });
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; ++t) {
    hosts.emplace_back([&e, t] {
      for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(e.setOption("spam_threshold", std::to_string(50 + t).c_str(), true), 0);
        EXPECT_EQ(e.setOption("extra_tlds", "a,b", true), 0);
        if (i % 5 == 0) {
          EXPECT_EQ(e.reloadOptions(), 0);
        }
      }
    });
  }
  for (auto& h : hosts) h.join();
  stop = true;
  pass.join();
  e.reloadOptions();
  const int32_t v = e.settingsCopy().spam_threshold;
  EXPECT_TRUE(v >= 50 && v <= 52) << "got " << v;
}

// Every option of the table through the public interface: its starting
// value is accepted and read back as the host's value, before and after
// initialise; options the store does not list answer 1002.
TEST(OLEngineOptionsTest, EveryOptionThroughThePublicInterface) {
  TempDir dir;
  VeskaraHandle* h = Veskara_constructor(dir.path().c_str());
  ASSERT_NE(h, nullptr);
  for (const bool initialised : {false, true}) {
    if (initialised) {
      ASSERT_EQ(Veskara_initialize(h), 0);
    }
    for (const OLEngineOptionRow& row : OLEngineOptionTable::rows()) {
      if ((row.traits & OLEngineOptionTable::kFileOnly) != 0) continue;
      const bool listed = OLEngineOptionTable::listedInStore(row);
      const OLOptionRow* store = OLOptionTable::find(row.storeName ? row.storeName : row.name);
      const std::string value =
          listed ? store->default_value : OLEngineOptionTable::initialText(row);
      SCOPED_TRACE(std::string(row.name) + " = " + value);
      EXPECT_EQ(Veskara_setOption(h, row.name, value.c_str()), listed ? 0 : 1002);
      char buf[256];
      unsigned len = sizeof buf;
      const int rc = Veskara_getOption(h, row.name, buf, &len);
      if (!listed) {
        EXPECT_EQ(rc, 1002);
        continue;
      }
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(std::string(buf), value);
      if (row.storeName != nullptr) continue;  // the alias answers its plain form only
      len = sizeof buf;
      ASSERT_EQ(Veskara_getOption(h, (std::string(row.name) + "_realvalue").c_str(), buf, &len), 0);
      if (value != "auto") {
        EXPECT_EQ(std::string(buf), value);
      }
    }
    EXPECT_EQ(Veskara_reloadOptions(h), 0);
  }
  EXPECT_EQ(Veskara_destructor(h), 0);
}

}  // namespace
}  // namespace Orlinde
