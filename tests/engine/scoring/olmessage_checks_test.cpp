// The checks before the first rule pass and the bounce and phishing tests:
// bounce texts in a table and real delivery status notifications of exim4
// (tests/tools/capture_exim_bounces.sh), the pink URL count, the pink text
// filter, the phishing status and target group, and the obfuscation
// findings of a whole message.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"
#include "engine/scoring/message_fixture.h"
#include "engine/scoring/rule_borrow.h"
#include "config/olenginesettings.h"
#include "foundation/olpcre.h"

namespace Orlinde {
namespace {

using orlinde_test::ReadFile;

// Gives these tests a name of their own; engine and message creation come from the shared fixture.
class ChecksTest : public orlinde_test::MessageFixture {};

// The test sets headers and bodies directly, without a scan, and the check reads them from there.
// A sender, a subject or a failure status in either body is enough for 1. The near misses beside
// them fix the limits: postmaster needs its at sign, the status notification must start the
// subject, and 4.4.1 is no match.
TEST_F(ChecksTest, BounceTexts) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string plain, html;
    int want;
  } cases[] = {
      {"mailer-daemon sender", {{"from", "MAILER-DAEMON@mx.example"}}, "", "", 1},
      {"postmaster address in any case", {{"from", "PostMaster@example.com"}}, "", "", 1},
      {"postmaster without at sign", {{"from", "postmaster team <x@example.com>"}}, "", "", 0},
      {"mail administrator", {{"from", "Mail Administrator <a@example.com>"}}, "", "", 1},
      {"returned mail subject", {{"subject", "Returned mail: see transcript"}}, "", "", 1},
      {"status notification at the start",
       {{"subject", "Delivery Status Notification (Failure)"}}, "", "", 1},
      {"status notification after a reply prefix",
       {{"subject", "Re: delivery status notification"}}, "", "", 0},
      {"undelivered mail", {{"subject", "Undelivered Mail Returned to Sender"}}, "", "", 1},
      {"status in the plain body", {}, "Action: failed\nStatus: 5.1.1\n", "", 1},
      {"status in the html body", {}, "", "<p>STATUS: 5.7.1</p>", 1},
      {"other status", {}, "Status: 4.4.1", "", 0},
      {"status at the very end", {}, "x sstatus: 5.7.1", "", 1},
      {"status cut short", {}, "Status: 5.1", "", 0},
      {"status after a NUL byte", {}, std::string("ok\0Status: 5.1.1", 17), "", 0},
      {"ordinary mail", {{"from", "ann@example.com"}, {"subject", "lunch"}}, "hi", "", 0},
  };
  for (const Case& c : cases) {
    auto m = newMessage();
    // Header names are given in lower case, the form in which a scan stores them.
    for (const auto& [name, value] : c.headers) m->parsedMsg.headers.emplace(name, value);
    // The length of 17 in the NUL case keeps the bytes after "ok\0" in the string. The check must
    // still stop at the NUL and not see the status behind it.
    m->parsedMsg.plainBody = c.plain;
    m->parsedMsg.htmlBody = c.html;
    EXPECT_EQ(m->backscatter_check(), c.want) << c.label;
  }
}

// The failure-status search of the bounce test jumps between the places
// of ": 5.". Against a search that compares "status: 5." in any letter
// case at every position before the first NUL and then reads the code,
// over random bodies of whole, cut and mis-cased status lines, overlapping
// starts, NUL bytes and lines cut at the very end: the same answers.
TEST_F(ChecksTest, FailureStatusSearchMatchesAPlainSearch) {
  // The slow but simple reference. Building text from c_str() cuts the body at its first NUL, as
  // the check does.
  const auto holds = [](const std::string& body) {
    const std::string text = body.c_str();
    const std::string status = "status: 5.";
    // The needle has 10 characters and the code 3, so "Status: 5.7.1" with its 13 fits exactly
    // once, at 0. Adding on the left, instead of subtracting from the size, keeps bodies shorter
    // than 13 from wrapping around.
    for (size_t at = 0; at + status.size() + 3 <= text.size(); ++at) {
      size_t k = 0;
      while (k < status.size() &&
             static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + k]))) == status[k]) {
        ++k;
      }
      if (k < status.size()) continue;
      // Just three characters are read, so whatever follows them does not matter: "5.7.12" counts
      // as "7.1".
      const std::string code = text.substr(at + status.size(), 3);
      if (code == "7.1" || code == "1.1") return true;
    }
    return false;
  };
  // The pieces are cut so that neighbours can join into a hit: "s" and "tatus: 5.1.1", or "status:
  // 5." and "7.1". Others end too early, or put a false start before a real one, as "sstatus: 5."
  // does.
  const std::vector<std::string> pieces = {
      "Status: 5.7.1", "STATUS: 5.1.1", "status: 5.", "status: 5.4.1", "sTaTuS: 5.", ": 5.",
      ": 5.7.1", "tatus: 5.1.1", "status:", "status", "sstatus: 5.", "7.1", "1.1", "7.", "1",
      "s", "S", ":", " ", "5.", "\n", std::string(1, '\0'), "Status: 5.1"};
  // A fixed seed, so a failing round comes back on the next run.
  std::mt19937 rng(20261225);
  int bounces = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string plain, html;
    for (std::string* body : {&plain, &html}) {
      // From 0 to 5 pieces, so empty bodies occur as well.
      const size_t count = rng() % 6;
      for (size_t k = 0; k < count; ++k) *body += pieces[rng() % pieces.size()];
    }
    auto m = newMessage();
    m->parsedMsg.plainBody = plain;
    m->parsedMsg.htmlBody = html;
    // One hit in either body is enough, and two still give 1.
    const int want = holds(plain) || holds(html) ? 1 : 0;
    ASSERT_EQ(m->backscatter_check(), want) << "plain \"" << plain << "\" html \"" << html << "\"";
    bounces += want;
  }
  // Out of 20000 rounds, both answers have to be frequent; a generator that gave nearly all hits
  // or nearly none would hardly test the search.
  EXPECT_GT(bounces, 2000);
  EXPECT_LT(bounces, 18000);
}

TEST_F(ChecksTest, EximDeliveryReportsAreBounces) {
  const std::string dir = std::string(ORLINDE_TEST_DATA) + "/dsn";
  int seen = 0;
  // The iterator gives the files in no fixed order, so each message is judged by itself and
  // failures name the file.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string text = ReadFile(entry.path());
    auto m = newMessage();
    unsigned score = 0;
    // A full scoring run, so the headers and bodies come from the real scan this time. Fatal,
    // since the checks below read its results.
    ASSERT_EQ(m->computeScore(text.data(), static_cast<unsigned>(text.size()), &score), 0);
    EXPECT_EQ(m->backscatter_check(), 1) << entry.path();
    EXPECT_TRUE(m->scoreMix.isBounce) << entry.path();
    EXPECT_NE(m->dsnMessage, nullptr) << entry.path() << ": the returned message is scored";
    ++seen;
  }
  // Keeps an empty directory from passing.
  EXPECT_GE(seen, 2);
}

TEST_F(ChecksTest, PinkTextFilter) {
  auto m = newMessage();
  std::string text = "a http://good.example/x b";
  // With no expression set the filter does nothing and returns 0.
  EXPECT_EQ(m->replace_pink2(text), 0) << "no pink expression";
  // The first alternative takes a whole link, with the slash and x optional. The second is a
  // look-ahead that matches the empty string before each z.
  OLPcre pink("https?://good\\.example/?x?|(?=z)", "i");
  // The message just points to the local expression, so the pointer is cleared at the end of the
  // test, before the expression is destroyed.
  m->passState.pinkRegex = &pink;
  EXPECT_EQ(m->replace_pink2(text), 1);
  EXPECT_EQ(text, "a - b");
  std::string adjacent = "http://good.example/xhttp://good.example/x";
  // After the first link the search goes on right behind it, so the second is found without a gap
  // and each gives its own "-".
  m->replace_pink2(adjacent);
  EXPECT_EQ(adjacent, "--");
  // An empty match inserts one "-" and the search moves past the next
  // byte: the filter ends.
  std::string emptyMatches = "zzz";
  m->replace_pink2(emptyMatches);
  EXPECT_EQ(emptyMatches, "-z-z-z");
  std::string empty;
  // Returns 1 although nothing was replaced: the result says that an expression was in use, not
  // that it matched.
  EXPECT_EQ(m->replace_pink2(empty), 1);
  m->passState.pinkRegex = nullptr;
}

TEST_F(ChecksTest, NonPinkUrlCount) {
  auto m = newMessage();
  // The domain checks work on borrowed rules, so the borrowing has to come first.
  orlinde_test::BorrowRules(*engine, *m);
  m->pinkDomainChecks();
  EXPECT_EQ(m->parsedMsg.nonPinkUrlCount, 0);
  // Three different links under one name and five equal ones under the other. Adding them would
  // give 8 and counting distinct links would give at most 4, so 5 can come only from the larger
  // list with its repeats.
  for (int i = 0; i < 3; ++i) m->parsedMsg.headers.emplace("urls", "http://a.example/" + std::to_string(i));
  for (int i = 0; i < 5; ++i) m->parsedMsg.headers.emplace("urls_old", "http://b.example/");
  m->pinkDomainChecks();
  EXPECT_EQ(m->parsedMsg.nonPinkUrlCount, 5) << "the larger count; repeats count";
}

TEST_F(ChecksTest, PhishingStatus) {
  struct Case {
    const char* label;
    // An absent rule and a rule present with state 0 are different entries in ruleHits, yet
    // neither makes a candidate.
    int rule4000;  // -1: absent
    bool fraudCategory;
    // An offset from the spam threshold, not a score. With rule 4000 hit, -1 gives "no" and 0
    // gives "yes", so the threshold itself already counts.
    int score;
    const char* want;
  } cases[] = {
      {"rule 4000 below the threshold", 1, false, -1, "no"},
      {"rule 4000 at the threshold", 1, false, 0, "yes"},
      {"fraud category", -1, true, 5, "yes"},
      {"rule 4000 with state 0", 0, false, 5, "no"},
      {"no candidate", -1, false, 50, "no"},
  };
  for (const Case& c : cases) {
    auto m = newMessage();
    // Written only when wanted, since the index operator would create the entry even for the
    // absent case.
    if (c.rule4000 >= 0) m->passState.ruleHits[4000] = c.rule4000;
    if (c.fraudCategory) m->passState.categoryHits[21] = 1;
    m->scoreMix.score = m->scoreMix.spamThreshold + c.score;
    m->preparePhishingStatus();
    EXPECT_EQ(m->stageVerdicts.phishingStatus, c.want) << c.label;
  }
}

TEST_F(ChecksTest, ObfuscatedWordsOfAWholeMessage) {
  // The edit-distance dictionary and the spam-word list come from the rule
  // copy's rules; the test copy gets its words directly.
  auto& copy = engine->ruleCopies().copy(engine->ruleCopies().currentIndex());
  copy.editDistance.CreateSpamDictionary("viagra");
  copy.spamWords = {{"cialis", 1}};
  // The index is built from the list, so it has to be made anew after each change to spamWords,
  // here and when the list is cleared.
  copy.spamWordIndex = OLFuzzyMatch::WordIndex(copy.spamWords);
  const std::string text =
      "From: a@example.com\nTo: b@example.com\nSubject: V1AGRA offer\n\n"
      "Get v-i-a-g-r-a and c1al1s today\n";
  auto m = newMessage();
  unsigned score = 0;
  ASSERT_EQ(m->computeScore(text.data(), static_cast<unsigned>(text.size()), &score), 0);
  EXPECT_GT(m->findings.obfuscatedWords.count("viagra"), 0u);
  EXPECT_GT(m->findings.obfuscationIndex, 0);
  EXPECT_FALSE(m->findings.bodyTokens.empty());
  const auto hit = m->findings.spamWordHits.find("cialis");
  // Fatal, because the entry is read on the next line.
  ASSERT_NE(hit, m->findings.spamWordHits.end());
  EXPECT_GT(hit->second, 89);
  copy.editDistance.clearDictionary();
  copy.spamWords.clear();
  copy.spamWordIndex = OLFuzzyMatch::WordIndex();
}

// A dictionary as large rule sets give (words of many different letter
// sets): the look-up screen still turns tokens away, and the obfuscation
// findings of a whole message are those of looking every token up.
TEST_F(ChecksTest, ObfuscatedWordsWithALargeDictionary) {
  auto& copy = engine->ruleCopies().copy(engine->ruleCopies().currentIndex());
  std::mt19937 rng(77);
  for (int k = 0; k < 200; ++k) {
    std::string w;
    // Gives lengths from 5 to 10.
    const size_t length = 5 + rng() % 6;
    for (size_t i = 0; i < length; ++i) w += static_cast<char>('a' + rng() % 26);
    copy.editDistance.CreateSpamDictionary(w);
  }
  for (const char* w : {"viagra", "money", "pharmacy", "bitcoin"})
    copy.editDistance.CreateSpamDictionary(w);
  // Enters a word that is already there, so the dictionary is also tried with a repeated entry.
  copy.editDistance.CreateSpamDictionary(copy.editDistance.getDictionary()[17]);
  // Long tokens: one long only by dropped signs (a match), one of many
  // kept bytes that the screen's length cut turns away.
  const std::string dotted = [] {
    std::string t;
    // Twelve dots before each of the seven letters make 91 bytes, of which 7 remain once the dots
    // are dropped. A screen that judged by raw length would wrongly turn this one away.
    for (const char c : std::string("bitcoin")) t += std::string(12, '.') + c;
    return t;
  }();
  const std::string longLink =
      "href=\"https://pharmacy.example.com/t/8b0690b0?u=6883\">viagra" + std::string(40, 'x');
  const std::string disguised = [&] {
    // Takes one of the random words and changes only the case of its first letter, so the random
    // part of the dictionary has a match in the text too.
    std::string w = copy.editDistance.getDictionary()[42];
    w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    return w;
  }();
  const std::string text =
      "From: a@example.com\nTo: b@example.com\nSubject: hi\n\n"
      "Get v-i-a-g-r-a and m0ney at our ph@rmacy, " + disguised +
      " and more words that are plain english text here " + dotted + " " + longLink + "\n";
  auto m = newMessage();
  unsigned score = 0;
  ASSERT_EQ(m->computeScore(text.data(), static_cast<unsigned>(text.size()), &score), 0);
  for (const std::string& w : {std::string("viagra"), std::string("money"), std::string("pharmacy"),
                               std::string("bitcoin"), copy.editDistance.getDictionary()[42]}) {
    EXPECT_GT(m->findings.obfuscatedWords.count(w), 0u) << w;
  }
  EXPECT_FALSE(copy.editDistance.mayMatch(longLink)) << "the length cut must turn it away";
  // Every token looked up, without the screen.
  int index = 0;
  size_t found = 0, screened = 0;
  // The alternative and attachment tokens are added only if the scoring run used them; otherwise
  // the totals would cover more than the findings do.
  std::vector<const std::vector<std::string>*> lists = {&m->findings.bodyTokens};
  if (m->passState.useBothMimeSections) lists.push_back(&m->findings.bodyAltTokens);
  if (m->passState.scanAttachments) lists.push_back(&m->findings.bodyAttachTokens);
  for (const auto* list : lists) {
    for (const std::string& token : *list) {
      std::string word, cleaned, deep;
      int i = 0;
      // Counted but not acted on: the lookup below runs for each token, so a match that the screen
      // had wrongly turned away would make these totals larger than the findings.
      screened += copy.editDistance.mayMatch(token) ? 0 : 1;
      if (!copy.editDistance.lookup(token, word, cleaned, deep, i, true, false)) continue;
      index += i;
      ++found;
    }
  }
  // The index is the sum of the values that the matching tokens gave, so it must come out equal
  // with and without the screen.
  EXPECT_EQ(m->findings.obfuscationIndex, index);
  EXPECT_EQ(m->findings.obfuscatedWords.size(), found);
  EXPECT_GT(screened, 5u) << "the screen must turn plain words away";
  copy.editDistance.clearDictionary();
}

TEST_F(ChecksTest, PatternBodyGathering) {
  OLEngineSettings settings;
  settings.enable_psdk = true;
  settings.message_readsize = 100;
  struct Case {
    const char* label;
    bool on;
    int readSize;
    // In the cut case, "abc\ndef" at size 4 keeps "abc\n", and the blank after the line feed makes
    // it 5 bytes, one over the limit.
    std::string chunk, want;
  } cases[] = {
      {"a blank after every line feed", true, 100, "a\nb", "a\n b"},
      {"cut at message_readsize; a line feed may add one", true, 4, "abc\ndef", "abc\n "},
      {"off", false, 100, "abc", ""},
      {"empty chunk", true, 100, "", ""},
  };
  for (const Case& c : cases) {
    auto m = newMessage();
    settings.enable_psdk = c.on;
    settings.message_readsize = c.readSize;
    // The message borrows the settings through this pointer, as it would during a scan; it is set
    // back to null before the message goes away.
    m->scanState.scanSettings = &settings;
    // Returns 0 in every case here, also when gathering is off or the chunk is empty, so the
    // return value does not tell whether text was added.
    EXPECT_EQ(m->reformat_for_psdk(c.chunk.data(), static_cast<unsigned>(c.chunk.size())), 0);
    EXPECT_EQ(m->parsedMsg.patternBody, c.want) << c.label;
    m->scanState.scanSettings = nullptr;
  }
}

}  // namespace
}  // namespace Orlinde
