// OLDomainRep: the domain reputation list of a rule copy (data set 12, else
// 8): an offset per listed domain, found also through a parent domain.
//
// The list is filled by the reputation layer; until that is attached it is
// empty and lists no domain.
//
// Safe for concurrent use: the inherited lock guards the entries.
#ifndef ORLINDE_ENGINE_REPUTATION_OLDOMAINREP_H_
#define ORLINDE_ENGINE_REPUTATION_OLDOMAINREP_H_

#include <cstdint>
#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

class OLDomainRep : public OLThreadSafe {
 public:
  explicit OLDomainRep(OLLog& log) : log_(log) {}
  OLDomainRep(const OLDomainRep&) = delete;
  OLDomainRep& operator=(const OLDomainRep&) = delete;

  // True with the offset (and the second value) when `domain` or a parent
  // domain is listed; false, outputs untouched, for the empty list.
  bool getOffset(const std::string& domain, int32_t& offset, int32_t& value2, bool flag);
  size_t size() const { return 0; }

 private:
  OLLog& log_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLDOMAINREP_H_
