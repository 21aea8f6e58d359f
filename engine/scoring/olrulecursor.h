// OLRuleCursor: finds rules by id for ids asked in ascending order (the
// order of a message's ruleHits), without a full tree search per id.
//
// With the rule copy's flat table (its id map's entries in id order in one
// array) the cursor remembers the position of the previous id and searches
// forward from there with doubling steps, then by halving. Without a table it
// walks the id map itself: it steps forward from the previous position and
// falls back to one lower_bound search when the next id is further away than
// a few dozen entries. With a dense index of the table as well (an array by
// id minus the smallest id, made when the ids are packed closely enough) a
// find is one indexed load. Either way the answers are those of map.find for
// every id, in any order; ascending order only makes them cheap.
//
// Thread safety: one thread at a time; the map and the table must not change
// while the cursor is used.
#ifndef ORLINDE_ENGINE_OLRULECURSOR_H_
#define ORLINDE_ENGINE_OLRULECURSOR_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace Orlinde {

class OLRule;

class OLRuleCursor {
 public:
  using Map = std::map<int32_t, OLRule*>;
  using Table = std::vector<std::pair<int32_t, OLRule*>>;
  // A table's entries by id - base; null for an id without an entry.
  struct Dense {
    int32_t base = 0;
    size_t entries = 0;         // the size of the table it was made from
    bool usable = false;        // false when the ids spread too far
    std::vector<OLRule*> slots;
  };

  // The dense index of `table` (entries in id order), left unusable when
  // it would take more than `maxSlots` slots. May throw std::bad_alloc.
  static Dense MakeDense(const Table& table, size_t maxSlots) {
    Dense dense;
    dense.entries = table.size();
    if (table.empty()) {
      dense.usable = true;
      return dense;
    }
    const int64_t span = static_cast<int64_t>(table.back().first) - table.front().first + 1;
    if (span <= 0 || static_cast<uint64_t>(span) > maxSlots) return dense;
    dense.base = table.front().first;
    dense.slots.assign(static_cast<size_t>(span), nullptr);
    for (const auto& [id, rule] : table) {
      dense.slots[static_cast<size_t>(static_cast<int64_t>(id) - dense.base)] = rule;
    }
    dense.usable = true;
    return dense;
  }

  // `table`, when given, must hold exactly the entries of `map` in id order;
  // one of a different size is not used.
  // REQUIRES: `map` (and `table`) outlive the cursor.
  // `dense`, when given, must be MakeDense of `table`; it is used only
  // with the table, when usable and made from a table of the same size.
  explicit OLRuleCursor(const Map& map, const Table* table = nullptr,
                        const Dense* dense = nullptr)
      : map_(map),
        table_(table != nullptr && table->size() == map.size() ? table : nullptr),
        dense_(table_ != nullptr && dense != nullptr && dense->usable &&
                       dense->entries == table_->size()
                   ? dense
                   : nullptr),
        pos_(map.begin()) {}

  // The rule stored under `id`, or null when the map has no such entry (or
  // holds a null rule for it).
  OLRule* find(int32_t id) {
    if (dense_ != nullptr) {
      const int64_t slot = static_cast<int64_t>(id) - dense_->base;
      return slot >= 0 && static_cast<uint64_t>(slot) < dense_->slots.size()
                 ? dense_->slots[static_cast<size_t>(slot)]
                 : nullptr;
    }
    return table_ != nullptr ? findInTable(id) : findInMap(id);
  }

 private:
  // Entries stepped over before a tree search is cheaper: a message hits a
  // few hundred of thousands of rules, 10 to 30 ids apart.
  static constexpr int kMaxSteps = 32;

  static bool idBelow(const Table::value_type& entry, int32_t id) { return entry.first < id; }

  OLRule* findInTable(int32_t id) {
    const Table& t = *table_;
    size_t low, high;  // the first entry not below `id` lies in [low, high]
    if (at_ >= t.size() || t[at_].first >= id) {
      // Past the end, or asked out of order (or again): search everything
      // before; lower_bound answers `high` itself when all are below.
      low = 0;
      high = std::min(at_, t.size());
    } else {
      // Double the step from the previous position until past `id`.
      low = at_;
      size_t step = 1;
      high = low + step;
      while (high < t.size() && t[high].first < id) {
        low = high;
        step *= 2;
        high = low + step;
      }
      high = std::min(high, t.size());
    }
    at_ = static_cast<size_t>(
        std::lower_bound(t.begin() + static_cast<std::ptrdiff_t>(low),
                         t.begin() + static_cast<std::ptrdiff_t>(high), id, idBelow) -
        t.begin());
    if (at_ == t.size() || t[at_].first != id) return nullptr;
    return t[at_].second;
  }

  OLRule* findInMap(int32_t id) {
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

  const Map& map_;
  const Table* table_;
  const Dense* dense_;
  Map::const_iterator pos_;
  size_t at_ = 0;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_OLRULECURSOR_H_
