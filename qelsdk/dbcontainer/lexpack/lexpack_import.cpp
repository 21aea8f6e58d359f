// Packed-record importer: field files ("key,text" lines, one file per
// (feature, language, field)) are sorted by key, each by the external sort
// on a thread of its own, and merged into one packed record per key.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <vector>

#include "emsort.h"
#include "lexdb_internal.h"
#include "lexpack_internal.h"
#include "lexpack_textio_internal.h"

namespace {

constexpr const char kSrc[] = "lexpack_import.cpp";
constexpr uint32_t kPresorted = 0xFFFFFFFFu;
// A sort record: a line of at most LEXPK_SORT_LINE bytes, its LF and a NUL.
constexpr uint32_t kSortRecord = LEXPK_SORT_LINE + 2;
constexpr uint32_t kDefaultNodes = 1024;
constexpr const char kSortDir[] = "/tmp";

#define PKI_ERR(err, code, ...) QELSDK_ERROR(kSrc, __func__, __LINE__, (err), (code), __VA_ARGS__)

// One field file.
struct Input {
  FILE *fp = nullptr;   // the duplicate of the caller's stream, then the sort's result
  bool own_fp = false;  // fp is the duplicate (closed here), not the sort's stream
  t_ExtSortDesc *sort = nullptr;
  QELSDK_THREAD thread{};
  bool started = false;
  int sort_rc = 0;
  bool src_eof = false;              // the sort's reader met the end of the file
  unsigned long src_line = 0;        // lines the sort's reader took from the file
  unsigned long line_no = 0;         // lines the merge took from fp
  std::vector<unsigned char> check;  // parse buffer of the sort's reader
  std::vector<char> line;            // current line: decoded key, then the field text
  size_t klen = 0;                   // 0: no current line
  size_t text = 0, tlen = 0;         // field text (with its line end) within line
  bool exhausted = false;
  int fid = 0;
  unsigned char feature = 0, lang = 0;

  ~Input() {
    emsort_close(sort);
    if (own_fp && fp != nullptr) fclose(fp);
  }
  bool Triple(unsigned char f, unsigned char l, int id) const {
    return feature == f && lang == l && fid == id;
  }
  // Orders inputs by (feature, language, field id).
  long Rank() const { return (static_cast<long>(feature) << 16) | (lang << 8) | fid; }
};

// Reads one line of `fp` into buf (room for cap bytes): its length without
// the LF in *len; bytes past `cap` are consumed and flagged in *too_long,
// NUL bytes in *has_nul. 1 with a line, 0 at the end of input, -1 on a
// read error.
int ReadRaw(FILE *fp, char *buf, size_t cap, size_t *len, bool *too_long, bool *has_nul) {
  size_t n = 0;
  *too_long = *has_nul = false;
  *len = 0;
  for (;;) {
    const int c = getc_unlocked(fp);
    if (c == EOF) {
      if (ferror(fp)) return -1;
      if (n == 0 && !*too_long && !*has_nul) return 0;
      break;
    }
    if (c == '\n') break;
    if (c == 0) *has_nul = true;
    if (n < cap) {
      buf[n++] = static_cast<char>(c);
    } else {
      *too_long = true;
    }
  }
  *len = n;
  return 1;
}

// Whether the field's packer takes the value: measured without output.
bool Packable(int fid, const unsigned char *value, uint32_t size) {
  uint32_t need = 0;
  const int r = LEXPK_FIELD_INFO[fid].pack(nullptr, 0, &need, value, size, nullptr);
  return r == LEX_OK || r == LEX_NOMEM;
}

// Parses field text into `out` from offset `at`, growing it to the size the
// parser asks: LEX_OK with the value's size in *size, or the parser's code.
int ParseField(int fid, const char *text, size_t tlen, std::vector<unsigned char> *out, size_t at,
               uint32_t *size) {
  *size = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (out->size() < at + 64) out->resize(at + 64);
    uint32_t written = 0, read = 0;
    const uint32_t room = static_cast<uint32_t>(out->size() - at);
    const int r = lexpk_parse(fid, out->data() + at, room, &written, text,
                              static_cast<uint32_t>(tlen), &read);
    if (r == LEX_NOMEM && written > room && written <= LEX_MAX_DATA) {
      out->resize(at + written);
      continue;
    }
    if (r != LEX_OK) return r;
    // A text that yields no value, or a value the field cannot pack (the
    // parsers accept some values the packers refuse), is no value of the
    // field either.
    if (written == 0 || !Packable(fid, out->data() + at, written)) return LEX_BADPAR;
    *size = written;
    return LEX_OK;
  }
  return LEX_NOMEM;
}

// `sorted` tells a line of the sort's result from a line of the file.
void WarnLine(const Input &in, bool sorted, unsigned long line, const char *what) {
  QELSDK_WARN(kSrc, "lexpk_importer", __LINE__,
              "Field file (feature %u, lang %u, field %s), %sline %lu: %s, skipping",
              static_cast<unsigned>(in.feature), static_cast<unsigned>(in.lang),
              lexpk_field_caption(in.fid), sorted ? "sorted " : "", line, what);
}

const char *SplitError(int code) {
  return code == -2 ? "empty key" : "no field text after the key";
}

// Source reader of the sort: the next usable line of the field file, with
// LF and NUL, into `rec`. Lines that cannot become a value of the field are
// skipped here with a warning that names their line in the file: too long
// for a sort record, holding a NUL byte, without key or text, or not
// parsing as the field type.
int SortSource(void *userptr, void *rec, FILE *) {
  auto *in = static_cast<Input *>(userptr);
  char *r = static_cast<char *>(rec);
  for (;;) {
    size_t len = 0;
    bool too_long = false, has_nul = false;
    const int rc = ReadRaw(in->fp, r, LEXPK_SORT_LINE, &len, &too_long, &has_nul);
    if (rc <= 0) {
      in->src_eof = rc == 0;
      if (rc < 0) errno = EIO;
      return rc;
    }
    ++in->src_line;
    if (too_long) {
      WarnLine(*in, false, in->src_line, "line longer than 6144 bytes");
      continue;
    }
    if (has_nul) {
      WarnLine(*in, false, in->src_line, "NUL byte in line");
      continue;
    }
    const size_t raw_key = lexpk_raw_key_len(r, len);
    if (raw_key + 1 >= len) {
      WarnLine(*in, false, in->src_line, SplitError(-1));
      continue;
    }
    if (raw_key == 0) {
      WarnLine(*in, false, in->src_line, SplitError(-2));
      continue;
    }
    r[len] = '\n';
    r[len + 1] = '\0';
    uint32_t size = 0;
    int p = LEX_NOMEM;
    try {
      p = ParseField(in->fid, r + raw_key + 1, len - raw_key, &in->check, 0, &size);
    } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      return -1;
    }
    if (p != LEX_OK) {
      WarnLine(*in, false, in->src_line, "field text does not parse");
      continue;
    }
    return 1;
  }
}

int SortSourceEof(void *userptr, FILE *) { return static_cast<Input *>(userptr)->src_eof ? 1 : 0; }

// Key order of the sort: the raw keys bytewise, a prefix first (a doubled
// comma stands for a comma, which keeps this the order of the decoded keys);
// whole lines break ties so that the result does not depend on the input
// order.
int SortCompare(const void *a, const void *b) {
  const char *x = static_cast<const char *>(a), *y = static_cast<const char *>(b);
  const size_t lx = lexpk_raw_key_len(x, strcspn(x, "\n"));
  const size_t ly = lexpk_raw_key_len(y, strcspn(y, "\n"));
  const int c = memcmp(x, y, lx < ly ? lx : ly);
  if (c != 0) return c;
  if (lx != ly) return lx < ly ? -1 : 1;
  return emsort_linecmp(a, b);
}

QELSDK_THREADRESULT SortThread(void *arg) {
  auto *in = static_cast<Input *>(arg);
  in->sort_rc = emsort_process(in->sort);
  if (in->sort_rc != 0)
    QELSDK_ERROR(kSrc, __func__, __LINE__, emsort_errno(in->sort), LEX_FAIL, "Sorting error");
  return nullptr;
}

int CompareKeys(const char *a, size_t la, const char *b, size_t lb) {
  const int c = memcmp(a, b, la < lb ? la : lb);
  if (c != 0) return c;
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

// A duplicate of `stream`'s descriptor as a stream of its own, positioned
// where the caller's stream stands.
FILE *Duplicate(FILE *stream, const char *mode, bool for_reading) {
  if (!for_reading) fflush(stream);
  const int fd0 = fileno(stream);
  if (fd0 < 0) return nullptr;
  const off_t pos = for_reading ? ftello(stream) : -1;
  const int fd = fcntl(fd0, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Bytes the caller's stream has buffered but not handed out are read again.
  if (pos >= 0) lseek(fd, pos, SEEK_SET);
  FILE *f = fdopen(fd, mode);
  if (f == nullptr) close(fd);
  return f;
}

}  // namespace

FILE *lexpk_duplicate_stream(FILE *stream, int for_reading) {
  return Duplicate(stream, for_reading ? "rb" : "wb", for_reading != 0);
}

struct lexpk_importer_t {
  LEXPK_PACKER packer = nullptr;
  std::vector<std::unique_ptr<Input>> inputs;  // ascending (feature, language, field id)
  std::vector<char> key;                       // key of the record handed out last
  size_t klen = 0;
  std::vector<unsigned char> pending, value, merged;
  bool processed = false;

  ~lexpk_importer_t() {
    for (auto &in : inputs)
      if (in->started) qelsdk_thread_join(&in->thread);
    lexpk_packer_free(packer);
  }

  // Reads the next usable line of `in` when it has none. LEX_OK or LEX_FILE.
  int Refill(Input &in) {
    while (!in.exhausted && in.klen == 0) {
      size_t len = 0;
      bool too_long = false, has_nul = false;
      const int r = ReadRaw(in.fp, in.line.data(), LEXPK_LINE_MAX, &len, &too_long, &has_nul);
      if (r < 0) {
        PKI_ERR(errno, LEX_FILE,
                "Unable to read line from CSV file (field id: %d,feature: %u, lang %u)", in.fid,
                static_cast<unsigned>(in.feature), static_cast<unsigned>(in.lang));
        return LEX_FILE;
      }
      if (r == 0) {
        in.exhausted = true;
        break;
      }
      ++in.line_no;
      if (too_long || has_nul) {
        WarnLine(in, in.sort != nullptr, in.line_no,
                 too_long ? "line longer than 65536 bytes" : "NUL byte in line");
        continue;
      }
      size_t klen = 0, text = 0;
      const int s = lexpk_split_line(in.line.data(), len, &klen, &text);
      if (s != 0) {
        WarnLine(in, in.sort != nullptr, in.line_no, SplitError(s));
        continue;
      }
      in.line[len] = '\n';
      in.klen = klen;
      in.text = text;
      in.tlen = len - text + 1;
    }
    return LEX_OK;
  }

  int AddPending(const Input &in, size_t size) {
    return lexpk_packer_add(packer, in.feature, in.lang, in.fid, pending.data(),
                            static_cast<uint32_t>(size));
  }

  // The next record: 1, 0 when every input is exhausted, or a code.
  int Next(const unsigned char **data, uint32_t *dsize) {
    for (;;) {
      lexpk_packer_reset(packer);
      klen = 0;
      Input *best = nullptr;
      for (auto &in : inputs) {
        const int rc = Refill(*in);
        if (rc != LEX_OK) return rc;
        if (in->klen != 0 && (best == nullptr || CompareKeys(in->line.data(), in->klen,
                                                             best->line.data(), best->klen) < 0))
          best = in.get();
      }
      if (best == nullptr) return 0;
      key.assign(best->line.data(), best->line.data() + best->klen);
      klen = best->klen;

      const Input *owner = nullptr;  // the input whose triple `pending` holds
      size_t psize = 0;
      for (auto &ip : inputs) {
        Input &in = *ip;
        while (in.klen != 0 && CompareKeys(in.line.data(), in.klen, key.data(), klen) == 0) {
          uint32_t size = 0;
          const char *text = in.line.data() + in.text;
          if (ParseField(in.fid, text, in.tlen, &value, 0, &size) != LEX_OK) {
            QELSDK_WARN(kSrc, "lexpk_importer_get_rec", __LINE__,
                        "Unable to parse CSV, key: \"%.*s\", CSV: \"%.*s\", skipping",
                        static_cast<int>(klen), key.data(), static_cast<int>(in.tlen - 1), text);
          } else if (owner != nullptr && owner->Triple(in.feature, in.lang, in.fid)) {
            const lexpk_merge_t merge = LEXPK_FIELD_INFO[in.fid].merge;
            uint32_t written = 0;
            int m = LEX_BADPAR;
            if (merge != nullptr) {
              merged.resize(psize + size);
              m = merge(pending.data(), static_cast<uint32_t>(psize), value.data(), size,
                        merged.data(), static_cast<uint32_t>(merged.size()), &written);
            }
            if (merge == nullptr) {
              WarnLine(in, in.sort != nullptr, in.line_no,
                       "second value for the key in a field that does not merge");
            } else if (m == LEX_OK && !Packable(in.fid, merged.data(), written)) {
              WarnLine(in, in.sort != nullptr, in.line_no,
                       "merged value too large for the field");
            } else if (m != LEX_OK) {
              QELSDK_WARN(kSrc, "lexpk_importer_get_rec", __LINE__,
                          "Unable to merge data for key \"%.*s\" with feature %u, language %u, "
                          "field id %d (error %d), skipping",
                          static_cast<int>(klen), key.data(), static_cast<unsigned>(in.feature),
                          static_cast<unsigned>(in.lang), in.fid, m);
            } else {
              pending.swap(merged);
              psize = written;
            }
          } else {
            if (owner != nullptr) {
              const int rc = AddPending(*owner, psize);
              if (rc != LEX_OK) return rc;
            }
            pending.swap(value);
            psize = size;
            owner = &in;
          }
          in.klen = 0;
          const int rc = Refill(in);
          if (rc != LEX_OK) return rc;
        }
      }
      if (owner == nullptr) continue;  // no line of this key parsed
      int rc = AddPending(*owner, psize);
      if (rc == LEX_OK) rc = lexpk_packer_pack(packer, data, dsize);
      if (rc != LEX_OK) return rc;
      return 1;
    }
  }
};

extern "C" {

LEXPK_IMPORTER lexpk_importer_init(void) {
  lexpk_importer_t *imp = new (std::nothrow) lexpk_importer_t;
  if (imp == nullptr) {
    PKI_ERR(ENOMEM, LEX_NOMEM, "Unable to allocate %u bytes for importer context",
            static_cast<unsigned>(sizeof(lexpk_importer_t)));
    return nullptr;
  }
  imp->packer = lexpk_packer_init();
  if (imp->packer == nullptr) {
    delete imp;
    return nullptr;
  }
  return imp;
}

int lexpk_importer_add_file(LEXPK_IMPORTER imp, unsigned char feature, unsigned char lang, int fid,
                            FILE *stream, uint32_t ntmp, uint32_t memory_mib) {
  if (imp == nullptr || imp->processed) return LEX_API;
  if (fid < 0 || fid > LEXPK_LATEST || stream == nullptr) return LEX_BADPAR;
  for (const auto &in : imp->inputs) {
    if (in->Triple(feature, lang, fid) && LEXPK_FIELD_INFO[fid].merge == nullptr) {
      PKI_ERR(0, LEX_BADPAR,
              "File with feature %u, lang: %u, field: %d already exists and merging is not "
              "supported for this field type",
              static_cast<unsigned>(feature), static_cast<unsigned>(lang), fid);
      return LEX_BADPAR;
    }
  }
  try {
    auto in = std::make_unique<Input>();
    in->feature = feature;
    in->lang = lang;
    in->fid = fid;
    in->line.resize(LEXPK_LINE_MAX + 2);
    in->fp = Duplicate(stream, "rb", true);
    if (in->fp == nullptr) {
      PKI_ERR(errno, LEX_FILE, "Unable to duplicate file descriptor");
      return LEX_FILE;
    }
    in->own_fp = true;
    if (ntmp != kPresorted) {
      const int files = ntmp < 3 ? 8 : (ntmp > 24 ? 24 : static_cast<int>(ntmp));
      const uint64_t bytes = static_cast<uint64_t>(memory_mib) << 20;
      const uint64_t nodes = bytes <= static_cast<uint64_t>(kSortRecord) * kDefaultNodes
                                 ? kDefaultNodes
                                 : bytes / kSortRecord;
      if (nodes > 0x7fffffff) {
        PKI_ERR(0, LEX_BADPAR, "Sort memory of %u MiB is too large", memory_mib);
        return LEX_BADPAR;
      }
      in->sort = emsort_open_dir(kSortDir, nullptr, nullptr, files, static_cast<int>(nodes),
                                 static_cast<int>(kSortRecord), in.get(), SortSource, SortSourceEof,
                                 SortCompare, nullptr, nullptr, nullptr);
      if (in->sort == nullptr) {
        PKI_ERR(errno, LEX_FAIL, "Unable to initialize sort for CSV file");
        return LEX_FAIL;
      }
    }
    // After every input whose triple is not greater.
    auto pos = imp->inputs.begin();
    while (pos != imp->inputs.end() && (*pos)->Rank() <= in->Rank()) ++pos;
    imp->inputs.insert(pos, std::move(in));
  } catch (const std::bad_alloc &) {
    PKI_ERR(ENOMEM, LEX_NOMEM, "Unable to allocate %u bytes to add file",
            static_cast<unsigned>(sizeof(Input)));
    return LEX_NOMEM;
  }
  return LEX_OK;
}

int lexpk_importer_process(LEXPK_IMPORTER imp) {
  if (imp == nullptr || imp->processed) return LEX_API;
  if (imp->inputs.empty()) {
    PKI_ERR(0, LEX_API, "Nothing to process");
    return LEX_API;
  }
  imp->processed = true;
  bool failed = false;
  for (auto &in : imp->inputs) {
    if (in->sort == nullptr) continue;
    if (qelsdk_thread_create(&in->thread, SortThread, in.get()) != 0) {
      PKI_ERR(errno, LEX_FAIL, "Unable to start CSV file sort thread");
      failed = true;
      break;
    }
    in->started = true;
  }
  // Every started thread is joined and its result checked, whatever failed.
  for (auto &in : imp->inputs) {
    if (!in->started) continue;
    in->started = false;
    if (qelsdk_thread_join(&in->thread) != 0 || in->sort_rc != 0) failed = true;
  }
  if (failed) return LEX_FAIL;
  for (auto &in : imp->inputs) {
    if (in->sort == nullptr) continue;
    FILE *out = emsort_getOutStream(in->sort);
    if (out == nullptr) {
      PKI_ERR(0, LEX_FAIL, "Unable to get sorting out stream");
      return LEX_FAIL;
    }
    fclose(in->fp);
    in->fp = out;
    in->own_fp = false;
  }
  return LEX_OK;
}

int lexpk_importer_get_rec(LEXPK_IMPORTER imp, LEX_TYPE *type, const char **key, uint32_t *klen,
                           const unsigned char **data, uint32_t *dsize) {
  if (type) *type = LEX_ALL;
  if (imp == nullptr || imp->inputs.empty() || !imp->processed) return LEX_API;
  if (key == nullptr || klen == nullptr || data == nullptr || dsize == nullptr) return LEX_BADPAR;
  *key = nullptr;
  *klen = 0;
  *data = nullptr;
  *dsize = 0;
  try {
    const unsigned char *d = nullptr;
    uint32_t n = 0;
    const int r = imp->Next(&d, &n);
    if (r != 1) return r;
    *key = imp->key.data();
    *klen = static_cast<uint32_t>(imp->klen);
    *data = d;
    *dsize = n;
    return 1;
  } catch (const std::bad_alloc &) {
    PKI_ERR(ENOMEM, LEX_NOMEM, "Unable to allocate memory for a record");
    return LEX_NOMEM;
  }
}

void lexpk_importer_free(LEXPK_IMPORTER imp) { delete imp; }

int lexpk_split_line(char *line, size_t len, size_t *klen, size_t *text) {
  size_t r = 0, w = 0;
  while (r < len) {
    if (line[r] == ',') {
      if (r + 1 < len && line[r + 1] == ',') {
        line[w++] = ',';
        r += 2;
        continue;
      }
      break;
    }
    line[w++] = line[r++];
  }
  if (r + 1 >= len) return -1;
  if (w == 0) return -2;
  *klen = w;
  *text = r + 1;
  return 0;
}

size_t lexpk_raw_key_len(const char *line, size_t len) {
  size_t r = 0;
  while (r < len) {
    if (line[r] == ',') {
      if (r + 1 < len && line[r + 1] == ',') {
        r += 2;
        continue;
      }
      break;
    }
    ++r;
  }
  return r;
}

}  // extern "C"
