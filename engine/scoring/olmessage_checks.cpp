// Checks that prepare facts for the rules and the outputs: obfuscated
// spellings of listed words, the pre-filter of body rules, the count of
// links outside the pink list, the phishing tests, the pink text filter of
// the digests and the bounce test.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ollog.h"
#include "foundation/olpcre.h"
#include "foundation/olutils.h"
#include "rules/oleditdistance.h"
#include "rules/olfuzzymatch.h"
#include "rules/olrule.h"
#include "rules/olruleholder.h"
#include "rules/olrulevector.h"
#include "scoring/olmessage.h"
#include "scoring/olscoringengine.h"

namespace Orlinde {

namespace {

// Separators of the obfuscation tokens.
constexpr const char* kTokenSeparators = " \r\n";
// Rule whose hit, and category whose hit, make a phishing candidate.
constexpr int kPhishingRule = OLRuleVector::kFirstPassRuleId;
constexpr int kFraudCategory = OLRuleVector::kCategoryFraud;
// Kind of a domain-list entry that marks a phishing domain.
constexpr int32_t kPhishingDomainKind = 1;

bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Whether `body` holds "status: 5.7.1" or "status: 5.1.1" in any ASCII
// letter case before its first NUL byte. The search jumps from one ": 5."
// (which has no letters to fold) to the next and looks back for "status".
bool HoldsFailureStatus(const std::string& body) {
  const std::string_view text(body.c_str());  // the bodies may hold NUL bytes
  static constexpr std::string_view kWord = "status";
  static constexpr std::string_view kMark = ": 5.";
  for (size_t mark = text.find(kMark, kWord.size()); mark != std::string_view::npos;
       mark = text.find(kMark, mark + 1)) {
    if (mark + kMark.size() + 3 > text.size()) break;
    size_t k = 0;
    for (const size_t at = mark - kWord.size(); k < kWord.size(); ++k) {
      char c = text[at + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != kWord[k]) break;
    }
    if (k < kWord.size()) continue;
    const std::string_view code = text.substr(mark + kMark.size(), 3);
    if (code == "7.1" || code == "1.1") return true;
  }
  return false;
}

}  // namespace

void OLMessage::obfuscationChecks() {
  const OLRuleCopies::Copy* copy = heldRuleCopy();
  OLContentFindings& f = findings;
  OLEditDistance::Tokenize(parsedMsg.bodyDecoded, f.bodyTokens, kTokenSeparators);
  OLEditDistance::Tokenize(parsedMsg.bodyAltDecoded, f.bodyAltTokens, kTokenSeparators);
  OLEditDistance::Tokenize(parsedMsg.bodyAttachDecoded, f.bodyAttachTokens, kTokenSeparators);
  std::string subjects;
  const auto range = parsedMsg.headers.equal_range("subject");
  for (auto it = range.first; it != range.second; ++it) subjects += it->second;
  std::vector<std::string> subjectTokens;
  OLEditDistance::Tokenize(subjects, subjectTokens, kTokenSeparators);

  f.obfuscationIndex = 0;
  if (copy != nullptr && !copy->editDistance.getDictionary().empty()) {
    std::vector<const std::vector<std::string>*> lists = {&subjectTokens, &f.bodyTokens};
    if (passState.useBothMimeSections) lists.push_back(&f.bodyAltTokens);
    if (passState.scanAttachments) lists.push_back(&f.bodyAttachTokens);
    std::string found, cleaned, deeplyCleaned;
    for (const std::vector<std::string>* list : lists) {
      for (const std::string& token : *list) {
        // Most tokens cannot become a dictionary word at all; only their
        // look-up's outputs on a match are used.
        if (!copy->editDistance.mayMatch(token)) continue;
        int index = 0;
        if (!copy->editDistance.lookup(token, found, cleaned, deeplyCleaned, index, true, false))
          continue;
        f.obfuscationIndex += index;
        log->log(kLogDebug,
                 "EDITDIST token :%s:, foundWord :%s:, cleanedWord :%s:, deeplyCleanedWord :%s:, "
                 "obfuscationIndex=%d\n",
                 token.c_str(), found.c_str(), cleaned.c_str(), deeplyCleaned.c_str(), index);
        f.obfuscatedWords.emplace(found, token);
      }
    }
  }
  log->log(kLogDebug, "Total Obfuscations Index is %d\n", f.obfuscationIndex);

  if (copy == nullptr || copy->spamWordIndex.empty()) return;
  OLFuzzyMatch matcher(*log);
  const OLFuzzyMatch::WordIndex& words = copy->spamWordIndex;
  matcher.find_spam_words(parsedMsg.bodyDecoded, words, f.spamWordHits);
  if (passState.useBothMimeSections) {
    matcher.find_spam_words(parsedMsg.bodyAltDecoded, words, f.spamWordHits);
  }
  if (passState.scanAttachments) {
    matcher.find_spam_words(parsedMsg.bodyAttachDecoded, words, f.spamWordHits);
  }
}

void OLMessage::spamcompilerChecks() {
  const OLEngineSettings& o = engine->passOptions();
  if (!o.enable_spamcompiler || !o.enable_spamprecompiler) return;
  std::set<int>& found = findings.preFilterTokens["body"];
  engine->preFilterFindTokens(found, "body", parsedMsg.body);
  if (passState.useBothMimeSections) engine->preFilterFindTokens(found, "body", parsedMsg.bodyAlt);
  if (o.scan_attachments) engine->preFilterFindTokens(found, "body", parsedMsg.bodyAttach);
  if (passState.ruleHolder != nullptr) {
    engine->preFilterGetPassRules(found, passState.ruleHolder->rules.rules, passState.okRules);
  }
}

void OLMessage::pinkDomainChecks() {
  // Domains the DNS block lists flagged; no stage fills them yet.
  const std::set<std::string> flagged;
  int best = 0;
  for (const char* name : {"urls", "urls_old"}) {
    std::map<std::string, bool> cache;
    int count = 0;
    const auto range = parsedMsg.headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
      const auto known = cache.find(it->second);
      const bool pink = known != cache.end()
                            ? known->second
                            : (cache[it->second] = engine->isPinkListed(it->second, flagged));
      if (pink) {
        log->log(kLogDebug, "Pinklisted url is:%s:\n", it->second.c_str());
      } else {
        ++count;
        log->log(kLogDebug, "Increasing nonpink to %d, for url %s:\n", count,
                 it->second.c_str());
      }
    }
    if (count > best) best = count;
  }
  parsedMsg.nonPinkUrlCount = best;
  log->log(kLogDebug, "Final nonpinkUrlCount %d:\n", parsedMsg.nonPinkUrlCount);
}

bool OLMessage::isPhishTargetMsg() {
  log->log(kLogWarning, "Inside OLMessage::isPhishTargetMsg\n");
  if (passState.ruleHolder == nullptr) return false;
  const OLRuleVector& rules = passState.ruleHolder->rules;
  const size_t group = rules.frontCount < 0 ? 0 : static_cast<size_t>(rules.frontCount);
  for (size_t i = 0; i < group && i < rules.rules.size(); ++i) {
    const OLRule* rule = rules.rules[i];
    if (rule == nullptr) continue;
    const auto h = passState.ruleHits.find(rule->id);
    if (h != passState.ruleHits.end() && h->second == 1) {
      log->log(kLogDebug, "Message hit phishing target rule id: %d\n", rule->id);
      return true;
    }
  }
  return false;
}

void OLMessage::preparePhishingStatus() {
  const OLRuleCopies::Copy* copy = heldRuleCopy();
  if (engine->passOptions().enable_domain_cache && copy != nullptr && copy->domainRep != nullptr) {
    for (const auto& entry : parsedMsg.bodyDomains) {
      int32_t offset = 0, kind = 0;
      if (copy->domainRep->getOffset(entry.first, offset, kind, false) &&
          kind == kPhishingDomainKind) {
        stageVerdicts.phishFlag = true;
        break;
      }
    }
  }
  const auto rule = passState.ruleHits.find(kPhishingRule);
  const bool candidate = (rule != passState.ruleHits.end() && rule->second > 0) ||
                         passState.categoryHits.count(kFraudCategory) != 0 ||
                         stageVerdicts.phishFlag;
  stageVerdicts.phishingStatus =
      candidate && scoreMix.score >= scoreMix.spamThreshold ? "yes" : "no";
}

int OLMessage::replace_pink2(std::string& text) {
  if (passState.pinkRegex == nullptr) return 0;
  if (text.empty()) return 1;
  size_t offset = 0;
  size_t start = 0, end = 0;
  while (offset < text.size() && passState.pinkRegex->find(text, start, end, offset)) {
    text.replace(start, end - start, 1, '-');
    // After an empty match the "-" was inserted before the byte at `start`:
    // the search goes on past that byte too, or it would find the same
    // empty match again and never end.
    offset = start + 1 + (end == start ? 1 : 0);
  }
  return 1;
}

int OLMessage::backscatter_check() {
  const auto& headers = parsedMsg.headers;
  const auto from = headers.equal_range("from");
  for (auto it = from.first; it != from.second; ++it) {
    std::string v = it->second;
    OLUtils::lowerstring(v);
    if (containsAny(v, {"mailer-daemon", "postmaster@", "mail administrator"})) return 1;
  }
  const auto subject = headers.equal_range("subject");
  for (auto it = subject.first; it != subject.second; ++it) {
    std::string v = it->second;
    OLUtils::lowerstring(v);
    if (containsAny(v, {"returned mail", "failure notice", "blocked by our bulk email filter"}) ||
        startsWith(v, "delivery status notification") ||
        startsWith(v, "undelivered mail returned to sender")) {
      return 1;
    }
  }
  for (const std::string* body : {&parsedMsg.plainBody, &parsedMsg.htmlBody}) {
    if (HoldsFailureStatus(*body)) return 1;
  }
  return 0;
}

}  // namespace Orlinde
