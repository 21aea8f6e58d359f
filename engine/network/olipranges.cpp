// OLIPRanges: data set 5 reading, address look-ups and the blocked-country
// setting.
#include "network/olipranges.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <new>

#include "data/olcache.h"
#include "data/olgzbf.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// The country table: ISO 3166-1 alpha-2 without bl, bq, cw, mf, ss, sx and
// tl, then codes outside the current standard that address registries have
// used (a1, a2 and ap for anonymous proxies, satellite providers and the
// Asia-Pacific region; eu; withdrawn and reserved codes). Indices follow
// this order from 1.
constexpr const char* kCountryTable[] = {
    "ad", "ae", "af", "ag", "ai", "al", "am", "ao", "aq", "ar", "as", "at", "au", "aw", "ax", "az",
    "ba", "bb", "bd", "be", "bf", "bg", "bh", "bi", "bj", "bm", "bn", "bo", "br", "bs", "bt", "bv",
    "bw", "by", "bz", "ca", "cc", "cd", "cf", "cg", "ch", "ci", "ck", "cl", "cm", "cn", "co", "cr",
    "cu", "cv", "cx", "cy", "cz", "de", "dj", "dk", "dm", "do", "dz", "ec", "ee", "eg", "eh", "er",
    "es", "et", "fi", "fj", "fk", "fm", "fo", "fr", "ga", "gb", "gd", "ge", "gf", "gg", "gh", "gi",
    "gl", "gm", "gn", "gp", "gq", "gr", "gs", "gt", "gu", "gw", "gy", "hk", "hm", "hn", "hr", "ht",
    "hu", "id", "ie", "il", "im", "in", "io", "iq", "ir", "is", "it", "je", "jm", "jo", "jp", "ke",
    "kg", "kh", "ki", "km", "kn", "kp", "kr", "kw", "ky", "kz", "la", "lb", "lc", "li", "lk", "lr",
    "ls", "lt", "lu", "lv", "ly", "ma", "mc", "md", "me", "mg", "mh", "mk", "ml", "mm", "mn", "mo",
    "mp", "mq", "mr", "ms", "mt", "mu", "mv", "mw", "mx", "my", "mz", "na", "nc", "ne", "nf", "ng",
    "ni", "nl", "no", "np", "nr", "nu", "nz", "om", "pa", "pe", "pf", "pg", "ph", "pk", "pl", "pm",
    "pn", "pr", "ps", "pt", "pw", "py", "qa", "re", "ro", "rs", "ru", "rw", "sa", "sb", "sc", "sd",
    "se", "sg", "sh", "si", "sj", "sk", "sl", "sm", "sn", "so", "sr", "st", "sv", "sy", "sz", "tc",
    "td", "tf", "tg", "th", "tj", "tk", "tm", "tn", "to", "tr", "tt", "tv", "tw", "tz", "ua", "ug",
    "um", "us", "uy", "uz", "va", "vc", "ve", "vg", "vi", "vn", "vu", "wf", "ws", "ye", "yt", "za",
    "zm", "zw",
    // Outside the current standard.
    "a1", "a2", "an", "ap", "cs", "ed", "eu", "fx", "go", "gz", "mi", "nt", "or", "su", "tp", "uk",
    "yu", "zr",
};
// The count in the header is kept by hand, so adding or dropping a code must change kCountryCount
// too, or the build stops here.
static_assert(sizeof kCountryTable / sizeof kCountryTable[0] == OLIPRanges::kCountryCount,
              "country table size");

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads a decimal number of at most 32 bits at *p (leading blanks
// allowed); advances *p past it.
bool readNumber(const char*& p, uint32_t& value) {
  while (isBlank(*p)) ++p;
  // At least one digit must follow the blanks, so an empty field or a sign fails, with `value`
  // left as it was.
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Tested after each digit, so the 64-bit sum cannot wrap however long the digit run is:
    // 4294967295 passes, 4294967296 fails.
    if (v > UINT32_MAX) return false;
    ++p;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

// A dotted-decimal IPv4 address, the whole text: four parts of 1 to 3
// digits, each at most 255.
bool parseDottedAddress(const std::string& text, uint32_t& address) {
  const char* p = text.c_str();
  uint32_t result = 0;
  for (int part = 0; part < 4; ++part) {
    // Only the second to fourth parts need a dot before them; the test also steps over it.
    if (part > 0 && *p++ != '.') return false;
    uint32_t value = 0;
    int digits = 0;
    // Up to four digits are taken so that a fourth one is seen and refused below: "0001" ends with
    // digits == 4. The cap also keeps `value` at 9999 or less.
    while (*p >= '0' && *p <= '9' && digits < 4) {
      value = value * 10 + static_cast<uint32_t>(*p++ - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    result = result << 8 | value;
  }
  // Text after the fourth part fails the whole address. `address` is written only past this point.
  if (*p != '\0') return false;
  address = result;
  return true;
}

}  // namespace

OLIPRanges::OLIPRanges(const std::string& configDir, const std::string& workDir, OLLog& log)
    : log_(log), configDir_(configDir), workDir_(workDir) {
  int index = 1;
  for (const char* code : kCountryTable) {
    // The index advances only when the code was new, so a code listed twice would keep its first
    // index and leave no gap. "ad" gets 1 and "ae" gets 2.
    if (isoCodes_.emplace(code, index).second) indexToCode_.emplace(index++, code);
  }
}

bool OLIPRanges::initialize() {
  try {
    // Held for the whole load: a second caller waits, then finds the date already loaded instead
    // of reading the same file again.
    std::lock_guard<std::mutex> hold(loadMutex_);
    std::vector<std::string> names;
    OLCache::getFilesList(configDir_, kDataSetName, names, false);
    std::string newestFull;
    std::string newestIncr;
    OLCache::findRecent(names, newestFull, newestIncr, false);
    if (newestFull.empty()) return false;
    const std::string date = OLCache::getDateString(newestFull);
    if (date == loadedDate_) {
      log_.log(kLogDebug, "ol5 %s already loaded. Skipping.\n", date.c_str());
      return true;
    }
    const std::string path = configDir_ + OLUtils::dir_separator() + newestFull;
    if (!OLUtils::createOlbinLockFile(path, configDir_, workDir_, true)) {
      log_.log(kLogWarning, "ol5: cannot create the reader marker of %s\n", path.c_str());
      return false;
    }
    // readCompressedCSV turns an allocation failure into false instead of throwing it, so the
    // marker is removed after a failed read as well.
    const bool read = readCompressedCSV(path);
    OLUtils::removeOlbinLockFile(path, configDir_, workDir_, true);
    // Only a whole read counts as loaded; a failed one is tried again.
    if (read) loadedDate_ = date;
    return read;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLIPRanges::parseLine(const char* line, uint32_t& first, uint32_t& last,
                           std::string& code) const {
  const char* p = line;
  if (!readNumber(p, first) || *p++ != ',' || !readNumber(p, last) || *p++ != ',') return false;
  while (isBlank(*p)) ++p;
  // The second character is looked at only when the first is alphanumeric, so a line ending right
  // after the comma is not read past its NUL. The casts are needed because std::isalnum is
  // undefined for negative char values.
  if (!std::isalnum(static_cast<unsigned char>(p[0])) ||
      !std::isalnum(static_cast<unsigned char>(p[1]))) {
    return false;
  }
  code.assign(p, 2);
  p += 2;
  while (isBlank(*p) || *p == '\r') ++p;
  // Only blanks and the CR of a CRLF line end may follow the code, so "usa" is refused rather than
  // cut to "us".
  return *p == '\0';
}

bool OLIPRanges::appendRange(std::vector<OLIPRange>& list, uint32_t first, uint32_t last,
                             const std::string& code) const {
  std::string lower = code;
  OLUtils::lowerstring(lower);
  const auto it = isoCodes_.find(lower);
  // The code is checked in lower case, as the table holds it. A range of one address (first ==
  // last) is allowed.
  if (it == isoCodes_.end() || first > last) return false;
  // Ranges stay ascending and disjoint, so that look-ups can bisect.
  if (!list.empty() && first <= list.back().last) return false;
  // With 10-20 held, 20-30 has been refused above while 21-30 gets here. Adjoining ranges stay
  // separate entries even when they share a country.
  list.push_back(OLIPRange{first, last, it->second});
  return true;
}

bool OLIPRanges::addItem(uint32_t first, uint32_t last, const std::string& code) {
  return appendRange(ranges_, first, last, code);
}

bool OLIPRanges::readCompressedCSV(const std::string& path) {
  try {
    if (path.empty()) return false;
    OLgzbf reader;
    if (!reader.openRead(path, false, false)) return false;
    // The new list is built aside: look-ups go on over the old one, which
    // stays in use when the file turns out damaged.
    std::vector<OLIPRange> fresh;
    fresh.reserve(kReservedRanges);
    uint32_t first = 0;
    uint32_t last = 0;
    std::string code;
    size_t skipped = 0;
    // A null line ends the loop but does not say whether the data ended or broke off; error()
    // decides that afterwards.
    while (const char* line = reader.gets()) {
      if (!parseLine(line, first, last, code) || !appendRange(fresh, first, last, code)) {
        // Empty lines are passed over without being counted as skipped.
        if (*line != '\0') ++skipped;
      }
    }
    const bool ok = !reader.error();
    reader.close();
    if (!ok) {
      log_.log(kLogWarning, "ol5: %s is damaged; the previous ranges stay in use\n", path.c_str());
      return false;
    }
    if (skipped > 0) log_.log(kLogTrace, "ol5: %zu lines of %s skipped\n", skipped, path.c_str());
    // The lock covers only the swap, so look-ups do not wait for decompression and parsing. `hold`
    // is destroyed before `fresh`, so the old list is freed after the lock is released.
    OLThreadSafe::ExclusiveGuard hold(rangesLock);
    ranges_.swap(fresh);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool OLIPRanges::readCSV(const std::string& path) {
  try {
    // Unlike the gzip reader, this one appends straight to ranges_, so the lock is held for the
    // whole file and look-ups wait meanwhile.
    OLThreadSafe::ExclusiveGuard hold(rangesLock);
    if (!path.empty() && path == lastCsvPath_) return true;
    if (path.empty()) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Remembered only once the file has opened, so a path that failed to open is tried again by
    // the next call.
    lastCsvPath_ = path;
    uint32_t first = 0;
    uint32_t last = 0;
    std::string code;
    std::string line;
    // A line is read up to its first NUL, as the gzip reader hands it over.
    while (std::getline(in, line)) {
      // A line must also start after the ranges already held, including those from an earlier
      // file. Refused lines are dropped without a count or a message.
      if (parseLine(line.c_str(), first, last, code)) appendRange(ranges_, first, last, code);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::vector<OLIPRange>::const_iterator OLIPRanges::find(uint32_t address) const {
  // Bisecting by `last` works only because the ranges are ascending and disjoint, which makes
  // their last addresses ascend too. With 10-20 and 30-40 held, 15 finds the first, 25 the second
  // and 41 the end.
  return std::lower_bound(ranges_.begin(), ranges_.end(), address,
                          [](const OLIPRange& r, uint32_t a) { return r.last < a; });
}

bool OLIPRanges::findCountry(std::string& code, uint32_t address) {
  OLThreadSafe::SharedGuard hold(rangesLock);
  const auto it = find(address);
  // find() looks only at the upper end, so an address in a gap lands on the next range: 25 finds
  // 30-40 and is turned down here because 30 > 25.
  if (it == ranges_.end() || it->first > address) return false;
  const auto name = indexToCode_.find(it->countryIndex);
  code = name != indexToCode_.end() ? name->second : std::string();
  return true;
}

bool OLIPRanges::checkCountryCode(const std::string& code, int& offset) {
  if (code.empty()) return false;
  std::string lower = code;
  OLUtils::lowerstring(lower);
  OLThreadSafe::SharedGuard hold(settingLock);
  const auto it = countrySetting_.find(lower);
  if (it == countrySetting_.end()) return false;
  offset = it->second;
  return true;
}

bool OLIPRanges::checkCountryIP(const std::string& addressText, int& offset) {
  if (addressText.empty()) return false;
  offset = 0;
  uint32_t address = 0;
  if (!parseDottedAddress(addressText, address)) return false;
  std::string code;
  // findCountry has released rangesLock before checkCountryCode takes settingLock, so the two are
  // never held together. A country outside the setting leaves `offset` at the 0 set above.
  return findCountry(code, address) && checkCountryCode(code, offset);
}

bool OLIPRanges::parseCountrySetting(const std::string& setting) {
  std::vector<std::string> entries;
  OLUtils::split(entries, setting, ",", false, false);
  std::map<std::string, int> parsed;
  for (std::string& entry : entries) {
    OLUtils::trim(entry);
    const size_t colon = entry.find(':');
    // Without a colon the position is npos and substr takes the whole entry. "us:50" gives code
    // "us" with offset 50; "us" and "us:" both end with 100.
    std::string code = entry.substr(0, colon);
    OLUtils::trim(code);
    if (code.empty()) continue;
    OLUtils::lowerstring(code);
    if (!isCountryCode(code)) {
      log_.log(kLogWarning,
               "Warning: \"%s\" is not a valid ISO 3166 country code.  Ignoring this entry.\n",
               code.c_str());
      continue;
    }
    int offset = kDefaultCountryOffset;
    if (colon != std::string::npos) {
      std::string number = entry.substr(colon + 1);
      OLUtils::trim(number);
      int32_t value = 0;
      // A non-zero result from string2long means the text is no number. Empty text is kept away
      // from it, because that stands for the default offset.
      if (!number.empty() && OLUtils::string2long(number, value) != 0) {
        log_.log(kLogWarning, "Warning: \"%s\" has no valid score offset.  Ignoring this entry.\n",
                 entry.c_str());
        continue;
      }
      if (!number.empty()) offset = value;
    }
    parsed[code] = offset;
  }
  // The new setting is complete before the lock is taken, so a look-up sees the old one or the new
  // one, never a mixture. A setting without valid entries empties the list.
  OLThreadSafe::ExclusiveGuard hold(settingLock);
  countrySetting_.swap(parsed);
  return true;
}

void OLIPRanges::sortData() {
  OLThreadSafe::ExclusiveGuard hold(rangesLock);
  // find() needs this order. Comparing `first` alone is enough, since disjoint ranges sorted by
  // start are also sorted by end.
  std::sort(ranges_.begin(), ranges_.end(),
            [](const OLIPRange& a, const OLIPRange& b) { return a.first < b.first; });
}

void OLIPRanges::clear() {
  OLThreadSafe::ExclusiveGuard hold(rangesLock);
  ranges_.clear();
}

void OLIPRanges::dump() {
  // Held while printing, so a load that wants to swap in new ranges waits until the dump is done.
  OLThreadSafe::SharedGuard hold(rangesLock);
  for (const OLIPRange& r : ranges_) {
    const auto name = indexToCode_.find(r.countryIndex);
    std::printf("%u, %u, %s\n", r.first, r.last,
                name != indexToCode_.end() ? name->second.c_str() : "");
  }
  std::printf("\n");
}

size_t OLIPRanges::size() {
  OLThreadSafe::SharedGuard hold(rangesLock);
  return ranges_.size();
}

std::string OLIPRanges::loadedDate() {
  // initialize() holds this mutex throughout, so the call waits for a running load and then
  // returns the date that load left.
  std::lock_guard<std::mutex> hold(loadMutex_);
  return loadedDate_;
}

}  // namespace Orlinde
