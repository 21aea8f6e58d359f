// The message's header parser: head cut, unfolding and the header map,
// checked against Python's email package on the MIME corpus and on crafted
// heads, plus the buffer limits and odd input.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "scoring/olmessageparse.h"

namespace Orlinde {
namespace {

using HeaderMap = std::multimap<std::string, std::string>;
using orlinde_test::Hex;
using orlinde_test::RunPython;
using orlinde_test::RunPythonScript;
using orlinde_test::PeerScript;
using orlinde_test::SplitLines;
using orlinde_test::TempDir;
using orlinde_test::Unhex;
using orlinde_test::WriteFile;

// Runs one message through a fresh parser, so no state carries over between calls. The length goes
// along with the pointer, so bytes after a NUL still belong to the input. A failed return code is
// only recorded with EXPECT, because gtest's ASSERT macros need a function returning void; the map
// is returned either way.
HeaderMap Parse(const std::string& message, const std::string& prefix = "") {
  OLMessageParse parse;
  HeaderMap headers;
  EXPECT_EQ(parse.extract_headers_from_buf(headers, message.data(),
                                           static_cast<unsigned>(message.size()), prefix),
            1);
  return headers;
}

// Brackets around name and value make stray blanks, tabs and line feeds show up in a failure
// message.
std::string Show(const HeaderMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += "  [" + k + "] = [" + v + "]\n";
  return out;
}

// Python's header list of the message in `path` as a header map; a
// "content-" header also appears under "mime-" + name. False when the peer
// does not cover the message.
bool PeerHeaders(const std::string& path, HeaderMap& out) {
  const auto r = RunPythonScript(PeerScript("header_peer.py"), {"headers", path});
  EXPECT_EQ(r.status, 0) << r.out;
  // rfind with position 0 tests only the start of the output, so a SKIP further on does not count.
  if (r.out.rfind("SKIP", 0) == 0) return false;
  for (const std::string& line : SplitLines(r.out)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      ADD_FAILURE() << "bad peer line " << line;
      continue;
    }
    // Both halves arrive as hex, so a tab or line feed inside a value, as in "Hello\tWorld",
    // cannot be taken for the separator or the end of a line.
    const std::string name = Unhex(line.substr(0, tab));
    const std::string value = Unhex(line.substr(tab + 1));
    // Entries are added without clearing `out`, so callers pass an empty map. A multimap keeps
    // equal keys in insertion order and compares them in that order, so two Received headers must
    // also come in the peer's order.
    out.emplace(name, value);
    if (name.rfind("content-", 0) == 0) out.emplace("mime-" + name, value);
  }
  return true;
}

// The messages of a directory whose names end in `suffix`.
std::vector<std::string> MessagesIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception; CompareWithPeer then fails on its count.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string path = entry.path().string();
    // The size test must come first: for a path shorter than the suffix the unsigned subtraction
    // would wrap and compare would throw.
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(path);
    }
  }
  return out;
}

void CompareWithPeer(const std::vector<std::string>& paths) {
  int compared = 0;
  for (const std::string& path : paths) {
    const std::string message = orlinde_test::ReadFile(path);
    const HeaderMap got = Parse(message);  // every message, covered or not, without a crash
    HeaderMap want;
    if (!PeerHeaders(path, want)) continue;
    EXPECT_EQ(got, want) << path << "\ngot:\n" << Show(got) << "want:\n" << Show(want);
    ++compared;
  }
  // Without this check an empty list, or one the peer skips entirely, would pass with nothing
  // compared.
  EXPECT_GT(compared, 0);
}

TEST(HeaderParse, CorpusMatchesPythonEmail) {
  CompareWithPeer(MessagesIn(std::string(ORLINDE_TEST_DATA) + "/mime", ".eml"));
}

// Python's own e-mail test messages: odd real-world heads.
TEST(HeaderParse, PythonTestMessagesMatchPythonEmail) {
  const auto r = RunPython(
      "import os, test.test_email\n"
      "print(os.path.join(os.path.dirname(test.test_email.__file__), 'data'))\n");
  if (r.status != 0) GTEST_SKIP() << "Python's test suite is not installed";
  CompareWithPeer(MessagesIn(SplitLines(r.out).at(0), ".txt"));
}

TEST(HeaderParse, CraftedHeadsMatchPythonEmail) {
  const char* const heads[] = {
      "Subject: first\n\tsecond\nTo: a@b.c\n\nbody\n",
      "Subject: one\r\n two\r\n  three\r\nFrom: x@y.z\r\n\r\nbody: not a header\r\n",
      "Content-Type: text/plain\nCONTENT-Transfer-Encoding:  8bit  \nX-Empty:\n\n",
      "Received: from a\n by b\nReceived: from c\n by d\n\t(e)\n\n",
      "X-Colon: a: b: c\nX-Tabs:\t\tvalue\t\n\nZ: body\n",
  };
  TempDir tmp("orlinde_hdr");
  for (const char* head : heads) {
    const std::string path = tmp.file("m.eml");
    ASSERT_TRUE(WriteFile(path, head));
    HeaderMap want;
    // Unlike in CompareWithPeer, a skipped message is a failure here: each crafted head must be
    // one the peer covers.
    ASSERT_TRUE(PeerHeaders(path, want)) << head;
    const HeaderMap got = Parse(head);
    EXPECT_EQ(got, want) << head << "\ngot:\n" << Show(got) << "want:\n" << Show(want);
  }
}

// The wanted maps are written by hand. In the NUL case the 18 bytes include the NUL and all that
// follows; "B: x" has no line feed before the NUL, so it is dropped like any unterminated last
// line and only "a" remains.
TEST(HeaderParse, CasesPythonDoesNotCover) {
  const struct {
    const char* name;
    std::string message;
    HeaderMap want;
  } cases[] = {
      {"no blank line: all head, text after the last LF dropped",
       "A: 1\nB: 2\nC: unterminated", {{"a", "1"}, {"b", "2"}}},
      {"line without colon skipped", "A: 1\nnot a header\nB: 2\n\n", {{"a", "1"}, {"b", "2"}}},
      {"folded tab joins directly", "Subject: Hello\n\tWorld\n\n", {{"subject", "Hello\tWorld"}}},
      {"NUL ends the head", std::string("A: 1\nB: x\0y\nC: 3\n\n", 18), {{"a", "1"}}},
      {"empty message", "", {}},
      {"only a blank line", "\n\nA: body\n", {}},
      // Python takes a line of blanks as a continuation; here it is the
      // blank line that ends the head.
      {"blank line of CR and blanks", "A: 1\n\r \t\nB: 2\n", {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    const HeaderMap got = Parse(c.message);
    EXPECT_EQ(got, c.want) << c.name << "\ngot:\n" << Show(got) << "want:\n" << Show(c.want);
  }
}

TEST(HeaderParse, PrefixIsLowerCasedWithName) {
  // With a prefix the wanted map holds "orig-content-type" alone, without the "mime-" copy that an
  // unprefixed content header gets.
  const HeaderMap got = Parse("Content-Type: text/html\nTo: t@x\n\n", "Orig-");
  const HeaderMap want = {{"orig-content-type", "text/html"}, {"orig-to", "t@x"}};
  EXPECT_EQ(got, want) << Show(got);
}

// The head is read into 5000-byte buffers: a header whose line feed lies
// at byte 4998 is stored, one whose line feed lies at byte 4999 is not.
TEST(HeaderParse, HeadCutAt4999Bytes) {
  for (const size_t lastLf : {4998u, 4999u, 5000u, 12000u}) {
    const std::string last = "X-Last: v\n";
    std::string pad = "X-Pad: ";
    // Sizes the padding so that the line feed of X-Last falls exactly on lastLf. For 4998 that is
    // 4981 letters: the pad line takes 7 + 4981 + 1 = 4989 bytes, and the 10 bytes of `last` fill
    // 4989 to 4998.
    pad.append(lastLf + 1 - last.size() - pad.size() - 1, 'a');
    pad += '\n';
    const std::string message = pad + last + "\nbody\n";
    ASSERT_EQ(message.find("v\n") + 1, lastLf);
    const HeaderMap got = Parse(message);
    // The pad line's own line feed lies 10 bytes before lastLf: at 4988, 4989 and 4990 it is
    // stored, at 11990 it is not.
    EXPECT_EQ(got.count("x-pad"), lastLf - last.size() < 4999 ? 1u : 0u) << lastLf;
    EXPECT_EQ(got.count("x-last"), lastLf <= 4998 ? 1u : 0u) << lastLf;
  }
}

TEST(HeaderParse, UnfoldStaysInsideItsBuffer) {
  OLMessageParse parse;
  char src[] = "Subject: a long\n\tcontinued value\nTo: x\n";
  const struct { unsigned size; const char* want; } cases[] = {
      {1, ""}, {8, "Subject"}, {100, "Subject: a long\tcontinued value\nTo: x\n"}};
  for (const auto& c : cases) {
    // Eight guard bytes follow the size the parser is told, so a write past the end shows up as a
    // changed "#".
    std::string dst(c.size + 8, '#');
    const int n = parse.unfold_headers(dst.data(), c.size, src);
    EXPECT_EQ(std::string(dst.data(), static_cast<size_t>(n)), c.want) << c.size;
    // The terminator counts towards the size: 8 bytes hold the 7 letters of "Subject" and the NUL,
    // and size 1 holds the NUL alone.
    EXPECT_EQ(dst[static_cast<size_t>(n)], '\0');
    EXPECT_EQ(dst.substr(c.size), std::string(8, '#')) << "written past the buffer, size " << c.size;
  }
  char nothing[4] = "xyz";
  // A null source gives length 0 and still terminates the buffer, overwriting the "x".
  EXPECT_EQ(parse.unfold_headers(nothing, sizeof nothing, nullptr), 0);
  EXPECT_EQ(nothing[0], '\0');
}

TEST(HeaderParse, HeaderInfoAndBodyGathering) {
  OLMessageParse parse;
  std::string name = "keep", value = "keep";
  EXPECT_EQ(parse.get_header_info("no colon here\n", name, value), 0);
  // A line without a colon leaves both outputs untouched.
  EXPECT_EQ(name + value, "keepkeep");
  EXPECT_EQ(parse.get_header_info("A:b:c\n", name, value), 1);
  EXPECT_EQ(name, "A");
  // Only the first colon splits. The name keeps its case and the value its line feed, unlike the
  // entries Parse returns.
  EXPECT_EQ(value, "b:c\n");

  std::string body;
  EXPECT_EQ(OLMessageParse::build_body("ab", 2, &body), 0);
  // Each call appends to the string by length, so the NUL is kept and the total is 2 + 3 = 5
  // bytes; a null target is accepted and also returns 0.
  EXPECT_EQ(OLMessageParse::build_body(std::string("c\0d", 3).data(), 3, &body), 0);
  EXPECT_EQ(OLMessageParse::build_body("x", 1, nullptr), 0);
  EXPECT_EQ(body, std::string("abc\0d", 5));
}

TEST(HeaderParse, RandomBytesDoNotCrash) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(2108);
  const char alphabet[] = "ab:\r\n\t \0\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string m(rng() % 6000, 'x');
    // Subtracting 1 leaves out only the literal's closing NUL; the NUL written before \xff stays
    // in the alphabet.
    for (char& c : m) c = alphabet[rng() % (sizeof alphabet - 1)];
    const HeaderMap got = Parse(m);
    for (const auto& [k, v] : got) {
      ASSERT_EQ(k.find('\n'), std::string::npos);
      // Name and value are cut from one head of at most 4999 bytes, and the empty prefix adds
      // nothing to the name.
      ASSERT_LT(k.size() + v.size(), 5000u);
    }
  }
}

}  // namespace
}  // namespace Orlinde
