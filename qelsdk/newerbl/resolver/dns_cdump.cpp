// Dump files of the answer cache: a 28-byte file header and a doubly
// linked list of sections, one per saved cache, each with user data and
// the cache's records (key, data, absolute expiry, optionally the FIFO's
// maximum TTL), all integers big-endian:
//
//   file header  signature u32, version u32, section count u32,
//                last section u64, first section u64
//   section      previous u64, next u64, flags u32, record count u64,
//                user data size u32; user data; records; 0x0000
//   record       key length u16, key, data length u32, data, expiry u32
//                [, maximum TTL u32 when the section's flag bit 0 is set]
//
// The file header and each section header are written last (the saver
// seeks back), so an unfinished save leaves no valid signature. A dump is
// input when read: positions must lie inside the file and move forward
// along `next` (backward along `previous`), lengths are checked against
// the bytes left before anything is read or allocated.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "dns_cache_internal.h"
#include "qelsdk_coding_internal.h"

using namespace dns_cache_detail;

namespace {

// Saves caches into a seekable stream, and loads or browses them again. A saver calls
// dns_cdump_save_init, dns_cdump_save_cache for each cache, then dns_cdump_save_finish. A
// section's header waits in memory until its successor's position is known or the save finishes. A
// loader opens the dump, selects a section, then reads its user data, loads it into a cache or
// walks it with a view. All of them share one stream and the position dnsdm_pos, so a view's walk
// must not be interleaved with other calls that move the stream.
constexpr int kOut = 1;
// This bit belongs to dnsdm_flags and the next one to a section's flags; the equal values do not
// clash.
constexpr int kMaxTtlFlag = 1;
constexpr unsigned kHeader = 28;
// The sum 8 + 8 + 4 + 8 + 4, matching the offsets in encode_cheader.
constexpr unsigned kSection = 32;
// Starting size of a record data buffer; read_record enlarges it when a record needs more.
constexpr unsigned kInitialData = 4096;

// File positions, where 0 means no neighbour. No section can start at 0, because the file header
// comes before it.
struct Link {
  int64_t prev = 0;
  int64_t next = 0;
};

struct CHeader {
  Link link;
  int flags = 0;
  uint64_t rcount = 0;
  uint32_t udsz = 0;
};

}  // namespace

struct dns_cdump {
  // Owned, and opened on a duplicate descriptor, so the caller still has to close its own.
  FILE* dnsdm_io = nullptr;
  // Turns remaining TTLs into absolute expiries when saving and back when loading.
  dns_time dnsdm_now = 0;
  int dnsdm_flags = 0;
  int64_t dnsdm_start = 0;
  // When saving, the start of the newest complete section, whose header is still unwritten.
  int64_t dnsdm_prevpos = 0;
  // When saving, where the next section will start; when reading, the selected section, or 0 while
  // none is selected.
  int64_t dnsdm_pos = 0;
  uint32_t signature = 0, version = 0, ccount = 0;
  Link list;  // prev = last section, next = first section
  // When saving, the pending header for dnsdm_prevpos; when reading, the decoded header of the
  // selected section.
  CHeader dnsdm_cheader;
  int64_t fsize = 0;  // reading: the file's size when opened
};

// A view borrows the dump and its stream, so it must be closed before dns_cdump_load_finish. It
// owns its data buffer, which is reused from record to record.
struct dns_cdview {
  dns_cdump* dnscdv_cdump = nullptr;
  unsigned char* dnscdv_data = nullptr;
  uint32_t dnscdv_dsize = 0;
  int64_t dnscdv_cspos = 0;
};

namespace {

bool seek(FILE* f, int64_t pos) { return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0; }
// The test for zero comes first, so an empty block may have a null pointer.
bool write_all(FILE* f, const void* p, size_t n) { return n == 0 || fwrite(p, 1, n, f) == n; }
bool read_all(FILE* f, void* p, size_t n) { return n == 0 || fread(p, 1, n, f) == n; }

void encode_cheader(unsigned char* b, const CHeader& h) {
  qelsdk_put_u64be(b, static_cast<uint64_t>(h.link.prev));
  qelsdk_put_u64be(b + 8, static_cast<uint64_t>(h.link.next));
  qelsdk_put_u32be(b + 16, static_cast<uint32_t>(h.flags));
  qelsdk_put_u64be(b + 20, h.rcount);
  qelsdk_put_u32be(b + 28, h.udsz);
}

// Decodes without judging. A huge 64-bit link turns negative here and later fails the range test
// in select_at.
CHeader decode_cheader(const unsigned char* b) {
  CHeader h;
  h.link.prev = static_cast<int64_t>(qelsdk_get_u64be(b));
  h.link.next = static_cast<int64_t>(qelsdk_get_u64be(b + 8));
  h.flags = static_cast<int>(qelsdk_get_u32be(b + 16));
  h.rcount = qelsdk_get_u64be(b + 20);
  h.udsz = qelsdk_get_u32be(b + 28);
  return h;
}

bool reading(const dns_cdump* d) { return d != nullptr && (d->dnsdm_flags & kOut) == 0; }
bool writing(const dns_cdump* d) { return d != nullptr && (d->dnsdm_flags & kOut) != 0; }

// A time of 0 means the current time. The stream must be seekable, since both directions jump
// between headers and records.
dns_cdump* open_stream(int fd, dns_time now, const char* mode) {
  if (fd < 0 || now < 0) return nullptr;
  const int dupfd = dup(fd);
  if (dupfd < 0) return nullptr;
  dns_cdump* d = new (std::nothrow) dns_cdump;
  FILE* f = d == nullptr ? nullptr : fdopen(dupfd, mode);
  if (f == nullptr) {
    delete d;
    // Until fdopen succeeds the descriptor has to be closed by hand; afterwards fclose does it.
    close(dupfd);
    return nullptr;
  }
  d->dnsdm_io = f;
  d->dnsdm_now = now == 0 ? dns_gettime(nullptr) : now;
  const off_t at = ftello(f);
  if (at < 0) {
    fclose(f);
    delete d;
    return nullptr;
  }
  // The dump may begin in the middle of a file. Links are still positions in the whole file, not
  // counted from this start.
  d->dnsdm_start = at;
  return d;
}

// Bytes of the file left from the stream's position (reading).
int64_t left(const dns_cdump* d) {
  const off_t at = ftello(d->dnsdm_io);
  return at < 0 ? -1 : d->fsize - at;
}

// Reads one record at the stream's position into key/data buffers. 1 with
// a record, 0 at the end marker, or a code. `data` grows to the record's
// length, never beyond the bytes the file still holds.
int read_record(dns_cdump* d, bool maxttl, unsigned char* key, uint16_t* klen, unsigned char** data,
                uint32_t* dsize, uint32_t* dlen, dns_time* expiry, int* max_ttl) {
  FILE* f = d->dnsdm_io;
  unsigned char b[4];
  if (!read_all(f, b, 2)) return DNS_E_RFILE;
  *klen = qelsdk_get_u16be(b);
  if (*klen == 0) return 0;
  // Also keeps the read below within the caller's key buffer.
  if (*klen > DNS_CB_MAXKEY) return DNS_E_FORMERR;
  if (!read_all(f, key, *klen) || !read_all(f, b, 4)) return DNS_E_RFILE;
  *dlen = qelsdk_get_u32be(b);
  if (*dlen == 0) return DNS_E_FORMERR;
  const int64_t rest = left(d);
  if (rest < 0) return DNS_E_TFILE;
  // A damaged length of four billion in a small file fails here, before any memory is requested
  // for it.
  if (*dlen > rest) return DNS_E_RFILE;
  if (*dlen > *dsize) {
    void* p = dns_realloc(*data, *dlen);
    // Pointer and size still describe the old buffer, which the caller goes on owning and frees.
    if (p == nullptr) return DNS_E_NOMEM;
    *data = static_cast<unsigned char*>(p);
    *dsize = *dlen;
  }
  if (!read_all(f, *data, *dlen) || !read_all(f, b, 4)) return DNS_E_RFILE;
  *expiry = static_cast<dns_time>(qelsdk_get_u32be(b));
  *max_ttl = 0;
  // The section's flag decides whether these four bytes exist. Reading with the wrong setting
  // would shift every following record.
  if (maxttl) {
    if (!read_all(f, b, 4)) return DNS_E_RFILE;
    *max_ttl = static_cast<int>(qelsdk_get_u32be(b));
  }
  return 1;
}

// Computed in 64 bits and clamped to the range of dns_time. Expiry 1300 at time 1000 gives 300,
// and at time 1500 gives -200.
dns_time remaining(dns_time expiry, dns_time now) {
  const int64_t r = int64_t{expiry} - now;
  return static_cast<dns_time>(r < DNS_TIME_MIN ? DNS_TIME_MIN : r > DNS_TIME_MAX ? DNS_TIME_MAX : r);
}

// Selects the section at `target`, checked to lie inside the file.
int select_at(dns_cdump* d, int64_t target) {
  // In a 100-byte file with the dump at 0, targets from 28 to 68 pass, which leaves room for the
  // 32-byte header.
  if (target < d->dnsdm_start + kHeader || target > d->fsize - kSection) return DNS_E_FORMERR;
  unsigned char b[kSection];
  const int64_t old = d->dnsdm_pos;
  if (!seek(d->dnsdm_io, target)) return DNS_E_SFILE;
  if (!read_all(d->dnsdm_io, b, kSection)) {
    // On failure the earlier selection stays valid, so the stream returns to it.
    if (old != 0) seek(d->dnsdm_io, old);
    return DNS_E_RFILE;
  }
  if (!seek(d->dnsdm_io, target)) {
    if (old != 0) seek(d->dnsdm_io, old);
    return DNS_E_SFILE;
  }
  // Header and position change together, and only after all reads and seeks worked.
  d->dnsdm_cheader = decode_cheader(b);
  d->dnsdm_pos = target;
  return 1;
}

// Deletes what a loaded record replaces, as the cacher's put does.
bool supersede(dns_cstorage* st, unsigned char* key, uint16_t klen, dns_time now) {
  // Such a key has no type to vary.
  if (klen < 2) return true;
  const uint16_t typ = qelsdk_get_u16be(key);
  bool ok = true;
  auto drop = [&](uint16_t t) {
    qelsdk_put_u16be(key, t);
    if (dns_cstorage_delete(st, key, klen, now) < 0) ok = false;
  };
  // A CNAME or ANY record speaks for the whole name, so it takes the single delete with type
  // 0xFFFF. An A record instead removes ANY, CNAME and the older A record.
  if (typ == DNS_T_ANY || typ == DNS_T_CNAME) {
    drop(0xFFFF);
  } else {
    drop(DNS_T_ANY);
    drop(DNS_T_CNAME);
    drop(typ);
  }
  // load stores the record under this same key next, so the real type must be back in place.
  qelsdk_put_u16be(key, typ);
  return ok;
}

// Copies the selected section's records into the cache under its write lock. Returns 0 at the end
// marker or a code; records stored before an error remain in the cache.
int load(dns_cdump* d, dns_cache* cache) {
  FILE* f = d->dnsdm_io;
  const CHeader& h = d->dnsdm_cheader;
  if (h.rcount == 0) return DNS_E_NODATA;
  // Widened to 64 bits, since a user data size near 4 GB would overflow 32 bits.
  const int64_t first = d->dnsdm_pos + kSection + int64_t{h.udsz};
  if (first > d->fsize) return DNS_E_RFILE;
  if (!seek(f, first)) return DNS_E_SFILE;
  uint32_t dsize = kInitialData;
  unsigned char* data = static_cast<unsigned char*>(dns_malloc(dsize));
  if (data == nullptr) return DNS_E_NOMEM;
  const int lr = dns_cache_wrlock(cache);
  if (lr != 0) {
    dns_free(data);
    return lr;
  }
  dns_cstorage* st = dns_cache_storage(cache);
  // The flush hook stays off for the whole run of deletes and puts, and is restored before the
  // lock is released.
  SuspendFlushHook(cache);
  const bool maxttl = (h.flags & kMaxTtlFlag) != 0;
  unsigned char key[DNS_CB_MAXKEY];
  int r;
  for (;;) {
    uint16_t klen = 0;
    uint32_t dlen = 0;
    dns_time expiry = 0;
    int max_ttl = 0;
    r = read_record(d, maxttl, key, &klen, &data, &dsize, &dlen, &expiry, &max_ttl);
    if (r <= 0) break;
    const dns_time ttl = remaining(expiry, d->dnsdm_now);
    // If older records could not be removed, the new one is skipped rather than stored beside
    // them.
    if (!supersede(st, key, klen, d->dnsdm_now)) continue;
    // With several FIFOs when saving, the recorded maximum TTL selects the queue; otherwise the
    // remaining TTL does.
    const uint32_t fifo = dns_cstorage_fifoi(st, maxttl ? max_ttl : ttl);
    r = dns_cstorage_put_to(st, fifo, key, klen, data, dlen, ttl, nullptr, d->dnsdm_now);
    if (r < 0) break;
  }
  RestoreFlushHook(cache);
  dns_cache_wrunlock(cache);
  dns_free(data);
  seek(f, d->dnsdm_pos);
  return r;
}

}  // namespace

extern "C" dns_cdump* dns_cdump_save_init(int out, dns_time now) {
  dns_cdump* d = open_stream(out, now, "wb");
  if (d == nullptr) return nullptr;
  d->dnsdm_flags = kOut;
  d->signature = DNS_CDUMP_SIGNATURE;
  d->version = DNS_CDUMP_VERSION;
  // Leaves room for the file header, which dns_cdump_save_finish fills in.
  if (!seek(d->dnsdm_io, d->dnsdm_start + kHeader)) {
    fclose(d->dnsdm_io);
    delete d;
    return nullptr;
  }
  d->dnsdm_pos = d->dnsdm_start + kHeader;
  return d;
}

// Appends one section: user data, records, then the end marker. With the dump at 0 the first
// section starts at 28. If it ends at 500, the next call starts there, writes the first header
// with next = 500 and keeps its own header pending with previous = 28.
extern "C" int dns_cdump_save_cache(dns_cdump* d, dns_cache* cache, const void* udata, uint32_t udsz) {
  if (!writing(d) || cache == nullptr || (udata == nullptr && udsz != 0)) return DNS_E_INVAL;
  FILE* f = d->dnsdm_io;
  // Read now, because dnsdm_prevpos is overwritten before the new header is built.
  const int64_t prevlink = d->ccount > 0 ? d->dnsdm_prevpos : 0;
  bool locked = false;
  // Releases the lock if held and returns to where this section began. The section count and
  // dnsdm_pos have not changed yet, so another attempt writes over the partial section.
  auto fail = [&](int code) {
    if (locked) dns_cache_rdunlock(cache);
    seek(f, d->dnsdm_pos);
    return code;
  };
  if (!seek(f, d->dnsdm_pos + kSection)) return fail(DNS_E_SFILE);
  // Written before the lock is taken, so this output does not hold up the cache.
  if (!write_all(f, udata, udsz)) return fail(DNS_E_WFILE);
  const int lr = dns_cache_rdlock(cache);
  if (lr != 0) return fail(lr);
  locked = true;
  dns_cstorage* st = dns_cache_storage(cache);
  // A single FIFO needs no choice when loading, so the extra field is then left out.
  const bool maxttl = dns_cstorage_nfifo(st) > 1;
  uint64_t count = 0;
  dns_cstorage_iter it;
  int r = dns_cstorage_iter_init(&it, st, d->dnsdm_now);
  for (; r == 1; r = dns_cstorage_iter_next(&it, st)) {
    const void* key = nullptr;
    const void* data = nullptr;
    uint16_t klen = 0;
    uint32_t dlen = 0;
    int ttl = 0;
    if (dns_cstorage_iter_get(&it, st, &key, &klen, &data, &dlen, &ttl) != 0) return fail(DNS_E_FAIL);
    // A record no reader accepts is left out rather than written.
    if (klen == 0 || klen > DNS_CB_MAXKEY || dlen == 0) continue;
    unsigned char b[4];
    qelsdk_put_u16be(b, klen);
    if (!write_all(f, b, 2) || !write_all(f, key, klen)) return fail(DNS_E_WFILE);
    qelsdk_put_u32be(b, dlen);
    if (!write_all(f, b, 4) || !write_all(f, data, dlen)) return fail(DNS_E_WFILE);
    // A TTL of 300 saved at time 1000 is stored as 1300; loading at 1100 leaves 200.
    qelsdk_put_u32be(b, static_cast<uint32_t>(static_cast<int64_t>(ttl) + d->dnsdm_now));
    if (!write_all(f, b, 4)) return fail(DNS_E_WFILE);
    if (maxttl) {
      dns_cs_fspec spec{};
      dns_cstorage_iter_fspec(&it, st, &spec);
      qelsdk_put_u32be(b, static_cast<uint32_t>(spec.dnscfs_maxttl));
      if (!write_all(f, b, 4)) return fail(DNS_E_WFILE);
    }
    // Skipped records are not counted, so the header states what was really written.
    ++count;
  }
  if (r < 0) return fail(r);
  const unsigned char end[2] = {0, 0};
  if (!write_all(f, end, 2)) return fail(DNS_E_WFILE);
  dns_cache_rdunlock(cache);
  locked = false;
  if (d->ccount > 0) {
    // The position of this section is the link the previous header was waiting for, so that header
    // can now be written.
    d->dnsdm_cheader.link.next = d->dnsdm_pos;
    d->list.prev = d->dnsdm_pos;
    unsigned char b[kSection];
    encode_cheader(b, d->dnsdm_cheader);
    if (!seek(f, d->dnsdm_prevpos) || !write_all(f, b, kSection)) return fail(DNS_E_WFILE);
    if (fseeko(f, 0, SEEK_END) != 0) return fail(DNS_E_SFILE);
  } else {
    d->list.next = d->list.prev = d->dnsdm_pos;
  }
  const off_t at = ftello(f);
  if (at < 0) return fail(DNS_E_TFILE);
  d->dnsdm_prevpos = d->dnsdm_pos;
  d->dnsdm_pos = at;
  d->dnsdm_cheader = CHeader{{prevlink, 0}, maxttl ? kMaxTtlFlag : 0, count, udsz};
  ++d->ccount;
  return 0;
}

// Writes the last pending section header and then the file header. Apart from DNS_E_INVAL, every
// outcome closes the stream and frees d, so d must not be used again.
extern "C" int dns_cdump_save_finish(dns_cdump* d) {
  if (!writing(d)) return DNS_E_INVAL;
  FILE* f = d->dnsdm_io;
  int r = 0;
  if (d->ccount > 0) {
    unsigned char b[kSection];
    encode_cheader(b, d->dnsdm_cheader);
    if (!seek(f, d->dnsdm_prevpos)) r = DNS_E_SFILE;
    else if (!write_all(f, b, kSection)) r = DNS_E_WFILE;
  }
  if (r == 0) {
    unsigned char h[kHeader];
    qelsdk_put_u32be(h, d->signature);
    qelsdk_put_u32be(h + 4, d->version);
    qelsdk_put_u32be(h + 8, d->ccount);
    qelsdk_put_u64be(h + 12, static_cast<uint64_t>(d->list.prev));
    qelsdk_put_u64be(h + 20, static_cast<uint64_t>(d->list.next));
    if (!seek(f, d->dnsdm_start)) r = DNS_E_SFILE;
    else if (!write_all(f, h, kHeader)) r = DNS_E_WFILE;
  }
  // Buffered bytes may reach the file only here, so a failed close counts as a write error unless
  // an earlier error is already being reported.
  if (fclose(f) != 0 && r == 0) r = DNS_E_WFILE;
  delete d;
  return r;
}

// Selects no section yet; one of the selecting calls must come before user data or records can be
// read.
extern "C" dns_cdump* dns_cdump_load_init(int in, dns_time now) {
  dns_cdump* d = open_stream(in, now, "rb");
  if (d == nullptr) return nullptr;
  struct stat sb;
  unsigned char h[kHeader];
  if (fstat(fileno(d->dnsdm_io), &sb) != 0 || !read_all(d->dnsdm_io, h, kHeader) ||
      qelsdk_get_u32be(h) != DNS_CDUMP_SIGNATURE || qelsdk_get_u32be(h + 4) != DNS_CDUMP_VERSION) {
    fclose(d->dnsdm_io);
    delete d;
    return nullptr;
  }
  // Taken once at opening; all later range checks use this size.
  d->fsize = sb.st_size;
  d->signature = qelsdk_get_u32be(h);
  d->version = qelsdk_get_u32be(h + 4);
  d->ccount = qelsdk_get_u32be(h + 8);
  // The links are stored as read and checked by select_at when followed.
  d->list.prev = static_cast<int64_t>(qelsdk_get_u64be(h + 12));
  d->list.next = static_cast<int64_t>(qelsdk_get_u64be(h + 20));
  return d;
}

// Returns 1 with the section selected, 0 for a dump without sections, or a code.
extern "C" int dns_cdump_first_cache(dns_cdump* d) {
  if (!reading(d)) return DNS_E_INVAL;
  return d->list.next == 0 ? 0 : select_at(d, d->list.next);
}

extern "C" int dns_cdump_last_cache(dns_cdump* d) {
  if (!reading(d)) return DNS_E_INVAL;
  return d->list.prev == 0 ? 0 : select_at(d, d->list.prev);
}

extern "C" int dns_cdump_next_cache(dns_cdump* d) {
  if (!reading(d) || d->dnsdm_pos == 0) return DNS_E_INVAL;
  const int64_t next = d->dnsdm_cheader.link.next;
  if (next == 0) return 0;
  // Sections follow each other in the file: a link back would loop.
  if (next <= d->dnsdm_pos) return DNS_E_FORMERR;
  return select_at(d, next);
}

extern "C" int dns_cdump_prev_cache(dns_cdump* d) {
  if (!reading(d) || d->dnsdm_pos == 0) return DNS_E_INVAL;
  const int64_t prev = d->dnsdm_cheader.link.prev;
  if (prev == 0) return 0;
  // Each step must go to a smaller position, so a damaged chain cannot loop.
  if (prev >= d->dnsdm_pos) return DNS_E_FORMERR;
  return select_at(d, prev);
}

extern "C" int dns_cdump_get_udata(dns_cdump* d, void* buf, uint32_t size, uint32_t* written) {
  if (!reading(d) || d->dnsdm_pos == 0) return DNS_E_INVAL;
  const uint32_t udsz = d->dnsdm_cheader.udsz;
  // No user data gives 0 and leaves *written untouched.
  if (udsz == 0) return 0;
  // Set before the size test, so a call with a null buffer learns the needed size along with
  // DNS_E_NOMEM.
  if (written != nullptr) *written = udsz;
  if (size < udsz || buf == nullptr) return DNS_E_NOMEM;
  if (!seek(d->dnsdm_io, d->dnsdm_pos + kSection)) return DNS_E_SFILE;
  if (!read_all(d->dnsdm_io, buf, udsz)) return DNS_E_RFILE;
  if (!seek(d->dnsdm_io, d->dnsdm_pos)) return DNS_E_SFILE;
  return 1;
}

extern "C" int dns_cdump_load_cache(dns_cdump* d, dns_cache* cache) {
  if (!reading(d) || d->dnsdm_pos == 0 || cache == nullptr) return DNS_E_INVAL;
  return load(d, cache);
}

// Open views still use this stream when they close, so they have to be closed first.
extern "C" int dns_cdump_load_finish(dns_cdump* d) {
  if (!reading(d)) return DNS_E_INVAL;
  fclose(d->dnsdm_io);
  delete d;
  return 0;
}

extern "C" uint32_t dns_cdump_version(const dns_cdump* d) { return reading(d) ? d->version : 0; }
extern "C" uint32_t dns_cdump_signature(const dns_cdump* d) { return reading(d) ? d->signature : 0; }
extern "C" uint32_t dns_cdump_ccount(const dns_cdump* d) { return reading(d) ? d->ccount : 0; }
// This is the number stated in the section header. Loading and views rely on the end marker
// instead, and use the count just to detect an empty section.
extern "C" uint64_t dns_cdump_rcount(const dns_cdump* d) {
  return reading(d) && d->dnsdm_pos != 0 ? d->dnsdm_cheader.rcount : 0;
}

extern "C" dns_cdview* dns_cdump_cview_open(dns_cdump* d) {
  if (!reading(d) || d->dnsdm_pos == 0 || d->dnsdm_cheader.rcount == 0) return nullptr;
  const int64_t first = d->dnsdm_pos + kSection + int64_t{d->dnsdm_cheader.udsz};
  if (first > d->fsize || !seek(d->dnsdm_io, first)) {
    // Leaves the stream at the selected section, as the other failure path below does.
    seek(d->dnsdm_io, d->dnsdm_pos);
    return nullptr;
  }
  dns_cdview* v = new (std::nothrow) dns_cdview;
  unsigned char* data = static_cast<unsigned char*>(dns_malloc(kInitialData));
  // Either allocation may have succeeded alone, so both are released.
  if (v == nullptr || data == nullptr) {
    delete v;
    dns_free(data);
    seek(d->dnsdm_io, d->dnsdm_pos);
    return nullptr;
  }
  v->dnscdv_cdump = d;
  v->dnscdv_data = data;
  v->dnscdv_dsize = kInitialData;
  v->dnscdv_cspos = first;
  return v;
}

// Reads wherever the stream stands, since the view keeps no position of its own. After 0 the
// stream is past the end marker, so a new walk has to start with dns_cdump_cview_first.
extern "C" int dns_cdump_cview_next(dns_cdview* v, dns_cdata* cd) {
  if (v == nullptr || cd == nullptr) return DNS_E_INVAL;
  dns_cdump* d = v->dnscdv_cdump;
  const off_t at = ftello(d->dnsdm_io);
  if (at < 0) return DNS_E_TFILE;
  unsigned char key[DNS_CB_MAXKEY];
  uint16_t klen = 0;
  uint32_t dlen = 0;
  dns_time expiry = 0;
  int max_ttl = 0;
  const int r = read_record(d, (d->dnsdm_cheader.flags & kMaxTtlFlag) != 0, key, &klen, &v->dnscdv_data,
                            &v->dnscdv_dsize, &dlen, &expiry, &max_ttl);
  if (r <= 0) {
    // A malformed record is not stepped over: the stream goes back to its start, and repeating the
    // call reports it again.
    if (r == DNS_E_FORMERR) seek(d->dnsdm_io, at);
    return r;
  }
  // The key goes first, because dns_cdata_setdata places the data behind it. If cd refuses either
  // part, the stream is already past this record and the walk can go on.
  int c = dns_cdata_setkey(cd, key, klen);
  if (c == 0) c = dns_cdata_setdata(cd, v->dnscdv_data, dlen, remaining(expiry, d->dnsdm_now));
  return c < 0 ? c : 1;
}

extern "C" int dns_cdump_cview_first(dns_cdview* v, dns_cdata* cd) {
  if (v == nullptr) return DNS_E_INVAL;
  if (!seek(v->dnscdv_cdump->dnsdm_io, v->dnscdv_cspos)) return DNS_E_SFILE;
  return dns_cdump_cview_next(v, cd);
}

extern "C" void dns_cdump_cview_close(dns_cdview* v) {
  if (v == nullptr) return;
  // Puts the stream back at the section selected in the dump, where the other reading calls leave
  // it.
  seek(v->dnscdv_cdump->dnsdm_io, v->dnscdv_cdump->dnsdm_pos);
  dns_free(v->dnscdv_data);
  delete v;
}
