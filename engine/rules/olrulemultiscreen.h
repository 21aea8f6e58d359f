// OLRuleMultiScreen: a one-pass screen of many regular expressions at once,
// built on Hyperscan in prefilter mode. Every body rule's expression goes
// into one database, every header rule's into the database of its area
// (OLRule::areaIndex). A prefiltered database reports a superset of the
// texts the expression matches, so an expression that is in a database and
// was not reported for any text scanned cannot match them: the rule pass
// then answers as PCRE would for "no match" without running PCRE. Reported
// expressions are still confirmed by PCRE, so results never change.
//
// Expressions Hyperscan refuses are not in a database (judged() is false)
// and stay on the word screen (OLRuleScreen) and PCRE. Without Hyperscan at
// build time (ORLINDE_HAVE_HYPERSCAN unset) the screen is always empty.
//
// A group's expressions are cut into databases of consecutive rule indexes,
// and the body group is also cut where the second rule pass begins, so a
// message is scanned only with the databases of the rules a pass asks about
// (reports()): a message the first pass settles never pays for the second
// pass's expressions, and the second pass scans only its own.
//
// Thread safety: build() and clear() run while the rule copy is filled
// (one thread, the copy's write lock); the databases are then read-only and
// shared. scanBody() and scanArea() use one Hyperscan scratch space per
// calling thread (thread-local, grown to fit every database it has served),
// so scoring threads call them concurrently.
#ifndef ORLINDE_ENGINE_RULES_OLRULEMULTISCREEN_H_
#define ORLINDE_ENGINE_RULES_OLRULEMULTISCREEN_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Orlinde {

class OLLog;
class OLRule;

class OLRuleMultiScreen {
 public:
  // One message's collected candidates: which rule indexes were reported
  // by a scan, and which databases were scanned already.
  // Candidates found by one screen build stay valid only for it: a scan
  // into candidates of another build (or of none) starts them afresh.
  // Candidates kept from one message to the next are taken back to their
  // fresh state by reset(), which clears only the marks scans set instead
  // of the whole array sized by the rule count.
  struct Candidates {
    std::vector<uint8_t> reported;  // by rule index
    std::vector<uint8_t> scanned;   // by database number
    std::vector<uint32_t> marked;   // the indexes set in `reported`
    // Bit i % 64 of word i / 64: the rule at index i is judged, its
    // database was scanned and did not report it (settledOut() for 64
    // rules at once).
    std::vector<uint64_t> settled;
    uint64_t screen = 0;            // the build the marks belong to
    bool failed = false;            // a scan failed: judge nothing
    bool markLost = false;          // `marked` misses an index: clear all

    // Answers from here on as fresh candidates of the same build would.
    void reset() {
      if (markLost) {
        std::fill(reported.begin(), reported.end(), 0);
      } else {
        for (const uint32_t index : marked) {
          if (index < reported.size()) reported[index] = 0;
        }
      }
      marked.clear();
      markLost = false;
      std::fill(scanned.begin(), scanned.end(), 0);
      std::fill(settled.begin(), settled.end(), 0);
      failed = false;
    }
  };

  explicit OLRuleMultiScreen(OLLog& log);
  ~OLRuleMultiScreen();

  OLRuleMultiScreen(const OLRuleMultiScreen&) = delete;
  OLRuleMultiScreen& operator=(const OLRuleMultiScreen&) = delete;

  // Whether this build has Hyperscan at all.
  static bool supported();

  // Rebuilds the databases over `rules` (null entries skipped), ids being
  // the rule indexes: every body rule (but those of repeated characters,
  // OLRule::repeatRun) and every header rule with an area index below
  // `areaCount`, holding a compiled PCRE expression. No body
  // database holds rules on both sides of index `passSplit` (the first
  // rule of the second pass). Never throws: on any failure the screen is
  // empty (judges nothing).
  void build(const std::vector<OLRule*>& rules, size_t areaCount, size_t passSplit = 0);
  void clear();

  // Turns the screen off (judges nothing) or back on without rebuilding.
  void setEnabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }

  bool empty() const { return judgedCount_ == 0; }
  // Whether the screen was built over a rule vector of `count` slots (rule
  // indexes mean nothing for another vector).
  bool covers(size_t count) const { return ruleCount_ == count; }
  size_t judgedCount() const { return judgedCount_; }
  // Whether the rule at `index` is in a database (false when disabled).
  bool judged(size_t index) const {
    return enabled_ && index < database_.size() && database_[index] != 0;
  }
  // How many databases the build made (for tests and statistics).
  size_t databaseCount() const;

  // Whether the database holding the judged rule at `index` was scanned
  // into `from` already (or a scan failed, which judges nothing).
  bool scannedFor(const Candidates& from, size_t index) const {
    if (from.failed) return true;
    if (index >= database_.size() || database_[index] == 0) return false;
    const size_t number = database_[index] - 1;
    return from.screen == serial_ && number < from.scanned.size() && from.scanned[number] != 0;
  }
  // Whether the rule at `index` is judged and settled as "cannot match":
  // its database was scanned into `from` (this build's scan, none failed)
  // and did not report it. False whenever reports() might still answer
  // true or would have to scan first.
  bool settledOut(const Candidates& from, size_t index) const {
    if (!enabled_ || index >= database_.size()) return false;
    const uint32_t database = database_[index];
    if (database == 0 || from.failed || from.screen != serial_) return false;
    const size_t number = database - 1;
    return number < from.scanned.size() && from.scanned[number] != 0 &&
           index < from.reported.size() && from.reported[index] == 0;
  }
  // settledOut() for a walk over many rules: the checks that hold for
  // every rule at once (screen on, no failed scan, this build's marks, the
  // marks' sizes) are made by refresh(), which the walk calls again after
  // each scan into the candidates, so out() reads three bytes a rule. An
  // out() of true is a settledOut() of true; before the first refresh, or
  // while the candidates are not usable, out() answers false.
  class Settled {
   public:
    void refresh(const OLRuleMultiScreen& screen, const Candidates& from) {
      count_ = 0;
      if (!screen.enabled_ || from.failed || from.screen != screen.serial_) return;
      if (from.scanned.size() < screen.databaseCount()) return;
      database_ = screen.database_.data();
      scanned_ = from.scanned.data();
      reported_ = from.reported.data();
      count_ = std::min(screen.database_.size(), from.reported.size());
      words_ = from.settled.data();
      wordCount_ = from.settled.size();
    }
    bool out(size_t index) const {
      if (index >= count_) return false;
      const uint32_t database = database_[index];
      return database != 0 && scanned_[database - 1] != 0 && reported_[index] == 0;
    }
    // out() of the rules at 64 * word to 64 * word + 63, rule i at bit
    // i % 64.
    uint64_t word(size_t word) const {
      return count_ != 0 && word < wordCount_ ? words_[word] : 0;
    }

   private:
    const uint32_t* database_ = nullptr;
    const uint8_t* scanned_ = nullptr;
    const uint8_t* reported_ = nullptr;
    size_t count_ = 0;  // indexes below it may be settled
    const uint64_t* words_ = nullptr;
    size_t wordCount_ = 0;
  };

  // Whether the judged rule at `index` may match one of the `count` texts:
  // scans them with the database holding the rule unless `into` already
  // has that scan (the texts must then be the same), and answers whether
  // the scan reported the rule. True for a rule not judged and after a
  // failed scan.
  bool reports(size_t index, const std::pair<const char*, size_t>* texts, size_t count,
               Candidates& into) const {
    if (index >= database_.size() || database_[index] == 0) return true;
    if (!scannedFor(into, index)) scanWith(kNoGroup, database_[index] - 1, texts, count, into);
    return reported(into, index);
  }

  // Sets in `words` (bit i % 64 of word i / 64, at least one word per 64
  // rules) the bit of every rule in a database of header area `area`.
  void markArea(size_t area, std::vector<uint64_t>& words) const;

  // Scans each of the `count` texts once with every body database, marking
  // reported rules in `into` (a database scanned into `into` already is
  // not scanned again). False when the scan failed; the candidates are then
  // unusable and `into.failed` is set.
  bool scanBody(const std::pair<const char*, size_t>* texts, size_t count,
                Candidates& into) const;
  // The same for the database of header area `area` and its header values.
  bool scanArea(size_t area, const std::pair<const char*, size_t>* texts, size_t count,
                Candidates& into) const;
  // Whether a scan reported the rule at `index` (true after a failure).
  static bool reported(const Candidates& from, size_t index) {
    return from.failed || (index < from.reported.size() && from.reported[index] != 0);
  }

 private:
  struct Impl;
  // Scans with every database of group `group` (0 body, 1 + area), or with
  // database `database` alone when `group` is kNoGroup.
  static constexpr size_t kNoGroup = static_cast<size_t>(-1);
  bool scanWith(size_t group, uint32_t database, const std::pair<const char*, size_t>* texts,
                size_t count, Candidates& into) const;
  // Readies `into` for a scan of this build; false (and `into.failed`) when
  // memory runs out.
  bool prepare(Candidates& into) const;

  OLLog& log_;
  Impl* impl_ = nullptr;
  // By rule index: 0 not judged, else 1 + the number of the database that
  // holds the rule's expression.
  std::vector<uint32_t> database_;
  uint64_t serial_ = 0;  // the build's serial number, 0 while empty
  size_t judgedCount_ = 0;
  size_t ruleCount_ = 0;
  bool enabled_ = true;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLRULEMULTISCREEN_H_
