// Look-up in a constant table of rows sorted by their `name` member
// (byte-wise ascending, no repeats): the option tables of the configuration
// store and of the engine.
#ifndef ORLINDE_ENGINE_FOUNDATION_OLNAMETABLE_H_
#define ORLINDE_ENGINE_FOUNDATION_OLNAMETABLE_H_

#include <algorithm>
#include <span>
#include <string_view>

namespace Orlinde {

// The row named `name`, or null. REQUIRES: rows sorted by name.
template <class Row>
const Row* FindRowByName(std::span<const Row> rows, std::string_view name) {
  const auto it = std::lower_bound(
      rows.begin(), rows.end(), name,
      [](const Row& row, std::string_view n) { return std::string_view(row.name) < n; });
  if (it == rows.end() || std::string_view(it->name) != name) return nullptr;
  return &*it;
}

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_FOUNDATION_OLNAMETABLE_H_
