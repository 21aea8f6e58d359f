// Directory enumeration, recursive scan, emptiness test and sleep.

#include "qelsdk_dirtools.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

namespace {

bool IsDotOrDotDot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Puts `name` after the first `len` bytes of `path` (a buffer of
// QELSDK_DIR_PATH_SIZE bytes). False, with path unchanged past len, when the
// result would not fit.
bool PutName(char *path, int len, const char *name) {
  const size_t n = strlen(name);
  if (static_cast<size_t>(len) + n + 1 > QELSDK_DIR_PATH_SIZE) return false;
  memcpy(path + len, name, n + 1);
  return true;
}

// Reads entries of finder's stream until one whose mode has mode_bit; the
// stream is closed at its end.
int Advance(ENUM_FILES finder, unsigned mode_bit) {
  if (finder == nullptr) return 0;
  finder->found = 0;
  if (finder->pDir == nullptr) return 0;
  while ((finder->pDirent = readdir(finder->pDir)) != nullptr) {
    const char *name = finder->pDirent->d_name;
    if (IsDotOrDotDot(name)) continue;
    if (!PutName(finder->dir, finder->len, name)) continue;
    struct stat st;
    if (stat(finder->dir, &st) != 0) continue;
    // The whole type field is compared: a socket (S_IFSOCK) carries both the
    // S_IFREG and the S_IFDIR bit and is neither.
    if ((st.st_mode & S_IFMT) == static_cast<mode_t>(mode_bit)) {
      finder->found = 1;
      return 1;
    }
  }
  closedir(finder->pDir);
  finder->pDir = nullptr;
  finder->pDirent = nullptr;
  finder->dir[finder->len] = '\0';
  return 0;
}

// Opens `dir` into a cleared record: path part, its length, the stream or
// the errno of the failed open. False when the path does not fit.
bool OpenLevel(enum_files *e, const char *dir) {
  memset(e, 0, sizeof *e);
  size_t n = strlen(dir);
  if (n > QELSDK_DIR_PATH_SIZE - 2) {
    // The path part plus its "/" must leave room for at least one character
    // of a name and the NUL.
    e->error = ENAMETOOLONG;
    return false;
  }
  memcpy(e->dir, dir, n);
  if (n == 0 || e->dir[n - 1] != '/') e->dir[n++] = '/';
  e->dir[n] = '\0';
  e->len = static_cast<int>(n);
  e->pDir = opendir(dir);
  if (e->pDir == nullptr) {
    e->error = errno;
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

ENUM_FILES enum_first(const char *dir, unsigned mode_bit) {
  if (dir == nullptr) return nullptr;
  ENUM_FILES finder = static_cast<ENUM_FILES>(calloc(1, sizeof(enum_files)));
  if (finder == nullptr) return nullptr;
  if (OpenLevel(finder, dir)) Advance(finder, mode_bit);
  return finder;
}

ENUM_FILES enum_first_file(const char *dir) { return enum_first(dir, S_IFREG); }
ENUM_FILES enum_first_dir(const char *dir) { return enum_first(dir, S_IFDIR); }
int enum_next_file(ENUM_FILES finder) { return Advance(finder, S_IFREG); }
int enum_next_dir(ENUM_FILES finder) { return Advance(finder, S_IFDIR); }
int enum_found(ENUM_FILES finder) { return finder != nullptr && finder->found; }

const char *enum_found_name(ENUM_FILES finder) {
  if (finder == nullptr || !finder->found) return nullptr;
  return finder->dir + finder->len;
}

int enum_last_error(ENUM_FILES finder) { return finder == nullptr ? EINVAL : finder->error; }

void end_enum(ENUM_FILES finder) {
  if (finder == nullptr) return;
  if (finder->pDir != nullptr) closedir(finder->pDir);
  free(finder);
}

// ---- Recursive scan -------------------------------------------------------

int init_new_dir(RECURSE_FILES files, const char *dir) {
  if (files == nullptr || dir == nullptr) return 1;
  if (files->level == files->alloclevel) {
    const int grow = files->alloclevel == 0 ? 4 : files->alloclevel * 2;
    void *p = realloc(files->finder, static_cast<size_t>(grow) * sizeof(enum_files));
    if (p == nullptr) return 1;
    files->finder = static_cast<enum_files *>(p);
    files->alloclevel = grow;
  }
  enum_files *e = &files->finder[files->level];
  if (!OpenLevel(e, dir)) return 2;
  files->last_finder = e;
  ++files->level;
  memcpy(files->path, e->dir, static_cast<size_t>(e->len) + 1);
  return 0;
}

void delete_last_dir(RECURSE_FILES files) {
  if (files == nullptr || files->level == 0) return;
  enum_files *e = &files->finder[files->level - 1];
  if (e->pDir != nullptr) closedir(e->pDir);
  e->pDir = nullptr;
  --files->level;
  if (files->level > 0) {
    files->last_finder = &files->finder[files->level - 1];
    files->path[files->last_finder->len] = '\0';
  } else {
    files->last_finder = nullptr;
  }
}

RECURSE_FILES open_recurse_scan(const char *dir, int max_level) {
  if (dir == nullptr || max_level < 0) return nullptr;
  char canonical[PATH_MAX];
  if (realpath(dir, canonical) == nullptr) return nullptr;
  RECURSE_FILES files = static_cast<RECURSE_FILES>(calloc(1, sizeof(rec_files)));
  if (files == nullptr) return nullptr;
  files->max_level = max_level;
  if (init_new_dir(files, canonical) != 0) {
    close_recurse(files);
    return nullptr;
  }
  files->len = files->last_finder->len;
  return files;
}

RECURSE_FILES open_recurse(const char *dir) { return open_recurse_scan(dir, 0); }
RECURSE_FILES open_recurse_level(const char *dir, int max_level) {
  return open_recurse_scan(dir, max_level);
}

int recursion_nfiles(RECURSE_FILES files, RECURSE_ANSW answ, int search_count) {
  if (files == nullptr || answ == nullptr || search_count <= 0) return 0;
  int count = 0;
  while (count < search_count && files->level > 0) {
    // init_new_dir may move the level records: keep the length, not `e`.
    const int cur_len = files->last_finder->len;
    struct dirent *d = readdir(files->last_finder->pDir);
    if (d == nullptr) {
      delete_last_dir(files);
      continue;
    }
    if (IsDotOrDotDot(d->d_name)) continue;
    if (!PutName(files->path, cur_len, d->d_name)) continue;
    struct stat st;
    if (stat(files->path, &st) != 0) {
      files->path[cur_len] = '\0';
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (files->max_level == 0 || files->level < files->max_level) {
        char sub[QELSDK_DIR_PATH_SIZE];
        memcpy(sub, files->path, strlen(files->path) + 1);
        const int rc = init_new_dir(files, sub);
        if (rc == 1) return 0;
        if (rc == 0) continue;  // now reading the new level
      }
    } else if (S_ISREG(st.st_mode)) {
      memcpy(answ[count].name, files->path, strlen(files->path) + 1);
      ++count;
    }
    files->path[cur_len] = '\0';
  }
  return count;
}

int rec_getnfiles(RECURSE_FILES files, RECURSE_ANSW answ, int search_count) {
  return recursion_nfiles(files, answ, search_count);
}
int rec_getfile(RECURSE_FILES files, RECURSE_ANSW answ) { return recursion_nfiles(files, answ, 1); }

RECURSE_ANSW rec_answ_init(int answ_count) {
  if (answ_count < 1) return nullptr;
  return static_cast<RECURSE_ANSW>(calloc(static_cast<size_t>(answ_count), sizeof(files_list)));
}

void rec_answ_close(RECURSE_ANSW answ) { free(answ); }

void close_recurse(RECURSE_FILES recurse) {
  if (recurse == nullptr) return;
  while (recurse->level > 0) delete_last_dir(recurse);
  free(recurse->finder);
  free(recurse);
}

// ---- Other ------------------------------------------------------------------

int dir_is_empty(const char *dname) {
  if (dname == nullptr) return -1;
  DIR *d = opendir(dname);
  if (d == nullptr) return -1;
  int empty = 1;
  struct dirent *e;
  while ((e = readdir(d)) != nullptr) {
    if (!IsDotOrDotDot(e->d_name)) {
      empty = 0;
      break;
    }
  }
  closedir(d);
  return empty;
}

void my_sleep(unsigned milliseconds) {
  struct timespec req;
  req.tv_sec = static_cast<time_t>(milliseconds / 1000);
  req.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // extern "C"
