// OLIgnoredIp: the ignored-IP list of a rule copy: relay addresses that
// scoring skips when it looks for the connecting address in a Received
// chain.
//
// The list is filled from its data set by the reputation layer; until that
// is attached it stays empty, and an empty list ignores no address.
//
// Safe for concurrent use: lookups take the inherited lock shared.
#ifndef ORLINDE_ENGINE_REPUTATION_OLIGNOREDIP_H_
#define ORLINDE_ENGINE_REPUTATION_OLIGNOREDIP_H_

#include <cstddef>
#include <set>
#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLIgnoredIp : public OLThreadSafe {
 public:
  OLIgnoredIp() = default;
  // Whether `ip` (address text) is on the list; false for an empty list.
  bool isIgnored(const std::string& ip);
  size_t size();

 private:
  std::set<std::string> addresses_;  // guarded by the inherited lock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLIGNOREDIP_H_
