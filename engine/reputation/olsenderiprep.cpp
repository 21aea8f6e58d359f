/*
 * Maps IPv4 address ranges to small signed score offsets, held in memory or in a constant
 * database. add routes a range by its span: wide ones go to wideRanges in either mode, short ones
 * to narrowRanges or, once diskMode is on, to the database. getOffset asks narrowRanges first, so
 * a narrow entry overrides a wide one, and turns to the database last. toCdb switches diskMode on
 * and feeds the narrow ranges back through add, so cdbWriter must be ready before it runs.
 */
#include "reputation/olsenderiprep.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace Orlinde {

namespace {

struct Part {
  uint32_t first, last;
  int8_t value;
};

}  // namespace

bool OLSenderIpRep::addToDisk(uint32_t first, uint32_t last, int8_t value) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", value);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return false;
  // 64-bit counter: the walk ends after 255.255.255.255 without wrapping.
  for (uint64_t a = first; a <= last; ++a) {
    char key[16];
    const int k = std::snprintf(key, sizeof key, "%d", static_cast<int32_t>(a));
    if (OLCdb::cdb_make_add_bl(cdbWriter, key, static_cast<uint32_t>(k), text,
                               static_cast<uint32_t>(n)) != 0) {
      return false;
    }
  }
  return true;
}

// Keeps narrowRanges free of overlaps, with the newest value winning. An overlapped range of equal
// value is absorbed and widens the new one; one of another value keeps only what lies outside:
// adding 15-30 with 7 over 10-20 with 5 leaves 10-14 with 5 and 15-30 with 7.
void OLSenderIpRep::addNarrow(uint32_t first, uint32_t last, int8_t value) {
  uint64_t lo = first;
  uint64_t hi = last;
  std::vector<Part> kept;
  for (uint64_t a = lo; a <= hi;) {
    auto it = narrowRanges.find(static_cast<uint32_t>(a));
    if (it == narrowRanges.end()) {
      ++a;
      continue;
    }
    const uint64_t f = it->first.first;
    const uint64_t l = it->first.second;
    const int8_t o = it->second;
    narrowRanges.erase(it);
    if (f <= lo && l <= hi) {
      if (o == value) {
        lo = f;
      } else if (f < lo) {
        kept.push_back({static_cast<uint32_t>(f), static_cast<uint32_t>(lo - 1), o});
      }
    } else if (f >= lo && l > hi) {
      if (o == value) {
        hi = l;
      } else {
        kept.push_back({static_cast<uint32_t>(hi + 1), static_cast<uint32_t>(l), o});
      }
    } else if (f < lo && l > hi) {
      if (o == value) {
        lo = f;
        hi = l;
      } else {
        kept.push_back({static_cast<uint32_t>(f), static_cast<uint32_t>(lo - 1), o});
        kept.push_back({static_cast<uint32_t>(hi + 1), static_cast<uint32_t>(l), o});
      }
    }
    // Narrow ranges do not overlap, so no other range holds an address up
    // to the end of the one just settled.
    a = (l < hi ? l : hi) + 1;
    for (const Part& p : kept) {
      if (p.first != 0) narrowRanges.place(p.first, p.last, p.value);
    }
    kept.clear();
  }
  if (lo == 0) return;
  narrowRanges.place(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), value);
}

bool OLSenderIpRep::add(uint32_t first, uint32_t last, int32_t offset) {
  // Only the low byte counts, read as signed: 200 is stored as -56.
  const int8_t value = static_cast<int8_t>(static_cast<uint8_t>(offset & 0xff));
  // A range that ends before it starts would be found at its first address
  // although it holds none.
  if (last < first) return true;
  const uint32_t span = last - first;
  if (diskMode && span < kNarrowSpan) return addToDisk(first, last, value);
  if (first == 0) return true;
  if (span >= kNarrowSpan) {
    wideRanges.place(first, last, value);
    return true;
  }
  addNarrow(first, last, value);
  return true;
}

bool OLSenderIpRep::remove(uint32_t first, uint32_t last) {
  for (Ranges* ranges : {&narrowRanges, &wideRanges}) {
    // Hits are collected before any is cut, because erasing and placing would disturb the walk
    // over the same container.
    std::vector<Part> hit;
    auto it = ranges->find(first);
    if (it == ranges->end()) it = ranges->lower_bound(first);
    for (; it != ranges->end() && it->first.first <= last; ++it) {
      if (it->first.second < first) continue;
      hit.push_back({it->first.first, it->first.second, it->second});
    }
    for (const Part& r : hit) {
      auto at = ranges->lower_bound(r.first);
      while (at != ranges->end() && at->first != Ranges::Range(r.first, r.last)) ++at;
      if (at == ranges->end()) continue;
      ranges->erase(at);
      // The parts outside the removed span survive: removing 15-20 from 10-30 leaves 10-14 and
      // 21-30.
      if (r.first < first) ranges->place(r.first, first - 1, r.value);
      if (r.last > last) ranges->place(last + 1, r.last, r.value);
    }
  }
  return true;
}

bool OLSenderIpRep::getOffset(uint32_t address, int32_t& offset) const {
  for (const Ranges* ranges : {&narrowRanges, &wideRanges}) {
    const auto it = ranges->find(address);
    if (it != ranges->end()) {
      offset = it->second;
      return true;
    }
  }
  if (!diskMode) return false;
  char key[16];
  std::snprintf(key, sizeof key, "%d", static_cast<int32_t>(address));
  std::vector<std::string> values;
  if (!OLCdb::getAllMatches(cdbPath, key, useMmap, values)) return false;
  offset = static_cast<int32_t>(std::strtol(values.back().c_str(), nullptr, 10));
  // A database value of 0 counts as no entry, whereas a 0 held in memory is reported as found.
  return offset != 0;
}

bool OLSenderIpRep::toCdb() {
  // Must precede the loop: with diskMode still off, add would change narrowRanges while it is
  // being iterated.
  diskMode = true;
  for (const auto& [range, value] : narrowRanges) add(range.first, range.second, value);
  return true;
}

}  // namespace Orlinde
