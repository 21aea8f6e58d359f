// NCLASS field: a list of (class id, weight) entries. Packed as the length
// of the node area (1 byte below 64, else 2 bytes with 0x80 set) followed by
// one node per entry: the class id (1 byte below 64, else 2 bytes with 0x80
// set) and the weight byte.
#include <string.h>

#include "lexpkf_common_internal.h"

using lexpkf::BadParam;
using lexpkf::ClearCounters;
using lexpkf::SetCounters;

namespace {

// Converts NCLASS entries between a 4-byte in-memory form, the packed node form and hex text, and
// joins two in-memory fields. Pack and print validate the field size first, count the full result
// and report it even when the buffer is missing or too small, so a caller can measure first and
// then call again. Unpack walks the nodes to count them, except in a special call that asks just
// for the packed length. Parse hands the text work to a shared helper, which stores entries
// through StoreEntry.
constexpr const char kSrc[] = "lexpkf_nclass.cpp";
constexpr uint32_t kEntry = sizeof(lexpkf_nclass_t);
static_assert(sizeof(lexpkf_nclass_t) == 4, "NCLASS entry is 4 bytes in memory");
constexpr uint32_t kMaxFieldSize = 0x1fffc;  // 32767 entries
constexpr uint32_t kMaxArea = 0x7fff;        // 15-bit length prefix
constexpr uint32_t kMaxClass = 0x7fff;       // 15-bit class id

bool ValidSize(uint32_t size) {
  return size >= kEntry && size <= kMaxFieldSize && size % kEntry == 0;
}

// Copies the entry out with memcpy, so the field pointer needs no particular alignment. The caller
// must keep i below the entry count.
lexpkf_nclass_t EntryAt(const void *field, uint32_t i) {
  lexpkf_nclass_t e;
  memcpy(&e, static_cast<const unsigned char *>(field) + i * kEntry, kEntry);
  return e;
}

// Splits one parsed number into class and weight: 0x12c07 gives class 0x12c (300) and weight 7.
// The pad byte is zeroed so that equal entries are equal byte for byte.
void StoreEntry(void *out, uint32_t index, uint32_t value) {
  lexpkf_nclass_t e;
  e.clsid = static_cast<uint16_t>(value >> 8);
  e.weight = static_cast<unsigned char>(value & 0xff);
  e.__pad = 0;
  memcpy(static_cast<unsigned char *>(out) + index * kEntry, &e, kEntry);
}

}  // namespace

extern "C" {

int lexpkf_nclass_pack(void *out, uint32_t osize, uint32_t *written, const void *field,
                       uint32_t fsize, uint32_t *read) {
  ClearCounters(written, read);
  if (field == nullptr || !ValidSize(fsize))
    return BadParam(kSrc, __LINE__, __func__, "No data to pack or size of data is invalid");
  const uint32_t n = fsize / kEntry;
  uint32_t area = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const lexpkf_nclass_t e = EntryAt(field, i);
    if (e.clsid > kMaxClass) return BadParam(kSrc, __LINE__, __func__, "Class id is invalid");
    // Class 5 takes 2 bytes and class 300 takes 3. With at most 32767 entries the sum stays below
    // 100000 and cannot wrap.
    area += (e.clsid < 64 ? 1u : 2u) + 1u;
  }
  // The length prefix holds 15 bits: a longer node area cannot be written.
  if (area > kMaxArea) return BadParam(kSrc, __LINE__, __func__, "Class node area is too long");
  const uint32_t prefix = area < 64 ? 1 : 2;
  const uint32_t need = prefix + area;
  // The sizes are set before the buffer test, because a measuring call ends in LEX_NOMEM and still
  // needs them.
  SetCounters(written, need, read, fsize);
  if (out == nullptr || osize < need) return LEX_NOMEM;
  auto *o = static_cast<unsigned char *>(out);
  uint32_t pos = 0;
  if (prefix == 1) {
    o[pos++] = static_cast<unsigned char>(area);
  } else {
    o[pos++] = static_cast<unsigned char>(0x80u | (area >> 8));
    o[pos++] = static_cast<unsigned char>(area & 0xff);
  }
  for (uint32_t i = 0; i < n; ++i) {
    const lexpkf_nclass_t e = EntryAt(field, i);
    if (e.clsid < 64) {
      o[pos++] = static_cast<unsigned char>(e.clsid);
    } else {
      // Class 300 with weight 7 becomes 81 2c 07, and as the sole entry it is packed as 03 81 2c
      // 07.
      o[pos++] = static_cast<unsigned char>(0x80u | (e.clsid >> 8));
      o[pos++] = static_cast<unsigned char>(e.clsid & 0xff);
    }
    o[pos++] = e.weight;
  }
  return LEX_OK;
}

int lexpkf_nclass_unpack(void *out, uint32_t osize, uint32_t *written, const void *data,
                         uint32_t dsize, uint32_t *read) {
  // A call with no buffer, zero size and no written counter wants just the packed length. The
  // prefix alone answers that, so the nodes are neither walked nor checked.
  const bool measure_only = out == nullptr && osize == 0 && written == nullptr;
  ClearCounters(written, read);
  const auto *d = static_cast<const unsigned char *>(data);
  // The shortest packed field is one prefix byte, one class byte and one weight byte.
  if (d == nullptr || dsize < 3)
    return BadParam(kSrc, __LINE__, __func__, "No data to unpack or size of data is invalid");
  uint32_t prefix = 1, area = d[0];
  if (d[0] & 0x80u) {
    prefix = 2;
    area = ((d[0] & 0x7fu) << 8) | d[1];
  }
  // The subtraction cannot wrap, since dsize is at least 3 and the prefix at most 2.
  if (area == 0 || area > dsize - prefix)
    return BadParam(kSrc, __LINE__, __func__, "No nodes present");
  if (read) *read = prefix + area;
  if (measure_only) return LEX_NOMEM;
  const unsigned char *p = d + prefix, *end = p + area;
  uint32_t nodes = 0;
  auto *o = static_cast<unsigned char *>(out);
  while (p < end) {
    uint32_t cls = *p++;
    if (cls & 0x80u) {
      // The bound is tested again before each further byte of a node, so a node cut short by the
      // end of the area is refused.
      if (p >= end) return BadParam(kSrc, __LINE__, __func__, "Broken node");
      cls = ((cls & 0x7fu) << 8) | *p++;
    }
    if (p >= end) return BadParam(kSrc, __LINE__, __func__, "Broken node");
    const unsigned char weight = *p++;
    // Entries that do not fit are still counted, so the size reported with LEX_NOMEM is complete.
    // Those that do fit have been written by then.
    if (o != nullptr && (nodes + 1) * kEntry <= osize) {
      lexpkf_nclass_t e;
      e.clsid = static_cast<uint16_t>(cls);
      e.weight = weight;
      e.__pad = 0;
      memcpy(o + nodes * kEntry, &e, kEntry);
    }
    ++nodes;
  }
  if (p != end) return BadParam(kSrc, __LINE__, __func__, "Data size check failed");
  const uint32_t need = nodes * kEntry;
  SetCounters(written, need, read, prefix + area);
  if (o == nullptr || osize < need) return LEX_NOMEM;
  return LEX_OK;
}

int lexpkf_nclass_print(char *out, uint32_t osize, uint32_t *written, const void *field,
                        uint32_t fsize, uint32_t *read) {
  ClearCounters(written, read);
  if (field == nullptr || !ValidSize(fsize))
    return BadParam(kSrc, __LINE__, __func__, "No data to print or size of data is invalid");
  uint32_t pos = 0;
  for (uint32_t i = 0; i < fsize / kEntry; ++i) {
    const lexpkf_nclass_t e = EntryAt(field, i);
    if (i != 0) {
      if (out != nullptr && pos < osize) out[pos] = ',';
      ++pos;
    }
    // Class and weight are joined into the same number that StoreEntry takes apart. The position
    // keeps advancing past osize to yield the full text length.
    pos += lexpkf::PrintHexItem(out, osize, pos, (static_cast<uint32_t>(e.clsid) << 8) | e.weight);
  }
  SetCounters(written, pos, read, fsize);
  if (out == nullptr || osize < pos) return LEX_NOMEM;
  return LEX_OK;
}

int lexpkf_nclass_parse(void *out, uint32_t osize, uint32_t *written, const char *text,
                        uint32_t tlen, uint32_t *read) {
  ClearCounters(written, read);
  if (text == nullptr || tlen == 0) return BadParam(kSrc, __LINE__, __func__, "No CSV to parse");
  return lexpkf::ParseHexItems(out, osize, written, text, tlen, read, 0xffffff, kEntry,
                               kMaxFieldSize / kEntry, "Invalid class id or weight", kSrc,
                               __func__, StoreEntry);
}

// Puts the entries of f2 behind those of f1 without sorting. A class found in both fields is a
// conflict even when the weights agree; repeats inside one field are not looked for.
int lexpkf_nclass_merge(const void *f1, uint32_t s1, const void *f2, uint32_t s2, void *out,
                        uint32_t osize, uint32_t *written) {
  if (written) *written = 0;
  if (f1 == nullptr || !ValidSize(s1) || f2 == nullptr || !ValidSize(s2))
    return BadParam(kSrc, __LINE__, __func__, "No field1 or size of field is invalid");
  const uint32_t need = s1 + s2;
  if (written) *written = need;
  // A measuring call returns here, before the conflict search, so it can report a size for fields
  // that the real call then refuses.
  if (out == nullptr || osize < need) return LEX_NOMEM;
  for (uint32_t i = 0; i < s1 / kEntry; ++i) {
    const uint16_t c = EntryAt(f1, i).clsid;
    for (uint32_t j = 0; j < s2 / kEntry; ++j) {
      if (EntryAt(f2, j).clsid == c) {
        QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_BADPAR,
                     "Can`t merge two fields because of data conflict for class: %u",
                     static_cast<unsigned>(c));
        if (written) *written = 0;
        return LEX_BADPAR;
      }
    }
  }
  // With memmove, out may be the buffer of f1 itself, with f2 appended behind it.
  memmove(out, f1, s1);
  memmove(static_cast<unsigned char *>(out) + s1, f2, s2);
  return LEX_OK;
}

}  // extern "C"
