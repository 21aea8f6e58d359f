// Built-in top-level-domain list and the TLD check.
#include "qelsdk_tld.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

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
// compares it with the few names in its probe run. Slots hold the key's
// index plus one; 0 is empty. The table is at most half full, so every
// probe run ends at an empty slot.
constexpr unsigned kHashBits = 14;
constexpr unsigned kHashSlots = 1u << kHashBits;
static_assert(kTldListCount * 2 <= kHashSlots, "TLD hash table must stay at most half full");
static_assert(kTldListCount < 65535, "TLD hash slots hold 16-bit key numbers");

// Little-endian load of n (4 or 8) bytes; byte by byte while the compiler
// evaluates the table, one load at run time.
constexpr uint64_t Load(const unsigned char *p, unsigned n) {
  if (std::is_constant_evaluated()) {
    uint64_t v = 0;
    for (unsigned i = n; i-- > 0;) v = v << 8 | p[i];
    return v;
  }
  if (n == 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The hash reads at most two overlapping words of the key (its first and
// last eight or four bytes, or three single bytes of a shorter key) and its
// length, so its cost does not grow with the name. Every byte of a key up
// to 16 bytes long takes part.
constexpr uint32_t HashKey(const unsigned char *key, unsigned klen) {
  uint64_t a = 0, b = 0;
  if (klen >= 8) {
    a = Load(key, 8);
    b = Load(key + klen - 8, 8);
  } else if (klen >= 4) {
    a = Load(key, 4);
    b = Load(key + klen - 4, 4);
  } else if (klen > 0) {
    a = key[0] | static_cast<uint64_t>(key[klen / 2]) << 8 | static_cast<uint64_t>(key[klen - 1]) << 16;
  }
  uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull) ^ klen) * 0xFF51AFD7ED558CCDull;
  return static_cast<uint32_t>(h >> (64 - kHashBits));
}

// Equality of two texts of klen bytes, by the same words the hash reads
// where those cover the whole text.
constexpr bool SameText(const unsigned char *a, const unsigned char *b, unsigned klen) {
  if (!std::is_constant_evaluated()) {
    if (klen >= 8 && klen <= 16)
      return Load(a, 8) == Load(b, 8) && Load(a + klen - 8, 8) == Load(b + klen - 8, 8);
    if (klen >= 4 && klen < 8)
      return Load(a, 4) == Load(b, 4) && Load(a + klen - 4, 4) == Load(b + klen - 4, 4);
    if (klen > 16) return std::memcmp(a, b, klen) == 0;
    // Up to three bytes: the first, middle and last cover them all.
    return klen == 0 || (a[0] == b[0] && a[klen / 2] == b[klen / 2] && a[klen - 1] == b[klen - 1]);
  }
  for (unsigned i = 0; i < klen; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

constexpr unsigned MaxKeyLength() {
  unsigned m = 0;
  for (unsigned i = 0; i < kTldListCount; ++i) {
    const unsigned len = qelsdk_tld_list_keys[qelsdk_tld_list_table[i]];
    if (len > m) m = len;
  }
  return m;
}
constexpr unsigned kMaxKeyLength = MaxKeyLength();

struct TldHash {
  uint16_t slot[kHashSlots] = {};
  // extended[i]: some listed name is a label, a dot and key i; when not,
  // no name longer than key i ends in it and the walk below stops there.
  bool extended[kTldListCount] = {};
};

constexpr int FindIn(const TldHash &t, const unsigned char *key, unsigned klen) {
  if (klen == 0 || klen > kMaxKeyLength) return -1;
  unsigned pos = HashKey(key, klen);
  for (;;) {
    const unsigned n = t.slot[pos];
    if (n == 0) return -1;
    const unsigned off = qelsdk_tld_list_table[n - 1];
    if (qelsdk_tld_list_keys[off] == klen && SameText(qelsdk_tld_list_keys + off + 1, key, klen))
      return static_cast<int>(n - 1);
    pos = (pos + 1) & (kHashSlots - 1);
  }
}

constexpr TldHash BuildHash() {
  TldHash t;
  for (unsigned i = 0; i < kTldListCount; ++i) {
    const unsigned off = qelsdk_tld_list_table[i];
    unsigned pos = HashKey(qelsdk_tld_list_keys + off + 1, qelsdk_tld_list_keys[off]);
    while (t.slot[pos] != 0) pos = (pos + 1) & (kHashSlots - 1);
    t.slot[pos] = static_cast<uint16_t>(i + 1);
  }
  for (unsigned i = 0; i < kTldListCount; ++i) {
    const unsigned off = qelsdk_tld_list_table[i];
    const unsigned len = qelsdk_tld_list_keys[off];
    const unsigned char *key = qelsdk_tld_list_keys + off + 1;
    for (unsigned k = 0; k < len; ++k) {
      if (key[k] != '.') continue;
      const int suffix = FindIn(t, key + k + 1, len - k - 1);
      if (suffix >= 0) t.extended[suffix] = true;
      break;
    }
  }
  return t;
}

constexpr TldHash kTldHash = BuildHash();

// Index of the listed name text[0..len), or -1.
int Find(const char *text, unsigned len) {
  return FindIn(kTldHash, reinterpret_cast<const unsigned char *>(text), len);
}

// The eight bytes at p as a number, the byte at p lowest, whatever the
// machine's byte order.
uint64_t LoadLowFirst(const char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The top bit of every byte of x that is a dot, no other bit: exact per
// byte, no carry crosses from one byte into the next.
uint64_t DotBytes(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  const uint64_t v = x ^ 0x2e2e2e2e2e2e2e2eull;
  return ~(((v & kLow7) + kLow7) | v | kLow7);
}

// Start of the label that ends at domain[end): just after the dot in front
// of it, or 0. domain[0..avail) may be read (end <= avail). Reads eight
// bytes at a time from the end backwards; a last window shorter than eight
// bytes is read as the first eight of the text with the bytes from `end`
// on masked off, or byte by byte when the text is shorter than eight.
// Labels are short, so most searches take one or two windows.
[[gnu::always_inline]] inline unsigned LabelStart(const char *domain, unsigned end,
                                                  unsigned avail) {
  unsigned at = end;
  while (at >= 8) {
    const uint64_t dots = DotBytes(LoadLowFirst(domain + at - 8));
    if (dots != 0) return at - 8 + static_cast<unsigned>(63 - __builtin_clzll(dots)) / 8 + 1;
    at -= 8;
  }
  if (at == 0) return 0;
  if (avail >= 8) {
    const uint64_t dots = DotBytes(LoadLowFirst(domain)) & ((uint64_t{1} << (8 * at)) - 1);
    return dots != 0 ? static_cast<unsigned>(63 - __builtin_clzll(dots)) / 8 + 1 : 0;
  }
  while (at > 0 && domain[at - 1] != '.') --at;
  return at;
}

}  // namespace

extern "C" QELSDK_API int qelsdk_tld_list_nsearch(const char *key, unsigned klen) {
  if (key == nullptr || klen > kMaxKey) return 0;
  return Find(key, klen) >= 0 ? 1 : 0;
}

extern "C" QELSDK_API int qelsdk_tld_list_search(const char *key) {
  if (key == nullptr) return 0;
  // Never reads more than one byte past the longest possible key.
  const size_t len = strnlen(key, kMaxKey + 1);
  if (len > kMaxKey) return 0;
  return qelsdk_tld_list_nsearch(key, static_cast<unsigned>(len));
}

namespace {

// The built-in check, inlined into both entry points so that a check
// through the handle runs in one frame.
[[gnu::always_inline]] inline int CheckBuiltIn(const char *domain, unsigned dom_len,
                                               unsigned *predomain_len) {
  if (predomain_len) *predomain_len = 0;
  if (domain == nullptr || dom_len == 0 || domain[0] == '\0') return QELSDK_CTLD_INVPARAM;
  if (dom_len > kMaxDomain) return QELSDK_CTLD_TOOLONG;

  unsigned len = dom_len;
  if (domain[len - 1] == '.') --len;

  // start: offset of the current (listed) suffix, the last label first;
  // key: its index in the list.
  unsigned start = LabelStart(domain, len, dom_len);
  if (start == 0) return Find(domain, len) >= 0 ? QELSDK_CTLD_PURETLD : QELSDK_CTLD_INVFMT;
  if (len - start > kMaxLabel) return QELSDK_CTLD_INVFMT;
  int key = Find(domain + start, len - start);
  if (key < 0) return QELSDK_CTLD_INVTLD;

  // Extend the suffix one label at a time. Each pass moves `start` left by at
  // least one byte, so the walk ends within dom_len steps.
  for (;;) {
    const unsigned dot = start - 1;  // the dot in front of the suffix
    if (dot == 0) return QELSDK_CTLD_ISTLD;
    // The candidate: the label in front of the dot, the dot and the suffix.
    // Two dots in a row leave the label empty: the candidate starts at the
    // dot, which no listed name does, so it is the registrable name. A
    // suffix that no listed name extends needs no look-up.
    const unsigned candidate = LabelStart(domain, dot, dom_len);
    if (dot - candidate > kMaxLabel) return QELSDK_CTLD_INVFMT;
    key = kTldHash.extended[key] ? Find(domain + candidate, len - candidate) : -1;
    if (key < 0) {
      if (predomain_len) *predomain_len = candidate;
      return QELSDK_CTLD_OK;
    }
    if (candidate == 0) return QELSDK_CTLD_ISTLD;
    start = candidate;
  }
}

}  // namespace

extern "C" QELSDK_API int qelsdk_check_tld_internal(const char *domain, unsigned dom_len,
                                                    unsigned *predomain_len) {
  return CheckBuiltIn(domain, dom_len, predomain_len);
}

namespace {

// The check with the host's callback asked first, out of line: without a
// callback the check is a tail call of the built-in one.
[[gnu::noinline]] int CheckWithCallback(qel_sdk *qelsdk, const char *domain, unsigned dom_len,
                                        unsigned *predomain_len) {
  const int rc = qelsdk->check_tld_callback(qelsdk->utldcontext, domain, dom_len, predomain_len);
  if (rc != QELSDK_CTLD_INVTLD) return rc;
  return qelsdk_check_tld_internal(domain, dom_len, predomain_len);
}

}  // namespace

extern "C" QELSDK_API int qelsdk_check_tld(qel_sdk *qelsdk, const char *domain, unsigned dom_len,
                                           unsigned *predomain_len) {
  if (qelsdk != nullptr && qelsdk->check_tld_callback != nullptr)
    return CheckWithCallback(qelsdk, domain, dom_len, predomain_len);
  return CheckBuiltIn(domain, dom_len, predomain_len);
}
