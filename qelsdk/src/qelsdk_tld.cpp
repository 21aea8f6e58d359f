// Built-in top-level-domain list and the TLD check.
#include "qelsdk_tld.h"

#include <cstdint>
#include <cstring>

#include "qelsdk_internal.h"

namespace {

#include "qelsdk_tld_table.inc"

constexpr unsigned kMaxKey = 255;
constexpr unsigned kMaxLabel = 63;
constexpr unsigned kMaxDomain = 255;

// Byte-wise order over the common length, a shorter key first when it is a
// prefix of the other: the order the generator sorted the table in.
constexpr int CompareKeys(const unsigned char *a, unsigned alen,
                          const unsigned char *b, unsigned blen) {
  const unsigned n = alen < blen ? alen : blen;
  for (unsigned i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

constexpr bool TableIsSorted() {
  for (unsigned i = 0; i < kTldListCount; ++i) {
    const unsigned off = qelsdk_tld_list_table[i];
    if (off >= kTldListKeysSize) return false;
    const unsigned len = qelsdk_tld_list_keys[off];
    if (len == 0 || off + 1 + len > kTldListKeysSize) return false;
    if (i > 0) {
      const unsigned prev = qelsdk_tld_list_table[i - 1];
      if (CompareKeys(qelsdk_tld_list_keys + prev + 1, qelsdk_tld_list_keys[prev],
                      qelsdk_tld_list_keys + off + 1, len) >= 0) {
        return false;
      }
    }
  }
  return true;
}
static_assert(TableIsSorted(), "TLD table must be strictly sorted and in bounds");

// Membership is answered by an open-addressing hash table over the sorted
// key list, built at compile time: a look-up hashes the key once and
// compares it with the few names in its probe run, instead of the dozen
// scattered key reads a binary search over 5,000 names costs. Slots hold the
// key's index plus one; 0 is empty. The table is at most half full, so every
// probe run ends at an empty slot.
constexpr unsigned kHashSlots = 16384;
static_assert(kTldListCount * 2 <= kHashSlots, "TLD hash table must stay at most half full");
static_assert(kTldListCount < 65535, "TLD hash slots hold 16-bit key numbers");

// FNV-1a over the key's bytes taken from the last to the first: the check
// below extends a suffix of the domain to the left one label at a time, and
// each longer suffix's hash continues the shorter one's.
constexpr uint32_t kHashBasis = 2166136261u;
constexpr uint32_t HashStep(uint32_t h, unsigned char c) { return (h ^ c) * 16777619u; }

constexpr uint32_t HashKey(const unsigned char *key, unsigned klen) {
  uint32_t h = kHashBasis;
  for (unsigned i = klen; i-- > 0;) h = HashStep(h, key[i]);
  return h;
}

struct TldHash {
  uint16_t slot[kHashSlots] = {};
};

constexpr TldHash BuildHash() {
  TldHash t;
  for (unsigned i = 0; i < kTldListCount; ++i) {
    const unsigned off = qelsdk_tld_list_table[i];
    unsigned pos = HashKey(qelsdk_tld_list_keys + off + 1, qelsdk_tld_list_keys[off]) &
                   (kHashSlots - 1);
    while (t.slot[pos] != 0) pos = (pos + 1) & (kHashSlots - 1);
    t.slot[pos] = static_cast<uint16_t>(i + 1);
  }
  return t;
}

constexpr TldHash kTldHash = BuildHash();

// `hash` is HashKey(key, klen).
bool ListSearch(const unsigned char *key, unsigned klen, uint32_t hash) {
  unsigned pos = hash & (kHashSlots - 1);
  for (;;) {
    const unsigned n = kTldHash.slot[pos];
    if (n == 0) return false;
    const unsigned off = qelsdk_tld_list_table[n - 1];
    if (qelsdk_tld_list_keys[off] == klen &&
        std::memcmp(qelsdk_tld_list_keys + off + 1, key, klen) == 0) {
      return true;
    }
    pos = (pos + 1) & (kHashSlots - 1);
  }
}

bool Listed(const char *text, unsigned len, uint32_t hash) {
  return ListSearch(reinterpret_cast<const unsigned char *>(text), len, hash);
}

bool Listed(const char *text, unsigned len) {
  return Listed(text, len, HashKey(reinterpret_cast<const unsigned char *>(text), len));
}

// Moves `*start` left over the label in front of it (up to a dot or the
// beginning), extending `*hash` over the bytes it passes.
void ExtendOverLabel(const char *domain, unsigned *start, uint32_t *hash) {
  unsigned i = *start;
  uint32_t h = *hash;
  while (i > 0 && domain[i - 1] != '.') {
    --i;
    h = HashStep(h, static_cast<unsigned char>(domain[i]));
  }
  *start = i;
  *hash = h;
}

}  // namespace

extern "C" QELSDK_API int qelsdk_tld_list_nsearch(const char *key, unsigned klen) {
  if (key == nullptr || klen > kMaxKey) return 0;
  return Listed(key, klen) ? 1 : 0;
}

extern "C" QELSDK_API int qelsdk_tld_list_search(const char *key) {
  if (key == nullptr) return 0;
  // Never reads more than one byte past the longest possible key.
  const size_t len = strnlen(key, kMaxKey + 1);
  if (len > kMaxKey) return 0;
  return qelsdk_tld_list_nsearch(key, static_cast<unsigned>(len));
}

extern "C" QELSDK_API int qelsdk_check_tld_internal(const char *domain, unsigned dom_len,
                                                    unsigned *predomain_len) {
  if (predomain_len) *predomain_len = 0;
  if (domain == nullptr || dom_len == 0 || domain[0] == '\0') return QELSDK_CTLD_INVPARAM;
  if (dom_len > kMaxDomain) return QELSDK_CTLD_TOOLONG;

  unsigned len = dom_len;
  if (domain[len - 1] == '.') --len;

  // start: offset of the current (listed) suffix; the last label first.
  // hash: HashKey of domain[start..len), grown with the suffix.
  unsigned start = len;
  uint32_t hash = kHashBasis;
  ExtendOverLabel(domain, &start, &hash);
  if (start == 0) {
    return Listed(domain, len, hash) ? QELSDK_CTLD_PURETLD : QELSDK_CTLD_INVFMT;
  }
  if (len - start > kMaxLabel) return QELSDK_CTLD_INVFMT;
  if (!Listed(domain + start, len - start, hash)) return QELSDK_CTLD_INVTLD;

  // Extend the suffix one label at a time. Each pass moves `start` left by at
  // least one byte, so the walk ends within dom_len steps.
  for (;;) {
    const unsigned dot = start - 1;  // the dot in front of the suffix
    if (dot == 0) return QELSDK_CTLD_ISTLD;
    // The candidate: the label in front of the dot, the dot and the suffix.
    // Two dots in a row leave the label empty: the candidate starts at the
    // dot, which no listed name does, so it is the registrable name.
    unsigned candidate = dot;
    hash = HashStep(hash, '.');
    ExtendOverLabel(domain, &candidate, &hash);
    if (dot - candidate > kMaxLabel) return QELSDK_CTLD_INVFMT;
    if (!Listed(domain + candidate, len - candidate, hash)) {
      if (predomain_len) *predomain_len = candidate;
      return QELSDK_CTLD_OK;
    }
    if (candidate == 0) return QELSDK_CTLD_ISTLD;
    start = candidate;
  }
}

extern "C" QELSDK_API int qelsdk_check_tld(qel_sdk *qelsdk, const char *domain, unsigned dom_len,
                                           unsigned *predomain_len) {
  if (qelsdk != nullptr && qelsdk->check_tld_callback != nullptr) {
    const int rc = qelsdk->check_tld_callback(qelsdk->utldcontext, domain, dom_len, predomain_len);
    if (rc != QELSDK_CTLD_INVTLD) return rc;
  }
  return qelsdk_check_tld_internal(domain, dom_len, predomain_len);
}
