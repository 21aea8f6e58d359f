/*
 * Each detection runs the same path: rotate the global period if it is due, lock the digest's
 * shard, bring that shard up to date with the rotations, count the message in the current bucket,
 * fold in the previous bucket's record, then compare the totals with the thresholds. Each digest
 * record holds its own sender table, which grows by doubling and supplies the number of distinct
 * senders that separates "bulk" from "defer".
 */
#include "reputation/oldigestburst.h"

#include <cstring>
#include <new>
#include <utility>

#include "foundation/ollog.h"

namespace Orlinde {

// Returns the sender's slot, or the first free slot of its probe run, or null while the table has
// no slots. The loop needs no end test because add() keeps at least half the slots free.
OLDigestBurst::SenderCounts::Slot* OLDigestBurst::SenderCounts::find(const HashedText& sender) {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = sender.hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.count == 0 || (s.hash == sender.hash && s.text() == sender.text)) return &s;
  }
}

void OLDigestBurst::SenderCounts::Slot::setText(std::string_view t) {
  // Sender texts are bounded by the caller (an envelope address); a
  // 32-bit length is far above any of them.
  size = static_cast<uint32_t>(t.size());
  // text() picks the storage by this same length test, so 36 bytes stay inline and 37 go outside.
  if (t.size() <= kInline) {
    outside.reset();
    std::memcpy(inside, t.data(), t.size());
  } else {
    outside.reset(new char[t.size()]);
    std::memcpy(outside.get(), t.data(), t.size());
  }
}

void OLDigestBurst::SenderCounts::grow() {
  std::vector<Slot> old(slots_.empty() ? 4 : slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (Slot& s : old) {
    if (s.count == 0) continue;
    // The stored hash is enough to place a slot again; no text is compared because the old slots
    // hold distinct senders.
    size_t i = s.hash & mask;
    while (slots_[i].count != 0) i = (i + 1) & mask;
    slots_[i] = std::move(s);
  }
}

void OLDigestBurst::SenderCounts::add(const HashedText& sender, int64_t n) {
  Slot* s = find(sender);
  if (s != nullptr && s->count != 0) {
    s->count += n;
    return;
  }
  // A full table turns away new senders only; one already present was counted above.
  if (used_ >= kMaxSenders) return;
  // With 4 slots the third sender gives 3 * 2 > 4 and doubles the table to 8. An empty table grows
  // here too, so the slot is not null below. Growing moves the slots, hence the second search.
  if ((used_ + 1) * 2 > slots_.size()) {
    grow();
    s = find(sender);
  }
  s->hash = sender.hash;
  s->count = n;
  s->setText(sender.text);
  ++used_;
}

void OLDigestBurst::SenderCounts::reset(const HashedText& sender, int64_t n) {
  Slot* s = find(sender);
  if (s != nullptr && s->count != 0) {
    s->count = n;
  } else {
    add(sender, n);
  }
}

OLDigestBurst::OLDigestBurst(OLLog& log) : log_(log) {}

void OLDigestBurst::catchUp(Shard& shard) {
  const uint64_t epoch = epoch_.load();
  if (shard.epoch == epoch) return;
  // Rotation e empties bucket e & 1; two or more missed rotations empty both.
  if (epoch - shard.epoch == 1) {
    // With the shard at 4 and the counter at 5, bucket 1 is emptied and becomes current, while
    // bucket 0 stays as the previous one.
    shard.buckets[epoch & 1].clear();
  } else {
    shard.buckets[0].clear();
    shard.buckets[1].clear();
  }
  shard.epoch = epoch;
}

std::string OLDigestBurst::ol_burst_detect(std::string_view from, std::string_view digest) {
  try {
    return detect(from, digest);
  } catch (const std::bad_alloc&) {
    // Unwinding has released the locks by now; counts made before the failure stay.
    return std::string();
  }
}

std::string OLDigestBurst::detect(std::string_view from, std::string_view digest) {
  const int64_t now = now_();
  const int32_t timeout = timeout_s.load();
  if (nextRotation_.load() < now) {
    std::lock_guard<std::mutex> hold(rotationMutex_);
    // Read again under the mutex: a thread that waited here may find the time already moved on and
    // must not rotate twice.
    const int64_t due = nextRotation_.load();
    if (due < now) {
      log_.log(kLogDebug, "BURST: rotating bucket. Old: %u,current_time: %u, interval:%u\n",
               static_cast<unsigned>(due), static_cast<unsigned>(now), static_cast<unsigned>(timeout));
      // The counter moves before the time, so a thread that sees the new time also sees the new
      // epoch.
      const uint64_t epoch = epoch_.fetch_add(1) + 1;
      nextRotation_.store(now + timeout);
      log_.log(kLogDebug, "BURST: map[%d] size : %d\n", static_cast<int>(epoch & 1), 0);
    }
  }

  const HashedText key = hashed(digest);
  const HashedText sender = hashed(from);
  Shard& shard = shardOf(key);
  std::lock_guard<std::mutex> hold(shard.lock);
  catchUp(shard);
  // Taken from the shard's epoch, not epoch_: another thread may rotate after catchUp(), and the
  // buckets match the epoch applied to them.
  const int cur = static_cast<int>(shard.epoch & 1);
  Bucket& currentBucket = shard.buckets[cur];
  Bucket& previousBucket = shard.buckets[1 - cur];

  auto found = currentBucket.find(key);
  if (found == currentBucket.end()) found = currentBucket.try_emplace(std::string(digest)).first;
  Record& r = found->second;
  // A record just made has count 0 and takes the other branch. Later messages do not move the
  // expiry: started at 1000 with a timeout of 300, a record goes on counting through 1300.
  if (r.count > 0 && r.expiry >= now) {
    r.count += 1;
    if (!from.empty()) r.from.add(sender, 1);
  } else {
    // A new record, or one that expired: it starts again and keeps the
    // senders it had.
    r.count = 1;
    r.expiry = now + timeout;
    if (!from.empty()) r.from.reset(sender, 1);
  }

  auto old = previousBucket.find(key);
  if (old != previousBucket.end()) {
    if (old->second.expiry >= now) {
      log_.log(kLogDebug, "BURST: merging old entry:%.*s, count:%d\n",
               static_cast<int>(digest.size()), digest.data(), static_cast<int>(old->second.count));
      // One message here plus 19 carried over makes 20, which reaches the default threshold.
      r.count += old->second.count;
      old->second.from.forEach([&r](std::string_view text, size_t hash, int64_t n) {
        r.from.add(HashedText{text, hash}, n);
      });
    }
    log_.log(kLogDebug, "BURST: deleting old entry:%.*s\n", static_cast<int>(digest.size()),
             digest.data());
    // Erased whether merged or expired, so the old counts are added at most once.
    previousBucket.erase(old);
  }

  const uint32_t limit = static_cast<uint32_t>(threshold.load());
  if (static_cast<uint64_t>(r.count) < limit) return std::string();
  const uint32_t senders = static_cast<uint32_t>(r.from.size());
  log_.log(kLogDebug, "BURST time: %u, count : %d, from count : %d, digest: %.*s\n",
           static_cast<unsigned>(now), static_cast<int>(r.count), static_cast<int>(senders),
           static_cast<int>(digest.size()), digest.data());
  // With the default of 2, one known sender or none gives "bulk" and two give "defer".
  if (static_cast<uint32_t>(fromThreshold.load()) > senders) {
    log_.log(kLogScript, "BURST message marked as bulk\n");
    return "bulk";
  }
  log_.log(kLogScript, "BURST message deferred\n");
  return "defer";
}

bool OLDigestBurst::record(std::string_view digest, int bucket, BurstCal& out) {
  if (bucket != 0 && bucket != 1) return false;
  const HashedText key = hashed(digest);
  Shard& shard = shardOf(key);
  std::lock_guard<std::mutex> hold(shard.lock);
  // Reading applies missed rotations as well, so a record that a rotation has dropped is not
  // reported.
  catchUp(shard);
  const Bucket& b = shard.buckets[bucket];
  auto it = b.find(key);
  if (it == b.end()) return false;
  out.count = it->second.count;
  out.expiry = it->second.expiry;
  out.from.clear();
  it->second.from.forEach(
      [&out](std::string_view text, size_t, int64_t n) { out.from.emplace(text, n); });
  return true;
}

}  // namespace Orlinde
