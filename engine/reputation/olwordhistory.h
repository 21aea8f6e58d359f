// OLWordHistory: a learned word history. For every token of the Bayes
// tokenizer (OLBayesTokenizer) that trained messages carried it keeps the
// weighted ham and spam counts and the token's spam probability
// (OLWordBayes), with the weighted totals of all trained ham and spam. The
// engine holds a local one (this installation's training, files "olwh.bin"
// ".full"/".incr") and a server one (global mode: the downloaded data set 6,
// "ol6.bin", never trained).
//
// It is a rule history without rule rows: it shares the claim, the dates,
// the multipliers, the band limits, the change counting and the file layer
// of OLRuleHistory. Increments and units are those of the rule history.
//
// Size: after every trained message, init and reload the history prunes
// itself when it holds 1.1 x maxEntries tokens or more, keeping the
// maxEntries most useful ones (usefulness: log(ham + spam) x |0.5 - prob|,
// doubled for ham-leaning tokens).
//
// Bad input: a file that does not open, decompress or parse is not applied;
// a header or row of the wrong shape ends the reading there; negative counts
// are stored as 0; a token longer than kMaxTokenLength bytes is not stored
// (nor trained). Totals and counts are checked after every increase: when
// one passes kCountLimit every record and both totals are halved.
//
// Thread safety: safe for concurrent use, as OLRuleHistory. The records are
// changed only under the exclusive claim; the Bayesian arithmetic reads
// them under the shared claim (lockShared). The totals are atomics, so
// hasEnoughTraining reads them without the claim.
#ifndef ORLINDE_ENGINE_REPUTATION_OLWORDHISTORY_H_
#define ORLINDE_ENGINE_REPUTATION_OLWORDHISTORY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "reputation/olbayes.h"
#include "reputation/olrulehistory.h"
#include "reputation/oltrainingmessage.h"

namespace Orlinde {

class OLLog;
class OLWordHistoryCache;

// One token's record.
class OLWordBayes {
 public:
  int32_t ham = 0;    // weighted ham messages that carried the token ("h")
  int32_t spam = 0;   // weighted spam messages that carried it ("s")
  double prob = 0.5;  // spam probability; not stored in the files
  // usefulness() as of the last computeProb or age (pruning reads it, so
  // it does not take a logarithm of every record each time).
  int useful = 0;

  // prob := OLUtils::fisherProb of the counts and totals, each divided by
  // `multiplier` (integer division; a multiplier below 1 counts as 1).
  void computeProb(int32_t totalHam, int32_t totalSpam, int multiplier);
  // How much the token tells: 0 for no counts, else log(ham + spam) x
  // |0.5 - prob| x 1e6, doubled below 0.5.
  int usefulness() const;
  // Halves both counts.
  void age() {
    ham /= 2;
    spam /= 2;
    useful = usefulness();
  }
};

class OLWordHistory : public OLRuleHistory, public OLBayesWordCounts {
 public:
  // File names of the two kinds of word history.
  static constexpr const char* kLocalFile = "olwh.bin";
  static constexpr const char* kServerFile = "ol6.bin";
  // Longest token stored, in bytes.
  static constexpr size_t kMaxTokenLength = 1024;
  // Pruning target after construction.
  static constexpr int32_t kDefaultMaxWords = 1000;

  // An empty local history on `log` (borrowed). REQUIRES: log != nullptr.
  explicit OLWordHistory(OLLog* log);
  ~OLWordHistory() override;

  // Settings the engine writes before init and when it re-applies options.
  std::atomic<int32_t> maxEntries{kDefaultMaxWords};  // pruning target
  std::atomic<bool> globalMode{false};                // reads data set 6

  // The base name of the files the history reads.
  const char* sourceFile() const { return globalMode.load() ? kServerFile : kLocalFile; }

  // Sets the directory (`path`, "." when empty), reads the history files
  // (the server files in global mode) and prunes. Leaves the band limits,
  // the change count and the buffer size as they are. Returns whether a
  // history file was applied.
  bool init(const std::string& path, const std::string& path2) override;
  // Drops the records (not the totals), reads the files again and prunes.
  bool reload() override;
  int serialize() override;
  bool serialize(OLgzbf& file) override;
  bool xml2history(OLXmlRpcVal& root) override;
  // Drops the records and zeroes the four totals.
  void clear() override;
  void dump() const override;

  // Trains the records of the message's tokens and the totals (types and
  // weights as OLRuleHistory::saveMessageData), prunes, and writes the full
  // file while the change count is at or above the buffer size. False, with
  // what was trained before kept, when memory runs out.
  bool saveMessageData(const OLTrainingMessage& message, int type, int weight, int score);

  // Prunes to maxEntries tokens when the history holds 1.1 x maxEntries or
  // more. REQUIRES: exclusive access.
  void prune();

  // Read access outside the Bayesian arithmetic, under the shared claim.
  bool word(const std::string& token, OLWordBayes& out) const;
  size_t wordCount() const;
  int32_t totalHam() const { return totalHam_.load(); }
  int32_t totalSpam() const { return totalSpam_.load(); }

  // Both totals are at least `minimum` units (overall default multiplier).
  bool hasEnoughTraining(int minimum) const override;
  void lockShared() const override { OLRuleHistory::lockShared(); }
  void unlockShared() const override { OLRuleHistory::unlockShared(); }
  int getOverallDefaultMultiplier() const override {
    return OLRuleHistory::getOverallDefaultMultiplier();
  }
  // OLBayesWordCounts.
  double hamTotal() const override { return totalHam_.load(); }
  double spamTotal() const override { return totalSpam_.load(); }
  bool wordCounters(const std::string& token, double& ham, double& spam) const override;

 private:
  // Applies the header of a file.
  void setControlRow(const OLXmlRpcVal& header);
  // Adds the record of one file row unless its token is present.
  void insertWordRow(const OLXmlRpcVal& row);
  // Halves every record and both totals, then recomputes every probability.
  void ageAll(int multiplier);

  // The records, hashed for the per-token look-ups of training and
  // scoring; the file, pruning and the dump visit them in byte-wise token
  // order through sortedWords().
  using WordMap = std::unordered_map<std::string, OLWordBayes>;
  // Pointers to every record in ascending token order.
  std::vector<WordMap::const_iterator> sortedWords() const;

  WordMap words_;  // guarded by claim_
  std::atomic<int32_t> totalHam_{0};          // written under claim_
  std::atomic<int32_t> totalSpam_{0};         // written under claim_
  std::unique_ptr<OLWordHistoryCache> wordCache_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLWORDHISTORY_H_
