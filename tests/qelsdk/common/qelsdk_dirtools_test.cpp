// Directory enumeration, recursive scan and emptiness test.

#include "qelsdk_dirtools.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"

namespace {

using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// Exercises directory enumeration, the recursive scan and the emptiness test on temporary trees.
// Files and Dirs show the calling order of an enumeration: the first call already stands on an
// entry, so enum_found is asked before any advance, and end_enum closes it. They sort the names
// because a directory has no defined order. Scan drains a recursive scan batch by batch until a
// call returns 0 and copies the names out. The RecurseTest cases start from one small tree built
// in SetUp, and expect names below its resolved root.
std::vector<std::string> Files(const std::string &dir) {
  std::vector<std::string> names;
  ENUM_FILES f = enum_first_file(dir.c_str());
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return names;
  for (bool more = enum_found(f) != 0; more; more = enum_next_file(f) != 0)
    names.push_back(enum_found_name(f));
  end_enum(f);
  std::sort(names.begin(), names.end());
  return names;
}

// A null handle yields an empty list here without failing the test, whereas Files records a
// failure for it.
std::vector<std::string> Dirs(const std::string &dir) {
  std::vector<std::string> names;
  ENUM_FILES f = enum_first_dir(dir.c_str());
  if (f == nullptr) return names;
  for (bool more = enum_found(f) != 0; more; more = enum_next_dir(f) != 0)
    names.push_back(enum_found_name(f));
  end_enum(f);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DirEnum, FilesAndDirectoriesApartDotsSkipped) {
  TempDir d("dirtools");
  ASSERT_FALSE(d.path().empty());
  WriteFile(d.file(".profile"), "x");
  WriteFile(d.file("b"), "y");
  ASSERT_EQ(mkdir(d.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("b", d.file("link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("missing", d.file("dangling").c_str()), 0);
  // Links are followed: the one pointing to b is listed as a file, and the dangling one appears in
  // neither list. Names with a leading dot count as files, with only "." and ".." left out.
  EXPECT_EQ(Files(d.path()), (std::vector<std::string>{".profile", "b", "link-to-file"}));
  EXPECT_EQ(Dirs(d.path()), (std::vector<std::string>{"sub"}));
}

TEST(DirEnum, OnlySubdirectoriesGiveNothingFound) {
  TempDir d("dirtools");
  ASSERT_EQ(mkdir(d.file("a").c_str(), 0700), 0);
  ENUM_FILES f = enum_first_file(d.path().c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(enum_found(f), 0);
  EXPECT_EQ(enum_found_name(f), nullptr);
  // An error code of 0 tells "nothing of this kind here" apart from a directory that could not be
  // opened, which also finds nothing.
  EXPECT_EQ(enum_last_error(f), 0);
  EXPECT_EQ(enum_next_file(f), 0);
  end_enum(f);
}

TEST(DirEnum, MissingDirectoryReportsErrno) {
  // Failure to open still returns a handle, so callers must read enum_last_error for the reason
  // and release the handle with end_enum.
  ENUM_FILES f = enum_first_file("/nonexistent/dir/for/test");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(enum_found(f), 0);
  EXPECT_EQ(enum_last_error(f), ENOENT);
  end_enum(f);
  end_enum(nullptr);
}

TEST(DirEnum, SocketIsNeitherFileNorDirectory) {
  // A socket's type field carries both the regular-file and the directory
  // bit; it must be listed as neither.
  TempDir d("dirtools");
  const std::string path = d.file("s");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array. The strict comparison leaves room for the terminator that the
  // memcpy below copies as well.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Binding is what creates the socket's entry in the directory; without it the listing would have
  // nothing to skip.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  WriteFile(d.file("f"), "");
  EXPECT_EQ(Files(d.path()), (std::vector<std::string>{"f"}));
  EXPECT_TRUE(Dirs(d.path()).empty());
  close(fd);
}

TEST(DirEnum, DirectoryPathAtTheBufferLimit) {
  // A directory path too long for the path buffer gives an enumeration that
  // found nothing, never a write past the buffer.
  std::string longpath(QELSDK_DIR_PATH_SIZE + 10, 'a');
  longpath[0] = '/';
  ENUM_FILES f = enum_first_file(longpath.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(enum_found(f), 0);
  // No particular errno is pinned, just that the failure is reported.
  EXPECT_NE(enum_last_error(f), 0);
  end_enum(f);
}

TEST(DirIsEmpty, NewThenWithFileThenMissing) {
  TempDir d("dirtools");
  EXPECT_EQ(dir_is_empty(d.path().c_str()), 1);
  WriteFile(d.file("x"), "1");
  EXPECT_EQ(dir_is_empty(d.path().c_str()), 0);
  // The answer has three values: 1 for empty, 0 for not empty and -1 when the directory cannot be
  // examined. As -1 is true in a C condition, callers have to compare with 1.
  EXPECT_EQ(dir_is_empty(d.file("nope").c_str()), -1);
  EXPECT_EQ(dir_is_empty(nullptr), -1);
}

// All files of a scan, collected `batch` at a time.
std::vector<std::string> Scan(RECURSE_FILES r, int batch) {
  std::vector<std::string> out;
  RECURSE_ANSW answ = rec_answ_init(batch);
  EXPECT_NE(answ, nullptr);
  int n;
  // The answer array was made for `batch` entries, so the same number is the limit for each call.
  // It is refilled on the next round, which is why the names are copied into strings first.
  while ((n = rec_getnfiles(r, answ, batch)) > 0)
    for (int i = 0; i < n; ++i) out.push_back(answ[i].name);
  rec_answ_close(answ);
  return out;
}

// Fixture with one file on each of four places: the top, a, a/b and c. That gives three levels and
// a sibling branch, enough to tell depth limits and visiting order apart.
class RecurseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(d_.path().empty());
    ASSERT_EQ(mkdir(d_.file("a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(d_.file("a/b").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(d_.file("c").c_str(), 0700), 0);
    WriteFile(d_.file("top"), "");
    WriteFile(d_.file("a/one"), "");
    WriteFile(d_.file("a/b/two"), "");
    WriteFile(d_.file("c/three"), "");
    char buf[PATH_MAX];
    // The scan reports names below the resolved path, which differs from d_.path() if the
    // temporary directory is reached through a symbolic link.
    ASSERT_NE(realpath(d_.path().c_str(), buf), nullptr);
    root_ = buf;
  }
  TempDir d_{"recurse"};
  std::string root_;
};

TEST_F(RecurseTest, UnlimitedFindsEveryFileDepthFirst) {
  // The batch sizes lie below and above the four files, so the scan has to resume in the middle of
  // a directory tree as well as finish in one call.
  for (int batch : {1, 2, 100}) {
    RECURSE_FILES r = open_recurse(d_.path().c_str());
    ASSERT_NE(r, nullptr);
    std::vector<std::string> got = Scan(r, batch);
    close_recurse(r);
    const std::set<std::string> want = {root_ + "/top", root_ + "/a/one", root_ + "/a/b/two",
                                        root_ + "/c/three"};
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << "batch " << batch;
    // The set comparison hides duplicates; the count catches a file reported twice.
    EXPECT_EQ(got.size(), want.size());
    // Depth-first: a/b/two comes right after or before a/one, never split
    // by c/three.
    auto pos = [&](const std::string &s) {
      return std::find(got.begin(), got.end(), root_ + s) - got.begin();
    };
    const long one = pos("/a/one"), two = pos("/a/b/two"), three = pos("/c/three");
    // Positions 1, 2, 3 for one, two, three pass, while 1, 3, 2 fail because c/three would lie
    // between the files of branch a.
    EXPECT_FALSE((three > std::min(one, two)) && (three < std::max(one, two)));
  }
}

TEST_F(RecurseTest, LevelOneListsOnlyTheTopDirectory) {
  RECURSE_FILES r = open_recurse_level(d_.path().c_str(), 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Scan(r, 10), (std::vector<std::string>{root_ + "/top"}));
  close_recurse(r);
  // The top directory counts as level 1. Level 2 adds a/one and c/three, while a/b/two lies on
  // level 3 and stays out.
  r = open_recurse_level(d_.path().c_str(), 2);
  ASSERT_NE(r, nullptr);
  const std::vector<std::string> two = Scan(r, 10);
  close_recurse(r);
  EXPECT_EQ(std::set<std::string>(two.begin(), two.end()),
            (std::set<std::string>{root_ + "/top", root_ + "/a/one", root_ + "/c/three"}));
}

TEST_F(RecurseTest, BadArguments) {
  EXPECT_EQ(open_recurse_level(d_.path().c_str(), -1), nullptr);
  EXPECT_EQ(open_recurse("/nonexistent/x"), nullptr);
  EXPECT_EQ(rec_answ_init(0), nullptr);
  // A null scan answers 0, the same value that ends the loop in Scan.
  EXPECT_EQ(rec_getnfiles(nullptr, nullptr, 1), 0);
  close_recurse(nullptr);
}

TEST_F(RecurseTest, DeepTreeGrowsLevelRecords) {
  // More levels than the first allocation of level records.
  std::string dir = d_.path();
  for (int i = 0; i < 12; ++i) {
    dir += "/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  }
  WriteFile(dir + "/deep", "");
  RECURSE_FILES r = open_recurse(d_.path().c_str());
  ASSERT_NE(r, nullptr);
  const std::vector<std::string> got = Scan(r, 3);
  close_recurse(r);
  // Five files are the fixture's four plus "deep", which lies twelve directories below the root.
  EXPECT_EQ(got.size(), 5u);
  EXPECT_NE(std::find_if(got.begin(), got.end(),
                         [](const std::string &s) { return s.size() > 5 && s.substr(s.size() - 5) == "/deep"; }),
            got.end());
}

TEST(MySleep, SleepsAtLeastTheTime) {
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  my_sleep(30);
  clock_gettime(CLOCK_MONOTONIC, &b);
  // The nanosecond part may be negative and is made up by the seconds: from 1.990 s to 2.021 s the
  // sum is 1000 - 969 = 31 ms.
  const double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  // The limit is 1 ms below the requested 30 to allow for timer granularity; there is no upper
  // limit, as a busy machine may wake the process late.
  EXPECT_GE(ms, 29.0);
}

}  // namespace
