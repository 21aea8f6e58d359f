// OLMessage: the per-message object behind a message handle. It is bound to
// one engine for its lifetime and counted by it as a message in flight.
//
// The scoring pass belongs to the scoring layer; until it is attached a
// message keeps what the host sets (SMTP address and envelope, the
// per-message spam threshold) and answers as an engine without rules:
// computeScore initialises an uninitialised engine and reports no rules
// loaded (1009), no extra information exists (1002), the greylist check
// passes (1), the newsletter check finds nothing and DKIM signing fails (1).
//
// One thread at a time.
#ifndef ORLINDE_ENGINE_SCORING_OLMESSAGE_H_
#define ORLINDE_ENGINE_SCORING_OLMESSAGE_H_

#include <cstdint>
#include <string>

#include "qelsdk_handle.h"

namespace Orlinde {

class OLEngine;

class OLMessage {
 public:
  // REQUIRES: `engine` outlives the message.
  explicit OLMessage(OLEngine& engine);
  ~OLMessage();

  OLMessage(const OLMessage&) = delete;
  OLMessage& operator=(const OLMessage&) = delete;

  int setSmtpIPaddr(const std::string& ip);
  int setSmtpEnvelope(const std::string& envelope);
  // 0 with *score set, or an engine result code (1009 without rules).
  int computeScore(const char* text, unsigned length, unsigned* score);
  // 0 temporary failure, 1 pass.
  int greylistCheck();
  int newsletterCheck(const char* text, unsigned length, int* result);
  // 0, 1002 unknown name, 1003 null buffer, 1004 with *length set.
  int getExtraInfo(const char* name, char* buffer, unsigned* length);
  // Only "spam_threshold" (any case; 0..100): 0, 1002, 1003.
  int setOption(const char* name, const char* value);
  int getOption(const char* name, char* buffer, unsigned* length);
  // 0, 1 signing failed, 2 invalid argument, 1004 header buffer too small.
  int dkimSign(const char* buf, unsigned bufLen, const char* secretKey, const char* selector,
               const char* domain, unsigned headerCanon, unsigned bodyCanon, unsigned algorithm,
               int signLen, char* retHeader, int* retHeaderSize);
  // Hands an API statistic to the engine.
  void addAPIStat(const std::string& name, int result, int count);

  // Handlers of the token scanner's events (the engine's callbacks pass
  // their arguments unchanged). The scoring pass consumes them; until it is
  // attached each counts the event and returns 0.
  int process_qelsdk_envfield_chunk(QELSDK_SCANNER scanner, void* ucontext, int field,
                                    const char* text, int len);
  int process_qelsdk_headers(QELSDK_SCANNER scanner, void* ucontext, int field, const char* text,
                             int len);
  int process_qelsdk_body_utf8_chunk(QELSDK_SCANNER scanner, void* ucontext, const char* text,
                                     int len, int contentType, const char* mime,
                                     const char* charset, const char* attachName,
                                     const char* disposeName, int disposeInline,
                                     QELSDK_MSG_TRUST_CLASS* trust);
  int process_qelsdk_html_tag_tokens(QELSDK_SCANNER scanner, void* ucontext, int tag,
                                     const char* text, int len, int closing);
  int process_qelsdk_html_attr(QELSDK_SCANNER scanner, void* ucontext, int attr,
                               const char* name, int nameLen, const char* value, int valueLen,
                               int tag);
  int process_qelsdk_tokens(QELSDK_SCANNER scanner, qel_obf_scanner* extra, void* ucontext,
                            int type, const char* token, int len, const char* orig, int origLen,
                            QELSDK_EXTRA_INFO* info, QELSDK_MSG_TRUST_CLASS* trust);
  // Scanner events received, one counter per handler in the order above.
  static constexpr int kScannerEvents = 6;
  const uint64_t* scannerEvents() const { return events_; }

  const std::string& smtpIp() const { return smtpIp_; }
  const std::string& smtpEnvelope() const { return smtpEnvelope_; }

 private:
  OLEngine& engine_;
  std::string smtpIp_;
  std::string smtpEnvelope_;
  int spamThreshold_ = -1;  // -1: the engine's threshold
  uint64_t events_[kScannerEvents] = {};
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLMESSAGE_H_
