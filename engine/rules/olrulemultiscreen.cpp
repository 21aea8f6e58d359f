#include "rules/olrulemultiscreen.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <malloc.h>
#include <cstdlib>
#include <new>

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
// that a rule reload stays well inside the engine's memory budget.
constexpr size_t kMaxExpressionsPerDatabase = 1500;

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

int onMatch(unsigned int id, unsigned long long, unsigned long long, unsigned int,
            void* context) {
  auto* reported = static_cast<std::vector<uint8_t>*>(context);
  if (id < reported->size()) (*reported)[id] = 1;
  return 0;
}

}  // namespace

struct OLRuleMultiScreen::Impl {
  // 0: the body group; 1 + n: the group of header area n. Each group's
  // expressions are in one or more databases (none where nothing of the
  // group compiled).
  std::vector<std::vector<hs_database_t*>> databases;
  uint64_t serial = 0;

  ~Impl() {
    for (const auto& group : databases) {
      for (hs_database_t* db : group) hs_free_database(db);
    }
  }
};

bool OLRuleMultiScreen::supported() { return true; }

// Compiles `group` into one database; expressions Hyperscan refuses are
// left out (their `judged` mark is cleared). Null when nothing compiled.
static hs_database_t* compileGroup(std::vector<Pending>& group, std::vector<uint8_t>& judged,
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

void OLRuleMultiScreen::build(const std::vector<OLRule*>& rules, size_t areaCount) {
  clear();
  try {
    judged_.assign(rules.size(), 0);
    ruleCount_ = rules.size();
    std::vector<std::vector<Pending>> groups(1 + areaCount);
    for (size_t i = 0; i < rules.size(); ++i) {
      const OLRule* rule = rules[i];
      if (rule == nullptr || rule->compiled == nullptr) continue;
      size_t which = 0;
      if (rule->type == OLRule::kTypeHeader) {
        if (rule->areaIndex < 0 || static_cast<size_t>(rule->areaIndex) >= areaCount) continue;
        which = 1 + static_cast<size_t>(rule->areaIndex);
      } else if (rule->type != OLRule::kTypeBody) {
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
      judged_[i] = 1;
    }
    impl_ = new Impl;
    impl_->databases.resize(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      for (size_t from = 0; from < groups[g].size(); from += kMaxExpressionsPerDatabase) {
        const size_t to = std::min(groups[g].size(), from + kMaxExpressionsPerDatabase);
        std::vector<Pending> part(std::make_move_iterator(groups[g].begin() + from),
                                  std::make_move_iterator(groups[g].begin() + to));
        if (hs_database_t* db = compileGroup(part, judged_, log_)) {
          impl_->databases[g].push_back(db);
        }
        // The compiler's working memory is freed in many small pieces
        // scattered over the heap; hand the whole pages among them back to
        // the system before the next database, so a reload's resident
        // memory does not keep the compiler's peak.
        malloc_trim(0);
      }
      std::vector<Pending>().swap(groups[g]);
    }
    impl_->serial = gNextSerial.fetch_add(1);
    for (uint8_t j : judged_) judgedCount_ += j;
  } catch (const std::bad_alloc&) {
    clear();
  }
}

void OLRuleMultiScreen::clear() {
  delete impl_;
  impl_ = nullptr;
  judged_.clear();
  judgedCount_ = 0;
  ruleCount_ = 0;
}

bool OLRuleMultiScreen::scanWith(size_t which, const std::pair<const char*, size_t>* texts,
                                 size_t count, Candidates& into) const {
  if (into.failed) return false;
  try {
    if (into.scanned.size() <= which) into.scanned.resize(which + 1, 0);
    if (into.scanned[which] != 0) return true;
    into.scanned[which] = 1;
    if (into.reported.size() < ruleCount_) into.reported.resize(ruleCount_, 0);
  } catch (const std::bad_alloc&) {
    into.failed = true;
    return false;
  }
  if (impl_ == nullptr || which >= impl_->databases.size()) return true;
  const std::vector<hs_database_t*>& group = impl_->databases[which];
  if (group.empty()) return true;
  if (tScratch.fitsSerial != impl_->serial) {
    for (const auto& each : impl_->databases) {
      for (hs_database_t* db : each) {
        if (hs_alloc_scratch(db, &tScratch.scratch) != HS_SUCCESS) {
          into.failed = true;
          return false;
        }
      }
    }
    tScratch.fitsSerial = impl_->serial;
  }
  for (size_t t = 0; t < count; ++t) {
    const char* data = texts[t].first;
    size_t length = texts[t].second;
    if (data == nullptr || length == 0) continue;
    // Hyperscan takes 32-bit lengths; the rule's own match never looks
    // past INT_MAX bytes either.
    if (length > 0x7fffffffu) length = 0x7fffffffu;
    for (hs_database_t* db : group) {
      if (hs_scan(db, data, static_cast<unsigned>(length), 0, tScratch.scratch, onMatch,
                  &into.reported) != HS_SUCCESS) {
        into.failed = true;
        return false;
      }
    }
  }
  return true;
}

#else  // !ORLINDE_HAVE_HYPERSCAN

struct OLRuleMultiScreen::Impl {};

bool OLRuleMultiScreen::supported() { return false; }

void OLRuleMultiScreen::build(const std::vector<OLRule*>&, size_t) { clear(); }

void OLRuleMultiScreen::clear() {
  delete impl_;
  impl_ = nullptr;
  judged_.clear();
  judgedCount_ = 0;
  ruleCount_ = 0;
}

bool OLRuleMultiScreen::scanWith(size_t, const std::pair<const char*, size_t>*, size_t,
                                 Candidates& into) const {
  into.failed = true;
  return false;
}

#endif  // ORLINDE_HAVE_HYPERSCAN

OLRuleMultiScreen::OLRuleMultiScreen(OLLog& log) : log_(log) {}

OLRuleMultiScreen::~OLRuleMultiScreen() { clear(); }

bool OLRuleMultiScreen::scanBody(const std::pair<const char*, size_t>* texts, size_t count,
                                 Candidates& into) const {
  return scanWith(0, texts, count, into);
}

bool OLRuleMultiScreen::scanArea(size_t area, const std::pair<const char*, size_t>* texts,
                                 size_t count, Candidates& into) const {
  return scanWith(1 + area, texts, count, into);
}

}  // namespace Orlinde
