// The two rule passes on crafted messages over the rules of
// tests/data/rules/passes.rules: which rules hit (the regular-expression
// rules checked against pcregrep on the same header values and bodies),
// the weights the passes return, parents, targets, the time budget, the
// pre-filter set, the history adjustment of weights (against Python's
// fractions), the pink-parent reset and the boolean sub-rules.
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/rule_files_util.h"
#include "engine/scoring/message_fixture.h"
#include "engine/scoring/rule_borrow.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"
#include "rules/olrulemultiscreen.h"
#include "rules/olrulevector.h"

namespace Orlinde {
namespace {

using orlinde_test::ApplyOptions;
using orlinde_test::BorrowRules;
using orlinde_test::CurrentRule;
using orlinde_test::RunCommand;
using orlinde_test::ShellCommand;

struct Mail {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body, alt, attach;
  bool bothSections = false;
};

const std::vector<Mail>& Mails() {
  static const std::vector<Mail> mails = {
      {"pharmacy",
       {{"subject", "Buy VIAGRA today"},
        {"from", "Shop <deals@shop.invalid>"},
        {"to", "undisclosed-recipients:;"}},
       "Get cheap\n  pills here. To unsubscribe click.", "", ""},
      {"business",
       {{"subject", "Minutes"},
        {"from", "Ann <ann@corp.test>"},
        {"x-mailer", "BulkMailer 3"},
        {"to", "team@corp.test"}},
       "The meeting\nagenda is attached.", "", ""},
      {"alternative part",
       {{"subject", "You are a prize winner"}},
       "<p>hello</p>", "You are our LOTTERY   winner", "", true},
      {"alternative part unused",
       {{"subject", "hello"}},
       "<p>hello</p>", "You are our lottery winner", "", false},
      {"attachment",
       {{"subject", "invoice"}},
       "see attached", "", "lottery winner list\nwire transfer now"},
      {"bank",
       {{"subject", "Your Account update"},
        {"from", "Bank <service@pinkbank.test>"},
        {"x-mailer", "Outlook"}},
       "Please verify  your login at PinkBank online", "", ""},
      {"repeated headers",
       {{"to", "a@x.test"},
        {"to", "Undisclosed recipients"},
        {"subject", "hello"},
        {"subject", "cialis"},
        {"smtp_auth", "guest"}},
       "meeting agenda", "", ""},
      {"empty", {}, "", "", ""},
  };
  return mails;
}

// pcregrep's verdict on one subject, in the rule's sense (a negated rule
// fires when the expression does not match).
bool GrepFires(const OLRule& rule, const std::string& subject, const std::string& file) {
  EXPECT_TRUE(orlinde_test::WriteFile(file, subject));
  const std::string pattern =
      rule.modifiers.empty() ? rule.pattern : "(?" + rule.modifiers + ")" + rule.pattern;
  const auto r = RunCommand(ShellCommand({"pcregrep", "-q", "-M", "-e", pattern, file}));
  EXPECT_TRUE(r.status == 0 || r.status == 1) << "pcregrep failed on " << pattern;
  return (r.status == 0) == rule.positive;
}

class RulePassTest : public orlinde_test::MessageFixture {
 protected:
  std::string ruleSource() const override {
    return std::string(ORLINDE_TEST_DATA) + "/rules/passes.rules";
  }

  std::unique_ptr<OLMessage> borrowed(const Mail* mail = nullptr) {
    auto m = newMessage();
    BorrowRules(*engine, *m);
    if (mail != nullptr) {
      for (const auto& [name, value] : mail->headers) m->parsedMsg.headers.emplace(name, value);
      m->parsedMsg.body = mail->body;
      m->parsedMsg.bodyAlt = mail->alt;
      m->parsedMsg.bodyAttach = mail->attach;
      m->passState.useBothMimeSections = mail->bothSections;
    }
    return m;
  }

  // Hits of both passes (ids with ruleHits 1, rule 0 left out).
  static std::set<int> Hits(const OLMessage& m) {
    std::set<int> out;
    for (const auto& [id, v] : m.passState.ruleHits) {
      if (id != 0 && v == 1) out.insert(id);
    }
    return out;
  }

  double WeightOf(const std::set<int>& ids) {
    double w = 0;
    for (int id : ids) w += CurrentRule(*engine, id)->weight;
    return w;
  }

  // The expected hits of both passes: regular-expression rules by
  // pcregrep, boolean and rule-count rules from those, parents applied in
  // rule order; the function rule names no predicate of the table and never
  // hits. `first` receives the
  // hits of the first-pass range.
  std::set<int> Expected(const Mail& mail, const OLMessage& m, bool scanAttachments,
                         std::set<int>& first) {
    const std::string file = tmp.file("subject");
    std::set<int> hits;
    const auto hit = [&](int id) { return hits.count(id) != 0; };
    const std::map<int, std::function<bool()>> booleans = {
        {2106, [&] { return hit(2101) && !hit(2102); }},
        {2108, [&] { return hit(2105) || hit(2107); }},
        {2703, [&] { return hit(2301) || hit(2302); }},
        {2204, [&] { return hit(2101) && hit(2201); }},
        // The rule-count rule "1:2207".
        {2208, [&] { return hit(2207); }},
    };
    const auto& rules = m.passState.ruleHolder->rules;
    for (size_t i = 0; i < rules.rules.size(); ++i) {
      const OLRule& r = *rules.rules[i];
      if (!r.valid) continue;
      const int p = r.parentId;
      if (p != 0 && p != OLRuleVector::kPinkParentRuleId && p != r.id && !hit(p)) continue;
      bool fires = false;
      if (r.type == OLRule::kTypeBoolean || r.type == OLRule::kTypeRulesCount) {
        const auto b = booleans.find(r.id);
        EXPECT_NE(b, booleans.end()) << "rule " << r.id << " has no model";
        fires = b != booleans.end() && b->second();
      } else if (r.type == OLRule::kTypeBody) {
        fires = GrepFires(r, mail.body, file);
        if (!fires && mail.bothSections && !mail.alt.empty()) fires = GrepFires(r, mail.alt, file);
        if (!fires && scanAttachments && !mail.attach.empty()) {
          fires = GrepFires(r, mail.attach, file);
        }
      } else if (r.type == OLRule::kTypeSmtpAuth) {
        // Only the engine's Received-chain finding counts; a header of the
        // rule's name is never read.
        fires = GrepFires(r, "", file);
      } else if (r.type == OLRule::kTypeHeader) {
        bool any = false;
        for (const auto& [name, value] : mail.headers) {
          if (name != r.area) continue;
          any = true;
          fires = fires || GrepFires(r, value, file);
        }
        if (!any) fires = GrepFires(r, "", file);
      }
      if (fires) {
        hits.insert(r.id);
        if (static_cast<int32_t>(i) < rules.firstPassCount) first.insert(r.id);
      }
    }
    return hits;
  }

  orlinde_test::TempDir tmp{"orlinde_passes"};
};

// The rule file's ordering puts the deferrable rules of positive weight in
// the second pass; the tests below rely on it.
TEST_F(RulePassTest, RuleFileSplitsThePasses) {
  auto m = borrowed();
  const auto& set = m->passState.ruleHolder->rules;
  std::set<int> second;
  for (size_t i = static_cast<size_t>(set.firstPassCount); i < set.rules.size(); ++i) {
    second.insert(set.rules[i]->id);
  }
  EXPECT_EQ(second, (std::set<int>{2201, 2202, 2203, 2204, 2205, 2206, 2207, 2208}));
}

TEST_F(RulePassTest, HitsAndWeightsMatchPcregrep) {
  for (const char* scan : {"no", "yes"}) {
    ApplyOptions(*engine, {{{"scan_attachments", scan}}});
    const bool scanOn = std::string(scan) == "yes";
    for (const Mail& mail : Mails()) {
      SCOPED_TRACE(std::string(mail.name) + ", scan_attachments " + scan);
      auto m = borrowed(&mail);
      const double w1 = m->rules_score(0.0, 200.0, true);
      const double w2 = m->rules_score(w1, 200.0, false);
      std::set<int> first;
      const std::set<int> want = Expected(mail, *m, scanOn, first);
      const std::set<int> got = Hits(*m);
      EXPECT_EQ(got, want);
      EXPECT_NEAR(w1, WeightOf(first), 1e-12);
      EXPECT_NEAR(w2, WeightOf(want), 1e-12);
      for (int id : got) {
        EXPECT_EQ(m->passState.ruleHitCount[id], 1) << id;
        const OLRule* r = CurrentRule(*engine, id);
        if (r->weight != 0) {
          EXPECT_EQ(m->passState.categoryHits.count(r->category), 1u) << id;
        }
      }
    }
  }
}

TEST_F(RulePassTest, TargetWeight) {
  const Mail& pharmacy = Mails()[0];
  // Already at the target: nothing is evaluated.
  auto m = borrowed(&pharmacy);
  EXPECT_EQ(m->rules_score(5.0, 5.0, true), 5.0);
  EXPECT_EQ(m->rules_score(7.0, 5.0, false), 7.0);
  EXPECT_TRUE(Hits(*m).empty());

  // The first pass's rules are all hammy: they run on past the target.
  auto full = borrowed(&pharmacy);
  const double all = full->rules_score(0.0, 200.0, true);
  auto low = borrowed(&pharmacy);
  EXPECT_EQ(low->rules_score(0.0, 0.1, true), all);
  EXPECT_EQ(Hits(*low), Hits(*full));

  // The second pass stops evaluating once the target is reached.
  Mail both = pharmacy;
  both.body = "cheap pills and a lottery winner";
  auto second = borrowed(&both);
  EXPECT_EQ(second->rules_score(0.0, 1.0, false), 2.0);
  EXPECT_EQ(Hits(*second), std::set<int>{2201});
}

TEST_F(RulePassTest, Parents) {
  // 2203 needs its parent 2201; 2704's parent is the pink parent, which
  // never holds a child back.
  Mail mail{"children", {{"subject", "news"}, {"x-mailer", "bulkmail"}}, "unsubscribe at pinkbank",
            "", ""};
  auto m = borrowed(&mail);
  m->rules_score(m->rules_score(0.0, 200.0, true), 200.0, false);
  EXPECT_EQ(Hits(*m), std::set<int>{2704});
  mail.body += " cheap pills";
  auto withParent = borrowed(&mail);
  withParent->rules_score(withParent->rules_score(0.0, 200.0, true), 200.0, false);
  EXPECT_EQ(Hits(*withParent), (std::set<int>{2704, 2201, 2203}));
}

TEST_F(RulePassTest, EarlierHitsAddNoWeight) {
  Mail mail{"lottery", {{"subject", "x"}}, "lottery winner", "", ""};
  // A body rule another stage marked already counts as hit, adds nothing
  // and is not counted again.
  auto m = borrowed(&mail);
  m->passState.ruleHits[2202] = 1;
  m->passState.ruleHits[2201] = 1;  // marked although the body does not say so
  EXPECT_EQ(m->rules_score(0.0, 200.0, false), 0.0);
  EXPECT_EQ(Hits(*m), (std::set<int>{2201, 2202}));
  EXPECT_EQ(m->passState.ruleHitCount.count(2202), 0u);
  // Running the same pass again adds nothing either.
  auto again = borrowed(&mail);
  const double once = again->rules_score(0.0, 200.0, false);
  EXPECT_EQ(once, 2.5);
  EXPECT_EQ(again->rules_score(once, 200.0, false), once);
  EXPECT_EQ(again->passState.ruleHitCount[2202], 1);
}

TEST_F(RulePassTest, SmtpAuthenticationRules) {
  // A match found while the Received chain was read is in ruleHits before
  // the pass: it stays, adds no weight in the pass, and boolean rules see it.
  Mail mail{"relay", {{"subject", "hello"}}, "text", "", ""};
  auto m = borrowed(&mail);
  m->passState.ruleHits[2105] = 1;
  EXPECT_EQ(m->rules_score(0.0, 200.0, true), 1.5 + 2.25);  // 2103 (no mailer) and 2108
  EXPECT_EQ(Hits(*m), (std::set<int>{2103, 2105, 2108}));
  // Without it the rule does not hit: a header named like its area is the
  // sender's text (it could forge the authentication) and is never matched.
  for (const char* value : {"guest", "Guest", "guests"}) {
    auto h = borrowed(&mail);
    h->parsedMsg.headers.emplace("smtp_auth", value);
    h->rules_score(0.0, 200.0, true);
    EXPECT_EQ(h->passState.ruleHits.count(2105), 0u) << value;
  }
}

TEST_F(RulePassTest, SimulatedMatchingFiresNothing) {
  auto m = borrowed(&Mails()[0]);
  m->passState.dbgSimpcre = true;
  m->passState.ruleHits[2202] = 1;
  EXPECT_EQ(m->rules_score(m->rules_score(0.0, 200.0, true), 200.0, false), 0.0);
  EXPECT_EQ(Hits(*m), std::set<int>{2202});
}

TEST_F(RulePassTest, PreFilterSetAndForeignCharsets) {
  Mail mail{"screened", {{"subject", "x"}}, "cheap pills, lottery winner, wire transfer", "", ""};
  {
    auto m = borrowed(&mail);
    m->passState.okRules = {2202, 2206};
    m->rules_score(0.0, 200.0, false);
    EXPECT_EQ(Hits(*m), (std::set<int>{2202, 2206}));
  }

  // Messages are gone before the engine is replaced.
  orlinde_test::RestartEngine(engine, dir.path(), "dbg_spamcompiler_skipped = yes\n");
  auto debug = borrowed(&mail);
  debug->passState.okRules = {2202};
  debug->rules_score(0.0, 200.0, false);
  EXPECT_EQ(Hits(*debug), (std::set<int>{2201, 2202, 2206}));

  // 2206 is skipped for messages whose body rules are skipped.
  auto postal = borrowed(&mail);
  postal->parsedMsg.xPostalSeen = true;
  postal->rules_score(0.0, 200.0, false);
  EXPECT_EQ(Hits(*postal), (std::set<int>{2201, 2202}));
}

// The history adjustment of a hit rule's weight, against Python's
// fractions on the same inputs.
TEST_F(RulePassTest, HistoryAdjustedWeights) {
  struct Case {
    const char* knobs;
    double probability;
    int hitsFirst, hitsSecond;
  } cases[] = {
      {"1:0:0:0:10", 0.9, 10, 20},   // the reference: 2 x 0.25 + 2.54 x 0.75
      {"1:0:0:0:0", 0.9, 10, 20},    // fw 0: the weight stays
      {"1:0:0:0:4:5:-2", 0.3, 3, 5},
      {"1:0:0:0:2.5:7", 0.75, 0, 0}, // no history: K = 0
      {"1:0:0:0:-6", 0.6, 2, 4},     // n + fw = 0: the weight stays
  };
  std::ostringstream in;
  std::vector<double> got;
  for (const Case& c : cases) {
    orlinde_test::RestartEngine(engine, dir.path(),
                                std::string("dbg_bayesian_knobs = ") + c.knobs + "\n");
    OLRule* r = CurrentRule(*engine, 2201);
    r->probability = c.probability;
    r->hitsFirst = c.hitsFirst;
    r->hitsSecond = c.hitsSecond;
    Mail mail{"pills", {{"subject", "x"}}, "cheap pills", "", ""};
    got.push_back(borrowed(&mail)->rules_score(0.0, 200.0, false));
    char line[200];
    std::snprintf(line, sizeof line, "%s %.17g %.17g %d %d\n", c.knobs, r->weight,
                  c.probability, c.hitsFirst, c.hitsSecond);
    in << line;
  }
  const auto peer = orlinde_test::RunPython(R"PY(
import sys
from fractions import Fraction as F
for line in sys.stdin.read().splitlines():
    knobs, w, p, a, b = line.split()
    k = knobs.split(":")
    num = lambda i, d: F(k[i]) if i < len(k) and k[i] else (F(d) if i >= len(k) else F(0))
    fw, mul, add = num(4, 0), num(5, "6.6"), num(6, "-3.4")
    w, p, n = F(float(w)), F(float(p)), F(int(a) + int(b))
    K = n / (n + fw) if fw != 0 and n + fw != 0 else F(0)
    x = w * (1 - K) + (mul * p + add) * K if p != 0 and w != 0 else w
    print("%.17g" % float(x))
)PY",
                                        {}, in.str());
  ASSERT_EQ(peer.status, 0);
  const auto want = orlinde_test::SplitLines(peer.out);
  ASSERT_GE(want.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], std::stod(want[i]), 1e-12) << cases[i].knobs;
  }
  EXPECT_NEAR(got[0], 2.405, 1e-12);
}

TEST_F(RulePassTest, SpentBudgetEvaluatesNothing) {
  auto m = borrowed(&Mails()[0]);
  timeval now{};
  gettimeofday(&now, nullptr);
  m->passState.startSec = static_cast<int>(now.tv_sec - 5);
  m->passState.startUsec = static_cast<int>(now.tv_usec);
  m->passState.timeBudgetUsec = 1000;
  EXPECT_EQ(m->rules_score(1.5, 200.0, true), 1.5);
  EXPECT_EQ(m->rules_score(1.5, 200.0, false), 1.5);
  EXPECT_TRUE(Hits(*m).empty());
}

TEST_F(RulePassTest, PinkParentReset) {
  // 2703 and its child hit, 2102 is a hammy rule of negative weight, 2101
  // and 2103 are ordinary hits, 2301 and 2302 are named by 2703's
  // expression.
  Mail mail{"bank",
            {{"subject", "viagra account"}},
            "verify your pinkbank meeting agenda", "", ""};
  auto m = borrowed(&mail);
  m->passState.ruleHits[9999] = 1;  // not a rule of the set: left alone
  m->scoreMix.weightOffset = 3;
  m->rules_score(0.0, 200.0, true);
  ASSERT_EQ(Hits(*m), (std::set<int>{2101, 2102, 2103, 2301, 2302, 2703, 2704, 9999}));
  double w = 100;
  ASSERT_TRUE(m->resetRulesIfPinkParent(w));
  EXPECT_EQ(Hits(*m), (std::set<int>{2102, 2301, 2302, 2703, 2704, 9999}));
  // 5 + 4 - 1.5, capped at 8.5.
  EXPECT_EQ(w, 7.5);
  EXPECT_EQ(m->scoreMix.weightOffset, 0.0);

  CurrentRule(*engine, 2704)->weight = 2.0;
  auto capped = borrowed(&mail);
  capped->rules_score(0.0, 200.0, true);
  ASSERT_TRUE(capped->resetRulesIfPinkParent(w));
  EXPECT_EQ(w, 5.5);
  CurrentRule(*engine, 2704)->weight = 9.0;
  auto high = borrowed(&mail);
  high->rules_score(0.0, 200.0, true);
  ASSERT_TRUE(high->resetRulesIfPinkParent(w));
  EXPECT_EQ(w, 8.5);

  // Without an entry for 2703 nothing changes.
  Mail plain{"plain", {{"subject", "viagra"}}, "text", "", ""};
  auto none = borrowed(&plain);
  none->rules_score(0.0, 200.0, true);
  const auto before = Hits(*none);
  w = 4;
  EXPECT_FALSE(none->resetRulesIfPinkParent(w));
  EXPECT_EQ(w, 4);
  EXPECT_EQ(Hits(*none), before);
}

TEST_F(RulePassTest, BooleanSubRules) {
  auto m = borrowed();
  const struct {
    int id;
    std::set<int> want;
  } cases[] = {
      {2204, {2204, 2101, 2201}},
      {2106, {2106, 2101, 2102}},
      {2703, {2703, 2301, 2302}},
      {2101, {2101}},   // not boolean
      {4242, {4242}},   // unknown
  };
  for (const auto& c : cases) {
    std::map<int, int> set;
    m->find_boolean_subrules(set, c.id);
    std::set<int> got;
    for (const auto& [id, v] : set) {
      EXPECT_EQ(v, 1);
      got.insert(id);
    }
    EXPECT_EQ(got, c.want) << c.id;
  }
  // An id already collected is not expanded again.
  std::map<int, int> seen{{2204, 1}};
  m->find_boolean_subrules(seen, 2204);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(RulePassTest, FurtherRuleLists) {
  auto m = borrowed();
  m->passState.ruleHits[2101] = 1;
  m->passState.ruleHits[2201] = 1;
  m->passState.ruleHits[2105] = 1;
  EXPECT_EQ(m->evaluate_rules(~0), 0.0);
  // Boolean rules of the lists fire on the hits given; nothing else does.
  EXPECT_EQ(Hits(*m), (std::set<int>{2101, 2105, 2106, 2108, 2201, 2204}));
  EXPECT_TRUE(m->passState.decidedElsewhere.empty());
}

TEST_F(RulePassTest, RulesServedElsewhere) {
  // 2202 is matched by the pattern library, 2201 by the phrase list.
  CurrentRule(*engine, 2202)->placement |= OLRule::kPlacementPatternLibrary;
  CurrentRule(*engine, 2201)->placement |= OLRule::kPlacementPhraseList;
  orlinde_test::RebuildRuleTable(*engine);
  Mail mail{"both", {{"subject", "x"}}, "cheap pills, lottery winner", "", ""};
  for (const char* psdk : {"no", "yes"}) {
    ApplyOptions(*engine, {{{"enable_psdk", psdk}}});
    auto m = borrowed(&mail);
    m->rules_score(0.0, 200.0, false);
    // Without a phrase scanner in the message the phrase-list mark does
    // not keep a rule from running.
    const std::set<int> want = std::string(psdk) == "yes" ? std::set<int>{2201}
                                                          : std::set<int>{2201, 2202};
    EXPECT_EQ(Hits(*m), want) << "enable_psdk " << psdk;
  }
  auto m = borrowed();
  m->evaluate_rules(~0);
  EXPECT_EQ(m->passState.decidedElsewhere, (std::map<int, int>{{2201, 1}, {2202, 1}}));
  EXPECT_TRUE(Hits(*m).empty());
}

// A pass over 250 slow body rules with a budget that runs out long before
// the 100th rule: the pass evaluates the first 99 and stops at the check
// before the 100th.
class RuleBudgetTest : public orlinde_test::MessageFixture {
 protected:
  static constexpr int kRules = 250;
  std::string ruleSource() const override {
    std::string text = "date = 2026-01-01_00:00:00\n[ol1]\n";
    for (int i = 1; i <= kRules; ++i) {
      // The optional group makes the expression try every letter of the
      // body, so each rule costs a few milliseconds.
      text += std::to_string(5000 + i) + " | body | (?:[a-z]+\\d)?marker" + std::to_string(i) +
              "x | | 1 | 1.0 | 0 | | marker | 0\n";
    }
    const std::string path = source.file("budget.rules");
    EXPECT_TRUE(orlinde_test::WriteFile(path, text));
    return path;
  }
  orlinde_test::TempDir source{"orlinde_budget"};
};

TEST_F(RuleBudgetTest, StopsAtTheHundredthRule) {
  auto m = newMessage();
  BorrowRules(*engine, *m);
  ASSERT_EQ(m->passState.ruleHolder->rules.firstPassCount, kRules);
  // Every rule scans 512 KiB of near misses before its marker.
  std::string body;
  while (body.size() < (1u << 19)) body += "markerA marker1y ";
  for (int i = 1; i <= kRules; ++i) body += " marker" + std::to_string(i) + "x";
  m->parsedMsg.body = body;
  m->passState.timeBudgetUsec = 20000;
  timeval now{};
  gettimeofday(&now, nullptr);
  m->passState.startSec = static_cast<int>(now.tv_sec);
  m->passState.startUsec = static_cast<int>(now.tv_usec);
  const double w = m->rules_score(0.0, 200.0, true);
  // The 99 rules ran well past the budget (else the test proves nothing).
  EXPECT_GT(OLUtils::microDiff(m->passState.startSec, m->passState.startUsec),
            2 * m->passState.timeBudgetUsec);
  std::set<int> got;
  for (const auto& [id, v] : m->passState.ruleHits) {
    if (id != 0 && v == 1) got.insert(id);
  }
  std::set<int> want;
  for (int i = 1; i < 100; ++i) want.insert(5000 + i);
  EXPECT_EQ(got, want);
  EXPECT_EQ(w, 99.0);
}

// The expression screen of the rule set only skips body and header
// expressions that cannot match, and rules sharing an expression (positive
// and negated ones) share its outcome: over the synthetic production-sized
// rule set and its messages (with alternative parts and attachments), both
// passes give the same hits, counts and weights with the screen as without
// it, and with the rules' compact table as without it. `realistic` takes
// the generator's set with a production-like hit rate instead of the
// saturating one.
void ExpectSameResultsWithAndWithoutTheScreens(bool realistic) {
  orlinde_test::TempDir tmp("orlinde_screen");
  ASSERT_FALSE(tmp.path().empty());
  const std::string rulesFile = tmp.file("rules.txt");
  const std::string messagesFile = tmp.file("messages.txt");
  const auto gen = orlinde_test::RunPythonScript(
      orlinde_test::PeerScript("gen_rule_set.py"),
      realistic ? std::vector<std::string>{rulesFile, "--messages-out", messagesFile,
                                           "--messages", "48", "--realistic"}
                : std::vector<std::string>{rulesFile, "--messages-out", messagesFile,
                                           "--messages", "48"});
  ASSERT_EQ(gen.status, 0) << gen.out;
  const std::string conf = tmp.path() + "/conf";
  ASSERT_FALSE(orlinde_test::BuildRuleFiles(orlinde_test::TestRuleSource(), conf,
                                            {"--rules-tsv", rulesFile})
                   .empty());
  struct Mail {
    std::string subject, body;
  };
  std::vector<Mail> mails;
  for (const std::string& line : orlinde_test::SplitLines(orlinde_test::ReadFile(messagesFile))) {
    if (line == "=====MESSAGE=====") {
      mails.emplace_back();
    } else if (!mails.empty() && line.rfind("Subject: ", 0) == 0 && mails.back().body.empty()) {
      mails.back().subject = line.substr(9);
    } else if (!mails.empty()) {
      mails.back().body += line + "\n";
    }
  }
  ASSERT_EQ(mails.size(), 48u);

  OLEngine engine(conf);
  engine.ruleCopies().retryDelay_ms = 1;
  ASSERT_EQ(engine.initialize(), 0);
  ApplyOptions(engine, {{{"scan_attachments", "yes"}}});

  struct Result {
    std::map<int, int> hits, counts;
    double first = 0, second = 0;
  };
  // Message i has message i+1's body as its alternative part (odd i) and
  // message i+2's as its attachment (every third i).
  const auto scoreAll = [&] {
    std::vector<Result> out;
    for (size_t i = 0; i < mails.size(); ++i) {
      OLMessage m(engine);
      BorrowRules(engine, m);
      m.passState.ruleHits[0] = 1;
      m.parsedMsg.headers.emplace("subject", mails[i].subject);
      m.parsedMsg.body = mails[i].body;
      m.passState.useBothMimeSections = i % 2 == 1;
      if (m.passState.useBothMimeSections) m.parsedMsg.bodyAlt = mails[(i + 1) % mails.size()].body;
      if (i % 3 == 0) m.parsedMsg.bodyAttach = mails[(i + 2) % mails.size()].body;
      Result r;
      r.first = m.rules_score(0.0, 200.0, true);
      r.second = m.rules_score(r.first, 200.0, false);
      r.hits = m.passState.ruleHits;
      r.counts = m.passState.ruleHitCount.toMap();
      out.push_back(std::move(r));
    }
    return out;
  };

  OLRuleHolder& holder = engine.ruleCopies().copy(engine.ruleCopies().currentIndex()).holder;
  size_t bodyRules = 0, negated = 0, headerSlots = 0;
  for (const OLRule* r : holder.rules.rules) {
    if (r->type == OLRule::kTypeHeader && r->screenSlot >= 0) ++headerSlots;
    if (r->type != OLRule::kTypeBody || r->compiled == nullptr) continue;
    ++bodyRules;
    if (r->screenSlot >= 0 && !r->positive) ++negated;
  }
  // The screen must judge most body rules, the negated ones among them,
  // and header rules too.
  ASSERT_GT(holder.screen.slotCount(), bodyRules / 2);
  if (!realistic) {
    EXPECT_GT(negated, 0u);  // the realistic set has none
  }
  EXPECT_GT(headerSlots, 0u);
  ASSERT_TRUE(holder.table.covers(holder.rules.rules.size()));
  if (OLRuleMultiScreen::supported()) {
    // Hyperscan takes nearly every expression of the set.
    EXPECT_GT(holder.multiScreen.judgedCount(), bodyRules);
  } else {
    std::printf("built without Hyperscan: only the word screen is compared\n");
  }
  const std::vector<Result> screened = scoreAll();
  // The word screen alone, as in a build without Hyperscan.
  holder.multiScreen.setEnabled(false);
  const std::vector<Result> wordsOnly = scoreAll();
  holder.multiScreen.setEnabled(true);
  // Without the table every rule object is read, as a table that no
  // longer fits the vector makes the pass do.
  holder.table.clear();
  const std::vector<Result> untabled = scoreAll();
  holder.screen.clear();
  holder.multiScreen.clear();
  holder.repeatRunScreen = false;
  const std::vector<Result> plain = scoreAll();
  holder.repeatRunScreen = true;

  size_t bodyHits = 0, headerHits = 0;
  for (size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(untabled[i].hits, plain[i].hits);
    EXPECT_EQ(untabled[i].first, plain[i].first);
    EXPECT_EQ(untabled[i].second, plain[i].second);
    EXPECT_EQ(wordsOnly[i].hits, plain[i].hits);
    EXPECT_EQ(wordsOnly[i].counts, plain[i].counts);
    EXPECT_EQ(wordsOnly[i].first, plain[i].first);
    EXPECT_EQ(wordsOnly[i].second, plain[i].second);
    EXPECT_EQ(screened[i].hits, plain[i].hits);
    EXPECT_EQ(screened[i].counts, plain[i].counts);
    EXPECT_EQ(screened[i].first, plain[i].first);
    EXPECT_EQ(screened[i].second, plain[i].second);
    for (const auto& [id, v] : plain[i].hits) {
      const auto rule = holder.rules.rulesById.find(id);
      if (rule == holder.rules.rulesById.end()) continue;
      if (rule->second->type == OLRule::kTypeBody) ++bodyHits;
      if (rule->second->type == OLRule::kTypeHeader) ++headerHits;
    }
  }
  if (realistic) {
    EXPECT_GT(bodyHits + headerHits, 0u);
  } else {
    EXPECT_GT(bodyHits, mails.size());
    EXPECT_GT(headerHits, 0u);
  }
}

TEST(RuleScreenPasses, SameResultsWithAndWithoutTheScreen) {
  ExpectSameResultsWithAndWithoutTheScreens(false);
}

TEST(RuleScreenPasses, SameResultsWithAndWithoutTheScreenOnRealisticRules) {
  ExpectSameResultsWithAndWithoutTheScreens(true);
}

// Expressions where a one-pass screen could drop a true match: anchors
// and line ends, dot and newline, back references and look-behind (which
// a prefilter only approximates), white space with vertical tab, bytes
// above ASCII at word edges, inline options and constructs the screen may
// refuse. Each rule must fire exactly as PCRE alone decides, with the
// screens on and off.
TEST(RuleScreenPasses, ScreensKeepPcreVerdictsOnHardExpressions) {
  struct Case {
    const char* area;
    const char* pattern;
    const char* modifiers;
    bool positive;
    std::string text;
    bool fires;
  };
  const std::vector<Case> cases = {
      {"body", "^offer$", "m", true, "x\noffer\ny", true},
      {"body", "^offer$", "", true, "x\noffer\ny", false},
      {"body", "big offer$", "", true, "a big offer\n", true},
      {"body", "big a.b", "", true, "big a\nb", false},
      {"body", "big a.b", "s", true, "big a\nb", true},
      {"body", "(\\w+) \\1 again", "", true, "hello hello again", true},
      {"body", "(\\w+) \\1 again", "", true, "hello help again", false},
      {"body", "(?<!un)subscribe", "", true, "please unsubscribe", false},
      {"body", "(?<!un)subscribe", "", true, "subscribe now", true},
      {"body", "foo\\sbar", "", true, "foo\x0b" "bar", true},
      {"body", "\\bdeal\\b", "", true, "\xe9" "deal\xe9", true},
      {"body", "CAF\\xC9", "i", true, "caf\xe9", false},
      {"body", "(?i)viagra", "", true, "ViAgRa", true},
      {"body", "a++b", "", true, "aaab", true},
      {"body", "(?>x+)xy", "", true, "xxxy", false},
      {"body", "\\Aintro", "", true, "intro text", true},
      {"body", "the end\\z", "", true, "the end\n", false},
      {"body", "the end\\Z", "", true, "the end\n", true},
      {"body", "[[:digit:]]{3}-[[:digit:]]{4}", "", true, "call 555-1234", true},
      {"body", "lottery winner", "", false, "meeting agenda", true},
      {"subject", "^Re: (?:cheap|free) \\w+$", "i", true, "RE: FREE pills", true},
      // Runs of one repeated character, screened by run length.
      {"body", "(.)\\1{80,}", "", true, "a" + std::string(81, '=') + "b", true},
      {"body", "(.)\\1{80,}", "", true, "a" + std::string(80, '=') + "b", false},
      {"body", "(.)\\1{80,}", "", false, std::string(80, '=') + "+=", true},
      {"body", "(.)\\1{80,}", "", false, std::string(200, '='), false},
      {"body", "(.)\\1{4,}", "i", true, "xaAaAay", true},
      {"body", "(.)\\1{4,}", "", true, "xaAaAay", false},
      {"body", "(.)\\1{4,}", "", true, "x\n\n\n\n\ny", false},
      {"body", "(.)\\1{4,}", "s", true, "x\n\n\n\n\ny", true},
      {"body", "(.)\\1{2}", "", true, "\xe9\xe9\xe9", true},
      {"body", "(.)\\1{3,5}", "", true, "zzz", false},
      {"body", "(.)\\1+", "", false, "", true},
      {"subject", "^hello", "", false, "goodbye", true},
      {"subject", "^hello", "", false, "hello there", false},
      {"subject", "^line2$", "m", true, "line1\nline2", true},
  };
  orlinde_test::TempDir tmp("orlinde_hard_screen");
  ASSERT_FALSE(tmp.path().empty());
  std::string tsv;
  const int firstId = 990001;
  for (size_t i = 0; i < cases.size(); ++i) {
    const int id = firstId + static_cast<int>(i);
    tsv += std::to_string(id) + "\t" + cases[i].area + "\t" + cases[i].pattern + "\t" +
           cases[i].modifiers + "\t" + (cases[i].positive ? "1" : "0") + "\t1.00\t0\t8.0.0\t" +
           "hard case " + std::to_string(id) + "\t0\t0\t0\n";
  }
  const std::string rulesFile = tmp.file("rules.txt");
  ASSERT_TRUE(orlinde_test::WriteFile(rulesFile, tsv));
  const std::string conf = tmp.path() + "/conf";
  ASSERT_FALSE(orlinde_test::BuildRuleFiles(orlinde_test::TestRuleSource(), conf,
                                            {"--rules-tsv", rulesFile})
                   .empty());
  OLEngine engine(conf);
  engine.ruleCopies().retryDelay_ms = 1;
  ASSERT_EQ(engine.initialize(), 0);
  OLRuleHolder& holder = engine.ruleCopies().copy(engine.ruleCopies().currentIndex()).holder;

  const auto fires = [&](size_t i) {
    OLMessage m(engine);
    BorrowRules(engine, m);
    m.passState.ruleHits[0] = 1;
    if (std::string(cases[i].area) == "body") {
      m.parsedMsg.body = cases[i].text;
    } else {
      m.parsedMsg.headers.emplace(cases[i].area, cases[i].text);
    }
    const double first = m.rules_score(0.0, 1000.0, true);
    m.rules_score(first, 1000.0, false);
    const auto hit = m.passState.ruleHits.find(firstId + static_cast<int>(i));
    return hit != m.passState.ruleHits.end() && hit->second == 1;
  };
  size_t judged = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto rule = holder.rules.rulesById.find(firstId + static_cast<int>(i));
    ASSERT_NE(rule, holder.rules.rulesById.end()) << cases[i].pattern;
    ASSERT_NE(rule->second->compiled, nullptr) << cases[i].pattern;
    for (size_t k = 0; k < holder.rules.rules.size(); ++k) {
      if (holder.rules.rules[k] == rule->second && holder.multiScreen.judged(k)) ++judged;
    }
  }
  if (OLRuleMultiScreen::supported()) {
    EXPECT_GT(judged, cases.size() / 2);
  } else {
    std::printf("built without Hyperscan: only the word screen is checked\n");
  }
  for (const bool runs : {true, false}) {
    holder.repeatRunScreen = runs;
    for (const bool multi : {true, false}) {
      holder.multiScreen.setEnabled(multi);
      for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].pattern) + (multi ? " (one-pass screen)" : " (words)") +
                     (runs ? " (runs)" : ""));
        EXPECT_EQ(fires(i), cases[i].fires);
      }
    }
  }
  holder.multiScreen.setEnabled(true);
  holder.repeatRunScreen = true;
}

}  // namespace
}  // namespace Orlinde
