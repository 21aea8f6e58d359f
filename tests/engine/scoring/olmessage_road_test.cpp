// The scoring road of the message object: result codes, the time budget and
// the stages it skips, the clamp, the combination formulas (checked against
// Python's exact arithmetic), the in-flight count, nested bounces, the
// training form and concurrent scoring while rules reload.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/orlinde.h"
#include "common/test_util.h"
#include "engine/scoring/message_fixture.h"

namespace Orlinde {
namespace {

using orlinde_test::RunPython;

// Several checks compare against this text byte for byte: its size is the expected scanned length,
// and the stored raw copies must equal it. The blank line ends the header block, so the last line
// is the body.
const std::string kSpam =
    "From: Seller <seller@example.invalid>\r\n"
    "To: rcpt@example.com\r\n"
    "Subject: cheap viagra\r\n"
    "\r\n"
    "Buy cheap pills now, lottery winner, wire transfer.\r\n";

// Starts the output at 7777, which lies outside the score range, so a call that leaves it
// unwritten is visible in the result. The score is returned even when the call fails; a caller
// that cares about failure passes `rc`.
unsigned scoreOf(OLMessage& m, const std::string& text, int* rc = nullptr) {
  unsigned s = 7777;
  const int r = m.computeScore(text.data(), static_cast<unsigned>(text.size()), &s);
  if (rc != nullptr) *rc = r;
  return s;
}

class RoadTest : public orlinde_test::MessageFixture {};

TEST(RoadCodesTest, UninitialisedEngineAndNoRules) {
  orlinde_test::TempDir dir{"orlinde_road"};
  OLEngine engine(dir.path());
  {
    // The inner block destroys this message before the engine is initialised, so the in-flight
    // check at the end of the test concerns the later `m` alone.
    OLMessage m(engine);
    // 4242 differs from 0, which tells an output that was left alone from one that was set to
    // score 0.
    unsigned s = 4242;
    EXPECT_EQ(m.computeScore(kSpam.data(), static_cast<unsigned>(kSpam.size()), &s), 1001);
    EXPECT_EQ(s, 4242u) << "output untouched before initialise";
    EXPECT_EQ(m.computeScore("h\r\n", "b", 1, &s), 1001);
    EXPECT_EQ(s, 4242u);
  }
  // Initialised on a directory without rule files: no rules.
  ASSERT_EQ(engine.initialize(), 0);
  OLMessage m(engine);
  int rc = 0;
  // Without rules the code is 1009 and the output is written as 0, unlike 1001 above, where it
  // stays as it was.
  EXPECT_EQ(scoreOf(m, kSpam, &rc), 0u);
  EXPECT_EQ(rc, 1009);
  unsigned s = 4242;
  EXPECT_EQ(engine.computeScore(kSpam.data(), static_cast<unsigned>(kSpam.size()), &s), 1009);
  EXPECT_EQ(s, 0u);
  // Two things meet here: the engine's own entry must leave nothing counted behind, and `m`,
  // refused with 1009, has not left the count, although a completed pass does take a message out
  // of it.
  EXPECT_EQ(engine.messagesInFlight(), 1) << "only `m` is still in flight";
}

TEST_F(RoadTest, ScoresWithinLimitsThroughEveryEntry) {
  auto m = newMessage();
  int rc = -1;
  const unsigned s = scoreOf(*m, kSpam, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_GE(s, 2u);
  EXPECT_LE(s, 98u);
  // The member is signed and the output unsigned, hence the cast; both must carry the same final
  // value.
  EXPECT_EQ(static_cast<int>(s), m->scoreMix.score);

  unsigned e = 7777;
  EXPECT_EQ(engine->computeScore(kSpam.data(), static_cast<unsigned>(kSpam.size()), &e), 0);
  EXPECT_EQ(e, s) << "the engine's own entry scores the same text the same way";

  auto two = newMessage();
  unsigned t = 7777;
  const std::string body = "Buy cheap pills now.\r\n";
  // The two-part form takes the headers as a C string and the body with a length. The headers here
  // end without a line break or blank line, and that must still score.
  EXPECT_EQ(two->computeScore("Subject: cheap viagra\r\nFrom: a@b.test", body.c_str(),
                              static_cast<unsigned>(body.size()), &t),
            0);
  EXPECT_GE(t, 2u);
  EXPECT_LE(t, 98u);
}

// The public C interface reaches the road: a message handle and the
// engine handle's own entry both score.
TEST_F(RoadTest, PublicEntryPointsScore) {
  // This opens a second engine on the fixture's rule directory. The test owns the handle and has
  // to destroy it itself.
  VeskaraHandle* h = Veskara_constructor(dir.path().c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Veskara_initialize(h), 0);
  VeskaraMsgHandle* m = VeskaraMsg_constructor(h);
  ASSERT_NE(m, nullptr);
  unsigned s = 7777;
  EXPECT_EQ(VeskaraMsg_computeScore(m, kSpam.data(), static_cast<unsigned>(kSpam.size()), &s), 0);
  EXPECT_GE(s, 2u);
  EXPECT_LE(s, 98u);
  unsigned e = 7777;
  EXPECT_EQ(Veskara_computeScore(h, kSpam.data(), static_cast<unsigned>(kSpam.size()), &e), 0);
  EXPECT_EQ(e, s);
  // The message handle was made from `h`, so it is given back before the engine handle.
  EXPECT_EQ(VeskaraMsg_destructor(m), 0);
  EXPECT_EQ(Veskara_destructor(h), 0);
}

// URLs of a two-part body, against Python's re with the same expression.
TEST_F(RoadTest, TwoPartUrlsMatchPythonRe) {
  const std::vector<std::string> bodies = {
      "no links here",
      "see http://a.test/x and https://b.test/y?z, or www.c.test",
      "www123.d.test/page www1234.e.test http://  spaced.test",
      "https://f.test/" + std::string(300, 'a') + " tail",
  };
  std::string input;
  // The peer reads one body per line, so a body must not contain a newline. It answers with one
  // line for each, empty when there is no link, which keeps index i the same on both sides.
  for (const auto& b : bodies) input += b + "\n";
  const auto peer = RunPython(R"PY(
import re, sys
pat = re.compile(r"((https?://|www\d{0,3}\.)\W{0,256}[\w:\@\./\-]{1,256})", re.ASCII)
for line in sys.stdin.read().split("\n")[:-1]:
    print("\t".join(m.group(0) for m in pat.finditer(line)))
)PY", {}, input);
  ASSERT_EQ(peer.status, 0) << peer.out;
  const auto lines = orlinde_test::SplitLines(peer.out);
  ASSERT_GE(lines.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto m = newMessage();
    unsigned s = 0;
    ASSERT_EQ(m->computeScore("Subject: links", bodies[i].c_str(),
                              static_cast<unsigned>(bodies[i].size()), &s),
              0);
    std::vector<std::string> got;
    // A multimap keeps equal keys in insertion order, so the comparison below also checks that
    // links are stored in the order they stand in the body.
    const auto range = m->parsedMsg.headers.equal_range("urlsnonpink");
    for (auto it = range.first; it != range.second; ++it) got.push_back(it->second);
    std::vector<std::string> want;
    // Splits the peer's line at tabs. The test for an empty line keeps a body without links from
    // yielding one empty string, and after the last piece `at` is size + 1, which ends the loop.
    for (size_t at = 0; !lines[i].empty() && at <= lines[i].size();) {
      size_t tab = lines[i].find('\t', at);
      if (tab == std::string::npos) tab = lines[i].size();
      want.push_back(lines[i].substr(at, tab - at));
      at = tab + 1;
    }
    EXPECT_EQ(got, want) << bodies[i];
    EXPECT_EQ(m->parsedMsg.urlCount, static_cast<int>(want.size())) << bodies[i];
    EXPECT_EQ(m->parsedMsg.nonPinkUrlCount, m->parsedMsg.urlCount) << bodies[i];
  }
}

TEST(RoadDisabledTest, DisabledEngineScoresNothing) {
  // dbg_engine_disable is read only from the configuration file.
  orlinde_test::TempDir dir{"orlinde_road"};
  ASSERT_FALSE(orlinde_test::BuildRuleFiles(orlinde_test::TestRuleSource(), dir.path()).empty());
  // The switch is appended to the configuration that the rule build wrote, so the other settings
  // stay in force.
  const std::string conf = dir.file("orlinde.conf");
  ASSERT_TRUE(orlinde_test::WriteFile(conf, orlinde_test::ReadFile(conf) +
                                                "\ndbg_engine_disable = yes\n"));
  auto engine = std::make_unique<OLEngine>(dir.path());
  ASSERT_EQ(engine->initialize(), 0);
  auto m = std::make_unique<OLMessage>(*engine);
  int rc = -1;
  EXPECT_EQ(scoreOf(*m, kSpam, &rc), 0u) << "main form: score 0";
  EXPECT_EQ(rc, 0);
  auto t = std::make_unique<OLMessage>(*engine);
  // The main form overwrites its output with 0 on a disabled engine, but the training form and the
  // engine's own entry do not, so a caller of those two must not read the output as a score.
  unsigned s = 4242;
  EXPECT_EQ(t->computeScore(kSpam.data(), static_cast<unsigned>(kSpam.size()), &s, true), 0);
  EXPECT_EQ(s, 4242u) << "training form leaves the output alone";
  EXPECT_EQ(t->scoreMix.assumedTrainingCalls, 0);
  s = 4242;
  EXPECT_EQ(engine->computeScore(kSpam.data(), static_cast<unsigned>(kSpam.size()), &s), 0);
  EXPECT_EQ(s, 4242u);
}

// The budget is messages in flight times one second, divided by the target raised by 5 percent:
// 2100 * 1e6 / 1050 = 2000000 microseconds. A maximum time above 0 takes precedence, even without
// a target, and INT32_MAX stands for no limit.
TEST(RoadBudgetTest, TimeBudgetFromThroughput) {
  const struct {
    int inFlight;
    int32_t target, maxTime, want;
  } cases[] = {
      {7, 100, 0, 66666},             // 7 * 1e6 / 105, truncated
      {7, 100, 5000, 5000},           // max_scoring_time replaces it
      {0, 100, 0, INT32_MAX},         // nothing in flight: no limit
      {3, 0, 0, INT32_MAX},           // no target: no limit
      {3, 0, 250, 250},               //
      {1, 2000000000, 0, 1},          // rounds to 0: at least 1
      {3000, 1, 0, INT32_MAX},        // 2.86e9 does not fit: clamped
      {INT_MAX, 1, 0, INT32_MAX},     //
      {2100, 1000, 0, 2000000},       //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OLMessage::timeBudgetFor(c.inFlight, c.target, c.maxTime), c.want)
        << c.inFlight << " in flight, target " << c.target << ", max " << c.maxTime;
  }
}

class RoadThroughputTest : public orlinde_test::MessageFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"target_throughput", "100"}};
  }
};

// The budget is fixed when a message is constructed and counts that message too. The first sees 1
// in flight and keeps its 9523 while the others are added; the seventh sees 7.
TEST_F(RoadThroughputTest, BudgetGrowsWithMessagesInFlight) {
  // All seven are held because a destroyed message leaves the count, which would keep the later
  // budgets from growing.
  std::vector<std::unique_ptr<OLMessage>> held;
  for (int i = 0; i < 7; ++i) held.push_back(newMessage());
  EXPECT_EQ(held[0]->passState.timeBudgetUsec, 9523);  // 1e6 / 105
  EXPECT_EQ(held[6]->passState.timeBudgetUsec, 66666);
}

// The first row allows the stage; each other row changes one condition, so a failure names the
// check that broke. A scanned length of 0 is the sign that the stage did not run.
TEST_F(RoadTest, HeaderStageRunsOnlyWhenAllowed) {
  const struct {
    const char* what;
    int32_t budget;
    bool listVerdict;
    int hamThreshold;
    bool runs;
  } cases[] = {
      {"budget left", INT32_MAX, false, 0, true},
      {"budget spent", 0, false, 0, false},
      {"list verdict", INT32_MAX, true, 0, false},
      {"below ham threshold", INT32_MAX, false, 90, false},
  };
  for (const auto& c : cases) {
    auto m = newMessage();
    m->parsedMsg.smtpIp = "192.0.2.7";
    // These values are set after construction, replacing what the message got from the engine, and
    // before the pass that reads them.
    m->passState.timeBudgetUsec = c.budget;
    m->scoreMix.listVerdict = c.listVerdict;
    m->scoreMix.hamThreshold = c.hamThreshold;
    int rc = -1;
    scoreOf(*m, kSpam, &rc);
    EXPECT_EQ(rc, 0) << c.what;
    EXPECT_EQ(m->parsedMsg.scannedLength, c.runs ? kSpam.size() : 0u) << c.what;
    // The scan enters the client address; the header stage never enters
    // it a second time.
    EXPECT_EQ(m->parsedMsg.allIps.size(), 1u) << c.what;
    EXPECT_EQ(m->parsedMsg.senderIps.size(), 1u) << c.what;
    EXPECT_EQ(m->parsedMsg.senderIpCount, 1) << c.what;
    // The raw copy must be complete in the rows that skip the stage as well, so it cannot depend
    // on the header scan.
    EXPECT_EQ(m->parsedMsg.rawMessage2, kSpam) << c.what;
  }
}

TEST_F(RoadTest, ForcedHeaderStageKeepsSpamThreshold) {
  auto m = newMessage();
  ASSERT_EQ(m->setOption("spam_threshold", "40"), 0);
  // A non-empty match is what forces the header stage. The threshold of 40 set by the caller must
  // still be there after the pass.
  m->passState.smtpAuthMatch = "guest";
  scoreOf(*m, kSpam);
  EXPECT_TRUE(m->passState.smtpAuthForcedHeaderStage);
  EXPECT_EQ(m->scoreMix.spamThreshold, 40);
  EXPECT_EQ(m->parsedMsg.scannedLength, kSpam.size());
}

// The second pass on a prepared message, under the option lock as in a
// pass.
int helper(OLEngine& e, OLMessage& m, int firstPass, unsigned length = 100) {
  OLThreadSafe::SharedGuard options(e.optionsLock());
  int s = firstPass;
  EXPECT_EQ(m.computeScoreHelper(length, &s), 0);
  EXPECT_EQ(s, m.scoreMix.score) << "output and member agree";
  return s;
}

TEST_F(RoadTest, SecondPassClampsToLimits) {
  // The score with zero weight and no offset. With no rule hits the second pass starts from it and
  // adds the offset, which is why the row in range expects base + 40.
  const int base = OLMessage::getNoNetScore(0.0);
  const struct {
    const char* what;
    int totalOffset, minScore, maxScore, nonPinkUrls;
    int want;
  } cases[] = {
      {"high offset", 150, 2, 98, 0, 98},
      {"negative offset", -60, 2, 98, 0, 2},
      {"narrowed upper limit", 150, 2, 60, 0, 60},
      {"links without evidence", -60, 2, 98, 3, 50},
      {"in range", 40, 2, 98, 0, base + 40},
  };
  for (const auto& c : cases) {
    auto m = newMessage();
    m->scoreMix.totalOffset = c.totalOffset;
    m->scoreMix.minScore = c.minScore;
    m->scoreMix.maxScore = c.maxScore;
    // Links lift the floor when nothing speaks against the message: an offset of -60 alone ends at
    // 2, but with three links it ends at 50.
    m->parsedMsg.nonPinkUrlCount = c.nonPinkUrls;
    // The expected value is clamped again because base + 40 depends on the engine's formula and
    // could pass the limit. For the fixed values 98, 2, 60 and 50 this changes nothing, as they
    // already lie within their rows' limits.
    EXPECT_EQ(helper(*engine, *m, 10),
              std::min(std::max(c.want, m->scoreMix.minScore), m->scoreMix.maxScore))
        << c.what;
    EXPECT_GE(m->scoreMix.score, m->scoreMix.minScore) << c.what;
    EXPECT_LE(m->scoreMix.score, m->scoreMix.maxScore) << c.what;
    EXPECT_EQ(m->messageOutput.bulkText, "not bulk") << c.what;
    EXPECT_EQ(m->scoreMix.bulkScore, -1111) << c.what;
  }
}

TEST_F(RoadTest, SecondPassBypassAndEmptyMessage) {
  auto m = newMessage();
  // Seeds a rule score and a hit so that the bypass can be told apart: a first-pass score of 99
  // must reset the score yet leave the hit in place.
  m->scoreMix.ruleScore = 33;
  m->passState.ruleHits[1001] = 1;
  helper(*engine, *m, 99);
  EXPECT_EQ(m->scoreMix.ruleScore, 0) << "first-pass score at the threshold bypasses the pass";
  EXPECT_EQ(m->passState.ruleHits.count(1001), 1u) << "hits stay";

  auto e = newMessage();
  e->passState.ruleHits[1001] = 1;
  e->passState.ruleHitCount[1001] = 1;
  // The length argument alone makes the message empty here; the first-pass score of 10 stays below
  // the bypass. Both maps were filled beforehand so that clearing them is visible.
  helper(*engine, *e, 10, 0);
  EXPECT_TRUE(e->passState.ruleHits.empty()) << "an empty message has no hits";
  EXPECT_TRUE(e->passState.ruleHitCount.empty());
}

class RoadRestrictTest : public orlinde_test::MessageFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"restrict_to_me", "yes"}, {"restrict_to_me_factor", "20"}};
  }
};

TEST_F(RoadRestrictTest, UnacceptedRecipientsRaiseTheScore) {
  auto m = newMessage();
  const int before = OLMessage::getNoNetScore(0.0);
  // Cancels the base score, so the value before the factor is exactly 60 whatever the base is. A
  // factor of 20 for recipients that are not accepted then gives 60 * 1.20 = 72.
  m->scoreMix.totalOffset = 60 - before;
  EXPECT_EQ(helper(*engine, *m, 10), 72) << "60 * 1.2 without block/approve lists";
}

// The upper edge of a bucket belongs to it: 1000000 microseconds is still the first bucket and
// 1000001 the second. `within` is true for the first bucket and false for the later ones.
TEST(RoadFormulaTest, ResponseBuckets) {
  const struct {
    int64_t usec;
    const char* bucket;
    bool within;
  } cases[] = {
      {0, "ASSERTCOMPUTESCORE0TO1SEC_", true},
      {1000000, "ASSERTCOMPUTESCORE0TO1SEC_", true},
      {1000001, "ASSERTCOMPUTESCORE1TO2SEC_", false},
      {2000000, "ASSERTCOMPUTESCORE1TO2SEC_", false},
      {3000000, "ASSERTCOMPUTESCORE2TO3SEC_", false},
      {4000000, "ASSERTCOMPUTESCORE3TO4SEC_", false},
      {5000000, "ASSERTCOMPUTESCORE4TO5SEC_", false},
      {5000001, "ASSERTCOMPUTESCOREGT5SEC_", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a function that forgets to write it fails
    // the check.
    bool within = !c.within;
    EXPECT_STREQ(OLMessage::responseBucket(c.usec, within), c.bucket) << c.usec;
    EXPECT_EQ(within, c.within) << c.usec;
  }
}

// The value is scaled by 98 / 100 and truncated: 20 gives 19.6 and so 19. An entry without a value
// gives 0, and values too large for the range end at plus or minus 1000000.
TEST(RoadFormulaTest, BounceOffsetFromContentType) {
  const struct {
    const char* option;
    int want;
  } cases[] = {
      {"", 0},
      {"bounce:50", 49},
      {"backscatter:100", 98},
      {"bounce:50,autoreply:10,backscatter:20", 19},  // the last entry wins
      {"blank:40", 0},
      {"bounce", 0},
      {"bounce:150", 147},         // value x 98 / 100, not cut to a percentage first
      {"bounce:-150", -147},
      {"bounce:99999999999", 1000000},  // large values saturate, no overflow
      {"bounce:-99999999999999999999", -1000000},
  };
  for (const auto& c : cases) EXPECT_EQ(OLMessage::bounceOffset(c.option), c.want) << c.option;
}

// Exact references: w = sqrt(9e / (1 - e)) from Fraction arithmetic with a
// 40-digit square root, and the restrict-to-me rounding from Fractions.
TEST(RoadFormulaTest, CombinationFormulasMatchExactArithmetic) {
  const auto r = RunPython(R"PY(
from decimal import Decimal, getcontext
from fractions import Fraction
import math
getcontext().prec = 40
for s in range(1, 100):
    e = Fraction(s, 100)
    w2 = 9 * e / (1 - e)
    print("w", s, (Decimal(w2.numerator) / Decimal(w2.denominator)).sqrt())
for score in (-5, 0, 1, 2, 5, 37, 50, 60, 98, 99, 100):
    for f in (0, 1, 10, 20, 25, 33, 50, 99, 100, 150):
        for acc in (0, 1):
            factor = 1 - Fraction(f, 100) if acc else 1 + Fraction(f, 100)
            print("r", score, f, acc, math.trunc(score * factor + Fraction(1, 2)))
)PY");
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream in(r.out);
  std::string kind;
  int checked = 0;
  while (in >> kind) {
    if (kind == "w") {
      int s = 0;
      double want = 0;
      in >> s >> want;
      // A first-pass score of 2 does not count as having reached the threshold, even for
      // thresholds 1 and 2, so all 99 thresholds get a weight to compare.
      const double got = OLMessage::targetWeight(s, 2);
      // The tolerance is relative, because the weights run from about 0.3 at threshold 1 to about
      // 30 at 99.
      EXPECT_NEAR(got, want, want * 1e-10) << "threshold " << s;
      EXPECT_NEAR(OLMessage::contentLimitWeight(s), want, want * 1e-10) << "limit " << s;
    } else {
      int score = 0, f = 0, acc = 0, want = 0;
      in >> score >> f >> acc >> want;
      // One half is added and the sum cut toward zero, which is not rounding to nearest for
      // negative scores: -5 with factor 25, not accepted, is -6.25 + 0.5 = -5.75 and so -5.
      EXPECT_EQ(OLMessage::restrictToMeScore(score, f, acc != 0), want)
          << score << " factor " << f << " accepted " << acc;
    }
    ++checked;
  }
  // The peer prints its 99 weight lines first, so a count above 99 shows that the loop also
  // reached the restrict-to-me lines.
  EXPECT_GT(checked, 99);
}

TEST(RoadFormulaTest, TargetWeightEdges) {
  // At 100 the divisor 1 - e is zero and beyond it negative, so the weight is fixed at 10000 from
  // there on, whatever the first-pass score.
  EXPECT_EQ(OLMessage::targetWeight(100, 50), 10000.0);
  EXPECT_EQ(OLMessage::targetWeight(150, 2), 10000.0);
  EXPECT_EQ(OLMessage::targetWeight(0, 2), 0.0);
  EXPECT_EQ(OLMessage::targetWeight(50, 50), 0.0) << "the threshold is reached";
  EXPECT_EQ(OLMessage::targetWeight(50, 70), 0.0);
  EXPECT_NEAR(OLMessage::targetWeight(2, 2), std::sqrt(9.0 * 0.02 / 0.98), 1e-12)
      << "a first-pass score at the lower limit still gets a target";
  // A value to check by hand: 9 * 0.8 / 0.2 = 36, whose root is 6.
  EXPECT_NEAR(OLMessage::targetWeight(80, 2), 6.0, 1e-12);
  EXPECT_EQ(OLMessage::contentLimitWeight(0), 0.0);
  EXPECT_EQ(OLMessage::contentLimitWeight(-5), 0.0) << "no NaN from a negative limit";
  EXPECT_EQ(OLMessage::contentLimitWeight(100), 10000.0) << "no division by zero";
}

// Text before the first marker is dropped, then each part loses its header block up to the first
// blank line, where a line of blanks and tabs counts as blank. Without any such line the part
// begins right after the marker, so its line break stays. Without a usable marker the whole body
// is the first part.
TEST(RoadStagesTest, TwoPartBodySplit) {
  const struct {
    const char* what;
    const char* body;
    const char* marker;
    const char* first;
    const char* second;
  } cases[] = {
      {"no marker", "plain text", "", "plain text", ""},
      {"marker absent", "plain text", "--b1", "plain text", ""},
      {"two parts", "pre\r\n--b1\r\nContent-Type: text/plain\r\n\r\none\r\n--b1\r\n"
                    "Content-Type: text/html\r\n \t\r\ntwo\r\n--b1--\r\n",
       "--b1", "one\r\n", "two\r\n"},
      {"third part ignored", "--b\n\na\n--b\n\nb\n--b\n\nc\n--b--\n", "--b", "a\n", "b\n"},
      {"one part, closing marker", "--b\n\nonly\n--b--\n", "--b", "only\n", ""},
      {"rest after last marker", "--b\nX: y\n\nfirst\n--b\n\ntail", "--b", "first\n", "tail"},
      {"part without header block", "--b\nno blank line", "--b", "\nno blank line", ""},
  };
  for (const auto& c : cases) {
    std::string first, second;
    OLMessage::splitFirstParts(c.body, c.marker, first, second);
    EXPECT_EQ(first, c.first) << c.what;
    EXPECT_EQ(second, c.second) << c.what;
  }
}

// The marker is "--" plus the boundary value, cut at the first blank or tab even inside quotes, so
// "ab c" gives "--ab". A missing closing quote is accepted, and without a boundary the marker is
// empty.
TEST(RoadStagesTest, BoundaryMarkerOfLastContentType) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"content-type", "text/plain"}}, ""},
      {{{"content-type", "multipart/mixed; boundary=\"ab c\""}}, "--ab"},
      {{{"content-type", "multipart/mixed; boundary=xyz\tq"}}, "--xyz"},
      {{{"content-type", "multipart/mixed; boundary=one"},
        {"content-type", "multipart/alternative; boundary=\"two\""}},
       "--two"},
      {{{"content-type", "multipart/mixed; boundary=\"open"}}, "--open"},
  };
  for (const auto& c : cases) {
    // Equal keys keep the order of the list, which the row with two content types needs: the later
    // one decides.
    std::multimap<std::string, std::string> h(c.headers.begin(), c.headers.end());
    EXPECT_EQ(OLMessage::boundaryMarker(h), c.want);
  }
}

// The header part ends before the first blank line, or is the whole text if there is none. The
// first upper-case CONTENT-TYPE in it becomes CANTENT-TYPE; a second one and the mixed-case
// spelling stay. Empty text alone is refused among these rows.
TEST(RoadStagesTest, PatternPassHeaderPart) {
  const struct {
    const char* text;
    bool ok;
    const char* head;
  } cases[] = {
      {"", false, ""},
      {"A: b\nCONTENT-TYPE: x\n \t\nbody", true, "A: b\nCANTENT-TYPE: x"},
      {"Content-Type: x\n\nbody", true, "Content-Type: x"},
      {"CONTENT-TYPE: a\nCONTENT-TYPE: b", true, "CANTENT-TYPE: a\nCONTENT-TYPE: b"},
      {"\n\nbody only", true, ""},
  };
  for (const auto& c : cases) {
    std::string head;
    EXPECT_EQ(OLMessage::patternHeaderPart(c.text, head), c.ok) << c.text;
    // The output is compared only on success, so its content after a refusal is left open.
    if (c.ok) {
      EXPECT_EQ(head, c.head) << c.text;
    }
  }
}

TEST_F(RoadTest, InFlightFallsOncePerMessage) {
  const int base = engine->messagesInFlight();
  using Pattern = void (*)(OLMessage&);
  const struct {
    const char* what;
    // The lambdas capture nothing and so convert to plain function pointers; each one is a
    // different way of using a message before it is destroyed.
    Pattern calls;
  } cases[] = {
      {"never scored", [](OLMessage&) {}},
      {"scored", [](OLMessage& m) { scoreOf(m, kSpam); }},
      {"scored twice",
       [](OLMessage& m) {
         scoreOf(m, kSpam);
         scoreOf(m, kSpam);
       }},
      {"training form",
       [](OLMessage& m) {
         unsigned s = 0;
         m.computeScore(kSpam.data(), static_cast<unsigned>(kSpam.size()), &s, true);
       }},
      {"two-part form",
       [](OLMessage& m) {
         unsigned s = 0;
         m.computeScore("Subject: x", "body", 4, &s);
       }},
      {"empty text", [](OLMessage& m) { scoreOf(m, ""); }},
      {"bounce",
       [](OLMessage& m) {
         m.parsedMsg.bounceText = kSpam;
         scoreOf(m, kSpam);
       }},
  };
  for (const auto& c : cases) {
    // With a second message counted, taking `m` off twice would show as `base` instead of base +
    // 1.
    auto keep = newMessage();  // stays in flight across the case
    {
      auto m = newMessage();
      EXPECT_EQ(engine->messagesInFlight(), base + 2) << c.what;
      c.calls(*m);
      // Both counts are allowed at this point, since an unscored message is still in flight while
      // a scored one has already left.
      EXPECT_LE(engine->messagesInFlight(), base + 2) << c.what;
      EXPECT_GE(engine->messagesInFlight(), base + 1) << c.what;
    }
    EXPECT_EQ(engine->messagesInFlight(), base + 1) << c.what << ": the other is still counted";
    keep.reset();
    EXPECT_EQ(engine->messagesInFlight(), base) << c.what;
  }
}

TEST_F(RoadTest, ScoredMessageLeavesCountBeforeDestruction) {
  const int base = engine->messagesInFlight();
  auto m = newMessage();
  EXPECT_EQ(engine->messagesInFlight(), base + 1);
  scoreOf(*m, kSpam);
  EXPECT_EQ(engine->messagesInFlight(), base) << "the pass ends the message's flight";
  m.reset();
  EXPECT_EQ(engine->messagesInFlight(), base) << "destruction does not count it again";
}

TEST_F(RoadTest, BounceIsScoredOneLevelDeep) {
  const int base = engine->messagesInFlight();
  auto m = newMessage();
  // The bounce text is set by hand before the pass, which then makes the nested message from it.
  m->parsedMsg.bounceText = kSpam;
  int rc = -1;
  const unsigned s = scoreOf(*m, "Subject: Undelivered Mail\r\n\r\nsee attached\r\n", &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_NE(m->dsnMessage, nullptr);
  EXPECT_TRUE(m->dsnMessage->isNested);
  EXPECT_EQ(m->dsnMessage->parsedMsg.rawMessage, kSpam)
      << "the nested message scored the bounced text";
  EXPECT_EQ(static_cast<int>(s), m->dsnMessage->scoreMix.score) << "its score is the parent's";
  EXPECT_EQ(m->dsnMessage->dsnMessage, nullptr);
  EXPECT_EQ(engine->messagesInFlight(), base);
  // A rule copy still held after the pass would stand in the way of reloads, which cannot replace
  // a copy that is being read.
  EXPECT_FALSE(m->passState.ruleSnapshot) << "the rule copy is given back";
}

TEST_F(RoadTest, NestedMessageDoesNotNestAgain) {
  auto parent = newMessage();
  // Stand in for the parent's pass: its rule copy and the option lock held.
  ASSERT_EQ(engine->getRegexPinkRules(parent->passState.ruleSnapshot), 0);
  // Both pointers lead into the snapshot's copy, so they are set after it is taken and hold good
  // only until it is released at the end of the test.
  parent->passState.ruleHolder = &parent->passState.ruleSnapshot.copy()->holder;
  parent->passState.ruleById = &parent->passState.ruleSnapshot.copy()->ruleIndex;
  {
    // Declared before `child`, so the child is destroyed while the lock is still held. The
    // parent's rule copy is released after both are gone.
    OLThreadSafe::SharedGuard options(engine->optionsLock());
    OLMessage child(*engine, *parent);
    child.parsedMsg.bounceText = kSpam;  // as if its own scan had found a bounce
    unsigned s = 0;
    EXPECT_EQ(child.computeScore(kSpam.data(), static_cast<unsigned>(kSpam.size()), &s), 0);
    EXPECT_EQ(child.dsnMessage, nullptr) << "no second level";
    EXPECT_GE(s, 2u);
  }
  parent->passState.ruleSnapshot.release();
}

class RoadTrainingTest : public orlinde_test::MessageFixture,
                         public ::testing::WithParamInterface<const char*> {
 protected:
  std::vector<std::pair<std::string, std::string>> engineOptions() const override {
    return {{"enable_spamcompiler", GetParam()}, {"enable_spamcompiler_v5", GetParam()}};
  }
};

TEST_P(RoadTrainingTest, TrainingFormTrainsOnce) {
  // With both compiler options on the main form leaves the assumed training
  // out; the training form trains exactly once either way, and without its
  // train flag it trains as the main form does.
  const int mainCalls = std::string(GetParam()) == "yes" ? 0 : 1;
  const struct {
    const char* what;
    int form;  // 0 main, 1 training with train, 2 training without
    int calls;
  } cases[] = {
      {"main form", 0, mainCalls},
      {"training form", 1, 1},
      {"training form without training", 2, mainCalls},
  };
  for (const auto& c : cases) {
    auto m = newMessage();
    unsigned s = 0;
    if (c.form == 0) {
      scoreOf(*m, kSpam);
    } else {
      EXPECT_EQ(m->computeScore(kSpam.data(), static_cast<unsigned>(kSpam.size()), &s,
                                c.form == 1),
                0);
      EXPECT_EQ(static_cast<int>(s), m->scoreMix.score) << c.what;
    }
    EXPECT_EQ(m->scoreMix.assumedTrainingCalls, c.calls) << c.what;
  }
}

// The parameter sets both options together, so each case runs with both on and with both off; one
// on and one off is not covered.
INSTANTIATE_TEST_SUITE_P(CompilerOptions, RoadTrainingTest, ::testing::Values("yes", "no"));

// Many messages scored on several threads while rules reload and options
// change; meant to run under ThreadSanitizer as well.
TEST_F(RoadTest, ConcurrentScoringWhileRulesReload) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, scored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // A new message for each round, destroyed at its end, so that all have left the count by
        // the time the threads are joined.
        OLMessage m(*engine);
        unsigned s = 0;
        const int rc = m.computeScore(kSpam.data(), static_cast<unsigned>(kSpam.size()), &s);
        if (rc != 0 || s < 2 || s > 98) ++bad;
        ++scored;
      }
    });
  }
  // A reload that finds the spare copy still read by a pass gives up after
  // its tries with the reload-failed code; tried again it applies once the
  // pass is over, however busy the machine.
  const auto reloadUntilApplied = [&] {
    for (int attempt = 0; attempt < 10000; ++attempt) {
      const int rc = engine->reloadRules(dir.path());
      if (rc == 0) return true;
      EXPECT_EQ(rc, ORLINDE_RC_RELOAD_FAILED);
    }
    return false;
  };
  // The checks in this loop are EXPECT, not ASSERT: an early return would destroy joinable
  // threads, which ends the whole program. The threshold alternates between 70 and 60, starting
  // with 70.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(reloadUntilApplied());
    EXPECT_EQ(engine->setOption("spam_threshold", i % 2 ? "60" : "70", true), 0);
    EXPECT_EQ(engine->reloadOptions(), 0);
  }
  while (scored.load() < 200) std::this_thread::yield();
  stop = true;
  // The threads use the locals of this test by reference, so they must end before the totals are
  // judged and before the function returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(engine->messagesInFlight(), 0);
}

}  // namespace
}  // namespace Orlinde
