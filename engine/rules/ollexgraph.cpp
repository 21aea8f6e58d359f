/*
 * Builds a trie of words and reports the ids of those occurring in a text in a single pass.
 * insertWord() hangs one node per byte below the node it is called on and marks the last one with
 * the word and its id. Both match methods share walk(), which follows all partial matches side by
 * side.
 */
#include "rules/ollexgraph.h"

#include <cstdint>
#include <vector>

#include "foundation/ollog.h"

namespace Orlinde {

OLLexGraph::OLLexGraph(OLLog& logRef) : log(logRef) {}

OLLexGraph::~OLLexGraph() = default;

void OLLexGraph::insertWord(const std::string& text, int id) {
  if (text.empty()) return;
  // Only the node that words are entered on gets this table; walk() finds nothing when started
  // from any other node.
  if (!rootIndex_) {
    rootIndex_ = std::make_unique<std::array<const OLLexGraph*, 256>>();
    rootIndex_->fill(nullptr);
  }
  OLLexGraph* node = this;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    auto& slot = node->children[b];
    if (!slot) {
      slot = std::make_unique<OLLexGraph>(node->log);
      slot->ch = b;
    }
    // The raw pointer stays valid because the child is owned through a unique_ptr and is never
    // replaced.
    if (node == this) (*rootIndex_)[b] = slot.get();
    node = slot.get();
  }
  node->word = text;
  node->wordId = id;
}

const OLLexGraph* OLLexGraph::child(unsigned char c) const {
  const auto it = children.find(c);
  return it == children.end() ? nullptr : it->second.get();
}

// With "he" and "she" entered, the text "she" has the nodes for "sh" and "h" active after two
// bytes, and the final "e" completes both words. With kLower only the text is lowered, so an
// entered word with capitals cannot match.
template <bool kLower>
void OLLexGraph::walk(const char* text, size_t length, std::set<int>& found) const {
  if (length == 0 || !rootIndex_) return;
  const std::array<const OLLexGraph*, 256>& first = *rootIndex_;
  // The nodes reached by the text read so far from some start position; at
  // most one per trie level, so both lists stay as short as the longest word.
  std::vector<const OLLexGraph*> active;
  std::vector<const OLLexGraph*> next;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (kLower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    next.clear();
    for (const OLLexGraph* node : active) {
      const OLLexGraph* reached = node->child(c);
      if (reached == nullptr) continue;
      next.push_back(reached);
      if (!reached->word.empty()) found.insert(reached->wordId);
    }
    // A word may also start here.
    if (const OLLexGraph* reached = first[c]; reached != nullptr) {
      next.push_back(reached);
      if (!reached->word.empty()) found.insert(reached->wordId);
    }
    active.swap(next);
  }
}

void OLLexGraph::getAllMatches(const std::string& text, std::set<int>& found) const {
  walk<false>(text.data(), text.size(), found);
}

void OLLexGraph::getAllMatchesLower(const char* text, size_t length,
                                    std::set<int>& found) const {
  walk<true>(text, length, found);
}

// The number is cut from the node's address and ties its two log lines together.
void OLLexGraph::print() const {
  const auto self = static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
  log.log(kLogDump, "%u Char here is %d, %c\n", self, ch, ch);
  if (!word.empty()) log.log(kLogDump, "%u Token of :%s:\n", self, word.c_str());
  for (const auto& entry : children) entry.second->print();
}

}  // namespace Orlinde
