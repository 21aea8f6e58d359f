// The HTML scanner's quick paths against the paths they stand for: text in
// one-byte charsets converted through a byte table against the converter
// itself, entity look-up by first byte against a binary search over the
// list, attribute values decoded and body text appended in runs against
// the same byte by byte.
// Every comparison covers whole scans (text, word breaks, events, anchor
// flags, drains) as the message scanner drives them, over the test fixtures
// and seeded random documents, in chunks and with small output buffers.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "qelsdk/src/html_driver.h"
#include "qelsdk/src/html_reference.h"
#include "qelsdk/src/scanner_fixture.h"
#include "qelsdk_html_internal.h"
#include "qelsdk_iconv.h"

namespace {

using html_test::HtmlEnv;
using html_test::HtmlRun;
using html_test::RunOptions;

// Charsets whose text goes through a byte table, and charsets whose does not
// (shift states, multi-byte sequences, combining, UTF-8, none).
const char *const kTableCharsets[] = {"windows-1251", "koi8-r",      "iso-8859-1", "iso-8859-7",
                                      "windows-1252", "iso-8859-15", "cp866",      "koi8-u"};
const char *const kConverterCharsets[] = {"windows-1255", "windows-1258", "iso-2022-jp", "shift_jis",
                                          "utf-7",        "big5",         "euc-kr"};

// Seeded random documents: markup, links, references, comments, META
// charsets and text with bytes from 128 up.
std::string RandomDocument(std::mt19937 &rng) {
  static const char *const kPieces[] = {
      "<p>", "</p>", "<b>", "</b>", "<br>", "<td>", "<a href=\"http://www.example.com/x?a=1&amp;b=2\">",
      "</a>", "<img src='http://img.example.org/i.png' alt=\"\xe0\xe1 pic\">", "<!-- c -->", "&amp;",
      "&nbsp;", "&#169;", "&#x263A;", "&euro;", "&bogus;", " ", "\r\n", "\t", "word", "\xcf\xf0\xe8",
      "\xe9\xe8", "\x80\x98\xff", "\xa0", "<style>p{}</style>", "<script>x<y</script>",
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">",
      "<meta http-equiv=content-type content='charset=windows-1251'>", "<title>t\xe4</title>",
      "<div class=x>", "</div>", "<", "&", ">", "\"", "<a href=>", "</a >"};
  std::string doc;
  const int n = 5 + static_cast<int>(rng() % 120);
  for (int i = 0; i < n; ++i) doc += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
  return doc;
}

std::vector<std::string> Documents() {
  std::vector<std::string> docs;
  for (const char *file : {"wellformed.html", "messy.html"})
    docs.push_back(orlinde_test::ReadFile(std::string(ORLINDE_TEST_DATA) + "/html/" + file));
  std::mt19937 rng(29);
  for (int i = 0; i < 150; ++i) docs.push_back(RandomDocument(rng));
  return docs;
}

// "" when the two runs gave the same; else what differs.
std::string RunDifference(const HtmlRun &a, const HtmlRun &b) {
  std::string d;
  if (a.text != b.text) d += " text <" + a.text + "> <" + b.text + ">";
  if (a.events != b.events) d += " events\n" + a.Events() + "--\n" + b.Events();
  if (a.anchor_flags != b.anchor_flags) d += " anchor flags";
  if (a.error != b.error || a.chunk_error != b.chunk_error) d += " errors";
  if (a.finished != b.finished || a.limited != b.limited || a.skipped != b.skipped) d += " end";
  if (a.eouts != b.eouts) d += " drains";
  return d;
}

// Starts env's scanner on the charset cs: the scanner, or nullptr when it
// does not start or does not convert through the table.
html_scanner *BeginWithTable(HtmlEnv &env, const char *cs) {
  RunOptions opt;
  opt.charset = cs;
  if (env.Begin(opt) != 0) return nullptr;
  return html_out_uses_bytemap(env.html()) == 1 ? env.html() : nullptr;
}

// The table's conversion of in[0 .. len) into `room` bytes against the
// converter's own: the same result, bytes read, bytes written and output.
::testing::AssertionResult ConvertsAsTheConverter(html_scanner *h, const std::string &in,
                                                  size_t len, size_t room) {
  std::string got(room + 1, '\0'), want(room + 1, '\0');
  size_t grd = 99, gwr = 99, wrd = 99, wwr = 99;
  const int rg = html_out_convert(h, in.data(), len, got.data(), room, &grd, &gwr);
  const int rw = qelsdk_iconv_decode(&h->converter, in.data(), len, want.data(), room, &wrd, &wwr);
  if (rg != rw) return ::testing::AssertionFailure() << "result " << rg << " != " << rw;
  if (grd != wrd) return ::testing::AssertionFailure() << "read " << grd << " != " << wrd;
  if (gwr != wwr) return ::testing::AssertionFailure() << "written " << gwr << " != " << wwr;
  if (got.compare(0, gwr, want, 0, wwr) != 0) return ::testing::AssertionFailure() << "output";
  return ::testing::AssertionSuccess();
}

// Which converters get a table: the one-byte charsets do, the others never.
TEST(HtmlByteTable, ChosenOnlyForOneByteCharsets) {
  HtmlEnv env;
  for (const char *cs : kTableCharsets) {
    RunOptions opt;
    opt.charset = cs;
    ASSERT_EQ(env.Begin(opt), 0) << cs;
    EXPECT_EQ(html_out_uses_bytemap(env.html()), 1) << cs;
    html_out_set_bytemap_disabled(env.html(), 1);
    EXPECT_EQ(html_out_uses_bytemap(env.html()), 0) << cs << " turned off";
    html_out_set_bytemap_disabled(env.html(), 0);
    html_end(env.html());
  }
  for (const char *cs : kConverterCharsets) {
    RunOptions opt;
    opt.charset = cs;
    ASSERT_EQ(env.Begin(opt), 0) << cs;
    EXPECT_EQ(html_out_uses_bytemap(env.html()), 0) << cs;
    html_end(env.html());
  }
  ASSERT_EQ(env.Begin(RunOptions()), 0);
  EXPECT_EQ(html_out_uses_bytemap(env.html()), 0) << "no charset";
  html_end(env.html());
}

// For each charset with a table: every input make() draws, checked by
// check(h, charset, input) on a scanner started on that charset.
template <typename Make, typename Check>
void ForEachTableCharset(Make make, Check check) {
  HtmlEnv env;
  for (const char *cs : kTableCharsets) {
    html_scanner *h = BeginWithTable(env, cs);
    ASSERT_NE(h, nullptr) << cs << " does not convert through the table";
    for (const std::string &in : make()) {
      check(h, cs, in);
      if (::testing::Test::HasFatalFailure()) return;
    }
    html_end(h);
  }
}

// The table converts as the converter does: the same result, bytes read,
// bytes written and output for random byte strings, output rooms from one
// byte up (characters cut by the room), and every byte alone.
TEST(HtmlByteTable, ConvertsAsTheConverter) {
  std::mt19937 rng(1251);
  ForEachTableCharset(
      [&rng] {
        std::vector<std::string> inputs;
        for (int b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
        for (int i = 0; i < 3000; ++i) {
          std::string in(rng() % 64, '\0');
          for (char &c : in) c = static_cast<char>(rng() % 3 == 0 ? 'a' + rng() % 26 : rng() % 256);
          inputs.push_back(in);
        }
        return inputs;
      },
      [&rng](html_scanner *h, const char *cs, const std::string &in) {
        for (size_t room : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5},
                            size_t{1 + rng() % 40}, size_t{1022}})
          ASSERT_TRUE(ConvertsAsTheConverter(h, in, in.size(), room))
              << cs << " room " << room << " input of " << in.size();
      });
}

// Runs long enough for the table's eight-byte steps: groups of plain ASCII
// copied as they stand and groups with bytes from 128 up converted entry by
// entry, with the room running out inside a step, at its edge and in the
// bytes after the last step, and the input ending at every offset of a
// group. Each case converts as the converter does.
TEST(HtmlByteTable, EightByteStepsConvertAsTheConverter) {
  std::mt19937 rng(866);
  ForEachTableCharset(
      [&rng] {
        std::vector<std::string> inputs;
        // Every byte value inside an otherwise ASCII group, at every position.
        for (int b = 0; b < 256; ++b)
          for (int at = 0; at < 8; ++at) {
            std::string in = "abcdefghijklmnopqrstuvwx";
            in[8 + at] = static_cast<char>(b);
            inputs.push_back(in);
          }
        // Alternating runs of ASCII and high bytes of random lengths.
        for (int i = 0; i < 400; ++i) {
          std::string in;
          const size_t len = 1 + rng() % 120;
          while (in.size() < len) {
            const bool high = rng() % 2 == 0;
            for (unsigned k = rng() % 20; k > 0 && in.size() < len; --k)
              in += static_cast<char>(high ? 0x80 + rng() % 128 : 0x20 + rng() % 95);
          }
          inputs.push_back(in);
        }
        return inputs;
      },
      [](html_scanner *h, const char *cs, const std::string &in) {
        std::vector<size_t> rooms;
        for (size_t r = 0; r <= 3 * in.size() + 2 && r <= 80; ++r) rooms.push_back(r);
        rooms.push_back(3 * in.size() + 2);
        for (size_t room : rooms)
          for (size_t cut : {in.size(), in.size() > 3 ? in.size() - 3 : size_t{0}})
            ASSERT_TRUE(ConvertsAsTheConverter(h, in, cut, room))
                << cs << " room " << room << " input of " << cut;
      });
}

// Whole scans give the same with the table as with the converter, with the
// part's charset and with a charset a META tag chooses, whole and in
// chunks, with small output buffers.
TEST(HtmlByteTable, WholeScansSameAsWithTheConverter) {
  HtmlEnv table_env, converter_env;
  html_out_set_bytemap_disabled(converter_env.html(), 1);
  const std::vector<std::string> docs = Documents();
  std::vector<const char *> charsets(std::begin(kTableCharsets), std::end(kTableCharsets));
  charsets.push_back(nullptr);  // only META tags choose
  for (const char *cs : charsets) {
    for (size_t d = 0; d < docs.size(); ++d) {
      for (int variant = 0; variant < 3; ++variant) {
        RunOptions opt;
        opt.charset = cs;
        if (variant == 1) opt.out_size = 7;
        if (variant == 2) {
          opt.out_size = 4;
          opt.chunks = {13, 1, 200};
        }
        const HtmlRun a = table_env.Run(docs[d], opt);
        const HtmlRun b = converter_env.Run(docs[d], opt);
        ASSERT_TRUE(b.finished) << (cs ? cs : "none") << " document " << d;
        ASSERT_EQ(RunDifference(a, b), "")
            << (cs ? cs : "none") << " document " << d << " variant " << variant;
      }
    }
  }
}

// Entity look-up finds exactly what a binary search over the list finds:
// every name, its prefixes and extensions, other cases, and random names.
TEST(HtmlEntityLookup, SameAsBinarySearch) {
  std::vector<std::string> names;
  for (const html_entity &e : html_entity_list) {
    const std::string n = e.name;
    names.push_back(n);
    for (size_t k = 0; k < n.size(); ++k) names.push_back(n.substr(0, k));
    names.push_back(n + "x");
    names.push_back(n + '\0');
    std::string flipped = n;
    for (char &c : flipped) c = static_cast<char>(c ^ 0x20);
    names.push_back(flipped);
  }
  std::mt19937 rng(252);
  for (int i = 0; i < 20000; ++i) {
    std::string n(1 + rng() % 9, 'a');
    for (char &c : n) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 26);
    names.push_back(n);
  }
  names.push_back(std::string(255, 'a'));
  names.push_back(std::string(256, 'a'));
  for (const std::string &n : names) {
    const auto len = static_cast<unsigned>(n.size());
    EXPECT_EQ(html_ent_list_nsearch(n.data(), len), html_reference::EntitySearch(n.data(), len))
        << "<" << n << ">";
  }
  EXPECT_EQ(html_ent_list_nsearch(nullptr, 3), nullptr);
}

// The value `in` decodes as byte by byte into outputs of every size up to
// the value's: the same result and the same output bytes, none written past
// the output's end.
void ExpectValueDecodesAsByteByByte(const std::string &in) {
  for (size_t room = 0; room <= in.size() + 1; ++room) {
    std::vector<char> got(room + 1, '\x7f'), want(room + 1, '\x7f');
    const int g = htmlscanner_attr_prefetch(in.data(), in.data() + in.size(), got.data(), got.data() + room);
    const int w = html_reference::AttrPrefetch(in.data(), in.data() + in.size(), want.data(),
                                               want.data() + room);
    ASSERT_EQ(g, w) << "<" << in << "> room " << room;
    ASSERT_EQ(got, want) << "<" << in << "> room " << room;
  }
}

// Attribute values decode as byte by byte: random values of references,
// line breaks, blanks and bytes from 128 up, into outputs of every size up to
// the value's, so the output bound falls everywhere.
TEST(HtmlValueDecoding, SameAsByteByByte) {
  static const char *const kPieces[] = {"a", "Z", "7", "/", "?", "=", "&amp;", "&amp", "&#47;",
                                        "&#x2F;", "&#;", "&euro;", "&bogus;", "&", "#", ";",
                                        " ", "\t", "\r", "\n", "\r\n", "\xe9", "\xd0\x9f", "%41",
                                        "&#4294967296;", "&#x110000;", "&#0;"};
  std::mt19937 rng(4096);
  for (int i = 0; i < 4000; ++i) {
    std::string in;
    const int n = static_cast<int>(rng() % 20);
    for (int k = 0; k < n; ++k) in += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    ExpectValueDecodesAsByteByByte(in);
    if (HasFatalFailure()) return;
  }
}

// Long values, whose plain bytes are copied eight at a time: runs of plain
// bytes (bytes below 0x0E that are not special among them, which stop a
// group without being changed) broken by each special byte and reference at
// every offset of a group, into outputs of every size, so that the end of
// the input and the end of the output fall at every offset too.
TEST(HtmlValueDecoding, LongRunsSameAsByteByByte) {
  static const char *const kBreaks[] = {"&amp;", "&", "&#47;", "&bogus;", "\t", "\r", "\n",
                                        "\r\n", "\x01", "\x0b", "\x0c", "\x0d", "\x0e",
                                        "\x25", "\x27", "\xa6", "\xe9"};
  std::mt19937 rng(1024);
  std::vector<std::string> values;
  for (const char *b : kBreaks)
    for (size_t at = 0; at < 24; ++at)
      values.push_back(std::string("http://www.example.com/a").substr(0, at) + b +
                       "/track?id=123456789");
  for (int i = 0; i < 1500; ++i) {
    std::string in;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) {
      for (unsigned r = rng() % 30; r > 0; --r) in += static_cast<char>(0x28 + rng() % 0x58);
      in += kBreaks[rng() % (sizeof kBreaks / sizeof kBreaks[0])];
    }
    values.push_back(in);
  }
  for (const std::string &in : values) {
    ExpectValueDecodesAsByteByByte(in);
    if (HasFatalFailure()) return;
  }
}

// Body text is appended as byte by byte: random runs of text bytes, blanks,
// tabs, line breaks and control bytes, after every kind of last output, into
// buffers at every fill level and read position, so that runs meet the end
// of the buffer everywhere. The bytes consumed, the buffer's content, fill,
// read position and last kind must agree.
TEST(HtmlTextAppend, SameAsByteByByte) {
  html_scanner *a = html_init();
  html_scanner *b = html_init();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  static const char *const kPieces[] = {"offer", "a", "account!", "\xcf\xf0\xe8\xe2\xe5\xf2", " ", "  ",
                                        "\t", "\n", "\r", "\r\n", "\x01", "\x1f", "\x7f", "\xa0",
                                        "longerwordthanoneword", "x y z", "!", "\x20\x21",
                                        // Words with single spaces, which go eight bytes at
                                        // a time, and spaces at the edges of those eight.
                                        "one two three four five", "a b c d e f g h", " lead",
                                        "trail ", "seven77 eight888 "};
  std::mt19937 rng(4095);
  const int kinds[] = {HTML_NOUT, HTML_TEXT, HTML_UTEXT, HTML_WHITESPACE, HTML_NEWLINE};
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) text += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    if (rng() % 50 == 0) text.append(4000 + rng() % 200, 'q');
    // Fill level and read position of the buffer before the append.
    const uint32_t fill = rng() % 3 == 0 ? HTML_OUT_SIZE - static_cast<uint32_t>(rng() % 40)
                                         : static_cast<uint32_t>(rng() % HTML_OUT_SIZE);
    const uint32_t pos = static_cast<uint32_t>(rng() % (HTML_OUT_SIZE - fill + 1));
    const int last = kinds[rng() % 5];
    for (html_scanner *s : {a, b}) {
      std::memset(s->out, 'o', sizeof s->out);
      s->outpos = s->out + pos;
      s->outlen = fill;
      s->outlast = last;
    }
    const unsigned got = html_out_append_part(a, text.data(), static_cast<unsigned>(text.size()));
    const unsigned want = html_reference::AppendPart(b, text.data(), static_cast<unsigned>(text.size()));
    ASSERT_EQ(got, want) << "<" << text << "> fill " << fill << " at " << pos;
    ASSERT_EQ(a->outpos - a->out, b->outpos - b->out) << "<" << text << ">";
    ASSERT_EQ(a->outlen, b->outlen) << "<" << text << ">";
    ASSERT_EQ(a->outlast, b->outlast) << "<" << text << ">";
    ASSERT_EQ(std::string(a->outpos, a->outlen), std::string(b->outpos, b->outlen)) << "<" << text << ">";
  }
  html_free(a);
  html_free(b);
}

// The end of a text run found sixteen bytes at a time (SSE2) is the one found
// a byte at a time, and the first of either stop byte: every pair of stop
// bytes among all byte values, every length up to past two steps, the stop
// at each place, none, both, and runs that end at the edge of the buffer.
TEST(HtmlRunEnd, SixteenAtATimeSameAsByteByByte) {
  std::mt19937 rng(1022);
  for (int round = 0; round < 60000; ++round) {
    const char a = static_cast<char>(rng() % 256);
    const char b = rng() % 4 == 0 ? a : static_cast<char>(rng() % 256);
    const size_t len = rng() % 80;
    // A heap block of exactly the run, so that a load past its end is caught.
    std::vector<char> run(len);
    for (char &c : run) c = static_cast<char>(rng() % 256);
    for (char &c : run)
      if ((c == a || c == b) && rng() % 3 != 0) c = static_cast<char>(c + 1);
    if (len > 0 && rng() % 2 == 0) run[rng() % len] = rng() % 2 ? a : b;
    const char *p = run.data();
    const char *end = p + len;
    const char *want = end;
    for (const char *q = p; q < end; ++q)
      if (*q == a || *q == b) {
        want = q;
        break;
      }
    ASSERT_EQ(html_find_either_bytes(p, end, a, b), want) << "length " << len;
    ASSERT_EQ(html_find_either(p, end, a, b), want) << "length " << len << " stops "
                                                    << static_cast<int>(a) << " " << static_cast<int>(b);
  }
}

// A space or line feed appended inline does what html_out_append does with
// it: collapse after its own kind, compaction near the end of the buffer,
// a full buffer refused; every fill level and read position near the end.
TEST(HtmlBreakAppend, SameAsAppend) {
  html_scanner *a = html_init();
  html_scanner *b = html_init();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::mt19937 rng(1023);
  const int lasts[] = {HTML_NOUT, HTML_TEXT, HTML_UTEXT, HTML_WHITESPACE, HTML_NEWLINE};
  for (int i = 0; i < 20000; ++i) {
    const uint32_t fill = rng() % 2 == 0 ? HTML_OUT_SIZE - static_cast<uint32_t>(rng() % 4)
                                         : static_cast<uint32_t>(rng() % HTML_OUT_SIZE);
    const uint32_t room = HTML_OUT_SIZE - fill;
    // The read position often puts the end of the bytes at the buffer's end.
    const uint32_t pos = rng() % 2 == 0 && room > 0
                             ? room - static_cast<uint32_t>(rng() % std::min<uint32_t>(room, 3))
                             : static_cast<uint32_t>(rng() % (room + 1));
    const int last = lasts[rng() % 5];
    const int kind = rng() % 2 == 0 ? HTML_WHITESPACE : HTML_NEWLINE;
    for (html_scanner *s : {a, b}) {
      std::memset(s->out, 'o', sizeof s->out);
      s->outpos = s->out + pos;
      s->outlen = fill;
      s->outlast = last;
    }
    const int got = html_out_append_break(a, kind);
    const int want = html_out_append(b, kind == HTML_WHITESPACE ? " " : "\n", 1, kind);
    ASSERT_EQ(got, want) << "fill " << fill << " at " << pos << " last " << last;
    ASSERT_EQ(a->outpos - a->out, b->outpos - b->out) << "fill " << fill << " at " << pos;
    ASSERT_EQ(a->outlen, b->outlen) << "fill " << fill << " at " << pos;
    ASSERT_EQ(a->outlast, b->outlast) << "fill " << fill << " at " << pos;
    ASSERT_EQ(std::string(a->outpos, a->outlen), std::string(b->outpos, b->outlen));
  }
  html_free(a);
  html_free(b);
}

// Markup around the matches the lexer joins: "<" with known and unknown
// tag names of every length, in both cases, with each delimiter, after
// blanks and extra slashes; skipped values with both quotes, empty, with
// ">", "<" or a document type inside, line breaks, and lengths on both
// sides of the longest value taken whole; values and text long enough to
// cross the lexer's input window; text that fills the output buffer.
std::string JoinedMatchDocument(std::mt19937 &rng) {
  static const char *const kPieces[] = {
      "<b>", "</b>", "<B>", "</TD>", "<blockquote>", "</blockquote >", "<plaintext/>", "<h3>",
      "</h7>", "<a\thref=x>", "<br/>", "<br />", "<p\r\n>", "<p\r>", "<tr\n>", "< p>", "</ p>",
      "<//b>", "</", "<", "<x>", "<tables>", "<tab>", "<q:r>", "<img2>", "<frameset>", "<b",
      "<td class=\"c\">", "<td class='c'>", "<p style=\"\">", "<p style=''>",
      "<p title=\"a>b\">", "<p title=\"a<b\">", "<p title='it\"s'>", "<p title=\"x\r\ny\">",
      "<p title=\"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\">", "<p title=\"unended>",
      "<td width=\"10\"height='2'>", "<font face=arial>", "<p a=\"1\" b='2' c=3>",
      "<img src=\"i.png\" alt=\"a pic\">", "<a href=\"http://e.example/\">", "</a>",
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">",
      "<!-- c -->", "<!x>", "&amp;", "&#169;", "word", " ", "\r\n", "\xcf\xf0", "<script>a<b>c</script>",
      "<style>x</style>", "<head>", "<body>", "</body>", "<title>t</title>"};
  std::string doc;
  const int n = 5 + static_cast<int>(rng() % 150);
  for (int i = 0; i < n; ++i) {
    const unsigned pick = rng() % 50;
    if (pick == 0) {
      // A skipped value near the longest one taken whole.
      doc += "<p title=\"" + std::string(55 + rng() % 15, 'v') + (rng() % 2 ? "\">" : ">");
    } else if (pick == 1) {
      doc += "<p style='" + std::string(900 + rng() % 300, 's') + "'>";
    } else if (pick == 2) {
      // Text that fills the output buffer, so that a tag end meets it full.
      for (int k = 4000 + static_cast<int>(rng() % 200); k > 0; k -= 5) doc += "text ";
      doc += rng() % 2 ? "<p>" : "</td>";
    } else {
      doc += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    }
  }
  return doc;
}

// Whole scans with the joined matches and with every match taken one by
// one give the same text, word breaks, events, anchor flags and drains:
// over the fixtures and random documents, whole and in pieces, with small
// output buffers and in a one-byte charset.
TEST(HtmlJoinedMatches, WholeScansSameAsOneByOne) {
  HtmlEnv joined_env, single_env;
  html_set_one_by_one(single_env.html(), 1);
  std::vector<std::string> docs = Documents();
  std::mt19937 rng(1021);
  for (int i = 0; i < 400; ++i) docs.push_back(JoinedMatchDocument(rng));
  // Text that leaves the output buffer exactly full, or nearly, when a tag
  // ends: the tag end is taken again after the drain.
  for (const char *tag : {"<p>", "</p>", "<p class=\"c\">", "<b>", "</td >", "<br/>",
                          "<a href=\"http://x.example/\">", "<meta http-equiv=content-type "
                                                             "content=\"charset=koi8-r\">"})
    for (size_t len = HTML_OUT_SIZE - 2; len <= HTML_OUT_SIZE + 1; ++len)
      docs.push_back("<br>" + std::string(len, 'x') + tag + "after</p>");
  for (size_t d = 0; d < docs.size(); ++d) {
    for (int variant = 0; variant < 4; ++variant) {
      RunOptions opt;
      if (variant == 1) opt.chunks = {13, 1, 200, 7};
      if (variant == 2) {
        opt.chunks = {1};
        opt.out_size = 4;
      }
      if (variant == 3) opt.charset = "windows-1251";
      const HtmlRun a = joined_env.Run(docs[d], opt);
      const HtmlRun b = single_env.Run(docs[d], opt);
      ASSERT_TRUE(b.finished) << "document " << d << " variant " << variant;
      ASSERT_EQ(RunDifference(a, b), "") << "document " << d << " variant " << variant << "\n"
                                         << docs[d];
    }
  }
}

// The same through the message scanner: HTML parts of whole messages fed
// through qelsdk_lexer_scan_chunk give the same tokens both ways.
TEST(HtmlJoinedMatches, MessageTokensSameAsOneByOne) {
  scanner_test::ScannerEnv joined_env, single_env;
  html_set_one_by_one(single_env.scanner()->htmlscanner, 1);
  std::mt19937 rng(77);
  for (int i = 0; i < 150; ++i) {
    const std::string msg =
        "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/html; charset=utf-8\r\n\r\n" +
        JoinedMatchDocument(rng) + "\r\n";
    for (const std::vector<size_t> &chunks : {std::vector<size_t>{}, std::vector<size_t>{5, 64, 1}}) {
      scanner_test::Recorder a, b;
      const int ra = joined_env.Run(&a, msg, chunks);
      const int rb = single_env.Run(&b, msg, chunks);
      ASSERT_EQ(ra, rb) << "message " << i;
      ASSERT_FALSE(b.tokens.empty()) << "message " << i;
      ASSERT_EQ(a.Text(), b.Text()) << "message " << i << "\n" << msg;
    }
  }
}

}  // namespace
