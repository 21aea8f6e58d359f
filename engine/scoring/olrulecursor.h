// OLRuleCursor: finds rules by id in a rule copy's id map for ids asked in
// ascending order (the order of a message's ruleHits), without a full tree
// search per id. The cursor remembers where the previous id was found and
// steps forward from there; when the next id is further away than a few
// entries it falls back to one lower_bound search. The answers are those of
// map.find for every id, in any order; ascending order only makes them cheap.
//
// Thread safety: one thread at a time; the map must not change while the
// cursor is used.
#ifndef ORLINDE_ENGINE_OLRULECURSOR_H_
#define ORLINDE_ENGINE_OLRULECURSOR_H_

#include <cstdint>
#include <map>

namespace Orlinde {

class OLRule;

class OLRuleCursor {
 public:
  using Map = std::map<int32_t, OLRule*>;

  // REQUIRES: `map` outlives the cursor.
  explicit OLRuleCursor(const Map& map) : map_(map), pos_(map.begin()) {}

  // The rule stored under `id`, or null when the map has no such entry (or
  // holds a null rule for it).
  OLRule* find(int32_t id) {
    if (pos_ == map_.end() || pos_->first > id) {
      // Past the end or asked out of order: start again from a full search.
      pos_ = map_.lower_bound(id);
    } else {
      int steps = 0;
      while (pos_ != map_.end() && pos_->first < id) {
        if (++steps > kMaxSteps) {
          pos_ = map_.lower_bound(id);
          break;
        }
        ++pos_;
      }
    }
    if (pos_ == map_.end() || pos_->first != id) return nullptr;
    return pos_->second;
  }

 private:
  // Entries stepped over before a search is cheaper (a tree of thousands of
  // rules is about a dozen levels deep).
  static constexpr int kMaxSteps = 32;

  const Map& map_;
  Map::const_iterator pos_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_OLRULECURSOR_H_
