// OLIgnoredIp: the ignored-IP list of a rule copy (records "igip" of data
// set 19): relay address ranges that scoring skips when it looks for the
// connecting address in a Received chain. It is an IP range list with the
// fields and behaviour of OLSenderIpRep; the engine keeps it in memory.
//
// An empty list ignores no address.
//
// Thread safety: as OLSenderIpRep (the rule copy's lock).
#ifndef ORLINDE_ENGINE_REPUTATION_OLIGNOREDIP_H_
#define ORLINDE_ENGINE_REPUTATION_OLIGNOREDIP_H_

#include <string>

#include "reputation/olsenderiprep.h"

namespace Orlinde {

class OLIgnoredIp : public OLSenderIpRep {
 public:
  OLIgnoredIp() = default;
  // Whether the dotted IPv4 text `ip` lies in a listed range. A text that
  // is no valid IPv4 address is never ignored.
  bool isIgnored(const std::string& ip) const;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLIGNOREDIP_H_
