// OLRuleHistory: the learned rule history. For every rule id it keeps a row
// of ten weighted counters, trained with every message whose class the site
// reports (manual feedback, weight 15) or the engine decides itself
// (automatic training, weight 1):
//
//   index key  meaning
//   0     "l1" ham that hit the rule with a rule score below AA
//   1     "l2" ham that hit it with AA <= score < BB
//   2     "l3" ham that hit it with a score of at least BB
//   3     "s1" spam that hit it with a score below CC
//   4     "s2" spam that hit it with CC <= score < DD
//   5     "s3" spam that hit it with a score of at least DD
//   6     "ss" spam trained while the rule was active
//   7     "ls" ham trained while the rule was active
//   8     "o"  per hit: the number of other rules that hit with it
//   9     "t"  processing time of the rule over trained messages
//
// Counters age: each increment is the time multiplier (ln(days + 1)^2,
// growing with the history's age) times the weight times |score - 50|, and
// readers divide by the overall default multiplier (time multiplier x 750),
// so one manual message of score 0 or 100 counts as one unit and recent
// messages weigh more than old ones.
//
// Files: "olrh.bin.full" (enciphered) and "olrh.bin.incr" in the history
// directory, PHP-serialised values in the gzip container of OLgzbf
// (OLRuleHistoryCache). An incremental file is applied on top of the full
// file, then merged into a new full file and removed.
//
// Counter range: every raised counter is checked after raising; when one of
// the nine count counters passes kCountLimit all rows' count counters are
// halved, when a time counter passes kTimeLimit all times are divided by
// 10. Sums are formed in 64 bits and saturate at INT32_MAX.
//
// Thread safety: safe for concurrent use. `claim_` guards the rows, the
// counters and the change count; saveMessageData and reload take it
// exclusively, readers (hasEnoughTraining, dump, the Bayesian arithmetic
// through lockShared) shared. save() writes under the shared claim and
// `writeMutex_` (lock order: claim_, then writeMutex_). The creation and
// last-training dates are atomics, since computing a multiplier under the
// shared claim may set a date that is not yet known.
#ifndef ORLINDE_ENGINE_REPUTATION_OLRULEHISTORY_H_
#define ORLINDE_ENGINE_REPUTATION_OLRULEHISTORY_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/olthreadsafe.h"
#include "reputation/olbayes.h"
#include "reputation/oltrainingmessage.h"

namespace Orlinde {

class OLgzbf;
class OLLog;
class OLRuleHistoryCache;
class OLXmlRpcVal;

class OLRuleHistory : public OLBayesRuleCounts {
 public:
  // Counters of one row, in file and index order.
  static constexpr int kRowCounters = 10;
  enum Counter { kL1, kL2, kL3, kS1, kS2, kS3, kSS, kLS, kOther, kTime };
  using Row = std::array<int32_t, kRowCounters>;
  // File keys of the counters, in index order.
  static const char* const kCounterKeys[kRowCounters];

  // Message types of training.
  static constexpr int kSpam = 1;
  static constexpr int kHam = 2;
  // A weight above this is manual feedback.
  static constexpr int kManualWeight = 14;
  // Count counters (l1..o) above this halve every row's count counters.
  static constexpr int32_t kCountLimit = 999999999;
  // A time counter above this divides every row's time by 10.
  static constexpr int32_t kTimeLimit = 99999999;
  // Change-buffer size set by init.
  static constexpr int32_t kDefaultChangeBuffer = 200;
  // Default band limits AA, BB (ham) and CC, DD (spam).
  static constexpr int32_t kDefaultAA = 70, kDefaultBB = 94, kDefaultCC = 49, kDefaultDD = 90;
  // Multiplier of a history with a fixed multiplier.
  static constexpr int kFixedOverallMultiplier = 15;

  // An empty history on the engine's log (borrowed; must outlive it).
  explicit OLRuleHistory(OLLog& log);
  ~OLRuleHistory() override;
  OLRuleHistory(const OLRuleHistory&) = delete;
  OLRuleHistory& operator=(const OLRuleHistory&) = delete;

  // Sets the directory of the history files (`path`, "." when empty; `path2`
  // is kept and not used), resets the change count, the buffer size (200),
  // the band limits and the dates, and reads the history files. Returns
  // false when no history file was applied (also the normal state of a new
  // installation) or one could not be read. Runs once, before the history
  // is shared.
  virtual bool init(const std::string& path, const std::string& path2);
  // Applies the history files again on top of the current rows (a full file
  // replaces them). False as init.
  virtual bool reload();
  // Writes the full file when trained messages are unsaved. REQUIRES: the
  // claim is held (shared or exclusive). 0: no file layer (init not run)
  // or the write failed (the changes stay counted and are written by a
  // later save); 1: nothing to write or written.
  virtual int serialize();
  // Writes the whole history as the full-file text into `file`, open for
  // writing. False as soon as a write falls short. REQUIRES: the claim.
  virtual bool serialize(OLgzbf& file);
  // Applies a parsed history file (an array value). Elements of the wrong
  // shape are skipped. Returns true. REQUIRES: exclusive access.
  virtual bool xml2history(OLXmlRpcVal& root);
  // Drops all rows (counters and dates stay). REQUIRES: exclusive access.
  virtual void clear();
  // Logs the history at level 0 under the shared claim.
  virtual void dump() const;

  // save(): serialize() under the shared claim; the engine's flush.
  int save();

  // Trains the history with one scored message: type kSpam or kHam (other
  // types count nothing), weight 15 for feedback and 1 for automatic
  // training, score normally 0..100. Writes the full file when the change
  // count reaches or passes the buffer size (a failed write is retried with
  // the next message). Returns true; false when memory ran out (rows raised
  // before that keep their increments).
  bool saveMessageData(const OLTrainingMessage& message, int type, int weight, int score);

  // Whether the row with the largest ss + ls has both of them at least
  // `minimum` units (overall default multiplier) high.
  bool hasEnoughTraining(int minimum) const override;

  // Sets each band limit to its argument unless that is 0.
  void setScoreThresholds(int32_t aa, int32_t bb, int32_t cc, int32_t dd);
  // Sets the change-buffer size when `size` is above 0, else nothing.
  void setMaxChangeBuffer(int32_t size);
  int32_t maxChangeBuffer() const { return maxChangeBuffer_.load(); }

  // Whole days from creation to the last training, at least 1; sets an
  // unknown date (0) to now.
  int32_t numDaysSinceCreation() const;
  // ln(days + 1)^2, 1.0 with a fixed multiplier.
  double getTimeMultiplier() const;
  // Time multiplier x 15 x 50 truncated (15 with a fixed multiplier).
  int getOverallDefaultMultiplier() const override;

  // Stores the row of `id` (replacing one) with negative counters as 0.
  // REQUIRES: exclusive access.
  void insertRow(int32_t id, const Row& counters);

  // Read access for callers outside the Bayesian arithmetic: the row of
  // `id` under the shared claim; false when there is none.
  bool row(int32_t id, Row& out) const;
  size_t rowCount() const;
  int32_t changeCount() const;
  int32_t createDate() const { return createdate_.load(); }
  int32_t lastDate() const { return lastdate_.load(); }
  int32_t totalManualHam() const { return totalmanualham_.load(); }
  int32_t totalManualSpam() const { return totalmanualspam_.load(); }
  const std::string& path() const { return path_; }

  // OLBayesRuleCounts.
  void lockShared() const override { claim_.Claim(OLThreadSafe::kShared); }
  void unlockShared() const override { claim_.Release(OLThreadSafe::kShared); }
  bool ruleCounters(int32_t id, double (&counters)[kCounters]) const override;

  // Above 9 the history dumps itself after loading and automatic saves.
  int32_t debugLevel = 0;

 protected:
  // Saturating 64-bit to 32-bit conversion of a counter.
  static int32_t clampCounter(int64_t value);
  // The training increment of one message.
  int32_t increment(int weight, int score) const;
  // Writes the full file through `cache` for serialize(); on failure the
  // change count is restored so that a later save retries.
  int writeThrough(OLRuleHistoryCache* cache);
  // Sets the dates (0 = unknown).
  void setDates(int32_t created, int32_t last) {
    createdate_.store(created);
    lastdate_.store(last);
  }

  OLLog& log_;
  mutable OLThreadSafe claim_;
  // Serialises writers that hold only the shared claim.
  std::mutex writeMutex_;
  bool fixedMultiplier_ = false;
  bool trackRuleTime_ = true;
  mutable std::atomic<int32_t> createdate_{0};
  mutable std::atomic<int32_t> lastdate_{0};
  std::atomic<int32_t> totalmanualham_{0};
  std::atomic<int32_t> totalmanualspam_{0};
  int32_t version_ = 1;
  int32_t AA_ = kDefaultAA, BB_ = kDefaultBB, CC_ = kDefaultCC, DD_ = kDefaultDD;
  // Raised under the exclusive claim; reset by writers that hold the
  // claim (shared ones also hold writeMutex_).
  std::atomic<int32_t> changeCount_{0};
  std::atomic<int32_t> maxChangeBuffer_{kDefaultChangeBuffer};
  std::string path_;
  std::string path2_;

 private:
  std::map<int32_t, Row> rows_;  // guarded by claim_
  std::unique_ptr<OLRuleHistoryCache> cache_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLRULEHISTORY_H_
