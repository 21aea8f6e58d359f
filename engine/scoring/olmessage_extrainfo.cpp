// Extra information of a scored message, read by name.
#include "scoring/olmessage.h"

#include "core/olengine.h"

namespace Orlinde {

int OLMessage::getExtraInfo(const char* name, char*, unsigned* length) {
  if (name == nullptr || length == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  return ORLINDE_RC_INVALID_OPTION_KEY;
}

}  // namespace Orlinde
