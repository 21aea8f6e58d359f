// The score-offset store: training and look-ups, trimming, the change log
// and full saves (restarts, a process killed while training, failing
// saves), eight threads at once, and the downloaded offsets in memory or in
// a constant database (checked with the cdb tool and php-cli).
#include "reputation/olscoreoffsets.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "data/olcache.h"
#include "data/olcdb.h"
#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "foundation/olresult.h"
#include "foundation/olutils.h"

namespace Orlinde {
namespace {

// The 16-hex-digit digest numbered n.
std::string Digest(unsigned n) {
  // Sixteen digits and the terminating NUL fill the buffer exactly. Zero padding gives every
  // number the full length, 0xa becoming "000000000000000a", and makes text order equal numeric
  // order, on which the trimming test relies.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

// The text of an enciphered buffer file; "" when it cannot be read.
std::string ReadContainer(const std::string& path) {
  OLgzbf in;
  if (!in.openRead(path, true, false)) return "";
  std::string text;
  char buf[4096];
  int n;
  while ((n = in.read(buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  // The loop ends on 0 and on a negative count alike, so the stream's error state decides: a text
  // cut off by a read error is given up as "" and is not taken for a shorter file.
  return in.error() ? "" : text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A missing file gives -1 and an empty one 0. The tests need the difference: a save during use
// leaves an empty change log, while the destructor removes the file.
off_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Tests hold their stores in local variables, which are destroyed before the fixture's members. A
// store's last save in its destructor therefore still finds the directory and the log it was
// given.
class ScoreOffsetsTest : public ::testing::Test {
 protected:
  // With `replay` false the store starts without reading the files in `dir_`, and
  // saveScoreOffsets() then fails with -1. Two stores opened one after the other share the same
  // files, which is how the tests imitate a restart.
  std::unique_ptr<OLScoreOffsets> open(bool replay = true) {
    return std::make_unique<OLScoreOffsets>(nullptr, dir_.path(), work_.path(), true, replay,
                                            log_);
  }
  std::string full() const { return dir_.file(OLOffsetCache::kFullName); }
  std::string changeLog() const { return dir_.file(OLOffsetCache::kLogName); }

  OLLog log_;
  orlinde_test::TempDir dir_{"scoreoffsets"};
  orlinde_test::TempDir work_{"scoreoffsets_work"};
};

TEST_F(ScoreOffsetsTest, TrainingArgumentsAndLookups) {
  auto s = open();
  struct Case {
    const char* what;
    std::string digest;
    int rc;
    bool stored;
  };
  const Case cases[] = {
      {"a digest", Digest(1), ORLINDE_RC_OK, true},
      {"upper-case hex", "00000000000000AB", ORLINDE_RC_OK, true},
      {"empty", "", ORLINDE_RC_OK, false},
      {"the no-message digest", OLScoreOffsets::kNoMessageDigest, ORLINDE_RC_OK, false},
      {"too short", "abc", ORLINDE_RC_INVALID_ARGUMENT, false},
      {"not hexadecimal", "000000000000000x", ORLINDE_RC_INVALID_ARGUMENT, false},
  };
  // A look-up gives 0 for an unknown digest, so the non-zero 33 shows whether something was
  // stored. The return code separates input that is accepted but skipped (empty, the no-message
  // digest) from input that is refused as malformed.
  for (const Case& c : cases) {
    EXPECT_EQ(s->addMessage(33, c.digest), c.rc) << c.what;
    EXPECT_EQ(s->getMessageScoreOffset(c.digest), c.stored ? 33 : 0) << c.what;
  }
  EXPECT_EQ(s->addMessage(-8, Digest(1)), ORLINDE_RC_OK);  // the last offset counts
  EXPECT_EQ(s->getMessageScoreOffset(Digest(1)), -8);
  EXPECT_EQ(s->deleteMessage(Digest(1)), ORLINDE_RC_OK);
  EXPECT_EQ(s->getMessageScoreOffset(Digest(1)), 0);
  EXPECT_EQ(s->deleteMessage("nope"), ORLINDE_RC_INVALID_ARGUMENT);

  // The cast gives the null pointer the type of a C string, so the call is resolved as one made
  // with a missing address text.
  EXPECT_EQ(s->addAddress(5, static_cast<const char*>(nullptr)), ORLINDE_RC_INVALID_ARGUMENT);
  EXPECT_EQ(s->addAddress(5, ""), ORLINDE_RC_INVALID_ARGUMENT);
  EXPECT_EQ(s->deleteAddress(""), ORLINDE_RC_INVALID_ARGUMENT);
  // Stored under the clean key; a look-up keeps spaces and misses it.
  EXPECT_EQ(s->addAddress(12, "Bad Guy@Example.com"), ORLINDE_RC_OK);
  EXPECT_EQ(s->getAddressScoreOffset("badguy@example.com"), 12);
  EXPECT_EQ(s->getAddressScoreOffset("Bad Guy@Example.com"), 0);
  EXPECT_EQ(s->addAddress(-4, "example.net"), ORLINDE_RC_OK);
  // Only "example.net" was trained; the look-up gets from the full address through its host
  // "mail.example.net" to the parent domain's entry.
  EXPECT_EQ(s->getAddressScoreOffset("anyone@mail.example.net"), -4);
  EXPECT_EQ(s->getAddressScoreOffset(""), 0);
  const int32_t before = s->changeCount();
  EXPECT_EQ(s->deleteAddress("nobody@example.com"), ORLINDE_RC_OK);  // counted all the same
  EXPECT_EQ(s->changeCount(), before + 1);

  // Recipients are counted only when asked and when tracking is on.
  EXPECT_EQ(s->addMessage(1, Digest(2), {"r1@example.com", "r2@example.com"}, true), 0);
  EXPECT_EQ(s->addMessage(1, Digest(3), {"r1@example.com"}, false), 0);
  // The count is 1 and not 2, since the second call names the same recipient but passes false.
  EXPECT_EQ(s->history().getTo("r1@example.com"), 1u);
  int adjusted = 0;
  // An unknown sender has no history to adjust by, yet the result is capped: 150 comes back as 99.
  // The result pointer is required, and a null one is refused.
  EXPECT_EQ(s->getTrackingAdjustedScore("unknown@example.com", 150, &adjusted), 0);
  EXPECT_EQ(adjusted, 99);
  EXPECT_EQ(s->getTrackingAdjustedScore("x@example.com", 1, nullptr), ORLINDE_RC_INVALID_ARGUMENT);
}

TEST_F(ScoreOffsetsTest, MessageOffsetPrefersLocalThenDownloaded) {
  auto s = open();
  // Downloaded offsets from an in-memory data set.
  const std::string set =
      "a:3:{i:0;a:4:{s:6:\"action\";s:3:\"add\";s:4:\"type\";i:1;s:3:\"key\";s:16:\"" +
      Digest(0xa) + "\";s:6:\"offset\";i:-30;}i:1;a:4:{s:6:\"action\";s:3:\"add\";s:4:\"type\";"
      "i:1;s:3:\"key\";s:16:\"" + Digest(0xb) + "\";s:6:\"offset\";i:20;}i:2;a:4:{s:6:\"action\";"
      "s:3:\"add\";s:4:\"type\";i:1;s:3:\"key\";s:16:\"" + Digest(0xc) +
      "\";s:6:\"offset\";i:40;}}";
  // The lengths in the serialised text above must match the bytes that follow them, so the keys
  // have to be full 16-digit digests (`s:16`).
  OLgzbf out;
  const std::string path = dir_.file("ol4.bin.full.2020-01-01_00-00-00");
  ASSERT_TRUE(out.openWrite(path, true, true));
  ASSERT_EQ(out.write(set.data(), static_cast<uint32_t>(set.size())), static_cast<int>(set.size()));
  ASSERT_TRUE(out.close());
  std::string date;
  // It starts as true so that the check after the reload proves the call itself set it to false.
  bool mergeFailed = true;
  ASSERT_TRUE(s->reloadGlobalMessageOffsets(dir_.path(), date, false, mergeFailed, true));
  EXPECT_FALSE(mergeFailed);
  ASSERT_EQ(s->addMessage(7, Digest(1)), 0);
  ASSERT_EQ(s->addMessage(9, Digest(2)), 0);
  struct Case {
    unsigned older, newer;
    int want;
  };
  const Case cases[] = {
      {1, 2, 9},        // the newer digest's local offset first
      {1, 0xa, 7},      // else the older one's
      {0xa, 0xd, -30},  // else the downloaded one that is not 0
      {0xb, 0xc, 40},   // both downloaded: the larger
      {0xa, 0xb, 20},
      {0xd, 0xe, 0},
  };
  // Digests 0xd and 0xe are known nowhere. In {0xa, 0xd} the values are -30 and 0, and -30 wins
  // although 0 is larger, because 0 means no offset; in {0xa, 0xb} both exist, so the larger of
  // -30 and 20 is taken.
  for (const Case& c : cases) {
    EXPECT_EQ(s->messageScoreOffset(Digest(c.older), Digest(c.newer)), c.want)
        << c.older << " " << c.newer;
  }
}

TEST_F(ScoreOffsetsTest, TrimmingOverTheLimit) {
  // Old entries come from a change log with old times.
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  {
    std::string text;
    for (unsigned i = 0; i < 5; ++i) {
      // The record carries its own time, which lets the test choose an entry's age. The extra 100
      // seconds put the five entries clearly beyond the stale age.
      OLOffsetRecord::appendAdd(text, Digest(0x1000 + i).c_str(), 16, 1, 1,
                                now - OLScoreOffsets::kStaleAge_s - 100);
    }
    // The log has to be in place before open(), because replay takes place while the store is
    // being constructed.
    ASSERT_TRUE(orlinde_test::WriteFile(changeLog(), text));
  }
  auto s = open();
  s->setMaxMessageOffsets(1000);
  // These entries get the current time, so they are fresh. Together with the five replayed ones
  // they make 105, well below the limit of 1000 set for the filling.
  for (unsigned i = 0; i < 100; ++i) ASSERT_EQ(s->addMessage(1, Digest(i)), 0);
  EXPECT_EQ(s->localCount(), 105u);
  // Under the limit nothing goes, old or not.
  s->setMaxMessageOffsets(105);
  // 105 entries at a limit of 105 are not over it, so even the stale ones stay.
  s->trimExcess();
  EXPECT_EQ(s->localCount(), 105u);
  // Over it the old ones go first; enough then.
  s->setMaxMessageOffsets(102);
  // Three entries too many would be enough to reach 102, but all five stale ones go: 105 - 5 =
  // 100. That is under the limit, so no fresh entry is dropped.
  s->trimExcess();
  EXPECT_EQ(s->localCount(), 100u);
  EXPECT_EQ(s->getMessageScoreOffset(Digest(0x1000)), 0);

  struct Case {
    unsigned entries, limit, left;
  };
  // No entry is stale here, so the number dropped depends on the excess, with a minimum: 111
  // entries at limit 100 lose their excess of 11, while 101 entries, only 1 over, lose 10 and end
  // at 91.
  for (const Case& c : {Case{111, 100, 100}, Case{101, 100, 91}}) {
    // Replay is off so that the second case starts empty, whatever the first one left in the same
    // directory.
    OLScoreOffsets t(nullptr, work_.path(), "", false, false, log_);
    // The high limit keeps the filling from being trimmed, so that the explicit trimExcess() below
    // does all the dropping.
    t.setMaxMessageOffsets(100000);
    for (unsigned i = 0; i < c.entries; ++i) ASSERT_EQ(t.addMessage(1, Digest(i)), 0);
    t.setMaxMessageOffsets(static_cast<int32_t>(c.limit));
    const int32_t counted = t.changeCount();
    t.trimExcess();
    EXPECT_EQ(t.localCount(), c.left) << c.entries;
    // Every dropped entry counts as a change, just like a deletion: 11 in the first case and 10 in
    // the second.
    EXPECT_EQ(t.changeCount(), counted + static_cast<int32_t>(c.entries - c.left));
    // The smallest digests went.
    EXPECT_EQ(t.getMessageScoreOffset(Digest(c.entries - c.left - 1)), 0);
    // These two look-ups sit on either side of the cut. With 111 entries, digests 0 to 10 go, so
    // 10 answers 0 and 11 still answers 1.
    EXPECT_EQ(t.getMessageScoreOffset(Digest(c.entries - c.left)), 1);
  }
}

TEST_F(ScoreOffsetsTest, OffsetsSurviveARestart) {
  {
    auto s = open();
    ASSERT_EQ(s->addMessage(11, Digest(1)), 0);
    ASSERT_EQ(s->addMessage(12, Digest(2)), 0);
    ASSERT_EQ(s->deleteMessage(Digest(2)), 0);
    ASSERT_EQ(s->addAddress(-3, "a@example.com"), 0);
    ASSERT_EQ(s->addAddress(4, "b@example.com"), 0);
    ASSERT_EQ(s->deleteAddress("b@example.com"), 0);
    s->addSpamAddrFrom("a@example.com", 6, true);
    // The log has content while the store is still alive: changes reach the disk as they are made
    // and do not wait for a save.
    EXPECT_GT(SizeOf(changeLog()), 0);
  }
  // The destructor saved: a full file and no change log.
  EXPECT_TRUE(Exists(full()));
  EXPECT_FALSE(Exists(changeLog()));
  // This store has only the full file to read, so the deleted digest and address must be absent
  // from that file; no log is left to delete them again.
  auto s = open();
  EXPECT_EQ(s->getMessageScoreOffset(Digest(1)), 11);
  EXPECT_EQ(s->getMessageScoreOffset(Digest(2)), 0);
  EXPECT_EQ(s->getAddressScoreOffset("a@example.com"), -3);
  EXPECT_EQ(s->getAddressScoreOffset("b@example.com"), 0);
  unsigned from = 0;
  s->getSpamAddrFrom("a@example.com", &from);
  EXPECT_EQ(from, 6u);
  uint64_t totalTo = 0, totalFrom = 0;
  s->history().getTotals64(totalTo, totalFrom);
  EXPECT_EQ(totalFrom, 6u);  // recomputed from the entries
}

TEST_F(ScoreOffsetsTest, ChangeLogReplayKeepsCountsAndIsFolded) {
  {
    auto s = open();
    // The order matters. The count is trained before the save and goes into the full file; the
    // offset and the digest come after it and are found in the change log only.
    s->addSpamAddrFrom("a@example.com", 5, true);
    ASSERT_EQ(s->saveScoreOffsets(), 0);
    ASSERT_EQ(s->addAddress(7, "a@example.com"), 0);
    ASSERT_EQ(s->addMessage(3, Digest(9)), 0);
    // The files as a crash would leave them: the store is not destroyed
    // before they are copied.
    ASSERT_TRUE(orlinde_test::WriteFile(work_.file("full"), orlinde_test::ReadFile(full())));
    ASSERT_TRUE(orlinde_test::WriteFile(work_.file("log"), orlinde_test::ReadFile(changeLog())));
  }
  // Leaving the block destroyed the store, which saved everything and removed the log. Putting the
  // copies back restores the earlier state: an older full file with a log that continues it.
  ASSERT_TRUE(orlinde_test::WriteFile(full(), orlinde_test::ReadFile(work_.file("full"))));
  ASSERT_TRUE(orlinde_test::WriteFile(changeLog(), orlinde_test::ReadFile(work_.file("log"))));
  auto s = open();
  EXPECT_EQ(s->getAddressScoreOffset("a@example.com"), 7);
  unsigned from = 0;
  s->getSpamAddrFrom("a@example.com", &from);
  EXPECT_EQ(from, 5u);  // the journalled offset did not reset the count
  EXPECT_EQ(s->getMessageScoreOffset(Digest(9)), 3);
  // The replayed log was folded into a new full file.
  EXPECT_FALSE(Exists(changeLog()) && SizeOf(changeLog()) > 0);
}

TEST_F(ScoreOffsetsTest, SaveAtTheChangeLimitAndAfterFailures) {
  auto s = open();
  // One change short of the limit, so nothing may have been saved yet. Starting at 1 makes the
  // number of adds kChangeLimit - 1.
  for (unsigned i = 1; i < OLScoreOffsets::kChangeLimit; ++i) ASSERT_EQ(s->addMessage(1, Digest(i)), 0);
  EXPECT_FALSE(Exists(full()));
  EXPECT_EQ(s->changeCount(), OLScoreOffsets::kChangeLimit - 1);
  ASSERT_EQ(s->addMessage(1, Digest(1000)), 0);  // the limit: saved
  EXPECT_TRUE(Exists(full()));
  // After a save during use the log is emptied but still exists; for a missing file SizeOf() would
  // give -1.
  EXPECT_EQ(SizeOf(changeLog()), 0);
  EXPECT_EQ(s->changeCount(), 0);

  // A full file that cannot be replaced: the save fails, is reported, and
  // the change log keeps every change.
  ASSERT_EQ(::unlink(full().c_str()), 0);
  // A directory with the full file's name makes the replacement fail. Permission bits would not
  // do, since they do not stop a test run as root.
  ASSERT_EQ(::mkdir(full().c_str(), 0755), 0);
  ASSERT_EQ(s->addMessage(2, Digest(1)), 0);
  EXPECT_EQ(s->saveScoreOffsets(), -1);
  // The count runs past the limit while saving is impossible. Each add must still return 0,
  // because the change is already in the log.
  for (unsigned i = 0; i < OLScoreOffsets::kChangeLimit + 5; ++i) {
    ASSERT_EQ(s->addMessage(3, Digest(2000 + i)), 0);
  }
  EXPECT_GT(s->changeCount(), OLScoreOffsets::kChangeLimit);
  EXPECT_GT(SizeOf(changeLog()), 0);
  // Once the file can be written, the next due save runs although the
  // count passed the limit long ago.
  ASSERT_EQ(::rmdir(full().c_str()), 0);
  // One more limit's worth of adds is enough for a retry to fall due, wherever the count stands
  // now. A check for a count exactly equal to the limit would never be met again.
  for (unsigned i = 0; i < OLScoreOffsets::kChangeLimit; ++i) {
    ASSERT_EQ(s->addMessage(4, Digest(3000 + i)), 0);
  }
  EXPECT_TRUE(Exists(full()));
  // The count can only be below the limit again if a save succeeded and reset it.
  EXPECT_LT(s->changeCount(), OLScoreOffsets::kChangeLimit);
  s.reset();
  auto again = open();
  // Digest 1 was trained with 1 before the first save and with 2 while saving failed; the later
  // value must win. The next two look-ups cover the changes made during the failures and after
  // them.
  EXPECT_EQ(again->getMessageScoreOffset(Digest(1)), 2);
  EXPECT_EQ(again->getMessageScoreOffset(Digest(2000)), 3);
  EXPECT_EQ(again->getMessageScoreOffset(Digest(3000 + OLScoreOffsets::kChangeLimit - 1)), 4);
}

TEST_F(ScoreOffsetsTest, StoreWithoutReplayNeverOverwritesTheFiles) {
  {
    auto s = open();
    ASSERT_EQ(s->addMessage(21, Digest(1)), 0);
  }
  const std::string before = orlinde_test::ReadFile(full());
  ASSERT_FALSE(before.empty());
  {
    // This store knows nothing of digest 1. If it wrote a full file from its own entries, the 21
    // trained before would be lost, hence the -1 from the save below.
    auto s = open(false);
    ASSERT_EQ(s->addMessage(22, Digest(2)), 0);
    s->addSpamAddrFrom("c@example.com", 1, true);
    EXPECT_EQ(s->saveScoreOffsets(), -1);
  }
  EXPECT_EQ(orlinde_test::ReadFile(full()), before);
  // The full file is unchanged, so the 22 must have come from the change log: a store without
  // replay still appends its changes there.
  auto s = open();
  EXPECT_EQ(s->getMessageScoreOffset(Digest(1)), 21);
  EXPECT_EQ(s->getMessageScoreOffset(Digest(2)), 22);
}

// A child trains in a loop and reports each acknowledged change through a
// pipe; it is killed with SIGKILL at some point, and a new store must hold
// every change the child reported.
TEST_F(ScoreOffsetsTest, AcknowledgedChangesSurviveSigkill) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    OLLog log;
    // The store is never deleted. The child ends by SIGKILL or _exit(), and neither runs
    // destructors, so no final save can help the changes survive.
    auto* s = new OLScoreOffsets(nullptr, dir_.path(), "", false, true, log);
    for (unsigned i = 0;; ++i) {
      // The offsets run from 1 to 97 and are never 0, so a look-up that gives 0 can only mean a
      // lost digest.
      int rc = s->addMessage(static_cast<int32_t>(i % 97) + 1, Digest(i));
      if (rc == 0 && i % 7 == 0) rc = s->addAddress(static_cast<int32_t>(i), "a" + std::to_string(i) + "@example.com");
      // The child is a copy of the test process. It must not return from the test body, or it
      // would run the fixture's clean-up and remove the directory the parent still uses; _exit()
      // leaves at once.
      if (rc != 0) ::_exit(2);
      // The number is sent only after its changes have returned 0, so receiving i acknowledges
      // every change up to and including i.
      if (::write(fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(3);
    }
  }
  ::close(fds[1]);
  // Enough acknowledgements to pass several full saves.
  unsigned last = 0;
  unsigned count = 0;
  while (count < 1500) {
    unsigned i = 0;
    // The parent has closed its own write end, so if the child ends early the read returns 0 and
    // the test fails instead of waiting forever.
    ASSERT_EQ(::read(fds[0], &i, sizeof i), static_cast<ssize_t>(sizeof i));
    last = i;
    ++count;
  }
  // The child may be ahead of the parent, with more numbers waiting in the pipe. Changes after
  // `last` may or may not be on disk and are not checked.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit codes 2 and 3 would mean that training or reporting failed. Only death by the signal
  // shows that the child was still working when it was stopped.
  ASSERT_TRUE(WIFSIGNALED(status));
  ::close(fds[0]);

  auto s = open();
  for (unsigned i = 0; i <= last; ++i) {
    ASSERT_EQ(s->getMessageScoreOffset(Digest(i)), static_cast<int32_t>(i % 97) + 1) << i;
    if (i % 7 == 0) {
      ASSERT_EQ(s->getAddressScoreOffset("a" + std::to_string(i) + "@example.com"),
                static_cast<int32_t>(i))
          << i;
    }
  }
}

TEST_F(ScoreOffsetsTest, EightThreadsTrainReadAndSave) {
  auto s = open();
  constexpr unsigned kThreads = 8;
  constexpr unsigned kPerThread = 400;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, t] {
      for (unsigned i = 0; i < kPerThread; ++i) {
        // The number ranges of the threads do not overlap (400 numbers at steps of 100000), so
        // each digest has a single writer. That is why a thread can expect its own value exactly
        // while the others run.
        const unsigned n = t * 100000 + i;
        EXPECT_EQ(s->addMessage(static_cast<int32_t>(t + 1), Digest(n)), 0);
        EXPECT_EQ(s->getMessageScoreOffset(Digest(n)), static_cast<int32_t>(t + 1));
        // Another thread's digests: 0 or that thread's offset.
        const int32_t other = s->getMessageScoreOffset(Digest(((t + 1) % kThreads) * 100000 + i));
        // 0 is right both before the other thread adds the digest and after it deletes it. Thread
        // 7 looks at thread 0's digests and accepts 0 or 1; any other value would be a mixed-up
        // entry.
        EXPECT_TRUE(other == 0 || other == static_cast<int32_t>((t + 1) % kThreads + 1));
        if (i % 50 == 0) {
          s->addAddress(static_cast<int32_t>(i), "t" + std::to_string(t) + "@example.com");
          s->addSpamAddrFrom("t@example.com", 1, true);
          s->getAddressScoreOffset("x@t" + std::to_string(t) + ".example.com");
        }
        // Thread 0 saves at 0, 100, 200 and 300 while the others keep training, so full saves and
        // logged changes overlap.
        if (t == 0 && i % 100 == 0) {
          EXPECT_EQ(s->saveScoreOffsets(), 0);
        }
        if (i % 3 == 0) {
          EXPECT_EQ(s->deleteMessage(Digest(n)), 0);
        }
      }
    });
  }
  // The threads use `s` by reference, so all of them must have ended before the store is
  // destroyed.
  for (std::thread& th : threads) th.join();
  s.reset();
  auto again = open();
  for (unsigned t = 0; t < kThreads; ++t) {
    for (unsigned i = 0; i < kPerThread; ++i) {
      ASSERT_EQ(again->getMessageScoreOffset(Digest(t * 100000 + i)),
                i % 3 == 0 ? 0 : static_cast<int32_t>(t + 1))
          << t << " " << i;
    }
    // The address was trained at i = 0, 50, up to 350, and the last offset counts.
    EXPECT_EQ(again->getAddressScoreOffset("t" + std::to_string(t) + "@example.com"), 350);
  }
  unsigned from = 0;
  again->getSpamAddrFrom("t@example.com", &from);
  // All threads raise the count of one shared sender: 8 threads with 8 rounds each make 64, and a
  // lost update would show as less.
  EXPECT_EQ(from, kThreads * (kPerThread / 50));
}

// --- Downloaded offsets ---------------------------------------------------------

std::string SetText(const std::vector<std::pair<std::string, const char*>>& records) {
  std::string text = "a:" + std::to_string(records.size()) + ":{";
  int i = 0;
  for (const auto& [digest, offset] : records) {
    // A null offset stands for a deletion. Such a record has three fields instead of four, and the
    // count in front must say so or the text would not parse.
    const bool add = offset != nullptr;
    text += "i:" + std::to_string(i++) + ";a:" + (add ? "4" : "3") + ":{s:6:\"action\";" +
            (add ? "s:3:\"add\";" : "s:6:\"delete\";") + "s:4:\"type\";i:1;s:3:\"key\";s:16:\"" +
            digest + "\";";
    if (add) text += std::string("s:6:\"offset\";i:") + offset + ";";
    text += "}";
  }
  return text + "}";
}

// Adds data-set files with chosen modification times, which decide whether the database is still
// fresh, and stores that answer from memory or from the database.
class DownloadedOffsetsTest : public ScoreOffsetsTest {
 protected:
  // Writes a data-set file with the modification time `mtime`.
  void writeSet(const std::string& name, const std::string& text, time_t mtime) {
    OLgzbf out;
    const std::string path = dir_.file(name);
    ASSERT_TRUE(out.openWrite(path, true, true));
    ASSERT_EQ(out.write(text.data(), static_cast<uint32_t>(text.size())),
              static_cast<int>(text.size()));
    ASSERT_TRUE(out.close());
    struct utimbuf times = {mtime, mtime};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  // Replay is off because only downloaded offsets matter here. The database is kept in the work
  // directory, apart from the data sets, and a reload creates it.
  std::unique_ptr<OLScoreOffsets> store(bool cdb) {
    auto s = open(false);
    s->useCdb.store(cdb);
    s->cdbPath = work_.file(OLScoreOffsets::kCdbName);
    return s;
  }
  bool reload(OLScoreOffsets& s, bool merge, bool incrAllowed, bool* mergeFailed = nullptr) {
    std::string date;
    bool failed = false;
    const bool ok = s.reloadGlobalMessageOffsets(dir_.path(), date, merge, failed, incrAllowed);
    if (mergeFailed != nullptr) *mergeFailed = failed;
    return ok;
  }
  // Over a day back, so that a database built during the test is newer than the sets written with
  // this time.
  const time_t past_ = std::time(nullptr) - 100000;
};

TEST_F(DownloadedOffsetsTest, MemoryModeReadsDataSetFour) {
  writeSet("ol4.bin.full.2020-01-01_00-00-00",
           SetText({{Digest(1), "10"}, {Digest(2), "-20"}, {Digest(3), "30"}}), past_);
  writeSet("ol4.bin.incr.2020-01-02_00-00-00", SetText({{Digest(3), nullptr}, {Digest(4), "40"}}),
           past_);
  writeSet("ol10.bin.full.2020-01-01_00-00-00", SetText({{Digest(1), "99"}}), past_);
  auto s = store(false);
  ASSERT_TRUE(reload(*s, false, true));
  struct Case {
    unsigned digest;
    int want;
  };
  // The incremental file is applied on top of the full one: digest 3 is deleted and 4 added.
  // Digest 1 stays at 10 and not 99, so the "ol10" set has not been read.
  for (const Case& c : {Case{1, 10}, Case{2, -20}, Case{3, 0}, Case{4, 40}, Case{5, 0}}) {
    EXPECT_EQ(s->getGlobalMessageScoreOffset(Digest(c.digest)), c.want) << c.digest;
  }
  EXPECT_EQ(s->getMessageScoreOffset(Digest(1)), 0);  // downloaded offsets are not local
  EXPECT_EQ(s->globalCount(), 3u);
}

TEST_F(DownloadedOffsetsTest, DatabaseModeBuildsAndHonoursIncrementalDeletes) {
  writeSet("ol4.bin.full.2020-01-01_00-00-00",
           SetText({{Digest(1), "10"}, {Digest(2), "-20"}, {Digest(3), "30"}}), past_);
  auto s = store(true);
  // No "ol10.bin" files: the database is built from "ol4.bin".
  ASSERT_TRUE(reload(*s, false, true));
  // In database mode the full file's offsets are not held in memory, so the count is 0 although
  // look-ups find them.
  EXPECT_EQ(s->globalCount(), 0u);
  EXPECT_TRUE(Exists(s->cdbPath));
  EXPECT_EQ(s->getGlobalMessageScoreOffset(Digest(2)), -20);

  // The cdb tool reads the database; keys are scrambled with the mask.
  const auto dump = orlinde_test::RunCommand("cdb -d " + orlinde_test::ShellQuote(s->cdbPath));
  if (dump.status != 0) {
    ADD_FAILURE() << "cdb -d failed";
  } else {
    std::map<std::string, std::string> records;
    size_t at = 0;
    // Each record is dumped as "+klen,dlen:key->data" and a newline. The lengths guide the parsing
    // because a scrambled key may contain any byte, even a separator.
    while (at < dump.out.size() && dump.out[at] == '+') {
      unsigned klen = 0, dlen = 0;
      ASSERT_EQ(std::sscanf(dump.out.c_str() + at, "+%u,%u:", &klen, &dlen), 2);
      at = dump.out.find(':', at) + 1;
      std::string key = dump.out.substr(at, klen);
      // XOR with the same mask undoes itself, so this gives the plain digest again.
      for (char& c : key) c = static_cast<char>(c ^ OLUtils::kScrambleMask);
      records[key] = dump.out.substr(at + klen + 2, dlen);
      // Skips the key, the two bytes of "->", the data and the newline: 16 + 2 + 2 + 1 = 21 bytes
      // for the value "10".
      at += klen + 2 + dlen + 1;
    }
    EXPECT_EQ(records, (std::map<std::string, std::string>{
                           {Digest(1), "10"}, {Digest(2), "-20"}, {Digest(3), "30"}}));
  }

  // A fresh database with an incremental file: only that file is read; its
  // delete hides the database's value and its add is answered from memory.
  writeSet("ol4.bin.incr.2020-01-02_00-00-00", SetText({{Digest(2), nullptr}, {Digest(3), "33"}}),
           past_);
  ASSERT_TRUE(reload(*s, false, true));
  // Only the added digest 3 is counted. The deletion of 2 is remembered without being counted, as
  // it must keep hiding the -20 in the database.
  EXPECT_EQ(s->globalCount(), 1u);
  EXPECT_EQ(s->getGlobalMessageScoreOffset(Digest(1)), 10);
  EXPECT_EQ(s->getGlobalMessageScoreOffset(Digest(2)), 0);
  EXPECT_EQ(s->getGlobalMessageScoreOffset(Digest(3)), 33);

  // A newer full file makes the database stale: rebuilt, memory emptied.
  writeSet("ol4.bin.full.2020-01-03_00-00-00", SetText({{Digest(7), "70"}}), std::time(nullptr) + 100);
  // The time 100 seconds ahead makes the file newer than the database, however quickly the test
  // runs. The incremental file is dated before this full file and no longer contributes.
  ASSERT_TRUE(reload(*s, false, true));
  EXPECT_EQ(s->globalCount(), 0u);
  EXPECT_EQ(s->getGlobalMessageScoreOffset(Digest(7)), 70);
  EXPECT_EQ(s->getGlobalMessageScoreOffset(Digest(1)), 0);
}

TEST_F(DownloadedOffsetsTest, DatabaseAnswersTheLastValueOfAKey) {
  std::unique_ptr<OLCdb::cdb_make> maker;
  const std::string path = work_.file(OLScoreOffsets::kCdbName);
  ASSERT_TRUE(OLCdb::init(path, maker));
  // A constant database may hold several records under one key. A search that stops at the first
  // would give 1 here, while the later -2 is the value in force.
  ASSERT_EQ(OLCdb::cdb_make_add_bl(maker.get(), Digest(5).data(), 16, "1", 1), 0);
  ASSERT_EQ(OLCdb::cdb_make_add_bl(maker.get(), Digest(5).data(), 16, "-2", 2), 0);
  ASSERT_EQ(OLCdb::cdb_make_add_bl(maker.get(), Digest(6).data(), 16, "junk", 4), 0);
  ASSERT_TRUE(OLCdb::finish(maker));
  auto s = store(true);
  int value = 0;
  EXPECT_TRUE(s->getOffsetCDB(Digest(5), value));
  EXPECT_EQ(value, -2);
  EXPECT_FALSE(s->getOffsetCDB(Digest(6), value));
  EXPECT_EQ(s->getGlobalMessageScoreOffset(Digest(5)), -2);
  // The mode is looked at on each look-up: with it switched off the same store asks its memory,
  // which is empty here.
  s->useCdb.store(false);
  EXPECT_EQ(s->getGlobalMessageScoreOffset(Digest(5)), 0);
}

TEST_F(DownloadedOffsetsTest, MergedFilePassesPhpUnserialize) {
  writeSet("ol4.bin.full.2020-01-01_00-00-00",
           SetText({{Digest(1), "10"}, {Digest(2), "-20"}}), past_);
  writeSet("ol4.bin.incr.2020-01-02_00-00-00", SetText({{Digest(1), nullptr}, {Digest(0xff), "5"}}),
           past_);
  auto s = store(false);
  bool mergeFailed = true;
  // Incremental files not allowed: memory mode does not merge.
  ASSERT_TRUE(reload(*s, true, false, &mergeFailed));
  // The merged file is named as a full set but takes the date of the incremental file that went
  // into it.
  const std::string merged = dir_.file("ol4.bin.full.2020-01-02_00-00-00");
  EXPECT_FALSE(Exists(merged));
  ASSERT_TRUE(reload(*s, true, true, &mergeFailed));
  EXPECT_FALSE(mergeFailed);
  ASSERT_TRUE(Exists(merged));
  const std::string text = ReadContainer(merged);
  // Guards the subtraction below, which would wrap around for a text shorter than the 32
  // hexadecimal digits of the MD5 sum at its end.
  ASSERT_GT(text.size(), 32u);
  const std::string body = text.substr(0, text.size() - 32);
  EXPECT_EQ(text.substr(text.size() - 32), OLUtils::getMD5(body));
  if (orlinde_test::RunCommand("php -r 'echo 1;' 2>/dev/null").out != "1") {
    GTEST_SKIP() << "php-cli is not available";
  }
  // The script exits with 1 when unserialize() fails, so the status shows whether PHP accepts the
  // text. It gets the body without the checksum.
  const auto php = orlinde_test::RunCommand(
      "php -r " + orlinde_test::ShellQuote(
                      "$v = unserialize(stream_get_contents(STDIN)); if ($v === false) exit(1);"
                      "foreach ($v as $i => $r) echo $i, ' ', $r['action'], ' ', $r['type'], ' ',"
                      " $r['key'], ' ', $r['offset'], \"\\n\";"),
      body);
  ASSERT_EQ(php.status, 0) << php.out;
  // Digest 1 was deleted and must be gone altogether, not kept as a delete record; the remaining
  // entries are numbered anew from 0.
  EXPECT_EQ(php.out, "0 add 1 " + Digest(2) + " -20\n1 add 1 " + Digest(0xff) + " 5\n");
  // No marker is left behind.
  std::vector<std::string> names;
  OLCache::getFilesList(work_.path(), "ol4.bin", names, true);
  EXPECT_TRUE(names.empty()) << orlinde_test::ShowList(names);

  // An empty map writes the header with 0 and the closing brace.
  s->clearGlobalMessageOffsetCache();
  ASSERT_TRUE(s->phpSerOffsets(work_.file("empty")));
  EXPECT_EQ(ReadContainer(work_.file("empty")), "a:0:{}" + OLUtils::getMD5("a:0:{}"));
}

TEST_F(DownloadedOffsetsTest, FailedReadKeepsTheOffsetsInUse) {
  writeSet("ol4.bin.full.2020-01-01_00-00-00", SetText({{Digest(1), "10"}}), past_);
  auto s = store(true);
  ASSERT_TRUE(reload(*s, false, true));
  // Remembers when the database was written, to show at the end that it was not replaced.
  const time_t built = [&] {
    struct stat st;
    return ::stat(s->cdbPath.c_str(), &st) == 0 ? st.st_mtime : 0;
  }();
  // A newer full file that fails its container check, and an incremental
  // file: the read fails, so nothing is merged or rebuilt.
  ASSERT_TRUE(orlinde_test::WriteFile(dir_.file("ol4.bin.full.2020-01-05_00-00-00"),
                                      "damaged beyond repair"));
  // Its time lies ahead of the database's, so the database looks out of date, and only the failed
  // read can prevent a rebuild.
  writeSet("ol4.bin.incr.2020-01-06_00-00-00", SetText({{Digest(1), nullptr}}),
           std::time(nullptr) + 100);
  bool mergeFailed = false;
  EXPECT_FALSE(reload(*s, true, true, &mergeFailed));
  // The incremental file deletes digest 1, so the 10 shows that it was not applied on its own
  // either.
  EXPECT_EQ(s->getGlobalMessageScoreOffset(Digest(1)), 10);
  EXPECT_FALSE(Exists(dir_.file("ol4.bin.full.2020-01-06_00-00-00")));
  struct stat st;
  ASSERT_EQ(::stat(s->cdbPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, built);
}

}  // namespace
}  // namespace Orlinde
