// The suffix list of the obfuscated-domain check: single top-level labels
// and registry suffixes under them, searched by exact text.
#include <algorithm>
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

// Byte-wise order over the common length, a shorter key first.
int Compare(const char *a, unsigned alen, const char *b, unsigned blen) {
  const int c = std::memcmp(a, b, std::min(alen, blen));
  if (c != 0) return c;
  return alen < blen ? -1 : alen > blen ? 1 : 0;
}

}  // namespace

extern "C" {

int obf_ambiguous_tld_nsearch(const char *text, unsigned len) {
  if (text == nullptr || len >= kMaxKey) return 0;
  unsigned lo = 0;
  unsigned hi = kCount;
  while (lo < hi) {
    const unsigned mid = lo + (hi - lo) / 2;
    const int c = Compare(kSuffixes[mid].text, kSuffixes[mid].len, text, len);
    if (c == 0) return 1;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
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
