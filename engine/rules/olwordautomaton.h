// OLWordAutomaton: finds, in one pass over a text, every word of a fixed
// dictionary that occurs in it (overlapping occurrences included), with
// ASCII letters of the text compared in lower case. A deterministic
// automaton over byte classes (the bytes the words use, every other byte
// one class), so each text byte costs one table step.
//
// Thread safety: built by one thread while its rule copy is filled;
// afterwards mark() only reads, so concurrent calls are safe.
#ifndef ORLINDE_ENGINE_RULES_OLWORDAUTOMATON_H_
#define ORLINDE_ENGINE_RULES_OLWORDAUTOMATON_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Orlinde {

class OLWordAutomaton {
 public:
  // Builds the automaton over `words` (word, id >= 0); empty words are
  // ignored and a word given twice keeps its last id. May throw
  // std::bad_alloc.
  void build(const std::vector<std::pair<std::string, int>>& words);
  void clear();
  bool empty() const { return states_ == 0; }

  // Sets found[id] to 1 for every word occurring in `length` bytes at
  // `text`; the caller sizes `found` above every id.
  void mark(const char* text, size_t length, std::vector<uint8_t>& found) const;

 private:
  std::array<uint8_t, 256> textClass_{};  // text byte -> class, lower-cased
  size_t classes_ = 0;
  size_t states_ = 0;
  std::vector<uint32_t> next_;      // state * classes_ + class -> state
  std::vector<int32_t> firstOut_;   // state -> first state with a word on its suffix chain, -1
  std::vector<int32_t> nextOut_;    // word state -> next such state on its suffix chain, -1
  std::vector<int32_t> wordId_;     // state -> id of the word ending there, -1
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLWORDAUTOMATON_H_
