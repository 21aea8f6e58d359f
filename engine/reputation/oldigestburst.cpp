#include "reputation/oldigestburst.h"

namespace Orlinde {

bool OLDigestBurst::isBurst(const std::string& /*digest*/) { return false; }

}  // namespace Orlinde
