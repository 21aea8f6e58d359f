/*
 * Loading native code that a configuration names: the file and every
 * directory above it must be out of reach of other users before the dynamic
 * loader sees the file, and the file is loaded through the very descriptor
 * that was checked, so it cannot be swapped in between.
 *
 * Safe for concurrent use.
 */
#ifndef QELSDK_TRUSTED_LOAD_H
#define QELSDK_TRUSTED_LOAD_H

#include <stddef.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct stat;

/* 1 when `st` belongs to root or to the effective user and is writable by
 * neither group nor others, else 0. */
QELSDK_API int qelsdk_trusted_owner(const struct stat *st);
/* 1 when every directory above `dir` (resolved, up to the root) belongs to
 * root or the effective user and is writable by neither group nor others,
 * or is a sticky directory of root (/tmp): nobody else can then have put a
 * file or a directory of their own on the path. The check follows sshd's
 * for its authorized-keys files. 0 otherwise, also when `dir` does not
 * resolve. */
QELSDK_API int qelsdk_trusted_ancestors(const char *dir);
/* dlopen() of the file open on `fd`, through "/proc/self/fd/<n>", with
 * `flags`. Every load uses a duplicate of the descriptor whose number is
 * above every number used before in this process, so the loader never
 * hands back an object loaded earlier under the same name. Null, with
 * errno EMFILE, when no such descriptor is left, or dlopen's null. */
QELSDK_API void *qelsdk_dlopen_descriptor(int fd, int flags);
/* Opens `dir` "/" `name` (dir null or empty: ".") without following a
 * symbolic link, checks that it is a regular file of a trusted owner in a
 * trusted directory whose ancestors are trusted, and loads it with `flags`.
 * The handle (close with dlclose or qelsdk_close_library), or null with the
 * reason written into `refusal` (room `refusal_size` bytes, cut to fit,
 * always terminated when the room is not 0; a missing file: "missing"). */
QELSDK_API void *qelsdk_load_trusted_library(const char *dir, const char *name, int flags,
                                             char *refusal, size_t refusal_size);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_TRUSTED_LOAD_H */
