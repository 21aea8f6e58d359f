// OLRuleHistory: the learned rule history: per rule id the weighted counts
// of trained spam and good mail that hit the rule, by score band, which the
// Bayesian arithmetic turns into rule probabilities (OLBayesRuleCounts).
//
// The history files are read and written by the reputation layer; until
// that is attached the history is empty: no rule has a row, so every rule
// keeps its probability, and it never has enough training.
//
// Safe for concurrent use: the history's own read/write lock guards it.
#ifndef ORLINDE_ENGINE_REPUTATION_OLRULEHISTORY_H_
#define ORLINDE_ENGINE_REPUTATION_OLRULEHISTORY_H_

#include <cstdint>
#include <map>
#include <string>

#include "reputation/olbayes.h"
#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

class OLRuleHistory : public OLBayesRuleCounts {
 public:
  // Counters of one rule row (kCounters of them are read by the
  // arithmetic).
  struct Row {
    double counters[kCounters] = {};
  };

  explicit OLRuleHistory(OLLog& log) : log_(log) {}
  ~OLRuleHistory() override = default;
  OLRuleHistory(const OLRuleHistory&) = delete;
  OLRuleHistory& operator=(const OLRuleHistory&) = delete;

  // Reads the history of the configuration and working directories. Returns
  // false: no history file is read yet, the history stays empty.
  virtual bool init(const std::string& confdir, const std::string& workdir);
  // Writes the history files; false: nothing to write yet.
  bool save();
  // Sets the change-buffer size when `size` is above 0, else leaves it.
  void setMaxChangeBuffer(int32_t size);
  int32_t maxChangeBuffer() const { return changeBuffer_; }

  // OLBayesRuleCounts.
  void lockShared() const override { lock_.Claim(OLThreadSafe::kShared); }
  void unlockShared() const override { lock_.Release(OLThreadSafe::kShared); }
  int getOverallDefaultMultiplier() const override { return kMultiplier; }
  bool hasEnoughTraining(int minimum) const override;
  bool ruleCounters(int32_t id, double (&counters)[kCounters]) const override;

 private:
  // Weight of one trained message.
  static constexpr int kMultiplier = 1;

  OLLog& log_;
  mutable OLThreadSafe lock_;
  std::map<int32_t, Row> rows_;  // guarded by lock_
  double spamTotal_ = 0;         // guarded by lock_
  double hamTotal_ = 0;          // guarded by lock_
  int32_t changeBuffer_ = 0;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLRULEHISTORY_H_
