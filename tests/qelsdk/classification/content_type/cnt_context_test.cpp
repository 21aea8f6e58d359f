// The classifier context: creation and replacement of detectors, the
// message-state machine, dispatch of feeding calls and verdicts, names and
// the auxiliary mappings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cnt_internal.h"

namespace {

// Drives the classifier context through its C entry points and checks what comes back as verdicts,
// result fields, state and mapped numbers. Ctx owns one context for a scope and frees it on every
// exit, so a failed ASSERT leaks nothing, while its helpers feed tokens and fetch verdicts that
// must succeed. Tests that need special parameters or a null handle call the entry points
// directly. Within a test the order of calls matters, because evidence stays in the context until
// cnt_reset.
struct Ctx {
  CNT_CONTEXT c = cnt_init();
  ~Ctx() { cnt_deinit(c); }
  CNT_ANSWER Verdict(int main) {
    // No test expects 999, so a verdict call that returns CNT_OK without filling in the answer
    // still fails the caller's comparison.
    CNT_ANSWER a{999, 999};
    EXPECT_EQ(cnt_verdict(c, main, &a), CNT_OK);
    return a;
  }
  void Tok(int type, const char *text = nullptr, int base = 0, int len = 0) {
    // Tok takes base before len, but the entry point wants len second and base after the text
    // length. A null text goes in with length 0.
    EXPECT_EQ(cnt_analyze_token(c, len, type, text, text ? static_cast<int>(strlen(text)) : 0,
                                base, nullptr),
              CNT_OK);
  }
};

TEST(CntContext, StateMachine) {
  struct Case {
    const char *name;
    std::vector<int> tokens;
    int state;
    // Expected number of body starts counted so far. End markers leave it alone, so body, body
    // end, body gives 2.
    unsigned ibody;
  } const cases[] = {
      {"fresh", {}, MSG_STATE_START, 0},
      {"subject", {THESUBJECT}, MSG_STATE_SUBJECT_START, 0},
      {"subject end", {THESUBJECT, THESUBJEND}, MSG_STATE_SUBJECT_END, 0},
      {"body", {THESUBJECT, THESUBJEND, THEBODY}, MSG_STATE_BODY_START, 1},
      {"body end", {THEBODY, THEBODYEND}, MSG_STATE_BODY_END, 1},
      {"end of message", {THEBODY, THEOF}, MSG_STATE_BODY_END, 1},
      {"end outside a body stays", {THESUBJECT, THEOF}, MSG_STATE_SUBJECT_START, 0},
      // A subject marker after a body marker starts no subject phase.
      {"late subject", {THEBODY, THESUBJECT}, MSG_STATE_BODY_START, 1},
      {"second subject", {THESUBJECT, THESUBJEND, THESUBJECT}, MSG_STATE_SUBJECT_END, 0},
      // A body start inside a preamble neither counts nor leaves it.
      {"preamble", {THEBODY, THEPREAMBLE, THEBODY}, MSG_STATE_PREAMBULE_START, 1},
      {"preamble end", {THEPREAMBLE, THEPREAMBLEEND, THEBODY}, MSG_STATE_BODY_START, 1},
      {"attached message", {THEBODY, THERFC822START}, MSG_STATE_RFC822_START, 1},
      {"attached message end", {THEBODY, THERFC822START, THERFC822END}, MSG_STATE_RFC822_END, 1},
      {"two bodies", {THEBODY, THEBODYEND, THEBODY}, MSG_STATE_BODY_START, 2},
      {"feature tokens change nothing", {THESUBJECT, THELatinBasic, THEURL}, MSG_STATE_SUBJECT_START, 0},
  };
  for (const Case &c : cases) {
    Ctx ctx;
    // Types from 4096 up get a sample word; lower ones are sent as bare markers with null text.
    for (int t : c.tokens) ctx.Tok(t, t >= 4096 ? "word" : nullptr);
    unsigned ibody = 99;
    EXPECT_EQ(cnt_context_state(ctx.c, &ibody), c.state) << c.name;
    EXPECT_EQ(ibody, c.ibody) << c.name;
    // A reset starts the next message from the beginning.
    cnt_reset(ctx.c);
    EXPECT_EQ(cnt_context_state(ctx.c, &ibody), MSG_STATE_START) << c.name;
    // ibody still holds the count read before the reset, so in the rows with 1 or 2 a zero here
    // proves that the count was cleared and written again.
    EXPECT_EQ(ibody, 0u) << c.name;
  }
}

TEST(CntContext, VerdictsOfMissingDetectorsAndOtherCategories) {
  Ctx ctx;
  ASSERT_NE(ctx.c, nullptr);
  // Asking for a category without a detector is not an error: Verdict still expects CNT_OK, and
  // both 999 fields must be overwritten with 0. cnt_init creates neither a bounce nor a phishing
  // detector, and the last three numbers must be answered the same way.
  for (int main : {0, static_cast<int>(CNT_BOUNCE), static_cast<int>(CNT_PHISH), 7, -1, 300}) {
    const CNT_ANSWER a = ctx.Verdict(main);
    EXPECT_EQ(a.category, 0) << main;
    EXPECT_EQ(a.probability, 0) << main;
  }
  // The detectors cnt_init creates answer on an empty message.
  EXPECT_EQ(ctx.Verdict(CNT_AUTO_RPL).category, CNT_AUTO_RPL);
  EXPECT_EQ(ctx.Verdict(CNT_BLANK).category, CNT_BLANK);
  EXPECT_EQ(ctx.Verdict(CNT_BLANK).probability, 100);
  EXPECT_EQ(ctx.Verdict(CNT_RE_FW).category, CNT_RE_FW);
  EXPECT_EQ(ctx.Verdict(CNT_BULK).category, CNT_BULK);
  // A passed sender check makes bulk mail legal.
  EXPECT_EQ(cnt_analyze_spf(ctx.c, 0), CNT_OK);
  // An argument of 0 does not count as passed, so bulk stays at 0. This is read before the 1 is
  // fed, because both calls act on the same context.
  EXPECT_EQ(ctx.Verdict(CNT_BULK).probability, 0);
  EXPECT_EQ(cnt_analyze_spf(ctx.c, 1), CNT_OK);
  EXPECT_EQ(ctx.Verdict(CNT_BULK).category, CNT_BULK_LEGAL);
  EXPECT_EQ(ctx.Verdict(CNT_BULK).probability, 100);
}

// Walks one context over the capacity limits. Phishing accepts 0 to 254 and refuses 255 and -1;
// bounce accepts 16 and 128 and refuses 129, 200 and -1.
TEST(CntContext, AddingAndReplacingDetectors) {
  Ctx ctx;
  EXPECT_EQ(cnt_init_phishing(ctx.c, 0), CNT_OK);
  EXPECT_EQ(ctx.Verdict(CNT_PHISH).category, 0);  // capacity 0 adds nothing
  EXPECT_EQ(cnt_init_phishing(ctx.c, 255), CNT_ERROR);
  EXPECT_EQ(cnt_init_phishing(ctx.c, -1), CNT_ERROR);
  EXPECT_EQ(cnt_init_phishing(ctx.c, 254), CNT_OK);
  EXPECT_EQ(ctx.Verdict(CNT_PHISH).category, CNT_PHISH);
  EXPECT_EQ(cnt_init_bounce(ctx.c, 129, nullptr, 0, nullptr, 0), CNT_ERROR);
  EXPECT_EQ(cnt_init_bounce(ctx.c, -1, nullptr, 0, nullptr, 0), CNT_ERROR);
  // The two refused calls must not leave a half-made detector behind. This has to be checked
  // before the first successful initialisation.
  EXPECT_EQ(cnt_context_bounce(ctx.c), nullptr);
  // A second initialisation replaces (and frees) the first detector; the
  // leak checker of the sanitizer build sees any detector left behind.
  ASSERT_EQ(cnt_init_bounce(ctx.c, 16, nullptr, 0, nullptr, 0), CNT_OK);
  // The context owns this detector and the next initialisation frees it, so the handle must not be
  // dereferenced after that. The detectors are told apart by len_phrase, since an allocator may
  // hand out the same address again.
  const BOUNCE first = cnt_context_bounce(ctx.c);
  ASSERT_EQ(cnt_init_bounce(ctx.c, 128, nullptr, 0, nullptr, 0), CNT_OK);
  EXPECT_EQ(cnt_context_bounce(ctx.c)->consts.len_phrase, 128);
  // A failed replacement keeps the detector there is.
  EXPECT_EQ(cnt_init_bounce(ctx.c, 200, nullptr, 0, nullptr, 0), CNT_ERROR);
  EXPECT_EQ(cnt_context_bounce(ctx.c)->consts.len_phrase, 128);
  (void)first;
  ASSERT_EQ(cnt_init_phishing(ctx.c, 128), CNT_OK);
  // Replacing the phishing detector must not disturb the bounce detector, which still answers for
  // the empty message instead of giving category 0.
  EXPECT_EQ(ctx.Verdict(CNT_BOUNCE).category, CNT_NOT_BOUNCE);
}

TEST(CntContext, InitExtAndParams) {
  CNT_INIT_PARAMS p;
  // p starts uninitialised, so the zeros expected below show that fields without a flag are
  // written too, not just skipped.
  ASSERT_EQ(cnt_set_init_params(&p, BLANK_FLAG | RE_FW_FLAG), 0);
  EXPECT_EQ(p.auto_reply, 0);
  EXPECT_EQ(p.blank, 1);
  EXPECT_EQ(p.re_fw, 1);
  EXPECT_EQ(p.bounce_capacity, 0);
  CNT_CONTEXT c = cnt_init_ext(&p);
  ASSERT_NE(c, nullptr);
  CNT_ANSWER a{};
  cnt_verdict(c, CNT_AUTO_RPL, &a);
  EXPECT_EQ(a.category, 0);  // not created
  cnt_verdict(c, CNT_BLANK, &a);
  EXPECT_EQ(a.category, CNT_BLANK);
  // Without an auto-reply detector an HTML tag is simply accepted.
  EXPECT_EQ(cnt_analyze_html_tag(c, nullptr, QELSDK_TAG_IMG, "img", 3, 0), CNT_OK);
  cnt_deinit(c);

  ASSERT_EQ(cnt_set_init_params_default(&p), 0);
  // With the default parameters cnt_init_ext also makes a bounce detector, unlike cnt_init, which
  // is why the verdict below is CNT_NOT_BOUNCE and not 0.
  EXPECT_EQ(p.bounce_capacity, 16);
  EXPECT_EQ(p.auto_reply + p.blank + p.re_fw, 3);
  c = cnt_init_ext(&p);
  ASSERT_NE(c, nullptr);
  cnt_verdict(c, CNT_BOUNCE, &a);
  EXPECT_EQ(a.category, CNT_NOT_BOUNCE);
  cnt_deinit(c);

  // A bounce detector that cannot be made fails the whole context with the
  // two lines of the standard error stream.
  p.bounce_capacity = 500;
  // Capturing has to start before the call. The exact comparison fixes both the wording and the
  // order of the two lines, and 500 is above the limit of 128.
  testing::internal::CaptureStderr();
  EXPECT_EQ(cnt_init_ext(&p), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error of bounce initialization\nerror of initialization of bounce context\n");
  EXPECT_EQ(cnt_init_ext(nullptr), nullptr);
  EXPECT_EQ(cnt_set_init_params(nullptr, 0), CNT_ERROR);
}

TEST(CntContext, NullContextAndBadArguments) {
  CNT_ANSWER a{};
  CNT_RESULT r{};
  // Real output variables are passed with the null context, so that the context alone can be the
  // reason for the error.
  int n = 0, chk = 0;
  EXPECT_EQ(cnt_reset(nullptr), CNT_ERROR);
  EXPECT_EQ(cnt_analyze_token(nullptr, 0, THEBODY, nullptr, 0, 0, nullptr), CNT_ERROR);
  EXPECT_EQ(cnt_analyze_header_field(nullptr, CNT_HDR_PRCD, CNT_HDR_PRCD, "bulk", 4), CNT_ERROR);
  EXPECT_EQ(cnt_analyze_attachment_type(nullptr, 7), CNT_ERROR);
  EXPECT_EQ(cnt_analyze_token_ext(nullptr, ":", 1, &n, &chk, CNT_HDR_SUBJECT), CNT_ERROR);
  EXPECT_EQ(cnt_set_category(nullptr, CNT_BASE_RE), CNT_ERROR);
  EXPECT_EQ(cnt_analyze_html_tag(nullptr, nullptr, 1, "a", 1, 0), CNT_ERROR);
  EXPECT_EQ(cnt_analyze_spf(nullptr, 1), CNT_ERROR);
  EXPECT_EQ(cnt_verdict(nullptr, 1, &a), CNT_ERROR);
  EXPECT_EQ(cnt_get_result(nullptr, &r), CNT_ERROR);
  EXPECT_EQ(cnt_init_bounce(nullptr, 16, nullptr, 0, nullptr, 0), CNT_ERROR);
  EXPECT_EQ(cnt_init_phishing(nullptr, 128), CNT_ERROR);
  // There is no return value to check; the test passes this point if the call does not crash.
  cnt_deinit(nullptr);

  Ctx ctx;
  EXPECT_EQ(cnt_verdict(ctx.c, 1, nullptr), CNT_ERROR);
  EXPECT_EQ(cnt_analyze_token_ext(ctx.c, ":", 1, nullptr, &chk, CNT_HDR_SUBJECT), CNT_ERROR);
  // An empty or missing value changes nothing.
  EXPECT_EQ(cnt_analyze_header_field(ctx.c, CNT_HDR_X_AUTO_RPL, 0, "", 0), CNT_ERROR);
  EXPECT_EQ(cnt_analyze_header_field(ctx.c, CNT_HDR_X_AUTO_RPL, 0, nullptr, 3), CNT_ERROR);
  EXPECT_EQ(cnt_analyze_header_field(ctx.c, CNT_HDR_X_AUTO_RPL, 0, "yes", -1), CNT_ERROR);
  // An accepted value would have raised this to 51, as the valid call below does, so 0 shows that
  // the three refused calls recorded nothing.
  EXPECT_EQ(ctx.Verdict(CNT_AUTO_RPL).probability, 0);
  EXPECT_EQ(cnt_analyze_header_field(ctx.c, CNT_HDR_X_AUTO_RPL, 0, "yes", 3), CNT_OK);
  EXPECT_EQ(ctx.Verdict(CNT_AUTO_RPL).probability, 51);
}

// Header fields after the first body start (from an attached message) reach
// the auto-reply detector but not the reply/forward detector.
TEST(CntContext, HeaderFieldsInsideABody) {
  Ctx ctx;
  ctx.Tok(THEBODY);
  ASSERT_EQ(cnt_analyze_header_field(ctx.c, CNT_HDR_IN_RPL_TO, 0, "<a@b>", 5), CNT_OK);
  ASSERT_EQ(cnt_analyze_header_field(ctx.c, CNT_HDR_AUTO_SUBMT, 0, "auto-replied", 12), CNT_OK);
  // The prefix class is accepted even after a body start and gives 40 on its own. With a counted
  // In-Reply-To field it would be 100.
  cnt_set_category(ctx.c, CNT_BASE_RE);
  EXPECT_EQ(ctx.Verdict(CNT_RE_FW).category, CNT_REPLY);
  EXPECT_EQ(ctx.Verdict(CNT_RE_FW).probability, 40);  // the reference was not counted
  EXPECT_EQ(ctx.Verdict(CNT_AUTO_RPL).probability, 51);
  CNT_RESULT r;
  // The fill pattern reveals which fields cnt_get_result writes: an untouched 32-bit field reads
  // back as 0xeeeeeeee.
  std::memset(&r, 0xee, sizeof r);
  ASSERT_EQ(cnt_get_result(ctx.c, &r), CNT_OK);
  EXPECT_EQ(r.re_fw, 1u);
  EXPECT_EQ(r.re_fw_sub_class, CNT_REPLY);
  EXPECT_EQ(r.re_fw_result, 40);
  EXPECT_EQ(r.auto_reply, 1u);
  EXPECT_EQ(r.auto_reply_result, 51);
  EXPECT_EQ(r.blank, 1u);
  EXPECT_EQ(r.blank_sub_class, CNT_BLANK);
  // No sender check was fed to this context, so the category does not become CNT_BULK_LEGAL.
  EXPECT_EQ(r.bulk_sub_category, CNT_BULK);
  EXPECT_EQ(r.bounce, 0xeeeeeeeeu);  // no bounce detector: left alone
}

TEST(CntContext, NamesAndMappings) {
  struct Name {
    int c;
    const char *s;
  } const names[] = {{0, "unknown"},        {999, "unknown"},          {-1, "unknown"},
                     {1, "CNT_BOUNCE"},     {6, "CNT_BULK"},           {7, "unknown"},
                     {100, "CNT_NOT_BOUNCE"}, {108, "CNT_BOUNCE_SUSPECT"}, {109, "unknown"},
                     {203, "CNT_SUSPECT"},  {207, "CNT_BULK_LEGAL"},   {301, "CNT_FORWARD"}};
  for (const Name &n : names) EXPECT_STREQ(cnt_2str(n.c), n.s) << n.c;
  // Running to 39 passes both edges of each range: group 1 ends at 6, group 2 covers 7 to 12, 13
  // gives 0, and 31 gives 301, the number named CNT_FORWARD above.
  for (unsigned t = 0; t < 40; ++t) {
    const int want = (t >= 1 && t <= 6) || t == 30 ? 1
                     : t >= 7 && t <= 12           ? 2
                     : t == 31                     ? 301
                     : t == 32                     ? 300
                                                   : 0;
    EXPECT_EQ(cnt_base_get_group(t), want) << t;
    // For example 14 gives 1 and 27 gives 14, while 13 and 28 give 0.
    EXPECT_EQ(cnt_hdr_mapping(t), t >= 14 && t <= 27 ? static_cast<int>(t) - 13 : 0) << t;
    // Undoes the mapping above for 1 to 14, so 1 gives 14 again, but it does not stop there: 39
    // gives 52. Zero gives 13, which the forward mapping turns back into 0.
    EXPECT_EQ(cnt_hdr_return_mapping(t), t >= 1 && t <= 39 ? static_cast<int>(t) + 13 : 13) << t;
  }
  // The largest unsigned value must be treated as out of range, not used as an index or read as a
  // negative number.
  EXPECT_EQ(cnt_base_get_group(0xffffffffu), 0);
  // Both numbers are pinned here, so changing either in the library means changing this test too.
  EXPECT_EQ(cnt_version(), 0x01000000u);
  EXPECT_EQ(cnt_rev(), 18239u);
}

}  // namespace
