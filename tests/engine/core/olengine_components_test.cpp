// The engine's components of later layers on the test configuration
// directory: initialise sets up the learned stores, the score-offset store,
// the spoofed-sender list, the pattern-scanner loader, the greylist settings
// and the assertions; the snapshot lends the stores of the copy it holds;
// components not yet built answer as ones that found nothing; the extra
// top-level-domain callback; the background threads' signal pairs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "core/olengine.h"
#include "engine/core/rule_files_util.h"
#include "qelsdk_errors.h"

namespace Orlinde {
namespace {

using orlinde_test::BuildRuleFiles;
using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::TestRuleSource;
using orlinde_test::WriteFile;
using Options = std::vector<std::pair<const char*, const char*>>;

// GoogleTest makes a new fixture object for each test, so SetUp builds the rule files afresh and
// no test sees another's directory. Within a test, engines made in a loop share that directory,
// which is why some loops delete files first.
class EngineComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BuildRuleFiles(TestRuleSource(), dir.path()).size(), 4u);
  }
  // Sets the options before initialize, which the test calls itself, so it can also look at the
  // engine in between. A refused option is reported by name but does not stop the test.
  std::unique_ptr<OLEngine> makeEngine(const Options& options = {}) {
    auto e = std::make_unique<OLEngine>(dir.path());
    // Cuts the pause between attempts on the rule copies to one millisecond to keep the tests
    // quick.
    e->ruleCopies().retryDelay_ms = 1;
    for (const auto& [name, value] : options) EXPECT_EQ(e->setOption(name, value, true), 0) << name;
    return e;
  }
  // The assertion `name` as "true/false" counts, "none" when not recorded.
  static std::string assertion(OLEngine& e, const char* name) {
    int64_t t = 0;
    int64_t f = 0;
    // A non-zero result means no such assertion was recorded, which must stay distinct from a
    // count of 0/0.
    if (e.queryAssertStat(name, t, f) != 0) return "none";
    return std::to_string(t) + "/" + std::to_string(f);
  }

  // The directory outlives the engines, because they are locals of the test body and end before
  // the fixture does. An engine can therefore still write its files while shutting down.
  TempDir dir{"orlinde_engine_components"};
};

TEST_F(EngineComponentsTest, InitialiseCreatesTheLearnedStoresItsOptionsAskFor) {
  // The flags say which stores must exist after initialize: the two histories, the server's global
  // mode, the offset store and its use of the cached file.
  struct Case {
    const char* what;
    Options options;
    bool ruleHistory, wordHistory, serverGlobal, offsets, offsetsCdb;
  };
  // Several rows show options working together. extended_rules2 asks for a word history even
  // without training, but its global mode also needs enable_rules. The offset store is made for
  // use_score_offsets or for enable_fingerprint_cache, and reads the cached file when the cache is
  // on and data set 10 is listed.
  const Case cases[] = {
      {"defaults: rules on, no training, no offsets", {}, true, false, false, false, false},
      {"rules off", {{"enable_rules", "no"}}, false, false, false, false, false},
      {"word training", {{"enable_word_training", "yes"}}, true, true, false, false, false},
      {"server word history", {{"extended_rules2", "yes"}}, true, true, true, false, false},
      {"server history needs the rules",
       {{"extended_rules2", "yes"}, {"enable_rules", "no"}}, false, true, false, false, false},
      {"offsets, data set 10 cached by the default list",
       {{"use_score_offsets", "yes"}, {"enable_spamcompiler_cache", "yes"}}, true, false, false,
       true, true},
      {"offsets, data set 10 not listed",
       {{"use_score_offsets", "yes"},
        {"enable_spamcompiler_cache", "yes"},
        {"spamcompiler_cache_list", "1,2"}},
       true, false, false, true, false},
      {"fingerprint cache, cache off",
       {{"enable_fingerprint_cache", "yes"}, {"enable_spamcompiler_cache", "no"}}, true, false,
       false, true, false},
  };
  for (const Case& c : cases) {
    auto e = makeEngine(c.options);
    ASSERT_EQ(e->initialize(), 0) << c.what;
    EXPECT_EQ(e->ruleHistory() != nullptr, c.ruleHistory) << c.what;
    EXPECT_EQ(e->wordHistory() != nullptr, c.wordHistory) << c.what;
    EXPECT_EQ(e->serverWordHistory().globalMode.load(), c.serverGlobal) << c.what;
    EXPECT_STREQ(e->serverWordHistory().sourceFile(),
                 c.serverGlobal ? OLWordHistory::kServerFile : OLWordHistory::kLocalFile)
        << c.what;
    // Stops the test on a mismatch, because the lines below go through the pointer.
    ASSERT_EQ(e->scoreOffsets() != nullptr, c.offsets) << c.what;
    if (c.offsets) {
      EXPECT_EQ(e->scoreOffsets()->useCdb.load(), c.offsetsCdb) << c.what;
      EXPECT_EQ(e->scoreOffsets()->cdbPath, dir.file("ol10.bin.tmp")) << c.what;
      // The store the engine made keeps what it is taught.
      EXPECT_EQ(e->scoreOffsets()->getMessageScoreOffset("0123456789abcdef"), 0);
      // Teaches an offset of 5 and reads it back, which shows a working store behind the pointer
      // and not just an empty object.
      EXPECT_EQ(e->scoreOffsets()->addAddress(5, "a@b.example"), ORLINDE_RC_OK);
      EXPECT_EQ(e->scoreOffsets()->getAddressScoreOffset("a@b.example"), 5);
    }
    // Empty histories never have enough training, so no Bayesian score is
    // used.
    EXPECT_FALSE(e->isBayesianRuleReady()) << c.what;
    EXPECT_FALSE(e->isBayesianWordReady()) << c.what;
  }
}

TEST_F(EngineComponentsTest, RepeatedInitialiseKeepsTheScoreOffsetStore) {
  auto e = makeEngine({{"use_score_offsets", "yes"}, {"max_score_offsets", "777"}});
  ASSERT_EQ(e->initialize(), 0);
  OLScoreOffsets* first = e->scoreOffsets();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->maxMessageOffsets(), 777);
  ASSERT_EQ(e->initialize(), 0);
  // The same address means that offsets learned before the second call are kept and that pointers
  // handed out earlier remain valid.
  EXPECT_EQ(e->scoreOffsets(), first);
}

TEST_F(EngineComponentsTest, InitialisePushesListsAndSettingsIntoTheComponents) {
  // Three items reach the list: a good one, a blank one and one whose range is x:y. Blank and
  // unreadable items are dropped without refusing the rest, so one sender remains.
  auto e = makeEngine({{"spoofed_sender_list", "pay.example:192.0.2.0/24, ,bank.example:x:y"},
                       {"greylisting_initial_delay", "120"},
                       {"greylisting_max_entries", "5000"},
                       {"enable_greylisting", "no"},
                       {"enable_psdk", "yes"}});
  // The option creates the loader as soon as it applies; initialise keeps
  // it.
  OLPsdk* loader = e->patternScanner();
  EXPECT_NE(loader, nullptr);
  ASSERT_EQ(e->initialize(), 0);
  // The item with an unreadable range is skipped.
  ASSERT_EQ(e->spoofedSenders().optionSenderCount(), 1u);
  int32_t spoofOffset = 0;
  EXPECT_TRUE(e->spoofedSenders().queryAll(spoofOffset, "198.51.100.7", {"a@pay.example"}));
  EXPECT_EQ(spoofOffset, OLSpoofedSender::kDefaultOffset);
  // The greylist takes its settings also while greylisting is off.
  EXPECT_EQ(e->greyList().initialDelay_s.load(), 120);
  EXPECT_EQ(e->greyList().capacity.load(), 5000);
  EXPECT_EQ(e->greyList().directory(), dir.path());
  // The loader exists; no pattern library is loaded, so no rule becomes a
  // pattern rule.
  ASSERT_EQ(e->patternScanner(), loader);
  // A loader without a context is the normal state here; the two empty pattern containers below
  // follow from it.
  EXPECT_FALSE(e->patternScanner()->hasContext());
  OLRuleCopies::Snapshot snap;
  ASSERT_EQ(e->getRegexPinkRules(snap), 0);
  EXPECT_TRUE(snap.copy()->holder.patternRules.empty());
  EXPECT_TRUE(snap.copy()->patternRuleMap.empty());
}

TEST_F(EngineComponentsTest, InitialiseLogsTheAutoIgnoreRestore) {
  // A map file that does not exist counts as a successful restore, since a first start has nothing
  // to load. The warning is kept for a file that exists but has unreadable content.
  struct Case {
    const char* what;
    bool fileExists;
    const char* line;
  };
  const Case cases[] = {
      {"no map file", false, "AutoIgnore:Map restored successfully"},
      {"a map file that cannot be read", true, "Warning: AutoIgnore IP Map Restore Failed"},
  };
  for (const Case& c : cases) {
    // Both rows use one directory, so the map and the log of the row before must go, or an old
    // line could satisfy the search.
    std::remove(dir.file("olautoignore.bin").c_str());
    std::remove(dir.file("trace.log").c_str());
    if (c.fileExists) WriteFile(dir.file("olautoignore.bin"), "data");
    // The log line is looked for while the engine is still alive, so it has to be in the file as
    // soon as initialize returns.
    auto e = makeEngine({{"enable_autoignore", "yes"},
                         {"dbg_logfile", "trace.log"},
                         {"dbg_verbose_level", "8"}});
    ASSERT_EQ(e->initialize(), 0) << c.what;
    EXPECT_NE(ReadFile(dir.file("trace.log")).find(c.line), std::string::npos) << c.what;
  }
}

TEST_F(EngineComponentsTest, InitialiseRecordsTheConfigurationAssertions) {
  // Each expected pair is an assertion name with its counts. 1/0 means recorded once as true, 0/1
  // once as false; a new engine for each row keeps counts from adding up.
  struct Case {
    const char* what;
    Options options;
    std::vector<std::pair<const char*, const char*>> want;  // name, "true/false"
  };
  // The second row changes the options the first leaves alone, and the results turn from 1/0 to
  // 0/1. The last two rows split the host check: update7.orlinde.net passes, while
  // mail.orlinde.net has the right domain but not the prefix and fails.
  const Case cases[] = {
      {"defaults",
       {},
       {{"ASSERTLIVEFEEDENABLED_", "1/0"},
        {"ASSERTDNSBLLISTDEFAULT_", "1/0"},
        {"ASSERTENABLERBLCHECKDEFAULT_", "1/0"},
        {"ASSERTENABLERULESDEFAULT_", "1/0"},
        {"ASSERTLBLLISTDEFAULT_", "1/0"},
        {"ASSERTNETCHECKDEFAULT_", "1/0"},
        {"ASSERTRBLLISTDEFAULT_", "1/0"},
        {"ASSERTSPAMTHRESHOLDDEFAULT_", "1/0"},
        {"ASSERTNETHOSTCORRECT_", "1/0"},
        {"ASSERTRULETRAININGENABLED_", "1/0"},
        {"ASSERTREALTIMESPFENABLED_", "1/0"},
        {"ASSERTRBLLISTENABLED_", "1/0"},
        {"ASSERTLBLLISTENABLED_", "1/0"}}},
      {"host's own choices",
       {{"livefeed", ""},
        {"dnsbl_list", "dbl.example"},
        {"enable_rbl_check", "no"},
        {"enable_rules", "no"},
        {"lbl_list", "lbl.example"},
        {"netcheck", "yes"},
        {"rbl_list", "zen.example"},
        {"spam_threshold", "80"},
        {"nethost", "mirror.example.com"},
        {"enable_realtime_spf", "yes"}},
       {{"ASSERTLIVEFEEDENABLED_", "0/1"},
        {"ASSERTDNSBLLISTDEFAULT_", "0/1"},
        {"ASSERTENABLERBLCHECKDEFAULT_", "0/1"},
        {"ASSERTENABLERULESDEFAULT_", "0/1"},
        {"ASSERTLBLLISTDEFAULT_", "0/1"},
        {"ASSERTNETCHECKDEFAULT_", "0/1"},
        {"ASSERTRBLLISTDEFAULT_", "0/1"},
        {"ASSERTSPAMTHRESHOLDDEFAULT_", "0/1"},
        {"ASSERTNETHOSTCORRECT_", "0/1"},
        {"ASSERTREALTIMESPFENABLED_", "0/1"},
        {"ASSERTRBLLISTENABLED_", "0/1"},
        {"ASSERTLBLLISTENABLED_", "0/1"}}},
      {"rule training on",
       {{"full_training_weight", "yes"}},
       {{"ASSERTRULETRAININGENABLED_", "0/1"}}},
      {"a host of the service's domain with its prefix",
       {{"nethost", "update7.orlinde.net"}},
       {{"ASSERTNETHOSTCORRECT_", "1/0"}}},
      {"a host of the service's domain without its prefix",
       {{"nethost", "mail.orlinde.net"}},
       {{"ASSERTNETHOSTCORRECT_", "0/1"}}},
  };
  for (const Case& c : cases) {
    auto e = makeEngine(c.options);
    ASSERT_EQ(e->initialize(), 0) << c.what;
    // Compares the listed names alone, so a row may state just the assertions it is about.
    for (const auto& [name, want] : c.want) {
      EXPECT_EQ(assertion(*e, name), want) << c.what << ": " << name;
    }
  }
}

TEST_F(EngineComponentsTest, SnapshotLendsTheStoresOfTheCopyItHolds) {
  for (const bool extended : {false, true}) {
    auto e = makeEngine({{"extended_rules", extended ? "yes" : "no"},
                         {"enable_extended_phishing_rules", "yes"}});
    ASSERT_EQ(e->initialize(), 0);
    // A reload makes the other copy current, so two rounds check the lending from both copies.
    for (int round = 0; round < 2; ++round) {
      OLRuleCopies::Snapshot snap;
      ASSERT_EQ(e->getRegexPinkRules(snap), 0);
      // Taking the copy by the snapshot's own index gives the addresses that the lent pointers are
      // compared with.
      OLRuleCopies::Copy& c = e->ruleCopies().copy(snap.index());
      const OLRuleCopies::Borrowed& b = snap.borrowed();
      EXPECT_EQ(b.holder, &c.holder);
      EXPECT_EQ(b.pink, c.pink.get());
      EXPECT_NE(b.pink, nullptr);
      // The two sender reputation stores are lent only when extended_rules is on; otherwise the
      // snapshot holds null, and its users must check for that.
      EXPECT_EQ(b.senderRep, extended ? c.senderRep.get() : nullptr);
      EXPECT_EQ(b.senderIpRep, extended ? &c.senderIpRep : nullptr);
      EXPECT_EQ(b.ignoredIp, &c.ignoredIp);
      EXPECT_EQ(b.domainRep, c.domainRep.get());
      EXPECT_EQ(b.pseudoDom, c.pseudoDom.get());
      EXPECT_EQ(b.pinkDomain, c.pinkDomain.get());
      EXPECT_EQ(b.spoofedSenders, c.spoofedSenders.get());
      EXPECT_EQ(b.spfCache, &c.spfCache);
      EXPECT_EQ(b.luaManager, c.luaManager.get());
      EXPECT_NE(b.luaManager, nullptr);
      EXPECT_EQ(b.ruleIndex, &c.ruleIndex);
      EXPECT_EQ(b.patternRuleMap, &c.patternRuleMap);
      // A phrase database that is not ready is never lent.
      EXPECT_EQ(b.phrase, nullptr);
      // Every lent store answers "nothing found".
      std::string hit;
      int32_t offset = 0;
      int32_t value2 = 0;
      EXPECT_FALSE(b.ignoredIp->isIgnored("192.0.2.1"));
      EXPECT_FALSE(b.domainRep->getOffset("spam.example", offset, value2, false));
      EXPECT_FALSE(b.pinkDomain->isPink("http://bank.example/", {"other.example"}));
      EXPECT_FALSE(b.spoofedSenders->insideRange(0xc0000201u, "a@bank.example", offset));
      std::vector<OLSpfData> spf;
      EXPECT_FALSE(b.spfCache->getEntry("bank.example", OLSpfData::kTypeRecord, spf));
      EXPECT_EQ(c.rcptRep.checkAddresses({"a@b.example"}, hit, false), 0);
      EXPECT_EQ(b.luaManager->set_option("x", "y"), OLLuaManager::kNoStorage);
      // After release the borrowed record is empty, so lent pointers have to be used before this
      // call.
      snap.release();
      EXPECT_EQ(snap.borrowed().holder, nullptr);
      // The next round holds the other copy.
      ASSERT_EQ(e->reloadRules(dir.path()), 0);
    }
  }
}

// Scoring threads take snapshots while reloads replace the filled copy's Lua
// manager: every snapshot lends the stores of the copy it holds, and what it
// lends stays in place until it is released.
TEST_F(EngineComponentsTest, LentStoresStayWithTheirCopyWhileReloadsLoop) {
  // This option makes a reload give the filled copy a new Lua manager, which is the change the
  // readers must not notice.
  auto e = makeEngine({{"enable_extended_phishing_rules", "yes"}});
  ASSERT_EQ(e->initialize(), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> snapshots{0};
  // Counts both a snapshot that could not be taken and one whose pointers do not fit its copy. The
  // threads just count; the main thread judges after the joins.
  std::atomic<long> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        OLRuleCopies::Snapshot snap;
        if (e->getRegexPinkRules(snap) != 0) {
          ++torn;
          continue;
        }
        const OLRuleCopies::Borrowed& b = snap.borrowed();
        OLRuleCopies::Copy& c = e->ruleCopies().copy(snap.index());
        // The size check ties the lent index to the rules of the same copy: an index from another
        // load could have a different length.
        if (b.holder != &c.holder || b.luaManager != c.luaManager.get() ||
            b.ruleIndex->size() != c.holder.rules.rules.size() || b.pink == nullptr) {
          ++torn;
        }
        // Gives the reloading thread a chance to run while the snapshot is held. The comparison
        // after it would show a manager that was replaced in the meantime.
        std::this_thread::yield();
        if (b.luaManager != c.luaManager.get()) ++torn;
        ++snapshots;
      }
    });
  }
  int reloads = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (std::chrono::steady_clock::now() < until) {
    // Just reloads that return 0 are counted, so the final check speaks of rule sets that were
    // really replaced.
    if (e->reloadRules(dir.path()) == 0) ++reloads;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Without these two checks the test would also pass if no reload succeeded or no reader ever got
  // a snapshot.
  EXPECT_GT(reloads, 1);
  EXPECT_GT(snapshots.load(), 0);
}

TEST_F(EngineComponentsTest, ReloadGivesTheFilledCopyANewLuaManagerOnlyWithLuaRules) {
  for (const bool lua : {false, true}) {
    auto e = makeEngine({{"enable_extended_phishing_rules", lua ? "yes" : "no"}});
    // Before initialize copy 0 already has a manager and copy 1 has none. Anything found in copy 1
    // later must therefore come from the reload.
    EXPECT_NE(e->ruleCopies().copy(0).luaManager, nullptr);
    EXPECT_EQ(e->ruleCopies().copy(1).luaManager, nullptr);
    ASSERT_EQ(e->initialize(), 0);
    ASSERT_EQ(e->reloadRules(dir.path()), 0);
    // The reload filled copy 1 and made it current. Without Lua rules its manager stays null, so
    // code that uses a copy's manager has to allow for that.
    EXPECT_EQ(e->ruleCopies().currentIndex(), 1);
    EXPECT_EQ(e->ruleCopies().copy(1).luaManager != nullptr, lua);
  }
}

// The pink decision comes from the set the message supplies, through the
// current copy's list, before and after a reload.
TEST_F(EngineComponentsTest, PinkListedAsksTheCurrentCopysList) {
  auto e = makeEngine();
  ASSERT_EQ(e->initialize(), 0);
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(e->isPinkListed("http://www.example.org/path", {"example.org"}));
    EXPECT_FALSE(e->isPinkListed("http://www.example.net/path", {"example.org"}));
    EXPECT_FALSE(e->isPinkListed("", {}));
    ASSERT_EQ(e->reloadRules(dir.path()), 0);
  }
}

TEST_F(EngineComponentsTest, ComponentsNotYetBuiltFindNothing) {
  auto e = makeEngine();
  ASSERT_EQ(e->initialize(), 0);
  // The scoring resolver gets its lookup context at initialise; the
  // self-test one only with the third-party DNS test switched on.
  EXPECT_TRUE(e->dnsResolver().hasContext());
  EXPECT_FALSE(e->testResolver().hasContext());
  // The three checkers share one type, so a single loop covers addresses and domains for each.
  for (OLRbl* family : {&e->rblChecker(), &e->lblChecker(), &e->dnsblChecker()}) {
    EXPECT_FALSE(family->isBlockedIp("192.0.2.1"));
    EXPECT_FALSE(family->isBlockedDomain("spam.example"));
  }
  // The message carries no signature, and df is the answer expected for it.
  EXPECT_EQ(e->dkim().verify("From: a@b.example\r\n\r\nx", ""), "df");
  std::string spfRecord;
  EXPECT_FALSE(e->spfOffsets().lookup("bank.example", spfRecord));
  std::vector<std::string> answers;  // answers are appended to; no model gives none
  e->language()->classify("Dies ist ein deutscher Satz.", answers);
  EXPECT_TRUE(answers.empty());
  // A result of 0 means that the test run found no failure, although it had no Lua tests to work
  // on.
  EXPECT_EQ(e->luaTest().run(dir.path()), 0);
}

TEST_F(EngineComponentsTest, ReportSenderBatchesByKind) {
  auto e = makeEngine();
  OLReportSender& r = e->reportSender();
  EXPECT_TRUE(r.reportSenders(0));  // empty batch: nothing to send
  const std::map<std::string, int> domains = {{"b.example", 1}};
  const std::vector<std::string> ips = {"192.0.2.1"};
  // Kind 0 has a batch of its own. Kinds 3 and 1 land together in the other one, so pending(1) is
  // 2, and asking with 7 reads that same batch.
  EXPECT_TRUE(r.addSender(0, "a@b.example", "h", "f", domains, ips));
  EXPECT_TRUE(r.addSender(3, "c@d.example", "h", "f", domains, ips));
  EXPECT_TRUE(r.addSender(1, "e@f.example", "h", "f", domains, ips));
  EXPECT_EQ(r.pending(0), 1u);
  EXPECT_EQ(r.pending(1), 2u);
  EXPECT_EQ(r.pending(7), 2u) << "every non-zero kind shares one batch";
}

TEST_F(EngineComponentsTest, NetworkCallbackReachesTheBlockListFamilies) {
  auto e = makeEngine();
  int token = 0;
  // The plus sign turns the lambda into a plain function pointer, the type that the callback
  // parameter and the comparison below need.
  auto cb = +[](void*) {};
  // A null callback is refused even with a valid user pointer, and the block-list checkers keep
  // their empty pair.
  EXPECT_EQ(e->setNetworkCallback(nullptr, &token), ORLINDE_RC_INVALID_ARGUMENT);
  void (*got)(void*) = nullptr;
  void* user = nullptr;
  e->rblChecker().networkCallbackPair(got, user);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(e->setNetworkCallback(cb, &token), 0);
  // One call on the engine must hand both halves, function and user pointer, to each of the three
  // checkers.
  for (OLRbl* family : {&e->rblChecker(), &e->lblChecker(), &e->dnsblChecker()}) {
    family->networkCallbackPair(got, user);
    EXPECT_EQ(got, cb);
    EXPECT_EQ(user, &token);
  }
}

TEST_F(EngineComponentsTest, ExtraTopLevelDomainCallback) {
  // The blank after the comma is not part of the second entry: printer.lan matches below.
  auto e = makeEngine({{"extra_tlds", "corp.internal, lan"}});
  struct Case {
    const char* name;
    int want;
    unsigned offset;
  };
  // The offset is where the label before the suffix begins. In mail.host.corp.internal it is 5,
  // just past "mail."; in a.b.printer.lan it is 4, just past "a.b.". A name equal to an entry has
  // no such label and is not matched.
  const Case cases[] = {
      {"mail.host.corp.internal", QELSDK_OK, 5},   // the label before the suffix
      {"mail.host.corp.internal.", QELSDK_OK, 5},  // one trailing dot dropped
      {"host.corp.internal", QELSDK_OK, 0},
      {"corp.internal", QELSDK_ERRRDFILE, 99},      // the entry itself
      {"printer.lan", QELSDK_OK, 0},
      {"a.b.printer.lan", QELSDK_OK, 4},
      {"host.corp.INTERNAL", QELSDK_ERRRDFILE, 99},  // exact, case-sensitive
      {"host.example.com", QELSDK_ERRRDFILE, 99},
      {"lan", QELSDK_ERRRDFILE, 99},
      {"", QELSDK_ERRRDFILE, 99},
  };
  for (const Case& c : cases) {
    // 99 serves as a mark: it must still be there after a miss, which shows that the callback
    // writes the offset on success alone.
    unsigned offset = 99;
    const unsigned length = static_cast<unsigned>(std::strlen(c.name));
    EXPECT_EQ(OLEngine::qelsdk_check_tld_callback(e.get(), c.name, length, &offset), c.want)
        << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
    // The offset pointer is optional; the same result is expected without it.
    EXPECT_EQ(OLEngine::qelsdk_check_tld_callback(e.get(), c.name, length, nullptr), c.want)
        << c.name;
  }
  // Limits: no engine, no name, a length of 0 or above 255.
  const std::string longName = std::string(244, 'a') + ".corp.internal";  // 258
  // The suffix .corp.internal has 14 characters, so 241 more give 255, the longest name accepted.
  const std::string atLimit = std::string(241, 'a') + ".corp.internal";   // 255
  unsigned offset = 0;
  // The name a.lan would match, so this result comes from the absent engine and not from the name.
  EXPECT_EQ(OLEngine::qelsdk_check_tld_callback(nullptr, "a.lan", 5, &offset), QELSDK_ERRRDFILE);
  EXPECT_EQ(OLEngine::qelsdk_check_tld_callback(e.get(), nullptr, 5, &offset), QELSDK_ERRRDFILE);
  EXPECT_EQ(OLEngine::qelsdk_check_tld_callback(e.get(), "a.lan", 0, &offset), QELSDK_ERRRDFILE);
  EXPECT_EQ(OLEngine::qelsdk_check_tld_callback(e.get(), longName.c_str(), 256, &offset),
            QELSDK_ERRRDFILE);
  EXPECT_EQ(OLEngine::qelsdk_check_tld_callback(e.get(), atLimit.c_str(), 255, &offset),
            QELSDK_OK);
  // Without extra domains every name is left to the scanner's own list.
  auto plain = makeEngine();
  // 18 is the length of the name, which matched above when the engine had extra domains.
  EXPECT_EQ(OLEngine::qelsdk_check_tld_callback(plain.get(), "host.corp.internal", 18, &offset),
            QELSDK_ERRRDFILE);
}

TEST_F(EngineComponentsTest, TokenScannerConsultsTheExtraTopLevelDomains) {
  // The scanner's own list does not know "internal"; the engine's callback,
  // registered with the message statistics, makes it a known domain.
  for (const bool extra : {false, true}) {
    // An empty option value stands for no extra domains, so both rounds differ in this setting
    // alone.
    auto e = makeEngine({{"extra_tlds", extra ? "internal" : ""}});
    ASSERT_EQ(e->initialize(), 0);
    ASSERT_NE(e->messageStats(), nullptr);
    unsigned before = 0;
    const char* host = "mail.example.internal";
    // The call goes to the scanner and not to the engine's callback directly, so it also proves
    // that initialize registered the callback. 0 means that the domain is known.
    const int rc = e->messageStats()->check_tld(host, static_cast<unsigned>(std::strlen(host)),
                                                &before);
    EXPECT_EQ(rc == 0, extra) << "rc " << rc;
  }
}

TEST_F(EngineComponentsTest, InitialiseDeletesOldStatisticsFilesOnly) {
  // Files of the two prefixes older than three days and not empty go; empty,
  // recent and other files stay.
  struct File {
    const char* name;
    const char* content;
    long age_s;
    bool kept;
  };
  // Three days are 259200 seconds. The files aged 4 * 86400 = 345600 are past that and those aged
  // 2 * 86400 = 172800 are not. Each kept file fails exactly one condition: size, age or prefix.
  const File files[] = {
      {"mstat00000001.gz", "data", 4 * 86400, false},
      {"error00000001.gz", "data", 4 * 86400, false},
      {"mstat00000002.gz", "", 4 * 86400, true},
      {"mstat00000003.gz", "data", 2 * 86400, true},
      {"other.gz", "data", 4 * 86400, true},
  };
  const time_t now = time(nullptr);
  for (const File& f : files) {
    WriteFile(dir.file(f.name), f.content);
    // Sets access and modification time back. This has to follow the writing, which would
    // otherwise set the modification time to now.
    const struct timeval times[2] = {{now - f.age_s, 0}, {now - f.age_s, 0}};
    ASSERT_EQ(utimes(dir.file(f.name).c_str(), times), 0);
  }
  auto e = makeEngine();
  ASSERT_EQ(e->initialize(), 0);
  for (const File& f : files) {
    EXPECT_EQ(orlinde_test::TryReadFile(dir.file(f.name)).has_value(), f.kept) << f.name;
  }
}

TEST_F(EngineComponentsTest, UpdateClientAnnouncesTheHostsProduct) {
  // Only the configuration file sets the host's product.
  struct Case {
    const char* conf;
    const char* name;
    const char* version;
  };
  // The host's name and version are added to the engine's own after a semicolon; with an empty
  // file nothing is added, not even the semicolon.
  const Case cases[] = {
      {"", "OLSDK", "8.0.2"},
      {"client_product = MailGate\nclient_product_version = 3.1\n", "OLSDK;MailGate",
       "8.0.2;3.1"},
  };
  for (const Case& c : cases) {
    // The file must be in place before the engine is made, and the second row overwrites what the
    // first one wrote.
    WriteFile(dir.file("orlinde.conf"), c.conf);
    auto e = makeEngine();
    ASSERT_EQ(e->initialize(), 0);
    EXPECT_EQ(e->updateClient().productName(), c.name);
    EXPECT_EQ(e->updateClient().productVersion(), c.version);
  }
}

TEST_F(EngineComponentsTest, UpdateClientTakesItsTransferSettingsAndHost) {
  auto e = makeEngine({{"nettimeout", "9"},
                       {"use_secure_http", "yes"},
                       {"proxy_host", "proxy.example:3128"},
                       {"proxy_userpwd", "user:secret"},
                       {"nethost", "mirror.example.com"}});
  ASSERT_EQ(e->initialize(), 0);
  // The settings are fetched again after the reload, since this variable keeps the values from
  // before it.
  OLXmlRpc::TransferSettings t = e->updateClient().transferSettings();
  EXPECT_TRUE(t.secure);
  // One option feeds both limits: nettimeout bounds the connecting as well as the whole transfer.
  EXPECT_EQ(t.connectTimeout_s, 9);
  EXPECT_EQ(t.totalTimeout_s, 9);
  EXPECT_EQ(t.proxyHost, "proxy.example:3128");
  EXPECT_EQ(t.proxyUserPwd, "user:secret");
  EXPECT_EQ(t.lowSpeedLimit, 1000);  // the constructor's value
  EXPECT_EQ(e->updateClient().host(), "mirror.example.com");
  EXPECT_TRUE(e->updateClient().hostNeedsResolving());
  // Later values reach the client when they are applied; a proxy without a
  // host (checked only when applied) leaves it unchanged.
  ASSERT_EQ(e->setOption("nettimeout", "20", true), 0);
  // The value names a port but no host. setOption still returns 0, so a caller learns nothing of
  // the refusal; after the reload the old proxy is simply still there.
  ASSERT_EQ(e->setOption("proxy_host", ":8080", true), 0);
  ASSERT_EQ(e->setOption("nethost", "", true), 0);
  // The new value of 20 is queued but not yet applied, so the client still works with 9.
  EXPECT_EQ(e->updateClient().transferSettings().connectTimeout_s, 9);
  ASSERT_EQ(e->reloadOptions(), 0);
  t = e->updateClient().transferSettings();
  EXPECT_EQ(t.connectTimeout_s, 20);
  EXPECT_EQ(t.proxyHost, "proxy.example:3128");
  // An empty nethost does not leave the client without a host; it brings back the default one.
  EXPECT_EQ(e->updateClient().host(), OLEngineOptionTable::kDefaultServiceHost);
}

TEST_F(EngineComponentsTest, ShutdownLogLines) {
  // autoIgnoreLine says whether the warning about a failed save is expected, and ruleTimes whether
  // the times are listed. mapIsDirectory makes the save fail by blocking the file's name.
  struct Case {
    const char* what;
    Options options;
    bool autoIgnoreLine;
    bool ruleTimes;
    bool mapIsDirectory = false;
  };
  const Case cases[] = {
      {"auto-ignore off, verbosity 8", {{"dbg_verbose_level", "8"}}, false, false},
      {"auto-ignore on: its map is saved",
       {{"dbg_verbose_level", "8"}, {"enable_autoignore", "yes"}}, false, false},
      {"auto-ignore on, a directory in the map's place: the save fails",
       {{"dbg_verbose_level", "8"}, {"enable_autoignore", "yes"}}, true, false, true},
      {"verbosity above 8 reports the rule times", {{"dbg_verbose_level", "10"}}, false, true},
  };
  for (const Case& c : cases) {
    std::remove(dir.file("trace.log").c_str());
    // std::remove also deletes an empty directory on POSIX systems, so it clears the one left by
    // the third row. The saved map of the second row must go as well, or mkdir would fail in the
    // third.
    std::remove(dir.file("olautoignore.bin").c_str());
    if (c.mapIsDirectory) {
      ASSERT_EQ(mkdir(dir.file("olautoignore.bin").c_str(), 0700), 0);
    }
    {
      // The inner block ends the engine's life before the log is read, because the lines looked
      // for are written during its shutdown.
      Options options = {{"dbg_logfile", "trace.log"}};
      options.insert(options.end(), c.options.begin(), c.options.end());
      auto e = makeEngine(options);
      // Two rules with 40 and 2 microseconds give the expected total of 42. The times are supplied
      // in each row but reported just above verbosity 8.
      e->updateRulePerformance({{1001, 40}, {1002, 2}});
    }
    const std::string trace = ReadFile(dir.file("trace.log"));
    EXPECT_EQ(trace.find("Warning: AutoIgnore IP map persist Failed") != std::string::npos,
              c.autoIgnoreLine)
        << c.what;
    EXPECT_EQ(trace.find("time Rule:1001:\t40\n") != std::string::npos, c.ruleTimes) << c.what;
    EXPECT_EQ(trace.find("Total time for all rules (microsecs): 42\n") != std::string::npos,
              c.ruleTimes)
        << c.what;
    // The closing line is expected in each row, so a failed save of the map must not cut the
    // shutdown short.
    EXPECT_NE(trace.find("Finished OLEngine Cleanup"), std::string::npos) << c.what;
  }
}

TEST_F(EngineComponentsTest, OptionsReachTheComponentsWhenApplied) {
  auto e = makeEngine({{"autoignore_max_entries", "50"}, {"spf_list", "early"}});
  // Before initialise the values apply at once; the SPF weights wait for
  // initialise.
  EXPECT_EQ(e->autoIgnore().maxEntries(), 50u);
  EXPECT_EQ(e->spfOffsets().record(), "");
  ASSERT_EQ(e->initialize(), 0);
  EXPECT_EQ(e->spfOffsets().record(), "early");
  // Afterwards they are checked, queued and applied by reloadOptions.
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"spoofed_sender_list", "a.example:192.0.2.1, b.example:192.0.2.2"},
      {"spf_list", "pass:-5"},
      {"greylisting_pass_lifetime", "900"},
      {"autoignore_min_required", "7"},
      {"autoignore_ttl", "3600"},
      {"enable_psdk", "yes"},
      {"max_word_entries", "1234"},
      {"enable_word_training", "yes"},
  };
  // A result of 0 means that the value was accepted, not that it is in use: the two checks after
  // this loop still find the old state.
  for (const Case& c : cases) ASSERT_EQ(e->setOption(c.name, c.value, true), 0) << c.name;
  EXPECT_EQ(e->spoofedSenders().optionSenderCount(), 0u);
  EXPECT_EQ(e->patternScanner(), nullptr);
  // Taken before the reload, so the next expiry, set during it with a lifetime of 3600 seconds,
  // cannot lie earlier than this time plus 3600.
  const long before = static_cast<long>(time(nullptr));
  ASSERT_EQ(e->reloadOptions(), 0);
  EXPECT_EQ(e->spoofedSenders().optionSenderCount(), 2u);
  EXPECT_EQ(e->spfOffsets().record(), "pass:-5");
  EXPECT_EQ(e->greyList().passLifetime_s.load(), 900);
  EXPECT_EQ(e->autoIgnore().minRequired(), 7u);
  EXPECT_EQ(e->autoIgnore().ttl_s(), 3600);
  EXPECT_GE(e->autoIgnore().nextExpiry(), before + 3600);
  EXPECT_NE(e->patternScanner(), nullptr);
  // The word history is made by initialise only; the limit waits for it.
  EXPECT_EQ(e->wordHistory(), nullptr);
  ASSERT_EQ(e->initialize(), 0);
  ASSERT_NE(e->wordHistory(), nullptr);
  // The limit of 1234 was set before there was a history to hold it; initialize must pass it on
  // when it makes one.
  EXPECT_EQ(e->wordHistory()->maxEntries.load(), 1234);
}

TEST_F(EngineComponentsTest, ThreadSignalWakesAWaitingLoop) {
  auto e = makeEngine();
  // Nobody signals: the wait lasts its time-out and reports no stop.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(e->waitThreadSignal(OLEngine::kLuaTestThread, 50));
  // The check allows 5 ms less than the 50 asked for, so small differences between clocks do not
  // fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  // A signal ends a long wait early.
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    // The wait of 30 seconds is longer than the limit of 20 below. If signals had no effect, the
    // loop would give up first and the last check would fail.
    e->waitThreadSignal(OLEngine::kRuleUpdateThread, 30000);
    woke.store(true);
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The signal is repeated because the waiter may not have begun to wait when the first one is
  // sent. The loop ends as soon as the waiter reports that it woke.
  while (!woke.load() && std::chrono::steady_clock::now() < limit) {
    e->signalThread(OLEngine::kRuleUpdateThread);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Must come before the flag is judged and the thread object is destroyed; at worst it lasts
  // until the waiter's own time-out.
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_LT(std::chrono::steady_clock::now(), limit);
}

}  // namespace
}  // namespace Orlinde
