// Header fields with RFC 2047 encoded words: decoding, white space between
// words, broken words, charset reporting and words split across chunks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelsdk/src/decoder_driver.h"

namespace {

using decoder_test::DecodeErrors;
using decoder_test::DecoderEnv;
using decoder_test::RunUnit;

// Records the charsets reported for the field and the decode errors.
struct FieldRecorder {
  DecodeErrors errors;
  std::vector<std::string> charsets;
  std::vector<std::string> chunks;
};

// Reports reach the recorder through `ucontext`, which the fixture points at its own record. Other
// token types are dropped here, so `charsets` holds just the field charset reports in the order
// they came.
int TokenCb(QELSDK_SCANNER, void *ucontext, int type, const char *text, int len,
            QELSDK_MSG_TRUST_CLASS *) {
  if (type == THEFIELDCHARSET)
    static_cast<FieldRecorder *>(ucontext)->charsets.emplace_back(text, static_cast<size_t>(len));
  return 0;
}

// A null charset is stored as an empty string, because building a `std::string` from a null
// pointer is undefined.
int ErrCb(QELSDK_SCANNER, void *ucontext, const char *charset, unsigned encoding, int code) {
  static_cast<FieldRecorder *>(ucontext)->errors.calls.push_back(
      {charset ? charset : "", encoding, code});
  return 0;
}

int FieldCb(QELSDK_SCANNER, void *ucontext, int, const char *text, int len) {
  static_cast<FieldRecorder *>(ucontext)->chunks.emplace_back(text, static_cast<size_t>(len));
  return 0;
}

class Rfc2047Test : public ::testing::Test {
 protected:
  // The hooks are installed once, while Field() calls Start() for each value, so these tests rely
  // on the callbacks and `ucontext` staying in place across a Start().
  void SetUp() override {
    env_.handle()->token_callback = &TokenCb;
    env_.handle()->decode_err_callback = &ErrCb;
    env_.handle()->field_chunk_callback = &FieldCb;
    env_.scanner()->ucontext = &rec_;
  }
  // Decodes one field value; the field ends at the line feed before "X:".
  std::string Field(const std::string &value, size_t chunk = 0) {
    // Assigning a fresh record clears the old results but keeps the object's address, which
    // `ucontext` still holds. After several Field() calls, a test therefore sees the reports of
    // the last one.
    rec_ = FieldRecorder();
    env_.Start();
    // The byte after the line feed settles the matter: a blank or tab there would continue the
    // field as a folded line, while "X" ends it. The line feed itself is part of the output, which
    // is why the expected texts end in "\n".
    auto r = RunUnit(env_, qelsdk_decode_start_field, value + "\nX: y", chunk);
    EXPECT_EQ(r.code, QELSDK_EDEC_BOUNDARY) << "field end not reported for " << value;
    return r.out;
  }
  DecoderEnv env_;
  FieldRecorder rec_;
};

TEST_F(Rfc2047Test, DecodesWords) {
  struct {
    const char *name;
    std::string in;
    std::string want;
  } cases[] = {
      {"latin-1 Q word", " =?iso-8859-1?Q?caf=E9?=", " café\n"},
      {"adjacent words joined across a fold", " =?utf-8?q?a?=\r\n =?utf-8?B?Yg==?=", " ab\n"},
      {"plain then word keeps one blank", " plain   =?utf-8?q?b?= end", " plain b end\n"},
      {"folded plain text", " one\r\n\ttwo", " one two\n"},
      {"Q underscore is a blank, =5F an underscore", " =?utf-8?Q?snake_case=5Fx?=", " snake case_x\n"},
      {"Base64 word without padding", " =?utf-8?B?QUI?=", " AB\n"},
      {"line feed inside a word becomes a blank", " =?utf-8?Q?a=0Ab?=", " a b\n"},
      {"windows-1251 B word", " =?windows-1251?B?z/Do4uXy?=", " Привет\n"},
      {"shift_jis word", " =?shift_jis?B?grGC8YLJgr+CzQ==?=", " こんにちは\n"},
      {"lone equals sign is text", " a = b =", " a = b =\n"},
      {"word at field end without end is dropped", " ok =?utf-8?Q?abc", " ok \n"},
  };
  // The last row also shows that dropping a word cut off by the field end is silent: the text
  // before it survives and no decode error is reported.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Field(c.in), c.want);
    EXPECT_TRUE(rec_.errors.calls.empty()) << "first error " << rec_.errors.calls[0].code;
  }
}

TEST_F(Rfc2047Test, ReportsCharsetsAndChunks) {
  EXPECT_EQ(Field(" =?iso-8859-1?Q?caf=E9?= =?utf-8*en?q?x?="), " caféx\n");
  // Names are reported in upper case and without the language suffix, so "utf-8*en" arrives as
  // "UTF-8".
  EXPECT_EQ(rec_.charsets, (std::vector<std::string>{"ISO-8859-1", "UTF-8"}));
  std::string seen;
  for (auto &c : rec_.chunks) seen += c;
  // The relay gets the field without the final line feed that Field() returns, hence " caféx" here
  // against " caféx\n" above.
  EXPECT_EQ(seen, " caféx");

  // The field relay sees line feeds of decoded words before they become
  // blanks.
  Field(" =?utf-8?Q?a=0Ab?=");
  seen.clear();
  for (auto &c : rec_.chunks) seen += c;
  EXPECT_EQ(seen, " a\nb");
}

TEST_F(Rfc2047Test, BrokenWordsAreSkipped) {
  // The two names sit on either side of the length limit: 64 characters are refused, while 10 + 53
  // = 63 are accepted. The longer one fails with an error, the shorter one is merely unknown.
  const std::string name64(64, 'c'), name63 = "ISO-8859-1" + std::string(53, 'x');
  struct {
    const char *name;
    std::string in;
    std::string want;
    int want_error;
  } cases[] = {
      {"encoding letter X", " =?utf-8?X?abc?= after", " after\n", QELSDK_EDEC_INVENCODING},
      {"missing encoding letter", " =?utf-8??abc?= after", " after\n", QELSDK_EDEC_INVENCODING},
      {"missing question mark", " =?utf-8?QQabc?= after", " after\n", QELSDK_EDEC_FORMERR},
      {"charset of 64 characters", " =?" + name64 + "?Q?abc?= after", " after\n", QELSDK_EDEC_INVCHARSET},
      {"empty charset", " =??Q?abc?= after", " after\n", QELSDK_EDEC_ICONV},
      {"charset emptied by its language", " =?*en?Q?abc?= after", " after\n", QELSDK_EDEC_ICONV},
      {"invalid Base64", " =?utf-8?B?QU*D?= after", " after\n", QELSDK_EDEC_BASE64INV},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The blanks on both sides of a skipped word collapse into one, so " =?...?= after" gives "
    // after" with a single leading blank.
    EXPECT_EQ(Field(c.in), c.want);
    // One broken word must give one report. The check is fatal because the next line indexes the
    // first entry.
    ASSERT_EQ(rec_.errors.calls.size(), 1u);
    EXPECT_EQ(rec_.errors.calls[0].code, c.want_error);
  }
  // A 63-character unknown charset is accepted and copied unconverted.
  EXPECT_EQ(Field(" =?" + name63 + "?Q?ok?="), " ok\n");
  EXPECT_TRUE(rec_.errors.calls.empty());
}

TEST_F(Rfc2047Test, NoConversionWithSkipOrdinary) {
  env_.scanner()->skip_ordinary = 1;
  // The Q escape is still undone, but the result stays the raw ISO-8859-1 byte 0xE9 instead of
  // becoming two UTF-8 bytes.
  EXPECT_EQ(Field(" =?iso-8859-1?Q?caf=E9?="), " caf\xe9\n");
  EXPECT_EQ(rec_.charsets, std::vector<std::string>{"ISO-8859-1"});
  // No converter was acquired for the word.
  EXPECT_EQ(env_.decoder()->cached_iconv.current, nullptr);
  EXPECT_EQ(env_.decoder()->rfc2047_iconv.current, nullptr);
  env_.scanner()->skip_ordinary = 0;
}

TEST_F(Rfc2047Test, SplitAnywhereDecodesTheSame) {
  // The blank before "wörld" comes from the underscore in its word, since the fold between two
  // adjacent words is dropped. The two blanks after it are the trailing underscore plus the plain
  // blank before "plain".
  const std::string value =
      " Re: =?koi8-r?B?8NLJ18XU?=\r\n =?utf-8?Q?_w=C3=B6rld_?= plain =?iso-8859-2?Q?=B1?=\r\n"
      "\t=?utf-8?X?bad?= tail";
  const std::string whole = Field(value);
  EXPECT_EQ(whole, " Re: Привет wörld  plain ą tail\n");
  // Field() appends five bytes ("\nX: y"), so the largest chunk, value.size() + 5, holds the
  // entire input and the smallest feeds it byte by byte.
  for (size_t chunk = 1; chunk < value.size() + 6; ++chunk) {
    EXPECT_EQ(Field(value, chunk), whole) << "chunk " << chunk;
    EXPECT_EQ(rec_.errors.calls.size(), 1u) << "chunk " << chunk;
  }
}

TEST_F(Rfc2047Test, LongWordsDecodeInPieces) {
  // Words far longer than RFC 2047 allows still decode whole.
  for (size_t len : {size_t{500}, size_t{3000}}) {
    std::string text(len, 'a');
    // A "b" at every seventh position is written as "=62", so cuts between pieces can fall inside
    // an escape. For 500 characters that makes 72 escapes and 500 + 2 * 72 = 644 encoded
    // characters.
    for (size_t i = 0; i < len; i += 7) text[i] = 'b';
    std::string enc;
    for (char c : text) enc += (c == 'b') ? "=62" : "a";
    const std::string whole = Field(" =?utf-8?Q?" + enc + "?= tail");
    EXPECT_EQ(whole, " " + text + " tail\n") << "length " << len;
    EXPECT_EQ(Field(" =?utf-8?Q?" + enc + "?= tail", 64), whole) << "length " << len;
  }
}

}  // namespace
