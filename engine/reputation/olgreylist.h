// OLGreyList: greylisting for the host's mail server. The first time a
// triplet (SMTP client address, envelope sender, recipient) is seen the
// answer is "wait"; when it comes back later than the initial delay after it
// was first seen, and before its waiting entry expired, it passes, and it
// keeps passing while it is seen again within the pass lifetime.
//
// The triplet key is client address ":" sender ":" recipient, byte for byte
// (no case folding, no trimming). A triplet whose parts hold a comma, a line
// feed or any other control character, or whose key is longer than
// kMaxKeyBytes, is refused and never stored: such a key could not be written
// to the file as one line and would let a client plant entries in it.
//
// File "olgreylist.bin" of the configuration directory: text, one entry per
// line "key,firstSeen,expiry,passed\n" (decimal numbers; times in seconds
// since 1970), in key order, written at destruction through a temporary
// file renamed over the old one, so a failed write keeps the previous file.
//
// Safe for concurrent use. The table is split into kShards shards by a hash
// of the key, each with its own lock, so checks of different triplets run in
// parallel; a check of one triplet holds only its shard's lock. Operations
// on the whole table (making room, loading, saving, counting) take every
// shard's lock in ascending shard order; nothing takes a shard lock while
// holding a higher one. The entry count is kept in an atomic so the table
// never exceeds its maximum.
#ifndef ORLINDE_ENGINE_REPUTATION_OLGREYLIST_H_
#define ORLINDE_ENGINE_REPUTATION_OLGREYLIST_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/olthreadsafe.h"
#include "reputation/olstorefile.h"

namespace Orlinde {

class OLLog;

class OLGreyList {
 public:
  // Answers of checkGreylist() and insert().
  static constexpr int kTemporaryFailure = 0;  // wait (also for a refused triplet)
  static constexpr int kPass = 1;
  static constexpr int kTableFull = 3;  // new triplet, table full, nothing to prune
  // The store's file in the configuration directory.
  static constexpr const char* kFileName = "olgreylist.bin";
  // Longest piece of a file line read at once, in bytes.
  static constexpr size_t kMaxLineBytes = 1023;
  // Longest key stored: a saved line (key, three numbers of at most 20
  // characters, three commas, line feed) then stays within kMaxLineBytes.
  static constexpr size_t kMaxKeyBytes = kMaxLineBytes - 64;
  // Table size at which a table without a maximum is pruned.
  static constexpr int64_t kUnlimitedPruneAt = 10000;
  // Shards of the table: enough that checks on a handful of threads rarely
  // meet on one lock, few enough that holding all of them stays cheap.
  static constexpr int kShards = 512;

  // One entry. Times in seconds since 1970; passed is 0 or 1.
  struct GreyObj {
    int64_t firstSeen = 0;
    int64_t expiry = 0;
    int32_t passed = 0;
  };

  explicit OLGreyList(OLLog& log);
  // Saves the table to directory() + "/" + kFileName (nothing when no
  // directory was set or the table is empty).
  ~OLGreyList();
  OLGreyList(const OLGreyList&) = delete;
  OLGreyList& operator=(const OLGreyList&) = delete;

  // Settings, read at every check; the engine sets them from its options.
  std::atomic<int32_t> initialDelay_s{3600};     // a triplet passes later than this
  std::atomic<int32_t> retryWindow_s{14400};     // life of an entry not passed yet
  std::atomic<int32_t> passLifetime_s{3110400};  // life of a passed entry from its last check
  std::atomic<int32_t> capacity{100000};         // most entries; negative: no maximum

  // Directory of the file written at destruction. A relative directory is
  // made absolute against the current directory at the time of the call.
  void setDirectory(const std::string& dir);
  std::string directory() const;

  // Replaces the clock (seconds since 1970). REQUIRES: no other thread uses
  // the object.
  void setClock(OLStoreFile::Clock clock) { now_ = std::move(clock); }

  // Checks a triplet: kTemporaryFailure (wait, or refused), kPass, or
  // kTableFull. Null texts count as empty.
  int checkGreylist(const char* ip, const char* from, const char* to);
  // Starts the waiting entry of `key` (resetting one that exists), making
  // room first when the table is at its pruning size: 0, or kTableFull when
  // the table stays at its maximum. A key refused as above gives
  // kTemporaryFailure and is not stored.
  int insert(const std::string& key);
  // Removes every expired entry; when none was expired, removes the passed
  // entries that expire first, up to a fifth of the table (at least one).
  // Waiting entries are never removed this way. True when expired entries
  // were removed.
  bool prune();
  // Reads a greylist file into the table: lines with fewer than four
  // fields, refused keys and expired entries are skipped; numbers that do
  // not parse read as 0 (so the entry is expired). A table at its maximum
  // takes no new keys. A missing file changes nothing.
  void loadGreylistMap(const std::string& path);
  // As loadGreylistMap from the text of a file.
  void loadGreylistText(std::string_view text);
  // Writes the unexpired entries to `path` and empties the table. An empty
  // table writes nothing. False when the file could not be written: the
  // previous file is kept, and so is the table.
  bool writeGreylistMap(const std::string& path);
  // The file's text for the unexpired entries, as writeGreylistMap writes
  // it; the table is not changed.
  std::string mapText();

  // The current time is at or after the entry's expiry.
  bool isExpired(const GreyObj& entry) const { return now_() >= entry.expiry; }
  // Number of entries.
  int64_t size() const { return size_.load(); }
  // Copies the entry of `key` into `out`; false when there is none.
  bool find(const std::string& key, GreyObj& out);

  // Whether a triplet key may be stored (see above).
  static bool keyAllowed(std::string_view key);

 private:
  struct alignas(64) Shard {
    OLThreadSafe lock;
    std::unordered_map<std::string, GreyObj> table;  // guarded by lock
  };

  // Holds every shard's lock, in ascending order, for its lifetime.
  class AllShards {
   public:
    explicit AllShards(OLGreyList& list);
    ~AllShards();
    AllShards(const AllShards&) = delete;
    AllShards& operator=(const AllShards&) = delete;

   private:
    OLGreyList& list_;
  };

  Shard& shardOf(const std::string& key);
  // The pruning size for a maximum `max`.
  static int64_t pruneAt(int32_t max) { return max < 0 ? kUnlimitedPruneAt : max; }
  // The waiting entry of a triplet first seen at `now`.
  GreyObj fresh(int64_t now) const;
  // REQUIRES: all shard locks held.
  int insertLocked(const std::string& key);
  bool pruneLocked();
  std::string mapTextLocked() const;
  // Reads one line piece of a greylist file into the table.
  // REQUIRES: all shard locks held.
  void loadPieceLocked(std::string_view piece, int64_t now, int32_t max);

  OLLog& log_;
  OLStoreFile::Clock now_ = OLStoreFile::systemClock();
  std::array<Shard, kShards> shards_;
  // Entries in all shards. Changed only under the changed entry's shard
  // lock; a new entry reserves its place with compare-and-swap, so
  // concurrent inserts into different shards cannot pass the maximum.
  std::atomic<int64_t> size_{0};
  mutable std::mutex directoryMutex_;
  std::string directory_;  // guarded by directoryMutex_
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLGREYLIST_H_
