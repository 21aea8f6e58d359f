// OLMessageCounters: how many message objects an engine has in flight, how
// many were created since the counter last restarted, and when it did.
//
// Written by every message object as it is created (created()) and
// destroyed (destroyed()), on any host thread; read by the statistics and
// the option formulas through count(). Safe for concurrent use: every
// member is guarded by `mutex`, which is taken alone (never with another
// engine lock held inside it).
#ifndef ORLINDE_ENGINE_CORE_OLMESSAGECOUNTERS_H_
#define ORLINDE_ENGINE_CORE_OLMESSAGECOUNTERS_H_

#include <sys/time.h>

#include <cstdint>
#include <mutex>

namespace Orlinde {

class OLMessageCounters {
 public:
  // The creation count restarts at 0 when it reaches this limit, and the
  // time of the restart is recorded.
  static constexpr uint64_t kCounterLimit = 1999999999;

  OLMessageCounters() = default;
  OLMessageCounters(const OLMessageCounters&) = delete;
  OLMessageCounters& operator=(const OLMessageCounters&) = delete;

  // Counts one message object created; returns the count in flight
  // including the new one.
  int created() {
    std::lock_guard<std::mutex> hold(mutex);
    ++inFlight;
    if (counter >= kCounterLimit) {
      counter = 0;
      struct timeval now;
      gettimeofday(&now, nullptr);
      sinceSec = now.tv_sec;
      sinceUsec = now.tv_usec;
    }
    ++counter;
    return inFlight;
  }
  // Counts one message object finished (never below 0).
  void destroyed() {
    std::lock_guard<std::mutex> hold(mutex);
    if (inFlight > 0) --inFlight;
  }
  int inFlightCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return inFlight;
  }
  // The creation count and the time (seconds and microseconds since 1970;
  // 0 before the first restart) it last restarted.
  void count(uint64_t& created, long& sinceSecOut, long& sinceUsecOut) {
    std::lock_guard<std::mutex> hold(mutex);
    created = counter;
    sinceSecOut = sinceSec;
    sinceUsecOut = sinceUsec;
  }

 private:
  std::mutex mutex;
  int inFlight = 0;      // guarded by mutex
  uint64_t counter = 0;  // guarded by mutex
  long sinceSec = 0;     // guarded by mutex
  long sinceUsec = 0;    // guarded by mutex
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CORE_OLMESSAGECOUNTERS_H_
