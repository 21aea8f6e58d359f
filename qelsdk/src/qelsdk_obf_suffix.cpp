// The suffix list of the obfuscated-domain check: single top-level labels
// and registry suffixes under them, searched by exact text.
#include <cstdint>
#include <cstring>

#include "qelsdk_obf_internal.h"

namespace {

struct Suffix {
  unsigned char len;
  const char *text;
};

constexpr Suffix kSuffixes[] = {
#include "qelsdk_obf_suffix_table.inc"
};
constexpr unsigned kCount = sizeof(kSuffixes) / sizeof(kSuffixes[0]);
// Keys of this many bytes or more are never listed.
constexpr unsigned kMaxKey = 256;

// FNV-1a over the key's bytes.
uint32_t Hash(const char *text, unsigned len) {
  uint32_t h = 2166136261u;
  for (unsigned i = 0; i < len; ++i) {
    h ^= static_cast<unsigned char>(text[i]);
    h *= 16777619u;
  }
  return h;
}

// Open addressing over the list, built on first use: each slot holds an
// entry's index plus one, or 0. Candidates are looked up by the hundred per
// message, which a binary search over the 1,582 keys made a dozen memcmp
// calls each.
constexpr unsigned kSlots = 4096;
static_assert(kSlots >= 2 * kCount, "the table stays at most half full");

struct Index {
  uint16_t slot[kSlots] = {};
  Index() {
    for (unsigned i = 0; i < kCount; ++i) {
      unsigned at = Hash(kSuffixes[i].text, kSuffixes[i].len) & (kSlots - 1);
      while (slot[at] != 0) at = (at + 1) & (kSlots - 1);
      slot[at] = static_cast<uint16_t>(i + 1);
    }
  }
};

const Index &Slots() {
  static const Index index;
  return index;
}

}  // namespace

extern "C" {

int obf_ambiguous_tld_nsearch(const char *text, unsigned len) {
  if (text == nullptr || len >= kMaxKey) return 0;
  const Index &index = Slots();
  for (unsigned at = Hash(text, len) & (kSlots - 1); index.slot[at] != 0;
       at = (at + 1) & (kSlots - 1)) {
    const Suffix &e = kSuffixes[index.slot[at] - 1];
    if (e.len == len && std::memcmp(e.text, text, len) == 0) return 1;
  }
  return 0;
}

int obf_ambiguous_tld_search(const char *text) {
  if (text == nullptr) return 0;
  const size_t len = strnlen(text, kMaxKey);
  return obf_ambiguous_tld_nsearch(text, static_cast<unsigned>(len));
}

unsigned obf_ambiguous_tld_count(void) { return kCount; }

const char *obf_ambiguous_tld_entry(unsigned n, unsigned *len) {
  if (n >= kCount) return nullptr;
  if (len != nullptr) *len = kSuffixes[n].len;
  return kSuffixes[n].text;
}

}  // extern "C"
