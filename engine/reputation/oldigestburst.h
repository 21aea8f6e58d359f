// OLDigestBurst: digest burst detection: many messages with the same digest
// arriving within a short time mark a burst.
//
// Digests are counted by the reputation layer; until that is attached no
// digest is counted and no message is part of a burst.
//
// Safe for concurrent use (it keeps no state).
#ifndef ORLINDE_ENGINE_REPUTATION_OLDIGESTBURST_H_
#define ORLINDE_ENGINE_REPUTATION_OLDIGESTBURST_H_

#include <string>

namespace Orlinde {

class OLEngine;
class OLLog;

class OLDigestBurst {
 public:
  OLDigestBurst(OLLog& log, OLEngine* engine) : log_(log), engine_(engine) {}
  OLDigestBurst(const OLDigestBurst&) = delete;
  OLDigestBurst& operator=(const OLDigestBurst&) = delete;

  // Counts one message of `digest` and tells whether it is part of a burst:
  // always false.
  bool isBurst(const std::string& digest);

 private:
  OLLog& log_;
  OLEngine* engine_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLDIGESTBURST_H_
