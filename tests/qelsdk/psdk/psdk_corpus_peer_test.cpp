// Whole messages of the generated MIME corpus (tests/data/mime) and of
// Python's own e-mail test messages, scanned through one context from eight
// threads: the charset hits of every message equal the charset parameters
// Python's email parser finds in its parts (attached messages included),
// upper-cased, and the totals add up.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "psdk_internal.h"
#include "psdk_scan_util.h"

namespace psdk_test {
namespace {

constexpr int kThreads = 8;

using Charsets = std::map<std::string, int>;

// Scans every message `rounds` times from kThreads threads; result[i] holds
// the charset hits of message i (the same in every round, else empty with
// `consistent` cleared).
struct ScanRun {
  std::vector<Charsets> charsets;
  bool consistent = true;
  int started = 0;
};

ScanRun ScanAll(PSDK ctx, const std::vector<std::string> &messages, int rounds) {
  ScanRun run;
  run.charsets.resize(messages.size());
  std::vector<std::vector<Charsets>> seen(messages.size());
  std::vector<std::mutex> locks(messages.size());
  std::atomic<int> started{0};
  std::atomic<size_t> next{0};
  const size_t jobs = messages.size() * static_cast<size_t>(rounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (size_t j; (j = next.fetch_add(1)) < jobs;) {
        const size_t i = j % messages.size();
        ScanResult r = ScanWhole(ctx, messages[i]);
        if (!r.started) continue;
        ++started;
        Charsets c;
        for (const Hit &h : OfType(r.hits, PSDK_TYPE_CHARSET)) c[h.text] += h.count;
        std::lock_guard<std::mutex> g(locks[i]);
        seen[i].push_back(c);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (seen[i].empty()) continue;
    run.charsets[i] = seen[i][0];
    for (const Charsets &c : seen[i])
      if (c != seen[i][0]) run.consistent = false;
  }
  run.started = started.load();
  return run;
}

TEST(PsdkCorpusPeer, CharsetHitsMatchPythonFromEightThreads) {
  const std::vector<std::string> files = CorpusFiles();
  if (std::none_of(files.begin(), files.end(),
                   [](const std::string &f) { return f.find("test_email") != std::string::npos; }))
    GTEST_SKIP() << "libpython3.11-testsuite not installed";
  orlinde_test::CommandResult peer =
      orlinde_test::RunPythonScript(orlinde_test::PeerScript("psdk_charset_peer.py"), files);
  if (peer.status != 0) GTEST_SKIP() << "python3 email peer not available";

  std::vector<std::string> messages;
  for (const std::string &f : files) messages.push_back(orlinde_test::ReadFile(f));
  // Fewer scanners than threads: starts wait for a free one.
  PSDK ctx = psdk_init(4, 0);
  ASSERT_NE(ctx, nullptr);
  const int rounds = 3;
  const ScanRun run = ScanAll(ctx, messages, rounds);
  EXPECT_TRUE(run.consistent) << "a message gave different hits in different threads";
  EXPECT_EQ(run.started, static_cast<int>(messages.size()) * rounds);

  std::istringstream is(peer.out);
  std::string line;
  Charsets want;
  bool skip = false;
  size_t index = 0, compared = 0;
  while (std::getline(is, line)) {
    if (line.rfind("FILE ", 0) == 0) {
      want.clear();
      skip = false;
    } else if (line == "SKIP") {
      skip = true;
    } else if (line.rfind("C ", 0) == 0) {
      want[line.substr(2)] += 1;
    } else if (line == "END") {
      ASSERT_LT(index, files.size());
      if (!skip) {
        EXPECT_EQ(run.charsets[index], want) << files[index];
        ++compared;
      }
      ++index;
    }
  }
  EXPECT_EQ(index, files.size());
  EXPECT_GT(compared, files.size() / 2);

  const psdk_sum_processed *t = psdk_get_sum_processed(ctx);
  EXPECT_EQ(t->msgs_total, static_cast<int64_t>(messages.size()) * rounds);
  EXPECT_EQ(t->msg_processed + t->msg_skipped, t->msgs_total);
  EXPECT_EQ(t->msg_skipped, 0) << "no throttle: nothing is skipped";
  EXPECT_EQ(t->time_total_sec, 0);
  EXPECT_EQ(t->time_total_usec, 0);
  EXPECT_EQ(t->min_throughput, 0);
  psdk_close(ctx);
}

// With every body part and most messages skipped by the throttle, the totals
// still add up and only header hits remain.
TEST(PsdkCorpusPeer, ThrottledScansKeepTheTotals) {
  const std::vector<std::string> files = CorpusFiles();
  std::vector<std::string> messages;
  for (const std::string &f : files) messages.push_back(orlinde_test::ReadFile(f));
  ASSERT_FALSE(messages.empty());
  PSDK ctx = psdk_init(4, 0);
  ASSERT_NE(ctx, nullptr);
  for (int i = 0; i < ctx->scanners_count; ++i) {
    ctx->scanners[i].skip_bodies = PSDK_SKIP_EVERY;
    ctx->scanners[i].skip_messages = PSDK_SKIP_MESSAGES_MAX / 2;
  }
  const ScanRun run = ScanAll(ctx, messages, 2);
  const psdk_sum_processed *t = psdk_get_sum_processed(ctx);
  EXPECT_EQ(t->msgs_total, static_cast<int64_t>(messages.size()) * 2);
  EXPECT_EQ(t->msg_processed + t->msg_skipped, t->msgs_total);
  EXPECT_GT(t->msg_skipped, 0);
  EXPECT_GT(t->msg_processed, 0);
  EXPECT_EQ(t->parts_processed, 0) << "every body part is skipped";
  EXPECT_GT(t->parts_skipped, 0);
  psdk_close(ctx);
}

}  // namespace
}  // namespace psdk_test
