// OLRuleHitCounts: how many times each rule id turned into a hit in a
// message's rule passes, as a map from id to count with ascending ids.
//
// The entries are kept as one array, not as a tree: a message of the
// saturating rule sets gains hundreds of entries, and a tree node each
// cost a heap allocation and a rebalance on insert and a free when the
// message goes. The rule passes append their hits (increment) and the
// array is sorted once when next read.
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

  // Adds one to the count of `id`. The rule passes count this way: the
  // entry is appended, and the array is put in id order (equal ids merged)
  // at the next read, one sort for all the hits of a pass instead of an
  // ordered insert each.
  void increment(int id) {
    if (!entries_.empty() && entries_.back().first >= id) sorted_ = false;
    entries_.emplace_back(id, 1);
  }

  // The count of `id`, entered as 0 when missing (as std::map::operator[]).
  // The reference stays valid until the next entry is added or clear().
  int& operator[](int id) {
    normalize();
    if (entries_.empty() || entries_.back().first < id) {
      entries_.emplace_back(id, 0);
      return entries_.back().second;
    }
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id, idBelow);
    if (it != entries_.end() && it->first == id) return it->second;
    return entries_.insert(it, Entry{id, 0})->second;
  }

  // 1 when `id` has an entry, else 0.
  size_t count(int id) const {
    normalize();
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id, idBelow);
    return it != entries_.end() && it->first == id ? 1 : 0;
  }

  bool empty() const { return entries_.empty(); }
  size_t size() const {
    normalize();
    return entries_.size();
  }
  // Drops every entry and keeps the array's storage.
  void clear() {
    entries_.clear();
    sorted_ = true;
  }
  // The entries in ascending id order.
  const_iterator begin() const {
    normalize();
    return entries_.begin();
  }
  const_iterator end() const {
    normalize();
    return entries_.end();
  }

  // The same entries as a map, for comparing the counts of two runs.
  std::map<int, int> toMap() const {
    normalize();
    return std::map<int, int>(entries_.begin(), entries_.end());
  }

 private:
  static bool idBelow(const Entry& entry, int id) { return entry.first < id; }

  // Sorts the appended entries by id and merges the counts of equal ids.
  // Reads call it, so the array and flag are mutable; the owner is used by
  // one thread at a time.
  void normalize() const {
    if (sorted_) return;
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.first < b.first; });
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (kept > 0 && entries_[kept - 1].first == entries_[i].first) {
        entries_[kept - 1].second += entries_[i].second;
      } else {
        entries_[kept++] = entries_[i];
      }
    }
    entries_.resize(kept);
    sorted_ = true;
  }

  mutable std::vector<Entry> entries_;
  mutable bool sorted_ = true;  // entries_ is in ascending id order, ids unique
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLRULEHITCOUNTS_H_
