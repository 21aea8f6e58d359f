/*
 * One-shot merge of a directory of feature-statistics files into one file.
 *
 * Thread safety: as the statistics tables of the handle (each table locks
 * itself); one merge per directory at a time.
 */
#ifndef QELSDK_ACCUM_H
#define QELSDK_ACCUM_H

#include "qelsdk_handle.h"
#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the sub-directory of upd_dir into which a file that cannot be
 * loaded is moved aside, so that it neither blocks later merges nor is lost. */
#define QELSDK_ACCUM_FAILED_DIR "failed"

/* Loads every regular file of upd_dir into qel's tables, deleting each once
 * it loaded, then saves the tables to file (purging the counters).
 * A file that is locked or empty (still being written) stays for the next
 * merge; any other file that fails to load is moved into
 * upd_dir/QELSDK_ACCUM_FAILED_DIR and the merge goes on.
 * Returns QELSDK_OK; QELSDK_FAIL when upd_dir cannot be enumerated; the save's
 * error; else the first load error or failed delete met on the way (the
 * merged file is written all the same). */
QELSDK_API int qelsdk_accumulate_updates(QELSDK qel, const char *upd_dir, const char *file);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_ACCUM_H */
