// The predicates of function rules, the field-range, edit-distance, fuzzy
// and rule-count rules, and the image-link analysis.
#include "scoring/olmessagerulefunctions.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/ollog.h"
#include "foundation/olbytefinder.h"
#include "foundation/olpcre.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"
#include "scoring/olmessage.h"
#include "scoring/olscoringengine.h"
#include "scoring/olwordcounter.h"

namespace Orlinde {

namespace {

// Header-rule ids whose hit states the predicates combine. They belong to
// the rule file: each names a header test of that file.
enum : int {
  kRuleOutlookName13 = 13,
  kRuleHtmlContent = 375,
  kRuleMimeOleSeen = 539,
  kRuleMimeOleMissing = 540,
  kRuleOutlookMailer = 541,
  kRuleOutlookPriority = 542,
  kRulePriorityHeader = 543,
  kRuleYahooReceived = 590,
  kRuleHotmailReceived = 591,
  kRuleYahooFrom = 592,
  kRuleYahooMessageId = 593,
  kRuleCtypeRelated = 598,
  kRuleSubjectRe = 599,
  kRuleInReplyTo = 600,
  kRuleReferences = 601,
  kRuleSubjectFwd = 602,
  kRuleForwardedBody = 603,
  kRuleAolFrom = 936,
  kRuleAolMessageId = 937,
  kRuleAolReceived = 938,
  kRuleBadHtml = 960,
  kRuleHtmlTag = 962,
};
constexpr int kHotmailHeaders[] = {584, 585, 581, 582};
constexpr int kCtypeHtmlHeaders[] = {591, 581, 582, 583, 584, 585};

// Content-type flags of the scan, in OLParsedMessage::contentFlags order.
constexpr int kFlagBounce = 0;
constexpr int kFlagForward = 1;
constexpr int kFlagReply = 2;
constexpr int kFlagAutoReply = 3;
constexpr int kFlagBlank = 4;

// The distance in the upper 32 bits of a 100-ns count since 1601 within
// which an Outlook Message-ID time stamp matches a header time.
constexpr long long kOutlookTimeSlack = 250;
// t seconds since 1970 -> the upper 32 bits of the 100-ns count since 1601.
constexpr double kUnixToFiletimeHighScale = 0.0023283064365387;
constexpr double kUnixToFiletimeHighOffset = 27111902.8329849;

// Share of repeated links (of all links) that marks a repeated-link body.
constexpr double kRepeatShare = 0.66;
// A fuzzy finding counts when its score is above this.
constexpr int kFuzzyMinScore = 89;
// Longest field name of a field-range pattern.
constexpr size_t kFieldNameLimit = 127;
// Messages with at most this many words count as having few words.
constexpr int kFewWordsLimit = 5;

// The hit state of `id`: an absent id is added with state 0 (in a node the
// thread kept, when it has one).
bool hit(OLMessage& m, int id) { return m.passState.hitEntry(id) != 0; }

bool allHit(OLMessage& m, const int* ids, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!hit(m, ids[i])) return false;
  }
  return true;
}

// Leading decimal digits (with an optional sign) as a number; 0 without.
long long leadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v < 1000000000000LL) v = v * 10 + (text[i] - '0');
  }
  return negative ? -v : v;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The words of "word[:weight],word[:weight],...", read in place: the word
// of an item is its part before the first ":". The first non-empty word is
// the match word; the later non-empty words are the words to ignore. The
// weights change no result and are not read.
class WordItems {
 public:
  explicit WordItems(std::string_view pattern) : pattern_(pattern) {
    forEachWord([this](std::string_view word) {
      matchWord_ = word;
      return false;
    });
  }
  // The match word; empty when the pattern has no word.
  std::string_view matchWord() const { return matchWord_; }
  // Whether `word` is one of the words after the match word.
  bool ignores(std::string_view word) const {
    bool first = true;
    bool found = false;
    forEachWord([&](std::string_view w) {
      if (!first && w == word) found = true;
      first = false;
      return !found;
    });
    return found;
  }

 private:
  // Calls `visit` with each non-empty word in order while it answers true.
  template <typename Visit>
  void forEachWord(Visit visit) const {
    size_t start = 0;
    for (;;) {
      const size_t comma = pattern_.find(',', start);
      const std::string_view item =
          pattern_.substr(start, comma == std::string_view::npos ? comma : comma - start);
      const std::string_view word = item.substr(0, item.find(':'));
      if (!word.empty() && !visit(word)) return;
      if (comma == std::string_view::npos) return;
      start = comma + 1;
    }
  }

  std::string_view pattern_;
  std::string_view matchWord_;
};

bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Lower-cases `word` and cuts characters other than ASCII letters and
// digits from both ends.
std::string cutWord(const std::string& word) {
  std::string out = lower(word);
  size_t b = 0, e = out.size();
  while (b < e && !isAlnum(static_cast<unsigned char>(out[b]))) ++b;
  while (e > b && !isAlnum(static_cast<unsigned char>(out[e - 1]))) --e;
  return out.substr(b, e - b);
}

// Whether `text` holds `needle` (lower-case ASCII) at `at` in any ASCII
// letter case, as the expressions' caseless matching reads it (whatever the
// process's locale).
bool MatchesNoCaseAt(const std::string& text, size_t at, std::string_view needle) {
  if (at > text.size() || text.size() - at < needle.size()) return false;
  for (size_t k = 0; k < needle.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != needle[k]) return false;
  }
  return true;
}

// Whether MatchesNoCaseAt holds anywhere in `text`.
bool ContainsNoCase(const std::string& text, std::string_view needle) {
  if (needle.empty()) return true;
  const char first = needle[0];
  const char upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - ('a' - 'A')) : first;
  const char firsts[2] = {first, upper};
  OLByteFinder next(text, std::string_view(firsts, upper != first ? 2 : 1));
  for (size_t at = next.from(0); at != std::string::npos; at = next.from(at + 1)) {
    if (MatchesNoCaseAt(text, at, needle)) return true;
  }
  return false;
}

size_t countValues(const std::multimap<std::string, std::string>& headers,
                   const std::string& name) {
  return headers.count(name);
}

using Predicate = bool (OLMessageRuleFunctions::*)(OLMessage&);
struct FunctionRow {
  const char* name;
  Predicate predicate;
};
using F = OLMessageRuleFunctions;
const FunctionRow kFunctions[] = {
    {"nomsghash", &F::rule_noMsgHash},
    {"istome", &F::rule_isToMe},
    {"replyaddressdigits", &F::rule_replyAddressDigits},
    {"missinghtmltag", &F::rule_missingHTMLtag},
    {"badhtmltags", &F::rule_badHTMLtags},
    {"isctypehtml", &F::rule_isCtypeHTML},
    {"ismissingmimeole", &F::rule_isMissingMIMEOLE},
    {"ismissingoutlookname", &F::rule_isMissingOutlookName},
    {"checkprioritynoname", &F::rule_checkPriorityNoName},
    {"fakedyahoorcvd", &F::rule_FakedYahooRcvd},
    {"forgedhotmailrcvd", &F::rule_ForgedHotmailRcvd},
    {"forgedaolrcvd", &F::rule_ForgedAolRcvd},
    {"checktoinsubject", &F::rule_checkToinSubject},
    {"isreply", &F::rule_isReply},
    {"isfwd", &F::rule_isFwd},
    {"imageonlyspam2", &F::rule_imageOnlySpam},
    {"manyimagehrefs2", &F::rule_manyImageHrefs},
    {"oneimagethreehrefs", &F::rule_oneImageThreeHrefs},
    {"checkmsoutlooktime", &F::rule_checkMSOutlookTime},
    {"mtaaddedmessageidshort", &F::rule_mtaAddedMessageIdShort},
    {"mtaaddedmessageidlater", &F::rule_mtaAddedMessageIdLater},
    {"mtaaddedmessageidbackup", &F::rule_mtaAddedMessageIdBackup},
    {"repeaturls2", &F::rule_repeatUrls},
    {"allexcludedips", &F::rule_allExcludedIps},
    {"countryloop", &F::rule_countryLoop},
    {"ipnothome", &F::rule_ipNotHome},
    {"langnothome", &F::rule_langNotHome},
    {"subjectmatchesattachmentnames", &F::rule_subjectMatchesAttachmentNames},
    {"tomatchesattachmentnames", &F::rule_toMatchesAttachmentNames},
    {"contentnamematchesdispositionname", &F::rule_contentNameMatchesDispositionName},
    {"isbounce_qelsdk", &F::rule_isbounce},
    {"isblank_qelsdk", &F::rule_isblank},
    {"isreply_qelsdk", &F::rule_isreply},
    {"isforward_qelsdk", &F::rule_isforward},
    {"isautoreply_qelsdk", &F::rule_isautoreply},
};

constexpr int32_t kFunctionCount = static_cast<int32_t>(std::size(kFunctions));

// The row of a function name in kFunctions, or OLRule::kFunctionUnknown.
// Rule copies resolve their function rules once; a rule not resolved asks
// here on every call, so the table is indexed by name once.
int32_t FindFunctionSlot(const std::string& name) {
  static const std::unordered_map<std::string_view, int32_t> kByName = [] {
    std::unordered_map<std::string_view, int32_t> index;
    for (int32_t i = 0; i < kFunctionCount; ++i) index.emplace(kFunctions[i].name, i);
    return index;
  }();
  const auto it = kByName.find(name);
  return it == kByName.end() ? OLRule::kFunctionUnknown : it->second;
}

// The predicate of a function name, or null.
Predicate FindFunction(const std::string& name) {
  const int32_t slot = FindFunctionSlot(name);
  return slot < 0 ? nullptr : kFunctions[slot].predicate;
}

}  // namespace

bool OLMessageRuleFunctions::knownName(const std::string& name) {
  return FindFunction(name) != nullptr;
}

bool OLMessageRuleFunctions::dispatchRule(const std::string& name, OLMessage& message) {
  const Predicate predicate = FindFunction(name);
  return predicate != nullptr && (this->*predicate)(message);
}

int32_t OLMessageRuleFunctions::functionSlot(const std::string& name) {
  return FindFunctionSlot(name);
}

bool OLMessageRuleFunctions::dispatchRule(const OLRule& rule, OLMessage& message) {
  int32_t slot = rule.functionSlot;
  if (slot == OLRule::kFunctionUnresolved) slot = FindFunctionSlot(rule.pattern);
  if (slot < 0 || slot >= kFunctionCount) return false;
  return (this->*kFunctions[slot].predicate)(message);
}

// ---- predicates over hit states and flags ----

bool OLMessageRuleFunctions::rule_noMsgHash(OLMessage& m) {
  return m.digestSet.messageHash.empty();
}

// The user's own addresses have no source in a scored message, so the
// set searched is empty and no header value can hold one of them.
bool OLMessageRuleFunctions::rule_isToMe(OLMessage&) { return false; }

bool OLMessageRuleFunctions::rule_replyAddressDigits(OLMessage& m) {
  m.getSenders();  // built once; the reputation stage may have built it
  for (const std::string& a : m.parsedMsg.senders) {
    int digits = 0;
    for (char c : a) digits += (c >= '0' && c <= '9') ? 1 : 0;
    if (digits >= 4) return true;
  }
  return false;
}

bool OLMessageRuleFunctions::rule_missingHTMLtag(OLMessage& m) {
  return hit(m, kRuleHtmlContent) && !hit(m, kRuleHtmlTag);
}

bool OLMessageRuleFunctions::rule_badHTMLtags(OLMessage& m) {
  return hit(m, kRuleHtmlContent) && hit(m, kRuleBadHtml);
}

bool OLMessageRuleFunctions::rule_isCtypeHTML(OLMessage& m) {
  return hit(m, kRuleHtmlContent) &&
         !allHit(m, kCtypeHtmlHeaders, sizeof kCtypeHtmlHeaders / sizeof kCtypeHtmlHeaders[0]) &&
         !hit(m, kRuleCtypeRelated);
}

bool OLMessageRuleFunctions::rule_isMissingMIMEOLE(OLMessage& m) {
  return hit(m, kRuleMimeOleMissing) && !hit(m, kRuleMimeOleSeen);
}

bool OLMessageRuleFunctions::rule_isMissingOutlookName(OLMessage& m) {
  return (hit(m, kRuleMimeOleSeen) || hit(m, kRuleMimeOleMissing)) &&
         hit(m, kRuleOutlookMailer) && hit(m, kRuleOutlookPriority) &&
         !hit(m, kRuleOutlookName13);
}

bool OLMessageRuleFunctions::rule_checkPriorityNoName(OLMessage& m) {
  return (hit(m, kRulePriorityHeader) || hit(m, kRuleMimeOleMissing)) &&
         !hit(m, kRuleOutlookMailer) && !hit(m, kRuleCtypeRelated);
}

bool OLMessageRuleFunctions::rule_FakedYahooRcvd(OLMessage& m) {
  return !hit(m, kRuleYahooFrom) && !hit(m, kRuleYahooMessageId) && hit(m, kRuleYahooReceived);
}

bool OLMessageRuleFunctions::rule_ForgedHotmailRcvd(OLMessage& m) {
  return hit(m, kRuleHotmailReceived) &&
         !allHit(m, kHotmailHeaders, sizeof kHotmailHeaders / sizeof kHotmailHeaders[0]);
}

bool OLMessageRuleFunctions::rule_ForgedAolRcvd(OLMessage& m) {
  return hit(m, kRuleAolReceived) && !(hit(m, kRuleAolFrom) && hit(m, kRuleAolMessageId));
}

bool OLMessageRuleFunctions::rule_isReply(OLMessage& m) {
  return hit(m, kRuleSubjectRe) && (hit(m, kRuleInReplyTo) || hit(m, kRuleReferences));
}

bool OLMessageRuleFunctions::rule_isFwd(OLMessage& m) {
  return hit(m, kRuleSubjectFwd) && (hit(m, kRuleInReplyTo) || hit(m, kRuleForwardedBody));
}

bool OLMessageRuleFunctions::rule_imageOnlySpam(OLMessage& m) {
  return (m.passState.imageTagVerdicts & kImageLinksDominate) != 0;
}

bool OLMessageRuleFunctions::rule_manyImageHrefs(OLMessage& m) {
  constexpr int kBoth = kImageLinksDominate | kFewWords;
  return (m.passState.imageTagVerdicts & kBoth) == kBoth;
}

bool OLMessageRuleFunctions::rule_oneImageThreeHrefs(OLMessage& m) {
  return (m.passState.imageTagVerdicts & kOneImageOfThreeLinks) != 0;
}

bool OLMessageRuleFunctions::rule_mtaAddedMessageIdShort(OLMessage& m) {
  analyze_mtaAddedMessageId(m);
  return mtaIdShort;
}

bool OLMessageRuleFunctions::rule_mtaAddedMessageIdLater(OLMessage& m) {
  analyze_mtaAddedMessageId(m);
  return mtaIdLater;
}

bool OLMessageRuleFunctions::rule_mtaAddedMessageIdBackup(OLMessage& m) {
  analyze_mtaAddedMessageId(m);
  return mtaIdBackup;
}

bool OLMessageRuleFunctions::rule_allExcludedIps(OLMessage& m) {
  return m.parsedMsg.smtpIpIgnored && m.parsedMsg.senderIps.empty();
}

bool OLMessageRuleFunctions::rule_countryLoop(OLMessage& m) {
  std::string previous;
  std::set<std::string> seen;
  for (const std::string& code : m.stageVerdicts.countryCodes) {
    if (code == previous) continue;
    if (seen.count(code) != 0) return true;
    previous = code;
    seen.insert(code);
  }
  return false;
}

bool OLMessageRuleFunctions::rule_ipNotHome(OLMessage& m) {
  std::vector<std::string> home;
  OLUtils::split(home, m.engine->passOptions().home_country_list, ", ", false, true);
  home.erase(std::remove(home.begin(), home.end(), std::string()), home.end());
  if (home.empty() || m.stageVerdicts.countryCodes.empty()) return false;
  for (const std::string& code : m.stageVerdicts.countryCodes) {
    bool isHome = false;
    for (const std::string& h : home) isHome = isHome || strcasecmp(h.c_str(), code.c_str()) == 0;
    if (!isHome) return true;
  }
  return false;
}

bool OLMessageRuleFunctions::rule_langNotHome(OLMessage& m) {
  const std::vector<std::string>& home = m.engine->homeLanguageCodes();
  if (home.empty() || m.parsedMsg.languages.empty()) return false;
  for (const std::string& language : m.parsedMsg.languages) {
    // A detected language is known by its model name ("english") and by
    // its two-letter code; either on the list makes it a home language.
    const std::string code = OLMessage::languageCode(language);
    bool isHome = false;
    for (const std::string& h : home) isHome = isHome || h == language || h == code;
    if (!isHome) return true;
  }
  return false;
}

bool OLMessageRuleFunctions::rule_contentNameMatchesDispositionName(OLMessage& m) {
  const auto range = m.parsedMsg.headers.equal_range("name-filename-mismatch");
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == "1") return true;
  }
  return false;
}

bool OLMessageRuleFunctions::rule_isbounce(OLMessage& m) {
  return m.parsedMsg.contentFlags[kFlagBounce];
}
bool OLMessageRuleFunctions::rule_isblank(OLMessage& m) {
  return m.parsedMsg.contentFlags[kFlagBlank];
}
bool OLMessageRuleFunctions::rule_isreply(OLMessage& m) {
  return m.parsedMsg.contentFlags[kFlagReply];
}
bool OLMessageRuleFunctions::rule_isforward(OLMessage& m) {
  return m.parsedMsg.contentFlags[kFlagForward];
}
bool OLMessageRuleFunctions::rule_isautoreply(OLMessage& m) {
  return m.parsedMsg.contentFlags[kFlagAutoReply];
}

// ---- predicates that read headers and the body ----

bool OLMessageRuleFunctions::rule_checkToinSubject(OLMessage& m) {
  std::vector<std::string> addresses;
  m.getAddressesFromHeader(m.parsedMsg.headers, "to", addresses);
  m.getAddressesFromHeader(m.parsedMsg.headers, "cc", addresses);
  if (addresses.empty()) return false;
  const auto range = m.parsedMsg.headers.equal_range("subject");
  std::vector<std::string> subjects;
  for (auto it = range.first; it != range.second; ++it) subjects.push_back(lower(it->second));
  for (const std::string& address : addresses) {
    const size_t at = address.find('@');
    if (at == std::string::npos) continue;
    const std::string needle = lower(address.substr(0, at) + ",");
    for (const std::string& subject : subjects) {
      if (subject.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

bool OLMessageRuleFunctions::rule_checkMSOutlookTime(OLMessage& m) {
  static const OLPcre kOutlookId("<[0-9a-f]{4}([0-9a-f]{8})\\$[0-9a-f]{8}\\$[0-9a-f]{8}@", "");
  const auto& headers = m.parsedMsg.headers;
  const auto id = headers.find("message-id");
  std::vector<std::string> groups;
  if (id == headers.end() || kOutlookId.match_first(id->second, groups) == 0 ||
      groups.size() < 2) {
    return false;
  }
  const long long h = std::strtoll(groups[1].c_str(), nullptr, 16);
  for (const char* name : {"date", "received"}) {
    const auto value = headers.find(name);
    if (value == headers.end()) continue;
    const time_t t = OLUtils::parse_rfc822_date(value->second);
    if (t < 0) {
      log_.log(kLogTraceDetail, "checkmsoutlooktime: unreadable %s :%s:\n", name,
               value->second.c_str());
      return false;
    }
    const long long e = static_cast<long long>(
        std::trunc(static_cast<double>(t) * kUnixToFiletimeHighScale + kUnixToFiletimeHighOffset));
    if (std::llabs(h - e) <= kOutlookTimeSlack) return false;
  }
  return true;
}

// The expression's leading context, (.{0,8}), keeps the library from
// looking for the link's "http" first: every search would try the context
// at each position. Nothing after the context refers to it, so the rest
// (the link part) matches at a position or not whatever stands before it,
// and the search is done here in the library's order with the link part
// alone, anchored at each "http":
// - the leftmost match starts 8 bytes before the first "http" at or after
//   the search offset where the link part matches (at the offset itself
//   when that lies closer);
// - its greedy context is the longest one, so of the positions from there
//   to 8 bytes further where the link part matches, the last one holds the
//   link;
// - the next search starts at the match's end (a match is never empty).
void OLMessageRuleFunctions::findLinks(const std::string& text, std::vector<LinkMatch>& links) {
  // The link part, anchored at the search offset; group 1 of the whole
  // expression is gone, so its \2 is \1 here.
  static const OLPcre kLinkAt(
      "\\G((https?://\\W{0,200}[\\w:@\\.\\-]{1,200})[~\\w%\\.,/\\-@=#+_\\[\\]:]{0,200}\\?"
      "?([\\w%&\\.,/\\-@=#+_\\[\\]:]{0,200}))(.{0,10}\\1?\\s{0,10}</a>)?",
      "is");
  constexpr size_t kContext = 8;
  constexpr int kSlots = 15;  // the whole match and four groups
  links.clear();
  if (text.empty() || text.size() > INT_MAX) return;
  // The link part matches only where "http" or "https" (in any case)
  // stands before "://": the first such place at or after `from`, found
  // from the "://" after it. Places come in order (two "://" lie at least
  // three bytes apart), so the last answer stands for every `from` up to
  // it.
  size_t askedFrom = 0, answer = std::string::npos;
  bool asked = false;
  const auto nextHttp = [&](size_t from) {
    if (asked && from >= askedFrom && (answer == std::string::npos || from <= answer)) return answer;
    asked = true;
    askedFrom = from;
    for (size_t c = text.find("://", from + 4); c != std::string::npos;
         c = text.find("://", c + 1)) {
      if (c >= from + 5 && MatchesNoCaseAt(text, c - 5, "https")) return answer = c - 5;
      if (MatchesNoCaseAt(text, c - 4, "http")) return answer = c - 4;
    }
    return answer = std::string::npos;
  };
  struct Found {
    int rc = 0;
    int ovec[kSlots] = {};
  };
  const auto linkAt = [&](size_t at, Found& found) {
    found.rc = kLinkAt.search(text, at, found.ovec, kSlots);
    return found.rc > 0;
  };
  const auto view = [&](const Found& found, int group) {
    if (found.rc <= group || found.ovec[2 * group] < 0) return std::string_view();
    const auto s = static_cast<size_t>(found.ovec[2 * group]);
    return std::string_view(text).substr(s, static_cast<size_t>(found.ovec[2 * group + 1]) - s);
  };
  Found found, later;
  size_t offset = 0;
  while (offset < text.size()) {
    size_t at = nextHttp(offset);
    while (at != std::string::npos && !linkAt(at, found)) at = nextHttp(at + 1);
    if (at == std::string::npos) break;
    const size_t start = at >= offset + kContext ? at - kContext : offset;
    for (size_t next = nextHttp(at + 1); next != std::string::npos && next <= start + kContext;
         next = nextHttp(next + 1)) {
      if (linkAt(next, later)) {
        at = next;
        found = later;
      }
    }
    links.push_back(LinkMatch{std::string_view(text).substr(start, at - start), view(found, 1),
                              view(found, 2), view(found, 4)});
    offset = static_cast<size_t>(found.ovec[1]);
  }
}

bool OLMessageRuleFunctions::rule_repeatUrls(OLMessage& m) {
  // Links whose context holds "src" or "xmlns" (in any case) are passed
  // over.
  const auto skipped = [](std::string_view before) {
    for (size_t k = 0; k < before.size(); ++k) {
      const std::string_view rest = before.substr(k);
      const auto is = [&rest](std::string_view word) {
        if (rest.size() < word.size()) return false;
        for (size_t j = 0; j < word.size(); ++j) {
          char c = rest[j];
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
          if (c != word[j]) return false;
        }
        return true;
      };
      if (is("src") || is("xmlns")) return true;
    }
    return false;
  };
  std::vector<LinkMatch> links;
  findLinks(m.parsedMsg.body, links);
  if (links.empty()) return false;
  std::map<std::string_view, int> counts;
  int repCount = 0, numLinks = 0;
  const bool detail = log_.verbosity.load() >= kLogDebug;
  for (const LinkMatch& link : links) {
    if (skipped(link.before)) continue;
    if (detail) {
      const std::string full(link.link), home(link.home);
      log_.log(kLogDebug, "fullUrl is ::%s::\n", full.c_str());
      log_.log(kLogDebug, "homeUrl is ::%s::\n", home.c_str());
    }
    if (link.link == link.home) continue;
    if (!link.tail.empty()) continue;
    repCount = std::max(repCount, ++counts[link.link]);
    ++numLinks;
  }
  log_.log(kLogDebug, "repCount is %d, numLinks is %d\n", repCount, numLinks);
  return numLinks > 1 && repCount > numLinks * kRepeatShare;
}

bool OLMessageRuleFunctions::rule_subjectMatchesAttachmentNames(OLMessage& m) {
  const auto& headers = m.parsedMsg.headers;
  const auto names = headers.equal_range("mime-content-name");
  const auto subjects = headers.equal_range("subject");
  for (auto s = subjects.first; s != subjects.second; ++s) {
    if (s->second.empty()) continue;
    for (auto n = names.first; n != names.second; ++n) {
      if (s->second.find(n->second) == std::string::npos) return true;
    }
  }
  return false;
}

namespace {

// Whether `word` occurs in `text` with a byte on each side that is outside
// the range "A" to "z" and the digits (the range holds "[", "\\", "]", "^",
// "_" and "`" too).
bool ContainsDelimited(const std::string& text, const std::string& word) {
  auto inRange = [](char c) { return (c >= 'A' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (size_t q = text.find(word, 1); q != std::string::npos; q = text.find(word, q + 1)) {
    const size_t after = q + word.size();
    if (after < text.size() && !inRange(text[q - 1]) && !inRange(text[after])) return true;
  }
  return false;
}

}  // namespace

bool OLMessageRuleFunctions::rule_toMatchesAttachmentNames(OLMessage& m) {
  static const OLPcre kAddress("([A-z][A-z0-9._-]*)@[A-z0-9_-]+[A-z0-9_-]+[.]*+[A-z]{2,4}", "");
  const auto& headers = m.parsedMsg.headers;
  const auto names = headers.equal_range("mime-content-name");
  const auto tos = headers.equal_range("to");
  std::vector<std::vector<std::string>> matches;
  for (auto to = tos.first; to != tos.second; ++to) {
    if (kAddress.match_all(to->second, matches) == 0 || matches.back().size() < 2) {
      log_.log(kLogDebug, "ERROR: to header does not contain a valid email id %s\n",
               to->second.c_str());
      return false;
    }
    const std::string& local = matches.back()[1];
    for (auto n = names.first; n != names.second; ++n) {
      log_.log(kLogDebug, "VERIFICATION: \"%s\" \"%s\"\n", to->second.c_str(), n->second.c_str());
      if (ContainsDelimited(n->second, local)) return true;
    }
  }
  return false;
}

void OLMessageRuleFunctions::analyze_mtaAddedMessageId(OLMessage& m) {
  if (mtaIdAnalysed) return;
  mtaIdAnalysed = true;
  mtaIdShort = mtaIdLater = mtaIdBackup = false;
  const auto& headers = m.parsedMsg.headers;
  auto idEntry = headers.find("resent-message-id");
  if (idEntry == headers.end()) idEntry = headers.find("message-id");
  if (idEntry == headers.end()) return;
  const std::string& messageId = idEntry->second;

  std::string fromDomain;
  const auto from = headers.find("from");
  if (from != headers.end()) {
    std::vector<std::string> addresses;
    m.getAddresses(addresses, from->second);
    for (const std::string& a : addresses) {
      const size_t at = a.rfind('@');
      std::string d = at == std::string::npos ? std::string() : a.substr(at + 1);
      OLUtils::trim(d);
      fromDomain = lower(d);
    }
    if (fromDomain.find('.') == std::string::npos) fromDomain.clear();
  }
  std::vector<std::string> received;
  const auto range = headers.equal_range("received");
  for (auto it = range.first; it != range.second; ++it) received.push_back(it->second);
  const long n = static_cast<long>(received.size()) - 1;
  static const OLPcre kPostfix("\\(Postfix.*?\\)", "i");
  const long k = received.size() >= 2 && kPostfix.match(received[received.size() - 1]) &&
                         kPostfix.match(received[received.size() - 2])
                     ? 2
                     : 1;
  static const OLPcre kId("\\sid ([^\\s;]{3,})", "");
  // Whether the id names the sender's own domain: an "@", then at most 256
  // bytes other than a line feed, then the domain and ">". Worked out at the
  // first question, and the answer kept.
  int ownDomainAnswer = -1;
  const auto idNamesOwnDomain = [&] {
    if (ownDomainAnswer < 0) {
      const std::string tail = fromDomain + ">";
      ownDomainAnswer = 0;
      for (size_t at = messageId.find('@'); at != std::string::npos && ownDomainAnswer == 0;
           at = messageId.find('@', at + 1)) {
        for (size_t q = at + 1; q <= at + 1 + 256 && q <= messageId.size(); ++q) {
          if (messageId.compare(q, tail.size(), tail) == 0) {
            ownDomainAnswer = 1;
            break;
          }
          if (q < messageId.size() && messageId[q] == '\n') break;
        }
      }
    }
    return ownDomainAnswer == 1;
  };
  std::vector<std::string> groups;
  for (size_t i = 0; i < received.size(); ++i) {
    if (kId.match_first(received[i], groups) == 0 || groups.size() < 2) continue;
    if (messageId.find(groups[1]) == std::string::npos) continue;
    if (n < k && (fromDomain.empty() || !idNamesOwnDomain())) {
      mtaIdShort = true;
    } else if (static_cast<long>(i) + k <= n) {
      mtaIdLater = true;
    }
  }
}

// ---- image-link analysis ----

int OLMessageRuleFunctions::analyze_image_tags(OLMessage& m) {
  static const OLPcre kImageLink("<a[^>]*>.{0,50}(<img[^>]*>){1,100}.{0,50}</a>", "is");

  // One pass over the trimmed body gives the text the image links are
  // counted in: each quoted run ('"', no '"', '"') becomes "-", and each
  // "<br>", "<p>", "</p>" and "&nbsp;" (any letter case) a blank. A second
  // pass counts the words of that text with every tag ("<" up to the next
  // ">") dropped. Runs without a byte of interest are copied whole.
  std::string body = m.parsedMsg.body;
  OLUtils::trim(body);
  std::string s;
  s.reserve(body.size());
  size_t copied = 0;  // body before this offset is in `s`
  OLByteFinder marks(body, "\"<&");
  for (size_t i = marks.from(0); i != std::string::npos; i = marks.from(i + 1)) {
    const char c = body[i];
    size_t skip = 0;
    char replacement = ' ';
    if (c == '"') {
      // A quote with no partner stays; no later quote has one either.
      const size_t close = body.find('"', i + 1);
      if (close != std::string::npos) {
        skip = close + 1 - i;
        replacement = '-';
      }
    } else {
      // The byte found and the one after it name the only break that can
      // stand here: "&nbsp;" after "&"; "<br>", "<p>" or "</p>" after "<".
      std::string_view br;
      if (c == '&') {
        br = "&nbsp;";
      } else if (i + 1 < body.size()) {
        const char next = body[i + 1];
        if (next == 'b' || next == 'B') {
          br = "<br>";
        } else if (next == 'p' || next == 'P') {
          br = "<p>";
        } else if (next == '/') {
          br = "</p>";
        }
      }
      if (!br.empty() && MatchesNoCaseAt(body, i, br)) skip = br.size();
    }
    if (skip == 0) continue;
    s.append(body, copied, i - copied);
    s.push_back(replacement);
    copied = i + skip;
    i = copied - 1;
  }
  s.append(body, copied, std::string::npos);
  // The words are counted in the text with every tag dropped: the pieces
  // between the tags are counted in turn, a word running on across a
  // dropped tag.
  OLWordCounter words;
  copied = 0;
  for (size_t open = s.find('<'); open != std::string::npos; open = s.find('<', copied)) {
    const size_t close = s.find('>', open + 1);
    if (close == std::string::npos) break;
    words.add(s.data() + copied, open - copied);
    copied = close + 1;
  }
  words.add(s.data() + copied, s.size() - copied);
  int hrefs = 0;
  OLByteFinder aitches(m.parsedMsg.body, "hH");
  for (size_t at = aitches.from(0); at != std::string::npos; at = aitches.from(at + 1)) {
    if (!MatchesNoCaseAt(m.parsedMsg.body, at, "href")) continue;
    ++hrefs;
    at += 3;
  }
  // An image link needs "<img" somewhere; most bodies have none, and the
  // expression is the costliest of these.
  const int imgLinks = ContainsNoCase(s, "<img") ? kImageLink.count_matches(s) : 0;
  wordCount = words.words();

  const bool dominant = hrefs > 2 ? imgLinks > hrefs * kRepeatShare : (imgLinks == 1 || imgLinks == 2);
  const int oneOfThree = (imgLinks == 1 && hrefs == 3) ? kOneImageOfThreeLinks : 0;
  const int result = oneOfThree + (dominant ? kImageLinksDominate : 0) +
                     (wordCount <= kFewWordsLimit ? kFewWords : 0);
  log_.log(kLogDebug,
           "numimghref = %d, num_hrefs = %d, num_words = %d, oneimagespam = %d, "
           "oneimage_threehrefs = %d, res = %d\n",
           imgLinks, hrefs, wordCount, oneOfThree, dominant ? 1 : 0, result);
  m.passState.imageTagVerdicts = result;
  return result;
}

// ---- field-range, edit-distance, fuzzy and rule-count rules ----

bool OLMessageRuleFunctions::fieldRange(const std::string& pattern, OLMessage& m) {
  // The pattern is read in place: the range is the piece after the first
  // ":" up to the next ":", its bounds the pieces of the range before and
  // after its first "," (up to a second ",").
  const std::string_view text(pattern);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const size_t rangeEnd = std::min(text.find(':', colon + 1), text.size());
  const std::string_view range = text.substr(colon + 1, rangeEnd - colon - 1);
  const size_t comma = range.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view upper = range.substr(comma + 1);
  const long long minimum = leadingNumber(range.substr(0, comma));
  const long long maximum = leadingNumber(upper.substr(0, upper.find(',')));
  if (colon >= kFieldNameLimit) return false;
  const std::string_view field = text.substr(0, colon);

  double value = 0.0;
  const OLParsedMessage& p = m.parsedMsg;
  if (field == "wordcount") {
    value = wordCount;
  } else if (field == "msgbufsize") {
    value = p.scannedLength;
  } else if (field == "bodysize") {
    value = static_cast<double>(p.body.size());
  } else if (field == "bodyaltsize") {
    value = m.passState.useBothMimeSections ? static_cast<double>(p.bodyAlt.size()) : -1.0;
  } else if (field == "numcountries") {
    value = static_cast<double>(m.stageVerdicts.countryCodes.size());
  } else if (field == "wordbayesprobglobal") {
    value = std::trunc(m.scoreMix.wordBayesGlobal * 100);
  } else if (field == "bayesprob") {
    value = std::trunc(m.scoreMix.wordBayesLocal * 100);
  } else if (field == "ol18probability") {
    value = std::trunc(m.scanState.phraseSpamicity * 100);
    log_.log(kLogDebug, "ol18prob is %f\n", value);
  } else if (field == "htmlplainpctsame") {
    value = rule_findHtmlPlainPctSame(m);
  } else if (field == "numurls") {
    value = static_cast<double>(
        std::max(countValues(p.headers, "urls"), countValues(p.headers, "urls_old")));
  } else if (field == "numurlsnonpink") {
    value = p.nonPinkUrlCount;
  } else if (field == "hoster_count") {
    value = p.hosterCount;
  } else if (const auto stat = p.imageStats.find(std::string(field));
             stat != p.imageStats.end()) {
    value = stat->second;
  } else if (field == "ol25phishscore") {
    value = m.scoreMix.luaScore;
  } else {
    return false;
  }
  return static_cast<double>(minimum) <= value && value <= static_cast<double>(maximum);
}

void OLMessageRuleFunctions::extractWordSet(const std::string& text, std::string& buffer,
                                            std::unordered_set<std::string_view>& words) {
  auto lowerAt = [&text](size_t i) {
    const char c = text[i];
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  };
  auto startsWith = [&](size_t i, std::string_view what) {
    if (text.size() - i < what.size()) return false;
    for (size_t k = 0; k < what.size(); ++k) {
      if (lowerAt(i + k) != what[k]) return false;
    }
    return true;
  };
  // First pass: lower-case and turn the two line-break forms into a blank.
  std::string broken;
  broken.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&' && startsWith(i, "&nbsp;")) {
      broken.push_back(' ');
      i += 6;
    } else if (text[i] == '<' && startsWith(i, "<br>")) {
      broken.push_back(' ');
      i += 4;
    } else {
      broken.push_back(lowerAt(i++));
    }
  }
  // Second pass: a tag becomes a blank. A "<" whose first ">" is next to it
  // or more than 2000 bytes on is kept as a byte (it separates words).
  buffer.clear();
  buffer.reserve(broken.size());
  constexpr size_t kLongestTag = 2000;
  for (size_t i = 0; i < broken.size();) {
    if (broken[i] == '<') {
      const size_t close = broken.find('>', i + 1);
      if (close != std::string::npos && close > i + 1 && close - i - 1 <= kLongestTag) {
        buffer.push_back(' ');
        i = close + 1;
        continue;
      }
    }
    buffer.push_back(broken[i++]);
  }
  auto isWordByte = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (size_t i = 0; i < buffer.size();) {
    if (!isWordByte(buffer[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < buffer.size() && isWordByte(buffer[end])) ++end;
    words.emplace(buffer.data() + i, end - i);
    i = end;
  }
}

int OLMessageRuleFunctions::rule_findHtmlPlainPctSame(OLMessage& m) {
  if (htmlPlainPctSame != -1) return htmlPlainPctSame;
  if (!m.passState.useBothMimeSections || m.parsedMsg.bodyAlt.empty()) {
    htmlPlainPctSame = 100;
    return htmlPlainPctSame;
  }
  std::string bufferA, bufferB;
  std::unordered_set<std::string_view> a, b;
  extractWordSet(m.parsedMsg.body, bufferA, a);
  extractWordSet(m.parsedMsg.bodyAlt, bufferB, b);
  size_t same = 0;
  for (const std::string_view w : b) same += a.count(w);
  size_t divisor = a.size() + b.size();
  if (divisor == 0) divisor = 1;
  const size_t result = same * 200 / divisor;
  log_.log(kLogDebug,
           "htmlPlainSame: pctMatch is %zu numSame is %d, numPlainWords is %zu, "
           "numHtmlWords is %zu\n",
           result, static_cast<int>(same), b.size(), a.size());
  htmlPlainPctSame = static_cast<int>(result);
  return htmlPlainPctSame;
}

bool OLMessageRuleFunctions::editDistance(const std::string& pattern, OLMessage& m) {
  // Most messages hold no disguised word: the pattern need not be read.
  if (m.findings.obfuscatedWords.empty()) return false;
  const WordItems items(pattern);
  const std::string matchWord(items.matchWord());
  const auto range = m.findings.obfuscatedWords.equal_range(matchWord);
  for (auto it = range.first; it != range.second; ++it) {
    const std::string word = cutWord(it->second);
    if (items.ignores(word) || word == matchWord) {
      log_.log(kLogDebug, "Ignoring theWord :%s:, matchWord :%s:\n", it->second.c_str(),
               matchWord.c_str());
      continue;
    }
    log_.log(kLogDebug, "Counting matchWord :%s:, theWord :%s:\n", matchWord.c_str(),
             word.c_str());
    return true;
  }
  return false;
}

bool OLMessageRuleFunctions::fuzzyMatch(const std::string& pattern, OLMessage& m) {
  // Without a score of the spam-word matcher no pattern can hit.
  if (m.findings.spamWordHits.empty()) return false;
  const WordItems items(pattern);
  if (items.matchWord().empty()) return false;
  const auto found = m.findings.spamWordHits.find(std::string(items.matchWord()));
  return found != m.findings.spamWordHits.end() && found->second > kFuzzyMinScore &&
         !items.ignores(items.matchWord());
}

bool OLMessageRuleFunctions::rulesCount(const std::string& pattern,
                                        const std::map<int, int>& hits, const uint64_t* present,
                                        uint32_t presentBits) {
  OLRule::CountList list;
  OLRule::ReadCountList(pattern, list);
  return rulesCount(list, hits, present, presentBits);
}

bool OLMessageRuleFunctions::rulesCount(const OLRule& rule, const std::map<int, int>& hits,
                                        const uint64_t* present, uint32_t presentBits) {
  if (rule.countList == nullptr) return rulesCount(rule.pattern, hits, present, presentBits);
  return rulesCount(*rule.countList, hits, present, presentBits);
}

bool OLMessageRuleFunctions::rulesCount(const OLRule::CountList& list,
                                        const std::map<int, int>& hits, const uint64_t* present,
                                        uint32_t presentBits) {
  if (!list.listed) return false;
  // No hit is needed: the count (never negative) reaches it already.
  const long long required = list.required;
  if (required <= 0) return true;
  // A list shorter than the count required cannot reach it, whatever hit.
  // The look-ups stop as soon as the answer is settled either way.
  const auto listed = static_cast<long long>(list.ids.size());
  if (listed < required) return false;
  long long count = 0;
  long long left = listed;
  for (const int32_t id : list.ids) {
    if (OLRule::MayHold(present, presentBits, id)) {
      const auto h = hits.find(id);
      if (h != hits.end() && h->second == 1) ++count;
    }
    --left;
    if (count >= required || count + left < required) break;
  }
  return count >= required;
}

}  // namespace Orlinde
