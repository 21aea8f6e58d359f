// The stage chain that prepares a message for scoring: the token scan and
// the detectors riding on it, the reputation stage, the Lua rule score, the
// pattern pass, the header stage with the score offsets, the first rule pass
// and the bounce test. Each later stage runs only while its result can still
// change the verdict and, for the header stage, while the time budget lasts.
#include <algorithm>
#include <string>
#include <vector>

#include "core/olengine.h"
#include "foundation/olpcre.h"
#include "foundation/olutils.h"
#include "scoring/olmessage.h"


namespace Orlinde {

namespace {

// MD5 prefix of an empty digest input: such a hash identifies nothing.
constexpr const char* kEmptyDigest = "d41d8cd98f00b204";
// Target weight of the first rule pass: high enough that the pass never
// stops early on weight.
constexpr double kFirstPassTarget = 200.0;
// Rule weight at or above which the scanner's message counts as over the
// main rule threshold.
constexpr double kRuleThresholdWeight = 9.0;
// First-pass scores outside [0, kOffsetDecides] make the Lua rules moot.
constexpr int kOffsetDecides = 89;
// A first-pass score at or above this is not raised by the bounce offset.
constexpr int kBounceCeiling = 98;
// Lua machine processing modes.
constexpr int kLuaStatisticsOnly = 1;
constexpr int kLuaStop = 2;

// The white space that may fill a blank line between two line feeds.
bool isBlankLineByte(char c) {
  return c == '\r' || c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

// Position just after the blank line (line feed, blank bytes, line feed)
// that starts at or after `from`, before `limit`; npos when there is none.
size_t blankLineEnd(const std::string& text, size_t from, size_t limit) {
  for (size_t i = text.find('\n', from); i != std::string::npos && i < limit;
       i = text.find('\n', i + 1)) {
    size_t j = i + 1;
    while (j < limit && isBlankLineByte(text[j])) ++j;
    if (j < limit && text[j] == '\n') return j + 1;
  }
  return std::string::npos;
}

bool inCommaList(const std::string& list, const std::string& item) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, item) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string firstHeaderLower(const std::multimap<std::string, std::string>& headers,
                             const char* name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::string();
  std::string v = it->second;
  OLUtils::lowerstring(v);
  return v;
}

}  // namespace

std::string OLMessage::boundaryMarker(const std::multimap<std::string, std::string>& headers) {
  static constexpr const char kKey[] = "boundary=";
  std::string marker;
  const auto range = headers.equal_range("content-type");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& v = it->second;
    const size_t at = v.find(kKey);
    if (at == std::string::npos) continue;
    size_t start = at + sizeof kKey - 1;
    if (start < v.size() && v[start] == '"') ++start;
    const size_t end = v.find_first_of("\" \t\n\f\v", start);
    marker = "--" + v.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return marker;
}

void OLMessage::splitFirstParts(const std::string& bodyText, const std::string& marker,
                                std::string& first, std::string& second) {
  size_t at = marker.empty() ? std::string::npos : bodyText.find(marker);
  if (at == std::string::npos) {
    first = bodyText;
    return;
  }
  for (int part = 0; part < 2 && at != std::string::npos; ++part) {
    const size_t after = at + marker.size();
    // The closing delimiter ("--" after the marker) ends the parts.
    if (bodyText.compare(after, 2, "--") == 0) break;
    const size_t next = bodyText.find(marker, after);
    const size_t limit = next == std::string::npos ? bodyText.size() : next;
    size_t start = blankLineEnd(bodyText, after, limit);
    if (start == std::string::npos) start = after;
    std::string& out = part == 0 ? first : second;
    out.assign(bodyText, start, limit - start);
    at = next;
  }
}

bool OLMessage::patternHeaderPart(const std::string& text, std::string& head) {
  static const OLPcre kBlankLine("\n\\s*\n", "");
  if (text.empty()) return false;
  size_t start = 0, end = 0;
  head = kBlankLine.find(text, start, end) ? text.substr(0, start) : text;
  const size_t ct = head.find("CONTENT-TYPE");
  if (ct != std::string::npos) head[ct + 1] = 'A';
  return true;
}

int OLMessage::init(int* firstScore, const char* text, unsigned length, bool /*ignored*/) {
  const OLEngineSettings& o = engine->passSettings();
  senderIps.clear();
  urlCount = nonPinkUrlCount = 0;
  totalOffset = 0;
  ruleWeight = 0.0;
  rawMessage.assign(text, length);
  if (startUsec == 0) {
    struct timeval now;
    OLUtils::gettimeofday(&now);
    startSec = static_cast<int>(now.tv_sec);
    startUsec = static_cast<int>(now.tv_usec);
  }
  if (o.enable_extended_phishing_rules && !isNested) borrowLuaMachine();

  runQelsdk(text, length);
  if (!ipListCheckerEnabled()) getCountryCodes();
  parse.get_img_aggregate_info(imageStats);
  reputationChecks(ruleWeight, totalOffset, false, length == 0);
  if ((totalOffset < 0 || totalOffset > kOffsetDecides) && luaMachine != nullptr) {
    setLuaProcessingMode(o.enable_stat_file ? kLuaStatisticsOnly : kLuaStop);
  }
  const bool domainsInBody = !bodyDomains.empty();
  engine->addAssertStat("ASSERTDOMAININBODY_", domainsInBody ? 1 : 0, domainsInBody ? 0 : 1);

  bool nonExistent = false, spamBait = false;
  for (const std::string& r : envelopeRecipients) {
    nonExistent = nonExistent || inCommaList(o.nonexistent_user_list, r);
    spamBait = spamBait || inCommaList(o.spambait_user_list, r);
  }
  if (scanner != nullptr) {
    scanner->set_msgscanner_flags(nonExistent, spamBait, 0, score >= o.qelsdk_spam_threshold,
                                  o.qelsdk_ham_threshold >= score, lblSpamFlag, lblHamFlag,
                                  dnsblSpamFlag, dnsblHamFlag, msgblSpamFlag, msgblHamFlag,
                                  ipListNewsletter, ruleWeight >= kRuleThresholdWeight,
                                  dnsblPinkFlag);
  }
  if (luaMachine != nullptr) luaCalculateScore();
  endScan(o.enable_stat_file ? 0 : 1);
  returnLuaMachine();

  const int h = getNoNetScore(ruleWeight) + totalOffset;
  if (o.enable_psdk && h >= 0 && h < spamThreshold && !listVerdict && length > 1) {
    std::string head;
    if (patternHeaderPart(rawMessage, head)) {
      head += "\n\n";
      head += patternBody;
      log->log(14, "<---:%s:---->\n", head.c_str());
      runPsdk(head.data(), static_cast<unsigned>(head.size()));
    }
  }
  std::string().swap(patternBody);
  ruleWeight = 0.0;
  if (o.enable_rules && h >= 0) ruleWeight = hitRuleWeight();

  int firstPass = getNoNetScore(ruleWeight + weightOffset) + totalOffset;
  const int32_t elapsed = elapsedUsec();
  rawMessage2 = rawMessage;
  // Without a sender IP to judge, or for an authenticated sender, the
  // header stage runs whatever the score; the spam threshold itself stays.
  smtpAuthForcedHeaderStage = senderIps.empty() || !smtpAuthMatch.empty();

  if (!listVerdict && (smtpAuthForcedHeaderStage || firstPass < spamThreshold) &&
      (hamThreshold == 0 || firstPass >= hamThreshold + o.ham_threshold_offset_2) &&
      elapsed < timeBudgetUsec) {
    scannedLength = length;
    unsigned parsed = length;
    if (o.message_scansize > 0 && static_cast<unsigned>(o.message_scansize) < length) {
      parsed = static_cast<unsigned>(o.message_scansize);
    }
    parse.extract_headers_from_buf(headers, text, parsed, std::string());

    takeBodiesFromScan();

    // The scan has usually entered the client address already (as the
    // sender-IP token); it is entered once.
    const bool known = std::find(allIps.begin(), allIps.end(), smtpIp) != allIps.end();
    if (!smtpIp.empty() && !known) {
      allIps.push_back(smtpIp);
      const int copy = parentMessage != nullptr ? parentMessage->ruleSnapshot.index()
                                                : ruleSnapshot.index();
      if (ipListIgnores(smtpIp) || engine->ignoredIp(copy).isIgnored(smtpIp)) {
        smtpIpIgnored = true;
      } else {
        senderIps.push_back(smtpIp);
      }
    }
    if (!engine->homeLanguageList().empty()) {
      detectLanguages(body);
      if (!languages.empty()) {
        const bool english = languages.front() == "en" || languages.front() == "en.utf-8";
        engine->addAssertStat("ASSERTMSGNONENGLISH_", english ? 1 : 0, english ? 0 : 1);
      }
    }
    if (o.extended_rules || o.use_score_offsets || o.enable_fingerprint_cache) {
      compute_messageHash();
      if (messageHash.empty() || messageHash == kEmptyDigest) messageHash = messageHash2;
      const int before = firstPass;
      bool applied = false;
      apply_score_offsets(firstPass, applied);
      totalOffset += firstPass - before;
    }
  }

  if (!verdictFinal && !listVerdict && firstPass < spamThreshold && o.enable_rules) {
    setWordBayesProbGlobal();
    ruleWeight = rules_score(ruleWeight, kFirstPassTarget, true);
    resetRulesIfPinkParent(ruleWeight);
  }

  ruleWeight = hitRuleWeight();
  int k = getNoNetScore(ruleWeight + weightOffset) + totalOffset;
  if (k < spamThreshold && k < kBounceCeiling) {
    isBounce = backscatter_check() != 0;
    if (isBounce) {
      const int m = bounceOffset(o.content_type);
      totalOffset += m;
      k += m;
    }
  }
  if (firstScore != nullptr) *firstScore = k;
  senderIpCount = static_cast<int>(senderIps.size());

  const std::string from = firstHeaderLower(headers, "from");
  const std::string subject = firstHeaderLower(headers, "subject");
  if (senderIpCount < 1 && from.find("mailer-daemon") == std::string::npos &&
      subject.find("cron") == std::string::npos) {
    engine->addAssertStat("ASSERTSENDERIPCOUNT_", 0, 1);
    log->log(8, "ASSERTION_ERROR_LOG: SENDERIP_COUNT is %d\n", senderIpCount);
  } else {
    engine->addAssertStat("ASSERTSENDERIPCOUNT_", 1, 0);
  }
  return 0;
}

int OLMessage::init(const char* header, const char* bodyText, unsigned length) {
  std::string head = header != nullptr ? header : "";
  head += "\r\n";
  int first = 0;
  const int rc = init(&first, head.data(), static_cast<unsigned>(head.size()), false);
  body.clear();

  if (length > 0 && bodyText != nullptr) {
    std::string second;
    splitFirstParts(std::string(bodyText, length), boundaryMarker(headers), body, second);
    if (!second.empty()) bodyAlt = std::move(second);
  }
  getIPAddrs();
  getCountryCodes();
  decodeBodies();

  static const OLPcre kUrl("((https?://|www\\d{0,3}\\.)\\W{0,256}[\\w:\\@\\./\\-]{1,256})", "");
  std::vector<std::vector<std::string>> matches;
  kUrl.match_all(bodyDecoded, matches);
  for (const auto& match : matches) {
    log->log(10, "Inserting url :%s:\n", match[0].c_str());
    ++urlCount;
    ++nonPinkUrlCount;
    headers.emplace("urlsnonpink", match[0]);
  }
  log->log(8, "numurls is:%d:\n", urlCount);
  log->log(8, "numurlsnonpink is:%d:\n", nonPinkUrlCount);
  getDomains();
  if (!engine->homeLanguageList().empty()) detectLanguages(body);
  return rc;
}

}  // namespace Orlinde
