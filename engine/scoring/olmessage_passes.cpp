// The two rule passes over the borrowed rule copy, the pink-parent reset,
// the sub-rules of a boolean rule and the evaluation of the holder's
// further rule lists.
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scoring/olscoringengine.h"
#include "rules/olruleholder.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"
#include "rules/olrulemultiscreen.h"
#include "rules/olrulescreen.h"
#include "rules/olrulevector.h"
#include "scoring/olmessage.h"

namespace Orlinde {

namespace {

// Rules between two looks at the clock in a pass.
constexpr size_t kBudgetCheckInterval = 100;
// A rule that takes longer than this (microseconds) is logged.
constexpr int kSlowRuleUsec = 5000;
// Log verbosity above which every rule is timed.
constexpr int kTimingVerbosity = 8;
// Cap of the weight left after the pink-parent reset.
constexpr double kPinkParentMaxWeight = 8.5;
// Knob list entries of the history adjustment of rule weights, with their
// defaults: the history weight fw, the probability multiplier and addend.
constexpr size_t kKnobHistoryWeight = 4;
constexpr size_t kKnobMultiplier = 5;
constexpr size_t kKnobAddend = 6;
constexpr double kDefaultMultiplier = 6.6;
constexpr double kDefaultAddend = -3.4;

double knob(const std::vector<std::string>& knobs, size_t index, double fallback) {
  if (index >= knobs.size()) return fallback;
  return OLUtils::ascii_atof(knobs[index].c_str());
}

int clampLength(size_t n) {
  return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

bool matches(const OLRule& rule, const std::string& text, bool simulate) {
  return rule.score(text.data(), clampLength(text.size()), simulate);
}

bool isRegexType(int32_t type) {
  return type == OLRule::kTypeHeader || type == OLRule::kTypeBody ||
         type == OLRule::kTypeBoolean || type == OLRule::kTypeSmtpAuth;
}

long long microsSince(const timeval& start) {
  timeval now{};
  OLUtils::gettimeofday(&now);
  return (static_cast<long long>(now.tv_sec) - start.tv_sec) * 1000000LL +
         (static_cast<long long>(now.tv_usec) - start.tv_usec);
}

// Reads an optionally signed decimal number at text[pos]; false when no
// digit follows. The value saturates at the 32-bit range; `end` is the
// position after the last digit.
bool readNumber(const std::string& text, size_t pos, int32_t& value, size_t& end) {
  size_t i = pos;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t digits = i;
  long long v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (v <= INT32_MAX) v = v * 10 + (text[i] - '0');
    ++i;
  }
  if (i == digits) return false;
  if (v > INT32_MAX) v = INT32_MAX;
  value = static_cast<int32_t>(negative ? -v : v);
  end = i;
  return true;
}

}  // namespace

bool OLMessage::namedRuleHit(const OLRule& rule) {
  switch (rule.type) {
    case OLRule::kTypeFunction:
      return functions.dispatchRule(rule, *this);
    case OLRule::kTypeFieldRange:
      return functions.fieldRange(rule.pattern, *this);
    case OLRule::kTypeEditDistance:
      return functions.editDistance(rule.pattern, *this);
    case OLRule::kTypeFuzzy:
      return functions.fuzzyMatch(rule.pattern, *this);
    case OLRule::kTypeRulesCount:
      return OLMessageRuleFunctions::rulesCount(rule, passState.ruleHits);
    default:
      return false;
  }
}

bool OLMessage::budgetSpent() const {
  if (passState.startSec == 0) return false;  // the pass is not timed
  const int32_t elapsed = OLUtils::microDiff(passState.startSec, passState.startUsec);
  return elapsed >= 0 && elapsed > passState.timeBudgetUsec;
}

double OLMessage::rules_score(double w, double target, bool firstPass) {
  if (w >= target) return w;
  if (passState.ruleHolder == nullptr) return w;
  const bool skipBody = parsedMsg.xPostalSeen || checkSkippedCharset() != 0;
  if (skipBody) log->log(kLogTrace, "Skipping PCRE Body Rules\n");
  if (budgetSpent()) return w;
  if (firstPass) preHamThresholdChecks();

  const OLEngineSettings& s = engine->passOptions();
  const double fw = knob(s.bayes_knobs, kKnobHistoryWeight, 0.0);
  const double multiplier = knob(s.bayes_knobs, kKnobMultiplier, kDefaultMultiplier);
  const double addend = knob(s.bayes_knobs, kKnobAddend, kDefaultAddend);
  const bool skippedDebug = s.dbg_spamcompiler_skipped;
  const bool psdkOn = s.enable_psdk;
  // The phrase database serves rules only through the message's phrase
  // scanner, which belongs to a layer not part of the library yet.
  const bool phraseScanner = false;
  // Per-rule trace lines are skipped without a call below their level.
  const bool traceRules = log->verbosity.load() >= kLogDebug + 2;
  const bool traceWeights = log->verbosity.load() >= kLogDebug;
  const bool timed =
      passState.trackRulePerformance != 0 || log->verbosity.load() > kTimingVerbosity;

  const std::vector<OLRule*>& all = passState.ruleHolder->rules.rules;
  size_t split = static_cast<size_t>(passState.ruleHolder->rules.firstPassCount < 0
                                         ? 0
                                         : passState.ruleHolder->rules.firstPassCount);
  if (split > all.size()) split = all.size();
  const size_t from = firstPass ? 0 : split;
  const size_t to = firstPass ? split : all.size();

  // Words of the texts body rules are matched against, collected at the
  // first body rule the screen judges.
  const OLRuleScreen& screen = passState.ruleHolder->screen;
  std::vector<uint8_t> screenWords;
  bool wordsCollected = false;

  // Rules sharing an expression match it once per text in this pass; the
  // outcome is kept per group and text (1 no match, 2 match) in the low two
  // bits of an entry whose other bits hold the stamp of the pass that found
  // it: an entry of another pass is not known yet. The entries are kept per
  // thread, so a pass clears no array sized by the number of groups.
  // Not while matches are logged: each rule then logs its own.
  const bool shareMatches =
      !passState.dbgSimpcre && screen.groupCount() > 0 && log->verbosity.load() < kLogDebug;
  constexpr unsigned kOutcomeBits = 2;
  constexpr uint16_t kOutcomeMask = (1u << kOutcomeBits) - 1;
  constexpr uint16_t kStampLimit = 1u << (16 - kOutcomeBits);
  thread_local std::vector<uint16_t> tGroupMatches;
  thread_local uint16_t tGroupStamp = 0;
  uint16_t groupStamp = 0;
  enum { kTextBody = 0, kTextAlt = 1, kTextAttach = 2, kTexts = 3 };
  const auto bodyMatches = [&](const OLRule& rule, int which, const std::string& text) {
    if (!shareMatches || rule.exprGroup < 0 ||
        static_cast<size_t>(rule.exprGroup) >= screen.groupCount()) {
      return matches(rule, text, passState.dbgSimpcre);
    }
    std::vector<uint16_t>& known = tGroupMatches;
    if (groupStamp == 0) {
      // The pass's first shared match: a new stamp; once the stamps are
      // used up every entry is cleared and they start again.
      const size_t entries = screen.groupCount() * kTexts;
      if (known.size() < entries) known.resize(entries, 0);
      if (++tGroupStamp == kStampLimit) {
        std::fill(known.begin(), known.end(), 0);
        tGroupStamp = 1;
      }
      groupStamp = tGroupStamp;
    }
    uint16_t& entry = known[static_cast<size_t>(rule.exprGroup) * kTexts + which];
    if (entry >> kOutcomeBits != groupStamp) {
      const bool found = rule.expressionMatches(text.data(), clampLength(text.size()));
      entry = static_cast<uint16_t>(groupStamp << kOutcomeBits | (found ? 2 : 1));
    }
    return ((entry & kOutcomeMask) == 2) == rule.positive;
  };

  // The pre-filter's set, read once per body rule: a sorted array is
  // searched without the tree's pointer chasing.
  const std::vector<int> okIds(passState.okRules.begin(), passState.okRules.end());

  // The header values of each area word, looked up at its first rule.
  using HeaderRange = decltype(parsedMsg.headers.equal_range(std::string()));
  // Per known area: 0 not looked up yet, 1 without values, 2 with values.
  enum : uint8_t { kAreaUnknown = 0, kAreaEmpty = 1, kAreaFilled = 2 };
  std::vector<HeaderRange> areaValues;
  std::vector<uint8_t> areaLooked;
  const size_t areaCount = screen.areaCount();
  // An area index the screen knows is looked up by the screen's own copy
  // of the area word, so the rule object is not read.
  const auto knownArea = [areaCount](int32_t areaIndex) {
    return areaIndex >= 0 && static_cast<size_t>(areaIndex) < areaCount;
  };
  // The rules of the one-pass screen's databases of areas found without
  // values, by rule index 64 a word, while the walk passes over runs of
  // quiet rules (sized then; empty otherwise): a positive header rule of
  // an area without values answers "no match".
  const OLRuleMultiScreen& multi = passState.ruleHolder->multiScreen;
  thread_local std::vector<uint64_t> tEmptyAreaRules;
  std::vector<uint64_t>& emptyAreaRules = tEmptyAreaRules;
  emptyAreaRules.clear();
  // Looks up the values of the known area `index` once per pass.
  const auto lookArea = [&](size_t index) {
    if (areaLooked.empty()) {
      areaValues.resize(areaCount);
      areaLooked.assign(areaCount, kAreaUnknown);
    }
    if (areaLooked[index] == kAreaUnknown) {
      const HeaderRange range = parsedMsg.headers.equal_range(screen.area(index));
      areaValues[index] = range;
      areaLooked[index] = range.first == range.second ? kAreaEmpty : kAreaFilled;
      if (areaLooked[index] == kAreaEmpty && !emptyAreaRules.empty()) {
        multi.markArea(index, emptyAreaRules);
      }
    }
  };
  const auto headerValues = [&](int32_t areaIndex, const OLRule& rule) {
    if (!knownArea(areaIndex)) return parsedMsg.headers.equal_range(rule.area);
    const auto index = static_cast<size_t>(areaIndex);
    lookArea(index);
    return areaValues[index];
  };
  // Whether the known area `areaIndex` has no values; the answer of an
  // area looked up already is one load.
  const auto areaEmpty = [&](int32_t areaIndex) {
    const auto index = static_cast<size_t>(areaIndex);
    if (areaLooked.empty() || areaLooked[index] == kAreaUnknown) lookArea(index);
    return areaLooked[index] == kAreaEmpty;
  };

  // The pass fields come from the compact table; a rule object is read
  // only once the rule is evaluated.
  const OLRuleTable& table = passState.ruleHolder->table;
  const bool tableCovers = table.covers(all.size());
  using Entry = OLRuleTable::Entry;

  // The screen's verdicts on header rules (0 not judged, 1 may match,
  // 2 cannot), judged for all rules of an area at its first rule.
  std::vector<uint8_t> headerVerdicts;
  std::vector<uint8_t> headerWords;
  const auto headerMayMatch = [&](int32_t areaIndex, int32_t slot, const HeaderRange& range) {
    const auto index = static_cast<size_t>(slot);
    if (screen.empty() || areaIndex < 0 || index >= screen.slotCount()) return true;
    if (headerVerdicts.empty()) headerVerdicts.assign(screen.slotCount(), 0);
    if (headerVerdicts[index] == 0) {
      headerWords.assign(screen.wordCount(), 0);
      for (auto it = range.first; it != range.second; ++it) {
        screen.findWords(it->second.data(), it->second.size(), headerWords);
      }
      for (const int32_t other : screen.areaSlots(static_cast<size_t>(areaIndex))) {
        if (other >= 0 && static_cast<size_t>(other) < headerVerdicts.size()) {
          headerVerdicts[static_cast<size_t>(other)] = screen.mayMatch(other, headerWords) ? 1 : 2;
        }
      }
      // A slot not listed under its area is never judged "cannot".
      if (headerVerdicts[index] == 0) headerVerdicts[index] = 1;
    }
    return headerVerdicts[index] != 2;
  };

  // The one-pass screen: the body texts and each header area's values are
  // scanned with a database at the first rule of that database the pass
  // asks about; a rule it judges and did not report cannot match those
  // texts. The body databases hold the rules of one pass each, so each pass
  // scans only its own.
  const bool multiOn = !passState.dbgSimpcre && !multi.empty() && multi.covers(all.size());
  // The thread's candidates, kept from pass to pass: reset() clears the
  // marks of the last pass instead of a fresh array per pass.
  thread_local OLRuleMultiScreen::Candidates tCandidates;
  OLRuleMultiScreen::Candidates& candidates = tCandidates;
  candidates.reset();
  // The settled test over `candidates`, renewed after every scan below.
  OLRuleMultiScreen::Settled settled;
  std::vector<std::pair<const char*, size_t>> bodyTexts;
  std::vector<std::pair<const char*, size_t>> areaTexts;
  const auto bodyReported = [&](size_t index) {
    if (bodyTexts.empty()) {
      bodyTexts.emplace_back(parsedMsg.body.data(), parsedMsg.body.size());
      // Every text a body rule may be matched against below.
      if (passState.useBothMimeSections) {
        bodyTexts.emplace_back(parsedMsg.bodyAlt.data(), parsedMsg.bodyAlt.size());
      }
      if (s.scan_attachments || passState.scanAttachments) {
        bodyTexts.emplace_back(parsedMsg.bodyAttach.data(), parsedMsg.bodyAttach.size());
      }
    }
    const bool reported = multi.reports(index, bodyTexts.data(), bodyTexts.size(), candidates);
    settled.refresh(multi, candidates);
    return reported;
  };
  const auto areaReported = [&](const HeaderRange& range, size_t index) {
    if (!multi.scannedFor(candidates, index)) {
      areaTexts.clear();
      for (auto it = range.first; it != range.second; ++it) {
        areaTexts.emplace_back(it->second.data(), it->second.size());
      }
    }
    const bool reported = multi.reports(index, areaTexts.data(), areaTexts.size(), candidates);
    settled.refresh(multi, candidates);
    return reported;
  };

  // Body rules of repeated characters are screened by whether a text they
  // are matched against holds a run of the length they need; the answer
  // for each length is kept for the pass.
  const bool runsOn = !passState.dbgSimpcre && passState.ruleHolder->repeatRunScreen;
  struct RunAnswer {
    uint16_t run;
    bool caseless;
    bool present;
  };
  std::vector<RunAnswer> runAnswers;
  const auto mayHoldRun = [&](uint16_t run, bool caseless) {
    for (const RunAnswer& a : runAnswers) {
      if (a.run == run && a.caseless == caseless) return a.present;
    }
    // Every text a body rule may be matched against below.
    bool present = OLRule::MayHoldRepeatRun(parsedMsg.body.data(), parsedMsg.body.size(), run,
                                            caseless);
    if (!present && passState.useBothMimeSections) {
      present = OLRule::MayHoldRepeatRun(parsedMsg.bodyAlt.data(), parsedMsg.bodyAlt.size(), run,
                                         caseless);
    }
    if (!present && (s.scan_attachments || passState.scanAttachments)) {
      present = OLRule::MayHoldRepeatRun(parsedMsg.bodyAttach.data(), parsedMsg.bodyAttach.size(),
                                         run, caseless);
    }
    runAnswers.push_back(RunAnswer{run, caseless, present});
    return present;
  };

  // Whether the hit map may hold a rule id: a bit per id hash, rebuilt
  // whenever the map's size changed (nothing erases from it during a
  // pass), so a body rule's look for an earlier hit costs a map search
  // only when the bit is set.
  constexpr size_t kHitFilterBits = 4096;
  uint64_t hitFilter[kHitFilterBits / 64];
  size_t hitFilterSize = static_cast<size_t>(-1);
  const auto filterBit = [](int32_t id) { return static_cast<uint32_t>(id) % kHitFilterBits; };
  const auto rebuildHitFilter = [&]() {
    std::fill(std::begin(hitFilter), std::end(hitFilter), 0);
    for (const auto& entry : passState.ruleHits) {
      const uint32_t bit = filterBit(entry.first);
      hitFilter[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    hitFilterSize = passState.ruleHits.size();
  };
  // The size test is made in place at every use; only a rebuild is a call.
  const auto refreshHitFilter = [&]() __attribute__((always_inline)) {
    if (hitFilterSize != passState.ruleHits.size()) rebuildHitFilter();
  };
  const auto mayBeHit = [&](int32_t id) {
    refreshHitFilter();
    const uint32_t bit = filterBit(id);
    return (hitFilter[bit / 64] >> (bit % 64) & 1) != 0;
  };

  // Categories 0 to 63 this pass entered in categoryHits (bit c for
  // category c): nothing in a pass takes an entry out or sets another
  // value, so a category marked once needs no second tree search.
  uint64_t categoriesMarked = 0;
  constexpr int kMarkedCategories = 64;
  const auto markCategory = [&](int category) {
    if (category < 0 || category >= kMarkedCategories) {
      passState.categoryHits[category] = 1;
      return;
    }
    const uint64_t bit = uint64_t{1} << category;
    if ((categoriesMarked & bit) != 0) return;
    passState.categoryHits[category] = 1;
    categoriesMarked |= bit;
  };

  // Whether the rule's parent condition lets it be evaluated: no parent,
  // the pink parent, itself, or a parent hit earlier. The hit filter
  // answers "not hit" for most parents without a tree search.
  const auto parentAllows = [&](const Entry& e) {
    if (e.is(OLRuleTable::kUngated)) return true;
    const int32_t parent = e.parentId;
    if (!mayBeHit(parent)) return false;
    const auto p = passState.ruleHits.find(parent);
    return p != passState.ruleHits.end() && p->second == 1;
  };

  // Most rules of a pass are settled by the one-pass screen without any
  // per-message work: a valid, positive body or header rule
  // whose database was scanned already and did not report it is no hit,
  // whatever the pre-filter, the word screen or the header values say. For
  // such a rule the walk only keeps its counts. Not while rules are traced
  // or timed (each walked rule then logs or is timed), nor when the rule
  // would be skipped for its charset or moved to another scanner.
  const bool quietOn = tableCovers && multiOn && !traceRules && !timed;
  const uint8_t quietWant = OLRuleTable::kPresent | OLRuleTable::kValid | OLRuleTable::kPositive;
  const uint8_t quietMask = static_cast<uint8_t>(
      quietWant | (skipBody ? OLRuleTable::kForeignSkip : 0) |
      (psdkOn ? OLRuleTable::kPatternLibrary : 0) | (phraseScanner ? OLRuleTable::kPhraseList : 0));
  const auto settledQuiet = [&](const Entry& e, size_t i) {
    if ((e.flags & quietMask) != quietWant) return false;
    if (e.is(OLRuleTable::kPlainBody)) {
      // (A repeated-character rule is screened by its runs instead.) A
      // rule hit earlier in the message stays hit.
      return settled.out(i) && !mayBeHit(e.id);
    }
    // A header rule of an area the screen does not know reads its own
    // area word first. A positive header rule of an area without values
    // answers "no match" for the empty text, settled or not.
    if (!e.is(OLRuleTable::kHeaderLike) || !knownArea(e.areaIndex)) return false;
    return settled.out(i) || areaEmpty(e.areaIndex);
  };

  std::vector<int> skipped;
  // The clock is read at every kBudgetCheckInterval-th walked rule: true
  // (logged) once the pass's time is spent, counting `walkedRules` more.
  size_t untilBudgetCheck = kBudgetCheckInterval;
  const auto timeUp = [&](size_t walkedRules) {
    if (walkedRules < untilBudgetCheck) {
      untilBudgetCheck -= walkedRules;
      return false;
    }
    untilBudgetCheck = kBudgetCheckInterval;
    if (!budgetSpent()) return false;
    log->log(kLogTrace,
             "Stopping evaluation of ol1 rules.  Alloted time expired. elapsed: %d max:%d\n",
             OLUtils::microDiff(passState.startSec, passState.startUsec),
             passState.timeBudgetUsec);
    return true;
  };
  int walked = 0, numBody = 0, numOther = 0, numBoolean = 0, numFunctions = 0;
  // The entries walked: the table's, or when it does not cover the rules
  // entries made here for this pass.
  std::vector<Entry> ownEntries;
  if (!tableCovers) {
    ownEntries.resize(all.size());
    for (size_t i = from; i < to; ++i) ownEntries[i] = Entry::of(all[i]);
  }
  const Entry* const entries = tableCovers ? table.data() : ownEntries.data();
  // The walk counts are only logged; a settled rule needs no further look
  // when they are not.
  const bool countRules = log->verbosity.load() >= kLogDebug;
  // Without the counts, a run of rules the quiet test passes over is
  // found 64 rules at a time from the table's quiet bits, the screen's
  // settled bits and the rules of areas without values, without reading
  // the rules' entries. A plain body rule hit earlier in the message is
  // passed over as well: its walk would find its entry set already and
  // change nothing.
  const bool quietRuns = quietOn && !countRules && !phraseScanner;
  if (quietRuns) emptyAreaRules.assign((to + 63) / 64, 0);
  // Boolean rules none of whose operands is in the hit map, and which
  // answer "no hit" then, are passed over in the same runs: `touched`
  // marks by rule index those with an operand in the map, as of the map's
  // size `touchedFor` (nothing erases from it during a pass; an entry
  // added elsewhere shows as another size and rebuilds the marks).
  const bool idleRuns =
      tableCovers && !traceRules && !timed && !countRules && !passState.dbgSimpcre;
  thread_local std::vector<uint64_t> tTouched;
  std::vector<uint64_t>& touched = tTouched;
  size_t touchedFor = static_cast<size_t>(-1);
  const auto markDependents = [&](int32_t id) {
    const auto range = table.dependentsOf(id);
    for (const OLRuleTable::Dependent* d = range.first; d != range.second; ++d) {
      touched[d->index / 64] |= uint64_t{1} << (d->index % 64);
    }
  };
  const auto refreshTouched = [&]() {
    if (touchedFor == passState.ruleHits.size()) return;
    std::fill(touched.begin(), touched.end(), 0);
    for (const auto& entry : passState.ruleHits) markDependents(entry.first);
    touchedFor = passState.ruleHits.size();
  };
  // Sized for every rule: a dependent may lie past this pass.
  if (idleRuns) touched.assign((all.size() + 63) / 64, 0);
  const auto quietRun = [&](size_t i) {
    if (idleRuns) refreshTouched();
    size_t run = 0;
    for (;;) {
      const size_t at = i + run;
      const size_t word = at / 64;
      const unsigned bit = at % 64;
      uint64_t bits = idleRuns ? table.idleBooleanWord(word) & ~touched[word] : 0;
      if (quietRuns) {
        bits |= table.quietWord(word, skipBody, psdkOn) &
                (settled.word(word) | emptyAreaRules[word]);
      }
      bits >>= bit;
      // bits has zeros above its 64 - bit low ones, so ~bits is not zero
      // unless the whole word from `bit` on is quiet.
      const uint64_t rest = ~bits;
      const unsigned ones = rest == 0 ? 64u : static_cast<unsigned>(__builtin_ctzll(rest));
      run += ones;
      if (ones < 64 - bit || i + run >= to) return std::min(run, to - i);
    }
  };
  for (size_t i = from; i < to; ++i) {
    if (quietRuns || idleRuns) {
      const size_t run = quietRun(i);
      if (run != 0) {
        i += run;
        // The passed-over rules count towards the next look at the clock.
        if (timeUp(run)) break;
        if (i >= to) break;
      }
    }
    const Entry& e = entries[i];
    if (!e.has(OLRuleTable::kPresent)) continue;
    ++walked;
    if (timeUp(1)) break;
    if (quietOn && settledQuiet(e, i)) {
      if (!countRules || (w >= target && !e.has(OLRuleTable::kHammy))) continue;
      if (parentAllows(e)) ++(e.is(OLRuleTable::kPlainBody) ? numBody : numOther);
      continue;
    }
    const OLRule* rule = all[i];
    if (traceRules) {
      log->log(kLogDebug + 2, "Trying rule id %d header is %s\n", e.id, rule->area.c_str());
    }
    timeval started{};
    if (timed) OLUtils::gettimeofday(&started);

    if (!e.has(OLRuleTable::kValid)) {
      log->log(kLogDebug + 1, "Rule id %d is NOT VALID\n", e.id);
      continue;
    }
    if (e.has(OLRuleTable::kForeignSkip) && skipBody) {
      log->log(kLogDebug, "Skipping Rule id %d because the message has foreign charset\n", e.id);
      continue;
    }
    const bool hammy = e.has(OLRuleTable::kHammy);
    if (w >= target && !hammy) continue;
    if (!hammy && isRegexType(e.type)) {
      if (phraseScanner && e.has(OLRuleTable::kPhraseList)) {
        log->log(kLogDebug + 2, "Rule moved to ol18. Skipping ol1 rule %d\n", e.id);
        continue;
      }
      if (psdkOn && e.has(OLRuleTable::kPatternLibrary)) {
        log->log(kLogDebug + 2, "Rule moved to PSDK. Skipping ol1 rule %d\n", e.id);
        continue;
      }
    }

    const bool evaluated = parentAllows(e);

    bool hit = false;
    if (evaluated) {
      int32_t path = e.type;
      if (passState.dbgSimpcre && path != OLRule::kTypeBody) path = OLRule::kTypeHeader;
      switch (path) {
        case OLRule::kTypeBoolean:
          ++numBoolean;
          // The hit filter spares the look-ups of operands not hit.
          refreshHitFilter();
          hit = rule->booleanEval(passState.ruleHits, hitFilter, kHitFilterBits);
          break;
        case OLRule::kTypeFunction:
          ++numFunctions;
          if (rule->pattern.empty()) {
            log->log(kLogDebug + 1, "Skipping undefined function %s\n", rule->pattern.c_str());
          } else {
            hit = functions.dispatchRule(*rule, *this);
          }
          break;
        case OLRule::kTypeRulesCount:
          // The hit filter spares the look-ups of listed ids not hit.
          refreshHitFilter();
          hit = OLMessageRuleFunctions::rulesCount(*rule, passState.ruleHits, hitFilter,
                                                   kHitFilterBits);
          break;
        case OLRule::kTypeFieldRange:
        case OLRule::kTypeEditDistance:
        case OLRule::kTypeFuzzy:
          hit = namedRuleHit(*rule);
          break;
        case OLRule::kTypeBody: {
          ++numBody;
          if (mayBeHit(e.id)) {
            const auto known = passState.ruleHits.find(e.id);
            if (known != passState.ruleHits.end() && known->second == 1) {
              log->log(kLogDebug, "Using FLEX on rule %d, hit %d\n", rule->id, 1);
              hit = true;
              break;
            }
          }
          const bool screenedOut = !passState.okRules.empty() &&
                                   !std::binary_search(okIds.begin(), okIds.end(), e.id);
          if (screenedOut && !skippedDebug) break;
          if (runsOn && e.repeatRun != 0) {
            // No text holds the run every match needs: each try would
            // answer "no match", which a negated rule turns into a hit.
            if (!mayHoldRun(e.repeatRun, e.repeatCaseless)) {
              hit = !e.has(OLRuleTable::kPositive);
              if (hit && screenedOut) skipped.push_back(e.id);
              break;
            }
          } else if (multiOn && multi.judged(i)) {
            // The expression cannot match any of the texts: each try would
            // answer "no match", which a negated rule turns into a hit.
            if (!bodyReported(i)) {
              hit = !e.has(OLRuleTable::kPositive);
              if (hit && screenedOut) skipped.push_back(e.id);
              break;
            }
          } else if (!passState.dbgSimpcre && e.screenSlot >= 0 && !screen.empty()) {
            if (!wordsCollected) {
              // Every text a body rule is matched against below.
              collectScreenWords(screen, passState.scanAttachments || s.scan_attachments,
                                 screenWords);
              wordsCollected = true;
            }
            // The expression cannot match any of the texts: each try would
            // answer "no match", which a negated rule turns into a hit.
            if (!screen.mayMatch(e.screenSlot, screenWords)) {
              hit = !e.has(OLRuleTable::kPositive);
              if (hit && screenedOut) skipped.push_back(e.id);
              break;
            }
          }
          hit = bodyMatches(*rule, kTextBody, parsedMsg.body);
          if (!hit && passState.useBothMimeSections && !parsedMsg.bodyAlt.empty()) {
            hit = bodyMatches(*rule, kTextAlt, parsedMsg.bodyAlt);
          }
          if (!hit && s.scan_attachments && !parsedMsg.bodyAttach.empty()) {
            hit = bodyMatches(*rule, kTextAttach, parsedMsg.bodyAttach);
          }
          if (hit && screenedOut) skipped.push_back(e.id);
          break;
        }
        default: {  // header and SMTP-authentication rules
          const bool areaKnown = knownArea(e.areaIndex);
          if (!areaKnown && rule->area.empty()) continue;
          ++numOther;
          // What the rule answers for an empty text (OLRule::score): no
          // match, so a hit when negated; never a hit without a compiled
          // expression or while simulating.
          const bool emptyTextHit = e.has(OLRuleTable::kCompiled) && !passState.dbgSimpcre &&
                                    !e.has(OLRuleTable::kPositive);
          // The authentication verdict is the engine's own, drawn from the
          // Received chain; a header of that name is the sender's text and
          // is never matched: the rule sees the empty text of an absent one.
          if (e.type == OLRule::kTypeSmtpAuth) {
            hit = emptyTextHit;
            break;
          }
          const auto range = headerValues(e.areaIndex, *rule);
          if (range.first == range.second) {
            hit = emptyTextHit;
          } else if (multiOn && areaKnown && multi.judged(i)) {
            if (!areaReported(range, i)) {
              // No value can match: every value answers "no match".
              hit = !e.has(OLRuleTable::kPositive);
            } else {
              for (auto it = range.first; it != range.second && !hit; ++it) {
                hit = matches(*rule, it->second, passState.dbgSimpcre);
              }
            }
          } else if (!passState.dbgSimpcre && areaKnown && e.screenSlot >= 0 &&
                     !headerMayMatch(e.areaIndex, e.screenSlot, range)) {
            // No value holds the words the expression needs: every value
            // answers "no match".
            hit = !e.has(OLRuleTable::kPositive);
          } else {
            for (auto it = range.first; it != range.second && !hit; ++it) {
              hit = matches(*rule, it->second, passState.dbgSimpcre);
            }
          }
          break;
        }
      }
    }

    if (hit) {
      // A filter current before this rule's entry is kept current with it.
      const bool filterCurrent = hitFilterSize == passState.ruleHits.size();
      const bool touchedCurrent = touchedFor == passState.ruleHits.size();
      int& entry = passState.hitEntry(rule->id);
      if (filterCurrent) {
        const uint32_t bit = filterBit(rule->id);
        hitFilter[bit / 64] |= uint64_t{1} << (bit % 64);
        hitFilterSize = passState.ruleHits.size();
      }
      if (touchedCurrent) {
        if (table.hasDependents(i)) markDependents(rule->id);
        touchedFor = passState.ruleHits.size();
      }
      if (entry != 1) {
        entry = 1;
        if (rule->weight != 0) markCategory(rule->category);
        double x = rule->weight;
        if (rule->probability != 0 && rule->weight != 0) {
          const double n = static_cast<double>(rule->hitsFirst) + rule->hitsSecond;
          // A history weight cancelling the history size would divide by
          // zero; the rule then keeps its own weight.
          const double k = (fw != 0 && n + fw != 0) ? n / (n + fw) : 0.0;
          const double bayesWeight = multiplier * rule->probability + addend;
          x = rule->weight * (1 - k) + bayesWeight * k;
          if (traceWeights) {
            log->log(kLogDebug,
                     "Rule id: %d, oldWeight: %g, fw: %g, bayesWeight: %g, bayesFactor %g, "
                     "newWeight %g\n",
                     rule->id, rule->weight, rule->probability, bayesWeight, k, x);
          }
        }
        passState.ruleHitCount.increment(rule->id);
        w += x;
      }
    }

    if (timed) {
      const long long spent = microsSince(started);
      long long& total = passState.rulePerformance[rule->id];
      total += spent;
      if (evaluated && spent > kSlowRuleUsec) {
        log->log(kLogDebug + 2, "id is %d elapsed: %lld\n", rule->id, total);
      }
    }
  }

  for (int id : skipped) log->log(kLogDebug + 1, "Skipped Rule :%d\n", id);
  if (countRules) {
    log->log(kLogDebug,
             "numBody %d, numOther %d, numRules %d, numBoolean is %d, numFunctions %d\n", numBody,
             numOther, walked, numBoolean, numFunctions);
  }
  return w;
}

void OLMessage::collectScreenWords(const OLRuleScreen& screen, bool scanAttachments,
                                   std::vector<uint8_t>& words) const {
  words.assign(screen.wordCount(), 0);
  screen.findWords(parsedMsg.body.data(), parsedMsg.body.size(), words);
  if (passState.useBothMimeSections && !parsedMsg.bodyAlt.empty()) {
    screen.findWords(parsedMsg.bodyAlt.data(), parsedMsg.bodyAlt.size(), words);
  }
  if (scanAttachments && !parsedMsg.bodyAttach.empty()) {
    screen.findWords(parsedMsg.bodyAttach.data(), parsedMsg.bodyAttach.size(), words);
  }
}

void OLMessage::preHamThresholdChecks() {
  obfuscationChecks();
  spamcompilerChecks();
  pinkDomainChecks();
  log->log(kLogDebug, "okRules is now size of %d\n", static_cast<int>(passState.okRules.size()));
}

bool OLMessage::resetRulesIfPinkParent(double& weight) {
  constexpr int32_t kPinkParent = OLRuleVector::kPinkParentRuleId;
  if (passState.ruleHits.find(kPinkParent) == passState.ruleHits.end()) return false;
  weight = 0;
  scoreMix.weightOffset = 0;
  std::map<int, int> keep;
  find_boolean_subrules(keep, kPinkParent);
  if (passState.ruleHolder != nullptr) {
    for (const OLRule* rule : passState.ruleHolder->rules.rules) {
      if (rule == nullptr) continue;
      const auto entry = passState.ruleHits.find(rule->id);
      if (entry == passState.ruleHits.end()) continue;
      if (rule->hammy && rule->weight <= 0) {
        weight += rule->weight;
        continue;
      }
      if ((rule->id == kPinkParent || rule->parentId == kPinkParent) && entry->second == 1) {
        weight += rule->weight;
        continue;
      }
      if (keep.count(rule->id) != 0) continue;
      passState.ruleHits.erase(entry);
    }
  }
  if (weight > kPinkParentMaxWeight) weight = kPinkParentMaxWeight;
  return true;
}

void OLMessage::find_boolean_subrules(std::map<int, int>& set, int ruleId) {
  if (set.count(ruleId) != 0) return;
  set[ruleId] = 1;
  if (passState.ruleById == nullptr) return;
  const auto found = passState.ruleById->find(ruleId);
  if (found == passState.ruleById->end() || found->second == nullptr ||
      found->second->type != OLRule::kTypeBoolean) {
    return;
  }
  // Every id already in `set` ends the descent, so each rule is expanded
  // once and cycles end; the depth is bounded by the number of rules.
  const std::string& expression = found->second->pattern;
  size_t pos = 0;
  while (pos < expression.size()) {
    int32_t id = 0;
    size_t end = pos;
    if (readNumber(expression, pos, id, end)) {
      find_boolean_subrules(set, id);
      pos = end + 1;
    } else {
      pos += 1;
    }
  }
}

double OLMessage::evaluate_rules(int placementMask) {
  if (passState.ruleHolder == nullptr) return 0.0;
  const std::vector<OLRule*>* groups[] = {&passState.ruleHolder->patternRules,
                                          &passState.ruleHolder->contentRules,
                                          &passState.ruleHolder->generalRules};
  constexpr int32_t kElsewhere = OLRule::kPlacementPatternLibrary | OLRule::kPlacementPhraseList;
  for (const std::vector<OLRule*>* group : groups) {
    for (const OLRule* rule : *group) {
      if (rule == nullptr || !rule->valid || passState.decidedElsewhere.count(rule->id) != 0)
        continue;
      bool hit = false;
      switch (rule->type) {
        case OLRule::kTypeRulesCount:
          hit = namedRuleHit(*rule);
          break;
        case OLRule::kTypeFieldRange:
          hit = (rule->placement & placementMask) != 0 && namedRuleHit(*rule);
          break;
        case OLRule::kTypeBoolean:
          hit = rule->booleanEval(passState.ruleHits);
          break;
        default:
          if ((rule->placement & kElsewhere) != 0) passState.decidedElsewhere[rule->id] = 1;
          break;
      }
      if (hit) {
        passState.ruleHits[rule->id] = 1;
        passState.categoryHits[rule->category] = 1;
      }
    }
  }
  return 0.0;
}

}  // namespace Orlinde
