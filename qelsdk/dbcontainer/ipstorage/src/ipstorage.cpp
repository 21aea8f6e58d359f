// IP-range files: opening with size checks, and the address search.
#include "ipstorage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lexdb_internal.h"
#include "lexpack_internal.h"
#include "qelsdk_coding_internal.h"

namespace {

// Maps a file of IPv4 ranges read-only and answers lookups straight from the mapped bytes. Opening
// decides between two layouts, big-endian major 3 and little-endian major 2, and stores the table
// and data offsets that lookups and exports then rely on without checking the header again. A
// lookup turns the address text into a number, bisects the range table and returns a pointer into
// the mapping. Both exports share one walk over the table in file order and differ in what they do
// with a range. Results therefore stay valid until the storage is closed.
constexpr const char kSrc[] = "ipstorage.cpp";
constexpr uint32_t kSignature = 0xFFFFCEADu;
constexpr uint32_t kHeaderV3 = 16;
constexpr uint32_t kHeaderV2 = 4;
// Range-record sizes indexed by major version.
constexpr uint32_t kRecSize[4] = {0, 0, 8, 12};

}  // namespace

// Filled during opening and left unchanged by searches and exports. A partly filled object is also
// legal input to ip_storage_close, which tells what to release from map being non-null and fd_db
// being non-negative.
struct ip_storage_t {
  char *db_fname;
  uint32_t signature, version, range_count, data_size;
  int fd_db;
  const unsigned char *map;  // whole file
  size_t map_size;
  uint32_t map_offset;   // header length: the range table starts here
  uint32_t data_offset;  // from the range table's start to the data area
  // 2 or 3 once ReadHeader has succeeded; it indexes kRecSize and selects the byte order, so no
  // other value may get through.
  unsigned major;
};

namespace {

// Logs and hands the code back. The message goes through "%s", so a percent sign in it is not
// taken as a format.
int Fail(const char *func, int line, int err, int code, const char *msg) {
  QELSDK_ERROR(kSrc, func, line, err, code, "%s", msg);
  return code;
}

// Reads and checks the header against the file size; fills the layout.
bool ReadHeader(ip_storage_t *s) {
  const unsigned char *m = s->map;
  const uint64_t size = s->map_size;
  // The size test comes first because the signature and byte 4, the top byte of the version, are
  // read from the map. A file with the signature but a byte 4 of 2 or less falls to the old
  // layout, where the same four bytes read as a count of 0xADCEFFFF; at 12 bytes per range that
  // far exceeds the 32-bit size limit, so it is refused.
  if (size >= kHeaderV3 && qelsdk_get_u32be(m) == kSignature && (m[4] > 2)) {
    s->signature = kSignature;
    s->version = qelsdk_get_u32be(m + 4);
    s->range_count = qelsdk_get_u32be(m + 8);
    s->data_size = qelsdk_get_u32be(m + 12);
    s->major = s->version >> 24;
    // Byte 4 may also be 4 or more, which would index past the end of kRecSize.
    if (s->major != 3) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_BADPAR,
                   "Unsupported IP ranges database version 0x%08x", s->version);
      return false;
    }
    s->map_offset = kHeaderV3;
    // The header, the range table and the data area make up the whole file.
    const uint64_t table = static_cast<uint64_t>(s->range_count) * kRecSize[3];
    // The sum is 64-bit, so a huge count cannot wrap round to a matching size. Two ranges with 20
    // data bytes need exactly 16 + 24 + 20 = 60 bytes. At least 4 data bytes are required when
    // there are ranges, since record offsets below 4 are rejected later.
    if (kHeaderV3 + table + s->data_size != size || (s->range_count != 0 && s->data_size < 4)) {
      Fail(__func__, __LINE__, 0, LEX_FILE, "Database file has invalid size");
      return false;
    }
  } else {
    if (size < kHeaderV2) {
      Fail(__func__, __LINE__, 0, LEX_FILE, "Database file has invalid size");
      return false;
    }
    s->signature = 0;
    s->version = LEX_DB_VERSION_OLD;
    s->major = 2;
    s->range_count = qelsdk_get_u32le(m);
    s->data_size = static_cast<uint32_t>(static_cast<uint64_t>(s->range_count) * 8u);
    s->map_offset = kHeaderV2;
    // Range records and one 4-byte datum per range must lie inside the file.
    const uint64_t need = kHeaderV2 + static_cast<uint64_t>(s->range_count) * kRecSize[2] +
                          static_cast<uint64_t>(s->range_count) * 4u;
    // Unlike major 3, surplus bytes at the end are accepted: 3 ranges need 4 + 24 + 12 = 40 bytes,
    // and a longer file still opens.
    if (need > size) {
      Fail(__func__, __LINE__, 0, LEX_FILE, "Database file has invalid size");
      return false;
    }
  }
  // The 32-bit product cannot overflow: the table was just shown to fit in a file whose size
  // ip_storage_init limits to 32 bits.
  s->data_offset = kRecSize[s->major] * s->range_count;
  return true;
}

}  // namespace

extern "C" {

IP_STORAGE ip_storage_init(const char *path) {
  if (path == nullptr || *path == '\0' || access(path, R_OK) != 0) {
    Fail(__func__, __LINE__, errno, LEX_BADPAR, "DB file is invalid or inaccessible");
    return nullptr;
  }
  auto *s = static_cast<ip_storage_t *>(calloc(1, sizeof(ip_storage_t)));
  if (s == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_NOMEM,
                 "Unable to allocate %d bytes memory for IP storage context",
                 static_cast<int>(sizeof(ip_storage_t)));
    return nullptr;
  }
  // calloc leaves 0 here, which is a valid descriptor; without -1 an early failure would make
  // ip_storage_close close descriptor 0.
  s->fd_db = -1;
  s->db_fname = strdup(path);
  if (s->db_fname == nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, LEX_NOMEM,
                 "Unable to allocate %d bytes memory for IP storage context",
                 static_cast<int>(strlen(path) + 1));
    ip_storage_close(s);
    return nullptr;
  }
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer.
  s->fd_db = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (s->fd_db < 0) {
    Fail(__func__, __LINE__, errno, LEX_FILE, "Unable to open IP ranges database file for reading");
    ip_storage_close(s);
    return nullptr;
  }
  struct stat st;
  if (fstat(s->fd_db, &st) != 0) {
    Fail(__func__, __LINE__, errno, LEX_FILE, "Unable to get stat for database file");
    ip_storage_close(s);
    return nullptr;
  }
  // Offsets in the file are 32-bit: a larger file cannot be a valid one.
  if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFu ||
      static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
    Fail(__func__, __LINE__, 0, LEX_FILE, "Database file has invalid size");
    ip_storage_close(s);
    return nullptr;
  }
  s->map_size = static_cast<size_t>(st.st_size);
  void *m = mmap(nullptr, s->map_size, PROT_READ, MAP_SHARED, s->fd_db, 0);
  // MAP_FAILED is not null, so the result stays in a local until checked; s->map remains null and
  // ip_storage_close does not try to unmap it.
  if (m == MAP_FAILED) {
    Fail(__func__, __LINE__, errno, LEX_FAIL, "Unable to map DB to the memory");
    s->map_size = 0;
    ip_storage_close(s);
    return nullptr;
  }
  s->map = static_cast<const unsigned char *>(m);
  if (!ReadHeader(s)) {
    ip_storage_close(s);
    return nullptr;
  }
  return s;
}

void ip_storage_close(IP_STORAGE s) {
  if (s == nullptr) return;
  if (s->map != nullptr) munmap(const_cast<unsigned char *>(s->map), s->map_size);
  free(s->db_fname);
  if (s->fd_db >= 0) close(s->fd_db);
  free(s);
}

uint32_t ip_storage_version(void) { return LEX_DB_VERSION; }

uint32_t ip_storage_db_version(IP_STORAGE s) { return s == nullptr ? 0xFFFFFFFFu : s->version; }

int ip_storage_parse_addr(const char *addr, size_t len, uint32_t *ip) {
  if (ip) *ip = 0;
  if (addr == nullptr) return LEX_BADPAR;
  uint32_t v = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part != 0) {
      if (pos >= len || addr[pos] != '.') return LEX_BADPAR;
      ++pos;
    }
    uint32_t n = 0;
    size_t digits = 0;
    while (pos < len && qelsdk_ascii_isdigit(static_cast<unsigned char>(addr[pos]))) {
      n = n * 10 + static_cast<uint32_t>(addr[pos] - '0');
      // Checked after each digit, so n never exceeds 255 * 10 + 9 = 2559 and a long run of digits
      // cannot overflow it.
      if (n > 255) return LEX_BADPAR;
      ++pos;
      ++digits;
    }
    // Rejects an empty part, as in "1..2.3".
    if (digits == 0) return LEX_BADPAR;
    v = (v << 8) | n;
  }
  if (ip) *ip = v;
  return LEX_OK;
}

int ip_storage_search_n(IP_STORAGE s, const char *addr, size_t len, const void **data,
                        uint32_t *dsize, uint32_t *range_id) {
  if (data) *data = nullptr;
  if (dsize) *dsize = 0;
  if (range_id) *range_id = 0;
  if (s == nullptr) return LEX_API;
  if (!QELSDK_CHECK(kSrc, s->map != nullptr)) return LEX_API;
  uint32_t ip = 0;
  if (ip_storage_parse_addr(addr, len, &ip) != LEX_OK) return LEX_BADPAR;

  const unsigned char *table = s->map + s->map_offset;
  const uint32_t rec = kRecSize[s->major];
  const bool v3 = s->major == 3;
  // Binary search over [lo, hi).
  uint32_t lo = 0, hi = s->range_count;
  // Relies on the ranges being sorted and disjoint, which opening does not verify. Each step
  // shrinks [lo, hi), so the loop ends even on an unsorted table, though it may then miss a range.
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const unsigned char *r = table + static_cast<size_t>(mid) * rec;
    const uint32_t first = v3 ? qelsdk_get_u32be(r) : qelsdk_get_u32le(r);
    const uint32_t last = v3 ? qelsdk_get_u32be(r + 4) : qelsdk_get_u32le(r + 4);
    if (ip < first) {
      hi = mid;
    } else if (ip > last) {
      lo = mid + 1;
    } else {
      // For example, index 2 in a major 3 file gives 16 + 2 * 12 = 40.
      const uint32_t id = s->map_offset + mid * rec;
      const unsigned char *d = nullptr;
      uint32_t n = 0;
      if (v3) {
        // The data record must lie wholly inside the data area.
        const uint32_t off = qelsdk_get_u32be(r + 8);
        const unsigned char *area = table + s->data_offset;
        uint32_t size = 0;
        const uint32_t pl =
            off < s->data_size ? unpack_size32(area + off, s->data_size - off, &size) : 0;
        // An offset at or past the end of the data area leaves pl at 0, so the test stops before
        // the subtraction could wrap. With data_size 20, offset 4 and a 1-byte prefix, a size of
        // 15 just fits and 16 is refused.
        if (off < 4 || pl == 0 || size > s->data_size - off - pl) {
          QELSDK_ERROR(kSrc, __func__, __LINE__, 0, LEX_FAIL, "Invalid data offset for IP range");
          return LEX_FAIL;
        }
        d = area + off + pl;
        n = size;
      } else {
        // Major 2 stores no offsets: the datum is found by the range's own index in the array
        // after the table.
        d = table + s->data_offset + static_cast<size_t>(mid) * 4u;
        n = 4;
      }
      if (range_id) *range_id = id;
      if (data && dsize) {
        *data = d;
        *dsize = n;
      }
      return 1;
    }
  }
  return 0;
}

int ip_storage_search_ext(IP_STORAGE s, const char *addr, const void **data, uint32_t *dsize,
                          uint32_t *range_id) {
  // The null test protects strlen; the null address itself is rejected by ip_storage_parse_addr.
  return ip_storage_search_n(s, addr, addr ? strlen(addr) : 0, data, dsize, range_id);
}

int ip_storage_search(IP_STORAGE s, const char *addr, const void **data, uint32_t *dsize) {
  return ip_storage_search_ext(s, addr, data, dsize, nullptr);
}

}  // extern "C"

namespace {

// Walks every range of the file: `each` gets first, last, data and size and
// returns non-zero to stop with that code.
template <typename F>
int ForEachRange(IP_STORAGE s, F each) {
  // Finds records the way ip_storage_search_n does, but in table order, so it does not depend on
  // the ranges being sorted. A change to the record layout has to be made in both places.
  const unsigned char *table = s->map + s->map_offset;
  const uint32_t rec = kRecSize[s->major];
  const bool v3 = s->major == 3;
  for (uint32_t i = 0; i < s->range_count; ++i) {
    const unsigned char *r = table + static_cast<size_t>(i) * rec;
    const uint32_t first = v3 ? qelsdk_get_u32be(r) : qelsdk_get_u32le(r);
    const uint32_t last = v3 ? qelsdk_get_u32be(r + 4) : qelsdk_get_u32le(r + 4);
    const unsigned char *d;
    uint32_t n;
    if (v3) {
      const uint32_t off = qelsdk_get_u32be(r + 8);
      const unsigned char *area = table + s->data_offset;
      uint32_t size = 0;
      const uint32_t pl =
          off < s->data_size ? unpack_size32(area + off, s->data_size - off, &size) : 0;
      // Same bounds test as in the search, but here a damaged record ends the whole walk, after
      // the earlier ranges have already been handed to the callback.
      if (off < 4 || pl == 0 || size > s->data_size - off - pl) {
        QELSDK_ERROR(kSrc, "ip_storage_export", __LINE__, 0, LEX_FAIL,
                     "Invalid data offset for IP range");
        return LEX_FAIL;
      }
      d = area + off + pl;
      n = size;
    } else {
      d = table + s->data_offset + static_cast<size_t>(i) * 4u;
      n = 4;
    }
    const int rc = each(first, last, d, n);
    if (rc) return rc;
  }
  return LEX_OK;
}

// The longest key is 15 + 1 + 15 = 31 characters plus the terminator, so the callers' 40-byte
// buffers hold it untruncated and the returned length can be used directly.
int RangeKey(char *buf, size_t size, uint32_t first, uint32_t last) {
  return snprintf(buf, size, "%u.%u.%u.%u-%u.%u.%u.%u", first >> 24, (first >> 16) & 255,
                  (first >> 8) & 255, first & 255, last >> 24, (last >> 16) & 255,
                  (last >> 8) & 255, last & 255);
}

}  // namespace

extern "C" {

int ip_storage_export(IP_STORAGE s, FILE *out, LEX_DATA_EXPORT cb, void *ctx) {
  if (s == nullptr) return LEX_API;
  if (out == nullptr || cb == nullptr) return LEX_BADPAR;
  char text[2048];
  return ForEachRange(s, [&](uint32_t first, uint32_t last, const unsigned char *d, uint32_t n) {
    uint32_t written = 0;
    const int r = cb(d, n, text, sizeof text - 1, &written, ctx);
    // The reported count is checked as well as the result, because fwrite below trusts it as the
    // number of bytes in text, which need not be terminated.
    if (r != 0 || written > sizeof text - 1) {
      QELSDK_WARN(kSrc, "ip_storage_export", __LINE__,
                  "User data exporting error (error: %d), skipping range", r);
      // Zero tells ForEachRange to go on, so a failed conversion costs one line and the export can
      // still return LEX_OK.
      return 0;
    }
    char key[40];
    const int kl = RangeKey(key, sizeof key, first, last);
    if (fwrite(key, 1, static_cast<size_t>(kl), out) != static_cast<size_t>(kl) ||
        fputc(',', out) == EOF || fwrite(text, 1, written, out) != written ||
        fputc('\n', out) == EOF) {
      QELSDK_ERROR(kSrc, "ip_storage_export", __LINE__, errno, LEX_FAIL,
                   "Unable to write line to the output");
      // The cast makes this return type int like the other returns; a lambda without a declared
      // return type needs them to agree.
      return static_cast<int>(LEX_FAIL);
    }
    return 0;
  });
}

int ip_storage_export_ext(IP_STORAGE s, LEX_DATA_EXPORT_EXT cb, void *ctx) {
  if (s == nullptr) return LEX_API;
  if (cb == nullptr) return LEX_BADPAR;
  return ForEachRange(s, [&](uint32_t first, uint32_t last, const unsigned char *d, uint32_t n) {
    char key[40];
    const int kl = RangeKey(key, sizeof key, first, last);
    // The callback cannot stop the walk: a non-zero result is logged and the next range follows. A
    // caller that wants to know of a failure must record it in ctx.
    const int r = cb(ctx, key, static_cast<uint32_t>(kl), d, n);
    if (r != 0)
      QELSDK_WARN(kSrc, "ip_storage_export_ext", __LINE__,
                  "User data exporting error (error: %d), skipping range", r);
    return 0;
  });
}

}  // extern "C"
