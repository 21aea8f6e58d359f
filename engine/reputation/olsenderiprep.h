// OLSenderIpRep: the sender-IP reputation list of a rule copy (data set 11,
// else 7): an offset per listed sender address and relay IP pair.
//
// The list is filled by the reputation layer; until that is attached it is
// empty and answers "not listed".
//
// Safe for concurrent use: the inherited lock guards the entries.
#ifndef ORLINDE_ENGINE_REPUTATION_OLSENDERIPREP_H_
#define ORLINDE_ENGINE_REPUTATION_OLSENDERIPREP_H_

#include <cstdint>
#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLSenderIpRep : public OLThreadSafe {
 public:
  OLSenderIpRep() = default;
  OLSenderIpRep(const OLSenderIpRep&) = delete;
  OLSenderIpRep& operator=(const OLSenderIpRep&) = delete;

  // True with the pair's offset when `sender` from `ip` is listed: never.
  bool getOffset(const std::string& sender, const std::string& ip, int32_t& offset);
  size_t size() const { return 0; }
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLSENDERIPREP_H_
