// One-shot merge of a directory of statistics files.

#include "qelsdk_accum.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qelsdk_base.h"
#include "qelsdk_dirtools.h"
#include "qelsdk_errors.h"
#include "qelsdk_statfile.h"

namespace {

// Drains a directory of statistics files into a handle's tables, then writes the tables out once.
// Each file the enumeration yields ends in one of three ways: left in place, moved aside or
// deleted after loading. Because the enumeration yields regular files only, the sub-directory of
// failed files is never read back in.
constexpr char kSrc[] = "qelsdk_accum.cpp";

// Moves path into upd_dir/failed under a unique name. False when it cannot
// (the file then stays where it is).
bool MoveAside(const char *upd_dir, const char *path) {
  char dir[QELSDK_DIR_PATH_SIZE];
  int n = snprintf(dir, sizeof dir, "%s/%s", upd_dir, QELSDK_ACCUM_FAILED_DIR);
  if (n < 0 || n >= static_cast<int>(sizeof dir)) return false;
  // EEXIST is the normal case from the second failed file on.
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) return false;
  char target[QELSDK_DIR_PATH_SIZE];
  n = snprintf(target, sizeof target, "%s/statXXXXXX", dir);
  if (n < 0 || n >= static_cast<int>(sizeof target)) return false;
  if (qelsdk_mkuniq(target, 0, 0600) != 0) return false;
  if (rename(path, target) != 0) {
    // Removes the name reserved by qelsdk_mkuniq, so a failed move leaves no stray entry behind.
    unlink(target);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int qelsdk_accumulate_updates(QELSDK qel, const char *upd_dir, const char *file) {
  if (qel == nullptr || upd_dir == nullptr) return QELSDK_INVPARAM;
  ENUM_FILES finder = enum_first_file(upd_dir);
  if (finder == nullptr || enum_last_error(finder) != 0) {
    // finder may be NULL here, which end_enum accepts.
    end_enum(finder);
    return QELSDK_FAIL;
  }
  int first_error = QELSDK_OK;
  for (bool more = enum_found(finder) != 0; more; more = enum_next_file(finder) != 0) {
    char path[QELSDK_DIR_PATH_SIZE];
    const int n = snprintf(path, sizeof path, "%s/%s", upd_dir, enum_found_name(finder));
    // snprintf returns the untruncated length, so 4096 or more means path was cut and could name a
    // different file.
    if (n < 0 || n >= static_cast<int>(sizeof path)) continue;
    const int rc = qelsdk_load_statistics_prefiltered(qel, path, nullptr, nullptr, nullptr);
    // Leaves first_error alone, so a merge that skipped such files can still return QELSDK_OK.
    if (rc == QELSDK_FLOCKED || rc == QELSDK_EMPTYFILE) continue;  // still being written
    if (rc != QELSDK_OK) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc,
                   "QELSDK qelsdk_load_statistics_prefiltered() error\n");
      if (!MoveAside(upd_dir, path))
        QELSDK_ERROR(kSrc, __func__, __LINE__, errno, rc, "cannot move %s aside\n", path);
      if (first_error == QELSDK_OK) first_error = rc;
      continue;
    }
    if (unlink(path) != 0) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL, "QELSDK unlink() failed\n");
      if (first_error == QELSDK_OK) first_error = QELSDK_FAIL;
    }
  }
  end_enum(finder);
  const int saved =
      qelsdk_calculate_save_statistics(qel, nullptr, 0, 0, 0, file, 2, 0, 0, nullptr);
  // A save error outranks first_error, which keeps the earliest failure of the loop.
  return saved != QELSDK_OK ? saved : first_error;
}
