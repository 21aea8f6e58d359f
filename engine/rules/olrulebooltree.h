// OLRuleBoolTree: one node of a body rule's word tree, the AND/OR tree of
// literal words that every text matched by the rule's regular expression
// must contain. The rule pre-filter selects a body rule only when its tree
// is satisfied by the dictionary words found in a message text.
//
// A node's own term is true when `alwaysTrue`; else, with a word id other
// than -1, whether that id was found; else true for an AND node and false
// for an OR node. An AND node is satisfied when its own term and all its
// children are; an OR node when its own term or any child is. Every
// simplification errs toward running the rule: words that cannot be proved
// necessary are left out, never added.
//
// Thread safety: built and pruned by one thread while its rule copy is
// filled; afterwards evalNode() and getAllWords() only read and are safe for
// concurrent use.
#ifndef ORLINDE_ENGINE_RULES_OLRULEBOOLTREE_H_
#define ORLINDE_ENGINE_RULES_OLRULEBOOLTREE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Orlinde {

class OLLog;

class OLRuleBoolTree {
 public:
  // Word id of a node without a word, and of a wildcard leaf.
  static constexpr int kNoWord = -1;
  static constexpr int kWildcard = -2;
  // Deepest node level (the root is level 1) that parsing builds, pruning
  // visits and evaluation reads. A pattern that nests deeper is not
  // screened (its rule always runs) and evaluation past this level counts
  // as satisfied, so the screen never drops a rule it cannot judge.
  static constexpr int kMaxDepth = 50;

  // An empty OR node with word id -1.
  explicit OLRuleBoolTree(OLLog& log);
  ~OLRuleBoolTree();

  OLRuleBoolTree(const OLRuleBoolTree&) = delete;
  OLRuleBoolTree& operator=(const OLRuleBoolTree&) = delete;

  // Rebuilds this (root) node from a PCRE pattern: cleanupPcre, then
  // parsePcre. New words enter `wordIds` with the next free id. Returns
  // false when the pattern cannot be screened (parentheses that do not
  // nest, nesting past kMaxDepth); the part already parsed stays in the tree.
  bool initFromPcre(const std::string& pattern, std::map<std::string, int>& wordIds);
  // Rewrites a PCRE pattern (lower-cased) into literal words separated by
  // the delimiters "(", ")", "|" and "#" (any piece that is not a literal
  // word).
  static void cleanupPcre(std::string& pattern);
  // Builds the tree below this root from a cleaned pattern. Returns 1 on
  // success, 0 when the parentheses do not nest or nesting exceeds the
  // depth limit.
  int parsePcre(const std::string& pattern, std::map<std::string, int>& wordIds);

  // Simplifies the subtree: drops AND children that every text satisfies,
  // marks OR nodes with such a child `alwaysTrue`, and replaces a child
  // holding a single operand by that operand. Callers pass 1.
  void prune(int depth);
  // Whether the subtree is satisfied by the word ids in `found`. Callers
  // pass depth 1.
  bool evalNode(const std::set<int>& found, int depth) const;
  // The same over a bitmap of found ids (found[id] != 0; ids at or past
  // its end count as not found). Only for sets without negative ids.
  bool evalNode(const std::vector<uint8_t>& found, int depth) const;
  // Adds every non-empty word of the subtree to `out`.
  void getAllWords(std::set<std::string>& out) const;

  // Appends a new AND leaf with the word, its id and `alwaysTrue`; returns
  // it (owned by this node).
  OLRuleBoolTree* insertToken(int wordId, const std::string& word, bool alwaysTrue);
  // Takes ownership of `node` and appends it; null is ignored.
  void insertNode(OLRuleBoolTree* node);
  // 1 for an always-true node, else the non-null children plus one when
  // the node has a word id.
  int getNumOperands() const;
  // Writes the subtree to the log at level 0.
  void print() const;

  const std::vector<std::unique_ptr<OLRuleBoolTree>>& getChildren() const { return children; }
  const std::string& getWord() const { return word; }
  int getWordId() const { return wordId; }
  bool isAlwaysTrue() const { return alwaysTrue; }
  bool isAndNode() const { return isAnd; }

 private:
  void clear();
  template <typename FoundSet>
  bool evalFound(const FoundSet& found, int depth) const;

  std::vector<std::unique_ptr<OLRuleBoolTree>> children;  // a slot may be null while pruning
  std::string word;
  int wordId = kNoWord;
  bool alwaysTrue = false;
  bool isAnd = false;
  OLLog& log;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLRULEBOOLTREE_H_
