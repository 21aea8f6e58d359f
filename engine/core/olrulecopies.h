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
#ifndef ORLINDE_ENGINE_CORE_OLRULECOPIES_H_
#define ORLINDE_ENGINE_CORE_OLRULECOPIES_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/olruleholder.h"
#include "foundation/olpcre.h"
#include "foundation/olthreadsafe.h"
#include "rules/olruleprefilter.h"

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

  // One rule copy.
  struct Copy {
    explicit Copy(OLLog& log) : holder(log) {}
    OLRuleHolder holder;
    OLThreadSafe lock;                       // "rulesMutex" of the log lines
    std::map<int32_t, OLRule*> ruleIndex;    // rule id -> rule (not owning)
    std::map<int, int32_t> patternRuleMap;   // pattern type -> rule id
    std::unique_ptr<OLPcre> pink;            // null when none compiled
    OLRulePreFilter prefilter;               // body-rule screen of the copy
  };

  // A scoring pass's hold on the current copy: the copy's lock held shared
  // from construction to destruction. Move-only.
  class Snapshot {
   public:
    Snapshot() = default;
    Snapshot(Snapshot&& other) noexcept : copy_(other.copy_), index_(other.index_) {
      other.copy_ = nullptr;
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

   private:
    friend class OLRuleCopies;
    Snapshot(Copy* c, int i) : copy_(c), index_(i) {}
    Copy* copy_ = nullptr;
    int index_ = 0;
  };

  // Both copies empty, copy 0 current.
  explicit OLRuleCopies(OLLog& log);
  ~OLRuleCopies();

  OLRuleCopies(const OLRuleCopies&) = delete;
  OLRuleCopies& operator=(const OLRuleCopies&) = delete;

  int currentIndex() const { return current_.load(std::memory_order_acquire); }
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
  // still under ruleUpdateMutex. `newIndex` receives the filled index.
  // Returns false (nothing called, no change) when the copy stayed busy.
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
  // rule with the same id wins).
  static void rebuildIndex(Copy& c);

  OLThreadSafe ruleUpdateMutex;
  // Pause between the lock tries of a reload (tests shorten it).
  std::atomic<unsigned> retryDelay_ms{kDefaultRetryDelay_ms};

 private:
  OLLog& log_;
  std::unique_ptr<Copy> copies_[kMaxCopies];
  std::atomic<int> current_{0};
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CORE_OLRULECOPIES_H_
