// Whole messages through the public C interface over a rule file holding
// every rule kind that names a test instead of a pattern: function,
// field-range, edit-distance, fuzzy and rule-count rules hit in the first
// pass (negative weights) and in the second; the extra information of the
// digests and the phishing tests; the newsletter check; and the pattern
// pass with the pattern-scanner library (libpatscan.so) in the
// configuration directory.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/orlinde.h"
#include "common/test_util.h"
#include "engine/core/rule_files_util.h"

namespace {

using orlinde_test::BuildRuleFiles;
using orlinde_test::TempDir;

// Each test compiles these rules into a temporary directory, opens an engine on it, scores a
// message and reads the ids that hit out of the scoring_summary text. The fixture's start does the
// setup and score returns the ids as a set, which the tests compare by rule number. Rules 803 and
// 903 count hits of other rules, so they depend on those rules hitting in the same message. Rules
// 907 and 908 are expected only when the pattern library has been copied in and enabled.
const char kRules[] = R"([ol1]
11 | subject | \boffer\b | i | 1 | 1.0 | 0 | | offer subject | 0
12 | body | cheap | i | 1 | 1.0 | 0 | | cheap | 0
801 | function | checktoinsubject | | 1 | -1.0 | 0 | | recipient in subject | 0
802 | fieldrange | bodysize:1,100000 | | 1 | -1.0 | 0 | | a body | 0
803 | rulescount | 2:801,802 | | 1 | -1.0 | 0 | | both of them | 0
804 | editdistance | viagra | | 1 | -1.0 | 0 | | disguised viagra | 0
805 | fuzzyalt | cialis:1 | | 1 | -1.0 | 0 | | disguised cialis | 0
901 | function | replyaddressdigits | | 1 | 1.0 | 0 | | digits in the sender | 0
902 | fieldrange | numcountries:0,0 | | 1 | 1.0 | 0 | | no country | 0
903 | rulescount | 2:11,12,901 | | 1 | 1.0 | 0 | | offer signs | 0
904 | editdistance | rolex,rolecks | | 1 | 1.0 | 0 | | disguised rolex | 0
905 | fuzzyalt | pills:1 | | 1 | 1.0 | 0 | | disguised pills | 0
906 | function | nosuchfunction | | 1 | 1.0 | 0 | | unknown | 0
907 | body | won | | 1 | 1.0 | 0 | | served by the pattern library | 0
908 | subject | FREE\W{2} | | 1 | 1.0 | 0 | | served by the pattern library | 0
)";

// The wording is tied to the rules: "ann" in the subject repeats the recipient's name for 801, the
// 1234 in the sender's address serves 901, and the drug and watch names swap letters for digits,
// as in v1agra, for the edit-distance and fuzzy rules. Changing a word can silence a rule, and
// with it a rule that counts it.
const char kMessage[] =
    "From: Shop <shop1234@example.com>\r\n"
    "To: Ann <ann@example.net>\r\n"
    "Subject: ann, your offer\r\n"
    "Date: Tue, 15 Nov 1994 08:12:31 +0200\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "Cheap p1lls, v1agra and c1al1s, and a r0lex today. magic\r\n";

// Takes the text between RULES_HIT and the next comma, or the end if there is none, and splits it
// at colons. From "RULES_HIT:11:801," it cuts ":11:801", skips the empty first piece and returns
// 11 and 801. A piece that does not start with a number makes stoi throw.
std::set<int> rulesHit(const std::string& summary) {
  std::set<int> ids;
  const size_t at = summary.find("RULES_HIT");
  if (at == std::string::npos) return ids;
  const size_t end = summary.find(',', at);
  std::istringstream in(summary.substr(at + 9, end - at - 9));
  std::string id;
  while (std::getline(in, id, ':')) {
    if (!id.empty()) ids.insert(std::stoi(id));
  }
  return ids;
}

// A failed call gives "<error>", which matches no expected value but also contains no rule ids, so
// through rulesHit it looks like a message without hits.
std::string extra(VeskaraMsgHandle* m, const char* name) {
  char buffer[4096];
  unsigned length = sizeof buffer;
  if (VeskaraMsg_getExtraInfo(m, name, buffer, &length) != 0) return "<error>";
  return buffer;
}

// Owns one engine and one message handle per test. A failed ASSERT inside start leaves only start,
// so TearDown checks each handle for null. It releases the message before the engine, and both
// before the temporary directories are removed with the fixture.
class RuleKindsTest : public ::testing::Test {
 protected:
  void start(bool withLibrary) {
    ASSERT_TRUE(orlinde_test::WriteFile(source.file("rules.src"), kRules));
    ASSERT_FALSE(BuildRuleFiles(source.file("rules.src"), dir.path()).empty());
    if (withLibrary) {
      // The library and the log settings must be in the directory before the engine is constructed
      // on it.
      std::filesystem::copy_file(ORLINDE_PATSCAN, dir.file("libpatscan.so"));
      ASSERT_EQ(chmod(dir.file("libpatscan.so").c_str(), 0755), 0);
      // Appends to the configuration that came with the built rule files instead of replacing it;
      // the leading newline keeps the new keys off an unfinished last line.
      const std::string conf = dir.file("orlinde.conf");
      ASSERT_TRUE(orlinde_test::WriteFile(
          conf, orlinde_test::ReadFile(conf) + "\ndbg_logfile = scan.log\ndbg_verbose_level = 8\n"));
    }
    h = Veskara_constructor(dir.path().c_str());
    ASSERT_NE(h, nullptr);
    if (withLibrary) {
      // The option is set between construction and initialization.
      ASSERT_EQ(Veskara_setOption(h, "enable_psdk", "yes"), 0);
    }
    ASSERT_EQ(Veskara_initialize(h), 0);
    m = VeskaraMsg_constructor(h);
    ASSERT_NE(m, nullptr);
  }
  void TearDown() override {
    if (m != nullptr) VeskaraMsg_destructor(m);
    if (h != nullptr) Veskara_destructor(h);
  }
  // Always scores on the fixture's own message handle; the score goes to the caller through s.
  std::set<int> score(const std::string& text, unsigned& s) {
    EXPECT_EQ(VeskaraMsg_computeScore(m, text.data(), static_cast<unsigned>(text.size()), &s), 0);
    return rulesHit(extra(m, "scoring_summary"));
  }

  TempDir source{"orlinde_rulesrc"};
  TempDir dir{"orlinde_rulekinds"};
  VeskaraHandle* h = nullptr;
  VeskaraMsgHandle* m = nullptr;
};

TEST_F(RuleKindsTest, EveryKindHitsInBothPasses) {
  start(false);
  unsigned s = 0;
  const std::set<int> hit = score(kMessage, s);
  for (int id : {11, 12, 801, 802, 803, 804, 805, 901, 902, 903, 904, 905}) {
    EXPECT_EQ(hit.count(id), 1u) << "rule " << id << " did not hit; summary "
                                 << extra(m, "scoring_summary");
  }
  EXPECT_EQ(hit.count(906), 0u) << "an unknown function name never hits";
  EXPECT_EQ(hit.count(907), 0u) << "no pattern library";
  EXPECT_EQ(hit.count(908), 0u) << "no pattern library";
  EXPECT_EQ(extra(m, "phishing_status"), "no");
  EXPECT_EQ(extra(m, "phish_target_spam_status"), "no");
  const std::string orlinde1 = extra(m, "orlinde1");
  EXPECT_EQ(orlinde1.size(), 32u) << orlinde1;

  // The score header the host writes with that digest is recognised when
  // the message comes back: the message scores what the header says.
  VeskaraMsgHandle* again = VeskaraMsg_constructor(h);
  // The two header lines go in front of the message's own headers with no blank line between, so
  // they join the same header block. A fresh handle is used, so the score can only come from this
  // text.
  const std::string marked = "X-Orlinde-Score: " + std::to_string(s) +
                             "\r\nX-Orlinde-1: " + orlinde1 + "\r\n" + kMessage;
  unsigned t = 0;
  EXPECT_EQ(VeskaraMsg_computeScore(again, marked.data(), static_cast<unsigned>(marked.size()), &t),
            0);
  EXPECT_EQ(t, s);
  VeskaraMsg_destructor(again);
}

TEST_F(RuleKindsTest, NewsletterCheckAnswers) {
  start(false);
  int result = -1;
  // Subtracting 1 leaves the literal's terminating NUL out of the message.
  EXPECT_EQ(VeskaraMsg_newsletterCheck(m, kMessage, sizeof kMessage - 1, &result), 0);
  EXPECT_EQ(result, 0);
  // A length of zero is refused with an error code, even though the pointer is valid.
  EXPECT_EQ(VeskaraMsg_newsletterCheck(m, kMessage, 0, &result), 1001);
}

TEST_F(RuleKindsTest, PatternLibraryHitsBecomeRuleHits) {
  start(true);
  // FREE!! meets FREE\W{2} because each exclamation mark is one non-word character, and the body
  // supplies "won".
  const std::string text =
      "From: Shop <shop@example.com>\r\n"
      "Subject: FREE!! for ann\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n"
      "\r\n"
      "You won a prize.\r\n";
  unsigned s = 0;
  const std::set<int> hit = score(text, s);
  for (int id : {907, 908}) {
    EXPECT_EQ(hit.count(id), 1u) << "rule " << id << " missed; summary "
                                 << extra(m, "scoring_summary");
  }
  // The library, not the rule's own expression, reported them: the pass
  // logs each hit with the library's token type and matched text.
  const std::string log = orlinde_test::ReadFile(dir.file("scan.log"));
  // The match is on the exact log text, tabs included, so a change to the log format breaks this
  // test as surely as a missed hit.
  EXPECT_NE(log.find("Hit ruleID 907\t18523\t1\twon\tregexp: BODY:won"), std::string::npos)
      << log.substr(0, 2000);
  EXPECT_NE(log.find("Hit ruleID 908\t33884\t1\tFREE!!"), std::string::npos);
  EXPECT_EQ(log.find("PSDK initialization error"), std::string::npos);

  // A second message on the same engine, containing neither pattern, shows that hits of the first
  // message do not carry over.
  VeskaraMsgHandle* plain = VeskaraMsg_constructor(h);
  const std::string without = "Subject: hello\r\n\r\nnothing to see\r\n";
  unsigned t = 0;
  ASSERT_EQ(VeskaraMsg_computeScore(plain, without.data(), static_cast<unsigned>(without.size()),
                                    &t),
            0);
  char buffer[4096];
  unsigned length = sizeof buffer;
  // The call is made directly so that its result can be asserted. Through extra, an error would
  // give an empty set and the zero counts below would pass for the wrong reason.
  ASSERT_EQ(VeskaraMsg_getExtraInfo(plain, "scoring_summary", buffer, &length), 0);
  EXPECT_EQ(rulesHit(buffer).count(907), 0u);
  EXPECT_EQ(rulesHit(buffer).count(908), 0u);
  VeskaraMsg_destructor(plain);
}

}  // namespace
