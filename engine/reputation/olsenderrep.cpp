#include "reputation/olsenderrep.h"

namespace Orlinde {

bool OLSenderRep::getOffset(const std::string& /*sender*/, int32_t& /*offset*/) { return false; }

}  // namespace Orlinde
