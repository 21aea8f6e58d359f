// OLRangeT: an ordered map from closed ranges [first, last] of keys to a
// value, ordered by first and then by last, with the two-range lookup the
// reputation lists use.
//
// find(key) looks at two ranges only: the first range not below (key, key),
// which holds the key when it starts there, and the range just before it
// (the greatest start below the key, among equal starts the greatest end),
// which holds the key when its last reaches it. For ranges that do not
// overlap this finds the containing range whenever there is one; among
// overlapping ranges a range that starts further left can be missed, which
// the lists accept for their wide ranges.
//
// One thread at a time: the owner's lock (the rule copy's) guards it.
#ifndef ORLINDE_ENGINE_REPUTATION_OLRANGET_H_
#define ORLINDE_ENGINE_REPUTATION_OLRANGET_H_

#include <map>
#include <utility>

namespace Orlinde {

template <typename K, typename V>
class OLRangeT {
 public:
  using Range = std::pair<K, K>;
  using Map = std::map<Range, V>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  // The range holding `key` by the two-range rule, or end().
  const_iterator find(K key) const {
    auto it = map_.lower_bound(Range(key, key));
    if (it != map_.end() && it->first.first == key) return it;
    if (it == map_.begin()) return map_.end();
    --it;
    return it->first.second >= key ? it : map_.end();
  }
  iterator find(K key) {
    const auto c = static_cast<const OLRangeT&>(*this).find(key);
    return c == map_.end() ? map_.end() : map_.find(c->first);
  }

  // Places [first, last] with `value`: a range holding `first` takes the
  // value (the new extent is dropped); otherwise the range is inserted
  // unless that exact pair is present.
  void place(K first, K last, V value) {
    auto it = find(first);
    if (it != map_.end()) {
      it->second = value;
      return;
    }
    map_.emplace(Range(first, last), value);
  }

  iterator erase(iterator it) { return map_.erase(it); }
  void clear() { map_.clear(); }
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  // The first range whose pair is not below (key, key).
  iterator lower_bound(K key) { return map_.lower_bound(Range(key, key)); }

 private:
  Map map_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLRANGET_H_
