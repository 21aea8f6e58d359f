// Extra information read by name: every name on a prepared and on a fresh
// message, the yes/no verdicts and the SPF status, the caller-buffer
// protocol, a bounce answering from its nested message, and the SPF
// statistic recorded by the SPF step rather than by reads.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "engine/scoring/message_fixture.h"

namespace Orlinde {
namespace {

// The value of `name`, read into a buffer of ample size; "<rc N>" when the
// read fails.
std::string read(OLMessage& m, const char* name) {
  // A value longer than 4095 characters would come back here as "<rc N>" instead of its text, so
  // the test data has to stay below that.
  char buffer[4096];
  unsigned length = sizeof buffer;
  const int rc = m.getExtraInfo(name, buffer, &length);
  if (rc != 0) return "<rc " + std::to_string(rc) + ">";
  // On success the length holds the bytes used, terminating NUL included. EXPECT is needed here
  // because the ASSERT macros return without a value and do not compile in a function that returns
  // a string.
  EXPECT_EQ(length, std::strlen(buffer) + 1) << name;
  return buffer;
}

// `name` with every other letter in upper case.
std::string mixedCase(const char* name) {
  std::string out = name;
  // Steps over the even positions, so "bulk" becomes "BuLk" and "md5_5k" becomes "Md5_5k"; digits
  // and underscores pass through unchanged.
  for (size_t i = 0; i < out.size(); i += 2) {
    // The cast to unsigned char keeps the argument in the range toupper accepts, since a negative
    // char would be undefined behaviour.
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// Sets message members directly instead of scoring a mail, so the expected text of each name is a
// known literal. The table test and the bounce test both rely on these values.
class ExtraInfoTest : public orlinde_test::MessageFixture {
 protected:
  // A message whose members every name reads hold distinct values.
  void prepare(OLMessage& m) {
    // The "orlinde1" row expects the hash of exactly this score, so the two numbers must change
    // together.
    m.scoreMix.score = 55;
    m.parsedMsg.noBody = true;
    m.digestSet.vkblFlag = '1';
    m.digestSet.digestMsgblTypeZero = "d0";
    m.digestSet.digestMsgblTypeThree = "d3";
    m.digestSet.digestMsgbl = "dm";
    m.digestSet.digestBlueprint = "bp";
    m.digestSet.digestBlueprintOptimized = "bpo";
    m.digestSet.digestShingles = "sh1 sh2";
    m.digestSet.digestMd5_5k = "m5";
    m.digestSet.digestAttachNameMd5_5k = "am5";
    m.messageOutput.luaSummary = "lua text";
    // Copied into the message's own character storage, so the literal must fit there with its NUL.
    std::strcpy(m.messageOutput.longSummary, "55,4.5,long");
    std::strcpy(m.messageOutput.shortSummary, "55,4.5,short");
    m.messageOutput.scoringExplanation = "(100%)\tA\n";
    m.messageOutput.scoringCategory = "3 100";
    m.stageVerdicts.rblSummary = "1.2.3.4";
    // A list is read back joined by commas without spaces, here as "US,DE"; two entries are needed
    // to see the separator.
    m.stageVerdicts.countryCodes = {"US", "DE"};
    m.parsedMsg.charsets = {"utf-8", "iso-8859-1"};
    m.stageVerdicts.phishingStatus = "yes";
    m.stageVerdicts.phishTargetFlag = true;
    m.stageVerdicts.spfResult = 4;
    m.stageVerdicts.dnsInfo = "dns info";
    m.messageOutput.customRulesText = "custom";
    m.stageVerdicts.dkimInfo = "dkim info";
    // This one flag makes both "bulk" and "newsletter" read "yes". That works only while phishFlag
    // stays unset, because a phish cancels the newsletter IP.
    m.stageVerdicts.ipListNewsletter = true;
    m.stageVerdicts.malwareFlag = true;
    m.stageVerdicts.burstDefer = true;
    // The tag holds a single value, so "fraud" reads "yes" while "adult" stays "no" on the same
    // message.
    m.messageOutput.luaSummaryTag = "FRAUD";
  }
};

// Compares each name on a filled message and on one straight from newMessage(). The "orlinde1"
// expectations are computed while the table is built, before the reads, so scoredatehash must give
// the same text for the same score both times.
TEST_F(ExtraInfoTest, EveryNameOnAPreparedAndAFreshMessage) {
  auto prepared = newMessage();
  prepare(*prepared);
  auto fresh = newMessage();
  struct Case {
    const char* name;
    std::string prepared;
    std::string fresh;
  } cases[] = {
      {"orlinde1", prepared->scoredatehash(55), fresh->scoredatehash(0)},
      {"empty_body", "yes", "no"},
      {"vkbl", "1", "0"},
      {"msgbl_type_zero", "d0", ""},
      {"msgbl_type_three", "d3", ""},
      {"msgbl", "dm", ""},
      {"blueprint", "bp", ""},
      {"blueprint_optimized", "bpo", ""},
      {"shingles", "sh1 sh2", ""},
      {"md5_5k", "m5", ""},
      {"attach_name_md5_5k", "am5", ""},
      {"lua_summary", "lua text", ""},
      {"scoring_summary", "55,4.5,long", ""},
      {"scoring_summary_short", "55,4.5,short", ""},
      {"scoring_explanation", "(100%)\tA\n", ""},
      {"scoring_category", "3 100", ""},
      {"rbl_summary", "1.2.3.4", ""},
      {"countries", "US,DE", ""},
      {"charsets", "utf-8,iso-8859-1", ""},
      {"phishing_status", "yes", "no"},
      {"phish_target_spam_status", "yes", "no"},
      {"spf_status", "ft", ""},
      {"dns_info", "dns info", ""},
      {"custom_rules", "custom", ""},
      {"dkim_info", "dkim info", ""},
      {"bulk", "yes", "no"},
      {"newsletter", "yes", "no"},
      {"malware", "yes", "no"},
      {"defer", "yes", "no"},
      {"fraud", "yes", "no"},
      {"adult", "no", "no"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(*prepared, c.name), c.prepared) << c.name;
    // Names are matched without regard to case, so the mixed spelling must give the same value as
    // the lower-case one.
    EXPECT_EQ(read(*prepared, mixedCase(c.name).c_str()), c.prepared) << mixedCase(c.name);
    EXPECT_EQ(read(*fresh, c.name), c.fresh) << c.name << " (fresh)";
  }
  // Once the summaries were prepared, an empty list reads "none".
  fresh->prepareSummary();
  // Has to come after the loop: the table expects "" for this name on the fresh message, and
  // prepareSummary() changes that to "none".
  EXPECT_EQ(read(*fresh, "rbl_summary"), "none");
}

// Each row sets one or more inputs and reads one name. For the rule rows the stored value counts,
// not the presence of an entry: ruleHits[15000] of 0 reads "no", while 1 and 2 read "yes". Tags
// are compared with their case, so "newsletter" in lower case does not match.
TEST_F(ExtraInfoTest, VerdictsAndSpfStatus) {
  struct Case {
    const char* what;
    void (*set)(OLMessage&);
    const char* name;
    const char* want;
  } cases[] = {
      {"newsletter IP", [](OLMessage& m) { m.stageVerdicts.ipListNewsletter = true; }, "bulk",
       "yes"},
      {"newsletter IP of a phish",
       [](OLMessage& m) {
         m.stageVerdicts.ipListNewsletter = true;
         // The phish flag overrides the newsletter IP, turning the "yes" of the previous row into
         // "no".
         m.stageVerdicts.phishFlag = true;
       },
       "bulk", "no"},
      {"phish with the bulk rule hit",
       [](OLMessage& m) {
         m.stageVerdicts.ipListNewsletter = true;
         m.stageVerdicts.phishFlag = true;
         // A hit of rule 15000 outweighs the phish flag: the same two flags without it read "no".
         m.passState.ruleHits[15000] = 1;
       },
       "bulk", "yes"},
      {"bulk rule evaluated, not hit", [](OLMessage& m) { m.passState.ruleHits[15000] = 0; },
       "bulk", "no"},
      {"bulk rule state 2", [](OLMessage& m) { m.passState.ruleHits[15000] = 2; }, "bulk", "yes"},
      {"block-list bulk", [](OLMessage& m) { m.stageVerdicts.dnsblBulk = true; }, "bulk", "yes"},
      {"burst bulk", [](OLMessage& m) { m.stageVerdicts.burstBulk = true; }, "bulk", "yes"},
      {"burst bulk of a phish",
       [](OLMessage& m) {
         m.stageVerdicts.burstBulk = true;
         // Burst bulk gives way to the phish flag just as the newsletter IP does.
         m.stageVerdicts.phishFlag = true;
       },
       "bulk", "no"},
      {"newsletter IP", [](OLMessage& m) { m.stageVerdicts.ipListNewsletter = true; }, "newsletter",
       "yes"},
      {"newsletter IP of a phish",
       [](OLMessage& m) {
         m.stageVerdicts.ipListNewsletter = true;
         m.stageVerdicts.phishFlag = true;
       },
       "newsletter", "no"},
      {"newsletter rule", [](OLMessage& m) { m.passState.ruleHits[20000] = 1; }, "newsletter",
       "yes"},
      {"newsletter tag", [](OLMessage& m) { m.messageOutput.luaSummaryTag = "NEWSLETTER"; },
       "newsletter", "yes"},
      {"tag is exact", [](OLMessage& m) { m.messageOutput.luaSummaryTag = "newsletter"; },
       "newsletter", "no"},
      {"block-list bulk is no newsletter", [](OLMessage& m) { m.stageVerdicts.dnsblBulk = true; },
       "newsletter", "no"},
      {"malware rule", [](OLMessage& m) { m.passState.ruleHits[25001] = 1; }, "malware", "yes"},
      {"malware flag", [](OLMessage& m) { m.stageVerdicts.malwareFlag = true; }, "malware", "yes"},
      {"malware tag", [](OLMessage& m) { m.messageOutput.luaSummaryTag = "MALWARE"; }, "malware",
       "yes"},
      {"other rule", [](OLMessage& m) { m.passState.ruleHits[25000] = 1; }, "malware", "no"},
      {"defer verdict", [](OLMessage& m) { m.messageOutput.deferFlag = "yes"; }, "defer", "yes"},
      {"burst defer", [](OLMessage& m) { m.stageVerdicts.burstDefer = true; }, "defer", "yes"},
      {"block-list defer", [](OLMessage& m) { m.stageVerdicts.dnsblDefer = true; }, "defer", "yes"},
      {"phish tag", [](OLMessage& m) { m.messageOutput.luaSummaryTag = "PHISH"; },
       "phishing_status", "yes"},
      {"phishing status no", [](OLMessage& m) { m.stageVerdicts.phishingStatus = "no"; },
       "phishing_status", "no"},
      {"fraud tag", [](OLMessage& m) { m.messageOutput.luaSummaryTag = "FRAUD"; }, "fraud", "yes"},
      {"adult tag", [](OLMessage& m) { m.messageOutput.luaSummaryTag = "ADULT"; }, "adult", "yes"},
      {"adult tag is no fraud", [](OLMessage& m) { m.messageOutput.luaSummaryTag = "ADULT"; },
       "fraud", "no"},
      {"SPF none", [](OLMessage& m) { m.stageVerdicts.spfResult = 0; }, "spf_status", "fu"},
      {"SPF pass", [](OLMessage& m) { m.stageVerdicts.spfResult = 1; }, "spf_status", "fp"},
      {"SPF fail", [](OLMessage& m) { m.stageVerdicts.spfResult = 2; }, "spf_status", "ff"},
      {"SPF soft fail", [](OLMessage& m) { m.stageVerdicts.spfResult = 3; }, "spf_status", "fs"},
      {"SPF temporary error", [](OLMessage& m) { m.stageVerdicts.spfResult = 4; }, "spf_status",
       "ft"},
      {"SPF permanent error", [](OLMessage& m) { m.stageVerdicts.spfResult = 5; }, "spf_status",
       "fe"},
      {"SPF neutral", [](OLMessage& m) { m.stageVerdicts.spfResult = 6; }, "spf_status", "fn"},
      {"SPF pass of the HELO name",
       [](OLMessage& m) {
         m.stageVerdicts.spfResult = 1;
         // The flag only changes the prefix of an existing result: pass reads "fp" without it and
         // "hp" with it. Set on its own, as in the last row, it leaves the status empty.
         m.stageVerdicts.spfFromHelo = true;
       },
       "spf_status", "hp"},
      {"SPF unknown result", [](OLMessage& m) { m.stageVerdicts.spfResult = 7; }, "spf_status", ""},
      {"no SPF check from HELO", [](OLMessage& m) { m.stageVerdicts.spfFromHelo = true; },
       "spf_status", ""},
  };
  for (const Case& c : cases) {
    // A new message per row keeps the flags of one row from deciding the next.
    auto m = newMessage();
    c.set(*m);
    EXPECT_EQ(read(*m, c.name), c.want) << c.what << ": " << c.name;
  }
}

// The length argument carries the buffer size in and the needed size out. For a known name it
// comes back as 5 in each row, whether the read succeeds or fails, so a caller can ask for the
// size first and then allocate.
TEST_F(ExtraInfoTest, BufferProtocol) {
  auto m = newMessage();
  m->messageOutput.customRulesText = "abcd";  // needs 5 bytes
  struct Case {
    const char* what;
    unsigned size;
    bool nullBuffer;
    int rc;
    const char* content;  // the buffer afterwards; null: untouched
  } cases[] = {
      {"exact fit", 5, false, 0, "abcd"},
      {"larger", 9, false, 0, "abcd"},
      {"one short", 4, false, ORLINDE_RC_BUFFER_TOO_SMALL, "abc"},
      {"room for the NUL only", 1, false, ORLINDE_RC_BUFFER_TOO_SMALL, ""},
      {"size 0", 0, false, ORLINDE_RC_BUFFER_TOO_SMALL, nullptr},
      {"size 0, no buffer", 0, true, ORLINDE_RC_BUFFER_TOO_SMALL, nullptr},
      {"too small, no buffer", 3, true, ORLINDE_RC_BUFFER_TOO_SMALL, nullptr},
      {"large enough, no buffer", 5, true, ORLINDE_RC_INVALID_OPTION_VALUE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[16];
    // The filler shows which bytes were written; a zeroed buffer would hide a stray NUL.
    std::memset(buffer, '#', sizeof buffer);
    unsigned length = c.size;
    // The size is judged before the pointer: a null buffer with size 3 is too small, and only with
    // size 5 does the missing buffer itself become the error.
    EXPECT_EQ(m->getExtraInfo("custom_rules", c.nullBuffer ? nullptr : buffer, &length), c.rc);
    EXPECT_EQ(length, 5u);
    if (c.content != nullptr) {
      EXPECT_STREQ(buffer, c.content);
    } else {
      // With size 0 not even a NUL may be stored, unlike size 1, which yields an empty string.
      EXPECT_EQ(buffer[0], '#');
    }
    // The largest size in the table is 9, so this index stays inside the 16 bytes.
    EXPECT_EQ(buffer[c.size], '#') << "written past the given size";
  }
  {
    SCOPED_TRACE("empty value");
    char buffer[1] = {'#'};
    // An empty value still needs one byte for its NUL, so size 1 is an exact fit and not an error.
    unsigned length = 1;
    EXPECT_EQ(m->getExtraInfo("spf_status", buffer, &length), 0);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(buffer[0], '\0');
  }
  const std::string longName(40, 'a');
  // "bulk " shows that a trailing space is not trimmed, and the 40-letter name that an overlong
  // one is refused like any unknown name.
  const char* badNames[] = {"no_such_name", "", nullptr, "bulk ", longName.c_str()};
  for (const char* name : badNames) {
    SCOPED_TRACE(name != nullptr ? name : "(null)");
    char buffer[8] = "#";
    unsigned length = sizeof buffer;
    EXPECT_EQ(m->getExtraInfo(name, buffer, &length), ORLINDE_RC_INVALID_OPTION_KEY);
    // An unknown name leaves length and buffer as they were, whereas a too small buffer rewrites
    // the length.
    EXPECT_EQ(length, sizeof buffer);
    EXPECT_STREQ(buffer, "#");
  }
  char buffer[8] = "#";
  // A missing length pointer gives the same code as an unknown name, although "bulk" is valid.
  EXPECT_EQ(m->getExtraInfo("bulk", buffer, nullptr), ORLINDE_RC_INVALID_OPTION_KEY);
  EXPECT_STREQ(buffer, "#");
}

TEST_F(ExtraInfoTest, BounceAnswersFromItsNestedMessage) {
  auto m = newMessage();
  m->messageOutput.customRulesText = "outer";
  // The outer score and text differ from the nested 55 and "custom", so an answer taken from the
  // outer message would show up.
  m->scoreMix.score = 10;
  m->dsnMessage = newMessage();
  prepare(*m->dsnMessage);
  const char* names[] = {"orlinde1",  "empty_body", "vkbl",         "msgbl",       "shingles",
                         "countries", "spf_status", "custom_rules", "bulk",        "defer",
                         "fraud",     "charsets",   "rbl_summary",  "scoring_summary"};
  for (const char* name : names) {
    EXPECT_EQ(read(*m, name), read(*m->dsnMessage, name)) << name;
  }
  // Pins a literal, since the loop only compares two reads and would also pass if both failed
  // alike.
  EXPECT_EQ(read(*m, "custom_rules"), "custom");
  EXPECT_EQ(read(*m, "unknown_name"), "<rc 1002>");
  char buffer[4];
  unsigned length = sizeof buffer;
  // Truncation works through the nested message too: "custom" needs 7 bytes, and 4 bytes hold
  // "cus" and the NUL.
  EXPECT_EQ(m->getExtraInfo("custom_rules", buffer, &length), ORLINDE_RC_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 7u);
  EXPECT_STREQ(buffer, "cus");
}

TEST_F(ExtraInfoTest, SpfStatisticRecordedByTheSpfStepOnly) {
  const std::string name = engine->assertName(24);
  // Stops the test if index 24 names another counter, because the counts below would then measure
  // the wrong statistic.
  ASSERT_EQ(name, "ASSERTSPFFAILURE_");
  auto counts = [&]() {
    int64_t t = 0, f = 0;
    // A failed query counts as zero for both numbers, so the first recorded result still shows as
    // a difference of 1.
    if (engine->queryAssertStat(name, t, f) != 0) t = f = 0;  // no record yet
    return std::make_pair(t, f);
  };
  struct Case {
    // Only 1 adds to the true count and only 2 to the false count; the other results listed must
    // leave both alone.
    int spfResult;
    int64_t trueAdded, falseAdded;
  } cases[] = {{1, 1, 0}, {2, 0, 1}, {-1, 0, 0}, {0, 0, 0}, {3, 0, 0}, {6, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spfResult);
    auto m = newMessage();
    m->stageVerdicts.spfResult = c.spfResult;
    // Taken anew for each row because the engine's counts carry over: after the first row the true
    // count is already one higher, so only differences can be compared.
    const auto before = counts();
    read(*m, "spf_status");
    read(*m, "spf_status");
    // Reads and the summary step run before the recording step, so anything they add is caught by
    // the next check and not mistaken for the step's own count.
    m->prepareSummary();
    EXPECT_EQ(counts(), before) << "reading recorded a statistic";
    m->recordSpfStatistic();
    const auto after = counts();
    EXPECT_EQ(after.first - before.first, c.trueAdded);
    EXPECT_EQ(after.second - before.second, c.falseAdded);
  }
}

}  // namespace
}  // namespace Orlinde
