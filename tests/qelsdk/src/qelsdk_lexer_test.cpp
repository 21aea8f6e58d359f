// The message lexer and its token loop: word rules and script classes,
// header fields and their conditions, Content-Type values, envelope lines,
// structure events, the caps of the buffer layer, and the promise that a
// message fed in pieces of any size gives the tokens of the whole message.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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
using scanner_test::Token;

// Feature tokens delivered after the first THEBODY event.
std::vector<Token> BodyTokens(const Recorder &rec) {
  std::vector<Token> out;
  bool body = false;
  for (const Token &t : rec.tokens) {
    if (t.type == THEBODY) body = true;
    if (body && t.type > 4096) out.push_back(t);
  }
  return out;
}

std::string Show(const std::vector<Token> &v) {
  std::string s;
  for (const Token &t : v) s += std::to_string(t.type) + ":" + t.text + " ";
  return s;
}

TEST(LexerWords, EightBitAndUtf8BodyWords) {
  struct Case {
    const char *name;
    const char *charset;  // null: no charset (8-bit rules)
    std::string text;
    std::vector<Token> want;
  } cases[] = {
      {"ascii word and hyphen", nullptr, "Hello-world hello", {{THELatinBasic, "Hello-world"}, {THELatinBasic, "hello"}}},
      {"letters with digits", nullptr, "V1agra top10 abc123 10$", {{THELatinDigit, "V1agra"}, {THEXWORD, "top10"}, {THENUMBER, "abc123"}, {THELatinNum, "10$"}}},
      {"one-letter last label", nullptr, "a.b", {{THELatinDigit, "a.b"}}},
      {"domain and mail", nullptr, "www.example.com john.doe@example.org", {{THEDOMAIN, "example.com"}, {THEMAIL, "john.doe@example.org"}, {THEDOMAIN, "example.org"}}},
      {"local part with dots at its ends", nullptr, ".first.last.@example.org a*b+c-d_e@example.org", {{THEMAIL, ".first.last.@example.org"}, {THEDOMAIN, "example.org"}, {THEMAIL, "a*b+c-d_e@example.org"}, {THEDOMAIN, "example.org"}}},
      {"local part after a run of dots", nullptr, "see \"xx..yy@example.org", {{THELatinBasic, "see"}, {THELatinBasic, "xx"}, {THEMAIL, ".yy@example.org"}, {THEDOMAIN, "example.org"}}},
      {"address needs delimiters", nullptr, "ip=1.2.3.4; x 1.2.3.4 y", {{THELatinBasic, "ip"}, {THEXNUMBER, "1.2.3.4"}, {THEIPTEXT, "1.2.3.4"}}},
      {"numbers", nullptr, "3.14 1,000 1.2.3 $10 10am 2nd", {{THENUMBER, "3.14"}, {THENUMBER, "1,000"}, {THEXNUMBER, "1.2.3"}, {THEMONEY, "$10"}, {THETIME, "10am"}, {THEXWORD, "2nd"}}},
      {"phones and sequences", nullptr, "555-123-4567 (555) 123 x 12:30:45", {{THEPHONE, "5551234567"}, {THENumbersSeq, "(555) 123"}, {THENumbersSeq, "12:30:45"}}},
      {"suspect run", nullptr, "ab - - - cd", {{THELatinBasic, "ab"}, {THESUSPECT, "- - -"}, {THELatinBasic, "cd"}}},
      {"cvs date", nullptr, "Apr 1 10:00 2008", {{THEBODYCVSDATE, "Apr 1 10:00 2008"}}},
      {"8-bit run", nullptr, "\xd0\xbf\xd1\x80\xd0\xb8 x", {{THEWORD, "\xd0\xbf\xd1\x80\xd0\xb8"}}},
      {"latin extended", "utf-8", "caf\xc3\xa9", {{THELatinE, "caf\xc3\xa9"}}},
      {"cyrillic", "utf-8", "\xd0\xbf\xd1\x80\xd0\xb8", {{THECyrillic, "\xd0\xbf\xd1\x80\xd0\xb8"}}},
      {"cyrillic with latin", "utf-8", "ab\xd0\xbf\xd1\x80", {{THECyrLat, "ab\xd0\xbf\xd1\x80"}}},
      {"han one by one", "utf-8", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", {{THEHanIdeograph, "\xe4\xb8\xad"}, {THEHanIdeograph, "\xe6\x96\x87"}, {THEHanIdeograph, "\xe5\xad\x97"}}},
      {"katakana word", "utf-8", "\xe3\x82\xab\xe3\x82\xbf\xe3\x82\xab\xe3\x83\x8a", {{THEKatakana, "\xe3\x82\xab\xe3\x82\xbf\xe3\x82\xab\xe3\x83\x8a"}}},
      {"greek", "utf-8", "\xce\xb1\xce\xb2\xce\xb3", {{THEGreek, "\xce\xb1\xce\xb2\xce\xb3"}}},
      {"utf-8 domain", "utf-8", "example.\xd1\x80\xd1\x84", {{THEDOMAINTEXT, "example.xn--p1ai"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScannerEnv env;
    Recorder rec;
    std::string msg = "Content-Type: text/plain";
    if (c.charset) msg += std::string("; charset=") + c.charset;
    msg += "\r\n\r\n" + c.text + "\r\n";
    ASSERT_EQ(env.Run(&rec, msg), 0);
    const std::vector<Token> got = BodyTokens(rec);
    if (c.want.empty()) {
      // Event-range token with text.
      EXPECT_FALSE(rec.TextsOf(THEDOMAINUTF8).empty()) << rec.Text();
      continue;
    }
    EXPECT_EQ(Show(got), Show(c.want));
  }
}

TEST(LexerWords, OneCharacterTokensReachOnlyTheExtendedCallback) {
  ScannerEnv env;
  Recorder rec;
  ASSERT_EQ(env.Run(&rec, "Subject: a, b!\r\n\r\nx\r\n"), 0);
  EXPECT_TRUE(rec.TextsOf(THELatinBasic).empty()) << rec.Text();
  // "a", ",", " ", "b", "!" (the Subject is followed by the obfuscation
  // scanner, so punctuation and blanks are tokens too) and the body's "x"
  // with its line end.
  EXPECT_EQ(rec.ext_single, (std::vector<int>{THELatinBasic, THECHAR, THECHAR, THELatinBasic,
                                              THECHAR, THELatinBasic, THECHAR, THECHAR}));
}

TEST(LexerFields, FieldNamesAndAddresses) {
  ScannerEnv env;
  Recorder rec;
  const std::string msg =
      "From: John Doe <john@example.com>\r\n"
      "To: a@b.org, \"Smith, Bob\" <bob@c.net>\r\n"
      "SUBJECT: Hi\r\n"
      "Subject : not the subject\r\n"
      "X-Envelope-From: Some Name <env@example.com>\r\n"
      "Reply-To: r@example.com\r\n"
      "Return-Path: <rp@example.com>\r\n"
      "Message-ID: <abc@host.example>\r\n"
      "List-Unsubscribe: <mailto:leave@list.example.com>\r\n"
      "X-Originating-IP: [203.0.113.9]\r\n"
      "\r\nbody\r\n";
  ASSERT_EQ(env.Run(&rec, msg), 0);
  EXPECT_EQ(rec.TextsOf(THEFIELD),
            (std::vector<std::string>{"From", "To", "SUBJECT", "Subject ", "X-Envelope-From",
                                      "Reply-To", "Return-Path", "Message-ID",
                                      "List-Unsubscribe", "X-Originating-IP"}));
  EXPECT_EQ(rec.TextsOf(THEFROMEMAIL), std::vector<std::string>{"john@example.com"});
  EXPECT_EQ(rec.TextsOf(THEHEADERTOEMAIL), (std::vector<std::string>{"a@b.org", "bob@c.net"}));
  EXPECT_EQ(rec.TextsOf(THEHENVFROMEMAIL), std::vector<std::string>{"env@example.com"});
  EXPECT_EQ(rec.TextsOf(THEHREPLYTOEMAIL), std::vector<std::string>{"r@example.com"});
  EXPECT_EQ(rec.TextsOf(THEHRETPATHEMAIL), std::vector<std::string>{"rp@example.com"});
  EXPECT_EQ(rec.TextsOf(THEMSGID), std::vector<std::string>{"abc@host.example"});
  EXPECT_EQ(rec.TextsOf(THEHLUNSUBSCREMAIL), std::vector<std::string>{"leave@list.example.com"});
  EXPECT_EQ(rec.TextsOf(THEORIGIP), std::vector<std::string>{"203.0.113.9"});
  // Phrase words of From and To; the X-Envelope-From display name gives none.
  EXPECT_EQ(rec.TextsOf(THELatinBasic),
            (std::vector<std::string>{"John", "Doe", "Smith", "Bob", "Hi", "body"}));
  // Only the real Subject field opens and closes a subject.
  EXPECT_EQ(rec.TextsOf(THESUBJECT).size(), 1u);
  EXPECT_EQ(rec.TextsOf(THESUBJEND).size(), 1u);
}

TEST(LexerFields, ReceivedClauses) {
  ScannerEnv env;
  Recorder rec;
  const std::string msg =
      "Received: from mail.example.com (host.example.net [192.0.2.1])\r\n"
      "\tby mx.example.org with ESMTP id ABC123; Tue, 1 Apr 2008 10:00:00 +0000\r\n"
      "Received: from relay by localhost.localdomain for <u@example.org>; 1 Apr 2008 09:00:00 GMT\r\n"
      "\r\nx\r\n";
  ASSERT_EQ(env.Run(&rec, msg), 0);
  EXPECT_EQ(rec.TextsOf(THERECVFRBEG).size(), 2u);
  EXPECT_EQ(rec.TextsOf(THEBYDOMAIN), std::vector<std::string>{"mx.example.org"});
  EXPECT_EQ(rec.TextsOf(THEBYDOMAINX), std::vector<std::string>{"localhost.localdomain"});
  EXPECT_EQ(rec.TextsOf(THEWITHATOM), std::vector<std::string>{"ESMTP"});
  EXPECT_EQ(rec.TextsOf(THEIDATOM), std::vector<std::string>{"ABC123"});
  EXPECT_EQ(rec.TextsOf(THEFOREMAIL), std::vector<std::string>{"u@example.org"});
  // The dates of the fields: the sender's and the later field's, 4 bytes each.
  const std::string d1("\xa0\x07\xf2\x47", 4), d2("\x90\xf9\xf1\x47", 4);
  EXPECT_EQ(rec.TextsOf(THERECEIVEDDATE), std::vector<std::string>{d1});
  EXPECT_EQ(rec.TextsOf(THEHRFDATEX), std::vector<std::string>{d2});
}

TEST(LexerFields, ContentTypeGivesAttachmentType) {
  struct Case {
    std::string value;
    int want;
    const char *mime;  // attach_mime after the header, or null
  } cases[] = {
      {"text/plain", TEXT_PLAIN_ATTACH, nullptr},
      {"text/html; charset=\"utf-8\"", HTML_ATTACH, nullptr},
      {"text/enriched", TEXT_ATTACH, "text/enriched"},
      {"image/pjpeg", IMG_JPG_ATTACH, nullptr},
      {"application/gzip", UNK_ATTACH, "application/gzip"},
      {"application/vnd.ms-excel", MSEXCEL_ATTACH, nullptr},
      {"application/wordperfect5.1", WORDPF_ATTACH, nullptr},
      {"message/delivery-status", DELIVERY_ATTACH, "message/delivery-status"},
      {"application/octet-stream; name=\"readme.TXT\"", TEXT_PLAIN_ATTACH, nullptr},
      {"application/octet-stream; name=archive.tar.gz", OCTET_ATTACH, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    ScannerEnv env(true);
    Recorder rec;
    ASSERT_EQ(env.Run(&rec, "Content-Type: " + c.value + "\r\n\r\nbody\r\n"), 0);
    ASSERT_EQ(rec.body_types.size(), 1u) << rec.Text();
    EXPECT_EQ(rec.body_types[0], c.want);
    if (c.mime) {
      EXPECT_EQ(rec.body_mimes[0], c.mime);
    }
  }
}

TEST(LexerFields, CharsetValues) {
  struct Case {
    std::string param;
    std::vector<std::string> want;
  } cases[] = {
      {"charset=\"UTF-8\"", {"UTF-8"}},
      {"charset=UTF8", {"UTF8"}},
      {"charset=us-ascii", {"US-ASCII"}},
      {"charset=\"koi8-r\"", {"KOI8-R"}},
      {"charset=\"" + std::string(63, 'x') + "\"", {std::string(63, 'X')}},
      {"charset=\"" + std::string(64, 'x') + "\"", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.param);
    ScannerEnv env;
    Recorder rec;
    env.Run(&rec, "Content-Type: text/plain; " + c.param + "\r\n\r\nbody\r\n");
    EXPECT_EQ(rec.TextsOf(THECHARSET), c.want);
  }
}

TEST(LexerFields, TransferEncodingDecodesTheBody) {
  for (const char *cte : {"base64", "BASE64"}) {
    ScannerEnv env;
    Recorder rec;
    ASSERT_EQ(env.Run(&rec, std::string("Content-Transfer-Encoding: ") + cte +
                                "\r\n\r\naGVsbG8gd29ybGQ=\r\n"),
              0);
    EXPECT_EQ(rec.TextsOf(THELatinBasic), (std::vector<std::string>{"hello", "world"}));
  }
  // A quoted value is no known encoding: the body stays as it is.
  ScannerEnv env;
  Recorder rec;
  ASSERT_EQ(env.Run(&rec, "Content-Transfer-Encoding: \"base64\"\r\n\r\naGVsbG8=\r\n"), 0);
  EXPECT_TRUE(rec.TextsOf(THELatinBasic).empty()) << rec.Text();
}

TEST(LexerStructure, MultipartEventsInOrder) {
  ScannerEnv env(true);
  Recorder rec;
  const std::string msg =
      "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
      "preamble words\r\n"
      "--XX\r\nContent-Type: text/plain\r\n\r\nfirst part\r\n"
      "--XX\r\nContent-Type: message/rfc822\r\n\r\n"
      "Subject: inner\r\n\r\ninner body\r\n"
      "--XX--\r\nepilogue\r\n";
  ASSERT_EQ(env.Run(&rec, msg), 0);
  std::vector<int> events;
  for (int t : rec.Types())
    if (t >= THEBODY && t <= THERFC822END && t != THEFIELD && t != THEFIELDEND) events.push_back(t);
  // The preamble is announced before the multipart's body event. Each run
  // of words ends with the end of its phrase (THEPHRASEKILL), announced
  // before the event that ends it, also while phrases are not collected.
  const std::vector<int> want = {
      THEPREAMBLE, THEBODY,    THEPREAMBLEEND, THEPHRASEKILL, THEBODYEND,    THEBODY,
      THEPHRASEKILL, THEBODYEND, THERFC822START, THESUBJECT,  THEPHRASEKILL, THESUBJEND,
      THEBODY,     THEPHRASEKILL, THEBODYEND,  THERFC822END};
  EXPECT_EQ(events, want) << rec.Text();
  EXPECT_EQ(rec.TextsOf(THELatinBasic),
            (std::vector<std::string>{"preamble", "words", "first", "part", "inner", "inner",
                                      "body"}));
  EXPECT_EQ(env.scanner()->parts_processed, 4);
}

TEST(LexerStructure, PartEndingRightAfterItsHeaderWhateverTheChunking) {
  // The part between the two boundary lines has only its empty line: the
  // closing boundary right after it ends the part (and is no body text),
  // however the message is cut into pieces.
  const std::string msgs[] = {
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n--b--\r\n",
      "Content-Type: multipart/mixed; boundary=n-10\n\n--n-10\n\r\n--n-10--\n",
      // A part left open by the end of the message.
      "Content-Type:multipart/t boundary=n-10\n\n--n-10\n\r\n--n-10\n",
      // The next part's header cut short by the end of the message: the
      // last piece ends it, whether the header's text came before or with it.
      "Content-Type:multipart/d boundary=m4\n\n--m4\n\r\n--m4\ng:",
  };
  for (const std::string &msg : msgs) {
    SCOPED_TRACE(msg);
    ScannerEnv env(true);
    Recorder whole;
    ASSERT_EQ(env.Run(&whole, msg), 0);
    std::vector<int> events;
    for (int t : whole.Types())
      if (t >= THEBODY && t <= THERFC822END && t != THEFIELD && t != THEFIELDEND) events.push_back(t);
    const std::vector<int> want = {THEPREAMBLE, THEBODY, THEPREAMBLEEND, THEBODYEND, THEBODY,
                                   THEBODYEND};
    EXPECT_EQ(std::vector<int>(events.begin(), events.begin() + std::min(events.size(), want.size())),
              want)
        << whole.Text();
    EXPECT_TRUE(whole.TextsOf(THELatinDigit).empty()) << "a boundary line read as text";
    for (size_t n = 1; n <= msg.size(); ++n) {
      Recorder part;
      ASSERT_EQ(env.Run(&part, msg, {n}), 0);
      ASSERT_EQ(part.Text(), whole.Text()) << "chunk " << n;
    }
  }
}

TEST(LexerStructure, BoundaryIdLimit) {
  for (size_t n : {size_t{256}, size_t{257}}) {
    SCOPED_TRACE(n);
    ScannerEnv env;
    Recorder rec;
    const std::string b(n, 'b');
    const int r = env.Run(&rec, "Content-Type: multipart/mixed; boundary=\"" + b +
                                    "\"\r\n\r\n--" + b + "\r\n\r\nx\r\n--" + b + "--\r\n");
    EXPECT_EQ(r, n == 256 ? 0 : 16);
  }
}

// A refused boundary id ends no scan early: the call reports it once its
// input is scanned, so the rest of the message gives the same tokens
// however it is cut, a second refusal included.
TEST(LexerStructure, RefusedBoundaryIdsLoseNoInput) {
  const std::string b(300, 'b');
  const std::string msg = "Content-Type: multipart/mixed; boundary=" + b + "\r\nX-One: " + b +
                          "\r\nContent-Type: text/plain; boundary=" + b +
                          "\r\nSubject: hello there\r\n\r\nbody words here\r\n";
  ScannerEnv env;
  Recorder whole;
  ASSERT_EQ(env.Run(&whole, msg), 16);
  EXPECT_EQ(whole.TextsOf(THEFIELD).size(), 4u) << whole.Text();
  EXPECT_EQ(whole.TextsOf(THELatinBasic).size(), 5u) << "the subject or body was not scanned";
  for (const std::vector<size_t> &ch :
       {std::vector<size_t>{1}, {7}, {64}, {290, 1}, {333}, {msg.size() - 1}}) {
    Recorder part;
    EXPECT_EQ(env.Run(&part, msg, ch), 16) << "chunk " << ch[0];
    EXPECT_EQ(part.Text(), whole.Text()) << "chunk " << ch[0];
  }
}

TEST(LexerStructure, SkippedPartsKeepTheirEvents) {
  ScannerEnv env;
  Recorder rec;
  const std::string msg =
      "Content-Type: multipart/mixed; boundary=XX\r\n\r\n"
      "--XX\r\nContent-Type: image/gif\r\n\r\nR0lGODlh secret words\r\n"
      "--XX\r\nContent-Type: text/richtext\r\n\r\nrich words\r\n"
      "--XX--\r\n";
  ASSERT_EQ(env.Run(&rec, msg), 0);
  EXPECT_TRUE(rec.TextsOf(THELatinBasic).empty()) << rec.Text();
  EXPECT_EQ(env.scanner()->parts_skipped, 2);
  const std::vector<int> types = rec.Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), THEBODYEND), 3);
}

TEST(LexerStructure, TruncatedMultipartEnds) {
  // No closing boundary and input ending inside a part's header: the scan
  // ends instead of waiting for a boundary that never comes.
  ScannerEnv env;
  Recorder rec;
  ASSERT_EQ(env.Run(&rec, "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nSubject: x"),
            0);
  EXPECT_EQ(rec.TextsOf(THESUBJECT).size(), 1u);
}

TEST(LexerEnvelope, EnvelopeLinesThenMessage) {
  ScannerEnv env;
  Recorder rec;
  const std::string msg =
      "HELO mx.example.com\r\n"
      "mail  from: <@relay.example,@r2.example:sender@example.com> SIZE=10\r\n"
      "RCPT TO:<rcpt@example.org>\r\n"
      "EHLO ignored.example\r\n"
      "DATA\r\n"
      "Subject: hello\r\n\r\nbody\r\n";
  ASSERT_EQ(env.Run(&rec, msg, {}, QELSDK_SCAN_ENVLP), 0);
  EXPECT_EQ(rec.TextsOf(THEHELO), std::vector<std::string>{"mx.example.com"});
  EXPECT_EQ(rec.TextsOf(THESMTPFROMEMAIL), std::vector<std::string>{"sender@example.com"});
  EXPECT_EQ(rec.TextsOf(THERCPTTOEMAIL), std::vector<std::string>{"rcpt@example.org"});
  EXPECT_EQ(rec.TextsOf(THEENVFIELD).size(), 2u);
  EXPECT_EQ(rec.TextsOf(THEENVFIELDEND).size(), 2u);
  EXPECT_EQ(rec.TextsOf(THEFIELD), std::vector<std::string>{"Subject"});
}

TEST(LexerLoop, CallbackBreakAndError) {
  const std::string msg = "Subject: one two\r\n\r\nthree four\r\n";
  {
    ScannerEnv env;
    Recorder rec;
    rec.break_on_type = THESUBJECT;
    ASSERT_EQ(env.Run(&rec, msg, {3}), 0);
    EXPECT_EQ(rec.tokens.back().type, THESUBJECT) << rec.Text();
    EXPECT_EQ(env.scanner()->msg_trust_break, 1);
  }
  {
    ScannerEnv env;
    Recorder rec;
    rec.fail_on_type = THELatinBasic;
    env.Start(&rec);
    EXPECT_EQ(env.Feed(msg.data(), msg.size()), 99);
    EXPECT_EQ(rec.TextsOf(THELatinBasic), std::vector<std::string>{"one"});
  }
}

TEST(LexerLoop, HtmlScanModeStartsInTheBody) {
  ScannerEnv env;
  Recorder rec;
  env.Start(&rec, QELSDK_SCAN_HTML);
  ASSERT_EQ(rec.Types(), std::vector<int>{THEBODY});  // before any input
  const std::string body = "hello world";
  ASSERT_EQ(env.Feed(body.data(), body.size()), 0);
  ASSERT_EQ(env.Feed(nullptr, 0), 0);
  EXPECT_EQ(rec.TextsOf(THELatinBasic), (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(rec.tokens.back().type, THEBODYEND);
  EXPECT_EQ(env.scanner()->parts_processed, 1);
}

TEST(LexerLoop, SizeLimitIsReportedOnce) {
  for (size_t chunk : {size_t{0}, size_t{5}}) {
    SCOPED_TRACE(chunk);
    ScannerEnv env;
    env.handle()->msg_limit = 40;
    Recorder rec;
    std::vector<size_t> chunks;
    if (chunk) chunks.push_back(chunk);
    ASSERT_EQ(env.Run(&rec, "Subject: one\r\n\r\n" + std::string(200, 'x') + " two\r\n", chunks), 0);
    const std::vector<int> types = rec.Types();
    EXPECT_EQ(std::count(types.begin(), types.end(), THELIMIT), 1) << rec.Text();
    // Text up to the limit is scanned, nothing after it.
    EXPECT_EQ(rec.TextsOf(THELatinBasic).front(), "one");
    EXPECT_TRUE(rec.TextsOf(THELatinBasic).back() != "two") << rec.Text();
  }
}

// A host body filter that takes over text/plain parts and feeds its own
// text (the callbacks are plain functions, so the state is static).
struct Filter {
  static std::string text;
  static size_t pos;
  static int Support(int type, const char *) { return type == TEXT_PLAIN_ATTACH; }
  static int Start(int, const char *, const char *, int, QELSDK, void *, void **ctx) {
    pos = 0;
    *ctx = &pos;
    return 0;
  }
  static void Next(char *buf, int *len, int, void *) {
    const size_t n = std::min(static_cast<size_t>(*len), text.size() - pos);
    text.copy(buf, n, pos);
    pos += n;
    *len = static_cast<int>(n);
  }
  static void Stop(void **ctx) { *ctx = nullptr; }
};
std::string Filter::text;
size_t Filter::pos = 0;

TEST(LexerLoop, BodyFilterFeedsThePart) {
  ScannerEnv env;
  qel_sdk *h = env.handle();
  h->filter.filter_support = &Filter::Support;
  h->filter.filter_start = &Filter::Start;
  h->filter.filter_next_chunk = &Filter::Next;
  h->filter.filter_stop = &Filter::Stop;
  Filter::text = "filtered words";
  Recorder rec;
  ASSERT_EQ(env.Run(&rec, "Content-Type: text/plain\r\n\r\noriginal body\r\n"), 0);
  // The part went to the filter: its own text is not scanned, the filter's is.
  EXPECT_EQ(rec.TextsOf(THELatinBasic), (std::vector<std::string>{"filtered", "words"}));
  EXPECT_EQ(rec.tokens.back().type, THEBODYEND) << rec.Text();
  EXPECT_EQ(env.scanner()->filter_part, 0);
  EXPECT_EQ(env.scanner()->filter_ctx, nullptr);
}

TEST(LexerLoop, MessageSampling) {
  ScannerEnv env;
  Recorder rec;
  env.Start(&rec);
  env.scanner()->skip_messages = 0x7FFFFFFF;
  const std::string msg = "Subject: one\r\n\r\nx\r\n";
  EXPECT_EQ(env.Feed(msg.data(), msg.size()), 0);
  EXPECT_TRUE(rec.tokens.empty());
  EXPECT_EQ(env.scanner()->ignore_stats, 1);
}

TEST(LexerBuffer, LongLexemesAreCut) {
  // The buffer holds 1,021 characters of one lexeme; a longer run is closed
  // at the longest match inside it and the rest scanned after.
  for (size_t n : {size_t{1020}, size_t{1021}, size_t{1022}, size_t{1500}}) {
    SCOPED_TRACE(n);
    for (size_t chunk : {size_t{0}, size_t{7}}) {
      ScannerEnv env;
      Recorder rec;
      std::vector<size_t> chunks;
      if (chunk) chunks.push_back(chunk);
      ASSERT_EQ(env.Run(&rec, "Content-Type: text/plain\r\n\r\n" + std::string(n, 'a') + " z\r\n",
                        chunks),
                0);
      std::vector<size_t> lens;
      for (const std::string &t : rec.TextsOf(THELatinBasic)) lens.push_back(t.size());
      std::vector<size_t> want;
      if (n <= 1021) {
        want = {n};
      } else {
        want = {1021, n - 1021};
      }
      if (want.back() == 1) {
        want.pop_back();  // one-character tokens are not delivered
      }
      EXPECT_EQ(lens, want);
    }
  }
}

// Seconds to scan `msg` (best of three runs).
double ScanSeconds(const std::string &msg) {
  ScannerEnv env;
  env.handle()->token_callback = nullptr;
  env.handle()->token_callback_ext = nullptr;
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    env.Start(nullptr);
    env.Feed(msg.data(), msg.size());
    env.Feed(nullptr, 0);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::string Repeat(const std::string &unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

TEST(LexerBuffer, NoInputForcesLexemesToReReadTheBuffer) {
  // Rules that can match over many words make the automaton read ahead; a
  // rule that never accepts on the way would make every lexeme re-read up
  // to a buffer of text (about a thousand times the work). Each of these
  // inputs must scan within a small factor of plain words.
  constexpr size_t kBytes = 64 * 1024;
  const std::string body = "Content-Type: text/plain\r\n\r\n";
  const double base = ScanSeconds(body + Repeat("hello ", kBytes));
  struct Case {
    const char *name;
    std::string msg;
  } cases[] = {
      {"digit groups", body + Repeat("12345 ", kBytes)},
      {"dots", body + Repeat("a..", kBytes)},
      {"pluses", body + Repeat("ab+", kBytes)},
      {"scheme-like run", body + Repeat("a+b.c-", kBytes)},
      {"display-name words", Repeat("From: " + Repeat("ab ", 600) + "\r\n", kBytes) + "\r\n"},
      {"content type", Repeat("Content-Type: " + Repeat("a.", 400) + "\r\n", kBytes) + "\r\n"},
  };
  for (const Case &c : cases) {
    const double t = ScanSeconds(c.msg);
    EXPECT_LT(t, 40 * base + 0.05) << c.name << ": " << t << " s, plain words " << base << " s";
  }
}

std::vector<std::string> Messages() {
  std::vector<std::string> out = {
      "From: A <a@example.com>\r\nSubject: =?utf-8?B?0J/RgNC40LLQtdGC?= there\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
      "\r\nCaf=C3=A9 http://example.com/a?b=c#d mailto:x@y.org 555-123-4567\r\n",
      "Content-Type: multipart/alternative; boundary=\"=_b\"\r\n\r\n--=_b\r\n"
      "Content-Type: text/html; charset=iso-8859-1\r\n\r\n<p>Hello caf\xe9</p>\r\n--=_b--\r\n",
      "Received: from a.example (b.example [192.0.2.1]) by c.example with SMTP id x;"
      " Mon, 1 Apr 2008 10:00:00 -0700\r\nDate: 1 Apr 2008 10:00:00 +0100\r\n\r\n"
      "-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: SHA1\r\n\r\nsigned text\r\n"
      "-----BEGIN PGP SIGNATURE-----\r\n\r\nabcdef\r\n-----END PGP SIGNATURE-----\r\nafter\r\n",
  };
  std::string dir = std::string(ORLINDE_TEST_DATA) + "/mime";
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0) names.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) out.push_back(orlinde_test::ReadFile(n));
  return out;
}

TEST(LexerBuffer, EncodedWordCharsetSwitchDoesNotDependOnChunking) {
  // A word in an unknown charset is taken as 8-bit text; a later UTF-8 word
  // switches the Subject to UTF-8 scanning for the rest of the field only.
  const std::string msg =
      "Subject: Re: =?x-unknown?Q?=D9=B6=B9?= and =?utf-8?Q?caf=C3=A9?= \xd9\xb6\r\n\r\nx\r\n";
  ScannerEnv env;
  Recorder whole;
  ASSERT_EQ(env.Run(&whole, msg), 0);
  EXPECT_EQ(whole.TextsOf(THEWORD), std::vector<std::string>{"\xd9\xb6\xb9"}) << whole.Text();
  EXPECT_EQ(whole.TextsOf(THELatinE), std::vector<std::string>{"caf\xc3\xa9"});
  EXPECT_EQ(whole.TextsOf(THEArabic), std::vector<std::string>{"\xd9\xb6"});
  for (size_t n = 1; n <= 40; ++n) {
    Recorder part;
    ASSERT_EQ(env.Run(&part, msg, {n}), 0);
    ASSERT_EQ(part.Text(), whole.Text()) << "chunk " << n;
  }
}

TEST(LexerBuffer, Utf8SwitchWaitsForThePendingLexeme) {
  // The 8-bit run before the UTF-8 word is still open when the decoder
  // reports the switch: it is finished as 8-bit text, and only what follows
  // is scanned as UTF-8.
  struct Case {
    std::string subject;
    std::vector<std::string> words;   // THEWORD (8-bit run)
    std::vector<std::string> arabic;  // THEArabic (UTF-8 scanning)
  } cases[] = {
      // The run is continued by the decoded word's bytes.
      {"ab\xb5\xb5=?utf-8?Q?=D9=B6?=", {"\xb5\xb5\xd9\xb6"}, {}},
      {"ab\xb5\xb5 =?utf-8?Q?=D9=B6?=", {"\xb5\xb5"}, {"\xd9\xb6"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.subject);
    const std::string msg = "Subject: " + c.subject + "\r\n\r\nx\r\n";
    ScannerEnv env;
    Recorder whole;
    ASSERT_EQ(env.Run(&whole, msg), 0);
    for (size_t n = 1; n <= 24; ++n) {
      Recorder part;
      ASSERT_EQ(env.Run(&part, msg, {n}), 0);
      ASSERT_EQ(part.Text(), whole.Text()) << "chunk " << n;
    }
    EXPECT_EQ(whole.TextsOf(THEWORD), c.words) << whole.Text();
    EXPECT_EQ(whole.TextsOf(THEArabic), c.arabic);
  }
}

// Messages of random words of every family the lexer knows (addresses,
// URLs, phone numbers, IP addresses, scripts, lone characters, text
// written one letter per line), in UTF-8, Latin-1 and HTML bodies.
std::vector<std::string> RandomMessages(unsigned seed, int count) {
  static const char *const kWords[] = {
      "offer", "free", "a", "I", "x", "V1agra", "caf\xc3\xa9",
      "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "www.example.com",
      "john.doe@example.org", "bad@host.invalidtld", "x@127.0.0.1", "{abc@example.com}", "<>",
      "http://example.net/path?q=1#f", "https://user@www.b\xc3\xbc" "cher.de/x",
      "mailto:joe@example.com", "http://[2001:db8::1]/x", "http://93.184.216.34/",
      "555-123-4567", "+44 20 7946 0958", "(555) 123-4567", "12 34", "1 2 3 4", "- - -", "10am",
      "$100", "3.14", "1.2.3", "top10", "a.b", "example.zz", "foo..bar", "example.co.uk",
      "\xe4\xb8\xad\xe6\x96\x87", "\xe2\x88\x80x", "[1.2.3.4]", " 8.8.8.8 ", "(10.0.0.1)",
      "ip=1.2.3.4;", "!!!", "@@", "\xe2\x98\x83", "K\xe2\x84\xaa", "\t", ",", ".", "-"};
  std::mt19937 gen(seed);
  auto word = [&] { return std::string(kWords[gen() % (sizeof kWords / sizeof kWords[0])]); };
  std::vector<std::string> out;
  for (int n = 0; n < count; ++n) {
    std::string body;
    const int lines = 1 + static_cast<int>(gen() % 30);
    for (int l = 0; l < lines; ++l) {
      const int words = 1 + static_cast<int>(gen() % 12);
      for (int w = 0; w < words; ++w) {
        static const char *const kSeps[] = {" ", " ", "  ", "\t", " , "};
        if (w > 0) body += kSeps[gen() % 5];
        body += word();
      }
      body += gen() % 4 == 0 ? "\n" : "\r\n";
    }
    if (n % 5 == 0) body += "F  B\nR  U\nE  Y\nE  S\n\n";
    std::string m = "From: \"A B\" <a" + std::to_string(n) +
                    "@example.com>\r\nTo: x@example.org, Y <y@example.net>\r\nSubject: " +
                    word() + " " + word() + " " + word() +
                    "\r\nReceived: from mail.example.com (host.example.net [192.0.2." +
                    std::to_string(n % 250) +
                    "]) by mx.example.org with ESMTP id X; Tue, 1 Apr 2008 10:00:00 +0000\r\n"
                    "Reply-To: r@example.zz\r\n";
    switch (n % 3) {
      case 0:
        m += "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
        break;
      case 1:
        m += "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body><a "
             "href=\"http://anchor.example.com/x\">" +
             body + "</a> <a href=mailto:z@example.com>m</a></body></html>\r\n";
        break;
      default: {
        std::string latin;  // the body's non-ASCII bytes as Latin-1 letters
        for (char c : body) latin += static_cast<unsigned char>(c) >= 0x80 ? '\xe9' : c;
        m += "Content-Type: text/plain; charset=iso-8859-1\r\n\r\n" + latin;
        break;
      }
    }
    out.push_back(m);
  }
  return out;
}

// What a message leaves behind in the scanner once it is scanned.
std::string EndState(ScannerEnv &env, int rc) {
  const qel_scanner *s = env.scanner();
  return "rc " + std::to_string(rc) + " sender " + std::to_string(s->thesender_ip) + " rfnode " +
         std::to_string(s->rfnode) + " rfstime " + std::to_string(static_cast<long long>(s->rfstime)) +
         " parts " + std::to_string(s->parts_processed) + "/" + std::to_string(s->parts_skipped) +
         " ignore " + std::to_string(s->ignore_stats) + " err " + std::to_string(s->err_skipmessage) +
         " words " + std::to_string(s->phr_token_count) + " ham " + std::to_string(s->ham) +
         " spam " + std::to_string(s->spam);
}

// One-character THECHAR lexemes reach only the extended callback (and the
// obfuscation scanner): without it the lexer skips them instead of handing
// them to the loop, and with no reader of tokens at all the loop leaves out
// the checks whose only result is a token's text or type (phone numbers,
// derived user, domain and host tokens). Each short path is compared with
// the full one over the test messages and random ones, whole and in pieces:
// the token callback sees the same stream with or without the extended
// callback, and a scan that nobody watches leaves the scanner as a watched
// one does.
TEST(LexerReaders, TokensNobodyReadsAreLeftOutUnseen) {
  std::vector<std::string> msgs = Messages();
  for (const std::string &m : RandomMessages(20261218, 60)) msgs.push_back(m);
  for (int skip_ordinary : {0, 1}) {
    for (size_t i = 0; i < msgs.size(); ++i) {
      SCOPED_TRACE("skip_ordinary " + std::to_string(skip_ordinary) + ", message " +
                   std::to_string(i));
      ScannerEnv env(true);
      qel_sdk *h = env.handle();
      // The extended callback's vertical-text detector posts tokens of its
      // own; it is off so that both streams come from the loop alone.
      qelsdk_set_vertical(h, 0);
      env.scanner()->skip_ordinary = skip_ordinary;
      for (const std::vector<size_t> &chunks :
           {std::vector<size_t>{}, RandomChunks(static_cast<unsigned>(i), 64, 97),
            RandomChunks(static_cast<unsigned>(i) + 1000, 64)}) {
        h->token_callback = &Recorder::OnToken;
        h->token_callback_ext = &Recorder::OnTokenExt;
        Recorder full;
        const int rf = env.Run(&full, msgs[i], chunks);
        const std::string full_state = EndState(env, rf);
        ASSERT_FALSE(full.tokens.empty());

        h->token_callback_ext = nullptr;
        Recorder plain;
        const int rp = env.Run(&plain, msgs[i], chunks);
        EXPECT_EQ(plain.Text(), full.Text());
        EXPECT_EQ(plain.body_types, full.body_types);
        EXPECT_EQ(EndState(env, rp), full_state);

        h->token_callback = nullptr;
        Recorder none;
        const int rn = env.Run(&none, msgs[i], chunks);
        EXPECT_TRUE(none.tokens.empty());
        EXPECT_EQ(none.body_types, full.body_types);
        EXPECT_EQ(EndState(env, rn), full_state);
      }
    }
  }
}

// Words nobody reads are counted by the lexer itself instead of going
// through the token loop; the count of words in the current phrase must be
// what the loop keeps for a reader of tokens (without phrase collection the
// loop only counts them too), after every piece of the message: whole, in
// pieces that end inside words, with ordinary words skipped or not.
TEST(LexerReaders, UnreadWordsAreCountedAsTheLoopCountsThem) {
  std::vector<std::string> msgs = Messages();
  msgs.push_back(
      "Content-Type: text/plain\r\n\r\na I x-ray don't go-go a-b- 'q' "
      "zz\r\nword\r\n1.2.3.4 b c\r\n-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: x\r\n\r\nyes no\r\n");
  for (const std::string &m : RandomMessages(20261219, 40)) msgs.push_back(m);
  size_t counted = 0;  // messages with words counted after some piece
  for (int skip_ordinary : {0, 1}) {
    for (size_t i = 0; i < msgs.size(); ++i) {
      SCOPED_TRACE("skip_ordinary " + std::to_string(skip_ordinary) + ", message " +
                   std::to_string(i));
      ScannerEnv env(true);
      qel_sdk *h = env.handle();
      ASSERT_EQ(h->lexemes_in_phrase, 0u);
      h->token_callback_ext = nullptr;
      env.scanner()->skip_ordinary = skip_ordinary;
      bool any = false;
      for (const std::vector<size_t> &chunks :
           {std::vector<size_t>{}, RandomChunks(static_cast<unsigned>(i), 256, 13),
            RandomChunks(static_cast<unsigned>(i) + 7, 64, 97),
            RandomChunks(static_cast<unsigned>(i) + 1000, 64)}) {
        h->token_callback = &Recorder::OnToken;
        Recorder read;
        std::vector<int> read_words;
        const int rr = env.Run(&read, msgs[i], chunks, QELSDK_SCAN_EMAIL, &read_words);
        const std::string read_state = EndState(env, rr);

        h->token_callback = nullptr;
        Recorder unread;
        std::vector<int> unread_words;
        const int ru = env.Run(&unread, msgs[i], chunks, QELSDK_SCAN_EMAIL, &unread_words);
        EXPECT_EQ(unread_words, read_words) << "pieces of up to "
                                            << (chunks.empty() ? msgs[i].size() : chunks[0]);
        EXPECT_EQ(EndState(env, ru), read_state);
        for (int n : unread_words) any = any || n > 0;
      }
      if (any && skip_ordinary == 0) ++counted;
    }
  }
  EXPECT_GT(counted, msgs.size() / 2) << "too few messages with words counted";
}

// Blanks and line ends after a word or token, in scans that read tokens and
// in scans that read none: what follows them must come out as with every
// reader: an IPv4 address that opens with a blank, a date that opens with a
// month name, a run of spaced-out letters, an address at the start of a
// line. Each body, as plain text and as HTML, is scanned whole with every
// reader (the reference, holding the expected token), then with the token
// reader alone and with none (words counted by the lexer), whole, cut once
// at every byte and in 1-byte pieces: the same tokens, and the same word
// counts after every piece as with the token reader.
TEST(LexerWords, BlanksAfterWordsLeaveTheNextLexemeAsItIs) {
  const std::string spaces(300, ' ');
  struct Case {
    const char *name;
    std::string body;
    int type;          // a token the body must give
    const char *text;  // its text
  };
  const std::vector<Case> cases = {
      {"address in blanks after a word", "offer 8.8.8.8 now", THEIPTEXT, "8.8.8.8"},
      {"address in blanks after a token", "$100 8.8.8.8 now", THEIPTEXT, "8.8.8.8"},
      {"address after tabs", "offer\t\t93.184.216.34) now", THEIPTEXT, "93.184.216.34"},
      {"address after a long run of blanks", "offer" + spaces + "8.8.8.8 now", THEIPTEXT,
       "8.8.8.8"},
      {"address at the start of a line", "offer\r\n1.2.3.4 now", THEIPTEXT, "1.2.3.4"},
      {"month name opening a date", "see jan  12 10:30 2004 ok", THEBODYCVSDATE,
       "jan  12 10:30 2004"},
      {"month name and more words", "see Jan and Feb 12 10:30:00 2004", THEBODYCVSDATE,
       "Feb 12 10:30:00 2004"},
      {"spaced-out letters after a word", "see z y x w v\r\nok", THESUSPECT, "z y x w v"},
      {"one letter and a word", "a word or x yz", THELatinBasic, "word"},
      {"words with hyphen and apostrophe", "don't  e-mail\t\r\n\r\nme", THELatinBasic,
       "e-mail"},
  };
  for (const char *type : {"text/plain", "text/html"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + type);
      const std::string msg = std::string("Content-Type: ") + type + "\r\n\r\n" + c.body +
                              " last words  \r\n\r\n  ";
      ScannerEnv env(true);
      qel_sdk *h = env.handle();
      Recorder ref;
      env.Run(&ref, msg);
      // (HTML text runs its blanks together: there only the streams are compared.)
      if (std::string(type) == "text/plain") {
        EXPECT_NE(Show(BodyTokens(ref)).find(std::to_string(c.type) + ":" + c.text + " "),
                  std::string::npos)
            << Show(BodyTokens(ref));
      }
      std::vector<std::vector<size_t>> chunkings = {{}, {1}};
      for (size_t cut = 1; cut < msg.size(); ++cut) chunkings.push_back({cut, msg.size()});
      for (const auto &chunks : chunkings) {
        const std::string at = chunks.empty() ? "whole" : "pieces of " + std::to_string(chunks[0]);
        h->token_callback = &Recorder::OnToken;
        h->token_callback_ext = nullptr;
        Recorder read;
        std::vector<int> read_words;
        const int rr = env.Run(&read, msg, chunks, QELSDK_SCAN_EMAIL, &read_words);
        ASSERT_EQ(read.Text(), ref.Text()) << at;
        const std::string read_state = EndState(env, rr);

        h->token_callback = nullptr;
        Recorder unread;
        std::vector<int> unread_words;
        const int ru = env.Run(&unread, msg, chunks, QELSDK_SCAN_EMAIL, &unread_words);
        ASSERT_EQ(unread_words, read_words) << at;
        ASSERT_EQ(EndState(env, ru), read_state) << at;
        h->token_callback_ext = &Recorder::OnTokenExt;
      }
    }
  }
}

TEST(LexerBuffer, AnyChunkingGivesTheSameTokens) {
  const std::vector<std::string> msgs = Messages();
  ASSERT_GT(msgs.size(), 3u);
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    ScannerEnv env(true);
    Recorder whole;
    const int rw = env.Run(&whole, msgs[i]);
    ASSERT_FALSE(whole.tokens.empty());
    std::vector<std::vector<size_t>> chunkings = {{1}, {2}, {3}, {5, 1}, {64}, {4096}};
    for (unsigned seed = 1; seed <= 4; ++seed) chunkings.push_back(RandomChunks(seed, 64));
    for (unsigned seed = 5; seed <= 6; ++seed) chunkings.push_back(RandomChunks(seed, 256, 16));
    for (const auto &ch : chunkings) {
      Recorder part;
      const int rp = env.Run(&part, msgs[i], ch);
      EXPECT_EQ(rp, rw);
      ASSERT_EQ(part.Text(), whole.Text()) << "chunk " << ch[0];
      EXPECT_EQ(part.body_types, whole.body_types);
    }
  }
}

// Scans msg with the token reader (every word goes through the token loop)
// and with no reader (the lexer counts words itself and takes runs of plain
// words in one scan), in the given pieces: the word counts after every piece
// and the end state must be the same. Returns the words the plain-run scan
// took in the unread scan.
unsigned ExpectUnreadCountsAsRead(ScannerEnv &env, const std::string &msg,
                                  const std::vector<size_t> &chunks, const std::string &at) {
  qel_sdk *h = env.handle();
  h->token_callback_ext = nullptr;
  h->token_callback = &Recorder::OnToken;
  Recorder read;
  std::vector<int> read_words;
  const int rr = env.Run(&read, msg, chunks, QELSDK_SCAN_EMAIL, &read_words);
  EXPECT_EQ(env.scanner()->lexbuf.run_words, 0u) << at << ": a read body took the plain-run scan";
  const std::string read_state = EndState(env, rr);
  h->token_callback = nullptr;
  Recorder unread;
  std::vector<int> unread_words;
  const int ru = env.Run(&unread, msg, chunks, QELSDK_SCAN_EMAIL, &unread_words);
  EXPECT_EQ(unread_words, read_words) << at;
  EXPECT_EQ(EndState(env, ru), read_state) << at;
  return env.scanner()->lexbuf.run_words;
}

// Bodies of words, blanks, line ends and punctuation with every kind of
// lexeme that may follow them or start inside a run: one-letter words and
// punctuation before spaced-out letters, month names before dates, digits
// and IPv4 addresses after blanks, words running into digits, dots,
// hyphens, apostrophes, "@" and "://", 8-bit and UTF-8 letters, NUL bytes,
// lines opening with an address or a PGP armour line. Scanned as 8-bit text and as UTF-8, whole, in
// random pieces and in pieces of one byte, nobody reading must count the
// words the token loop counts for a reader, after every piece.
TEST(LexerWords, PlainRunsCountWhatTheRulesGive) {
  static const char *const kPieces[] = {
      "offer", "free", "money", "a", "I", "x", "jan", "Feb", "dec", "may", "mayday", "ab",
      "don't", "e-mail", "V1agra", "top10", "10am", "2008", "3.14", "1.2.3.4", "[10.0.0.1]",
      "www.example.com", "john@example.org", "http://example.net/p", "mailto:a@b.cd",
      "12 10:30 2004", "Jan 12 10:30:00 2004", "caf\xc3\xa9", "\xc3\xa9t\xc3\xa9",
      "\xd0\xbf\xd1\x80\xd0\xb8", "\xe9", "na\xefve", "a\xe9", "\xe9" "1", "$100", "100$",
      "555-123-4567", "+1 555 123 4567", "x y z", "a b c d e", ".", ",", "-", "'", "(", ")",
      "@", ":", "*", "+", "_", "-----BEGIN PGP SIGNED MESSAGE-----", "!", "?", ";", "\"",
      ", a", "/", "), ", "] ", "<", ">", "=", "& b", "#", "%", "|", "~", "{", "}", "\\", "^",
      "`", "1234.5.6.7", "12.34", "7", "12 x", "99)"};
  static const char *const kGaps[] = {" ", " ", " ", "  ", "\t", "\r\n", "\n", "\r", " \r\n",
                                      "\r\n\r\n", ""};
  std::mt19937 gen(20261219);
  std::vector<std::string> bodies;
  for (int i = 0; i < 40; ++i) {
    std::string b;
    const size_t len = 20 + gen() % 600;
    while (b.size() < len) {
      const unsigned r = gen() % 100;
      if (r < 50) {
        b += kPieces[gen() % 3];
      } else if (r < 97) {
        b += kPieces[gen() % (sizeof kPieces / sizeof kPieces[0])];
      } else {
        b += std::string(1, '\0');
      }
      b += kGaps[gen() % (sizeof kGaps / sizeof kGaps[0])];
    }
    bodies.push_back(b);
  }
  unsigned taken = 0;
  for (const char *charset : {"", "; charset=utf-8"}) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      SCOPED_TRACE(std::string("body ") + std::to_string(i) + charset);
      const std::string msg =
          std::string("Content-Type: text/plain") + charset + "\r\n\r\n" + bodies[i];
      ScannerEnv env(true);
      for (const std::vector<size_t> &chunks :
           {std::vector<size_t>{}, std::vector<size_t>{1},
            RandomChunks(static_cast<unsigned>(i), 64, 13),
            RandomChunks(static_cast<unsigned>(i) + 99, 64, 200)}) {
        taken += ExpectUnreadCountsAsRead(
            env, msg, chunks, chunks.empty() ? "whole" : "pieces of " + std::to_string(chunks[0]));
      }
    }
  }
  EXPECT_GT(taken, 1000u) << "the plain-run scan took too few words to be tested";
}

// Every byte value after a word, after a blank that follows a word, before
// a word at the end of a run, and before spaced-out letters and a date, in
// 8-bit and UTF-8 bodies, whole and cut at every byte: the unread scan
// counts what the read one counts.
TEST(LexerWords, PlainRunsStopAtEveryByteAsTheRulesDo) {
  unsigned taken = 0;
  for (const char *charset : {"", "; charset=utf-8"}) {
    for (int c = 0; c < 256; ++c) {
      const std::string b(1, static_cast<char>(c));
      const std::string body = "offer free" + b + "money here 1.2.3.4 " + b + "word and" + b +
                               " x" + b + "y z" + b + "\r\nfree " + b + b + "done" + b +
                               " q " + b + " r s" + b + " hello " + b + "\r\n" + b + " jan" + b +
                               " 12 10:30 2004 12" + b + ".3.4.5 x 1" + b + " y";
      const std::string msg = std::string("Content-Type: text/plain") + charset + "\r\n\r\n" +
                              "some words " + body + " last words  \r\n";
      SCOPED_TRACE(std::string("byte ") + std::to_string(c) + charset);
      ScannerEnv env(true);
      std::vector<std::vector<size_t>> chunkings = {{}};
      const size_t start = msg.find("some words");
      for (size_t cut = start; cut < msg.size(); cut += 1 + (c % 3))
        chunkings.push_back({cut, msg.size()});
      for (const auto &chunks : chunkings)
        taken += ExpectUnreadCountsAsRead(
            env, msg, chunks, chunks.empty() ? "whole" : "cut at " + std::to_string(chunks[0]));
    }
  }
  EXPECT_GT(taken, 0u);
}

// The scan alone, at the edges of its buffer: text ends at the first NUL (a
// buffer's end marker), of which nothing past is read; what it takes and
// counts, and the line-start flag after it.
TEST(LexerWords, PlainRunScanEdges) {
  struct Case {
    const char *text;  // followed by two NULs
    int eight_bit;
    size_t end;
    int words;
    int bol;
  };
  const Case cases[] = {
      {"", 1, 0, 0, 0},
      {" ", 1, 0, 0, 0},            // a blank before the buffer's end: unknown yet
      {"\r\n", 1, 2, 0, 1},         // line ends stand alone
      {" word", 1, 1, 0, 0},        // a word at the buffer's end may go on
      {" word ", 1, 5, 1, 0},
      {" word\r\nnext\t", 1, 11, 2, 0},
      {" a b", 1, 1, 0, 0},         // one letter: spaced-out letters may follow
      {" jan 12", 1, 1, 0, 0},      // a month name: a date may follow
      {" janx 12 ", 1, 6, 1, 0},    // a blank before digits that are no address
      {" janx 12.", 1, 5, 1, 0},    // an address may open here: left to the rules
      {" janx 1234.", 1, 6, 1, 0},  // four digits open no address
      {" janx 123", 1, 5, 1, 0},    // digits up to the buffer's end: not known yet
      {" caf\xc3\xa9 ", 1, 6, 2, 0},  // two words in 8-bit text
      {" caf\xc3\xa9 ", 0, 1, 0, 0},  // one lexeme in UTF-8 text
      {" x\xc3\xa9 ", 1, 4, 1, 0},   // the one-letter run is not counted
      {" \xc3\xa9x ", 1, 1, 0, 0},   // a run that ends in one letter is left
      {" word.", 1, 1, 0, 0},       // a dot may go on into a domain
      {" word, next ", 1, 11, 2, 0},  // punctuation stands alone
      {" a, b c d\n", 1, 2, 0, 0},   // unless spaced-out characters start there
      {" x,", 1, 2, 0, 0},           // or what follows it is not known yet
      {" jan, 12", 1, 5, 1, 0},      // a month name before punctuation is a word
      {" word:", 1, 1, 0, 0},        // a colon may go on into a URL
      {"\nword\n", 1, 6, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> buf(c.text, c.text + strlen(c.text));
    buf.push_back('\0');
    buf.push_back('\0');
    int words = -1, bol = -1;
    const char *end = qelsdk_lexer_plain_run(buf.data(), c.eight_bit, &words, &bol);
    EXPECT_EQ(static_cast<size_t>(end - buf.data()), c.end);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(bol, c.bol);
  }
}

// The token and extended callbacks' calls as one stream, in call order:
// type, length, text, original text, extra information, the trust class
// handed in and, for one-byte tokens, the byte after the text (the lexer
// ends each lexeme with a NUL). The extended callback answers 99 at its
// call number fail_at (0: never).
struct StreamRecorder : Recorder {
  std::string log;
  int ext_calls = 0;
  int ext_single_calls = 0;  // one-byte tokens among them
  int fail_at = 0;
  int token_calls = 0;
  int token_fail_at = 0;     // the token callback's call that fails (0: none)
  // Trust answers from a hash of each call: 0 none; 1 skip-token, ham and
  // spam; 2 those and the rare skip and break that stop the message.
  int answers = 0;
  unsigned calls = 0;
  int stops = 0;             // skip and break answers given
  // The call of either callback answered with a break (0: none).
  unsigned break_at = 0;
  unsigned answered = 0;

  void Answer(char kind, int type, const char *text, int len, QELSDK_MSG_TRUST_CLASS *tc) {
    if (break_at != 0 && ++answered == break_at) {
      tc->trust = MSG_BREAK;
      ++stops;
      return;
    }
    if (answers == 0) return;
    uint32_t h = 2166136261u ^ static_cast<uint32_t>(kind);
    h = (h ^ static_cast<uint32_t>(type)) * 16777619u;
    h = (h ^ ++calls) * 16777619u;
    for (int i = 0; text != nullptr && i < len; ++i)
      h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
    h ^= h >> 15;
    if (answers == 2 && (h % 701 == 0 || h % 401 == 0)) {
      tc->trust = h % 701 == 0 ? MSG_SKIP : MSG_BREAK;
      ++stops;
    } else if (h % 5 == 0) {
      tc->trust = MSG_SKIPTOKEN;
    } else if (h % 13 == 0) {
      tc->trust = MSG_HAM;
    } else if (h % 17 == 0) {
      tc->trust = MSG_SPAM;
    }
  }

  static StreamRecorder *Of(void *ctx) {
    return static_cast<StreamRecorder *>(static_cast<Recorder *>(ctx));
  }
  static void Text(std::string *out, const char *text, int len) {
    *out += text == nullptr ? std::string(" -") : " [" + std::string(text, static_cast<size_t>(len)) + "]";
  }
  static int OnToken(QELSDK_SCANNER, void *ctx, int type, const char *text, int len,
                     QELSDK_MSG_TRUST_CLASS *tc) {
    std::string &o = Of(ctx)->log;
    o += "T " + std::to_string(type) + " " + std::to_string(len) + " " + std::to_string(tc->trust);
    Text(&o, text, len);
    o += '\n';
    Of(ctx)->Answer('T', type, text, len, tc);
    return ++Of(ctx)->token_calls == Of(ctx)->token_fail_at ? 98 : 0;
  }
  static int OnTokenExt(QELSDK_SCANNER, qel_obf_scanner *, void *ctx, int type, const char *text,
                        int len, const char *orig, int orig_len, QELSDK_EXTRA_INFO *extra,
                        QELSDK_MSG_TRUST_CLASS *tc) {
    StreamRecorder *r = Of(ctx);
    std::string &o = r->log;
    o += "X " + std::to_string(type) + " " + std::to_string(len) + " " +
         std::to_string(tc->trust) + " " + std::to_string(orig_len) + (extra != nullptr ? " e" : "");
    Text(&o, text, len);
    Text(&o, orig, orig_len);
    if (text != nullptr && len == 1) {
      // The byte after a lexeme's text is the lexer's next byte; a column
      // of the vertical-text detector is the detector's own buffer, whose
      // byte after the text is left from earlier columns.
      if (type != THECOLUMN)
        o += " next " + std::to_string(static_cast<unsigned char>(text[1]));
      ++r->ext_single_calls;
    }
    o += '\n';
    r->Answer('X', type, text, len, tc);
    return ++r->ext_calls == r->fail_at ? 99 : 0;
  }
};

// Phrase windows of `n` words on the fixture's scanner (0: none), allocated
// as the handle's set-up does it for a pool's scanners, which the fixture's
// scanner is not one of. Freed with n = 0.
void SetPhraseRings(qel_scanner *s, unsigned n) {
  std::free(s->phr_index);
  std::free(s->phr_token_weight);
  s->phr_index = nullptr;
  s->phr_token_weight = nullptr;
  s->qelsdk->lexemes_in_phrase = n;
  if (n < 2) return;
  s->phr_index = static_cast<int *>(std::calloc(n, sizeof(int)));
  s->phr_token_weight = static_cast<unsigned *>(std::calloc(n, sizeof(unsigned)));
  ASSERT_NE(s->phr_index, nullptr);
  ASSERT_NE(s->phr_token_weight, nullptr);
}

// Bodies of one-byte lexemes in every arrangement the vertical-text
// detector and the loop tell apart: letters in columns (with CR LF and LF
// lines, gaps of one and more blanks, tabs, ragged and long columns),
// blanks and punctuation between words, NUL bytes, lone CRs and 8-bit bytes.
std::vector<std::string> OneByteBodies(unsigned seed, int count) {
  static const char *const kPieces[] = {
      "F  B\r\nR  U\r\nE  Y\r\nE  S\r\n\r\n", "a\nb\nc\nd\ne\n\n", "W O\nO R\nR D\nD S\n\n",
      "x\r\ny\r\n z\r\nw\r\n\r\n", "1\n2\n3\n4\n\n", "A\tB\nC\tD\nE\tF\nG\tH\n\n",
      "q  r  s  t  u\n", "offer", "free", "money", "a", "I", "jan", "don't", "e-mail",
      "top10", "3.14", "!", "?", ";", ",", ".", "-", "(", ")", "<", ">", "\"", "/", "*",
      "#", "%", "&", "|", "~", "=", "+", "$", "@", ":", "_", "'", "\\", "^", "`", "{", "}",
      "[", "]", "\xe9", "caf\xc3\xa9", "\r", "\n", "\r\n", "\t", " ", "   "};
  static const char *const kGaps[] = {" ", " ", "", "  ", "\t", "\r\n", "\n", "\r"};
  std::mt19937 gen(seed);
  std::vector<std::string> out;
  for (int n = 0; n < count; ++n) {
    std::string b;
    const size_t len = 20 + gen() % 500;
    while (b.size() < len) {
      if (gen() % 40 == 0) b += std::string(1, '\0');
      b += kPieces[gen() % (sizeof kPieces / sizeof kPieces[0])];
      b += kGaps[gen() % (sizeof kGaps / sizeof kGaps[0])];
    }
    out.push_back(b);
  }
  return out;
}

// A watched scan takes short ways through the token loop: one-byte THECHAR
// lexemes go straight to the extended callback (with the wrapper's common
// case inline), words and ordinary text skip the conversion call where it
// would change nothing (no skip_ordinary, no lower-casing), and plain
// lexemes that nothing acts on are delivered from inside the lexer loop.
// They must make the calls the general way makes: the same tokens to both
// callbacks in the same order with the same arguments, the vertical-text
// columns posted at the same places, the same phrase runs and phrase ends,
// the same handling of the callbacks' trust answers (skip-token, ham, spam,
// and the skip and break that stop the message after the token), the same
// result when the token or the extended callback fails at any of its
// calls, and the same end state. Compared over the test messages, random
// messages (text, HTML, 8-bit) and bodies of one-byte lexemes, with the
// detector on and off, words lower-cased or not, ordinary text skipped or
// not, phrase windows with trust answers, whole and in pieces.
TEST(LexerReaders, ShortWaysOfTheLoopMakeTheSameCalls) {
  std::vector<std::string> msgs = Messages();
  for (const std::string &m : RandomMessages(20261220, 30)) msgs.push_back(m);
  const std::vector<std::string> bodies = OneByteBodies(20261221, 30);
  for (size_t i = 0; i < bodies.size(); ++i) {
    static const char *const kHeads[] = {"Content-Type: text/plain\r\n\r\n",
                                         "Content-Type: text/plain; charset=utf-8\r\n\r\n",
                                         "Content-Type: text/html\r\n\r\n<p>"};
    msgs.push_back(std::string("Subject: a b , c\r\n") + kHeads[i % 3] + bodies[i]);
  }
  int single = 0, columns = 0, failures = 0, token_failures = 0, phrases = 0, stops = 0;
  ScannerEnv env(true);
  qel_sdk *h = env.handle();
  h->token_callback = &StreamRecorder::OnToken;
  h->token_callback_ext = &StreamRecorder::OnTokenExt;
  for (size_t i = 0; i < msgs.size(); ++i) {
    // Modes 4 and 5: phrase windows of three words, trust answers without
    // and with stops.
    for (int mode = 0; mode < 6; ++mode) {
      const int vertical = mode == 3 ? 0 : 1;
      h->vertical = vertical;
      h->lower_token = mode == 1 ? 1 : 0;
      env.scanner()->skip_ordinary = mode == 2 ? 1 : 0;
      SetPhraseRings(env.scanner(), mode >= 4 ? 3u : 0u);
      const std::vector<std::vector<size_t>> chunkings = {
          {}, {1}, RandomChunks(static_cast<unsigned>(i) + 7, 64, 40)};
      for (size_t c = 0; c < chunkings.size(); ++c) {
        SCOPED_TRACE("message " + std::to_string(i) + " mode " + std::to_string(mode) +
                     " chunking " + std::to_string(c));
        auto run = [&](bool general, int fail_at, StreamRecorder *rec, int token_fail_at = 0) {
          env.scanner()->loop_general_way = general ? 1 : 0;
          rec->fail_at = fail_at;
          rec->token_fail_at = token_fail_at;
          rec->answers = mode >= 4 ? mode - 3 : 0;
          const int rc = env.Run(rec, msgs[i], chunkings[c]);
          env.scanner()->loop_general_way = 0;
          const qel_scanner *sc = env.scanner();
          return EndState(env, rc) + " break " + std::to_string(sc->msg_trust_break) +
                 " skiptoken " + std::to_string(sc->skiptoken) + " lex " +
                 std::to_string(sc->lex) + " len " + std::to_string(sc->len) + " ext " +
                 std::to_string(rec->ext_calls) + " token " + std::to_string(rec->token_calls);
        };
        StreamRecorder general, fast;
        const std::string general_end = run(true, 0, &general);
        ASSERT_EQ(run(false, 0, &fast), general_end);
        ASSERT_EQ(fast.log, general.log);
        single += fast.ext_single_calls;
        stops += fast.stops;
        if (fast.log.find("T " + std::to_string(THECOLUMN) + " ") != std::string::npos) ++columns;
        if (fast.log.find("T " + std::to_string(THEPHRASE) + " ") != std::string::npos) ++phrases;
        // The token callback fails at a call near the start, in the middle
        // and at the end of the stream.
        if (c == 0 && fast.token_calls > 0) {
          for (int at : {1, fast.token_calls / 3, fast.token_calls / 2 + 1, fast.token_calls}) {
            if (at <= 0) continue;
            SCOPED_TRACE("token callback failing at call " + std::to_string(at));
            StreamRecorder gf, ff;
            const std::string gend = run(true, 0, &gf, at);
            ASSERT_EQ(run(false, 0, &ff, at), gend);
            ASSERT_EQ(ff.log, gf.log);
            if (gend.find("rc 98") != std::string::npos) ++token_failures;
          }
        }
        // The extended callback fails at a call near the start, in the
        // middle and at the end of the stream.
        if (c != 0 || fast.ext_calls == 0) continue;
        for (int at : {1, fast.ext_calls / 3, fast.ext_calls / 2 + 1, fast.ext_calls}) {
          if (at <= 0) continue;
          SCOPED_TRACE("failing at call " + std::to_string(at));
          StreamRecorder gf, ff;
          const std::string gend = run(true, at, &gf);
          ASSERT_EQ(run(false, at, &ff), gend);
          ASSERT_EQ(ff.log, gf.log);
          if (gend.find("rc 99") != std::string::npos) ++failures;
        }
      }
    }
  }
  h->lower_token = 0;
  env.scanner()->skip_ordinary = 0;
  SetPhraseRings(env.scanner(), 0);
  // The comparison means something only if the short way was taken often,
  // columns and phrases were posted, the message was stopped by answers and
  // failures were met.
  EXPECT_GT(single, 20000);
  EXPECT_GT(columns, 20);
  EXPECT_GT(phrases, 100);
  EXPECT_GT(stops, 100);
  EXPECT_GT(failures, 100);
  EXPECT_GT(token_failures, 100);
}

// After a word of a body the loop delivers the plain run that follows it
// (blanks, line ends, punctuation and plain words: THECHAR, THELatinBasic
// and, in 8-bit text, THEWORD lexemes) itself, lexeme by lexeme. Wherever
// a delivery in such a run ends the scan, the calls made and the state left
// must be the general way's: a break answered to any call (among them a
// column the vertical-text detector posts at a line end of the run and the
// phrase end announced before a number), the extended or the token callback
// failing at any of its calls. The same holds for the runs after the
// tokens that take the whole way (numbers, addresses, URLs) and for runs
// in HTML parts. Every stop point of bodies in UTF-8 and 8-bit text and
// of an HTML part is tried, whole and cut every three bytes.
TEST(LexerReaders, PlainRunsStopWhereTheGeneralWayStops) {
  const std::vector<std::string> msgs = {
      "Subject: s\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "offer free money, click here!\r\nmeeting tomorrow; report 2008 now\r\n"
      "then\na\nb\nc\nd\n\nand more (text) & here\n",
      "Subject: s\r\nContent-Type: text/plain\r\n\r\n"
      "caf\xe9\xe8 na\xef\xefve w\xf6rds, \xe9t\xe9 here \xe0\xe0\nthen\nx\ny\nz\nw\n\nend\n",
      // Runs after the tokens that take the whole way: numbers, phone
      // numbers, money, times, addresses, URLs (after their last segment).
      "Subject: s\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "price 3.14 now, call 555-123-4567 today; see http://example.net/path?q=1 and "
      "www.example.com here\r\nmail john.doe@example.org soon $100 more 10am top10 end 2008\r\n"
      "http://example.org/x\r\nlast words here\r\n",
      // And in an HTML part, between the HTML scanner's results.
      "Subject: s\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<html><body><p>offer free money, click <a href=\"http://x.example/a\">here now</a> "
      "then http://example.net/p?q=1 and 2008 more &amp; text</p>\r\n"
      "<p>mail john@example.org today, <b>bold</b> words!</p></body></html>\r\n"};
  ScannerEnv env(true);
  qel_sdk *h = env.handle();
  h->token_callback = &StreamRecorder::OnToken;
  h->token_callback_ext = &StreamRecorder::OnTokenExt;
  h->vertical = 1;
  int breaks = 0, failures = 0, columns = 0, high_words = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    for (const std::vector<size_t> &chunks : {std::vector<size_t>{}, std::vector<size_t>{3}}) {
      auto run = [&](bool general, StreamRecorder *rec) {
        env.scanner()->loop_general_way = general ? 1 : 0;
        const int rc = env.Run(rec, msgs[i], chunks);
        env.scanner()->loop_general_way = 0;
        const qel_scanner *sc = env.scanner();
        return EndState(env, rc) + " break " + std::to_string(sc->msg_trust_break) + " lex " +
               std::to_string(sc->lex) + " len " + std::to_string(sc->len);
      };
      StreamRecorder all;
      run(true, &all);
      if (all.log.find("T " + std::to_string(THECOLUMN) + " ") != std::string::npos) ++columns;
      if (all.log.find("T " + std::to_string(THEWORD) + " ") != std::string::npos) ++high_words;
      const int calls = all.ext_calls + all.token_calls;
      for (int at = 1; at <= calls; ++at) {
        for (int kind = 0; kind < 3; ++kind) {
          SCOPED_TRACE("message " + std::to_string(i) + " chunks " + std::to_string(chunks.size()) +
                       " stop " + std::to_string(kind) + " at " + std::to_string(at));
          StreamRecorder general, fast;
          for (StreamRecorder *r : {&general, &fast}) {
            if (kind == 0) r->break_at = static_cast<unsigned>(at);
            if (kind == 1) r->fail_at = at;
            if (kind == 2) r->token_fail_at = at;
          }
          const std::string want = run(true, &general);
          ASSERT_EQ(run(false, &fast), want);
          ASSERT_EQ(fast.log, general.log);
          if (kind == 0 && general.stops > 0) ++breaks;
          if (kind != 0 && want.find("rc 9") != std::string::npos) ++failures;
        }
      }
    }
  }
  // Stops were met at many points, columns posted and 8-bit words read.
  EXPECT_GT(breaks, 100);
  EXPECT_GT(failures, 100);
  EXPECT_EQ(columns, 4);
  EXPECT_EQ(high_words, 2);
}

// The token callback's tokens ("type[text]") and the extended callback's
// one-byte tokens ("type<byte>") as one line, in call order.
struct LexemeLine : Recorder {
  std::string line;
  static LexemeLine *Of(void *ctx) { return static_cast<LexemeLine *>(static_cast<Recorder *>(ctx)); }
  static int OnToken(QELSDK_SCANNER, void *ctx, int type, const char *text, int len,
                     QELSDK_MSG_TRUST_CLASS *) {
    Of(ctx)->line += std::to_string(type) + "[" + std::string(text, static_cast<size_t>(len)) + "] ";
    return 0;
  }
  static int OnTokenExt(QELSDK_SCANNER, qel_obf_scanner *, void *ctx, int type, const char *text,
                        int len, const char *, int, QELSDK_EXTRA_INFO *,
                        QELSDK_MSG_TRUST_CLASS *tc) {
    if (len != 1 || tc->trust != MSG_SKIPTOKEN) return 0;
    const unsigned char c = static_cast<unsigned char>(text[0]);
    Of(ctx)->line += std::to_string(type) + "<" +
                     (c > 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                           : "\\" + std::to_string(c)) + "> ";
    return 0;
  }
};

// Lexemes where the automaton runs past the match it takes and must give
// text back: blanks before digits and dots that make no IPv4 address (the
// blank alone), digits and a space no digit group or phone number goes on
// from (the digits alone), URLs without a login (the host read again),
// phone numbers and 8-bit text read into, runs with NUL bytes; in bodies,
// the Subject and a display name. Each message gives the stream listed
// (the lexemes the rules give, the blank after a word still a one-byte
// token of its own) whole, cut once at every byte, in pieces of one and
// three bytes, so that the give-back is also met where the text runs
// across the end of the lexer's input and resumes in the next piece.
TEST(LexerWords, LexemesThatGiveTextBackWhateverTheChunking) {
  struct Case {
    const char *name;
    std::string msg;
    std::string want;  // the stream (4115 THELatinBasic, 4108 THENUMBER, 3011 THECHAR)
  };
  const std::string plain = "Content-Type: text/plain\r\n\r\n";
  const std::vector<Case> cases = {
      {"blank before a decimal", plain + "offer 3.14 now",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\32> 3009[] 4108[3.14] 3011<\\32> 4115[now] 3011<\\10> 3009[] 3002[] "},
      {"blank before four digits and a word", plain + "offer 2008 now",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\32> 3009[] 4108[2008] 3011<\\32> 4115[now] 3011<\\10> 3009[] 3002[] "},
      {"blank and tab before dotted digits at the end", plain + "offer\t12.",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\9> 3009[] 4108[12] 3011<.> 3011<\\10> 3002[] "},
      {"an address in blanks", plain + "offer 1.2.3.4 now",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3009[] 4209[1.2.3.4] 3011<\\32> 4115[now] 3011<\\10> 3009[] 3002[] "},
      {"a dot after an address", plain + "offer 1.2.3.4.5 now",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\32> 3009[] 4208[1.2.3.4.5] 3011<\\32> 4115[now] 3011<\\10> 3009[] 3002[] "},
      {"a phone number before a word", plain + "offer 555-123-4567 now",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\32> 3009[] 4100[5551234567] 3011<\\32> 4115[now] 3011<\\10> 3009[] 3002[] "},
      {"digits that make a phone number", plain + "offer 2008 2008 now",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\32> 3009[] 4210[2008 2008] 3011<\\32> 4115[now] 3011<\\10> 3009[] 3002[] "},
      {"single digits", plain + "offer 1 2 3 now 1 2x",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\32> 3009[] 4102[1 2 3] 3011<\\32> 4115[now] 3011<\\32> 3009[] 4210[1 2x] 3011<\\10> 3002[] "},
      {"digits and a space at the end", plain + "offer 2008 ",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\32> 3009[] 4108[2008] 3011<\\32> 3011<\\10> 3002[] "},
      {"urls with and without a login", plain + "see http://list.example/u and "
                                                "http://user@list.example/u now",
       "3020[Content-Type] 3021[] 3001[] 4115[see] 3011<\\32> 3009[] 4211[http://list.example/u] 3011<\\32> 4115[and] 3011<\\32> 3009[] 4211[http://user@list.example/u] 3011<\\32> 4115[now] 3011<\\10> 3009[] 3002[] "},
      {"url host at the end of the body", plain + "see http://list.example",
       "3020[Content-Type] 3021[] 3001[] 4115[see] 3011<\\32> 3009[] 4211[http://list.example] 3011<\\10> 3002[] "},
      {"nul bytes in a run", plain + std::string("ab \0 \0 \0x cd", 12),
       "3020[Content-Type] 3021[] 3001[] 4115[ab] 3011<\\32> 3011<\\32> 3011<\\32> 4115<x> 3011<\\32> 4115[cd] 3011<\\10> 3009[] 3002[] "},
      {"8-bit letters read as latin-1", "Content-Type: text/plain; charset=iso-8859-1\r\n\r\n"
                                         "caf\xc3\xa9 ok \xd0\xbf\xd1\x80\xd0\xb8 ok",
       "3020[Content-Type] 4106[ISO-8859-1] 3021[] 3001[] 4117[caf\xc3\x83] 3009[] 3012[\xc2\xa9] 3011<\\32> 4115[ok] 3011<\\32> 4117[\xc3\x90] 3009[] 3012[\xc2\xbf] 4117[\xc3\x91] 3009[] 3012[\xc2\x80] 4117[\xc3\x90] 3009[] 3012[\xc2\xb8] 3011<\\32> 4115[ok] 3011<\\10> 3009[] 3002[] "},
      {"subject", "Subject: offer 3.14 2008 now\r\n\r\nok",
       "3020[Subject] 3003[] 4115[offer] 3011<\\32> 3009[] 4108[3.14] 3011<\\32> 4108[2008] 3011<\\32> 4115[now] 3009[] 3021[] 3004[] 3001[] 4115[ok] 3011<\\10> 3009[] 3002[] "},
      {"display name", "From: Joe 2008 3.14 <joe@example.com>\r\n\r\nok",
       "3020[From] 4115[Joe] 3011<\\32> 3009[] 4108[2008] 3011<\\32> 4108[3.14] 4183[joe@example.com] 4187[joe] 4217[example.com] 3021[] 3001[] 4115[ok] 3011<\\10> 3009[] 3002[] "},
  };
  ScannerEnv env(true);
  qel_sdk *h = env.handle();
  h->token_callback = &LexemeLine::OnToken;
  h->token_callback_ext = &LexemeLine::OnTokenExt;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LexemeLine whole;
    const int rw = env.Run(&whole, c.msg);
    EXPECT_EQ(whole.line, c.want);
    std::vector<std::vector<size_t>> chunkings = {{1}, {3}};
    for (size_t cut = 1; cut < c.msg.size(); ++cut) chunkings.push_back({cut, c.msg.size()});
    for (const auto &ch : chunkings) {
      LexemeLine part;
      ASSERT_EQ(env.Run(&part, c.msg, ch), rw);
      ASSERT_EQ(part.line, whole.line) << "pieces of " << ch[0];
    }
  }
}

// The lexer reads no further than the rules need: a lexeme whose end the
// rules decide inside a piece is handed out with that piece, one they
// cannot decide yet waits for the next (so the tokens and word counts after
// each piece do not change when rules are added that end where others read
// on). Cases where a rule that ends in the piece stands beside a rule that
// reads on (digit groups, phone numbers, addresses in blanks, logins), each
// cut after its first part: the stream after the first piece, and the
// whole stream as when fed whole.
TEST(LexerBuffer, LexemesEndedInAPieceAreHandedOutWithIt) {
  struct Case {
    const char *name;
    std::string first, rest;
    std::string want;  // the stream after the first piece
  };
  const std::string plain = "Content-Type: text/plain\r\n\r\n";
  const std::vector<Case> cases = {
      {"nine digits and a space", plain + "offer 123456789 ", "now",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\32> 3009[] 4108[123456789] "},
      {"eight digits and a space", plain + "offer 12345678 ", "now",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\32> "},
      {"a dot after four digit groups", plain + "offer 1.2.3.4.", "5 now",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\32> "},
      {"three digit groups and a dot", plain + "offer 1.2.3.", "x now",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] "},
      {"a url host", plain + "see http://list.example", "/u now",
       "3020[Content-Type] 3021[] 3001[] 4115[see] 3011<\\32> "},
      {"a phone number of three groups and a space", plain + "offer 555-123-4567 ", "now",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\32> "},
      {"a phone number of four groups and a space", plain + "offer 555 123 4567 89 ", "now",
       "3020[Content-Type] 3021[] 3001[] 4115[offer] 3011<\\32> "},
      {"digits and a space in the subject", "Subject: offer 123456789 ", "now\r\n\r\nok",
       "3020[Subject] 3003[] 4115[offer] 3011<\\32> "},
  };
  ScannerEnv env(true);
  qel_sdk *h = env.handle();
  h->token_callback = &LexemeLine::OnToken;
  h->token_callback_ext = &LexemeLine::OnTokenExt;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LexemeLine whole;
    const int rw = env.Run(&whole, c.first + c.rest);
    LexemeLine part;
    env.Start(&part);
    const int r1 = env.Feed(c.first.data(), c.first.size());
    EXPECT_EQ(r1, 0);
    const std::string after_first = part.line;
    EXPECT_EQ(after_first, c.want);
    const int r2 = env.Feed(c.rest.data(), c.rest.size());
    const int r3 = env.Feed(nullptr, 0);
    EXPECT_EQ(r2 != 0 ? r2 : r3, rw);
    EXPECT_EQ(part.line, whole.line);
  }
}

}  // namespace
