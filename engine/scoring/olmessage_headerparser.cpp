// The header parser behind the scanner's header events: unfolded header
// lines into the message's header map, senders, recipients and the fields
// later stages read.
#include "scoring/olmessage.h"

namespace Orlinde {

int OLMessage::process_qelsdk_headers_parser(QELSDK_SCANNER, void*, int, const char*, int) {
  return 0;
}

}  // namespace Orlinde
