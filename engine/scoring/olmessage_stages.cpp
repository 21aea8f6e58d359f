// The stage chain that prepares a message for scoring: the token scan and
// the detectors riding on it, the reputation stage, the Lua rule score, the
// pattern pass, the header stage with the score offsets, the first rule pass
// and the bounce test. Each later stage runs only while its result can still
// change the verdict and, for the header stage, while the time budget lasts.
#include <algorithm>
#include <string>
#include <vector>

#include "scoring/olscoringengine.h"
#include "foundation/olpcre.h"
#include "foundation/olutils.h"
#include "network/olrblnode.h"
#include "scoring/olmessage.h"


namespace Orlinde {

namespace {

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
  const OLEngineSettings& o = engine->passOptions();
  parsedMsg.senderIps.clear();
  parsedMsg.urlCount = parsedMsg.nonPinkUrlCount = 0;
  scoreMix.totalOffset = 0;
  scoreMix.ruleWeight = 0.0;
  openLanguageContext();
  parsedMsg.rawMessage.assign(text, length);
  if (passState.startUsec == 0) {
    struct timeval now;
    OLUtils::gettimeofday(&now);
    passState.startSec = static_cast<int>(now.tv_sec);
    passState.startUsec = static_cast<int>(now.tv_usec);
  }
  if (o.enable_extended_phishing_rules && !isNested) borrowLuaMachine();

  runQelsdk(text, length);
  if (!ipListCheckerEnabled()) getCountryCodes();
  parse.get_img_aggregate_info(parsedMsg.imageStats);
  // The stage's batch of DNS query nodes: the host look-ups of the
  // live-feed pseudo-domains are answered into it first.
  std::vector<OLRblNode> dnsBatch;
  add_livefeed_psds(dnsBatch);
  reputationChecks(scoreMix.ruleWeight, scoreMix.totalOffset, false, length == 0);
  if ((scoreMix.totalOffset < 0 || scoreMix.totalOffset > kOffsetDecides) &&
      passState.luaMachine != nullptr) {
    setLuaProcessingMode(o.enable_stat_file ? kLuaStatisticsOnly : kLuaStop);
  }
  const bool domainsInBody = !parsedMsg.bodyDomains.empty();
  engine->recordAssertion("ASSERTDOMAININBODY_", domainsInBody ? 1 : 0, domainsInBody ? 0 : 1);

  bool nonExistent = false, spamBait = false;
  for (const std::string& r : parsedMsg.envelopeRecipients) {
    nonExistent = nonExistent || inCommaList(o.nonexistent_user_list, r);
    spamBait = spamBait || inCommaList(o.spambait_user_list, r);
  }
  if (scanState.scanner != nullptr) {
    scanState.scanner->set_msgscanner_flags(
        nonExistent, spamBait, 0, scoreMix.score >= o.qelsdk_spam_threshold,
        o.qelsdk_ham_threshold >= scoreMix.score, stageVerdicts.lblSpamFlag,
        stageVerdicts.lblHamFlag, stageVerdicts.dnsblSpamFlag, stageVerdicts.dnsblHamFlag,
        stageVerdicts.msgblSpamFlag, stageVerdicts.msgblHamFlag, stageVerdicts.ipListNewsletter,
        scoreMix.ruleWeight >= kRuleThresholdWeight, stageVerdicts.dnsblPinkFlag);
  }
  if (passState.luaMachine != nullptr) luaCalculateScore();
  endScan(o.enable_stat_file ? 0 : 1);
  returnLuaMachine();

  const int h = getNoNetScore(scoreMix.ruleWeight) + scoreMix.totalOffset;
  if (o.enable_psdk && h >= 0 && h < scoreMix.spamThreshold && !scoreMix.listVerdict &&
      length > 1) {
    std::string head;
    if (patternHeaderPart(parsedMsg.rawMessage, head)) {
      head += "\n\n";
      head += parsedMsg.patternBody;
      log->log(kLogDebug + 6, "<---:%s:---->\n", head.c_str());
      runPsdk(head.data(), static_cast<unsigned>(head.size()));
    }
  }
  std::string().swap(parsedMsg.patternBody);
  scoreMix.ruleWeight = 0.0;
  if (o.enable_rules && h >= 0) scoreMix.ruleWeight = hitRuleWeight();

  int firstPass = getNoNetScore(scoreMix.ruleWeight + scoreMix.weightOffset) + scoreMix.totalOffset;
  const int32_t elapsed = elapsedUsec();
  parsedMsg.rawMessage2 = parsedMsg.rawMessage;
  // Without a sender IP to judge, or for an authenticated sender, the
  // header stage runs whatever the score; the spam threshold itself stays.
  passState.smtpAuthForcedHeaderStage =
      parsedMsg.senderIps.empty() || !passState.smtpAuthMatch.empty();

  if (!scoreMix.listVerdict &&
      (passState.smtpAuthForcedHeaderStage || firstPass < scoreMix.spamThreshold) &&
      (scoreMix.hamThreshold == 0 ||
       firstPass >= scoreMix.hamThreshold + o.ham_threshold_offset_2) &&
      elapsed < passState.timeBudgetUsec) {
    parsedMsg.scannedLength = length;
    unsigned parsed = length;
    if (o.message_scansize > 0 && static_cast<unsigned>(o.message_scansize) < length) {
      parsed = static_cast<unsigned>(o.message_scansize);
    }
    parse.extract_headers_from_buf(parsedMsg.headers, text, parsed, std::string());

    takeBodiesFromScan();

    // The scan has usually entered the client address already (as the
    // sender-IP token); it is entered once.
    const bool known = std::find(parsedMsg.allIps.begin(), parsedMsg.allIps.end(),
                                 parsedMsg.smtpIp) != parsedMsg.allIps.end();
    if (!parsedMsg.smtpIp.empty() && !known) {
      parsedMsg.allIps.push_back(parsedMsg.smtpIp);
      const int copy = parentMessage != nullptr ? parentMessage->passState.ruleSnapshot.index()
                                                : passState.ruleSnapshot.index();
      if (ipListIgnores(parsedMsg.smtpIp) ||
          engine->ignoredIpsOf(copy).isIgnored(parsedMsg.smtpIp)) {
        parsedMsg.smtpIpIgnored = true;
      } else {
        parsedMsg.senderIps.push_back(parsedMsg.smtpIp);
      }
    }
    if (!engine->homeLanguageCodes().empty()) {
      detectLanguages(parsedMsg.body);
      if (!parsedMsg.languages.empty()) {
        const bool english =
            parsedMsg.languages.front() == "en" || parsedMsg.languages.front() == "en.utf-8";
        engine->recordAssertion("ASSERTMSGNONENGLISH_", english ? 1 : 0, english ? 0 : 1);
      }
    }
    if (o.extended_rules || o.use_score_offsets || o.enable_fingerprint_cache) {
      compute_messageHash();
      digestSet.fallBackToSecondHash();
      const int before = firstPass;
      bool applied = false;
      apply_score_offsets(firstPass, applied);
      scoreMix.totalOffset += firstPass - before;
    }
  }

  if (!scoreMix.verdictFinal && !scoreMix.listVerdict && firstPass < scoreMix.spamThreshold &&
      o.enable_rules) {
    setWordBayesProbGlobal();
    functions.analyze_image_tags(*this);
    scoreMix.ruleWeight = rules_score(scoreMix.ruleWeight, kFirstPassTarget, true);
    resetRulesIfPinkParent(scoreMix.ruleWeight);
  }

  scoreMix.ruleWeight = hitRuleWeight();
  int k = getNoNetScore(scoreMix.ruleWeight + scoreMix.weightOffset) + scoreMix.totalOffset;
  if (k < scoreMix.spamThreshold && k < kBounceCeiling) {
    scoreMix.isBounce = backscatter_check() != 0;
    if (scoreMix.isBounce) {
      const int m = bounceOffset(o.content_type);
      scoreMix.totalOffset += m;
      k += m;
    }
  }
  if (firstScore != nullptr) *firstScore = k;
  parsedMsg.senderIpCount = static_cast<int>(parsedMsg.senderIps.size());

  const std::string from = firstHeaderLower(parsedMsg.headers, "from");
  const std::string subject = firstHeaderLower(parsedMsg.headers, "subject");
  if (parsedMsg.senderIpCount < 1 && from.find("mailer-daemon") == std::string::npos &&
      subject.find("cron") == std::string::npos) {
    engine->recordAssertion("ASSERTSENDERIPCOUNT_", 0, 1);
    log->log(kLogDebug, "ASSERTION_ERROR_LOG: SENDERIP_COUNT is %d\n", parsedMsg.senderIpCount);
  } else {
    engine->recordAssertion("ASSERTSENDERIPCOUNT_", 1, 0);
  }
  return 0;
}

int OLMessage::init(const char* header, const char* bodyText, unsigned length) {
  std::string head = header != nullptr ? header : "";
  head += "\r\n";
  int first = 0;
  const int rc = init(&first, head.data(), static_cast<unsigned>(head.size()), false);
  parsedMsg.body.clear();

  if (length > 0 && bodyText != nullptr) {
    std::string second;
    splitFirstParts(std::string(bodyText, length), boundaryMarker(parsedMsg.headers),
                    parsedMsg.body, second);
    if (!second.empty()) parsedMsg.bodyAlt = std::move(second);
  }
  getIPAddrs();
  getCountryCodes();
  decodeBodies();

  static const OLPcre kUrl("((https?://|www\\d{0,3}\\.)\\W{0,256}[\\w:\\@\\./\\-]{1,256})", "");
  std::vector<std::vector<std::string>> matches;
  kUrl.match_all(parsedMsg.bodyDecoded, matches);
  for (const auto& match : matches) {
    log->log(kLogDebug + 2, "Inserting url :%s:\n", match[0].c_str());
    ++parsedMsg.urlCount;
    ++parsedMsg.nonPinkUrlCount;
    parsedMsg.headers.emplace("urlsnonpink", match[0]);
  }
  log->log(kLogDebug, "numurls is:%d:\n", parsedMsg.urlCount);
  log->log(kLogDebug, "numurlsnonpink is:%d:\n", parsedMsg.nonPinkUrlCount);
  getDomains();
  if (!engine->homeLanguageCodes().empty()) detectLanguages(parsedMsg.body);
  return rc;
}

}  // namespace Orlinde
