// Byte store of the answer cache: the frozen key hash, sizing, records,
// wash-out, growth, iteration and the structural check, with a randomized
// comparison against a std::multimap model under an injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dns.h"
#include "dns_cache.h"

namespace {

constexpr dns_time kNow = 800000000;

std::string Get(dns_cstorage* st, const std::string& key, int minttl, dns_time now, int* ttl = nullptr) {
  uint32_t dlen = 0;
  const void* p = dns_cstorage_get(st, key.data(), static_cast<uint16_t>(key.size()), minttl, &dlen, ttl, now);
  return p == nullptr ? std::string("<none>") : std::string(static_cast<const char*>(p), dlen);
}

int Put(dns_cstorage* st, const std::string& key, const std::string& data, int ttl, dns_time now) {
  return dns_cstorage_put(st, key.data(), static_cast<uint16_t>(key.size()), data.data(),
                          static_cast<uint32_t>(data.size()), ttl, nullptr, now);
}

struct StoreDeleter {
  void operator()(dns_cstorage* st) const { dns_cstorage_destroy(st); }
};
using Store = std::unique_ptr<dns_cstorage, StoreDeleter>;

// The store hash has no outside oracle: these values were checked against
// an independent rendering of the algorithm (MurmurHash64A, no seed, the
// running value starting at the length, big-endian blocks, multiply before
// XOR) and are frozen so that files written by one build are read by the
// next.
TEST(DnsCstorage, FrozenHashValues) {
  struct Case {
    std::string key;
    uint64_t want;
  } cases[] = {
      {"", 0x0000000000000000ull},  // no blocks, no tail: the final mix of 0
      {"a", 0x7a5820f1ddcae8d1ull},
      {"abcdefgh", 0x9f71ab532b5c8a5dull},  // one block, no tail multiply
      {"abcdefghi", 0xafe858aa230b7f25ull},
      {std::string("\x00\x01\x03www\x07""example\x03""com", 19), 0x9d61a0b19da2054cull},
      {std::string(33, '\xff'), 0x0adbf44e5158e273ull},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dns_cstorage_murmur(c.key.data(), static_cast<unsigned>(c.key.size())), c.want)
        << "key of " << c.key.size() << " bytes";
  // The installed hash never yields 0.
  EXPECT_NE(dns_cstorage_hash(nullptr, "", 0), 0u);
}

TEST(DnsCstorage, SizingAndLayouts) {
  for (dnsize_t size : {dnsize_t{0}, dnsize_t{50}}) {
    Store st(dns_cstorage_init(size));
    ASSERT_TRUE(st);
    EXPECT_EQ(dns_cstorage_nbucket(st.get()), 2u) << size;
    EXPECT_EQ(dns_cstorage_nfifo(st.get()), 1u);
  }
  Store big(dns_cstorage_init(1000000));
  EXPECT_EQ(dns_cstorage_nbucket(big.get()), 8192u);
  EXPECT_EQ(dns_cstorage_verify(big.get()), 0);

  // {(300,1),(300,1),(0,5)} normalises to one FIFO whose max TTL is the
  // last one's 604800.
  const dns_cs_fspec merge[] = {{300, 1}, {300, 1}, {0, 5}};
  Store one(dns_cstorage_init_mfifo(4096, merge, 3));
  ASSERT_TRUE(one);
  EXPECT_EQ(dns_cstorage_nfifo(one.get()), 1u);
  EXPECT_EQ(dns_cstorage_fifoi(one.get(), 604800), 0u);
  EXPECT_EQ(Put(one.get(), "k", "v", 700000, kNow), 0);
  int ttl = 0;
  EXPECT_EQ(Get(one.get(), "k", 0, kNow, &ttl), "v");
  EXPECT_EQ(ttl, 604800);

  // A FIFO below 17 bytes fails creation.
  const dns_cs_fspec tiny[] = {{60, 1}, {3600, 100000}};
  EXPECT_EQ(dns_cstorage_init_mfifo(2000, tiny, 2), nullptr);
  const dns_cs_fspec none[] = {{0, 1}, {60, 0}};
  EXPECT_EQ(dns_cstorage_init_mfifo(2000, none, 2), nullptr);

  const dns_cs_fspec three[] = {{3600, 1}, {60, 1}, {86400, 2}};
  Store st(dns_cstorage_init_mfifo(100000, three, 3));
  ASSERT_TRUE(st);
  EXPECT_EQ(dns_cstorage_nfifo(st.get()), 3u);
  struct {
    int ttl;
    uint32_t fifo;
  } pick[] = {{0, 0}, {60, 0}, {61, 1}, {3600, 1}, {3601, 2}, {10000000, 2}};
  for (const auto& c : pick) EXPECT_EQ(dns_cstorage_fifoi(st.get(), c.ttl), c.fifo) << c.ttl;
  EXPECT_EQ(dns_cstorage_verify(st.get()), 0);
}

TEST(DnsCstorage, RecordsTtlAndDeletes) {
  Store st(dns_cstorage_init(4096));
  ASSERT_TRUE(st);
  EXPECT_EQ(Put(st.get(), "key", "first", 100, kNow), 0);
  EXPECT_EQ(Put(st.get(), "key", "second", 100, kNow), 0);
  EXPECT_EQ(Get(st.get(), "key", 0, kNow), "second");
  EXPECT_EQ(dns_cstorage_delete(st.get(), "key", 3, kNow), 2);
  EXPECT_EQ(Get(st.get(), "key", 0, kNow), "<none>");
  EXPECT_EQ(dns_cstorage_ndeleted(st.get()), 2u);

  // Time to live 0: found in the same second with minttl 0, not a second
  // later; with DNS_TIME_MIN until it is washed out.
  EXPECT_EQ(Put(st.get(), "zero", "z", 0, kNow), 0);
  EXPECT_EQ(Get(st.get(), "zero", 0, kNow), "z");
  EXPECT_EQ(Get(st.get(), "zero", 0, kNow + 1), "<none>");
  int ttl = 0;
  EXPECT_EQ(Get(st.get(), "zero", DNS_TIME_MIN, kNow + 1000, &ttl), "z");
  EXPECT_EQ(ttl, -1000);
  // An expired newest record hides an older live one.
  EXPECT_EQ(Put(st.get(), "mix", "old", 1000, kNow), 0);
  EXPECT_EQ(Put(st.get(), "mix", "new", 10, kNow), 0);
  EXPECT_EQ(Get(st.get(), "mix", 0, kNow + 20), "<none>");
  // Deadline saturates at DNS_TIME_MAX.
  EXPECT_EQ(Put(st.get(), "late", "l", 604800, DNS_TIME_MAX - 5), 0);
  EXPECT_EQ(Get(st.get(), "late", 0, DNS_TIME_MAX - 1, &ttl), "l");
  EXPECT_EQ(ttl, 1);

  struct {
    const char* what;
    int got;
  } refused[] = {
      {"negative now put", Put(st.get(), "k", "v", 1, -1)},
      {"key over 1024", Put(st.get(), std::string(1025, 'k'), "v", 1, kNow)},
      {"bad FIFO", dns_cstorage_put_to(st.get(), 1, "k", 1, "v", 1, 1, nullptr, kNow)},
      {"negative now delete", dns_cstorage_delete(st.get(), "k", 1, -5)},
      {"long pos", static_cast<int>(dns_cstorage_pos(st.get(), std::string(1025, 'k').data(), 1025))},
  };
  for (const auto& r : refused) EXPECT_EQ(r.got, DNS_E_INVAL) << r.what;
  const uint64_t fails = dns_cstorage_ngetfail(st.get());
  uint32_t dlen = 0;
  EXPECT_EQ(dns_cstorage_get(st.get(), "k", 1, 0, &dlen, nullptr, -1), nullptr);
  EXPECT_EQ(dns_cstorage_get(st.get(), "k", 1, 0, nullptr, nullptr, kNow), nullptr);
  EXPECT_EQ(dns_cstorage_ngetfail(st.get()), fails + 2);
  EXPECT_EQ(dns_cstorage_verify(st.get()), 0);
}

struct Washed {
  std::vector<std::string> keys;
  std::vector<int> ttls;
  static void Hook(void* arg, const void* key, uint16_t klen, const void*, uint32_t, int ttl, uint32_t) {
    auto* w = static_cast<Washed*>(arg);
    w->keys.emplace_back(static_cast<const char*>(key), klen);
    w->ttls.push_back(ttl);
  }
};

TEST(DnsCstorage, WashOutGrowthAndNoFlush) {
  // A growable store starts as its bucket table, grows to fit the first
  // record exactly, then doubles its record space rather than wash out a
  // live record, up to its ceiling.
  Store g(dns_cstorage_init_mem(1000000, 4096));
  ASSERT_TRUE(g);
  EXPECT_EQ(dns_cstorage_nbucket(g.get()), 8192u);
  EXPECT_EQ(dns_cstorage_size(g.get()), 40960u);
  const std::string data(100, 'd');
  ASSERT_EQ(Put(g.get(), "k000", data, 3600, kNow), 0);
  EXPECT_EQ(dns_cstorage_size(g.get()), 40960u + 15 + 4 + 100);
  for (int i = 1; i < 5000; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%03d", i % 1000);
    ASSERT_EQ(Put(g.get(), key, data, 3600, kNow), 0) << i;
  }
  EXPECT_EQ(dns_cstorage_size(g.get()), 1000000u);
  EXPECT_EQ(dns_cstorage_verify(g.get()), 0);

  // A record larger than its FIFO in a fixed multi-FIFO store washes the
  // FIFO out and is refused; the other FIFO keeps its records.
  const dns_cs_fspec two[] = {{60, 1}, {3600, 1}};
  Store m(dns_cstorage_init_mfifo(2048, two, 2));
  ASSERT_TRUE(m);
  Washed w;
  dns_cstorage_setflushook(m.get(), Washed::Hook, &w);
  ASSERT_EQ(Put(m.get(), "short1", "x", 30, kNow), 0);
  ASSERT_EQ(Put(m.get(), "short2", "x", 30, kNow), 0);
  ASSERT_EQ(Put(m.get(), "deleted", "x", 30, kNow), 0);
  ASSERT_EQ(Put(m.get(), "long", "y", 600, kNow), 0);
  ASSERT_EQ(dns_cstorage_delete(m.get(), "deleted", 7, kNow), 1);
  EXPECT_EQ(Put(m.get(), "huge", std::string(2000, 'h'), 30, kNow + 40), DNS_E_NOBUFS);
  EXPECT_EQ(w.keys, (std::vector<std::string>{"short1", "short2"}));
  EXPECT_EQ(w.ttls, (std::vector<int>{-10, -10}));
  EXPECT_EQ(Get(m.get(), "long", 0, kNow), "y");
  EXPECT_EQ(dns_cstorage_verify(m.get()), 0);

  // DNS_CS_NOFLUSH: a full FIFO refuses writes before washing anything.
  Store nf(dns_cstorage_init(1024));
  ASSERT_TRUE(nf);
  dns_cstorage_setflags(nf.get(), DNS_CS_NOFLUSH | DNS_CS_WRITING);
  EXPECT_EQ(dns_cstorage_getflags(nf.get()), DNS_CS_NOFLUSH);
  int r = 0, n = 0;
  while ((r = Put(nf.get(), "n" + std::to_string(n), std::string(40, 'v'), 60, kNow)) == 0) ++n;
  EXPECT_EQ(r, DNS_E_NOBUFS);
  EXPECT_GT(n, 10);
  EXPECT_EQ(Get(nf.get(), "n0", 0, kNow), std::string(40, 'v'));
  EXPECT_EQ(dns_cstorage_verify(nf.get()), 0);
}

// Randomized: puts, gets, deletes and wash-out under an advancing clock,
// against a multimap holding every record the store should still have.
// The wash-out hook must name exactly the oldest live records of the
// FIFO, in order; a get must return the newest record of its key.
struct ModelRecord {
  std::string data;
  dns_time deadline;
  uint64_t seq;
  uint32_t fifo;
};

class Model {
 public:
  explicit Model(dns_cstorage* st) : st_(st), order_(dns_cstorage_nfifo(st)) {
    dns_cstorage_setflushook(st, Hook, this);
  }
  void Put(const std::string& key, const std::string& data, int ttl, dns_time now) {
    const uint32_t fifo = dns_cstorage_fifoi(st_, ttl);
    if (ttl > DNS_CS_MAXTTL) ttl = DNS_CS_MAXTTL;
    const int r = ::Put(st_, key, data, ttl, now);
    ASSERT_EQ(r, 0) << "put " << key;
    const uint64_t seq = next_++;
    map_.emplace(key, ModelRecord{data, now + ttl, seq, fifo});
    order_[fifo].push_back({key, seq});
  }
  void Delete(const std::string& key, dns_time now) {
    const int want = static_cast<int>(map_.count(key));
    EXPECT_EQ(dns_cstorage_delete(st_, key.data(), static_cast<uint16_t>(key.size()), now), want) << key;
    map_.erase(key);
  }
  void Check(const std::string& key, dns_time now) {
    auto range = map_.equal_range(key);
    const ModelRecord* newest = nullptr;
    for (auto it = range.first; it != range.second; ++it)
      if (newest == nullptr || it->second.seq > newest->seq) newest = &it->second;
    const std::string want = newest == nullptr || newest->deadline < now ? "<none>" : newest->data;
    EXPECT_EQ(Get(st_, key, 0, now), want) << key << " at " << now;
  }

 private:
  static void Hook(void* arg, const void* key, uint16_t klen, const void* data, uint32_t dlen, int, uint32_t fifo) {
    auto* m = static_cast<Model*>(arg);
    const std::string k(static_cast<const char*>(key), klen);
    auto& q = m->order_[fifo];
    // Skip records the model deleted: the ring passes them silently.
    while (!q.empty() && !m->Holds(q.front())) q.pop_front();
    ASSERT_FALSE(q.empty()) << "washed " << k << " not in the model";
    EXPECT_EQ(q.front().first, k);
    auto range = m->map_.equal_range(k);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.seq == q.front().second) {
        EXPECT_EQ(it->second.data, std::string(static_cast<const char*>(data), dlen));
        m->map_.erase(it);
        break;
      }
    q.pop_front();
    ++m->washed_;
  }
  bool Holds(const std::pair<std::string, uint64_t>& e) const {
    auto range = map_.equal_range(e.first);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.seq == e.second) return true;
    return false;
  }
  dns_cstorage* st_;
  std::multimap<std::string, ModelRecord> map_;
  std::vector<std::deque<std::pair<std::string, uint64_t>>> order_;
  uint64_t next_ = 0;

 public:
  uint64_t washed_ = 0;
};

TEST(DnsCstorage, RandomOperationsAgainstMultimap) {
  const dns_cs_fspec three[] = {{60, 1}, {3600, 2}, {86400, 1}};
  struct Config {
    const char* name;
    dns_cstorage* st;
  } configs[] = {
      {"single fixed", dns_cstorage_init(6000)},
      {"growable", dns_cstorage_init_mem(20000, 0)},
      {"three FIFOs", dns_cstorage_init_mfifo(12000, three, 3)},
  };
  for (const Config& c : configs) {
    SCOPED_TRACE(c.name);
    Store st(c.st);
    ASSERT_TRUE(st);
    Model model(st.get());
    std::mt19937 rng(20260417);
    dns_time now = kNow;
    for (int step = 0; step < 20000; ++step) {
      const std::string key = "key" + std::to_string(rng() % 150);
      const unsigned op = rng() % 10;
      if (op < 5) {
        const int ttl = static_cast<int>(rng() % 5000);
        model.Put(key, std::string(rng() % 60, static_cast<char>('a' + step % 26)) + std::to_string(step), ttl, now);
      } else if (op < 9) {
        model.Check(key, now);
      } else {
        model.Delete(key, now);
      }
      if (rng() % 8 == 0) now += static_cast<dns_time>(rng() % 30);
      if (step % 2000 == 0) {
        ASSERT_EQ(dns_cstorage_verify(st.get()), 0) << step;
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (int k = 0; k < 150; ++k) model.Check("key" + std::to_string(k), now);
    EXPECT_GT(model.washed_, 1000u) << "the rings must have turned";
    EXPECT_EQ(dns_cstorage_verify(st.get()), 0);
  }
}

std::vector<std::string> Walk(dns_cstorage* st, dns_time now, std::vector<int>* ttls = nullptr) {
  std::vector<std::string> keys;
  dns_cstorage_iter it;
  for (int r = dns_cstorage_iter_init(&it, st, now); r == 1; r = dns_cstorage_iter_next(&it, st)) {
    const void* key = nullptr;
    uint16_t klen = 0;
    int ttl = 0;
    EXPECT_EQ(dns_cstorage_iter_get(&it, st, &key, &klen, nullptr, nullptr, &ttl), 0);
    keys.emplace_back(static_cast<const char*>(key), klen);
    if (ttls != nullptr) ttls->push_back(ttl);
  }
  return keys;
}

TEST(DnsCstorageIter, OrderAcrossFifosAndWraps) {
  const dns_cs_fspec three[] = {{60, 1}, {3600, 1}, {86400, 1}};
  Store st(dns_cstorage_init_mfifo(3000, three, 3));
  ASSERT_TRUE(st);
  dns_cstorage_iter it;
  EXPECT_EQ(dns_cstorage_iter_init(&it, st.get(), kNow), 0);
  EXPECT_EQ(dns_cstorage_iter_init(&it, st.get(), -1), DNS_E_INVAL);
  // Only the middle FIFO holds records: the pass visits them oldest first.
  for (const char* k : {"m1", "m2", "m3"}) ASSERT_EQ(Put(st.get(), k, "v", 600, kNow), 0);
  EXPECT_EQ(Walk(st.get(), kNow), (std::vector<std::string>{"m1", "m2", "m3"}));

  // Wrap the first FIFO: the pass goes from oldest to unused, then from
  // the base to the writer; a deleted record is skipped, an expired one is
  // visited with a negative time to live.
  std::vector<std::string> written;
  for (int i = 0; i < 40; ++i) {
    const std::string k = "s" + std::to_string(i);
    ASSERT_EQ(Put(st.get(), k, std::string(20, 'x'), 10, kNow), 0);
    written.push_back(k);
  }
  ASSERT_EQ(dns_cstorage_delete(st.get(), "s38", 3, kNow), 1);
  std::vector<int> ttls;
  const std::vector<std::string> seen = Walk(st.get(), kNow + 15, &ttls);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()), (std::vector<std::string>{"m1", "m2", "m3"}));
  std::vector<std::string> want(written.end() - static_cast<long>(seen.size() - 3 + 1), written.end());
  want.erase(std::find(want.begin(), want.end(), "s38"));
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end() - 3), want);
  EXPECT_EQ(ttls.front(), -5);
  EXPECT_LT(seen.size() - 3, 39u) << "the ring must have wrapped";

  // Rewriting in place: length must match; a TTL above 604800 counts as 604800.
  ASSERT_EQ(dns_cstorage_iter_init(&it, st.get(), kNow), 1);
  EXPECT_EQ(dns_cstorage_iter_update(&it, st.get(), "toolong", 7, 5), DNS_E_BADQUERY);
  const std::string repl(20, 'r');
  EXPECT_EQ(dns_cstorage_iter_update(&it, st.get(), repl.data(), 20, 1000000), 0);
  const void* data = nullptr;
  uint32_t dlen = 0;
  int ttl = 0;
  EXPECT_EQ(dns_cstorage_iter_get(&it, st.get(), nullptr, nullptr, &data, &dlen, &ttl), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(data), dlen), repl);
  EXPECT_EQ(ttl, 604800);
  dns_cs_fspec spec{};
  EXPECT_EQ(dns_cstorage_iter_fspec(&it, st.get(), &spec), 0);
  EXPECT_EQ(spec.dnscfs_maxttl, 60);
  dns_cstorage_iter bad = it;
  bad.dnscsi_pos = 3;
  EXPECT_EQ(dns_cstorage_iter_get(&bad, st.get(), nullptr, nullptr, nullptr, nullptr, &ttl), DNS_E_INVAL);
  EXPECT_EQ(dns_cstorage_iter_next(&bad, st.get()), DNS_E_INVAL);
  EXPECT_EQ(dns_cstorage_verify(st.get()), 0);
}

// The check catches a broken link but not a changed deadline.
TEST(DnsCstorageIter, VerifyAfterFlippedBytes) {
  Store st(dns_cstorage_init(2048));
  ASSERT_TRUE(st);
  uint64_t pos = 0;
  ASSERT_EQ(dns_cstorage_put(st.get(), "alpha", 5, "data", 4, 60, &pos, kNow), 0);
  ASSERT_EQ(Put(st.get(), "beta", "data", 60, kNow), 0);
  EXPECT_EQ(dns_cstorage_verify(st.get()), 0);
  dns_cstorage_iter it;
  ASSERT_EQ(dns_cstorage_iter_init(&it, st.get(), kNow), 1);
  ASSERT_EQ(it.dnscsi_pos, pos);
  const void* key = nullptr;
  uint16_t klen = 0;
  ASSERT_EQ(dns_cstorage_iter_get(&it, st.get(), &key, &klen, nullptr, nullptr, nullptr), 0);
  unsigned char* rec = const_cast<unsigned char*>(static_cast<const unsigned char*>(key)) - DNS_CS_HSIZ;
  rec[12] ^= 0x55;  // deadline
  EXPECT_EQ(dns_cstorage_verify(st.get()), 0);
  rec[4] ^= 0x01;  // link
  EXPECT_EQ(dns_cstorage_verify(st.get()), -1);
  rec[4] ^= 0x01;
  rec[6] ^= 0x40;  // key length: the record runs past the writer
  EXPECT_EQ(dns_cstorage_verify(st.get()), -1);
}

}  // namespace
