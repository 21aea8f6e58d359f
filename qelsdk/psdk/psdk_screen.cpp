// First pass of the body conditions' screen: marks the positions of a buffer
// from which a compiled row or keyword could begin a match (see
// psdk_screen_internal.h).
#include "psdk_screen_internal.h"

#include <stdint.h>
#include <string.h>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PSDK_SCREEN_X86 1
#endif

namespace {

// The bucket starts of the generated tables are byte offsets of entries of
// this size (scripts/gen_psdk_lexer.py, SCREEN_ENTRY_BYTES).
static_assert(sizeof(psdk_screen_entry) == 24, "bucket starts count 24-byte entries");
// The same for the places' byte offsets in the entries (SCREEN_PLACE_BYTES).
static_assert(sizeof(psdk_screen_place) == 20, "entries count 20-byte places");
// The group starts are byte offsets of groups of this size
// (SCREEN_GROUP_BYTES): two cache lines, the first the group's masks and
// values, aligned for a 32-byte load each.
static_assert(sizeof(psdk_screen_group) == 128, "group starts count 128-byte groups");

// The place at byte offset `offset` of `places`.
inline const psdk_screen_place *place_at(const psdk_screen_place *places, unsigned offset) {
  return reinterpret_cast<const psdk_screen_place *>(reinterpret_cast<const char *>(places) +
                                                     offset);
}

// The first entry of bucket h of `entries`.
inline const psdk_screen_entry *bucket_first(const psdk_screen_entry *entries,
                                             const uint32_t *bucket_start, unsigned h) {
  return reinterpret_cast<const psdk_screen_entry *>(reinterpret_cast<const char *>(entries) +
                                                     bucket_start[h]);
}

// Whether byte b lies in the set whose member cells are `set`
// (psdk_screen_table.members).
inline bool in_set(const uint8_t *set, unsigned b) { return set[b] != 0; }

// Whether every byte of p .. end - 1 lies in the set whose member cells are
// `set`; p < end. A miss returns at once, so the caller's test of the
// result is the loop's own exit.
__attribute__((always_inline)) inline bool all_in_set(const uint8_t *set, const unsigned char *p,
                                                     const unsigned char *end) {
  do {
    if (!in_set(set, *p)) return false;
  } while (++p != end);
  return true;
}

// The pair key of the bytes p[0] and p[1]: p[0] | p[1] << 8.
inline unsigned pair_key(const unsigned char *p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
#else
  return (unsigned)p[0] | ((unsigned)p[1] << 8);
#endif
}

// The bytes p[0 .. 7] as a little-endian number.
inline uint64_t word_at(const unsigned char *p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
#else
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return v;
#endif
}

// Sets the bits of positions from .. to (inclusive).
__attribute__((always_inline)) inline void mark_range(uint32_t *marks, size_t from, size_t to) {
  size_t w = from / 32;
  const size_t last = to / 32;
  const uint32_t head = ~(uint32_t)0 << (from % 32);
  const uint32_t tail = ~(uint32_t)0 >> (31 - to % 32);
  if (w == last) {
    marks[w] |= head & tail;
    return;
  }
  marks[w++] |= head;
  while (w < last) marks[w++] = ~(uint32_t)0;
  marks[last] |= tail;
}

// Sets the bits of the positions from .. to (inclusive) whose byte lies in
// s0 and the byte after it in s1. buf[to + 1] is readable.
__attribute__((always_inline)) inline void mark_starts(uint32_t *marks, size_t from, size_t to,
                                                      const unsigned char *buf, const uint8_t *s0,
                                                      const uint8_t *s1) {
  for (size_t x = from; x <= to; ++x)
    if (in_set(s0, buf[x]) && in_set(s1, buf[x + 1])) marks[x / 32] |= (uint32_t)1 << (x % 32);
}

// The position a scratch cell holds in a sweep whose cells are offset by
// `base`: 0 for a cell an earlier sweep wrote (below base).
inline size_t cell_value(size_t cell, size_t base) { return cell > base ? cell - base : 0; }

// What a sweep over one buffer works with: the buffer, its marks and the
// scratch cells of mark_places (psdk_screen_mark_reusing).
struct Sweep {
  const psdk_screen_table *table;
  const psdk_screen_cond *cond;
  const unsigned char *buf;
  size_t len;
  uint32_t *marks;
  size_t *done;
  size_t *run_pos;
  size_t *run_start;
  size_t base;  // offset of the positions the scratch cells hold
  // The parts of table and cond that the work at each anchor reads, held
  // here so that the inlined loops load them with one read instead of two
  // (measured: about 0.8 instructions a byte less on the AVX2 path).
  const uint8_t (*members)[256];
  const psdk_screen_anchor *anchors;
  const psdk_screen_place *places;
  const psdk_screen_entry *entries;
  const uint32_t *bucket_start;
  const psdk_screen_group *groups;
  const uint32_t *group_start;
};

// Marks the positions where a match holding the anchor `a` found at
// position i can begin, for each of the anchor's places: those its start
// sets allow where they tell more than the anchor and the prefix set.
__attribute__((always_inline)) inline void mark_places(const Sweep &s,
                                                      const psdk_screen_place *first,
                                                      const psdk_screen_place *end, size_t i) {
  const unsigned char *const buf = s.buf;
  uint32_t *const marks = s.marks;
  size_t *const done = s.done;
  size_t *const run_pos = s.run_pos;
  size_t *const run_start = s.run_start;
  const size_t base = s.base;
  const uint8_t(*const members)[256] = s.members;
  for (const psdk_screen_place *pp = first; pp != end; ++pp) {
    const psdk_screen_place &p = *pp;
    if (p.dmax == 0) {
      // The match begins with the anchor: at i alone.
      if (p.checked == 0 || (in_set(members[p.start0], buf[i]) &&
                             in_set(members[p.start1], buf[i + 1]))) {
        // The word and bit of i are worked out here, where they are used:
        // hoisted out of the bucket's entry loop, they were set up (and
        // kept on the stack) at every position with a bucket, most of
        // which mark nothing.
        size_t at = i;
        __asm__ volatile("" : "+r"(at));
        marks[at / 32] |= (uint32_t)1 << (at % 32);
      }
      continue;
    }
    if (i < (size_t)p.dmin) continue;
    // Such a match begins at hi at the latest and, at the earliest, dmax
    // bytes before the anchor but not before the run of prefix-set bytes
    // that ends there.
    const size_t hi = i - (size_t)p.dmin;
    const uint8_t *pre = members[p.prefix];
    if (p.dmin == p.dmax) {
      // A fixed distance (most places of the body conditions): the match
      // begins at hi alone, where every byte from hi to the anchor lies in
      // the prefix set. Tested from hi on, so a miss at hi ends the walk at
      // once, and hi is marked with one bit instead of a range.
      // dmin is at least 1 here (dmax 0 is taken above), so hi < i.
      if (!all_in_set(pre, buf + hi, buf + i)) continue;
      if (p.checked == 0 ||
          (in_set(members[p.start0], buf[hi]) && in_set(members[p.start1], buf[hi + 1]))) {
        size_t at = hi;
        __asm__ volatile("" : "+r"(at));
        marks[at / 32] |= (uint32_t)1 << (at % 32);
      }
      continue;
    }
    if (p.dmax >= 0) {
      // A match from hi or before has every byte from hi to the anchor in
      // the prefix set: where the byte at hi is not, the place marks
      // nothing, found with one test instead of the walk below.
      if (hi < i && !in_set(pre, buf[hi])) continue;
      const size_t stop = i >= (size_t)p.dmax ? i - (size_t)p.dmax : 0;
      size_t k = i;
      while (k > stop && in_set(pre, buf[k - 1])) --k;
      if (k <= hi) {
        if (p.checked)
          mark_starts(marks, k, hi, buf, members[p.start0], members[p.start1]);
        else
          mark_range(marks, k, hi);
      }
      continue;
    }
    // The cells hold base + position; a cell below base is from an
    // earlier buffer and stands for position 0.
    const size_t rp = cell_value(run_pos[p.slot], base);
    size_t k = i;
    while (k > rp && in_set(pre, buf[k - 1])) --k;
    const size_t start = k == rp ? cell_value(run_start[p.slot], base) : k;
    run_pos[p.slot] = base + i;
    run_start[p.slot] = base + start;
    const size_t dn = cell_value(done[p.track], base);
    const size_t lo = start > dn ? start : dn;
    if (lo > hi) continue;
    if (p.checked)
      mark_starts(marks, lo, hi, buf, members[p.start0], members[p.start1]);
    else
      mark_range(marks, lo, hi);
    done[p.track] = base + hi + 1;
  }
}

// Whether the anchor bytes of `a` that its bucket entry does not check in
// full (the bits of `tested`, a.tested) lie in their sets, for the anchor
// at p.
__attribute__((always_inline)) inline bool tested_bytes_hold(const uint8_t (*members)[256],
                                                            const psdk_screen_anchor &a,
                                                            unsigned tested,
                                                            const unsigned char *p) {
  unsigned t = tested;
  do {
    const size_t j = (size_t)__builtin_ctz(t);
    if (!in_set(members[a.sets[j]], p[j])) return false;
    t &= t - 1;
  } while (t != 0);
  return true;
}

// The anchors that begin with the byte pair `key` at position i: marks what
// those that occur there call for.
template <bool kNearEnd>
__attribute__((always_inline)) inline void check_anchors(const Sweep &s, size_t i, unsigned key) {
  const psdk_screen_cond *cond = s.cond;
  const unsigned h = psdk_screen_bucket(key);
  if (!kNearEnd) {
    // Every anchor from i ends inside the buffer: its first eight bytes
    // are checked at once, and the bytes of larger sets after that.
    // The loop has no bound: the bucket's end entry matches every word
    // and ends it, so a mismatching entry costs its compare alone.
    const uint64_t word = word_at(s.buf + i);
    for (const psdk_screen_entry *e = bucket_first(s.entries, s.bucket_start, h);; ++e) {
      // An inner loop over the mismatches: four instructions and its
      // branch an entry (a continue of the outer loop took a jump more).
      while ((word & e->mask) != e->value) ++e;
      const psdk_screen_entry &en = *e;
      if (en.place_count == 0) break;
      if (en.tested != 0 && !tested_bytes_hold(s.members, s.anchors[en.anchor], en.tested, s.buf + i))
        continue;
      mark_places(s, place_at(s.places, en.place_from), place_at(s.places, en.place_to), i);
    }
    return;
  }
  // Near the end: byte by byte, and only anchors that end inside the buffer.
  for (const psdk_screen_entry *e = bucket_first(cond->entries, cond->bucket_start, h);
       e->place_count != 0; ++e) {
    if ((e->value & 0xFFFFu) != key) continue;
    const psdk_screen_anchor &a = cond->anchors[e->anchor];
    // The entry matched the first two bytes (or the one byte of a
    // one-byte anchor); the others are checked here.
    if (s.len - i < a.len) continue;
    bool hit = true;
    for (unsigned j = 2; j < a.len && hit; ++j)
      hit = in_set(s.members[a.sets[j]], s.buf[i + j]);
    if (!hit) continue;
    mark_places(s, s.places + a.first_place, s.places + a.first_place + a.place_count, i);
  }
}

// Marks what the anchors that occur at position i call for. Positions are
// visited in rising order on every path. kNearEnd: an anchor may run past
// the buffer's end from i (i + PSDK_SCREEN_MAX_ANCHOR > len).
template <bool kNearEnd>
__attribute__((always_inline)) inline void check_at(const Sweep &s, size_t i) {
  const unsigned key = pair_key(s.buf + i);  // buf[len] is readable
  if (((s.cond->pairs[key >> 3] >> (key & 7)) & 1u) == 0) return;
  check_anchors<kNearEnd>(s, i, key);
}

void scan_scalar(const Sweep s, size_t from) {
  const unsigned char *buf = s.buf;
  size_t i = from;
  const uint32_t *triples = s.cond->triples;
  for (; i + PSDK_SCREEN_MAX_ANCHOR <= s.len; ++i) {
    // The triple map, then straight to the pair's bucket (as on the 32-byte
    // path).
    const unsigned h = psdk_screen_triple((uint32_t)word_at(buf + i) & 0xFFFFFFu);
    if (((triples[h >> 5] >> (h & 31)) & 1u) == 0) continue;
    check_anchors<false>(s, i, pair_key(buf + i));
  }
  for (; i < s.len; ++i) check_at<true>(s, i);
}

#ifdef PSDK_SCREEN_X86
// The nibble tables (psdk_screen_internal.h) over 16 positions at once: a
// bit per position where some bucket's bit survives the tables of its three
// bytes. Only those positions are looked at further. Returns the first
// position left to the scalar loop: the vector loads stay inside buf[0 ..
// len), and every anchor from a position of the loop ends inside it.
__attribute__((target("ssse3"))) size_t scan_ssse3(const Sweep s) {
  const __m128i *t = reinterpret_cast<const __m128i *>(s.cond->nibbles);
  __m128i tab[12];
  for (int k = 0; k < 12; ++k) tab[k] = _mm_load_si128(t + k);
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 15 + PSDK_SCREEN_MAX_ANCHOR <= s.len; i += 16) {
    __m128i g0 = _mm_set1_epi8(-1), g1 = g0;
    for (int b = 0; b < 3; ++b) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.buf + i + b));
      const __m128i lo = _mm_and_si128(x, low);
      const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), low);
      g0 = _mm_and_si128(g0, _mm_and_si128(_mm_shuffle_epi8(tab[2 * b], lo),
                                           _mm_shuffle_epi8(tab[2 * b + 1], hi)));
      g1 = _mm_and_si128(g1, _mm_and_si128(_mm_shuffle_epi8(tab[6 + 2 * b], lo),
                                           _mm_shuffle_epi8(tab[6 + 2 * b + 1], hi)));
    }
    unsigned bits =
        ~(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(g0, g1), zero)) & 0xFFFFu;
    while (bits != 0) {
      check_at<false>(s, i + (size_t)__builtin_ctz(bits));
      bits &= bits - 1;
    }
  }
  return i;
}

// The bits of the positions p[0 .. 31] whose first three bytes have their
// bit set in the triple map `words`; reads p[0 .. 39]. Each gather reads the
// words of eight positions, four in each 128-bit lane: group q holds the
// positions 4q .. 4q + 3 in its low lane and 16 + 4q .. 19 + 4q in its high
// one, so that the packs below leave all 32 in position order. Their keys
// come from a byte shuffle of one 32-byte load (from p for groups 0 and 1,
// from p + 8 for 2 and 3), whose lanes begin at those positions or four
// bytes before them: `spread` and `spread4` make dword k of each lane hold
// the lane's bytes k, k + 1 and k + 2 (a zero byte on top), and the same
// four bytes on, as psdk_screen_triple takes them.
__attribute__((target("avx2,bmi"), always_inline)) inline uint32_t triple_bits_avx2(
    const unsigned char *p, const int *words, __m256i spread, __m256i spread4) {
  const __m256i bit_index = _mm256_set1_epi32(31);
  const __m256i mul = _mm256_set1_epi32((int)0x9E3779B1u);
  const __m256i from0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i from8 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 8));
  const __m256i keys[4] = {
      _mm256_shuffle_epi8(from0, spread), _mm256_shuffle_epi8(from0, spread4),
      _mm256_shuffle_epi8(from8, spread), _mm256_shuffle_epi8(from8, spread4)};
  __m256i b[4];
  for (int q = 0; q < 4; ++q) {
    // psdk_screen_triple of each key
    const __m256i h =
        _mm256_srli_epi32(_mm256_mullo_epi32(keys[q], mul), 32 - PSDK_SCREEN_TRIPLE_BITS);
    const __m256i w = _mm256_i32gather_epi32(words, _mm256_srli_epi32(h, 5), 4);
    // The key's bit moved to the top of its lane: shifted left by 31 -
    // (h & 31), which is ~h & 31.
    b[q] = _mm256_sllv_epi32(w, _mm256_andnot_si256(h, bit_index));
  }
  // The 32 top bits to one byte sign each, in position order: the signed
  // saturating packs keep each lane's sign and, with the groups above,
  // leave positions 0 .. 15 in the low lane and 16 .. 31 in the high one,
  // so one byte mask takes all 32 (no lane permutation).
  const __m256i ab = _mm256_packs_epi32(b[0], b[1]);
  const __m256i cd = _mm256_packs_epi32(b[2], b[3]);
  return (uint32_t)_mm256_movemask_epi8(_mm256_packs_epi16(ab, cd));
}

// The anchors that occur at position i, found through the groups of its
// pair's bucket: marks what they call for. Each group's entries are
// compared at once, so the branches left are whether any of them matched
// and whether the bucket has another group; the entry loop of
// check_anchors, which stops at each match, takes a branch at every entry
// that the processor mostly cannot foresee (measured over the bench's
// bodies in the pattern condition: 112,000 mispredicted branches a pass in
// the first pass instead of 140,000, and fewer first-level cache misses, as
// a group's compares lie in one cache line). Entries that match are taken
// in the bucket's order, as on the other paths.
__attribute__((target("avx2,bmi"), always_inline)) inline void check_groups(const Sweep &s,
                                                                          size_t i) {
  const unsigned char *const p = s.buf + i;
  const psdk_screen_group *g = reinterpret_cast<const psdk_screen_group *>(
      reinterpret_cast<const char *>(s.groups) + s.group_start[psdk_screen_bucket(pair_key(p))]);
  for (;;) {
    const __m256i word = _mm256_set1_epi64x((long long)word_at(p));
    const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i *>(g->mask));
    const __m256i value = _mm256_load_si256(reinterpret_cast<const __m256i *>(g->value));
    unsigned bits = (unsigned)_mm256_movemask_pd(
        _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(word, mask), value)));
    while (bits != 0) {
      const psdk_screen_group_entry &en = g->entry[_tzcnt_u32(bits)];
      bits &= bits - 1;
      if (en.tested != 0 && !tested_bytes_hold(s.members, s.anchors[en.anchor], en.tested, p))
        continue;
      mark_places(s, place_at(s.places, en.place_from), place_at(s.places, en.place_to), i);
    }
    if (g->mask[PSDK_SCREEN_GROUP_WIDTH - 1] != PSDK_SCREEN_GROUP_MORE) break;
    ++g;
  }
}

// The triple map over 32 positions at once: the bit mask holds the
// positions where some anchor can begin with their first three bytes (and a
// few more, where keys share a bit), and only those are looked at further.
// Built for BMI1 as well (every processor with AVX2 has it): its tzcnt
// gives an unsigned bit number, which GCC adds to a position without the
// sign extension __builtin_ctz's int costs, and with the bit loops' values
// held in fewer registers the bucket loop spills less (measured: about
// 0.16 instructions a body byte less).
__attribute__((target("avx2,bmi"))) size_t scan_avx2(const Sweep s) {
  const int *words = reinterpret_cast<const int *>(s.cond->triples);
  const __m256i spread =
      _mm256_setr_epi8(0, 1, 2, -128, 1, 2, 3, -128, 2, 3, 4, -128, 3, 4, 5, -128, 0, 1, 2, -128,
                       1, 2, 3, -128, 2, 3, 4, -128, 3, 4, 5, -128);
  const __m256i spread4 =
      _mm256_setr_epi8(4, 5, 6, -128, 5, 6, 7, -128, 6, 7, 8, -128, 7, 8, 9, -128, 4, 5, 6, -128,
                       5, 6, 7, -128, 6, 7, 8, -128, 7, 8, 9, -128);
  size_t i = 0;
  for (; i + 31 + PSDK_SCREEN_MAX_ANCHOR <= s.len; i += 32) {
    uint32_t bits = triple_bits_avx2(s.buf + i, words, spread, spread4);
    // Straight to the pair's bucket: the triple map lets few positions
    // through that no anchor begins at, and those mostly find no entry of
    // their pair there.
    while (bits != 0) {
      check_groups(s, i + _tzcnt_u32(bits));
      bits &= bits - 1;
    }
  }
  // The positions left from which every anchor ends inside the buffer (up
  // to len - PSDK_SCREEN_MAX_ANCHOR, fewer than 32) in one more step over
  // the buffer's last 40 bytes (to buf[len]), whose bit k is that of
  // position len - 39 + k: i lies after len - 39.
  const size_t back = 31 + PSDK_SCREEN_MAX_ANCHOR;
  if (s.len >= back && i + PSDK_SCREEN_MAX_ANCHOR <= s.len) {
    const size_t base = s.len - back;
    uint32_t bits = triple_bits_avx2(s.buf + base, words, spread, spread4) >> (i - base);
    while (bits != 0) {
      check_groups(s, i + _tzcnt_u32(bits));
      bits &= bits - 1;
    }
    i = s.len - PSDK_SCREEN_MAX_ANCHOR + 1;
  }
  return i;
}
#endif

// The widest path this processor runs.
int widest_path() {
#ifdef PSDK_SCREEN_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi"))
    return PSDK_SCREEN_AVX2;
  if (__builtin_cpu_supports("ssse3")) return PSDK_SCREEN_SSSE3;
#endif
  return PSDK_SCREEN_SCALAR;
}

// The path in use; -1 until first asked for.
std::atomic<int> g_path{-1};

}  // namespace

const psdk_screen_cond *psdk_screen_find(const psdk_screen_table *table, int condition) {
  if (table == nullptr) return nullptr;
  for (int k = 0; k < table->cond_count; ++k)
    if (table->conds[k].condition == condition) return &table->conds[k];
  return nullptr;
}

size_t psdk_screen_scratch(const psdk_screen_cond *cond) {
  return (size_t)cond->track_count + 2 * (size_t)cond->slot_count + 1;
}

int psdk_screen_path(void) {
  int p = g_path.load(std::memory_order_relaxed);
  if (p < 0) {
    // The 16-byte path is not the default: its nibble tables let about half
    // of a body's positions through, each a branch the processor cannot
    // foresee, and it measured slower than the scalar loop.
    p = widest_path();
    if (p == PSDK_SCREEN_SSSE3) p = PSDK_SCREEN_SCALAR;
    g_path.store(p, std::memory_order_relaxed);
  }
  return p;
}

int psdk_screen_use_path(int path) {
  if (path < 0) {
    g_path.store(-1, std::memory_order_relaxed);
    return psdk_screen_path();
  }
  const int widest = widest_path();
  const int p = path > widest ? widest : path;
  g_path.store(p, std::memory_order_relaxed);
  return p;
}

void psdk_screen_mark(const psdk_screen_table *table, const psdk_screen_cond *cond,
                      const unsigned char *buf, size_t len, uint32_t *marks, size_t *scratch) {
  memset(scratch, 0, psdk_screen_scratch(cond) * sizeof *scratch);
  size_t epoch = 0;
  psdk_screen_mark_reusing(table, cond, buf, len, marks, scratch, psdk_screen_scratch(cond),
                           &epoch);
}

void psdk_screen_mark_reusing(const psdk_screen_table *table, const psdk_screen_cond *cond,
                              const unsigned char *buf, size_t len, uint32_t *marks,
                              size_t *scratch, size_t cells, size_t *epoch) {
  memset(marks, 0, psdk_screen_words(len) * sizeof *marks);
  // Per place without a bound: positions below done[track] are marked for
  // it already. Its anchor's occurrences come in rising order and both ends
  // of the positions they mark only rise, so each position is marked once
  // per such place.
  // Per run slot: the run of prefix-set bytes that ends at run_pos begins
  // at run_start. Runs are asked for at rising positions, so each byte is
  // read once per slot.
  // The cells hold *epoch + position, so that those of earlier sweeps (all
  // below *epoch) read as 0 without being cleared; where the offsets would
  // wrap around, every cell is cleared (those of other conditions too, as
  // they would read as live once the offsets start again from 0).
  size_t base = *epoch;
  if (base > SIZE_MAX - 2 - len) {
    memset(scratch, 0, cells * sizeof *scratch);
    base = 0;
  }
  *epoch = base + len + 2;
  const Sweep s = {table, cond, buf, len, marks, scratch, scratch + cond->track_count,
                  scratch + cond->track_count + cond->slot_count, base,
                  table->members, cond->anchors, cond->places, cond->entries,
                  cond->bucket_start, cond->groups, cond->group_start};
  size_t from = 0;
#ifdef PSDK_SCREEN_X86
  switch (psdk_screen_path()) {
    case PSDK_SCREEN_AVX2:
      from = scan_avx2(s);
      break;
    case PSDK_SCREEN_SSSE3:
      from = scan_ssse3(s);
      break;
    default:
      break;
  }
#endif
  scan_scalar(s, from);
}
