// OLSpfCache: the SPF cache of a rule copy (data set 15): SPF results known
// for sender domains and relay addresses.
//
// The cache is filled by the network layer; until that is attached it is
// empty and knows no result.
//
// Safe for concurrent use: the inherited lock guards the entries.
#ifndef ORLINDE_ENGINE_NETWORK_OLSPFCACHE_H_
#define ORLINDE_ENGINE_NETWORK_OLSPFCACHE_H_

#include <atomic>
#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLSpfCache : public OLThreadSafe {
 public:
  OLSpfCache() = default;
  OLSpfCache(const OLSpfCache&) = delete;
  OLSpfCache& operator=(const OLSpfCache&) = delete;

  // The cached result of `domain` sent from `ip`: false ("not cached").
  bool lookup(const std::string& domain, const std::string& ip, std::string& result);
  void clear();
  size_t size() const { return 0; }

  // Settings the engine writes directly.
  std::atomic<bool> useMmap{false};
  std::atomic<bool> useCdb{false};
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLSPFCACHE_H_
