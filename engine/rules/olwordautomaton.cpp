#include "rules/olwordautomaton.h"

#include <map>

namespace Orlinde {

namespace {

unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace

void OLWordAutomaton::clear() {
  textClass_.fill(0);
  classes_ = 0;
  states_ = 0;
  next_.clear();
  firstOut_.clear();
  nextOut_.clear();
  wordId_.clear();
}

void OLWordAutomaton::build(const std::vector<std::pair<std::string, int>>& words) {
  clear();
  // Byte classes: class 0 for bytes no word uses.
  std::array<uint8_t, 256> wordClass{};
  size_t classes = 1;
  for (const auto& [word, id] : words) {
    for (char ch : word) {
      const auto b = static_cast<unsigned char>(ch);
      if (wordClass[b] == 0 && classes < 256) wordClass[b] = static_cast<uint8_t>(classes++);
    }
  }
  if (classes == 256) {
    // (Nearly) every byte value is used: one class per byte, so that no
    // word byte shares class 0 with the bytes no word uses.
    for (size_t b = 0; b < 256; ++b) wordClass[b] = static_cast<uint8_t>(b);
  }
  // The trie, with its edges by class.
  std::vector<std::map<uint8_t, uint32_t>> edges(1);
  std::vector<int32_t> ids(1, -1);
  for (const auto& [word, id] : words) {
    if (word.empty()) continue;
    uint32_t state = 0;
    for (char ch : word) {
      const uint8_t c = wordClass[static_cast<unsigned char>(ch)];
      const auto it = edges[state].find(c);
      if (it != edges[state].end()) {
        state = it->second;
        continue;
      }
      const auto created = static_cast<uint32_t>(edges.size());
      edges[state].emplace(c, created);
      edges.emplace_back();
      ids.push_back(-1);
      state = created;
    }
    ids[state] = id;
  }
  if (edges.size() == 1) return;  // no word: empty automaton

  classes_ = classes;
  states_ = edges.size();
  next_.assign(states_ * classes_, 0);
  firstOut_.assign(states_, -1);
  nextOut_.assign(states_, -1);
  wordId_ = std::move(ids);
  // Breadth-first over the trie: a state's transitions on classes without
  // an edge are those of its longest proper suffix state (fail state).
  std::vector<uint32_t> fail(states_, 0);
  std::vector<uint32_t> queue;
  queue.reserve(states_);
  for (const auto& [c, child] : edges[0]) {
    next_[c] = child;
    queue.push_back(child);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t state = queue[head];
    const uint32_t f = fail[state];
    // The nearest state on the suffix chain (itself included) ending a word.
    if (wordId_[state] >= 0) {
      firstOut_[state] = static_cast<int32_t>(state);
      nextOut_[state] = firstOut_[f];
    } else {
      firstOut_[state] = firstOut_[f];
    }
    uint32_t* row = &next_[state * classes_];
    const uint32_t* failRow = &next_[f * classes_];
    for (size_t c = 0; c < classes_; ++c) row[c] = failRow[c];
    for (const auto& [c, child] : edges[state]) {
      fail[child] = failRow[c];
      row[c] = child;
      queue.push_back(child);
    }
  }
  for (size_t b = 0; b < 256; ++b) {
    textClass_[b] = wordClass[AsciiLower(static_cast<unsigned char>(b))];
  }
}

void OLWordAutomaton::mark(const char* text, size_t length, std::vector<uint8_t>& found) const {
  if (states_ == 0) return;
  uint32_t state = 0;
  const uint32_t* table = next_.data();
  const int32_t* firstOut = firstOut_.data();
  for (size_t i = 0; i < length; ++i) {
    state = table[state * classes_ + textClass_[static_cast<unsigned char>(text[i])]];
    for (int32_t o = firstOut[state]; o >= 0; o = nextOut_[static_cast<size_t>(o)]) {
      found[static_cast<size_t>(wordId_[static_cast<size_t>(o)])] = 1;
    }
  }
}

}  // namespace Orlinde
