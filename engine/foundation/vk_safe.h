// Bounded string, file and time functions of the engine's classes.
//
// Each checks its arguments and the room in the destination before it acts
// and reports the outcome as a number, never overrunning a buffer or handing
// back an unset stream. All are stateless and safe for concurrent use.
//
// Result codes of the copy, open and time functions (returned, not stored in
// errno): 0 success, 22 (EINVAL) null/zero argument or failed open, 34
// (ERANGE) destination too small. A text fits a buffer when its length is
// less than the buffer size (room for the NUL); nothing fits a size of 0.
// A copy or append that does not fit returns 34 before anything is written.
//
// The print functions return the formatted length, or -1 with errno EINVAL
// or ERANGE; after formatting has started a failure leaves the buffer empty
// (first byte NUL). Truncated output is never reported as success.
#ifndef ORLINDE_ENGINE_VK_SAFE_H_
#define ORLINDE_ENGINE_VK_SAFE_H_

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace Orlinde {

// Copies at most `count` bytes of `src` (up to its first NUL) plus a NUL.
// 22 when dest or src is null or count is 0 (dest[0] = NUL when dest is not
// null and destSize is not 0); 34 when the copy does not fit (dest untouched);
// else 0. Nothing beyond the terminator is written.
int vk_strncpy_s(char* dest, uint32_t destSize, const char* src,
                 uint32_t count);

// Appends min(strlen(src), count) bytes of `src` and a NUL. 22 when dest or
// src is null (dest untouched); 34 when the result does not fit (dest
// untouched, also when dest holds no NUL within destSize); else 0. A count of
// 0 appends nothing and returns 0.
int vk_strncat_s(char* dest, uint32_t destSize, const char* src,
                 uint32_t count);

// Copies `src` with its NUL. 22 for a null argument; 34 when it does not fit
// (dest untouched); else 0.
int vk_strcpy_s(char* dest, uint32_t destSize, const char* src);

// Appends `src`. 22 for a null argument; 34 when the result does not fit
// (dest untouched); else 0.
int vk_strcat_s(char* dest, uint32_t destSize, const char* src);

// Formats into `buffer` of `size` bytes. Returns the length written, or -1:
// EINVAL for a null buffer/format (buffer untouched) or an encoding error;
// ERANGE when the output (plus NUL) does not fit in `size` (buffer emptied;
// with size 0 nothing is written).
int vk_sprintf_s(char* buffer, uint32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int vk_vsprintf_s(char* buffer, uint32_t size, const char* format,
                  va_list args) __attribute__((format(printf, 3, 0)));

// Formats at most `count` bytes including the NUL into `buffer` of `size`
// bytes (a count larger than size is treated as size). Returns the length
// written, or -1: EINVAL for a null buffer/format or count 0 (buffer
// untouched) or an encoding error (buffer emptied); ERANGE when the output
// does not fit in count or size, i.e. its length is >= min(count, size)
// (buffer emptied).
int vk_snprintf_s(char* buffer, uint32_t size, uint32_t count,
                  const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int vk_vsnprintf_s(char* buffer, uint32_t size, uint32_t count,
                   const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// fopen(path, mode) into *file. 22 when an argument is null (*file not
// written); otherwise *file is set (null on failure) and the result is 0 on
// success, 22 on failure (errno left by fopen). The caller owns the stream
// and closes it with fclose.
int vk_fopen_s(FILE** file, const char* path, const char* mode);

// open(path, oflag, pmode) into *fd (-1 on failure). Returns 0 on success,
// else the errno of the failure; 22 for a null fd or path (*fd set to -1 when
// fd is not null). `shflag` (sharing mode) is ignored. The caller owns the
// descriptor and closes it with close().
int vk_sopen_s(int* fd, const char* path, int oflag, int shflag, int pmode);

// tmpfile() into *file: an anonymous stream removed when closed. 22 for a
// null out pointer or when none could be created (*file null), else 0.
int vk_tmpfile_s(FILE** file);

// ctime_r text of *t (24 characters, a line feed and a NUL: 26 bytes) into
// `buffer`. 22 when buffer or t is null, size < 26, or the conversion fails
// (buffer emptied when size allows); else 0.
int vk_ctime_s(char* buffer, uint32_t size, const time_t* t);

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_VK_SAFE_H_
