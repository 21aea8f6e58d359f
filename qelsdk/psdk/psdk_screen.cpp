// First pass of the body conditions' screen: marks the positions of a buffer
// from which a compiled row or keyword could begin a match (see
// psdk_screen_internal.h).
#include "psdk_screen_internal.h"

#include <string.h>

namespace {

inline bool in_set(const uint8_t *set, unsigned b) { return (set[b >> 3] >> (b & 7)) & 1u; }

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

}  // namespace

const psdk_screen_cond *psdk_screen_find(const psdk_screen_table *table, int condition) {
  if (table == nullptr) return nullptr;
  for (int k = 0; k < table->cond_count; ++k)
    if (table->conds[k].condition == condition) return &table->conds[k];
  return nullptr;
}

size_t psdk_screen_scratch(const psdk_screen_cond *cond) {
  return (size_t)cond->anchor_count + 2 * (size_t)cond->prefix_count;
}

void psdk_screen_mark(const psdk_screen_table *table, const psdk_screen_cond *cond,
                      const unsigned char *buf, size_t len, uint32_t *marks, size_t *scratch) {
  memset(marks, 0, psdk_screen_words(len) * sizeof *marks);
  // Per anchor: positions below done[a] are marked for it already. Its
  // occurrences come in rising order and both ends of the positions they
  // mark only rise, so each position is marked once per anchor.
  size_t *done = scratch;
  // Per prefix slot: the run of prefix-set bytes that ends at run_pos
  // begins at run_start. Runs are asked for at rising positions, so each
  // byte is read once per slot.
  size_t *run_pos = scratch + cond->anchor_count;
  size_t *run_start = run_pos + cond->prefix_count;
  memset(scratch, 0, psdk_screen_scratch(cond) * sizeof *scratch);
  const uint8_t *pairs = cond->pairs;
  for (size_t i = 0; i < len; ++i) {
    const unsigned b0 = buf[i];
    const unsigned b1 = buf[i + 1];  // buf[len] is readable
    if (((pairs[(b0 << 5) | (b1 >> 3)] >> (b1 & 7)) & 1u) == 0) continue;
    const unsigned h = psdk_screen_bucket(b0, b1);
    for (uint32_t e = cond->bucket_start[h]; e < cond->bucket_start[h + 1]; ++e) {
      const unsigned id = cond->bucket_anchors[e];
      const psdk_screen_anchor &a = cond->anchors[id];
      if (len - i < a.len) continue;
      bool hit = true;
      for (unsigned j = 0; j < a.len && hit; ++j) hit = in_set(table->sets[a.sets[j]], buf[i + j]);
      if (!hit || i < (size_t)a.dmin) continue;
      const size_t hi = i - (size_t)a.dmin;
      size_t lo = a.dmax >= 0 && i >= (size_t)a.dmax ? i - (size_t)a.dmax : 0;
      if (a.dmax != a.dmin) {
        const uint8_t *pre = table->sets[cond->prefix_sets[a.prefix]];
        size_t k = i;
        while (k > run_pos[a.prefix] && in_set(pre, buf[k - 1])) --k;
        const size_t start = k == run_pos[a.prefix] ? run_start[a.prefix] : k;
        run_pos[a.prefix] = i;
        run_start[a.prefix] = start;
        if (start > lo) lo = start;
      }
      if (lo < done[id]) lo = done[id];
      if (lo > hi) continue;
      mark_range(marks, lo, hi);
      done[id] = hi + 1;
    }
  }
}
