#include "core/olenginestats.h"

namespace Orlinde {

void OLEngineStats::assert2mstat(const std::string& name, int64_t trueCount,
                                 int64_t falseCount) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto& rec = asserts_[name];
  rec[0] += trueCount;
  rec[1] += falseCount;
}

void OLEngineStats::api2mstat(const std::string& name, int index, int64_t count) {
  if (index < 0 || index >= kApiCounters) return;
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = api_.find("API" + name);
  if (it == api_.end()) it = api_.emplace("API" + name, std::array<int64_t, kApiCounters>{}).first;
  it->second[index] += count;
}

int OLEngineStats::queryAssert(const std::string& name, int64_t& trueCount,
                               int64_t& falseCount) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = asserts_.find(name);
  if (it == asserts_.end()) return -1;
  trueCount = it->second[0];
  falseCount = it->second[1];
  return 0;
}

int OLEngineStats::queryApi(const std::string& name,
                            std::array<int64_t, kApiCounters>& counters) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = api_.find("API" + name);
  if (it == api_.end()) return -1;
  counters = it->second;
  return 0;
}

size_t OLEngineStats::assertRecords() {
  std::lock_guard<std::mutex> hold(mutex_);
  return asserts_.size();
}

size_t OLEngineStats::apiRecords() {
  std::lock_guard<std::mutex> hold(mutex_);
  return api_.size();
}

}  // namespace Orlinde
