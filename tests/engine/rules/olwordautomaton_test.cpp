/*
 * Tests the automaton that finds dictionary words in a text and marks their ids in a byte vector.
 * Words are given to build as pairs of text and id, and mark then sets the slot of each word that
 * occurs. Besides fixed cases, random dictionaries are checked against the trie's lower-case
 * search, which must give the same ids.
 */
#include "rules/olwordautomaton.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ollog.h"
#include "rules/ollexgraph.h"

namespace Orlinde {
namespace {

std::set<int> Marked(const std::vector<uint8_t>& found) {
  std::set<int> out;
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i] != 0) out.insert(static_cast<int>(i));
  }
  return out;
}

// The vector starts at zero and is indexed by word id, so ids must be larger than the highest id
// in the dictionary.
std::set<int> Find(const OLWordAutomaton& a, const std::string& text, size_t ids) {
  std::vector<uint8_t> found(ids, 0);
  a.mark(text.data(), text.size(), found);
  return Marked(found);
}

TEST(OLWordAutomaton, OverlapsSuffixesCaseAndOtherBytes) {
  OLWordAutomaton a;
  EXPECT_TRUE(a.empty());
  // The empty word (id 4) is in no expected result. "she", "he" and "hers" overlap in "ushers", so
  // finding one must not hide the others.
  a.build({{"ab", 0}, {"bc", 1}, {"abc", 2}, {"c", 3}, {"", 4}, {"abcd", 5}, {"bc", 6},
           {"she", 7}, {"he", 8}, {"hers", 9}, {std::string("a\0b", 3), 10}, {"x.Y", 11}});
  EXPECT_FALSE(a.empty());
  const struct {
    std::string text;
    std::set<int> want;
  } kCases[] = {
      {"xabcx", {0, 2, 3, 6}},  // a word given twice keeps its last id
      {"ABC", {0, 2, 3, 6}},    // the text is compared in lower case
      {"ushers", {7, 8, 9}},
      {"abab\xff" "cab", {0, 3}},
      {std::string("za\0bz", 5), {10}},
      {"x.y x.Y", {}},          // a word's own capitals never match
      {"", {}},
      {"zzzz", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Find(a, c.text, 12), c.want) << c.text;
  }
  a.clear();
  EXPECT_TRUE(a.empty());
  // A cleared automaton can still be run and marks nothing.
  EXPECT_TRUE(Find(a, "abc", 12).empty());
}

// Random dictionaries over a small alphabet against the trie walk.
TEST(OLWordAutomaton, FindsWhatTheTrieWalkFinds) {
  std::mt19937 rng(4711);
  // Capitals are included on purpose: in a text they are lowered, while a word containing one
  // cannot be found.
  const std::string alphabet = "abcAB. \n";
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto word = [&](int maxLength) {
    std::string w;
    const int n = pick(1, maxLength);
    for (int i = 0; i < n; ++i) w += alphabet[static_cast<size_t>(pick(0, 7))];
    return w;
  };
  OLLog log;
  int nonEmpty = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::pair<std::string, int>> words;
    OLLexGraph trie(log);
    const int n = pick(1, 12);
    // Short words often repeat within a dictionary, so both structures must also agree that the
    // last id wins.
    for (int id = 0; id < n; ++id) {
      words.emplace_back(word(5), id);
      trie.insertWord(words.back().first, id);
    }
    OLWordAutomaton a;
    a.build(words);
    for (int t = 0; t < 20; ++t) {
      const std::string text = word(30);
      std::set<int> want;
      trie.getAllMatchesLower(text.data(), text.size(), want);
      EXPECT_EQ(Find(a, text, static_cast<size_t>(n)), want) << "text \"" << text << "\"";
      nonEmpty += want.empty() ? 0 : 1;
    }
  }
  // More than a quarter of the 4000 texts must contain a word, or the comparison would mostly be
  // between empty sets.
  EXPECT_GT(nonEmpty, 1000);
}

TEST(OLWordAutomaton, EveryByteValueInTheWords) {
  std::vector<std::pair<std::string, int>> words;
  // Building the string from a count and a character also works for byte 0. The id equals the byte
  // as an unsigned value, so 0xff must lead to 255 and not to a negative index.
  for (int b = 0; b < 256; ++b) words.emplace_back(std::string(1, static_cast<char>(b)) + "q", b);
  OLWordAutomaton a;
  a.build(words);
  // Capitals are lowered in the text, so "Aq" finds the word "aq".
  EXPECT_EQ(Find(a, std::string("\x00q\xffqAq", 6), 256), (std::set<int>{0, 255, 'a'}));
}

}  // namespace
}  // namespace Orlinde
