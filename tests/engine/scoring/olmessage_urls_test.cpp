// URL and domain extraction: dotted words with their link prefix, the
// "domurls" pseudo-headers and the flag values of bodyDomains; the names
// found in a word checked against Python's re over the same pattern.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/scoring/message_fixture.h"
#include "foundation/olpcre.h"

namespace Orlinde {
namespace {

using orlinde_test::Hex;
using orlinde_test::RunPython;
using orlinde_test::ShowList;
using orlinde_test::SplitLines;
using orlinde_test::Unhex;
using Strings = std::vector<std::string>;
using Domains = std::map<std::string, int>;

// Entries come out in the order equal_range yields them, and the tests compare the whole list, so
// order and repeats both count.
Strings DomUrls(const OLMessage& m) {
  Strings out;
  const auto range = m.parsedMsg.headers.equal_range("domurls");
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

// Only feeds failure messages, as "name=value " pairs in map order.
std::string ShowDomains(const Domains& d) {
  std::string out;
  for (const auto& [k, v] : d) out += k + "=" + std::to_string(v) + " ";
  return out;
}

class UrlTest : public orlinde_test::MessageFixture {
 protected:
  // Passes pointer and length instead of a C string, so a NUL inside the text reaches the scanner;
  // the "NUL separates words" row depends on that.
  void Feed(OLMessage& m, const std::string& text) {
    m.getDomainsFromBodySection(text.data(), static_cast<unsigned>(text.size()));
  }
};

TEST_F(UrlTest, WordsPrefixesAndFlags) {
  const struct {
    const char* name;
    std::string text;
    Strings domurls;
    Domains domains;
  } cases[] = {
      {"no dot", "nothing to see here", {}, {}},
      {"src with single quotes", "<img src='www.Shop.com'>", {"src='www.shop.com"},
       {{"www.shop.com", 7}}},
      {"href with double quotes",
       "<a href=\"http://www.Example.com/path?q=1\">link</a>",
       {"href=\"http://www.example.com/path?q=1"}, {{"www.example.com", 7}}},
      {"upper-case HREF, blanks around =", "<a HREF = \"a.zz\">",
       {"href = \"a.zz"}, {{"a.zz", 6}}},
      {"lone mixed-case name, known top-level domain", " Example.ORG ", {"example.org"},
       {{"example.org", 3}}},
      {"lone name, unknown top-level domain", " foo.zz ", {"foo.zz"}, {{"foo.zz", 2}}},
      {"several names in one link", "http://sub.a.com/x/b.net",
       {"http://sub.a.com/x/b.net"}, {{"sub.a.com", 7}, {"b.net", 5}}},
      {"one-letter last label is no name", " a.b ", {"a.b"}, {}},
      {"trailing dot", "the end.", {"end."}, {}},
      {"NUL separates words", std::string("a.zz\0b.zz", 9), {"a.zz", "b.zz"},
       {{"a.zz", 2}, {"b.zz", 2}}},
      {"< stops the look-behind", "src<a.zz", {"a.zz"}, {{"a.zz", 2}}},
      {"prefix needs all its letters inside the text", "ref a.zz c b.zz",
       {"a.zz", "b.zz"}, {{"a.zz", 2}, {"b.zz", 2}}},
      {"gap up to the beginning gives no prefix", " \t=\"a.zz", {"a.zz"}, {{"a.zz", 2}}},
      {"word at the very beginning", "www.a.zz more", {"www.a.zz"}, {{"www.a.zz", 6}}},
      {"mail address is link-like", "mail bob@Mail.Example.NET now", {"bob@mail.example.net"},
       {{"mail.example.net", 7}}},
  };
  for (const auto& c : cases) {
    // Each row needs a new message, because the domurls entries and bodyDomains pile up over
    // successive calls.
    auto m = newMessage();
    Feed(*m, c.text);
    EXPECT_EQ(DomUrls(*m), c.domurls) << c.name << ": got " << ShowList(DomUrls(*m));
    EXPECT_EQ(m->parsedMsg.bodyDomains, c.domains)
        << c.name << ": got " << ShowDomains(m->parsedMsg.bodyDomains);
  }
}

TEST_F(UrlTest, DomainKeepsItsLargestValue) {
  const struct { const char* name; const char* domain; Strings texts; int want; } cases[] = {
      {"2 then 4", "b.zz", {" b.zz ", " http://a.zz/b.zz "}, 4},  // 4, not the union 6
      {"6 then 4 then 2", "c.zz", {" http://c.zz ", " http://a.zz/c.zz ", " c.zz "}, 6},
  };
  for (const auto& c : cases) {
    auto m = newMessage();
    for (const std::string& t : c.texts) Feed(*m, t);
    // A name that was never stored reads as 0 through operator[], so a lost name fails here as
    // well.
    EXPECT_EQ(m->parsedMsg.bodyDomains[c.domain], c.want) << c.name;
  }
}

TEST_F(UrlTest, NamesOfAWordMatchPythonRe) {
  const Strings texts = {
      "http://www.example.com/a/b.html?x=y.z",
      "href=\"https://login.bank-example.co.uk/.x./y..z\"",
      "a.b.c.d.e.f",
      "-x-.-y-._z_",
      "..double..dots..",
      "1.2.3.4:8080/path",
      "src='x.y'...z.w",
      "mixed.Case.COM/Other.Net",
  };
  std::string stdinText;
  // Hex keeps quotes and other special bytes intact on the way to Python and leaves one blank-free
  // token per text.
  for (const std::string& t : texts) stdinText += Hex(t) + "\n";
  // Prints one line per text: the distinct names in lower case, hex-coded and blank-separated, or
  // "-" when there are none, so that an empty result still yields a line and the line count
  // matches the texts.
  const auto r = RunPython(
      "import re, sys\n"
      "p = re.compile(rb'[a-z0-9_-]+\\.[a-z0-9._-]+[a-z0-9_-]', re.I)\n"
      "for line in sys.stdin.read().split():\n"
      "    t = bytes.fromhex(line)\n"
      "    print(' '.join(sorted(set(m.group(0).lower().hex() for m in p.finditer(t)))) or '-')\n",
      {}, stdinText);
  ASSERT_EQ(r.status, 0) << r.out;
  const Strings want = SplitLines(r.out);
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto m = newMessage();
    // Calls processUrls directly with a whole word, bypassing the splitting into words that Feed
    // goes through.
    m->processUrls(texts[i]);
    std::set<std::string> expected;
    if (want[i] != "-") {
      size_t start = 0;
      // Splits at blanks. For "6162 6364" the first end is 4 and the second is 9, the string's
      // size; start then becomes 10 and the loop ends.
      while (start <= want[i].size()) {
        size_t end = want[i].find(' ', start);
        if (end == std::string::npos) end = want[i].size();
        expected.insert(Unhex(want[i].substr(start, end - start)));
        start = end + 1;
      }
    }
    std::set<std::string> got;
    for (const auto& [k, v] : m->parsedMsg.bodyDomains) got.insert(k);
    EXPECT_EQ(got, expected) << texts[i];
    // The word is stored with its case kept here, whereas words that come through Feed are stored
    // in lower case.
    EXPECT_EQ(DomUrls(*m), Strings{texts[i]});
  }
}

// Many generated words, mostly of the bytes the name search turns on
// (name bytes of both cases, dots, runs of dots, a byte no name holds),
// against the regular expression the names are defined by: every name of
// a word is found, and the first one the expression finds is flagged first.
TEST_F(UrlTest, NamesOfGeneratedWordsMatchTheExpression) {
  const OLPcre pattern("[a-z0-9_-]+\\.[a-z0-9._-]+[a-z0-9_-]", "i");
  // The dot fills 3 of the 17 places, which makes dotted names and runs of dots frequent in short
  // words.
  static constexpr char kBytes[] = {'a', 'B', 'z', 'Z', '0', '9', '_', '-', '.', '.', '.',
                                    '/', '@', ':', '?', static_cast<char>(0xC3), '\0'};
  // The fixed seed makes each run generate the same words, so a failure can be repeated.
  std::mt19937 rng(4242);
  int withNames = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t length = 1 + rng() % 24;
    for (size_t i = 0; i < length; ++i) text += kBytes[rng() % sizeof kBytes];
    std::set<std::string> expected;
    std::string first;
    size_t offset = 0, start = 0, end = 0;
    // Each search resumes where the last match ended, giving non-overlapping names from left to
    // right. A match has at least four bytes, so offset moves forward and the loop ends.
    while (offset < text.size() && pattern.find(text, start, end, offset)) {
      std::string name = text.substr(start, end - start);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (first.empty()) first = name;
      expected.insert(name);
      offset = end;
    }
    auto m = newMessage();
    m->processUrls(text);
    std::set<std::string> got;
    for (const auto& [k, v] : m->parsedMsg.bodyDomains) got.insert(k);
    ASSERT_EQ(got, expected) << Hex(text);
    if (!first.empty()) {
      ++withNames;
      // Bit 2 marks the first name of a word. The lookup adds no key, as the sets were just found
      // equal.
      EXPECT_NE(m->parsedMsg.bodyDomains[first] & 2, 0) << Hex(text);
    }
  }
  EXPECT_GT(withNames, 300) << "the generated words must hold names";
}

class UrlAttachTest : public UrlTest {
 protected:
  // Turns on scan_attachments for the tests of this fixture, so that they differ from those of
  // UrlTest in this one option.
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"scan_attachments", "yes"}};
  }
};

// The three decoded texts, with the alternative part left out as
// "use_both_mimesections" off would.
void FillBodies(OLMessage& m) {
  m.passState.useBothMimeSections = false;
  m.parsedMsg.bodyDecoded = "see a.zz";
  m.parsedMsg.bodyAltDecoded = "or b.zz";
  m.parsedMsg.bodyAttachDecoded = "and c.zz";
}

TEST_F(UrlTest, DecodedTextsChosenByOptions) {
  auto m = newMessage();
  FillBodies(*m);
  m->getDomains();
  // Neither b.zz nor c.zz shows up: the alternative part is switched off, and attachments need the
  // option that UrlAttachTest sets.
  EXPECT_EQ(DomUrls(*m), Strings{"a.zz"});
  m->passState.useBothMimeSections = true;
  m->getDomains();  // runs again: bodyTokensSeen is not set
  // The first a.zz is left from the earlier call; the second run appends a.zz and b.zz to it.
  EXPECT_EQ(DomUrls(*m), (Strings{"a.zz", "a.zz", "b.zz"}));

  auto seen = newMessage();
  FillBodies(*seen);
  seen->parsedMsg.bodyTokensSeen = true;
  // A planted entry shows that getDomains neither adds to the map nor clears it once
  // bodyTokensSeen is set.
  seen->parsedMsg.bodyDomains["from.scan"] = 7;
  seen->getDomains();
  EXPECT_EQ(DomUrls(*seen), Strings{});
  EXPECT_EQ(seen->parsedMsg.bodyDomains.size(), 1u);
}

TEST_F(UrlAttachTest, AttachmentTextWithScanAttachments) {
  auto m = newMessage();
  FillBodies(*m);
  m->getDomains();
  EXPECT_EQ(DomUrls(*m), (Strings{"a.zz", "c.zz"}));
  EXPECT_EQ(m->parsedMsg.bodyDomains, (Domains{{"a.zz", 2}, {"c.zz", 2}}));
}

TEST_F(UrlTest, OddInputDoesNotCrash) {
  auto m = newMessage();
  // A null pointer with a non-zero length must be turned away before a byte is read.
  m->getDomainsFromBodySection(nullptr, 10);
  Feed(*m, "");
  Feed(*m, ".");
  Feed(*m, "....");
  Feed(*m, "href");
  Feed(*m, "=.");
  std::string big(70000, '.');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = "a<\"' \0x"[i % 7];
  Feed(*m, big);
  EXPECT_FALSE(DomUrls(*m).empty());
}

}  // namespace
}  // namespace Orlinde
