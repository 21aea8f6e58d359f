#include "reputation/oldigestburst.h"

#include <functional>
#include <new>

#include "foundation/ollog.h"

namespace Orlinde {

namespace {

// Adds `n` senders' worth of counts, keeping at most kMaxSenders entries.
void addSender(OLDigestBurst::BurstCal& r, const std::string& sender, int64_t n) {
  auto it = r.from.find(sender);
  if (it != r.from.end()) {
    it->second += n;
  } else if (r.from.size() < OLDigestBurst::kMaxSenders) {
    r.from.emplace(sender, n);
  }
}

}  // namespace

OLDigestBurst::OLDigestBurst(OLLog& log) : log_(log) {}

OLDigestBurst::Shard& OLDigestBurst::shardOf(const std::string& digest) {
  return shards_[std::hash<std::string>()(digest) % kShards];
}

void OLDigestBurst::catchUp(Shard& shard) {
  const uint64_t epoch = epoch_.load();
  if (shard.epoch == epoch) return;
  // Rotation e empties bucket e & 1; two or more missed rotations empty both.
  if (epoch - shard.epoch == 1) {
    shard.buckets[epoch & 1].clear();
  } else {
    shard.buckets[0].clear();
    shard.buckets[1].clear();
  }
  shard.epoch = epoch;
}

std::string OLDigestBurst::ol_burst_detect(std::string from, std::string digest) {
  try {
    return detect(from, digest);
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

std::string OLDigestBurst::detect(const std::string& from, const std::string& digest) {
  const int64_t now = now_();
  const int32_t timeout = timeout_s.load();
  if (nextRotation_.load() < now) {
    std::lock_guard<std::mutex> hold(rotationMutex_);
    const int64_t due = nextRotation_.load();
    if (due < now) {
      log_.log(kLogDebug, "BURST: rotating bucket. Old: %u,current_time: %u, interval:%u\n",
               static_cast<unsigned>(due), static_cast<unsigned>(now), static_cast<unsigned>(timeout));
      const uint64_t epoch = epoch_.fetch_add(1) + 1;
      nextRotation_.store(now + timeout);
      log_.log(kLogDebug, "BURST: map[%d] size : %d\n", static_cast<int>(epoch & 1), 0);
    }
  }

  Shard& shard = shardOf(digest);
  OLThreadSafe::ExclusiveGuard hold(shard.lock);
  catchUp(shard);
  const int cur = static_cast<int>(shard.epoch & 1);
  auto& currentBucket = shard.buckets[cur];
  auto& previousBucket = shard.buckets[1 - cur];

  BurstCal& r = currentBucket[digest];
  if (r.count > 0 && r.expiry >= now) {
    r.count += 1;
    if (!from.empty()) addSender(r, from, 1);
  } else {
    // A new record, or one that expired: it starts again and keeps the
    // senders it had.
    r.count = 1;
    r.expiry = now + timeout;
    if (!from.empty()) {
      auto it = r.from.find(from);
      if (it != r.from.end()) {
        it->second = 1;
      } else {
        addSender(r, from, 1);
      }
    }
  }

  auto old = previousBucket.find(digest);
  if (old != previousBucket.end()) {
    if (old->second.expiry >= now) {
      log_.log(kLogDebug, "BURST: merging old entry:%s, count:%d\n", digest.c_str(),
               static_cast<int>(old->second.count));
      r.count += old->second.count;
      for (const auto& [sender, n] : old->second.from) addSender(r, sender, n);
    }
    log_.log(kLogDebug, "BURST: deleting old entry:%s\n", digest.c_str());
    previousBucket.erase(old);
  }

  const uint32_t limit = static_cast<uint32_t>(threshold.load());
  if (static_cast<uint64_t>(r.count) < limit) return std::string();
  const uint32_t senders = static_cast<uint32_t>(r.from.size());
  log_.log(kLogDebug, "BURST time: %u, count : %d, from count : %d, digest: %s\n",
           static_cast<unsigned>(now), static_cast<int>(r.count), static_cast<int>(senders),
           digest.c_str());
  if (static_cast<uint32_t>(fromThreshold.load()) > senders) {
    log_.log(kLogScript, "BURST message marked as bulk\n");
    return "bulk";
  }
  log_.log(kLogScript, "BURST message deferred\n");
  return "defer";
}

bool OLDigestBurst::record(const std::string& digest, int bucket, BurstCal& out) {
  if (bucket != 0 && bucket != 1) return false;
  Shard& shard = shardOf(digest);
  OLThreadSafe::ExclusiveGuard hold(shard.lock);
  catchUp(shard);
  const auto& b = shard.buckets[bucket];
  auto it = b.find(digest);
  if (it == b.end()) return false;
  out = it->second;
  return true;
}

}  // namespace Orlinde
