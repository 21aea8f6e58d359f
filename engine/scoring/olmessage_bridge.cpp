// The scanner bridge: the one token scan of the SMTP envelope and the
// message, the dispatch of the scanner's events to the message's parsers
// and the harvest of the detectors that ride on the scan.
//
// The detectors of layers that are not part of the library (the Lua rule
// events beyond raw message chunks, the phrase scanners, language
// detection) are absent: their harvest steps find nothing and
// leave the message's members at their "nothing found" values.
#include <algorithm>
#include <iterator>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "scoring/olscoringengine.h"
#include "foundation/olutils.h"
#include "fuzzy.h"
#include "qelsdk_errors.h"
#include "qelsdk_scanner.h"
#include "qelsdk_tokens.h"
#include "scanner/olqelsdkscanner.h"
#include "scoring/olmessage.h"

namespace Orlinde {

namespace {

// True when the envelope holds the DATA command as a line of its own
// ("DATA" and an optional carriage return before the line feed), the only
// form that ends the envelope in the lexer. "DATA" anywhere else (in a HELO
// name, an address) is text of the envelope and must not keep the engine's
// own DATA line from being fed, or the message would be scanned as envelope.
bool hasDataCommand(const std::string& envelope) {
  for (size_t start = 0; start < envelope.size();) {
    const size_t lf = envelope.find('\n', start);
    if (lf == std::string::npos) return false;  // the lexer needs the line feed
    size_t end = lf;
    if (end > start && envelope[end - 1] == '\r') --end;
    if (envelope.compare(start, end - start, "DATA") == 0) return true;
    start = lf + 1;
  }
  return false;
}

// The body is fed in chunks of at most this many bytes, so that a part in a
// skipped character set can be left out chunk by chunk.
constexpr unsigned kBodyChunk = 128;
// A fed chunk whose first dash or dot lies within this many bytes of its
// start is preceded by the bytes before it when the chunks before it were
// dropped, so that a token cut by the drop is seen whole.
constexpr unsigned kRefeedBytes = 64;
// The sender-like header walk stops when fewer bytes than this remain.
constexpr unsigned kMinHeaderLine = 9;

// Content kinds of the engine's content-action map and their actions.
constexpr int kKindBlank = 0;
constexpr int kKindForward = 1;
constexpr int kKindReply = 2;
constexpr int kKindBounce = 3;
constexpr int kKindAutoReply = 4;
constexpr int kActionBlock = 1;
constexpr int kActionApprove = 2;
// Indexes of OLMessage::contentFlags.
constexpr int kFlagBounce = 0;
constexpr int kFlagForward = 1;
constexpr int kFlagReply = 2;
constexpr int kFlagAutoReply = 3;
constexpr int kFlagBlank = 4;

// A content kind in the order the verdict lines are chosen.
struct ContentKind {
  int flag;
  int kind;
  const char* name;
};
constexpr ContentKind kContentOrder[] = {
    {kFlagBounce, kKindBounce, "BOUNCE"},           {kFlagReply, kKindReply, "REPLY"},
    {kFlagForward, kKindForward, "FORWARD"},        {kFlagBlank, kKindBlank, "BLANK"},
    {kFlagAutoReply, kKindAutoReply, "AUTO_REPLY"},
};

// The header names whose lines the sender-like walk copies into the map.
constexpr std::string_view kSenderLikeHeaders[] = {"sender", "reply-to", "return-path",
                                                   "x-apparently-from"};

bool startsWithNoCase(const char* p, size_t avail, std::string_view prefix) {
  if (avail < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string upperTrimmed(std::string text) {
  OLUtils::trim(text);
  OLUtils::upperstring(text);
  return text;
}

}  // namespace

void OLScanState::ScanEnder::operator()(OLQelsdkScanner* s) const {
  s->end_process_message(1);
  delete s;
}

int OLMessage::runQelsdk(const char* message, unsigned length) {
  if (message == nullptr) length = 0;
  const OLEngineSettings& settings = engine->passOptions();
  scanState.scanSettings = &settings;

  // The statistics filter of this scan, decided once instead of per token.
  scanState.mstatSkipAll = false;
  scanState.mstatSkipIp = false;
  scanState.mstatSkipFeatures.reset();
  for (const std::string& item : settings.ignored_stat_file_tokens.items) {
    const std::string entry = upperTrimmed(item);
    if (entry == "ALL") scanState.mstatSkipAll = true;
    if (entry == "IP") scanState.mstatSkipIp = true;
    for (unsigned f = 0; f < scanState.mstatSkipFeatures.size(); ++f) {
      const char* name = qelsdk_feature_to_string(static_cast<QELSDK_FEATURE_TYPE>(f));
      if (name != nullptr && upperTrimmed(name) == entry) scanState.mstatSkipFeatures.set(f);
    }
  }
  const std::vector<std::string> skipCharsets = engine->skipCharsetList();

  scanState.fuzzy.reset(new OLFuzzy(
      *log, settings.msgbl_digest_func, static_cast<unsigned>(settings.msgbl_digest_mask),
      settings.msgbl_digest_nsc, settings.msgbl_digest_fullmd5, settings.msgbl_digest_bp,
      settings.msgbl_digest_body_central, settings.msgbl_digest_bp_opt,
      settings.msgbl_digest_shingles, settings.msgbl_new_protocol));

  // A scan still open from an earlier call goes back first.
  scanState.scanOwner.reset();
  scanState.scanner = nullptr;
  if (!parsedMsg.envelopeText.empty()) {
    scanState.scanOwner.reset(new OLQelsdkScanner(
        engine->messageStatistics(), this, QELSDK_SCAN_ENVLP, 0, passState.luaMachine, *log));
    scanState.scanner = scanState.scanOwner.get();
    log->log(kLogDebug, "Processing envelope \"%s\"\n", parsedMsg.envelopeText.c_str());
    scanState.scanner->process_chunk(parsedMsg.envelopeText.data(),
                                     static_cast<int>(parsedMsg.envelopeText.size()), this);
    if (!hasDataCommand(parsedMsg.envelopeText))
      scanState.scanner->process_chunk("DATA\r\n", 6, this);
  } else {
    scanState.scanOwner.reset(new OLQelsdkScanner(
        engine->messageStatistics(), this, QELSDK_SCAN_EMAIL, 0, passState.luaMachine, *log));
    scanState.scanner = scanState.scanOwner.get();
  }
  if (!parsedMsg.smtpIp.empty()) {
    scanState.scanner->post_token(THESENDERIP, parsedMsg.smtpIp.data(),
                                  static_cast<int>(parsedMsg.smtpIp.size()));
  }

  // The head: up to the empty line (LF CR LF or LF LF), fed whole so that
  // the Lua machine's message-chunk callback sees the head but never the
  // body.
  unsigned bodyStart = 0;
  const unsigned headEnd = OLParsedMessage::headEndLineFeed(message, length, 0);
  if (headEnd < length) bodyStart = message[headEnd + 1] == '\r' ? headEnd + 1 : headEnd + 2;
  if (bodyStart > 0) scanState.scanner->process_chunk(message, static_cast<int>(bodyStart), this);

  // The body in small chunks. Once a chunk starts inside a body part, parts
  // in a character set of skip_charset_list are dropped chunk by chunk,
  // except chunks holding a dash or a dot (boundary lines, domains).
  bool charsetCheck = false;
  bool dropped = false;
  for (unsigned pos = bodyStart; pos < length;) {
    const unsigned n = std::min(kBodyChunk, length - pos);
    const char* chunk = message + pos;
    if (scanState.inBodyPart) charsetCheck = true;
    const bool skipped = charsetCheck && !scanState.currentCharset.empty() &&
                         std::find(skipCharsets.begin(), skipCharsets.end(),
                                   scanState.currentCharset) != skipCharsets.end();
    if (skipped) {
      log->log(kLogDebug, "Skipping charsets from skip_charset_list in OLMessage::runQelsdk \n");
      unsigned j = 0;
      while (j < n && chunk[j] != '-' && chunk[j] != '.') ++j;
      if (j == n) {
        dropped = true;
        pos += n;
        continue;
      }
      if (dropped && j < kRefeedBytes) {
        const unsigned back = std::min(kRefeedBytes, pos);
        scanState.scanner->process_chunk(chunk - back, static_cast<int>(back), nullptr);
      }
    } else if (dropped) {
      pos += n;
      continue;
    }
    scanState.scanner->process_chunk(chunk, static_cast<int>(n), nullptr);
    dropped = false;
    pos += n;
  }
  scanState.scanner->process_chunk(nullptr, 0, nullptr);
  scanState.scanner->eof_process_message();

  // Fuzzy digests: each reported metric's text under its number, and the
  // block-list query digests.
  digestSet.vkblFlag = '0';
  bool fullMd5Reported = false;
  std::string* const byMetric[] = {
      &digestSet.digestMsgblTypeZero,  &digestSet.digestMsgbl,
      &digestSet.digestBlueprint,      &digestSet.digestMsgblTypeThree,
      &digestSet.digestFullExtended,   &digestSet.digestBlueprintOptimized,
      &digestSet.digestShingles};
  for (const auto& [metric, digest] : scanState.fuzzy->metricDigestList()) {
    if (metric < 0 || metric >= static_cast<int>(std::size(byMetric))) continue;
    *byMetric[metric] = digest;
    if (metric == FMetric_FullMd5) fullMd5Reported = true;
  }
  digestSet.msgblDigests = scanState.fuzzy->queryDigestList();
  if (settings.enable_msgid_msgbl_type1 && !fullMd5Reported) {
    digestSet.digestMsgbl = digestSet.msgidDigest;
    digestSet.msgblDigests.emplace_back(
        1, settings.msgbl_new_protocol ? digestSet.msgidDigestBinary : digestSet.msgidDigest);
    log->log(kLogDebug, "message_id hash:%s, msgbl type 1 not found\n",
             digestSet.msgidDigest.c_str());
  }
  log->log(kLogDebug, "Blueprint_Optimized_Prehash:%s\n",
           scanState.fuzzy->blueprintTagList().c_str());
  scanState.fuzzy.reset();

  // Phrase results: the spamicity of the area whose phrases count.
  const OLScanState::PhraseAccumulator& acc =
      scanState.phraseAccumulators[scanState.currentArea >= 0 && scanState.currentArea < 3
                                       ? scanState.currentArea
                                       : 0];
  scanState.phraseSpamicity =
      OLUtils::robinsonSpamicity(static_cast<uint32_t>(acc.count), acc.productOneMinusP,
                                 acc.exponentOneMinusP, acc.productP, acc.exponentP);

  // Content actions: the first detected kind (in verdict order) that the
  // rules approve, and the first that they block.
  for (const int action : {kActionApprove, kActionBlock}) {
    for (const ContentKind& k : kContentOrder) {
      if (!parsedMsg.contentFlags[k.flag] || engine->contentActionOf(k.kind) != action) continue;
      if (action == kActionApprove) {
        stageVerdicts.listApproved = true;
        messageOutput.scoringExplanation += std::string(k.name) + " messages are approved\n";
      } else {
        stageVerdicts.listBlocked = true;
        messageOutput.scoringExplanation += std::string(k.name) + " messages are BLOCKED\n";
      }
      break;
    }
  }
  log->log(kLogDebug + 2,
           "Message structure: Bounce:%d,Reply:%d,Forward:%d,Blank:%d,Autoreply:%d\n",
           parsedMsg.contentFlags[kFlagBounce], parsedMsg.contentFlags[kFlagReply],
           parsedMsg.contentFlags[kFlagForward], parsedMsg.contentFlags[kFlagBlank],
           parsedMsg.contentFlags[kFlagAutoReply]);

  // Sender-like header lines, taken as they stand (continuations not
  // joined) from the head.
  unsigned pos = 0;
  while (length - pos >= kMinHeaderLine) {
    const char* line = message + pos;
    const unsigned avail = length - pos;
    if (line[0] == '\n' || (line[0] == '\r' && line[1] == '\n')) break;
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', avail));
    const unsigned lineLen = lf != nullptr ? static_cast<unsigned>(lf - line) : avail;
    for (const std::string_view name : kSenderLikeHeaders) {
      if (lineLen > name.size() && startsWithNoCase(line, lineLen, name) &&
          line[name.size()] == ':') {
        parsedMsg.headers.emplace(std::string(name),
                                  std::string(line + name.size() + 1, lineLen - name.size() - 1));
        break;
      }
    }
    if (lf == nullptr) break;
    pos += lineLen + 1;
  }
  return 0;
}

int OLMessage::endScan(int skipStats) {
  int rc = 0;
  if (scanState.scanOwner != nullptr) {
    rc = scanState.scanOwner->end_process_message(skipStats);
    scanState.scanOwner.reset();
  }
  scanState.scanner = nullptr;
  scanState.scanSettings = nullptr;
  return rc;
}

int OLMessage::addin_init(const char* message, int length) {
  parsedMsg.senderIps.clear();
  parsedMsg.patternBody.clear();
  if (length < 0) return ORLINDE_RC_INVALID_ARGUMENT;
  parsedMsg.bodyTokensSeen = false;
  engine->borrowRuleCopy(passState.ruleSnapshot);
  {
    OLThreadSafe::SharedGuard options(engine->passOptionLock());
    runQelsdk(message, static_cast<unsigned>(length));
    getCountryCodes();
    // The scan is finished here: a scanner left open would never go back
    // to the engine's pool.
    endScan(engine->passOptions().enable_stat_file ? 0 : 1);
  }
  passState.ruleSnapshot.release();
  return 0;
}

int OLMessage::lexAnalysis(qel_scanner*, const std::string&, int, int) {
  // The phrase scanners belong to the phrase layer, which is absent.
  return -1;
}

int OLMessage::process_qelsdk_envfield_chunk(QELSDK_SCANNER, void*, int, const char*, int) {
  return 0;
}

int OLMessage::process_qelsdk_headers(QELSDK_SCANNER scanner, void* ucontext, int field,
                                      const char* text, int len) {
  // An error reported while the field's encoded words were decoded belongs
  // to the field, not to the body part that follows the head.
  scanState.partDecodeReported = false;
  process_qelsdk_headers_parser(scanner, ucontext, field, text, len);
  return 0;
}

int OLMessage::process_qelsdk_decode_error(int code) {
  switch (code) {
    case QELSDK_EDEC_OK:
    case QELSDK_EDEC_NO_OUTPUT:
    case QELSDK_EDEC_NO_INPUT:
    case QELSDK_EDEC_BOUNDARY:
    case QELSDK_EDEC_FLUSH:
    case QELSDK_EDEC_LIMIT:
      break;
    default:
      scanState.partDecodeReported = true;
      break;
  }
  return 0;
}

int OLMessage::process_qelsdk_body_utf8_chunk(QELSDK_SCANNER scanner, void* ucontext,
                                              const char* text, int len, int contentType,
                                              const char* mime, const char* charset,
                                              const char* attachName, const char* disposeName,
                                              int disposeInline, QELSDK_MSG_TRUST_CLASS* trust) {
  process_qelsdk_body_chunk_parser(scanner, ucontext, text,
                                   len > 0 ? static_cast<unsigned>(len) : 0, contentType, mime,
                                   charset, attachName, disposeName, disposeInline, trust);
  return 0;
}

int OLMessage::process_qelsdk_html_tag_tokens(QELSDK_SCANNER, void*, int tag, const char* text,
                                              int len, int closing) {
  if (scanState.fuzzy == nullptr) return 0;
  return scanState.fuzzy->process_blueprint_token(tag, text, len, closing);
}

int OLMessage::process_qelsdk_html_attr(QELSDK_SCANNER, void*, int, const char*, int, const char*,
                                        int, int) {
  return 0;
}

}  // namespace Orlinde
