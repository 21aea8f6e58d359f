// Tests of the HTML scanner, driven the way the message scanner drives it
// (html_driver.h): visible text with word breaks, tag and attribute
// callbacks, URL and charset results; chunking independence; the fixed
// buffers at their limits; Python's html package as the peer for the entity
// table and the event order, and its codecs for META charset switches.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "qelsdk/src/html_driver.h"
#include "qelsdk/src/log_capture.h"
#include "qelsdk/src/url_parse_reference.h"
#include "qelsdk_html_internal.h"

namespace {

using html_test::HtmlEnv;
using html_test::HtmlRun;
using html_test::RunOptions;

// The visible text without the line feed the decoder adds at the end of the
// body (a trailing blank) and without trailing word breaks.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '|' || s.back() == '\n')) s.pop_back();
  return s;
}

// Words of the visible text: runs between blanks, line feeds and breaks.
std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '|' || c == '\t' || c == '\r') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

struct TextCase {
  const char *name;
  const char *html;
  const char *want;  // Trimmed text, "|" for word breaks
};

// Visible text and word breaks of the document rules and references.
TEST(HtmlScannerText, VisibleTextAndWordBreaks) {
  const TextCase cases[] = {
      {"inline tag inside a word", "Hel<b>lo</b>", "Hello"},
      {"comment inside a word", "Hel<!-- x -->lo", "Hello"},
      {"block tag breaks the word", "Hel<div>lo", "Hel\n|lo"},
      {"br gives a newline, no break", "Hel<br>lo", "Hel\nlo"},
      {"link on a line of its own", "a <a href=x>link</a> b", "a \n|link\n| b"},
      {"table rows outside cells hidden", "<table>x<tr>y<td>z</td></tr></table>", "\n|z"},
      {"select and form hidden", "<form>f<select>s<option>o</option></select></form>", "\n|o"},
      {"script and style hidden", "<script>var a<b>c</div>;</script><style>p{}</style>after",
       "\n|after"},
      {"amp entity", "&amp;", "&"},
      {"numeric references", "&#65;&#x41;&#X61;", "AAa"},
      {"space reference collapses", "a&#32; &#32;b", "a b"},
      {"unknown entity gives nothing", "x&bogus;y", "xy"},
      {"entity without semicolon stays", "&amp x", "&amp x"},
      {"entity names are case-sensitive", "&Eacute;&eacute;&EACUTE;", "\xc3\x89\xc3\xa9"},
      {"code point above Unicode", "&#1114112;&#99999999999;", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"lone CR gives nothing", "a\rb c\r\nd", "ab c d"},
      {"blank runs collapse", "a \t \n  b", "a b"},
      {"head text opens the body", "<head>t</head>x", "\n|t\n|x"},
      {"title shown", "<html><head><title>T</title></head><body>B</body></html>", "\n|T\n|B"},
      {"second body absorbed", "<body>a<body>b</body>c</body>d", "\n|a\n|b\n|c\n|d"},
      {"stray end tag resets", "<p>a</p></p>b", "\n|a\n|b"},
      {"less-than with blank opens a tag", "< b>x</ b>", "x"},
      {"not a tag", "<-x> <>", "-x> >"},
      {"tag name with hyphen abandons", "<my-tag>x", "my-tag>x"},
      {"tag name with lone CR abandons", "<b\rx>y", "bx>y"},
      {"namespaced tag is OTHER", "<o:p>of</o:p>fice", "\n|of\n|fice"},
      {"quoted alt is text", "<img alt=\"Buy now\" src=a.gif>", "Buy now"},
      {"alt with line break ends there", "<img alt=\"one\ntwo\">x", "one|x"},
      {"unquoted alt: first word only", "<img alt=two words src=x.gif>z", "two|||||||z"},
      {"content outside meta is text", "<p content=\"shown here\">", "shown here"},
      {"quoted value spans greater-than", "<font face=\"a>b\">x</font>", "x"},
      {"declarations skipped", "<!DOCTYPE html>a<!x>b", "ab"},
      {"comment opener with greater-than", "<!-->x-->y", "y"},
      {"tag inside comment ends it", "<!-- <b> x -->y", " x -->y"},
      {"end tag with slash abandons", "</b/>x", ">x"},
  };
  HtmlEnv env;
  for (const auto &c : cases) {
    const HtmlRun r = env.Run(c.html);
    EXPECT_EQ(r.error, 0) << c.name;
    EXPECT_TRUE(r.finished) << c.name;
    EXPECT_FALSE(r.skipped) << c.name;
    EXPECT_EQ(Trimmed(r.text), c.want) << c.name << ": got \"" << Trimmed(r.text) << "\"";
  }
}

// Tag and attribute callbacks, URL results with the tag and attribute they
// stand in and their raw text.
TEST(HtmlScannerEvents, TagsAttributesAndUrls) {
  HtmlEnv env;
  const HtmlRun r = env.Run(
      "<A HREF=\"a&#47;b&amp;c\">x</a><img src='http://Example.COM/p.png' width=1>"
      "<a href=\"\">e</a><meta http-equiv=Content-Type content=\"text/html\">");
  const std::vector<std::string> want = {
      "<A A",
      "@HREF HREF",
      "URL HREF A a/b&c <a&#47;b&amp;c>",
      "</A a",
      "<IMG img",
      "@SRC src",
      "URL SRC IMG http://example.com/p.png <http://Example.COM/p.png>",
      "@OTHER width",
      "<A a",
      "@HREF href",
      "</A a",
      "<META meta",
      "@HTTPEQ http-equiv",
      "@CONTENT content",
  };
  EXPECT_EQ(r.events, want) << r.Events();
}

// Each href reaches the URL parser whole and comes out as the record of the
// character-by-character parser: hosts without a login up to a path, query,
// fragment, NUL escape or the value's end, logins, ports (a zero-padded one
// is written shorter than it stands), bracketed and escaped hosts, long hosts.
TEST(HtmlScannerEvents, HrefUrlsMatchTheCharacterByCharacterParser) {
  HtmlEnv env;
  std::vector<std::string> values = {
      "http://www.Example.com", "http://www.example.com/p/q.html", "http://example.com?q=1", "http://example.com#top",
      "http://exa%00mple.com/", "http://user:pw@Login.Example.net/a", "http://user@host.com:8080/x",
      "http://example.com:00000080/p", "http://example.com:65536/", "http://10.1.2.3:80/t?u=1",
      "http://[2001:db8::1]:8080/x", "http://ex%41mple.com/", "http://ex%2Fample.com/", "mailto:User@Example.org",
      "mailto:a%40b@example.org?subject=x", "//host.example.com/p", "http://-bad-.com./", "http://a..b/",
      "https://xn--bcher-kva.de/", "http://exa mple.com/", "http://example.com\\path",
  };
  for (int n : {60, 64, 200, 900}) {
    values.push_back("http://" + std::string(static_cast<size_t>(n), 'a') + ".com/p");
    values.push_back("http://" + std::string(static_cast<size_t>(n), 'b') + ".com:00000080/p");
  }
  std::string body;
  std::vector<std::string> want;
  for (const std::string &v : values) {
    body += "<a href=\"" + v + "\">x</a>";
    qelsdk_url u;
    if (url_reference::Parse(&u, v.data(), static_cast<int>(v.size()), 1, env.handle()) > 0) url_end(&u);
    if (u.len > 0) want.push_back("URL HREF A " + std::string(u.url, static_cast<size_t>(u.len)) + " <" + v + ">");
  }
  const HtmlRun r = env.Run(body);
  std::vector<std::string> got;
  for (const std::string &e : r.events)
    if (e.rfind("URL ", 0) == 0) got.push_back(e);
  EXPECT_GT(want.size(), values.size() / 2);
  EXPECT_EQ(got, want) << r.Events();
}

TEST(HtmlScannerEvents, AttributeNameCutsBlanksBeforeEquals) {
  HtmlEnv env;
  const HtmlRun r = env.Run("<a\nhref \r\n = 'u'>q</a><p data-x\t=1 checked title=\"t\">");
  EXPECT_NE(std::find(r.events.begin(), r.events.end(), "@HREF href"), r.events.end()) << r.Events();
  EXPECT_NE(std::find(r.events.begin(), r.events.end(), "@OTHER data-x\t"), r.events.end())
      << r.Events();
  EXPECT_NE(std::find(r.events.begin(), r.events.end(), "@OTHER title"), r.events.end())
      << r.Events();
}

TEST(HtmlScannerEvents, AbandonedEndTagLeavesNoMark) {
  HtmlEnv env;
  const HtmlRun r = env.Run("</-x><b>y</b>");
  EXPECT_EQ(r.events, (std::vector<std::string>{"<B b", "</B b"}));
  EXPECT_EQ(Trimmed(r.text), "-x>y");
}

TEST(HtmlScannerEvents, InsideAnchorWhileLinkTextIsScanned) {
  HtmlEnv env;
  const HtmlRun r = env.Run("<a href=http://x.example/>link</a>after");
  ASSERT_EQ(Words(r.text), (std::vector<std::string>{"link", "after"}));
  // The bytes of "link" are handed out inside the anchor, "after" not.
  bool link_inside = false, after_outside = false;
  HtmlEnv env2;
  RunOptions opt;
  opt.out_size = 1;  // one byte per chunk: one flag per byte
  const HtmlRun b = env2.Run("<a href=http://x.example/>link</a>after", opt);
  std::string bytes;
  for (char c : b.text)
    if (c != '|') bytes += c;
  ASSERT_EQ(bytes.size(), b.anchor_flags.size());
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (bytes[k] == 'l' && k + 3 < bytes.size() && bytes.compare(k, 4, "link") == 0)
      link_inside = b.anchor_flags[k] == 1;
    if (bytes[k] == 'a' && bytes.compare(k, 5, "after") == 0) after_outside = b.anchor_flags[k] == 0;
  }
  EXPECT_TRUE(link_inside);
  EXPECT_TRUE(after_outside);
}

// Text just before an anchor's start tag is read before the anchor
// begins, with or without an href and however the input is fed: only the
// link text is handed out inside the anchor.
TEST(HtmlScannerEvents, TextBeforeAnAnchorIsNotLinkText) {
  const char *const docs[] = {
      "before<a>link</a>after",
      "before<a name=x>link</a>after",
      "before<a href=http://x.example/>link</a>after",
      "<b>before</b><a>link</a>after",
      "before<a>link</a>after<a>link</a>after",
  };
  const std::vector<std::vector<size_t>> feeds = {{}, {1}, {7}, {5, 2}};
  for (const char *doc : docs) {
    for (const std::vector<size_t> &feed : feeds) {
      HtmlEnv env;
      RunOptions opt;
      opt.out_size = 1;  // one byte per chunk: one flag per byte
      opt.chunks = feed;
      const HtmlRun r = env.Run(doc, opt);
      std::string bytes;
      for (char c : r.text)
        if (c != '|') bytes += c;
      ASSERT_EQ(bytes.size(), r.anchor_flags.size()) << doc;
      std::string flags;
      for (int f : r.anchor_flags) flags += f ? '1' : '0';
      const std::string where = std::string(doc) + " fed in " + std::to_string(feed.size()) +
                                " sizes: " + bytes + " / " + flags;
      for (size_t k = 0; k < bytes.size(); ++k) {
        if (bytes.compare(k, 4, "link") == 0) {
          EXPECT_EQ(flags.substr(k, 4), "1111") << where;
        } else if (bytes.compare(k, 6, "before") == 0) {
          EXPECT_EQ(flags.substr(k, 6), "000000") << where;
        } else if (bytes.compare(k, 5, "after") == 0) {
          EXPECT_EQ(flags.substr(k, 5), "00000") << where;
        }
      }
    }
  }
}

TEST(HtmlScannerEvents, EmptyHrefOnlyWithoutEarlierUrl) {
  HtmlEnv env;
  const std::vector<std::string> want = {"<A a", "@HREF href", "EMPTY_HREF", "</A a"};
  EXPECT_EQ(env.Run("<a href=\"\">e</a>").events, want);
  EXPECT_EQ(env.Run("<a href= >e</a>").events, want);
  // A value the URL parser refuses leaves the record empty as well.
  EXPECT_EQ(env.Run("<a href=\"http://\">e</a>").events, want);
  // After a URL in this body, an empty HREF is not reported.
  const HtmlRun b = env.Run("<a href=http://u.example/>u</a><a href=\"\">e</a>");
  EXPECT_EQ(std::count(b.events.begin(), b.events.end(), "EMPTY_HREF"), 0) << b.Events();
  EXPECT_EQ(Words(b.text), (std::vector<std::string>{"u", "e"}));
}

// Every chunking of the body gives the same words and events. (Where a word
// break falls between a line feed and the next word can depend on what the
// caller had drained when a tag ended; the words cannot.)
TEST(HtmlScannerChunking, EverySplitGivesTheSameResult) {
  for (const char *file : {"wellformed.html", "messy.html"}) {
    const std::string body = orlinde_test::ReadFile(std::string(ORLINDE_TEST_DATA) + "/html/" + file);
    ASSERT_FALSE(body.empty()) << file;
    HtmlEnv env;
    const HtmlRun whole = env.Run(body);
    ASSERT_TRUE(whole.finished) << file;
    for (size_t k = 1; k < body.size(); ++k) {
      RunOptions opt;
      opt.chunks = {k, body.size()};
      const HtmlRun split = env.Run(body, opt);
      ASSERT_EQ(Words(split.text), Words(whole.text)) << file << " split at " << k;
      ASSERT_EQ(split.events, whole.events) << file << " split at " << k;
    }
    for (size_t step : {1u, 2u, 3u, 7u, 64u}) {
      RunOptions opt;
      opt.chunks = {step};
      opt.out_size = static_cast<int>(step);
      const HtmlRun small = env.Run(body, opt);
      EXPECT_EQ(Words(small.text), Words(whole.text)) << file << " chunks of " << step;
      EXPECT_EQ(small.events, whole.events) << file << " chunks of " << step;
    }
  }
}

// Text, comment and style runs longer than the lexer's input buffer (1,020
// bytes) give the same text whole and in chunks that put the buffer's end at
// ever other places inside the run.
TEST(HtmlScannerChunking, RunsLongerThanTheInputBuffer) {
  std::string text;
  std::string text_want;
  static const char *const kBlanks[] = {" ", " \t ", "\r\n", "\n\n", "\t\r\n "};
  for (int i = 0; i < 600; ++i) {
    const std::string word = "w" + std::to_string(i) + (i % 50 == 7 ? std::string("\0z", 2) : "");
    text += word + kBlanks[i % 5];
    text_want += (i > 0 ? " " : "") + word;
  }
  std::string comment = "a<!--";
  for (int i = 0; i < 600; ++i) comment += "x-y z ";
  comment += "-->b";
  std::string style = "<style>";
  for (int i = 0; i < 500; ++i) style += "p{a:b} ";
  style += "</style>c";
  const struct {
    const char *name;
    std::string html;
    std::string want;  // Trimmed text of the whole body
  } cases[] = {
      {"text run with blanks, breaks and NULs", text, text_want},
      {"comment", comment, "ab"},
      {"style content", style, "c"},
  };
  HtmlEnv env;
  for (const auto &c : cases) {
    const HtmlRun whole = env.Run(c.html);
    ASSERT_TRUE(whole.finished) << c.name;
    EXPECT_EQ(Trimmed(whole.text), c.want) << c.name;
    for (size_t step : {1u, 7u, 1019u, 1021u, 4096u}) {
      RunOptions opt;
      opt.chunks = {step};
      const HtmlRun split = env.Run(c.html, opt);
      EXPECT_TRUE(split.finished) << c.name << " chunks of " << step;
      EXPECT_EQ(Words(split.text), Words(c.want)) << c.name << " chunks of " << step;
    }
  }
}

TEST(HtmlScannerChunking, QuotedPrintableBodyMatchesPlain) {
  HtmlEnv env;
  const std::string plain = "<p class=\"x\">caf\xc3\xa9 <a href=\"http://q.example/a=b\">go</a></p>";
  const std::string qp =
      "<p class=3D\"x\">caf=C3=A9 <a href=3D\"http://q.example/a=3Db\">go</a></p>";
  const HtmlRun a = env.Run(plain);
  RunOptions opt;
  opt.encoding = THEQUOTEDP;
  for (size_t k : {1u, 5u, 13u}) {
    opt.chunks = {k};
    const HtmlRun b = env.Run(qp, opt);
    EXPECT_EQ(Words(b.text), Words(a.text)) << k;
    EXPECT_EQ(b.events, a.events) << k;
  }
}

// The raw output holds 4,096 bytes: the next text byte makes the caller
// drain it, and nothing is lost.
TEST(HtmlScannerLimits, OutputFullAtLimitAndDrained) {
  HtmlEnv env;
  RunOptions opt;
  ASSERT_EQ(env.Begin(opt), 0);
  // The run of text ends at "<": 4,096 bytes fit, "y" does not.
  const std::string body = std::string(HTML_OUT_SIZE - 16, 'x') + std::string(16, 'w') + "y<b>z";
  qelsdk_decode_set_input(&env.scanner()->decoder, body.data(), static_cast<unsigned>(body.size()));
  html_scanner *h = env.html();
  std::string text;
  ASSERT_EQ(html_next_token(h), 0);
  // The decoder hands out at most the lexer's buffer at a time, so text
  // arrives in several suspensions before the output fills.
  for (int guard = 0; guard < 100 && html_get_lex(h) == HTML_EIN; ++guard) {
    html_reset_lex(h);
    ASSERT_EQ(html_next_token(h), 0);
  }
  ASSERT_EQ(html_get_lex(h), HTML_EOUT);
  char buf[8192];
  int n = 0;
  ASSERT_EQ(html_next_chunk(h, buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, HTML_OUT_SIZE);
  text.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(html_next_chunk(h, buf, 0, &n), QELSDK_EDEC_NO_OUTPUT);
  EXPECT_EQ(n, 0);
  html_reset_lex(h);
  qelsdk_decode_set_input(&env.scanner()->decoder, nullptr, 0);
  html_terminate_message(h);
  for (int guard = 0; guard < 100 && html_get_lex(h) != HTML_EOF; ++guard) {
    html_reset_lex(h);
    ASSERT_EQ(html_next_token(h), 0);
    while (html_next_chunk(h, buf, sizeof buf, &n) == 0) text.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(html_get_lex(h), HTML_EOF);
  EXPECT_EQ(Trimmed(text), body.substr(0, HTML_OUT_SIZE) + "yz");
  html_end(h);
}

TEST(HtmlScannerLimits, LongTextAndReferencesAcrossFullOutput) {
  HtmlEnv env;
  std::string body;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    body += "ab&amp;";
    want += "ab&";
  }
  for (int out : {1022, 7}) {
    RunOptions opt;
    opt.out_size = out;
    const HtmlRun r = env.Run(body, opt);
    EXPECT_GT(r.eouts, 0);
    EXPECT_EQ(Trimmed(r.text), want);
  }
}

// A match never exceeds the lexer's input: a long URL value yields one URL
// made from its first HTML_INPUT_MAX bytes and the rest is skipped.
TEST(HtmlScannerLimits, LongUrlValueCutAtInputLimit) {
  HtmlEnv env;
  for (size_t len : {static_cast<size_t>(HTML_INPUT_MAX) - 20, static_cast<size_t>(HTML_INPUT_MAX),
                     static_cast<size_t>(HTML_INPUT_MAX) + 1, static_cast<size_t>(5000)}) {
    const std::string path(len - 20, 'p');
    const std::string url = "http://long.example/" + path;  // len bytes
    const HtmlRun r = env.Run("<a href=\"" + url + "\">x</a>y");
    ASSERT_EQ(r.events.size(), 4u) << r.Events();
    const std::string &ev = r.events[2];
    ASSERT_EQ(ev.rfind("URL HREF A ", 0), 0u) << ev;
    const size_t sp = ev.find(' ', 11);
    const std::string got = ev.substr(11, sp - 11);
    EXPECT_EQ(got, url.substr(0, std::min(len, static_cast<size_t>(HTML_INPUT_MAX))));
    EXPECT_EQ(Words(r.text), (std::vector<std::string>{"x", "y"}));
  }
}

// With a converter, decoded references go to the 1,024-byte UTF-8 buffer
// after the pending raw text is converted into it; a full buffer is drained
// and the order of the text holds.
TEST(HtmlScannerLimits, Utf8OutputFullWithConverter) {
  HtmlEnv env;
  std::string body, want;
  for (int i = 0; i < 600; ++i) {
    body += "\xe0&#x263A;";  // windows-1251 0xE0 is CYRILLIC SMALL LETTER A
    want += "\xd0\xb0\xe2\x98\xba";
  }
  RunOptions opt;
  opt.charset = "windows-1251";
  for (int out : {1022, 3}) {
    opt.out_size = out;
    const HtmlRun r = env.Run(body, opt);
    EXPECT_GT(r.eouts, 0);
    EXPECT_EQ(Trimmed(r.text), want) << out;
  }
}

TEST(HtmlScannerLimits, MessageSizeLimitReported) {
  HtmlEnv env;
  env.handle()->msg_limit = 64;
  std::string body;
  for (int i = 0; i < 40; ++i) body += "<p>word</p>";
  const HtmlRun r = env.Run(body);
  EXPECT_TRUE(r.limited);
  EXPECT_FALSE(r.finished);
  env.handle()->msg_limit = 0;
}

TEST(HtmlScannerLimits, DeepNestingGrowsTheTagStack) {
  HtmlEnv env;
  std::string body;
  for (int i = 0; i < 500; ++i) body += "<div>";
  body += "deep";
  for (int i = 0; i < 500; ++i) body += "</div>";
  body += "<span>tail</span>";
  const HtmlRun r = env.Run(body);
  EXPECT_EQ(Words(r.text), (std::vector<std::string>{"deep", "tail"}));
}

TEST(HtmlScannerCalls, NullAndInactiveScanners) {
  EXPECT_EQ(html_start(nullptr, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(html_end(nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(html_active(nullptr), 0);
  EXPECT_EQ(html_next_token(nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(html_get_lex(nullptr), HTML_NOLEX);
  EXPECT_EQ(html_get_token(nullptr), nullptr);
  EXPECT_EQ(html_get_len(nullptr), 0u);
  EXPECT_EQ(html_curtag(nullptr), QELSDK_TAG_NOTAG);
  EXPECT_EQ(html_toptag(nullptr), QELSDK_TAG_NOTAG);
  EXPECT_EQ(html_attr(nullptr), QELSDK_TAG_ATTR_INV);
  EXPECT_EQ(html_url(nullptr), nullptr);
  EXPECT_EQ(html_inside_anchor_tag(nullptr), 0);
  EXPECT_EQ(html_set_charset(nullptr, "KOI8-R"), QELSDK_INVPARAM);
  const char *t = "x";
  unsigned l = 9;
  html_orig_url(nullptr, &t, &l);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(l, 0u);
  html_terminate_message(nullptr);
  html_reset_lex(nullptr);
  html_free(nullptr);
  int n = 5;
  char buf[4];
  EXPECT_EQ(html_next_chunk(nullptr, buf, 4, &n), QELSDK_EDEC_INVPARAM);

  HtmlEnv env;
  html_scanner *h = env.html();
  EXPECT_EQ(html_start(h, nullptr), QELSDK_INVPARAM);
  EXPECT_EQ(html_active(h), 0);
  EXPECT_EQ(html_next_chunk(h, nullptr, 4, &n), QELSDK_EDEC_INVPARAM);
  EXPECT_EQ(html_next_chunk(h, buf, 4, nullptr), QELSDK_EDEC_INVPARAM);
  {
    qelsdk_test::LogCapture log(5);
    EXPECT_EQ(html_next_chunk(h, buf, -1, &n), QELSDK_EDEC_NO_OUTPUT);
    EXPECT_TRUE(log.Logged("size >= 0"));
  }
  // An inactive scanner reports the end of the body.
  EXPECT_EQ(html_next_token(h), 0);
  EXPECT_EQ(html_get_lex(h), HTML_EOF);
  EXPECT_EQ(html_findchr("abc", 'c', nullptr), nullptr);
  const char s[] = "a;b";
  EXPECT_EQ(html_findchr(s, ';', s + 3), s + 1);
  EXPECT_EQ(html_findchr(s, ';', s + 1), nullptr);
}

TEST(HtmlScannerCalls, StartActiveEnd) {
  HtmlEnv env;
  RunOptions opt;
  ASSERT_EQ(env.Begin(opt), 0);
  EXPECT_EQ(html_active(env.html()), 1);
  EXPECT_EQ(html_end(env.html()), 0);
  EXPECT_EQ(html_active(env.html()), 0);
}

struct FailingCallbacks {
  static int Tag(QELSDK_SCANNER, void *, int tag, const char *, int, int) {
    return tag == QELSDK_TAG_DIV ? 42 : 0;
  }
  static int Attr(QELSDK_SCANNER, void *, int attr, const char *, int, const char *, int, int) {
    return attr == QELSDK_TAG_ATTR_HREF ? 43 : 0;
  }
};

TEST(HtmlScannerCalls, CallbackErrorEndsScanning) {
  for (const auto &c : {std::make_pair("a<div>b", 42), std::make_pair("a<a href=x>b</a>", 43)}) {
    HtmlEnv env;
    RunOptions opt;
    ASSERT_EQ(env.Begin(opt), 0);
    env.handle()->html_tag_callback = &FailingCallbacks::Tag;
    env.handle()->html_attr_callback = &FailingCallbacks::Attr;
    const std::string body = c.first;
    qelsdk_decode_set_input(&env.scanner()->decoder, body.data(), static_cast<unsigned>(body.size()));
    qelsdk_test::LogCapture log(5);
    EXPECT_EQ(html_next_token(env.html()), c.second) << c.first;
    EXPECT_TRUE(log.Logged("returned an error, code: " + std::to_string(c.second))) << c.first;
    html_end(env.html());
  }
}

// The entity list equals Python's HTML 4.01 table, every name is found, and
// near misses are not.
TEST(HtmlScannerPeer, EntityTableMatchesPython) {
  const auto r = orlinde_test::RunPythonScript(orlinde_test::PeerScript("html_peer.py"), {"entities"});
  ASSERT_EQ(r.status, 0);
  const auto lines = orlinde_test::SplitLines(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(HTML_ENTITY_COUNT));
  for (const auto &line : lines) {
    const size_t sp = line.find(' ');
    const std::string name = line.substr(0, sp);
    const unsigned cp = static_cast<unsigned>(std::stoul(line.substr(sp + 1)));
    const html_entity *e = html_ent_list_search(name.c_str());
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->uchar, cp) << name;
  }
  for (unsigned i = 1; i < HTML_ENTITY_COUNT; ++i)
    EXPECT_LT(std::string(html_entity_list[i - 1].name), std::string(html_entity_list[i].name));
  for (const char *miss : {"AMP", "am", "ampx", "", "Amp"})
    EXPECT_EQ(html_ent_list_search(miss), nullptr) << miss;
  EXPECT_EQ(html_ent_list_nsearch("ampersand", 3)->uchar, 38u);
  const std::string huge(300, 'a');
  EXPECT_EQ(html_ent_list_nsearch(huge.c_str(), 300), nullptr);
}

// On a well-formed document the tags, attributes with values, URL values and
// visible words come in the order Python's HTMLParser reports them.
TEST(HtmlScannerPeer, EventOrderMatchesHtmlParser) {
  const std::string path = std::string(ORLINDE_TEST_DATA) + "/html/wellformed.html";
  const auto peer = orlinde_test::RunPythonScript(orlinde_test::PeerScript("html_peer.py"), {"events", path});
  ASSERT_EQ(peer.status, 0);
  std::vector<std::string> want_events, want_words;
  bool words = false;
  for (const auto &line : orlinde_test::SplitLines(peer.out)) {
    if (line == "WORDS") {
      words = true;
      continue;
    }
    (words ? want_words : want_events).push_back(line);
  }
  HtmlEnv env;
  const HtmlRun r = env.Run(orlinde_test::ReadFile(path));
  std::vector<std::string> got;
  for (const auto &e : r.events) {
    // "<TAG text", "</TAG text", "@ATTR name", "URL ATTR TAG url <raw>"
    auto lower = [](std::string s) {
      for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    if (e.rfind("URL ", 0) == 0) {
      const size_t a = e.find(' ', 4), t = e.find(' ', a + 1), u = e.find(' ', t + 1);
      got.push_back("URL " + lower(e.substr(4, a - 4)) + " " + e.substr(t + 1, u - t - 1));
    } else if (e[0] == '@') {
      got.push_back("@" + lower(e.substr(e.find(' ') + 1)));
    } else if (e.rfind("</COMMENT", 0) == 0 || e.rfind("<COMMENT", 0) == 0) {
      got.push_back(e[1] == '/' ? "</comment" : "<comment");
    } else {
      const size_t sp = e.find(' ');
      got.push_back(e.substr(0, e[1] == '/' ? 2 : 1) + lower(e.substr(sp + 1)));
    }
  }
  EXPECT_EQ(got, want_events) << orlinde_test::ShowList(got) << "\nwant\n" << orlinde_test::ShowList(want_events);
  EXPECT_EQ(Words(r.text), want_words) << orlinde_test::ShowList(Words(r.text));
}

// Where the HTML scanner parts from HTMLParser on malformed input, on
// purpose: text a browser hides, markup inside SCRIPT, inline tags inside a
// word, tags that are not tags.
TEST(HtmlScannerPeer, KnownDifferencesOnMalformedInput) {
  HtmlEnv env;
  // HTMLParser reports "x" and "y" as data; the scanner hides text in TABLE
  // and TR outside a cell.
  EXPECT_EQ(Words(env.Run("<table>x<tr>y<td>z</td></tr></table>").text),
            (std::vector<std::string>{"z"}));
  // HTMLParser keeps SCRIPT content as one data item without tags; the
  // scanner reports the tags to the callback and hides the text.
  const HtmlRun s = env.Run("<script>a<b>c</script>");
  EXPECT_EQ(s.events, (std::vector<std::string>{"<SCRIPT script", "<B b", "</SCRIPT script"}));
  // HTMLParser splits "Hel" and "lo"; the scanner keeps one word.
  EXPECT_EQ(Words(env.Run("Hel<b>lo</b>").text), (std::vector<std::string>{"Hello"}));
  // "< b>" is data for HTMLParser and a tag for the scanner.
  EXPECT_EQ(env.Run("< b>x").events, (std::vector<std::string>{"<B b"}));
}

// A META tag switches the conversion of the text to its charset (Python's
// codecs give the bytes); an explicit charset of the part, or UTF-8, wins.
TEST(HtmlScannerCharset, MetaSwitchesConversion) {
  const std::string utf8 = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80";
  for (const char *codec : {"windows-1251", "koi8-r"}) {
    const auto enc = orlinde_test::RunPythonScript(orlinde_test::PeerScript("html_peer.py"),
                                                   {"encode", codec}, utf8);
    ASSERT_EQ(enc.status, 0);
    const std::string bytes = orlinde_test::Unhex(Trimmed(enc.out));
    std::string upper = codec;
    for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string body = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                             "charset=" + std::string(codec) + "\"></head><body>" + bytes +
                             " &#x263A; " + bytes + "</body></html>";
    HtmlEnv env;
    const HtmlRun whole = env.Run(body);
    EXPECT_EQ(std::count(whole.events.begin(), whole.events.end(), "CHARSET " + upper), 1)
        << whole.Events();
    EXPECT_EQ(Words(whole.text),
              (std::vector<std::string>{utf8.substr(0, 12), utf8.substr(13), "\xe2\x98\xba",
                                        utf8.substr(0, 12), utf8.substr(13)}))
        << codec << ": " << whole.text;
    for (size_t k = 1; k < body.size(); k += 3) {
      RunOptions opt;
      opt.chunks = {k, body.size()};
      opt.out_size = 5;
      const HtmlRun split = env.Run(body, opt);
      ASSERT_EQ(Words(split.text), Words(whole.text)) << codec << " split at " << k;
    }
  }
}

TEST(HtmlScannerCharset, ExplicitPartCharsetOrUtf8Wins) {
  const std::string body = "<meta http-equiv=content-type content='text/html;charset=koi8-r'>\xe9";
  HtmlEnv env;
  RunOptions opt;
  opt.charset = "iso-8859-1";
  EXPECT_EQ(Trimmed(env.Run(body, opt).text), "|\n|\xc3\xa9");
  opt.charset = "utf-8";
  EXPECT_EQ(Trimmed(env.Run(body, opt).text), "|\n|\xe9");
  // No charset of its own: KOI8-R 0xE9 is CYRILLIC CAPITAL LETTER I.
  opt.charset = nullptr;
  EXPECT_EQ(Trimmed(env.Run(body, opt).text), "|\n|\xd0\x98");
  // The charset a META tag chose survives the reset after a stray end tag.
  EXPECT_EQ(Words(env.Run(body + "</p>\xe9", opt).text),
            (std::vector<std::string>{"\xd0\x98", "\xd0\x98"}));
}

TEST(HtmlScannerCharset, CharsetValueForms) {
  struct Case {
    const char *content;
    const char *want;  // CHARSET result, or "" for none
  } cases[] = {
      {"text/html; charset=koi8-r", "CHARSET KOI8-R"},
      {"text/html; CHARSET=  'koi8-r'; x", "CHARSET KOI8-R"},
      {"text/html; charset='koi8-r", ""},
      {"text/html; charset=", ""},
      {"text/html; charset =koi8-r", ""},
      {"text/html; chcharset=koi8-r", "CHARSET KOI8-R"},
      {"text/html; charset=no-such-charset", "CHARSET NO-SUCH-CHARSET"},
      {"text/html", ""},
  };
  HtmlEnv env;
  for (const auto &c : cases) {
    const HtmlRun r = env.Run(std::string("<meta http-equiv=\"content-type\" content=\"") +
                              c.content + "\">x");
    std::string got;
    for (const auto &e : r.events)
      if (e.rfind("CHARSET", 0) == 0) got = e;
    EXPECT_EQ(got, c.want) << c.content;
    EXPECT_EQ(Words(r.text), (std::vector<std::string>{"x"})) << c.content;
  }
  // Only a META tag's HTTP-EQUIV counts, and a broken word only in quotes.
  EXPECT_EQ(env.Run("<meta http-equiv=\"con\ntent-type\" content=\"charset=koi8-r\">").events.back(),
            "CHARSET KOI8-R");
  const HtmlRun broken = env.Run("<meta http-equiv=con\ntent-type content=\"charset=koi8-r\">");
  EXPECT_EQ(std::count(broken.events.begin(), broken.events.end(), "CHARSET KOI8-R"), 0);
  const HtmlRun outside = env.Run("<p http-equiv=\"content-type\" content=\"charset=koi8-r\">");
  EXPECT_EQ(std::count(outside.events.begin(), outside.events.end(), "CHARSET KOI8-R"), 0);
}

TEST(HtmlScannerValues, AttributeValueDecoding) {
  struct Case {
    const char *in;
    const char *want;
  } cases[] = {
      {"  a&amp;b  ", "a&b"},
      {"a&#47;b&#x2F;c", "a/b/c"},
      {"x\r\ny\nz\rw\tv", "xyz w v"},
      {"&amp", "&amp"},
      {"&ampx;", "&ampx;"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#4294967295;", "\xef\xbf\xbd"},
      {"&#;&#x;&1;", "&#;&#x;&1;"},
      {"", ""},
  };
  for (const auto &c : cases) {
    char out[64];
    const int n = htmlscanner_attr_prefetch(c.in, c.in + std::strlen(c.in), out, out + sizeof out);
    ASSERT_GE(n, 0) << c.in;
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.want) << c.in;
  }
  // The output bound: at the limit and one past it.
  char out[4];
  EXPECT_EQ(htmlscanner_attr_prefetch("abcd", "abcd" + 4, out, out + 4), 4);
  EXPECT_EQ(htmlscanner_attr_prefetch("abcde", "abcde" + 5, out, out + 4), -1);
  EXPECT_EQ(htmlscanner_attr_prefetch("abc&euro;", "abc&euro;" + 9, out, out + 4), -1);
}

TEST(HtmlScannerTags, PropertyTableAndStack) {
  EXPECT_TRUE(html_tag_is_inline(QELSDK_TAG_B));
  EXPECT_TRUE(html_tag_is_inline(QELSDK_TAG_BR));
  EXPECT_FALSE(html_tag_is_inline(QELSDK_TAG_DIV));
  EXPECT_FALSE(html_tag_is_inline(QELSDK_TAG_OTHER));
  EXPECT_FALSE(html_tag_is_inline(QELSDK_TAG_NOTAG));
  EXPECT_TRUE(html_tag_is_anchor(QELSDK_TAG_A));
  EXPECT_FALSE(html_tag_is_anchor(QELSDK_TAG_AREA));
  EXPECT_TRUE(html_tag_has_text(QELSDK_TAG_TD));
  EXPECT_FALSE(html_tag_has_text(QELSDK_TAG_TR));
  EXPECT_TRUE(html_tag_is_empty(QELSDK_TAG_IMG));
  EXPECT_TRUE(html_tag_is_empty(999));
  int inline_count = 0;
  for (int t = QELSDK_TAG_NOTAG; t <= QELSDK_TAG_OTHER; ++t) inline_count += html_tag_is_inline(t);
  EXPECT_EQ(inline_count, 60);

  tagstack_t *st = tagstack_create();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(tagstack_pop(st), QELSDK_TAG_NOTAG);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(tagstack_push(st, i), 0);  // one past 8 slots
  EXPECT_EQ(tagstack_top(st), 8);
  for (int i = 8; i >= 0; --i) EXPECT_EQ(tagstack_pop(st), i);
  EXPECT_TRUE(tagstack_isempty(st));
  tagstack_free(st);
  // Pushes across several growths, mixed with pops at the slot boundaries,
  // keep every entry in order; a null stack takes nothing.
  tagstack_t *deep = tagstack_create();
  ASSERT_NE(deep, nullptr);
  std::vector<int> want;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(tagstack_push(deep, i), 0);
    want.push_back(i);
    if (i % 8 == 7) {
      EXPECT_EQ(tagstack_pop(deep), i);
      want.pop_back();
      ASSERT_EQ(tagstack_push(deep, -i), 0);
      want.push_back(-i);
    }
  }
  while (!want.empty()) {
    ASSERT_EQ(tagstack_pop(deep), want.back());
    want.pop_back();
  }
  EXPECT_TRUE(tagstack_isempty(deep));
  tagstack_free(deep);
  qelsdk_test::LogCapture log(5);
  EXPECT_EQ(tagstack_top(nullptr), QELSDK_TAG_NOTAG);
  EXPECT_TRUE(log.Logged("for 'ctx'"));
  EXPECT_EQ(tagstack_push(nullptr, 1), QELSDK_FAIL);
}

}  // namespace
