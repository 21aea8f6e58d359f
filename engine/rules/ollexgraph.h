// OLLexGraph: one node of a character trie over the pre-filter's dictionary
// of literal words. The root finds, in one walk over a text, every
// dictionary word that occurs anywhere in it, overlapping occurrences
// included.
//
// Thread safety: built by one thread while its rule copy is filled;
// afterwards getAllMatches() only reads the trie and keeps its working state
// in locals, so concurrent calls are safe.
#ifndef ORLINDE_ENGINE_RULES_OLLEXGRAPH_H_
#define ORLINDE_ENGINE_RULES_OLLEXGRAPH_H_

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace Orlinde {

class OLLog;

class OLLexGraph {
 public:
  // An empty node: character 0, word id -1, no children.
  explicit OLLexGraph(OLLog& log);
  ~OLLexGraph();

  OLLexGraph(const OLLexGraph&) = delete;
  OLLexGraph& operator=(const OLLexGraph&) = delete;

  // Enters `word` with `id` below this node (an empty word is ignored; a
  // word entered again takes the new id).
  void insertWord(const std::string& word, int id);
  // Adds to `found` the id of every word below this (root) node that occurs
  // in `text`. The whole text is read, NUL bytes included. Words are matched
  // byte for byte; the caller lower-cases the text when the words are.
  void getAllMatches(const std::string& text, std::set<int>& found) const;
  // As above over `length` bytes, each lower-cased (ASCII) first.
  void getAllMatchesLower(const char* text, size_t length, std::set<int>& found) const;

  // The word that ends at this node ("" when none).
  const std::string& getWord() const { return word; }
  int getWordId() const { return wordId; }
  // The child for byte `c`, or null.
  const OLLexGraph* child(unsigned char c) const;

  // Writes the subtree to the log at level 0.
  void print() const;

 private:
  template <bool kLower>
  void walk(const char* text, size_t length, std::set<int>& found) const;

  // Children of the node insertWord() was called on (the root), by byte:
  // the walk looks the root up at every text position.
  std::unique_ptr<std::array<const OLLexGraph*, 256>> rootIndex_;

  unsigned char ch = 0;
  std::string word;
  int wordId = -1;
  std::map<unsigned char, std::unique_ptr<OLLexGraph>> children;
  OLLog& log;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLLEXGRAPH_H_
