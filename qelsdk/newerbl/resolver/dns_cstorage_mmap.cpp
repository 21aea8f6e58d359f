// The byte store inside a memory-mapped file, so a cache survives the
// process. File layout (U = user header size, N = FIFO count, S = store
// size), every header field little-endian at a fixed offset, as the 32-bit
// x86 memory image of the store header lays it out:
//
//   0          file header: signature u32, version u32, U u64
//   16         user header (U bytes, the caller's)
//   16+U       store header (128 bytes) and N FIFO descriptors (64 each)
//   144+U+64N  store memory (S bytes: bucket table, FIFO areas)
//
// The header fields are copied into the process's own dns_cstorage on
// opening and written back after every change; process-local pointer
// fields are written as 0. A file is input: before a file is reused its
// header is checked against its size and the request, and the whole store
// must pass dns_cstorage_verify; otherwise it is rebuilt empty.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "dns_cache_internal.h"
#include "qelsdk_base.h"
#include "qelsdk_coding_internal.h"

using namespace dns_cache_detail;

namespace {

// Store header offsets.
enum : unsigned {
  // These offsets are the file format: moving one makes existing files read wrongly. Bytes 56 to
  // 79 have no name here and are written as 0.
  kHMmSize = 8, kHMmFlags = 16, kHMaxsize = 28, kHSize = 36, kHNbucket = 44, kHFlags = 52, kHMotion = 80,
  kHPut = 88, kHGetok = 96, kHGetfail = 104, kHDeleted = 112, kHStatime = 120, kHNfifo = 124
};
// FIFO descriptor offsets.
enum : unsigned {
  // Five 8-byte fields and six 4-byte ones fill the descriptor exactly: the last starts at 60 and
  // ends at 64.
  kFBase = 0, kFEnd = 8, kFWriter = 16, kFOldest = 24, kFUnused = 32, kFMaxttl = 40, kFWgt = 44, kFInttl = 48,
  kFIncnt = 52, kFWouttl = 56, kFWocnt = 60
};

// Keeps the size part of a user header request; the two bits above it are flags that make_request
// takes out.
constexpr uint64_t kSizeMask = (uint64_t{1} << 62) - 1;
constexpr uint64_t kMapLimit = uint64_t{1} << 32;  // largest mapping dns_mmap makes

// Writes field by field in little-endian order, so the host's struct layout does not matter.
// get_fifo must read the same fields at the same offsets.
void put_fifo(unsigned char* d, const dns_cs_fifo& f) {
  qelsdk_put_u64le(d + kFBase, f.dnscf_base);
  qelsdk_put_u64le(d + kFEnd, f.dnscf_end);
  qelsdk_put_u64le(d + kFWriter, f.dnscf_writer);
  qelsdk_put_u64le(d + kFOldest, f.dnscf_oldest);
  qelsdk_put_u64le(d + kFUnused, f.dnscf_unused);
  qelsdk_put_u32le(d + kFMaxttl, static_cast<uint32_t>(f.dnscf_maxttl));
  qelsdk_put_u32le(d + kFWgt, f.dnscf_wgt);
  qelsdk_put_u32le(d + kFInttl, static_cast<uint32_t>(f.dnscf_stat_inttl));
  qelsdk_put_u32le(d + kFIncnt, f.dnscf_stat_incnt);
  qelsdk_put_u32le(d + kFWouttl, static_cast<uint32_t>(f.dnscf_stat_wouttl));
  qelsdk_put_u32le(d + kFWocnt, f.dnscf_stat_wocnt);
}

// The signed fields are stored as unsigned 32-bit values and cast back, so a negative value
// survives the round trip.
dns_cs_fifo get_fifo(const unsigned char* d) {
  dns_cs_fifo f{};
  f.dnscf_base = qelsdk_get_u64le(d + kFBase);
  f.dnscf_end = qelsdk_get_u64le(d + kFEnd);
  f.dnscf_writer = qelsdk_get_u64le(d + kFWriter);
  f.dnscf_oldest = qelsdk_get_u64le(d + kFOldest);
  f.dnscf_unused = qelsdk_get_u64le(d + kFUnused);
  f.dnscf_maxttl = static_cast<int32_t>(qelsdk_get_u32le(d + kFMaxttl));
  f.dnscf_wgt = qelsdk_get_u32le(d + kFWgt);
  f.dnscf_stat_inttl = static_cast<int32_t>(qelsdk_get_u32le(d + kFInttl));
  f.dnscf_stat_incnt = qelsdk_get_u32le(d + kFIncnt);
  f.dnscf_stat_wouttl = static_cast<int32_t>(qelsdk_get_u32le(d + kFWouttl));
  f.dnscf_stat_wocnt = qelsdk_get_u32le(d + kFWocnt);
  return f;
}

// Repeats pread until n bytes have arrived, because one call may return fewer. End of file before
// that counts as failure.
bool read_all(int fd, void* buf, size_t n, off_t off) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t r = pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

struct Request {
  const char* fname;
  uint64_t size;          // S, 0: whatever the file holds
  // Set only when a size is given; a reused file brings its own bucket count.
  uint64_t nbucket;       // for a given size
  uint64_t uhsz;          // low 62 bits of the request
  bool any_uhsz;          // bit 63
  bool nocreate;          // bit 62
  // Borrowed from the vector in OpenMappedWithHash, which must outlive the request.
  const dns_cs_fspec* layout;  // normalised, or null
  unsigned nlayout;
  uint64_t wsum;
  int mmflags;
};

// The header checks of an existing file: true when it may be mapped;
// *why names the first failed check, *uhsz and *nfifo the file's values.
bool check_file(const Request& rq, uint64_t* uhsz, uint32_t* nfifo, const char** why, bool* exists) {
  *exists = false;
  // Opened for writing too, because map_file will map it writable. A file that can only be read
  // fails here.
  const int fd = open(rq.fname, O_RDWR | O_CLOEXEC);
  // Only ENOENT counts as a missing file. Other failures set exists, so that a rebuild is logged
  // as replacing something.
  if (fd < 0) {
    *why = "cannot open";
    *exists = errno != ENOENT;
    return false;
  }
  *exists = true;
  struct stat sb;
  bool ok = false;
  // The loop runs once; a failed check breaks out to the single close below.
  do {
    // 208 bytes is the least a file's headers take: 16 + 128 + 64, with no user header and one
    // FIFO.
    if (fstat(fd, &sb) != 0 || sb.st_size <= 207) { *why = "too short"; break; }
    const uint64_t flen = static_cast<uint64_t>(sb.st_size);
    unsigned char fh[16];
    if (!read_all(fd, fh, sizeof fh, 0)) { *why = "header unreadable"; break; }
    if (qelsdk_get_u32le(fh) != kMmSig || qelsdk_get_u32le(fh + 4) != kMmVer) { *why = "foreign signature"; break; }
    const uint64_t u = qelsdk_get_u64le(fh + 8);
    if (!rq.any_uhsz && u != rq.uhsz) { *why = "user header size differs"; break; }
    // Bounds u by the file length before it is added into the offsets and the total below.
    if (u > flen) { *why = "user header size beyond file"; break; }
    unsigned char h[kStoreHeader + kFifoDesc];
    // Reads the first FIFO descriptor together with the store header, since a valid store has at
    // least one.
    if (!read_all(fd, h, sizeof h, static_cast<off_t>(kFileHeader + u))) { *why = "store header unreadable"; break; }
    const int flags = static_cast<int>(qelsdk_get_u32le(h + kHFlags));
    // Refuses a file whose last change did not finish. It also refuses one whose creation stopped
    // before SyncHeader, where the flags still read 0.
    if ((flags & DNS_CS_MMAP) == 0 || (flags & DNS_CS_WRITING) != 0) { *why = "left in the middle of a write"; break; }
    const uint64_t s = qelsdk_get_u64le(h + kHSize);
    if (s != qelsdk_get_u64le(h + kHMaxsize) || s < kMinCeiling || s > kMaxCeiling) { *why = "bad size"; break; }
    const uint64_t nb = qelsdk_get_u64le(h + kHNbucket);
    if (!(nb > s / 128 && nb <= s / 64)) { *why = "bad bucket count"; break; }
    const uint32_t nf = qelsdk_get_u32le(h + kHNfifo);
    // A requested size of 0 accepts the size the file has.
    if (nf == 0 || (rq.size != 0 && rq.size != s)) { *why = "size differs"; break; }
    if (rq.layout != nullptr && rq.nlayout != nf) { *why = "FIFO count differs"; break; }
    // With no user header, one FIFO and a store of 1048576 bytes the total is 16 + 128 + 64 +
    // 1048576 = 1048784. A longer file passes here, but dns_cstorage_verify wants the mapping to
    // match exactly.
    const uint64_t total = kFileHeader + u + kStoreHeader + kFifoDesc * nf + s;
    if (flen < total || total >= kMapLimit) { *why = "shorter than its header says"; break; }
    std::vector<uint64_t> sizes;
    if (rq.layout != nullptr) {
      sizes.resize(nf);
      // Works out the area sizes the requested layout would give in this store, for comparison
      // with the descriptors below.
      if (!FifoSizes(rq.layout, rq.nlayout, rq.wsum, s - nb * kLinkSize, sizes.data())) { *why = "layout"; break; }
    }
    std::vector<unsigned char> fd_buf(kFifoDesc * nf);
    // The first descriptor is already in h, so only the remaining nf - 1 are read from the file.
    std::memcpy(fd_buf.data(), h + kStoreHeader, kFifoDesc);
    if (nf > 1 && !read_all(fd, fd_buf.data() + kFifoDesc, kFifoDesc * (nf - 1),
                            static_cast<off_t>(kFileHeader + u + kStoreHeader + kFifoDesc))) {
      *why = "FIFO descriptors unreadable";
      break;
    }
    bool fifos_ok = true;
    // The first area must begin right after the bucket table, and each later one where its
    // predecessor ended.
    uint64_t prev_end = nb * kLinkSize;
    int32_t prev_ttl = 0;
    for (uint32_t i = 0; i < nf && fifos_ok; ++i) {
      const dns_cs_fifo f = get_fifo(fd_buf.data() + kFifoDesc * i);
      fifos_ok = f.dnscf_unused >= f.dnscf_base && f.dnscf_unused <= f.dnscf_end &&
                 f.dnscf_base <= f.dnscf_writer && f.dnscf_writer <= f.dnscf_unused &&
                 f.dnscf_base <= f.dnscf_oldest && f.dnscf_oldest <= f.dnscf_unused &&
                 !(f.dnscf_writer > f.dnscf_oldest && f.dnscf_oldest != f.dnscf_base) &&
                 f.dnscf_base == prev_end && f.dnscf_maxttl > prev_ttl && f.dnscf_end >= f.dnscf_base &&
                 f.dnscf_end - f.dnscf_base >= DNS_CS_EMIN && f.dnscf_end <= s;
      // The last area is not compared with its computed size; the next line requires it to reach
      // the end of the store instead.
      if (fifos_ok && rq.layout != nullptr && i + 1 < nf) fifos_ok = f.dnscf_end - f.dnscf_base == sizes[i];
      if (fifos_ok && i + 1 == nf) fifos_ok = f.dnscf_end == s;
      prev_end = f.dnscf_end;
      prev_ttl = f.dnscf_maxttl;
    }
    if (!fifos_ok) { *why = "FIFO descriptors inconsistent"; break; }
    *uhsz = u;
    *nfifo = nf;
    // Reached only when no check failed, so the outputs are set for a usable file alone.
    ok = true;
  } while (false);
  close(fd);
  return ok;
}

// Creates or truncates the file to its full size; every byte reads 0.
bool create_file(const char* fname, uint64_t total) {
  // O_TRUNC drops the old content, so nothing of a rejected store remains.
  const int fd = open(fname, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const unsigned char zero = 0;
  ssize_t w;
  do {
    // Writing the last byte alone extends the file to total bytes, and the hole before it reads as
    // 0. A zero slot is an empty chain, so the bucket table needs no further setup.
    w = pwrite(fd, &zero, 1, static_cast<off_t>(total - 1));
  } while (w < 0 && errno == EINTR);
  close(fd);
  return w == 1;
}

// Returns a store that owns the mapping, or null with everything undone. The FIFO array and the
// header fields are left to the caller.
dns_cstorage* map_file(const Request& rq, uint64_t uhsz, uint32_t nfifo) {
  dns_cstorage* st = new (std::nothrow) dns_cstorage;
  if (st == nullptr) return nullptr;
  const int fd = open(rq.fname, O_RDWR | O_CLOEXEC);
  void* base = nullptr;
  if (fd >= 0) {
    base = dns_mmap(&st->dnscs_mm, fd, 0, 0, DNS_MMP_READ | DNS_MMP_WRITE,
                    (rq.mmflags & DNS_MMF_PRIVATE) != 0 ? DNS_MMF_PRIVATE : DNS_MMF_SHARED);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
  }
  const uint64_t need = kFileHeader + uhsz + kStoreHeader + kFifoDesc * nfifo;
  // The file was opened afresh, so its length is tested again before pointers are set behind the
  // headers.
  if (base == nullptr || st->dnscs_mm.dnsmm_size < need || dns_mmap_set_fname(&st->dnscs_mm, rq.fname) != 0) {
    if (base != nullptr) dns_munmap(&st->dnscs_mm);
    delete st;
    return nullptr;
  }
  st->dnscs_uhsz = uhsz;
  // These pointers lead into the mapping, so they end with it and are not freed on their own.
  st->dnscs_uhdr = static_cast<unsigned char*>(base) + kFileHeader;
  st->dnscs_image = st->dnscs_uhdr + uhsz;
  st->dnscs_mem = st->dnscs_image + kStoreHeader + kFifoDesc * nfifo;
  return st;
}

// The mapping must go first because its description lies inside the store object. The FIFO array
// is a separate heap copy.
void release(dns_cstorage* st) {
  dns_munmap(&st->dnscs_mm);
  dns_free(st->dnscs_fifo);
  delete st;
}

// Tries to reuse the file and otherwise builds an empty store in its place. The returned store
// does not have the caller's hash set; OpenMappedWithHash does that.
dns_cstorage* open_mapped(Request rq, dns_cstorage_hash_fn* hash, void* hasharg) {
  if (rq.fname == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  uint64_t uhsz = 0;
  uint32_t nfifo = 0;
  const char* why = "missing";
  bool exists = false;
  if (check_file(rq, &uhsz, &nfifo, &why, &exists)) {
    dns_cstorage* st = map_file(rq, uhsz, nfifo);
    if (st != nullptr) {
      if (LoadHeader(st, st->dnscs_image, nfifo)) {
        InstallDefaults(st);
        // Verification recomputes the slot of each live record, so it needs the hash the keys were
        // filed with. Without it a sound file would be rejected and rebuilt.
        if (hash != nullptr) dns_cstorage_sethash(st, hash, hasharg);
        st->dnscs_flags |= DNS_CS_MMAP;
        if (dns_cstorage_verify(st) == 0) {
          if (hash != nullptr) dns_cstorage_sethash(st, nullptr, nullptr);
          // The header goes back to the image only once the store has passed.
          SyncHeader(st);
          return st;
        }
        why = "records inconsistent";
      } else {
        why = "header unreadable";
      }
      // The rejected mapping must be gone before create_file truncates the same file, since
      // touching mapped pages beyond a file's end raises SIGBUS.
      release(st);
    }
  }
  // A size of 0 leaves nothing to build from, and nocreate forbids it. In both cases the existing
  // file is left as it is.
  if (rq.size == 0 || rq.nocreate) return nullptr;
  if (exists)
    QELSDK_WARN(__FILE__, __func__, __LINE__, "DNS cache file %s not reusable (%s): rebuilt empty", rq.fname, why);
  // A new empty store.
  const dns_cs_fspec single{DNS_CS_MAXTTL, 1};
  const dns_cs_fspec* layout = rq.layout != nullptr ? rq.layout : &single;
  const unsigned n = rq.layout != nullptr ? rq.nlayout : 1;
  const uint64_t wsum = rq.layout != nullptr ? rq.wsum : 1;
  const uint64_t table = rq.nbucket * kLinkSize;
  std::vector<uint64_t> sizes(n);
  if (rq.size <= table || !FifoSizes(layout, n, wsum, rq.size - table, sizes.data())) return nullptr;
  const uint64_t total = kFileHeader + rq.uhsz + kStoreHeader + kFifoDesc * n + rq.size;
  // The limit is tested first, so a request that is too large fails before the old file is
  // truncated.
  if (total >= kMapLimit || !create_file(rq.fname, total)) return nullptr;
  dns_cstorage* st = map_file(rq, rq.uhsz, n);
  if (st == nullptr) return nullptr;
  // The working descriptors live on the heap; SyncHeader copies them into the mapped image.
  st->dnscs_fifo = static_cast<dns_cs_fifo*>(dns_calloc(n, sizeof(dns_cs_fifo)));
  if (st->dnscs_fifo == nullptr) {
    release(st);
    return nullptr;
  }
  st->dnscs_maxsize = st->dnscs_size = rq.size;
  st->dnscs_nbucket = rq.nbucket;
  st->dnscs_nfifo = n;
  InitFifos(st, layout, n, sizes.data());
  InstallDefaults(st);
  st->dnscs_flags = DNS_CS_MMAP;
  unsigned char* fh = static_cast<unsigned char*>(st->dnscs_mm.dnsmm_base);
  // Until SyncHeader stores the flags, the file lacks DNS_CS_MMAP and check_file would refuse it,
  // so a half-made header is not taken for a store.
  qelsdk_put_u32le(fh, kMmSig);
  qelsdk_put_u32le(fh + 4, kMmVer);
  qelsdk_put_u64le(fh + 8, rq.uhsz & kSizeMask);
  SyncHeader(st);
  return st;
}

// Splits the flag bits from the user header size. With uhsz = 2^63 + 32 a file with any user
// header size is accepted, and a newly built one gets 32 bytes.
Request make_request(const char* fname, dnsize_t size, uint64_t uhsz, int mmflags) {
  Request rq{};
  rq.fname = fname;
  rq.uhsz = uhsz & kSizeMask;
  rq.any_uhsz = (uhsz >> 63) != 0;
  rq.nocreate = ((uhsz >> 62) & 1) != 0;
  rq.mmflags = mmflags;
  if (size != 0) {
    rq.size = ClampCeiling(size);
    rq.nbucket = BucketsFor(rq.size);
    if (rq.size < rq.nbucket * kLinkSize) rq.size = rq.nbucket * kLinkSize;
  }
  return rq;
}

}  // namespace

namespace dns_cache_detail {

// Writes the flags alone, so that DNS_CS_WRITING can be in the image before a record changes. A
// store without an image has nothing to write.
void SyncFlags(dns_cstorage* st) {
  if (st->dnscs_image == nullptr) return;
  qelsdk_put_u32le(st->dnscs_image + kHFlags, static_cast<uint32_t>(st->dnscs_flags));
}

void SyncHeader(dns_cstorage* st) {
  unsigned char* h = st->dnscs_image;
  if (h == nullptr) return;
  // Has to come before the mapping size and flags are stored, since both lie in the cleared range.
  // The bytes left at 0 stand for process-local fields.
  std::memset(h, 0, kHMaxsize);
  qelsdk_put_u64le(h + kHMmSize, st->dnscs_mm.dnsmm_size);
  qelsdk_put_u32le(h + kHMmFlags, static_cast<uint32_t>(st->dnscs_mm.dnsmm_flags));
  qelsdk_put_u64le(h + kHMaxsize, st->dnscs_maxsize);
  qelsdk_put_u64le(h + kHSize, st->dnscs_size);
  qelsdk_put_u64le(h + kHNbucket, st->dnscs_nbucket);
  qelsdk_put_u32le(h + kHFlags, static_cast<uint32_t>(st->dnscs_flags));
  std::memset(h + 56, 0, 24);
  qelsdk_put_u64le(h + kHMotion, st->dnscs_motion);
  qelsdk_put_u64le(h + kHPut, st->dnscs_put);
  // The hit and miss counters are stored as one sum each, and LoadHeader restarts them from that
  // total.
  qelsdk_put_u64le(h + kHGetok, st->dnscs_getok.sum());
  qelsdk_put_u64le(h + kHGetfail, st->dnscs_getfail.sum());
  qelsdk_put_u64le(h + kHDeleted, st->dnscs_deleted);
  qelsdk_put_u32le(h + kHStatime, static_cast<uint32_t>(st->dnscs_statime));
  qelsdk_put_u32le(h + kHNfifo, st->dnscs_nfifo);
  for (uint32_t i = 0; i < st->dnscs_nfifo; ++i) put_fifo(h + kStoreHeader + kFifoDesc * i, st->dnscs_fifo[i]);
}

// Copies the fields without judging them, so dns_cstorage_verify must follow before the store is
// used. On failure the caller still has to release st.
bool LoadHeader(dns_cstorage* st, const unsigned char* h, uint32_t nfifo) {
  st->dnscs_fifo = static_cast<dns_cs_fifo*>(dns_calloc(nfifo, sizeof(dns_cs_fifo)));
  if (st->dnscs_fifo == nullptr) return false;
  st->dnscs_maxsize = qelsdk_get_u64le(h + kHMaxsize);
  st->dnscs_size = qelsdk_get_u64le(h + kHSize);
  st->dnscs_nbucket = qelsdk_get_u64le(h + kHNbucket);
  st->dnscs_flags = static_cast<int>(qelsdk_get_u32le(h + kHFlags));
  st->dnscs_motion = qelsdk_get_u64le(h + kHMotion);
  st->dnscs_put = qelsdk_get_u64le(h + kHPut);
  st->dnscs_getok.reset(qelsdk_get_u64le(h + kHGetok));
  st->dnscs_getfail.reset(qelsdk_get_u64le(h + kHGetfail));
  st->dnscs_deleted = qelsdk_get_u64le(h + kHDeleted);
  st->dnscs_statime = static_cast<dns_time>(qelsdk_get_u32le(h + kHStatime));
  st->dnscs_nfifo = nfifo;
  for (uint32_t i = 0; i < nfifo; ++i) st->dnscs_fifo[i] = get_fifo(h + kStoreHeader + kFifoDesc * i);
  return true;
}

// Ends the mapping only; the FIFO array and the store object stay with the caller.
void UnmapStore(dns_cstorage* st) { dns_munmap(&st->dnscs_mm); }

dns_cstorage* OpenMappedWithHash(const char* fname, dnsize_t size, const dns_cs_fspec* spec, unsigned nspec,
                                 uint64_t uhsz, int mmflags, dns_cstorage_hash_fn* hash, void* hasharg) {
  Request rq = make_request(fname, size, uhsz, mmflags);
  std::vector<dns_cs_fspec> layout;
  if (spec != nullptr && nspec > 0) {
    // A copy, because NormaliseLayout works in place and the caller's array is const.
    layout.assign(spec, spec + nspec);
    rq.nlayout = NormaliseLayout(layout.data(), nspec, &rq.wsum);
    if (rq.nlayout == 0) return nullptr;
    rq.layout = layout.data();
  }
  dns_cstorage* st = open_mapped(rq, hash, hasharg);
  // Needed for reused and new stores alike, since open_mapped returns both without the caller's
  // hash.
  if (st != nullptr && hash != nullptr) dns_cstorage_sethash(st, hash, hasharg);
  return st;
}

}  // namespace dns_cache_detail

extern "C" dns_cstorage* dns_cstorage_init_mmap(const char* fname, dnsize_t size, uint64_t uhsz, int mmflags) {
  // The vectors used below may throw, and an exception must not cross into C callers; lack of
  // memory becomes a null result.
  try {
    return OpenMappedWithHash(fname, size, nullptr, 0, uhsz, mmflags, nullptr, nullptr);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

extern "C" dns_cstorage* dns_cstorage_init_(const char* fname, dnsize_t size, const dns_cs_fspec* spec,
                                            unsigned nspec, uint64_t uhsz, int mmflags) {
  // Without a file name the store lives in plain memory, which has no user header. A non-zero
  // uhsz, flag bits included, is therefore an error.
  if (fname == nullptr) {
    if (uhsz != 0) {
      errno = EINVAL;
      return nullptr;
    }
    return dns_cstorage_init_mfifo(size, spec, nspec);
  }
  try {
    return OpenMappedWithHash(fname, size, spec, nspec, uhsz, mmflags, nullptr, nullptr);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Hands out a pointer into the mapping itself, so it is valid only while the store stays mapped.
extern "C" int dns_cstorage_getuhdr_ptr(dns_cstorage* st, void** uhdr, uint64_t* uhsz) {
  if (st == nullptr || (st->dnscs_flags & DNS_CS_MMAP) == 0 || uhdr == nullptr || uhsz == nullptr)
    return DNS_E_BADQUERY;
  *uhdr = st->dnscs_uhdr;
  *uhsz = st->dnscs_uhsz;
  return 0;
}

extern "C" int dns_cstorage_getuhdr(dns_cstorage* st, void* uhdr, uint64_t* uhsz) {
  if (st == nullptr || (st->dnscs_flags & DNS_CS_MMAP) == 0 || uhsz == nullptr) return DNS_E_BADQUERY;
  // *uhsz is the buffer's capacity on entry and the header's size on return, also when the buffer
  // is too small: capacity 16 for a 64-byte header gives DNS_E_NOBUFS and 64. Calling with 0 thus
  // asks for the size.
  const uint64_t have = *uhsz;
  *uhsz = st->dnscs_uhsz;
  if (have < st->dnscs_uhsz || (uhdr == nullptr && st->dnscs_uhsz != 0)) return DNS_E_NOBUFS;
  if (st->dnscs_uhsz != 0) std::memcpy(uhdr, st->dnscs_uhdr, st->dnscs_uhsz);
  return 0;
}

// The size must equal the present one, because the store header and records lie directly behind
// the user header and cannot move.
extern "C" int dns_cstorage_setuhdr(dns_cstorage* st, const void* uhdr, uint64_t uhsz) {
  if (st == nullptr || (st->dnscs_flags & DNS_CS_MMAP) == 0 || uhsz != st->dnscs_uhsz ||
      (uhdr == nullptr && uhsz != 0))
    return DNS_E_BADQUERY;
  if (uhsz != 0) std::memcpy(st->dnscs_uhdr, uhdr, uhsz);
  return 0;
}

extern "C" int dns_cstorage_mload(dns_cstorage* st, int locked) {
  if (st == nullptr || (st->dnscs_flags & DNS_CS_MMAP) == 0) return DNS_E_INVAL;
  // Locking comes first, and if it fails the call returns that error without reading anything.
  if (locked != 0) {
    const int r = dns_mlock(&st->dnscs_mm);
    if (r != 0) return r;
  }
  const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  // volatile keeps the compiler from dropping the reads, whose sum is otherwise unused. The reads
  // make the system bring pages of the file into memory.
  const volatile unsigned char* base = static_cast<const unsigned char*>(st->dnscs_mm.dnsmm_base);
  unsigned sink = 0;
  for (uint64_t off = st->dnscs_mm.dnsmm_size; off > 0;) {
    off = off > static_cast<uint64_t>(page) ? off - static_cast<uint64_t>(page) : 0;
    sink += base[off];
  }
  (void)sink;
  return 0;
}

// Undoes only the lock; the mapping and the store remain usable.
extern "C" int dns_cstorage_munload(dns_cstorage* st) {
  if (st == nullptr || (st->dnscs_flags & DNS_CS_MMAP) == 0) return DNS_E_INVAL;
  return dns_munlock(&st->dnscs_mm);
}

extern "C" int dns_cstorage_mdump(dns_cstorage* st) {
  if (st == nullptr || (st->dnscs_flags & DNS_CS_MMAP) == 0) return DNS_E_INVAL;
  // Brings the image up to date first, so that the dump includes counters that changed only in the
  // process's own copy.
  SyncHeader(st);
  return dns_mdump(&st->dnscs_mm);
}
