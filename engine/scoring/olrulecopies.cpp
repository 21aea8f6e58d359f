#include "scoring/olrulecopies.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "data/olcache.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "rules/olrule.h"
#include "scoring/ollockhold.h"
#include "scoring/olmessagerulefunctions.h"

namespace Orlinde {

namespace {

// How many times a snapshot retakes the lock when copies switch under it
// before it settles for the copy it holds (each retake follows a completed
// reload, so more than a few in a row do not happen in practice).
constexpr int kSnapshotRetakes = 4;

// Slots of a rule copy's dense id index beyond four per rule.
constexpr size_t kDenseSlack = 4096;

// Path of the full file to read for data set `name`: the newest full file,
// else the plain name.
std::string fullFilePath(const std::string& dir, const std::string& name) {
  std::vector<std::string> names;
  OLCache::getFilesList(dir, name, names, false);
  std::string newestFull;
  std::string newestIncr;
  OLCache::findRecent(names, newestFull, newestIncr, false);
  return dir + "/" + (newestFull.empty() ? name : newestFull);
}

// Reads and validates a framed rule file under its reader marker; `parse`
// receives the body. Steps 1 to 4 of reading data sets 1 and 2.
OLRuleCopies::ReadResult readFramed(const std::string& dir, const std::string& workdir,
                                    const std::string& name, bool logBusyMarker, OLLog& log,
                                    const std::function<void(const std::string&)>& parse) {
  const std::string path = fullFilePath(dir, name);
  if (!OLUtils::createOlbinLockFile(path, dir, workdir, true)) {
    if (logBusyMarker) log.log(kLogWarning, "Could not open lock file for %s\n", path.c_str());
    return OLRuleCopies::kReadMarkerBusy;
  }
  OLRuleCopies::ReadResult result = OLRuleCopies::kReadInvalid;
  try {
    std::string text;
    if (OLUtils::fileToString(text, path) && !text.empty() &&
        OLUtils::validateString(text, true, log)) {
      parse(text);
      result = OLRuleCopies::kReadValid;
    } else {
      log.log(kLogWarning, "File %s failed validation.  Removing\n", path.c_str());
      if (std::remove(path.c_str()) != 0) {
        log.log(kLogWarning, "OLEngine: could not remove corrupt rulefile\n");
      }
    }
  } catch (...) {
    OLUtils::removeOlbinLockFile(path, dir, workdir, true);
    throw;
  }
  OLUtils::removeOlbinLockFile(path, dir, workdir, true);
  return result;
}

}  // namespace

OLRuleCopies::Snapshot& OLRuleCopies::Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    release();
    copy_ = other.copy_;
    index_ = other.index_;
    other.copy_ = nullptr;
  }
  return *this;
}

void OLRuleCopies::Snapshot::release() {
  if (copy_ != nullptr) copy_->lock.Release(OLThreadSafe::kShared);
  copy_ = nullptr;
  borrowed_ = Borrowed();
}

void OLRuleCopies::Snapshot::lend(bool withSenderLists, bool withPhrase) {
  borrowed_ = Borrowed();
  if (copy_ == nullptr) return;
  Copy& c = *copy_;
  borrowed_.holder = &c.holder;
  borrowed_.pink = c.pink.get();
  if (withSenderLists) {
    borrowed_.senderRep = c.senderRep.get();
    borrowed_.senderIpRep = &c.senderIpRep;
  }
  borrowed_.ignoredIp = &c.ignoredIp;
  borrowed_.domainRep = c.domainRep.get();
  borrowed_.pseudoDom = c.pseudoDom.get();
  borrowed_.pinkDomain = c.pinkDomain.get();
  borrowed_.spoofedSenders = c.spoofedSenders.get();
  borrowed_.spfCache = &c.spfCache;
  if (withPhrase && c.phrase != nullptr && c.phrase->ready.load()) {
    borrowed_.phrase = c.phrase.get();
  }
  borrowed_.luaManager = c.luaManager.get();
  borrowed_.ruleIndex = &c.ruleIndex;
  borrowed_.patternRuleMap = &c.patternRuleMap;
}

OLRuleCopies::OLRuleCopies(OLLog& log) : log_(log) {
  for (auto& c : copies_) c = std::make_unique<Copy>(log);
}

OLRuleCopies::~OLRuleCopies() = default;

void OLRuleCopies::createStores() {
  for (auto& c : copies_) c->pseudoDom = std::make_unique<OLPseudoDom>(log_);
  for (auto& c : copies_) c->pinkDomain = std::make_unique<OLPinkDomain>(log_);
  for (auto& c : copies_) c->senderRep = std::make_unique<OLSenderRep>(log_);
  for (auto& c : copies_) c->domainRep = std::make_unique<OLDomainRep>(log_);
  for (auto& c : copies_) c->spoofedSenders = std::make_unique<OLSpoofedSender>(log_);
}

void OLRuleCopies::createPhrases() {
  for (auto& c : copies_) c->phrase = std::make_unique<OLPhrase>(log_);
}

void OLRuleCopies::deleteStores() {
  for (auto& c : copies_) {
    c->pseudoDom.reset();
    c->pinkDomain.reset();
    c->senderRep.reset();
    c->domainRep.reset();
    c->spoofedSenders.reset();
    c->phrase.reset();
  }
  for (auto& c : copies_) {
    c->ruleIndex.clear();
    c->ruleTable.clear();
    c->ruleDense = OLRuleCursor::Dense();
    c->holder.clear();
  }
  for (auto& c : copies_) c->pink.reset();
}

OLRuleCopies::Snapshot OLRuleCopies::snapshot() {
  int index = currentIndex();
  for (int retake = 0;; ++retake) {
    Copy& c = *copies_[index];
    c.lock.Claim(OLThreadSafe::kShared);
    const int now = currentIndex();
    // A dropped copy is never current (it is dropped only after the other
    // one became current, and made current again only after a fill), so
    // retaking ends on the copy a reload made current.
    if (now == index || (retake >= kSnapshotRetakes && !c.dropped)) return Snapshot(&c, index);
    c.lock.Release(OLThreadSafe::kShared);
    index = now;
  }
}

bool OLRuleCopies::reload(int copies, const std::function<bool(int, Copy&)>& fill,
                          const std::function<void()>& finish, int& newIndex) {
  const int n = copies == 1 ? 1 : 2;
  log_.log(kLogTrace, "Started reloading rules...\n");
  log_.log(kLogWarning, "Trying to claim ruleUpdateMutex in OLEngine::reloadRules...\n");
  OLLockHold updateHold(&ruleUpdateMutex, OLThreadSafe::kExclusive);
  log_.log(kLogWarning, "Claimed ruleUpdateMutex in OLEngine::reloadRules...\n");

  const int index = (currentIndex() + 1) % n;
  newIndex = index;
  Copy& c = *copies_[index];
  int tries = 0;
  bool claimed = false;
  while (tries < kLockTries) {
    ++tries;
    log_.log(kLogTrace, "TryClaim rulesMutex %d %d\n", index, tries);
    if (c.lock.TryClaim(OLThreadSafe::kExclusive)) {
      claimed = true;
      break;
    }
    log_.log(kLogTrace, "Busy rulesMutex %d %d\n", index, tries);
    std::this_thread::sleep_for(std::chrono::milliseconds(retryDelay_ms.load()));
  }
  if (!claimed) {
    log_.log(kLogWarning,
             "Trying to release ruleUpdateMutex in OLEngine::reloadRules after %d tries\n",
             kLockTries);
    updateHold.release();
    log_.log(kLogWarning, "Released ruleUpdateMutex in OLEngine::reloadRules after %d tries\n",
             kLockTries);
    return false;
  }
  log_.log(kLogTrace, "Obtained Claim rulesMutex %d %d\n", index, tries);
  log_.log(kLogTraceDetail, "start rule update: rindex_new=%d\r\n", index);
  bool makeCurrent;
  {
    OLLockHold copyHold(c.lock, OLThreadSafe::kExclusive, OLLockHold::kAdopt);
    c.dropped = false;
    makeCurrent = fill(index, c);
  }
  log_.log(kLogTrace, "Release rulesMutex %d %d\n", index, tries);
  const int replaced = currentIndex();
  if (makeCurrent) current_.store(index, std::memory_order_release);
  log_.log(kLogTraceDetail, "end rule update: rindex_new=%d, rules_index=%d\r\n", index,
           currentIndex());
  if (finish) finish();
  if (makeCurrent && replaced != index) {
    // New passes take the filled copy now; the replaced one is released
    // once the passes that still hold it are done.
    Copy& old = *copies_[replaced];
    for (int drop = 0; drop < kDropTries; ++drop) {
      if (old.lock.TryClaim(OLThreadSafe::kExclusive)) {
        OLLockHold oldHold(old.lock, OLThreadSafe::kExclusive, OLLockHold::kAdopt);
        dropRules(old);
        oldHold.release();
        log_.log(kLogTrace, "Dropped the rules of copy %d\n", replaced);
#if defined(__GLIBC__)
        // The rules were tens of thousands of small blocks spread over the
        // heap below the newer copy's: free() hands none of their pages
        // back, and scoring threads allocate from arenas of their own, so
        // without this the dropped copy would stay resident.
        malloc_trim(0);
#endif
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kDropDelay_ms));
    }
  }
  log_.log(kLogWarning, "Trying to release ruleUpdateMutex in OLEngine::reloadRules at the end\n");
  updateHold.release();
  log_.log(kLogWarning, "Released ruleUpdateMutex in OLEngine::reloadRules at the end\n");
  return true;
}

void OLRuleCopies::fillCurrent(const std::function<void(int, Copy&)>& fill) {
  log_.log(kLogWarning, "Trying to claim ruleUpdateMutex in OLEngine::initialize...\n");
  OLLockHold updateHold(&ruleUpdateMutex, OLThreadSafe::kExclusive);
  log_.log(kLogWarning, "Claimed ruleUpdateMutex in OLEngine::initialize...\n");
  const int index = currentIndex();
  fill(index, *copies_[index]);
  log_.log(kLogWarning, "Trying to release ruleUpdateMutex in OLEngine::initialize...\n");
  updateHold.release();
  log_.log(kLogWarning, "Released ruleUpdateMutex in OLEngine::initialize...\n");
}

OLRuleCopies::ReadResult OLRuleCopies::readRules(const std::string& dir,
                                                 const std::string& workdir,
                                                 OLRuleHolder& holder, int32_t productId,
                                                 int32_t sdkVersion, int32_t matchLimit,
                                                 OLLog& log) {
  const ReadResult result =
      readFramed(dir, workdir, kRuleFile, true, log, [&](const std::string& body) {
        holder.parse(body, productId, sdkVersion, matchLimit);
      });
  if (result == kReadMarkerBusy) return result;
  OLCache::read_cache(dir, workdir, kRuleFile, true, nullptr, nullptr, &holder.rules, productId,
                      sdkVersion, matchLimit);
  return result;
}

OLRuleCopies::ReadResult OLRuleCopies::readPink(const std::string& dir,
                                                const std::string& workdir,
                                                std::unique_ptr<OLPcre>& pink, OLLog& log) {
  return readFramed(dir, workdir, kPinkFile, false, log,
                    [&](const std::string& body) { parsePink(body, pink, log); });
}

bool OLRuleCopies::parsePink(const std::string& text, std::unique_ptr<OLPcre>& pink,
                             OLLog& log) {
  pink.reset();
  std::string pattern = kPinkPrefix;
  pattern += '(';
  bool first = true;
  size_t start = 0;
  std::string line;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    line.assign(text, start, end - start);
    start = end + 1;
    OLUtils::trim(line);
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    if (!first) pattern += '|';
    first = false;
    pattern.append(line, tab + 1, std::string::npos);
  }
  pattern += ')';
  pattern += kPinkSuffix;
  auto compiled = std::make_unique<OLPcre>();
  if (!compiled->setPattern(pattern, "i")) {
    log.log(kLogTraceDetail, "FAILED: pcre_compile %s\n", pattern.c_str());
    return false;
  }
  pink = std::move(compiled);
  return true;
}

void OLRuleCopies::rebuildIndex(Copy& c) {
  c.ruleIndex.clear();
  for (OLRule* rule : c.holder.rules.rules) {
    if (rule == nullptr) continue;
    c.ruleIndex[rule->id] = rule;
    // A pass then calls the rule's predicate without looking its name up.
    if (rule->type == OLRule::kTypeFunction) {
      rule->functionSlot = OLMessageRuleFunctions::functionSlot(rule->pattern);
    }
  }
  c.ruleTable.assign(c.ruleIndex.begin(), c.ruleIndex.end());
  // At most four slots per rule and a few pages more: ids as rule files
  // number them make one slot for every one or two ids.
  c.ruleDense = OLRuleCursor::MakeDense(c.ruleTable, 4 * c.ruleTable.size() + kDenseSlack);
}

void OLRuleCopies::dropRules(Copy& c) {
  c.holder.clear();
  // The emptied vector would keep its room for a whole rule set.
  std::vector<OLRule*>().swap(c.holder.rules.rules);
  c.patternRuleMap.clear();
  rebuildIndex(c);
  editDistanceInit(c);
  c.dropped = true;
}

void OLRuleCopies::editDistanceInit(Copy& c) {
  c.editDistance.setPenaltyThreshold(kEditPenaltyThreshold);
  c.editDistance.clearDictionary();
  c.spamWords.clear();
  for (const OLRule* rule : c.holder.rules.rules) {
    if (rule == nullptr || !rule->valid) continue;
    if (rule->type != OLRule::kTypeEditDistance && rule->type != OLRule::kTypeFuzzy) continue;
    std::vector<std::string> items;
    OLUtils::split(items, rule->pattern, ",", false, false);
    std::string word, errors;
    for (const std::string& item : items) {
      const size_t colon = item.find(':');
      if (colon == 0 || item.empty()) continue;
      word = item.substr(0, colon);
      if (colon != std::string::npos) errors = item.substr(colon + 1);
      break;
    }
    OLUtils::lowerstring(word);
    if (rule->type == OLRule::kTypeEditDistance) {
      c.editDistance.CreateSpamDictionary(word);
    } else if (!word.empty()) {
      c.spamWords.emplace_back(word, std::atoi(errors.c_str()));
    }
  }
  c.spamWordIndex = OLFuzzyMatch::WordIndex(c.spamWords);
}

}  // namespace Orlinde
