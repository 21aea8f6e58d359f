// OLDomainRep: the domain reputation list of a rule copy (records "dom" of
// data set 12, else 8): a lower-cased domain to a 16-bit offset and a 16-bit
// second value (1 marks a phishing domain), packed into one 32-bit value.
//
// A domain is listed itself and, through the parent walk, for its
// subdomains. A dotted key ".example.com" also stores "example.com" and
// stops the walk: subdomains of a parent whose dotted key exists do not
// inherit its entry.
//
// Memory mode keeps `entries`; disk mode (after toCdb) writes records into a
// constant database under scrambled keys, the packed value as signed
// decimal, and a lookup that misses in memory goes on in that file.
//
// Thread safety: none of its own. Changes happen on the spare rule copy
// during a reload (one thread); getOffset on the current copy under that
// copy's read lock.
#ifndef ORLINDE_ENGINE_REPUTATION_OLDOMAINREP_H_
#define ORLINDE_ENGINE_REPUTATION_OLDOMAINREP_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "data/olcdb.h"

namespace Orlinde {

class OLLog;

class OLDomainRep {
 public:
  explicit OLDomainRep(OLLog& log) : log_(log) {}
  OLDomainRep(const OLDomainRep&) = delete;
  OLDomainRep& operator=(const OLDomainRep&) = delete;

  // Lists `key` (lower-cased in place) with the low 16 bits of `offset` and
  // of `value2`. False for an empty key or a disk record that fails.
  bool add(std::string& key, int32_t offset, int32_t value2);
  // Erases exactly the lower-cased key from memory (a dotted key alone).
  bool remove(std::string key);
  // True with both values (0..65535) when `key` (compared as given) or a
  // parent domain is listed. `exactOnly` never walks.
  bool getOffset(const std::string& key, int32_t& offset, int32_t& value2, bool exactOnly) const;
  // Sets disk mode and writes every entry into a new constant database at
  // `path` (moved into place by the finish). False when it cannot be
  // created.
  // Sets disk mode and starts the database at `path` for a load that
  // streams its records into it; false when the file cannot be created.
  bool beginCdb(const std::string& path);
  bool toCdb(const std::string& path);
  // Completes the database; the writer is released in every case.
  bool finishCdb();
  void clear() { entries.clear(); }
  // Writes the merged data-set file: "+,dom,offset,key,value2" per entry.
  bool phpSerOffsets(const std::string& path);

  std::map<std::string, uint32_t> entries;  // key -> value2 << 16 | offset
  std::string cdbPath;
  std::unique_ptr<OLCdb::cdb_make> cdbWriter;
  bool useMmap = false;
  bool diskMode = false;

 private:
  bool diskLookup(const std::string& key, int32_t& offset, int32_t& value2) const;

  OLLog& log_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLDOMAINREP_H_
