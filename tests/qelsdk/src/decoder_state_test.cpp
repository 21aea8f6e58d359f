// MIME decoder state: the multipart stack with charset inheritance, unit
// starts, next part, default charset, settings and the body buffer.
#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "qelsdk/src/decoder_driver.h"

namespace {

using decoder_test::DecoderEnv;
using decoder_test::RunUnit;

// Works on the decoder's multipart stack directly, without a scanner parsing headers first.
// SetUp() starts a message with an empty stack, the push helpers build the nesting a test needs,
// and RunUnit() then decodes a body under the item on top. Tests that need a second, unrelated
// nesting call Start() again, which empties the stack.
class DecoderStateTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Start(); }
  qelsdk_decoder *d() { return env_.decoder(); }
  // No charset is named, so text parts pushed above this item have nothing to inherit from it. The
  // boundary is passed by pointer and length.
  int PushMultipart(const std::string &b) {
    return qelsdk_decode_mpstack_push(d(), QELSDK_DEC_CNTYPE_MULTIPART, 0, nullptr, b.data(),
                                      static_cast<unsigned>(b.size()));
  }
  // A null boundary is accepted here because the type is not multipart; BoundaryLengthLimits shows
  // the refusal for multiparts. The type can be overridden so that message and HTML items go
  // through the same call.
  int PushText(const char *charset, int cntype = QELSDK_DEC_CNTYPE_TEXT_PLAIN) {
    return qelsdk_decode_mpstack_push(d(), cntype, 0, charset, nullptr, 0);
  }
  DecoderEnv env_;
};

TEST_F(DecoderStateTest, NullArguments) {
  EXPECT_EQ(qelsdk_decode_init(nullptr, env_.handle(), env_.scanner()), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_decode_init(d(), nullptr, env_.scanner()), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_decode_start(nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_decode_set_input(nullptr, "x", 1), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_decode_finish(nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_decode_next_part(nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_decode_mpstack_push(nullptr, 5, 0, nullptr, nullptr, 0), QELSDK_INVPARAM);
  // Queries treat a null decoder as one with an empty stack and no charset, instead of returning
  // an error code.
  EXPECT_EQ(qelsdk_decode_mpstack_isempty(nullptr), 1);
  EXPECT_EQ(qelsdk_decode_mpstack_level(nullptr), 0);
  EXPECT_EQ(qelsdk_decode_get_charset(nullptr), nullptr);
  EXPECT_EQ(qelsdk_decode_get_err_recovery(nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_decode_set_default_charset(nullptr, "x"), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_decode_get_body_buffer(nullptr, nullptr, nullptr, nullptr), QELSDK_INVPARAM);
  // These return nothing to compare, so the check is simply that each call comes back.
  qelsdk_decode_mpstack_pop(nullptr);
  qelsdk_decode_skip_part(nullptr);
  qelsdk_decode_free(nullptr);
}

TEST_F(DecoderStateTest, BoundaryLengthLimits) {
  struct {
    const char *name;
    int len;  // -1: null boundary
    int want;
  } cases[] = {{"null boundary", -1, QELSDK_EDEC_INVPARAM},
               {"256 bytes", 256, 0},
               {"257 bytes", 257, QELSDK_EDEC_INVPARAM},
               {"empty", 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    env_.Start();
    // A text item goes in first, so that a refused multipart push can be seen to leave the
    // existing stack alone.
    ASSERT_EQ(PushText("UTF-8"), 0);
    // Length -1 yields an empty string and size 0, the same size as the "empty" row. What
    // separates the two rows is the null pointer: null is refused, a zero-length boundary is
    // accepted.
    std::string b(c.len < 0 ? 0 : static_cast<size_t>(c.len), 'b');
    int r = qelsdk_decode_mpstack_push(d(), QELSDK_DEC_CNTYPE_MULTIPART, 0, nullptr,
                                       c.len < 0 ? nullptr : b.data(),
                                       static_cast<unsigned>(b.size()));
    EXPECT_EQ(r, c.want) << "got " << r << ", want " << c.want;
    // Level 2 is the text item plus the new multipart; level 1 means the refused push added
    // nothing.
    EXPECT_EQ(qelsdk_decode_mpstack_level(d()), c.want == 0 ? 2 : 1);
    if (c.want != 0) {
      // The previous top is untouched and still converts.
      EXPECT_STREQ(qelsdk_decode_get_charset(d()), "UTF-8");
      // No multipart has entered the stack in this case, so there is no root to match boundaries
      // against.
      EXPECT_EQ(qelsdk_decode_mpstack_mproot(d()), nullptr);
    }
  }
}

TEST_F(DecoderStateTest, CharsetNameLimitsAndUnknownCharsets) {
  const std::string n63(63, 'A'), n64(64, 'A');
  // The limit is 63 characters. A longer name fails the push as a whole, unlike an unknown name,
  // which merely leaves the item without a converter.
  EXPECT_EQ(PushText(n64.c_str()), QELSDK_EDEC_INVPARAM);
  EXPECT_EQ(qelsdk_decode_mpstack_level(d()), 0);
  // An unknown name (63 characters) is pushed and read without conversion.
  EXPECT_EQ(PushText(n63.c_str()), 0);
  EXPECT_EQ(qelsdk_decode_mpstack_level(d()), 1);
  EXPECT_EQ(qelsdk_decode_get_converter(d())->current, nullptr);
  qelsdk_decode_mpstack_pop(d());
  // A refused charset is pushed and read without conversion too.
  ASSERT_EQ(qelsdk_set_allowed_charset_list(env_.handle(), "UTF-8"), 0);
  EXPECT_EQ(PushText("koi8-r"), 0);
  EXPECT_EQ(qelsdk_decode_get_converter(d())->current, nullptr);
  qelsdk_decode_start_body(d(), 0);
  auto r = RunUnit(env_, qelsdk_decode_start_body, "\xc1\xc2\n");
  EXPECT_EQ(r.out, "\xc1\xc2\n");
}

TEST_F(DecoderStateTest, CharsetInheritance) {
  // Enclosing multipart names iso-8859-2 in lower case: text inherits it.
  ASSERT_EQ(qelsdk_decode_mpstack_push(d(), QELSDK_DEC_CNTYPE_MULTIPART, 0, "iso-8859-2", "b", 1),
            0);
  // A null charset on a text item starts the walk up the stack. The name found is reported in its
  // upper-case form and the item is marked as inherited.
  ASSERT_EQ(PushText(nullptr), 0);
  EXPECT_EQ(qelsdk_decode_charset_inherited(d()), 1);
  EXPECT_STREQ(qelsdk_decode_get_charset(d()), "ISO-8859-2");
  // 0xB1 becomes U+0105 (C4 85) and 0xEA becomes U+0119 (C4 99), which shows that the inherited
  // name also selects the converter.
  auto r = RunUnit(env_, qelsdk_decode_start_body, "\xb1\xea\n");  // "ąę" in ISO-8859-2
  EXPECT_EQ(r.out, "\xc4\x85\xc4\x99\n");
  qelsdk_decode_mpstack_pop(d());
  // The top is now the multipart, which named its charset itself, so the mark is gone.
  EXPECT_EQ(qelsdk_decode_charset_inherited(d()), 0);

  // Inside an embedded message the walk stops: the default charset is used.
  env_.Start();
  ASSERT_EQ(qelsdk_decode_set_default_charset(d(), "windows-1251"), 0);
  ASSERT_EQ(qelsdk_decode_mpstack_push(d(), QELSDK_DEC_CNTYPE_MULTIPART, 0, "iso-8859-2", "o", 1),
            0);
  // The message sits between the outer multipart, which names iso-8859-2, and the inner one, which
  // names nothing. The walk from the inner one ends at the message and finds no charset.
  ASSERT_EQ(PushText(nullptr, QELSDK_DEC_CNTYPE_MESSAGE), 0);
  ASSERT_EQ(PushMultipart("i"), 0);
  EXPECT_EQ(qelsdk_decode_mpstack_tryinherit_charset(d()), nullptr);
  // An empty charset is handled like a null one. The default windows-1251 is reported as CP1251,
  // and a part that falls back to the default counts as inherited too.
  ASSERT_EQ(PushText("", QELSDK_DEC_CNTYPE_HTML), 0);
  EXPECT_STREQ(qelsdk_decode_get_charset(d()), "CP1251");
  EXPECT_EQ(qelsdk_decode_charset_inherited(d()), 1);
  // Non-text parts inherit nothing.
  ASSERT_EQ(qelsdk_decode_mpstack_push(d(), 11, 0, nullptr, nullptr, 0), 0);
  EXPECT_STREQ(qelsdk_decode_get_charset(d()), "");
  EXPECT_EQ(qelsdk_decode_charset_inherited(d()), 0);
}

// Builds multipart, message, text and then pops them one at a time, checking what each pop gives
// back to the item below it.
TEST_F(DecoderStateTest, PopReacquiresConverterAndClosesOutermost) {
  ASSERT_EQ(PushMultipart("outer"), 0);
  EXPECT_EQ(qelsdk_decode_ispreamble(d()), 1);
  ASSERT_EQ(qelsdk_decode_mpstack_push(d(), QELSDK_DEC_CNTYPE_MESSAGE, 0, "koi8-r", nullptr, 0), 0);
  EXPECT_EQ(qelsdk_decode_ispreamble(d()), 0);
  ASSERT_EQ(PushText("utf-8"), 0);
  EXPECT_EQ(qelsdk_decode_mpstack_level(d()), 3);
  // This is the item just below the top: the koi8-r message, which lost its converter when the
  // text part was pushed over it.
  mp_item *msg = qelsdk_decode_mpstack_next(d());
  EXPECT_EQ(msg->converter.current, nullptr);  // only the top holds a converter
  qelsdk_decode_mpstack_pop(d());
  // The pop made the message the top again, so its koi8-r converter must be back for any text that
  // follows.
  EXPECT_NE(qelsdk_decode_get_converter(d())->current, nullptr);
  EXPECT_EQ(qelsdk_decode_get_encoding(d()), 0);
  qelsdk_decode_mpstack_pop(d());
  // The outer multipart is still open at this point; the flag may appear only when that last item
  // is popped.
  EXPECT_EQ(d()->flags & DEC_LAST_BOUND, 0u);
  qelsdk_decode_mpstack_pop(d());
  EXPECT_NE(d()->flags & DEC_LAST_BOUND, 0u);
  EXPECT_EQ(qelsdk_decode_mpstack_isempty(d()), 1);
  // Input after the outermost multipart closed is ignored.
  qelsdk_decode_set_input(d(), "abc", 3);
  // The three bytes were offered but not taken over: nothing is left waiting in the decoder.
  EXPECT_EQ(d()->inrest, 0u);
  // Released items are reused.
  EXPECT_NE(d()->mpstack.free, nullptr);
}

TEST_F(DecoderStateTest, ReacquiringTheTopConverterKeepsNoneBehind) {
  // A caller (the HTML scanner, when a document names its charset) may fill
  // the top's record again while it holds a converter; pops and the end of
  // the message must leave nothing open (the sanitizer build checks leaks).
  ASSERT_EQ(PushMultipart("b"), 0);
  ASSERT_EQ(PushText("koi8-r"), 0);
  mp_iconv_scan *top = qelsdk_decode_get_converter(d());
  ASSERT_NE(top->current, nullptr);
  // This writes into the record that still holds the koi8-r converter, so that converter has to be
  // given up on the way. Byte 0xB1 then decodes as ISO-8859-2, C4 85, which proves the new one is
  // in use.
  ASSERT_EQ(qelsdk_iconv_lock_utf8(env_.handle(), "iso-8859-2", &d()->cached_iconv, top), 0);
  auto r = RunUnit(env_, qelsdk_decode_start_body, "\xb1\n");
  EXPECT_EQ(r.out, "\xc4\x85\n");
  qelsdk_decode_mpstack_pop(d());
  // The second round asks for the charset the record already has and ends through finish instead
  // of a pop, so both ways of releasing the top are covered.
  ASSERT_EQ(PushText("iso-8859-2"), 0);
  ASSERT_EQ(qelsdk_iconv_lock_utf8(env_.handle(), "iso-8859-2", &d()->cached_iconv,
                                   qelsdk_decode_get_converter(d())),
            0);
  EXPECT_EQ(qelsdk_decode_finish(d()), 0);
  EXPECT_EQ(qelsdk_decode_mpstack_level(d()), 0);
}

// A unit start takes an offset into the last output: the bytes before it belong to the unit just
// ended, the rest is read again as the new unit. That works while output and input match byte for
// byte, as they do in header text.
TEST_F(DecoderStateTest, UnitStartsCheckOffsets) {
  const std::string hdr = "Subject: x\n\na=3Db\n";
  qelsdk_decode_set_input(d(), hdr.data(), static_cast<unsigned>(hdr.size()));
  char out[64];
  unsigned got = 0;
  ASSERT_EQ(qelsdk_decode_next_utf8_chunk(d(), out, sizeof out, &got), 0);
  ASSERT_EQ(got, hdr.size());  // header text is raw
  // The output holds 18 bytes, so offset 19 lies past its end. The refusal leaves the decoder
  // usable, as the valid start below shows.
  EXPECT_EQ(qelsdk_decode_start_body(d(), got + 1), QELSDK_INVPARAM);
  // The body's item has to be on the stack before the body starts, because the transfer encoding
  // and charset are taken from the top.
  ASSERT_EQ(qelsdk_decode_mpstack_push(d(), QELSDK_DEC_CNTYPE_TEXT_PLAIN, THEQUOTEDP, "UTF-8",
                                       nullptr, 0),
            0);
  // "Subject: x" with its line feed and the empty line take 12 bytes, so the body starts at
  // "a=3Db", which now decodes to "a=b".
  EXPECT_EQ(qelsdk_decode_start_body(d(), 12), 0);
  ASSERT_EQ(qelsdk_decode_next_utf8_chunk(d(), out, sizeof out, &got), 0);
  EXPECT_EQ(std::string(out, got), "a=b\n");
  // After decoded output (4 bytes out of 6 read) an offset means nothing.
  EXPECT_EQ(qelsdk_decode_start_body(d(), 0), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_decode_start_field(d(), 0), QELSDK_FAIL);
  // Five is more than the 4 bytes of the last output, so the range error is returned here instead
  // of the failure given for offsets within the output.
  EXPECT_EQ(qelsdk_decode_start_header(d(), 5), QELSDK_INVPARAM);
}

TEST_F(DecoderStateTest, NextPartAndEpilogue) {
  // With an empty stack there is no multipart to move on in, which is reported as a pass, not as
  // an error.
  EXPECT_EQ(qelsdk_decode_next_part(d()), QELSDK_PASS);
  ASSERT_EQ(PushMultipart("b"), 0);
  const std::string msg = "preamble\n--b\n\npart\n--b--\nepilogue text\n";
  qelsdk_decode_start_body(d(), 0);
  qelsdk_decode_set_input(d(), msg.data(), static_cast<unsigned>(msg.size()));
  char out[128];
  unsigned got = 0;
  std::string text;
  int r;
  while ((r = qelsdk_decode_next_utf8_chunk(d(), out, sizeof out, &got)) == 0) text.append(out, got);
  // The loop must end on the boundary; running out of input would give a different code.
  EXPECT_EQ(r, QELSDK_EDEC_BOUNDARY);
  EXPECT_EQ(text, "preamble\n");
  // The move to the next part is up to the caller: the decoder stops at a boundary and reads on as
  // a header once this is called.
  ASSERT_EQ(qelsdk_decode_next_part(d()), 0);
  EXPECT_EQ(d()->act_msg_part, HEADER_INACT);
  ASSERT_EQ(qelsdk_decode_next_utf8_chunk(d(), out, sizeof out, &got), 0);
  // The header's empty line lets everything available pass raw.
  ASSERT_EQ(std::string(out, got).substr(0, 7), "\n\npart\n");
  // The first line feed ends the boundary line and the second is the empty line closing a header
  // without fields, so the body starts at offset 2.
  ASSERT_EQ(qelsdk_decode_start_body(d(), 2), 0);
  text.clear();
  while ((r = qelsdk_decode_next_utf8_chunk(d(), out, sizeof out, &got)) == 0) text.append(out, got);
  EXPECT_EQ(r, QELSDK_EDEC_BOUNDARY);
  EXPECT_EQ(text, "part\n");
  // "--b--" is a closing boundary, which sets this flag; next_part below uses the situation to
  // leave the multipart instead of opening another part.
  EXPECT_NE(d()->flags & DEC_EPILOGUE, 0u);
  ASSERT_EQ(qelsdk_decode_next_part(d()), 0);
  // The closing boundary popped the multipart: the epilogue is dropped.
  EXPECT_EQ(qelsdk_decode_mpstack_level(d()), 0);
  EXPECT_NE(d()->flags & DEC_LAST_BOUND, 0u);
  // An empty input signals that nothing more is coming. Getting no bytes shows that the epilogue,
  // already handed over with the first input, was discarded.
  qelsdk_decode_set_input(d(), nullptr, 0);
  r = qelsdk_decode_next_utf8_chunk(d(), out, sizeof out, &got);
  EXPECT_EQ(r, QELSDK_EDEC_NO_INPUT);
  EXPECT_EQ(got, 0u);
}

TEST_F(DecoderStateTest, DefaultCharsetLimitsAndReset) {
  const std::string n62(62, 'x'), n63(63, 'x');
  // The longest accepted default is 62 characters, one less than a part's own charset may have. A
  // refused name leaves the earlier default in force.
  EXPECT_EQ(qelsdk_decode_set_default_charset(d(), n62.c_str()), 0);
  EXPECT_EQ(std::string(d()->default_charset), n62);
  EXPECT_EQ(qelsdk_decode_set_default_charset(d(), n63.c_str()), QELSDK_INVPARAM);
  EXPECT_EQ(std::string(d()->default_charset), n62);
  env_.Start();
  EXPECT_STREQ(d()->default_charset, "");
  EXPECT_EQ(qelsdk_decode_set_default_charset(d(), "koi8-r"), 0);
  // Null is a valid argument for the name and clears the default, whereas a null decoder is an
  // error.
  EXPECT_EQ(qelsdk_decode_set_default_charset(d(), nullptr), 0);
  EXPECT_STREQ(d()->default_charset, "");
}

TEST_F(DecoderStateTest, ErrorRecoverySurvivesStart) {
  // The setting is an on/off switch that reads back as 0x400: the value 5 below also returns
  // 0x400. Unlike the default charset, it carries over to the next message.
  EXPECT_EQ(qelsdk_decode_get_err_recovery(d()), 0x400);
  qelsdk_decode_set_err_recovery(d(), 0);
  env_.Start();
  EXPECT_EQ(qelsdk_decode_get_err_recovery(d()), 0);
  qelsdk_decode_set_err_recovery(d(), 5);
  EXPECT_EQ(qelsdk_decode_get_err_recovery(d()), 0x400);
}

// Does nothing itself, but it must be installed: BodyBufferLimits gets a failure from the buffer
// query before that and data afterwards.
int NoopBody(QELSDK_SCANNER, void *, const char *, int, int, int, const char *, const char *,
             const char *, const char *, int, QELSDK_MSG_TRUST_CLASS *) {
  return 0;
}

TEST_F(DecoderStateTest, BodyBufferLimits) {
  const char *buf = nullptr;
  unsigned size = 7;
  int trunc = 7;
  EXPECT_EQ(qelsdk_decode_get_body_buffer(d(), &buf, &size, &trunc), QELSDK_FAIL);
  // The failed query leaves the caller's variables alone, so size still has its starting value.
  EXPECT_EQ(size, 7u);

  env_.handle()->body_callback = &NoopBody;
  // The hard limit comes first, then the soft one. Two bytes of each are reserved, so 10000 leaves
  // room for 9998 bytes of text: a body of 9998 fits, while one of 9999 is cut to 9998 and marked
  // as truncated.
  qelsdk_set_body_buffer_limits(env_.handle(), 10000, 5000);
  struct {
    const char *name;
    size_t len;
    int want_trunc;
    size_t want_size;
  } cases[] = {{"small", 100, 0, 100}, {"at hard limit", 9998, 0, 9998}, {"past hard limit", 9999, 1, 9998}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    env_.Start();
    ASSERT_EQ(PushText("UTF-8"), 0);
    std::string body(c.len, 'a');
    body.back() = '\n';
    auto r = RunUnit(env_, qelsdk_decode_start_body, body);
    // The limit applies to the buffer alone; the decoded output is complete even when the buffer
    // was cut.
    EXPECT_EQ(r.out, body);
    ASSERT_EQ(qelsdk_decode_get_body_buffer(d(), &buf, &size, &trunc), 0);
    EXPECT_EQ(size, c.want_size);
    EXPECT_EQ(trunc, c.want_trunc);
    EXPECT_EQ(std::string(buf, size), body.substr(0, size));
    // Reset shrinks to the soft limit.
    qelsdk_decode_reset_body_buffer(d());
    EXPECT_LE(d()->body_buf_size + 2, 5000u);
    ASSERT_EQ(qelsdk_decode_get_body_buffer(d(), &buf, &size, &trunc), 0);
    EXPECT_EQ(size, 0u);
  }
}

TEST_F(DecoderStateTest, NestingDepthCap) {
  // Each level gets its own boundary, so the match further down can be tied to the outermost item.
  for (int i = 0; i < QELSDK_DEC_MAX_DEPTH; ++i) {
    ASSERT_EQ(PushMultipart(orlinde_test::Numbered("b", i)), 0) << "level " << i;
  }
  EXPECT_EQ(qelsdk_decode_mpstack_level(d()), QELSDK_DEC_MAX_DEPTH);
  // The cap counts items of any type, so a text part is refused as well, and the level stays as it
  // was.
  EXPECT_EQ(PushText("UTF-8"), QELSDK_EDEC_INVPARAM);
  EXPECT_EQ(qelsdk_decode_mpstack_level(d()), QELSDK_DEC_MAX_DEPTH);
  // The outermost boundary is still recognised through all the levels.
  const std::string body = "x\n--b0\n";
  auto r = RunUnit(env_, qelsdk_decode_start_body, body, 0, 1022, false);
  EXPECT_EQ(r.code, QELSDK_EDEC_BOUNDARY);
  // Finding "--b0" made the outermost item the root, although every other multipart was still open
  // above it.
  EXPECT_EQ(std::string(qelsdk_decode_mpstack_mproot(d())->boundary, 2), "b0");
  qelsdk_decode_mpstack_pop(d());
  // A pop gives room under the cap again, so the push refused before now succeeds.
  EXPECT_EQ(PushText("UTF-8"), 0);
  env_.Start();
  EXPECT_EQ(qelsdk_decode_mpstack_level(d()), 0);
}

}  // namespace
