// Auto-reply (with bulk), blank and reply/forward detectors, driven through
// the context; the context's inline token steps against the full ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cnt_internal.h"
#include "qelsdk_scanner_internal.h"

namespace {

class Detectors : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(c_, nullptr); }
  void TearDown() override { cnt_deinit(c_); }
  void Tok(int type, const char *text = nullptr, int base = 0, int len = 0) {
    cnt_analyze_token(c_, len, type, text, text ? static_cast<int>(std::strlen(text)) : 0, base,
                      nullptr);
  }
  void Words(int n) {
    for (int i = 0; i < n; ++i) Tok(THELatinBasic, "w");
  }
  void Header(int kind, int cls, const char *value = "v") {
    cnt_analyze_header_field(c_, kind, cls, value, static_cast<int>(std::strlen(value)));
  }
  CNT_ANSWER Verdict(int main) {
    CNT_ANSWER a{};
    EXPECT_EQ(cnt_verdict(c_, main, &a), CNT_OK);
    return a;
  }
  CNT_CONTEXT c_ = cnt_init();
};

TEST_F(Detectors, AutoReplyFromHeadersAndPhrases) {
  struct Case {
    const char *name;
    std::vector<int> headers;  // kinds, value class 0
    int vacation_subject_words;  // of a 5-word subject, one phrase
    int vacation_body_items;
    int category, probability;
  } const cases[] = {
      {"nothing", {}, 0, 0, CNT_AUTO_RPL, 0},
      {"marker header only", {CNT_HDR_X_AUTO_RPL}, 0, 0, CNT_AUTO_RPL, 51},
      // Auto-Submitted without phrase evidence: the vacation row (0, 100,
      // 75, flag) does not qualify.
      {"auto-submitted only", {CNT_HDR_AUTO_SUBMT}, 0, 0, CNT_AUTO_RPL, 51},
      // 2 of 5 subject words (40 %), no body: A = 40, W = 60.
      {"subject, auto-submitted", {CNT_HDR_AUTO_SUBMT}, 2, 0, CNT_VACATION, 85},
      {"subject, marker header", {CNT_HDR_X_AUTO_RPL}, 2, 0, CNT_VACATION, 55},
      {"subject alone is strong", {}, 2, 0, CNT_VACATION, 40},
      // Body items only: one item, A = 30, W = 70; S = 70/4 with a marker
      // is not enough to beat the header value 51, S = 52 is.
      {"one body item, marker", {CNT_HDR_X_AUTO_RPL}, 0, 1, CNT_AUTO_RPL, 51},
      {"one body item, auto-submitted", {CNT_HDR_AUTO_SUBMT}, 0, 1, CNT_VACATION, 82},
      {"two body items, auto-submitted", {CNT_HDR_AUTO_SUBMT}, 0, 2, CNT_VACATION, 87},
      // Subject and body: A = 80, S = 15 with Auto-Submitted.
      {"subject and body", {CNT_HDR_AUTO_SUBMT}, 2, 1, CNT_VACATION, 95},
      // Body evidence without header evidence: S = 0, not strong.
      {"body without headers", {}, 0, 2, CNT_AUTO_RPL, 0},
  };
  for (const Case &c : cases) {
    cnt_reset(c_);
    for (int h : c.headers) Header(h, 0);
    Tok(THESUBJECT);
    Words(5);
    if (c.vacation_subject_words > 0)
      Tok(THELatinBasic, "w", CNT_BASE_VACATION, c.vacation_subject_words);
    Tok(THESUBJEND);
    Tok(THEBODY);
    for (int i = 0; i < c.vacation_body_items; ++i) Tok(THELatinBasic, "away", CNT_BASE_VACATION);
    // An auto-reply phrase lifts the share of auto-reply words above 6 %, so
    // the body rows of the weight table apply.
    if (c.vacation_body_items > 0) Tok(THELatinBasic, "reply", CNT_BASE_AUTOREPLY, 2);
    Tok(THEBODYEND);
    const CNT_ANSWER a = Verdict(CNT_AUTO_RPL);
    EXPECT_EQ(a.category, c.category) << c.name;
    EXPECT_EQ(a.probability, c.probability) << c.name;
  }
}

TEST_F(Detectors, SubjectWordsAndNegatedHeaders) {
  // Single words of a vacation class count in the body, not in the subject.
  Tok(THESUBJECT);
  Tok(THELatinBasic, "vacation", CNT_BASE_VACATION);
  Tok(THESUBJEND);
  Header(CNT_HDR_X_AUTO_RPL, CNT_HDR_NO_VALUE, "no");
  Header(CNT_HDR_AUTO_SUBMT, CNT_HDR_NO_VALUE, "no");
  Header(CNT_HDR_PRCD, 0, "first-class");
  EXPECT_EQ(Verdict(CNT_AUTO_RPL).probability, 0);
  // A no-reply From user and an auto-reply phrase in the subject are header
  // evidence too.
  cnt_reset(c_);
  Tok(THEFROMUSER, "noreply", CNT_HDR_NO_REPLY);
  EXPECT_EQ(Verdict(CNT_AUTO_RPL).probability, 51);
  cnt_reset(c_);
  Tok(THESUBJECT);
  Words(3);
  Tok(THELatinBasic, "reply", CNT_BASE_AUTOREPLY, 2);
  Tok(THESUBJEND);
  // 2 of 3 words in every kind's subject counter (66 %): vacation reaches
  // 40 + 60/4 = 55, then the newsletter value 60 wins and, with safe-list
  // evidence in the subject too, becomes a safe-list notice.
  EXPECT_EQ(Verdict(CNT_AUTO_RPL).category, CNT_SAFELIST);
  EXPECT_EQ(Verdict(CNT_AUTO_RPL).probability, 60);
}

// Subject counters become percentages once, at the end of the first subject;
// the subject of an attached message does not scale them again.
TEST_F(Detectors, SubjectShareIsTakenOnce) {
  Tok(THESUBJECT);
  Words(4);
  Tok(THELatinBasic, "w", CNT_BASE_VACATION, 2);  // 50 %
  Tok(THESUBJEND);
  Tok(THEBODY);
  Words(200);
  Tok(THERFC822START);
  Tok(THESUBJECT);
  Tok(THESUBJEND);
  // The 50 % subject stays strong evidence (a second scaling would make it
  // 50 * 100 / 204 = 24).
  EXPECT_EQ(Verdict(CNT_AUTO_RPL).category, CNT_VACATION);
  EXPECT_EQ(Verdict(CNT_AUTO_RPL).probability, 40);
}

TEST_F(Detectors, NewsletterSafelistConfirmation) {
  struct Case {
    const char *name;
    bool list_header, bulk_precedence, news_phrase, safe_domain, confirmation;
    int category, probability;
  } const cases[] = {
      {"list header, bulk, phrases", true, true, true, false, false, CNT_NEWSLETTER, 100},
      {"bulk precedence and phrases", false, true, true, false, false, CNT_NEWSLETTER, 100},
      {"list header alone", true, false, false, false, false, CNT_NEWSLETTER, 80},
      {"safe-list domain", true, false, false, true, false, CNT_SAFELIST, 80},
      {"confirmation phrases outweigh", true, false, false, false, true, CNT_CONFIRMATION, 80},
  };
  for (const Case &c : cases) {
    cnt_reset(c_);
    if (c.list_header) Header(CNT_HDR_NEWSLETTER, 0, "<list.example.org>");
    if (c.bulk_precedence) Header(CNT_HDR_PRCD, CNT_HDR_PRCD, "bulk");
    Tok(THEBODY);
    Words(10);
    if (c.news_phrase) Tok(THELatinBasic, "newsletter", CNT_BASE_NEWSLETTER, 2);
    if (c.safe_domain) Tok(THEDOMAIN, "safe.example.org", CNT_BASE_SAFELIST);
    if (c.confirmation) Tok(THELatinBasic, "confirm", CNT_BASE_CONFIRMATION, 3);
    const CNT_ANSWER a = Verdict(CNT_AUTO_RPL);
    EXPECT_EQ(a.category, c.category) << c.name;
    EXPECT_EQ(a.probability, c.probability) << c.name;
  }
}

// The tag-list verdict adds 100 to the newsletter value, reaching 200.
TEST_F(Detectors, TemplateMailReachesTwoHundred) {
  Header(CNT_HDR_NEWSLETTER, 0, "<list.example.org>");
  Header(CNT_HDR_PRCD, CNT_HDR_PRCD, "bulk");
  Tok(THEBODY);
  Tok(THELatinBasic, "newsletter", CNT_BASE_NEWSLETTER, 2);
  const int run[] = {QELSDK_TAG_TABLE, QELSDK_TAG_TR, QELSDK_TAG_TD, QELSDK_TAG_A, QELSDK_TAG_IMG};
  for (int i = 0; i < 3 * 15 * 7; ++i)
    ASSERT_EQ(cnt_analyze_html_tag(c_, nullptr, run[i % 5], "t", 1, 0), CNT_OK);
  const CNT_ANSWER a = Verdict(CNT_AUTO_RPL);
  EXPECT_EQ(a.category, CNT_NEWSLETTER);
  EXPECT_EQ(a.probability, 200);
}

TEST_F(Detectors, Blank) {
  struct Case {
    const char *name;
    std::vector<int> tokens;
    int attachment;
    int probability;
  } const cases[] = {
      {"no body", {THESUBJECT, THELatinBasic, THESUBJEND, THEBODY, THEBODYEND}, 0, 100},
      {"header words only", {THELatinBasic, THEFROMEMAIL}, 0, 100},
      {"a body word", {THEBODY, THELatinBasic}, 0, 0},
      {"an invalid URL only", {THEBODY, THEINVURL}, 0, 100},
      {"a preamble word", {THEPREAMBLE, THELatinBasic}, 0, 0},
      {"an image part", {THEBODY}, IMG_PNG_ATTACH, 0},
      {"a text part", {THEBODY}, TEXT_PLAIN_ATTACH, 100},
  };
  for (const Case &c : cases) {
    cnt_reset(c_);
    for (int t : c.tokens) Tok(t, t >= 4096 ? "x" : nullptr);
    if (c.attachment) cnt_analyze_attachment_type(c_, c.attachment);
    const CNT_ANSWER a = Verdict(CNT_BLANK);
    EXPECT_EQ(a.category, CNT_BLANK) << c.name;
    EXPECT_EQ(a.probability, c.probability) << c.name;
  }
}

TEST_F(Detectors, SubjectPrefixPrePass) {
  struct Case {
    const char *token;
    int header;
    int out_len, check;
  } const cases[] = {{"Re2", CNT_HDR_SUBJECT, 2, 0}, {"a1", CNT_HDR_SUBJECT, 0, 0},
                     {":", CNT_HDR_SUBJECT, 1, 1},   {"Fwd", CNT_HDR_SUBJECT, 3, 0},
                     {"123", CNT_HDR_SUBJECT, 0, 0}, {"Re10", CNT_HDR_SUBJECT, 2, 0},
                     {":", CNT_HDR_FROM, 1, 0},      {"Re2", CNT_HDR_FROM, 3, 0},
                     {"", CNT_HDR_SUBJECT, 0, 0}};
  for (const Case &c : cases) {
    int out = -5, chk = -5;
    ASSERT_EQ(cnt_analyze_token_ext(c_, c.token, static_cast<int>(std::strlen(c.token)), &out, &chk,
                                    c.header),
              CNT_OK);
    EXPECT_EQ(out, c.out_len) << c.token << " " << c.header;
    EXPECT_EQ(chk, c.check) << c.token << " " << c.header;
  }
}

TEST_F(Detectors, ReplyForward) {
  EXPECT_EQ(Verdict(CNT_RE_FW).category, CNT_RE_FW);
  cnt_set_category(c_, CNT_BASE_FWD);
  cnt_set_category(c_, CNT_BASE_RE);  // the first prefix decides
  EXPECT_EQ(Verdict(CNT_RE_FW).category, CNT_FORWARD);
  EXPECT_EQ(Verdict(CNT_RE_FW).probability, 40);
  Header(CNT_HDR_RFR, 0, "<a@b>");
  EXPECT_EQ(Verdict(CNT_RE_FW).probability, 100);
  cnt_reset(c_);
  cnt_set_category(c_, CNT_BASE_VACATION);  // not a prefix class
  EXPECT_EQ(Verdict(CNT_RE_FW).category, CNT_RE_FW);
  Header(CNT_HDR_IN_RPL_TO, 0, "<a@b>");
  cnt_set_category(c_, CNT_BASE_RE);
  EXPECT_EQ(Verdict(CNT_RE_FW).category, CNT_REPLY);
  EXPECT_EQ(Verdict(CNT_RE_FW).probability, 100);
}

}  // namespace

// The context runs shortened forms of the detectors' token steps for the
// common tokens. Each shortened step must leave its detector exactly as the
// full step does, for every token kind, class and message state.
namespace inline_steps {

void ExpectSameAutoReply(const cnt_auto_reply_context &a, const cnt_auto_reply_context &b) {
  EXPECT_EQ(a.hdrs, b.hdrs);
  const content *ca[] = {&a.vacation_phrases, &a.challenge_phrases, &a.confirmation_phrases,
                         &a.newsletter_phrases, &a.safelist_phrases};
  const content *cb[] = {&b.vacation_phrases, &b.challenge_phrases, &b.confirmation_phrases,
                         &b.newsletter_phrases, &b.safelist_phrases};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ca[i]->subj, cb[i]->subj) << i;
    EXPECT_EQ(ca[i]->body, cb[i]->body) << i;
  }
  EXPECT_EQ(a.safe_domains, b.safe_domains);
  EXPECT_EQ(a.total_words, b.total_words);
  EXPECT_EQ(a.found_words, b.found_words);
  EXPECT_EQ(a.subj_done, b.subj_done);
}

void ExpectSameBounce(const cnt_bounce_context &a, const cnt_bounce_context &b) {
  const bounce_variables &x = a.vars, &y = b.vars;
  EXPECT_EQ(x.b_est, y.b_est);
  EXPECT_EQ(x.s_est, y.s_est);
  EXPECT_EQ(x.separator, y.separator);
  EXPECT_EQ(x.found_words, y.found_words);
  EXPECT_EQ(x.total_words, y.total_words);
  EXPECT_EQ(x.attach, y.attach);
  EXPECT_EQ(x.attach_822, y.attach_822);
  EXPECT_EQ(x.body_count, y.body_count);
  EXPECT_EQ(x.next_slot, y.next_slot);
  EXPECT_EQ(x.iLex, y.iLex);
  EXPECT_EQ(x.tmp_header, y.tmp_header);
  ASSERT_EQ(a.consts.bit_len, b.consts.bit_len);
  EXPECT_EQ(std::memcmp(a.consts.bit_lex, b.consts.bit_lex, static_cast<size_t>(a.consts.bit_len)),
            0);
}

const int kStates[] = {MSG_STATE_START,          MSG_STATE_SUBJECT_START, MSG_STATE_SUBJECT_END,
                       MSG_STATE_PREAMBULE_START, MSG_STATE_PREAMBULE_END, MSG_STATE_BODY_START,
                       MSG_STATE_BODY_END,       MSG_STATE_RFC822_START,  MSG_STATE_RFC822_END};

}  // namespace inline_steps

TEST(InlineSteps, AutoReplyMatchesTheFullStep) {
  using namespace inline_steps;
  const int types[] = {THELatinBasic, THELatinDigit, THEURL,  THEDOMAIN,  THEFROMUSER,
                       THESUBJEND,    THEBODY,       THEOF,   THEXNUMBER, THEFROMEMAIL};
  const int bases[] = {CNT_BASE_UNKNOWN, CNT_BASE_VACATION, CNT_BASE_SAFELIST, CNT_BASE_AUTOREPLY,
                       CNT_HDR_NO_REPLY, CNT_BASE_BOUNCE_GENERAL};
  AUTO_REPLY fast = cnt_auto_reply_init(), full = cnt_auto_reply_init();
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(full, nullptr);
  for (int state : kStates)
    for (int type : types)
      for (int base : bases)
        for (int len : {0, 2}) {
          SCOPED_TRACE(::testing::Message() << "state " << state << " type " << type << " base "
                                            << base << " len " << len);
          EXPECT_EQ(cnt_auto_reply_token(fast, len, type, "w", 1, base, state),
                    cnt_auto_reply_analyze_token(full, len, type, "w", 1, base, state));
          ExpectSameAutoReply(*fast, *full);
        }
  cnt_auto_reply_deinit(fast);
  cnt_auto_reply_deinit(full);
}

TEST(InlineSteps, BounceMarkersMatchTheFullStep) {
  using namespace inline_steps;
  const int markers[] = {THEOF,         THEBODY,        THEBODYEND,     THESUBJECT,
                         THESUBJEND,    THEPREAMBLE,    THEPREAMBLEEND, THERFC822START,
                         THERFC822END,  THEBODYEND2};
  for (int state : kStates)
    for (int marker : markers) {
      SCOPED_TRACE(::testing::Message() << "state " << state << " marker " << marker);
      BOUNCE fast = cnt_bounce_reset(cnt_bounce_init(8, nullptr, 0, nullptr, 0));
      BOUNCE full = cnt_bounce_reset(cnt_bounce_init(8, nullptr, 0, nullptr, 0));
      ASSERT_NE(fast, nullptr);
      ASSERT_NE(full, nullptr);
      // A stretch under way: counted words, one of them in a marked slot,
      // and an attached part, so that every marker effect shows.
      for (BOUNCE b : {fast, full}) {
        for (int i = 0; i < 3; ++i)
          cnt_bounce_analyze_token(b, 0, THELatinBasic, "w", 1, 0, MSG_STATE_BODY_START);
        cnt_bounce_analyze_token(b, 2, THELatinBasic, "w", 1, CNT_BASE_BOUNCE_GENERAL,
                                 MSG_STATE_BODY_START);
        cnt_bounce_analyze_attachment_type(b, DELIVERY_ATTACH);
      }
      EXPECT_EQ(cnt_bounce_analyze_token(fast, 0, marker, nullptr, 0, 0, state), 0);
      cnt_bounce_marker_token(full, marker, state);
      ExpectSameBounce(*fast, *full);
      cnt_bounce_deinit(fast);
      cnt_bounce_deinit(full);
    }
}

TEST(InlineSteps, PhishingNonLinkTokensMatchTheFullStep) {
  const int types[] = {THELatinBasic, THEBODY, THEINVURL, THEIPDOMAINSEQ, THEANCHORDOMAINTEXT,
                       THEFROMEMAIL,  THEOF};
  QELSDK_URL_ATTRS href{};
  href.type = 1;  // a link target
  href.tag = QELSDK_TAG_A;
  for (int type : types) {
    SCOPED_TRACE(::testing::Message() << "type " << type);
    HCTX fast = heuristic_init(4), full = heuristic_init(4);
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(full, nullptr);
    for (HCTX h : {fast, full})
      heuristic_analyze_token(h, THEURL, "http://a.example/", 17, &href);
    ASSERT_FALSE(cnt_is_link_token(type));
    cnt_heuristic_other_token(fast, type);
    EXPECT_EQ(heuristic_analyze_token(full, type, "w", 1, &href), 0);
    EXPECT_EQ(fast->prev_token, full->prev_token);
    EXPECT_EQ(fast->prev_proto, full->prev_proto);
    EXPECT_EQ(fast->prev_type, full->prev_type);
    EXPECT_EQ(fast->prev_tag, full->prev_tag);
    EXPECT_STREQ(fast->prev_url, full->prev_url);
    // The next token, a host after the URL, sees the same previous token.
    for (HCTX h : {fast, full}) heuristic_analyze_token(h, THEIPDOMAIN, "10.0.0.1", 8, nullptr);
    EXPECT_EQ(heuristic_verdict(fast), heuristic_verdict(full));
    EXPECT_EQ(fast->rule_hit[1], full->rule_hit[1]);
    heuristic_free(fast);
    heuristic_free(full);
  }
}
