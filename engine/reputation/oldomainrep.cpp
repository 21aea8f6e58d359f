/*
 * Keeps two 16-bit numbers per domain in a sorted map or a constant database, and answers a
 * look-up from the name's own entry or from a listed parent. Memory is searched first; in disk
 * mode a miss there goes on to the file. Writing a database takes beginCdb(), then add() for each
 * record, then finishCdb(); toCdb() runs all three from the map.
 */
#include "reputation/oldomainrep.h"

#include <cstdio>
#include <vector>

#include "foundation/olutils.h"
#include "reputation/olmergedfile.h"

namespace Orlinde {

namespace {

constexpr size_t kMergedLineBuffer = 1024;

// Both results lie in 0..65535, so an offset stored as -1 comes back as 65535.
void Unpack(uint32_t packed, int32_t& offset, int32_t& value2) {
  offset = static_cast<int32_t>(packed & 0xffffu);
  value2 = static_cast<int32_t>(packed >> 16);
}

// The last record of `key` in the database, unpacked; a value that is no
// number counts as 0 and 0. False when the key has no record.
bool LastRecord(const std::string& path, const std::string& key, bool useMmap,
                int32_t& offset, int32_t& value2) {
  std::vector<std::string> values;
  if (!OLCdb::getAllMatches(path, key, useMmap, values)) return false;
  int32_t packed = 0;
  if (OLUtils::string2long(values.back(), packed) != 0) packed = 0;
  Unpack(static_cast<uint32_t>(packed), offset, value2);
  return true;
}

bool HasRecord(const std::string& path, const std::string& key, bool useMmap) {
  std::vector<std::string> values;
  return OLCdb::getAllMatches(path, key, useMmap, values);
}

}  // namespace

bool OLDomainRep::add(std::string& key, int32_t offset, int32_t value2) {
  if (key.empty()) return false;
  OLUtils::lowerstring(key);
  // Offset 5 with value2 1 gives 65541. From value2 32768 upwards the top bit is set and the text
  // below is a negative number; the unsigned cast in LastRecord brings the same bits back.
  const uint32_t packed = (static_cast<uint32_t>(value2) << 16) | (static_cast<uint32_t>(offset) & 0xffffu);
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(packed));
  const bool formatted = n > 0 && static_cast<size_t>(n) < sizeof text;
  std::string bare = key;
  if (key[0] == '.') {
    if (diskMode) {
      if (!formatted || OLCdb::cdb_make_add_bl2(cdbWriter.get(), key, text,
                                                static_cast<uint32_t>(n)) != 0) {
        return false;
      }
    } else {
      entries[key] = packed;
    }
    // A dotted key goes on to store its bare name with the same value, which in memory replaces an
    // earlier one.
    bare.erase(0, 1);
  }
  if (diskMode) {
    return formatted &&
           OLCdb::cdb_make_add_bl2(cdbWriter.get(), bare, text, static_cast<uint32_t>(n)) == 0;
  }
  entries[bare] = packed;
  return true;
}

bool OLDomainRep::remove(std::string key) {
  if (key.empty()) return false;
  OLUtils::lowerstring(key);
  // Erasing ".example.com" leaves "example.com" in place, which then covers its subdomains again.
  return entries.erase(key) != 0;
}

// For "a.b.example.com" the file is asked for the whole name, then "b.example.com", then
// "example.com"; "com" ends the walk.
bool OLDomainRep::diskLookup(const std::string& key, int32_t& offset, int32_t& value2) const {
  if (LastRecord(cdbPath, key, useMmap, offset, value2)) return true;
  for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
    const std::string parent = key.substr(dot + 1);
    // The bare top-level label is never looked up in the file.
    if (parent.find('.') == std::string::npos) return false;
    if (LastRecord(cdbPath, parent, useMmap, offset, value2)) {
      return !HasRecord(cdbPath, "." + parent, useMmap);
    }
  }
  return false;
}

bool OLDomainRep::getOffset(const std::string& key, int32_t& offset, int32_t& value2,
                            bool exactOnly) const {
  const auto exact = entries.find(key);
  if (exact != entries.end()) {
    Unpack(exact->second, offset, value2);
    return true;
  }
  if (exactOnly) return diskMode && LastRecord(cdbPath, key, useMmap, offset, value2);
  // Unlike the walk in the file, this one also tries the last label, such as "com".
  for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
    const std::string parent = key.substr(dot + 1);
    const auto it = entries.find(parent);
    if (it == entries.end()) continue;
    Unpack(it->second, offset, value2);
    // The nearest parent found settles the answer. If its dotted key exists too, the result is
    // false and neither a farther parent nor the file is tried, yet both values are already filled
    // in, so callers must go by the result.
    return entries.count("." + parent) == 0;
  }
  return diskMode && diskLookup(key, offset, value2);
}

bool OLDomainRep::beginCdb(const std::string& path) {
  // Stays set even when init fails. The path is not copied to cdbPath, which look-ups read, so
  // that field has to be set separately.
  diskMode = true;
  return OLCdb::init(path, cdbWriter);
}

bool OLDomainRep::toCdb(const std::string& path) {
  if (!beginCdb(path)) return false;
  // beginCdb() has switched add() to the file, so the loop does not change the map it walks. A
  // dotted key sorts before its bare name when that starts with a letter or digit, so the bare
  // entry's own value is written later and is the one LastRecord takes.
  for (const auto& [key, packed] : entries) {
    std::string k = key;
    add(k, static_cast<int32_t>(packed & 0xffffu), static_cast<int32_t>(packed >> 16));
  }
  return finishCdb();
}

bool OLDomainRep::finishCdb() { return OLCdb::finish(cdbWriter); }

bool OLDomainRep::phpSerOffsets(const std::string& path) {
  OLMergedFile file(log_);
  if (!file.open(path)) return false;
  // An entry "example.com" with 5 and 1 becomes "+,dom,5,example.com,1". A line that fails ends
  // the export at once.
  for (const auto& [key, packed] : entries) {
    if (!file.line(kMergedLineBuffer,
                   "LINE will be ignored because it is %d bytes but max buf size is %d\n",
                   "%c,dom,%d,%s,%d\n", '+', static_cast<int>(packed & 0xffffu), key.c_str(),
                   static_cast<int>(packed >> 16))) {
      return false;
    }
  }
  return file.close();
}

}  // namespace Orlinde
