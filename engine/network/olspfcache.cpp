/*
 * Keeps SPF records and their outcome weights under lower-cased domains and converts them to and
 * from three text forms: weights list, database value and data-set line. Lines enter through
 * readFile() and readLine(), which pass them to add() or remove(); entries leave through
 * getEntry(), or in bulk through toCdb() and phpSerOffsets(). In difference mode add() strikes
 * matching domains from entries_ and collects the other entries in added_, and phpSerOffsets()
 * writes both maps. Once toCdb() has emptied the memory, look-ups need useCdb and cdbPath set to
 * find what it wrote.
 */
#include "network/olspfcache.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "data/olgzbf.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// Database value order of the weights.
constexpr int kCdbOrder[OLSpfData::kWeightCount] = {
    OLSpfData::kFf, OLSpfData::kFp, OLSpfData::kFs, OLSpfData::kFu, OLSpfData::kFn,
    OLSpfData::kFt, OLSpfData::kFe, OLSpfData::kHf, OLSpfData::kHp, OLSpfData::kHs,
    OLSpfData::kHu, OLSpfData::kHn, OLSpfData::kHt, OLSpfData::kHe};
// Data-set line order of the weights.
constexpr int kLineOrder[OLSpfData::kWeightCount] = {
    OLSpfData::kFp, OLSpfData::kFf, OLSpfData::kFu, OLSpfData::kFn, OLSpfData::kFs,
    OLSpfData::kFe, OLSpfData::kFt, OLSpfData::kHp, OLSpfData::kHf, OLSpfData::kHu,
    OLSpfData::kHn, OLSpfData::kHs, OLSpfData::kHe, OLSpfData::kHt};

// Changes ASCII letters only, whatever the locale; other bytes pass unchanged. Keys are stored and
// looked up through it, so "Example.ORG" and "example.org" meet in one key.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void StripQuotes(std::string& s) {
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
}

// A decimal signed 32-bit number making up the whole text.
bool ParseInt(const std::string& text, int32_t& out) {
  if (text.empty()) return false;
  return OLUtils::string2long(text, out) == 0;
}

}  // namespace

// Weights not named keep the value `entry` already has, and a name given twice keeps the last
// valid one. For "FP=-10 ff=x hs=5" fp becomes -10, ff is passed over because its value is no
// number, and hs becomes 5.
void OLSpfCache::parseWeights(const std::string& text, OLSpfData& entry) {
  std::string t = text;
  StripQuotes(t);
  OLUtils::trim(t);
  t = Lower(t);
  size_t pos = 0;
  while (pos < t.size()) {
    size_t end = t.find(' ', pos);
    if (end == std::string::npos) end = t.size();
    const std::string item = t.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = item.find('=');
    // An item without "=" is dropped, which also covers the empty items between two blanks in a
    // row; so is one with a second "=", such as "fp=1=2".
    if (eq == std::string::npos || item.find('=', eq + 1) != std::string::npos) continue;
    std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    OLUtils::trim(name);
    OLUtils::trim(value);
    const int index = OLSpfData::weightIndex(name);
    int32_t v = 0;
    if (index >= 0 && ParseInt(value, v)) entry.weights[index] = v;
  }
}

void OLSpfCache::getWeightsAsString(std::string& out, const OLSpfData& entry, const OLSpfData::Weights& defaults) {
  out.clear();
  for (int index : kLineOrder) {
    const int32_t v = entry.weights[index];
    if (v == OLSpfData::kUnset || v == defaults[index]) continue;
    char item[32];
    // The blank depends on the index, not on what was written before: with fp left out the text
    // starts with one, as in " ff=20", and parseWeights() trims it off. This works only while kFp
    // stays first in kLineOrder.
    std::snprintf(item, sizeof item, "%s%s=%" PRId32, index != OLSpfData::kFp ? " " : "",
                  OLSpfData::weightName(index), v);
    out += item;
  }
  if (out.empty()) out.push_back(' ');
}

void OLSpfCache::makeCDBValue(const OLSpfData& entry, std::string& out) {
  out += std::to_string(entry.type);
  out += ':';
  std::string weights;
  for (int index : kCdbOrder) {
    const int32_t v = entry.weights[index];
    if (v == OLSpfData::kUnset) continue;
    char item[32];
    std::snprintf(item, sizeof item, "%s%s=%" PRId32, weights.empty() ? "" : " ", OLSpfData::weightName(index), v);
    weights += item;
  }
  // Type 4 with fp=-10 and the record "v=spf1 -all" gives "4:fp=-10:v=spf1 -all"; with no weight
  // set the middle part is one blank, "4: :v=spf1 -all".
  out += weights.empty() ? " " : weights;
  out += ':';
  out += entry.record;
}

bool OLSpfCache::add(const std::string& domain, int32_t type, const std::string& record,
                     const std::string& weights, bool diff) {
  if (domain.empty()) return false;
  try {
    const std::string key = Lower(domain);
    OLSpfData entry;
    entry.type = type;
    entry.record = record;
    StripQuotes(entry.record);
    parseWeights(weights, entry);
    if (!diff) {
      // Only type 4 is held to the newest entry; entries of other types pile up under the domain.
      // A false from remove() just means the domain is new.
      if (type == OLSpfData::kTypeRecord) remove(key, type);
      entries_.emplace(key, std::move(entry));
      return true;
    }
    auto it = entries_.find(key);
    // An equal entry means the domain is unchanged, so it is taken out of entries_; a differing
    // one leaves the old entry there and puts the new one in added_. The comparison leaves out the
    // type.
    if (it != entries_.end() && it->second == entry) {
      entries_.erase(key);
    } else {
      added_.emplace(key, std::move(entry));
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLSpfCache::remove(const std::string& domain, int32_t type) {
  if (domain.empty()) return false;
  const std::string key = Lower(domain);
  auto [first, last] = entries_.equal_range(key);
  if (first == last) return false;
  while (first != last) {
    first = first->second.type == type ? entries_.erase(first) : std::next(first);
  }
  return true;
}

bool OLSpfCache::remove(const std::string& domain) { return entries_.erase(Lower(domain)) != 0; }

void OLSpfCache::clear() { entries_.clear(); }

bool OLSpfCache::getEntry(const std::string& domain, int32_t type, std::vector<OLSpfData>& out) const {
  // The two modes treat `out` differently: the database path empties it first, the memory path
  // below appends to what it holds.
  if (useCdb) return getEntryCDB(domain, type, out);
  if (domain.empty()) return false;
  bool found = false;
  try {
    auto [first, last] = entries_.equal_range(Lower(domain));
    for (; first != last; ++first) {
      if (first->second.type != type) continue;
      out.push_back(first->second);
      found = true;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return found;
}

bool OLSpfCache::getEntryCDB(const std::string& domain, int32_t type, std::vector<OLSpfData>& out) const {
  out.clear();
  if (domain.empty() || cdbPath.empty()) return false;
  try {
    std::vector<std::string> values;
    if (!OLCdb::getAllMatches(cdbPath, Lower(domain), useMmap, values)) return false;
    for (const std::string& v : values) {
      // Only the first two colons separate fields, as a record has colons of its own: in
      // "4:fp=-10:v=spf1 include:example.org" c1 is 1 and c2 is 8, and the record keeps the colon
      // after "include".
      const size_t c1 = v.find(':');
      if (c1 == std::string::npos) continue;
      const size_t c2 = v.find(':', c1 + 1);
      if (c2 == std::string::npos) continue;
      int32_t t = 0;
      if (!ParseInt(v.substr(0, c1), t) || t != type) continue;
      OLSpfData entry;
      entry.type = t;
      parseWeights(v.substr(c1 + 1, c2 - c1 - 1), entry);
      entry.record = v.substr(c2 + 1);
      StripQuotes(entry.record);
      out.push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
  if (out.empty() || out.back().record.empty()) {
    out.clear();
    return false;
  }
  return true;
}

bool OLSpfCache::toCdb(const std::string& path) {
  if (entries_.empty()) return true;
  try {
    std::unique_ptr<OLCdb::cdb_make> maker;
    if (!OLCdb::init(path, maker)) return false;
    std::string value;
    for (const auto& [domain, entry] : entries_) {
      value.clear();
      makeCDBValue(entry, value);
      // A key or value the database cannot take is left out; the rest stays.
      if (domain.size() > OLCdb::kMaxScrambledKey || value.size() > OLCdb::kMaxValue) continue;
      OLCdb::cdb_make_add_bl(maker.get(), domain.data(), static_cast<uint32_t>(domain.size()), value.data(),
                             static_cast<uint32_t>(value.size()));
    }
    // The memory is emptied only once the database is finished; after a failure the entries are
    // still there.
    if (!OLCdb::finish(maker)) return false;
    entries_.clear();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLSpfCache::phpSerOffsets(const std::string& path, const OLSpfData::Weights& defaults) const {
  try {
    OLgzbf file;
    if (!file.openWrite(path, true, true)) return false;
    std::string weights, line;
    auto put = [&](char sign, const std::string& domain, const OLSpfData& e) {
      getWeightsAsString(weights, e, defaults);
      line.clear();
      line += sign;
      line += ",spf,";
      line += domain;
      line += ',';
      line += std::to_string(e.type);
      line += ',';
      line += weights;
      line += ',';
      line += e.record;
      line += '\n';
      // The length counts the line break. Returning true lets the loops go on instead of taking
      // the skip for a write failure.
      if (line.size() > kMaxLine) return true;  // left out, as a reader could not take it
      return file.write(line.data(), static_cast<uint32_t>(line.size())) == static_cast<int>(line.size());
    };
    const char oldSign = added_.empty() ? '+' : '-';
    for (const auto& [domain, e] : entries_) {
      if (!put(oldSign, domain, e)) {
        file.close();
        return false;
      }
    }
    for (const auto& [domain, e] : added_) {
      if (!put('+', domain, e)) {
        file.close();
        return false;
      }
    }
    return file.close() && !file.error();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLSpfCache::readLine(std::string_view line, bool diff) {
  try {
    // sign, "spf", domain, type, weights, record (which may hold commas).
    std::string_view field[6];
    size_t pos = 0;
    for (int i = 0; i < 5; ++i) {
      // Five commas are taken as separators and the rest is the record:
      // "+,spf,example.org,4,fp=-10 ff=20,v=spf1 -all" gives type 4, two weights and the record
      // "v=spf1 -all".
      const size_t comma = line.find(',', pos);
      if (comma == std::string_view::npos) return false;
      field[i] = line.substr(pos, comma - pos);
      pos = comma + 1;
    }
    field[5] = line.substr(pos);
    while (!field[5].empty() && (field[5].back() == '\n' || field[5].back() == '\r')) field[5].remove_suffix(1);
    if (field[0].size() != 1 || (field[0][0] != '+' && field[0][0] != '-') || field[1] != "spf") return false;
    std::string domain(field[2]);
    OLUtils::trim(domain);
    int32_t type = 0;
    if (domain.empty() || !ParseInt(std::string(field[3]), type)) return false;
    // The result is that of remove(), so a well-formed line for a domain without entries gives
    // false too.
    if (field[0][0] == '-') {
      if (type == 0) return remove(domain);
      return remove(domain, type);
    }
    return add(domain, type, std::string(field[5]), std::string(field[4]), diff);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLSpfCache::readFile(const std::string& path, bool diff) {
  OLgzbf file;
  if (!file.openRead(path, true, true)) return false;
  while (const char* line = file.gets()) {
    // The result is not looked at, so a line that cannot be applied neither stops the load nor
    // changes the return value.
    if (*line != '\0') readLine(line, diff);
  }
  const bool ok = !file.error();
  file.close();
  return ok;
}

}  // namespace Orlinde
