/*
 * Resolves an address to its offset in memory first and, in disk mode, in the database when memory
 * has no answer. checkAddresses passes each address to getOffset, which lower-cases it before
 * either lookup, and stops at the first hit.
 */
#include "reputation/oladdresslist.h"

#include <cstdint>

#include "foundation/olutils.h"
#include "reputation/oldomainwalk.h"

namespace Orlinde {


bool OLAddressList::getOffsetCDB(const std::string& key, int32_t& offset, bool exactOnly) const {
  if (key.empty()) return false;
  if (lastRecord(key, offset)) return true;
  if (exactOnly) return false;
  return WalkAddressDomains(key, [&](std::string_view d) { return lastRecord(std::string(d), offset); });
}

bool OLAddressList::getOffset(std::string key, int32_t& offset, bool exactOnly) const {
  if (key.empty()) return false;
  OLUtils::lowerstring(key);
  const auto exact = entries.find(key);
  if (exact != entries.end()) {
    offset = exact->second;
    return true;
  }
  if (exactOnly) return diskMode && getOffsetCDB(key, offset, true);
  if (key.find('@') == std::string::npos) return false;
  const bool found = WalkAddressDomains(key, [&](std::string_view d) {
    const auto it = entries.find(d);
    if (it == entries.end()) return false;
    offset = it->second;
    return true;
  });
  if (found) return true;
  return diskMode && getOffsetCDB(key, offset, false);
}

int32_t OLAddressList::checkAddresses(const std::vector<std::string>& addresses,
                                      std::string& matched, bool exactOnly) const {
  matched = "none";
  for (const std::string& address : addresses) {
    int32_t offset = 0;
    // A listed offset of 0 is a hit too and ends the search with that address in `matched`. With
    // the first address unlisted and the second at 30, the result is -30.
    if (getOffset(address, offset, exactOnly)) {
      matched = address;
      // Negating INT32_MIN would overflow; its negation saturates.
      return offset == INT32_MIN ? INT32_MAX : -offset;
    }
  }
  return 0;
}

}  // namespace Orlinde
