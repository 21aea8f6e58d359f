// The Bayes tokenizer: the token forms one by one, span stripping, hostile
// bodies of a megabyte, generated markup-dense bodies against the markup
// rules run as PCRE expressions, an HTML message scored by the engine, and
// every token of messages built with Python's email package, of the email
// package's test corpus and of generated markup-dense bodies against the
// same rules written with Python's re.
#include "reputation/olbayestokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/reputation/bayes_body_reference.h"
#include "engine/scoring/message_fixture.h"
#include "foundation/olpcre.h"
#include "foundation/olutils.h"
#include "scoring/olmessage.h"

namespace Orlinde {
namespace {

using Tokens = std::set<std::string>;

struct Input {
  std::multimap<std::string, std::string> headers;
  std::string body, alt, attach, envelope;
  std::vector<std::string> countries;
  bool ignore = false;

  OLBayesTokenizer::Message view() const {
    OLBayesTokenizer::Message m;
    m.headers = &headers;
    m.body = &body;
    m.bodyAlt = &alt;
    m.bodyAttach = &attach;
    m.envelope = &envelope;
    m.countryCodes = &countries;
    m.ignoreEasyHeaders = ignore;
    return m;
  }
};

// The markers a message without those headers and body always gets.
const Tokens kBlanks = {"fromblank:blank", "toblank:blank", "message-idblank:blank",
                        "dateblank:blank", "subjectblank:blank", "bodyblank:blank"};

Tokens BodyTokens(const std::string& body) {
  Tokens t;
  OLBayesTokenizer().tokenizeBody(body, t);
  return t;
}

TEST(BayesTokenizerTest, BodyWords) {
  const std::string url45 = "a" + std::string(44, 'b');
  struct Case {
    const char* name;
    std::string body;
    Tokens want;
  } cases[] = {
      {"twelve bytes", "abcdefghijkl", {"abcdefghijkl"}},
      {"45 bytes", url45, {"skip: a 4"}},
      {"20 bytes no dot", "Abcdefghijklmnopqrst", {"skip: a 2"}},
      {"address", "someone@exampl.e.com", {"email name: someone", "email addr: exampl.e.com"}},
      {"dot no at sign", "abcdefghij.klmnopqrs", {}},
      {"two bytes", "ab", {}},
      {"comment", "hello <!-- x --> world", {"hello", "world"}},
      {"comment joins", "hello<!-- x -->world", {"helloworld"}},
      {"paragraph", "one<p>two", {"one", "two"}},
      {"tags", "<b>bold</b>", {"bold"}},
      {"lone bracket", "a < b", {}},
      {"style without end", "<style>abc", {"abc"}},
      {"style", "xxx<STYLE type=x>p{}</style>yyy zzz", {"xxxyyy", "zzz"}},
      {"spans do not nest", "<!-- a <!-- b --> ccc --> ddd", {"ccc", "-->", "ddd"}},
      {"noframes", "aaa <noframes >bbb</noframes  > ccc", {"aaa", "ccc"}},
      {"comment joined by a style span", "<<style>x</style>!-- a > b -->zzz", {"zzz"}},
      {"noframes joined by a comment", "<<!-- -->noframes>x</noframes>zzz", {"zzz"}},
      {"nbsp", "left&nbsp;right", {"left", "right"}},
      {"nul byte", std::string("ab\0cd efg", 9), {std::string("ab\x01" "cd"), "efg"}},
      {"upper case", "HELLO World", {"hello", "world"}},
  };
  for (const Case& c : cases) EXPECT_EQ(BodyTokens(c.body), c.want) << c.name;
}

TEST(BayesTokenizerTest, HeadersUrlsAndMarkers) {
  Input in;
  in.headers = {{"subject", "Free Offer!!"},
                {"x-mailer", "Foo Mailer 2.0"},
                {"date", "Thu, 17 Dec 2026"},
                {"received", "from relay"},
                {"content-type", "text/plain"},
                {"mime-version", "1.0"},
                {"x-original-to", "someone"},
                {"message-id", "<abc@def>"},
                {"x-note", "someone@example.com averyverylong.word"},
                {"urls", "s://a.b.c/d/e.f?g=1"},
                {"urls", "nohost/x.y"}};
  in.alt = "alternative text";
  in.countries = {"US"};
  in.envelope = "MAIL FROM:<Sender@Example.org>\r\n";
  Tokens bayes, header;
  OLBayesTokenizer().tokenize(in.view(), bayes, header);
  const std::string md5a = "url:" + OLUtils::getMD5("s://a.b.c/d/e.f?g=1").substr(0, 16);
  const std::string md5b = "url:" + OLUtils::getMD5("nohost/x.y").substr(0, 16);
  const Tokens wantHeader = {"x-mailer:foo", "x-mailer:mailer", "x-mailer:2.0",
                             "x-note:someone", "x-note:example.com"};
  const Tokens wantBayes = {
      "subject:Free", "subject:Offer", "x-mailer:foo", "x-mailer:mailer", "x-mailer:2.0",
      "x-note:someone", "x-note:example.com",
      "url:s", "url:a", "url:b", "url:c", "url:d", "url:e", "url:f", "url:g", "url:1",
      "url:a.b.c", "url:b.c", md5a, "url:nohost", "url:x", "url:y", md5b,
      "alternative", "text", "bodyblank:blank", "fromblank:blank", "toblank:blank",
      "countrycode:US", "mail", "email name: from:<sender", "email addr: example.org>"};
  EXPECT_EQ(header, wantHeader);
  EXPECT_EQ(bayes, wantBayes);

  // Easy headers off: only the Subject words and what is not a header word.
  Tokens bayes2, header2;
  in.ignore = true;
  OLBayesTokenizer().tokenize(in.view(), bayes2, header2);
  EXPECT_TRUE(header2.empty());
  for (const std::string& t : wantHeader) EXPECT_EQ(bayes2.count(t), 0u) << t;
  EXPECT_EQ(bayes2.count("subject:Free"), 1u);

  // An empty message gets the markers only; tokenizing again adds nothing.
  Input empty;
  Tokens bayes3, header3;
  OLBayesTokenizer().tokenize(empty.view(), bayes3, header3);
  OLBayesTokenizer().tokenize(empty.view(), bayes3, header3);
  EXPECT_EQ(bayes3, kBlanks);
  EXPECT_TRUE(header3.empty());
}

TEST(BayesTokenizerTest, HostParts) {
  struct Case {
    const char* url;
    Tokens hostTokens;  // the url: tokens of the host alone
  } cases[] = {
      {"http://.lead/", {"url:.lead"}},
      {"http://a..b/", {"url:a..b", "url:.b"}},
      {"http://end./", {"url:end.", "url:"}},
      {"http://user@h.example:81/", {"url:h.example", "url:example"}},
  };
  for (const Case& c : cases) {
    Tokens got;
    OLBayesTokenizer::addUrlTokens(c.url, got);
    for (const std::string& t : c.hostTokens) EXPECT_EQ(got.count(t), 1u) << c.url << " " << t;
  }
  // A dot at the start of the host is no split point.
  Tokens lead;
  OLBayesTokenizer::addUrlTokens("http://.lead", lead);
  EXPECT_EQ(lead, (Tokens{"url:http", "url:lead", "url:.lead",
                          "url:" + OLUtils::getMD5("http://.lead").substr(0, 16)}));
}

TEST(BayesTokenizerTest, StripRemovesSpansUpToTheNextEnd) {
  const OLPcre start("<x>", ""), end("</x>", "");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a<x>b</x>c", "ac"},
      {"a<x>b</x>c<x>d</x>e", "ace"},
      {"a<x>b<x>c</x>d</x>e", "ad</x>e"},
      {"a<x>b", "a<x>b"},
      {"a<x>b</x>c<x>d", "ac<x>d"},
      {"a</x>b<x>", "a</x>b<x>"},
      {"<x<x>a</x>>b</x>", "<x>b</x>"},  // no start is looked for before the join
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    OLBayesTokenizer::strip(text, start, end);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

// A megabyte of unclosed or repeated markup: the results are those of the
// rules (the run itself must stay linear; the benchmark measures it).
TEST(BayesTokenizerTest, HostileBodiesOfAMegabyte) {
  auto repeat = [](const std::string& piece) {
    std::string out;
    while (out.size() < (1u << 20)) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string body;
    Tokens want;
  } cases[] = {
      {"style starts without end", repeat("<style "), {"<style"}},
      {"style tags without end", repeat("<style> xyz "), {"xyz"}},
      {"comment starts", repeat("<!-- "), {"<!--"}},
      {"comment tags", repeat("<comment "), {"<comment"}},
      {"closed comments", repeat("<!---->abc "), {"abc"}},
      {"open tags", repeat("<a<b "), {"<a<b"}},
      {"open tags, one end", repeat("<a ") + "> zzz", {"zzz"}},
      {"brackets", repeat("<<<<>>>> "), {"<<<<>>>>"}},
      {"nul bytes", repeat(std::string("\0\0\0 ", 4)), {"\x01\x01\x01"}},
  };
  for (const Case& c : cases) EXPECT_EQ(BodyTokens(c.body), c.want) << c.name;
}

// Bodies made of the pieces the markup rules look at, upper and lower case,
// broken and whole, with words between them, white space of every kind,
// bytes above ASCII and NUL, and runs of 250 to 260 bytes without ">" around
// the longest tag.
std::string GeneratedBody(std::mt19937& gen) {
  static const std::string kPieces[] = {
      "<", ">", "</", "/>", "<!--", "<!-", "--", "-->", "->", "!", "<! --", "< !--",
      "<style>", "<STYLE type=\"text/css\">", "< style", "<style", "<styles>", "<style_x>",
      "<style\n>", "style", "</style>", "</STYLE>", "</style >", "<comment>", "<COMMENT x>",
      "< comment", "<commentary>", "comment", "</comment>", "</Comment>", "<noframes>",
      "< NoFrames \t>", "<noframes x>", "noframes", "</noframes>", "</noframes  \n>",
      "</noframes x>", "&nbsp;", "&NBSP;", "&nbsp", "&", "&amp;", "&#169;", "&copy;",
      "<p>", "<P>", "<p >", "<br>", "<BR>", "<br/>", "p>", "br>", "<b>", "</b>", "<B>",
      "<a href=\"http://x.example/?q=1\">", "<a href='x y'>", "<a href=x>", "<td class=c1>",
      "<img src=x.gif width=1>", "<font SIZE=2>", "<<", ">>", "< ", " <", "<>", "<\t",
      "\"", "'", "=", " ", " ", "  ", "\t", "\r\n", "\n", "\v", "\f", "word", "Hello", "WORLD",
      "abc", "xyzzy", "a.b@c.de", "someone@example.com", "caf\xc3\xa9", "\xff\xfe", "_x_",
      "12345", "Zulu"};
  constexpr size_t kCount = sizeof kPieces / sizeof kPieces[0];
  std::string b;
  const unsigned pieces = gen() % 60;
  for (unsigned i = 0; i < pieces; ++i) {
    const unsigned r = gen() % 100;
    if (r < 3) {
      b.append(250 + gen() % 11, "xy &"[gen() % 4]);
    } else if (r < 5) {
      b += std::string("ab\0cd", 5);
    } else {
      b += kPieces[gen() % kCount];
    }
  }
  return b;
}

// The hand-written markup scanner against the rules as expressions, on
// generated markup-dense bodies: any difference in what is removed shows in
// the words left.
TEST(BayesTokenizerTest, MarkupMatchesTheExpressions) {
  std::mt19937 gen(34);
  int differ = 0;
  for (int i = 0; i < 20000 && differ < 5; ++i) {
    const std::string body = GeneratedBody(gen);
    const Tokens want = orlinde_test::ReferenceBodyTokens(body);
    const Tokens got = BodyTokens(body);
    if (got != want) {
      ++differ;
      ADD_FAILURE() << "body " << i << ": " << ::testing::PrintToString(body);
    }
  }
  // Tags around the length limit that only fit once their breaks are
  // replaced: 255, 256 and 257 bytes between "<" and ">" after replacing.
  struct Case {
    size_t fill;
    Tokens want;
  } cases[] = {
      {252, {"tail"}}, {253, {"tail"}}, {254, {"skip: < 25", ">tail"}}};
  for (const Case& c : cases) {
    const std::string body = "<a" + std::string(c.fill, 'x') + "&nbsp;&nbsp;>tail";
    EXPECT_EQ(BodyTokens(body), c.want) << c.fill;
    EXPECT_EQ(orlinde_test::ReferenceBodyTokens(body), c.want) << c.fill;
  }
}

// A whole HTML message scored by the engine with word training on: the
// words of its body reach the message's Bayes token set, its markup does
// not, and the body words are those of the rules run as expressions.
class BayesTokenizerMessageTest : public orlinde_test::MessageFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"enable_word_training", "yes"}};
  }
};

TEST_F(BayesTokenizerMessageTest, HtmlBodyReachesTheTokensWithoutItsMarkup) {
  const std::string text =
      "From: Shop <shop@example.com>\r\n"
      "To: rcpt@example.org\r\n"
      "Subject: Weekly bargains\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=us-ascii\r\n"
      "\r\n"
      "<HTML><HEAD><STYLE type=\"text/css\">td { colour: crimson; }</STYLE></HEAD>\r\n"
      "<BODY><table><tr><td class=\"cell\" style=\"padding:4px\">Bargain&nbsp;prices<br>\r\n"
      "<!-- hidden tracker --><a href=\"http://click.example.net/t?u=1\">Shop</a>\r\n"
      "<FONT SIZE=2>today</FONT> only</td></tr></table></BODY></HTML>\r\n";
  auto m = newMessage();
  unsigned score = 0;
  ASSERT_EQ(m->computeScore(text.data(), static_cast<unsigned>(text.size()), &score), 0);
  // The tokenizer got the markup to remove.
  const std::string& body = m->parsedMsg.body;
  ASSERT_NE(body.find("<!--"), std::string::npos) << body;
  const Tokens& tokens = m->scoreMix.bayesWords;
  for (const char* word : {"bargain", "prices", "shop", "today", "only"}) {
    EXPECT_EQ(tokens.count(word), 1u) << word;
  }
  for (const char* markup : {"hidden", "tracker", "crimson;", "colour:", "<td", "class=\"cell\""}) {
    EXPECT_EQ(tokens.count(markup), 0u) << markup;
  }
  for (const std::string& word : orlinde_test::ReferenceBodyTokens(body)) {
    EXPECT_EQ(tokens.count(word), 1u) << word;
  }
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs the Python peer with `args` and checks both token sets of every
// input it prints; returns the number of inputs.
int ExpectPeerTokens(const std::vector<std::string>& args) {
  const auto peer =
      orlinde_test::RunPythonScript(orlinde_test::PeerScript("bayes_tokenizer_peer.py"), args);
  EXPECT_EQ(peer.status, 0) << peer.out.substr(0, 2000);
  std::istringstream lines(peer.out);
  std::string line;
  int cases = 0;
  Input in;
  Tokens wantBayes, wantHeader;
  std::string label;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind, a, b;
    fields >> kind >> a >> b;
    if (kind == "CASE") {
      in = Input();
      wantBayes.clear();
      wantHeader.clear();
      label = a;
    } else if (kind == "H") {
      in.headers.emplace(FromHex(a), FromHex(b));
    } else if (kind == "B") {
      in.body = FromHex(a);
    } else if (kind == "A") {
      in.alt = FromHex(a);
    } else if (kind == "T") {
      in.attach = FromHex(a);
    } else if (kind == "E") {
      in.envelope = FromHex(a);
    } else if (kind == "C") {
      in.countries.push_back(FromHex(a));
    } else if (kind == "I") {
      in.ignore = a == "1";
    } else if (kind == "TOK") {
      wantBayes.insert(FromHex(a));
    } else if (kind == "HDR") {
      wantHeader.insert(FromHex(a));
    } else if (kind == "END") {
      Tokens bayes, header;
      OLBayesTokenizer().tokenize(in.view(), bayes, header);
      EXPECT_EQ(bayes, wantBayes) << label;
      EXPECT_EQ(header, wantHeader) << label;
      ++cases;
    }
  }
  return cases;
}

TEST(BayesTokenizerTest, MatchesPythonReOnEmailMessages) {
  std::vector<std::string> args;
  const std::string corpus = "/usr/lib/python3.11/test/test_email/data";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(corpus, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("msg_", 0) == 0) args.push_back(entry.path().string());
  }
  if (args.empty()) GTEST_SKIP() << "the Python email test corpus is not installed";
  EXPECT_GT(ExpectPeerTokens(args), 60);
}

// Generated markup-dense bodies (broken and whole spans, breaks and tags in
// both cases, quoted and bare attributes, long tags, bytes above ASCII and
// NUL) against the same rules written with Python's re.
TEST(BayesTokenizerTest, MatchesPythonReOnMarkupDenseBodies) {
  EXPECT_EQ(ExpectPeerTokens({"--markup", "400"}), 400);
}

}  // namespace
}  // namespace Orlinde
