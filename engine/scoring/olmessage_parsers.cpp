// The token parser and the body-part parser of the scan.
#include "scoring/olmessage.h"

#include "core/olengine.h"

namespace Orlinde {

int OLMessage::process_qelsdk_tokens_parser(qel_scanner*, void*, void*, int, const char*, int,
                                            const char*, int, QELSDK_EXTRA_INFO*,
                                            QELSDK_MSG_TRUST_CLASS*) {
  return 0;
}

int OLMessage::process_qelsdk_body_chunk_parser(qel_scanner*, void*, const char*, unsigned, int,
                                                const char*, const char*, const char*,
                                                const char*, int, QELSDK_MSG_TRUST_CLASS*) {
  return 0;
}

}  // namespace Orlinde
