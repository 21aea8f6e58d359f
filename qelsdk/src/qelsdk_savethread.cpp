// The statistics save thread: wakes every short-term interval and writes a
// statistics file of the global tables (and one of the local table) when
// they hold data; every full interval the file is a full one instead.
// Stopping the thread writes one final full file.
//
// With timeout1 = 60 and timeout2 = 300 the thread writes short-term files
// at 60, 120, 180 and 240 seconds and a full file at 300, then repeats.
//
// Locking: the thread and the host share `timeout` (under the thread's
// `lock`) and the statistics tables, which the save code locks one at a
// time. `filentry` belongs to the thread while it runs and to the stopping
// caller after the join.
#include <errno.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "qelsdk_handle.h"
#include "qelsdk_base_internal.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner.h"
#include "qelsdk_stat_internal.h"
#include "qelsdk_statfile.h"

namespace {

constexpr const char kSrc[] = "qelsdk_savethread";

// The longest file name the save code puts after the directory:
// "mstatXXXXXXXX.gz" and its NUL.
constexpr size_t kNameRoom = sizeof("mstatXXXXXXXX.gz");
constexpr size_t kEntrySize = sizeof(static_cast<mp_save_thread *>(nullptr)->filentry);

// True when some table of the list holds records or counted messages.
bool HasData(qel_sdk *h, bool local) {
  const qel_table_list &list = local ? h->local_table : h->tables;
  for (int i = 0; i < list.count; ++i) {
    StatTableLock lock(h, local, static_cast<unsigned>(i));
    if (lock.Lock() != QELSDK_OK) continue;
    const qel_table *t = lock.table();
    if (t->real_stats_count != 0 || t->cnt.total != 0 || t->seen.traffic != 0) return true;
  }
  return false;
}

// One save into a new unique file of the save directory. A failed save's
// file is removed (the save code removes it too; this covers a file left by
// a failure before the save started). 0 or the save's failure.
int SaveOnce(qel_sdk *h, bool local, bool short_term, int nonull, int calc) {
  mp_save_thread &st = h->save_calc_thread;
  qelsdk_mkuniq_to_save(h, st.filentry, local ? 1 : 0);
  if (st.common.before_save != nullptr) st.common.before_save(st.common.param);
  int rc;
  if (local) {
    rc = qelsdk_calculate_save_local_statistics(
        h, nullptr, nonull, short_term ? 1 : 0, calc, st.filentry, 1,
        short_term ? h->top_local_records : h->top2_local_records, h->local_weight_threshold,
        short_term ? h->maps.local_table_output_map : h->maps.local_table_output2_map);
  } else {
    rc = qelsdk_calculate_save_statistics(
        h, nullptr, nonull, short_term ? 1 : 0, calc, st.filentry, 1,
        short_term ? h->top_records : h->top2_records, h->weight_threshold,
        short_term ? h->maps.table_output_map : h->maps.table_output2_map);
  }
  if (rc != QELSDK_OK) unlink(st.filentry);
  return rc;
}

// Waits up to `seconds` or until stopped. REQUIRES: `lock` held. True when
// the wait ran out and the thread is to save; false when it is to end.
bool WaitInterval(mp_aux_thread &c, int seconds) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timeval deadline = now;
  deadline.tv_sec += seconds;
  // Spurious wake-ups go back to waiting until the deadline.
  while (c.timeout != 0) {
    const int rc = qelsdk_cond_wait_deadline(&c.stop_cond, &c.lock, &deadline);
    if (rc == QELSDK_TIMEDOUT) return c.timeout != 0;
    if (rc != QELSDK_OK) return false;
  }
  return false;
}

void *SaveThread(void *arg) {
  auto *h = static_cast<qel_sdk *>(arg);
  mp_aux_thread &c = h->save_calc_thread.common;
  int countdown;
  {
    QelsdkMutexGuard lock(&c.lock);
    if (!lock.held()) return nullptr;
    countdown = c.timeout2;
  }
  for (;;) {
    bool short_term = true;
    {
      // The settings and the stop flag are read under the lock; the saves
      // below lock the tables themselves and run without it.
      QelsdkMutexGuard lock(&c.lock);
      if (!lock.held() || c.timeout == 0) return nullptr;
      int wait = c.timeout;
      if (c.timeout2 != 0) {
        if (countdown < wait) wait = countdown;
        countdown -= wait;
      }
      if (!WaitInterval(c, wait)) return nullptr;
      if (c.timeout2 != 0 && countdown <= 0) {
        short_term = false;
        countdown = c.timeout2;
      }
    }

    if (h->tables.count > 0 && !h->save_on_overflow && HasData(h, false))
      SaveOnce(h, false, short_term, 1, 1);
    if (h->select_local && h->local_table.count > 0 && !h->save_on_local_overflow &&
        HasData(h, true))
      SaveOnce(h, true, short_term, 1, 1);
  }
}

}  // namespace

extern "C" {

int qelsdk_start_savecalc_thread(qel_sdk *h, void (*before_save)(void *), void *param, char *dir,
                                 int len, int timeout1, int timeout2) {
  if (h == nullptr || dir == nullptr || len < 0 || timeout1 <= 0 || timeout2 < 0)
    return QELSDK_INVPARAM;
  // The directory, a "/" and the longest file name must fit the name buffer.
  if (static_cast<size_t>(len) + 1 + kNameRoom > kEntrySize) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_INVPARAM,
                 "statistics directory of %d bytes leaves no room for a file name", len);
    return QELSDK_INVPARAM;
  }
  mp_save_thread &st = h->save_calc_thread;
  if (st.common.thread != 0) return QELSDK_WRONGSEQ;
  if (qelsdk_mutex_init(&st.common.lock) != QELSDK_OK) return QELSDK_FAIL;
  if (qelsdk_cond_init(&st.common.stop_cond) != QELSDK_OK) {
    qelsdk_mutex_destroy(&st.common.lock);
    return QELSDK_FAIL;
  }
  st.common.before_save = before_save;
  st.common.param = param;
  st.common.timeout = timeout1;
  st.common.timeout2 = timeout2;
  std::memcpy(st.filentry, dir, static_cast<size_t>(len));
  size_t n = static_cast<size_t>(len);
  if (n == 0 || st.filentry[n - 1] != '/') st.filentry[n++] = '/';
  st.filentry[n] = '\0';
  st.start = static_cast<int>(n);
  if (h->save_on_overflow && h->save_on_local_overflow) {
    // Full tables save themselves; no thread, and nothing for one to wait on.
    st.common.thread = 0;
    qelsdk_cond_destroy(&st.common.stop_cond);
    qelsdk_mutex_destroy(&st.common.lock);
    return QELSDK_OK;
  }
  if (qelsdk_thread_create(&st.common.thread, SaveThread, h) != QELSDK_OK) {
    st.common.thread = 0;
    qelsdk_cond_destroy(&st.common.stop_cond);
    qelsdk_mutex_destroy(&st.common.lock);
    return QELSDK_FAIL;
  }
  return QELSDK_OK;
}

void qelsdk_stop_savecalc_thread(qel_sdk *h) {
  if (h == nullptr) return;
  mp_save_thread &st = h->save_calc_thread;
  const bool running = st.common.thread != 0;
  if (running) {
    {
      QelsdkMutexGuard lock(&st.common.lock);
      if (lock.held()) {
        st.common.timeout = 0;
        if (qelsdk_cond_broadcast(&st.common.stop_cond) != QELSDK_OK)
          QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL,
                       "qelsdk_cond_broadcast() failed");
      }
    }
    // The thread ends at its next check of `timeout` at the latest; the
    // handle must not be freed under it, so the join always happens.
    qelsdk_thread_join(&st.common.thread);
    st.common.thread = 0;
    qelsdk_cond_destroy(&st.common.stop_cond);
    qelsdk_mutex_destroy(&st.common.lock);
  }
  if (!(h->save_on_overflow || (h->select_local && h->save_on_local_overflow) || running)) return;
  h->save_on_overflow = 0;
  int rc = SaveOnce(h, false, false, 1, 0);
  if (h->select_local) {
    h->save_on_local_overflow = 0;
    rc += SaveOnce(h, true, false, 0, 0);
  }
  (void)rc;  // a failed save has removed its own file
}

}  // extern "C"
