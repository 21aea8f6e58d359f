// OLOptionTable: the option store's view of the option table: every named
// option the store knows, with its built-in default and the traits the
// configuration store needs.
//
// The option table (oloptiontable.cpp) is the single registry of option
// names: one constant array of rows, built at compile time, sorted by name
// in byte order (so "diagLuaInterval" sorts before every lower-case name
// that starts with "di" followed by a letter above "L"). Each row holds the
// store's default and traits together with the engine's conversion
// (OLEngineOptionTable); this view and the engine's are both derived from
// it at compile time.
//
// Safe for concurrent use: the table is immutable.
#ifndef ORLINDE_ENGINE_CONFIG_OLOPTIONTABLE_H_
#define ORLINDE_ENGINE_CONFIG_OLOPTIONTABLE_H_

#include <cstddef>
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

  // The one text shown in place of a credential's value: in log lines, in
  // the option trace and in the configuration file's warnings.
  static constexpr const char* kMaskedText = "********";

  // Whether the names of `rows` (any row type with a `name` member) are in
  // strictly ascending byte order, i.e. sorted without repeats. Every
  // option table checks its rows with it at compile time, so that look-ups
  // can search them by halves.
  template <class Row>
  static constexpr bool sortedByName(std::span<const Row> rows) {
    for (size_t i = 1; i < rows.size(); ++i)
      if (!nameLess(rows[i - 1].name, rows[i].name)) return false;
    return true;
  }
  // Byte-order comparison of two NUL-terminated names.
  static constexpr bool nameLess(const char* a, const char* b) {
    for (;; ++a, ++b) {
      const auto ca = static_cast<unsigned char>(*a);
      const auto cb = static_cast<unsigned char>(*b);
      if (ca != cb) return ca < cb;
      if (ca == 0) return false;
    }
  }

  OLOptionTable() = delete;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CONFIG_OLOPTIONTABLE_H_
