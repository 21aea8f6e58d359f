// OLPcre: one compiled PCRE pattern with the text it was compiled from, and
// the search operations of the engine's message checks: a yes/no match, the
// first match from an offset, counting, all matches with their groups,
// splitting and replacing.
//
// Modifiers: a text in which the letters "i" (caseless), "m" (multi-line: "^"
// and "$" also at line breaks) and "s" (dot matches all) are recognised
// anywhere; other characters are ignored. With "s", every occurrence of the
// six characters "(.|\n)" in the pattern is rewritten to "." before compiling.
//
// Subjects are searched whole, embedded NUL bytes included, with room for the
// whole match and 99 groups; a match with more groups than that counts as no
// match for every operation except match(). An empty subject never matches
// and returns at once. A pattern that matches the empty string does not stall
// any loop: after an empty match the next search starts one byte further on.
//
// A pattern that does not compile leaves the object without a pattern: match
// and find give false, count_matches and match_all 0, split appends nothing,
// replace returns its input.
//
// Thread safety: const searches on one compiled object are safe for
// concurrent use; setPattern/assignment need exclusive access.
#ifndef ORLINDE_ENGINE_OLPCRE_H_
#define ORLINDE_ENGINE_OLPCRE_H_

#include <cstddef>
#include <string>
#include <vector>

#include <pcre.h>

namespace Orlinde {

class OLPcre {
 public:
  // No pattern.
  OLPcre();
  // Compiles `pattern` with `modifiers` (see setPattern).
  OLPcre(const std::string& pattern, const std::string& modifiers);
  // Copies compile the other object's pattern text and modifiers again; they
  // never share the compiled pattern. Self-assignment does nothing.
  OLPcre(const OLPcre& other);
  OLPcre& operator=(const OLPcre& other);
  ~OLPcre();

  // Stores the texts, frees any previous pattern and compiles (with the "s"
  // rewrite) and studies the new one. Returns true on success; false leaves
  // no pattern (the library's error text is not reported).
  bool setPattern(const std::string& pattern, const std::string& modifiers);

  // True when a pattern is compiled.
  bool valid() const { return re_ != nullptr; }
  // The pattern as compiled (after the "s" rewrite) and the modifiers given.
  const std::string& pattern() const { return pattern_; }
  const std::string& modifiers() const { return modifiers_; }

  // True when the pattern matches anywhere in `text` (also when the match has
  // more groups than can be reported). False without a pattern or for "".
  bool match(const std::string& text) const;

  // First match at or after byte `offset`: stores its start and end byte
  // offsets and returns true. False without a pattern, for "", for an offset
  // beyond the text, or when nothing matches (start/end untouched).
  bool find(const std::string& text, int& start, int& end,
            unsigned offset = 0) const;
  bool find(const std::string& text, size_t& start, size_t& end,
            size_t offset = 0) const;

  // Number of successive non-overlapping matches from offset 0, stopping
  // when a match ends at the end of the text. 0 without a pattern or for "".
  int count_matches(const std::string& text) const;

  // Clears `matches`, then stores one entry per successive match: the whole
  // match and each group (a group that took no part is ""), every entry
  // holding group count + 1 texts. Returns the number of entries.
  int match_all(const std::string& text,
                std::vector<std::vector<std::string>>& matches) const;
  // As match_all, but each search starts at skipTo(offset, user) instead of
  // at `offset`: the caller's promise that no match starts in between (a
  // pattern that needs a literal can skip to a little before its next
  // occurrence). A result of the text's size or more ends the search.
  int match_all(const std::string& text, std::vector<std::vector<std::string>>& matches,
                size_t (*skipTo)(const std::string& text, size_t offset, void* user),
                void* user) const;

  // One search from byte `offset`: the library's offset pairs of the whole
  // match and of each group (-1 for a group that took no part) into `ovec`,
  // which holds `ovecSize` ints (a multiple of 3). Returns the library's
  // result: > 0 on a match, <= 0 otherwise (also without a pattern, for an
  // offset beyond the text or a text longer than INT_MAX).
  int search(const std::string& text, size_t offset, int* ovec, int ovecSize) const;

  // Clears `groups`, then stores the first match as match_all stores one
  // entry (the whole match and each group). Returns 1, or 0 when nothing
  // matches (also without a pattern or for ""). Costs one search, whatever
  // the length of the text.
  int match_first(const std::string& text, std::vector<std::string>& groups) const;

  // Appends to `pieces` (not cleared) the text before each match and the rest
  // after the last one. With `dropEmpty`, empty pieces (also an empty rest)
  // are left out. Nothing is appended without a pattern or for "".
  void split(const std::string& text, std::vector<std::string>& pieces,
             bool dropEmpty) const;

  // A copy of `text` in which the first `maxCount` matches from the left
  // (every match for -1; 0 still replaces the first) are replaced by
  // `replacement`, taken literally (no group references). Returns `text`
  // unchanged without a pattern or for "".
  std::string replace(const std::string& text, const std::string& replacement,
                      int maxCount) const;

 private:
  // Offset-vector slots per search: the whole match plus 99 groups, 3 ints
  // each.
  static constexpr int kOvecSize = 300;

  void free_pattern();
  // One search from byte `offset` without study data. Returns the library's
  // result: > 0 on a complete match (ovec filled), <= 0 otherwise (a match
  // that overflows the offset vector reports 0 and counts as no match).
  int exec(const std::string& text, int offset, int* ovec) const;
  // Number of capturing groups of the pattern (0 when unknown).
  int group_count() const;
  // Appends the whole match and `groups` groups of a search result to
  // `entry`. May throw std::bad_alloc.
  static void collect(const std::string& text, const int* ovec, int rc, int groups,
                      std::vector<std::string>& entry);

  pcre* re_ = nullptr;
  pcre_extra* extra_ = nullptr;
  std::string pattern_;
  std::string modifiers_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_OLPCRE_H_
