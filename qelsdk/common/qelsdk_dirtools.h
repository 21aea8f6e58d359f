/*
 * Directory tools: enumeration of the regular files or sub-directories of a
 * directory, a depth-first recursive file scan, an emptiness test and a
 * millisecond sleep.
 *
 * An entry counts as a regular file when the mode that stat() reports for it
 * (following symbolic links) has S_IFREG set, and as a directory when it has
 * S_IFDIR set; "." and ".." are always skipped, other names starting with a
 * dot are not. Entries come in directory order. An entry whose full path
 * would not fit the 4096-byte path buffer is skipped, never cut.
 *
 * Thread safety: an enumeration or scan belongs to one thread at a time; the
 * functions keep no shared state.
 */
#ifndef QELSDK_DIRTOOLS_H
#define QELSDK_DIRTOOLS_H

#include <dirent.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every path buffer, with its NUL. */
#define QELSDK_DIR_PATH_SIZE 4096

/* One enumeration of one directory. */
typedef struct enum_files {
  DIR *pDir;               /* open stream; NULL when it could not be opened or is exhausted */
  struct dirent *pDirent;  /* current entry */
  char dir[QELSDK_DIR_PATH_SIZE]; /* directory path, "/", current entry's name */
  int len;                 /* length of the directory part with its final "/" */
  int error;               /* errno of a failed open, else 0 */
  int found;               /* 1 while the enumeration stands on an entry */
} enum_files, *ENUM_FILES;

/* Open an enumeration of dir and advance it to the first regular file
 * (directory). NULL only when memory runs out; a directory that cannot be
 * opened gives an enumeration with nothing found and enum_last_error() set.
 * Free with end_enum(). */
QELSDK_API ENUM_FILES enum_first_file(const char *dir);
QELSDK_API ENUM_FILES enum_first_dir(const char *dir);
/* The shared step: mode_bit is S_IFREG (0x8000) or S_IFDIR (0x4000). */
QELSDK_API ENUM_FILES enum_first(const char *dir, unsigned mode_bit);
/* Advance to the next regular file (directory): 1 when found, 0 at the end
 * (the stream is then closed). 0 for NULL. */
QELSDK_API int enum_next_file(ENUM_FILES finder);
QELSDK_API int enum_next_dir(ENUM_FILES finder);
/* 1 while standing on an entry, its name, the errno of a failed open. */
QELSDK_API int enum_found(ENUM_FILES finder);
QELSDK_API const char *enum_found_name(ENUM_FILES finder);
QELSDK_API int enum_last_error(ENUM_FILES finder);
/* Closes the stream and frees the enumeration; NULL accepted. */
QELSDK_API void end_enum(ENUM_FILES finder);

/* One answer slot of a recursive scan. */
typedef struct files_list {
  char name[QELSDK_DIR_PATH_SIZE];
} files_list, *RECURSE_ANSW;

/* A depth-first recursive scan. */
typedef struct rec_files {
  enum_files *finder;      /* one record per open level, grown as needed */
  enum_files *last_finder; /* deepest open level */
  int level;               /* open levels; 0 once the scan has ended */
  int alloclevel;          /* records allocated */
  int max_level;           /* depth limit, 0 for none */
  char path[QELSDK_DIR_PATH_SIZE]; /* canonical path of the current directory and "/" */
  int len;                 /* length of the top directory's path with its "/" */
} rec_files, *RECURSE_FILES;

/* Open a scan of dir: without depth limit, or with at most max_level levels
 * (1 lists only the top directory's files). NULL when max_level is negative,
 * memory runs out, dir has no canonical path or cannot be opened. */
QELSDK_API RECURSE_FILES open_recurse(const char *dir);
QELSDK_API RECURSE_FILES open_recurse_level(const char *dir, int max_level);
QELSDK_API RECURSE_FILES open_recurse_scan(const char *dir, int max_level);
/* Fill answ with up to search_count full paths of regular files and return
 * how many; the next call goes on where this one stopped. 0 at the end, for
 * NULL arguments, or when a deeper level cannot be allocated. */
QELSDK_API int rec_getnfiles(RECURSE_FILES files, RECURSE_ANSW answ, int search_count);
QELSDK_API int rec_getfile(RECURSE_FILES files, RECURSE_ANSW answ);
QELSDK_API int recursion_nfiles(RECURSE_FILES files, RECURSE_ANSW answ, int search_count);
/* A cleared array of answ_count slots (NULL for a count below 1 or no
 * memory); free with rec_answ_close (NULL accepted). */
QELSDK_API RECURSE_ANSW rec_answ_init(int answ_count);
QELSDK_API void rec_answ_close(RECURSE_ANSW answ);
/* Closes every level and frees the scan; NULL accepted. */
QELSDK_API void close_recurse(RECURSE_FILES recurse);
/* Opens dir as one level deeper: 1 when the level records cannot be
 * allocated, 2 when dir cannot be opened or does not fit, else 0. */
QELSDK_API int init_new_dir(RECURSE_FILES files, const char *dir);
/* Closes the deepest level. */
QELSDK_API void delete_last_dir(RECURSE_FILES files);

/* 1 when dname holds no entry besides "." and "..", 0 when it holds one,
 * -1 when dname is NULL or cannot be opened. */
QELSDK_API int dir_is_empty(const char *dname);

/* Sleeps `milliseconds` (resumed after signals until the time is spent). */
QELSDK_API void my_sleep(unsigned milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_DIRTOOLS_H */
