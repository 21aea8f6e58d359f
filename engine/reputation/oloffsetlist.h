// OLOffsetList: the storage of an offset list keyed by text: lower-cased
// keys with a signed 32-bit offset, in memory or, in disk mode, as records
// of a constant database under scrambled keys with the offset as decimal
// text. The address lists (OLAddressList) and the pink-domain list build
// their look-ups on it.
//
// Thread safety: none of its own. Changes happen on the spare rule copy
// during a reload (one thread); reads on the current copy under that copy's
// read lock.
#ifndef ORLINDE_ENGINE_REPUTATION_OLOFFSETLIST_H_
#define ORLINDE_ENGINE_REPUTATION_OLOFFSETLIST_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/olcdb.h"

namespace Orlinde {

class OLOffsetList {
 public:
  OLOffsetList(const OLOffsetList&) = delete;
  OLOffsetList& operator=(const OLOffsetList&) = delete;

  // Lists the lower-cased `key` with `offset` (in disk mode: writes its
  // record through `cdbWriter`). False for an empty key or a record that
  // cannot be written.
  bool add(std::string key, int32_t offset);
  // Erases the lower-cased key from memory; the disk file never changes.
  bool remove(std::string key);
  void clear() { entries.clear(); }

  using Entry = std::pair<const std::string, int32_t>;
  // The entries in byte-wise key order, the order every file is written in.
  std::vector<const Entry*> sortedEntries() const;

  // Hashed: scoring looks up several keys per address (the domain walk), and
  // a hash probe costs one or two cache misses where a tree of a million
  // keys costs twenty.
  // Looked up by std::string_view too, without a copy of the key.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  std::unordered_map<std::string, int32_t, KeyHash, std::equal_to<>> entries;
  std::string cdbPath;
  OLCdb::cdb_make* cdbWriter = nullptr;
  bool useMmap = false;
  bool diskMode = false;

 protected:
  // `diskPrefix` starts every key this list writes to or looks up in its
  // database (lists sharing one database keep their keys apart).
  explicit OLOffsetList(const char* diskPrefix) : diskPrefix_(diskPrefix) {}
  ~OLOffsetList() = default;

  // The offset of the last record of `key` in the database; false when the
  // key has no record. A value that is no number reads 0.
  bool lastRecord(const std::string& key, int32_t& offset) const;

 private:
  const char* diskPrefix_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLOFFSETLIST_H_
