/*
 * Implements bounded string, print, file and time calls on top of the C library, turning outcomes
 * into return codes. The copy and append functions measure with bounded_len first, compare the
 * length with the room left and write only once the result is known to fit. The print functions
 * instead format straight into the buffer and empty it afterwards if the text was cut. The
 * variadic forms only unpack their arguments and forward to the va_list forms, so the checks live
 * in one place.
 */
#include "vk_safe.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Orlinde {

namespace {

constexpr int kEinval = EINVAL;  // 22 on Linux
constexpr int kErange = ERANGE;  // 34 on Linux

// Length of `s`, looking at no more than `max` bytes.
inline uint32_t bounded_len(const char* s, uint32_t max) {
  return static_cast<uint32_t>(strnlen(s, max));
}

}  // namespace

int vk_strncpy_s(char* dest, uint32_t destSize, const char* src,
                 uint32_t count) {
  if (dest == nullptr || src == nullptr || count == 0) {
    if (dest != nullptr && destSize != 0) dest[0] = '\0';
    return kEinval;
  }
  const uint32_t n = bounded_len(src, count);
  // The terminator needs a byte too, so equality already fails: with destSize 4, a count of 3
  // copies "abc" from "abcdef", while a count of 4 gives n = 4 and 34.
  if (n >= destSize) return kErange;
  std::memcpy(dest, src, n);
  // When count stops the scan before a NUL, the copied bytes carry no terminator, so it is written
  // separately.
  dest[n] = '\0';
  return 0;
}

int vk_strncat_s(char* dest, uint32_t destSize, const char* src,
                 uint32_t count) {
  if (dest == nullptr || src == nullptr) return kEinval;
  if (count == 0) return 0;
  // A destination without a NUL inside its size has no room left.
  const uint32_t have = bounded_len(dest, destSize);
  if (have >= destSize) return kErange;
  const uint32_t m = bounded_len(src, count);
  // have is below destSize here, so the subtraction cannot wrap, whereas a sum of have and m
  // could. With destSize 8 and have 5, m may be at most 2.
  if (m >= destSize - have) return kErange;
  std::memcpy(dest + have, src, m);
  dest[have + m] = '\0';
  return 0;
}

int vk_strcpy_s(char* dest, uint32_t destSize, const char* src) {
  if (dest == nullptr || src == nullptr) return kEinval;
  const uint32_t n = bounded_len(src, destSize);
  if (n >= destSize) return kErange;
  // n below destSize means the scan stopped at a NUL, so byte n of src is the terminator and is
  // copied along.
  std::memcpy(dest, src, n + 1);
  return 0;
}

int vk_strcat_s(char* dest, uint32_t destSize, const char* src) {
  if (dest == nullptr || src == nullptr) return kEinval;
  const uint32_t have = bounded_len(dest, destSize);
  if (have >= destSize) return kErange;
  const uint32_t room = destSize - have;
  const uint32_t m = bounded_len(src, room);
  if (m >= room) return kErange;
  std::memcpy(dest + have, src, m + 1);
  return 0;
}

int vk_vsprintf_s(char* buffer, uint32_t size, const char* format,
                  va_list args) {
  if (buffer == nullptr || format == nullptr) {
    errno = kEinval;
    return -1;
  }
  const int n = std::vsnprintf(buffer, size, format, args);
  if (n < 0) {
    if (size != 0) buffer[0] = '\0';
    errno = kEinval;
    return -1;
  }
  // vsnprintf returns the length the full text needs, without the NUL, so n equal to size means
  // the last character was lost. A size of 0 always ends here.
  if (static_cast<uint32_t>(n) >= size) {
    if (size != 0) buffer[0] = '\0';
    errno = kErange;
    return -1;
  }
  return n;
}

int vk_sprintf_s(char* buffer, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vk_vsprintf_s(buffer, size, format, args);
  va_end(args);
  return n;
}

int vk_vsnprintf_s(char* buffer, uint32_t size, uint32_t count,
                   const char* format, va_list args) {
  if (buffer == nullptr || format == nullptr || count == 0) {
    errno = kEinval;
    return -1;
  }
  // The room is the smaller of count and size; output that does not fit is
  // an error, never a silently cut success.
  const uint32_t room = count < size ? count : size;
  // count is not 0 at this point, so this catches size 0. It also makes the later writes to
  // buffer[0] valid.
  if (room == 0) {
    errno = kErange;
    return -1;
  }
  const int n = std::vsnprintf(buffer, room, format, args);
  if (n < 0) {
    buffer[0] = '\0';
    errno = kEinval;
    return -1;
  }
  if (static_cast<uint32_t>(n) >= room) {
    buffer[0] = '\0';
    errno = kErange;
    return -1;
  }
  return n;
}

int vk_snprintf_s(char* buffer, uint32_t size, uint32_t count,
                  const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vk_vsnprintf_s(buffer, size, count, format, args);
  va_end(args);
  return n;
}

int vk_fopen_s(FILE** file, const char* path, const char* mode) {
  if (file == nullptr || path == nullptr || mode == nullptr) return kEinval;
  *file = std::fopen(path, mode);
  return *file != nullptr ? 0 : kEinval;
}

int vk_sopen_s(int* fd, const char* path, int oflag, int /*shflag*/,
               int pmode) {
  if (fd == nullptr) return kEinval;
  if (path == nullptr) {
    *fd = -1;
    return kEinval;
  }
  *fd = ::open(path, oflag, pmode);
  if (*fd < 0) {
    const int err = errno;
    *fd = -1;
    return err != 0 ? err : kEinval;
  }
  return 0;
}

int vk_tmpfile_s(FILE** file) {
  if (file == nullptr) return kEinval;
  *file = std::tmpfile();
  return *file != nullptr ? 0 : kEinval;
}

int vk_ctime_s(char* buffer, uint32_t size, const time_t* t) {
  // ctime_r takes no buffer size, so the room must be checked before the call.
  if (buffer == nullptr || t == nullptr || size < 26) return kEinval;
  if (ctime_r(t, buffer) == nullptr) {
    buffer[0] = '\0';
    return kEinval;
  }
  return 0;
}

}  // namespace Orlinde
