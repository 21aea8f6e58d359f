// Packed-record exporter: the record callback of a database export that
// writes every field of every record as a "key,text" line into the file
// registered for its (feature, language, field), or into a default file.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "lexdb_internal.h"
#include "lexpack_internal.h"
#include "lexpack_textio_internal.h"

namespace {

constexpr const char kSrc[] = "lexpack_export.cpp";
// Size that `text` starts with and returns to. A longer field text may grow the buffer while its
// record is written, and Export then cuts it back.
constexpr size_t kTextSoftMax = 4096;

#define PKE_ERR(err, code, ...) QELSDK_ERROR(kSrc, __func__, __LINE__, (err), (code), __VA_ARGS__)

// One registered output. `fp` is the exporter's own duplicate, closed in the exporter's
// destructor; the struct has no destructor, so the vector can copy it freely without closing the
// stream.
struct Output {
  FILE *fp;
  unsigned char feature, lang;
  int fid;
};

// Whether a key can be written so that the importer reads it back: a line
// end or a NUL byte would end or break the line.
bool KeyFitsLine(const char *key, uint32_t klen) {
  for (uint32_t i = 0; i < klen; ++i)
    if (key[i] == '\n' || key[i] == '\r' || key[i] == '\0') return false;
  return true;
}

}  // namespace

// Per-record state is reused from call to call: the unpacker walks the record, Print turns the
// current field into `field` and then `text`, and Export joins the key and text in `line`. The
// sizes of `field` and `text` are the room available, not the length of their content, whereas the
// size of `line` is exactly what gets written.
struct lexpk_exporter_t {
  LEXPK_UNPACKER unpacker = nullptr;
  std::vector<unsigned char> field;
  std::vector<char> text;
  std::vector<char> line;
  FILE *def = nullptr;
  std::vector<Output> outputs;  // ascending (feature, language, field id)

  // Also runs on an exporter that init built only halfway: a null unpacker is ignored, `def` is
  // tested, and `outputs` holds only streams that were duplicated successfully.
  ~lexpk_exporter_t() {
    lexpk_unpacker_free(unpacker);
    if (def) fclose(def);
    for (Output &o : outputs) fclose(o.fp);
  }

  // Falls back to the default file, so null means neither file exists and the field is left out.
  FILE *Find(unsigned char feature, unsigned char lang, int fid) const {
    for (const Output &o : outputs)
      if (o.feature == feature && o.lang == lang && o.fid == fid) return o.fp;
    return def;
  }

  // Unpacks and prints the current field into `text`: LEX_OK with its
  // length in *tlen, or a code.
  int Print(int fid, uint32_t *tlen) {
    uint32_t fsize = 0;
    int r =
        lexpk_unpacker_unpack(unpacker, field.data(), static_cast<uint32_t>(field.size()), &fsize);
    // The first call doubles as the measurement: when the buffer is too small, `fsize` holds the
    // size needed, and one retry follows. Requiring a size above the current one avoids a
    // pointless second try.
    if (r == LEX_NOMEM && fsize > field.size()) {
      field.resize(fsize);
      r = lexpk_unpacker_unpack(unpacker, field.data(), static_cast<uint32_t>(field.size()),
                                &fsize);
    }
    if (r != LEX_OK) return r;
    uint32_t written = 0, read = 0;
    r = lexpk_print(fid, text.data(), static_cast<uint32_t>(text.size()), &written, field.data(),
                    fsize, &read);
    if (r == LEX_NOMEM && written > text.size()) {
      // LEXPK_LINE_MAX is also the importer's limit for a line, so a longer text could not be read
      // back.
      if (written > LEXPK_LINE_MAX) {
        PKE_ERR(0, LEX_NOMEM, "Field text of %u bytes is longer than %u", written,
                static_cast<unsigned>(LEXPK_LINE_MAX));
        return LEX_NOMEM;
      }
      text.resize(written);
      r = lexpk_print(fid, text.data(), static_cast<uint32_t>(text.size()), &written, field.data(),
                      fsize, &read);
    }
    *tlen = written;
    return r;
  }

  int Export(const char *key, uint32_t klen, const unsigned char *data, uint32_t dsize) {
    int r = lexpk_unpacker_set_data(unpacker, data, dsize);
    if (r < 0) return r;
    if (!KeyFitsLine(key, klen)) {
      PKE_ERR(0, LEX_BADPAR, "Key of %u bytes holds a line end or NUL byte", klen);
      return LEX_BADPAR;
    }
    // The key as the importer reads it: every comma doubled.
    line.clear();
    for (uint32_t i = 0; i < klen; ++i) {
      line.push_back(key[i]);
      if (key[i] == ',') line.push_back(',');
    }
    line.push_back(',');
    // Key part shared by the record's lines. Key "a,b" gives "a,,b," and a prefix of 5.
    const size_t prefix = line.size();
    for (;;) {
      unsigned char feature = 0, lang = 0;
      // Attaching a record or moving to the next section already stands on the section's first
      // field, so the loop starts from the current position; calling next_field first would lose
      // that field.
      for (int f = lexpk_unpacker_pos(unpacker, &feature, &lang); f != LEXPK_NOFIELD;
           f = lexpk_unpacker_next_field(unpacker)) {
        if (f < 0) return f;
        FILE *out = Find(feature, lang, f);
        if (out == nullptr) continue;
        uint32_t tlen = 0;
        r = Print(f, &tlen);
        if (r != LEX_OK) return r;
        // Drops the previous field's text but keeps the escaped key and its comma.
        line.resize(prefix);
        line.insert(line.end(), text.begin(), text.begin() + tlen);
        line.push_back('\n');
        if (fwrite(line.data(), 1, line.size(), out) != line.size()) {
          PKE_ERR(errno, LEX_FILE, "Unable to write line to the output");
          return LEX_FILE;
        }
      }
      r = lexpk_unpacker_next_section(unpacker);
      if (r < 0) return r;
      if (r == 0) break;
    }
    // Keeps one unusually long text from holding its memory for the rest of the export.
    if (text.size() > kTextSoftMax) {
      text.resize(kTextSoftMax);
      text.shrink_to_fit();
    }
    return LEX_OK;
  }
};

extern "C" {

LEXPK_EXPORTER lexpk_exporter_init(void) {
  lexpk_exporter_t *exp = new (std::nothrow) lexpk_exporter_t;
  if (exp == nullptr) {
    PKE_ERR(ENOMEM, LEX_NOMEM, "Unable to allocate %u bytes for exporter context",
            static_cast<unsigned>(sizeof(lexpk_exporter_t)));
    return nullptr;
  }
  try {
    exp->field.resize(2048);
    exp->text.resize(kTextSoftMax);
  } catch (const std::bad_alloc &) {
    delete exp;
    return nullptr;
  }
  exp->unpacker = lexpk_unpacker_init();
  if (exp->unpacker == nullptr) {
    delete exp;
    return nullptr;
  }
  return exp;
}

int lexpk_exporter_set_default_file(LEXPK_EXPORTER exp, FILE *stream) {
  if (exp == nullptr) return LEX_API;
  if (stream == nullptr) return LEX_BADPAR;
  // The 0 asks for a write stream; the helper flushes the caller's stream first, so bytes already
  // buffered there reach the descriptor before the exporter's lines.
  FILE *f = lexpk_duplicate_stream(stream, 0);
  if (f == nullptr) {
    PKE_ERR(errno, LEX_FILE, "Unable to duplicate file descriptor");
    return LEX_FILE;
  }
  // The old default is closed only once its replacement exists, so a failed call leaves the
  // previous default in use.
  if (exp->def) fclose(exp->def);
  exp->def = f;
  return LEX_OK;
}

int lexpk_exporter_add_file(LEXPK_EXPORTER exp, unsigned char feature, unsigned char lang, int fid,
                            FILE *stream) {
  if (exp == nullptr) return LEX_API;
  if (fid < 0 || fid > LEXPK_LATEST || stream == nullptr) return LEX_BADPAR;
  for (const Output &o : exp->outputs) {
    if (o.feature == feature && o.lang == lang && o.fid == fid) {
      PKE_ERR(0, LEX_BADPAR, "File with feature %u, lang: %u, field: %d already exists",
              static_cast<unsigned>(feature), static_cast<unsigned>(lang), fid);
      return LEX_BADPAR;
    }
  }
  try {
    // Done before the stream is duplicated, so that running out of memory here leaves no open
    // stream behind.
    exp->outputs.reserve(exp->outputs.size() + 1);
  } catch (const std::bad_alloc &) {
    PKE_ERR(ENOMEM, LEX_NOMEM, "Unable to allocate %u bytes to add output file",
            static_cast<unsigned>(sizeof(Output)));
    return LEX_NOMEM;
  }
  FILE *f = lexpk_duplicate_stream(stream, 0);
  if (f == nullptr) {
    PKE_ERR(errno, LEX_FILE, "Unable to duplicate file descriptor");
    return LEX_FILE;
  }
  const Output o{f, feature, lang, fid};
  // Packs the triple into one number that sorts by feature, language, then field id: (2, 3, 1)
  // gives 0x020301. The id is at most 4, so it stays within its low byte. The new entry goes
  // before the first greater rank.
  auto rank = [](const Output &x) { return (x.feature << 16) | (x.lang << 8) | x.fid; };
  auto pos = std::find_if(exp->outputs.begin(), exp->outputs.end(),
                          [&](const Output &x) { return rank(x) > rank(o); });
  exp->outputs.insert(pos, o);  // room reserved above: does not throw
  return LEX_OK;
}

int lexpk_exporter_export(void *exporter, const char *key, uint32_t klen, const unsigned char *data,
                          uint32_t dsize) {
  auto *exp = static_cast<lexpk_exporter_t *>(exporter);
  if (exp == nullptr) return LEX_API;
  if (data == nullptr || dsize == 0) return LEX_BADPAR;
  // With length 0 the null key is never dereferenced.
  if (key == nullptr) klen = 0;
  try {
    return exp->Export(key, klen, data, dsize);
  } catch (const std::bad_alloc &) {
    PKE_ERR(ENOMEM, LEX_NOMEM, "Unable to allocate memory for a record's lines");
    return LEX_NOMEM;
  }
}

int lexpk_exporter_flush(LEXPK_EXPORTER exp) {
  if (exp == nullptr) return LEX_API;
  int rc = LEX_OK;
  // The ferror test catches a write that failed earlier, even if this fflush succeeds. A failure
  // does not stop the loop, so the remaining outputs are still flushed.
  if (exp->def && (fflush(exp->def) != 0 || ferror(exp->def))) rc = LEX_FILE;
  for (const Output &o : exp->outputs)
    if (fflush(o.fp) != 0 || ferror(o.fp)) rc = LEX_FILE;
  if (rc != LEX_OK) PKE_ERR(errno, LEX_FILE, "Unable to write line to the output");
  return rc;
}

void lexpk_exporter_free(LEXPK_EXPORTER exp) { delete exp; }

}  // extern "C"
