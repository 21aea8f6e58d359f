// Greylist: the delay, retry window and pass lifetime at their edges under
// a test clock, refused keys, the table's limit and pruning, the file
// (written lines, skipped lines, failed writes, restart through the
// engine), and many threads on one table.
#include "reputation/olgreylist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "core/olengine.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

constexpr int64_t kT0 = 1700000000;

class GreyListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grey = std::make_unique<OLGreyList>(log);
    grey->setClock([this] { return now.load(); });
  }
  int check(const char* ip = "192.0.2.1", const char* from = "a@b.example",
            const char* to = "c@d.example") {
    return grey->checkGreylist(ip, from, to);
  }
  OLGreyList::GreyObj entry(const std::string& key = "192.0.2.1:a@b.example:c@d.example") {
    OLGreyList::GreyObj e;
    EXPECT_TRUE(grey->find(key, e)) << key;
    return e;
  }

  OLLog log;
  std::atomic<int64_t> now{kT0};
  std::unique_ptr<OLGreyList> grey;
};

TEST_F(GreyListTest, DelayRetryWindowAndPassLifetime) {
  const struct {
    int64_t at;  // seconds after the first check
    int want;
    const char* what;
  } steps[] = {
      {0, 0, "new triplet waits"},
      {1800, 0, "30 minutes later still waits"},
      {3600, 0, "exactly the initial delay still waits"},
      {3601, 1, "one second later passes"},
      {3601 + 86400, 1, "checked a day later: still passes"},
  };
  for (const auto& s : steps) {
    now.store(kT0 + s.at);
    EXPECT_EQ(check(), s.want) << s.what;
  }
  const OLGreyList::GreyObj e = entry();
  EXPECT_EQ(e.firstSeen, kT0);
  EXPECT_EQ(e.expiry, kT0 + 3601 + 86400 + 3110400) << "expiry moves with every pass";
  EXPECT_EQ(e.passed, 1);
  // A passed triplet checked once a day for a year stays passed.
  for (int day = 2; day < 367; ++day) {
    now.store(kT0 + 3601 + day * 86400);
    ASSERT_EQ(check(), 1) << "day " << day;
  }
  // Not seen for the whole pass lifetime: it starts over.
  now.store(entry().expiry);
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(entry().firstSeen, now.load());
}

TEST_F(GreyListTest, WaitingEntryExpiresAfterTheRetryWindow) {
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(entry().expiry, kT0 + 14400);
  now.store(kT0 + 14399);
  EXPECT_EQ(check(), 1) << "within the window and past the delay";
  // Another triplet that does not return within the window starts over.
  now.store(kT0);
  EXPECT_EQ(check("192.0.2.2"), 0);
  now.store(kT0 + 14400);
  EXPECT_EQ(check("192.0.2.2"), 0) << "exactly at its expiry it is expired";
  const OLGreyList::GreyObj e = entry("192.0.2.2:a@b.example:c@d.example");
  EXPECT_EQ(e.firstSeen, kT0 + 14400);
  EXPECT_EQ(e.passed, 0);
}

TEST_F(GreyListTest, KeysAreExactAndUnsafeOnesRefused) {
  EXPECT_EQ(check("192.0.2.1", "A@b.example", "c@d.example"), 0);
  EXPECT_EQ(check("192.0.2.1", "a@b.example", "c@d.example"), 0);
  EXPECT_EQ(grey->size(), 2) << "senders differing in case are different triplets";
  EXPECT_EQ(check(nullptr, nullptr, nullptr), 0);
  OLGreyList::GreyObj e;
  EXPECT_TRUE(grey->find("::", e)) << "an empty envelope checks (\"\", \"\", \"\")";
  const struct {
    const char* what;
    std::string ip, from, to;
  } refused[] = {
      {"comma in sender", "192.0.2.1", "a,b@x.example", "c@d.example"},
      {"line feed in recipient", "192.0.2.1", "a@b.example", "c@d.example\n9.9.9.9:x:y,1,2,1"},
      {"carriage return", "192.0.2.1", "a@b.example\r", "c@d.example"},
      {"tab", "192.0.2.1", "a\t@b.example", "c@d.example"},
      {"DEL", "192.0.2.1", "a\x7f@b.example", "c@d.example"},
      {"comma in the address", "192.0.2.1,", "a@b.example", "c@d.example"},
      {"key too long to save", "192.0.2.1", std::string(OLGreyList::kMaxKeyBytes, 'x'), ""},
  };
  const int64_t before = grey->size();
  for (const auto& c : refused) {
    EXPECT_EQ(grey->checkGreylist(c.ip.c_str(), c.from.c_str(), c.to.c_str()),
              OLGreyList::kTemporaryFailure)
        << c.what;
    now.store(now.load() + 7200);
    EXPECT_EQ(grey->checkGreylist(c.ip.c_str(), c.from.c_str(), c.to.c_str()),
              OLGreyList::kTemporaryFailure)
        << c.what << ": never stored, never passes";
    now.store(kT0);
  }
  EXPECT_EQ(grey->size(), before);
  // The longest key allowed is stored.
  EXPECT_EQ(grey->checkGreylist("", std::string(OLGreyList::kMaxKeyBytes - 2, 'x').c_str(), ""), 0);
  EXPECT_EQ(grey->size(), before + 1);
}

TEST_F(GreyListTest, TableLimitAndPruning) {
  const struct {
    const char* what;
    int32_t max;
    bool existingPassed;
    int want;
    int64_t sizeAfter;
  } cases[] = {
      {"maximum 1, one waiting entry: table full", 1, false, OLGreyList::kTableFull, 1},
      {"maximum 1, one passed entry: pruned, new triplet waits", 1, true, 0, 1},
      {"maximum 0: every new triplet is refused", 0, false, OLGreyList::kTableFull, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    grey->capacity.store(c.max);
    if (c.max > 0) {
      ASSERT_EQ(check("192.0.2.1"), 0) << c.what;
      if (c.existingPassed) {
        now.store(kT0 + 3601);
        ASSERT_EQ(check("192.0.2.1"), 1) << c.what;
      }
    }
    EXPECT_EQ(check("192.0.2.9"), c.want) << c.what;
    EXPECT_EQ(grey->size(), c.sizeAfter) << c.what;
    // Known triplets are still answered when the table is full.
    if (c.want == OLGreyList::kTableFull && c.max > 0) {
      EXPECT_EQ(check("192.0.2.1"), 0) << c.what;
    }
    now.store(kT0);
  }
}

TEST_F(GreyListTest, PruneRemovesExpiredOrTheEarliestPassed) {
  // Ten entries, three passed, expiring at different times.
  for (int i = 0; i < 10; ++i) {
    now.store(kT0 + i);
    ASSERT_EQ(check(("192.0.2." + std::to_string(i)).c_str()), 0);
  }
  for (int i : {7, 3, 5}) {
    now.store(kT0 + 3601 + i * 10);
    ASSERT_EQ(check(("192.0.2." + std::to_string(i)).c_str()), 1);
  }
  EXPECT_FALSE(grey->prune()) << "nothing expired";
  EXPECT_EQ(grey->size(), 8);
  OLGreyList::GreyObj e;
  EXPECT_FALSE(grey->find("192.0.2.3:a@b.example:c@d.example", e)) << "passed, expires first";
  EXPECT_FALSE(grey->find("192.0.2.5:a@b.example:c@d.example", e)) << "passed, expires second";
  EXPECT_TRUE(grey->find("192.0.2.7:a@b.example:c@d.example", e));
  // After the retry window the seven waiting entries are expired.
  now.store(kT0 + 14400 + 10);
  EXPECT_TRUE(grey->prune());
  EXPECT_EQ(grey->size(), 1);
}

TEST_F(GreyListTest, WithoutMaximumTheTablePrunesButNeverRefuses) {
  grey->capacity.store(-1);
  const int n = static_cast<int>(OLGreyList::kUnlimitedPruneAt) + 5;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(grey->checkGreylist("192.0.2.1", std::to_string(i).c_str(), ""), 0) << i;
  }
  EXPECT_EQ(grey->size(), n) << "waiting entries are not pruned, and none is refused";
}

TEST_F(GreyListTest, FileRoundTripAndSkippedLines) {
  TempDir dir;
  ASSERT_EQ(check("10.0.0.2", "z@x.example", "r@y.example"), 0);
  ASSERT_EQ(check("10.0.0.1", "s@x.example", "r@y.example"), 0);
  now.store(kT0 + 3700);
  ASSERT_EQ(check("10.0.0.1", "s@x.example", "r@y.example"), 1);
  const std::string path = dir.file(OLGreyList::kFileName);
  ASSERT_TRUE(grey->writeGreylistMap(path));
  EXPECT_EQ(grey->size(), 0) << "saving empties the table";
  const std::string want = "10.0.0.1:s@x.example:r@y.example," + std::to_string(kT0) + "," +
                           std::to_string(kT0 + 3700 + 3110400) + ",1\n" +
                           "10.0.0.2:z@x.example:r@y.example," + std::to_string(kT0) + "," +
                           std::to_string(kT0 + 14400) + ",0\n";
  EXPECT_EQ(ReadFile(path), want);

  // Read back, with lines that must be skipped appended.
  const std::string future = std::to_string(kT0 + 100000);
  ASSERT_TRUE(WriteFile(path, want + "three,fields," + future + "\n" + "past:k:k,1,5,1\n" +
                                  "bad:num:k,1,x" + future + ",1\n" + "ctl:\x01:k,1," + future +
                                  ",0\n" + "trail:k:k,7," + future + "junk,1,extra\n"));
  grey->loadGreylistMap(path);
  EXPECT_EQ(grey->size(), 3);
  OLGreyList::GreyObj e;
  ASSERT_TRUE(grey->find("10.0.0.1:s@x.example:r@y.example", e));
  EXPECT_EQ(e.passed, 1);
  EXPECT_EQ(e.expiry, kT0 + 3700 + 3110400);
  ASSERT_TRUE(grey->find("trail:k:k", e)) << "numbers read as strtol reads them";
  EXPECT_EQ(e.firstSeen, 7);
  EXPECT_EQ(e.expiry, kT0 + 100000);
  EXPECT_FALSE(grey->find("bad:num:k", e)) << "unparsable expiry reads as 0: expired";

  // A missing file changes nothing; loading stops taking keys at the maximum.
  grey->loadGreylistMap(dir.file("missing"));
  EXPECT_EQ(grey->size(), 3);
  SetUp();
  grey->capacity.store(1);
  grey->loadGreylistMap(path);
  EXPECT_EQ(grey->size(), 1);
}

TEST_F(GreyListTest, FailedWriteKeepsTheTable) {
  TempDir dir;
  // A directory in the file's place: the rename over it fails (for root too).
  const std::string path = dir.file(OLGreyList::kFileName);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(check(), 0);
  EXPECT_FALSE(grey->writeGreylistMap(path));
  EXPECT_EQ(grey->size(), 1) << "the table is kept for a later try";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(GreyListTest, RelativeDirectoryIsMadeAbsolute) {
  grey->setDirectory("conf");
  ASSERT_FALSE(grey->directory().empty());
  EXPECT_EQ(grey->directory().front(), '/');
  EXPECT_EQ(grey->directory().substr(grey->directory().size() - 5), "/conf");
  grey->setDirectory("/abs/dir");
  EXPECT_EQ(grey->directory(), "/abs/dir");
}

// Many threads on one table: the count stays exact, the maximum holds, and
// each triplet's own sequence of answers is the single-thread one.
TEST_F(GreyListTest, ManyThreadsKeepTheTableConsistent) {
  grey->capacity.store(3000);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::atomic<int> wrong{0};
  std::atomic<int> full{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string from = std::to_string(t) + "." + std::to_string(i) + "@x.example";
        const int first = grey->checkGreylist("192.0.2.1", from.c_str(), "r@y.example");
        if (first == OLGreyList::kTableFull) {
          full.fetch_add(1);
          continue;
        }
        if (first != 0) wrong.fetch_add(1);
        // Every thread also asks about one shared triplet.
        const int shared = grey->checkGreylist("192.0.2.2", "s@x.example", "r@y.example");
        if (shared != 0 && shared != OLGreyList::kTableFull) wrong.fetch_add(1);
        if (i % 50 == 0) grey->prune();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Nothing passed and nothing expired, so prune removed nothing: the
  // table is exactly full and every refusal came after that.
  EXPECT_EQ(grey->size(), 3000);
  EXPECT_EQ(full.load(), kThreads * kPerThread + 1 - 3000);
}

// Through the engine: a triplet seen before a restart is known after it.
TEST(GreyListEngineTest, EntriesSurviveARestart) {
  TempDir dir("orlinde_grey_engine");
  {
    OLEngine e(dir.path());
    ASSERT_EQ(e.setOption("enable_greylisting", "yes", true), 0);
    ASSERT_EQ(e.setOption("greylisting_initial_delay", "0", true), 0);
    ASSERT_EQ(e.initialize(), 0);
    EXPECT_EQ(e.greyList().checkGreylist("192.0.2.1", "a@b.example", "c@d.example"), 0);
  }
  const std::string saved = ReadFile(dir.file(OLGreyList::kFileName));
  EXPECT_EQ(saved.rfind("192.0.2.1:a@b.example:c@d.example,", 0), 0u) << saved;
  OLEngine e(dir.path());
  ASSERT_EQ(e.setOption("enable_greylisting", "yes", true), 0);
  ASSERT_EQ(e.initialize(), 0);
  OLGreyList::GreyObj entry;
  EXPECT_TRUE(e.greyList().find("192.0.2.1:a@b.example:c@d.example", entry));
  EXPECT_EQ(entry.passed, 0);
}

}  // namespace
}  // namespace Orlinde
