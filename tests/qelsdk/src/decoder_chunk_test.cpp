// UTF-8 chunk production: message size limit, input split anywhere, line
// feeds at unit ends, decoding errors, envelope fields, skipped parts and the
// body callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelsdk/src/decoder_driver.h"

namespace {

using decoder_test::DecodeErrors;
using decoder_test::DecoderEnv;
using decoder_test::RunUnit;

// The handle and scanner live in env_, and SetUp starts a decoder before each test. Tests that
// loop call Start again for each round and then push their parts anew. The enclosing multipart
// goes on the stack before the text part, so that its boundary can end the text.
class ChunkTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Start(); }
  qelsdk_decoder *d() { return env_.decoder(); }
  void PushMultipart(const std::string &b) {
    ASSERT_EQ(qelsdk_decode_mpstack_push(d(), QELSDK_DEC_CNTYPE_MULTIPART, 0, nullptr, b.data(),
                                         static_cast<unsigned>(b.size())),
              0);
  }
  void PushText(int encoding, const char *charset = "UTF-8") {
    ASSERT_EQ(qelsdk_decode_mpstack_push(d(), QELSDK_DEC_CNTYPE_TEXT_PLAIN, encoding, charset,
                                         nullptr, 0),
              0);
  }
  DecoderEnv env_;
};

TEST_F(ChunkTest, MessageSizeLimit) {
  std::string body(200000, 'a');
  // Line feeds fall on offsets 79, 159 and so on up to 199999, so the body is 2500 lines of 80
  // bytes and ends with a line feed.
  for (size_t i = 79; i < body.size(); i += 80) body[i] = '\n';
  // Reaching the limit counts as hitting it: a 200000-byte message reports the limit at 200000 and
  // a normal end at 200001. Zero turns the limit off.
  struct {
    const char *name;
    unsigned limit;
    int want_code;
    size_t want_len;  // body bytes handed out (without the final line feed)
  } cases[] = {
      {"engine limit", 150000, QELSDK_EDEC_LIMIT, 150000},
      {"one short of the message", 199999, QELSDK_EDEC_LIMIT, 199999},
      {"exactly the message", 200000, QELSDK_EDEC_LIMIT, 200000},
      {"one past the message", 200001, QELSDK_EDEC_NO_INPUT, 200000},
      {"no limit", 0, QELSDK_EDEC_NO_INPUT, 200000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    qelsdk_set_max_msg_boundary(env_.handle(), static_cast<int>(c.limit));
    for (size_t chunk : {size_t{0}, size_t{1000}, size_t{4096}}) {
      env_.Start();
      PushText(0);
      auto r = RunUnit(env_, qelsdk_decode_start_body, body, chunk);
      EXPECT_EQ(r.code, c.want_code) << "chunk " << chunk << ": got " << r.code;
      ASSERT_GE(r.out.size(), c.want_len);
      EXPECT_EQ(r.out.substr(0, c.want_len), body.substr(0, c.want_len));
      // One extra byte is allowed for the line feed that closes a unit. Cut at 199999 the text
      // ends in 'a' and may gain one; cut at 150000 it already ends in a line feed.
      EXPECT_LE(r.out.size(), c.want_len + 1);
      // The count covers body bytes taken from the message, not the closing line feed the decoder
      // adds.
      EXPECT_EQ(env_.scanner()->msg_read, c.want_len);
    }
  }
  qelsdk_set_max_msg_boundary(env_.handle(), 0);
}

TEST_F(ChunkTest, BoundaryLineSplitAnywhere) {
  const std::string body = "first line\r\nsecond\r\n--the-boundary\r\nnext part\r\n";
  // Trying each chunk size from one byte up puts splits inside the CRLF pairs, the dashes and the
  // boundary name.
  for (size_t chunk = 1; chunk <= body.size(); ++chunk) {
    // The body holds no '=' sign, so quoted-printable decoding has to give the same text as no
    // encoding.
    for (int enc : {0, static_cast<int>(THEQUOTEDP)}) {
      env_.Start();
      PushMultipart("the-boundary");
      PushText(enc);
      auto r = RunUnit(env_, qelsdk_decode_start_body, body, chunk);
      EXPECT_EQ(r.code, QELSDK_EDEC_BOUNDARY) << "chunk " << chunk << " encoding " << enc;
      // The CRLF before the delimiter line stays in the output, although MIME counts it as part of
      // the delimiter.
      EXPECT_EQ(r.out, "first line\r\nsecond\r\n") << "chunk " << chunk << " encoding " << enc;
      ASSERT_NE(d()->next_part, nullptr);
      // The next part is marked at the line feed that ends the boundary line, not at the first
      // byte of the line after it.
      EXPECT_EQ(*d()->next_part, '\n');
    }
  }
}

TEST_F(ChunkTest, UnitsEndWithOneLineFeed) {
  struct {
    const char *name;
    bool multipart;
    std::string body;
    std::string want;
    int want_code;
  } cases[] = {
      {"ends with message, no line feed", false, "abc", "abc\n", QELSDK_EDEC_NO_INPUT},
      {"ends at boundary", true, "abc\n--b\n", "abc\n", QELSDK_EDEC_BOUNDARY},
      {"empty part at boundary", true, "--b\n", "\n", QELSDK_EDEC_BOUNDARY},
      {"last line of one byte dropped", true, "abc\nd", "abc\n", QELSDK_EDEC_NO_INPUT},
      {"last line like a boundary dropped", true, "abc\n--b", "abc\n", QELSDK_EDEC_NO_INPUT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    env_.Start();
    if (c.multipart) PushMultipart("b");
    PushText(0);
    auto r = RunUnit(env_, qelsdk_decode_start_body, c.body);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.code, c.want_code) << "got " << r.code;
    // An empty carry-over buffer shows that the dropped bytes were discarded and are not still
    // waiting for more input.
    if (c.want_code == QELSDK_EDEC_NO_INPUT) {
      EXPECT_EQ(d()->inbuf_len, 0u);
    }
  }
}

TEST_F(ChunkTest, DecodingErrorSkipsRestOfPart) {
  DecodeErrors errors;
  errors.Install(env_);
  // Traced for the first case: "QUJD" decodes to ABC, the '*' inside the next quantum ends
  // decoding, and the valid third line is skipped. The closing line feed then gives "ABC" plus one
  // line feed. After "QQ==", which decodes to A, further data counts as an error.
  struct {
    const char *name;
    bool recovery;
    int encoding;
    std::string body;
    std::string want;
    int want_error;
  } cases[] = {
      {"base64 invalid in quantum", true, THEBASE64, "QUJD\nQU*D\nQUJD\n--b\nafter", "ABC\n", -7},
      {"base64 stray char without recovery", false, THEBASE64, "*QUJD\nQUJD\n--b\nx", "\n", -7},
      {"base64 padding ends data", true, THEBASE64, "QQ==\nQUJD\n--b\nx", "A\n", -6},
      {"qp invalid without recovery", false, THEQUOTEDP, "ok=ZZ more\nline\n--b\nx", "ok\n", -11},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    errors.calls.clear();
    env_.Start();
    qelsdk_decode_set_err_recovery(d(), c.recovery);
    PushMultipart("b");
    PushText(c.encoding);
    auto r = RunUnit(env_, qelsdk_decode_start_body, c.body);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.code, QELSDK_EDEC_BOUNDARY) << "the boundary is still found";
    // One report per damaged part is expected, however many lines are skipped after it. The
    // assertion also protects the index below.
    ASSERT_EQ(errors.calls.size(), 1u);
    EXPECT_EQ(errors.calls[0].code, c.want_error);
    EXPECT_EQ(errors.calls[0].charset, "UTF-8");
    EXPECT_EQ(errors.calls[0].encoding, static_cast<unsigned>(c.encoding));
  }
  qelsdk_decode_set_err_recovery(d(), 1);
}

// Copies by length, so the text needs no terminating NUL, and the pieces outlive the decoder's
// buffer. Zero tells the decoder to go on.
int RecordField(QELSDK_SCANNER, void *ucontext, int, const char *text, int len) {
  static_cast<std::vector<std::string> *>(ucontext)->emplace_back(text, static_cast<size_t>(len));
  return 0;
}

TEST_F(ChunkTest, EnvelopeFieldUnfolds) {
  std::vector<std::string> seen;
  env_.handle()->envfield_chunk_callback = &RecordField;
  env_.scanner()->ucontext = &seen;
  // A line feed followed by a blank or tab continues the field, while the one before "NEXT" ends
  // it. Each fold and each run of blanks shrinks to one blank, so the decoder has to look at the
  // byte after a line feed before deciding.
  const std::string field = " first\r\n\tsecond  third\r\n fourth \nNEXT";
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(chunk);
    seen.clear();
    env_.Start();
    auto r = RunUnit(env_, qelsdk_decode_start_envfield, field, chunk);
    EXPECT_EQ(r.out, " first second third fourth \n");
    EXPECT_EQ(r.code, QELSDK_EDEC_BOUNDARY);
    // How the field is cut into callback pieces depends on the chunking, so the pieces are joined.
    // Unlike the output, they lack the closing line feed.
    std::string joined;
    for (auto &s : seen) joined += s;
    EXPECT_EQ(joined, " first second third fourth ");
    ASSERT_EQ(qelsdk_decode_next_part(d()), 0);
    char out[16];
    unsigned got = 0;
    ASSERT_EQ(qelsdk_decode_next_utf8_chunk(d(), out, sizeof out, &got), 0);
    // How much of the rest is available depends on the chunk size, so the comparison covers just
    // the bytes that were returned.
    EXPECT_EQ(std::string(out, got), std::string("\nNEXT").substr(0, got));
  }
  env_.handle()->envfield_chunk_callback = nullptr;
}

TEST_F(ChunkTest, SizeZeroAndTinyOutput) {
  PushText(0, "KOI8-R");
  const std::string body = "\xf0\xd2\xc9\xd7\xc5\xd4\n";  // "Привет" in KOI8-R
  qelsdk_decode_start_body(d(), 0);
  qelsdk_decode_set_input(d(), body.data(), static_cast<unsigned>(body.size()));
  char out[8];
  // A nonzero start value shows that the call itself sets the count to 0.
  unsigned got = 5;
  EXPECT_EQ(qelsdk_decode_next_utf8_chunk(d(), out, 0, &got), QELSDK_EDEC_NO_OUTPUT);
  EXPECT_EQ(got, 0u);
  // A call without room has to leave the input untouched, or the text read further down would lose
  // its beginning.
  EXPECT_EQ(d()->inrest, body.size());
  // One byte of room fits no two-byte character.
  EXPECT_EQ(qelsdk_decode_next_utf8_chunk(d(), out, 1, &got), QELSDK_EDEC_NO_OUTPUT);
  std::string text;
  // Three bytes hold one two-byte letter with a byte to spare, or the last letter and the line
  // feed. Joining the pieces has to give the whole word, which also proves that the two refused
  // calls lost nothing.
  int r;
  while ((r = qelsdk_decode_next_utf8_chunk(d(), out, 3, &got)) == 0) text.append(out, got);
  EXPECT_EQ(text, "Привет\n");
}

// Accepts the first chunk and answers 42 to the second. The caller of the decoder sees
// QELSDK_EDEC_EXTERNAL, not the 42.
int FailingBodyChunk(QELSDK_SCANNER, void *ucontext, const char *text, int len, int, const char *,
                     const char *, const char *, const char *, int, QELSDK_MSG_TRUST_CLASS *) {
  auto *seen = static_cast<std::vector<std::string> *>(ucontext);
  seen->emplace_back(text, static_cast<size_t>(len));
  return seen->size() >= 2 ? 42 : 0;
}

TEST_F(ChunkTest, SkippedPartAndBodyCallbacks) {
  // A skipped part writes nothing but its boundary is found.
  PushMultipart("b");
  PushText(THEBASE64);
  qelsdk_decode_start_body(d(), 0);
  // Skipping is requested after the body is started and before input is set, so that no decoded
  // text gets out first.
  qelsdk_decode_skip_part(d());
  const std::string body = "QUJD\nQUJD\n--b\nnext";
  qelsdk_decode_set_input(d(), body.data(), static_cast<unsigned>(body.size()));
  char out[64];
  unsigned got = 0;
  ASSERT_EQ(qelsdk_decode_next_utf8_chunk(d(), out, sizeof out, &got), 0);
  // The decoded ABC lines are held back, but the line feed that closes a unit still comes out. The
  // boundary is reported by the call after it.
  EXPECT_EQ(std::string(out, got), "\n");
  EXPECT_EQ(qelsdk_decode_next_utf8_chunk(d(), out, sizeof out, &got), QELSDK_EDEC_BOUNDARY);

  // The body-chunk callback sees the transfer-decoded bytes before charset
  // conversion; a failing answer ends the call with -3.
  std::vector<std::string> seen;
  DecodeErrors errors;
  errors.Install(env_);
  env_.handle()->body_chunk_callback = &FailingBodyChunk;
  env_.scanner()->ucontext = &seen;
  env_.handle()->decode_err_callback = nullptr;
  env_.Start();
  PushText(THEQUOTEDP, "KOI8-R");
  std::string big;
  // Each line is 24 bytes encoded and 12 decoded, so 200 lines give 2400 decoded bytes, enough to
  // need a second callback call.
  for (int i = 0; i < 200; ++i) big += "=F0=D2=C9=D7=C5=D4 line\n";
  auto r = RunUnit(env_, qelsdk_decode_start_body, big);
  EXPECT_EQ(r.code, QELSDK_EDEC_EXTERNAL);
  // Exactly two entries show that the callback is not called again after its failing answer.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].substr(0, 11), "\xf0\xd2\xc9\xd7\xc5\xd4 line");
  env_.handle()->body_chunk_callback = nullptr;
}

// Conversion codes reach the decode-error callback as they happen: -4 for a
// multi-byte sequence cut at the end of the decoded bytes, -1 when the
// caller's buffer is full. The text itself is the same for every chunking
// and buffer size.
TEST_F(ChunkTest, ConversionCodesAreReportedAndTextIsUnchanged) {
  DecodeErrors errors;
  errors.Install(env_);
  std::string body;
  // Five two-byte characters and three plain bytes make 13 bytes a line, which become 18 in UTF-8.
  // The whole text is 720 bytes and fits a 1022-byte buffer, whereas a 5-byte one holds a single
  // three-byte character and fills up.
  for (int i = 0; i < 40; ++i) body += "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65 x\n";
  std::string want;
  for (int i = 0; i < 40; ++i) want += "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86 x\n";
  struct {
    size_t chunk;
    unsigned out_size;
    bool want_cut;   // -4 reported
    bool want_full;  // -1 reported
  } cases[] = {
      {0, 1022, false, false}, {1, 1022, true, false}, {3, 1022, true, false}, {0, 5, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "chunk " << c.chunk << " out " << c.out_size);
    errors.calls.clear();
    env_.Start();
    PushText(0, "Shift_JIS");
    auto r = RunUnit(env_, qelsdk_decode_start_body, body, c.chunk, c.out_size);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(errors.Has(QELSDK_EDEC_NO_INPUT), c.want_cut);
    EXPECT_EQ(errors.Has(QELSDK_EDEC_NO_OUTPUT), c.want_full);
    for (const auto &call : errors.calls) {
      EXPECT_TRUE(call.code == QELSDK_EDEC_NO_INPUT || call.code == QELSDK_EDEC_NO_OUTPUT)
          << "got " << call.code;
      // The callback gets the charset name in upper case, although it was pushed in mixed case.
      EXPECT_EQ(call.charset, "SHIFT_JIS");
    }
  }
  // A sequence cut by the end of the part is reported and dropped.
  errors.calls.clear();
  env_.Start();
  PushText(0, "Shift_JIS");
  // The byte 0x93 opens a two-byte character whose second byte does not come.
  auto r = RunUnit(env_, qelsdk_decode_start_body, std::string("ab\x93"));
  EXPECT_EQ(r.out, "ab\n");
  EXPECT_TRUE(errors.Has(QELSDK_EDEC_NO_INPUT));
}

TEST_F(ChunkTest, SkippedHeaderFindsBoundaryPastEmptyLines) {
  // However the text is split, a skipped header block (an epilogue) finds
  // the boundary behind its empty lines and hands out nothing.
  const std::string text = "epilogue\n\n\n--b\nnext";
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
    SCOPED_TRACE(chunk);
    env_.Start();
    PushMultipart("b");
    // The lambda adds the skip request straight after the start, before input arrives, and passes
    // on the start's own return code.
    auto r = RunUnit(
        env_,
        [](qelsdk_decoder *dec, unsigned offset) {
          const int rc = qelsdk_decode_start_header(dec, offset);
          qelsdk_decode_skip_part(dec);
          return rc;
        },
        text, chunk);
    EXPECT_EQ(r.code, QELSDK_EDEC_BOUNDARY) << "got " << r.code;
    EXPECT_EQ(r.out, "");
    ASSERT_NE(d()->next_part, nullptr);
    // The read offset stands at the first dash of the boundary line. Adding the 3 bytes of "--b"
    // leads to its line feed, where the next part is marked.
    EXPECT_EQ(d()->next_part - d()->inbuf, static_cast<ptrdiff_t>(d()->read + 3));
  }
}

TEST_F(ChunkTest, LongestBoundaryLineSplitAndTruncated) {
  const std::string b(QELSDK_DEC_MAX_BOUNDARY, 'z');
  // The two dashes after the name make this the closing delimiter, which is why the epilogue flag
  // is expected below.
  const std::string body = "text\n--" + b + "--\r\nafter";
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{255}, size_t{0}}) {
    env_.Start();
    PushMultipart(b);
    PushText(0);
    auto r = RunUnit(env_, qelsdk_decode_start_body, body, chunk);
    EXPECT_EQ(r.code, QELSDK_EDEC_BOUNDARY) << "chunk " << chunk;
    EXPECT_EQ(r.out, "text\n") << "chunk " << chunk;
    EXPECT_NE(d()->flags & DEC_EPILOGUE, 0u);
  }
  // Truncated inside the boundary line: the undecided line is dropped.
  for (size_t cut : {size_t{6}, size_t{100}, size_t{262}, size_t{263}}) {
    env_.Start();
    PushMultipart(b);
    PushText(0);
    auto r = RunUnit(env_, qelsdk_decode_start_body, body.substr(0, cut), 3);
    EXPECT_EQ(r.code, QELSDK_EDEC_NO_INPUT) << "cut " << cut;
    EXPECT_EQ(r.out, "text\n") << "cut " << cut;
  }
}

TEST_F(ChunkTest, BlanksInsideBase64QuantumEndInError) {
  // A quantum cannot be held across more than the carry-over buffer: the
  // decoder gives up with an internal error instead of waiting forever.
  PushText(THEBASE64);
  // "QUJD" decodes to ABC, then a lone Q waits for three more characters behind 5000 blanks. Fed
  // 512 bytes at a time, the blanks span several inputs.
  const std::string body = "QUJD Q" + std::string(5000, ' ') + "UJD\n";
  auto r = RunUnit(env_, qelsdk_decode_start_body, body, 512);
  EXPECT_EQ(r.code, QELSDK_EDEC_INTERNAL);
  // No closing line feed follows after the internal error, unlike after a decoding error.
  EXPECT_EQ(r.out, "ABC");
}

}  // namespace
