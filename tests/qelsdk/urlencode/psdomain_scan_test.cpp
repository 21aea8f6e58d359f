// Pseudo-domain rule scanner: token tables for the sections, programs and
// addresses; the same tokens whatever the chunking; the end rules; long
// matches that overflow the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psdomain_internal.h"

namespace {

// Feeds text to the pseudo-domain rule scanner and compares the tokens it reports, with their
// texts, to expected lists. Scan opens a scanner whose context is a token vector, passes the text
// in chunks, purges and closes; Collect is the callback that copies each token into the vector.
// The purge must follow the last chunk, because until then the scanner cannot know that the text
// has ended. The last test uses a callback of its own that returns non-zero, to check how scanning
// stops.
struct Tok {
  int token;
  std::string text;
  // EXPECT_EQ on two token vectors compares them element by element through this.
  bool operator==(const Tok &o) const { return token == o.token && text == o.text; }
};

// GoogleTest finds this by its name and argument type and uses it when it prints a failed
// comparison.
void PrintTo(const Tok &t, std::ostream *os) { *os << t.token << "'" << t.text << "'"; }

// Puts a whole list on one line of a failure message, so line ends and tabs are spelled out; other
// characters, a carriage return among them, go through unchanged.
std::string Show(const std::vector<Tok> &v) {
  std::string out;
  for (const Tok &t : v) {
    std::string text;
    for (char c : t.text) text += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
    out += std::to_string(t.token) + "'" + text + "' ";
  }
  return out;
}

int Collect(void *ctx, int token, const char *text, int len) {
  auto *out = static_cast<std::vector<Tok> *>(ctx);
  // Reading up to the first NUL must give exactly len characters. That catches a missing NUL and a
  // NUL inside the token alike.
  EXPECT_EQ(static_cast<int>(std::string(text).size()), len) << "text not NUL-terminated at len";
  out->push_back({token, std::string(text, static_cast<size_t>(len))});
  // Zero tells the scanner to go on.
  return 0;
}

// Scans `text` in chunks of `chunk` bytes (0: whole), starting in URLEXP
// when `urlexp`, then purges; returns the tokens.
std::vector<Tok> Scan(const std::string &text, size_t chunk = 0, bool urlexp = false,
                      int *lines = nullptr) {
  std::vector<Tok> out;
  hosterscan hs;
  EXPECT_EQ(hscan_scanner_init(&hs, &out, Collect), HSCAN_OK);
  // The start state is set after init and before the first chunk; it lets an entry be scanned from
  // its expression, without a section line or an id.
  if (urlexp) hscan_start_urlexp(&hs);
  // With chunk 0 the whole text is one step. An empty text passes no chunk at all and goes
  // straight to the purge.
  const size_t step = chunk == 0 ? (text.empty() ? 1 : text.size()) : chunk;
  for (size_t i = 0; i < text.size(); i += step) {
    const size_t n = std::min(step, text.size() - i);
    EXPECT_EQ(hscan_scanner_scan_chunk(&hs, text.data() + i, static_cast<int>(n)), 0);
  }
  EXPECT_EQ(hscan_scanner_purge_buffers(&hs), 0);
  // Read after the purge, which may still report tokens, and before the scanner is closed.
  if (lines != nullptr) *lines = hscan_lineno(&hs);
  hscan_scanner_close(&hs);
  return out;
}

// Prefixes that bring the scanner into a section. Each adds two tokens, the section start and its
// line end, at the head of every expected list that uses it.
const std::string kCode = "#!code\n";
const std::string kHosters = "#!hosters\n";

// A token's text is often less than the input: "$1" reports "1", "${B}" reports "B" and a quoted
// argument loses its quotes, but an empty one keeps them. Blanks and commas between arguments give
// no token. After an error scanning goes on at the next character, as "1.2.3" shows, where the
// rest comes as single errors and the id is still read. A section line gives a start token at
// first and a switch token when it comes from the other section.
TEST(PsdomainScanTest, TokenTables) {
  const struct {
    const char *name;
    std::string text;
    std::vector<Tok> want;
  } cases[] = {
      {"#!code then line end switches", "#!code\n12 a\tb\n",
       {{THECODESTART, "#!code"}, {THEEOL, "\n"}, {THETRANSID, "12"}, {THEEXPRPART, "a"},
        {THEEXPREND, "\t"}, {THEAPPENDSTR, "b"}, {THECODEEND, "\n"}}},
      {"#!code and a blank is a comment", "#!code \n",
       {{THECOMMENT, "#!code "}, {THEEOL, "\n"}}},
      {"transformation line", kCode + "12 abc\tdef\n",
       {{THECODESTART, "#!code"}, {THEEOL, "\n"}, {THETRANSID, "12"}, {THEEXPRPART, "abc"},
        {THEEXPREND, "\t"}, {THEAPPENDSTR, "def"}, {THECODEEND, "\n"}}},
      {"md5 of a group", kCode + "1 x\t${md5($1)}\n",
       {{THECODESTART, "#!code"}, {THEEOL, "\n"}, {THETRANSID, "1"}, {THEEXPRPART, "x"},
        {THEEXPREND, "\t"}, {THEMD5, "${md5("}, {THEMATCHNUMBER, "1"},
        {THEOPERATIONEND, ")}"}, {THECODEEND, "\n"}}},
      {"upper-case keyword is an error at the brace", kCode + "1 x\t${MD5($1)}\n",
       {{THECODESTART, "#!code"}, {THEEOL, "\n"}, {THETRANSID, "1"}, {THEEXPRPART, "x"},
        {THEEXPREND, "\t"}, {THEERROR, "{"}, {THEERROR, "M"}, {THEERROR, "D"},
        {THEAPPENDMATCH, "5"}, {THEAPPENDSTR, "("}, {THEAPPENDMATCH, "1"},
        {THEAPPENDSTR, ")}"}, {THECODEEND, "\n"}}},
      {"get_hoster takes no argument", kCode + "1 x\t${get_hoster()}\n",
       {{THECODESTART, "#!code"}, {THEEOL, "\n"}, {THETRANSID, "1"}, {THEEXPRPART, "x"},
        {THEEXPREND, "\t"}, {THEGETHOSTER, "${get_hoster("}, {THEOPERATIONEND, ")}"},
        {THECODEEND, "\n"}}},
      {"arguments of every kind", kCode + "1 x\t${ifexists($2, \"a b\", \"\")}\n",
       {{THECODESTART, "#!code"}, {THEEOL, "\n"}, {THETRANSID, "1"}, {THEEXPRPART, "x"},
        {THEEXPREND, "\t"}, {THEIFEXISTS, "${ifexists("}, {THEMATCHNUMBER, "2"},
        {THESTRARG, "a b"}, {THEEMPTYSTRARG, "\"\""}, {THEOPERATIONEND, ")}"},
        {THECODEEND, "\n"}}},
      {"macro definition and use", kCode + "A_1\tx${B}$y\n",
       {{THECODESTART, "#!code"}, {THEEOL, "\n"}, {THEMACRO, "A_1"}, {THEMACROCODE, "\t"},
        {THEMACROSTRING, "x"}, {THEDERIVEDMACRO, "B"}, {THEMACROSTRING, "$"},
        {THEMACROSTRING, "y"}, {THEMACROEND, "\n"}}},
      {"expression with a dollar and a macro", kCode + "7 a$|${M}\tz\r\n",
       {{THECODESTART, "#!code"}, {THEEOL, "\n"}, {THETRANSID, "7"}, {THEEXPRPART, "a"},
        {THEEXPRDOLLAR, "$"}, {THEEXPRPART, "|"}, {THEEXPRMACRO, "M"}, {THEEXPREND, "\t"},
        {THEAPPENDSTR, "z"}, {THECODEEND, "\r\n"}}},
      {"a lone dollar in code is a line end", kCode + "$",
       {{THECODESTART, "#!code"}, {THEEOL, "\n"}, {THEEOL, "$"}}},
      {"a lone # is an error", kCode + "#\n",
       {{THECODESTART, "#!code"}, {THEEOL, "\n"}, {THEERROR, "#"}, {THEEOL, "\n"}}},
      {"hoster line, rest ignored", kHosters + "a.example.com\t5 anything\n",
       {{THEHOSTERSSTART, "#!hosters"}, {THEEOL, "\n"}, {THEHOSTER, "a.example.com"},
        {THEHOSTERTN, "5"}}},
      {"hoster without an id", kHosters + "example.com \n",
       {{THEHOSTERSSTART, "#!hosters"}, {THEEOL, "\n"}, {THEHOSTER, "example.com"},
        {THEERRHOSTER, "\n"}, {THEERROR, ""}}},
      {"addresses of every form",
       kHosters + "1.2.3.4 1\n0377.0377.01.00 1\n0x7f.0x0.0x0.0x1 1\n16909060 1\n0X0A000001 1\n",
       {{THEHOSTERSSTART, "#!hosters"}, {THEEOL, "\n"}, {THEHOSTERIP, "1.2.3.4"},
        {THEHOSTERTN, "1"}, {THEHOSTERIP, "0377.0377.01.00"}, {THEHOSTERTN, "1"},
        {THEHOSTERIP, "0x7f.0x0.0x0.0x1"}, {THEHOSTERTN, "1"}, {THEHOSTERIP, "16909060"},
        {THEHOSTERTN, "1"}, {THEHOSTERIP, "0X0A000001"}, {THEHOSTERTN, "1"}}},
      {"three groups: the first, then an error at the dot", kHosters + "1.2.3 1\n",
       {{THEHOSTERSSTART, "#!hosters"}, {THEEOL, "\n"}, {THEHOSTERIP, "1"},
        {THEERROR, "."}, {THEERROR, "2"}, {THEERROR, "."}, {THEERROR, "3"},
        {THEHOSTERTN, "1"}}},
      {"hoster line at the end without a line end ends with token 0",
       kHosters + "example.com 3",
       {{THEHOSTERSSTART, "#!hosters"}, {THEEOL, "\n"}, {THEHOSTER, "example.com"},
        {THEHOSTERTN, "3"}, {0, ""}}},
      {"program cut off ends with an error", kCode + "1 a\tb",
       {{THECODESTART, "#!code"}, {THEEOL, "\n"}, {THETRANSID, "1"}, {THEEXPRPART, "a"},
        {THEEXPREND, "\t"}, {THEAPPENDSTR, "b"}, {THEERROR, ""}}},
      {"switches between sections", kCode + "#!hosters\nx.com 1\n#!code\n",
       {{THECODESTART, "#!code"}, {THEEOL, "\n"}, {THESWITCHTOHOSTERS, "#!hosters"},
        {THEEOL, "\n"}, {THEHOSTER, "x.com"}, {THEHOSTERTN, "1"},
        {THESWITCHTOCODE, "#!code"}, {THEEOL, "\n"}}},
  };
  for (const auto &c : cases) {
    const auto got = Scan(c.text);
    EXPECT_EQ(got, c.want) << c.name << ": got " << Show(got) << " want " << Show(c.want);
  }
}

// Every chunking gives the tokens of the whole text, and the same line count.
TEST(PsdomainScanTest, ChunkingGivesTheSameTokens) {
  // One text with comments, macros, every instruction with several kinds of arguments, both line
  // ends and both sections, so that small chunks cut through tokens of many kinds.
  const std::string file =
      "# rules\n\n#!code\nBASE\t^https?://([a-z0-9-]+)\\.\nFULL\t${BASE}x$\n"
      "0 ${FULL}(.*)$\t$1.${encode_lower($2)}\n"
      "5 ^http://[^/]+/~([^/?]+)\t${get_hoster()}.${tolower($1)}-${md5(\"k\")}\r\n"
      "6 (a)(b)?\t${encode_lower_ifexists($2, $1, \"e\", ${BASE})}z\n"
      "#!hosters\nexample.com 5 free text\n10.0.0.1\t6\n#!code\n";
  int whole_lines = 0;
  const auto whole = Scan(file, 0, false, &whole_lines);
  // Keeps the comparisons below from passing on two lists that both stopped early.
  ASSERT_GT(whole.size(), 40u);
  // Chunks of one byte cut each longer token, such as "#!code" or "\r\n", at every place; the
  // other sizes move the cuts around.
  for (size_t chunk : {1, 2, 3, 7, 64}) {
    int lines = 0;
    const auto got = Scan(file, chunk, false, &lines);
    EXPECT_EQ(got, whole) << "chunk " << chunk << ": got " << Show(got);
    EXPECT_EQ(lines, whole_lines) << "chunk " << chunk;
  }
  // The text has twelve line ends, one of them "\r\n".
  EXPECT_EQ(whole_lines, 12);
  // An entry scanned from the expression state.
  const std::string entry = "^x(y)\t${encode($1)}.k\n";
  const auto one = Scan(entry, 0, true);
  // The start state set by Scan must also last from one chunk to the next.
  EXPECT_EQ(Scan(entry, 1, true), one);
  EXPECT_EQ(one.front().token, THEEXPRPART);
}

// A token longer than the window arrives as several tokens of its kind;
// nothing is lost.
TEST(PsdomainScanTest, LongTextRunSpansTheWindow) {
  const std::string run(10000, 'a');
  // The run is fed whole, in chunks far smaller than it, and in chunks that leave the pieces at
  // uneven places.
  for (size_t chunk : {0, 1000, 4093}) {
    const auto got = Scan(kCode + "1 " + run + "\tb\n", chunk);
    std::string expr;
    size_t parts = 0;
    for (const Tok &t : got) {
      if (t.token == THEEXPRPART) {
        expr += t.text;
        ++parts;
      }
    }
    // Joining the parts must give the run back, so neither a lost nor a doubled character at a
    // window edge goes unseen.
    EXPECT_EQ(expr, run) << "chunk " << chunk;
    EXPECT_GE(parts, 3u) << "chunk " << chunk;
    // The rest of the line is still read as a program, so splitting the expression did not move
    // the scanner out of its state.
    EXPECT_EQ(got.back().token, THECODEEND) << "chunk " << chunk;
  }
}

// Counts its calls in the int behind ctx and returns 7 on the second one alone.
int StopAtSecond(void *ctx, int, const char *, int) {
  int *seen = static_cast<int *>(ctx);
  return ++*seen == 2 ? 7 : 0;
}

TEST(PsdomainScanTest, CallbackStopsAndSequenceErrors) {
  int seen = 0;
  hosterscan hs;
  ASSERT_EQ(hscan_scanner_init(&hs, &seen, StopAtSecond), HSCAN_OK);
  // Each line end is a token. The first call returns 0, the second 7, and that value comes back as
  // the result of the chunk, so a caller can tell its own code from the scanner's.
  EXPECT_EQ(hscan_scanner_scan_chunk(&hs, "\n\n\n", 3), 7);
  EXPECT_EQ(hscan_scanner_scan_chunk(&hs, nullptr, 0), 0);
  // After the stop an empty chunk still returned 0, but more text is refused: a scanner in this
  // state takes no further input.
  EXPECT_EQ(hscan_scanner_scan_chunk(&hs, "\n", 1), HSCAN_WRONGSEQ);
  hscan_scanner_close(&hs);
}

}  // namespace
