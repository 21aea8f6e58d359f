// The SMTP envelope, the client address, header addresses, senders and
// recipients, the relay addresses of the Received chain, and the small text
// services of the later stages (pattern appenders, character sets, the
// custom-rules text, the cut of a returned message).
#include "scoring/olmessage.h"

#include <arpa/inet.h>
#include <pcre.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "scoring/olscoringengine.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// Offset-vector entries of the pattern appenders: room for the whole match
// and 199 groups, three ints each.
constexpr int kAppendOvecSize = 600;

// A Received header names its relays as dotted quads in brackets,
// parentheses or between blanks.
constexpr const char kReceivedIpPattern[] =
    "[\\[\\(\\s]([0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3})[\\]\\)\\s]";

// kReceivedIpPattern compiled and studied once for the process (caseless);
// a compiled pattern is safe for concurrent searches. `re` is null when the
// pattern failed to compile.
struct ReceivedIpPattern {
  pcre* re = nullptr;
  pcre_extra* extra = nullptr;
  ReceivedIpPattern() {
    const char* error = nullptr;
    int errorOffset = 0;
    re = pcre_compile(kReceivedIpPattern, PCRE_CASELESS, &error, &errorOffset, nullptr);
    if (re != nullptr) extra = pcre_study(re, 0, &error);
  }
  ~ReceivedIpPattern() {
    if (extra != nullptr) pcre_free_study(extra);
    if (re != nullptr) pcre_free(re);
  }
  ReceivedIpPattern(const ReceivedIpPattern&) = delete;
  ReceivedIpPattern& operator=(const ReceivedIpPattern&) = delete;
};

const ReceivedIpPattern& receivedIpPattern() {
  static const ReceivedIpPattern pattern;
  return pattern;
}

// An IP address in binary form, for comparing texts that spell one address
// differently ("::1" and "0:0::1").
struct BinaryIp {
  int family = 0;
  unsigned char bytes[16] = {};
  bool operator==(const BinaryIp& o) const {
    return family == o.family &&
           std::memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
  }
};

// Parses an IPv4 or IPv6 address text (IPv6 optionally in brackets) with
// inet_pton, which takes no octet above 255 and no stray characters.
bool parseIp(const std::string& text, BinaryIp& out) {
  std::string t = text;
  OLUtils::trim(t);
  if (t.size() > 1 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  if (t.empty() || t.find('\0') != std::string::npos) return false;
  if (inet_pton(AF_INET, t.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, t.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
    return true;
  }
  return false;
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool isAddressByte(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; }

template <class Seq>
bool contains(const Seq& list, const std::string& item) {
  for (const auto& e : list) {
    if (e == item) return true;
  }
  return false;
}

// Compiles `pattern` with `options` and hands every capture group of every
// successive match in `subject` to take(text, length); counts the matches.
// Each search after the first starts one byte after the previous match.
template <class Take>
void forEachPcreGroup(OLLog* log, const std::string& subject, const std::string& pattern,
                      int options, int& matches, Take take) {
  matches = 0;
  const char* error = nullptr;
  int errorOffset = 0;
  pcre* re = pcre_compile(pattern.c_str(), options, &error, &errorOffset, nullptr);
  if (re == nullptr) {
    log->log(kLogTraceDetail, "FAILED: pcre_compile %s\n", pattern.c_str());
    return;
  }
  std::unique_ptr<pcre, void (*)(void*)> hold(re, pcre_free);
  if (subject.empty()) return;
  int ovec[kAppendOvecSize];
  const int length = static_cast<int>(subject.size());
  int start = 0;
  try {
    while (start < length) {
      const int rc = pcre_exec(re, nullptr, subject.data(), length, start, 0, ovec,
                               kAppendOvecSize);
      // 0 means the groups did not fit the vector; the match still counts
      // and the groups that fit are taken.
      if (rc < 0) break;
      ++matches;
      const int groups = rc == 0 ? kAppendOvecSize / 3 : rc;
      for (int g = 1; g < groups; ++g) {
        // A group that took no part has the empty text.
        if (ovec[2 * g] < 0) {
          take(subject.data(), 0);
        } else {
          take(subject.data() + ovec[2 * g], static_cast<size_t>(ovec[2 * g + 1] - ovec[2 * g]));
        }
      }
      start = ovec[1] + 1;
    }
  } catch (const std::bad_alloc&) {
  }
}

// Whether the connecting address `peer` is on xclient_trusted_proxy_list.
bool xclientProxyTrusted(OLScoringEngine& engine, const std::string& peerText) {
  BinaryIp peer;
  if (!parseIp(peerText, peer)) return false;
  // setSmtpEnvelope runs outside a scoring pass, so the option lock is free
  // to take; a copy is made only for an envelope with an XCLIENT address.
  const OLEngineSettings settings = engine.optionsCopy();
  for (const std::string& item : settings.xclient_trusted_proxy_list.items) {
    BinaryIp proxy;
    if (parseIp(item, proxy) && proxy == peer) return true;
  }
  return false;
}

// The first value of `name` in message order, or null.
const std::string* firstValue(const std::multimap<std::string, std::string>& map,
                              const char* name) {
  const auto it = map.lower_bound(name);
  return it != map.end() && it->first == name ? &it->second : nullptr;
}

}  // namespace

int OLMessage::setSmtpIPaddr(const std::string& ip) {
  log->log(kLogWarning, "OLMessage::setSmtpIPaddr :%s:\n", ip.c_str());
  try {
    parsedMsg.smtpIp = ip;
  } catch (const std::bad_alloc&) {
    parsedMsg.smtpIp.clear();
  }
  OLUtils::trim(parsedMsg.smtpIp);
  return 0;
}

int OLMessage::setSmtpEnvelope(const std::string& envelope) {
  log->log(kLogWarning, "OLMessage::setSmtpEnvelope :%s:\n", envelope.c_str());
  if (envelope.empty()) return 0;
  try {
    parsedMsg.envelopeText = envelope;
    if (parsedMsg.envelopeText.back() != '\n') parsedMsg.envelopeText += '\n';
    std::vector<std::string> lines;
    OLUtils::split(lines, parsedMsg.envelopeText, "\n", true, false);
    for (std::string& line : lines) {
      OLUtils::trim(line);
      std::string key = line.substr(0, 4);
      OLUtils::lowerstring(key);
      if (key == "mail") {
        getAddresses(parsedMsg.envelopeSenders, line);
      } else if (key == "rcpt") {
        getAddresses(parsedMsg.envelopeRecipients, line);
      } else if (key == "helo" || key == "ehlo") {
        if (line.size() > 4 && line[4] == ' ') parsedMsg.heloName = line.substr(5);
      } else if (key == "xcli") {
        std::string word = line.substr(0, 7);
        OLUtils::lowerstring(word);
        if (word == "xclient") extract_xclient_attrs(line);
      }
    }
  } catch (const std::bad_alloc&) {
    // What was taken so far stands.
  }
  return 0;
}

// An XCLIENT line lets a proxy name the client it relays for. Only a
// connecting address the host lists in xclient_trusted_proxy_list may do
// so; from anyone else the line would let the sender choose the address
// that reputation checks judge, so it is ignored with a warning. The
// connecting address is the one set by setSmtpIPaddr before the envelope.
void OLMessage::extract_xclient_attrs(const std::string& line) {
  std::string lowered = line;
  OLUtils::lowerstring(lowered);
  std::vector<std::string> words;
  OLUtils::split(words, lowered, " ", false, true);
  if (words.empty() || words[0] != "xclient") return;
  std::vector<std::string> parts;
  for (size_t i = 1; i < words.size(); ++i) {
    OLUtils::split(parts, words[i], "=", false, false);
    // name, port, proto and helo are known attributes without effect here.
    if (parts.size() < 2 || parts[0] != "addr") continue;
    std::string address = parts[1];
    if (!xclientProxyTrusted(*engine, parsedMsg.smtpIp)) {
      log->log(kLogWarning,
               "OLMessage::extract_xclient_attrs: XCLIENT ADDR :%s: from untrusted client :%s: "
               "ignored\n",
               address.c_str(), parsedMsg.smtpIp.c_str());
      continue;
    }
    // The protocol writes IPv6 client addresses with an "IPV6:" tag.
    if (startsWith(address, "ipv6:")) address.erase(0, 5);
    BinaryIp ip;
    if (!parseIp(address, ip)) {
      log->log(
          kLogWarning,
          "OLMessage::extract_xclient_attrs: XCLIENT ADDR :%s: is not an IP address, ignored\n",
          parts[1].c_str());
      continue;
    }
    setSmtpIPaddr(address);
  }
}

void OLMessage::getAddresses(std::vector<std::string>& list, const std::string& text) {
  const size_t at = text.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == text.size()) return;
  size_t start = at;
  while (start > 0) {
    const unsigned char c = static_cast<unsigned char>(text[start - 1]);
    if (std::isspace(c) || c == '<') break;
    --start;
  }
  size_t end = at + 1;
  while (end < text.size() && isAddressByte(static_cast<unsigned char>(text[end]))) ++end;
  try {
    std::string address = text.substr(start, end - start);
    OLUtils::lowerstring(address);
    if (contains(list, address)) return;
    list.push_back(address);
    log->log(kLogDebug, "Inserting address :%s:\n", address.c_str());
  } catch (const std::bad_alloc&) {
  }
}

bool OLMessage::getAddressesFromHeader(std::multimap<std::string, std::string>& map,
                                       const std::string& name, std::vector<std::string>& list) {
  if (name.empty()) return false;
  const auto range = map.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) getAddresses(list, it->second);
  return true;
}

void OLMessage::getSenders() {
  if (!parsedMsg.senders.empty()) return;
  try {
    parsedMsg.senders = parsedMsg.envelopeSenders;
    const std::string* from = firstValue(parsedMsg.headers, "from");
    parsedMsg.senders.push_back(from != nullptr ? *from : std::string());
    log->log(kLogDebug, "In getsenders(): FROMEMAIL value is :%s:\n",
             parsedMsg.senders.back().c_str());
    for (const char* name : {"sender", "reply-to", "return-path", "x-apparently-from"}) {
      if (const std::string* value = firstValue(parsedMsg.headers, name))
        getAddresses(parsedMsg.senders, *value);
    }
    const std::string* subject = firstValue(parsedMsg.headers, "subject");
    digestSet.subjectDigest =
        OLUtils::getMD5(subject != nullptr ? *subject : std::string()).substr(0, 16);
  } catch (const std::bad_alloc&) {
  }
}

int OLMessage::getRecipients(std::vector<std::string>& list) {
  for (const char* name : {"to", "cc", "resent-to", "resent-cc"}) {
    const auto range = parsedMsg.headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) getAddresses(list, it->second);
  }
  return 1;
}

void OLMessage::getIPAddrs() {
  parsedMsg.senderIps.clear();
  parsedMsg.allIps.clear();
  OLIgnoredIp& ignored = engine->ignoredIpsOf(
      passState.ruleSnapshot ? passState.ruleSnapshot.index() : engine->currentRuleCopyIndex());
  try {
    if (!parsedMsg.smtpIp.empty()) {
      parsedMsg.allIps.push_back(parsedMsg.smtpIp);
      if (ignored.isIgnored(parsedMsg.smtpIp)) {
        parsedMsg.smtpIpIgnored = true;
      } else {
        parsedMsg.senderIps.push_back(parsedMsg.smtpIp);
      }
    }
    const ReceivedIpPattern& pattern = receivedIpPattern();
    if (pattern.re == nullptr) return;
    int ovec[kAppendOvecSize];
    BinaryIp parsed;
    const auto range = parsedMsg.headers.equal_range("received");
    for (auto it = range.first; it != range.second; ++it) {
      const std::string& value = it->second;
      int offset = 0;
      while (offset < static_cast<int>(value.size())) {
        const int rc = pcre_exec(pattern.re, pattern.extra, value.data(),
                                 static_cast<int>(value.size()), offset, 0, ovec, kAppendOvecSize);
        if (rc < 2) break;
        const std::string address(value, static_cast<size_t>(ovec[2]),
                                  static_cast<size_t>(ovec[3] - ovec[2]));
        offset = ovec[1] + 1;
        // Four groups of up to three digits may still be no address
        // ("300.1.2.3", "01.2.3.4"): such texts are skipped.
        if (!parseIp(address, parsed)) {
          log->log(kLogDebug, "Skipping invalid relay address :%s:\n", address.c_str());
          continue;
        }
        if (!contains(parsedMsg.allIps, address)) parsedMsg.allIps.push_back(address);
        if (ignored.isIgnored(address)) {
          parsedMsg.smtpIpIgnored = true;
        } else if (!contains(parsedMsg.senderIps, address)) {
          parsedMsg.senderIps.push_back(address);
        }
      }
    }
  } catch (const std::bad_alloc&) {
  }
}

int OLMessage::append_pcre_headers(std::multimap<std::string, std::string>& map,
                                   const std::string& name, const std::string& subject,
                                   const std::string& pattern, int options) {
  int matches = 0;
  forEachPcreGroup(log, subject, pattern, options, matches, [&](const char* text, size_t length) {
    map.emplace(name, std::string(text, length));
  });
  return matches;
}

int OLMessage::append_pcre_submatches(std::string& out, const std::string& subject,
                                      const std::string& pattern) {
  int matches = 0;
  forEachPcreGroup(log, subject, pattern, PCRE_CASELESS, matches,
                   [&](const char* text, size_t length) { out.append(text, length); });
  return matches;
}

int OLMessage::checkSkippedCharset() {
  std::vector<std::string> skipped;
  OLUtils::split(skipped, engine->passOptions().skip_charset_list, ",", false, false);
  for (std::string& s : skipped) {
    OLUtils::trim(s);
    OLUtils::lowerstring(s);
  }
  std::string lowered;
  for (const std::string& charset : parsedMsg.charsets) {
    lowered = charset;
    OLUtils::lowerstring(lowered);
    if (!lowered.empty() && contains(skipped, lowered)) return 1;
  }
  return 0;
}

std::string OLMessage::getCharsetsAsString() const {
  std::string out;
  OLUtils::join(out, parsedMsg.charsets, ",");
  return out;
}

// The numbers are the ham and spam phrase counts of the scan and the phrase
// list's size. Rule copies carry no phrase list in this build, so the
// summary is the one of a copy without one.
void OLMessage::prepareCustomRulesBuf() { messageOutput.customRulesText = "0:0:0"; }

void OLMessage::rawparse_bounce_buffer(const char* message, unsigned length, std::string& out) {
  if (message == nullptr || length <= 3) return;
  // End of the outer head: the first LF LF or LF CR LF after byte 0.
  const unsigned headEnd = OLParsedMessage::headEndLineFeed(message, length, 1);
  if (headEnd >= length || length < 9 || headEnd >= length - 9) return;
  // The first line that starts with "received:" (any case) after it, while
  // at least 9 bytes remain.
  unsigned received = 0;
  for (unsigned i = headEnd + 1; i + 9 <= length; ++i) {
    if (message[i - 1] != '\n') continue;
    if (strncasecmp(message + i, "received:", 9) == 0) {
      received = i;
      break;
    }
  }
  if (received == 0) return;
  // Back to the nearest blank line (LF LF or LF CR LF) before it that lies
  // more than 3 bytes after the outer head; the returned message is taken
  // from that blank line on.
  for (unsigned b = received - 1; b > headEnd + 3; --b) {
    if (message[b] != '\n') continue;
    if (message[b + 1] == '\n' || (message[b + 1] == '\r' && message[b + 2] == '\n')) {
      try {
        out.append(message + b + 1, length - b - 1);
      } catch (const std::bad_alloc&) {
      }
      return;
    }
  }
}

}  // namespace Orlinde
