// A statistics handle for tests: a zero-filled qel_sdk with the table
// settings a test chooses, its tables built and freed with it; and the
// locked increment the library's own callers make, for any handle.
#ifndef ORLINDE_TESTS_STAT_FIXTURE_H
#define ORLINDE_TESTS_STAT_FIXTURE_H

#include <cstdlib>
#include <cstring>
#include <string>

#include "qelsdk_errors.h"
#include "qelsdk_internal.h"
#include "qelsdk_stat.h"
#include "qelsdk_stat_internal.h"

// The key of (feature, token) in the statistics tables: the feature byte,
// then the token's bytes.
inline std::string StatKey(unsigned feature, const std::string &token) {
  std::string key(1, static_cast<char>(feature));
  key += token;
  return key;
}

// Adds one observation to the table that holds (feature, token), under that
// table's lock, as the library's own callers do. Returns the increment's
// code, or -1 when the table cannot be found, locked or unlocked.
inline int IncrLocked(qel_sdk *h, unsigned feature, const std::string &token, stat_value *cv,
                      stat_anyext *ext = nullptr, void *ud = nullptr, int *inserted = nullptr) {
  const std::string key = StatKey(feature, token);
  unsigned index = 0;
  int is_local = 0;
  if (qelsdk_stat_table_of_key(h, feature, reinterpret_cast<const unsigned char *>(key.data()),
                               key.size(), &index, &is_local) != 0)
    return -1;
  qel_table *t = nullptr;
  if ((is_local ? qelsdk_lock_local_table(h, &t) : qelsdk_lock_table(h, &t, index)) != 0) return -1;
  const int rc = qelsdk_stat_incr(h, t, inserted, token.data(), static_cast<int>(token.size()),
                                  static_cast<QELSDK_FEATURE_TYPE>(feature), cv, ext, ud, nullptr);
  if ((is_local ? qelsdk_unlock_local_table(h) : qelsdk_unlock_table(h, index)) != 0) return -1;
  return rc;
}

struct StatHandle {
  qel_sdk *h;
  explicit StatHandle(unsigned concurrency = 1, unsigned krecords = 64, bool local = false) {
    h = static_cast<qel_sdk *>(std::calloc(1, sizeof(qel_sdk)));
    h->concurrency = concurrency;
    h->krecords = krecords;
    h->local_krecords = 1;
    h->select_local = local ? 1 : 0;
    h->truncate_domains = 1;
    h->msg_freq_of_feature = 1;
  }
  StatHandle(const StatHandle &) = delete;
  StatHandle &operator=(const StatHandle &) = delete;
  ~StatHandle() {
    qelsdk_table_destroy(h);
    std::free(h);
  }
  int Init() { return qelsdk_table_init(h); }

  // Adds one observation under the right table's lock (IncrLocked).
  int Incr(unsigned feature, const std::string &token, stat_value *cv, stat_anyext *ext = nullptr,
           void *ud = nullptr, int *inserted = nullptr) {
    return IncrLocked(h, feature, token, cv, ext, ud, inserted);
  }

  static stat_value Value(uint32_t total, uint32_t ham = 0, uint32_t spam = 0) {
    stat_value v;
    std::memset(&v, 0, sizeof v);
    v.cnt.total = total;
    v.cnt.ham = ham;
    v.cnt.spam = spam;
    v.seen.traffic = 1;
    return v;
  }
};

#endif  // ORLINDE_TESTS_STAT_FIXTURE_H
