#include "rules/olrule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/pcre_jit_limit.h"
#include "common/test_util.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "rules/olrulebooltree.h"
#include "rules_test_util.h"

namespace Orlinde {
namespace {

using orlinde_test::RuleLine;

constexpr int32_t kProduct = 17;
constexpr int32_t kSdk = 8000002;  // "8.0.2"

class OLRuleTest : public ::testing::Test {
 protected:
  std::unique_ptr<OLRule> Make(const std::vector<std::string>& columns, int32_t matchLimit = 1500) {
    return std::make_unique<OLRule>(RuleLine(columns), kProduct, kSdk, log_, matchLimit);
  }
  bool Score(const OLRule& r, const std::string& subject) {
    return r.score(subject.data(), static_cast<int>(subject.size()), false);
  }
  OLLog log_;
};

TEST_F(OLRuleTest, HeaderRuleLineColumns) {
  auto r = Make({"1042", "Subject", "free", "i", "1", "2.5"});
  EXPECT_TRUE(r->valid);
  EXPECT_TRUE(r->validAtLoad);
  EXPECT_EQ(r->id, 1042);
  EXPECT_EQ(r->area, "subject");
  EXPECT_EQ(r->type, OLRule::kTypeHeader);
  EXPECT_EQ(r->pattern, "free");
  EXPECT_TRUE(r->positive);
  EXPECT_DOUBLE_EQ(r->weight, 2.5);
  EXPECT_EQ(r->parentId, 0);
  EXPECT_EQ(r->placement, 1);
  EXPECT_EQ(r->matchLimit, 1500);
  EXPECT_NE(r->compiled, nullptr);
  EXPECT_NE(r->studied, nullptr);
  EXPECT_TRUE(Score(*r, "get it FREE now")) << "caseless";

  auto upper = Make({"1043", "Subject", "free", "I", "1", "2.5"});
  EXPECT_FALSE(Score(*upper, "FREE")) << "a capital I sets nothing";
}

TEST_F(OLRuleTest, AllColumnsAndExtraColumns) {
  auto r = Make({"77", "BODY", "Cash", "", "0", "-3", "12", "", "some text", "27", "3", "5", "x", "y"});
  EXPECT_TRUE(r->valid);
  EXPECT_EQ(r->type, OLRule::kTypeBody);
  EXPECT_EQ(r->pattern, "Cash") << "a body pattern keeps its case";
  EXPECT_FALSE(r->positive);
  EXPECT_DOUBLE_EQ(r->weight, -3);
  EXPECT_EQ(r->parentId, 12);
  EXPECT_EQ(r->annotation, "some text");
  EXPECT_EQ(r->category, 27);
  EXPECT_EQ(r->deferrable, 1) << "only bit 0 is kept";
  EXPECT_EQ(r->foreignCharsetSkip, 5);

  // A trailing TAB adds one empty column; columns are taken unchanged.
  auto t = Make({"5", "body", " a ", "", "1", ""});
  EXPECT_EQ(t->pattern, " a ");
  EXPECT_DOUBLE_EQ(t->weight, 0);
}

TEST_F(OLRuleTest, TypeWordsAndLowerCasedPatterns) {
  struct Case {
    const char* area;
    int32_t type;
    bool lowered;
    bool compiled;
  };
  const Case cases[] = {
      {"body", 1, false, true},         {"Boolean", 2, true, false},
      {"editdistance", 3, true, false}, {"fieldrange", 4, true, false},
      {"function", 5, true, false},     {"fuzzyalt", 6, true, false},
      {"rulescount", 7, true, false},   {"SMTP_AUTH", 8, true, true},
      {"x-mailer", 0, false, true},     {"bodyx", 0, false, true},
  };
  for (const Case& c : cases) {
    auto r = Make({"9", c.area, "AbC1", "", "1", "1"});
    EXPECT_EQ(r->type, c.type) << c.area;
    EXPECT_EQ(r->pattern, c.lowered ? "abc1" : "AbC1") << c.area;
    EXPECT_EQ(r->compiled != nullptr, c.compiled) << c.area;
  }
}

// A rules-count rule reads its pattern once at construction, as the pass
// counts it: the leading count before the first ":" and every id after it,
// ids beyond the int range left out. Other rules keep no list.
TEST_F(OLRuleTest, RulesCountListReadAtConstruction) {
  struct Case {
    const char* pattern;
    bool listed;
    long long required;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {"2:581,582,590", true, 2, {581, 582, 590}},
      {" -1:7 x 0008;99999999999999999999,2147483647", true, -1, {7, 8, 2147483647}},
      {"+3:", true, 3, {}},
      {"12:1:2", true, 12, {1, 2}},
      {"x:5,5", true, 0, {5, 5}},
      {"581,582", false, 0, {}},
  };
  for (const Case& c : cases) {
    auto r = Make({"9", "rulescount", c.pattern, "", "1", "1"});
    ASSERT_NE(r->countList, nullptr) << c.pattern;
    EXPECT_EQ(r->countList->listed, c.listed) << c.pattern;
    EXPECT_EQ(r->countList->required, c.required) << c.pattern;
    EXPECT_EQ(r->countList->ids, c.ids) << c.pattern;
  }
  EXPECT_EQ(Make({"9", "boolean", "1&2", "", "1", "1"})->countList, nullptr);
  EXPECT_EQ(Make({"9", "body", "2:1,2", "", "1", "1"})->countList, nullptr);
}

TEST_F(OLRuleTest, WeightConversion) {
  const std::pair<const char*, double> cases[] = {
      {"0.5", -2}, {"0.25", -4}, {"1", 1},       {"0", 0},   {"-0.5", -0.5},
      {"2.5", 2.5}, {"", 0},     {"nan", 0},     {"inf", 0}, {"3abc", 3},
  };
  for (const auto& [text, want] : cases) {
    auto r = Make({"9", "body", "x", "", "1", text});
    EXPECT_DOUBLE_EQ(r->weight, want) << "weight \"" << text << "\"";
  }
}

TEST_F(OLRuleTest, ValidityNeedsIdAreaPatternAndSdk) {
  EXPECT_FALSE(Make({"0", "body", "x", "", "1", "1"})->valid);
  EXPECT_FALSE(Make({"abc", "body", "x", "", "1", "1"})->valid);
  EXPECT_FALSE(Make({"5", "", "x", "", "1", "1"})->valid);
  EXPECT_FALSE(Make({"5", "body", "", "", "1", "1"})->valid);
  EXPECT_FALSE(Make({})->valid) << "empty line";
  EXPECT_FALSE(Make({"5", "body", "x", "", "1", "1", "0", "9.0.0"})->valid);
  EXPECT_FALSE(Make({"5", "body", "x", "", "1", "1", "0", "9.0.0"})->validAtLoad);
  EXPECT_TRUE(Make({"5", "body", "x", "", "1", "1", "0", "9.0.0,8.0.0:8.0.9"})->valid);
  // Ids are clamped to 32 bits, never wrapped to 0.
  EXPECT_EQ(Make({"4294967296", "body", "x"})->id, INT32_MAX);
  EXPECT_TRUE(Make({"4294967296", "body", "x"})->valid);
  // A NUL ends the line.
  auto cut = std::make_unique<OLRule>(std::string("5\tbody\tab\0cd", 12), kProduct, kSdk, log_, 10);
  EXPECT_EQ(cut->pattern, "ab");
}

TEST_F(OLRuleTest, SdkVersionList) {
  struct Case {
    const char* list;
    int32_t sdk;
    bool want;
  };
  const Case cases[] = {
      {"", kSdk, true},
      {"8.0.0", kSdk, true},
      {"8.0.0", 7009000, false},
      {"8.0.0:8.0.9", kSdk, true},
      {"8.0.0:8.0.1", kSdk, false},
      {"9.0.0,8.0.0:8.0.9", kSdk, true},
      {"9.0.0", kSdk, false},
      {"0:0:17", kSdk, true},
      {"0:0:18", kSdk, false},
      {"8.0.0:8.0.9:0", kSdk, true},
      {"8.1.0:", 8001000, false},   // an empty upper bound converts to 0
      {"1.2.3.4", kSdk, true},      // four pieces convert to 0: from 0 on
      {"9.0.0:9.9.9:17,8.0.2:8.0.2:18", kSdk, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OLRule::validRuleForSDKVersion(c.list, kProduct, c.sdk), c.want)
        << "list \"" << c.list << "\" sdk " << c.sdk;
  }
}

TEST_F(OLRuleTest, DotAllRewriteAndModifiers) {
  auto s = Make({"5", "body", "a(.|\\n)b", "s", "1", "1"});
  EXPECT_EQ(s->pattern, "a.b");
  EXPECT_TRUE(Score(*s, "a\nb"));
  auto plain = Make({"5", "body", "a(.|\\n)b", "", "1", "1"});
  EXPECT_EQ(plain->pattern, "a(.|\\n)b");
  EXPECT_TRUE(Score(*plain, "a\nb"));
  auto m = Make({"5", "body", "^b$", "m", "1", "1"});
  EXPECT_TRUE(Score(*m, "a\nb\nc"));
  auto noM = Make({"5", "body", "^b$", "", "1", "1"});
  EXPECT_FALSE(Score(*noM, "a\nb\nc"));
}

TEST_F(OLRuleTest, ScorePolarityAndFailures) {
  auto pos = Make({"5", "body", "abc", "", "1", "1"});
  auto neg = Make({"6", "body", "abc", "", "0", "1"});
  EXPECT_TRUE(Score(*pos, "xabcx"));
  EXPECT_FALSE(Score(*neg, "xabcx"));
  EXPECT_FALSE(Score(*pos, "xyz"));
  EXPECT_TRUE(Score(*neg, "xyz"));
  EXPECT_FALSE(Score(*pos, ""));
  EXPECT_TRUE(Score(*neg, "")) << "a negated rule fires on an empty subject";
  EXPECT_TRUE(neg->score("abc", -1, false)) << "a negative length is an empty subject";
  EXPECT_FALSE(pos->score("abc", -1, false));
  EXPECT_FALSE(pos->score("abc", 3, true)) << "simulate matches nothing";
  EXPECT_FALSE(neg->score("xyz", 3, true)) << "simulate matches nothing";
  EXPECT_TRUE(Score(*pos, std::string("\0abc", 4))) << "NUL bytes belong to the subject";

  // A pattern that does not compile never fires, whatever its polarity.
  orlinde_test::CapturedLog captured(8);
  OLRule badPos(RuleLine({"7", "body", "a(", "", "1", "1"}), kProduct, kSdk, captured.log, 10);
  OLRule badNeg(RuleLine({"8", "body", "a(", "", "0", "1"}), kProduct, kSdk, captured.log, 10);
  EXPECT_TRUE(badPos.valid) << "the rule stays valid";
  EXPECT_EQ(badPos.compiled, nullptr);
  EXPECT_FALSE(badPos.score("a(", 2, false));
  EXPECT_FALSE(badNeg.score("zz", 2, false));
  EXPECT_NE(captured.text().find("FAILED: pcre_compile a(\r\n"), std::string::npos);

  // Invalid rules never fire.
  auto invalid = Make({"9", "body", "abc", "", "0", "1", "0", "9.9.9"});
  EXPECT_FALSE(Score(*invalid, "xyz"));
}

TEST_F(OLRuleTest, MatchLimitCountsAsNoMatch) {
  orlinde_test::CapturedLog captured(8);
  const std::string subject = std::string(30, 'a') + "b";
  OLRule pos(RuleLine({"5", "body", "^(a+)+$", "", "1", "1"}), kProduct, kSdk, captured.log, 1000);
  OLRule neg(RuleLine({"6", "body", "^(a+)+$", "", "0", "1"}), kProduct, kSdk, captured.log, 1000);
  EXPECT_FALSE(pos.score(subject.data(), 31, false));
  EXPECT_TRUE(neg.score(subject.data(), 31, false)) << "the limit counts as no match";
  EXPECT_NE(captured.text().find("PCRE_ERROR_MATCHLIMIT 1000, pattern :^(a+)+$: haystack :" + subject + ":\n"),
            std::string::npos)
      << captured.text();
  // The same pattern with a generous limit finds the answer (no match).
  OLRule roomy(RuleLine({"7", "body", "^(a+)+$", "", "1", "1"}), kProduct, kSdk, log_, 100000000);
  EXPECT_TRUE(roomy.score("aaaaaaab", 7, false));
  EXPECT_FALSE(roomy.score("aaaaaaab", 8, false));
}

// The rules' matching against PCRE1's own grep over the same library: for
// each (pattern, modifiers) the set of subjects a positive rule fires on
// must be the set of lines pcregrep selects, with the same match limit.
TEST_F(OLRuleTest, MatchesLikePcregrep) {
  struct Case {
    const char* pattern;
    const char* mods;
  };
  const Case cases[] = {
      {"free", "i"},
      {"v[i1!|]agra", ""},
      {"(?i:free|cheap)\\s+v.agra", ""},
      {"\\bmoney\\b", "i"},
      {"^subject: .*win", "i"},
      {"win+er\\W*$", ""},
      {"a(.|\\n)b", "s"},
      {"^b$", "m"},
      {"c[^a-z]{2,3}d", ""},
      {"(?<!un)subscribe", "i"},
      {"x(?=yz)", ""},
      {"x(?!yz)", ""},
      {"\\x41\\x{42}\\103", ""},
      {"[[:digit:]]{3}-[[:digit:]]{4}", ""},
      {"[]a]+z", ""},
      {"(ab|cd)?ef", ""},
      {"\\d{1,3}(\\.\\d{1,3}){3}", ""},
      {"^(a+)+$", ""},
      {"caf\\xe9", "i"},
      {"\\Qa.b\\E", ""},
  };
  const std::vector<std::string> subjects = {
      "Get it FREE now", "viagra", "v1agra", "V!AGRA", "cheap   viagra", "Free vxagra here",
      "more money please", "moneymaker", "Subject: you win", "subject: winnnner!!!",
      "a-b", "ab", "a b", "b", "c12d", "c123d", "c1234d", "cabd", "please unsubscribe",
      "subscribe now", "xyz", "xyy", "ABC", "abc", "call 555-1234", "]]a]z", "abef", "cdef",
      "ef", "acef", "10.0.0.1", "1.2.3", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "aaaa",
      "CAF\xC9", "caf\xE9", "a.b", "axb",
  };
  constexpr int kLimit = 1000;
  orlinde_test::TempDir dir("orlinde_rule_oracle");
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.file("subjects.txt");
  std::string text;
  for (const std::string& s : subjects) text += s + "\n";
  ASSERT_TRUE(orlinde_test::WriteFile(file, text));

  for (const Case& c : cases) {
    auto rule = Make({"5", "body", c.pattern, c.mods, "1", "1"}, kLimit);
    ASSERT_NE(rule->compiled, nullptr) << c.pattern;
    std::string inline_options;
    if (std::string(c.mods).find('m') != std::string::npos) inline_options += "m";
    if (std::string(c.mods).find('s') != std::string::npos) inline_options += "s";
    std::vector<std::string> cmd = {"pcregrep", "-a", "-n", "--match-limit=" + std::to_string(kLimit)};
    if (std::string(c.mods).find('i') != std::string::npos) cmd.push_back("-i");
    cmd.push_back("-e");
    cmd.push_back((inline_options.empty() ? "" : "(?" + inline_options + ")") + c.pattern);
    cmd.push_back(file);
    const auto peer = orlinde_test::RunCommand(orlinde_test::ShellCommand(cmd) + " 2>/dev/null");
    ASSERT_TRUE(peer.status == 0 || peer.status == 1 || peer.status == 2) << c.pattern;
    std::set<size_t> want;
    for (const std::string& line : orlinde_test::SplitLines(peer.out)) {
      want.insert(std::stoul(line.substr(0, line.find(':'))) - 1);
    }
    for (size_t i = 0; i < subjects.size(); ++i) {
      const bool got = Score(*rule, subjects[i]);
      EXPECT_EQ(got, want.count(i) != 0)
          << "pattern \"" << c.pattern << "\" mods \"" << c.mods << "\" subject \"" << subjects[i]
          << "\": got " << got << ", pcregrep " << !got;
    }
  }
}

// Expressions of one character repeated through its back reference carry
// the run length every match holds; anything else carries none.
TEST_F(OLRuleTest, RepeatRunOfExpressions) {
  const struct {
    const char* expression;
    int32_t run;
  } cases[] = {
      {"(.)\\1{80,}", 81},  {"(.)\\1{5}", 6},        {"(.)\\1{3,7}", 4},
      {"(.)\\1+", 2},       {"(.)\\1{1,}", 2},       {"(.)\\1{65534}", 65535},
      {"(.)\\1{0,}", 0},    {"(.)\\1*", 0},          {"(.)\\1?", 0},
      {"(.)\\1{,5}", 0},    {"(.)\\1{5,3}", 0},      {"(.)\\1{65535,}", 0},
      {"(.)\\1{99999999999999999999,}", 0},          {"(.)\\1{5", 0},
      {"(.)\\1{}", 0},      {"(.)\\1", 0},           {"(.)\\1{5,}?", 0},
      {"(.)\\1{5,}+", 0},   {"(.)\\1{5,}x", 0},      {"x(.)\\1{5,}", 0},
      {"(\\w)\\1{5,}", 0},  {"(.)\\2{5,}", 0},       {"(..)\\1{5,}", 0},
      {"(.)\\1{5,}|a", 0},  {"(.)\\1{ 5,}", 0},      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OLRule::RepeatRunOf(c.expression), c.run) << c.expression;
  }
  // Body rules carry it (whatever their modifiers); other rules do not.
  EXPECT_EQ(Make({"1", "body", "(.)\\1{80,}", "", "1", "1"})->repeatRun, 81);
  EXPECT_EQ(Make({"2", "body", "(.)\\1{4,}", "is", "0", "1"})->repeatRun, 5);
  EXPECT_EQ(Make({"3", "subject", "(.)\\1{4,}", "", "1", "1"})->repeatRun, 0);
  EXPECT_EQ(Make({"4", "body", "(.)\\1{5,3}", "", "1", "1"})->repeatRun, 0) << "not compiled";
}

// The run screen against PCRE alone over random texts with runs of
// letters of both cases, line breaks and bytes above ASCII: it never
// rejects a text the expression matches, and where its comparison is
// PCRE's (no line break, and no byte above ASCII when caseless) it answers
// exactly as PCRE does.
TEST_F(OLRuleTest, RepeatRunScreenNeverRejectsAPcreMatch) {
  const char* const expressions[] = {"(.)\\1+",     "(.)\\1{1,}", "(.)\\1{2}",  "(.)\\1{3,}",
                                     "(.)\\1{4,6}", "(.)\\1{7,}", "(.)\\1{12}", "(.)\\1{40,}",
                                     "(.)\\1{80,}"};
  const char* const modifiers[] = {"", "i", "s", "is", "m"};
  const std::string alphabet = "aAzZ-\n\xe9\xc9\xe8 ";
  std::mt19937 rng(20261218);
  std::vector<std::string> texts = {"", "a", std::string(81, 'q'), std::string(80, 'q'),
                                    "x" + std::string(80, 'q') + "y" + std::string(80, 'q')};
  for (int n = 0; n < 1500; ++n) {
    std::string text;
    const size_t length = std::uniform_int_distribution<size_t>(0, 260)(rng);
    while (text.size() < length) {
      const char c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
      // Mostly short runs, some long ones around the lengths screened.
      const size_t run = rng() % 8 == 0 ? std::uniform_int_distribution<size_t>(1, 100)(rng)
                                        : std::uniform_int_distribution<size_t>(1, 6)(rng);
      for (size_t k = 0; k < run; ++k) {
        // Some runs mix the cases of their letter.
        const bool flip = n % 3 == 0 && rng() % 2 == 0 && std::isalpha(static_cast<unsigned char>(c));
        text.push_back(flip ? static_cast<char>(c ^ 0x20) : c);
      }
    }
    texts.push_back(text);
  }
  size_t matched = 0, rejected = 0;
  for (const char* expression : expressions) {
    for (const char* mods : modifiers) {
      // A limit that PCRE never reaches here, so its answer is the
      // expression's own.
      auto rule = Make({"9", "body", expression, mods, "1", "1"}, 100000000);
      ASSERT_NE(rule->compiled, nullptr) << expression;
      const int32_t run = rule->repeatRun;
      ASSERT_GT(run, 1) << expression;
      const bool caseless = std::string(mods).find('i') != std::string::npos;
      for (const std::string& text : texts) {
        const bool pcre = rule->expressionMatches(text.data(), static_cast<int>(text.size()));
        const bool screen = OLRule::MayHoldRepeatRun(text.data(), text.size(), run, caseless);
        matched += pcre ? 1 : 0;
        rejected += screen ? 0 : 1;
        if (pcre) {
          EXPECT_TRUE(screen) << expression << " /" << mods << " on \"" << text << "\"";
        }
        const bool highBytes = std::any_of(text.begin(), text.end(),
                                           [](char c) { return (c & 0x80) != 0; });
        if (text.find('\n') == std::string::npos && !(caseless && highBytes)) {
          EXPECT_EQ(screen, pcre) << expression << " /" << mods << " on \"" << text << "\"";
        }
      }
    }
  }
  // Both answers occur often, so the comparison means something.
  EXPECT_GT(matched, 1000u);
  EXPECT_GT(rejected, 1000u);
}

TEST_F(OLRuleTest, MatchedTextLoggedAtLevelTen) {
  orlinde_test::CapturedLog captured(10);
  OLRule r(RuleLine({"42", "body", "b+c", "", "1", "1"}), kProduct, kSdk, captured.log, 100);
  EXPECT_TRUE(r.score("abbbcd", 6, false));
  EXPECT_NE(captured.text().find("PCRE rule 42, pattern :b+c: matched :bbbc:\n"), std::string::npos)
      << captured.text();
}

// Scoring threads share compiled rules: every thread must get the answers a
// single thread gets.
TEST_F(OLRuleTest, ConcurrentScoringAgreesWithSerial) {
  std::vector<std::unique_ptr<OLRule>> rules;
  const char* const patterns[] = {"free", "v[i1]agra", "(?i:cash|money)\\s+now", "^(a+)+$", "\\bwin\\b"};
  for (const char* p : patterns) rules.push_back(Make({"5", "body", p, "i", "1", "1"}, 1000));
  const std::vector<std::string> subjects = {"free money now", "V1AGRA", "cash   now", std::string(28, 'a') + "b",
                                             "you win", "nothing"};
  std::vector<bool> serial;
  for (const auto& r : rules) {
    for (const std::string& s : subjects) serial.push_back(Score(*r, s));
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        size_t k = 0;
        for (const auto& r : rules) {
          for (const std::string& s : subjects) {
            if (r->score(s.data(), static_cast<int>(s.size()), false) != serial[k++]) ++mismatches[t];
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST_F(OLRuleTest, BooleanExpressions) {
  struct Case {
    const char* expr;
    std::map<int, int> hits;
    bool want;
  };
  const Case cases[] = {
      {"12", {{12, 1}}, true},
      {"12", {}, false},
      {"!12", {}, true},
      {"!12", {{12, 1}}, false},
      {"!!12", {}, true},  // "!" sets, it does not toggle
      {"12 13", {{12, 1}, {13, 1}}, false},
      {"(12|13)&14", {{12, 1}, {14, 1}}, true},
      {"(12|13)&14", {{13, 1}, {14, 1}}, true},
      {"(12|13)&14", {{12, 1}, {13, 1}}, false},
      {"(12|13)&14", {{14, 1}}, false},
      {"1|2&3", {{1, 1}}, false},  // no precedence: (1|2)&3
      {"1|2&3", {{1, 1}, {3, 1}}, true},
      {"!(4&5)|6", {{4, 1}, {5, 1}}, false},
      {"!(4&5)|6", {{4, 1}, {5, 1}, {6, 1}}, true},
      {"!(4&5)|6", {{4, 1}}, true},
      {"12&13&", {{12, 1}, {13, 1}}, true},  // trailing operator
      {"12&13", {{12, 1}, {13, 2}}, false},  // only the value 1 counts
      {"12&(13", {{12, 1}, {13, 1}}, true},  // an open group runs to the end
      {"12&13)|14", {{12, 1}, {13, 1}}, true},  // stops at an unmatched ")"
      {"5(6)", {{5, 1}, {6, 1}}, false},
  };
  for (const Case& c : cases) {
    auto r = Make({"900", "boolean", c.expr, "", "1", "1"});
    EXPECT_EQ(r->booleanEval(c.hits), c.want) << "expression \"" << c.expr << "\"";
  }
}

TEST_F(OLRuleTest, BooleanTruthTables) {
  auto one = Make({"900", "boolean", "!12", "", "1", "1"});
  EXPECT_EQ(one->operands, std::vector<int32_t>{12});
  EXPECT_EQ(one->truthTable, (std::vector<uint8_t>{1, 0}));
  auto none = Make({"901", "boolean", "!()", "", "1", "1"});
  EXPECT_TRUE(none->operands.empty());
  EXPECT_EQ(none->truthTable.size(), 1u);
  auto two = Make({"902", "boolean", "5|6|5", "", "1", "1"});
  EXPECT_EQ(two->operands, (std::vector<int32_t>{5, 6}));
  EXPECT_TRUE(two->truthTable.empty());
  // A malformed expression with one operand is found when the rule is read.
  auto bad = Make({"903", "boolean", "5 5", "", "1", "1"});
  EXPECT_FALSE(bad->valid);
  EXPECT_FALSE(bad->validAtLoad);
  EXPECT_FALSE(bad->booleanEval({{5, 1}}));
  // With two operands it is found only when evaluated.
  auto late = Make({"904", "boolean", "5 6", "", "1", "1"});
  EXPECT_TRUE(late->valid);
  EXPECT_FALSE(late->booleanEval({{5, 1}, {6, 1}}));
  bool result = true;
  EXPECT_EQ(late->booleanEvalHelper(result, 0, {}), -1);
  EXPECT_EQ(late->booleanEvalHelper(result, 2, {{6, 1}}), 1);
  EXPECT_TRUE(result);
}

TEST_F(OLRuleTest, BooleanNestingLimit) {
  const int limit = OLRule::kMaxBooleanDepth;
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '(') + "1|2" + std::string(static_cast<size_t>(depth), ')');
  };
  auto atLimit = Make({"900", "boolean", nested(limit), "", "1", "1"});
  EXPECT_TRUE(atLimit->booleanEval({{2, 1}}));
  auto past = Make({"901", "boolean", nested(limit + 1), "", "1", "1"});
  EXPECT_FALSE(past->booleanEval({{2, 1}})) << "past the limit the expression is malformed";
  // Far past it nothing overflows the stack.
  auto huge = Make({"902", "boolean", std::string(200000, '(') + "1", "", "1", "1"});
  EXPECT_FALSE(huge->valid);
  EXPECT_FALSE(huge->booleanEval({{1, 1}}));
}

// The compiled form of an expression of several operands answers as the
// text evaluator (booleanEvalHelper) for random expressions over a few ids,
// every operator, stray bytes, unbalanced and deep parentheses, and hit maps
// holding values other than 1. A bit set of the ids present (64 bits, so
// ids share bits) spares look-ups without changing an answer, on the
// compiled and the truth-table paths.
TEST_F(OLRuleTest, CompiledBooleanAnswersAsTheTextEvaluator) {
  std::mt19937 rng(20261218);
  const std::string alphabet = "()()!&&||  x1234";
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  size_t compared = 0, malformed = 0, trueAnswers = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string expr;
    const size_t length = 1 + pick(24);
    for (size_t k = 0; k < length; ++k) {
      const char c = alphabet[pick(alphabet.size())];
      expr += c;
      // Multi-digit ids and digits running into the next token.
      if (c >= '1' && c <= '4' && pick(4) == 0) expr += '0';
    }
    if (round % 50 == 0) expr = std::string(OLRule::kMaxBooleanDepth, '(') + expr;
    auto r = Make({"900", "boolean", expr, "", "1", "1"});
    for (int m = 0; m < 8; ++m) {
      std::map<int, int> hits;
      for (int id : {1, 2, 3, 4, 10, 20, 30, 40}) {
        const size_t v = pick(4);
        if (v > 0) hits[id] = static_cast<int>(v) - 1;  // 0, 1 or 2
      }
      uint64_t present[1] = {0};
      for (const auto& entry : hits) present[0] |= uint64_t{1} << (entry.first % 64);
      if (r->operands.size() < 2) {  // the truth-table path
        EXPECT_EQ(r->booleanEval(hits, present, 64), r->booleanEval(hits))
            << "expression \"" << expr << "\"";
        continue;
      }
      bool result = false;
      const bool want = r->booleanEvalHelper(result, 0, hits) >= 0 && result;
      EXPECT_EQ(r->booleanEval(hits), want) << "expression \"" << expr << "\"";
      EXPECT_EQ(r->booleanEval(hits, present, 64), want) << "expression \"" << expr << "\"";
      ++compared;
      trueAnswers += want ? 1 : 0;
    }
    malformed += r->boolMalformed ? 1 : 0;
  }
  // The random expressions reach every kind of answer.
  EXPECT_GT(compared, 5000u);
  EXPECT_GT(trueAnswers, compared / 20);
  EXPECT_GT(malformed, 100u);
}

// With a bit set that holds none of an expression's operands the answer
// is the expression's answer for no hits, whatever it is: negations make
// many of these random expressions true with nothing hit. Hit maps holding
// only ids whose bits no operand shares, values other than 1 under an
// operand's id, and ids sharing an operand's bit each answer as the text
// evaluator.
TEST_F(OLRuleTest, BooleanWithNoOperandPresentAnswersAsTheTextEvaluator) {
  std::mt19937 rng(20261220);
  const std::string alphabet = "()!&|&| 1234";
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::map<int, int>> hitMaps = {
      {}, {{50, 1}, {60, 1}}, {{1, 0}, {3, 2}}, {{66, 1}, {68, 1}}, {{2, 1}, {51, 1}}};
  size_t compared = 0, trueWithNothingHit = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string expr;
    const size_t length = 3 + pick(16);
    for (size_t k = 0; k < length; ++k) expr += alphabet[pick(alphabet.size())];
    auto r = Make({"901", "boolean", expr, "", "1", "1"});
    if (r->operands.size() < 2 || r->boolMalformed) continue;
    for (const auto& hits : hitMaps) {
      uint64_t present[1] = {0};
      for (const auto& entry : hits) present[0] |= uint64_t{1} << (entry.first % 64);
      bool result = false;
      const bool want = r->booleanEvalHelper(result, 0, hits) >= 0 && result;
      EXPECT_EQ(r->booleanEval(hits, present, 64), want)
          << "expression \"" << expr << "\" with " << hits.size() << " hits";
      ++compared;
      if (hits.empty() && want) ++trueWithNothingHit;
    }
  }
  EXPECT_GT(compared, 2000u);
  EXPECT_GT(trueWithNothingHit, 50u);
}

TEST_F(OLRuleTest, WeightOrder) {
  auto top = [&](int id, const char* w) { return Make({std::to_string(id), "body", "x", "", "1", w}); };
  auto dep = [&](int id, const char* w) { return Make({std::to_string(id), "body", "x", "", "1", w, "3"}); };
  auto a = top(1, "2"), b = top(2, "5"), c = top(4, "-1"), d = top(5, "-5"), e = dep(6, "9");
  auto self = Make({"7", "body", "x", "", "1", "1", "7"});  // its own parent: top-level
  EXPECT_TRUE(OLRule::ruleWeightLess(nullptr, a.get()));
  EXPECT_TRUE(OLRule::ruleWeightLess(nullptr, nullptr));
  EXPECT_FALSE(OLRule::ruleWeightLess(a.get(), nullptr));
  EXPECT_TRUE(OLRule::ruleWeightLess(a.get(), b.get()));
  EXPECT_FALSE(OLRule::ruleWeightLess(b.get(), a.get()));
  EXPECT_TRUE(OLRule::ruleWeightLess(b.get(), c.get())) << "non-negative before negative";
  EXPECT_TRUE(OLRule::ruleWeightLess(c.get(), d.get())) << "-1 before -5";
  EXPECT_FALSE(OLRule::ruleWeightLess(d.get(), c.get()));
  EXPECT_TRUE(OLRule::ruleWeightLess(e.get(), a.get())) << "dependent before top-level";
  EXPECT_FALSE(OLRule::ruleWeightLess(self.get(), e.get()));
}

TEST_F(OLRuleTest, Probability) {
  auto r = Make({"5", "body", "x", "", "1", "1"});
  EXPECT_DOUBLE_EQ(r->probability, 0.5);
  const double p = r->compute_probability(3, 40, 100, 200);
  EXPECT_EQ(r->hitsFirst, 3);
  EXPECT_EQ(r->hitsSecond, 40);
  EXPECT_DOUBLE_EQ(p, r->probability);
  EXPECT_DOUBLE_EQ(p, OLUtils::fisherProb(3, 40, 100, 200));
  EXPECT_DOUBLE_EQ(r->compute_probability(0, 0, 10, 10), 0.5);
}

TEST_F(OLRuleTest, EmptyRuleDefaults) {
  OLRule r(log_);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.matchLimit, 100);
  EXPECT_DOUBLE_EQ(r.probability, 0.5);
  EXPECT_EQ(r.placement, 1);
  EXPECT_FALSE(r.score("x", 1, false));
  EXPECT_FALSE(r.booleanEval({}));
}

// The expression's machine code is made at its first search; threads that
// search a fresh rule at once all get the expression's answers.
TEST_F(OLRuleTest, FirstSearchFromManyThreads) {
  const std::vector<std::pair<std::string, bool>> subjects = {
      {"cheap pills here", true}, {"CHEAP PILLS", true}, {"cheap  pills", false}, {"", false}};
  for (int round = 0; round < 20; ++round) {
    auto r = Make({"5000", "BODY", "cheap\\spills", "i", "1", "1"});
    ASSERT_NE(r->compiled, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (const auto& [subject, want] : subjects) {
          if (Score(*r, subject) != want) ++wrong;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
  }
}

// A subject that needs more backtracking room than the machine code's own
// stack gives gets the interpreter's answer.
TEST_F(OLRuleTest, MachineCodeStackLimitGivesTheInterpretersAnswer) {
  std::string subject;
  const bool limited = orlinde_test::SubjectReachingJitStackLimit("(a|b)*c", subject);
  if (!limited) GTEST_SKIP() << "the machine code did not reach its stack limit here";
  auto r = Make({"5001", "BODY", "(a|b)*c", "", "1", "1"}, 10000000);
  EXPECT_TRUE(Score(*r, subject));
  EXPECT_TRUE(r->expressionMatches(subject.data(), static_cast<int>(subject.size())));
  auto negated = Make({"5002", "BODY", "(a|b)*c", "", "0", "1"}, 10000000);
  EXPECT_FALSE(Score(*negated, subject));
}

}  // namespace
}  // namespace Orlinde
