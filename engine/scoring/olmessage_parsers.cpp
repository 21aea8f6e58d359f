// The statistics filter of tokens, the token parser and the body-part
// parser of the scan: addresses, IP addresses, domains, character sets,
// recipients, URLs and the From display name from the tokens; body texts,
// attachment digests, MIME entries and the bounced message from the decoded
// body parts.
//
// Domains are checked against the rule copy's pseudo-domain list (hosters
// and e-mail hosters) and the site block-list family's ignored domains.
// The family's ignored addresses and the auto-ignore learner are not
// consulted by this build.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "scoring/olscoringengine.h"
#include "foundation/olutils.h"
#include "qelsdk_delivery.h"
#include "qelsdk_errors.h"
#include "qelsdk_iconv.h"
#include "qelsdk_scanner.h"
#include "qelsdk_tokens.h"
#include "network/olrbl.h"
#include "reputation/olpseudodom.h"
#include "scoring/olmessage.h"
#include "scoring/olmessagescanevents.h"

namespace Orlinde {

namespace {

// Body areas whose phrases count.
constexpr int kAreaOther = 0;
constexpr int kAreaPlain = 1;
constexpr int kAreaHtml = 2;
// Bounce states: none, a delivery-status part seen, inside the returned
// message.
constexpr int kBounceStatusSeen = 1;
constexpr int kBounceInReturned = 2;
// A decoded chunk shorter than this is suspect: a second one in a part
// means the part's decoding broke down.
constexpr unsigned kShortChunk = 8;
// Attachment digests read at most these many bytes of a part.
constexpr size_t kDigestBytesLong = 20000;
constexpr size_t kDigestBytesShort = 5000;
// An image of at most this many pixels (height x width) adds no digest to
// the look-up domains.
constexpr uint64_t kTinyImagePixels = 10;
// A phone number is kept only above this obfuscation probability.
constexpr int kPhoneMinProb = 50;
// Image kinds of the image statistics.
constexpr int kImageNone = -1;
constexpr int kImageJpg = 0;
constexpr int kImageGif = 1;
constexpr int kImagePng = 2;

std::string_view view(const char* text, int length) {
  if (text == nullptr || length <= 0) return {};
  return {text, static_cast<size_t>(length)};
}

bool nonEmpty(const char* text) { return text != nullptr && text[0] != '\0'; }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool isTextType(int type) { return type == TEXT_PLAIN_ATTACH || type == TEXT_ATTACH; }

int areaOf(int type) {
  if (isTextType(type)) return kAreaPlain;
  if (type == HTML_ATTACH) return kAreaHtml;
  return kAreaOther;
}

int imageKind(int type) {
  switch (type) {
    case IMG_JPG_ATTACH:
      return kImageJpg;
    case IMG_GIF_ATTACH:
      return kImageGif;
    case IMG_PNG_ATTACH:
      return kImagePng;
    default:
      return kImageNone;
  }
}

// Token types the statistics may leave out when qelsdk_skip_ordinary is on.
constexpr bool isOrdinaryWord(int type) {
  return type == THEWORD || type == THELatinNum || type == THELatinENum ||
         (type >= THELatinBasic && type <= THELatinE) || type == THELatinDigit;
}

constexpr bool isDomainToken(int type) {
  return type == THEDOMAIN || type == THEIPDOMAIN || type == THEHFROMDOMAIN ||
         type == THEDOMAINSEQ || type == THEIPDOMAINSEQ || type == THEDOMAINTEXT;
}

constexpr bool isRecipientToken(int type) {
  return type == THEFOREMAIL || type == THERCPTTOEMAIL || type == THEHLPOSTEMAIL ||
         type == THEHLHELPEMAIL || type == THEHLOWNEREMAIL || type == THEHERRORSTOEMAIL;
}

// Script classes whose words form the From display name.
constexpr bool isScriptWord(int type) { return type >= THELatinNum && type <= THETibetan; }

// Tokens that never enter the feature statistics: words, numbers, times and
// the script classes.
constexpr bool isWordClassByRanges(int type) {
  return (type >= THEWORD && type <= THENoneSpNum) || (type >= THEMONEY && type <= THETIME) ||
         (type >= THELatinNum && type <= THELatinDigit) || type == THEXNUMBER ||
         type == THENumbersSeq || type == THECOLUMN;
}

// The same answer, asked for every token, from one bit per type between the
// first and the last of those types.
constexpr int kWordClassFirst = THEWORD;
constexpr int kWordClassLast = THECOLUMN;
constexpr std::array<uint64_t, (kWordClassLast - kWordClassFirst) / 64 + 1> kWordClassBits = [] {
  std::array<uint64_t, (kWordClassLast - kWordClassFirst) / 64 + 1> bits{};
  for (int t = kWordClassFirst; t <= kWordClassLast; ++t) {
    const int d = t - kWordClassFirst;
    if (isWordClassByRanges(t)) bits[static_cast<size_t>(d / 64)] |= uint64_t{1} << (d % 64);
  }
  return bits;
}();

constexpr bool isWordClass(int type) {
  const unsigned d = static_cast<unsigned>(type) - static_cast<unsigned>(kWordClassFirst);
  return d <= static_cast<unsigned>(kWordClassLast - kWordClassFirst) &&
         ((kWordClassBits[d / 64] >> (d % 64)) & 1) != 0;
}

// Every token type and event number agrees (they lie below 8192).
constexpr bool WordClassBitsAgree() {
  for (int t = -64; t < 8192; ++t) {
    if (isWordClass(t) != isWordClassByRanges(t)) return false;
  }
  return true;
}
static_assert(WordClassBitsAgree(), "the word-class bits are the ranges' answer");

// Dotted IPv4 text with every octet in range (inet_pton's reading).
bool isIpv4(const std::string& text) {
  in_addr addr;
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// Converts `text` from `charset` to UTF-8 in place through the scanner's
// converter pool, the conversion the text parts get before they reach the
// body callback. HTML parts reach it in their own charset, since the HTML
// scanner converts for itself. A charset without a converter (UTF-8, or one
// the pool refuses) leaves the text as it is; a multi-byte sequence cut at
// the end is dropped.
void convertToUtf8(QELSDK handle, const char* charset, std::string& text) {
  if (handle == nullptr || !nonEmpty(charset) || text.empty()) return;
  // Each input byte gives at most 4 output bytes (one code point); the
  // buffer grows if a converter ever writes more.
  if (text.size() > (SIZE_MAX - 16) / 4) return;
  mp_iconv_scan conv;
  std::memset(&conv, 0, sizeof conv);
  if (qelsdk_iconv_lock_utf8(handle, charset, nullptr, &conv) != 0) return;
  if (conv.current == nullptr) {
    qelsdk_iconv_unlock_utf8(handle, &conv, nullptr);
    return;
  }
  std::string out(text.size() * 4 + 16, '\0');
  size_t in = 0;
  size_t produced = 0;
  while (in < text.size()) {
    size_t read = 0;
    size_t written = 0;
    const int rc =
        qelsdk_iconv_decode(&conv, text.data() + in, text.size() - in, out.data() + produced,
                            out.size() - produced, &read, &written);
    in += read;
    produced += written;
    if (rc == QELSDK_EDEC_NO_OUTPUT && out.size() <= (SIZE_MAX - 16) / 2) {
      out.resize(out.size() * 2 + 16);
      continue;
    }
    if (rc != 0 || read == 0) break;
  }
  qelsdk_iconv_unlock_utf8(handle, &conv, nullptr);
  out.resize(produced);
  text.swap(out);
}

}  // namespace

namespace {

// The debug line of one token event. Out of line: its many arguments stay
// off the frame of the per-token call.
[[gnu::noinline, gnu::cold]] void LogTokenEvent(const OLMessage& m, void* extraScanner, int type,
                                                const char* text, int length,
                                                const QELSDK_EXTRA_INFO* extra) {
  const std::string_view token = view(text, length);
  const int shown = static_cast<int>(token.size());
  const int inAttachment = m.scanState.inAttachment;
  if (extra != nullptr) {
    const OBF_INDEX& o = extra->obf_index_info;
    m.log->log(kLogDebug,
               "tokenType %d, tokenLen %d, inAttach %d,tokenVal :%.*s: extra_info "
               "%d:%d:%d:%d:%d:%d:%d,%d,%d\n",
               type, length, inAttachment, shown, token.data(), o.obf_index, o.spam_index,
               o.obf_count[0], o.obf_count[1], o.obf_count[2], o.obf_count[3], o.obf_count[4],
               extra->prob, extra->extra.ph_info.cc);
  } else if (extraScanner != nullptr) {
    m.log->log(kLogDebug,
               "tokenType %d, tokenLen %d, inAttach %d,tokenVal :%.*s: extra_scanner %p\n", type,
               length, inAttachment, shown, token.data(), extraScanner);
  } else if (!token.empty() && type != THEHRFDATEX) {
    m.log->log(kLogDebug, "tokenType %d, tokenLen %d, inAttach %d,tokenVal :%.*s:\n", type, length,
               inAttachment, shown, token.data());
  } else {
    m.log->log(kLogDebug, "tokenType %d, tokenLen %d, inAttach %d\n", type, length, inAttachment);
  }
}

// No word-class type is one the typed-token parser below acts on: a word
// skips it whole. (The From name is made of script words, all of the word
// class, and read in the word's own path.)
constexpr bool WordClassHasNoTypedRule() {
  for (int t = kWordClassFirst; t <= kWordClassLast; ++t) {
    if (!isWordClass(t)) continue;
    switch (t) {
      case THEBODY: case THEOF: case THEBODYEND: case THESENDERIP: case THEIP:
      case THERECVFRBEG: case THEBYDOMAIN: case THEFIELD: case THEFIELDEND:
      case THERFC822START: case THERFC822END: case THEURL: case THEPHONE: case THECHARSET:
      case THEFROMEMAIL: case THEINVFROMEMAIL: case THEHEADERTOEMAIL: case THERCPTTOUSER:
      case THEMAIL: case THESUBJECT: case THESUBJEND:
        return false;
      default:
        if (isRecipientToken(t) || isDomainToken(t)) return false;
    }
  }
  for (int t = -64; t < 8192; ++t) {
    if (isScriptWord(t) && !isWordClass(t)) return false;
  }
  return true;
}
static_assert(WordClassHasNoTypedRule(), "a word-class token has a typed-token rule");

}  // namespace

// The token parser's rules for every type outside the word class: IP
// addresses, domains, addresses, URLs, character sets, fields and the
// body and subject marks. Out of line: a word, the commonest token, needs
// none of it. Answers whether the token counts as an ordinary word for
// qelsdk_skip_ordinary (a sender IP after the first).
[[gnu::noinline]] bool OLMessage::parseTypedToken(qel_scanner* scanner, int type,
                                                  std::string_view token,
                                                  QELSDK_EXTRA_INFO* extra) {
  const int shown = static_cast<int>(token.size());
  const OLEngineSettings* settings = scanState.scanSettings;
  const bool scanAttach = settings != nullptr && settings->scan_attachments;
  const bool attachmentOff = scanState.inAttachment && !scanAttach;
  bool ordinary = isOrdinaryWord(type);

  switch (type) {
    case THEBODY:
      scanState.domainText.clear();
      scanState.partText.clear();
      scanState.partClosed = false;
      scanState.inBodyPart = true;
      break;
    case THEOF:
    case THEBODYEND:
      scanState.currentCharset.clear();
      getDomainsFromBodySection(scanState.domainText.data(),
                                static_cast<unsigned>(scanState.domainText.size()));
      scanState.inBodyPart = false;
      break;
    case THESENDERIP:
    case THEIP: {
      if (type == THESENDERIP) {
        if (scanState.firstSenderIpSeen) ordinary = true;
        scanState.firstSenderIpSeen = true;
      }
      if (attachmentOff || token.empty()) break;
      std::string ip(token);
      if (!contains(parsedMsg.allIps, ip)) parsedMsg.allIps.push_back(ip);
      if (!isIpv4(ip) || OLUtils::ip2int(ip) == 0) {
        parsedMsg.smtpIpIgnored = true;
        break;
      }
      if (engine->ignoredIpsOf(passState.ruleSnapshot.index()).isIgnored(ip)) {
        parsedMsg.smtpIpIgnored = true;
        break;
      }
      if (!contains(parsedMsg.senderIps, ip)) {
        log->log(kLogDebug, "Inserting IP :%s:\n", ip.c_str());
        parsedMsg.lastReceivedLine.clear();
        parsedMsg.senderIps.push_back(std::move(ip));
      }
      break;
    }
    case THERECVFRBEG:
      parsedMsg.receivedByDomain.clear();
      break;
    case THEBYDOMAIN:
      parsedMsg.receivedByDomain.assign(token);
      break;
    case THEFIELD:
      if (token == "From" && settings != nullptr && settings->force_from_name) {
        log->log(kLogDebug, "\nFROMNAME:From Field Beginning\n");
        scanState.inFromField = true;
      }
      break;
    case THEFIELDEND:
      if (scanState.inFromField) {
        log->log(kLogDebug, "\nFROMNAME: From Field End. From Name: %s\n",
                 parsedMsg.fromName.c_str());
        scanState.inFromField = false;
        if (!parsedMsg.fromName.empty()) {
          const std::string digest = OLUtils::getMD5(parsedMsg.fromName);
          parsedMsg.queryDomains.push_back(digest + "-from");
          log->log(kLogDebug, "\nFROMNAME: From Name MD5: %s\n", digest.c_str());
        }
      }
      break;
    case THERFC822START:
      if (scanState.bounceState == kBounceStatusSeen) scanState.bounceState = kBounceInReturned;
      break;
    case THERFC822END:
      scanState.bounceState = 0;
      break;
    case THEURL: {
      if (attachmentOff) break;
      if (qelsdk_get_url_tag(scanner) == QELSDK_TAG_HTML) break;
      ++parsedMsg.urlCount;
      parsedMsg.headers.emplace("urls", std::string(token));
      break;
    }
    case THEPHONE:
      if (attachmentOff || extra == nullptr || extra->prob <= kPhoneMinProb) break;
      if ((scanState.bodyStarted || scanState.inSubject) && !token.empty() &&
          !contains(parsedMsg.queryDomains, token)) {
        parsedMsg.queryDomains.emplace_back(token);
        log->log(kLogDebug, "Inserting phone number :%.*s:\n", shown, token.data());
      }
      break;
    case THECHARSET: {
      std::string charset(token);
      OLUtils::lowerstring(charset);
      if (!contains(parsedMsg.charsets, charset)) parsedMsg.charsets.push_back(charset);
      scanState.currentCharset = std::move(charset);
      break;
    }
    case THEFROMEMAIL:
    case THEINVFROMEMAIL:
      log->log(kLogDebug, "In process_qelsdk_tokens() .... FROMEMAIL is :%.*s:\n", shown,
               token.data());
      parsedMsg.headers.emplace("from", std::string(token));
      break;
    case THEHEADERTOEMAIL:
      parsedMsg.envelopeRecipients.emplace_back(token);
      parsedMsg.recipients.emplace_back(token);
      log->log(kLogDebug, "Inserting rcptto :%.*s:\n", shown, token.data());
      break;
    case THERCPTTOUSER:
      log->log(kLogDebug, "RCPTUSER:%.*s\n", shown, token.data());
      break;
    case THEMAIL:
      takeEmailPseudoDomain(token);
      break;
    default:
      if (isRecipientToken(type)) {
        parsedMsg.recipients.emplace_back(token);
        log->log(kLogDebug, "Inserting rcptto :%.*s:\n", shown, token.data());
      } else if (isDomainToken(type)) {
        takeDomain(type, token, extra);
      }
      break;
  }

  if (type == THEURL || type == THEBODY) scanState.bodyStarted = true;
  if (type == THESUBJECT) scanState.inSubject = true;
  if (type == THESUBJEND) scanState.inSubject = false;
  return ordinary;
}

// Inlined into process_qelsdk_tokens below, its only caller, which runs for
// every token of the scan: the second call's frame and argument moves are
// saved. A word, the commonest token, takes the short path; the rules of
// the other types are out of line.
[[gnu::always_inline]] inline int OLMessage::process_qelsdk_tokens_parser(
    qel_scanner* scanner, void* extraScanner, void* /*context*/, int type, const char* text,
    int length, const char* /*raw*/, int /*rawLength*/, QELSDK_EXTRA_INFO* extra,
    QELSDK_MSG_TRUST_CLASS* trust) {
  if (log->verbosity.load(std::memory_order_relaxed) >= kLogDebug) [[unlikely]] {
    LogTokenEvent(*this, extraScanner, type, text, length, extra);
  }
  if (type == THECHAR) return 0;

  if (scanState.fuzzy != nullptr) scanState.fuzzy->process_token(type, text, length);
  // The phrase scanners belong to an absent layer; the phrase analysis
  // answers at once without them, so the token is not copied for it.
  if (scanState.bodyStarted) parsedMsg.bodyTokensSeen = true;
  // Without a language context the count has nothing to do.
  if (langCtx != nullptr) countLanguageWord(type, text, length);

  const std::string_view token = view(text, length);
  bool ordinary;
  if (isWordClass(type)) {
    ordinary = isOrdinaryWord(type);
    if (scanState.inFromField && !token.empty() && isScriptWord(type))
      parsedMsg.fromName.append(token);
  } else {
    ordinary = parseTypedToken(scanner, type, token, extra);
  }

  const OLEngineSettings* settings = scanState.scanSettings;
  if (settings != nullptr && settings->qelsdk_skip_ordinary != 0 && ordinary && !token.empty()) {
    if (trust != nullptr) trust->trust = MSG_SKIPTOKEN;
    return MSG_SKIPTOKEN;
  }
  return 0;
}

// Inlined into process_qelsdk_tokens, its only caller, like the parser.
[[gnu::always_inline]] inline int OLMessage::process_qelsdk_tokens_mstat(
    int type, QELSDK_MSG_TRUST_CLASS* trust) {
  const unsigned feature = static_cast<unsigned>(type) % 256u;
  bool skip = false;
  if (type == THEDOMAIN && !scanState.inBodyPart) {
    skip = true;
  } else if (scanState.mstatSkipAll || scanState.mstatSkipFeatures.test(feature)) {
    if (log->verbosity.load(std::memory_order_relaxed) >= kLogDebug) {
      const char* name = qelsdk_feature_to_string(static_cast<QELSDK_FEATURE_TYPE>(feature));
      if (name != nullptr)
        log->log(kLogDebug, "Ignoring mstat token %s with tokenType: %d\n", name, type);
    }
    skip = true;
  } else if (type == THESENDERIP && scanState.mstatSkipIp) {
    skip = true;
  }
  if (!skip) return 0;
  if (trust != nullptr) trust->trust = MSG_SKIPTOKEN;
  return MSG_SKIPTOKEN;
}

namespace {

// The token event of `m`: the statistics filter, then the token parser.
// Inlined into process_qelsdk_tokens and into the scanner's token callback,
// which so reaches the filter and the parser without a call of its own for
// every token.
[[gnu::always_inline]] inline int TokenEvent(OLMessage& m, QELSDK_SCANNER scanner,
                                             qel_obf_scanner* extra, void* ucontext, int type,
                                             const char* token, int len, const char* orig,
                                             int origLen, QELSDK_EXTRA_INFO* info,
                                             QELSDK_MSG_TRUST_CLASS* trust) {
  if (isWordClass(type)) {
    if (trust != nullptr) trust->trust = MSG_SKIPTOKEN;
  } else {
    m.process_qelsdk_tokens_mstat(type, trust);
  }
  return m.process_qelsdk_tokens_parser(scanner, extra, ucontext, type, token, len, orig, origLen,
                                        info, trust);
}

}  // namespace

int OLMessage::process_qelsdk_tokens(QELSDK_SCANNER scanner, qel_obf_scanner* extra, void* ucontext,
                                     int type, const char* token, int len, const char* orig,
                                     int origLen, QELSDK_EXTRA_INFO* info,
                                     QELSDK_MSG_TRUST_CLASS* trust) {
  return TokenEvent(*this, scanner, extra, ucontext, type, token, len, orig, origLen, info, trust);
}

namespace {

// The statistics filter's answer for a single character and the debug line
// of its event, when the filter may turn characters away or the log shows
// debug lines. Out of line: rare.
[[gnu::noinline, gnu::cold]] void SlowCharEvent(OLMessage& m, qel_obf_scanner* extra,
                                                const char* text, int len,
                                                QELSDK_EXTRA_INFO* info,
                                                QELSDK_MSG_TRUST_CLASS* trust) {
  m.process_qelsdk_tokens_mstat(THECHAR, trust);
  if (m.log->verbosity.load(std::memory_order_relaxed) >= kLogDebug) {
    LogTokenEvent(m, extra, THECHAR, text, len, info);
  }
}

}  // namespace

// Defined here, beside the token event it runs, rather than with the other
// scanner callbacks (olmessagescanevents.cpp): a token is the commonest
// event of a scan. A single character (about half of a message's tokens)
// only passes the statistics filter and the debug line: when the filter
// keeps every character and the log shows no debug lines, the event has
// nothing to do, and its test comes first.
int OLMessageScanEvents::token(QELSDK_SCANNER scanner, qel_obf_scanner* extra, void* ucontext,
                               int type, const char* text, int len, const char* orig, int origLen,
                               QELSDK_EXTRA_INFO* info, QELSDK_MSG_TRUST_CLASS* trust) {
  if (ucontext == nullptr) return 0;
  OLMessage& m = *static_cast<OLMessage*>(ucontext);
  if (type == THECHAR) {
    static_assert(!isWordClass(THECHAR) && int{THECHAR} != int{THEDOMAIN} &&
                      int{THECHAR} != int{THESENDERIP},
                  "a character takes only the statistics filter's feature test");
    constexpr unsigned kCharFeature = static_cast<unsigned>(THECHAR) % 256u;
    if (m.scanState.mstatSkipAll || m.scanState.mstatSkipFeatures.test(kCharFeature) ||
        m.log->verbosity.load(std::memory_order_relaxed) >= kLogDebug) [[unlikely]] {
      SlowCharEvent(m, extra, text, len, info, trust);
    }
    return 0;
  }
  TokenEvent(m, scanner, extra, ucontext, type, text, len, orig, origLen, info, trust);
  return 0;
}

void OLMessage::takeDomain(int type, std::string_view token, const QELSDK_EXTRA_INFO* extra) {
  const OLEngineSettings* settings = scanState.scanSettings;
  const int threshold = settings != nullptr ? settings->obfuscated_domain_threshold : 0;
  if (extra != nullptr && extra->prob < threshold) {
    log->log(kLogDebug, "Ignoring obfuscated domain :%.*s: prob %d < thresh %d\n",
             static_cast<int>(token.size()), token.data(), extra->prob, threshold);
    return;
  }
  const bool scanAttach = settings != nullptr && settings->scan_attachments;
  const bool taken = scanState.bodyStarted || scanState.inBodyPart || type == THEHFROMDOMAIN ||
                     type == THEDOMAINTEXT;
  if (!taken || (scanState.inAttachment && !scanAttach) || token.empty()) return;
  if (type == THEHFROMDOMAIN && engine->messageStatistics() != nullptr) {
    unsigned prefix = 0;
    const int rc = engine->messageStatistics()->check_tld(
        token.data(), static_cast<unsigned>(token.size()), &prefix);
    if (rc == 0 && prefix < token.size()) token.remove_prefix(prefix);
  }
  std::string domain(token);
  OLUtils::lowerstring(domain);
  // A hosting domain says nothing about the sites it serves; their
  // pseudo-domains are looked up instead.
  OLPseudoDom* pseudoDom = borrowedPseudoDom();
  if (pseudoDom != nullptr && (pseudoDom->isHoster(domain) || pseudoDom->isEmailHoster(domain))) {
    return;
  }
  OLRbl* family = engine->rblFamily();
  if (family != nullptr && family->isIgnoredDomain(domain)) {
    log->log(kLogDebug, "Ignoring tbody domain :%s:\n", domain.c_str());
    return;
  }
  if (contains(parsedMsg.queryDomains, domain)) return;
  log->log(kLogDebug, "Inserting tbody domain :%s:\n", domain.c_str());
  parsedMsg.bodyDomains[domain] = 7;
  parsedMsg.queryDomains.push_back(std::move(domain));
}

void OLMessage::takeEmailPseudoDomain(std::string_view token) {
  OLPseudoDom* pseudoDom = borrowedPseudoDom();
  if (pseudoDom == nullptr || !pseudoDom->ready()) return;
  // Exactly one at sign, with a user and a domain around it.
  const size_t at = token.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == token.size() ||
      token.find('@', at + 1) != std::string_view::npos) {
    return;
  }
  OLQelsdk* statistics = engine->messageStatistics();
  if (statistics == nullptr) return;
  const std::string_view user = token.substr(0, at);
  std::string_view domain = token.substr(at + 1);
  unsigned prefix = 0;
  if (statistics->check_tld(domain.data(), static_cast<unsigned>(domain.size()), &prefix) != 0) {
    return;
  }
  if (prefix != 0 && prefix < domain.size()) {
    domain.remove_prefix(prefix);
    log->log(kLogDebug, "Extracting Email TLD %.*s\n", static_cast<int>(domain.size()),
             domain.data());
  }
  const std::string registrable(domain);
  if (!pseudoDom->isEmailHoster(registrable)) return;
  std::string pseudo;
  pseudo.reserve(user.size() + 4 + registrable.size());
  pseudo.append(user).append(".AT.").append(registrable);
  if (contains(parsedMsg.queryDomains, pseudo)) return;
  log->log(kLogDebug, "Inserting Email pseudo domain :%s:\n", pseudo.c_str());
  parsedMsg.queryDomains.push_back(std::move(pseudo));
}

OLPseudoDom* OLMessage::borrowedPseudoDom() const {
  const OLMessage* holder = this;
  while (holder->parentMessage != nullptr) holder = holder->parentMessage;
  return holder->passState.ruleSnapshot.borrowed().pseudoDom;
}

int OLMessage::process_qelsdk_body_chunk_parser(qel_scanner* /*scanner*/, void* /*context*/,
                                                const char* chunk, unsigned length, int type,
                                                const char* /*mimeType*/, const char* charset,
                                                const char* attachName, const char* dispositionName,
                                                int isInline, QELSDK_MSG_TRUST_CLASS* trust) {
  if (trust != nullptr) std::memset(trust, 0, sizeof *trust);
  if (chunk == nullptr) length = 0;
  const int area = areaOf(type);
  if (type == DELIVERY_ATTACH) scanState.bounceState = kBounceStatusSeen;
  if (log->verbosity.load(std::memory_order_relaxed) > kLogTraceDetail) {
    log->log(kLogDebug,
             "process_qelsdk_body contype_id %d, charset %s, is_inline %d, bodylen %u, "
             "attach_name %s, dispose_fname %s\n",
             type, charset != nullptr ? charset : "(null)", isInline, length,
             attachName != nullptr ? attachName : "(null)",
             dispositionName != nullptr ? dispositionName : "(null)");
  }
  if (length > 0) {
    if (scanState.partClosed) return 0;
    if (nonEmpty(attachName) || (type == HTML_ATTACH && !parsedMsg.htmlBody.empty()) ||
        (isTextType(type) && !parsedMsg.plainBody.empty()) ||
        (type != UND_ATTACH && type != HTML_ATTACH && !isTextType(type) &&
         type != MULTIPART_ATTACH)) {
      scanState.inAttachment = true;
    }
    if (scanState.partText.empty() && !scanState.inAttachment && !nonEmpty(attachName) &&
        area >= scanState.currentArea) {
      scanState.currentArea = area;
    }
    scanState.partText.append(chunk, length);
    // The decoder hands out a part in pieces as its buffer fills, so a short
    // piece is a sign of damage only when the decoder reported an error.
    if (length >= kShortChunk || !scanState.partDecodeReported) return 0;
    if (!scanState.shortChunkSeen) {
      scanState.shortChunkSeen = true;
      return 0;
    }
    scanState.partDecodeError = true;
    log->log(kLogDebug, "Error in attachment decoding: bodylen %u, attach_name %s\n", length,
             attachName != nullptr ? attachName : "(null)");
    scanState.partClosed = true;
  } else if (scanState.partClosed) {
    // The part was ended early; its closing chunk only re-arms the parser.
    scanState.partClosed = false;
    return 0;
  }
  finishBodyPart(type, charset, attachName, dispositionName);
  return 0;
}

void OLMessage::finishBodyPart(int type, const char* charset, const char* attachName,
                               const char* dispositionName) {
  const OLEngineSettings* settings = scanState.scanSettings;
  std::string& part = scanState.partText;
  const size_t length = part.size();

  unsigned height = 0;
  unsigned width = 0;
  parse.get_img_info(imageKind(type), part.data(),
                     static_cast<int>(std::min<size_t>(length, INT_MAX)), parsedMsg.imageStats,
                     height, width);

  const bool hasName = nonEmpty(attachName);
  const bool hasFile = nonEmpty(dispositionName);
  if ((length >= kShortChunk || scanState.partDecodeError) &&
      (hasName || hasFile || (type >= JAVASCRIPT_ATTACH && type <= POSTCRIPT_ATTACH))) {
    // The short digest's bytes begin the long one's: they are hashed once.
    std::string md5Long, md5Short;
    OLUtils::getMD5OfPrefixes(part.data(), std::min(length, kDigestBytesShort),
                              std::min(length, kDigestBytesLong), md5Short, md5Long);
    const std::string name = hasName ? attachName : "";
    if (!digestSet.digestMd5_5k.empty()) digestSet.digestMd5_5k += ',';
    digestSet.digestMd5_5k += md5Short;
    if (!digestSet.digestAttachNameMd5_5k.empty()) digestSet.digestAttachNameMd5_5k += ',';
    digestSet.digestAttachNameMd5_5k += name + ":" + md5Short;
    if (imageKind(type) == kImageNone) {
      parsedMsg.queryDomains.push_back(md5Short);
    } else {
      const uint64_t area = static_cast<uint64_t>(height) * width;
      if (area > kTinyImagePixels) {
        log->log(kLogDebug, "Filtered Image values are: Height %u Width %u Area %llu MD5 %s\n",
                 height, width, static_cast<unsigned long long>(area), md5Short.c_str());
        parsedMsg.queryDomains.push_back(md5Short);
      }
    }
    if (hasFile || hasName) {
      const std::string value = std::string(hasFile ? dispositionName : attachName) +
                                ":0:1:" + std::to_string(length) + ":" + md5Long + ":" + md5Short;
      if (hasFile) parsedMsg.headers.emplace("mime-content-disposition-filename", value);
      log->log(kLogDebug, "mime-content-disposition-filename is -%s-\n", value.c_str());
    }
    if (hasName) {
      parsedMsg.headers.emplace("mime-content-name", attachName);
      log->log(kLogDebug, "mime-content-name is -%s-\n", attachName);
    }
    if (hasName != hasFile || (hasName && std::strcmp(attachName, dispositionName) != 0)) {
      parsedMsg.headers.emplace("name-filename-mismatch", "1");
    }
  }

  if (type == HTML_ATTACH && engine->messageStatistics() != nullptr) {
    convertToUtf8(engine->messageStatistics()->handle(), charset, part);
  }
  if (type == HTML_ATTACH || type == TEXT_PLAIN_ATTACH) {
    if (nonEmpty(charset)) {
      parsedMsg.headers.emplace(
          "mime-content-type",
          std::string(type == HTML_ATTACH ? "text/html" : "text/plain") + "; charset=" + charset);
    }
    reformat_for_psdk(part.data(), static_cast<unsigned>(part.size()));
  }

  // Text kept per part is cut to message_readsize bytes (outside a scan
  // there is no option to cut by).
  if (settings != nullptr) {
    const size_t readSize = static_cast<size_t>(std::max<int32_t>(settings->message_readsize, 0));
    if (part.size() > readSize) part.resize(readSize);
  }

  const bool named = hasName || hasFile;
  const bool scanAttach = settings != nullptr && settings->scan_attachments;
  if (type == HTML_ATTACH || isTextType(type)) {
    std::string& first = type == HTML_ATTACH ? parsedMsg.htmlBody : parsedMsg.plainBody;
    if (!named && first.empty()) first = part;
    if (scanState.inAttachment && scanAttach) parsedMsg.attachmentText = part;
  } else if (type == UND_ATTACH && parsedMsg.bodyFallback.empty()) {
    parsedMsg.bodyFallback = part;
  }
  if (!scanState.inAttachment && (type == HTML_ATTACH || isTextType(type) || type == UND_ATTACH)) {
    scanState.domainText = part;
  }
  if (scanState.bounceState == kBounceInReturned) {
    parsedMsg.bounceText += "\r\nBOUNCE: your undeliverable mail\r\n\r\n";
    parsedMsg.bounceText += part;
  }
  scanState.shortChunkSeen = false;
  scanState.partDecodeError = false;
  scanState.partDecodeReported = false;
}

void OLMessage::takeBodiesFromScan() {
  if (!parsedMsg.htmlBody.empty()) {
    parsedMsg.body = parsedMsg.htmlBody;
    parsedMsg.bodyAlt = parsedMsg.plainBody;
  } else {
    parsedMsg.body = parsedMsg.plainBody;
    parsedMsg.bodyAlt.clear();
  }
  if (parsedMsg.body.empty()) parsedMsg.body = parsedMsg.bodyFallback;
  parsedMsg.noBody = parsedMsg.body.empty();
  parsedMsg.bodyAttach = parsedMsg.attachmentText;
  decodeBodies();
}

void OLMessage::decodeBodies() {
  for (auto [from, to] :
       {std::pair<const std::string*, std::string*>{&parsedMsg.body, &parsedMsg.bodyDecoded},
        {&parsedMsg.bodyAlt, &parsedMsg.bodyAltDecoded},
        {&parsedMsg.bodyAttach, &parsedMsg.bodyAttachDecoded}}) {
    *to = *from;
    OLUtils::htmlDecode(*to);
    OLUtils::urlDecode(*to);
  }
}

}  // namespace Orlinde
