// Relay auto-ignore: the rebuild's jump rule on tables of counts, periods
// under a test clock, the table bound, the trusted walk of a relay chain,
// the counts file (read back by zcat, restored, damaged, expired, through
// an engine restart), and many threads pushing and asking at once.
#include "reputation/olautoignore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "core/olengine.h"
#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {
namespace {

using orlinde_test::RunCommand;
using orlinde_test::ShellQuote;
using orlinde_test::TempDir;

// The tests drive one relay counter through its public calls: pushes add to per-network counts, a
// rebuild turns those counts into the set of ignored networks, and look-ups ask that set. Counts
// and set have separate lifetimes, so several tests change one and check that the other stays. A
// settable clock that starts at this value replaces real time, so a period ends only when a test
// moves the clock or fills the table. Save and restore carry the counts and the expiry to another
// counter or engine, and the set is then derived again.
constexpr int64_t kT0 = 1700000000;

// Gives the network address 10.0.i.0 as a number; adding a host part below 256 stays inside the
// same network. The index becomes one octet, so it must lie in 0 to 255.
uint32_t Net(int i) { return OLUtils::ip2int("10.0." + std::to_string(i) + ".0"); }

class AutoIgnoreTest : public ::testing::Test {
 protected:
  // Tests also call this directly to get a fresh counter between cases. It replaces only the
  // counter: the clock value is not reset, so a test that moved the time keeps the moved time.
  void SetUp() override {
    ai = std::make_unique<OLAutoIgnore>(log);
    ai->setClock([this] { return now.load(); });
  }
  // Network i (10.0.i.0) pushed counts[i] times, from varying hosts.
  void pushCounts(const std::vector<int>& counts) {
    for (size_t i = 0; i < counts.size(); ++i) {
      for (int k = 0; k < counts[i]; ++k) ai->push(Net(static_cast<int>(i)) + 1 + (k % 200));
    }
  }
  std::set<uint32_t> nets(const std::vector<int>& indexes) {
    std::set<uint32_t> out;
    for (int i : indexes) out.insert(Net(i));
    return out;
  }

  OLLog log;
  // Atomic because the threaded test reads the clock from many pushes at once.
  std::atomic<int64_t> now{kT0};
  // Declared last so that it is destroyed first: its clock callback reads the time member above
  // through the fixture pointer.
  std::unique_ptr<OLAutoIgnore> ai;
};

TEST_F(AutoIgnoreTest, RebuildTakesTheNetworksAboveTheLargestJump) {
  // Each row pushes at least 500 times, since fewer would not rebuild under the default minimum.
  // The expected cut fits a jump larger than a hundredth of all pushes, in whole numbers: 250 and
  // 255 make 505, and 5 is not above 5; 250 and 256 make 506, and 6 is above 5, so only the upper
  // network is taken.
  const struct {
    const char* what;
    std::vector<int> counts;
    std::vector<int> ignored;
  } cases[] = {
      {"counts 1 2 3 250 251: jump 247 > 5", {1, 2, 3, 250, 251}, {3, 4}},
      {"two networks 300 each: no jump, fewer than 50", {300, 300}, {0, 1}},
      {"a single network", {500}, {0}},
      {"two jumps of one size: the first decides", {1, 300, 599}, {1, 2}},
      {"jump 5 of 505 pushes is no jump: all of few networks", {250, 255}, {0, 1}},
      {"jump 6 of 506 pushes is one", {250, 256}, {1}},
  };
  for (const auto& c : cases) {
    SetUp();
    pushCounts(c.counts);
    ai->refreshIgnoreList();
    EXPECT_EQ(ai->ignored(), nets(c.ignored)) << c.what;
  }
  // Sixty networks of ten: no jump and too many networks: none.
  SetUp();
  // 600 pushes pass the minimum, so the empty set comes from the rule itself and not from a
  // skipped rebuild.
  pushCounts(std::vector<int>(60, 10));
  ai->refreshIgnoreList();
  EXPECT_TRUE(ai->ignored().empty());
}

TEST_F(AutoIgnoreTest, TooFewPushesLeaveTheSetAsItIs) {
  pushCounts({500});
  ai->refreshIgnoreList();
  ASSERT_EQ(ai->ignored(), nets({0}));
  ai->clearIpMap();  // new period; the set stays
  // The zero keeps network 0 out of the new period, so the 499 pushes all belong to network 1.
  pushCounts({0, 499});
  ai->refreshIgnoreList();
  EXPECT_EQ(ai->ignored(), nets({0})) << "499 pushes do not rebuild";
  EXPECT_TRUE(ai->isIgnore("10.0.0.77"));
  EXPECT_FALSE(ai->isIgnore("10.0.1.77"));
  ai->push(Net(1));
  ai->refreshIgnoreList();
  // The rebuild replaces the set instead of adding to it: network 0 has no counts in this period
  // and drops out.
  EXPECT_EQ(ai->ignored(), nets({1})) << "the 500th does";
}

TEST_F(AutoIgnoreTest, DerivativeStep) {
  std::vector<OLAutoIgnore::Pair> pairs = {{1, 1}, {2, 2}, {3, 3}, {4, 250}, {5, 251}};
  // A start value outside the vector shows that the call sets the index itself.
  uint32_t index = 9;
  OLAutoIgnore::derivative(pairs, &index);
  EXPECT_EQ(index, 3u);
  // The counts are overwritten by the difference to their predecessor, with 0 for the first: 250 -
  // 3 = 247 at index 3 is the largest.
  const std::vector<uint32_t> want = {0, 1, 1, 247, 1};
  for (size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i].second, want[i]) << i;
  std::vector<OLAutoIgnore::Pair> flat = {{1, 7}, {2, 7}};
  OLAutoIgnore::derivative(flat, &index);
  EXPECT_EQ(index, 0u) << "no positive difference";
}

TEST_F(AutoIgnoreTest, PeriodsEndAfterExpiryWithEnoughPushesOrWhenFull) {
  ai->setMinRequired(10);
  pushCounts({11});
  now.store(kT0 + OLAutoIgnore::kDefaultTtl_s - 1);
  ai->push(Net(1));
  EXPECT_EQ(ai->totalIps(), 12u) << "before the expiry the period goes on";
  now.store(kT0 + OLAutoIgnore::kDefaultTtl_s);
  // This push first closes the old period, whose counts of 11 and 1 put only network 0 in the set,
  // and is then counted as the first of the new one.
  ai->push(Net(1));
  EXPECT_EQ(ai->totalIps(), 1u) << "at the expiry, with more than 10 pushes, a new period starts";
  EXPECT_EQ(ai->ignored(), nets({0})) << "rebuilt from the ending period first";
  EXPECT_EQ(ai->nextExpiry(), now.load() + OLAutoIgnore::kDefaultTtl_s);
  // Expired, but not more than minRequired pushes: the period goes on.
  now.store(now.load() + 2 * OLAutoIgnore::kDefaultTtl_s);
  // The total goes from 1 to 10, and the limit must be exceeded, not just reached, for an expired
  // period to end.
  for (int i = 0; i < 9; ++i) ai->push(Net(2));
  EXPECT_EQ(ai->totalIps(), 10u);
  // A full table starts a new period at the next push.
  SetUp();
  // The table limit acts alone here: the clock stands still and three pushes are far below the
  // default minimum.
  ai->setMaxEntries(3);
  pushCounts({1, 1, 1});
  ai->push(Net(7));
  EXPECT_EQ(ai->counts().size(), 1u);
  EXPECT_EQ(ai->counts().at(Net(7)), 1u);
  // The TTL setter restarts the period's clock.
  ai->setAutoignoreTTL(60);
  EXPECT_EQ(ai->nextExpiry(), now.load() + 60);
}

TEST_F(AutoIgnoreTest, LearnChainCountsOnlyHopsRecordedByTheSite) {
  ai->setMinRequired(1);
  pushCounts({5});  // 10.0.0.0 is the site's relay network
  ai->refreshIgnoreList();
  ASSERT_TRUE(ai->isIgnore("10.0.0.9"));
  const struct {
    const char* what;
    std::vector<std::string> relays;
    // Index of the hop where the walk stops, or the chain's length when every hop is in an ignored
    // network.
    size_t firstOutside;
    std::vector<uint32_t> counted;  // networks whose count grew by one
  } cases[] = {
      {"the client itself is outside: only it is counted",
       {"198.51.100.7", "10.0.0.5", "192.0.2.1"}, 0, {OLUtils::ip2int("198.51.100.0")}},
      {"own relay, then the outside client it received from",
       {"10.0.0.5", "198.51.100.7", "203.0.113.1"}, 1,
       {Net(0), OLUtils::ip2int("198.51.100.0")}},
      {"not a dotted quad ends the walk uncounted", {"10.0.0.5", "garbage", "203.0.113.1"}, 1, {Net(0)}},
      {"all own relays", {"10.0.0.5", "10.0.0.6"}, 2, {Net(0), Net(0)}},
      {"empty chain", {}, 0, {}},
  };
  for (const auto& c : cases) {
    // The counter is shared by all rows, so counts pile up and each row is compared with a
    // snapshot taken just before it.
    const auto before = ai->counts();
    EXPECT_EQ(ai->learnChain(c.relays), c.firstOutside) << c.what;
    auto want = before;
    for (uint32_t n : c.counted) want[n] += 1;
    EXPECT_EQ(ai->counts(), want) << c.what << ": forged hops below the first outside relay are never counted";
  }
}

TEST_F(AutoIgnoreTest, CountsFileReadByZcatAndRestored) {
  if (RunCommand("command -v zcat").status != 0) GTEST_SKIP() << "zcat not installed";
  TempDir dir;
  ai->setMinRequired(3);
  ai->push("10.1.2.3");
  ai->push("10.1.2.200");
  ai->push("192.0.2.9");
  // The file lists networks in ascending unsigned order, so this one must come last; treated as a
  // signed number it would sort first.
  ai->push(0xFFFFFFFFu);  // 255.255.255.0, above INT32_MAX as a number
  ASSERT_EQ(ai->saveIpMap(dir.path()), OLAutoIgnore::kSaved);
  const std::string path = dir.file(OLAutoIgnore::kFileName);
  const auto z = RunCommand("zcat " + ShellQuote(path));
  ASSERT_EQ(z.status, 0);
  const std::string want = "mapExpiry:" + std::to_string(kT0 + OLAutoIgnore::kDefaultTtl_s) +
                           "\ntotalIps:4\n10.1.2.0:2\n192.0.2.0:1\n255.255.255.0:1\n";
  EXPECT_EQ(z.out, want);

  OLAutoIgnore back(log);
  back.setClock([this] { return now.load(); });
  back.setMinRequired(3);
  EXPECT_EQ(back.restoreIpMap(dir.path()), OLAutoIgnore::kRestored);
  EXPECT_EQ(back.counts(), ai->counts());
  EXPECT_EQ(back.totalIps(), 4u);
  EXPECT_EQ(back.nextExpiry(), kT0 + OLAutoIgnore::kDefaultTtl_s);
  EXPECT_TRUE(back.isIgnore("10.1.2.77")) << "the set is rebuilt after a restore";
  EXPECT_EQ(back.restoreIpMap(dir.file("nothing-here")), OLAutoIgnore::kRestored) << "no file";
}

TEST_F(AutoIgnoreTest, DamagedOrExpiredFilesDropTheCounts) {
  const std::string later = std::to_string(kT0 + 100);
  const struct {
    const char* what;
    std::string text;
    int want;
    size_t networks;
    uint32_t total;
  } cases[] = {
      {"good, with a line without ':' skipped", "mapExpiry:" + later + "\ntotalIps:5\njunk\n10.0.0.0:5\n",
       OLAutoIgnore::kRestored, 1, 5},
      {"blanks around numbers are trimmed", "totalIps: 7 \r\n10.0.0.0:\t7\n", OLAutoIgnore::kRestored, 1, 7},
      {"expired", "mapExpiry:" + std::to_string(kT0 - 1) + "\ntotalIps:5\n10.0.0.0:5\n",
       OLAutoIgnore::kExpired, 0, 0},
      {"count not a number", "totalIps:5\n10.0.0.0:5\n10.0.1.0:5x\n", OLAutoIgnore::kBadFile, 0, 5},
      {"empty count", "10.0.0.0:\n", OLAutoIgnore::kBadFile, 0, 0},
      {"total not a number", "totalIps:many\n", OLAutoIgnore::kBadFile, 0, 0},
      {"expiry not a number", "mapExpiry:soon\n", OLAutoIgnore::kBadFile, 0, 0},
      {"count beyond 32 bits", "10.0.0.0:4294967296\n", OLAutoIgnore::kBadFile, 0, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(ai->restoreText(c.text), c.want) << c.what;
    EXPECT_EQ(ai->counts().size(), c.networks) << c.what;
    EXPECT_EQ(ai->totalIps(), c.total) << c.what;
  }
  // A file without a mapExpiry line keeps the period set at construction.
  SetUp();
  ASSERT_EQ(ai->restoreText("totalIps:1\n10.0.0.0:1\n"), OLAutoIgnore::kRestored);
  EXPECT_EQ(ai->nextExpiry(), kT0 + OLAutoIgnore::kDefaultTtl_s);
  // Restoring stops taking new networks at the table's size.
  SetUp();
  ai->setMaxEntries(2);
  ASSERT_EQ(ai->restoreText("10.0.0.0:1\n10.0.1.0:1\n10.0.2.0:1\n10.0.0.0:4\n"), OLAutoIgnore::kRestored);
  // The third network finds the table full and is left out, while the later line for network 0 is
  // still taken and replaces its 1 by 4 instead of adding to it.
  EXPECT_EQ(ai->counts(), (std::map<uint32_t, uint32_t>{{Net(0), 4}, {Net(1), 1}}));
  // A file that is not gzip, and a truncated one, are damaged.
  TempDir dir;
  const std::string path = dir.file(OLAutoIgnore::kFileName);
  // The text has no colon, so read as plain lines it would merely be skipped; the error has to
  // come from the file format. The same holds for the sevens below.
  ASSERT_TRUE(orlinde_test::WriteFile(path, "plain text"));
  SetUp();
  // Counts already in memory are lost too when the file turns out to be damaged.
  pushCounts({3});
  EXPECT_EQ(ai->restoreIpMap(dir.path()), OLAutoIgnore::kBadFile);
  EXPECT_TRUE(ai->counts().empty());
  ASSERT_TRUE(OLgzbf::fromString(std::string(5000, '7'), path));
  std::string bytes = orlinde_test::ReadFile(path);
  ASSERT_TRUE(orlinde_test::WriteFile(path, bytes.substr(0, bytes.size() / 2)));
  EXPECT_EQ(ai->restoreIpMap(dir.path()), OLAutoIgnore::kBadFile);
}

// Pushes, look-ups, rebuilds and saves at once, taking the two locks in
// their order; every push is counted.
TEST_F(AutoIgnoreTest, ManyThreadsPushAndAsk) {
  TempDir dir;
  ai->setMinRequired(1);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Eight threads share four networks, two threads each, so every network ends with 6000
        // pushes. The clock stands still, so no period ends and resets the total during the run.
        ai->push(Net(t % 4) + 3);
        (void)ai->isIgnore(Net(i % 4));
        if (i % 500 == 0) ai->refreshIgnoreList();
        if (t == 0 && i % 1000 == 0) {
          EXPECT_EQ(ai->saveIpMap(dir.path()), OLAutoIgnore::kSaved);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ai->totalIps(), static_cast<uint32_t>(kThreads * kPerThread));
  uint32_t sum = 0;
  for (const auto& [n, c] : ai->counts()) sum += c;
  EXPECT_EQ(sum, ai->totalIps());
  // Rebuilds inside the threads may have seen partial counts, so one more runs after the join.
  // Four equal counts have no jump, and so few networks are all taken.
  ai->refreshIgnoreList();
  EXPECT_EQ(ai->ignored(), nets({0, 1, 2, 3}));
}

// Through the engine: counts learned before a shutdown are restored by the
// next initialise from the configuration directory.
TEST(AutoIgnoreEngineTest, CountsSurviveARestart) {
  TempDir dir("orlinde_autoignore_engine");
  {
    OLEngine e(dir.path());
    ASSERT_EQ(e.setOption("enable_autoignore", "yes", true), 0);
    ASSERT_EQ(e.setOption("autoignore_min_required", "3", true), 0);
    ASSERT_EQ(e.initialize(), 0);
    // Three hosts of one network give exactly the required three pushes. The engine is destroyed
    // at the end of this block, before the second one starts on the same directory.
    for (int i = 0; i < 3; ++i) e.autoIgnore().push("10.9.8." + std::to_string(i));
  }
  OLEngine e(dir.path());
  ASSERT_EQ(e.setOption("enable_autoignore", "yes", true), 0);
  ASSERT_EQ(e.setOption("autoignore_min_required", "3", true), 0);
  ASSERT_EQ(e.initialize(), 0);
  EXPECT_EQ(e.autoIgnore().totalIps(), 3u);
  // Host 200 was never pushed, so a match shows that the set was rebuilt by network during
  // initialisation.
  EXPECT_TRUE(e.autoIgnore().isIgnore("10.9.8.200"));
}

}  // namespace
}  // namespace Orlinde
