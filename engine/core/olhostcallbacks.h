// OLHostCallbacks: the functions a host hands the engine to hear about rule
// reloads, download progress and network activity, each with the host's
// own pointer.
//
// Written by the host's calls of the engine entry points that set them
// (setRuleUpdateCallback, setRetrieveRuleProgressCallback,
// setNetworkCallback), at any time. Safe for concurrent use: every pair is
// read and written under `mutex`, so a reader never sees a callback with
// another callback's user pointer. No other lock is taken while `mutex` is
// held.
#ifndef ORLINDE_ENGINE_CORE_OLHOSTCALLBACKS_H_
#define ORLINDE_ENGINE_CORE_OLHOSTCALLBACKS_H_

#include <mutex>

namespace Orlinde {

class OLHostCallbacks {
 public:
  // Called after new rules were loaded. The same type as the public
  // VeskaraRuleUpdateCallback.
  using RuleUpdate = void (*)(void* user);
  // Download progress of one data set (byte counts); a non-zero result
  // aborts the download. The same type as the public
  // VeskaraProgressCallback.
  using Progress = int (*)(void* user, int dataSet, double downloadTotal, double downloadNow,
                           double uploadNow, double uploadTotal);
  // Called around network activity.
  using Network = void (*)(void* user);

  OLHostCallbacks() = default;
  OLHostCallbacks(const OLHostCallbacks&) = delete;
  OLHostCallbacks& operator=(const OLHostCallbacks&) = delete;

  void setRuleUpdate(RuleUpdate callback, void* user) {
    std::lock_guard<std::mutex> hold(mutex);
    ruleUpdate = callback;
    ruleUpdateUser = user;
  }
  void setProgress(Progress callback, void* user) {
    std::lock_guard<std::mutex> hold(mutex);
    progress = callback;
    progressUser = user;
  }
  void setNetwork(Network callback, void* user) {
    std::lock_guard<std::mutex> hold(mutex);
    network = callback;
    networkUser = user;
  }

 private:
  std::mutex mutex;
  RuleUpdate ruleUpdate = nullptr;  // guarded by mutex
  void* ruleUpdateUser = nullptr;   // guarded by mutex
  Progress progress = nullptr;      // guarded by mutex
  void* progressUser = nullptr;     // guarded by mutex
  Network network = nullptr;        // guarded by mutex
  void* networkUser = nullptr;      // guarded by mutex
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CORE_OLHOSTCALLBACKS_H_
