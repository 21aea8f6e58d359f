// OLBackgroundThreads: the engine's three background loops (rule update,
// Lua self-test, DNS self-test), their wake-up pairs and the stop flag.
//
// Written by the engine's constructor (createSignals, one thread, before any
// loop runs) and by its shutdown (stopAndJoin, one thread, after the host
// ended every call). signal(), wait() and stopping() are safe for
// concurrent use: a loop waits on its pair's condition under the pair's
// mutex and checks the stop flag there, so the shutdown's wake-up, which
// sets the flag before it takes that mutex, is never missed. A pair's mutex
// is taken alone.
#ifndef ORLINDE_ENGINE_CORE_OLBACKGROUNDTHREADS_H_
#define ORLINDE_ENGINE_CORE_OLBACKGROUNDTHREADS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace Orlinde {

class OLBackgroundThreads {
 public:
  // Indexes of the three loops and their signal pairs.
  enum Loop { kRuleUpdateThread = 0, kLuaTestThread = 1, kDnsTestThread = 2 };
  static constexpr int kLoops = 3;

  OLBackgroundThreads() = default;
  OLBackgroundThreads(const OLBackgroundThreads&) = delete;
  OLBackgroundThreads& operator=(const OLBackgroundThreads&) = delete;

  // Creates the wake-up pairs.
  void createSignals() {
    for (auto& signal : signals) signal = std::make_unique<Signal>();
  }
  // Wakes the loop `loop` (lock, signal, unlock); nothing once the pairs are
  // gone.
  void signal(Loop loop) {
    Signal* s = signals[loop].get();
    if (s == nullptr) return;
    std::lock_guard<std::mutex> hold(s->mutex);
    s->cond.notify_all();
  }
  // Waits up to `timeout_ms` on the pair of `loop` (less when signalled, not
  // at all when the stop flag is set); returns the stop flag.
  bool wait(Loop loop, unsigned timeout_ms) {
    Signal* s = signals[loop].get();
    if (s == nullptr) return true;
    std::unique_lock<std::mutex> hold(s->mutex);
    // The stop flag is set before the shutdown's signal takes this mutex, so
    // testing it here under the mutex cannot miss that wake-up.
    if (stopFlag.load()) return true;
    s->cond.wait_for(hold, std::chrono::milliseconds(timeout_ms));
    return stopFlag.load();
  }
  bool stopping() const { return stopFlag.load(); }
  // Sets the stop flag, wakes every loop, joins the started threads and
  // then deletes the pairs (each after its mutex was taken once, so that no
  // waiter still holds it).
  void stopAndJoin() {
    stopFlag.store(true);
    for (int t = 0; t < kLoops; ++t) signal(static_cast<Loop>(t));
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
    for (auto& s : signals) {
      if (s == nullptr) continue;
      { std::lock_guard<std::mutex> hold(s->mutex); }
      s.reset();
    }
  }

 private:
  // One wake-up pair: the loop waits on `cond` under `mutex`.
  struct Signal {
    std::mutex mutex;
    std::condition_variable cond;
  };

  std::atomic<bool> stopFlag{false};
  // The threads; not joinable until started.
  std::thread threads[kLoops];
  // Created by createSignals(), deleted by stopAndJoin().
  std::unique_ptr<Signal> signals[kLoops];
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CORE_OLBACKGROUNDTHREADS_H_
