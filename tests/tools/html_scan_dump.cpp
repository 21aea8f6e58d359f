// Writes what the HTML scanner produces for every HTML body named on the
// command line (files, or directories whose *.html files are taken in name
// order), and for seeded random documents: the visible text with its word
// breaks, the tag, attribute, URL, empty-HREF and charset events, the anchor
// flag of each text chunk, the drains and the end state. Each body is
// scanned several ways: whole; in random pieces of 1..97 bytes; in pieces of
// one byte with a 7-byte output buffer; as windows-1251; and without tag
// callbacks. Two builds of the scanner that dump the same bytes for a corpus
// hand out the same results for it; diff the outputs when changing the HTML
// lexer or the scanner's result loop.
//
// usage: html_scan_dump [--seed N] [--random COUNT] PATH...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/dump_inputs.h"
#include "qelsdk/src/html_driver.h"

namespace {

using html_test::HtmlEnv;
using html_test::HtmlRun;
using html_test::RunOptions;

using dump_inputs::ReadFile;

void Collect(const std::string &path, std::vector<std::string> *files) {
  dump_inputs::Collect("html_scan_dump", path, ".html", files);
}

void Escape(const std::string &t, std::string *out) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : t) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      *out += static_cast<char>(c);
    } else {
      *out += '\\';
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    }
  }
}

// Markup that reaches every path of the lexer and the result loop: tag
// names with each delimiter, end tags, attributes of every family with
// each quote, bare and broken values, references, comments, declarations,
// META charsets, script and style, line breaks of both kinds, stray bytes.
std::string RandomDocument(std::mt19937 &rng) {
  static const char *const kPieces[] = {
      "<p>", "</p>", "<b>", "</b>", "<br>", "<br/>", "<br />", "<td>", "</td >", "<tr\r\n>",
      "<table\twidth=\"1\">", "<a href=\"http://www.example.com/x?a=1&amp;b=2\">", "</a>",
      "<a\nhref='http://ex.org/'>", "<a href=http://bare.example.net/p>", "<a href=\"\">",
      "<a href = \"mailto:u@example.com\">", "<a href=>", "</a >", "<a/", "</ a>",
      "<img src='http://img.example.org/i.png' alt=\"\xe0\xe1 pic\">", "<img alt=word more>",
      "<img alt=' two  words '>", "<img src=\"x.png\"/>", "<img src=\"x\" / >", "<!-- c -->",
      "<!--", "-->", "<!doctype html>", "<!X>", "&amp;", "&nbsp;", "&#169;", "&#x263A;", "&#32;",
      "&#99999999999;", "&euro;", "&bogus;", "&", " ", "  ", "\r\n", "\n", "\r", "\t", "word",
      "Words", "\xcf\xf0\xe8", "\xe9\xe8", "\x80\x98\xff", "\xa0", "<style>p{}</style>",
      "<script>x<y</script>", "<script type=\"t\">a</b></script >",
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">",
      "<meta http-equiv=content-type content='charset=windows-1251'>",
      "<meta http-equiv=\"con\r\ntent-type\" content=\"text/html; charset='iso-8859-5'\">",
      "<meta content=\"x\" name=y>", "<title>t\xe4</title>", "<div class=x>", "</div>",
      "<div class=\"a b\" id='c'>", "<div class=\"unterminated>", "<span style=\"x\">y</span>",
      "<font face=arial color=red>", "</font>", "<input checked disabled value=\"v\">",
      "<option selected >", "<x:y a=b>", "<foo bar=\"baz\">", "</foo>", "<h1>", "</h2>",
      "<ul><li>i</li></ul>", "<html>", "</html>", "<head>", "</head>", "<body bgcolor=\"#fff\">",
      "</body>", "<frameset>", "</frameset>", "<form action=\"/post\">", "<object data=d.swf>",
      "<base href=\"http://base.example/\">", "<td background=\"b.gif\">", "<", ">", "\"", "'",
      "< p>", "<1>", "<a_b>", "<b\xe9>", "<p a=\"1\"b=\"2\">", "<p a='\"'>", "<p a=\"'\">",
      "<p =x>", "<p a==b>", "<p a=\"x\" _ >", "<p\r>", "<p\r\n\r\n>", "</p\r\n>",
      "<p title=\"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\">",
      "<p class='a<!DOCTYPE HTML PUBLIC \"-//W3C//DTD\">'>", "<p title=\"a>b\">",
      "<p title=\"\">", "<p title=''>", "<p title=\"x\r\ny\">", "<td width=\"10\"height='2'>",
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">"};
  std::string doc;
  const int n = 5 + static_cast<int>(rng() % 160);
  for (int i = 0; i < n; ++i) {
    if (rng() % 40 == 0) {
      // A long value or text run, to cross the lexer's input window.
      const size_t len = 900 + rng() % 300;
      doc += (rng() % 2) ? "<a href=\"http://long.example.com/" : "<p title=\"";
      doc += std::string(len, static_cast<char>('a' + rng() % 26));
      doc += "\">";
    } else {
      doc += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    }
  }
  return doc;
}

std::string DumpRun(const HtmlRun &r) {
  std::string out = "text ";
  Escape(r.text, &out);
  out += '\n';
  for (const std::string &e : r.events) {
    out += "ev ";
    Escape(e, &out);
    out += '\n';
  }
  out += "anchors ";
  for (int f : r.anchor_flags) out += f ? '1' : '0';
  out += "\nend error " + std::to_string(r.error) + " chunk " + std::to_string(r.chunk_error) +
         " limited " + std::to_string(r.limited) + " skipped " + std::to_string(r.skipped) +
         " finished " + std::to_string(r.finished) + " eouts " + std::to_string(r.eouts) + '\n';
  return out;
}

void DumpBody(HtmlEnv &env, const std::string &name, const std::string &body, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<size_t> pieces;
  for (int i = 0; i < 64; ++i) pieces.push_back(1 + rng() % 97);
  struct Way {
    const char *label;
    RunOptions opt;
  };
  std::vector<Way> ways;
  ways.push_back({"whole", RunOptions()});
  {
    RunOptions o;
    o.chunks = pieces;
    ways.push_back({"pieces", o});
  }
  {
    RunOptions o;
    o.chunks = {1};
    o.out_size = 7;
    ways.push_back({"bytes-out7", o});
  }
  {
    RunOptions o;
    o.charset = "windows-1251";
    ways.push_back({"cp1251", o});
  }
  {
    RunOptions o;
    o.tag_callbacks = false;
    ways.push_back({"nocallbacks", o});
  }
  for (const Way &w : ways) {
    std::string out = "== " + name + " " + w.label + "\n" + DumpRun(env.Run(body, w.opt));
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
  unsigned seed = 1;
  int random_count = 300;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--random") == 0 && i + 1 < argc) {
      random_count = std::atoi(argv[++i]);
    } else {
      Collect(argv[i], &files);
    }
  }
  HtmlEnv env;
  for (const std::string &f : files) {
    std::string body;
    if (!ReadFile(f, &body)) {
      std::fprintf(stderr, "html_scan_dump: cannot read %s\n", f.c_str());
      return 1;
    }
    DumpBody(env, f.substr(f.find_last_of('/') + 1), body, seed);
  }
  std::mt19937 rng(seed);
  for (int i = 0; i < random_count; ++i)
    DumpBody(env, "random" + std::to_string(i), RandomDocument(rng), seed + static_cast<unsigned>(i));
  return 0;
}
