/*
 * The statistics-merge program: accumulates feature-statistics update files
 * dropped into a directory into one statistics file, saved periodically and
 * at exit, with optional side files for ERROR records and for records whose
 * spam and ham counts contradict a reference list, and optional forwarding
 * of new IP records into a send directory.
 *
 * The state is process-wide (one run per process); statmerge_main is the
 * program's main.
 */
#ifndef QELSDK_STATMERGE_H
#define QELSDK_STATMERGE_H

#include "qelsdk_handle.h"
#include "qelsdk_stat.h"
#include "qelsdk_statfile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the program; returns its exit status (0 normal end, 1 start-up
 * error). */
int statmerge_main(int argc, char **argv);

/* The RAW merge callback: 1 when token_type is not THERAW or an extended
 * value is missing, else 0. SERVER, API, FEEDBACK and ASSERT payloads are
 * merged into the stored one as their kind says. */
int update_rawdata_callback(struct qel_sdk *qel, int tokenTyp, stat_value *common_value,
                            stat_value *common_value_in, stat_anyext *ext_value,
                            stat_anyext *ext_value_in);

/* Builds a constant database from a text file of white-space separated
 * key/value pairs: 1 when the text file cannot be opened or the database
 * cannot be written, else 0. */
int genCDB_from_csv(const char *input_csv_file, const char *output_cdb_file);

/* 0 when the record's feature is ERROR, else 1. */
int check_error(STAT_RECORD *record);
/* 0 when the open reference database says the record is abnormal, else 1
 * (also when no database is open or it cannot be read). */
int checkCDB_abnormal(STAT_RECORD *record);
/* Opens (0) or closes the reference database used by checkCDB_abnormal;
 * open returns 0 or -1. */
int statmerge_open_reference(const char *cdb_file);
void statmerge_close_reference(void);

/* Switches the error and abnormal side handles used by the pre-filter
 * (NULL turns that check off). */
void statmerge_set_side_handles(QELSDK error_handle, QELSDK abnormal_handle);

/* Forwarding and filtering callbacks of a load (see statmerge.cpp). */
int pre_load_statistics(QELSDK qel, void **external_data);
int load_statistics_record(void *external_data, int inserted, void *record);
int post_load_statistics(void *external_data, int errcode);
int preprocess_load_record(LOAD_STAT_HANDLE handle, void *record);

/* Moves file_path into move_path under a new unique name, through
 * path_buf (buf_size bytes). Returns 1 when the caller should delete the
 * source (a complete copy was made across file systems), else 0 (renamed,
 * or nothing done and the source left in place). */
int move_file(const char *file_path, const char *move_path, char *path_buf, int buf_size);

/* One pass over the update directory (see statmerge.cpp). */
void check_updates(QELSDK qel, const char *upd_dir, const char *move_dir, const char *trash_dir);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_STATMERGE_H */
