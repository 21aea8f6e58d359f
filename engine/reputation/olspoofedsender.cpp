/*
 * Judges whether a sender's mail arrives from the addresses listed for it, in two independent
 * halves. The option half parses its setting into numeric ranges once and reports a sender outside
 * them, while the data half keeps each entry as text, in memory or in a constant database, and
 * parses its ranges at every lookup. Both share makeIpRangePair for range texts, and both try the
 * full sender first and then its parent domains. Only the option half takes the lock.
 */
#include "reputation/olspoofedsender.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "reputation/oldomainwalk.h"

namespace Orlinde {

bool OLSpoofedSender::makeIpRangePair(std::pair<uint32_t, uint32_t>& range,
                                      const std::string& text) {
  std::string start = text;
  std::string end;
  std::string prefix;
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash != std::string::npos) {
    start = text.substr(0, dash);
    end = text.substr(dash + 1);
  } else if (slash != std::string::npos) {
    start = text.substr(0, slash);
    prefix = text.substr(slash + 1);
  }
  OLUtils::trim(start);
  const uint32_t s = OLUtils::ip2int(start);
  const uint32_t e = end.empty() ? 0 : OLUtils::ip2int(end);
  const long n = prefix.empty() ? 0 : std::strtol(prefix.c_str(), nullptr, 10);
  // Keeps the shift within 0 to 31 for negative numbers too (-8 becomes 24), because shifting a
  // 32-bit value by 32 or more is undefined. A prefix of 32 becomes 0, as does a missing one, and
  // both take the single-address branch below.
  const unsigned shift = static_cast<unsigned>(((n % 32) + 32) % 32);
  const uint32_t host = 0xffffffffu >> shift;
  if (host == 0xffffffffu) {
    if (s == 0) return false;
    // A missing end, or one read as 0, makes a range of one address. An end below the start is
    // stored as it is and then matches no address.
    range = {s, e != 0 ? e : s};
    return true;
  }
  const uint32_t network = s & ~host;
  if (network == 0) return false;
  range = {network, network | host};
  return true;
}

// The new list is built without the lock and swapped in at the end, so scoring threads see either
// the whole old list or the whole new one. The old entries are freed after the lock is released,
// since `parsed` is declared before the guard.
bool OLSpoofedSender::initFromString(const std::string& setting) {
  std::map<std::string, std::vector<OLSpoofedSenderNode>> parsed;
  std::vector<std::string> items;
  OLUtils::split(items, setting, ",", false, false);
  for (std::string& item : items) {
    OLUtils::trim(item);
    std::vector<std::string> fields;
    OLUtils::split(fields, item, ":", false, false);
    fields.resize(std::max<size_t>(fields.size(), 3));
    std::string& sender = fields[0];
    std::string& rangeText = fields[1];
    std::string& offsetText = fields[2];
    if (sender.empty()) continue;
    OLUtils::lowerstring(sender);
    OLUtils::trim(sender);
    OLUtils::trim(rangeText);
    OLUtils::trim(offsetText);
    if (rangeText.empty()) continue;
    const int32_t offset = offsetText.empty()
                               ? kDefaultOffset
                               : static_cast<int32_t>(std::strtol(offsetText.c_str(), nullptr, 10));
    std::pair<uint32_t, uint32_t> range;
    if (!makeIpRangePair(range, rangeText)) continue;
    // Items that repeat a sender add up: each contributes one more range under the same key.
    parsed[sender].push_back({range.first, range.second, offset});
  }
  OLThreadSafe::ExclusiveGuard hold(lock);
  optionSenders.swap(parsed);
  return true;
}

size_t OLSpoofedSender::optionSenderCount() {
  OLThreadSafe::SharedGuard hold(lock);
  return optionSenders.size();
}

bool OLSpoofedSender::outsideRange(int32_t& offset, uint32_t address, const std::string& key,
                                   bool& listed) const {
  offset = kNoOffset;
  const auto it = optionSenders.find(key);
  if (it == optionSenders.end()) return false;
  listed = true;
  for (const OLSpoofedSenderNode& node : it->second) {
    if (node.first <= address && address <= node.last) {
      offset = 0;
      listed = false;
      return false;
    }
    // Starting from kNoOffset lets a negative offset win as well. Outside two ranges with offsets
    // 50 and 80 the answer is 80; inside either of them the early return above has already reset
    // it to 0.
    if (node.offset > offset) offset = node.offset;
  }
  return true;
}

bool OLSpoofedSender::query(int32_t& offset, uint32_t address, std::string sender,
                            bool& listed) const {
  offset = 0;
  listed = false;
  OLUtils::lowerstring(sender);
  int32_t o = 0;
  bool l = false;
  // A false answer covers both "not listed" and "inside a range", so a match on the full address
  // does not end the search: a parent domain listed with other ranges can still report the sender.
  if (outsideRange(o, address, sender, l)) {
    offset = o;
    listed = l;
    return true;
  }
  return WalkAddressDomains(sender, [&](std::string_view view) {
    const std::string candidate(view);
    int32_t co = 0;
    bool cl = false;
    if (!outsideRange(co, address, candidate, cl)) return false;
    offset = co;
    listed = cl;
    return true;
  });
}

bool OLSpoofedSender::queryAll(int32_t& offset, const std::string& ip,
                               const std::vector<std::string>& senders) {
  // Held across the whole loop, because query and outsideRange read optionSenders without locking.
  OLThreadSafe::SharedGuard hold(lock);
  const uint32_t address = OLUtils::ip2int(ip);
  offset = kNoOffset;
  bool result = false;
  for (const std::string& sender : senders) {
    int32_t o = 0;
    bool listed = false;
    if (!query(o, address, sender, listed)) continue;
    if (o > offset) offset = o;
    // Only the first spoofed sender sets the result and is logged; later ones can still raise the
    // offset.
    if (!result) {
      result = listed;
      if (listed) log_.log(kLogTraceDetail, "Found spoofed sender: %s, ip: %s\n", sender.c_str(), ip.c_str());
    }
  }
  return result;
}

bool OLSpoofedSender::add(std::string sender, const std::string& offsetText,
                          const std::string& rangesText) {
  if (sender.empty()) return false;
  OLUtils::lowerstring(sender);
  const std::string value = offsetText + "," + rangesText;
  if (diskMode) {
    return OLCdb::cdb_make_add_bl2(cdbWriter.get(), sender, value.data(),
                                   static_cast<uint32_t>(value.size())) == 0;
  }
  dataSenders[sender] = value;
  return true;
}

bool OLSpoofedSender::remove(std::string sender) {
  if (sender.empty()) return false;
  OLUtils::lowerstring(sender);
  return dataSenders.erase(sender) != 0;
}

// `offset` is written only on a match, so insideRangeFrom can go on to the next candidate with the
// caller's value untouched.
bool OLSpoofedSender::isIpInRanges(uint32_t address, const std::string& value, int32_t& offset) {
  std::vector<std::string> pieces;
  OLUtils::split(pieces, value, ",", false, false);
  if (pieces.size() < 2) return false;
  std::vector<std::string> ranges;
  OLUtils::split(ranges, pieces[1], ":", false, false);
  for (const std::string& text : ranges) {
    if (text.empty()) continue;
    std::pair<uint32_t, uint32_t> range;
    if (makeIpRangePair(range, text) && range.first <= address && address <= range.second) {
      offset = static_cast<int32_t>(std::strtol(pieces[0].c_str(), nullptr, 10));
      return true;
    }
  }
  return false;
}

bool OLSpoofedSender::dataValue(const std::string& key, std::string& value, bool disk) const {
  if (!disk) {
    const auto it = dataSenders.find(key);
    if (it == dataSenders.end()) return false;
    value = it->second;
    return true;
  }
  std::vector<std::string> values;
  if (!OLCdb::getAllMatches(cdbPath, key, useMmap, values)) return false;
  // A later add replaces the value in memory but appends another record on disk. Taking the last
  // record makes both modes agree.
  value = values.back();
  return true;
}

bool OLSpoofedSender::insideRangeFrom(uint32_t address, const std::string& sender,
                                      int32_t& offset, bool disk) const {
  if (sender.empty()) return false;
  bool listed = false;
  std::string value;
  if (dataValue(sender, value, disk)) {
    if (isIpInRanges(address, value, offset)) return true;
    listed = true;
  }
  const bool inside = WalkAddressDomains(sender, [&](std::string_view view) {
    const std::string candidate(view);
    std::string v;
    if (!dataValue(candidate, v, disk)) return false;
    if (isIpInRanges(address, v, offset)) return true;
    listed = true;
    return false;
  });
  if (inside) return true;
  if (!listed) return false;
  offset = -1;
  return true;
}

bool OLSpoofedSender::insideRange(uint32_t address, const std::string& sender,
                                  int32_t& offset) const {
  if (diskMode) return insideRangeCdb(address, sender, offset);
  return insideRangeFrom(address, sender, offset, false);
}

bool OLSpoofedSender::insideRangeCdb(uint32_t address, const std::string& sender,
                                     int32_t& offset) const {
  return insideRangeFrom(address, sender, offset, true);
}

bool OLSpoofedSender::toCdb(const std::string& path) {
  // Must precede the loop: it makes add write to the database instead of assigning into
  // dataSenders, the map being iterated. Lookups then read the file named by cdbPath, which is not
  // set here.
  diskMode = true;
  if (!OLCdb::init(path, cdbWriter)) return false;
  for (const auto& [key, value] : dataSenders) {
    // Splits at the first comma only, so that add joins the two parts back into the same value.
    const size_t comma = value.find(',');
    add(key, value.substr(0, comma), comma == std::string::npos ? "" : value.substr(comma + 1));
  }
  return finishCdb();
}

bool OLSpoofedSender::finishCdb() { return OLCdb::finish(cdbWriter); }

}  // namespace Orlinde
