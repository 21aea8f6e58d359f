// The pattern scanner's pool of scanners, the start and the end of a
// message, the hit table and the throughput throttle.
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>

#include "psdk_internal.h"

namespace {

// Keeps a fixed array of scanners and lends one to each message. Idle scanners form a ring guarded
// by scan_list_sem, while scans_sem counts them and makes callers wait when none is left. A
// message runs from psdk_start_process_message, which takes a scanner and points its automaton at
// the caller's buffer, through the scan, to psdk_end_process_message, which detaches the buffer,
// adds up the counters and returns the scanner. During the scan psdk_msg_incr counts hits in a
// ranked hash table. With a throughput target set, the end step also times messages and, every
// eighth one, adjusts how many bodies and messages are skipped.
constexpr const char *kSrc = "psdk_pool.cpp";
// Rank of a new hit entry and the step of a repeated one; the raw Subject
// value (type 7) goes in lower and climbs slower, so it is evicted first.
constexpr rindex_t kHitRank = 2;
constexpr rindex_t kRawSubjectRank = 1;
// Messages per throttle batch, window size of the controller.
constexpr uint32_t kBatchMessages = 8;
constexpr int64_t kWindowMessages = 0x10000;
// Throughput reported when no time could be measured.
constexpr int64_t kNoTimeThroughput = 262140;
// Full scale of the skip levels, equal to the largest value psdk_draw can return.
constexpr int64_t kProbabilityOne = 2147483647;
// Longest key the hit table takes (its lengths are 16-bit): the type's two
// bytes and the text.
constexpr int kMaxKeyText = 0xFFFF - 2;

// One lock for the whole process, shared by all contexts. It guards the time totals and the
// throughput extremes, which take more than one atomic step to update.
pthread_mutex_t g_time_lock = PTHREAD_MUTEX_INITIALIZER;

// Returns 0 for equal keys, as memcmp does. The lengths are compared first, so memcmp does not
// read past the shorter key.
int EqualKeys(void *, const void *k1, uint16_t l1, const void *k2, uint16_t l2) {
  return l1 == l2 && memcmp(k1, k2, l1) == 0 ? 0 : 1;
}

// The entry begins with its 32-bit counter, four bytes before the key.
void FreeKey(void *, void *key, PSTAT_HASHITEM item) {
  if (key == nullptr) return;
  if (item != nullptr) item->pKey = nullptr;
  free(static_cast<unsigned char *>(key) - sizeof(uint32_t));
}

// Waits on `sem` until the wait succeeds: a scanner in hand must never be
// lost to a failed wait.
void WaitHard(QELSDK_SEM *sem, const char *func) {
  while (qelsdk_sem_wait(sem) != 0) {
    QELSDK_ERROR(kSrc, func, __LINE__, errno, 1, "Sem wait failed\n");
  }
}

void PostLogged(QELSDK_SEM *sem, const char *func) {
  if (qelsdk_sem_post(sem) != 0) QELSDK_ERROR(kSrc, func, __LINE__, errno, 1, "Sem post failed\n");
}

// Takes the scanner at the head of the ring. The order of the two waits matters: UnlockScanner
// needs scan_list_sem before it posts scans_sem, so a thread that waited for a free scanner while
// holding the list would block the very thread that could give one back.
psdk_pooled *LockScanner(p_sdk *p) {
  WaitHard(&p->scans_sem, "lock_scanner");
  WaitHard(&p->scan_list_sem, "lock_scanner");
  psdk_pooled *s = p->scanners_head;
  if (s != nullptr) {
    // A scanner that points to itself is the last one, so the ring becomes empty. Otherwise the
    // neighbours are joined: from A, B, C the call returns A and leaves B, C.
    if (s->next == s) {
      p->scanners_head = p->scanners_tail = nullptr;
    } else {
      p->scanners_head = s->next;
      p->scanners_head->prev = p->scanners_tail;
      p->scanners_tail->next = p->scanners_head;
    }
    s->next = s->prev = nullptr;
  }
  PostLogged(&p->scan_list_sem, "lock_scanner");
  return s;
}

// Appends at the tail, so scanners are used in turn: giving A back to B, C makes B, C, A.
// scans_sem is posted last, so a thread it lets in finds the scanner already in the ring.
void UnlockScanner(p_sdk *p, psdk_pooled *s) {
  WaitHard(&p->scan_list_sem, "unlock_scanner");
  if (p->scanners_head == nullptr) {
    s->next = s->prev = s;
    p->scanners_head = p->scanners_tail = s;
  } else {
    s->prev = p->scanners_tail;
    s->next = p->scanners_head;
    p->scanners_tail->next = s;
    p->scanners_head->prev = s;
    p->scanners_tail = s;
  }
  PostLogged(&p->scan_list_sem, "unlock_scanner");
  PostLogged(&p->scans_sem, "unlock_scanner");
}

uint64_t SplitMix(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int ClampInt(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v; }

// One step of the controller over the batch that just ended. The skip
// levels move towards the target: bodies are given up first and given back
// last.
void Control(psdk_pooled *s, int target_throughput) {
  p_sdk *p = s->rec.psdk;
  // Aims 5 percent above the requested rate: 1000 messages a second becomes 1050.
  const int64_t target = static_cast<int64_t>(trunc(target_throughput * 1.05));
  // Messages per second over this batch: 8 messages in 4000 microseconds give 2000.
  const int64_t cur = s->usecs_elapsed != 0
                          ? static_cast<int64_t>(static_cast<uint64_t>(s->msgs_chunk) * 1000000u /
                                                 s->usecs_elapsed)
                          : kNoTimeThroughput;
  pthread_mutex_lock(&g_time_lock);
  if (p->processed.min_throughput == 0 || p->processed.min_throughput > cur)
    p->processed.min_throughput = ClampInt(cur);
  if (s->usecs_elapsed != 0 && cur > p->processed.max_throughput)
    p->processed.max_throughput = ClampInt(cur);
  pthread_mutex_unlock(&g_time_lock);

  // The average covers the window being filled plus the last full one, so it does not start from
  // nothing at a window change. Batches add 8 messages each, so the change comes once the count
  // has reached 65544.
  if (s->dynamic_counter > kWindowMessages) {
    s->static_counter = s->dynamic_counter;
    s->static_sum = s->dynamic_sum;
    s->dynamic_counter = 0;
    s->dynamic_sum = 0;
  }
  s->dynamic_sum += static_cast<int64_t>(s->usecs_elapsed);
  s->dynamic_counter += s->msgs_chunk;

  const int64_t k = s->dynamic_counter + s->static_counter;
  int64_t avg;
  int64_t d;
  if (k == 0) {
    avg = kNoTimeThroughput;
    d = 0;
    s->last_delta = 0;
  } else {
    const int64_t sum = s->static_sum + s->dynamic_sum;
    avg = sum != 0 ? 1000000 * k / sum : kNoTimeThroughput;
    // Positive when the average rate has dropped since the previous step.
    d = s->last_throughput - avg;
  }
  const int64_t prev = s->last_delta;
  s->last_throughput = avg;
  s->last_delta = d;
  // The correction weighs the distance to the target, the latest drop and the change in that drop.
  // With target 1050, average 851, previous average 951 and previous drop 0 it is 0.65 * 199 +
  // 0.15 * 100 + 0.2 * 100 = 164.35, cut to 164. A positive result means too slow, so more is
  // skipped.
  const long double u_real = 0.65L * static_cast<long double>(target - avg) +
                             0.15L * static_cast<long double>(d) +
                             0.2L * static_cast<long double>(d - prev);
  const int64_t u = static_cast<int64_t>(truncl(u_real));
  // The correction as a share of the target, on the scale of the skip levels: 164 of 1050 moves a
  // level by about 15.6 percent of the full scale.
  const long double step =
      static_cast<long double>(u) / static_cast<long double>(target) * 2147483647.0L;
  auto add = [&](int64_t level) { return static_cast<int64_t>(truncl(level + step)); };
  if (u >= 0) {
    // Messages are skipped only once the body level is full. A correction as large as the target
    // or larger sends the level straight to its limit instead of adding a step.
    if (s->skip_bodies < kProbabilityOne && u < target)
      s->skip_bodies = add(s->skip_bodies);
    else if (s->skip_bodies < kProbabilityOne)
      s->skip_bodies = PSDK_SKIP_EVERY;
    else if (s->skip_messages < kProbabilityOne && u < target)
      s->skip_messages = add(s->skip_messages);
    else
      s->skip_messages = PSDK_SKIP_MESSAGES_MAX;
  } else {
    // The way back runs in reverse: the body level is lowered only after the message level has
    // reached 0.
    if (s->skip_messages != 0 && -u < target)
      s->skip_messages = add(s->skip_messages);
    else if (s->skip_messages != 0)
      s->skip_messages = 0;
    else if (s->skip_bodies != 0 && -u < target)
      s->skip_bodies = add(s->skip_bodies);
    else
      s->skip_bodies = 0;
  }
  // A step can carry a level past either end, for example 2000000000 plus 335000000, so both are
  // brought back into range.
  if (s->skip_bodies < 0) s->skip_bodies = 0;
  if (s->skip_bodies > PSDK_SKIP_EVERY) s->skip_bodies = PSDK_SKIP_EVERY;
  if (s->skip_messages < 0) s->skip_messages = 0;
  if (s->skip_messages > PSDK_SKIP_MESSAGES_MAX) s->skip_messages = PSDK_SKIP_MESSAGES_MAX;
}

// Time accounting of the message that ends, and the controller at the end
// of each batch of eight.
void Throughput(psdk_pooled *s, int target) {
  p_sdk *p = s->rec.psdk;
  struct timeval now;
  gettimeofday(&now, nullptr);
  int64_t us = (static_cast<int64_t>(now.tv_sec) - s->msg_start_time.tv_sec) * 1000000 +
               (static_cast<int64_t>(now.tv_usec) - s->msg_start_time.tv_usec);
  if (us < 0) us = 0;  // the wall clock stepped back
  s->msgs_chunk += 1;
  s->usecs_elapsed += static_cast<uint64_t>(us);
  pthread_mutex_lock(&g_time_lock);
  // Carries whole seconds over: 999000 stored microseconds plus 2500 make one second and 1500
  // microseconds.
  int64_t usec = static_cast<int64_t>(p->processed.time_total_usec) + us;
  p->processed.time_total_sec += usec / 1000000;
  p->processed.time_total_usec = static_cast<int32_t>(usec % 1000000);
  pthread_mutex_unlock(&g_time_lock);
  if (s->msgs_chunk < kBatchMessages) return;
  // A target of 1 measures time without steering, and the skip levels stay as they are. The batch
  // is reset either way.
  if (target > 1) Control(s, target);
  s->msgs_chunk = 0;
  s->usecs_elapsed = 0;
}

// Relaxed atomics suffice for independent totals, but a concurrent reader may see msgs_total
// already raised and the matching processed or skipped count not yet.
void IncrStatistics(psdk_pooled *s) {
  psdk_sum_processed &t = s->rec.psdk->processed;
  __atomic_fetch_add(&t.msgs_total, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(s->ignore_stats ? &t.msg_skipped : &t.msg_processed, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&t.parts_processed, s->parts_processed, __ATOMIC_RELAXED);
  __atomic_fetch_add(&t.parts_skipped, s->parts_skipped, __ATOMIC_RELAXED);
}

}  // namespace

extern "C" {

// The shift by 33 leaves the top 31 bits, so the result lies in 0 to 2147483647. The generator
// state belongs to the scanner, so only the thread holding it may draw.
int64_t psdk_draw(psdk_pooled *s) { return static_cast<int64_t>(SplitMix(&s->rng) >> 33); }

// Returns 0, or -1 after undoing everything it set up. The context's scanner fields are filled in
// only once all scanners are complete.
int psdk_scanners_init(PSDK p, int max_scanners, int scan_tablesize) {
  if (max_scanners < 0 || scan_tablesize <= 0) return -1;
  const size_t n = static_cast<size_t>(max_scanners);
  psdk_pooled *all = static_cast<psdk_pooled *>(calloc(n, sizeof(psdk_pooled)));
  if (all == nullptr) return -1;
  if (qelsdk_sem_init(&p->scans_sem, static_cast<unsigned>(max_scanners),
                      static_cast<unsigned>(max_scanners)) != 0) {
    free(all);
    return -1;
  }
  if (qelsdk_sem_init(&p->scan_list_sem, 1, 1) != 0) {
    qelsdk_sem_destroy(&p->scans_sem);
    free(all);
    return -1;
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  const uint64_t seed = static_cast<uint64_t>(now.tv_sec) * 1000003u ^
                        static_cast<uint64_t>(now.tv_usec) ^ reinterpret_cast<uintptr_t>(all);
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    psdk_pooled *s = &all[i];
    s->rec.psdk = p;
    // Each scanner starts from its own offset, so that they do not all draw the same sequence.
    s->rng = seed + i * 0xD1B54A32D192ED03ull;
    if (shash_init(&s->scan_hash, static_cast<unsigned>(scan_tablesize) * 1024u, 0, EqualKeys,
                   FreeKey, 0) != 0) {
      ok = false;
      break;
    }
    s->scan_hash.owner = s;
    // Set only after the table exists. With the zeroed array, this lets the cleanup below run over
    // all entries, including those the loop never reached.
    s->has_table = 1;
    if (psdk_lexer_init(&s->rec, nullptr) != 0) ok = false;
  }
  if (!ok) {
    for (size_t i = 0; i < n; ++i) {
      if (all[i].has_table) shash_destroy(&all[i].scan_hash);
      psdk_lexer_destroy(&all[i].rec);
    }
    qelsdk_sem_destroy(&p->scans_sem);
    qelsdk_sem_destroy(&p->scan_list_sem);
    free(all);
    return -1;
  }
  for (size_t i = 0; i < n; ++i) {
    // Closes the ring: with three scanners, the first has the second as next and the third as
    // prev. A single scanner points to itself, the case LockScanner tests for.
    all[i].next = &all[(i + 1) % n];
    all[i].prev = &all[(i + n - 1) % n];
  }
  p->scanners = all;
  p->scanners_count = max_scanners;
  p->scanners_head = n > 0 ? &all[0] : nullptr;
  p->scanners_tail = n > 0 ? &all[n - 1] : nullptr;
  p->sems_ready = 1;
  return 0;
}

// Frees by array index, not through the ring, so scanners still lent out are freed too: no message
// may be in progress. Calling it again does nothing, and afterwards psdk_start_process_message
// refuses messages because the count is 0.
void psdk_scanners_close(PSDK p) {
  if (p->sems_ready) {
    if (qelsdk_sem_destroy(&p->scans_sem) != 0 || qelsdk_sem_destroy(&p->scan_list_sem) != 0)
      QELSDK_ERROR(kSrc, "psdk_scanners_close", __LINE__, errno, 1, "Sem destroy failed.");
    p->sems_ready = 0;
  }
  for (int i = 0; i < p->scanners_count; ++i) {
    psdk_pooled *s = &p->scanners[i];
    if (s->has_table) shash_destroy(&s->scan_hash);
    s->has_table = 0;
    psdk_lexer_destroy(&s->rec);
    psdk_walk_free_lists(s);
  }
  free(p->scanners);
  p->scanners = nullptr;
  p->scanners_head = p->scanners_tail = nullptr;
  p->scanners_count = 0;
}

// Returns 0 when the hit was counted and 1 when it was not. Text beyond 65533 bytes is cut, so
// longer texts that agree up to there share one entry.
int psdk_msg_incr(STAT_HASHTABLE *t, const char *text, int len, PSDK_FEATURE_TYPE type) {
  if (t == nullptr || len < 0 || (len > 0 && text == nullptr)) return 1;
  if (len > kMaxKeyText) len = kMaxKeyText;
  const uint16_t keylen = static_cast<uint16_t>(len + 2);
  const rindex_t step = type == PSDK_TYPE_RAW_SUBJECT ? kRawSubjectRank : kHitRank;
  // The entry: counter, type, text, NUL. Searching with the entry's own
  // layout avoids a second buffer.
  unsigned char *entry = static_cast<unsigned char *>(calloc(1, static_cast<size_t>(len) + 7));
  if (entry == nullptr) return 1;
  unsigned char *key = entry + sizeof(uint32_t);
  memcpy(key, &type, sizeof type);
  if (len > 0) memcpy(key + 2, text, static_cast<size_t>(len));
  PSTAT_HASHITEM found = shash_search(t, key, keylen);
  // The table already holds this key, so the trial entry is dropped and the counter in front of
  // the stored key is raised. It stops at its maximum instead of wrapping to 0.
  if (found != nullptr) {
    free(entry);
    uint32_t *count = reinterpret_cast<uint32_t *>(static_cast<unsigned char *>(found->pKey) -
                                                   sizeof(uint32_t));
    if (*count < UINT32_MAX) *count += 1;
    const rindex_t r = shash_get_item_range(t, found);
    if (r <= t->range.last_range) {
      // Each repeat lifts the entry's rank, up to the highest one: with last_range 10, rank 9 and
      // step 2 it becomes 10.
      rindex_t up = static_cast<rindex_t>(r + step);
      if (up > t->range.last_range) up = t->range.last_range;
      shash_update(t, found, up);
    }
    return 0;
  }
  const uint32_t one = 1;
  memcpy(entry, &one, sizeof one);
  // Once inserted, the entry belongs to the table and is released through FreeKey. When the insert
  // fails it is still ours to free.
  if (shash_insert(t, key, keylen, step) == nullptr) {
    free(entry);
    return 1;
  }
  return 0;
}

// The buffer must have room for len + 2 bytes, since two NULs are written after the text, and must
// stay alive until psdk_end_process_message. A non-NULL result must be passed to that function, or
// the scanner stays out of the pool.
PSDK_SCANNER psdk_start_process_message(PSDK p, char *message, int len) {
  if (p == nullptr || p->scanners_count == 0 || message == nullptr || len < 0) {
    QELSDK_ERROR(kSrc, "psdk_start_process_message", __LINE__, 0, 1,
                 "Error to run yy_scan_buffer(scanninfo->bufpos = scanninfo->buf, ...)");
    return nullptr;
  }
  struct timeval start;
  // Taken before waiting for a scanner, so the time spent in that wait counts towards the message.
  gettimeofday(&start, nullptr);
  psdk_pooled *s = LockScanner(p);
  if (s == nullptr) {
    // The counting semaphore let us in but the ring was empty: give the
    // unit back so that no scanner is lost.
    PostLogged(&p->scans_sem, "lock_scanner");
    QELSDK_ERROR(kSrc, "psdk_start_process_message", __LINE__, 0, 1,
                 "Error to run lock_scanner(...)");
    return nullptr;
  }
  s->rec.act_msg_part = PSDK_PART_HEADERS;
  s->rec.skip_part = 0;
  s->rec.attach_type = 0;
  s->parts_processed = 0;
  s->parts_skipped = 0;
  s->ignore_stats = 0;
  s->msg_start_time = start;
  psdk_walk_reset(s);
  s->buf = message;
  s->buflen = static_cast<size_t>(len);
  s->bufpos = message;
  message[len] = '\0';
  message[len + 1] = '\0';
  // Parked on the dummy first, so that nothing of an earlier message is
  // written back into this one.
  if (psdk_lexer_scan_buffer(&s->rec, s->dummy, 0) != 0) {
    QELSDK_ERROR(kSrc, "psdk_start_process_message", __LINE__, 0, 1,
                 "Error to run yy_scan_buffer(scanninfo->dummy, ...)");
    UnlockScanner(p, s);
    return nullptr;
  }
  if (psdk_lexer_scan_buffer(&s->rec, message, s->buflen) != 0) {
    QELSDK_ERROR(kSrc, "psdk_start_process_message", __LINE__, 0, 1,
                 "Error to run yy_scan_buffer(scanninfo->bufpos = scanninfo->buf, ...)");
    psdk_lexer_scan_buffer(&s->rec, s->dummy, 0);
    UnlockScanner(p, s);
    return nullptr;
  }
  // Switching buffers keeps the automaton's condition, so the one left by the previous message
  // must be replaced.
  psdk_lexer_set_condition(&s->rec, PSDK_IN_HEADERS);
  return &s->rec;
}

int psdk_end_process_message(PSDK_SCANNER scanner) {
  if (scanner == nullptr) return 0;
  psdk_pooled *s = psdk_pooled_of(scanner);
  p_sdk *p = scanner->psdk;
  psdk_walk_release(s);
  // Detached without writing into the caller's buffer again.
  psdk_lexer_scan_buffer(&s->rec, s->dummy, 0);
  IncrStatistics(s);
  // Read once, so the test and the throttle use the same value even if another thread changes the
  // target.
  const int target = __atomic_load_n(&p->target_throughput, __ATOMIC_RELAXED);
  if (target != 0) Throughput(s, target);
  // The table is reset while the scanner is still ours, since after UnlockScanner another thread
  // may hold it. Hits must therefore be read before this function is called.
  if (s->has_table) shash_reinit(&s->scan_hash);
  UnlockScanner(p, s);
  // Lets a thread that waits for a scanner run.
  struct timeval zero = {0, 0};
  select(0, nullptr, nullptr, nullptr, &zero);
  return 0;
}

// Returns 1 when no scanner could be started, otherwise the result of the scan. The message is
// ended even when the scan fails, so the scanner goes back to the pool.
int psdk_process_message(PSDK p, char *message, int len) {
  PSDK_SCANNER s = psdk_start_process_message(p, message, len);
  if (s == nullptr) return 1;
  const int rc = psdk_scan_message(s);
  psdk_end_process_message(s);
  if (rc != 0) {
    QELSDK_ERROR(kSrc, "psdk_process_message", __LINE__, 0, rc, "Scaning of the message failed");
    return rc;
  }
  return 0;
}

}  // extern "C"
