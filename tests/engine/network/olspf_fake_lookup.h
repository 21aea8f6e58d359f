// An in-memory DNS for SPF evaluation tests: records per (name, type),
// names that fail temporarily, and a count of the look-ups made.
#ifndef ORLINDE_TESTS_ENGINE_NETWORK_OLSPF_FAKE_LOOKUP_H_
#define ORLINDE_TESTS_ENGINE_NETWORK_OLSPF_FAKE_LOOKUP_H_

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "network/olspfdns.h"
#include "network/olspfutil.h"

namespace spf_test {

// The answer is picked in a fixed order: a failing name first, then records of the type asked for,
// then "no data" for a name known under another type, and "no name" for the rest. Names are
// lower-cased when stored and when asked for, so case never matters.
class FakeLookup : public Orlinde::OLSpfLookup {
 public:
  void add(const std::string& name, Orlinde::OLSpfQueryType t, const std::string& value) {
    // Repeated calls append, which is how a test gives one name two TXT records or eleven MX
    // hosts.
    data_[{Orlinde::UTIL_lower(name), t}].push_back(value);
    names_.insert(Orlinde::UTIL_lower(name));
  }
  void fail(const std::string& name) { failing_.insert(Orlinde::UTIL_lower(name)); }
  void lookup(const std::string& name, Orlinde::OLSpfQueryType t, Orlinde::OLSpfAnswer& out) override {
    // Counted before any return, so failed and empty look-ups count too.
    ++lookups;
    // Cleared first so that an answer object used again carries no old records into a failure.
    out.records.clear();
    const std::string key = Orlinde::UTIL_lower(name);
    if (failing_.count(key) != 0) {
      out.status = Orlinde::OLSpfAnswer::kTempFail;
      return;
    }
    auto it = data_.find({key, t});
    if (it == data_.end()) {
      out.status = names_.count(key) != 0 ? Orlinde::OLSpfAnswer::kNoData : Orlinde::OLSpfAnswer::kNoName;
      return;
    }
    out.status = Orlinde::OLSpfAnswer::kAnswered;
    out.records = it->second;
  }
  int lookups = 0;

 private:
  std::map<std::pair<std::string, int>, std::vector<std::string>> data_;
  std::set<std::string> names_;
  std::set<std::string> failing_;
};

}  // namespace spf_test

#endif  // ORLINDE_TESTS_ENGINE_NETWORK_OLSPF_FAKE_LOOKUP_H_
