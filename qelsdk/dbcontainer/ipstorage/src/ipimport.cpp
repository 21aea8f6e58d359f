// IP-range file writer: ranges are spooled per first address byte, then
// resolved one /8 at a time into sorted, non-overlapping ranges.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <new>

#include "ipimport_internal.h"
#include "lexdb_internal.h"
#include "lexpack_internal.h"
#include "qelsdk_coding_internal.h"

namespace {

// Builds a sorted IP-range database from ranges added in any order. ip_import_init creates the
// spool, ip_import_add appends the data to one file and a text line to a file per first address
// byte, and ip_import_create_db, which runs once, resolves them. Builder walks the 256 spool files
// in address order, refuses overlaps whose data differs and joins touching ranges that share a
// data offset. WriteDb then puts the data area behind the range records and fills in the header.
// ip_import_close removes the spool and frees the state, with or without a build.
constexpr const char kSrc[] = "ipimport.cpp";
constexpr uint32_t kSignature = 0xFFFFCEADu;
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kMaxRangeText = 1024;
constexpr size_t kCopyChunk = 1u << 20;

#define IP_ERR(err, code, ...) QELSDK_ERROR(kSrc, __func__, __LINE__, (err), (code), __VA_ARGS__)

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

const char *SkipBlanks(const char *p, const char *end) {
  while (p < end && IsBlank(*p)) ++p;
  return p;
}

// Four decimal numbers of at least one digit, each at most 255, joined by
// single dots. The position after the address, or null.
const char *ParseAddr(const char *p, const char *end, uint32_t *ip) {
  uint32_t v = 0;
  for (int part = 0; part < 4; ++part) {
    if (part) {
      if (p >= end || *p != '.') return nullptr;
      ++p;
    }
    uint32_t n = 0;
    const char *start = p;
    while (p < end && *p >= '0' && *p <= '9') {
      n = n * 10 + static_cast<uint32_t>(*p - '0');
      if (n > 255) return nullptr;
      ++p;
    }
    if (p == start) return nullptr;
    v = (v << 8) | n;
  }
  *ip = v;
  return p;
}

// The last address of a prefix: the first with every bit below it set.
uint32_t PrefixLast(uint32_t first, unsigned prefix) {
  const uint32_t host = prefix == 0 ? 0xFFFFFFFFu : (prefix >= 32 ? 0u : (0xFFFFFFFFu >> prefix));
  return first | host;
}

// The data record (size prefix and bytes) at `off` in the spooled data; null
// when it does not lie inside.
const unsigned char *Record(const unsigned char *map, size_t size, uint32_t off, uint32_t *len) {
  if (off >= size) return nullptr;
  uint32_t n = 0;
  const uint32_t room = static_cast<uint32_t>(size - off);
  const uint32_t pl = unpack_size32(map + off, room, &n);
  // Subtracting pl from room, rather than adding it to n, keeps the test free of 32-bit overflow.
  if (pl == 0 || n > room - pl) return nullptr;
  *len = pl + n;
  return map + off;
}

}  // namespace

// Stores the data once, however many /8s the range touches. Expects first <= last: a reversed
// range within one /8 is dropped later by Resolve, and one across /8s writes no line.
int ip_add(ip_import_t *ictx, uint32_t first, uint32_t last, const void *data, uint32_t dsize) {
  if (data == nullptr || dsize == 0) {
    IP_ERR(0, LEX_BADPAR, "Unable to add record, data is empty");
    return LEX_BADPAR;
  }
  if (dsize > LEXPK_SIZE32_MAX) {
    IP_ERR(0, LEX_BADPAR, "Too huge data");
    return LEX_BADPAR;
  }
  unsigned char prefix[4];
  const uint32_t pl = pack_size32(prefix, sizeof prefix, dsize);
  // Offsets in the file are 32-bit.
  if (static_cast<uint64_t>(ictx->data_end) + pl + dsize > 0xFFFFFFFFu) {
    IP_ERR(0, LEX_FAIL, "Too much IP range data");
    return LEX_FAIL;
  }
  const uint32_t offset = ictx->data_end;
  if (fwrite(prefix, 1, pl, ictx->data_file) != pl ||
      fwrite(data, 1, dsize, ictx->data_file) != dsize) {
    IP_ERR(errno, LEX_FILE, "Unable to write data (%d bytes) to temporary file",
           static_cast<int>(dsize));
    return LEX_FILE;
  }
  ictx->data_end += pl + dsize;
  const uint32_t seq = ++ictx->iteration;
  for (uint32_t j = first >> 24; j <= (last >> 24); ++j) {
    FILE *&f = ictx->tmp[j];
    if (f == nullptr) {
      char path[LEX_PATH_MAX];
      const int pl2 = snprintf(path, sizeof path, "%s%c%03u", ictx->tmp_dir, '/', j);
      if (pl2 < 0 || static_cast<size_t>(pl2) >= sizeof path ||
          (f = fopen(path, "w+b")) == nullptr) {
        IP_ERR(errno, LEX_FAIL, "Couldn't create file %s", path);
        return LEX_FAIL;
      }
    }
    const uint32_t s = j == (first >> 24) ? (first & 0xFFFFFFu) : 0u;
    const uint32_t e = j == (last >> 24) ? (last & 0xFFFFFFu) : 0xFFFFFFu;
    if (fprintf(f, "%u\t%u\t%u\t%u\n", s, e, offset, seq) < 0) {
      IP_ERR(errno, LEX_FILE, "Unable to write data (%d bytes) to temporary file",
             static_cast<int>(dsize));
      return LEX_FILE;
    }
  }
  return LEX_OK;
}

// Accepts an address, "first-last" or "address/prefix", with blanks around the parts. The outputs
// may be written even when LEX_BADPAR is returned, so they count only after LEX_OK.
int ip_parse_range(const char *text, uint32_t len, uint32_t *first, uint32_t *last) {
  const char *p = text, *end = text + len;
  p = SkipBlanks(p, end);
  p = ParseAddr(p, end, first);
  if (p == nullptr) return LEX_BADPAR;
  p = SkipBlanks(p, end);
  if (p == end) {
    *last = *first;
    return LEX_OK;
  }
  const char sep = *p++;
  p = SkipBlanks(p, end);
  if (p == end) return LEX_BADPAR;
  if (sep == '-') {
    p = ParseAddr(p, end, last);
    if (p == nullptr || *last < *first) return LEX_BADPAR;
  } else if (sep == '/' || sep == '\\') {
    if (*p == '/' || *p == '\\') ++p;
    // A prefix length in C notation: "0x" hexadecimal, leading 0 octal.
    uint32_t base = 10, v = 0;
    if (p < end && *p == '0') {
      base = 8;
      if (p + 1 < end && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
      }
    }
    const char *digits = p;
    while (p < end) {
      int d;
      if (*p >= '0' && *p <= '9')
        d = *p - '0';
      else if (*p >= 'a' && *p <= 'f')
        d = *p - 'a' + 10;
      else if (*p >= 'A' && *p <= 'F')
        d = *p - 'A' + 10;
      else
        break;
      // "0x18" gives 24 and "010" gives 8. "08" stops at the 8, which then fails the end-of-text
      // test below.
      if (static_cast<uint32_t>(d) >= base) break;
      v = v * base + static_cast<uint32_t>(d);
      // Testing after each digit keeps v at 32 or less before the next multiplication, so a long
      // digit string cannot overflow.
      if (v > 32) return LEX_BADPAR;
      ++p;
    }
    if (p == digits) return LEX_BADPAR;
    *last = PrefixLast(*first, v);
  } else {
    return LEX_BADPAR;
  }
  p = SkipBlanks(p, end);
  return p == end ? LEX_OK : LEX_BADPAR;
}

namespace {

// Removes the spool directory and everything this writer put in it.
void RemoveSpool(ip_import_t *ictx) {
  for (int j = 0; j < 256; ++j) {
    if (ictx->tmp[j]) {
      fclose(ictx->tmp[j]);
      ictx->tmp[j] = nullptr;
    }
  }
  if (ictx->data_file) {
    fclose(ictx->data_file);
    ictx->data_file = nullptr;
  }
  // The name is empty when creation failed or the directory is already gone, so a second call does
  // nothing more.
  if (ictx->tmp_dir[0] == '\0') return;
  if (DIR *d = opendir(ictx->tmp_dir)) {
    while (dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      char path[LEX_PATH_MAX];
      if (make_path(path, sizeof path, ictx->tmp_dir, e->d_name, nullptr) == 0) unlink(path);
    }
    closedir(d);
  }
  rmdir(ictx->tmp_dir);
  ictx->tmp_dir[0] = '\0';
}

// One interval of a /8 being resolved: [start, end] -> data offset.
struct Span {
  uint32_t end;
  uint32_t off;
};
using SpanMap = std::map<uint32_t, Span>;

// The build: the spooled data mapped, the output and its data area.
class Builder {
 public:
  Builder(ip_import_t *ictx, const unsigned char *map, size_t size, FILE *db, FILE *mdata)
      : ictx_(ictx), map_(map), size_(size), db_(db), mdata_(mdata) {}

  int Run() {
    for (uint32_t j = 0; j < 256; ++j) {
      FILE *f = ictx_->tmp[j];
      if (f == nullptr) {
        // An absent file means nothing in this /8 can continue the carried range, so it is
        // finished now.
        if (carry_.active) {
          const int rc = Emit(carry_);
          if (rc) return rc;
          carry_.active = false;
        }
        continue;
      }
      const int rc = Resolve(j, f);
      if (rc) return rc;
    }
    if (carry_.active) return Emit(carry_);
    return LEX_OK;
  }
  uint32_t ranges() const { return ranges_; }
  uint32_t data_size() const { return mdata_end_; }

 private:
  // A range not yet written: orig is its offset in the spooled data, newoff its offset in the
  // output data area, valid once copied is set.
  struct Pending {
    bool active = false, copied = false;
    uint32_t first = 0, last = 0, orig = 0, newoff = 0;
  };

  // Compares whole records, size prefix included. *bad is set, never cleared, when an offset is
  // unusable, so the caller can tell that from a plain difference.
  bool SameData(uint32_t a, uint32_t b, bool *bad) const {
    if (a == b) return true;
    uint32_t la = 0, lb = 0;
    const unsigned char *ra = Record(map_, size_, a, &la), *rb = Record(map_, size_, b, &lb);
    if (ra == nullptr || rb == nullptr) {
      *bad = true;
      return false;
    }
    return la == lb && memcmp(ra, rb, la) == 0;
  }

  int Resolve(uint32_t j, FILE *f) {
    SpanMap spans;
    // The stream was last written to; C requires a repositioning before it may be read.
    rewind(f);
    if (fflush(f) != 0 || ferror(f)) {
      IP_ERR(errno, LEX_FILE, "Unable to seek in temporary file");
      return LEX_FILE;
    }
    unsigned s, e, off, seq;
    int n;
    while ((n = fscanf(f, "%u\t%u\t%u\t%u\n", &s, &e, &off, &seq)) == 4) {
      if (e < s) continue;
      uint32_t cur = off;
      bool bad = false;
      // Taking over the carried range's offset lets the merge below join the two, since that
      // compares offsets and not bytes.
      if (s == 0 && carry_.active && SameData(off, carry_.orig, &bad)) cur = carry_.orig;
      // Every earlier interval this line overlaps, in address order.
      auto it = spans.upper_bound(s);
      // upper_bound gives the first span starting after s, so the one before it may still cover s:
      // with [10, 20] present and s = 15, stepping back once finds it.
      if (it != spans.begin() && std::prev(it)->second.end >= s) --it;
      for (auto k = it; k != spans.end() && k->first <= e; ++k) {
        if (k->second.off == cur) continue;
        if (SameData(k->second.off, cur, &bad)) {
          cur = k->second.off;
          continue;
        }
        if (bad) break;
        // The first address of the overlap, which is the later of the two starts.
        const uint32_t at = (j << 24) | (k->first > s ? k->first : s);
        IP_ERR(0, LEX_FAIL,
               "ERROR! Error in iteration %u. Can't add IP %u.%u.%u.%u:already exists with "
               "another data!\n",
               seq, at >> 24, (at >> 16) & 255, (at >> 8) & 255, at & 255);
        return LEX_FAIL;
      }
      if (bad) {
        IP_ERR(0, LEX_FAIL, "Invalid data offset for IP range");
        return LEX_FAIL;
      }
      Assign(spans, s, e, cur);
    }
    // A count other than EOF is a line that did not parse. EOF is also returned on a read error,
    // hence ferror.
    if (n != EOF || ferror(f)) {
      IP_ERR(errno, LEX_FILE, "Unable to read temporary file");
      return LEX_FILE;
    }
    // Ranges from the intervals; a run that reaches the end of the /8 is
    // carried into the next one.
    Pending cur = carry_;
    if (cur.active) cur.last = (j << 24) - 1;
    // cur now holds the carried range; the flag is cleared so that Run does not emit it a second
    // time.
    carry_.active = false;
    for (const auto &[start, span] : spans) {
      const uint32_t a = (j << 24) | start, b = (j << 24) | span.end;
      if (cur.active && cur.orig == span.off && a == cur.last + 1) {
        cur.last = b;
        continue;
      }
      if (cur.active) {
        const int rc = Emit(cur);
        if (rc) return rc;
      }
      cur = Pending{true, false, a, b, span.off, 0};
    }
    if (cur.active) {
      if ((cur.last & 0xFFFFFFu) == 0xFFFFFFu && j < 255) {
        // The copied flag and newoff travel on in carry_, so the data is not written again when
        // Emit calls CopyData. In the last /8 nothing can follow, so there the range is emitted at
        // once.
        const int rc = CopyData(&cur);
        if (rc) return rc;
        carry_ = cur;
      } else {
        return Emit(cur);
      }
    }
    return LEX_OK;
  }

  // Sets [s, e] to `off`, cutting the intervals it overlaps.
  static void Assign(SpanMap &spans, uint32_t s, uint32_t e, uint32_t off) {
    auto it = spans.upper_bound(s);
    if (it != spans.begin() && std::prev(it)->second.end >= s) --it;
    while (it != spans.end() && it->first <= e) {
      const uint32_t is = it->first;
      const Span sp = it->second;
      // erase returns the next span, and the left remainder goes in before it, so the loop does
      // not meet that piece again. s - 1 and e + 1 cannot wrap, as each is used only when the old
      // span reaches beyond that side.
      it = spans.erase(it);
      if (is < s) spans.emplace(is, Span{s - 1, sp.off});
      if (sp.end > e) it = spans.emplace(e + 1, Span{sp.end, sp.off}).first;
    }
    // With 0..9 at offset 4 and 20..29 at offset 30, setting 5..24 to offset 30 leaves 0..4 at 4,
    // 5..24 at 30 and 25..29 at 30.
    spans.emplace(s, Span{e, off});
  }

  // Moves a range's record from the mapped spool to the output data area, at most once per
  // Pending. Separate ranges cut from the same source record each get their own copy.
  int CopyData(Pending *r) {
    if (r->copied) return LEX_OK;
    uint32_t len = 0;
    const unsigned char *rec = Record(map_, size_, r->orig, &len);
    if (rec == nullptr) {
      IP_ERR(0, LEX_FAIL, "Invalid data offset for IP range");
      return LEX_FAIL;
    }
    if (static_cast<uint64_t>(mdata_end_) + len > 0xFFFFFFFFu - kHeaderSize) {
      IP_ERR(0, LEX_FAIL, "Too much IP range data");
      return LEX_FAIL;
    }
    if (fwrite(rec, 1, len, mdata_) != len) {
      IP_ERR(errno, LEX_FILE, "Unable to write data (%d bytes) to the file", static_cast<int>(len));
      return LEX_FILE;
    }
    r->newoff = mdata_end_;
    mdata_end_ += len;
    r->copied = true;
    return LEX_OK;
  }

  // Writes 12 big-endian bytes: first, last and the data offset, which counts from the start of
  // the data area. Calls come in ascending address order, so the records need no sorting.
  int Emit(Pending &r) {
    const int rc = CopyData(&r);
    if (rc) return rc;
    unsigned char b[12];
    qelsdk_put_u32be(b, r.first);
    qelsdk_put_u32be(b + 4, r.last);
    qelsdk_put_u32be(b + 8, r.newoff);
    if (fwrite(b, 1, sizeof b, db_) != sizeof b) {
      IP_ERR(errno, LEX_FILE, "Unable to write to the DB file");
      return LEX_FILE;
    }
    // A count that wraps to 0 means more records than the 32-bit header field can hold.
    if (++ranges_ == 0) {
      IP_ERR(0, LEX_FAIL, "Too many IP ranges");
      return LEX_FAIL;
    }
    r.active = false;
    return LEX_OK;
  }

  ip_import_t *ictx_;
  const unsigned char *map_;
  size_t size_;
  FILE *db_, *mdata_;
  Pending carry_;
  uint32_t ranges_ = 0;
  uint32_t mdata_end_ = 4;  // 4 zero bytes open the data area
};

// Writes the finished file under `tmp_db` (open as `db`). LEX_OK with
// *ranges set, or an error.
int WriteDb(ip_import_t *ictx, FILE *db, uint32_t *ranges) {
  *ranges = 0;
  char mpath[LEX_PATH_MAX];
  if (make_path(mpath, sizeof mpath, ictx->tmp_dir, "iplmdata", nullptr) != 0) return LEX_FAIL;
  FILE *mdata = fopen(mpath, "w+b");
  if (mdata == nullptr) {
    IP_ERR(errno, LEX_FILE, "Unable to open temporary merged data file \"%s\"", mpath);
    return LEX_FILE;
  }
  int rc = LEX_OK;
  void *map = MAP_FAILED;
  const size_t size = ictx->data_end;
  // Fills the header's place until the counts are known. The real header is written last, so a
  // file left half-done does not carry the signature.
  static const unsigned char kZero[kHeaderSize] = {0};
  // The mapping reads the file, not the stream's buffer, so records still buffered must be flushed
  // first.
  if (fflush(ictx->data_file) != 0) {
    IP_ERR(errno, LEX_FILE, "Unable to close temporary data file");
    rc = LEX_FILE;
  } else if ((map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fileno(ictx->data_file), 0)) ==
             MAP_FAILED) {
    IP_ERR(errno, LEX_FAIL, "Unable to map DB to the memory");
    rc = LEX_FAIL;
  } else if (fwrite(kZero, 1, kHeaderSize, db) != kHeaderSize) {
    IP_ERR(errno, LEX_FILE, "Unable to seek within DB file");
    rc = LEX_FILE;
  } else if (fwrite(kZero, 1, 4, mdata) != 4) {
    IP_ERR(errno, LEX_FILE, "Unable to write beginning zero to merged data file!");
    rc = LEX_FILE;
  }
  uint32_t data_size = 0;
  if (rc == LEX_OK) {
    // std::map may throw; catching it here keeps the exception out of the C interface and lets the
    // cleanup below run.
    try {
      Builder b(ictx, static_cast<const unsigned char *>(map), size, db, mdata);
      rc = b.Run();
      *ranges = b.ranges();
      data_size = b.data_size();
    } catch (const std::bad_alloc &) {
      IP_ERR(ENOMEM, LEX_NOMEM, "Unable to allocate memory for DB creation");
      rc = LEX_NOMEM;
    }
  }
  if (rc == LEX_OK && *ranges != 0) {
    // The data area follows the range records.
    char *buf = static_cast<char *>(malloc(kCopyChunk));
    if (buf == nullptr) {
      IP_ERR(errno, LEX_NOMEM, "Unable to allocate memory for DB creation");
      rc = LEX_NOMEM;
    } else if (fflush(mdata) != 0 || fseek(mdata, 0, SEEK_SET) != 0) {
      IP_ERR(errno, LEX_FILE, "Unable to seek in merged data file");
      rc = LEX_FILE;
    } else {
      size_t n;
      while (rc == LEX_OK && (n = fread(buf, 1, kCopyChunk, mdata)) > 0) {
        if (fwrite(buf, 1, n, db) != n) {
          IP_ERR(errno, LEX_FILE, "Unable to copy data to the DB file (write)");
          rc = LEX_FILE;
        }
      }
      if (rc == LEX_OK && ferror(mdata)) {
        IP_ERR(errno, LEX_FILE, "Unable to copy data to the DB file (read)");
        rc = LEX_FILE;
      }
    }
    free(buf);
    unsigned char h[kHeaderSize];
    qelsdk_put_u32be(h, kSignature);
    qelsdk_put_u32be(h + 4, LEX_DB_VERSION);
    qelsdk_put_u32be(h + 8, *ranges);
    // The data area begins at 16 + 12 * ranges: with two ranges that is byte 40, and an offset of
    // 4 in a record means byte 44.
    qelsdk_put_u32be(h + 12, data_size);
    if (rc == LEX_OK && fseek(db, 0, SEEK_SET) != 0) {
      IP_ERR(errno, LEX_FILE, "Unable to seek in DB file");
      rc = LEX_FILE;
    }
    if (rc == LEX_OK && fwrite(h, 1, sizeof h, db) != sizeof h) {
      IP_ERR(errno, LEX_FILE, "Unable to write header to DB file!");
      rc = LEX_FILE;
    }
  }
  if (map != MAP_FAILED) munmap(map, size);
  fclose(mdata);
  unlink(mpath);
  return rc;
}

}  // namespace

extern "C" {

IP_IMPORT ip_import_init(const char *fname_db, const char *tmpdir) {
  if (fname_db == nullptr || *fname_db == '\0') return nullptr;
  struct stat st;
  if (tmpdir != nullptr && (*tmpdir == '\0' || stat(tmpdir, &st) != 0 || !S_ISDIR(st.st_mode) ||
                            access(tmpdir, R_OK | W_OK | X_OK) != 0)) {
    IP_ERR(errno, LEX_BADPAR, "Temporary directory is invalid or inaccessible");
    return nullptr;
  }
  // Leaves room for the seven-character suffix that ip_import_create_db appends and the NUL, and
  // makes the strcpy below fit.
  if (strlen(fname_db) + 8 >= LEX_PATH_MAX) {
    IP_ERR(0, LEX_BADPAR, "Path is too long: %s", fname_db);
    return nullptr;
  }
  if (access(fname_db, F_OK) == 0)
    QELSDK_WARN(kSrc, __func__, __LINE__, "IPS file %s already exists and will be rewritten",
                fname_db);
  // Zeroed, so that ip_import_close can clean up the half-built state on the failure paths below.
  auto *ictx = static_cast<ip_import_t *>(calloc(1, sizeof(ip_import_t)));
  if (ictx == nullptr) {
    IP_ERR(errno, LEX_NOMEM, "Unable to allocate %d bytes memory for IP import data",
           static_cast<int>(sizeof(ip_import_t)));
    return nullptr;
  }
  strcpy(ictx->fname_db, fname_db);
  ictx->data_end = 4;
  if (make_path(ictx->tmp_dir, sizeof ictx->tmp_dir, tmpdir ? tmpdir : "/tmp", "iplXXXXXX",
                nullptr) != 0 ||
      qelsdk_mkdtemp(ictx->tmp_dir, 0, 0700) != 0) {
    IP_ERR(errno, LEX_FILE, "Unable to create temporary directory \"%s\"", ictx->tmp_dir);
    // No directory was made under this name; emptying it keeps RemoveSpool away from the path.
    ictx->tmp_dir[0] = '\0';
    ip_import_close(ictx);
    return nullptr;
  }
  char path[LEX_PATH_MAX];
  if (make_path(path, sizeof path, ictx->tmp_dir, "ipldata", nullptr) != 0 ||
      (ictx->data_file = fopen(path, "w+b")) == nullptr) {
    IP_ERR(errno, LEX_FILE, "Unable to open temporary data file \"%s\"", path);
    ip_import_close(ictx);
    return nullptr;
  }
  // Bytes 0 to 3 stay zero, so no data record has offset 0.
  static const unsigned char kZero[4] = {0, 0, 0, 0};
  if (fwrite(kZero, 1, 4, ictx->data_file) != 4) {
    IP_ERR(errno, LEX_FILE, "Unable to seek within temporary data file");
    ip_import_close(ictx);
    return nullptr;
  }
  return ictx;
}

int ip_import_set_callback(IP_IMPORT ictx, LEX_DATA_IMPORT cb) {
  if (ictx == nullptr) return LEX_API;
  if (cb == nullptr) return LEX_BADPAR;
  ictx->data_import = cb;
  return LEX_OK;
}

int ip_import_set_ucontext(IP_IMPORT ictx, void *ucontext) {
  if (ictx == nullptr) return LEX_API;
  ictx->ucontext = ucontext;
  return LEX_OK;
}

int ip_import_add(IP_IMPORT ictx, const char *range, uint32_t len, const void *data,
                  uint32_t dsize) {
  if (ictx == nullptr || ictx->built) return LEX_API;
  if (range == nullptr || len == 0 || len > kMaxRangeText || data == nullptr || dsize == 0)
    return LEX_BADPAR;
  uint32_t first = 0, last = 0;
  if (ip_parse_range(range, len, &first, &last) != LEX_OK) return LEX_BADPAR;
  return ip_add(ictx, first, last, data, dsize);
}

int ip_import_create_db(IP_IMPORT ictx) {
  if (ictx == nullptr || ictx->built || ictx->data_file == nullptr) return LEX_API;
  // Set before the work starts, so a failed build cannot be repeated and no range can be added
  // after it; that takes a new writer.
  ictx->built = true;
  if (ictx->iteration == 0) {
    QELSDK_INFO(kSrc, __func__, __LINE__, "No IP ranges imported");
    // With no ranges the result is the absence of the file, so an older one is removed; a missing
    // one is no error.
    if (unlink(ictx->fname_db) != 0 && errno != ENOENT) {
      IP_ERR(errno, LEX_FILE, "Unable to remove IPS file %s", ictx->fname_db);
      return LEX_FILE;
    }
    return LEX_OK;
  }
  char tmp[LEX_PATH_MAX];
  // The build goes to a temporary file beside the target, because rename replaces a file in one
  // step only within one file system. Until then an existing database stays as it was.
  const int tl = snprintf(tmp, sizeof tmp, "%s.XXXXXX", ictx->fname_db);
  const int fd = tl > 0 && static_cast<size_t>(tl) < sizeof tmp ? qelsdk_mkstemp(tmp, 0, 0644) : -1;
  FILE *db = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
  if (db == nullptr) {
    IP_ERR(errno, LEX_FILE, "Unable to open database file \"%s\"", tmp);
    if (fd >= 0) {
      close(fd);
      unlink(tmp);
    }
    return LEX_FILE;
  }
  // mkstemp creates 0600 whatever it is asked; the file is meant to be read.
  fchmod(fd, 0644);
  uint32_t ranges = 0;
  int rc = WriteDb(ictx, db, &ranges);
  // Buffered bytes may reach the file only here, so a failure must stop the rename. The stream is
  // closed even after an earlier error, whose code is kept.
  if (fclose(db) != 0 && rc == LEX_OK) {
    IP_ERR(errno, LEX_FILE, "Unable to write to the DB file");
    rc = LEX_FILE;
  }
  if (rc == LEX_OK && ranges == 0) {
    QELSDK_INFO(kSrc, __func__, __LINE__, "No IP ranges imported");
    unlink(tmp);
    if (unlink(ictx->fname_db) != 0 && errno != ENOENT) {
      IP_ERR(errno, LEX_FILE, "Unable to remove IPS file %s", ictx->fname_db);
      return LEX_FILE;
    }
    return LEX_OK;
  }
  if (rc == LEX_OK && rename(tmp, ictx->fname_db) != 0) {
    IP_ERR(errno, LEX_FILE, "Unable to rename %s to %s", tmp, ictx->fname_db);
    rc = LEX_FILE;
  }
  if (rc != LEX_OK) {
    QELSDK_INFO(kSrc, __func__, __LINE__, "Removing IPS file %s", tmp);
    unlink(tmp);
  }
  return rc;
}

// Without a build the spooled ranges are dropped; a database already built is left alone. The
// ucontext pointer remains the caller's and is not freed.
void ip_import_close(IP_IMPORT ictx) {
  if (ictx == nullptr) return;
  RemoveSpool(ictx);
  free(ictx->data);
  free(ictx);
}

}  // extern "C"
