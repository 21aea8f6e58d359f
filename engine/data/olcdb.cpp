/*
 * Builds constant databases with tinycdb and looks keys up in them with a reader of its own. A
 * builder goes through init, any number of adds and finish, which syncs the temporary file and
 * renames it into place; destroying it earlier drops that file. A lookup goes through cdb_init,
 * cdb_find or repeated cdb_findnext calls, then cdb_free, with the probe position kept in the cdb
 * struct between calls. The "_bl" calls pass the key through OLUtils::doxor on both the writing
 * and the reading side, so the two must be used together.
 */
#include "data/olcdb.h"

#include <cdb.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/olutils.h"
#include "qelsdk_coding.h"

namespace Orlinde {

namespace {

// Must equal the start value tinycdb hashes with when writing, or lookups would probe the wrong
// table.
constexpr uint32_t kHashStart = 5381;
constexpr uint32_t kEntrySize = 8;     // (hash, position) / (key length, data length)
constexpr uint32_t kCompareChunk = 32; // key bytes compared per read

// Completes tinycdb's state into the temporary file only to release its
// memory (tinycdb has no other way to free it), then drops the file.
void abandon(std::unique_ptr<::cdb_make>& maker, int& fd, const std::string& tmpName) {
  // tinycdb still writes through the descriptor here, so this precedes the close; its result is
  // ignored because the file is deleted anyway.
  if (maker) {
    ::cdb_make_finish(maker.get());
    maker.reset();
  }
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  // finish clears the name after a successful rename, which keeps this from touching the completed
  // database.
  if (!tmpName.empty()) ::unlink(tmpName.c_str());
}

}  // namespace

OLCdb::cdb_make::cdb_make() {}

OLCdb::cdb_make::~cdb_make() { abandon(maker_, fd_, tmpName_); }

// On false `maker` is left empty, and a builder it held before is gone together with its
// unfinished file.
bool OLCdb::init(const std::string& name, std::unique_ptr<cdb_make>& maker) {
  maker.reset();
  std::unique_ptr<cdb_make> m(new (std::nothrow) cdb_make);
  if (!m) return false;
  try {
    m->finalName_ = name;
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!OLUtils::openTmpFd(name, m->tmpName_, m->fd_) || m->fd_ < 0) return false;
  std::unique_ptr<::cdb_make> state(new (std::nothrow) ::cdb_make);
  if (!state) return false;
  // On failure `state` has not been handed to the builder, so its destructor skips cdb_make_finish
  // and just closes and deletes the file.
  if (::cdb_make_start(state.get(), m->fd_) != 0) return false;
  m->maker_ = std::move(state);
  maker = std::move(m);
  return true;
}

// Answers 0 or -1. A null pointer is accepted with length 0. Records with a key already present
// are appended, not replaced.
int OLCdb::cdb_make_add(cdb_make* maker, const void* key, uint32_t keyLength, const void* data,
                        uint32_t dataLength) {
  if (maker == nullptr || !maker->maker_) return -1;
  if ((key == nullptr && keyLength != 0) || (data == nullptr && dataLength != 0)) return -1;
  // tinycdb refuses records that would carry the file past 4 GiB.
  return ::cdb_make_add(maker->maker_.get(), key, keyLength, data, dataLength) == 0 ? 0 : -1;
}

int OLCdb::cdb_make_add_bl(cdb_make* maker, const void* key, uint32_t keyLength,
                           const void* data, uint32_t dataLength) {
  if (keyLength > kMaxScrambledKey || (key == nullptr && keyLength != 0)) return -1;
  // doxor works in place, so the caller's key is copied first; the length check above keeps the
  // copy inside the buffer.
  unsigned char scrambled[kMaxScrambledKey];
  if (keyLength != 0) std::memcpy(scrambled, key, keyLength);
  OLUtils::doxor(scrambled, keyLength);
  return cdb_make_add(maker, scrambled, keyLength, data, dataLength);
}

int OLCdb::cdb_make_add_bl2(cdb_make* maker, const std::string& key, const void* data,
                            uint32_t dataLength) {
  // Checked before the cast: a size of 2^32 + 5 would otherwise narrow to 5 and pass the next
  // check.
  if (key.size() > kMaxScrambledKey) return -1;
  return cdb_make_add_bl(maker, key.data(), static_cast<uint32_t>(key.size()), data, dataLength);
}

// Consumes the builder whether it succeeds or fails.
bool OLCdb::finish(std::unique_ptr<cdb_make>& maker) {
  if (!maker || !maker->maker_) {
    maker.reset();
    return false;
  }
  cdb_make& m = *maker;
  const int made = ::cdb_make_finish(m.maker_.get());
  m.maker_.reset();
  bool ok = made == 0;
  // The data must be on disk before the rename makes it the database.
  if (ok && ::fsync(m.fd_) != 0) ok = false;
  if (::close(m.fd_) != 0) ok = false;
  // Keeps the builder's destructor from closing the descriptor a second time.
  m.fd_ = -1;
  if (ok && !OLUtils::renameDurably(m.tmpName_, m.finalName_)) ok = false;
  if (ok) m.tmpName_.clear();  // renamed: nothing left to delete
  maker.reset();                // deletes the temporary file after a failure
  return ok;
}

uint32_t OLCdb::cdb_hash(const void* key, uint32_t length) {
  const auto* p = static_cast<const unsigned char*>(key);
  uint32_t h = kHashStart;
  // h * 33 xor the byte, modulo 2^32. For the key "a" (97): 5381 * 33 = 177573, xor 97 gives
  // 177604.
  for (uint32_t i = 0; i < length; ++i) h = (h + (h << 5)) ^ p[i];
  return h;
}

// Answers 0 even when the file is empty or cannot be mapped; cdb_read then falls back to pread.
int OLCdb::cdb_init(cdb& c, int descriptor, bool useMap) {
  c = cdb();
  c.fd = descriptor;
  if (!useMap) return 0;
  struct stat st;
  if (::fstat(descriptor, &st) != 0 || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
    return 0;
  }
  void* mem = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, descriptor, 0);
  if (mem == MAP_FAILED) return 0;
  c.map = static_cast<const unsigned char*>(mem);
  c.mapSize = static_cast<uint64_t>(st.st_size);
  return 0;
}

// Leaves the descriptor open for the caller to close.
void OLCdb::cdb_free(cdb& c) {
  if (c.map != nullptr) {
    ::munmap(const_cast<unsigned char*>(c.map), static_cast<size_t>(c.mapSize));
    c.map = nullptr;
    c.mapSize = 0;
  }
}

void OLCdb::cdb_findstart(cdb& c) { c.loop = 0; }

int OLCdb::cdb_read(const cdb& c, void* buffer, uint32_t length, uint64_t position) {
  if (c.map != nullptr) {
    // Written as a subtraction so that position + length cannot overflow. With mapSize 100 and
    // position 96, a length of 8 exceeds the 4 bytes left and fails.
    if (position > c.mapSize || length > c.mapSize - position) {
      errno = EPROTO;
      return -1;
    }
    std::memcpy(buffer, c.map + position, length);
    return 0;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const ssize_t n = ::pread(c.fd, out, length, static_cast<off_t>(position));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EPROTO;  // the file ends before the bytes its tables promise
      return -1;
    }
    out += n;
    position += static_cast<uint64_t>(n);
    length -= static_cast<uint32_t>(n);
  }
  return 0;
}

// Answers 1 for equal, 0 for different, -1 when a read fails. A 70-byte key is compared in pieces
// of 32, 32 and 6.
int OLCdb::match(const cdb& c, const void* key, uint32_t length, uint64_t position) {
  const auto* k = static_cast<const unsigned char*>(key);
  unsigned char piece[kCompareChunk];
  while (length > 0) {
    const uint32_t n = length < kCompareChunk ? length : kCompareChunk;
    if (cdb_read(c, piece, n, position) != 0) return -1;
    if (std::memcmp(piece, k, n) != 0) return 0;
    position += n;
    k += n;
    length -= n;
  }
  return 1;
}

int OLCdb::cdb_find(cdb& c, const void* key, uint32_t length) {
  cdb_findstart(c);
  return cdb_findnext(c, key, length);
}

// Answers 1 with dpos and dlen set, 0 when no further record matches, -1 on a read error. Repeated
// calls must pass the same key, since its hash is kept from the first one.
int OLCdb::cdb_findnext(cdb& c, const void* key, uint32_t length) {
  unsigned char entry[kEntrySize];
  if (c.loop == 0) {
    const uint32_t h = cdb_hash(key, length);
    if (cdb_read(c, entry, kEntrySize, static_cast<uint64_t>(h & 255) * kEntrySize) != 0) {
      return -1;
    }
    c.hslots = qelsdk_get_u32le(entry + 4);
    if (c.hslots == 0) return 0;
    c.hpos = qelsdk_get_u32le(entry);
    c.khash = h;
    // The low 8 bits of the hash pick one of 256 tables, the rest the first slot. Hash 177604
    // reads the header at 196 * 8 = 1568; with 10 slots, 693 % 10 = 3 starts the probe at hpos +
    // 24.
    c.kpos = c.hpos + static_cast<uint64_t>((h >> 8) % c.hslots) * kEntrySize;
  }
  const uint64_t tableEnd = c.hpos + static_cast<uint64_t>(c.hslots) * kEntrySize;
  // At most one pass over the table: a damaged table cannot make it loop.
  while (c.loop < c.hslots) {
    if (cdb_read(c, entry, kEntrySize, c.kpos) != 0) return -1;
    const uint32_t pos = qelsdk_get_u32le(entry + 4);
    // Position 0 marks an empty slot, since the table headers occupy the start of the file; it
    // ends the probe.
    if (pos == 0) return 0;
    // Advancing before the comparisons lets the next call resume behind a match instead of finding
    // it again.
    ++c.loop;
    c.kpos += kEntrySize;
    if (c.kpos == tableEnd) c.kpos = c.hpos;
    if (qelsdk_get_u32le(entry) != c.khash) continue;
    unsigned char head[kEntrySize];
    if (cdb_read(c, head, kEntrySize, pos) != 0) return -1;
    if (qelsdk_get_u32le(head) != length) continue;
    const int m = match(c, key, length, static_cast<uint64_t>(pos) + kEntrySize);
    if (m < 0) return -1;
    if (m == 1) {
      c.dlen = qelsdk_get_u32le(head + 4);
      // The data follows the key: a record at 2048 with a 3-byte key has its data at 2048 + 8 + 3
      // = 2059.
      c.dpos = static_cast<uint64_t>(pos) + kEntrySize + length;
      return 1;
    }
  }
  return 0;
}

int OLCdb::cdb_findnext_bl(cdb& c, const std::string& key) {
  if (key.size() > kMaxScrambledKey) return -1;
  unsigned char scrambled[kMaxScrambledKey];
  if (!key.empty()) std::memcpy(scrambled, key.data(), key.size());
  OLUtils::doxor(scrambled, key.size());
  return cdb_findnext(c, scrambled, static_cast<uint32_t>(key.size()));
}

// Collects the values in probe order. False when the file cannot be opened or nothing was
// collected; a read error during the search ends it with the values found so far.
bool OLCdb::getAllMatches(const std::string& name, const std::string& key, bool useMap,
                          std::vector<std::string>& values) {
  values.clear();
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  cdb c;
  cdb_init(c, fd, useMap);
  char value[kMaxValue];
  try {
    while (cdb_findnext_bl(c, key) == 1) {
      // Longer values are cut to kMaxValue bytes.
      const uint32_t n = c.dlen < kMaxValue ? c.dlen : kMaxValue;
      // The probe has already moved on, so skipping an unreadable value cannot repeat it.
      if (cdb_read(c, value, n, c.dpos) != 0) continue;
      values.emplace_back(value, n);
    }
  } catch (const std::bad_alloc&) {
    // Keep what was found.
  }
  cdb_free(c);
  ::close(fd);
  return !values.empty();
}

}  // namespace Orlinde
