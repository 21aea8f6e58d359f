// The message scanner with its neighbours, end to end through the public
// message calls on a prepared handle with a scanner pool: text/html parts go
// through the HTML scanner (visible words, tag and attribute callbacks, URLs
// of attributes, META charsets), and the obfuscation scanner follows the
// text of the tokens and delivers its own tokens through the handle's
// callbacks. Every message gives the same token stream whatever the sizes of
// the pieces it is fed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk/src/scanner_fixture.h"
#include "qelsdk.h"
#include "qelsdk_html.h"
#include "qelsdk_internal.h"
#include "qelsdk_lexer_internal.h"
#include "qelsdk_scanner.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_tokens.h"

namespace {

struct HandleDeleter {
  void operator()(qel_sdk *h) const { qelsdk_close(h); }
};
using Handle = std::unique_ptr<qel_sdk, HandleDeleter>;

// Everything one message delivered, in order.
struct Seen {
  std::vector<std::string> stream;  // "type text" of every token callback
  std::vector<std::string> tags;    // "<TAG" / "</TAG" of the tag callback
  std::vector<std::string> attrs;   // attribute names of the attribute callback
  std::vector<std::string> obf;     // "type text" of the obfuscation scanner's tokens
  std::vector<std::string> url_attrs;  // "type tag" of every URL token
  std::vector<std::string> url_orig;   // original text of every message URL token
  int fail_type = 0;                   // the token callback answers 99 on this type

  std::vector<std::string> TextsOf(int type) const {
    const std::string prefix = std::to_string(type) + " ";
    std::vector<std::string> out;
    for (const auto &t : stream)
      if (t.compare(0, prefix.size(), prefix) == 0) out.push_back(t.substr(prefix.size()));
    return out;
  }
  bool HasWord(const std::string &word) const {
    for (const auto &t : stream) {
      const size_t sp = t.find(' ');
      if (sp != std::string::npos && t.substr(sp + 1) == word) return true;
    }
    return false;
  }
  std::string Dump() const {
    std::string out;
    for (const auto &t : stream) out += t + "\n";
    return out;
  }
};

int OnToken(QELSDK_SCANNER s, void *ctx, int type, const char *text, int len,
            QELSDK_MSG_TRUST_CLASS *) {
  auto *seen = static_cast<Seen *>(ctx);
  if (seen == nullptr) return 0;
  seen->stream.push_back(std::to_string(type) + " " +
                         (text != nullptr ? std::string(text, static_cast<size_t>(len)) : ""));
  if (seen->fail_type != 0 && type == seen->fail_type) return 99;
  if (type == THEURL || type == THEURLREL || type == THEINVURL || type == THEMAIL) {
    const QELSDK_URL_ATTRS *a = qelsdk_get_url_attrs(s);
    if (a != nullptr) {
      seen->url_attrs.push_back(std::to_string(a->type) + " " + std::to_string(a->tag));
      EXPECT_EQ(qelsdk_get_url_tag(s), static_cast<int>(a->tag));
    }
  }
  return 0;
}

int OnTokenExt(QELSDK_SCANNER, qel_obf_scanner *extra, void *ctx, int type, const char *text,
               int len, const char *orig_text, int orig_len, QELSDK_EXTRA_INFO *,
               QELSDK_MSG_TRUST_CLASS *) {
  auto *seen = static_cast<Seen *>(ctx);
  if (seen != nullptr && extra == nullptr && type == THEURL && orig_text != nullptr)
    seen->url_orig.emplace_back(orig_text, static_cast<size_t>(orig_len));
  // The obfuscation scanner names itself; its tokens are features.
  if (seen == nullptr || extra == nullptr || type <= 4095) return 0;
  seen->obf.push_back(std::to_string(type) + " " + std::string(text, static_cast<size_t>(len)));
  return 0;
}

int OnTag(QELSDK_SCANNER, void *ctx, int tag, const char *, int, int end) {
  auto *seen = static_cast<Seen *>(ctx);
  const char *name = qelsdk_tag_to_string(static_cast<QELSDK_TAG>(tag));
  seen->tags.push_back(std::string(end ? "</" : "<") + (name != nullptr ? name : "?"));
  return 0;
}

int OnAttr(QELSDK_SCANNER, void *ctx, int, const char *name, int name_len, const char *, int,
           int) {
  static_cast<Seen *>(ctx)->attrs.push_back(std::string(name, static_cast<size_t>(name_len)));
  return 0;
}

Handle MakeHandle(int skip_ordinary = 1) {
  Handle h(qelsdk_init(2));
  if (!h) return h;
  qelsdk_set_table_size(h.get(), 0);
  qelsdk_set_init_skip_ordinary(h.get(), skip_ordinary);
  qelsdk_set_token_callback(h.get(), OnToken);
  qelsdk_set_token_callback_ext(h.get(), OnTokenExt);
  qelsdk_set_html_tag_callback(h.get(), OnTag);
  qelsdk_set_html_attr_callback(h.get(), OnAttr);
  if (qelsdk_prepare(h.get()) != 0) h.reset();
  return h;
}

std::string Fixture(const std::string &name) {
  return orlinde_test::ReadFile(std::string(ORLINDE_TEST_DATA) + "/scanners/" + name);
}

// Scans `msg` in pieces of `piece` bytes (0: one piece) through the public
// message calls. Each piece is a copy of exactly its bytes, so reads past it
// are caught.
Seen Scan(qel_sdk *h, const std::string &msg, size_t piece = 0, int mode = QELSDK_SCAN_EMAIL) {
  Seen seen;
  qel_scanner *s = qelsdk_start_process_message(h, &seen, mode);
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return seen;
  const size_t step = piece == 0 ? std::max<size_t>(msg.size(), 1) : piece;
  for (size_t pos = 0; pos < msg.size(); pos += step) {
    const size_t n = std::min(step, msg.size() - pos);
    std::vector<char> copy(msg.begin() + static_cast<long>(pos),
                           msg.begin() + static_cast<long>(pos + n));
    EXPECT_EQ(qelsdk_process_chunk(s, copy.data(), static_cast<int>(n)), 0) << "at " << pos;
  }
  EXPECT_EQ(qelsdk_end_process_message(s, 1), 0);
  return seen;
}

// Most tests read the words themselves: their scanners deliver ordinary
// words (skip_ordinary 0). The library's default (1) leaves ordinary words
// and 8-bit text out; the tests that check it make their own handle.
class ScanloopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = MakeHandle(0);
    ASSERT_TRUE(h_);
  }
  Handle h_;
};

// ---- HTML parts --------------------------------------------------------

struct HtmlCase {
  const char *file;
  const char *why;
};

class HtmlParts : public ScanloopTest, public ::testing::WithParamInterface<HtmlCase> {};

TEST_P(HtmlParts, VisibleWordsTagsAttributesAndUrls) {
  const HtmlCase &c = GetParam();
  SCOPED_TRACE(c.why);
  const Seen seen = Scan(h_.get(), Fixture(c.file));
  for (const char *w : {"Visible", "words", "here", "click", "anchorword", "alttext", "closing",
                        "paragraph"})
    EXPECT_TRUE(seen.HasWord(w)) << "want the visible word " << w << "\n" << seen.Dump();
  for (const char *w : {"hiddenstyle", "hiddenscript", "color", "var", "href", "src", "img"})
    EXPECT_FALSE(seen.HasWord(w)) << "got the hidden text " << w << "\n" << seen.Dump();
  // Markup reaches the tag and attribute callbacks, never the token stream.
  for (const char *t : {"<HTML", "<SCRIPT", "<STYLE", "<BODY", "<A", "</A", "<IMG", "</BODY"})
    EXPECT_NE(std::find(seen.tags.begin(), seen.tags.end(), t), seen.tags.end())
        << "want the tag callback for " << t;
  for (const char *a : {"href", "src", "alt"})
    EXPECT_NE(std::find(seen.attrs.begin(), seen.attrs.end(), a), seen.attrs.end())
        << "want the attribute callback for " << a;
  const std::vector<std::string> urls = seen.TextsOf(THEURL);
  EXPECT_NE(std::find(urls.begin(), urls.end(), "http://www.example.com/offer"), urls.end())
      << seen.Dump();
  EXPECT_NE(std::find(urls.begin(), urls.end(), "http://images.example.net/pic.png"), urls.end())
      << seen.Dump();
  // The link target and the image source, with their attribute and tag.
  const std::string href = std::to_string(1) + " " + std::to_string(QELSDK_TAG_A);
  const std::string src = std::to_string(2) + " " + std::to_string(QELSDK_TAG_IMG);
  EXPECT_NE(std::find(seen.url_attrs.begin(), seen.url_attrs.end(), href), seen.url_attrs.end());
  EXPECT_NE(std::find(seen.url_attrs.begin(), seen.url_attrs.end(), src), seen.url_attrs.end());
  // The body is framed by its events and the message ends.
  EXPECT_NE(std::find(seen.stream.begin(), seen.stream.end(), std::to_string(THEBODY) + " "),
            seen.stream.end());
  EXPECT_NE(std::find(seen.stream.begin(), seen.stream.end(), std::to_string(THEBODYEND) + " "),
            seen.stream.end());
  EXPECT_NE(std::find(seen.stream.begin(), seen.stream.end(), std::to_string(THEOF) + " "),
            seen.stream.end());
}

INSTANTIATE_TEST_SUITE_P(
    Scanloop, HtmlParts,
    ::testing::Values(HtmlCase{"html_part.eml", "a text/html message"},
                      HtmlCase{"html_alternative.eml", "text/html inside multipart/alternative"},
                      HtmlCase{"html_base64.eml", "a base64-encoded text/html part"}));

TEST_F(ScanloopTest, PlainPartBesideTheHtmlPartIsScannedAsText) {
  const Seen seen = Scan(h_.get(), Fixture("html_alternative.eml"));
  EXPECT_TRUE(seen.HasWord("plainpart")) << seen.Dump();
  EXPECT_TRUE(seen.HasWord("words"));
  // Three bodies end: the preamble, the plain part and the HTML part.
  EXPECT_EQ(std::count(seen.stream.begin(), seen.stream.end(), std::to_string(THEBODYEND) + " "),
            3)
      << seen.Dump();
}

TEST_F(ScanloopTest, HtmlScanModeScansTheInputAsAnHtmlBody) {
  const Seen seen = Scan(h_.get(), "<p>modeword <a href=\"http://mode.example.com/\">x</a></p>",
                         0, QELSDK_SCAN_HTML);
  EXPECT_TRUE(seen.HasWord("modeword")) << seen.Dump();
  EXPECT_FALSE(seen.HasWord("p"));
  const std::vector<std::string> urls = seen.TextsOf(THEURL);
  EXPECT_EQ(urls, std::vector<std::string>{"http://mode.example.com/"}) << seen.Dump();
}

TEST_F(ScanloopTest, MetaCharsetSwitchesTheBodyToUtf8) {
  Handle full = MakeHandle(0);
  ASSERT_TRUE(full);
  const Seen seen = Scan(full.get(), Fixture("html_meta_charset.eml"));
  EXPECT_EQ(seen.TextsOf(THEHTMLCHARSET), std::vector<std::string>{"WINDOWS-1251"})
      << seen.Dump();
  // The windows-1251 words arrive converted to UTF-8 and scanned as
  // Cyrillic words.
  const std::vector<std::string> cyr = seen.TextsOf(THECyrillic);
  EXPECT_EQ(cyr.size(), 2u) << seen.Dump();
  bool privet = false;
  for (const auto &w : cyr)
    if (w == "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82" ||
        w == "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82")
      privet = true;
  EXPECT_TRUE(privet) << seen.Dump();
  EXPECT_TRUE(seen.HasWord("latin"));
}

TEST_F(ScanloopTest, MetaCharsetLeavesOrdinaryScanningAlone) {
  // Scanners that skip ordinary text keep the body 8-bit: the charset is
  // announced, no word is converted to UTF-8, and ordinary words are left
  // out altogether.
  Handle skipping = MakeHandle(1);
  ASSERT_TRUE(skipping);
  const Seen seen = Scan(skipping.get(), Fixture("html_meta_charset.eml"));
  EXPECT_EQ(seen.TextsOf(THEHTMLCHARSET), std::vector<std::string>{"WINDOWS-1251"});
  EXPECT_TRUE(seen.TextsOf(THECyrillic).empty()) << seen.Dump();
  EXPECT_TRUE(seen.TextsOf(THEWORD).empty()) << seen.Dump();
}

TEST_F(ScanloopTest, AnchorTextUrlIsAnAnchorUrl) {
  const Seen seen = Scan(h_.get(),
                         "<a href=\"http://a.example.com/\">see http://b.example.com/x now</a> "
                         "and http://c.example.com/y\n",
                         0, QELSDK_SCAN_HTML);
  EXPECT_EQ(seen.TextsOf(THEANCHORURL).size(), 1u) << seen.Dump();
  EXPECT_FALSE(seen.TextsOf(THEURL).empty()) << seen.Dump();
}

// ---- Obfuscation scanner -------------------------------------------------

TEST_F(ScanloopTest, DisguisedDomainAndPhoneComeFromTheObfuscationScanner) {
  const Seen seen = Scan(h_.get(), Fixture("obfuscated.eml"));
  const std::string domain = std::to_string(THEDOMAINTEXT) + " example.com";
  const std::string phone = std::to_string(THEPHONE) + " 5551234067";
  EXPECT_NE(std::find(seen.obf.begin(), seen.obf.end(), domain), seen.obf.end())
      << "obfuscation tokens:\n"
      << ::testing::PrintToString(seen.obf) << "\nstream:\n"
      << seen.Dump();
  EXPECT_NE(std::find(seen.obf.begin(), seen.obf.end(), phone), seen.obf.end())
      << ::testing::PrintToString(seen.obf);
  // Its tokens reach the plain token callback as well.
  EXPECT_NE(std::find(seen.stream.begin(), seen.stream.end(), domain), seen.stream.end());
  EXPECT_NE(std::find(seen.stream.begin(), seen.stream.end(), phone), seen.stream.end());
}

TEST_F(ScanloopTest, FailingCallbackOfTheObfuscationScannerFailsTheChunk) {
  Seen seen;
  seen.fail_type = THEDOMAINTEXT;
  qel_scanner *s = qelsdk_start_process_message(h_.get(), &seen, QELSDK_SCAN_EMAIL);
  ASSERT_NE(s, nullptr);
  // Enough text after the find that the obfuscation scanner runs while the
  // chunk is scanned (it gathers short texts before scanning them).
  const std::string msg =
      "Subject: s\n\nvisit example dot com today, and then many more words to fill "
      "the gathering buffer well past its size before the message ends\n";
  EXPECT_EQ(qelsdk_process_chunk(s, msg.data(), static_cast<int>(msg.size())), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_end_process_message(s, 1), 0);
}

TEST_F(ScanloopTest, SubjectIsItsOwnObfuscationStream) {
  // "example dot" ends the Subject; "com" in the body must not complete it.
  const Seen seen = Scan(h_.get(),
                         "Subject: visit example dot\n"
                         "Content-Type: text/plain\n\ncom is here\n");
  EXPECT_TRUE(seen.obf.empty()) << ::testing::PrintToString(seen.obf);
  const Seen whole = Scan(h_.get(), "Subject: visit example dot com\n\nbody\n");
  EXPECT_EQ(whole.obf, std::vector<std::string>{std::to_string(THEDOMAINTEXT) + " example.com"});
}

TEST_F(ScanloopTest, HtmlVisibleTextIsFollowedByTheObfuscationScanner) {
  const Seen seen = Scan(h_.get(), "<p>write to example dot com today</p>\n", 0, QELSDK_SCAN_HTML);
  EXPECT_EQ(seen.obf, std::vector<std::string>{std::to_string(THEDOMAINTEXT) + " example.com"})
      << seen.Dump();
}

// ---- Piece sizes ----------------------------------------------------------

class PieceSizes : public ScanloopTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(PieceSizes, TokenStreamIsTheSameForEveryPieceSize) {
  const std::string msg = Fixture(GetParam());
  ASSERT_FALSE(msg.empty());
  const Seen whole = Scan(h_.get(), msg);
  ASSERT_GT(whole.stream.size(), 5u);
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{333},
                       size_t{1024}, size_t{4096}}) {
    const Seen got = Scan(h_.get(), msg, piece);
    EXPECT_EQ(got.stream, whole.stream) << "pieces of " << piece;
    EXPECT_EQ(got.tags, whole.tags) << "pieces of " << piece;
    EXPECT_EQ(got.attrs, whole.attrs) << "pieces of " << piece;
    EXPECT_EQ(got.obf, whole.obf) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Scanloop, PieceSizes,
                         ::testing::Values("html_part.eml", "html_alternative.eml",
                                           "html_base64.eml", "html_meta_charset.eml",
                                           "obfuscated.eml"));

// ---- Pool wiring -----------------------------------------------------------

TEST_F(ScanloopTest, EveryScannerOfThePoolHasItsOwnHtmlScanner) {
  ASSERT_EQ(h_->scanners_count, 2);
  html_scanner *a = h_->scanners[0].htmlscanner;
  html_scanner *b = h_->scanners[1].htmlscanner;
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_NE(a, b);
}

TEST_F(ScanloopTest, MessageEndingInsideAnHtmlPartEndsTheHtmlScanner) {
  Seen seen;
  qel_scanner *s = qelsdk_start_process_message(h_.get(), &seen, QELSDK_SCAN_EMAIL);
  ASSERT_NE(s, nullptr);
  const std::string msg = "Content-Type: text/html\n\n<p>cut short <b>bold";
  ASSERT_EQ(qelsdk_process_chunk(s, msg.data(), static_cast<int>(msg.size())), 0);
  EXPECT_EQ(html_active(s->htmlscanner), 1);
  EXPECT_EQ(qelsdk_end_process_message(s, 1), 0);
  EXPECT_EQ(html_active(s->htmlscanner), 0);
  EXPECT_TRUE(seen.HasWord("bold")) << seen.Dump();
  // The next message on the same scanner starts clean.
  const Seen next = Scan(h_.get(), "Subject: s\n\nplain body\n");
  EXPECT_TRUE(next.HasWord("plain")) << next.Dump();
}

TEST_F(ScanloopTest, RestartInsideAnHtmlPartStartsTheNextMessageClean) {
  Seen first;
  qel_scanner *s = qelsdk_start_process_message(h_.get(), &first, QELSDK_SCAN_EMAIL);
  ASSERT_NE(s, nullptr);
  const std::string msg = "Content-Type: text/html\n\n<p>first <b>part";
  ASSERT_EQ(qelsdk_process_chunk(s, msg.data(), static_cast<int>(msg.size())), 0);
  ASSERT_EQ(html_active(s->htmlscanner), 1);
  Seen second;
  ASSERT_EQ(qelsdk_restart_process_message(s, &second), 0);
  EXPECT_EQ(html_active(s->htmlscanner), 0);
  const std::string next = "Subject: again\n\nsecondword <p>shown</p>\n";
  ASSERT_EQ(qelsdk_process_chunk(s, next.data(), static_cast<int>(next.size())), 0);
  EXPECT_EQ(qelsdk_end_process_message(s, 1), 0);
  // The second message is plain text: its markup is text too.
  EXPECT_TRUE(second.HasWord("secondword")) << second.Dump();
  EXPECT_TRUE(second.HasWord("shown")) << second.Dump();
  EXPECT_TRUE(second.HasWord("again")) << second.Dump();
}

// ---- Body kind switch of the lexer ----------------------------------------

TEST_F(ScanloopTest, SetBodykindFollowsTheLexerCondition) {
  Seen seen;
  qel_scanner *s = qelsdk_start_process_message(h_.get(), &seen, QELSDK_SCAN_EMAIL);
  ASSERT_NE(s, nullptr);
  s->skip_ordinary = 0;
  struct Case {
    const char *why;
    int part;
    int kind;
    int want;
    int want_part;
  };
  const Case cases[] = {
      {"not a body kind", BODY_INACT, HEADER_INACT, QELSDK_INVPARAM, BODY_INACT},
      {"in a header", HEADER_INACT, UBODY_INACT, QELSDK_FAIL, HEADER_INACT},
      {"same kind", BODY_INACT, BODY_INACT, QELSDK_OK, BODY_INACT},
      {"to UTF-8", BODY_INACT, UBODY_INACT, QELSDK_OK, UBODY_INACT},
      {"back to 8-bit", UBODY_INACT, BODY_INACT, QELSDK_OK, BODY_INACT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    s->act_msg_part = c.part;
    qelsdk_lexer_set_condition(s, c.part == UBODY_INACT ? QELSDK_SC_UBODY : QELSDK_SC_BODY);
    EXPECT_EQ(scanner_set_bodykind(s, static_cast<QELSDK_MSG_PART>(c.kind)), c.want);
    EXPECT_EQ(s->act_msg_part, c.want_part);
    if (c.want == QELSDK_OK && c.part != HEADER_INACT) {
      EXPECT_EQ(qelsdk_lexer_condition(s),
                c.want_part == UBODY_INACT ? QELSDK_SC_UBODY : QELSDK_SC_BODY);
    }
  }
  // A condition outside the body with nothing to return to: nothing changes.
  s->act_msg_part = BODY_INACT;
  s->yycond = QELSDK_SC_HEADER;
  qelsdk_lexer_set_condition(s, QELSDK_SC_CNTYPE);
  EXPECT_EQ(scanner_set_bodykind(s, UBODY_INACT), QELSDK_FAIL);
  EXPECT_EQ(s->act_msg_part, BODY_INACT);
  // Inside a URL of the body text the lexer returns to the new kind.
  s->url_yycond = QELSDK_SC_BODY;
  qelsdk_lexer_set_condition(s, QELSDK_SC_URL_HOST);
  EXPECT_EQ(scanner_set_bodykind(s, UBODY_INACT), QELSDK_OK);
  EXPECT_EQ(s->url_yycond, QELSDK_SC_UBODY);
  EXPECT_EQ(qelsdk_lexer_condition(s), QELSDK_SC_URL_HOST);
  // With ordinary scanning only, UTF-8 is never switched on.
  s->act_msg_part = BODY_INACT;
  qelsdk_lexer_set_condition(s, QELSDK_SC_BODY);
  s->skip_ordinary = 1;
  EXPECT_EQ(scanner_set_bodykind(s, UBODY_INACT), QELSDK_OK);
  EXPECT_EQ(s->act_msg_part, BODY_INACT);
  s->skip_ordinary = 0;
  EXPECT_EQ(scanner_set_bodykind(nullptr, BODY_INACT), QELSDK_INVPARAM);
  EXPECT_EQ(scanner_get_bufrest(nullptr), 0);
  s->act_msg_part = HEADER_INACT;
  qelsdk_lexer_set_condition(s, QELSDK_SC_HEADER);
  EXPECT_EQ(qelsdk_end_process_message(s, 1), 0);
}

}  // namespace

namespace {

// A URL of the text comes with the text as it stood, assembled from the
// lexer's pieces, whatever the piece sizes.
TEST_F(ScanloopTest, TextUrlCarriesItsOriginalText) {
  const std::string msg =
      "Subject: x\r\n\r\nsee HTTP://WWW.Example.COM/Path?q=1 today\r\n";
  for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
    const Seen seen = Scan(h_.get(), msg, piece);
    ASSERT_EQ(seen.url_orig.size(), 1u) << "piece " << piece << "\n" << seen.Dump();
    EXPECT_EQ(seen.url_orig[0], "HTTP://WWW.Example.COM/Path?q=1") << "piece " << piece;
  }
}

}  // namespace

// ---- Stages of the token loop, end to end -------------------------------
//
// Each stage is reached the way a host reaches it: a whole message through
// the public message calls, the callbacks of a handle with a scanner pool.

namespace {

// Everything the callbacks of one message saw, in order.
struct Stages {
  std::vector<std::string> stream;      // "type text" of the token callback
  std::vector<std::string> counted;     // "type text" of the weight callback (insertions)
  std::vector<int> ext_extra;           // types the extended callback saw with an extra scanner
  std::vector<int> ext_plain;           // types it saw without one
  std::vector<QELSDK_EXTRA_INFO> phones;  // extra records of THEPHONE tokens
  int phones_without_extra = 0;
  std::string break_on;  // the token callback answers MSG_BREAK on this text

  std::vector<std::string> TextsOf(int type) const {
    const std::string prefix = std::to_string(type) + " ";
    std::vector<std::string> out;
    for (const auto &t : stream)
      if (t.compare(0, prefix.size(), prefix) == 0) out.push_back(t.substr(prefix.size()));
    return out;
  }
  // The phrase tokens and phrase ends, in order ("|" for an end).
  std::vector<std::string> Phrases() const {
    std::vector<std::string> out;
    const std::string phrase = std::to_string(THEPHRASE) + " ";
    const std::string kill = std::to_string(THEPHRASEKILL) + " ";
    for (const auto &t : stream) {
      if (t.compare(0, phrase.size(), phrase) == 0) out.push_back(t.substr(phrase.size()));
      if (t == kill) out.push_back("|");
    }
    return out;
  }
  std::string Dump() const {
    std::string out;
    for (const auto &t : stream) out += t + "\n";
    return out;
  }
};

int StagesToken(QELSDK_SCANNER, void *ctx, int type, const char *text, int len,
                QELSDK_MSG_TRUST_CLASS *tc) {
  auto *st = static_cast<Stages *>(ctx);
  const std::string t = text != nullptr ? std::string(text, static_cast<size_t>(len)) : "";
  st->stream.push_back(std::to_string(type) + " " + t);
  if (!st->break_on.empty() && t == st->break_on && tc != nullptr) tc->trust = MSG_BREAK;
  return 0;
}

int StagesTokenExt(QELSDK_SCANNER, qel_obf_scanner *extra, void *ctx, int type, const char *,
                   int, const char *, int, QELSDK_EXTRA_INFO *info, QELSDK_MSG_TRUST_CLASS *) {
  auto *st = static_cast<Stages *>(ctx);
  (extra != nullptr ? st->ext_extra : st->ext_plain).push_back(type);
  if (type == THEPHONE && extra == nullptr) {
    if (info != nullptr)
      st->phones.push_back(*info);
    else
      ++st->phones_without_extra;
  }
  return 0;
}

int StagesWeight(QELSDK_SCANNER, void *ctx, int type, const char *text, int len, unsigned,
                 int, stat_value *, stat_anyext *, void *, unsigned, unsigned *rank) {
  if (rank == nullptr) return 0;  // an event
  static_cast<Stages *>(ctx)->counted.push_back(
      std::to_string(type) + " " + std::string(text, static_cast<size_t>(len)));
  *rank = 1;
  return 0;
}

// A handle with a scanner pool and every token callback; `phrase_words`
// and `low_bound` set the phrase windows (0: off).
Handle MakeStagesHandle(unsigned phrase_words = 0, unsigned low_bound = 2) {
  Handle h(qelsdk_init(2));
  if (!h) return h;
  qelsdk_set_init_skip_ordinary(h.get(), 0);
  qelsdk_set_token_callback(h.get(), StagesToken);
  qelsdk_set_token_callback_ext(h.get(), StagesTokenExt);
  qelsdk_set_scan_calc_weight_callback(h.get(), StagesWeight);
  if (phrase_words != 0) {
    qelsdk_set_phrase_token_count(h.get(), phrase_words);
    qelsdk_set_phrase_low_bound(h.get(), low_bound);
  }
  if (qelsdk_prepare(h.get()) != 0) h.reset();
  return h;
}

Stages ScanStages(qel_sdk *h, const std::string &msg, size_t piece = 0,
                  const std::string &break_on = "") {
  Stages st;
  st.break_on = break_on;
  qel_scanner *s = qelsdk_start_process_message(h, &st, QELSDK_SCAN_EMAIL);
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return st;
  const size_t step = piece == 0 ? std::max<size_t>(msg.size(), 1) : piece;
  for (size_t pos = 0; pos < msg.size(); pos += step) {
    const size_t n = std::min(step, msg.size() - pos);
    std::vector<char> copy(msg.begin() + static_cast<long>(pos),
                           msg.begin() + static_cast<long>(pos + n));
    EXPECT_EQ(qelsdk_process_chunk(s, copy.data(), static_cast<int>(n)), 0) << "at " << pos;
  }
  EXPECT_EQ(qelsdk_end_process_message(s, 1), 0);
  return st;
}

// Word runs of a scanned message are offered as phrases in the order of the
// sliding window, and the phrase ends at the first token that is no word.
TEST(ScanloopStages, PhraseWindowsOfAScannedMessage) {
  const std::string msg = "Subject: s\r\n\r\nalpha bravo charlie delta\r\n";
  struct Case {
    unsigned words, low;
    std::vector<std::string> offered;  // phrases and "|" for the end
    std::vector<std::string> counted;  // phrases counted in the message table
  } cases[] = {
      {3, 2,
       {"alpha bravo", "alpha bravo charlie", "bravo charlie", "bravo charlie delta",
        "charlie delta", "|"},
       {"alpha bravo", "alpha bravo charlie", "bravo charlie", "bravo charlie delta",
        "charlie delta"}},
      // Shorter runs are offered but not counted; ending the phrase offers
      // the rest of the window.
      {4, 3,
       {"alpha bravo charlie", "alpha bravo charlie delta", "bravo charlie",
        "bravo charlie delta", "charlie delta", "|"},
       {"alpha bravo charlie", "alpha bravo charlie delta", "bravo charlie delta"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.words) + ", bound " + std::to_string(c.low));
    Handle h = MakeStagesHandle(c.words, c.low);
    ASSERT_TRUE(h);
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      const Stages st = ScanStages(h.get(), msg, piece);
      EXPECT_EQ(st.Phrases(), c.offered) << "pieces of " << piece << "\n" << st.Dump();
      std::vector<std::string> counted;
      const std::string prefix = std::to_string(THEPHRASE) + " ";
      for (const auto &t : st.counted)
        if (t.compare(0, prefix.size(), prefix) == 0) counted.push_back(t.substr(prefix.size()));
      EXPECT_EQ(counted, c.counted) << "pieces of " << piece;
    }
  }
}

// A word that stops the message joins no phrase: nothing more is offered.
TEST(ScanloopStages, BreakOnAWordOffersNoPhrase) {
  Handle h = MakeStagesHandle(3, 2);
  ASSERT_TRUE(h);
  const Stages st = ScanStages(h.get(), "Subject: s\r\n\r\nalpha bravo charlie\r\n", 0, "bravo");
  EXPECT_TRUE(st.TextsOf(THEPHRASE).empty()) << st.Dump();
  EXPECT_TRUE(st.TextsOf(THELatinBasic) == std::vector<std::string>({"alpha", "bravo"}))
      << st.Dump();
}

// Words separated only by blanks or punctuation stay in one phrase; any
// other token (an address in the text, a URL, the end of the body) ends it.
TEST(ScanloopStages, WhatEndsAPhrase) {
  Handle h = MakeStagesHandle(2, 2);
  ASSERT_TRUE(h);
  const Stages st = ScanStages(
      h.get(), "Subject: s\r\n\r\nred, green blue (203.0.113.9) pink http://x.example.com/\r\n");
  EXPECT_EQ(st.Phrases(), (std::vector<std::string>{"red green", "green blue", "|", "|"}))
      << st.Dump();
  // With phrases off no phrase is offered, but the run of words still ends.
  Handle off = MakeStagesHandle();
  ASSERT_TRUE(off);
  const Stages plain = ScanStages(off.get(), "Subject: s\r\n\r\nred green\r\n");
  EXPECT_EQ(plain.Phrases(), std::vector<std::string>{"|"}) << plain.Dump();
}

// Text written one letter per line is posted as a column token.
TEST(ScanloopStages, VerticalTextBecomesAColumnToken) {
  struct Case {
    const char *body;
    std::vector<std::string> want;
  } cases[] = {
      {"V\nI\nA\nG\nR\nA\nwords after\n", {"VIAGRA"}},
      // Lines ending in CR LF, as messages travel.
      {"V\r\nI\r\nA\r\nG\r\nR\r\nA\r\nwords after\r\n", {"VIAGRA"}},
      // Words before the block: the column post ends their phrase, and the
      // column is still posted once.
      {"hello\nV\nI\nA\nG\nR\nA\nworld after\n", {"VIAGRA"}},
      {"F  B\nR  U\nE  Y\nE  !\nwords after\n", {}},
      {"F  B\nR  U\nE  Y\nE  S\nwords after\n", {"FREE", "BUYS"}},
      // Lines of prose leave the detector's block empty: the blocks between
      // them are read as on their own, a short one takes nothing along.
      {"some words on a line\nmore words, here\nS\nP\nA\nM\nand prose again\nX\nY\nfew\n"
       "H  B\nA  U\nM  Y\nS\n\nend of it\n",
       {"SPAM", "HAMS", "BUY"}},
  };
  Handle h = MakeStagesHandle();
  ASSERT_TRUE(h);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    const Stages st = ScanStages(h.get(), std::string("Subject: s\n\n") + c.body);
    EXPECT_EQ(st.TextsOf(THECOLUMN), c.want) << st.Dump();
  }
  qelsdk_set_vertical(h.get(), 0);
  EXPECT_TRUE(ScanStages(h.get(), "Subject: s\n\nV\nI\nA\nG\nR\nA\nwords after\n")
                  .TextsOf(THECOLUMN)
                  .empty());
}

// Only the obfuscation scanner's own tokens name it as the extra scanner;
// the message scanner's tokens, posted tokens and events pass none.
TEST(ScanloopStages, OnlyObfuscationTokensNameTheExtraScanner) {
  Handle h = MakeStagesHandle(2, 2);
  ASSERT_TRUE(h);
  const Stages st = ScanStages(
      h.get(),
      "Received: from a.example.net (a.example.net [203.0.113.7]) by mx.example.com; "
      "1 Apr 2008 10:00:00 +0000\r\nSubject: =?utf-8?q?caf=C3=A9?= s\r\n\r\n"
      "visit example dot com today\r\n");
  EXPECT_EQ(st.ext_extra, std::vector<int>{THEDOMAINTEXT});
  for (int type : std::initializer_list<int>{THESENDERIP, THERECEIVEDDATE, THEFIELDCHARSET, THEOF,
                                            THESTATS, THEPHRASEKILL, THEPHRASE, THEBODY,
                                            THELatinBasic}) {
    EXPECT_NE(std::find(st.ext_plain.begin(), st.ext_plain.end(), type), st.ext_plain.end())
        << "want " << type << " without an extra scanner";
  }
}

// A phone number of a scanned message carries its probability and country
// code; a digit run that is no phone number carries no record.
TEST(ScanloopStages, PhoneTokensCarryTheirExtraRecord) {
  Handle h = MakeStagesHandle();
  ASSERT_TRUE(h);
  const Stages st = ScanStages(
      h.get(), "Subject: s\r\n\r\ncall +44 20 7946 0958 or 555 12 34 on 12-05-2010\r\n");
  EXPECT_EQ(st.TextsOf(THEPHONE), (std::vector<std::string>{"x442079460958", "5551234"}))
      << st.Dump();
  ASSERT_EQ(st.phones.size(), 2u);
  EXPECT_EQ(st.phones_without_extra, 0);
  EXPECT_EQ(st.phones[0].prob, 99);
  EXPECT_EQ(st.phones[0].extra.ph_info.cc, 44);
  EXPECT_EQ(st.phones[1].prob, 24);
  EXPECT_EQ(st.phones[1].extra.ph_info.cc, 0);
  EXPECT_EQ(st.TextsOf(THENumbersSeq), std::vector<std::string>{"12-05-2010"});
}

// What a scan leaves in the scanner, for comparing a scan nobody watches
// with a watched one (not the last token's text or type: unwatched, a
// phone lexeme is left as it stands).
std::string UnwatchedEndState(const qel_scanner *s, int rc) {
  return "rc " + std::to_string(rc) + " words " + std::to_string(s->phr_token_count) +
         " sender " + std::to_string(s->thesender_ip) + " parts " +
         std::to_string(s->parts_processed) + "/" + std::to_string(s->parts_skipped) +
         " ignore " + std::to_string(s->ignore_stats) + " err " +
         std::to_string(s->err_skipmessage) + " break " + std::to_string(s->msg_trust_break) +
         " skiptoken " + std::to_string(s->skiptoken) + " part " + std::to_string(s->act_msg_part) +
         " attach " + std::to_string(s->attach_type);
}

// A body chunk callback that gives its trust answer on its n-th call (the
// decoder calls it while the lexer reads the body).
struct ChunkAnswer {
  int at = 0;
  int answer = MSG_UNK;
  int calls = 0;
};
ChunkAnswer g_chunk_answer;

int AnswerOnChunk(QELSDK_SCANNER, void *, const char *, int, int, const char *, const char *,
                  const char *, const char *, int, QELSDK_MSG_TRUST_CLASS *tc) {
  if (++g_chunk_answer.calls == g_chunk_answer.at) tc->trust = g_chunk_answer.answer;
  return 0;
}

// While nobody reads tokens (no token callbacks, no message table, no
// phrase collection), the tokens that derive nothing and that no conversion
// changes are delivered inside the lexer loop, and the loop reads on. What
// such a delivery leaves must be what the whole way leaves for a reader of
// tokens: the words counted into the current phrase after every piece (a
// token that is no word ends the phrase), and the scanner's end state; in
// HTML parts the HTML scanner is moved on between the tokens as before.
// Each fixture holds a kind of token delivered so, with lower-casing on and
// off (on, a word's length may change: it takes the whole way) and ordinary
// words skipped or not. A body chunk callback that stops the message (or
// marks a token skipped) while the lexer reads a token must leave the same
// state too: the token is delivered and the scan ends after it.
TEST(ScanloopUnwatched, TokensDeliveredInsideTheLexerLoopCountAsDelivered) {
  const std::string kPlain = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  const std::string kHtml = "Content-Type: text/html; charset=utf-8\r\n\r\n";
  struct Case {
    const char *name;
    std::string msg;
    int type;  // a type the fixture delivers (seen by a reader)
  } cases[] = {
      {"numbers, times, money and words of a script between words",
       kPlain + "alpha 10am beta $100 gamma 3.14 top10 delta 2008 caf\xc3\xa9 "
                "\xd0\xbf\xd1\x80\xd0\xb8 epsilon\r\nzeta 12 eta\r\n",
       THENUMBER},
      {"UTF-8 symbols", kPlain + "alpha beta \xe2\x98\x83 gamma \xe2\x88\x80 delta \xe2\x82\xac\r\n",
       THEUTF8SYM},
      {"phone numbers", kPlain + "call 555-123-4567 now +44 20 7946 0958 or (555) 123-4567 ok\r\n",
       THEPHONE},
      {"tokens longer than a token may be",
       kPlain + "alpha " + std::string(1500, '7') + " beta " + std::string(1100, 'q') +
           "\xc3\xa9 gamma delta\r\n",
       THENUMBER},
      {"an HTML part: words, numbers and anchor text",
       kHtml + "<html><body><p>alpha 10am beta</p><a href=\"http://a.example.com/x\">gamma 3.14 "
               "www.example.com delta 2008</a> <b>2009</b> epsilon caf\xc3\xa9 zeta<br>"
               "<a href=mailto:z@example.com>eta 555-123-4567 theta</a> iota</body></html>\r\n",
       THENUMBER},
      {"words that lower-casing makes shorter",
       kPlain + "alpha K\xe2\x84\xaa beta \xe2\x84\xaa\xe2\x84\xaa gamma \xc8\xba\xc8\xba delta\r\n",
       THELatinBasic},
      {"a multipart message with HTML, quoted-printable and base64 parts",
       "Subject: offer 10am $100\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
       "preamble 2008 text\r\n--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9 10am word 3.14 more\r\n--b\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "PGh0bWw+PGJvZHk+YWxwaGEgMTBhbSBiZXRhIDxhIGhyZWY9Imh0dHA6Ly94LmV4YW1wbGUuY29tLyI+\r\n"
       "Z2FtbWEgMy4xNCBkZWx0YTwvYT4gMjAwOCBlcHNpbG9uPC9ib2R5PjwvaHRtbD4=\r\n--b--\r\n",
       THENUMBER},
  };
  for (const Case &c : cases) {
    for (int lower : {0, 1}) {
      for (int skip_ordinary : {0, 1}) {
        SCOPED_TRACE(std::string(c.name) + ", lower-casing " + std::to_string(lower) +
                     ", skip_ordinary " + std::to_string(skip_ordinary));
        scanner_test::ScannerEnv env(true);
        qel_sdk *h = env.handle();
        ASSERT_EQ(h->lexemes_in_phrase, 0u);
        h->lower_token = lower;
        h->token_callback_ext = nullptr;
        env.scanner()->skip_ordinary = skip_ordinary;
        unsigned seed = 1;
        for (const std::vector<size_t> &chunks :
             {std::vector<size_t>{}, scanner_test::RandomChunks(seed++, 256, 7),
              scanner_test::RandomChunks(seed++, 64, 97)}) {
          // No answer, then a stop or a skipped token at the 2nd to 9th
          // body chunk (pieces of a few bytes end inside tokens).
          std::vector<ChunkAnswer> answers = {{}};
          if (!chunks.empty() && chunks[0] <= 7) {
            for (int at = 2; at <= 9; ++at)
              for (int answer : {MSG_BREAK, MSG_SKIP, MSG_SKIPTOKEN}) answers.push_back({at, answer});
          }
          for (const ChunkAnswer &a : answers) {
            const std::string pieces =
                (chunks.empty() ? "whole" : "pieces of " + std::to_string(chunks[0])) +
                ", answer " + std::to_string(a.answer) + " at chunk " + std::to_string(a.at);
            h->body_chunk_callback = a.at != 0 ? &AnswerOnChunk : nullptr;
            h->token_callback = &scanner_test::Recorder::OnToken;
            scanner_test::Recorder read;
            std::vector<int> read_words;
            g_chunk_answer = a;
            const int rr = env.Run(&read, c.msg, chunks, QELSDK_SCAN_EMAIL, &read_words);
            const std::string read_state = UnwatchedEndState(env.scanner(), rr);
            if (skip_ordinary == 0 && a.at == 0) {
              EXPECT_FALSE(read.TextsOf(c.type).empty()) << pieces << "\n" << read.Text();
            }

            h->token_callback = nullptr;
            scanner_test::Recorder unread;
            std::vector<int> unread_words;
            g_chunk_answer = a;
            const int ru = env.Run(&unread, c.msg, chunks, QELSDK_SCAN_EMAIL, &unread_words);
            EXPECT_TRUE(unread.tokens.empty());
            EXPECT_EQ(unread_words, read_words) << pieces;
            EXPECT_EQ(UnwatchedEndState(env.scanner(), ru), read_state) << pieces;
            EXPECT_EQ(unread.body_types, read.body_types) << pieces;
          }
        }
      }
    }
  }
}

}  // namespace
