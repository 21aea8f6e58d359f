#include "rules/olrulebooltree.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "foundation/ollog.h"
#include "foundation/olpcre.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsDelimiter(char c) { return c == '(' || c == ')' || c == '|' || c == '#'; }

unsigned AddressOf(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// The end (one past `close`) of a bracketed escape argument that starts at
// `open` ("{...}", "<...>", "'...'"), or `open` itself when the bracket is
// not closed before a byte that has structure in a pattern.
size_t BracketedEnd(const std::string& p, size_t open, char close) {
  for (size_t k = open + 1; k < p.size(); ++k) {
    const char c = p[k];
    if (c == close) return k + 1;
    if (c == '(' || c == ')' || c == '|' || c == '[' || c == ']' || c == '{' ||
        c == '<' || c == '\\') {
      break;
    }
  }
  return open;
}

// Replaces every escape sequence, with its argument, by "#": "\x{..}" and
// "\xhh", "\o{..}", "\ddd" (octal or back reference), "\cX", "\p{..}"
// and "\pL", "\g{..}" / "\g<..>" / "\g'..'" / "\gN", "\k<..>" / "\k'..'" /
// "\k{..}", the quoted span "\q...\e" (the pattern is lower-cased), and any
// other backslash with its one following byte. An argument left behind
// would be taken for literal text the rule does not require.
void ReplaceEscapes(std::string& p) {
  std::string out;
  out.reserve(p.size());
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] != '\\') {
      out.push_back(p[i++]);
      continue;
    }
    size_t j = i + 1;
    if (j < p.size()) {
      const char c = p[j++];
      auto bracketed = [&](char open, char close) {
        if (j < p.size() && p[j] == open) {
          const size_t end = BracketedEnd(p, j, close);
          if (end != j) {
            j = end;
            return true;
          }
        }
        return false;
      };
      switch (c) {
        case 'q': {
          const size_t end = p.find("\\e", j);
          j = end == std::string::npos ? p.size() : end + 2;
          break;
        }
        case 'x':
          if (!bracketed('{', '}')) {
            for (int n = 0; n < 2 && j < p.size() && std::isxdigit(static_cast<unsigned char>(p[j])); ++n) ++j;
          }
          break;
        case 'o':
          bracketed('{', '}');
          break;
        case 'c':
          if (j < p.size()) ++j;
          break;
        case 'p':
          if (!bracketed('{', '}') && j < p.size()) ++j;
          break;
        case 'g':
          if (!bracketed('{', '}') && !bracketed('<', '>') && !bracketed('\'', '\'')) {
            if (j < p.size() && (p[j] == '-' || p[j] == '+')) ++j;
            while (j < p.size() && IsDigit(p[j])) ++j;
          }
          break;
        case 'k':
          if (!bracketed('<', '>') && !bracketed('\'', '\'')) bracketed('{', '}');
          break;
        default:
          if (IsDigit(c)) {
            for (int n = 0; n < 2 && j < p.size() && IsDigit(p[j]); ++n) ++j;
          }
          break;
      }
    }
    out.push_back('#');
    i = j;
  }
  p.swap(out);
}

// The end (one past its closing "]") of a POSIX form "[:name:]", "[.name.]"
// or "[=name=]" that starts at `at` inside a class, or `at` when none starts
// there. As in PCRE, the name is letters with an optional leading "^"; any
// other byte (a "]" above all) means the "[" is an ordinary member of the
// class, which then ends at its first "]". Taking a longer span for a POSIX
// form would swallow alternatives after the class, and the word tree would
// then demand words that a matching text need not contain.
size_t PosixFormEnd(const std::string& p, size_t at) {
  if (p[at] != '[' || at + 1 >= p.size()) return at;
  const char mark = p[at + 1];
  if (mark != ':' && mark != '.' && mark != '=') return at;
  size_t k = at + 2;
  if (k < p.size() && p[k] == '^') ++k;
  const size_t nameStart = k;
  while (k < p.size() && std::isalpha(static_cast<unsigned char>(p[k]))) ++k;
  if (k == nameStart || k + 1 >= p.size() || p[k] != mark || p[k + 1] != ']') return at;
  return k + 2;
}

// Replaces each character class by "#": "[" up to its closing "]", where a
// "]" right after "[" or "[^" and the POSIX forms "[:name:]", "[.name.]" and
// "[=name=]" belong to the class. A "[" without a closing "]" stays. PCRE
// reads "[[:<:]]" and "[[:>:]]" as the start and end of a word, not as a
// class: each becomes "#" whole, so that its last "]" is not taken for text
// the rule requires.
void ReplaceClasses(std::string& p) {
  std::string out;
  out.reserve(p.size());
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] != '[') {
      out.push_back(p[i++]);
      continue;
    }
    if (p.compare(i, 7, "[[:<:]]") == 0 || p.compare(i, 7, "[[:>:]]") == 0) {
      out.push_back('#');
      i += 7;
      continue;
    }
    size_t k = i + 1;
    if (k < p.size() && p[k] == '^') ++k;
    if (k < p.size() && p[k] == ']') ++k;
    bool closed = false;
    while (k < p.size()) {
      const size_t posixEnd = PosixFormEnd(p, k);
      if (posixEnd != k) {
        k = posixEnd;
        continue;
      }
      if (p[k] == ']') {
        closed = true;
        break;
      }
      ++k;
    }
    if (!closed) {
      out.push_back(p[i++]);
      continue;
    }
    out.push_back('#');
    i = k + 1;
  }
  p.swap(out);
}

// Replaces the `n` bytes (at least one) of `p` at `at` with one "#".
void ReplaceWithHash(std::string& p, size_t at, size_t n) {
  p[at] = '#';
  p.erase(at + 1, n - 1);
}

// Replaces each negative look-ahead "(?!...)" and look-behind "(?<!...)",
// up to its own closing parenthesis (matched by depth), by "#": a text
// matches whatever it does not contain there. A group that is never closed
// stays (the pattern does not compile then).
void ReplaceNegativeLookarounds(std::string& p) {
  size_t pos = 0;
  while (true) {
    const size_t ahead = p.find("(?!", pos);
    const size_t behind = p.find("(?<!", pos);
    const size_t open = std::min(ahead, behind);
    if (open == std::string::npos) break;
    int depth = 0;
    size_t close = std::string::npos;
    for (size_t k = open; k < p.size(); ++k) {
      if (p[k] == '(') ++depth;
      if (p[k] == ')' && --depth == 0) {
        close = k;
        break;
      }
    }
    if (close == std::string::npos) {
      pos = open + 1;
      continue;
    }
    ReplaceWithHash(p, open, close - open + 1);
    pos = open + 1;
  }
}

// Start of the atom that the quantifier at `q` repeats: the group that ends
// just before it (parentheses matched by depth), the class remnant that
// ends with "]", or the single byte before it; `q` itself (an empty atom)
// at the start of the pattern.
size_t AtomStart(const std::string& p, size_t q) {
  if (q == 0) return 0;
  const char before = p[q - 1];
  if (before == ')') {
    int depth = 0;
    for (size_t k = q; k-- > 0;) {
      if (p[k] == ')') ++depth;
      if (p[k] == '(' && --depth == 0) return k;
    }
    // No group to repeat: the ")" is unbalanced and stays, so that the
    // parse fails and the rule always runs.
    return q;
  }
  if (before == ']') {
    const size_t open = p.rfind('[', q - 1);
    return open == std::string::npos ? q - 1 : open;
  }
  return q - 1;
}

// A PCRE1 counted quantifier at `q`: "{n}", "{n,}" or "{n,m}". Stores the
// index of its "}" in `close`. Anything else is a literal "{".
bool CountedQuantifier(const std::string& p, size_t q, size_t& close) {
  size_t k = q + 1;
  const size_t digits = k;
  while (k < p.size() && IsDigit(p[k])) ++k;
  if (k == digits || k >= p.size()) return false;
  if (p[k] == ',') {
    ++k;
    while (k < p.size() && IsDigit(p[k])) ++k;
  }
  if (k >= p.size() || p[k] != '}') return false;
  close = k;
  return true;
}

// Rewrites quantified atoms: an atom under "?", "*" or a counted quantifier
// with a minimum of 0 may be absent, so atom and quantifier become one "#";
// under a counted quantifier with a positive minimum the atom is required
// and only the quantifier becomes "#".
void ReplaceQuantifiers(std::string& p) {
  size_t pos = 0;
  while (true) {
    const size_t q = p.find_first_of("{?*", pos);
    if (q == std::string::npos) break;
    if (p[q] == '{') {
      size_t close = 0;
      if (!CountedQuantifier(p, q, close)) {
        p[q] = '#';
        pos = q + 1;
        continue;
      }
      if (p[q + 1] != '0') {
        ReplaceWithHash(p, q, close - q + 1);
        pos = q + 1;
        continue;
      }
      const size_t atom = AtomStart(p, q);
      ReplaceWithHash(p, atom, close - atom + 1);
      pos = atom + 1;
      continue;
    }
    const size_t atom = AtomStart(p, q);
    ReplaceWithHash(p, atom, q - atom + 1);
    pos = atom + 1;
  }
}

void TrimWord(std::string& w) {
  static const char kBlank[] = " \t\r\n";
  const size_t first = w.find_first_not_of(kBlank);
  if (first == std::string::npos) {
    w.clear();
    return;
  }
  const size_t last = w.find_last_not_of(kBlank);
  w = w.substr(first, last - first + 1);
}

}  // namespace

OLRuleBoolTree::OLRuleBoolTree(OLLog& logRef) : log(logRef) {}

OLRuleBoolTree::~OLRuleBoolTree() = default;

void OLRuleBoolTree::clear() {
  children.clear();
  word.clear();
  wordId = kNoWord;
  alwaysTrue = false;
}

void OLRuleBoolTree::cleanupPcre(std::string& pattern) {
  // Option groups; a group that sets the extended option is left for the
  // quantifier step to break, since blanks and "#" mean something else
  // inside it. The group's option text may not reach past its own
  // parenthesis or an alternation.
  static const OLPcre kOptionGroup(R"re(\(\?[^!:<)(|\\x]*:)re", "");
  static const OLPcre kLookBehind(R"re(\(\?<=)re", "");
  static const OLPcre kLookAhead(R"re(\(\?=)re", "");
  static const OLPcre kWildcardRun("#+", "");

  for (char& c : pattern) c = AsciiLower(c);
  // Escapes first, then classes: afterwards every parenthesis, "|" and "?"
  // left in the pattern has its structural meaning.
  ReplaceEscapes(pattern);
  ReplaceClasses(pattern);
  pattern = kOptionGroup.replace(pattern, "(", -1);
  ReplaceNegativeLookarounds(pattern);
  pattern = kLookBehind.replace(pattern, "(", -1);
  pattern = kLookAhead.replace(pattern, "(", -1);
  for (char& c : pattern) {
    if (c == '.' || c == '^' || c == '$') c = '#';
  }
  // A "+" repeats its atom: the atom is required, but what follows it need
  // not follow the atom's first occurrence, so the "+" separates words.
  for (char& c : pattern) {
    if (c == '+') c = '#';
  }
  ReplaceQuantifiers(pattern);
  pattern = kWildcardRun.replace(pattern, "#", -1);
}

bool OLRuleBoolTree::initFromPcre(const std::string& patternIn,
                                  std::map<std::string, int>& wordIds) {
  std::string pattern = patternIn;
  cleanupPcre(pattern);
  return parsePcre(pattern, wordIds) == 1;
}

int OLRuleBoolTree::parsePcre(const std::string& pattern,
                              std::map<std::string, int>& wordIds) {
  clear();
  isAnd = false;
  // The open nodes above this root; the logical stack is [this] + open.
  std::vector<std::unique_ptr<OLRuleBoolTree>> open;
  open.push_back(std::make_unique<OLRuleBoolTree>(log));
  open.back()->isAnd = true;
  auto top = [&]() -> OLRuleBoolTree* { return open.empty() ? this : open.back().get(); };
  // Pops the top node and attaches it to the node below; false when the
  // top is this root (nothing below).
  auto popAttach = [&]() {
    if (open.empty()) return false;
    std::unique_ptr<OLRuleBoolTree> node = std::move(open.back());
    open.pop_back();
    top()->insertNode(node.release());
    return true;
  };
  auto addWord = [&](std::string text) {
    TrimWord(text);
    if (text.empty()) return;
    auto found = wordIds.find(text);
    int idValue;
    if (found == wordIds.end()) {
      idValue = static_cast<int>(wordIds.size());
      wordIds.emplace(text, idValue);
    } else {
      idValue = found->second;
    }
    top()->insertToken(idValue, text, false);
  };
  auto unwind = [&]() {
    while (!open.empty()) popAttach();
  };

  size_t start = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (!IsDelimiter(c)) continue;
    addWord(pattern.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '#':
        top()->insertToken(kWildcard, std::string(), true);
        break;
      case '(': {
        // Leaves sit one level below the top of the logical stack.
        if (open.size() + 4 > static_cast<size_t>(kMaxDepth)) {
          unwind();
          return 0;
        }
        open.push_back(std::make_unique<OLRuleBoolTree>(log));
        open.push_back(std::make_unique<OLRuleBoolTree>(log));
        open.back()->isAnd = true;
        break;
      }
      case '|':
        if (top()->isAnd && !popAttach()) return 0;
        open.push_back(std::make_unique<OLRuleBoolTree>(log));
        open.back()->isAnd = true;
        break;
      case ')':
        if (top()->isAnd && !popAttach()) return 0;
        if (!popAttach()) return 0;
        break;
      default:
        break;
    }
  }
  addWord(pattern.substr(start));
  unwind();
  return 1;
}

void OLRuleBoolTree::prune(int depth) {
  if (depth > kMaxDepth) return;
  for (auto& child : children) {
    if (child) child->prune(depth + 1);
  }
  static const std::set<int> kNothingFound;
  for (auto& child : children) {
    if (!child || !child->evalNode(kNothingFound, 1)) continue;
    if (isAnd) {
      child.reset();
    } else {
      alwaysTrue = true;
    }
  }
  for (auto& child : children) {
    if (child && child->getNumOperands() == 1 && child->children.size() == 1) {
      std::unique_ptr<OLRuleBoolTree> grandchild = std::move(child->children[0]);
      child = std::move(grandchild);
    }
  }
  if (alwaysTrue) children.clear();
  std::erase_if(children, [](const std::unique_ptr<OLRuleBoolTree>& c) { return !c; });
}

namespace {

bool Found(const std::set<int>& found, int id) { return found.count(id) != 0; }

bool Found(const std::vector<uint8_t>& found, int id) {
  return id >= 0 && static_cast<size_t>(id) < found.size() && found[static_cast<size_t>(id)] != 0;
}

}  // namespace

template <typename FoundSet>
bool OLRuleBoolTree::evalFound(const FoundSet& found, int depth) const {
  if (depth > kMaxDepth) return true;
  bool own;
  if (alwaysTrue) {
    own = true;
  } else if (wordId != kNoWord) {
    own = Found(found, wordId);
  } else {
    own = isAnd;
  }
  if (isAnd) {
    if (!own) return false;
    for (const auto& child : children) {
      if (child && !child->evalFound(found, depth + 1)) return false;
    }
    return true;
  }
  if (own) return true;
  for (const auto& child : children) {
    if (child && child->evalFound(found, depth + 1)) return true;
  }
  return false;
}

bool OLRuleBoolTree::evalNode(const std::set<int>& found, int depth) const {
  return evalFound(found, depth);
}

bool OLRuleBoolTree::evalNode(const std::vector<uint8_t>& found, int depth) const {
  return evalFound(found, depth);
}

void OLRuleBoolTree::getAllWords(std::set<std::string>& out) const {
  if (!word.empty()) out.insert(word);
  for (const auto& child : children) {
    if (child) child->getAllWords(out);
  }
}

OLRuleBoolTree* OLRuleBoolTree::insertToken(int id, const std::string& text, bool always) {
  auto leaf = std::make_unique<OLRuleBoolTree>(log);
  leaf->isAnd = true;
  leaf->wordId = id;
  leaf->word = text;
  leaf->alwaysTrue = always;
  OLRuleBoolTree* raw = leaf.get();
  children.push_back(std::move(leaf));
  return raw;
}

void OLRuleBoolTree::insertNode(OLRuleBoolTree* node) {
  if (node != nullptr) children.emplace_back(node);
}

int OLRuleBoolTree::getNumOperands() const {
  if (alwaysTrue) return 1;
  int n = wordId != kNoWord ? 1 : 0;
  for (const auto& child : children) {
    if (child) ++n;
  }
  return n;
}

void OLRuleBoolTree::print() const {
  log.log(kLogDump, "\n%u BoolOp  :%s:\n", AddressOf(this), isAnd ? "AND" : "OR");
  if (alwaysTrue) {
    log.log(kLogDump, "%u word is **WILD** :%s:\n", AddressOf(this), word.c_str());
  } else {
    log.log(kLogDump, "%u word is :%s:\n", AddressOf(this), word.c_str());
  }
  int i = 0;
  for (const auto& child : children) {
    log.log(kLogDump, "%u Child %d :%u:\n", AddressOf(this), i, AddressOf(child.get()));
    if (child) child->print();
    log.log(kLogDump, "%u Child %d Done\n", AddressOf(this), i);
    ++i;
  }
}

}  // namespace Orlinde
