// The scoring summaries of a scored message: the hit and weighted rule
// lists, the explanation (each reason's share of the total weight), the
// share per rule category, and the long and the short comma-separated
// summary lines that the host reads and the engine logs.
//
// Shares are computed on values in hundredths of a weight point, truncated
// toward zero; a reputation or list reason counts as 3 points. The
// explanation rescales the rounded shares so that their magnitudes add up
// to about 100; the category shares are nudged one point each until their
// signed sum reaches 100.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scoring/olscoringengine.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"
#include "scoring/olmessage.h"
#include "scoring/olrulecursor.h"

namespace Orlinde {

namespace {

// A reputation or list reason: its value in hundredths and its weight.
constexpr int kReasonValue = 300;
constexpr double kReasonWeight = 3.0;

// Categories the message-level reasons are counted under.
constexpr int kSenderCategory = 1;
constexpr int kDomainCategory = 2;

// bulkScore when the bulk check did not answer.
constexpr int kNoBulkAnswer = -1111;

constexpr const char* kNone = "none";

// Buffer sizes of the two values read through extra information and of a
// formatted probability.
constexpr unsigned kSpfStatusSize = 3;
constexpr unsigned kCustomRulesSize = 100;
constexpr int kNumberSize = 128;

// The text is borrowed: a rule's annotation (the rule copy is held for the
// whole pass), a literal, or a string local to prepareSummary.
struct Reason {
  long long value;
  std::string_view text;
};

// trunc(x) as an integer; 0 for a value that is not a finite number, and
// clamped to the range an int summary field can hold.
long long truncated(double x) {
  if (!std::isfinite(x)) return 0;
  const double t = std::trunc(x);
  if (t > INT_MAX) return INT_MAX;
  if (t < INT_MIN) return INT_MIN;
  return static_cast<long long>(t);
}

// n / 10 rounded up when the truncated remainder is at least 5; a negative
// n has a non-positive remainder, so it is never rounded up.
long long roundTenths(long long n) { return n / 10 + (n % 10 >= 5 ? 1 : 0); }
long long roundHundredths(long long n) { return n / 100 + (n % 100 >= 50 ? 1 : 0); }

// Room for a separator and the decimal digits and sign of a long long.
constexpr size_t kIdTextSize = 24;

void appendNumber(std::string& out, long long n) {
  char digits[kIdTextSize];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Writes ids to the end of a string, each after `separator` (the first
// one too when `leading`, else only when the string is not empty), through
// a local buffer: the rule lists take one item per hit, and the string
// grows by one append per buffer-full instead of one per item. The text
// reaches the string at flush().
class IdListWriter {
 public:
  IdListWriter(std::string& out, char separator, bool leading)
      : out_(out), separator_(separator), pending_(leading || !out.empty()) {}
  IdListWriter(const IdListWriter&) = delete;
  IdListWriter& operator=(const IdListWriter&) = delete;

  void add(int id) {
    if (static_cast<size_t>(buffer_ + sizeof buffer_ - pos_) < kIdTextSize) flush();
    if (pending_) *pos_++ = separator_;
    pending_ = true;
    last_ = pos_;
    pos_ = std::to_chars(pos_, buffer_ + sizeof buffer_, id).ptr;
  }
  // Adds the id this or another writer added last (`other.add` was its
  // latest call), copying its digits instead of formatting them again.
  void addLastOf(const IdListWriter& other) {
    if (static_cast<size_t>(buffer_ + sizeof buffer_ - pos_) < kIdTextSize) flush();
    if (pending_) *pos_++ = separator_;
    pending_ = true;
    const size_t length = static_cast<size_t>(other.pos_ - other.last_);
    std::memcpy(pos_, other.last_, length);
    pos_ += length;
  }
  void flush() {
    out_.append(buffer_, pos_);
    pos_ = buffer_;
  }

 private:
  static constexpr size_t kBufferSize = 1024;
  std::string& out_;
  const char separator_;
  bool pending_;  // a separator goes before the next id
  char buffer_[kBufferSize];
  char* pos_ = buffer_;
  char* last_ = buffer_;  // where the digits of the id added last begin
};

// "(", the digits and sign of a long long, "%)", a tab and a line end: an
// explanation line without its text.
constexpr size_t kShareTextSize = kIdTextSize + 5;

// Bytes reserved per hit in the rule lists: a separator and a five-digit id.
constexpr size_t kIdListBytesPerHit = 6;

// The reason totals per rule category, visited in ascending category order
// as the share line lists them. Categories 0 to kDirectCategories - 1, the
// range rule files use, are summed in an array indexed by category, so the
// summary's add per weighted rule is one indexed add; any other category
// goes to a sorted array beside it. A category never added reads as a sum
// of 0, which the share line leaves out like one whose sum came back to 0.
class CategorySums {
 public:
  using Entry = std::pair<int, long long>;

  long long& operator[](int category) {
    if (category >= 0 && category < kDirectCategories) {
      return direct_[static_cast<size_t>(category)];
    }
    const auto it = std::lower_bound(
        others_.begin(), others_.end(), category,
        [](const Entry& entry, int key) { return entry.first < key; });
    if (it != others_.end() && it->first == category) return it->second;
    return others_.insert(it, Entry{category, 0})->second;
  }
  void clear() {
    std::fill(std::begin(direct_), std::end(direct_), 0);
    others_.clear();
  }
  // Calls visit(category, sum) for every category with a non-zero sum, in
  // ascending category order.
  template <typename Visit>
  void forEachNonZero(Visit visit) const {
    auto other = others_.begin();
    for (; other != others_.end() && other->first < 0; ++other) {
      if (other->second != 0) visit(other->first, other->second);
    }
    for (int category = 0; category < kDirectCategories; ++category) {
      const long long sum = direct_[static_cast<size_t>(category)];
      if (sum != 0) visit(category, sum);
    }
    for (; other != others_.end(); ++other) {
      if (other->second != 0) visit(other->first, other->second);
    }
  }

 private:
  static constexpr int kDirectCategories = 64;
  long long direct_[kDirectCategories] = {};
  std::vector<Entry> others_;  // categories outside the direct range, by category
};

void join(const std::vector<std::string>& items, char separator, std::string& out) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
}

// The list text for the short summary: empty for "none", else `text` with
// every occurrence of `suffix` taken out, each search resuming one
// character after the point of the previous removal.
std::string shortForm(const std::string& text, const std::string& suffix) {
  if (text == kNone) return std::string();
  std::string out = text;
  if (suffix.empty()) return out;
  for (size_t pos = out.find(suffix); pos != std::string::npos;
       pos = out.find(suffix, pos + 1)) {
    out.erase(pos, suffix.size());
  }
  return out;
}

// A number formatted with "." as the decimal point whatever the locale, so
// that it never adds a comma to a comma-separated line.
void formatNumber(char (&buffer)[kNumberSize], const char* format, double value) {
  buffer[0] = '\0';
  OLUtils::ascii_formatd(buffer, kNumberSize, format, value);
}

// One block-list verdict: an empty summary becomes "none"; a listed item
// gives a reason whose sign follows the list's offset.
void blockListReason(std::string& summary, int offset, const char* text,
                     std::vector<Reason>& reasons, CategorySums& categories,
                     double& positive, double& negative) {
  if (summary.empty()) summary = kNone;
  if (summary == kNone || offset == 0) return;
  if (offset > 0) {
    reasons.push_back({kReasonValue, text});
    categories[kSenderCategory] += kReasonValue;
    positive += kReasonWeight;
  } else {
    reasons.push_back({-kReasonValue, text});
    categories[kSenderCategory] -= kReasonValue;
    negative += kReasonWeight;
  }
}

}  // namespace

void OLMessage::prepareSummary() {
  messageOutput.rulesHitText.clear();
  messageOutput.weightedRulesText.clear();
  std::vector<Reason> reasons;
  CategorySums categories;
  // Owners of the composed reason texts.
  std::string listedIpText;
  std::string spfText;
  double positive = 0.0;  // total of the positive weights
  double negative = 0.0;  // total of the magnitudes of the negative weights

  // Rule lists and the reasons of the weighted rules.
  static const OLRuleCursor::Map kNoRules;
  const bool ownTable =
      passState.ruleById != nullptr && passState.ruleById == passState.ruleTableOf;
  OLRuleCursor rules(passState.ruleById != nullptr ? *passState.ruleById : kNoRules,
                     ownTable ? passState.ruleTable : nullptr,
                     ownTable ? passState.ruleDense : nullptr);
  messageOutput.rulesHitText.reserve(passState.ruleHits.size() * kIdListBytesPerHit);
  messageOutput.weightedRulesText.reserve(passState.ruleHits.size() * kIdListBytesPerHit);
  reasons.reserve(passState.ruleHits.size() + 8);
  IdListWriter hitList(messageOutput.rulesHitText, ':', true);
  IdListWriter weightedList(messageOutput.weightedRulesText, ':', false);
  for (const auto& [id, state] : passState.ruleHits) {
    if (state != 1 || id == 0) continue;
    hitList.add(id);
    const OLRule* found = rules.find(id);
    if (found == nullptr) continue;
    const OLRule& rule = *found;
    const double w = rule.weight;
    if (w == 0.0) continue;  // a weight that is not a number counts as weighted
    weightedList.addLastOf(hitList);
    if (rule.annotation.empty()) {
      if (log != nullptr) log->log(kLogTrace, "%d %f empty exp\n", id, w);
      continue;
    }
    // A weight that is not a finite number has no share to show.
    if (!std::isfinite(w)) continue;
    const long long value = truncated(w * 100.0);
    reasons.push_back({value, rule.annotation});
    categories[rule.category] += value;
    if (w > 0) {
      positive += w;
    } else {
      negative -= w;
    }
  }
  hitList.flush();
  weightedList.flush();

  // Reasons of the message as a whole.
  if (scoreMix.weightOffset > 0) {
    const long long value = truncated(scoreMix.weightOffset * 100.0);
    reasons.push_back({value, "Contains spammy domain"});
    categories[kDomainCategory] += value;
    positive += scoreMix.weightOffset;
  }
  if (scoreMix.hamOffset > 0) {
    reasons.push_back({kReasonValue, "Sender has spammy reputation"});
    categories[kSenderCategory] += kReasonValue;
    positive += kReasonWeight;
  } else if (scoreMix.hamOffset < 0) {
    reasons.push_back({-kReasonValue, "Sender has hammy reputation"});
    categories[kSenderCategory] -= kReasonValue;
    negative += kReasonWeight;
  }
  // An empty list is what a message gets when the IP cache never ran.
  const bool cachedIp = !stageVerdicts.cacheIpList.empty() && stageVerdicts.cacheIpList != kNone;
  if (cachedIp) {
    reasons.push_back({kReasonValue, "IP has spammy reputation"});
    categories[kSenderCategory] += kReasonValue;
    positive += kReasonWeight;
  }
  blockListReason(stageVerdicts.dnsblSummary, scoreMix.dnsblOffset, "URL is in DNSBL", reasons,
                  categories, positive, negative);
  blockListReason(stageVerdicts.rblSummary, scoreMix.rblOffset, "IP is in RBL", reasons, categories,
                  positive, negative);
  // An approved or blocked sender IP is the only reason shown.
  if (!stageVerdicts.approvedIp.empty()) {
    reasons.clear();
    listedIpText = "IP " + stageVerdicts.approvedIp + " is in approved_ip_list";
    reasons.push_back({-kReasonValue, listedIpText});
    categories.clear();
    categories[kSenderCategory] = -kReasonValue;
    negative += kReasonWeight;
  } else if (!stageVerdicts.blockedIp.empty()) {
    reasons.clear();
    listedIpText = "IP " + stageVerdicts.blockedIp + " is in blocked_ip_list";
    reasons.push_back({kReasonValue, listedIpText});
    categories.clear();
    categories[kSenderCategory] = kReasonValue;
    positive = kReasonWeight;
  }

  char spfStatus[kSpfStatusSize] = {};
  unsigned spfSize = kSpfStatusSize;
  getExtraInfo("spf_status", spfStatus, &spfSize);
  if (stageVerdicts.spfResult > 0) {
    if (scoreMix.spfOffset > 0) {
      spfText = std::string("Failed SPF check: ") + spfStatus;
      reasons.push_back({kReasonValue, spfText});
      categories[kSenderCategory] += kReasonValue;
      positive += kReasonWeight;
    } else if (scoreMix.spfOffset < 0) {
      spfText = std::string("Passed SPF check: ") + spfStatus;
      reasons.push_back({-kReasonValue, spfText});
      categories[kSenderCategory] -= kReasonValue;
      negative += kReasonWeight;
    }
  }

  // Explanation: one line per reason, largest value first, equal values
  // in descending byte order of their texts.
  const double total = positive + negative;
  if (!reasons.empty()) {
    std::sort(reasons.begin(), reasons.end(), [](const Reason& a, const Reason& b) {
      if (a.value != b.value) return a.value > b.value;
      return a.text > b.text;
    });
    long long roundedSum = 0;
    if (total > 0) {
      for (const Reason& r : reasons) {
        roundedSum += std::llabs(roundTenths(truncated(r.value / total * 10.0)));
      }
    }
    const double scale = static_cast<double>(roundedSum) / 100.0;
    // The lines are written straight into the string, grown once to the
    // most they can take and cut to what was written.
    std::string& out = messageOutput.scoringExplanation;
    const size_t start = out.size();
    size_t bytes = start;
    for (const Reason& r : reasons) bytes += r.text.size() + kShareTextSize;
    out.resize(bytes);
    char* const begin = out.data();
    char* at = begin + start;
    for (const Reason& r : reasons) {
      // With no weight counted, or every rounded share 0 (each below half
      // a percent), there is nothing to rescale: the share shows as 0.
      long long share = 0;
      if (total > 0 && scale > 0) {
        share = roundHundredths(truncated(r.value / total * 100.0 / scale));
      }
      // "(share%)<TAB>", the text and the line end.
      *at++ = '(';
      at = std::to_chars(at, at + kIdTextSize, share).ptr;
      *at++ = '%';
      *at++ = ')';
      *at++ = '\t';
      if (!r.text.empty()) std::memcpy(at, r.text.data(), r.text.size());
      at += r.text.size();
      *at++ = '\n';
    }
    out.resize(static_cast<size_t>(at - begin));
  }

  // Share per category (category 0 and empty sums left out).
  if (total > 0) {
    auto shareOf = [total](long long sum) { return roundTenths(truncated(sum / total * 10.0)); };
    long long excess = -100;
    categories.forEachNonZero([&](int category, long long sum) {
      if (category != 0) excess += shareOf(sum);
    });
    categories.forEachNonZero([&](int category, long long sum) {
      if (category == 0) return;
      long long share = shareOf(sum);
      if (excess > 0) {
        --share;
        --excess;
      } else if (excess < 0) {
        ++share;
        ++excess;
      }
      if (!messageOutput.scoringCategory.empty()) messageOutput.scoringCategory += ", ";
      appendNumber(messageOutput.scoringCategory, category);
      messageOutput.scoringCategory += ' ';
      appendNumber(messageOutput.scoringCategory, share);
    });
  }

  // Summary fields.
  const std::string& firstSender =
      parsedMsg.senders.empty() ? std::string() : parsedMsg.senders.front();
  std::string recipientList;
  join(parsedMsg.envelopeRecipients, ':', recipientList);
  const std::string netcheck =
      scoreMix.bulkScore == kNoBulkAnswer ? kNone : std::to_string(scoreMix.bulkScore);
  char weightText[kNumberSize], offsetText[kNumberSize];
  char robinsonText[kNumberSize], wordBayesText[kNumberSize], comboText[kNumberSize];
  formatNumber(weightText, "%g", scoreMix.ruleWeight);
  formatNumber(offsetText, "%0.2g", scoreMix.weightOffset);
  formatNumber(robinsonText, "%g", scoreMix.robinsonProb);
  formatNumber(wordBayesText, "%g", scoreMix.wordBayesProb);
  formatNumber(comboText, "%g", scoreMix.comboProb);
  char customRules[kCustomRulesSize] = {};
  unsigned customSize = kCustomRulesSize;
  getExtraInfo("custom_rules", customRules, &customSize);
  const std::string rblShort =
      shortForm(stageVerdicts.rblSummary, messageOutput.blocklistZoneSuffix);
  const std::string dnsblShort =
      shortForm(stageVerdicts.dnsblSummary, messageOutput.blocklistZoneSuffix);
  const std::string& cacheIpLong = cachedIp ? stageVerdicts.cacheIpList : std::string(kNone);
  const std::string cacheIpShort = cachedIp ? stageVerdicts.cacheIpList : std::string();
  const char* luaText =
      messageOutput.luaCompactSummary.empty() ? kNone : messageOutput.luaCompactSummary.c_str();
  // A NUL flag would end the line early.
  const char vkbl = digestSet.vkblFlag != '\0' ? digestSet.vkblFlag : '0';

  // Each summary is cut to its buffer when longer; snprintf always ends it
  // with a NUL. (Its result is looked at, so the compiler takes the cut as
  // meant; a failed format leaves the summary empty.) The rule lists grow
  // with the hits; no more of one than fills the buffer is handed over, so
  // the cut text is the same and the rest is never formatted.
  const auto upTo = [](const std::string& text, size_t buffer) {
    return static_cast<int>(std::min(text.size(), buffer));
  };
  if (std::snprintf(messageOutput.longSummary, sizeof messageOutput.longSummary,
                    "%d,%s,%d,%s,%s,%s,%s,RULES_HIT%.*s,%d,RBL:%s,CacheIP:%s,Bayesian:%s,%s,%s,"
                    "Netcheck:%s,DomainCache:%s,VKF:%s,SPF:%s,VKBL:%c,DNSBL:%s,Custom_rules:%s,"
                    "LFtime:%ld,LUA_SUMMARY:%s",
                    scoreMix.score, weightText, scoreMix.bulkReply, digestSet.messageHash.c_str(),
                    digestSet.subjectDigest.c_str(), firstSender.c_str(), recipientList.c_str(),
                    upTo(messageOutput.rulesHitText, sizeof messageOutput.longSummary),
                    messageOutput.rulesHitText.c_str(), 0, stageVerdicts.rblSummary.c_str(),
                    cacheIpLong.c_str(), robinsonText, wordBayesText, comboText, netcheck.c_str(),
                    offsetText, messageOutput.bulkText.c_str(), spfStatus, vkbl,
                    stageVerdicts.dnsblSummary.c_str(), customRules, stageVerdicts.dnsQueryMillis,
                    luaText) < 0)
    messageOutput.longSummary[0] = '\0';
  if (std::snprintf(messageOutput.shortSummary, sizeof messageOutput.shortSummary,
                    "%d,%s,%.*s,%s,%d,%s,%s,%s,%s,%s,%s,%ld", scoreMix.score, weightText,
                    upTo(messageOutput.weightedRulesText, sizeof messageOutput.shortSummary),
                    messageOutput.weightedRulesText.c_str(), digestSet.messageHash.c_str(), 0,
                    rblShort.c_str(), cacheIpShort.c_str(), offsetText, spfStatus, dnsblShort.c_str(),
                    customRules, stageVerdicts.dnsQueryMillis) < 0)
    messageOutput.shortSummary[0] = '\0';
  if (log != nullptr) {
    log->log(kLogScript, "SUMMARY,%s\n", messageOutput.longSummary);
    log->log(kLogScript, "SUMMARY_SHORT,%s\n", messageOutput.shortSummary);
  }
}

}  // namespace Orlinde
