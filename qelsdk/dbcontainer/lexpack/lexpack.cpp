// Packer and unpacker of packed lexeme records, and the text dispatchers.
// See lexpack.h for the record layout.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "lexdb_internal.h"
#include "lexpack_internal.h"

namespace {

// Builds records out of sections keyed by feature and language, walks such records, and routes
// text conversion to the field codecs in LEXPK_FIELD_INFO. The packer keeps its sections sorted in
// a linked list, with packed fields in ascending id order, and joins them into one buffer on
// request. The unpacker borrows the caller's record and finds field and section starts step by
// step, because the record stores no offsets: each start follows from measuring the field before
// it. A record must therefore be attached before moving, and a position set before unpacking.
constexpr const char kSrc[] = "lexpack.cpp";
// The walking functions return this at the end of a section. It must not be negative, because
// next_section and set_field take any negative result for an error.
constexpr int kNoField = LEXPK_NOFIELD;

// Id 0 is bit 0x80 and id 4 is bit 0x08. Bit 0x01 is left out, as it marks a further mask byte.
inline unsigned char FieldBit(int fid) { return static_cast<unsigned char>(0x80u >> fid); }

// The next present field after `fid` in a section whose first mask byte is
// `mask`: the lowest id from fid + 1 to 6 whose bit is set, or fid itself
// when none is. LEX_BADPAR for an id outside 0..4; LEX_FAIL when the mask
// continues in further bytes (those are not walked).
int FmaskNext(unsigned char mask, int fid) {
  // With mask 0x90, which holds ids 0 and 3, the step from 0 gives 3 and the step from 3 gives 3
  // again, meaning the end. Ids 5 and 6 can come back too, so callers compare the result with
  // LEXPK_LATEST.
  if (fid < 0 || fid > LEXPK_LATEST) return LEX_BADPAR;
  if (mask & 0x01u) return LEX_FAIL;
  for (int n = fid + 1; n <= 6; ++n)
    if (mask & FieldBit(n)) return n;
  return fid;
}

}  // namespace

// One section under construction.
struct psection_t {
  psection_t *prev, *next;
  unsigned char *data;
  uint32_t dsize, dused;
  // Offsets into data, not pointers, so they stay valid when the buffer is replaced while growing.
  // An entry has meaning just while its bit in fmask is set.
  uint32_t doff[LEXPK_LATEST + 1];
  unsigned char feature, lang, fmask;
};

struct lexpk_packer_t {
  unsigned char *data;
  // Here dused is the size of the finished record, section headers included, and not the fill
  // level of data.
  uint32_t dsize, dused;
  psection_t *first, *last;  // sections in (feature, lang) order
  psection_t *free_list;     // kept for reuse after a reset (singly linked by next)
};

struct lexpk_unpacker_t {
  // The record belongs to the caller and must stay in place while the unpacker uses it.
  const unsigned char *data, *dend;
  const unsigned char *sec;       // current section
  const unsigned char *next_sec;  // start of the following section; null until known
  // fid is the current field, and last_fid the furthest one whose start is known. They differ
  // after a rewind within the section, when known starts are reused.
  int fid, last_fid;
  const unsigned char *fields[LEXPK_LATEST + 1];
  bool ready;  // a record is attached and positioned on a valid section
};

namespace {

void FreeSection(psection_t *s) {
  free(s->data);
  free(s);
}

// The bytes of the section header at `sec`: feature, language and the mask
// bytes (continued while bit 0x01 is set); 0 when it runs past `end`.
uint32_t SectionHeaderLen(const unsigned char *sec, const unsigned char *end) {
  if (sec >= end || end - sec < LEXPK_SEC_MIN) return 0;
  uint32_t len = 3;
  while (sec[len - 1] & 0x01u) {
    // Each continued mask byte has to lie inside the record before it is read. A first mask byte
    // with bit 0x01 set makes the header at least 4 bytes long.
    if (static_cast<size_t>(end - sec) <= len) return 0;
    ++len;
  }
  return len;
}

void ForgetFields(lexpk_unpacker_t *u) {
  u->fid = u->last_fid = kNoField;
  for (auto &f : u->fields) f = nullptr;
}

// Moves to the section at `sec` and onto its first field.
int EnterSection(lexpk_unpacker_t *u, const unsigned char *sec) {
  u->ready = false;
  u->sec = sec;
  u->next_sec = nullptr;
  ForgetFields(u);
  if (SectionHeaderLen(sec, u->dend) == 0) {
    LEX_LOG_ERROR(kSrc, 0, LEX_FAIL, "Failed to read section header");
    return LEX_FAIL;
  }
  // The rewind below refuses an unpacker that is not ready, so the flag is raised first and taken
  // back on failure.
  u->ready = true;
  const int r = lexpk_unpacker_section_rewind(u);
  if (r < 0) {
    u->ready = false;
    return r;
  }
  u->last_fid = r;
  return r;
}

// Compares the current section's pair with (feature, lang).
int ComparePair(const lexpk_unpacker_t *u, unsigned char feature, unsigned char lang) {
  // Feature decides first and language breaks ties, the same order in which the packer sorts its
  // sections.
  if (u->sec[0] != feature) return u->sec[0] < feature ? -1 : 1;
  if (u->sec[1] != lang) return u->sec[1] < lang ? -1 : 1;
  return 0;
}

}  // namespace

extern "C" {

LEXPK_PACKER lexpk_packer_init(void) {
  // Zeroed memory is a valid empty packer: no sections, no free list and no buffers.
  auto *p = static_cast<lexpk_packer_t *>(calloc(1, sizeof(lexpk_packer_t)));
  if (p == nullptr)
    LEX_LOG_ERROR(kSrc, errno, LEX_NOMEM, "Unable to allocate %u bytes for lexpack import context",
                  static_cast<unsigned>(sizeof(lexpk_packer_t)));
  return p;
}

int lexpk_packer_add(LEXPK_PACKER p, unsigned char feature, unsigned char lang, int fid,
                     const void *field, uint32_t fsize) {
  if (p == nullptr) return LEX_API;
  if (fid < 0 || fid > LEXPK_LATEST) {
    LEX_LOG_ERROR(kSrc, 0, LEX_BADPAR, "Invalid field id %d", fid);
    return LEX_BADPAR;
  }
  // Find the section, or the one to insert before.
  psection_t *s = p->first;
  while (s != nullptr && (s->feature < feature || (s->feature == feature && s->lang < lang)))
    s = s->next;
  if (s == nullptr || s->feature != feature || s->lang != lang) {
    // A recycled section still carries its old offsets, mask and links, so all of them are set
    // anew below. Its data buffer is kept for reuse.
    psection_t *n = p->free_list;
    if (n != nullptr) {
      p->free_list = n->next;
    } else {
      n = static_cast<psection_t *>(calloc(1, sizeof(psection_t)));
      if (n == nullptr) {
        LEX_LOG_ERROR(kSrc, errno, LEX_FAIL, "Unable to allocate %u bytes to add data section",
                      static_cast<unsigned>(sizeof(psection_t)));
        return LEX_FAIL;
      }
    }
    n->dused = 0;
    for (auto &o : n->doff) o = 0;
    n->feature = feature;
    n->lang = lang;
    n->fmask = 0;
    // Insert before s (or at the end).
    n->next = s;
    n->prev = s ? s->prev : p->last;
    if (n->prev) n->prev->next = n; else p->first = n;
    if (s) s->prev = n; else p->last = n;
    p->dused += LEXPK_SEC_MIN;
    s = n;
  }
  // A field can be added once per section; a second one with the same id is refused and the first
  // stays.
  if (s->fmask & FieldBit(fid)) return LEX_FAIL;

  const finfo_t &fi = LEXPK_FIELD_INFO[fid];
  uint32_t need = 0, read = 0;
  // The first call has no buffer and just measures, so LEX_NOMEM is the expected answer here.
  int rc = fi.pack(nullptr, 0, &need, field, fsize, &read);
  if (rc != LEX_OK && rc != LEX_NOMEM) return rc;
  // Written as subtractions so that adding need to a used size cannot overflow before the
  // comparison.
  if (need > LEX_MAX_DATA - s->dused || need > LEX_MAX_DATA - p->dused) {
    LEX_LOG_ERROR(kSrc, 0, LEX_NOMEM, "To huge data (size %u, max %u)!", need, LEX_MAX_DATA);
    return LEX_NOMEM;
  }
  rc = ensure_databuf(&s->data, &s->dsize, s->dused + need);
  if (rc != LEX_OK) return rc;

  // Field data lie in ascending id order: insert before the next higher field.
  uint32_t at = s->dused;
  for (int h = fid + 1; h <= LEXPK_LATEST; ++h) {
    if (s->fmask & FieldBit(h)) {
      at = s->doff[h];
      break;
    }
  }
  // With fields 1 (4 bytes) and 3 (10 bytes) present, adding 6 bytes for field 2 uses offset 4,
  // and the data of field 3 moves from 4 to 10. The ranges can overlap, hence memmove.
  memmove(s->data + at + need, s->data + at, s->dused - at);
  for (int h = fid + 1; h <= LEXPK_LATEST; ++h)
    if (s->fmask & FieldBit(h)) s->doff[h] += need;

  uint32_t written = 0;
  rc = fi.pack(s->data + at, need, &written, field, fsize, &read);
  if (rc != LEX_OK) return rc;
  // The gap was opened for exactly need bytes, so a different count would leave stray bytes
  // between fields and shift the start of those behind it for a reader.
  if (written != need) {
    LEX_LOG_ERROR(kSrc, 0, LEX_FAIL, "Packed data size between two pack() calls are not equal");
    return LEX_FAIL;
  }
  if (read != fsize) {
    LEX_LOG_ERROR(kSrc, 0, LEX_FAIL, "Field didn`t fully read by pack() call");
    return LEX_FAIL;
  }
  // The field counts as present from here on, once its bytes are complete.
  s->fmask = static_cast<unsigned char>(s->fmask | FieldBit(fid));
  s->doff[fid] = at;
  s->dused += need;
  p->dused += need;
  return LEX_OK;
}

// Joins the sections into the packer's own buffer and returns a pointer to it, so the caller must
// not free it. The sections stay as they are: more fields can be added and the record packed
// again, which rewrites this buffer.
int lexpk_packer_pack(LEXPK_PACKER p, const unsigned char **out, uint32_t *osize) {
  if (p == nullptr) return LEX_API;
  if (out == nullptr || osize == nullptr) return LEX_BADPAR;
  *out = nullptr;
  *osize = 0;
  const int rc = ensure_databuf(&p->data, &p->dsize, p->dused);
  if (rc != LEX_OK) return rc;
  uint32_t pos = 0;
  for (const psection_t *s = p->first; s != nullptr; s = s->next) {
    if (!QELSDK_CHECK(kSrc, pos + LEXPK_SEC_MIN + s->dused <= p->dsize)) return LEX_FAIL;
    p->data[pos++] = s->feature;
    p->data[pos++] = s->lang;
    p->data[pos++] = s->fmask;
    // A section without data may have a null buffer, which must not go to memcpy.
    if (s->dused) memcpy(p->data + pos, s->data, s->dused);
    pos += s->dused;
  }
  *out = p->data;
  *osize = pos;
  return LEX_OK;
}

// Empties the packer for another record and moves its sections to the free list, where
// lexpk_packer_add picks them up again.
void lexpk_packer_reset(LEXPK_PACKER p) {
  if (p == nullptr) return;
  while (p->first != nullptr) {
    psection_t *s = p->first;
    p->first = s->next;
    ensure_databuf(&s->data, &s->dsize, 0);
    s->dused = 0;
    s->next = p->free_list;
    p->free_list = s;
  }
  // A stale last pointer would be linked as the predecessor of the next section added.
  p->last = nullptr;
  if (p->data != nullptr) ensure_databuf(&p->data, &p->dsize, 0);
  p->dused = 0;
}

void lexpk_packer_free(LEXPK_PACKER p) {
  if (p == nullptr) return;
  for (psection_t *s = p->first; s != nullptr;) {
    psection_t *n = s->next;
    FreeSection(s);
    s = n;
  }
  for (psection_t *s = p->free_list; s != nullptr;) {
    psection_t *n = s->next;
    FreeSection(s);
    s = n;
  }
  free(p->data);
  free(p);
}

LEXPK_UNPACKER lexpk_unpacker_init(void) {
  auto *u = static_cast<lexpk_unpacker_t *>(calloc(1, sizeof(lexpk_unpacker_t)));
  if (u == nullptr) {
    LEX_LOG_ERROR(kSrc, errno, LEX_NOMEM, "Unable to allocate %u bytes for unpacker context",
                  static_cast<unsigned>(sizeof(lexpk_unpacker_t)));
    return nullptr;
  }
  // Zero is a real field id, so zeroed memory alone would not mean that no field is selected.
  ForgetFields(u);
  return u;
}

int lexpk_unpacker_set_data(LEXPK_UNPACKER u, const void *data, uint32_t size) {
  if (u == nullptr) return LEX_API;
  // The old position is dropped before the new data are checked, so after a failure the unpacker
  // cannot go on reading the previous record.
  u->ready = false;
  u->data = u->dend = u->sec = u->next_sec = nullptr;
  ForgetFields(u);
  if (data == nullptr || size < LEXPK_SEC_MIN) {
    LEX_LOG_ERROR(kSrc, 0, LEX_BADPAR, "Invalid packed data size %u", size);
    return LEX_BADPAR;
  }
  u->data = static_cast<const unsigned char *>(data);
  u->dend = u->data + size;
  return lexpk_unpacker_rewind(u);
}

int lexpk_unpacker_rewind(LEXPK_UNPACKER u) {
  if (u == nullptr || u->data == nullptr) return LEX_API;
  const int r = EnterSection(u, u->data);
  return r < 0 ? r : 0;
}

int lexpk_unpacker_section_rewind(LEXPK_UNPACKER u) {
  if (u == nullptr || !u->ready) return LEX_API;
  const unsigned char mask = u->sec[2];
  const int first = (mask & 0x80u) ? 0 : FmaskNext(mask, 0);
  // A result of 0 is ambiguous: it is the first field when bit 0x80 is set, and otherwise means
  // that the mask is empty.
  if (first < 0 || first > LEXPK_LATEST || (first == 0 && !(mask & 0x80u))) {
    u->fid = kNoField;
    LEX_LOG_ERROR(kSrc, 0, LEX_BADPAR, "No fields in first section");
    return LEX_BADPAR;
  }
  if (u->fields[first] == nullptr) {
    const uint32_t hl = SectionHeaderLen(u->sec, u->dend);
    if (hl == 0) {
      LEX_LOG_ERROR(kSrc, 0, LEX_FAIL, "Failed to read section header");
      return LEX_FAIL;
    }
    u->fields[first] = u->sec + hl;
  }
  if (u->fields[first] >= u->dend) {
    LEX_LOG_ERROR(kSrc, 0, LEX_FAIL, "No data in first field");
    return LEX_FAIL;
  }
  // last_fid and the known starts are left alone, so walking the section again needs no second
  // measuring.
  u->fid = first;
  return first;
}

int lexpk_unpacker_next_field(LEXPK_UNPACKER u) {
  if (u == nullptr || !u->ready) return LEX_API;
  // A field whose start is already known: walk without measuring.
  for (int f = u->fid + 1; f <= u->last_fid && f <= LEXPK_LATEST; ++f) {
    if (u->fields[f] != nullptr) {
      u->fid = f;
      return f;
    }
  }
  const int nf = FmaskNext(u->sec[2], u->last_fid);
  // Ids above LEXPK_LATEST have no codec to measure them with, so the walk cannot go past them.
  if (nf == LEX_FAIL || nf > LEXPK_LATEST) {
    LEX_LOG_ERROR(kSrc, 0, LEX_FAIL, "Failed to read section header");
    return LEX_FAIL;
  }
  if (nf < 0) return nf;
  if (nf == u->last_fid && u->next_sec != nullptr) {
    u->fid = kNoField;
    return kNoField;
  }
  // Measure the last known field to find where the next one starts.
  const unsigned char *start = u->fields[u->last_fid];
  // The end of the section is not known yet, so the codec is given all bytes up to the end of the
  // record.
  const uint32_t left = static_cast<uint32_t>(u->dend - start);
  uint32_t read = 0;
  // These arguments ask for the length alone, and LEX_NOMEM is the normal reply. With mask 0x90
  // the first step measures field 0 to place field 3, and the second measures field 3 to place the
  // next section.
  const int rc = LEXPK_FIELD_INFO[u->last_fid].unpack(nullptr, 0, nullptr, start, left, &read);
  if (rc != LEX_OK && rc != LEX_NOMEM) return rc;
  // A length of zero would put the next field on the same bytes, and one beyond left would put it
  // outside the record.
  if (read > left || read == 0) {
    LEX_LOG_ERROR(kSrc, 0, LEX_FAIL,
                  "Too long data chunk read during field unpacking (fid: %d, read: %u, max: %u)",
                  u->last_fid, read, left);
    return LEX_FAIL;
  }
  if (nf == u->last_fid) {
    u->next_sec = start + read;
    u->fid = kNoField;
    return kNoField;
  }
  u->fields[nf] = start + read;
  u->fid = u->last_fid = nf;
  return nf;
}

// Steps through the remaining fields until the end of the section is known. Returns 1 after a
// move, 0 at the end of the record, where the current section stays selected, and a negative code
// on error.
int lexpk_unpacker_next_section(LEXPK_UNPACKER u) {
  if (u == nullptr || !u->ready) return LEX_API;
  // At most one step per field id.
  for (int guard = 0; u->next_sec == nullptr && guard <= LEXPK_LATEST + 1; ++guard) {
    const int r = lexpk_unpacker_next_field(u);
    if (r < 0) return r;
  }
  if (u->next_sec == nullptr) return LEX_FAIL;
  if (u->next_sec == u->dend) return 0;
  const int r = EnterSection(u, u->next_sec);
  return r < 0 ? r : 1;
}

// Searches forward and relies on ascending section order, going back to the start when the target
// lies behind. Returns 1 on an exact match and 0 when the pair is absent, in which case the
// position rests on the next greater section or on the last one.
int lexpk_unpacker_set_section(LEXPK_UNPACKER u, unsigned char feature, unsigned char lang) {
  if (u == nullptr || !u->ready) return LEX_API;
  if (ComparePair(u, feature, lang) > 0) {
    const int r = lexpk_unpacker_rewind(u);
    if (r < 0) return r;
  }
  bool moved = false;
  while (ComparePair(u, feature, lang) < 0) {
    const int r = lexpk_unpacker_next_section(u);
    if (r <= 0) return r;
    moved = true;
  }
  if (!moved) {
    // Entering a section already selects its first field, so a rewind is needed just when no move
    // took place.
    const int r = lexpk_unpacker_section_rewind(u);
    if (r < 0) return r;
  }
  return ComparePair(u, feature, lang) == 0 ? 1 : 0;
}

int lexpk_unpacker_set_field(LEXPK_UNPACKER u, int fid) {
  if (u == nullptr || !u->ready) return LEX_API;
  if (fid < 0 || fid > LEXPK_LATEST) return LEX_BADPAR;
  // An absent field is answered from the mask alone, and the current position stays unchanged.
  if (!(u->sec[2] & FieldBit(fid))) return 0;
  int r = lexpk_unpacker_section_rewind(u);
  while (r >= 0 && r < fid) r = lexpk_unpacker_next_field(u);
  if (r < 0) return r;
  if (r == fid) return 1;
  LEX_LOG_ERROR(kSrc, 0, LEX_FAIL, "Failed to set field %d", fid);
  return LEX_FAIL;
}

int lexpk_unpacker_pos(LEXPK_UNPACKER u, unsigned char *feature, unsigned char *lang) {
  if (u == nullptr || !u->ready) return LEX_API;
  if (feature) *feature = u->sec[0];
  if (lang) *lang = u->sec[1];
  return u->fid;
}

// Decodes the current field without moving on, so a call that ends in LEX_NOMEM can be repeated
// with a larger buffer.
int lexpk_unpacker_unpack(LEXPK_UNPACKER u, void *out, uint32_t osize, uint32_t *written) {
  if (written) *written = 0;
  if (u == nullptr || !u->ready || u->fid < 0 || u->fid > LEXPK_LATEST) return LEX_API;
  const unsigned char *start = u->fields[u->fid];
  const uint32_t left = static_cast<uint32_t>(u->dend - start);
  uint32_t read = 0;
  const int rc = LEXPK_FIELD_INFO[u->fid].unpack(out, osize, written, start, left, &read);
  if (read > left) {
    LEX_LOG_ERROR(kSrc, 0, LEX_FAIL,
                  "Too long data chunk read during field unpacking (fid: %d, read: %u, max: %u)",
                  u->fid, read, left);
    return LEX_FAIL;
  }
  return rc;
}

int lexpk_unpacker_get(LEXPK_UNPACKER u, const void **out, uint32_t *osize) {
  if (out) *out = nullptr;
  if (osize) *osize = 0;
  if (u == nullptr || !u->ready) return LEX_API;
  // Raw bytes can be handed out in place, while the other fields have to be decoded into their
  // memory form.
  if (u->fid != LEXPK_RAW) {
    LEX_LOG_ERROR(kSrc, 0, LEX_API,
                  "Only unpacker_get() call supported for RAW data field type only.");
    return LEX_API;
  }
  const unsigned char *start = u->fields[u->fid];
  return LEXPK_FIELD_INFO[LEXPK_RAW].get(out, osize, start,
                                         static_cast<uint32_t>(u->dend - start), nullptr);
}

// Frees the context alone, as the record is the caller's.
void lexpk_unpacker_free(LEXPK_UNPACKER u) { free(u); }

int lexpk_parse(int fid, void *out, uint32_t osize, uint32_t *written, const char *text,
                uint32_t tlen, uint32_t *read) {
  if (written) *written = 0;
  if (read) *read = 0;
  // The cast turns a negative id into a large number, so one comparison covers both ends of the
  // range before the table is indexed.
  if (static_cast<unsigned>(fid) > LEXPK_LATEST || text == nullptr || tlen == 0) return LEX_BADPAR;
  return LEXPK_FIELD_INFO[fid].parse(out, osize, written, text, tlen, read);
}

int lexpk_print(int fid, char *out, uint32_t osize, uint32_t *written, const void *field,
                uint32_t fsize, uint32_t *read) {
  if (written) *written = 0;
  if (read) *read = 0;
  if (static_cast<unsigned>(fid) > LEXPK_LATEST || field == nullptr || fsize == 0)
    return LEX_BADPAR;
  return LEXPK_FIELD_INFO[fid].print(out, osize, written, field, fsize, read);
}

// The match is exact, including letter case, and an unknown caption gives the same value as a null
// one.
int lexpk_field_by_caption(const char *caption) {
  if (caption == nullptr) return kNoField;
  for (int f = 0; f <= LEXPK_LATEST; ++f)
    if (strcmp(LEXPK_FIELD_INFO[f].caption, caption) == 0) return f;
  return kNoField;
}

const char *lexpk_field_caption(int fid) {
  if (static_cast<unsigned>(fid) > LEXPK_LATEST) return nullptr;
  return LEXPK_FIELD_INFO[fid].caption;
}

}  // extern "C"
