/*
 * Keeps per-address message counts, a score offset and recent scores in one map, and uses them to
 * adjust a new score for a sender. Callers' text becomes a lower-case key, then the map, the
 * totals and the generation are read or changed under one lock, shared for reading and exclusive
 * for writing. Helpers such as insertRow, addToScores, addScoreLocked and trimLocked take no lock
 * and rely on the caller holding it. To save, appendRecords writes the rows as text and reports
 * their generation, which the caller hands to markSaved once the text is stored; changed()
 * compares the two generations.
 */
#include "reputation/oladdresshistory.h"

#include <cstdlib>
#include <ctime>
#include <new>

#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "reputation/oloffsetrecord.h"

namespace Orlinde {

namespace {

// Works on ASCII alone, independent of the locale, so bytes of UTF-8 addresses pass unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int32_t nowSeconds() { return static_cast<int32_t>(std::time(nullptr)); }

// The base-10 value of a piece of text as strtoll reads it (0 without
// digits); callers keep its low 32 bits, as a 32-bit field would.
long long decimalValue(const std::string& piece) {
  // strtoll stops at the first non-digit, so "12abc" gives 12, and clamps a number too large for
  // 64 bits instead of wrapping.
  return std::strtoll(piece.c_str(), nullptr, 10);
}

// Reduces modulo 2^32: -1 becomes 4294967295 and 4294967296 becomes 0.
unsigned asCount(long long value) { return static_cast<unsigned>(value); }

}  // namespace

// Sets the directory without running initialize, unlike the other two constructors.
OLAddressHistory::OLAddressHistory(OLLog& log) : log_(log), directory_(".") {}

OLAddressHistory::OLAddressHistory(const char* path, unsigned maxEntries, OLLog& log)
    : log_(log) {
  initialize(path, maxEntries);
}

OLAddressHistory::OLAddressHistory(const char* path, OLLog& log) : log_(log) {
  initialize(path, 5000);
}

// Resets the totals and limits but leaves rows already in the map alone.
int OLAddressHistory::initialize(const char* path, unsigned maxEntries) {
  ExclusiveGuard hold(*this);
  directory_ = (path == nullptr || *path == '\0') ? "." : path;
  maxScores_ = kMaxScores;
  totalTo_ = 0;
  totalFrom_ = 0;
  maxEntries_ = maxEntries;
  // Makes the present state count as saved, so changed() is false until the generation moves.
  savedGeneration_ = generation_;
  return 1;
}

std::string OLAddressHistory::getCleanAddress(const char* address) {
  if (address == nullptr || *address == '\0') return "empty";
  std::string key;
  for (const char* p = address; *p != '\0'; ++p) {
    if (*p != ' ') key += asciiLower(*p);
  }
  if (key.empty()) return "empty";
  return key;
}

// Unlike getCleanAddress this keeps spaces and turns null into an empty key, so both give the same
// key just for non-empty text without spaces.
std::string OLAddressHistory::lowerKey(const char* address) {
  std::string key = address != nullptr ? address : "";
  for (char& c : key) c = asciiLower(c);
  return key;
}

void OLAddressHistory::addSaturating(uint64_t& total, uint64_t count) {
  // Compares the room left with the count, since adding first could wrap before the test.
  total = (UINT64_MAX - total < count) ? UINT64_MAX : total + count;
}

// With `add` the count is added to the row, otherwise it replaces the row's value. The total grows
// by the full count in both modes, so it is not the sum of the rows.
int OLAddressHistory::addFrom(const char* address, unsigned count, bool add) {
  const std::string key = getCleanAddress(address);
  ExclusiveGuard hold(*this);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    insertRow(key.c_str(), 0, count, 0, std::string(), 0);
  } else if (add) {
    it->second.from += count;
  } else if (it->second.from == count) {
    // An unchanged value returns before the generation is touched, so it causes no new save.
    return 1;
  } else {
    it->second.from = count;
  }
  addSaturating(totalFrom_, count);
  markChangedLocked();
  // Must stay last: trimming can erase the row `it` points to, even one inserted just above,
  // because a row with no offset and no scores counts as stale.
  trimLocked();
  return 1;
}

// Mirrors addFrom for the other direction but does not trim; an excess of rows waits for the next
// addFrom or save.
int OLAddressHistory::addTo(const char* address, unsigned count, bool add) {
  const std::string key = getCleanAddress(address);
  ExclusiveGuard hold(*this);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    insertRow(key.c_str(), count, 0, 0, std::string(), 0);
  } else if (add) {
    it->second.to += count;
  } else if (it->second.to == count) {
    return 1;
  } else {
    it->second.to = count;
  }
  addSaturating(totalTo_, count);
  markChangedLocked();
  return 1;
}

unsigned OLAddressHistory::getFrom(const char* address) {
  const std::string key = getCleanAddress(address);
  SharedGuard hold(*this);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.from;
}

unsigned OLAddressHistory::getTo(const char* address) {
  const std::string key = getCleanAddress(address);
  SharedGuard hold(*this);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.to;
}

// Replaces the stored offset rather than adding to it.
int OLAddressHistory::addOffset(const char* address, int offset) {
  const std::string key = lowerKey(address);
  ExclusiveGuard hold(*this);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    insertRow(key.c_str(), 0, 0, offset, std::string(), 0);
  } else {
    it->second.offset = offset;
  }
  markChangedLocked();
  return 1;
}

int OLAddressHistory::getOffset(const char* address) {
  const std::string key = lowerKey(address);
  SharedGuard hold(*this);
  // Leaves `offset` untouched on a miss, so a search without any hit returns the initial 0.
  auto found = [this](const std::string& candidate, int& offset) {
    auto it = entries_.find(candidate);
    if (it == entries_.end()) return false;
    offset = it->second.offset;
    return true;
  };
  int offset = 0;
  if (found(key, offset)) return offset;
  const size_t at = key.find('@');
  if (at == std::string::npos) {
    found("." + key, offset);
    return offset;
  }
  std::string candidate = key.substr(at + 1);
  for (;;) {
    if (found(candidate, offset)) return offset;
    const size_t dot = candidate.find('.');
    if (dot == std::string::npos) break;
    candidate.erase(0, dot + 1);
  }
  found("." + candidate, offset);
  return offset;
}

// Returns the number of rows removed, 0 or 1. The totals keep the deleted row's counts.
int OLAddressHistory::deleteAddress(const char* address) {
  const std::string key = lowerKey(address);
  int removed = 0;
  {
    // The inner block ends the lock before the log call.
    ExclusiveGuard hold(*this);
    removed = static_cast<int>(entries_.erase(key));
    if (removed != 0) markChangedLocked();
  }
  if (removed != 0) log_.log(kLogDebug, "address deleted %s\r\n", address != nullptr ? address : "");
  return removed;
}

// The caller must hold the exclusive lock. Returns the score after capping, which addScore logs.
int OLAddressHistory::addScoreLocked(const std::string& key, unsigned score) {
  if (score > 100) score = 100;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    OLAddressData& e = it->second;
    // Each recorded score also counts as one message, matching the increase of totalFrom_ below.
    e.from += 1;
    // A replayed entry may hold more than the window; it shrinks back here.
    while (!e.scores.empty() && e.scores.size() >= maxScores_) e.scores.pop_front();
    e.time = nowSeconds();
    e.scores.push_back(static_cast<int32_t>(score));
  } else {
    OLAddressData e;
    e.address = key;
    e.from = 1;
    e.time = nowSeconds();
    e.scores.push_back(static_cast<int32_t>(score));
    entries_[key] = std::move(e);
  }
  addSaturating(totalFrom_, 1);
  markChangedLocked();
  return static_cast<int>(score);
}

int OLAddressHistory::addScore(const char* address, unsigned score) {
  const std::string key = lowerKey(address);
  int stored = 0;
  {
    ExclusiveGuard hold(*this);
    stored = addScoreLocked(key, score);
  }
  log_.log(kLogDebug, "addScore %s %d\r\n", address != nullptr ? address : "", stored);
  return 1;
}

// The tracking-adjusted score:
//  - an address the site writes to often (more than 15 % of all messages
//    counted to any address, once more than 100 were counted) has the score
//    scaled down by its share: (totalTo - to) * score / totalTo;
//  - otherwise the score is blended with the entry's recent scores, newer
//    ones weighing more: (score * (n + 1) + 0.9 * sum(i * s_i)) /
//    (n(n+1)/2 + n + 1), and the score is recorded;
//  - without scores a score above 5 is lowered by 5.
// The result is kept within 1..100, 100 itself excepted (99).
bool OLAddressHistory::getScore(const char* address, int score, int* out) {
  if (out == nullptr) return false;
  std::string key = getCleanAddress(address);
  long long result = score;
  bool record = false;
  {
    SharedGuard hold(*this);
    auto it = entries_.find(key);
    // Falls back from the full address to the part after '@', but not to parent domains. `key`
    // then names the row that matched, and the score is recorded there. With no match nothing is
    // recorded and the score is merely limited.
    while (it == entries_.end()) {
      const size_t at = key.find('@');
      if (at == std::string::npos) break;
      key.erase(0, at + 1);
      it = entries_.find(key);
    }
    if (it != entries_.end()) {
      const OLAddressData& e = it->second;
      // 64-bit arithmetic: the product of a large total and a score must not
      // wrap. An entry counted beyond the total is taken at the total.
      const uint64_t to = e.to < totalTo_ ? e.to : totalTo_;
      // The test above 100 also rules out division by zero. The percentage is truncated, so 15.9
      // counts as 15 and does not pass. With a total of 200, `to` 40 and score 50, the share is 20
      // % and the result 160 * 50 / 200 = 40.
      if (totalTo_ > 100 && to * 100 / totalTo_ > 15) {
        const long long share = static_cast<long long>(totalTo_ - to);
        const long double scaled =
            static_cast<long double>(share) * score / static_cast<long double>(totalTo_);
        *out = static_cast<int>(static_cast<long long>(scaled));
        // Leaves before the recording and the final limits, so a row holding the whole total
        // yields 0.
        return true;
      }
      const size_t n = e.scores.size();
      if (n == 0) {
        // 6 becomes 1, while 5 stays 5.
        result = score > 5 ? score - 5 : score;
      } else {
        double sum = 0.0;
        long long weights = 0;
        size_t i = 1;
        // Scores are stored oldest first, so the position is the weight. With scores 10 and 20 and
        // a new score of 40: (40 * 3 + 0.9 * (10 + 40)) / (3 + 3) = 27.5, cut to 27.
        for (int32_t s : e.scores) {
          weights += static_cast<long long>(i);
          sum += 0.9 * (static_cast<double>(i) * s);
          ++i;
        }
        const double blended = (static_cast<double>(score) * static_cast<double>(n + 1) + sum) /
                               static_cast<double>(weights + static_cast<long long>(n) + 1);
        result = static_cast<long long>(blended);
      }
      record = true;
    }
  }
  // Runs after the shared lock is released, because addScore takes the exclusive one. The raw
  // score is recorded, not the adjusted one, so adjustments do not feed on themselves. If the row
  // vanished between the two locks, addScoreLocked creates it again.
  if (record) addScore(key.c_str(), static_cast<unsigned>(score));
  if (result <= 0) result = 1;
  if (result > 100) result = 99;
  *out = static_cast<int>(result);
  return true;
}

// Overwrites the counts, offset and time of an existing row but appends the scores to those it
// holds. Neither the totals nor the generation change here; recomputeTotals can raise the totals
// afterwards.
int OLAddressHistory::addAddress(const char* address, unsigned to, unsigned from, int offset,
                                 const std::string& scores, int32_t time) {
  const std::string key = getCleanAddress(address);
  ExclusiveGuard hold(*this);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    insertRow(key.c_str(), to, from, offset, scores, time);
  } else {
    it->second.to = to;
    it->second.from = from;
    it->second.offset = offset;
    it->second.time = time;
    addToScores(it->second, scores);
  }
  return 1;
}

// The order here is `from`, `to`, the reverse of the longer overload and of insertRow. Offset,
// scores and time of an existing row are kept.
int OLAddressHistory::addAddress(const char* address, unsigned from, unsigned to) {
  const std::string key = getCleanAddress(address);
  ExclusiveGuard hold(*this);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    insertRow(key.c_str(), to, from, 0, std::string(), 0);
  } else {
    it->second.to = to;
    it->second.from = from;
  }
  return 1;
}

// Replaces a whole row if the key exists, scores included, so callers that want to merge look the
// key up first. The exclusive lock must be held.
int OLAddressHistory::insertRow(const char* address, unsigned to, unsigned from, int offset,
                                const std::string& scores, int32_t time) {
  OLAddressData e;
  e.address = lowerKey(address);
  e.from = from;
  e.to = to;
  e.time = time;
  e.offset = offset;
  addToScores(e, scores);
  // The key is copied first because e.address is moved away together with `e`.
  std::string key = e.address;
  entries_[std::move(key)] = std::move(e);
  return 1;
}

// Appends without capping values or applying the score window; addScoreLocked shrinks the list
// later. "10 20 " adds 10 and 20, but a double space inside the text adds a 0 for the empty piece.
int OLAddressHistory::addToScores(OLAddressData& entry, const std::string& scores) {
  if (scores.empty()) return 1;
  size_t start = 0;
  for (;;) {
    const size_t space = scores.find(' ', start);
    const std::string piece =
        scores.substr(start, space == std::string::npos ? std::string::npos : space - start);
    if (space == std::string::npos) {
      // A trailing space adds nothing.
      if (!piece.empty()) entry.scores.push_back(static_cast<int32_t>(decimalValue(piece)));
      break;
    }
    entry.scores.push_back(static_cast<int32_t>(decimalValue(piece)));
    start = space + 1;
  }
  return 1;
}

// Appends one record, leaving out zero fields and an empty score list. Fields are written in
// alphabetical order of their names.
void OLAddressHistory::appendAddXML(std::string& out, const OLAddressData& entry, int type) {
  OLOffsetRecord::appendStart(out);
  OLOffsetRecord::appendString(out, "action", "add", 3);
  if (entry.from != 0) OLOffsetRecord::appendInt(out, "fr", static_cast<int32_t>(entry.from));
  OLOffsetRecord::appendString(out, "key", entry.address.data(), entry.address.size());
  if (entry.offset != 0) OLOffsetRecord::appendInt(out, "offset", entry.offset);
  if (!entry.scores.empty()) {
    std::string text;
    const size_t n = entry.scores.size();
    // Skips the oldest scores when a row holds more than the window.
    const size_t first = n > kMaxScores ? n - kMaxScores : 0;
    for (size_t i = first; i < n; ++i) {
      if (i != first) text += ' ';
      text += std::to_string(entry.scores[i]);
    }
    OLOffsetRecord::appendString(out, "scores", text.data(), text.size());
  }
  if (entry.time != 0) OLOffsetRecord::appendInt(out, "time", entry.time);
  if (entry.to != 0) OLOffsetRecord::appendInt(out, "to", static_cast<int32_t>(entry.to));
  OLOffsetRecord::appendInt(out, "type", type);
  OLOffsetRecord::appendEnd(out);
}

// Returns an empty string when memory runs out.
std::string OLAddressHistory::getAddXML(const OLAddressData& entry, int type) {
  try {
    std::string out;
    appendAddXML(out, entry, type);
    return out;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

// Trims under the exclusive lock, then writes under the shared one. When it returns false, `out`
// may already hold some records.
bool OLAddressHistory::appendRecords(std::string& out, int type, uint64_t& generation) {
  trimExcess();
  size_t count = 0;
  try {
    SharedGuard hold(*this);
    // Read under the same lock as the rows, so the number belongs to exactly the state written.
    generation = generation_;
    for (const auto& [key, entry] : entries_) {
      appendAddXML(out, entry, type);
      ++count;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  log_.log(kLogDebug, "score history: saved %d entries\r\n", static_cast<int>(count));
  return true;
}

bool OLAddressHistory::serialize(OLgzbf& file, int type) {
  std::string text;
  uint64_t generation = 0;
  if (!appendRecords(text, type, generation)) return false;
  // An empty history is a success without a write.
  if (text.empty()) return true;
  // The result of write is compared as an int, so the size must fit one.
  if (text.size() > INT32_MAX) return false;
  return file.write(text.data(), static_cast<uint32_t>(text.size())) ==
         static_cast<int>(text.size());
}

// Takes the generation reported by appendRecords, not the current one: if a change came in during
// the save, the two differ and changed() stays true.
void OLAddressHistory::markSaved(uint64_t generation) {
  ExclusiveGuard hold(*this);
  savedGeneration_ = generation;
}

bool OLAddressHistory::changed() {
  SharedGuard hold(*this);
  return generation_ != savedGeneration_;
}

// Does nothing up to maxEntries_ rows. Beyond that it drops each stale row, not just the excess,
// and the map may stay over the limit if too few are stale. Rows with time 0 do not age out. The
// caller holds the exclusive lock.
int OLAddressHistory::trimLocked() {
  if (entries_.size() <= maxEntries_) return 1;
  const int64_t cutoff = static_cast<int64_t>(nowSeconds()) - kStaleAge_s;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const OLAddressData& e = it->second;
    const bool stale = (e.offset == 0 && e.scores.empty()) || (e.time > 0 && e.time < cutoff);
    // erase returns the next valid iterator; advancing the erased one would be undefined.
    it = stale ? entries_.erase(it) : std::next(it);
  }
  return 1;
}

int OLAddressHistory::trimExcess() {
  ExclusiveGuard hold(*this);
  return trimLocked();
}

// Takes no lock, so the caller must keep other threads out. The totals and generation stay as they
// are.
void OLAddressHistory::clear() { entries_.clear(); }

// Raises the totals to the sums over the rows but does not lower them, since they may include
// counts of rows since removed: a total of 100 stays when the rows sum to 80.
void OLAddressHistory::recomputeTotals() {
  ExclusiveGuard hold(*this);
  uint64_t to = 0;
  uint64_t from = 0;
  for (const auto& [key, e] : entries_) {
    addSaturating(to, e.to);
    addSaturating(from, e.from);
  }
  if (to > totalTo_) totalTo_ = to;
  if (from > totalFrom_) totalFrom_ = from;
}

int OLAddressHistory::readOldSpamAddrSettings(const std::string& line) {
  const size_t first = line.find(' ');
  if (first == std::string::npos) return 1;
  const std::string address = line.substr(0, first);
  const size_t second = line.find(' ', first + 1);
  const unsigned from = asCount(decimalValue(line.substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1)));
  unsigned to = 0;
  std::string scores;
  if (second != std::string::npos) {
    const size_t third = line.find(' ', second + 1);
    to = asCount(decimalValue(line.substr(
        second + 1, third == std::string::npos ? std::string::npos : third - second - 1)));
    if (third != std::string::npos) scores = line.substr(third + 1);
  }
  // A line that starts with a space has an empty address and is skipped.
  if (address.empty()) return 1;
  ExclusiveGuard hold(*this);
  insertRow(address.c_str(), to, from, 0, scores, 0);
  markChangedLocked();
  return 1;
}

// Null pointers are skipped; totals too large for 32 bits are reported as UINT32_MAX, while
// getTotals64 gives them in full.
int OLAddressHistory::getTotals(unsigned* entries, unsigned* totalTo, unsigned* totalFrom) {
  SharedGuard hold(*this);
  if (entries != nullptr) *entries = static_cast<unsigned>(entries_.size());
  if (totalTo != nullptr) *totalTo = totalTo_ > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(totalTo_);
  if (totalFrom != nullptr) {
    *totalFrom = totalFrom_ > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(totalFrom_);
  }
  return 1;
}

void OLAddressHistory::getTotals64(uint64_t& totalTo, uint64_t& totalFrom) {
  SharedGuard hold(*this);
  totalTo = totalTo_;
  totalFrom = totalFrom_;
}

// Strips blanks from both ends of a text; unrelated to trimLocked, which removes rows.
int OLAddressHistory::trim(std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t begin = text.find_first_not_of(blanks);
  // Blank text must be handled here, because substr throws when given npos as its start.
  if (begin == std::string::npos) {
    text.clear();
    return 1;
  }
  const size_t end = text.find_last_not_of(blanks);
  text = text.substr(begin, end - begin + 1);
  return 1;
}

size_t OLAddressHistory::size() {
  SharedGuard hold(*this);
  return entries_.size();
}

}  // namespace Orlinde
