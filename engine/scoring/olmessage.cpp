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

OLMessage::OLMessage(OLEngine& engine) : engine_(engine) { engine_.messageCreated(); }

OLMessage::~OLMessage() { engine_.messageDestroyed(); }

int OLMessage::setSmtpIPaddr(const std::string& ip) {
  smtpIp_ = ip;
  return 0;
}

int OLMessage::setSmtpEnvelope(const std::string& envelope) {
  smtpEnvelope_ = envelope;
  return 0;
}

int OLMessage::computeScore(const char* text, unsigned length, unsigned* score) {
  return engine_.computeScore(text, length, score);
}

int OLMessage::greylistCheck() { return 1; }

int OLMessage::newsletterCheck(const char* text, unsigned /*length*/, int* result) {
  if (text == nullptr || result == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  *result = 0;
  return 0;
}

int OLMessage::getExtraInfo(const char* name, char* /*buffer*/, unsigned* length) {
  if (name == nullptr || length == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return ORLINDE_RC_INVALID_OPTION_KEY;
}

int OLMessage::setOption(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  if (!isSpamThreshold(name)) return ORLINDE_RC_INVALID_OPTION_KEY;
  char* end = nullptr;
  const long v = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || v < 0 || v > 100) return ORLINDE_RC_INVALID_OPTION_VALUE;
  spamThreshold_ = static_cast<int>(v);
  return 0;
}

int OLMessage::getOption(const char* name, char* buffer, unsigned* length) {
  if (name == nullptr || length == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  if (!isSpamThreshold(name)) return ORLINDE_RC_INVALID_OPTION_KEY;
  std::string answer;
  if (spamThreshold_ >= 0) {
    answer = std::to_string(spamThreshold_);
  } else if (engine_.getOption(std::string(kSpamThreshold) + "_value", answer) != 0) {
    answer.clear();
  }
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

int OLMessage::process_qelsdk_envfield_chunk(QELSDK_SCANNER, void*, int, const char*, int) {
  ++events_[0];
  return 0;
}

int OLMessage::process_qelsdk_headers(QELSDK_SCANNER, void*, int, const char*, int) {
  ++events_[1];
  return 0;
}

int OLMessage::process_qelsdk_body_utf8_chunk(QELSDK_SCANNER, void*, const char*, int, int,
                                              const char*, const char*, const char*,
                                              const char*, int, QELSDK_MSG_TRUST_CLASS*) {
  ++events_[2];
  return 0;
}

int OLMessage::process_qelsdk_html_tag_tokens(QELSDK_SCANNER, void*, int, const char*, int,
                                              int) {
  ++events_[3];
  return 0;
}

int OLMessage::process_qelsdk_html_attr(QELSDK_SCANNER, void*, int, const char*, int,
                                        const char*, int, int) {
  ++events_[4];
  return 0;
}

int OLMessage::process_qelsdk_tokens(QELSDK_SCANNER, qel_obf_scanner*, void*, int, const char*,
                                     int, const char*, int, QELSDK_EXTRA_INFO*,
                                     QELSDK_MSG_TRUST_CLASS*) {
  ++events_[5];
  return 0;
}

void OLMessage::addAPIStat(const std::string& name, int result, int count) {
  engine_.addAPIStat(name, result, count);
}

}  // namespace Orlinde
