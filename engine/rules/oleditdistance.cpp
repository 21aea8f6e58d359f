#include "rules/oleditdistance.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Orlinde {

// Bytes above 0x7F are ISO-8859-1 characters.
const unsigned char OLEditDistance::m_listUnique[kFoldRows][kFoldRowBytes] = {
    {0, '`', '?', '.', '-', '_', '^', '&', '=', '%', ' ', '\'', '*', ';', ',', ':'},
    {'a', '4', '@', 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xAA, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5},
    {'b', '8', 0xDF},
    {'c', 0xC7, 0xE7, 0xA2, 0xA9},
    {'d', 0xD0},
    {'e', '3', 0xC8, 0xC9, 0xCA, 0xCB, 0xE8, 0xE9, 0xEA, 0xEB},
    {'f'},
    {'g', '6'},
    {'h'},
    {'i', '|', '1', '!', 0xCC, 0xCD, 0xCE, 0xCF, 0xEC, 0xED, 0xEE, 0xEF, 0xA6},
    {'j'},
    {'k'},
    {'l', 0xA3},
    {'m'},
    {'n', 0xD1, 0xF1},
    {'o', '0', 0xB0, 0xBA, 0xD8, 0xF8, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6},
    {'p', 0xDE},
    {'q'},
    {'r', 0xAE},
    {'s', '5', '$', 0xA7},
    {'t', '+'},
    {'u', 0xB5, 0xD9, 0xDA, 0xDB, 0xDC, 0xF9, 0xFA, 0xFB, 0xFC},
    {'v'},
    {'w'},
    {'x', 0xD7},
    {'y', 0xA5, 0xDD, 0xFD, 0xFF},
    {'z'},
};

// The deep fold also drops brackets, slashes and signs, and reads "|" as l.
const unsigned char OLEditDistance::m_listLiteUnique[kFoldRows][kFoldRowBytes] = {
    {0, '`', '?', '.', '-', '_', '^', '&', '=', '%', ' ', '\'', '*', ';', ',', ':',
     '$', '+', '!', '\\', '/', '[', ']', '(', ')', 0x92},
    {'a', '4', '@', 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xAA, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5},
    {'b', '8', 0xDF},
    {'c', 0xC7, 0xE7, 0xA2, 0xA9},
    {'d', 0xD0},
    {'e', '3', 0xC8, 0xC9, 0xCA, 0xCB, 0xE8, 0xE9, 0xEA, 0xEB},
    {'f'},
    {'g', '6'},
    {'h'},
    {'i', '1', 0xCC, 0xCD, 0xCE, 0xCF, 0xEC, 0xED, 0xEE, 0xEF, 0xA6},
    {'j'},
    {'k'},
    {'l', 0xA3, '|'},
    {'m'},
    {'n', 0xD1, 0xF1},
    {'o', '0', 0xB0, 0xBA, 0xD8, 0xF8, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6},
    {'p', 0xDE},
    {'q'},
    {'r', 0xAE},
    {'s', '5', 0xA7},
    {'t'},
    {'u', 0xB5, 0xD9, 0xDA, 0xDB, 0xDC, 0xF9, 0xFA, 0xFB, 0xFC},
    {'v'},
    {'w'},
    {'x', 0xD7},
    {'y', 0xA5, 0xDD, 0xFD, 0xFF},
    {'z'},
};

namespace {

// Glyph pairs drawn to look like one letter; lookup() rewrites each once.
constexpr std::string_view kGlyphs[][2] = {
    {"/\\", "a"}, {"rn", "m"},    {"/\\/\\", "m"}, {"/V\\", "m"}, {"|\\|", "n"},
    {"()", "o"},  {"[]", "o"},    {"\\/", "v"},    {"\\./", "v"}, {"\\/\\/", "w"},
    {"VV", "w"},  {"><", "x"},    {"}{", "x"},
};

// The screen finds glyphs by their first two bytes.
static_assert([] {
  for (const auto& glyph : kGlyphs) {
    if (glyph[0].size() < 2 || glyph[1].size() != 1) return false;
  }
  return true;
}());

// A bit per different first byte of the glyphs (at most 16 of them).
constexpr auto kFirstByteBit = [] {
  std::array<uint16_t, 256> bits{};
  uint16_t next = 1;
  for (const auto& glyph : kGlyphs) {
    const auto b = static_cast<unsigned char>(glyph[0][0]);
    if (bits[b] == 0) {
      bits[b] = next;
      next = static_cast<uint16_t>(next << 1);
    }
  }
  return bits;
}();

// The glyphs of each first-byte bit, bit k for the k-th glyph.
constexpr auto kGlyphsOfBit = [] {
  std::array<uint32_t, 16> masks{};
  for (size_t k = 0; k < std::size(kGlyphs); ++k) {
    const uint16_t bit = kFirstByteBit[static_cast<unsigned char>(kGlyphs[k][0][0])];
    masks[static_cast<size_t>(std::countr_zero(bit))] |= uint32_t{1} << k;
  }
  return masks;
}();

// Bit k set: the k-th glyph begins with a byte whose kFirstByteBit is in
// `present`.
uint32_t GlyphsOf(unsigned present) {
  uint32_t glyphs = 0;
  for (unsigned bits = present; bits != 0; bits &= bits - 1) {
    glyphs |= kGlyphsOfBit[static_cast<size_t>(std::countr_zero(bits))];
  }
  return glyphs;
}

// Replaces the first occurrence of `from` by `to`; true when there was one.
bool ReplaceFirst(std::string& text, std::string_view from, std::string_view to) {
  const size_t pos = std::string_view(text).find(from);
  if (pos == std::string::npos) return false;
  text.replace(pos, from.size(), to);
  return true;
}

// The glyph rewrites of a token: each glyph whose first byte is among
// `present` (kFirstByteBit of the token's bytes) is rewritten once where it
// first appears, in list order, in a copy of `given` made at the first
// glyph found. Returns the rewrites made; `rewritten` is left alone when
// there is none.
int RewriteGlyphs(std::string_view given, unsigned present, std::string& rewritten) {
  int count = 0;
  for (uint32_t candidates = GlyphsOf(present); candidates != 0; candidates &= candidates - 1) {
    const auto& glyph = kGlyphs[std::countr_zero(candidates)];
    if (count == 0) {
      if (given.find(glyph[0]) == std::string_view::npos) continue;
      rewritten.assign(given);
    }
    if (ReplaceFirst(rewritten, glyph[0], glyph[1])) ++count;
  }
  return count;
}

constexpr float kInfinity = 1e10f;
constexpr int kSide = OLEditDistance::kMaxWordLength + 1;
constexpr int kPathLengths = 2 * OLEditDistance::kMaxWordLength + 2;
constexpr size_t kTableEntries = static_cast<size_t>(kSide) * kSide * kPathLengths;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The distance table of the calling thread (about 73 KB), allocated once per
// thread and reused by every distance it computes.
float* DistanceTable() {
  thread_local std::vector<float> table(kTableEntries);
  return table.data();
}

// The bit of a word length in OLEditDistance::lengthMask_.
uint64_t LengthBit(size_t length) { return uint64_t{1} << (length < 63 ? length : 63); }

// The screen bits of the letters a to z.
constexpr uint64_t kLetterBits = (uint64_t{1} << 26) - 1;

// The bits of OLEditDistance::lengthMask_ form that a word of `lowest` to
// `highest` bytes may have.
uint64_t LengthBits(size_t lowest, size_t highest) {
  const unsigned low = static_cast<unsigned>(std::min<size_t>(lowest, 63));
  const unsigned high = static_cast<unsigned>(std::min<size_t>(highest, 63));
  const uint64_t upTo = high == 63 ? ~uint64_t{0} : (uint64_t{1} << (high + 1)) - 1;
  return upTo & ~((uint64_t{1} << low) - 1);
}

// Removes one letter of the first doubled letter, for each of a to z.
// Removing one of two equal letters neither makes nor breaks a pair of
// another letter, so one pass from the left finds each letter's first
// pair in the text as it stands when that letter's turn comes.
void DropFirstDoubles(std::string& text) {
  const size_t n = text.size();
  // Nothing before the first pair changes: the copying starts there.
  size_t first = 0;
  while (first + 1 < n && !(text[first] == text[first + 1] && text[first] >= 'a' && text[first] <= 'z'))
    ++first;
  if (first + 1 >= n) return;
  uint32_t done = 0;  // bit per letter whose pair was dropped
  size_t out = first;
  for (size_t i = first; i < n; ++i) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z' && i + 1 < n && text[i + 1] == c) {
      const uint32_t bit = 1u << (c - 'a');
      if ((done & bit) == 0) {
        done |= bit;
        continue;  // this letter of the pair is dropped
      }
    }
    text[out++] = c;
  }
  text.resize(out);
}

// Folds `token` through `map` into `out`: dropped bytes (image 0) and kept
// bytes that are not ASCII letters each add 1 to `count`. Returns those
// additions; `digits` receives the number of decimal digits. The form is
// written into `out` sized for the whole token and cut to its length at
// the end, so a byte costs a load, a store and two additions.
int Fold(const std::string& token, const unsigned char map[256], std::string& out,
         int& count, size_t& digits) {
  const size_t n = token.size();
  out.resize(n);
  const auto* in = reinterpret_cast<const unsigned char*>(token.data());
  char* const begin = out.data();
  char* at = begin;
  size_t added = 0;  // dropped bytes and kept bytes that are not ASCII letters
  size_t digitCount = 0;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char b = in[k];
    const unsigned char image = map[b];
    *at = static_cast<char>(image);
    at += image != 0 ? 1 : 0;
    added += (image == 0 || !IsAsciiLetter(b)) ? 1 : 0;
    digitCount += IsDigit(b) ? 1 : 0;
  }
  out.resize(static_cast<size_t>(at - begin));
  digits = digitCount;
  count += static_cast<int>(added);
  return static_cast<int>(added);
}

// A hash of a view eight bytes at a time: tokens are short, and the set
// below needs only a well-spread hash, not a stable one. A view of at most
// eight bytes is one 64-bit value (byte k at bits 8k), read with one load
// and a mask when `readable` (the bytes that may be read from the view's
// start, at least its size) reaches eight on a little-endian machine, and
// hashed with one multiplication. For a longer view the bytes after the
// last full eight are read as its last eight (overlapping), so the tail
// costs a load, not a loop.
size_t HashView(std::string_view view, size_t readable) {
  constexpr uint64_t kMultiplier = 0xFF51AFD7ED558CCDull;
  const size_t size = view.size();
  if (size <= 8) {
    uint64_t w = 0;
    if (std::endian::native == std::endian::little && readable >= 8) {
      std::memcpy(&w, view.data(), 8);
      if (size < 8) w &= (uint64_t{1} << (8 * size)) - 1;
    } else {
      for (size_t k = 0; k < size; ++k) w |= uint64_t{static_cast<unsigned char>(view[k])} << (8 * k);
    }
    const uint64_t h = (w ^ (size * 0x9E3779B97F4A7C15ull)) * kMultiplier;
    return static_cast<size_t>(h ^ (h >> 32));
  }
  uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
  const char* p = view.data();
  const auto load64 = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  uint64_t w = 0;
  size_t n = size;
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ load64(p)) * kMultiplier;
    h ^= h >> 32;
  }
  if (n != 0) w = load64(view.data() + size - 8);
  h = (h ^ w) * kMultiplier;
  h ^= h >> 29;
  h *= kMultiplier;
  return static_cast<size_t>(h ^ (h >> 32));
}

// Whether the n bytes at a and b are equal. A repeated token is compared
// in place, eight bytes at a time with the last eight read overlapping
// (or four, or byte by byte for fewer than four), not through a library
// call: most tokens are short.
bool SameBytes(const char* a, const char* b, size_t n) {
  const auto load64 = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  const auto load32 = [](const char* at) {
    uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
  };
  if (n >= 8) {
    for (size_t k = 0; k + 8 < n; k += 8) {
      if (load64(a + k) != load64(b + k)) return false;
    }
    return load64(a + n - 8) == load64(b + n - 8);
  }
  if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  for (size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// Finds the first separator of a token walk. For up to three separator
// bytes on a little-endian machine, eight bytes are tested at a time: a
// byte equal to a separator becomes zero after an exclusive or, and the
// lowest zero byte of a word is found exactly by the borrow test (bytes
// above it may be flagged wrongly, never bytes below it).
class SeparatorFinder {
 public:
  explicit SeparatorFinder(const std::string& separators) {
    unsigned largest = 0;
    for (const char c : separators) {
      table_[static_cast<unsigned char>(c)] = true;
      largest = std::max(largest, static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
    // Separators that are all control bytes or blanks (below 0x40) are
    // found with one test per eight bytes: the bytes below the largest
    // separator plus one.
    low_ = std::endian::native == std::endian::little && !separators.empty() && largest < 0x40;
    bound_ = kOnes * (largest + 1);
    wide_ = std::endian::native == std::endian::little && !separators.empty() &&
            separators.size() <= 3;
    // Fewer than three separators repeat the last one.
    for (size_t k = 0; k < 3 && !separators.empty(); ++k) {
      const char c = separators[std::min(k, separators.size() - 1)];
      splat_[k] = kOnes * static_cast<unsigned char>(c);
    }
  }
  bool isSeparator(char c) const { return table_[static_cast<unsigned char>(c)]; }
  // The first position in [from, size) whose byte is a separator, or size.
  size_t next(const char* data, size_t from, size_t size) const {
    size_t i = from;
    if (low_) {
      for (; i + 8 <= size; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        // Every byte below the bound is flagged, and a byte at or above it
        // only above a flagged one (by a borrow): the flags are taken in
        // order and each is checked in the table.
        for (uint64_t low = (w - bound_) & ~w & kHighs; low != 0; low &= low - 1) {
          const size_t at = i + static_cast<size_t>(std::countr_zero(low)) / 8;
          if (table_[static_cast<unsigned char>(data[at])]) return at;
        }
      }
    } else if (wide_) {
      for (; i + 8 <= size; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        const uint64_t found = zeroBytes(w ^ splat_[0]) | zeroBytes(w ^ splat_[1]) |
                               zeroBytes(w ^ splat_[2]);
        if (found != 0) return i + static_cast<size_t>(std::countr_zero(found)) / 8;
      }
    }
    while (i < size && !table_[static_cast<unsigned char>(data[i])]) ++i;
    return i;
  }

 private:
  static constexpr uint64_t kOnes = 0x0101010101010101ull;
  static constexpr uint64_t kHighs = 0x8080808080808080ull;
  static uint64_t zeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

  bool table_[256] = {};
  bool low_ = false;
  uint64_t bound_ = 0;
  bool wide_ = false;
  uint64_t splat_[3] = {};
};

// A set of views with open addressing in one array: no allocation per
// member. The viewed bytes must outlive the set. A slot is free while its
// data address is 0 (a member's never is).
//
// The array is kept per thread from set to set: a set notes the slots it
// fills and frees only those when it ends, so the next set of the thread
// starts on a free array without clearing it whole or allocating it. A set
// made while another one of the thread is alive (never, from Tokenize)
// uses an array of its own.
class ViewSet {
 public:
  explicit ViewSet(size_t expected) {
    Slots& kept = KeptSlots();
    slots_ = kept.busy ? &own_ : &kept;
    size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    if (slots_->capacity < capacity) slots_->allocate(capacity);
    // Taken only once nothing can throw: a set that is never made leaves
    // the kept array free for the next one.
    slots_->busy = true;
    setCapacity();
  }
  ~ViewSet() {
    Slots& s = *slots_;
    for (const size_t k : s.filled) s.array[k].data = 0;
    s.filled.clear();
    // A very large array is not kept for the thread's next texts.
    if (s.capacity > kKeptCapacity) s.release();
    s.busy = false;
  }
  ViewSet(const ViewSet&) = delete;
  ViewSet& operator=(const ViewSet&) = delete;

  // Adds `view`; false when it is a member already. `readable` bytes (at
  // least the view's size) may be read from its start.
  bool insert(std::string_view view, size_t readable) {
    if (slots_->filled.size() >= limit_) grow();
    const size_t hash = HashView(view, readable);
    const char* const data = view.data() != nullptr ? view.data() : "";
    Slot* const array = slots_->array.get();
    for (size_t k = hash & mask_;; k = (k + 1) & mask_) {
      Slot& slot = array[k];
      if (slot.data == 0) {
        slots_->filled.push_back(k);
        slot = Slot{reinterpret_cast<uintptr_t>(data), view.size(), hash};
        return true;
      }
      if (slot.hash == hash && slot.size == view.size() &&
          SameBytes(reinterpret_cast<const char*>(slot.data), data, view.size())) {
        return false;
      }
    }
  }

 private:
  struct Slot {
    uintptr_t data;
    size_t size;
    size_t hash;
  };
  // One array of slots, all free but those listed in `filled`.
  struct Slots {
    std::unique_ptr<Slot[]> array;
    size_t capacity = 0;  // a power of two
    std::vector<size_t> filled;
    bool busy = false;
    // A new free array; the old one's members are dropped.
    void allocate(size_t n) {
      release();
      array.reset(new Slot[n]);
      // Only the data addresses are cleared: a free slot's other fields
      // are never read.
      for (size_t k = 0; k < n; ++k) array[k].data = 0;
      capacity = n;
    }
    void release() {
      array.reset();
      capacity = 0;
      filled.clear();
    }
  };
  // Arrays above this many slots are released when their set ends.
  static constexpr size_t kKeptCapacity = size_t{1} << 16;

  static Slots& KeptSlots() {
    thread_local Slots kept;
    return kept;
  }
  void setCapacity() {
    mask_ = slots_->capacity - 1;
    limit_ = slots_->capacity / 2;
  }
  // Doubles the array and enters the members again.
  void grow() {
    Slots& s = *slots_;
    const std::unique_ptr<Slot[]> old = std::move(s.array);
    const std::vector<size_t> filled = std::move(s.filled);
    const size_t capacity = s.capacity * 2;
    s.filled = std::vector<size_t>();
    s.allocate(capacity);
    setCapacity();
    s.filled.reserve(filled.size() * 2);
    for (const size_t i : filled) {
      const Slot& slot = old[i];
      size_t k = slot.hash & mask_;
      while (s.array[k].data != 0) k = (k + 1) & mask_;
      s.array[k] = slot;
      s.filled.push_back(k);
    }
  }

  Slots* slots_ = nullptr;
  Slots own_;
  size_t mask_ = 0;   // capacity - 1
  size_t limit_ = 0;  // members that fill half the capacity: the set grows
};

}  // namespace

OLEditDistance::OLEditDistance() {
  CreateUniqueChars();
  CreateLiteUniqueChars();
}

OLEditDistance::~OLEditDistance() = default;

void OLEditDistance::buildMap(unsigned char map[256],
                              const unsigned char table[kFoldRows][kFoldRowBytes]) {
  for (int b = 0; b < 256; ++b) map[b] = static_cast<unsigned char>(b);
  for (int b = 'A'; b <= 'Z'; ++b) map[b] = static_cast<unsigned char>(b + ('a' - 'A'));
  for (int row = 0; row < kFoldRows; ++row) {
    for (int k = 1; k < kFoldRowBytes && table[row][k] != 0; ++k) map[table[row][k]] = table[row][0];
  }
}

void OLEditDistance::CreateUniqueChars() {
  buildMap(uniqueMap, m_listUnique);
  buildScreen();
}

void OLEditDistance::CreateLiteUniqueChars() {
  buildMap(liteMap, m_listLiteUnique);
  buildScreen();
}

uint64_t OLEditDistance::screenBit(unsigned char b) {
  if (b >= 'a' && b <= 'z') return uint64_t{1} << (b - 'a');
  return uint64_t{1} << (26 + b % 38);
}

void OLEditDistance::buildScreen() {
  for (int b = 0; b < 256; ++b) {
    uint64_t bits = screenBit(static_cast<unsigned char>(b));
    // A byte folded to 0 is dropped from the form.
    if (uniqueMap[b] != 0) bits |= screenBit(uniqueMap[b]);
    if (liteMap[b] != 0) bits |= screenBit(liteMap[b]);
    producible_[b] = bits;
  }
  // A glyph's letter may stand where its first byte is; the letters fold
  // onto themselves.
  for (const auto& glyph : kGlyphs) {
    producible_[static_cast<unsigned char>(glyph[0][0])] |=
        screenBit(static_cast<unsigned char>(glyph[1][0]));
  }
  // Every form of a token is the token with each glyph rewritten at most
  // once, then folded (a byte kept by both maps stays one byte), the deep
  // form then with at most one byte of each letter a to z dropped. A
  // rewrite trades the glyph's kept bytes for its letter's.
  for (int b = 0; b < 256; ++b) keptByBoth_[b] = uniqueMap[b] != 0 && liteMap[b] != 0 ? 1 : 0;
  for (int b = 0; b < 256; ++b) {
    FormBits& f = formBits_[b];
    f.raw = screenBit(static_cast<unsigned char>(b));
    f.unique = uniqueMap[b] != 0 ? screenBit(uniqueMap[b]) : 0;
    f.lite = liteMap[b] != 0 ? screenBit(liteMap[b]) : 0;
    f.kept = (uniqueMap[b] != 0 ? 1 : 0) | (liteMap[b] != 0 ? uint64_t{1} << 32 : 0);
    f.glyph = kFirstByteBit[static_cast<size_t>(b)];
    f.glyphSecond = 0;
  }
  for (const auto& glyph : kGlyphs) {
    formBits_[static_cast<unsigned char>(glyph[0][1])].glyphSecond |=
        kFirstByteBit[static_cast<unsigned char>(glyph[0][0])];
  }
  size_t slack = 'z' - 'a' + 1;
  for (const auto& glyph : kGlyphs) {
    size_t kept = 0;
    for (const char c : glyph[0]) kept += keptByBoth_[static_cast<unsigned char>(c)];
    const size_t letter = keptByBoth_[static_cast<unsigned char>(glyph[1][0])];
    if (kept > letter) slack += kept - letter;
  }
  lengthSlack_ = slack;
}

int OLEditDistance::screenKey(uint64_t bits) {
  // The bits of signs, digits and other bytes first (bits 26 and up), then
  // the letters from the least to the most common in English text.
  static constexpr std::string_view kLettersByRarity = "zqxjkvbpygfwmucldrhsnioate";
  const uint64_t others = bits >> 26;
  if (others != 0) return 26 + std::countr_zero(others);
  for (const char c : kLettersByRarity) {
    const int bit = c - 'a';
    if ((bits >> bit) & 1) return bit;
  }
  return 0;  // an empty set (the empty word): any bucket will do
}

void OLEditDistance::CreateSpamDictionary(const std::string& word) {
  dictionary.push_back(word);
  distanceKeys_.push_back(distanceKey(word));
  dictionarySet_.insert(word);
  lengthMask_ |= LengthBit(word.size());
  longestWord_ = std::max(longestWord_, word.size());
  if (screenOpen_) return;
  shortestWord_ = std::min(shortestWord_, word.size());
  uint64_t bits = 0;
  for (const char c : word) bits |= screenBit(static_cast<unsigned char>(c));
  addSetLength(bits, word.size());
  const int key = screenKey(bits);
  std::vector<ScreenSet>& bucket = screenSets_[key];
  for (ScreenSet& set : bucket) {
    if (set.bits == bits) {
      set.shortest = std::min(set.shortest, word.size());
      return;
    }
  }
  if (screenSetCount_ == kMaxScreenSets) {
    screenOpen_ = true;
    clearScreenSets();
    return;
  }
  bucket.push_back(ScreenSet{bits, word.size()});
  screenKeys_ |= uint64_t{1} << key;
  ++screenSetCount_;
}

void OLEditDistance::clearScreenSets() {
  for (std::vector<ScreenSet>& bucket : screenSets_) bucket.clear();
  screenKeys_ = 0;
  screenSetCount_ = 0;
  setLengths_.clear();
  setLengthCount_ = 0;
}

namespace {

// The first entry to probe for a byte set in a table of `mask` + 1 entries.
size_t SetSlot(uint64_t bits, size_t mask) {
  return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> 40) & mask;
}

}  // namespace

void OLEditDistance::addSetLength(uint64_t bits, size_t length) {
  // Kept at most half full; the entries move to a table twice as large.
  if ((setLengthCount_ + 1) * 2 > setLengths_.size()) {
    const std::vector<SetLengths> old = std::move(setLengths_);
    setLengths_.assign(std::max<size_t>(16, old.size() * 2), SetLengths{0, 0});
    const size_t mask = setLengths_.size() - 1;
    for (const SetLengths& entry : old) {
      if (entry.lengths == 0) continue;
      size_t k = SetSlot(entry.bits, mask);
      while (setLengths_[k].lengths != 0) k = (k + 1) & mask;
      setLengths_[k] = entry;
    }
  }
  const size_t mask = setLengths_.size() - 1;
  size_t k = SetSlot(bits, mask);
  while (setLengths_[k].lengths != 0 && setLengths_[k].bits != bits) k = (k + 1) & mask;
  if (setLengths_[k].lengths == 0) {
    setLengths_[k].bits = bits;
    ++setLengthCount_;
  }
  setLengths_[k].lengths |= LengthBit(length);
}

uint64_t OLEditDistance::lengthsOf(uint64_t bits) const {
  if (setLengths_.empty()) return 0;
  const size_t mask = setLengths_.size() - 1;
  for (size_t k = SetSlot(bits, mask);; k = (k + 1) & mask) {
    const SetLengths& entry = setLengths_[k];
    if (entry.lengths == 0) return 0;
    if (entry.bits == bits) return entry.lengths;
  }
}

bool OLEditDistance::formsMayMatch(std::string_view token, bool rewrite) const {
  // Each map's kept bytes are counted in one half of `kept`; a longer
  // token than a half can count is looked up.
  if ((static_cast<uint64_t>(token.size()) >> 32) != 0) return true;
  uint64_t raw = 0, unique = 0, lite = 0, kept = 0;
  unsigned glyphs = 0, pairs = 0, previous = 0;
  for (const char c : token) {
    const FormBits& f = formBits_[static_cast<unsigned char>(c)];
    raw |= f.raw;
    unique |= f.unique;
    lite |= f.lite;
    kept += f.kept;
    glyphs |= f.glyph;
    pairs |= previous & f.glyphSecond;
    previous = f.glyph;
  }
  const size_t keptUnique = static_cast<size_t>(kept & UINT32_MAX);
  const size_t keptLite = static_cast<size_t>(kept >> 32);
  // The forms of a token with glyphs come from the token they are
  // rewritten in; that one is read again and rewritten no further. Every
  // glyph has two bytes or more, so a token where no glyph's first two
  // bytes stand together holds none.
  if (rewrite && pairs != 0) {
    std::string rewritten;
    if (RewriteGlyphs(token, glyphs, rewritten) > 0) return formsMayMatch(rewritten, false);
  }
  // The token itself, its fold with uniqueMap (the lower-cased token for
  // one of letters), and its fold with liteMap, which dropping doubles
  // leaves with the same byte set and at most one byte less per letter.
  if ((lengthsOf(raw) & LengthBit(token.size())) != 0) return true;
  if ((lengthsOf(unique) & LengthBit(keptUnique)) != 0) return true;
  const size_t letters = static_cast<size_t>(std::popcount(lite & kLetterBits));
  return (lengthsOf(lite) & LengthBits(keptLite - std::min(keptLite, letters), keptLite)) != 0;
}

void OLEditDistance::clearDictionary() {
  dictionary.clear();
  distanceKeys_.clear();
  dictionarySet_.clear();
  lengthMask_ = 0;
  clearScreenSets();
  screenOpen_ = false;
  shortestWord_ = SIZE_MAX;
  longestWord_ = 0;
}

bool OLEditDistance::mayMatch(std::string_view token) const {
  // A token with more kept bytes than the longest word plus the slack has
  // only forms longer than every word. Only a token longer than that bound
  // has its kept bytes counted.
  const size_t longest = longestWord_ + lengthSlack_;
  if (token.size() > longest) {
    size_t kept = 0;
    for (const char c : token) kept += keptByBoth_[static_cast<unsigned char>(c)];
    if (kept > longest) return false;
  }
  if (screenOpen_) return true;
  // A token shorter than every set's shortest word passes no set: its
  // bytes need not be read.
  if (token.size() < shortestWord_) return false;
  uint64_t bits = 0;
  for (const char c : token) bits |= producible_[static_cast<unsigned char>(c)];
  // A set the token can make has its key among the token's bits.
  for (uint64_t keys = screenKeys_ & bits; keys != 0; keys &= keys - 1) {
    for (const ScreenSet& set : screenSets_[std::countr_zero(keys)]) {
      if ((set.bits & ~bits) == 0 && set.shortest <= token.size()) return formsMayMatch(token, true);
    }
  }
  // The empty word's set is kept under key 0 and is held by every token.
  if (screenSets_[0].empty() || (screenKeys_ & bits & 1) != 0) return false;
  for (const ScreenSet& set : screenSets_[0]) {
    if (set.bits == 0 && set.shortest <= token.size()) return formsMayMatch(token, true);
  }
  return false;
}

bool OLEditDistance::inDictionary(const std::string& word) const {
  return (lengthMask_ & LengthBit(word.size())) != 0 && dictionarySet_.count(word) != 0;
}

float OLEditDistance::minimum(float a, float b, float c) {
  float m = a;
  if (b < m) m = b;
  if (c < m) m = c;
  return m;
}

double OLEditDistance::NEDistance(const std::string& x, const std::string& y) {
  if (x.empty() || y.empty()) return 1;
  const std::string& longer = x.size() >= y.size() ? x : y;
  const std::string& shorter = x.size() >= y.size() ? y : x;
  if (x == y) return 0;
  const int m = static_cast<int>(std::min<size_t>(longer.size(), kMaxWordLength));
  const int n = static_cast<int>(std::min<size_t>(shorter.size(), kMaxWordLength));
  const int paths = m + n + 1;
  float* table = DistanceTable();
  auto at = [&](int i, int j, int L) -> float& { return table[(i * kSide + j) * kPathLengths + L]; };
  for (int i = 0; i <= m; ++i) {
    for (int j = 0; j <= n; ++j) {
      for (int L = 0; L < paths; ++L) at(i, j, L) = kInfinity;
    }
  }
  at(0, 0, 0) = 0;
  for (int i = 1; i <= m; ++i) at(i, 0, i) = static_cast<float>(i);
  for (int j = 1; j <= n; ++j) at(0, j, j) = static_cast<float>(j);
  for (int i = 1; i <= m; ++i) {
    for (int j = 1; j <= n; ++j) {
      const float cost = longer[i - 1] == shorter[j - 1] ? 0.0f : 1.0f;
      for (int L = std::max(i, j); L <= i + j; ++L) {
        at(i, j, L) = minimum(at(i, j - 1, L - 1) + 1, at(i - 1, j, L - 1) + 1,
                              at(i - 1, j - 1, L - 1) + cost);
      }
    }
  }
  float best = kInfinity;
  for (int L = m; L <= m + n; ++L) {
    const float ratio = at(m, n, L) / static_cast<float>(L);
    if (ratio < best) best = ratio;
  }
  return best;
}

void OLEditDistance::Tokenize(const std::string& text, std::vector<std::string>& tokens,
                              const std::string& separators) {
  const SeparatorFinder finder(separators);
  // Tokens already listed are remembered as views: into `text` for new
  // ones, into a copy of the caller's for those given (the vector's own
  // strings move as it grows), so a repeated token allocates nothing.
  const std::vector<std::string> given(tokens.begin(), tokens.end());
  ViewSet seen(given.size() + std::min<size_t>(text.size() / 16, 1024));
  for (const std::string& t : given) seen.insert(t, t.size());
  tokens.reserve(tokens.size() + std::min<size_t>(text.size() / 8, 2048));
  std::string run;  // concatenation of the current run of short tokens
  int runLength = 0;
  const char* const data = text.data();
  const size_t size = text.size();
  for (size_t i = 0;;) {
    while (i < size && finder.isSeparator(data[i])) ++i;
    if (i >= size) break;
    const size_t end = finder.next(data, i + 1, size);
    const std::string_view token(data + i, end - i);
    const size_t readable = size - i;
    // The byte at `end` is a separator (or the text has ended).
    i = end + 1;
    if (token.size() <= 2) {
      run.append(token);
      if (++runLength == kSpacedOutRun) {
        tokens.push_back(run);
        run.assign(token);
        runLength = 1;
      }
    } else {
      run.clear();
      runLength = 0;
    }
    if (seen.insert(token, readable)) tokens.emplace_back(token);
  }
}

bool OLEditDistance::lookup(const std::string& given, std::string& foundWord,
                            std::string& cleanedWord, std::string& deeplyCleanedWord,
                            int& obfuscationIndex, bool useLite, bool useDistance) const {
  // The outputs are cleared first: a token held by one of them is read
  // from a copy.
  if (&given == &foundWord || &given == &cleanedWord || &given == &deeplyCleanedWord) {
    const std::string copy = given;
    return lookup(copy, foundWord, cleanedWord, deeplyCleanedWord, obfuscationIndex, useLite,
                  useDistance);
  }
  foundWord.clear();
  cleanedWord.clear();
  deeplyCleanedWord.clear();
  int& count = obfuscationIndex;
  count = 0;

  // A rewrite only puts in letters that start no glyph, so a glyph whose
  // first byte the token lacks cannot appear: it is not searched for. One
  // pass notes the glyph first bytes present and whether every byte is an
  // ASCII letter.
  unsigned present = 0;
  bool lettersOnly = true;
  for (const char c : given) {
    const auto b = static_cast<unsigned char>(c);
    present |= kFirstByteBit[b];
    lettersOnly = lettersOnly && IsAsciiLetter(b);
  }
  // The token is copied only when a glyph is rewritten in it.
  std::string rewritten;
  const int rewrites = present != 0 ? RewriteGlyphs(given, present, rewritten) : 0;
  count += rewrites;
  const std::string& token = rewrites > 0 ? rewritten : given;
  if (inDictionary(token)) {
    foundWord = token;
    return true;
  }

  const size_t length = token.size();
  // Most tokens are plain words of ASCII letters. Both maps fold such a
  // token to its lower-case form and add nothing to the count, so the
  // folds reduce to lower-casing, and a form equal to one already looked
  // up is not looked up again.
  // A rewrite keeps a token of letters one of letters (the only glyphs of
  // letters, "rn" and "VV", become letters); other tokens take the folds.
  if (length >= 2 && lettersOnly) {
    cleanedWord = token;
    bool lowered = false;
    for (char& c : cleanedWord) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + ('a' - 'A'));
        lowered = true;
      }
    }
    if (lowered && inDictionary(cleanedWord)) {
      foundWord = cleanedWord;
      return true;
    }
    if (useLite) {
      deeplyCleanedWord = cleanedWord;
      DropFirstDoubles(deeplyCleanedWord);
      if (deeplyCleanedWord.size() != cleanedWord.size() && inDictionary(deeplyCleanedWord)) {
        foundWord = deeplyCleanedWord;
        return true;
      }
    }
    return useDistance && withinDistance(deeplyCleanedWord, foundWord);
  }

  size_t digits = 0;
  int remembered = Fold(token, uniqueMap, cleanedWord, count, digits);
  const int len = static_cast<int>(length);
  if (length > 0 && digits == length) {
    count -= len;
    remembered -= len;
  } else if (length > 0 && digits + 1 == length) {
    count -= len - 1;
    remembered -= len;
  }
  if (inDictionary(cleanedWord)) {
    foundWord = cleanedWord;
    return true;
  }

  if (useLite) {
    count -= remembered;
    Fold(token, liteMap, deeplyCleanedWord, count, digits);
    if (length > 0 && (digits == length || digits + 1 == length)) count -= len;
    if (inDictionary(deeplyCleanedWord)) {
      foundWord = deeplyCleanedWord;
      return true;
    }
    DropFirstDoubles(deeplyCleanedWord);
    if (inDictionary(deeplyCleanedWord)) {
      foundWord = deeplyCleanedWord;
      return true;
    }
  }

  return useDistance && withinDistance(deeplyCleanedWord, foundWord);
}

OLEditDistance::DistanceKey OLEditDistance::distanceKey(std::string_view word) {
  const size_t length = std::min<size_t>(word.size(), kMaxWordLength);
  uint64_t bits = 0;
  for (size_t k = 0; k < length; ++k) bits |= screenBit(static_cast<unsigned char>(word[k]));
  return DistanceKey{bits, static_cast<uint32_t>(length)};
}

// A bound on the distance from the bytes alone. Let m and n be the lengths
// compared (m >= n) and c the bytes the two have in common (counted with
// repeats). An edit path with k diagonal steps has length m + n - k >= m,
// and at most c of its steps are free, so its cost over its length is at
// least (m - c) / m. The bytes of the longer word absent from the shorter
// one are never free, nor are the shorter word's absent bytes, which leave
// the longer word's bytes beyond n unmatched as well; each distinct bit of
// one key missing from the other stands for at least one such byte. The
// bound is tested against 0.18, above the look-up limit, so no rounding of
// the distance's float arithmetic can bring a set-aside word below the
// limit.
bool OLEditDistance::tooFar(const DistanceKey& a, const DistanceKey& b) {
  // An empty word is at distance 1 from every word.
  if (a.length == 0 || b.length == 0) return true;
  const DistanceKey& longer = a.length >= b.length ? a : b;
  const DistanceKey& shorter = a.length >= b.length ? b : a;
  const uint32_t m = longer.length;
  const uint32_t fromLonger = static_cast<uint32_t>(std::popcount(longer.bits & ~shorter.bits));
  const uint32_t fromShorter =
      m - shorter.length + static_cast<uint32_t>(std::popcount(shorter.bits & ~longer.bits));
  const uint32_t unmatched = std::max(fromLonger, fromShorter);
  static_assert(OLEditDistance::kLookupDistance < 0.18);
  return unmatched * 50 >= m * 9;
}

bool OLEditDistance::withinDistance(const std::string& form, std::string& foundWord) const {
  const DistanceKey formKey = distanceKey(form);
  for (size_t k = 0; k < dictionary.size(); ++k) {
    if (tooFar(distanceKeys_[k], formKey)) continue;
    const std::string& word = dictionary[k];
    if (NEDistance(word, form) < kLookupDistance) {
      foundWord = word;
      return true;
    }
  }
  return false;
}

bool OLEditDistance::containsSpammy(const std::vector<std::string>& list,
                                    const std::string& word) const {
  for (const std::string& entry : list) {
    if (NEDistance(entry, word) <= threshold) return true;
  }
  return false;
}

bool OLEditDistance::containsSpammy(const std::string& text,
                                    const std::vector<std::string>& list) const {
  std::vector<std::string> tokens;
  Tokenize(text, tokens, " ");
  for (const std::string& word : list) {
    for (const std::string& token : tokens) {
      if (NEDistance(word, token) <= threshold) return true;
    }
  }
  return false;
}

bool OLEditDistance::containsSpammy(const std::string& text, const std::string& word) const {
  std::vector<std::string> tokens;
  Tokenize(text, tokens, " ");
  return containsSpammy(tokens, word);
}

}  // namespace Orlinde
