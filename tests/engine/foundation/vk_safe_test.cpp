/*
 * Checks bounded copy, append and print calls, and wrappers that open files and format times, by
 * their result and by what they leave in the output. Copying and opening report an error number,
 * mostly 22 or 34 (EINVAL and ERANGE on Linux), while printing returns the length, or -1 with
 * errno set. The copy and print tables run each row on a fresh guarded buffer, so a write past the
 * stated size shows up even when the result is right. The file tests work in a temporary
 * directory, and preset output values reveal whether a failed call wrote to them.
 */
#include "foundation/vk_safe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "common/test_util.h"

namespace Orlinde {
namespace {

constexpr char kGuard = '#';

// A destination buffer of `size` bytes surrounded by guard bytes, so writes
// past the size are caught.
struct Buf {
  // size may be at most 64, which leaves at least 8 guard bytes behind the data. strncpy fills the
  // rest of size with NULs, so "zz" in 4 bytes is z, z, NUL, NUL. With size 0 nothing is copied
  // and data() points at a guard byte.
  explicit Buf(uint32_t size, const char* init = "") : size(size) {
    std::memset(raw, kGuard, sizeof raw);
    if (size > 0) std::strncpy(raw + 8, init, size);
  }
  char* data() { return raw + 8; }
  bool guards_intact() const {
    for (size_t i = 0; i < 8; ++i) {
      if (raw[i] != kGuard) return false;
    }
    // For size 4 this covers bytes 12 to 79; the loop above covers bytes 0 to 7.
    for (size_t i = 8 + size; i < sizeof raw; ++i) {
      if (raw[i] != kGuard) return false;
    }
    return true;
  }
  uint32_t size;
  char raw[64 + 16];
};

struct CopyCase {
  const char* name;
  // One signature for all four functions. The adapters below drop the count for the two that take
  // none, and those rows set it to 0.
  int (*fn)(char*, uint32_t, const char*, uint32_t);
  uint32_t size;
  const char* initial;
  const char* src;
  uint32_t count;
  int want_rc;
  const char* want;  // destination contents afterwards
};

int strcpy_adapter(char* d, uint32_t n, const char* s, uint32_t) {
  return vk_strcpy_s(d, n, s);
}
int strcat_adapter(char* d, uint32_t n, const char* s, uint32_t) {
  return vk_strcat_s(d, n, s);
}

TEST(VkCopy, Table) {
  // The limit applies to what would be copied, not to the source's length: "abcd" with count 3
  // fits in 4 bytes, with count 4 it needs 5 and gives 34. A result that does not fit leaves the
  // old text. Count 0 is an error that empties the destination for strncpy, but a successful no-op
  // for strncat.
  const CopyCase cases[] = {
      // strncpy
      {"ncpy fits", vk_strncpy_s, 4, "zz", "abc", 10, 0, "abc"},
      {"ncpy too long", vk_strncpy_s, 4, "zz", "abcd", 4, 34, "zz"},
      {"ncpy count cuts", vk_strncpy_s, 4, "zz", "abcd", 3, 0, "abc"},
      {"ncpy count 0 empties", vk_strncpy_s, 4, "zz", "abc", 0, 22, ""},
      {"ncpy empty source", vk_strncpy_s, 4, "zz", "", 5, 0, ""},
      {"ncpy size 0", vk_strncpy_s, 0, "", "a", 1, 34, ""},
      {"ncpy size 1 empty src", vk_strncpy_s, 1, "", "", 1, 0, ""},
      // strncat
      {"ncat fits", vk_strncat_s, 6, "ab", "cde", 9, 0, "abcde"},
      {"ncat count cuts", vk_strncat_s, 6, "ab", "cdefgh", 2, 0, "abcd"},
      {"ncat too long", vk_strncat_s, 6, "ab", "cdef", 9, 34, "ab"},
      {"ncat count 0", vk_strncat_s, 3, "ab", "cdef", 0, 0, "ab"},
      // strcpy
      {"cpy fits exactly", strcpy_adapter, 4, "zz", "abc", 0, 0, "abc"},
      {"cpy too long", strcpy_adapter, 4, "zz", "abcd", 0, 34, "zz"},
      {"cpy size 0", strcpy_adapter, 0, "", "", 0, 34, ""},
      // strcat
      {"cat onto full, empty src", strcat_adapter, 4, "abc", "", 0, 0, "abc"},
      {"cat onto full, one char", strcat_adapter, 4, "abc", "d", 0, 34, "abc"},
      {"cat fits", strcat_adapter, 5, "ab", "cd", 0, 0, "abcd"},
      {"cat one too many", strcat_adapter, 5, "ab", "cde", 0, 34, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buf b(c.size, c.initial);
    const int rc = c.fn(b.data(), c.size, c.src, c.count);
    EXPECT_EQ(rc, c.want_rc) << "got rc " << rc << ", want " << c.want_rc;
    // With size 0 there is no terminated string to compare; the guard check still applies.
    if (c.size > 0) {
      EXPECT_STREQ(b.data(), c.want);
    }
    EXPECT_TRUE(b.guards_intact()) << "wrote outside the buffer";
  }
}

TEST(VkCopy, NullArguments) {
  char d[8] = "xyz";
  EXPECT_EQ(vk_strncpy_s(d, sizeof d, nullptr, 3), 22);
  EXPECT_STREQ(d, "") << "strncpy with a null source empties the destination";
  EXPECT_EQ(vk_strncpy_s(nullptr, 8, "a", 1), 22);
  // Refilled because the null-source copy above emptied d.
  std::strcpy(d, "xyz");
  EXPECT_EQ(vk_strncat_s(d, sizeof d, nullptr, 3), 22);
  EXPECT_STREQ(d, "xyz") << "strncat leaves the destination untouched";
  EXPECT_EQ(vk_strncat_s(nullptr, 8, "a", 1), 22);
  EXPECT_EQ(vk_strcpy_s(nullptr, 8, "a"), 22);
  EXPECT_EQ(vk_strcpy_s(d, 8, nullptr), 22);
  EXPECT_EQ(vk_strcat_s(nullptr, 8, "a"), 22);
  EXPECT_EQ(vk_strcat_s(d, 8, nullptr), 22);
  // Unlike vk_strncpy_s, vk_strcpy_s leaves the destination alone when its source is null.
  EXPECT_STREQ(d, "xyz");
}

TEST(VkCopy, AppendToUnterminatedDestinationIsRefused) {
  char d[4] = {'a', 'b', 'c', 'd'};  // no NUL inside its size
  // Even an empty append is refused, since the end of the existing text cannot be found within the
  // size.
  EXPECT_EQ(vk_strcat_s(d, sizeof d, ""), 34);
  EXPECT_EQ(vk_strncat_s(d, sizeof d, "x", 1), 34);
  // memcmp, because a string comparison would run past the unterminated array.
  EXPECT_EQ(std::memcmp(d, "abcd", 4), 0);
}

TEST(VkCopy, SourceNeedNotBeTerminatedWithinCount) {
  const char src[3] = {'a', 'b', 'c'};  // no NUL: only count bytes are read
  char d[8];
  EXPECT_EQ(vk_strncpy_s(d, sizeof d, src, 3), 0);
  EXPECT_STREQ(d, "abc");
}

struct PrintCase {
  const char* name;
  uint32_t size;
  // A real count of 0 cannot be put in this table; InvalidArgumentsLeaveBufferUntouched covers it.
  uint32_t count;  // 0 selects vk_sprintf_s
  const char* arg;
  int want;        // length, or -1
  int want_errno;  // checked when want is -1
};

TEST(VkPrint, Table) {
  // The text must be shorter than both size and count to leave room for the terminator. With size
  // 8 and count 7, six characters pass and seven fail, although seven would fit in the buffer.
  const PrintCase cases[] = {
      {"sprintf fits with one to spare", 8, 0, "abcdef", 6, 0},
      {"sprintf exactly size-1", 8, 0, "abcdefg", 7, 0},
      {"sprintf exactly size", 8, 0, "abcdefgh", -1, ERANGE},
      {"sprintf empty output", 1, 0, "", 0, 0},
      {"snprintf count = size fits", 8, 8, "abcdefg", 7, 0},
      {"snprintf count = size too long", 8, 8, "abcdefgh", -1, ERANGE},
      {"snprintf count = size-1 fits", 8, 7, "abcdef", 6, 0},
      // Output between count and size - 1 does not fit in count: an error,
      // never a cut buffer reported as success.
      {"snprintf longer than count", 8, 7, "abcdefg", -1, ERANGE},
      {"snprintf much longer than count", 16, 4, "abcdefg", -1, ERANGE},
      {"snprintf count > size acts as size", 4, 100, "abcd", -1, ERANGE},
      {"snprintf count > size fits", 4, 100, "abc", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with "zz" so that an emptied buffer can be told from one that was not written.
    Buf b(c.size, "zz");
    errno = 0;
    const int n = c.count == 0
                      ? vk_sprintf_s(b.data(), c.size, "%s", c.arg)
                      : vk_snprintf_s(b.data(), c.size, c.count, "%s", c.arg);
    EXPECT_EQ(n, c.want) << "got " << n << ", want " << c.want;
    if (c.want >= 0) {
      EXPECT_STREQ(b.data(), c.arg);
    } else {
      EXPECT_EQ(errno, c.want_errno);
      EXPECT_EQ(b.data()[0], '\0') << "failed print must empty the buffer";
    }
    EXPECT_TRUE(b.guards_intact()) << "wrote outside the buffer";
  }
}

TEST(VkPrint, InvalidArgumentsLeaveBufferUntouched) {
  Buf b(8, "keep");
  errno = 0;
  // Invalid arguments give EINVAL and keep the old text, whereas output that is too long gives
  // ERANGE and empties the buffer.
  EXPECT_EQ(vk_sprintf_s(nullptr, 8, "%d", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(vk_sprintf_s(b.data(), 8, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(vk_snprintf_s(b.data(), 8, 0, "%d", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(vk_snprintf_s(b.data(), 8, 8, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(b.data(), "keep");
}

TEST(VkPrint, SizeZeroWritesNothing) {
  Buf b(0);
  errno = 0;
  EXPECT_EQ(vk_sprintf_s(b.data(), 0, "x"), -1);
  EXPECT_EQ(errno, ERANGE);
  // With size 0 not even the terminator may be written, so the guard byte has to survive.
  EXPECT_EQ(b.data()[0], kGuard);
  errno = 0;
  EXPECT_EQ(vk_snprintf_s(b.data(), 0, 5, "x"), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(b.data()[0], kGuard);
  EXPECT_TRUE(b.guards_intact());
}

TEST(VkPrint, FormatsLikeSnprintf) {
  char want[64];
  char got[64];
  const int wn = std::snprintf(want, sizeof want, "%d|%5.2f|%x|%s", -42, 3.14159,
                               255u, "end");
  EXPECT_EQ(vk_snprintf_s(got, sizeof got, sizeof got, "%d|%5.2f|%x|%s", -42,
                          3.14159, 255u, "end"),
            wn);
  EXPECT_STREQ(got, want);
}

class VkFiles : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no path is built on an empty
  // directory name.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // Must stay above dir_: members are initialized in declaration order, and dir_ reads its path.
  orlinde_test::TempDir tmp_{"vk_safe_test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(VkFiles, FopenReportsNullArgumentsAndFailure) {
  // A marker that is compared but not dereferenced. Null arguments must leave it in place, while a
  // failed open below replaces it with null.
  FILE* fp = reinterpret_cast<FILE*>(0x1);
  EXPECT_EQ(vk_fopen_s(&fp, nullptr, "r"), 22);
  EXPECT_EQ(vk_fopen_s(&fp, "/x", nullptr), 22);
  EXPECT_EQ(fp, reinterpret_cast<FILE*>(0x1)) << "out pointer written";
  EXPECT_EQ(vk_fopen_s(nullptr, "/x", "r"), 22);

  // A missing file gives the general 22 here, whereas vk_sopen_s below passes on ENOENT.
  EXPECT_EQ(vk_fopen_s(&fp, (dir_ + "/missing").c_str(), "r"), 22);
  EXPECT_EQ(fp, nullptr);

  const std::string path = dir_ + "/f";
  ASSERT_EQ(vk_fopen_s(&fp, path.c_str(), "w"), 0);
  ASSERT_NE(fp, nullptr);
  // glibc's fputs returns 1 on success; the C standard promises just a non-negative value.
  EXPECT_EQ(std::fputs("hello", fp), 1);
  std::fclose(fp);
  ASSERT_EQ(vk_fopen_s(&fp, path.c_str(), "r"), 0);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, fp), nullptr);
  EXPECT_STREQ(line, "hello");
  std::fclose(fp);
}

TEST_F(VkFiles, SopenReturnsErrno) {
  // A start value other than -1 shows that a failed open overwrites it.
  int fd = 123;
  EXPECT_EQ(vk_sopen_s(&fd, (dir_ + "/missing").c_str(), O_RDONLY, 0, 0),
            ENOENT);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(vk_sopen_s(&fd, dir_.c_str(), O_WRONLY, 0, 0), EISDIR);
  EXPECT_EQ(fd, -1);
  ASSERT_EQ(vk_sopen_s(&fd, (dir_ + "/new").c_str(), O_CREAT | O_WRONLY, 0,
                       0600),
            0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);
  close(fd);
  EXPECT_EQ(vk_sopen_s(nullptr, "/", O_RDONLY, 0, 0), 22);
  EXPECT_EQ(vk_sopen_s(&fd, nullptr, O_RDONLY, 0, 0), 22);
  // fd still held the closed descriptor's number, so -1 proves that a null path resets it, unlike
  // vk_fopen_s with its out pointer.
  EXPECT_EQ(fd, -1);
}

TEST(VkTmpfile, CreatesWritableStream) {
  EXPECT_EQ(vk_tmpfile_s(nullptr), 22);
  FILE* fp = nullptr;
  ASSERT_EQ(vk_tmpfile_s(&fp), 0);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(std::fputs("abc", fp), 1);
  // A stream open for both reading and writing needs a reposition or flush between a write and the
  // following read.
  std::rewind(fp);
  char got[8] = {};
  ASSERT_NE(std::fgets(got, sizeof got, fp), nullptr);
  EXPECT_STREQ(got, "abc");
  std::fclose(fp);
}

TEST(VkCtime, MatchesCtimeRAndChecksSize) {
  const time_t t = 1700000000;
  char want[64];
  // The reference comes from ctime_r and not from a literal because the text depends on the local
  // time zone.
  ASSERT_NE(ctime_r(&t, want), nullptr);
  char buf[32];
  std::memset(buf, kGuard, sizeof buf);
  // The text needs 24 characters, a line feed and a terminator, 26 bytes in all, so 25 is one too
  // few.
  EXPECT_EQ(vk_ctime_s(buf, 25, &t), 22);
  EXPECT_EQ(buf[0], kGuard) << "size 25 must write nothing";
  EXPECT_EQ(vk_ctime_s(buf, 26, &t), 0);
  EXPECT_STREQ(buf, want);
  EXPECT_EQ(std::strlen(buf), 25u) << "24 characters and a line feed";
  EXPECT_EQ(buf[24], '\n');
  EXPECT_EQ(vk_ctime_s(nullptr, 26, &t), 22);
  EXPECT_EQ(vk_ctime_s(buf, 26, nullptr), 22);
}

TEST(VkCtime, UnrepresentableTimeFailsCleanly) {
  if (sizeof(time_t) < 8) GTEST_SKIP() << "32-bit time_t cannot hold it";
  // A year far beyond four digits does not fit the 26-byte form.
  const time_t t = static_cast<time_t>(LLONG_MAX / 2);
  char buf[26];
  EXPECT_EQ(vk_ctime_s(buf, sizeof buf, &t), 22);
  // buf starts uninitialized, so the failing call itself has to write the terminator.
  EXPECT_EQ(buf[0], '\0');
}

}  // namespace
}  // namespace Orlinde
