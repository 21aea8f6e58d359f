#include "reputation/olrcptrep.h"

namespace Orlinde {

bool OLRcptRep::toCdb() {
  diskMode = true;
  for (const auto& [key, offset] : entries) add(key, offset);
  return true;
}

}  // namespace Orlinde
