// The long and the short scoring summary and the scoring explanation.
#include "scoring/olmessage.h"

#include "core/olengine.h"

namespace Orlinde {

void OLMessage::prepareSummary() {}

}  // namespace Orlinde
