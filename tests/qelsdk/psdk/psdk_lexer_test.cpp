// The pattern automaton: message-structure rules (library automaton, whose
// structure rules do not depend on the table), the pattern dialect and the
// scanning rules (automaton of the dialect-test table), chunked input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "psdk_fixture.h"
#include "qelsdk/src/log_capture.h"

namespace psdk_test {
namespace {

// Hit token of a row of the dialect-test table.
int RowToken(int row) { return psdk_row_hit_type(row) + PSDK_HIT_TOKEN_OFFSET; }

// Tokens other than the end token.
std::vector<Tok> Body(std::vector<Tok> v) {
  if (!v.empty() && IsEndToken(v.back().token)) v.pop_back();
  return v;
}

class StructureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s_.ok()); }
  std::vector<Tok> Headers(const std::string &text) {
    return Body(s_.Whole(PSDK_IN_HEADERS, text, PSDK_PART_HEADERS));
  }
  // Opens a multipart level (the rules only ask whether one is open).
  void InMultipart() {
    bound_ = {};
    bound_.bound_len = 3;
    std::memcpy(bound_.bound, "abc", 4);
    s_.rec()->bound_stack = &bound_;
  }
  Scanner s_;
  mp_bound bound_;
};

TEST_F(StructureTest, StructuralTokens) {
  struct Case {
    const char *name;
    std::string text;
    std::vector<Tok> want;
  } cases[] = {
      {"base64 CRLF", "Content-Transfer-Encoding: base64\r\nX: y\r\n",
       {{PSDK_CTE_BASE64, 0, "Content-Transfer-Encoding: base64\r"}}},
      {"base64 folded blanks", "content-transfer-encoding:\tBASE64 \n \nX: y\n",
       {{PSDK_CTE_BASE64, 0, "content-transfer-encoding:\tBASE64 \n "}}},
      {"base64 then parameter", "Content-Transfer-Encoding: base64; x=1\n",
       {{PSDK_CTE_OTHER, 0, "Content-Transfer-Encoding: base64; x=1"}}},
      {"base64 last line", "Content-Transfer-Encoding: base64",
       {{PSDK_CTE_OTHER, 0, "Content-Transfer-Encoding: base64"}}},
      {"quoted-printable", "Content-Transfer-Encoding: Quoted-Printable\n",
       {{PSDK_CTE_QP, 0, "Content-Transfer-Encoding: Quoted-Printable"}}},
      {"subject blank", "Subject:   \r\nX: y\r\n", {}},
      {"subject folded", "Subject: hello\r\n world\r\nX: y\r\n",
       {{PSDK_SUBJECT, 0, "Subject: hello\r\n world"}}},
      {"subject any case", "SUBJECT:x\n", {{PSDK_SUBJECT, 0, "SUBJECT:x"}}},
      {"from with blank", "From: a@example.org\n", {{PSDK_FROM, 0, "From: a@example.org"}}},
      {"from without blank", "X: 1\nFrom:b\n", {{PSDK_FROM, 5, "From:b"}}},
      {"from not at line start", "X-From: a\n", {}},
      {"multipart boundary quoted", "Content-Type: multipart/mixed; boundary=\"a b\"\n",
       {{PSDK_BOUNDARY, 40, "\"a"}}},
      {"boundary up to semicolon", "Content-Type: multipart/mixed;\n boundary=xyz;q\n",
       {{PSDK_BOUNDARY, 41, "xyz"}}},
      {"charset", "Content-Type: text/plain; charset=\"utf-8\"\n",
       {{PSDK_CHARSET, 34, "\"utf-8\""}}},
      {"filename once", "Content-Disposition: attachment; filename=\"x.exe\"; size=3\n",
       {{PSDK_FILENAME, 43, "x.exe"}}},
      {"inline", "Content-Disposition: inline\n", {{PSDK_INLINE, 21, "inline"}}},
      {"blank line ends headers", "X: 1\n\nbody", {{PSDK_BODY, 4, "\n\n"}}},
      {"blank line CRLF", "X: 1\r\n\r\nbody", {{PSDK_BODY, 4, "\r\n\r\n"}}},
      {"blank line in X-Mailer", "X-Mailer: foo\n\nbody", {{PSDK_BODY, 13, "\n\n"}}},
      {"blank line in Content-Type", "Content-Type: text/plain\n\n", {{PSDK_BODY, 24, "\n\n"}}},
      {"disposition inside a plain header", "X-Foo: bar Content-Disposition: inline\n",
       {{PSDK_INLINE, 32, "inline"}}},
      {"disposition on a fold line", "X-Foo: bar\n Content-Disposition: inline\n",
       {{PSDK_INLINE, 33, "inline"}}},
      {"disposition inside Received", "Received: from x Content-Disposition: inline [1]\n", {}},
      {"disposition inside X-Mailer", "X-Mailer: a Content-Disposition: inline\n", {}},
  };
  for (const Case &c : cases) {
    Scanner s;
    EXPECT_EQ(Body(s.Whole(PSDK_IN_HEADERS, c.text, PSDK_PART_HEADERS)), c.want)
        << c.name << ": got " << Show(Body(s.Whole(PSDK_IN_HEADERS, c.text, 0)))
        << " want " << Show(c.want);
  }
}

TEST_F(StructureTest, ContentTypeSetsPartFlags) {
  // Inside a multipart: a text type lets the part be scanned, others skip it.
  InMultipart();
  s_.rec()->skip_part = 1;
  EXPECT_TRUE(Headers("Content-Type: TEXT/PLAIN\n").empty());
  EXPECT_EQ(s_.rec()->skip_part, 0);
  std::vector<Tok> got = Headers("Content-Type: image/gif; name=\"a.gif\"\n");
  EXPECT_EQ(s_.rec()->skip_part, 1);
  EXPECT_EQ(got, (std::vector<Tok>{{PSDK_ATTACHNAME, 31, "a.gif"}})) << Show(got);
  s_.rec()->skip_part = 0;
  // Only "name=" is recognised after a non-text type; after the name value
  // the Content-Type parameters are read again.
  got = Headers("Content-Type: application/pdf; charset=x; name=n.pdf; charset=y\n");
  EXPECT_EQ(got, (std::vector<Tok>{{PSDK_ATTACHNAME, 47, "n.pdf"}, {PSDK_CHARSET, 62, "y"}}))
      << Show(got);
  s_.rec()->attach_type = 0;
  Headers("Content-Type: message/rfc822\n");
  EXPECT_EQ(s_.rec()->attach_type, 5);

  // Outside a multipart the non-text rules match and change nothing.
  Scanner top;
  top.rec()->skip_part = 0;
  got = Body(top.Whole(PSDK_IN_HEADERS, "Content-Type: image/gif; name=\"a.gif\"\n", 0));
  EXPECT_TRUE(got.empty()) << Show(got);
  EXPECT_EQ(top.rec()->skip_part, 0);
  Body(top.Whole(PSDK_IN_HEADERS, "Content-Type: message/rfc822\n", 0));
  EXPECT_EQ(top.rec()->attach_type, 0);
  // A multipart type skips its container also at the top level.
  Body(top.Whole(PSDK_IN_HEADERS, "Content-Type: Multipart/Alternative\n", 0));
  EXPECT_EQ(top.rec()->skip_part, 1);
}

TEST_F(StructureTest, HeaderNamesOpenTheirConditions) {
  const struct {
    const char *line;
    int cond;
  } cases[] = {
      {"X-MimeOLE: v", PSDK_IN_HDR_FIRST + 0},
      {"x-mailer: v", PSDK_IN_HDR_FIRST + 1},
      {"Mime-Content-Type: v", PSDK_IN_HDR_FIRST + 2},
      {"To: v", PSDK_IN_HDR_FIRST + 3},
      {"X-MS-Has-Attach: v", PSDK_IN_HDR_FIRST + 4},
      {"Mime-Content-Disposition-Filename: v", PSDK_IN_HDR_FIRST + 5},
      {"Mime-Content-Name: v", PSDK_IN_HDR_FIRST + 6},
      {"DATE: v", PSDK_IN_HDR_FIRST + 7},
      {"Mime-Content-Disposition: v", PSDK_IN_HDR_FIRST + 8},
      {"Cc: v", PSDK_IN_HDR_FIRST + 9},
      {"Reply-To: v", PSDK_IN_HDR_FIRST + 10},
      {"Mime-Content-Transfer-Encoding: v", PSDK_IN_HDR_FIRST + 11},
      {"X-MSMail-Priority: v", PSDK_IN_HDR_FIRST + 12},
      {"User-Agent: v", PSDK_IN_HDR_FIRST + 13},
      {"X-Originating-IP: v", PSDK_IN_HDR_FIRST + 14},
      {"Precedence: v", PSDK_IN_HDR_FIRST + 15},
      {"List-Post: v", PSDK_IN_HDR_FIRST + 16},
      {"List-Help: v", PSDK_IN_HDR_FIRST + 17},
      {"List-Subscribe: v", PSDK_IN_HDR_FIRST + 18},
      {"X-Mailman-Version: v", PSDK_IN_HDR_FIRST + 19},
      {"X-Info: v", PSDK_IN_HDR_FIRST + 20},
      {"Delivered-To: v", PSDK_IN_HDR_FIRST + 21},
      {"X-Habeas-SWE-3: v", PSDK_IN_HDR_FIRST + 22},
      {"Content-Class: v", PSDK_IN_HDR_FIRST + 23},
      {"Sender: v", PSDK_IN_HDR_FIRST + 24},
      {"Content-Clas: v", PSDK_IN_HEADERS},
      {"X-Sender: v", PSDK_IN_HEADERS},
      {"Content-Type: v", PSDK_IN_CTYPE},
      {"Content-Disposition: v", PSDK_IN_CDISP},
      {"Subject: v", PSDK_IN_SUBJECT},
      {"From: v", PSDK_IN_FROM},
      {"Content-Type: multipart/mixed; boundary=", PSDK_IN_CTYPE_BOUNDARY},
      {"Content-Disposition: x; filename=", PSDK_IN_CDISP_FILENAME},
      {" To: v", PSDK_IN_HEADERS},
  };
  for (const auto &c : cases) {
    Scanner s;
    s.Whole(PSDK_IN_HEADERS, c.line, PSDK_PART_HEADERS);
    EXPECT_EQ(psdk_lexer_condition(s.rec()), c.cond) << c.line;
    // A line break goes back to the header lines.
    s.Whole(PSDK_IN_HEADERS, std::string(c.line) + "\n", PSDK_PART_HEADERS);
    EXPECT_EQ(psdk_lexer_condition(s.rec()), PSDK_IN_HEADERS) << c.line;
  }
}

TEST_F(StructureTest, EndTokensAndBuffers) {
  const struct {
    int part, cond, want;
  } ends[] = {
      {PSDK_PART_HEADERS, PSDK_IN_HEADERS, PSDK_MSGEND},
      {PSDK_PART_BODY, PSDK_IN_BODY, PSDK_BODYEND},
      {PSDK_PART_SUBJECT, PSDK_IN_SUBJECT, PSDK_SUBJEND},
      {PSDK_PART_FROM, PSDK_IN_FROM, PSDK_FROMEND},
      {PSDK_PART_BODY_PREFILTER, PSDK_IN_BODY_PREFILTER, PSDK_PREBODYEND},
      {PSDK_PART_SUBJECT_PREFILTER, PSDK_IN_SUBJECT_PREFILTER, PSDK_PRESUBJEND},
  };
  for (const auto &e : ends) {
    Scanner s;
    // An empty buffer gives its end token at the first call, again and again.
    std::vector<Tok> got = s.Whole(e.cond, "", e.part);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].token, e.want);
    EXPECT_EQ(got[0].text, "");
    EXPECT_EQ(psdk_lexer_next(s.rec(), nullptr, nullptr), e.want);
    got = s.Whole(e.cond, "some text", e.part);
    EXPECT_EQ(got.back().token, e.want);
    EXPECT_EQ(got.back().text, "") << "an end token has no text";
  }
  {
    qelsdk_test::LogCapture log(QELSDK_LOG_INFO);
    Scanner s;
    EXPECT_EQ(s.Whole(PSDK_IN_BODY, "x", 2).back().token, PSDK_MSGEND);
    EXPECT_TRUE(log.Logged("Unknown current message part."));
  }
  // The subject keyword pass ends at a line break as well.
  Scanner s;
  std::vector<Tok> got = s.Whole(PSDK_IN_SUBJECT_PREFILTER, "a\r\nb", PSDK_PART_SUBJECT_PREFILTER);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (Tok{PSDK_PRESUBJEND, 1, "\r\n"}));

  // A new instance scans headers; installing a buffer keeps the condition.
  Scanner fresh;
  EXPECT_EQ(psdk_lexer_condition(fresh.rec()), PSDK_IN_HEADERS);
  char two[] = "ab\0";
  psdk_lexer_set_condition(fresh.rec(), PSDK_IN_CDISP);
  ASSERT_EQ(psdk_lexer_scan_buffer(fresh.rec(), two, 2), 0);
  EXPECT_EQ(psdk_lexer_condition(fresh.rec()), PSDK_IN_CDISP);

  // Only blocks that end in two NULs are taken; the byte after a token is
  // NUL while it is handed out and restored at the next call.
  char bad[4] = {'a', 'b', '\0', 'x'};
  EXPECT_EQ(psdk_lexer_scan_buffer(s.rec(), bad, 2), -1);
  char buf[] = "Subject: hi\nX: 1\n\0";
  ASSERT_EQ(psdk_lexer_scan_buffer(s.rec(), buf, sizeof buf - 2), 0);
  psdk_lexer_set_condition(s.rec(), PSDK_IN_HEADERS);
  const char *text;
  size_t len;
  EXPECT_EQ(psdk_lexer_next(s.rec(), &text, &len), PSDK_SUBJECT);
  EXPECT_STREQ(text, "Subject: hi");
  EXPECT_EQ(psdk_lexer_consumed(s.rec()), 11u);
  psdk_lexer_release_buffer(s.rec());
  EXPECT_EQ(buf[11], '\n');
  s.rec()->act_msg_part = PSDK_PART_HEADERS;
  EXPECT_EQ(psdk_lexer_next(s.rec(), nullptr, nullptr), PSDK_MSGEND);
  // Without a buffer the end token of the part comes with no text.
  s.rec()->act_msg_part = PSDK_PART_BODY;
  text = "stale";
  len = 5;
  EXPECT_EQ(psdk_lexer_next(s.rec(), &text, &len), PSDK_BODYEND);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(len, 0u);
}

// ---- pattern dialect and scanning rules (dialect-test table) ----

class DialectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s_.ok()); }
  // Hits of `row` when `text` is scanned in `cond`.
  std::vector<std::string> Hits(int cond, int part, const std::string &text, int row) {
    std::vector<std::string> out;
    for (const Tok &t : s_.Whole(cond, text, part))
      if (t.token == RowToken(row)) out.push_back(t.text);
    return out;
  }
  std::vector<std::string> BodyHits(const std::string &text, int row) {
    return Hits(PSDK_IN_BODY, PSDK_PART_BODY, text, row);
  }
  Scanner s_{&psdk_automaton_dialect};
};

using V = std::vector<std::string>;

TEST_F(DialectTest, RowsMatchByTheDialect) {
  // Rows 1.. of the dialect-test table's BODY kind (tests/data/psdk).
  const struct {
    int row;
    std::string text;
    V want;
  } cases[] = {
      {1, "my cash now", {"cash "}},
      {1, "my cash", {}},                       // no byte after the word
      {2, "prize", {}},                          // no byte before the word
      {2, "a-prize", {"-prize"}},
      {2, "a_prize", {"_prize"}},
      {2, "a[prize", {}},
      {3, " win win ", {" win "}},               // the blank went to the first hit
      {4, "-sep-", {}},
      {4, "_sep_", {"_sep_"}},
      {4, "[sep]", {}},
      {5, "qz 7z az", {"qz", "7z"}},
      {6, " dot.dot xdot", {" dot", ".dot"}},
      {7, "start", {"start"}},
      {7, "x\nstart", {"start"}},
      {7, "x start", {}},
      {8, "eol", {}},                            // the LF would lie past the end
      {8, "eol\nstart", {"eol"}},
      {13, "abc a\nc", {"abc"}},
      {14, "[x]+!", {"[x]+!"}},
      {15, "lazy 1 end 2 end", {"lazy 1 end 2 end"}},
      {16, std::string("AB\t"), {"AB\t"}},
      {17, "col:on", {"col:on"}},
      {18, "n-[k n\xe9\xe9k nabk n.ak", {"n-[k", "n\xe9\xe9k", "nabk"}},
      {19, "z z zxz", {"zxz"}},
      {20, "vababv vcdcdcdv vabv", {"vababv", "vcdcdcdv"}},
      {21, std::string("nul\0x", 5), {std::string("nul\0x", 5)}},
      {22, ".@$(", {".@$("}},
      {23, "\nyy", {"\nyy"}},
      {24, "aabbbcd aabccd abcd", {"aabbbcd", "aabccd"}},
      {25, "hohumho!", {"hohumho!"}},
      {26, "x\r\ny", {"x\r\ny"}},
      {27, "lf\n^", {"lf\n^"}},
      {28, "\xe9t\xe9", {"\xe9t\xe9"}},
  };
  for (const auto &c : cases) {
    V got = BodyHits(c.text, c.row);
    EXPECT_EQ(got, c.want) << "row " << c.row << " over '" << c.text << "'";
  }
}

TEST_F(DialectTest, LongestMatchThenFirstRule) {
  std::vector<Tok> got = Body(s_.Whole(PSDK_IN_BODY, "abcdef abcdx tie5", PSDK_PART_BODY));
  std::vector<int> rows;
  for (const Tok &t : got) rows.push_back(psdk_hit_type_row(t.token - PSDK_HIT_TOKEN_OFFSET));
  // rows 9 "abcd" and 10 "abcdef": the longer, later row wins; rows 11 and
  // 12 match "tie5" with the same length: the earlier wins.
  EXPECT_EQ(rows, (std::vector<int>{10, 9, 11})) << Show(got);
}

TEST_F(DialectTest, HeaderValueRows) {
  // SUBJECT rows: "subj$" needs an LF inside the subject; "^lead" matches at
  // the start of the text but not after a fold.
  EXPECT_EQ(Hits(PSDK_IN_SUBJECT, PSDK_PART_SUBJECT, "a subj", 1102), V{});
  EXPECT_EQ(Hits(PSDK_IN_SUBJECT, PSDK_PART_SUBJECT, "a subj\nb", 1102), V{"subj"});
  EXPECT_EQ(Hits(PSDK_IN_SUBJECT, PSDK_PART_SUBJECT, "lead", 1105), V{"lead"});
  EXPECT_EQ(Hits(PSDK_IN_SUBJECT, PSDK_PART_SUBJECT, "a\n lead", 1105), V{});
  // DATE "zone$" takes the CR into the hit and gives the LF back.
  std::vector<Tok> got =
      Body(s_.Whole(PSDK_IN_HEADERS, "Date: 1 zone\r\nX-Info: x\r\n\r\n", PSDK_PART_HEADERS));
  ASSERT_EQ(got.size(), 2u) << Show(got);
  EXPECT_EQ(got[0], (Tok{12352 + PSDK_HIT_TOKEN_OFFSET, 8, "zone\r"}));
  EXPECT_EQ(got[1].token, PSDK_BODY);
  // The DATE row "[+-]\d{4}" hits inside the value; a header row anchored to
  // the line start cannot match there.
  got = Body(s_.Whole(PSDK_IN_HEADERS, "Date: Mon +0200\n", PSDK_PART_HEADERS));
  ASSERT_EQ(got.size(), 1u) << Show(got);
  EXPECT_EQ(got[0], (Tok{12353 + PSDK_HIT_TOKEN_OFFSET, 10, "+0200"}));
  // SENDER: only the first row (1720) is compiled; row 1721 never hits.
  got = Body(s_.Whole(PSDK_IN_HEADERS, "Sender: snd1 snd2\n", PSDK_PART_HEADERS));
  ASSERT_EQ(got.size(), 1u) << Show(got);
  EXPECT_EQ(got[0], (Tok{12377 + PSDK_HIT_TOKEN_OFFSET, 8, "snd1"}));
}

TEST_F(DialectTest, Keywords) {
  const psdk_table *t = psdk_automaton_dialect.table;
  const std::string body_kw = t->keywords[0];
  const std::string subj_kw = t->keywords[PSDK_BODY_KEYWORD_COUNT];
  // A keyword at the very end of the body and one inside a longer word.
  std::vector<Tok> got =
      Body(s_.Whole(PSDK_IN_BODY_PREFILTER, "x" + body_kw + "y " + body_kw, PSDK_PART_BODY_PREFILTER));
  ASSERT_EQ(got.size(), 2u) << Show(got);
  EXPECT_EQ(got[0], (Tok{PSDK_KEYWORD_TOKEN_BASE, 1, body_kw}));
  EXPECT_EQ(got[1], (Tok{PSDK_KEYWORD_TOKEN_BASE, body_kw.size() + 3, body_kw}));
  // Keywords match with case; subject keywords only in their own pass.
  std::string swapped = body_kw;
  for (char &c : swapped) c = islower((unsigned char)c) ? toupper(c) : tolower(c);
  got = Body(s_.Whole(PSDK_IN_BODY_PREFILTER, swapped, PSDK_PART_BODY_PREFILTER));
  for (const Tok &k : got) EXPECT_NE(k.text, swapped);
  got = Body(s_.Whole(PSDK_IN_SUBJECT_PREFILTER, subj_kw, PSDK_PART_SUBJECT_PREFILTER));
  ASSERT_EQ(got.size(), 1u) << Show(got);
  EXPECT_EQ(got[0].token, PSDK_KEYWORD_TOKEN_BASE + PSDK_BODY_KEYWORD_COUNT);
}

// Every buffer handed over in pieces of any size gives the tokens of the
// whole buffer, in every condition, for both automata.
TEST(PsdkChunks, PiecesGiveTheTokensOfTheWholeBuffer) {
  const std::string texts[] = {
      "Subject: free money\r\n now\r\nFrom: \"Lottery\" <a@b.ru>\r\nContent-Type: multipart/mixed;"
      " boundary=\"xx\"\r\nX-Mailer: The Bat! v1\r\nDate: Mon, 1 Jan 2024 +0200\r\n\r\nbody",
      "cash win win eol\nstart nul x abcdef tie5 \xe9t\xe9 vababv lazy a end",
      "Dear friend,\nclick here NOW!!! for $100.00 USD at www.example.top \n\n-- \nunsubscribe\n",
      "Content-Disposition: attachment;\n filename=\"a.exe\"\nContent-Transfer-Encoding: base64\n\nQUJD\n",
  };
  const struct {
    int cond, part;
  } conds[] = {
      {PSDK_IN_HEADERS, PSDK_PART_HEADERS}, {PSDK_IN_BODY, PSDK_PART_BODY},
      {PSDK_IN_BODY_PREFILTER, PSDK_PART_BODY_PREFILTER}, {PSDK_IN_SUBJECT, PSDK_PART_SUBJECT},
      {PSDK_IN_SUBJECT_PREFILTER, PSDK_PART_SUBJECT_PREFILTER}, {PSDK_IN_FROM, PSDK_PART_FROM},
      {PSDK_IN_HDR_FIRST + 1, PSDK_PART_HEADERS}, {PSDK_IN_CTYPE, PSDK_PART_HEADERS},
  };
  for (const psdk_automaton *a :
       {&psdk_automaton_main, &psdk_automaton_dialect, &psdk_automaton_swapped}) {
    for (const std::string &text : texts) {
      for (const auto &c : conds) {
        Scanner whole(a);
        const std::vector<Tok> want = NoOffsets(whole.Whole(c.cond, text, c.part));
        for (size_t piece : {1, 2, 3, 5, 64}) {
          Scanner s(a);
          EXPECT_EQ(s.Pieces(c.cond, text, c.part, piece), want)
              << a->name << " cond " << c.cond << " piece " << piece;
        }
      }
    }
  }
}

// Long runs through the states that most bytes lead back to (the Received
// rule up to its "[", repetitions of header rows): whole-buffer scans step
// over the bytes that keep such a state and look each position up in the
// failed-state memo, and record only failing runs of some length; chunked
// scans keep no memo and step every byte through the tables. Random header
// blocks of Received, To, Cc and Subject lines whose values run long over
// every byte value but NUL and LF, with and without their "[", with folds,
// sometimes cut off at the buffer's end in the middle of a run, scanned by
// one reused instance, give the chunked scans' tokens.
TEST(PsdkChunks, LongRunsGiveTheChunkedScansTokens) {
  std::mt19937 rng(74u);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char *const kNames[] = {"Received: ", "Received: from ", "To: ", "Cc: ",
                                       "Subject: ", "X-Mailer: ", "From: "};
  static const char *const kParts[] = {"a@b.c", ", ", "<x@y.z>", "undisclosed-recipients:;",
                                       "\n ", "\r\n\t", "(", ")", "by ", "with ", "id "};
  size_t tokens = 0;
  for (const psdk_automaton *a :
       {&psdk_automaton_main, &psdk_automaton_dialect, &psdk_automaton_swapped}) {
    Scanner reused(a);
    for (int t = 0; t < 400; ++t) {
      std::string block;
      for (size_t line = 1 + pick(5); line > 0; --line) {
        block += kNames[pick(sizeof kNames / sizeof kNames[0])];
        for (size_t run = pick(4); run > 0; --run) {
          const size_t n = pick(3) == 0 ? pick(8) : pick(120);
          for (size_t i = 0; i < n; ++i) {
            // any byte but NUL and LF, mostly text
            char c = pick(4) == 0 ? static_cast<char>(1 + pick(255)) : static_cast<char>('a' + pick(26));
            if (c == '\n' || (c == '[' && pick(2) == 0)) c = ' ';
            block += c;
          }
          block += kParts[pick(sizeof kParts / sizeof kParts[0])];
        }
        if (pick(3) == 0) block += "[192.0.2.1]";
        block += pick(2) == 0 ? "\r\n" : "\n";
      }
      if (pick(4) == 0) block.resize(block.size() - 1 - pick(block.size() / 2));
      const std::vector<Tok> whole = reused.Whole(PSDK_IN_HEADERS, block, PSDK_PART_HEADERS);
      tokens += whole.size();
      for (size_t piece : {4096, 3}) {
        Scanner chunked(a);
        ASSERT_EQ(NoOffsets(whole), chunked.Pieces(PSDK_IN_HEADERS, block, PSDK_PART_HEADERS, piece))
            << a->name << " block " << t << " piece " << piece << ": " << block;
      }
    }
  }
  // The blocks reach rows and structural tokens, not only end tokens.
  EXPECT_GT(tokens, 3u * 400u * 3u / 2u);
}

}  // namespace
}  // namespace psdk_test
