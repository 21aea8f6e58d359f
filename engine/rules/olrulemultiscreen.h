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
// Thread safety: build() and clear() run while the rule copy is filled
// (one thread, the copy's write lock); the databases are then read-only and
// shared. scanBody() and scanArea() use one Hyperscan scratch space per
// calling thread (thread-local, grown to fit every database it has served),
// so scoring threads call them concurrently.
#ifndef ORLINDE_ENGINE_RULES_OLRULEMULTISCREEN_H_
#define ORLINDE_ENGINE_RULES_OLRULEMULTISCREEN_H_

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
  struct Candidates {
    std::vector<uint8_t> reported;  // by rule index
    std::vector<uint8_t> scanned;   // 0 body database, 1 + area index
    bool failed = false;            // a scan failed: judge nothing
  };

  explicit OLRuleMultiScreen(OLLog& log);
  ~OLRuleMultiScreen();

  OLRuleMultiScreen(const OLRuleMultiScreen&) = delete;
  OLRuleMultiScreen& operator=(const OLRuleMultiScreen&) = delete;

  // Whether this build has Hyperscan at all.
  static bool supported();

  // Rebuilds the databases over `rules` (null entries skipped), ids being
  // the rule indexes: every body rule and every header rule with an area
  // index below `areaCount`, holding a compiled PCRE expression. Never
  // throws: on any failure the screen is empty (judges nothing).
  void build(const std::vector<OLRule*>& rules, size_t areaCount);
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
    return enabled_ && index < judged_.size() && judged_[index] != 0;
  }

  // Scans each of the `count` texts once with the body database, marking
  // reported rules in `into` (once per message: a second call does
  // nothing). False when the scan failed; the candidates are then unusable
  // and `into.failed` is set.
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
  bool scanWith(size_t which, const std::pair<const char*, size_t>* texts, size_t count,
                Candidates& into) const;

  OLLog& log_;
  Impl* impl_ = nullptr;
  std::vector<uint8_t> judged_;  // by rule index
  size_t judgedCount_ = 0;
  size_t ruleCount_ = 0;
  bool enabled_ = true;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_RULES_OLRULEMULTISCREEN_H_
