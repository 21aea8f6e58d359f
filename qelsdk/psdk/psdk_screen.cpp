// First pass of the body conditions' screen: marks the positions of a buffer
// from which a compiled row or keyword could begin a match (see
// psdk_screen_internal.h).
#include "psdk_screen_internal.h"

#include <string.h>

namespace {

inline bool in_set(const uint8_t *set, unsigned b) { return (set[b >> 3] >> (b & 7)) & 1u; }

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

// Sets the bits of positions from .. to (inclusive).
void mark_range(uint32_t *marks, size_t from, size_t to) {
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

// Marks the positions where a match holding the anchor `a` found at
// position i can begin, for each of the anchor's places.
void mark_places(const psdk_screen_table *table, const psdk_screen_cond *cond,
                 const psdk_screen_anchor &a, const unsigned char *buf, size_t i, uint32_t *marks,
                 size_t *done, size_t *run_pos, size_t *run_start) {
  for (unsigned n = 0; n < a.place_count; ++n) {
    const psdk_screen_place &p = cond->places[a.first_place + n];
    if (i < (size_t)p.dmin) continue;
    // Such a match begins at hi at the latest and, at the earliest, dmax
    // bytes before the anchor but not before the run of prefix-set bytes
    // that ends there.
    const size_t hi = i - (size_t)p.dmin;
    const uint8_t *pre = table->sets[p.prefix];
    if (p.dmax >= 0) {
      const size_t stop = i >= (size_t)p.dmax ? i - (size_t)p.dmax : 0;
      size_t k = i;
      while (k > stop && in_set(pre, buf[k - 1])) --k;
      if (k <= hi) mark_range(marks, k, hi);
      continue;
    }
    size_t k = i;
    while (k > run_pos[p.slot] && in_set(pre, buf[k - 1])) --k;
    const size_t start = k == run_pos[p.slot] ? run_start[p.slot] : k;
    run_pos[p.slot] = i;
    run_start[p.slot] = start;
    const size_t lo = start > done[p.track] ? start : done[p.track];
    if (lo > hi) continue;
    mark_range(marks, lo, hi);
    done[p.track] = hi + 1;
  }
}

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

void psdk_screen_mark(const psdk_screen_table *table, const psdk_screen_cond *cond,
                      const unsigned char *buf, size_t len, uint32_t *marks, size_t *scratch) {
  memset(marks, 0, psdk_screen_words(len) * sizeof *marks);
  // Per place without a bound: positions below done[track] are marked for
  // it already. Its anchor's occurrences come in rising order and both ends
  // of the positions they mark only rise, so each position is marked once
  // per such place.
  size_t *done = scratch;
  // Per run slot: the run of prefix-set bytes that ends at run_pos begins
  // at run_start. Runs are asked for at rising positions, so each byte is
  // read once per slot.
  size_t *run_pos = scratch + cond->track_count;
  size_t *run_start = run_pos + cond->slot_count;
  memset(scratch, 0, psdk_screen_scratch(cond) * sizeof *scratch);
  const uint8_t *pairs = cond->pairs;
  for (size_t i = 0; i < len; ++i) {
    const unsigned key = pair_key(buf + i);  // buf[len] is readable
    if (((pairs[key >> 3] >> (key & 7)) & 1u) == 0) continue;
    const unsigned h = psdk_screen_bucket(key);
    for (uint32_t e = cond->bucket_start[h]; e < cond->bucket_start[h + 1]; ++e) {
      if (cond->entries[e].pair != key) continue;
      const psdk_screen_anchor &a = cond->anchors[cond->entries[e].anchor];
      // The entry matched the first two bytes (or the one byte of a
      // one-byte anchor); the others are checked here.
      if (len - i < a.len) continue;
      if (a.len > 2) {
        if (a.tail_mask != 0) {
          // bytes i + 2 and i + 3 are readable: i + 3 <= len
          const unsigned tail = (unsigned)buf[i + 2] | ((unsigned)buf[i + 3] << 8);
          if ((tail & a.tail_mask) != a.tail_value) continue;
        } else {
          bool hit = true;
          for (unsigned j = 2; j < a.len && hit; ++j) hit = in_set(table->sets[a.sets[j]], buf[i + j]);
          if (!hit) continue;
        }
      }
      mark_places(table, cond, a, buf, i, marks, done, run_pos, run_start);
    }
  }
}
