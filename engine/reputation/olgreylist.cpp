/*
 * Decides whether a mail triplet must wait or may pass, using a hash table split over locked
 * shards. A check of a known triplet, or of a new one while there is room, finishes under one
 * shard lock. At the pruning size it drops that lock and goes through insert(), which claims all
 * shards, prunes and then adds. Saving and loading work under the same full claim, and the methods
 * ending in Locked rely on their caller holding it. The size_ counter must follow each insertion
 * and removal, since the limits are tested against it alone.
 */
#include "reputation/olgreylist.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <tuple>
#include <vector>

#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// A byte that may not appear in a stored key: it would break the file's
// line and field structure.
bool refusedByte(unsigned char c) { return c < 0x20 || c == 0x7f || c == ','; }

}  // namespace

OLGreyList::OLGreyList(OLLog& log) : log_(log) {}

OLGreyList::~OLGreyList() {
  const std::string dir = directory();
  if (dir.empty()) return;
  const std::string path = dir + OLUtils::dir_separator() + kFileName;
  log_.log(kLogDebug, "olGreylist Writing GreyList Map. FileName:%s\n", path.c_str());
  if (!writeGreylistMap(path)) {
    log_.log(kLogWarning, "olGreylist: writing %s failed; the previous file is kept\n", path.c_str());
  }
}

OLGreyList::AllShards::AllShards(OLGreyList& list) : list_(list) {
  for (Shard& s : list_.shards_) s.lock.Claim(OLThreadSafe::kExclusive);
}

OLGreyList::AllShards::~AllShards() {
  for (auto it = list_.shards_.rbegin(); it != list_.shards_.rend(); ++it) {
    it->lock.Release(OLThreadSafe::kExclusive);
  }
}

void OLGreyList::setDirectory(const std::string& dir) {
  std::string absolute = dir;
  // The file is written at destruction, when the process may have another current directory, so a
  // relative path is fixed now. If getcwd() fails, for example because the path does not fit the
  // buffer, the directory stays relative.
  if (!dir.empty() && dir.front() != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
      absolute = std::string(cwd) + OLUtils::dir_separator() + dir;
    }
  }
  std::lock_guard<std::mutex> hold(directoryMutex_);
  directory_ = absolute;
}

std::string OLGreyList::directory() const {
  std::lock_guard<std::mutex> hold(directoryMutex_);
  return directory_;
}

bool OLGreyList::keyAllowed(std::string_view key) {
  // kMaxKeyBytes is 1023 - 64 = 959, so a key of 959 bytes can be stored and one of 960 is
  // refused. Bytes from 0x80 up pass, which lets UTF-8 text through.
  if (key.size() > kMaxKeyBytes) return false;
  for (const char c : key) {
    if (refusedByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

OLGreyList::Shard& OLGreyList::shardOf(const std::string& key) {
  return shards_[std::hash<std::string>()(key) % kShards];
}

OLGreyList::GreyObj OLGreyList::fresh(int64_t now) const {
  GreyObj entry;
  entry.firstSeen = now;
  // With the default window, an entry started at 1000 expires at 15400. The window is fixed into
  // the entry here, while the initial delay is read at each check, so a changed delay also affects
  // entries already waiting.
  entry.expiry = now + retryWindow_s.load();
  entry.passed = 0;
  return entry;
}

int OLGreyList::checkGreylist(const char* ip, const char* from, const char* to) {
  log_.log(kLogDebug, "Scoring triplet in greylists\n");
  std::string key(ip != nullptr ? ip : "");
  key += ':';
  key += from != nullptr ? from : "";
  key += ':';
  key += to != nullptr ? to : "";
  if (!keyAllowed(key)) {
    log_.log(kLogDebug, "olGreylist: triplet refused (control character, comma or length)\n");
    return kTemporaryFailure;
  }
  const int64_t now = now_();
  Shard& shard = shardOf(key);
  {
    // The inner block releases this lock before insert() is called. insert() claims every shard
    // from the lowest up, so entering it with one shard still held would break the lock order and
    // could deadlock with another thread.
    OLThreadSafe::ExclusiveGuard hold(shard.lock);
    auto it = shard.table.find(key);
    if (it != shard.table.end()) {
      GreyObj& entry = it->second;
      // Expiry is tested first, so a late retry starts a new wait, even for a triplet that had
      // passed. With the defaults, a triplet first seen at 1000 still waits at 4600, passes at
      // 4601 with its expiry moved to 3115001, and would have started over at 15400.
      if (now >= entry.expiry) {
        entry = fresh(now);
      } else if (entry.firstSeen + initialDelay_s.load() < now) {
        entry.passed = 1;
        entry.expiry = now + passLifetime_s.load();
      }
      // The stored 0 or 1 equals kTemporaryFailure or kPass, so it serves as the answer.
      return entry.passed;
    }
    // A new triplet takes a free place without touching other shards.
    const int64_t limit = pruneAt(capacity.load());
    int64_t n = size_.load();
    while (n < limit) {
      // A failed exchange loads the current count into n, so the loop tests the limit again before
      // it retries.
      if (size_.compare_exchange_weak(n, n + 1)) {
        shard.table.emplace(key, fresh(now));
        return kTemporaryFailure;
      }
    }
  }
  // The table is at its pruning size: make room under every shard's lock.
  return insert(key);
}

int OLGreyList::insert(const std::string& key) {
  if (!keyAllowed(key)) return kTemporaryFailure;
  AllShards hold(*this);
  return insertLocked(key);
}

int OLGreyList::insertLocked(const std::string& key) {
  const int32_t max = capacity.load();
  if (size_.load() >= pruneAt(max)) pruneLocked();
  // Pruning may free nothing when all entries are still waiting. A table with a maximum then
  // refuses the key; one without a maximum grows past kUnlimitedPruneAt.
  if (max >= 0 && size_.load() >= max) return kTableFull;
  Shard& shard = shardOf(key);
  auto [it, added] = shard.table.insert_or_assign(key, fresh(now_()));
  (void)it;
  // Another thread may have added the key after the check released its shard and before this
  // claim. The entry is then reset and the count must stay as it is.
  if (added) size_.fetch_add(1);
  return 0;
}

bool OLGreyList::prune() {
  AllShards hold(*this);
  return pruneLocked();
}

bool OLGreyList::pruneLocked() {
  const int64_t now = now_();
  int64_t removed = 0;
  for (Shard& s : shards_) {
    removed += static_cast<int64_t>(std::erase_if(s.table, [now](const auto& kv) {
      return now >= kv.second.expiry;
    }));
  }
  if (removed > 0) {
    size_.fetch_sub(removed);
    return true;
  }
  // A fifth, rounded down but at least one: 100000 entries give 20000, three give 1. Freeing a
  // batch spares the next new triplets this full scan.
  const int64_t want = std::max<int64_t>(1, size_.load() / 5);
  // Passed entries by expiry, earliest first; the key breaks ties so the
  // choice does not depend on the hash table's order.
  std::vector<std::tuple<int64_t, const std::string*, int>> passed;
  for (int i = 0; i < kShards; ++i) {
    for (const auto& [key, entry] : shards_[i].table) {
      if (entry.passed != 0) passed.emplace_back(entry.expiry, &key, i);
    }
  }
  const size_t n = std::min<size_t>(passed.size(), static_cast<size_t>(want));
  auto byExpiry = [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    return *std::get<1>(a) < *std::get<1>(b);
  };
  std::partial_sort(passed.begin(), passed.begin() + static_cast<std::ptrdiff_t>(n), passed.end(),
                    byExpiry);
  // Copies first: erasing invalidates the keys the tuples point at.
  std::vector<std::pair<int, std::string>> victims;
  victims.reserve(n);
  for (size_t k = 0; k < n; ++k) victims.emplace_back(std::get<2>(passed[k]), *std::get<1>(passed[k]));
  for (const auto& [i, key] : victims) shards_[i].table.erase(key);
  size_.fetch_sub(static_cast<int64_t>(n));
  return false;
}

void OLGreyList::loadPieceLocked(std::string_view piece, int64_t now, int32_t max) {
  if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
  std::string_view fields[4];
  size_t count = 0;
  size_t start = 0;
  // Splitting stops after the fourth field, so further fields on a line are ignored.
  while (count < 4) {
    const size_t comma = piece.find(',', start);
    if (comma == std::string_view::npos) {
      fields[count++] = piece.substr(start);
      break;
    }
    fields[count++] = piece.substr(start, comma - start);
    start = comma + 1;
  }
  if (count < 4 || !keyAllowed(fields[0])) return;
  GreyObj entry;
  entry.firstSeen = OLStoreFile::leadingInt64(fields[1]);
  entry.expiry = OLStoreFile::leadingInt64(fields[2]);
  entry.passed = OLStoreFile::leadingInt64(fields[3]) != 0 ? 1 : 0;
  if (now >= entry.expiry) return;
  const std::string key(fields[0]);
  Shard& shard = shardOf(key);
  auto it = shard.table.find(key);
  if (it != shard.table.end()) {
    // A later line for the same key wins, even at the maximum, since it needs no new place.
    it->second = entry;
    return;
  }
  if (max >= 0 && size_.load() >= max) return;
  shard.table.emplace(key, entry);
  size_.fetch_add(1);
}

void OLGreyList::loadGreylistText(std::string_view text) {
  AllShards hold(*this);
  const int64_t now = now_();
  const int32_t max = capacity.load();
  OLStoreFile::forEachPiece(text, kMaxLineBytes,
                            [&](std::string_view piece) { loadPieceLocked(piece, now, max); });
}

void OLGreyList::loadGreylistMap(const std::string& path) {
  log_.log(kLogDebug, "olGreylist Loading GreyList Map. FileName_in function:%s\n", path.c_str());
  AllShards hold(*this);
  const int64_t now = now_();
  const int32_t max = capacity.load();
  // Streamed in bounded pieces: a missing file changes nothing, a read
  // error keeps the entries read before it.
  OLStoreFile::forEachPieceOfFile(path, kMaxLineBytes,
                                  [&](std::string_view piece) { loadPieceLocked(piece, now, max); });
}

std::string OLGreyList::mapTextLocked() const {
  const int64_t now = now_();
  // These pointers stay valid because the caller holds every shard lock and nothing changes the
  // tables before the text is built.
  std::vector<std::pair<const std::string*, const GreyObj*>> live;
  live.reserve(static_cast<size_t>(size_.load()));
  for (const Shard& s : shards_) {
    for (const auto& [key, entry] : s.table) {
      if (now < entry.expiry) live.emplace_back(&key, &entry);
    }
  }
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::string content;
  char numbers[80];
  for (const auto& [key, entry] : live) {
    const int n = std::snprintf(numbers, sizeof numbers, ",%" PRId64 ",%" PRId64 ",%d\n",
                                entry->firstSeen, entry->expiry, static_cast<int>(entry->passed));
    // An entry whose line would not fit is left out: it could not be read back.
    if (n <= 0 || key->size() + static_cast<size_t>(n) > kMaxLineBytes) continue;
    content += *key;
    content.append(numbers, static_cast<size_t>(n));
  }
  return content;
}

std::string OLGreyList::mapText() {
  AllShards hold(*this);
  return mapTextLocked();
}

bool OLGreyList::writeGreylistMap(const std::string& path) {
  AllShards hold(*this);
  if (size_.load() == 0) return true;
  const std::string content = mapTextLocked();
  // If every entry has expired, the text is empty: no file is written, yet the table is cleared
  // below.
  if (!content.empty() && OLUtils::stringToFile(content, path, true) == 0) return false;
  for (Shard& s : shards_) s.table.clear();
  size_.store(0);
  return true;
}

bool OLGreyList::find(const std::string& key, GreyObj& out) {
  Shard& shard = shardOf(key);
  OLThreadSafe::ExclusiveGuard hold(shard.lock);
  auto it = shard.table.find(key);
  if (it == shard.table.end()) return false;
  out = it->second;
  return true;
}

}  // namespace Orlinde
