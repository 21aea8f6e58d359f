// OLRcptRep: the recipient reputation list of a rule copy (data set 11,
// else 7): an offset per listed recipient address.
//
// The list is filled by the reputation layer; until that is attached it is
// empty and finds no recipient.
//
// Safe for concurrent use: the inherited lock guards the entries.
#ifndef ORLINDE_ENGINE_REPUTATION_OLRCPTREP_H_
#define ORLINDE_ENGINE_REPUTATION_OLRCPTREP_H_

#include <string>
#include <vector>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLRcptRep : public OLThreadSafe {
 public:
  OLRcptRep() = default;
  OLRcptRep(const OLRcptRep&) = delete;
  OLRcptRep& operator=(const OLRcptRep&) = delete;

  // The offset of the first listed address of `addresses` (non-zero when
  // found) with that address in `hit`; 0 with `hit` untouched when none is
  // listed, which is always the case for the empty list.
  int checkAddresses(const std::vector<std::string>& addresses, std::string& hit, bool flag);
  size_t size() const { return 0; }
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLRCPTREP_H_
