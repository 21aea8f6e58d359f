#include "reputation/oladdresslist.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "foundation/olutils.h"
#include "reputation/oldomainwalk.h"

namespace Orlinde {


bool OLAddressList::add(std::string key, int32_t offset) {
  if (key.empty()) return false;
  OLUtils::lowerstring(key);
  if (!diskMode) {
    entries[key] = offset;
    return true;
  }
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", offset);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return false;
  return OLCdb::cdb_make_add_bl2(cdbWriter, diskPrefix_ + key, text, static_cast<uint32_t>(n)) ==
         0;
}

bool OLAddressList::remove(std::string key) {
  if (key.empty()) return false;
  OLUtils::lowerstring(key);
  return entries.erase(key) != 0;
}

bool OLAddressList::lastRecord(const std::string& key, int32_t& offset) const {
  std::vector<std::string> values;
  if (!OLCdb::getAllMatches(cdbPath, diskPrefix_ + key, useMmap, values)) return false;
  offset = static_cast<int32_t>(std::strtol(values.back().c_str(), nullptr, 10));
  return true;
}

bool OLAddressList::getOffsetCDB(const std::string& key, int32_t& offset, bool exactOnly) const {
  if (key.empty()) return false;
  if (lastRecord(key, offset)) return true;
  if (exactOnly) return false;
  return WalkAddressDomains(key, [&](const std::string& d) { return lastRecord(d, offset); });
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
  const bool found = WalkAddressDomains(key, [&](const std::string& d) {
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
    if (getOffset(address, offset, exactOnly)) {
      matched = address;
      // Negating INT32_MIN would overflow; its negation saturates.
      return offset == INT32_MIN ? INT32_MAX : -offset;
    }
  }
  return 0;
}

}  // namespace Orlinde
