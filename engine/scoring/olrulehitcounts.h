// OLRuleHitCounts: how many times each rule id turned into a hit in a
// message's rule passes, as a map from id to count with ascending ids.
//
// The entries are kept as one array sorted by id, not as a tree: a message
// of the saturating rule sets gains hundreds of entries, and a tree node
// each cost a heap allocation and a rebalance on insert and a free when the
// message goes. The rule passes insert mostly in ascending id order, which
// is an append.
//
// Thread safety: one thread at a time, as the message that owns it.
#ifndef ORLINDE_ENGINE_SCORING_OLRULEHITCOUNTS_H_
#define ORLINDE_ENGINE_SCORING_OLRULEHITCOUNTS_H_

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace Orlinde {

class OLRuleHitCounts {
 public:
  using Entry = std::pair<int, int>;  // rule id, count
  using const_iterator = std::vector<Entry>::const_iterator;

  // The count of `id`, entered as 0 when missing (as std::map::operator[]).
  // The reference stays valid until the next entry is added or clear().
  int& operator[](int id) {
    if (entries_.empty() || entries_.back().first < id) {
      entries_.emplace_back(id, 0);
      return entries_.back().second;
    }
    const auto it = lowerBound(id);
    if (it != entries_.end() && it->first == id) return it->second;
    return entries_.insert(it, Entry{id, 0})->second;
  }

  // 1 when `id` has an entry, else 0.
  size_t count(int id) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id, idBelow);
    return it != entries_.end() && it->first == id ? 1 : 0;
  }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // Drops every entry and keeps the array's storage.
  void clear() { entries_.clear(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The same entries as a map, for comparing the counts of two runs.
  std::map<int, int> toMap() const { return std::map<int, int>(entries_.begin(), entries_.end()); }

 private:
  static bool idBelow(const Entry& entry, int id) { return entry.first < id; }
  std::vector<Entry>::iterator lowerBound(int id) {
    return std::lower_bound(entries_.begin(), entries_.end(), id, idBelow);
  }

  std::vector<Entry> entries_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLRULEHITCOUNTS_H_
