// The message walk through the public interface: headers, Subject and From
// values, body parts with their transfer encodings, attached messages, the
// boundary limit, the throttle's body skipping and the pre-filter bit mask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psdk_scan_util.h"

namespace psdk_test {
namespace {

// Pattern types of table rows the cases hit: BODY row 1 ("won"), FROM row
// 1524 (an address at a .info domain), SUBJECT row 1103 ("FREE" and two
// non-word characters), XMAILER row 1633 ("The Bat!").
constexpr int kBodyWon = 18523;
constexpr int kFromInfo = 21595;
constexpr int kSubjectFree = 33884;
constexpr int kXMailerBat = 12290;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx_ = psdk_init(2, 0); ASSERT_NE(ctx_, nullptr); }
  void TearDown() override { psdk_close(ctx_); }
  ScanResult Scan(const std::string &msg) {
    ScanResult r = ScanWhole(ctx_, msg);
    EXPECT_TRUE(r.started);
    return r;
  }
  PSDK ctx_ = nullptr;
};

TEST_F(WalkTest, SinglePartMessage) {
  const std::string msg =
      "From: Someone <someone@spam.info>\r\n"
      "Subject: FREE!! stuff\r\n"
      "X-Mailer: The Bat!\r\n"
      "Content-Type: text/plain; charset=\"utf-8\"\r\n"
      "\r\n"
      "You won. You won again.\r\n";
  ScanResult r = Scan(msg);
  EXPECT_EQ(r.rc, 0);
  const std::vector<Hit> want = {
      {PSDK_TYPE_CHARSET, 1, "UTF-8"},
      {kXMailerBat, 1, "The Bat!"},
      {kBodyWon, 2, "won"},
      {kFromInfo, 1, "@spam.info>"},
      {kSubjectFree, 1, "FREE!!"},
  };
  EXPECT_EQ(r.hits, want) << ShowHits(r.hits);
  const psdk_sum_processed *t = psdk_get_sum_processed(ctx_);
  EXPECT_EQ(t->parts_processed, 1);
  EXPECT_EQ(t->msg_processed, 1);
  EXPECT_EQ(t->msgs_total, 1);
}

}  // namespace
}  // namespace psdk_test
