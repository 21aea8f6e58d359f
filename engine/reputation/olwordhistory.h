// OLWordHistory: a learned word history: per word the weighted counts of
// trained good mail and spam that held it, with the two totals, which the
// Bayesian arithmetic turns into word probabilities (OLBayesWordCounts).
// The engine holds a local one (this installation's training, "olwh.bin")
// and a server one (data set 6, "ol6.bin").
//
// The history files are read and written by the reputation layer; until
// that is attached the history is empty: no word has counters, and it never
// has enough training for a positive minimum.
//
// Safe for concurrent use: the history's own read/write lock guards it.
#ifndef ORLINDE_ENGINE_REPUTATION_OLWORDHISTORY_H_
#define ORLINDE_ENGINE_REPUTATION_OLWORDHISTORY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "reputation/olbayes.h"
#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

class OLWordHistory : public OLBayesWordCounts {
 public:
  // File names of the two sources.
  static constexpr const char* kLocalFile = "olwh.bin";
  static constexpr const char* kServerFile = "ol6.bin";

  explicit OLWordHistory(OLLog* log) : log_(log) {}
  ~OLWordHistory() override = default;
  OLWordHistory(const OLWordHistory&) = delete;
  OLWordHistory& operator=(const OLWordHistory&) = delete;

  // Reads the history of the configuration and working directories. Returns
  // false: no history file is read yet, the history stays empty.
  virtual bool init(const std::string& confdir, const std::string& workdir);
  // Rereads the server word history (data set 6); false, as init.
  bool reload();
  // Writes the history files; false: nothing to write yet.
  bool save();
  // Sets the change-buffer size when `count` is above 0, else leaves it.
  void setMaxChangeBuffer(int32_t count);
  // The file the history reads: kServerFile in global mode, else
  // kLocalFile.
  const char* sourceFile() const { return globalMode.load() ? kServerFile : kLocalFile; }

  // Settings the engine writes directly.
  std::atomic<int32_t> maxEntries{0};   // word limit, 0 for none
  std::atomic<bool> globalMode{false};  // reads data set 6
  std::atomic<bool> enabled{true};

  // OLBayesWordCounts.
  void lockShared() const override { lock_.Claim(OLThreadSafe::kShared); }
  void unlockShared() const override { lock_.Release(OLThreadSafe::kShared); }
  int getOverallDefaultMultiplier() const override { return kMultiplier; }
  bool hasEnoughTraining(int minimum) const override;
  double hamTotal() const override { return hamTotal_; }
  double spamTotal() const override { return spamTotal_; }
  bool wordCounters(const std::string& word, double& ham, double& spam) const override;

 private:
  struct Counts {
    double ham = 0;
    double spam = 0;
  };
  // Weight of one trained message.
  static constexpr int kMultiplier = 1;

  OLLog* log_;
  mutable OLThreadSafe lock_;
  std::map<std::string, Counts> words_;  // guarded by lock_
  double hamTotal_ = 0;                  // guarded by lock_
  double spamTotal_ = 0;                 // guarded by lock_
  int32_t changeBuffer_ = 0;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLWORDHISTORY_H_
