// OLSpfOffsets: the engine's spf_list setting as an SPF cache of its own:
// comma-separated entries "domain:weights:record" (weights as in
// OLSpfCache, the record may hold further colons). The resolver wrapper
// answers a TXT look-up of a listed domain with its record instead of
// asking DNS, and the weights override the SPF weight settings for it.
//
// Safe for concurrent use: the inherited lock guards the cache (rebuilt by
// the option setter, read by scoring threads through the resolver).
#ifndef ORLINDE_ENGINE_NETWORK_OLSPFOFFSETS_H_
#define ORLINDE_ENGINE_NETWORK_OLSPFOFFSETS_H_

#include <string>
#include <vector>

#include "foundation/olthreadsafe.h"
#include "network/olspfcache.h"

namespace Orlinde {

class OLLog;

class OLSpfOffsets : public OLThreadSafe {
 public:
  explicit OLSpfOffsets(OLLog& log) : log_(log) {}
  OLSpfOffsets(const OLSpfOffsets&) = delete;
  OLSpfOffsets& operator=(const OLSpfOffsets&) = delete;

  // Replaces the cache by the entries of `setting`. Entries without two
  // colons, a domain or a record are skipped with a warning in the log.
  // True when the trimmed setting is not empty.
  bool parseRecord(const std::string& setting);
  // The record of the domain's last listed entry; false when not listed.
  bool lookup(const std::string& domain, std::string& record);
  // The listed entries of the domain (appended); false when not listed.
  bool getEntry(const std::string& domain, std::vector<OLSpfData>& out);
  // The setting text last parsed.
  std::string record();

 private:
  OLLog& log_;
  OLSpfCache cache_;    // guarded by the inherited lock
  std::string record_;  // guarded by the inherited lock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLSPFOFFSETS_H_
