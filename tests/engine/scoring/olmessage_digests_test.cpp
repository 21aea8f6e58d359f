// Message digests: the body pre-hash, body hash and link fingerprint of
// every message of Python's e-mail test corpus against hashlib.md5 over the
// prescribed inputs (tests/tools/digest_peer.py), the score/date digest and
// the own-score header against hashlib, the digest keys of whole messages,
// the burst hand-off and the newsletter check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"
#include "engine/scoring/message_fixture.h"
#include "engine/scoring/rule_borrow.h"
#include "foundation/olpcre.h"
#include "foundation/olutils.h"
#include "scoring/olmessagedigests.h"

namespace Orlinde {
namespace {

using orlinde_test::Hex;
using orlinde_test::PeerScript;
using orlinde_test::ReadFile;
using orlinde_test::RunPython;
using orlinde_test::RunPythonScript;

constexpr const char* kCorpus = "/usr/lib/python3.11/test/test_email/data";

class DigestTest : public orlinde_test::MessageFixture {
 protected:
  // Digests of `body` as compute_messageHash and compute_messageHash2 make
  // them on a fresh message.
  std::vector<std::string> engineDigests(const std::string& body) {
    auto m = newMessage();
    m->parsedMsg.body = body;
    m->compute_messageHash();
    m->compute_messageHash2();
    const auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    return {dash(m->digestSet.messageHash), dash(m->digestSet.messageHash2),
            dash(m->digestSet.fingerprint2)};
  }
  std::vector<std::vector<std::string>> peerDigests(const std::vector<std::string>& bodies) {
    std::string input;
    const int scansize = engine->passOptions().message_scansize;
    for (const std::string& b : bodies) input += std::to_string(scansize) + " " + Hex(b) + "\n";
    const auto r = RunPythonScript(PeerScript("digest_peer.py"), {}, input);
    std::vector<std::vector<std::string>> out;
    if (r.status != 0) return out;
    std::istringstream lines(r.out);
    std::string a, b, c;
    while (lines >> a >> b >> c) out.push_back({a, b, c});
    return out;
  }
};

TEST_F(DigestTest, BodyDigestsOfTheEmailCorpusMatchHashlib) {
  if (!std::filesystem::is_directory(kCorpus)) GTEST_SKIP() << "no Python e-mail test corpus";
  std::vector<std::string> names, bodies;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    if (entry.path().filename().string().rfind("msg_", 0) == 0) names.push_back(entry.path());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string text = ReadFile(name);
    auto m = newMessage();
    unsigned score = 0;
    ASSERT_EQ(m->computeScore(text.data(), static_cast<unsigned>(text.size()), &score), 0) << name;
    bodies.push_back(m->parsedMsg.body);
  }
  // Bodies with phone numbers, links, entities and escapes of their own.
  bodies.push_back("Call 555-123-4567 now");
  bodies.push_back("see http://www3.Example.com/a/b/c.html and www.example.com/x/y.html?z");
  bodies.push_back("&lt;a href=&quot;http%3A//host.example/dir/f&quot;&gt; &#65;&#x42;");
  bodies.push_back("  just words\r\n");
  const auto want = peerDigests(bodies);
  if (want.empty()) GTEST_SKIP() << "python3 digest peer not available";
  ASSERT_EQ(want.size(), bodies.size());
  int withLinks = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const auto got = engineDigests(bodies[i]);
    EXPECT_EQ(got, want[i]) << (i < names.size() ? names[i] : "extra body " + std::to_string(i))
                            << ": got " << got[0] << " " << got[1] << " " << got[2];
    withLinks += got[2] != "-";
  }
  EXPECT_GT(withLinks, 3) << "the corpus exercises the link fingerprint";
}

TEST_F(DigestTest, DigestEdgeCases) {
  // Three words, the middle one a phone number: the ten digits and "3".
  EXPECT_EQ(engineDigests("call 555-123-4567 today")[0],
            OLUtils::getMD5(std::string("5551234567") + "3").substr(0, 16));
  // No phone number, no link: the body hash only.
  const auto plain = engineDigests("hello there");
  EXPECT_EQ(plain[0], "-");
  EXPECT_EQ(plain[1], OLUtils::getMD5(std::string("hello there")).substr(0, 16));
  // Same host (one with a www prefix and digit), paths differing only in
  // directory names: the same fingerprint input.
  const std::string f = engineDigests("http://www2.example.com/aa/bb/page.html")[2];
  EXPECT_EQ(f, engineDigests("http://example.com/xx/yy/page.html")[2]);
  EXPECT_EQ(f, OLUtils::getMD5(std::string("example.com/-/-/page.html")));
  // A usable pre-hash is kept; the empty-input digest is computed again.
  auto m = newMessage();
  m->parsedMsg.body = "call 555-123-4567 today";
  m->digestSet.messageHash = "0123456789abcdef";
  m->compute_messageHash();
  EXPECT_EQ(m->digestSet.messageHash, "0123456789abcdef");
  m->digestSet.messageHash = OLMessageDigests::kEmptyDigest;
  m->compute_messageHash();
  EXPECT_NE(m->digestSet.messageHash, OLMessageDigests::kEmptyDigest);
  EXPECT_EQ(m->compute_messageHash2(), 0) << "no link";
  m->digestSet.fingerprint2 = "x";
  EXPECT_EQ(m->compute_messageHash2(), 2);
}

TEST_F(DigestTest, ScoreDateHashAndOwnScoreHeaderMatchHashlib) {
  const std::string key = engine->passOptions().score_hash_key;
  const std::string date = "Tue, 15 Nov 1994 08:12:31 +0200";
  const auto r = RunPython(
      "import hashlib, sys\nprint(hashlib.md5(('87' + sys.argv[1] + sys.argv[2]).encode())."
      "hexdigest())\n",
      {date, key});
  if (r.status != 0) GTEST_SKIP() << "python3 not available";
  const std::string want = r.out.substr(0, 32);

  auto m = newMessage();
  EXPECT_EQ(m->scoredatehash(87), "") << "no Date header";
  m->parsedMsg.headers.emplace("date", "  " + date + " ");
  EXPECT_EQ(m->scoredatehash(87), want);

  struct Case {
    const char* label;
    std::string head;
    bool want;
    int score;
  } cases[] = {
      {"written by this system",
       "Date: " + date + "\nX-Orlinde-Score: 87\nX-Orlinde-1: " + want + "\n\nbody", true, 87},
      {"CR LF lines, letters after the digits",
       "date: " + date + "\r\nx-orlinde-score: 87abc\r\nX-ORLINDE-1: " + want + "\r\n\r\nbody",
       true, 87},
      {"another score", "Date: " + date + "\nX-Orlinde-Score: 88\nX-Orlinde-1: " + want + "\n\n",
       false, 0},
      {"header in the body", "Date: " + date + "\n\nX-Orlinde-Score: 87\nX-Orlinde-1: " + want,
       false, 0},
      {"no date", "X-Orlinde-Score: 87\nX-Orlinde-1: " + want + "\n\n", false, 0},
      {"a NUL ends the scan",
       "Date: " + date + "\nX-Orlinde-Score: 87\n" + std::string(1, '\0') + "X-Orlinde-1: " + want,
       false, 0},
  };
  for (const Case& c : cases) {
    auto msg = newMessage();
    int score = -1;
    EXPECT_EQ(msg->checkOrlinde1(c.head.data(), static_cast<unsigned>(c.head.size()), score),
              c.want)
        << c.label;
    if (c.want) {
      EXPECT_EQ(score, c.score) << c.label;
    }
  }
}

// The own-score header scan walks the head from line to line. Against a
// walk written byte by byte as the scan reads a head (a line's first byte
// decides; the rest of a line is passed over up to its line feed; a blank
// line, a NUL byte or the end stops), over random heads of Date and
// X-Orlinde lines in any case, CR LF and bare LF line ends, blank lines,
// NUL bytes and lengths that cut a line short: the same header values in
// the same order.
TEST_F(DigestTest, OwnScoreHeaderScanReadsTheHeadAsAByteWalk) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const auto reference = [](const std::string& text, unsigned length) {
    Entries out;
    const auto startsAt = [&](unsigned at, const std::string& prefix) {
      if (at + prefix.size() > length) return false;
      for (size_t k = 0; k < prefix.size(); ++k) {
        const char c = text[at + k];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[k]) return false;
      }
      return length - at - prefix.size() >= 2;
    };
    const auto rest = [&](unsigned at) {
      unsigned e = at;
      while (e < length && text[e] != '\n' && text[e] != '\0') ++e;
      return text.substr(at, e - at);
    };
    unsigned i = 0;
    bool lineStart = true;
    while (i < length && text[i] != '\0') {
      if (!lineStart) {
        lineStart = text[i] == '\n';
        ++i;
        continue;
      }
      const char c = text[i];
      if (c == '\n') break;
      if (c == '\r') {
        ++i;
        continue;
      }
      if ((c == 'D' || c == 'd') && startsAt(i, "date:")) {
        i += 5;
        out.emplace_back("date", rest(i));
        lineStart = false;
        continue;
      }
      if (c == 'X' || c == 'x') {
        if (startsAt(i, "x-orlinde-1:")) {
          i += 12;
          out.emplace_back("x-orlinde-1", rest(i));
        }
        if (startsAt(i, "x-orlinde-score:")) {
          i += 16;
          out.emplace_back("x-orlinde-score", rest(i));
        }
        lineStart = false;
        continue;
      }
      lineStart = false;
      ++i;
    }
    return out;
  };
  const std::vector<std::string> pieces = {
      "Date: Tue, 15 Nov 1994", "date:", "DATE:x", "Dat", "d", "X-Orlinde-1: abc",
      "x-orlinde-1:x-orlinde-score: 9", "X-ORLINDE-SCORE: 87", "x-orlinde-", "X", "Received: a",
      "Subject: date: no", " folded", "\r\n", "\n", "\n", "\r", "\r\n\r\n", std::string(1, '\0'),
      "\t", ":", "  ", "x-orlinde-score:", "date: \xE9\xFF"};
  std::mt19937 rng(20261221);
  size_t found = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string head;
    const size_t count = 1 + rng() % 24;
    for (size_t k = 0; k < count; ++k) head += pieces[rng() % pieces.size()];
    const auto length = static_cast<unsigned>(rng() % 4 == 0 ? rng() % (head.size() + 1)
                                                             : head.size());
    // Bytes past the length are not read: the text is cut there.
    const std::string text = head.substr(0, length) + "date: past the end\n";
    auto m = newMessage();
    int score = -1;
    m->checkOrlinde1(text.data(), length, score);
    Entries got;
    for (const char* name : {"date", "x-orlinde-1", "x-orlinde-score"}) {
      const auto range = m->parsedMsg.headers.equal_range(name);
      for (auto it = range.first; it != range.second; ++it) got.emplace_back(it->first, it->second);
    }
    Entries want = reference(text, length);
    // The multimap keeps each name's values in order, the names sorted.
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(got, want) << "head \"" << text.substr(0, length) << "\"";
    found += want.size();
  }
  EXPECT_GT(found, 1000u) << "the heads must hold header lines";
}

TEST_F(DigestTest, DigestKeysOfWholeMessages) {
  const std::string text =
      "From: a@example.com\nSubject: offer\n\nCall 555-123-4567 or see http://x.example/a\n";
  auto m = newMessage();
  const std::string key = m->compute_messageHash(text.data(), static_cast<unsigned>(text.size()));
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key, m->digestSet.messageHash);
  EXPECT_FALSE(m->passState.ruleSnapshot) << "the rule copy is given back";

  auto twoPart = newMessage();
  const std::string body = "Call 555-123-4567 or see http://x.example/a\n";
  EXPECT_EQ(twoPart->compute_messageHash("From: a@example.com\nSubject: offer",
                                         body.data(), static_cast<unsigned>(body.size())),
            key)
      << "header and body apart give the same key";

  auto empty = newMessage();
  EXPECT_EQ(empty->compute_messageHash("", 0), "") << "the digest of nothing is no key";

  OLEngine idle(dir.path());
  OLMessage cold(idle);
  EXPECT_EQ(cold.compute_messageHash(text.data(), static_cast<unsigned>(text.size())), "")
      << "engine not initialised";
}

// An engine whose burst table answers from a script, to see which digest
// decides.
class BurstEngine : public OLEngine {
 public:
  using OLEngine::OLEngine;
  std::string digestBurstAnswer(const std::string& digest, const std::string& sender) override {
    asked.push_back(digest + "/" + sender);
    const auto it = answers.find(digest);
    return it == answers.end() ? "" : it->second;
  }
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;
};

TEST(DigestBurstTest, LastAnswerDecides) {
  orlinde_test::TempDir dir("orlinde_burst");
  ASSERT_FALSE(orlinde_test::BuildRuleFiles(orlinde_test::TestRuleSource(), dir.path()).empty());
  BurstEngine e(dir.path());
  ASSERT_EQ(e.setOption("burst_detect_mask", "66", true), 0);  // 0x42
  ASSERT_EQ(e.initialize(), 0);
  e.answers = {{"msgbl", "bulk"}, {"blue", "defer"}};
  {
    OLMessage m(e);
    m.stageVerdicts.burstSender = "s@example.com";
    m.digestSet.digestShingles = std::string(120, 'a');
    m.digestSet.digestMsgbl = "msgbl";
    m.digestSet.digestBlueprint = "blue";  // not selected by 0x42
    m.addDigestToMap();
    ASSERT_EQ(e.asked.size(), 11u) << "ten shingle pieces, then the msgbl digest";
    EXPECT_EQ(e.asked.front(), std::string(12, 'a') + "/s@example.com");
    EXPECT_TRUE(m.stageVerdicts.burstBulk);
    EXPECT_FALSE(m.stageVerdicts.burstDefer);
  }
  e.asked.clear();
  {
    OLMessage m(e);
    m.digestSet.digestShingles = std::string(119, 'a');  // not 120 long: skipped
    m.addDigestToMap();
    EXPECT_TRUE(e.asked.empty());
    EXPECT_FALSE(m.stageVerdicts.burstBulk || m.stageVerdicts.burstDefer);
  }
}

// The message hashes search their link and phone-number expressions only
// from the places nextLinkStart() and nextPhoneStart() give, and stop when
// they give none: every search must find what a search of the whole text
// finds. Texts mix links in every letter case, near-links ("htt", "ww."),
// digit runs of every length and signs around them.
TEST(DigestSkipTest, SearchesFromTheSkipPlacesFindEveryMatch) {
  const OLPcre phone("[\\W1](\\d{3})\\W{1,3}(\\d{3})\\W{1,3}(\\d{4})", "i");
  const OLPcre linkText("((?:https?://?|www\\d{0,3}\\.)\\W{0,256}[\\w:\\@\\./\\-]{1,256})", "i");
  const OLPcre link("(https?://?|www\\d{0,3}\\.)[^\\s>\"']{1,2000}", "i");
  const struct {
    const OLPcre* re;
    size_t (*skip)(const std::string&, size_t, void*);
  } searches[] = {{&phone, &OLMessageDigests::nextPhoneStart},
                  {&linkText, &OLMessageDigests::nextLinkStart},
                  {&link, &OLMessageDigests::nextLinkStart}};
  const std::vector<std::string> pieces = {
      "http://", "HTTPS://", "hTtP:/", "www.", "WWW3.", "wWw12.", "htt", "ww.", "h", "w", "H", "W",
      "example.com", "/path", "1", "12", "123", "1234", "555", "(555)", "-", " ", ".", "\n", "+1 ",
      "call ", "x", "\xE9", ">", "\"", "'", "@", "_"};
  std::mt19937 rng(20261220);
  size_t found = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t count = 1 + rng() % 30;
    for (size_t i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    for (const auto& search : searches) {
      std::vector<std::vector<std::string>> skipped, whole;
      const int n = search.re->match_all(text, skipped, search.skip, nullptr);
      ASSERT_EQ(n, search.re->match_all(text, whole)) << search.re->pattern() << " in \"" << text << "\"";
      ASSERT_EQ(skipped, whole) << search.re->pattern() << " in \"" << text << "\"";
      found += whole.size();
    }
  }
  EXPECT_GT(found, 2000u) << "the texts must hold matches";
}

// The phone-number start search jumps over the stretches without digits
// eight bytes at a time. Against a byte-by-byte count of the run of digits
// after the offset, from every offset of random texts of digit runs of
// every length, digits next to letters, the bytes just below "0" and just
// above "9" with and without the high bit, and long stretches without a
// digit: the same places.
TEST(DigestSkipTest, PhoneStartsMatchAByteCount) {
  const auto reference = [](const std::string& text, size_t offset) {
    size_t digits = 0;
    for (size_t q = offset + 1; q < text.size(); ++q) {
      if (text[q] >= '0' && text[q] <= '9') {
        if (++digits == 3) return q - 3;
      } else {
        digits = 0;
      }
    }
    return text.size();
  };
  const std::vector<std::string> pieces = {
      "1", "12", "123", "1234", "0", "9", "/", ":", "\xB0", "\xB9", "\xBA", "(", "-", " ",
      "abcdefghijklmnop", "x", std::string(1, '\0'), "call 555-0100", "\xFF\xFF\xFF\xFF"};
  std::mt19937 rng(20261226);
  size_t found = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t count = rng() % 16;
    for (size_t k = 0; k < count; ++k) text += pieces[rng() % pieces.size()];
    for (size_t offset = 0; offset <= text.size(); ++offset) {
      const size_t want = reference(text, offset);
      ASSERT_EQ(OLMessageDigests::nextPhoneStart(text, offset, nullptr), want)
          << "offset " << offset << " of \"" << text << "\"";
      found += want < text.size() ? 1 : 0;
    }
  }
  EXPECT_GT(found, 10000u);
}

TEST_F(DigestTest, NewsletterCheckAnswers) {
  auto m = newMessage();
  int result = -1;
  EXPECT_EQ(m->newsletterCheck("", 0, &result), ORLINDE_RC_INVALID_ARGUMENT);
  EXPECT_EQ(result, 0);
  const std::string text = "From: news@example.com\nReceived: from x [192.0.2.1]\n\nhi\n";
  EXPECT_EQ(m->newsletterCheck(text.data(), static_cast<unsigned>(text.size()), &result), 0);
  EXPECT_EQ(result, 0) << "no spoofed-sender entry";
  EXPECT_FALSE(m->parsedMsg.senders.empty());
  EXPECT_FALSE(m->passState.ruleSnapshot) << "the rule copy is given back";
}

}  // namespace
}  // namespace Orlinde
