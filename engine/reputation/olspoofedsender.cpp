#include "reputation/olspoofedsender.h"

#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {

void OLSpoofedSender::initFromString(const std::string& text) {
  std::vector<std::vector<std::string>> parsed;
  std::vector<std::string> items;
  OLUtils::split(items, text, ",", false, false);
  for (std::string item : items) {
    OLUtils::trim(item);
    if (item.empty()) continue;
    std::vector<std::string> fields;
    OLUtils::split(fields, item, ":", false, false);
    parsed.push_back(std::move(fields));
  }
  OLThreadSafe::ExclusiveGuard hold(*this);
  entries_.swap(parsed);
  log_.log(8, "OLSpoofedSender: %u entries\n", static_cast<unsigned>(entries_.size()));
}

bool OLSpoofedSender::isSpoofed(const std::string& /*sender*/, const std::string& /*ip*/) {
  return false;
}

size_t OLSpoofedSender::size() {
  OLThreadSafe::SharedGuard hold(*this);
  return entries_.size();
}

std::vector<std::string> OLSpoofedSender::entry(size_t i) {
  OLThreadSafe::SharedGuard hold(*this);
  return i < entries_.size() ? entries_[i] : std::vector<std::string>();
}

}  // namespace Orlinde
