// Saving the statistics tables into files, loading files back into tables,
// and the text export of files and tables.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "common/test_util.h"
#include "qelsdk.h"
#include "qelsdk_internal.h"
#include "qelsdk_stat.h"
#include "qelsdk_stat_internal.h"
#include "qelsdk_statfile.h"
#include "qelsdk_statfile_internal.h"
#include "stat_fixture.h"

namespace {

using orlinde_test::Numbered;
using orlinde_test::TempDir;

// Feature numbers the tests pass to the library and compare with `rec.feature`. Records of kRule
// and kRaw carry heap buffers that the reader of a file frees itself (see FileTokens). kSummary
// marks the closing record of a save, which is merged into the table counters and never counts as
// an item.
constexpr uint8_t kWord = 7, kDomain = 2, kIP = 5, kRule = 88, kRaw = 106, kSummary = 97;

// The order here is total, ham, spam, while the text export prints ham, spam, total: the IP item
// added as {11, 1, 10} comes out as "1, 10, 11".
struct Counts {
  uint32_t total, ham, spam;
};

// A handle with `tables` global tables (concurrency 2 spreads keys over
// several), highest rank 40 and room for `krecords` K records.
QELSDK NewHandle(unsigned krecords = 2, unsigned concurrency = 1) {
  QELSDK h = qelsdk_init(0);
  if (h == nullptr) return nullptr;
  qelsdk_set_table_concurrency(h, concurrency);
  qelsdk_set_table_size(h, krecords);
  qelsdk_set_global_last_range(h, 40);
  // A handle that was created but not prepared still has to be closed here, because the caller
  // gets only null and has nothing left to close.
  if (qelsdk_prepare(h) != QELSDK_OK) {
    qelsdk_close(h);
    return nullptr;
  }
  return h;
}

// A handle with one table of 1K records that saves the full table to a file
// when an insert would evict.
QELSDK NewOverflowHandle() {
  QELSDK h = qelsdk_init(0);
  if (h == nullptr) return nullptr;
  qelsdk_set_table_concurrency(h, 1);
  qelsdk_set_table_size(h, 1);
  // With this switch the insert into a full table first saves that table under an "mstat" name, so
  // a test using this handle should call SetSaveDir before it fills the table. Otherwise the file
  // lands in the current directory.
  qelsdk_save_on_overflow(h, 1);
  if (qelsdk_prepare(h) != QELSDK_OK) {
    qelsdk_close(h);
    return nullptr;
  }
  return h;
}

// Makes the save thread name its files in the directory `prefix` (which
// ends in "/").
void SetSaveDir(QELSDK h, const std::string &prefix) {
  mp_save_thread *st = &h->save_calc_thread;
  // The extra byte copies the terminating null, so `filentry` is a complete string even before a
  // file name is appended.
  memcpy(st->filentry, prefix.c_str(), prefix.size() + 1);
  // `start` is the offset just behind the directory, where the generated name begins. It has to
  // match the copied prefix, including its final "/".
  st->start = static_cast<int>(prefix.size());
}

// Adds counts to (feature, token) through the increment the scanner uses.
int Add(QELSDK h, uint8_t feature, const std::string &token, Counts c,
        stat_anyext *ext = nullptr) {
  // The value starts zeroed, so the three counters set below are the only ones that grow. The
  // return value is the library's code: 0 when the counts went in, or the error of an overflow
  // save that failed.
  stat_value v{};
  v.cnt.total = c.total;
  v.cnt.ham = c.ham;
  v.cnt.spam = c.spam;
  int inserted = 0;
  return IncrLocked(h, feature, token, &v, ext, nullptr, &inserted);
}

// For a kRaw query the payload comes back in a heap buffer. A caller that passes `ext` owns that
// buffer and must free it; without `ext` it lands in `scratch` and is freed here. `scratch` starts
// zeroed, so a query that leaves it alone leads to free(nullptr), which does nothing.
bool Query(QELSDK h, uint8_t feature, const std::string &token, stat_value *v,
           stat_anyext *ext = nullptr) {
  stat_anyext scratch{};
  int rc = qelsdk_query_feature(h, feature, token.data(), static_cast<int>(token.size()), v,
                                ext != nullptr ? ext : &scratch);
  if (ext == nullptr && feature == kRaw) free(scratch.extRaw.rawdata);
  return rc == QELSDK_OK;
}

unsigned Rank(QELSDK h, uint8_t feature, const std::string &token) {
  // 9999 lies far above the highest rank of 40 set in NewHandle, so a failed call that leaves `w`
  // alone cannot pass for a real rank.
  unsigned w = 9999;
  EXPECT_EQ(qelsdk_get_feature_weight(h, feature, token.data(), static_cast<int>(token.size()), &w),
            QELSDK_OK)
      << token;
  return w;
}

std::string Slurp(FILE *f) {
  std::string s;
  // The export leaves the position at the end of what it wrote. Rewinding goes back to the start
  // and is also the repositioning that stdio requires between writing and reading the same stream.
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Record lines of a text export (the comment header left out).
std::vector<std::string> RecordLines(const std::string &s) {
  // Lines are dropped only when empty or starting with '#'. The SUMMARY line of a file export
  // therefore stays, and callers have to count it or pop it.
  std::vector<std::string> out;
  for (auto &l : orlinde_test::SplitLines(s))
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

// Tokens of the records of a statistics file, in file order.
std::vector<std::string> FileTokens(QELSDK h, const std::string &path) {
  std::vector<std::string> out;
  int err = 0;
  LOAD_STAT_HANDLE r = qelsdk_load_init(h, path.c_str(), &err);
  EXPECT_NE(r, nullptr) << "error " << err;
  if (r == nullptr) return out;
  char tok[QELSDK_STAT_MAX_TOK_LEN + 1];
  STAT_RECORD rec{};
  // The token text goes into a buffer owned by the caller, so each record overwrites the previous
  // token and it must be copied out before the next load.
  rec.token = tok;
  int ec = 0;
  // Any result other than 1 ends the loop, so the return value alone does not tell the end of the
  // file from a read error. `ec` does, and it is checked after the loop.
  while (qelsdk_load_record(r, &rec, &ec) == 1) {
    // `tok_len` includes the terminating null, as with "SUMMARY", whose seven letters have length
    // 8. Passing the length explicitly also keeps null bytes inside a token, which the four-byte
    // RULE key has.
    out.emplace_back(tok, rec.tok_len - 1u);
    if (rec.feature == kRule) free(rec.ext_value.extRule.binary);
    if (rec.feature == kRaw) free(rec.ext_value.extRaw.rawdata);
    // Clearing the extended value drops the pointers just freed, so the next record cannot hand a
    // stale one to free().
    memset(&rec.ext_value, 0, sizeof rec.ext_value);
  }
  EXPECT_EQ(ec, 0);
  qelsdk_load_finish(r, 0, 0);
  return out;
}

// Gives each test its own directory and one prepared handle. TearDown closes the handle before the
// members are destroyed, so the handle is gone by the time `dir_` is.
class SaveLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    h_ = NewHandle();
    ASSERT_NE(h_, nullptr);
    // Several tests reach straight into `tables.tables[0]` and expect to find all items there,
    // which holds only with a single table.
    ASSERT_EQ(h_->tables.count, 1);
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when the handle may still be null.
    if (h_ != nullptr) qelsdk_close(h_);
  }
  std::string Path(const std::string &n) const { return dir_.file(n); }
  bool Exists(const std::string &n) const { return access(Path(n).c_str(), F_OK) == 0; }

  QELSDK h_ = nullptr;
  TempDir dir_{"statfile_save"};
};

// A mix of features with extended values; DOMAIN counts that rank it 26.
void Fill(QELSDK h) {
  // Fill adds six distinct keys, so a plain save of them gives seven records with SUMMARY, and an
  // export of the tables gives six lines. A failed ASSERT in here only returns from Fill; the
  // calling test goes on.
  ASSERT_EQ(Add(h, kWord, "viagra", {12, 0, 0}), 0);
  ASSERT_EQ(Add(h, kWord, "hello", {15, 3, 9}), 0);
  stat_anyext ip{};
  ip.extIP.cnt.grey_invoked = 4;
  ip.extIP.cnt.grey_switched = 9;
  ip.extIP.ext_cnt.spf_passed = 2;
  ip.extIP.ext_cnt.is_sender = 1;
  ASSERT_EQ(Add(h, kIP, "192.0.2.7", {11, 1, 10}, &ip), 0);
  stat_anyext dom{};
  dom.extDom.dk_stat_ok = 5;
  dom.extDom.is_sender = 3;
  ASSERT_EQ(Add(h, kDomain, "example.org", {10, 0, 3}, &dom), 0);
  // Static storage keeps the pointer given to the library valid after Fill returns; the same holds
  // for `payload` below.
  static unsigned char blob[] = {9, 8, 7};
  stat_anyext rule{};
  rule.extRule.min = 1;
  rule.extRule.max = 50;
  rule.extRule.avg = 20;
  rule.extRule.binary = blob;
  rule.extRule.len_binary = sizeof blob;
  // The length 4 is needed because the key holds null bytes; without it the string would end after
  // its first byte. The text export shows this key as the number 1.
  ASSERT_EQ(Add(h, kRule, std::string("\x01\x00\x00\x00", 4), {13, 2, 11}, &rule), 0);
  static unsigned char payload[200];
  memset(payload, 0x41, sizeof payload);
  stat_anyext raw{};
  raw.extRaw.rawdata = payload;
  raw.extRaw.rawdata_len = sizeof payload;
  ASSERT_EQ(Add(h, kRaw, "COUNTERS", {1, 0, 0}, &raw), 0);
}

TEST_F(SaveLoadTest, SaveLoadRoundTripKeepsCounters) {
  Fill(h_);
  struct Key { uint8_t f; std::string tok; } keys[] = {
      {kWord, "viagra"}, {kWord, "hello"}, {kIP, "192.0.2.7"}, {kDomain, "example.org"},
      {kRule, std::string("\x01\x00\x00\x00", 4)}, {kRaw, "COUNTERS"}};
  std::vector<stat_value> before;
  std::vector<stat_anyext> before_ext;
  for (auto &k : keys) {
    stat_value v{};
    stat_anyext x{};
    ASSERT_TRUE(Query(h_, k.f, k.tok, &v, &x)) << k.tok;
    // The payload is freed at once, so the `rawdata` pointer copied into `before_ext` must not be
    // used later. The kRaw check below compares with the known length and fill byte instead.
    if (k.f == kRaw) free(x.extRaw.rawdata);
    before.push_back(v);
    before_ext.push_back(x);
  }
  for (const char *name : {"round.bin", "round.gz"}) {
    SCOPED_TRACE(name);
    // The three arguments after the path are purge, top and threshold. Purge 0 leaves the counters
    // of `h_` alone, so the second round saves the same values that were captured in `before`.
    ASSERT_EQ(qelsdk_calculate_save_statistics(h_, nullptr, 0, 0, 0, Path(name).c_str(), 0, 0, 0,
                                               nullptr),
              QELSDK_OK);
    // A new, empty handle for each file: whatever the queries below find can only have come from
    // that file.
    QELSDK b = NewHandle();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(qelsdk_load_statistics(b, Path(name).c_str(), nullptr, nullptr), QELSDK_OK);
    for (size_t i = 0; i < std::size(keys); ++i) {
      stat_value v{};
      stat_anyext x{};
      ASSERT_TRUE(Query(b, keys[i].f, keys[i].tok, &v, &x)) << keys[i].tok;
      EXPECT_EQ(0, memcmp(&v.cnt, &before[i].cnt, sizeof v.cnt)) << keys[i].tok;
      if (keys[i].f == kIP) {
        EXPECT_EQ(0, memcmp(&x.extIP.cnt, &before_ext[i].extIP.cnt, sizeof x.extIP.cnt));
        EXPECT_EQ(0, memcmp(&x.extIP.ext_cnt, &before_ext[i].extIP.ext_cnt, sizeof x.extIP.ext_cnt));
      } else if (keys[i].f == kDomain) {
        EXPECT_EQ(0, memcmp(&x.extDom, &before_ext[i].extDom, sizeof x.extDom));
      } else if (keys[i].f == kRaw) {
        ASSERT_EQ(x.extRaw.rawdata_len, 200u);
        EXPECT_EQ(static_cast<unsigned char *>(x.extRaw.rawdata)[199], 0x41);
        free(x.extRaw.rawdata);
      }
    }
    // The same lines come out of the file and out of the loaded tables.
    FILE *from_file = tmpfile();
    FILE *from_tables = tmpfile();
    ASSERT_EQ(qelsdk_export_statistics(b, Path(name).c_str(), from_file), QELSDK_OK);
    ASSERT_EQ(qelsdk_export_current_statistics(b, from_tables, 0), QELSDK_OK);
    std::vector<std::string> lf = RecordLines(Slurp(from_file));
    std::vector<std::string> lt = RecordLines(Slurp(from_tables));
    fclose(from_file);
    fclose(from_tables);
    ASSERT_FALSE(lf.empty());
    // rfind with position 0 matches only at the start of the string, so this is a "starts with"
    // test. The same idiom is used throughout the tests.
    EXPECT_EQ(lf.back().rfind("SUMMARY, SUMMARY, ", 0), 0u) << lf.back();
    lf.pop_back();  // the SUMMARY record is merged into the table counters
    // Both lists are sorted because the check is about the lines, not about the order in which the
    // file and the tables deliver them.
    std::sort(lf.begin(), lf.end());
    std::sort(lt.begin(), lt.end());
    EXPECT_EQ(lf, lt);
    qelsdk_close(b);
  }
}

TEST_F(SaveLoadTest, SelectionByRangeThresholdAndTop) {
  // Ranks with highest range 40: WORD T=12 -> 20, DOMAIN T=10 H=10 -> 3,
  // WORD T=5 -> 0.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Add(h_, kWord, Numbered("hi", i), {12, 0, 0}), 0);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(Add(h_, kDomain, Numbered("d", i) + ".test", {10, 10, 0}), 0);
  ASSERT_EQ(Add(h_, kWord, "zero", {5, 0, 0}), 0);
  // The expected record counts below rest on these three ranks. If the ranking changes, the test
  // stops here rather than with a confusing count later.
  ASSERT_EQ(Rank(h_, kWord, "hi0"), 20u);
  ASSERT_EQ(Rank(h_, kDomain, "d0.test"), 3u);
  ASSERT_EQ(Rank(h_, kWord, "zero"), 0u);

  // The counts follow from 10 items of rank 20, 40 of rank 3 and one of rank 0, plus SUMMARY. With
  // no limit 10 + 40 + 1 = 51; threshold 5 leaves 10 + 1 = 11; top 10 also gives 11; top 15 takes
  // five of the rank 3 items as well, so 15 + 1 = 16.
  struct Case {
    const char *name;
    unsigned top, threshold;
    size_t want_records;  // SUMMARY included
  } cases[] = {
      {"all but range 0", 0, 0, 51}, {"threshold 5", 0, 5, 11}, {"top 10", 10, 0, 11},
      {"top 15", 15, 0, 16}};
  for (const Case &c : cases) {
    const std::string p = Path(std::string(c.name) + ".bin");
    ASSERT_EQ(qelsdk_calculate_save_statistics(h_, nullptr, 0, 0, 0, p.c_str(), 0, c.top,
                                               c.threshold, nullptr),
              QELSDK_OK)
        << c.name;
    std::vector<std::string> toks = FileTokens(h_, p);
    EXPECT_EQ(toks.size(), c.want_records) << c.name;
    if (c.top == 10 || c.threshold == 5) {
      // The bound i + 1 skips the last token, which is SUMMARY. Everything before it must be a
      // "hi" item, the only ones of rank 20.
      for (size_t i = 0; i + 1 < toks.size(); ++i) {
        EXPECT_EQ(toks[i].rfind("hi", 0), 0u) << toks[i];
      }
    }
  }
  // Without purge nothing was reset.
  stat_value v{};
  ASSERT_TRUE(Query(h_, kDomain, "d7.test", &v));
  EXPECT_EQ(v.cnt.total, 10u);

  // With purge a threshold still leaves ranks 1..5 out of the file, but
  // their items are reset with the others.
  ASSERT_EQ(qelsdk_calculate_save_statistics(h_, nullptr, 0, 0, 0, Path("thr.bin").c_str(), 1, 0,
                                             5, nullptr),
            QELSDK_OK);
  EXPECT_EQ(FileTokens(h_, Path("thr.bin")).size(), 11u);
  for (const std::string tok : {"d0.test", "d39.test"}) {
    ASSERT_TRUE(Query(h_, kDomain, tok, &v));
    EXPECT_EQ(v.cnt.total, 0u) << tok << " below the threshold must be reset";
  }
  // The purge set the counters to zero, so adding the same counts again restores the totals of 12,
  // 10 and 5 for the next save.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Add(h_, kWord, Numbered("hi", i), {12, 0, 0}), 0);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(Add(h_, kDomain, Numbered("d", i) + ".test", {10, 10, 0}), 0);
  ASSERT_EQ(Add(h_, kWord, "zero", {5, 0, 0}), 0);

  // With purge and top 10 all 51 are reset, and only ten (plus SUMMARY) are
  // written.
  ASSERT_EQ(qelsdk_calculate_save_statistics(h_, nullptr, 0, 0, 0, Path("purge.bin").c_str(), 1,
                                             10, 0, nullptr),
            QELSDK_OK);
  EXPECT_EQ(FileTokens(h_, Path("purge.bin")).size(), 11u);
  // "zero" has rank 0 and is not among the top ten, yet the purge resets it too. The query still
  // finds the key, so a purge clears counts without removing items.
  for (const std::string tok : {"hi3", "zero"}) {
    ASSERT_TRUE(Query(h_, kWord, tok, &v));
    EXPECT_EQ(v.cnt.total, 0u) << tok;
  }
  ASSERT_TRUE(Query(h_, kDomain, "d39.test", &v));
  EXPECT_EQ(v.cnt.total, 0u);
  // The table's own count drops to 0 although its keys can still be queried.
  EXPECT_EQ(h_->tables.tables[0].real_stats_count, 0);
}

TEST_F(SaveLoadTest, RangeZeroOnlyWritesNothingWithoutPurge) {
  // T=3 H=3 stays in range 0, the range that a save without purge leaves out.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Add(h_, kWord, Numbered("w", i), {3, 3, 0}), 0);
  EXPECT_EQ(qelsdk_save_statistics(h_, Path("none.bin").c_str(), 0), QELSDK_OK);
  EXPECT_FALSE(Exists("none.bin")) << "a file without records must be removed";
  // With purge 1 and no limits the range 0 items are written after all: 5 items + SUMMARY = 6
  // records.
  EXPECT_EQ(qelsdk_save_statistics(h_, Path("p1.bin").c_str(), 1), QELSDK_OK);
  EXPECT_EQ(FileTokens(h_, Path("p1.bin")).size(), 6u);
}

TEST_F(SaveLoadTest, PurgeOneKeepsQuotaAndPurgeTwoDropsRanking) {
  // Capacity 2048, unranged 1K records: 1024 + 1 items keep their ranks.
  ASSERT_EQ(qelsdk_set_unranged(h_, 1), QELSDK_OK);
  ASSERT_EQ(Add(h_, kDomain, "base.test", {10, 10, 0}), 0);  // rank 3: the base range
  // 1100 is above the 1025 items that may keep their rank, so 75 must move, and still well below
  // the capacity of 2048, so no item is evicted.
  const int n = 1100;
  for (int i = 0; i < n; ++i) ASSERT_EQ(Add(h_, kWord, Numbered("q", i), {12, 0, 0}), 0);
  ASSERT_EQ(qelsdk_calculate_save_statistics(h_, nullptr, 0, 0, 0, Path("q.bin").c_str(), 1, 0, 0,
                                             nullptr),
            QELSDK_OK);
  // The expected values add up to all 1100 items (1025 + 75), so an item that ended at some third
  // rank would make one of the two checks fail.
  int kept = 0, moved = 0;
  for (int i = 0; i < n; ++i) {
    unsigned r = Rank(h_, kWord, Numbered("q", i));
    if (r == 20) ++kept;
    if (r == 3) ++moved;
  }
  EXPECT_EQ(kept, 1025);
  EXPECT_EQ(moved, n - 1025);
  EXPECT_EQ(Rank(h_, kDomain, "base.test"), 3u);

  // Purge 2 takes even the kept ranks down to 0, checked on the first, a middle and the last item.
  ASSERT_EQ(qelsdk_save_statistics(h_, Path("q2.bin").c_str(), 2), QELSDK_OK);
  for (int i : {0, 500, 1099}) EXPECT_EQ(Rank(h_, kWord, Numbered("q", i)), 0u);
}

int g_presave_calls = 0;
// QELSDK_PASS leaves the record out without making the save fail. As every record is passed over,
// the file ends up empty and is removed, while the save still returns QELSDK_OK.
int PassAll(SAVE_STAT_HANDLE, void *) { ++g_presave_calls; return QELSDK_PASS; }
// Returns an error on every call. The save hands this code on unchanged, unlike the text export,
// which turns a callback's error into QELSDK_ERRWRFILE.
int FailFirst(SAVE_STAT_HANDLE, void *) { return QELSDK_INVPARAM; }

TEST_F(SaveLoadTest, PresaveCallback) {
  Fill(h_);
  g_presave_calls = 0;
  // Purge is 1 here on purpose: only then does the unchanged total of 12 below show that records
  // passed over by the callback keep their counts.
  EXPECT_EQ(qelsdk_calculate_save_statistics(h_, PassAll, 0, 0, 0, Path("pass.bin").c_str(), 1, 0,
                                             0, nullptr),
            QELSDK_OK);
  EXPECT_GT(g_presave_calls, 0);
  EXPECT_FALSE(Exists("pass.bin"));
  stat_value v{};
  ASSERT_TRUE(Query(h_, kWord, "viagra", &v));
  EXPECT_EQ(v.cnt.total, 12u) << "a record left out by the callback is not purged";

  // The first error is what the save returns, and its file is removed.
  EXPECT_EQ(qelsdk_calculate_save_statistics(h_, FailFirst, 0, 0, 0, Path("fail.bin").c_str(), 0,
                                             0, 0, nullptr),
            QELSDK_INVPARAM);
  EXPECT_FALSE(Exists("fail.bin"));
}

time_t g_cb_start, g_cb_end;
// Stores the times it is given in the globals and then replaces them, so the test can check both
// what the save computed and what reaches the file. `ctx` is the pointer set with
// qelsdk_set_save_context; it is only compared, never dereferenced.
int MoveTimes(void *ctx, time_t *start, time_t *end) {
  EXPECT_EQ(ctx, reinterpret_cast<void *>(0x1234));
  g_cb_start = *start;
  g_cb_end = *end;
  *start = 1000000000;
  *end = 1000000600;
  return 0;
}

TEST(SaveSummaryTest, SummaryCarriesSumsAndEarliestStart) {
  // Concurrency 2 with 6K records gives three global tables.
  QELSDK h = NewHandle(6, 2);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->tables.count, 3);
  // The earliest start sits in the middle table, so code that merely took the first or the last
  // table's time would fail.
  const time_t starts[] = {1500000300, 1500000100, 1500000200};
  for (int i = 0; i < 3; ++i) {
    qel_table *t = &h->tables.tables[i];
    // The tables get totals 10, 20, 30 and spam 1, 2, 3, so SUMMARY must show 60 and 6, and three
    // times 7 gives 21 for suspect_phish.
    t->cnt.total = 10u * (i + 1);
    t->cnt.spam = 1u + i;
    t->cnt.suspect_phish = 7;
    t->seen.traffic = 100;
    t->stats_start_time = starts[i];
  }
  // A file is kept only when some table wrote a record.
  ASSERT_EQ(Add(h, kWord, "item", {12, 0, 0}), 0);
  TempDir dir("statfile_sum");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("sum.bin");
  qelsdk_set_save_context(h, reinterpret_cast<void *>(0x1234));
  // Taken before the save, so the end time in the file cannot be smaller. The five seconds added
  // in the upper bound leave room for a slow run.
  const time_t now = time(nullptr);
  ASSERT_EQ(qelsdk_calculate_save_statistics(h, nullptr, 0, 0, 0, path.c_str(), 0, 0, 0, nullptr),
            QELSDK_OK);
  FILE *out = tmpfile();
  ASSERT_EQ(qelsdk_export_statistics(h, path.c_str(), out), QELSDK_OK);
  std::vector<std::string> lines = RecordLines(Slurp(out));
  fclose(out);
  ASSERT_EQ(lines.size(), 2u);
  // ham, spam, total, spam_bait, ..., suspect_phish.
  EXPECT_EQ(lines[1].rfind("SUMMARY, SUMMARY, 0, 6, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 21, ", 0), 0u)
      << lines[1];
  int err = 0;
  LOAD_STAT_HANDLE r = qelsdk_load_init(h, path.c_str(), &err);
  ASSERT_NE(r, nullptr);
  char tok[1025];
  STAT_RECORD rec{};
  rec.token = tok;
  int ec = 0;
  // SUMMARY comes last, so the one item has to be read before it. The same double read is repeated
  // after the second save.
  ASSERT_EQ(qelsdk_load_record(r, &rec, &ec), 1);  // the item
  ASSERT_EQ(qelsdk_load_record(r, &rec, &ec), 1);
  ASSERT_EQ(rec.feature, kSummary);
  EXPECT_EQ(rec.ext_value.extSummary.stats_start_time, 1500000100);
  EXPECT_GE(rec.ext_value.extSummary.stats_end_time, now);
  EXPECT_LE(rec.ext_value.extSummary.stats_end_time, now + 5);
  qelsdk_load_finish(r, 0, 0);

  // The saving-time callback sees and may change the times.
  qelsdk_set_saving_time_callback(h, MoveTimes);
  ASSERT_EQ(qelsdk_calculate_save_statistics(h, nullptr, 0, 0, 0, path.c_str(), 0, 0, 0, nullptr),
            QELSDK_OK);
  // The callback was given the computed start, the earliest of the three tables; the file read
  // next must hold the replaced times.
  EXPECT_EQ(g_cb_start, 1500000100);
  r = qelsdk_load_init(h, path.c_str(), &err);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(qelsdk_load_record(r, &rec, &ec), 1);
  ASSERT_EQ(qelsdk_load_record(r, &rec, &ec), 1);
  EXPECT_EQ(rec.ext_value.extSummary.stats_start_time, 1000000000);
  EXPECT_EQ(rec.ext_value.extSummary.stats_end_time, 1000000600);
  qelsdk_load_finish(r, 0, 0);
  qelsdk_close(h);
}

TEST_F(SaveLoadTest, CalculateWithoutFileAndLocalSave) {
  Fill(h_);
  // A null path means there is no file to write. The result is QELSDK_NODATA, yet the counters are
  // reset even though the purge argument is 0.
  EXPECT_EQ(qelsdk_calculate_save_statistics(h_, nullptr, 1, 0, 1, nullptr, 0, 0, 0, nullptr),
            QELSDK_NODATA);
  stat_value v{};
  ASSERT_TRUE(Query(h_, kWord, "hello", &v));
  EXPECT_EQ(v.cnt.total, 0u) << "the recalculation without a file resets the counters";
  EXPECT_EQ(qelsdk_save_local_statistics(h_, Path("l.bin").c_str(), 0), QELSDK_NODATA);
  // The directory "nodir" does not exist, so the file cannot be created and the save reports
  // QELSDK_ERROPFILE.
  EXPECT_EQ(qelsdk_save_statistics(h_, Path("nodir/x.bin").c_str(), 0), QELSDK_ERROPFILE);
}

TEST_F(SaveLoadTest, UniqueNames) {
  // Without a save directory the generated names are relative to the current directory, so the
  // test moves into its own. It leaves again at the end, so that the process does not stay in a
  // directory that belongs to `dir_`.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  // The name: the prefix, eight characters of [0-9A-Za-z], then ".gz".
  auto matches = [](const std::string &name, const std::string &prefix) {
    // The length is checked first, which also keeps the substring compares and the loop below in
    // range. For "mstat" it is 5 + 8 + 3 = 16.
    if (name.size() != prefix.size() + 8 + 3 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 3, 3, ".gz") != 0)
      return false;
    for (size_t i = prefix.size(); i < prefix.size() + 8; ++i) {
      const char ch = name[i];
      if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')))
        return false;
    }
    return true;
  };
  struct Case { int type; const char *prefix; } cases[] = {{0, "mstat"}, {1, "lstat"}};
  for (const Case &c : cases) {
    char path[4096] = "";
    qelsdk_mkuniq_to_save(h_, path, c.type);
    EXPECT_TRUE(matches(path, c.prefix)) << "got " << path << ", want " << c.prefix
                                         << "XXXXXXXX.gz";
    struct stat st{};
    // The call does more than build a name: it also creates the file, empty, which claims the name
    // until the save writes to it.
    ASSERT_EQ(stat(path, &st), 0) << path;
    EXPECT_EQ(st.st_size, 0);
  }
  // The save directory of the save thread comes first.
  mp_save_thread *st = &h_->save_calc_thread;
  const std::string prefix = dir_.path() + "/";
  SetSaveDir(h_, prefix);
  char path[4096] = "";
  qelsdk_mkuniq_to_save(h_, path, 0);
  EXPECT_EQ(std::string(path).rfind(prefix + "mstat", 0), 0u) << path;
  // Here the output buffer is `filentry` itself. The directory part in front of `start` must
  // survive while a new name is put behind it.
  qelsdk_mkuniq_to_save(h_, st->filentry, 1);
  EXPECT_EQ(std::string(st->filentry).rfind(prefix + "lstat", 0), 0u) << st->filentry;
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(SaveLoadTest, SaveOnOverflowWritesTheFullTable) {
  QELSDK h = NewOverflowHandle();
  ASSERT_NE(h, nullptr);
  const std::string prefix = dir_.path() + "/";
  SetSaveDir(h, prefix);
  const uint32_t cap = h->tables.tables[0].stat_hash.nMaxHashSize;
  // The loop runs to `cap` inclusive: the first `cap` keys fill the table and the last one forces
  // the save.
  for (uint32_t i = 0; i <= cap; ++i) ASSERT_EQ(Add(h, kWord, Numbered("o", i), {1, 0, 1}), 0);
  // One "mstat" file holds the full table; the last key went into the
  // purged table.
  const std::vector<std::string> saved = orlinde_test::SplitLines(
      orlinde_test::RunCommand(orlinde_test::ShellCommand({"ls", dir_.path()}) + " | grep '^mstat'").out);
  EXPECT_LE(saved.size(), 1u) << "more than one overflow file";
  ASSERT_FALSE(saved.empty()) << "no overflow file";
  EXPECT_EQ(FileTokens(h, prefix + saved[0]).size(), cap);
  stat_value v{};
  EXPECT_TRUE(Query(h, kWord, Numbered("o", cap), &v));
  qelsdk_close(h);
}

// Host file functions whose create or trailer write can be made to fail.
enum class HostFault { kNone, kCreate, kTrailer };
// Read by HostCreate and HostWrite. The test sets it just before the one insert that overflows and
// clears it right after, so no other file operation is affected.
HostFault g_fault = HostFault::kNone;
void *HostOpen(QELSDK, const char *path, int) { return fopen(path, "rb"); }
void *HostCreate(QELSDK, const char *path, int) {
  return g_fault == HostFault::kCreate ? nullptr : fopen(path, "wb");
}
int HostRead(QELSDK, void *f, void *buf, int n) {
  return static_cast<int>(fread(buf, 1, static_cast<size_t>(n), static_cast<FILE *>(f)));
}
int HostWrite(QELSDK, void *f, const void *buf, int n) {
  // The trailer is the only write of exactly two bytes.
  if (g_fault == HostFault::kTrailer && n == 2) return -1;
  return static_cast<int>(fwrite(buf, 1, static_cast<size_t>(n), static_cast<FILE *>(f)));
}
int HostClose(QELSDK, void *f) { return fclose(static_cast<FILE *>(f)) == 0 ? 0 : 11; }

// An overflow save that cannot be completed fails the increment and leaves no
// file behind: neither the empty one made for its name nor a file without
// its trailer.
TEST_F(SaveLoadTest, FailedOverflowSaveLeavesNoFile) {
  struct Case {
    const char *name;
    HostFault fault;
    int want;
  } cases[] = {{"create fails", HostFault::kCreate, QELSDK_ERROPFILE},
               {"trailer fails", HostFault::kTrailer, QELSDK_ERRWRFILE}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own, so the listing at the end shows only what this case
    // left behind.
    const std::string sub = Path(std::string("ov_") + (c.fault == HostFault::kCreate ? "c" : "t"));
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    QELSDK h = NewOverflowHandle();
    ASSERT_NE(h, nullptr);
    // Generated names end in ".gz", and such names go through the installed functions, which is
    // how the faults reach the overflow save.
    ASSERT_EQ(qelsdk_set_iofunc(h, HostOpen, HostCreate, HostRead, HostWrite, HostClose), 0);
    SetSaveDir(h, sub + "/");
    const uint32_t cap = h->tables.tables[0].stat_hash.nMaxHashSize;
    // Stops one short of the overflow: the table is exactly full and nothing has been saved yet,
    // so the next new key is the one that triggers the save.
    for (uint32_t i = 0; i < cap; ++i) ASSERT_EQ(Add(h, kWord, Numbered("o", i), {1, 0, 1}), 0);
    g_fault = c.fault;
    const int rc = Add(h, kWord, "overflow", {1, 0, 1});
    g_fault = HostFault::kNone;
    EXPECT_EQ(rc, c.want) << "got " << rc << ", want " << c.want;
    stat_value v{};
    EXPECT_FALSE(Query(h, kWord, "overflow", &v)) << "a failed save must not insert the key";
    const orlinde_test::CommandResult ls =
        orlinde_test::RunCommand(orlinde_test::ShellCommand({"ls", "-A", sub}));
    EXPECT_EQ(ls.status, 0);
    EXPECT_TRUE(ls.out.empty()) << "left behind: " << ls.out;
    qelsdk_close(h);
  }
}

// The writer never follows a symbolic link at the name it creates (plain
// and gzip file functions): a planted link's target stays as it was.
TEST_F(SaveLoadTest, WriterDoesNotFollowLinks) {
  // The table needs items, since a save without records would not leave a file in any case.
  Fill(h_);
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    // Installs the library's gzip file functions for the second round; they are unloaded at the
    // end of the same round.
    if (gzip) qelsdk_load_default_transport_io(h_);
    const std::string victim = Path(gzip ? "victim.gz" : "victim");
    const std::string link = Path(gzip ? "link.gz" : "link");
    ASSERT_TRUE(orlinde_test::WriteFile(victim, "precious"));
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_NE(qelsdk_save_statistics(h_, link.c_str(), 0), QELSDK_OK);
    EXPECT_EQ(orlinde_test::ReadFile(victim), "precious");
    if (gzip) qelsdk_unload_default_transport_io(h_);
  }
}

// A save that ends without data removes its file before closing it, while
// the file is still open and locked.
std::string g_finish_path;
// The initial -1 means that close was never called. The test expects exactly 0, so a save that
// skips the close fails as well.
int g_existed_at_close = -1;
int CloseNotingFile(QELSDK, void *f) {
  g_existed_at_close = access(g_finish_path.c_str(), F_OK) == 0 ? 1 : 0;
  return fclose(static_cast<FILE *>(f)) == 0 ? 0 : 11;
}
// Together with the next three functions this is plain stdio access; only the close function above
// records anything.
void *CreatePlain(QELSDK, const char *path, int) { return fopen(path, "wb"); }
void *OpenPlain(QELSDK, const char *path, int) { return fopen(path, "rb"); }
int ReadPlain(QELSDK, void *f, void *buf, int n) {
  return static_cast<int>(fread(buf, 1, static_cast<size_t>(n), static_cast<FILE *>(f)));
}
int WritePlain(QELSDK, void *f, const void *buf, int n) {
  return static_cast<int>(fwrite(buf, 1, static_cast<size_t>(n), static_cast<FILE *>(f)));
}

TEST_F(SaveLoadTest, EmptySaveIsRemovedBeforeClose) {
  ASSERT_EQ(qelsdk_set_iofunc(h_, OpenPlain, CreatePlain, ReadPlain, WritePlain, CloseNotingFile),
            0);
  // Both ways of ending without a usable file are tried: nothing to save, and a failed write.
  for (int ret : {QELSDK_NODATA, QELSDK_ERRWRFILE}) {
    SCOPED_TRACE(ret);
    g_finish_path = Path("empty.bin.gz");  // ".gz" names use the installed functions
    g_existed_at_close = -1;
    int error = -1;
    SAVE_STAT_HANDLE sh = qelsdk_save_init(h_, g_finish_path.c_str(), &error);
    ASSERT_NE(sh, nullptr) << error;
    qelsdk_save_finish(sh, ret);
    EXPECT_EQ(g_existed_at_close, 0) << "removed only after the close";
    EXPECT_FALSE(Exists("empty.bin.gz"));
  }
}

int g_pre_calls;
// The counter is raised before the comparison, so calls one and two return 0 and let their records
// load. The third returns QELSDK_BREAK, which ends the load early but without an error: two items
// are loaded and the result is QELSDK_OK.
int BreakOnThird(LOAD_STAT_HANDLE, void *) { return ++g_pre_calls == 3 ? QELSDK_BREAK : 0; }
int g_load_calls, g_inserted;
// `ext` is the pointer given to the load call, here the test's `loaded` counter. `inserted` is
// added up, so g_inserted counts the records that created a new key.
int CountLoads(void *ext, int inserted, void *) {
  ++*static_cast<int *>(ext);
  ++g_load_calls;
  g_inserted += inserted;
  return 0;
}

TEST_F(SaveLoadTest, LoadCallbacksAndFilter) {
  Fill(h_);
  ASSERT_EQ(qelsdk_save_statistics(h_, Path("f.bin").c_str(), 0), QELSDK_OK);
  const size_t records = FileTokens(h_, Path("f.bin")).size();
  ASSERT_EQ(records, 7u);

  QELSDK b = NewHandle();
  g_pre_calls = 0;
  int loaded = 0;
  g_load_calls = g_inserted = 0;
  EXPECT_EQ(qelsdk_load_statistics_prefiltered(b, Path("f.bin").c_str(), BreakOnThird, CountLoads,
                                               &loaded),
            QELSDK_OK);
  EXPECT_EQ(loaded, 2);
  EXPECT_EQ(g_inserted, 2);
  EXPECT_EQ(qelsdk_stats_count(b), 2u);

  g_load_calls = 0;
  // With a null external pointer the load succeeds without calling CountLoads, which would
  // otherwise dereference that pointer.
  EXPECT_EQ(qelsdk_load_statistics(b, Path("f.bin").c_str(), CountLoads, nullptr), QELSDK_OK);
  EXPECT_EQ(g_load_calls, 0) << "no callback without external data";

  QELSDK c = NewHandle();
  feature_map only_ip{};
  // Feature f has bit f - 1 in the map. For kIP = 5 that is byte 4 / 8 = 0 and bit 4 % 8 = 4, so
  // bits[0] becomes 0x10.
  only_ip.bits[(kIP - 1) / 8] |= 1u << ((kIP - 1) % 8);
  EXPECT_EQ(qelsdk_load_statistics_filtered(c, Path("f.bin").c_str(), nullptr, nullptr, nullptr,
                                            &only_ip),
            QELSDK_OK);
  stat_value v{};
  EXPECT_TRUE(Query(c, kIP, "192.0.2.7", &v));
  EXPECT_FALSE(Query(c, kWord, "hello", &v));
  EXPECT_EQ(qelsdk_stats_count(c), 1u);

  // A truncated file keeps what was loaded before the failure.
  const std::string bytes = orlinde_test::ReadFile(Path("f.bin"));
  // Dropping 20 bytes takes away the two-byte trailer and part of the data before it, so the load
  // must end with a read error. At least five of the six items have to remain in the table.
  orlinde_test::WriteFile(Path("cut.bin"), bytes.substr(0, bytes.size() - 20));
  QELSDK d = NewHandle();
  EXPECT_EQ(qelsdk_load_statistics(d, Path("cut.bin").c_str(), nullptr, nullptr), QELSDK_ERRRDFILE);
  EXPECT_GE(qelsdk_stats_count(d), 5u);
  qelsdk_close(b);
  qelsdk_close(c);
  qelsdk_close(d);
}

TEST_F(SaveLoadTest, SummaryStartTimeMerge) {
  qel_table *t = &h_->tables.tables[0];
  t->cnt.total = 5;
  t->stats_start_time = 1600000000;
  // A start of 0 in the file counts as not set, a later one is ignored and an earlier one wins.
  // The order matters: the table keeps its state between cases, so the case that lowers the start
  // time has to be last.
  struct Case { int64_t file_start; time_t want; } cases[] = {
      {0, 1600000000}, {1700000000, 1600000000}, {1500000000, 1500000000}};
  for (const Case &c : cases) {
    int err;
    SAVE_STAT_HANDLE w = qelsdk_save_init(h_, Path("s.bin").c_str(), &err);
    ASSERT_NE(w, nullptr);
    char tok[] = "SUMMARY";
    STAT_RECORD r{};
    r.token = tok;
    // Seven letters plus the terminating null, the same convention FileTokens relies on.
    r.tok_len = 8;
    r.feature = kSummary;
    r.common_value.cnt.total = 2;
    r.ext_value.extSummary.stats_start_time = c.file_start;
    ASSERT_EQ(qelsdk_save_record(w, &r), QELSDK_OK);
    ASSERT_EQ(qelsdk_save_finish(w, QELSDK_OK), QELSDK_OK);
    // Read anew in each round, because every load adds 2: the total goes from 5 to 7, 9 and 11.
    const uint32_t total = t->cnt.total;
    ASSERT_EQ(qelsdk_load_statistics(h_, Path("s.bin").c_str(), nullptr, nullptr), QELSDK_OK);
    EXPECT_EQ(t->stats_start_time, c.want) << "file start " << c.file_start;
    EXPECT_EQ(t->cnt.total, total + 2);
  }
  EXPECT_EQ(qelsdk_stats_count(h_), 0u) << "a SUMMARY record is not an item";
}

// For the export callbacks QELSDK_PASS suppresses the record's line without an error, so only the
// comment header remains.
int Suppress(FILE *, void *) { return QELSDK_PASS; }
int Refuse(FILE *, void *) { return QELSDK_INVPARAM; }

TEST_F(SaveLoadTest, TextExport) {
  Fill(h_);
  ASSERT_EQ(qelsdk_save_statistics(h_, Path("t.bin").c_str(), 0), QELSDK_OK);
  FILE *out = tmpfile();
  ASSERT_EQ(qelsdk_export_statistics(h_, Path("t.bin").c_str(), out), QELSDK_OK);
  const std::string text = Slurp(out);
  fclose(out);
  std::vector<std::string> all = orlinde_test::SplitLines(text);
  ASSERT_GE(all.size(), 54u);
  EXPECT_EQ(all[0], "# Format of this file is following for the most of features: ");
  EXPECT_EQ(all[1], "# (1)  Feature type, \\");
  // Column 17 of the header matches the expected IP line below, where the value 4 of grey_invoked
  // is the seventeenth field.
  EXPECT_EQ(all[19], "# (17) GREY invoked, \\");
  EXPECT_EQ(all[53], "#      finish time of procesing");
  std::vector<std::string> rec = RecordLines(text);
  // Returns the first record line with the given prefix, or an empty string when there is none, so
  // a missing record shows up as a plain mismatch.
  auto find = [&](const std::string &prefix) {
    for (auto &l : rec)
      if (l.rfind(prefix, 0) == 0) return l;
    return std::string();
  };
  // Counters: ham, spam, total first; the IP columns follow the header order.
  EXPECT_EQ(find("IP, 192.0.2.7"),
            "IP, 192.0.2.7, 1, 10, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 9, 2, 0, 0, 0, "
            "0, 0, 1");
  EXPECT_EQ(find("DOMAIN, "), "DOMAIN, example.org, 0, 3, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                              "0, 5, 0, 0, 3");
  // The fields at the end are min, max and avg, followed by the length of the binary part, 3
  // bytes, instead of its contents.
  EXPECT_EQ(find("RULE, "), "RULE, 1, 2, 11, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 50, 20, 3");
  EXPECT_EQ(find("RAW, "), "RAW, COUNTERS, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200 bytes of "
                           "binary data");

  out = tmpfile();
  ASSERT_EQ(qelsdk_export_statistics_custom(h_, Path("t.bin").c_str(), out, Suppress), QELSDK_OK);
  EXPECT_TRUE(RecordLines(Slurp(out)).empty());
  fclose(out);
  out = tmpfile();
  EXPECT_EQ(qelsdk_export_statistics_custom(h_, Path("t.bin").c_str(), out, Refuse),
            QELSDK_ERRWRFILE);
  EXPECT_EQ(qelsdk_export_current_statistics_custom(h_, out, 0, Refuse), QELSDK_ERRWRFILE);
  fclose(out);
  // A null output stream is reported as a write error.
  EXPECT_EQ(qelsdk_export_statistics(h_, Path("t.bin").c_str(), nullptr), QELSDK_ERRWRFILE);
}

// A token holding control bytes cannot forge a line of the export: they are
// written as \xHH.
TEST_F(SaveLoadTest, ExportEscapesControlBytesOfTokens) {
  ASSERT_EQ(Add(h_, kWord, "evil\nIP, 6.6.6.6, 9\r\x7f\ttab", {1, 0, 1}), 0);
  // Commas in a token are not escaped, so a reader cannot find the columns by splitting at the
  // first comma.
  ASSERT_EQ(Add(h_, kWord, "plain, text", {1, 0, 1}), 0);
  FILE *out = tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(qelsdk_export_current_statistics(h_, out, 0), QELSDK_OK);
  const std::vector<std::string> rec = RecordLines(Slurp(out));
  fclose(out);
  // Two lines for two items show that the newline inside the first token did not start a line of
  // its own.
  ASSERT_EQ(rec.size(), 2u);
  std::vector<std::string> tokens;
  // The tokens contain commas themselves, so the line is cut where the counters begin: ham 0, spam
  // 1, total 1.
  for (const std::string &l : rec) tokens.push_back(l.substr(0, l.find(", 0, 1, 1")));
  std::sort(tokens.begin(), tokens.end());
  const std::string name = qelsdk_feature_to_string(static_cast<QELSDK_FEATURE_TYPE>(kWord));
  EXPECT_EQ(tokens[0], name + ", evil\\x0aIP, 6.6.6.6, 9\\x0d\\x7f\\x09tab");
  EXPECT_EQ(tokens[1], name + ", plain, text");
}

TEST_F(SaveLoadTest, ExportCurrentPurges) {
  Fill(h_);
  FILE *out = tmpfile();
  ASSERT_EQ(qelsdk_export_current_statistics(h_, out, 1), QELSDK_OK);
  // Six lines, one for each item: the export of the tables has no SUMMARY line, while a saved file
  // does.
  EXPECT_EQ(RecordLines(Slurp(out)).size(), 6u);
  fclose(out);
  stat_value v{};
  ASSERT_TRUE(Query(h_, kWord, "viagra", &v));
  EXPECT_EQ(v.cnt.total, 0u);
  EXPECT_EQ(Rank(h_, kWord, "viagra"), 20u) << "purge 1 keeps the ranking";

  // The purge above left the counters at zero, so the items are filled again to give purge 2
  // something to export and reset.
  Fill(h_);
  out = tmpfile();
  ASSERT_EQ(qelsdk_export_current_statistics(h_, out, 2), QELSDK_OK);
  fclose(out);
  EXPECT_EQ(h_->tables.tables[0].real_stats_count, 0);
  EXPECT_EQ(Rank(h_, kWord, "viagra"), 0u);
  EXPECT_EQ(Rank(h_, kDomain, "example.org"), 0u);
}

}  // namespace
