// OLDigestBurst: notices when many messages with the same digest arrive
// within a short time, and tells the message scorer whether such a message
// is to be marked as bulk ("bulk") or deferred ("defer", when it came from
// enough distinct senders). State lives in memory only.
//
// Counting uses two buckets that give a sliding window: each bucket is
// current for one period (timeout_s seconds, ended by the first detection
// after it), then previous for one more, and is emptied when it becomes
// current again. A digest's first message in a new period takes over the
// digest's record of the previous bucket, adding its counts when that
// record has not expired; so a digest that recurs within every timeout
// keeps its counts across periods.
//
// Safe for concurrent use. The digests are split into kShards shards by a
// hash of the digest, each shard holding its part of both buckets under its
// own lock, so detections of different digests run in parallel. The period
// (which bucket is current) is global: a rotation counter advanced under
// rotationMutex_, and each shard empties its buckets for the rotations it
// missed when it is next locked, which is the same as emptying them at the
// rotation itself because nothing reads a shard without its lock. Lock
// order: rotationMutex_ is released before a shard lock is taken; one shard
// lock at a time.
#ifndef ORLINDE_ENGINE_REPUTATION_OLDIGESTBURST_H_
#define ORLINDE_ENGINE_REPUTATION_OLDIGESTBURST_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reputation/olstorefile.h"

namespace Orlinde {

class OLLog;

class OLDigestBurst {
 public:
  static constexpr int kShards = 512;
  // Most distinct senders kept for one digest, so a recurring digest sent
  // with ever new sender texts cannot grow its record without bound. Far
  // above any sensible sender threshold; a sender beyond it still counts
  // the message.
  static constexpr size_t kMaxSenders = 1024;

  // A copy of the record of one digest, as record() gives it.
  struct BurstCal {
    int64_t count = 0;   // messages counted
    int64_t expiry = 0;  // seconds since 1970; set when the record starts
    std::unordered_map<std::string, int64_t> from;  // messages per non-empty sender
  };

  explicit OLDigestBurst(OLLog& log);
  OLDigestBurst(const OLDigestBurst&) = delete;
  OLDigestBurst& operator=(const OLDigestBurst&) = delete;

  // Settings, read at every detection; the engine sets them from its
  // options "burst_detect_threshold", "burst_from_threshold" and
  // "burst_detect_timeout". Both thresholds are compared as unsigned 32-bit
  // numbers, so a negative count threshold never gives a verdict and a
  // negative sender threshold always gives "bulk".
  std::atomic<int32_t> threshold{20};      // messages of one digest for a verdict
  std::atomic<int32_t> fromThreshold{2};   // distinct senders for "defer"
  std::atomic<int32_t> timeout_s{300};     // period length and record lifetime

  // Replaces the clock. REQUIRES: no other thread uses the object.
  void setClock(OLStoreFile::Clock clock) { now_ = std::move(clock); }

  // Counts one message of `digest` sent by `from` (empty: no sender known,
  // the message counts but enters no sender). Returns "bulk", "defer" or an
  // empty text. Never fails; an allocation failure gives the empty text.
  std::string ol_burst_detect(std::string_view from, std::string_view digest);

  // Inspection. The index of the current bucket (0 or 1).
  int current() const { return static_cast<int>(epoch_.load() & 1); }
  // The first detection after this time (seconds since 1970) rotates.
  int64_t nextRotation() const { return nextRotation_.load(); }
  // Copies the record of `digest` in bucket `bucket` (0 or 1) into `out`;
  // false when there is none.
  bool record(std::string_view digest, int bucket, BurstCal& out);

 private:
  // A text with its hash, computed once per detection and used for the
  // shard, the digest tables and the sender table alike.
  struct HashedText {
    std::string_view text;
    size_t hash;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(const std::string& s) const { return std::hash<std::string_view>()(s); }
    size_t operator()(const HashedText& k) const { return k.hash; }
  };
  struct TextEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const HashedText& a, const std::string& b) const { return a.text == b; }
    bool operator()(const std::string& a, const HashedText& b) const { return a == b.text; }
  };

  // Messages per distinct non-empty sender of one digest: an open-addressing
  // table (linear probing, at most half full) whose slots hold the sender's
  // hash and count beside its text, the text inline when it is short (most
  // addresses are), so a look-up mostly reads one slot and nothing else.
  // Holds at most kMaxSenders senders.
  class SenderCounts {
   public:
    // Adds `n` (> 0) to the sender's count, entering it when there is room.
    void add(const HashedText& sender, int64_t n);
    // Sets the count of a sender already present to `n`, or adds it.
    void reset(const HashedText& sender, int64_t n);
    size_t size() const { return used_; }
    // Calls f(text, hash, count) for every sender.
    template <typename F>
    void forEach(F&& f) const {
      for (const Slot& s : slots_) {
        if (s.count != 0) f(s.text(), s.hash, s.count);
      }
    }

   private:
    struct Slot {
      static constexpr size_t kInline = 36;
      size_t hash = 0;
      int64_t count = 0;  // 0: the slot is free
      std::unique_ptr<char[]> outside;  // the text when longer than kInline
      uint32_t size = 0;
      char inside[kInline];
      std::string_view text() const {
        return {size <= kInline ? inside : outside.get(), size};
      }
      void setText(std::string_view t);
    };
    Slot* find(const HashedText& sender);
    void grow();
    std::vector<Slot> slots_;  // empty or a power of two in size
    size_t used_ = 0;
  };

  struct Record {
    int64_t count = 0;
    int64_t expiry = 0;
    SenderCounts from;
  };
  using Bucket = std::unordered_map<std::string, Record, TextHash, TextEqual>;

  struct alignas(64) Shard {
    std::mutex lock;
    // Guarded by lock: this shard's part of both buckets, and the number
    // of rotations already applied to them.
    std::array<Bucket, 2> buckets;
    uint64_t epoch = 0;
  };

  static HashedText hashed(std::string_view text) {
    return {text, std::hash<std::string_view>()(text)};
  }
  Shard& shardOf(const HashedText& digest) { return shards_[digest.hash % kShards]; }
  // Empties the shard's buckets for the rotations it has not seen.
  // REQUIRES: the shard's lock held.
  void catchUp(Shard& shard);
  std::string detect(std::string_view from, std::string_view digest);

  OLLog& log_;
  OLStoreFile::Clock now_ = OLStoreFile::systemClock();
  std::mutex rotationMutex_;  // serialises rotations
  std::atomic<uint64_t> epoch_{0};        // rotations so far; current bucket = epoch_ & 1
  std::atomic<int64_t> nextRotation_{0};  // written under rotationMutex_
  std::array<Shard, kShards> shards_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_REPUTATION_OLDIGESTBURST_H_
