// The classifier on real messages, tokenized by the project's scanner:
// bounces written by exim4, a vacation notice written by the vacation
// program through exim4, a reply and a forward written by Python's email
// package (tests/tools/capture_content_messages.sh), plus small hand-made
// messages for blank mail and phishing links. The delivery-status fields the
// bounce detector reads are cross-checked against Python's email parser.
#include <gtest/gtest.h>

#include <string>

#include "cnt_internal.h"
#include "common/test_util.h"
#include "qelsdk/classification/content_type/cnt_feed.h"

namespace {

using cnt_test::Feeder;

std::string Message(const std::string &name) {
  return orlinde_test::ReadFile(std::string(ORLINDE_TEST_DATA) + "/content_type/" + name);
}

struct Verdicts {
  CNT_ANSWER v[7];
};

class CntMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = cnt_init();
    ASSERT_NE(ctx_, nullptr);
    // The host's set-up: a 16-slot bounce detector without key material and
    // a 128-host phishing table.
    ASSERT_EQ(cnt_init_bounce(ctx_, 16, nullptr, 0, nullptr, 0), CNT_OK);
    ASSERT_EQ(cnt_init_phishing(ctx_, 128), CNT_OK);
    feeder_ = std::make_unique<Feeder>(ctx_);
  }
  void TearDown() override {
    feeder_.reset();
    cnt_deinit(ctx_);
  }
  Verdicts Classify(const std::string &msg) {
    EXPECT_EQ(feeder_->Run(msg), 0);
    Verdicts out{};
    for (int c = 1; c <= 6; ++c) EXPECT_EQ(cnt_verdict(ctx_, c, &out.v[c]), CNT_OK);
    return out;
  }

  CNT_CONTEXT ctx_ = nullptr;
  std::unique_ptr<Feeder> feeder_;
};

// exim4's bounces: a multipart/report with "Action: failed" and a 5.x.x
// status, bounce phrases in the subject and the first part, the returned
// message attached. The status class 5 with general phrases is a hard
// bounce; the word evidence decides between 60 and 100.
TEST_F(CntMessages, EximBouncesAreHardBounces) {
  for (const char *name : {"exim_bounce_1.eml", "exim_bounce_2.eml"}) {
    SCOPED_TRACE(name);
    const Verdicts r = Classify(Message(name));
    const BOUNCE b = cnt_context_bounce(ctx_);
    EXPECT_EQ(b->vars.bounce_action, DSN_FAILED);
    EXPECT_EQ(b->vars.bounce_status, CNT_BOUNCE_HARD);
    EXPECT_EQ(r.v[CNT_BOUNCE].category, CNT_BOUNCE_HARD);
    EXPECT_GE(r.v[CNT_BOUNCE].probability, 60);
    // Auto-Submitted: auto-replied is header evidence of an automatic answer.
    EXPECT_EQ(r.v[CNT_AUTO_RPL].category, CNT_AUTO_RPL);
    EXPECT_EQ(r.v[CNT_AUTO_RPL].probability, 51);
    EXPECT_EQ(r.v[CNT_BLANK].probability, 0);
    EXPECT_EQ(r.v[CNT_RE_FW].category, CNT_RE_FW);
    EXPECT_EQ(r.v[CNT_RE_FW].probability, 0);
    EXPECT_EQ(r.v[CNT_PHISH].category, CNT_PHISH);
    EXPECT_EQ(r.v[CNT_PHISH].probability, 0);
    // No sender check was reported: not legal bulk mail.
    EXPECT_EQ(r.v[CNT_BULK].category, CNT_BULK);
    EXPECT_EQ(r.v[CNT_BULK].probability, 0);
  }
}

// The same fields read by Python's email parser: the status class and the
// action of the delivery-status part.
TEST_F(CntMessages, DeliveryStatusFieldsMatchPythonEmail) {
  const char *kPeer = R"(
import sys, email
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.compat32)
status = action = ret_from = ''
for part in m.walk():
    ct = part.get_content_type()
    if ct == 'message/delivery-status':
        for block in part.get_payload():
            status = block.get('Status', status)
            action = block.get('Action', action)
    elif ct == 'message/rfc822':
        ret_from = part.get_payload(0).get('From', '')
print(status.strip()); print(action.strip()); print(m['To'].strip()); print(ret_from.strip())
)";
  for (const char *name : {"exim_bounce_1.eml", "exim_bounce_2.eml"}) {
    SCOPED_TRACE(name);
    const auto py = orlinde_test::RunPython(
        kPeer, {std::string(ORLINDE_TEST_DATA) + "/content_type/" + name});
    if (py.status != 0) GTEST_SKIP() << "Python's email package is not available";
    const auto lines = orlinde_test::SplitLines(py.out);
    ASSERT_EQ(lines.size(), 4u) << py.out;
    Classify(Message(name));
    const BOUNCE b = cnt_context_bounce(ctx_);
    const char *kActions[] = {"", "failed", "delayed", "delivered", "relayed", "expanded"};
    EXPECT_EQ(kActions[b->vars.bounce_action], lines[1]);
    ASSERT_EQ(lines[0].size(), 5u);
    const int want = lines[0][0] == '5' ? CNT_BOUNCE_HARD : lines[0][0] == '4' ? CNT_BOUNCE_SOFT : 0;
    EXPECT_EQ(b->vars.bounce_status, want) << "status " << lines[0];
    // The returned message came back to its own sender.
    EXPECT_EQ(lines[2], lines[3]);
  }
}

TEST_F(CntMessages, VacationNoticeIsAVacationReply) {
  const Verdicts r = Classify(Message("vacation_reply_1.eml"));
  // Subject "away from my mail": a vacation phrase covering the whole
  // subject (strong subject evidence), and "on vacation" in the body: the
  // subject-and-body row, A = 80, without header evidence S = 0.
  EXPECT_EQ(r.v[CNT_AUTO_RPL].category, CNT_VACATION);
  EXPECT_EQ(r.v[CNT_AUTO_RPL].probability, 80);
  EXPECT_EQ(r.v[CNT_BOUNCE].category, CNT_NOT_BOUNCE);
  EXPECT_EQ(r.v[CNT_BOUNCE].probability, 0);
  EXPECT_EQ(r.v[CNT_RE_FW].probability, 0);
  EXPECT_EQ(r.v[CNT_BLANK].probability, 0);
  EXPECT_EQ(r.v[CNT_PHISH].probability, 0);
  // The same message with a passed sender check is legal bulk mail.
  ASSERT_EQ(cnt_analyze_spf(ctx_, 1), CNT_OK);
  CNT_ANSWER bulk{};
  ASSERT_EQ(cnt_verdict(ctx_, CNT_BULK, &bulk), CNT_OK);
  EXPECT_EQ(bulk.category, CNT_BULK_LEGAL);
  EXPECT_EQ(bulk.probability, 100);
}

TEST_F(CntMessages, PythonReplyAndForward) {
  struct Case {
    const char *name;
    uint16_t category, probability;
    uint16_t bounce_category, bounce_probability;
  } const cases[] = {
      // "Re:" with In-Reply-To and References.
      {"python_reply.eml", CNT_REPLY, 100, CNT_NOT_BOUNCE, 0},
      // "Fwd:" without reply headers. The attached message counts as
      // returned material whose sender equals the bounce's recipient (no
      // resent recipient and no returned sender were seen: two empty
      // addresses), which is weak bounce evidence: general, 51.
      {"python_forward.eml", CNT_FORWARD, 40, CNT_BOUNCE_GENERAL, 51},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Verdicts r = Classify(Message(c.name));
    EXPECT_EQ(r.v[CNT_RE_FW].category, c.category);
    EXPECT_EQ(r.v[CNT_RE_FW].probability, c.probability);
    EXPECT_EQ(r.v[CNT_BOUNCE].category, c.bounce_category);
    EXPECT_EQ(r.v[CNT_BOUNCE].probability, c.bounce_probability);
    EXPECT_EQ(r.v[CNT_AUTO_RPL].probability, 0);
    EXPECT_EQ(r.v[CNT_BLANK].probability, 0);
  }
}

TEST_F(CntMessages, BlankAndImageOnlyMessages) {
  const Verdicts blank = Classify("From: a@example.org\r\nTo: b@example.net\r\nSubject: hi\r\n\r\n");
  EXPECT_EQ(blank.v[CNT_BLANK].category, CNT_BLANK);
  EXPECT_EQ(blank.v[CNT_BLANK].probability, 100);
  const Verdicts image = Classify(
      "From: a@example.org\r\nSubject: pic\r\nContent-Type: image/png\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n");
  EXPECT_EQ(image.v[CNT_BLANK].probability, 0);
}

TEST_F(CntMessages, PhishingLinks) {
  const std::string head =
      "From: bank@example.org\r\nSubject: account\r\nContent-Type: text/html\r\n\r\n<html><body>";
  struct Case {
    const char *body;
    uint16_t probability;
  } const cases[] = {
      // Visible text names another host than the target.
      {"<a href=\"http://evil.example.net/login\">http://www.bank.example.com/</a>", 75},
      // The visible text repeats the target.
      {"<a href=\"http://www.bank.example.com/\">http://www.bank.example.com/</a>", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    const Verdicts r = Classify(head + c.body + "</body></html>\r\n");
    EXPECT_EQ(r.v[CNT_PHISH].category, CNT_PHISH);
    EXPECT_EQ(r.v[CNT_PHISH].probability, c.probability);
  }
}

}  // namespace
