// OLSpfCache: SPF records and outcome weights per sender domain (several
// entries per domain allowed), held in memory or, in database mode, in a
// constant database that look-ups read instead.
//
// Two uses, kept apart: the SPF cache of a rule copy, filled from data set
// 15 (lines of a protected gzip data-set file, see readLine) and moved into
// the constant database "ol15.bin.tmp" in database mode; and the cache of
// the engine's spf_list setting inside OLSpfOffsets.
//
// Formats (all text):
// - weights text: "name=value" items separated by blanks, names among the
//   fourteen of OLSpfData, values decimal; an empty list is one blank.
// - database value (key: the domain): type ":" weights ":" record, weights
//   in the order ff fp fs fu fn ft fe hf hp hs hu hn ht he, set ones only.
// - data-set line: sign "," "spf" "," domain "," type "," weights ","
//   record, sign "+" (add) or "-" (remove the domain's entries of that
//   type, all of them for type 0); weights in the order fp ff fu fn fs fe
//   ft hp hf hu hn hs he ht, only those set and different from the
//   defaults, each but fp after one blank.
// Domains are lower-cased everywhere.
//
// Thread safety: none of its own. The rule copy's cache is filled under the
// engine's exclusive rule-copy lock and read under the shared one;
// OLSpfOffsets guards its cache with its own lock. Database look-ups open
// the file per call and may run in parallel.
#ifndef ORLINDE_ENGINE_NETWORK_OLSPFCACHE_H_
#define ORLINDE_ENGINE_NETWORK_OLSPFCACHE_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/olcdb.h"
#include "network/olspfdata.h"

namespace Orlinde {

class OLSpfCache {
 public:
  // The database file of the rule copy's cache, in the configuration
  // directory.
  static constexpr const char* kCdbFile = "ol15.bin.tmp";
  // Longest data-set line written, in characters; longer entries are left out.
  static constexpr size_t kMaxLine = 6143;

  OLSpfCache() = default;
  OLSpfCache(const OLSpfCache&) = delete;
  OLSpfCache& operator=(const OLSpfCache&) = delete;

  // Adds an entry; false for an empty domain (or no memory). Double quotes
  // are stripped from both ends of `record`, the weights text parsed.
  // Without `diff` a type-4 entry first replaces the domain's type-4
  // entries. With `diff` (comparing a new full list with the loaded one):
  // a domain whose first entry equals the new one loses all its entries,
  // otherwise the entry is kept aside as added.
  bool add(const std::string& domain, int32_t type, const std::string& record, const std::string& weights,
           bool diff);
  // Erases the domain's entries of `type`; true when the domain had entries.
  bool remove(const std::string& domain, int32_t type);
  // Erases all of the domain's entries; true when some were erased.
  bool remove(const std::string& domain);
  void clear();
  size_t size() const { return entries_.size(); }

  // Appends the domain's entries of `type` to `out`: true when at least one
  // was appended. In database mode reads the database (getEntryCDB).
  bool getEntry(const std::string& domain, int32_t type, std::vector<OLSpfData>& out) const;
  // Replaces `out` by the database's entries of the domain and type; true
  // when some were found and the last one has a record (else `out` is
  // emptied). Values that do not parse are skipped.
  bool getEntryCDB(const std::string& domain, int32_t type, std::vector<OLSpfData>& out) const;

  // Writes every entry into a new database at `path` (built under a
  // temporary name, then renamed) and empties the memory; true also when
  // there is nothing to write (no file is made then).
  bool toCdb(const std::string& path);
  // Writes every entry as data-set lines into a protected gzip file at
  // `path`: the loaded entries with "-" when entries were added in
  // difference mode (else "+"), then the added ones with "+". `defaults`
  // are the weights left out of each line. False on a failed write.
  bool phpSerOffsets(const std::string& path, const OLSpfData::Weights& defaults) const;

  // Applies one data-set line; false (line skipped) when it does not parse.
  bool readLine(std::string_view line, bool diff);
  // Applies every line of a protected gzip data-set file; false when it
  // cannot be read. Lines that do not parse are skipped.
  bool readFile(const std::string& path, bool diff);

  // Sets the weights named in `text` on `entry`; other items are ignored.
  static void parseWeights(const std::string& text, OLSpfData& entry);
  // The weights text of a data-set line.
  static void getWeightsAsString(std::string& out, const OLSpfData& entry, const OLSpfData::Weights& defaults);
  // Appends the database value of `entry` to `out`.
  static void makeCDBValue(const OLSpfData& entry, std::string& out);

  // Database mode settings, written by the engine before data set 15 loads.
  std::string cdbPath;
  bool useCdb = false;
  bool useMmap = false;  // read the database through a mapping

 private:
  std::multimap<std::string, OLSpfData> entries_;
  std::multimap<std::string, OLSpfData> added_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLSPFCACHE_H_
