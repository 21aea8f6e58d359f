// Extra information of a scored message, read by name: summaries, digests,
// the SPF status, list texts and yes/no verdicts, each computed from the
// members the scoring stages set (their initial values before scoring).
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "scoring/olscoringengine.h"
#include "foundation/ollog.h"
#include "scoring/olmessage.h"

namespace Orlinde {

namespace {

// Turns a requested name into a text value and copies it into the caller's buffer. The name is
// matched without regard to ASCII case against a table that yields a key, and a switch on the key
// picks a member, a yes/no verdict or a text built on the spot. Nothing here changes the scoring
// results, so a read simply reflects whatever the stages have set so far. A new entry needs an
// enumerator, a table row and a switch case; without the case, the read succeeds with an empty
// text.
enum class Key {
  kOrlinde1,
  kEmptyBody,
  kVkbl,
  kMsgblTypeZero,
  kMsgblTypeThree,
  kMsgbl,
  kBlueprint,
  kBlueprintOptimized,
  kShingles,
  kMd5_5k,
  kAttachNameMd5_5k,
  kLuaSummary,
  kScoringSummary,
  kScoringSummaryShort,
  kScoringExplanation,
  kScoringCategory,
  kRblSummary,
  kCountries,
  kCharsets,
  kPhishingStatus,
  kPhishTargetSpamStatus,
  kSpfStatus,
  kDnsInfo,
  kCustomRules,
  kDkimInfo,
  kBulk,
  kNewsletter,
  kMalware,
  kDefer,
  kFraud,
  kAdult,
};

struct KeyName {
  std::string_view name;
  Key key;
};

// Names must be written in lower case, because the lookup lowers only the caller's text. The order
// of rows is free, since each row carries its own key.
constexpr KeyName kKeys[] = {
    {"orlinde1", Key::kOrlinde1},
    {"empty_body", Key::kEmptyBody},
    {"vkbl", Key::kVkbl},
    {"msgbl_type_zero", Key::kMsgblTypeZero},
    {"msgbl_type_three", Key::kMsgblTypeThree},
    {"msgbl", Key::kMsgbl},
    {"blueprint", Key::kBlueprint},
    {"blueprint_optimized", Key::kBlueprintOptimized},
    {"shingles", Key::kShingles},
    {"md5_5k", Key::kMd5_5k},
    {"attach_name_md5_5k", Key::kAttachNameMd5_5k},
    {"lua_summary", Key::kLuaSummary},
    {"scoring_summary", Key::kScoringSummary},
    {"scoring_summary_short", Key::kScoringSummaryShort},
    {"scoring_explanation", Key::kScoringExplanation},
    {"scoring_category", Key::kScoringCategory},
    {"rbl_summary", Key::kRblSummary},
    {"countries", Key::kCountries},
    {"charsets", Key::kCharsets},
    {"phishing_status", Key::kPhishingStatus},
    {"phish_target_spam_status", Key::kPhishTargetSpamStatus},
    {"spf_status", Key::kSpfStatus},
    {"dns_info", Key::kDnsInfo},
    {"custom_rules", Key::kCustomRules},
    {"dkim_info", Key::kDkimInfo},
    {"bulk", Key::kBulk},
    {"newsletter", Key::kNewsletter},
    {"malware", Key::kMalware},
    {"defer", Key::kDefer},
    {"fraud", Key::kFraud},
    {"adult", Key::kAdult},
};

// Longer than every name above; a longer name is unknown.
constexpr size_t kMaxKeyLength = 31;

// Rules whose hit marks a message as bulk, as a newsletter, as malware.
constexpr int kBulkRuleId = 15000;
constexpr int kNewsletterRuleId = 20000;
constexpr int kMalwareRuleId = 25001;

// The assertion statistic of the SPF check's verdicts.
constexpr int kSpfAssertIndex = 24;

// SPF result codes (spfResult): 0 none ... 6 neutral; -1 before the check.
constexpr int kSpfPass = 1;
constexpr int kSpfFail = 2;
// Indexed by the SPF result code, so the order of letters is fixed: code 1 gives 'p', code 2 gives
// 'f' and code 6 gives 'n'.
constexpr char kSpfLetters[] = "upfsten";

// Sets key only when it returns true. The lowered copy has no terminating NUL, so the comparison
// relies on the counted length n.
bool lookupKey(const char* name, Key& key) {
  char lower[kMaxKeyLength + 1];
  size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    // Checked before the write: a name of 31 characters still fits, and a 32nd character ends the
    // lookup before anything is stored for it.
    if (n == kMaxKeyLength) return false;
    const char c = name[n];
    lower[n] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view wanted(lower, n);
  for (const KeyName& k : kKeys) {
    if (k.name == wanted) {
      key = k.key;
      return true;
    }
  }
  return false;
}

std::string_view yesNo(bool yes) { return yes ? "yes" : "no"; }

// An entry whose count is zero is no hit, so presence in the map alone is not enough.
bool ruleHit(const std::map<int, int>& hits, int id) {
  const auto it = hits.find(id);
  return it != hits.end() && it->second > 0;
}

// Appends to out without clearing it, so callers pass an empty string. Empty items keep their
// separators: "us", "", "de" becomes "us,,de".
void join(const std::vector<std::string>& items, char separator, std::string& out) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
}

}  // namespace

int OLMessage::getExtraInfo(const char* name, char* buffer, unsigned* length) {
  if (log != nullptr) {
    log->log(kLogWarning, "Reliability : Inside OLMessage::getExtraInfo %s\n",
             name != nullptr ? name : "(null)");
  }
  // For a message that holds a returned message, the inner one answers for every name. This comes
  // before the argument checks, so the inner call also judges the arguments.
  if (dsnMessage) return dsnMessage->getExtraInfo(name, buffer, length);
  if (name == nullptr || length == nullptr || name[0] == '\0') {
    return ORLINDE_RC_INVALID_OPTION_KEY;
  }
  Key key;
  if (!lookupKey(name, key)) return ORLINDE_RC_INVALID_OPTION_KEY;

  // Holds values that are built here rather than read from a member. It must outlive the switch,
  // because value only points at the text, and value is set after scratch is complete since
  // appending may move its storage.
  std::string scratch;
  std::string_view value;
  switch (key) {
    case Key::kOrlinde1:
      scratch = scoredatehash(scoreMix.score);
      value = scratch;
      break;
    case Key::kEmptyBody:
      value = yesNo(parsedMsg.noBody);
      break;
    case Key::kVkbl:
      // A one-character view straight onto the flag, or an empty one when the flag is NUL.
      value = std::string_view(&digestSet.vkblFlag, digestSet.vkblFlag != '\0' ? 1 : 0);
      break;
    case Key::kMsgblTypeZero:
      value = digestSet.digestMsgblTypeZero;
      break;
    case Key::kMsgblTypeThree:
      value = digestSet.digestMsgblTypeThree;
      break;
    case Key::kMsgbl:
      value = digestSet.digestMsgbl;
      break;
    case Key::kBlueprint:
      value = digestSet.digestBlueprint;
      break;
    case Key::kBlueprintOptimized:
      value = digestSet.digestBlueprintOptimized;
      break;
    case Key::kShingles:
      value = digestSet.digestShingles;
      break;
    case Key::kMd5_5k:
      value = digestSet.digestMd5_5k;
      break;
    case Key::kAttachNameMd5_5k:
      value = digestSet.digestAttachNameMd5_5k;
      break;
    case Key::kLuaSummary:
      value = messageOutput.luaSummary;
      break;
    case Key::kScoringSummary:
      // The length is bounded by the array size, so a summary that fills the array without a NUL
      // is not read past its end.
      value =
          std::string_view(messageOutput.longSummary,
                           strnlen(messageOutput.longSummary, sizeof messageOutput.longSummary));
      break;
    case Key::kScoringSummaryShort:
      value =
          std::string_view(messageOutput.shortSummary,
                           strnlen(messageOutput.shortSummary, sizeof messageOutput.shortSummary));
      break;
    case Key::kScoringExplanation:
      value = messageOutput.scoringExplanation;
      break;
    case Key::kScoringCategory:
      value = messageOutput.scoringCategory;
      break;
    case Key::kRblSummary:
      value = stageVerdicts.rblSummary;
      break;
    case Key::kCountries:
      join(stageVerdicts.countryCodes, ',', scratch);
      value = scratch;
      break;
    case Key::kCharsets:
      join(parsedMsg.charsets, ',', scratch);
      value = scratch;
      break;
    case Key::kPhishingStatus:
      value =
          yesNo(stageVerdicts.phishingStatus == "yes" || messageOutput.luaSummaryTag == "PHISH");
      break;
    case Key::kPhishTargetSpamStatus:
      value = yesNo(stageVerdicts.phishTargetFlag);
      break;
    case Key::kSpfStatus:
      // A code outside 0 to 6, such as -1 before the check, leaves the text empty, and the call
      // still succeeds. Otherwise the text is two letters: a pass not taken from HELO reads "fp",
      // and one taken from HELO reads "hp".
      if (stageVerdicts.spfResult >= 0 &&
          stageVerdicts.spfResult < static_cast<int>(sizeof kSpfLetters) - 1) {
        scratch += stageVerdicts.spfFromHelo ? 'h' : 'f';
        scratch += kSpfLetters[stageVerdicts.spfResult];
      }
      value = scratch;
      break;
    case Key::kDnsInfo:
      value = stageVerdicts.dnsInfo;
      break;
    case Key::kCustomRules:
      value = messageOutput.customRulesText;
      break;
    case Key::kDkimInfo:
      value = stageVerdicts.dkimInfo;
      break;
    case Key::kBulk:
      // The phishing flag silences the three list and burst signals but not a hit of the bulk
      // rule, which gives "yes" on its own.
      value = yesNo(
          ((stageVerdicts.ipListNewsletter || stageVerdicts.dnsblBulk || stageVerdicts.burstBulk) &&
           !stageVerdicts.phishFlag) ||
          ruleHit(passState.ruleHits, kBulkRuleId));
      break;
    case Key::kNewsletter:
      // Here too the phishing flag cancels only the list signal; the rule hit and the summary tag
      // still count.
      value = yesNo((stageVerdicts.ipListNewsletter && !stageVerdicts.phishFlag) ||
                    ruleHit(passState.ruleHits, kNewsletterRuleId) ||
                    messageOutput.luaSummaryTag == "NEWSLETTER");
      break;
    case Key::kMalware:
      value = yesNo(ruleHit(passState.ruleHits, kMalwareRuleId) || stageVerdicts.malwareFlag ||
                    messageOutput.luaSummaryTag == "MALWARE");
      break;
    case Key::kDefer:
      value = yesNo(messageOutput.deferFlag == "yes" || stageVerdicts.burstDefer ||
                    stageVerdicts.dnsblDefer);
      break;
    case Key::kFraud:
      value = yesNo(messageOutput.luaSummaryTag == "FRAUD");
      break;
    case Key::kAdult:
      value = yesNo(messageOutput.luaSummaryTag == "ADULT");
      break;
  }

  // On entry length is the buffer's capacity, and from here on it holds the size needed including
  // the NUL, whether or not the copy succeeds. Calling with a capacity of 0 therefore asks for the
  // size.
  const unsigned needed = static_cast<unsigned>(value.size() + 1);
  const unsigned have = *length;
  *length = needed;
  if (have < needed) {
    // The caller gets what fits: the value cut to have - 1 characters.
    if (buffer != nullptr && have > 0) {
      // With "yes" and a capacity of 3, the caller gets "ye" and a length of 4. The test for have
      // > 0 keeps have - 1 from wrapping around.
      std::memcpy(buffer, value.data(), have - 1);
      buffer[have - 1] = '\0';
    }
    return ORLINDE_RC_BUFFER_TOO_SMALL;
  }
  // Reached only when the stated capacity would suffice, so a null buffer is an error here, though
  // length has already been updated.
  if (buffer == nullptr) return ORLINDE_RC_INVALID_OPTION_VALUE;
  if (log != nullptr) {
    log->log(kLogWarning, "OLMessage::getExtraInfo :%s: value :%.*s:\n", name,
             static_cast<int>(value.size()), value.data());
  }
  // Copied by count and terminated separately, because the view need not end in a NUL.
  std::memcpy(buffer, value.data(), value.size());
  buffer[value.size()] = '\0';
  return 0;
}

// Counts a pass as (1, 0) and a fail as (0, 1). Every other result, including -1 before the check,
// records nothing, so the SPF result must be set before this call.
void OLMessage::recordSpfStatistic() {
  if (engine == nullptr) return;
  if (stageVerdicts.spfResult == kSpfPass) {
    engine->recordAssertion(engine->assertionName(kSpfAssertIndex), 1, 0);
  } else if (stageVerdicts.spfResult == kSpfFail) {
    engine->recordAssertion(engine->assertionName(kSpfAssertIndex), 0, 1);
  }
}

}  // namespace Orlinde
