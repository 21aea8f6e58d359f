/*
 * Writes the recipient entries to disk in key order.
 */
#include "reputation/olrcptrep.h"

namespace Orlinde {

bool OLRcptRep::toCdb() {
  // Set first, because add would otherwise store to memory.
  diskMode = true;
  for (const Entry* e : sortedEntries()) add(e->first, e->second);
  return true;
}

}  // namespace Orlinde
