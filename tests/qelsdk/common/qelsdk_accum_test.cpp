// One-shot merge of a directory of statistics files.

#include "qelsdk_accum.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../accum/statfile_util.h"
#include "common/test_util.h"

namespace {

using orlinde_test::TempDir;
using orlinde_test::WriteFile;
using namespace statfile_util;

// Runs the one-shot merge on a temporary directory and checks the return code, the merged counters
// and what is left behind. RegularFiles counts regular files directly inside a directory and does
// not descend, so a file moved into the failed subdirectory no longer counts for the parent. The
// first test merges twice into the same output, with a new handle each time; the second covers a
// directory that cannot be read and a null handle.
size_t RegularFiles(const std::string &dir) {
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

TEST(AccumulateUpdates, MergesDeletesAndMovesBadFilesAside) {
  TempDir d("accum");
  const std::string upd = d.file("mstat");
  ASSERT_EQ(mkdir(upd.c_str(), 0700), 0);
  ASSERT_TRUE(WriteStatFile(upd + "/a", {{kWord, "x", 2, 1, 1, {}}}));
  WriteFile(upd + "/broken", "this is not a statistics file at all");
  ASSERT_TRUE(WriteStatFile(upd + "/b", {{kWord, "x", 3, 0, 3, {}}, {kIP, "10.1.1.1", 1, 1, 0, {}}}));
  QELSDK h = PreparedHandle();
  ASSERT_NE(h, nullptr);
  const std::string merged = d.file("mstatmerged.gz");
  const int rc = qelsdk_accumulate_updates(h, upd.c_str(), merged.c_str());
  qelsdk_close(h);
  // The broken file is reported, but the others are merged all the same.
  EXPECT_NE(rc, QELSDK_OK);
  EXPECT_EQ(RegularFiles(upd), 0u);
  EXPECT_EQ(RegularFiles(upd + "/" QELSDK_ACCUM_FAILED_DIR), 1u);
  auto m = ReadStatFile(merged);
  // The counters of "x" are summed over files a and b: 2+3, 1+0 and 1+3 give 5, 1, 4.
  EXPECT_EQ(m[Key(kWord, "x")], C(5, 1, 4));
  EXPECT_EQ(m[Key(kIP, "10.1.1.1")], C(1, 1, 0));
  EXPECT_EQ(orlinde_test::RunCommand("gzip -t " + orlinde_test::ShellQuote(merged)).status, 0);

  // The next merge is not held up by the file moved aside.
  ASSERT_TRUE(WriteStatFile(upd + "/c", {{kWord, "y", 1, 0, 1, {}}}));
  // QELSDK_OK is expected this time because the broken file now lies in the subdirectory and is
  // not read again.
  h = PreparedHandle();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qelsdk_accumulate_updates(h, upd.c_str(), merged.c_str()), QELSDK_OK);
  qelsdk_close(h);
  EXPECT_EQ(ReadStatFile(merged)[Key(kWord, "y")], C(1, 0, 1));
}

TEST(AccumulateUpdates, MissingDirectoryFails) {
  QELSDK h = PreparedHandle();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qelsdk_accumulate_updates(h, "/nonexistent/dir", "/tmp/never-written"), QELSDK_FAIL);
  EXPECT_EQ(qelsdk_accumulate_updates(nullptr, "/tmp", "/tmp/x"), QELSDK_INVPARAM);
  qelsdk_close(h);
}

}  // namespace
