// OLOptionTable: the complete list of named engine options with their
// built-in defaults and the traits that the configuration store needs.
//
// The table is one constant array of rows, built at compile time, sorted by
// name in byte order (so "diagLuaInterval" sorts before every lower-case
// name that starts with "di" followed by a letter above "L"). It is the single
// source of option names and defaults: the option store builds its map from
// it, and the engine's option setter is meant to look its own per-option
// handling up by the same names (find() / rows()) instead of repeating
// defaults.
//
// Safe for concurrent use: the table is immutable.
#ifndef ORLINDE_ENGINE_CONFIG_OLOPTIONTABLE_H_
#define ORLINDE_ENGINE_CONFIG_OLOPTIONTABLE_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace Orlinde {

// One option of the table.
struct OLOptionRow {
  const char* name;           // exact, case-sensitive option name
  const char* default_value;  // built-in default text
  uint32_t traits;            // OLOptionTable::k* bits
};

class OLOptionTable {
 public:
  // The value is a credential: it never appears in a log line, in the option
  // trace, in the configuration weights or in the Lua option map.
  static constexpr uint32_t kSecret = 1;
  // The option names a file, directory, URL, host or DNS zone, carries a
  // credential, selects TLS or switches engine-library loading. Server
  // override lines come from the network and may not set such options.
  static constexpr uint32_t kLocalOnly = 2;

  // Every row, sorted by name (byte order).
  static std::span<const OLOptionRow> rows();
  // The row of exactly `name`, or null.
  static const OLOptionRow* find(std::string_view name);

  static bool isSecret(std::string_view name);
  static bool isLocalOnly(std::string_view name);

  OLOptionTable() = delete;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CONFIG_OLOPTIONTABLE_H_
