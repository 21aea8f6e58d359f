// Scoring summaries of messages whose scoring members are set directly: the
// rule lists, the explanation and category shares, the long and the short
// summary lines (parsed by Python's csv reader and compared field by field,
// numbers formatted by Python's printf operator), their cutting at the
// buffer size, and the log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/scoring/message_fixture.h"
#include "foundation/ollog.h"
#include "rules/olrule.h"

namespace Orlinde {
namespace {

using orlinde_test::JoinLines;
using orlinde_test::PeerScript;
using orlinde_test::RunPythonScript;
using orlinde_test::SplitLines;
using orlinde_test::Unhex;

// The annotation is a borrowed pointer, so a text built at run time must stay alive and unmoved
// until hitRules has used it.
struct RuleSpec {
  int id;
  double weight;
  const char* annotation;
  int category;
};

// The peer's fields of each summary line, then its formatting of each
// (format, value) pair.
struct PeerAnswer {
  // One row for each summary line sent, in the order sent. The numbers follow the order of the
  // format pairs, so a test picks both by index.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> numbers;
};

// Sends the lines and the format pairs to the Python script in one run and splits its output by
// position: the first lines.size() output lines are rows, the rest are formatted numbers. The
// formats vector is flat, a format followed by its value, which is why the count check halves its
// size. Failed checks here do not stop the caller, so tests assert the sizes again before they
// index.
PeerAnswer askPeer(const std::vector<std::string>& lines, const std::vector<std::string>& formats) {
  const auto result =
      RunPythonScript(PeerScript("summary_csv_peer.py"), formats, JoinLines(lines));
  EXPECT_EQ(result.status, 0);
  PeerAnswer answer;
  const std::vector<std::string> out = SplitLines(result.out);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i >= lines.size()) {
      answer.numbers.push_back(out[i]);
      continue;
    }
    std::vector<std::string> row;
    size_t start = 0;
    // Fields are separated by one space and each starts with an 'x', so an empty field still shows
    // as a lone "x". For "x6162 x" the first pass decodes "6162" and moves start to 6, and the
    // second decodes an empty field.
    while (start <= out[i].size()) {
      size_t end = out[i].find(' ', start);
      if (end == std::string::npos) end = out[i].size();
      EXPECT_EQ(out[i][start], 'x') << out[i];
      row.push_back(Unhex(std::string_view(out[i]).substr(start + 1, end - start - 1)));
      // For the last field end is the line's size, so start becomes size + 1 and the loop ends.
      start = end + 1;
    }
    answer.rows.push_back(row);
  }
  EXPECT_EQ(answer.rows.size(), lines.size());
  EXPECT_EQ(answer.numbers.size(), formats.size() / 2);
  return answer;
}

void expectFields(const std::vector<std::string>& got, const std::vector<std::string>& want,
                  const char* what) {
  // The fatal check returns from this helper only, not from the calling test. It has to come first
  // because the loop indexes both vectors up to want.size().
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << what << " field " << i + 1;
  }
}

class SummaryTest : public orlinde_test::MessageFixture {
 protected:
  // Makes the rules part of the message's rule copy, hit with state 1.
  void hitRules(OLMessage& m, const std::vector<RuleSpec>& specs) {
    for (const RuleSpec& s : specs) {
      auto rule = std::make_unique<OLRule>(engine->engineLog());
      rule->id = s.id;
      rule->weight = s.weight;
      rule->annotation = s.annotation;
      rule->category = s.category;
      // The map holds a plain pointer and owned keeps the rule alive. An id used again by a later
      // case replaces the map entry, while the earlier rule stays in owned until the test ends.
      rules[s.id] = rule.get();
      owned.push_back(std::move(rule));
      m.passState.ruleHits[s.id] = 1;
    }
    // The message gets the address of the fixture's map, not a copy. A weight changed through
    // rules after this call is therefore seen by the next prepareSummary, which
    // LongRuleListsAreCutWithTheirLines relies on.
    m.passState.ruleById = &rules;
  }

  std::vector<std::unique_ptr<OLRule>> owned;
  std::map<int32_t, OLRule*> rules;
};

TEST_F(SummaryTest, SummaryLinesFieldByField) {
  auto m = newMessage();
  // Each rule covers one case of the two lists: 101 and 102 are weighted with either sign, 103 has
  // weight 0 and so is listed as hit but not as weighted, 104 is weighted though it has no text,
  // and 105 must appear in neither list because its state is changed to 2 below.
  hitRules(*m, {{101, 2.5, "Spam phrase", 3},
                {102, -1.0, "Known good", 4},
                {103, 0.0, "Weightless", 3},
                {104, 1.5, "", 3},
                {105, 4.0, "Not hit", 3}});
  m->passState.ruleHits[105] = 2;  // evaluated, not hit
  m->passState.ruleHits[999] = 1;  // hit, not in the rule copy
  m->scoreMix.score = 77;
  // Differs on purpose from the sum of the hit rules, 2.5 - 1.0 + 0.0 + 1.5 = 3.0, so the expected
  // 4.25 shows that the line prints this member and does not add the weights up again.
  m->scoreMix.ruleWeight = 4.25;
  m->scoreMix.bulkReply = 1;
  m->digestSet.messageHash = "abc123";
  m->digestSet.subjectDigest = "subjdigest";
  // Two senders and two recipients tell the two forms apart: the long line keeps the first sender
  // only but joins all recipients with a colon.
  m->parsedMsg.senders = {"alice@sender.example", "bob@sender.example"};
  m->parsedMsg.envelopeRecipients = {"r1@rcpt.example", "r2@rcpt.example"};
  // The short line drops this suffix, so "1.2.3.4.zen.bl.example" becomes "1.2.3.4.zen" there,
  // while the long line keeps the whole name.
  m->messageOutput.blocklistZoneSuffix = ".bl.example";
  m->stageVerdicts.rblSummary = "1.2.3.4.zen.bl.example";
  m->stageVerdicts.cacheIpList = "5.6.7.8";
  m->scoreMix.robinsonProb = 0.25;
  m->scoreMix.wordBayesProb = 0.5;
  m->scoreMix.comboProb = 0.125;
  m->scoreMix.bulkScore = 0;
  // Has three significant digits so that the two-digit format must round it: "%0.2g" gives 0.46.
  m->scoreMix.weightOffset = 0.456;
  m->messageOutput.bulkText = "not bulk";
  m->stageVerdicts.spfResult = 1;
  m->scoreMix.spfOffset = -5;
  m->digestSet.vkblFlag = '1';
  m->messageOutput.customRulesText = "cr1";
  m->stageVerdicts.dnsQueryMillis = 12;
  m->prepareSummary();

  // The full list starts with a colon so that it can follow the RULES_HIT label directly. The
  // weighted list is a field of its own and has no leading colon.
  EXPECT_EQ(m->messageOutput.rulesHitText, ":101:102:103:104:999");
  EXPECT_EQ(m->messageOutput.weightedRulesText, "101:102:104");
  EXPECT_EQ(m->stageVerdicts.dnsblSummary, "none");
  EXPECT_NE(m->messageOutput.scoringExplanation.find("\tPassed SPF check: fp\n"), std::string::npos)
      << m->messageOutput.scoringExplanation;
  // First and last occurrence are the same position when the text appears no more than once.
  EXPECT_EQ(m->messageOutput.scoringExplanation.find("Known good"),
            m->messageOutput.scoringExplanation.rfind("Known good"));

  // The pairs are in the order in which peer.numbers is read below: weight, the three
  // probabilities, then the offset.
  const PeerAnswer peer =
      askPeer({m->messageOutput.longSummary, m->messageOutput.shortSummary},
              {"%g", "4.25", "%g", "0.25", "%g", "0.5", "%g", "0.125", "%0.2g", "0.456"});
  ASSERT_EQ(peer.rows.size(), 2u);
  ASSERT_EQ(peer.numbers.size(), 5u);
  const std::string& weight = peer.numbers[0];
  const std::string& offset = peer.numbers[4];
  // The three probabilities take three fields, of which only the first carries the Bayesian label.
  // Most other labels sit inside the field, before its value.
  expectFields(peer.rows[0],
               {"77", weight, "1", "abc123", "subjdigest", "alice@sender.example",
                "r1@rcpt.example:r2@rcpt.example", "RULES_HIT:101:102:103:104:999", "0",
                "RBL:1.2.3.4.zen.bl.example", "CacheIP:5.6.7.8", "Bayesian:" + peer.numbers[1],
                peer.numbers[2], peer.numbers[3], "Netcheck:0", "DomainCache:" + offset,
                "VKF:not bulk", "SPF:fp", "VKBL:1", "DNSBL:none", "Custom_rules:cr1",
                "LFtime:12", "LUA_SUMMARY:none"},
               "long");
  // The short line has no labels, so a field is known by its position alone and an empty one must
  // still keep its place.
  expectFields(peer.rows[1],
               {"77", weight, "101:102:104", "abc123", "0", "1.2.3.4.zen", "5.6.7.8", offset,
                "fp", "", "cr1", "12"},
               "short");
}

TEST_F(SummaryTest, FieldForms) {
  // Longer than the 99 characters that the long summary keeps of this text.
  const std::string longCustom(150, 'c');
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, so the long text is handed
    // over as an argument.
    void (*set)(OLMessage&, const std::string&);
    const char* inLong;   // expected in the long summary
    const char* inShort;  // expected in the short summary (null: not checked)
  } cases[] = {
      {"no bulk answer", [](OLMessage& m, const std::string&) { m.scoreMix.bulkScore = -1111; },
       ",Netcheck:none,", nullptr},
      {"bulk answer 0", [](OLMessage& m, const std::string&) { m.scoreMix.bulkScore = 0; },
       ",Netcheck:0,", nullptr},
      {"bulk answer", [](OLMessage& m, const std::string&) { m.scoreMix.bulkScore = 42; },
       ",Netcheck:42,", nullptr},
      {"zone suffix only out of the short lists",
       [](OLMessage& m, const std::string&) {
         m.messageOutput.blocklistZoneSuffix = ".bl.example";
         m.stageVerdicts.dnsblSummary = "a.test.bl.example:b.test.bl.example";
         // The offset is set along with the list, as it is wherever these tests expect a block
         // list to count.
         m.scoreMix.dnsblOffset = 1;
       },
       ",DNSBL:a.test.bl.example:b.test.bl.example,", ",a.test:b.test,"},
      {"cache list none",
       [](OLMessage& m, const std::string&) { m.stageVerdicts.cacheIpList = "none"; },
       ",CacheIP:none,", ",0,,,"},
      {"lua summary",
       [](OLMessage& m, const std::string&) { m.messageOutput.luaCompactSummary = "L1"; },
       ",LUA_SUMMARY:L1", nullptr},
      {"custom rules cut to 99 characters",
       [](OLMessage& m, const std::string& custom) { m.messageOutput.customRulesText = custom; },
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = newMessage();
    c.set(*m, longCustom);
    m->prepareSummary();
    // The commas around most expected texts make them match a whole field and not the start of a
    // longer one. LUA_SUMMARY has no closing comma because it is the last field.
    if (c.inLong != nullptr) {
      EXPECT_NE(std::strstr(m->messageOutput.longSummary, c.inLong), nullptr)
          << m->messageOutput.longSummary;
    }
    if (c.inShort != nullptr) {
      EXPECT_NE(std::strstr(m->messageOutput.shortSummary, c.inShort), nullptr)
          << m->messageOutput.shortSummary;
    }
    // Applies to the one case that sets a custom text. Its expected string is built here, and the
    // comma after the 99th character proves that the cut is exactly there.
    if (!m->messageOutput.customRulesText.empty()) {
      const std::string want = ",Custom_rules:" + longCustom.substr(0, 99) + ",";
      EXPECT_NE(std::strstr(m->messageOutput.longSummary, want.c_str()), nullptr)
          << m->messageOutput.longSummary;
    }
  }
}

TEST_F(SummaryTest, ExplanationAndCategoryShares) {
  // A NaN weight gives neither an explanation line nor a category share, yet its rule id still
  // belongs in the weighted list, so that case expects "1:2".
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Explanation shares need not add up to 100: three equal rules give 34 each, 102 in all, while
  // their category shares 34, 33 and 33 do. An approved or blocked IP leaves its own line as the
  // only explanation, but the rules' weights still move the category share, as from -99 to -59.
  struct Case {
    const char* name;
    std::vector<RuleSpec> rules;
    void (*set)(OLMessage&);
    const char* explanation;
    const char* category;
  } cases[] = {
      {"two spam rules",
       {{1, 3.0, "A", 3}, {2, 1.0, "B", 5}},
       nullptr,
       "(75%)\tA\n(25%)\tB\n",
       "3 75, 5 25"},
      {"rounded shares rescaled, equal values by descending text",
       {{1, 1.0, "X", 1}, {2, 1.0, "Z", 2}, {3, 1.0, "Y", 3}},
       nullptr,
       "(34%)\tZ\n(34%)\tY\n(34%)\tX\n",
       "1 34, 2 33, 3 33"},
      {"a negative rule",
       {{1, 2.0, "S", 1}, {2, -2.0, "H", 2}},
       nullptr,
       "(50%)\tS\n(-50%)\tH\n",
       "1 51, 2 -49"},
      {"approved IP alone",
       {},
       [](OLMessage& m) { m.stageVerdicts.approvedIp = "10.0.0.1"; },
       "(-100%)\tIP 10.0.0.1 is in approved_ip_list\n",
       "1 -99"},
      {"approved IP keeps the positive total",
       {{1, 2.0, "A", 3}},
       [](OLMessage& m) { m.stageVerdicts.approvedIp = "10.0.0.1"; },
       "(-100%)\tIP 10.0.0.1 is in approved_ip_list\n",
       "1 -59"},
      {"blocked IP keeps the negative total",
       {{1, -1.0, "H", 4}},
       [](OLMessage& m) { m.stageVerdicts.blockedIp = "10.0.0.2"; },
       "(100%)\tIP 10.0.0.2 is in blocked_ip_list\n",
       "1 76"},
      {"category 0 and a weight that is no number",
       {{1, 1.0, "A", 0}, {2, nan, "N", 2}},
       nullptr,
       "(100%)\tA\n",
       ""},
      {"sender and domain reputation",
       {},
       [](OLMessage& m) {
         // Shares do not follow the raw offsets: 5 to 1 would give 83% and 17%, but 75% and 25%
         // are expected.
         m.scoreMix.hamOffset = 5;
         m.scoreMix.weightOffset = 1.0;
       },
       "(75%)\tSender has spammy reputation\n(25%)\tContains spammy domain\n",
       "1 75, 2 25"},
      {"hammy sender and block lists",
       {},
       [](OLMessage& m) {
         // Offsets of -5, 1 and -1 count alike here, about a third each. All three reasons fall in
         // category 1, whose share is their signed sum: 34 - 33 - 33 = -32. The two lines at -33%
         // are ordered by descending text.
         m.scoreMix.hamOffset = -5;
         m.stageVerdicts.dnsblSummary = "x.example";
         m.scoreMix.dnsblOffset = 1;
         m.stageVerdicts.rblSummary = "1.2.3.4";
         m.scoreMix.rblOffset = -1;
       },
       "(34%)\tURL is in DNSBL\n(-33%)\tSender has hammy reputation\n(-33%)\tIP is in RBL\n",
       "1 -32"},
      {"block list without offset",
       {{1, 1.0, "A", 3}},
       [](OLMessage& m) { m.stageVerdicts.rblSummary = "1.2.3.4"; },
       "(100%)\tA\n",
       "3 100"},
      {"failed SPF from HELO",
       {},
       [](OLMessage& m) {
         m.stageVerdicts.spfResult = 2;
         m.scoreMix.spfOffset = 4;
         m.stageVerdicts.spfFromHelo = true;
       },
       "(100%)\tFailed SPF check: hf\n",
       "1 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = newMessage();
    hitRules(*m, c.rules);
    if (c.set != nullptr) c.set(*m);
    m->prepareSummary();
    EXPECT_EQ(m->messageOutput.scoringExplanation, c.explanation);
    EXPECT_EQ(m->messageOutput.scoringCategory, c.category);
    std::string weighted;
    for (const RuleSpec& r : c.rules) {
      // Works because every rule in the table has a weight other than 0 and the ids are in
      // ascending order. Rules left in the map by earlier cases must not show up, since the new
      // message did not hit them.
      weighted += (weighted.empty() ? "" : ":") + std::to_string(r.id);
    }
    EXPECT_EQ(m->messageOutput.weightedRulesText, weighted);
  }
}

TEST_F(SummaryTest, ZeroCounts) {
  {
    SCOPED_TRACE("nothing hit, nothing counted");
    auto m = newMessage();
    m->prepareSummary();
    EXPECT_EQ(m->messageOutput.rulesHitText, "");
    EXPECT_EQ(m->messageOutput.weightedRulesText, "");
    EXPECT_EQ(m->messageOutput.scoringExplanation, "");
    EXPECT_EQ(m->messageOutput.scoringCategory, "");
    const PeerAnswer peer =
        askPeer({m->messageOutput.longSummary, m->messageOutput.shortSummary}, {});
    ASSERT_EQ(peer.rows.size(), 2u);
    ASSERT_EQ(peer.rows[0].size(), 23u);
    // With no hits the label stands alone, without the colon that would begin the list.
    EXPECT_EQ(peer.rows[0][7], "RULES_HIT");
    EXPECT_EQ(peer.rows[0][8], "0");
    ASSERT_EQ(peer.rows[1].size(), 12u);
    EXPECT_EQ(peer.rows[1][2], "");
  }
  {
    SCOPED_TRACE("only weighted rules without explanation");
    auto m = newMessage();
    hitRules(*m, {{7, 2.0, "", 1}, {8, -3.0, "", 2}});
    m->prepareSummary();
    EXPECT_EQ(m->messageOutput.weightedRulesText, "7:8");
    EXPECT_EQ(m->messageOutput.scoringExplanation, "");
    EXPECT_EQ(m->messageOutput.scoringCategory, "");
  }
  {
    // 250 reasons of 0.4% each: every rounded share is 0.
    SCOPED_TRACE("every rounded share 0");
    auto m = newMessage();
    std::vector<std::string> texts;
    std::vector<RuleSpec> specs;
    // All texts are stored before any c_str() is taken, because growing the vector moves the
    // strings and would leave earlier pointers dangling.
    for (int i = 0; i < 250; ++i) {
      char text[8];
      // Zero padding makes text order equal to number order, so with equal shares sorted by
      // descending text R249 comes first and R000 last.
      std::snprintf(text, sizeof text, "R%03d", i);
      texts.emplace_back(text);
    }
    for (int i = 0; i < 250; ++i) specs.push_back({1000 + i, 0.01, texts[i].c_str(), 1});
    hitRules(*m, specs);
    m->prepareSummary();
    const std::vector<std::string> lines = SplitLines(m->messageOutput.scoringExplanation);
    ASSERT_EQ(lines.size(), 250u);
    EXPECT_EQ(lines.front(), "(0%)\tR249");
    EXPECT_EQ(lines.back(), "(0%)\tR000");
    for (const std::string& line : lines) EXPECT_EQ(line.substr(0, 5), "(0%)\t");
    // The category still gets the full 100, so its share cannot be a sum of the explanation's
    // rounded zeros.
    EXPECT_EQ(m->messageOutput.scoringCategory, "1 100");
  }
}

TEST_F(SummaryTest, SummariesLongerThanTheirBuffersAreCut) {
  auto m = newMessage();
  m->digestSet.messageHash = "h";
  m->prepareSummary();
  // The hash is one character long here, so taking 1 off leaves the length of everything else in
  // the line.
  const size_t longBase = std::strlen(m->messageOutput.longSummary) - 1;  // without the hash
  const size_t shortBase = std::strlen(m->messageOutput.shortSummary) - 1;
  const std::string longFull = std::string(m->messageOutput.longSummary);
  const std::string shortFull = std::string(m->messageOutput.shortSummary);
  struct Case {
    const char* name;
    size_t total;  // the full length of the line
    bool isLong;
  } cases[] = {
      {"long fits exactly", 2047, true},   {"long one over", 2048, true},
      {"long far over", 6000, true},       {"short fits exactly", 255, false},
      {"short one over", 256, false},      {"short far over", 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t base = c.isLong ? longBase : shortBase;
    // Pads the line to the wanted length. The same message is prepared again for each case, and
    // the hash is all that changes.
    m->digestSet.messageHash = std::string(c.total - base, 'h');
    m->prepareSummary();
    const char* got = c.isLong ? m->messageOutput.longSummary : m->messageOutput.shortSummary;
    // The longest text that strlen can report for each buffer, the closing null not counted.
    const size_t capacity = c.isLong ? 2047 : 255;
    const std::string& fullBefore = c.isLong ? longFull : shortFull;
    ASSERT_EQ(std::strlen(got), std::min(c.total, capacity));
    // The line starts as it would uncut and ends where it was cut.
    EXPECT_EQ(std::string(got).substr(0, 3), fullBefore.substr(0, 3));
    // Takes the first 'h' in the line to be the hash, so no field before the hash may contain that
    // letter.
    const std::string tail = fullBefore.substr(fullBefore.find('h') + 1);
    const std::string full =
        fullBefore.substr(0, fullBefore.find('h')) + m->digestSet.messageHash + tail;
    // Checks the rebuilt line first: if another field had changed length, the comparison of the
    // cut text would mean nothing.
    ASSERT_EQ(full.size(), c.total);
    EXPECT_EQ(std::string(got), full.substr(0, capacity));
  }
}

// The rule lists grow with the hits: with hit counts that bring each line
// to around its buffer and far past it, each summary is the uncut line
// (the lists written out in full) cut to its buffer.
TEST_F(SummaryTest, LongRuleListsAreCutWithTheirLines) {
  auto empty = newMessage();
  empty->digestSet.messageHash = "h";
  empty->prepareSummary();
  const std::string longEmpty = empty->messageOutput.longSummary;
  const std::string shortEmpty = empty->messageOutput.shortSummary;
  // The 9 is the length of "RULES_HIT", so listAt is the position of the comma after the label,
  // where a list would be inserted.
  const size_t listAt = longEmpty.find("RULES_HIT,") + 9;
  // A failed find returns npos, and adding 9 wraps around to 8, so the check has to compare with
  // the same wrapped value.
  ASSERT_NE(listAt, std::string::npos + 9);
  // The short line's third field is the weighted list.
  const size_t weightedAt = shortEmpty.find(',', shortEmpty.find(',') + 1) + 1;
  // An entry with its colon takes 6, 7 or 8 characters, 7 on average. So 240 hits give about 1680
  // characters, 300 give about 2100, already more than the 2047 that fit, and 2000 give about
  // 14000.
  for (const int hits : {1, 50, 240, 250, 260, 300, 400, 600, 2000}) {
    SCOPED_TRACE(std::to_string(hits) + " hits");
    auto m = newMessage();
    m->digestSet.messageHash = "h";
    std::vector<RuleSpec> specs;
    std::string list;
    for (int i = 0; i < hits; ++i) {
      // Ids of 5 to 7 digits, so the cut falls inside an id or on a colon.
      const int id = i % 3 == 0 ? 10000 + i : i % 3 == 1 ? 200000 + i : 3000000 + i;
      // No text and no weight, so a hit adds to the full list alone until weights are set below.
      specs.push_back({id, 0.0, "", 0});
    }
    hitRules(*m, specs);
    // Every third rule has a weight and so is in the weighted list too.
    std::string weighted;
    // Builds both expected lists in the order of the message's own hit map.
    for (auto& [id, hit] : m->passState.ruleHits) {
      if (id == 0) continue;  // the message's own mark, never listed
      list += ":" + std::to_string(id);
      // The id ranges leave different remainders: 10000 + i with i = 0, 3, 6 leaves 1, 200000 + i
      // with i = 1, 4, 7 leaves 0, and 3000000 + i leaves 2. So the five-digit ids get the weight,
      // the six-digit ones are set to 0 and the seven-digit ones keep their 0.
      if (id % 3 == 0) {
        rules[id]->weight = 0.0;
      } else if (id < 200000) {
        rules[id]->weight = 1.0;
        weighted += (weighted.empty() ? "" : ":") + std::to_string(id);
      }
    }
    m->prepareSummary();
    // Inserting the lists into the lines of a message without hits is enough, because rules
    // without text change no other field, and the weight field is not summed from the rules.
    const std::string longFull = longEmpty.substr(0, listAt) + list + longEmpty.substr(listAt);
    const std::string shortFull =
        shortEmpty.substr(0, weightedAt) + weighted + shortEmpty.substr(weightedAt);
    EXPECT_EQ(std::string(m->messageOutput.longSummary), longFull.substr(0, 2047));
    EXPECT_EQ(std::string(m->messageOutput.shortSummary), shortFull.substr(0, 255));
    EXPECT_EQ(m->messageOutput.rulesHitText, list) << "the list itself is never cut";
  }
}

TEST_F(SummaryTest, BounceAnswersSpfAndCustomRulesFromItsNestedMessage) {
  auto m = newMessage();
  m->stageVerdicts.spfResult = 1;
  m->scoreMix.spfOffset = -2;
  m->messageOutput.customRulesText = "outer";
  m->dsnMessage = newMessage();
  // The nested message gets a different SPF result and a different text, so each expected value
  // shows which of the two messages it came from. Only the outer message is prepared.
  m->dsnMessage->stageVerdicts.spfResult = 2;
  m->dsnMessage->stageVerdicts.spfFromHelo = true;
  m->dsnMessage->messageOutput.customRulesText = "inner";
  m->prepareSummary();
  EXPECT_NE(std::strstr(m->messageOutput.longSummary, ",SPF:hf,"), nullptr)
      << m->messageOutput.longSummary;
  EXPECT_NE(std::strstr(m->messageOutput.longSummary, ",Custom_rules:inner,"), nullptr)
      << m->messageOutput.longSummary;
  // The verdict and the sign follow the outer message, while the code "hf" comes from the nested
  // one.
  EXPECT_EQ(m->messageOutput.scoringExplanation, "(-100%)\tPassed SPF check: hf\n");
}

TEST_F(SummaryTest, LogLines) {
  OLLog& log = engine->engineLog();
  // Must be raised before prepareSummary, which writes the lines checked below, and goes back to 0
  // before the file is read.
  log.verbosity = 6;
  ASSERT_TRUE(log.setFilename(dir.path(), "summary.log"));
  auto m = newMessage();
  hitRules(*m, {{104, 1.5, "", 3}, {105, 2.0, "B", 3}});
  m->prepareSummary();
  log.verbosity = 0;
  const std::string text = orlinde_test::ReadFile(dir.file("summary.log"));
  // A weighted rule without a text is logged with its id and its weight in six decimals. Rule 105
  // has a text, so the last check expects no such line for it.
  const size_t empty = text.find("104 1.500000 empty exp\n");
  // The newline in the searched text makes sure that the logged line ends where the summary does.
  const size_t longLine = text.find(std::string("SUMMARY,") + m->messageOutput.longSummary + "\n");
  const size_t shortLine =
      text.find(std::string("SUMMARY_SHORT,") + m->messageOutput.shortSummary + "\n");
  EXPECT_NE(empty, std::string::npos) << text;
  EXPECT_NE(longLine, std::string::npos) << text;
  EXPECT_NE(shortLine, std::string::npos) << text;
  EXPECT_LT(longLine, shortLine);
  EXPECT_EQ(text.find("105 2.000000 empty exp"), std::string::npos);
}

}  // namespace
}  // namespace Orlinde
