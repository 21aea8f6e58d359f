// OLWordCounter: counts the words of a text fed in pieces, in order: runs
// of bytes other than white space as the expressions' \s reads it (tab,
// line feed, vertical tab, form feed, carriage return, space). A word may
// run on from one piece into the next. The image-link analysis counts the
// words of a body with it.
//
// add() classifies sixteen bytes at a time with SSE2 where the compiler
// targets it (every x86-64 build), else it is addPortable(), which
// classifies eight bytes at a time in a 64-bit word on little-endian
// machines and byte by byte elsewhere. Both give the same count for any
// bytes cut into any pieces.
//
// One counter, one thread.
#ifndef ORLINDE_ENGINE_SCORING_OLWORDCOUNTER_H_
#define ORLINDE_ENGINE_SCORING_OLWORDCOUNTER_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Orlinde {

class OLWordCounter {
 public:
  // Counts the words of the next `n` bytes at `p`.
  void add(const char* p, size_t n) {
#if defined(__SSE2__)
    size_t i = 0;
    const __m128i blank = _mm_set1_epi8(' ');
    // Tab to carriage return (9 to 13) plus 0x77 are 0x80 to 0x84, the
    // only bytes whose sum lies below 0x85 as signed bytes.
    const __m128i lift = _mm_set1_epi8(0x77);
    const __m128i bound = _mm_set1_epi8(static_cast<char>(0x85));
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i space =
          _mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmplt_epi8(_mm_add_epi8(v, lift), bound));
      // Bit k: byte k is no space.
      const unsigned word = ~static_cast<unsigned>(_mm_movemask_epi8(space)) & 0xFFFFu;
      const unsigned starts = word & ~((word << 1) | (inWord_ ? 1u : 0u));
      words_ += kBitCount[starts & 0xFFu] + kBitCount[starts >> 8];
      inWord_ = (word & 0x8000u) != 0;
    }
    addPortable(p + i, n - i);
#else
    addPortable(p, n);
#endif
  }

  // add() without SSE2: eight bytes at a time on a little-endian machine.
  void addPortable(const char* p, size_t n) {
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
      for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        const unsigned word = ~spaceBits(w) & 0xFFu;  // bit k: byte k is no space
        const unsigned starts = word & ~((word << 1) | (inWord_ ? 1u : 0u));
        words_ += kBitCount[starts];
        inWord_ = (word & 0x80u) != 0;
      }
    }
    for (; i < n; ++i) {
      const bool space = isSpace(static_cast<unsigned char>(p[i]));
      if (!space && !inWord_) ++words_;
      inWord_ = !space;
    }
  }

  int words() const { return words_; }

 private:
  static bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  // Bit k set when byte k of `w` (in memory order) is white space.
  static unsigned spaceBits(uint64_t w) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    // A blank: the byte's exclusive or with 0x20 is zero. Adding 0x7F to
    // the low seven bits sets the high bit of every byte that is not zero,
    // without a carry into the next byte.
    const uint64_t x = w ^ (kOnes * ' ');
    const uint64_t blank = ~(((x & kLow7) + kLow7) | x) & kHighs;
    // Tab to carriage return (9 to 13): a byte below 0x80 whose low seven
    // bits plus 0x77 reach 0x80 (at least 9) and plus 0x72 do not (below 14).
    const uint64_t low = w & kLow7;
    const uint64_t control = (low + kOnes * 0x77) & ~(low + kOnes * 0x72) & ~w & kHighs;
    // One bit per byte, gathered into the top byte by the multiplication.
    const uint64_t bits = (blank | control) >> 7;
    return static_cast<unsigned>((bits * 0x0102040810204080ull) >> 56);
  }

  // Set bits of each byte value: a table, as the target may lack a
  // population-count instruction.
  static constexpr std::array<uint8_t, 256> kBitCount = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) t[v] = static_cast<uint8_t>(std::popcount(v));
    return t;
  }();

  int words_ = 0;
  bool inWord_ = false;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLWORDCOUNTER_H_
