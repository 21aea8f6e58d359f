// OLPinkDomain: the pink-domain list of a rule copy (data set 9): hosts and
// host paths of legitimate senders whose URLs do not count against a
// message.
//
// The list is filled by the reputation layer; until that is attached it is
// empty and pink-lists nothing.
//
// Safe for concurrent use: the inherited lock guards the entries.
#ifndef ORLINDE_ENGINE_REPUTATION_OLPINKDOMAIN_H_
#define ORLINDE_ENGINE_REPUTATION_OLPINKDOMAIN_H_

#include <set>
#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

class OLPinkDomain : public OLThreadSafe {
 public:
  explicit OLPinkDomain(OLLog& log) : log_(log) {}
  OLPinkDomain(const OLPinkDomain&) = delete;
  OLPinkDomain& operator=(const OLPinkDomain&) = delete;

  // Whether the host of `url` (or its host and path) or one of `names` is
  // listed: false for the empty list.
  bool isPink(const std::string& url, const std::set<std::string>& names);
  size_t size() const { return 0; }

 private:
  OLLog& log_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLPINKDOMAIN_H_
