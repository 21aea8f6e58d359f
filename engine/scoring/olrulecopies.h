// OLRuleCopies: the engine's rule copies. Everything that comes from the
// downloaded rule files lives in a copy: the parsed rules of the main rule
// file (data set 1, "ol1.bin"), the compiled pink list (data set 2,
// "ol2.bin"), the rule-id index and the pattern-rule map. There are two
// copies, or one when the engine is asked for one.
//
// Scoring passes take the current copy with snapshot(), which holds the
// copy's lock shared until the snapshot is destroyed. A reload fills the
// spare copy under its lock taken exclusively (tried kLockTries times,
// retryDelay_ms apart, never waited for) and then makes it current with one
// index store, so passes in flight keep the copy they started with. With one
// copy the reload refills the only copy once no pass holds it.
//
// Thread safety: safe for concurrent use. ruleUpdateMutex (always taken
// exclusively) serialises whole reloads and the initial load. Lock order:
// ruleUpdateMutex, then a copy's lock, then the engine's option lock, then
// the stores' own locks. currentIndex changes only while ruleUpdateMutex is
// held and after the filled copy's lock was released.
#ifndef ORLINDE_ENGINE_SCORING_OLRULECOPIES_H_
#define ORLINDE_ENGINE_SCORING_OLRULECOPIES_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rules/olruleholder.h"
#include "foundation/olpcre.h"
#include "foundation/olthreadsafe.h"
#include "lua/olluamanager.h"
#include "network/olspfcache.h"
#include "reputation/oldomainrep.h"
#include "reputation/olignoredip.h"
#include "reputation/olpinkdomain.h"
#include "reputation/olpseudodom.h"
#include "reputation/olrcptrep.h"
#include "reputation/olsenderiprep.h"
#include "reputation/olsenderrep.h"
#include "reputation/olspoofedsender.h"
#include "rules/oleditdistance.h"
#include "rules/olfuzzymatch.h"
#include "rules/olphrase.h"
#include "rules/olruleprefilter.h"
#include "scoring/olrulecursor.h"

namespace Orlinde {

class OLLog;
class OLRule;

class OLRuleCopies {
 public:
  static constexpr int kMaxCopies = 2;
  // Tries of a reload to take the spare copy's lock before it gives up.
  static constexpr int kLockTries = 10;
  // Pause between two tries, in milliseconds.
  static constexpr unsigned kDefaultRetryDelay_ms = 1000;
  // Tries of a reload to take the replaced copy's lock to drop its rules,
  // and the pause between two tries, in milliseconds: passes that started
  // before the switch end within a few message times.
  static constexpr int kDropTries = 10;
  static constexpr unsigned kDropDelay_ms = 20;
  // Data-set names of the main rule file and the pink list.
  static constexpr const char* kRuleFile = "ol1.bin";
  static constexpr const char* kPinkFile = "ol2.bin";
  // Text around the pink list's alternatives.
  static constexpr const char* kPinkPrefix = "https?://?[\\w\\.]*";
  static constexpr const char* kPinkSuffix = "[/\\.\\,\\!]*\\s?";

  // Result of reading a full rule or pink file.
  enum ReadResult {
    kReadValid = 0,      // read and validated; the copy now holds it
    kReadMarkerBusy = 1, // another reader's marker exists; file not read
    kReadInvalid = 2,    // missing, unreadable or failing validation; deleted
  };

  // One rule copy. The embedded stores exist with the copy; the others are
  // made by createStores() and createPhrases() and deleted by
  // deleteStores(), in the engine's construction and shutdown order. The
  // Lua rule manager is the engine's to create and delete.
  struct Copy {
    explicit Copy(OLLog& log) : holder(log) {}
    OLRuleHolder holder;
    OLThreadSafe lock;                       // "rulesMutex" of the log lines
    std::map<int32_t, OLRule*> ruleIndex;    // rule id -> rule (not owning)
    // ruleIndex's entries in id order in one array, rebuilt and cleared
    // with it: a scoring pass looks hundreds of hit ids up per message.
    std::vector<std::pair<int32_t, OLRule*>> ruleTable;
    // ruleTable by id, when its ids are packed closely enough.
    OLRuleCursor::Dense ruleDense;
    std::map<int, int32_t> patternRuleMap;   // pattern type -> rule id
    std::unique_ptr<OLPcre> pink;            // null when none compiled
    OLRulePreFilter prefilter;               // body-rule screen of the copy
    OLSenderIpRep senderIpRep;
    OLRcptRep rcptRep;
    OLIgnoredIp ignoredIp;
    OLSpfCache spfCache;
    OLEditDistance editDistance;
    // The obfuscated spam-word matcher's words with their tolerated errors.
    OLFuzzyMatch::WordList spamWords;
    OLFuzzyMatch::WordIndex spamWordIndex;  // spamWords prepared for scanning
    std::unique_ptr<OLPseudoDom> pseudoDom;
    std::unique_ptr<OLPinkDomain> pinkDomain;
    std::unique_ptr<OLSenderRep> senderRep;
    std::unique_ptr<OLDomainRep> domainRep;
    std::unique_ptr<OLSpoofedSender> spoofedSenders;
    std::unique_ptr<OLPhrase> phrase;
    std::unique_ptr<OLLuaManager> luaManager;  // null for none
    // Set when a reload released the copy's rules after making the other
    // copy current (dropRules), cleared by the next fill; changed only
    // under the copy's lock held exclusively. A snapshot never settles on
    // a dropped copy.
    bool dropped = false;
  };

  // What a scoring pass borrows from its copy, all of that one copy; a null
  // member is a store the pass goes without. Filled by the engine's
  // snapshot (OLEngine::getRegexPinkRules).
  struct Borrowed {
    const OLRuleHolder* holder = nullptr;
    const OLPcre* pink = nullptr;             // null when none compiled
    OLSenderRep* senderRep = nullptr;         // only with extended_rules
    OLSenderIpRep* senderIpRep = nullptr;     // only with extended_rules
    OLIgnoredIp* ignoredIp = nullptr;
    OLDomainRep* domainRep = nullptr;
    OLPseudoDom* pseudoDom = nullptr;
    OLPinkDomain* pinkDomain = nullptr;
    OLSpoofedSender* spoofedSenders = nullptr;
    OLSpfCache* spfCache = nullptr;
    OLPhrase* phrase = nullptr;  // only when the phrase engine is on and ready
    OLLuaManager* luaManager = nullptr;
    const std::map<int32_t, OLRule*>* ruleIndex = nullptr;
    const std::map<int, int32_t>* patternRuleMap = nullptr;
  };

  // A scoring pass's hold on the current copy: the copy's lock held shared
  // from construction to destruction. Move-only.
  class Snapshot {
   public:
    Snapshot() = default;
    Snapshot(Snapshot&& other) noexcept
        : copy_(other.copy_), index_(other.index_), borrowed_(other.borrowed_) {
      other.copy_ = nullptr;
      other.borrowed_ = Borrowed();
    }
    Snapshot& operator=(Snapshot&& other) noexcept;
    ~Snapshot() { release(); }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Releases the lock early; the snapshot is empty afterwards.
    void release();
    const Copy* copy() const { return copy_; }
    int index() const { return index_; }
    explicit operator bool() const { return copy_ != nullptr; }
    // The stores handed to the pass; all null while nothing is held.
    const Borrowed& borrowed() const { return borrowed_; }
    // Hands out the held copy's stores; `withSenderLists` and `withPhrase`
    // say whether the sender lists and the phrase database are handed out
    // (the phrase database also only when it is ready). Nothing while empty.
    void lend(bool withSenderLists, bool withPhrase);

   private:
    friend class OLRuleCopies;
    Snapshot(Copy* c, int i) : copy_(c), index_(i) {}
    Copy* copy_ = nullptr;
    int index_ = 0;
    Borrowed borrowed_;
  };

  // Both copies empty, copy 0 current.
  explicit OLRuleCopies(OLLog& log);
  ~OLRuleCopies();

  OLRuleCopies(const OLRuleCopies&) = delete;
  OLRuleCopies& operator=(const OLRuleCopies&) = delete;

  int currentIndex() const { return current_.load(std::memory_order_acquire); }

  // Construction step: both copies' pseudo-domain lists, then their
  // pink-domain lists, sender lists, domain lists and spoofed-sender lists
  // (copy 0 first in each pair).
  void createStores();
  // Construction step: both copies' phrase databases.
  void createPhrases();
  // Shutdown step: for both copies the stores of createStores() and the
  // phrase databases; then the rule holders' rules; then the pink-list
  // expressions. REQUIRES: no scoring pass or reload runs.
  void deleteStores();
  // Direct access for the loaders. REQUIRES: 0 <= index < kMaxCopies; the
  // caller holds the copy's lock or ruleUpdateMutex as the header says.
  Copy& copy(int index) { return *copies_[index]; }

  // Takes the current copy's lock shared and returns the hold. When a
  // reload switched copies between reading the index and taking the lock,
  // the hold is retaken on the new current copy.
  Snapshot snapshot();

  // The reload frame: takes ruleUpdateMutex; tries the lock of the copy
  // after the current one (modulo `copies`, which is 1 or 2) kLockTries
  // times; calls fill(index, copy) with it held exclusively; releases it
  // and makes the copy current when fill returned true; calls finish()
  // still under ruleUpdateMutex. With two copies, once the filled copy is
  // current, the one it replaced gives up its rules (dropRules) as soon as
  // no pass holds it (kDropTries tries, kDropDelay_ms apart; a copy still
  // held keeps them until its next fill): the spare copy is refilled from
  // the rule files before it is used again, so holding a second rule set
  // between reloads would only double the engine's memory. `newIndex`
  // receives the filled index. Returns false (nothing called, no change)
  // when the copy stayed busy.
  bool reload(int copies, const std::function<bool(int, Copy&)>& fill,
              const std::function<void()>& finish, int& newIndex);
  // Fills the current copy under ruleUpdateMutex without taking the copy's
  // own lock (initialisation, before any scoring pass exists).
  void fillCurrent(const std::function<void(int, Copy&)>& fill);

  // Reads the newest full file of data set 1 in `dir` (the plain "ol1.bin"
  // when there is none) under its reader marker in `workdir`, validates
  // it (OLUtils::validateString) and parses it into `holder`; an invalid
  // file is deleted. Then applies the data set's incremental files
  // (OLCache::read_cache with skipFull). The three numbers go to the rule
  // lines (product id, engine version, PCRE match limit).
  static ReadResult readRules(const std::string& dir, const std::string& workdir,
                              OLRuleHolder& holder, int32_t productId, int32_t sdkVersion,
                              int32_t matchLimit, OLLog& log);
  // The same for data set 2 into `pink` (parsePink); no incremental files.
  static ReadResult readPink(const std::string& dir, const std::string& workdir,
                             std::unique_ptr<OLPcre>& pink, OLLog& log);
  // Builds kPinkPrefix + "(" + the text after the first TAB of each line,
  // joined by "|", + ")" + kPinkSuffix and compiles it case-insensitive
  // into `pink`. Lines without a TAB are skipped. False, with `pink` null,
  // when it does not compile.
  static bool parsePink(const std::string& text, std::unique_ptr<OLPcre>& pink, OLLog& log);
  // Rebuilds the rule-id index from the copy's main rule vector (a later
  // rule with the same id wins) and resolves the functionSlot of every
  // function rule in it.
  static void rebuildIndex(Copy& c);
  // Destroys the copy's rules and empties everything built from them (the
  // holder with its lists and screens, the rule-id index, the edit-distance
  // dictionary and spam-word list) and marks the copy dropped. The stores,
  // the pink list, the pre-filter and the Lua manager stay: a fill
  // replaces or keeps them as before. REQUIRES: the copy's lock held
  // exclusively, or no pass exists.
  static void dropRules(Copy& c);
  // Refills the copy's edit-distance dictionary (the first word of every
  // valid "editdistance" rule, lower-cased) and its obfuscated spam-word
  // list (the first word of every valid "fuzzyalt" rule with the number
  // after its ":" as the errors it tolerates), in rule order; the penalty
  // threshold becomes kEditPenaltyThreshold.
  static constexpr int32_t kEditPenaltyThreshold = 5;
  static void editDistanceInit(Copy& c);

  OLThreadSafe ruleUpdateMutex;
  // Pause between the lock tries of a reload (tests shorten it).
  std::atomic<unsigned> retryDelay_ms{kDefaultRetryDelay_ms};

 private:
  OLLog& log_;
  std::unique_ptr<Copy> copies_[kMaxCopies];
  std::atomic<int> current_{0};
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLRULECOPIES_H_
