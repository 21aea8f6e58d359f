// Rule copies: the rule files the committed script builds, read back through
// the engine's readers (framed full files, containers through OLgzbf and
// OLCache, rule lines through OLRule); the reload frame with its lock tries
// and switching; snapshots taken while reloads loop.
#include "scoring/olrulecopies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "config/oloverride.h"
#include "engine/core/rule_files_util.h"
#include "data/olcache.h"
#include "data/olgzbf.h"
#include "engine/config/fake_config_engine.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"
#include "rules/olrulevector.h"
#include "scoring/olmessagerulefunctions.h"

namespace Orlinde {
namespace {

using orlinde_test::BuildRuleFiles;
using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::TestRuleSource;
using orlinde_test::WriteFile;

constexpr const char* kFull1 = "ol1.bin.full.2026-01-01_00:00:00";
constexpr const char* kIncr1 = "ol1.bin.incr.2026-01-02_00:00:00";
constexpr const char* kFull2 = "ol2.bin.full.2026-01-01_00:00:00";
constexpr const char* kFull21 = "ol21.bin.full.2026-01-01_00:00:00";
constexpr int32_t kSdkVersion = 8000002;  // "8.0.2"

class RuleFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log.setFilename(dir.path(), "engine.log");
    log.verbosity = 7;
    names = BuildRuleFiles(TestRuleSource(), dir.path());
  }
  std::string logText() { return orlinde_test::TryReadFile(dir.file("engine.log")).value_or(""); }
  OLRule* rule(OLRuleHolder& h, int32_t id) {
    auto it = h.rules.rulesById.find(id);
    return it == h.rules.rulesById.end() ? nullptr : it->second;
  }

  TempDir dir{"orlinde_rules"};
  OLLog log;
  std::vector<std::string> names;
};

TEST_F(RuleFilesTest, ScriptWritesEveryFileInItsFormat) {
  EXPECT_EQ(names, (std::vector<std::string>{kFull1, kIncr1, kFull2, kFull21}));
  // Full rule file: scrambled framing with the body's MD5.
  std::string full = ReadFile(dir.file(kFull1));
  ASSERT_TRUE(OLUtils::validateString(full, true, log));
  EXPECT_EQ(full.compare(0, 5, "1001\t"), 0) << full;
  // Containers: the check of every downloaded data-set file, and their lines
  // through the buffer-file reader.
  EXPECT_TRUE(OLCache::verifyFileMD5(dir.file(kIncr1), true));
  EXPECT_TRUE(OLCache::verifyFileMD5(dir.file(kFull21), true));
  OLgzbf reader;
  ASSERT_TRUE(reader.openRead(dir.file(kIncr1), true, true));
  std::vector<std::string> lines;
  while (char* line = reader.gets()) lines.emplace_back(line);
  EXPECT_FALSE(reader.error());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "+,rule,1012\tbody\twire\\s+transfer\ti\t1\t1.25\t0\t\tadded later\t0");
  EXPECT_EQ(lines[1], "-,rule,1005\tfrom\tx\t\t1\t0");
  EXPECT_EQ(lines[2], OLUtils::getMD5(lines[0] + "\n" + lines[1] + "\n"));
}

TEST_F(RuleFilesTest, MainRuleFileAndIncrementsParseIntoRules) {
  OLRuleHolder holder(log);
  ASSERT_EQ(OLRuleCopies::readRules(dir.path(), dir.path(), holder, 0, kSdkVersion,
                                    OLRule::kDefaultMatchLimit, log),
            OLRuleCopies::kReadValid);
  std::set<int32_t> ids;
  for (OLRule* r : holder.rules.rules) ids.insert(r->id);
  // 1005 removed and 1012 added by the incremental file.
  EXPECT_EQ(ids, (std::set<int32_t>{1001, 1002, 1003, 1004, 1006, 1007, 1008, 1009, 1010,
                                    1011, 1012}));
  struct Want {
    int32_t id;
    int32_t type;
    double weight;
    bool valid;
  };
  const Want wants[] = {
      {1001, OLRule::kTypeHeader, 3.5, true},      {1002, OLRule::kTypeBody, 2.0, true},
      {1004, OLRule::kTypeBoolean, 4.0, true},     {1006, OLRule::kTypeFunction, 2.0, true},
      {1008, OLRule::kTypeSmtpAuth, 1.5, true},    {1009, OLRule::kTypeBody, 1.0, true},
      {1010, OLRule::kTypeFieldRange, 1.0, true},  {1011, OLRule::kTypeBody, 2.5, false},
      {1012, OLRule::kTypeBody, 1.25, true},
  };
  for (const Want& w : wants) {
    OLRule* r = rule(holder, w.id);
    ASSERT_NE(r, nullptr) << w.id;
    EXPECT_EQ(r->type, w.type) << w.id;
    EXPECT_DOUBLE_EQ(r->weight, w.weight) << w.id;
    EXPECT_EQ(r->valid, w.valid) << "rule " << w.id << " got valid " << r->valid;
  }
  EXPECT_TRUE(rule(holder, 1001)->score("Buy VIAGRA now", 14, false));
  // A pattern that does not compile leaves the rule without an expression.
  EXPECT_EQ(rule(holder, 1009)->compiled, nullptr);
  EXPECT_EQ(holder.rules.functionWeights.at("isbounce_qelsdk"), 2.0);
  // Markers are gone after the read.
  EXPECT_FALSE(OLUtils::fileExists(dir.file(std::string(kFull1) + ".lkr0")));
}

TEST_F(RuleFilesTest, PinkListCompilesAndMatchesItsDomains) {
  std::unique_ptr<OLPcre> pink;
  ASSERT_EQ(OLRuleCopies::readPink(dir.path(), dir.path(), pink, log), OLRuleCopies::kReadValid);
  ASSERT_NE(pink, nullptr);
  EXPECT_TRUE(pink->match("see https://www.pinkbank.test/login"));
  EXPECT_TRUE(pink->match("HTTP://EXAMPLE.ORG"));
  EXPECT_FALSE(pink->match("http://evil.test/"));
}

TEST(PinkListTest, ExpressionShape) {
  OLLog log;
  std::unique_ptr<OLPcre> pink;
  // No line with a TAB: the empty alternative still compiles.
  ASSERT_TRUE(OLRuleCopies::parsePink("a\nb\n", pink, log));
  EXPECT_EQ(pink->pattern(), "https?://?[\\w\\.]*()[/\\.\\,\\!]*\\s?");
  ASSERT_TRUE(OLRuleCopies::parsePink("x\ta\\.test\ny\tb\\.test\tc\nz\tlast-unterminated", pink,
                                      log));
  EXPECT_EQ(pink->pattern(), "https?://?[\\w\\.]*(a\\.test|b\\.test\tc)[/\\.\\,\\!]*\\s?");
  // A fragment that does not compile leaves the slot empty.
  EXPECT_FALSE(OLRuleCopies::parsePink("x\t(unclosed\n", pink, log));
  EXPECT_EQ(pink, nullptr);
}

TEST_F(RuleFilesTest, OverrideFileReachesTheOptionStore) {
  orlinde_test::FakeConfigEngine engine;
  ASSERT_TRUE(OLCache::read_cache(dir.path(), dir.path(), "ol21.bin", false, nullptr, &engine.store,
                                  nullptr, 0, 0, 0));
  const auto merged = engine.store.mergeMapCopy();
  EXPECT_EQ(merged.count("opt,spam_threshold"), 1u);
  EXPECT_EQ(merged.count("opt,num_rule_copies"), 1u);
  EXPECT_EQ(merged.count("dns,zone.test"), 1u);
  std::string value;
  ASSERT_EQ(engine.store.getOption("spam_threshold_realvalue", value), 0);
  EXPECT_EQ(value, "55");
  // The same files again: the store reports them applied and nothing is read.
  engine.takeCalls();
  ASSERT_TRUE(OLCache::read_cache(dir.path(), dir.path(), "ol21.bin", false, nullptr, &engine.store,
                                  nullptr, 0, 0, 0));
  EXPECT_TRUE(engine.takeCalls().empty());
}

TEST_F(RuleFilesTest, InvalidMainFileIsDeletedAndReported) {
  std::string bytes = ReadFile(dir.file(kFull1));
  bytes[20] ^= 0x01;  // one byte of the body: the digest no longer matches
  ASSERT_TRUE(WriteFile(dir.file(kFull1), bytes));
  OLRuleHolder holder(log);
  EXPECT_EQ(OLRuleCopies::readRules(dir.path(), dir.path(), holder, 0, kSdkVersion, 100, log),
            OLRuleCopies::kReadInvalid);
  EXPECT_FALSE(OLUtils::fileExists(dir.file(kFull1)));
  EXPECT_NE(logText().find("failed validation.  Removing"), std::string::npos);
  // No full file left: the plain name is tried, cannot be removed either.
  EXPECT_EQ(OLRuleCopies::readRules(dir.path(), dir.path(), holder, 0, kSdkVersion, 100, log),
            OLRuleCopies::kReadInvalid);
  EXPECT_NE(logText().find("OLEngine: could not remove corrupt rulefile"), std::string::npos);
}

TEST_F(RuleFilesTest, ReaderMarkerOfAnotherProcessSkipsTheFile) {
  ASSERT_TRUE(WriteFile(dir.file(std::string(kFull1) + ".lkr0"), ""));
  ASSERT_TRUE(WriteFile(dir.file(std::string(kFull2) + ".lkr0"), ""));
  OLRuleHolder holder(log);
  EXPECT_EQ(OLRuleCopies::readRules(dir.path(), dir.path(), holder, 0, kSdkVersion, 100, log),
            OLRuleCopies::kReadMarkerBusy);
  EXPECT_TRUE(holder.rules.rules.empty());
  EXPECT_TRUE(OLUtils::fileExists(dir.file(kFull1)));
  std::unique_ptr<OLPcre> pink;
  EXPECT_EQ(OLRuleCopies::readPink(dir.path(), dir.path(), pink, log),
            OLRuleCopies::kReadMarkerBusy);
  EXPECT_EQ(pink, nullptr);
  EXPECT_NE(logText().find("Could not open lock file for"), std::string::npos);
}

TEST_F(RuleFilesTest, CorruptIncrementIsDeletedAndTheRestLoads) {
  ASSERT_TRUE(WriteFile(dir.file(kIncr1), std::string(64, 'x')));
  OLRuleHolder holder(log);
  EXPECT_EQ(OLRuleCopies::readRules(dir.path(), dir.path(), holder, 0, kSdkVersion, 100, log),
            OLRuleCopies::kReadValid);
  EXPECT_FALSE(OLUtils::fileExists(dir.file(kIncr1)));
  EXPECT_NE(rule(holder, 1005), nullptr);
  EXPECT_EQ(rule(holder, 1012), nullptr);
}

// --- reload frame ---

// Fills a copy with `count` rules of weight `generation`.
bool FillGeneration(OLRuleCopies::Copy& c, int generation, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += std::to_string(2000 + i) + "\tbody\tword" + std::to_string(i) + "\ti\t1\t" +
            std::to_string(generation) + "\n";
  }
  c.holder.parse(text, 0, kSdkVersion, 100);
  OLRuleCopies::rebuildIndex(c);
  return true;
}

// The index rebuild resolves every function rule's predicate row once: a
// known name gets its row (a rule line's function name is read in lower
// case), an unknown one kFunctionUnknown, other kinds stay unresolved; a
// rebuild after a replacement resolves the new rule.
TEST(RuleIndexTest, FunctionRulesAreResolvedOnce) {
  OLLog log;
  OLRuleCopies::Copy c(log);
  c.holder.parse("3001\tfunction\tisreply_qelsdk\t\t1\t1\n"
                 "3002\tfunction\tnosuchfunction\t\t1\t1\n"
                 "3003\tfunction\tISREPLY_QELSDK\t\t1\t1\n"
                 "3004\tbody\tisreply_qelsdk\ti\t1\t1\n"
                 "3005\tfunction\tisbounce_qelsdk\t\t1\t1\n",
                 0, kSdkVersion, 100);
  OLRuleCopies::rebuildIndex(c);
  std::map<int32_t, int32_t> slots;
  for (const OLRule* r : c.holder.rules.rules) slots[r->id] = r->functionSlot;
  const int32_t reply = OLMessageRuleFunctions::functionSlot("isreply_qelsdk");
  const int32_t bounce = OLMessageRuleFunctions::functionSlot("isbounce_qelsdk");
  ASSERT_GE(reply, 0);
  ASSERT_GE(bounce, 0);
  EXPECT_NE(reply, bounce);
  EXPECT_EQ(slots, (std::map<int32_t, int32_t>{{3001, reply},
                                               {3002, OLRule::kFunctionUnknown},
                                               {3003, reply},
                                               {3004, OLRule::kFunctionUnresolved},
                                               {3005, bounce}}));
  // A replaced rule is a new object: unresolved until the next rebuild.
  ASSERT_EQ(c.holder.rules.replaceRule("3001\tfunction\tisbounce_qelsdk\t\t1\t1", 0,
                                        kSdkVersion, 100),
            0);
  EXPECT_EQ(c.holder.rules.rulesById.at(3001)->functionSlot, OLRule::kFunctionUnresolved);
  OLRuleCopies::rebuildIndex(c);
  EXPECT_EQ(c.holder.rules.rulesById.at(3001)->functionSlot, bounce);
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override { copies.retryDelay_ms = 1; }
  OLLog log;
  OLRuleCopies copies{log};
};

TEST_F(ReloadTest, TwoCopiesAlternateAndOneCopyRefillsInPlace) {
  int filled = -1;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(copies.reload(2, [&](int, OLRuleCopies::Copy& c) {
      return FillGeneration(c, round + 1, 3);
    }, nullptr, filled));
    EXPECT_EQ(filled, (round + 1) % 2);
    EXPECT_EQ(copies.currentIndex(), filled);
    auto snap = copies.snapshot();
    EXPECT_EQ(snap.copy()->holder.rules.rules.front()->weight, round + 1);
  }
  // Copy counts other than 1 mean two copies; 1 keeps refilling copy 0.
  OLRuleCopies one(log);
  for (int copiesWanted : {1, 1}) {
    ASSERT_TRUE(one.reload(copiesWanted, [](int, OLRuleCopies::Copy& c) {
      return FillGeneration(c, 1, 1);
    }, nullptr, filled));
    EXPECT_EQ(filled, 0);
  }
}

TEST_F(ReloadTest, BusySpareCopyGivesUpWithoutChange) {
  copies.copy(1).lock.Claim(1);  // a scoring pass still holds the spare copy
  int filled = -1;
  bool called = false;
  bool finished = false;
  EXPECT_FALSE(copies.reload(2, [&](int, OLRuleCopies::Copy&) { return called = true; },
                             [&] { finished = true; }, filled));
  EXPECT_FALSE(called);
  EXPECT_FALSE(finished);
  EXPECT_EQ(filled, 1);
  EXPECT_EQ(copies.currentIndex(), 0);
  copies.copy(1).lock.Release(1);
  // The lock is free again, and so is ruleUpdateMutex.
  EXPECT_TRUE(copies.reload(2, [](int, OLRuleCopies::Copy&) { return true; }, nullptr, filled));
  EXPECT_EQ(copies.currentIndex(), 1);
}

TEST_F(ReloadTest, OneCopyWaitsForPassesAndGivesUp) {
  int filled = -1;
  {
    auto snap = copies.snapshot();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(copies.reload(1, [](int, OLRuleCopies::Copy&) { return true; }, nullptr, filled));
    // Ten tries, each followed by the pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(copies.reload(1, [](int, OLRuleCopies::Copy&) { return true; }, nullptr, filled));
}

TEST_F(ReloadTest, FailedFillKeepsTheCurrentCopy) {
  int filled = -1;
  bool finished = false;
  ASSERT_TRUE(copies.reload(2, [](int, OLRuleCopies::Copy&) { return false; },
                            [&] { finished = true; }, filled));
  EXPECT_TRUE(finished);
  EXPECT_EQ(filled, 1);
  EXPECT_EQ(copies.currentIndex(), 0);
}

// With two copies the copy a reload replaced gives its rules up once no pass
// holds it; a pass that still holds it keeps reading whole rules, and a
// failed fill drops nothing.
TEST_F(ReloadTest, ReplacedCopyDropsItsRulesOncePassesAreDone) {
  auto generationOf = [](const OLRuleCopies::Copy& c) {
    const auto& rules = c.holder.rules.rules;
    return rules.size() == 3 && c.ruleIndex.size() == 3 && c.ruleTable.size() == 3
               ? rules.front()->weight
               : -1.0;
  };
  auto isEmpty = [](const OLRuleCopies::Copy& c) {
    return c.dropped && c.holder.rules.rules.empty() && c.holder.rules.rulesById.empty() &&
           c.holder.generalRules.empty() && c.ruleIndex.empty() && c.ruleTable.empty();
  };
  int filled = -1;
  for (int generation : {1, 2}) {
    ASSERT_TRUE(copies.reload(2, [&](int, OLRuleCopies::Copy& c) {
      return FillGeneration(c, generation, 3);
    }, nullptr, filled));
  }
  EXPECT_EQ(copies.currentIndex(), 0);
  EXPECT_EQ(generationOf(copies.copy(0)), 2);
  EXPECT_TRUE(isEmpty(copies.copy(1)));

  {
    auto held = copies.snapshot();  // a pass still scoring with generation 2
    ASSERT_TRUE(copies.reload(2, [&](int, OLRuleCopies::Copy& c) {
      return FillGeneration(c, 3, 3);
    }, nullptr, filled));
    EXPECT_EQ(copies.currentIndex(), 1);
    EXPECT_EQ(generationOf(*held.copy()), 2);
    EXPECT_FALSE(held.copy()->dropped);
    EXPECT_EQ(generationOf(*copies.snapshot().copy()), 3);
  }
  ASSERT_TRUE(copies.reload(2, [](int, OLRuleCopies::Copy&) { return false; }, nullptr, filled));
  EXPECT_EQ(copies.currentIndex(), 1);
  EXPECT_EQ(generationOf(copies.copy(1)), 3);

  ASSERT_TRUE(copies.reload(2, [&](int, OLRuleCopies::Copy& c) {
    return FillGeneration(c, 4, 3);
  }, nullptr, filled));
  EXPECT_EQ(copies.currentIndex(), 0);
  EXPECT_EQ(generationOf(copies.copy(0)), 4);
  EXPECT_FALSE(copies.copy(0).dropped);
  EXPECT_TRUE(isEmpty(copies.copy(1)));
}

// Scoring threads take snapshots while reloads loop: every snapshot sees one
// whole generation (all rules of one fill, index matching the rules), never
// a copy being written. Run under ThreadSanitizer with ORLINDE_TSAN=1.
TEST_F(ReloadTest, SnapshotsStayConsistentWhileReloadsLoop) {
  constexpr int kRules = 50;
  int filled = -1;
  ASSERT_TRUE(copies.reload(2, [&](int, OLRuleCopies::Copy& c) {
    return FillGeneration(c, 1, kRules);
  }, nullptr, filled));
  std::atomic<bool> stop{false};
  std::atomic<long> snapshots{0};
  std::atomic<long> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto snap = copies.snapshot();
        const auto& rules = snap.copy()->holder.rules.rules;
        if (rules.size() != static_cast<size_t>(kRules) ||
            snap.copy()->ruleIndex.size() != static_cast<size_t>(kRules)) {
          ++torn;
          continue;
        }
        const double generation = rules.front()->weight;
        for (const OLRule* r : rules) {
          if (r->weight != generation) ++torn;
        }
        ++snapshots;
      }
    });
  }
  int reloads = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  for (int generation = 2; std::chrono::steady_clock::now() < until; ++generation) {
    if (copies.reload(2, [&](int, OLRuleCopies::Copy& c) {
          return FillGeneration(c, generation, kRules);
        }, nullptr, filled)) {
      ++reloads;
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reloads, 1);
  EXPECT_GT(snapshots.load(), 0);
}

}  // namespace
}  // namespace Orlinde
