// OLSpfOffsets: the weights of the SPF results (pass, fail, neutral, none,
// softfail, permerror, temperror, for the sender and for the HELO name),
// parsed from the option spf_list.
//
// The weight list is read by the network layer; until that is attached every
// weight is 0, so an SPF result changes no score. parseRecord keeps the text
// it was given.
//
// Safe for concurrent use: the inherited lock guards the text.
#ifndef ORLINDE_ENGINE_NETWORK_OLSPFOFFSETS_H_
#define ORLINDE_ENGINE_NETWORK_OLSPFOFFSETS_H_

#include <cstdint>
#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

class OLSpfOffsets : public OLThreadSafe {
 public:
  explicit OLSpfOffsets(OLLog& log) : log_(log) {}
  OLSpfOffsets(const OLSpfOffsets&) = delete;
  OLSpfOffsets& operator=(const OLSpfOffsets&) = delete;

  // Takes the weight list `text`. Returns false: the weights stay 0.
  bool parseRecord(const std::string& text);
  // The weight of an SPF result name ("pass", "fail", ...; "helo" + name
  // for the HELO check): 0.
  int32_t weight(const std::string& result);
  std::string record();

 private:
  OLLog& log_;
  std::string record_;  // guarded by the inherited lock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLSPFOFFSETS_H_
