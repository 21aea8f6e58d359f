// The statistics save thread: argument checks, the save directory, saves
// at wake-ups only when the tables hold data, the final full save at stop
// and at close, and overflow saving without a thread. Written files must
// pass gzip -t and load back with the counters that were posted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "log_capture.h"
#include "qelsdk.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner.h"
#include "qelsdk_stat_msg.h"
#include "qelsdk_statfile.h"

namespace {

using orlinde_test::RunCommand;
using orlinde_test::ShellCommand;
using orlinde_test::TempDir;

struct HandleDeleter {
  void operator()(qel_sdk *h) const { qelsdk_close(h); }
};
using Handle = std::unique_ptr<qel_sdk, HandleDeleter>;

constexpr unsigned kWord = THEWORD - QELSDK_FEATURE_TYPE_OFFSET;

Handle MakeHandle(bool local = false) {
  Handle h(qelsdk_init(1));
  if (!h) return h;
  qelsdk_set_table_concurrency(h.get(), 2);
  qelsdk_set_table_size(h.get(), 4);
  qelsdk_set_scanner_table(h.get(), 1);
  if (local) {
    qelsdk_set_select_local(h.get(), 1);
    qelsdk_set_local_table_size(h.get(), 1);
  }
  if (qelsdk_prepare(h.get()) != 0) h.reset();
  return h;
}

// One message of `words`, counted with the spam flag when `spam`.
void Message(qel_sdk *h, const std::vector<std::string> &words, bool spam) {
  qel_scanner *s = qelsdk_start_process_message(h, nullptr, 0);
  ASSERT_NE(s, nullptr);
  qelsdk_set_msgscanner_flags(s, 0, 0, 0, spam ? 1 : 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  for (const std::string &w : words)
    ASSERT_EQ(qelsdk_stat_post_token(s, THEWORD, w.data(), static_cast<int>(w.size()), nullptr), 0);
  // A sender address: kept in the local table when the handle has one.
  ASSERT_EQ(qelsdk_stat_post_token(s, THEFROMEMAIL, "a@b.example", 11, nullptr), 0);
  ASSERT_EQ(qelsdk_end_process_message(s, 0), 0);
}

std::vector<std::string> Files(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// Waits until a file with `prefix` exists (generous for loaded machines).
bool WaitForFile(const std::string &dir, const std::string &prefix) {
  for (int i = 0; i < 300; ++i) {
    if (!Files(dir, prefix).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The file passes gzip -t and, loaded into a new handle, holds `word` with
// the given total and spam counters.
void ExpectFileHolds(const std::string &path, const std::string &word, uint32_t total,
                     uint32_t spam) {
  EXPECT_EQ(RunCommand(ShellCommand({"gzip", "-t", path}) + " 2>&1").status, 0)
      << "gzip -t " << path;
  Handle h2 = MakeHandle();
  ASSERT_TRUE(h2);
  ASSERT_EQ(qelsdk_load_statistics(h2.get(), path.c_str(), nullptr, nullptr), 0) << path;
  stat_value v;
  std::memset(&v, 0, sizeof v);
  ASSERT_EQ(qelsdk_query_feature(h2.get(), static_cast<QELSDK_FEATURE_TYPE>(kWord), word.data(),
                                 static_cast<int>(word.size()), &v, nullptr),
            0)
      << word;
  EXPECT_EQ(v.cnt.total, total) << word;
  EXPECT_EQ(v.cnt.spam, spam) << word;
}

// Written by the save thread, read by the test after waits and joins.
std::atomic<int> g_before_save_calls{0};
void BeforeSave(void *param) {
  if (param == &g_before_save_calls) ++g_before_save_calls;
}

TEST(SaveThread, RejectsBadArguments) {
  Handle h = MakeHandle();
  ASSERT_TRUE(h);
  TempDir dir("savethr");
  std::string d = dir.path();
  EXPECT_EQ(qelsdk_start_savecalc_thread(h.get(), nullptr, nullptr, d.data(),
                                         static_cast<int>(d.size()), 0, 0),
            QELSDK_INVPARAM);
  EXPECT_EQ(h->save_calc_thread.common.thread, 0u) << "nothing started";
  EXPECT_EQ(qelsdk_start_savecalc_thread(h.get(), nullptr, nullptr, d.data(),
                                         static_cast<int>(d.size()), 5, -1),
            QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_start_savecalc_thread(h.get(), nullptr, nullptr, nullptr, 0, 5, 0),
            QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_start_savecalc_thread(nullptr, nullptr, nullptr, d.data(), 1, 5, 0),
            QELSDK_INVPARAM);
  // The directory, "/" and "mstatXXXXXXXX.gz" with its NUL fill 4096 bytes
  // at most: 4078 bytes of directory fit, 4079 do not.
  std::string longest(4079, 'd');
  qelsdk_test::LogCapture log(QELSDK_LOG_ERROR);
  EXPECT_EQ(qelsdk_start_savecalc_thread(h.get(), nullptr, nullptr, longest.data(), 4079, 5, 0),
            QELSDK_INVPARAM);
  EXPECT_TRUE(log.Logged("leaves no room for a file name"));
  qelsdk_save_on_overflow(h.get(), 1);
  qelsdk_save_on_local_overflow(h.get(), 1);
  EXPECT_EQ(qelsdk_start_savecalc_thread(h.get(), nullptr, nullptr, longest.data(), 4078, 5, 0), 0);
  EXPECT_EQ(h->save_calc_thread.start, 4079);
  EXPECT_EQ(h->save_calc_thread.common.thread, 0u) << "both overflow settings: no thread";
  // Nothing to save at close into that directory: no tables hold data.
  qelsdk_save_on_overflow(h.get(), 0);
  qelsdk_save_on_local_overflow(h.get(), 0);
}

TEST(SaveThread, DirectoryGetsOneSlash) {
  for (const std::string d : {"/tmp/some/dir", "/tmp/some/dir/"}) {
    Handle h = MakeHandle();
    ASSERT_TRUE(h);
    qelsdk_save_on_overflow(h.get(), 1);
    qelsdk_save_on_local_overflow(h.get(), 1);
    std::string copy = d;
    ASSERT_EQ(qelsdk_start_savecalc_thread(h.get(), nullptr, nullptr, copy.data(),
                                           static_cast<int>(copy.size()), 5, 0),
              0);
    EXPECT_EQ(std::string(h->save_calc_thread.filentry, h->save_calc_thread.start),
              "/tmp/some/dir/");
    qelsdk_save_on_overflow(h.get(), 0);
    qelsdk_save_on_local_overflow(h.get(), 0);
  }
}

// Stopping in the middle of a long wait ends the thread at once and writes
// one full file with the counters posted.
TEST(SaveThread, StopWritesOneFullFileAtOnce) {
  TempDir dir("savethr");
  Handle h = MakeHandle();
  ASSERT_TRUE(h);
  Message(h.get(), {"alpha", "alpha", "beta"}, true);
  Message(h.get(), {"alpha"}, false);
  std::string d = dir.path();
  g_before_save_calls = 0;
  ASSERT_EQ(qelsdk_start_savecalc_thread(h.get(), BeforeSave, &g_before_save_calls, d.data(),
                                         static_cast<int>(d.size()), 3600, 0),
            0);
  EXPECT_NE(h->save_calc_thread.common.thread, 0u);
  const auto t0 = std::chrono::steady_clock::now();
  qelsdk_stop_savecalc_thread(h.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(h->save_calc_thread.common.thread, 0u);
  EXPECT_EQ(g_before_save_calls.load(), 1);
  const std::vector<std::string> files = Files(d, "mstat");
  ASSERT_EQ(files.size(), 1u);
  ExpectFileHolds(files[0], "alpha", 2, 1);
  ExpectFileHolds(files[0], "beta", 1, 1);
  // A second stop (as qelsdk_close makes) has nothing left to do.
  qelsdk_stop_savecalc_thread(h.get());
  EXPECT_EQ(Files(d, "mstat").size(), 1u);
  EXPECT_EQ(qelsdk_start_savecalc_thread(h.get(), nullptr, nullptr, d.data(),
                                         static_cast<int>(d.size()), 3600, 0),
            0)
      << "a stopped thread may be started again";
  qelsdk_stop_savecalc_thread(h.get());
}

// Wake-ups write a file only when the tables hold data.
TEST(SaveThread, WakeUpsSaveOnlyData) {
  TempDir dir("savethr");
  Handle h = MakeHandle(true);
  ASSERT_TRUE(h);
  std::string d = dir.path();
  g_before_save_calls = 0;
  ASSERT_EQ(qelsdk_start_savecalc_thread(h.get(), BeforeSave, &g_before_save_calls, d.data(),
                                         static_cast<int>(d.size()), 1, 0),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(Files(d, "mstat").empty()) << "empty tables: no file";
  EXPECT_EQ(g_before_save_calls.load(), 0);
  Message(h.get(), {"gamma"}, true);
  ASSERT_TRUE(WaitForFile(d, "mstat"));
  qelsdk_stop_savecalc_thread(h.get());
  const std::vector<std::string> files = Files(d, "mstat");
  ASSERT_FALSE(files.empty());
  // The first file holds the message; files written after it hold no new
  // counts (the saves purge what they wrote).
  uint32_t total = 0;
  for (const std::string &f : files) {
    EXPECT_EQ(RunCommand(ShellCommand({"gzip", "-t", f}) + " 2>&1").status, 0) << f;
    Handle h2 = MakeHandle();
    ASSERT_TRUE(h2);
    ASSERT_EQ(qelsdk_load_statistics(h2.get(), f.c_str(), nullptr, nullptr), 0) << f;
    stat_value v;
    std::memset(&v, 0, sizeof v);
    if (qelsdk_query_feature(h2.get(), static_cast<QELSDK_FEATURE_TYPE>(kWord), "gamma", 5, &v,
                             nullptr) == 0)
      total += v.cnt.total;
  }
  EXPECT_EQ(total, 1u);
  EXPECT_GE(g_before_save_calls.load(), 1);
  // The local table was selected: the final save wrote its file too.
  EXPECT_FALSE(Files(d, "lstat").empty());
}

// Closing the handle stops the thread and makes the final save.
TEST(SaveThread, CloseStopsTheThread) {
  TempDir dir("savethr");
  std::string d = dir.path();
  {
    Handle h = MakeHandle();
    ASSERT_TRUE(h);
    Message(h.get(), {"delta", "epsilon"}, false);
    ASSERT_EQ(qelsdk_start_savecalc_thread(h.get(), nullptr, nullptr, d.data(),
                                           static_cast<int>(d.size()), 3600, 7200),
              0);
  }
  const std::vector<std::string> files = Files(d, "mstat");
  ASSERT_EQ(files.size(), 1u);
  ExpectFileHolds(files[0], "epsilon", 1, 0);
}

// With both overflow settings no thread runs, and stop still writes the
// final global and local files.
TEST(SaveThread, OverflowSavingWithoutThread) {
  TempDir dir("savethr");
  std::string d = dir.path();
  Handle h = MakeHandle(true);
  ASSERT_TRUE(h);
  qelsdk_save_on_overflow(h.get(), 1);
  qelsdk_save_on_local_overflow(h.get(), 1);
  ASSERT_EQ(qelsdk_start_savecalc_thread(h.get(), nullptr, nullptr, d.data(),
                                         static_cast<int>(d.size()), 1, 0),
            0);
  EXPECT_EQ(h->save_calc_thread.common.thread, 0u);
  Message(h.get(), {"zeta"}, true);
  qelsdk_stop_savecalc_thread(h.get());
  EXPECT_EQ(h->save_on_overflow, 0);
  EXPECT_EQ(h->save_on_local_overflow, 0);
  const std::vector<std::string> files = Files(d, "mstat");
  ASSERT_EQ(files.size(), 1u);
  ExpectFileHolds(files[0], "zeta", 1, 1);
  EXPECT_EQ(Files(d, "lstat").size(), 1u);
}

}  // namespace
