// The downloaded message offsets of the score-offset store: loading the
// data set, the merged data-set file, the constant database and look-ups.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

#include "data/olcache.h"
#include "data/olcdb.h"
#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "reputation/olscoreoffsets.h"

namespace Orlinde {

namespace {

// Collects the records of a data set into a new map; deletes are remembered
// so that they can hide a database value.
class GlobalLoad : public OLOffsetReplay {
 public:
  explicit GlobalLoad(int32_t now) : now_(now) {}
  void replayAddress(int32_t, const std::string&, const std::string&, uint32_t, uint32_t,
                     int32_t) override {}
  void replayAddressOffset(const std::string&, int32_t) override {}
  void replayAddressDelete(const std::string&) override {}
  void replayMessage(const OLDigestKey& key, int32_t offset, int32_t time) override {
    OLOffsetData& data = offsets[key];
    data.time = time == 0 ? now_ : time;
    data.offset = offset;
    deleted.erase(key);
  }
  void replayMessageDelete(const OLDigestKey& key) override {
    offsets.erase(key);
    deleted.insert(key);
  }

  std::map<OLDigestKey, OLOffsetData> offsets;
  std::set<OLDigestKey> deleted;

 private:
  const int32_t now_;
};

}  // namespace

// The plan of a reload:
//   data set      "ol10.bin" in database mode when it has a full file, else
//                 "ol4.bin";
//   stale         database mode and a file of the set newer than the
//                 database (only full files when incremental files are not
//                 allowed);
//   situation     merged file            only incremental   rebuild
//   stale         merge wanted/needed    no                 yes
//   memory mode   ... and incr allowed   no                 no
//   fresh db      ... and incr allowed   unless merged      no
// Nothing is merged or rebuilt, and the offsets in use stay, when the set
// could not be read whole.
bool OLScoreOffsets::reloadGlobalMessageOffsets(const std::string& dataDir, std::string& dateOut,
                                                bool merge, bool& mergeFailed,
                                                bool incrAllowed) {
  std::lock_guard<std::mutex> reloading(reloadMutex_);
  mergeFailed = false;
  try {
    std::string dir;
    {
      SharedGuard hold(*this);
      dir = workDir_.empty() ? dataDir : workDir_;
    }
    const bool cdbMode = useCdb.load();
    const std::string set =
        (cdbMode && !OLCache::isCacheFileVoid(dataDir, "ol10.bin")) ? "ol10.bin" : "ol4.bin";
    const bool stale =
        cdbMode && OLCache::isStaleCdb(dataDir, dir, set, kCdbName, dateOut, !incrAllowed);
    const bool needMerge = merge && OLCache::needMerge(dataDir, set);
    const bool merged = stale ? needMerge : (needMerge && incrAllowed);
    const bool onlyIncremental = cdbMode && !stale && !merged;
    const bool rebuild = stale;

    GlobalLoad load(static_cast<int32_t>(std::time(nullptr)));
    if (!OLOffsetCache::readDataSet(dataDir, set, onlyIncremental, load, log_)) {
      log_.log(kLogTrace, "offsets: data set %s not read whole; the offsets in use stay\n",
               set.c_str());
      return false;
    }
    if (merged) {
      std::string mergedPath;
      std::string newestFull;
      OLCache::getMergedFileName(dataDir, set, mergedPath, newestFull);
      if (!mergedPath.empty()) {
        if (OLUtils::createOlbinLockFile(newestFull, dataDir, dir, false)) {
          if (!writeMerged(mergedPath, load.offsets, log_)) mergeFailed = true;
          OLUtils::removeOlbinLockFile(newestFull, dataDir, dir, false);
        } else {
          mergeFailed = true;
        }
      }
    }
    // The map is emptied only when the database holding it was written;
    // otherwise look-ups answer from memory.
    if (rebuild &&
        writeDatabase(dir + OLUtils::dir_separator() + kCdbName, load.offsets, log_)) {
      load.offsets.clear();
      load.deleted.clear();
    }
    ExclusiveGuard hold(*this);
    globalOffsets_.swap(load.offsets);
    globalDeleted_.swap(load.deleted);
    return true;
  } catch (const std::bad_alloc&) {
    log_.log(kLogSevere, "offsets: out of memory while loading the downloaded offsets\n");
    return false;
  }
}

bool OLScoreOffsets::writeDatabase(const std::string& path, const DigestMap& offsets,
                                   OLLog& log) {
  std::unique_ptr<OLCdb::cdb_make> maker;
  if (!OLCdb::init(path, maker)) {
    log.log(kLogWarning, "offsets: cannot start the database %s\n", path.c_str());
    return false;
  }
  for (const auto& [key, data] : offsets) {
    char value[16];
    const int n = std::snprintf(value, sizeof value, "%d", data.offset);
    if (n <= 0) continue;
    if (OLCdb::cdb_make_add_bl(maker.get(), key.bytes, OLDigestKey::kLength, value,
                               static_cast<uint32_t>(n)) != 0) {
      log.log(kLogWarning, "offsets: writing the database %s failed\n", path.c_str());
      return false;  // the unfinished maker deletes its temporary file
    }
  }
  if (!OLCdb::finish(maker)) {
    log.log(kLogWarning, "offsets: finishing the database %s failed\n", path.c_str());
    return false;
  }
  return true;
}

int OLScoreOffsets::toCdb(const std::string& path) {
  SharedGuard hold(*this);
  return writeDatabase(path, globalOffsets_, log_) ? 1 : 0;
}

bool OLScoreOffsets::writeMerged(const std::string& path, const DigestMap& offsets, OLLog& log) {
  OLgzbf file;
  if (!file.openWrite(path, true, true)) return false;
  char buffer[1024];
  auto put = [&](int length) {
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
    if (file.write(buffer, static_cast<uint32_t>(length)) != length) {
      log.log(kLogWarning, "Error attempting gzbf->write of %d bytes\n", length);
      return false;
    }
    return true;
  };
  bool ok = put(std::snprintf(buffer, sizeof buffer, "a:%u:{",
                              static_cast<unsigned>(offsets.size())));
  int index = 0;
  for (auto it = offsets.begin(); ok && it != offsets.end(); ++it, ++index) {
    ok = put(std::snprintf(buffer, sizeof buffer,
                           "i:%d;a:4:{s:6:\"action\";s:3:\"add\";s:4:\"type\";i:1;"
                           "s:3:\"key\";s:%u:\"%.*s\";s:6:\"offset\";i:%d;}",
                           index, static_cast<unsigned>(OLDigestKey::kLength),
                           static_cast<int>(OLDigestKey::kLength), it->first.bytes,
                           it->second.offset));
  }
  ok = ok && put(std::snprintf(buffer, sizeof buffer, "}"));
  // A failed writer's temporary file is deleted by close().
  const bool closed = file.close();
  return ok && closed;
}

bool OLScoreOffsets::phpSerOffsets(const std::string& path) {
  SharedGuard hold(*this);
  return writeMerged(path, globalOffsets_, log_);
}

void OLScoreOffsets::clearGlobalMessageOffsetCache() {
  ExclusiveGuard hold(*this);
  globalOffsets_.clear();
  globalDeleted_.clear();
}

bool OLScoreOffsets::getOffsetCDB(const std::string& digest, int& out) {
  std::vector<std::string> values;
  if (!OLCdb::getAllMatches(cdbPath, digest, useMmap.load(), values) || values.empty()) {
    return false;
  }
  const std::string& last = values.back();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(last.c_str(), &end, 10);
  if (end == last.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

int32_t OLScoreOffsets::getGlobalMessageScoreOffset(const std::string& digest) {
  if (digest.empty()) return 0;
  OLDigestKey key;
  if (!OLDigestKey::parse(digest, key)) return 0;
  {
    SharedGuard hold(*this);
    auto it = globalOffsets_.find(key);
    if (it != globalOffsets_.end()) return it->second.offset;
    // A downloaded delete hides the database's value.
    if (globalDeleted_.count(key) != 0) return 0;
  }
  int value = 0;
  if (useCdb.load() && getOffsetCDB(digest, value)) return value;
  return 0;
}

}  // namespace Orlinde
