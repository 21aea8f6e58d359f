// OLAutoIgnore: learns which IPv4 networks (/24) are the site's own mail
// relays, so that message checks can skip them and look at the first relay
// outside the site. It counts, per network, how often an address of it led
// a message's relay chain; once enough messages were counted, the networks
// whose counts stand clearly above the rest form the ignore set.
//
// What is learned, and why an attacker cannot teach it: only hops whose
// record the site itself wrote are counted. learnChain() takes a message's
// relay addresses nearest first (the first is the client the host itself
// received the message from, which the sender cannot forge) and counts the
// first address, then the next one only while the one before is already in
// the ignore set: a Received line is trusted only when it was written by one
// of the site's own relays. The walk ends at the first relay that is not
// ignored, so every line a sender wrote below its own hop is never read.
//
// A period lasts ttl seconds but ends only at the first push after its
// expiry that finds more than minRequired pushes counted, or when the count
// table holds maxEntries networks; every period end rebuilds the ignore set
// from the ending period's counts before clearing them.
//
// Counts file "olautoignore.bin" (a plain gzip buffer file, OLgzbf): lines
// "mapExpiry:<n>", "totalIps:<n>", then "<network>:<count>" per network in
// ascending order, numbers in signed decimal, each line ended by a line
// feed. Saving goes through a temporary file renamed over the old one.
//
// Safe for concurrent use. mapLock_ guards the counts and the settings,
// ignoreLock_ the ignore set. Lock order: mapLock_ before ignoreLock_; no
// operation takes them the other way round.
#ifndef ORLINDE_ENGINE_REPUTATION_OLAUTOIGNORE_H_
#define ORLINDE_ENGINE_REPUTATION_OLAUTOIGNORE_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/olthreadsafe.h"
#include "reputation/olstorefile.h"

namespace Orlinde {

class OLLog;

class OLAutoIgnore {
 public:
  // Results of restoreIpMap.
  static constexpr int kRestored = 0;  // restored, or no file
  static constexpr int kBadFile = 1;   // unreadable or bad content; counts dropped
  static constexpr int kExpired = 2;   // the stored period expired; counts dropped
  // Results of saveIpMap other than the buffer file's codes.
  static constexpr int kSaved = 0;
  static constexpr int kSaveOpenFailed = 1;
  static constexpr const char* kFileName = "olautoignore.bin";
  // Longest piece of a counts-file line read at once, in bytes.
  static constexpr size_t kMaxLineBytes = 1023;

  // Defaults of the settings.
  static constexpr uint32_t kDefaultMaxEntries = 10000;
  static constexpr uint32_t kDefaultMinRequired = 500;
  static constexpr int32_t kDefaultTtl_s = 604800;

  // A (network, count) pair of the rebuild.
  using Pair = std::pair<uint32_t, uint32_t>;

  explicit OLAutoIgnore(OLLog& log);
  OLAutoIgnore(const OLAutoIgnore&) = delete;
  OLAutoIgnore& operator=(const OLAutoIgnore&) = delete;

  // Replaces the clock. REQUIRES: no other thread uses the object. Sets
  // the end of the current period to the new clock's now + ttl.
  void setClock(OLStoreFile::Clock clock);

  // Counts one relay address (first octet most significant); its network
  // is the address with the last octet cleared.
  void push(uint32_t address);
  // As push for a dotted quad (anything else counts as network 0).
  void push(const std::string& address);
  // Whether the address's network is in the ignore set.
  bool isIgnore(uint32_t address);
  bool isIgnore(const std::string& address);
  // Counts the trusted part of a relay chain (see above) and returns the
  // index of the first relay that is not ignored, or relays.size() when all
  // are. Addresses that are not dotted quads end the walk uncounted.
  size_t learnChain(const std::vector<std::string>& relays);

  // Rebuilds the ignore set from the counts when at least minRequired
  // pushes were counted; otherwise leaves it as it is.
  void refreshIgnoreList();
  // Rebuilds the ignore set, then starts a new period (counts emptied).
  void clearIpMap();

  // Reads the counts file of `directory`: kRestored (also when there is no
  // file), kBadFile or kExpired. On success the ignore set is rebuilt.
  int restoreIpMap(const std::string& directory);
  // As restoreIpMap from the text of a counts file (already decompressed).
  int restoreText(std::string_view text);
  // Writes the counts file into `directory`: kSaved, kSaveOpenFailed, or
  // the buffer file's negative error code. A failed write keeps the
  // previous file; the counts stay in memory.
  int saveIpMap(const std::string& directory);
  // The counts file's text as saveIpMap writes it.
  std::string mapText();

  // Settings; each logs its new value at level 8. The TTL also restarts
  // the current period's clock (end := now + seconds).
  void setMaxEntries(uint32_t n);
  void setMinRequired(uint32_t n);
  void setAutoignoreTTL(int32_t seconds);
  uint32_t maxEntries();
  uint32_t minRequired();
  int32_t ttl_s();
  int64_t nextExpiry();  // end of the current period, seconds since 1970
  uint32_t totalIps();
  // A copy of the counts and of the ignore set.
  std::map<uint32_t, uint32_t> counts();
  std::set<uint32_t> ignored();

  // The jump step of the rebuild: every pair's count becomes its difference
  // to the previous pair's count (the first becomes 0); `index` := the
  // position of the first strictly largest difference, 0 when none is
  // positive. REQUIRES: pairs sorted by count, ascending.
  static void derivative(std::vector<Pair>& pairs, uint32_t* index);

  // Logs the counts (dumpMap) or rebuilds and logs the ignore set
  // (printIgnored), at level 0.
  void dumpMap();
  void printIgnored();

 private:
  // Rebuilds `ignored_`. REQUIRES: mapLock_ held (either mode).
  void rebuildLocked();

  OLLog& log_;
  OLStoreFile::Clock now_ = OLStoreFile::systemClock();

  OLThreadSafe mapLock_;
  std::map<uint32_t, uint32_t> networkCounts_;  // guarded by mapLock_
  uint32_t totalIps_ = 0;                       // guarded by mapLock_
  uint32_t maxEntries_ = kDefaultMaxEntries;    // guarded by mapLock_
  uint32_t minRequired_ = kDefaultMinRequired;  // guarded by mapLock_
  int64_t mapExpiry_ = 0;                       // guarded by mapLock_
  int32_t ttl_s_ = kDefaultTtl_s;               // guarded by mapLock_

  OLThreadSafe ignoreLock_;
  std::set<uint32_t> ignored_;  // guarded by ignoreLock_
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLAUTOIGNORE_H_
