// Memory-mapped files of the answer cache's byte store: whole-file or
// anonymous mappings, write-back of a private mapping through a new unique
// file that replaces the target only once it is complete and on disk, and
// pinning.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dns.h"

namespace {

constexpr uint64_t k4G = uint64_t{1} << 32;
constexpr int64_t kMaxOffset = 2147483647;
constexpr size_t kPiece = 1024;       // bytes per write
constexpr int kCallsPerPiece = 10;    // write calls allowed for one piece

int to_platform_prot(int prot) {
  int p = PROT_NONE;
  if ((prot & DNS_MMP_READ) != 0) p |= PROT_READ;
  if ((prot & DNS_MMP_WRITE) != 0) p |= PROT_WRITE;
  if ((prot & DNS_MMP_EXEC) != 0) p |= PROT_EXEC;
  return p;
}

void* fail(int err) {
  errno = err;
  return nullptr;
}

// Writes one piece with at most kCallsPerPiece calls, going on after partial
// writes, EINTR and EAGAIN.
bool write_piece(int fd, const unsigned char* p, size_t n) {
  size_t done = 0;
  for (int call = 0; call < kCallsPerPiece && done < n; ++call) {
    const ssize_t w = write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return done == n;
}

}  // namespace

extern "C" void* dns_mmap(dns_mm* mm, int fd, dnsize_t size, int64_t offset, int prot, int flags) {
  if (mm == nullptr || size >= k4G || offset < 0 || offset > kMaxOffset ||
      static_cast<uint64_t>(offset) + size > k4G - 1)
    return fail(EINVAL);
  mm->dnsmm_base = nullptr;
  mm->dnsmm_size = 0;
  mm->dnsmm_flags = flags;
  mm->dnsmm_fname = nullptr;
  const long page = sysconf(_SC_PAGESIZE);
  const int64_t start = page > 0 ? offset - offset % page : offset;
  const uint64_t delta = static_cast<uint64_t>(offset - start);
  const int kind = (flags & DNS_MMF_PRIVATE) != 0 ? MAP_PRIVATE : MAP_SHARED;
  uint64_t length;
  if (fd == -1) {
    if (size == 0) return fail(EINVAL);
    length = size + delta;
    if (length > SIZE_MAX) return fail(EINVAL);
    void* base = mmap(nullptr, static_cast<size_t>(length), to_platform_prot(prot), kind | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    mm->dnsmm_base = base;
    mm->dnsmm_size = length;
    mm->dnsmm_flags = flags;
    mm->dnsmm_fname = nullptr;
    return static_cast<unsigned char*>(base) + delta;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  if (st.st_size < 0) return fail(EFBIG);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (size == 0) {
    // From the page boundary below offset to the end of the file.
    if (file_size <= static_cast<uint64_t>(start)) return fail(EINVAL);
    length = file_size - static_cast<uint64_t>(start);
  } else {
    // The requested size counts from `offset`: the caller gets `size` bytes
    // at the returned address, all inside the file.
    if (file_size < static_cast<uint64_t>(offset) + size) return fail(EINVAL);
    length = size + delta;
  }
  if (length > SIZE_MAX) return fail(EINVAL);
  void* base = mmap(nullptr, static_cast<size_t>(length), to_platform_prot(prot), kind, fd,
                    static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    mm->dnsmm_base = nullptr;
    return nullptr;
  }
  mm->dnsmm_base = base;
  mm->dnsmm_size = length;
  mm->dnsmm_flags = flags;
  mm->dnsmm_fname = nullptr;
  return static_cast<unsigned char*>(base) + delta;
}

extern "C" int dns_mmap_set_fname(dns_mm* mm, const char* fname) {
  if (mm == nullptr) return DNS_E_INVAL;
  dns_free(mm->dnsmm_fname);
  mm->dnsmm_fname = nullptr;
  if ((mm->dnsmm_flags & DNS_MMF_PRIVATE) == 0 || fname == nullptr) return 0;
  const size_t n = std::strlen(fname) + 1;
  char* copy = static_cast<char*>(dns_malloc(n));
  if (copy == nullptr) return DNS_E_NOMEM;
  std::memcpy(copy, fname, n);
  mm->dnsmm_fname = copy;
  return 0;
}

extern "C" int dns_mdump(dns_mm* mm) {
  if (mm == nullptr) return DNS_E_INVAL;
  return dns_mdump_file(mm, mm->dnsmm_fname);
}

extern "C" int dns_mdump_file(dns_mm* mm, const char* fname) {
  if (mm == nullptr || mm->dnsmm_base == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (fname == nullptr) return msync(mm->dnsmm_base, static_cast<size_t>(mm->dnsmm_size), MS_SYNC);
  // A unique name in the target's directory (rename cannot cross file
  // systems), never a fixed one another process could race for.
  std::string tmpl;
  try {
    tmpl = std::string(fname) + ".XXXXXX";
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = 0;
  if (fchmod(fd, 0644) != 0) rc = -1;
  const unsigned char* p = static_cast<const unsigned char*>(mm->dnsmm_base);
  for (uint64_t done = 0; rc == 0 && done < mm->dnsmm_size;) {
    const size_t n = static_cast<size_t>(mm->dnsmm_size - done < kPiece ? mm->dnsmm_size - done : kPiece);
    if (!write_piece(fd, p + done, n)) rc = DNS_E_WFILE;
    done += n;
  }
  // The data must be on disk before the name points at it.
  if (rc == 0 && fsync(fd) != 0) rc = DNS_E_WFILE;
  if (close(fd) != 0 && rc == 0) rc = DNS_E_WFILE;
  if (rc == 0 && rename(tmpl.c_str(), fname) != 0) rc = -1;
  if (rc != 0) {
    const int saved = errno;
    unlink(tmpl.c_str());
    errno = saved;
  }
  return rc;
}

extern "C" int dns_mlock(dns_mm* mm) {
  if (mm == nullptr || mm->dnsmm_base == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return mlock(mm->dnsmm_base, static_cast<size_t>(mm->dnsmm_size)) == 0 ? 0 : -1;
}

extern "C" int dns_munlock(dns_mm* mm) {
  if (mm == nullptr || mm->dnsmm_base == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return munlock(mm->dnsmm_base, static_cast<size_t>(mm->dnsmm_size)) == 0 ? 0 : -1;
}

extern "C" void dns_munmap(dns_mm* mm) {
  if (mm == nullptr) return;
  dns_free(mm->dnsmm_fname);
  mm->dnsmm_fname = nullptr;
  if (mm->dnsmm_base != nullptr) munmap(mm->dnsmm_base, static_cast<size_t>(mm->dnsmm_size));
  mm->dnsmm_base = nullptr;
  mm->dnsmm_size = 0;
}
