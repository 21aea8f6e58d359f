// Message digests and fingerprints: the body pre-hash and body hash, the
// link fingerprint, the digest keys of training and the score-offset store,
// the score/date digest with the scan for this system's own score header,
// the digest-burst hand-off and the newsletter check.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/olbytefinder.h"
#include "foundation/ollog.h"
#include "foundation/olpcre.h"
#include "foundation/olthreadsafe.h"
#include "foundation/olutils.h"
#include "scoring/ollockhold.h"
#include "scoring/olmessage.h"
#include "scoring/olscoringengine.h"

namespace Orlinde {

namespace {

// Digests cut to this many hexadecimal digits.
constexpr size_t kShortDigest = 16;
// Bits of burst_detect_mask, in the order the digests are checked.
constexpr int kBurstShingles = 0x40;
constexpr int kBurstMsgbl = 0x02;
constexpr int kBurstBlueprint = 0x04;
constexpr int kBurstBlueprintOptimized = 0x20;
constexpr int kBurstMd5_5k = 0x80;
// A shingles digest is ten pieces of twelve characters.
constexpr size_t kShinglesLength = 120;
constexpr size_t kShinglePiece = 12;
// message_scansize 0: no limit.
constexpr unsigned kNoScanLimit = 1000000000u;

// The head of `body` the digests read: at most message_scansize bytes,
// with HTML entities, outer white space and URL escapes decoded.
std::string digestText(const std::string& body, int32_t scanSize) {
  const size_t limit = scanSize > 0 ? static_cast<size_t>(scanSize) : kNoScanLimit;
  std::string t = body.substr(0, std::min(body.size(), limit));
  OLUtils::htmlDecode(t);
  OLUtils::trim(t);
  OLUtils::urlDecode(t);
  return t;
}

// Whether `text` holds `lower` at `at`, ASCII letter case ignored.
bool HoldsNoCase(const std::string& text, size_t at, std::string_view lower) {
  if (text.size() - at < lower.size()) return false;
  for (size_t k = 0; k < lower.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[k]) return false;
  }
  return true;
}

// The first position in [from, size) holding a decimal digit, or size.
// Eight bytes are tested at a time: a byte below 0x80 whose low seven bits
// plus 0x50 reach 0x80 (at least "0") and plus 0x46 do not (below ":").
size_t firstDigit(const char* data, size_t from, size_t size) {
  size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kLow7 = kOnes * 0x7F;
    constexpr uint64_t kHighs = kOnes * 0x80;
    for (; i + 8 <= size; i += 8) {
      uint64_t w;
      std::memcpy(&w, data + i, 8);
      const uint64_t low = w & kLow7;
      const uint64_t digits = (low + kOnes * 0x50) & ~(low + kOnes * 0x46) & ~w & kHighs;
      if (digits != 0) return i + static_cast<size_t>(std::countr_zero(digits)) / 8;
    }
  }
  while (i < size && !(data[i] >= '0' && data[i] <= '9')) ++i;
  return i;
}

void cut(std::string& digest) {
  if (digest.size() > kShortDigest) digest.resize(kShortDigest);
}

// First value of `name` in `headers`, or null.
const std::string* firstValue(const std::multimap<std::string, std::string>& headers,
                              const char* name) {
  const auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

// Whether `text` at `pos` starts with `prefix` (ASCII case ignored) and at
// least two bytes follow it before `end`.
bool lineStarts(const char* text, unsigned pos, unsigned end, const char* prefix) {
  unsigned i = pos;
  for (const char* p = prefix; *p != '\0'; ++p, ++i) {
    if (i >= end) return false;
    const char c = text[i];
    const char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lc != *p) return false;
  }
  return end - i >= 2;
}

// The position of the first line feed or NUL from `pos` on, or `end`
// (`pos` itself when it lies at or beyond `end`).
unsigned lineEnd(const char* text, unsigned pos, unsigned end) {
  if (pos >= end) return pos;
  const auto* feed = static_cast<const char*>(std::memchr(text + pos, '\n', end - pos));
  const unsigned stop = feed != nullptr ? static_cast<unsigned>(feed - text) : end;
  const auto* nul = static_cast<const char*>(std::memchr(text + pos, '\0', stop - pos));
  return nul != nullptr ? static_cast<unsigned>(nul - text) : stop;
}

// The bytes from `pos` to the next line feed or NUL (or `end`).
std::string restOfLine(const char* text, unsigned pos, unsigned end) {
  return std::string(text + pos, lineEnd(text, pos, end) - pos);
}

}  // namespace

size_t OLMessageDigests::nextLinkStart(const std::string& text, size_t offset, void*) {
  // The stretches between the letters a link can begin with are jumped.
  OLByteFinder starts(text, "hHwW");
  for (size_t at = starts.from(offset); at != std::string::npos; at = starts.from(at + 1)) {
    if (HoldsNoCase(text, at, "http") || HoldsNoCase(text, at, "www")) return at;
  }
  return text.size();
}

size_t OLMessageDigests::nextPhoneStart(const std::string& text, size_t offset, void*) {
  // The byte before the first run of three digits that starts after
  // `offset`. The stretches without digits are jumped eight bytes at a time.
  const char* const data = text.data();
  const size_t size = text.size();
  const auto isDigit = [data](size_t at) { return data[at] >= '0' && data[at] <= '9'; };
  size_t q = offset + 1;
  while (q < size) {
    q = firstDigit(data, q, size);
    if (q + 2 >= size) break;
    if (!isDigit(q + 1)) {
      q += 2;
    } else if (!isDigit(q + 2)) {
      q += 3;
    } else {
      return q - 1;
    }
  }
  return size;
}

const OLRuleCopies::Copy* OLMessage::heldRuleCopy() const {
  const OLMessage* owner = parentMessage != nullptr ? parentMessage : this;
  return owner->passState.ruleSnapshot.copy();
}

const std::string& OLMessage::hashText(const std::string* decoded) {
  OLMessageDigests& d = digestSet;
  if (!d.hashTextReady || d.hashTextPink != passState.pinkRegex) {
    d.hashText = decoded != nullptr
                     ? *decoded
                     : digestText(parsedMsg.body, engine->passOptions().message_scansize);
    replace_pink2(d.hashText);
    d.hashTextPink = passState.pinkRegex;
    d.hashTextReady = true;
  }
  return d.hashText;
}

void OLMessage::compute_messageHash() {
  if (!digestSet.messageHash.empty() && digestSet.messageHash != OLMessageDigests::kEmptyDigest)
    return;
  std::string counted = digestText(parsedMsg.body, engine->passOptions().message_scansize);
  const std::string& t = hashText(&counted);
  const int words = word_count(counted);
  // The groups of every phone-number match, then of every link match, as
  // append_pcre_submatches gathers them; compiled once for all messages.
  static const OLPcre kPhone("[\\W1](\\d{3})\\W{1,3}(\\d{3})\\W{1,3}(\\d{4})", "i");
  static const OLPcre kLinkText(
      "((?:https?://?|www\\d{0,3}\\.)\\W{0,256}[\\w:\\@\\./\\-]{1,256})", "i");
  // Each search starts where a match can: the expressions' first class
  // would otherwise be tried at every blank and sign, and a search that
  // finds nothing more would scan the rest of the text.
  std::string p;
  std::vector<std::vector<std::string>> found;
  const auto gather = [&](const OLPcre& re, auto skip) {
    const int n = re.match_all(t, found, skip, nullptr);
    for (const auto& match : found) {
      for (size_t g = 1; g < match.size(); ++g) p += match[g];
    }
    return n;
  };
  const int phones = gather(kPhone, &OLMessageDigests::nextPhoneStart);
  const int links = gather(kLinkText, &OLMessageDigests::nextLinkStart);
  p += std::to_string(words);
  if (phones > 0 || links > 0) {
    log->log(kLogTraceDetail, "pre_hash is ::%s::\n", p.c_str());
    digestSet.messageHash = OLUtils::getMD5(p);
  } else {
    digestSet.messageHash2 = OLUtils::getMD5(t);
    log->log(kLogTraceDetail, "pre_hash is ::%s::\n", t.c_str());
  }
  cut(digestSet.messageHash);
  cut(digestSet.messageHash2);
}

int OLMessage::compute_messageHash2() {
  if (!digestSet.fingerprint2.empty()) return 2;
  const std::string& t = hashText(nullptr);
  static const OLPcre kLink("(https?://?|www\\d{0,3}\\.)[^\\s>\"']{1,2000}", "i");
  static const OLPcre kHostBreak("[^a-z0-9-.]", "i");
  static const OLPcre kWww("^www\\d{0,256}\\.", "");
  static const OLPcre kDirectory("[^\\/]{1,100}\\/", "");
  std::vector<std::vector<std::string>> links;
  kLink.match_all(t, links, &OLMessageDigests::nextLinkStart, nullptr);
  std::string f;
  for (const auto& link : links) {
    std::string url = link[0];
    OLUtils::lowerstring(url);
    std::map<std::string, std::string> parts;
    OLUtils::parseUrl(parts, url);
    std::string host = parts.count("host") != 0 ? parts["host"] : std::string();
    std::vector<std::string> pieces;
    kHostBreak.split(host, pieces, false);
    if (pieces.size() >= 2) host = pieces[0];
    host = kWww.replace(host, "", 1);
    const std::string path =
        parts.count("path") != 0 ? kDirectory.replace(parts["path"], "-/", -1) : std::string();
    f += host;
    f += path;
  }
  log->log(kLogTraceDetail, "pre_hash2 is ::%s::\n", f.c_str());
  if (f.empty()) return 0;
  digestSet.fingerprint2 = OLUtils::getMD5(f);
  return 1;
}

std::string OLMessage::compute_messageHashHelper(const char* message) {
  compute_messageHash();
  compute_messageHash2();
  getSenders();
  getDomains();
  if (!digestSet.messageHash.empty()) return digestSet.messageHash;
  if (!digestSet.subjectDigest.empty()) return digestSet.subjectDigest;
  if (!parsedMsg.body.empty()) return OLUtils::getMD5(parsedMsg.body);
  return OLUtils::getMD5(std::string(message != nullptr ? message : ""));
}

std::string OLMessage::compute_messageHash(const char* message, unsigned length) {
  return digestKey(nullptr, message, length);
}

std::string OLMessage::compute_messageHash(const char* header, const char* body,
                                           unsigned length) {
  return digestKey(header, body, length);
}

std::string OLMessage::digestKey(const char* header, const char* text, unsigned length) {
  if (text == nullptr || engine->scoringState() != OLScoringEngine::kReady || isNested) {
    return std::string();
  }
  if (engine->borrowRuleCopy(passState.ruleSnapshot) != 0 || !passState.ruleSnapshot) {
    return std::string();
  }
  std::string key;
  {
    OLLockHold options(&engine->passOptionLock(), OLThreadSafe::kShared);
    const OLRuleCopies::Copy* c = passState.ruleSnapshot.copy();
    passState.ruleHolder = &c->holder;
    passState.ruleById = &c->ruleIndex;
    passState.ruleIntMap = &c->patternRuleMap;
    passState.pinkRegex = c->pink.get();
    if (header != nullptr) {
      init(header, text, length);
    } else {
      init(nullptr, text, length, false);
    }
    // The message text up to its first NUL byte is the last fallback.
    const std::string whole(text, ::strnlen(text, length));
    key = compute_messageHashHelper(whole.c_str());
    // The digest of empty input stands for "no message": it is never a key
    // a message is trained or stored under.
    if (key.compare(0, std::strlen(OLMessageDigests::kEmptyDigest),
                    OLMessageDigests::kEmptyDigest) == 0) {
      key.clear();
    }
    options.release();
  }
  passState.ruleHolder = nullptr;
  passState.ruleById = nullptr;
  passState.ruleIntMap = nullptr;
  passState.pinkRegex = nullptr;
  passState.ruleSnapshot.release();
  return key;
}

std::string OLMessage::getFingerPrint2() const { return digestSet.fingerprint2; }

std::string OLMessage::scoredatehash(int score) {
  const std::string* date = firstValue(parsedMsg.headers, "date");
  if (date == nullptr) return std::string();
  std::string d = *date;
  OLUtils::trim(d);
  if (d.empty()) return std::string();
  return OLUtils::getMD5(std::to_string(score) + d + scoreHashKey());
}

std::string OLMessage::scoreHashKey() const { return engine->passOptions().score_hash_key; }

bool OLMessage::checkOrlinde1(const char* text, unsigned length, int& score) {
  if (text == nullptr) return false;
  unsigned i = 0;
  bool lineStart = true;
  while (i < length && text[i] != '\0') {
    if (!lineStart) {
      // The rest of the line is jumped: the scan goes on after its line
      // feed, or ends at a NUL byte or the end of the text.
      const unsigned end = lineEnd(text, i, length);
      if (end == length || text[end] == '\0') break;
      i = end + 1;
      lineStart = true;
      continue;
    }
    const char c = text[i];
    if (c == '\n') break;  // the blank line that ends the head
    if (c == '\r') {  // the CR of a CR LF blank line
      ++i;
      continue;
    }
    if ((c == 'D' || c == 'd') && lineStarts(text, i, length, "date:")) {
      i += 5;
      parsedMsg.headers.emplace("date", restOfLine(text, i, length));
      lineStart = false;
      continue;
    }
    if (c == 'X' || c == 'x') {
      if (lineStarts(text, i, length, "x-orlinde-1:")) {
        i += 12;
        parsedMsg.headers.emplace("x-orlinde-1", restOfLine(text, i, length));
      }
      if (lineStarts(text, i, length, "x-orlinde-score:")) {
        i += 16;
        parsedMsg.headers.emplace("x-orlinde-score", restOfLine(text, i, length));
      }
      lineStart = false;
      continue;
    }
    lineStart = false;
    ++i;
  }
  return getProxyScore(score);
}

bool OLMessage::getProxyScore(int& score) {
  const std::string* scoreText = firstValue(parsedMsg.headers, "x-orlinde-score");
  const std::string* signature = firstValue(parsedMsg.headers, "x-orlinde-1");
  const std::string* date = firstValue(parsedMsg.headers, "date");
  if (scoreText == nullptr || signature == nullptr || date == nullptr || scoreText->empty() ||
      signature->empty() || date->empty()) {
    return false;
  }
  std::string s = *scoreText, sig = *signature, d = *date;
  OLUtils::trim(s);
  OLUtils::trim(sig);
  OLUtils::trim(d);
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  s.resize(digits);
  if (OLUtils::getMD5(s + d + scoreHashKey()) != sig) return false;
  // The header's score is a percentage; longer digit runs are not ours.
  long value = 0;
  for (char c : s) {
    value = value * 10 + (c - '0');
    if (value > 100) return false;
  }
  score = static_cast<int>(value);
  return true;
}

void OLMessage::addDigestToMap() {
  int mask = 0;
  {
    // A nested message runs inside its parent's pass, which holds the
    // option lock shared already; a second claim could deadlock.
    OLLockHold options(isNested ? nullptr : &engine->passOptionLock(), OLThreadSafe::kShared);
    mask = engine->passOptions().burst_detect_mask;
  }
  const std::string& sender = stageVerdicts.burstSender;
  std::string answer;
  bool called = false;
  const auto ask = [&](const std::string& digest) {
    answer = engine->digestBurstAnswer(digest, sender);
    called = true;
  };
  if ((mask & kBurstShingles) != 0 && digestSet.digestShingles.size() == kShinglesLength) {
    for (size_t at = 0; at < kShinglesLength; at += kShinglePiece) {
      ask(digestSet.digestShingles.substr(at, kShinglePiece));
    }
  }
  if ((mask & kBurstMsgbl) != 0 && !digestSet.digestMsgbl.empty()) ask(digestSet.digestMsgbl);
  if ((mask & kBurstBlueprint) != 0 && !digestSet.digestBlueprint.empty()) {
    ask(digestSet.digestBlueprint);
  }
  if ((mask & kBurstBlueprintOptimized) != 0 && !digestSet.digestBlueprintOptimized.empty()) {
    ask(digestSet.digestBlueprintOptimized);
  }
  if ((mask & kBurstMd5_5k) != 0 && !digestSet.digestMd5_5k.empty()) ask(digestSet.digestMd5_5k);
  if (!called) return;
  if (answer == "defer") {
    stageVerdicts.burstDefer = true;
  } else if (answer == "bulk") {
    stageVerdicts.burstBulk = true;
  }
}

int OLMessage::newsletterCheck(const char* text, unsigned length, int* result) {
  log->log(kLogWarning, "Reliability : Inside OLMessage::newsletterCheck\n");
  if (result == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  *result = 0;
  messageOutput.longSummary[0] = '\0';
  messageOutput.shortSummary[0] = '\0';
  if (engine->scoringState() != OLScoringEngine::kReady) return ORLINDE_RC_INVALID_ARGUMENT;
  if (engine->borrowRuleCopy(passState.ruleSnapshot) != 0 || !passState.ruleSnapshot) {
    return ORLINDE_RC_INVALID_ARGUMENT;
  }
  int rc = 0;
  {
    OLLockHold options(&engine->passOptionLock(), OLThreadSafe::kShared);
    const OLEngineSettings& o = engine->passOptions();
    if (!o.dbg_engine_disable) {
      parsedMsg.rawMessage2 = std::string_view();
      if (length == 0 || text == nullptr) {
        rc = ORLINDE_RC_INVALID_ARGUMENT;
      } else {
        parsedMsg.scannedLength = length;
        if (o.message_scansize > 0 && static_cast<unsigned>(o.message_scansize) < length) {
          length = static_cast<unsigned>(o.message_scansize);
        }
        parse.extract_headers_from_buf(parsedMsg.headers, text, length, std::string());
        getIPAddrs();
        getSenders();
        const OLSpoofedSender* list = passState.ruleSnapshot.copy()->spoofedSenders.get();
        if (!parsedMsg.senders.empty() && list != nullptr) {
          const uint32_t address =
              parsedMsg.senderIps.empty() ? 0 : OLUtils::ip2int(parsedMsg.senderIps.front());
          for (const std::string& sender : parsedMsg.senders) {
            int32_t offset = 0;
            if (list->insideRange(address, sender, offset)) {
              *result = offset;
              break;
            }
          }
        }
      }
    }
    options.release();
  }
  passState.ruleSnapshot.release();
  return rc;
}

}  // namespace Orlinde
