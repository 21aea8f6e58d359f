// The message walk through the public interface: headers, Subject and From
// values, body parts with their transfer encodings, attached messages, the
// boundary limit, the throttle's body skipping and the pre-filter bit mask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psdk_internal.h"
#include "psdk_scan_util.h"
#include "psdk_table_internal.h"

namespace psdk_test {
namespace {

// Pattern types of table rows the cases hit: BODY row 1 ("won"), FROM row
// 1524 (an address at a .info domain), SUBJECT row 1103 ("FREE" and two
// non-word characters), XMAILER row 1633 ("The Bat!").
constexpr int kBodyWon = 18523;
constexpr int kFromInfo = 21595;
constexpr int kSubjectFree = 33884;
constexpr int kXMailerBat = 12290;
// The last body keyword ("lottery's casino") also counts as a hit.
constexpr int kLastBodyKeywordHit = (PSDK_KEYWORD_TOKEN_BASE + PSDK_BODY_KEYWORD_COUNT - 1 -
                                     PSDK_HIT_TOKEN_OFFSET) & 0xFFFF;

// The cases that name rows above were written for the committed table; a
// library built with another table (ORLINDE_PSDK_TABLE) skips them.
bool CommittedTableBuiltIn() {
  return std::string(ORLINDE_SOURCE_DIR) + "/qelsdk/psdk/psdk_patterns.txt" == ORLINDE_PSDK_TABLE;
}
#define SKIP_UNLESS_COMMITTED_TABLE()                                                   \
  if (!CommittedTableBuiltIn())                                                         \
  GTEST_SKIP() << "the cases name rows of the committed table; " ORLINDE_PSDK_TABLE \
                  " was built in"

// The start value of the bit mask with the bits of `keywords` (numbers in
// the keyword lists, body list first) set.
std::vector<unsigned char> MaskWith(std::initializer_list<int> keywords) {
  std::vector<unsigned char> m(PSDK_PREFILTER_BYTES);
  psdk_init_bitmask(m.data());
  for (int k : keywords) {
    const psdk_bit_pair *pairs = nullptr;
    const int n = psdk_keyword_bits_of(&psdk_table_main, PSDK_KEYWORD_TOKEN_BASE + k, &pairs);
    for (int i = 0; i < n; ++i) m[pairs[i].byte] |= pairs[i].mask;
  }
  return m;
}

std::string Multipart(const std::string &boundary, const std::vector<std::string> &parts) {
  std::string m = "Subject: parts\r\nContent-Type: multipart/mixed; boundary=\"" + boundary +
                  "\"\r\n\r\npreamble\r\n";
  for (const std::string &p : parts) m += "--" + boundary + "\r\n" + p + "\r\n";
  return m + "--" + boundary + "--\r\n";
}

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
  SKIP_UNLESS_COMMITTED_TABLE();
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

TEST_F(WalkTest, PartsAndEncodings) {
  const std::string text = "Content-Type: text/plain; charset=us-ascii\r\n\r\nwon once";
  // "You won" base64-encoded, and quoted-printable with a soft break.
  const std::string b64 =
      "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: base64\r\n"
      "\r\nWW91IHdvbg==";
  const std::string qp =
      "Content-Type: text/html; charset=windows-1252\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\nYou w=\r\non";
  const std::string image =
      "Content-Type: image/png; name=x.png\r\nContent-Transfer-Encoding: base64\r\n\r\nd29u";
  const std::string attached =
      "Content-Type: message/rfc822\r\n\r\n" +
      Multipart("inner", {"Content-Type: text/plain; charset=koi8-r\r\n\r\nwon inside"});
  const std::string after = "Content-Type: text/plain; charset=utf-8\r\n\r\nafter: won";
  ScanResult r = Scan(Multipart("outer", {text, b64, qp, image, attached, after}));
  EXPECT_EQ(r.rc, 0);
  const std::vector<Hit> want = {
      {PSDK_TYPE_CHARSET, 1, "ISO-8859-1"}, {PSDK_TYPE_CHARSET, 1, "KOI8-R"},
      {PSDK_TYPE_CHARSET, 1, "US-ASCII"},   {PSDK_TYPE_CHARSET, 1, "UTF-8"},
      {PSDK_TYPE_CHARSET, 1, "WINDOWS-1252"}, {kBodyWon, 5, "won"},
  };
  EXPECT_EQ(r.hits, want) << ShowHits(r.hits);
  const psdk_sum_processed *t = psdk_get_sum_processed(ctx_);
  // Scanned: text, base64, qp, the attached message, its text part, the
  // part after it. Skipped: the two preambles (bodies of the multipart
  // containers) and the image.
  EXPECT_EQ(t->parts_processed, 6);
  EXPECT_EQ(t->parts_skipped, 3);
}

TEST_F(WalkTest, AttachedMessageEndingInItsHeaders) {
  // The attached message has no body; the enclosing message goes on.
  const std::string attached = "Content-Type: message/rfc822\r\n\r\nX-Mailer: The Bat!";
  const std::string after = "Content-Type: text/plain\r\n\r\nwon";
  ScanResult r = Scan(Multipart("b", {attached, after}));
  const std::vector<Hit> want = {{kXMailerBat, 1, "The Bat!"}, {kBodyWon, 1, "won"}};
  EXPECT_EQ(r.hits, want) << ShowHits(r.hits);
}

TEST_F(WalkTest, BoundaryLengthLimit) {
  const std::string body = "Content-Type: text/plain\r\n\r\nwon";
  for (size_t len : {size_t{1001}, size_t{1002}}) {
    const std::string bound(len, 'b');
    // A hit before the boundary parameter stays even when the walk stops.
    ScanResult r = Scan("X-Mailer: The Bat!\r\n" + Multipart(bound, {body}));
    EXPECT_EQ(r.rc, 0);
    const bool accepted = len <= PSDK_MAX_BOUNDARY;
    EXPECT_EQ(OfType(r.hits, kXMailerBat).size(), 1u) << len;
    EXPECT_EQ(OfType(r.hits, kBodyWon).size(), accepted ? 1u : 0u) << len;
  }
}

TEST_F(WalkTest, SubjectAndFromValues) {
  SKIP_UNLESS_COMMITTED_TABLE();
  struct Case {
    const char *label;
    std::string headers;
    std::vector<Hit> want;
  } cases[] = {
      {"plain Subject", "Subject: FREE!! now", {{kSubjectFree, 1, "FREE!!"}}},
      {"encoded Subject", "Subject: =?utf-8?B?RlJFRSEh?=", {{kSubjectFree, 1, "FREE!!"}}},
      {"unknown encoding letter: the raw value",
       "Subject: =?utf-8?X?FREE!!?=",
       {{PSDK_TYPE_RAW_SUBJECT, 1, " =?utf-8?X?FREE!!?="}}},
      {"encoded From", "From: =?utf-8?Q?bob=40x.info?=", {{kFromInfo, 1, "@x.info"}}},
      {"undecodable From: the whole raw value",
       "From: =?utf-8?X?Bob?= <bob@x.info>",
       {{PSDK_TYPE_RAW_FROM, 1, " =?utf-8?X?Bob?= <bob@x.info>"}}},
      {"one-character charset is no hit", "Content-Type: text/plain; charset=a", {}},
  };
  for (const Case &c : cases) {
    ScanResult r = Scan(c.headers + "\r\n\r\nok\r\n");
    EXPECT_EQ(r.rc, 0) << c.label;
    EXPECT_EQ(r.hits, c.want) << c.label << ": " << ShowHits(r.hits);
  }
}

TEST_F(WalkTest, PrefilterBitmask) {
  SKIP_UNLESS_COMMITTED_TABLE();
  struct Case {
    const char *label;
    std::string msg;
    std::vector<unsigned char> want;
  } cases[] = {
      {"no keyword", "Subject: hi\r\n\r\nplain text\r\n", MaskWith({})},
      {"body keyword", "Subject: hi\r\n\r\nget a COUPON\r\n", MaskWith({1})},
      {"subject keyword", "Subject: fast security\r\n\r\ntext\r\n",
       MaskWith({PSDK_BODY_KEYWORD_COUNT})},
      {"keywords of two parts add up",
       Multipart("k", {"Content-Type: text/plain\r\n\r\nCOUPON",
                       "Content-Type: text/plain\r\n\r\nrefund-loan"}),
       MaskWith({1, 2})},
  };
  for (const Case &c : cases) {
    ScanResult r = Scan(c.msg);
    EXPECT_EQ(r.bitmask, c.want) << c.label;
  }
  // The last body keyword is also a hit.
  ScanResult r = Scan("Subject: hi\r\n\r\nlottery's casino\r\n");
  EXPECT_EQ(OfType(r.hits, kLastBodyKeywordHit).size(), 1u) << ShowHits(r.hits);
  EXPECT_EQ(r.bitmask, MaskWith({PSDK_BODY_KEYWORD_COUNT - 1}));
}

TEST_F(WalkTest, EveryBodySkippedLeavesHeaderHits) {
  SKIP_UNLESS_COMMITTED_TABLE();
  for (int i = 0; i < ctx_->scanners_count; ++i) ctx_->scanners[i].skip_bodies = PSDK_SKIP_EVERY;
  ScanResult r = Scan(
      "Subject: FREE!! x\r\nX-Mailer: The Bat!\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "\r\nwon\r\n");
  const std::vector<Hit> want = {
      {PSDK_TYPE_CHARSET, 1, "UTF-8"}, {kXMailerBat, 1, "The Bat!"}, {kSubjectFree, 1, "FREE!!"}};
  EXPECT_EQ(r.hits, want) << ShowHits(r.hits);
  EXPECT_EQ(psdk_get_sum_processed(ctx_)->parts_skipped, 1);
  EXPECT_EQ(psdk_get_sum_processed(ctx_)->parts_processed, 0);
}

TEST_F(WalkTest, DeeplyNestedAttachmentsAreBounded) {
  std::string msg = "Content-Type: text/plain\r\n\r\nwon";
  for (int i = 0; i < 200; ++i)
    msg = Multipart("n" + std::to_string(i), {"Content-Type: message/rfc822\r\n\r\n" + msg});
  ScanResult r = Scan(msg);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(OfType(r.hits, kBodyWon).size(), 1u) << "the innermost text is still scanned as text";
}

}  // namespace
}  // namespace psdk_test
