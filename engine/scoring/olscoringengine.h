// OLScoringEngine: the narrow view of the engine object that message scoring
// calls. The engine object implements it and outlives every message bound to
// it; a message never owns it.
//
// Lock order of a scoring pass: borrowRuleCopy takes the current rule copy's
// lock shared (held by the snapshot), then the pass claims passOptionLock()
// shared; both stay held for the whole pass and are given back in reverse
// order. A nested message scores under its parent's holds and takes
// neither. The calls marked "inside a pass" read the option values without
// a lock and REQUIRE the caller to hold passOptionLock() shared;
// optionsCopy() takes that lock itself and must never be called while it is
// held (the lock prefers writers, so a second shared claim by one thread can
// deadlock). The remaining calls take only the engine's own inner locks and
// may be called from anywhere.
//
// Safe for concurrent use by the messages of several threads.
#ifndef ORLINDE_ENGINE_SCORING_OLSCORINGENGINE_H_
#define ORLINDE_ENGINE_SCORING_OLSCORINGENGINE_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/olenginesettings.h"
#include "foundation/ollog.h"
#include "foundation/olthreadsafe.h"
#include "lang_detect.h"
#include "reputation/olblockapprove.h"
#include "reputation/olignoredip.h"
#include "rules/olrulevector.h"
#include "scanner/olqelsdk.h"
#include "scoring/olrulecopies.h"

namespace Orlinde {

class OLDnsResolver;
class OLMessage;
class OLPsdk;
class OLRbl;
class OLRule;

class OLScoringEngine {
 public:
  // The engine's state: kReady once initialised.
  static constexpr int kReady = 1;

  virtual ~OLScoringEngine() = default;

  // ---- life of a message ----

  // The engine's log, for the message's own log lines.
  virtual OLLog& scoringLog() = 0;
  // The engine's state (kReady once initialised, other values before).
  virtual int scoringState() const = 0;
  // Counts a message in flight; the count including the new one.
  virtual int messageBegun() = 0;
  // Leaves the count; once per message.
  virtual void messageEnded() = 0;

  // ---- rule copy and options ----

  // Initialises the engine when nobody has, then holds the current rule
  // copy shared in `out` until it is released. 0, or the initialisation's
  // code (`out` empty).
  virtual int borrowRuleCopy(OLRuleCopies::Snapshot& out) = 0;
  // The index of the current rule copy (0 or 1).
  virtual int currentRuleCopyIndex() = 0;
  // The option lock a scoring pass holds shared for its whole run.
  virtual OLThreadSafe& passOptionLock() = 0;
  // The option values without a copy. Inside a pass.
  virtual const OLEngineSettings& passOptions() const = 0;
  // A copy of the option values; takes the option lock shared itself.
  virtual OLEngineSettings optionsCopy() = 0;
  // skip_charset_list as the engine splits list options. Inside a pass.
  virtual std::vector<std::string> skipCharsetList() const = 0;
  // The engine's integer option converter (logs as the engine does): 0 or
  // ORLINDE_RC_INVALID_OPTION_VALUE, `out` set to `fallback` on failure.
  virtual int convertIntOption(int32_t& out, const std::string& name, const std::string& value,
                               int32_t fallback, int32_t min, int32_t max) = 0;
  // The two-letter home languages derived at initialise; empty for none.
  virtual const std::vector<std::string>& homeLanguageCodes() const = 0;
  // The content-action map's action for a content kind (0..5).
  virtual int contentActionOf(int kind) const = 0;

  // ---- stores of the reputation floor ----

  // The ignored-IP list of rule copy `copy` (0 or 1).
  virtual OLIgnoredIp& ignoredIpsOf(int copy) = 0;
  // The approved and blocked lists.
  virtual OLBlockApprove& blockApproveList() = 0;
  // The token scanner's statistics instance; null until created.
  virtual OLQelsdk* messageStatistics() = 0;

  // ---- block-list families and DNS ----

  // The site's block-list family (rbl_list): its ignored domains and the
  // time-out of a pass of look-ups. Null when the engine has none.
  virtual OLRbl* rblFamily() { return nullptr; }
  // The domain block-list family (dnsbl_list); null when the engine has
  // none.
  virtual OLRbl* dnsblFamily() { return nullptr; }
  // The resolver wrapper that answers a message's block-list look-ups;
  // null when the engine has none.
  virtual OLDnsResolver* messageResolver() { return nullptr; }

  // ---- statistics ----

  // Posts an assertion record (name, true count, false count).
  virtual void recordAssertion(const std::string& name, int trueCount, int falseCount) = 0;
  // The assertion name of an index of the assertion table; "" outside it.
  virtual std::string assertionName(int index) const = 0;
  // Posts an API record: the counter of `result` under `operation` grows
  // by `count`.
  virtual void recordApiCall(const std::string& operation, int result, int count) = 0;
  // Adds a message's time per rule (microseconds) to the totals.
  virtual void recordRulePerformance(const std::map<int, long long>& ruleTimes) = 0;

  // ---- learned histories (inside a pass) ----

  virtual bool ruleBayesReady() = 0;
  virtual bool wordBayesReady() = 0;
  // Word Bayes probability of `words` from the local (global false) or the
  // server history; false when no probability came out.
  virtual bool wordBayesProbability(const std::set<std::string>& words,
                                    const std::set<std::string>& excluded, double& probability,
                                    bool global) = 0;
  // The combined rule and word probability.
  virtual bool comboBayesProbability(const std::set<std::string>& words,
                                     const std::set<std::string>& excluded, double& probability,
                                     const OLRuleVector& rules, std::map<int, int>& ruleHits) = 0;
  // The stored offset of a message's digests; 0 when none.
  virtual int messageScoreOffset(const std::string& hash, const std::string& hash2) = 0;
  // The learned offset of an address; 0 when none.
  virtual int addressScoreOffset(const std::string& address) = 0;
  // 0 with *adjusted set when the score history adjusted `score`;
  // ORLINDE_RC_INVALID_ARGUMENT when it did not.
  virtual int trackingAdjustedScore(const char* address, int score, int* adjusted) = 0;
  // Trains the histories on a scored message: the store's code.
  virtual int trainMessage(OLMessage& message, bool spam) = 0;

  // ---- content checks (inside a pass) ----

  // The digest-burst table's answer for one digest of `sender`: "bulk",
  // "defer" or "" (counts the digest).
  virtual std::string digestBurstAnswer(const std::string& digest, const std::string& sender) = 0;
  // Whether the URL's host (or host and path) or one of `names` is on the
  // pink-domain list of the current rule copy.
  virtual bool isPinkListed(const std::string& url, const std::set<std::string>& names) = 0;
  // The pre-filter's word ids found in `text` for `area`, and the rules it
  // lets through for the ids `found`; nothing unless enable_spamcompiler
  // and enable_spamprecompiler are both on.
  virtual void preFilterFindTokens(std::set<int>& found, const std::string& area,
                                   const std::string& text) = 0;
  virtual void preFilterGetPassRules(std::set<int>& found, const std::vector<OLRule*>& rules,
                                     std::set<int>& pass) = 0;
  // Appends the languages of `text` (its first 6500 bytes), best first;
  // nothing without language models.
  virtual void getLanguageOfMessage(const std::string& text,
                                    std::vector<std::string>& languages) = 0;
  // The pattern-scanner loader; null when enable_psdk was off at
  // initialisation.
  virtual OLPsdk* patternLoader() = 0;
  // The language detector opened by initialise (script path, one empty
  // rule); null before. It is only read while messages exist, so any
  // number of them may count words on it at once.
  virtual lang_detect_ctx* languageDetector() { return nullptr; }
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLSCORINGENGINE_H_
