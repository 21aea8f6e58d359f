// External merge sort against GNU sort (LC_ALL=C) as the reference: the
// sorted stream and its de-duplicated form must be byte-identical.
#include "emsort.h"

#include <dirent.h>
#include <errno.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"

namespace {

using orlinde_test::ReadFile;
using orlinde_test::RunCommand;
using orlinde_test::ShellQuote;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// The pipeline's status is that of grep, so the answer is true when the version text names GNU.
// Without a sort program grep gets no input and fails, and the comparing tests are skipped.
bool HaveGnuSort() { return std::system("sort --version 2>/dev/null | grep -q GNU") == 0; }

// GNU sort of the file at `path` (with -u when `uniq`).
std::string GnuSort(const std::string& path, bool uniq) {
  // LC_ALL=C makes sort compare raw bytes; a language locale could order the same lines
  // differently and make the comparison meaningless.
  const auto r =
      RunCommand("LC_ALL=C sort " + std::string(uniq ? "-u " : "") + ShellQuote(path));
  EXPECT_EQ(r.status, 0) << "sort failed";
  return r.out;
}

// The start value -1 makes a failed open look like a failed sort to the callers. The two strings
// are filled when rc is 0 and stay empty otherwise.
struct SortResult {
  int rc = -1;
  int err = 0;
  std::string all, uniq;
};

// Sorts `path` with temporary files in `tmpdir`, reading the result back
// whole and de-duplicated.
SortResult Emsort(const std::string& tmpdir, const std::string& path, int files, int nodes,
                  int recsize = 0) {
  SortResult out;
  t_ExtSortDesc* s = emsort_open_dir(tmpdir.c_str(), path.c_str(), nullptr, files, nodes, recsize,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // ADD_FAILURE is used because gtest's ASSERT macros return without a value, which a function
  // returning SortResult cannot do.
  if (s == nullptr) {
    ADD_FAILURE() << "emsort_open_dir: " << strerror(errno);
    return out;
  }
  out.rc = emsort_process(s);
  // The error number is read from the descriptor, so it has to be fetched before emsort_close.
  out.err = emsort_errno(s);
  if (out.rc == 0) {
    // The buffer has to hold one whole record. Records arrive as NUL-terminated text with their
    // line feed, which is why appending the bare buffer below rebuilds the lines.
    std::vector<char> buf(recsize > 0 ? recsize : 4096);
    // A second emsort_readFirst rewinds to the first record, so both passes see the same result.
    // The last argument of emsort_readNext picks the form: for b, a, c, a the value 0 yields a, a,
    // b, c and the value 1 yields a, b, c.
    for (int r = emsort_readFirst(s, buf.data()); r == 1; r = emsort_readNext(s, buf.data(), 0))
      out.all += buf.data();
    for (int r = emsort_readFirst(s, buf.data()); r == 1; r = emsort_readNext(s, buf.data(), 1))
      out.uniq += buf.data();
  }
  emsort_close(s);
  return out;
}

size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    closedir(d);
  }
  return n;
}

// The fixed seed gives the same text on each run. Lengths run from 0 to max_len, so empty lines
// occur. A small alphabet forces repeats: length 2 and alphabet 4 allow 1 + 4 + 16 = 21 different
// lines.
std::string RandomLines(size_t count, uint32_t seed, int max_len, int alphabet) {
  std::mt19937 rng(seed);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const int len = static_cast<int>(rng() % (max_len + 1));
    for (int k = 0; k < len; ++k) {
      // Printable bytes, tabs and bytes above 0x7f: the order must be the
      // unsigned byte order with the line end as terminator.
      const unsigned pick = rng() % alphabet;
      // With alphabet 97, picks 2 to 94 give '"' to '~', while 95 and 96 wrap round to blank and
      // '!'. No pick yields a line feed or NUL, so the line count stays exact.
      text += pick == 0 ? '\t' : static_cast<char>(pick == 1 ? 0xE9 : ' ' + (pick % 95));
    }
    text += '\n';
  }
  return text;
}

TEST(EmsortTest, MatchesGnuSort) {
  if (!HaveGnuSort()) GTEST_SKIP() << "GNU sort not installed";
  struct Case {
    const char* name;
    std::string input;
    int files, nodes;
  };
  std::string sorted, reverse;
  for (int i = 0; i < 5000; ++i) sorted += orlinde_test::Numbered("line", 100000 + i) + "\n";
  for (int i = 4999; i >= 0; --i) reverse += orlinde_test::Numbered("line", 100000 + i) + "\n";
  // Sort adds a missing final line feed, so the sorter has to do the same. In the tab case,
  // comparing the line feed (10) as data would put "ab" after "ab" plus tab (9); as a terminator
  // it puts "ab" first.
  const Case cases[] = {
      {"empty", "", 3, 4},
      {"four lines", "b\na\nc\na\n", 3, 2},
      {"no final line end", "b\na\nc", 3, 2},
      {"tab below line end", "ab\t\nab\nab!\n\n", 3, 2},
      {"sorted", sorted, 3, 16},
      {"reverse, tiny tree", reverse, 3, 2},
      {"reverse, more files", reverse, 7, 8},
      {"duplicates", RandomLines(20000, 7, 2, 4), 4, 32},
      {"random short", RandomLines(30000, 11, 12, 97), 3, 64},
  };
  TempDir dir("emsort");
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir.file("in.txt");
    ASSERT_TRUE(WriteFile(in, c.input));
    const SortResult r = Emsort(dir.path(), in, c.files, c.nodes);
    ASSERT_EQ(r.rc, 0) << "errno " << r.err;
    EXPECT_TRUE(r.all == GnuSort(in, false)) << "sorted stream differs from sort";
    EXPECT_TRUE(r.uniq == GnuSort(in, true)) << "unique stream differs from sort -u";
    // The one entry left is in.txt, which each case overwrites.
    EXPECT_EQ(CountEntries(dir.path()), 1u) << "temporary files left with names";
  }
}

TEST(EmsortTest, MillionRandomLinesThreeFiles) {
  if (!HaveGnuSort()) GTEST_SKIP() << "GNU sort not installed";
  TempDir dir("emsort_1m");
  ASSERT_FALSE(dir.path().empty());
  const std::string in = dir.file("in.txt");
  // A line of at most 24 bytes needs 26 with its line feed and NUL, so it fits the 64-byte record.
  // A million lines far exceed the 1024 nodes.
  ASSERT_TRUE(WriteFile(in, RandomLines(1000000, 2024, 24, 97)));
  const SortResult r = Emsort(dir.path(), in, 3, 1024, 64);
  ASSERT_EQ(r.rc, 0) << "errno " << r.err;
  EXPECT_TRUE(r.all == GnuSort(in, false));
  EXPECT_TRUE(r.uniq == GnuSort(in, true));
}

// A line that does not fit the record, or holds a NUL byte, fails the sort
// instead of being cut or split.
TEST(EmsortTest, RefusesRecordsItCannotHold) {
  TempDir dir("emsort_bad");
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    const char* name;
    std::string input;
    int err;
  };
  // Fifteen bytes plus line feed and NUL make 17, one more than the record of 16. The line without
  // a line feed is refused too, since one is added to it. The NUL case passes its length 4 because
  // the text would otherwise end at "a".
  const Case cases[] = {
      {"line one byte too long", "short\n" + std::string(15, 'x') + "\n", EOVERFLOW},
      {"last line too long without LF", "a\n" + std::string(15, 'x'), EOVERFLOW},
      {"NUL byte", std::string("a\0b\n", 4), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir.file("in.txt");
    ASSERT_TRUE(WriteFile(in, c.input));
    const SortResult r = Emsort(dir.path(), in, 3, 2, 16);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, c.err);
  }
  // At the limit: 14 bytes and the LF fill a 16-byte record with its NUL.
  const std::string in = dir.file("in.txt");
  ASSERT_TRUE(WriteFile(in, std::string(14, 'x') + "\n"));
  const SortResult r = Emsort(dir.path(), in, 3, 2, 16);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.all, std::string(14, 'x') + "\n");
}

TEST(EmsortTest, NamedOutputReplacedOnlyOnSuccess) {
  TempDir dir("emsort_out");
  ASSERT_FALSE(dir.path().empty());
  const std::string in = dir.file("in.txt"), out = dir.file("out.txt");
  ASSERT_TRUE(WriteFile(out, "old\n"));
  // A missing input fails the sort and leaves the old output.
  t_ExtSortDesc* s =
      emsort_open_dir(dir.path().c_str(), dir.file("missing").c_str(), out.c_str(), 3, 4, 0,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  // Opening succeeds with a missing input; the error shows up when the sort runs.
  EXPECT_EQ(emsort_process(s), -1);
  EXPECT_EQ(emsort_errno(s), ENOENT);
  emsort_close(s);
  EXPECT_EQ(ReadFile(out), "old\n");

  ASSERT_TRUE(WriteFile(in, "z\ny\nx\n"));
  s = emsort_open_dir(dir.path().c_str(), in.c_str(), out.c_str(), 2, 1, 0, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(emsort_process(s), 0);
  EXPECT_EQ(emsort_getOutStream(s), nullptr);
  EXPECT_EQ(emsort_process(s), -1) << "a second run is refused";
  emsort_close(s);
  EXPECT_EQ(ReadFile(out), "x\ny\nz\n");
  // The two entries are in.txt and out.txt, so no temporary file remains.
  EXPECT_EQ(CountEntries(dir.path()), 2u);
}

// Records that are not text: fixed 8-byte big-endian numbers through the
// caller's callbacks, read from the caller's stream.
struct NumSource {
  // The caller's input, reached through the user pointer. It has to stay alive until
  // emsort_process returns, and next is the index of the value to hand out.
  std::vector<uint64_t> values;
  size_t next = 0;
};

// Serves two roles in one sort: a null stream means the caller's own input, while a real one means
// records written earlier by WriteNum. It answers 1 for a record and 0 at the end.
int ReadNum(void* user, void* rec, FILE* fp) {
  if (fp == nullptr) {
    auto* src = static_cast<NumSource*>(user);
    if (src->next == src->values.size()) return 0;
    memcpy(rec, &src->values[src->next++], 8);
    return 1;
  }
  return fread(rec, 8, 1, fp) == 1 ? 1 : 0;
}
int WriteNum(void*, const void* rec, FILE* fp) { return fwrite(rec, 8, 1, fp) == 1 ? 1 : -1; }
int NumEof(void* user, FILE* fp) {
  return fp ? feof(fp) : static_cast<NumSource*>(user)->next ==
                             static_cast<NumSource*>(user)->values.size();
}
// Copying into integers avoids alignment demands on the record, and comparing instead of
// subtracting avoids wraparound with 64-bit values.
int CmpNum(const void* a, const void* b) {
  uint64_t x, y;
  memcpy(&x, a, 8);
  memcpy(&y, b, 8);
  return x < y ? -1 : x > y;
}
void CopyNum(void* d, const void* s) { memcpy(d, s, 8); }

TEST(EmsortTest, CallerCallbacksSortBinaryRecords) {
  TempDir dir("emsort_cb");
  ASSERT_FALSE(dir.path().empty());
  NumSource src;
  std::mt19937_64 rng(5);
  // 50000 draws from 1000 values guarantee duplicates, each of which has to survive the reading
  // with argument 0.
  for (int i = 0; i < 50000; ++i) src.values.push_back(rng() % 1000);
  t_ExtSortDesc* s = emsort_open_dir(dir.path().c_str(), nullptr, nullptr, 5, 16, 8, &src,
                                     ReadNum, NumEof, CmpNum, CopyNum, ReadNum, WriteNum);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(emsort_process(s), 0);
  std::vector<uint64_t> want = src.values;
  std::sort(want.begin(), want.end());
  std::vector<uint64_t> got;
  uint64_t v;
  for (int r = emsort_readFirst(s, &v); r == 1; r = emsort_readNext(s, &v, 0)) got.push_back(v);
  EXPECT_TRUE(got == want);
  emsort_close(s);
}

}  // namespace
