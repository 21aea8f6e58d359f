// The library handle: defaults, settings, result texts, version, preparation
// and teardown, the converter cache, token lower-casing, the statistics log
// hook and the processor count (against `nproc --all`).
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "qelsdk.h"
#include "qelsdk/src/log_capture.h"
#include "qelsdk_internal.h"

namespace {

// Exercises a library handle from creation to teardown and checks both return codes and the
// handle's own fields. Most tests follow one path: qelsdk_init makes the handle, setters change
// it, qelsdk_prepare builds tables, converter cache and scanners from those settings, and the
// owning Handle closes it at scope end, even when a fatal assertion leaves the test early. The
// order matters, because some settings mean something else after prepare and a second prepare is
// refused. The log hook is shared by the whole process, so tests that install a handle there also
// take it out again.
struct HandleDeleter {
  void operator()(qel_sdk *h) const { qelsdk_close(h); }
};
using Handle = std::unique_ptr<qel_sdk, HandleDeleter>;

// Captures the library's log for the duration of a test.
class QelsdkHandle : public ::testing::Test {
 protected:
  bool Logged(const std::string &text) const { return log_.Logged(text); }
  // At error level warnings are not written, which StatisticsLogHookCountsLogLines relies on when
  // it logs a warning and expects no new record.
  qelsdk_test::LogCapture log_{QELSDK_LOG_ERROR};
};

// Parses the number the command prints. Output that does not start with a number gives 0, which
// the caller rejects before using the result as its expected count.
unsigned NprocAll() {
  const auto nproc = orlinde_test::RunCommand("nproc --all");
  unsigned n = 0;
  if (std::sscanf(nproc.out.c_str(), "%u", &n) != 1) n = 0;
  return n;
}

TEST_F(QelsdkHandle, ProcessorCountMatchesNproc) {
  const unsigned nproc = NprocAll();
  ASSERT_GT(nproc, 0u);
  EXPECT_EQ(qelsdk_processor_count("/proc/cpuinfo"), nproc);
  // A file that cannot be opened gives the fallback of 4 rather than 0 or an error.
  EXPECT_EQ(qelsdk_processor_count("/nonexistent/cpuinfo"), 4u);

  orlinde_test::TempDir dir("qelsdk_cpuinfo");
  const std::string path = dir.file("cpuinfo");
  ASSERT_TRUE(orlinde_test::WriteFile(path, ""));
  EXPECT_EQ(qelsdk_processor_count(path.c_str()), 4u) << "an empty file counts as none";
  // The 600-byte line lies between the second and third processor entries, so a reader with a
  // shorter line buffer must get past it in pieces and still find the third. The model name line
  // must not add to the count.
  ASSERT_TRUE(orlinde_test::WriteFile(path, "processor\t: 0\nmodel name\t: x\nprocessor\t: 1\n" +
                                                std::string(600, 'f') + "\nprocessor\t: 2\n"));
  EXPECT_EQ(qelsdk_processor_count(path.c_str()), 3u);

  // A request of 0 stays 0, a positive one is capped at the processor count, and -1 takes that
  // count. With 8 processors, 2 gives 2, while 100000 and -1 both give 8. The std::min keeps the
  // row for 2 right on a machine with one processor.
  struct Case {
    int max_scanners;
    unsigned want;
  } cases[] = {{0, 0}, {1, 1}, {2, std::min(2u, nproc)}, {100000, nproc}, {-1, nproc}};
  for (const Case &c : cases) {
    Handle h(qelsdk_init(c.max_scanners));
    ASSERT_TRUE(h);
    EXPECT_EQ(qelsdk_get_table_concurrency(h.get()), c.want) << "max_scanners "
                                                             << c.max_scanners;
  }
}

TEST_F(QelsdkHandle, Defaults) {
  Handle h(qelsdk_init(3));
  ASSERT_TRUE(h);
  const qel_sdk &s = *h;
  struct Field {
    const char *name;
    // Wide enough to take the unsigned fields and the -1 of charset_action without changing a
    // value.
    long long got, want;
  } fields[] = {
      {"scanners_count", s.scanners_count, 3},
      {"krecords", s.krecords, 64},
      {"local_krecords", s.local_krecords, 8},
      {"unranged", s.unranged, 8},
      {"local_unranged", s.local_unranged, 0},
      {"scanner_krecords", s.scanner_krecords, 8},
      {"skip_ordinary", s.skip_ordinary, 1},
      {"select_local", s.select_local, 0},
      {"body_buf_hard_limit", s.body_buf_hard_limit, 0},
      {"userdata_length", s.userdata_length, 0},
      {"lexemes_in_phrase", s.lexemes_in_phrase, 0},
      {"lexemes_low_bound", s.lexemes_low_bound, 2},
      {"terminate_on_skip", s.terminate_on_skip, 1},
      {"ignore_udl_flag", s.ignore_udl_flag, 0},
      {"msg_freq_of_feature", s.msg_freq_of_feature, 1},
      {"truncate_domains", s.truncate_domains, 1},
      {"try_lock", s.try_lock, 0},
      {"charset_action", s.charset_action, -1},
      {"parse_nested_recv", s.parse_nested_recv, 0},
      {"msg_limit", s.msg_limit, 0},
      {"vertical", s.vertical, 1},
      {"global_last_range", s.global_last_range, 0},
      {"scanner_last_range", s.scanner_last_range, 0},
      {"target_throughput", s.target_throughput, 0},
      {"lower_token", s.lower_token, 0},
      {"top_records", s.top_records, 0},
      {"user_io", s.stat_io.user_io, 0},
  };
  for (const Field &f : fields) EXPECT_EQ(f.got, f.want) << f.name;
  EXPECT_EQ(s.charsets, nullptr);
  // qelsdk_init(3) only records the scanner count; the scanners themselves are created by
  // qelsdk_prepare, so the pointer is still null here.
  EXPECT_EQ(s.scanners, nullptr);
  EXPECT_EQ(s.token_callback, nullptr);
  EXPECT_EQ(s.maps.table_input_map, nullptr);
  EXPECT_EQ(s.stat_io.io_fopen, nullptr);
  EXPECT_EQ(s.save_calc_thread.common.thread, static_cast<QELSDK_THREAD>(0));
}

TEST_F(QelsdkHandle, SettersCheckTheirBounds) {
  Handle h(qelsdk_init(1));
  ASSERT_TRUE(h);
  qel_sdk *p = h.get();
  struct Case {
    const char *call;
    // The setters take different parameter types. Captureless lambdas convert to this one pointer
    // type, so a single loop can run them all.
    int (*set)(qel_sdk *, long long);
    long long value;
    int want_rc;
    unsigned qel_sdk::*field;  // null for int fields checked below
    long long want_field;
  } cases[] = {
      {"table_size 131073", [](qel_sdk *x, long long v) { return qelsdk_set_table_size(x, v); },
       131073, 7, &qel_sdk::krecords, 64},
      {"table_size 131072", [](qel_sdk *x, long long v) { return qelsdk_set_table_size(x, v); },
       131072, 0, &qel_sdk::krecords, 131072},
      {"table_size 0", [](qel_sdk *x, long long v) { return qelsdk_set_table_size(x, v); }, 0, 0,
       &qel_sdk::krecords, 0},
      {"local_table_size 131073",
       [](qel_sdk *x, long long v) { return qelsdk_set_local_table_size(x, v); }, 131073, 7,
       &qel_sdk::local_krecords, 8},
      {"local_table_size 16",
       [](qel_sdk *x, long long v) { return qelsdk_set_local_table_size(x, v); }, 16, 0,
       &qel_sdk::local_krecords, 16},
      {"scanner_table 131073",
       [](qel_sdk *x, long long v) { return qelsdk_set_scanner_table(x, v); }, 131073, 7,
       &qel_sdk::scanner_krecords, 8},
      {"scanner_table 1", [](qel_sdk *x, long long v) { return qelsdk_set_scanner_table(x, v); },
       1, 0, &qel_sdk::scanner_krecords, 1},
      {"target_throughput 65536",
       [](qel_sdk *x, long long v) { return qelsdk_set_target_throughput(x, v); }, 65536, 7,
       &qel_sdk::target_throughput, 0},
      {"target_throughput 65535",
       [](qel_sdk *x, long long v) { return qelsdk_set_target_throughput(x, v); }, 65535, 0,
       &qel_sdk::target_throughput, 65535},
      {"trylock 2", [](qel_sdk *x, long long v) { return qelsdk_set_trylock(x, v); }, 2, 7,
       &qel_sdk::try_lock, 0},
      {"trylock 1", [](qel_sdk *x, long long v) { return qelsdk_set_trylock(x, v); }, 1, 0,
       &qel_sdk::try_lock, 1},
      {"phrase_token_count 1",
       [](qel_sdk *x, long long v) { return qelsdk_set_phrase_token_count(x, v); }, 1, 7,
       &qel_sdk::lexemes_in_phrase, 0},
      {"phrase_token_count 2",
       [](qel_sdk *x, long long v) { return qelsdk_set_phrase_token_count(x, v); }, 2, 0,
       &qel_sdk::lexemes_in_phrase, 2},
      {"phrase_low_bound 1",
       [](qel_sdk *x, long long v) { return qelsdk_set_phrase_low_bound(x, v); }, 1, 7,
       &qel_sdk::lexemes_low_bound, 2},
      {"phrase_low_bound 5",
       [](qel_sdk *x, long long v) { return qelsdk_set_phrase_low_bound(x, v); }, 5, 0,
       &qel_sdk::lexemes_low_bound, 5},
      {"userdata_length 12",
       [](qel_sdk *x, long long v) { return qelsdk_set_userdata_length(x, v); }, 12, 0,
       &qel_sdk::userdata_save_length, 12},
      {"userdata_save_length 13",
       [](qel_sdk *x, long long v) { return qelsdk_set_userdata_save_length(x, v); }, 13, 7,
       &qel_sdk::userdata_save_length, 12},
      {"userdata_save_length 4",
       [](qel_sdk *x, long long v) { return qelsdk_set_userdata_save_length(x, v); }, 4, 0,
       &qel_sdk::userdata_save_length, 4},
      {"table_concurrency 9",
       [](qel_sdk *x, long long v) { return qelsdk_set_table_concurrency(x, v); }, 9, 0,
       &qel_sdk::concurrency, 9},
  };
  // The rows share one handle and run in order, so a row can depend on an earlier one. Setting
  // userdata_length to 12 also sets the save length to 12, which is why a save length of 13 is
  // refused next and 4 is accepted. A refused value returns 7 and leaves the field as it was.
  for (const Case &c : cases) {
    EXPECT_EQ(c.set(p, c.value), c.want_rc) << c.call;
    // The member pointer is applied without a null check, so a new row has to name a real field.
    EXPECT_EQ(p->*c.field, c.want_field) << c.call;
  }
  // The lower bound of the table sizes is unranged / 1024.
  p->unranged = 5 * 1024;
  p->local_unranged = 3 * 1024;
  // 5120 / 1024 = 5, so 4 is refused and 5 accepted. For the local table 3072 / 1024 = 3 puts the
  // step between 2 and 3.
  EXPECT_EQ(qelsdk_set_table_size(p, 4), 7);
  EXPECT_EQ(qelsdk_set_table_size(p, 5), 0);
  EXPECT_EQ(qelsdk_set_local_table_size(p, 2), 7);
  EXPECT_EQ(qelsdk_set_local_table_size(p, 3), 0);

  // Both setters accept 6 to 4094, and the rows test each edge from both sides. The last two rows
  // are refused, so the getters after the loop must still return the 4094 stored before them.
  struct Range {
    int n;
    int want;
  } ranges[] = {{5, 7}, {6, 0}, {4094, 0}, {4095, 7}, {-1, 7}};
  for (const Range &r : ranges) {
    EXPECT_EQ(qelsdk_set_global_last_range(p, r.n), r.want) << "global " << r.n;
    EXPECT_EQ(qelsdk_set_scanner_last_range(p, r.n), r.want) << "scanner " << r.n;
  }
  EXPECT_EQ(qelsdk_get_global_max_ranges(p), 4094u);
  EXPECT_EQ(qelsdk_get_scanner_last_range(p), 4094u);

  // The call succeeds with 42 but the field reads 1, so the raw number is not what gets stored.
  EXPECT_EQ(qelsdk_set_truncate_domains(p, 42), 0);
  EXPECT_EQ(p->truncate_domains, 1);
  EXPECT_EQ(qelsdk_set_truncate_domains(p, 0), 0);
  EXPECT_EQ(p->truncate_domains, 0);
  // The hard limit is the first number and the soft limit the second; both are plain integers, so
  // the compiler would not notice a swap.
  qelsdk_set_body_buffer_limits(p, 1000, 200);
  EXPECT_EQ(p->body_buf_hard_limit, 1000u);
  EXPECT_EQ(p->body_buf_soft_limit, 200u);
  int ctx = 0;
  qelsdk_set_user_context(p, &ctx);
  EXPECT_EQ(qelsdk_get_user_context(p), &ctx);
  // The context is stored even though the callback is null.
  qelsdk_set_check_tld_callback(p, nullptr, &ctx);
  EXPECT_EQ(p->utldcontext, &ctx);
  qelsdk_set_select_local_map(p, nullptr);
  EXPECT_EQ(p->maps.select_local_map, nullptr);

  // Replacing a map the handle owns frees the old one (LeakSanitizer
  // reports it otherwise); maps that stay the caller's are not freed.
  feature_map out_map{};
  // The handle takes over the first map, so it has to come from the heap, while out_map lives on
  // the stack and must not be freed. Each setter runs twice with a fresh map so that the second
  // call finds an old one to release.
  qelsdk_set_stat_filters(p, static_cast<feature_map *>(std::calloc(1, sizeof(feature_map))),
                          &out_map);
  qelsdk_set_stat_filters(p, static_cast<feature_map *>(std::calloc(1, sizeof(feature_map))),
                          &out_map);
  qelsdk_set_local_stat_filters(p, static_cast<feature_map *>(std::calloc(1, sizeof(feature_map))),
                                &out_map);
  qelsdk_set_local_stat_filters(p, static_cast<feature_map *>(std::calloc(1, sizeof(feature_map))),
                                &out_map);
  qelsdk_set_select_local(p, 1);
  qelsdk_set_select_local_map(p, static_cast<feature_map *>(std::calloc(1, sizeof(feature_map))));
  qelsdk_set_select_local_map(p, static_cast<feature_map *>(std::calloc(1, sizeof(feature_map))));
  EXPECT_EQ(p->maps.table_output_map, &out_map);
  // out_map is declared after h and is therefore destroyed first. Without these two calls the
  // handle would still point at it when qelsdk_close runs.
  qelsdk_set_stat_filters(p, nullptr, nullptr);  // out_map is about to go
  qelsdk_set_local_stat_filters(p, nullptr, nullptr);

  // Calls that accept a null handle.
  EXPECT_EQ(qelsdk_set_userdata_length(nullptr, 1), 7);
  EXPECT_EQ(qelsdk_set_userdata_save_length(nullptr, 0), 7);
  EXPECT_EQ(qelsdk_set_phrase_token_count(nullptr, 3), 7);
  // These getters have no error code to return, so a null handle shows as 0, as a null pointer or,
  // for the URL tag, as -1. Closing a null handle counts as success.
  EXPECT_EQ(qelsdk_get_phrase_token_count(nullptr), 0u);
  EXPECT_EQ(qelsdk_get_phrase_low_bound(nullptr), 0u);
  qelsdk_set_parse_nested_recv(nullptr, 1);
  EXPECT_EQ(qelsdk_get_parse_nexted_recv(nullptr), 0);
  EXPECT_EQ(qelsdk_get_scanner_ucontext(nullptr), nullptr);
  EXPECT_EQ(qelsdk_get_url_attrs(nullptr), nullptr);
  EXPECT_EQ(qelsdk_get_url_tag(nullptr), -1);
  EXPECT_EQ(qelsdk_close(nullptr), 0);
}

TEST_F(QelsdkHandle, ResultTextsAndVersion) {
  // Collecting the texts in a set makes the size count distinct texts: two codes sharing one text
  // would leave 17 instead of 18.
  std::set<std::string> texts;
  for (int code = QELSDK_OK; code <= QELSDK_BREAK; ++code) {
    const char *t = qelsdk_strerror(code);
    ASSERT_NE(t, nullptr) << code;
    texts.insert(t);
  }
  EXPECT_EQ(texts.size(), 18u);
  EXPECT_STREQ(qelsdk_strerror(0), "QELSDK call is finished with success");
  EXPECT_STREQ(qelsdk_strerror(7), "QELSDK failed because one of parameters has not valid format");
  EXPECT_STREQ(qelsdk_strerror(17), "QELSDK failed and need to break current operation");
  // 18 is the first code past the last text. The negative codes check that the lower end is tested
  // too, before a code could serve as an index.
  EXPECT_EQ(qelsdk_strerror(18), nullptr);
  EXPECT_EQ(qelsdk_strerror(-1), nullptr);
  EXPECT_EQ(qelsdk_strerror(INT_MIN), nullptr);

  // QELSDK_EDEC_FLUSH has a name but no text, so a caller has to be ready for null even with a
  // named decoder code.
  struct Case {
    int code;
    const char *want;
  } cases[] = {
      {QELSDK_EDEC_ICONV, "QELSDK decoder failed because of converter failed"},
      {12, "QELSDK decoder failed because of converter failed"},
      {0, "QELSDK decoder function finished successfuly"},
      {QELSDK_EDEC_INVPARAM,
       "QELSDK decoder failed because of one or more input parameters are invalid"},
      {QELSDK_EDEC_FLUSH, nullptr},
      {15, nullptr},
      {INT_MIN, nullptr},
  };
  for (const Case &c : cases) {
    const char *got = qelsdk_decode_strerror(c.code);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.code;
    } else {
      EXPECT_STREQ(got, c.want) << c.code;
    }
  }
  // The number callers compare: version bytes 3, 6, 1, 0.
  EXPECT_EQ(qelsdk_version(), 50725120u);
  // 3 << 24 is 50331648, 6 << 16 is 393216 and 1 << 8 is 256, which add up to 50725120.
  EXPECT_EQ(qelsdk_version(), (3u << 24) | (6u << 16) | (1u << 8));
  EXPECT_EQ(qelsdk_rev(), 18239u);
}

// The setter stores different things at different times. Before qelsdk_prepare it keeps the total,
// which prepare then splits over the tables; afterwards it stores the share per table directly.
// Shares are rounded up, so the tables together hold at least the number asked for.
TEST_F(QelsdkHandle, SavingTopBeforeAndAfterPrepare) {
  Handle h(qelsdk_init(0));
  ASSERT_TRUE(h);
  qel_sdk *p = h.get();
  EXPECT_EQ(qelsdk_set_saving_top(p, 70000), 7) << "64 x 1024 = 65536 records";
  EXPECT_EQ(p->top_records, 0u);
  EXPECT_EQ(qelsdk_set_saving_top(p, 65536), 0);
  EXPECT_EQ(p->top_records, 65536u) << "stored whole before prepare";
  EXPECT_EQ(qelsdk_set_saving_top2(p, 1000), 0);
  // Has to come before prepare, because the number of tables that results from it is the divisor
  // for the shares checked below.
  ASSERT_EQ(qelsdk_set_table_concurrency(p, 4), 0);
  ASSERT_EQ(qelsdk_prepare(p), 0);
  ASSERT_EQ(p->tables.count, 32) << "concurrency 4, 64 K-records";
  EXPECT_EQ(p->top_records, 2048u) << "65536 / 32 tables";
  EXPECT_EQ(p->top2_records, 32u) << "ceil(1000 / 32)";
  // The limit is still the total of 65536 records, not the share of one table. The accepted 33 is
  // divided at once: ceil(33 / 32) = 2.
  EXPECT_EQ(qelsdk_set_saving_top(p, 65537), 7);
  EXPECT_EQ(qelsdk_set_saving_top(p, 33), 0);
  EXPECT_EQ(p->top_records, 2u);
  // No local tables were built, so there is nothing to divide by and the local share must stay 0.
  EXPECT_EQ(p->local_table.count, 0);
  EXPECT_EQ(p->top_local_records, 0u);
}

TEST_F(QelsdkHandle, PrepareBuildsConverterCacheAndScannerPool) {
  {
    Handle h(qelsdk_init(0));
    ASSERT_TRUE(h);
    // Size 0 leaves out the statistics tables, as the count of 0 below shows, but the converter
    // cache is built all the same.
    ASSERT_EQ(qelsdk_set_table_size(h.get(), 0), 0);
    EXPECT_EQ(qelsdk_prepare(h.get()), 0);
    const STAT_HASHTABLE &cache = h->iconv_hash;
    // ConverterCacheReleasesConverters depends on this limit: it fills 32 entries and expects the
    // next insert to evict one.
    EXPECT_EQ(cache.nMaxHashSize, 32u);
    EXPECT_EQ(cache.nHashSize, 53u);
    EXPECT_EQ(cache.range.last_range, 6);
    EXPECT_GE(cache.data_len, 72);
    EXPECT_EQ(h->tables.count, 0);
    // Has to be checked before the second qelsdk_prepare, which logs an error.
    EXPECT_TRUE(log_.lines().empty());
    // Preparing again would rebuild over live state: refused, cache kept.
    unsigned char *items = cache.items;
    EXPECT_EQ(qelsdk_prepare(h.get()), QELSDK_WRONGSEQ);
    EXPECT_EQ(h->iconv_hash.items, items);
    EXPECT_TRUE(Logged("qelsdk_prepare() called twice"));
  }
  {
    // A handle with scanners gets both pools, one obfuscation scanner per
    // message scanner, and closes cleanly.
    Handle h(qelsdk_init(2));
    ASSERT_TRUE(h);
    EXPECT_EQ(qelsdk_prepare(h.get()), 0);
    ASSERT_NE(h->scanners, nullptr);
    EXPECT_NE(h->obf_scanners, nullptr);
    // The capture still holds the line from the first block, so this looks for one message instead
    // of an empty log.
    EXPECT_FALSE(Logged("obf_init() returned error"));
    EXPECT_NE(h->scanners_head, h->scanners_tail) << "two scanners in the free ring";
  }
  EXPECT_EQ(qelsdk_prepare(nullptr), QELSDK_INVPARAM);
}

// Evicting a converter-cache entry closes its idle converters and empties
// its name; closing the handle closes the rest (checked by the leak
// sanitizer in the sanitizer build).
TEST_F(QelsdkHandle, ConverterCacheReleasesConverters) {
  Handle h(qelsdk_init(0));
  ASSERT_TRUE(h);
  ASSERT_EQ(qelsdk_set_table_size(h.get(), 0), 0);
  ASSERT_EQ(qelsdk_prepare(h.get()), 0);
  STAT_HASHTABLE *cache = &h->iconv_hash;
  // Inserts an entry of rank 1, copies the name into the item's data and pushes the given number
  // of open converters onto the front of its list. The test holds iconv_hash_mutex around all
  // calls.
  auto add_entry = [&](const std::string &name, int converters) {
    PSTAT_HASHITEM item = shash_insert(cache, const_cast<char *>(name.c_str()),
                                       static_cast<uint16_t>(name.size()), 1);
    // EXPECT is used because ASSERT expands to a plain return, which does not compile in a lambda
    // that returns a pointer.
    EXPECT_NE(item, nullptr);
    auto *entry = static_cast<mp_iconv *>(SHASH_ITEM_DATA(item));
    EXPECT_EQ(entry->head, nullptr) << "a reused slot starts without converters";
    std::snprintf(entry->charset, sizeof(entry->charset), "%s", name.c_str());
    // Moves the key to the copy inside the item, which lives as long as the entry. The name
    // argument is a temporary in these calls and is destroyed when the statement ends.
    item->pKey = entry->charset;
    for (int i = 0; i < converters; ++i) {
      // Node and converter belong to the cache once linked; the test itself does not release them.
      auto *node = static_cast<mp_iconv_item *>(std::malloc(sizeof(mp_iconv_item)));
      node->converter = iconv_open("UTF-8", name.c_str());
      // iconv_open reports failure as (iconv_t)-1, not as null.
      EXPECT_NE(node->converter, reinterpret_cast<iconv_t>(-1)) << name;
      node->next = entry->head;
      entry->head = node;
    }
    return entry;
  };
  ASSERT_EQ(qelsdk_mutex_lock(&h->iconv_hash_mutex), 0);
  mp_iconv *first = add_entry("ISO-8859-1", 2);
  // Adds 31 entries under two alternating names. That the count still reaches 32 shows that
  // shash_insert makes a new entry even for a name already present.
  for (int i = 1; i < 32; ++i) add_entry(i % 2 ? "KOI8-R" : "WINDOWS-1251", 1);
  EXPECT_EQ(shash_count(cache), 32u);
  // The 33rd entry evicts the oldest of rank 1: the first one.
  mp_iconv *reused = add_entry("CP1252", 1);
  // The same address means that the slot was recycled. add_entry has already checked that its list
  // was empty, so the eviction dropped both old converters from it.
  EXPECT_EQ(reused, first);
  EXPECT_STREQ(reused->charset, "CP1252");
  PSTAT_HASHITEM found = shash_search(cache, "CP1252", 6);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(shash_search(cache, "ISO-8859-1", 10), nullptr);
  // Released before h leaves scope and qelsdk_close tears down the cache.
  ASSERT_EQ(qelsdk_mutex_unlock(&h->iconv_hash_mutex), 0);
}

TEST_F(QelsdkHandle, LowerToken) {
  struct Case {
    int type;
    std::string text;
    size_t out_size;
    int want_rc;
    std::string want;
    // Counted in bytes, not letters: the row with two umlauts, C3 84 C3 96, expects 4.
    size_t want_len;
  } cases[] = {
      {THEXWORD, "HeLLo", 64, 0, "hello", 5},
      {THEFIELD, "Subject", 64, 0, "subject", 7},
      {THENoneSpNum, "AB12", 64, 0, "ab12", 4},
      {THEMONEY, "USD", 64, 0, "usd", 3},
      {THELatinDigit, "X9", 64, 0, "x9", 2},
      {THEXNUMBER, "0XFF", 64, 0, "0xff", 4},
      {THEXWORD, "\xC3\x84\xC3\x96", 64, 0, "\xC3\xA4\xC3\xB6", 4},
      {THEXWORD, "ABCDEFGH", 4, 0, "abc", 3},
      {THEXWORD, "", 8, 0, "", 0},
      {THEXWORD, std::string(3000, 'Q'), 5000, 0, std::string(1023, 'q'), 1023},
      {THEXWORD, "ABC", 0, 7, "", 0},
  };
  for (const Case &c : cases) {
    // There are at least nine bytes behind the pointer even when the stated size is 0, so that row
    // is refused for its size and not for a null buffer.
    std::vector<char> out(std::max<size_t>(c.out_size, 1) + 8, '#');
    // Goes in as the buffer size and comes back as the length without the terminator. Size 4
    // leaves room for three letters and the NUL, so ABCDEFGH becomes abc with length 3. A separate
    // limit of 1023 bytes applies to long tokens, even when 5000 bytes are offered.
    size_t out_len = c.out_size;
    int rc = qelsdk_lower_token(c.type, c.text.data(), c.text.size(), out.data(), &out_len);
    ASSERT_EQ(rc, c.want_rc) << "type " << c.type << " text " << c.text.substr(0, 20);
    if (rc != 0) continue;
    EXPECT_EQ(out_len, c.want_len) << "type " << c.type;
    if (c.want_len > 0) {
      EXPECT_EQ(std::string(out.data(), out_len), c.want) << "type " << c.type;
      EXPECT_EQ(out[out_len], '\0');
    }
  }
  // Other types leave the output alone and report length 0.
  char out[8] = "keep";
  size_t out_len = sizeof(out);
  // The call succeeds although nothing was written, so a caller has to look at the length and not
  // only at the return code before using the buffer.
  EXPECT_EQ(qelsdk_lower_token(4103, "WORD", 4, out, &out_len), 0);
  EXPECT_EQ(out_len, 0u);
  EXPECT_STREQ(out, "keep");
  // The call above set the length to 0, and a zero size is refused with 7 by itself. Without the
  // reset the null text would not be what is tested.
  out_len = sizeof(out);
  EXPECT_EQ(qelsdk_lower_token(THEXWORD, nullptr, 4, out, &out_len), 7);
  EXPECT_EQ(qelsdk_lower_token(THEXWORD, "A", 1, nullptr, &out_len), 7);
  EXPECT_EQ(qelsdk_lower_token(THEXWORD, "A", 1, out, nullptr), 7);
}

// Every written log line becomes a THERROR record of the installed handle;
// lines below the log level are not written and not counted.
TEST_F(QelsdkHandle, StatisticsLogHookCountsLogLines) {
  Handle h(qelsdk_init(0));
  ASSERT_TRUE(h);
  // Concurrency 1 and size 1 lead to a single table, on which the exact record counts below are
  // based.
  ASSERT_EQ(qelsdk_set_table_concurrency(h.get(), 1), 0);
  ASSERT_EQ(qelsdk_set_table_size(h.get(), 1), 0);
  ASSERT_EQ(qelsdk_prepare(h.get()), 0);
  ASSERT_EQ(h->tables.count, 1);
  EXPECT_EQ(qelsdk_stats_count(h.get()), 0u);
  // Passing the handle installs it as the hook, so error lines from here on also become records in
  // its table.
  qelsdk_syslog_open("qelsdk-hook-test", 0, h.get());
  QELSDK_ERROR("hook.c", "fn", 1, 0, 1, "first failure");
  EXPECT_EQ(qelsdk_stats_count(h.get()), 1u);
  QELSDK_ERROR("hook.c", "fn", 1, 0, 1, "first failure");
  EXPECT_EQ(qelsdk_stats_count(h.get()), 1u) << "the same line is the same record";
  // The leading 0 keeps this error out of the statistics although it is logged. The warning after
  // it is dropped for its level, so the count stays at 1.
  QELSDK_ERROR_ex(0, "hook.c", "fn", 2, 0, 1, "not for statistics");
  QELSDK_WARN("hook.c", "fn", 3, "below the level");
  EXPECT_EQ(qelsdk_stats_count(h.get()), 1u);
  qelsdk_syslog(QELSDK_LOG_ERROR, "second %s", "failure");
  EXPECT_EQ(qelsdk_stats_count(h.get()), 2u);
  // The longest statistics token is 1023 bytes: a longer line is refused,
  // not cut and counted.
  qelsdk_syslog(QELSDK_LOG_ERROR, "%s", std::string(1023, 'L').c_str());
  EXPECT_EQ(qelsdk_stats_count(h.get()), 3u);
  // Each long line uses its own letter. If one were cut to 1023 bytes and counted, it would appear
  // as a new record instead of merging with the L line.
  qelsdk_syslog(QELSDK_LOG_ERROR, "%s", std::string(1024, 'M').c_str());
  qelsdk_syslog(QELSDK_LOG_ERROR, "%s", std::string(5000, 'N').c_str());
  EXPECT_EQ(qelsdk_stats_count(h.get()), 3u);
  qelsdk_mstatlog_deinit(h.get());
  // The handle is still open and readable here; only the hook is gone, so a new text adds no
  // record.
  QELSDK_ERROR("hook.c", "fn", 4, 0, 1, "after deinit");
  EXPECT_EQ(qelsdk_stats_count(h.get()), 3u);
  // Closing the installed handle uninstalls it.
  qelsdk_mstatlog_init(h.get());
  // Closes the handle while it is installed. If qelsdk_close left it in the hook, the next error
  // line would write into freed memory; instead the line only reaches the log.
  h.reset();
  QELSDK_ERROR("hook.c", "fn", 5, 0, 1, "after close");
  EXPECT_TRUE(Logged("after close"));
}

TEST_F(QelsdkHandle, BodyFilterAndCharsetLists) {
  // Captureless lambdas cannot reach ordinary locals, so the counters are static. The reset below
  // lets the test run more than once in one process.
  static int inits = 0, closes = 0;
  inits = closes = 0;
  {
    // Lives in an inner block so that the handle is already closed when closes is checked for the
    // last time.
    Handle h(qelsdk_init(0));
    ASSERT_TRUE(h);
    auto init = [] { ++inits; };
    auto close = [] { ++closes; };
    qelsdk_set_body_filter(h.get(), init, close, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(closes, 0);
    qelsdk_set_body_filter(h.get(), init, close, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(inits, 2);
    EXPECT_EQ(closes, 1) << "the installed filter is closed first";

    EXPECT_EQ(qelsdk_set_allowed_charset_list(h.get(), "utf-8,koi8-r"), 0);
    // 0 goes with an allowed list, 1 with a denied list and -1 with no list, which is also the
    // default.
    EXPECT_EQ(h->charset_action, 0);
    ASSERT_NE(h->charsets, nullptr);
    EXPECT_EQ(qelsdk_hashtable_count(h->charsets), 2u);
    // The handle holds one kind of list at a time. Switching from allowed to denied is refused
    // with 1 until qelsdk_reset_charset_list has cleared the first list.
    EXPECT_EQ(qelsdk_set_denied_charset_list(h.get(), "big5"), 1);
    EXPECT_EQ(qelsdk_reset_charset_list(h.get()), 0);
    EXPECT_EQ(h->charset_action, -1);
    EXPECT_EQ(qelsdk_set_denied_charset_list(h.get(), "big5"), 0);
    EXPECT_EQ(h->charset_action, 1);
  }
  EXPECT_EQ(closes, 2) << "qelsdk_close closes the filter";
}

TEST(QelsdkMergeAccess, ShuffleIsAPermutationKeepingTheLastEntry) {
  for (unsigned n : {0u, 1u, 2u, 3u, 10u, 32u}) {
    std::set<std::vector<uint16_t>> orders;
    for (unsigned seed = 1; seed <= 20; ++seed) {
      std::vector<uint16_t> access(n);
      for (unsigned i = 0; i < n; ++i) access[i] = static_cast<uint16_t>(i);
      unsigned state = seed;
      qelsdk_shuffle_merge_access(access.data(), n, &state);
      // Sorting a permutation of 0 to n - 1 gives each index back at its own position, so a lost
      // or repeated entry shows up as a mismatch.
      std::vector<uint16_t> sorted = access;
      std::sort(sorted.begin(), sorted.end());
      for (unsigned i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i) << "n " << n;
      if (n > 0) {
        EXPECT_EQ(access[n - 1], n - 1) << "n " << n;
      }
      if (n <= 1) {
        EXPECT_EQ(state, seed) << "nothing drawn for n " << n;
      }
      std::vector<uint16_t> again(n);
      for (unsigned i = 0; i < n; ++i) again[i] = static_cast<uint16_t>(i);
      unsigned state2 = seed;
      qelsdk_shuffle_merge_access(again.data(), n, &state2);
      EXPECT_EQ(again, access) << "the same state gives the same order";
      orders.insert(access);
    }
    // With the last entry fixed, n = 10 leaves 9! = 362880 orders, so twenty seeds should rarely
    // collide. For n = 2 only one order is left, and n = 3 allows two, too few for the check above
    // ten.
    if (n >= 10) {
      EXPECT_GT(orders.size(), 10u) << "n " << n;
    }
    if (n <= 2) {
      EXPECT_EQ(orders.size(), 1u) << "n " << n;
    }
  }
}

}  // namespace

namespace {

// Many threads logging at once with the hook installed: a busy table skips
// a line rather than waiting, and nothing is counted twice.
TEST_F(QelsdkHandle, ConcurrentLoggingIntoTheHook) {
  Handle h(qelsdk_init(0));
  ASSERT_TRUE(h);
  ASSERT_EQ(qelsdk_set_table_concurrency(h.get(), 4), 0);
  ASSERT_EQ(qelsdk_set_table_size(h.get(), 8), 0);
  ASSERT_EQ(qelsdk_prepare(h.get()), 0);
  // Swaps the log output for a function that drops the lines, leaving the hook as the only
  // consumer that matters here.
  qelsdk_set_syslog(nullptr, nullptr, [](int, const char *, va_list) {});
  qelsdk_mstatlog_init(h.get());
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are already
    // running.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) QELSDK_ERROR("mt.c", "fn", t, 0, 1, "line %d", i);
    });
  }
  // All writers must be finished before the hook is removed and the count is read.
  for (std::thread &t : threads) t.join();
  qelsdk_mstatlog_deinit(h.get());
  unsigned n = qelsdk_stats_count(h.get());
  // Only bounds can be checked, since the number of skipped lines depends on scheduling. The
  // ceiling is 8 x 200 = 1600, one record per line.
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, static_cast<unsigned>(kThreads * kLines));
}

// The semaphore and mutex wrappers as a pool of four slots shared by sixteen
// threads: never more than four holders at once.
TEST(QelsdkThreadPool, SemaphoreBoundsConcurrentHolders) {
  QELSDK_SEM slots;
  QELSDK_MUTEX mutex;
  ASSERT_EQ(qelsdk_sem_init(&slots, 4, 4), 0);
  ASSERT_EQ(qelsdk_mutex_init(&mutex), 0);
  int holders = 0, peak = 0, total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(qelsdk_sem_wait(&slots), 0);
        qelsdk_mutex_lock(&mutex);
        // The three counters are plain ints shared by all threads, so they are touched only under
        // the mutex until the threads are joined.
        peak = std::max(peak, ++holders);
        ++total;
        qelsdk_mutex_unlock(&mutex);
        // Yields while holding the slot but not the mutex, which gives other threads the chance to
        // become holders at the same time.
        std::this_thread::yield();
        qelsdk_mutex_lock(&mutex);
        // Must come before the semaphore is posted. In the other order a woken thread could count
        // itself first and raise peak to 5 with only four slots in use.
        --holders;
        qelsdk_mutex_unlock(&mutex);
        qelsdk_sem_post(&slots);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  // An upper bound, because scheduling may never bring four holders together.
  EXPECT_LE(peak, 4);
  EXPECT_EQ(total, 16 * 50);
  qelsdk_mutex_destroy(&mutex);
  qelsdk_sem_destroy(&slots);
}

}  // namespace
