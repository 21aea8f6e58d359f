/*
 * Learns score offsets for message digests and addresses, answers look-ups and keeps both on disk.
 * Each offset change is made in memory and journalled in the change log under one exclusive claim;
 * after enough changes a full file is written and the log is cut back to what came later. A
 * starting store reads its files through the replay methods, which take no claim because nothing
 * else uses the store yet. Locks are taken in one order: saveMutex_, then the store's claim, then
 * that of history_. Code holding the store's claim must therefore not start a save.
 */
#include "reputation/olscoreoffsets.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "foundation/ollog.h"
#include "foundation/olresult.h"

namespace Orlinde {

namespace {

int32_t nowSeconds() { return static_cast<int32_t>(std::time(nullptr)); }

}  // namespace

OLScoreOffsets::OLScoreOffsets(OLEngine* engine, const std::string& dataDir,
                               const std::string& workDir, bool trackRecipients, bool replay,
                               OLLog& log)
    : engine_(engine),
      log_(log),
      dataDir_(dataDir),
      workDir_(workDir),
      trackRecipients_(trackRecipients),
      history_(log) {
  // Must come before readLocal, whose replay calls write into history_.
  history_.initialize(dataDir.c_str(), kHistoryEntries);
  try {
    offsetCache_ = std::make_unique<OLOffsetCache>(dataDir, log);
  } catch (const std::bad_alloc&) {
    log_.log(kLogWarning, "Error: unable to create internal offset cache object\n");
    // The store then works in memory only. offsetCache_ stays null, and the later uses test for
    // that.
    return;
  }
  // Records that the files were consulted. saveLocked refuses to write a full file without it.
  replayed_ = replay;
  if (replay) {
    bool logRead = false;
    OLOffsetCache::LoadResult loaded = OLOffsetCache::LoadResult::kNoFiles;
    try {
      loaded = offsetCache_->readLocal(*this, logRead);
    } catch (const std::bad_alloc&) {
      loaded = OLOffsetCache::LoadResult::kFailed;
    }
    // Runs after a failed load as well, since part of the records may already have been applied.
    history_.recomputeTotals();
    if (loaded == OLOffsetCache::LoadResult::kFailed) {
      // Nothing is folded: the files stay as they are for the next save,
      // which writes everything that could be read.
      log_.log(kLogWarning, "offsets: the offset files of %s were not read whole\n",
               dataDir.c_str());
    } else if (loaded == OLOffsetCache::LoadResult::kLoaded && logRead) {
      // Folds the replayed log into a new full file. The log is deleted only when that save
      // succeeds, because until then it is the only place on disk that holds its changes.
      std::lock_guard<std::mutex> saving(saveMutex_);
      if (saveLocked()) offsetCache_->deleteLog();
    }
  }
  // Opened last, so that the deleteLog above cannot remove the log this run is about to write.
  if (!offsetCache_->createLog()) {
    log_.log(kLogWarning, "offsets: cannot open the change log in %s\n", dataDir.c_str());
  }
}

OLScoreOffsets::~OLScoreOffsets() {
  if (!offsetCache_) return;
  // Address counts go into history_ without raising changeCount_, so the history is asked
  // separately whether it has something to save.
  if (changeCount_ > 0 || history_.changed()) {
    std::lock_guard<std::mutex> saving(saveMutex_);
    if (saveLocked()) offsetCache_->deleteLog();
  }
}

void OLScoreOffsets::setMaxMessageOffsets(int32_t count) {
  // Negative counts become 0. With a limit of 0, trimExcess empties the message map after every
  // addition.
  maxMessageOffsets_.store(count < 0 ? 0u : static_cast<uint32_t>(count));
}

int32_t OLScoreOffsets::maxMessageOffsets() const {
  return static_cast<int32_t>(maxMessageOffsets_.load());
}

void OLScoreOffsets::setWorkDir(const std::string& workDir) {
  ExclusiveGuard hold(*this);
  workDir_ = workDir;
}

// --- Training -----------------------------------------------------------------

bool OLScoreOffsets::journalLocked(bool written) {
  // Counts one change and reports whether a full save is due; the caller holds the exclusive
  // claim. The save itself has to wait until that claim is released, so callers pass the result to
  // saveIfDue.
  ++changeCount_;
  if (!written && offsetCache_) {
    // Not journalled: only a full save can keep the change now.
    log_.log(kLogWarning, "offsets: the change log could not be written\n");
    // Brings the save forward unless an earlier failure has postponed it. If kChangeLimit were
    // 100, a save failing at 100 changes would set nextSaveAt_ to 200, and an unjournalled change
    // at 101 would leave it there.
    if (nextSaveAt_ <= kChangeLimit) nextSaveAt_ = changeCount_;
  }
  return offsetCache_ != nullptr && changeCount_ >= nextSaveAt_;
}

void OLScoreOffsets::saveIfDue(bool due) {
  if (!due) return;
  // Only tries the lock, so a training call does not queue behind another thread's disk write.
  std::unique_lock<std::mutex> saving(saveMutex_, std::try_to_lock);
  // A save already running covers this change or leaves it in the log.
  if (!saving.owns_lock()) return;
  {
    SharedGuard hold(*this);
    // Checked again because another thread may have finished a save, and lowered changeCount_,
    // after this caller found one due.
    if (changeCount_ < nextSaveAt_) return;
  }
  saveLocked();
}

int OLScoreOffsets::addMessage(int32_t offset, const std::string& digest,
                               const std::vector<std::string>& recipients, bool track) {
  // Messages without a usable digest are accepted but not stored, whereas a malformed digest is an
  // error.
  if (digest.empty() || digest == kNoMessageDigest) return ORLINDE_RC_OK;
  OLDigestKey key;
  if (!OLDigestKey::parse(digest, key)) return ORLINDE_RC_INVALID_ARGUMENT;
  bool due = false;
  try {
    {
      // The map entry and its log record change under one claim. The log then has the same order
      // as the changes in memory, and the log position taken by saveLocked separates exactly the
      // changes its copy contains from later ones.
      ExclusiveGuard hold(*this);
      OLOffsetData& data = localOffsets_[key];
      data.time = nowSeconds();
      // Training the same message again replaces its offset and refreshes its time; offsets do not
      // add up.
      data.offset = offset;
      due = journalLocked(offsetCache_ &&
                          offsetCache_->logAdd(digest, offset, OLOffsetRecord::kMessage));
    }
    // Outside the block above because trimExcess takes the claims itself.
    trimExcess();
    if (track && trackRecipients_) {
      for (const std::string& recipient : recipients) history_.addTo(recipient.c_str(), 1, true);
    }
  } catch (const std::bad_alloc&) {
    // A save that was due is skipped here but not lost: changeCount_ stays at or above
    // nextSaveAt_, so the next journalled change reports it again.
    return ORLINDE_RC_NO_MEMORY;
  }
  saveIfDue(due);
  return ORLINDE_RC_OK;
}

int OLScoreOffsets::deleteMessage(const std::string& digest) {
  OLDigestKey key;
  if (!OLDigestKey::parse(digest, key)) return ORLINDE_RC_INVALID_ARGUMENT;
  bool due = false;
  {
    ExclusiveGuard hold(*this);
    localOffsets_.erase(key);
    // Journalled even when the map had no such key, so that a replay also removes an entry which
    // only the files hold.
    due = journalLocked(offsetCache_ &&
                        offsetCache_->logDelete(digest, OLOffsetRecord::kMessage));
  }
  saveIfDue(due);
  return ORLINDE_RC_OK;
}

int OLScoreOffsets::addAddress(int32_t offset, const char* address) {
  if (address == nullptr || *address == '\0') return ORLINDE_RC_INVALID_ARGUMENT;
  bool due = false;
  try {
    // The cleaned form is the key both in memory and in the log. Replay uses logged keys as they
    // stand, so a different form here would miss the entry.
    const std::string key = OLAddressHistory::getCleanAddress(address);
    ExclusiveGuard hold(*this);
    history_.addOffset(key.c_str(), offset);
    due = journalLocked(offsetCache_ &&
                        offsetCache_->logAdd(key, offset, OLOffsetRecord::kAddress));
  } catch (const std::bad_alloc&) {
    return ORLINDE_RC_NO_MEMORY;
  }
  saveIfDue(due);
  return ORLINDE_RC_OK;
}

int OLScoreOffsets::addAddress(int32_t offset, const std::string& address) {
  return addAddress(offset, address.c_str());
}

int OLScoreOffsets::deleteAddress(const char* address) {
  if (address == nullptr || *address == '\0') return ORLINDE_RC_INVALID_ARGUMENT;
  bool due = false;
  try {
    // Cleaned the same way as in addAddress, so the deletion finds the entry stored there.
    const std::string key = OLAddressHistory::getCleanAddress(address);
    ExclusiveGuard hold(*this);
    history_.deleteAddress(key.c_str());
    due = journalLocked(offsetCache_ &&
                        offsetCache_->logDelete(key, OLOffsetRecord::kAddress));
  } catch (const std::bad_alloc&) {
    return ORLINDE_RC_NO_MEMORY;
  }
  saveIfDue(due);
  return ORLINDE_RC_OK;
}

int OLScoreOffsets::deleteAddress(const std::string& address) {
  return deleteAddress(address.c_str());
}

int OLScoreOffsets::saveScoreOffsets() {
  // Waits for a running save, unlike saveIfDue, so the result always belongs to a save made for
  // this call.
  std::lock_guard<std::mutex> saving(saveMutex_);
  return saveLocked() ? 0 : -1;
}

bool OLScoreOffsets::saveLocked() {
  // The caller holds saveMutex_ and no claim. The work goes in three phases: copy under the shared
  // claim, write the file without any claim, then settle the log and the counters under the
  // exclusive one.
  if (!offsetCache_) return false;
  if (!replayed_) {
    // The files hold what an earlier run learned and this store never read:
    // a full file written from memory would erase it. Changes stay in the
    // change log, which the next replaying store reads.
    log_.log(kLogTrace, "offsets: not saved; the offset files were not read\n");
    ExclusiveGuard hold(*this);
    // Without this every further change would count as due and come back here for nothing.
    nextSaveAt_ = changeCount_ + kChangeLimit;
    return false;
  }
  OLOffsetCache::MessageList messages;
  std::string addresses;
  uint64_t generation = 0;
  uint64_t logMark = 0;
  int32_t counted = 0;
  bool copied = false;
  try {
    // The snapshot: readers go on meanwhile; changes wait for the copy only.
    SharedGuard hold(*this);
    // Entries, log position and change count are read under the same claim, so they all describe
    // one moment. Taken separately, a change could be dropped from the log without being in the
    // file.
    messages.assign(localOffsets_.begin(), localOffsets_.end());
    copied = history_.appendRecords(addresses, OLOffsetRecord::kAddress, generation);
    logMark = offsetCache_->logSize();
    counted = changeCount_;
  } catch (const std::bad_alloc&) {
    // Running out of memory joins the failure path below, which keeps the log.
    copied = false;
  }
  const bool written = copied && offsetCache_->writeFull(addresses, messages);
  // The records written meanwhile are copied out of the log before the
  // exclusive claim, which then only adds the last few and renames.
  OLOffsetCache::LogTail tail;
  const bool prepared = written && offsetCache_->prepareLogTail(logMark, tail);
  ExclusiveGuard hold(*this);
  if (!written) {
    // The change log keeps every change; the next try comes a full limit of
    // changes later so that a failing disk is not rewritten on every call.
    nextSaveAt_ = changeCount_ + kChangeLimit;
    log_.log(kLogWarning, "offsets: saving the score offsets failed; the change log is kept\n");
    return false;
  }
  // Records written after the snapshot stay in the log.
  if (!prepared || !offsetCache_->commitLogTail(tail)) {
    // The save still counts as done. A log that was not cut back merely repeats changes which the
    // full file already holds.
    OLOffsetCache::abandonLogTail(tail);
    log_.log(kLogWarning, "offsets: the change log could not be compacted\n");
  }
  // Subtracts the snapshot's count instead of storing 0: with 100 changes copied and 3 more made
  // during the write, 3 stay pending.
  changeCount_ -= counted;
  nextSaveAt_ = kChangeLimit;
  // Passes the generation of the snapshot, not the current one, because addresses may have changed
  // while the file was being written.
  history_.markSaved(generation);
  return true;
}

int OLScoreOffsets::trimExcess() {
  const uint32_t limit = maxMessageOffsets_.load();
  {
    // The usual case, a map within its limit, needs only the shared claim. The map can change
    // before the exclusive claim is taken, so the size is measured again below.
    SharedGuard hold(*this);
    if (localOffsets_.size() <= limit) return 1;
  }
  ExclusiveGuard hold(*this);
  const int64_t cutoff = static_cast<int64_t>(nowSeconds()) - kStaleAge_s;
  for (auto it = localOffsets_.begin(); it != localOffsets_.end();) {
    if (it->second.time < cutoff) {
      it = localOffsets_.erase(it);
      // Evictions count as changes but get no delete record in the log, so they reach the disk
      // only with the next full file.
      ++changeCount_;
    } else {
      ++it;
    }
  }
  const size_t n = localOffsets_.size();
  if (n > limit) {
    // Removes at least a tenth of the limit so that a full map is not trimmed on every addition.
    // With a limit of 1000 and 1001 entries, max(1, 100) removes 100 and leaves 901, room for 99
    // more. The entries go in container order, not by age.
    const size_t k = std::max<size_t>(n - limit, limit / 10);
    auto it = localOffsets_.begin();
    for (size_t i = 0; i < k && it != localOffsets_.end(); ++i) {
      it = localOffsets_.erase(it);
      ++changeCount_;
    }
  }
  return 1;
}

// --- Look-ups -------------------------------------------------------------------

int32_t OLScoreOffsets::getMessageScoreOffset(const std::string& digest) {
  // A result of 0 means "no offset", so a stored 0 and a missing entry look the same to callers.
  if (digest.empty() || digest == kNoMessageDigest) return 0;
  OLDigestKey key;
  if (!OLDigestKey::parse(digest, key)) return 0;
  SharedGuard hold(*this);
  auto it = localOffsets_.find(key);
  return it == localOffsets_.end() ? 0 : it->second.offset;
}

int32_t OLScoreOffsets::messageScoreOffset(const std::string& older, const std::string& newer) {
  // Local offsets come before global ones, and the newer digest before the older. The global
  // look-ups run only when both local ones gave 0.
  int32_t offset = getMessageScoreOffset(newer);
  if (offset == 0) offset = getMessageScoreOffset(older);
  if (offset != 0) return offset;
  const int32_t a = getGlobalMessageScoreOffset(older);
  const int32_t b = newer == older ? a : getGlobalMessageScoreOffset(newer);
  // Zero is sorted out before taking the maximum, since it would otherwise hide a negative offset:
  // -20 and 0 give -20, while -20 and 5 give 5.
  if (a == 0) return b;
  if (b == 0) return a;
  return std::max(a, b);
}

int32_t OLScoreOffsets::getAddressScoreOffset(const std::string& address) {
  if (address.empty()) return 0;
  SharedGuard hold(*this);
  return history_.getOffset(address.c_str());
}

// --- Address history ------------------------------------------------------------

int OLScoreOffsets::getSpamAddrFrom(const char* address, unsigned* out) {
  if (out == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  *out = history_.getFrom(address);
  return 0;
}

int OLScoreOffsets::addSpamAddrFrom(const char* address, unsigned count, bool add) {
  // Goes straight to history_ without the store's claim, and is neither journalled here nor
  // counted in changeCount_.
  history_.addFrom(address, count, add);
  return 0;
}

int OLScoreOffsets::addSpamAddrTo(const char* address, unsigned count, bool add) {
  history_.addTo(address, count, add);
  return 0;
}

int OLScoreOffsets::getTrackingAdjustedScore(const char* address, int score, int* out) {
  if (out == nullptr) return ORLINDE_RC_INVALID_ARGUMENT;
  history_.getScore(address, score, out);
  return 0;
}

int OLScoreOffsets::readOldSpamAddrSettings(const std::string& line) {
  history_.readOldSpamAddrSettings(line);
  return 0;
}

// --- Replay -----------------------------------------------------------------------

void OLScoreOffsets::replayAddress(int32_t offset, const std::string& key,
                                   const std::string& scores, uint32_t to, uint32_t from,
                                   int32_t time) {
  // Restores a complete record, counts and scores included, unlike replayAddressOffset. The two
  // counts come before the offset in this call, in another order than in the parameter list.
  history_.addAddress(key.c_str(), to, from, offset, scores, time);
}

void OLScoreOffsets::replayAddressOffset(const std::string& key, int32_t offset) {
  // A journalled address change set the offset alone; its replay must not
  // reset the counts and scores the full file restored.
  history_.addOffset(key.c_str(), offset);
}

void OLScoreOffsets::replayAddressDelete(const std::string& key) {
  history_.deleteAddress(key.c_str());
}

void OLScoreOffsets::replayMessage(const OLDigestKey& key, int32_t offset, int32_t time) {
  OLOffsetData& data = localOffsets_[key];
  // A record without a time is dated now; left at 0 it would be older than the cutoff in
  // trimExcess and be the first to go.
  data.time = time == 0 ? nowSeconds() : time;
  data.offset = offset;
}

void OLScoreOffsets::replayMessageDelete(const OLDigestKey& key) { localOffsets_.erase(key); }

void OLScoreOffsets::clearMessageOffsetCache() {
  ExclusiveGuard hold(*this);
  // Empties memory only: nothing is journalled or counted, so this call by itself leaves the files
  // as they are.
  localOffsets_.clear();
}

void OLScoreOffsets::clearAddressOffsetCache() {
  ExclusiveGuard hold(*this);
  // The history has a claim of its own, because the address calls above reach it without the
  // store's. Both are needed here, the store's first.
  ExclusiveGuard history(history_);
  history_.clear();
}

size_t OLScoreOffsets::localCount() {
  SharedGuard hold(*this);
  return localOffsets_.size();
}

size_t OLScoreOffsets::globalCount() {
  SharedGuard hold(*this);
  return globalOffsets_.size();
}

int32_t OLScoreOffsets::changeCount() {
  SharedGuard hold(*this);
  return changeCount_;
}

}  // namespace Orlinde
