/*
 * Trains a table of per-rule counters, keeps it within 32 bits and moves it to and from its file
 * form. Training goes through saveMessageData, which turns a message into one time-weighted
 * increment, raises the affected rows under the exclusive claim and saves once enough changes are
 * pending. Saving runs from serialize() through writeThrough to the cache, which calls back into
 * serialize(OLgzbf&); loading runs the other way, from the cache into clear, xml2history and
 * insertRow. The methods called back take no claim themselves, so the entry point must already
 * hold it or own the object alone.
 */
#include "reputation/olrulehistory.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <new>
#include <string>

#include "data/olgzbf.h"
#include "data/olphpserialize.h"
#include "data/olxmlrpcval.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "foundation/vk_safe.h"
#include "reputation/olhistorytext.h"
#include "reputation/olrulehistorycache.h"
#include "rules/olrule.h"
#include "rules/olrulevector.h"

namespace Orlinde {

// The order must match enum Counter, because serialize and xml2history pair key i with row index
// i. A renamed key makes that counter load as 0 from existing files.
const char* const OLRuleHistory::kCounterKeys[kRowCounters] = {
    "l1", "l2", "l3", "s1", "s2", "s3", "ss", "ls", "o", "t"};

OLRuleHistory::OLRuleHistory(OLLog& log) : log_(log) {}

OLRuleHistory::~OLRuleHistory() = default;

int32_t OLRuleHistory::clampCounter(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

bool OLRuleHistory::init(const std::string& path, const std::string& path2) {
  path_ = path.empty() ? "." : path;
  path2_ = path2;
  trackRuleTime_ = true;
  version_ = 1;
  changeCount_.store(0);
  maxChangeBuffer_.store(kDefaultChangeBuffer);
  // Limits and dates get their defaults before the files are read, since xml2history overrides
  // only the limits that a file gives as non-zero.
  setScoreThresholds(kDefaultAA, kDefaultBB, kDefaultCC, kDefaultDD);
  setDates(0, 0);
  cache_ = std::make_unique<OLRuleHistoryCache>(path_, log_);
  const bool read = cache_->read_cache(path_, path2_, *this);
  if (debugLevel > 9) dump();
  return read;
}

bool OLRuleHistory::reload() {
  if (cache_ == nullptr) return false;
  // Held for the whole read, because the cache clears and refills the rows in several steps and a
  // reader in between would see a partial history.
  OLThreadSafe::ExclusiveGuard hold(claim_);
  return cache_->read_cache(path_, path2_, *this);
}

void OLRuleHistory::setScoreThresholds(int32_t aa, int32_t bb, int32_t cc, int32_t dd) {
  // Zero means "keep", which lets xml2history pass 0 for every limit that the file header lacks.
  if (aa != 0) AA_ = aa;
  if (bb != 0) BB_ = bb;
  if (cc != 0) CC_ = cc;
  if (dd != 0) DD_ = dd;
}

void OLRuleHistory::setMaxChangeBuffer(int32_t size) {
  if (size > 0) maxChangeBuffer_.store(size);
}

int32_t OLRuleHistory::numDaysSinceCreation() const {
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  int32_t unknown = 0;
  // The exchange succeeds only while the date is still 0, so concurrent readers under the shared
  // claim cannot overwrite a date that is already set. A failed exchange loads the current date
  // into `unknown`, hence the reset before the second one.
  createdate_.compare_exchange_strong(unknown, now);
  unknown = 0;
  lastdate_.compare_exchange_strong(unknown, now);
  // Whole days, rounded down: 200000 seconds between the dates give 200000 / 86400 = 2. The
  // subtraction is widened because two 32-bit dates can differ by more than 32 bits hold.
  const int64_t days =
      (static_cast<int64_t>(lastdate_.load()) - static_cast<int64_t>(createdate_.load())) / 86400;
  return days <= 0 ? 1 : static_cast<int32_t>(days);
}

double OLRuleHistory::getTimeMultiplier() const {
  if (fixedMultiplier_) return 1.0;
  // The + 1.0 keeps the logarithm above zero on the first day: day 1 gives ln 2 = 0.693, squared
  // 0.48, and day 10 gives ln 11 = 2.398, squared 5.75.
  double x = OLUtils::mathLog(static_cast<double>(numDaysSinceCreation()) + 1.0);
  if (x < 0) x = 1.0;
  return OLUtils::mathRaisePower(x, 2);
}

int OLRuleHistory::getOverallDefaultMultiplier() const {
  if (fixedMultiplier_) return kFixedOverallMultiplier;
  // On day 1 this is 0.4805 x 750 = 360.3, so 360. The fmin cap keeps the value inside the 64-bit
  // range before the cast, which would otherwise be undefined.
  const long double m = static_cast<long double>(getTimeMultiplier()) * 15.0L * 50.0L;
  return clampCounter(static_cast<int64_t>(std::trunc(std::fmin(m, 1e18L))));
}

int32_t OLRuleHistory::increment(int weight, int score) const {
  // On day 1, weight 15 with score 100 gives 0.4805 x 15 x 50, truncated to 360, the same as the
  // overall multiplier; weight 1 with score 75 gives 12. A score of 50 adds nothing, and scores
  // equally far from 50 on either side count the same.
  const long double inc = static_cast<long double>(getTimeMultiplier()) * weight *
                          std::fabs(static_cast<long double>(score) - 50.0L);
  // The comparisons are negated so that a NaN also ends here instead of reaching the integer cast.
  if (!(inc < 1e18L)) return std::numeric_limits<int32_t>::max();
  if (!(inc > -1e18L)) return std::numeric_limits<int32_t>::min();
  return clampCounter(static_cast<int64_t>(std::trunc(inc)));
}

bool OLRuleHistory::hasEnoughTraining(int minimum) const {
  int64_t ss = 0, ls = 0;
  {
    OLThreadSafe::SharedGuard hold(claim_);
    // Starting at the minimum makes the first row win whatever its sum, and a tie keeps the lower
    // rule id because the map is ordered. With no rows both values stay 0, so only a minimum of 0
    // or less passes.
    int64_t best = std::numeric_limits<int64_t>::min();
    for (const auto& [id, row] : rows_) {
      const int64_t sum = static_cast<int64_t>(row[kSS]) + row[kLS];
      if (sum > best) {
        best = sum;
        ss = row[kSS];
        ls = row[kLS];
      }
    }
  }
  // With a multiplier of 360 and a minimum of 2 both counters need 720, so ss 900 with ls 600
  // fails. Adding 0.0 moves the product into floating point, where it cannot overflow an int.
  const double needed = (minimum + 0.0) * getOverallDefaultMultiplier();
  return static_cast<double>(ss) >= needed && static_cast<double>(ls) >= needed;
}

bool OLRuleHistory::saveMessageData(const OLTrainingMessage& message, int type, int weight,
                                    int score) {
  bool saved = false;
  {
    OLThreadSafe::ExclusiveGuard hold(claim_);
    try {
      if (weight > kManualWeight) {
        if (type == kSpam) totalmanualspam_.store(clampCounter(totalmanualspam_.load() + 1LL));
        if (type == kHam) totalmanualham_.store(clampCounter(totalmanualham_.load() + 1LL));
      }
      // Set before increment(), which reads the date through the time multiplier, so the message
      // is weighted by the history's age today.
      lastdate_.store(static_cast<int32_t>(std::time(nullptr)));
      const int32_t inc = increment(weight, score);

      int64_t hits = 0;
      if (message.ruleHits != nullptr) {
        for (const auto& [id, flag] : *message.ruleHits) {
          if (id != 0 && flag == 1) ++hits;
        }
      }
      // Each hit rule is credited with the other hits, not itself: three hits add 2 to the "o"
      // counter of each of the three rows.
      const int64_t otherHits = hits > 0 ? hits - 1 : 0;

      bool halveCounts = false;
      bool scaleTimes = false;
      // Only notes that a limit was passed. Halving waits until every row has been raised, so all
      // rows shrink by the same factor and keep their proportions.
      auto raise = [&](int32_t& counter, int64_t by) {
        counter = clampCounter(static_cast<int64_t>(counter) + by);
        if (counter > kCountLimit) halveCounts = true;
      };

      // Every rule of the set that is valid for this engine was active.
      if (message.rules != nullptr) {
        for (const OLRule* rule : message.rules->rules) {
          if (rule == nullptr || !rule->valid) continue;
          Row& row = rows_[rule->id];
          if (trackRuleTime_) {
            long long spent = 0;
            if (message.ruleTimes != nullptr) {
              const auto it = message.ruleTimes->find(rule->id);
              if (it != message.ruleTimes->end()) spent = it->second;
            }
            row[kTime] = clampCounter(static_cast<int64_t>(row[kTime]) + spent);
            if (row[kTime] > kTimeLimit) scaleTimes = true;
          }
          raise(row[type == kSpam ? kSS : kLS], inc);
        }
      }

      // Hit rules, banded by the message's rule score.
      const int32_t s = message.ruleScore;
      if (message.ruleHits != nullptr) {
        for (const auto& [id, flag] : *message.ruleHits) {
          Row& row = rows_[id];
          if (id == 0 || flag != 1) continue;
          // With the default limits a score of 80 lands in l2 for ham (70 <= 80 < 94) and in s2
          // for spam (49 <= 80 < 90).
          int band;
          if (type == kHam) {
            band = s < AA_ ? kL1 : (s < BB_ ? kL2 : kL3);
          } else {
            band = s < CC_ ? kS1 : (s < DD_ ? kS2 : kS3);
          }
          raise(row[band], inc);
          raise(row[kOther], otherHits);
        }
      }

      if (halveCounts) {
        for (auto& [id, row] : rows_) {
          // Stops at kOther because kTime has its own limit and scale. A counter of 1000000001
          // becomes 500000000, and the same halving hits every other count in the table.
          for (int i = kL1; i <= kOther; ++i) row[i] /= 2;
        }
      }
      if (scaleTimes) {
        for (auto& [id, row] : rows_) row[kTime] /= 10;
      }
    } catch (const std::bad_alloc&) {
      // Rows raised before this point keep their increments.
      log_.log(kLogWarning, "RuleHistory: no memory to train a message\n");
      return false;
    }

    ++changeCount_;
    // A save that failed left the count at or above the buffer size, so
    // the next message tries again.
    if (changeCount_ >= maxChangeBuffer_.load()) {
      serialize();
      saved = true;
    }
  }
  // dump() takes the shared claim, so it has to wait until the exclusive guard above has gone out
  // of scope.
  if (saved && debugLevel > 9) dump();
  return true;
}

void OLRuleHistory::insertRow(int32_t id, const Row& counters) {
  // Replaces the row instead of adding to it. Negative values become 0, but large ones are kept as
  // they are, and the next raise past kCountLimit triggers the halving.
  Row& row = rows_[id];
  for (int i = 0; i < kRowCounters; ++i) row[i] = counters[i] < 0 ? 0 : counters[i];
}

void OLRuleHistory::clear() { rows_.clear(); }

int OLRuleHistory::save() {
  OLThreadSafe::SharedGuard hold(claim_);
  return serialize();
}

int OLRuleHistory::serialize() { return writeThrough(cache_.get()); }

int OLRuleHistory::writeThrough(OLRuleHistoryCache* cache) {
  if (cache == nullptr) return 0;
  std::lock_guard<std::mutex> writing(writeMutex_);
  // Read after taking the mutex: when two callers save under the shared claim, the second one
  // finds 0 pending and returns 1 without writing the file again. The claim keeps trainers out, so
  // the count cannot grow during the write.
  const int32_t pending = changeCount_.load();
  if (pending <= 0) return 1;
  if (cache->serialize(*this)) return 1;
  // The previous full file stays; the changes stay counted for a retry.
  changeCount_.store(pending);
  return 0;
}

bool OLRuleHistory::serialize(OLgzbf& file) {
  // Cleared before the outcome is known; writeThrough puts the old count back when the write
  // fails.
  changeCount_.store(0);
  OLHistoryText out(file);
  OLXmlRpcVal header;
  header["!type"] = 0;
  OLXmlRpcVal& data = header["data"];
  data["version"] = version_;
  data["AA"] = AA_;
  data["BB"] = BB_;
  data["CC"] = CC_;
  data["DD"] = DD_;
  data["createdate"] = static_cast<int>(createdate_.load());
  data["lastdate"] = static_cast<int>(lastdate_.load());
  data["totalmanualham"] = static_cast<int>(totalmanualham_.load());
  data["totalmanualspam"] = static_cast<int>(totalmanualspam_.load());
  // The row count goes in ahead of the rows, so the map must not change size until end(). The
  // claim held by the caller ensures that.
  out.begin(header, rows_.size());
  int64_t k = 0;
  // One record is reused for all rows. Each pass assigns the id and all ten counters, so nothing
  // carries over from the previous row.
  OLXmlRpcVal record;
  for (const auto& [id, row] : rows_) {
    record["id"] = static_cast<int>(id);
    for (int i = 0; i < kRowCounters; ++i) record[kCounterKeys[i]] = static_cast<int>(row[i]);
    out.row(k++, record);
  }
  return out.end();
}

// Rows of a file replace rows with the same id, and ids that the file does not name stay. An
// incremental file therefore carries whole counter values, not differences.
bool OLRuleHistory::xml2history(OLXmlRpcVal& root) {
  const OLXmlRpcVal::ValueArray* elements = root.arrayValue();
  if (elements == nullptr) return true;
  for (const OLXmlRpcVal& element : *elements) {
    const OLXmlRpcVal* kindValue = OLHistoryText::member(element, "!type");
    if (kindValue == nullptr) continue;
    const int kind = OLHistoryText::asInt(*kindValue);
    const OLXmlRpcVal* data = OLHistoryText::member(element, "data");
    if (kind == 0) {
      // Leaves `out` untouched and returns false when the header has no such field, so the callers
      // below can tell a missing value from a stored 0.
      auto field = [&](const char* name, int32_t& out) {
        const OLXmlRpcVal* v = data != nullptr ? OLHistoryText::member(*data, name) : nullptr;
        if (v == nullptr) return false;
        out = OLHistoryText::asInt(*v);
        return true;
      };
      int32_t aa = 0, bb = 0, cc = 0, dd = 0;
      field("AA", aa);
      field("BB", bb);
      field("CC", cc);
      field("DD", dd);
      setScoreThresholds(aa, bb, cc, dd);
      const int32_t now = static_cast<int32_t>(std::time(nullptr));
      int32_t date = 0;
      // A missing date becomes now, while a stored 0 is kept as unknown until numDaysSinceCreation
      // fills it in.
      createdate_.store(field("createdate", date) ? date : now);
      lastdate_.store(field("lastdate", date) ? date : now);
      int32_t total = 0;
      if (field("totalmanualham", total)) totalmanualham_.store(total);
      if (field("totalmanualspam", total)) totalmanualspam_.store(total);
    } else if (kind == 1) {
      const OLXmlRpcVal::ValueArray* rowValues = data != nullptr ? data->arrayValue() : nullptr;
      if (rowValues == nullptr) continue;
      for (const OLXmlRpcVal& rowValue : *rowValues) {
        const OLXmlRpcVal* idValue = OLHistoryText::member(rowValue, "id");
        if (idValue == nullptr) continue;
        Row row{};
        for (int i = 0; i < kRowCounters; ++i) {
          const OLXmlRpcVal* v = OLHistoryText::member(rowValue, kCounterKeys[i]);
          row[i] = v != nullptr ? OLHistoryText::asInt(*v) : 0;
        }
        insertRow(OLHistoryText::asInt(*idValue), row);
      }
    }
  }
  return true;
}

void OLRuleHistory::dump() const {
  // Logged dates are read before the multiplier is computed, so an unknown date is still logged
  // from the value 0 although the multiplier call then sets it.
  OLThreadSafe::SharedGuard hold(claim_);
  char text[60];
  time_t date = createdate_.load();
  if (vk_ctime_s(text, sizeof text, &date) != 0) text[0] = '\0';
  log_.log(0, "RuleHistory createDate %s", text);
  date = lastdate_.load();
  if (vk_ctime_s(text, sizeof text, &date) != 0) text[0] = '\0';
  log_.log(0, "RuleHistory lastUpdate %s", text);
  log_.log(0, "RuleHistory Overall Default Multiplier is %d\n", getOverallDefaultMultiplier());
  log_.log(0, "RuleHistory TotalManualHam is %d, totalManualSpam is %d\n",
           totalmanualham_.load(), totalmanualspam_.load());
  for (const auto& [id, r] : rows_) {
    log_.log(0, "rule id %d: %d, %d, %d, %d, %d, %d, %d, %d, %d, %d\n", id, r[0], r[1], r[2],
             r[3], r[4], r[5], r[6], r[7], r[8], r[9]);
  }
}

bool OLRuleHistory::row(int32_t id, Row& out) const {
  OLThreadSafe::SharedGuard hold(claim_);
  const auto it = rows_.find(id);
  if (it == rows_.end()) return false;
  // Copied out, because a reference into the map would outlive the claim.
  out = it->second;
  return true;
}

size_t OLRuleHistory::rowCount() const {
  OLThreadSafe::SharedGuard hold(claim_);
  return rows_.size();
}

int32_t OLRuleHistory::changeCount() const { return changeCount_.load(); }

bool OLRuleHistory::ruleCounters(int32_t id, double (&counters)[kCounters]) const {
  // Takes no claim: the caller brackets a series of these calls with lockShared and unlockShared.
  // kCounters indexes the row here, so it must not exceed kRowCounters.
  const auto it = rows_.find(id);
  if (it == rows_.end()) return false;
  for (int i = 0; i < kCounters; ++i) counters[i] = it->second[i];
  return true;
}

}  // namespace Orlinde
