/*
 * Keeps offsets under lower-cased text keys, either in a hash map or as database records. The
 * diskMode flag decides where add puts an entry, and both routes share the same key check and
 * lower-casing. In disk mode add leaves the map alone, so a caller can walk sortedEntries and pass
 * each entry back to add to move the list to disk.
 */
#include "reputation/oloffsetlist.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/olutils.h"

namespace Orlinde {

std::vector<const OLOffsetList::Entry*> OLOffsetList::sortedEntries() const {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries.size());
  for (const Entry& e : entries) sorted.push_back(&e);
  // A hash map has no useful iteration order, so pointers are sorted instead of copying the
  // entries. They stay valid until their entry is erased or the map is cleared.
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  return sorted;
}

bool OLOffsetList::add(std::string key, int32_t offset) {
  if (key.empty()) return false;
  OLUtils::lowerstring(key);
  if (!diskMode) {
    entries[key] = offset;
    return true;
  }
  // The longest value, -2147483648, takes 11 characters plus the terminator, so 16 bytes hold
  // every 32-bit offset.
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", offset);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return false;
  return OLCdb::cdb_make_add_bl2(cdbWriter, diskPrefix_ + key, text, static_cast<uint32_t>(n)) ==
         0;
}

bool OLOffsetList::remove(std::string key) {
  if (key.empty()) return false;
  OLUtils::lowerstring(key);
  return entries.erase(key) != 0;
}

bool OLOffsetList::lastRecord(const std::string& key, int32_t& offset) const {
  std::vector<std::string> values;
  if (!OLCdb::getAllMatches(cdbPath, diskPrefix_ + key, useMmap, values)) return false;
  // When a key has several records the last value counts: "5" followed by "-3" gives -3.
  offset = static_cast<int32_t>(std::strtol(values.back().c_str(), nullptr, 10));
  return true;
}

}  // namespace Orlinde
