// The token-scanner library handle: creation with defaults, preparation of
// the configuration-dependent parts, teardown, result texts, version, the
// settings, token lower-casing and the statistics log hook.
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qelsdk_handle.h"
#include "qelsdk_delivery.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner.h"
#include "qelsdk_obf.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_stat_internal.h"
#include "qelsdk_statfile.h"
#include "qelsdk_utf8.h"

namespace {

constexpr const char kSrc[] = "qelsdk";

// The bytes run from the most significant down: 3 * 16777216 + 6 * 65536 + 1 * 256 + 0 = 50725120.
constexpr unsigned kVersion = 50725120u;  // bytes 3, 6, 1, 0
constexpr unsigned kRevision = 18239u;
// Table sizes are counted in units of 1024 records, so this limit stands for 131072 * 1024 =
// 134217728 records, which still fits in 32 bits. It bounds the global, local and scanner table
// setters alike.
constexpr unsigned kMaxKrecords = 131072;
// Both last-range setters accept 6 to 4094 inclusive. The upper limit keeps the value inside the
// uint16_t fields it is stored in, so the casts there lose nothing.
constexpr int kMinLastRange = 6;
constexpr int kMaxLastRange = 4094;
constexpr unsigned kMaxTargetThroughput = 65535;
// Counts the terminating NUL, so a lowered token holds at most 1023 bytes of text.
constexpr size_t kLowerTokenMax = 1024;
constexpr size_t kLogLineBytes = 8192;

// Indexed directly by result code, so the order must follow the first enum of qelsdk_errors.h. A
// new code needs its text at the same position.
constexpr const char *kResultTexts[] = {
    "QELSDK call is finished with success",
    "QELSDK call is failed with unspecified reason",
    "QELSDK failed because can't allocate enough memory",
    "QELSDK failed because can't open file",
    "QELSDK failed because can't write to file",
    "QELSDK failed because can't read file data. File is incomplete or truncated",
    "QELSDK failed because specified stat file isn't in QELSDK format",
    "QELSDK failed because one of parameters has not valid format",
    "QELSDK failed because one of the stat files is locked",
    "QELSDK failed because one of files has zero length",
    "QELSDK failed because one of sequence of calls is wrong",
    "QELSDK failed because can't close file for some reason",
    "QELSDK failed because timeout is exhausted",
    "QELSDK failed on waiting IO completion",
    "QELSDK stat file or table are empty",
    "QELSDK call is finished with success, but code is alternative for further treatment",
    "QELSDK failed because input data doesn't follow email format",
    "QELSDK failed and need to break current operation",
};

// Indexed by the negated decoder code: entry 5 belongs to QELSDK_EDEC_BOUNDARY (-5). The table
// ends at QELSDK_EDEC_INVPARAM (-14); for the codes beyond it, -15 and -16,
// qelsdk_decode_strerror() returns null.
constexpr const char *kDecodeTexts[] = {
    "QELSDK decoder function finished successfuly",
    "QELSDK decoder failed because no space left in decoder output buffer",
    "QELSDK decoder failed because of unspecified internal error",
    "QELSDK decoder failed because of unspecified external error",
    "QELSDK decoder failed because not enough input data for decoding",
    "QELSDK decoder detected boundary",
    "QELSDK decoder failed because of padding occured in current base64 part",
    "QELSDK decoder failed because of ivalid symbol or padding for base64",
    "QELSDK decoder failed because of troubles with charset or its length, used for rfc2047",
    "QELSDK decoder failed because of invalid encoding",
    "QELSDK decoder failed because can't allocate enough memory",
    "QELSDK decoder failed because of invalid symbol in current quoted-printable part",
    "QELSDK decoder failed because of converter failed",
    "QELSDK decoder failed because of an error in format of encoded part",
    "QELSDK decoder failed because of one or more input parameters are invalid",
};

// These two checks catch a missing or surplus text at build time. They compare counts alone, so
// two swapped texts would still compile.
static_assert(sizeof(kResultTexts) / sizeof(kResultTexts[0]) == QELSDK_BREAK + 1);
static_assert(sizeof(kDecodeTexts) / sizeof(kDecodeTexts[0]) == -QELSDK_EDEC_INVPARAM + 1);

// The handle that receives log lines as statistics records.
std::atomic<qel_sdk *> g_mstat_handle{nullptr};
// Posting a log line may itself log; such lines are not posted again.
thread_local bool t_in_mstatlog = false;

// ---------------------------------------------------------------------------
// Converter cache callbacks

int IconvKeyCompare(void *, const void *k1, uint16_t l1, const void *k2, uint16_t l2) {
  // The result says only equal (0) or different (1) and gives no ordering. Comparing the lengths
  // first also ensures that memcmp reads no further than either key reaches.
  if (l1 != l2) return 1;
  // Two empty keys are equal without calling memcmp, whose pointers must be valid even for a
  // length of zero.
  return (l1 == 0 || std::memcmp(k1, k2, l1) == 0) ? 0 : 1;
}

// Closes every idle converter of the entry and empties its name.
void IconvKeyRelease(void *, void *, PSTAT_HASHITEM item) {
  // The entry lives inside the hash item, so only the converter nodes hanging off it are freed
  // here, not the entry itself.
  auto *entry = static_cast<mp_iconv *>(SHASH_ITEM_DATA(item));
  mp_iconv_item *node = entry->head;
  while (node != nullptr) {
    // The link has to be read before the node is freed.
    mp_iconv_item *next = node->next;
    iconv_close(node->converter);
    std::free(node);
    node = next;
  }
  // An item that is used again must not lead to the freed nodes or match under its old name.
  entry->head = nullptr;
  entry->charset[0] = '\0';
}

// ---------------------------------------------------------------------------
// The obfuscation-scanner pool: one obfuscation scanner per message scanner,
// re-scanning token text for disguised domains and phone numbers.

// Hands the token callbacks and the truncation flag to the obfuscation pool.
void ObfuscationPoolConfigure(qel_sdk *h) {
  // There is no pool when the handle was created for zero scanners. The setters in this file only
  // write to the handle, and qelsdk_prepare() calls this function once, so callbacks and the
  // truncation flag have to be set before preparation to reach the pool this way.
  if (h->obf_scanners == nullptr) return;
  obf_set_token_callback(h->obf_scanners, h->token_callback);
  obf_set_token_callback_ext(h->obf_scanners, h->token_callback_ext);
  obf_set_truncate_domains(h->obf_scanners, h->truncate_domains);
}
void ObfuscationPoolFree(qel_sdk *h) {
  obf_close(h->obf_scanners);
  h->obf_scanners = nullptr;
}

// ---------------------------------------------------------------------------

// Builds the merge queues of every scanner of the pool: one empty queue per
// global table and the scanner's own shuffled order of visiting the tables.
int ScannersMergeInit(qel_sdk *h) {
  // A negative table count is treated as no tables.
  const unsigned n = h->tables.count > 0 ? static_cast<unsigned>(h->tables.count) : 0;
  for (int i = 0; h->scanners != nullptr && i < h->scanners_count; ++i) {
    qel_scanner *s = &h->scanners[i];
    // Queues from an earlier run are released first. Clearing the pointers at once keeps them from
    // dangling when there are no tables or an allocation fails.
    std::free(s->merge_task);
    std::free(s->merge_access);
    s->merge_task = nullptr;
    s->merge_access = nullptr;
    if (n == 0) continue;
    s->merge_task = static_cast<merge_queue *>(std::calloc(n, sizeof(merge_queue)));
    s->merge_access = static_cast<uint16_t *>(std::calloc(n, sizeof(uint16_t)));
    // A scanner ends up with both arrays or with neither. Scanners handled before the failure keep
    // theirs.
    if (s->merge_task == nullptr || s->merge_access == nullptr) {
      std::free(s->merge_task);
      std::free(s->merge_access);
      s->merge_task = nullptr;
      s->merge_access = nullptr;
      return QELSDK_NMEM;
    }
    for (unsigned t = 0; t < n; ++t) {
      // An empty queue is a circular list whose head points at itself, so the zeroed memory from
      // calloc is not yet a valid queue. Because of these self-references the array must not be
      // moved or copied to another address.
      s->merge_task[t].head.pNext = &s->merge_task[t].head;
      s->merge_task[t].head.pPrev = &s->merge_task[t].head;
      s->merge_task[t].length = 0;
      // Start from the identity order 0, 1, 2 and so on, which the shuffle then permutes. The
      // indexes are 16 bits wide.
      s->merge_access[t] = static_cast<uint16_t>(t);
    }
    // The random state belongs to the scanner, so scanners with different states visit the tables
    // in different orders.
    qelsdk_shuffle_merge_access(s->merge_access, n, &s->rand_state);
  }
  return QELSDK_OK;
}

// Shared rule of the four save-top setters.
int SetSavingTop(const qel_table_list &list, unsigned krecords, unsigned top, unsigned *field) {
  // Checks a requested total against the table capacity and stores it. Before the tables exist the
  // field holds the total as given; once they exist it holds the share of one table.
  // qelsdk_prepare() runs the stored totals through here again to make that change.
  const uint64_t n = list.count > 0 ? static_cast<uint64_t>(list.count) : 0;
  uint64_t a;
  if (n > 0 && list.tables != nullptr) {
    // The first table's size stands for all of them, so the tables are taken to be equally large.
    // The 64-bit product cannot wrap for 32-bit factors.
    a = n * list.tables[0].stat_hash.nMaxHashSize;
  } else {
    // Without tables the capacity comes from the configured size: 64 krecords allow a top of up to
    // 65536.
    a = static_cast<uint64_t>(krecords) * 1024u;
  }
  // A refused value leaves the field as it was.
  if (top > a) return QELSDK_INVPARAM;
  // With no capacity the check above lets only 0 through. The share per table is rounded up so
  // that the tables together cover the requested total: a top of 1000 over 3 tables gives (1000 +
  // 2) / 3 = 334 each.
  if (a == 0) {
    *field = 0;
  } else if (n > 0) {
    *field = static_cast<unsigned>((top + n - 1) / n);
  } else {
    *field = top;
  }
  return QELSDK_OK;
}

bool LowerCasedType(int type) {
  // The range test depends on the numeric order of the token type constants: a type inserted
  // between THEMONEY and THELatinDigit would be lower-cased too.
  return type == THEFIELD || type == THEXWORD || type == THENoneSpNum ||
         (type >= THEMONEY && type <= THELatinDigit) || type == THEXNUMBER;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Internal helpers

unsigned qelsdk_processor_count(const char *cpuinfo_path) {
  // Counts the lines that begin with "processor". A null path, a file that cannot be opened and a
  // file without such lines all leave the count at 0, which is reported as 4.
  unsigned count = 0;
  FILE *f = cpuinfo_path != nullptr ? std::fopen(cpuinfo_path, "r") : nullptr;
  if (f != nullptr) {
    char line[256];
    while (std::fgets(line, 255, f) != nullptr) {
      if (std::strncmp(line, "processor", 9) == 0) ++count;
    }
    std::fclose(f);
  }
  return count == 0 ? 4 : count;
}

// Builds the table first and the mutex second, and undoes the table if the mutex fails, so a
// failed call leaves nothing half built. A non-null iconv_hash.items is the sign used elsewhere
// that the cache exists.
int qelsdk_iconv_cache_init(qel_sdk *h) {
  if (h == nullptr) return QELSDK_FAIL;
  // The item data area is made at least as large as mp_iconv, because IconvKeyRelease() treats it
  // as one.
  if (shash_init(&h->iconv_hash, QELSDK_ICONV_CACHE_SIZE,
                 std::max<int>(QELSDK_ICONV_ENTRY_DATA_LEN, sizeof(mp_iconv)), IconvKeyCompare,
                 IconvKeyRelease, 0) != 0) {
    // Zeroing guarantees that items is null, so qelsdk_iconv_cache_destroy() will not touch a
    // table or mutex that was not set up.
    std::memset(&h->iconv_hash, 0, sizeof(h->iconv_hash));
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL, "%s", "");
    return QELSDK_FAIL;
  }
  h->iconv_hash.owner = h;
  if (qelsdk_mutex_init(&h->iconv_hash_mutex) != QELSDK_OK) {
    shash_destroy(&h->iconv_hash);
    std::memset(&h->iconv_hash, 0, sizeof(h->iconv_hash));
    QELSDK_ERROR(kSrc, __func__, __LINE__, errno, QELSDK_FAIL, "%s", "");
    return QELSDK_FAIL;
  }
  return QELSDK_OK;
}

void qelsdk_iconv_cache_destroy(qel_sdk *h) {
  // The cache and its mutex exist together: the mutex is initialised only
  // after the table was built, and the table is dropped if that fails.
  if (h == nullptr || h->iconv_hash.items == nullptr) return;
  shash_destroy(&h->iconv_hash);
  // With items null again, a repeated call returns at the check above and does not destroy the
  // mutex a second time.
  std::memset(&h->iconv_hash, 0, sizeof(h->iconv_hash));
  qelsdk_mutex_destroy(&h->iconv_hash_mutex);
}

// Permutes the array in place by random swaps, so a list that names each table once still does so
// afterwards. The generator state is written back at the end, and the next call continues the
// sequence instead of repeating it.
void qelsdk_shuffle_merge_access(uint16_t *access, unsigned n, unsigned *rand_state) {
  if (access == nullptr || rand_state == nullptr) return;
  // Holds for n of 2 or more. Smaller arrays have nothing to shuffle, and n = 1 would make the
  // modulus n - 1 below zero. The 64-bit factor keeps 3 * n from wrapping.
  if (!(3ull * n > 3)) return;
  // Three swaps for every four entries, rounded down: n = 8 gives 6 and n = 2 gives 1.
  const unsigned swaps = static_cast<unsigned>((3ull * n) / 4);
  unsigned state = *rand_state;
  for (unsigned i = 0; i < swaps; ++i) {
    // A linear congruential step kept to 31 bits. With n = 8 and a starting state of 0, the first
    // state is 12345 and a = 12345 % 7 = 4; the second is 1406932606 and b = 2, so entries 4 and 2
    // change places.
    state = (state * 1103515245u + 12345u) & 0x7fffffffu;
    unsigned a = state % (n - 1);
    state = (state * 1103515245u + 12345u) & 0x7fffffffu;
    unsigned b = state % (n - 1);
    if (a != b) std::swap(access[a], access[b]);
  }
  *rand_state = state;
}

// Formats a log message and counts it as one THERROR token in the statistics of the registered
// handle. Without a registered handle the line is dropped.
void qelsdk_mstatlog(const char *format, va_list args) {
  // The acquire load pairs with the release store in qelsdk_mstatlog_init(), so this thread sees
  // the handle as it was set up before registration.
  qel_sdk *h = g_mstat_handle.load(std::memory_order_acquire);
  if (h == nullptr || format == nullptr || t_in_mstatlog) return;
  // The local tables are looked at only when local selection is on and the selection for this
  // feature type answers QELSDK_PASS.
  bool local = h->select_local &&
               qelsdk_select_local_stats(h, static_cast<QELSDK_FEATURE_TYPE>(
                                                THERROR - QELSDK_FEATURE_TYPE_OFFSET)) ==
                   QELSDK_PASS;
  const qel_table_list &list = local ? h->local_table : h->tables;
  if (list.count <= 0 || list.tables == nullptr) {
    // A handle without tables cannot count anything, so it is unregistered and later lines stop at
    // the first check. The exchange succeeds only while h is still registered, which protects a
    // handle that another thread has registered meanwhile.
    qel_sdk *expected = h;
    g_mstat_handle.compare_exchange_strong(expected, nullptr);
    return;
  }
  char line[kLogLineBytes];
  va_list copy;
  // Formatting consumes an argument list, so a copy is used and the caller can still read its own.
  va_copy(copy, args);
  // The return value is the length the full message would have had, which can exceed the buffer.
  // It therefore serves only as an error check, and the length is measured from the stored text.
  int n = vsnprintf(line, sizeof(line), format, copy);
  va_end(copy);
  if (n < 0) return;
  // A line longer than a statistics token is refused by the external-value
  // path (7) and so not counted: a cut line would merge different messages
  // that share their first 1023 bytes into one record.
  const size_t len = std::strlen(line);
  // The rest of the value stays zero; the record is one occurrence of the message.
  stat_value value;
  std::memset(&value, 0, sizeof(value));
  value.cnt.total = 1;
  // The flag is per thread: it stops recursion here while lines logged by other threads are still
  // posted. It must be cleared again after the call, or this thread would post no more lines.
  t_in_mstatlog = true;
  // A busy table skips the line instead of waiting.
  qelsdk_process_ext_value_int(h, THERROR, line, static_cast<int>(len), &value, nullptr, nullptr,
                               nullptr, 1);
  t_in_mstatlog = false;
}

// ---------------------------------------------------------------------------
// Creation and teardown

QELSDK qelsdk_init(int max_scanners) {
  // Fields not assigned below, such as callbacks, maps and save tops, start as zero or null thanks
  // to calloc. Several functions here rely on that to tell what has been set up.
  auto *h = static_cast<qel_sdk *>(std::calloc(1, sizeof(qel_sdk)));
  if (h == nullptr) return nullptr;
  h->scanners_count = max_scanners;
  // In units of 1024, so 65536 records by default, and 8192 for the local size below.
  h->krecords = 64;
  h->local_krecords = 8;
  h->unranged = 8;
  h->scanner_krecords = 8;
  h->skip_ordinary = 1;
  h->select_local = 0;
  h->body_buf_hard_limit = 0;
  h->body_buf_soft_limit = 0;
  h->userdata_length = 0;
  h->userdata_save_length = 0;
  // The smaller of the scanner and processor counts: 16 scanners on 4 processors give 4.
  // qelsdk_set_table_concurrency() can replace it.
  h->concurrency = std::min(static_cast<unsigned>(max_scanners),
                            qelsdk_processor_count("/proc/cpuinfo"));
  h->save_on_overflow = 0;
  h->save_on_local_overflow = 0;
  // Zero means no phrases: qelsdk_prepare() skips the phrase rings until a count is set.
  h->lexemes_in_phrase = 0;
  h->lexemes_low_bound = 2;
  h->terminate_on_skip = 1;
  h->ignore_udl_flag = 0;
  h->msg_freq_of_feature = 1;
  h->truncate_domains = 1;
  h->try_lock = 0;
  h->charsets = nullptr;
  h->charset_action = -1;
  h->parse_nested_recv = 0;
  h->msg_limit = 0;
  h->vertical = 1;
  return h;
}

int qelsdk_prepare(QELSDK h) {
  // Settings come first, then this call. A failing step returns at once and leaves the earlier
  // results in the handle, where qelsdk_close() releases them. Once the converter cache exists,
  // calling again after a failure gives QELSDK_WRONGSEQ, so a failed handle has to be closed and
  // created anew.
  if (h == nullptr) return QELSDK_INVPARAM;
  // A second call would build everything again over the first set-up,
  // leaking it and re-initialising mutexes in use.
  if (h->iconv_hash.items != nullptr) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_WRONGSEQ, "qelsdk_prepare() called twice");
    return QELSDK_WRONGSEQ;
  }
  // 1. Charset-converter cache.
  if (qelsdk_iconv_cache_init(h) != QELSDK_OK) return QELSDK_FAIL;
  // 2. Obfuscation-scanner pool.
  if (h->scanners_count != 0) {
    h->obf_scanners = obf_init(h->scanners_count);
    if (h->obf_scanners == nullptr) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_FAIL, "obf_init() returned error");
      return QELSDK_FAIL;
    }
  }
  // 3. Token callbacks and domain truncation for the obfuscation pool.
  ObfuscationPoolConfigure(h);
  // 4. Message-scanner pool.
  if (h->scanners_count != 0) {
    if (qelsdk_scanners_init(h) == nullptr) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, QELSDK_FAIL,
                   "qelsdk_scanners_init() returned error");
      return QELSDK_FAIL;
    }
  }
  // 5. Statistics tables.
  if (h->krecords != 0 || (h->select_local && h->local_krecords != 0)) {
    // A global size alone is enough to get here, while a local size counts only with local
    // selection on. If neither applies the table counts stay zero and the next step clears the
    // tops.
    int rc = qelsdk_table_init(h);
    if (rc != QELSDK_OK) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "qelsdk_init_table() returned error");
      return rc;
    }
  }
  // 6. Save tops per table.
  if (h->tables.count > 0) {
    // The stored tops are still totals at this point. Now that the number of tables is known, they
    // become shares: a total of 1000 over 4 tables turns into 250.
    qelsdk_set_saving_top(h, h->top_records);
    qelsdk_set_saving_top2(h, h->top2_records);
  } else {
    // A negative count is brought to 0 as well, so later code sees one form of "no tables".
    h->tables.count = 0;
    h->top_records = 0;
    h->top2_records = 0;
  }
  if (h->local_table.count > 0) {
    qelsdk_set_local_saving_top(h, h->top_local_records);
    qelsdk_set_local_saving_top2(h, h->top2_local_records);
  } else {
    h->local_table.count = 0;
    h->top_local_records = 0;
    h->top2_local_records = 0;
  }
  // 7. Merge queues of every scanner.
  if (ScannersMergeInit(h) != QELSDK_OK) {
    QELSDK_ERROR(kSrc, __func__, __LINE__, ENOMEM, QELSDK_NMEM,
                 "scanners initializing after qelsdk_init_table() return error");
    QELSDK_ERROR(kSrc, __func__, __LINE__, ENOMEM, QELSDK_NMEM,
                 "qelsdk_scanners_merge_init() returned error");
    return QELSDK_NMEM;
  }
  // 8. Phrase rings.
  if (h->lexemes_in_phrase != 0) {
    int rc = qelsdk_prepare_phrase_rings(h);
    if (rc != QELSDK_OK) return rc;
  }
  return QELSDK_OK;
}

int qelsdk_close(QELSDK h) {
  // Takes the handle apart, whether or not qelsdk_prepare() was run or completed. A null handle
  // counts as already closed.
  if (h == nullptr) return QELSDK_OK;
  // The log hook goes first, so that log lines arriving from now on no longer find a handle whose
  // tables are about to go.
  qelsdk_mstatlog_deinit(h);
  // The thread has to stop before the tables are destroyed.
  qelsdk_stop_savecalc_thread(h);
  qelsdk_table_destroy(h);
  qelsdk_scanners_close(h);
  if (h->filter.filter_close != nullptr) h->filter.filter_close();
  qelsdk_iconv_cache_destroy(h);
  ObfuscationPoolFree(h);
  if (h->charsets != nullptr) qelsdk_destroy_charset_list(h);
  qelsdk_unload_default_transport_io(h);
  // The input maps belong to the handle. The output maps are not released here, so they stay the
  // caller's.
  std::free(h->maps.table_input_map);
  std::free(h->maps.local_table_input_map);
  // The handle owns this map only while local selection is on, the same condition that
  // qelsdk_set_select_local_map() uses.
  if (h->select_local) std::free(h->maps.select_local_map);
  std::free(h);
  return QELSDK_OK;
}

unsigned qelsdk_version(void) { return kVersion; }

unsigned qelsdk_rev(void) { return kRevision; }

const char *qelsdk_strerror(int code) {
  // The cast turns a negative code into a very large number, so one comparison rejects both ends:
  // -1 becomes 4294967295 and gives null.
  unsigned u = static_cast<unsigned>(code);
  return u <= QELSDK_BREAK ? kResultTexts[u] : nullptr;
}

const char *qelsdk_decode_strerror(int code) {
  // The absolute value, taken without overflowing on INT_MIN.
  unsigned u = code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code);
  // The sign does not matter: -7 and 7 give the same text. Codes past the table give null, so
  // callers must be ready for that.
  return u < sizeof(kDecodeTexts) / sizeof(kDecodeTexts[0]) ? kDecodeTexts[u] : nullptr;
}

// ---------------------------------------------------------------------------
// Settings

int qelsdk_set_table_size(QELSDK h, unsigned krecords) {
  if (h == nullptr) return QELSDK_INVPARAM;
  // The lower limit is the unranged record count in whole units of 1024: the default 8 gives 0,
  // while 5000 would give 4 and refuse 3. A refused size leaves the old one in force.
  if (krecords > kMaxKrecords || krecords < h->unranged / 1024) return QELSDK_INVPARAM;
  h->krecords = krecords;
  return QELSDK_OK;
}
unsigned qelsdk_get_table_size(QELSDK h) { return h != nullptr ? h->krecords : 0; }

int qelsdk_set_local_table_size(QELSDK h, unsigned krecords) {
  if (h == nullptr) return QELSDK_INVPARAM;
  if (krecords > kMaxKrecords || krecords < h->local_unranged / 1024) return QELSDK_INVPARAM;
  h->local_krecords = krecords;
  return QELSDK_OK;
}
unsigned qelsdk_get_local_table_size(QELSDK h) { return h != nullptr ? h->local_krecords : 0; }

int qelsdk_set_table_concurrency(QELSDK h, unsigned n) {
  if (h == nullptr) return QELSDK_INVPARAM;
  h->concurrency = n;
  return QELSDK_OK;
}
unsigned qelsdk_get_table_concurrency(QELSDK h) { return h != nullptr ? h->concurrency : 0; }

void qelsdk_set_select_local(QELSDK h, int flag) {
  // The flag also decides ownership of the local-selection map, since replacing or closing frees
  // that map only while the flag is nonzero. Changing the flag with a map already stored changes
  // who has to free it.
  if (h != nullptr) h->select_local = flag;
}

// The handle owns the input maps and, with local selection on, the
// local-selection map: a map it owns is freed when another replaces it.
void qelsdk_set_select_local_map(QELSDK h, feature_map *map) {
  // A null map is ignored, so this call cannot remove a map that is already stored.
  if (h == nullptr || map == nullptr) return;
  // Passing the stored map again must not free it, as it stays in use.
  if (h->select_local && h->maps.select_local_map != map) std::free(h->maps.select_local_map);
  h->maps.select_local_map = map;
}

int qelsdk_set_scanner_table(QELSDK h, unsigned krecords) {
  if (h == nullptr || krecords > kMaxKrecords) return QELSDK_INVPARAM;
  h->scanner_krecords = krecords;
  return QELSDK_OK;
}
unsigned qelsdk_get_scanner_table(QELSDK h) { return h != nullptr ? h->scanner_krecords : 0; }

void qelsdk_set_init_skip_ordinary(QELSDK h, int skip) {
  if (h != nullptr) h->skip_ordinary = skip;
}
int qelsdk_get_init_skip_ordinary(QELSDK h) { return h != nullptr ? h->skip_ordinary : 0; }

int qelsdk_set_scanner_last_range(QELSDK h, int n) {
  // Out-of-range values are refused rather than clamped, and the earlier setting stays.
  if (h == nullptr || n < kMinLastRange || n > kMaxLastRange) return QELSDK_INVPARAM;
  h->scanner_last_range = static_cast<uint16_t>(n);
  return QELSDK_OK;
}

int qelsdk_set_global_last_range(QELSDK h, int n) {
  if (h == nullptr || n < kMinLastRange || n > kMaxLastRange) return QELSDK_INVPARAM;
  h->global_last_range = static_cast<uint16_t>(n);
  return QELSDK_OK;
}

unsigned qelsdk_get_scanner_last_range(QELSDK h) {
  // Zero also means that no range was set, because the setter accepts nothing below 6.
  return h != nullptr ? h->scanner_last_range : 0;
}
// Returns what qelsdk_set_global_last_range() stored.
unsigned qelsdk_get_global_max_ranges(QELSDK h) { return h != nullptr ? h->global_last_range : 0; }

int qelsdk_set_target_throughput(QELSDK h, unsigned target) {
  if (h == nullptr || target > kMaxTargetThroughput) return QELSDK_INVPARAM;
  h->target_throughput = target;
  return QELSDK_OK;
}

int qelsdk_set_saving_top(QELSDK h, unsigned top) {
  if (h == nullptr) return QELSDK_INVPARAM;
  // The argument is a total over all tables, before and after preparation alike. After preparation
  // the field holds a share per table, so a value read from it must not be passed back in as a
  // total.
  return SetSavingTop(h->tables, h->krecords, top, &h->top_records);
}
int qelsdk_set_saving_top2(QELSDK h, unsigned top) {
  if (h == nullptr) return QELSDK_INVPARAM;
  return SetSavingTop(h->tables, h->krecords, top, &h->top2_records);
}
int qelsdk_set_local_saving_top(QELSDK h, unsigned top) {
  if (h == nullptr) return QELSDK_INVPARAM;
  // Checked against the local tables, or against the local size while there are none.
  return SetSavingTop(h->local_table, h->local_krecords, top, &h->top_local_records);
}
int qelsdk_set_local_saving_top2(QELSDK h, unsigned top) {
  if (h == nullptr) return QELSDK_INVPARAM;
  return SetSavingTop(h->local_table, h->local_krecords, top, &h->top2_local_records);
}

void qelsdk_set_saving_threshold(QELSDK h, unsigned threshold) {
  if (h != nullptr) h->weight_threshold = threshold;
}
void qelsdk_set_local_saving_threshold(QELSDK h, unsigned threshold) {
  if (h != nullptr) h->local_weight_threshold = threshold;
}
void qelsdk_save_on_overflow(QELSDK h, int flag) {
  if (h != nullptr) h->save_on_overflow = flag;
}
void qelsdk_save_on_local_overflow(QELSDK h, int flag) {
  if (h != nullptr) h->save_on_local_overflow = flag;
}
void qelsdk_set_featureway_counting(QELSDK h, int flag) {
  if (h != nullptr) h->msg_freq_of_feature = flag;
}

int qelsdk_set_userdata_length(QELSDK h, unsigned len) {
  if (h == nullptr) return QELSDK_INVPARAM;
  // The save length follows the full length, so setting the length again discards a shorter save
  // length chosen earlier.
  h->userdata_length = len;
  h->userdata_save_length = len;
  return QELSDK_OK;
}

int qelsdk_set_userdata_save_length(QELSDK h, unsigned len) {
  // No more can be saved than is kept. The full length must be set first, because it starts at 0
  // and would let only 0 pass.
  if (h == nullptr || len > h->userdata_length) return QELSDK_INVPARAM;
  h->userdata_save_length = len;
  return QELSDK_OK;
}

void qelsdk_ignore_userdata_length(QELSDK h, int flag) {
  if (h != nullptr) h->ignore_udl_flag = flag;
}
void qelsdk_set_load_context(QELSDK h, void *context) {
  // The context pointers are stored as given and qelsdk_close() does not free them, so they remain
  // the caller's to manage.
  if (h != nullptr) h->load_context = context;
}
void qelsdk_set_save_context(QELSDK h, void *context) {
  if (h != nullptr) h->save_context = context;
}
void qelsdk_set_user_context(QELSDK h, void *context) {
  if (h != nullptr) h->ucontext = context;
}
void *qelsdk_get_user_context(QELSDK h) { return h != nullptr ? h->ucontext : nullptr; }

void *qelsdk_get_scanner_ucontext(QELSDK_SCANNER scanner) {
  // This is the scanner's own context field, separate from the one qelsdk_get_user_context()
  // returns for the handle.
  return scanner != nullptr ? scanner->ucontext : nullptr;
}

void qelsdk_set_token_low_case(QELSDK h, int flag) {
  if (h != nullptr) h->lower_token = flag;
}

int qelsdk_set_truncate_domains(QELSDK h, int flag) {
  if (h == nullptr) return QELSDK_INVPARAM;
  h->truncate_domains = flag != 0 ? 1 : 0;
  return QELSDK_OK;
}

void qelsdk_set_body_buffer_limits(QELSDK h, unsigned hard, unsigned soft) {
  if (h == nullptr) return;
  h->body_buf_hard_limit = hard;
  h->body_buf_soft_limit = soft;
}

int qelsdk_set_trylock(QELSDK h, unsigned v) {
  if (h == nullptr || v > 1) return QELSDK_INVPARAM;
  h->try_lock = v;
  return QELSDK_OK;
}

void qelsdk_set_parse_nested_recv(QELSDK h, int flag) {
  if (h != nullptr) h->parse_nested_recv = flag;
}
int qelsdk_get_parse_nexted_recv(QELSDK h) { return h != nullptr ? h->parse_nested_recv : 0; }

void qelsdk_set_max_msg_boundary(QELSDK h, int limit) {
  if (h != nullptr) h->msg_limit = limit;
}
void qelsdk_set_vertical(QELSDK h, int flag) {
  if (h != nullptr) h->vertical = flag;
}
void qelsdk_set_terminate_on_skip(QELSDK h, int flag) {
  if (h != nullptr) h->terminate_on_skip = flag;
}

int qelsdk_set_phrase_token_count(QELSDK h, unsigned n) {
  // A phrase needs at least two tokens. Zero is refused too, so phrases cannot be switched off
  // again here, and the count must be set before qelsdk_prepare() for that call to build the
  // rings.
  if (h == nullptr || n < 2) return QELSDK_INVPARAM;
  h->lexemes_in_phrase = n;
  return QELSDK_OK;
}
int qelsdk_set_phrase_low_bound(QELSDK h, unsigned n) {
  if (h == nullptr || n < 2) return QELSDK_INVPARAM;
  h->lexemes_low_bound = n;
  return QELSDK_OK;
}
unsigned qelsdk_get_phrase_token_count(QELSDK h) {
  return h != nullptr ? h->lexemes_in_phrase : 0;
}
unsigned qelsdk_get_phrase_low_bound(QELSDK h) { return h != nullptr ? h->lexemes_low_bound : 0; }

void qelsdk_set_stat_filters(QELSDK h, feature_map *in, feature_map *out) {
  if (h == nullptr) return;
  // The handle takes over the input map and frees the one it replaces, unless it is the same map.
  // A null input map thus frees and removes the current one. The output map is only referenced.
  if (h->maps.table_input_map != in) std::free(h->maps.table_input_map);
  h->maps.table_input_map = in;
  h->maps.table_output_map = out;
}
void qelsdk_set_local_stat_filters(QELSDK h, feature_map *in, feature_map *out) {
  if (h == nullptr) return;
  if (h->maps.local_table_input_map != in) std::free(h->maps.local_table_input_map);
  h->maps.local_table_input_map = in;
  h->maps.local_table_output_map = out;
}
void qelsdk_set_statout2_filter(QELSDK h, feature_map *out2) {
  // Stored by reference; neither this setter nor qelsdk_close() frees it.
  if (h != nullptr) h->maps.table_output2_map = out2;
}
void qelsdk_set_local_statout2_filter(QELSDK h, feature_map *out2) {
  if (h != nullptr) h->maps.local_table_output2_map = out2;
}

int qelsdk_reset_charset_list(QELSDK h) { return qelsdk_destroy_charset_list(h); }
int qelsdk_set_denied_charset_list(QELSDK h, const char *list) {
  return qelsdk_create_denied_charset_list(h, list);
}
int qelsdk_set_allowed_charset_list(QELSDK h, const char *list) {
  return qelsdk_create_allowed_charset_list(h, list);
}

QELSDK_URL_ATTRS *qelsdk_get_url_attrs(QELSDK_SCANNER scanner) {
  // Points into the scanner itself, so it must not be freed and is valid only as long as the
  // scanner is.
  return scanner != nullptr ? &scanner->url_attrs : nullptr;
}
int qelsdk_get_url_tag(QELSDK_SCANNER scanner) {
  return scanner != nullptr ? static_cast<int>(scanner->url_attrs.tag) : -1;
}

// Callback setters.
#define QELSDK_STORE_CALLBACK(setter, type, field) \
  void setter(QELSDK h, type cb) {                 \
    if (h != nullptr) h->field = cb;               \
  }
QELSDK_STORE_CALLBACK(qelsdk_set_body_callback, QELSDK_BODY_CALLBACK, body_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_chunk_callback, QELSDK_BODY_CHUNK_CALLBACK, body_chunk_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_utf8chunk_callback, QELSDK_BODY_UTF8CHUNK_CALLBACK,
                      body_utf8chunk_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_field_chunk_callback, QELSDK_FIELD_CHUNK_CALLBACK,
                      field_chunk_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_envfield_chunk_callback, QELSDK_ENVFIELD_CHUNK_CALLBACK,
                      envfield_chunk_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_token_callback, QELSDK_TOKEN_CALLBACK, token_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_token_callback_ext, QELSDK_TOKEN_CALLBACK_EXT, token_callback_ext)
QELSDK_STORE_CALLBACK(qelsdk_set_update_userdata_callback, QELSDK_UPDATE_USERDATA_CALLBACK,
                      update_userdata_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_update_rawdata_callback, QELSDK_UPDATE_RAWDATA_CALLBACK,
                      update_rawdata_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_scan_calc_weight_callback, QELSDK_SCAN_CALC_WEIGHT_CALLBACK,
                      scan_calc_weight_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_decode_err_callback, QELSDK_DECODE_ERR_CALLBACK,
                      decode_err_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_html_tag_callback, QELSDK_HTML_TAG_CALLBACK, html_tag_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_html_attr_callback, QELSDK_HTML_ATTR_CALLBACK, html_attr_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_stat_calc_weight_callback, QELSDK_STAT_CALC_WEIGHT_CALLBACK,
                      stat_calc_weight_callback)
QELSDK_STORE_CALLBACK(qelsdk_set_saving_time_callback, QELSDK_SAVING_TIME_CALLBACK,
                      saving_time_callback)
#undef QELSDK_STORE_CALLBACK

void qelsdk_set_check_tld_callback(QELSDK h, QELSDK_CHECK_TLD_CALLBACK cb, void *utldcontext) {
  if (h == nullptr) return;
  h->check_tld_callback = cb;
  h->utldcontext = utldcontext;
}

void qelsdk_set_body_filter(QELSDK h, QELSDK_FILTER_INIT_CALLBACK init,
                            QELSDK_FILTER_CLOSE_CALLBACK close,
                            QELSDK_FILTER_SUPPORT_CALLBACK support,
                            QELSDK_FILTER_START_CALLBACK start,
                            QELSDK_FILTER_CHUNK_CALLBACK next_chunk,
                            QELSDK_FILTER_FREE_CALLBACK free_fn, QELSDK_FILTER_STOP_CALLBACK stop) {
  if (h == nullptr) return;
  // The old filter is closed while its close function is still stored. The new init runs last,
  // when all the new functions are in place. Passing null for every function removes the filter.
  if (h->filter.filter_close != nullptr) h->filter.filter_close();
  h->filter.filter_init = init;
  h->filter.filter_close = close;
  h->filter.filter_support = support;
  h->filter.filter_start = start;
  h->filter.filter_next_chunk = next_chunk;
  h->filter.filter_free = free_fn;
  h->filter.filter_stop = stop;
  if (init != nullptr) init();
}

// ---------------------------------------------------------------------------
// Tokens and statistics

int qelsdk_token_type_lowered(int token_type) { return LowerCasedType(token_type) ? 1 : 0; }

// On entry *out_len is the size of the output buffer, on return the length of the text without its
// NUL. QELSDK_OK with length 0 is also the answer for types that are not lower-cased, and out is
// then left untouched; qelsdk_token_type_lowered() tells the cases apart.
int qelsdk_lower_token(int token_type, const char *text, size_t len, char *out, size_t *out_len) {
  // Tested before the pointers, so for these types the text and output may be null.
  if (!LowerCasedType(token_type)) {
    if (out_len != nullptr) *out_len = 0;
    return QELSDK_OK;
  }
  if (text == nullptr || out == nullptr || out_len == nullptr || *out_len == 0) {
    return QELSDK_INVPARAM;
  }
  // Empty input succeeds without writing to out, not even a NUL.
  if (len == 0) {
    *out_len = 0;
    return QELSDK_OK;
  }
  // One byte is kept for the NUL: a buffer of 64 leaves 63 and one of 5000 is capped to 1023. The
  // zero size refused above would wrap around here.
  size_t room = std::min(*out_len, kLowerTokenMax) - 1;
  // The length is clamped instead of cast, because a cast would keep only the low 32 bits of a
  // longer length.
  unsigned in_len = len > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(len);
  // The lower-casing writes a character only while its bytes are fewer than
  // the room it is given, so room + 1 (never more than the caller's buffer)
  // yields at most `room` bytes; the NUL goes behind them.
  int written = qelsdk_utf8_strdown(text, in_len, out, static_cast<int>(room + 1));
  // A negative result is turned into an empty string, and the call still succeeds.
  if (written < 0) written = 0;
  // This bound keeps the NUL inside the buffer. With a buffer of 1, room is 0 and only the NUL is
  // written.
  size_t n = std::min(static_cast<size_t>(written), room);
  out[n] = '\0';
  *out_len = n;
  return QELSDK_OK;
}

unsigned qelsdk_stats_count(QELSDK h) {
  // Adds up the records of the global tables; local tables are not counted.
  if (h == nullptr || h->tables.tables == nullptr) return 0;
  unsigned sum = 0;
  for (int i = 0; i < h->tables.count; ++i) {
    // The tables are locked one at a time, so the sum is not a snapshot of a single moment. A
    // table whose lock is not obtained is left out, which makes the result too low rather than an
    // error.
    StatTableLock lock(h, false, static_cast<unsigned>(i));
    if (lock.Lock() != QELSDK_OK) continue;
    sum += shash_count(&lock.table()->stat_hash);
  }
  return sum;
}

// One handle serves the whole process, and a later call replaces the earlier one. The pointer is
// not owned; qelsdk_close() withdraws it.
void qelsdk_mstatlog_init(QELSDK p) { g_mstat_handle.store(p, std::memory_order_release); }

void qelsdk_mstatlog_deinit(QELSDK p) {
  // A failed exchange overwrites its first argument, so a local copy is used. If another handle
  // has been registered since, it stays in place.
  qel_sdk *expected = p;
  g_mstat_handle.compare_exchange_strong(expected, nullptr);
}

}  // extern "C"
