// Statistics files: the file functions through which records travel (plain
// files under whole-file locks, gzip through a zlib loaded at run time, or
// the host's own) and their choice per file.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <mutex>

#include "qelsdk_base.h"
#include "qelsdk_internal.h"
#include "qelsdk_statfile_internal.h"

namespace {

#define SF_ERROR(code, ...) QELSDK_ERROR(__FILE__, __func__, __LINE__, errno, (code), __VA_ARGS__)

bool zlib_loaded(const qel_sdk *q) {
  return q->stat_io.dl_gzdopen != nullptr && q->stat_io.dl_gzread != nullptr &&
         q->stat_io.dl_gzwrite != nullptr && q->stat_io.dl_gzclose != nullptr;
}

// ---- Default file functions ----------------------------------------------

void *plain_fopen(QELSDK q, const char *path, int /*mode*/) {
  return q->try_lock ? qelsdk_fopen_trylocked(path) : qelsdk_fopen_locked(path);
}

void *plain_fcreate(QELSDK q, const char *path, int /*mode*/) {
  return q->try_lock ? qelsdk_fcreate_trylocked(path) : qelsdk_fcreate_locked(path);
}

int plain_fread(QELSDK, void *f, void *buf, int size) {
  if (size <= 0) return 0;
  FILE *fp = static_cast<FILE *>(f);
  size_t n = fread(buf, 1, static_cast<size_t>(size), fp);
  if (n == 0 && ferror(fp)) return -1;
  return static_cast<int>(n);
}

int plain_fwrite(QELSDK, void *f, const void *buf, int size) {
  if (size <= 0) return 0;
  FILE *fp = static_cast<FILE *>(f);
  size_t n = fwrite(buf, 1, static_cast<size_t>(size), fp);
  if (n == 0 && ferror(fp)) return -1;
  return static_cast<int>(n);
}

int plain_fclose(QELSDK, void *f) {
  return qelsdk_fclose(static_cast<FILE *>(f)) == 0 ? QELSDK_OK : QELSDK_ERRCLOFILE;
}

// Takes the whole-file lock of lock_type: with try_lock a non-blocking
// attempt must succeed first. Logs and returns false on failure.
bool lock_whole_file(const qel_sdk *q, int fd, int lock_type, const char *path) {
  const bool w = lock_type == QELSDK_LOCK_WRITE;
  if (q->try_lock && qelsdk_trylock_file(fd, lock_type) != 0) {
    if (w)
      SF_ERROR(QELSDK_FLOCKED, "Unable to lock file for writing with trylock, path: %s", path);
    else
      SF_ERROR(QELSDK_FLOCKED, "Unable to lock file for reading with trylock, path: %s", path);
    return false;
  }
  if (qelsdk_lock_file(fd, lock_type) != 0) {
    if (w)
      SF_ERROR(QELSDK_FLOCKED, "Unable to lock file for writing, path: %s", path);
    else
      SF_ERROR(QELSDK_FLOCKED, "Unable to lock file for reading, path: %s", path);
    return false;
  }
  return true;
}

void *gz_fopen(QELSDK q, const char *path, int /*mode*/) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (!lock_whole_file(q, fd, QELSDK_LOCK_READ, path)) {
    close(fd);
    return nullptr;
  }
  void *gz = q->stat_io.dl_gzdopen(fd, "rb");
  if (gz == nullptr) {
    SF_ERROR(QELSDK_ERROPFILE, "gzdopen() failure for file: %s", path);
    close(fd);
    return nullptr;
  }
  return gz;
}

void *gz_fcreate(QELSDK q, const char *path, int /*mode*/) {
  // O_NOFOLLOW: a planted symbolic link must not make this truncate its
  // target.
  int fd = open(path, O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return nullptr;
  // A file that another holder has locked is neither truncated nor removed.
  if (!lock_whole_file(q, fd, QELSDK_LOCK_WRITE, path)) {
    close(fd);
    return nullptr;
  }
  if (ftruncate(fd, 0) != 0) {
    SF_ERROR(0, "Unable to truncate file: %s", path);
    close(fd);
    return nullptr;
  }
  void *gz = q->stat_io.dl_gzdopen(fd, "wb");
  if (gz == nullptr) {
    SF_ERROR(QELSDK_ERROPFILE, "gzdopen() failure for file: %s", path);
    unlink(path);
    close(fd);
    return nullptr;
  }
  return gz;
}

int gz_fread(QELSDK q, void *f, void *buf, int size) {
  if (size <= 0) return 0;
  return q->stat_io.dl_gzread(f, buf, static_cast<unsigned>(size));
}

int gz_fwrite(QELSDK q, void *f, const void *buf, int size) {
  if (size <= 0) return 0;
  return q->stat_io.dl_gzwrite(f, buf, static_cast<unsigned>(size));
}

int gz_fclose(QELSDK q, void *f) {
  return q->stat_io.dl_gzclose(f) == Z_OK ? QELSDK_OK : QELSDK_ERRCLOFILE;
}

// Installs one set of file functions on the handle (all null: none).
void install(qel_sdk *q, QELSDK_TRANSPORT_IO_FOPEN o, QELSDK_TRANSPORT_IO_FCREATE c,
             QELSDK_TRANSPORT_IO_FREAD r, QELSDK_TRANSPORT_IO_FWRITE w,
             QELSDK_TRANSPORT_IO_FCLOSE cl) {
  q->stat_io.io_fopen = o;
  q->stat_io.io_fcreate = c;
  q->stat_io.io_fread = r;
  q->stat_io.io_fwrite = w;
  q->stat_io.io_fclose = cl;
}

void install_plain(qel_sdk *q) {
  install(q, plain_fopen, plain_fcreate, plain_fread, plain_fwrite, plain_fclose);
}

void install_gz(qel_sdk *q) { install(q, gz_fopen, gz_fcreate, gz_fread, gz_fwrite, gz_fclose); }

void clear_zlib(qel_sdk *q) {
  if (q->stat_io.zlib_handle != nullptr) qelsdk_close_library(q->stat_io.zlib_handle);
  q->stat_io.zlib_handle = nullptr;
  q->stat_io.dl_gzdopen = nullptr;
  q->stat_io.dl_gzread = nullptr;
  q->stat_io.dl_gzwrite = nullptr;
  q->stat_io.dl_gzclose = nullptr;
}

// Guards the choice of a handle's file functions: the save thread, overflow
// saves and the host may open their first statistics file at the same time.
std::mutex g_io_choice;

void ensure_io(qel_sdk *q) {
  std::lock_guard<std::mutex> lock(g_io_choice);
  if (q->stat_io.io_fopen == nullptr || q->stat_io.io_fcreate == nullptr ||
      q->stat_io.io_fread == nullptr || q->stat_io.io_fwrite == nullptr ||
      q->stat_io.io_fclose == nullptr)
    load_zlib(q);
}

void use_functions(qelsdk_io *io, QELSDK_TRANSPORT_IO_FOPEN o, QELSDK_TRANSPORT_IO_FCREATE c,
                   QELSDK_TRANSPORT_IO_FREAD r, QELSDK_TRANSPORT_IO_FWRITE w,
                   QELSDK_TRANSPORT_IO_FCLOSE cl) {
  io->io_fopen = o;
  io->io_fcreate = c;
  io->io_fread = r;
  io->io_fwrite = w;
  io->io_fclose = cl;
}

void use_installed(qelsdk_io *io, const qel_sdk *q) {
  use_functions(io, q->stat_io.io_fopen, q->stat_io.io_fcreate, q->stat_io.io_fread,
                q->stat_io.io_fwrite, q->stat_io.io_fclose);
}

bool has_gz_suffix(const char *path) {
  size_t n = strlen(path);
  return n >= 4 && memcmp(path + n - 3, ".gz", 3) == 0;
}

}  // namespace

// ---- Transfers ---------------------------------------------------------------

int transport_fread(qelsdk_io *io, void *buf, int size) {
  if (io == nullptr || io->f == nullptr || size <= 0) return 0;
  int n = io->io_fread(io->qelsdk, io->f, buf, size);
  return n > 0 && n / size == 1 ? 1 : 0;
}

int transport_fwrite(qelsdk_io *io, const void *buf, int size) {
  if (io == nullptr || io->f == nullptr || size <= 0) return 0;
  int n = io->io_fwrite(io->qelsdk, io->f, buf, size);
  return n > 0 && n / size == 1 ? 1 : 0;
}

int transport_fclose(qelsdk_io *io) {
  if (io == nullptr || io->f == nullptr) return QELSDK_ERRCLOFILE;
  int r = io->io_fclose(io->qelsdk, io->f);
  io->f = nullptr;
  return r;
}

int transport_fopen_locked(qelsdk_io *io, QELSDK q, const char *fname) {
  ensure_io(q);
  io->qelsdk = q;
  // ".gz" paths use the installed table; other paths are read through zlib
  // when it is loaded, which passes uncompressed files through unchanged.
  if (has_gz_suffix(fname))
    use_installed(io, q);
  else if (zlib_loaded(q))
    use_functions(io, gz_fopen, gz_fcreate, gz_fread, gz_fwrite, gz_fclose);
  else
    use_functions(io, plain_fopen, plain_fcreate, plain_fread, plain_fwrite, plain_fclose);
  io->f = io->io_fopen(q, fname, 0);
  return io->f != nullptr ? QELSDK_OK : QELSDK_ERROPFILE;
}

int transport_fcreate_locked(qelsdk_io *io, QELSDK q, const char *fname) {
  ensure_io(q);
  io->qelsdk = q;
  // Only ".gz" paths are written through the installed (compressing) table.
  if (has_gz_suffix(fname))
    use_installed(io, q);
  else
    use_functions(io, plain_fopen, plain_fcreate, plain_fread, plain_fwrite, plain_fclose);
  io->f = io->io_fcreate(q, fname, 1);
  return io->f != nullptr ? QELSDK_OK : QELSDK_ERROPFILE;
}

void load_zlib(QELSDK q) {
  if (q == nullptr) return;
  clear_zlib(q);
  // The development name first; Debian ships the run-time library only as
  // "libz.so.1".
  void *lib = qelsdk_load_library("libz.so");
  if (lib == nullptr) lib = qelsdk_load_library("libz.so.1");
  if (lib != nullptr) {
    q->stat_io.dl_gzdopen =
        reinterpret_cast<QELSDK_DL_GZDOPEN>(qelsdk_resolve_symbol(lib, "gzdopen"));
    q->stat_io.dl_gzread = reinterpret_cast<QELSDK_DL_GZREAD>(qelsdk_resolve_symbol(lib, "gzread"));
    q->stat_io.dl_gzwrite =
        reinterpret_cast<QELSDK_DL_GZWRITE>(qelsdk_resolve_symbol(lib, "gzwrite"));
    q->stat_io.dl_gzclose =
        reinterpret_cast<QELSDK_DL_GZCLOSE>(qelsdk_resolve_symbol(lib, "gzclose"));
    q->stat_io.zlib_handle = lib;
  }
  if (lib != nullptr && zlib_loaded(q)) {
    install_gz(q);
    q->stat_io.user_io = 1;
    return;
  }
  clear_zlib(q);
  SF_ERROR(QELSDK_FAIL, "Zlib loading error");
  install_plain(q);
  q->stat_io.user_io = 0;
}

// ---- File functions -----------------------------------------------------------

int qelsdk_set_iofunc(QELSDK q, QELSDK_TRANSPORT_IO_FOPEN fopen_fn,
                      QELSDK_TRANSPORT_IO_FCREATE fcreate_fn, QELSDK_TRANSPORT_IO_FREAD fread_fn,
                      QELSDK_TRANSPORT_IO_FWRITE fwrite_fn, QELSDK_TRANSPORT_IO_FCLOSE fclose_fn) {
  if (q == nullptr || fopen_fn == nullptr || fcreate_fn == nullptr || fread_fn == nullptr ||
      fwrite_fn == nullptr || fclose_fn == nullptr)
    return -1;
  std::lock_guard<std::mutex> lock(g_io_choice);
  clear_zlib(q);
  install(q, fopen_fn, fcreate_fn, fread_fn, fwrite_fn, fclose_fn);
  q->stat_io.user_io = 1;
  return 0;
}

void qelsdk_load_default_transport_io(QELSDK q) {
  if (q != nullptr) ensure_io(q);
}

void qelsdk_unload_default_transport_io(QELSDK q) {
  if (q == nullptr) return;
  std::lock_guard<std::mutex> lock(g_io_choice);
  clear_zlib(q);
  // The gzip functions cannot work without zlib: forget them so that the
  // next statistics file chooses the functions again.
  if (q->stat_io.io_fopen == gz_fopen) {
    install(q, nullptr, nullptr, nullptr, nullptr, nullptr);
    q->stat_io.user_io = 0;
  }
}
