// MIME structure through the token loop, fed whole and in pieces: parts
// that end right after their empty line, multiparts with an empty preamble
// behind header fields carrying control bytes in encoded words, an HTML part
// cut off by the message's end, nested multiparts that repeat their
// parent's boundary, CRLF headers followed by a boundary line in the body,
// and UTF-7 bodies with broken runs. Every message must give the same token stream, result
// and end state in any pieces as in one piece, and that stream must follow
// the message's MIME structure.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk/src/scanner_fixture.h"
#include "qelsdk_tokens.h"

namespace {

using scanner_test::RandomChunks;
using scanner_test::Recorder;
using scanner_test::ScannerEnv;

// A string literal with its NUL bytes.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// What a scanned message leaves in the scanner and its decoder.
std::string EndState(ScannerEnv &env, int rc) {
  const qel_scanner *s = env.scanner();
  return "rc " + std::to_string(rc) + " parts " + std::to_string(s->parts_processed) + "/" +
         std::to_string(s->parts_skipped) + " err " + std::to_string(s->err_skipmessage) +
         " level " + std::to_string(qelsdk_decode_mpstack_level(&s->decoder)) + " words " +
         std::to_string(s->phr_token_count);
}

// The structure events of a stream, in order.
std::vector<int> Events(const Recorder &rec) {
  std::vector<int> v;
  for (int t : rec.Types())
    if (t == THEBODY || t == THEBODYEND || t == THEPREAMBLE || t == THEPREAMBLEEND ||
        t == THERFC822START || t == THERFC822END)
      v.push_back(t);
  return v;
}

// Scans `msg` whole into `whole`, then in pieces of 1, 2, 3, 7 and 64 bytes
// and of seeded random sizes, and expects every run to match the whole one.
void ExpectSameInAnyPieces(const std::string &msg, Recorder *whole) {
  ScannerEnv env(true);
  const int rw = env.Run(whole, msg);
  const std::string state = EndState(env, rw);
  std::vector<std::vector<size_t>> chunkings = {{1}, {2}, {3}, {7}, {64}};
  for (unsigned seed = 1; seed <= 6; ++seed) chunkings.push_back(RandomChunks(seed, 64, 13));
  for (unsigned seed = 7; seed <= 9; ++seed) chunkings.push_back(RandomChunks(seed, 64, 97));
  for (const std::vector<size_t> &ch : chunkings) {
    SCOPED_TRACE("pieces of " + std::to_string(ch[0]) + (ch.size() > 1 ? ", ..." : ""));
    Recorder part;
    const int rp = env.Run(&part, msg, ch);
    ASSERT_EQ(part.Text(), whole->Text());
    EXPECT_EQ(part.body_types, whole->body_types);
    EXPECT_EQ(EndState(env, rp), state);
  }
}

// Parts whose body is empty: each ends at the boundary line right after its
// empty line. Every such part opens and closes, also the last one, whose
// boundary line is the message's last line, and whether the scanner met the
// boundary while the lexer still held the empty line or only later.
TEST(LexerMimePieces, EmptyPartsEachOpenAndClose) {
  const struct {
    const char *name;
    std::string msg;
    std::vector<int> events;
  } cases[] = {
      {"two empty parts, boundary at the end",
       "Content-Type:multipart/m;boundary=m4\n\n--m4\n\r\n--m4\n\r\n--m4\n",
       {THEPREAMBLE, THEBODY, THEPREAMBLEEND, THEBODYEND, THEBODY, THEBODYEND, THEBODY,
        THEBODYEND}},
      {"three empty parts, closing boundary",
       "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n\r\n--q\r\n\r\n--q\r\n\r\n"
       "--q--\r\n",
       {THEPREAMBLE, THEBODY, THEPREAMBLEEND, THEBODYEND, THEBODY, THEBODYEND, THEBODY,
        THEBODYEND, THEBODY, THEBODYEND}},
      {"empty part then a text part",
       "Content-Type: multipart/mixed; boundary=q\n\n--q\n\n--q\nContent-Type: text/plain\n\n"
       "tail words\n--q--\n",
       {THEPREAMBLE, THEBODY, THEPREAMBLEEND, THEBODYEND, THEBODY, THEBODYEND, THEBODY,
        THEBODYEND}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder whole;
    ExpectSameInAnyPieces(c.msg, &whole);
    std::vector<int> events = Events(whole);
    // What follows the last boundary line (an empty header ended by the
    // message) is not part of this check.
    if (events.size() > c.events.size()) events.resize(c.events.size());
    EXPECT_EQ(events, c.events) << whole.Text();
  }
}

// Header fields with control and NUL bytes inside encoded words, then a
// multipart whose preamble is empty: the parts after it are scanned, whole
// as in pieces.
TEST(LexerMimePieces, ControlBytesInEncodedWordsBeforeAnEmptyPreamble) {
  const std::string msg = Bytes(
      "From: =?iso-8859-2?B?U2VuZGVyIE4=?=\n =?iso-8859-2?B?YW1l?= <sender@example.org>\n"
      "Subject: Re: =?iso$$\xab$$\xff\xff" "a \x01#\x89\xb8$\x0b\xc1$-8859-2?B?WmG/87PmIGc="
      "\x95\x95?=\n =?iso-8859-2\n\0\0\0?B?6rZ\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"m4\"\r\n\r\n"
      "--m4\r\n\r\n"
      "--m4\r\nContent-Type: text/plain; charset=iso-8859-5\r\n\r\n"
      "first words\r\n--m4--\r\n");
  ASSERT_EQ(std::count(msg.begin(), msg.end(), '\0'), 3) << "the NUL bytes are kept";
  Recorder whole;
  ExpectSameInAnyPieces(msg, &whole);
  const std::vector<int> want = {THEPREAMBLE, THEBODY,    THEPREAMBLEEND, THEBODYEND,
                                 THEBODY,     THEBODYEND, THEBODY,        THEBODYEND};
  EXPECT_EQ(Events(whole), want) << whole.Text();
  // The text part's words close the stream.
  const std::vector<std::string> words = whole.TextsOf(THELatinBasic);
  ASSERT_GE(words.size(), 2u) << whole.Text();
  EXPECT_EQ(std::vector<std::string>(words.end() - 2, words.end()),
            (std::vector<std::string>{"first", "words"}));
}

// The same over a message found by fuzzing: broken encoded words with
// control and NUL bytes in its header fields, a multipart with an empty
// preamble, and parts that repeat and cut one another short.
TEST(LexerMimePieces, ControlBytesInEncodedWordsFixture) {
  const std::string msg =
      orlinde_test::ReadFile(std::string(ORLINDE_TEST_DATA) + "/lexer/control_words_empty_preamble.eml");
  ASSERT_GT(msg.size(), 1000u);
  ASSERT_NE(msg.find('\0'), std::string::npos);
  Recorder whole;
  ExpectSameInAnyPieces(msg, &whole);
  // Past the empty preamble the scan goes on to the last part, a
  // quoted-printable text in ISO-8859-5.
  const std::vector<int> events = Events(whole);
  ASSERT_GE(events.size(), 4u) << whole.Text();
  EXPECT_EQ(std::vector<int>(events.begin(), events.begin() + 4),
            (std::vector<int>{THEPREAMBLE, THEBODY, THEPREAMBLEEND, THEBODYEND}));
  EXPECT_EQ(events.back(), THEBODYEND);
  const std::vector<std::string> charsets = whole.TextsOf(THECHARSET);
  EXPECT_NE(std::find(charsets.begin(), charsets.end(), "ISO-8859-5"), charsets.end());
  const std::vector<std::string> words = whole.TextsOf(THELatinBasic);
  EXPECT_NE(std::find(words.begin(), words.end(), "EA"), words.end()) << whole.Text();
}

// A text/html part that the message's end cuts off before any boundary
// line, after a part that ends right after its empty line: its text is
// scanned, and the HTML part opens and closes.
TEST(LexerMimePieces, HtmlPartCutOffByTheMessageEnd) {
  const std::string msgs[] = {
      "Content-Type:multipart/m boundary=m4\n\n--m4\n\r\n--m4\nContent-Type:text/html\n\nab",
      "Content-Type: multipart/mixed; boundary=m4\r\n\r\n--m4\r\n\r\n--m4\r\n"
      "Content-Type: text/html\r\n\r\n<p>ab <b>cd</b>",
  };
  for (const std::string &msg : msgs) {
    SCOPED_TRACE(msg);
    Recorder whole;
    ExpectSameInAnyPieces(msg, &whole);
    const std::vector<std::string> words = whole.TextsOf(THELatinBasic);
    ASSERT_FALSE(words.empty()) << whole.Text();
    EXPECT_EQ(words.front(), "ab");
    EXPECT_EQ(Events(whole),
              (std::vector<int>{THEPREAMBLE, THEBODY, THEPREAMBLEEND, THEBODYEND, THEBODY,
                                THEBODYEND, THEBODY, THEBODYEND}))
        << whole.Text();
    EXPECT_EQ(whole.body_types.back(), HTML_ATTACH);
  }
}

// A multipart nested in one with the same boundary (which RFC 2046 forbids),
// directly or through an embedded message. A boundary line belongs to the
// innermost multipart open on the stack that names it; an embedded message's
// header that meets its parent's boundary line ends there. Either way the
// stream is the same in any pieces as in one.
TEST(LexerMimePieces, NestedMultipartRepeatingItsParentsBoundary) {
  const struct {
    const char *name;
    std::string msg;
    std::vector<int> events;
    std::vector<std::string> words;
  } cases[] = {
      {"through an embedded message",
       "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
       "Content-Type: message/rfc822\r\n\r\nFrom: a@b.c\r\n"
       "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n\r\nword\r\n"
       "--b\r\nSubject: s\r\n\r\n--b--\r\n",
       {THEPREAMBLE, THEBODY, THEPREAMBLEEND, THEBODYEND, THERFC822START, THEPREAMBLE, THEBODY,
        THEPREAMBLEEND, THEBODYEND, THEBODY, THEBODYEND, THEBODY, THEBODYEND, THERFC822END},
       {"word"}},
      {"directly nested",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
       "Content-Type: multipart/alternative; boundary=b\n\npre\n--b\n\nxx yy\n--b--\nzz\n"
       "--b--\n",
       {THEPREAMBLE, THEBODY, THEPREAMBLEEND, THEBODYEND, THEPREAMBLE, THEBODY, THEPREAMBLEEND,
        THEBODYEND, THEBODY, THEBODYEND},
       {"pre", "xx", "yy"}},
      {"embedded header cut by the parent's boundary line",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
       "Content-Type: multipart/mixed; boundary=b\n--b\nX: y\n\nbody\n--b--\n",
       {THEPREAMBLE, THEBODY, THEPREAMBLEEND, THEBODYEND, THERFC822START, THERFC822END, THEBODY,
        THEBODYEND},
       {"body"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder whole;
    ExpectSameInAnyPieces(c.msg, &whole);
    EXPECT_EQ(Events(whole), c.events) << whole.Text();
    EXPECT_EQ(whole.TextsOf(THELatinBasic), c.words);
  }
}

// A CRLF header's empty line ends the header block for the decoder as it
// does for the lexer: a boundary line of an outer multipart further on, in
// the body of a text part, does not end that part's header, whether the
// body came with the header or later. The text part inherits the charset of
// the multipart it lies in, and its 8-bit text is converted from it.
TEST(LexerMimePieces, CrlfHeaderEndsBeforeABoundaryInTheBody) {
  const struct {
    const char *name;
    std::string msg;
    std::vector<std::string> texts;  // of the Cyrillic words, in UTF-8
  } cases[] = {
      {"inner multipart left open",
       "Content-Type: multipart/mixed; boundary=\"a\"\r\n\r\n--a\r\n"
       "Content-Type: multipart/mixed; boundary=\"b\"; charset=\"iso-8859-5\"\r\n\r\n--b\r\n"
       "Content-Type: text/plain\r\n\r\nxx \xD0\xD1\xD2 yy\r\n--a--\r\n",
       {"\xD0\xB0\xD0\xB1\xD0\xB2"}},
      {"charset from an earlier content type, a boundary-like line first",
       "Content-Type: multipart/mixed; boundary=\"a\"\r\n\r\n--a\r\n"
       "Content-Type: text/plain; charset=\"iso-8859-5\"\r\n"
       "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
       "Content-Type: text/plain;le\r\n\r\n0=xx \xD0\xD1-Type=m--a\n\r\n--a\n",
       {"\xD0\xB0\xD0\xB1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder whole;
    ExpectSameInAnyPieces(c.msg, &whole);
    EXPECT_EQ(whole.TextsOf(THECyrillic), c.texts) << whole.Text();
  }
}

// A body in UTF-7 with broken Base64 runs: the converter's answer to a
// broken run depends on how much of it one call sees, so the body is
// converted line by line and gives the same text in any pieces. Sound runs
// before a broken one and on later lines keep their characters.
TEST(LexerMimePieces, Utf7BodyWithBrokenRuns) {
  const std::string msgs[] = {
      "Content-Type: text/ charset=utf-7\"\n\n-+Czndersa",
      "Content-Type: text/plain; charset=utf-7\r\n\r\n"
      "+AOk-t+AOk- +Czndersa +++zcZb\r\nxx +AGEAYgBj-\r\n+Czndersa\r\nlast +AOk-t+AOk-",
      "Content-Type: multipart/mixed; boundary=z\n\n--z\n"
      "Content-Type: text/plain; charset=\"unicode-1-1-utf-7\"\n"
      "Content-Transfer-Encoding: base64\n\n"
      "K0N6bmRlcnNhICtBT2stdCtBT2stCg==\n--z--\n",
      // Spellings the converter library opens as UTF-7 although the mail's
      // name is not "UTF-7" (it ignores punctuation and case).
      "Content-Type: text/ charset=#utf-7\"\n\n-+Czndersa",
      "Content-Type: text/plain; charset=utf7\n\n+AOk-t+AOk- +Czndersa +++zcZb\n+Czndersa",
  };
  for (const std::string &msg : msgs) {
    SCOPED_TRACE(msg);
    Recorder whole;
    ExpectSameInAnyPieces(msg, &whole);
    const std::vector<std::string> charsets = whole.TextsOf(THECHARSET);
    ASSERT_FALSE(charsets.empty());
    std::string name;
    for (char c : charsets.back())
      if (c != '-' && c != '#') name += c;
    EXPECT_NE(name.find("UTF7"), std::string::npos) << charsets.back();
    EXPECT_EQ(Events(whole).back(), THEBODYEND);
  }
  Recorder rec;
  ExpectSameInAnyPieces(msgs[1], &rec);
  const std::vector<std::string> accented = rec.TextsOf(THELatinE);
  ASSERT_FALSE(accented.empty()) << rec.Text();
  EXPECT_EQ(accented.front(), "\xc3\xa9t\xc3\xa9");
  const std::vector<std::string> plain = rec.TextsOf(THELatinBasic);
  EXPECT_NE(std::find(plain.begin(), plain.end(), "abc"), plain.end()) << rec.Text();
}

// A UTF-7 body whose last Base64 run is broken (its first unit is a lone
// low surrogate) or sound, at the message's end with and without a final
// line feed, as plain text and as HTML (whose text the HTML scanner
// converts as it hands it out). Fed in pieces of 1..7 bytes each gives the
// tokens of the whole message: the converter's answer for the broken run
// (its '+' becomes a blank, the symbols stay as text) and the characters of
// the sound one.
TEST(LexerMimePieces, Utf7RunAtTheEndSameInPieces) {
  const struct {
    const char *body;
    const char *word;  // a word the whole scan finds at the end
  } bodies[] = {
      {"ab +3eH", "3eH"},      {"ab +3eH\n", "3eH"},       {"ab +3eH\r\n", "3eH"},
      {"ab +3eH-x", "3eH"},    {"ab +3eH cd\nef +3eH", "3eH"}, {"ab +AGEAYgBj", "abc"},
      {"ab +AGEAYgBj\n", "abc"}, {"ab +AGEAYgBj- +3eH", "3eH"},
  };
  const char *const types[] = {"text/html", "text/plain"};
  for (const char *type : types) {
    for (const auto &b : bodies) {
      const std::string msg =
          std::string("Content-Type: ") + type + "; charset=utf-7\n\n" + b.body;
      SCOPED_TRACE(msg);
      ScannerEnv env(true);
      Recorder whole;
      const int rw = env.Run(&whole, msg);
      const std::string state = EndState(env, rw);
      const std::vector<std::string> words = whole.TextsOf(THELatinBasic);
      EXPECT_NE(std::find(words.begin(), words.end(), "ab"), words.end()) << whole.Text();
      const std::string text = whole.Text();
      EXPECT_NE(text.find(std::string(" ") + b.word + "\n"), std::string::npos) << text;
      for (size_t n = 1; n <= 7; ++n) {
        SCOPED_TRACE("pieces of " + std::to_string(n));
        Recorder part;
        const int rp = env.Run(&part, msg, {n});
        EXPECT_EQ(part.Text(), text);
        EXPECT_EQ(EndState(env, rp), state);
      }
    }
  }
}

// Random UTF-7 bodies of sound and broken runs, blanks, line ends, tags and
// references, as HTML and as plain text: fed in random pieces each gives the
// tokens of the whole message.
TEST(LexerMimePieces, RandomUtf7BodiesSameInPieces) {
  static const char *const kBits[] = {"ab",  "+3eH", "+AGEAYgBj", "+AOk-", "+", "-",   " ",
                                      "\n", "\r\n", "3e",        "H",     "x", "<br>", "&amp;",
                                      "<b>", "</b>", "+Cz",       "ndersa", "\x80", "/"};
  std::mt19937 gen(20261219);
  std::uniform_int_distribution<size_t> pick(0, sizeof kBits / sizeof kBits[0] - 1);
  std::uniform_int_distribution<size_t> count(1, 24);
  const char *const types[] = {"text/html", "text/plain"};
  ScannerEnv env(true);
  for (int round = 0; round < 300; ++round) {
    std::string body;
    for (size_t i = count(gen); i > 0; --i) body += kBits[pick(gen)];
    const std::string msg =
        std::string("Content-Type: ") + types[round % 2] + "; charset=utf-7\n\n" + body;
    SCOPED_TRACE(msg);
    Recorder whole;
    const int rw = env.Run(&whole, msg);
    const std::string state = EndState(env, rw);
    for (unsigned seed = 1; seed <= 4; ++seed) {
      Recorder part;
      const int rp = env.Run(&part, msg, RandomChunks(seed * 1000u + static_cast<unsigned>(round), 32, 7));
      ASSERT_EQ(part.Text(), whole.Text()) << "seed " << seed;
      ASSERT_EQ(EndState(env, rp), state) << "seed " << seed;
    }
  }
}

}  // namespace
