/*
 * Turns the text of a rule file into a sorted rule copy in two steps. parse() drops the previous
 * copy and feeds the text line by line to the rule vector, which owns the rules. classify() then
 * rebuilds both screens, applies weight overrides, files each rule by the first test that fits
 * (content, pattern, smtp_auth, else general) and builds the table. It can run again on the same
 * vector, since it empties the lists first. The lists hold bare pointers into the vector, so they
 * must be emptied whenever its rules are destroyed.
 */
#include "rules/olruleholder.h"

#include <cstring>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"

namespace Orlinde {

namespace {

struct ContentFunction {
  const char* name;
  int kind;
  const char* phraseType;
};

// `name` is compared exactly, case included, with the pattern of a function rule. `kind` indexes
// the content-action map, and `phraseType` is looked up in the phrase database.
constexpr ContentFunction kContentFunctions[] = {
    {"isbounce_qelsdk", OLRuleHolder::kContentBounce, "BOUNCE"},
    {"isreply_qelsdk", OLRuleHolder::kContentReply, "REPLY"},
    {"isforward_qelsdk", OLRuleHolder::kContentForward, "FORWARD"},
    {"isblank_qelsdk", OLRuleHolder::kContentBlank, "BLANK"},
    {"isautoreply_qelsdk", OLRuleHolder::kContentAutoReply, "AUTO_REPLY"},
};

// Field-range rules over the phrase probability are content rules.
constexpr const char kPhraseProbabilityPrefix[] = "ol18probability";

}  // namespace

OLRuleHolder::OLRuleHolder(OLLog& l) : log(l), rules(l), screen(l), multiScreen(l) {}

OLRuleHolder::~OLRuleHolder() { clear(); }

void OLRuleHolder::clearLists() {
  smtpAuthRules.clear();
  dependentRules.clear();
  patternRules.clear();
  contentRules.clear();
  generalRules.clear();
}

// The lists go before rules.reset() destroys the rules they point to.
void OLRuleHolder::clear() {
  clearLists();
  screen.clear();
  multiScreen.clear();
  table.clear();
  rules.reset();
}

// On false both outputs keep their old values, so callers set them beforehand. On true
// `phraseType` points to a string literal and never needs freeing.
bool OLRuleHolder::contentFunction(const std::string& name, int& kind, const char*& phraseType) {
  for (const ContentFunction& f : kContentFunctions) {
    if (name == f.name) {
      kind = f.kind;
      phraseType = f.phraseType;
      return true;
    }
  }
  return false;
}

bool OLRuleHolder::parse(const std::string& text, int32_t productId, int32_t sdkVersion,
                         int32_t matchLimit) {
  clear();
  rules.rules.reserve(kReserveRules);
  size_t start = 0;
  std::string line;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // text after the last line feed is not read
    // The line feed itself is left out. Blank lines are passed on too: "a\n\nb\n" gives "a", ""
    // and "b".
    line.assign(text, start, end - start);
    OLUtils::trim(line);
    rules.replaceRule(line.c_str(), productId, sdkVersion, matchLimit);
    start = end + 1;
  }
  return true;
}

void OLRuleHolder::classify(const std::map<int32_t, double>& weightOverrides,
                            const std::map<std::string, int>* patternMap,
                            const OLContentPhrase* phrase, std::map<int, int32_t>& patternRuleMap,
                            ContentActions& contentActions) {
  // The lists are rebuilt from the vector every time: a reload that could
  // not parse the full file still changed the vector through incremental
  // records, which may have destroyed rules the old lists pointed to.
  clearLists();
  table.clear();
  // Must precede multiScreen.build(), which takes the area count from this screen.
  screen.build(rules.rules);
  // A negative count becomes 0, which leaves the body databases without a cut between the passes.
  const size_t passSplit =
      rules.firstPassCount < 0 ? 0 : static_cast<size_t>(rules.firstPassCount);
  multiScreen.build(rules.rules, screen.areaCount(), passSplit);
  if (!weightOverrides.empty()) {
    if (rules.rules.empty()) return;
    for (OLRule* rule : rules.rules) {
      const auto it = weightOverrides.find(rule->id);
      if (it == weightOverrides.end()) continue;
      rule->weight = it->second;
      rule->valid = it->second == 0 ? false : rule->validAtLoad;
    }
  }

  std::string key;
  for (OLRule* rule : rules.rules) {
    // Only the area is upper-cased; the pattern keeps its case, so area "body" with pattern "Foo"
    // gives "BODY:Foo".
    key = rule->area;
    OLUtils::upperstring(key);
    key += ':';
    key += rule->pattern;

    int kind = 0;
    const char* phraseType = nullptr;
    const bool isContentFunction = rule->type == OLRule::kTypeFunction &&
                                   contentFunction(rule->pattern, kind, phraseType);
    // The sizeof counts the terminating NUL, so 1 is taken off and the first 15 characters are
    // compared; whatever follows the prefix is accepted.
    const bool isContent =
        (phrase != nullptr && phrase->usesRule(rule->id)) ||
        (rule->type == OLRule::kTypeFieldRange &&
         rule->pattern.compare(0, sizeof kPhraseProbabilityPrefix - 1,
                               kPhraseProbabilityPrefix) == 0) ||
        isContentFunction;

    // Tested first, so a content rule whose key is also in `patternMap` never reaches
    // patternRules.
    if (isContent) {
      contentRules.push_back(rule);
      rule->placement = kMarkContent;
      if (!isContentFunction || phrase == nullptr) continue;
      const auto read = rules.functionWeights.find(rule->pattern);
      if (read == rules.functionWeights.end()) continue;
      bool inBlock = false;
      bool inApprove = false;
      const int percent = phrase->getContentWeight(phrase->getIndex(phraseType), inBlock,
                                                   inApprove);
      // Block wins when the kind is in both sets. Either action leaves the rule's weight as it is.
      if (inBlock) {
        contentActions[kind].store(kActionBlock);
      } else if (inApprove) {
        contentActions[kind].store(kActionApprove);
      } else if (percent != -1) {
        // Computed from the weight as read, not from rule->weight, so repeated classification does
        // not compound it: 4.0 at 50 percent gives 2.0 each time. It also replaces a weight
        // override applied above.
        rule->weight = static_cast<double>(percent) * read->second / 100.0;
      }
      continue;
    }

    if (patternMap != nullptr) {
      const auto p = patternMap->find(key);
      if (p != patternMap->end()) {
        // When several rules share a key, each enters patternRules but the map keeps the id of the
        // last one.
        patternRuleMap[p->second] = rule->id;
        rule->placement = kMarkPattern;
        patternRules.push_back(rule);
        continue;
      }
    }

    if (rule->type == OLRule::kTypeSmtpAuth) {
      smtpAuthRules.push_back(rule);
      continue;
    }
    generalRules.push_back(rule);
    if (rule->type == OLRule::kTypeBoolean || rule->type == OLRule::kTypeFieldRange ||
        rule->type == OLRule::kTypeRulesCount) {
      dependentRules.push_back(rule);
    }
  }
  // Built after the loops above have finished changing weights, validity and placement.
  table.build(rules.rules);
}

}  // namespace Orlinde
