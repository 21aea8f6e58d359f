// OLSenderRep: the sender reputation list of a rule copy (data set 11, else
// 7): an offset per listed sender address.
//
// The list is filled by the reputation layer; until that is attached it is
// empty and answers "not listed" to every sender.
//
// Safe for concurrent use: the inherited lock guards the entries.
#ifndef ORLINDE_ENGINE_REPUTATION_OLSENDERREP_H_
#define ORLINDE_ENGINE_REPUTATION_OLSENDERREP_H_

#include <cstdint>
#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

class OLSenderRep : public OLThreadSafe {
 public:
  explicit OLSenderRep(OLLog& log) : log_(log) {}
  OLSenderRep(const OLSenderRep&) = delete;
  OLSenderRep& operator=(const OLSenderRep&) = delete;

  // True with the sender's offset when `sender` is listed: never.
  bool getOffset(const std::string& sender, int32_t& offset);
  size_t size() const { return 0; }

 private:
  OLLog& log_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLSENDERREP_H_
