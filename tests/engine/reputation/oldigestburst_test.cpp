// Digest burst detection under a test clock: verdict thresholds, senders,
// the two-bucket window (rotation, take-over of the previous record, idle
// pauses, lowered timeouts), independent digests, the sender bound, the
// engine's options reaching the detector, and many threads at once.
#include "reputation/oldigestburst.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "core/olengine.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

constexpr const char* kDigest = "0123456789abcdef";

class BurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    burst = std::make_unique<OLDigestBurst>(log);
    burst->setClock([this] { return now.load(); });
  }
  std::string detect(const std::string& from, int64_t at, const std::string& digest = kDigest) {
    now.store(at);
    return burst->ol_burst_detect(from, digest);
  }
  OLDigestBurst::BurstCal record(int bucket, const std::string& digest = kDigest) {
    OLDigestBurst::BurstCal r;
    EXPECT_TRUE(burst->record(digest, bucket, r)) << digest << " in bucket " << bucket;
    return r;
  }

  OLLog log;
  std::atomic<int64_t> now{1000};
  std::unique_ptr<OLDigestBurst> burst;
};

TEST_F(BurstTest, VerdictsByCountAndSenders) {
  const struct {
    const char* what;
    int32_t threshold, fromThreshold;
    std::vector<std::string> senders;  // one message each, in order
    std::vector<std::string> want;     // verdict of each message
  } cases[] = {
      {"below the threshold nothing; from it on bulk (one sender)", 3, 2,
       {"a", "a", "a", "a"}, {"", "", "bulk", "bulk"}},
      {"two distinct senders reach the sender threshold: defer", 3, 2,
       {"a", "b", "a", "b"}, {"", "", "defer", "defer"}},
      {"only empty senders: bulk", 2, 1, {"", "", ""}, {"", "bulk", "bulk"}},
      {"threshold 0 and 1 give a verdict from the first message", 0, 2, {"a"}, {"bulk"}},
      {"threshold 1", 1, 1, {"a"}, {"defer"}},
      {"negative count threshold: never", -1, 2, {"a", "a", "a"}, {"", "", ""}},
      {"negative sender threshold: always bulk", 2, -1, {"a", "b", "c"}, {"", "bulk", "bulk"}},
  };
  for (const auto& c : cases) {
    SetUp();
    burst->threshold.store(c.threshold);
    burst->fromThreshold.store(c.fromThreshold);
    for (size_t i = 0; i < c.senders.size(); ++i) {
      EXPECT_EQ(detect(c.senders[i], 1000 + static_cast<int64_t>(i)), c.want[i])
          << c.what << ", message " << i + 1;
    }
  }
  // The default thresholds: the 20th message of one sender is bulk.
  SetUp();
  for (int i = 1; i <= 21; ++i) {
    EXPECT_EQ(detect("s@x.example", 1000), i < 20 ? "" : "bulk") << "message " << i;
  }
}

TEST_F(BurstTest, RotationAndTheSlidingWindow) {
  // First detection rotates: current bucket 1, next rotation 1300.
  detect("", 1000);
  EXPECT_EQ(burst->current(), 1);
  EXPECT_EQ(burst->nextRotation(), 1300);
  detect("", 1200);
  OLDigestBurst::BurstCal r = record(1);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.expiry, 1300);
  detect("", 1300);
  EXPECT_EQ(burst->current(), 1) << "1300 is not later than 1300";
  EXPECT_EQ(record(1).count, 3);
  // 1350 rotates; the old record (expiry 1300) is dropped, not added.
  detect("", 1350);
  EXPECT_EQ(burst->current(), 0);
  EXPECT_EQ(burst->nextRotation(), 1650);
  r = record(0);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.expiry, 1650);
  OLDigestBurst::BurstCal gone;
  EXPECT_FALSE(burst->record(kDigest, 1, gone));
}

TEST_F(BurstTest, UnexpiredPreviousRecordIsTakenOver) {
  const std::string other = "ffffffffffffffff";
  detect("", 1000, other);  // another digest causes the first rotation
  detect("a", 1100);        // expiry 1400
  detect("a", 1200);
  detect("b", 1350);  // rotation at 1350: counts carried over
  OLDigestBurst::BurstCal r = record(0);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.expiry, 1650);
  EXPECT_EQ(r.from.at("a"), 2);
  EXPECT_EQ(r.from.at("b"), 1);
  OLDigestBurst::BurstCal gone;
  EXPECT_FALSE(burst->record(kDigest, 1, gone)) << "the previous record is removed";
  // Rotations by other traffic; the digest recurs before each record's
  // expiry, so it keeps its counts across periods.
  detect("", 1651, other);  // rotation, next 1951; record expiry 1650 has passed
  detect("", 1660);
  EXPECT_EQ(record(burst->current()).count, 1) << "recurring after the expiry starts anew";
  detect("", 1952, other);  // rotation, next 2252; record expiry 1960
  detect("", 1955);
  r = record(burst->current());
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.expiry, 2255);
}

TEST_F(BurstTest, IdlePauseRotatesOnceAndEmptiesOldBuckets) {
  const std::string other = "eeeeeeeeeeeeeeee";
  detect("", 1000);
  detect("", 1250, other);
  // A long pause: the first detection rotates once, whatever the pause.
  detect("", 100000, other);
  EXPECT_EQ(burst->current(), 0);
  EXPECT_EQ(burst->nextRotation(), 100300);
  EXPECT_EQ(record(0, other).count, 1) << "the old record had expired";
  EXPECT_EQ(record(1).count, 1) << "an unseen digest stays in the previous bucket";
  detect("", 100001);
  EXPECT_EQ(record(0).count, 1) << "its expired record is dropped, not added";
  OLDigestBurst::BurstCal r;
  EXPECT_FALSE(burst->record(kDigest, 1, r));
  // Rotations done by other digests reach every digest's records: one
  // rotation makes a record previous, the second empties it.
  const std::string third = "cccccccccccccccc";
  detect("", 100002, third);
  detect("", 100400, other);
  EXPECT_EQ(record(0, third).count, 1);
  detect("", 100800, other);
  EXPECT_FALSE(burst->record(third, 0, r));
  EXPECT_FALSE(burst->record(third, 1, r));
}

TEST_F(BurstTest, LoweredTimeoutRestartsAnExpiredCurrentRecord) {
  detect("a", 1000);
  detect("b", 1010);
  EXPECT_EQ(record(1).count, 2);
  burst->timeout_s.store(5);
  // Records started now live 5 seconds, while the bucket rotates at 1300.
  const std::string d = "dddddddddddddddd";
  detect("c", 1201, d);
  detect("e", 1206, d);  // at the expiry: still counted
  EXPECT_EQ(record(1, d).count, 2);
  detect("c", 1207, d);  // past it: restarts, keeps its senders
  const OLDigestBurst::BurstCal r = record(1, d);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.expiry, 1212);
  EXPECT_EQ(r.from.size(), 2u);
  EXPECT_EQ(r.from.at("c"), 1);
}

// Sender texts around the length kept inside a slot, differing only in their
// last byte, counted against a plain map through the table's growth and the
// take-over of the previous record.
TEST_F(BurstTest, SenderCountsMatchAReference) {
  burst->threshold.store(1000000);
  std::vector<std::string> senders;
  for (size_t length : {1, 35, 36, 37, 80, 300}) {
    for (char last = '0'; last <= '9'; ++last) senders.push_back(std::string(length - 1, 'x') + last);
  }
  std::map<std::string, int64_t> want;
  detect("", 1000, "ffffffffffffffff");  // the first rotation, next at 1300
  uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    const std::string& from = senders[(x >> 8) % senders.size()];
    detect(from, 1100);
    ++want[from];
  }
  detect("late", 1350);  // rotation: the record of 1100 moves over
  ++want["late"];
  const OLDigestBurst::BurstCal r = record(burst->current());
  EXPECT_EQ(r.count, 3001);
  const std::map<std::string, int64_t> got(r.from.begin(), r.from.end());
  EXPECT_EQ(got, want);
}

TEST_F(BurstTest, DigestsAreIndependentAndSendersBounded) {
  burst->threshold.store(2);
  EXPECT_EQ(detect("a", 1000, "1111111111111111"), "");
  EXPECT_EQ(detect("a", 1000, "1111111111111111"), "bulk");
  EXPECT_EQ(detect("a", 1000, "2222222222222222"), "") << "a verdict for one digest says nothing of the next";
  for (size_t i = 0; i < OLDigestBurst::kMaxSenders + 50; ++i) {
    detect("s" + std::to_string(i) + "@x.example", 1000);
  }
  const OLDigestBurst::BurstCal r = record(1);
  EXPECT_EQ(r.count, static_cast<int64_t>(OLDigestBurst::kMaxSenders + 50));
  EXPECT_EQ(r.from.size(), OLDigestBurst::kMaxSenders);
}

// Many threads on shared and private digests: no count is lost.
TEST_F(BurstTest, ManyThreadsCountEveryMessage) {
  burst->threshold.store(1000000);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = std::string(15, 'a') + static_cast<char>('0' + t);
      for (int i = 0; i < kPerThread; ++i) {
        burst->ol_burst_detect("s" + std::to_string(t), kDigest);
        burst->ol_burst_detect("", own);
      }
    });
  }
  for (auto& t : threads) t.join();
  const OLDigestBurst::BurstCal shared = record(burst->current());
  EXPECT_EQ(shared.count, kThreads * kPerThread);
  EXPECT_EQ(shared.from.size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(record(burst->current(), std::string(15, 'a') + static_cast<char>('0' + t)).count, kPerThread);
  }
}

TEST(BurstEngineTest, OptionsReachTheDetector) {
  orlinde_test::TempDir dir("orlinde_burst_engine");
  OLEngine e(dir.path());
  ASSERT_EQ(e.setOption("burst_detect_threshold", "7", true), 0);
  ASSERT_EQ(e.initialize(), 0);
  EXPECT_EQ(e.digestBurst().threshold.load(), 7);
  EXPECT_EQ(e.digestBurst().fromThreshold.load(), 2);
  EXPECT_EQ(e.digestBurst().timeout_s.load(), 300);
  ASSERT_EQ(e.setOption("burst_from_threshold", "4", true), 0);
  ASSERT_EQ(e.setOption("burst_detect_timeout", "60", true), 0);
  ASSERT_EQ(e.reloadOptions(), 0);
  EXPECT_EQ(e.digestBurst().fromThreshold.load(), 4);
  EXPECT_EQ(e.digestBurst().timeout_s.load(), 60);
}

}  // namespace
}  // namespace Orlinde
