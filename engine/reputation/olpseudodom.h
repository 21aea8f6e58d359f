// OLPseudoDom: the pseudo-domain list of a rule copy (data set 17): domain
// transforms that reveal the real domain behind generated names.
//
// The list is built by the reputation layer; until that is attached it
// cannot be used: init() answers false and no domain is transformed.
//
// Safe for concurrent use: the inherited lock guards the entries.
#ifndef ORLINDE_ENGINE_REPUTATION_OLPSEUDODOM_H_
#define ORLINDE_ENGINE_REPUTATION_OLPSEUDODOM_H_

#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

class OLPseudoDom : public OLThreadSafe {
 public:
  explicit OLPseudoDom(OLLog& log) : log_(log) {}
  OLPseudoDom(const OLPseudoDom&) = delete;
  OLPseudoDom& operator=(const OLPseudoDom&) = delete;

  // Prepares the list for data-set version `version`; false: the list
  // cannot be used.
  bool init(const std::string& version);
  // Empties the list and its temporary state.
  void clear();
  void clear_temp();
  // Whether the list can be used (init succeeded): false.
  bool ready() const { return false; }

 private:
  OLLog& log_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLPSEUDODOM_H_
