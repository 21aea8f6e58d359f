// Hash tables of the C base library: STAT_HASHTABLE insert (with eviction
// once full) and search, and qelsdk_hashtable insert and search, in ns per
// operation over fixed, seeded token-like keys.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qelsdk_hashtable.h"
#include "stat_hashtable.h"

namespace {

#if !defined(NDEBUG) || !defined(__OPTIMIZE__)
// Times two hash tables with different calling conventions: STAT_HASHTABLE takes key bytes with a
// 16-bit length, qelsdk_hashtable takes pointers to strings along with hash and equality
// callbacks. All keys come from one seeded generator and are made before timing starts. The search
// benchmarks also fill their table beforehand, then alternate between present keys and keys from
// another seed. BM_ChainedInsert alone builds and destroys its table inside the timed loop.
const bool kWarned = [] {
  // Runs during static initialisation, so the warning appears before any result, and on stderr,
  // apart from results written to stdout.
  std::fprintf(stderr, "WARNING: built without optimisation or with assertions; "
                       "timings are not representative\n");
  return true;
}();
#endif

// Feature byte plus token text, as the statistics tables key them.
std::vector<std::string> MakeKeys(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The first byte is 1 to 200, never zero, and 4 to 23 letters follow, so a key has 5 to 24
    // bytes. Duplicates are not filtered out.
    std::string k(1, static_cast<char>(1 + rng() % 200));
    size_t len = 4 + rng() % 20;
    for (size_t j = 0; j < len; ++j) k += static_cast<char>('a' + rng() % 26);
    keys.push_back(std::move(k));
  }
  return keys;
}

// Returns 0 for equal keys and 1 otherwise, with no ordering. Testing the lengths first keeps
// memcmp within both keys.
int Compare(void *, const void *k1, uint16_t l1, const void *k2, uint16_t l2) {
  return (l1 == l2 && std::memcmp(k1, k2, l1) == 0) ? 0 : 1;
}

// Inserts into a table of `capacity` items; past the capacity every insert
// evicts from the lowest range.
void BM_ShashInsert(benchmark::State &state) {
  const unsigned capacity = static_cast<unsigned>(state.range(0));
  // Twice as many keys as the table holds: with 2048 items, 4096 keys take turns, so later passes
  // keep meeting keys that are no longer present.
  std::vector<std::string> keys = MakeKeys(capacity * 2, 1);
  STAT_HASHTABLE t;
  if (shash_init(&t, capacity, 8, Compare, nullptr, 0) != 0) {
    state.SkipWithError("shash_init failed");
    return;
  }
  std::mt19937 rng(2);
  size_t i = 0;
  for (auto _ : state) {
    std::string &k = keys[i];
    // The range argument stays within 0 to 7, below the 8 given to shash_init. Its random draw is
    // part of the measured time.
    PSTAT_HASHITEM p = shash_insert(&t, k.data(), static_cast<uint16_t>(k.size()),
                                    static_cast<rindex_t>(rng() % 8));
    benchmark::DoNotOptimize(p);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  shash_destroy(&t);
}
BENCHMARK(BM_ShashInsert)->Arg(2048)->Arg(65536);

// Searches a full table; half the probes hit.
void BM_ShashSearch(benchmark::State &state) {
  const unsigned capacity = static_cast<unsigned>(state.range(0));
  std::vector<std::string> keys = MakeKeys(capacity, 3);
  std::vector<std::string> misses = MakeKeys(capacity, 4);
  STAT_HASHTABLE t;
  if (shash_init(&t, capacity, 8, Compare, nullptr, 0) != 0) {
    state.SkipWithError("shash_init failed");
    return;
  }
  // Inserts no more than the capacity, all with the same range, so filling the table evicts
  // nothing.
  for (std::string &k : keys) shash_insert(&t, k.data(), static_cast<uint16_t>(k.size()), 1);
  size_t i = 0;
  for (auto _ : state) {
    // Even steps probe a stored key and odd ones a miss: i = 4 reads keys[2], i = 5 reads
    // misses[2]. The wrap at twice the key count keeps i >> 1 in bounds.
    const std::string &k = (i & 1) ? misses[i >> 1] : keys[i >> 1];
    benchmark::DoNotOptimize(shash_search(&t, k.data(), static_cast<uint16_t>(k.size())));
    if (++i == 2 * keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  shash_destroy(&t);
}
BENCHMARK(BM_ShashSearch)->Arg(2048)->Arg(65536);

// FNV-1a over the bytes, wrapping modulo 2^32. Reading them as unsigned char matters because the
// first byte can exceed 127 and must not be sign-extended.
unsigned HashString(void *v) {
  const std::string *s = static_cast<std::string *>(v);
  unsigned h = 2166136261u;
  for (unsigned char c : *s) h = (h ^ c) * 16777619u;
  return h;
}
// Nonzero means equal, the reverse of Compare above.
int EqualString(void *a, void *b) {
  return *static_cast<std::string *>(a) == *static_cast<std::string *>(b);
}

// Inserts `n` keys into a fresh table per batch (growth included).
void BM_ChainedInsert(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<std::string> keys = MakeKeys(n, 5);
  for (auto _ : state) {
    QELSDK_HASHTABLE h = qelsdk_hashtable_create(0, HashString, EqualString, 0);
    // Passes the address of each string, so the vector must not be resized while the table is in
    // use.
    for (std::string &k : keys) qelsdk_hashtable_insert(h, &k);
    benchmark::DoNotOptimize(qelsdk_hashtable_count(h));
    qelsdk_hashtable_destroy(h);
  }
  // Counts keys, not batches, so the cost of creating and destroying the table is spread over the
  // n inserts.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_ChainedInsert)->Arg(1024)->Arg(65536);

void BM_ChainedSearch(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<std::string> keys = MakeKeys(n, 6);
  std::vector<std::string> misses = MakeKeys(n, 7);
  // Given n as its size at creation, unlike the table in BM_ChainedInsert, which starts from 0.
  QELSDK_HASHTABLE h = qelsdk_hashtable_create(static_cast<unsigned>(n), HashString, EqualString, 0);
  for (std::string &k : keys) qelsdk_hashtable_insert(h, &k);
  size_t i = 0;
  for (auto _ : state) {
    std::string &k = (i & 1) ? misses[i >> 1] : keys[i >> 1];
    benchmark::DoNotOptimize(qelsdk_hashtable_search(h, &k));
    if (++i == 2 * n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  qelsdk_hashtable_destroy(h);
}
BENCHMARK(BM_ChainedSearch)->Arg(1024)->Arg(65536);

}  // namespace
