// The second rule pass and the combination of the rule score with the statistical scores.
#include "scoring/olmessage.h"

#include "core/olengine.h"

namespace Orlinde {

int OLMessage::computeScoreHelper(unsigned, int* out) {
  if (out != nullptr) score = *out;
  return 0;
}

}  // namespace Orlinde
