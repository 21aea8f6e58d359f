// OLPinkDomain: the pink-domain list of a rule copy (records "pink" of data
// set 9) and the URL check isPink.
//
// The list is an offset list of lower-cased domains (no walk, no dotted
// twin), loaded, merged and moved to disk like the other offset lists; no
// lookup reads it. isPink decides from the set of pink entries the caller
// supplies: a URL is pink when one of its host forms, optionally followed
// by a leading part of its path, is in the set.
//
// Thread safety: the list has none of its own (the rule copy's lock guards
// it); isPink reads only its arguments and runs on many threads at once.
#ifndef ORLINDE_ENGINE_REPUTATION_OLPINKDOMAIN_H_
#define ORLINDE_ENGINE_REPUTATION_OLPINKDOMAIN_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "reputation/oloffsetlist.h"

namespace Orlinde {

class OLLog;

class OLPinkDomain : public OLOffsetList {
 public:
  explicit OLPinkDomain(OLLog& log) : OLOffsetList(""), log_(log) {}

  // Sets disk mode and writes every entry into a new database at `path`.
  // False when it cannot be created.
  // Sets disk mode and starts the database at `path` for a load that
  // streams its records into it; false when the file cannot be created.
  bool beginCdb(const std::string& path);
  bool toCdb(const std::string& path);
  bool finishCdb();
  // Writes "+,pink,offset,key" per entry into the merged data-set file.
  bool phpSerOffsets(const std::string& path);

  // Whether a candidate of `url` is in `pinkSet`. Candidates: for each host
  // form ("." + host, the host, then each parent down to the top-level
  // label), the path cut back at each "/" from the longest form to the
  // empty path. The URL is lower-cased and needs no scheme.
  static bool isPink(const std::string& url, const std::set<std::string>& pinkSet);

 private:
  OLLog& log_;
  std::unique_ptr<OLCdb::cdb_make> ownWriter_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLPINKDOMAIN_H_
