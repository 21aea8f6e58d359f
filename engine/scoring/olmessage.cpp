// The message object's life cycle, the scoring entry points and its small
// operations.
#include "scoring/olmessage.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/olengine.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

constexpr const char* kSpamThreshold = "spam_threshold";

bool isSpamThreshold(const char* name) {
  std::string n = name;
  OLUtils::lowerstring(n);
  return n == kSpamThreshold;
}

}  // namespace

OLMessage::OLMessage(OLEngine& e) : engine(&e) {
  log = &e.engineLog();
  parse.log = log;
  ruleHits[0] = 1;
  engine->messageCreated();
}

OLMessage::~OLMessage() { engine->messageDestroyed(); }

int OLMessage::computeScore(const char* text, unsigned length, unsigned* out) {
  return engine->computeScore(text, length, out);
}

int OLMessage::computeScore(const char* /*header*/, const char* /*body*/, unsigned /*length*/,
                            unsigned* /*out*/) {
  return ORLINDE_RC_NO_RULES;
}

int OLMessage::computeScore(const char* /*text*/, unsigned /*length*/, unsigned* /*out*/,
                            bool /*train*/) {
  return ORLINDE_RC_NO_RULES;
}

int OLMessage::computeScoreWrapper(const char*, const char*, unsigned, int* out, bool, bool) {
  if (out != nullptr) *out = 0;
  return ORLINDE_RC_NO_RULES;
}

int OLMessage::score_dsn() { return 0; }

void OLMessage::getOffsetHash(std::string& hash, std::string& hash2) {
  hash = messageHash.empty() ? messageHash2 : messageHash;
  hash2 = fingerprint2.empty() ? hash : fingerprint2;
}

int OLMessage::word_count(std::string& text) {
  OLUtils::trim(text);
  int words = 0;
  bool inWord = false;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!blank && !inWord) ++words;
    inWord = !blank;
  }
  return words;
}

int OLMessage::greylistCheck() { return 1; }

int OLMessage::newsletterCheck(const char* text, unsigned /*length*/, int* result) {
  if (text == nullptr || result == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  *result = 0;
  return 0;
}

int OLMessage::setOption(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  if (!isSpamThreshold(name)) return ORLINDE_RC_INVALID_OPTION_KEY;
  char* end = nullptr;
  const long v = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || v < 0 || v > 100) return ORLINDE_RC_INVALID_OPTION_VALUE;
  spamThreshold = static_cast<int>(v);
  return 0;
}

int OLMessage::getOption(const char* name, char* buffer, unsigned* length) {
  if (name == nullptr || length == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  if (!isSpamThreshold(name)) return ORLINDE_RC_INVALID_OPTION_KEY;
  const std::string answer = std::to_string(spamThreshold);
  const unsigned needed = static_cast<unsigned>(answer.size() + 1);
  const unsigned have = *length;
  *length = needed;
  if (have < needed) return ORLINDE_RC_BUFFER_TOO_SMALL;
  if (buffer == nullptr) return ORLINDE_RC_INVALID_OPTION_VALUE;
  std::memcpy(buffer, answer.c_str(), needed);
  return 0;
}

int OLMessage::dkimSign(const char* buf, unsigned bufLen, const char* secretKey,
                        const char* /*selector*/, const char* domain, unsigned /*headerCanon*/,
                        unsigned /*bodyCanon*/, unsigned /*algorithm*/, int signLen,
                        char* retHeader, int* retHeaderSize) {
  if (buf == nullptr || bufLen == 0 || secretKey == nullptr || domain == nullptr ||
      retHeader == nullptr || retHeaderSize == nullptr || signLen < -1) {
    return 2;
  }
  return 1;  // no DKIM signer
}

void OLMessage::addAPIStat(const std::string& name, int result, int count) {
  engine->addAPIStat(name, result, count);
}

}  // namespace Orlinde
