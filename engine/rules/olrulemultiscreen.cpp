#include "rules/olrulemultiscreen.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <malloc.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "foundation/ollog.h"
#include "rules/olrule.h"

#ifdef ORLINDE_HAVE_HYPERSCAN
#include <hs.h>
#endif

namespace Orlinde {

#ifdef ORLINDE_HAVE_HYPERSCAN

namespace {

// Compilations of one database after Hyperscan refused an expression the
// pre-check let through; each retry leaves the refused expression out.
constexpr int kMaxCompileRetries = 8;

// Most expressions compiled into one database. Hyperscan's compile memory
// grows faster than the number of expressions (a 7,500-expression body
// group took 50 MB at its peak), while a scan costs about the same per
// database whatever it holds; groups are cut into databases of this size so
// that a rule reload stays well inside the engine's memory budget. A
// first-pass body group of about 2,000 expressions (7,000 rules) fits one
// database; a reload of unchanged groups takes the live databases instead
// of compiling them again.
constexpr size_t kMaxExpressionsPerDatabase = 2000;

// Serial numbers of built screens, so a thread knows whether its scratch
// space was already grown for a screen's databases.
std::atomic<uint64_t> gNextSerial{1};

// One thread's scratch space, grown to fit every database it scans with and
// freed when the thread ends.
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  uint64_t fitsSerial = 0;
  ~ThreadScratch() {
    if (scratch != nullptr) hs_free_scratch(scratch);
  }
};

thread_local ThreadScratch tScratch;

struct Pending {
  std::string pattern;
  unsigned flags;
  unsigned id;
};

std::string SourceOf(const std::vector<Pending>& group) {
  size_t bytes = 0;
  for (const Pending& p : group) bytes += 2 * sizeof(unsigned) + p.pattern.size() + 1;
  std::string source;
  source.reserve(bytes);
  for (const Pending& p : group) {
    char numbers[2 * sizeof(unsigned)];
    std::memcpy(numbers, &p.id, sizeof(unsigned));
    std::memcpy(numbers + sizeof(unsigned), &p.flags, sizeof(unsigned));
    source.append(numbers, sizeof(numbers));
    source.append(p.pattern.c_str(), p.pattern.size() + 1);
  }
  return source;
}

using SharedDatabase = std::shared_ptr<hs_database_t>;

// The databases built by every screen of the process, by what they were
// compiled from, while some screen still uses them. A reload compiles the
// same expressions again for the copy it fills while the current copy keeps
// its databases; that copy's databases serve it instead, so a reload of an
// unchanged group costs neither the compiler's working memory nor a second
// database. A database is read-only and scanned with each thread's own
// scratch, so two screens may share it.
struct BuiltDatabase {
  // Every expression handed to the compiler, in order: its id, its flags
  // and its text with the terminating NUL.
  std::string source;
  std::weak_ptr<hs_database_t> database;
  // The ids of the expressions the database holds (the compiler may refuse
  // some of the source's).
  std::vector<unsigned> kept;
};

std::mutex gBuiltMutex;
std::vector<BuiltDatabase> gBuilt;  // guarded by gBuiltMutex

// The live database compiled from `source`, with the ids it holds in
// `kept`; null when there is none. Forgets databases no screen uses.
SharedDatabase FindBuilt(const std::string& source, std::vector<unsigned>& kept) {
  std::lock_guard<std::mutex> hold(gBuiltMutex);
  std::erase_if(gBuilt, [](const BuiltDatabase& b) { return b.database.expired(); });
  for (const BuiltDatabase& b : gBuilt) {
    if (b.source != source) continue;
    SharedDatabase db = b.database.lock();
    if (db == nullptr) continue;
    kept = b.kept;
    return db;
  }
  return nullptr;
}

void NoteBuilt(std::string source, const SharedDatabase& db, std::vector<unsigned> kept) {
  std::lock_guard<std::mutex> hold(gBuiltMutex);
  gBuilt.push_back(BuiltDatabase{std::move(source), db, std::move(kept)});
}

int onMatch(unsigned int id, unsigned long long, unsigned long long, unsigned int,
            void* context) {
  auto& into = *static_cast<OLRuleMultiScreen::Candidates*>(context);
  if (id >= into.reported.size() || into.reported[id] != 0) return 0;
  into.reported[id] = 1;
  if (id / 64 < into.settled.size()) into.settled[id / 64] &= ~(uint64_t{1} << (id % 64));
  try {
    into.marked.push_back(id);
  } catch (...) {
    into.markLost = true;  // reset() then clears every mark
  }
  return 0;
}

}  // namespace

struct OLRuleMultiScreen::Impl {
  // Every database, by database number.
  std::vector<SharedDatabase> databases;
  // The database numbers of each group (0: the body group; 1 + n: the group
  // of header area n), none where nothing of the group compiled.
  std::vector<std::vector<uint32_t>> groups;
  // The rules of database d as words of settled bits: memberWord[k] and
  // memberMask[k] for k from memberStart[d] to memberStart[d + 1].
  std::vector<uint32_t> memberStart;
  std::vector<uint32_t> memberWord;
  std::vector<uint64_t> memberMask;
  uint64_t serial = 0;
};

bool OLRuleMultiScreen::supported() { return true; }

// Compiles `group` into one database; expressions Hyperscan refuses are
// left out (their `judged` mark is cleared). Null when nothing compiled.
static hs_database_t* compileGroup(std::vector<Pending>& group, std::vector<uint32_t>& judged,
                                   OLLog& log) {
  for (int attempt = 0; attempt <= kMaxCompileRetries && !group.empty(); ++attempt) {
    std::vector<const char*> patterns;
    std::vector<unsigned> flags, ids;
    patterns.reserve(group.size());
    for (const Pending& p : group) {
      patterns.push_back(p.pattern.c_str());
      flags.push_back(p.flags);
      ids.push_back(p.id);
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    const hs_error_t rc =
        hs_compile_multi(patterns.data(), flags.data(), ids.data(),
                         static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK, nullptr, &db,
                         &error);
    if (rc == HS_SUCCESS) return db;
    const int refused = error != nullptr ? error->expression : -1;
    log.log(kLogDebug, "Hyperscan refused a rule expression: %s\n",
            error != nullptr && error->message != nullptr ? error->message : "?");
    if (error != nullptr) hs_free_compile_error(error);
    if (refused < 0 || static_cast<size_t>(refused) >= group.size()) break;
    judged[group[static_cast<size_t>(refused)].id] = 0;
    group.erase(group.begin() + refused);
  }
  for (const Pending& p : group) judged[p.id] = 0;
  return nullptr;
}

// Lists each database's rules as (word, mask) pairs of settled bits, so a
// scan marks all of them settled a word at a time. Rule indexes rise, so
// each database's pairs come out in word order.
static void buildMembers(const std::vector<uint32_t>& database, size_t databases,
                         std::vector<uint32_t>& start, std::vector<uint32_t>& words,
                         std::vector<uint64_t>& masks) {
  std::vector<std::vector<std::pair<uint32_t, uint64_t>>> pairs(databases);
  for (size_t i = 0; i < database.size(); ++i) {
    if (database[i] == 0 || database[i] > databases) continue;
    auto& list = pairs[database[i] - 1];
    const auto word = static_cast<uint32_t>(i / 64);
    if (list.empty() || list.back().first != word) list.emplace_back(word, 0);
    list.back().second |= uint64_t{1} << (i % 64);
  }
  start.assign(databases + 1, 0);
  words.clear();
  masks.clear();
  for (size_t d = 0; d < databases; ++d) {
    start[d] = static_cast<uint32_t>(words.size());
    for (const auto& [word, mask] : pairs[d]) {
      words.push_back(word);
      masks.push_back(mask);
    }
  }
  start[databases] = static_cast<uint32_t>(words.size());
}

void OLRuleMultiScreen::build(const std::vector<OLRule*>& rules, size_t areaCount,
                              size_t passSplit) {
  clear();
  try {
    database_.assign(rules.size(), 0);
    ruleCount_ = rules.size();
    std::vector<std::vector<Pending>> groups(1 + areaCount);
    for (size_t i = 0; i < rules.size(); ++i) {
      const OLRule* rule = rules[i];
      if (rule == nullptr || rule->compiled == nullptr) continue;
      size_t which = 0;
      if (rule->type == OLRule::kTypeHeader) {
        if (rule->areaIndex < 0 || static_cast<size_t>(rule->areaIndex) >= areaCount) continue;
        which = 1 + static_cast<size_t>(rule->areaIndex);
      } else if (rule->type != OLRule::kTypeBody || rule->repeatRun > 0) {
        // In prefilter mode a back reference is widened to any character,
        // so a repeated-character expression would be reported for nearly
        // every text; the rule passes screen those by their run instead.
        continue;
      }
      unsigned flags = HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH;
      if (rule->modifiers.find('i') != std::string::npos) flags |= HS_FLAG_CASELESS;
      if (rule->modifiers.find('m') != std::string::npos) flags |= HS_FLAG_MULTILINE;
      if (rule->modifiers.find('s') != std::string::npos) flags |= HS_FLAG_DOTALL;
      // The pre-check parses without building a database; an expression
      // that can match the empty text is reported for every text, so it
      // would screen nothing.
      hs_expr_info_t* info = nullptr;
      hs_compile_error_t* error = nullptr;
      if (hs_expression_info(rule->pattern.c_str(), flags, &info, &error) != HS_SUCCESS) {
        if (error != nullptr) hs_free_compile_error(error);
        continue;
      }
      const bool emptyMatch = info == nullptr || info->min_width == 0;
      std::free(info);  // allocated by Hyperscan's default allocator (malloc)
      if (emptyMatch) continue;
      groups[which].push_back(Pending{rule->pattern, flags, static_cast<unsigned>(i)});
      database_[i] = 1;  // numbered once its database is built
    }
    impl_ = new Impl;
    impl_->groups.resize(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      std::vector<Pending>& group = groups[g];
      size_t from = 0;
      while (from < group.size()) {
        // A database ends after kMaxExpressionsPerDatabase expressions and,
        // in the body group, where the second pass's rules begin.
        size_t to = std::min(group.size(), from + kMaxExpressionsPerDatabase);
        if (g == 0 && group[from].id < passSplit) {
          size_t cut = from;
          while (cut < to && group[cut].id < passSplit) ++cut;
          to = cut;
        }
        std::vector<Pending> part(std::make_move_iterator(group.begin() + from),
                                  std::make_move_iterator(group.begin() + to));
        from = to;
        std::string source = SourceOf(part);
        std::vector<unsigned> kept;
        SharedDatabase db = FindBuilt(source, kept);
        if (db != nullptr) {
          // Built before from the same expressions: it holds `kept`.
          for (const Pending& p : part) database_[p.id] = 0;
          for (unsigned id : kept) database_[id] = 1;
        } else {
          hs_database_t* built = compileGroup(part, database_, log_);
          // The compiler's working memory is freed in many small pieces
          // scattered over the heap; hand the whole pages among them back to
          // the system before the next database, so a reload's resident
          // memory does not keep the compiler's peak.
          malloc_trim(0);
          if (built == nullptr) continue;
          db = SharedDatabase(built, hs_free_database);
          // The expressions left in `part` are the ones the database holds.
          for (const Pending& p : part) kept.push_back(p.id);
          NoteBuilt(std::move(source), db, kept);
        }
        const auto number = static_cast<uint32_t>(impl_->databases.size());
        impl_->databases.push_back(db);
        impl_->groups[g].push_back(number);
        for (unsigned id : kept) database_[id] = 1 + number;
      }
      std::vector<Pending>().swap(group);
    }
    buildMembers(database_, impl_->databases.size(), impl_->memberStart, impl_->memberWord,
                 impl_->memberMask);
    impl_->serial = gNextSerial.fetch_add(1);
    serial_ = impl_->serial;
    for (uint32_t d : database_) judgedCount_ += d != 0 ? 1 : 0;
  } catch (const std::bad_alloc&) {
    clear();
  }
}

void OLRuleMultiScreen::clear() {
  delete impl_;
  impl_ = nullptr;
  serial_ = 0;
  database_.clear();
  judgedCount_ = 0;
  ruleCount_ = 0;
}

size_t OLRuleMultiScreen::databaseCount() const {
  return impl_ == nullptr ? 0 : impl_->databases.size();
}

bool OLRuleMultiScreen::prepare(Candidates& into) const {
  try {
    if (into.screen != serial_) {
      into = Candidates();
      into.screen = serial_;
    }
    if (into.failed) return false;
    const size_t databases = impl_ == nullptr ? 0 : impl_->databases.size();
    if (into.scanned.size() < databases) into.scanned.resize(databases, 0);
    if (into.reported.size() < ruleCount_) into.reported.resize(ruleCount_, 0);
    const size_t words = (ruleCount_ + 63) / 64;
    if (into.settled.size() < words) into.settled.resize(words, 0);
  } catch (const std::bad_alloc&) {
    into.failed = true;
    return false;
  }
  return true;
}

bool OLRuleMultiScreen::scanWith(size_t group, uint32_t database,
                                 const std::pair<const char*, size_t>* texts, size_t count,
                                 Candidates& into) const {
  if (!prepare(into)) return false;
  if (impl_ == nullptr) return true;
  const uint32_t* first = &database;
  size_t databases = 1;
  if (group != kNoGroup) {
    if (group >= impl_->groups.size() || impl_->groups[group].empty()) return true;
    first = impl_->groups[group].data();
    databases = impl_->groups[group].size();
  }
  if (tScratch.fitsSerial != impl_->serial) {
    for (const SharedDatabase& db : impl_->databases) {
      if (hs_alloc_scratch(db.get(), &tScratch.scratch) != HS_SUCCESS) {
        into.failed = true;
        return false;
      }
    }
    tScratch.fitsSerial = impl_->serial;
  }
  for (size_t d = 0; d < databases; ++d) {
    const uint32_t number = first[d];
    if (number >= impl_->databases.size() || into.scanned[number] != 0) continue;
    into.scanned[number] = 1;
    // Every rule of the database is settled unless the scan reports it
    // (onMatch clears its bit).
    for (uint32_t k = impl_->memberStart[number]; k < impl_->memberStart[number + 1]; ++k) {
      into.settled[impl_->memberWord[k]] |= impl_->memberMask[k];
    }
    hs_database_t* db = impl_->databases[number].get();
    for (size_t t = 0; t < count; ++t) {
      const char* data = texts[t].first;
      size_t length = texts[t].second;
      if (data == nullptr || length == 0) continue;
      // Hyperscan takes 32-bit lengths; the rule's own match never looks
      // past INT_MAX bytes either.
      if (length > 0x7fffffffu) length = 0x7fffffffu;
      if (hs_scan(db, data, static_cast<unsigned>(length), 0, tScratch.scratch, onMatch,
                  &into) != HS_SUCCESS) {
        into.failed = true;
        return false;
      }
    }
  }
  return true;
}

void OLRuleMultiScreen::markArea(size_t area, std::vector<uint64_t>& words) const {
  if (impl_ == nullptr || 1 + area >= impl_->groups.size()) return;
  for (const uint32_t number : impl_->groups[1 + area]) {
    for (uint32_t k = impl_->memberStart[number]; k < impl_->memberStart[number + 1]; ++k) {
      if (impl_->memberWord[k] < words.size()) words[impl_->memberWord[k]] |= impl_->memberMask[k];
    }
  }
}

#else  // !ORLINDE_HAVE_HYPERSCAN

struct OLRuleMultiScreen::Impl {};

bool OLRuleMultiScreen::supported() { return false; }

void OLRuleMultiScreen::build(const std::vector<OLRule*>&, size_t, size_t) { clear(); }

void OLRuleMultiScreen::clear() {
  delete impl_;
  impl_ = nullptr;
  serial_ = 0;
  database_.clear();
  judgedCount_ = 0;
  ruleCount_ = 0;
}

size_t OLRuleMultiScreen::databaseCount() const { return 0; }

void OLRuleMultiScreen::markArea(size_t, std::vector<uint64_t>&) const {}

bool OLRuleMultiScreen::prepare(Candidates& into) const {
  into.failed = true;
  return false;
}

bool OLRuleMultiScreen::scanWith(size_t, uint32_t, const std::pair<const char*, size_t>*, size_t,
                                 Candidates& into) const {
  into.failed = true;
  return false;
}

#endif  // ORLINDE_HAVE_HYPERSCAN

OLRuleMultiScreen::OLRuleMultiScreen(OLLog& log) : log_(log) {}

OLRuleMultiScreen::~OLRuleMultiScreen() { clear(); }

bool OLRuleMultiScreen::scanBody(const std::pair<const char*, size_t>* texts, size_t count,
                                 Candidates& into) const {
  return scanWith(0, 0, texts, count, into);
}

bool OLRuleMultiScreen::scanArea(size_t area, const std::pair<const char*, size_t>* texts,
                                 size_t count, Candidates& into) const {
  return scanWith(1 + area, 0, texts, count, into);
}

}  // namespace Orlinde
