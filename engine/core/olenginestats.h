// OLEngineStats: the engine's assertion and API call records.
//
// An assertion record is a name with a true count and a false count; an API
// record is "API" + operation + "_" with kApiCounters counters, one per
// result-code index (rc2index). Counters of records with equal names add up.
// The records are the engine's assertion statistics: they are written into
// the "error" statistics files for the upload by the token-scanner bridge
// once it is attached; until then they are kept here and can be queried.
//
// Safe for concurrent use: every record operation holds `mutex_`.
#ifndef ORLINDE_ENGINE_CORE_OLENGINESTATS_H_
#define ORLINDE_ENGINE_CORE_OLENGINESTATS_H_

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Orlinde {

class OLEngineStats {
 public:
  // Counters of one API record.
  static constexpr int kApiCounters = 20;
  // Index used for a result code outside the table (the entry of 12345).
  static constexpr int kOtherResultIndex = 19;

  // The counter index of a public result code: 0 -> 0, 1001..1005 -> 1..5,
  // 1008 -> 8, 1009 -> 9, 10011 -> 11, 10016..10019 -> 12..15, 1, 2, 3 ->
  // 16, 17, 18; any other code -> 19.
  static constexpr int rc2index(int rc) {
    if (rc == 0) return 0;
    if (rc >= 1001 && rc <= 1005) return rc - 1000;
    if (rc == 1008 || rc == 1009) return rc - 1000;
    if (rc == 10011) return 11;
    if (rc >= 10016 && rc <= 10019) return rc - 10004;
    if (rc >= 1 && rc <= 3) return rc + 15;
    return kOtherResultIndex;
  }

  OLEngineStats() = default;
  OLEngineStats(const OLEngineStats&) = delete;
  OLEngineStats& operator=(const OLEngineStats&) = delete;

  // Adds the two counts to the assertion record `name`.
  void assert2mstat(const std::string& name, int64_t trueCount, int64_t falseCount);
  // Adds `count` to counter `index` (0..kApiCounters-1; others are ignored)
  // of the record "API" + name.
  void api2mstat(const std::string& name, int index, int64_t count);

  // The two counters of the assertion record `name`: 0, or -1 when there
  // is no such record.
  int queryAssert(const std::string& name, int64_t& trueCount, int64_t& falseCount);
  // The counters of the record "API" + name: 0, or -1 when there is none.
  int queryApi(const std::string& name, std::array<int64_t, kApiCounters>& counters);
  // Number of records of each kind.
  size_t assertRecords();
  size_t apiRecords();

 private:
  std::mutex mutex_;
  std::map<std::string, std::array<int64_t, 2>> asserts_;          // guarded by mutex_
  std::map<std::string, std::array<int64_t, kApiCounters>> api_;   // guarded by mutex_
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CORE_OLENGINESTATS_H_
