// OLIPRanges: IPv4 address ranges mapped to two-letter country codes (data
// set 5) and the engine's blocked-country setting (country codes with score
// offsets).
//
// Data set 5 files are named "ol5.bin.full.<date>" (19-character date) in
// the configuration directory. Each is plain gzip text (no cipher, no
// digest), one range per line: "first,last,cc" with the first and last
// address as decimal numbers (a.b.c.d = a*2^24 + b*2^16 + c*2^8 + d) and a
// two-letter country code in any case. Lines that do not parse, carry a code
// outside the country table, have first > last, or start at or before the
// end of the range kept before them are skipped: the ranges stay ascending
// and disjoint, and of two overlapping lines the first wins.
//
// Addresses of the network checks are numbers in host order (first octet
// most significant).
//
// Safe for concurrent use. Two locks: rangesLock guards `ranges_` (exclusive
// while a file is read or the list changes, shared for look-ups);
// settingLock guards `countrySetting_` (exclusive while the setting is
// parsed, shared for look-ups). No method holds both. `loadedDate_` is
// guarded by loadMutex_, which also serialises initialize(); lock order:
// loadMutex_ before rangesLock. The country tables are built by the
// constructor and read-only afterwards.
#ifndef ORLINDE_ENGINE_NETWORK_OLIPRANGES_H_
#define ORLINDE_ENGINE_NETWORK_OLIPRANGES_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ollog.h"
#include "foundation/olthreadsafe.h"

namespace Orlinde {

// One range: `first` to `last` inclusive, with the index of its country in
// the country table.
struct OLIPRange {
  uint32_t first = 0;
  uint32_t last = 0;
  int countryIndex = 0;
};

// A before B when A ends before B starts.
struct OLIPRangeComparator {
  bool operator()(const OLIPRange& a, const OLIPRange& b) const { return a.last < b.first; }
};

class OLIPRanges {
 public:
  // The data set's base name.
  static constexpr const char* kDataSetName = "ol5.bin";
  // Score offset of a setting entry that names a country without one.
  static constexpr int kDefaultCountryOffset = 100;
  // Ranges reserved before a file is read: about one data-set file.
  static constexpr size_t kReservedRanges = 53000;
  // Entries of the country table.
  static constexpr size_t kCountryCount = 260;

  // `configDir` holds the data-set files; `workDir` the reader markers.
  OLIPRanges(const std::string& configDir, const std::string& workDir, OLLog& log);
  OLIPRanges(const OLIPRanges&) = delete;
  OLIPRanges& operator=(const OLIPRanges&) = delete;

  // Loads the newest full data-set 5 file of the configuration directory.
  // True when it was read (or its date is the one already loaded: nothing
  // is read again); false when there is no full file, its reader marker
  // cannot be created, or reading fails. The loaded date changes only after
  // a successful read, so a failed load is tried again by the next call.
  bool initialize();

  // Replaces the ranges with the lines of the gzip file `path`. False, with
  // the previous ranges kept, when the file does not open or is not whole
  // gzip data.
  bool readCompressedCSV(const std::string& path);
  // Appends the lines of the plain-text file `path`. True when read, or when
  // `path` is the file read by the previous call (nothing is read then);
  // false when it does not open.
  bool readCSV(const std::string& path);
  // Appends one range when `code` (any case) is in the country table,
  // first <= last and the range starts after the last range held. True when
  // appended. REQUIRES: the caller holds rangesLock exclusively (the
  // readers do).
  bool addItem(uint32_t first, uint32_t last, const std::string& code);

  // The country of `address`: true with its lower-case code in `code`
  // (empty when the index has no code), false when no range holds it.
  bool findCountry(std::string& code, uint32_t address);
  // The setting's offset of `code` (any case): false for an empty code or
  // one the setting does not list.
  bool checkCountryCode(const std::string& code, int& offset);
  // The offset of the country of the dotted address `addressText`: false
  // (and `offset` untouched) for an empty text; otherwise `offset` becomes 0
  // and the result is true only when the text is four dot-separated
  // decimal numbers of at most 255, a range holds it and the setting lists
  // its country.
  bool checkCountryIP(const std::string& addressText, int& offset);

  // Rebuilds the setting from "cc[:offset],cc[:offset],...": entries are
  // trimmed, codes lower-cased; an entry without an offset (or with nothing
  // after its ":") gets kDefaultCountryOffset; a later entry for a code
  // replaces an earlier one; entries with an empty code are skipped, entries
  // with a code outside the table or an offset that is not a decimal number
  // are skipped with a warning. Returns true.
  bool parseCountrySetting(const std::string& setting);

  // Sorts the ranges by their first address (they stay disjoint).
  void sortData();
  // Drops every range.
  void clear();
  // Prints "first, last, cc\n" for every range and then "\n" to stdout.
  void dump();

  // Number of ranges held.
  size_t size();
  // The date part of the loaded data-set file ("" before the first load).
  std::string loadedDate();
  // True when `code` (lower case) is in the country table.
  bool isCountryCode(const std::string& code) const { return isoCodes_.count(code) != 0; }

 private:
  // Parses one "first,last,cc" line into `out`; false for a malformed line.
  bool parseLine(const char* line, uint32_t& first, uint32_t& last, std::string& code) const;
  // Appends to `list` as addItem does.
  bool appendRange(std::vector<OLIPRange>& list, uint32_t first, uint32_t last,
                   const std::string& code) const;
  // The first range, in order, whose last address is not below `address`.
  // REQUIRES: rangesLock held.
  std::vector<OLIPRange>::const_iterator find(uint32_t address) const;

  OLLog& log_;
  OLThreadSafe rangesLock;
  OLThreadSafe settingLock;
  std::map<std::string, int> isoCodes_;    // code -> index (1, 2, ...); read-only
  std::map<int, std::string> indexToCode_;  // read-only
  std::string lastCsvPath_;                 // GUARDED_BY(rangesLock)
  std::vector<OLIPRange> ranges_;           // GUARDED_BY(rangesLock)
  std::map<std::string, int> countrySetting_;  // GUARDED_BY(settingLock)
  std::mutex loadMutex_;
  std::string loadedDate_;  // GUARDED_BY(loadMutex_)
  const std::string configDir_;
  const std::string workDir_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLIPRANGES_H_
