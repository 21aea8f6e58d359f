/*
 * Tests the word screen that decides which body rules must run on a text. A pattern is first
 * rewritten to plain words and separators, then turned into a tree of AND and OR nodes over word
 * ids; a text yields the set of ids found in it, and the trees evaluated over that set give the
 * rules to run. The rule set must be filled before the filter's init, which assigns word ids and
 * builds the trees. The property under test is one-sided: a rule that matches must pass, while a
 * rule that passes need not match. Fixed cases pin down each step, and the differential tests
 * compare the screen with real matching on random and generated rules.
 */
#include "rules/olruleprefilter.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "foundation/ollog.h"
#include "rules/ollexgraph.h"
#include "rules/olrule.h"
#include "rules/olrulebooltree.h"
#include "rules/olrulevector.h"
#include "rules_test_util.h"

namespace Orlinde {
namespace {

using orlinde_test::RuleLine;

// Takes the pattern by value because cleanupPcre rewrites its argument in place.
std::string Cleaned(std::string pattern) {
  OLRuleBoolTree::cleanupPcre(pattern);
  return pattern;
}

TEST(OLRuleBoolTreeCleanup, Rewrites) {
  // In the output "#" stands where text was removed, so the words on both sides stay apart. An
  // atom that may occur zero times goes with its quantifier: "a{0,3}b" becomes "#b", since "b"
  // alone can match. One that must occur stays as a word: "a{2}b" becomes "a#b". Keeping an
  // optional word would make the screen demand text the expression does not need.
  const std::pair<const char*, const char*> cases[] = {
      {"(?i:free|cheap) vi\\.agra\\s+now", "(free|cheap) vi#agra#now"},
      {"a.*b", "a#b"},
      {"FREE", "free"},
      {"^money$", "#money#"},
      {"a+b", "a#b"},          // the repetition separates the words
      {"ab?c", "a#c"},
      {"a{2}b", "a#b"},
      {"a{2,}b", "a#b"},
      {"a{0,3}b", "#b"},
      {"(ab){0,3}c", "#c"},
      {"(a(b)c)?x", "#x"},        // the whole nested group is optional
      {"(ab)+c", "(ab)#c"},
      {"[abc]+x", "#x"},
      {"ab+?c", "ab#c"},
      {"[]a]x", "#x"},             // "]" first in a class is literal
      {"[^]a]x", "#x"},
      {"[[:alpha:]]x", "#x"},      // POSIX class inside a class
      {"[[:^digit:]]x", "#x"},
      {"[[:<:]a|b", "#a|b"},       // not a POSIX name: the class ends at its first "]"
      {"[[:<:]]1", "#1"},          // word start and end: assertions, no class
      {"a[[:>:]]|b", "a#|b"},
      {"[[:a]b|c:]d", "#b|c:]d"},
      {"[[=e=]]x", "#x"},
      {"a[bc", "a[bc"},            // no "]": the "[" stays
      {"\\x41bc", "#bc"},          // the escape's argument is not text
      {"\\x{263a}bc", "#bc"},
      {"\\101bc", "#bc"},
      {"\\p{L}bc", "#bc"},
      {"\\cAbc", "#bc"},
      {"\\Qa.b\\E!", "#!"},
      {"a{,2}", "a#,2}"},          // not a quantifier in PCRE1: a literal "{"
      {"a{x}", "a#x}"},
      {"a{2", "a#2"},
      {"(?<!un)subscribe", "#subscribe"},
      {"x(?=yz)", "x(yz)"},
      {"(?<=ab)c", "(ab)c"},
      {"x(?!yz)w", "x#w"},
      {"(?x:a b)", "#x:a b)"},     // extended mode is not screened
      {"(?i)free", "#i)free"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Cleaned(in), want) << "cleanupPcre(\"" << in << "\")";
  }
}

class PreFilterTest : public ::testing::Test {
 protected:
  // The columns are id, area, pattern, modifiers, the positive flag and the weight. The returned
  // pointer belongs to set_, so tests may change the rule through it before init.
  OLRule* Add(int id, const std::string& pattern, const std::string& mods = "", bool positive = true,
              const std::string& area = "body") {
    set_.replaceRule(RuleLine({std::to_string(id), area, pattern, mods, positive ? "1" : "0", "1"}).c_str(),
                     17, 8000002, 100000);
    return set_.rulesById.at(id);
  }
  // Screens a text in the two steps a caller uses: word ids first, then the rules those ids let
  // through. Call filter_.init after the last Add, because the trees and ids consulted here are
  // built there.
  std::set<int> Pass(const std::string& text) {
    std::set<int> found, pass;
    filter_.findTokens(found, "body", text);
    filter_.getPassRules(pass, set_.rules, found);
    return pass;
  }
  // Must stay above set_, whose initializer uses it; members are constructed in declaration order.
  OLLog log_;
  OLRuleVector set_{log_};
  OLRulePreFilter filter_;
};

// A "[:" inside a class that is no POSIX name must not hide the empty
// alternatives after the class: this pattern matches every text.
TEST_F(PreFilterTest, ClassLookingLikePosixKeepsEmptyAlternatives) {
  // The class ends at its first "]", so the alternatives are the class with "isapz", two empty
  // ones, ":]imse" and "chz". Reading on to the later ":]" would swallow the empty ones and leave
  // a tree that demands words.
  Add(1, "[[:<:x]isapz|||:]imse|chz");
  filter_.init(set_.rules);
  const std::string text = "nothing alike";
  // Shows first that the rule really matches a text with none of its words, which makes passing
  // the screen a requirement and not just a permitted result.
  ASSERT_TRUE(set_.rulesById.at(1)->score(text.data(), static_cast<int>(text.size()), false));
  EXPECT_EQ(Pass("nothing alike"), std::set<int>{1});
}

TEST_F(PreFilterTest, WordTreeOfTheExample) {
  OLRule* r = Add(1, "(?i:free|cheap) vi\\.agra\\s+now");
  filter_.init(set_.rules);
  ASSERT_TRUE(r->wordTree);
  EXPECT_FALSE(r->alwaysRun);
  const OLRuleBoolTree& root = *r->wordTree;
  // The root is an OR over the top-level alternatives. This pattern has a single one, hence one
  // child, and that child is an AND of what the alternative requires.
  EXPECT_FALSE(root.isAndNode());
  ASSERT_EQ(root.getChildren().size(), 1u);
  const OLRuleBoolTree& all = *root.getChildren()[0];
  EXPECT_TRUE(all.isAndNode());
  std::set<std::string> leaves;
  const OLRuleBoolTree* group = nullptr;
  for (const auto& c : all.getChildren()) {
    // A leaf carries a word, while an inner node has an empty one; this is how the group
    // "free|cheap" is told from the three plain words.
    if (!c->getWord().empty()) leaves.insert(c->getWord());
    if (c->getWord().empty()) group = c.get();
  }
  EXPECT_EQ(leaves, (std::set<std::string>{"vi", "agra", "now"}));
  ASSERT_NE(group, nullptr);
  EXPECT_FALSE(group->isAndNode());
  ASSERT_EQ(group->getChildren().size(), 2u);
  EXPECT_EQ(group->getChildren()[0]->getWord(), "free");
  EXPECT_EQ(group->getChildren()[1]->getWord(), "cheap");
  EXPECT_EQ(r->words, (std::set<std::string>{"free", "cheap", "vi", "agra", "now"}));

  // The text has no dot, so the expression itself does not match "viagra". The screen still passes
  // the rule because "vi" and "agra" both occur as substrings; it may let too much through, but
  // not too little.
  EXPECT_EQ(Pass("Buy CHEAP viagra now"), std::set<int>{1});
  EXPECT_TRUE(Pass("free offer").empty());
}

TEST_F(PreFilterTest, WildcardsAlternativesAndIds) {
  OLRule* ab = Add(1, "a.*b");
  OLRule* any = Add(2, "(x|.*)");
  Add(3, "money|cash");
  Add(4, "cash\\s+now");
  filter_.init(set_.rules);
  EXPECT_EQ(ab->words, (std::set<std::string>{"a", "b"}));
  // One alternative is ".*", which needs no word, so the whole OR holds for any text and rule 2
  // appears in each result below.
  EXPECT_TRUE(any->wordTree->isAlwaysTrue());
  EXPECT_EQ(Pass("zzz"), std::set<int>{2});
  // The tree asks only whether both words occur, not in which order, so rule 1 passes although
  // "a.*b" needs the "a" first.
  EXPECT_EQ(Pass("b then a"), (std::set<int>{1, 2}));
  // The text is compared in lower case. It holds "cash" and "a" but neither "b" nor "now", which
  // leaves out rules 1 and 4.
  EXPECT_EQ(Pass("CASH"), (std::set<int>{2, 3}));
  EXPECT_EQ(Pass("cash now, bye"), (std::set<int>{1, 2, 3, 4}));
  // Ids restart at 0 on every init; a shared word has one id.
  EXPECT_EQ(filter_.wordId("a"), 0);
  EXPECT_EQ(filter_.wordId("b"), 1);
  EXPECT_EQ(filter_.wordId("cash"), filter_.wordId("cash"));
  // A second init over the same rules must start afresh; if words were added to the earlier ones,
  // the count or the ids would move.
  const size_t words = filter_.wordCount();
  filter_.init(set_.rules);
  EXPECT_EQ(filter_.wordCount(), words);
  EXPECT_EQ(filter_.wordId("a"), 0);
}

TEST_F(PreFilterTest, FindTokens) {
  Add(1, "free");
  filter_.init(set_.rules);
  std::set<int> found;
  filter_.findTokens(found, "body", "Free");
  // The set holds word ids, not rule ids: "free" is the first word entered and so has id 0, while
  // its rule has id 1.
  EXPECT_EQ(found, std::set<int>{0});
  std::set<int> none;
  filter_.findTokens(none, "subject", "free");
  EXPECT_TRUE(none.empty()) << "an area without a trie adds nothing";
  std::set<int> afterNul;
  // The explicit length keeps the leading NUL and the word after it; built from the bare literal,
  // the string would be empty.
  filter_.findTokens(afterNul, "body", std::string("\0free", 5));
  EXPECT_EQ(afterNul, std::set<int>{0}) << "the rule matches past a NUL, so the screen reads it";
  EXPECT_TRUE(set_.rules[0]->score("\0free", 5, false));
}

TEST_F(PreFilterTest, RulesThatAlwaysRun) {
  OLRule* unbalanced = Add(1, ")abc(");
  OLRule* negated = Add(2, "abc", "", false);
  // Cleanup turns this into "#i)abc", whose ")" has no partner, so it ends up like the unbalanced
  // rule above. The extended-mode group on the next line takes the same path through "#x: a b c
  // )".
  OLRule* option = Add(3, "(?i)abc");
  OLRule* extended = Add(4, "(?x: a b c )");
  OLRule* header = Add(5, "abc", "", true, "subject");
  OLRule* invalid = Add(6, "abc", "", true, "body");
  // The flags are cleared after loading and before init, so the rule comes from a well-formed line
  // and is left out for its validity alone.
  invalid->valid = invalid->validAtLoad = false;
  filter_.init(set_.rules);
  EXPECT_TRUE(unbalanced->alwaysRun);
  EXPECT_TRUE(negated->alwaysRun);
  EXPECT_TRUE(option->alwaysRun);
  EXPECT_TRUE(extended->alwaysRun);
  EXPECT_FALSE(header->wordTree) << "only body rules get a tree";
  // Rule 5 has no tree and rule 6 is invalid, yet neither is in the result: the pass set does not
  // name rules of another area or invalid ones.
  EXPECT_EQ(Pass("nothing here"), (std::set<int>{1, 2, 3, 4}));
}

TEST_F(PreFilterTest, PlacementAndPostProcessedRules) {
  OLRule* pattern = Add(1, "abc");
  OLRule* phrase = Add(2, "def");
  OLRule* both = Add(3, "ghi");
  // Placement has to be set before init, which reads it when it decides whether to build a tree.
  // The values combine as bits: 6 is 2 and 4 together, and the rule with both gets a tree while
  // those with just one do not.
  pattern->placement = 2;
  phrase->placement = 4;
  both->placement = 6;
  filter_.init(set_.rules);
  EXPECT_FALSE(pattern->wordTree);
  EXPECT_FALSE(phrase->wordTree);
  EXPECT_TRUE(both->wordTree);
  // The words of a rule without a tree are not entered at all, and an unknown word has id -1.
  EXPECT_EQ(filter_.wordId("abc"), -1);
  // Rules the screen has no tree for are never dropped by it.
  EXPECT_EQ(Pass("nothing"), (std::set<int>{1, 2}));
}

TEST_F(PreFilterTest, NestingDepthLimit) {
  // Each group adds two levels below the root's AND node.
  auto nested = [](int groups) {
    return std::string(static_cast<size_t>(groups), '(') + "deep" + std::string(static_cast<size_t>(groups), ')');
  };
  // The division rounds down, giving the largest number of groups that still fits, so one more
  // group is the first to exceed the limit.
  const int deepest = (OLRuleBoolTree::kMaxDepth - 3) / 2;
  OLRule* fits = Add(1, nested(deepest));
  OLRule* past = Add(2, nested(deepest + 1));
  // A depth far beyond the limit must end the same way as one group too many, with the rule marked
  // to run on each text.
  OLRule* far = Add(3, nested(5000));
  filter_.init(set_.rules);
  EXPECT_FALSE(fits->alwaysRun);
  EXPECT_TRUE(past->alwaysRun);
  EXPECT_TRUE(far->alwaysRun);
  // Rules beyond the limit pass without their word, while rule 1 is dropped until "deep" occurs.
  EXPECT_EQ(Pass("zzz"), (std::set<int>{2, 3}));
  EXPECT_EQ(Pass("deep"), (std::set<int>{1, 2, 3}));
}

TEST(OLLexGraph, FindsOverlappingWords) {
  OLLog log;
  OLLexGraph trie(log);
  trie.insertWord("ab", 0);
  trie.insertWord("bc", 1);
  trie.insertWord("abc", 2);
  trie.insertWord("c", 3);
  trie.insertWord("", 4);
  trie.insertWord("abcd", 5);
  trie.insertWord("bc", 6);  // a word entered again takes the new id
  std::set<int> found;
  trie.getAllMatches("xabcx", found);
  // "ab", "abc", "bc" and "c" overlap within "abc", and each is reported. Id 1 is gone because
  // "bc" was entered again as 6, the empty word (id 4) is not reported, and "abcd" is only partly
  // present.
  EXPECT_EQ(found, (std::set<int>{0, 2, 3, 6}));
  std::set<int> none;
  trie.getAllMatches("", none);
  EXPECT_TRUE(none.empty());
  std::set<int> upper;
  trie.getAllMatches("ABC", upper);
  EXPECT_TRUE(upper.empty()) << "getAllMatches compares bytes as they are";
  trie.getAllMatchesLower("ABC", 3, upper);
  EXPECT_EQ(upper, (std::set<int>{0, 2, 3, 6}));
}

// A random regular expression over a small alphabet, built from the PCRE
// constructs rule patterns use, and a random text over the same alphabet:
// the screen must let through every rule whose expression matches.
class RandomPattern {
 public:
  explicit RandomPattern(uint32_t seed) : rng_(seed) {}

  // Joins one to four atoms and, one time in six, adds an alternative. The depth grows with each
  // alternative and each group; at depth 3 neither is generated any more, which ends the recursion
  // between Pattern, Quantified and Atom.
  std::string Pattern(int depth = 0) {
    std::string out;
    const int atoms = Pick(1, 4);
    for (int i = 0; i < atoms; ++i) out += Quantified(depth);
    if (depth < 3 && Pick(0, 5) == 0) out += "|" + Pattern(depth + 1);
    return out;
  }

  std::string Text() {
    static const char* const kPieces[] = {"a", "b", "c", "ab", "ba", "abc", "cab", " ", "A", "B",
                                          "1", "\n", ".", "x", "]", "{", "}", "-", "AB", "cc"};
    std::string out;
    const int n = Pick(0, 14);
    // The bound is the last index of kPieces and must follow any change to the table; the other
    // tables here are indexed the same way.
    for (int i = 0; i < n; ++i) out += kPieces[Pick(0, 19)];
    return out;
  }

  std::string Modifiers() {
    static const char* const kMods[] = {"", "i", "s", "m", "is", "ims"};
    return kMods[Pick(0, 5)];
  }

  // Both ends are included, so Pick(0, 5) has six outcomes.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  // Three of the 18 entries are empty, so one atom in six stays without a quantifier.
  std::string Quantified(int depth) {
    std::string atom = Atom(depth);
    static const char* const kQuantifiers[] = {"",     "",    "",   "?",     "*",     "+",   "{0,2}",
                                               "{1,2}", "{2}", "??", "*?",    "+?",    "{,2}", "{1}",
                                               "{2,}", "{0}", "?+", "{0,1}?"};
    return atom + kQuantifiers[Pick(0, 17)];
  }

  std::string Atom(int depth) {
    static const char* const kLiterals[] = {"a", "b", "c", "ab", "ba", "abc", "cab", " ", "x", "-", "}", "]"};
    static const char* const kSpecial[] = {".",     "\\w",   "\\d",   "[ab]",   "[^c]",     "\\x61", "\\x{62}",
                                           "\\141", "\\s",   "\\b",   "^",      "$",        "[]a]",  "[[:alpha:]]",
                                           "\\.",   "\\Qa.\\E", "\\cA", "[a-c]", "\\p{L}",  "\\B",
                                           "\\1",   "(?i)",  "(?#c)", "(?-i)",  "\\a{2}",  "{",
                                           "[[:<:]]", "[[:>:]]"};
    // Below depth 3 the ten outcomes split into three for literals, three for special constructs
    // and four for groups. At depth 3 the range stops at 5, which leaves no groups.
    const int kind = Pick(0, depth < 3 ? 9 : 5);
    if (kind <= 2) return kLiterals[Pick(0, 11)];
    if (kind <= 5) return kSpecial[Pick(0, 27)];
    // Each opener leaves exactly one parenthesis open, also those with a complete assertion
    // inside, such as "(?<=a)(". The single ")" added below therefore balances the atom.
    static const char* const kOpen[] = {"(", "(?:", "(?i:", "(?=", "(?!", "(?<=a)(", "(?<!b)(", "(?-i:",
                                        "(?>", "(?|", "(?<n>", "(?x:", "(?s-i:", "((?!a)b|"};
    return std::string(kOpen[Pick(0, 13)]) + Pattern(depth + 1) + ")";
  }

  std::mt19937 rng_;
};

TEST(PreFilterDifferential, RandomPatternsNeverSkipAMatchingRule) {
  OLLog log;
  // The fixed seed repeats the same patterns and texts on each run with the same library, so a
  // reported failure can be reproduced.
  RandomPattern gen(20261217);
  constexpr int kRounds = 300;
  int matches = 0;
  int screened = 0;
  int compared = 0;
  for (int round = 0; round < kRounds; ++round) {
    OLRuleVector set(log);
    for (int i = 1; i <= 60; ++i) {
      set.replaceRule(RuleLine({std::to_string(i), "body", gen.Pattern(), gen.Modifiers(), "1", "1"}).c_str(), 17,
                      8000002, 100000);
    }
    OLRulePreFilter filter;
    filter.init(set.rules);
    for (const OLRule* r : set.rules) screened += r->alwaysRun ? 0 : 1;
    for (int t = 0; t < 40; ++t) {
      const std::string text = gen.Text();
      std::set<int> found, pass;
      filter.findTokens(found, "body", text);
      filter.getPassRules(pass, set.rules, found);
      for (const OLRule* r : set.rules) {
        // Random patterns need not compile, for example when "\\1" refers to a group that does not
        // exist, and such a rule cannot match anything.
        if (r->compiled == nullptr) continue;
        ++compared;
        // Only matching rules are checked further; a rule that passes the screen without matching
        // is allowed.
        if (!r->score(text.data(), static_cast<int>(text.size()), false)) continue;
        ++matches;
        EXPECT_EQ(pass.count(r->id), 1u) << "pattern \"" << r->pattern << "\" mods \"" << r->modifiers
                                         << "\" matches \"" << text << "\" but the screen skipped it";
      }
    }
  }
  // The generator must exercise both sides.
  EXPECT_GT(matches, compared / 50);
  // More than 6000 of the 18000 rules must not be marked alwaysRun. Otherwise a screen that gave
  // up on nearly every pattern would satisfy the loop above without testing the trees.
  EXPECT_GT(screened, kRounds * 60 / 3);
}

// The word trees answer the same over a bitmap of found ids as over the
// set, for random patterns and random found sets (ids past the bitmap's
// end count as not found).
TEST(PreFilterDifferential, BitmapAndSetEvaluationAgree) {
  OLLog log;
  RandomPattern gen(4242);
  int satisfied = 0, compared = 0;
  for (int round = 0; round < 300; ++round) {
    std::map<std::string, int> wordIds;
    OLRuleBoolTree tree(log);
    // Fills wordIds with the pattern's words; the loops below rely on the ids running from 0 to
    // size - 1.
    tree.initFromPcre(gen.Pattern(), wordIds);
    tree.prune(1);
    const int words = static_cast<int>(wordIds.size());
    for (int t = 0; t < 20; ++t) {
      std::set<int> found;
      for (int id = 0; id < words; ++id) {
        // Each id is found with a chance of two in three, so both complete and incomplete word
        // sets come up.
        if (gen.Pick(0, 2) != 0) found.insert(id);
      }
      std::vector<uint8_t> marks(static_cast<size_t>(words), 0);
      for (int id : found) marks[static_cast<size_t>(id)] = 1;
      const bool bySet = tree.evalNode(found, 1);
      EXPECT_EQ(tree.evalNode(marks, 1), bySet);
      // A shorter bitmap is the set without the ids it cannot hold.
      if (words > 0) {
        // With three words the bitmap shrinks to slots 0 and 1, so id 2 is erased from the set to
        // describe the same state.
        std::set<int> fewer = found;
        fewer.erase(words - 1);
        marks.pop_back();
        EXPECT_EQ(tree.evalNode(marks, 1), tree.evalNode(fewer, 1));
      }
      ++compared;
      satisfied += bySet ? 1 : 0;
    }
  }
  EXPECT_GT(satisfied, compared / 10);
  // With 6000 comparisons, between 600 and 5400 must be satisfied, so that agreement is not due to
  // one constant answer.
  EXPECT_LT(satisfied, compared - compared / 10);
}

// The synthetic production-sized rule set over its synthetic messages.
TEST(PreFilterDifferential, SyntheticRuleSetOverMessages) {
  orlinde_test::TempDir dir("orlinde_ruleset");
  ASSERT_FALSE(dir.path().empty());
  const std::string rulesFile = dir.file("rules.txt");
  const std::string messagesFile = dir.file("messages.txt");
  const auto gen = orlinde_test::RunPythonScript(orlinde_test::PeerScript("gen_rule_set.py"),
                                                 {rulesFile, "--messages-out", messagesFile, "--messages", "40"});
  ASSERT_EQ(gen.status, 0);
  OLLog log;
  OLRuleVector set(log);
  for (const std::string& line : orlinde_test::SplitLines(orlinde_test::ReadFile(rulesFile))) {
    set.replaceRule(line.c_str(), 17, 8000002, 1500);
  }
  ASSERT_EQ(set.rules.size(), 7000u);
  // Passing false keeps all rules and puts them into their running order before the filter sees
  // them.
  set.fixHammyDependents(false);
  OLRulePreFilter filter;
  filter.init(set.rules);

  std::vector<std::string> messages;
  for (const std::string& line : orlinde_test::SplitLines(orlinde_test::ReadFile(messagesFile))) {
    // A marker line starts a new message, and lines before the first marker are ignored. The
    // newline is put back because splitting took it off.
    if (line == "=====MESSAGE=====") {
      messages.emplace_back();
    } else if (!messages.empty()) {
      messages.back() += line + "\n";
    }
  }
  ASSERT_EQ(messages.size(), 40u);
  size_t bodyRules = 0, hits = 0, passed = 0;
  for (const OLRule* r : set.rules) bodyRules += r->type == OLRule::kTypeBody && r->valid ? 1 : 0;
  for (const std::string& body : messages) {
    std::set<int> found, pass;
    filter.findTokens(found, "body", body);
    filter.getPassRules(pass, set.rules, found);
    passed += pass.size();
    for (const OLRule* r : set.rules) {
      if (r->type != OLRule::kTypeBody || !r->score(body.data(), static_cast<int>(body.size()), false)) continue;
      ++hits;
      EXPECT_EQ(pass.count(r->id), 1u) << "rule " << r->id << " \"" << r->pattern << "\" matched but was skipped";
    }
  }
  // Without a single hit the check inside the loop would never have run.
  EXPECT_GT(hits, 0u);
  // The screen must actually screen: far fewer rules run than exist.
  EXPECT_LT(passed, bodyRules * messages.size() / 2);
}

}  // namespace
}  // namespace Orlinde
