#include "rules/olrule.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "rules/olrulebooltree.h"

namespace Orlinde {

namespace {

constexpr char kColumnSeparator = '\t';

// The column numbers of the rule line.
enum Column {
  kColId = 0,
  kColArea = 1,
  kColPattern = 2,
  kColModifiers = 3,
  kColPositive = 4,
  kColWeight = 5,
  kColParent = 6,
  kColSdk = 7,
  kColAnnotation = 8,
  kColCategory = 9,
  kColDeferrable = 10,
  kColForeignCharset = 11,
  kColumnCount = 12,
};

// strtol over the whole text, clamped to the 32-bit range (what a 32-bit
// long gives on overflow), 0 when no digit is read.
int32_t ToInt32(const std::string& text) {
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Reads the run of decimal digits at `i` (advancing past it) as a rule id,
// clamped to INT32_MAX.
int32_t ReadDigits(const std::string& text, unsigned& i) {
  int64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (v <= INT32_MAX) v = v * 10 + (text[i] - '0');
    ++i;
  }
  return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The state a boolean expression carries between operands: the operator
// that joins the next one (OR at the start), whether one is pending, and
// whether the next operand is negated.
struct BoolJoin {
  bool conjoin = false;
  bool operatorPending = true;
  bool negate = false;

  // A byte between operands: "!" negates the next operand, "&" and "|"
  // set the operator; every other byte is skipped.
  void read(char c) {
    if (c == '!') {
      negate = true;
    } else if (c == '&') {
      conjoin = true;
      operatorPending = true;
    } else if (c == '|') {
      conjoin = false;
      operatorPending = true;
    }
  }
  // An operand taken: false when no operator stood before it (malformed).
  bool take() {
    if (!operatorPending) return false;
    negate = false;
    operatorPending = false;
    return true;
  }
};

// Area words of the types whose pattern is compared in lower case.
bool LowerCasePattern(const std::string& area) {
  return area == "boolean" || area == "editdistance" || area == "fieldrange" ||
         area == "function" || area == "fuzzyalt" || area == "rulescount" ||
         area == "smtp_auth";
}

int32_t TypeOfArea(const std::string& area) {
  struct Entry {
    const char* word;
    int32_t type;
  };
  static constexpr Entry kTypes[] = {
      {"body", OLRule::kTypeBody},
      {"boolean", OLRule::kTypeBoolean},
      {"editdistance", OLRule::kTypeEditDistance},
      {"fieldrange", OLRule::kTypeFieldRange},
      {"function", OLRule::kTypeFunction},
      {"fuzzyalt", OLRule::kTypeFuzzy},
      {"rulescount", OLRule::kTypeRulesCount},
      {"smtp_auth", OLRule::kTypeSmtpAuth},
  };
  for (const Entry& e : kTypes) {
    if (area == e.word) return e.type;
  }
  return OLRule::kTypeHeader;
}

// With the dot-all modifier every "(.|\n)" (backslash and n, six bytes) is
// the same as "."; the single dot is far cheaper to match.
void RewriteDotAlternation(std::string& pattern) {
  static constexpr char kAlternation[] = "(.|\\n)";
  static constexpr size_t kLength = sizeof kAlternation - 1;
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size();) {
    if (pattern.compare(i, kLength, kAlternation) == 0) {
      out.push_back('.');
      i += kLength;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  pattern.swap(out);
}

}  // namespace

OLRule::OLRule(OLLog& logRef) : log(logRef) {}

OLRule::OLRule(const std::string& lineIn, int32_t productId, int32_t sdkVersion,
               OLLog& logRef, int32_t matchLimitIn)
    : log(logRef), matchLimit(matchLimitIn) {
  // The line arrives as a C string in the rule files; a NUL ends it.
  const std::string line = lineIn.substr(0, std::strlen(lineIn.c_str()));
  std::string sdkList;
  parseColumns(line, sdkList);
  type = area.empty() ? kTypeHeader : TypeOfArea(area);
  placement = kPlacementRulePasses;
  valid = id != 0 && !area.empty() && !pattern.empty() &&
          validRuleForSDKVersion(sdkList, productId, sdkVersion);
  if (valid) {
    compile();
    if (type == kTypeBoolean) booleanEvalSave();
    if (type == kTypeRulesCount) {
      auto list = std::make_unique<CountList>();
      ReadCountList(pattern, *list);
      countList = std::move(list);
    }
  }
  validAtLoad = valid;
}

void OLRule::ReadCountList(const std::string& pattern, CountList& out) {
  out = CountList();
  const size_t colon = pattern.find(':');
  if (colon == std::string::npos) return;
  out.listed = true;
  size_t i = 0;
  while (i < colon && (pattern[i] == ' ' || pattern[i] == '\t')) ++i;
  bool negative = false;
  if (i < colon && (pattern[i] == '-' || pattern[i] == '+')) negative = pattern[i++] == '-';
  long long required = 0;
  // Saturates far above any list length.
  for (; i < colon && IsDigit(pattern[i]); ++i) {
    if (required < 1000000000000LL) required = required * 10 + (pattern[i] - '0');
  }
  out.required = negative ? -required : required;
  for (i = colon; i < pattern.size();) {
    if (!IsDigit(pattern[i])) {
      ++i;
      continue;
    }
    long long id = 0;
    for (; i < pattern.size() && IsDigit(pattern[i]); ++i) {
      if (id <= INT32_MAX) id = id * 10 + (pattern[i] - '0');
    }
    if (id <= INT32_MAX) out.ids.push_back(static_cast<int32_t>(id));
  }
}

OLRule::~OLRule() {
  if (pcre_extra* jit = jitted_.load(std::memory_order_relaxed)) pcre_free_study(jit);
  if (studied != nullptr) pcre_free_study(studied);
  if (compiled != nullptr) pcre_free(compiled);
}

void OLRule::parseColumns(const std::string& line, std::string& sdkList) {
  if (line.empty()) return;
  size_t start = 0;
  for (int col = 0;; ++col) {
    const size_t tab = line.find(kColumnSeparator, start);
    const size_t end = tab == std::string::npos ? line.size() : tab;
    if (col < kColumnCount) {
      std::string text = line.substr(start, end - start);
      switch (col) {
        case kColId: id = ToInt32(text); break;
        case kColArea: area = std::move(text); break;
        case kColPattern: pattern = std::move(text); break;
        case kColModifiers: modifiers = std::move(text); break;
        case kColPositive: positive = ToInt32(text) != 0; break;
        case kColWeight: {
          const double w = OLUtils::ascii_atof(text.c_str());
          // A weight that is not a finite number would make every sum it
          // joins meaningless; it counts as 0.
          weight = std::isfinite(w) ? w : 0.0;
          break;
        }
        case kColParent: parentId = ToInt32(text); break;
        case kColSdk: sdkList = std::move(text); break;
        case kColAnnotation: annotation = std::move(text); break;
        case kColCategory: category = ToInt32(text); break;
        case kColDeferrable: deferrable = ToInt32(text) & 1; break;
        case kColForeignCharset: foreignCharsetSkip = ToInt32(text); break;
        default: break;
      }
    }
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  // A fractional weight w is the old notation of the good-mail weight -1/w.
  if (weight > 0 && weight < 1) weight = -1 / weight;
  OLUtils::lowerstring(area);
  if (LowerCasePattern(area)) OLUtils::lowerstring(pattern);
}

bool OLRule::validRuleForSDKVersion(const std::string& list, int32_t productId,
                                    int32_t sdkVersion) {
  if (list.empty()) return true;
  std::vector<std::string> entries;
  std::vector<std::string> pieces;
  OLUtils::split(entries, list, ",", false, false);
  for (const std::string& entry : entries) {
    OLUtils::split(pieces, entry, ":", false, false);
    const int32_t lowest = OLUtils::convertVersion(pieces[0]);
    const int32_t highest =
        pieces.size() > 1 ? OLUtils::convertVersion(pieces[1]) : kMaxSdkVersion;
    if (pieces.size() > 2) {
      const int32_t product = ToInt32(pieces[2]);
      if (product != 0 && product != productId) continue;
    }
    if ((lowest <= sdkVersion && sdkVersion <= highest) ||
        (lowest == 0 && highest == 0)) {
      return true;
    }
  }
  return false;
}

void OLRule::compile() {
  int options = 0;
  if (modifiers.find('i') != std::string::npos) options |= PCRE_CASELESS;
  if (modifiers.find('m') != std::string::npos) options |= PCRE_MULTILINE;
  if (modifiers.find('s') != std::string::npos) {
    options |= PCRE_DOTALL;
    RewriteDotAlternation(pattern);
  }
  if (type != kTypeHeader && type != kTypeBody && type != kTypeSmtpAuth) return;

  const char* error = nullptr;
  int errorOffset = 0;
  compiled = pcre_compile(pattern.c_str(), options, &error, &errorOffset, nullptr);
  if (compiled == nullptr) {
    log.log(kLogDebug, "FAILED: pcre_compile %s\r\n", pattern.c_str());
    return;
  }
  studied = pcre_study(compiled, 0, &error);
  if (studied == nullptr) {
    // A pattern with nothing to study still needs a block for its limit.
    studied = static_cast<pcre_extra*>(pcre_malloc(sizeof(pcre_extra)));
    if (studied == nullptr) {
      pcre_free(compiled);
      compiled = nullptr;
      throw std::bad_alloc();
    }
    std::memset(studied, 0, sizeof(pcre_extra));
  }
  studied->match_limit = static_cast<unsigned long>(matchLimit > 0 ? matchLimit : 1);
  studied->flags |= PCRE_EXTRA_MATCH_LIMIT;
  if (type == kTypeBody) repeatRun = RepeatRunOf(pattern);
}

int32_t OLRule::RepeatRunOf(const std::string& expression) {
  static constexpr char kLead[] = "(.)\\1";
  static constexpr size_t kLeadLength = sizeof kLead - 1;
  if (expression.compare(0, kLeadLength, kLead) != 0) return 0;
  const std::string rest = expression.substr(kLeadLength);
  if (rest == "+") return 2;
  // "{N}", "{N,}" or "{N,M}" with N >= 1 (and M >= N, as PCRE requires).
  if (rest.size() < 3 || rest.front() != '{' || rest.back() != '}') return 0;
  size_t i = 1;
  // The digits from `i` on, read past and capped just above kMaxRepeatRun;
  // -1 when there are none.
  const auto number = [&rest, &i]() -> long long {
    const size_t start = i;
    long long value = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      if (value <= kMaxRepeatRun) value = value * 10 + (rest[i] - '0');
      ++i;
    }
    return i == start ? -1 : value;
  };
  const long long low = number();
  if (low < 1 || low + 1 > kMaxRepeatRun) return 0;
  if (rest[i] == ',') {
    ++i;
    const long long high = number();
    if (high >= 0 && high < low) return 0;
  }
  if (i != rest.size() - 1) return 0;
  return static_cast<int32_t>(low + 1);
}

bool OLRule::MayHoldRepeatRun(const char* text, size_t length, int32_t run, bool caseless) {
  if (text == nullptr || run < 1 || length < static_cast<size_t>(run)) return false;
  if (run == 1) return true;
  // Letters fold to lower case; with `caseless` every byte above ASCII
  // folds to one value.
  const auto fold = [caseless](unsigned char c) -> unsigned {
    if (!caseless) return c;
    if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    return c >= 0x80 ? 0x80u : c;
  };
  // Any `run` consecutive positions hold one of the positions step - 1,
  // 2 * step - 1, ... (step = run - 1), so a run is found by looking only
  // around those.
  const auto step = static_cast<size_t>(run) - 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t p = step - 1; p < length; p += step) {
    const unsigned c = fold(bytes[p]);
    size_t left = p, right = p + 1;
    while (left > 0 && fold(bytes[left - 1]) == c) --left;
    while (right < length && fold(bytes[right]) == c) ++right;
    if (right - left >= static_cast<size_t>(run)) return true;
  }
  return false;
}

const pcre_extra* OLRule::searchBlock() const {
  if (pcre_extra* jit = jitted_.load(std::memory_order_acquire)) return jit;
  if (jitFailed_.load(std::memory_order_relaxed)) return studied;
  const char* error = nullptr;
  pcre_extra* made = pcre_study(compiled, PCRE_STUDY_JIT_COMPILE, &error);
  if (made == nullptr || (made->flags & PCRE_EXTRA_EXECUTABLE_JIT) == 0) {
    if (made != nullptr) pcre_free_study(made);
    jitFailed_.store(true, std::memory_order_relaxed);
    return studied;
  }
  made->match_limit = studied->match_limit;
  made->flags |= PCRE_EXTRA_MATCH_LIMIT;
  // Two threads may both have compiled: the first stored block stays.
  pcre_extra* expected = nullptr;
  if (!jitted_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    pcre_free_study(made);
    return expected;
  }
  return made;
}

int OLRule::exec(const char* subject, int length, int* ovec) const {
  const pcre_extra* block = searchBlock();
  const int rc = pcre_exec(compiled, block, subject, length, 0, 0, ovec, kOvecInts);
  // Machine code that runs out of its stack has no answer; the interpreter
  // gives the expression's own.
  if (rc == PCRE_ERROR_JIT_STACKLIMIT && block != studied) {
    return pcre_exec(compiled, studied, subject, length, 0, 0, ovec, kOvecInts);
  }
  return rc;
}

bool OLRule::score(const char* subject, int length, bool simulate) const {
  if (!valid || compiled == nullptr || simulate) return false;
  int ovec[kOvecInts];
  int rc = PCRE_ERROR_NOMATCH;
  if (length > 0 && subject != nullptr) {
    rc = exec(subject, length, ovec);
    if (rc == PCRE_ERROR_MATCHLIMIT && log.verbosity >= 8) {
      const std::string haystack(subject, static_cast<size_t>(length));
      log.log(kLogDebug, "PCRE_ERROR_MATCHLIMIT %d, pattern :%s: haystack :%s:\n",
              matchLimit, pattern.c_str(), haystack.c_str());
    }
  }
  const bool matched = rc >= 0;
  if (matched && positive && log.verbosity >= 10) {
    const std::string text(subject + ovec[0], static_cast<size_t>(ovec[1] - ovec[0]));
    log.log(kLogDebug + 2, "PCRE rule %d, pattern :%s: matched :%s:\n", id, pattern.c_str(),
            text.c_str());
  }
  return matched == positive;
}

bool OLRule::expressionMatches(const char* subject, int length) const {
  if (length <= 0 || subject == nullptr) return false;
  int ovec[kOvecInts];
  return exec(subject, length, ovec) >= 0;
}

int OLRule::booleanEvalHelper(bool& result, unsigned start,
                              const std::map<int, int>& hits) const {
  return evalExpression(result, start, hits, 0);
}

// Grammar, left to right without precedence: operands are digit runs (rule
// ids, true when the hit map holds the id with 1) and parenthesised
// sub-expressions; "!" before an operand negates it; "&" and "|" join the
// result so far with the next operand; every other byte is skipped. Two
// operands with no operator between them make the expression malformed.
int OLRule::evalExpression(bool& result, unsigned start,
                           const std::map<int, int>& hits, int depth) const {
  if (depth > kMaxBooleanDepth) return -1;
  result = false;
  BoolJoin join;
  unsigned i = start;
  auto take = [&](bool operand) {
    if (!join.operatorPending) return false;
    if (join.negate) operand = !operand;
    result = join.conjoin ? (result && operand) : (result || operand);
    return join.take();
  };
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '(') {
      bool sub = false;
      const int used = evalExpression(sub, i + 1, hits, depth + 1);
      if (used < 0) return -1;
      i += 1 + static_cast<unsigned>(used);
      if (!take(sub)) return -1;
      continue;
    }
    if (c == ')') return static_cast<int>(i - start + 1);
    if (IsDigit(c)) {
      const int32_t operandId = ReadDigits(pattern, i);
      const auto it = hits.find(operandId);
      if (!take(it != hits.end() && it->second == 1)) return -1;
      continue;
    }
    join.read(c);
    ++i;
  }
  return static_cast<int>(i - start);
}

int OLRule::compileExpression(unsigned start, int depth) {
  if (depth > kMaxBooleanDepth) return -1;
  BoolJoin join;
  unsigned i = start;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '(') {
      // The sub-expression is joined by the operator and negation pending
      // now: evaluating it changes neither.
      const size_t open = boolProgram.size();
      BoolStep step;
      step.kind = BoolStep::kOpen;
      step.negate = join.negate;
      step.conjoin = join.conjoin;
      boolProgram.push_back(step);
      const int used = compileExpression(i + 1, depth + 1);
      if (used < 0) return -1;
      i += 1 + static_cast<unsigned>(used);
      boolProgram[open].value = static_cast<int32_t>(boolProgram.size());
      BoolStep close;
      close.kind = BoolStep::kClose;
      boolProgram.push_back(close);
      if (!join.take()) return -1;
      continue;
    }
    if (c == ')') return static_cast<int>(i - start + 1);
    if (IsDigit(c)) {
      BoolStep step;
      step.value = ReadDigits(pattern, i);
      step.negate = join.negate;
      step.conjoin = join.conjoin;
      boolProgram.push_back(step);
      if (!join.take()) return -1;
      continue;
    }
    join.read(c);
    ++i;
  }
  return static_cast<int>(i - start);
}

int OLRule::booleanEvalSave() {
  operands.clear();
  truthTable.clear();
  boolProgram.clear();
  boolMalformed = false;
  boolNoneHit = false;
  for (unsigned i = 0; i < pattern.size();) {
    if (!IsDigit(pattern[i])) {
      ++i;
      continue;
    }
    const int32_t operandId = ReadDigits(pattern, i);
    bool seen = false;
    for (int32_t o : operands) seen = seen || o == operandId;
    if (!seen) operands.push_back(operandId);
  }
  if (operands.size() > 1) {
    if (compileExpression(0, 0) < 0) {
      boolProgram.clear();
      boolMalformed = true;
    } else if (!boolProgram.empty()) {
      const std::map<int, int> noHits;
      boolNoneHit = runBoolProgram(noHits, nullptr, 0);
    }
    return 0;
  }
  const size_t entries = operands.empty() ? 1 : 2;
  std::map<int, int> hits;
  for (size_t index = 0; index < entries; ++index) {
    if (index == 1) hits[operands[0]] = 1;
    bool value = false;
    if (evalExpression(value, 0, hits, 0) < 0) {
      valid = false;
      value = false;
    }
    truthTable.push_back(value ? 1 : 0);
  }
  return 0;
}

bool OLRule::booleanEval(const std::map<int, int>& hits, const uint64_t* present,
                         uint32_t presentBits) const {
  if (!valid) return false;
  const auto mayHold = [present, presentBits](int32_t id) {
    return MayHold(present, presentBits, id);
  };
  if (operands.size() <= 1) {
    if (truthTable.empty()) return false;
    size_t index = 0;
    if (!operands.empty() && mayHold(operands[0]) && hits.find(operands[0]) != hits.end()) {
      index = 1;
    }
    if (index >= truthTable.size()) return false;
    return truthTable[index] != 0;
  }
  if (boolMalformed) return false;
  if (boolProgram.empty()) {
    bool result = false;
    if (evalExpression(result, 0, hits, 0) < 0) return false;
    return result;
  }
  if (present != nullptr && presentBits != 0) {
    // Most boolean rules of a message have no operand hit: the bit set
    // shows it with one test per operand, and the answer is the program's
    // answer for no hits.
    bool anyMayHold = false;
    for (const int32_t id : operands) {
      if (mayHold(id)) {
        anyMayHold = true;
        break;
      }
    }
    if (!anyMayHold) return boolNoneHit;
  }
  return runBoolProgram(hits, present, presentBits);
}

bool OLRule::runBoolProgram(const std::map<int, int>& hits, const uint64_t* present,
                            uint32_t presentBits) const {
  const auto mayHold = [present, presentBits](int32_t id) {
    return MayHold(present, presentBits, id);
  };
  // The value so far of each open sub-expression's enclosing level, with
  // the sub-expression's negation and operator.
  struct Frame {
    bool value, negate, conjoin;
  };
  Frame frames[kMaxBooleanDepth + 2];
  int depth = 0;
  bool value = false;
  const size_t steps = boolProgram.size();
  for (size_t k = 0; k < steps; ++k) {
    const BoolStep& step = boolProgram[k];
    // "false & x" and "true | x" do not depend on x: its look-ups are
    // skipped (they have no effect).
    const bool decided = step.conjoin ? !value : value;
    switch (step.kind) {
      case BoolStep::kOperand:
        if (!decided) {
          bool isHit = false;
          if (mayHold(step.value)) {
            const auto it = hits.find(step.value);
            isHit = it != hits.end() && it->second == 1;
          }
          const bool operand = isHit != step.negate;
          value = step.conjoin ? (value && operand) : (value || operand);
        }
        break;
      case BoolStep::kOpen:
        if (decided) {
          k = static_cast<size_t>(step.value);  // past the matching kClose
        } else {
          frames[depth++] = Frame{value, step.negate, step.conjoin};
          value = false;
        }
        break;
      case BoolStep::kClose: {
        const Frame f = frames[--depth];
        const bool operand = value != f.negate;
        value = f.conjoin ? (f.value && operand) : (f.value || operand);
        break;
      }
    }
  }
  return value;
}

double OLRule::compute_probability(int32_t a, int32_t b, int32_t c, int32_t d) {
  hitsFirst = a;
  hitsSecond = b;
  probability = OLUtils::fisherProb(a, b, c, d);
  return probability;
}

bool OLRule::ruleWeightLess(const OLRule* x, const OLRule* y) {
  if (x == nullptr) return true;
  if (y == nullptr) return false;
  const bool xTop = x->parentId == 0 || x->parentId == x->id;
  const bool yTop = y->parentId == 0 || y->parentId == y->id;
  if (xTop != yTop) return !xTop;
  const bool xNeg = x->weight < 0;
  const bool yNeg = y->weight < 0;
  if (xNeg != yNeg) return !xNeg;
  if (!xNeg) return x->weight < y->weight;
  return x->weight > y->weight;
}

void OLRule::buildBoolTree(std::map<std::string, int>& wordIds) {
  if (!valid || area != "body") return;
  wordTree = std::make_unique<OLRuleBoolTree>(log);
  words.clear();
  alwaysRun = false;
  if (!positive || !wordTree->initFromPcre(pattern, wordIds)) alwaysRun = true;
  wordTree->prune(1);
  wordTree->getAllWords(words);
}

}  // namespace Orlinde
