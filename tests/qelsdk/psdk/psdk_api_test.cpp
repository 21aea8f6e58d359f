// The pattern scanner's context: hit-table sizes, the target throughput,
// the mapping between pattern types and table rows, the hit table's counts
// and eviction order, the pool, and the alert settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "psdk_internal.h"
#include "psdk_scan_util.h"
#include "psdk_table_internal.h"

namespace psdk_test {
namespace {

TEST(PsdkContext, HitTableSizes) {
  const struct {
    int tablesize;
    unsigned entries;
  } cases[] = {{0, 4096}, {33, 4096}, {32, 32768}, {1, 1024}};
  for (const auto &c : cases) {
    PSDK ctx = psdk_init(2, c.tablesize);
    ASSERT_NE(ctx, nullptr) << c.tablesize;
    EXPECT_EQ(ctx->scanners[0].scan_hash.nMaxHashSize, c.entries) << c.tablesize;
    psdk_close(ctx);
  }
  EXPECT_EQ(psdk_init(-1, 0), nullptr);
  EXPECT_EQ(psdk_init(2, -1), nullptr);
  PSDK no_pool = psdk_init(0, 0);
  ASSERT_NE(no_pool, nullptr) << "a context for the table functions only";
  char msg[] = "Subject: x\r\n\r\nbody\0\0";
  EXPECT_EQ(psdk_start_process_message(no_pool, msg, 16), nullptr);
  EXPECT_EQ(psdk_process_message(no_pool, msg, 16), 1);
  psdk_close(no_pool);
  EXPECT_EQ(psdk_close(nullptr), 0);
}

TEST(PsdkContext, TargetThroughput) {
  PSDK ctx = psdk_init(1, 0);
  ASSERT_NE(ctx, nullptr);
  const struct {
    int target, rc, stored;
  } cases[] = {{65535, 0, 65535}, {65536, 6, 65535}, {-1, 6, 65535}, {0, 0, 0}, {1, 0, 1}};
  for (const auto &c : cases) {
    EXPECT_EQ(psdk_set_target_throughput(ctx, c.target), c.rc) << c.target;
    EXPECT_EQ(ctx->target_throughput, c.stored) << c.target;
  }
  psdk_close(ctx);
}

TEST(PsdkContext, TypesAndRows) {
  const char *const *rows = nullptr;
  EXPECT_EQ(psdk_supported_regexes(&rows), PSDK_REGEX_COUNT);
  ASSERT_NE(rows, nullptr);
  const int *mappings = nullptr;
  EXPECT_EQ(psdk_mappings(&mappings), PSDK_TYPED_ROW_COUNT);
  for (int i = 0; i < PSDK_TYPED_ROW_COUNT; ++i) ASSERT_EQ(mappings[i], 0) << i;
  const struct {
    int type;
    int row;  // 0: no row
  } cases[] = {
      {18523, 1},       // first BODY row
      {19623, 1101},    // last BODY row
      {18522, 0},       {19624, 0},  // past the BODY rows: no row of another part
      {21594, 0},       {21595, 1524}, {21702, 1631}, {21703, 0},
      {33883, 1102},    {34304, 1523}, {34305, 0},
      {12289, 1632},    {12377, 1720}, {12378, 0},
      {20243, 0},       {-1, 0},       {70000, 0},
  };
  for (const auto &c : cases) {
    const char *text = psdk_regex_for_token(c.type);
    if (c.row == 0) {
      EXPECT_EQ(text, nullptr) << c.type;
    } else {
      EXPECT_EQ(text, rows[c.row - 1]) << c.type;
    }
    EXPECT_EQ(psdk_mapping_for_token(c.type), 0) << c.type;
  }
  EXPECT_STREQ(psdk_regex_for_token(18523), "BODY:won");
}

TEST(PsdkContext, HitTableCountsAndEviction) {
  PSDK ctx = psdk_init(1, 1);
  ASSERT_NE(ctx, nullptr);
  char msg[] = "\0\0";
  PSDK_SCANNER s = psdk_start_process_message(ctx, msg, 0);
  ASSERT_NE(s, nullptr);
  STAT_HASHTABLE *t = &psdk_pooled_of(s)->scan_hash;
  // Same type and text: one entry counted twice; another text: a second one.
  ASSERT_EQ(psdk_msg_incr(t, "won", 3, 18523), 0);
  ASSERT_EQ(psdk_msg_incr(t, "won", 3, 18523), 0);
  ASSERT_EQ(psdk_msg_incr(t, "Won", 3, 18523), 0);
  ASSERT_EQ(psdk_msg_incr(t, " raw subject", 12, PSDK_TYPE_RAW_SUBJECT), 0);
  std::vector<Hit> hits = ReadHits(s);
  EXPECT_EQ(psdk_scanned_stats_count(s), 3);
  // Lowest rank first: the raw Subject entry went in below the others.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (Hit{PSDK_TYPE_RAW_SUBJECT, 1, " raw subject"}));
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits[1], (Hit{18523, 1, "Won"}));
  EXPECT_EQ(hits[2], (Hit{18523, 2, "won"}));

  // Filled to its 1024 entries, the table gives up the raw Subject entry
  // first when one more comes.
  const unsigned capacity = t->nMaxHashSize;
  for (unsigned i = 0; i + 3 < capacity; ++i) {
    const std::string text = "cs" + std::to_string(i);
    ASSERT_EQ(psdk_msg_incr(t, text.data(), static_cast<int>(text.size()), PSDK_TYPE_CHARSET), 0);
  }
  ASSERT_EQ(psdk_msg_incr(t, "one more", 8, PSDK_TYPE_CHARSET), 0);
  hits = ReadHits(s);
  EXPECT_EQ(hits.size(), capacity);
  EXPECT_TRUE(OfType(hits, PSDK_TYPE_RAW_SUBJECT).empty());
  EXPECT_EQ(OfType(hits, 18523).size(), 2u);
  psdk_end_process_message(s);

  // The next message starts with an empty table.
  s = psdk_start_process_message(ctx, msg, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(psdk_scanned_stats_count(s), 0);
  PSDK_TOKEN_ITERATOR it;
  EXPECT_EQ(psdk_table_first(s, &it), nullptr);
  psdk_end_process_message(s);
  psdk_close(ctx);
}

TEST(PsdkContext, StartWaitsForAFreeScanner) {
  PSDK ctx = psdk_init(1, 0);
  ASSERT_NE(ctx, nullptr);
  std::string a = "Subject: a\r\n\r\nwon";
  a.append(2, '\0');
  std::string b = a;
  PSDK_SCANNER first = psdk_start_process_message(ctx, a.data(), static_cast<int>(a.size() - 2));
  ASSERT_NE(first, nullptr);
  PSDK_SCANNER second = nullptr;
  std::thread waiter([&] {
    // Blocks until the main thread gives the only scanner back.
    second = psdk_start_process_message(ctx, b.data(), static_cast<int>(b.size() - 2));
  });
  EXPECT_EQ(psdk_scan_message(first), 0);
  psdk_end_process_message(first);
  waiter.join();
  EXPECT_EQ(second, first) << "the one scanner of the pool";
  EXPECT_EQ(psdk_scan_message(second), 0);
  EXPECT_EQ(ReadHits(second).size(), 1u);
  psdk_end_process_message(second);
  // Start, scan and end in one call only feed the totals.
  EXPECT_EQ(psdk_process_message(ctx, a.data(), static_cast<int>(a.size() - 2)), 0);
  EXPECT_EQ(psdk_get_sum_processed(ctx)->msgs_total, 3);
  EXPECT_EQ(psdk_get_sum_processed(ctx)->msg_processed, 3);
  psdk_close(ctx);
}

// The throttle's controller over batches of eight messages whose duration
// is set through their start time: two seconds in the past (a batch
// throughput of 0 messages per second, slower than the target) or in the
// future (no measurable time: 262140 per second). The controller's window averages over every batch, so
// the fast batches take a while to outweigh the slow ones.
class ThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = psdk_init(1, 0);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { psdk_close(ctx_); }
  void Batch(bool slow) {
    for (int i = 0; i < 8; ++i) {
      char msg[] = "\0\0";
      PSDK_SCANNER s = psdk_start_process_message(ctx_, msg, 0);
      ASSERT_NE(s, nullptr);
      struct timeval now;
      gettimeofday(&now, nullptr);
      now.tv_sec += slow ? -2 : 100;
      psdk_pooled_of(s)->msg_start_time = now;
      psdk_end_process_message(s);
    }
  }
  const psdk_pooled &Scanner() const { return ctx_->scanners[0]; }
  PSDK ctx_ = nullptr;
};

TEST_F(ThrottleTest, TargetsZeroAndOneNeverSkip) {
  for (int target : {0, 1}) {
    ASSERT_EQ(psdk_set_target_throughput(ctx_, target), 0);
    for (int i = 0; i < 4; ++i) Batch(true);
    EXPECT_EQ(Scanner().skip_bodies, 0) << target;
    EXPECT_EQ(Scanner().skip_messages, 0) << target;
    EXPECT_EQ(psdk_get_sum_processed(ctx_)->min_throughput, 0) << target;
  }
  // Target 1 still sums the time: 32 messages of two seconds each.
  EXPECT_GE(psdk_get_sum_processed(ctx_)->time_total_sec, 64);
  EXPECT_LT(psdk_get_sum_processed(ctx_)->time_total_usec, 1000000);
}

TEST_F(ThrottleTest, SlowBatchesSkipBodiesFirstThenMessages) {
  ASSERT_EQ(psdk_set_target_throughput(ctx_, 100), 0);
  int64_t last = 0;
  int batches = 0;
  // Bodies climb to "every body" before any message is skipped.
  while (Scanner().skip_bodies < PSDK_SKIP_EVERY && batches < 100) {
    Batch(true);
    ++batches;
    EXPECT_GT(Scanner().skip_bodies, last) << batches;
    EXPECT_EQ(Scanner().skip_messages, 0) << batches;
    last = Scanner().skip_bodies;
  }
  ASSERT_EQ(Scanner().skip_bodies, PSDK_SKIP_EVERY);
  for (int i = 0; i < 100 && Scanner().skip_messages < PSDK_SKIP_MESSAGES_MAX; ++i) Batch(true);
  EXPECT_EQ(Scanner().skip_messages, PSDK_SKIP_MESSAGES_MAX) << "capped below every message";
  EXPECT_EQ(Scanner().skip_bodies, PSDK_SKIP_EVERY);

  // Fast batches give messages back first, then bodies.
  Batch(false);
  EXPECT_EQ(psdk_get_sum_processed(ctx_)->max_throughput, 0) << "no measured time, no maximum";
  EXPECT_EQ(psdk_get_sum_processed(ctx_)->min_throughput, 262140);
  for (int i = 0; i < 5000 && Scanner().skip_messages > 0; ++i) {
    ASSERT_EQ(Scanner().skip_bodies, PSDK_SKIP_EVERY);
    Batch(false);
  }
  EXPECT_EQ(Scanner().skip_messages, 0);
  for (int i = 0; i < 5000 && Scanner().skip_bodies > 0; ++i) Batch(false);
  EXPECT_EQ(Scanner().skip_bodies, 0);
  const psdk_sum_processed *t = psdk_get_sum_processed(ctx_);
  EXPECT_EQ(t->msg_processed + t->msg_skipped, t->msgs_total);
}

TEST(PsdkContext, NullArguments) {
  EXPECT_EQ(psdk_scan_message(nullptr), -1);
  EXPECT_EQ(psdk_end_process_message(nullptr), 0);
  EXPECT_EQ(psdk_table_next(nullptr), nullptr);
  EXPECT_EQ(psdk_token_type(nullptr), 0);
  EXPECT_EQ(psdk_token_counter(nullptr), 0);
  EXPECT_EQ(psdk_token_value(nullptr), nullptr);
  EXPECT_EQ(psdk_get_sum_processed(nullptr), nullptr);
  EXPECT_EQ(psdk_get_pre_filter_bitmask(nullptr), nullptr);
  EXPECT_EQ(psdk_scanned_stats_count(nullptr), 0);
  PSDK ctx = psdk_init(1, 0);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(psdk_start_process_message(ctx, nullptr, 0), nullptr);
  char msg[] = "x\0\0";
  EXPECT_EQ(psdk_start_process_message(ctx, msg, -1), nullptr);
  // The failed starts lost no scanner.
  PSDK_SCANNER s = psdk_start_process_message(ctx, msg, 1);
  EXPECT_NE(s, nullptr);
  psdk_end_process_message(s);
  psdk_close(ctx);
}

// A stand-in mail program that records that it ran.
class AlertSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = psdk_init(0, 0);
    ASSERT_NE(ctx_, nullptr);
    program_ = dir_.file("mailer.sh");
    ran_ = dir_.file("ran");
    ASSERT_TRUE(orlinde_test::WriteFile(program_, "#!/bin/sh\ncat > " + ran_ + "\n"));
    ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
  }
  void TearDown() override { psdk_close(ctx_); }
  bool Ran() const { return orlinde_test::TryReadFile(ran_).has_value(); }
  orlinde_test::TempDir dir_{"orlinde_psdk_alert"};
  PSDK ctx_ = nullptr;
  std::string program_, ran_;
};

TEST_F(AlertSettings, OffUntilARecipientIsSet) {
  EXPECT_STREQ(ctx_->email_to, "") << "no built-in recipient";
  EXPECT_STREQ(ctx_->sendmail, "/usr/sbin/sendmail");
  EXPECT_EQ(psdk_send_alert(ctx_, "s", "b"), 1);
  psdk_set_alert(ctx_, "admin@example.org", program_.c_str());
  psdk_set_alert(ctx_, nullptr, "/elsewhere");
  EXPECT_STREQ(ctx_->email_to, "");
  EXPECT_EQ(ctx_->sendmail, program_) << "a NULL address keeps the path";
  EXPECT_EQ(psdk_send_alert(ctx_, "s", "b"), 1);
  EXPECT_FALSE(Ran());
  const std::string long_addr(2000, 'a');
  psdk_set_alert(ctx_, long_addr.c_str(), nullptr);
  EXPECT_EQ(std::string(ctx_->email_to).size(), static_cast<size_t>(PSDK_ALERT_FIELD_MAX));
}

TEST_F(AlertSettings, RefusedBeforeAnyProgramRuns) {
  const struct {
    const char *label;
    const char *rcpt;
    const char *subject;
    std::string program;
  } cases[] = {
      {"CR in the recipient", "a@example.org\rBcc: x@example.org", "s", program_},
      {"LF in the recipient", "a@example.org\nBcc: x@example.org", "s", program_},
      {"LF in the subject", "a@example.org", "s\nBcc: x@example.org", program_},
      {"relative program path", "a@example.org", "s", "mailer.sh"},
      {"missing program", "a@example.org", "s", dir_.file("none")},
  };
  for (const auto &c : cases) {
    psdk_set_alert(ctx_, c.rcpt, c.program.c_str());
    EXPECT_EQ(psdk_send_alert(ctx_, c.subject, "body"), 1) << c.label;
    EXPECT_FALSE(Ran()) << c.label;
  }
  psdk_set_alert(ctx_, "a@example.org", program_.c_str());
  EXPECT_EQ(psdk_send_alert(ctx_, "fine", "body"), 0);
  EXPECT_EQ(orlinde_test::ReadFile(ran_), "To: a@example.org\r\nSubject: fine\r\n\r\nbody");
}

}  // namespace
}  // namespace psdk_test
