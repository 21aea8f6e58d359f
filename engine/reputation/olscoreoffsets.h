// OLScoreOffsets: the score-offset store: score offsets that training
// attached to message digests and to addresses (the embedded address
// history), and the downloaded offsets per message digest of data set 10
// (else 4), kept in memory or in a constant database.
//
// Durability. Every training change is appended to the change log before
// the call returns (OLOffsetCache); the full offset file is rewritten when
// the changes since the last full save reach kChangeLimit (or pass it), on
// saveScoreOffsets() and at destruction. A full save copies the maps under
// the shared lock, writes the file with no lock held, and then, under the
// exclusive lock, drops from the change log only the records the file
// holds: changes made while the file was written stay in the log. A failed
// save keeps the whole log and is retried kChangeLimit changes later.
// Recipient and sender counting and recorded scores (the address history's
// own changes) are not journalled; they reach disk with the next full save.
//
// Downloaded offsets. reloadGlobalMessageOffsets reads the data set into a
// new map with no lock held and swaps it in under the exclusive lock; in
// constant-database mode a stale database is rebuilt from it and the map is
// then emptied. Deletes read from incremental files hide the database value
// of their digest until the next rebuild.
//
// Thread safety: safe for concurrent use. The inherited lock guards the
// digest maps, the deleted-digest set, the change count and workDir; the
// change log is written only under its exclusive mode. Lock order: this
// store's lock before the address history's lock; saves take saveMutex_
// before the store's lock, reloads take reloadMutex_ before it.
#ifndef ORLINDE_ENGINE_REPUTATION_OLSCOREOFFSETS_H_
#define ORLINDE_ENGINE_REPUTATION_OLSCOREOFFSETS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/olthreadsafe.h"
#include "reputation/oladdresshistory.h"
#include "reputation/oloffsetcache.h"
#include "reputation/oloffsetrecord.h"

namespace Orlinde {

class OLEngine;
class OLLog;

class OLScoreOffsets : public OLThreadSafe, private OLOffsetReplay {
 public:
  // Changes after which the full file is rewritten.
  static constexpr int32_t kChangeLimit = 200;
  // Local offsets older than this (seconds) go first when the map is over
  // its limit.
  static constexpr int32_t kStaleAge_s = 604800;
  // Address-history entries above which stale entries are trimmed.
  static constexpr unsigned kHistoryEntries = 10000;
  // Default limit of the local offsets.
  static constexpr uint32_t kDefaultMaxMessageOffsets = 500000;
  // The digest of an empty message: never trained, always 0 locally.
  static constexpr const char* kNoMessageDigest = "d41d8cd98f00b204";
  // The constant database of downloaded offsets, in the work directory.
  static constexpr const char* kCdbName = "ol10.bin.tmp";

  // `dataDir` holds the store's files; `workDir` the rebuilt database
  // (`dataDir` when empty). `trackRecipients`: addMessage counts the
  // recipients it is given. `replay`: the full file and the change log are
  // read at once (and folded into a new full file when a log was read);
  // without it changes are journalled but never saved in a full file, which
  // would erase what the unread files hold. `engine` is borrowed and not
  // used by the store itself.
  OLScoreOffsets(OLEngine* engine, const std::string& dataDir, const std::string& workDir,
                 bool trackRecipients, bool replay, OLLog& log);
  // Saves when anything changed. REQUIRES: no other thread uses the store.
  ~OLScoreOffsets() override;
  OLScoreOffsets(const OLScoreOffsets&) = delete;
  OLScoreOffsets& operator=(const OLScoreOffsets&) = delete;

  // Settings the engine writes directly.
  std::atomic<bool> useMmap{false};      // read the database through a map
  std::atomic<bool> useCdb{false};       // downloaded offsets in the database
  std::atomic<bool> globalCache{false};  // the engine's cache switch, kept for it
  std::string cdbPath;  // the database to search; written before scoring starts

  void setMaxMessageOffsets(int32_t count);
  int32_t maxMessageOffsets() const;
  void setWorkDir(const std::string& workDir);

  // --- Training -------------------------------------------------------------
  // Results: 0 success, ORLINDE_RC_INVALID_ARGUMENT (1001) for a bad
  // argument, ORLINDE_RC_NO_MEMORY (1005).

  // Sets the local offset of `digest` (the message's newer digest). An empty
  // digest or the no-message digest: 0 and nothing stored; a digest that is
  // not 16 hexadecimal characters: 1001. With `track` and recipient
  // tracking on, each recipient is counted once.
  int addMessage(int32_t offset, const std::string& digest,
                 const std::vector<std::string>& recipients = {}, bool track = false);
  // Removes the local offset of `digest`; 1001 for a digest that is not 16
  // hexadecimal characters. Counts and journals a change also when absent.
  int deleteMessage(const std::string& digest);
  // Sets / removes the offset of the clean address; 1001 for a null or empty
  // address.
  int addAddress(int32_t offset, const char* address);
  int addAddress(int32_t offset, const std::string& address);
  int deleteAddress(const std::string& address);
  int deleteAddress(const char* address);
  // Writes the full file and compacts the change log: 0 on success, -1 when
  // the file could not be written (the log is then kept whole).
  int saveScoreOffsets();
  // Removes old and then surplus local offsets when over the limit (the
  // smallest digests first, at least a tenth of the limit). Returns 1.
  int trimExcess();

  // --- Look-ups -------------------------------------------------------------

  // The local offset of a digest; 0 when absent, empty or the no-message
  // digest.
  int32_t getMessageScoreOffset(const std::string& digest);
  // The downloaded offset of a digest: from memory, else (unless a
  // downloaded delete hid it) from the database in database mode; 0 when
  // none.
  int32_t getGlobalMessageScoreOffset(const std::string& digest);
  // What scoring applies for a message with digests `older` and `newer`:
  // the local offset of `newer`, else of `older`, else the non-zero
  // downloaded offset of the two (the larger when both are non-zero).
  int32_t messageScoreOffset(const std::string& older, const std::string& newer);
  // The address offset by the history's suffix walk; 0 when none.
  int32_t getAddressScoreOffset(const std::string& address);

  // --- Address history --------------------------------------------------------

  int getSpamAddrFrom(const char* address, unsigned* out);
  int addSpamAddrFrom(const char* address, unsigned count, bool add);
  int addSpamAddrTo(const char* address, unsigned count, bool add);
  // 0 with *out set (see OLAddressHistory::getScore); 1001 for a null `out`.
  int getTrackingAdjustedScore(const char* address, int score, int* out);
  int readOldSpamAddrSettings(const std::string& line);
  OLAddressHistory& history() { return history_; }

  // --- Downloaded offsets -----------------------------------------------------

  // Reloads the downloaded offsets from `dataDir` (see the .cpp for the
  // plan). `dateOut`: the date of the set's newest file in database mode.
  // `mergeFailed`: a wanted merged file could not be written. True when the
  // set was read; on false nothing changes (no merge, no rebuild).
  bool reloadGlobalMessageOffsets(const std::string& dataDir, std::string& dateOut, bool merge,
                                  bool& mergeFailed, bool incrAllowed);
  // Writes the downloaded offsets held in memory into a new database at
  // `path`: 1, or 0 when it cannot be written.
  int toCdb(const std::string& path);
  // The last value stored for `digest` in the database at cdbPath.
  bool getOffsetCDB(const std::string& digest, int& out);
  // Writes the downloaded offsets held in memory as a merged data-set file.
  bool phpSerOffsets(const std::string& path);
  void clearGlobalMessageOffsetCache();

  // --- Replay and inspection ------------------------------------------------

  void clearMessageOffsetCache();
  void clearAddressOffsetCache();
  size_t localCount();
  size_t globalCount();
  int32_t changeCount();

 private:
  using DigestMap = std::map<OLDigestKey, OLOffsetData>;

  // OLOffsetReplay: the local files' records. Called at construction only.
  void replayAddress(int32_t offset, const std::string& key, const std::string& scores,
                     uint32_t to, uint32_t from, int32_t time) override;
  void replayAddressOffset(const std::string& key, int32_t offset) override;
  void replayAddressDelete(const std::string& key) override;
  void replayMessage(const OLDigestKey& key, int32_t offset, int32_t time) override;
  void replayMessageDelete(const OLDigestKey& key) override;

  // Runs a save when one is due and no other is running.
  void saveIfDue(bool due);
  // The save itself. REQUIRES: saveMutex_ held, no store lock held.
  bool saveLocked();
  // Counts a change and journals it. REQUIRES: exclusive lock held. True
  // when a save is due.
  bool journalLocked(bool written);
  static bool writeDatabase(const std::string& path, const DigestMap& offsets, OLLog& log);
  static bool writeMerged(const std::string& path, const DigestMap& offsets, OLLog& log);

  OLEngine* engine_;
  OLLog& log_;
  const std::string dataDir_;
  std::string workDir_;  // guarded by the lock
  const bool trackRecipients_;
  bool replayed_ = false;  // the files were read at construction; saves allowed
  std::atomic<uint32_t> maxMessageOffsets_{kDefaultMaxMessageOffsets};

  DigestMap localOffsets_;   // guarded by the lock
  DigestMap globalOffsets_;  // guarded by the lock
  std::set<OLDigestKey> globalDeleted_;  // guarded by the lock
  int32_t changeCount_ = 0;              // guarded by the lock
  int32_t nextSaveAt_ = kChangeLimit;    // guarded by the lock
  OLAddressHistory history_;
  std::unique_ptr<OLOffsetCache> offsetCache_;

  std::mutex saveMutex_;
  std::mutex reloadMutex_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLSCOREOFFSETS_H_
