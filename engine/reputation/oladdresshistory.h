// OLAddressHistory: what the engine has learned about single addresses and
// domains: messages counted from and to each, the scores of its recent
// messages, when it last took a score, and a score offset the user set.
//
// Keys. The clean form of an address (getCleanAddress) drops every space
// (not tabs), lower-cases ASCII letters and turns an empty result into
// "empty". Counting, getScore and the replaying addAddress use the clean
// form; addOffset, getOffset, deleteAddress and addScore only lower-case
// their argument (spaces kept). Entries are always stored lower-cased.
//
// Totals. totalTo and totalFrom are the sums of everything counted since the
// store was initialized; they are 64-bit and saturate instead of wrapping.
// They are not saved: recomputeTotals() raises them to the sums of the
// entries after a replay, so an entry's count never exceeds its total.
//
// Records. Each entry is saved as one XML-RPC struct (members in name order:
// "action" "add", "fr", "key", "offset", "scores", "time", "to", "type";
// "fr", "offset", "time" and "to" only when non-zero, "scores" only when
// there are scores) and replayed through addAddress.
//
// Thread safety: safe for concurrent use; the store's own read/write lock
// guards every member. Lock order: a caller that holds the score-offset
// store's lock may take this one; this store never takes the other.
#ifndef ORLINDE_ENGINE_REPUTATION_OLADDRESSHISTORY_H_
#define ORLINDE_ENGINE_REPUTATION_OLADDRESSHISTORY_H_

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLgzbf;
class OLLog;

// One entry of the history.
struct OLAddressData {
  std::string address;  // lower-cased
  uint32_t from = 0;    // messages counted from the address
  uint32_t to = 0;      // messages counted to the address
  int32_t time = 0;     // seconds since the epoch of the last score; 0 = never
  int32_t offset = 0;   // the user's score offset; 0 = none
  std::deque<int32_t> scores;  // recent scores, oldest first
};

class OLAddressHistory : public OLThreadSafe {
 public:
  // Entries older than this (seconds) are stale for trimming.
  static constexpr int32_t kStaleAge_s = 604800;
  // Scores kept per entry by addScore.
  static constexpr uint32_t kMaxScores = 20;

  explicit OLAddressHistory(OLLog& log);
  OLAddressHistory(const char* path, unsigned maxEntries, OLLog& log);
  OLAddressHistory(const char* path, OLLog& log);
  OLAddressHistory(const OLAddressHistory&) = delete;
  OLAddressHistory& operator=(const OLAddressHistory&) = delete;

  // Records `path` ("." when null or empty) and `maxEntries`, resets both
  // totals and the changed state. Keeps the entries. Returns 1.
  int initialize(const char* path, unsigned maxEntries);

  static std::string getCleanAddress(const char* address);
  // ASCII lower-case copy (spaces kept).
  static std::string lowerKey(const char* address);

  // Counts `count` messages from / to the clean address: added to the entry
  // with `add`, else the entry's count is set to `count` (nothing happens
  // when it already holds that value). The matching total grows by `count`
  // whenever the field changed. addFrom also trims. Return 1.
  int addFrom(const char* address, unsigned count, bool add);
  int addTo(const char* address, unsigned count, bool add);
  // The entry's counts; 0 without an entry.
  unsigned getFrom(const char* address);
  unsigned getTo(const char* address);

  // Sets the user's offset of the lower-cased address (entry made when
  // missing). Returns 1.
  int addOffset(const char* address, int offset);
  // The offset of the first of these keys present: the lower-cased address;
  // with an '@' the text after it, then that text after each next '.'; then
  // "." followed by the last candidate (by the whole key without an '@').
  // An entry whose offset is 0 still decides. 0 when none is present.
  int getOffset(const char* address);
  // Removes the lower-cased address; the number removed (0 or 1).
  int deleteAddress(const char* address);
  // Records one score (above 100 as unsigned, so also negative: 100) for the
  // lower-cased address; the window keeps the last kMaxScores. Returns 1.
  int addScore(const char* address, unsigned score);
  // The tracking-adjusted `score` for `address` (see the .cpp); false only
  // for a null `out`.
  bool getScore(const char* address, int score, int* out);

  // Replays one saved entry under the clean key: a new entry is inserted;
  // an existing one gets `to`, `from`, `offset` and `time` replaced and the
  // scores appended. Does not mark the store changed. Returns 1.
  int addAddress(const char* address, unsigned to, unsigned from, int offset,
                 const std::string& scores, int32_t time);
  // Sets both counts of the clean address (entry made when missing). Not a
  // change. Returns 1.
  int addAddress(const char* address, unsigned from, unsigned to);
  // Creates or replaces the entry. REQUIRES: the exclusive claim is held.
  int insertRow(const char* address, unsigned to, unsigned from, int offset,
                const std::string& scores, int32_t time);
  // Appends the scores of a text of decimal numbers split at single spaces
  // (a piece without digits gives 0). Returns 1.
  static int addToScores(OLAddressData& entry, const std::string& scores);
  // The entry's record text with its "type" member set to `type`.
  static std::string getAddXML(const OLAddressData& entry, int type);
  static void appendAddXML(std::string& out, const OLAddressData& entry, int type);

  // Trims, then appends every entry's record in key order to `out`; sets
  // `generation` to the change generation the text reflects (see
  // markSaved). False when memory runs out (`out` then partial).
  bool appendRecords(std::string& out, int type, uint64_t& generation);
  // Trims, then writes every record to the open file; true when every write
  // succeeded.
  bool serialize(OLgzbf& file, int type);
  // The store counts as saved up to `generation` (from appendRecords):
  // changed() stays true when something changed after it.
  void markSaved(uint64_t generation);
  bool changed();

  // Removes stale entries (offset 0 and no scores, or a non-zero time older
  // than kStaleAge_s) while the store holds more than maxEntries. Returns 1.
  int trimExcess();
  // Removes every entry (totals, limits and changed state stay). Takes no
  // claim: the caller excludes other users.
  void clear();
  // Raises each total to the sum of the entries' counts.
  void recomputeTotals();
  // Imports "address from to scores..." (single spaces).
  int readOldSpamAddrSettings(const std::string& line);
  // The entry count and both totals (saturated at UINT32_MAX). Returns 1.
  int getTotals(unsigned* entries, unsigned* totalTo, unsigned* totalFrom);
  // Both totals at full width.
  void getTotals64(uint64_t& totalTo, uint64_t& totalFrom);
  static int trim(std::string& text);

  size_t size();
  const std::string& directory() const { return directory_; }

 private:
  int trimLocked();
  void markChangedLocked() { ++generation_; }
  static void addSaturating(uint64_t& total, uint64_t count);
  int addScoreLocked(const std::string& key, unsigned score);

  OLLog& log_;
  std::string directory_;
  std::map<std::string, OLAddressData> entries_;  // guarded by the lock
  unsigned maxScores_ = kMaxScores;
  unsigned maxEntries_ = 5000;
  uint64_t totalTo_ = 0;
  uint64_t totalFrom_ = 0;
  uint64_t generation_ = 0;       // bumped by every change
  uint64_t savedGeneration_ = 0;  // generation_ at the last save
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLADDRESSHISTORY_H_
