// The scanner bridge: the token scan of the envelope and the message, and the handlers of the scanner events.
#include "scoring/olmessage.h"

#include "core/olengine.h"

namespace Orlinde {

int OLMessage::runQelsdk(const char*, unsigned) { return 0; }

int OLMessage::addin_init(const char*, int length) { return length < 0 ? ORLINDE_RC_INVALID_ARGUMENT : 0; }

int OLMessage::lexAnalysis(qel_scanner*, const std::string&, int, int) { return 0; }

int OLMessage::process_qelsdk_envfield_chunk(QELSDK_SCANNER, void*, int, const char*, int) { return 0; }

int OLMessage::process_qelsdk_headers(QELSDK_SCANNER, void*, int, const char*, int) { return 0; }

int OLMessage::process_qelsdk_body_utf8_chunk(QELSDK_SCANNER, void*, const char*, int, int,
                                              const char*, const char*, const char*,
                                              const char*, int, QELSDK_MSG_TRUST_CLASS*) {
  return 0;
}

int OLMessage::process_qelsdk_html_tag_tokens(QELSDK_SCANNER, void*, int, const char*, int, int) {
  return 0;
}

int OLMessage::process_qelsdk_html_attr(QELSDK_SCANNER, void*, int, const char*, int,
                                        const char*, int, int) {
  return 0;
}

int OLMessage::process_qelsdk_tokens(QELSDK_SCANNER, qel_obf_scanner*, void*, int, const char*,
                                     int, const char*, int, QELSDK_EXTRA_INFO*,
                                     QELSDK_MSG_TRUST_CLASS*) {
  return 0;
}

}  // namespace Orlinde
