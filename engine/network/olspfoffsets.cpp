/*
 * Turns a comma-separated setting text into an SPF record cache and answers queries by domain from
 * it. parseRecord empties the cache and refills it under the exclusive guard, while the readers
 * take the shared guard, so no reader meets a list that is still being filled. The raw setting
 * text is kept beside the cache under the same lock.
 */
#include "network/olspfoffsets.h"

#include <new>

#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {

bool OLSpfOffsets::parseRecord(const std::string& setting) {
  ExclusiveGuard hold(*this);
  try {
    record_ = setting;
    cache_.clear();
    std::string all = setting;
    OLUtils::trim(all);
    size_t pos = 0;
    while (pos <= all.size() && !all.empty()) {
      size_t comma = all.find(',', pos);
      if (comma == std::string::npos) comma = all.size();
      std::string entry = all.substr(pos, comma - pos);
      // With no comma left this puts pos one past the end, which ends the loop.
      pos = comma + 1;
      OLUtils::trim(entry);
      if (entry.empty()) continue;
      const size_t c1 = entry.find(':');
      const size_t c2 = c1 == std::string::npos ? c1 : entry.find(':', c1 + 1);
      if (c2 == std::string::npos) {
        log_.log(kLogDump, "Warning: invalid SPF setting %s\n", entry.c_str());
        continue;
      }
      std::string domain = entry.substr(0, c1), weights = entry.substr(c1 + 1, c2 - c1 - 1);
      const std::string rec = entry.substr(c2 + 1);
      OLUtils::trim(domain);
      OLUtils::trim(weights);
      if (domain.empty()) {
        log_.log(kLogDump, "Warning: invalid SPF setting. No domain specified. %s\n", entry.c_str());
        continue;
      }
      if (rec.empty()) {
        log_.log(kLogDump, "Warning: invalid SPF setting. No SPF record. %s\n", entry.c_str());
        continue;
      }
      cache_.add(domain, OLSpfData::kTypeRecord, rec, weights, false);
    }
    return !all.empty();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLSpfOffsets::lookup(const std::string& domain, std::string& record) {
  SharedGuard hold(*this);
  std::vector<OLSpfData> entries;
  if (!cache_.getEntry(domain, OLSpfData::kTypeRecord, entries)) return false;
  try {
    record = entries.back().record;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool OLSpfOffsets::getEntry(const std::string& domain, std::vector<OLSpfData>& out) {
  SharedGuard hold(*this);
  return cache_.getEntry(domain, OLSpfData::kTypeRecord, out);
}

std::string OLSpfOffsets::record() {
  SharedGuard hold(*this);
  return record_;
}

}  // namespace Orlinde
