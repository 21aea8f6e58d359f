#include "network/oldkim.h"

namespace Orlinde {

int OLDkim::verify(const std::string& /*message*/) { return kNoSignature; }

}  // namespace Orlinde
