/*
 * Counts pushed addresses per /24 network and turns the counts into the set of networks that
 * isIgnore answers from. learnChain pushes a relay, then asks isIgnore whether to go on to the
 * next. push ends a period through clearIpMap, which has the set rebuilt before it empties the
 * counts. The counts, their total and the period end go to and from a file as text; the set itself
 * is not saved but rebuilt from them.
 */
#include "reputation/olautoignore.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

constexpr uint32_t kNetworkMask = 0xFFFFFF00u;

// Orders (network, count) pairs by count, ascending.
struct ipPairCmpClass {
  // Networks with equal counts compare as equal, so the stable sort in rebuildLocked leaves them
  // in the map's ascending network order.
  bool operator()(const OLAutoIgnore::Pair& a, const OLAutoIgnore::Pair& b) const {
    return a.second < b.second;
  }
};

std::string networkText(uint32_t network) {
  std::string text;
  OLUtils::int2ip(network, text);
  return text;
}

bool isFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isFieldSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isFieldSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A count or total as the file writes it: a 32-bit number in signed
// decimal (values above INT32_MAX appear negative). Also accepts the
// unsigned form.
bool parseCount(std::string_view text, uint32_t& out) {
  int64_t v = 0;
  if (!OLStoreFile::parseInt64(text, v)) return false;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

OLAutoIgnore::OLAutoIgnore(OLLog& log) : log_(log) { mapExpiry_ = now_() + ttl_s_; }

void OLAutoIgnore::setClock(OLStoreFile::Clock clock) {
  now_ = std::move(clock);
  OLThreadSafe::ExclusiveGuard hold(mapLock_);
  mapExpiry_ = now_() + ttl_s_;
}

void OLAutoIgnore::push(uint32_t address) {
  const uint32_t network = address & kNetworkMask;
  bool full;
  {
    OLThreadSafe::SharedGuard hold(mapLock_);
    full = networkCounts_.size() >= maxEntries_;
  }
  if (full) clearIpMap();
  bool due;
  {
    OLThreadSafe::SharedGuard hold(mapLock_);
    // With minRequired 500, an expired period goes on until 501 pushes are counted, unless the
    // table fills first. Each test has its own scope, so the shared hold is gone before clearIpMap
    // takes the lock.
    due = totalIps_ > minRequired_ && now_() >= mapExpiry_;
  }
  if (due) clearIpMap();
  OLThreadSafe::ExclusiveGuard hold(mapLock_);
  // Counted after a possible clear, so the push that ends a period is the first of the next one.
  totalIps_ += 1;
  networkCounts_[network] += 1;
}

void OLAutoIgnore::push(const std::string& address) { push(OLUtils::ip2int(address)); }

bool OLAutoIgnore::isIgnore(uint32_t address) {
  OLThreadSafe::SharedGuard hold(ignoreLock_);
  return ignored_.count(address & kNetworkMask) != 0;
}

bool OLAutoIgnore::isIgnore(const std::string& address) { return isIgnore(OLUtils::ip2int(address)); }

size_t OLAutoIgnore::learnChain(const std::vector<std::string>& relays) {
  for (size_t i = 0; i < relays.size(); ++i) {
    const uint32_t address = OLUtils::ip2int(relays[i]);
    if (address == 0) return i;
    // Pushing comes before the test, so the first relay outside the set is counted as well; that
    // is how a new network can get into the set. For relays A, B, C with only A ignored, A and B
    // are counted and 1 is returned.
    push(address);
    if (!isIgnore(address)) return i;
  }
  return relays.size();
}

// Counts 5, 8, 600 become 0, 3, 592 with index 2. `previous` keeps the original count because the
// pair is overwritten in place. A descending step would wrap the unsigned difference to a huge
// value.
void OLAutoIgnore::derivative(std::vector<Pair>& pairs, uint32_t* index) {
  uint32_t best = 0;
  uint32_t bestAt = 0;
  uint32_t previous = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const uint32_t count = pairs[i].second;
    const uint32_t diff = i == 0 ? 0 : count - previous;
    pairs[i].second = diff;
    previous = count;
    if (diff > best) {
      best = diff;
      bestAt = static_cast<uint32_t>(i);
    }
  }
  if (index != nullptr) *index = bestAt;
}

void OLAutoIgnore::rebuildLocked() {
  // Too few pushes leave the old set in force, since this return comes before the clear.
  if (totalIps_ < minRequired_) return;
  OLThreadSafe::ExclusiveGuard hold(ignoreLock_);
  ignored_.clear();
  std::vector<Pair> pairs(networkCounts_.begin(), networkCounts_.end());
  if (pairs.empty()) return;
  std::stable_sort(pairs.begin(), pairs.end(), ipPairCmpClass());
  std::vector<Pair> jumps = pairs;
  uint32_t index = 0;
  derivative(jumps, &index);
  const uint32_t jump = jumps[index].second;
  size_t from = pairs.size();
  // The threshold is one percent of the pushes, rounded down. Counts 5, 8, 600 give 613 pushes,
  // threshold 6 and jump 592, so only the third network is ignored.
  if (jump > totalIps_ / 100) {
    from = index;
  } else if (pairs.size() < 50) {
    // A table of fewer than 50 networks without a clear jump is taken whole: a single network with
    // 600 pushes has jump 0 and lands here. A larger one adds nothing, as `from` stays at the end.
    from = 0;
  }
  const bool verbose = log_.verbosity.load() > kLogTraceDetail;
  for (size_t i = from; i < pairs.size(); ++i) {
    ignored_.insert(pairs[i].first);
    if (verbose) {
      log_.log(kLogDebug, "AutoIgnore: Inserting network %s into ignore list",
               networkText(pairs[i].first).c_str());
    }
  }
}

void OLAutoIgnore::refreshIgnoreList() {
  OLThreadSafe::SharedGuard hold(mapLock_);
  rebuildLocked();
}

void OLAutoIgnore::clearIpMap() {
  // Must come before the clear, since the rebuild works from the counts about to be dropped. When
  // the table fills before minRequired pushes, the counts go and the old set stays.
  refreshIgnoreList();
  OLThreadSafe::ExclusiveGuard hold(mapLock_);
  networkCounts_.clear();
  totalIps_ = 0;
  mapExpiry_ = now_() + ttl_s_;
}

int OLAutoIgnore::restoreText(std::string_view text) {
  int result = kRestored;
  {
    OLThreadSafe::ExclusiveGuard hold(mapLock_);
    const int64_t now = now_();
    bool stop = false;
    OLStoreFile::forEachPiece(text, kMaxLineBytes, [&](std::string_view line) {
      // Returning from the lambda ends only the current piece, so after a bad or expired line this
      // flag makes the remaining ones do nothing.
      if (stop) return;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return;
      const std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      value = trimmed(value.substr(0, value.find(':')));
      if (name == "mapExpiry") {
        int64_t expiry = 0;
        if (!OLStoreFile::parseInt64(value, expiry)) {
          result = kBadFile;
          stop = true;
        } else if (expiry < now) {
          result = kExpired;
          stop = true;
        } else {
          mapExpiry_ = expiry;
        }
        return;
      }
      uint32_t number = 0;
      if (!parseCount(value, number)) {
        if (name != "totalIps") {
          log_.log(kLogDebug + 2, "OLAutoIgnore: Warning: Invalid count for network %d\n",
                   static_cast<int>(OLUtils::ip2int(std::string(name))));
        }
        result = kBadFile;
        stop = true;
        return;
      }
      if (name == "totalIps") {
        totalIps_ = number;
        return;
      }
      const uint32_t network = OLUtils::ip2int(std::string(name));
      auto it = networkCounts_.find(network);
      // The table stays within its size: networks beyond it are not taken.
      if (it == networkCounts_.end() && networkCounts_.size() >= maxEntries_) return;
      networkCounts_[network] = number;
      log_.log(kLogDebug + 2, "OLAutoIgnore: Restore vector %d:%d\n", static_cast<int>(network),
               static_cast<int>(number));
    });
    if (result != kRestored) networkCounts_.clear();
  }
  // Runs after the block above has released mapLock_, which refreshIgnoreList takes again. A
  // restored total below minRequired leaves the set unchanged.
  if (result == kRestored) refreshIgnoreList();
  return result;
}

int OLAutoIgnore::restoreIpMap(const std::string& directory) {
  const std::string path = directory + OLUtils::dir_separator() + kFileName;
  OLgzbf reader;
  if (!reader.openRead(path, false, false)) return kRestored;
  // The text is collected in full before it is applied, so a read error
  // drops the counts as a bad line does. The count table's bound keeps a
  // good file small; a file far larger than any the store writes is bad.
  constexpr size_t kMaxText = 16u << 20;
  std::string text;
  char buffer[4096];
  int n;
  while ((n = reader.read(buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    // At most one buffer beyond the limit is collected; the size test after the loop then turns
    // this early exit into kBadFile.
    if (text.size() > kMaxText) break;
  }
  const bool failed = reader.error() || text.size() > kMaxText;
  reader.close();
  if (failed) {
    OLThreadSafe::ExclusiveGuard hold(mapLock_);
    networkCounts_.clear();
    return kBadFile;
  }
  return restoreText(text);
}

std::string OLAutoIgnore::mapText() {
  OLThreadSafe::SharedGuard hold(mapLock_);
  std::string text;
  char line[64];
  // The expiry goes first, so that restoreText can reject an expired file before it applies any
  // count. The cast writes a total of 4294967295 as -1, which parseCount turns back into
  // 4294967295.
  std::snprintf(line, sizeof line, "mapExpiry:%" PRId64 "\ntotalIps:%d\n", mapExpiry_,
                static_cast<int32_t>(totalIps_));
  text += line;
  for (const auto& [network, count] : networkCounts_) {
    std::snprintf(line, sizeof line, ":%d\n", static_cast<int32_t>(count));
    const std::string entry = networkText(network) + line;
    log_.log(kLogDebug + 2, "OLAutoIgnore: saveIpMap: %s\n", entry.c_str());
    text += entry;
  }
  return text;
}

int OLAutoIgnore::saveIpMap(const std::string& directory) {
  const std::string path = directory + OLUtils::dir_separator() + kFileName;
  // The text is made under the shared lock; the file is written after it,
  // so pushes do not wait for the disk.
  const std::string text = mapText();
  OLgzbf writer;
  if (!writer.openWrite(path, false, false)) return kSaveOpenFailed;
  const int written = writer.write(text.data(), static_cast<uint32_t>(text.size()));
  // Closed before the result is judged: success needs both the full length written and a good
  // close.
  const bool committed = writer.close();
  if (written == static_cast<int>(text.size()) && committed) return kSaved;
  // Without a negative status the result is -1, so a failed write is not mistaken for kSaved or
  // kSaveOpenFailed.
  return writer.status() < 0 ? writer.status() : -1;
}

void OLAutoIgnore::setMaxEntries(uint32_t n) {
  {
    OLThreadSafe::ExclusiveGuard hold(mapLock_);
    maxEntries_ = n;
  }
  log_.log(kLogDebug, "OLAutoIgnore: autoignore maxEntries set to %d\n", static_cast<int>(n));
}

void OLAutoIgnore::setMinRequired(uint32_t n) {
  {
    OLThreadSafe::ExclusiveGuard hold(mapLock_);
    minRequired_ = n;
  }
  log_.log(kLogDebug, "OLAutoIgnore: autoignore minIpsRequired set to %d\n", static_cast<int>(n));
}

void OLAutoIgnore::setAutoignoreTTL(int32_t seconds) {
  {
    OLThreadSafe::ExclusiveGuard hold(mapLock_);
    ttl_s_ = seconds;
    mapExpiry_ = now_() + seconds;
  }
  log_.log(kLogDebug, "OLAutoIgnore: autoignore TTL set to %d\n", seconds);
}

uint32_t OLAutoIgnore::maxEntries() {
  OLThreadSafe::SharedGuard hold(mapLock_);
  return maxEntries_;
}

uint32_t OLAutoIgnore::minRequired() {
  OLThreadSafe::SharedGuard hold(mapLock_);
  return minRequired_;
}

int32_t OLAutoIgnore::ttl_s() {
  OLThreadSafe::SharedGuard hold(mapLock_);
  return ttl_s_;
}

int64_t OLAutoIgnore::nextExpiry() {
  OLThreadSafe::SharedGuard hold(mapLock_);
  return mapExpiry_;
}

uint32_t OLAutoIgnore::totalIps() {
  OLThreadSafe::SharedGuard hold(mapLock_);
  return totalIps_;
}

std::map<uint32_t, uint32_t> OLAutoIgnore::counts() {
  OLThreadSafe::SharedGuard hold(mapLock_);
  // Copied before the guard is released, so the caller can walk the result without a lock.
  return networkCounts_;
}

std::set<uint32_t> OLAutoIgnore::ignored() {
  OLThreadSafe::SharedGuard hold(ignoreLock_);
  return ignored_;
}

void OLAutoIgnore::dumpMap() {
  OLThreadSafe::SharedGuard hold(mapLock_);
  log_.log(kLogDump, "OLAutoIgnore: map dump start\n");
  for (const auto& [network, count] : networkCounts_) {
    log_.log(kLogDump, "%d %s\n", static_cast<int>(count), networkText(network).c_str());
  }
  log_.log(kLogDump, "OLAutoIgnore: map dump stop\n");
}

void OLAutoIgnore::printIgnored() {
  // Brings the set up to date without ending the period; the counts stay.
  refreshIgnoreList();
  OLThreadSafe::SharedGuard hold(ignoreLock_);
  log_.log(kLogDump, "OLAutoIgnore: print ignored start\n");
  for (const uint32_t network : ignored_) log_.log(kLogDump, "%s\n", networkText(network).c_str());
  log_.log(kLogDump, "OLAutoIgnore: print ignored stop\n");
}

}  // namespace Orlinde
