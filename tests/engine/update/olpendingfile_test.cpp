// OLPendingFile: the target changes only through a successful commit, the
// temporary file never outlives the object, and a failed write can never
// be committed.
#include "update/olpendingfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace Orlinde {
namespace {

using orlinde_test::TempDir;

// Sorted because a directory iterator gives no fixed order. The tests compare the whole listing,
// so a leftover temporary file shows up as an extra entry.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes of a fixed series, so a misplaced stretch shows.
std::string Series(size_t n) {
  std::string s(n, '\0');
  // The seed must not be zero: the shift and xor steps map zero to zero, and the whole series
  // would be zero bytes.
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(PendingFile, TargetChangesOnlyOnCommit) {
  // Appends cross the write-back step, so the hint is given mid-file.
  const size_t step = static_cast<size_t>(OLPendingFile::kWritebackStepBytes);
  const std::string content = Series(step + 1000);
  // Neighbouring entries bound one append each: 1000 bytes, then step - 1001, then 1001. The
  // second ends one byte short of the step and the third carries the file across it.
  const size_t cuts[] = {0, 1000, step - 1, content.size()};
  struct Case {
    const char* name;
    bool commit;
  } cases[] = {{"committed", true}, {"dropped", false}};
  for (const Case& c : cases) {
    TempDir dir("olpending");
    const std::string target = dir.file("target");
    ASSERT_TRUE(orlinde_test::WriteFile(target, "previous"));
    {
      // The inner scope ends the object's life before the checks below it, so in the dropped case
      // its destructor is what has to remove the temporary file.
      OLPendingFile file;
      ASSERT_TRUE(file.open(target)) << c.name;
      // With start position 0, rfind can match only at the very beginning, so this tests that the
      // temporary path starts with the full target path.
      EXPECT_EQ(file.tmpPath().rfind(target, 0), 0u) << "beside the target: " << file.tmpPath();
      for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        ASSERT_TRUE(file.append(content.data() + cuts[i], cuts[i + 1] - cuts[i])) << c.name;
      }
      EXPECT_EQ(file.size(), content.size());
      EXPECT_EQ(orlinde_test::ReadFile(target), "previous") << "untouched until the commit";
      EXPECT_EQ(orlinde_test::ReadFile(file.tmpPath()), content) << "readable before the commit";
      if (c.commit) {
        EXPECT_TRUE(file.commit());
        EXPECT_FALSE(file.commit()) << "a second commit has nothing to commit";
        EXPECT_FALSE(file.append("x", 1)) << "closed by the commit";
      }
    }
    EXPECT_EQ(orlinde_test::ReadFile(target), c.commit ? content : "previous") << c.name;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"}) << c.name;
  }
}

TEST(PendingFile, NeverWiderThanTheTarget) {
  TempDir dir("olpending");
  const std::string target = dir.file("target");
  ASSERT_TRUE(orlinde_test::WriteFile(target, "previous"));
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  OLPendingFile file;
  ASSERT_TRUE(file.open(target));
  ASSERT_TRUE(file.append("new", 3));
  ASSERT_TRUE(file.commit());
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // Masks the group and other bits: 0600 gives 0, while 0644 would give 044 and fail. The owner's
  // bits are not checked.
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);
  EXPECT_EQ(orlinde_test::ReadFile(target), "new");
}

TEST(PendingFile, NoDirectoryNoFile) {
  TempDir dir("olpending");
  OLPendingFile file;
  EXPECT_FALSE(file.open(dir.file("missing/target")));
  EXPECT_FALSE(file.isOpen());
  EXPECT_FALSE(file.append("x", 1));
  EXPECT_FALSE(file.commit());
}

// A file size limit makes write(2) fail part-way, as a full disk would.
class FileSizeLimit {
 public:
  // Lowers only the soft limit and keeps the hard one, so an unprivileged process can raise it
  // again afterwards. The limit holds for the whole process, so keep the object's scope short.
  explicit FileSizeLimit(rlim_t bytes) {
    saved_ = signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  // Lifts the limit before giving the signal its old handling back. In the other order, a write in
  // between could raise SIGXFSZ, whose default action ends the process.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*saved_)(int) = nullptr;
  bool ok_ = false;
};

TEST(PendingFile, AFailedWriteIsNeverCommitted) {
  TempDir dir("olpending");
  const std::string target = dir.file("target");
  ASSERT_TRUE(orlinde_test::WriteFile(target, "previous"));
  OLPendingFile file;
  ASSERT_TRUE(file.open(target));
  {
    // The first 4000 bytes fit under 4096. The second append would reach 8000, with room for only
    // 96 more. The limit is gone again when the block ends, so the refusals after it come from the
    // failure the object remembers.
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    EXPECT_TRUE(file.append(std::string(4000, 'a').data(), 4000));
    EXPECT_FALSE(file.append(std::string(4000, 'b').data(), 4000)) << "past the size limit";
  }
  EXPECT_FALSE(file.append("c", 1)) << "a file that lost bytes takes no more";
  EXPECT_FALSE(file.commit());
  EXPECT_EQ(orlinde_test::ReadFile(target), "previous");
  // The object is still alive here, so the temporary file must already be gone after the refused
  // commit, without help from the destructor.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"});
}

}  // namespace
}  // namespace Orlinde
