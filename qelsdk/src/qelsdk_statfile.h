/*
 * Statistics files of the token-scanner library: the record reader and
 * writer, the file functions they go through, saving the statistics tables
 * into files, loading files back into the tables and exporting files or
 * tables as text.
 *
 * File layout (all integers little-endian, unaligned):
 *   header   u32 magic 0x4e1157a7, u16 version (written: 14); versions 3..9
 *            follow with u16 attribute-map length in bytes and the map;
 *   records  u16 tok_len (token length + 1, 2..1024), u8 feature (1..205),
 *            the token bytes, the common counters, u32 user-data length and
 *            its bytes, then a group that depends on the feature;
 *   trailer  u16 0.
 * Times in files are u32 seconds since 2000-01-01 00:00:00 UTC.
 *
 * Thread safety: a SAVE_STAT_HANDLE or LOAD_STAT_HANDLE is used by one thread
 * at a time. The save, load and export operations lock the statistics tables
 * one at a time and may run concurrently with scanning. Record callbacks of
 * the save and export operations may run with a table locked and must not
 * call operations that lock tables.
 *
 * Result codes are those of qelsdk_errors.h.
 */
#ifndef QELSDK_STATFILE_H
#define QELSDK_STATFILE_H

#include <stdint.h>
#include <stdio.h>

#include "qelsdk_handle.h"
#include "qelsdk_export.h"
#include "qelsdk_stat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version written by this library; files of versions 0..14 are read. */
#define QELSDK_STAT_FILE_VERSION 14
#define QELSDK_STAT_FILE_MAGIC 0x4e1157a7u
/* Largest tok_len (token length + 1) a file may hold. */
#define QELSDK_STAT_MAX_TOK_LEN 1024

/* One record as handed to the writer, filled by the reader and passed to the
 * record callbacks. */
typedef struct STAT_RECORD {
  /* Token text without the feature byte. For reading: a caller buffer of at
   * least QELSDK_STAT_MAX_TOK_LEN bytes; the reader NUL-terminates it. */
  char *token;
  uint16_t tok_len; /* token length + 1 */
  QELSDK_FEATURE_TYPE feature;
  struct stat_value common_value;
  /* RULE binary and RAW payloads filled by the reader are heap blocks that
   * belong to the caller (free()). */
  union stat_anyext ext_value;
  uint32_t userdata_length;
  /* For reading: a caller buffer of the configured user-data length, or
   * NULL. For writing: userdata_length bytes, or NULL for none. */
  void *userdata;
} STAT_RECORD;

typedef struct SAVE_STAT_HANDLE_S *SAVE_STAT_HANDLE;
typedef struct LOAD_STAT_HANDLE_S *LOAD_STAT_HANDLE;

/* Record callbacks (see the operations below). */
typedef int (*QELSDK_SAVE_PREPROCESS_STATS_RECORD)(SAVE_STAT_HANDLE handle, void *record);
typedef int (*QELSDK_LOAD_PREPROCESS_STATS_RECORD)(LOAD_STAT_HANDLE handle, void *record);
typedef int (*QELSDK_LOAD_STATS_RECORD)(void *external_data, int inserted, void *record);
typedef int (*QELSDK_CUSTOM_EXPORT_RECORD)(FILE *outf, void *record);

/* ---- Record writer --------------------------------------------------- */

/* Creates fname (write-locked, truncated) and writes the header. Returns the
 * handle, or NULL with *error set: 2 no memory, 3 cannot create, 4 cannot
 * write the header (the file is then removed). */
QELSDK_API SAVE_STAT_HANDLE qelsdk_save_init(QELSDK qelsdk, const char *fname, int *error);

/* Writes one record. Returns 0, or 4 (QELSDK_ERRWRFILE) when a write fails
 * or the record cannot be stored (empty or over-long token, feature outside
 * 1..205, user data of length 0, user data, RULE blob or RAW payload above
 * 16 MiB, which the reader refuses). A refused record writes no byte. */
QELSDK_API int qelsdk_save_record(SAVE_STAT_HANDLE handle, STAT_RECORD *record);

/* Ends a save and frees the handle. ret is the caller's outcome: 0 success
 * (the trailer is written), 14 nothing worth keeping (the file is removed),
 * 15 keep what was written (no trailer), anything else failure (the file is
 * removed). Returns 0 on success, else an error code (ret itself for a
 * failure outcome, 4 when the trailer cannot be written, 11 when closing
 * fails). */
QELSDK_API int qelsdk_save_finish(SAVE_STAT_HANDLE handle, int ret);

/* ---- Record reader --------------------------------------------------- */

/* Opens fname (read-locked) and reads its header. Returns the handle, or
 * NULL with *error set: 2 no memory, 3 cannot open, 5 short header,
 * 6 not a statistics file or unknown version, 9 empty file. */
QELSDK_API LOAD_STAT_HANDLE qelsdk_load_init(QELSDK qelsdk, const char *fname, int *error);

/* Reads the next record into *record. Returns 1 with a record (*errcode 0),
 * 0 at the trailer (*errcode 0), -1 on failure (*errcode 1 bad handle, 2 no
 * memory, 5 bad or truncated data), or 5 (*errcode 5) for a record whose
 * user data does not fit the configuration. */
QELSDK_API int qelsdk_load_record(LOAD_STAT_HANDLE handle, STAT_RECORD *record, int *errcode);

/* Closes the file, removes it when remove is set and frees the handle.
 * Returns errcode when non-zero, else the close result (0 or 11), or 1 when
 * no file was open. */
QELSDK_API int qelsdk_load_finish(LOAD_STAT_HANDLE handle, int remove, int errcode);

/* The library handle's load and save contexts, as taken when the reader or
 * writer was opened (for the record callbacks). */
QELSDK_API void *qelsdk_get_load_context(LOAD_STAT_HANDLE handle);
QELSDK_API void *qelsdk_get_save_context(SAVE_STAT_HANDLE handle);
/* Configured user-data length of the reader's library handle, in bytes. */
QELSDK_API uint32_t qelsdk_get_trh_userdata_length(LOAD_STAT_HANDLE handle);
/* Always 14. */
QELSDK_API int qelsdk_stat_file_version(void);

/* ---- File functions -------------------------------------------------- */

/* Installs the host's file functions for statistics files (paths ending in
 * ".gz" go through them; see qelsdk_statfile_internal.h for the rest). A
 * run-time zlib loaded before is closed. Returns 0, or -1 when any function
 * is NULL. */
QELSDK_API int qelsdk_set_iofunc(QELSDK qelsdk, QELSDK_TRANSPORT_IO_FOPEN fopen_fn,
                                 QELSDK_TRANSPORT_IO_FCREATE fcreate_fn,
                                 QELSDK_TRANSPORT_IO_FREAD fread_fn,
                                 QELSDK_TRANSPORT_IO_FWRITE fwrite_fn,
                                 QELSDK_TRANSPORT_IO_FCLOSE fclose_fn);
/* Installs the default functions when none are installed: gzip through a
 * zlib loaded at run time, or plain files when zlib cannot be loaded. */
QELSDK_API void qelsdk_load_default_transport_io(QELSDK qelsdk);
/* Closes a zlib loaded at run time and forgets its entry points. */
QELSDK_API void qelsdk_unload_default_transport_io(QELSDK qelsdk);

/* ---- Saving the tables ----------------------------------------------- */

/* Builds a unique file name in path (a buffer of 4096 bytes): the save
 * directory of the save thread (when path is not that directory's own
 * buffer), then "mstatXXXXXXXX" (stat_type 0) or "lstatXXXXXXXX" (other
 * types), then ".gz" when the installed file functions compress, and creates
 * the file empty (mode 0644). Failures are logged. */
QELSDK_API void qelsdk_mkuniq_to_save(QELSDK qelsdk, char *path, int stat_type);

/* Purge modes of the save and export calls (the `purge` argument). */
#define QELSDK_PURGE_NONE 0    /* the tables stay as they are */
#define QELSDK_PURGE_COUNTS 1  /* visited records' counters are reset; ranks stay */
#define QELSDK_PURGE_RANKING 2 /* counters reset and every record back to rank 0 */

/* Calculates and saves the global tables into fname (NULL: no file, only
 * the calculation; the result is then 14). nonull: write only items that
 * carry counts; short_term_only: leave the long-term traffic alone; calc:
 * run the traffic-index recalculation first; purge: 0, 1 (reset and re-rank)
 * or 2 (reset and drop the ranking); top: at most that many records per
 * table (0 = no limit); weight_threshold: leave out items ranked at or below
 * it (0 = none); table_output_map: features written (NULL = all). The file
 * ends with a SUMMARY record. Returns 0 (also when no table wrote a record:
 * the file is then removed), 14 without fname, or the first error (the file
 * is removed). */
QELSDK_API int qelsdk_calculate_save_statistics(
    QELSDK qelsdk, QELSDK_SAVE_PREPROCESS_STATS_RECORD presave_record, int nonull,
    int short_term_only, int calc, const char *fname, int purge, unsigned top,
    unsigned weight_threshold, feature_map *table_output_map);
/* The same over the local table; fname is required. */
QELSDK_API int qelsdk_calculate_save_local_statistics(
    QELSDK qelsdk, QELSDK_SAVE_PREPROCESS_STATS_RECORD presave_record, int nonull,
    int short_term_only, int calc, const char *fname, int purge, unsigned top,
    unsigned weight_threshold, feature_map *table_output_map);
/* Shared step of the two above over one table list (table_type 1 local,
 * else global), writing through trh (may be NULL when fname is NULL).
 * *remove_file becomes 0 once a table wrote a record. */
QELSDK_API int qelsdk_common_calculate_save_statistic(
    QELSDK qelsdk, int table_type, STAT_RECORD *summary_record, const char *fname,
    QELSDK_SAVE_PREPROCESS_STATS_RECORD presave_record, int nonull, int short_term_only,
    int calc, int purge, unsigned top, unsigned weight_threshold,
    feature_map *table_output_map, SAVE_STAT_HANDLE trh, int *remove_file);

/* Saves with the handle's settings (top_records, weight_threshold,
 * table_output_map; local: the local settings). The local forms return 14
 * when local statistics are not selected. */
QELSDK_API int qelsdk_save_statistics(QELSDK qelsdk, const char *fname, int purge);
QELSDK_API int qelsdk_save_statistics_filtered(QELSDK qelsdk, const char *fname,
                                               QELSDK_SAVE_PREPROCESS_STATS_RECORD presave_record,
                                               int purge);
QELSDK_API int qelsdk_save_local_statistics(QELSDK qelsdk, const char *fname, int purge);
QELSDK_API int qelsdk_save_local_statistics_filtered(
    QELSDK qelsdk, const char *fname, QELSDK_SAVE_PREPROCESS_STATS_RECORD presave_record,
    int purge);

/* ---- Loading and exporting ------------------------------------------- */

/* Adds every record of fname to the tables. map: features loaded (NULL =
 * all). preprocess_record: 0 load, 15 skip, 17 stop, other values are
 * logged and the record skipped. load_stats_record is called after each
 * added record when external_data is not NULL; non-zero stops with that
 * value. Returns the first error, else the reader's finish result (0). */
QELSDK_API int qelsdk_load_statistics(QELSDK qelsdk, const char *fname,
                                      QELSDK_LOAD_STATS_RECORD load_stats_record,
                                      void *external_data);
QELSDK_API int qelsdk_load_statistics_prefiltered(
    QELSDK qelsdk, const char *fname, QELSDK_LOAD_PREPROCESS_STATS_RECORD preprocess_record,
    QELSDK_LOAD_STATS_RECORD load_stats_record, void *external_data);
QELSDK_API int qelsdk_load_statistics_filtered(
    QELSDK qelsdk, const char *fname, QELSDK_LOAD_PREPROCESS_STATS_RECORD preprocess_record,
    QELSDK_LOAD_STATS_RECORD load_stats_record, void *external_data, feature_map *map);

/* Writes the text header and one line per record of infname to outf.
 * export_record (may be NULL): 0 standard line, 15 the callback wrote the
 * record itself, other values fail with 4. Returns 0 or an error code. */
QELSDK_API int qelsdk_export_statistics(QELSDK qelsdk, const char *infname, FILE *outf);
QELSDK_API int qelsdk_export_statistics_custom(QELSDK qelsdk, const char *infname, FILE *outf,
                                               QELSDK_CUSTOM_EXPORT_RECORD export_record);
/* The same over the current tables; purge 1 resets the short-term counters
 * of the exported items, 2 also drops their ranking. */
QELSDK_API int qelsdk_export_current_statistics(QELSDK qelsdk, FILE *outf, int purge);
QELSDK_API int qelsdk_export_current_statistics_custom(QELSDK qelsdk, FILE *outf, int purge,
                                                       QELSDK_CUSTOM_EXPORT_RECORD export_record);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_STATFILE_H */
